// Path, extension, signature and URL-scheme checks of IMAGE values.
#include "gui/image_format.h"

#include <cstring>

namespace qarvi::gui {

namespace {

// Judges image paths, extensions, leading bytes and source texts with plain byte tests, without
// touching the file system or locale. Path validation walks the text one UTF-8 sequence at a time
// through sequence_length, which relies on this test of the 10xxxxxx bit pattern. The kind check
// compares ASCII letters only, and the kind it yields selects the signature to compare against. No
// state is kept, so the checks can run in any order.
bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

/* The length of the well-formed sequence at `at`, or 0. */
size_t sequence_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  // A length of 1 also covers NUL, so a path with an embedded zero byte passes here; a caller that
  // hands it on as a C string must look for one itself.
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t low = 0;  // the smallest code point of that length: anything below is overlong
  uint32_t point = 0;
  // C0 and C1 could only start overlong forms, so they fall through to 0 with the stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, low = 0x80, point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, low = 0x800, point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, low = 0x10000, point = lead & 0x07;
  } else {
    return 0;
  }
  // Needs `at` below the text size; otherwise the subtraction would wrap.
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 130, then 8364 (U+20AC), which
    // is above the three-byte minimum of 0x800.
    point = (point << 6) | (byte(i) & 0x3F);
  }
  if (point < low || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool image_path_is_valid(std::string_view path, size_t max_bytes) {
  if (path.empty() || path.size() > max_bytes) return false;
  for (size_t at = 0; at < path.size();) {
    const size_t length = sequence_length(path, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

ImageKind image_kind_of_path(std::string_view path) {
  // The search ignores directory separators, so "a.b/c" yields the extension ".b/c" and no kind.
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return ImageKind::kNone;
  const std::string_view extension = path.substr(dot);
  if (iequal(extension, ".png")) return ImageKind::kPng;
  if (iequal(extension, ".jpg") || iequal(extension, ".jpeg")) return ImageKind::kJpeg;
  return ImageKind::kNone;
}

bool image_signature_matches(ImageKind kind, const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
  switch (kind) {
    case ImageKind::kPng:
      // The size test comes first so that memcmp cannot read past a short buffer.
      return size >= 8 && std::memcmp(bytes, kPng, sizeof kPng) == 0;
    case ImageKind::kJpeg:
      return size >= 4 && std::memcmp(bytes, kJpeg, sizeof kJpeg) == 0;
    case ImageKind::kNone:
      break;
  }
  return false;
}

bool image_source_has_scheme(std::string_view source) {
  if (source.empty() || !is_letter(source[0])) return false;
  size_t at = 1;
  while (at < source.size() && is_scheme_char(source[at])) ++at;
  // "http:" stops at index 4 and passes, while "C:" stops at 1 and fails.
  return at >= 2 && at < source.size() && source[at] == ':';
}

}  // namespace qarvi::gui
