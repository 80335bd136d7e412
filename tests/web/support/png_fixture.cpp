/*
 * Builds a PNG in memory without a compression library: the pixel rows go into a stored zlib
 * block, and each part of the file becomes a chunk with its length and checksum. Adler-32 covers
 * the raw rows inside the zlib stream, CRC-32 the type and data of a chunk.
 */
#include "web/support/png_fixture.h"

#include <array>

namespace web_fixture {

namespace {

uint32_t crc32(const std::string& bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // The CRC runs low bit first, so the polynomial is bit-reversed and the shift goes right.
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (const unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t adler32(const std::string& bytes) {
  uint32_t a = 1;
  uint32_t b = 0;
  for (const unsigned char byte : bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

std::string big_endian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::string chunk(const std::string& type, const std::string& data) {
  return big_endian(static_cast<uint32_t>(data.size())) + type + data + big_endian(crc32(type + data));
}

// A zlib stream of one stored (uncompressed) block.
std::string stored_zlib(const std::string& data) {
  // The block's length field has 16 bits, which sets the limit of 65535. A 2 x 2 picture has 2 *
  // (1 + 2 * 3) = 14 bytes of rows: length 0x000E, complement 0xFFF1.
  const auto length = static_cast<uint16_t>(data.size());
  const auto complement = static_cast<uint16_t>(~length);
  return std::string("\x78\x01\x01", 3) + static_cast<char>(length & 0xFF) + static_cast<char>(length >> 8) +
         static_cast<char>(complement & 0xFF) + static_cast<char>(complement >> 8) + data +
         big_endian(adler32(data));
}

}  // namespace

std::string solid_png(uint32_t width, uint32_t height, uint8_t red, uint8_t green, uint8_t blue) {
  std::string rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows += '\0';  // no filter
    for (uint32_t x = 0; x < width; ++x) {
      rows += static_cast<char>(red);
      rows += static_cast<char>(green);
      rows += static_cast<char>(blue);
    }
  }
  // Eight bits per sample, colour type 2 (RGB), then zeros for compression, filter and interlace.
  // The explicit size keeps those zero bytes in the string.
  const std::string header = big_endian(width) + big_endian(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", stored_zlib(rows)) +
         chunk("IEND", "");
}

}  // namespace web_fixture
