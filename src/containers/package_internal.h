/* What the package layer and the package cache share: setting package errors, the translation of
 * archive errors, and the identity text rule. Not part of the public interface. */
#ifndef QARVI_CONTAINERS_PACKAGE_INTERNAL_H
#define QARVI_CONTAINERS_PACKAGE_INTERNAL_H

#include <cstdint>
#include <string>

#include "containers/archive.h"
#include "containers/package.h"

namespace qarvi::containers {

/* Sets `error` (when not NULL) with `status`, its code "YLPKG80NN" and the formatted message; returns
 * false for the caller's return. */
bool ylp_fail(YLPackageError* error, uint32_t status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* The same at a byte offset. */
bool ylp_fail_at(YLPackageError* error, uint32_t status, uint64_t offset, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/* Turns an archive error into a package error: status by category, offset, code and message kept. */
bool ylp_fail_archive(YLPackageError* error, const YLArchiveError& archive_error);

/* The entry path of a module: "modules/", the module name with every byte other than an ASCII letter,
 * digit or '-' turned into '_', then ".qbc". */
std::string ylp_module_entry_path(const char* name);

/* As yl_package_open for the file open at `descriptor` (which stays open), named `path` as its origin
 * and in messages. */
YLPackage* ylp_package_open_descriptor(int descriptor, const char* path, YLPackageError* error);

/* True for exactly 64 hexadecimal digits, either case. */
bool ylp_hex_id_valid(const char* text);

/* The allowed operating-system ("linux", "macos", "windows") and architecture ("x86_64", "arm64") name
 * equal to `text` (exact case), NULL for any other text. */
const char* ylp_operating_system(const char* text);
const char* ylp_architecture(const char* text);

inline bool ylp_nonempty(const char* text) {
  return text != nullptr && text[0] != '\0';
}

}  // namespace qarvi::containers

#endif
