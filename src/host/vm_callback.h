/* Callbacks: a reference-counted bridge to one callable export of a YLVmSession, bound once and called
 * many times (the web runner's bridge routine, the backend server's route and service handlers, the
 * slots of form event dispatchers). yl_vm_callback_invoke_native makes the same call in the shape native
 * code expects, with a runtime status.
 *
 * Ownership: yl_vm_callback_create returns a callback holding one reference; retain adds one and release
 * drops one, the last release frees it. Each live callback counts on its session, which refuses
 * destruction while any is alive, so the session outlives its callbacks. Argument values stay the
 * caller's; results own their values.
 *
 * Threads: creation and invocation obey the session's owner thread (WRONG_THREAD elsewhere when the
 * session enforces it). Reference counts are plain counters, used on the owner thread only. */
#ifndef QARVI_HOST_VM_CALLBACK_H
#define QARVI_HOST_VM_CALLBACK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "host/vm_session.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/vm.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_VM_CALLBACK_INFO_STRUCT_SIZE 48u

typedef struct YLVmCallbackInfo {
  uint32_t struct_size; /* at least 48 on entry; set to 48 */
  const char* module;   /* borrowed from the session's export entry */
  const char* symbol;
  const char* local_name;
  uint32_t kind; /* YLModuleSymbolKind */
  uint64_t arity;
} YLVmCallbackInfo;

typedef struct YLVmCallback YLVmCallback;

/* A callback for the FUNCTION or PROCEDURE export module::symbol (ASCII case-insensitive) of the
 * session, or NULL with `error` (optional) filled: INVALID_ARGUMENT, WRONG_THREAD, SYMBOL_NOT_FOUND,
 * WRONG_SYMBOL_KIND for an export of another kind, OUT_OF_MEMORY. */
YLVmCallback* yl_vm_callback_create(YLVmSession* session, const char* module, const char* symbol,
                                    YLVmSessionError* error);

/* One reference more; NULL for NULL or a count at the largest value. */
YLVmCallback* yl_vm_callback_retain(YLVmCallback* callback);

/* One reference less; the last frees the callback and uncounts it on its session. NULL and a callback
 * whose count is already 0 are ignored. */
void yl_vm_callback_release(YLVmCallback* callback);

/* Fills `info`: false for NULL arguments or a struct_size below 48 (the record is then untouched). */
bool yl_vm_callback_get_info(const YLVmCallback* callback, YLVmCallbackInfo* info);

/* Calls the routine with `count` arguments through the session (thread, re-entry, arity and argument
 * checks as yl_vm_session_call_export) and fills `result` (returned as well). */
YLVmExecutionResult* yl_vm_callback_invoke(YLVmExecutionResult* result, YLVmCallback* callback,
                                           const YLValue* arguments, size_t count, YLVmSessionError* error);

/* The same call with a runtime status: 0 with the returned value moved into *result_value, or the
 * status the session status maps to (INVALID_ARGUMENT, OUT_OF_MEMORY, WRONG_THREAD, BUSY, NOT_FOUND,
 * NATIVE_ERROR) with the ERROR value moved into *error_value. Both outputs are optional and set to NULL
 * first; a value with nowhere to go is released. */
YLRuntimeStatus yl_vm_callback_invoke_native(YLVmCallback* callback, const YLValue* arguments, size_t count,
                                             YLValue* result_value, YLValue* error_value);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLVmCallbackInfo) == 48, "YLVmCallbackInfo layout");
#endif

#endif
