/* The PostgreSQL provider: QarviPostgreSQLClient, a thin client over libpq (Debian's libpq5). It
 * connects with keyword parameters (never expanding the database name as a connection string), sets
 * the session's encoding, search path, statement time-out and read-only default, rewrites the
 * language's "?" placeholders into numbered ones, sends every parameter as text, turns result fields
 * into language values by their column type and reports server errors with their SQLSTATE, severity,
 * message and detail or hint. The client of a DATABASE value whose provider is "postgresql" is one of
 * these (database/connection.h).
 *
 * Ownership: a configuration record borrows its texts; a client owns copies of them, and its destroy
 * overwrites the password with zero bytes before freeing it. Parameters are borrowed; a result slot
 * receives one reference for the caller in the current runtime (whose context the caller has entered).
 * A client is used by one thread at a time (the owner of its DATABASE value); nothing here takes a lock
 * or starts a thread. */
#ifndef QARVI_DATABASE_POSTGRES_PROVIDER_H
#define QARVI_DATABASE_POSTGRES_PROVIDER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "database/database_error.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The most parameters one statement takes (the protocol's limit) and the longest SQL text. */
#define QARVI_POSTGRESQL_MAX_PARAMETERS 65535u
#define QARVI_POSTGRESQL_MAX_SQL_BYTES 16777216u

/* The settings a client is made from. Texts are NUL-terminated and borrowed; NULL counts as empty. */
typedef struct QarviPostgreSQLClientConfig {
  const char* host;        /* required */
  uint16_t port;           /* 0: 5432 */
  const char* database;    /* required */
  const char* username;    /* required */
  const char* password;    /* empty: none sent */
  const char* schema;      /* made the search path; empty: "public" */
  const char* sslmode;     /* disable, allow, prefer, require, verify-ca, verify-full; empty: "prefer" */
  const char* sslrootcert; /* empty: none sent */
  const char* sslcert;     /* set together with sslkey or not at all */
  const char* sslkey;
  const char* application_name; /* empty: "Qarvi" */
  uint32_t connect_timeout_ms;  /* 0: 10000 */
  uint32_t query_timeout_ms;    /* 0: 30000 */
  uint8_t read_only;            /* transactions read-only by default */
} QarviPostgreSQLClientConfig;

typedef struct QarviPostgreSQLClient QarviPostgreSQLClient;

/* A new, closed client holding copies of the settings (defaults applied), or NULL with the error
 * filled: status 1, "QDB4401" for a missing record, host, database or username, an unknown sslmode
 * (compared ignoring ASCII case) or a certificate without its key (or the reverse); status 9,
 * "QDB4009" when memory runs out. */
QarviPostgreSQLClient* qarvi_postgresql_client_create(const QarviPostgreSQLClientConfig* config,
                                                      QarviDatabaseError* error);
/* Finishes the connection, wipes the password and frees everything; NULL is ignored. */
void qarvi_postgresql_client_destroy(QarviPostgreSQLClient* client);

/* Connects and sets the session up; true at once while a healthy connection exists, and a connection
 * in any other state is replaced. Failure (status 4, "QDB4404" for the connection and encoding, status
 * 6, "QDB4406" for the set-up statements) leaves the client without a connection. */
bool qarvi_postgresql_client_open(QarviPostgreSQLClient* client, QarviDatabaseError* error);
/* Finishes the connection; false only for NULL. */
bool qarvi_postgresql_client_close(QarviPostgreSQLClient* client, QarviDatabaseError* error);
/* A connection exists and libpq reports it healthy. */
bool qarvi_postgresql_client_is_open(const QarviPostgreSQLClient* client);

/* Rewrites each "?" outside literals, quoted identifiers, comments and dollar-quoted bodies into $1,
 * $2, ... and checks that there are exactly `parameter_count` of them. True with a new malloc'ed text
 * in *out; false with *out NULL and the error filled ("QDB4407"; "QDB4009" when memory runs out). */
bool qarvi_postgresql_rewrite_placeholders(const char* sql, size_t parameter_count, char** out,
                                           QarviDatabaseError* error);

/* Runs one statement with the parameters (NULL or a NULL value: none; else an ARRAY), opening the
 * client first when needed; *result receives the INTEGER count of affected rows. */
bool qarvi_postgresql_client_execute(QarviPostgreSQLClient* client, const char* sql,
                                     const YLValue* parameters, YLValue* result, QarviDatabaseError* error);
/* Runs a query and shapes its rows: `value` the first field of the first row (or NULL), `one` the first
 * row as a MAP (or NULL), `table` an ARRAY of row ARRAYs (after a header row of the column names when
 * `header` is set), and with none of the three an ARRAY of MAP rows. A statement that returns no rows
 * fails as a query. */
bool qarvi_postgresql_client_query(QarviPostgreSQLClient* client, const char* sql, const YLValue* parameters,
                                   bool one, bool value, bool table, bool header, YLValue* result,
                                   QarviDatabaseError* error);
/* "SELECT 1 AS ok" as QueryOne: a MAP {"ok": 1}. */
bool qarvi_postgresql_client_ping(QarviPostgreSQLClient* client, YLValue* result, QarviDatabaseError* error);

/* The client's settings and counters (NULL gives 0, false or ""); the server version and backend
 * process id come from the live connection (0 without one). */
const char* qarvi_postgresql_client_host(const QarviPostgreSQLClient* client);
uint16_t qarvi_postgresql_client_port(const QarviPostgreSQLClient* client);
const char* qarvi_postgresql_client_database(const QarviPostgreSQLClient* client);
const char* qarvi_postgresql_client_schema(const QarviPostgreSQLClient* client);
const char* qarvi_postgresql_client_sslmode(const QarviPostgreSQLClient* client);
const char* qarvi_postgresql_client_application_name(const QarviPostgreSQLClient* client);
bool qarvi_postgresql_client_read_only(const QarviPostgreSQLClient* client);
uint64_t qarvi_postgresql_client_request_count(const QarviPostgreSQLClient* client);
double qarvi_postgresql_client_last_elapsed_ms(const QarviPostgreSQLClient* client);
int qarvi_postgresql_client_server_version(const QarviPostgreSQLClient* client);
int qarvi_postgresql_client_backend_pid(const QarviPostgreSQLClient* client);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
