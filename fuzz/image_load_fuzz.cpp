// Fuzzes the IMAGE loader with outside file contents and path texts: a file holding the input's bytes
// under a chosen extension either loads, with its exact size, the MIME type of its extension, an asset
// path of the next revision and its bytes served unchanged, or fails with an "QIM" record and leaves the
// IMAGE as it was; the path and source checks judge any text without fault, and a text they take for a
// valid path is well-formed UTF-8 by a plain decoder written from RFC 3629.
//
// Input: one byte choosing the extension (low two bits) and the keep-aspect flag (bit 2), one byte of
// text length, the text, then the file's bytes.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "gui/image_format.h"
#include "gui/image_value.h"

namespace {

using fuzz_support::check;

fuzz_support::EnteredContext& session() {
  static fuzz_support::EnteredContext instance;
  return instance;
}

// The picture file's names, by the input's choice of extension.
constexpr const char* kNames[] = {"/picture.png", "/picture.jpg", "/picture.JPEG", "/picture.gif"};

// The directory of the picture file, removed with the file when the process ends.
struct ScratchDirectory {
  std::string path;
  ScratchDirectory() {
    char pattern[] = "/tmp/image_load_fuzz.XXXXXX";
    check(mkdtemp(pattern) != nullptr);
    path = pattern;
  }
  ~ScratchDirectory() {
    for (const char* name : kNames) unlink((path + name).c_str());
    rmdir(path.c_str());
  }
};

const std::string& directory() {
  static const ScratchDirectory scratch;
  return scratch.path;
}

// Well-formed UTF-8 by RFC 3629's table of byte sequences.
bool well_formed(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c <= 0x7F) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char b = p[i + k];
      if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

std::string member(const YLValue& image, const char* name) {
  QarviImageError error;
  qarvi_image_error_init(&error);
  YLValue result = yl_value_null();
  check(qarvi_image_get_member(&image, name, &result, &error));
  char* shown = yl_value_to_string(&result);
  std::string text = shown != nullptr ? shown : "";
  yl_value_string_free(shown);
  yl_value_release(&result);
  qarvi_image_error_free(&error);
  return text;
}

void check_texts(std::string_view text) {
  const bool valid = qarvi::gui::image_path_is_valid(text, QARVI_IMAGE_MAX_PATH_BYTES);
  check(valid == (!text.empty() && well_formed(text)));
  const qarvi::gui::ImageKind kind = qarvi::gui::image_kind_of_path(text);
  check(kind == qarvi::gui::ImageKind::kNone || text.rfind('.') != std::string_view::npos);
  if (qarvi::gui::image_source_has_scheme(text)) check(text.find(':') >= 2);
}

void check_load(const uint8_t* bytes, size_t size, unsigned choice) {
  const std::string path = directory() + kNames[choice & 3u];
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes), size);

  QarviImageSpec settings;
  qarvi_image_spec_init(&settings);
  settings.form_id = "form";
  settings.control_id = "picture";
  QarviImageError error;
  qarvi_image_error_init(&error);
  YLValue image = qarvi_image_create(session().context, &settings, &error);
  check(qarvi_image_value_is(&image));
  YLValue arguments[] = {yl_value_string(path.c_str()), yl_value_logical((choice & 4u) != 0)};
  YLValue result = yl_value_null();
  const bool loaded =
      qarvi_image_invoke(session().context, &image, "SetImage", arguments, 2, &result, &error);
  if (loaded) {
    const bool png = (choice & 3u) == 0;
    check((choice & 3u) != 3 && result.kind == YL_VALUE_LOGICAL);
    check(member(image, "Size") == std::to_string(size) && member(image, "Revision") == "1");
    check(member(image, "MimeType") == (png ? "image/png" : "image/jpeg"));
    const std::string asset_path = std::string("__qarvi/image/form/picture/1.") + (png ? "png" : "jpg");
    QarviImageAsset asset{};
    check(qarvi_image_asset_for_path(&image, asset_path.c_str(), &asset));
    check(asset.size == size && std::memcmp(asset.data, bytes, size) == 0);
  } else {
    check(std::strncmp(error.code, "QIM", 3) == 0 && error.message != nullptr);
    check(member(image, "Loaded") == ".F." && member(image, "Revision") == "0");
  }
  yl_value_release(&arguments[0]);
  yl_value_release(&result);
  yl_value_release(&image);
  qarvi_image_error_free(&error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned choice = data[0];
  const size_t text_length = data[1] < size - 2 ? data[1] : size - 2;
  check_texts(std::string_view(reinterpret_cast<const char*>(data + 2), text_length));
  check_load(data + 2 + text_length, size - 2 - text_length, choice);
  return 0;
}
