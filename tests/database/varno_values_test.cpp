// VarnoDB DATABASE values: creation from settings and its refusals, the properties, the crossing to
// another task; and console bundles run by ziruzed whose declared VarnoDB database talks to the python3
// peer, whose log holds the exact requests. Sources and expected output:
// tests/database/programs/varno_*.qarvi and .out.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database/database_value.h"
#include "database/support/app_bundle.h"
#include "database/support/temp_directory.h"
#include "database/support/varno_peer.h"
#include "support/entered_runtime.h"
#include "support/process_runner.h"

namespace {

using fixture::Held;
using fixture::text_of;

const std::string kSources = std::string(QARVI_SOURCE_DIR) + "/tests/database/programs";

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty text, so a missing expected output shows up as a mismatch.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A complete specification that the client accepts; tests change single fields of a copy.
// auto_open stays 0, so creating a value from it opens no connection and the port may be one where
// nothing listens.
QarviDatabaseSpec varno_spec(uint16_t port) {
  QarviDatabaseSpec settings{};
  settings.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
  settings.id = "remote";
  settings.provider = "VarnoDB";
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.database = "main";
  settings.username = "ann";
  settings.password = "s3cret";
  settings.connect_timeout_ms = 5000;
  settings.query_timeout_ms = 5000;
  return settings;
}

class VarnoValueTest : public fixture::EnteredRuntime {
 protected:
  void SetUp() override {
    // The runtime is entered before anything else is set up and left last in TearDown, after the
    // error has been freed.
    EnteredRuntime::SetUp();
    qarvi_database_error_init(&error_);
  }
  void TearDown() override {
    qarvi_database_error_free(&error_);
    EnteredRuntime::TearDown();
  }
  // A refused read returns the error code in place of the text, so one table can expect a value
  // for some properties and a code such as QDB4008 for others.
  std::string property(YLValue* value, const char* name) {
    Held result;
    if (!qarvi_database_get_member(value, name, result.ptr(), &error_)) return error_.code;
    return text_of(result.get());
  }
  // The message pointer may be null, from which a std::string must not be built.
  std::string message() const { return error_.message != nullptr ? error_.message : ""; }

  fixture::TempDirectory dir_;
  QarviDatabaseError error_{};
};

TEST_F(VarnoValueTest, CreationChecksTheSettingsAndTheClient) {
  // Each function changes one field of a valid specification, so the expected refusal can only
  // come from that field. Missing or mismatched basics give QDB4001, while values that are present
  // but not acceptable to the client give QDB4003.
  const struct {
    void (*change)(QarviDatabaseSpec*);
    const char* code;
    const char* message;
  } cases[] = {
      {[](QarviDatabaseSpec* s) { s->host = ""; }, "QDB4001",
       "valid VarnoDB database specification is required"},
      {[](QarviDatabaseSpec* s) { s->database = nullptr; }, "QDB4001",
       "valid VarnoDB database specification is required"},
      {[](QarviDatabaseSpec* s) { s->username = ""; }, "QDB4001",
       "valid VarnoDB database specification is required"},
      {[](QarviDatabaseSpec* s) { s->provider = "sqlite"; }, "QDB4001",
       "valid VarnoDB database specification is required"},
      {[](QarviDatabaseSpec* s) { s->struct_size = 240; }, "QDB4001",
       "valid VarnoDB database specification is required"},
      {[](QarviDatabaseSpec* s) { s->endpoint = "proxy"; }, "QDB4003",
       "VarnoDB endpoint must be 'server' or 'router'"},
      {[](QarviDatabaseSpec* s) { s->max_message_bytes = 100; }, "QDB4003",
       "VarnoDB client configuration is invalid or cannot be retained"},
  };
  for (const auto& c : cases) {
    // Built again for each row, or the change of one row would carry over into the next.
    QarviDatabaseSpec settings = varno_spec(1);
    c.change(&settings);
    Held value(qarvi_database_create_varnodb(context_, &settings, &error_));
    // A refused creation returns a NULL value, and the reason is only in the error record.
    EXPECT_EQ(value.get().kind, YL_VALUE_NULL);
    EXPECT_STREQ(error_.code, c.code);
    EXPECT_EQ(message(), c.message);
  }
  // Opening at once reaches nobody on a port where nothing listens: the creation fails with the error.
  fixture::VarnoPeer peer(dir_.path());
  QarviDatabaseSpec settings = varno_spec(peer.port());
  // With auto_open the login takes place inside the creation, so the peer's refusal of the
  // password makes the creation itself return NULL, with the server's words in the message.
  settings.auto_open = 1;
  settings.password = "wrong";
  fixture::VarnoPeer strict(dir_.path(), {"--user", "ann", "--password", "s3cret"});
  // The settings now point at the peer that demands credentials.
  settings.port = strict.port();
  Held refused(qarvi_database_create_varnodb(context_, &settings, &error_));
  EXPECT_EQ(refused.get().kind, YL_VALUE_NULL);
  EXPECT_EQ(message(), "VarnoDB error: login failed");
}

TEST_F(VarnoValueTest, PropertiesComeFromTheClientAndOtherProvidersPropertiesDoNot) {
  // Nothing needs to listen on this port: the value is created closed and only its properties are
  // read.
  QarviDatabaseSpec settings = varno_spec(9444);
  // The endpoint is accepted in any case and read back as it was written, Router and not router.
  settings.endpoint = "Router";
  settings.tls = 1;
  Held value(qarvi_database_create_varnodb(context_, &settings, &error_));
  ASSERT_TRUE(qarvi_database_value_is(value.ptr())) << message();
  // Property names are matched without regard to case, as isopen and PORT show. Provider comes
  // back in lower case although the settings say VarnoDB. With no connection opened, the request
  // count, times and counters are all 0. File, Schema and BackendPid belong to other providers and
  // are refused with QDB4008 instead of reading as NULL.
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"isopen", ".F."},     {"Provider", "varnodb"}, {"Id", "remote"},          {"Host", "127.0.0.1"},
      {"PORT", "9444"},      {"Database", "main"},    {"Endpoint", "Router"},    {"TLS", ".T."},
      {"RequestCount", "0"}, {"LastElapsedMs", "0"},  {"LastInsertId", "0"},     {"Changes", "0"},
      {"File", "QDB4008"},   {"Schema", "QDB4008"},   {"BackendPid", "QDB4008"},
  };
  for (const auto& c : cases) EXPECT_EQ(property(value.ptr(), c.name), c.expected) << c.name;
}

TEST_F(VarnoValueTest, ATransferArrivesAsAVarnoConnectionOfItsOwn) {
  QarviDatabaseSpec settings = varno_spec(9555);
  Held value(qarvi_database_create_varnodb(context_, &settings, &error_));
  QarviDatabaseTransfer* transfer = nullptr;
  // The capture works on a value that was never opened, since it carries settings and not a live
  // connection.
  ASSERT_TRUE(qarvi_database_transfer_capture(value.ptr(), &transfer, &error_)) << message();
  // The password has to travel with the settings, or the receiving side could not log in.
  EXPECT_STREQ(transfer->settings.password, "s3cret");
  Held arrived(qarvi_database_transfer_materialize(context_, &transfer->settings, &error_));
  // Freed before the arrived value is read, so the properties checked below must not depend on the
  // transfer's memory. The transfer is freed once, after the last use of its settings.
  qarvi_database_transfer_free(transfer);
  ASSERT_TRUE(qarvi_database_value_is(arrived.ptr())) << message();
  EXPECT_EQ(property(arrived.ptr(), "Provider"), "varnodb");
  EXPECT_EQ(property(arrived.ptr(), "Port"), "9555");
  // A connection does not cross over: the arrived value starts closed and has to be opened by its
  // new owner.
  EXPECT_EQ(property(arrived.ptr(), "IsOpen"), ".F.");
}

// Console bundles whose database "remote" is served by the peer.
class VarnoPrograms : public ::testing::Test {
 protected:
  fixture::ProcessResult run(const std::string& name, const fixture::VarnoPeer& peer) {
    // The port is known only once the peer runs, so the file is written anew for each run. The
    // section name has to match the database declared in the bundle below. auto_open=no leaves the
    // opening to the program, which fixes where the login stands in the log.
    dir_.write("db_env.conf", "[database:remote]\nprovider=varnodb\nmodule=app\nhost=127.0.0.1\nport=" +
                                  std::to_string(peer.port()) +
                                  "\ndatabase=main\nusername=ann\npassword=s3cret\nauto_open=no\n"
                                  "connect_timeout_ms=5000\nquery_timeout_ms=5000\n");
    // The bundle declares only the provider and module of the database; host, port and login come
    // from db_env.conf in the same folder.
    const std::string app =
        fixture::write_app_bundle(dir_.path(), read_file(kSources + "/" + name + ".qarvi"),
                                  "format=1\n\n[database:remote]\nprovider=varnodb\nmodule=app\n");
    return fixture::run_process(fixture::ziruzed_path(), {app}, {"QARVI_DB_ENV", "YLANG_DB_ENV"});
  }

  // The text is put into the JSON as it is, without escaping. A double quote in the SQL therefore
  // has to be passed as a backslash and a quote, written \\\" in the source.
  static std::string sql(const std::string& text) { return "{\"action\":\"sql\",\"sql\":\"" + text + "\"}"; }

  fixture::TempDirectory dir_;
  // Has to agree with the user and password that run writes into db_env.conf, in the member order
  // in which the client sends them.
  const std::string login_ = "{\"action\":\"login\",\"username\":\"ann\",\"password\":\"s3cret\"}";
};

TEST_F(VarnoPrograms, EveryMethodSendsItsExactRequest) {
  fixture::VarnoPeer peer(dir_.path(), {"--user", "ann", "--password", "s3cret"});
  const fixture::ProcessResult result = run("varno_values", peer);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, read_file(kSources + "/varno_values.out"));
  const std::string ping = "{\"action\":\"ping\"}";
  // The whole log in order, so an extra, missing or repeated request fails the test. Login and USE
  // main come once, before the first ping. Switching to archive sends only another USE, with no
  // new login. The table people is created and filled between one BEGIN and COMMIT, with a missing
  // born sent as NULL. The last statement is invalid SQL and still appears, because the server is
  // what refuses it.
  const std::vector<std::string> expected = {
      login_,
      sql("USE main;"),
      ping,
      sql("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, note TEXT)"),
      sql("INSERT INTO t(name, note) VALUES ('O''Brien', NULL)"),
      sql("INSERT INTO t(name, note) VALUES ('Ada', 'a \\\"quoted\\\" ?') /* ? */"),
      sql("SELECT id, name FROM t WHERE name <> '?' AND id >= 1 -- ?"),
      sql("SELECT name, note FROM t WHERE id = 2"),
      sql("SELECT name FROM t WHERE id = 99"),
      sql("SELECT COUNT(*) FROM t"),
      sql("SELECT id, name FROM t ORDER BY id"),
      sql("SELECT id FROM t ORDER BY id"),
      sql("SELECT id FROM t WHERE id < 0"),
      sql("BEGIN"),
      sql("DELETE FROM t"),
      sql("ROLLBACK"),
      sql("BEGIN"),
      sql("INSERT INTO t(name) VALUES ('it''s')"),
      sql("COMMIT"),
      sql("SELECT COUNT(*) FROM t"),
      sql("USE archive;"),
      ping,
      sql("BEGIN"),
      sql("CREATE TABLE \\\"people\\\" (\\\"rec_no\\\" INTEGER PRIMARY KEY, \\\"name\\\" STRING, "
          "\\\"born\\\" INTEGER)"),
      sql("INSERT INTO \\\"people\\\" (\\\"rec_no\\\", \\\"name\\\", \\\"born\\\") VALUES (1, 'Ada', 1815)"),
      sql("INSERT INTO \\\"people\\\" (\\\"rec_no\\\", \\\"name\\\", \\\"born\\\") VALUES (2, 'Grace', "
          "NULL)"),
      sql("COMMIT"),
      sql("SELECT rec_no, name, born FROM people"),
      sql("SELECT FROM nowhere"),
  };
  EXPECT_EQ(peer.payloads(), expected);
  // One connection carries all requests, so neither the change of database nor a ROLLBACK makes
  // the client connect again.
  for (const fixture::PeerRequest& request : peer.requests())
    EXPECT_EQ(request.connection, 1) << request.payload;
}

TEST_F(VarnoPrograms, ABrokenConnectionIsNotReopenedUnderItsTransaction) {
  // Request 4 (after login, USE and BEGIN) finds the connection closed before its answer.
  fixture::VarnoPeer peer(dir_.path(), {"--fault", "4=close-before"});
  // The table is made directly in the database file, not through the peer, because every setup
  // request would shift the count and the fault would hit another statement than the INSERT.
  fixture::ProcessResult made = fixture::run_process(
      "/usr/bin/sqlite3", {dir_.at("main.db"), "CREATE TABLE t(x); INSERT INTO t VALUES (0);"});
  // Stops here if the table could not be made, since the program's output would then say nothing
  // about the lost connection.
  ASSERT_EQ(made.status, 0) << made.err;
  const fixture::ProcessResult result = run("varno_lost", peer);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, read_file(kSources + "/varno_lost.out"));
  // The INSERT is in the log although its answer never came. It is not sent a second time, and no
  // ROLLBACK goes out, because the transaction ended with its connection. Login and USE are
  // repeated only for the later SELECT.
  const std::vector<std::string> expected = {login_,
                                             sql("USE main;"),
                                             sql("BEGIN"),
                                             sql("INSERT INTO t VALUES (1)"),
                                             login_,
                                             sql("USE main;"),
                                             sql("SELECT COUNT(*) FROM t")};
  EXPECT_EQ(peer.payloads(), expected) << "nothing is sent between the break and the rollback";
  // The last request has to come over a second connection, which shows that the client did connect
  // again once the transaction was over.
  EXPECT_EQ(peer.requests().back().connection, 2);
}

}  // namespace
