// The MossDB built-ins against the test peer: connecting from a configuration file, statements and
// queries with every cell type, argument checks, key files, every handshake and answer fault with the
// exact error and the connection it leaves, the message limit, and the one connection per thread and
// execution context (closed when the context changes or the thread ends).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "builtins/core/library_groups.h"
#include "database/mossdb_client.h"
#include "database/support/mossdb_peer.h"
#include "database/support/temp_directory.h"
#include "support/entered_runtime.h"

namespace {

using fixture::MossPeer;
using fixture::TempDirectory;

// Both ends use this key: SetUp writes it to the file whose path the peer and the configurations
// are given. Its 39 bytes lie inside the accepted range of 32 to 1048576.
const std::string kKey = "0123456789abcdef0123456789abcdef-shared";

// A port nothing listens on: bound, then closed again.
uint16_t closed_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is left at 0, so the kernel picks a free one. There is no listen call, and a
  // connection to the port is refused.
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Reads back the port the kernel chose, in network byte order, hence the ntohs on return.
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &size), 0);
  close(s);
  return ntohs(address.sin_port);
}

// Runs one built-in in the thread's current context: the result's text form, or "CODE: message".
std::string call(const char* name, std::vector<YLValue> arguments = {}, const char* origin = nullptr) {
  // The record must be initialised before use, because qmd_error_set ignores a record that is not,
  // and the message would be lost.
  QarviMossDBError error;
  qarvi_mossdb_error_init(&error);
  YLValue result = yl_value_null();
  // The null context stands for the one the thread has entered, so a caller needs an entered
  // runtime, as the fixture and the thread helpers provide.
  const bool ok = qarvi_mossdb_builtin_invoke_at(nullptr, name, arguments.data(), arguments.size(), origin,
                                                 &result, &error);
  // The text is copied out here, before the result and the error message it comes from are
  // released below.
  std::string shown = ok ? fixture::text_of(result) : std::string(error.code) + ": " + error.message;
  if (!ok) {
    // A failing built-in must leave the result null and hand over no value.
    EXPECT_EQ(result.kind, YL_VALUE_NULL);
  }
  yl_value_release(&result);
  // The arguments belong to this function and are released once the built-in has returned. A
  // caller must not use a value again after passing it in.
  for (YLValue& argument : arguments) yl_value_release(&argument);
  qarvi_mossdb_error_free(&error);
  return shown;
}

// Takes the length explicitly so that NUL bytes inside the text survive. The argument checks need
// this for paths and statements such as "a\0b".
YLValue text(const std::string& value) {
  return yl_value_string_n(value.data(), value.size());
}

// The configuration for a peer's port, with short time-outs; `extra` lines are appended.
std::string write_config(const TempDirectory& dir, uint16_t port, const std::string& extra = "",
                         const std::string& name = "moss.conf") {
  // The extra lines come last because a later setting replaces an earlier one: "request_timeout_ms
  // = 200" overrides the 5000 written here. The key file is relative to the configuration, so a
  // configuration under app/ needs its own app/keys/app.key.
  return dir.write(name, "[connection]\nhost = 127.0.0.1\nport = " + std::to_string(port) +
                             "\ndatabase = main.db\nkey_file = keys/app.key\nconnect_timeout_ms = 2000\n"
                             "request_timeout_ms = 5000\n" +
                             extra);
}

// Gives each test an entered runtime, a temporary directory and a key file, and ends with the
// thread's connection closed, so no test inherits one from the test before it.
class MossDBClient : public fixture::EnteredRuntime {
 protected:
  void SetUp() override {
    EnteredRuntime::SetUp();
    key_path_ = dir_.write("keys/app.key", kKey);
  }
  void TearDown() override {
    // Must run while the context is still entered, since the connection belongs to this thread and
    // context. Without a connection it just gives ".F.".
    call("QDISCONNECT");
    EnteredRuntime::TearDown();
  }

  // Gives ".T." when connected, ".F." when the server cannot be reached or the handshake fails,
  // and "CODE: message" when the configuration or key file cannot be loaded.
  std::string connect(const std::string& config) { return call("QCONNECT", {text(config)}); }

  TempDirectory dir_;
  // Passed to each peer, and also the path expected in the message about a key file that cannot be
  // opened.
  std::string key_path_;
};

TEST(MossDBErrors, StatusNamesVersionAndTheRecordSetter) {
  // The index is the status value: 0 is OK and 8 is OUT_OF_MEMORY, while 9 lies past the last
  // status and gives UNKNOWN. A new status must be added at its own index.
  const char* names[] = {
      "OK",           "INVALID_ARGUMENT", "CONFIG_ERROR",  "IO_ERROR",      "NOT_CONNECTED",
      "REMOTE_ERROR", "PROTOCOL_ERROR",   "RUNTIME_ERROR", "OUT_OF_MEMORY", "UNKNOWN"};
  for (uint32_t status = 0; status < std::size(names); ++status)
    EXPECT_STREQ(qarvi_mossdb_status_name(status), names[status]);
  EXPECT_EQ(qarvi_mossdb_abi_version(), 0x10000u);
  // Of the three values tried only the library's own is accepted. A difference in the low half
  // (0x10001) is refused just like one in the high half (0x20000).
  EXPECT_TRUE(qarvi_mossdb_abi_is_compatible(0x10000u));
  EXPECT_FALSE(qarvi_mossdb_abi_is_compatible(0x10001u));
  EXPECT_FALSE(qarvi_mossdb_abi_is_compatible(0x20000u));

  QarviMossDBError error;
  qarvi_mossdb_error_init(&error);
  EXPECT_EQ(error.struct_size, 40u);
  // This first error is there to be overwritten. The second call must replace every field, so
  // system_error goes from 5 back to 0 and no trace of "lost 1" remains.
  qmd_error_set(&error, QARVI_MOSSDB_IO_ERROR, 5, "QMD5004-and-more", "lost %d", 1);
  qmd_error_set(&error, QARVI_MOSSDB_REMOTE_ERROR, 0, "QMD5106-and-more-text", "%s", "second");
  EXPECT_EQ(error.status, QARVI_MOSSDB_REMOTE_ERROR);
  EXPECT_EQ(error.system_error, 0);
  EXPECT_STREQ(error.code, "QMD5106-and-mor");  // cut to 15 characters
  EXPECT_STREQ(error.message, "second");
  qarvi_mossdb_error_free(&error);
  // Freeing also returns the record to its uninitialised state, which is why the next
  // qmd_error_set has no effect.
  EXPECT_EQ(error.message, nullptr);
  // A record never initialised is left alone.
  qmd_error_set(&error, QARVI_MOSSDB_IO_ERROR, 5, "QMD5004", "lost");
  EXPECT_EQ(error.message, nullptr);
  EXPECT_EQ(error.status, 0u);
}

TEST_F(MossDBClient, StatementsAndQueriesRunOnTheServerAndDisconnectCloses) {
  MossPeer peer(dir_.path(), key_path_);
  // Without a connection both built-ins answer false instead of reporting an error.
  EXPECT_EQ(call("QCONNECTED"), ".F.");
  EXPECT_EQ(call("QDISCONNECT"), ".F.");
  ASSERT_EQ(connect(write_config(dir_, peer.port())), ".T.");
  // Peer events start with the connection's number, counted from 1. The hello carries the key
  // file's name, not its content.
  EXPECT_TRUE(peer.wait_for("1 hello app.key main.db"));
  EXPECT_TRUE(peer.wait_for("1 proof ok"));
  EXPECT_EQ(call("QCONNECTED"), ".T.");
  EXPECT_EQ(call("QEXECUTE", {text("CREATE TABLE t(i INTEGER, r REAL, s TEXT, n)")}), "0");
  // The lower-case name shows that built-ins are found in any case. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so it comes back intact only if integers are never converted to
  // floating point on the way.
  EXPECT_EQ(
      call("qexecute", {text("INSERT INTO t VALUES (-7, 2.5, 'caf\xc3\xa9', NULL), (9007199254740993, 0.0, "
                             "'', 'x')")}),
      "2");
  // ORDER BY fixes the row order for the comparison. The expected text keeps NULL apart from the
  // empty string, and the real 0.0 is shown as 0.
  EXPECT_EQ(call("QQUERY", {text("SELECT i, r, s, n FROM t ORDER BY i")}),
            "[{\"i\": -7, \"r\": 2.5, \"s\": \"caf\xc3\xa9\", \"n\": NULL}, "
            "{\"i\": 9007199254740993, \"r\": 0, \"s\": \"\", \"n\": \"x\"}]");
  // Two columns share the name "a". A row holds one entry for each name and the later column wins,
  // so -7 is replaced by the text.
  EXPECT_EQ(call("QQUERY", {text("SELECT i AS a, s AS a FROM t WHERE i < 0")}), "[{\"a\": \"caf\xc3\xa9\"}]");
  // A query that matches no row gives an empty array, not null.
  EXPECT_EQ(call("QQUERY", {text("SELECT i, s FROM t WHERE i > 1e300")}), "[]");
  EXPECT_EQ(call("QEXECUTE", {text("")}), "0");  // an empty request is sent as such
  EXPECT_TRUE(peer.wait_for("1 request 1 "));
  // A server error keeps the connection.
  EXPECT_EQ(call("QQUERY", {text("SELECT * FROM missing")}), "QMD5106: no such table: missing");
  EXPECT_EQ(call("QCONNECTED"), ".T.");
  EXPECT_EQ(call("QDISCONNECT"), ".T.");
  // The peer notices the close in its own time, so the test waits for the event instead of looking
  // once.
  EXPECT_TRUE(peer.wait_for("1 closed"));
  EXPECT_EQ(call("QCONNECTED"), ".F.");
  // Using a closed connection is an error, although asking about it with QCONNECTED is not.
  EXPECT_EQ(call("QQUERY", {text("SELECT 1")}), "QMD5005: Remote MossDB is not connected");
}

// No peer is started, so a row that gets past the argument checks ends in QMD5005. The
// two-argument qquery gives QMD5001 instead, which shows that the arguments are looked at before
// the connection.
TEST_F(MossDBClient, ArgumentsAreCheckedBeforeAnythingElse) {
  const std::string long_path(4096, 'p');
  struct Case {
    const char* name;
    std::vector<YLValue> arguments;
    const char* expected;
  } cases[] = {
      {"QCONNECT", {}, "QMD5001: QCONNECT() expects one configuration-file path"},
      {"QCONNECT", {text("")}, "QMD5001: QCONNECT() expects one configuration-file path"},
      {"QCONNECT", {yl_value_integer(1)}, "QMD5001: QCONNECT() expects one configuration-file path"},
      {"QCONNECT", {text(std::string("a\0b", 3))}, "QMD5001: QCONNECT() expects one configuration-file path"},
      {"QCONNECT", {text(long_path)}, "QMD5001: QCONNECT() expects one configuration-file path"},
      {"QCONNECT", {text("a"), text("b")}, "QMD5001: QCONNECT() expects one configuration-file path"},
      {"QCONNECTED", {yl_value_null()}, "QMD5001: QCONNECTED() expects no arguments"},
      {"QDISCONNECT", {yl_value_null()}, "QMD5001: QDISCONNECT() expects no arguments"},
      {"qquery", {text("a"), text("b")}, "QMD5001: qquery() expects one SQL string"},
      {"QExecute", {yl_value_integer(1)}, "QMD5001: QExecute() expects one SQL string"},
      {"QQUERY", {text(std::string("SELECT\0", 7))}, "QMD5001: QQUERY() expects one SQL string"},
      {"qquery", {text("SELECT 1")}, "QMD5005: Remote MossDB is not connected"},
      {"QEXECUTE", {text("SELECT 1")}, "QMD5005: Remote MossDB is not connected"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The values are moved because call releases them; a copy would leave the table holding
    // released values. The expected messages repeat the built-in's name as the caller spelled it,
    // such as "qquery" or "QExecute".
    EXPECT_EQ(call(c.name, std::move(c.arguments)), c.expected);
  }
  QarviMossDBError error;
  qarvi_mossdb_error_init(&error);
  // With neither a context nor a place for the result, the call must still fail through the error
  // record.
  EXPECT_FALSE(qarvi_mossdb_builtin_invoke(nullptr, "QCONNECTED", nullptr, 0, nullptr, &error));
  EXPECT_STREQ(error.message, "Remote MossDB built-in requires an active execution context");
  // Status 1 is INVALID_ARGUMENT in the table of status names above.
  EXPECT_EQ(error.status, 1u);
  qarvi_mossdb_error_free(&error);
  EXPECT_EQ(error.struct_size, 0u);
}

TEST_F(MossDBClient, KeyFilesMustOpenAndHoldThirtyTwoBytesToAMebibyte) {
  // The peer must start before the loop rewrites the key file. It goes on using kKey, so the
  // client's 32-byte key is well formed but does not match.
  MossPeer peer(dir_.path(), key_path_);
  const std::string config = write_config(dir_, peer.port());
  struct Case {
    std::string key;
    const char* expected;
  } cases[] = {
      {std::string(31, 'k'), "QMD5003: MossDB key file must contain between 32 and 1048576 bytes"},
      {std::string(1048577, 'k'), "QMD5003: MossDB key file must contain between 32 and 1048576 bytes"},
      {std::string(32, 'k'), ".F."},  // read and used; the peer's key differs, so its proof fails
      {kKey, ".T."},
  };
  for (const Case& c : cases) {
    // The same path is rewritten each time, so every connect has to read the key file afresh.
    dir_.write("keys/app.key", c.key);
    EXPECT_EQ(connect(config), c.expected);
  }
  // Runs on the connection made by the last case and proves that it works before the failing loads
  // below.
  EXPECT_EQ(call("QEXECUTE", {text("CREATE TABLE k(x)")}), "0");
  // A failed load keeps the open connection.
  unlink(key_path_.c_str());
  // The files are loaded before the old connection is touched, so a failure here costs nothing. A
  // server that cannot be reached is different: by then the old connection is given up.
  EXPECT_EQ(connect(config),
            "QMD5002: cannot open MossDB key file '" + key_path_ + "': No such file or directory");
  EXPECT_EQ(connect(dir_.at("none.conf")), "QMD5002: cannot open MossDB configuration '" +
                                               dir_.at("none.conf") + "': No such file or directory");
  EXPECT_EQ(call("QCONNECTED"), ".T.");
}

TEST_F(MossDBClient, AnUnreachableServerGivesFalseAndDropsTheOldConnection) {
  MossPeer peer(dir_.path(), key_path_);
  ASSERT_EQ(connect(write_config(dir_, peer.port())), ".T.");
  // The files load correctly and only the server is absent. That gives false without an error
  // code, and the first connection is closed all the same.
  EXPECT_EQ(connect(write_config(dir_, closed_port(), "", "closed.conf")), ".F.");
  EXPECT_TRUE(peer.wait_for("1 closed"));
  EXPECT_EQ(call("QCONNECTED"), ".F.");
}

TEST_F(MossDBClient, ARelativeConfigurationIsFoundBesideTheCallingModule) {
  MossPeer peer(dir_.path(), key_path_);
  write_config(dir_, peer.port(), "", "app/moss.conf");
  dir_.write("app/keys/app.key", kKey);
  // The module main.qbc is never written: its path alone locates the configuration, whose own
  // directory then locates the key.
  EXPECT_EQ(call("QCONNECT", {text("moss.conf")}, dir_.at("app/main.qbc").c_str()), ".T.");
}

// The client sends its proof only after it has checked the server's. With a wrong magic or server
// proof the peer sees no client proof; with a bad ready message the proof has already arrived and
// been accepted, yet the connect still fails.
TEST_F(MossDBClient, AFaultyHandshakeGivesFalseAndTheClientProofIsSentOnlyToAProvenServer) {
  struct Case {
    const char* fault;
    const char* proof_event;  // what the peer saw of the client proof, "" when it never asked for one
  } cases[] = {
      {"bad-magic", "proof none"},
      {"bad-proof", "proof none"},
      {"bad-ready", "proof ok"},
      {"close-after-hello", ""},
  };
  std::vector<std::string> arguments;
  // Handshake faults are chosen by connection number, starting at 1, so case i meets connection i
  // + 1. Each case must therefore make exactly one connection, in table order.
  for (size_t i = 0; i < std::size(cases); ++i)
    arguments.insert(arguments.end(), {"--handshake-fault", std::to_string(i + 1) + "=" + cases[i].fault});
  MossPeer peer(dir_.path(), key_path_, arguments);
  const std::string config = write_config(dir_, peer.port());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].fault);
    EXPECT_EQ(connect(config), ".F.");
    EXPECT_EQ(call("QCONNECTED"), ".F.");
    const std::string connection = std::to_string(i + 1);
    EXPECT_TRUE(peer.wait_for(connection + " hello app.key main.db"));
    // With close-after-hello the peer hangs up before it waits for a proof, so there is no proof
    // event to expect.
    if (cases[i].proof_event[0] != '\0') {
      EXPECT_TRUE(peer.wait_for(connection + " " + cases[i].proof_event));
    }
  }
  // The fifth connection has no fault assigned. It succeeds with the same configuration, so the
  // four failures left nothing behind.
  EXPECT_EQ(connect(config), ".T.");
}

// There are three outcomes. A fault in the framing or a lost stream gives QMD5004, and a sound
// frame with a malformed body gives QMD5006; both drop the connection. An error reported by the
// server, or a very large count, is a valid answer and keeps it.
TEST_F(MossDBClient, EveryAnswerFaultGivesItsErrorAndDropsOnlyABrokenConnection) {
  struct Case {
    const char* fault;
    const char* operation;
    const char* expected;
    bool connected_after;
  } cases[] = {
      {"repeat-seq", "QEXECUTE", "QMD5004: Remote MossDB connection was lost", false},
      {"skip-seq", "QEXECUTE", "QMD5004: Remote MossDB connection was lost", false},
      {"short-frame", "QEXECUTE", "QMD5004: Remote MossDB connection was lost", false},
      {"length-mismatch", "QEXECUTE", "QMD5004: Remote MossDB connection was lost", false},
      {"over-limit", "QEXECUTE", "QMD5004: Remote MossDB connection was lost", false},
      {"bad-tag", "QQUERY", "QMD5004: Remote MossDB connection was lost", false},
      {"close-mid-frame", "QQUERY", "QMD5004: Remote MossDB connection was lost", false},
      {"close-before", "QQUERY", "QMD5004: Remote MossDB connection was lost", false},
      {"trailing-byte", "QEXECUTE", "QMD5006: invalid response from Remote MossDB server", false},
      {"trailing-byte", "QQUERY", "QMD5006: invalid response from Remote MossDB server", false},
      {"bad-cell-length", "QQUERY", "QMD5006: invalid response from Remote MossDB server", false},
      {"bad-cell-type", "QQUERY", "QMD5006: invalid response from Remote MossDB server", false},
      {"oversized-count", "QQUERY", "QMD5006: invalid response from Remote MossDB server", false},
      {"rows-without-columns", "QQUERY", "QMD5006: invalid response from Remote MossDB server", false},
      {"empty-error", "QEXECUTE", "QMD5106: Remote SQL statement failed", true},
      {"nul-error", "QQUERY", "QMD5106: no such table", true},
      {"huge-count", "QEXECUTE", "9.22337203685478e+18", true},
  };
  std::vector<std::string> arguments;
  // Unlike handshake faults, these are numbered by request, counted across all connections.
  // Seventeen cases take requests 1 to 17, so each case must send exactly one; connecting and
  // QCONNECTED do not count.
  for (size_t i = 0; i < std::size(cases); ++i)
    arguments.insert(arguments.end(), {"--fault", std::to_string(i + 1) + "=" + cases[i].fault});
  MossPeer peer(dir_.path(), key_path_, arguments);
  const std::string config = write_config(dir_, peer.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Reconnects only after a case that dropped the connection. The cases from "empty-error"
    // onward share one connection.
    if (call("QCONNECTED") == ".F.") {
      ASSERT_EQ(connect(config), ".T.");
    }
    EXPECT_EQ(call(c.operation, {text("SELECT 1 AS n")}), c.expected);
    EXPECT_EQ(call("QCONNECTED"), c.connected_after ? ".T." : ".F.");
  }
  // Request 18 has no fault, and is answered correctly on the connection that the last three cases
  // kept.
  EXPECT_EQ(call("QQUERY", {text("SELECT 2 AS n")}), "[{\"n\": 2}]");
}

TEST_F(MossDBClient, AServerThatStopsAnsweringIsGivenUpAfterTheRequestTimeOut) {
  // The two numbers count different things: the first connection stalls in its handshake, while
  // the first request is sent on the second connection and stalls there.
  MossPeer peer(dir_.path(), key_path_, {"--handshake-fault", "1=stall", "--fault", "1=stall"});
  // Replaces the 5000 that write_config puts earlier in the file, which keeps the wait short.
  const std::string config = write_config(dir_, peer.port(), "request_timeout_ms = 200\n");
  EXPECT_EQ(connect(config), ".F.");  // no server hello
  EXPECT_TRUE(peer.wait_for("1 gone"));
  ASSERT_EQ(connect(config), ".T.");
  // Running out of time counts as losing the connection. Since it is dropped, a late answer cannot
  // be taken for the answer to a later request.
  EXPECT_EQ(call("QQUERY", {text("SELECT 1")}), "QMD5004: Remote MossDB connection was lost");
  EXPECT_TRUE(peer.wait_for("2 gone"));
  EXPECT_EQ(call("QCONNECTED"), ".F.");
}

TEST_F(MossDBClient, RequestsUpToTheMessageLimitAreSentAndLongerOnesRefusedUnsent) {
  MossPeer peer(dir_.path(), key_path_);
  ASSERT_EQ(connect(write_config(dir_, peer.port(), "max_message_bytes = 4096\n")), ".T.");
  // "SELECT 1 --" has 11 characters, so 4077 x's bring the text to 4088. The dashes turn the
  // padding into an SQL comment, and the statement stays valid at any length.
  const std::string fits = "SELECT 1 --" + std::string(4088 - 11, 'x');
  // A request takes 8 bytes besides its text, so 4088 + 8 fills the limit exactly.
  ASSERT_EQ(fits.size() + 8, 4096u);
  EXPECT_EQ(call("QEXECUTE", {text(fits)}), "0");
  // One more byte makes 4097. It is refused as a bad argument on the client's side, so the
  // connection stays usable.
  EXPECT_EQ(call("QEXECUTE", {text(fits + "x")}), "QMD5001: invalid or oversized Remote MossDB SQL request");
  EXPECT_EQ(call("QCONNECTED"), ".T.");
  int requests = 0;
  // The comparison is a prefix test that adds 0 or 1. A total of 1 shows that the longer request
  // never reached the peer.
  for (const std::string& event : peer.events()) requests += event.rfind("1 request ", 0) == 0;
  EXPECT_EQ(requests, 1);
}

TEST_F(MossDBClient, AnotherExecutionContextOnTheThreadFindsTheConnectionGone) {
  MossPeer peer(dir_.path(), key_path_);
  ASSERT_EQ(connect(write_config(dir_, peer.port())), ".T.");
  YLExecutionContext* other = yl_execution_context_create(runtime_, nullptr);
  ASSERT_NE(other, nullptr);
  QarviMossDBError error;
  qarvi_mossdb_error_init(&error);
  YLValue result = yl_value_null();
  // Merely asking from another context closes the first context's connection; the other context
  // need not be entered.
  ASSERT_TRUE(qarvi_mossdb_builtin_invoke(other, "QCONNECTED", nullptr, 0, &result, &error));
  EXPECT_EQ(fixture::text_of(result), ".F.");
  EXPECT_TRUE(peer.wait_for("1 closed"));
  // Back in the first context the connection stays gone.
  EXPECT_EQ(call("QCONNECTED"), ".F.");
  qarvi_mossdb_error_free(&error);
  // Destroyed here, before TearDown, while the runtime it was created from still exists.
  yl_execution_context_destroy(other);
}

// Runs `body` on a new thread inside a runtime and context of its own.
template <typename Body>
void on_own_thread(Body body) {
  // Capturing the body by reference is fine because the thread is joined before this function
  // returns.
  std::thread thread([&body] {
    YLRuntime* runtime = yl_runtime_create(nullptr, nullptr);
    YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
    ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
    // The body has to run between enter and leave, since call relies on the thread's current
    // context.
    body();
    yl_execution_context_leave(context);
    yl_execution_context_destroy(context);
    yl_runtime_destroy(runtime);
  });
  thread.join();
}

TEST_F(MossDBClient, AThreadEndingWithItsConnectionOpenClosesIt) {
  MossPeer peer(dir_.path(), key_path_);
  const std::string config = write_config(dir_, peer.port());
  on_own_thread([&] {
    EXPECT_EQ(connect(config), ".T.");
    // The body ends without QDISCONNECT, so the close seen by the peer comes from the end of the
    // thread.
    EXPECT_EQ(call("QEXECUTE", {text("CREATE TABLE seen(x)")}), "0");
  });
  EXPECT_TRUE(peer.wait_for("1 closed"));
  EXPECT_EQ(call("QCONNECTED"), ".F.");  // the test thread never had it
}

TEST_F(MossDBClient, ThreadsHoldConnectionsOfTheirOwnAtTheSameTime) {
  MossPeer peer(dir_.path(), key_path_);
  const std::string config = write_config(dir_, peer.port());
  // This connection stays open while the other threads work and is used again at the end.
  ASSERT_EQ(connect(config), ".T.");
  ASSERT_EQ(call("QEXECUTE", {text("CREATE TABLE n(thread)")}), "0");
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the vector is never resized, so no lock is needed.
  std::vector<std::string> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      YLRuntime* runtime = yl_runtime_create(nullptr, nullptr);
      YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
      // If entering fails, the slot stays empty and the comparison below reports it, while the
      // context and runtime are still destroyed.
      if (yl_execution_context_enter(context) == YL_RUNTIME_OK) {
        std::string& seen = results[i];  // one step after the other
        seen = call("QCONNECTED");
        seen += " " + connect(config);
        seen += " " + call("QEXECUTE", {text("INSERT INTO n VALUES (" + std::to_string(i) + ")")});
        seen += " " + call("QDISCONNECT");
        yl_execution_context_leave(context);
      }
      yl_execution_context_destroy(context);
      yl_runtime_destroy(runtime);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // In order: no connection at first, although the test thread has one; then connected, one row
  // inserted, and disconnected.
  for (const std::string& result : results) EXPECT_EQ(result, ".F. .T. 1 .T.");
  // The first connection outlived the four disconnects and sees the rows inserted through all of
  // them.
  EXPECT_EQ(call("QQUERY", {text("SELECT COUNT(*) AS c FROM n")}), "[{\"c\": 4}]");
}

}  // namespace
