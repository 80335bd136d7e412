// Connections: creation from a settings record, the opening rule, Close, the transaction statements
// and the final release.
#include "database/connection.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "database/postgres_provider.h"
#include "database/sqlite_provider.h"
#include "database/varno_client.h"
#include "database/varno_connection.h"
#include "runtime/platform.h"

namespace {

bool empty(const char* text) {
  return text == nullptr || text[0] == '\0';
}

// Returns one of the two pointers without copying, so the result lives only as long as the text it
// came from. An empty setting is treated like a missing one.
const char* or_default(const char* text, const char* fallback) {
  return empty(text) ? fallback : text;
}

bool copy_into(char** slot, const char* text) {
  return qdb_copy_text(slot, text);
}

// The order of the tests matters: null first, then struct_size, because the fields may be read
// only once the structure is known to be large enough. Omitted modes are validated as their
// defaults, which must stay the same as those stored by copy_sqlite_settings().
bool valid_sqlite_spec(const QarviDatabaseSpec* settings) {
  return settings != nullptr && settings->struct_size >= QARVI_DATABASE_SPEC_STRUCT_SIZE &&
         !empty(settings->id) && !empty(settings->file) && yl_ascii_iequal(settings->provider, "sqlite") &&
         qdb_sqlite_open_mode_valid(or_default(settings->open_mode, "readwrite-create")) &&
         qdb_sqlite_journal_mode_valid(or_default(settings->journal_mode, "WAL")) &&
         qdb_sqlite_synchronous_valid(or_default(settings->synchronous, "NORMAL"));
}

// Copies every text so that the connection does not depend on the caller's settings. The chain
// stops at the first failed allocation; the remaining slots are still null from calloc, so the
// caller can release the partly filled connection with qdb_connection_free().
bool copy_sqlite_settings(QarviDatabaseConnection* c, const QarviDatabaseSpec* settings) {
  c->provider_kind = QARVI_DATABASE_PROVIDER_SQLITE;
  c->auto_open = settings->auto_open;
  c->create_parent_directory = settings->create_parent_directory;
  c->foreign_keys = settings->foreign_keys;
  c->busy_timeout_ms = settings->busy_timeout_ms;
  // The provider is stored in one fixed spelling, whatever case the settings used.
  return copy_into(&c->id, settings->id) && copy_into(&c->provider, "sqlite") &&
         copy_into(&c->module, settings->module) && copy_into(&c->file, settings->file) &&
         copy_into(&c->open_mode, or_default(settings->open_mode, "readwrite-create")) &&
         copy_into(&c->journal_mode, or_default(settings->journal_mode, "WAL")) &&
         copy_into(&c->synchronous, or_default(settings->synchronous, "NORMAL")) &&
         copy_into(&c->initialization_script, settings->initialization_script);
}

// Host, database and user name are mandatory, while password, schema and the TLS texts may be
// absent. Three spellings of the provider are accepted; copy_postgresql_settings() reduces them to
// "postgresql".
bool valid_postgresql_spec(const QarviDatabaseSpec* settings) {
  return settings != nullptr && settings->struct_size >= QARVI_DATABASE_SPEC_STRUCT_SIZE &&
         !empty(settings->id) && !empty(settings->host) && !empty(settings->database) &&
         !empty(settings->username) &&
         (yl_ascii_iequal(settings->provider, "postgresql") ||
          yl_ascii_iequal(settings->provider, "postgres") || yl_ascii_iequal(settings->provider, "pgsql"));
}

bool copy_postgresql_settings(QarviDatabaseConnection* c, const QarviDatabaseSpec* settings) {
  c->provider_kind = QARVI_DATABASE_PROVIDER_POSTGRESQL;
  c->auto_open = settings->auto_open;
  // Port 0 means not given and becomes PostgreSQL's standard port, 5432.
  c->port = settings->port != 0 ? settings->port : 5432;
  c->connect_timeout_ms = settings->connect_timeout_ms;
  c->query_timeout_ms = settings->query_timeout_ms;
  c->read_only = settings->read_only;
  // Texts without a default, such as password or sslkey, become empty strings when absent, because
  // qdb_copy_text() turns null into "". Schema, sslmode and application name get a default for
  // both null and empty input.
  return copy_into(&c->id, settings->id) && copy_into(&c->provider, "postgresql") &&
         copy_into(&c->module, settings->module) && copy_into(&c->host, settings->host) &&
         copy_into(&c->database, settings->database) && copy_into(&c->username, settings->username) &&
         copy_into(&c->password, settings->password) &&
         copy_into(&c->schema, or_default(settings->schema, "public")) &&
         copy_into(&c->sslmode, or_default(settings->sslmode, "prefer")) &&
         copy_into(&c->sslrootcert, settings->sslrootcert) && copy_into(&c->sslcert, settings->sslcert) &&
         copy_into(&c->sslkey, settings->sslkey) &&
         copy_into(&c->application_name, or_default(settings->application_name, "Qarvi"));
}

// The initialiser is positional, so its order must follow the fields of
// QarviPostgreSQLClientConfig. The texts are borrowed from the connection, not copied.
QarviPostgreSQLClientConfig postgresql_client_config(const QarviDatabaseConnection& c) {
  return {c.host,
          c.port,
          c.database,
          c.username,
          c.password,
          c.schema,
          c.sslmode,
          c.sslrootcert,
          c.sslcert,
          c.sslkey,
          c.application_name,
          c.connect_timeout_ms,
          c.query_timeout_ms,
          c.read_only};
}

// Does not reset the pointers, so it may run only once, directly before the connection itself is
// freed.
void free_texts(QarviDatabaseConnection* c) {
  // The password is overwritten first, because free() leaves the old contents in memory.
  if (c->password != nullptr) yl_platform_wipe(c->password, std::strlen(c->password));
  // A text field added to the connection must be added to this list as well or it will leak. Slots
  // that were never filled are null, which free() accepts.
  for (char* text : {c->id,         c->provider,     c->module,          c->file,
                     c->open_mode,  c->journal_mode, c->synchronous,     c->initialization_script,
                     c->endpoint,   c->host,         c->database,        c->username,
                     c->password,   c->ca_file,      c->tls_server_name, c->client_certificate,
                     c->client_key, c->schema,       c->sslmode,         c->sslrootcert,
                     c->sslcert,    c->sslkey,       c->application_name}) {
    std::free(text);
  }
}

// Returns false so that callers can report the error and return in one statement.
bool no_usable_provider(const QarviDatabaseConnection* c, QarviDatabaseError* error) {
  qarvi_database_error_set_internal(error, QARVI_DATABASE_PROVIDER_ERROR, 0, "QDB4004",
                                    "database '%s' has no usable provider implementation", c->id);
  return false;
}

// Rolls back what a SQLite handle has open, ignoring the outcome (Close and the final release).
void abandon_transaction(QarviDatabaseConnection* c) {
  // Only SQLite is sent a ROLLBACK here; for the other providers just the flag is cleared. The
  // handle test covers a database that was never opened.
  if (c->in_transaction && c->provider_kind == QARVI_DATABASE_PROVIDER_SQLITE && c->handle != nullptr) {
    sqlite3_exec(c->handle, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // Cleared whatever the outcome, so a connection opened again later does not appear to be inside
  // the old transaction.
  c->in_transaction = 0;
}

// A transaction does not outlive its server connection: reopening under it would run the statements
// that follow outside any transaction, and Commit would then report success.
bool postgresql_transaction_lost(const QarviDatabaseConnection* connection) {
  // The client is asked for its state only when the flag says a transaction is running; outside
  // one, a closed connection is no loss and may simply be opened again.
  return connection->provider_kind == QARVI_DATABASE_PROVIDER_POSTGRESQL && connection->in_transaction &&
         !qarvi_postgresql_client_is_open(connection->postgresql);
}

}  // namespace

extern "C" {

// Null is stored as an empty string, so after success the slot is never null. The old pointer is
// overwritten without being freed, so the slot must not own a text already.
bool qdb_copy_text(char** slot, const char* text) {
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  *slot = static_cast<char*>(std::malloc(length + 1));
  if (*slot == nullptr) return false;
  std::memcpy(*slot, text, length + 1);
  return true;
}

// Builds the connection record only: the handle stays null, and the database is opened by the
// first qdb_open_connection().
QarviDatabaseConnection* qdb_connection_create_sqlite(const QarviDatabaseSpec* settings,
                                                      QarviDatabaseError* error) {
  // `settings` may be null here, so this message names no database; the later ones can quote the
  // id because validation has passed.
  if (!valid_sqlite_spec(settings)) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                                      "valid SQLite database specification is required");
    return nullptr;
  }
  // calloc matters: the null handle, clients and texts are what allow qdb_connection_free() to
  // take a connection whose setup stopped halfway.
  auto* connection = static_cast<QarviDatabaseConnection*>(std::calloc(1, sizeof(QarviDatabaseConnection)));
  if (connection == nullptr) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                                      "cannot allocate SQLite connection '%s'", settings->id);
    return nullptr;
  }
  // A copy fails only when memory runs out, since the settings were validated before; hence the
  // out-of-memory status.
  if (!copy_sqlite_settings(connection, settings)) {
    qdb_connection_free(connection);
    qarvi_database_error_set_internal(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                                      "cannot retain SQLite connection configuration");
    return nullptr;
  }
  return connection;
}

QarviDatabaseConnection* qdb_connection_create_postgresql(const QarviDatabaseSpec* settings,
                                                          QarviDatabaseError* error) {
  // Validation comes before the allocation, so a refused specification leaves nothing to release.
  if (!valid_postgresql_spec(settings)) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                                      "valid PostgreSQL database specification is required");
    return nullptr;
  }
  auto* connection = static_cast<QarviDatabaseConnection*>(std::calloc(1, sizeof(QarviDatabaseConnection)));
  if (connection == nullptr) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                                      "cannot allocate PostgreSQL connection '%s'", settings->id);
    return nullptr;
  }
  if (!copy_postgresql_settings(connection, settings)) {
    qdb_connection_free(connection);
    qarvi_database_error_set_internal(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                                      "cannot retain PostgreSQL connection configuration");
    return nullptr;
  }
  // Built from the connection's own copies, with the defaults already filled in, and not from the
  // caller's settings.
  const QarviPostgreSQLClientConfig config = postgresql_client_config(*connection);
  connection->postgresql = qarvi_postgresql_client_create(&config, error);
  // The client creation was given `error`, so only the connection is released here and no second
  // message is set.
  if (connection->postgresql == nullptr) {
    qdb_connection_free(connection);
    return nullptr;
  }
  return connection;
}

// Also accepts connections whose creation stopped partway. The order is fixed: roll back while the
// handle is open, clear the cached statements that depend on it, then close it.
void qdb_connection_free(QarviDatabaseConnection* connection) {
  if (connection == nullptr) return;
  abandon_transaction(connection);
  // close_v2 never leaves the handle behind: should a statement still be open, the close completes
  // when that statement is finalised.
  qdb_statement_cache_clear(connection);
  if (connection->handle != nullptr) sqlite3_close_v2(connection->handle);
  qarvi_varnodb_client_destroy(connection->varnodb);
  qarvi_postgresql_client_destroy(connection->postgresql);
  // The texts go after the clients, because the PostgreSQL client was configured with pointers to
  // them.
  free_texts(connection);
  std::free(connection);
}

// Each operation that needs the database can call this first: for SQLite an open handle is
// accepted as it is, and the other providers leave the decision to their own open functions.
bool qdb_open_connection(QarviDatabaseConnection* connection, QarviDatabaseError* error) {
  if (connection->provider_kind == QARVI_DATABASE_PROVIDER_VARNODB && connection->varnodb != nullptr)
    return qdb_varnodb_open(connection, error);
  // Must come before the PostgreSQL open below, which would otherwise set up a new connection
  // while the flag still claims a transaction.
  if (postgresql_transaction_lost(connection)) {
    return qdb_fail(error, QARVI_DATABASE_RUNTIME_ERROR, 0, "QDB4010",
                    "the connection of PostgreSQL database '%s' was lost inside a transaction; Rollback or "
                    "Close ends it before the database is used again",
                    connection->id);
  }
  if (connection->provider_kind == QARVI_DATABASE_PROVIDER_POSTGRESQL && connection->postgresql != nullptr)
    return qarvi_postgresql_client_open(connection->postgresql, error);
  // A server provider whose client is null falls through the tests above and is reported here, as
  // is an unknown provider kind.
  if (connection->provider_kind != QARVI_DATABASE_PROVIDER_SQLITE)
    return no_usable_provider(connection, error);
  return connection->handle != nullptr || qdb_sqlite_open(connection, error);
}

bool qdb_close_connection(QarviDatabaseConnection* connection, QarviDatabaseError* error) {
  // Done before any closing, since SQLite's ROLLBACK needs the handle that is about to go.
  abandon_transaction(connection);
  if (connection->provider_kind == QARVI_DATABASE_PROVIDER_VARNODB)
    return connection->varnodb == nullptr || qarvi_varnodb_client_close(connection->varnodb, error);
  if (connection->provider_kind == QARVI_DATABASE_PROVIDER_POSTGRESQL && connection->postgresql != nullptr)
    return qarvi_postgresql_client_close(connection->postgresql, error);
  // Closing is more lenient than opening: an unknown provider, or PostgreSQL without a client, has
  // nothing to close and gives true, where qdb_open_connection() would fail.
  return connection->provider_kind != QARVI_DATABASE_PROVIDER_SQLITE || qdb_sqlite_close(connection, error);
}

bool qdb_transaction(QarviDatabaseConnection* connection, QdbTransactionStep step,
                     QarviDatabaseError* error) {
  const bool varnodb = connection->provider_kind == QARVI_DATABASE_PROVIDER_VARNODB;
  // The server discarded a transaction whose connection broke: rolling it back needs no request.
  if (step == QDB_TRANSACTION_ROLLBACK &&
      ((varnodb && qdb_varnodb_transaction_lost(connection)) || postgresql_transaction_lost(connection))) {
    // Clearing the flag is what makes the connection usable again: the next open no longer sees a
    // lost transaction and may connect anew.
    connection->in_transaction = 0;
    return true;
  }
  // A BEGIN on a closed database opens it. A COMMIT whose PostgreSQL connection was lost stops
  // here with QDB4010, so it is never sent over a fresh connection that knows nothing of the
  // transaction.
  if (!qdb_open_connection(connection, error)) return false;
  // All three providers receive the same plain SQL text; only the way it is sent differs.
  const char* statement = step == QDB_TRANSACTION_BEGIN    ? "BEGIN"
                          : step == QDB_TRANSACTION_COMMIT ? "COMMIT"
                                                           : "ROLLBACK";
  if (varnodb) {
    YLValue answer = yl_value_null();
    const bool sent = qarvi_varnodb_client_sql(connection->varnodb, statement, &answer, error);
    // Released before the result is tested, so the answer is dropped on success and on failure
    // alike.
    yl_value_release(&answer);
    if (!sent) return false;
  } else if (connection->provider_kind == QARVI_DATABASE_PROVIDER_POSTGRESQL) {
    YLValue ignored = yl_value_null();
    if (!qarvi_postgresql_client_execute(connection->postgresql, statement, nullptr, &ignored, error))
      return false;
  } else if (!qdb_execute_sql(connection, statement, error)) {
    return false;
  }
  // Reached only when the statement succeeded: a failed BEGIN leaves the flag as it was, and a
  // failed COMMIT leaves it set, so the caller can still roll back.
  connection->in_transaction = step == QDB_TRANSACTION_BEGIN ? 1 : 0;
  return true;
}

}  // extern "C"
