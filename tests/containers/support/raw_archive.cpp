/*
 * Assembles an archive image from separately overridable parts. Archive::bytes lays out a 128-byte
 * header, the metadata, the entry table, the entry data and an optional signature block, using the
 * word, field and digest helpers for each piece. The header is composed last, since it holds the
 * sizes and the digest of what follows it.
 */
#include "containers/support/raw_archive.h"

#include "runtime/sha256.h"

namespace rawarchive {

// Lowest byte first: 0x01020304 becomes 04 03 02 01.
std::string u32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

std::string u64(uint64_t value) {
  return u32(static_cast<uint32_t>(value)) + u32(static_cast<uint32_t>(value >> 32));
}

std::string field(const std::string& key, const std::string& value) {
  return u32(static_cast<uint32_t>(key.size())) + u32(static_cast<uint32_t>(value.size())) + key + value;
}

std::string sha256(const std::string& bytes) {
  uint8_t digest[32];
  yl_sha256(bytes.data(), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

std::string Archive::bytes() const {
  std::string meta;
  if (metadata) {
    meta = *metadata;
  } else {
    meta = u32(static_cast<uint32_t>(fields.size()));
    for (const auto& [key, value] : fields) meta += field(key, value);
  }
  meta += metadata_trailer;
  std::string table;
  std::string data;
  for (const Entry& e : entries) {
    // Each record is 64 fixed bytes followed by the path. The offset is taken before this entry's
    // data is appended, so data of 3 and 5 bytes gets offsets 0 and 3.
    table += u32(e.path_length.value_or(static_cast<uint32_t>(e.path.size()))) + u32(e.kind) +
             u32(e.reserved) + u32(e.reserved_zero) + u64(e.offset.value_or(data.size())) +
             u64(e.data.size()) + e.sha256.value_or(sha256(e.data)) + e.path;
    data += e.data;
  }
  data += data_trailer;
  std::string block;
  if (signature_block) {
    block = *signature_block;
  } else if (signature) {
    block = u32(static_cast<uint32_t>(signature->algorithm.size())) +
            u32(static_cast<uint32_t>(signature->signer.size())) +
            u32(static_cast<uint32_t>(signature->bytes.size())) + u32(signature->reserved) +
            signature->algorithm + signature->signer + signature->bytes;
  }
  // An overridden count also enters the digest, so the digest still matches; overriding
  // metadata_size or content_end changes the header alone.
  uint32_t count = entry_count.value_or(static_cast<uint32_t>(entries.size()));
  std::string content = meta + table + data;
  std::string preamble =
      magic + u32(1) + u32(count) + u64(meta.size()) + u64(table.size()) + u64(data.size());
  // 128 is the true length of the header below, whatever header_size claims.
  uint64_t end = 128 + content.size();
  std::string header =
      magic + std::string(1, static_cast<char>(format_major)) +
      std::string(1, static_cast<char>(format_major >> 8)) + std::string(1, static_cast<char>(format_minor)) +
      std::string(1, static_cast<char>(format_minor >> 8)) + u32(header_size) +
      u32(flags.value_or(block.empty() ? 0 : 1)) + u32(count) + u64(metadata_size.value_or(meta.size())) +
      u64(table.size()) + u64(data.size()) + u64(content_end.value_or(end)) + u64(end + block.size()) +
      sha256(preamble + content) + u64(block.empty() ? 0 : end) + u64(block.size()) + std::string(16, '\0');
  return header + content + block;
}

}  // namespace rawarchive
