// WebSocket frame codec: peer frame headers for the loopback server (masked client frames) and the
// client (unmasked server frames), masking, close payloads and both sides' own frame headers.
#include "net/ws_frame.h"

#include "builtins/library/file_builtins.h"

namespace {

// Turns WebSocket frame headers into QsvFrame values and back, and judges close payloads. Both
// public readers go through read_frame, which checks the first two bytes, lets read_length work
// out the payload length, then applies the message limits before it looks for the masking key and
// payload. Nothing is kept between calls, so the caller passes in the progress of a fragmented
// message and reads again from the frame's start when more bytes have arrived.
constexpr uint8_t kFin = 0x80;
constexpr uint8_t kReserved = 0x70;
constexpr uint8_t kOpcode = 0x0F;
constexpr uint8_t kMasked = 0x80;
constexpr uint8_t kLength = 0x7F;

// Accepts 0 to 2 and 8 to 10; the protocol reserves 3 to 7 and 11 to 15.
bool known_opcode(uint8_t opcode) {
  return opcode <= QSV_OPCODE_BINARY || (opcode >= QSV_OPCODE_CLOSE && opcode <= QSV_OPCODE_PONG);
}

bool is_control(uint8_t opcode) {
  return opcode >= QSV_OPCODE_CLOSE;
}

// The first byte ends up highest: 0x01 0x2C gives 1 * 256 + 44 = 300. The result holds at most 8
// bytes.
uint64_t big_endian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Reads the payload length at bytes[1..]: INCOMPLETE until the extended length is there.
QsvFrameStatus read_length(const uint8_t* bytes, size_t length, bool control, QsvFrame* frame,
                           size_t* length_bytes) {
  const uint8_t short_length = bytes[1] & kLength;
  if (short_length < 126) {
    if (control && !frame->fin) return QSV_FRAME_INVALID;
    frame->payload_length = short_length;
    *length_bytes = 0;
    return QSV_FRAME_COMPLETE;
  }
  const size_t extended = short_length == 126 ? 2 : 8;
  if (length < 2 + extended) return QSV_FRAME_INCOMPLETE;
  const uint64_t value = big_endian(bytes + 2, extended);
  if (control) return QSV_FRAME_INVALID;
  // Each length has one accepted form: 125 in two bytes or 65535 in eight is refused, while 126
  // and 65536 are the smallest that pass. The eight-byte form must also leave its top bit clear.
  if (extended == 2 && value <= 125) return QSV_FRAME_INVALID;
  if (extended == 8 && ((value >> 63) != 0 || value <= 65535)) return QSV_FRAME_INVALID;
  frame->payload_length = value;
  *length_bytes = extended;
  return QSV_FRAME_COMPLETE;
}

// The frame at the start of `bytes`; `masked` says whether the peer must mask (a client) or must not.
QsvFrameStatus read_frame(const uint8_t* bytes, size_t length, uint64_t max_message_bytes,
                          uint8_t assembling_opcode, uint64_t assembled_length, bool masked,
                          QsvFrame* frame) {
  *frame = QsvFrame{};
  if (length < 2) return QSV_FRAME_INCOMPLETE;
  frame->fin = (bytes[0] & kFin) != 0;
  frame->opcode = bytes[0] & kOpcode;
  if ((bytes[0] & kReserved) != 0 || ((bytes[1] & kMasked) != 0) != masked || !known_opcode(frame->opcode))
    return QSV_FRAME_INVALID;
  const bool control = is_control(frame->opcode);
  size_t length_bytes = 0;
  const QsvFrameStatus length_status = read_length(bytes, length, control, frame, &length_bytes);
  if (length_status != QSV_FRAME_COMPLETE) return length_status;
  // Control frames skip the limit and sequence checks, so a ping may arrive between the fragments
  // of a message.
  if (!control) {
    if (frame->payload_length > max_message_bytes) return QSV_FRAME_TOO_LARGE;
    const bool continuation = frame->opcode == QSV_OPCODE_CONTINUATION;
    // A continuation needs a message under assembly; a new text or binary frame needs none.
    if (continuation != (assembling_opcode != 0)) return QSV_FRAME_INVALID;
    // Subtracting avoids an overflowing sum, but needs assembled_length to be at most
    // max_message_bytes. With a limit of 1000 and 900 assembled, a fragment of 100 passes and one
    // of 101 is too large.
    if (continuation && frame->payload_length > max_message_bytes - assembled_length)
      return QSV_FRAME_TOO_LARGE;
  }
  frame->header_length = static_cast<uint8_t>(2 + length_bytes + (masked ? 4 : 0));
  if (length < frame->header_length) return QSV_FRAME_INCOMPLETE;
  if (masked)
    for (size_t i = 0; i < 4; ++i) frame->mask[i] = bytes[2 + length_bytes + i];
  // The header check above keeps this subtraction from wrapping. Bytes beyond the payload are left
  // for the next read.
  if (length - frame->header_length < frame->payload_length) return QSV_FRAME_INCOMPLETE;
  return QSV_FRAME_COMPLETE;
}

}  // namespace

extern "C" QsvFrameStatus qsv_frame_read(const uint8_t* bytes, size_t length, uint64_t max_message_bytes,
                                         uint8_t assembling_opcode, uint64_t assembled_length,
                                         QsvFrame* frame) {
  return read_frame(bytes, length, max_message_bytes, assembling_opcode, assembled_length, true, frame);
}

extern "C" QsvFrameStatus qsv_frame_read_unmasked(const uint8_t* bytes, size_t length,
                                                  uint64_t max_message_bytes, uint8_t assembling_opcode,
                                                  uint64_t assembled_length, QsvFrame* frame) {
  return read_frame(bytes, length, max_message_bytes, assembling_opcode, assembled_length, false, frame);
}

// The key index restarts at 0 on each call, so a payload handled in pieces must be split at
// multiples of four bytes.
extern "C" void qsv_frame_unmask(uint8_t* payload, size_t length, const uint8_t mask[4]) {
  for (size_t i = 0; i < length; ++i) payload[i] ^= mask[i & 3];
}

extern "C" size_t qsv_frame_header(uint8_t opcode, uint64_t payload_length,
                                   uint8_t header[QSV_SERVER_HEADER_MAX]) {
  header[0] = static_cast<uint8_t>(kFin | (opcode & kOpcode));
  if (payload_length <= 125) {
    header[1] = static_cast<uint8_t>(payload_length);
    return 2;
  }
  const size_t extended = payload_length <= 65535 ? 2 : 8;
  header[1] = extended == 2 ? 126 : 127;
  // Writes the highest byte first: for 300 the marker 126 is followed by 300 >> 8 = 1 and then 44.
  for (size_t i = 0; i < extended; ++i)
    header[2 + i] = static_cast<uint8_t>(payload_length >> (8 * (extended - 1 - i)));
  return 2 + extended;
}

extern "C" size_t qsv_frame_header_masked(uint8_t opcode, uint64_t payload_length, const uint8_t mask[4],
                                          uint8_t header[QSV_FRAME_HEADER_MAX]) {
  const size_t size = qsv_frame_header(opcode, payload_length, header);
  // Only the top bit changes, so a length byte of 126 becomes 0xFE. The key then follows the
  // length bytes, at offset 2, 4 or 10.
  header[1] |= kMasked;
  for (size_t i = 0; i < 4; ++i) header[size + i] = mask[i];
  return size + 4;
}

extern "C" bool qsv_close_code_valid(uint32_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

extern "C" QsvCloseStatus qsv_close_payload_read(const uint8_t* payload, size_t length, uint16_t* code,
                                                 size_t* reason_length) {
  if (length == 0) {
    *code = 1000;
    *reason_length = 0;
    return QSV_CLOSE_OK;
  }
  if (length == 1) return QSV_CLOSE_INVALID;
  // The bytes 0x03 0xE8 read as 1000. The code is judged before the reason, so a payload wrong in
  // both answers QSV_CLOSE_INVALID.
  const uint32_t value = static_cast<uint32_t>(big_endian(payload, 2));
  if (!qsv_close_code_valid(value)) return QSV_CLOSE_INVALID;
  if (!qsv_utf8(payload + 2, length - 2)) return QSV_CLOSE_INVALID_UTF8;
  *code = static_cast<uint16_t>(value);
  *reason_length = length - 2;
  return QSV_CLOSE_OK;
}

extern "C" bool qsv_utf8(const uint8_t* bytes, size_t length) {
  return qfile_utf8_valid(reinterpret_cast<const char*>(bytes), length);
}
