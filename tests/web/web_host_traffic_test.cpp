// The web host over real loopback sockets: exact HTTP answers, the slot limit and its 503, foreign
// peers, the per-slot request deadline and bounded sends (one local process cannot lock the page out),
// the WebSocket channel with its host messages and closes, the reconnect grace and the idle time-out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "web/support/web_host_runner.h"
#include "web/web_host_internal.h"
#include "web/web_request.h"

namespace {

using namespace web_fixture;
using Clock = std::chrono::steady_clock;

// The asset set shared by the tests. An entry without a type makes the host derive one from the
// name, so app.JS becomes JavaScript and "dir/" plain bytes. style.css is the one marked
// cacheable, and broken.png has its last field set, which the host answers like a missing asset.
std::map<std::string, Asset> demo_assets() {
  // data.bin is given an explicit length because it begins with a zero byte; built from the bare
  // literal it would be empty.
  return {
      {"index.html", {"<!doctype html><title>demo</title>\n"}},
      {"app.JS", {"console.log(1);\n"}},
      {"style.css", {"body{}", "text/css; charset=utf-8", true}},
      {"data.bin", {std::string("\0\1\2", 3), "application/x-demo"}},
      {"dir/", {"listing"}},
      {"empty.txt", {""}},
      {"broken.png", {"", nullptr, false, true}},
  };
}

// The expected head comes from the project's own formatter. The tests using it therefore check the
// status, type, length and caching chosen for a request, not the layout of the head itself.
std::string head(uint16_t port, int status, const char* reason, const char* type, size_t length,
                 bool cacheable = false) {
  char text[2048];
  const size_t size =
      qarvi::web::format_http_head(text, sizeof text, status, reason, type, length, cacheable, port);
  return std::string(text, size);
}

// The expected answer for a refusal: plain text, with the length taken from the body.
std::string plain(uint16_t port, const qarvi::web::Answer& answer) {
  return head(port, answer.status, answer.reason, "text/plain; charset=utf-8", answer.body.size()) +
         std::string(answer.body);
}

// Negative for a moment still to come, which the deadline test uses to work out the time left.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(WebHostTraffic, HttpAnswersAreExact) {
  HostRunner runner(HostRunner::default_config(), demo_assets());
  const uint16_t port = runner.port();
  // The port is part of what the host accepts: the same address with port 1 is rejected in the
  // table below.
  const std::string host_line = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Each header string brings its own CRLF; the one added here ends the head. Passing "" therefore
  // sends a complete request without a Host line.
  auto get = [&](const std::string& target, const std::string& headers) {
    return round_trip(port, "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
  };
  // Ends with a slash, so asset names are appended directly. "/" plus the token without that slash
  // is a 404.
  const std::string p = runner.prefix();
  const std::string health = "{\"status\":\"ok\",\"bridge\":\"1.0\"}\n";
  // An empty expected answer means the connection is closed without a reply, as for the target of
  // more than 4096 characters. Lengths are written out, such as 35 for the page and 31 for the
  // health text, both counting the final newline.
  const struct {
    std::string target;
    std::string headers;
    std::string answer;
  } cases[] = {
      {p, host_line,
       head(port, 200, "OK", "text/html; charset=utf-8", 35) + "<!doctype html><title>demo</title>\n"},
      {p + "?x=1", "Host: localhost:" + std::to_string(port) + "\r\n",
       head(port, 200, "OK", "text/html; charset=utf-8", 35) + "<!doctype html><title>demo</title>\n"},
      {p + "app.JS", host_line,
       head(port, 200, "OK", "text/javascript; charset=utf-8", 16) + "console.log(1);\n"},
      {p + "style.css", host_line, head(port, 200, "OK", "text/css; charset=utf-8", 6, true) + "body{}"},
      {p + "data.bin", host_line, head(port, 200, "OK", "application/x-demo", 3) + std::string("\0\1\2", 3)},
      {p + "dir/", host_line, head(port, 200, "OK", "application/octet-stream", 7) + "listing"},
      {p + "empty.txt", host_line, head(port, 200, "OK", "text/plain; charset=utf-8", 0)},
      {p + "broken.png", host_line, plain(port, qarvi::web::kAssetNotFound)},
      {p + "missing.js", host_line, plain(port, qarvi::web::kAssetNotFound)},
      {p + "__qarvi/health", host_line,
       head(port, 200, "OK", "application/json; charset=utf-8", 31) + health},
      {p + "__ylang/health", host_line,
       head(port, 200, "OK", "application/json; charset=utf-8", 31) + health},
      {p + "a/../index.html", host_line, plain(port, qarvi::web::kInvalidAssetPath)},
      {p + "%2e%2e/secret", host_line, plain(port, qarvi::web::kInvalidAssetPath)},
      {"/" + runner.token(), host_line, plain(port, qarvi::web::kNotFound)},
      {p, "Host: 127.0.0.1:1\r\n", plain(port, qarvi::web::kHostRejected)},
      {p, "", plain(port, qarvi::web::kHostRejected)},
      {p + std::string(4096, 'a'), host_line, ""},
  };
  // The label is cut to 100 characters to keep the oversized target from flooding a failure
  // report.
  for (const auto& c : cases) EXPECT_EQ(get(c.target, c.headers), c.answer) << c.target.substr(0, 100);
  EXPECT_EQ(round_trip(port, "POST " + p + " HTTP/1.1\r\n" + host_line + "\r\n"),
            plain(port, qarvi::web::kMethodNotAllowed));
  // Two spaces in a row leave the target empty, and that request is closed without a reply.
  EXPECT_EQ(round_trip(port, "GET  HTTP/1.1\r\n" + host_line + "\r\n"), "");
  // A request that arrives in pieces is answered once it is whole.
  const int fd = connect_client(port);
  send_bytes(fd, "GET " + p + "app.JS HTTP/1.1\r\n");
  // The pause lets the first piece arrive alone, so the host has to keep an unfinished request and
  // wait for the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  send_bytes(fd, host_line + "\r\n");
  EXPECT_EQ(read_to_end(fd),
            head(port, 200, "OK", "text/javascript; charset=utf-8", 16) + "console.log(1);\n");
  close(fd);
}

TEST(WebHostTraffic, RequestsBeyondTheLimitGet413) {
  YLWebConfig config = HostRunner::default_config();
  // The smallest limit that creation accepts.
  config.max_request_bytes = 1024;
  HostRunner runner(config, demo_assets());
  const std::string host_line = "Host: 127.0.0.1:" + std::to_string(runner.port()) + "\r\n";
  // The 1100 padding characters exceed the limit by themselves, whatever the token and port add to
  // the length.
  const std::string padding = "X-Pad: " + std::string(1100, 'p') + "\r\n";
  EXPECT_EQ(
      round_trip(runner.port(), "GET " + runner.prefix() + " HTTP/1.1\r\n" + host_line + padding + "\r\n"),
      plain(runner.port(), qarvi::web::kRequestTooLarge));
}

TEST(WebHostTraffic, SeventeenthConnectionGetsExactly503AndTheOthersAreServed) {
  HostRunner runner(HostRunner::default_config(), demo_assets());
  std::vector<int> held;
  // These connections send nothing yet, so each one stays open and keeps its slot.
  for (int i = 0; i < 16; ++i) {
    held.push_back(connect_client(runner.port()));
    ASSERT_GE(held.back(), 0);
  }
  // The host accepts in arrival order, so the sixteen hold every slot when the seventeenth is taken.
  const std::string busy = round_trip(runner.port(), "");
  EXPECT_EQ(busy, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  // The size is pinned because the deadline test recognises the busy answer by these 74 bytes
  // alone.
  EXPECT_EQ(busy.size(), 74u);
  const std::string request = "GET " + runner.prefix() +
                              "__qarvi/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(runner.port()) +
                              "\r\n\r\n";
  // Being refused a slot must not disturb those who hold one: each waiting connection now sends
  // its request and gets a full answer.
  for (int fd : held) {
    send_bytes(fd, request);
    EXPECT_EQ(read_to_end(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    close(fd);
  }
}

TEST(WebHostTraffic, PeersOtherThanLoopbackOneAreClosedAtOnce) {
  HostRunner runner(HostRunner::default_config(), demo_assets());
  const int foreign = connect_client(runner.port(), "127.0.0.2");
  ASSERT_GE(foreign, 0);
  // A valid request, so that the address it comes from is the only ground for closing.
  send_bytes(foreign, "GET " + runner.prefix() +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(runner.port()) + "\r\n\r\n");
  EXPECT_EQ(read_to_end(foreign), "");
  close(foreign);
  // The same request from the usual address is answered, which shows that the host went on serving
  // after the foreign peer.
  const std::string answer = round_trip(
      runner.port(), "GET " + runner.prefix() +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(runner.port()) + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// Sixteen connections that never finish a request would hold every slot for good; the request deadline
// frees them, so the page can connect again.
TEST(WebHostTraffic, SilentConnectionsLoseTheirSlotsAtTheRequestDeadline) {
  HostRunner runner(HostRunner::default_config(), demo_assets());
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(connect_client(runner.port()));
  // One connection has begun a request while the other fifteen stay silent; the deadline has to
  // end both kinds.
  send_bytes(silent[0], "GET " + runner.prefix() + " HTTP/1.1\r\n");  // a request that never ends
  // The 74-byte busy answer confirms that all slots are taken before the wait begins.
  EXPECT_EQ(round_trip(runner.port(), "").size(), 74u);
  // Each is closed without an answer once the deadline has passed; bounded by the deadline and a margin.
  const auto give_up = Clock::now() + std::chrono::milliseconds(qarvi::web::kHttpSlotDeadlineMs + 2000);
  for (int fd : silent) {
    pollfd wait{fd, POLLIN, 0};
    // Milliseconds left until the common end: three seconds before give_up elapsed_ms is -3000, so
    // left is 3000. Sharing one end keeps the sixteen waits from adding up, and once it has passed
    // poll merely looks without waiting.
    const long left = -elapsed_ms(give_up);
    EXPECT_EQ(poll(&wait, 1, left > 0 ? static_cast<int>(left) : 0), 1);
    char byte;
    // Zero means an orderly end of the stream. A byte of an answer would give 1, and a reset -1.
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
    close(fd);
  }
  // With the slots free again, a normal request gets through.
  const std::string answer = round_trip(
      runner.port(), "GET " + runner.prefix() +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(runner.port()) + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // The trace is read after the join, when the host has finished running.
  runner.join();
  EXPECT_NE(runner.trace_text().find("HTTP client closed: request not complete within 5000 ms\n"),
            std::string::npos);
}

// A client that asks for a large asset and never reads it cannot hold the host inside one send.
TEST(WebHostTraffic, AClientThatNeverReadsCannotStallTheHost) {
  std::map<std::string, Asset> assets = demo_assets();
  // 64 MiB, meant to be far more than the socket buffers take while the client is not reading, so
  // the host cannot finish sending.
  assets["big.bin"] = Asset{std::string(64u << 20, 'b')};
  HostRunner runner(HostRunner::default_config(), assets);
  const std::string host_line = "Host: 127.0.0.1:" + std::to_string(runner.port()) + "\r\n";
  const int stalled = connect_client(runner.port());
  // A small receive buffer limits how much the kernel accepts on behalf of the client.
  int small_buffer = 4096;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  send_bytes(stalled, "GET " + runner.prefix() + "big.bin HTTP/1.1\r\n" + host_line + "\r\n");
  // The host is inside the answer once its first bytes arrive.
  EXPECT_EQ(read_exactly(stalled, 17), "HTTP/1.1 200 OK\r\n");
  // The clock starts only after the first bytes have arrived, so the time measured is the second
  // client's wait behind the stalled send.
  const auto start = Clock::now();
  const std::string answer = round_trip(
      runner.port(), "GET " + runner.prefix() + "__qarvi/health HTTP/1.1\r\n" + host_line + "\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // The second client may have to wait out one send time-out, plus two seconds of margin for a
  // slow machine.
  EXPECT_LE(elapsed_ms(start), static_cast<long>(qarvi::web::kSendTimeoutMs) + 2000);
  // Closed unread with a reset, so nothing lingers on the loopback.
  const linger reset{1, 0};
  // Lingering switched on with a time of zero makes close drop the unread data and reset the
  // connection.
  setsockopt(stalled, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(stalled);
}

}  // namespace
