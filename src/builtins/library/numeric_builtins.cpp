/* What the scalar math and array statistics families share. */
#include "builtins/library/numeric_builtins.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "runtime/decimal.h"

namespace qarvi_numeric {

namespace {

// Indexed by status number, so the order must follow the Status enum.
constexpr const char* kStatusNames[] = {"OK",           "INVALID_ARGUMENT", "TYPE_ERROR",
                                        "DOMAIN_ERROR", "RANGE_ERROR",      "OUT_OF_MEMORY"};

// A heap copy of the formatted text, NULL when it cannot be allocated.
char* format_heap(const char* format, va_list arguments) {
  // Formatting uses up a va_list, so the measuring pass runs on a copy and the second pass still
  // has the original.
  va_list measure;
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return nullptr;
  auto* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) return nullptr;
  std::vsnprintf(text, static_cast<size_t>(length) + 1, format, arguments);
  return text;
}

template <typename Float>
bool read_decimal(const YLValue* decimal, Float* out) {
  if (decimal == nullptr || decimal->kind != YL_VALUE_DECIMAL || out == nullptr) return false;
  char* text = yl_decimal_to_string(decimal);
  if (text == nullptr) return false;
  char* end = nullptr;
  // strtod and strtold set errno on a range error but do not clear it otherwise, so an old ERANGE
  // would make a good value fail.
  errno = 0;
  Float value;
  if constexpr (std::is_same_v<Float, double>) {
    value = std::strtod(text, &end);
  } else {
    // Read directly as long double; going through double would round first and lose digits.
    value = std::strtold(text, &end);
  }
  // The end pointer points into text, so this test must come before the free below.
  const bool whole = end != text && *end == '\0';
  const bool fits = whole && errno != ERANGE && std::isfinite(value);
  std::free(text);
  // On failure *out keeps its old value.
  if (fits) *out = value;
  return fits;
}

}  // namespace

uint32_t store_error(const ErrorFields& fields, uint32_t status, const char* code, const char* format,
                     va_list arguments) {
  if (fields.status == nullptr) return status;
  // The previous message must be NULL or a malloc block. It is freed before the new one is
  // formatted, so the arguments must not point into it.
  std::free(*fields.message);
  *fields.message = format_heap(format, arguments);
  // The caller's status gives way here, so the value returned can differ from the one passed in.
  if (*fields.message == nullptr) {
    status = kOutOfMemory;
    code = "YLR3016";
  }
  *fields.status = status;
  std::snprintf(fields.code, 16, "%s", code);
  return status;
}

const char* status_name(uint32_t status) {
  return status < std::size(kStatusNames) ? kStatusNames[status] : "UNKNOWN";
}

const char* kind_label(const YLValue* value) {
  return value != nullptr ? yl_value_kind_name(value->kind) : "no value";
}

bool is_numeric(const YLValue* value) {
  return value != nullptr && (value->kind == YL_VALUE_INTEGER || value->kind == YL_VALUE_NUMBER ||
                              value->kind == YL_VALUE_DECIMAL);
}

bool exact_binary(const YLValue& value, long double* out) {
  if (value.kind == YL_VALUE_INTEGER) {
    *out = static_cast<long double>(value.as.integer);
    return true;
  }
  if (value.kind != YL_VALUE_NUMBER || !std::isfinite(value.as.number)) return false;
  *out = value.as.number;
  return true;
}

bool decimal_to_binary(const YLValue* decimal, double* out) {
  return read_decimal(decimal, out);
}

bool decimal_to_binary(const YLValue* decimal, long double* out) {
  return read_decimal(decimal, out);
}

}  // namespace qarvi_numeric
