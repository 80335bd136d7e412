// URL parsing, canonical forms, component encoding, query texts, origins and redirect resolution.
#include "net/url/url.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/entered_runtime.h"

namespace {

// A parse outcome in comparable form.
struct Parsed {
  bool ok = false;
  std::string code;
  uint32_t status = 0;
  std::string message;
  QarviUrlParts parts{};
};

// Owns one parts record and one error record for a single parse. The destructor releases both, so
// a test that leaves early through a failed ASSERT still frees the texts.
class ParsedUrl {
 public:
  explicit ParsedUrl(const std::string& url) {
    // Both records are initialised before the parse because a successful parse frees the texts
    // already held in the output, and struct_size is what marks a record as initialised.
    qarvi_url_error_init(&error_);
    qarvi_url_parts_init(&parts_);
    ok_ = qarvi_url_parse(url.c_str(), &parts_, &error_);
  }
  ~ParsedUrl() {
    qarvi_url_parts_free(&parts_);
    qarvi_url_error_free(&error_);
  }
  bool ok() const { return ok_; }
  // The reference and the char pointers inside it are valid only while this object lives, so tests
  // keep a named ParsedUrl whenever they read the parts.
  const QarviUrlParts& parts() const { return parts_; }
  QarviUrlParts* mutable_parts() { return &parts_; }
  std::string code() const { return error_.code; }
  uint32_t status() const { return error_.status; }
  // The message pointer is null after a successful parse, and building a std::string from null is
  // undefined, so null is turned into an empty text here.
  std::string message() const { return error_.message != nullptr ? error_.message : ""; }

 private:
  bool ok_ = false;
  QarviUrlParts parts_{};
  QarviUrlError error_{};
};

struct Resolved {
  bool ok;
  std::string url;  // canonical URL, or "code: message"
};

// Parses the base, resolves the location against it and folds the outcome into one string, so that
// a table can list either a URL or an error in the same column. EXPECT is used for the base
// because ASSERT needs a function that returns void.
Resolved resolve(const std::string& base_text, const std::string& location) {
  ParsedUrl base(base_text);
  EXPECT_TRUE(base.ok()) << base.message();
  QarviUrlParts out;
  qarvi_url_parts_init(&out);
  QarviUrlError error;
  qarvi_url_error_init(&error);
  Resolved result{qarvi_url_resolve_redirect(&base.parts(), location.c_str(), &out, &error), ""};
  // The text is copied into a std::string here because the two free calls below release the
  // buffers it comes from. Only a failed call has a message to read, hence the branch on ok.
  result.url = result.ok ? out.canonical_url : std::string(error.code) + ": " + error.message;
  qarvi_url_parts_free(&out);
  qarvi_url_error_free(&error);
  return result;
}

// Checks the normalised output of a successful parse. The scheme and host become lower case, an
// empty path becomes "/", and the fragment appears in the canonical URL but not in the request
// target.
TEST(UrlParse, CanonicalFormsOfTheDataModelExamples) {
  struct Case {
    const char* url;
    const char* host;
    const char* authority;
    const char* path;
    const char* query;
    bool has_query;
    const char* target;
    const char* canonical;
  };
  // A port is dropped only when it is the default of its own scheme: 443 disappears from https but
  // stays on http, and "0080" is read as the number 80 and then dropped. Existing escapes are kept
  // with upper-case hex digits, so "%7e" becomes "%7E" rather than "~", while a raw space becomes
  // "%20". Dot segments such as "/a/../b" are left alone by the parser; redirect resolution is
  // what removes them.
  const Case cases[] = {
      {"HTTP://Host.A.B", "host.a.b", "host.a.b", "/", "", false, "/", "http://host.a.b/"},
      {"https://[::1]:8443/a?b#c", "::1", "[::1]:8443", "/a", "b", true, "/a?b", "https://[::1]:8443/a?b#c"},
      {"http://host.a.b:80/x", "host.a.b", "host.a.b", "/x", "", false, "/x", "http://host.a.b/x"},
      {"http://host.a.b?", "host.a.b", "host.a.b", "/", "", true, "/?", "http://host.a.b/?"},
      {"https://host.a.b:443/", "host.a.b", "host.a.b", "/", "", false, "/", "https://host.a.b/"},
      {"http://host.a.b:443/", "host.a.b", "host.a.b:443", "/", "", false, "/", "http://host.a.b:443/"},
      {"http://h/a b/%7e?x y#z w", "h", "h", "/a%20b/%7E", "x%20y", true, "/a%20b/%7E?x%20y",
       "http://h/a%20b/%7E?x%20y#z%20w"},
      {"http://h/a/../b", "h", "h", "/a/../b", "", false, "/a/../b", "http://h/a/../b"},
      {"http://my_host/", "my_host", "my_host", "/", "", false, "/", "http://my_host/"},
      {"http://host.a.b./", "host.a.b.", "host.a.b.", "/", "", false, "/", "http://host.a.b./"},
      {"http://h:0080/", "h", "h", "/", "", false, "/", "http://h/"},
      {"http://[FE80::1]/", "fe80::1", "[fe80::1]", "/", "", false, "/", "http://[fe80::1]/"},
      {"http://10.0.0.1:8080", "10.0.0.1", "10.0.0.1:8080", "/", "", false, "/", "http://10.0.0.1:8080/"},
      {"http://h/p?a=1&b=/?x#f/?@", "h", "h", "/p", "a=1&b=/?x", true, "/p?a=1&b=/?x",
       "http://h/p?a=1&b=/?x#f/?@"},
      {"http://h/\xc3\xa9?\xc3\xa9", "h", "h", "/%C3%A9", "%C3%A9", true, "/%C3%A9?%C3%A9",
       "http://h/%C3%A9?%C3%A9"},
      {"http://h/[x]{y}|^`\"<>", "h", "h", "/%5Bx%5D%7By%7D%7C%5E%60%22%3C%3E", "", false,
       "/%5Bx%5D%7By%7D%7C%5E%60%22%3C%3E", "http://h/%5Bx%5D%7By%7D%7C%5E%60%22%3C%3E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ParsedUrl url(c.url);
    ASSERT_TRUE(url.ok()) << url.code() << " " << url.message();
    const QarviUrlParts& p = url.parts();
    // The record size is part of the binary interface, so a field added to or removed from
    // QarviUrlParts is expected to show up here.
    EXPECT_EQ(p.struct_size, 80u);
    EXPECT_STREQ(p.host, c.host);
    EXPECT_STREQ(p.authority, c.authority);
    EXPECT_STREQ(p.path, c.path);
    EXPECT_STREQ(p.query, c.query);
    EXPECT_EQ(p.has_query != 0, c.has_query);
    EXPECT_STREQ(p.request_target, c.target);
    EXPECT_STREQ(p.canonical_url, c.canonical);
  }
}

// Covers the numeric fields: scheme_kind is 1 for http and 2 for https, and port holds the
// effective number even when the URL names none.
TEST(UrlParse, SchemePortAndFlags) {
  ParsedUrl https("https://host.a.b:443/");
  ASSERT_TRUE(https.ok());
  EXPECT_EQ(https.parts().scheme_kind, 2u);
  EXPECT_EQ(https.parts().tls, 1);
  // The flag records that a port was written, even though 443 is the https default and is
  // therefore left out of the authority.
  EXPECT_EQ(https.parts().explicit_port, 1);
  EXPECT_EQ(https.parts().port, 443);
  EXPECT_STREQ(https.parts().scheme, "https");
  ParsedUrl plain("hTTp://h#");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.parts().scheme_kind, 1u);
  EXPECT_EQ(plain.parts().tls, 0);
  EXPECT_EQ(plain.parts().explicit_port, 0);
  EXPECT_EQ(plain.parts().port, 80);
  EXPECT_EQ(plain.parts().has_fragment, 1);
  // A bare "#" sets has_fragment and survives in the canonical URL, with the missing path filled
  // in before it.
  EXPECT_STREQ(plain.parts().canonical_url, "http://h/#");
  ParsedUrl bracketed("http://[::1]:81");
  ASSERT_TRUE(bracketed.ok());
  EXPECT_EQ(bracketed.parts().bracketed_host, 1);
  EXPECT_EQ(bracketed.parts().port, 81);
}

TEST(UrlParse, EveryErrorWithItsCodeStatusAndText) {
  struct Case {
    std::string url;
    const char* code;
    uint32_t status;
    std::string message;
  };
  // The longest label allowed; the row that appends one more "a" to it makes a label of 64 bytes.
  const std::string label63(63, 'a');
  const std::vector<Case> cases = {
      {"", "QUR1002", QARVI_URL_INVALID_URL, "URL cannot be empty"},
      {"http://h/" + std::string(65536 - 9 + 1, 'a'), "QUR1007", QARVI_URL_LIMIT_EXCEEDED,
       "URL exceeds the 65536-byte limit"},
      {"http://h/\xc3", "QUR1002", QARVI_URL_INVALID_URL, "URL must be valid UTF-8"},
      {"http://h/\xed\xa0\x80", "QUR1002", QARVI_URL_INVALID_URL, "URL must be valid UTF-8"},
      {"http://h/a\tb", "QUR1002", QARVI_URL_INVALID_URL, "URL contains an unsafe character at byte 10"},
      {"http://h/\x7f", "QUR1002", QARVI_URL_INVALID_URL, "URL contains an unsafe character at byte 9"},
      {"http://h\\x/", "QUR1002", QARVI_URL_INVALID_URL, "URL contains an unsafe character at byte 8"},
      {"mailto:x", "QUR1002", QARVI_URL_INVALID_URL,
       "URL must use the form http://host/path or https://host/path"},
      {"http:/h", "QUR1002", QARVI_URL_INVALID_URL,
       "URL must use the form http://host/path or https://host/path"},
      {"h", "QUR1002", QARVI_URL_INVALID_URL, "URL must use the form http://host/path or https://host/path"},
      {"ftp://h/", "QUR1003", QARVI_URL_UNSUPPORTED_SCHEME, "URL scheme must be HTTP or HTTPS"},
      {"httpss://h/", "QUR1003", QARVI_URL_UNSUPPORTED_SCHEME, "URL scheme must be HTTP or HTTPS"},
      {"http:///x", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL host is missing"},
      {"http://a b/", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL authority contains an invalid character"},
      {"http://h%41/", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL authority contains an invalid character"},
      {"http://h\xc3\xa9/", "QUR1004", QARVI_URL_INVALID_AUTHORITY,
       "URL authority contains an invalid character"},
      {"http://user@host/", "QUR1004", QARVI_URL_INVALID_AUTHORITY,
       "URL user-info is not allowed; use authentication options"},
      {"http://[::1/", "QUR1004", QARVI_URL_INVALID_AUTHORITY,
       "URL contains a malformed bracketed IPv6 address"},
      {"http://[]/", "QUR1004", QARVI_URL_INVALID_AUTHORITY,
       "URL contains a malformed bracketed IPv6 address"},
      {"http://[::1]x/", "QUR1004", QARVI_URL_INVALID_AUTHORITY,
       "unexpected text follows the bracketed IPv6 address"},
      {"http://h[1]/", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL contains an invalid host authority"},
      {"http://::1/", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "IPv6 URL hosts must be enclosed in brackets"},
      {"http://:80/", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL host is missing"},
      {"http://" + std::string(254, 'a') + "/", "QUR1007", QARVI_URL_LIMIT_EXCEEDED,
       "URL host exceeds the 253-byte limit"},
      {"http://a!b/", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL host contains an invalid character"},
      {"http://[::g]/", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL contains an invalid IPv6 address"},
      {"http://1.2.3/", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL contains an invalid IPv4 address"},
      {"http://256.1.1.1/", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL contains an invalid IPv4 address"},
      {"http://a..b/", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL host contains an empty label"},
      {"http://.a/", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL host contains an empty label"},
      {"http://a.b../", "QUR1004", QARVI_URL_INVALID_AUTHORITY, "URL host contains an empty label"},
      {"http://" + label63 + "a.b/", "QUR1007", QARVI_URL_LIMIT_EXCEEDED, "URL host label exceeds 63 bytes"},
      {"http://-a.b/", "QUR1004", QARVI_URL_INVALID_AUTHORITY,
       "URL host labels cannot begin or end with '-'"},
      {"http://a-.b/", "QUR1004", QARVI_URL_INVALID_AUTHORITY,
       "URL host labels cannot begin or end with '-'"},
      {"http://host:/", "QUR1005", QARVI_URL_INVALID_PORT, "URL port is missing"},
      {"http://[::1]:/", "QUR1005", QARVI_URL_INVALID_PORT, "URL port is missing"},
      {"http://host:+80/", "QUR1005", QARVI_URL_INVALID_PORT, "URL port must contain only decimal digits"},
      {"http://host:0/", "QUR1005", QARVI_URL_INVALID_PORT, "URL port must be in the range 1..65535"},
      {"http://host:65536/", "QUR1005", QARVI_URL_INVALID_PORT, "URL port must be in the range 1..65535"},
      {"http://host:99999999999999999999/", "QUR1005", QARVI_URL_INVALID_PORT,
       "URL port must be in the range 1..65535"},
      {"http://h/%zz", "QUR1006", QARVI_URL_INVALID_PERCENT_ENCODING,
       "URL contains an incomplete or invalid percent escape at byte 1"},
      {"http://h/%4", "QUR1006", QARVI_URL_INVALID_PERCENT_ENCODING,
       "URL contains an incomplete or invalid percent escape at byte 1"},
      {"http://h/?ab%", "QUR1006", QARVI_URL_INVALID_PERCENT_ENCODING,
       "URL contains an incomplete or invalid percent escape at byte 2"},
      {"http://h/#%g0", "QUR1006", QARVI_URL_INVALID_PERCENT_ENCODING,
       "URL contains an incomplete or invalid percent escape at byte 0"},
      {"http://h/#" + std::string(16385, 'f'), "QUR1007", QARVI_URL_LIMIT_EXCEEDED,
       "encoded URL component exceeds the 16384-byte limit"},
      {"http://h/#" + std::string(5462, ' '), "QUR1007", QARVI_URL_LIMIT_EXCEEDED,
       "encoded URL component exceeds the 16384-byte limit"},
      {"http://h/" + std::string(30000, ' '), "QUR1007", QARVI_URL_LIMIT_EXCEEDED,
       "encoded URL component exceeds the 65536-byte limit"},
      {"http://h/" + std::string(20000, ' ') + "?" + std::string(2000, ' '), "QUR1007",
       QARVI_URL_LIMIT_EXCEEDED, "HTTP request target exceeds the 65536-byte limit"},
      {"http://h/" + std::string(20000, ' ') + "#" + std::string(2000, ' '), "QUR1007",
       QARVI_URL_LIMIT_EXCEEDED, "canonical URL exceeds the 65536-byte limit"},
  };
  for (const Case& c : cases) {
    // Some URLs in the table run to tens of thousands of bytes, so the trace shows only the first
    // 80.
    SCOPED_TRACE(c.url.substr(0, 80));
    ParsedUrl url(c.url);
    // A URL that is accepted has no message to compare, so the test stops here instead of
    // reporting three more mismatches.
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.code(), c.code);
    EXPECT_EQ(url.status(), c.status);
    EXPECT_EQ(url.message(), c.message);
  }
}

// The accepting side of the limits in the error table: these inputs sit exactly on or just under a
// maximum, so a comparison that is off by one fails here or there.
TEST(UrlParse, LimitsAcceptTheirBoundary) {
  // Three labels of 63 bytes, one of 61 and three dots: 189 + 61 + 3 = 253.
  EXPECT_TRUE(ParsedUrl("http://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                        std::string(63, 'c') + "." + std::string(61, 'd') + "/")
                  .ok());  // 253 bytes
  EXPECT_TRUE(ParsedUrl("http://" + std::string(63, 'a') + ".b/").ok());
  EXPECT_TRUE(ParsedUrl("http://h:65535/").ok());
  // The fragment has a tighter limit than the path and query: 16,384 bytes is its maximum, while
  // the 30,000-byte query two lines below is accepted.
  EXPECT_TRUE(ParsedUrl("http://h/#" + std::string(16384, 'f')).ok());
  EXPECT_TRUE(ParsedUrl("http://h/" + std::string(65536 - 9, 'p')).ok());  // the whole 65,536 bytes
  EXPECT_TRUE(ParsedUrl("http://h/" + std::string(30000, 'p') + "?" + std::string(30000, 'q')).ok());
}

// One parts record and one error record are reused through the whole sequence, so the order of the
// calls matters: each step checks what the previous one left behind.
TEST(UrlParse, MissingArgumentsAndFailuresLeaveTheOutputAlone) {
  QarviUrlError error;
  qarvi_url_error_init(&error);
  QarviUrlParts parts;
  qarvi_url_parts_init(&parts);
  EXPECT_FALSE(qarvi_url_parse(nullptr, &parts, &error));
  EXPECT_STREQ(error.code, "QUR1001");
  EXPECT_EQ(error.status, static_cast<uint32_t>(QARVI_URL_INVALID_ARGUMENT));
  EXPECT_STREQ(error.message, "qarvi_url_parse() requires a URL and output object");
  EXPECT_FALSE(qarvi_url_parse("http://h/", nullptr, &error));

  ASSERT_TRUE(qarvi_url_parse("http://first/", &parts, &error));
  // A successful call clears the error left by the failed ones before it, so callers may keep one
  // record and need not reset it between calls.
  EXPECT_STREQ(error.code, "");
  EXPECT_EQ(error.message, nullptr);
  // The failed parse must not touch the output, so the texts of the earlier success are still
  // readable afterwards.
  EXPECT_FALSE(qarvi_url_parse("http://bad:0/", &parts, &error));
  EXPECT_STREQ(parts.canonical_url, "http://first/");
  ASSERT_TRUE(qarvi_url_parse("https://second/", &parts, &error));  // the old texts are freed
  EXPECT_STREQ(parts.canonical_url, "https://second/");
  qarvi_url_parts_free(&parts);
  // Freeing sets struct_size to 0, which marks the record as no longer initialised and lets the
  // second free below do nothing.
  EXPECT_EQ(parts.struct_size, 0u);
  qarvi_url_parts_free(&parts);  // a second free frees nothing
  qarvi_url_error_free(&error);
}

// Shows which characters stay literal in each mode. Path escapes "?", query keeps both "?" and
// "/", fragment escapes "#", and component escapes reserved characters as well. The first three
// keep a valid escape and only raise its hex digits to upper case; component treats "%" as plain
// data, so "%7e" becomes "%257e".
TEST(UrlComponents, CanonicalizationModes) {
  struct Case {
    std::string input;
    QarviUrlComponentMode mode;
    // When set, a control character is an error that gives its byte offset; when clear, it is
    // encoded, so a tab becomes "%09".
    bool refuse_control;
    bool ok;
    std::string output;  // canonical text, or the error message
  };
  const std::vector<Case> cases = {
      {"/a?b", QUR_MODE_PATH, true, true, "/a%3Fb"},
      {"a?b/c", QUR_MODE_QUERY, true, true, "a?b/c"},
      {"a?b#c", QUR_MODE_FRAGMENT, true, true, "a?b%23c"},
      {"%7e%2f", QUR_MODE_PATH, true, true, "%7E%2F"},
      {"%7e", QUR_MODE_COMPONENT, false, true, "%257e"},
      {"a\tb", QUR_MODE_PATH, false, true, "a%09b"},
      {"a\tb", QUR_MODE_PATH, true, false, "URL contains a control character at byte 1"},
      {"ab\x7f", QUR_MODE_QUERY, true, false, "URL contains a control character at byte 2"},
      {std::string("a\0b", 3), QUR_MODE_COMPONENT, false, true, "a%00b"},
      {"\xff", QUR_MODE_PATH, true, false, "URL text must be valid UTF-8"},
      {"", QUR_MODE_PATH, true, true, ""},
      {"!$&'()*+,;=:@-._~", QUR_MODE_PATH, true, true, "!$&'()*+,;=:@-._~"},
      {"!$&'()*+,;=:@/?", QUR_MODE_COMPONENT, false, true, "%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%2F%3F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    QarviUrlError error;
    qarvi_url_error_init(&error);
    // Starts as null so that the free at the end of the loop is harmless when a refused row
    // produces no text.
    char* out = nullptr;
    // The length is passed explicitly because the input may hold a NUL byte: "a\0b" has 3 bytes
    // and must come out as "a%00b", not stop at "a".
    const bool ok = qur_canonicalize_component(c.input.data(), c.input.size(), c.mode, 65536,
                                               c.refuse_control, &out, &error);
    // Must stop on a mismatch, since ok decides below whether the text or the message is read, and
    // the other one may be null.
    ASSERT_EQ(ok, c.ok);
    EXPECT_EQ(ok ? std::string(out) : std::string(error.message), c.output);
    std::free(out);
    qarvi_url_error_free(&error);
  }
}

TEST(UrlComponents, EncoderAndItsLimit) {
  QarviUrlError error;
  qarvi_url_error_init(&error);
  // A deliberately unusable pointer: the encoder has to overwrite the output without reading or
  // freeing what was there.
  char* out = reinterpret_cast<char*>(1);
  ASSERT_TRUE(qarvi_url_encode_component("a b/c~%", &out, &error));
  EXPECT_STREQ(out, "a%20b%2Fc~%25");
  std::free(out);
  ASSERT_TRUE(qarvi_url_encode_component("\t", &out, &error));
  EXPECT_STREQ(out, "%09");
  std::free(out);
  // A slash encodes to three bytes, so 21,845 slashes give 65,535 and fit in 65,536. One more
  // gives 65,538 and is refused.
  const std::string exact(65536 / 3, '/');  // 21,845 bytes, 65,535 encoded
  ASSERT_TRUE(qarvi_url_encode_component(exact.c_str(), &out, &error));
  std::free(out);
  EXPECT_FALSE(qarvi_url_encode_component((exact + "/").c_str(), &out, &error));
  // On failure the output is set to null, so the pointer freed just above does not linger in it.
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(error.message, "encoded URL component exceeds the 65536-byte limit");
  EXPECT_FALSE(qarvi_url_encode_component(nullptr, &out, &error));
  EXPECT_STREQ(error.code, "QUR1001");
  EXPECT_STREQ(error.message, "URL component encoder requires input and output");
  // A null text with a length of 1 is refused as a bad request instead of being read.
  EXPECT_FALSE(qur_canonicalize_component(nullptr, 1, QUR_MODE_PATH, 10, true, &out, &error));
  EXPECT_STREQ(error.message, "invalid URL component encoding request");
  qarvi_url_error_free(&error);
}

// A record that is initialised but was not filled by a parse has no texts to join. This is
// reported as a runtime error, not as an invalid argument.
TEST(UrlComponents, RebuildDerivedNeedsEveryText) {
  QarviUrlError error;
  qarvi_url_error_init(&error);
  QarviUrlParts parts;
  qarvi_url_parts_init(&parts);
  EXPECT_FALSE(qur_rebuild_derived(&parts, &error));
  EXPECT_STREQ(error.code, "QUR1901");
  EXPECT_EQ(error.status, static_cast<uint32_t>(QARVI_URL_RUNTIME_ERROR));
  EXPECT_STREQ(error.message, "URL object is incomplete");
  qarvi_url_error_free(&error);
}

TEST(UrlDotSegments, RemovalFollowsTheStandardSteps) {
  // In "/a/b/c/./../../g" the "." is dropped, the first ".." removes "c" and the second removes
  // "b", leaving "/a/g". A ".." at the root has nothing to remove and disappears. An empty segment
  // counts as a segment, so in "/a//../b" the ".." removes only the empty one. Names such as "..a"
  // and ".b" are ordinary segments.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"/./", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},
      {".", ""},
      {"..", ""},
      {"../a", "a"},
      {"./a", "a"},
      {"/a/./b/", "/a/b/"},
      {"/..a/b", "/..a/b"},
      {"/a/.b", "/a/.b"},
      {"", ""},
      {"/a//../b", "/a/b"},
  };
  for (const auto& [input, expected] : cases) {
    char* result = qur_remove_dot_segments(input);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, expected) << input;
    // The function returns a new heap string that the caller must free, including for an empty
    // result.
    std::free(result);
  }
}

// Covers the C array interface, where a parameter starts with its own struct size. Names and
// values are encoded separately, so "&" inside a value becomes "%26" and cannot split the query.
TEST(UrlQuery, BuildFromParameterList) {
  QarviUrlError error;
  qarvi_url_error_init(&error);
  char* out = nullptr;
  // A size of 24 or 0 is accepted, while the 16 used further down is not. A null value is written
  // as an empty one, so the name "c" gives "c=".
  const QarviUrlQueryParam params[] = {{24, "a b", "1&2"}, {0, "c", nullptr}, {24, "d", "\xc3\xa9"}};
  ASSERT_TRUE(qarvi_url_build_query(params, 3, &out, &error));
  EXPECT_STREQ(out, "a%20b=1%262&c=&d=%C3%A9");
  std::free(out);
  // A null array is allowed when the count is 0 and gives an empty heap string; with a count of 1
  // it is an error.
  ASSERT_TRUE(qarvi_url_build_query(nullptr, 0, &out, &error));
  EXPECT_STREQ(out, "");
  std::free(out);
  // The position in the message counts from 1, so the unnamed second entry is reported as
  // parameter 2.
  const QarviUrlQueryParam unnamed[] = {{24, "a", "1"}, {24, "", "2"}};
  EXPECT_FALSE(qarvi_url_build_query(unnamed, 2, &out, &error));
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(error.code, "QUR1008");
  EXPECT_STREQ(error.message, "query parameter 2 requires a non-empty name");
  // A wrong struct size is reported with the same message as an empty name.
  const QarviUrlQueryParam wrong_size[] = {{16, "a", "1"}};
  EXPECT_FALSE(qarvi_url_build_query(wrong_size, 1, &out, &error));
  EXPECT_STREQ(error.message, "query parameter 1 requires a non-empty name");
  EXPECT_FALSE(qarvi_url_build_query(nullptr, 1, &out, &error));
  EXPECT_STREQ(error.message, "query builder requires parameters and output");
  // One entry over the limit of 1024; the same array is then accepted with a count of 1024.
  std::vector<QarviUrlQueryParam> many(1025, QarviUrlQueryParam{24, "a", "b"});
  EXPECT_FALSE(qarvi_url_build_query(many.data(), many.size(), &out, &error));
  EXPECT_STREQ(error.message, "query contains more than 1024 parameters");
  ASSERT_TRUE(qarvi_url_build_query(many.data(), 1024, &out, &error));
  std::free(out);
  const std::string long_value(21000, ' ');  // 63,000 bytes encoded
  const QarviUrlQueryParam big[] = {{24, "a", long_value.c_str()}, {24, "b", "0123456789"}};
  // A count of 1 uses only the first entry: "a=" plus 63,000 encoded bytes is 63,002, which is
  // under the limit. Two such values together are not.
  ASSERT_TRUE(qarvi_url_build_query(big, 1, &out, &error));
  std::free(out);
  const QarviUrlQueryParam too_big[] = {{24, "a", long_value.c_str()}, {24, "b", long_value.c_str()}};
  EXPECT_FALSE(qarvi_url_build_query(too_big, 2, &out, &error));
  EXPECT_STREQ(error.code, "QUR1007");
  EXPECT_STREQ(error.message, "query exceeds the 65536-byte limit");
  qarvi_url_error_free(&error);
}

// These tests build runtime values, so they run on the runtime fixture instead of as plain tests.
// query_of turns the outcome into one string, as resolve does for redirects.
class UrlQueryMap : public fixture::EnteredRuntime {
 protected:
  // The query text of a MAP, or "code: message".
  std::string query_of(const YLValue& map, uint64_t* count = nullptr) {
    QarviUrlError error;
    qarvi_url_error_init(&error);
    char* out = nullptr;
    // A marker that no test expects as a real count. A failed conversion must leave it as it is,
    // which the error branch checks.
    uint64_t parameters = 99;
    std::string result;
    if (qur_query_from_map(&map, &out, &parameters, &error)) {
      result = out;
      // The caller's count is written only on success, so after a failure it keeps its earlier
      // value.
      if (count != nullptr) *count = parameters;
    } else {
      result = std::string(error.code) + ": " + error.message;
      EXPECT_EQ(parameters, 99u);
    }
    std::free(out);
    qarvi_url_error_free(&error);
    return result;
  }

  // Serves the common case of a C-string key. Rows that need an integer key or a key with an
  // embedded NUL call yl_map_set directly.
  static void put(YLValue* map, const char* key, YLValue value) {
    yl_map_set(map, yl_value_string(key), value);
  }
};

TEST_F(UrlQueryMap, ScalarsAndArraysInInsertionOrder) {
  fixture::Held map(yl_value_map());
  put(map.ptr(), "a", yl_value_integer(1));
  // An array repeats its name once per element, so "b" yields two pairs. The count therefore
  // covers pairs, not map keys: 1 + 2 + 1 = 4, with the null value written as "c=".
  YLValue array = yl_value_array();
  yl_array_append(&array, yl_value_string("x y"));
  yl_array_append(&array, yl_value_logical(true));
  put(map.ptr(), "b", array);
  put(map.ptr(), "c", yl_value_null());
  uint64_t count = 0;
  EXPECT_EQ(query_of(map.get(), &count), "a=1&b=x%20y&b=true&c=");
  EXPECT_EQ(count, 4u);

  fixture::Held kinds(yl_value_map());
  // Numbers are written with up to 17 significant digits, enough to read back the same double,
  // which is why 0.1 shows its rounding tail.
  put(kinds.ptr(), "n", yl_value_number(0.1));
  put(kinds.ptr(), "f", yl_value_logical(false));
  put(kinds.ptr(), "neg", yl_value_integer(-5));
  put(kinds.ptr(), "d", yl_value_date("2024-01-02"));
  // An empty array adds no pair at all, so "e" is missing from the expected text, unlike a null
  // value, which keeps its name.
  put(kinds.ptr(), "e", yl_value_array());
  put(kinds.ptr(), "k&y", yl_value_string("v=1"));
  EXPECT_EQ(query_of(kinds.get()), "n=0.10000000000000001&f=false&neg=-5&d=2024-01-02&k%26y=v%3D1");

  fixture::Held empty(yl_value_map());
  EXPECT_EQ(query_of(empty.get(), &count), "");
  // count still held 4 from the first map, so this also shows that an empty map writes a count of
  // zero.
  EXPECT_EQ(count, 0u);
}

// The code tells the kind of refusal: QUR1001 for a value of an unsupported type, such as a map,
// and QUR1008 for unusable content, such as NaN or an embedded NUL. A bad name gives QUR1008 even
// when the trouble is its type, as with the integer key.
TEST_F(UrlQueryMap, RefusedValuesAndNames) {
  struct Case {
    const char* label;
    YLValue key;
    YLValue value;
    const char* expected;
  };
  // An array inside an array: only one level of nesting is expanded into repeated pairs.
  YLValue nested = yl_value_array();
  yl_array_append(&nested, yl_value_array());
  Case cases[] = {
      {"nan", yl_value_string("a"), yl_value_number(std::nan("")),
       "QUR1008: query NUMBER values must be finite"},
      {"infinity", yl_value_string("a"), yl_value_number(INFINITY),
       "QUR1008: query NUMBER values must be finite"},
      {"nul", yl_value_string("a"), yl_value_string_n("x\0y", 3),
       "QUR1008: query strings cannot contain embedded NUL bytes"},
      {"map", yl_value_string("a"), yl_value_map(),
       "QUR1001: query values must be scalar values or ARRAYs of scalar values"},
      {"nested", yl_value_string("a"), nested,
       "QUR1001: query values must be scalar values or ARRAYs of scalar values"},
      {"empty name", yl_value_string(""), yl_value_integer(1),
       "QUR1008: query parameter names must be non-empty STRING values"},
      {"integer name", yl_value_integer(1), yl_value_integer(1),
       "QUR1008: query parameter names must be non-empty STRING values"},
      {"nul name", yl_value_string_n("a\0", 2), yl_value_integer(1),
       "QUR1008: query parameter names must be non-empty STRING values"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Held map(yl_value_map());
    yl_map_set(map.ptr(), c.key, c.value);
    EXPECT_EQ(query_of(map.get()), c.expected);
  }
  fixture::Held not_map(yl_value_array());
  EXPECT_EQ(query_of(not_map.get()), "QUR1001: URL option 'Query' must be a MAP");
}

TEST_F(UrlQueryMap, ParameterAndByteLimits) {
  fixture::Held map(yl_value_map());
  YLValue values = yl_value_array();
  // All 1024 values sit under one name, which shows that the limit counts pairs and not keys. One
  // more key then makes 1025.
  for (int i = 0; i < 1024; ++i) yl_array_append(&values, yl_value_integer(i));
  put(map.ptr(), "a", values);
  uint64_t count = 0;
  // A successful text starts with "a=0&", so checking that the prefix is not an error code is
  // enough without spelling out the whole query.
  EXPECT_NE(query_of(map.get(), &count).substr(0, 4), "QUR1");
  EXPECT_EQ(count, 1024u);
  put(map.ptr(), "b", yl_value_integer(1));
  EXPECT_EQ(query_of(map.get()), "QUR1007: query contains more than 1024 parameters");

  fixture::Held large(yl_value_map());
  put(large.ptr(), "a", yl_value_string(std::string(21000, ' ').c_str()));  // 63,000 bytes encoded
  put(large.ptr(), "b", yl_value_string(std::string(21000, ' ').c_str()));
  EXPECT_EQ(query_of(large.get()), "QUR1007: query exceeds the 65536-byte limit");
}

// Two URLs share an origin when scheme, host and effective port agree. Path and query play no
// part, a written default port equals an omitted one, and two spellings of the same IPv6 address
// match.
TEST(UrlOrigin, SameOriginRules) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://H.example/a", "http://h.example/b?x", true},
      {"http://h/", "https://h/", false},
      {"http://h/", "http://h:81/", false},
      {"http://h/", "http://h:80/", true},
      {"http://[::1]/", "http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::1]/", "http://[::2]/", false},
      {"https://h:443/", "https://h/", true},
  };
  for (const auto& c : cases) {
    ParsedUrl a(c.a);
    ParsedUrl b(c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(qarvi_url_same_origin(&a.parts(), &b.parts()), c.same) << c.a << " " << c.b;
  }
  ParsedUrl a("http://h/");
  QarviUrlParts empty;
  qarvi_url_parts_init(&empty);
  // A record that was not parsed, or a null one, compares as a different origin instead of
  // failing, so callers need no check of their own.
  EXPECT_FALSE(qarvi_url_same_origin(&a.parts(), &empty));
  EXPECT_FALSE(qarvi_url_same_origin(&a.parts(), nullptr));
}

TEST(UrlRedirect, ExamplesAgainstABaseWithQueryAndFragment) {
  // A reference without a fragment inherits "#f" from the base, even when it names another host.
  // "?x" replaces the query but keeps the path, and the empty reference keeps both. For "../d" the
  // base directory "/a/" gives "/a/../d", which reduces to "/d". The https row shows that an
  // absolute reference is also normalised: port 443 and "./" both go.
  const std::pair<const char*, const char*> cases[] = {
      {"c", "http://h/a/c#f"},
      {"../d", "http://h/d#f"},
      {"?x", "http://h/a/b?x#f"},
      {"#g", "http://h/a/b?q#g"},
      {"", "http://h/a/b?q#f"},
      {"//o/p", "http://o/p#f"},
      {"https://o:443/./p", "https://o/p#f"},
  };
  for (const auto& [location, expected] : cases) {
    const Resolved r = resolve("http://h/a/b?q#f", location);
    EXPECT_TRUE(r.ok) << location << ": " << r.url;
    EXPECT_EQ(r.url, expected) << location;
  }
}

// The reference-resolution examples of RFC 3986 section 5.4 against http://a/b/c/d;p?q. References that
// name another scheme ("g:h", and "http:g", which is not of the form http://host) are refused, and the
// empty path of "//g" is written "/".
TEST(UrlRedirect, ReferenceResolutionExamplesNormalAndAbnormal) {
  // Written in the "code: message" form that resolve returns, so refused rows fit in the same
  // column as URLs.
  const char* const refused = "QUR6002: redirect Location is not a valid HTTP or HTTPS reference";
  // The base directory is "/b/c/". "../../../g" becomes "/b/c/../../../g", where the surplus ".."
  // at the root is dropped, giving "/g". Dots after "?" or "#" are data and stay, as in
  // "g?y/../x".
  const std::pair<const char*, const char*> cases[] = {
      // Normal examples (section 5.4.1).
      {"g:h", refused},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples (section 5.4.2).
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", refused},
  };
  for (const auto& [location, expected] : cases)
    EXPECT_EQ(resolve("http://a/b/c/d;p?q", location).url, expected) << location;
}

// Failures caused by the Location are reported as QUR6002, whatever a direct parse would say: port
// 0 gives QUR1005 there but QUR6002 here.
TEST(UrlRedirect, RefusedLocationsAndArguments) {
  EXPECT_EQ(resolve("http://h/", "ftp://x/").url,
            "QUR6002: redirect Location is not a valid HTTP or HTTPS reference");
  // Redirects are stricter than the parser here: a raw space in a path is encoded by
  // qarvi_url_parse but refused in a Location.
  EXPECT_EQ(resolve("http://h/", "/a b").url, "QUR6002: redirect Location contains an unsafe character");
  EXPECT_EQ(resolve("http://h/", "/a\\b").url, "QUR6002: redirect Location contains an unsafe character");
  EXPECT_EQ(resolve("http://h/", "http://h:0/").url,
            "QUR6002: redirect Location is not a valid HTTP or HTTPS reference");
  // The slash and 65,536 letters make 65,537 bytes, one over the limit.
  EXPECT_EQ(resolve("http://h/", "/" + std::string(65536, 'a')).url,
            "QUR6002: redirect Location exceeds the URL limit");
  QarviUrlError error;
  qarvi_url_error_init(&error);
  QarviUrlParts empty;
  qarvi_url_parts_init(&empty);
  QarviUrlParts out;
  qarvi_url_parts_init(&out);
  // A base that was initialised but not parsed is a caller error, so it gives QUR1001 instead of a
  // redirect code.
  EXPECT_FALSE(qarvi_url_resolve_redirect(&empty, "/", &out, &error));
  EXPECT_STREQ(error.code, "QUR1001");
  EXPECT_STREQ(error.message, "redirect resolution requires a parsed base URL and output");
  qarvi_url_error_free(&error);
}

TEST(UrlErrorRecord, ResetAndSetRules) {
  QarviUrlError error{};
  error.struct_size = 7;  // a foreign record is re-initialised, not freed
  // Not a heap pointer, so freeing it would most likely crash. The reset has to look at
  // struct_size first and overwrite the pointer when the size is not its own.
  error.message = reinterpret_cast<char*>(0x1);
  qur_error_reset(&error);
  EXPECT_EQ(error.struct_size, 40u);
  EXPECT_EQ(error.message, nullptr);
  // An empty code falls back to "QUR1000". The message is built from a printf-style format, and
  // the number before the code is stored as native_error.
  qur_error_set(&error, QARVI_URL_IO_ERROR, 5, "", "n=%d", 3);
  EXPECT_STREQ(error.code, "QUR1000");
  EXPECT_STREQ(error.message, "n=3");
  EXPECT_EQ(error.native_error, 5u);
  // The 19 letters are cut to 15, so an overlong code is shortened and still terminated.
  qur_error_set(&error, QARVI_URL_IO_ERROR, 0, "ABCDEFGHIJKLMNOPQRS", "x");
  EXPECT_STREQ(error.code, "ABCDEFGHIJKLMNO");
  qarvi_url_error_free(&error);
  EXPECT_EQ(error.struct_size, 0u);
}

}  // namespace
