/*
 * Wraps the archive, bytecode and package C calls so that container tests can work with
 * std::string images and owning pointers. Archive images come out of build, and rebuild feeds it
 * the fields of an archive that is already open. write_package starts from write_module, so a
 * package is made from a module file on disk. Failures are recorded with EXPECT, which marks the
 * test as failed and lets it run on.
 */
#include "containers/support/archive_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "program/bytecode_writer.h"
#include "support/module_fixture.h"

namespace containertest {

ArchivePtr open_bytes(const std::string& bytes, uint32_t requested_kind, YLArchiveError* error) {
  return ArchivePtr(yl_archive_open_memory(bytes.data(), bytes.size(), "test", requested_kind, error));
}

std::string build(const YLArchiveBuildSpec& recipe) {
  ArchiveError error;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  EXPECT_TRUE(yl_archive_build_memory(&recipe, &bytes, &size, &error)) << error.message();
  // The image is copied into the string before the C buffer is freed, so callers never hold that
  // allocation.
  std::string image(reinterpret_cast<const char*>(bytes), size);
  std::free(bytes);
  return image;
}

// Entries and signature are borrowed pointers into the archive, which must stay open until build
// has returned its own copy.
std::string rebuild(const YLArchive* archive) {
  std::vector<YLArchiveBuildEntry> entries;
  for (size_t i = 0; i < archive->entry_count; ++i) {
    const YLArchiveEntry& e = archive->entries[i];
    entries.push_back({e.path, e.kind, e.reserved, e.data, e.size, nullptr});
  }
  YLArchiveSignatureSpec signature{archive->signature_algorithm, archive->signer_name, archive->signature,
                                   archive->signature_size};
  YLArchiveBuildSpec recipe{archive->kind,  archive->metadata, archive->metadata_count,
                            entries.data(), entries.size(),    &signature};
  return build(recipe);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string write_module(const std::string& path, const std::string& name, const std::string& version,
                         uint64_t capabilities) {
  fixture::ModulePtr module =
      fixture::make_module({name, version, capabilities, {{"Main", YL_MODULE_SYMBOL_FUNCTION}}});
  EXPECT_NE(module, nullptr);
  if (module == nullptr) return "";
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  EXPECT_TRUE(yl_bytecode_write_file(module.get(), path.c_str(), &error))
      << (error.message ? error.message : "");
  yl_bytecode_error_free(&error);
  // Room for 64 hex digits and the terminating NUL.
  char id[65];
  yl_bytecode_module_id_hex(module.get(), id);
  return id;
}

std::string write_package(const std::string& path, const std::string& name, const std::string& version,
                          uint64_t capabilities) {
  // The module file stays beside the package: for a path p.pkg it is p.pkg.qbc.
  std::string module_path = path + ".qbc";
  std::string id = write_module(module_path, name, version, capabilities);
  PackageError error;
  EXPECT_TRUE(yl_package_create(module_path.c_str(), path.c_str(), nullptr, &error)) << error.message();
  return id;
}

}  // namespace containertest
