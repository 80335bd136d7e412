// Loopback WebSocket server frames and closing: turns the frames received on OPEN and CLOSING connections
// into messages and control actions, and closes connections with a closing handshake or at once.
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/ws_frame.h"
#include "net/ws_server.h"
#include "net/ws_server_internal.h"
#include "runtime/socket.h"

namespace {

// Works through the bytes the reactor has collected in a connection's receive buffer.
// qsv_receive_frames takes frames off the front one at a time, handle_frame parses and unmasks
// them, and apply routes them to the close, pong, fragment or message handler. The Step a handler
// returns decides whether the frame is removed, left for a later pass, or followed by closing.
// qsv_start_close and qsv_dead are the two ways out: the first queues a close frame and leaves the
// slot in CLOSING, the second releases socket and buffers and leaves it CLOSED. Both rely on the
// caller holding the server's lock.
constexpr int kFramesPerPass = 8;
constexpr uint64_t kCloseGraceMs = 1000;

// Cuts the reason to 123 bytes, because with the two code bytes it must fit the 125 bytes a
// control frame may carry. The reason must not point into connection->close_reason, since memcpy
// does not allow overlap; qsv_dead makes a copy for that case.
void record_close(QarviWsConnection* connection, uint16_t code, const char* reason, bool clean) {
  connection->close_code = code;
  const size_t length = reason == nullptr ? 0 : std::min<size_t>(std::strlen(reason), QSV_REASON_MAX);
  if (length != 0) std::memcpy(connection->close_reason, reason, length);
  connection->close_reason[length] = '\0';
  connection->clean = clean;
}

// What became of one frame.
enum class Step {
  kDone,     // handled: remove it and go on
  kRetry,    // its effect cannot be had now: leave it, unchanged, for a later pass
  kStop,     // stop this pass (the frame is left as it is)
  kClosing,  // the connection started closing or ended: stop
};

// Closes after a protocol violation. Passing true for close_after_flush ends the connection once
// the close frame is sent, without waiting for the peer's own. If the connection is already
// CLOSING, qsv_start_close returns at once and the existing deadline stays in force.
Step fail(QarviWsServer* server, QarviWsConnection* connection, uint16_t code, const char* reason) {
  qsv_start_close(server, connection, code, reason, true);
  return Step::kClosing;
}

Step on_close(QarviWsServer* server, QarviWsConnection* connection, const uint8_t* payload, size_t length) {
  uint16_t code = 0;
  size_t reason_length = 0;
  const QsvCloseStatus status = qsv_close_payload_read(payload, length, &code, &reason_length);
  if (status == QSV_CLOSE_INVALID) return fail(server, connection, 1002, "invalid frame");
  if (status == QSV_CLOSE_INVALID_UTF8) return fail(server, connection, 1007, "invalid UTF-8");
  // Set before qsv_start_close so that, when the peer closes first, queue_emptied sees the flag
  // once the answering close frame has gone out and records the closure as clean.
  connection->peer_close_received = 1;
  if (connection->state == QSV_STATE_OPEN) {
    char reason[QSV_REASON_MAX + 1];
    // The reason follows the two code bytes, so a 6-byte payload holds 4 bytes of reason. It is
    // copied to the stack because payload points into the receive buffer, which qsv_start_close
    // frees before it uses the reason.
    if (reason_length != 0) std::memcpy(reason, payload + 2, reason_length);
    reason[reason_length] = '\0';
    qsv_start_close(server, connection, code, reason, false);
    return Step::kClosing;
  }
  // Both close frames have now passed: ours has left the queue and the peer's is here. The code
  // recorded when closing began is kept, not the one the peer sent back.
  if (connection->send_head == nullptr) {
    qsv_dead(server, connection, connection->close_code, connection->close_reason, true);
    return Step::kClosing;
  }
  return Step::kDone;  // ends, clean, once the queue has been sent
}

Step on_pong(QarviWsConnection* connection, const uint8_t* payload, size_t length) {
  // A pong counts as the answer only if it repeats the 8 bytes of the latest ping. Other pongs are
  // ignored without error, as RFC 6455 allows unsolicited ones.
  if (connection->awaiting_pong && length == sizeof connection->ping_payload &&
      std::memcmp(payload, connection->ping_payload, length) == 0) {
    connection->awaiting_pong = 0;
    connection->pong_deadline = 0;
  }
  return Step::kDone;
}

void count_received(QarviWsServer* server, uint64_t length) {
  ++server->received_messages;
  server->received_bytes += length;
}

QarviWsEventKind kind_of(uint8_t opcode) {
  return opcode == QSV_OPCODE_TEXT ? QSV_EVENT_TEXT : QSV_EVENT_BINARY;
}

// Adds one piece of a fragmented message to the assembly buffer and, on the final piece, hands the
// whole buffer to an event without copying it. A kRetry must leave the assembly as long as it was
// before, because the same frame is applied again on a later pass.
Step on_fragment(QarviWsServer* server, QarviWsConnection* connection, const QsvFrame& frame,
                 const uint8_t* payload) {
  const size_t length = static_cast<size_t>(frame.payload_length);
  QarviWsBuffer& assembly = connection->assembly;
  if (!qsv_buffer_append(server, connection, &assembly, payload, length,
                         server->settings.max_message_bytes)) {
    ++server->pressure_count;
    return Step::kRetry;
  }
  // Continuation frames carry no type of their own, so the first fragment's opcode is remembered
  // until the message is complete.
  if (frame.opcode != QSV_OPCODE_CONTINUATION) connection->message_opcode = frame.opcode;
  if (!frame.fin) return Step::kDone;
  const uint8_t opcode = connection->message_opcode;
  // Text is checked when whole, because a multi-byte character may be split between two fragments.
  if (opcode == QSV_OPCODE_TEXT && !qsv_utf8(assembly.data, assembly.length))
    return fail(server, connection, 1007, "invalid UTF-8");
  // Read before the push, which takes the buffer over when it succeeds.
  const uint64_t message_length = assembly.length;
  if (!qsv_event_push_impl(server, connection, kind_of(opcode), nullptr, 0, 0, nullptr, false, &assembly)) {
    // Takes the piece off again so the retry does not append it twice: with 100 bytes assembled
    // and a final piece of 50, the length goes to 150 and back to 100. The capacity stays at 150
    // and stays charged, so the next append needs no growth.
    assembly.length -= length;
    return Step::kRetry;
  }
  connection->message_opcode = 0;
  count_received(server, message_length);
  return Step::kDone;
}

Step on_message(QarviWsServer* server, QarviWsConnection* connection, const QsvFrame& frame,
                const uint8_t* payload) {
  const size_t length = static_cast<size_t>(frame.payload_length);
  if (frame.opcode == QSV_OPCODE_TEXT && !qsv_utf8(payload, length))
    return fail(server, connection, 1007, "invalid UTF-8");
  if (!qsv_event_push_impl(server, connection, kind_of(frame.opcode), payload, length, 0, nullptr, false,
                           nullptr))
    return Step::kRetry;
  // Counted after the push has succeeded, so a frame retried over several passes is counted once.
  count_received(server, length);
  return Step::kDone;
}

// Control frames are handled before the state check, so a close or ping is still acted on while
// CLOSING. They may also arrive between the fragments of a message, and nothing on their path
// touches the assembly buffer unless a close begins.
Step apply(QarviWsServer* server, QarviWsConnection* connection, const QsvFrame& frame,
           const uint8_t* payload) {
  const size_t length = static_cast<size_t>(frame.payload_length);
  switch (frame.opcode) {
    case QSV_OPCODE_CLOSE:
      return on_close(server, connection, payload, length);
    case QSV_OPCODE_PING:
      return qsv_queue_frame(server, connection, QSV_OPCODE_PONG, payload, length, nullptr) ? Step::kDone
                                                                                            : Step::kRetry;
    case QSV_OPCODE_PONG:
      return on_pong(connection, payload, length);
    default:
      break;
  }
  if (connection->state != QSV_STATE_OPEN) return Step::kDone;  // data while closing is discarded
  if (!frame.fin || frame.opcode == QSV_OPCODE_CONTINUATION)
    return on_fragment(server, connection, frame, payload);
  return on_message(server, connection, frame, payload);
}

// Takes the first `size` bytes off the receive buffer; an emptied buffer is freed.
void consume(QarviWsServer* server, QarviWsConnection* connection, size_t size) {
  QarviWsBuffer& buffer = connection->receive;
  if (size >= buffer.length) {
    qsv_buffer_free(server, connection, &buffer);
    return;
  }
  // The capacity does not shrink: taking a 100-byte frame off 300 bytes leaves length 200 and
  // capacity 300, still charged in full. read_connection counts those 100 spare bytes as room.
  std::memmove(buffer.data, buffer.data + size, buffer.length - size);
  buffer.length -= size;
}

// Handles the frame at the front of the receive buffer.
Step handle_frame(QarviWsServer* server, QarviWsConnection* connection, uint64_t now, uint64_t wall) {
  // Checked before each frame, so no message is delivered once the authorization has run out, even
  // if its bytes arrived earlier.
  if (connection->state == QSV_STATE_OPEN && !qsv_authorization_holds(connection, wall, now)) {
    qsv_start_close(server, connection, 1008, "authorization expired", false);
    return Step::kClosing;
  }
  QarviWsBuffer& buffer = connection->receive;
  QsvFrame frame;
  const uint64_t assembled = connection->assembly.length;
  switch (qsv_frame_read(buffer.data, buffer.length, server->settings.max_message_bytes,
                         connection->message_opcode, assembled, &frame)) {
    case QSV_FRAME_INCOMPLETE:
      return Step::kStop;
    case QSV_FRAME_INVALID:
      return fail(server, connection, 1002, "invalid frame");
    case QSV_FRAME_TOO_LARGE:
      return fail(server, connection, 1009, "message too large");
    case QSV_FRAME_COMPLETE:
      break;
  }
  const bool data = frame.opcode < QSV_OPCODE_CLOSE;
  // A final data frame needs an event slot, so it is held back before any work is done on it.
  // Non-final fragments pass, since they only extend the assembly buffer, and so do control
  // frames, which produce no message event.
  if (connection->state == QSV_STATE_OPEN && data && frame.fin &&
      server->pending_events >= server->settings.max_events) {
    ++server->pressure_count;
    return Step::kStop;
  }
  uint8_t* payload = buffer.data + frame.header_length;
  const size_t length = static_cast<size_t>(frame.payload_length);
  qsv_frame_unmask(payload, length, frame.mask);
  const Step step = apply(server, connection, frame, payload);
  if (step == Step::kRetry) {
    // Masking is an XOR, so applying the same mask again restores the bytes as received. Without
    // this the next pass would unmask plain data and garble it.
    qsv_frame_unmask(payload, length, frame.mask);
    return Step::kStop;
  }
  // A close that ended the connection or started closing has freed the buffer already.
  if (connection->receive.data != nullptr) consume(server, connection, frame.header_length + length);
  return step;
}

}  // namespace

void qsv_receive_frames(QarviWsServer* server, QarviWsConnection* connection, uint64_t now, uint64_t wall) {
  for (int i = 0; i < kFramesPerPass; ++i) {
    if (connection->state != QSV_STATE_OPEN && connection->state != QSV_STATE_CLOSING) return;
    if (connection->receive.length == 0) return;
    const Step step = handle_frame(server, connection, now, wall);
    if (step != Step::kDone) return;
  }
}

extern "C" void qsv_start_close(QarviWsServer* server, QarviWsConnection* connection, uint16_t code,
                                const char* reason, bool close_after_flush) {
  if (connection->state == QSV_STATE_CLOSING) return;
  if (connection->state != QSV_STATE_OPEN) {
    qsv_dead(server, connection, code, reason, false);
    return;
  }
  // Releasing the queue and both buffers first gives their charges back, which makes budget room
  // for the close frame. Messages still waiting in the queue are dropped unsent.
  qsv_send_queue_clear(server, connection);
  qsv_buffer_free(server, connection, &connection->assembly);
  qsv_buffer_free(server, connection, &connection->receive);
  connection->message_opcode = 0;
  record_close(connection, code, reason, false);
  uint8_t payload[2 + QSV_REASON_MAX];
  // The code goes out high byte first: 1001 becomes 3 and 233.
  payload[0] = static_cast<uint8_t>(code >> 8);
  payload[1] = static_cast<uint8_t>(code);
  const size_t reason_length = std::strlen(connection->close_reason);
  std::memcpy(payload + 2, connection->close_reason, reason_length);
  if (!qsv_queue_frame(server, connection, QSV_OPCODE_CLOSE, payload, 2 + reason_length, nullptr)) {
    qsv_dead(server, connection, code, connection->close_reason, false);
    return;
  }
  // Set after the frame is queued, because the failure path above needs qsv_dead to finish the
  // slot instead. From here the visit in the reactor enforces the deadline, 1000 ms from now.
  connection->state = QSV_STATE_CLOSING;
  connection->close_after_flush = close_after_flush;
  connection->close_deadline = qsv_monotonic_ms() + kCloseGraceMs;
}

// Releases what the connection holds but queues no events; the slot stays CLOSED until the reactor
// has delivered them. The state guard makes a second call harmless, so the socket is closed once
// and closed_connections rises once.
extern "C" void qsv_dead(QarviWsServer* server, QarviWsConnection* connection, uint16_t code,
                         const char* reason, bool clean) {
  if (connection->state == QSV_STATE_FREE || connection->state == QSV_STATE_CLOSED) return;
  char kept[QSV_REASON_MAX + 1];  // the reason may be the connection's own, about to be rewritten
  std::snprintf(kept, sizeof kept, "%s", reason == nullptr ? "" : reason);
  yl_socket_shutdown(connection->socket);
  yl_socket_close(connection->socket);
  connection->socket = -1;
  qsv_buffer_free(server, connection, &connection->receive);
  qsv_buffer_free(server, connection, &connection->assembly);
  qsv_send_queue_clear(server, connection);
  qsv_request_head_free(server, connection);
  connection->state = QSV_STATE_CLOSED;
  record_close(connection, code, kept, clean);
  ++server->closed_connections;
}
