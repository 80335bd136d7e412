// The VM's calls into the task families: ASYNC starts, AWAIT, members and methods.
#include "vm/task_calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/sync_values.h"
#include "host/task_values.h"
#include "runtime/native_resource.h"

namespace {

// Values that stay with the session that holds them (forms, sockets, open files): a snapshot leaves
// such globals out, and the task's session keeps its own value for them.
constexpr const char* kSessionBoundTypes[] = {"qarvi.graph", "QARVI.IMAGE", "qarvi.websocket.client",
                                              "QARVI.FILE"};

bool stays_with_session(const YLValue* value) {
  const char* type_name = yl_native_resource_type_name(value);
  if (type_name == nullptr) return false;
  for (const char* bound : kSessionBoundTypes)
    if (std::strcmp(type_name, bound) == 0) return true;
  return false;
}

YLVmCompletion raise(const YLCallStackLink* stack, const char* code, YLSourceLocation location,
                     const char* message) {
  return yl_vm_completion_error(make_runtime_error(stack, code, location, "%s", message));
}

YLVmCompletion raise(YLVmEngineSession* session, const char* code, YLSourceLocation location,
                     const char* message) {
  return raise(yl_vm_core_stack(&session->core), code, location, message);
}

YLExecutionContext* context_of(YLVmEngineSession* session) {
  return session->execution_context != nullptr ? session->execution_context : yl_execution_context_current();
}

// The PUBLIC variables a task starts with, in table order; false with the reason.
bool snapshot_globals(YLVmEngineSession* session, std::vector<QarviTaskVmGlobal>* globals, char* reason,
                      size_t reason_size) {
  const YLPersistentCellTable* table =
      session->core.public_cells != nullptr ? session->core.public_cells : &session->public_cells;
  if (table->count > 0 && table->entries == nullptr) {
    std::snprintf(reason, reason_size, "async global table is missing from the active VM session");
    return false;
  }
  for (uint64_t i = 0; i < table->count; ++i) {
    const YLPersistentCell& entry = table->entries[i];
    if (entry.name == nullptr || entry.name[0] == '\0' || entry.cell == nullptr) {
      std::snprintf(reason, reason_size, "async global metadata is incomplete at index %zu",
                    static_cast<size_t>(i));
      return false;
    }
    const YLValue* value = &entry.cell->value;
    if (!stays_with_session(value)) globals->push_back(QarviTaskVmGlobal{entry.name, value});
  }
  return true;
}

// A family's failure as the engine raises it: the ERROR value in the result slot as it is, else a
// run-time error with the family's code and message or the defaults. Out of line: AWAIT's call is
// inlined into the dispatch loop, which should carry none of a failure's code.
[[gnu::noinline]] YLVmCompletion family_failure(const YLCallStackLink* stack, YLValue* result,
                                                const char* code, const char* default_code, char* message,
                                                const char* default_message, YLSourceLocation location) {
  YLVmCompletion failed;
  if (result->kind == YL_VALUE_ERROR) {
    failed = yl_vm_completion_error(*result);
  } else {
    yl_value_release(result);
    failed = raise(stack, code != nullptr && code[0] != '\0' ? code : default_code, location,
                   message != nullptr ? message : default_message);
  }
  std::free(message);
  return failed;
}

YLVmCompletion family_answer(YLValue result, char* message) {
  std::free(message);
  return yl_vm_completion_normal(result);
}

// ---- The value families of TASK and synchronisation values -------------------------------------------
// Their failures hand over a message of their own (and a code for method calls), and a failed call may
// leave the ERROR value it raised in the result slot, which the engines raise as it is. A member read
// reports no code: its failures always carry the family's.

uint32_t family_outcome(bool ok, char* message, YLValueFamilyError* error) {
  if (ok) {
    std::free(message);
    return YL_VALUE_FAMILY_ANSWERED;
  }
  error->message = message;
  return YL_VALUE_FAMILY_FAILED;
}

template <bool (*read)(const YLValue*, const char*, YLValue*, char**)>
uint32_t member_of(const YLValue* receiver, const char* name, YLValue* result, YLValueFamilyError* error) {
  char* message = nullptr;
  const bool ok = read(receiver, name, result, &message);
  return family_outcome(ok, message, error);
}

template <bool (*invoke)(YLExecutionContext*, const YLValue*, const char*, const YLValue*, size_t, YLValue*,
                         char*, size_t, char**)>
uint32_t method_of(YLExecutionContext* context, const YLValue* receiver, const char* name,
                   const YLValue* arguments, size_t argument_count, YLValue* result,
                   YLValueFamilyError* error) {
  char* message = nullptr;
  const bool ok = invoke(context, receiver, name, arguments, argument_count, result, error->code,
                         sizeof error->code, &message);
  return family_outcome(ok, message, error);
}

}  // namespace

extern "C" {

const YLValueFamily qarvi_sync_value_family = {
    "MUTEX, ATOMICINTEGER, CHANNEL",
    YL_VALUE_FAMILY_NATIVE_RESOURCES,
    nullptr,
    qarvi_sync_value_is,
    member_of<qarvi_sync_get_member>,
    method_of<qarvi_sync_invoke>,
    {"QSC7000", "synchronization member access failed"},
    {"QSC7000", "synchronization method invocation failed"},
    nullptr,
};

const YLValueFamily qarvi_task_value_family = {
    "TASK",
    YL_VALUE_FAMILY_NATIVE_RESOURCES,
    nullptr,
    qarvi_task_value_is,
    member_of<qarvi_task_get_member>,
    method_of<qarvi_task_invoke>,
    {"YLR3030", "TASK member access failed"},
    {"YLR3030", "TASK method invocation failed"},
    "YLR3033",
};

}  // extern "C"

namespace qarvi::vm {

YLVmCompletion start_async_function(YLVmEngineSession* session, const YLIrFunction* function,
                                    const YLValue* receiver, const YLValue* arguments, size_t argument_count,
                                    YLSourceLocation location) {
  char reason[160];
  std::vector<QarviTaskVmGlobal> globals;
  if (!snapshot_globals(session, &globals, reason, sizeof reason))
    return raise(session, "YLR3031", location, reason);
  QarviTaskVmRequest request{};
  request.module = session->module;
  request.function_index = function->id;
  request.receiver = receiver;
  request.arguments = arguments;
  request.argument_count = argument_count;
  request.globals = globals.data();
  request.global_count = globals.size();
  request.output_stream = session->config.output_stream;
  request.error_stream = session->config.error_stream;
  request.step_limit = session->config.step_limit;
  request.call_depth_limit = session->config.call_depth_limit;
  request.trace_calls = session->config.trace_calls;
  char* message = nullptr;
  YLValue task = qarvi_task_start_vm(context_of(session), &request, &message);
  if (task.kind == YL_VALUE_NATIVE_RESOURCE) return family_answer(task, message);
  YLVmCompletion failed =
      raise(session, "YLR3031", location, message != nullptr ? message : "cannot start async task");
  std::free(message);
  return failed;
}

YLVmCompletion vm_await_task(YLVmEngineSession* session, const YLValue* task, YLSourceLocation location) {
  YLValue result = yl_value_null();
  char code[16] = "";
  char* message = nullptr;
  if (qarvi_task_await(context_of(session), task, -1, &result, code, sizeof code, &message))
    return family_answer(result, message);
  return family_failure(yl_vm_core_stack(&session->core), &result, code, "YLR3030", message, "AWAIT failed",
                        location);
}

}  // namespace qarvi::vm
