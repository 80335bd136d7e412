// DATABASE values: creation, the owner-task test, properties, methods and the value family record.
#include "database/database_value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtins/value_families.h"
#include "containers/bundle_runner.h"
#include "database/bundle_databases.h"
#include "database/connection.h"
#include "database/json_import.h"
#include "database/postgres_provider.h"
#include "database/sqlite_provider.h"
#include "database/varno_client.h"
#include "database/varno_connection.h"
#include "database/varno_statement.h"
#include "host/task_message.h"
#include "host/task_pool.h"
#include "host/task_transfer.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"
#include "runtime/value_families.h"

namespace {

// The type name resource_of gives to the values it creates. connection_of accepts kLegacyType as
// well, while kResultType marks results, which are not connections.
constexpr const char* kConnectionType = "qarvi.database.connection";
constexpr const char* kLegacyType = "qarvi.database.sqlite";
constexpr const char* kResultType = "qarvi.database.result";

// qarvi_database_provider_at takes an index into this table, and qarvi_database_provider_find
// compares the ids. The struct_size here never reaches a caller, because provider_at puts the
// caller's own size back after copying an entry.
constexpr QarviDatabaseProviderInfo kProviders[] = {
    {QARVI_DATABASE_PROVIDER_INFO_MIN_SIZE, "sqlite", "SQLite", 0x3d},
    {QARVI_DATABASE_PROVIDER_INFO_MIN_SIZE, "varnodb", "VarnoDB", 0x36},
    {QARVI_DATABASE_PROVIDER_INFO_MIN_SIZE, "postgresql", "PostgreSQL", 0x3e},
};
constexpr size_t kProviderCount = sizeof kProviders / sizeof kProviders[0];

// A value without a type name matches nothing; the NULL test keeps strcmp from reading through it.
bool type_is(const YLValue* value, const char* type) {
  const char* name = yl_native_resource_type_name(value);
  return name != nullptr && std::strcmp(name, type) == 0;
}

// The connection of a DATABASE value the caller may use, or NULL.
QarviDatabaseConnection* connection_of(const YLValue* value) {
  // The kind is tested first, so the type name and payload are asked for only on native resources.
  if (value == nullptr || value->kind != YL_VALUE_NATIVE_RESOURCE) return nullptr;
  if (!type_is(value, kConnectionType) && !type_is(value, kLegacyType)) return nullptr;
  auto* connection = static_cast<QarviDatabaseConnection*>(yl_native_resource_payload(value));
  // A DATABASE value serves only the task whose execution id resource_of stored. In another task
  // it reads as no connection at all: property reads and method calls answer QDB4001, and
  // qarvi_database_value_is answers false. That is why values cross tasks through capture and
  // materialize below instead of being shared.
  if (connection == nullptr || connection->owner_execution_id != qarvi_task_current_execution_id())
    return nullptr;
  return connection;
}

// Cleanup callback placed in resource_of's descriptor next to the connection: once the value
// exists, the connection is released through here and not by the code that created it.
void free_connection(void* payload, void*) {
  qdb_connection_free(static_cast<QarviDatabaseConnection*>(payload));
}

// The DATABASE value over a new connection (NULL: the creation failed and filled the record): opened
// first when its settings say so, owned by the calling task. A failure frees the connection.
YLValue resource_of(YLExecutionContext* context, QarviDatabaseConnection* connection,
                    QarviDatabaseError* error) {
  // The record is left alone, so the error of the failed creation reaches the caller.
  if (connection == nullptr) return yl_value_null();
  // Opening comes before the runtime value exists, so a failed open can free the connection
  // directly and keep the open's own error in the record.
  if (connection->auto_open && !qdb_open_connection(connection, error)) {
    qdb_connection_free(connection);
    return yl_value_null();
  }
  // The owner must be stored before the value is handed out, because connection_of compares it on
  // each use.
  connection->owner_execution_id = qarvi_task_current_execution_id();
  connection->in_transaction = 0;
  const YLNativeResourceDescriptor descriptor{
      YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE, 0, kConnectionType, connection, free_connection, nullptr, 2, 0};
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLValue value = yl_native_resource_create(context, &descriptor, &status);
  // No value took the connection over, so it is still this function's to free. The runtime status
  // is kept twice: as the native code and by name in the message.
  if (value.kind != YL_VALUE_NATIVE_RESOURCE) {
    qdb_connection_free(connection);
    qarvi_database_error_set_internal(error, QARVI_DATABASE_RUNTIME_ERROR, static_cast<int32_t>(status),
                                      "QDB4008", "cannot create database runtime value: %s",
                                      yl_runtime_status_name(status));
    return yl_value_null();
  }
  return value;
}

// ---- Properties ---------------------------------------------------------------------------------

bool is_sqlite(const QarviDatabaseConnection* c) {
  // The handle is not asked for: it is NULL while the database is closed, and a closed connection
  // must still be recognised so that Open can run on it.
  return c->provider_kind == QARVI_DATABASE_PROVIDER_SQLITE;
}

// Needs the client too, since the property reader and run_varnodb_method pass it on without a
// test. A connection of this kind without a client matches no provider, and qarvi_database_invoke
// refuses it with QDB4004.
bool is_varnodb(const QarviDatabaseConnection* c) {
  return c->provider_kind == QARVI_DATABASE_PROVIDER_VARNODB && c->varnodb != nullptr;
}

// Same rule as is_varnodb: a true answer means that c->postgresql may be used.
bool is_postgresql(const QarviDatabaseConnection* c) {
  return c->provider_kind == QARVI_DATABASE_PROVIDER_POSTGRESQL && c->postgresql != nullptr;
}

// SQLite is open while it has a handle; the network providers ask their client. A connection that
// fits no provider counts as closed.
bool is_open(const QarviDatabaseConnection* c) {
  if (is_postgresql(c)) return qarvi_postgresql_client_is_open(c->postgresql);
  return is_sqlite(c) ? c->handle != nullptr : is_varnodb(c) && qarvi_varnodb_client_is_open(c->varnodb);
}

// A count as an INTEGER, or as a NUMBER from 2^63 on.
YLValue count_value(uint64_t count) {
  // A count of 9223372036854775807 stays an INTEGER; one more becomes a NUMBER, since the cast to
  // int64_t could not hold it. A double that large is no longer exact to the unit.
  return count > static_cast<uint64_t>(INT64_MAX) ? yl_value_number(static_cast<double>(count))
                                                  : yl_value_integer(static_cast<int64_t>(count));
}

// The VarnoDB properties, read from the client.
bool read_varnodb_property(const QarviDatabaseConnection* c, const char* name, YLValue* result) {
  // The client is used untested, so the caller must have checked is_varnodb. False means only that
  // the name is none of these, and read_property then goes on to its remaining names.
  const QarviVarnoDBClient* client = c->varnodb;
  if (yl_ascii_iequal(name, "Host"))
    *result = yl_value_string(qarvi_varnodb_client_host(client));
  else if (yl_ascii_iequal(name, "Port"))
    *result = yl_value_integer(qarvi_varnodb_client_port(client));
  else if (yl_ascii_iequal(name, "Database"))
    *result = yl_value_string(qarvi_varnodb_client_database(client));
  else if (yl_ascii_iequal(name, "Endpoint"))
    *result = yl_value_string(qarvi_varnodb_client_endpoint(client));
  else if (yl_ascii_iequal(name, "TLS"))
    *result = yl_value_logical(qarvi_varnodb_client_tls(client));
  else if (yl_ascii_iequal(name, "RequestCount"))
    *result = count_value(qarvi_varnodb_client_request_count(client));
  else if (yl_ascii_iequal(name, "LastElapsedMs"))
    *result = yl_value_number(qarvi_varnodb_client_last_elapsed_ms(client));
  else
    return false;
  return true;
}

// The PostgreSQL properties, read from the client.
bool read_postgresql_property(const QarviDatabaseConnection* c, const char* name, YLValue* result) {
  // Relies on is_postgresql having been checked, as read_property does. Names match ignoring ASCII
  // case, so "sslmode" finds SSLMode.
  const QarviPostgreSQLClient* client = c->postgresql;
  if (yl_ascii_iequal(name, "Host"))
    *result = yl_value_string(qarvi_postgresql_client_host(client));
  else if (yl_ascii_iequal(name, "Port"))
    *result = yl_value_integer(qarvi_postgresql_client_port(client));
  else if (yl_ascii_iequal(name, "Database"))
    *result = yl_value_string(qarvi_postgresql_client_database(client));
  else if (yl_ascii_iequal(name, "Schema"))
    *result = yl_value_string(qarvi_postgresql_client_schema(client));
  else if (yl_ascii_iequal(name, "SSLMode"))
    *result = yl_value_string(qarvi_postgresql_client_sslmode(client));
  else if (yl_ascii_iequal(name, "ApplicationName"))
    *result = yl_value_string(qarvi_postgresql_client_application_name(client));
  else if (yl_ascii_iequal(name, "ReadOnly"))
    *result = yl_value_logical(qarvi_postgresql_client_read_only(client));
  else if (yl_ascii_iequal(name, "ServerVersion"))
    *result = yl_value_integer(qarvi_postgresql_client_server_version(client));
  else if (yl_ascii_iequal(name, "BackendPid"))
    *result = yl_value_integer(qarvi_postgresql_client_backend_pid(client));
  else if (yl_ascii_iequal(name, "RequestCount"))
    *result = count_value(qarvi_postgresql_client_request_count(client));
  else if (yl_ascii_iequal(name, "LastElapsedMs"))
    *result = yl_value_number(qarvi_postgresql_client_last_elapsed_ms(client));
  else
    return false;
  return true;
}

// The properties every provider answers and each provider's own; another provider's property falls
// through to "no property".
bool read_property(const QarviDatabaseConnection* c, const char* name, YLValue* result) {
  // The order matters: the names shared by all providers come first, then the provider's own
  // reader, then the two counters. Changes on a PostgreSQL connection is unknown to
  // read_postgresql_property, which answers false, and the chain goes on to find it below. File on
  // the same connection matches nothing and ends in false.
  if (yl_ascii_iequal(name, "IsOpen"))
    *result = yl_value_logical(is_open(c));
  else if (yl_ascii_iequal(name, "Provider"))
    *result = yl_value_string(c->provider);
  else if (yl_ascii_iequal(name, "Id"))
    *result = yl_value_string(c->id);
  else if (is_sqlite(c) && yl_ascii_iequal(name, "File"))
    *result = yl_value_string(c->file);
  else if (is_varnodb(c) && read_varnodb_property(c, name, result))
    return true;
  else if (is_postgresql(c) && read_postgresql_property(c, name, result))
    return true;
  else if (yl_ascii_iequal(name, "LastInsertId"))
    *result = yl_value_integer(c->last_insert_id);
  else if (yl_ascii_iequal(name, "Changes"))
    *result = yl_value_integer(c->changes);
  else
    return false;
  return true;
}

// ---- Methods ------------------------------------------------------------------------------------

enum class Method {
  Open,
  Close,
  Begin,
  Commit,
  Rollback,
  Ping,
  UseDatabase,
  Raw,
  CreateTableFromJson,
  Execute,
  Query,
  QueryOne,
  QueryValue,
  QueryTable
};

// Ties a method name to its Method. Error messages show the spelling the caller used, not this
// one.
struct MethodName {
  const char* name;
  Method method;
};

// A new method needs an entry here, a rule in arguments_fit, and a case in run_common_method or in
// the function of each provider that serves it.
constexpr MethodName kMethods[] = {
    {"Open", Method::Open},
    {"Close", Method::Close},
    {"Begin", Method::Begin},
    {"Commit", Method::Commit},
    {"Rollback", Method::Rollback},
    {"Ping", Method::Ping},
    {"UseDatabase", Method::UseDatabase},
    {"Raw", Method::Raw},
    {"CreateTableFromJson", Method::CreateTableFromJson},
    {"Execute", Method::Execute},
    {"Query", Method::Query},
    {"QueryOne", Method::QueryOne},
    {"QueryValue", Method::QueryValue},
    {"QueryTable", Method::QueryTable},
};

// The entry returned lies in the constant table, so it needs no freeing; NULL means that there is
// no such method.
const MethodName* find_method(const char* name) {
  for (const MethodName& entry : kMethods)
    if (yl_ascii_iequal(name, entry.name)) return &entry;
  return nullptr;
}

// Records QDB4001 and answers false, so a rule can read `condition || wrong_count(...)`: the error
// is stored only when the condition fails.
bool wrong_count(const char* name, QarviDatabaseError* error) {
  return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                  "DATABASE method '%s' received the wrong number of arguments", name);
}

// Works like wrong_count, but with a type error and QDB4107. Several rules also report a bad
// argument count this way: Execute without arguments gets QDB4107, not QDB4001.
bool incompatible(const char* name, QarviDatabaseError* error) {
  return qdb_fail(error, QARVI_DATABASE_TYPE_ERROR, 0, "QDB4107",
                  "DATABASE method '%s' received incompatible arguments", name);
}

bool is_kind(const YLValue& value, YLValueKind kind) {
  return value.kind == kind;
}

// The argument rules of each method: true when the call may go ahead. The network providers check a
// Query method's third argument only after opening (three_argument_rules).
bool arguments_fit(const QarviDatabaseConnection* c, Method method, const char* name, const YLValue* args,
                   size_t count, QarviDatabaseError* error) {
  // The run functions index `args` and read its logical flags on the strength of these rules, so a
  // loosened rule here needs a matching test there.
  switch (method) {
    case Method::Open:
    case Method::Close:
    case Method::Begin:
    case Method::Commit:
    case Method::Rollback:
      return count == 0 || wrong_count(name, error);
    case Method::Ping:  // a SQLite database has no server to answer
      // On SQLite the first half is false for any count, so even a Ping without arguments ends in
      // QDB4001.
      return (!is_sqlite(c) && count == 0) || wrong_count(name, error);
    case Method::UseDatabase:
    case Method::Raw:
      // The provider and the count are tested before args[0] is read. On SQLite and PostgreSQL a
      // call with one STRING is refused as well, with QDB4107.
      return (is_varnodb(c) && count == 1 && is_kind(args[0], YL_VALUE_STRING)) || incompatible(name, error);
    case Method::CreateTableFromJson:
      // The count is tested first, so args[0] and args[1] exist when their kinds are read, and
      // args[2] is looked at only when there are three. The second argument may be a STRING, an
      // ARRAY or a MAP.
      if (count < 2 || count > 3 || !is_kind(args[0], YL_VALUE_STRING) ||
          !(is_kind(args[1], YL_VALUE_STRING) || is_kind(args[1], YL_VALUE_ARRAY) ||
            is_kind(args[1], YL_VALUE_MAP)) ||
          (count == 3 && !is_kind(args[2], YL_VALUE_LOGICAL)))
        return incompatible(name, error);
      return true;
    case Method::Execute:
      // Only the statement's kind is tested. The optional second argument goes on as the
      // parameters without a check here.
      return (count >= 1 && count <= 2 && is_kind(args[0], YL_VALUE_STRING)) || incompatible(name, error);
    case Method::Query:
    case Method::QueryOne:
    case Method::QueryValue:
      // On SQLite these three take at most two arguments, so a third is a wrong count. On a
      // network provider three arguments pass this function and are refused by
      // three_argument_rules after the open.
      if (is_sqlite(c) && count == 3) return wrong_count(name, error);
      [[fallthrough]];
    case Method::QueryTable:
      if (count < 1 || count > 3 || !is_kind(args[0], YL_VALUE_STRING)) return incompatible(name, error);
      // A network provider passes at the first test. On SQLite two arguments pass at `count < 3`,
      // and three can only belong to QueryTable here, whose third must be LOGICAL: a STRING there
      // gives QDB4107.
      return !is_sqlite(c) || count < 3 || is_kind(args[2], YL_VALUE_LOGICAL) || incompatible(name, error);
  }
  // Reached only by a Method value without a case above; no error is recorded then.
  return false;
}

// What a Query method's third argument must be, checked on a network provider once it is open.
bool three_argument_rules(Method method, const char* name, const YLValue* args, size_t count,
                          QarviDatabaseError* error) {
  // With three arguments, Query, QueryOne and QueryValue fail with QDB4001, while QueryTable needs
  // a LOGICAL. After a true answer a third argument's as.logical may be read.
  if (count < 3) return true;
  if (method != Method::QueryTable) return wrong_count(name, error);
  return is_kind(args[2], YL_VALUE_LOGICAL) || incompatible(name, error);
}

// The statement text of a STRING argument; a text holding a NUL byte cannot reach SQLite whole.
bool statement_text(const YLValue& value, const char* name, const char** text, QarviDatabaseError* error) {
  *text = yl_value_string_data(&value);
  // A difference in length reveals an inner NUL: "SELECT 1" followed by a NUL and "x" has length
  // 10 but strlen 8, so it is refused with QDB4107 instead of running as "SELECT 1".
  if (*text == nullptr || std::strlen(*text) != yl_value_string_length(&value))
    return incompatible(name, error);
  return true;
}

// The methods whose rules are the same on every provider: true when `method` was one of them, with its
// outcome in *ok.
bool run_common_method(QarviDatabaseConnection* c, Method method, const YLValue* args, size_t count,
                       YLValue* result, QarviDatabaseError* error, bool* ok) {
  // The return value says only that the method was handled here; whether it worked is in *ok. The
  // caller must test both, and goes on to a provider function only after false.
  switch (method) {
    case Method::Open:
      *ok = qdb_open_connection(c, error);
      // Open answers true as its value. Close and the transaction methods set no result, so the
      // null stored by qarvi_database_invoke stays.
      if (*ok) *result = yl_value_logical(true);
      return true;
    case Method::Close:
      *ok = qdb_close_connection(c, error);
      return true;
    case Method::Begin:
      *ok = qdb_transaction(c, QDB_TRANSACTION_BEGIN, error);
      return true;
    case Method::Commit:
      *ok = qdb_transaction(c, QDB_TRANSACTION_COMMIT, error);
      return true;
    case Method::Rollback:
      *ok = qdb_transaction(c, QDB_TRANSACTION_ROLLBACK, error);
      return true;
    // arguments_fit has made sure of two arguments and of a LOGICAL third. A missing third counts
    // as false here, whereas QueryTable's flag defaults to true.
    case Method::CreateTableFromJson:
      *ok = qdb_create_table_from_json(c, &args[0], &args[1], count == 3 && args[2].as.logical != 0, result,
                                       error);
      return true;
    default:
      // *ok is left unset on this path and means nothing to the caller.
      return false;
  }
}

// Called for the four Query methods only, so the default stands for plain Query.
QdbQueryShape shape_of(Method method) {
  switch (method) {
    case Method::QueryOne:
      return QDB_QUERY_ONE;
    case Method::QueryValue:
      return QDB_QUERY_VALUE;
    case Method::QueryTable:
      return QDB_QUERY_TABLE;
    default:
      return QDB_QUERY_ROWS;
  }
}

bool run_varnodb_method(QarviDatabaseConnection* c, Method method, const char* name, const YLValue* args,
                        size_t count, YLValue* result, QarviDatabaseError* error) {
  // NULL tells the statement functions that the call gave no parameters.
  const YLValue* parameters = count >= 2 ? &args[1] : nullptr;
  const char* text = nullptr;
  // The text is tested before opening, so a refused one costs no connection. `text` stays NULL
  // only for Ping, since the argument rules demand a first argument from the other methods that
  // arrive here.
  if (count >= 1 && !statement_text(args[0], name, &text, error)) return false;
  // Each network call goes through the open function first, so a program need not call Open
  // itself.
  if (!qdb_open_connection(c, error)) return false;
  switch (method) {
    case Method::Ping:
      return qarvi_varnodb_client_ping(c->varnodb, result, error);
    case Method::UseDatabase:
      return qarvi_varnodb_client_use_database(c->varnodb, text, result, error);
    case Method::Raw:
      return qarvi_varnodb_client_request(c->varnodb, text, result, error);
    case Method::Execute:
      return qdb_varnodb_execute(c, text, parameters, result, error);
    case Method::Query:
    case Method::QueryOne:
    case Method::QueryValue:
    case Method::QueryTable:
      // The check must stand first in the &&, because it guarantees that a third argument is
      // LOGICAL before its flag is read. With fewer than three, `count < 3` makes the flag true
      // and args[2] is not touched.
      return three_argument_rules(method, name, args, count, error) &&
             qdb_varnodb_query(c, text, parameters, shape_of(method), count < 3 || args[2].as.logical != 0,
                               result, error);
    default:
      return false;  // served by run_common_method
  }
}

// Execute, the queries and Ping on a PostgreSQL connection, through its client once it is open.
bool run_postgresql_method(QarviDatabaseConnection* c, Method method, const char* name, const YLValue* args,
                           size_t count, YLValue* result, QarviDatabaseError* error) {
  // Not NULL here: qarvi_database_invoke calls this function only after is_postgresql has held.
  QarviPostgreSQLClient* client = c->postgresql;
  const YLValue* parameters = count >= 2 ? &args[1] : nullptr;
  const char* sql = nullptr;
  // Same order as in run_varnodb_method: a text with an inner NUL is refused before any connection
  // is opened.
  if (count >= 1 && !statement_text(args[0], name, &sql, error)) return false;
  if (!qdb_open_connection(c, error)) return false;
  switch (method) {
    case Method::Ping:
      return qarvi_postgresql_client_ping(client, result, error);
    case Method::Execute:
      // On failure c->changes is not touched, so the Changes property still shows its earlier
      // value.
      if (!qarvi_postgresql_client_execute(client, sql, parameters, result, error)) return false;
      // c->changes is an int32_t, so large counts are held at its top: 3000000000 rows are stored
      // as 2147483647, while the result keeps the full number. A result of another kind leaves
      // c->changes as it was.
      if (result->kind == YL_VALUE_INTEGER)
        c->changes = static_cast<int32_t>(result->as.integer > INT32_MAX ? INT32_MAX : result->as.integer);
      return true;
    case Method::Query:
    case Method::QueryOne:
    case Method::QueryValue:
    case Method::QueryTable:
      // At most one of the three method flags is true; all false means plain Query. The last flag
      // is QueryTable's optional third argument, true when absent.
      return three_argument_rules(method, name, args, count, error) &&
             qarvi_postgresql_client_query(client, sql, parameters, method == Method::QueryOne,
                                           method == Method::QueryValue, method == Method::QueryTable,
                                           count < 3 || args[2].as.logical != 0, result, error);
    default:
      return false;  // refused by the argument rules, or served by run_common_method
  }
}

// Unlike the two network functions, this one does not call qdb_open_connection: the statement
// functions get the connection in whatever state it is.
bool run_sqlite_method(QarviDatabaseConnection* c, Method method, const char* name, const YLValue* args,
                       size_t count, YLValue* result, QarviDatabaseError* error) {
  const YLValue* parameters = count >= 2 ? &args[1] : nullptr;
  const char* sql = nullptr;
  switch (method) {
    case Method::Execute:
      // statement_text has to succeed first, since it sets `sql`. The value of Execute is
      // c->changes read after the statement has run, the same number the Changes property gives.
      if (!statement_text(args[0], name, &sql, error) || !qdb_execute_statement(c, sql, parameters, error))
        return false;
      *result = yl_value_integer(c->changes);
      return true;
    case Method::Query:
      // The first flag asks for a table and the second is QueryTable's option, so Query passes
      // false for both.
      return statement_text(args[0], name, &sql, error) &&
             qdb_query_rows(c, sql, parameters, false, false, result, error);
    case Method::QueryTable:
      // A missing third argument counts as true, as on the network providers; arguments_fit has
      // already checked that a given one is LOGICAL.
      return statement_text(args[0], name, &sql, error) &&
             qdb_query_rows(c, sql, parameters, true, count < 3 || args[2].as.logical != 0, result, error);
    case Method::QueryOne:
    case Method::QueryValue:
      // Both methods share one function; the flag is true for QueryValue and false for QueryOne.
      return statement_text(args[0], name, &sql, error) &&
             qdb_query_one(c, sql, parameters, method == Method::QueryValue, result, error);
    default:
      break;  // refused by the argument rules, or served by run_common_method
  }
  return false;
}

// ---- The value family ---------------------------------------------------------------------------

// A database failure as the family's record: the code (empty: the family's default) and the message.
void report(const QarviDatabaseError& error, YLValueFamilyError* out) {
  // The message is passed through "%s", so a percent sign in it is not read as a format. When no
  // message could be allocated the status name stands in: status 9 gives "out of memory".
  yl_value_family_error_set(
      out, error.code[0] != '\0' ? error.code : nullptr, "%s",
      error.message != nullptr ? error.message : qarvi_database_status_name(error.status));
}

// Bridges the family's read to qarvi_database_get_member. The local record must be initialised
// first, because the setter looks at struct_size to decide whether there is an old message to
// free.
uint32_t family_read(const YLValue* receiver, const char* name, YLValue* result, YLValueFamilyError* out) {
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  const bool ok = qarvi_database_get_member(receiver, name, result, &error);
  // report reads the record's message, so it must run before the free below.
  if (!ok) report(error, out);
  qarvi_database_error_free(&error);
  return ok ? YL_VALUE_FAMILY_ANSWERED : YL_VALUE_FAMILY_FAILED;
}

// Same bridge as family_read, for method calls: a local record collects the failure, is translated
// by report and is then freed on both outcomes.
uint32_t family_call(YLExecutionContext* context, const YLValue* receiver, const char* name,
                     const YLValue* arguments, size_t argument_count, YLValue* result,
                     YLValueFamilyError* out) {
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  const bool ok = qarvi_database_invoke(context, receiver, name, arguments, argument_count, result, &error);
  if (!ok) report(error, out);
  qarvi_database_error_free(&error);
  return ok ? YL_VALUE_FAMILY_ANSWERED : YL_VALUE_FAMILY_FAILED;
}

// The closing NULL ends the list, so a new type name goes before it.
constexpr const char* kFamilyTypes[] = {kConnectionType, kLegacyType, kResultType, nullptr};

// ---- Crossing task boundaries -------------------------------------------------------------------

constexpr const char kCannotTransfer[] = "cannot transfer DATABASE value into async task";

// Returns the transfer to be carried to the other task, to be freed later by release_for_task. On
// failure `message` gets the record's text, or the general one when the record has none.
void* capture_for_task(const YLValue* value, char** message) {
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  QarviDatabaseTransfer* transfer = nullptr;
  if (!qarvi_database_transfer_capture(value, &transfer, &error))
    qarvi_task_message_set(message, "%s", error.message != nullptr ? error.message : kCannotTransfer);
  qarvi_database_error_free(&error);
  return transfer;
}

// Builds a new value for the receiving task from the captured settings. They are only borrowed
// here; freeing them is left to release_for_task.
YLValue materialize_in_task(YLExecutionContext* context, const void* settings, char** message) {
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  YLValue value = qarvi_database_transfer_materialize(
      context, &static_cast<const QarviDatabaseTransfer*>(settings)->settings, &error);
  // qarvi_database_value_is also compares the owner, so only a connection owned by the current
  // task passes. Whatever else came back is released before null replaces it, or it would be lost.
  if (!qarvi_database_value_is(&value)) {
    yl_value_release(&value);
    value = yl_value_null();
    qarvi_task_message_set(message, "%s", error.message != nullptr ? error.message : kCannotTransfer);
  }
  qarvi_database_error_free(&error);
  return value;
}

void release_for_task(void* settings) {
  qarvi_database_transfer_free(static_cast<QarviDatabaseTransfer*>(settings));
}

// The four functions are matched to the fields by position: test, capture, materialize, release.
constexpr qarvi::host::QarviTaskDatabaseCrossing kCrossing{qarvi_database_value_is, capture_for_task,
                                                           materialize_in_task, release_for_task};

// DATABASE values cross task boundaries from the start: this file is in every program that has the
// family (the list of value families names it).
const bool crossing_installed = (qarvi::host::transfer_install_database_crossing(&kCrossing), true);

// Bundles that declare databases get them through this layer, which is linked wherever the family is.
const bool bundle_databases_installed =
    (yl_bundle_database_initializer_install(qdb_bundle_database_initializer), true);

}  // namespace

extern "C" {

// The initialisers go by position, so they must follow the order of YLValueFamily's fields. The
// two QDB4100 pairs are the defaults for a failed read and a failed call, for when report passes a
// NULL code.
const YLValueFamily qarvi_database_value_family = {
    "DATABASE",
    YL_VALUE_FAMILY_NATIVE_RESOURCES,
    kFamilyTypes,
    nullptr,
    family_read,
    family_call,
    {"QDB4100", "database member access failed"},
    {"QDB4100", "database method invocation failed"},
    nullptr,
};

uint32_t qarvi_database_abi_version(void) {
  // The upper 16 bits are the major number and the lower 16 the minor, as the compatibility test
  // splits them: 0x10003 is major 1, minor 3.
  return 0x10003u;
}

bool qarvi_database_abi_is_compatible(uint32_t version) {
  // Accepts major 1 with minor 0 to 3: 0x10002 passes, while 0x10004 and 0x20000 are refused. The
  // limit 3 must rise together with the minor number above.
  return (version >> 16) == 1u && (version & 0xffffu) <= 3u;
}

size_t qarvi_database_provider_count(void) {
  return kProviderCount;
}

bool qarvi_database_provider_at(size_t index, QarviDatabaseProviderInfo* info) {
  // struct_size is an input: the caller sets it before the call, and a record smaller than the
  // minimum is not written to.
  if (info == nullptr || info->struct_size < QARVI_DATABASE_PROVIDER_INFO_MIN_SIZE || index >= kProviderCount)
    return false;
  // Copying the table entry overwrites struct_size, so the caller's value is set aside and put
  // back.
  const uint32_t size = info->struct_size;
  *info = kProviders[index];
  info->struct_size = size;
  return true;
}

bool qarvi_database_provider_find(const char* name, QarviDatabaseProviderInfo* info) {
  if (name == nullptr) return false;
  // These two aliases are not in the table, so they are turned into its id before the search:
  // "PGSQL" finds the entry "postgresql".
  if (yl_ascii_iequal(name, "postgres") || yl_ascii_iequal(name, "pgsql")) name = "postgresql";
  // A match hands over to qarvi_database_provider_at, so a known name still gives false when
  // `info` is NULL or too small.
  for (size_t index = 0; index < kProviderCount; ++index)
    if (yl_ascii_iequal(name, kProviders[index].id)) return qarvi_database_provider_at(index, info);
  return false;
}

bool qarvi_database_value_is(const YLValue* value) {
  return connection_of(value) != nullptr;
}

bool qarvi_database_value_is_result(const YLValue* value) {
  // There is no owner test here, unlike qarvi_database_value_is: a result is recognised in any
  // task.
  return value != nullptr && value->kind == YL_VALUE_NATIVE_RESOURCE && type_is(value, kResultType);
}

YLValue qarvi_database_create_sqlite(YLExecutionContext* context, const QarviDatabaseSpec* settings,
                                     QarviDatabaseError* error) {
  // Done before the checks, so a message from an earlier call is freed and the record holds a
  // failure only if this call sets one.
  qdb_error_reset(error);
  // Tested before the connection is created, so there is nothing to free on this path.
  if (context == nullptr) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                                      "valid SQLite database specification is required");
    return yl_value_null();
  }
  return resource_of(context, qdb_connection_create_sqlite(settings, error), error);
}

// Takes the same steps as qarvi_database_create_sqlite: reset, context test, creation, then
// resource_of, which opens the connection if its settings ask for it.
YLValue qarvi_database_create_varnodb(YLExecutionContext* context, const QarviDatabaseSpec* settings,
                                      QarviDatabaseError* error) {
  qdb_error_reset(error);
  if (context == nullptr) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                                      "valid VarnoDB database specification is required");
    return yl_value_null();
  }
  return resource_of(context, qdb_connection_create_varnodb(settings, error), error);
}

YLValue qarvi_database_create_postgresql(YLExecutionContext* context, const QarviDatabaseSpec* settings,
                                         QarviDatabaseError* error) {
  qdb_error_reset(error);
  if (context == nullptr) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                                      "valid PostgreSQL database specification is required");
    return yl_value_null();
  }
  // The creation runs first, as an argument; resource_of then owns the connection and frees it if
  // the open or the runtime value fails.
  return resource_of(context, qdb_connection_create_postgresql(settings, error), error);
}

YLValue qdb_create_database_value(YLExecutionContext* context, const QarviDatabaseSpec* settings,
                                  QarviDatabaseError* error) {
  const char* provider = settings != nullptr ? settings->provider : nullptr;
  // Names are compared ignoring ASCII case, and PostgreSQL answers to the same two aliases as in
  // qarvi_database_provider_find.
  if (yl_ascii_iequal(provider, "varnodb")) return qarvi_database_create_varnodb(context, settings, error);
  if (yl_ascii_iequal(provider, "postgresql") || yl_ascii_iequal(provider, "postgres") ||
      yl_ascii_iequal(provider, "pgsql"))
    return qarvi_database_create_postgresql(context, settings, error);
  // The last choice has no test, so a provider name that matches none of the above goes to SQLite
  // too.
  return qarvi_database_create_sqlite(context, settings, error);
}

bool qarvi_database_get_member(const YLValue* value, const char* name, YLValue* result,
                               QarviDatabaseError* error) {
  // Each failure below thus leaves null in *result. The old content is overwritten, not released,
  // so the caller must not pass a value it still has to release.
  if (result != nullptr) *result = yl_value_null();
  const QarviDatabaseConnection* connection = connection_of(value);
  if (result == nullptr || connection == nullptr || name == nullptr)
    return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                    "database and member name are required");
  // Success does not touch the error record, so the return value decides, not an older failure
  // left in the record.
  if (read_property(connection, name, result)) return true;
  // A property of another provider ends here as well: Host on a SQLite connection is QDB4008.
  return qdb_fail(error, QARVI_DATABASE_NOT_FOUND, 0, "QDB4008", "DATABASE has no property '%s'", name);
}

bool qarvi_database_invoke(YLExecutionContext*, const YLValue* value, const char* name,
                           const YLValue* arguments, size_t argument_count, YLValue* result,
                           QarviDatabaseError* error) {
  if (result != nullptr) *result = yl_value_null();
  QarviDatabaseConnection* connection = connection_of(value);
  if (result == nullptr || connection == nullptr || name == nullptr)
    return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                    "database method invocation is invalid");
  // A NULL array counts as empty whatever the count says, so no rule reads through it: Execute
  // with NULL and a count of 1 fails with QDB4107.
  if (arguments == nullptr) argument_count = 0;
  const MethodName* method = find_method(name);
  if (method == nullptr)
    return qdb_fail(error, QARVI_DATABASE_NOT_FOUND, 0, "QDB4008", "DATABASE has no method '%s'", name);
  // After this test one of the three providers holds, which lets the dispatch below end in SQLite
  // without asking again.
  if (!is_sqlite(connection) && !is_varnodb(connection) && !is_postgresql(connection))
    return qdb_fail(error, QARVI_DATABASE_PROVIDER_ERROR, 0, "QDB4004",
                    "database '%s' has no usable provider implementation", connection->id);
  // Must precede the dispatch, because the functions below index `arguments` relying on these
  // rules. The failure is already recorded, so false is enough.
  if (!arguments_fit(connection, method->method, name, arguments, argument_count, error)) return false;
  bool ok = false;
  // The shared methods are tried first. When one was handled, `ok` is the answer and no provider
  // function runs.
  if (run_common_method(connection, method->method, arguments, argument_count, result, error, &ok)) return ok;
  if (is_varnodb(connection))
    return run_varnodb_method(connection, method->method, name, arguments, argument_count, result, error);
  if (is_postgresql(connection))
    return run_postgresql_method(connection, method->method, name, arguments, argument_count, result, error);
  return run_sqlite_method(connection, method->method, name, arguments, argument_count, result, error);
}

}  // extern "C"
