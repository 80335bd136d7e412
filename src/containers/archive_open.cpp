/* Opening archives: the header checks in their fixed order, then the metadata, the entry table with
 * every entry digest, and the signature block, decoded in one pass over a private copy of the image.
 * The first failed check ends the open and frees what was built. */
#include <algorithm>

#include "containers/archive.h"
#include "containers/archive_internal.h"
#include "runtime/platform.h"
#include "runtime/sha256.h"

using namespace qarvi::containers;

namespace {

/* The fixed header fields, as stored. */
struct Header {
  // Loaded without judgement; check_header compares the version first, then the remaining fields.
  uint16_t format_major;
  uint16_t format_minor;
  uint32_t header_size;
  uint32_t flags;
  uint32_t entry_count;
  uint64_t metadata_size;
  uint64_t table_size;
  uint64_t data_size;
  // Offset in the image at which the data region ends and a signature block, if present, starts.
  uint64_t content_end;
  uint64_t total_size;
  uint64_t signature_offset;
  uint64_t signature_size;
  // True when bytes 112 to 127 are all zero.
  bool reserved_zero;
};

// Reads at fixed offsets up to byte 127, so the caller must have checked the image size first. The
// magic at 0 and the identity at 64 are left out, as check_header compares them straight from the
// image.
Header read_header(const uint8_t* bytes) {
  Header header{};
  header.format_major = yla_load_u16(bytes + 8);
  header.format_minor = yla_load_u16(bytes + 10);
  header.header_size = yla_load_u32(bytes + 12);
  header.flags = yla_load_u32(bytes + 16);
  header.entry_count = yla_load_u32(bytes + 20);
  header.metadata_size = yla_load_u64(bytes + 24);
  header.table_size = yla_load_u64(bytes + 32);
  header.data_size = yla_load_u64(bytes + 40);
  header.content_end = yla_load_u64(bytes + 48);
  header.total_size = yla_load_u64(bytes + 56);
  header.signature_offset = yla_load_u64(bytes + 96);
  header.signature_size = yla_load_u64(bytes + 104);
  header.reserved_zero = std::all_of(bytes + 112, bytes + 128, [](uint8_t b) { return b == 0; });
  return header;
}

// Returns 0 when neither magic matches. Reads 8 bytes, so the size must be checked beforehand.
uint32_t kind_of_magic(const uint8_t* bytes) {
  for (uint32_t kind : {YL_ARCHIVE_KIND_PACKAGE, YL_ARCHIVE_KIND_APPLICATION}) {
    if (std::memcmp(bytes, yla_magic(kind), 8) == 0) return kind;
  }
  return 0;
}

// Requires the recorded total to equal the real image size. regions_valid relies on this: once the
// regions fit the recorded total, they also lie inside the buffer.
bool header_valid(const Header& header, size_t image_size) {
  return header.header_size == YL_ARCHIVE_HEADER_SIZE && (header.flags & ~YL_ARCHIVE_FLAG_SIGNED) == 0 &&
         header.entry_count <= YL_ARCHIVE_MAX_ENTRIES && header.total_size == image_size &&
         header.reserved_zero;
}

/* The regions follow each other without gaps, and with the signature block fill the image exactly. */
bool regions_valid(const Header& header) {
  uint64_t sum = 0;
  // The sizes come from the image and may be any 64-bit value, so each addition is checked,
  // including the room for the header. Without this a wrapped sum could pass the comparisons and
  // put the regions outside the image.
  if (__builtin_add_overflow(header.metadata_size, header.table_size, &sum) ||
      __builtin_add_overflow(sum, header.data_size, &sum) || sum > UINT64_MAX - YL_ARCHIVE_HEADER_SIZE) {
    return false;
  }
  uint64_t content_end = YL_ARCHIVE_HEADER_SIZE + sum;
  if (header.content_end != content_end) return false;
  // A signed image must have its block directly after the data and ending with the image. With
  // content ending at 500 and a total of 620, the signature offset must be 500 and its size 120.
  // The test for total >= content_end keeps the subtraction from wrapping.
  if (header.flags & YL_ARCHIVE_FLAG_SIGNED) {
    return header.signature_offset == content_end && header.total_size >= content_end &&
           header.total_size - content_end == header.signature_size;
  }
  // An unsigned image must record 0 for both signature fields and end with its data.
  return header.signature_offset == 0 && header.signature_size == 0 && content_end == header.total_size;
}

// Lets an early return in yla_open release a partly built archive through the public free
// function.
struct ArchiveDeleter {
  void operator()(YLArchive* archive) const { yl_archive_free(archive); }
};
using ArchivePtr = std::unique_ptr<YLArchive, ArchiveDeleter>;

/* Decodes the regions of an archive whose header passed, filling the archive as it goes so that a
 * failure frees exactly what was made. */
class Decoder {
 public:
  Decoder(YLArchive* archive, const Header& header, YLArchiveError* error)
      : archive_(archive), header_(header), error_(error) {
    // The pointers are taken from the archive's own image, which must therefore be set before the
    // decoder is made. regions_valid has already shown that the three regions fit.
    metadata_ = archive->image + YL_ARCHIVE_HEADER_SIZE;
    table_ = metadata_ + header.metadata_size;
    data_ = table_ + header.table_size;
  }

  // Stops at the first part that fails, so the order here decides which error is reported for an
  // image with several faults.
  bool decode() { return metadata() && entries() && signature(); }

 private:
  /* A text of `length` bytes at *cursor within a region of `region_size` bytes; offsets are cursors
   * within the region. */
  char* copy_string_field(const uint8_t* region, uint64_t region_size, uint64_t* cursor, uint32_t length) {
    // Compares with the bytes left instead of adding to the cursor, which cannot wrap as long as
    // the cursor is within the region. In a region of 20 with the cursor at 12, a length of 9
    // fails against the 8 bytes left.
    if (length > YL_ARCHIVE_MAX_TEXT_BYTES || length > region_size - *cursor) {
      yla_fail(error_, 5, *cursor, "truncated or oversized archive string");
      return nullptr;
    }
    const uint8_t* text = region + *cursor;
    // A NUL inside would make the C string shorter than its recorded length, and later strcmp
    // calls would see only part of it.
    if (std::memchr(text, 0, length) != nullptr) {
      yla_fail(error_, 6, *cursor, "embedded NUL in archive string");
      return nullptr;
    }
    *cursor += length;
    // Returns a terminated heap copy that the archive owns and yl_archive_free releases. NULL is
    // kept for failure; a zero length gives an empty string.
    return yl_xstrndup(reinterpret_cast<const char*>(text), length);
  }

  // Reads the field count, then that many records of two lengths and two texts, and requires them
  // to use up the region exactly.
  bool metadata() {
    const uint64_t size = header_.metadata_size;
    if (size < 4) return yla_fail(error_, 5, YL_ARCHIVE_HEADER_SIZE, "truncated archive metadata");
    uint32_t count = yla_load_u32(metadata_);
    // Checked before the allocation below, so a count from the image cannot request an arbitrarily
    // large array.
    if (count > YL_ARCHIVE_MAX_METADATA_FIELDS) {
      return yla_fail(error_, 7, YL_ARCHIVE_HEADER_SIZE, "archive metadata field count exceeds the limit");
    }
    archive_->metadata =
        static_cast<YLArchiveMetadataField*>(yl_xcalloc(count, sizeof(YLArchiveMetadataField)));
    uint64_t cursor = 4;
    for (uint32_t i = 0; i < count; ++i) {
      // The cursor never passes the size, so this subtraction cannot wrap.
      if (size - cursor < 8) {
        return yla_fail(error_, 5, YL_ARCHIVE_HEADER_SIZE + cursor, "truncated archive metadata record");
      }
      uint32_t key_length = yla_load_u32(metadata_ + cursor);
      uint32_t value_length = yla_load_u32(metadata_ + cursor + 4);
      cursor += 8;
      // The field is counted before its texts exist. If a copy fails, yl_archive_free still visits
      // it and releases the key already made; the zeroed array makes the absent text a NULL, which
      // free accepts.
      YLArchiveMetadataField& field = archive_->metadata[archive_->metadata_count++];
      if ((field.key = copy_string_field(metadata_, size, &cursor, key_length)) == nullptr) return false;
      if ((field.value = copy_string_field(metadata_, size, &cursor, value_length)) == nullptr) return false;
      // Strictly ascending order excludes duplicates and gives a set of fields just one accepted
      // order, the one the builder writes.
      bool ascending = i == 0 || std::strcmp(archive_->metadata[i - 1].key, field.key) < 0;
      if (!yla_valid_key(std::string_view(field.key, key_length)) || !ascending) {
        return yla_fail(error_, 6, YL_ARCHIVE_HEADER_SIZE + cursor,
                        "archive metadata keys are duplicated or not canonical");
      }
    }
    if (cursor != size) {
      return yla_fail(error_, 6, YL_ARCHIVE_HEADER_SIZE + cursor, "trailing bytes in archive metadata");
    }
    return true;
  }

  // Checks the fixed part of a record only; the caller must have made sure that it is complete.
  // `data_total` is the sum of the sizes accepted so far.
  bool entry_record_valid(const uint8_t* record, uint64_t data_total) const {
    uint32_t path_length = yla_load_u32(record);
    uint32_t kind = yla_load_u32(record + 4);
    uint64_t offset = yla_load_u64(record + 16);
    uint64_t size = yla_load_u64(record + 24);
    // The offset must equal the running total, so data can neither overlap nor leave gaps. With a
    // data region of 10 and a first entry of 6, the second must start at 6 and hold at most 4.
    // Testing the offset first keeps the final subtraction from wrapping.
    return path_length >= 1 && path_length <= YL_ARCHIVE_MAX_PATH_BYTES && yla_load_u32(record + 12) == 0 &&
           kind >= YL_ARCHIVE_ENTRY_MODULE && kind <= YL_ARCHIVE_ENTRY_RESERVED && offset == data_total &&
           size <= header_.data_size - offset;
  }

  // Walks the table once, keeping one cursor for the records and one total for the data, and
  // checks each entry's digest as it goes.
  bool entries() {
    const uint64_t size = header_.table_size;
    // Every entry that passes takes at least a record and one path byte, so this many always suffice.
    uint64_t capacity = std::min<uint64_t>(header_.entry_count, size / (YL_ARCHIVE_ENTRY_RECORD_SIZE + 1));
    // An entry count larger than the table can hold is harmless to the array: the loop runs out of
    // table bytes and fails before it gets past this capacity.
    archive_->entries = static_cast<YLArchiveEntry*>(yl_xcalloc(capacity, sizeof(YLArchiveEntry)));
    uint64_t cursor = 0;
    uint64_t data_total = 0;
    // Views the previous path inside the image, which stays in place during decoding, so no copy
    // is needed.
    std::string_view previous;
    for (uint32_t i = 0; i < header_.entry_count; ++i) {
      if (size - cursor < YL_ARCHIVE_ENTRY_RECORD_SIZE) {
        return yla_fail(error_, 5, cursor, "truncated archive entry table");
      }
      const uint8_t* record = table_ + cursor;
      if (!entry_record_valid(record, data_total)) {
        return yla_fail(error_, 6, cursor, "invalid archive entry record %u", i);
      }
      uint32_t path_length = yla_load_u32(record);
      // The check at the top of the loop guarantees a whole record here, so the subtraction does
      // not wrap.
      if (path_length > size - cursor - YL_ARCHIVE_ENTRY_RECORD_SIZE) {
        return yla_fail(error_, 5, cursor + YL_ARCHIVE_ENTRY_RECORD_SIZE, "truncated archive entry path");
      }
      std::string_view path(reinterpret_cast<const char*>(record + YL_ARCHIVE_ENTRY_RECORD_SIZE),
                            path_length);
      cursor += YL_ARCHIVE_ENTRY_RECORD_SIZE + path_length;
      // Paths must rise strictly in byte order, which rules out duplicates by comparing neighbours
      // alone. The rule runs on the counted bytes, before a C string is made.
      if (!yla_valid_path(path) || (i > 0 && path.compare(previous) <= 0)) {
        return yla_fail(error_, 6, cursor, "archive paths are invalid, duplicated, or not canonical");
      }
      previous = path;
      // Counted only after the record and path have passed, which keeps the index below the
      // capacity. If the digest then fails, the path copy is already within reach of
      // yl_archive_free.
      YLArchiveEntry& entry = archive_->entries[archive_->entry_count++];
      entry.path = yl_xstrndup(path.data(), path.size());
      entry.kind = yla_load_u32(record + 4);
      entry.reserved = yla_load_u32(record + 8);
      entry.data_offset = data_total;
      entry.size = yla_load_u64(record + 24);
      std::memcpy(entry.sha256, record + 32, 32);
      // Points into the archive's image and is not a separate allocation, so it is valid only as
      // long as the archive is.
      entry.data = data_ + entry.data_offset;
      uint8_t digest[32];
      yl_sha256(entry.data, static_cast<size_t>(entry.size), digest);
      // Compares against the digest stored in the record, so the error can name the entry whose
      // bytes differ.
      if (std::memcmp(digest, entry.sha256, 32) != 0) {
        return yla_fail(error_, 8, entry.data_offset, "entry checksum mismatch for '%s'", entry.path);
      }
      data_total += entry.size;
    }
    // Both regions must be used up exactly. Together with the running offsets this means that each
    // data byte belongs to exactly one entry.
    if (cursor != size || data_total != header_.data_size) {
      return yla_fail(error_, 6, cursor, "archive entry table or data region has trailing bytes");
    }
    return true;
  }

  // Splits the block into algorithm, signer and signature bytes and copies them out. It checks the
  // form only and does not verify the signature cryptographically.
  bool signature() {
    if ((header_.flags & YL_ARCHIVE_FLAG_SIGNED) == 0) return true;
    const uint64_t size = header_.signature_size;
    const uint8_t* block = archive_->image + header_.content_end;
    if (size < YL_ARCHIVE_SIGNATURE_HEADER_SIZE)
      return yla_fail(error_, 5, 0, "truncated archive signature block");
    uint32_t algorithm_length = yla_load_u32(block);
    uint32_t signer_length = yla_load_u32(block + 4);
    uint32_t signature_length = yla_load_u32(block + 8);
    // The sum is formed in 64 bits, where three 32-bit lengths plus the header cannot wrap.
    // Equality with the block size leaves no spare bytes, and the length limit on the two texts
    // follows in copy_string_field.
    bool valid = algorithm_length >= 1 && signer_length >= 1 && signature_length >= 1 &&
                 signature_length <= YL_ARCHIVE_MAX_TEXT_BYTES && yla_load_u32(block + 12) == 0 &&
                 size == uint64_t{YL_ARCHIVE_SIGNATURE_HEADER_SIZE} + algorithm_length + signer_length +
                             signature_length;
    if (!valid) return yla_fail(error_, 6, 0, "invalid archive signature block");
    uint64_t cursor = YL_ARCHIVE_SIGNATURE_HEADER_SIZE;
    archive_->signature_algorithm = copy_string_field(block, size, &cursor, algorithm_length);
    if (archive_->signature_algorithm == nullptr) return false;
    archive_->signer_name = copy_string_field(block, size, &cursor, signer_length);
    if (archive_->signer_name == nullptr) return false;
    archive_->signature = static_cast<uint8_t*>(yl_xmalloc(signature_length));
    // The cursor now stands behind both texts, and by the size equation exactly `signature_length`
    // bytes remain.
    std::memcpy(archive_->signature, block + cursor, signature_length);
    archive_->signature_size = signature_length;
    return true;
  }

  YLArchive* archive_;
  // A reference, so the header must outlive the decoder; yla_open keeps it as a local for the
  // whole decode.
  const Header& header_;
  YLArchiveError* error_;
  const uint8_t* metadata_;
  const uint8_t* table_;
  const uint8_t* data_;
};

/* The checks of the fixed header, in their order; true when the regions may be decoded. */
bool check_header(const uint8_t* bytes, size_t size, uint32_t requested_kind, Header* header,
                  YLArchiveError* error) {
  // Must come first, since everything below reads within the fixed header. A NULL image with a
  // size over the limit is reported as too large, not as truncated.
  if (bytes == nullptr || size < YL_ARCHIVE_HEADER_SIZE) {
    return yla_fail(error, size > YL_ARCHIVE_MAX_IMAGE_BYTES ? 7 : 5, 0,
                    "invalid or truncated archive image");
  }
  if (size > YL_ARCHIVE_MAX_IMAGE_BYTES) return yla_fail(error, 7, 0, "invalid or truncated archive image");
  uint32_t kind = kind_of_magic(bytes);
  if (kind == 0) return yla_fail(error, 3, 0, "wrong Qarvi archive magic");
  // Passing YL_ARCHIVE_KIND_ANY accepts either kind; otherwise the magic must match the request.
  if (requested_kind != YL_ARCHIVE_KIND_ANY && requested_kind != kind) {
    return yla_fail(error, 3, 0, "archive kind does not match the requested container type");
  }
  *header = read_header(bytes);
  // Compared before the other fields, so an image of a different version is reported as
  // unsupported and not as malformed.
  if (header->format_major != YL_ARCHIVE_FORMAT_MAJOR || header->format_minor != YL_ARCHIVE_FORMAT_MINOR) {
    return yla_fail(error, 4, 8, "unsupported Qarvi archive format %u.%u", header->format_major,
                    header->format_minor);
  }
  if (!header_valid(*header, size)) return yla_fail(error, 6, 12, "invalid Qarvi archive header");
  if (!regions_valid(*header)) return yla_fail(error, 6, 24, "inconsistent archive region sizes");
  uint8_t identity[32];
  // Hashes the content region, whose extent is only known to lie inside the image after
  // header_valid and regions_valid have passed. The signature block is outside this hash.
  yla_archive_identity(kind, header->entry_count, header->metadata_size, header->table_size,
                       header->data_size, bytes + YL_ARCHIVE_HEADER_SIZE, identity);
  if (std::memcmp(identity, bytes + 64, 32) != 0)
    return yla_fail(error, 8, 64, "archive identity checksum mismatch");
  return true;
}

}  // namespace

namespace qarvi::containers {

// Takes `owned` by value, so the buffer is freed on a header failure too. When it is given,
// `bytes` must point to the start of that same buffer, because the header is checked through
// `bytes` but decoded from the buffer.
YLArchive* yla_open(const uint8_t* bytes, size_t size, YlaBytes owned, const char* origin,
                    uint32_t requested_kind, YLArchiveError* error) {
  Header header{};
  if (!check_header(bytes, size, requested_kind, &header, error)) return nullptr;
  // Zeroed memory makes all pointers NULL and all counts 0, so the archive can be freed at any
  // stage of decoding.
  ArchivePtr archive(static_cast<YLArchive*>(yl_xcalloc(1, sizeof(YLArchive))));
  archive->kind = kind_of_magic(bytes);
  archive->flags = header.flags;
  std::memcpy(archive->archive_id, bytes + 64, 32);
  yla_signing_identity(archive->kind, archive->archive_id, archive->signing_id);
  // Without a buffer to keep, the image is copied, and the caller may release its bytes once the
  // open returns.
  if (!owned) {
    owned.reset(static_cast<uint8_t*>(yl_xmalloc(size)));
    std::memcpy(owned.get(), bytes, size);
  }
  // From here the archive frees the image. This has to precede the decoder, which derives its
  // region pointers from it.
  archive->image = owned.release();
  archive->image_size = size;
  archive->origin = yl_xstrdup(origin != nullptr && origin[0] != '\0' ? origin : "<memory>");
  // On failure the smart pointer frees the archive with everything decoded so far.
  if (!Decoder(archive.get(), header, error).decode()) return nullptr;
  return archive.release();
}

}  // namespace qarvi::containers

// Passes an empty buffer, so the archive makes its own copy of the caller's bytes.
YLArchive* yl_archive_open_memory(const void* bytes, size_t size, const char* origin, uint32_t requested_kind,
                                  YLArchiveError* error) {
  return yla_open(static_cast<const uint8_t*>(bytes), size, YlaBytes(), origin, requested_kind, error);
}

// Accepts NULL and partly decoded archives: the counts cover just the fields and entries that were
// begun, and free ignores pointers still NULL.
void yl_archive_free(YLArchive* archive) {
  if (archive == nullptr) return;
  for (size_t i = 0; i < archive->metadata_count; ++i) {
    std::free(const_cast<char*>(archive->metadata[i].key));
    std::free(const_cast<char*>(archive->metadata[i].value));
  }
  std::free(archive->metadata);
  // Only the paths are separate allocations; the entry data goes with the image below, so entry
  // pointers kept by a caller end here.
  for (size_t i = 0; i < archive->entry_count; ++i) std::free(archive->entries[i].path);
  std::free(archive->entries);
  std::free(archive->signature_algorithm);
  std::free(archive->signer_name);
  std::free(archive->signature);
  std::free(archive->image);
  std::free(archive->origin);
  std::free(archive);
}
