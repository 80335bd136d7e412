/* The UTF-8 rule of the library families: well-formed UTF-8 as RFC 3629 defines it. */
#include <bit>
#include <cstring>

#include "builtins/library/file_builtins.h"

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;
static_assert(std::endian::native == std::endian::little, "the ASCII scan reads words little-endian");

bool is_continuation(unsigned char byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

/* The length of the well-formed sequence that starts at p (a byte of 0x80 or more), or 0. The second
 * byte's range is narrowed where the lead alone would allow overlong forms (E0, F0), surrogates (ED) or
 * values above U+10FFFF (F4). */
size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!is_continuation(p[i])) return 0;
  }
  return length;
}

}  // namespace

extern "C" bool qfile_utf8_valid(const char* bytes, size_t length) {
  if (bytes == nullptr) return length == 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* end = p + length;
  while (p < end) {
    // Text is mostly ASCII: eight bytes at a time, up to the first byte with its high bit set.
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      const uint64_t high = word & kHighBits;
      if (high == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(high) / 8;  // little-endian: the lowest set bit is the first such byte
    } else if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t sequence = sequence_length(p, end);
    if (sequence == 0) return false;
    p += sequence;
  }
  return true;
}
