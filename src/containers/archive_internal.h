/* What the sources of the archive layer share: error codes by category, the byte order of the format,
 * the identities, the path and key rules over counted bytes, and the whole-file read and atomic write.
 * Not part of the public interface. */
#ifndef QARVI_CONTAINERS_ARCHIVE_INTERNAL_H
#define QARVI_CONTAINERS_ARCHIVE_INTERNAL_H

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "containers/archive.h"

namespace qarvi::containers {

/* The message of an error record: formatted in a 640-byte buffer, or an exactly sized allocation when
 * longer; a copy of `fallback` when `format` is NULL or formatting fails. Process heap. */
char* yla_format_message(const char* fallback, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

/* Sets `error` with the code that `category` always carries; returns false for the caller's return. */
bool yla_fail(YLArchiveError* error, uint32_t category, uint64_t offset, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* The 8 magic bytes of a kind (1 or 2), NULL for any other number. */
const char* yla_magic(uint32_t kind);

/* The archive identity: SHA-256 over the 40-byte preamble and the content bytes (metadata region, entry
 * table and data region as stored, `content` holding M + T + D bytes). */
void yla_archive_identity(uint32_t kind, uint32_t entry_count, uint64_t metadata_size, uint64_t table_size,
                          uint64_t data_size, const uint8_t* content, uint8_t out[32]);
/* The signing identity: SHA-256 over the kind's 21-byte domain text and the archive identity. */
void yla_signing_identity(uint32_t kind, const uint8_t archive_id[32], uint8_t out[32]);

/* One or more ASCII digits and nothing else, within 64 bits; *out is set only on success. */
bool yla_parse_u64(const char* text, uint64_t* out);

/* The entry-path rule over exactly these bytes: a NUL anywhere is refused like the other control
 * bytes, so a path can never mean less than its recorded length. */
bool yla_valid_path(std::string_view path);
/* 1 to 255 bytes, each an ASCII letter, digit, '.', '_' or '-'. */
bool yla_valid_key(std::string_view key);

inline uint32_t yla_load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t yla_load_u64(const uint8_t* p) {
  return static_cast<uint64_t>(yla_load_u32(p)) | static_cast<uint64_t>(yla_load_u32(p + 4)) << 32;
}
inline uint16_t yla_load_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void yla_store_u16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
inline void yla_store_u32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void yla_store_u64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

struct YlaFreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using YlaBytes = std::unique_ptr<uint8_t, YlaFreeDeleter>;

/* The directory of an output path: the text before the last '/' or '\' (whichever comes later), that
 * separator alone when it is the first byte, "X:/" for a drive root, "." without a separator. */
std::string yla_directory_part(std::string_view path);

/* Reads the whole file at `path` (at most 1 GiB) into a new buffer; its size in `size`. */
bool yla_read_file_bytes(const char* path, YlaBytes* bytes, size_t* size, YLArchiveError* error);
/* The same for the file open at `descriptor` (which stays open), named `path` in messages. */
bool yla_read_descriptor_bytes(int descriptor, const char* path, YlaBytes* bytes, size_t* size,
                               YLArchiveError* error);
/* Writes `size` bytes to `path` through a temporary sibling and one rename, creating the directories on
 * the way; a failure removes the temporary file and leaves any existing target untouched. */
bool yla_write_bytes_atomic(const char* path, const void* bytes, size_t size, YLArchiveError* error);
/* The same for the file `name` of the directory open at `directory`, named `path` in messages: the
 * temporary file and the rename are made relative to the directory, so nothing resolves the way to it
 * again. */
bool yla_write_bytes_atomic_at(int directory, const char* name, const char* path, const void* bytes,
                               size_t size, YLArchiveError* error);

/* A build recipe under assembly together with the texts it points to: what the package and bundle
 * creators collect before they write. */
class YlaBuildPlan {
 public:
  void add_field(const char* key, std::string value);
  /* `data` (with `size`) or `source` (read when building), as in YLArchiveBuildEntry. */
  void add_entry(std::string path, uint32_t kind, const void* data, uint64_t size, const char* source);
  YLArchiveBuildSpec recipe(uint32_t kind, const YLArchiveSignatureSpec* signature) const;

 private:
  std::deque<std::string> values_;  // a deque never moves what it holds, so the pointers stay valid
  std::deque<std::string> paths_;
  std::vector<YLArchiveMetadataField> metadata_;
  std::vector<YLArchiveBuildEntry> entries_;
};

/* The signing providers of packages and bundles: the length of a signature over `signing_id`, written
 * into `out` when a buffer is given, with an optional reason in `reason`. */
using YlaSigningProvider = size_t (*)(const uint8_t signing_id[32], const char* algorithm, const char* signer,
                                      uint8_t* out, size_t capacity, void* user_data, char* reason,
                                      size_t reason_capacity);

/* Asks `provider` once without a buffer for the length (1 to 16777216 bytes) and once with a buffer of
 * that length, which must give the same length; the reason buffer (256 bytes) is cleared before each
 * call. False with the provider's reason, or "invalid signature size" or "signature size changed", in
 * `failure`. */
bool yla_sign_with_provider(YlaSigningProvider provider, const uint8_t signing_id[32], const char* algorithm,
                            const char* signer, void* user_data, std::vector<uint8_t>* signature,
                            std::string* failure);

/* Builds `recipe` without a signature in memory and opens the image as `origin`: the signing identity of
 * the archive that the same recipe makes with any signature. */
YLArchive* yla_open_unsigned(const YLArchiveBuildSpec& recipe, const char* origin, YLArchiveError* error);

/* Opens an image whose first `size` bytes are at `bytes`; `owned` (may be empty) is a buffer holding
 * them that the archive may keep as its copy instead of making one. */
YLArchive* yla_open(const uint8_t* bytes, size_t size, YlaBytes owned, const char* origin,
                    uint32_t requested_kind, YLArchiveError* error);

}  // namespace qarvi::containers

#endif
