/* The archive layer's error record, identities, path and key rules, lookups, and its file operations:
 * whole-file reads, atomic writes, extraction, copies and signature rewrites. */
#include "containers/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "containers/archive_internal.h"
#include "runtime/platform.h"
#include "runtime/sha256.h"

using namespace qarvi::containers;

namespace {

// Messages shorter than this are formatted on the stack and then duplicated; longer ones get a
// second pass into an allocation of their exact size, so nothing is cut.
constexpr size_t kMessageBufferSize = 640;
/* Exclusive creation of the temporary file retries with a fresh clock reading when another writer holds
 * the same name; so many collisions in a row mean something else is wrong. */
constexpr int kTemporaryAttempts = 16;

// The category is the index: category 3 gives "YLA8004". Categories 0, 9 and 10 have no code and
// give the empty text, as does a number past the table, so the result is never NULL.
const char* category_code(uint32_t category) {
  static constexpr const char* kCodes[] = {"",        "YLA8001", "YLA8002", "YLA8004", "YLA8005", "YLA8006",
                                           "YLA8007", "YLA8008", "YLA8009", "",        ""};
  return category < sizeof kCodes / sizeof kCodes[0] ? kCodes[category] : "";
}

// Declared apart from its definition because GCC does not accept the attribute there. The 0 says
// the arguments come as a va_list, so only the format itself can be checked.
void set_error_v(YLArchiveError* error, uint32_t category, uint64_t offset, const char* code,
                 const char* format, va_list arguments) __attribute__((format(printf, 5, 0)));
// Common end of yla_fail and yl_archive_error_set. The record must have been initialised, since
// its old message is freed before the new one is stored.
void set_error_v(YLArchiveError* error, uint32_t category, uint64_t offset, const char* code,
                 const char* format, va_list arguments) {
  if (error == nullptr) return;
  std::free(error->message);
  error->category = category;
  error->offset = offset;
  std::memset(error->code, 0, sizeof error->code);
  // Copies at most 15 characters; the memset before it has already supplied the terminating NUL
  // that strncpy leaves out for a longer code.
  if (code != nullptr) std::strncpy(error->code, code, sizeof error->code - 1);
  error->message = yla_format_message("archive error", format, arguments);
}

/* Creates the temporary sibling of `name` in `directory` exclusively, so two writers can never share
 * one file; `suffix` gets what its name adds to `name`. */
FILE* create_temporary(int directory, const char* name, std::string* suffix) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    // The longest text is 5 + 20 + 1 + 20 = 46 characters and a NUL, so 64 bytes hold it without
    // truncation.
    char text[64];
    std::snprintf(text, sizeof text, ".tmp.%llu.%llu",
                  static_cast<unsigned long long>(yl_platform_current_thread_id()),
                  static_cast<unsigned long long>(yl_platform_monotonic_time_ns()));
    *suffix = text;
    const std::string temporary = name + *suffix;
    // O_EXCL turns an existing name into EEXIST instead of opening the other writer's file. The
    // mode 0666 is still narrowed by the process umask.
    int descriptor = openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno == EEXIST) continue;
    if (descriptor < 0) return nullptr;
    FILE* stream = fdopen(descriptor, "wb");
    if (stream == nullptr) {
      // close and unlinkat may change errno, so the cause of the fdopen failure is kept for the
      // caller's message. The file exists by now and has to be removed here.
      const int code = errno;
      close(descriptor);
      unlinkat(directory, temporary.c_str(), 0);
      errno = code;
    }
    return stream;
  }
  return nullptr;
}

/* The file name of a path: the text after its last '/' or '\'. */
const char* file_part(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

/* Reads the whole stream of the file named `path` and closes it. */
bool read_stream(FILE* stream, const char* path, YlaBytes* bytes, size_t* size, YLArchiveError* error) {
  auto fail_closing = [&](const char* format) {
    // The code is taken before fclose can overwrite errno; EIO stands in when a failing step left
    // none.
    int code = errno != 0 ? errno : EIO;
    std::fclose(stream);
    return yla_fail(error, 2, 0, format, path, std::strerror(code));
  };
  // A directory opens and seeks like a file of some huge size; say what it is instead.
  struct stat info;
  // errno carries the outcome of this check: EISDIR for a directory, otherwise 0. When fstat
  // itself fails the check is passed over and the seek below decides.
  errno = fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode) ? EISDIR : 0;
  if (errno != 0) return fail_closing("cannot read '%s': %s");
  if (fseeko(stream, 0, SEEK_END) != 0) return fail_closing("cannot seek '%s': %s");
  off_t length = ftello(stream);
  if (length < 0) return fail_closing("cannot seek '%s': %s");
  // Checked before allocating, so an oversized file costs no memory. A file of exactly 1073741824
  // bytes still passes.
  if (static_cast<uint64_t>(length) > YL_ARCHIVE_MAX_IMAGE_BYTES) {
    std::fclose(stream);
    return yla_fail(error, 7, 0, "file '%s' exceeds the archive size limit", path);
  }
  if (fseeko(stream, 0, SEEK_SET) != 0) return fail_closing("cannot rewind '%s': %s");
  YlaBytes buffer(static_cast<uint8_t*>(yl_xmalloc(static_cast<size_t>(length))));
  size_t count = static_cast<size_t>(length);
  errno = 0;
  if (count > 0 && std::fread(buffer.get(), 1, count, stream) != count) {
    if (!std::ferror(stream)) errno = EIO;  // the file shrank while being read
    return fail_closing("cannot read '%s': %s");
  }
  // fclose gives up the stream even when it fails, so fail_closing, which would close it a second
  // time, must not be used here.
  if (std::fclose(stream) != 0) {
    return yla_fail(error, 2, 0, "cannot close '%s': %s", path, std::strerror(errno));
  }
  *bytes = std::move(buffer);
  *size = count;
  return true;
}

// Closes the stream whatever happens. The flush and close results count as well, because buffered
// data may meet a full disk only then; each call stands left of its && so that an earlier failure
// does not skip it.
bool write_stream(FILE* stream, const void* bytes, size_t size) {
  bool written = size == 0 || std::fwrite(bytes, 1, size, stream) == size;
  written = std::fflush(stream) == 0 && written;
  return std::fclose(stream) == 0 && written;
}

// Borrows the path and data of the opened archive, which must outlive the result. `source_path`
// stays NULL, since an entry to build has either data or a source path.
YLArchiveBuildEntry build_entry_of(const YLArchiveEntry& entry) {
  YLArchiveBuildEntry build{};
  build.path = entry.path;
  build.kind = entry.kind;
  build.reserved = entry.reserved;
  build.data = entry.data;
  build.size = entry.size;
  return build;
}

// Binary search over records sorted by strcmp of the text `key_of` returns; in any other order
// existing keys may be missed. The candidates are the half-open range [low, high), so an empty
// array gives NULL without touching `records`.
template <typename Record, typename Key>
const Record* bisect(const Record* records, size_t count, const char* key, Key key_of) {
  size_t low = 0;
  size_t high = count;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    int order = std::strcmp(key_of(records[middle]), key);
    if (order == 0) return &records[middle];
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return nullptr;
}

}  // namespace

/* ---- Shared helpers ---- */

namespace qarvi::containers {

// Gives "." for "a", "/" for "/a", "C:/" for "C:/a" and "x" for "x/a". The root and drive forms
// keep their separator because "" or "C:" would name another place. It splits at the same
// separator as file_part.
std::string yla_directory_part(std::string_view path) {
  size_t separator = path.find_last_of("/\\");
  if (separator == std::string_view::npos) return ".";
  if (separator == 0) return std::string(path.substr(0, 1));
  if (separator == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, separator));
}

// The result is always a new allocation the caller frees. vsnprintf consumes its argument list, so
// each pass works on its own va_copy and `arguments` stays usable for the second.
char* yla_format_message(const char* fallback, const char* format, va_list arguments) {
  if (format == nullptr) return yl_xstrdup(fallback);
  char buffer[kMessageBufferSize];
  va_list copy;
  va_copy(copy, arguments);
  int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (length < 0) return yl_xstrdup(fallback);
  if (static_cast<size_t>(length) < sizeof buffer) return yl_xstrdup(buffer);
  char* message = static_cast<char*>(yl_xmalloc(static_cast<size_t>(length) + 1));
  va_copy(copy, arguments);
  int again = std::vsnprintf(message, static_cast<size_t>(length) + 1, format, copy);
  va_end(copy);
  if (again == length) return message;
  std::free(message);
  return yl_xstrdup(fallback);
}

// Always returns false, so a failing bool function can report and return in one statement. The
// code text follows from the category; with a NULL `error` only the false remains.
bool yla_fail(YLArchiveError* error, uint32_t category, uint64_t offset, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  set_error_v(error, category, offset, category_code(category), format, arguments);
  va_end(arguments);
  return false;
}

// The results point to static arrays of exactly 8 bytes, 7 letters and the NUL, so callers may
// copy 8 bytes. Other kinds, ANY included, give NULL.
const char* yla_magic(uint32_t kind) {
  static constexpr char kPackage[8] = YL_ARCHIVE_PACKAGE_MAGIC;
  static constexpr char kApplication[8] = YL_ARCHIVE_APPLICATION_MAGIC;
  if (kind == YL_ARCHIVE_KIND_PACKAGE) return kPackage;
  if (kind == YL_ARCHIVE_KIND_APPLICATION) return kApplication;
  return nullptr;
}

// Hashes a 40-byte preamble (8 + 4 + 4 + 3 * 8) and then the metadata, table and data regions,
// which must lie back to back at `content`. The signature block takes no part, which is why
// replacing it leaves the identity unchanged. `kind` must be 1 or 2, since the magic is copied
// without a NULL check.
void yla_archive_identity(uint32_t kind, uint32_t entry_count, uint64_t metadata_size, uint64_t table_size,
                          uint64_t data_size, const uint8_t* content, uint8_t out[32]) {
  uint8_t preamble[40];
  std::memcpy(preamble, yla_magic(kind), 8);
  yla_store_u32(preamble + 8, 1);
  yla_store_u32(preamble + 12, entry_count);
  yla_store_u64(preamble + 16, metadata_size);
  yla_store_u64(preamble + 24, table_size);
  yla_store_u64(preamble + 32, data_size);
  YLSha256 context;
  yl_sha256_init(&context);
  yl_sha256_update(&context, preamble, sizeof preamble);
  yl_sha256_update(&context, content, static_cast<size_t>(metadata_size + table_size + data_size));
  yl_sha256_final(&context, out);
}

// Hashes the kind's domain text, without its NUL, followed by the 32 identity bytes. Any kind
// other than APPLICATION gets the package domain.
void yla_signing_identity(uint32_t kind, const uint8_t archive_id[32], uint8_t out[32]) {
  const char* domain = kind == YL_ARCHIVE_KIND_APPLICATION ? YL_ARCHIVE_APPLICATION_SIGNING_DOMAIN
                                                           : YL_ARCHIVE_PACKAGE_SIGNING_DOMAIN;
  YLSha256 context;
  yl_sha256_init(&context);
  yl_sha256_update(&context, domain, YL_ARCHIVE_SIGNING_DOMAIN_SIZE);
  yl_sha256_update(&context, archive_id, 32);
  yl_sha256_final(&context, out);
}

// Walks the path segment by segment. "a//b" and "a/" both fail through an empty segment, the
// latter because the text after its final '/' is still examined.
bool yla_valid_path(std::string_view path) {
  if (path.empty() || path.size() > YL_ARCHIVE_MAX_PATH_BYTES || path.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    // As unsigned char, bytes from 0x80 are not negative and so do not fall under the 0x20 test; a
    // NUL inside the view does and is refused.
    for (unsigned char c : segment) {
      if (c < 0x20 || c == 0x7F || c == '\\') return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Accepts ASCII letters, digits, '.', '_' and '-' by explicit ranges, so the locale has no
// influence.
bool yla_valid_key(std::string_view key) {
  if (key.empty() || key.size() > YL_ARCHIVE_MAX_KEY_BYTES) return false;
  for (unsigned char c : key) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Decimal digits only: signs and spaces fail, leading zeros are accepted. `out` is written only on
// success.
bool yla_parse_u64(const char* text, uint64_t* out) {
  if (text == nullptr || text[0] == '\0') return false;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    // For 18446744073709551616 the product 18446744073709551610 still fits, but adding the last 6
    // overflows, so both steps need the check.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, uint64_t(*p - '0'), &value)) {
      return false;
    }
  }
  *out = value;
  return true;
}

bool yla_read_file_bytes(const char* path, YlaBytes* bytes, size_t* size, YLArchiveError* error) {
  *size = 0;
  FILE* stream = yl_platform_fopen(path, "rb");
  if (stream == nullptr) return yla_fail(error, 2, 0, "cannot open '%s': %s", path, std::strerror(errno));
  return read_stream(stream, path, bytes, size, error);
}

// `path` serves only the messages. The caller's descriptor stays open, but the duplicate shares
// its file offset, so the caller's position moves; read_stream reads from the start whatever the
// position was.
bool yla_read_descriptor_bytes(int descriptor, const char* path, YlaBytes* bytes, size_t* size,
                               YLArchiveError* error) {
  *size = 0;
  // Duplicated because read_stream closes its stream and with it the descriptor below.
  const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  FILE* stream = copy >= 0 ? fdopen(copy, "rb") : nullptr;
  if (stream == nullptr) {
    const int code = errno;
    // fdopen did not take the duplicate over, so it is closed here, with errno saved beforehand.
    if (copy >= 0) close(copy);
    return yla_fail(error, 2, 0, "cannot open '%s': %s", path, std::strerror(code));
  }
  return read_stream(stream, path, bytes, size, error);
}

// Creates the directories, then holds the target directory open, so creation, rename and cleanup
// all act on the same directory even if its path is renamed meanwhile.
bool yla_write_bytes_atomic(const char* path, const void* bytes, size_t size, YLArchiveError* error) {
  const std::string directory_path = yla_directory_part(path);
  int directory = -1;
  if (yl_platform_create_directories(directory_path.c_str()))
    directory = open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return yla_fail(error, 2, 0, "cannot create destination directory for '%s'", path);
  const bool written = yla_write_bytes_atomic_at(directory, file_part(path), path, bytes, size, error);
  close(directory);
  return written;
}

// Writes a temporary sibling and renames it over `name`; being in one directory, both are on one
// file system, as a rename requires. A reader opening `name` finds the old content or the complete
// new one. `path` is used only in messages.
bool yla_write_bytes_atomic_at(int directory, const char* name, const char* path, const void* bytes,
                               size_t size, YLArchiveError* error) {
  std::string suffix;
  FILE* stream = create_temporary(directory, name, &suffix);
  if (stream == nullptr) {
    return yla_fail(error, 2, 0, "cannot create temporary archive '%s%s': %s", path, suffix.c_str(),
                    std::strerror(errno));
  }
  const std::string temporary = name + suffix;
  // The rename runs only after a successful write and close, so a partial file never takes the
  // final name. On failure the temporary is removed and an existing target stays as it was.
  if (!write_stream(stream, bytes, size) || renameat(directory, temporary.c_str(), directory, name) != 0) {
    unlinkat(directory, temporary.c_str(), 0);
    return yla_fail(error, 2, 0, "cannot atomically write '%s'", path);
  }
  return true;
}

}  // namespace qarvi::containers

/* ---- Errors ---- */

void yl_archive_error_init(YLArchiveError* error) {
  // Does not free a message, because the record may be uninitialised memory; a record already in
  // use goes through yl_archive_error_free instead.
  if (error != nullptr) *error = YLArchiveError{};
}

void yl_archive_error_free(YLArchiveError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  *error = YLArchiveError{};
}

// Unlike yla_fail it stores the code it is given, so a caller may pair a category with a code of
// its own.
void yl_archive_error_set(YLArchiveError* error, uint32_t category, uint64_t offset, const char* code,
                          const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  set_error_v(error, category, offset, code, format, arguments);
  va_end(arguments);
}

/* ---- Lookups ---- */

const char* yl_archive_metadata_get(const YLArchive* archive, const char* key) {
  // The bisection relies on the archive's metadata being sorted by key. The returned text belongs
  // to the archive and ends with it.
  if (archive == nullptr || key == nullptr) return nullptr;
  const YLArchiveMetadataField* field = bisect(archive->metadata, archive->metadata_count, key,
                                               [](const YLArchiveMetadataField& f) { return f.key; });
  return field != nullptr ? field->value : nullptr;
}

// The result points into the archive's entry array and is valid until yl_archive_free.
const YLArchiveEntry* yl_archive_find_entry(const YLArchive* archive, const char* path) {
  if (archive == nullptr || path == nullptr) return nullptr;
  return bisect(archive->entries, archive->entry_count, path, [](const YLArchiveEntry& e) { return e.path; });
}

void yl_archive_id_hex(const YLArchive* archive, char* out) {
  if (out == nullptr) return;
  // Set first, so a NULL archive leaves the empty text. The 32 bytes become 64 digits and a NUL,
  // hence 65.
  out[0] = '\0';
  if (archive != nullptr) yl_hex_encode(archive->archive_id, 32, out, 65);
}

void yl_archive_signing_id_hex(const YLArchive* archive, char* out) {
  if (out == nullptr) return;
  out[0] = '\0';
  if (archive != nullptr) yl_hex_encode(archive->signing_id, 32, out, 65);
}

bool yl_archive_valid_relative_path(const char* path) {
  return path != nullptr && yla_valid_path(path);
}

/* ---- Files ---- */

YLArchive* yl_archive_open_file(const char* path, uint32_t requested_kind, YLArchiveError* error) {
  if (path == nullptr || path[0] == '\0') {
    yla_fail(error, 1, 0, "archive path is required");
    return nullptr;
  }
  YlaBytes bytes;
  size_t size = 0;
  if (!yla_read_file_bytes(path, &bytes, &size, error)) return nullptr;
  // Taken before the call because argument evaluation order is unspecified: bytes.get() written
  // beside the move could be evaluated after it and give NULL.
  const uint8_t* image = bytes.get();
  return yla_open(image, size, std::move(bytes), path, requested_kind, error);
}

bool yl_archive_write_file(const YLArchiveBuildSpec* recipe, const char* path, YLArchiveError* error) {
  if (path == nullptr || path[0] == '\0') return yla_fail(error, 1, 0, "archive output path is required");
  uint8_t* bytes = nullptr;
  size_t size = 0;
  if (!yl_archive_build_memory(recipe, &bytes, &size, error)) return false;
  // Takes ownership of the built image, so it is released whether or not the write succeeds.
  YlaBytes image(bytes);
  return yla_write_bytes_atomic(path, image.get(), size, error);
}

// `archive` is only checked for NULL; the bytes come from `entry`, whose data points into the
// archive's image, so that archive must still be open.
bool yl_archive_extract_entry(const YLArchive* archive, const YLArchiveEntry* entry, const char* destination,
                              YLArchiveError* error) {
  if (archive == nullptr || entry == nullptr || destination == nullptr || destination[0] == '\0') {
    return yla_fail(error, 1, 0, "archive entry and destination are required");
  }
  return yla_write_bytes_atomic(destination, entry->data, static_cast<size_t>(entry->size), error);
}

// Rebuilds from the opened archive through the ordinary builder. The data comes from the image
// copy in memory, so `output_path` may be the very file the archive was read from.
bool yl_archive_rewrite_signature(const YLArchive* archive, const YLArchiveSignatureSpec* signature,
                                  const char* output_path, YLArchiveError* error) {
  if (archive == nullptr || output_path == nullptr || output_path[0] == '\0') {
    return yla_fail(error, 1, 0, "archive and output path are required");
  }
  std::vector<YLArchiveBuildEntry> entries;
  entries.reserve(archive->entry_count);
  for (size_t i = 0; i < archive->entry_count; ++i) entries.push_back(build_entry_of(archive->entries[i]));
  // The recipe only borrows: `entries` and the archive's texts have to live until
  // yl_archive_write_file returns.
  YLArchiveBuildSpec recipe{};
  recipe.kind = archive->kind;
  recipe.metadata = archive->metadata;
  recipe.metadata_count = archive->metadata_count;
  recipe.entries = entries.data();
  recipe.entry_count = entries.size();
  recipe.signature = signature;
  return yl_archive_write_file(&recipe, output_path, error);
}

// The source is completely in memory before the destination is touched, so a failed read leaves
// the destination alone and both paths may name the same file. The content is not checked to be an
// archive.
bool yl_archive_copy_file_atomic(const char* source, const char* destination, YLArchiveError* error) {
  if (source == nullptr || destination == nullptr) {
    return yla_fail(error, 1, 0, "source and destination paths are required");
  }
  YlaBytes bytes;
  size_t size = 0;
  if (!yla_read_file_bytes(source, &bytes, &size, error)) return false;
  return yla_write_bytes_atomic(destination, bytes.get(), size, error);
}
