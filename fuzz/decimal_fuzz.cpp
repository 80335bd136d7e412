// Fuzzes DECIMAL text: any bytes must parse or be refused cleanly; a parsed value must render to a text
// that parses back to an equal value, and the arithmetic on it (with a second value cut from the same
// input) must succeed or fail with one of its defined messages, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/decimal.h"

namespace {

bool known_message(const char* message) {
  static const char* const kMessages[] = {"division by zero", "modulo by zero",
                                          "DECIMAL result exceeds the 4096-digit safety limit"};
  for (const char* known : kMessages) {
    if (std::strcmp(message, known) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the split between the two operand texts.
  const size_t split = size == 0 ? 0 : 1 + data[0] % size;
  const char* text = reinterpret_cast<const char*>(data);
  bool ok_left = false;
  bool ok_right = false;
  YLValue left = yl_value_decimal_n(text + (size == 0 ? 0 : 1), split > 0 ? split - 1 : 0, &ok_left);
  YLValue right = yl_value_decimal_n(text + split, size - split, &ok_right);
  if (ok_left) {
    char* rendered = yl_decimal_to_string(&left);
    bool ok = false;
    YLValue back = yl_value_decimal(rendered, &ok);
    bool compared = false;
    if (!ok || yl_decimal_compare(&left, &back, &compared) != 0 || !compared) std::abort();
    yl_value_release(&back);
    std::free(rendered);
    for (int places : {-5, 0, 3}) {
      YLValue rounded;
      yl_decimal_round_places(&left, places, &rounded);
      yl_value_release(&rounded);
    }
  }
  if (ok_left && ok_right) {
    for (char op : {'+', '-', '*', '/', '%'}) {
      YLValue result;
      char* message = nullptr;
      if (!yl_decimal_binary(&left, &right, op, &result, &message) && !known_message(message)) std::abort();
      std::free(message);
      yl_value_release(&result);
    }
  }
  yl_value_release(&left);
  yl_value_release(&right);
  return 0;
}
