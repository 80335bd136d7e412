// Engine options, results and the run protocol shared by the IR executor and the tree interpreter.
#include "engines/engine_options.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "runtime/collector.h"

namespace {

// The step and depth defaults of every engine, stored as one pair.
struct Limits {
  uint64_t steps;
  uint64_t depth;
};
constexpr Limits kDefaultLimits{YL_VM_DEFAULT_STEP_LIMIT, YL_VM_DEFAULT_CALL_DEPTH_LIMIT};

// Value-initialisation first clears the record, so the trace flag, runtime and context stay zero
// or null, and the lines below set just the fields whose default is something else.
void options_init(YLEngineOptions* options) {
  if (options == nullptr) return;
  *options = YLEngineOptions{};
  options->entry_name = "Main";
  options->output_stream = stdout;
  options->trace_stream = stderr;
  options->step_limit = kDefaultLimits.steps;
  options->call_depth_limit = kDefaultLimits.depth;
}

void result_free(YLVmExecutionResult* result) {
  if (result == nullptr) return;
  yl_value_release(&result->value);
  result->success = false;
  result->steps = 0;
  result->exit_code = 0;
}

// Takes over the caller's reference to the error without adding one, so result_free on the
// returned record is what releases it. The success flag and step count keep their zeros from
// value-initialisation.
YLVmExecutionResult failed_result(YLValue error) {
  YLVmExecutionResult result{};
  result.value = error;
  result.exit_code = 1;
  return result;
}

}  // namespace

extern "C" {

void yl_ir_execution_options_init(YLIrExecutionOptions* options) {
  options_init(options);
}

void yl_interpreter_options_init(YLInterpreterOptions* options) {
  options_init(options);
}

void yl_ir_execution_result_free(YLIrExecutionResult* result) {
  result_free(result);
}

void yl_interpret_result_free(YLInterpreterResult* result) {
  result_free(result);
}

}  // extern "C"

namespace qarvi::engines {

// Works on a copy because the caller's record is only read. Defaults are applied again field by
// field, since a caller may have set a field back to null or zero after the init operation.
YLEngineOptions engine_options_for_run(const YLEngineOptions* options, YLExecutionContext* context) {
  YLEngineOptions run;
  if (options != nullptr)
    run = *options;
  else
    options_init(&run);
  // Overrides any runtime named in the options, so the runtime and context of a run always belong
  // together.
  run.runtime = yl_execution_context_runtime(context);
  run.context = context;
  if (run.entry_name == nullptr || run.entry_name[0] == '\0') run.entry_name = "Main";
  if (run.output_stream == nullptr) run.output_stream = stdout;
  if (run.trace_stream == nullptr) run.trace_stream = stderr;
  // A limit left at 0 would make engine_take_step refuse the very first step, because 0 < 0 is
  // false. All ones passes through unchanged and means unlimited there.
  if (run.step_limit == 0) run.step_limit = kDefaultLimits.steps;
  if (run.call_depth_limit == 0) run.call_depth_limit = kDefaultLimits.depth;
  return run;
}

bool engine_enter_context(YLExecutionContext* context, YLSourceLocation fallback, bool* entered,
                          YLValue* error_out) {
  *entered = false;
  if (context == nullptr || yl_execution_context_runtime(context) == nullptr) {
    *error_out = yl_value_error("YLR3016", "an execution context is required", fallback);
    return false;
  }
  // A context already current on this thread belongs to an outer run. It is reused with *entered
  // still false, so the inner run does not leave it while the outer one still needs it.
  if (yl_execution_context_is_entered(context)) {
    if (yl_execution_context_current() == context) return true;
    *error_out =
        yl_value_error("YLR3016", "the execution context is active on a different context stack", fallback);
    return false;
  }
  const YLRuntimeStatus status = yl_execution_context_enter(context);
  if (status != YL_RUNTIME_OK) {
    char message[160];
    std::snprintf(message, sizeof message, "unable to enter execution context: %s",
                  yl_runtime_status_name(status));
    *error_out = yl_value_error("YLR3016", message, fallback);
    return false;
  }
  *entered = true;
  return true;
}

void engine_collection_point(void) {
  if (YLRuntime* runtime = yl_runtime_current(); runtime != nullptr) yl_runtime_maybe_collect(runtime);
}

// The request comes first so that the following call finds a collection due. The runtime is looked
// up through the thread, which is why engine_run_entered calls this before it leaves the context.
void engine_collect_after_run(void) {
  YLRuntime* runtime = yl_runtime_current();
  if (runtime == nullptr) return;
  yl_runtime_request_collection(runtime);
  yl_runtime_maybe_collect(runtime);
}

// A failed write is remembered but does not stop the loop, so the remaining values and the newline
// are still attempted. With a count of 0 the output is a bare newline.
bool engine_print_line(FILE* out, const YLValue* values, size_t count) {
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && std::fputc(' ', out) == EOF) ok = false;
    char* text = yl_value_to_string(&values[i]);
    if (text != nullptr) {
      const size_t length = std::strlen(text);
      if (length > 0 && std::fwrite(text, 1, length, out) != length) ok = false;
      yl_value_string_free(text);
    }
  }
  if (std::fputc('\n', out) == EOF) ok = false;
  // The stream's error flag is sticky, so an error left by an earlier write also makes this line
  // report failure.
  if (std::fflush(out) != 0 || std::ferror(out)) ok = false;
  return ok;
}

// Computed once per thread and then cached, because stack bounds differ between threads. The stack
// grows downwards, so the reserve sits at its low end: with 8 MiB the floor is 2 MiB above the
// lowest address, leaving the upper 6 MiB for nesting.
uintptr_t engine_native_stack_floor(void) {
  thread_local const uintptr_t floor = [] {
    pthread_attr_t attributes;
    // A floor of 0 lies below every frame address, so with unknown bounds the nesting check always
    // passes.
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return uintptr_t{0};
    void* lowest = nullptr;
    size_t size = 0;
    uintptr_t answer = 0;
    if (pthread_attr_getstack(&attributes, &lowest, &size) == 0)
      answer = reinterpret_cast<uintptr_t>(lowest) + size / 4;
    pthread_attr_destroy(&attributes);
    return answer;
  }();
  return floor;
}

YLVmExecutionResult engine_run_program(const void* program, const YLEngineOptions* options,
                                       YLSourceLocation fallback, YLEngineRunInContext run) {
  // A context named by the caller wins over the options' runtime, and it is not destroyed here
  // because it is borrowed.
  if (options != nullptr && options->context != nullptr) return run(options->context, program, options);
  YLRuntime* runtime =
      options != nullptr && options->runtime != nullptr ? options->runtime : yl_runtime_default();
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLExecutionContext* context = yl_execution_context_create(runtime, &status);
  if (context == nullptr) {
    char message[160];
    std::snprintf(message, sizeof message, "unable to create execution context: %s",
                  yl_runtime_status_name(status));
    return failed_result(yl_value_error("YLR3016", message, fallback));
  }
  // The options still name no context at this point. The new one travels as a separate argument,
  // and engine_options_for_run writes it into the run's own copy.
  YLVmExecutionResult result = run(context, program, options);
  yl_execution_context_destroy(context);
  return result;
}

}  // namespace qarvi::engines
