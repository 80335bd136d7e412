// The VarnoDB statement adapter: placeholders found outside literals, identifiers, comments and
// dollar-quoted bodies, the literal of every kind (NUL bytes refused), count mismatches, the answer
// readers, and Execute against the test peer, whose log holds the bound texts.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/support/error_record.h"
#include "database/support/temp_directory.h"
#include "database/support/varno_peer.h"
#include "database/varno_client.h"
#include "database/varno_statement.h"
#include "runtime/decimal.h"
#include "runtime/json.h"
#include "support/entered_runtime.h"

namespace {

using fixture::Held;

using Error = fixture::ErrorRecord;

// A text that fails to decode fails the test without stopping it, and the NULL set up first is
// what comes back. The caller owns the result: tests hand it to a Held or append it to an array.
YLValue json(const char* text) {
  YLValue value = yl_value_null();
  EXPECT_TRUE(yl_json_decode_value(text, &value, nullptr)) << text;
  return value;
}

// The bound text, or "error <status> <code>: <message>".
std::string bind(const char* sql, const YLValue* parameters) {
  // A new record for each call, so a message from an earlier bind cannot show up in this one's
  // text.
  Error error;
  char* out = nullptr;
  // A refusal must also leave the output pointer null, which is checked here once for every
  // refused case. Folding status, code and message into one string lets a table row expect either
  // a bound text or a refusal in the same column.
  if (!qdb_varnodb_bind_sql(sql, parameters, &out, &error)) {
    EXPECT_EQ(out, nullptr);
    return "error " + std::to_string(error.record.status) + " " + error.record.code + ": " + error.message();
  }
  // The text is copied before the buffer goes, because the binder hands over a heap buffer that
  // the caller releases with std::free.
  std::string text = out;
  std::free(out);
  return text;
}

class VarnoStatementTest : public fixture::EnteredRuntime {};

TEST_F(VarnoStatementTest, PlaceholdersBindOnlyOutsideQuotesCommentsAndDollarBodies) {
  struct Case {
    const char* sql;
    const char* parameters;
    const char* bound;
  };
  // A mark counts only in plain SQL. In "SELECT $a$ $b$ ? $a$ ?" the body opened by $a$ runs to
  // the next $a$, so $b$ inside it closes nothing and the 1 lands on the last mark. A lone $, $x
  // or $1 opens no body. A backslash does not escape a quote: 'a\' is a finished literal.
  // Literals, bodies and comments left open run to the end of the text and hide every mark after
  // them. Too many parameters are reported with both counts, too few without counts.
  const Case cases[] = {
      {"SELECT '?' , ? -- ?", "[7]", "SELECT '?' , 7 -- ?"},
      {"SELECT $tag$ ? $tag$, ?", "[7]", "SELECT $tag$ ? $tag$, 7"},
      {"SELECT $$a?b$$", "[]", "SELECT $$a?b$$"},
      {"SELECT $1, ?", "[7]", "SELECT $1, 7"},
      {"SELECT $a$ $b$ ? $a$ ?", "[1]", "SELECT $a$ $b$ ? $a$ 1"},
      {"SELECT $", "[]", "SELECT $"},
      {"SELECT $x", "[]", "SELECT $x"},
      {"SELECT 'it''s ?', \"a\"\"?\", ?", "[1]", "SELECT 'it''s ?', \"a\"\"?\", 1"},
      {"SELECT 'a\\', ?", "[1]", "SELECT 'a\\', 1"},
      // "/*/" opens a comment and does not close it, as SQL servers read it.
      {"/*/ ? */ ?", "[1]", "/*/ ? */ 1"},
      {"/*/ ?", "[1]", "error 6 QDB4207: VarnoDB SQL contains 0 placeholders but received 1 parameter"},
      {"/*/*/ ?", "[1]", "/*/*/ 1"},
      {"/**/ ?", "[1]", "/**/ 1"},
      {"/* ? /* ? */ ?", "[1]", "/* ? /* ? */ 1"},
      {"-- ?\n?", "[1]", "-- ?\n1"},
      {"SELECT - ?, 2 / ?", "[1, 2]", "SELECT - 1, 2 / 2"},
      {"SELECT 'open ?", "[]", "SELECT 'open ?"},
      {"SELECT $q$ open ?", "[]", "SELECT $q$ open ?"},
      {"", "[]", ""},
      {"", "[1]", "error 6 QDB4207: VarnoDB SQL contains 0 placeholders but received 1 parameter"},
      {"?, ?", "[1]", "error 6 QDB4207: VarnoDB SQL has more placeholders than supplied parameters"},
      {"?", "[1, 2]", "error 6 QDB4207: VarnoDB SQL contains 1 placeholder but received 2 parameters"},
      {"?, ?, ?", "[1, 2]", "error 6 QDB4207: VarnoDB SQL has more placeholders than supplied parameters"},
  };
  for (const Case& c : cases) {
    // The SQL names the failing row, since all rows share the one expectation below.
    SCOPED_TRACE(c.sql);
    Held parameters(json(c.parameters));
    EXPECT_EQ(bind(c.sql, parameters.ptr()), c.bound);
  }
  // A null parameter pointer stands for an empty list: without placeholders it would bind, with
  // one it is refused as too few.
  EXPECT_EQ(bind("SELECT ?", nullptr),
            "error 6 QDB4207: VarnoDB SQL has more placeholders than supplied parameters");
  // A NULL value counts as no parameters, just like the null pointer.
  Held null_value;
  EXPECT_EQ(bind("SELECT 1", null_value.ptr()), "SELECT 1");
  // The kind of the container is checked even when the SQL has no placeholder to fill. The status
  // is 7, as for values that cannot be bound, while count mismatches give 6.
  Held map(json("{}"));
  EXPECT_EQ(bind("SELECT 1", map.ptr()), "error 7 QDB4207: VarnoDB parameters must be supplied as an ARRAY");
  // A missing SQL text or output pointer is refused with false, and the error record may be null
  // in both calls.
  char* out = nullptr;
  EXPECT_FALSE(qdb_varnodb_bind_sql(nullptr, nullptr, &out, nullptr));
  EXPECT_FALSE(qdb_varnodb_bind_sql("x", nullptr, nullptr, nullptr));
}

TEST_F(VarnoStatementTest, EveryKindBindsAsItsLiteral) {
  bool ok = false;
  // Built ahead of the table because the constructor reports success through a flag. The scale is
  // not kept: 12.50 binds as 12.5.
  Held decimal(yl_value_decimal("12.50", &ok));
  ASSERT_TRUE(ok);
  struct Case {
    YLValue value;
    const char* literal;
  };
  // The smallest INTEGER is written as a subtraction because 9223372036854775808 alone does not
  // fit a signed 64-bit literal. NUMBER is written with 17 significant digits, enough to read back
  // the same double, hence 0.10000000000000001. In text only the quote is doubled and a backslash
  // stays single. Arrays and maps become compact JSON first and are quoted afterwards, so the
  // quote in it's is doubled inside the JSON text. The NUL case passes its length, 3, since a C
  // string would end after the a.
  std::vector<Case> cases = {
      {yl_value_null(), "NULL"},
      {yl_value_logical(true), "TRUE"},
      {yl_value_logical(false), "FALSE"},
      {yl_value_integer(-9223372036854775807 - 1), "-9223372036854775808"},
      {yl_value_number(0.1), "0.10000000000000001"},
      {yl_value_copy(decimal.get()), "12.5"},
      {yl_value_string("O'Brien"), "'O''Brien'"},
      {yl_value_string("back\\slash"), "'back\\slash'"},
      {yl_value_date("2024-01-02"), "'2024-01-02'"},
      {yl_value_datetime("2024-01-02 03:04:05"), "'2024-01-02 03:04:05'"},
      {json("[1, \"a\"]"), "'[1,\"a\"]'"},
      {json("{\"k\": \"it's\"}"), "'{\"k\":\"it''s\"}'"},
      {yl_value_number(NAN), "error 7 QDB4207: cannot bind a non-finite NUMBER to VarnoDB SQL"},
      {yl_value_number(-INFINITY), "error 7 QDB4207: cannot bind a non-finite NUMBER to VarnoDB SQL"},
      {yl_value_string_n("a\0b", 3),
       "error 7 QDB4207: VarnoDB text parameters must not contain embedded NUL bytes"},
      {yl_value_error("E1", "m", YLSourceLocation{}),
       "error 7 QDB4207: cannot bind Qarvi ERROR value as a VarnoDB SQL parameter"},
  };
  // The NaN sits inside an array, so it is refused by the JSON encoding and not by the check on a
  // NUMBER parameter; the message carries the encoder's own reason after the colon.
  YLValue nan_inside = yl_value_array();
  yl_array_append(&nan_inside, yl_value_number(NAN));
  cases.push_back(
      {nan_inside,
       "error 7 QDB4207: cannot encode ARRAY VarnoDB parameter as JSON: JSON cannot encode NaN or Infinity"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Held parameters(yl_value_array());
    yl_array_append(parameters.ptr(), c.value);
    const std::string bound = bind("SELECT ?", parameters.ptr());
    // The literal column has two meanings: a text that starts with "error" is the whole expected
    // result, and any other gets "SELECT " put before it. A new row whose literal itself starts
    // with "error" would be misread.
    EXPECT_EQ(bound, std::string(c.literal).rfind("error", 0) == 0 ? std::string(c.literal)
                                                                   : "SELECT " + std::string(c.literal));
  }
}

TEST_F(VarnoStatementTest, AnswerReadersFindCountsRowsAndColumnNames) {
  // The reader goes down through last_result until a listed name holds an integer. The fractional
  // changes of 2.5 on the first level is passed over, and row_count 4 one level deeper is the
  // answer.
  Held nested(json(R"({"ok":true,"last_result":{"changes":2.5,"last_result":{"row_count":4,"last_id":9}}})"));
  EXPECT_EQ(qdb_varnodb_response_integer(nested.ptr(), qdb_varnodb_change_names), 4);
  EXPECT_EQ(qdb_varnodb_response_integer(nested.ptr(), qdb_varnodb_insert_id_names), 9);
  // 3.0 is a NUMBER after decoding, not an INTEGER, so it is no count; 0 is the answer when
  // nothing fits.
  Held number(json(R"({"affected_rows":3.0})"));
  EXPECT_EQ(qdb_varnodb_response_integer(number.ptr(), qdb_varnodb_change_names), 0);
  // The order of the name list decides, not the order in the map: rows_affected is found before
  // row_count although it comes second in the JSON.
  Held order(json(R"({"row_count":1,"rows_affected":2})"));
  EXPECT_EQ(qdb_varnodb_response_integer(order.ptr(), qdb_varnodb_change_names), 2);

  // Rows are looked for inside the entries of results, here under result, and the columns are
  // taken from the same map as the rows.
  Held results(json(R"({"results":[{"result":{"rows":[[1]],"columns":["a"]}},{"result":{"ok":true}}]})"));
  QdbVarnoRowSet rows{};
  ASSERT_TRUE(qdb_varnodb_find_rows_in_map(results.ptr(), &rows));
  EXPECT_EQ(fixture::text_of(*rows.rows), "[[1]]");
  EXPECT_EQ(fixture::text_of(*rows.columns), "[\"a\"]");
  // The same row set is used again, so a result without columns has to clear the pointer left by
  // the search before.
  Held response(json(R"({"results":[{"response":{"last_result":{"rows":[]}}}, 5]})"));
  ASSERT_TRUE(qdb_varnodb_find_rows_in_map(response.ptr(), &rows));
  EXPECT_EQ(rows.columns, nullptr);
  // A rows member that is not an array is no row set, and neither is a results entry holding only
  // a status.
  Held none(json(R"({"rows":{},"results":[{"ok":true}]})"));
  EXPECT_FALSE(qdb_varnodb_find_rows_in_map(none.ptr(), &rows));

  Held columns(json(R"(["id",{"name":"n","column":"x"},{"column":"c"},5,{"name":7}])"));
  std::vector<std::string> names;
  char buffer[QDB_VARNODB_COLUMN_NAME_SIZE];
  // Six rounds over five entries, so the last index lies past the end. A name wins over a column,
  // giving n and not x. An entry that is no text or map, or whose name is not text, gets its
  // position counted from 1: index 3 gives column4, and the missing index 5 gives column6.
  for (size_t i = 0; i < 6; ++i) {
    qdb_varnodb_column_name(columns.ptr(), i, buffer);
    names.push_back(buffer);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "n", "c", "column4", "column5", "column6"}));
  // Without a column list the name still comes from the position, index 1 giving column2.
  qdb_varnodb_column_name(nullptr, 1, buffer);
  EXPECT_STREQ(buffer, "column2");
  Held long_name(yl_value_array());
  // A name of 300 bytes is cut to 127 and still ends with a terminator.
  yl_array_append(long_name.ptr(), yl_value_string(std::string(300, 'n').c_str()));
  qdb_varnodb_column_name(long_name.ptr(), 0, buffer);
  EXPECT_EQ(std::string(buffer), std::string(127, 'n'));
}

TEST_F(VarnoStatementTest, ExecuteSendsTheBoundTextAndRecordsChanges) {
  fixture::TempDirectory directory;
  fixture::VarnoPeer peer(directory.path());
  // No user and no database are set, which is why the log below starts with USE default and has no
  // login.
  QarviVarnoDBClientConfig config{};
  config.host = "127.0.0.1";
  config.port = peer.port();
  Error error;
  QarviDatabaseConnection connection{};
  connection.provider_kind = QARVI_DATABASE_PROVIDER_VARNODB;
  connection.varnodb = qarvi_varnodb_client_create(&config, &error);
  ASSERT_NE(connection.varnodb, nullptr) << error.message();
  Held result;
  auto execute = [&](const char* sql, const char* parameters) {
    Held bound(json(parameters));
    // The result slot is used for every call, so the value of the previous one is released before
    // Execute writes a new one.
    yl_value_release(result.ptr());
    return qdb_varnodb_execute(&connection, sql, bound.ptr(), result.ptr(), &error);
  };
  ASSERT_TRUE(execute("CREATE TABLE t(a TEXT, b)", "[]")) << error.message();
  ASSERT_TRUE(execute("INSERT INTO t VALUES (?, ?) /*/ ? */ -- ?", "[\"it's \\\"x\\\"\", 1.5]"))
      << error.message();
  EXPECT_EQ(fixture::text_of(result.get()), "1");
  EXPECT_EQ(connection.changes, 1);
  EXPECT_EQ(connection.last_insert_id, 1);
  // Two rows are added after the first one, so the counters read 2 changes and row id 3.
  ASSERT_TRUE(execute("INSERT INTO t SELECT ?, 'it''s ?' UNION ALL SELECT '?', ?", "[null, true]"))
      << error.message();
  EXPECT_EQ(connection.changes, 2);
  EXPECT_EQ(connection.last_insert_id, 3);
  // SQLite has no dollar quotes and refuses the text; the peer logs it as bound.
  EXPECT_FALSE(execute("SELECT $t$?$t$, ?", "[7]"));
  EXPECT_EQ(error.record.status, 6u);
  EXPECT_FALSE(execute("INSERT INTO missing VALUES (?)", "[1]"));
  EXPECT_EQ(error.record.status, 6u);
  EXPECT_EQ(error.message(), "VarnoDB error: no such table: missing");
  EXPECT_EQ(connection.changes, 2) << "a failed Execute keeps the counters";
  // The JSON escape decodes to a real NUL byte. Binding refuses it before anything is sent, so
  // this statement has no entry in the expected log.
  EXPECT_FALSE(execute("SELECT ?", "[\"\\u0000\"]"));
  EXPECT_EQ(error.message(), "VarnoDB text parameters must not contain embedded NUL bytes");
  // Six calls give six entries: USE goes out once before the first statement, and the refused NUL
  // text is absent. Statements that the server rejected are logged too, since they were sent.
  const std::vector<std::string> expected = {
      R"j({"action":"sql","sql":"USE default;"})j",
      R"j({"action":"sql","sql":"CREATE TABLE t(a TEXT, b)"})j",
      R"j({"action":"sql","sql":"INSERT INTO t VALUES ('it''s \"x\"', 1.5) /*/ ? */ -- ?"})j",
      R"j({"action":"sql","sql":"INSERT INTO t SELECT NULL, 'it''s ?' UNION ALL SELECT '?', TRUE"})j",
      R"j({"action":"sql","sql":"SELECT $t$?$t$, 7"})j",
      R"j({"action":"sql","sql":"INSERT INTO missing VALUES (1)"})j",
  };
  EXPECT_EQ(peer.payloads(), expected);
  // The connection is a plain struct filled by hand, so nothing else destroys its client.
  qarvi_varnodb_client_destroy(connection.varnodb);
}

}  // namespace
