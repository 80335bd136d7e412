// The IR executor's run: options and context, the run state with its PUBLIC cells, the entry routine, the
// result and exit code, and the services the built-in routines ask of the engine.
#include "engines/ir_executor.h"

#include "engines/ir_executor_internal.h"
#include "vm/engine_session.h"

using qarvi::vm::vm_entry_process_exit_code;

namespace qarvi_irexec {

namespace {

// The hooks get the engine as an untyped pointer, which hooks_for set to the address of the run's
// State. The cast therefore holds only for hooks called during that run.
State& state_of(void* engine) {
  return *static_cast<State*>(engine);
}

const YLCallStackLink* hook_call_stack(void* engine) {
  return stack_of(state_of(engine));
}

YLExecutionContext* hook_execution_context(void* engine) {
  return state_of(engine).options.context;
}

bool hook_find_class(void* engine, const char* class_name, YLBuiltinClassView* view) {
  return yl_builtin_class_view_from_ir(yl_ir_find_class(state_of(engine).module, class_name), view);
}

uint64_t hook_class_limit(void* engine) {
  return state_of(engine).module->class_count + 1;
}

// A value that is not an object, or an object without a class name, has no methods and gives false
// before the module is searched.
bool hook_has_method(void* engine, const YLValue* object, const char* method_name) {
  const YLObject* body = yl_value_as_object(object);
  return body != nullptr && body->class_name != nullptr &&
         yl_ir_find_method(state_of(engine).module, body->class_name, method_name, nullptr) != nullptr;
}

YLVmCompletion hook_invoke_codeblock(void* engine, const YLValue* code_block, const YLValue* arguments,
                                     size_t argument_count, YLSourceLocation call_location) {
  return invoke_codeblock(state_of(engine), code_block, arguments, argument_count, call_location);
}

/* The origin path of built-ins is the call location's (no hook). */
YLBuiltinEngineHooks hooks_for(State& state) {
  // The initialisers are positional, so their order must follow the fields of the hooks record.
  // The first is the address of the state, which must not move or be copied elsewhere once the
  // hooks are built.
  return YLBuiltinEngineHooks{&state,          hook_call_stack,      hook_execution_context,
                              nullptr,         hook_find_class,      hook_class_limit,
                              hook_has_method, hook_invoke_codeblock};
}

// Called before the module has been checked, so it must cope with a null module or a missing
// source name. Errors that have no better position are reported here.
YLSourceLocation fallback_location(const YLIrModule* module) {
  return YLSourceLocation{
      module != nullptr && module->source_name != nullptr ? module->source_name : "<source>", 0, 1, 1};
}

/* Run step 5: the module's PUBLIC variables exist before the entry routine runs. */
void create_public_cells(State& state) {
  // Names and declared types are parallel arrays with global_count entries, so one index serves
  // both.
  const YLIrModule* module = state.module;
  for (uint64_t i = 0; i < module->global_count; ++i)
    persistent_get_or_add(&state.public_cells, nullptr, module->global_names[i],
                          normalized_declared_type(module->global_types[i]));
}

/* Run steps 6 to 8 on a module that passed step 4. */
void run_entry(State& state, YLSourceLocation fallback, YLIrExecutionResult* result) {
  // An early return leaves the success flag false, the steps at 0 and the exit code at the 1 that
  // engine_run_entered set beforehand; only the value changes to the ERROR.
  const char* entry_name = state.options.entry_name;
  const YLIrFunction* entry = yl_ir_find_function(state.module, entry_name);
  if (entry == nullptr) {
    result->value = runtime_error(state, "YLR3001", fallback, "entry routine '%s' was not found", entry_name);
    return;
  }
  // The call below passes no arguments, so an entry routine with parameters is refused here, at
  // its own span rather than the fallback.
  if (entry->parameter_count > 0) {
    result->value = runtime_error(state, "YLR3002", location_of(entry->span),
                                  "entry routine '%s' must not declare parameters", entry_name);
    return;
  }
  Completion completion = invoke_ir_function(state, entry, nullptr, nullptr, 0, nullptr, fallback);
  // Steps and value are copied before the status is tested, so a failed run also reports how far
  // it got and hands over its ERROR value. Only normal completion goes on to set success and
  // replace exit code 1.
  result->steps = state.steps;
  result->value = completion.value;
  if (completion.status != YL_VM_COMPLETION_NORMAL) return;
  result->success = true;
  result->exit_code = vm_entry_process_exit_code(&completion.value);
}

/* Run step 9. */
void free_run_state(State& state) {
  // Runs at the end of the body, before engine_run_entered collects, so values held only by these
  // cells or cached classes no longer count as in use by then.
  qarvi::runtime::persistent_table_free(&state.public_cells);
  qarvi::runtime::persistent_table_free(&state.static_cells);
  for (YLClassMetadata* metadata : state.class_cache) yl_class_metadata_release(metadata);
  state.class_cache.clear();
}

// Has the shape of YLEngineRunInContext, so engine_run_program can call it with a fresh or a
// borrowed context; the program pointer is cast back to the module type here.
YLIrExecutionResult run_in_context(YLExecutionContext* context, const void* program,
                                   const YLIrExecutionOptions* options) {
  const auto* module = static_cast<const YLIrModule*>(program);
  const YLSourceLocation fallback = fallback_location(module);
  return qarvi::engines::engine_run_entered(context, fallback, [&](YLIrExecutionResult* result) {
    State state;
    state.module = module;
    state.options = qarvi::engines::engine_options_for_run(options, context);
    // Built after the state is in its final place, because the hooks keep its address.
    state.hooks = hooks_for(state);
    // Tested before the counts, globals or functions are read, since another format version could
    // lay them out differently.
    if (module == nullptr || module->format_version != YL_IR_FORMAT_VERSION) {
      result->value = runtime_error(state, "YLR3017", fallback,
                                    "expected canonical Qarvi IR format version %u", YL_IR_FORMAT_VERSION);
    } else {
      create_public_cells(state);
      // One empty slot per class and one plan per function are in place before the entry routine
      // runs. A module with 3 classes and 5 functions gets 3 and 5.
      state.class_cache.assign(module->class_count, nullptr);
      state.plans.resize(module->function_count);
      run_entry(state, fallback, result);
    }
    // Reached by the rejected module as well, whose tables and cache are still empty.
    free_run_state(state);
  });
}

}  // namespace

}  // namespace qarvi_irexec

extern "C" {

YLIrExecutionResult yl_ir_execute_program(const YLIrModule* module, const YLIrExecutionOptions* options) {
  using namespace qarvi_irexec;
  // The guard encloses context creation as well as the run, so memory exhaustion in either ends
  // the process with status 2 instead of returning a result.
  return qarvi::engines::engine_guarded("IR executor", [&] {
    return qarvi::engines::engine_run_program(module, options, fallback_location(module), run_in_context);
  });
}

// Bypasses engine_run_program, so the context argument is used even if the options name another. A
// null context comes back as a failed YLR3016 result from engine_enter_context.
YLIrExecutionResult yl_ir_execute_program_in_context(YLExecutionContext* context, const YLIrModule* module,
                                                     const YLIrExecutionOptions* options) {
  using namespace qarvi_irexec;
  return qarvi::engines::engine_guarded("IR executor",
                                        [&] { return run_in_context(context, module, options); });
}

}  // extern "C"
