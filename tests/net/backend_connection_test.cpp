// Backend connections over a socket pair: whole-request read deadlines against trickling peers, write
// deadlines against peers that never read, and the bytes each response puts on the wire.
#include "net/backend_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime/socket.h"

using namespace qarvi::net;

namespace {

using Clock = std::chrono::steady_clock;

// Connects the code under test to a test-played client through a Unix stream socket pair, so
// deadlines and wire bytes can be checked without a network port. The server end is
// connection_.socket and the client end is peer_. Requests go in through send_from_peer, and
// peer_receives collects the answer after half-closing the server end, so nothing can be sent on
// that pair afterwards. Time-outs start at ten seconds, and the deadline tests shorten the one
// they measure.
class BackendConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    connection_.socket = pair[0];
    peer_ = pair[1];
    // The server end is nonblocking, while the peer end stays blocking so that reads in
    // peer_receives wait for data.
    ASSERT_TRUE(yl_socket_set_nonblocking(connection_.socket, true));
    config_.max_request_bytes = 1 << 20;
    config_.max_body_bytes = 1 << 20;
    config_.read_timeout_ms = 10000;
    config_.write_timeout_ms = 10000;
    config_.server_name = server_name_;
  }
  void TearDown() override {
    close(connection_.socket);
    if (peer_ >= 0) close(peer_);
  }

  void send_from_peer(const std::string& bytes) const {
    // The bytes must fit in the socket buffer, because nothing reads the other end during this
    // write. A failed assertion here leaves this helper, not the calling test.
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Everything the server wrote, once it closes its end.
  std::string peer_receives() {
    // Without this half-close the blocking read below would wait forever after the last byte
    // instead of seeing end of stream.
    shutdown(connection_.socket, SHUT_WR);
    std::string all;
    char buffer[4096];
    for (int rounds = 0; rounds < 10000; ++rounds) {
      const ssize_t n = read(peer_, buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }

  QarviBackendConnection connection_{};
  QarviBackendConfig config_{};
  int peer_ = -1;
  char server_name_[8] = "Test/1";
};

TEST_F(BackendConnection, ReadsAWholeRequest) {
  send_from_peer("POST /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  QarviBackendRequest request;
  const QarviBackendReadResult result = backend_read_request(&connection_, &config_, &request);
  EXPECT_EQ(result.status, 0) << result.error_text;
  // 18 bytes of request line, 19 of Content-Length, 2 for the blank line and 3 of body make 42.
  EXPECT_EQ(result.received, 42u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(request.body), request.body_length), "abc");
  backend_request_free(&request);
}

TEST_F(BackendConnection, PeerClosingEarlyIsABadRequest) {
  send_from_peer("HEAD / HTTP/1.0\r\nHost");
  // End of stream arrives in the middle of a header, before the blank line that ends the head.
  shutdown(peer_, SHUT_WR);
  QarviBackendRequest request;
  const QarviBackendReadResult result = backend_read_request(&connection_, &config_, &request);
  EXPECT_EQ(result.status, 400);
  EXPECT_STREQ(result.error_text, "bad_request");
  // The method is still reported for a request that failed, so a caller can leave the body out of
  // its error answer to HEAD.
  EXPECT_TRUE(result.head_method);
  EXPECT_EQ(request.method, nullptr);
}

// A peer that sends one byte at a time, each well within the time-out, still has only the time-out for
// the whole request.
TEST_F(BackendConnection, TricklingPeerGetsTimeoutForTheWholeRequest) {
  config_.read_timeout_ms = 300;
  std::thread trickle([this] {
    // 218 bytes at 20 ms each take over 4.3 seconds. A timer restarted by each byte would never
    // reach 300 ms, and the request would be read whole.
    const std::string bytes = "GET /" + std::string(200, 'a') + " HTTP/1.0\r\n\r\n";
    for (char c : bytes) {
      // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would end the test
      // process.
      if (send(peer_, &c, 1, MSG_NOSIGNAL) != 1) return;  // the server gave up and closed
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  QarviBackendRequest request;
  const QarviBackendReadResult result = backend_read_request(&connection_, &config_, &request);
  const auto elapsed = Clock::now() - start;
  // Must come before the join: it makes the thread's next send fail, so it does not trickle out
  // the rest.
  shutdown(connection_.socket, SHUT_RDWR);
  trickle.join();
  EXPECT_EQ(result.status, 408);
  EXPECT_STREQ(result.error_text, "request_timeout");
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

TEST_F(BackendConnection, PeerThatNeverReadsEndsTheWriteAtItsDeadline) {
  config_.write_timeout_ms = 200;
  // Has to be larger than the socket buffers, or the write would finish without a reader.
  const std::string body(16 << 20, 'b');
  const auto start = Clock::now();
  uint64_t sent = 0;
  EXPECT_FALSE(backend_send_response_raw(&connection_, &config_, 200, "text/plain", body.data(), body.size(),
                                         false, nullptr, 0, &sent));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_GT(sent, 0u);  // the head went; the body did not
  EXPECT_LT(sent, body.size());
}

TEST_F(BackendConnection, AnswersWithoutContentCarryNone) {
  // The same four-byte body is passed for each row. HEAD keeps the length of 4 but drops the body,
  // while 204 and 304 drop the body and announce a length of 0.
  const struct {
    int status;
    bool head_only;
    const char* expected;
  } cases[] = {
      {200, false,
       "HTTP/1.1 200 OK\r\nServer: Test/1\r\nConnection: close\r\nContent-Length: 4\r\nContent-Type: "
       "t\r\n\r\nbody"},
      {200, true,
       "HTTP/1.1 200 OK\r\nServer: Test/1\r\nConnection: close\r\nContent-Length: 4\r\nContent-Type: "
       "t\r\n\r\n"},
      {204, false,
       "HTTP/1.1 204 No Content\r\nServer: Test/1\r\nConnection: close\r\nContent-Length: 0\r\nContent-Type: "
       "t\r\n\r\n"},
      {304, false,
       "HTTP/1.1 304 Not Modified\r\nServer: Test/1\r\nConnection: close\r\nContent-Length: "
       "0\r\nContent-Type: t\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // peer_receives has shut down the previous pair for writing, so each row needs a new one. The
    // old descriptors are closed before SetUp overwrites them, and the framework's own TearDown
    // closes the last pair.
    TearDown();
    SetUp();
    uint64_t sent = 0;
    ASSERT_TRUE(backend_send_response_raw(&connection_, &config_, c.status, "t", "body", 4, c.head_only,
                                          nullptr, 0, &sent));
    EXPECT_EQ(peer_receives(), c.expected);
    // The count covers head and body together, unlike Content-Length.
    EXPECT_EQ(sent, std::string(c.expected).size());
  }
}

TEST_F(BackendConnection, ErrorAnswersToHeadHaveNoBody) {
  uint64_t sent = 0;
  ASSERT_TRUE(backend_send_json_error(&connection_, &config_, 404, "not_found", "1-2", true, &sent));
  // The 40 is the length of the JSON body a GET would get,
  // {"error":"not_found","request_id":"1-2"}, though none of it is sent.
  EXPECT_EQ(peer_receives(),
            "HTTP/1.1 404 Not Found\r\nServer: Test/1\r\nConnection: close\r\nContent-Length: 40\r\n"
            "Content-Type: application/json; charset=utf-8\r\n\r\n");
}

}  // namespace
