/* The MossDB client configuration file: where the name given to QCONNECT is looked for (beside the
 * calling module, then the current directory, then this executable's directory), its line grammar
 * ("[section]" headers; "name = value" lines in the "connection" section; "#" and ";" comments), its
 * keys with their defaults and ranges, and the key file's path and name derived from "key_file".
 *
 * Ownership: a loaded record owns its five texts (qmd_client_config_free frees them); names and paths
 * passed in are borrowed. Nothing here keeps state or takes a lock. */
#ifndef QARVI_DATABASE_MOSSDB_CONFIG_H
#define QARVI_DATABASE_MOSSDB_CONFIG_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "database/mossdb_error.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QMD_DEFAULT_PORT 9437u
#define QMD_DEFAULT_CONNECT_TIMEOUT_MS 5000u
#define QMD_DEFAULT_REQUEST_TIMEOUT_MS 30000u
#define QMD_CONFIG_LINE_LIMIT 4094u
#define QMD_CONFIG_NAME_LIMIT 4095u

typedef struct QarviMossDBConfig {
  char* path; /* the file that was opened */
  char* host;
  uint16_t port;
  char* database; /* a file name: shorter than 256 bytes, no "/" or backslash */
  char* key_file; /* relative values joined to the configuration file's directory */
  char* key_name; /* the value's text after its last "/" or backslash; shorter than 256 bytes */
  uint32_t connect_timeout_ms;
  uint32_t request_timeout_ms;
  uint32_t max_message_bytes;
} QarviMossDBConfig;

/* Resets `config` to the defaults, finds the file for `name` (origin_path: the calling module's file, or
 * NULL, or a text beginning with "<" that is ignored) and reads it. True with the record filled; false
 * with the error filled ("QMD5002" for finding, opening and reading, "QMD5003" for the contents) and the
 * record cleared. */
bool qmd_client_config_load(const char* name, const char* origin_path, QarviMossDBConfig* config,
                            QarviMossDBError* error);

/* Reads an open configuration stream as the file at `path` (messages and relative key files use the
 * path); the record must hold the defaults. On failure the record is cleared. */
bool qmd_client_config_read(FILE* file, const char* path, QarviMossDBConfig* config, QarviMossDBError* error);

/* Sets the defaults: no texts, port 9437, time-outs 5000 and 30000 ms, a 16 MiB message limit. */
void qmd_client_config_defaults(QarviMossDBConfig* config);
/* Frees the five texts and clears the record; NULL is ignored. */
void qmd_client_config_free(QarviMossDBConfig* config);

#ifdef __cplusplus
}
#endif

#endif
