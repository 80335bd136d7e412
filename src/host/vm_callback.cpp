/* Callbacks: creation against the session's export table, reference counting, information and the two
 * invocation shapes. */
#include "host/vm_callback.h"

#include <cstdlib>
#include <new>

#include "host/vm_session_internal.h"

using namespace qarvi::host;

// Binds one callable export of a session to a counted handle and calls it through that handle.
// Creation looks the export up once and keeps a pointer to its entry, so later calls skip the
// search. The session's live_callbacks count ties the two lifetimes together: creation raises it
// and the last release lowers it. Both ways of calling end in vm_session_call; the native one
// wraps the other, then splits the outcome into a result value, an error value and a runtime
// status.
struct YLVmCallback {
  YLVmSession* session;           /* borrowed; outlives the callback */
  const YLVmSessionExport* entry; /* borrowed from the session's export table */
  uint64_t references;
};

namespace {

/* The runtime status a native caller sees for a session status. */
YLRuntimeStatus runtime_status_of(YLVmSessionStatus status) {
  // Several session statuses share one runtime status: a wrong argument count, for example,
  // reaches native code as INVALID_ARGUMENT.
  switch (status) {
    case YL_VM_SESSION_OK:
      return YL_RUNTIME_OK;
    case YL_VM_SESSION_INVALID_ARGUMENT:
    case YL_VM_SESSION_ABI_MISMATCH:
    case YL_VM_SESSION_WRONG_SYMBOL_KIND:
    case YL_VM_SESSION_ARITY_MISMATCH:
    case YL_VM_SESSION_ARGUMENT_RUNTIME_MISMATCH:
      return YL_RUNTIME_INVALID_ARGUMENT;
    case YL_VM_SESSION_OUT_OF_MEMORY:
      return YL_RUNTIME_OUT_OF_MEMORY;
    case YL_VM_SESSION_WRONG_THREAD:
      return YL_RUNTIME_WRONG_THREAD;
    case YL_VM_SESSION_BUSY:
    case YL_VM_SESSION_CALLBACKS_ACTIVE:
      return YL_RUNTIME_BUSY;
    case YL_VM_SESSION_MODULE_NOT_FOUND:
    case YL_VM_SESSION_SYMBOL_NOT_FOUND:
    case YL_VM_SESSION_NOT_FOUND:
      return YL_RUNTIME_NOT_FOUND;
    // Also catches statuses not listed above, so an unknown failure is never reported as OK.
    default:
      return YL_RUNTIME_NATIVE_ERROR;
  }
}

/* Hands `value` to `slot` when there is one, else releases it. */
void deliver(YLValue* value, YLValue* slot) {
  // Moving leaves NULL behind, so freeing the execution result afterwards does not release the
  // delivered value a second time.
  if (slot != nullptr) {
    *slot = *value;
    *value = yl_value_null();
  } else {
    yl_value_release(value);
  }
}

}  // namespace

extern "C" {

YLVmCallback* yl_vm_callback_create(YLVmSession* session, const char* module, const char* symbol,
                                    YLVmSessionError* error) {
  vm_session_error_reset(error);
  if (session == nullptr || module == nullptr || symbol == nullptr) {
    vm_session_error_set(error, YL_VM_SESSION_INVALID_ARGUMENT,
                         "session, module name and symbol name are required");
    return nullptr;
  }
  // Tested before the export table and the callback count are touched, since both belong to the
  // session's thread.
  if (!vm_session_thread_allowed(session)) {
    vm_session_error_set(error, YL_VM_SESSION_WRONG_THREAD,
                         "callback must be created on session owner thread");
    return nullptr;
  }
  const YLVmSessionExport* entry = vm_session_find_export(session, module, symbol, nullptr);
  if (entry == nullptr) {
    vm_session_error_set(error, YL_VM_SESSION_SYMBOL_NOT_FOUND, "export '%s::%s' was not found", module,
                         symbol);
    return nullptr;
  }
  // The entry must have a function as well as a callable kind. The message repeats the names as
  // the export table spells them, not as the caller wrote them.
  if (entry->function == nullptr ||
      (entry->kind != YL_MODULE_SYMBOL_FUNCTION && entry->kind != YL_MODULE_SYMBOL_PROCEDURE)) {
    vm_session_error_set(error, YL_VM_SESSION_WRONG_SYMBOL_KIND, "export '%s::%s' is not callable",
                         entry->module, entry->symbol);
    return nullptr;
  }
  // Counted before the allocation, so a full count is refused with nothing to free.
  if (!vm_session_counter_raise(session->live_callbacks)) {
    vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY, "session callback count overflow");
    return nullptr;
  }
  auto* callback = new (std::nothrow) YLVmCallback{session, entry, 1};
  if (callback == nullptr) {
    // Takes back the count raised above; otherwise the session would go on refusing destruction
    // for a callback that does not exist.
    vm_session_counter_lower(session->live_callbacks);
    vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY, "out of memory creating callback bridge");
  }
  return callback;
}

YLVmCallback* yl_vm_callback_retain(YLVmCallback* callback) {
  // One more at the largest value would wrap the count to 0 while references are still held.
  if (callback == nullptr || callback->references == UINT64_MAX) return nullptr;
  callback->references += 1;
  return callback;
}

void yl_vm_callback_release(YLVmCallback* callback) {
  if (callback == nullptr || callback->references == 0) return;
  // With two references the count drops to 1 and the callback stays; the next release reaches 0
  // and goes on to free it.
  if (--callback->references > 0) return;
  // Done before the delete because the session is reached through the callback.
  if (callback->session != nullptr) vm_session_counter_lower(callback->session->live_callbacks);
  delete callback;
}

bool yl_vm_callback_get_info(const YLVmCallback* callback, YLVmCallbackInfo* info) {
  if (callback == nullptr || callback->entry == nullptr || info == nullptr ||
      info->struct_size < YL_VM_CALLBACK_INFO_STRUCT_SIZE)
    return false;
  *info = YLVmCallbackInfo{};
  // Clearing the record also wiped the size the caller had put in, so it is written again.
  info->struct_size = YL_VM_CALLBACK_INFO_STRUCT_SIZE;
  // The names are borrowed pointers into the export entry; the caller must not free them.
  info->module = callback->entry->module;
  info->symbol = callback->entry->symbol;
  info->local_name = callback->entry->local_name;
  info->kind = callback->entry->kind;
  info->arity = callback->entry->arity;
  return true;
}

YLVmExecutionResult* yl_vm_callback_invoke(YLVmExecutionResult* result, YLVmCallback* callback,
                                           const YLValue* arguments, size_t count, YLVmSessionError* error) {
  if (callback == nullptr || callback->session == nullptr || callback->entry == nullptr) {
    // Both outputs are filled, so a caller that looks at just the result or just the error still
    // sees the refusal.
    vm_session_error_set(error, YL_VM_SESSION_INVALID_ARGUMENT, "valid callback bridge is required");
    return vm_session_refused_result(result, YL_VM_SESSION_INVALID_ARGUMENT,
                                     "valid callback bridge is required", "<native-callback>");
  }
  return vm_session_call(result, callback->session, callback->entry, arguments, count, error);
}

YLRuntimeStatus yl_vm_callback_invoke_native(YLVmCallback* callback, const YLValue* arguments, size_t count,
                                             YLValue* result_value, YLValue* error_value) {
  // Cleared before the call, so the output that is not used holds NULL whichever way the call
  // ends.
  if (result_value != nullptr) *result_value = yl_value_null();
  if (error_value != nullptr) *error_value = yl_value_null();
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  YLVmExecutionResult result{};
  yl_vm_callback_invoke(&result, callback, arguments, count, &error);
  YLRuntimeStatus status = YL_RUNTIME_OK;
  if (result.success) {
    deliver(&result.value, result_value);
  } else {
    deliver(&result.value, error_value);
    // A call can fail while the session status is still OK; NATIVE_ERROR then keeps the failure
    // from being returned as 0.
    status = error.status != YL_VM_SESSION_OK ? runtime_status_of(error.status)
                                              : YLRuntimeStatus{YL_RUNTIME_NATIVE_ERROR};
  }
  // The value has been moved out or released by now, so this frees what else the result holds.
  yl_vm_execution_result_free(&result);
  yl_vm_session_error_free(&error);
  return status;
}

}  // extern "C"
