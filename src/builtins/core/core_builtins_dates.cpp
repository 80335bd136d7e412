/* Core built-ins of the date family: DATE and DATETIME, the current local date and time. */
#include <ctime>

#include "builtins/core/core_builtins.h"

namespace qarvi::builtins {
namespace {

/* Formats the current local time; DATETIME texts get the DATETIME kind. */
void current_local_time(const YLCoreBuiltinCall* call, const char* format, bool with_time) {
  if (call->argument_count != 0) {
    core_builtin_fail(call, "YLR3010", "%s() expects no arguments", call->name);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
    core_builtin_fail(call, "YLR3010", "%s() could not obtain local time", call->name);
    return;
  }
  char text[32];
  if (std::strftime(text, sizeof text, format, &local) == 0) {
    core_builtin_fail(call, "YLR3010", "%s() formatting failed", call->name);
    return;
  }
  core_builtin_return(call, with_time ? yl_value_datetime(text) : yl_value_date(text));
}

}  // namespace

void core_builtin_date(const YLCoreBuiltinCall* call) {
  current_local_time(call, "%Y-%m-%d", false);
}

void core_builtin_datetime(const YLCoreBuiltinCall* call) {
  current_local_time(call, "%Y-%m-%dT%H:%M:%S", true);
}

}  // namespace qarvi::builtins
