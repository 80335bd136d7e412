// Test fixture: composes archive images byte by byte from the format's description, with every field
// open to change (order, lengths, flags, reserved words, offsets, digests), so that tests can make the
// broken images no builder would write. Shares nothing with the archive layer's writer.
#ifndef QARVI_TESTS_CONTAINERS_SUPPORT_RAW_ARCHIVE_H
#define QARVI_TESTS_CONTAINERS_SUPPORT_RAW_ARCHIVE_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rawarchive {

struct Entry {
  std::string path;
  uint32_t kind = 2;
  uint32_t reserved = 0;       // the word at offset 8
  uint32_t reserved_zero = 0;  // the word at offset 12
  std::string data;
  std::optional<uint32_t> path_length = {};  // instead of path.size()
  std::optional<uint64_t> offset = {};       // instead of the running total
  std::optional<std::string> sha256 = {};    // 32 bytes instead of the digest of `data`
};

struct Signature {
  std::string algorithm;
  std::string signer;
  std::string bytes;
  uint32_t reserved = 0;
};

struct Archive {
  std::string magic = std::string("YLPKG11\0", 8);
  uint16_t format_major = 1;
  uint16_t format_minor = 0;
  uint32_t header_size = 128;
  std::optional<uint32_t> flags;                            // default: 1 when a signature block is present
  std::optional<uint32_t> entry_count;                      // default: entries.size()
  std::vector<std::pair<std::string, std::string>> fields;  // written in this order
  std::optional<std::string> metadata;                      // the whole region instead of `fields`
  std::string metadata_trailer;
  std::vector<Entry> entries;  // written in this order
  std::string data_trailer;
  std::optional<Signature> signature;
  std::optional<std::string> signature_block;  // the whole block instead of `signature`
  std::optional<uint64_t> metadata_size;       // header fields instead of the true ones
  std::optional<uint64_t> content_end;

  std::string bytes() const;
};

// Little-endian words as bytes, for hand-made regions.
std::string u32(uint32_t value);
std::string u64(uint64_t value);
// One metadata record: key length, value length, key, value.
std::string field(const std::string& key, const std::string& value);
// SHA-256 of the bytes, as 32 bytes.
std::string sha256(const std::string& bytes);

}  // namespace rawarchive

#endif
