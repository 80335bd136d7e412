// Loopback WebSocket server reactor: the pass that accepts loopback peers, reads upgrade requests, runs
// the time-outs and pings, queues each connection's events and moves bytes in and out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/ws_frame.h"
#include "net/ws_server.h"
#include "net/ws_server_internal.h"
#include "net/ws_upgrade.h"
#include "runtime/socket.h"

namespace {

// Drives the connections of a server from one thread. qsv_worker takes the lock, runs qsv_pass and
// sleeps with the lock released; a pass accepts new peers and then visits the slots in table
// order. A visit first applies time-outs and queues events, then handles frames already buffered,
// reads more bytes and finally writes, with the connection's state deciding which of these steps
// run. Work per connection and pass is capped, so a busy peer cannot hold up the others. A
// connection that ends stays in its slot as CLOSED until its last events fit in the queue.
constexpr uint64_t kPassMs = 5;
constexpr int kAcceptsPerPass = 4;
constexpr size_t kReadPerPass = 4096;
constexpr size_t kWritePerPass = 16384;
constexpr uint64_t kRejectGraceMs = 1000;
// Connection ids become INTEGERs in the program, so they stop short of the signed range's end.
constexpr uint64_t kLastConnectionId = INT64_MAX;

// Tells a socket that merely has nothing to offer now from one that has failed. Callers try again
// on a later pass in the first case and end the connection in the second.
bool transient(int code) {
  return yl_socket_error_would_block(code) || yl_socket_error_interrupted(code);
}

QarviWsConnection* free_slot(QarviWsServer* server) {
  for (uint32_t i = 0; i < server->settings.max_connections; ++i)
    if (server->connections[i].state == QSV_STATE_FREE) return &server->connections[i];
  return nullptr;
}

bool from_loopback(const sockaddr_in& peer) {
  return peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

void accept_new(QarviWsServer* server, uint64_t now) {
  for (int i = 0; i < kAcceptsPerPass; ++i) {
    QarviWsConnection* slot = free_slot(server);
    // The slot is found before accepting, so an accepted socket has a place to go. With the table
    // full, peers wait in the listener's backlog until a slot is freed.
    if (slot == nullptr || server->next_connection_id > kLastConnectionId) return;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int socket =
        accept4(server->listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Ends accepting for this pass on any failure, including the usual one of nobody waiting; the
    // next pass tries again.
    if (socket < 0) return;
    if (size != sizeof peer || !from_loopback(peer)) {
      yl_socket_close(socket);
      continue;
    }
    *slot = QarviWsConnection{};
    slot->socket = socket;
    slot->state = QSV_STATE_HANDSHAKE;
    slot->id = server->next_connection_id++;
    slot->accepted_at = now;
    slot->last_activity = now;
    ++server->accepted_connections;
  }
}

// The upgrade request is whole in the receive buffer: accept it or answer 400.
void check_request(QarviWsServer* server, QarviWsConnection* connection) {
  QsvUpgrade upgrade;
  const QarviWsSettings& settings = server->settings;
  if (!qsv_check_upgrade(connection->receive.data, connection->receive.length, settings.path, settings.origin,
                         settings.subprotocol, &upgrade)) {
    qsv_http_reject(server, connection, 400);
    return;
  }
  std::memcpy(connection->offered, upgrade.offered, sizeof connection->offered);
  std::memcpy(connection->accept_key, upgrade.accept_key, sizeof connection->accept_key);
  // The buffer changes owner without being copied. Its capacity is already charged to the
  // connection, so request_charge notes that amount for qsv_request_head_free to give back, and
  // clearing receive below keeps the memory from being freed twice.
  connection->request_head = connection->receive.data;
  connection->request_length = connection->receive.length;
  connection->request_charge = connection->receive.capacity;
  connection->receive = QarviWsBuffer{};
  connection->state = QSV_STATE_AUTHORIZATION_PENDING;
}

// Searches the whole buffer after each read, because the blank line that ends the head can be
// split between two reads.
bool head_complete(const QarviWsBuffer& buffer) {
  const std::string_view bytes(reinterpret_cast<const char*>(buffer.data), buffer.length);
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

// Sees whether a peer that has nothing to send yet is still there.
void check_peer(QarviWsServer* server, QarviWsConnection* connection) {
  uint8_t byte;
  // MSG_PEEK leaves the byte in the socket, so frames a peer sends early are still there to read
  // once the connection is OPEN. A result of 0 means the peer has shut down its side.
  const ssize_t n = recv(connection->socket, &byte, 1, MSG_PEEK);
  if (n == 0 || (n < 0 && !transient(yl_socket_last_error())))
    qsv_dead(server, connection, 1006, "connection lost", false);
}

size_t receive_limit(const QarviWsServer* server, const QarviWsConnection* connection) {
  if (connection->state == QSV_STATE_HANDSHAKE) return QSV_REQUEST_HEAD_MAX;
  // Leaves room for the largest permitted frame with its header, so a frame still waiting for its
  // tail cannot block itself by filling the buffer. The maximum keeps control frames readable when
  // MaxMessageBytes is smaller than their payload limit.
  const uint64_t message = std::max<uint64_t>(server->settings.max_message_bytes, QSV_CONTROL_PAYLOAD_MAX);
  return static_cast<size_t>(message + QSV_FRAME_HEADER_MAX);
}

// Moves at most 4096 bytes from the socket to the receive buffer. In HANDSHAKE the head is checked
// as soon as it is whole; in OPEN and CLOSING the new bytes are parsed by the next pass, since a
// visit handles frames before it reads.
void read_connection(QarviWsServer* server, QarviWsConnection* connection, uint64_t now) {
  const QarviWsConnectionState state = connection->state;
  if (state == QSV_STATE_AUTHORIZATION_PENDING || state == QSV_STATE_UPGRADING) {
    check_peer(server, connection);
    return;
  }
  // Nothing is read until the CONNECTED event is queued, so no message event can come before it.
  // With the event queue full, bytes stay in the kernel's socket buffer, and TCP flow control then
  // slows the peer.
  if (state == QSV_STATE_OPEN &&
      (!connection->connected_queued || server->pending_events >= server->settings.max_events))
    return;
  QarviWsBuffer& buffer = connection->receive;
  const size_t limit = receive_limit(server, connection);
  if (buffer.length >= limit) return;
  // Spare capacity is already paid for, so it adds to what the budgets still allow. With capacity
  // 300, length 200 and no budget left, 100 bytes can still be read.
  const uint64_t room = qsv_budget_room(server, connection) + (buffer.capacity - buffer.length);
  const size_t amount = static_cast<size_t>(std::min<uint64_t>({limit - buffer.length, kReadPerPass, room}));
  // Must be caught before the receive call: asking for 0 bytes returns 0, which would be taken for
  // the peer's end of stream below.
  if (amount == 0) {
    ++server->pressure_count;
    return;
  }
  uint8_t bytes[kReadPerPass];
  const ssize_t n = yl_socket_receive(connection->socket, bytes, amount);
  if (n < 0 && transient(yl_socket_last_error())) return;
  if (n <= 0) {
    qsv_dead(server, connection, 1006, "connection lost", false);
    return;
  }
  // The bytes have already left the socket and cannot be put back, so failing to store them ends
  // the connection; going on would lose part of the stream.
  if (!qsv_buffer_append(server, connection, &buffer, bytes, static_cast<size_t>(n), limit)) {
    qsv_dead(server, connection, 1011, "buffer unavailable", false);
    return;
  }
  connection->last_activity = now;
  if (state != QSV_STATE_HANDSHAKE) return;
  if (head_complete(buffer)) {
    check_request(server, connection);
  } else if (buffer.length >= QSV_REQUEST_HEAD_MAX) {
    qsv_http_reject(server, connection, 400);
  }
}

// What happens once a write has emptied the send queue.
void queue_emptied(QarviWsServer* server, QarviWsConnection* connection, uint64_t now) {
  switch (connection->state) {
    case QSV_STATE_REJECTING:
      qsv_dead(server, connection, connection->close_code, connection->close_reason, false);
      break;
    case QSV_STATE_UPGRADING:
      connection->state = QSV_STATE_OPEN;
      // Idle time and the ping interval start at the opening, so time spent waiting for
      // authorization does not count against the peer.
      connection->last_activity = now;
      connection->last_ping = now;
      ++server->authorized_connections;
      break;
    case QSV_STATE_CLOSING:
      if (connection->peer_close_received || connection->close_after_flush)
        qsv_dead(server, connection, connection->close_code, connection->close_reason,
                 connection->peer_close_received);
      break;
    default:
      break;
  }
}

// Sends at most 16384 bytes for a connection in one pass. A 20000-byte entry on an empty socket
// buffer goes out as 16384 bytes now and 3616 in the next pass, with chunk->sent marking the
// place.
void send_connection(QarviWsServer* server, QarviWsConnection* connection, uint64_t now) {
  size_t budget = kWritePerPass;
  bool wrote = false;
  while (connection->send_head != nullptr && budget != 0) {
    QarviWsOutChunk* chunk = connection->send_head;
    const size_t amount = std::min(chunk->length - chunk->sent, budget);
    const ssize_t n = yl_socket_send(connection->socket, chunk->bytes + chunk->sent, amount);
    if (n < 0) {
      if (transient(yl_socket_last_error())) return;
      qsv_dead(server, connection, 1006, "connection lost", false);
      return;
    }
    wrote = true;
    chunk->sent += static_cast<size_t>(n);
    budget -= static_cast<size_t>(n);
    // Covers both a short write and a used-up budget. The entry keeps its full charge until its
    // last byte is sent.
    if (chunk->sent < chunk->length) return;
    connection->send_head = chunk->next;
    if (connection->send_head == nullptr) connection->send_tail = nullptr;
    --connection->send_count;
    connection->queued_send_bytes -= chunk->length;
    qsv_release(server, connection, QSV_CHUNK_CHARGE + chunk->length);
    std::free(chunk);
  }
  // Requires a write in this call, so an already empty queue does not trigger the transitions
  // again on later passes.
  if (wrote && connection->send_head == nullptr) queue_emptied(server, connection, now);
}

// CLOSED: its events (an error first unless the code is 1000 or 1001, then the closed one), then free.
void queue_final_events(QarviWsServer* server, QarviWsConnection* connection) {
  const uint16_t code = connection->close_code;
  if (code != 1000 && code != 1001 && !connection->error_queued) {
    if (!qsv_event_push_impl(server, connection, QSV_EVENT_ERROR, nullptr, 0, code, connection->close_reason,
                             false, nullptr))
      return;
    // Remembers that the ERROR event is out, so if the CLOSED event is refused below, the next
    // pass retries that one alone. A lost connection, code 1006, yields both events; code 1001
    // yields just CLOSED.
    connection->error_queued = 1;
  }
  if (qsv_event_push_impl(server, connection, QSV_EVENT_CLOSED, nullptr, 0, code, connection->close_reason,
                          connection->clean, nullptr))
    *connection = QarviWsConnection{};
}

// Called again on each pass while the answer is pending, until the push succeeds once. The event
// holds its own copy of the head, so the connection's copy and its charge are released afterwards.
void queue_request_event(QarviWsServer* server, QarviWsConnection* connection) {
  if (connection->request_queued) return;
  if (!qsv_event_push_impl(server, connection, QSV_EVENT_REQUEST, connection->request_head,
                           connection->request_length, 0, nullptr, false, nullptr))
    return;
  connection->request_queued = 1;
  qsv_request_head_free(server, connection);
}

void send_ping(QarviWsServer* server, QarviWsConnection* connection, uint64_t now) {
  uint8_t payload[8];
  if (!yl_socket_random_bytes(payload, sizeof payload)) {
    qsv_start_close(server, connection, 1011, "provider failure", true);
    return;
  }
  // A refusal changes neither last_ping nor the pong state, so the ping is tried again on the next
  // pass.
  if (!qsv_queue_frame(server, connection, QSV_OPCODE_PING, payload, sizeof payload, nullptr)) return;
  std::memcpy(connection->ping_payload, payload, sizeof payload);
  connection->awaiting_pong = 1;
  connection->last_ping = now;
  // With the default settings a ping at 15000 ms sets the deadline to 25000, and the connection is
  // closed by the first pass after that unless the matching pong has been handled.
  connection->pong_deadline = now + server->settings.ping_timeout_ms;
}

void tend_open(QarviWsServer* server, QarviWsConnection* connection, uint64_t now, uint64_t wall) {
  const QarviWsSettings& settings = server->settings;
  // Comes first so that an expired connection gets neither a CONNECTED event nor a ping.
  if (!qsv_authorization_holds(connection, wall, now)) {
    qsv_start_close(server, connection, 1008, "authorization expired", false);
    return;
  }
  if (!connection->connected_queued &&
      qsv_event_push_impl(server, connection, QSV_EVENT_CONNECTED, nullptr, 0, 0, nullptr, false, nullptr))
    connection->connected_queued = 1;
  // last_activity moves when bytes are received, not when they are sent, so a peer that answers
  // pings stays active without sending messages. With the default of 60000 ms and the last read at
  // 100000, closing starts in the first pass at or after 160000.
  if (now - connection->last_activity >= settings.idle_timeout_ms) {
    qsv_start_close(server, connection, 1001, "idle timeout", false);
  } else if (connection->awaiting_pong && now > connection->pong_deadline) {
    qsv_start_close(server, connection, 1001, "pong timeout", false);
  } else if (settings.ping_interval_ms != 0 && now - connection->last_ping >= settings.ping_interval_ms) {
    send_ping(server, connection, now);
  }
}

// The handshake time-out. A connection whose 101 is queued or partly sent cannot take an HTTP reply any
// more (the peer would read it as frames), so it ends at once.
void handshake_expired(QarviWsServer* server, QarviWsConnection* connection) {
  if (connection->state == QSV_STATE_UPGRADING) {
    // This path counts the connection as closed but not as rejected; qsv_http_reject counts a
    // rejection first and the closure when the connection ends.
    qsv_dead(server, connection, 408, qsv_reject_name(408), false);
  } else {
    qsv_http_reject(server, connection, 408);
  }
}

void visit(QarviWsServer* server, QarviWsConnection* connection, uint64_t now, uint64_t wall) {
  switch (connection->state) {
    case QSV_STATE_FREE:
      return;
    case QSV_STATE_CLOSED:
      queue_final_events(server, connection);
      return;
    case QSV_STATE_HANDSHAKE:
    case QSV_STATE_AUTHORIZATION_PENDING:
    case QSV_STATE_UPGRADING:
      if (now - connection->accepted_at >= server->settings.handshake_timeout_ms) {
        handshake_expired(server, connection);
      } else if (connection->state == QSV_STATE_AUTHORIZATION_PENDING) {
        queue_request_event(server, connection);
      }
      break;
    case QSV_STATE_OPEN:
      tend_open(server, connection, now, wall);
      break;
    case QSV_STATE_CLOSING:
    case QSV_STATE_REJECTING:
      if (now > connection->close_deadline)
        qsv_dead(server, connection, connection->close_code, connection->close_reason, false);
      break;
    default:
      break;
  }
  // The state is read afresh for these steps because the one before may have changed it. Handling
  // frames before reading frees buffer room for new bytes, and writing last lets a pong or close
  // frame queued in this visit leave at once. REJECTING takes part in the writing alone.
  if (connection->state == QSV_STATE_OPEN || connection->state == QSV_STATE_CLOSING)
    qsv_receive_frames(server, connection, now, wall);
  if (connection->state >= QSV_STATE_HANDSHAKE && connection->state <= QSV_STATE_CLOSING)
    read_connection(server, connection, now);
  if (connection->state != QSV_STATE_FREE && connection->state != QSV_STATE_CLOSED)
    send_connection(server, connection, now);
}

}  // namespace

extern "C" void qsv_http_reject(QarviWsServer* server, QarviWsConnection* connection, uint32_t status) {
  // Everything held is released before the reply is queued, so its charge has the best chance of
  // fitting the budgets.
  qsv_buffer_free(server, connection, &connection->receive);
  qsv_buffer_free(server, connection, &connection->assembly);
  qsv_send_queue_clear(server, connection);
  qsv_request_head_free(server, connection);
  const char* name = qsv_reject_name(status);
  connection->close_code = static_cast<uint16_t>(status);
  std::snprintf(connection->close_reason, sizeof connection->close_reason, "%s", name);
  ++server->rejected_connections;
  char reply[QSV_REPLY_MAX];
  const size_t length = qsv_reject_reply(status, reply);
  if (!qsv_queue_raw(server, connection, reinterpret_cast<const uint8_t*>(reply), length)) {
    qsv_dead(server, connection, static_cast<uint16_t>(status), name, false);
    return;
  }
  connection->state = QSV_STATE_REJECTING;
  // Limits how long a peer that does not read can hold the slot: if the reply is not sent within
  // 1000 ms, the visit ends the connection.
  connection->close_deadline = qsv_monotonic_ms() + kRejectGraceMs;
}

// Accepting comes first, so a new peer is visited, and its request possibly read, in the same
// pass. A slot freed during the visits is available from the next pass on.
extern "C" void qsv_pass(QarviWsServer* server, uint64_t now, uint64_t wall) {
  accept_new(server, now);
  for (uint32_t i = 0; i < server->settings.max_connections; ++i)
    visit(server, &server->connections[i], now, wall);
}

extern "C" void* qsv_worker(void* argument) {
  auto* server = static_cast<QarviWsServer*>(argument);
  while (true) {
    yl_platform_mutex_lock(server->lock);
    if (server->stop) {
      yl_platform_mutex_unlock(server->lock);
      return nullptr;
    }
    // The clocks are read with the lock held, so time spent waiting for the lock is already
    // included when deadlines are compared.
    qsv_pass(server, qsv_monotonic_ms(), yl_platform_wall_time_ms());
    yl_platform_mutex_unlock(server->lock);
    // Sleeping outside the lock is what lets the program's thread in between passes. The 5 ms come
    // on top of the time the pass itself takes.
    yl_platform_sleep_ms(kPassMs);
  }
}
