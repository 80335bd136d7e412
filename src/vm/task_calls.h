/* The VM's calls into the task families: a direct call of an ASYNC routine, or a call of an ASYNC
 * method, starts a task over the running module with a snapshot of the session's PUBLIC variables and
 * yields its TASK value; AWAIT waits for a task and yields its result. Member reads and method calls on
 * TASK, MUTEX, ATOMICINTEGER and CHANNEL values go to their families (host/task_values.h,
 * host/sync_values.h) through the value-family records below, on every engine.
 *
 * Ownership: receivers, arguments and task values are borrowed; a completion's value (the TASK value,
 * the result or the ERROR value) belongs to the caller. Everything runs on the thread that drives the
 * session. */
#ifndef QARVI_VM_TASK_CALLS_H
#define QARVI_VM_TASK_CALLS_H

#include <stdbool.h>
#include <stddef.h>

#include "runtime/value_families.h"
#include "vm/engine_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The value families of MUTEX, ATOMICINTEGER and CHANNEL values ("QSC7000" by default) and of TASK
 * values ("YLR3030" on the VM, "YLR3033" on the direct engines), as every engine asks them
 * (runtime/value_families.h). */
extern const YLValueFamily qarvi_sync_value_family;
extern const YLValueFamily qarvi_task_value_family;

#ifdef __cplusplus
}

namespace qarvi::vm {

/* Starts `function` (of the session's module; `receiver` NULL for a routine) as a task; a failure is
 * the run-time error "YLR3031" at `location`. */
YLVmCompletion start_async_function(YLVmEngineSession* session, const YLIrFunction* function,
                                    const YLValue* receiver, const YLValue* arguments, size_t argument_count,
                                    YLSourceLocation location);

/* AWAIT of `task` without a time-out: the task's result; its own ERROR when it failed, else a run-time
 * error at `location` with the code of the failure ("YLR3030" when none). */
YLVmCompletion vm_await_task(YLVmEngineSession* session, const YLValue* task, YLSourceLocation location);

}  // namespace qarvi::vm
#endif

#endif
