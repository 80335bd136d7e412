// The SQLite provider's statement side: compiling, binding parameters by value kind, reading column
// values, and the row shapes of the query and execute operations.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "database/result_rows.h"
#include "database/sqlite_provider.h"
#include "runtime/decimal.h"

namespace {

// SQLite's result code for a count of placeholders that the parameters do not meet.
constexpr int kParameterCountCode = SQLITE_RANGE;

// Lets a unique_ptr own a compiled statement, so that an early return between compiling and
// handing over finalises it.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A statement taken from the connection's cache, handed back when the operation is done with it.
class Lease {
 public:
  // Made only after qdb_statement_take has succeeded. From then on every return path of the
  // operation gives the statement back through the destructor, error returns included.
  Lease(QarviDatabaseConnection* connection, sqlite3_stmt* statement)
      : connection_(connection), statement_(statement) {}
  ~Lease() { qdb_statement_give_back(connection_, statement_); }
  // A copy would hand the same statement back twice; for one that was not kept, that means
  // finalising it twice.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  QarviDatabaseConnection* connection_;
  sqlite3_stmt* statement_;
};

// Suffix for the count in a message: 1 gives "1 parameter", 0 and 2 give "0 parameters" and "2
// parameters".
const char* plural(int count) {
  return count == 1 ? "" : "s";
}

// Binds one element at its 1-based position: SQLite's result code, or -1 for a kind that has no SQL form.
int bind_value(sqlite3_stmt* statement, int position, const YLValue* value) {
  if (value == nullptr) return sqlite3_bind_null(statement, position);
  switch (value->kind) {
    case YL_VALUE_NULL:
      return sqlite3_bind_null(statement, position);
    case YL_VALUE_LOGICAL:
      // Any nonzero logical is stored as exactly 1, since SQL has no separate boolean storage.
      return sqlite3_bind_int(statement, position, value->as.logical != 0 ? 1 : 0);
    case YL_VALUE_INTEGER:
      return sqlite3_bind_int64(statement, position, value->as.integer);
    case YL_VALUE_NUMBER:
      return sqlite3_bind_double(statement, position, value->as.number);
    case YL_VALUE_DECIMAL: {
      // Decimals are bound as text, which keeps their digits where a double would round them.
      // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the buffer may be freed on
      // return.
      std::unique_ptr<char, decltype(&std::free)> digits(yl_decimal_to_string(value), &std::free);
      if (digits == nullptr) return SQLITE_NOMEM;
      return sqlite3_bind_text(statement, position, digits.get(), -1, SQLITE_TRANSIENT);
    }
    case YL_VALUE_STRING:
    case YL_VALUE_DATE:
    case YL_VALUE_DATETIME: {
      const size_t length = yl_value_string_length(value);
      // The bind call takes an int length, and a negative one means "up to the first NUL". A
      // string of 2147483648 bytes would turn negative in the cast, so it is refused first.
      if (length > static_cast<size_t>(INT32_MAX)) return SQLITE_TOOBIG;
      // The explicit length keeps NUL bytes inside the string, which -1 would cut off.
      return sqlite3_bind_text(statement, position, yl_value_string_data(value), static_cast<int>(length),
                               SQLITE_TRANSIENT);
    }
    default:
      // SQLite's result codes are not negative, so -1 cannot be mistaken for one. An ARRAY ends up
      // here too: a blob read as an ARRAY of bytes cannot be bound back in that form.
      return -1;
  }
}

// Checks the shape and count of the parameters before binding the first one. A failure halfway
// leaves the earlier positions bound; the callers deal with that by finalising the statement or
// clearing its bindings.
bool bind_parameters(sqlite3_stmt* statement, const YLValue* parameters, QarviDatabaseError* error) {
  // This is the highest placeholder index, not the number of placeholders written: "a = ?1 OR b =
  // ?1" expects 1, while a lone "?3" expects 3.
  const int expected = sqlite3_bind_parameter_count(statement);
  if (parameters == nullptr || parameters->kind == YL_VALUE_NULL) {
    if (expected == 0) return true;
    return qdb_fail(error, QARVI_DATABASE_SQL_ERROR, kParameterCountCode, "QDB4106",
                    "SQL statement expects %d parameter%s", expected, plural(expected));
  }
  if (parameters->kind != YL_VALUE_ARRAY) {
    return qdb_fail(error, QARVI_DATABASE_TYPE_ERROR, 0, "QDB4107",
                    "database parameters must be supplied as an ARRAY");
  }
  const size_t count = yl_array_count(parameters);
  // The match must be exact, as SQLite would silently treat an unbound placeholder as NULL. An
  // empty ARRAY passes for a statement without placeholders.
  if (count != static_cast<size_t>(expected)) {
    return qdb_fail(error, QARVI_DATABASE_SQL_ERROR, kParameterCountCode, "QDB4106",
                    "SQL statement expects %d parameter%s but received %zu", expected, plural(expected),
                    count);
  }
  for (int position = 1; position <= expected; ++position) {
    // Placeholders count from 1 and array elements from 0, so position 1 takes element 0.
    const YLValue* element = yl_array_at(parameters, static_cast<size_t>(position - 1));
    const int result = bind_value(statement, position, element);
    if (result == -1) {
      // Reading the element's kind is valid here: a null element was bound as NULL and never
      // yields -1.
      return qdb_fail(error, QARVI_DATABASE_TYPE_ERROR, 0, "QDB4107",
                      "cannot bind Qarvi %s value as SQLite parameter %d", yl_value_kind_name(element->kind),
                      position);
    }
    if (result != SQLITE_OK) {
      return qdb_fail(error, QARVI_DATABASE_SQL_ERROR, result, "QDB4106",
                      "SQLite parameter %d binding failed: %s", position, sqlite3_errstr(result));
    }
  }
  return true;
}

// Reads the handle's current error text, so it has to run before another SQLite call on that
// handle replaces it. In the callers the lease is still held while the message is built.
bool step_failed(QarviDatabaseConnection* c, const char* what, int result, QarviDatabaseError* error) {
  return qdb_fail(error, QARVI_DATABASE_SQL_ERROR, result, "QDB4106", "SQLite %s failed for '%s': %s", what,
                  c->id, sqlite3_errmsg(c->handle));
}

using qarvi::database::ColumnNames;
using qarvi::database::header_row;

// The column names of a statement, made once per query and shared by every row.
bool read_names(sqlite3_stmt* statement, ColumnNames* names) {
  return names->read(sqlite3_column_count(statement),
                     [statement](int column) { return sqlite3_column_name(statement, column); });
}

// The current row as a MAP from column name to value.
bool map_row(sqlite3_stmt* statement, const ColumnNames& names, YLValue* row) {
  return qarvi::database::map_row(
      names, [statement](int column, YLValue* value) { return qdb_column_value(statement, column, value); },
      row);
}

// The current row as an ARRAY of its values in column order.
bool array_row(sqlite3_stmt* statement, YLValue* row) {
  return qarvi::database::array_row(
      sqlite3_column_count(statement),
      [statement](int column, YLValue* value) { return qdb_column_value(statement, column, value); }, row);
}

bool out_of_memory(QarviDatabaseError* error, const char* what) {
  return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009", "cannot allocate %s", what);
}

}  // namespace

// Compiled statements of one SQLite handle by their full text (the key: a compiled statement keeps only
// the text of its first statement). A statement in use stays in its entry, marked busy, so a second use
// of the same text meanwhile compiles a statement of its own.
struct QdbStatementCache {
  struct Entry {
    // The cache's own malloc'd copy of the text, freed together with the entry.
    char* sql;
    sqlite3_stmt* statement;
    // The clock value at the last keep or give-back; the smallest among the idle entries is
    // evicted first.
    uint64_t last_used;
    bool busy;
  };
  static constexpr size_t kCapacity = 16;
  Entry entries[kCapacity];
  size_t count;
  // A counter of uses, not a time: it only orders the entries by recency.
  uint64_t clock;
};

namespace {

// Finds an idle statement by exact text, so "SELECT 1" and "select 1" are two entries. A cache not
// yet made counts as empty. The caller must mark the entry busy itself.
QdbStatementCache::Entry* cached(QdbStatementCache* cache, const char* sql) {
  for (size_t i = 0; cache != nullptr && i < cache->count; ++i)
    if (!cache->entries[i].busy && std::strcmp(cache->entries[i].sql, sql) == 0) return &cache->entries[i];
  return nullptr;
}

// Keeps a new statement for its text, busy; when every entry is busy it is not kept (and is finalised
// when handed back). Allocation failures only mean the statement is not kept.
void keep(QarviDatabaseConnection* c, const char* sql, sqlite3_stmt* statement) {
  if (c->statements == nullptr) {
    // Zeroed memory is a valid empty cache: count 0, clock 0.
    c->statements = static_cast<QdbStatementCache*>(std::calloc(1, sizeof(QdbStatementCache)));
    if (c->statements == nullptr) return;
  }
  QdbStatementCache* cache = c->statements;
  QdbStatementCache::Entry* slot = nullptr;
  if (cache->count < QdbStatementCache::kCapacity) {
    slot = &cache->entries[cache->count];
  } else {
    // Busy entries are passed over, as their statements are still being stepped. With last_used 7,
    // 3 (busy) and 5, the entry with 5 is chosen.
    for (QdbStatementCache::Entry& entry : cache->entries)
      if (!entry.busy && (slot == nullptr || entry.last_used < slot->last_used)) slot = &entry;
    if (slot == nullptr) return;
  }
  const size_t length = std::strlen(sql);
  // The key is copied before anything is evicted or counted, so a failed allocation leaves the
  // cache as it was.
  auto* key = static_cast<char*>(std::malloc(length + 1));
  if (key == nullptr) return;
  std::memcpy(key, sql, length + 1);
  // Tells a fresh slot from an evicted one. Only an evicted slot holds an old statement and key to
  // release before it is overwritten.
  if (slot == &cache->entries[cache->count]) {
    ++cache->count;
  } else {
    sqlite3_finalize(slot->statement);
    std::free(slot->sql);
  }
  *slot = QdbStatementCache::Entry{key, statement, ++cache->clock, true};
}

}  // namespace

extern "C" {

bool qdb_statement_take(QarviDatabaseConnection* c, const char* sql, const YLValue* parameters,
                        sqlite3_stmt** statement, QarviDatabaseError* error) {
  if (statement != nullptr) *statement = nullptr;
  // Unusable arguments go to qdb_prepare, which reports them, so both entry points give the same
  // error and the lookup below never compares a null text.
  if (sql == nullptr || sql[0] == '\0' || statement == nullptr)
    return qdb_prepare(c, sql, parameters, statement, error);
  if (!qdb_open_connection(c, error)) return false;
  QdbStatementCache::Entry* entry = cached(c->statements, sql);
  if (entry == nullptr) {
    if (!qdb_prepare(c, sql, parameters, statement, error)) return false;
    // Runs after binding succeeded, so a statement whose parameters were refused is never kept.
    // Whether it was kept does not matter to the caller, who hands it back either way.
    keep(c, sql, *statement);
    return true;
  }
  // Marked before binding, so that a failed bind can go through the normal give-back, which drops
  // the partial bindings and frees the entry for the next use.
  entry->busy = true;
  if (!bind_parameters(entry->statement, parameters, error)) {
    qdb_statement_give_back(c, entry->statement);
    return false;
  }
  *statement = entry->statement;
  return true;
}

void qdb_statement_give_back(QarviDatabaseConnection* c, sqlite3_stmt* statement) {
  if (statement == nullptr) return;
  QdbStatementCache* cache = c->statements;
  // The search is by pointer, not by text, because two entries can hold the same text when one was
  // busy while the other was compiled.
  for (size_t i = 0; cache != nullptr && i < cache->count; ++i) {
    QdbStatementCache::Entry& entry = cache->entries[i];
    if (entry.statement != statement) continue;
    // Resetting ends the execution even when rows remain, which releases the locks it held. The
    // returned code only repeats an earlier step's failure, so it is ignored.
    sqlite3_reset(statement);
    // A reset alone keeps the bound values; clearing them releases SQLite's copies of strings that
    // may be large.
    sqlite3_clear_bindings(statement);
    entry.busy = false;
    entry.last_used = ++cache->clock;
    return;
  }
  // Not in the cache, because keep found no room or no memory: this was its only use.
  sqlite3_finalize(statement);
}

// Finalises busy entries as well, so no lease may be outstanding when this runs. The cache is made
// again by the next statement kept.
void qdb_statement_cache_clear(QarviDatabaseConnection* c) {
  QdbStatementCache* cache = c->statements;
  if (cache == nullptr) return;
  for (size_t i = 0; i < cache->count; ++i) {
    sqlite3_finalize(cache->entries[i].statement);
    std::free(cache->entries[i].sql);
  }
  std::free(cache);
  c->statements = nullptr;
}

bool qdb_prepare(QarviDatabaseConnection* c, const char* sql, const YLValue* parameters,
                 sqlite3_stmt** statement, QarviDatabaseError* error) {
  if (statement != nullptr) *statement = nullptr;
  if (sql == nullptr || sql[0] == '\0' || statement == nullptr) {
    return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001", "database SQL text is required");
  }
  if (!qdb_open_connection(c, error)) return false;
  sqlite3_stmt* compiled = nullptr;
  // No tail pointer is asked for, so text after the first statement is ignored: "SELECT 1; SELECT
  // 2" runs only the first.
  const int result = sqlite3_prepare_v2(c->handle, sql, -1, &compiled, nullptr);
  if (result != SQLITE_OK) {
    return qdb_fail(error, QARVI_DATABASE_SQL_ERROR, result, "QDB4106", "SQLite prepare failed for '%s': %s",
                    c->id, sqlite3_errmsg(c->handle));
  }
  // Blanks and comments compile to no statement at all: there is nothing to run.
  if (compiled == nullptr) {
    return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001", "database SQL text is required");
  }
  // Owns the statement while the parameters are bound; a refused parameter finalises it, and
  // success releases it to the caller.
  Statement owned(compiled);
  if (!bind_parameters(compiled, parameters, error)) return false;
  *statement = owned.release();
  return true;
}

bool qdb_column_value(sqlite3_stmt* statement, int column, YLValue* value) {
  *value = yl_value_null();
  // The type is asked for before any value is read, since SQLite leaves it undefined after a
  // conversion. It belongs to this row's value, so one column can give different kinds in
  // different rows.
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      *value = yl_value_integer(sqlite3_column_int64(statement, column));
      return true;
    case SQLITE_FLOAT:
      *value = yl_value_number(sqlite3_column_double(statement, column));
      return true;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      // Must follow sqlite3_column_text: that call may convert the value to UTF-8, and the byte
      // count has to describe the converted text.
      const int length = sqlite3_column_bytes(statement, column);
      return (text != nullptr || length == 0) &&
             yl_value_try_string_n(nullptr, text, static_cast<size_t>(length), value);
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
      const int length = sqlite3_column_bytes(statement, column);
      // SQLite returns a null pointer for a blob of zero length, so null with length 0 is an empty
      // ARRAY and not a failure.
      return (bytes != nullptr || length == 0) &&
             yl_value_try_array_of_octets(nullptr, bytes, static_cast<size_t>(length), value);
    }
    // SQL NULL: the value was already set to NULL at the top.
    default:
      return true;
  }
}

// Writes the result only on full success; on failure the rows gathered so far are released and the
// caller's slot is left untouched.
bool qdb_query_rows(QarviDatabaseConnection* c, const char* sql, const YLValue* parameters, bool table,
                    bool header, YLValue* result, QarviDatabaseError* error) {
  sqlite3_stmt* compiled = nullptr;
  if (!qdb_statement_take(c, sql, parameters, &compiled, error)) return false;
  Lease statement(c, compiled);
  // The first step comes before the column names: a kept statement compiled before a schema change is
  // compiled again by it, and only then names the columns the rows have.
  int step = sqlite3_step(compiled);
  if (step != SQLITE_ROW && step != SQLITE_DONE) return step_failed(c, "query", step, error);
  YLValue rows = yl_value_array();
  // A failed allocation shows as a value of another kind, not as a separate error.
  if (rows.kind != YL_VALUE_ARRAY) return out_of_memory(error, "query result");
  ColumnNames names;
  if (!read_names(compiled, &names)) {
    yl_value_release(&rows);
    return out_of_memory(error, table && header ? "query header" : "query result");
  }
  // The header is added even when no row follows: a table query with a header gives 1 element for
  // no rows and 3 for two rows.
  if (table && header) {
    YLValue row = yl_value_null();
    if (!header_row(names, &row) || !yl_array_append(&rows, row)) {
      yl_value_release(&rows);
      return out_of_memory(error, "query header");
    }
  }
  // Starts from the step already taken above, so the first row is not skipped. An error in a later
  // step discards the whole result instead of returning part of it.
  for (; step != SQLITE_DONE; step = sqlite3_step(compiled)) {
    if (step != SQLITE_ROW) {
      yl_value_release(&rows);
      return step_failed(c, "query", step, error);
    }
    YLValue row = yl_value_null();
    const bool made = table ? array_row(compiled, &row) : map_row(compiled, names, &row);
    if (!made || !yl_array_append(&rows, row)) {
      yl_value_release(&rows);
      return out_of_memory(error, "query result");
    }
  }
  *result = rows;
  return true;
}

bool qdb_query_one(QarviDatabaseConnection* c, const char* sql, const YLValue* parameters, bool value,
                   YLValue* result, QarviDatabaseError* error) {
  sqlite3_stmt* compiled = nullptr;
  if (!qdb_statement_take(c, sql, parameters, &compiled, error)) return false;
  Lease statement(c, compiled);
  // The only step taken; the lease's reset then abandons any further rows.
  const int step = sqlite3_step(compiled);
  // No row gives NULL, the same result as a first column that holds SQL NULL when a single value
  // is asked for.
  if (step == SQLITE_DONE) {
    *result = yl_value_null();
    return true;
  }
  if (step != SQLITE_ROW) return step_failed(c, "query", step, error);
  YLValue row = yl_value_null();
  bool made = false;
  if (value) {
    // A row without columns leaves the value NULL, as there is no column 0 to read.
    made = sqlite3_column_count(compiled) == 0 || qdb_column_value(compiled, 0, &row);
  } else {
    ColumnNames names;
    // The names are read after the step here too, so they match the row when the step recompiled
    // the statement.
    made = read_names(compiled, &names) && map_row(compiled, names, &row);
  }
  if (!made) return out_of_memory(error, "query row");
  *result = row;
  return true;
}

bool qdb_execute_statement(QarviDatabaseConnection* c, const char* sql, const YLValue* parameters,
                           QarviDatabaseError* error) {
  sqlite3_stmt* compiled = nullptr;
  if (!qdb_statement_take(c, sql, parameters, &compiled, error)) return false;
  Lease statement(c, compiled);
  // Starting at SQLITE_ROW makes the loop step at least once. Rows, such as those of INSERT ...
  // RETURNING, are passed over until the statement finishes.
  int step = SQLITE_ROW;
  while (step == SQLITE_ROW) step = sqlite3_step(compiled);
  if (step != SQLITE_DONE) return step_failed(c, "execute", step, error);
  // Read only after completion, so a failed statement leaves the previous numbers in place. SQLite
  // changes this count only for INSERT, UPDATE and DELETE: a CREATE TABLE after an UPDATE of 3
  // rows still reports 3.
  c->changes = sqlite3_changes(c->handle);
  // Likewise kept by the handle: a statement that inserts nothing leaves the row id of an earlier
  // insert here.
  c->last_insert_id = sqlite3_last_insert_rowid(c->handle);
  return true;
}

}  // extern "C"
