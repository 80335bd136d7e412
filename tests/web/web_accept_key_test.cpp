// The web host's own SHA-1 and Base64 against the vectors of their standards, and the WebSocket accept
// value they make.
#include "web/web_accept_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using qarvi::web::Sha1;
using qarvi::web::Sha1Digest;

std::string hex(const Sha1Digest& digest) {
  std::string text;
  char pair[3];
  for (uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02X", byte);
    text += pair;
  }
  return text;
}

std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The four tests of RFC 3174, plus the empty message and lengths around the padding boundary.
TEST(WebAcceptKey, Sha1MatchesTheStandardVectors) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
      {repeated("01234567", 80), "DEA356A2CDDD90C7A7ECEDC5EBB563934F460452"},
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {std::string(55, 'x'), "CEF734BA81A024479E09EB5A75B6DDAE62E6ABF1"},
      {std::string(56, 'x'), "901305367C259952F4E7AF8323F480D59F81335B"},
      {std::string(64, 'x'), "BB2FA3EE7AFB9F54C6DFB5D021F14B1FFE40C163"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(qarvi::web::sha1(c.message)), c.digest) << c.message.size() << " bytes";
    // The same bytes in uneven pieces that straddle block boundaries.
    Sha1 pieces;
    for (size_t i = 0; i < c.message.size(); i += 7)
      pieces.update(c.message.data() + i, std::min<size_t>(7, c.message.size() - i));
    EXPECT_EQ(hex(pieces.finish()), c.digest) << c.message.size() << " bytes in pieces";
  }
}

// The test vectors of RFC 4648, section 10.
TEST(WebAcceptKey, Base64MatchesTheStandardVectors) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    char out[16];
    const size_t length = qarvi::web::base64_encode(c.bytes, std::strlen(c.bytes), out);
    EXPECT_EQ(std::string(out, length), c.text) << c.bytes;
    EXPECT_EQ(out[length], '\0');
  }
  const unsigned char high[] = {0xFB, 0xFF, 0xBF};
  char out[8];
  qarvi::web::base64_encode(high, sizeof high, out);
  EXPECT_STREQ(out, "+/+/");
}

TEST(WebAcceptKey, AcceptValueOfTheWebSocketStandardExample) {
  EXPECT_STREQ(qarvi::web::websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ==").data(),
               "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
