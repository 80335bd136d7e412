// Fuzzes bundle opening: any bytes must open as a consistent bundle or be refused with a status, a code
// and a message. The first input byte picks the form of the rest:
// - low bit clear: an archive image, opened as it is;
// - low bit set: a description that the archive layer builds first, so that mutations reach the
//   manifest, GUI descriptor, form and module checks instead of stopping at the digests. It is a list of
//   records, each a 16-bit little-endian length and that many bytes: the first record holds the
//   metadata as "key=value" lines, every later one an entry (a kind byte, the path up to a newline, then
//   the data).
// Compiled forms are read by a stand-in form layer: the text "NAME|SLOTS" is a form, anything else is
// refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "containers/archive.h"
#include "containers/bundle.h"
#include "containers/bundle_runner.h"

namespace {

bool text_form_checker(const char*, const uint8_t* bytes, size_t size, YLBundleFormCheck* out) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  size_t bar = text.find('|');
  if (bar == std::string_view::npos || text.find('\0') != std::string_view::npos) {
    out->message = strdup("not a form");
    out->offset = size;
    return false;
  }
  out->name = strdup(std::string(text.substr(0, bar)).c_str());
  out->slots_module = strdup(std::string(text.substr(bar + 1)).c_str());
  return true;
}

const bool installed = yl_bundle_form_checker_install(text_form_checker) == nullptr;

/* The records of a description. */
std::vector<std::string_view> records(std::string_view input) {
  std::vector<std::string_view> out;
  while (input.size() >= 2) {
    size_t length = static_cast<uint8_t>(input[0]) | static_cast<size_t>(static_cast<uint8_t>(input[1])) << 8;
    input.remove_prefix(2);
    out.push_back(input.substr(0, length));
    input.remove_prefix(std::min(length, input.size()));
  }
  return out;
}

/* Builds the described archive; false when the archive layer refuses the description. */
bool build_described(std::string_view input, std::vector<uint8_t>* image) {
  std::vector<std::string_view> parts = records(input);
  if (parts.empty()) return false;
  std::deque<std::string> texts;  // keys, values and paths: a deque never moves what it holds
  std::vector<YLArchiveMetadataField> fields;
  std::string_view metadata = parts[0];
  while (!metadata.empty() && texts.size() < 1000) {
    size_t end = std::min(metadata.find('\n'), metadata.size());
    std::string_view line = metadata.substr(0, end);
    metadata.remove_prefix(std::min(end + 1, metadata.size()));
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string& key = texts.emplace_back(line.substr(0, equals));
    const std::string& value = texts.emplace_back(line.substr(equals + 1));
    fields.push_back({key.c_str(), value.c_str()});
  }
  std::vector<YLArchiveBuildEntry> entries;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.empty()) continue;
    uint32_t kind = static_cast<uint8_t>(part[0]) % 4 + 1;
    part.remove_prefix(1);
    size_t end = std::min(part.find('\n'), part.size());
    const std::string& path = texts.emplace_back(part.substr(0, end));
    std::string_view data = part.substr(std::min(end + 1, part.size()));
    entries.push_back({path.c_str(), kind, 0, data.data(), data.size(), nullptr});
  }
  YLArchiveBuildSpec recipe{
      YL_ARCHIVE_KIND_APPLICATION, fields.data(), fields.size(), entries.data(), entries.size(), nullptr};
  uint8_t* bytes = nullptr;
  size_t size = 0;
  if (!yl_archive_build_memory(&recipe, &bytes, &size, nullptr)) return false;
  image->assign(bytes, bytes + size);
  std::free(bytes);
  return true;
}

bool one_of(const char* text, std::initializer_list<const char*> allowed) {
  for (const char* word : allowed) {
    if (std::strcmp(text, word) == 0) return true;
  }
  return false;
}

void check_opened(const YLBundle* bundle) {
  const char* kind = yl_bundle_application_kind(bundle);
  if (!one_of(kind, {"console", "gui", "web-gui"})) std::abort();
  if (yl_bundle_is_gui_application(bundle) != (std::strcmp(kind, "gui") == 0)) std::abort();
  if (yl_bundle_is_web_gui_application(bundle) != (std::strcmp(kind, "web-gui") == 0)) std::abort();
  if (yl_bundle_application_name(bundle)[0] == '\0' || yl_bundle_entry_module(bundle)[0] == '\0')
    std::abort();
  if (yl_bundle_is_portable(bundle) && !yl_bundle_can_run_on_current_platform(bundle)) std::abort();
  if (yl_bundle_is_web_gui_application(bundle) && yl_bundle_web_has_form_runtime(bundle) &&
      yl_bundle_web_slots_module(bundle)[0] == '\0') {
    std::abort();
  }
  for (size_t i = 0; i < yl_bundle_entry_count(bundle); ++i) {
    YLBundleEntryInfo info;
    uint64_t size = 0;
    if (!yl_bundle_entry_at(bundle, i, &info) || yl_bundle_entry_data(bundle, i, &size) == nullptr ||
        size != info.size) {
      std::abort();
    }
  }
  if (!yl_bundle_verify(bundle, nullptr, nullptr)) std::abort();  // the default policy refuses nothing
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !installed) return 0;
  std::vector<uint8_t> image(data + 1, data + size);
  if ((data[0] & 1) != 0 &&
      !build_described(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), &image)) {
    return 0;
  }
  YLBundleError error;
  yl_bundle_error_init(&error);
  YLBundle* bundle = yl_bundle_open_memory(image.data(), image.size(), "fuzz.qapp", &error);
  if (bundle == nullptr) {
    if (error.status == 0 || error.code[0] == '\0' || error.message == nullptr) std::abort();
  } else {
    check_opened(bundle);
    yl_bundle_close(bundle);
  }
  yl_bundle_error_free(&error);
  return 0;
}
