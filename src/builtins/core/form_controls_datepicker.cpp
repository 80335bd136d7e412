/* DatePicker controls: GetDate(mask) formats the selected "YYYY-MM-DD" Value by a mask of one year,
 * one month and one day token and ASCII separators. The control is never changed. */
#include <string_view>

#include "builtins/core/form_controls.h"
#include "builtins/core/form_controls_internal.h"

namespace qarvi_form_controls {
namespace {

constexpr char kMaskMessage[] =
    "invalid DatePicker.GetDate mask: use YY or YYYY, mm and dd exactly once with optional ASCII separators "
    "(maximum 64 bytes)";
constexpr char kValueMessage[] = "DatePicker.GetDate requires an empty selection or a valid YYYY-MM-DD Value";

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_printable(char c) {
  return c >= 0x20 && c <= 0x7E;
}

/* The length of the run of `letter` (either case) from `start`. */
size_t run_length(std::string_view mask, size_t start, char letter) {
  size_t end = start;
  while (end < mask.size() && ascii_lower(mask[end]) == letter) ++end;
  return end - start;
}

/* One year token of 2 or 4 letters, one month and one day token of 2; anything else that is printable
 * and no letter or digit separates. */
bool mask_valid(std::string_view mask) {
  if (mask.empty() || mask.size() > QARVI_DATE_MASK_MAX) return false;
  bool year = false, month = false, day = false;
  for (size_t i = 0; i < mask.size();) {
    const char letter = ascii_lower(mask[i]);
    if (letter == 'y' || letter == 'm' || letter == 'd') {
      const size_t length = run_length(mask, i, letter);
      bool& seen = letter == 'y' ? year : letter == 'm' ? month : day;
      const bool fits = letter == 'y' ? (length == 2 || length == 4) : length == 2;
      if (seen || !fits) return false;
      seen = true;
      i += length;
      continue;
    }
    if (is_letter_or_digit(mask[i]) || !is_printable(mask[i])) return false;
    ++i;
  }
  return year && month && day;
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

int number_of(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

int days_in_month(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

/* A real calendar date written "YYYY-MM-DD", year 0001 or later. */
bool date_valid(std::string_view value) {
  if (value.size() != 10 || value[4] != '-' || value[7] != '-') return false;
  const std::string_view year = value.substr(0, 4), month = value.substr(5, 2), day = value.substr(8, 2);
  if (!all_digits(year) || !all_digits(month) || !all_digits(day)) return false;
  const int y = number_of(year), m = number_of(month), d = number_of(day);
  return y != 0 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(m, y);
}

/* The mask with its tokens replaced by the date's digits; as long as the mask. */
size_t format_date(std::string_view mask, std::string_view date, char (&out)[QARVI_DATE_MASK_MAX]) {
  size_t written = 0;
  const auto put = [&](std::string_view digits) {
    for (char c : digits) out[written++] = c;
  };
  for (size_t i = 0; i < mask.size();) {
    const char letter = ascii_lower(mask[i]);
    if (letter != 'y' && letter != 'm' && letter != 'd') {
      out[written++] = mask[i++];
      continue;
    }
    const size_t length = run_length(mask, i, letter);
    if (letter == 'y') put(date.substr(length == 4 ? 0 : 2, length));
    if (letter == 'm') put(date.substr(5, 2));
    if (letter == 'd') put(date.substr(8, 2));
    i += length;
  }
  return written;
}

}  // namespace

int datepicker_get_date(const YLValue* control, const YLValue* arguments, size_t argument_count,
                        YLValue* result, QarviFormControlError* error) {
  if (argument_count != 1 || arguments[0].kind != YL_VALUE_STRING) {
    qarvi_form_control_error_set(error, "QFC5401", "DatePicker.GetDate requires one STRING format mask");
    return QARVI_FORM_CONTROL_FAILED;
  }
  const YLValue* value = member_named(control, "Value");
  const std::string_view mask = text_of(&arguments[0]);
  if (!mask_valid(mask)) {
    qarvi_form_control_error_set(error, "QFC5401", "%s", kMaskMessage);
    return QARVI_FORM_CONTROL_FAILED;
  }
  const std::string_view date = text_of(value);
  if (!is_kind(value, YL_VALUE_STRING) || (!date.empty() && !date_valid(date))) {
    qarvi_form_control_error_set(error, "QFC5402", "%s", kValueMessage);
    return QARVI_FORM_CONTROL_FAILED;
  }
  if (date.empty()) return finish(result, yl_value_string(""));
  char text[QARVI_DATE_MASK_MAX];
  return finish(result, yl_value_string_n(text, format_date(mask, date, text)));
}

}  // namespace qarvi_form_controls
