// CreateTableFromJson on SQLite databases: column inference, the rows written, every refusal of a source,
// name or record with its code and message, and the rollback that leaves no table behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database_value.h"
#include "database/json_import.h"
#include "database/support/temp_directory.h"
#include "runtime/json.h"
#include "support/entered_runtime.h"

namespace {

using fixture::Held;
using fixture::text_of;

// Every test works on a fresh database file that SetUp opens, and goes through the same by-name
// method call that a program's call would use. call() folds the outcome into one string, either
// the result's text or the error, so a row count and a refusal are compared alike. After an import
// the tests read the tables back with Query or QueryTable, which shows what really reached the
// file. The error record is shared, so its status and native code must be read before another call
// is made.
class JsonImportTest : public fixture::EnteredRuntime {
 protected:
  void SetUp() override {
    EnteredRuntime::SetUp();
    qarvi_database_error_init(&error_);
    file_ = dir_.at("import.db");
    QarviDatabaseSpec settings{};
    settings.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
    settings.id = "imports";
    settings.provider = "sqlite";
    settings.file = file_.c_str();
    settings.auto_open = 1;
    settings.busy_timeout_ms = 1000;
    db_ = qarvi_database_create_sqlite(context_, &settings, &error_);
    // A fatal failure here skips the test body, but TearDown still runs; db_ starts as NULL so
    // that it can be released in either case.
    ASSERT_TRUE(qarvi_database_value_is(&db_)) << message();
  }
  void TearDown() override {
    // The database is released first, while the runtime it was created in is still entered.
    yl_value_release(&db_);
    qarvi_database_error_free(&error_);
    EnteredRuntime::TearDown();
  }

  // Calls a method with the arguments; the result's text form, or "error CODE: message".
  std::string call(const char* method, std::vector<YLValue> arguments) {
    Held result;
    const bool ok = qarvi_database_invoke(context_, &db_, method, arguments.data(), arguments.size(),
                                          result.ptr(), &error_);
    for (YLValue& argument : arguments) yl_value_release(&argument);
    if (!ok) return "error " + std::string(error_.code) + ": " + message();
    return text_of(result.get());
  }

  std::string import(const char* table, const std::string& json) {
    // The source is passed with its length, so an embedded NUL reaches the import instead of
    // cutting the text short. The table name ends at its first NUL.
    return call("CreateTableFromJson", {yl_value_string(table), yl_value_string_n(json.data(), json.size())});
  }

  std::string query(const char* sql) { return call("Query", {yl_value_string(sql)}); }
  // The name is placed between single quotes in the SQL text, so it must not contain one itself.
  std::string table_info(const char* table) {
    return call("QueryTable",
                {yl_value_string(
                     ("SELECT name, type, pk FROM pragma_table_info('" + std::string(table) + "')").c_str()),
                 yl_value_null(), yl_value_logical(false)});
  }
  std::string property(const char* name) {
    Held result;
    if (!qarvi_database_get_member(&db_, name, result.ptr(), &error_)) return "error";
    return text_of(result.get());
  }
  std::string message() const { return error_.message != nullptr ? error_.message : ""; }

  fixture::TempDirectory dir_;
  std::string file_;
  YLValue db_ = yl_value_null();
  QarviDatabaseError error_{};
};

TEST_F(JsonImportTest, InfersOneColumnPerFieldAndNumbersTheRecords) {
  // The first record sets the columns and their order. AGE and Name in the second record go to age
  // and name, as case is ignored, and the third record leaves its missing fields NULL.
  EXPECT_EQ(import("people",
                   R"([{"name": "Ada", "age": 36, "score": 1.5, "tags": ["a", "b"], "note": null, "ok": true},
                       {"AGE": 41, "Name": "Grace", "score": 2, "tags": {"k": 1}},
                       {"name": "Hedy"}])"),
            "3");
  // The counters describe the whole import: three rows were written, and the last one has rec_no
  // 3.
  EXPECT_EQ(property("LastInsertId"), "3");
  EXPECT_EQ(property("Changes"), "3");
  // A field that is NULL or missing everywhere is TEXT; an INTEGER before a NUMBER makes a REAL column;
  // containers are JSON text.
  EXPECT_EQ(table_info("people"),
            R"([["rec_no", "INTEGER", 1], ["name", "TEXT", 0], ["age", "INTEGER", 0], ["score", "REAL", 0], )"
            R"(["tags", "TEXT", 0], ["note", "TEXT", 0], ["ok", "INTEGER", 0]])");
  // Logical true is stored as 1, and lists and maps are stored as compact JSON without the spaces
  // of the source.
  EXPECT_EQ(
      query("SELECT rec_no, name, age, score, tags, note, ok FROM people ORDER BY rec_no"),
      R"([{"rec_no": 1, "name": "Ada", "age": 36, "score": 1.5, "tags": "[\"a\",\"b\"]", "note": NULL, "ok": 1}, )"
      R"({"rec_no": 2, "name": "Grace", "age": 41, "score": 2, "tags": "{\"k\":1}", "note": NULL, "ok": NULL}, )"
      R"({"rec_no": 3, "name": "Hedy", "age": NULL, "score": NULL, "tags": NULL, "note": NULL, "ok": NULL}])");
}

TEST_F(JsonImportTest, SourcesOfEveryKindAndCreateOnly) {
  // One MAP record, as text and as a language value.
  EXPECT_EQ(import("one", R"({"x": 1})"), "1");
  EXPECT_EQ(query("SELECT * FROM one"), R"([{"rec_no": 1, "x": 1}])");
  Held records;
  // Decoded beforehand, so the import receives a list of maps instead of text. The copy is needed
  // because call() releases what it is given while records keeps its own value.
  ASSERT_TRUE(yl_json_decode_value(R"([{"d": 1.5}, {"d": 2}])", records.ptr(), nullptr));
  EXPECT_EQ(call("CreateTableFromJson", {yl_value_string("values"), yl_value_copy(records.get())}), "2");
  // VALUES is an SQL keyword, so the query has to quote it; the import accepted the bare name
  // because it quotes identifiers itself.
  EXPECT_EQ(query("SELECT d FROM \"values\" ORDER BY rec_no"), R"([{"d": 1.5}, {"d": 2}])");
  EXPECT_EQ(table_info("values"), R"([["rec_no", "INTEGER", 1], ["d", "REAL", 0]])");
  // Create only: the table without rows, and both counters 0.
  EXPECT_EQ(call("CreateTableFromJson",
                 {yl_value_string("empty"), yl_value_string(R"([{"a": "x"}])"), yl_value_logical(true)}),
            "0");
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM empty"), R"([{"n": 0}])");
  // Both counters are 0 although a table was created, since they count rows and none was inserted.
  EXPECT_EQ(property("LastInsertId"), "0");
  EXPECT_EQ(property("Changes"), "0");
  // Quotes in names are doubled inside the quoted identifiers.
  EXPECT_EQ(import("odd \"name\"", R"({"we\"ird": "v"})"), "1");
  EXPECT_EQ(query(R"(SELECT "we""ird" AS w FROM "odd ""name""")"), R"([{"w": "v"}])");
}

TEST_F(JsonImportTest, RefusedSourcesNamesAndRecordsLeaveNoTable) {
  // One byte over the 1024-byte limit for names.
  const std::string long_name(1025, 'n');
  // The strings with explicit lengths keep bytes that a literal would lose: the 10-byte source is
  // 8 bytes of valid JSON, a NUL and an x. The invalid names hold an overlong form (c0 af) and an
  // encoded surrogate (ed a0 80), both forbidden in UTF-8. Byte positions count from 0, so in t,
  // 01, x the control character is at byte 1, and the cut-off source of 6 bytes fails at byte 6,
  // its end.
  const struct {
    std::string table;
    std::string source;
    const char* expected;
  } cases[] = {
      {"", R"({"a": 1})", "error QDB4302: table name must not be empty"},
      {long_name, R"({"a": 1})", "error QDB4302: table name exceeds the 1024-byte limit"},
      {"bad\xc0\xafname", R"({"a": 1})", "error QDB4302: table name is not valid UTF-8"},
      {"bad\xed\xa0\x80", R"({"a": 1})", "error QDB4302: table name is not valid UTF-8"},
      {std::string("t\x01x", 3), R"({"a": 1})",
       "error QDB4302: table name contains a control character at byte 1"},
      {"t", std::string("{\"a\": 1}\0x", 10),
       "error QDB4300: JSON source string contains an embedded NUL byte"},
      {"t", "{\"a\": ", "error QDB4300: cannot decode CREATE TABLE JSON source: JSON error at byte 6: "},
      {"t", "5", "error QDB4301: JSON source must contain one object or a nonempty array of objects"},
      {"t", "[]", "error QDB4301: JSON record array must contain at least one object"},
      {"t", "[{}]", "error QDB4301: the first JSON record must be a nonempty object"},
      {"t", "[7, {\"a\": 1}]", "error QDB4301: the first JSON record must be a nonempty object"},
      {"t", R"([{"a": 1}, 7])", "error QDB4301: JSON record 2 is INTEGER; every record must be an object"},
      {"t", R"({"REC_NO": 1})",
       "error QDB4302: JSON field 'REC_NO' conflicts with the automatically generated rec_no primary key"},
      {"t", R"({"ab": 1, "AB": 2})", "error QDB4302: JSON fields 'ab' and 'AB' conflict case-insensitively"},
      {"t", R"({"": 1})", "error QDB4302: JSON field name must not be empty"},
      {"t", R"({"a\tb": 1})", "error QDB4302: JSON field name contains a control character at byte 1"},
      {"t", R"([{"a": 1}, {"rec_no": 2}])", "error QDB4302: JSON record 2 contains reserved field 'rec_no'"},
      {"t", R"([{"a": 1}, {"b": 2}])",
       "error QDB4303: JSON record 2 introduces field 'b', which is absent from the first record"},
      {"t", R"([{"a": 1, "b": 1}, {"b": 2, "B": 3}])",
       "error QDB4302: JSON record 2 contains case-conflicting duplicate field 'B'"},
      {"t", R"([{"a": 1}, {"a": 1.5}])",
       "error QDB4303: JSON record 2 field 'a' has type NUMBER but the inferred column type is INTEGER"},
      {"t", R"([{"a": null}, {"a": "x"}, {"a": true}])",
       "error QDB4303: JSON record 3 field 'a' has type LOGICAL but the inferred column type is STRING"},
      {"t", R"([{"a": [1]}, {"a": 2}])",
       "error QDB4303: JSON record 2 field 'a' has type INTEGER but the inferred column type is JSON"},
  };
  for (const auto& c : cases) {
    // Only the beginning is compared, as long as the expected text. This leaves open the decoder's
    // own wording, which follows the position in the case of the cut-off source.
    EXPECT_EQ(import(c.table.c_str(), c.source).substr(0, std::string(c.expected).size()), c.expected)
        << c.source;
  }
  // Checked once after all the cases: had any of them left a table, its name would appear here.
  EXPECT_EQ(query("SELECT name FROM sqlite_master"), "[]");
}

TEST_F(JsonImportTest, LimitsOfRecordsFieldsAndNestedValues) {
  std::string many = "[";
  // Running to 100000 inclusive makes 100001 records, one too many. At 8 bytes each they take
  // about 800 KB, far below the source limit, so it is the record count that is refused.
  for (int i = 0; i <= 100000; ++i) many += "{\"a\":1},";
  // Turns the comma after the last record into the closing bracket.
  many.back() = ']';
  EXPECT_EQ(import("t", many), "error QDB4301: JSON source contains 100001 records; the limit is 100000");
  std::string wide = "{";
  for (int i = 0; i <= 1024; ++i) wide += "\"f" + std::to_string(i) + "\":1,";
  wide.back() = '}';
  EXPECT_EQ(import("t", wide),
            "error QDB4302: the first JSON record contains 1025 fields; the limit is 1024");
  // The letters alone fill the limit, so the brackets and quotes around them push the encoded list
  // over it.
  const std::string big(QDB_JSON_MAX_NESTED_BYTES, 'x');
  // The record fits the source limit but its nested value does not: the table made first is rolled back.
  EXPECT_EQ(import("t", R"([{"a": ["small"]}, {"a": [")" + big + "\"]}]"),
            "error QDB4303: nested JSON value exceeds the 1048576-byte limit");
  EXPECT_EQ(query("SELECT name FROM sqlite_master"), "[]");
  // The two quotes take the source past its limit. A bare string would also be refused for not
  // being an object, so the size error shows that the length is checked first.
  EXPECT_EQ(import("t", "\"" + std::string(QDB_JSON_MAX_SOURCE_BYTES, 'x') + "\""),
            "error QDB4300: JSON source exceeds the 16777216-byte limit");
}

TEST_F(JsonImportTest, AnExistingTableStaysAsItWas) {
  EXPECT_EQ(call("Execute", {yl_value_string("CREATE TABLE kept(v TEXT)")}), "0");
  EXPECT_EQ(call("Execute", {yl_value_string("INSERT INTO kept VALUES ('old')")}), "1");
  // SQLite compares table names without regard to case, so KEPT collides with kept. The message
  // joins the import's own text with SQLite's reason.
  EXPECT_EQ(import("KEPT", R"({"v": "new"})"),
            "error QDB4305: table 'KEPT' already exists: SQLite prepare failed for 'imports': "
            "table \"KEPT\" already exists");
  // The record still describes the failed import, because no other call has come between.
  EXPECT_EQ(error_.status, QARVI_DATABASE_SQL_ERROR);
  EXPECT_EQ(error_.native_code, 1);  // SQLITE_ERROR
  EXPECT_EQ(query("SELECT * FROM kept"), R"([{"v": "old"}])");
  // The failed import's transaction is gone: a new one begins.
  EXPECT_EQ(call("Begin", {}), "NULL");
  EXPECT_EQ(call("Rollback", {}), "NULL");
}

TEST_F(JsonImportTest, IsRefusedInsideAnOpenTransactionWhichStaysOpen) {
  EXPECT_EQ(call("Begin", {}), "NULL");
  // Work pending in the caller's transaction, used below to tell whether the refused import
  // touched it.
  EXPECT_EQ(call("Execute", {yl_value_string("CREATE TABLE mine(v)")}), "0");
  EXPECT_EQ(
      import("t", R"({"a": 1})"),
      "error QDB4010: CreateTableFromJson cannot run inside the open transaction of database 'imports'");
  // Nothing was committed or rolled back: the caller's own work is still pending and still its own.
  EXPECT_EQ(call("Rollback", {}), "NULL");
  // The table mine is gone, so the rollback still covered it: the refused import had not committed
  // it.
  EXPECT_EQ(query("SELECT name FROM sqlite_master"), "[]");
  // The same import succeeds once the transaction has ended, so the open transaction was the only
  // obstacle.
  EXPECT_EQ(import("t", R"({"a": 1})"), "1");
}

}  // namespace
