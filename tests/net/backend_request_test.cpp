// The backend request parser: a table of malformed and borderline requests with the status each gets,
// the parsed record of good requests, and incremental parsing as bytes arrive.
#include "net/backend_request.h"

#include <gtest/gtest.h>

#include <string>

#include "support/printable.h"

using namespace qarvi::net;

namespace {

// Sets just the two limits the parser tests vary and zeroes the rest. By default a body may have
// 786432 bytes, so the table's Content-Length of 786433 is one too many.
QarviBackendConfig limits(uint64_t max_request = 1048576, uint64_t max_body = 786432) {
  QarviBackendConfig config{};
  config.max_request_bytes = max_request;
  config.max_body_bytes = max_body;
  return config;
}

// Parses the bytes in a single call and keeps the outcome. It owns the parsed request and frees it
// on destruction, so strings reached through `request` must not outlive it.
struct Parsed {
  QarviBackendRequest request{};
  QarviBackendParseState state = QARVI_BACKEND_PARSE_INCOMPLETE;
  int status = 0;
  std::string error;

  Parsed(const std::string& bytes, const QarviBackendConfig& config) {
    const char* text = nullptr;
    state = backend_request_parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &config,
                                  &request, &status, &text);
    // The parser gives a text when it refuses; otherwise `error` stays empty.
    if (text != nullptr) error = text;
  }
  ~Parsed() { backend_request_free(&request); }
};

struct Case {
  std::string bytes;
  int status;  // 0: complete
  // Rows with status 400 can leave this out; the 413, 500 and 501 rows name their own code.
  const char* error = "bad_request";
};

TEST(BackendRequest, AnswersEachRequestWithItsStatus) {
  // One slash and 8191 letters make the longest target accepted; the row that adds one more letter
  // is refused.
  const std::string target_8192 = "/" + std::string(8191, 'a');
  std::string many_headers = "GET / HTTP/1.0\r\n";
  // 128 headers are accepted. The last row adds one more and gets 500 instead of 400.
  for (int i = 0; i < 128; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  // Neighbouring rows mark where a rule changes. HTTP/1.1 needs exactly one non-empty Host, while
  // 1.0 needs none. Repeated Content-Length headers pass if they agree and fail if they differ. A
  // malformed header ahead of Transfer-Encoding gives 400, not 501. Bytes above 0x7f are allowed
  // in targets and values, but 0x7f is not. Rows with a zero byte pass an explicit length, since
  // the string would otherwise end there.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\n\r\n", 0},
      {"GET " + target_8192 + " HTTP/1.0\r\n\r\n", 0},
      {"GET " + target_8192 + "a HTTP/1.0\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"get / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"ABCDEFGHIJKLMNOPQ / HTTP/1.0\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 400},
      {"GET / http/1.0\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.0\r\n\r\n", 400},
      {"GET / HTTP/1.0 \r\n\r\n", 400},
      {"GET /a#b HTTP/1.0\r\n\r\n", 400},
      {std::string("GET /a\x7f HTTP/1.0\r\n\r\n"), 400},
      {std::string("GET /a\0b HTTP/1.0\r\n\r\n", 21), 400},
      {"GET /caf\xc3\xa9 HTTP/1.0\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nNoColon\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\n: value\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\n folded: x\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nName : x\r\n\r\n", 0},
      // Control bytes in a header value never reach the request MAP.
      {std::string("GET / HTTP/1.0\r\nX: a\0b\r\n\r\n", 27), 400},
      {"GET / HTTP/1.0\r\nX: a\rb\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nX: a\nb\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nX: a\x1b[2Jb\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nX: a\x7f\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nX: a\tb \xff\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\nTransfer-Encoding: identity\r\n\r\n", 501, "unsupported_transfer_encoding"},
      {"GET / HTTP/1.0\r\nNoColon\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", 0},
      {"POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", 400},
      {"POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nContent-Length: +5\r\n\r\nabcde", 400},
      {"POST / HTTP/1.0\r\nContent-Length: 67108865\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nContent-Length: 786433\r\n\r\n", 413, "payload_too_large"},
      {many_headers + "\r\n", 0},
      {many_headers + "X-last: v\r\n\r\n", 500, "internal_server_error"},
  };
  const QarviBackendConfig config = limits();
  for (const Case& c : cases) {
    // Cut to 120 bytes because some rows run to thousands.
    SCOPED_TRACE(fixture::printable(c.bytes.substr(0, 120)));
    Parsed parsed(c.bytes, config);
    if (c.status == 0) {
      EXPECT_EQ(parsed.state, QARVI_BACKEND_PARSE_COMPLETE) << parsed.error;
    } else {
      EXPECT_EQ(parsed.state, QARVI_BACKEND_PARSE_REFUSED);
      EXPECT_EQ(parsed.status, c.status);
      EXPECT_EQ(parsed.error, c.error);
      EXPECT_EQ(parsed.request.method, nullptr);  // a refused request is freed
    }
  }
}

TEST(BackendRequest, FillsTheRecord) {
  const QarviBackendConfig config = limits();
  // Content-Length 3 ends the body after "{}\n"; the bytes of "extra" that follow are left out of
  // it.
  Parsed parsed(
      "POST /items/7?a=1&b HTTP/1.1\r\nHost:  example  \r\nX-Case: One\r\nx-case: Two\r\n"
      "Content-Type: text/plain\r\ncontent-type: application/json\r\nContent-Length: 3\r\n\r\n{}\nextra",
      config);
  ASSERT_EQ(parsed.state, QARVI_BACKEND_PARSE_COMPLETE);
  const QarviBackendRequest& r = parsed.request;
  EXPECT_STREQ(r.method, "POST");
  EXPECT_STREQ(r.target, "/items/7?a=1&b");
  EXPECT_STREQ(r.path, "/items/7");
  EXPECT_STREQ(r.query, "a=1&b");
  EXPECT_STREQ(r.version, "HTTP/1.1");
  // Repeated headers are kept as separate entries: host, two x-case, two content-type and
  // content-length.
  ASSERT_EQ(r.header_count, 6u);
  // Names are stored in lower case and values lose their surrounding spaces, so lookups use
  // lower-case names.
  EXPECT_STREQ(r.headers[0].name, "host");
  EXPECT_STREQ(r.headers[0].value, "example");
  EXPECT_STREQ(r.headers[2].name, "x-case");
  // For a repeated name the lookup returns the first value.
  EXPECT_STREQ(backend_request_header(&r, "x-case"), "One");
  EXPECT_FALSE(r.json);  // only the first content-type counts
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body), r.body_length), "{}\n");
}

TEST(BackendRequest, DetectsJsonBodies) {
  // A bare media type matches in any case and anywhere in a comma-separated list. Once a parameter
  // such as charset follows, the lower-case row matches and the upper-case one does not.
  const struct {
    const char* type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON", true},
      {"text/plain, application/json ", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON; charset=utf-8", false},
      {"application/jsonx", false},
      {"text/plain", false},
  };
  const QarviBackendConfig config = limits();
  for (const auto& c : cases) {
    Parsed parsed(std::string("GET / HTTP/1.0\r\nContent-Type: ") + c.type + "\r\n\r\n", config);
    ASSERT_EQ(parsed.state, QARVI_BACKEND_PARSE_COMPLETE);
    EXPECT_EQ(parsed.request.json, c.json) << c.type;
  }
}

TEST(BackendRequest, BodyLimitsAreCheckedBeforeTheBodyArrives) {
  {
    const QarviBackendConfig config = limits(1048576, 10);
    // Eleven announced bytes against a limit of ten are refused from the head alone, with no body
    // byte received.
    Parsed parsed("POST / HTTP/1.0\r\nContent-Length: 11\r\n\r\n", config);
    EXPECT_EQ(parsed.state, QARVI_BACKEND_PARSE_REFUSED);
    EXPECT_EQ(parsed.status, 413);
  }
  {
    // A limit of 0 means no body is allowed, not that the size is unlimited.
    const QarviBackendConfig config = limits(1048576, 0);
    Parsed parsed("POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\n", config);
    EXPECT_EQ(parsed.status, 413);
  }
  const std::string head = "POST / HTTP/1.0\r\nContent-Length: 1000\r\n\r\n";
  {
    // The request limit counts head and body together. The head has 41 bytes, so 1041 just fits
    // and the parser waits for the body.
    const QarviBackendConfig config = limits(head.size() + 1000, 1000);
    Parsed parsed(head, config);
    EXPECT_EQ(parsed.state, QARVI_BACKEND_PARSE_INCOMPLETE);
  }
  // At 1040 the request is one byte short of room and refused at once, although the body limit of
  // 1000 is met.
  const QarviBackendConfig config = limits(head.size() + 999, 1000);
  Parsed parsed(head, config);
  EXPECT_EQ(parsed.status, 413);
}

TEST(BackendRequest, IncompleteHeadStopsAtItsLimits) {
  const QarviBackendConfig small = limits(1024, 0);
  // Contains no blank line, so the head never ends however much of it is passed.
  const std::string partial = "GET / HTTP/1.0\r\nX: " + std::string(1100, 'a');
  EXPECT_EQ(Parsed(partial.substr(0, 1023), small).state, QARVI_BACKEND_PARSE_INCOMPLETE);
  // With 1023 bytes there is still room for more; at 1024 the limit is reached without a complete
  // head.
  Parsed full(partial.substr(0, 1024), small);
  EXPECT_EQ(full.state, QARVI_BACKEND_PARSE_REFUSED);
  EXPECT_EQ(full.status, 413);
  EXPECT_EQ(full.error, "payload_too_large");

  // The head has its own limit of 131072 bytes, which applies even when the request limit is far
  // larger.
  const QarviBackendConfig large = limits(67108864, 0);
  const std::string big = "GET / HTTP/1.0\r\nX: " + std::string(140000, 'a');
  EXPECT_EQ(Parsed(big.substr(0, 131071), large).state, QARVI_BACKEND_PARSE_INCOMPLETE);
  EXPECT_EQ(Parsed(big.substr(0, 131072), large).status, 413);
}

TEST(BackendRequest, ParsesAsBytesArrive) {
  const QarviBackendConfig config = limits();
  const std::string bytes = "PUT /x HTTP/1.0\r\nContent-Length: 4\r\n\r\nbodyTRAILING";
  // The same record goes into each call, because receive_size and the parser work from what
  // earlier calls left in it.
  QarviBackendRequest request{};
  int status = 0;
  const char* text = nullptr;
  QarviBackendParseState state = QARVI_BACKEND_PARSE_INCOMPLETE;
  size_t length = 0;
  while (state == QARVI_BACKEND_PARSE_INCOMPLETE && length < bytes.size()) {
    const size_t ask = backend_request_receive_size(&request, length, &config);
    // An unfinished request must ask for at least one byte, or a reader using this size would
    // stall.
    ASSERT_GT(ask, 0u);
    length += 1;  // one byte at a time, as a slow peer sends
    // Each call gets the data from the beginning with the total length so far, not just the new
    // byte.
    state = backend_request_parse(reinterpret_cast<const uint8_t*>(bytes.data()), length, &config, &request,
                                  &status, &text);
  }
  ASSERT_EQ(state, QARVI_BACKEND_PARSE_COMPLETE);
  // The parser finishes on the last body byte, before the 8 bytes of TRAILING.
  EXPECT_EQ(length, bytes.size() - 8);
  // Zero is the sign that nothing more should be read.
  EXPECT_EQ(backend_request_receive_size(&request, length, &config), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.body), request.body_length), "body");
  // Freed by hand, since this test does not use Parsed.
  backend_request_free(&request);
}

TEST(BackendRequest, HeaderNameTokens) {
  // Covers the punctuation a name may contain besides letters, digits and hyphen. Space and colon
  // are refused, and so are an empty name and a null pointer.
  EXPECT_TRUE(backend_header_name_valid("X-Custom_1!#$%&'*+.^`|~"));
  EXPECT_FALSE(backend_header_name_valid(""));
  EXPECT_FALSE(backend_header_name_valid("Bad Name"));
  EXPECT_FALSE(backend_header_name_valid("a:b"));
  EXPECT_FALSE(backend_header_name_valid(nullptr));
}

}  // namespace
