/* What the sources of the standalone layer share: the chunk size of streamed copies and hashes, file
 * handles, setting errors, and the verified opening of an image held in memory (the same checks as for a
 * file, for the fuzz target). Not part of the public interface. */
#ifndef QARVI_CONTAINERS_STANDALONE_INTERNAL_H
#define QARVI_CONTAINERS_STANDALONE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "containers/standalone.h"

namespace qarvi::containers {

/* Files are copied and hashed through a buffer of this many bytes. */
inline constexpr size_t kYlsaChunkSize = 65536;

struct YlsaFileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using YlsaFile = std::unique_ptr<FILE, YlsaFileCloser>;

/* Sets `error` (when not NULL) with `status`, its code, `offset` and the formatted message; returns
 * false for the caller's return. */
bool ylsa_fail(YLStandaloneError* error, uint32_t status, uint64_t offset, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* `what`, then ": " and the bundle layer's message when it has one. */
bool ylsa_fail_with_bundle(YLStandaloneError* error, uint32_t status, uint64_t offset, const char* what,
                           const YLBundleError& bundle_error);

/* Opens the image of `size` bytes at `bytes` as yl_standalone_open_bundle (`require_platform`) or
 * yl_standalone_verify (not) open a file, `origin` standing for its path. */
YLBundle* ylsa_open_memory_image(const uint8_t* bytes, size_t size, const char* origin, bool require_platform,
                                 YLStandaloneInfo* info, YLStandaloneError* error);

}  // namespace qarvi::containers

#endif
