/*
 * Checks a WebSocket frame codec from both ends: bytes arriving from a client must be masked, and
 * bytes arriving from a server must not be. Tables of hand-written or helper-built frames go
 * through the two readers with the state of any message in progress, and the returned status is
 * compared. Further tests feed the header writer's output back into the reader, compare written
 * headers byte for byte, and decode close payloads. The tests share no mutable state, so their
 * order does not matter.
 */
#include "net/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Caps the whole message and not just one frame: with 999 bytes already assembled, a 1-byte
// continuation passes (1000) and a 2-byte one is too large (1001).
constexpr uint64_t kLimit = 1000;

// A masked client frame with the given first byte and payload (key 1 2 3 4).
Bytes client_frame(uint8_t first, const Bytes& payload) {
  Bytes frame{first};
  const size_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 65535) {
    // 0xFE is the mask bit plus 126, announcing a 16-bit big-endian length. For 300 bytes this
    // appends FE 01 2C; the casts keep the low byte of each value.
    frame.insert(frame.end(), {0xFE, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    // 0xFF is the mask bit plus 127; eight length bytes follow, most significant first.
    frame.push_back(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(n >> shift));
  }
  const uint8_t key[4] = {1, 2, 3, 4};
  frame.insert(frame.end(), key, key + 4);
  // XOR is its own inverse, so applying the same key from the payload's first byte restores the
  // text.
  for (size_t i = 0; i < n; ++i) frame.push_back(payload[i] ^ key[i % 4]);
  return frame;
}

// Drops the parsed frame and returns the status alone; tests that need header fields call the
// reader directly.
QsvFrameStatus read(const Bytes& bytes, uint8_t assembling = 0, uint64_t assembled = 0) {
  QsvFrame frame;
  return qsv_frame_read(bytes.data(), bytes.size(), kLimit, assembling, assembled, &frame);
}

struct FrameCase {
  const char* name;
  Bytes bytes;
  // Zero means no message is open, so a continuation is invalid; nonzero means one is, so a new
  // text or binary frame is invalid while pings and pongs still pass.
  uint8_t assembling;
  // Payload bytes already gathered for the open message, counted towards the limit.
  uint64_t assembled;
  QsvFrameStatus expected;
};

TEST(WsFrame, ReadsClientFramesUnderTheServerRules) {
  // Several rows stop before the key or payload on purpose: a bad or oversized length has to be
  // rejected from the header alone. 03 E9 is 1001 and fails at once, while 03 E8 is 1000 and
  // merely waits for more bytes.
  const FrameCase cases[] = {
      {"text", client_frame(0x81, Bytes(5, 'a')), 0, 0, QSV_FRAME_COMPLETE},
      {"empty binary", client_frame(0x82, {}), 0, 0, QSV_FRAME_COMPLETE},
      {"unmasked", {0x81, 0x01, 'a'}, 0, 0, QSV_FRAME_INVALID},
      {"reserved bit 1", client_frame(0xC1, {}), 0, 0, QSV_FRAME_INVALID},
      {"reserved bit 3", client_frame(0x91, {}), 0, 0, QSV_FRAME_INVALID},
      {"opcode 3", client_frame(0x83, {}), 0, 0, QSV_FRAME_INVALID},
      {"opcode 11", client_frame(0x8B, {}), 0, 0, QSV_FRAME_INVALID},
      {"fragmented ping", client_frame(0x09, {}), 0, 0, QSV_FRAME_INVALID},
      {"ping of 126 bytes", client_frame(0x89, Bytes(126, 0)), 0, 0, QSV_FRAME_INVALID},
      {"16-bit length of 100", {0x82, 0xFE, 0x00, 100}, 0, 0, QSV_FRAME_INVALID},
      {"64-bit length of 65535", {0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 0, 0, QSV_FRAME_INVALID},
      {"64-bit length with top bit", {0x82, 0xFF, 0x80, 0, 0, 0, 0, 1, 0, 0}, 0, 0, QSV_FRAME_INVALID},
      {"one byte over the limit", {0x81, 0xFE, 0x03, 0xE9}, 0, 0, QSV_FRAME_TOO_LARGE},
      {"at the limit, header only", {0x81, 0xFE, 0x03, 0xE8}, 0, 0, QSV_FRAME_INCOMPLETE},
      {"continuation without message", client_frame(0x80, {}), 0, 0, QSV_FRAME_INVALID},
      {"text inside a message", client_frame(0x01, {}), 1, 3, QSV_FRAME_INVALID},
      {"continuation over the limit", client_frame(0x80, Bytes(2, 'x')), 1, 999, QSV_FRAME_TOO_LARGE},
      {"continuation at the limit", client_frame(0x80, Bytes(1, 'x')), 1, 999, QSV_FRAME_COMPLETE},
      {"ping inside a message", client_frame(0x89, {}), 2, 10, QSV_FRAME_COMPLETE},
      {"one byte", {0x81}, 0, 0, QSV_FRAME_INCOMPLETE},
      {"key cut", {0x81, 0x85, 1, 2}, 0, 0, QSV_FRAME_INCOMPLETE},
      {"payload cut", {0x81, 0x85, 1, 2, 3, 4, 'a'}, 0, 0, QSV_FRAME_INCOMPLETE},
  };
  for (const FrameCase& c : cases) EXPECT_EQ(read(c.bytes, c.assembling, c.assembled), c.expected) << c.name;
}

TEST(WsFrame, ReportsHeaderAndUnmasksPayload) {
  const Bytes payload(300, 'q');
  // First byte 0x02 has the final bit clear and the binary opcode. The 300-byte payload needs the
  // 16-bit length, so the header is 2 + 2 + 4 = 8 bytes.
  const Bytes bytes = client_frame(0x02, payload);
  QsvFrame frame;
  // Must be fatal on failure, because the header length read here is used below to find the
  // payload.
  ASSERT_EQ(qsv_frame_read(bytes.data(), bytes.size(), kLimit, 0, 0, &frame), QSV_FRAME_COMPLETE);
  EXPECT_FALSE(frame.fin);
  EXPECT_EQ(frame.opcode, QSV_OPCODE_BINARY);
  EXPECT_EQ(frame.header_length, 8);
  EXPECT_EQ(frame.payload_length, 300u);
  // Copies from the end of the header, since unmasking rewrites its buffer in place and the key
  // must line up with the first payload byte.
  Bytes body(bytes.begin() + frame.header_length, bytes.end());
  qsv_frame_unmask(body.data(), body.size(), frame.mask);
  EXPECT_EQ(body, payload);
}

TEST(WsFrame, ReadsServerFramesUnmaskedUnderTheSameRules) {
  const FrameCase cases[] = {
      {"text", {0x81, 0x02, 'h', 'i'}, 0, 0, QSV_FRAME_COMPLETE},
      {"masked", client_frame(0x81, Bytes(2, 'a')), 0, 0, QSV_FRAME_INVALID},
      {"reserved bit", {0xC1, 0x00}, 0, 0, QSV_FRAME_INVALID},
      {"opcode 3", {0x83, 0x00}, 0, 0, QSV_FRAME_INVALID},
      {"opcode 15", {0x8F, 0x00}, 0, 0, QSV_FRAME_INVALID},
      {"fragmented ping", {0x09, 0x00}, 0, 0, QSV_FRAME_INVALID},
      {"close with 16-bit length", {0x88, 0x7E, 0x00, 0x80}, 0, 0, QSV_FRAME_INVALID},
      {"16-bit length of 125", {0x82, 0x7E, 0x00, 125}, 0, 0, QSV_FRAME_INVALID},
      {"64-bit length of 65535", {0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 0, 0, QSV_FRAME_INVALID},
      {"over the limit before the payload", {0x82, 0x7E, 0x03, 0xE9}, 0, 0, QSV_FRAME_TOO_LARGE},
      {"continuation without message", {0x80, 0x00}, 0, 0, QSV_FRAME_INVALID},
      {"binary inside a message", {0x82, 0x00}, 1, 2, QSV_FRAME_INVALID},
      {"continuation over the limit", {0x80, 0x02, 'a', 'b'}, 2, 999, QSV_FRAME_TOO_LARGE},
      {"payload cut", {0x81, 0x03, 'a'}, 0, 0, QSV_FRAME_INCOMPLETE},
      {"pong inside a message", {0x8A, 0x01, 'p'}, 1, 5, QSV_FRAME_COMPLETE},
  };
  for (const FrameCase& c : cases) {
    QsvFrame frame;
    EXPECT_EQ(
        qsv_frame_read_unmasked(c.bytes.data(), c.bytes.size(), kLimit, c.assembling, c.assembled, &frame),
        c.expected)
        << c.name;
  }
  // A complete header announcing 0x0100 = 256 bytes with no payload yet; there is no key, so the
  // header is 4 bytes.
  const Bytes bytes{0x02, 0x7E, 0x01, 0x00};
  QsvFrame frame;
  ASSERT_EQ(qsv_frame_read_unmasked(bytes.data(), bytes.size(), kLimit, 0, 0, &frame), QSV_FRAME_INCOMPLETE);
  Bytes whole = bytes;
  // Keeps the four header bytes and appends 256 payload bytes, exactly the announced length.
  whole.resize(4 + 256, 'z');
  ASSERT_EQ(qsv_frame_read_unmasked(whole.data(), whole.size(), kLimit, 0, 0, &frame), QSV_FRAME_COMPLETE);
  EXPECT_EQ(frame.header_length, 4);
  EXPECT_EQ(frame.payload_length, 256u);
  EXPECT_FALSE(frame.fin);
}

TEST(WsFrame, ClientHeadersAreMaskedAndReadBackByTheServerRules) {
  const uint8_t key[4] = {9, 8, 7, 6};
  // Both sides of each switch in length form: masked headers take 6 bytes up to 125, 8 up to 65535
  // and 14 from 65536.
  for (const uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull}) {
    uint8_t header[QSV_FRAME_HEADER_MAX];
    const size_t size = qsv_frame_header_masked(QSV_OPCODE_BINARY, length, key, header);
    Bytes frame(header, header + size);
    frame.resize(size + length, 0);
    QsvFrame read;
    // Uses a 1 MiB limit because the two longest payloads exceed kLimit and would be reported as
    // too large.
    ASSERT_EQ(qsv_frame_read(frame.data(), frame.size(), 1u << 20, 0, 0, &read), QSV_FRAME_COMPLETE)
        << length;
    EXPECT_EQ(read.header_length, size) << length;
    EXPECT_EQ(read.payload_length, length);
    EXPECT_EQ(Bytes(read.mask, read.mask + 4), Bytes(key, key + 4));
  }
}

// Compares exact bytes, since a longer form than necessary is one the readers reject: 126 must
// become 126, 0, 126, and 65536 the eight-byte form.
TEST(WsFrame, ServerHeadersUseTheShortestLengthForm) {
  struct Case {
    uint64_t length;
    Bytes header;
  } cases[] = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xFF, 0xFF}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    uint8_t header[QSV_SERVER_HEADER_MAX];
    const size_t size = qsv_frame_header(QSV_OPCODE_TEXT, c.length, header);
    EXPECT_EQ(Bytes(header, header + size), c.header) << c.length;
  }
}

// A close payload is a big-endian code followed by a UTF-8 reason: 0F A0 'b' 'y' 'e' gives 4000
// and a reason of 5 - 2 = 3 bytes. An empty payload reads as 1000, one byte cannot hold a code,
// and a lone C3 is a truncated UTF-8 sequence.
TEST(WsFrame, ReadsClosePayloads) {
  struct Case {
    Bytes payload;
    QsvCloseStatus expected;
    uint16_t code;
    size_t reason_length;
  } cases[] = {
      {{}, QSV_CLOSE_OK, 1000, 0},
      {{0x03}, QSV_CLOSE_INVALID, 0, 0},
      {{0x03, 0xE8}, QSV_CLOSE_OK, 1000, 0},
      {{0x0F, 0xA0, 'b', 'y', 'e'}, QSV_CLOSE_OK, 4000, 3},
      {{0x03, 0xED}, QSV_CLOSE_INVALID, 0, 0},  // 1005 never travels on the wire
      {{0x03, 0xEE}, QSV_CLOSE_INVALID, 0, 0},  // 1006
      {{0x0B, 0xB7}, QSV_CLOSE_INVALID, 0, 0},  // 2999
      {{0x13, 0x88}, QSV_CLOSE_INVALID, 0, 0},  // 5000
      {{0x03, 0xE8, 0xC3}, QSV_CLOSE_INVALID_UTF8, 0, 0},
  };
  for (const Case& c : cases) {
    uint16_t code = 0;
    size_t reason_length = 0;
    EXPECT_EQ(qsv_close_payload_read(c.payload.data(), c.payload.size(), &code, &reason_length), c.expected);
    // The outputs are compared on success alone; the zeros in the failing rows are fillers.
    if (c.expected == QSV_CLOSE_OK) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(reason_length, c.reason_length);
    }
  }
  // Sweeps past 4999 so that both edges of every valid range are crossed, including the gaps 1004
  // to 1006 and 1015 to 2999.
  for (uint32_t code = 0; code < 6000; ++code) {
    const bool valid =
        (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    EXPECT_EQ(qsv_close_code_valid(code), valid) << code;
  }
}

}  // namespace
