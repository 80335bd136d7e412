// VarnoDB connections: creation from settings, the opening rule that refuses to reconnect under a lost
// transaction, and the shapes of query results.
#include "database/varno_connection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/varno_client.h"
#include "database/varno_statement.h"
#include "runtime/platform.h"

namespace {

// Binds a database connection record to a VarnoDB client and reshapes the client's answers for
// callers. Creation checks and copies the settings, then builds a closed client from the copies. A
// query sends its bound statement, locates the rows in the answer and builds rows, one row, a
// single value or a table from them, before the answer is released. Opening depends on two pieces
// of state, the transaction flag of the connection and the open socket of the client: a set flag
// with a closed client blocks reconnecting.
bool empty(const char* text) {
  return text == nullptr || text[0] == '\0';
}

// struct_size is tested before the other fields, so a shorter structure is not read past its end.
// The rules are stricter than the client's own: database and username must be given here, although
// the client could do without either.
bool valid_varnodb_spec(const QarviDatabaseSpec* settings) {
  return settings != nullptr && settings->struct_size >= QARVI_DATABASE_SPEC_STRUCT_SIZE &&
         !empty(settings->id) && yl_ascii_iequal(settings->provider, "varnodb") && !empty(settings->host) &&
         !empty(settings->database) && !empty(settings->username);
}

// Copies each text, so the caller's settings may go away afterwards. Provider is stored as
// "varnodb" however it was spelled. On a failed copy the remaining slots keep their zeros from
// calloc.
bool copy_varnodb_settings(QarviDatabaseConnection* c, const QarviDatabaseSpec* settings) {
  c->provider_kind = QARVI_DATABASE_PROVIDER_VARNODB;
  c->auto_open = settings->auto_open;
  c->port = settings->port;
  c->tls = settings->tls;
  c->verify_tls = settings->verify_tls;
  c->connect_timeout_ms = settings->connect_timeout_ms;
  c->query_timeout_ms = settings->query_timeout_ms;
  c->max_message_bytes = settings->max_message_bytes;
  return qdb_copy_text(&c->id, settings->id) && qdb_copy_text(&c->provider, "varnodb") &&
         qdb_copy_text(&c->module, settings->module) &&
         qdb_copy_text(&c->endpoint, empty(settings->endpoint) ? "server" : settings->endpoint) &&
         qdb_copy_text(&c->host, settings->host) && qdb_copy_text(&c->database, settings->database) &&
         qdb_copy_text(&c->username, settings->username) && qdb_copy_text(&c->password, settings->password) &&
         qdb_copy_text(&c->ca_file, settings->ca_file) &&
         qdb_copy_text(&c->tls_server_name, settings->tls_server_name) &&
         qdb_copy_text(&c->client_certificate, settings->client_certificate) &&
         qdb_copy_text(&c->client_key, settings->client_key);
}

// The texts are borrowed from the connection, which is enough because the client makes its own
// copies. Zero numbers pass through unchanged for the client to replace by defaults, and the query
// time-out becomes its request time-out.
QarviVarnoDBClientConfig client_config(const QarviDatabaseConnection* c) {
  QarviVarnoDBClientConfig config{};
  config.host = c->host;
  config.port = c->port;
  config.endpoint = c->endpoint;
  config.database = c->database;
  config.username = c->username;
  config.password = c->password;
  config.tls = c->tls;
  config.verify_tls = c->verify_tls;
  config.ca_file = c->ca_file;
  config.tls_server_name = c->tls_server_name;
  config.client_certificate = c->client_certificate;
  config.client_key = c->client_key;
  config.connect_timeout_ms = c->connect_timeout_ms;
  config.request_timeout_ms = c->query_timeout_ms;
  config.max_message_bytes = c->max_message_bytes;
  return config;
}

// ---- Result shapes ------------------------------------------------------------------------------

bool put(YLValue* map, const char* key, YLValue value) {
  return yl_map_set(map, yl_value_string(key), value);
}

// One answer row as a MAP: a MAP row is shared, an ARRAY row's elements are named by the column list,
// anything else is {"value": row}; no row is the empty MAP.
bool map_row(const YLValue* row, const YLValue* columns, YLValue* out) {
  // A MAP row keeps its own keys; the column list plays no part.
  if (row != nullptr && row->kind == YL_VALUE_MAP) {
    *out = yl_value_copy(*row);
    return true;
  }
  *out = yl_value_map();
  if (out->kind != YL_VALUE_MAP) return false;
  if (row == nullptr) return true;
  // A plain row of 5 becomes {"value":5}.
  if (row->kind != YL_VALUE_ARRAY) return put(out, "value", yl_value_copy(*row));
  const size_t count = yl_array_count(row);
  for (size_t i = 0; i < count; ++i) {
    char name[QDB_VARNODB_COLUMN_NAME_SIZE];
    // Names go by position: with columns id and name, the row [7,"x"] becomes {"id":7,"name":"x"}.
    qdb_varnodb_column_name(columns, i, name);
    if (!put(out, name, yl_value_copy(*yl_array_at(row, i)))) return false;
  }
  return true;
}

// Builds every shape but the table. For the rows [7,"x"] and [8,"y"], QDB_QUERY_ROWS gives both as
// MAPs, QDB_QUERY_ONE the first MAP, and the remaining shape its first value, 7. Without rows the
// first gives an empty ARRAY and the others NULL.
bool query_rows(const QdbVarnoRowSet* set, QdbQueryShape shape, YLValue* result) {
  const size_t count = set != nullptr ? yl_array_count(set->rows) : 0;
  if (shape != QDB_QUERY_ROWS) {
    // Relies on qdb_varnodb_query having set *result to NULL already.
    if (count == 0) return true;  // NULL
    YLValue row = yl_value_null();
    if (!map_row(yl_array_at(set->rows, 0), set->columns, &row)) return false;
    if (shape == QDB_QUERY_ONE) {
      *result = row;
      return true;
    }
    // The entry is borrowed from row, so its value is copied before row is released. An empty MAP
    // has no first entry and gives NULL.
    const YLMapEntry* first = yl_map_entry_at(&row, 0);
    *result = first != nullptr ? yl_value_copy(first->value) : yl_value_null();
    yl_value_release(&row);
    return true;
  }
  YLValue rows = yl_value_array();
  if (rows.kind != YL_VALUE_ARRAY) return false;
  for (size_t i = 0; i < count; ++i) {
    YLValue row = yl_value_null();
    if (!map_row(yl_array_at(set->rows, i), set->columns, &row) || !yl_array_append(&rows, row)) {
      yl_value_release(&rows);
      return false;
    }
  }
  *result = rows;
  return true;
}

// The column names of a table result: the column list, else the first row's keys, positions or "value".
bool table_names(const QdbVarnoRowSet* set, YLValue* names) {
  *names = yl_value_array();
  if (names->kind != YL_VALUE_ARRAY) return false;
  if (set == nullptr) return true;
  char name[QDB_VARNODB_COLUMN_NAME_SIZE];
  // The column list comes first, so a result without rows still has names for its header.
  if (set->columns != nullptr && set->columns->kind == YL_VALUE_ARRAY) {
    for (size_t i = 0; i < yl_array_count(set->columns); ++i) {
      qdb_varnodb_column_name(set->columns, i, name);
      if (!yl_array_append(names, yl_value_string(name))) return false;
    }
    return true;
  }
  // Only the first row is consulted; keys that appear in later rows alone get no column.
  const YLValue* first = yl_array_at(set->rows, 0);
  if (first == nullptr) return true;
  if (first->kind == YL_VALUE_MAP) {
    for (size_t i = 0; i < yl_map_count(first); ++i) {
      const YLValue& key = yl_map_entry_at(first, i)->key;
      if (!yl_array_append(names,
                           key.kind == YL_VALUE_STRING ? yl_value_copy(key) : yl_value_string("column")))
        return false;
    }
    return true;
  }
  if (first->kind != YL_VALUE_ARRAY) return yl_array_append(names, yl_value_string("value"));
  for (size_t i = 0; i < yl_array_count(first); ++i) {
    // Positions count from 1, so a first row of two elements gives column1 and column2.
    std::snprintf(name, sizeof name, "column%zu", i + 1);
    if (!yl_array_append(names, yl_value_string(name))) return false;
  }
  return true;
}

// One answer row as an ARRAY in the order of the column names.
bool array_row(const YLValue* row, const YLValue* names, YLValue* out) {
  // An ARRAY row is taken element by element in its own order; its length is not matched to the
  // number of names.
  if (row != nullptr && row->kind == YL_VALUE_ARRAY) {
    *out = yl_value_array();
    if (out->kind != YL_VALUE_ARRAY) return false;
    for (size_t i = 0; i < yl_array_count(row); ++i)
      if (!yl_array_append(out, yl_value_copy(*yl_array_at(row, i)))) return false;
    return true;
  }
  *out = yl_value_array();
  if (out->kind != YL_VALUE_ARRAY) return false;
  if (row == nullptr) return yl_array_append(out, yl_value_null());
  if (row->kind != YL_VALUE_MAP) return yl_array_append(out, yl_value_copy(*row));
  // Walking the names rather than the map keeps values under their headers whatever the key order.
  // With names id and name, the row {"name":"x"} becomes [NULL,"x"].
  for (size_t i = 0; i < yl_array_count(names); ++i) {
    const YLValue* value = yl_map_get(row, yl_array_at(names, i));
    if (!yl_array_append(out, value != nullptr ? yl_value_copy(*value) : yl_value_null())) return false;
  }
  return true;
}

// Collects the names even when no header is wanted, because array_row needs them to order MAP
// rows. Without a row set the result is an empty ARRAY, with no header either.
bool query_table(const QdbVarnoRowSet* set, bool header, YLValue* result) {
  YLValue names = yl_value_null();
  YLValue rows = yl_value_array();
  bool ok = rows.kind == YL_VALUE_ARRAY && table_names(set, &names);
  // The header is simply the first row: columns id and name with one row give
  // [["id","name"],[7,"x"]].
  if (ok && set != nullptr && header && yl_array_count(&names) > 0)
    ok = yl_array_append(&rows, yl_value_copy(names));
  const size_t count = set != nullptr ? yl_array_count(set->rows) : 0;
  // The loop ends at the first failure; the rows gathered so far are then released and *result is
  // left alone.
  for (size_t i = 0; ok && i < count; ++i) {
    YLValue row = yl_value_null();
    ok = array_row(yl_array_at(set->rows, i), &names, &row) && yl_array_append(&rows, row);
    if (!ok) yl_value_release(&row);
  }
  yl_value_release(&names);
  if (!ok) {
    yl_value_release(&rows);
    return false;
  }
  *result = rows;
  return true;
}

}  // namespace

extern "C" {

// Returns a connection whose client is still closed; auto_open is only stored here. Each failure
// after the allocation frees the connection with what it holds.
QarviDatabaseConnection* qdb_connection_create_varnodb(const QarviDatabaseSpec* settings,
                                                       QarviDatabaseError* error) {
  if (!valid_varnodb_spec(settings)) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                                      "valid VarnoDB database specification is required");
    return nullptr;
  }
  auto* connection = static_cast<QarviDatabaseConnection*>(std::calloc(1, sizeof(QarviDatabaseConnection)));
  if (connection == nullptr) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                                      "cannot allocate VarnoDB connection '%s'", settings->id);
    return nullptr;
  }
  if (!copy_varnodb_settings(connection, settings)) {
    qdb_connection_free(connection);
    qarvi_database_error_set_internal(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                                      "cannot retain VarnoDB connection configuration");
    return nullptr;
  }
  const QarviVarnoDBClientConfig config = client_config(connection);
  // The client applies its own checks, so an endpoint such as "proxy" is refused at this point. It
  // has filled the error by then, which is why the branch below only frees.
  connection->varnodb = qarvi_varnodb_client_create(&config, error);
  if (connection->varnodb == nullptr) {
    qdb_connection_free(connection);
    return nullptr;
  }
  return connection;
}

// True when the flag says a transaction is running but the client has closed, for example after a
// failed send. Both arguments of the test are local, so nothing is sent.
bool qdb_varnodb_transaction_lost(const QarviDatabaseConnection* connection) {
  return connection->in_transaction && !qarvi_varnodb_client_is_open(connection->varnodb);
}

// Without this check the client would quietly reconnect, and later statements would run in a new
// session outside the transaction the caller believes is active. The refusal lasts until
// in_transaction is cleared.
bool qdb_varnodb_open(QarviDatabaseConnection* connection, QarviDatabaseError* error) {
  if (qdb_varnodb_transaction_lost(connection)) {
    return qdb_fail(
        error, QARVI_DATABASE_RUNTIME_ERROR, 0, "QDB4010",
        "the connection of VarnoDB database '%s' was lost inside a transaction; Rollback or Close "
        "ends it before the database is used again",
        connection->id);
  }
  return qarvi_varnodb_client_open(connection->varnodb, error);
}

// Sends the statement, then picks the builder by shape; `header` matters only for tables. An
// answer without rows is still a success, and a failure leaves *result NULL.
bool qdb_varnodb_query(QarviDatabaseConnection* connection, const char* sql, const YLValue* parameters,
                       QdbQueryShape shape, bool header, YLValue* result, QarviDatabaseError* error) {
  *result = yl_value_null();
  YLValue answer = yl_value_null();
  if (!qdb_varnodb_send_bound(connection, sql, parameters, &answer, error)) return false;
  QdbVarnoRowSet set{};
  const bool has_rows = qdb_varnodb_find_rows_in_map(&answer, &set);
  const bool table = shape == QDB_QUERY_TABLE;
  const bool made = table ? query_table(has_rows ? &set : nullptr, header, result)
                          : query_rows(has_rows ? &set : nullptr, shape, result);
  // Released only now because the row set refers to values inside the answer; the finished result
  // holds its own copies.
  yl_value_release(&answer);
  if (made) return true;
  return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                  table ? "cannot allocate VarnoDB table result" : "cannot allocate VarnoDB query result");
}

}  // extern "C"
