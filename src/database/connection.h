/* A database connection: the copied settings of one database, the provider's open handle and the
 * connection's counters. This record is the payload of a DATABASE value; the operations here are the
 * provider-independent rules on it (creation from a QarviDatabaseSpec, the opening rule, Close, the
 * transaction statements and the final release), which the SQLite provider (database/sqlite_provider.h)
 * serves for SQLite connections and the PostgreSQL client (database/postgres_provider.h) for
 * PostgreSQL ones.
 *
 * Ownership: a connection owns every text it points at, its handle and its client; qdb_connection_free
 * releases them all, the password overwritten with zero bytes first. A connection is used by one thread
 * at a time (the owner of its DATABASE value); nothing here takes a lock. */
#ifndef QARVI_DATABASE_CONNECTION_H
#define QARVI_DATABASE_CONNECTION_H

#include <stdbool.h>
#include <stdint.h>

#include "database/database_config.h"
#include "database/database_error.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef uint32_t QarviDatabaseProviderKind;
enum {
  QARVI_DATABASE_PROVIDER_SQLITE = 1,
  QARVI_DATABASE_PROVIDER_VARNODB = 2,
  QARVI_DATABASE_PROVIDER_POSTGRESQL = 3
};

struct sqlite3;
struct QarviVarnoDBClient;
struct QarviPostgreSQLClient;

/* Only the fields of the connection's own provider are filled; the others stay empty (NULL or 0). */
typedef struct QarviDatabaseConnection {
  QarviDatabaseProviderKind provider_kind;
  char* id;
  char* provider; /* "sqlite", "varnodb" or "postgresql" */
  char* module;
  char* file;
  char* open_mode;
  char* journal_mode;
  char* synchronous;
  char* initialization_script;
  uint8_t auto_open;
  uint8_t create_parent_directory;
  uint8_t foreign_keys;
  uint32_t busy_timeout_ms;
  struct sqlite3* handle; /* NULL while closed */
  char* endpoint;
  char* host;
  uint16_t port;
  char* database;
  char* username;
  char* password;
  uint8_t tls;
  uint8_t verify_tls;
  char* ca_file;
  char* tls_server_name;
  char* client_certificate;
  char* client_key;
  uint32_t connect_timeout_ms;
  uint32_t query_timeout_ms;
  uint32_t max_message_bytes;
  struct QarviVarnoDBClient* varnodb; /* NULL: no VarnoDB client */
  char* schema;
  char* sslmode;
  char* sslrootcert;
  char* sslcert;
  char* sslkey;
  char* application_name;
  uint8_t read_only;
  struct QarviPostgreSQLClient* postgresql; /* NULL: no PostgreSQL client */
  int64_t last_insert_id;
  int32_t changes;
  uint64_t owner_execution_id; /* the creating task's execution id, 0 outside tasks */
  uint8_t in_transaction;
  struct QdbStatementCache* statements; /* SQLite: compiled statements kept for reuse, NULL when none */
} QarviDatabaseConnection;

/* Stores in *slot a heap copy of `text` (NULL counts as empty): false when no memory can be had. */
bool qdb_copy_text(char** slot, const char* text);

/* A new, closed SQLite connection holding copies of the record's SQLite settings. The record needs a
 * struct_size of at least 248, a non-empty id and file, the provider "sqlite" (any letter case) and
 * open, journal and synchronous modes from their lists (empty ones become "readwrite-create", "WAL" and
 * "NORMAL"), else status 1, "QDB4001", "valid SQLite database specification is required". Allocation
 * failures are status 9, "QDB4009". NULL with the error filled on failure. The counters, owner and
 * transaction flag start at zero. */
QarviDatabaseConnection* qdb_connection_create_sqlite(const QarviDatabaseSpec* settings,
                                                      QarviDatabaseError* error);

/* A new, closed PostgreSQL connection holding copies of the record's PostgreSQL settings (port 0 stored
 * as 5432, an empty schema as "public", an empty sslmode as "prefer", an empty application name as
 * "Qarvi") and a client made from them. The record needs a struct_size of at least 248, a non-empty id,
 * host, database and username and the provider "postgresql", "postgres" or "pgsql" (any letter case),
 * else status 1, "QDB4001", "valid PostgreSQL database specification is required"; a client that
 * cannot be made fails with the client's error. NULL with the error filled on failure. */
QarviDatabaseConnection* qdb_connection_create_postgresql(const QarviDatabaseSpec* settings,
                                                          QarviDatabaseError* error);

/* Releases a connection as a DATABASE value's finalizer does: an open SQLite transaction is rolled back
 * (its outcome ignored), the handle closed, the PostgreSQL client destroyed, every text freed (the
 * password wiped first) and the record freed. NULL is ignored. */
void qdb_connection_free(QarviDatabaseConnection* connection);

/* The opening rule of every operation that needs the server: a SQLite connection with a handle is open,
 * one without is opened (qdb_sqlite_open); a VarnoDB connection opens its client (qdb_varnodb_open), as
 * does a PostgreSQL connection. A connection without a usable client fails with status 4,
 * "QDB4004", "database '%s' has no usable provider implementation". */
bool qdb_open_connection(QarviDatabaseConnection* connection, QarviDatabaseError* error);

/* Close: an open transaction is rolled back (SQLite, outcome ignored) and forgotten; a VarnoDB client
 * is closed (failure: the client's error), as is a PostgreSQL client; an open SQLite handle is closed
 * (failure: status 4, "QDB4104", "cannot close SQLite database '%s': %s", the handle kept). Closing a
 * closed connection succeeds. */
bool qdb_close_connection(QarviDatabaseConnection* connection, QarviDatabaseError* error);

typedef enum QdbTransactionStep {
  QDB_TRANSACTION_BEGIN,
  QDB_TRANSACTION_COMMIT,
  QDB_TRANSACTION_ROLLBACK
} QdbTransactionStep;

/* Begin, Commit or Rollback: applies the opening rule, sends "BEGIN", "COMMIT" or "ROLLBACK", and on
 * success sets (Begin) or clears the transaction flag. Nesting is not tracked: the server judges. A
 * Rollback of a VarnoDB transaction whose connection broke only clears the flag. */
bool qdb_transaction(QarviDatabaseConnection* connection, QdbTransactionStep step, QarviDatabaseError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
