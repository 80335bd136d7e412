/* The dispatch loop: runs routine calls of an engine session over the prepared instructions of its
 * module. One call enforces the depth limit, prepares the frame, writes the call-trace lines, reports
 * profile and debugger events, executes the routine under the step limit, routes run-time errors to
 * the frame's TRY handlers and checks the returned value against the declared return type.
 *
 * Calls made by the running code (call.direct) never recurse on the native stack: the loop keeps its
 * frames on a heap stack, so any depth limit ends in its error rather than in stack exhaustion.
 *
 * Ownership: arguments, receiver and code block stay the caller's (the frame copies them); the
 * completion's value belongs to the caller. The decoded code and frame stack (YLVmDispatchCache)
 * belong to the session and are freed with yl_vm_dispatch_cache_destroy. */
#ifndef QARVI_VM_DISPATCH_H
#define QARVI_VM_DISPATCH_H

#include <stddef.h>

#include "vm/engine_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs one call of `function` (`state` NULL: the session's current module state) and returns its
 * completion. The session's current module state is the same afterwards. */
YLVmCompletion invoke_vm_function(YLVmEngineSession* session, YLVmModuleState* state,
                                  const YLIrFunction* function, const YLValue* receiver,
                                  const YLValue* arguments, size_t argument_count, const YLValue* code_block,
                                  YLSourceLocation call_site);

/* Frees the session's decoded code and frame stack; every frame must have ended. NULL is ignored. */
void yl_vm_dispatch_cache_destroy(struct YLVmDispatchCache* cache);

/* The process-wide output guard: PRINT lines and call-trace lines of every VM and task worker are
 * written and flushed whole while it is held. */
void yl_vm_output_guard_acquire(void);
void yl_vm_output_guard_release(void);

#ifdef __cplusplus
}
#endif

#endif
