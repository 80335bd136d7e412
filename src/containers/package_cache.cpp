/* The local package cache: the version-1 tree of package files, its index (reader, canonical writer,
 * the locked read-merge-rewrite of an addition), exact lookups by name, version and identity, module
 * restoration and the listing. */
#include "containers/package_cache.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "containers/archive.h"
#include "containers/package_internal.h"
#include "program/bytecode_module.h"
#include "program/semver.h"
#include "runtime/platform.h"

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

std::string cache_relative_path(std::string_view name, std::string_view version, std::string_view id) {
  std::string path = "v1/";
  path.append(name).append("/").append(version).append("/").append(id).append(".qpkg");
  return path;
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

bool read_cache_index(const YLPackageCache* cache, std::vector<YLPackageCacheRecord>* records,
                      YLPackageError* error) {
  records->clear();
  records->reserve(8);
  if (!yl_platform_file_exists(cache->index_path)) return true;
  size_t size = 0;
  TextPtr text(yl_read_file(cache->index_path, &size));
  if (text == nullptr) {
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot read package cache index '%s'", cache->index_path);
  }
  if (!parse_cache_index(std::string_view(text.get(), size), records)) {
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

/* Writes the index through a temporary file named after this process and thread, and one rename. */
bool write_cache_index(const YLPackageCache* cache, const std::vector<YLPackageCacheRecord>& records,
                       YLPackageError* error) {
  std::string temporary = std::string(cache->index_path) + ".tmp." + std::to_string(yl_file_process_id()) +
                          "." + std::to_string(yl_platform_current_thread_id());
  FILE* stream = yl_platform_fopen(temporary.c_str(), "wb");
  if (stream == nullptr) {
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot create package cache index '%s': %s",
                    temporary.c_str(), std::strerror(errno));
  }
  std::string text = index_text(records);
  bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  written = std::fflush(stream) == 0 && written;
  written = std::fclose(stream) == 0 && written;
  if (!written || !yl_platform_atomic_replace(temporary.c_str(), cache->index_path)) {
    yl_platform_remove_file(temporary.c_str());
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot atomically write package cache index '%s'",
                    cache->index_path);
  }
  return true;
}

/* The directory of the index: the text before its last slash or backslash. */
std::string index_directory(const char* index_path) {
  std::string_view path(index_path);
  size_t separator = path.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? "."
                                                         : path.substr(0, separator == 0 ? 1 : separator));
}

/* Reads, merges and rewrites the index while holding the cache's lock, so additions running at once in
 * other threads or processes never lose each other's records. */
bool record_in_index(const YLPackageCache* cache, YLPackageCacheRecord record, YLPackageError* error) {
  std::string directory = index_directory(cache->index_path);
  if (!yl_platform_create_directories(directory.c_str())) {
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot create package cache directory '%s'", cache->root);
  }
  std::string lock_path = std::string(cache->index_path) + ".lock";
  YLPlatformFileLock* lock = yl_platform_file_lock_exclusive(lock_path.c_str());
  if (lock == nullptr) {
    return ylp_fail(error, YL_PACKAGE_CACHE_ERROR, "cannot lock package cache index '%s': %s",
                    lock_path.c_str(), std::strerror(errno));
  }
  std::vector<YLPackageCacheRecord> records;
  bool recorded = read_cache_index(cache, &records, error);
  if (recorded) {
    append_cache_record(&records, std::move(record));
    std::sort(records.begin(), records.end(), cache_record_compare);
    recorded = write_cache_index(cache, records, error);
  }
  yl_platform_file_unlock(lock);
  return recorded;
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

bool copy_into_cache(const char* package_path, const char* cached_path, YLPackageError* error) {
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  bool copied = yl_archive_copy_file_atomic(package_path, cached_path, &archive_error);
  if (!copied) ylp_fail_archive(error, archive_error);
  yl_archive_error_free(&archive_error);
  return copied;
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
  if (!yl_platform_file_exists(path->get())) {
    ylp_fail(error, YL_PACKAGE_NOT_FOUND, "package %s %s with ID %s is not present in the local cache", name,
             version, id);
    return nullptr;
  }
  PackagePtr package(yl_package_open(path->get(), error));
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
  if (!copy_into_cache(package_path, full_path.get(), error)) return false;
  if (!record_in_index(cache, std::move(record), error)) return false;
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
  std::vector<YLPackageCacheRecord> records;
  if (!read_cache_index(cache, &records, error)) return false;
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
