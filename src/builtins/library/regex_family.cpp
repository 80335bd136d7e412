/* REGEX values as a value family: method calls only, each run by qarvi_regex_invoke. */
#include "builtins/library/regex.h"

namespace {

// Bridges method calls on a REGEX value to qarvi_regex_invoke. Each call gets its own error
// record; on failure the result slot is released, and the record's code and message are handed to
// the family error before the record is freed, since the message belongs to the record.
uint32_t regex_method(YLExecutionContext* context, const YLValue* receiver, const char* name,
                      const YLValue* arguments, size_t argument_count, YLValue* result,
                      YLValueFamilyError* error) {
  QarviRegexError record;
  qarvi_regex_error_init(&record);
  const bool ok = qarvi_regex_invoke(context, receiver, name, arguments, argument_count, result, &record);
  if (!ok) {
    yl_value_release(result);
    if (record.message != nullptr) {
      yl_value_family_error_set(error, record.code, "%s", record.message);
    } else {
      yl_value_family_error_set(error, record.code, nullptr);
    }
  }
  qarvi_regex_error_free(&record);
  return ok ? YL_VALUE_FAMILY_ANSWERED : YL_VALUE_FAMILY_FAILED;
}

}  // namespace

extern "C" {

// The initialiser is positional, so the entries must keep the field order of YLValueFamily.
const YLValueFamily qarvi_regex_value_family = {
    "REGEX",
    YL_VALUE_FAMILY_NATIVE_RESOURCES,
    nullptr,
    qarvi_regex_value_is,
    nullptr,
    regex_method,
    {nullptr, nullptr},
    {"QRG1000", "compiled REGEX method invocation failed"},
    nullptr,
};

}  // extern "C"
