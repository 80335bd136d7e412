// The web host's WebSocket handshake, frame reader and page messages.
#include "web/web_socket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/web_accept_key.h"
#include "web/web_host_internal.h"

namespace qarvi::web {

namespace {

// Runs the WebSocket side of one client slot, working on the bytes in its receive buffer.
// accept_websocket answers the handshake and empties the buffer; after that handle_websocket walks
// the buffered bytes, read_frame_header judges each frame, and handle_frame unmasks it and acts on
// its opcode, with handle_text passing page text on to the host's message handler. A MessageResult
// travels back up and decides whether the slot stays open. A frame can close its own slot, so the
// loop checks for that before it touches the buffer again.
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kReadyMessageLimit = 768;
// Caps only the trace line; the handler still gets the whole message. The cap also keeps the
// precision of "%.*s" within an int.
constexpr int kTracedMessageBytes = 240;

// Most significant byte first: 01 00 gives 256. Up to 8 bytes fit in the result.
uint64_t read_big_endian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// The value of the continuation bytes after a lead byte, or -1 when they break the rules.
long decode_sequence(const uint8_t* bytes, size_t length, size_t* index) {
  const uint8_t lead = bytes[*index];
  size_t count;
  long value, minimum;
  // C0 and C1 could only start overlong forms of values below 0x80, and a lead above F4 would pass
  // 0x10FFFF, so neither has a branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return -1;
  }
  // All continuation bytes must be present: with length 3 and a three-byte lead at index 1, 3 - 1
  // = 2 is not more than 2, so the sequence is refused before reading past the end.
  if (length - *index <= count) return -1;
  for (size_t i = 1; i <= count; ++i) {
    const uint8_t next = bytes[*index + i];
    if (next < 0x80 || next > 0xBF) return -1;
    value = value << 6 | (next & 0x3F);
  }
  *index += count;
  // The minimum catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800. ED A0 80 decodes to 0xD800, a surrogate.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  return value;
}

// The payload after the masking key, unmasked into a new NUL-terminated copy.
char* unmask_payload(const uint8_t* frame, const FrameHeader& header) {
  // The size cannot wrap, because read_frame_header keeps the payload length well below SIZE_MAX.
  // An empty payload still gets one byte for the NUL. The caller frees the copy.
  char* message = static_cast<char*>(std::malloc(header.payload_length + 1));
  if (message == nullptr) return nullptr;
  // header_length includes the key, so the key is the header's last four bytes: bytes 2 to 5 of a
  // short frame.
  const uint8_t* key = frame + header.header_length - 4;
  const uint8_t* payload = frame + header.header_length;
  for (size_t i = 0; i < header.payload_length; ++i) message[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  message[header.payload_length] = '\0';
  return message;
}

// The greeting is best effort: a failed allocation, an overlong name or a failed send is dropped
// here, and accept_websocket still returns true.
void send_ready(YLWebHost* host, YLWebClient* client) {
  char* name = yl_web_internal_json_string(host->application_name, std::strlen(host->application_name));
  if (name == nullptr) return;
  char ready[kReadyMessageLimit];
  const int length =
      std::snprintf(ready, sizeof ready, "{\"type\":\"ready\",\"bridge\":\"1.0\",\"application\":%s}", name);
  std::free(name);
  // snprintf returns the length it needed, so 768 or more means the text was cut; it is then not
  // sent, since the page would get broken JSON.
  if (length > 0 && static_cast<size_t>(length) < sizeof ready) {
    send_frame(client->socket, kOpText, ready, static_cast<size_t>(length));
  }
}

// Why a handler's failure closed the connection: its own error, or its status when it filled none.
void take_handler_failure(YLWebStatus status, YLWebError* error) {
  if (error->status == YL_WEB_OK) error->status = status;
}

// Both failures close the slot, but only kRejected is traced, because only it comes with a filled
// error.
enum class MessageResult { kHandled, kSendFailed, kRejected };

// One text message of the page: the UTF-8 rule, the shutdown message, then the message handler.
MessageResult handle_text(YLWebHost* host, YLWebClient* client, const char* message, size_t length,
                          YLWebError* error) {
  // This comes first so that the trace and the handler see only valid text. As zero bytes are
  // refused, the NUL-terminated message also has the same length as a C string.
  if (!text_message_valid(reinterpret_cast<const uint8_t*>(message), length)) {
    yl_web_internal_error_set(error, YL_WEB_PROTOCOL_ERROR, "YLW8006",
                              "only UTF-8 text WebSocket messages are supported");
    return MessageResult::kRejected;
  }
  trace(host, "web message: %.*s",
        length < kTracedMessageBytes ? static_cast<int>(length) : kTracedMessageBytes, message);
  // The comparison is byte for byte: the same JSON with an extra space goes to the message handler
  // instead.
  if (std::string_view(message, length) == kShutdownMessage) {
    // The acknowledgement goes out before the stop is requested; if it cannot be sent, the slot
    // closes and the host is not asked to stop.
    if (!send_frame(client->socket, kOpText, kShutdownAck.data(), kShutdownAck.size()))
      return MessageResult::kSendFailed;
    host->stop_requested = true;
    return MessageResult::kHandled;
  }
  // Set before the handler is looked up, so a page also counts as talking on a host without one.
  // The shutdown message has returned by now and does not count.
  host->page_talked = true;
  host->reconnect_deadline_ms = 0;
  if (host->message_handler == nullptr) {
    const bool sent = send_frame(client->socket, kOpText, kNoHandlerMessage.data(), kNoHandlerMessage.size());
    return sent ? MessageResult::kHandled : MessageResult::kSendFailed;
  }
  char* response = nullptr;
  size_t response_length = 0;
  // The message is freed once handle_frame is done, so a handler that needs it longer must copy
  // it. The response comes back owned by this method and must be from malloc, as std::free
  // releases it.
  const YLWebStatus status =
      host->message_handler(host->user_data, message, length, &response, &response_length, error);
  MessageResult result = MessageResult::kHandled;
  // The status is judged first: a response that comes with a failure is not sent, only freed
  // below.
  if (status != YL_WEB_OK) {
    take_handler_failure(status, error);
    result = MessageResult::kRejected;
  } else if (response == nullptr) {
    yl_web_internal_error_set(error, YL_WEB_BRIDGE_ERROR, "YLW8009",
                              "web message handler returned no response");
    result = MessageResult::kRejected;
  } else if (!send_frame(client->socket, kOpText, response, response_length)) {
    result = MessageResult::kSendFailed;
  }
  std::free(response);
  return result;
}

// One whole frame; kHandled also for a close frame, after which the slot is gone (*closed is set).
MessageResult handle_frame(YLWebHost* host, YLWebClient* client, const uint8_t* frame,
                           const FrameHeader& header, YLWebError* error, bool* closed) {
  char* payload = unmask_payload(frame, header);
  if (payload == nullptr) {
    yl_web_internal_error_set(error, YL_WEB_INTERNAL_ERROR, "YLW8013", "cannot allocate WebSocket message");
    return MessageResult::kRejected;
  }
  // Every complete frame that could be unmasked counts as activity, pings and pongs included.
  host->last_activity_ms = now_ms();
  const size_t length = header.payload_length;
  MessageResult result = MessageResult::kHandled;
  switch (header.opcode) {
    case kOpClose:
      // The peer's close payload is echoed back. The result is ignored because the slot closes
      // either way; the payload is a separate copy and outlives it.
      send_frame(client->socket, kOpClose, payload, length);
      close_slot(host, client);
      *closed = true;
      break;
    case kOpPing:
      if (!send_frame(client->socket, kOpPong, payload, length)) result = MessageResult::kSendFailed;
      break;
    case kOpText:
      result = handle_text(host, client, payload, length, error);
      break;
    // Only a pong gets here, since read_frame_header refuses other opcodes; it needs no answer.
    default:
      break;
  }
  std::free(payload);
  return result;
}

}  // namespace

FrameState read_frame_header(const uint8_t* bytes, size_t length, uint64_t max_message_bytes,
                             FrameHeader* header) {
  if (length < 2) return FrameState::kIncomplete;
  const uint8_t first = bytes[0];
  const uint8_t second = bytes[1];
  size_t field_length = 2;
  uint64_t payload_length = second & 0x7F;
  // 126 and 127 are markers, not lengths: 2 or 8 length bytes follow. 7E 01 00 after masking off
  // the top bit means 256.
  if (payload_length == 126) {
    field_length = 4;
  } else if (payload_length == 127) {
    field_length = 10;
  }
  if (length < field_length) return FrameState::kIncomplete;
  if (field_length > 2) payload_length = read_big_endian(bytes + 2, field_length - 2);
  const uint8_t opcode = first & 0x0F;
  const bool known = opcode == kOpText || opcode == kOpClose || opcode == kOpPing || opcode == kOpPong;
  const bool control = opcode >= kOpClose;
  // These tests run as soon as the length field is there, so an oversized frame is refused without
  // waiting for its payload. Opcode 0 is not known, which rules out continuation frames. The last
  // test keeps frame_length from wrapping.
  if (!known || (first & 0x70) != 0 || (first & 0x80) == 0 || (second & 0x80) == 0 ||
      (control && payload_length > kMaxControlPayload) || payload_length > max_message_bytes ||
      payload_length > SIZE_MAX - field_length - 4) {
    return FrameState::kRefused;
  }
  header->opcode = opcode;
  header->header_length = field_length + 4;
  header->payload_length = payload_length;
  header->frame_length = header->header_length + static_cast<size_t>(payload_length);
  // A masked two-byte text needs 2 + 4 + 2 = 8 bytes; with 7 buffered it is incomplete, although
  // the header is already filled in.
  return length < header->frame_length ? FrameState::kIncomplete : FrameState::kComplete;
}

bool text_message_valid(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] == 0) return false;
    // decode_sequence leaves i on the sequence's last byte, and the loop's ++i then steps to the
    // next character.
    if (bytes[i] >= 0x80 && decode_sequence(bytes, length, &i) < 0) return false;
  }
  return true;
}

bool send_frame(int socket, uint8_t opcode, const void* payload, size_t length) {
  uint8_t head[10];
  size_t head_length = 2;
  head[0] = static_cast<uint8_t>(0x80 | opcode);
  // The shortest length form is chosen: 125 fits in the second byte, while 300 is sent as 126, 1,
  // 44.
  if (length <= 125) {
    head[1] = static_cast<uint8_t>(length);
  } else if (length < 65536) {
    head[1] = 126;
    head[2] = static_cast<uint8_t>(length >> 8);
    head[3] = static_cast<uint8_t>(length);
    head_length = 4;
  } else {
    head[1] = 127;
    // Widening to 64 bits first keeps the shift by 56 defined where size_t has 32 bits.
    for (int i = 0; i < 8; ++i)
      head[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (56 - 8 * i));
    head_length = 10;
  }
  // Header and payload share one deadline, so the second send gets only the time the first left
  // over.
  const uint64_t deadline = send_deadline();
  return send_all(socket, head, head_length, deadline) && send_all(socket, payload, length, deadline);
}

bool accept_websocket(YLWebHost* host, YLWebClient* client, std::string_view key) {
  const AcceptValue accept = websocket_accept_value(key);
  char reply[256];
  const int length = std::snprintf(reply, sizeof reply,
                                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                   "Upgrade\r\nSec-WebSocket-Accept: %s\r\nCache-Control: no-store\r\n\r\n",
                                   accept.data());
  // The slot is changed only after the answer has gone out; on failure it is still an ordinary
  // HTTP slot.
  if (!send_all(client->socket, reply, static_cast<size_t>(length), send_deadline())) return false;
  client->websocket = true;
  client->deadline_ms = 0;
  // The HTTP request is dropped from the buffer so that handle_websocket finds a frame header at
  // its start.
  client->length = 0;
  client->buffer[0] = '\0';
  host->reconnect_deadline_ms = 0;
  send_ready(host, client);
  trace(host, "WebSocket client connected");
  return true;
}

void handle_websocket(YLWebHost* host, YLWebClient* client) {
  YLWebError error;
  yl_web_error_init(&error);
  size_t offset = 0;
  MessageResult result = MessageResult::kHandled;
  // One read may hold several frames, so the loop runs until fewer than two bytes, or only part of
  // a frame, are left.
  while (client->length - offset >= 2) {
    const auto* frame = reinterpret_cast<const uint8_t*>(client->buffer + offset);
    FrameHeader header;
    const FrameState state =
        read_frame_header(frame, client->length - offset, host->config.max_message_bytes, &header);
    if (state == FrameState::kIncomplete) break;
    if (state == FrameState::kRefused) {
      yl_web_internal_error_set(&error, YL_WEB_PROTOCOL_ERROR, "YLW8006",
                                "invalid or oversized WebSocket frame");
      result = MessageResult::kRejected;
      break;
    }
    bool closed = false;
    result = handle_frame(host, client, frame, header, &error, &closed);
    // A close frame, or a handler that stopped the host, has already freed the slot.
    if (closed || client->socket < 0) {
      // The slot is gone, so neither the result nor the buffer may be used; only the error is left
      // to release.
      yl_web_error_free(&error);
      return;
    }
    if (result != MessageResult::kHandled) break;
    offset += header.frame_length;
  }
  if (result == MessageResult::kRejected) {
    trace(host, "client rejected (%s): %s", error.code[0] != '\0' ? error.code : "YLW8006",
          error.message != nullptr ? error.message : yl_web_status_name(error.status));
  }
  yl_web_error_free(&error);
  if (result != MessageResult::kHandled) {
    close_slot(host, client);
    return;
  }
  // The unfinished frame moves to the front for the next read to complete: with 20 bytes buffered
  // and 12 consumed, 8 move. The ranges may overlap, hence memmove.
  std::memmove(client->buffer, client->buffer + offset, client->length - offset);
  client->length -= offset;
  client->buffer[client->length] = '\0';
}

}  // namespace qarvi::web
