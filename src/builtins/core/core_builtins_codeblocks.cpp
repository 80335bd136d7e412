/* Core built-ins of the code-block family: EVAL, which calls a code block through the engine. */
#include "builtins/core/core_builtins.h"

namespace qarvi::builtins {

void core_builtin_eval(const YLCoreBuiltinCall* call) {
  if (call->argument_count < 1 || call->arguments[0].kind != YL_VALUE_CODEBLOCK) {
    core_builtin_type_error(call, "EVAL", "a CODEBLOCK followed by optional arguments", 0);
    return;
  }
  const YLBuiltinEngineHooks* hooks = call->hooks;
  if (hooks == nullptr || hooks->invoke_codeblock == nullptr) {
    core_builtin_fail(call, "YLR3010", "EVAL() cannot call code blocks in this engine");
    return;
  }
  *call->out = hooks->invoke_codeblock(hooks->engine, &call->arguments[0], call->arguments + 1,
                                       call->argument_count - 1, call->location);
}

}  // namespace qarvi::builtins
