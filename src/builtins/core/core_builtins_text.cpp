/* Core built-ins of the text family: STR, LEN, TRIM, LTRIM, RTRIM, UPPER, LOWER and TYPEOF. */
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "builtins/core/core_builtins.h"
#include "runtime/decimal.h"

namespace qarvi::builtins {
namespace {

constexpr int64_t kMaxStrWidth = 4096;
constexpr int64_t kMaxStrDecimals = 18;

bool is_number_kind(YLValueKind kind) {
  return kind == YL_VALUE_INTEGER || kind == YL_VALUE_NUMBER || kind == YL_VALUE_DECIMAL;
}

std::string_view text_of(const YLValue& value) {
  return {yl_value_string_data(&value), yl_value_string_length(&value)};
}

/* The shared text form; a STRING is its own text. */
/* The decimal digits of an INTEGER, as the value's text form writes them. */
struct IntegerText {
  char text[24];
  size_t length;
  std::string_view view() const { return {text, length}; }
};

IntegerText integer_text(int64_t value) {
  IntegerText digits{};
  digits.length = static_cast<size_t>(
      std::to_chars(digits.text, digits.text + sizeof digits.text, value).ptr - digits.text);
  return digits;
}

std::string plain_text(const YLValue& value) {
  if (value.kind == YL_VALUE_STRING) return std::string(text_of(value));
  if (value.kind == YL_VALUE_INTEGER) return std::string(integer_text(value.as.integer).view());
  char* rendered = yl_value_to_string(&value);
  std::string text = rendered != nullptr ? rendered : "";
  yl_value_string_free(rendered);
  return text;
}

/* Adds one to a run of decimal digits; a carry out of the first digit puts a "1" in front. */
void increment_digits(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      digits[i] += 1;
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

/* Exact fixed-point text of a decimal digit text ("-", digits, optional point), rounded half up on the
 * magnitude; a result that rounds to zero carries no sign. */
std::string exact_fixed_point(std::string_view text, int64_t decimals) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative || (!text.empty() && text.front() == '+')) text.remove_prefix(1);
  const size_t point = text.find('.');
  std::string integer_digits(text.substr(0, point));
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (integer_digits.empty()) integer_digits = "0";
  const auto kept_count = static_cast<size_t>(decimals);
  std::string kept(fraction.substr(0, kept_count));
  kept.resize(kept_count, '0');
  std::string digits = integer_digits + kept;
  if (fraction.size() > kept_count && fraction[kept_count] >= '5') increment_digits(digits);
  const bool nonzero = digits.find_first_not_of('0') != std::string::npos;
  std::string result = negative && nonzero ? "-" : "";
  result.append(digits, 0, digits.size() - kept_count);
  if (kept_count > 0) {
    result += '.';
    result.append(digits, digits.size() - kept_count, kept_count);
  }
  return result;
}

/* The fixed-point text of a number with `decimals` places; false when a conversion fails (the error is
 * then set). */
bool fixed_point_text(const YLCoreBuiltinCall* call, const YLValue& value, int64_t decimals,
                      std::string* out) {
  if (value.kind == YL_VALUE_NUMBER) {
    const int length = std::snprintf(nullptr, 0, "%.*f", static_cast<int>(decimals), value.as.number);
    if (length < 0) {
      core_builtin_fail(call, "YLR3010", "STR() formatting failed");
      return false;
    }
    out->resize(static_cast<size_t>(length) + 1);
    std::snprintf(out->data(), out->size(), "%.*f", static_cast<int>(decimals), value.as.number);
    out->resize(static_cast<size_t>(length));
    return true;
  }
  if (value.kind == YL_VALUE_INTEGER) {
    char digits[32];
    const int length = std::snprintf(digits, sizeof digits, "%" PRId64, value.as.integer);
    if (length < 0 || static_cast<size_t>(length) >= sizeof digits) {
      core_builtin_fail(call, "YLR3010", "STR() integer conversion failed");
      return false;
    }
    *out = exact_fixed_point(digits, decimals);
    return true;
  }
  char* digits = yl_decimal_to_string(&value);
  *out = exact_fixed_point(digits != nullptr ? digits : "0", decimals);
  std::free(digits);
  return true;
}

/* Pads on the left to `width` bytes, or replaces a longer text by `width` asterisks. */
std::string fit_width(std::string text, int64_t width) {
  const auto size = static_cast<size_t>(width);
  if (text.size() > size) return std::string(size, '*');
  text.insert(0, size - text.size(), ' ');
  return text;
}

bool read_bounded(const YLValue& value, int64_t low, int64_t high, int64_t* out) {
  return get_integer_argument(&value, out) && *out >= low && *out <= high;
}

bool is_trim_space(char byte) {
  return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

void trim(const YLCoreBuiltinCall* call, bool leading, bool trailing) {
  if (call->argument_count != 1 || call->arguments[0].kind != YL_VALUE_STRING) {
    core_builtin_fail(call, "YLR3010", "%s() expects exactly one STRING argument", call->name);
    return;
  }
  std::string_view text = text_of(call->arguments[0]);
  while (leading && !text.empty() && is_trim_space(text.front())) text.remove_prefix(1);
  while (trailing && !text.empty() && is_trim_space(text.back())) text.remove_suffix(1);
  core_builtin_return(call, yl_value_string_n(text.data(), text.size()));
}

void convert_case(const YLCoreBuiltinCall* call, bool upper) {
  if (call->argument_count != 1 || call->arguments[0].kind != YL_VALUE_STRING) {
    core_builtin_type_error(call, call->name, "one STRING argument", 0);
    return;
  }
  std::string text(text_of(call->arguments[0]));
  for (char& byte : text) {
    if (upper && byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
    if (!upper && byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
  }
  core_builtin_return(call, yl_value_string_n(text.data(), text.size()));
}

// STR's general rendering of its 1 to 3 arguments. Out of line, so that the common STR(i) saves no
// registers and makes no frame for the text built here.
[[gnu::noinline]] void render_str(const YLCoreBuiltinCall* call) {
  const size_t count = call->argument_count;
  const YLValue& value = call->arguments[0];
  std::string text;
  if (count == 3 && is_number_kind(value.kind)) {
    int64_t decimals = 0;
    if (!read_bounded(call->arguments[2], 0, kMaxStrDecimals, &decimals)) {
      core_builtin_type_error(call, "STR", "a decimals value from 0 to 18", 2);
      return;
    }
    if (!fixed_point_text(call, value, decimals, &text)) return;
  } else {
    text = plain_text(value);
  }
  if (count >= 2) {
    int64_t width = 0;
    if (!read_bounded(call->arguments[1], 1, kMaxStrWidth, &width)) {
      core_builtin_type_error(call, "STR", "a width value from 1 to 4096", 1);
      return;
    }
    text = fit_width(std::move(text), width);
  }
  core_builtin_return(call, yl_value_string_n(text.data(), text.size()));
}

}  // namespace

void core_builtin_str(const YLCoreBuiltinCall* call) {
  const size_t count = call->argument_count;
  if (count < 1 || count > 3) {
    core_builtin_fail(call, "YLR3010", "STR() expects 1 to 3 arguments");
    return;
  }
  const YLValue& value = call->arguments[0];
  if (count == 1 && value.kind == YL_VALUE_INTEGER) {
    /* the common STR(i) goes without the general rendering, its digits written into the text itself */
    core_builtin_return(call, yl_value_string_of_integer(value.as.integer));
    return;
  }
  render_str(call);
}

void core_builtin_len(const YLCoreBuiltinCall* call) {
  if (call->argument_count != 1) {
    core_builtin_fail(call, "YLR3010", "LEN() expects exactly 1 argument");
    return;
  }
  bool ok = false;
  const size_t length = yl_value_length(&call->arguments[0], &ok);
  if (!ok) {
    core_builtin_type_error(call, "LEN", "STRING, DATE, DATETIME, ARRAY, or MAP", 0);
    return;
  }
  core_builtin_return(call, yl_value_integer(static_cast<int64_t>(length)));
}

void core_builtin_trim(const YLCoreBuiltinCall* call) {
  trim(call, true, true);
}

void core_builtin_ltrim(const YLCoreBuiltinCall* call) {
  trim(call, true, false);
}

void core_builtin_rtrim(const YLCoreBuiltinCall* call) {
  trim(call, false, true);
}

void core_builtin_upper(const YLCoreBuiltinCall* call) {
  convert_case(call, true);
}

void core_builtin_lower(const YLCoreBuiltinCall* call) {
  convert_case(call, false);
}

void core_builtin_typeof(const YLCoreBuiltinCall* call) {
  if (call->argument_count != 1) {
    core_builtin_fail(call, "YLR3010", "TYPEOF() expects exactly 1 argument");
    return;
  }
  const YLValue& value = call->arguments[0];
  /* A native resource is named by the family that claims it (the same family tests as the typed cells
   * use); an unclaimed one by its kind name. */
  if (value.kind == YL_VALUE_NATIVE_RESOURCE) {
    const YLTypeKind family = qarvi::runtime::runtime_static_type(&value);
    if (family != YL_TYPE_ANY) {
      core_builtin_return(call, yl_value_string(yl_type_name(family)));
      return;
    }
  }
  core_builtin_return(call, yl_value_string(yl_value_kind_name(value.kind)));
}

}  // namespace qarvi::builtins
