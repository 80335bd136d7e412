// The SQLite provider under a connection: creation from settings, open modes, pragmas, the busy
// time-out, the initialization script (also for "file:" URIs), binding by kind, column values, the row
// shapes, transactions, and files that the sqlite3 command writes and reads.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/connection.h"
#include "database/sqlite_provider.h"
#include "database/support/temp_directory.h"
#include "runtime/decimal.h"
#include "runtime/platform.h"
#include "support/entered_runtime.h"
#include "support/process_runner.h"

namespace {

using fixture::Held;
using fixture::TempDirectory;

// Valid settings that each test alters as it needs. The fields not set here are null or zero, so
// creation picks the open, journal and synchronous modes. The file name is borrowed and must live
// until the connection has been created.
QarviDatabaseSpec sqlite_spec(const char* file) {
  QarviDatabaseSpec settings{};
  settings.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
  settings.id = "main";
  settings.provider = "sqlite";
  settings.module = "app";
  settings.file = file;
  settings.create_parent_directory = 1;
  settings.foreign_keys = 1;
  settings.busy_timeout_ms = 5000;
  return settings;
}

// A caller's error record, freed with the test.
struct Error {
  QarviDatabaseError record{};
  Error() { qarvi_database_error_init(&record); }
  ~Error() { qarvi_database_error_free(&record); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  // Overloaded so that tests can write &error where the C functions want a record pointer. Taking
  // the address of the wrapper itself with & is therefore not possible.
  QarviDatabaseError* operator&() { return &record; }
  // The message pointer is null until an error has been recorded, and a std::string must not be
  // built from null.
  std::string message() const { return record.message != nullptr ? record.message : "<none>"; }
};

// A connection released as a DATABASE value's finalizer releases it.
struct Connection {
  QarviDatabaseConnection* c = nullptr;
  explicit Connection(const QarviDatabaseSpec& settings) {
    Error error;
    c = qdb_connection_create_sqlite(&settings, &error);
    // A constructor cannot use the ASSERT macros, which return from the function. A failed
    // creation is reported here and leaves c null, so a test that reads the fields checks c first.
    EXPECT_NE(c, nullptr) << error.message();
  }
  ~Connection() { qdb_connection_free(c); }
  // Not copyable, since two wrappers would free the same connection.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  QarviDatabaseConnection* operator->() const { return c; }
  // Lets the wrapper be passed directly to the C functions. Ownership stays with the wrapper.
  operator QarviDatabaseConnection*() const { return c; }
};

// The sqlite3 command, found on PATH.
std::string sqlite3_command() {
  const char* path = std::getenv("PATH");
  // Directories are tried in PATH order and the first executable match wins, as a shell would
  // choose it. Without a PATH only /usr/bin is searched.
  std::stringstream directories(path != nullptr ? path : "/usr/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/sqlite3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // An empty result means not found; run_sqlite3 turns it into a test failure that says how to
  // install the command.
  return {};
}

// Runs the SQL in a separate process on the database file, so it sees what has been committed
// there and nothing of the provider's own state. That makes it an independent check of what was
// stored.
fixture::ProcessResult run_sqlite3(const std::string& file, const std::string& sql) {
  const std::string command = sqlite3_command();
  EXPECT_FALSE(command.empty()) << "the sqlite3 command is not installed (scripts/setup-deps.sh installs it)";
  return fixture::run_process(command, {"-batch", file, sql});
}

// Common helpers for the provider tests. Values returned by value_of and array_of belong to the
// caller, who puts them in a Held. The integer and text helpers release the value themselves and
// hand back plain C++ types.
class SqliteProviderTest : public fixture::EnteredRuntime {
 protected:
  // Runs SQL that must succeed.
  void exec(QarviDatabaseConnection* c, const char* sql) {
    Error error;
    // A failed ASSERT leaves this helper but not the test that called it, so the test continues
    // with the statement undone.
    ASSERT_TRUE(qdb_execute_sql(c, sql, &error)) << error.message();
  }
  // An ARRAY of the values, taken over.
  static YLValue array_of(std::vector<YLValue> values) {
    YLValue array = yl_value_array();
    // The array takes over each value, so the caller must not release them. A value it wants to
    // keep goes in as a yl_value_copy.
    for (YLValue v : values) EXPECT_TRUE(yl_array_append(&array, v));
    return array;
  }
  // The first column of the first row, which must exist.
  YLValue value_of(QarviDatabaseConnection* c, const char* sql, const YLValue* parameters = nullptr) {
    Error error;
    YLValue result = yl_value_null();
    // The true asks for the bare value of the first column; with false the same function returns
    // the row as a MAP. Because the connection opens on first use, tests can call this without
    // opening it.
    EXPECT_TRUE(qdb_query_one(c, sql, parameters, true, &result, &error)) << error.message();
    return result;
  }
  int64_t integer_of(QarviDatabaseConnection* c, const char* sql) {
    Held value(value_of(c, sql));
    EXPECT_EQ(value.get().kind, YL_VALUE_INTEGER) << sql;
    // The kind is expected first because reading the integer member of another kind of value would
    // give a meaningless number.
    return value.get().as.integer;
  }
  std::string text_of(QarviDatabaseConnection* c, const char* sql, const YLValue* parameters = nullptr) {
    Held value(value_of(c, sql, parameters));
    // Built from pointer and length, not from a C string, so a NUL byte inside the text does not
    // cut it short.
    return std::string(yl_value_string_data(value.ptr()), yl_value_string_length(value.ptr()));
  }
  static const YLValue* field(const YLValue& map, const char* name) {
    Held key(yl_value_string(name));
    // The result points into the map and is valid while the map lives. The key serves for the
    // lookup alone and is released on return.
    return yl_map_get(&map, key.ptr());
  }

  // A new directory for each test. As a fixture member it outlives the test's local connections,
  // so they are closed before it goes.
  TempDirectory directory_;
};

// ---- Creation ------------------------------------------------------------------------------------

TEST_F(SqliteProviderTest, CreationRequiresAValidSpecification) {
  // Each case changes one setting of an otherwise valid spec, so the refusal can be put down to
  // that setting. The checks cover the record's size, missing names, a foreign provider and mode
  // words outside the accepted ones.
  struct Case {
    const char* name;
    void (*change)(QarviDatabaseSpec*);
  };
  const Case cases[] = {
      {"small record", [](QarviDatabaseSpec* s) { s->struct_size = 247; }},
      {"no id", [](QarviDatabaseSpec* s) { s->id = ""; }},
      {"no file", [](QarviDatabaseSpec* s) { s->file = nullptr; }},
      {"other provider", [](QarviDatabaseSpec* s) { s->provider = "postgresql"; }},
      {"no provider", [](QarviDatabaseSpec* s) { s->provider = nullptr; }},
      {"open mode", [](QarviDatabaseSpec* s) { s->open_mode = "create"; }},
      {"journal mode", [](QarviDatabaseSpec* s) { s->journal_mode = "wal2"; }},
      {"synchronous", [](QarviDatabaseSpec* s) { s->synchronous = "ALWAYS"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QarviDatabaseSpec settings = sqlite_spec("x.db");
    c.change(&settings);
    Error error;
    // Called directly and not through the Connection wrapper, which would report the null result
    // as a failure.
    EXPECT_EQ(qdb_connection_create_sqlite(&settings, &error), nullptr);
    EXPECT_EQ(error.record.status, QARVI_DATABASE_INVALID_ARGUMENT);
    EXPECT_STREQ(error.record.code, "QDB4001");
    EXPECT_EQ(error.message(), "valid SQLite database specification is required");
  }
  Error error;
  // A null spec is refused with the same code and is not read.
  EXPECT_EQ(qdb_connection_create_sqlite(nullptr, &error), nullptr);
  EXPECT_STREQ(error.record.code, "QDB4001");
}

TEST_F(SqliteProviderTest, CreationCopiesTheSqliteSettingsWithDefaultModes) {
  QarviDatabaseSpec settings = sqlite_spec("x.db");
  // The provider is matched without regard to case and stored in lower case, whereas the journal
  // mode below is kept as written.
  settings.provider = "SQLite";
  settings.journal_mode = "delete";
  settings.initialization_script = "init.sql";
  settings.auto_open = 1;
  settings.busy_timeout_ms = 77;
  // The settings record is shared between providers. SQLite has no use for a password, so the
  // connection must not keep one, and the field is expected to stay null.
  settings.password = "not copied";
  Connection c(settings);
  ASSERT_NE(c.c, nullptr);
  EXPECT_EQ(c->provider_kind, QARVI_DATABASE_PROVIDER_SQLITE);
  EXPECT_STREQ(c->id, "main");
  EXPECT_STREQ(c->provider, "sqlite");
  EXPECT_STREQ(c->module, "app");
  EXPECT_STREQ(c->file, "x.db");
  // The modes left null in the spec are filled in at creation, so later code can read them without
  // a null check.
  EXPECT_STREQ(c->open_mode, "readwrite-create");
  EXPECT_STREQ(c->journal_mode, "delete");
  EXPECT_STREQ(c->synchronous, "NORMAL");
  EXPECT_STREQ(c->initialization_script, "init.sql");
  EXPECT_EQ(c->auto_open, 1);
  EXPECT_EQ(c->busy_timeout_ms, 77u);
  EXPECT_EQ(c->password, nullptr);
  // Even with auto_open set, creation alone does not open the file; the handle stays null.
  EXPECT_EQ(c->handle, nullptr);
  EXPECT_EQ(c->in_transaction, 0);
}

// ---- Create, fill, query -------------------------------------------------------------------------

TEST_F(SqliteProviderTest, CreatesFillsAndQueriesThroughEveryBindingKind) {
  const std::string file = directory_.at("shop.db");
  Connection c(sqlite_spec(file.c_str()));
  // Apart from id the columns have no declared type, so SQLite applies no conversion when it
  // stores a value. What is read back shows how each kind was bound and not what a column type
  // made of it.
  exec(c, "CREATE TABLE items(id INTEGER PRIMARY KEY, flag, count, price, amount, name, day, moment, empty)");
  bool ok = false;
  Held amount(yl_value_decimal("12.50", &ok));
  ASSERT_TRUE(ok);
  // One parameter for each placeholder, in order. The decimal is copied because the array takes
  // over its elements while the Held above still owns the original.
  Held parameters(
      array_of({yl_value_logical(true), yl_value_integer(-7), yl_value_number(2.5),
                yl_value_copy(amount.get()), yl_value_string_n("a\0b", 3), yl_value_date("2026-12-28"),
                yl_value_datetime("2026-12-28T12:00:00"), yl_value_null()}));
  Error error;
  ASSERT_TRUE(qdb_execute_statement(c,
                                    "INSERT INTO items(flag, count, price, amount, name, day, moment, empty) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                    parameters.ptr(), &error))
      << error.message();
  EXPECT_EQ(c->changes, 1);
  // With an INTEGER PRIMARY KEY and no id given, SQLite numbers the first row of an empty table 1.
  EXPECT_EQ(c->last_insert_id, 1);
  exec(c, "INSERT INTO items(name) VALUES ('second')");
  // Touches both rows, so the change count is 2, and it overwrites the -7 bound above. That is why
  // the first row's count reads 3 further down.
  ASSERT_TRUE(qdb_execute_statement(c, "UPDATE items SET count = 3", nullptr, &error)) << error.message();
  EXPECT_EQ(c->changes, 2);

  Held rows;
  // The two flags choose the shape: the first returns rows as arrays, where false gives maps, and
  // the second adds a header row.
  ASSERT_TRUE(qdb_query_rows(c, "SELECT * FROM items ORDER BY id", nullptr, false, false, rows.ptr(), &error))
      << error.message();
  ASSERT_EQ(yl_array_count(rows.ptr()), 2u);
  // A reference into the result, valid as long as rows is.
  const YLValue& first = *yl_array_at(rows.ptr(), 0);
  ASSERT_EQ(first.kind, YL_VALUE_MAP);
  ASSERT_EQ(yl_map_count(&first), 9u);
  EXPECT_EQ(fixture::text_of(yl_map_entry_at(&first, 0)->key), "id");  // column order
  // SQLite has no logical type, so a true comes back as the integer 1.
  EXPECT_EQ(field(first, "flag")->as.integer, 1);
  EXPECT_EQ(field(first, "count")->as.integer, 3);
  EXPECT_EQ(field(first, "price")->kind, YL_VALUE_NUMBER);
  EXPECT_EQ(field(first, "price")->as.number, 2.5);
  const YLValue* amount_read = field(first, "amount");
  ASSERT_EQ(amount_read->kind, YL_VALUE_STRING);  // a DECIMAL binds as its digits
  // The digits are in their reduced form: "12.50" went in and "12.5" comes out. Money with
  // trailing zeros does not keep them.
  EXPECT_STREQ(yl_value_string_data(amount_read), "12.5");
  const YLValue* name = field(first, "name");
  ASSERT_EQ(yl_value_string_length(name), 3u);  // the NUL byte survives both ways
  EXPECT_EQ(std::memcmp(yl_value_string_data(name), "a\0b", 3), 0);
  EXPECT_STREQ(yl_value_string_data(field(first, "day")), "2026-12-28");
  EXPECT_STREQ(yl_value_string_data(field(first, "moment")), "2026-12-28T12:00:00");
  EXPECT_EQ(field(first, "empty")->kind, YL_VALUE_NULL);
  EXPECT_EQ(field(first, "id")->kind, YL_VALUE_INTEGER);
  // Queries leave the counters alone.
  EXPECT_EQ(c->changes, 2);
}

TEST_F(SqliteProviderTest, RowShapesOfTheQueryOperations) {
  // Every connection to ":memory:" has a database of its own, so the test starts empty and leaves
  // no file.
  Connection c(sqlite_spec(":memory:"));
  exec(c, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'), (2, NULL)");
  Error error;
  Held table;
  ASSERT_TRUE(qdb_query_rows(c, "SELECT a, b FROM t ORDER BY a", nullptr, true, true, table.ptr(), &error));
  EXPECT_EQ(fixture::text_of(table.get()), R"([["a", "b"], [1, "x"], [2, NULL]])");
  Held bare;
  ASSERT_TRUE(qdb_query_rows(c, "SELECT a, b FROM t ORDER BY a", nullptr, true, false, bare.ptr(), &error));
  EXPECT_EQ(fixture::text_of(bare.get()), R"([[1, "x"], [2, NULL]])");
  Held header_only;
  // With no matching rows the header is still returned, so the caller learns the column names.
  // Without the header the result is an empty array, not null.
  ASSERT_TRUE(
      qdb_query_rows(c, "SELECT a, b FROM t WHERE a > 5", nullptr, true, true, header_only.ptr(), &error));
  EXPECT_EQ(fixture::text_of(header_only.get()), R"([["a", "b"]])");
  Held none;
  ASSERT_TRUE(qdb_query_rows(c, "SELECT a FROM t WHERE a > 5", nullptr, false, false, none.ptr(), &error));
  EXPECT_EQ(yl_array_count(none.ptr()), 0u);

  // A repeated name keeps its first place and the later value.
  Held repeated;
  ASSERT_TRUE(qdb_query_one(c, "SELECT 1 AS a, 2 AS b, 3 AS a", nullptr, false, repeated.ptr(), &error));
  ASSERT_EQ(yl_map_count(repeated.ptr()), 2u);
  EXPECT_EQ(fixture::text_of(yl_map_entry_at(repeated.ptr(), 0)->key), "a");
  // Columns are stored in the map one after another, so the 3 replaces the 1 while the key stays
  // where it was first put.
  EXPECT_EQ(field(repeated.get(), "a")->as.integer, 3);

  // The slot starts at 99 so that a null afterwards shows that the call wrote it. A query that
  // finds no row still succeeds.
  Held missing(yl_value_integer(99));
  ASSERT_TRUE(qdb_query_one(c, "SELECT a FROM t WHERE a > 5", nullptr, false, missing.ptr(), &error));
  EXPECT_EQ(missing.get().kind, YL_VALUE_NULL);
  Held null_value(yl_value_integer(99));
  // A row whose column is NULL gives the same null as no row at all, so the single value cannot
  // tell the two apart.
  ASSERT_TRUE(qdb_query_one(c, "SELECT b FROM t WHERE a = 2", nullptr, true, null_value.ptr(), &error));
  EXPECT_EQ(null_value.get().kind, YL_VALUE_NULL);
  Held blob(value_of(c, "SELECT X'00ff10'"));
  // A BLOB is returned as an array with one integer per byte, from 0 to 255: 00, ff and 10 become
  // 0, 255 and 16.
  EXPECT_EQ(fixture::text_of(blob.get()), "[0, 255, 16]");
  EXPECT_EQ(text_of(c, "SELECT ''"), "");
}

TEST_F(SqliteProviderTest, OnlyTheFirstStatementOfAQueryRuns) {
  Connection c(sqlite_spec(":memory:"));
  exec(c, "CREATE TABLE t(a)");
  Error error;
  Held rows;
  // The text after the first statement is ignored without an error. The plain exec helper differs:
  // it runs each statement of its text.
  ASSERT_TRUE(qdb_query_rows(c, "SELECT 7 AS a; INSERT INTO t VALUES (1)", nullptr, false, false, rows.ptr(),
                             &error));
  EXPECT_EQ(yl_array_count(rows.ptr()), 1u);
  // Zero rows show that the INSERT behind the semicolon was skipped.
  EXPECT_EQ(integer_of(c, "SELECT count(*) FROM t"), 0);
}

// A statement run again is reused from the connection's cache: it must answer exactly as a fresh one.
TEST_F(SqliteProviderTest, ReusedStatementsAnswerAsFreshOnes) {
  // The file name is a temporary that dies at the end of this line. This works because creation
  // copies its strings.
  Connection c(sqlite_spec(directory_.at("reuse.db").c_str()));
  exec(c, "CREATE TABLE t(a INTEGER UNIQUE)");
  Error error;
  const char* insert = "INSERT INTO t VALUES (?)";
  for (int64_t a : {1, 2}) {
    Held parameters(array_of({yl_value_integer(a)}));
    ASSERT_TRUE(qdb_execute_statement(c, insert, parameters.ptr(), &error)) << error.message();
    // The column is not the table's key, so this compares with the row number SQLite assigned. It
    // equals the value because 1 and 2 are inserted in that order into an empty table.
    EXPECT_EQ(c->last_insert_id, a);
  }
  // A failed step leaves the reused statement usable, with the same message every time.
  for (int round = 0; round < 2; ++round) {
    Held duplicate(array_of({yl_value_integer(1)}));
    EXPECT_FALSE(qdb_execute_statement(c, insert, duplicate.ptr(), &error));
    EXPECT_EQ(error.message(), "SQLite execute failed for 'main': UNIQUE constraint failed: t.a");
  }
  // A wrong parameter count is refused for a reused statement as for a new one; no binding stays behind.
  EXPECT_FALSE(qdb_execute_statement(c, insert, nullptr, &error));
  EXPECT_EQ(error.message(), "SQL statement expects 1 parameter");
  Held three(array_of({yl_value_integer(3)}));
  ASSERT_TRUE(qdb_execute_statement(c, insert, three.ptr(), &error)) << error.message();
  // The schema changes under a kept query: the next run sees the new column.
  const char* all = "SELECT * FROM t ORDER BY a";
  Held before;
  ASSERT_TRUE(qdb_query_rows(c, all, nullptr, true, true, before.ptr(), &error));
  EXPECT_EQ(fixture::text_of(before.get()), "[[\"a\"], [1], [2], [3]]");
  // SQLite fills existing rows with the default of a new column, so the three old rows all show
  // "x". The cached query must be compiled again to return the second column and its name.
  exec(c, "ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'");
  Held after;
  ASSERT_TRUE(qdb_query_rows(c, all, nullptr, true, true, after.ptr(), &error));
  EXPECT_EQ(fixture::text_of(after.get()), "[[\"a\", \"b\"], [1, \"x\"], [2, \"x\"], [3, \"x\"]]");
  // A first row read alone leaves no statement running: the table can be dropped and the handle closed.
  Held first(value_of(c, all));
  EXPECT_EQ(first.get().as.integer, 1);
  exec(c, "DROP TABLE t");
  // More texts than the cache keeps, then Close: every kept statement is finalised first.
  for (int i = 0; i < 40; ++i) {
    Held value(value_of(c, ("SELECT " + std::to_string(i)).c_str()));
    EXPECT_EQ(value.get().as.integer, i);
  }
  // sqlite3_close refuses to close a handle that still has statements, so success here shows that
  // the cached ones were finalised. The provider's close is called directly to test that step
  // alone.
  EXPECT_TRUE(qdb_sqlite_close(c, &error)) << error.message();
  EXPECT_EQ(c->handle, nullptr);
  EXPECT_EQ(c->statements, nullptr);
}

TEST_F(SqliteProviderTest, DecimalParameterComparesAsText) {
  Connection c(sqlite_spec(":memory:"));
  bool ok = false;
  // The array is used for two queries, since running a query does not consume its parameters.
  Held parameters(array_of({yl_value_decimal("1.50", &ok)}));
  EXPECT_EQ(text_of(c, "SELECT typeof(?)", parameters.ptr()), "text");
  // Text compared with text must match exactly. 1.50 is bound as '1.5', so the answer is 1; bound
  // as a number it would differ from any text.
  Held compared(value_of(c, "SELECT ? = '1.5'", parameters.ptr()));
  EXPECT_EQ(compared.get().as.integer, 1);
}

// ---- Statement failures --------------------------------------------------------------------------

struct StatementFailure {
  // One expected failure: what to run, which parameters to pass and each part of the error record
  // it must produce.
  const char* name;
  const char* sql;
  // A function and not a list of values, because the values own memory: they are made when the
  // case runs and released after it.
  std::vector<YLValue> (*parameters)();  // NULL: no parameters at all
  bool array;                            // pass the values as an ARRAY (else the first value itself)
  QarviDatabaseStatus status;
  const char* code;
  // SQLite's own result code: 25 is SQLITE_RANGE for a wrong parameter count and 1 is
  // SQLITE_ERROR. It is 0 where the provider refuses the input without involving SQLite.
  int native;
  const char* message;
};

TEST_F(SqliteProviderTest, StatementFailuresAreReportedExactly) {
  const StatementFailure cases[] = {
      {"OneMissing", "SELECT ?", nullptr, true, 6, "QDB4106", 25, "SQL statement expects 1 parameter"},
      {"TwoMissing", "SELECT ?, ?", nullptr, true, 6, "QDB4106", 25, "SQL statement expects 2 parameters"},
      {"TwoGivenOne", "SELECT ?, ?", [] { return std::vector<YLValue>{yl_value_integer(1)}; }, true, 6,
       "QDB4106", 25, "SQL statement expects 2 parameters but received 1"},
      {"NoneGivenOne", "SELECT 1", [] { return std::vector<YLValue>{yl_value_integer(1)}; }, true, 6,
       "QDB4106", 25, "SQL statement expects 0 parameters but received 1"},
      {"NotAnArray", "SELECT ?", [] { return std::vector<YLValue>{yl_value_integer(1)}; }, false, 7,
       "QDB4107", 0, "database parameters must be supplied as an ARRAY"},
      {"MapElement", "SELECT ?", [] { return std::vector<YLValue>{yl_value_map()}; }, true, 7, "QDB4107", 0,
       "cannot bind Qarvi MAP value as SQLite parameter 1"},
      {"ArrayElement", "SELECT ?, ?",
       [] {
         // The null binds as parameter 1, so the message has to name parameter 2. Numbering starts
         // at 1, as in SQLite.
         return std::vector<YLValue>{yl_value_null(), yl_value_array()};
       },
       true, 7, "QDB4107", 0, "cannot bind Qarvi ARRAY value as SQLite parameter 2"},
      {"Syntax", "SELEC 1", nullptr, true, 6, "QDB4106", 1,
       "SQLite prepare failed for 'main': near \"SELEC\": syntax error"},
      {"Empty", "", nullptr, true, 1, "QDB4001", 0, "database SQL text is required"},
      {"OnlyAComment", "  -- nothing\n", nullptr, true, 1, "QDB4001", 0, "database SQL text is required"},
      {"StepFails", "SELECT abs(-9223372036854775807 - 1)", nullptr, true, 6, "QDB4106", 1,
       "SQLite query failed for 'main': integer overflow"},
      {"ExtensionLoadingRefused", "SELECT load_extension('libm.so.6')", nullptr, true, 6, "QDB4106", 1,
       "SQLite query failed for 'main': not authorized"},
  };
  // All the cases share one connection, so each also runs after the failures of those before it.
  Connection c(sqlite_spec(":memory:"));
  for (const StatementFailure& f : cases) {
    SCOPED_TRACE(f.name);
    Held parameters;
    if (f.parameters != nullptr) {
      std::vector<YLValue> values = f.parameters();
      if (f.array) {
        parameters.get() = array_of(values);
      } else {
        // The first value itself is passed, with no array round it. The Held takes it over and
        // releases it.
        parameters.get() = values[0];
      }
    }
    // Each failure goes through both query functions, which must report it in the same way.
    for (int operation = 0; operation < 2; ++operation) {
      Error error;
      // A value already in the slot shows whether a failing query writes to it before giving up.
      Held result(yl_value_integer(5));
      const bool done = operation == 0
                            ? qdb_query_rows(c, f.sql, parameters.ptr(), false, false, result.ptr(), &error)
                            : qdb_query_one(c, f.sql, parameters.ptr(), true, result.ptr(), &error);
      EXPECT_FALSE(done);
      EXPECT_EQ(error.record.status, f.status);
      EXPECT_STREQ(error.record.code, f.code);
      EXPECT_EQ(error.record.native_code, f.native);
      EXPECT_EQ(error.message(), f.message);
      EXPECT_EQ(result.get().kind, YL_VALUE_INTEGER);  // the slot is left as it was
    }
  }
  Error error;
  // The SQL text is checked before the result pointer is used, so even a null pointer there is
  // harmless in this call.
  EXPECT_FALSE(qdb_query_rows(c, nullptr, nullptr, false, false, nullptr, &error));
  EXPECT_EQ(error.message(), "database SQL text is required");
  // A failed statement leaves the connection open and usable.
  EXPECT_EQ(integer_of(c, "SELECT 41 + 1"), 42);
}

TEST_F(SqliteProviderTest, ExecuteFailureNamesTheConstraint) {
  Connection c(sqlite_spec(":memory:"));
  exec(c, "CREATE TABLE t(x NOT NULL)");
  Error error;
  EXPECT_FALSE(qdb_execute_statement(c, "INSERT INTO t VALUES (NULL)", nullptr, &error));
  // The plain SQLITE_CONSTRAINT is reported, not the extended code for NOT NULL. The message is
  // what names the kind of constraint and the column.
  EXPECT_EQ(error.record.native_code, SQLITE_CONSTRAINT);
  EXPECT_EQ(error.message(), "SQLite execute failed for 'main': NOT NULL constraint failed: t.x");
  // This function words its errors "SQLite error for" where the statement function says "SQLite
  // execute failed for". The status and code are those of the other SQL failures.
  EXPECT_FALSE(qdb_execute_sql(c, "INSERT INTO nowhere VALUES (1)", &error));
  EXPECT_EQ(error.record.status, QARVI_DATABASE_SQL_ERROR);
  EXPECT_STREQ(error.record.code, "QDB4106");
  EXPECT_EQ(error.message(), "SQLite error for 'main': no such table: nowhere");
}

// ---- Opening -------------------------------------------------------------------------------------

TEST_F(SqliteProviderTest, ReadWriteOnAMissingFileFails) {
  const std::string file = directory_.at("missing.db");
  QarviDatabaseSpec settings = sqlite_spec(file.c_str());
  // Upper case shows that open modes match without regard to case. Unlike the default mode, this
  // one must not create a file.
  settings.open_mode = "READWRITE";
  Connection c(settings);
  Error error;
  EXPECT_FALSE(qdb_open_connection(c, &error));
  EXPECT_EQ(error.record.status, QARVI_DATABASE_PROVIDER_ERROR);
  EXPECT_STREQ(error.record.code, "QDB4104");
  EXPECT_EQ(error.record.native_code, SQLITE_CANTOPEN);
  EXPECT_EQ(error.message(),
            "cannot open SQLite database '" + file + "' for 'main': unable to open database file");
  EXPECT_EQ(c->handle, nullptr);
  // The failed open must not leave an empty file behind, or the next attempt would succeed on an
  // empty database.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SqliteProviderTest, NewFileGetsItsDirectoriesAndScriptOnce) {
  // The script uses plain CREATE TABLE, so a second run on the same file would fail. The tests
  // that share this script depend on that to notice a repeated run.
  const std::string script =
      directory_.write("init.sql", "CREATE TABLE seen(n); INSERT INTO seen VALUES (1);");
  // Two directory levels are missing, so making only the last one would not be enough.
  const std::string file = directory_.at("deep/er/app.db");
  QarviDatabaseSpec settings = sqlite_spec(file.c_str());
  settings.initialization_script = script.c_str();
  Connection c(settings);
  Error error;
  // The first use opens the connection.
  EXPECT_EQ(integer_of(c, "SELECT count(*) FROM seen"), 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  ASSERT_TRUE(qdb_close_connection(c, &error)) << error.message();
  EXPECT_EQ(c->handle, nullptr);
  ASSERT_TRUE(qdb_open_connection(c, &error)) << error.message();
  // Still one row after closing and opening again: the file existed this time, so the script was
  // skipped.
  EXPECT_EQ(integer_of(c, "SELECT count(*) FROM seen"), 1);
  ASSERT_TRUE(qdb_close_connection(c, &error));
  ASSERT_TRUE(qdb_close_connection(c, &error));  // closing a closed connection succeeds
}

// Connections of one process opening a new file at once (the workers of a backend) run its script once:
// each would otherwise find the file missing and run it, and all but the first fail on what it made.
TEST(SqliteProviderThreadTest, ConnectionsOpeningANewFileAtOnceRunItsScriptOnce) {
  // Declared first, so it is destroyed last, after the connections to the file inside it have been
  // freed.
  TempDirectory directory;
  const std::string script =
      directory.write("init.sql", "CREATE TABLE seen(n); INSERT INTO seen VALUES (1);");
  const std::string file = directory.at("shared.db");
  QarviDatabaseSpec settings = sqlite_spec(file.c_str());
  settings.initialization_script = script.c_str();
  constexpr int kOpeners = 8;
  std::vector<std::unique_ptr<Connection>> connections;
  // The connections are created one after another on this thread, so that the threads compete in
  // the opening alone.
  for (int i = 0; i < kOpeners; ++i) connections.push_back(std::make_unique<Connection>(settings));
  std::atomic<int> failed{0};
  std::vector<std::thread> openers;
  for (const auto& connection : connections) {
    // Each thread counts its failure in an atomic, and the check is made after the join. The
    // captured reference and pointer stay valid because both owners outlive the joined threads.
    openers.emplace_back([&failed, c = connection->c] {
      Error error;
      if (!qdb_open_connection(c, &error)) failed.fetch_add(1);
    });
  }
  for (std::thread& opener : openers) opener.join();
  EXPECT_EQ(failed.load(), 0);
  // Read by another process, and expected to be exactly one row. No open failed, so the openers
  // that did not run the script waited for it or found it done.
  EXPECT_EQ(run_sqlite3(file, "SELECT count(*) FROM seen;").out, "1\n");
}

TEST_F(SqliteProviderTest, DirectoryThatCannotBeMadeFailsTheOpen) {
  // A regular file stands where a directory is needed, so making "plain/sub" fails with ENOTDIR.
  directory_.write("plain", "not a directory");
  const std::string file = directory_.at("plain/sub/app.db");
  Connection c(sqlite_spec(file.c_str()));
  Error error;
  EXPECT_FALSE(qdb_open_connection(c, &error));
  EXPECT_EQ(error.record.status, QARVI_DATABASE_IO_ERROR);
  EXPECT_STREQ(error.record.code, "QDB4002");
  // For a file system failure the native code is the errno value and not an SQLite result code.
  EXPECT_EQ(error.record.native_code, ENOTDIR);
  EXPECT_EQ(error.message(), "cannot create database directory for '" + file + "'");
  // Without the setting no directory is made, and SQLite itself cannot open the file.
  const std::string elsewhere = directory_.at("absent/app.db");
  QarviDatabaseSpec settings = sqlite_spec(elsewhere.c_str());
  settings.create_parent_directory = 0;
  Connection plain(settings);
  EXPECT_FALSE(qdb_open_connection(plain, &error));
  EXPECT_EQ(error.record.native_code, SQLITE_CANTOPEN);
  // The missing directory stays missing: the setting at 0 is respected and the failed open has no
  // side effect.
  EXPECT_FALSE(std::filesystem::exists(directory_.at("absent")));
}

TEST_F(SqliteProviderTest, FileUriIsOpenedByItsPath) {
  // The URI's path decides where directories are made and whether the database is new, so the script
  // runs on the first open only (read from the raw text, the file would never seem to exist and the
  // second open would fail re-creating the table).
  const std::string script =
      directory_.write("init.sql", "CREATE TABLE seen(n); INSERT INTO seen VALUES (1);");
  // The three forms of a file URI: no host, an empty host and "localhost". The last also has "%20"
  // for a space, and a fragment, which like the query of the first is not part of the path.
  const std::string uris[] = {
      "file:" + directory_.path() + "/uri/app.db?cache=private",
      "file://" + directory_.path() + "/uri2/app.db",
      "file://localhost" + directory_.path() + "/uri%203/my%20app.db#fragment",
  };
  // The plain paths that the URIs above must resolve to, in the same order. For the third,
  // "uri%203" becomes "uri 3".
  const std::string paths[] = {directory_.path() + "/uri/app.db", directory_.path() + "/uri2/app.db",
                               directory_.path() + "/uri 3/my app.db"};
  for (size_t i = 0; i < std::size(uris); ++i) {
    SCOPED_TRACE(uris[i]);
    QarviDatabaseSpec settings = sqlite_spec(uris[i].c_str());
    settings.initialization_script = script.c_str();
    for (int round = 0; round < 2; ++round) {
      // A new connection in each round, so the second has to learn from the file system that the
      // database already exists.
      Connection c(settings);
      Error error;
      ASSERT_TRUE(qdb_open_connection(c, &error)) << error.message();
      EXPECT_EQ(integer_of(c, "SELECT count(*) FROM seen"), 1);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(paths[i]));
  }
}

TEST_F(SqliteProviderTest, MemoryDatabasesRunTheirScriptOnEveryOpenAndMakeNoDirectory) {
  const std::string script =
      directory_.write("init.sql", "CREATE TABLE seen(n); INSERT INTO seen VALUES (1);");
  // The path looks like a file, but mode=memory keeps it in memory. Its directory must therefore
  // not be made either.
  const std::string named = "file:" + directory_.path() + "/never/made.db?mode=memory";
  for (const char* file : {":memory:", "file::memory:", named.c_str()}) {
    SCOPED_TRACE(file);
    QarviDatabaseSpec settings = sqlite_spec(file);
    settings.initialization_script = script.c_str();
    Connection c(settings);
    Error error;
    // Closing discards a memory database, so the second round begins empty. The count is 1 again
    // only if the script has run again: without it the table would be missing, and a kept database
    // would make the CREATE TABLE fail.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(qdb_open_connection(c, &error)) << error.message();
      EXPECT_EQ(integer_of(c, "SELECT count(*) FROM seen"), 1);
      ASSERT_TRUE(qdb_close_connection(c, &error));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(directory_.path() + "/never"));
}

TEST_F(SqliteProviderTest, ScriptFailuresLeaveTheConnectionClosed) {
  // The first statement is valid and the second is not, so the script fails after part of it has
  // run.
  const std::string bad = directory_.write("bad.sql", "CREATE TABLE ok(n); THIS IS NOT SQL;");
  struct Case {
    std::string script;
    const char* code;
    std::string message;
  };
  // A missing file and a directory in place of a file both count as unreadable, with an I/O code.
  // A script that can be read but does not run gives the SQL code and SQLite's message.
  const Case cases[] = {
      {directory_.at("absent.sql"), "QDB4002",
       "cannot read initialization script '" + directory_.at("absent.sql") + "'"},
      {directory_.path(), "QDB4002", "cannot read initialization script '" + directory_.path() + "'"},
      {bad, "QDB4106", "SQLite error for 'main': near \"THIS\": syntax error"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.script);
    QarviDatabaseSpec settings = sqlite_spec(":memory:");
    settings.initialization_script = k.script.c_str();
    Connection c(settings);
    Error error;
    EXPECT_FALSE(qdb_open_connection(c, &error));
    EXPECT_STREQ(error.record.code, k.code);
    EXPECT_EQ(error.message(), k.message);
    // The database was already open when the script failed, so the handle must be closed again.
    // Otherwise the next use would find a connection that looks ready but lacks its tables.
    EXPECT_EQ(c->handle, nullptr);
  }
}

TEST_F(SqliteProviderTest, BusyTimeoutBeyondSigned32BitsFailsTheOpen) {
  QarviDatabaseSpec settings = sqlite_spec(":memory:");
  // One more than 2147483647, the largest value that fits the int taken by sqlite3_busy_timeout.
  // The spec's field can hold it and creation accepts it, so the refusal comes with the open.
  settings.busy_timeout_ms = 2147483648u;
  Connection c(settings);
  Error error;
  EXPECT_FALSE(qdb_open_connection(c, &error));
  EXPECT_EQ(error.record.status, QARVI_DATABASE_PROVIDER_ERROR);
  EXPECT_STREQ(error.record.code, "QDB4104");
  EXPECT_EQ(error.message(), "cannot set SQLite busy timeout for 'main'");
  EXPECT_EQ(c->handle, nullptr);
  // The largest value that fits is accepted, which fixes the boundary from both sides.
  settings.busy_timeout_ms = 2147483647u;
  Connection largest(settings);
  EXPECT_TRUE(qdb_open_connection(largest, &error)) << error.message();
}

TEST_F(SqliteProviderTest, PragmasFollowTheSettings) {
  const std::string file = directory_.at("modes.db");
  {
    // The block closes this connection before the file is opened read-only below.
    QarviDatabaseSpec settings = sqlite_spec(file.c_str());
    settings.synchronous = "FULL";
    Connection c(settings);
    // No journal mode was set, so "wal" is the provider's default.
    EXPECT_EQ(text_of(c, "PRAGMA journal_mode"), "wal");
    // SQLite reports this mode as a number: NORMAL is 1, FULL 2 and EXTRA 3.
    EXPECT_EQ(integer_of(c, "PRAGMA synchronous"), 2);
    EXPECT_EQ(integer_of(c, "PRAGMA foreign_keys"), 1);
    exec(c, "CREATE TABLE t(n); INSERT INTO t VALUES (5)");
  }
  // Read-only: no journal-mode pragma (the file stays in WAL), but synchronous and foreign keys apply.
  QarviDatabaseSpec settings = sqlite_spec(file.c_str());
  settings.open_mode = "readonly";
  // Changing the journal mode would write to the file, which a read-only connection cannot do. The
  // setting is expected to have no effect and not to fail the open.
  settings.journal_mode = "DELETE";
  settings.synchronous = "EXTRA";
  settings.foreign_keys = 0;
  Connection c(settings);
  EXPECT_EQ(text_of(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(integer_of(c, "PRAGMA synchronous"), 3);
  EXPECT_EQ(integer_of(c, "PRAGMA foreign_keys"), 0);
  EXPECT_EQ(integer_of(c, "SELECT n FROM t"), 5);
  Error error;
  // Enforced by SQLite itself: the statement compiles and is refused when it tries to write.
  EXPECT_FALSE(qdb_execute_statement(c, "INSERT INTO t VALUES (6)", nullptr, &error));
  EXPECT_EQ(error.record.native_code, SQLITE_READONLY);
}

TEST_F(SqliteProviderTest, ConnectionWithoutAProviderImplementationIsRefused) {
  // Built by hand, because the SQLite creation function refuses another provider. The zeroed
  // memory stands for a closed connection with its other settings unset.
  auto* c = static_cast<QarviDatabaseConnection*>(std::calloc(1, sizeof(QarviDatabaseConnection)));
  c->provider_kind = QARVI_DATABASE_PROVIDER_VARNODB;
  // Heap copies and not literals, because the record is given to qdb_connection_free at the end.
  c->id = yl_xstrdup("orders");
  c->password = yl_xstrdup("secret");
  Error error;
  EXPECT_FALSE(qdb_open_connection(c, &error));
  EXPECT_EQ(error.record.status, QARVI_DATABASE_PROVIDER_ERROR);
  EXPECT_STREQ(error.record.code, "QDB4004");
  EXPECT_EQ(error.message(), "database 'orders' has no usable provider implementation");
  // Beginning a transaction needs an open connection, so it fails for the same reason as the open.
  EXPECT_FALSE(qdb_transaction(c, QDB_TRANSACTION_BEGIN, &error));
  // With no handle there is nothing to close, so this succeeds although the provider cannot be
  // used.
  EXPECT_TRUE(qdb_close_connection(c, &error));
  qdb_connection_free(c);
}

// ---- Transactions --------------------------------------------------------------------------------

TEST_F(SqliteProviderTest, TransactionsSetTheFlagAndCloseRollsBack) {
  const std::string file = directory_.at("tx.db");
  Connection c(sqlite_spec(file.c_str()));
  exec(c, "CREATE TABLE t(n)");
  Error error;
  ASSERT_TRUE(qdb_transaction(c, QDB_TRANSACTION_BEGIN, &error)) << error.message();
  EXPECT_EQ(c->in_transaction, 1);
  // Nesting is the server's to refuse; the flag stays.
  EXPECT_FALSE(qdb_transaction(c, QDB_TRANSACTION_BEGIN, &error));
  EXPECT_EQ(error.message(), "SQLite error for 'main': cannot start a transaction within a transaction");
  // The refused BEGIN leaves the first transaction running, so clearing the flag here would hide
  // it from later calls.
  EXPECT_EQ(c->in_transaction, 1);
  exec(c, "INSERT INTO t VALUES (1)");
  ASSERT_TRUE(qdb_transaction(c, QDB_TRANSACTION_COMMIT, &error)) << error.message();
  EXPECT_EQ(c->in_transaction, 0);
  ASSERT_TRUE(qdb_transaction(c, QDB_TRANSACTION_BEGIN, &error));
  exec(c, "INSERT INTO t VALUES (2)");
  // Closed with the second row uncommitted. The flag must be cleared along with the handle, or the
  // next connection would seem to be inside a transaction.
  ASSERT_TRUE(qdb_close_connection(c, &error)) << error.message();
  EXPECT_EQ(c->in_transaction, 0);
  EXPECT_EQ(integer_of(c, "SELECT count(*) FROM t"), 1);  // reopened; the second row was rolled back
  ASSERT_TRUE(qdb_transaction(c, QDB_TRANSACTION_BEGIN, &error));
  exec(c, "INSERT INTO t VALUES (3)");
  ASSERT_TRUE(qdb_transaction(c, QDB_TRANSACTION_ROLLBACK, &error));
  EXPECT_EQ(c->in_transaction, 0);
  // One row remains, the one that was committed. Rows 2 and 3 went with the close and the
  // rollback.
  EXPECT_EQ(integer_of(c, "SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteProviderTest, ReleaseRollsAnOpenTransactionBack) {
  const std::string file = directory_.at("release.db");
  {
    Connection c(sqlite_spec(file.c_str()));
    exec(c, "CREATE TABLE t(n)");
    Error error;
    ASSERT_TRUE(qdb_transaction(c, QDB_TRANSACTION_BEGIN, &error));
    exec(c, "INSERT INTO t VALUES (1)");
  }
  Connection again(sqlite_spec(file.c_str()));
  // The table was created before BEGIN and is still there; the uncommitted row is not.
  EXPECT_EQ(integer_of(again, "SELECT count(*) FROM t"), 0);
}

// ---- The busy time-out ---------------------------------------------------------------------------

TEST_F(SqliteProviderTest, WriterWaitsForTheBusyTimeoutThenFails) {
  const std::string file = directory_.at("busy.db");
  QarviDatabaseSpec settings = sqlite_spec(file.c_str());
  // Short enough for a quick test, yet long enough to be told apart from a failure without any
  // waiting.
  settings.busy_timeout_ms = 300;
  Connection c(settings);
  exec(c, "CREATE TABLE t(n)");

  // A second connection takes the write lock and keeps it.
  sqlite3* holder = nullptr;
  // A raw SQLite handle plays the other writer, so the lock does not depend on the provider being
  // tested.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
  // write.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  Error error;
  // The monotonic clock is used because a change of the system time would falsify the measured
  // wait.
  const uint64_t start = yl_platform_monotonic_time_ns();
  EXPECT_FALSE(qdb_execute_statement(c, "INSERT INTO t VALUES (1)", nullptr, &error));
  const uint64_t waited_ms = (yl_platform_monotonic_time_ns() - start) / 1000000;
  EXPECT_EQ(error.record.native_code, SQLITE_BUSY);
  EXPECT_EQ(error.message(), "SQLite execute failed for 'main': database is locked");
  // The lower bound is 50 ms under the time-out, to allow for coarse sleeps. The upper bound is
  // very generous, so a slow machine does not fail the test, and shows only that the wait ends.
  EXPECT_GE(waited_ms, 250u) << "the writer gave up before its busy time-out";
  EXPECT_LT(waited_ms, 30000u);
  // Reading is not blocked in WAL mode.
  EXPECT_EQ(integer_of(c, "SELECT count(*) FROM t"), 0);

  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_close(holder), SQLITE_OK);
  // The same INSERT on the same connection succeeds once the lock is gone, so the time-out did no
  // lasting harm.
  EXPECT_TRUE(qdb_execute_statement(c, "INSERT INTO t VALUES (1)", nullptr, &error)) << error.message();
}

// ---- The sqlite3 command -------------------------------------------------------------------------

TEST_F(SqliteProviderTest, Sqlite3CommandReadsWhatTheProviderWrote) {
  const std::string file = directory_.at("written.db");
  Connection c(sqlite_spec(file.c_str()));
  // Two statements in one text. The foreign key matters later, both for the refused row and for
  // the key list that the command prints.
  exec(c,
       "CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT);"
       "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));");
  Held parameters(array_of({yl_value_integer(1), yl_value_string("Ada")}));
  Error error;
  ASSERT_TRUE(qdb_execute_statement(c, "INSERT INTO parent VALUES (?, ?)", parameters.ptr(), &error));
  // Allowed because parent 1 exists. The insert of child 11 fails below because there is no parent
  // 99.
  exec(c, "INSERT INTO child VALUES (10, 1)");
  // Foreign keys are enforced on the provider's connection.
  EXPECT_FALSE(qdb_execute_statement(c, "INSERT INTO child VALUES (11, 99)", nullptr, &error));
  EXPECT_EQ(error.record.native_code, SQLITE_CONSTRAINT);
  EXPECT_EQ(error.message(), "SQLite execute failed for 'main': FOREIGN KEY constraint failed");

  // The provider's connection is still open while the command reads, so its committed rows must be
  // visible to another process through the WAL file.
  const fixture::ProcessResult result =
      run_sqlite3(file,
                  "PRAGMA journal_mode; SELECT name FROM parent; SELECT id, parent_id FROM child; "
                  "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('child');");
  EXPECT_EQ(result.status, 0) << result.err;
  // One line per row, with columns split by "|": the journal mode, the parent, the child and the
  // foreign key. Child 11 is absent because it was refused.
  EXPECT_EQ(result.out, "wal\nAda\n10|1\nparent|parent_id|id\n");
}

TEST_F(SqliteProviderTest, ProviderReadsWhatTheSqlite3CommandWrote) {
  const std::string file = directory_.at("theirs.db");
  const fixture::ProcessResult result =
      run_sqlite3(file,
                  "CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, z);"
                  "INSERT INTO t VALUES (9007199254740993, 0.25, 'grüße', X'010203', NULL);");
  ASSERT_EQ(result.status, 0) << result.err;
  QarviDatabaseSpec settings = sqlite_spec(file.c_str());
  // The file must already exist in this mode, so the test cannot pass on a newly created, empty
  // database.
  settings.open_mode = "readwrite";
  Connection c(settings);
  Error error;
  Held row;
  ASSERT_TRUE(qdb_query_one(c, "SELECT * FROM t", nullptr, false, row.ptr(), &error)) << error.message();
  // This is 2 to the power 53 plus 1, the first whole number that a double cannot hold. Had the
  // value passed through one, it would read back as 9007199254740992.
  EXPECT_EQ(field(row.get(), "i")->as.integer, 9007199254740993);
  // 0.25 is exact in binary, so comparing for equality is sound here.
  EXPECT_EQ(field(row.get(), "r")->as.number, 0.25);
  EXPECT_STREQ(yl_value_string_data(field(row.get(), "s")), "grüße");
  EXPECT_EQ(fixture::text_of(*field(row.get(), "b")), "[1, 2, 3]");
  EXPECT_EQ(field(row.get(), "z")->kind, YL_VALUE_NULL);
}

}  // namespace
