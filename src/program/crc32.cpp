/* CRC-32 by slicing-by-8: eight 256-entry tables let the loop fold eight bytes per step, which keeps
 * loading of large images dominated by the copy and the SHA-256 rather than by the checksum. */
#include "program/crc32.h"

#include <array>

namespace {

// Computes a reflected CRC-32 in two separate ways that share only the polynomial. On the table
// path, yl_crc32 starts yl_crc32_update at 0, which runs fold over tables built at compile time.
// The bitwise function repeats the sum without tables, so a wrong table cannot hide in both
// results.
constexpr uint32_t kPolynomial = 0xEDB88320u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? kPolynomial : 0u);
    tables[0][byte] = crc;
  }
  // A row entry is the register after that byte and as many zero bytes as the slice number, so row
  // 0 must be complete before this pass.
  for (uint32_t byte = 0; byte < 256; ++byte) {
    for (size_t slice = 1; slice < 8; ++slice) {
      uint32_t previous = tables[slice - 1][byte];
      tables[slice][byte] = (previous >> 8) ^ tables[0][previous & 0xFFu];
    }
  }
  return tables;
}

constexpr Tables kTables = make_tables();

uint32_t load_le32(const unsigned char* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

/* `crc` here is the running register (already complemented). */
uint32_t fold(uint32_t crc, const unsigned char* bytes, size_t size) {
  while (size >= 8) {
    uint32_t low = load_le32(bytes) ^ crc;
    uint32_t high = load_le32(bytes + 4);
    // The first byte has seven more behind it in this step, hence table 7; the last has none,
    // hence table 0.
    crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
          kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
    bytes += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *bytes++) & 0xFFu];
  return crc;
}

}  // namespace

extern "C" uint32_t yl_crc32_update(uint32_t crc, const void* data, size_t size) {
  if (data == nullptr || size == 0) return crc;
  // The inner complement undoes the final one of the previous call and turns a start of 0 into
  // 0xFFFFFFFF.
  return ~fold(~crc, static_cast<const unsigned char*>(data), size);
}

extern "C" uint32_t yl_crc32(const void* data, size_t size) {
  return yl_crc32_update(0, data, size);
}

extern "C" uint32_t yl_crc32_bitwise(const void* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; data != nullptr && i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? kPolynomial : 0u);
  }
  return ~crc;
}
