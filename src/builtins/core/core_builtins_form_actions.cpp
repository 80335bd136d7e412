/* Core built-ins of process and host actions: SLEEP, and SHOWFORM, HIDEFORM and CLOSEFORM, which send
 * a host action with the form name to the handler of the calling thread's current execution context. */
#include "builtins/core/core_builtins.h"
#include "runtime/platform.h"

namespace qarvi::builtins {
namespace {

constexpr size_t kHostReplySize = 256;

// The three form built-ins share this path: argument checks first, then one dispatch, then either
// NULL as the result or "YLR3025". `action_word` appears only in the failure text, as in "SHOW
// 'Main' failed: ...", while argument errors carry the built-in's own name from the call.
void send_host_action(const YLCoreBuiltinCall* call, YLHostAction action, const char* action_word) {
  if (call->argument_count != 1) {
    core_builtin_fail(call, "YLR3010", "%s() expects exactly 1 argument", call->name);
    return;
  }
  if (call->arguments[0].kind != YL_VALUE_STRING) {
    core_builtin_type_error(call, call->name, "a STRING form name", 0);
    return;
  }
  const char* form_name = yl_value_string_data(&call->arguments[0]);
  char reply[kHostReplySize] = {};
  const YLRuntimeStatus status = yl_execution_context_dispatch_host_action(
      yl_execution_context_current(), action, form_name, reply, sizeof reply);
  if (status != YL_RUNTIME_OK) {
    // The terminator is forced before the reply is read as a C string, in case the handler filled
    // all 256 bytes. An empty reply gives way to the name of the status, so the message has a
    // reason either way.
    reply[sizeof reply - 1] = '\0';
    const char* reason = reply[0] != '\0' ? reply : yl_runtime_status_name(status);
    core_builtin_fail(call, "YLR3025", "%s '%s' failed: %s", action_word, form_name, reason);
    return;
  }
  core_builtin_return(call, yl_value_null());
}

}  // namespace

void core_builtin_sleep(const YLCoreBuiltinCall* call) {
  // The count is tested first, so a call without arguments does not read `arguments[0]`. A
  // negative value must stop here: the cast below would turn -1 into 18446744073709551615
  // milliseconds.
  if (call->argument_count != 1 || call->arguments[0].kind != YL_VALUE_INTEGER ||
      call->arguments[0].as.integer < 0) {
    core_builtin_fail(call, "YLR3010", "SLEEP() expects one non-negative INTEGER millisecond value");
    return;
  }
  yl_platform_sleep_ms(static_cast<uint64_t>(call->arguments[0].as.integer));
  core_builtin_return(call, yl_value_null());
}

void core_builtin_showform(const YLCoreBuiltinCall* call) {
  send_host_action(call, YL_HOST_ACTION_SHOW_FORM, "SHOW");
}

void core_builtin_hideform(const YLCoreBuiltinCall* call) {
  send_host_action(call, YL_HOST_ACTION_HIDE_FORM, "HIDE");
}

void core_builtin_closeform(const YLCoreBuiltinCall* call) {
  send_host_action(call, YL_HOST_ACTION_CLOSE_FORM, "CLOSE");
}

}  // namespace qarvi::builtins
