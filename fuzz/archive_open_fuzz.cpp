// Fuzzes archive opening: any bytes must be opened or refused with a category, code and message. An
// opened archive must have strictly sorted tables that its own lookups find, entries inside the image,
// and must build again into exactly the bytes it was opened from (the format leaves a writer no choice).
// The first input byte is a switch: when its low bit is set, the archive identity is recomputed before
// the open, so mutations reach the checks behind the identity instead of stopping at it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "containers/archive.h"
#include "runtime/sha256.h"

namespace {

uint64_t load_u64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

/* Writes the identity the header's own region sizes call for, when they fit the image. */
void reseal(std::vector<uint8_t>& image) {
  if (image.size() < YL_ARCHIVE_HEADER_SIZE) return;
  uint64_t m = load_u64(&image[24]), t = load_u64(&image[32]), d = load_u64(&image[40]);
  uint64_t room = image.size() - YL_ARCHIVE_HEADER_SIZE;
  if (m > room || t > room - m || d > room - m - t) return;
  uint8_t preamble[40];
  std::memcpy(preamble, image.data(), 8);
  std::memcpy(preamble + 8, "\1\0\0\0", 4);
  std::memcpy(preamble + 12, &image[20], 4);
  std::memcpy(preamble + 16, &image[24], 24);
  YLSha256 context;
  yl_sha256_init(&context);
  yl_sha256_update(&context, preamble, sizeof preamble);
  yl_sha256_update(&context, image.data() + YL_ARCHIVE_HEADER_SIZE, static_cast<size_t>(m + t + d));
  yl_sha256_final(&context, &image[64]);
}

void check_tables(const YLArchive* archive) {
  for (size_t i = 0; i < archive->metadata_count; ++i) {
    const YLArchiveMetadataField& field = archive->metadata[i];
    if (i > 0 && std::strcmp(archive->metadata[i - 1].key, field.key) >= 0) std::abort();
    if (yl_archive_metadata_get(archive, field.key) != field.value) std::abort();
  }
  const uint8_t* image_end = archive->image + archive->image_size;
  for (size_t i = 0; i < archive->entry_count; ++i) {
    const YLArchiveEntry& entry = archive->entries[i];
    if (i > 0 && std::strcmp(archive->entries[i - 1].path, entry.path) >= 0) std::abort();
    if (!yl_archive_valid_relative_path(entry.path) || yl_archive_find_entry(archive, entry.path) != &entry) {
      std::abort();
    }
    if (entry.data < archive->image || entry.size > static_cast<uint64_t>(image_end - entry.data))
      std::abort();
  }
}

void check_rebuild(const YLArchive* archive, const uint8_t* image, size_t size) {
  std::vector<YLArchiveBuildEntry> entries;
  for (size_t i = 0; i < archive->entry_count; ++i) {
    const YLArchiveEntry& e = archive->entries[i];
    entries.push_back({e.path, e.kind, e.reserved, e.data, e.size, nullptr});
  }
  YLArchiveSignatureSpec signature{archive->signature_algorithm, archive->signer_name, archive->signature,
                                   archive->signature_size};
  YLArchiveBuildSpec recipe{archive->kind,  archive->metadata, archive->metadata_count,
                            entries.data(), entries.size(),    &signature};
  uint8_t* rebuilt = nullptr;
  size_t rebuilt_size = 0;
  if (!yl_archive_build_memory(&recipe, &rebuilt, &rebuilt_size, nullptr)) std::abort();
  if (rebuilt_size != size || std::memcmp(rebuilt, image, size) != 0) std::abort();
  std::free(rebuilt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> image(data + 1, data + size);
  if (data[0] & 1) reseal(image);
  YLArchiveError error;
  yl_archive_error_init(&error);
  YLArchive* archive =
      yl_archive_open_memory(image.data(), image.size(), "fuzz", YL_ARCHIVE_KIND_ANY, &error);
  if (archive == nullptr) {
    if (error.category == 0 || error.code[0] == '\0' || error.message == nullptr) std::abort();
  } else {
    check_tables(archive);
    check_rebuild(archive, image.data(), image.size());
    yl_archive_free(archive);
  }
  yl_archive_error_free(&error);
  return 0;
}
