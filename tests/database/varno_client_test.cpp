// The VarnoDB client against the test peer: settings and defaults, the exact request texts (login, USE,
// SQL), one write per request, the answer reader, every transport and answer fault with the connection
// it leaves, reconnects that log in again, and TLS (trust, names, addresses, client certificates).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/support/error_record.h"
#include "database/support/temp_directory.h"
#include "database/support/varno_peer.h"
#include "database/varno_client.h"
#include "runtime/json.h"
#include "support/entered_runtime.h"

namespace {

using fixture::Held;
using fixture::TempDirectory;
using fixture::VarnoPeer;

using Error = fixture::ErrorRecord;

// Owns one client handle for a scope and converts to the raw pointer that the C functions take. A
// failed creation is recorded as a test failure and leaves c null.
struct Client {
  QarviVarnoDBClient* c = nullptr;
  explicit Client(const QarviVarnoDBClientConfig& config) {
    Error error;
    c = qarvi_varnodb_client_create(&config, &error);
    EXPECT_NE(c, nullptr) << error.message();
  }
  ~Client() { qarvi_varnodb_client_destroy(c); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  operator QarviVarnoDBClient*() const { return c; }
};

// Fields not set here stay zero or null, so the client's defaults apply: no TLS, no verification,
// no login name. The timeouts keep a silent peer from hanging a test.
QarviVarnoDBClientConfig local_config(uint16_t port) {
  QarviVarnoDBClientConfig config{};
  config.host = "127.0.0.1";
  config.port = port;
  config.connect_timeout_ms = 5000;
  config.request_timeout_ms = 5000;
  return config;
}

std::string use_request(const std::string& name) {
  return "{\"action\":\"sql\",\"sql\":\"USE " + name + ";\"}";
}

// The result slot, emptied of the last answer (the client overwrites a slot without releasing it).
YLValue* fresh(Held& answer) {
  // Runs while the call's arguments are evaluated, so the old answer is gone before the client
  // writes the new one.
  yl_value_release(answer.ptr());
  return answer.ptr();
}

constexpr const char* kPing = "{\"action\":\"ping\"}";

// directory_ belongs to the fixture and outlives the locals of a test body, so a peer is stopped
// before the directory with its log is removed.
class VarnoClientTest : public fixture::EnteredRuntime {
 protected:
  TempDirectory directory_;
};

TEST_F(VarnoClientTest, CreationAppliesDefaultsAndChecksSettings) {
  struct Case {
    const char* endpoint;
    uint8_t tls;
    uint16_t expected_port;
  };
  // The default port follows from endpoint and TLS together: 9191 and 9192 for a server, 9292 and
  // 9293 for a router. "Router" shows that case is ignored in the choice but kept in the reported
  // name.
  for (const Case& c :
       {Case{nullptr, 0, 9191}, Case{"server", 1, 9192}, Case{"router", 0, 9292}, Case{"Router", 1, 9293}}) {
    QarviVarnoDBClientConfig config{};
    config.host = "db.example";
    config.endpoint = c.endpoint;
    config.tls = c.tls;
    Client client(config);
    EXPECT_EQ(qarvi_varnodb_client_port(client), c.expected_port);
    EXPECT_STREQ(qarvi_varnodb_client_endpoint(client), c.endpoint != nullptr ? c.endpoint : "server");
    EXPECT_STREQ(qarvi_varnodb_client_database(client), "default");
    // Creation opens no connection, which is why a made-up host name will do here.
    EXPECT_FALSE(qarvi_varnodb_client_is_open(client));
  }
  // Both bounds are inclusive, and 0 selects the default of 8388608. The refusals below lie one
  // outside them, at 1023 and 268435457.
  for (uint32_t limit : {0u, 1024u, 268435456u}) {
    QarviVarnoDBClientConfig config{};
    config.host = "db.example";
    config.max_message_bytes = limit;
    Client client(config);
    EXPECT_EQ(client.c->max_message_bytes, limit == 0 ? 8388608u : limit);
  }
  struct Refusal {
    const char* host;
    const char* endpoint;
    uint32_t limit;
    QarviDatabaseStatus status;
    const char* code;
    const char* message;
  };
  // A missing host, null or empty, gives status 1; a setting with an unusable value gives status
  // 3.
  for (const Refusal& r :
       {Refusal{nullptr, nullptr, 0, 1, "QDB4001", "VarnoDB host is required"},
        Refusal{"", nullptr, 0, 1, "QDB4001", "VarnoDB host is required"},
        Refusal{"h", "proxy", 0, 3, "QDB4003", "VarnoDB endpoint must be 'server' or 'router'"},
        Refusal{"h", nullptr, 1023, 3, "QDB4003",
                "VarnoDB client configuration is invalid or cannot be retained"},
        Refusal{"h", nullptr, 268435457, 3, "QDB4003",
                "VarnoDB client configuration is invalid or cannot be retained"}}) {
    QarviVarnoDBClientConfig config{};
    config.host = r.host;
    config.endpoint = r.endpoint;
    config.max_message_bytes = r.limit;
    Error error;
    EXPECT_EQ(qarvi_varnodb_client_create(&config, &error), nullptr);
    EXPECT_EQ(error.record.status, r.status);
    EXPECT_EQ(error.code(), r.code);
    EXPECT_EQ(error.message(), r.message);
  }
  Error error;
  // A null configuration gets the same code as a missing host.
  EXPECT_EQ(qarvi_varnodb_client_create(nullptr, &error), nullptr);
  EXPECT_EQ(error.code(), "QDB4001");
}

// Feeds answer texts straight to the reader, with no peer. Only false and 0 for "ok" are failures
// among these rows; "no", 1 and an absent "ok" count as success, while a root that is not an
// object is invalid.
TEST_F(VarnoClientTest, AnswerReaderJudgesOkCodeMessageAndNativeCode) {
  struct Case {
    const char* answer;
    QdbVarnoAnswer outcome;
    const char* code;
    int32_t native_code;
    const char* message;
  };
  // The code is kept if it starts with upper-case "QDB", cut to 15 characters, and otherwise
  // becomes QDB4206. The text is a string "error", else "message": the number 7 is passed over for
  // "m". The native code is the first integer found, with error_code ahead of errno, clamped to 32
  // bits: 5000000000 gives INT32_MAX, and 1.5 and "2" are passed over for errno 9.
  const Case cases[] = {
      {R"({"ok":false,"code":"QDB4106","error":"x","errno":5})", QDB_VARNO_ANSWER_ERROR, "QDB4106", 5,
       "VarnoDB error: x"},
      {R"({"ok":false,"code":"E1","error":"x"})", QDB_VARNO_ANSWER_ERROR, "QDB4206", 0, "VarnoDB error: x"},
      {R"({"ok":0,"code":"qdb4106","message":"m"})", QDB_VARNO_ANSWER_ERROR, "QDB4206", 0,
       "VarnoDB error: m"},
      {R"({"ok":false,"code":"QDB12345678901234567","error":7,"message":"m"})", QDB_VARNO_ANSWER_ERROR,
       "QDB123456789012", 0, "VarnoDB error: m"},
      {R"({"ok":false})", QDB_VARNO_ANSWER_ERROR, "QDB4206", 0, "VarnoDB request failed"},
      {R"({"ok":false,"native_code":5000000000})", QDB_VARNO_ANSWER_ERROR, "QDB4206", INT32_MAX,
       "VarnoDB request failed"},
      {R"({"ok":false,"error_code":-5000000000,"errno":3})", QDB_VARNO_ANSWER_ERROR, "QDB4206", INT32_MIN,
       "VarnoDB request failed"},
      {R"({"ok":false,"native_code":1.5,"error_code":"2","errno":9})", QDB_VARNO_ANSWER_ERROR, "QDB4206", 9,
       "VarnoDB request failed"},
      {R"({"ok":"no"})", QDB_VARNO_ANSWER_SUCCESS, "", 0, "<none>"},
      {R"({"ok":1})", QDB_VARNO_ANSWER_SUCCESS, "", 0, "<none>"},
      {R"({"rows":[]})", QDB_VARNO_ANSWER_SUCCESS, "", 0, "<none>"},
      {R"([1,2])", QDB_VARNO_ANSWER_INVALID, "QDB4205", 0,
       "VarnoDB returned invalid JSON response: root value is not an object"},
      {R"("text")", QDB_VARNO_ANSWER_INVALID, "QDB4205", 0,
       "VarnoDB returned invalid JSON response: root value is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Error error;
    Held result;
    EXPECT_EQ(qdb_varnodb_read_answer(c.answer, std::strlen(c.answer), result.ptr(), &error), c.outcome);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.record.native_code, c.native_code);
    EXPECT_EQ(error.message(), c.message);
    // The slot receives a value on success alone; a refused answer is not handed out, even though
    // it was parsed.
    EXPECT_EQ(result.get().kind, c.outcome == QDB_VARNO_ANSWER_SUCCESS ? YL_VALUE_MAP : YL_VALUE_NULL);
    // Status 6 is an error that the server reported, 4 an answer that cannot be used, 0 no error.
    const QarviDatabaseStatus status = c.outcome == QDB_VARNO_ANSWER_ERROR     ? 6u
                                       : c.outcome == QDB_VARNO_ANSWER_INVALID ? 4u
                                                                               : 0u;
    EXPECT_EQ(error.record.status, status);
  }
}

TEST_F(VarnoClientTest, LoginUseAndSqlRequestsAreSentAsSpecifiedInOneWriteEach) {
  // The peer expects an empty password and the configuration leaves it null, so the login must
  // carry "password":"" and not leave the field out.
  VarnoPeer peer(directory_.path(), {"--user", "ann", "--password", ""});
  QarviVarnoDBClientConfig config = local_config(peer.port());
  config.username = "ann";
  config.database = "sales_2024";
  Client client(config);
  Error error;
  Held answer;
  // There is no explicit open: the first request connects, logs in and selects the database before
  // it sends its own text.
  ASSERT_TRUE(qarvi_varnodb_client_sql(client, "CREATE TABLE t(a TEXT)", fresh(answer), &error))
      << error.message();
  // The SQL holds double quotes, a backslash followed by n, and a real tab. On the wire they
  // become \", \\n and \t, which the expected payload below spells with C++ escapes on top.
  ASSERT_TRUE(
      qarvi_varnodb_client_sql(client, "INSERT INTO t VALUES ('say \"hi\"\\n\t')", fresh(answer), &error))
      << error.message();
  ASSERT_TRUE(qarvi_varnodb_client_sql(client, "SELECT a FROM t", fresh(answer), &error)) << error.message();
  EXPECT_EQ(fixture::text_of(answer.get()),
            "{\"ok\": .T., \"columns\": [\"a\"], \"rows\": [[\"say \\\"hi\\\"\\\\n\\t\"]]}")
      << "answers decode into MAPs";
  ASSERT_TRUE(qarvi_varnodb_client_ping(client, fresh(answer), &error)) << error.message();
  const std::vector<std::string> expected = {
      "{\"action\":\"login\",\"username\":\"ann\",\"password\":\"\"}",
      use_request("sales_2024"),
      "{\"action\":\"sql\",\"sql\":\"CREATE TABLE t(a TEXT)\"}",
      "{\"action\":\"sql\",\"sql\":\"INSERT INTO t VALUES ('say \\\"hi\\\"\\\\n\\t')\"}",
      "{\"action\":\"sql\",\"sql\":\"SELECT a FROM t\"}",
      kPing,
  };
  EXPECT_EQ(peer.payloads(), expected);
  // Sending the length and the payload separately could show up as more than one receive call.
  for (const fixture::PeerRequest& request : peer.requests()) {
    EXPECT_EQ(request.receive_calls, 1) << "length and payload arrive together: " << request.payload;
  }
  // Login, USE, three SQL statements and the ping: the requests made while opening are counted
  // too.
  EXPECT_EQ(qarvi_varnodb_client_request_count(client), 6u);
  EXPECT_GE(qarvi_varnodb_client_last_elapsed_ms(client), 0.0);
}

TEST_F(VarnoClientTest, UseDatabaseSendsOneUseAndRefusesNonIdentifiers) {
  VarnoPeer peer(directory_.path());
  Client client(local_config(peer.port()));
  Error error;
  Held answer;
  // A leading digit, a hyphen, an empty name and a space are each refused. The name goes into the
  // USE text unquoted, so it has to be checked before it is sent.
  for (const char* name : {"2024sales", "sales-db", "", "a b"}) {
    EXPECT_FALSE(qarvi_varnodb_client_use_database(client, name, fresh(answer), &error));
    EXPECT_EQ(error.code(), "QDB4001");
    EXPECT_EQ(error.message(), "VarnoDB database name must be a valid identifier");
  }
  EXPECT_FALSE(qarvi_varnodb_client_is_open(client)) << "a refused name sends nothing";
  // This first accepted call opens the connection, so the default database is selected before the
  // requested one.
  ASSERT_TRUE(qarvi_varnodb_client_use_database(client, "sales_2024", fresh(answer), &error))
      << error.message();
  EXPECT_STREQ(qarvi_varnodb_client_database(client), "sales_2024");
  EXPECT_EQ(peer.payloads(), (std::vector<std::string>{use_request("default"), use_request("sales_2024")}));
  // A reconnect selects the active database again.
  ASSERT_TRUE(qarvi_varnodb_client_close(client, &error));
  ASSERT_TRUE(qarvi_varnodb_client_ping(client, fresh(answer), &error)) << error.message();
  // Entry 2 is the first request on the new connection: the remembered name goes out directly,
  // without USE default before it. The log covers both connections.
  EXPECT_EQ(peer.payloads().at(2), use_request("sales_2024"));
}

TEST_F(VarnoClientTest, RequestSizeLimitRefusesWithoutSending) {
  VarnoPeer peer(directory_.path());
  QarviVarnoDBClientConfig config = local_config(peer.port());
  config.max_message_bytes = 1024;
  Client client(config);
  const std::string prefix = "{\"action\":\"ping\",\"pad\":\"";
  // The prefix has 24 characters and the closing quote and brace 2, so 998 x's bring the request
  // to exactly 1024.
  std::string exact = prefix + std::string(1024 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1024u);
  Error error;
  Held answer;
  // A request exactly at the limit is accepted; the limit covers the JSON text and not the length
  // sent ahead of it.
  ASSERT_TRUE(qarvi_varnodb_client_request(client, exact.c_str(), fresh(answer), &error)) << error.message();
  // A trailing space is still valid JSON, so size is the one reason left to refuse it.
  const std::string over = exact + " ";
  EXPECT_FALSE(qarvi_varnodb_client_request(client, over.c_str(), fresh(answer), &error));
  EXPECT_EQ(error.record.status, 3u);
  EXPECT_EQ(error.code(), "QDB4205");
  EXPECT_EQ(error.message(), "VarnoDB request size 1025 exceeds configured maximum 1024");
  // An empty request falls under the same size check and reports size 0.
  EXPECT_FALSE(qarvi_varnodb_client_request(client, "", fresh(answer), &error));
  EXPECT_EQ(error.message(), "VarnoDB request size 0 exceeds configured maximum 1024");
  // A refusal made before sending leaves the connection usable, and the peer's log holds just the
  // USE and the accepted request.
  EXPECT_TRUE(qarvi_varnodb_client_is_open(client));
  EXPECT_EQ(peer.payloads(), (std::vector<std::string>{use_request("default"), exact}));
  EXPECT_FALSE(qarvi_varnodb_client_request(client, nullptr, fresh(answer), &error));
  // Empty SQL is refused with its own message, before it is wrapped in a JSON request that would
  // no longer be empty.
  EXPECT_FALSE(qarvi_varnodb_client_sql(client, "", fresh(answer), &error));
  EXPECT_EQ(error.message(), "VarnoDB SQL text is required");
}

// Takes the decoder's own wording for a broken text, so the expectation below follows the decoder
// if its messages change. The message is allocated by the decoder and freed here.
std::string decoder_message(const char* text) {
  char* message = nullptr;
  EXPECT_FALSE(yl_json_decode_value(text, nullptr, &message));
  std::string copy = message != nullptr ? message : "";
  std::free(message);
  return copy;
}

// Each fault answers the ping that follows the opening USE (request 2); a second ping follows.
TEST_F(VarnoClientTest, FaultsGiveTheirErrorsAndLeaveTheSpecifiedConnection) {
  // stays_open tells whether the client can go on using the same connection after the fault.
  struct Case {
    const char* fault;
    QarviDatabaseStatus status;
    const char* code;
    int32_t native_code;
    std::string message;
    bool stays_open;
    uint64_t counted;  // answers counted by the faulty exchange
  };
  // A frame that was read whole leaves the stream in step, so bad JSON or a reported error keeps
  // the connection. After an invalid length or a broken receive the next frame's start is unknown,
  // so the connection is closed. Reported errors count as answers; invalid JSON does not.
  const std::vector<Case> cases = {
      {"zero-length", 4, "QDB4205", 0, "VarnoDB returned invalid response length 0", false, 0},
      {"over-limit", 4, "QDB4205", 0, "VarnoDB returned invalid response length 2147483647", false, 0},
      {"invalid-json", 4, "QDB4205", 0,
       "VarnoDB returned invalid JSON response: " + decoder_message("{not json"), true, 0},
      {"array-root", 4, "QDB4205", 0, "VarnoDB returned invalid JSON response: root value is not an object",
       true, 0},
      {"not-ok", 6, "QDB4106", 5, "VarnoDB error: x", true, 1},
      {"non-qdb-code", 6, "QDB4206", 0, "VarnoDB error: bad thing", true, 1},
      {"huge-native", 6, "QDB4206", INT32_MAX, "VarnoDB error: big", true, 1},
      {"close-before", 2, "QDB4204", 0, "VarnoDB socket receive failed: connection closed", false, 0},
      {"close-during", 2, "QDB4204", 0, "VarnoDB socket receive failed: connection closed", false, 0},
      {"stall", 2, "QDB4204", EAGAIN, "VarnoDB socket receive failed: " + std::string(std::strerror(EAGAIN)),
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDirectory directory;
    // A peer and log of its own for each case, so request numbers and connection numbers start
    // again at 1.
    VarnoPeer peer(directory.path(), {"--fault", std::string("2=") + c.fault});
    QarviVarnoDBClientConfig config = local_config(peer.port());
    // Short, so that the stall case ends soon; the expired receive surfaces as EAGAIN.
    config.request_timeout_ms = 300;
    Client client(config);
    Error error;
    Held answer;
    EXPECT_FALSE(qarvi_varnodb_client_ping(client, fresh(answer), &error));
    // The slot stays null even where the peer did send a complete answer.
    EXPECT_EQ(answer.get().kind, YL_VALUE_NULL);
    EXPECT_EQ(error.record.status, c.status);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.record.native_code, c.native_code);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(qarvi_varnodb_client_is_open(client), c.stays_open);
    // The 1 is the opening USE, which succeeds in each case.
    EXPECT_EQ(qarvi_varnodb_client_request_count(client), 1 + c.counted);
    // The client recovers without help: a closed connection is reopened by the next request.
    ASSERT_TRUE(qarvi_varnodb_client_ping(client, fresh(answer), &error)) << error.message();
    std::vector<std::string> expected = {use_request("default"), kPing};
    // A new connection starts with no database selected, so USE goes out again before the ping.
    if (!c.stays_open) expected.push_back(use_request("default"));
    expected.push_back(kPing);
    EXPECT_EQ(peer.payloads(), expected);
    // After a reconnect the ping is the second request on its connection but the fourth for the
    // peer; its success shows that the fault number counts across connections.
    EXPECT_EQ(peer.requests().back().connection, c.stays_open ? 1 : 2);
  }
}

TEST_F(VarnoClientTest, ReconnectAfterATransportFailureLogsInAgain) {
  // Login is request 1, USE 2 and the ping 3, so the fault hits the ping. The quote in the
  // password checks that login texts are escaped too.
  VarnoPeer peer(directory_.path(), {"--user", "bo", "--password", "p\"w", "--fault", "3=close-before"});
  QarviVarnoDBClientConfig config = local_config(peer.port());
  config.username = "bo";
  config.password = "p\"w";
  Client client(config);
  Error error;
  Held answer;
  EXPECT_FALSE(qarvi_varnodb_client_ping(client, fresh(answer), &error));
  EXPECT_FALSE(qarvi_varnodb_client_is_open(client));
  ASSERT_TRUE(qarvi_varnodb_client_ping(client, fresh(answer), &error)) << error.message();
  const std::string login = "{\"action\":\"login\",\"username\":\"bo\",\"password\":\"p\\\"w\"}";
  // The whole opening sequence is repeated, in the same order, because the login was tied to the
  // lost connection.
  EXPECT_EQ(peer.payloads(), (std::vector<std::string>{login, use_request("default"), kPing, login,
                                                       use_request("default"), kPing}));
  // Entry 3 is the second login, the first request on the new connection.
  EXPECT_EQ(peer.requests().at(3).connection, 2);
}

TEST_F(VarnoClientTest, FailedLoginAndRefusedConnectLeaveTheClientClosed) {
  {
    VarnoPeer peer(directory_.path(), {"--user", "ann", "--password", "right"});
    QarviVarnoDBClientConfig config = local_config(peer.port());
    config.username = "ann";
    config.password = "wrong";
    Client client(config);
    Error error;
    // Opening includes the login, so wrong credentials fail here and the connection just made is
    // closed again. The peer's own error code is passed on.
    EXPECT_FALSE(qarvi_varnodb_client_open(client, &error));
    EXPECT_EQ(error.code(), "QDB4101");
    EXPECT_EQ(error.message(), "VarnoDB error: login failed");
    EXPECT_FALSE(qarvi_varnodb_client_is_open(client));
    EXPECT_FALSE(client.c->logged_in);
  }
  // The peer is gone: nothing listens on its port any more.
  uint16_t port = 0;
  {
    // A peer is started just to obtain a port that was free a moment ago. Its destructor waits for
    // the process to end, so the port is closed before the client tries it.
    TempDirectory other;
    VarnoPeer peer(other.path());
    port = peer.port();
  }
  Client client(local_config(port));
  Error error;
  EXPECT_FALSE(qarvi_varnodb_client_open(client, &error));
  EXPECT_EQ(error.record.status, 2u);
  // The native code carries the system's errno, and the message ends with its text.
  EXPECT_EQ(error.record.native_code, ECONNREFUSED);
  EXPECT_EQ(error.message(), "cannot connect to VarnoDB at 127.0.0.1:" + std::to_string(port) + ": " +
                                 std::strerror(ECONNREFUSED));
  // A null client makes the call fail instead of being dereferenced.
  EXPECT_FALSE(qarvi_varnodb_client_open(nullptr, &error));
}

class VarnoTlsTest : public VarnoClientTest {
 protected:
  void SetUp() override {
    // An override replaces the base version, so the base set-up has to be called by name. The
    // certificates are made anew for each test in its own directory.
    VarnoClientTest::SetUp();
    fixture::make_test_certificates(directory_.path());
  }
  // Returns a temporary string; the configuration holds bare pointers, so tests give the result a
  // name before taking c_str().
  std::string file(const char* name) const { return directory_.at(name); }
  // Turns a base name into the peer's options: "server" gives --cert .../server.pem and --key
  // .../server.key.
  std::vector<std::string> serving(const char* certificate) const {
    return {"--cert", file((std::string(certificate) + ".pem").c_str()), "--key",
            file((std::string(certificate) + ".key").c_str())};
  }
};

TEST_F(VarnoTlsTest, VerificationAcceptsTrustedNamesAndAddressesAndRefusesTheRest) {
  struct Case {
    const char* certificate;
    const char* host;
    const char* server_name;
    bool verify;
    const char* failure;  // nullptr: the ping succeeds
  };
  const Case cases[] = {
      {"server", "127.0.0.1", nullptr, true, nullptr},
      {"server", "localhost", nullptr, true, nullptr},
      {"server", "127.0.0.1", "localhost", true, nullptr},
      {"self", "127.0.0.1", nullptr, false, nullptr},
      {"self", "127.0.0.1", nullptr, true,
       "VarnoDB TLS certificate verification failed: self-signed certificate"},
      {"wrong", "127.0.0.1", nullptr, true,
       "VarnoDB TLS certificate verification failed: IP address mismatch"},
      {"wrong", "127.0.0.1", "localhost", true,
       "VarnoDB TLS certificate verification failed: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " " + c.host + " " + (c.server_name ? c.server_name : ""));
    // The peer's log goes to a directory for this case alone, while the certificates stay in the
    // fixture's.
    TempDirectory data;
    VarnoPeer peer(data.path(), serving(c.certificate));
    QarviVarnoDBClientConfig config = local_config(peer.port());
    config.host = c.host;
    config.tls = 1;
    config.verify_tls = c.verify;
    const std::string ca = file("ca.pem");
    config.ca_file = ca.c_str();
    config.tls_server_name = c.server_name;
    Client client(config);
    EXPECT_TRUE(qarvi_varnodb_client_tls(client));
    Error error;
    Held answer;
    // The handshake takes place here and not at creation, so a refused certificate shows up as a
    // failed ping.
    const bool pinged = qarvi_varnodb_client_ping(client, fresh(answer), &error);
    if (c.failure == nullptr) {
      EXPECT_TRUE(pinged) << error.message();
      EXPECT_EQ(peer.payloads(), (std::vector<std::string>{use_request("default"), kPing}));
    } else {
      EXPECT_FALSE(pinged);
      // Certificate refusals carry status 4 and QDB4208, unlike the transport faults with status 2
      // and QDB4204.
      EXPECT_EQ(error.record.status, 4u);
      EXPECT_EQ(error.code(), "QDB4208");
      EXPECT_EQ(error.message(), c.failure);
      EXPECT_FALSE(qarvi_varnodb_client_is_open(client));
    }
  }
}

TEST_F(VarnoTlsTest, TransportFaultsInsideTlsGiveTheirErrorsAndClose) {
  struct Case {
    const char* fault;
    int32_t native_code;
    const char* message;
  };
  // The same faults as without TLS, but with other details: a closed connection gives native code
  // 104 instead of 0, and a stall gives 0 instead of EAGAIN.
  for (const Case& c : {Case{"close-before", 104, "VarnoDB TLS connection closed while receiving a response"},
                        Case{"close-during", 104, "VarnoDB TLS connection closed while receiving a response"},
                        Case{"stall", 0, "VarnoDB TLS read timed out"}}) {
    SCOPED_TRACE(c.fault);
    TempDirectory data;
    std::vector<std::string> arguments = serving("server");
    // The handshake is not a request, so number 2 is still the ping after USE.
    arguments.insert(arguments.end(), {"--fault", std::string("2=") + c.fault});
    VarnoPeer peer(data.path(), arguments);
    QarviVarnoDBClientConfig config = local_config(peer.port());
    // verify_tls stays 0, so no trust file is needed.
    config.tls = 1;
    config.request_timeout_ms = 300;
    Client client(config);
    Error error;
    Held answer;
    EXPECT_FALSE(qarvi_varnodb_client_ping(client, fresh(answer), &error));
    EXPECT_EQ(error.record.status, 2u);
    EXPECT_EQ(error.code(), "QDB4204");
    EXPECT_EQ(error.record.native_code, c.native_code);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_FALSE(qarvi_varnodb_client_is_open(client));
    ASSERT_TRUE(qarvi_varnodb_client_ping(client, fresh(answer), &error)) << error.message();
    // The fault closed the first connection, so the second ping needed a new handshake and a new
    // USE.
    EXPECT_EQ(peer.requests().back().connection, 2);
  }
}

TEST_F(VarnoTlsTest, ClientCertificatesAreSentWhenBothFilesAreGiven) {
  std::vector<std::string> arguments = serving("server");
  arguments.insert(arguments.end(), {"--client-ca", file("ca.pem")});
  VarnoPeer peer(directory_.path(), arguments);
  const std::string ca = file("ca.pem");
  const std::string certificate = file("client.pem");
  const std::string key = file("client.key");
  // The blocks below share this configuration and change it step by step, so their order matters:
  // a field set in one block is still set in the next.
  QarviVarnoDBClientConfig config = local_config(peer.port());
  config.tls = 1;
  config.verify_tls = 1;
  config.ca_file = ca.c_str();
  Error error;
  Held answer;
  {
    config.client_certificate = certificate.c_str();
    Client half(config);
    // A certificate without its key passes creation and is refused on opening, as a settings error
    // with status 3.
    EXPECT_FALSE(qarvi_varnodb_client_open(half, &error));
    EXPECT_EQ(error.record.status, 3u);
    EXPECT_EQ(error.code(), "QDB4208");
    EXPECT_EQ(error.message(), "VarnoDB client_certificate and client_key must be supplied together");
    EXPECT_FALSE(qarvi_varnodb_client_is_open(half));
  }
  {
    config.client_certificate = nullptr;
    Client without(config);
    // The message is left unchecked: depending on the TLS version, the peer's refusal can surface
    // in the handshake or at the first read.
    EXPECT_FALSE(qarvi_varnodb_client_ping(without, fresh(answer), &error))
        << "the peer requires a certificate";
    EXPECT_FALSE(qarvi_varnodb_client_is_open(without));
  }
  {
    config.client_certificate = certificate.c_str();
    config.client_key = key.c_str();
    Client with(config);
    ASSERT_TRUE(qarvi_varnodb_client_ping(with, fresh(answer), &error)) << error.message();
    // One USE and one ping in the log: the two earlier clients got no request through.
    EXPECT_EQ(peer.payloads(), (std::vector<std::string>{use_request("default"), kPing}));
  }
  // Declared outside the blocks so that the pointers in the configuration stay valid.
  const std::string missing_certificate = file("missing.pem");
  const std::string missing_ca = file("missing-ca.pem");
  {
    // client_key is still set from the block above, so both are given and the load itself fails.
    config.client_certificate = missing_certificate.c_str();
    Client broken(config);
    EXPECT_FALSE(qarvi_varnodb_client_open(broken, &error));
    EXPECT_EQ(error.code(), "QDB4208");
    // rfind at position 0 tests for a prefix; the text after the colon is left open because it
    // gives the detailed cause.
    EXPECT_EQ(error.message().rfind("cannot load VarnoDB client certificate/key: ", 0), 0u)
        << error.message();
  }
  {
    // The good certificate is put back, leaving the missing trust store as the one cause of
    // failure.
    config.client_certificate = certificate.c_str();
    config.ca_file = missing_ca.c_str();
    Client broken(config);
    EXPECT_FALSE(qarvi_varnodb_client_open(broken, &error));
    EXPECT_EQ(error.message().rfind("cannot load VarnoDB trust store '" + missing_ca + "': ", 0), 0u)
        << error.message();
  }
}

}  // namespace
