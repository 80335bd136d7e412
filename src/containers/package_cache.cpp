/* The local package cache: the version-1 tree of package files, its index (reader, canonical writer,
 * the locked read-merge-rewrite of an addition), exact lookups by name, version and identity, module
 * restoration and the listing.
 *
 * Every file below the root is reached by a walk of directory descriptors: each name is opened
 * relative to the directory above it with O_NOFOLLOW, and files are read, created and renamed relative
 * to the directory that holds them. So a symbolic link anywhere inside the root, planted before or
 * swapped in while an operation runs, is refused where it stands and never followed, and no path below
 * the root is resolved twice. The root's own path is resolved as the caller gave it. */
#include "containers/package_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/archive.h"
#include "containers/archive_internal.h"
#include "containers/package_internal.h"
#include "program/bytecode_module.h"
#include "program/semver.h"
#include "runtime/platform.h"

using namespace qarvi::containers;

namespace {

constexpr std::string_view kIndexHeader = "# Qarvi package cache 1; deterministic index\n";
constexpr std::string_view kVersionLine = "cache_version = 1";
constexpr std::string_view kRecordLine = "[[package]]";
/* The keys of a record, in the order they are written. */
constexpr const char* kKeys[] = {"name", "version", "id", "path"};
enum RecordKey : size_t { kName, kVersion, kId, kPath, kKeyCount };
constexpr unsigned kAllKeys = (1u << kKeyCount) - 1;

/* One index record, its values indexed by RecordKey; the path is relative to the root. */
struct YLPackageCacheRecord {
  std::array<std::string, kKeyCount> values;
};

/* Name, then version, then id, bytewise; the path only orders records another tool wrote twice. */
bool cache_record_compare(const YLPackageCacheRecord& a, const YLPackageCacheRecord& b) {
  return a.values < b.values;
}

struct PackageCloser {
  void operator()(YLPackage* package) const { yl_package_close(package); }
};
using PackagePtr = std::unique_ptr<YLPackage, PackageCloser>;

struct HeapText {
  void operator()(char* text) const { std::free(text); }
};
using TextPtr = std::unique_ptr<char, HeapText>;

/* A file descriptor closed with its owner; none is -1. */
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  int get() const { return descriptor_; }
  int release() { return std::exchange(descriptor_, -1); }
  explicit operator bool() const { return descriptor_ >= 0; }

 private:
  int descriptor_ = -1;
};

/* How a step of a walk below the root ended. */
enum class Step { kOpened, kMissing, kLink, kFailed };

bool refuse_link(YLPackageError* error, const char* path) {
  return ylp_fail(error, YL_PACKAGE_CACHE_ERROR,
                  "package cache path '%s' is a symbolic link, which the cache never follows", path);
}

bool is_link_at(int directory, const char* name) {
  struct stat info;
  return fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

/* Why opening `name` in `directory` failed, with errno as the open left it. */
Step failed_step(int directory, const char* name) {
  const int code = errno;
  const Step step = code == ENOENT                ? Step::kMissing
                    : is_link_at(directory, name) ? Step::kLink
                                                  : Step::kFailed;
  errno = code;
  return step;
}

/* The root's directory, its path resolved as given; false when there is none. */
bool open_root(const YLPackageCache* cache, Descriptor* out) {
  *out = Descriptor(open(cache->root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return static_cast<bool>(*out);
}

/* The directory `name` of `parent`, never through a link; with `create`, made first when missing. */
Step open_directory(int parent, const char* name, bool create, Descriptor* out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    *out = Descriptor(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (*out) return Step::kOpened;
    const Step step = failed_step(parent, name);
    if (step != Step::kMissing || !create) return step;
    if (mkdirat(parent, name, 0775) != 0 && errno != EEXIST) return Step::kFailed;
  }
  return Step::kFailed;
}

std::string cache_relative_path(std::string_view name, std::string_view version, std::string_view id) {
  std::string path = "v1/";
  path.append(name).append("/").append(version).append("/").append(id).append(".qpkg");
  return path;
}

/* The directory "v1/NAME/VERSION" of the tree, opened one level at a time below the root (made on the way
 * with `create`); where a step fails, `stopped_at` gets the full path of that level. */
Step open_tree(const YLPackageCache* cache, int root, const char* name, const char* version, bool create,
               Descriptor* out, TextPtr* stopped_at) {
  std::string relative;
  int parent = root;
  Descriptor level;
  for (const char* segment : {"v1", name, version}) {
    relative.append(relative.empty() ? "" : "/").append(segment);
    const Step step = open_directory(parent, segment, create, out);
    if (step != Step::kOpened) {
      stopped_at->reset(yl_platform_path_join(cache->root, relative.c_str()));
      return step;
    }
    level = std::move(*out);
    parent = level.get();
  }
  *out = std::move(level);
  return Step::kOpened;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

/* What may stand between the quotation marks of an index value: no escape syntax exists. */
bool index_can_hold(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

/* A name or version that stays one directory level below its parent. */
bool single_segment(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos;
}

bool parse_value(std::string_view text, std::string* out) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  std::string_view inner = text.substr(1, text.size() - 2);
  if (!index_can_hold(inner)) return false;
  out->assign(inner);
  return true;
}

/* The index grammar; false for a malformed text. */
bool parse_cache_index(std::string_view text, std::vector<YLPackageCacheRecord>* records) {
  bool in_record = false;
  unsigned seen = 0;
  YLPackageCacheRecord record;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line == kVersionLine) continue;
    if (line == kRecordLine) {
      if (in_record && seen != kAllKeys) return false;
      if (in_record) records->push_back(std::move(record));
      record = YLPackageCacheRecord{};
      in_record = true;
      seen = 0;
      continue;
    }
    size_t equals = line.find('=');
    if (!in_record || equals == std::string_view::npos) return false;
    std::string_view key = trim(line.substr(0, equals));
    size_t index = std::find(std::begin(kKeys), std::end(kKeys), key) - std::begin(kKeys);
    if (index == std::size(kKeys) || (seen & (1u << index)) != 0) return false;
    if (!parse_value(trim(line.substr(equals + 1)), &record.values[index])) return false;
    seen |= 1u << index;
  }
  if (in_record && seen != kAllKeys) return false;
  if (in_record) records->push_back(std::move(record));
  return true;
}

/* Reads the index file of the root into `text`, as yl_read_file would (with its error line on standard
 * error when reading fails): kMissing when no regular file stands there. */
Step read_index_file(const YLPackageCache* cache, int root, std::string* text) {
  Descriptor file(openat(root, YL_PACKAGE_CACHE_INDEX_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    const Step step = failed_step(root, YL_PACKAGE_CACHE_INDEX_NAME);
    if (step == Step::kFailed)
      std::fprintf(stderr, "error: cannot open %s: %s\n", cache->index_path, std::strerror(errno));
    return step;
  }
  struct stat info;
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Step::kMissing;
  char buffer[16384];
  for (;;) {
    const ssize_t count = read(file.get(), buffer, sizeof buffer);
    if (count == 0) return Step::kOpened;
    if (count > 0) {
      text->append(buffer, static_cast<size_t>(count));
    } else if (errno != EINTR) {
      std::fprintf(stderr, "error: cannot read %s: %s\n", cache->index_path, std::strerror(errno));
      return Step::kFailed;
    }
  }
}

/* The records of the index in the directory `root` (none for -1: no root to read). */
bool read_cache_index(const YLPackageCache* cache, int root, std::vector<YLPackageCacheRecord>* records,
                      YLPackageError* error) {
  records->clear();
  records->reserve(8);
  std::string text;
  switch (root >= 0 ? read_index_file(cache, root, &text) : Step::kMissing) {
    case Step::kMissing:
      return true;
    case Step::kLink:
      return refuse_link(error, cache->index_path);
    case Step::kFailed:
      return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot read package cache index '%s'",
                      cache->index_path);
    case Step::kOpened:
      break;
  }
  if (!parse_cache_index(text, records)) {
    records->clear();
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "package cache index '%s' is malformed",
                    cache->index_path);
  }
  return true;
}

void append_cache_record(std::vector<YLPackageCacheRecord>* records, YLPackageCacheRecord record) {
  for (const YLPackageCacheRecord& existing : *records) {
    if (existing.values[kName] == record.values[kName] &&
        existing.values[kVersion] == record.values[kVersion] && existing.values[kId] == record.values[kId]) {
      return;
    }
  }
  records->push_back(std::move(record));
}

std::string index_text(const std::vector<YLPackageCacheRecord>& records) {
  std::string text(kIndexHeader);
  text.append(kVersionLine).append("\n");
  for (const YLPackageCacheRecord& record : records) {
    text.append("\n").append(kRecordLine).append("\n");
    for (size_t key = 0; key < kKeyCount; ++key) {
      text.append(kKeys[key]).append(" = \"").append(record.values[key]).append("\"\n");
    }
  }
  return text;
}

/* Writes the index of the directory `root` through a temporary file named after this process and thread,
 * and one rename. */
bool write_cache_index(const YLPackageCache* cache, int root,
                       const std::vector<YLPackageCacheRecord>& records, YLPackageError* error) {
  const std::string suffix =
      ".tmp." + std::to_string(yl_file_process_id()) + "." + std::to_string(yl_platform_current_thread_id());
  const std::string name = YL_PACKAGE_CACHE_INDEX_NAME + suffix;
  const std::string temporary = cache->index_path + suffix;
  Descriptor file(openat(root, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  FILE* stream = file ? fdopen(file.get(), "wb") : nullptr;
  if (stream == nullptr) {
    if (file) unlinkat(root, name.c_str(), 0);
    if (!file && failed_step(root, name.c_str()) == Step::kLink) return refuse_link(error, temporary.c_str());
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot create package cache index '%s': %s",
                    temporary.c_str(), std::strerror(errno));
  }
  file.release();
  std::string text = index_text(records);
  bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  written = std::fflush(stream) == 0 && written;
  written = std::fclose(stream) == 0 && written;
  if (!written || renameat(root, name.c_str(), root, YL_PACKAGE_CACHE_INDEX_NAME) != 0) {
    unlinkat(root, name.c_str(), 0);
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot atomically write package cache index '%s'",
                    cache->index_path);
  }
  return true;
}

/* Holds the exclusive lock of the root's lock file in `lock` (released when it closes). */
bool lock_index(const YLPackageCache* cache, int root, Descriptor* lock, YLPackageError* error) {
  const std::string path = std::string(cache->index_path) + ".lock";
  *lock =
      Descriptor(openat(root, YL_PACKAGE_CACHE_LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!*lock) {
    if (failed_step(root, YL_PACKAGE_CACHE_LOCK_NAME) == Step::kLink) return refuse_link(error, path.c_str());
  } else {
    int locked = 0;
    do {
      locked = flock(lock->get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) return true;
  }
  return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot lock package cache index '%s': %s", path.c_str(),
                  std::strerror(errno));
}

/* Reads, merges and rewrites the index of the directory `root` while holding the cache's lock, so
 * additions running at once in other threads or processes never lose each other's records. */
bool record_in_index(const YLPackageCache* cache, int root, YLPackageCacheRecord record,
                     YLPackageError* error) {
  Descriptor lock;
  if (!lock_index(cache, root, &lock, error)) return false;
  std::vector<YLPackageCacheRecord> records;
  if (!read_cache_index(cache, root, &records, error)) return false;
  append_cache_record(&records, std::move(record));
  std::sort(records.begin(), records.end(), cache_record_compare);
  return write_cache_index(cache, root, records, error);
}

/* Refuses, before anything is written, a package whose name or version would place its file outside
 * its own directory of the tree, or that the index could not hold. */
bool check_storable(const char* name, const char* version, YLPackageError* error) {
  if (!single_segment(name) || !single_segment(version)) {
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR,
                    "package name '%s' or version '%s' would leave the package cache root", name, version);
  }
  if (!index_can_hold(name) || !index_can_hold(version)) {
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR,
                    "package name '%s' or version '%s' cannot be written to the package cache index", name,
                    version);
  }
  return true;
}

/* Writes the bytes of the verified package atomically to its file of the tree below `root`, making the
 * directories on the way. */
bool store_package(const YLPackageCache* cache, int root, const YLPackage* package,
                   const YLPackageCacheRecord& record, const char* cached_path, YLPackageError* error) {
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  Descriptor directory;
  TextPtr stopped_at;
  const Step step = open_tree(cache, root, record.values[kName].c_str(), record.values[kVersion].c_str(),
                              true, &directory, &stopped_at);
  if (step == Step::kLink) return refuse_link(error, stopped_at.get());
  if (step != Step::kOpened) {
    yla_fail(&archive_error, 2, 0, "cannot create destination directory for '%s'", cached_path);
  } else {
    const std::string file_name = record.values[kId] + ".qpkg";
    if (is_link_at(directory.get(), file_name.c_str())) return refuse_link(error, cached_path);
    const YLArchive* archive = package->archive;
    if (yla_write_bytes_atomic_at(directory.get(), file_name.c_str(), cached_path, archive->image,
                                  static_cast<size_t>(archive->image_size), &archive_error))
      return true;
  }
  ylp_fail_archive(error, archive_error);
  yl_archive_error_free(&archive_error);
  return false;
}

/* The regular file of the tree that the request names, opened without following a link (kLink: refused,
 * with `error` set; kMissing: no such file). */
Step open_cached_file(const YLPackageCache* cache, const char* name, const char* version, const char* id,
                      const char* path, Descriptor* file, YLPackageError* error) {
  Descriptor root;
  Descriptor directory;
  TextPtr stopped_at;
  if (!open_root(cache, &root)) return Step::kMissing;
  const Step step = open_tree(cache, root.get(), name, version, false, &directory, &stopped_at);
  if (step == Step::kLink) refuse_link(error, stopped_at.get());
  if (step != Step::kOpened) return step == Step::kLink ? step : Step::kMissing;
  const std::string file_name = std::string(id) + ".qpkg";
  *file =
      Descriptor(openat(directory.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (*file) return fstat(file->get(), &info) == 0 && S_ISREG(info.st_mode) ? Step::kOpened : Step::kMissing;
  if (failed_step(directory.get(), file_name.c_str()) != Step::kLink) return Step::kMissing;
  refuse_link(error, path);
  return Step::kLink;
}

/* The cached package of the request, opened and compared with it; its full path through `path`. */
PackagePtr find_package(const YLPackageCache* cache, const char* name, const char* version, const char* id,
                        TextPtr* path, YLPackageError* error) {
  if (cache == nullptr || !ylp_nonempty(name) || !single_segment(name) || !yl_semver_is_valid(version) ||
      !ylp_hex_id_valid(id)) {
    ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT,
             "cache lookup requires package name, strict version, and SHA-256 ID");
    return nullptr;
  }
  path->reset(yl_platform_path_join(cache->root, cache_relative_path(name, version, id).c_str()));
  if (*path == nullptr) {
    ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot construct package cache path");
    return nullptr;
  }
  Descriptor file;
  const Step step = open_cached_file(cache, name, version, id, path->get(), &file, error);
  if (step == Step::kMissing) {
    ylp_fail(error, YL_PACKAGE_NOT_FOUND, "package %s %s with ID %s is not present in the local cache", name,
             version, id);
  }
  if (step != Step::kOpened) return nullptr;
  PackagePtr package(ylp_package_open_descriptor(file.get(), path->get(), error));
  if (package == nullptr) return nullptr;
  char package_id[65];
  yl_package_id_hex(package.get(), package_id);
  if (std::strcmp(yl_package_name(package.get()), name) != 0 ||
      std::strcmp(yl_package_version(package.get()), version) != 0 || std::strcmp(package_id, id) != 0) {
    ylp_fail(error, YL_PACKAGE_IDENTITY_MISMATCH,
             "cached package identity does not match the requested lock record");
    return nullptr;
  }
  return package;
}

}  // namespace

YLPackageCache* yl_package_cache_open(const char* root, YLPackageError* error) {
  if (!ylp_nonempty(root)) {
    ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT, "package cache root is required");
    return nullptr;
  }
  if (!yl_platform_create_directories(root)) {
    ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot create package cache root '%s'", root);
    return nullptr;
  }
  char* index_path = yl_platform_path_join(root, YL_PACKAGE_CACHE_INDEX_NAME);
  if (index_path == nullptr) {
    ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot construct package cache index path");
    return nullptr;
  }
  YLPackageCache* cache = static_cast<YLPackageCache*>(yl_xcalloc(1, sizeof(YLPackageCache)));
  cache->root = yl_xstrdup(root);
  cache->index_path = index_path;
  return cache;
}

void yl_package_cache_close(YLPackageCache* cache) {
  if (cache == nullptr) return;
  std::free(cache->root);
  std::free(cache->index_path);
  std::free(cache);
}

const char* yl_package_cache_root(const YLPackageCache* cache) {
  return cache != nullptr ? cache->root : "";
}

char* yl_package_default_cache_path(void) {
  const char* configured = yl_platform_getenv_compat("QARVI_PACKAGE_CACHE", "YLANG_PACKAGE_CACHE");
  if (ylp_nonempty(configured)) return yl_xstrdup(configured);
  const char* home = std::getenv("HOME");
  if (!ylp_nonempty(home)) return yl_xstrdup(".qarvi/cache");
  std::string joined(home);
  if (joined.back() != '/') joined += '/';
  return yl_xstrdup((joined + ".qarvi/cache").c_str());
}

bool yl_package_cache_add(YLPackageCache* cache, const char* package_path, char** cached_path,
                          YLPackageError* error) {
  if (cached_path != nullptr) *cached_path = nullptr;
  if (cache == nullptr || package_path == nullptr) {
    return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT, "package cache and package path are required");
  }
  PackagePtr package(yl_package_open(package_path, error));
  if (package == nullptr || !yl_package_verify(package.get(), nullptr, error)) return false;
  const char* name = yl_package_name(package.get());
  const char* version = yl_package_version(package.get());
  if (!check_storable(name, version, error)) return false;
  char id[65];
  yl_package_id_hex(package.get(), id);
  YLPackageCacheRecord record{{name, version, id, cache_relative_path(name, version, id)}};
  TextPtr full_path(yl_platform_path_join(cache->root, record.values[kPath].c_str()));
  if (full_path == nullptr)
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot construct package cache path");
  Descriptor root;
  if (!yl_platform_create_directories(cache->root) || !open_root(cache, &root))
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot create package cache directory '%s'", cache->root);
  if (!store_package(cache, root.get(), package.get(), record, full_path.get(), error)) return false;
  if (!record_in_index(cache, root.get(), std::move(record), error)) return false;
  if (cached_path != nullptr) *cached_path = full_path.release();
  return true;
}

char* yl_package_cache_find_exact(const YLPackageCache* cache, const char* name, const char* version,
                                  const char* id, YLPackageError* error) {
  TextPtr path;
  PackagePtr package = find_package(cache, name, version, id, &path, error);
  return package != nullptr ? path.release() : nullptr;
}

bool yl_package_cache_restore_module(const YLPackageCache* cache, const char* name, const char* version,
                                     const char* id, const char* module_id, const char* destination,
                                     YLPackageError* error) {
  if (!ylp_nonempty(destination) || !ylp_hex_id_valid(module_id)) {
    return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT,
                    "module restoration requires destination and expected module ID");
  }
  TextPtr path;
  PackagePtr package = find_package(cache, name, version, id, &path, error);
  if (package == nullptr) return false;
  YLBytecodeModule* module = yl_package_load_module(package.get(), error);
  if (module == nullptr) return false;
  char actual[65];
  yl_bytecode_module_id_hex(module, actual);
  yl_bytecode_module_free(module);
  if (std::strcmp(actual, module_id) != 0) {
    return ylp_fail(error, YL_PACKAGE_IDENTITY_MISMATCH, "cached package contains module ID %s, expected %s",
                    actual, module_id);
  }
  return yl_package_extract_entry(package.get(), package->module_index, destination, error);
}

bool yl_package_cache_print(const YLPackageCache* cache, FILE* stream, YLPackageError* error) {
  if (cache == nullptr) return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT, "package cache is required");
  Descriptor root;
  open_root(cache, &root);  // no root: nothing cached
  std::vector<YLPackageCacheRecord> records;
  if (!read_cache_index(cache, root.get(), &records, error)) return false;
  std::sort(records.begin(), records.end(), cache_record_compare);
  if (stream == nullptr) stream = stdout;
  std::fprintf(stream, "Qarvi package cache: %s\n", cache->root);
  std::fprintf(stream, "Packages: %zu\n", records.size());
  for (const YLPackageCacheRecord& record : records) {
    std::fprintf(stream, "  %s %s %s -> %s\n", record.values[kName].c_str(), record.values[kVersion].c_str(),
                 record.values[kId].c_str(), record.values[kPath].c_str());
  }
  return true;
}
