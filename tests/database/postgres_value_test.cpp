// PostgreSQL DATABASE values: creation from settings with its defaults, the provider's properties, the
// methods run through the client (Changes, the transaction flag, Ping, Close) and the capture of the
// settings for another task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database_value.h"
#include "database/support/error_record.h"
#include "database/support/postgres_cluster.h"
#include "support/entered_runtime.h"

namespace {

using fixture::ErrorRecord;
using fixture::Held;
using fixture::text_of;

// Builds a spec whose text fields borrow their pointers: the strings belong to the cluster, which
// must outlive the creation call. With no cluster the placeholders "db" and "user" and port 0
// stand in, enough for tests that check creation without reaching a server.
QarviDatabaseSpec postgres_spec(const fixture::PostgresCluster* cluster, bool auto_open) {
  QarviDatabaseSpec settings{};
  settings.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
  settings.id = "ledger";
  settings.provider = "PgSQL";
  settings.host = "127.0.0.1";
  settings.port = cluster != nullptr ? cluster->port : 0;
  settings.database = cluster != nullptr ? cluster->database.c_str() : "db";
  settings.username = cluster != nullptr ? cluster->user.c_str() : "user";
  settings.password = cluster != nullptr ? cluster->password.c_str() : "";
  settings.sslmode = "verify-full";
  settings.sslrootcert = cluster != nullptr ? cluster->ca.c_str() : "";
  settings.auto_open = auto_open ? 1 : 0;
  return settings;
}

// Both helpers turn a result into its shown text, so expectations compare strings such as ".T." or
// "[[1, 2]]". They report a failure with EXPECT and go on, so a test that needs an error's code or
// message calls the C functions itself.
class PostgresValue : public fixture::EnteredRuntime {
 protected:
  std::string property(const YLValue* value, const char* name) {
    ErrorRecord error;
    Held result;
    EXPECT_TRUE(qarvi_database_get_member(value, name, result.ptr(), &error))
        << name << ": " << error.message();
    return text_of(result.get());
  }
  // The result of a method that must succeed, shown.
  std::string call(YLValue* value, const char* name, std::vector<YLValue> arguments = {}) {
    ErrorRecord error;
    Held result;
    const bool ok = qarvi_database_invoke(context_, value, name, arguments.data(), arguments.size(),
                                          result.ptr(), &error);
    // The helper takes over the arguments it is given and releases them whether or not the method
    // succeeded. Callers therefore pass fresh values and must not release them again.
    for (YLValue& argument : arguments) yl_value_release(&argument);
    EXPECT_TRUE(ok) << name << ": " << error.message();
    return text_of(result.get());
  }
};

TEST_F(PostgresValue, CreationChecksTheSpecAndAppliesTheDefaults) {
  QarviDatabaseSpec settings = postgres_spec(nullptr, false);
  ErrorRecord error;
  // A null context is refused with the same code and message as a bad specification, even though
  // the settings themselves are valid here.
  Held none(qarvi_database_create_postgresql(nullptr, &settings, &error));
  EXPECT_EQ(error.code(), "QDB4001");
  EXPECT_EQ(error.message(), "valid PostgreSQL database specification is required");
  for (const char* provider : {"sqlite", "varnodb", ""}) {
    settings.provider = provider;
    Held refused(qarvi_database_create_postgresql(context_, &settings, &error));
    // A refused creation returns a null value, so the caller tells failure from the kind of the
    // result as well as from the error record.
    EXPECT_EQ(refused.get().kind, YL_VALUE_NULL) << provider;
    EXPECT_EQ(error.message(), "valid PostgreSQL database specification is required");
  }
  settings = postgres_spec(nullptr, false);
  settings.host = "";
  // The spec is rebuilt before each change, so the empty host is the one thing wrong with it.
  Held no_host(qarvi_database_create_postgresql(context_, &settings, &error));
  EXPECT_EQ(error.code(), "QDB4001");
  settings = postgres_spec(nullptr, false);
  settings.sslmode = "always";
  Held bad_mode(qarvi_database_create_postgresql(context_, &settings, &error));
  EXPECT_EQ(error.code(), "QDB4401");  // the client's own check

  settings = postgres_spec(nullptr, false);
  settings.sslmode = "";
  // An empty sslmode is accepted, unlike an unknown one, and reads back as "prefer". With
  // auto_open at 0 creation does not connect, so this part needs no server.
  Held value(qarvi_database_create_postgresql(context_, &settings, &error));
  ASSERT_TRUE(qarvi_database_value_is(value.ptr())) << error.message();
  // The values show what creation filled in or normalised: "PgSQL" becomes "postgresql", port 0
  // becomes 5432 and the missing schema becomes "public". The server's numbers and the counters
  // stay 0 while the connection is closed. "lastinsertid" in lower case shows that property names
  // match without regard to case.
  const struct {
    const char* name;
    const char* shown;
  } properties[] = {{"IsOpen", ".F."},     {"Provider", "postgresql"}, {"Id", "ledger"},
                    {"Host", "127.0.0.1"}, {"Port", "5432"},           {"Database", "db"},
                    {"Schema", "public"},  {"SSLMode", "prefer"},      {"ApplicationName", "Qarvi"},
                    {"ReadOnly", ".F."},   {"ServerVersion", "0"},     {"BackendPid", "0"},
                    {"RequestCount", "0"}, {"LastElapsedMs", "0"},     {"Changes", "0"},
                    {"lastinsertid", "0"}};
  for (const auto& p : properties) EXPECT_EQ(property(value.ptr(), p.name), p.shown) << p.name;
  // The connection is tried before a query's third argument is judged: no server, no verdict on it.
  settings.sslmode = "verify-full";
  // With verify-full a missing root certificate leaves nothing to check a server against, so the
  // attempt cannot succeed even on a machine where one listens on the default port.
  settings.sslrootcert = "/nonexistent/root.crt";
  Held unreachable(qarvi_database_create_postgresql(context_, &settings, &error));
  YLValue three[] = {yl_value_string("SELECT 1"), yl_value_null(), yl_value_logical(true)};
  Held answer;
  // Creation succeeded without touching the certificate; the first method is what tries to
  // connect. The error is therefore the connection's QDB4404 and not a complaint about the logical
  // third argument.
  EXPECT_FALSE(qarvi_database_invoke(context_, unreachable.ptr(), "Query", three, 3, answer.ptr(), &error));
  EXPECT_EQ(error.code(), "QDB4404");
  // Arguments passed straight to the invoke function stay the caller's, so the string is released
  // by hand.
  yl_value_release(&three[0]);
  // Asking a PostgreSQL value for a property it does not have is an error that quotes the name,
  // not a null result.
  for (const char* other : {"File", "Endpoint", "TLS"}) {
    Held result;
    EXPECT_FALSE(qarvi_database_get_member(value.ptr(), other, result.ptr(), &error));
    EXPECT_EQ(error.message(), std::string("DATABASE has no property '") + other + "'");
  }
}

TEST_F(PostgresValue, MethodsRunThroughTheClient) {
  // The macro also defines the cluster variable that the rest of the test uses.
  QARVI_REQUIRE_POSTGRES(cluster);
  const QarviDatabaseSpec settings = postgres_spec(cluster, false);
  ErrorRecord error;
  Held db(qarvi_database_create_postgresql(context_, &settings, &error));
  ASSERT_TRUE(qarvi_database_value_is(db.ptr())) << error.message();
  EXPECT_EQ(call(db.ptr(), "ping"), "{\"ok\": 1}");  // opens on first use
  EXPECT_EQ(property(db.ptr(), "IsOpen"), ".T.");
  Held argument(yl_value_integer(1));
  Held result;
  // Ping takes no arguments. The call is refused before a request is made, which the RequestCount
  // of 8 further down relies on.
  EXPECT_FALSE(qarvi_database_invoke(context_, db.ptr(), "Ping", argument.ptr(), 1, result.ptr(), &error));
  EXPECT_EQ(error.message(), "DATABASE method 'Ping' received the wrong number of arguments");

  call(db.ptr(), "Execute", {yl_value_string("DROP TABLE IF EXISTS notes")});
  // The table is made before Begin, so it is already committed and the later Rollback undoes the
  // rows but not the table.
  call(db.ptr(), "Execute", {yl_value_string("CREATE TABLE notes(id int, body text)")});
  call(db.ptr(), "Begin");
  // The array takes over the string, and call() then releases the array. The one text parameter
  // "{1,2,3}" is cast to int[] and unnested into three rows, so Execute answers "3", the number of
  // rows inserted.
  YLValue parameters = yl_value_array();
  yl_array_append(&parameters, yl_value_string("{1,2,3}"));
  EXPECT_EQ(
      call(db.ptr(), "Execute",
           {yl_value_string("INSERT INTO notes SELECT x, 'n' || x FROM unnest(?::int[]) x"), parameters}),
      "3");
  EXPECT_EQ(property(db.ptr(), "Changes"), "3");
  ErrorRecord capture_error;
  QarviDatabaseTransfer* transfer = nullptr;
  // A capture is refused while a transaction is open. The same call succeeds after the Rollback,
  // so it is the transaction and not the settings that stops it.
  EXPECT_FALSE(qarvi_database_transfer_capture(db.ptr(), &transfer, &capture_error));
  EXPECT_EQ(capture_error.code(), "QDB4010");
  call(db.ptr(), "Rollback");
  EXPECT_EQ(call(db.ptr(), "QueryValue", {yl_value_string("SELECT count(*) FROM notes")}), "0");
  EXPECT_EQ(property(db.ptr(), "Changes"), "3");  // queries leave it
  EXPECT_EQ(call(db.ptr(), "QueryTable", {yl_value_string("SELECT 1 AS a, 'x' AS b")}),
            "[[\"a\", \"b\"], [1, \"x\"]]");
  // Eight requests so far: ping, DROP, CREATE, Begin, INSERT, Rollback, QueryValue and QueryTable.
  // The Ping with an argument, the property reads and the refused capture do not count.
  EXPECT_EQ(property(db.ptr(), "RequestCount"), "8");
  // QueryOne refuses a third argument by its count, while QueryTable accepts three but wants a
  // logical in that place. The connection is open here, so the verdict on the arguments is
  // reached, unlike in the unreachable case of the creation test.
  const struct {
    const char* method;
    YLValue third;
    const char* message;
  } third_arguments[] = {
      {"QueryOne", yl_value_logical(true),
       "DATABASE method 'QueryOne' received the wrong number of arguments"},
      {"QueryTable", yl_value_integer(1), "DATABASE method 'QueryTable' received incompatible arguments"},
  };
  for (const auto& c : third_arguments) {
    YLValue arguments[] = {yl_value_string("SELECT 1"), yl_value_null(), c.third};
    EXPECT_FALSE(qarvi_database_invoke(context_, db.ptr(), c.method, arguments, 3, result.ptr(), &error));
    EXPECT_EQ(error.message(), c.message);
    yl_value_release(&arguments[0]);
  }
  // Both refusals happened before anything was sent, so the count has not moved.
  EXPECT_EQ(property(db.ptr(), "RequestCount"), "8");

  // The captured settings make a second, independent connection that opens only when asked to.
  ASSERT_TRUE(qarvi_database_transfer_capture(db.ptr(), &transfer, &capture_error))
      << capture_error.message();
  Held copy(qarvi_database_transfer_materialize(context_, &transfer->settings, &error));
  // The transfer is freed before the copy is used, so the new value must hold its own copies of
  // the settings and not pointers into the transfer.
  qarvi_database_transfer_free(transfer);
  ASSERT_TRUE(qarvi_database_value_is(copy.ptr())) << error.message();
  EXPECT_EQ(property(copy.ptr(), "IsOpen"), ".F.");
  EXPECT_EQ(call(copy.ptr(), "QueryValue", {yl_value_string("SELECT count(*) FROM notes")}), "0");
  // The query just above opened the copy, so this compares two real server processes and not a
  // real one with the "0" of a closed connection.
  EXPECT_NE(property(copy.ptr(), "BackendPid"), property(db.ptr(), "BackendPid"));

  call(db.ptr(), "Execute", {yl_value_string("DROP TABLE notes")});
  EXPECT_EQ(call(db.ptr(), "Close"), "NULL");
  EXPECT_EQ(property(db.ptr(), "IsOpen"), ".F.");
  // Close clears the process number too, so a stale one cannot be read from a closed value.
  EXPECT_EQ(property(db.ptr(), "BackendPid"), "0");
}

// JSON records become a table with the PostgreSQL column types, as the server's own catalogue shows.
TEST_F(PostgresValue, ImportCreatesTheColumnsTheCatalogueShows) {
  QARVI_REQUIRE_POSTGRES(cluster);
  const QarviDatabaseSpec settings = postgres_spec(cluster, true);
  ErrorRecord error;
  Held db(qarvi_database_create_postgresql(context_, &settings, &error));
  ASSERT_TRUE(qarvi_database_value_is(db.ptr())) << error.message();
  call(db.ptr(), "Execute", {yl_value_string("DROP TABLE IF EXISTS people")});
  // The answer is the number of records stored, here 2.
  EXPECT_EQ(call(db.ptr(), "CreateTableFromJson",
                 {yl_value_string("people"),
                  yl_value_string(R"([{"name": "Ada", "born": 1815, "height": 1.65, "member": true,
                                      "tags": ["maths"]},
                                     {"name": "Grace", "born": 1906, "height": 2, "member": false}])")}),
            "2");
  // The third argument, false, leaves out the header row. The types come from both records: 1.65
  // and 2 together make "height" a double precision column, whole numbers make "born" a bigint and
  // the list makes "tags" jsonb. A "rec_no" column is put in front.
  EXPECT_EQ(call(db.ptr(), "QueryTable",
                 {yl_value_string("SELECT column_name, data_type FROM information_schema.columns "
                                  "WHERE table_name = 'people' ORDER BY ordinal_position"),
                  yl_value_null(), yl_value_logical(false)}),
            "[[\"rec_no\", \"bigint\"], [\"name\", \"text\"], [\"born\", \"bigint\"], "
            "[\"height\", \"double precision\"], [\"member\", \"boolean\"], [\"tags\", \"jsonb\"]]");
  // "rec_no" numbers the records from 1 in input order. The second record has no "tags", which is
  // stored as NULL and does not fail the import.
  EXPECT_EQ(
      call(db.ptr(), "QueryTable",
           {yl_value_string("SELECT rec_no, name, born, height, member, tags FROM people ORDER BY rec_no"),
            yl_value_null(), yl_value_logical(false)}),
      "[[1, \"Ada\", 1815, 1.65, .T., [\"maths\"]], [2, \"Grace\", 1906, 2, .F., NULL]]");
  call(db.ptr(), "Begin");
  Held result;
  YLValue inside[] = {yl_value_string("inside"), yl_value_string(R"({"a": 1})")};
  // The import is refused inside an open transaction, with the same QDB4010 that a settings
  // capture gives there.
  EXPECT_FALSE(
      qarvi_database_invoke(context_, db.ptr(), "CreateTableFromJson", inside, 2, result.ptr(), &error));
  EXPECT_EQ(error.code(), "QDB4010");
  for (YLValue& argument : inside) yl_value_release(&argument);
  call(db.ptr(), "Rollback");
  call(db.ptr(), "Execute", {yl_value_string("DROP TABLE people")});
}

// A connection that breaks inside a transaction is not replaced under it: the statements after it would
// run outside any transaction and Commit would report success. Rollback ends the lost transaction without
// a request, and the next use connects again.
TEST_F(PostgresValue, AConnectionLostInsideATransactionIsNotReplacedUnderIt) {
  QARVI_REQUIRE_POSTGRES(cluster);
  const QarviDatabaseSpec settings = postgres_spec(cluster, true);
  ErrorRecord error;
  Held db(qarvi_database_create_postgresql(context_, &settings, &error));
  // A second connection is needed because the first one's server process is to be ended from
  // outside while its transaction is open.
  Held killer(qarvi_database_create_postgresql(context_, &settings, &error));
  ASSERT_TRUE(qarvi_database_value_is(db.ptr()) && qarvi_database_value_is(killer.ptr())) << error.message();
  call(db.ptr(), "Execute", {yl_value_string("DROP TABLE IF EXISTS lost")});
  // Created before Begin, so the table outlives the lost transaction and can still be counted
  // afterwards.
  call(db.ptr(), "Execute", {yl_value_string("CREATE TABLE lost(x int)")});
  call(db.ptr(), "Begin");
  call(db.ptr(), "Execute", {yl_value_string("INSERT INTO lost VALUES (1)")});
  YLValue pid[] = {yl_value_string("SELECT pg_terminate_backend(?::int)"), yl_value_array()};
  yl_array_append(&pid[1], yl_value_string(property(db.ptr(), "BackendPid").c_str()));
  // The process number travels as text and is cast to int in the statement. ".T." means that the
  // server accepted the request to end that process. call() releases both values of pid, so the
  // test does not.
  EXPECT_EQ(call(killer.ptr(), "QueryValue", {pid[0], pid[1]}), ".T.");

  Held result;
  YLValue insert = yl_value_string("INSERT INTO lost VALUES (2)");
  // The first statement finds the connection gone; every use after it is refused until Rollback.
  EXPECT_FALSE(qarvi_database_invoke(context_, db.ptr(), "Execute", &insert, 1, result.ptr(), &error));
  for (const char* method : {"Execute", "Commit"}) {
    // The comparison yields the argument count: 1 for Execute, which is given the INSERT, and 0
    // for Commit, which takes none.
    EXPECT_FALSE(qarvi_database_invoke(context_, db.ptr(), method, &insert, std::string(method) == "Execute",
                                       result.ptr(), &error))
        << method;
    EXPECT_EQ(error.code(), "QDB4010") << method;
    EXPECT_EQ(error.message(),
              "the connection of PostgreSQL database 'ledger' was lost inside a transaction; Rollback or "
              "Close ends it before the database is used again");
  }
  // Released once, after the three calls that shared it.
  yl_value_release(&insert);
  call(db.ptr(), "Rollback");
  // This query connects again. The count is 0 because the first row died with its transaction and
  // the second INSERT was refused.
  EXPECT_EQ(call(db.ptr(), "QueryValue", {yl_value_string("SELECT count(*) FROM lost")}), "0");
  call(db.ptr(), "Execute", {yl_value_string("DROP TABLE lost")});
}

}  // namespace
