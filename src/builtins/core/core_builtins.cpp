/* Core built-in routines: the lookup by name and the completion helpers shared by every routine family. */
#include "builtins/core/core_builtins.h"

#include <cstdarg>

#include "runtime/builtin_catalog.h"

// Finds a core routine by name and gives the routines their ways to complete a call. The lookup
// goes from name to catalog id to route, and an id without a route yields nullptr. The other
// helpers write call->out, and the error ones take the call stack from core_builtin_stack, which
// copes with missing hooks.
extern "C" YLCoreBuiltinRoutine yl_core_builtin_find(const char* name) {
  const YLBuiltinRoute* route = yl_builtin_route(yl_builtin_id_for_name(name));
  return route != nullptr ? route->core : nullptr;
}

namespace qarvi::builtins {

const YLCallStackLink* core_builtin_stack(const YLCoreBuiltinCall* call) {
  const YLBuiltinEngineHooks* hooks = call->hooks;
  if (hooks == nullptr || hooks->call_stack == nullptr) return nullptr;
  return hooks->call_stack(hooks->engine);
}

void core_builtin_return(const YLCoreBuiltinCall* call, YLValue value) {
  *call->out = yl_vm_completion_normal(value);
}

void core_builtin_fail(const YLCoreBuiltinCall* call, const char* code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error =
      qarvi::runtime::make_runtime_errorv(core_builtin_stack(call), code, call->location, format, arguments);
  va_end(arguments);
  *call->out = yl_vm_completion_error(error);
}

void core_builtin_type_error(const YLCoreBuiltinCall* call, const char* builtin_name, const char* expected,
                             size_t index) {
  // An index beyond the passed arguments leaves this null, so a routine called with no arguments
  // can still report argument 0 without reading outside the array.
  const YLValue* received =
      call->arguments != nullptr && index < call->argument_count ? &call->arguments[index] : nullptr;
  builtin_type_error(call->out, core_builtin_stack(call), builtin_name, expected, received, call->location);
}

void core_builtin_bad_index(const YLCoreBuiltinCall* call, int64_t index, uint64_t count, uint8_t extra) {
  builtin_bad_index(call->out, core_builtin_stack(call), call->name, index, count, extra, call->location);
}

}  // namespace qarvi::builtins
