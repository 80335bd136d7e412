/* Database settings: the QarviDatabaseSpec record that describes one database (its provider, the module
 * that declares it and the provider's connection settings), and the database environment file
 * "db_env.conf" read into a QarviDatabaseConfig of "[database:<id>]" sections.
 *
 * The file holds one key=value line per setting; "#" starts a comment; values may name the tokens
 * ${APP_DIR}, ${PROJECT_DIR}, ${USER_DATA_DIR} and ${ENV:NAME}. Every section is checked for its
 * provider before the load succeeds.
 *
 * Ownership: a QarviDatabaseSpec owns none of its texts. A configuration owns every text of its
 * sections; the records its accessors hand out borrow them until qarvi_database_config_free, which
 * overwrites each password with zero bytes before freeing it. The load reads only its file, the
 * environment and its arguments; a configuration is used by one thread at a time. */
#ifndef QARVI_DATABASE_DATABASE_CONFIG_H
#define QARVI_DATABASE_DATABASE_CONFIG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "database/database_error.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_DATABASE_SPEC_STRUCT_SIZE 248u
/* Largest environment file and longest line (besides its newline, one byte less than the buffer). */
#define QARVI_DATABASE_ENV_MAX_BYTES 4194304u
#define QARVI_DATABASE_ENV_LINE_BUFFER 16384u

/* The settings of one database. Texts are NUL-terminated UTF-8, borrowed; NULL counts as empty. */
typedef struct QarviDatabaseSpec {
  uint32_t struct_size;              /* 248 */
  const char* id;                    /* section id; the PUBLIC variable's name */
  const char* provider;              /* "sqlite", "varnodb" or "postgresql" (any letter case) */
  const char* module;                /* module declaring the database variable */
  const char* file;                  /* SQLite: file name or "file:" URI */
  const char* open_mode;             /* SQLite: "readwrite-create", "readwrite" or "readonly" */
  uint8_t auto_open;                 /* open when the value is created */
  uint8_t create_parent_directory;   /* SQLite: create missing parent directories */
  uint32_t busy_timeout_ms;          /* SQLite */
  const char* journal_mode;          /* SQLite: DELETE, TRUNCATE, PERSIST, MEMORY, WAL or OFF */
  uint8_t foreign_keys;              /* SQLite */
  const char* synchronous;           /* SQLite: OFF, NORMAL, FULL or EXTRA */
  const char* initialization_script; /* SQLite: script run on a new database; empty for none */
  const char* endpoint;              /* VarnoDB: "server" or "router" */
  const char* host;                  /* VarnoDB and PostgreSQL */
  uint16_t port;                     /* 0: the provider's default */
  const char* database;
  const char* username;
  const char* password;
  uint8_t tls;                    /* VarnoDB */
  uint8_t verify_tls;             /* VarnoDB */
  const char* ca_file;            /* VarnoDB: empty for the system store */
  const char* tls_server_name;    /* VarnoDB */
  const char* client_certificate; /* VarnoDB */
  const char* client_key;         /* VarnoDB */
  uint32_t connect_timeout_ms;    /* VarnoDB and PostgreSQL */
  uint32_t query_timeout_ms;      /* VarnoDB and PostgreSQL */
  uint32_t max_message_bytes;     /* VarnoDB */
  const char* schema;             /* PostgreSQL */
  const char* sslmode;            /* PostgreSQL: disable, allow, prefer, require, verify-ca, verify-full */
  const char* sslrootcert;        /* PostgreSQL */
  const char* sslcert;            /* PostgreSQL */
  const char* sslkey;             /* PostgreSQL */
  const char* application_name;   /* PostgreSQL */
  uint8_t read_only;              /* PostgreSQL */
} QarviDatabaseSpec;

/* A loaded database environment file: its sections in file order. */
typedef struct QarviDatabaseConfig QarviDatabaseConfig;

/* Reads and checks the environment file at `path`; the application and project directories (NULL or
 * empty: absent) feed the directory tokens. The error record is reset first (qdb_error_reset). Returns
 * the new configuration, or NULL with the record filled and nothing left allocated. */
QarviDatabaseConfig* qarvi_database_config_load(const char* path, const char* application_directory,
                                                const char* project_directory, QarviDatabaseError* error);
/* Frees the configuration and its texts, each password overwritten with zero bytes first; NULL is
 * ignored. */
void qarvi_database_config_free(QarviDatabaseConfig* config);
/* The number of sections; 0 for NULL. */
size_t qarvi_database_config_count(const QarviDatabaseConfig* config);
/* Copies the 248-byte record of the section at `index` (texts borrowed from the configuration) into
 * `settings`, whose struct_size must be at least 248. False for a NULL argument, a smaller record or an index
 * past the count. */
bool qarvi_database_config_at(const QarviDatabaseConfig* config, size_t index, QarviDatabaseSpec* settings);
/* The record of the first section whose id equals `id` ignoring ASCII case, borrowed; NULL when there
 * is none or an argument is NULL. */
const QarviDatabaseSpec* qarvi_database_config_find(const QarviDatabaseConfig* config, const char* id);

/* True when the text, ignoring ASCII case, is one of the SQLite open modes ("readwrite-create",
 * "readwrite", "readonly"), journal modes (DELETE, TRUNCATE, PERSIST, MEMORY, WAL, OFF) or synchronous
 * modes (OFF, NORMAL, FULL, EXTRA). */
bool qdb_sqlite_open_mode_valid(const char* text);
bool qdb_sqlite_journal_mode_valid(const char* text);
bool qdb_sqlite_synchronous_valid(const char* text);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviDatabaseSpec) == 248, "QarviDatabaseSpec is 248 bytes");
#endif

#endif
