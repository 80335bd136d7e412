/* The MossDB client built-ins: QCONNECT, QCONNECTED, QEXECUTE, QQUERY and QDISCONNECT over one remote
 * connection per thread. The connection serves only the execution context that last used it: the first
 * call under another context closes it, so a task on a pool worker never sees an earlier task's
 * connection. A thread that ends with its connection open closes it and wipes its keys.
 *
 * The family's dispatcher interface (qarvi_mossdb_is_builtin, qarvi_mossdb_builtin_invoke_at, ...) is
 * declared in builtins/core/library_groups.h, its status numbers in database/mossdb_error.h.
 *
 * Ownership: argument values are lent for a call; the result slot receives one reference for the
 * caller, made in the calling thread's current runtime. The key file's bytes are wiped before they are
 * freed on every path. Nothing is shared between threads and nothing is locked. */
#ifndef QARVI_DATABASE_MOSSDB_CLIENT_H
#define QARVI_DATABASE_MOSSDB_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "database/mossdb_error.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QMD_KEY_FILE_MIN_BYTES 32u
#define QMD_KEY_FILE_MAX_BYTES 1048576u

/* Reads the whole key file at `path` (32 to 1048576 bytes): true with a malloc'd copy the caller wipes
 * and frees, false with the error filled ("QMD5002", "QMD5003" for a size out of range, "QMD5009"). */
bool qmd_read_key_file(const char* path, uint8_t** key, size_t* size, QarviMossDBError* error);

#ifdef __cplusplus
}
#endif

#endif
