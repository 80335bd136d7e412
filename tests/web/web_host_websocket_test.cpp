// The web host's WebSocket channel over real sockets: the handshake and "ready", the host's own
// messages, the message handler, the frames that close a connection, the reconnect grace after the page
// has talked, and the idle time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "web/support/web_host_runner.h"

namespace {

using namespace web_fixture;
using Clock = std::chrono::steady_clock;

// Sent to a page whose host was started with no message handler. The first test also checks its
// length, so a changed wording has to change the number 66 there as well.
const std::string kNoHandler = "{\"type\":\"error\",\"message\":\"No Qarvi bridge routine is configured\"}";

// Uses the steady clock, so a change of the system time cannot bend a measured wait. The cast cuts
// off fractions: 1999.9 ms counts as 1999.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Puts the frame's first byte in decimal before the payload, so one comparison checks both: 0x81
// (final text) reads as 129, 0x88 (close) as 136 and 0x8A (pong) as 138. A first byte of 0 stands
// for a connection that ended without a further frame.
std::string text_of(const ServerFrame& frame) {
  return frame.first == 0 ? "(closed)" : std::to_string(frame.first) + " " + frame.payload;
}

// The handler most tests share. Two messages are reserved to provoke failures: "fail" returns an
// error status, while "silent" returns success but with the reply flag false. Both have an empty
// reply, so the host has to tell them apart by status and flag.
HandlerReply echo(const std::string& message) {
  if (message == "fail") return {YL_WEB_BRIDGE_ERROR, false, ""};
  if (message == "silent") return {YL_WEB_OK, false, ""};
  return {YL_WEB_OK, true, "echo:" + message};
}

// For tests that lose connections on purpose: with exit_on_disconnect at 0 one host outlives them
// all. The limit of 1000 bytes lets the tests hit the boundary with small messages, 1000 accepted
// and 1001 refused.
YLWebConfig staying_config() {
  YLWebConfig config = HostRunner::default_config();
  config.exit_on_disconnect = 0;
  config.max_message_bytes = 1000;
  return config;
}

TEST(WebHostWebSocket, HandshakeGreetsThePageAndShutdownEndsTheHost) {
  // The quotes in the application name must come back escaped in the "ready" message, otherwise
  // its JSON would break.
  HostRunner runner(HostRunner::default_config(), {}, nullptr, "Demo \"App\"");
  std::string answer;
  const int ws = open_websocket(runner, &answer);
  ASSERT_GE(ws, 0) << answer;
  // The whole answer is compared, so header order and spelling count too. The accept value is the
  // base64 of a SHA-1 over the client's key and the protocol's fixed GUID, so it holds only for
  // the one key the client sends.
  EXPECT_EQ(answer,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nCache-Control: no-store\r\n\r\n");
  EXPECT_EQ(text_of(read_frame(ws)),
            "129 {\"type\":\"ready\",\"bridge\":\"1.0\",\"application\":\"Demo \\\"App\\\"\"}");
  // Without a message handler every ordinary message gets the host's error.
  send_bytes(ws, client_frame(0x81, "{\"type\":\"event\"}"));
  const ServerFrame error = read_frame(ws);
  EXPECT_EQ(text_of(error), "129 " + kNoHandler);
  // Counted independently of the constant: 27 bytes up to the opening quote of the text, 37 of
  // text and 2 to close make 66.
  EXPECT_EQ(error.payload.size(), 66u);
  // The acknowledgement must arrive before the socket ends, so it is read first; only then does
  // the test wait for the stop and expect the closed connection.
  send_bytes(ws, client_frame(0x81, "{\"type\":\"shutdown\"}"));
  EXPECT_EQ(text_of(read_frame(ws)), "129 {\"type\":\"shutdown-ack\"}");
  EXPECT_TRUE(runner.wait_stopped(5000));
  EXPECT_EQ(read_frame(ws).first, 0);
  close(ws);
  runner.join();
  EXPECT_EQ(runner.last_status(), YL_WEB_STOPPED);
  EXPECT_FALSE(yl_web_host_is_running(runner.host()));
  const std::string trace = runner.trace_text();
  // One contiguous search string proves the order of the four lines and that nothing was logged
  // between them. The host's own shutdown message is traced like any other.
  EXPECT_NE(trace.find("WebSocket client connected\nweb message: {\"type\":\"event\"}\n"
                       "web message: {\"type\":\"shutdown\"}\nWebSocket client disconnected\n"),
            std::string::npos)
      << trace;
}

TEST(WebHostWebSocket, MessagesReachTheHandlerInOrder) {
  HostRunner runner(staying_config(), {}, echo);
  const int ws = open_websocket(runner);
  ASSERT_GE(ws, 0);
  // The greeting has to be taken off the socket first, or each later read would see the answer to
  // the message before it.
  read_frame(ws);  // ready
  // Two frames in one write, then one frame in two halves.
  send_bytes(ws, client_frame(0x81, "one") + client_frame(0x81, "two"));
  EXPECT_EQ(text_of(read_frame(ws)), "129 echo:one");
  EXPECT_EQ(text_of(read_frame(ws)), "129 echo:two");
  const std::string split = client_frame(0x81, "caf\xc3\xa9");
  // A short masked frame has a 6-byte header, so 5 bytes stop inside the mask key. The host must
  // keep this partial header until the rest arrives.
  send_bytes(ws, split.substr(0, 5));
  // Gives the host time to read the first half alone; without the pause both halves could arrive
  // in one read.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  send_bytes(ws, split.substr(5));
  EXPECT_EQ(text_of(read_frame(ws)), "129 echo:caf\xc3\xa9");
  // Only the exact shutdown bytes are the host's own.
  send_bytes(ws, client_frame(0x81, "{ \"type\":\"shutdown\"}"));
  EXPECT_EQ(text_of(read_frame(ws)), "129 echo:{ \"type\":\"shutdown\"}");
  // 125 bytes is the longest payload a control frame may carry. The pong must return it unchanged.
  send_bytes(ws, client_frame(0x89, std::string(125, 'p')));
  EXPECT_EQ(text_of(read_frame(ws)), "138 " + std::string(125, 'p'));
  // The unasked pong gets no answer, so the next frame read is already the echo. The message is
  // exactly at the limit, and its reply of 1005 bytes shows that the limit does not apply to what
  // the host sends.
  send_bytes(ws, client_frame(0x8A, "unasked pong") + client_frame(0x81, std::string(1000, 'm')));
  EXPECT_EQ(text_of(read_frame(ws)), "129 echo:" + std::string(1000, 'm'));
  // The payload is status 1000 (0x03e8) and a reason. The literal is split because "b" is a hex
  // digit and would otherwise be taken into the \xe8 escape. The host returns the same payload in
  // its own close frame, then ends the connection.
  send_bytes(ws, client_frame(0x88,
                              "\x03\xe8"
                              "bye"));
  EXPECT_EQ(text_of(read_frame(ws)),
            "136 \x03\xe8"
            "bye");
  EXPECT_EQ(read_frame(ws).first, 0);
  close(ws);
}

TEST(WebHostWebSocket, FramesTheHostRefusesCloseTheConnection) {
  HostRunner runner(staying_config(), {}, echo);
  // Twelve inputs lead to four reasons: six break frame rules, four are well-formed frames with
  // unacceptable text, and two pass both checks but fail in the handler.
  const struct {
    const char* label;
    std::string bytes;
    const char* trace;
  } cases[] = {
      {"binary", client_frame(0x82, "abc"), "invalid or oversized WebSocket frame"},
      {"continuation", client_frame(0x80, "abc"), "invalid or oversized WebSocket frame"},
      {"fragmented", client_frame(0x01, "abc"), "invalid or oversized WebSocket frame"},
      {"unmasked",
       std::string("\x81\x03"
                   "abc",
                   5),
       "invalid or oversized WebSocket frame"},
      {"ping of 126 bytes", client_frame(0x89, std::string(126, 'p')),
       "invalid or oversized WebSocket frame"},
      {"one byte over the limit", client_frame(0x81, std::string(1001, 'm')),
       "invalid or oversized WebSocket frame"},
      {"zero byte", client_frame(0x81, std::string("a\0b", 3)),
       "only UTF-8 text WebSocket messages are supported"},
      {"lone continuation byte", client_frame(0x81, "\x80"),
       "only UTF-8 text WebSocket messages are supported"},
      {"overlong pair", client_frame(0x81, "\xc0\xaf"), "only UTF-8 text WebSocket messages are supported"},
      {"surrogate", client_frame(0x81, "\xed\xa0\x80"), "only UTF-8 text WebSocket messages are supported"},
      {"handler fails", client_frame(0x81, "fail"), "bridge routine failed"},
      {"handler answers nothing", client_frame(0x81, "silent"), "web message handler returned no response"},
  };
  // Each case needs a new connection because the previous one was closed. That the next handshake
  // works also shows that a refusal ends one connection and not the host.
  for (const auto& c : cases) {
    const int ws = open_websocket(runner);
    ASSERT_GE(ws, 0) << c.label;
    read_frame(ws);  // ready
    send_bytes(ws, c.bytes);
    // The connection ends with no close frame and no error message before it; the reason appears
    // only in the trace.
    EXPECT_EQ(text_of(read_frame(ws)), "(closed)") << c.label;
    close(ws);
  }
  runner.join();
  const std::string trace = runner.trace_text();
  const struct {
    const char* line;
  } lines[] = {
      {"client rejected (YLW8006): invalid or oversized WebSocket frame\n"},
      {"client rejected (YLW8006): only UTF-8 text WebSocket messages are supported\n"},
      {"client rejected (YLW8009): bridge routine failed\n"},
      {"client rejected (YLW8009): web message handler returned no response\n"},
  };
  for (const auto& l : lines) EXPECT_NE(trace.find(l.line), std::string::npos) << l.line << trace;
}

// A handler may stop the host; the frames after its message in the same read are not touched again.
TEST(WebHostWebSocket, AHandlerThatStopsTheHostEndsTheRun) {
  // The handler must exist before the host it is to stop, so it captures this pointer and the test
  // fills it in afterwards. It is atomic because the handler may run on another thread, and it is
  // declared before the runner so that it outlives the handler's reference.
  std::atomic<YLWebHost*> target{nullptr};
  HostRunner runner(staying_config(), {}, [&target](const std::string& message) {
    if (message == "stop") yl_web_host_stop(target.load());
    return HandlerReply{YL_WEB_OK, true, "stopping"};
  });
  target = runner.host();
  const int ws = open_websocket(runner);
  ASSERT_GE(ws, 0);
  read_frame(ws);
  // One write makes it likely that all three frames are already buffered when the first one stops
  // the host.
  send_bytes(ws, client_frame(0x81, "stop") + client_frame(0x81, "after") + client_frame(0x81, "more"));
  EXPECT_TRUE(runner.wait_stopped(5000));
  // Not even the reply "stopping" arrives: once the handler has stopped the host, its answer is
  // dropped.
  EXPECT_EQ(read_frame(ws).first, 0);
  close(ws);
  runner.join();
  EXPECT_EQ(runner.last_status(), YL_WEB_STOPPED);
}

TEST(WebHostWebSocket, ForeignOriginsAndBadKeysGet403) {
  HostRunner runner(HostRunner::default_config(), {});
  const std::string port = std::to_string(runner.port());
  // Everything up to the key is valid, so each refusal below comes from the version or origin
  // headers added to it.
  const std::string base = "GET " + runner.prefix() + "__qarvi/ws HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                           "dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string body = "WebSocket origin rejected\n";
  // The first origin has the wrong port, the second is right but lacks the version header, and the
  // third is the literal "null". The explicit std::string wrappers give the braced list one
  // element type, which the loop needs.
  for (const std::string& headers :
       {std::string("Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:1\r\n"),
        "Origin: http://localhost:" + port + "\r\n",
        std::string("Sec-WebSocket-Version: 13\r\nOrigin: null\r\n")}) {
    const std::string answer = round_trip(runner.port(), base + headers + "\r\n");
    // rfind with position 0 matches only at the start, so this is a prefix test. The length 26 is
    // the body including its newline.
    EXPECT_EQ(
        answer.rfind(
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\n", 0),
        0u)
        << answer;
    EXPECT_EQ(answer.substr(answer.size() - body.size()), body);
  }
  std::string accepted;
  const int ws = open_websocket(runner, &accepted);
  EXPECT_GE(ws, 0) << accepted;
  close(ws);
  runner.join();
  EXPECT_NE(runner.trace_text().find("HTTP client rejected (YLW8005): WebSocket origin or key is invalid\n"),
            std::string::npos);
}

// A page that has talked and then loses its last connection ends the host 2000 ms later.
TEST(WebHostWebSocket, ReconnectGraceEndsTheHostAfterATalkingPageLeaves) {
  HostRunner runner(HostRunner::default_config(), {}, echo);
  const int ws = open_websocket(runner);
  ASSERT_GE(ws, 0);
  read_frame(ws);
  send_bytes(ws, client_frame(0x81, "hello"));
  // Waiting for the echo makes sure the host has handled the message, and so counts the page as
  // having talked, before the socket closes.
  read_frame(ws);
  close(ws);
  const auto closed = Clock::now();
  ASSERT_TRUE(runner.wait_stopped(5000));
  const long waited = elapsed_ms(closed);
  // The grace is 2000 ms. The bounds allow 100 ms below it for timer differences and a wide margin
  // above it for a busy machine.
  EXPECT_GE(waited, 1900);
  EXPECT_LE(waited, 4000);
  runner.join();
  EXPECT_NE(runner.trace_text().find("WebSocket client disconnected\n"
                                     "last WebSocket disconnected; waiting for browser reconnect\n"
                                     "browser reconnect grace period expired\n"),
            std::string::npos)
      << runner.trace_text();
}

TEST(WebHostWebSocket, APageThatReconnectsOrNeverTalkedKeepsTheHost) {
  HostRunner runner(HostRunner::default_config(), {}, echo);
  // Never talked: its leaving ends nothing.
  int ws = open_websocket(runner);
  ASSERT_GE(ws, 0);
  read_frame(ws);
  close(ws);
  // 2300 ms is longer than the 2000 ms grace, so a countdown wrongly started by this page would
  // have ended the host by now.
  EXPECT_FALSE(runner.wait_stopped(2300));
  // Talked, left, and came back within the grace.
  ws = open_websocket(runner);
  read_frame(ws);
  send_bytes(ws, client_frame(0x81, "hello"));
  read_frame(ws);
  close(ws);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ws = open_websocket(runner);
  ASSERT_GE(ws, 0);
  // The new connection has sent nothing yet, so connecting alone must cancel the countdown. The
  // wait again outlasts the full grace.
  EXPECT_FALSE(runner.wait_stopped(2300));
  close(ws);
}

TEST(WebHostWebSocket, IdleTimeoutEndsAQuietHost) {
  YLWebConfig config = HostRunner::default_config();
  config.idle_timeout_ms = 1000;
  // Taken before the host starts, so start-up time is included and the lower bound of 1000 ms
  // cannot fail merely because the clock began late.
  const auto started = Clock::now();
  HostRunner runner(config, {});
  ASSERT_TRUE(runner.wait_stopped(5000));
  const long waited = elapsed_ms(started);
  EXPECT_GE(waited, 1000);
  EXPECT_LE(waited, 2500);
  runner.join();
  EXPECT_EQ(runner.last_status(), YL_WEB_STOPPED);
  EXPECT_NE(runner.trace_text().find("web host idle timeout reached\n"), std::string::npos);
}

}  // namespace
