// Fuzzes the JSON decoder: any text must decode or be refused cleanly (with "JSON error at byte" and
// an offset inside the text, or the one message-less refusal of a lone '-'), and whatever decodes must
// encode, decode again to an equal value and encode to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/json.h"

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
  if (!yl_json_decode_value(encoded, &again, nullptr) || !yl_value_equal(&value, &again)) std::abort();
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
