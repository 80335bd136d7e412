// Fuzzes compiled form resource opening: any bytes must open or be refused with a status, a code and a
// message. An opened resource verifies again, and the encoder writes its form into an image that opens
// too; that image is the input itself whenever the input already says what the encoder would (format
// 1.7, the GUI interface minor its controls call for, no database settings). The first input byte is a
// switch: when its low bit is set, the payload CRC-32 and the identity are recomputed before the open, so
// mutations reach the checks behind them instead of stopping there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "forms/form_internal.h"
#include "forms/form_resource.h"
#include "runtime/sha256.h"

namespace {

void reseal(std::vector<uint8_t>& image) {
  if (image.size() < YL_FORM_RESOURCE_HEADER_SIZE) return;
  uint32_t crc = yl_form_crc32(image.data() + 96, image.size() - 96);
  for (int i = 0; i < 4; ++i) image[56 + i] = static_cast<uint8_t>(crc >> (8 * i));
  std::memset(image.data() + 64, 0, 32);
  uint8_t digest[32];
  yl_sha256(image.data(), image.size(), digest);
  std::memcpy(image.data() + 64, digest, 32);
}

/* True when re-encoding the form must give back exactly `image`. */
bool encoder_would_write(const YLForm& form, const std::vector<uint8_t>& image) {
  uint16_t minor = 7;
  for (const auto& control : form.controls) {
    if (control.type == YL_GUI_TYPE_SLIDER) minor = 10;
    if (control.type == YL_GUI_TYPE_DATEPICKER && minor < 9) minor = 9;
    bool database = control.type == YL_GUI_TYPE_SQLITE || control.type == YL_GUI_TYPE_VARNODB ||
                    control.type == YL_GUI_TYPE_POSTGRESQL;
    if (database && !control.properties.empty()) return false;
  }
  return (image[10] | image[11] << 8) == YL_FORM_RESOURCE_FORMAT_MINOR &&
         (image[14] | image[15] << 8) == minor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> image(data + 1, data + size);
  if (data[0] & 1) reseal(image);
  YLFormError error;
  yl_form_error_init(&error);
  YLFormResource* resource =
      yl_form_resource_open_memory("fuzz.qres", image.data(), image.size(), nullptr, &error);
  if (resource == nullptr) {
    if (error.status == YL_FORM_OK || error.message == nullptr || error.code[0] == '\0') std::abort();
    yl_form_error_free(&error);
    return 0;
  }
  if (!yl_form_resource_verify(resource, &error)) std::abort();
  const YLForm* form = yl_form_resource_form(resource);
  std::vector<uint8_t> encoded;
  if (!qarvi::forms::encode_resource(form, &encoded, &error)) std::abort();
  YLFormResource* again =
      yl_form_resource_open_memory("again.qres", encoded.data(), encoded.size(), nullptr, &error);
  if (again == nullptr) std::abort();
  if (encoder_would_write(*form, image) && encoded != image) std::abort();
  yl_form_resource_close(again);
  yl_form_resource_close(resource);
  yl_form_error_free(&error);
  return 0;
}
