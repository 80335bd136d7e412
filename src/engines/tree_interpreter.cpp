// The tree interpreter's run: options and context, the run state with its PUBLIC cells, the entry
// routine, the result and exit code, and the services the built-in routines ask of the engine.
#include "engines/tree_interpreter.h"

#include "engines/tree_interpreter_internal.h"
#include "vm/engine_session.h"

using qarvi::vm::vm_entry_process_exit_code;

namespace qarvi_tree {

namespace {

/* How many classes METHODS walks in this engine. */
constexpr uint64_t kClassLimit = 1024;

// The engine pointer given to the hooks must be the State address that hooks_for stored, since the
// cast cannot check it.
State& state_of(void* engine) {
  return *static_cast<State*>(engine);
}

const YLCallStackLink* hook_call_stack(void* engine) {
  return stack_of(state_of(engine));
}

YLExecutionContext* hook_execution_context(void* engine) {
  return state_of(engine).options.context;
}

// The index counts method declarations only. With the children property, method A, property,
// method B, index 1 passes A, drops to 0 and returns the name of B. An index past the last method
// gives null.
const char* class_method_name(const void* handle, uint64_t index) {
  const auto* class_node = static_cast<const YLAstNode*>(handle);
  for (uint64_t i = 0; i < class_node->child_count; ++i) {
    const YLAstNode* member = class_node->children[i];
    if (member == nullptr || member->kind != YL_AST_METHOD_DECL) continue;
    if (index-- == 0) return member->text;
  }
  return nullptr;
}

bool hook_find_class(void* engine, const char* class_name, YLBuiltinClassView* view) {
  const YLAstNode* class_node = find_class(state_of(engine).program, class_name);
  if (class_node == nullptr) return false;
  // The count uses the same test as class_method_name, so the indexes from 0 to methods - 1 each
  // reach a declaration. If one changes, the other must follow.
  uint64_t methods = 0;
  for (uint64_t i = 0; i < class_node->child_count; ++i)
    if (class_node->children[i] != nullptr && class_node->children[i]->kind == YL_AST_METHOD_DECL) ++methods;
  *view = YLBuiltinClassView{class_node, class_node->type_name, methods, class_method_name};
  return true;
}

uint64_t hook_class_limit(void*) {
  return kClassLimit;
}

bool hook_has_method(void* engine, const YLValue* object, const char* method_name) {
  return object_has_method(state_of(engine), object, method_name);
}

/* EVAL's call of a code block: a run loop of its own inside the built-in, as deep as the stack allows. */
YLVmCompletion hook_invoke_codeblock(void* engine, const YLValue* code_block, const YLValue* arguments,
                                     size_t argument_count, YLSourceLocation call_location) {
  State& state = state_of(engine);
  // The stack is checked before anything is copied, so this failure has nothing to release.
  if (!qarvi::engines::engine_native_stack_allows_nesting())
    return yl_vm_completion_error(runtime_error(
        state, "YLR3008", call_location, "native call nesting of %u exhausted the thread's stack reserve",
        static_cast<unsigned>(state.native_nesting)));
  Values lent;
  // The built-in keeps its arguments and its code block. The call consumes what it is given, so it
  // receives copies.
  for (size_t i = 0; i < argument_count; ++i) lent.push_back(yl_value_copy(arguments[i]));
  // The count is raised only while the nested run loop is active, and the stack error above
  // reports it.
  state.native_nesting += 1;
  const Completion done =
      drive(state, invoke_codeblock(state, yl_value_copy(*code_block), std::move(lent), call_location));
  state.native_nesting -= 1;
  return done.kind == kError ? yl_vm_completion_error(done.value) : yl_vm_completion_normal(done.value);
}

/* The origin path of built-ins is the call location's (no hook). */
YLBuiltinEngineHooks hooks_for(State& state) {
  // The initialiser is positional, so its order must follow the fields of YLBuiltinEngineHooks.
  // The null stands in the place of the origin path hook.
  return YLBuiltinEngineHooks{&state,          hook_call_stack,      hook_execution_context,
                              nullptr,         hook_find_class,      hook_class_limit,
                              hook_has_method, hook_invoke_codeblock};
}

// A null program is accepted because this is called before run_in_context has checked the root.
YLSourceLocation fallback_location(const YLAstNode* program) {
  return program != nullptr ? program->location : unknown_location();
}

/* Run steps 6 to 8 on a program that passed step 4. */
void run_entry(State& state, YLSourceLocation fallback, YLInterpreterResult* result) {
  const char* entry_name = state.options.entry_name;
  const YLAstNode* entry = find_routine(state.program, entry_name);
  if (entry == nullptr) {
    result->value = runtime_error(state, "YLR3001", fallback, "entry routine '%s' was not found", entry_name);
    return;
  }
  const YLAstNode* parameters = routine_parameters(entry);
  // A parameter list that is present but empty is accepted. Only a declared parameter is refused,
  // as the entry routine is called without arguments.
  if (parameters != nullptr && parameters->child_count > 0) {
    result->value = runtime_error(state, "YLR3002", fallback,
                                  "entry routine '%s' must not declare parameters", entry_name);
    return;
  }
  Completion done = drive(state, invoke_user_callable(state, entry, yl_value_null(), Values{}, fallback));
  // The steps are stored before the outcome is examined, so a run that ends in an error reports
  // them as well.
  result->steps = state.steps;
  // A control flow completion that no statement took ends up here. Its value is released before
  // done is overwritten, or the reference would be lost.
  if (done.kind != kNormal && done.kind != kError) {
    yl_value_release(&done.value);
    done = fail(state, "YLR3009", fallback, "unexpected control flow escaped the entry routine");
  }
  // The result takes over the value of done without a copy, for an error as well as for a normal
  // end. Success and the exit code are set only after the check that follows.
  result->value = done.value;
  if (done.kind != kNormal) return;
  result->success = true;
  result->exit_code = vm_entry_process_exit_code(&done.value);
}

YLInterpreterResult run_in_context(YLExecutionContext* context, const void* tree,
                                   const YLInterpreterOptions* options) {
  const auto* program = static_cast<const YLAstNode*>(tree);
  const YLSourceLocation fallback = fallback_location(program);
  return qarvi::engines::engine_run_entered(context, fallback, [&](YLInterpreterResult* result) {
    // The state lives inside the callback, so it is created and destroyed within the call to
    // engine_run_entered.
    State state;
    state.program = program;
    state.options = qarvi::engines::engine_options_for_run(options, context);
    state.hooks = hooks_for(state);
    if (program == nullptr || program->kind != YL_AST_PROGRAM) {
      result->value = runtime_error(state, "YLR3009", fallback, "expected Program AST root");
    } else {
      // The PUBLIC declarations are handled before the entry routine starts, so their cells do not
      // depend on which routine runs first.
      predeclare_publics_from_node(state, program);
      run_entry(state, fallback, result);
    }
    // Both tables are freed on every path through this callback, including a wrong root and a
    // failed entry. By then the result already holds its value.
    qarvi::runtime::persistent_table_free(&state.public_cells);
    qarvi::runtime::persistent_table_free(&state.static_cells);
  });
}

}  // namespace

}  // namespace qarvi_tree

extern "C" {

YLInterpreterResult yl_interpret_program(const YLAstNode* program, const YLInterpreterOptions* options) {
  using namespace qarvi_tree;
  return qarvi::engines::engine_guarded("tree interpreter", [&] {
    // The run goes through engine_run_program, which is given run_in_context as the function to
    // call. The variant below already has its context and calls that function directly.
    return qarvi::engines::engine_run_program(program, options, fallback_location(program), run_in_context);
  });
}

YLInterpreterResult yl_interpret_program_in_context(YLExecutionContext* context, const YLAstNode* program,
                                                    const YLInterpreterOptions* options) {
  using namespace qarvi_tree;
  return qarvi::engines::engine_guarded("tree interpreter",
                                        [&] { return run_in_context(context, program, options); });
}

}  // extern "C"
