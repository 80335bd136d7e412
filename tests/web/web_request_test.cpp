// The web host's request rules as decisions over request bytes: method, target, Host, token prefix,
// query, path rules, health and WebSocket upgrade, in the order the host checks them; header lookup,
// content types, the answer header block and the JSON string encoder.
#include "web/web_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "web/web_host.h"

namespace {

using qarvi::web::RequestAction;
using qarvi::web::RequestContext;
using qarvi::web::RequestDecision;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 66 bytes: the 64 of the token and two slashes. The length cases below subtract this size to
// reach an exact target length.
const std::string kPrefix = "/" + kToken + "/";

// Fixes the host's side for all cases: port 8080, the token, index.html as the answer to an empty
// path, and a request limit of 65536 bytes. No socket is involved, so each case depends on its
// bytes alone.
RequestDecision decide(const std::string& request) {
  const RequestContext context{8080, kToken, "index.html", 65536};
  return qarvi::web::decide_request(request, context);
}

// Passing headers replaces the default Host line and does not add to it, so a case with its own
// headers must bring its own Host or be rejected for lacking one.
std::string get(const std::string& target, const std::string& headers = "Host: 127.0.0.1:8080\r\n") {
  return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

// What a decision comes to, as one text: "wait", "close", "health", "upgrade <key>", "refuse upgrade",
// "asset <path>" or "<status> <body>".
std::string outcome(const RequestDecision& decision) {
  // There is no default label, so a compiler that checks enum switches can point out an action
  // added later. The return after the switch covers values outside the enum.
  switch (decision.action) {
    case RequestAction::kWait:
      return "wait";
    case RequestAction::kClose:
      return "close";
    case RequestAction::kHealth:
      return "health";
    case RequestAction::kRefuseUpgrade:
      return "refuse upgrade";
    case RequestAction::kUpgrade:
      return "upgrade " + std::string(decision.websocket_key);
    case RequestAction::kAsset:
      return "asset " + std::string(decision.asset_path);
    case RequestAction::kAnswer:
      // The body keeps its final newline, which is why the expected texts end in one.
      return std::to_string(decision.answer.status) + " " + std::string(decision.answer.body);
  }
  return "?";
}

// Origin is left out so that each case can add its own, and using these headers alone tests a
// missing one. "Connection: keep-alive, Upgrade" makes sure that the word is found inside a list.
const std::string kUpgradeHeaders =
    "Host: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// Several cases break two rules at once to fix the order of checks. "GETS" without a Host gives
// 405, not 403, so the method comes first; "/nothing" with a foreign Host gives 403, not 404, so
// Host comes before the token. Swapping two checks in the host would change these answers.
TEST(WebRequest, DecisionsFollowTheRulesInOrder) {
  // Lengths are tested on both sides of the limit. With the 66-byte prefix, 4029 letters make a
  // target of 4095 bytes, which is accepted; one more makes 4096 and closes the connection. At
  // 65537 bytes the request gets 413 although its headers never ended, so the size check must come
  // before waiting for more.
  const struct {
    // Header names ignore case but Host values do not: "host:localhost:8080" passes and
    // "LOCALHOST:8080" fails. The query is cut at "?" before the path is checked, so
    // "app.js?v=2#x" is accepted while "a#b" is not. Percent signs are refused and never decoded,
    // so "..%2fsecret" cannot turn into a path with "..".
    std::string request;
    // Written in the form that outcome() produces. The WebSocket path without upgrade headers is
    // expected as an ordinary asset; only a request that asks for an upgrade can be refused one.
    std::string outcome;
  } cases[] = {
      // Method and request line.
      {get(kPrefix), "asset index.html"},
      {"get " + kPrefix + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "asset index.html"},
      {"POST " + kPrefix + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "405 Only GET is supported\n"},
      {"HEAD " + kPrefix + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "405 Only GET is supported\n"},
      {"GETS " + kPrefix + " HTTP/1.1\r\n\r\n", "405 Only GET is supported\n"},
      {"GET  HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "close"},
      {"GET " + kPrefix + "\r\nHost: 127.0.0.1:8080\r\n\r\n", "close"},
      // Host, checked before the token.
      {get(kPrefix, "Host: 127.0.0.1:8080 \r\n"), "asset index.html"},
      {get(kPrefix, "host:localhost:8080\r\n"), "asset index.html"},
      {get(kPrefix, "Host: LOCALHOST:8080\r\n"), "403 Host header rejected\n"},
      {get(kPrefix, "Host: 127.0.0.1:8081\r\n"), "403 Host header rejected\n"},
      {get(kPrefix, "Host: 127.0.0.1\r\n"), "403 Host header rejected\n"},
      {get(kPrefix, "X-Host: 127.0.0.1:8080\r\n"), "403 Host header rejected\n"},
      {get("/nothing", "Host: evil.example:8080\r\n"), "403 Host header rejected\n"},
      // Target length and token prefix.
      {get(kPrefix + std::string(4095 - kPrefix.size(), 'a')),
       "asset " + std::string(4095 - kPrefix.size(), 'a')},
      {get(kPrefix + std::string(4096 - kPrefix.size(), 'a')), "close"},
      {get("/" + kToken), "404 Not found\n"},
      {get("/x" + kToken.substr(1) + "/"), "404 Not found\n"},
      {get("/0123456789ABCDEF" + kToken.substr(16) + "/"), "404 Not found\n"},
      {get("/"), "404 Not found\n"},
      // Query, entry asset, path rules.
      {get(kPrefix + "?x=1"), "asset index.html"},
      {get(kPrefix + "app.js?v=2#x"), "asset app.js"},
      {get(kPrefix + "dir/"), "asset dir/"},
      {get(kPrefix + "img/logo.png"), "asset img/logo.png"},
      {get(kPrefix + "caf\xc3\xa9.txt"), "asset caf\xc3\xa9.txt"},
      {get(kPrefix + "a/../b"), "400 Invalid asset path\n"},
      {get(kPrefix + "a/./b"), "400 Invalid asset path\n"},
      {get(kPrefix + ".."), "400 Invalid asset path\n"},
      {get(kPrefix + "a//b"), "400 Invalid asset path\n"},
      {get(kPrefix + "dir//"), "400 Invalid asset path\n"},
      {get(kPrefix + "/etc/passwd"), "400 Invalid asset path\n"},
      {get(kPrefix + "a%20b"), "400 Invalid asset path\n"},
      {get(kPrefix + "..%2fsecret"), "400 Invalid asset path\n"},
      {get(kPrefix + "a\\b"), "400 Invalid asset path\n"},
      {get(kPrefix + "a#b"), "400 Invalid asset path\n"},
      {get(kPrefix + "a\x7f"), "400 Invalid asset path\n"},
      {get(kPrefix + "a\tb"), "400 Invalid asset path\n"},
      // Health and the WebSocket path.
      {get(kPrefix + "__qarvi/health"), "health"},
      {get(kPrefix + "__ylang/health?probe=1"), "health"},
      {get(kPrefix + "__qarvi/ws"), "asset __qarvi/ws"},
      {get(kPrefix + "__qarvi/ws", kUpgradeHeaders + "Origin: http://127.0.0.1:8080\r\n"),
       "upgrade dGhlIHNhbXBsZSBub25jZQ=="},
      {get(kPrefix + "__ylang/ws", kUpgradeHeaders + "Origin: http://localhost:8080\r\n"),
       "upgrade dGhlIHNhbXBsZSBub25jZQ=="},
      {get(kPrefix + "__qarvi/ws", kUpgradeHeaders + "Origin: http://localhost:9999\r\n"), "refuse upgrade"},
      {get(kPrefix + "__qarvi/ws", kUpgradeHeaders + "Origin: http://evil.example\r\n"), "refuse upgrade"},
      {get(kPrefix + "__qarvi/ws", kUpgradeHeaders), "refuse upgrade"},
      // Size and completeness.
      {"GET " + kPrefix + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n", "wait"},
      {"GET", "wait"},
      {std::string(65537, 'a'), "413 Request too large\n"},
  };
  // Only the first 120 bytes are printed on failure, because some requests run to thousands of
  // bytes.
  for (const auto& c : cases) EXPECT_EQ(outcome(decide(c.request)), c.outcome) << c.request.substr(0, 120);
}

TEST(WebRequest, HandshakeNeedsAKeyOfSixteenToOneHundredTwentyEightBytesAndVersionThirteen) {
  const std::string origin = "Origin: http://127.0.0.1:8080\r\n";
  // "WebSocket" and "upgrade" are spelled in a different case than in kUpgradeHeaders, so both
  // values must be compared without regard to case. The origin is valid, which leaves key and
  // version to decide.
  const std::string base = "Host: 127.0.0.1:8080\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\n" + origin;
  const struct {
    std::string headers;
    // Key lengths 16 and 128 are the accepted ends, 15 and 129 the first refused ones. Only the
    // length matters here: a row of "k" is accepted without being a real key. The wrong-version
    // and missing-version cases use 20 bytes, so the key cannot be their reason.
    bool accepted;
  } cases[] = {
      {base + "Sec-WebSocket-Key: " + std::string(16, 'k') + "\r\nSec-WebSocket-Version: 13\r\n", true},
      {base + "Sec-WebSocket-Key: " + std::string(128, 'k') + "\r\nSec-WebSocket-Version: 13\r\n", true},
      {base + "Sec-WebSocket-Key: " + std::string(15, 'k') + "\r\nSec-WebSocket-Version: 13\r\n", false},
      {base + "Sec-WebSocket-Key: " + std::string(129, 'k') + "\r\nSec-WebSocket-Version: 13\r\n", false},
      {base + "Sec-WebSocket-Key: " + std::string(20, 'k') + "\r\nSec-WebSocket-Version: 8\r\n", false},
      {base + "Sec-WebSocket-Key: " + std::string(20, 'k') + "\r\n", false},
      {base + "Sec-WebSocket-Version: 13\r\n", false},
  };
  for (const auto& c : cases) {
    const RequestDecision decision = decide(get(kPrefix + "__qarvi/ws", c.headers));
    // A bad handshake must give kRefuseUpgrade and not fall back to an asset, since the request
    // did ask for an upgrade.
    EXPECT_EQ(decision.action, c.accepted ? RequestAction::kUpgrade : RequestAction::kRefuseUpgrade)
        << c.headers;
  }
}

TEST(WebRequest, HeaderLookup) {
  // Each line tests one parsing rule. A line without a colon is skipped, the first of two Host
  // lines wins, spaces and tabs around a value are trimmed but kept inside it, a bare line feed
  // also ends a line, and the blank line ends the search, so "After" is not found.
  const std::string request =
      "GET / HTTP/1.1\r\nNo colon here\r\nhOsT:  \t a b \t\r\nHost: second\r\nBare: lf\nHostx: no\r\n\r\n"
      "After: blank\r\n";
  const struct {
    // "Hos" and "Hostx" check that names match as a whole: neither a prefix nor a longer name may
    // stand in for "Host".
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"Host", true, "a b"}, {"HOST", true, "a b"}, {"Bare", true, "lf"},         {"Hostx", true, "no"},
      {"Hos", false, ""},    {"After", false, ""},  {"No colon here", false, ""},
  };
  for (const auto& c : cases) {
    std::string_view value;
    EXPECT_EQ(qarvi::web::find_header(request, c.name, &value), c.found) << c.name;
    // The value is compared only after a hit; nothing is expected of it after a miss.
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
  // A search for a part of the text that ignores case. An empty needle is always contained, and
  // text shorter than the needle must give false without reading past its end.
  EXPECT_TRUE(qarvi::web::header_contains("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(qarvi::web::header_contains("anything", ""));
  EXPECT_FALSE(qarvi::web::header_contains("upgrad", "upgrade"));
}

TEST(WebRequest, ContentTypeByExtension) {
  const struct {
    // Only the text after the last dot of the last path segment counts, in any case.
    // "archive.tar.gz" is looked up as "gz", the dot in "v1.2/file" belongs to the directory, and
    // "trailing." has an empty extension; all three fall back to the binary type.
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/page.HTM", "text/html; charset=utf-8"},
      {"app.JS", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"d.json", "application/json; charset=utf-8"},
      {"i.svg", "image/svg+xml"},
      {"i.png", "image/png"},
      {"i.jpg", "image/jpeg"},
      {"i.jpeg", "image/jpeg"},
      {"i.gif", "image/gif"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"v1.2/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_STREQ(qarvi::web::content_type_for(c.path), c.type) << c.path;
}

TEST(WebRequest, AnswerHeaderBlockCarriesTheSecurityHeaders) {
  char head[2048];
  const size_t length = qarvi::web::format_http_head(head, sizeof head, 404, "Not Found",
                                                     "text/plain; charset=utf-8", 10, false, 4321);
  EXPECT_EQ(std::string(head, length),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nContent-Security-Policy: default-src 'self'; "
            "script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' "
            "ws://127.0.0.1:4321 ws://localhost:4321; object-src 'none'; base-uri 'none'; frame-ancestors "
            "'none'\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
            "Cross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Resource-Policy: same-origin\r\n"
            "Permissions-Policy: camera=(), microphone=(), geolocation=(), payment=()\r\n\r\n");
  // The same call with true allows private caching for an hour. The returned length is ignored
  // here, so the search relies on the block ending in a zero byte.
  qarvi::web::format_http_head(head, sizeof head, 200, "OK", "image/png", 1, true, 1);
  EXPECT_NE(std::string(head).find("\r\nCache-Control: private, max-age=3600\r\n"), std::string::npos);
  // A content type that would not fit leaves nothing to send.
  const std::string huge(2000, 't');
  // The 2000 bytes of type and the fixed headers exceed the 2048-byte buffer. The result must be 0
  // and not a cut-off block, because a header block without its blank line would run into the
  // body.
  EXPECT_EQ(qarvi::web::format_http_head(head, sizeof head, 200, "OK", huge.c_str(), 1, true, 1), 0u);
}

TEST(WebRequest, JsonStringEncoding) {
  const struct {
    std::string bytes;
    std::string json;
  } cases[] = {
      {std::string("a\n\x01", 3), "\"a\\n\\u0001\""},
      {"", "\"\""},
      {"say \"hi\" \\ /", "\"say \\\"hi\\\" \\\\ /\""},
      {"\b\f\r\t", "\"\\b\\f\\r\\t\""},
      {std::string("\0\x1f\x7f\xc3\xa9", 5), std::string("\"\\u0000\\u001f\x7f\xc3\xa9\"")},
  };
  for (const auto& c : cases) {
    char* json = yl_web_internal_json_string(c.bytes.data(), c.bytes.size());
    // Must stop the test here: the comparison below would read through a null pointer.
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json, c.json);
    // The caller owns the returned string and releases it with free, not delete.
    std::free(json);
  }
  EXPECT_EQ(yl_web_internal_json_string(nullptr, 1), nullptr);
  EXPECT_EQ(yl_web_internal_json_string("x", SIZE_MAX / 6 + 1), nullptr);
  // A null pointer is accepted when the length is 0 and gives an empty JSON string; with length 1,
  // as above, it gives null.
  char* empty = yl_web_internal_json_string(nullptr, 0);
  EXPECT_STREQ(empty, "\"\"");
  std::free(empty);
}

}  // namespace
