/* Core built-ins of the number family: ABS, INT, VAL and DECIMAL. */
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtins/core/core_builtins.h"
#include "runtime/decimal.h"

namespace qarvi::builtins {
namespace {

// 2^63 is exact as a double, while INT64_MAX is not and would round up to this same value. INT()
// therefore includes the lower bound -2^63 and excludes the upper bound 2^63.
constexpr double kTwoPow63 = 9223372036854775808.0;

bool is_number_kind(YLValueKind kind) {
  return kind == YL_VALUE_INTEGER || kind == YL_VALUE_NUMBER || kind == YL_VALUE_DECIMAL;
}

/* The single numeric argument, or NULL after reporting the type error under `builtin_name`. */
const YLValue* numeric_argument(const YLCoreBuiltinCall* call, const char* builtin_name) {
  if (call->argument_count == 1 && is_number_kind(call->arguments[0].kind)) return &call->arguments[0];
  core_builtin_type_error(call, builtin_name, "one numeric argument", 0);
  return nullptr;
}

// Space and the bytes 9 to 13, compared directly so that the result does not depend on the locale.
bool is_c_space(char byte) {
  return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

}  // namespace

void core_builtin_abs(const YLCoreBuiltinCall* call) {
  const YLValue* value = numeric_argument(call, "ABS");
  if (value == nullptr) return;
  if (value->kind == YL_VALUE_INTEGER) {
    // The magnitude of INT64_MIN is 2^63, one more than an INTEGER can hold, so negating it below
    // would overflow.
    if (value->as.integer == INT64_MIN) {
      core_builtin_fail(call, "YLR3006", "INTEGER overflow in ABS()");
      return;
    }
    core_builtin_return(call,
                        yl_value_integer(value->as.integer < 0 ? -value->as.integer : value->as.integer));
    return;
  }
  if (value->kind == YL_VALUE_NUMBER) {
    YLValue magnitude = *value;
    // Clearing the top bit of the double's bit pattern drops the sign without arithmetic: -2.5
    // becomes 2.5, -0.0 becomes 0.0 and a NaN stays a NaN.
    magnitude.as.bits &= ~(UINT64_C(1) << 63);
    core_builtin_return(call, magnitude);
    return;
  }
  YLValue magnitude = yl_value_null();
  if (!yl_decimal_abs(value, &magnitude)) {
    core_builtin_fail(call, "YLR3006", "DECIMAL ABS() failed");
    return;
  }
  core_builtin_return(call, magnitude);
}

void core_builtin_int(const YLCoreBuiltinCall* call) {
  const YLValue* value = numeric_argument(call, "INT");
  if (value == nullptr) return;
  if (value->kind == YL_VALUE_INTEGER) {
    core_builtin_return(call, *value);
    return;
  }
  int64_t whole = 0;
  bool in_range = false;
  if (value->kind == YL_VALUE_NUMBER) {
    const double truncated = std::trunc(value->as.number);
    // The range is tested before the cast, because converting a NaN, an infinity or a double
    // outside int64_t is undefined. Truncation goes toward zero, so -2.7 gives -2.
    in_range = std::isfinite(truncated) && truncated >= -kTwoPow63 && truncated < kTwoPow63;
    if (in_range) whole = static_cast<int64_t>(truncated);
  } else {
    in_range = yl_decimal_truncate_to_integer(value, &whole);
  }
  if (!in_range) {
    core_builtin_fail(call, "YLR3006", "INT() result is outside INTEGER range");
    return;
  }
  core_builtin_return(call, yl_value_integer(whole));
}

void core_builtin_val(const YLCoreBuiltinCall* call) {
  if (call->argument_count != 1 || call->arguments[0].kind != YL_VALUE_STRING) {
    core_builtin_type_error(call, "VAL", "one STRING argument", 0);
    return;
  }
  const char* text = yl_value_string_data(&call->arguments[0]);
  while (is_c_space(*text)) ++text;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise fail a good conversion.
  errno = 0;
  const double number = std::strtod(text, &end);
  // `end == text` means that no number was found, as for an empty string. Text after the number is
  // accepted, so "12abc" gives 12, while "inf" and "nan" parse but are refused as not finite.
  if (end == text || errno == ERANGE || !std::isfinite(number)) {
    core_builtin_fail(call, "YLR3006", "VAL() could not convert the string to NUMBER");
    return;
  }
  // Negative zero compares equal to 0.0, so "-0" yields plain zero.
  core_builtin_return(call, yl_value_number(number == 0.0 ? 0.0 : number));
}

void core_builtin_decimal(const YLCoreBuiltinCall* call) {
  if (call->argument_count != 1) {
    core_builtin_fail(call, "YLR3010", "DECIMAL() expects exactly 1 argument");
    return;
  }
  const YLValue& value = call->arguments[0];
  bool ok = false;
  YLValue result = yl_value_null();
  switch (value.kind) {
    case YL_VALUE_DECIMAL:
      core_builtin_return(call, yl_value_copy(value));
      return;
    case YL_VALUE_INTEGER: {
      char digits[32];
      // The longest INTEGER text, that of INT64_MIN, takes 20 characters and a terminator, which
      // fits the 32 bytes.
      std::snprintf(digits, sizeof digits, "%" PRId64, value.as.integer);
      result = yl_value_decimal(digits, &ok);
      break;
    }
    case YL_VALUE_STRING:
      result = yl_value_decimal_n(yl_value_string_data(&value), yl_value_string_length(&value), &ok);
      break;
    // A NUMBER also ends here: DECIMAL() takes exact sources only and does not convert a binary
    // floating-point value.
    default:
      core_builtin_type_error(call, "DECIMAL", "one INTEGER, DECIMAL, or STRING argument", 0);
      return;
  }
  if (!ok) {
    yl_value_release(&result);
    core_builtin_fail(call, "YLR3010", "DECIMAL() could not parse an exact decimal value");
    return;
  }
  core_builtin_return(call, result);
}

}  // namespace qarvi::builtins
