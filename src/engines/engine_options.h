/* Engine options, results and the run protocol of the two direct engines (the IR executor and the tree
 * interpreter): the option record a caller fills, the result record it receives, and the rules both
 * engines apply around a run: the defaults, entering the execution context, the step limit with its
 * collection points, the end-of-run collection and the fresh context of a run that names none. The exit
 * code of a returned value is the VM's rule (vm_entry_process_exit_code).
 *
 * Ownership: option records belong to the caller and are only read; their streams, runtime and context
 * are borrowed for the run. A result record owns one reference to its value, released by the result's
 * free operation. Nothing here keeps state between calls. */
#ifndef QARVI_ENGINES_ENGINE_OPTIONS_H
#define QARVI_ENGINES_ENGINE_OPTIONS_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/runtime.h"
#include "runtime/source_location.h"
#include "runtime/value.h"
#include "vm/vm.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* How to run a program on a direct engine. Unlike the host-facing records it has no size word: a caller
 * always fills it with the init operation of the same build, then changes fields. */
typedef struct YLEngineOptions {
  const char* entry_name;      /* routine to run; NULL or "": "Main" */
  FILE* output_stream;         /* PRINT output; NULL: standard output */
  FILE* trace_stream;          /* call-trace lines; NULL: standard error */
  uint64_t step_limit;         /* 0: 10,000,000; all ones: unlimited */
  uint64_t call_depth_limit;   /* 0: 256 */
  uint64_t trace_calls;        /* non-zero: write enter and leave lines */
  YLRuntime* runtime;          /* runtime of a fresh context; NULL: the default runtime */
  YLExecutionContext* context; /* run inside this context instead of a fresh one */
} YLEngineOptions;

typedef YLEngineOptions YLIrExecutionOptions;
typedef YLEngineOptions YLInterpreterOptions;

/* The outcome of a run, laid out as the VM's: success flag, the returned value or the ERROR value (one
 * reference owned by the record), the steps executed and the process exit code (1 on failure). */
typedef YLVmExecutionResult YLIrExecutionResult;
typedef YLVmExecutionResult YLInterpreterResult;

/* Fill every field with its default (entry "Main", standard streams, 10,000,000 steps, depth 256, no
 * trace, no runtime, no context). NULL is ignored. */
void yl_ir_execution_options_init(YLIrExecutionOptions* options);
void yl_interpreter_options_init(YLInterpreterOptions* options);

/* Release the value (leaving NULL), clear the success flag and set steps and exit code to 0. NULL is
 * ignored. */
void yl_ir_execution_result_free(YLIrExecutionResult* result);
void yl_interpret_result_free(YLInterpreterResult* result);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLEngineOptions) == 64, "YLEngineOptions layout");

#include <cstdio>
#include <cstdlib>
#include <new>

namespace qarvi::engines {

/* ---- Run protocol shared by the engines --------------------------------------------------------------- */

/* A copy of `options` (the defaults when NULL) with every default applied and the runtime and context
 * fields naming `context` and its runtime. */
YLEngineOptions engine_options_for_run(const YLEngineOptions* options, YLExecutionContext* context);

/* Makes `context` the calling thread's entered context: *entered tells whether the caller must leave it
 * at the end (false when it was current already). False with a "YLR3016" ERROR (no call stack, at
 * `fallback`) in *error_out for a missing context, one active elsewhere, or a refused enter. */
bool engine_enter_context(YLExecutionContext* context, YLSourceLocation fallback, bool* entered,
                          YLValue* error_out);

/* The collection point of the step rule: runs a collection on the thread's current runtime when one is
 * due. */
void engine_collection_point(void);

/* One step against the limit: true when it is allowed. The counter advances either way (it stays at all
 * ones), and a collection may run whenever it reaches a multiple of 1024. */
inline bool engine_take_step(uint64_t* counter, uint64_t limit) {
  const bool allowed = limit == UINT64_MAX || *counter < limit;
  if (*counter != UINT64_MAX && (++*counter & 1023u) == 0) engine_collection_point();
  return allowed;
}

/* The collection that ends every run: requested and run when possible on the thread's current runtime. */
void engine_collect_after_run(void);

/* PRINT: the texts of the values separated by one blank, a newline and a flush; false when any of it
 * failed. Unlike the VM's, the line is written without the process-wide output guard. */
bool engine_print_line(FILE* out, const YLValue* values, size_t count);

/* The lowest stack address from which this thread may start a run loop nested in another (a built-in
 * calling back into the program): a quarter of the thread's stack stays in reserve for the code that
 * runs below the check. 0 when the bounds are unknown. */
uintptr_t engine_native_stack_floor(void);

/* True while the calling code is above the floor, so it may nest one more run loop. */
inline bool engine_native_stack_allows_nesting(void) {
  return (uintptr_t)__builtin_frame_address(0) >= engine_native_stack_floor();
}

/* The run of a program inside a context, as an engine provides it. */
typedef YLVmExecutionResult (*YLEngineRunInContext)(YLExecutionContext* context, const void* program,
                                                    const YLEngineOptions* options);

/* Runs `program` in the options' context, or else in a context created on the options' runtime (the
 * default runtime when none) and destroyed afterwards. A context that cannot be created gives "YLR3016"
 * "unable to create execution context: %s" at `fallback`. */
YLVmExecutionResult engine_run_program(const void* program, const YLEngineOptions* options,
                                       YLSourceLocation fallback, YLEngineRunInContext run);

/* A run inside `context` as both engines frame it: a failed result (exit code 1) until `body` fills
 * it in, the context entered unless it is the calling thread's current one, and after `body` (whose
 * run state ends with it) the end-of-run collection and the context left again. */
template <typename Body>
YLVmExecutionResult engine_run_entered(YLExecutionContext* context, YLSourceLocation fallback, Body body) {
  YLVmExecutionResult result{};
  result.value = yl_value_null();
  result.exit_code = 1;
  bool entered = false;
  if (!engine_enter_context(context, fallback, &entered, &result.value)) return result;
  body(&result);
  engine_collect_after_run();
  if (entered) yl_execution_context_leave(context);
  return result;
}

/* The toolchain's rule for memory exhaustion: end the process rather than return a partial run. */
template <typename Run>
YLVmExecutionResult engine_guarded(const char* engine, Run run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "fatal: out of memory in the %s\n", engine);
    std::exit(2);
  }
}

}  // namespace qarvi::engines
#endif

#endif
