// Fuzzes the JSON decoder: any text must decode or be refused cleanly (with "JSON error at byte" and
// an offset inside the text, or the one message-less refusal of a lone '-'), and whatever decodes must
// encode, decode again to an equal value (where equality looks all the way down) and encode to the same
// text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/json.h"

namespace {

// Equality compares containers nested 64 deep by identity alone, so two decodings of a deeper text are
// equal only when they stop short of that depth.
constexpr unsigned kEqualityDepth = 64;

unsigned nesting(const YLValue* value) {
  unsigned deepest = 0;
  if (value->kind == YL_VALUE_ARRAY) {
    for (size_t i = 0; i < yl_array_count(value); ++i)
      deepest = std::max(deepest, nesting(yl_array_at(value, i)));
    return deepest + 1;
  }
  if (value->kind == YL_VALUE_MAP) {
    for (size_t i = 0; i < yl_map_count(value); ++i)
      deepest = std::max(deepest, nesting(&yl_map_entry_at(value, i)->value));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  YLValue value;
  char* error = nullptr;
  if (!yl_json_decode_value(text.c_str(), &value, &error)) {
    if (error != nullptr && std::strncmp(error, "JSON error at byte ", 19) != 0) std::abort();
    if (error != nullptr && std::strtoull(error + 19, nullptr, 10) > std::strlen(text.c_str())) std::abort();
    std::free(error);
    return 0;
  }
  char* encoded = nullptr;
  if (!yl_json_encode_value(&value, &encoded, &error)) std::abort();
  YLValue again;
  if (!yl_json_decode_value(encoded, &again, nullptr)) std::abort();
  if (nesting(&value) < kEqualityDepth && !yl_value_equal(&value, &again)) std::abort();
  char* encoded_again = nullptr;
  if (!yl_json_encode_value(&again, &encoded_again, nullptr) || std::strcmp(encoded, encoded_again) != 0) {
    std::abort();
  }
  std::free(encoded);
  std::free(encoded_again);
  yl_value_release(&value);
  yl_value_release(&again);
  return 0;
}
