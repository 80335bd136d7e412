/* WebSocket frame codec (RFC 6455) of the loopback WebSocket server and the WebSocket client: reads the
 * header of a peer's frame against the framing rules (client frames masked, server frames unmasked, no
 * reserved bits, known opcodes, shortest lengths, final control frames of at most 125 bytes, messages
 * within the limit), unmasks payloads, reads close payloads and writes the headers of both sides' own
 * frames (final, shortest length form; masked for the client). Pure functions over caller-owned bytes:
 * no state, no allocation, any thread. */
#ifndef QARVI_NET_WS_FRAME_H
#define QARVI_NET_WS_FRAME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

enum {
  QSV_OPCODE_CONTINUATION = 0,
  QSV_OPCODE_TEXT = 1,
  QSV_OPCODE_BINARY = 2,
  QSV_OPCODE_CLOSE = 8,
  QSV_OPCODE_PING = 9,
  QSV_OPCODE_PONG = 10
};

/* The largest payload of a control frame, and the largest header (2 + 8 length bytes + 4 key bytes). */
#define QSV_CONTROL_PAYLOAD_MAX 125u
#define QSV_FRAME_HEADER_MAX 14u
/* The largest header of a server frame (unmasked). */
#define QSV_SERVER_HEADER_MAX 10u

/* One client frame's header. */
typedef struct QsvFrame {
  uint8_t fin;
  uint8_t opcode;
  uint8_t header_length; /* bytes before the payload, masking key included */
  uint8_t mask[4];
  uint64_t payload_length;
} QsvFrame;

typedef enum QsvFrameStatus {
  QSV_FRAME_INCOMPLETE = 0, /* no rule broken yet; the whole frame has not arrived */
  QSV_FRAME_COMPLETE = 1,   /* header, masking key and payload are all in the bytes */
  QSV_FRAME_INVALID = 2,    /* breaks a framing or sequence rule: close with 1002 */
  QSV_FRAME_TOO_LARGE = 3   /* frame or message above the limit: close with 1009 */
} QsvFrameStatus;

/* Reads the frame at the start of `bytes`. `assembling_opcode` is the opcode of the fragmented message
 * being assembled (1 or 2; 0 when none) and `assembled_length` its bytes so far. The rules are checked
 * as soon as the bytes they need are there, so a frame that breaks one is refused before its payload
 * arrives. *frame is filled for COMPLETE (and as far as read otherwise). */
QsvFrameStatus qsv_frame_read(const uint8_t* bytes, size_t length, uint64_t max_message_bytes,
                              uint8_t assembling_opcode, uint64_t assembled_length, QsvFrame* frame);

/* qsv_frame_read for the frames a server sends a client: every rule the same, but the frame must not be
 * masked (a masked one is INVALID) and header_length counts no masking key. */
QsvFrameStatus qsv_frame_read_unmasked(const uint8_t* bytes, size_t length, uint64_t max_message_bytes,
                                       uint8_t assembling_opcode, uint64_t assembled_length, QsvFrame* frame);

/* XORs payload byte i with key byte i mod 4; applying it twice restores the bytes. */
void qsv_frame_unmask(uint8_t* payload, size_t length, const uint8_t mask[4]);

/* Writes the header of a final, unmasked server frame with the opcode and payload length, the length in
 * its shortest form (7 bits up to 125, 16 bits up to 65535, else 64 bits); answers its size (2, 4 or
 * 10). */
size_t qsv_frame_header(uint8_t opcode, uint64_t payload_length, uint8_t header[QSV_SERVER_HEADER_MAX]);

/* Writes the header of a final client frame masked with `mask`: the server's header followed by the four
 * key bytes; answers its size (6, 8 or 14). */
size_t qsv_frame_header_masked(uint8_t opcode, uint64_t payload_length, const uint8_t mask[4],
                               uint8_t header[QSV_FRAME_HEADER_MAX]);

/* True for the close codes a peer or the program may send: 1000 to 1003, 1007 to 1014, 3000 to 4999. */
bool qsv_close_code_valid(uint32_t code);

typedef enum QsvCloseStatus {
  QSV_CLOSE_OK = 0,
  QSV_CLOSE_INVALID = 1,     /* a 1-byte payload or a code outside qsv_close_code_valid: 1002 */
  QSV_CLOSE_INVALID_UTF8 = 2 /* the reason is not valid UTF-8: 1007 */
} QsvCloseStatus;

/* Reads an unmasked close payload: empty means code 1000 and no reason; otherwise a big-endian code
 * and a UTF-8 reason (at `payload` + 2). *code and *reason_length are set for OK. */
QsvCloseStatus qsv_close_payload_read(const uint8_t* payload, size_t length, uint16_t* code,
                                      size_t* reason_length);

/* The server's UTF-8 rule: the library families' one rule (qfile_utf8_valid). */
bool qsv_utf8(const uint8_t* bytes, size_t length);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
