// The load of the WebSocket server benchmark: CLIENTS WebSocket connections to 127.0.0.1:PORT/relay
// (spread in turn over the ports of a comma-separated list, for a server program with several), each
// asking the server for MESSAGES messages with one text frame {"clients":CLIENTS,"messages":
// MESSAGES}, then counting the data messages that arrive on every connection. Prints
// {"clients":..,"messages":..,"seconds":..}: the time from the moment the requests are sent until the
// last message has arrived. Then closes every connection with 1000. The same client measures every
// server, so its own cost is the same for each; everything is bounded by one overall deadline.
// Usage: ws_load_client PORT[,PORT...] CLIENTS MESSAGES
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(120);
constexpr size_t kMostHeadBytes = 8192;

struct Connection {
  int fd = -1;
  std::string pending;  // received bytes not yet parsed
  uint64_t messages = 0;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ws_load_client: %s%s%s\n", what.c_str(), errno != 0 ? ": " : "",
               errno != 0 ? std::strerror(errno) : "");
  std::exit(1);
}

bool past(Clock::time_point deadline) {
  return Clock::now() >= deadline;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("send");
    sent += static_cast<size_t>(n);
  }
}

// A masked client frame (the mask is fixed: this client measures servers, it protects no one).
std::string client_frame(uint8_t opcode, const std::string& payload) {
  static constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() > 125) fail("control or request payload too long");
  frame += static_cast<char>(0x80 | payload.size());
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return frame;
}

int connect_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Reads the upgrade reply head; bytes after it stay pending.
void read_upgrade_reply(Connection& c, Clock::time_point deadline) {
  while (c.pending.find("\r\n\r\n") == std::string::npos) {
    if (c.pending.size() > kMostHeadBytes) fail("upgrade reply head too long");
    pollfd ready{c.fd, POLLIN, 0};
    if (poll(&ready, 1, remaining_ms(deadline)) <= 0 || past(deadline)) fail("no upgrade reply in time");
    char buffer[4096];
    const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("stream ended before the upgrade reply");
    c.pending.append(buffer, static_cast<size_t>(n));
  }
  if (c.pending.rfind("HTTP/1.1 101 ", 0) != 0) fail("upgrade refused: " + c.pending.substr(0, 64));
  c.pending.erase(0, c.pending.find("\r\n\r\n") + 4);
}

// Counts the complete server frames at the front of the pending bytes, answering pings.
void parse_frames(Connection& c) {
  size_t at = 0;
  while (c.pending.size() - at >= 2) {
    const auto first = static_cast<uint8_t>(c.pending[at]);
    const auto second = static_cast<uint8_t>(c.pending[at + 1]);
    if (second & 0x80) fail("masked server frame");
    uint64_t length = second & 0x7f;
    size_t header = 2;
    if (length >= 126) {
      const size_t size = length == 126 ? 2 : 8;
      if (c.pending.size() - at < 2 + size) break;
      length = 0;
      for (size_t i = 0; i < size; ++i) length = length << 8 | static_cast<uint8_t>(c.pending[at + 2 + i]);
      header += size;
    }
    if (c.pending.size() - at - header < length) break;
    const uint8_t opcode = first & 0x0f;
    if (opcode == 0x8) fail("the server closed a connection during the run");
    if (opcode == 0x9) send_all(c.fd, client_frame(0xA, c.pending.substr(at + header, length)));
    if (opcode <= 0x2 && (first & 0x80)) ++c.messages;
    at += header + length;
  }
  c.pending.erase(0, at);
}

// Receives on every connection until each has `wanted` messages.
void receive_all(std::vector<Connection>& connections, uint64_t wanted, Clock::time_point deadline) {
  std::vector<pollfd> ready(connections.size());
  size_t done = 0;
  for (Connection& c : connections) {
    parse_frames(c);
    if (c.messages >= wanted) ++done;
  }
  std::vector<char> buffer(1 << 16);
  while (done < connections.size()) {
    if (past(deadline)) fail("messages did not all arrive in time");
    for (size_t i = 0; i < connections.size(); ++i) {
      const bool open = connections[i].messages < wanted;
      ready[i] = {open ? connections[i].fd : -1, POLLIN, 0};
    }
    if (poll(ready.data(), ready.size(), remaining_ms(deadline)) < 0 && errno != EINTR) fail("poll");
    for (size_t i = 0; i < connections.size(); ++i) {
      if (!(ready[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Connection& c = connections[i];
      const ssize_t n = recv(c.fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) fail("stream ended during the run");
      c.pending.append(buffer.data(), static_cast<size_t>(n));
      parse_frames(c);
      if (c.messages >= wanted) ++done;
    }
  }
}

// Closes with 1000 and waits (bounded) for the server to end each stream.
void close_all(std::vector<Connection>& connections, Clock::time_point deadline) {
  for (Connection& c : connections) send_all(c.fd, client_frame(0x8, std::string("\x03\xe8", 2)));
  char buffer[4096];
  for (Connection& c : connections) {
    while (!past(deadline)) {
      pollfd ready{c.fd, POLLIN, 0};
      if (poll(&ready, 1, remaining_ms(deadline)) <= 0) break;
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
    close(c.fd);
  }
}

std::vector<uint16_t> parse_ports(const char* list) {
  std::vector<uint16_t> ports;
  for (const char* at = list; *at != '\0';) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(at, &end, 10);
    if (end == at || port == 0 || port > 65535 || (*end != ',' && *end != '\0')) return {};
    ports.push_back(static_cast<uint16_t>(port));
    at = *end == ',' ? end + 1 : end;
  }
  return ports;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ws_load_client PORT[,PORT...] CLIENTS MESSAGES\n");
    return 2;
  }
  const std::vector<uint16_t> ports = parse_ports(argv[1]);
  const size_t clients = std::strtoul(argv[2], nullptr, 10);
  const uint64_t messages = std::strtoull(argv[3], nullptr, 10);
  if (ports.empty() || clients == 0 || clients > 1000 || messages == 0) fail("bad arguments");
  const Clock::time_point deadline = Clock::now() + kDeadline;

  std::vector<Connection> connections(clients);
  for (size_t i = 0; i < clients; ++i) {
    const uint16_t port = ports[i % ports.size()];
    connections[i].fd = connect_loopback(port);
    send_all(connections[i].fd, "GET /relay HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n");
  }
  for (Connection& c : connections) read_upgrade_reply(c, deadline);

  const std::string ask = client_frame(
      0x1, "{\"clients\":" + std::to_string(clients) + ",\"messages\":" + std::to_string(messages) + "}");
  const Clock::time_point start = Clock::now();
  for (Connection& c : connections) send_all(c.fd, ask);
  receive_all(connections, messages, deadline);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"clients\":%zu,\"messages\":%llu,\"seconds\":%.6f}\n", clients,
              static_cast<unsigned long long>(messages * clients), seconds);
  std::fflush(stdout);
  close_all(connections, deadline);
  return 0;
}
