// Fuzzes the UTF-8 rule of the library families against a plain decoder written from RFC 3629: the
// input must be judged exactly as decoding it code point by code point judges it, whole and at every
// cut that the fuzzer's first byte picks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "builtins/library/file_builtins.h"

namespace {

// Decodes one code point at p; the sequence length, or 0 for an ill-formed sequence.
size_t decode(const uint8_t* p, size_t left) {
  const uint8_t lead = p[0];
  size_t length = 0;
  uint32_t value = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

bool reference_valid(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size;) {
    const size_t length = decode(data + i, size - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  if (qfile_utf8_valid(text, size) != reference_valid(data, size)) std::abort();
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  if (qfile_utf8_valid(text, cut) != reference_valid(data, cut)) std::abort();
  if (qfile_utf8_valid(text + cut, size - cut) != reference_valid(data + cut, size - cut)) std::abort();
  return 0;
}
