// Test helpers for the container tests: owning wrappers of archive, package and error records, file
// reading and writing, and bytecode module files made with the module fixture.
#ifndef QARVI_TESTS_CONTAINERS_SUPPORT_ARCHIVE_HELPERS_H
#define QARVI_TESTS_CONTAINERS_SUPPORT_ARCHIVE_HELPERS_H

#include <cstdint>
#include <memory>
#include <string>

#include "containers/archive.h"
#include "containers/package.h"

namespace containertest {

struct ArchiveCloser {
  void operator()(YLArchive* archive) const { yl_archive_free(archive); }
};
using ArchivePtr = std::unique_ptr<YLArchive, ArchiveCloser>;

struct PackageCloser {
  void operator()(YLPackage* package) const { yl_package_close(package); }
};
using PackagePtr = std::unique_ptr<YLPackage, PackageCloser>;

// An archive error record that frees itself.
struct ArchiveError {
  ArchiveError() { yl_archive_error_init(&record); }
  ~ArchiveError() { yl_archive_error_free(&record); }
  ArchiveError(const ArchiveError&) = delete;
  ArchiveError& operator=(const ArchiveError&) = delete;
  YLArchiveError* operator&() { return &record; }
  std::string message() const { return record.message != nullptr ? record.message : ""; }
  YLArchiveError record;
};

// A package error record that frees itself.
struct PackageError {
  PackageError() { yl_package_error_init(&record); }
  ~PackageError() { yl_package_error_free(&record); }
  PackageError(const PackageError&) = delete;
  PackageError& operator=(const PackageError&) = delete;
  YLPackageError* operator&() { return &record; }
  std::string message() const { return record.message != nullptr ? record.message : ""; }
  YLPackageError record;
};

ArchivePtr open_bytes(const std::string& bytes, uint32_t requested_kind, YLArchiveError* error);
// Builds the recipe (the test fails when the build does) and returns the image.
std::string build(const YLArchiveBuildSpec& recipe);
// The image built from an opened archive's own metadata, entries and signature: byte-identical to the
// image it was opened from, since the format leaves a writer no choices.
std::string rebuild(const YLArchive* archive);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Writes a bytecode module with this name, version and capability mask to `path`; returns its id in
// lowercase hex.
std::string write_module(const std::string& path, const std::string& name,
                         const std::string& version = "1.0.0", uint64_t capabilities = 0);
// Writes a module and packs it as an unsigned package at `path` (no options); returns the module id.
std::string write_package(const std::string& path, const std::string& name,
                          const std::string& version = "1.0.0", uint64_t capabilities = 0);

}  // namespace containertest

#endif
