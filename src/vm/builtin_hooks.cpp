/* The engine services of a session for the built-in routines. */
#include "vm/builtin_hooks.h"

#include "program/bytecode_module.h"
#include "vm/objects.h"

using namespace qarvi::vm;

namespace {

// The hooks pass their session around as an untyped pointer. The cast holds because
// vm_session_builtin_hooks puts a YLVmEngineSession in the first field, so these functions must
// not be called with any other kind of engine.
YLVmEngineSession* session_of(void* engine) {
  return static_cast<YLVmEngineSession*>(engine);
}

const YLCallStackLink* builtin_call_stack(void* engine) {
  return yl_vm_core_stack(&session_of(engine)->core);
}

YLExecutionContext* builtin_execution_context(void* engine) {
  return session_of(engine)->execution_context;
}

// The location is ignored: every call answers with the origin of the module running at that
// moment.
const char* builtin_origin_path(void* engine, YLSourceLocation) {
  return yl_bytecode_module_origin(vm_session_running_module(session_of(engine)));
}

// Searches only the running module. The lookup's result goes straight into the view builder, whose
// answer tells the caller whether the view was filled.
bool builtin_find_class(void* engine, const char* class_name, YLBuiltinClassView* view) {
  return yl_builtin_class_view_from_ir(
      yl_bytecode_find_class(vm_session_running_module(session_of(engine)), class_name), view);
}

// One more than the class count, so a module with 3 classes gives 4 and one without IR gives 1,
// never 0.
uint64_t builtin_class_limit(void* engine) {
  const YLIrModule* ir = yl_bytecode_ir_module(vm_session_running_module(session_of(engine)));
  return (ir != nullptr ? ir->class_count : 0) + 1;
}

bool builtin_has_method(void* engine, const YLValue* object, const char* method_name) {
  return qarvi::vm::object_has_method(session_of(engine), object, method_name);
}

YLVmCompletion builtin_invoke_codeblock(void* engine, const YLValue* code_block, const YLValue* arguments,
                                        size_t argument_count, YLSourceLocation call_location) {
  return qarvi::vm::invoke_codeblock(session_of(engine), code_block, arguments, argument_count,
                                     call_location);
}

}  // namespace

namespace qarvi::vm {

YLBuiltinEngineHooks vm_session_builtin_hooks(YLVmEngineSession* session) {
  // The fields are filled by position, so this order must follow the declaration of
  // YLBuiltinEngineHooks.
  return YLBuiltinEngineHooks{session,
                              builtin_call_stack,
                              builtin_execution_context,
                              builtin_origin_path,
                              builtin_find_class,
                              builtin_class_limit,
                              builtin_has_method,
                              builtin_invoke_codeblock};
}

}  // namespace qarvi::vm
