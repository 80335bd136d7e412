// The web host's frame reader and text rule over frame bytes: what it waits for, what it refuses and
// where a frame ends.
#include "web/web_socket.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qarvi::web::FrameHeader;
using qarvi::web::FrameState;

// A frame with the given first byte and payload; `masked` sets the mask bit and adds a key.
std::string frame(uint8_t first, const std::string& payload, bool masked = true) {
  // The first byte is taken as given, final bit and opcode together, so cases can also build
  // frames that the protocol forbids.
  std::string bytes(1, static_cast<char>(first));
  const uint8_t mask_bit = masked ? 0x80 : 0;
  const size_t length = payload.size();
  // Up to 125 the length fits into the second byte. Larger ones put 126 or 127 there and follow it
  // with 2 or 8 bytes, highest first: 200 is sent as 126, 0x00, 0xC8.
  if (length <= 125) {
    bytes += static_cast<char>(mask_bit | length);
  } else if (length < 65536) {
    bytes += static_cast<char>(mask_bit | 126);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length);
  } else {
    bytes += static_cast<char>(mask_bit | 127);
    // Widened to 64 bits first, because shifting a 32-bit size_t by 56 would be undefined.
    for (int i = 7; i >= 0; --i) bytes += static_cast<char>(static_cast<uint64_t>(length) >> (8 * i));
  }
  if (masked) bytes += std::string("\x01\x02\x03\x04", 4);
  // The payload is added as it is, not XORed with the key. The cases built with this helper check
  // only the header and the lengths, so the content plays no part.
  return bytes + payload;
}

// Without a header argument the result goes to a scratch object, for cases that look only at the
// state. The default limit of 1000 is what makes 1001 bytes too long.
FrameState read(const std::string& bytes, uint64_t max_message = 1000, FrameHeader* header = nullptr) {
  FrameHeader scratch;
  return qarvi::web::read_frame_header(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       max_message, header != nullptr ? header : &scratch);
}

// The 126-byte ping and close are far below the message limit, so they are refused by the separate
// limit of 125 for control frames. In the overflow check the length is 2^64 - 8; adding a 14-byte
// header would wrap to 6, so a reader that simply added them would see a tiny frame.
TEST(WebSocketFrames, RefusedFrames) {
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"binary", frame(0x82, "abc")},
      {"continuation", frame(0x80, "abc")},
      {"fragmented text", frame(0x01, "abc")},
      {"reserved bit 1", frame(0xC1, "abc")},
      {"reserved bit 2", frame(0xA1, "abc")},
      {"reserved bit 3", frame(0x91, "abc")},
      {"reserved opcode", frame(0x83, "abc")},
      {"unmasked text", frame(0x81, "abc", false)},
      {"ping of 126 bytes", frame(0x89, std::string(126, 'p'))},
      {"close of 126 bytes", frame(0x88, std::string(126, 'c'))},
      {"payload one over the limit", frame(0x81, std::string(1001, 'x'))},
      {"64-bit length beyond everything", std::string("\x81\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.bytes), FrameState::kRefused) << c.label;
  // Even a limit as large as the length cannot let lengths overflow.
  EXPECT_EQ(read(std::string("\x81\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF8", 10), UINT64_MAX),
            FrameState::kRefused);
}

TEST(WebSocketFrames, CompleteFramesAndWhereTheyEnd) {
  const struct {
    const char* label;
    std::string bytes;
    uint8_t opcode;
    // Two fixed bytes, the extended length and four key bytes: 6 for short frames, 2 + 2 + 4 = 8
    // for 16-bit lengths and 2 + 8 + 4 = 14 for 64-bit ones.
    size_t header_length;
    uint64_t payload_length;
  } cases[] = {
      {"short text", frame(0x81, "hello"), 1, 6, 5},
      {"empty text", frame(0x81, ""), 1, 6, 0},
      {"16-bit length", frame(0x81, std::string(200, 'x')), 1, 8, 200},
      {"ping of 125 bytes", frame(0x89, std::string(125, 'p')), 9, 6, 125},
      {"pong", frame(0x8A, ""), 10, 6, 0},
      {"close", frame(0x88, "\x03\xe8"), 8, 6, 2},
      {"text of exactly the limit", frame(0x81, std::string(1000, 'x')), 1, 8, 1000},
  };
  for (const auto& c : cases) {
    FrameHeader header;
    // The extra "next" stands for the start of a following frame. It must change neither the state
    // nor the frame length, which is what tells a caller where to go on reading.
    ASSERT_EQ(read(c.bytes + "next", 1000, &header), FrameState::kComplete) << c.label;
    EXPECT_EQ(header.opcode, c.opcode) << c.label;
    EXPECT_EQ(header.header_length, c.header_length) << c.label;
    EXPECT_EQ(header.payload_length, c.payload_length) << c.label;
    EXPECT_EQ(header.frame_length, c.bytes.size()) << c.label;
    // Every shorter prefix waits.
    for (size_t cut = 0; cut < c.bytes.size(); ++cut)
      EXPECT_EQ(read(c.bytes.substr(0, cut)), FrameState::kIncomplete) << c.label << " cut at " << cut;
  }
  // 70000 does not fit into 16 bits, so this uses the 64-bit form. The limit is raised to match;
  // with the default of 1000 the frame would be refused.
  const std::string large = frame(0x81, std::string(70000, 'y'));
  FrameHeader header;
  ASSERT_EQ(read(large, 70000, &header), FrameState::kComplete);
  EXPECT_EQ(header.header_length, 14u);
  // The extended length ends at byte 10, so 9 bytes leave it one short. The reader must wait and
  // not judge a partly read length.
  EXPECT_EQ(read(large.substr(0, 9), 70000), FrameState::kIncomplete);
}

TEST(WebSocketFrames, TextMessagesMustBeStrictUtf8WithoutZeroBytes) {
  const struct {
    // The valid cases sit on the edges: U+E000 is the first code point after the surrogates and
    // U+10FFFF the last of all. The invalid ones cross them: \xf4\x90 starts above U+10FFFF,
    // \xed\xa0\x80 is a surrogate, and \xc0\xaf and \xe0\x80\xaf are longer spellings of "/".
    // Sequences cut short fail too, and an error after valid text still rejects the whole message.
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii {\"type\":1}", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xee\x80\x80", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {std::string("a\0b", 3), false},
      {"\x80", false},
      {"\xbf", false},
      {"\xc0\xaf", false},
      {"\xc1\xbf", false},
      {"\xe0\x80\xaf", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xed\xa0\x80", false},
      {"\xed\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3", false},
      {"\xe2\x82", false},
      {"\xc3\x41", false},
      {"ok\xc3\xa9then\xe2\x28\xa1", false},
  };
  for (const auto& c : cases) {
    // The length is passed along, so a zero byte inside the text is examined and does not end it.
    EXPECT_EQ(
        qarvi::web::text_message_valid(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
        c.valid)
        << testing::PrintToString(c.bytes);
  }
}

}  // namespace
