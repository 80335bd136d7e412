/* Binary files and streaming SHA-256: byte-exact file access on raw descriptors (BINOPEN, BINREAD,
 * BINWRITE, BINSEEK, BINTELL, BINSIZE, BINFLUSH, BINCLOSE), the atomic replacement of one file by another
 * in the same directory (BINREPLACE), and an incremental SHA-256 digest (SHA256BEGIN, SHA256UPDATE,
 * SHA256FINAL, SHA256CLOSE). Bytes cross the language boundary as ARRAY values of INTEGER octets, at
 * most 1,048,576 per call. Binary files ("QARVI.BINARY_FILE") and digest states ("QARVI.SHA256_STATE")
 * are NATIVE_RESOURCE values usable only on their runtime's owner thread and by the task that made them.
 * The operations the dispatcher calls are declared in builtins/core/library_groups.h; here stand the
 * payload records.
 *
 * Ownership: argument values are borrowed; a result slot receives one reference for the caller. The
 * caller owns the QarviBinaryError, whose texts are constants (nothing to free). Each value owns its
 * payload, which its finalizer closes, wipes where it held bytes, and frees. No locks. */
#ifndef QARVI_BUILTINS_LIBRARY_BINARY_FILES_H
#define QARVI_BUILTINS_LIBRARY_BINARY_FILES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "builtins/core/library_groups.h"
#include "runtime/runtime.h"
#include "runtime/sha256.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_BINARY_FILE_TYPE_NAME "QARVI.BINARY_FILE"
#define QARVI_SHA256_STATE_TYPE_NAME "QARVI.SHA256_STATE"
#define QARVI_BINARY_MAX_BYTES 1048576u /* per BINREAD, BINWRITE and SHA256UPDATE */

/* The payload of a binary file value. */
typedef struct QarviBinaryFile {
  int32_t descriptor; /* -1 once closed */
  uint8_t readable;
  uint8_t writable;
  uint64_t owner;     /* task execution id of the opening thread, 0 outside tasks */
  YLRuntime* runtime; /* whose allocator holds the payload */
} QarviBinaryFile;

/* The payload of a digest state value. */
typedef struct QarviSha256State {
  YLSha256 digest;
  uint64_t owner;
  uint64_t total; /* bytes digested so far */
  YLRuntime* runtime;
} QarviSha256State;

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
