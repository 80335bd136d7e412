/* The MossDB client family's status numbers, interface version and the setter of its error record
 * (QarviMossDBError, declared with the family's dispatcher interface in builtins/core/library_groups.h).
 *
 * Ownership: the caller owns every record; its message is heap text that qarvi_mossdb_error_free or
 * the next qmd_error_set frees. Nothing here keeps state or takes a lock. */
#ifndef QARVI_DATABASE_MOSSDB_ERROR_H
#define QARVI_DATABASE_MOSSDB_ERROR_H

#include <stdbool.h>
#include <stdint.h>

#include "builtins/core/library_groups.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef uint32_t QarviMossDBStatus;
enum {
  QARVI_MOSSDB_OK = 0,
  QARVI_MOSSDB_INVALID_ARGUMENT = 1,
  QARVI_MOSSDB_CONFIG_ERROR = 2,
  QARVI_MOSSDB_IO_ERROR = 3,
  QARVI_MOSSDB_NOT_CONNECTED = 4,
  QARVI_MOSSDB_REMOTE_ERROR = 5,
  QARVI_MOSSDB_PROTOCOL_ERROR = 6,
  QARVI_MOSSDB_RUNTIME_ERROR = 7,
  QARVI_MOSSDB_OUT_OF_MEMORY = 8
};

/* 0x10000 (1.0). */
uint32_t qarvi_mossdb_abi_version(void);
/* True for major 1, minor 0. */
bool qarvi_mossdb_abi_is_compatible(uint32_t version);

#pragma GCC visibility pop

/* Frees the old message and stores status, system error number, code (cut to 15 characters) and the
 * formatted message in an allocation of its exact size ("Remote MossDB failure" when that fails).
 * Nothing happens for NULL or a record whose struct_size is below 40. Always answers false, for
 * `return qmd_error_set(...)` on a failure path. */
bool qmd_error_set(QarviMossDBError* error, QarviMossDBStatus status, int32_t system_error, const char* code,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

#endif
