/*
 * Drives a WebSocket server over real loopback TCP from both ends. Peer writes and parses raw
 * bytes itself, so a test can send malformed input and see the exact reply, while Server wraps the
 * qsv_ calls and looks connections up by id under the server's lock. Server::open() shows the
 * usual path: upgrade request, request event, authorization, 101 head, connected event. After
 * that, client_frame() bytes go in through Peer::send(), events come out of next() and server
 * frames out of read_frame(). Without a reactor, passes run when the test calls pass(), next() or
 * passes_until().
 */
#include "net/support/ws_test_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace wstest {

// The first byte goes out unchanged, so a test can set reserved bits or odd opcodes. The shortest
// length form is chosen: 300 bytes masked give FE 01 2C, that is 0x80 | 126 and then 300 in
// big-endian order, while 65536 is the first size to take the eight-byte form.
Bytes client_frame(uint8_t first, const Bytes& payload, bool masked) {
  Bytes frame{first};
  const uint8_t mask_bit = masked ? 0x80 : 0;
  const size_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<uint8_t>(mask_bit | n));
  } else if (n <= 65535) {
    frame.insert(frame.end(), {static_cast<uint8_t>(mask_bit | 126), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n)});
  } else {
    frame.push_back(static_cast<uint8_t>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(n >> shift));
  }
  // A fixed key keeps the frames identical from run to run. It follows the length and is XORed
  // over the payload in a cycle of four, so payload byte 5 uses key[1].
  const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (masked) frame.insert(frame.end(), key, key + 4);
  for (size_t i = 0; i < n; ++i) frame.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
  return frame;
}

Bytes text_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Each extra line must bring its own CR LF, because the empty line that ends the head follows it
// directly. The constant key gives a constant Sec-WebSocket-Accept, which Server::open() compares.
std::string upgrade_request(const std::string& path, const std::string& extra) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra + "\r\n";
}

// ---- Peer ---------------------------------------------------------------------------------------------

Peer::Peer(uint32_t port, const char* source, bool small_receive_buffer) {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return;
  // The size is set before connect() because TCP settles its window scaling during the handshake.
  if (small_receive_buffer) {
    const int size = 4096;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // The port stays zero, so the system picks a free one and only the source address is fixed. A
  // failed bind leaves connected_ false, and the destructor still closes the socket.
  if (source != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

Peer::~Peer() {
  if (socket_ >= 0) ::close(socket_);
}

void Peer::send(const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; otherwise SIGPIPE would end the whole test process.
    const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void Peer::send(const std::string& text) {
  send(text_bytes(text));
}

// One deadline covers all count bytes, and each poll() gets only the time that is left, so a
// server that trickles bytes cannot stretch the wait. Timeout, end of stream and errors all give
// false, and bytes may then be partly filled.
bool Peer::read_exact(uint8_t* bytes, size_t count) {
  const uint64_t deadline = qsv_monotonic_ms() + kWaitMs;
  size_t got = 0;
  while (got < count) {
    const uint64_t now = qsv_monotonic_ms();
    if (now >= deadline) return false;
    pollfd ready{socket_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(deadline - now)) <= 0) return false;
    const ssize_t n = ::recv(socket_, bytes + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Reads byte by byte so that frames sent right behind the head stay in the socket for
// read_frame(). A head without its empty line after 8192 bytes, or a timeout, also gives an empty
// string.
std::string Peer::read_head() {
  std::string head;
  uint8_t byte;
  while (head.size() < 8192 && read_exact(&byte, 1)) {
    head.push_back(static_cast<char>(byte));
    if (head.ends_with("\r\n\r\n")) return head;
  }
  return std::string();
}

// The deadline starts anew for each byte, and the text is capped at 1 MiB, so a server that keeps
// sending cannot hold the test forever.
std::string Peer::read_to_end() {
  std::string all;
  uint8_t byte;
  while (all.size() < (1u << 20) && read_exact(&byte, 1)) all.push_back(static_cast<char>(byte));
  return all;
}

// An empty result stands for a timeout, a closed stream or a masked frame alike.
std::optional<Frame> Peer::read_frame() {
  uint8_t header[2];
  if (!read_exact(header, 2)) return std::nullopt;
  Frame frame;
  frame.first = header[0];
  frame.opcode = header[0] & 0x0F;
  uint64_t length = header[1] & 0x7F;
  if (length >= 126) {
    frame.length_form = length == 126 ? 2 : 8;
    uint8_t extended[8];
    if (!read_exact(extended, frame.length_form)) return std::nullopt;
    length = 0;
    // Joins the extended length in big-endian order: 01 2C becomes 1 * 256 + 44 = 300.
    for (size_t i = 0; i < frame.length_form; ++i) length = length << 8 | extended[i];
  }
  if ((header[1] & 0x80) != 0) return std::nullopt;  // the server never masks
  frame.payload.resize(length);
  if (length != 0 && !read_exact(frame.payload.data(), length)) return std::nullopt;
  return frame;
}

// Bytes still queued are read and dropped, since the end of the stream shows only after them.
// Frames not read before this call are therefore lost.
bool Peer::closed_by_server() {
  const uint64_t deadline = qsv_monotonic_ms() + kWaitMs;
  while (qsv_monotonic_ms() < deadline) {
    pollfd ready{socket_, POLLIN, 0};
    if (poll(&ready, 1, kWaitMs) <= 0) return false;
    uint8_t byte;
    const ssize_t n = ::recv(socket_, &byte, 1, 0);
    if (n <= 0) return true;
  }
  return false;
}

// ---- Server ---------------------------------------------------------------------------------------------

Server::Server(const QarviWsSettings& settings, bool reactor) : reactor_(reactor) {
  server_ = qsv_server_create(&settings);
  if (server_ == nullptr) {
    ADD_FAILURE() << "no server";
    return;
  }
  EXPECT_TRUE(qsv_server_listen(server_));
  if (reactor) {
    EXPECT_TRUE(qsv_server_start_reactor(server_));
  }
}

Server::~Server() {
  close();
}

void Server::close() {
  qsv_finalizer(server_, nullptr);
  // The destructor calls close() again after an explicit close, so the old pointer must not remain
  // here.
  server_ = nullptr;
}

void Server::lock() {
  yl_platform_mutex_lock(server_->lock);
}
void Server::unlock() {
  yl_platform_mutex_unlock(server_->lock);
}

// The caller supplies both clocks, so a test can move time forward without waiting for it.
void Server::pass(uint64_t now, uint64_t wall) {
  lock();
  qsv_pass(server_, now, wall);
  unlock();
}

std::optional<Event> Server::next(int timeout_ms) {
  const uint64_t deadline = qsv_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
  std::optional<Event> event;
  while (!event) {
    const uint64_t now = qsv_monotonic_ms();
    if (now >= deadline) break;
    lock();
    // Without a reactor each round runs a pass and then waits just 1 ms, so the next pass comes
    // soon; with one, a single wait may use all the time left. A timeout of zero returns before
    // any pass.
    if (!reactor_) qsv_pass(server_, now, yl_platform_wall_time_ms());
    const QarviWsEvent* head = qsv_event_wait(server_, reactor_ ? static_cast<uint32_t>(deadline - now) : 1);
    if (head != nullptr) {
      // Everything is copied while the lock is held and before the event is taken, so the result
      // does not depend on the queue entry.
      event = Event{head->kind,        head->connection_id,
                    head->code,        head->clean != 0,
                    head->reason,      head->identity,
                    head->subprotocol, Bytes(head->payload, head->payload + head->payload_length)};
      qsv_event_take(server_);
    }
    unlock();
  }
  return event;
}

// An event of the wrong kind is still consumed and returned. With no event at all the test goes on
// with an empty Event, whose id is 0.
Event Server::expect(QarviWsEventKind kind) {
  std::optional<Event> event = next();
  EXPECT_TRUE(event.has_value()) << "no event of kind " << kind;
  if (!event) return Event{};
  EXPECT_EQ(event->kind, kind) << "code " << event->code << " reason " << event->reason;
  return *event;
}

// The lifetime is relative and becomes an absolute wall-clock time here. Lookup and call share one
// lock, so the connection pointer is never used outside it; an unknown id gives QSV_UNAVAILABLE.
QsvOutcome Server::authorize(uint64_t id, const std::string& identity, uint64_t lifetime_ms,
                             const char* subprotocol) {
  lock();
  QarviWsConnection* connection = qsv_find_connection(server_, id);
  const QsvOutcome outcome = connection == nullptr
                                 ? QSV_UNAVAILABLE
                                 : qsv_authorize(server_, connection, identity.c_str(),
                                                 yl_platform_wall_time_ms() + lifetime_ms, subprotocol);
  unlock();
  return outcome;
}

QsvOutcome Server::send_text(uint64_t id, const std::string& text) {
  lock();
  QarviWsConnection* connection = qsv_find_connection(server_, id);
  const QsvOutcome outcome =
      connection == nullptr
          ? QSV_UNAVAILABLE
          : qsv_send_message(server_, connection, 1, reinterpret_cast<const uint8_t*>(text.data()),
                             text.size(), nullptr);
  unlock();
  return outcome;
}

QsvOutcome Server::send_binary(uint64_t id, const Bytes& bytes) {
  lock();
  QarviWsConnection* connection = qsv_find_connection(server_, id);
  const QsvOutcome outcome =
      connection == nullptr ? QSV_UNAVAILABLE
                            : qsv_send_message(server_, connection, 2, bytes.data(), bytes.size(), nullptr);
  unlock();
  return outcome;
}

QsvOutcome Server::close_connection(uint64_t id, uint16_t code, const char* reason) {
  lock();
  QarviWsConnection* connection = qsv_find_connection(server_, id);
  const QsvOutcome outcome =
      connection == nullptr ? QSV_UNAVAILABLE : qsv_close_connection(server_, connection, code, reason);
  unlock();
  return outcome;
}

QarviWsConnection Server::snapshot(uint64_t id) {
  lock();
  const QarviWsConnection* connection = qsv_find_connection(server_, id);
  const QarviWsConnection copy = connection == nullptr ? QarviWsConnection{} : *connection;
  unlock();
  return copy;
}

// Takes a pointer to member, so one method can read any uint64_t field of the server under the
// lock.
uint64_t Server::counter(uint64_t QarviWsServer::*field) {
  lock();
  const uint64_t value = server_->*field;
  unlock();
  return value;
}

uint64_t Server::open(Peer& peer, const std::string& identity) {
  EXPECT_TRUE(peer.connected());
  peer.send(upgrade_request(server_->settings.path));
  const Event request = expect(QSV_EVENT_REQUEST);
  EXPECT_EQ(authorize(request.id, identity), QSV_DONE);
  const std::string head = peer.read_head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  // This value follows from the fixed key in upgrade_request(); changing one means changing the
  // other.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  const Event connected = expect(QSV_EVENT_CONNECTED);
  EXPECT_EQ(connected.id, request.id);
  EXPECT_EQ(connected.identity, identity);
  return request.id;
}

}  // namespace wstest
