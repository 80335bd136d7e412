// Test fixture: compiled form resource images written field by field, as the format lays them out, so
// that tests can make every kind of valid and broken resource the encoder itself would never write.
#ifndef QARVI_TESTS_FORMS_SUPPORT_QRES_BUILDER_H
#define QARVI_TESTS_FORMS_SUPPORT_QRES_BUILDER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

// Payload bytes in the format's encoding: little-endian u32 and u64, strings as a u32 length and bytes.
class Payload {
 public:
  Payload& u32(uint32_t value);
  Payload& u64(uint64_t value);
  Payload& str(std::string_view text);

  // A control record up to its property count: index, parent, type, child count, line, column, id.
  Payload& control(uint32_t index, uint32_t parent, uint32_t type, uint32_t children, std::string_view id);
  // Property records: name, value type, line, column, value.
  Payload& text_property(std::string_view name, std::string_view value);
  Payload& integer_property(std::string_view name, int64_t value);
  Payload& number_property(std::string_view name, double value);
  Payload& boolean_property(std::string_view name, uint32_t value);
  // An event record: name, id, module, routine, optional, resolved, routine kind, parameter count, line,
  // column.
  Payload& event(std::string_view name, uint32_t id, std::string_view module, std::string_view routine,
                 uint32_t optional, uint32_t resolved, uint32_t kind, uint32_t parameters);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// The 96-byte header over `payload`, with a correct CRC-32 and identity, then the payload.
std::vector<uint8_t> seal_resource(const Payload& payload, uint16_t gui_minor, uint32_t control_count);
// Recomputes the CRC-32 (of bytes 96 on) and the identity of an image in place, after a test changed it.
void reseal_resource(std::vector<uint8_t>* image);

}  // namespace fixture

#endif
