// The WebSocket client behind WEBSOCKET values: URL rules, the reconnect schedule, the record's settings,
// queues and flow control without a network, then real connections to a python3 websockets echo server
// (plain and wss with a client certificate) and to a scripted hostile server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/support/server_process.h"
#include "net/websocket_value.h"
#include "net/ws_client.h"
#include "net/ws_upgrade.h"
#include "runtime/value_families.h"
#include "support/entered_runtime.h"

namespace {

using fixture::Held;
using net_fixture::certificate_directory;
using net_fixture::ServerProcess;

// Checks the WebSocket client at three levels: its pure functions, a client record with no
// network, and connections to python3 servers run as child processes. WsClientThread carries the
// shared state, one error record and the list of values to release, and its helpers turn results,
// failures and events into strings that tables can compare. Reading an event takes it off the
// client's queue, so the order of the reads within a test matters. Tests without a server set the
// record's state by hand and put it back before the client is released, while tests with a server
// let the client's worker do the work.
constexpr const char* kDebianPython = "/usr/bin/python3";

// The accept key is the base64 of a 20-byte SHA-1 digest, 28 characters, and the extra byte of the
// buffer holds the terminating NUL that EXPECT_STREQ needs.
TEST(WsClientCodec, HandshakeAcceptKeyOfTheRfcExample) {
  char accept[QSV_ACCEPT_KEY_LENGTH + 1];
  ASSERT_TRUE(qsv_accept_key("dGhlIHNhbXBsZSBub25jZQ==", 24, accept));
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const uint8_t nonce[] = {'t', 'h', 'e', ' ', 's', 'a', 'm', 'p', 'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
  // Sixteen bytes are five groups of three and one byte over, so the result has 24 characters and
  // ends in "==". It is the same key that the accept call above takes with length 24.
  EXPECT_EQ(qws_base64(nonce, sizeof nonce), "dGhlIHNhbXBsZSBub25jZQ==");
  // Escaping works on UTF-8 bytes, so "ä" becomes the two escapes %C3%A4, while "-", ".", "_" and
  // "~" pass unchanged.
  EXPECT_EQ(qws_url_encode("b c/ä~-._"), "b%20c%2F%C3%A4~-._");
}

// One URL with the parts it must parse into. For a refused URL the port and target are not
// compared.
struct UrlCase {
  const char* url;
  const char* host;         // nullptr: refused
  const char* host_header;  // or the expected message when refused
  unsigned port;
  const char* target;
};

TEST(WsClientCodec, ParsesWsAndWssUrls) {
  const UrlCase cases[] = {
      {"ws://[::1]:8080/chat?x=1", "::1", "[::1]:8080", 8080, "/chat?x=1"},
      {"ws://host?x", "host", "host", 80, "/?x"},
      {"wss://example.org", "example.org", "example.org", 443, "/"},
      {"wss://example.org:443/a", "example.org", "example.org", 443, "/a"},
      {"ws://Example.ORG:81", "Example.ORG", "Example.ORG:81", 81, "/"},
      {"ws://h/a#b", nullptr, "WebSocket URL must be a ws:// or wss:// URL without a fragment", 0, nullptr},
      {"", nullptr, "WebSocket URL must be a ws:// or wss:// URL without a fragment", 0, nullptr},
      {"WS://h/", nullptr, "WebSocket URL 'WS://h/' must begin with ws:// or wss://", 0, nullptr},
      {"http://h/", nullptr, "WebSocket URL 'http://h/' must begin with ws:// or wss://", 0, nullptr},
      {"ws:///x", nullptr, "WebSocket URL has an invalid authority", 0, nullptr},
      {"ws://u@h/", nullptr, "WebSocket URL has an invalid authority", 0, nullptr},
      {"ws://h:0/", nullptr, "WebSocket URL 'ws://h:0/' is invalid", 0, nullptr},
      {"ws://h:65536/", nullptr, "WebSocket URL 'ws://h:65536/' is invalid", 0, nullptr},
      {"ws://h:8a/", nullptr, "WebSocket URL 'ws://h:8a/' is invalid", 0, nullptr},
      {"ws://h:/", nullptr, "WebSocket URL 'ws://h:/' is invalid", 0, nullptr},
      {"ws://:80/", nullptr, "WebSocket URL 'ws://:80/' is invalid", 0, nullptr},
      {"ws://[]:80/", nullptr, "WebSocket URL 'ws://[]:80/' is invalid", 0, nullptr},
      {"ws://[::1]x/", nullptr, "WebSocket URL 'ws://[::1]x/' is invalid", 0, nullptr},
  };
  for (const UrlCase& c : cases) {
    QarviWebSocketUrl url;
    QarviWebSocketError error;
    // A fresh error for each URL, so that a code left by an earlier refusal cannot satisfy a later
    // check.
    qarvi_websocket_error_init(&error);
    const bool ok = qws_url_parse(c.url, &url, &error);
    if (c.host == nullptr) {
      EXPECT_FALSE(ok) << c.url;
      EXPECT_STREQ(error.code, "QWS5002") << c.url;
      EXPECT_STREQ(error.message, c.host_header) << c.url;
    } else {
      ASSERT_TRUE(ok) << c.url;
      EXPECT_EQ(url.host, c.host) << c.url;
      EXPECT_EQ(url.host_header, c.host_header) << c.url;
      EXPECT_EQ(url.port, c.port) << c.url;
      EXPECT_EQ(url.target, c.target) << c.url;
    }
    qarvi_websocket_error_free(&error);
  }
}

// The factor is the attempt number up to 8, not a doubling: 1000 ms gives 2000 at attempt 2 and
// 8000 at attempts 8, 9 and 100. The one-minute cap comes on top: 10000 at attempt 7 would be
// 70000 and becomes 60000. A delay of 0 stays 0, and the largest uint32_t delay is cut to 60000 on
// the first attempt.
TEST(WsClientCodec, ReconnectDelaysGrowToEightTimesAndAtMostOneMinute) {
  const struct {
    uint32_t delay, attempt;
    uint64_t expected;
  } cases[] = {{1000, 1, 1000},   {1000, 2, 2000},   {1000, 8, 8000}, {1000, 9, 8000},
               {1000, 100, 8000}, {10000, 7, 60000}, {0, 3, 0},       {4294967295u, 1, 60000}};
  for (const auto& c : cases) EXPECT_EQ(qws_reconnect_delay(c.delay, c.attempt), c.expected) << c.attempt;
}

// Status 10 is the last one with a name, and a number past it gives "unknown" rather than a null
// pointer. Compatibility is refused both for a higher low half, 0x10001, and for another high
// half, 0x20000.
TEST(WsClientCodec, NamesAndVersion) {
  EXPECT_STREQ(qarvi_websocket_status_name(0), "ok");
  EXPECT_STREQ(qarvi_websocket_status_name(10), "runtime_error");
  EXPECT_STREQ(qarvi_websocket_status_name(11), "unknown");
  EXPECT_EQ(qarvi_websocket_abi_version(), 0x10000u);
  EXPECT_TRUE(qarvi_websocket_abi_is_compatible(0x10000u));
  EXPECT_FALSE(qarvi_websocket_abi_is_compatible(0x10001u));
  EXPECT_FALSE(qarvi_websocket_abi_is_compatible(0x20000u));
}

// ---- A client in an entered runtime -------------------------------------------------------------

YLValue str(const std::string& text) {
  // The length is passed along, so a text with a NUL byte inside keeps its full size:
  // std::string("a\0b", 3) becomes a value of three bytes.
  return yl_value_string_n(text.data(), text.size());
}

// Fixture for one or more clients in an entered runtime. Clients and results go into values_ and
// are released together in TearDown, so a test may copy a YLValue freely but must not release it.
class WsClientThread : public fixture::EnteredRuntime {
 protected:
  void SetUp() override {
    EnteredRuntime::SetUp();
    qarvi_websocket_error_init(&error_);
  }
  void TearDown() override {
    qarvi_websocket_error_free(&error_);
    // Releasing comes before the base class's TearDown, while the runtime is still entered.
    for (YLValue& value : values_) yl_value_release(&value);
    values_.clear();
    EnteredRuntime::TearDown();
  }

  // A new client (kept until the test ends); the settings's defaults changed by `adjust`.
  template <typename Adjust>
  YLValue client(const std::string& url, Adjust adjust) {
    // The record only borrows its strings: url must outlive the create call below, and so must
    // each string whose c_str() an adjust function stores.
    QarviWebSocketSpec settings;
    qarvi_websocket_spec_init(&settings);
    settings.id = "test";
    settings.url = url.c_str();
    settings.connect_timeout_ms = 5000;
    settings.io_timeout_ms = 5000;
    // Runs after the defaults, so a test can override them; UnansweredUpgradeTimesOut shortens the
    // connect time-out from 5000 to 300 this way.
    adjust(&settings);
    YLValue value = qarvi_websocket_create(context_, &settings, &error_);
    EXPECT_TRUE(qarvi_websocket_value_is(&value)) << message();
    // The list and the caller hold the same value, and the one release in TearDown serves both.
    values_.push_back(value);
    return value;
  }
  YLValue client(const std::string& url = "") {
    // With the empty default URL the client can be created but not connected, which is enough for
    // the queue tests.
    return client(url, [](QarviWebSocketSpec*) {});
  }

  // Runs a method; the result (NULL on failure) is released at the end of the test.
  bool call(const YLValue& ws, const char* method, std::initializer_list<YLValue> arguments = {},
            YLValue* out = nullptr) {
    // The arguments are taken over: they are released after the call whether it succeeded or not.
    // Pass fresh values and do not use them afterwards, as with the arrays given to SendBinary.
    std::vector<YLValue> args(arguments);
    YLValue result = yl_value_null();
    const bool ok = qarvi_websocket_invoke(context_, &ws, method, args.data(), args.size(), &result, &error_);
    for (YLValue& arg : args) yl_value_release(&arg);
    // The result is kept even when the caller asked for it through out, so out is a borrowed copy
    // that can be overwritten by the next call without a release.
    values_.push_back(result);
    if (out != nullptr) *out = result;
    return ok;
  }

  // The failure of a method as "CODE message".
  std::string failure(const YLValue& ws, const char* method, std::initializer_list<YLValue> arguments = {}) {
    // Success has a text of its own, so that a table can mix accepted and refused arguments in one
    // column. The error is read only after a failed call.
    if (call(ws, method, arguments)) return "succeeded";
    return std::string(error_.code) + " " + message();
  }

  std::string text(const YLValue& ws, const char* property) {
    YLValue result = yl_value_null();
    // A property that cannot be read fails the test here and renders as NULL. Values come back as
    // text, for example ".F." for a logical and "0" for a count, so one table can cover properties
    // of different types.
    EXPECT_TRUE(qarvi_websocket_get_member(&ws, property, &result, &error_)) << property << ": " << message();
    values_.push_back(result);
    return fixture::text_of(result);
  }

  // The next event's MAP rendered, waiting up to five seconds; "none" when none came.
  std::string next_event(const YLValue& ws, const char* method = "Receive") {
    // With "Receive" the result is the event's MAP; with "ReceiveText" it is the message text
    // itself. A wait that ends without an event yields NULL and not a failure, hence the separate
    // "none" and "failed: " results.
    YLValue event = yl_value_null();
    if (!call(ws, method, {yl_value_integer(5000)}, &event)) return "failed: " + message();
    return event.kind == YL_VALUE_NULL ? "none" : fixture::text_of(event);
  }

  // Events up to and including the first whose rendering holds `needle` (at most 20), without the
  // timestamp entries.
  std::vector<std::string> events_through(const YLValue& ws, const std::string& needle) {
    // The events passed over on the way are returned too, so comparing the whole vector also
    // proves that nothing else came first. At least one entry is pushed, which makes back() valid
    // on the result.
    std::vector<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      std::string event = next_event(ws);
      const size_t stamp = event.find("\"timestamp\": ");
      // Cuts from the key through the comma and space after its number: with the key at 20 and the
      // comma at 35, 35 + 2 - 20 = 17 characters go. The clock value would otherwise make exact
      // comparison impossible.
      if (stamp != std::string::npos) event.erase(stamp, event.find(", ", stamp) + 2 - stamp);
      seen.push_back(event);
      // "none" ends the loop as well, so a missing event costs a single five-second wait and not
      // twenty.
      if (event.find(needle) != std::string::npos || event == "none") break;
    }
    return seen;
  }

  // Gives the record behind the value, so tests can look at fields that no property shows. While
  // another thread may be using the record, take a QwsLock first.
  QarviWebSocketClient* record(const YLValue& ws) { return qws_from_value(&ws); }

  // The message is null until a failure sets it, and std::string must not be built from a null
  // pointer.
  std::string message() const { return error_.message != nullptr ? error_.message : ""; }

  // Shared by the helpers, so a later failure replaces the text; copy it, as failure() does, to
  // keep it.
  QarviWebSocketError error_{};
  std::vector<YLValue> values_;
};

TEST_F(WsClientThread, CreationChecksItsSpecification) {
  // Each case spoils one field of a record that is otherwise acceptable, so the expected message
  // can be put down to that field. The numeric cases lie just outside the range: 256 MiB is
  // 268435456 bytes, and the case uses one more. The lambdas capture nothing, which lets them
  // convert to plain function pointers.
  const struct {
    const char* name;
    void (*adjust)(QarviWebSocketSpec*);
    const char* expected;
  } cases[] = {
      {"queue limit 0", [](QarviWebSocketSpec* s) { s->queue_limit = 0; },
       "QWS5001 valid WebSocket specification is required"},
      {"queue limit 100001", [](QarviWebSocketSpec* s) { s->queue_limit = 100001; },
       "QWS5001 valid WebSocket specification is required"},
      {"message size 0", [](QarviWebSocketSpec* s) { s->max_message_bytes = 0; },
       "QWS5001 valid WebSocket specification is required"},
      {"message size above 256 MiB", [](QarviWebSocketSpec* s) { s->max_message_bytes = 268435457; },
       "QWS5001 valid WebSocket specification is required"},
      {"no id", [](QarviWebSocketSpec* s) { s->id = ""; },
       "QWS5001 valid WebSocket specification is required"},
      {"no URL", [](QarviWebSocketSpec* s) { s->url = nullptr; },
       "QWS5001 valid WebSocket specification is required"},
      {"small record", [](QarviWebSocketSpec* s) { s->struct_size = 100; },
       "QWS5001 valid WebSocket specification is required"},
      {"auto-connect without URL", [](QarviWebSocketSpec* s) { s->auto_connect = 1; },
       "QWS5002 autoConnect requires a WebSocket URL"},
      {"bad URL", [](QarviWebSocketSpec* s) { s->url = "http://x/"; },
       "QWS5002 WebSocket URL 'http://x/' must begin with ws:// or wss://"},
  };
  for (const auto& c : cases) {
    QarviWebSocketSpec settings;
    qarvi_websocket_spec_init(&settings);
    settings.id = "x";
    c.adjust(&settings);
    Held value(qarvi_websocket_create(context_, &settings, &error_));
    EXPECT_EQ(value.get().kind, YL_VALUE_NULL) << c.name;
    EXPECT_EQ(std::string(error_.code) + " " + message(), c.expected) << c.name;
  }
  // A missing URL is no obstacle to creation unless autoConnect is set; otherwise it is reported
  // when Connect needs it.
  const YLValue ws = client();
  EXPECT_EQ(text(ws, "state"), "closed");
  EXPECT_EQ(failure(ws, "Connect"), "QWS5002 WebSocket 'test' has no URL");
  const YLValueFamily* family = yl_value_family_for(&ws);
  ASSERT_NE(family, nullptr);
  EXPECT_STREQ(family->name, "WEBSOCKET");
}

TEST_F(WsClientThread, PropertiesAndUnknownNames) {
  const YLValue ws = client("ws://127.0.0.1:9/");
  // The spellings are mixed on purpose: "url" and "STATE" must find the same properties as "Url"
  // and "State". No connection is made, so the values are those of a new client.
  const struct {
    const char* property;
    const char* expected;
  } cases[] = {{"Id", "test"},           {"url", "ws://127.0.0.1:9/"},
               {"STATE", "closed"},      {"IsConnected", ".F."},
               {"Connected", ".F."},     {"IsRunning", ".F."},
               {"PendingMessages", "0"}, {"PendingSends", "0"},
               {"SentMessages", "0"},    {"ReceivedBytes", "0"},
               {"DroppedMessages", "0"}, {"ReconnectCount", "0"},
               {"Protocol", ""},         {"LastError", ""},
               {"LastMessage", ""},      {"LastCloseCode", "0"},
               {"LastCloseReason", ""},  {"Reconnect", ".F."}};
  for (const auto& c : cases) EXPECT_EQ(text(ws, c.property), c.expected) << c.property;
  YLValue result = yl_value_null();
  EXPECT_FALSE(qarvi_websocket_get_member(&ws, "Nope", &result, &error_));
  EXPECT_EQ(message(), "WEBSOCKET has no property 'Nope'");
  EXPECT_EQ(failure(ws, "Nope"), "QWS5001 WEBSOCKET has no method 'Nope'");
  // The client is closed, yet the complaint is about the argument: types are checked before the
  // connection state.
  EXPECT_EQ(failure(ws, "SendText", {yl_value_integer(1)}),
            "QWS5001 WEBSOCKET method 'SendText' received incompatible arguments");
  // A negative time-out is refused and does not mean an endless wait.
  EXPECT_EQ(failure(ws, "Wait", {yl_value_integer(-1)}),
            "QWS5001 WEBSOCKET method 'Wait' received incompatible arguments");
}

TEST_F(WsClientThread, HeaderAndQueryRules) {
  const YLValue ws = client("ws://127.0.0.1:9/");
  // The handshake sets this header itself, so a caller may not supply it.
  EXPECT_EQ(failure(ws, "SetHeader", {str("Sec-WebSocket-Key"), str("x")}),
            "QWS5002 invalid or reserved WebSocket header 'Sec-WebSocket-Key'");
  // A line break in a value would end the header line early and let the rest pass as another
  // header.
  EXPECT_EQ(failure(ws, "SetHeader", {str("X-A"), str("a\nb")}),
            "QWS5002 invalid or reserved WebSocket header 'X-A'");
  EXPECT_EQ(failure(ws, "SetHeader", {str("bad name"), str("v")}),
            "QWS5002 invalid or reserved WebSocket header 'bad name'");
  ASSERT_TRUE(call(ws, "SetHeader", {str("X-Trace"), str("one")}));
  // Header names match without regard to case: the second call replaces the value and keeps the
  // first spelling, so the list holds "X-Trace=two" and does not grow.
  ASSERT_TRUE(call(ws, "SetHeader", {str("x-trace"), str("two")}));
  ASSERT_TRUE(call(ws, "SetBasicAuth", {str("a"), str("b")}));
  ASSERT_TRUE(call(ws, "SetBearerToken", {str("t"), str("X-Bearer")}));
  ASSERT_TRUE(call(ws, "SetApiKey", {str("k")}));
  QarviWebSocketClient* c = record(ws);
  // Five calls leave four entries: X-Trace, Authorization, X-Bearer and x-api-key, in the order in
  // which each name was first set.
  ASSERT_EQ(c->headers.size(), 4u);
  EXPECT_EQ(c->headers[0].name + "=" + c->headers[0].value, "X-Trace=two");
  // The credentials are joined as "a:b" before base64, which gives "YTpi".
  EXPECT_EQ(c->headers[1].name + "=" + c->headers[1].value, "Authorization=Basic YTpi");
  EXPECT_EQ(c->headers[2].value, "Bearer t");
  EXPECT_EQ(c->headers[3].name, "x-api-key");
  YLValue removed = yl_value_null();
  ASSERT_TRUE(call(ws, "RemoveHeader", {str("AUTHORIZATION")}, &removed));
  EXPECT_EQ(fixture::text_of(removed), ".T.");
  // Removing an absent header is no error; the result only tells whether something was there.
  ASSERT_TRUE(call(ws, "RemoveHeader", {str("AUTHORIZATION")}, &removed));
  EXPECT_EQ(fixture::text_of(removed), ".F.");
  // The entries after the removed one move up, so X-Bearer goes from index 2 to index 1.
  EXPECT_EQ(c->headers[1].name, "X-Bearer");
  EXPECT_EQ(failure(ws, "SetQueryParameter", {str(""), str("v")}),
            "QWS5009 cannot complete WEBSOCKET method 'SetQueryParameter'");
  ASSERT_TRUE(call(ws, "AddQueryParameter", {str("a"), str("1")}));
  // Set replaces the entry that Add made, while "A" in the next call is a different name because
  // parameter names are case-sensitive. That leaves two entries. The value is stored unescaped as
  // "b c" and is escaped when the request target is built.
  ASSERT_TRUE(call(ws, "SetQueryParameter", {str("a"), str("b c")}));
  ASSERT_TRUE(call(ws, "SetQueryParameter", {str("A"), str("2")}));
  ASSERT_EQ(c->query.size(), 2u);
  EXPECT_EQ(c->query[0].value, "b c");
  EXPECT_EQ(failure(ws, "SetProtocols", {str("a\r\nb")}),
            "QWS5001 WEBSOCKET method 'SetProtocols' received incompatible arguments");
  // No worker exists here; setting the field is enough to reach the check that freezes connection
  // settings.
  c->state = QWS_STATE_OPEN;  // as if a worker were connected
  EXPECT_EQ(failure(ws, "SetHeader", {str("X-B"), str("1")}),
            "QWS5002 WebSocket connection settings cannot be changed while it is active");
  // The reconnect settings are exempt from the freeze and may change during a connection.
  EXPECT_TRUE(call(ws, "SetReconnect", {yl_value_logical(true), yl_value_integer(5)}));
  c->state = QWS_STATE_CLOSED;
  EXPECT_TRUE(call(ws, "SetHeader", {str("X-B"), str("1")}));
  EXPECT_EQ(text(ws, "Reconnect"), ".T.");
  EXPECT_EQ(c->reconnect_delay_ms, 5u);
}

TEST_F(WsClientThread, SettingMethodsAndTheirFlowControlLimits) {
  const YLValue ws = client("ws://127.0.0.1:9/", [](QarviWebSocketSpec* s) { s->max_message_bytes = 1024; });
  QarviWebSocketClient* c = record(ws);
  ASSERT_TRUE(call(ws, "SetFeedToken", {str("f")}));
  ASSERT_TRUE(call(ws, "SetCookie", {str("a=b")}));
  ASSERT_EQ(c->headers.size(), 2u);
  EXPECT_EQ(c->headers[0].name + ": " + c->headers[0].value, "x-feed-token: f");
  EXPECT_EQ(c->headers[1].name + ": " + c->headers[1].value, "Cookie: a=b");
  ASSERT_TRUE(call(ws, "ClearHeaders"));
  EXPECT_TRUE(c->headers.empty());
  ASSERT_TRUE(call(ws, "SetQueryParameter", {str("q"), str("1")}));
  YLValue removed = yl_value_null();
  ASSERT_TRUE(call(ws, "RemoveQueryParameter", {str("Q")}, &removed));
  EXPECT_EQ(fixture::text_of(removed), ".F.");  // parameter names keep their case
  ASSERT_TRUE(call(ws, "ClearQueryParameters"));
  EXPECT_TRUE(c->query.empty());
  EXPECT_EQ(failure(ws, "SetUrl", {str("ws://h#x")}),
            "QWS5002 WebSocket URL must be a ws:// or wss:// URL without a fragment");
  // An empty URL clears the setting here, although the URL parser on its own refuses an empty
  // string.
  ASSERT_TRUE(call(ws, "SetUrl", {str("")}));
  EXPECT_EQ(text(ws, "Url"), "");
  EXPECT_EQ(failure(ws, "Connect"), "QWS5002 WebSocket 'test' has no URL");
  // The length and count limits tested below are those of a flow-controlled client, so this must
  // come first.
  ASSERT_TRUE(qarvi_websocket_set_flow_control(&ws, 1 << 20, 4096, true, &error_)) << message();
  const char* limit = "QWS5002 flow-controlled WebSocket configuration exceeds its documented limit";
  EXPECT_EQ(failure(ws, "SetUrl", {str("ws://h/" + std::string(4090, 'p'))}), limit);
  EXPECT_EQ(failure(ws, "SetProtocols", {str(std::string(1025, 'p'))}), limit);
  // The limit covers the finished header value: "Bearer " adds 7 characters to 2042, which makes
  // 2049.
  EXPECT_EQ(failure(ws, "SetBearerToken", {str(std::string(2042, 't'))}), limit);
  // User, colon and password are 1531 bytes; base64 turns them into 511 groups of 4, 2044
  // characters, and "Basic " brings the value to 2050. Neither part is that long on its own.
  EXPECT_EQ(failure(ws, "SetBasicAuth", {str(std::string(1000, 'u')), str(std::string(530, 'p'))}), limit);
  EXPECT_EQ(failure(ws, "SetHeader", {str(std::string(65, 'h')), str("v")}),
            "QWS5002 flow-controlled WebSocket header limit exceeded");
  // The list starts empty, since ClearHeaders emptied it and the refused calls above added
  // nothing, so exactly 32 headers fit.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(call(ws, "SetHeader", {str("h" + std::to_string(i)), str("v")}));
  EXPECT_EQ(failure(ws, "SetHeader", {str("h32"), str("v")}),
            "QWS5002 flow-controlled WebSocket header limit exceeded");
  // "H0" matches the existing "h0", so this is a replacement and passes although the list is full.
  EXPECT_EQ(failure(ws, "SetHeader", {str("H0"), str("replaced")}), "succeeded");
  EXPECT_EQ(failure(ws, "SetQueryParameter", {str("n"), str(std::string(2049, 'v'))}),
            "QWS5009 cannot complete WEBSOCKET method 'SetQueryParameter'");
}

TEST_F(WsClientThread, CloseArgumentRules) {
  const YLValue ws = client("ws://127.0.0.1:9/");
  // Codes are checked even though the client was never connected. 65536 does not fit in the 16
  // bits of a close code and is refused as an argument, before the check that gives the "invalid
  // close code" message.
  const struct {
    int64_t code;
    const char* expected;
  } cases[] = {{999, "QWS5001 invalid WebSocket close code 999"},
               {1004, "QWS5001 invalid WebSocket close code 1004"},
               {1005, "QWS5001 invalid WebSocket close code 1005"},
               {1006, "QWS5001 invalid WebSocket close code 1006"},
               {2000, "QWS5001 invalid WebSocket close code 2000"},
               {1000, "succeeded"},
               {1015, "succeeded"},
               {3000, "succeeded"},
               {65535, "succeeded"},
               {0, "succeeded"},
               {65536, "QWS5001 WEBSOCKET method 'Close' received incompatible arguments"}};
  for (const auto& c : cases)
    EXPECT_EQ(failure(ws, "Close", {yl_value_integer(c.code)}), c.expected) << c.code;
  // A control frame carries at most 125 bytes and the close code takes 2 of them, which leaves 123
  // for the reason.
  EXPECT_EQ(failure(ws, "Close", {yl_value_integer(4000), str(std::string(124, 'r'))}),
            "QWS5001 WebSocket close reason must be valid UTF-8 and at most 123 bytes");
  // The lone byte begins a two-byte UTF-8 sequence that never ends. Disconnect follows the same
  // rule as Close.
  EXPECT_EQ(failure(ws, "Disconnect", {yl_value_integer(4000), str("\xC3")}),
            "QWS5001 WebSocket close reason must be valid UTF-8 and at most 123 bytes");
  EXPECT_EQ(failure(ws, "Close", {yl_value_integer(4000), str(std::string(123, 'r'))}), "succeeded");
}

TEST_F(WsClientThread, EventQueueDropsTheOldestAndFiltersTexts) {
  const YLValue ws = client("", [](QarviWebSocketSpec* s) { s->queue_limit = 2; });
  QarviWebSocketClient* c = record(ws);
  // The third text pushes out "one", the oldest. ReceivedMessages still counts 3, because it
  // counts arrivals and not what is left in the queue.
  for (const char* t : {"one", "two", "three"})
    ASSERT_TRUE(
        qws_queue_message_event(c, QWS_EVENT_TEXT, reinterpret_cast<const uint8_t*>(t), std::strlen(t)));
  EXPECT_EQ(text(ws, "DroppedMessages"), "1");
  EXPECT_EQ(text(ws, "LastMessage"), "three");
  EXPECT_EQ(text(ws, "ReceivedMessages"), "3");
  // Empties the queue so that the two events that follow fit within the limit of 2.
  ASSERT_TRUE(call(ws, "ClearMessages"));
  const uint8_t bytes[] = {1, 2};
  ASSERT_TRUE(qws_queue_message_event(c, QWS_EVENT_BINARY, bytes, 2));
  ASSERT_TRUE(qws_queue_message_event(c, QWS_EVENT_TEXT, reinterpret_cast<const uint8_t*>("a\0b"), 3));
  YLValue got = yl_value_null();
  // ReceiveText takes the text from behind the binary event and leaves that event in place for the
  // next read.
  ASSERT_TRUE(call(ws, "ReceiveText", {}, &got));
  EXPECT_EQ(yl_value_string_length(&got), 3u);  // the NUL byte and what follows it stay
  ASSERT_TRUE(qarvi_websocket_get_member(&ws, "LastMessage", &got, &error_));
  // The value came from get_member directly and not through call(), so it has to be added to the
  // release list by hand.
  values_.push_back(got);
  EXPECT_EQ(yl_value_string_length(&got), 3u);
  const std::string binary = next_event(ws);
  EXPECT_NE(binary.find("\"type\": \"binary\""), std::string::npos) << binary;
  EXPECT_NE(binary.find("\"data\": [1, 2], \"size\": 2"), std::string::npos) << binary;
  // An empty queue gives NULL and a successful call; Drain below gives an empty ARRAY instead.
  ASSERT_TRUE(call(ws, "Receive", {}, &got));
  EXPECT_EQ(got.kind, YL_VALUE_NULL);
  ASSERT_TRUE(call(ws, "Drain", {yl_value_integer(0)}, &got));
  EXPECT_EQ(fixture::text_of(got), "[]");
}

TEST_F(WsClientThread, SendQueueRules) {
  const YLValue ws = client("", [](QarviWebSocketSpec* s) {
    s->queue_limit = 2;
    s->max_message_bytes = 4;
  });
  EXPECT_EQ(failure(ws, "SendText", {str("x")}), "QWS5006 WebSocket 'test' is not connected");
  QarviWebSocketClient* c = record(ws);
  // Opens the record with no worker behind it, so what is accepted stays in the queue and can be
  // inspected.
  c->state = QWS_STATE_OPEN;
  EXPECT_EQ(failure(ws, "SendText", {str("12345")}), "QWS5002 outgoing WebSocket message exceeds 4 bytes");
  YLValue bad = yl_value_array();
  // 256 is the first integer that does not fit in a byte.
  yl_array_append(&bad, yl_value_integer(256));
  EXPECT_EQ(failure(ws, "SendBinary", {bad}),
            "QWS5001 binary WebSocket data must be an ARRAY of integers 0..255");
  // A ping is a control frame, and 126 bytes are one more than its payload may have.
  EXPECT_EQ(failure(ws, "Ping", {str(std::string(126, 'p'))}),
            "QWS5001 WEBSOCKET method 'Ping' received incompatible arguments");
  EXPECT_EQ(failure(ws, "SendJSON", {yl_value_number(std::nan(""))}),
            "QWS5001 cannot encode WebSocket JSON message: JSON cannot encode NaN or Infinity");
  // An empty message is a message like any other and takes one of the two places.
  EXPECT_EQ(failure(ws, "SendBinary", {yl_value_array()}), "succeeded");
  EXPECT_EQ(failure(ws, "SendText", {str(std::string("a\0b", 3))}), "succeeded");
  // queue_limit also bounds sending, but here the new message is refused, while the event queue
  // drops its oldest entry instead.
  EXPECT_EQ(failure(ws, "SendText", {str("x")}), "QWS5007 WebSocket outgoing count or byte budget is full");
  ASSERT_EQ(c->sends.size(), 2u);
  EXPECT_EQ(c->sends[0].bytes.size(), 0u);
  EXPECT_EQ(c->sends[1].bytes, std::string("a\0b", 3));
  // Undoes the faked connection before TearDown releases the client, since no worker is there to
  // send the messages or close.
  c->sends.clear();
  c->state = QWS_STATE_CLOSED;
}

TEST_F(WsClientThread, FlowControlBudgetsAndSnapshot) {
  // Flow control can be set only on a client that has not yet been connected, so the test needs a
  // second one from the same settings.
  auto make = [&] {
    return client("", [](QarviWebSocketSpec* s) {
      s->max_message_bytes = 1024;
      s->queue_limit = 16;
    });
  };
  const YLValue ws = make();
  YLValue snap = yl_value_null();
  ASSERT_TRUE(call(ws, "Snapshot", {}, &snap));
  EXPECT_EQ(yl_map_count(&snap), 9u);
  // For this message size and queue limit the least budgets are 535553 and 2112, and each refused
  // call is one below in one of them. A refused call leaves the client as it was, so the third
  // attempt can succeed.
  EXPECT_FALSE(qarvi_websocket_set_flow_control(&ws, 535552, 2112, true, &error_));
  EXPECT_EQ(message(),
            "flow control requires a new client, bounded headers and sufficient working/queue byte budgets");
  EXPECT_FALSE(qarvi_websocket_set_flow_control(&ws, 535553, 2111, true, &error_));
  // With false a full queue drops its oldest event; with true, as in the next test, the producer
  // waits for room.
  ASSERT_TRUE(qarvi_websocket_set_flow_control(&ws, 535553, 2112, false, &error_));
  ASSERT_TRUE(call(ws, "Snapshot", {}, &snap));
  EXPECT_EQ(yl_map_count(&snap), 16u);
  // Events beyond the free budget push the oldest out; the queued bytes follow.
  QarviWebSocketClient* c = record(ws);
  const std::string big(1024, 'x');
  const uint64_t usable = c->receive_budget_bytes - c->receive_reserved_bytes;
  // The reserve leaves room for exactly one message of full size, as a text of 1024 bytes is
  // accounted as 1025.
  EXPECT_EQ(usable, 1025u);
  ASSERT_TRUE(qws_queue_message_event(c, QWS_EVENT_TEXT, reinterpret_cast<const uint8_t*>("ab"), 2));
  // This text needs the entire free budget, so "ab" is dropped although the count limit of 16 is
  // far away.
  ASSERT_TRUE(qws_queue_message_event(c, QWS_EVENT_TEXT, reinterpret_cast<const uint8_t*>(big.data()), 1024));
  EXPECT_EQ(text(ws, "PendingMessages"), "1");
  EXPECT_EQ(c->receive_queued_bytes, 1025u);
  EXPECT_EQ(text(ws, "DroppedMessages"), "1");
  ASSERT_TRUE(call(ws, "Drain", {}, &snap));
  EXPECT_EQ(c->receive_queued_bytes, 0u);
  // Once Connect has been called, never again.
  const YLValue used = make();
  // The connection fails, but the attempt alone ends the time in which flow control may be set.
  EXPECT_FALSE(call(used, "Connect", {str("ws://127.0.0.1:1/")}));
  EXPECT_FALSE(qarvi_websocket_set_flow_control(&used, 535553, 2112, true, &error_));
  Held other(yl_value_integer(1));
  QarviWebSocketError untouched;
  qarvi_websocket_error_init(&untouched);
  // A value that is not a WEBSOCKET is refused without touching the error record, so callers
  // cannot rely on a message in that case.
  EXPECT_FALSE(qarvi_websocket_set_flow_control(other.ptr(), 535553, 2112, true, &untouched));
  EXPECT_EQ(untouched.message, nullptr);
}

TEST_F(WsClientThread, ReliableFlowControlMakesTheWorkerWait) {
  const YLValue ws = client("", [](QarviWebSocketSpec* s) {
    // With one place, the first event fills the queue and the second has to wait.
    s->max_message_bytes = 1024;
    s->queue_limit = 1;
  });
  ASSERT_TRUE(qarvi_websocket_set_flow_control(&ws, 600000, 4096, true, &error_));
  QarviWebSocketClient* c = record(ws);
  ASSERT_TRUE(qws_queue_message_event(c, QWS_EVENT_TEXT, reinterpret_cast<const uint8_t*>("a"), 1));
  // A second event waits in 40 ms slices until the first is taken; a stop then refuses it.
  std::thread producer([c] {
    EXPECT_TRUE(qws_queue_message_event(c, QWS_EVENT_TEXT, reinterpret_cast<const uint8_t*>("b"), 1));
  });
  // Waits up to two seconds for the producer to have waited at least twice, which shows that it is
  // blocked before the first event is taken.
  for (int i = 0; i < 200; ++i) {
    {
      // The lock lives only in this inner block; held through the sleep, it would keep the
      // producer from going on.
      QwsLock guard(c);
      if (c->pressure_waits >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Taking "a" frees the only place and lets the producer finish, so join returns.
  EXPECT_NE(next_event(ws).find("\"text\": \"a\""), std::string::npos);
  producer.join();
  EXPECT_GE(c->pressure_waits, 2u);
  EXPECT_NE(next_event(ws).find("\"text\": \"b\""), std::string::npos);
}

// ---- Against servers ------------------------------------------------------------------------------

// A temporary file a server appends to, read back with a bounded wait.
class TempLog {
 public:
  TempLog() {
    char name[] = "/tmp/qarvi-ws-log-XXXXXX";
    const int fd = mkstemp(name);
    // Only the name is needed: the file now exists and the server opens it by path.
    if (fd >= 0) close(fd);
    path = name;
  }
  ~TempLog() { unlink(path.c_str()); }
  TempLog(const TempLog&) = delete;
  TempLog& operator=(const TempLog&) = delete;

  // The file's text once it holds `needle`, or what it holds after five seconds.
  std::string read_until(const std::string& needle) const {
    std::string text;
    for (int i = 0; i < 500; ++i) {
      // The file is opened anew on each of up to 500 passes, 10 ms apart, so that text appended
      // meanwhile is seen.
      std::ifstream in(path);
      std::stringstream content;
      content << in.rdbuf();
      text = content.str();
      if (text.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

  std::string path;
};

class WsClientEchoThread : public WsClientThread {
 protected:
  // As a member of the fixture, the server is started before SetUp and ends after TearDown, so it
  // is still there when the clients are released. Each test gets its own.
  ServerProcess server_{"ws_client/echo_server.py", {}, kDebianPython};
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/echo"; }
};

TEST_F(WsClientEchoThread, TextBinaryFragmentsPingsAndClose) {
  ASSERT_NE(server_.port(), 0);
  // Two protocols are offered and the server chooses the second, so Protocol must report the
  // server's answer and not the first offer.
  const YLValue ws = client(url(), [](QarviWebSocketSpec* s) { s->subprotocols = "other, chat"; });
  ASSERT_TRUE(call(ws, "Connect")) << message();
  EXPECT_EQ(text(ws, "State"), "open");
  EXPECT_EQ(text(ws, "Protocol"), "chat");
  EXPECT_EQ(events_through(ws, "connected"),
            std::vector<std::string>{"{\"type\": \"connected\", \"protocol\": \"chat\"}"});
  // The 13 counts bytes: 3 for "nul", 1 for the NUL, 6 for "inside", 1 for the space and 2 for
  // "ä".
  ASSERT_TRUE(call(ws, "SendText", {str(std::string("nul\0inside ä", 13))}));
  YLValue binary = yl_value_array();
  for (int b : {0, 255, 7}) yl_array_append(&binary, yl_value_integer(b));
  ASSERT_TRUE(call(ws, "SendBinary", {binary}));
  // Asks the server to answer in three fragments, which must arrive as one text event of 6 bytes.
  ASSERT_TRUE(call(ws, "SendText", {str("fragments:ab,cd,ef")}));
  YLValue got = yl_value_null();
  ASSERT_TRUE(call(ws, "ReceiveText", {yl_value_integer(5000)}, &got));
  EXPECT_EQ(std::string(yl_value_string_data(&got), yl_value_string_length(&got)),
            std::string("nul\0inside ä", 13));
  EXPECT_EQ(events_through(ws, "abcdef"),
            (std::vector<std::string>{"{\"type\": \"binary\", \"data\": [0, 255, 7], \"size\": 3}",
                                      "{\"type\": \"text\", \"text\": \"abcdef\", \"size\": 6}"}));
  // The server answers a ping at once, ahead of echoes still on their way: so it goes last.
  ASSERT_TRUE(call(ws, "Ping", {str("p1")}));
  EXPECT_EQ(events_through(ws, "pong"),
            std::vector<std::string>{"{\"type\": \"pong\", \"text\": \"p1\", \"size\": 2}"});
  // Sent are two texts, one binary and the ping; received are the text, the binary, the joined
  // text and the pong. A ping made by the method counts here, unlike the automatic ones.
  EXPECT_EQ(text(ws, "SentMessages"), "4");
  EXPECT_EQ(text(ws, "ReceivedMessages"), "4");
  ASSERT_TRUE(call(ws, "SendText", {str("close:4001:bye now")}));
  EXPECT_EQ(events_through(ws, "closed"),
            std::vector<std::string>{
                "{\"type\": \"closed\", \"code\": 4001, \"reason\": \"bye now\", \"clean\": .T.}"});
  EXPECT_EQ(text(ws, "LastCloseCode"), "4001");
  EXPECT_EQ(text(ws, "LastCloseReason"), "bye now");
  ASSERT_TRUE(call(ws, "Close"));
  EXPECT_EQ(text(ws, "State"), "closed");
}

TEST_F(WsClientEchoThread, RequestCarriesHeadersQueryAndTheOfferedProtocols) {
  ASSERT_NE(server_.port(), 0);
  // The URL already has a query, so the parameter set below must be joined to it with "&" and not
  // begin a second "?".
  const YLValue ws = client(url() + "?x=1");
  ASSERT_TRUE(call(ws, "SetHeader", {str("X-Trace"), str("t1")}));
  ASSERT_TRUE(call(ws, "SetBasicAuth", {str("a"), str("b")}));
  ASSERT_TRUE(call(ws, "SetQueryParameter", {str("a"), str("b c")}));
  ASSERT_TRUE(call(ws, "SetSubprotocols", {str("superchat")}));
  ASSERT_TRUE(call(ws, "Connect")) << message();
  ASSERT_TRUE(call(ws, "SendText", {str("request")}));
  YLValue got = yl_value_null();
  // Passes over the connected event, which stays queued and is counted further down.
  ASSERT_TRUE(call(ws, "ReceiveJSON", {yl_value_integer(5000)}, &got)) << message();
  const std::string request = fixture::text_of(got);
  EXPECT_NE(request.find("\"path\": \"/echo?x=1&a=b%20c\""), std::string::npos) << request;
  EXPECT_NE(request.find("\"protocol\": \"superchat\""), std::string::npos) << request;
  EXPECT_NE(request.find("\"x-trace\": \"t1\""), std::string::npos) << request;
  EXPECT_NE(request.find("\"authorization\": \"Basic YTpi\""), std::string::npos) << request;
  ASSERT_TRUE(call(ws, "SendText", {str("{not json")}));
  // rfind with position 0 tests for a prefix; the JSON parser's own explanation after it is left
  // open.
  EXPECT_EQ(failure(ws, "ReceiveJSON", {yl_value_integer(5000)})
                .rfind("QWS5005 WebSocket text message is not valid JSON: ", 0),
            0u);
  EXPECT_EQ(text(ws, "PendingMessages"), "1");     // the connected event alone: the bad text is gone
  EXPECT_EQ(failure(ws, "Connect"), "succeeded");  // already open: no new connection
  EXPECT_EQ(failure(ws, "SetHeader", {str("X-B"), str("1")}),
            "QWS5002 WebSocket connection settings cannot be changed while it is active");
  ASSERT_TRUE(call(ws, "Close", {yl_value_integer(4000), str("done")}));
  EXPECT_EQ(text(ws, "LastCloseCode"), "4000");
  // The close has ended the activity, so the call refused above is accepted again.
  EXPECT_TRUE(call(ws, "SetHeader", {str("X-B"), str("1")}));
}

TEST_F(WsClientThread, ReconnectsOnTheScheduleThenFaults) {
  ServerProcess once{"ws_client/hostile_server.py", {"drop_then_gone"}, kDebianPython};
  ASSERT_NE(once.port(), 0);
  const YLValue ws = client("ws://127.0.0.1:" + std::to_string(once.port()) + "/", [](QarviWebSocketSpec* s) {
    s->reconnect = 1;
    s->reconnect_delay_ms = 100;
    s->max_reconnect_attempts = 3;
  });
  ASSERT_TRUE(call(ws, "Connect")) << message();
  ASSERT_TRUE(call(ws, "SendText", {str("drop me")}));
  // Other events, such as errors of the failed attempts, may come between, so the reconnecting
  // ones are picked out before the comparison. The delays are 100 ms times the attempt number.
  const std::vector<std::string> events = events_through(ws, "\"attempt\": 3");
  std::vector<std::string> schedule;
  for (const std::string& event : events)
    if (event.find("reconnecting") != std::string::npos) schedule.push_back(event);
  EXPECT_EQ(schedule,
            (std::vector<std::string>{"{\"type\": \"reconnecting\", \"attempt\": 1, \"delayMs\": 100}",
                                      "{\"type\": \"reconnecting\", \"attempt\": 2, \"delayMs\": 200}",
                                      "{\"type\": \"reconnecting\", \"attempt\": 3, \"delayMs\": 300}"}));
  // The event of attempt 3 comes before its delay and its connection attempt, so the fault follows
  // later; the loop polls for up to three seconds.
  for (int i = 0; i < 300 && text(ws, "State") != "faulted"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(text(ws, "State"), "faulted");
  EXPECT_EQ(text(ws, "ReconnectCount"), "3");
  EXPECT_NE(text(ws, "LastError").find("cannot connect to WebSocket at 127.0.0.1:"), std::string::npos);
}

TEST_F(WsClientThread, CloseDuringTheReconnectDelayEndsTheWorkerAtOnce) {
  ServerProcess once{"ws_client/hostile_server.py", {"drop_then_gone"}, kDebianPython};
  ASSERT_NE(once.port(), 0);
  const YLValue ws = client("ws://127.0.0.1:" + std::to_string(once.port()) + "/", [](QarviWebSocketSpec* s) {
    s->reconnect = 1;
    // Far longer than the test allows, so Close must wake the worker out of this wait.
    s->reconnect_delay_ms = 30000;
  });
  ASSERT_TRUE(call(ws, "Connect")) << message();
  ASSERT_TRUE(call(ws, "SendText", {str("drop me")}));
  // The event is queued as the delay begins, so having it means that Close arrives during the
  // delay.
  ASSERT_NE(events_through(ws, "reconnecting").back().find("\"attempt\": 1"), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(call(ws, "Close", {yl_value_integer(1000), str(""), yl_value_integer(10000)})) << message();
  // Five seconds is below both the 30-second delay and the 10-second time-out given to Close, so
  // neither can have run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(text(ws, "State"), "closed");
}

TEST_F(WsClientThread, WssWithAClientCertificate) {
  const std::string dir = certificate_directory();
  ASSERT_FALSE(dir.empty());
  ServerProcess server{"ws_client/echo_server.py",
                       {"--tls", dir + "/server.pem", dir + "/server.key", dir + "/ca.pem"},
                       kDebianPython};
  ASSERT_NE(server.port(), 0);
  const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/";
  // Named strings, because the settings keep only pointers to their characters; temporaries would
  // be gone before the create call reads them.
  const std::string ca = dir + "/ca.pem";
  const std::string certificate = dir + "/client.pem";
  const std::string key = dir + "/client.key";
  const YLValue ws = client(url, [&](QarviWebSocketSpec* s) {
    s->ca_file = ca.c_str();
    s->client_certificate = certificate.c_str();
    s->client_key = key.c_str();
  });
  ASSERT_TRUE(call(ws, "Connect")) << message();
  ASSERT_TRUE(call(ws, "SendText", {str("secure")}));
  EXPECT_EQ(next_event(ws, "ReceiveText"), "secure");
  ASSERT_TRUE(call(ws, "Close"));
  // Without the certificate pair, or trusting another CA, the connection fails.
  const YLValue half = client(url, [&](QarviWebSocketSpec* s) {
    s->ca_file = ca.c_str();
    s->client_certificate = certificate.c_str();
  });
  EXPECT_EQ(failure(half, "Connect"), "QWS5003 clientCertificate and clientKey must be supplied together");
  const std::string self = dir + "/self.pem";
  // The server is the same; only the trusted CA differs, so the refusal comes from verifying its
  // certificate.
  const YLValue untrusted = client(url, [&](QarviWebSocketSpec* s) { s->ca_file = self.c_str(); });
  EXPECT_NE(failure(untrusted, "Connect").find("QWS5003 WebSocket TLS certificate verification failed"),
            std::string::npos)
      << message();
}

// The hostile server's misbehaviours and the client's answers: the error or closed event that ends the
// connection; a broken upgrade also fails Connect.
struct HostileCase {
  const char* name;
  const char* mode;
  // False when the handshake itself must fail: Connect then fails and the state ends as "faulted".
  // True when the trouble comes later: the state is "closed" after Close.
  bool upgrades;
  const char* expected;
};

// WithParamInterface adds the parameter to an existing fixture; TestWithParam would bring in a
// second testing::Test base.
class WsClientHostileThread : public WsClientThread, public testing::WithParamInterface<HostileCase> {};

TEST_P(WsClientHostileThread, ServerMisbehaviourGivesTheSpecifiedErrors) {
  const HostileCase& c = GetParam();
  ServerProcess server{"ws_client/hostile_server.py", {c.mode}, kDebianPython};
  ASSERT_NE(server.port(), 0);
  const YLValue ws =
      client("ws://127.0.0.1:" + std::to_string(server.port()) + "/", [](QarviWebSocketSpec* s) {
        s->subprotocols = "chat";
        // Kept small so that the oversized case needs only a slightly longer frame.
        s->max_message_bytes = 1000;
      });
  // A connection the server breaks at once may end before Connect sees it open: Connect then fails too.
  const bool connected = call(ws, "Connect");
  if (!connected) {
    EXPECT_STREQ(error_.code, "QWS5003") << c.name;
  }
  if (!c.upgrades) {
    EXPECT_FALSE(connected) << c.name;
  }
  // The result of Connect may vary, but the events do not: the expected one must appear in the
  // queue in either case.
  const std::vector<std::string> events = events_through(ws, c.expected);
  EXPECT_NE(events.back().find(c.expected), std::string::npos) << c.name << ": " << events.back();
  ASSERT_TRUE(call(ws, "Close", {yl_value_integer(1000), str(""), yl_value_integer(5000)})) << message();
  // Close does not clear a fault, so a failed handshake stays visible in the state.
  EXPECT_EQ(text(ws, "State"), c.upgrades ? "closed" : "faulted") << c.name;
}

// The mode goes to the server as its argument, and the part after "frame:" is the hex of the bytes
// it sends once the upgrade is done. Not each row is an error: the two closes are answered as
// clean, a dropped connection gives an unclean 1006, and the three fragments are valid and must
// come out as one text.
const HostileCase kHostileCases[] = {
    {"status200", "status200", false, "WebSocket upgrade returned HTTP status 200"},
    {"bad_accept", "bad_accept", false, "WebSocket server returned an invalid upgrade response"},
    {"extension", "extension", false, "WebSocket server returned an invalid upgrade response"},
    {"unoffered_protocol", "unoffered_protocol", false,
     "WebSocket server returned an invalid upgrade response"},
    {"oversized", "frame:827e03e9", true, "invalid WebSocket frame received"},
    {"bad_utf8", "frame:8102c328", true, "WebSocket text message is not valid UTF-8"},
    {"masked", "frame:818101020304", true, "invalid WebSocket frame received"},
    {"short_16_bit_length", "frame:827e0064", true, "invalid WebSocket frame received"},
    {"short_64_bit_length", "frame:827f000000000000ffff", true, "invalid WebSocket frame received"},
    {"one_byte_close", "frame:880101", true, "invalid WebSocket frame received"},
    {"fragmented_ping", "frame:0900", true, "invalid WebSocket frame received"},
    {"continuation_first", "frame:8000", true, "invalid WebSocket frame received"},
    {"reserved_bit", "frame:c100", true, "invalid WebSocket frame received"},
    {"close_1001", "frame:880c03e9676f696e672061776179", true,
     "{\"type\": \"closed\", \"code\": 1001, \"reason\": \"going away\", \"clean\": .T.}"},
    {"empty_close", "frame:8800", true,
     "{\"type\": \"closed\", \"code\": 1000, \"reason\": \"\", \"clean\": .T.}"},
    {"dropped", "drop", true, "{\"type\": \"closed\", \"code\": 1006, \"reason\": \"\", \"clean\": .F.}"},
    {"three_fragments", "frame:01026162000163800164", true,
     "{\"type\": \"text\", \"text\": \"abcd\", \"size\": 4}"},
};

INSTANTIATE_TEST_SUITE_P(Modes, WsClientHostileThread, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           // The name becomes part of the test's name, so it must be unique and
                           // made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST_F(WsClientThread, SilentServerEndsTheCloseUncleanAfterItsWait) {
  ServerProcess server{"ws_client/hostile_server.py", {"silence"}, kDebianPython};
  ASSERT_NE(server.port(), 0);
  const YLValue ws = client("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(call(ws, "Connect")) << message();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(call(ws, "Close", {yl_value_integer(4002), str("x"), yl_value_integer(5000)})) << message();
  // The client gives the server time to answer its close frame. The call still succeeds, because
  // that wait ends before the 5000 ms it was given.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  // With no answer the event reports the client's own code, an empty reason and clean .F.
  EXPECT_EQ(events_through(ws, "closed").back(),
            "{\"type\": \"closed\", \"code\": 4002, \"reason\": \"\", \"clean\": .F.}");
  // A close that cannot finish in its time-out ends the connection.
  const YLValue again = client("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(call(again, "Connect")) << message();
  // Here the caller's 100 ms run out before the wait for the answer does, so Close itself fails,
  // yet the state still ends as "closed".
  EXPECT_EQ(failure(again, "Close", {yl_value_integer(1000), str(""), yl_value_integer(100)}),
            "QWS5008 WebSocket close timed out; the connection was terminated");
  EXPECT_EQ(text(again, "State"), "closed");
}

TEST_F(WsClientThread, QueuedMessagesGoOutBeforeTheCloseFrameAndNothingAfterIt) {
  // Declared before the server, so the file is removed only after the server object has been
  // destroyed.
  TempLog log;
  ServerProcess server{"ws_client/hostile_server.py", {"frame:", log.path}, kDebianPython};
  ASSERT_NE(server.port(), 0);
  const YLValue ws = client("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(call(ws, "Connect")) << message();
  QarviWebSocketClient* c = record(ws);
  {
    // Queued while the worker waits: Close finds them still in the queue.
    QwsLock guard(c);
    for (int i = 0; i < 3; ++i) c->sends.push_back({1, "m" + std::to_string(i)});
  }
  ASSERT_TRUE(call(ws, "Close", {yl_value_integer(4003), str("bye"), yl_value_integer(5000)})) << message();
  // Each line is an opcode and the payload in hex: "m0" is 6d30, and the close carries 4003 as
  // 0fa3 followed by "bye". The exact match fixes the order and shows that no message was lost.
  EXPECT_EQ(log.read_until("8 "), "1 6d30\n1 6d31\n1 6d32\n8 0fa3627965\n");
  // The close frame is not counted as a sent message.
  EXPECT_EQ(text(ws, "SentMessages"), "3");
  EXPECT_EQ(events_through(ws, "closed").back(),
            "{\"type\": \"closed\", \"code\": 4003, \"reason\": \"bye\", \"clean\": .T.}");
}

TEST_F(WsClientThread, SmallMessageLimitReadsNoMoreThanTheRoomLeft) {
  // Two hundred one-byte texts and a ping of 125 bytes in one burst: a read of all of it would pass
  // the receive buffer's limit, and the ping alone is larger than the message limit.
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += "810131";
  // Two hex digits make one byte, so 250 digits are the 125 bytes of the ping.
  burst += "897d" + std::string(250, 'a');
  ServerProcess server{"ws_client/hostile_server.py", {"frame:" + burst}, kDebianPython};
  ASSERT_NE(server.port(), 0);
  const YLValue ws = client("ws://127.0.0.1:" + std::to_string(server.port()) + "/",
                            [](QarviWebSocketSpec* s) { s->max_message_bytes = 1; });
  ASSERT_TRUE(call(ws, "Connect")) << message();
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(next_event(ws, "ReceiveText"), "1") << i << " " << text(ws, "LastError");
  ASSERT_TRUE(call(ws, "Close", {yl_value_integer(1000), str(""), yl_value_integer(5000)})) << message();
  // The ping raised no error although it is larger than max_message_bytes, so that limit does not
  // apply to control frames. The count of 200 below leaves the ping out as well.
  EXPECT_EQ(text(ws, "LastError"), "");
  EXPECT_EQ(text(ws, "ReceivedMessages"), "200");
}

TEST_F(WsClientEchoThread, PingsOnItsIntervalCarryTheWallClock) {
  ASSERT_NE(server_.port(), 0);
  const YLValue ws = client(url(), [](QarviWebSocketSpec* s) { s->ping_interval_ms = 50; });
  ASSERT_TRUE(call(ws, "Connect")) << message();
  // The server returns a ping's payload in its pong, so the pong's text is what the client sent.
  const std::string pong = events_through(ws, "pong").back();
  const size_t at = pong.find("\"text\": \"");
  ASSERT_NE(at, std::string::npos) << pong;
  // The 9 is the length of the key, colon, space and opening quote; stoll stops at the closing
  // quote.
  const long long stamp = std::stoll(pong.substr(at + 9));
  const long long now = static_cast<long long>(yl_platform_wall_time_ms());
  // Both times come from the wall clock, and this one is read later, so the stamp cannot exceed
  // it. A minute of slack allows for a slow machine.
  EXPECT_LE(stamp, now);
  EXPECT_GT(stamp, now - 60000);
  EXPECT_EQ(text(ws, "SentMessages"), "0");  // automatic pings are not counted
  ASSERT_TRUE(call(ws, "Close"));
}

TEST_F(WsClientThread, UnansweredUpgradeTimesOut) {
  ServerProcess server{"ws_client/hostile_server.py", {"mute"}, kDebianPython};
  ASSERT_NE(server.port(), 0);
  const YLValue ws = client("ws://127.0.0.1:" + std::to_string(server.port()) + "/",
                            [](QarviWebSocketSpec* s) { s->connect_timeout_ms = 300; });
  EXPECT_EQ(failure(ws, "Connect"), "QWS5003 WebSocket HTTP upgrade timed out or exceeded 65536 bytes");
  EXPECT_EQ(text(ws, "State"), "faulted");
  // The failure is reported twice, by Connect and as an event, so a program that reads only events
  // learns of it too.
  EXPECT_NE(next_event(ws).find("\"type\": \"error\""), std::string::npos);
}

TEST_F(WsClientThread, ServerCloseIsEchoedOnce) {
  TempLog log;
  ServerProcess server{
      "ws_client/hostile_server.py", {"frame:880c03e9676f696e672061776179", log.path}, kDebianPython};
  ASSERT_NE(server.port(), 0);
  const YLValue ws = client("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  // The close may arrive before Connect sees the connection open: Connect then fails, and the close is
  // still answered.
  if (!call(ws, "Connect")) {
    EXPECT_STREQ(error_.code, "QWS5003");
  }
  // Waits until the server's close has been handled, so that the Close below meets a finished
  // connection. The events themselves are not checked.
  events_through(ws, "closed");
  ASSERT_TRUE(call(ws, "Close"));
  // The answer repeats the server's payload, and the log must hold this one line: the later Close
  // adds no second close frame.
  EXPECT_EQ(log.read_until("\n"), "8 03e9676f696e672061776179\n");
}

}  // namespace
