// A raw WebSocket peer on 127.0.0.1 and a loopback WebSocket server run for one test, for the server's
// tests: every wait is bounded by a deadline, never a fixed sleep.
#ifndef QARVI_TESTS_NET_SUPPORT_WS_TEST_PEER_H
#define QARVI_TESTS_NET_SUPPORT_WS_TEST_PEER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/ws_server.h"

namespace wstest {

using Bytes = std::vector<uint8_t>;

constexpr int kWaitMs = 5000;  // the longest any single wait of a test may take

// A server frame as the peer read it.
struct Frame {
  uint8_t first = 0;  // FIN, reserved bits and opcode
  uint8_t opcode = 0;
  size_t length_form = 0;  // 7-bit (0), 16-bit (2) or 64-bit (8) length
  Bytes payload;
  uint16_t close_code() const {
    return payload.size() >= 2 ? static_cast<uint16_t>(payload[0] << 8 | payload[1]) : 0;
  }
  std::string close_reason() const {
    return payload.size() > 2 ? std::string(payload.begin() + 2, payload.end()) : std::string();
  }
};

// A masked client frame.
Bytes client_frame(uint8_t first, const Bytes& payload, bool masked = true);
Bytes text_bytes(const std::string& text);

// The upgrade request of a well-behaved client for the path, plus extra header lines.
std::string upgrade_request(const std::string& path = "/relay", const std::string& extra = "");

class Peer {
 public:
  // Connects to 127.0.0.1:port, from `source` when given (another loopback address), with a receive
  // buffer of a few kilobytes when asked (a slow reader whose window fills at once).
  explicit Peer(uint32_t port, const char* source = nullptr, bool small_receive_buffer = false);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  int socket() const { return socket_; }
  void send(const Bytes& bytes);
  void send(const std::string& text);
  // The reply head up to and including CR LF CR LF (empty when the stream ended first).
  std::string read_head();
  // Everything until the server closes (bounded by the deadline).
  std::string read_to_end();
  std::optional<Frame> read_frame();
  // True when the server closed the stream (end of stream or reset) within the deadline.
  bool closed_by_server();

 private:
  bool read_exact(uint8_t* bytes, size_t count);
  int socket_ = -1;
  bool connected_ = false;
};

// An event as WSNEXT would see it.
struct Event {
  QarviWsEventKind kind = 0;
  uint64_t id = 0;
  uint16_t code = 0;
  bool clean = false;
  std::string reason;
  std::string identity;
  std::string subprotocol;
  Bytes payload;
};

// A server for one test: with `reactor` its own thread runs the passes; without, the test runs them.
class Server {
 public:
  explicit Server(const QarviWsSettings& settings, bool reactor = true);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  QarviWsServer* get() { return server_; }
  uint32_t port() const { return server_->port; }
  // Closes the server as the value's finalizer would.
  void close();

  // The next event within the deadline (passes run by the test when it has no reactor).
  std::optional<Event> next(int timeout_ms = kWaitMs);
  // Waits for the next event, which must be of that kind.
  Event expect(QarviWsEventKind kind);
  // Runs one pass at these clocks (servers without reactor).
  void pass(uint64_t now, uint64_t wall);
  // Runs passes at the real clocks until `done` holds (lock held while it is asked) or the deadline.
  template <typename Done>
  bool passes_until(Done done);

  QsvOutcome authorize(uint64_t id, const std::string& identity, uint64_t lifetime_ms = 60000,
                       const char* subprotocol = nullptr);
  QsvOutcome send_text(uint64_t id, const std::string& text);
  QsvOutcome send_binary(uint64_t id, const Bytes& bytes);
  QsvOutcome close_connection(uint64_t id, uint16_t code, const char* reason);
  QarviWsConnection snapshot(uint64_t id);  // a copy of the slot (state FREE when gone)
  uint64_t counter(uint64_t QarviWsServer::*field);

  // Accepts a peer up to OPEN under `identity`: the request event, the authorization, the 101 and the
  // connected event. The connection id.
  uint64_t open(Peer& peer, const std::string& identity = "user");

  void lock();
  void unlock();

 private:
  QarviWsServer* server_ = nullptr;
  bool reactor_;
};

template <typename Done>
bool Server::passes_until(Done done) {
  const uint64_t deadline = qsv_monotonic_ms() + kWaitMs;
  while (qsv_monotonic_ms() < deadline) {
    lock();
    if (!reactor_) qsv_pass(server_, qsv_monotonic_ms(), yl_platform_wall_time_ms());
    const bool finished = done(server_);
    unlock();
    if (finished) return true;
    yl_platform_sleep_ms(1);
  }
  return false;
}

}  // namespace wstest

#endif
