/* Building archive images: the recipe is checked in a fixed order, metadata and entries are sorted by
 * their texts, every entry digest is computed, and the regions are laid out without gaps in one
 * allocation of the exact final size. */
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "containers/archive.h"
#include "containers/archive_internal.h"
#include "runtime/platform.h"
#include "runtime/sha256.h"

using namespace qarvi::containers;

namespace {

/* One entry on its way into the image: its bytes are the caller's or read from its source file. */
struct Item {
  // Views the caller's path string without copying it, so the recipe's texts must outlive the
  // build.
  std::string_view path;
  uint32_t kind = 0;
  uint32_t reserved = 0;
  // Points either at the caller's memory or into `owned`. Sorting moves items around, yet this
  // pointer stays right because moving `owned` hands over the buffer without relocating its bytes.
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  // Set only for entries read from a file; empty when the caller supplied the bytes.
  YlaBytes owned;
  uint8_t sha256[32] = {};
};

// Region sizes in bytes, gathered by plan_layout. Both writers rely on them: the allocation has
// `total` bytes, and write_regions has no bounds checks of its own.
struct Layout {
  // Starts at 4 because the region opens with a 32-bit field count, which is present even when
  // there are no fields.
  uint64_t metadata_size = 4;
  uint64_t table_size = 0;
  uint64_t data_size = 0;
  // Stays 0 for an unsigned image; write_header derives the signed flag and the block's offset
  // from that.
  uint64_t signature_size = 0;
  uint64_t total = 0;
};

// Refuses NULL as well as overlong text, so callers may use strlen or strcmp afterwards. An empty
// text passes.
bool text_within_limit(const char* text) {
  return text != nullptr && std::strlen(text) <= YL_ARCHIVE_MAX_TEXT_BYTES;
}

// Checks only the outer shape: a NULL array is accepted when its count is 0. Individual fields and
// entries are checked later by the collect functions.
bool recipe_valid(const YLArchiveBuildSpec* recipe) {
  return recipe != nullptr &&
         (recipe->kind == YL_ARCHIVE_KIND_PACKAGE || recipe->kind == YL_ARCHIVE_KIND_APPLICATION) &&
         (recipe->metadata_count == 0 || recipe->metadata != nullptr) &&
         (recipe->entry_count == 0 || recipe->entries != nullptr);
}

// Algorithm and signer must both be non-empty, matching the opener, which refuses a length of 0
// for either. The caller has already ruled out a signature size of 0.
bool signature_valid(const YLArchiveSignatureSpec& signature) {
  return signature.algorithm != nullptr && signature.algorithm[0] != '\0' &&
         text_within_limit(signature.algorithm) && signature.signer != nullptr &&
         signature.signer[0] != '\0' && text_within_limit(signature.signer) &&
         signature.signature != nullptr && signature.signature_size <= YL_ARCHIVE_MAX_TEXT_BYTES;
}

// Validates each field before sorting, since the comparison calls strcmp on the keys and needs
// them non-NULL.
bool collect_metadata(const YLArchiveBuildSpec& recipe, std::vector<YLArchiveMetadataField>* fields,
                      YLArchiveError* error) {
  if (recipe.metadata_count > YL_ARCHIVE_MAX_METADATA_FIELDS) {
    return yla_fail(error, 7, 0, "archive metadata field count exceeds %u", YL_ARCHIVE_MAX_METADATA_FIELDS);
  }
  for (size_t i = 0; i < recipe.metadata_count; ++i) {
    const YLArchiveMetadataField& field = recipe.metadata[i];
    if (field.key == nullptr || !yla_valid_key(field.key) || !text_within_limit(field.value)) {
      return yla_fail(error, 1, 0, "invalid archive metadata field at index %zu", i);
    }
  }
  // Copies the field structs but not their texts, so sorting leaves the caller's array in its
  // order while the key and value pointers still refer to the caller's strings.
  fields->assign(recipe.metadata, recipe.metadata + recipe.metadata_count);
  std::sort(fields->begin(), fields->end(),
            [](const YLArchiveMetadataField& a, const YLArchiveMetadataField& b) {
              return std::strcmp(a.key, b.key) < 0;
            });
  // After sorting, equal keys are neighbours, so one pass over adjacent pairs finds every
  // duplicate. Strict ascending order is also what the opener demands.
  for (size_t i = 1; i < fields->size(); ++i) {
    if (std::strcmp((*fields)[i - 1].key, (*fields)[i].key) == 0) {
      return yla_fail(error, 1, 0, "duplicate archive metadata key '%s'", (*fields)[i].key);
    }
  }
  return true;
}

// Exactly one source of bytes must be given: data or a non-empty source path. Both together or
// neither are refused, so an empty entry made from memory still needs a non-NULL data pointer.
bool entry_valid(const YLArchiveBuildEntry& entry) {
  bool has_source = entry.source_path != nullptr && entry.source_path[0] != '\0';
  return entry.path != nullptr && yla_valid_path(entry.path) && entry.kind >= YL_ARCHIVE_ENTRY_MODULE &&
         entry.kind <= YL_ARCHIVE_ENTRY_RESERVED && (entry.data != nullptr) != has_source;
}

/* Takes in one entry's bytes and digest and adds its size to the running data total. */
bool load_item(const YLArchiveBuildEntry& entry, Item* item, uint64_t* data_total, YLArchiveError* error) {
  item->path = entry.path;
  item->kind = entry.kind;
  item->reserved = entry.reserved;
  if (entry.data != nullptr) {
    // Checked before the addition below, so a huge size from the caller is reported against its
    // own entry.
    if (entry.size > YL_ARCHIVE_MAX_IMAGE_BYTES) {
      return yla_fail(error, 7, 0, "archive entry '%s' exceeds the file-size limit", entry.path);
    }
    item->data = static_cast<const uint8_t*>(entry.data);
    item->size = entry.size;
  } else {
    size_t size = 0;
    // The size in the recipe is ignored for a file entry; the number of bytes actually read is
    // used.
    if (!yla_read_file_bytes(entry.source_path, &item->owned, &size, error)) return false;
    item->data = item->owned.get();
    item->size = size;
  }
  // The running total is shared by all entries of one build. Overflow and limit are both tested
  // before hashing, so no digest is computed for an entry that takes the total too far.
  if (__builtin_add_overflow(*data_total, item->size, data_total)) {
    return yla_fail(error, 7, 0, "archive data-size overflow");
  }
  if (*data_total > YL_ARCHIVE_MAX_IMAGE_BYTES)
    return yla_fail(error, 7, 0, "archive data exceeds the file-size limit");
  yl_sha256(item->data, static_cast<size_t>(item->size), item->sha256);
  return true;
}

// Loads entries in recipe order, so a failure names the caller's own index, and sorts them only
// afterwards.
bool collect_entries(const YLArchiveBuildSpec& recipe, std::vector<Item>* items, YLArchiveError* error) {
  if (recipe.entry_count > YL_ARCHIVE_MAX_ENTRIES) {
    return yla_fail(error, 7, 0, "archive entry count exceeds %u", YL_ARCHIVE_MAX_ENTRIES);
  }
  // Sized once up front; each item is then filled in place through its index.
  items->resize(recipe.entry_count);
  uint64_t data_total = 0;
  for (size_t i = 0; i < recipe.entry_count; ++i) {
    if (!entry_valid(recipe.entries[i])) {
      return yla_fail(error, 1, 0, "invalid archive entry specification at index %zu", i);
    }
    if (!load_item(recipe.entries[i], &(*items)[i], &data_total, error)) return false;
  }
  // Compares paths byte by byte, the same order that the opener checks with string_view::compare.
  // Table and data region both follow this order, so the order of the recipe does not affect the
  // image.
  std::sort(items->begin(), items->end(), [](const Item& a, const Item& b) { return a.path < b.path; });
  for (size_t i = 1; i < items->size(); ++i) {
    if ((*items)[i - 1].path == (*items)[i].path) {
      // Printing the view with %s works because it spans a whole NUL-terminated string from the
      // recipe.
      return yla_fail(error, 1, 0, "duplicate archive entry path '%s'", (*items)[i].path.data());
    }
  }
  return true;
}

/* The region sizes; false when the image would pass the size limit. */
bool plan_layout(const std::vector<YLArchiveMetadataField>& fields, const std::vector<Item>& items,
                 const YLArchiveSignatureSpec* signature, Layout* layout) {
  for (const YLArchiveMetadataField& field : fields) {
    // The 8 bytes are the two 32-bit lengths. A single field with key "a" and value "bc" adds 8 +
    // 1 + 2 = 11, giving a region of 4 + 11 = 15 bytes. No terminators are stored.
    layout->metadata_size += 8 + std::strlen(field.key) + std::strlen(field.value);
  }
  for (const Item& item : items) {
    layout->table_size += YL_ARCHIVE_ENTRY_RECORD_SIZE + item.path.size();
    layout->data_size += item.size;
  }
  // A NULL signature means unsigned and leaves the block size at 0.
  if (signature != nullptr) {
    layout->signature_size = YL_ARCHIVE_SIGNATURE_HEADER_SIZE + std::strlen(signature->algorithm) +
                             std::strlen(signature->signer) + signature->signature_size;
  }
  // Each term is bounded far below 2^64 (texts by 16 MiB, counts by the format), so the sum cannot wrap.
  layout->total = YL_ARCHIVE_HEADER_SIZE + layout->metadata_size + layout->table_size + layout->data_size +
                  layout->signature_size;
  return layout->total <= YL_ARCHIVE_MAX_IMAGE_BYTES;
}

// Appends little-endian numbers and raw bytes at a moving cursor. It knows no end, so whatever is
// written must add up to the sizes from plan_layout.
class Writer {
 public:
  explicit Writer(uint8_t* bytes) : cursor_(bytes) {}
  void u32(uint32_t value) {
    yla_store_u32(cursor_, value);
    cursor_ += 4;
  }
  void u64(uint64_t value) {
    yla_store_u64(cursor_, value);
    cursor_ += 8;
  }
  void bytes(const void* data, size_t size) {
    // Skips memcpy for an empty range, whose data pointer may be NULL.
    if (size > 0) std::memcpy(cursor_, data, size);
    cursor_ += size;
  }
  void text(std::string_view text) { bytes(text.data(), text.size()); }

 private:
  uint8_t* cursor_;
};

// Writes everything after the fixed header in stored order: metadata, entry table, data, then the
// optional signature block. Each field written here has a matching term in plan_layout; changing
// one without the other would overrun the allocation or leave a gap.
void write_regions(uint8_t* image, const std::vector<YLArchiveMetadataField>& fields,
                   std::vector<Item>* items, const YLArchiveSignatureSpec* signature) {
  Writer out(image + YL_ARCHIVE_HEADER_SIZE);
  out.u32(static_cast<uint32_t>(fields.size()));
  for (const YLArchiveMetadataField& field : fields) {
    std::string_view key(field.key);
    std::string_view value(field.value);
    out.u32(static_cast<uint32_t>(key.size()));
    out.u32(static_cast<uint32_t>(value.size()));
    out.text(key);
    out.text(value);
  }
  // Data offsets count from the start of the data region, not of the image. Sizes 5, 0 and 7 give
  // offsets 0, 5 and 5, so an empty entry shares its offset with the next one.
  uint64_t offset = 0;
  for (const Item& item : *items) {
    out.u32(static_cast<uint32_t>(item.path.size()));
    out.u32(item.kind);
    out.u32(item.reserved);
    // A zero word that the opener requires at byte 12 of the record.
    out.u32(0);
    out.u64(offset);
    out.u64(item.size);
    out.bytes(item.sha256, 32);
    out.text(item.path);
    offset += item.size;
  }
  // A second pass in the same order as the table, so the bytes land at the offsets just recorded.
  for (Item& item : *items) {
    out.bytes(item.data, static_cast<size_t>(item.size));
    item.owned.reset();  // a file's bytes are no longer needed once copied
  }
  if (signature == nullptr) return;
  std::string_view algorithm(signature->algorithm);
  std::string_view signer(signature->signer);
  out.u32(static_cast<uint32_t>(algorithm.size()));
  out.u32(static_cast<uint32_t>(signer.size()));
  out.u32(static_cast<uint32_t>(signature->signature_size));
  // The last word of the block's header, which the opener requires to be zero.
  out.u32(0);
  out.text(algorithm);
  out.text(signer);
  out.bytes(signature->signature, static_cast<size_t>(signature->signature_size));
}

// Must run after write_regions, because the identity is a hash over the content bytes already in
// place behind the header.
void write_header(uint8_t* image, uint32_t kind, uint32_t entry_count, const Layout& layout) {
  std::memcpy(image, yla_magic(kind), 8);
  yla_store_u16(image + 8, YL_ARCHIVE_FORMAT_MAJOR);
  yla_store_u16(image + 10, YL_ARCHIVE_FORMAT_MINOR);
  yla_store_u32(image + 12, YL_ARCHIVE_HEADER_SIZE);
  yla_store_u32(image + 16, layout.signature_size > 0 ? YL_ARCHIVE_FLAG_SIGNED : 0);
  yla_store_u32(image + 20, entry_count);
  yla_store_u64(image + 24, layout.metadata_size);
  yla_store_u64(image + 32, layout.table_size);
  yla_store_u64(image + 40, layout.data_size);
  // The signature block comes last, so subtracting it gives the end of the data region, which is
  // also where the block begins.
  uint64_t content_end = layout.total - layout.signature_size;
  yla_store_u64(image + 48, content_end);
  yla_store_u64(image + 56, layout.total);
  // The identity covers the content but not the signature, so signing an archive leaves its
  // identity unchanged.
  yla_archive_identity(kind, entry_count, layout.metadata_size, layout.table_size, layout.data_size,
                       image + YL_ARCHIVE_HEADER_SIZE, image + 64);
  yla_store_u64(image + 96, layout.signature_size > 0 ? content_end : 0);
  yla_store_u64(image + 104, layout.signature_size);
  // The opener refuses an image in which any of these 16 reserved bytes is nonzero.
  std::memset(image + 112, 0, 16);
}

}  // namespace

// Every check and file read precedes the allocation, and no step after it reports failure. On
// success the caller owns the image; on failure the outputs that were given hold NULL and 0.
bool yl_archive_build_memory(const YLArchiveBuildSpec* recipe, uint8_t** out_bytes, size_t* out_size,
                             YLArchiveError* error) {
  if (out_bytes != nullptr) *out_bytes = nullptr;
  if (out_size != nullptr) *out_size = 0;
  if (out_bytes == nullptr || out_size == nullptr || !recipe_valid(recipe)) {
    return yla_fail(error, 1, 0, "invalid archive build specification");
  }
  const YLArchiveSignatureSpec* signature = nullptr;
  // A signature spec of size 0 counts as no signature, and its other members are then not checked.
  if (recipe->signature != nullptr && recipe->signature->signature_size != 0) {
    if (!signature_valid(*recipe->signature))
      return yla_fail(error, 1, 0, "invalid archive signature specification");
    signature = recipe->signature;
  }
  std::vector<YLArchiveMetadataField> fields;
  std::vector<Item> items;
  if (!collect_metadata(*recipe, &fields, error) || !collect_entries(*recipe, &items, error)) return false;
  Layout layout;
  if (!plan_layout(fields, items, signature, &layout)) {
    return yla_fail(error, 7, 0, "archive size overflow or configured size limit exceeded");
  }
  uint8_t* image = static_cast<uint8_t*>(yl_xmalloc(static_cast<size_t>(layout.total)));
  write_regions(image, fields, &items, signature);
  write_header(image, recipe->kind, static_cast<uint32_t>(items.size()), layout);
  *out_bytes = image;
  *out_size = static_cast<size_t>(layout.total);
  return true;
}

namespace qarvi::containers {

// The value is kept by the plan, but the key is stored as a bare pointer and must outlive it.
void YlaBuildPlan::add_field(const char* key, std::string value) {
  values_.push_back(std::move(value));
  metadata_.push_back({key, values_.back().c_str()});
}

// Only the path is kept by the plan. The data and source pointers are passed through, so they must
// stay valid until the build has finished.
void YlaBuildPlan::add_entry(std::string path, uint32_t kind, const void* data, uint64_t size,
                             const char* source) {
  paths_.push_back(std::move(path));
  YLArchiveBuildEntry entry{};
  entry.path = paths_.back().c_str();
  entry.kind = kind;
  entry.data = data;
  entry.size = size;
  entry.source_path = source;
  entries_.push_back(entry);
}

// The result points into the plan's vectors. Use it while the plan lives and before adding more,
// as a later add may reallocate them.
YLArchiveBuildSpec YlaBuildPlan::recipe(uint32_t kind, const YLArchiveSignatureSpec* signature) const {
  YLArchiveBuildSpec recipe{};
  recipe.kind = kind;
  recipe.metadata = metadata_.data();
  recipe.metadata_count = metadata_.size();
  recipe.entries = entries_.data();
  recipe.entry_count = entries_.size();
  recipe.signature = signature;
  return recipe;
}

bool yla_sign_with_provider(YlaSigningProvider provider, const uint8_t signing_id[32], const char* algorithm,
                            const char* signer, void* user_data, std::vector<uint8_t>* signature,
                            std::string* failure) {
  char reason[256] = {};
  // Forces a terminator into the last byte before reading the reason, since the provider may have
  // filled the whole buffer. The given text is used when the reason is empty.
  auto failed = [&](const char* otherwise) {
    reason[sizeof reason - 1] = '\0';
    *failure = reason[0] != '\0' ? reason : otherwise;
    return false;
  };
  size_t length = provider(signing_id, algorithm, signer, nullptr, 0, user_data, reason, sizeof reason);
  if (length < 1 || length > YL_ARCHIVE_MAX_TEXT_BYTES) return failed("invalid signature size");
  signature->assign(length, 0);
  std::memset(reason, 0, sizeof reason);
  size_t written =
      provider(signing_id, algorithm, signer, signature->data(), length, user_data, reason, sizeof reason);
  // The signature vector already has its full length here, so after a failure its contents must be
  // disregarded.
  if (written != length) return failed("signature size changed");
  return true;
}

YLArchive* yla_open_unsigned(const YLArchiveBuildSpec& recipe, const char* origin, YLArchiveError* error) {
  // A shallow copy: clearing the signature pointer leaves the caller's recipe untouched.
  YLArchiveBuildSpec unsigned_recipe = recipe;
  unsigned_recipe.signature = nullptr;
  uint8_t* image = nullptr;
  size_t size = 0;
  if (!yl_archive_build_memory(&unsigned_recipe, &image, &size, error)) return nullptr;
  // Ownership of the image passes to yla_open, which keeps it as the archive's copy or frees it on
  // failure.
  return yla_open(image, size, YlaBytes(image), origin, recipe.kind, error);
}

}  // namespace qarvi::containers
