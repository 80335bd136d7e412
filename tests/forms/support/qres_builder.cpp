/*
 * Appends records to a byte vector and then puts a 96-byte header before them. The Payload calls
 * return the same object, so they chain, and nothing checks that a count agrees with the records
 * that follow. seal_resource fills in the header and ends with reseal_resource, which must run
 * last because its checksums cover what was written before.
 */
#include "forms/support/qres_builder.h"

#include <algorithm>
#include <cstring>

#include "program/crc32.h"
#include "runtime/sha256.h"

namespace fixture {

namespace {

// Stores the low `size` bytes of `value`, lowest first, over bytes that must already exist:
// 0x01020304 becomes 04 03 02 01.
void put(std::vector<uint8_t>* bytes, size_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

Payload& Payload::u32(uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return *this;
}

Payload& Payload::u64(uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return *this;
}

Payload& Payload::str(std::string_view text) {
  u32(static_cast<uint32_t>(text.size()));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return *this;
}

Payload& Payload::control(uint32_t index, uint32_t parent, uint32_t type, uint32_t children,
                          std::string_view id) {
  // Positions are fixed and differ by record: 2:3 here, 4:5 for properties, 6:7 for events.
  return u32(index).u32(parent).u32(type).u32(children).u32(2).u32(3).str(id);
}

Payload& Payload::text_property(std::string_view name, std::string_view value) {
  return str(name).u32(1).u32(4).u32(5).str(value);
}

Payload& Payload::integer_property(std::string_view name, int64_t value) {
  return str(name).u32(2).u32(4).u32(5).u64(static_cast<uint64_t>(value));
}

Payload& Payload::number_property(std::string_view name, double value) {
  uint64_t bits = 0;
  // Copies the bit pattern; a cast would turn 1.5 into 1.
  std::memcpy(&bits, &value, sizeof bits);
  return str(name).u32(3).u32(4).u32(5).u64(bits);
}

Payload& Payload::boolean_property(std::string_view name, uint32_t value) {
  return str(name).u32(4).u32(4).u32(5).u32(value);
}

Payload& Payload::event(std::string_view name, uint32_t id, std::string_view module, std::string_view routine,
                        uint32_t optional, uint32_t resolved, uint32_t kind, uint32_t parameters) {
  return str(name)
      .u32(id)
      .str(module)
      .str(routine)
      .u32(optional)
      .u32(resolved)
      .u32(kind)
      .u32(parameters)
      .u32(6)
      .u32(7);
}

std::vector<uint8_t> seal_resource(const Payload& payload, uint16_t gui_minor, uint32_t control_count) {
  std::vector<uint8_t> image(96 + payload.bytes().size(), 0);
  std::copy(payload.bytes().begin(), payload.bytes().end(), image.begin() + 96);
  std::memcpy(image.data(), "YLANGFR", 8);
  put(&image, 8, 1, 2);
  put(&image, 10, 7, 2);
  put(&image, 12, 1, 2);
  put(&image, 14, gui_minor, 2);
  put(&image, 16, 0x01020304, 4);
  put(&image, 20, 1, 4);
  put(&image, 24, 96, 4);
  put(&image, 28, 1, 4);
  put(&image, 32, image.size(), 8);
  put(&image, 40, 96, 8);
  put(&image, 48, image.size() - 96, 8);
  put(&image, 60, control_count, 4);
  reseal_resource(&image);
  return image;
}

void reseal_resource(std::vector<uint8_t>* image) {
  // The image must hold at least 96 bytes, or the subtraction wraps. The CRC goes in first because
  // the digest covers the header that holds it, and the digest's own field is zero while it is
  // computed, so resealing an unchanged image gives the same bytes.
  put(image, 56, yl_crc32(image->data() + 96, image->size() - 96), 4);
  std::memset(image->data() + 64, 0, 32);
  uint8_t digest[32];
  yl_sha256(image->data(), image->size(), digest);
  std::memcpy(image->data() + 64, digest, 32);
}

}  // namespace fixture
