// The PostgreSQL client: its settings, the connection and session set-up, the reports of libpq and
// server failures, and the accessors.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "database/postgres_provider_internal.h"
#include "runtime/platform.h"

using qarvi::database::LibpqFunctions;
using qarvi::database::pq;

namespace {

// These replace a setting of 0 in copy_settings, so 0 never reaches the server as a value. This
// matters most for the query time-out, because PostgreSQL reads a statement_timeout of 0 as no
// limit at all, while here a configured 0 gives 30000 ms.
constexpr uint16_t kDefaultPort = 5432;
constexpr uint32_t kDefaultConnectTimeoutMs = 10000;
constexpr uint32_t kDefaultQueryTimeoutMs = 30000;

constexpr const char* kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

bool empty(const char* text) {
  return text == nullptr || text[0] == '\0';
}

const char* or_default(const char* text, const char* fallback) {
  return empty(text) ? fallback : text;
}

bool known_sslmode(const char* mode) {
  for (const char* known : kSslModes)
    if (yl_ascii_iequal(mode, known)) return true;
  return false;
}

// A NULL text is stored as an allocated "", so once copy_settings succeeds every text of the
// client is non-NULL and owned by it. On failure the slot holds NULL, which destroy can handle.
bool copy_into(char** slot, const char* text) {
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  *slot = static_cast<char*>(std::malloc(length + 1));
  if (*slot == nullptr) return false;
  std::memcpy(*slot, text, length + 1);
  return true;
}

// Stops at the first allocation that fails and leaves the later slots as they were. It therefore
// relies on a zeroed record: the caller passes the half-filled client to destroy, which frees
// whatever was copied.
bool copy_settings(QarviPostgreSQLClient* client, const QarviPostgreSQLClientConfig& config) {
  client->port = config.port != 0 ? config.port : kDefaultPort;
  client->connect_timeout_ms =
      config.connect_timeout_ms != 0 ? config.connect_timeout_ms : kDefaultConnectTimeoutMs;
  client->query_timeout_ms = config.query_timeout_ms != 0 ? config.query_timeout_ms : kDefaultQueryTimeoutMs;
  client->read_only = config.read_only != 0 ? 1 : 0;
  return copy_into(&client->host, config.host) && copy_into(&client->database, config.database) &&
         copy_into(&client->username, config.username) && copy_into(&client->password, config.password) &&
         copy_into(&client->schema, or_default(config.schema, "public")) &&
         copy_into(&client->sslmode, or_default(config.sslmode, "prefer")) &&
         copy_into(&client->sslrootcert, config.sslrootcert) && copy_into(&client->sslcert, config.sslcert) &&
         copy_into(&client->sslkey, config.sslkey) &&
         copy_into(&client->application_name, or_default(config.application_name, "Qarvi"));
}

// Clearing the pointer makes a second call harmless, so open, close and destroy can all call this
// without checking first. pq() is consulted only when a connection exists, so destroying a client
// that was never opened does not need libpq.
void finish(QarviPostgreSQLClient* client) {
  if (client->connection != nullptr) pq().PQfinish(client->connection);
  client->connection = nullptr;
}

// The text belongs to the connection, so it has to be used or copied before PQfinish. A NULL
// connection gets the fallback text.
const char* libpq_message(const PGconn* connection) {
  const char* message = connection != nullptr ? pq().PQerrorMessage(connection) : nullptr;
  return empty(message) ? "unknown libpq error" : message;
}

// libpq ends its messages with a newline, which has no place inside one error line.
std::string trimmed(const char* message) {
  std::string text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Whole seconds, rounded up, at least one: libpq's connect_timeout counts seconds.
std::string connect_timeout_seconds(uint32_t milliseconds) {
  // 1500 ms gives 2499 / 1000 = 2 seconds, and 1000 ms gives 1999 / 1000 = 1. The sum is done in
  // 64 bits because adding 999 to a value near the 32-bit maximum would wrap to a tiny time-out.
  const uint64_t seconds = (static_cast<uint64_t>(milliseconds) + 999) / 1000;
  // Only 0 ms comes out as 0 seconds, and libpq takes a connect_timeout of 0 as waiting without
  // limit, hence the minimum of 1.
  return std::to_string(seconds < 1 ? 1 : seconds);
}

// Connects with the keywords that have a value, in libpq's documented order.
PGconn* connect(const LibpqFunctions& libpq, const QarviPostgreSQLClient& client) {
  // The arrays below hold bare pointers, so both strings must stay alive until PQconnectdbParams
  // has returned.
  const std::string port = std::to_string(client.port);
  const std::string timeout = connect_timeout_seconds(client.connect_timeout_ms);
  // Room for the eleven add calls below plus the NULL that ends each list. Another keyword needs
  // larger arrays, since add does not check the bound.
  const char* keywords[12];
  const char* values[12];
  size_t count = 0;
  auto add = [&](const char* keyword, const char* value) {
    // A keyword left out falls back to libpq's own sources; without a password, for example, libpq
    // may still use PGPASSWORD or the password file.
    if (empty(value)) return;
    keywords[count] = keyword;
    values[count] = value;
    ++count;
  };
  add("host", client.host);
  add("port", port.c_str());
  add("dbname", client.database);
  add("user", client.username);
  add("password", client.password);
  add("connect_timeout", timeout.c_str());
  add("application_name", client.application_name);
  add("sslmode", client.sslmode);
  add("sslrootcert", client.sslrootcert);
  add("sslcert", client.sslcert);
  add("sslkey", client.sslkey);
  keywords[count] = nullptr;
  values[count] = nullptr;
  // The final 0 turns off dbname expansion: a database called "host=other" is looked up under that
  // literal name instead of being parsed as connection settings.
  return libpq.PQconnectdbParams(keywords, values, 0);
}

// One set-up statement: done when libpq reports a completed command or rows.
bool run_setup(const LibpqFunctions& libpq, PGconn* connection, const char* sql, const char* step,
               QarviDatabaseError* error) {
  PGresult* result = libpq.PQexec(connection, sql);
  // PQexec returns NULL when it runs out of memory or cannot send the command. With no result to
  // read fields from, the message has to come from the connection.
  if (result == nullptr)
    return qdb_postgresql_libpq_failed(connection, QARVI_DATABASE_SQL_ERROR, "QDB4406", step, error);
  const ExecStatusType status = libpq.PQresultStatus(result);
  const bool done = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  // The error fields point into the result, so the report must be made before PQclear.
  if (!done) qdb_postgresql_result_failed(result, step, error);
  libpq.PQclear(result);
  return done;
}

// The search path, when a schema is set. An identifier libpq cannot escape fails the open without a
// record of its own: there is nothing the server said.
bool select_schema(const LibpqFunctions& libpq, const QarviPostgreSQLClient& client, PGconn* connection,
                   QarviDatabaseError* error) {
  if (empty(client.schema)) return true;
  // Memory handed out by libpq must go back through its PQfreemem, so the deleter is taken from
  // the same function table as the allocation.
  std::unique_ptr<char, decltype(libpq.PQfreemem)> escaped(
      libpq.PQescapeIdentifier(connection, client.schema, std::strlen(client.schema)), libpq.PQfreemem);
  if (escaped == nullptr) return false;
  // The escaped text already carries its double quotes, with inner quotes doubled. A schema
  // setting of "a, b" therefore becomes one quoted identifier and names a single schema, not a
  // search path of two.
  const std::string sql = std::string("SET search_path TO ") + escaped.get();
  return run_setup(libpq, connection, sql.c_str(), "schema selection", error);
}

// The encoding comes first because PQescapeIdentifier interprets the schema name in the
// connection's client encoding. Any step that fails ends the set-up, and the caller then discards
// the connection.
bool set_up_session(const LibpqFunctions& libpq, const QarviPostgreSQLClient& client, PGconn* connection,
                    QarviDatabaseError* error) {
  if (libpq.PQsetClientEncoding(connection, "UTF8") != 0)
    return qdb_postgresql_libpq_failed(connection, QARVI_DATABASE_PROVIDER_ERROR, "QDB4404",
                                       "client-encoding setup", error);
  if (!select_schema(libpq, client, connection, error)) return false;
  // A statement_timeout without a unit is in milliseconds, so the stored value goes in
  // unconverted: 30000 means 30 seconds.
  const std::string timeout = "SET statement_timeout = " + std::to_string(client.query_timeout_ms);
  if (!run_setup(libpq, connection, timeout.c_str(), "query-timeout setup", error)) return false;
  // "off" is sent explicitly as well, so the client's setting wins over a default configured on
  // the server for the role or database.
  return run_setup(
      libpq, connection,
      client.read_only ? "SET default_transaction_read_only = on" : "SET default_transaction_read_only = off",
      "read-only setup", error);
}

void ignore_notice(void*, const char*) {}

// Absent and empty fields both become NULL, which lets the caller test one condition. The text is
// owned by the result and ends with it.
const char* field(const PGresult* result, int code) {
  const char* text = pq().PQresultErrorField(result, code);
  return empty(text) ? nullptr : text;
}

}  // namespace

// Builds one line from the parts the server supplied. For a unique violation during "query" it
// reads "PostgreSQL query failed [SQLSTATE 23505] ERROR: duplicate key value... Detail: Key...".
// Each missing part is passed as an empty string, because the format expects the same number of
// arguments every time.
bool qdb_postgresql_result_failed(const PGresult* result, const char* operation, QarviDatabaseError* error) {
  const char* state = field(result, PG_DIAG_SQLSTATE);
  // The non-localized severity stays "ERROR" or "FATAL" whatever language the server reports in.
  // Servers too old to send it simply leave this part out.
  const char* severity = field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = field(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = field(result, PG_DIAG_MESSAGE_DETAIL);
  const char* hint = field(result, PG_DIAG_MESSAGE_HINT);
  // Only one note is reported, and the detail wins over the hint when both are present.
  const char* note = detail != nullptr ? detail : hint;
  return qdb_fail(
      error, QARVI_DATABASE_SQL_ERROR, 0, "QDB4406", "PostgreSQL %s failed%s%s%s%s%s%s%s%s%s", operation,
      state != nullptr ? " [SQLSTATE " : "", state != nullptr ? state : "", state != nullptr ? "]" : "",
      severity != nullptr ? " " : "", severity != nullptr ? severity : "", ": ",
      primary != nullptr ? primary : "unknown PostgreSQL error",
      note == nullptr ? "" : (detail != nullptr ? " Detail: " : " Hint: "), note != nullptr ? note : "");
}

// For failures that have no result to inspect. The trimmed copy is a temporary that lives until
// qdb_fail has returned, so its c_str() is valid throughout the call.
bool qdb_postgresql_libpq_failed(const PGconn* connection, QarviDatabaseStatus status, const char* code,
                                 const char* operation, QarviDatabaseError* error) {
  return qdb_fail(error, status, 0, code, "PostgreSQL %s failed: %s", operation,
                  trimmed(libpq_message(connection)).c_str());
}

// The new connection stays in a local variable until the session set-up has succeeded, and only
// then moves into the client. Each earlier exit has to finish it itself, and the client never
// holds a connection with half its settings applied.
bool qdb_postgresql_client_open_with(QarviPostgreSQLClient* client,
                                     const qarvi::database::LibpqLibrary& library,
                                     QarviDatabaseError* error) {
  if (client == nullptr)
    return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4401",
                    "valid PostgreSQL host, database, username, and sslmode are required");
  if (qarvi_postgresql_client_is_open(client)) return true;
  // Either there is no connection here or it is no longer healthy; dropping it first means that
  // every failure below leaves the client closed.
  finish(client);
  if (!library.loaded())
    return qdb_fail(error, QARVI_DATABASE_PROVIDER_ERROR, 0, "QDB4404", "PostgreSQL connection failed: %s",
                    library.failure().c_str());
  const LibpqFunctions& libpq = library.functions();
  PGconn* connection = connect(libpq, *client);
  // A failed attempt normally still returns a connection object, which carries the error message
  // and must be finished. NULL means libpq could not allocate even that.
  if (connection == nullptr || libpq.PQstatus(connection) != CONNECTION_OK) {
    qdb_postgresql_libpq_failed(connection, QARVI_DATABASE_PROVIDER_ERROR, "QDB4404", "connection", error);
    if (connection != nullptr) libpq.PQfinish(connection);
    return false;
  }
  // Server notices ("table does not exist, skipping") are no failure; a library has no terminal to show
  // them on.
  libpq.PQsetNoticeProcessor(connection, ignore_notice, nullptr);
  if (!set_up_session(libpq, *client, connection, error)) {
    libpq.PQfinish(connection);
    return false;
  }
  client->connection = connection;
  return true;
}

extern "C" {

QarviPostgreSQLClient* qarvi_postgresql_client_create(const QarviPostgreSQLClientConfig* config,
                                                      QarviDatabaseError* error) {
  // A missing sslmode is checked as "prefer", the same default copy_settings stores, so it passes.
  if (config == nullptr || empty(config->host) || empty(config->database) || empty(config->username) ||
      !known_sslmode(or_default(config->sslmode, "prefer"))) {
    qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4401",
             "valid PostgreSQL host, database, username, and sslmode are required");
    return nullptr;
  }
  // Comparing the two emptiness tests accepts both set or both empty and rejects exactly one of
  // them.
  if (empty(config->sslcert) != empty(config->sslkey)) {
    qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4401",
             "PostgreSQL client certificate and key must be configured together");
    return nullptr;
  }
  // The zeroed record makes every text and the connection NULL, which is what lets destroy run on
  // a client whose copying stopped halfway.
  auto* client = static_cast<QarviPostgreSQLClient*>(std::calloc(1, sizeof(QarviPostgreSQLClient)));
  if (client == nullptr) {
    qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009", "cannot allocate PostgreSQL client");
    return nullptr;
  }
  if (!copy_settings(client, *config)) {
    qarvi_postgresql_client_destroy(client);
    qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009", "cannot retain PostgreSQL configuration");
    return nullptr;
  }
  return client;
}

void qarvi_postgresql_client_destroy(QarviPostgreSQLClient* client) {
  if (client == nullptr) return;
  finish(client);
  // The wipe needs the terminator to find the length, so it must precede the free. The password is
  // NULL when copying failed before reaching it.
  if (client->password != nullptr) yl_platform_wipe(client->password, std::strlen(client->password));
  for (char* text :
       {client->host, client->database, client->username, client->password, client->schema, client->sslmode,
        client->sslrootcert, client->sslcert, client->sslkey, client->application_name}) {
    std::free(text);
  }
  std::free(client);
}

bool qarvi_postgresql_client_open(QarviPostgreSQLClient* client, QarviDatabaseError* error) {
  return qdb_postgresql_client_open_with(client, qarvi::database::libpq(), error);
}

// The settings are kept, so the same client can be opened again; closing one that is already
// closed succeeds.
bool qarvi_postgresql_client_close(QarviPostgreSQLClient* client, QarviDatabaseError* error) {
  if (client == nullptr)
    return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4401", "PostgreSQL client is required");
  finish(client);
  return true;
}

// PQstatus gives the state libpq last noticed and does not contact the server, so a dropped link
// may still look healthy until an operation on it fails.
bool qarvi_postgresql_client_is_open(const QarviPostgreSQLClient* client) {
  return client != nullptr && client->connection != nullptr &&
         pq().PQstatus(client->connection) == CONNECTION_OK;
}

// The text stays owned by the client and is valid until destroy; the same holds for the other text
// accessors.
const char* qarvi_postgresql_client_host(const QarviPostgreSQLClient* client) {
  return client != nullptr ? client->host : "";
}

uint16_t qarvi_postgresql_client_port(const QarviPostgreSQLClient* client) {
  return client != nullptr ? client->port : 0;
}

const char* qarvi_postgresql_client_database(const QarviPostgreSQLClient* client) {
  return client != nullptr ? client->database : "";
}

const char* qarvi_postgresql_client_schema(const QarviPostgreSQLClient* client) {
  return client != nullptr ? client->schema : "";
}

// This is the configured mode. It does not tell whether the live connection is encrypted: "prefer"
// permits both outcomes.
const char* qarvi_postgresql_client_sslmode(const QarviPostgreSQLClient* client) {
  return client != nullptr ? client->sslmode : "";
}

const char* qarvi_postgresql_client_application_name(const QarviPostgreSQLClient* client) {
  return client != nullptr ? client->application_name : "";
}

bool qarvi_postgresql_client_read_only(const QarviPostgreSQLClient* client) {
  return client != nullptr && client->read_only != 0;
}

uint64_t qarvi_postgresql_client_request_count(const QarviPostgreSQLClient* client) {
  return client != nullptr ? client->request_count : 0;
}

double qarvi_postgresql_client_last_elapsed_ms(const QarviPostgreSQLClient* client) {
  return client != nullptr ? client->last_elapsed_ms : 0.0;
}

// libpq encodes the version as one integer: 16.2 is 160002.
int qarvi_postgresql_client_server_version(const QarviPostgreSQLClient* client) {
  return client != nullptr && client->connection != nullptr ? pq().PQserverVersion(client->connection) : 0;
}

// Identifies the server process behind this connection, so the number can change after a
// reconnect.
int qarvi_postgresql_client_backend_pid(const QarviPostgreSQLClient* client) {
  return client != nullptr && client->connection != nullptr ? pq().PQbackendPID(client->connection) : 0;
}

}  // extern "C"
