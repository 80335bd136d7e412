/* The IR executor: runs one canonical IR module directly, without encoding it to bytecode, preparing it
 * or linking it, under the step and call-depth limits and with the built-in routines, run-time errors and
 * typed cells the VM uses. It is one module's interpreter: imports fail at run time, native functions
 * are those registered with the runtime, and an ASYNC routine runs to completion at its call, on the
 * calling thread, handing back a TASK that is already complete.
 *
 * The module's arrays must match their counts, as every builder and decoder of IR makes them; references
 * between its records (blocks, slots, registers, functions, classes) are checked as the run meets them.
 *
 * Ownership: the module and the options are borrowed for the run and never changed. The result owns one
 * reference to its value (yl_ir_execution_result_free). A run uses the calling thread only and keeps
 * nothing afterwards but what the program left in the runtime. */
#ifndef QARVI_ENGINES_IR_EXECUTOR_H
#define QARVI_ENGINES_IR_EXECUTOR_H

#include "engines/engine_options.h"
#include "program/ir.h"
#include "runtime/runtime.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Runs the options' entry routine of `module` (options NULL: every default). With an execution context
 * in the options this is yl_ir_execute_program_in_context; otherwise a fresh context on the options'
 * runtime (the default runtime when none) lives for the run. Every failure is a result with success
 * false, the ERROR value and exit code 1. */
YLIrExecutionResult yl_ir_execute_program(const YLIrModule* module, const YLIrExecutionOptions* options);

/* The same inside `context`: entered for the run unless it is the calling thread's current context. */
YLIrExecutionResult yl_ir_execute_program_in_context(YLExecutionContext* context, const YLIrModule* module,
                                                     const YLIrExecutionOptions* options);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
