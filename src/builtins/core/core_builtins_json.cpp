/* Core built-ins of the JSON family: JSONENCODE and JSONDECODE over the JSON value codec. */
#include <cstdlib>
#include <cstring>

#include "builtins/core/core_builtins.h"
#include "runtime/json.h"

namespace qarvi::builtins {
namespace {

/* Fails with "YLR3012" and the codec's message (freed here), or `fallback` when it gave none. */
void fail_json(const YLCoreBuiltinCall* call, char* codec_message, const char* fallback) {
  core_builtin_fail(call, "YLR3012", "%s", codec_message != nullptr ? codec_message : fallback);
  std::free(codec_message);
}

}  // namespace

void core_builtin_jsonencode(const YLCoreBuiltinCall* call) {
  if (call->argument_count != 1) {
    core_builtin_fail(call, "YLR3010", "JSONENCODE() expects exactly 1 argument");
    return;
  }
  char* text = nullptr;
  char* message = nullptr;
  if (!yl_json_encode_value(&call->arguments[0], &text, &message)) {
    fail_json(call, message, "JSON encoding failed");
    return;
  }
  core_builtin_return(call, yl_value_string(text));
  std::free(text);
}

void core_builtin_jsondecode(const YLCoreBuiltinCall* call) {
  if (call->argument_count != 1 || call->arguments[0].kind != YL_VALUE_STRING) {
    core_builtin_type_error(call, "JSONDECODE", "one STRING argument", 0);
    return;
  }
  const char* text = yl_value_string_data(&call->arguments[0]);
  const size_t length = yl_value_string_length(&call->arguments[0]);
  /* The codec reads up to the first NUL; a text with a NUL inside would otherwise decode only its
   * front and drop the rest unseen. */
  const size_t text_end = std::strlen(text);
  if (text_end != length) {
    core_builtin_fail(call, "YLR3012", "JSON error at byte %zu: unexpected NUL character", text_end);
    return;
  }
  YLValue value = yl_value_null();
  char* message = nullptr;
  if (!yl_json_decode_value(text, &value, &message)) {
    yl_value_release(&value);
    fail_json(call, message, "invalid JSON");
    return;
  }
  core_builtin_return(call, value);
}

}  // namespace qarvi::builtins
