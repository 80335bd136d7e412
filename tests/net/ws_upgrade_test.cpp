/*
 * Checks the HTTP part of the WebSocket handshake on plain byte buffers, with no socket or server
 * involved. Valid requests are built by one helper and changed in a single place per case, then
 * passed through a second helper that fixes the path, so a refusal points to the changed part.
 * Other tests compare the written replies byte for byte and try the token rules that the protocol
 * list depends on. The header map is tested inside an entered runtime because it produces runtime
 * values.
 */
#include "net/ws_upgrade.h"

#include <gtest/gtest.h>

#include <string>

#include "support/entered_runtime.h"

namespace {

// The key and accept value of RFC 6455's own example.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The value is the base64 form of the SHA-1 of the key text joined with the protocol's fixed GUID,
// so it depends on the key as written and not on its decoded bytes.
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Gives a valid request with five header lines. The extra text is placed before the blank line
// that ends the head, so it must bring its own line ends.
std::string request(const std::string& extra = "", const std::string& line = "GET /relay HTTP/1.1",
                    const std::string& key = kKey) {
  return line + "\r\nHost: 127.0.0.1:9000\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" +
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n" + extra + "\r\n";
}

// The size is passed along with the data, so a zero byte inside the text does not hide what
// follows it.
bool check(const std::string& text, QsvUpgrade* out, const char* origin = "", const char* required = "") {
  return qsv_check_upgrade(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "/relay", origin,
                           required, out);
}

TEST(WsUpgrade, AcceptsAStrictRequestAndComputesTheAcceptKey) {
  QsvUpgrade out;
  // The offered list loses the blanks and tabs around it, while the spacing between its elements
  // stays as the client sent it.
  ASSERT_TRUE(check(request("Sec-WebSocket-Protocol:  chat ,  superchat\t\r\n"), &out));
  EXPECT_STREQ(out.accept_key, kAccept);
  EXPECT_STREQ(out.offered, "chat ,  superchat");
  // The same out is filled again, so the protocol list of the request before must not survive into
  // this result.
  ASSERT_TRUE(check(request("Origin: http://app\r\n"), &out, "http://app"));
  EXPECT_STREQ(out.offered, "");
  EXPECT_TRUE(check(request("Sec-WebSocket-Protocol: a, chat\r\n"), &out, "", "chat"));
  // This name merely begins like the Upgrade header. It must not be taken for a second one, since
  // a repeated header is refused.
  EXPECT_TRUE(check(request("upgrade-insecure-requests: 1\r\n"), &out));
}

TEST(WsUpgrade, RefusesEveryBreachOfTheRules) {
  std::string lines;
  // With the five lines of the helper this makes exactly 32, the largest number allowed. The table
  // adds one more to go over it.
  for (int i = 0; i < 27; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";  // 5 + 27 = 32 lines
  // Some rows need a closer look. The key ending in R decodes to the same 16 bytes as the one
  // ending in Q, but its unused low bits are not zero. The key ending in AA is 24 characters long
  // and decodes to 18 bytes. The literal with the control byte is split so that b is not read as
  // part of the hex escape, and the one with NUL gives its length of 12, or it would end at the
  // NUL.
  const struct {
    const char* name;
    std::string text;
    const char* origin;
    const char* required;
  } cases[] = {
      {"another path", request("", "GET /other HTTP/1.1"), "", ""},
      {"a query", request("", "GET /relay?x=1 HTTP/1.1"), "", ""},
      {"HTTP/1.0", request("", "GET /relay HTTP/1.0"), "", ""},
      {"POST", request("", "POST /relay HTTP/1.1"), "", ""},
      {"version 8",
       "GET /relay HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "", ""},
      {"key not canonical", request("", "GET /relay HTTP/1.1", "dGhlIHNhbXBsZSBub25jZR=="), "", ""},
      {"key of 16 bytes without padding", request("", "GET /relay HTTP/1.1", "dGhlIHNhbXBsZSBub25jZQAA"), "",
       ""},
      {"key too short", request("", "GET /relay HTTP/1.1", "dGhlIHNhbXBsZQ=="), "", ""},
      {"content length", request("Content-Length: 0\r\n"), "", ""},
      {"transfer encoding", request("Transfer-Encoding: chunked\r\n"), "", ""},
      {"duplicate header", request("host: again\r\n"), "", ""},
      {"33 header lines", request(lines + "X-last: v\r\n"), "", ""},
      {"space before colon", request("X-Bad : v\r\n"), "", ""},
      {"no colon", request("X-Bad\r\n"), "", ""},
      {"empty name", request(": v\r\n"), "", ""},
      {"name of 65", request(std::string(65, 'n') + ": v\r\n"), "", ""},
      {"control byte in value",
       request("X-Bad: a\x01"
               "b\r\n"),
       "", ""},
      {"DEL in value", request("X-Bad: a\x7f\r\n"), "", ""},
      {"value of 2049", request("X-Long: " + std::string(2049, 'v') + "\r\n"), "", ""},
      {"NUL in head", request(std::string("X-Bad: a\0b\r\n", 12)), "", ""},
      {"frame after the head", request() + "\x81\x80", "", ""},
      {"no head end", request().substr(0, request().size() - 2), "", ""},
      {"origin missing", request(), "http://app", ""},
      {"origin differs", request("Origin: http://App\r\n"), "http://app", ""},
      {"empty protocol element", request("Sec-WebSocket-Protocol: a,,b\r\n"), "", ""},
      {"trailing comma", request("Sec-WebSocket-Protocol: a,\r\n"), "", ""},
      {"protocol not a token", request("Sec-WebSocket-Protocol: a b\r\n"), "", ""},
      {"required protocol missing", request("Sec-WebSocket-Protocol: Chat\r\n"), "", "chat"},
      {"required protocol, none offered", request(), "", "chat"},
      {"upgrade not websocket",
       "GET /relay HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "", ""},
      {"connection without upgrade",
       "GET /relay HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: "
       "upgraded\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "", ""},
      {"empty host",
       "GET /relay HTTP/1.1\r\nHost: \r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "", ""},
  };
  QsvUpgrade out;
  // The valid limit is checked first, so that the 33-line row fails for its count and not for the
  // form of the added lines.
  EXPECT_TRUE(check(request(lines), &out)) << "32 lines are allowed";
  for (const auto& c : cases) EXPECT_FALSE(check(c.text, &out, c.origin, c.required)) << c.name;
  // Each padding value has 2000 bytes, below the 2049 refused in the table, and there are few
  // lines. The size of the whole head is what remains to refuse.
  const std::string huge =
      request("X-Pad: " + std::string(2000, 'p') + "\r\n" + "X-Pad2: " + std::string(2000, 'p') +
              "\r\nX-Pad3: " + std::string(2000, 'p') + "\r\nX-Pad4: " + std::string(2000, 'p') + "\r\n");
  EXPECT_GT(huge.size(), QSV_REQUEST_HEAD_MAX);
  EXPECT_FALSE(check(huge, &out));
}

TEST(WsUpgrade, TokensAndTokenLists) {
  EXPECT_TRUE(qsv_token("chat.v2", 7));
  // The 15 characters are the punctuation allowed in a token. A slash and a blank are separators
  // and are refused below.
  EXPECT_TRUE(qsv_token("!#$%&'*+-.^_`|~", 15));
  EXPECT_FALSE(qsv_token("", 0));
  EXPECT_FALSE(qsv_token("a b", 3));
  EXPECT_FALSE(qsv_token("a/b", 3));
  // The last argument chooses whether case is ignored. The Connection header is compared without
  // case, while protocol names keep it: the table refuses Chat where chat is required.
  EXPECT_TRUE(qsv_has_token("keep-alive, Upgrade", "upgrade", true));
  EXPECT_FALSE(qsv_has_token("keep-alive, Upgrade", "upgrade", false));
  // Blanks and tabs around an element are skipped, but the element must match as a whole, so
  // chatty does not count as chat.
  EXPECT_TRUE(qsv_has_token(" \tchat\t ", "chat", false));
  EXPECT_FALSE(qsv_has_token("chatty", "chat", false));
  EXPECT_FALSE(qsv_has_token("", "chat", false));
}

TEST(WsUpgrade, WritesTheReplies) {
  char reply[QSV_REPLY_MAX];
  // The reply is measured by the returned length and not by a terminator. The announced
  // Content-Length of 40 is the size of the JSON body: 20 bytes up to the error's value, 19 for
  // the quoted name and 1 for the closing brace.
  const size_t length = qsv_reject_reply(400, reply);
  EXPECT_EQ(std::string(reply, length),
            "HTTP/1.1 400 Rejected\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 40\r\n\r\n"
            "{\"ok\":false,\"error\":\"INVALID_HANDSHAKE\"}");
  EXPECT_STREQ(qsv_reject_name(404), "NOT_FOUND");
  EXPECT_STREQ(qsv_reject_name(408), "HANDSHAKE_TIMEOUT");
  EXPECT_STREQ(qsv_reject_name(401), "UNAUTHORIZED");
  EXPECT_STREQ(qsv_reject_name(403), "FORBIDDEN");
  // A status without a name of its own falls back to the name used for 400.
  EXPECT_STREQ(qsv_reject_name(429), "INVALID_HANDSHAKE");
  // The reply is written while the arguments are evaluated, before the string is built from the
  // buffer, so writing and reading in one expression is in order. The buffer is used again for
  // each reply.
  EXPECT_EQ(std::string(reply, qsv_accept_reply(kAccept, "", reply)),
            std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: ") +
                kAccept + "\r\n\r\n");
  // A chosen protocol adds one line after the accept key; otherwise the reply has no such header
  // at all.
  EXPECT_EQ(std::string(reply, qsv_accept_reply(kAccept, "chat", reply)),
            std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: ") +
                kAccept + "\r\nSec-WebSocket-Protocol: chat\r\n\r\n");
}

// The map and its keys are runtime values, so the test needs the entered runtime of the base
// fixture.
class WsHeadersMap : public fixture::EnteredRuntime {};

TEST_F(WsHeadersMap, MapsLowerCaseNamesToTrimmedValues) {
  const std::string head =
      "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token:\t abc \r\nbroken line\r\nAfter: x\r\n\r\n";
  fixture::Held map(qsv_headers_map(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  ASSERT_EQ(map.get().kind, YL_VALUE_MAP);
  // The two entries are host and x-token. Reading stops at the line without a colon, so the After
  // header behind it is missing. The request check is stricter and refuses a head with such a
  // line.
  ASSERT_EQ(yl_map_count(map.ptr()), 2u);
  // Names are stored in lower case, so a lookup must use that form whatever the client wrote.
  fixture::Held key(yl_value_string("x-token"));
  const YLValue* value = yl_map_get(map.ptr(), key.ptr());
  ASSERT_NE(value, nullptr);
  // The value is compared by data and length. The tab and blanks around abc in the head must be
  // gone.
  EXPECT_EQ(std::string(yl_value_string_data(value), yl_value_string_length(value)), "abc");
  fixture::Held host(yl_value_string("host"));
  EXPECT_NE(yl_map_get(map.ptr(), host.ptr()), nullptr);
}

}  // namespace
