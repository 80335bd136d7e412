// The web host's WebSocket channel: the handshake answer with the "ready" message, the strict frame
// rules for the page's frames (final, masked, text or control frames only, bounded), the UTF-8 rule of
// text messages, the host's own messages ("shutdown", "shutdown-ack", the error of a host without a
// message handler) and unmasked frames toward the page.
// Ownership: frame headers describe the caller's bytes. The reader and the UTF-8 check are pure; the
// rest runs inside the host's poll pass on its thread.
#ifndef QARVI_WEB_WEB_SOCKET_H
#define QARVI_WEB_WEB_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <string_view>

struct YLWebHost;
struct YLWebClient;

namespace qarvi::web {

inline constexpr uint8_t kOpText = 1;
inline constexpr uint8_t kOpClose = 8;
inline constexpr uint8_t kOpPing = 9;
inline constexpr uint8_t kOpPong = 10;

inline constexpr std::string_view kShutdownMessage = "{\"type\":\"shutdown\"}";
inline constexpr std::string_view kShutdownAck = "{\"type\":\"shutdown-ack\"}";
inline constexpr std::string_view kNoHandlerMessage =
    "{\"type\":\"error\",\"message\":\"No Qarvi bridge routine is configured\"}";

enum class FrameState { kIncomplete, kRefused, kComplete };

struct FrameHeader {
  uint8_t opcode = 0;
  size_t header_length = 0;  // the length field's bytes and the 4-byte masking key included
  uint64_t payload_length = 0;
  size_t frame_length = 0;  // header and payload
};

// Reads the frame at the front of `bytes`. kIncomplete until the length field is there; kRefused for a
// frame the host does not take (opcode other than text, close, ping, pong; a reserved bit; not final;
// unmasked; a control payload over 125 bytes; a payload over `max_message_bytes`; lengths that
// overflow); otherwise kComplete once the whole frame is buffered, kIncomplete before.
FrameState read_frame_header(const uint8_t* bytes, size_t length, uint64_t max_message_bytes,
                             FrameHeader* header);

// True for UTF-8 without a zero byte, overlong forms, surrogates or values above 0x10FFFF.
bool text_message_valid(const uint8_t* bytes, size_t length);

// One final unmasked frame; false when a send fails.
bool send_frame(int socket, uint8_t opcode, const void* payload, size_t length);

// Sends the 101 answer for `key`, turns the slot into a WebSocket and greets the page with "ready".
// False when the answer could not be sent (the caller closes the slot).
bool accept_websocket(YLWebHost* host, YLWebClient* client, std::string_view key);

}  // namespace qarvi::web

#endif
