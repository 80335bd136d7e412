// The HTTP/1.1 response reader over byte fixtures: every fixture is written by a thread into one end of
// a socket pair and read by the reader from the other, so framing, limits and errors are seen exactly as
// over a connection.
#include "net/url/http_response.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/socket.h"

namespace {

// 8 MiB, above the largest fixture here (about 3 MB), so only tests that pass their own maximum
// can reach the body limit.
constexpr size_t kDefaultMaximum = 8388608;

// Holds copies of all results, so the reader's C structures can be freed before a test looks at
// them. After a failure the other fields keep what had been read by then, such as the chunks
// before the one that broke the limit.
struct Outcome {
  bool ok = false;
  std::string error;  // "code: message"
  uint32_t error_status = 0;
  uint32_t status = 0;
  std::string version;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string rest;           // bytes the reader left unread, buffered or still in the socket
  size_t bytes_buffered = 0;  // what the reader's buffer held when the read ended
};

// Reads one response from `bytes` (the writer closes its side after the last byte).
Outcome read_bytes(const std::string& bytes, const char* method = "GET", size_t maximum = kDefaultMaximum) {
  Outcome outcome;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair";
    return outcome;
  }
  // A separate thread writes because large fixtures do not fit in the socket's buffer: a single
  // thread would block in send with nobody reading. Capturing bytes by reference is sound since
  // the thread is joined before this function returns.
  std::thread writer([fd = fds[1], &bytes] {
    size_t offset = 0;
    while (offset < bytes.size()) {
      const ssize_t sent = yl_socket_send(fd, bytes.data() + offset, bytes.size() - offset);
      if (sent <= 0) break;
      offset += static_cast<size_t>(sent);
    }
    // Ends the stream while keeping the descriptor open. Bodies without a declared length end
    // here, and fixtures that are cut short get their end-of-stream error here instead of waiting
    // for the deadline.
    shutdown(fd, SHUT_WR);
  });
  QarviUrlTransport transport;
  qur_transport_init(&transport);
  // The reading end is handed to the transport and left to qur_transport_close(), while the
  // writing end is closed by this function itself.
  transport.socket = fds[0];
  QarviUrlReader reader;
  qur_reader_init(&reader, &transport, qur_now_ms() + 20000, 10000);
  // Zeroed, so the null checks below also hold when the read fails before filling any field.
  QarviUrlResponse response{};
  QarviUrlError error;
  qarvi_url_error_init(&error);
  outcome.ok = qur_read_response(&reader, method, maximum, &response, &error);
  if (!outcome.ok) {
    outcome.error = std::string(error.code) + ": " + (error.message != nullptr ? error.message : "");
    outcome.error_status = error.status;
  }
  outcome.status = response.status_code;
  if (response.http_version != nullptr) outcome.version = response.http_version;
  if (response.reason != nullptr) outcome.reason = response.reason;
  for (size_t i = 0; i < response.header_count; ++i)
    outcome.headers.emplace_back(response.headers[i].name, response.headers[i].value);
  outcome.body.assign(response.body.data != nullptr ? response.body.data : "", response.body.length);
  // Counts the whole buffer, including bytes already consumed, which lets tests check how much was
  // taken from the socket. The next statement keeps only the part from position onwards.
  outcome.bytes_buffered = reader.buffer.length;
  outcome.rest.assign(reader.buffer.data != nullptr ? reader.buffer.data + reader.position : "",
                      reader.buffer.length - reader.position);
  char drain[65536];
  // Appended after the buffered remainder, so rest keeps the order of the stream. Draining must
  // come before the join: after an early refusal the writer may still be blocked on a full socket,
  // and join() would then never return.
  for (int i = 0; i < 100000; ++i) {  // bounded: the writer sends a finite fixture and then closes
    const ssize_t n = recv(fds[0], drain, sizeof drain, 0);
    if (n <= 0) break;
    outcome.rest.append(drain, static_cast<size_t>(n));
  }
  writer.join();
  qur_transport_close(&transport);
  // Closed only after the join, so the writer never sends on a descriptor that is closed or
  // reused.
  close(fds[1]);
  qur_reader_free(&reader);
  qur_http_response_free(&response);
  qarvi_url_error_free(&error);
  return outcome;
}

// Each header passed in must end with CR LF. With an empty argument the head declares no framing,
// so the body runs to the end of the stream.
std::string ok_head(const std::string& headers) {
  return "HTTP/1.1 200 OK\r\n" + headers + "\r\n";
}

struct Case {
  std::string label;
  std::string bytes;
  std::string expected;  // the body on success, else "code: message"
  bool ok;
};

// A wrong success flag ends this table at that case, because ASSERT returns from the helper, but
// the calling test goes on. A wrong body or message is only recorded, and the remaining cases
// still run. The trace puts the label into each failure.
void run_cases(const std::vector<Case>& cases, const char* method = "GET", size_t maximum = kDefaultMaximum) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = read_bytes(c.bytes, method, maximum);
    ASSERT_EQ(outcome.ok, c.ok) << outcome.error;
    EXPECT_EQ(outcome.ok ? outcome.body : outcome.error, c.expected);
  }
}

TEST(HttpResponseStatusLine, ValidAndInvalidForms) {
  // Two different messages: the first is for a line of the wrong shape, the second for three
  // proper digits outside 100 to 599, so 099 and 600 sit just beyond each end.
  const char* const invalid_line = "QUR4001: HTTP response contains an invalid status line";
  const char* const invalid_code = "QUR4001: HTTP response contains an invalid status code";
  // "HTTP/1.1 200" is 8 + 1 + 3 = 12 bytes and is the shortest valid line; a thirteenth byte must
  // be a space. In the lone LF case no CR LF ever comes, so the whole fixture counts as one
  // unfinished line and gives the same error as an empty stream.
  run_cases({
      {"twelve bytes", "HTTP/1.1 200\r\n\r\nbody", "body", true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold", "old", true},
      {"thirteenth byte not a space", "HTTP/1.1 200X\r\n\r\n", invalid_line, false},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", invalid_line, false},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", invalid_line, false},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n", invalid_line, false},
      {"two digits", "HTTP/1.1 20 OK\r\n\r\n", invalid_line, false},
      {"no space after version", "HTTP/1.1_200 OK\r\n\r\n", invalid_line, false},
      {"short", "HTTP/1.1 20\r\n\r\n", invalid_line, false},
      {"099", "HTTP/1.1 099 Low\r\n\r\n", invalid_code, false},
      {"600", "HTTP/1.1 600 High\r\n\r\n", invalid_code, false},
      {"reason control byte", "HTTP/1.1 200 O\x01K\r\n\r\n",
       "QUR4001: HTTP status reason contains an invalid control character", false},
      {"reason with DEL", "HTTP/1.1 200 O\x7fK\r\n\r\n",
       "QUR4001: HTTP status reason contains an invalid control character", false},
      {"lone LF never ends a line", "HTTP/1.1 200 OK\nA: b\n\n",
       "QUR4005: HTTP response ended before a complete line was received", false},
      {"empty stream", "", "QUR4005: HTTP response ended before a complete line was received", false},
  });
  // One space separates code and reason, so the second one belongs to the reason. Inner spaces
  // stay as they are, and only the trailing space and tab are removed.
  const Outcome reason = read_bytes("HTTP/1.1 404  Not  Found \t\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(reason.ok) << reason.error;
  EXPECT_EQ(reason.status, 404u);
  EXPECT_EQ(reason.version, "HTTP/1.1");
  EXPECT_EQ(reason.reason, " Not  Found");
  // A space with nothing behind it is valid and gives an empty reason, just as leaving out both
  // does.
  const Outcome empty_reason = read_bytes("HTTP/1.0 200 \r\n\r\n");
  ASSERT_TRUE(empty_reason.ok);
  EXPECT_EQ(empty_reason.reason, "");
  EXPECT_EQ(empty_reason.version, "HTTP/1.0");
}

TEST(HttpResponseHeaders, LinesNamesAndValues) {
  // Names come back in lower case, and values lose spaces and tabs at both ends but keep a tab
  // inside. The two cookies must stay separate entries in order of arrival, since joining them
  // would change their meaning.
  const Outcome outcome = read_bytes(ok_head("Content-TYPE: text/plain\r\nX-Tab:  a\tb  \r\nX-Empty:\r\n"
                                             "Set-Cookie: a=1\r\nset-cookie: b=2\r\nContent-Length: 2\r\n") +
                                     "hi");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-type", "text/plain"}, {"x-tab", "a\tb"},     {"x-empty", ""},
      {"set-cookie", "a=1"},          {"set-cookie", "b=2"}, {"content-length", "2"}};
  EXPECT_EQ(outcome.headers, expected);
  EXPECT_EQ(outcome.body, "hi");
  // A line that starts with a space or tab is refused as folded, even as the first header, where
  // there is nothing to continue. The fixtures with a NUL pass their length of 8, because a plain
  // literal would be cut at the NUL and lose its colon or CR LF.
  run_cases({
      {"folded", ok_head("A: b\r\n c\r\n"),
       "QUR4002: HTTP response contains an invalid folded or empty header", false},
      {"tab-folded", ok_head("\tc\r\n"), "QUR4002: HTTP response contains an invalid folded or empty header",
       false},
      {"no colon", ok_head("NoColon\r\n"), "QUR4002: HTTP response header is missing a valid name or colon",
       false},
      {"colon first", ok_head(": v\r\n"), "QUR4002: HTTP response header is missing a valid name or colon",
       false},
      {"space in name", ok_head("Bad Name: v\r\n"),
       "QUR4002: HTTP response contains an invalid header field name", false},
      {"space before colon", ok_head("Name : v\r\n"),
       "QUR4002: HTTP response contains an invalid header field name", false},
      {"NUL in name", ok_head(std::string("A\0B: v\r\n", 8)),
       "QUR4002: HTTP response contains an invalid header field name", false},
      {"bare CR in value", ok_head("A: b\rc\r\n"),
       "QUR4002: HTTP response header value contains an invalid control character", false},
      {"NUL in value", ok_head(std::string("A: b\0c\r\n", 8)),
       "QUR4002: HTTP response header value contains an invalid control character", false},
      {"DEL in value", ok_head("A: b\x7f\r\n"),
       "QUR4002: HTTP response header value contains an invalid control character", false},
  });
}

TEST(HttpResponseHeaders, CountHeadAndLineLimits) {
  // 255 numbered headers and Content-Length make exactly 256, the last accepted count. Putting "X:
  // y" in front makes 257.
  std::string many;
  for (int i = 0; i < 255; ++i) many += "H" + std::to_string(i) + ": v\r\n";
  many += "Content-Length: 0\r\n";
  EXPECT_TRUE(read_bytes(ok_head(many)).ok);  // 256 headers
  EXPECT_EQ(read_bytes(ok_head("X: y\r\n" + many)).error,
            "QUR4003: HTTP response contains more than 256 headers");

  const std::string status = "HTTP/1.1 200 OK\r\n";  // 15 + 2 bytes of the head
  // 16,000 bytes keep each line below the 16,384-byte line limit, so these fixtures can only meet
  // the limit of the whole head.
  const std::string pad(16000, 'v');
  std::string head;
  for (int i = 0; i < 4; ++i) head += "X" + std::to_string(i) + ": " + pad + "\r\n";  // 4 x 16,006
  // 17 + 4 * 16,006 + 2 = 64,043, which leaves 1,493 bytes for the last line: 3 for "Y: ", 1,488
  // for the value and 2 for CR LF. The limit thus covers the status line, each line end and the
  // empty line.
  const size_t used = status.size() + head.size() + 2;                                // + the empty line
  const std::string last_exact = "Y: " + std::string(65536 - used - 2 - 3, 'w') + "\r\n";
  EXPECT_TRUE(read_bytes(status + head + last_exact + "\r\n").ok);
  // One more value byte makes the head 65,537 bytes long.
  const std::string last_over = "Y: " + std::string(65536 - used - 2 - 2, 'w') + "\r\n";
  EXPECT_EQ(read_bytes(status + head + last_over + "\r\n").error,
            "QUR4003: HTTP response headers exceed the 65536-byte limit");

  // 3 + 16,381 bytes, without the line end: the line limit does not count CR LF, unlike the head
  // limit above.
  const std::string line_16384 = "A: " + std::string(16384 - 3, 'a');
  EXPECT_TRUE(read_bytes(ok_head(line_16384 + "\r\n")).ok);
  EXPECT_EQ(read_bytes(ok_head(line_16384 + "a\r\n")).error,
            "QUR4003: HTTP response line exceeds the 16384-byte limit");
  // A line that never ends is refused once more than the limit and a CR stand unread.
  const Outcome endless = read_bytes(ok_head("A: " + std::string(1 << 20, 'a')));
  EXPECT_EQ(endless.error, "QUR4003: HTTP response line exceeds the 16384-byte limit");
  // 32,832 bytes against a fixture of over 1 MiB, so the reader must have stopped filling its
  // buffer soon after the limit instead of taking in the whole line.
  EXPECT_LT(endless.bytes_buffered, 2u * 16384 + 64);
}

TEST(HttpResponseInterim, InterimResponsesAndProtocolSwitching) {
  // Eight interim responses are the most that may come before the final one. Their headers must
  // not leak into the result, so X-Interim is missing from the expected list.
  std::string eight;
  for (int i = 0; i < 8; ++i)
    eight += "HTTP/1.1 100 Continue\r\nX-Interim: " + std::to_string(i) + "\r\n\r\n";
  const Outcome outcome = read_bytes(eight + ok_head("Content-Length: 2\r\n") + "ok");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.status, 200u);
  EXPECT_EQ(outcome.headers, (std::vector<std::pair<std::string, std::string>>{{"content-length", "2"}}));
  // The ninth interim response fails although a valid final one follows. 101 is refused at once,
  // not skipped like 100 or 103, since the bytes after it would no longer be HTTP.
  run_cases({
      {"nine interim", eight + "HTTP/1.1 103 Early Hints\r\n\r\n" + ok_head(""),
       "QUR4004: HTTP response contains too many interim responses", false},
      {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
       "QUR4004: HTTP protocol switching is not supported by the URL API", false},
      {"HTTP/1.0 with Transfer-Encoding", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "QUR4004: HTTP/1.0 response contains Transfer-Encoding", false},
  });
}

TEST(HttpResponseBody, ContentLengthRules) {
  // Repeated values are accepted when they are equal, within one header or over several, because
  // they still name one length. A comma at the end is a list error, while an empty element between
  // commas is a value error. 18446744073709551616 is 2^64, one more than 64 bits can hold, and
  // must not wrap round to 0.
  run_cases({
      {"list of equal values", ok_head("Content-Length: 5, 5\r\n") + "hello world", "hello", true},
      {"two equal headers", ok_head("Content-Length: 5\r\nContent-Length: 5\r\n") + "hello", "hello", true},
      {"spaces around", ok_head("Content-Length:  \t5 \t\r\n") + "hello", "hello", true},
      {"leading zeros", ok_head("Content-Length: 005\r\n") + "hello", "hello", true},
      {"zero", ok_head("Content-Length: 0\r\n") + "ignored", "", true},
      {"conflicting list", ok_head("Content-Length: 5,6\r\n") + "hello!",
       "QUR4004: HTTP response contains conflicting Content-Length values", false},
      {"conflicting headers", ok_head("Content-Length: 5\r\nContent-Length: 6\r\n") + "hello!",
       "QUR4004: HTTP response contains conflicting Content-Length values", false},
      {"final comma", ok_head("Content-Length: 5,\r\n") + "hello",
       "QUR4004: HTTP response contains an invalid Content-Length list", false},
      {"final comma and space", ok_head("Content-Length: 5, \r\n") + "hello",
       "QUR4004: HTTP response contains an invalid Content-Length list", false},
      {"empty element", ok_head("Content-Length: 5,,5\r\n") + "hello",
       "QUR4004: HTTP response contains an invalid Content-Length value", false},
      {"empty value", ok_head("Content-Length:\r\n"),
       "QUR4004: HTTP response contains an invalid Content-Length value", false},
      {"sign", ok_head("Content-Length: +5\r\n") + "hello",
       "QUR4004: HTTP response contains an invalid Content-Length value", false},
      {"space inside", ok_head("Content-Length: 1 2\r\n") + "hello",
       "QUR4004: HTTP response contains an invalid Content-Length value", false},
      {"64-bit overflow", ok_head("Content-Length: 18446744073709551616\r\n"),
       "QUR4004: HTTP response contains an invalid Content-Length value", false},
      {"declared body cut short", ok_head("Content-Length: 10\r\n") + "hello",
       "QUR4005: HTTP response ended before the declared body was complete", false},
  });
  // On a kept connection these bytes would belong to the next message.
  const Outcome rest = read_bytes(ok_head("Content-Length: 5\r\n") + "hello world");
  EXPECT_EQ(rest.rest, " world");  // bytes after the body are left alone
}

TEST(HttpResponseBody, StatusesAndMethodsWithoutBody) {
  // These statuses never carry a body, whatever Content-Length says, so the five bytes stay unread
  // in the stream. Waiting for them would stall a real connection.
  for (const char* status : {"204 No Content", "304 Not Modified"}) {
    const Outcome outcome =
        read_bytes("HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.body, "");
    EXPECT_EQ(outcome.rest, "hello");
  }
  // The bytes are the same as for a GET; only the method argument tells the reader that no body
  // follows.
  const Outcome head = read_bytes(ok_head("Content-Length: 5\r\n") + "hello", "HEAD");
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.rest, "hello");
}

TEST(HttpResponseBody, TransferCodings) {
  // One chunk of three bytes, the last chunk of size 0, and the empty line that ends the trailers.
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  // Several headers are read as one list in order, without regard to case, and identity changes
  // nothing. Chunked must stand last and once, since otherwise the end of the body is unclear. For
  // the same reason Content-Length beside it is refused, even where, as here, it matches the data.
  run_cases({
      {"chunked", ok_head("Transfer-Encoding: chunked\r\n") + chunks, "abc", true},
      {"identity then chunked", ok_head("Transfer-Encoding: identity, CHUNKED\r\n") + chunks, "abc", true},
      {"over two headers", ok_head("Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n") + chunks,
       "abc", true},
      {"identity alone", ok_head("Transfer-Encoding: identity\r\n") + "abc",
       "QUR4004: HTTP Transfer-Encoding does not end with chunked", false},
      {"gzip then chunked", ok_head("Transfer-Encoding: gzip, chunked\r\n") + chunks,
       "QUR4004: unsupported HTTP transfer coding in response", false},
      {"chunked then identity", ok_head("Transfer-Encoding: chunked, identity\r\n") + chunks,
       "QUR4004: chunked must be the final HTTP transfer coding", false},
      {"chunked twice", ok_head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunks,
       "QUR4004: chunked must be the final HTTP transfer coding", false},
      {"empty", ok_head("Transfer-Encoding:\r\n") + chunks,
       "QUR4004: HTTP response contains an empty Transfer-Encoding", false},
      {"empty element", ok_head("Transfer-Encoding: identity, , chunked\r\n") + chunks,
       "QUR4004: HTTP response contains an invalid Transfer-Encoding list", false},
      {"with Content-Length", ok_head("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + chunks,
       "QUR4004: HTTP response contains both Transfer-Encoding and Content-Length", false},
  });
}

TEST(HttpResponseBody, ChunkedFramingAndTrailers) {
  const std::string te = ok_head("Transfer-Encoding: chunked\r\n");
  // 26 letters, so the chunk size is 1A in hexadecimal; reading it as decimal could not give this
  // length. Both cases of the digit are used below.
  const std::string data26 = "abcdefghijklmnopqrstuvwxyz";
  // Blanks may follow the size but not come before it, and any run of zeros, such as 000, marks
  // the last chunk. 1 with sixteen zeros is 2^64, which does not fit in 64 bits. The line of 4,097
  // zeros would be a valid size of 0, so only its length can be the reason for the refusal. A
  // stream that ends after a complete chunk is still an error, because the last chunk never came.
  run_cases({
      {"extension", te + "1A;name=value\r\n" + data26 + "\r\n0\r\n\r\n", data26, true},
      {"spaces before the semicolon", te + "1a \t;x\r\n" + data26 + "\r\n0;last\r\n\r\n", data26, true},
      {"several chunks", te + "2\r\nab\r\n1\r\nc\r\n000\r\n\r\n", "abc", true},
      {"space before the digits", te + " 1A\r\n" + data26 + "\r\n0\r\n\r\n",
       "QUR4004: chunked HTTP response contains an invalid chunk size", false},
      {"no digits", te + ";x\r\n", "QUR4004: chunked HTTP response contains an invalid chunk size", false},
      {"not hexadecimal", te + "1g\r\n", "QUR4004: chunked HTTP response contains an invalid chunk size",
       false},
      {"past 2^60", te + "10000000000000000\r\n",
       "QUR4004: chunked HTTP response contains an invalid chunk size", false},
      {"empty line", te + "\r\n", "QUR4004: chunked HTTP response contains an empty chunk-size line", false},
      {"extension control byte", te + "1;a\x01\r\nx\r\n0\r\n\r\n",
       "QUR4004: chunk extension contains an invalid control character", false},
      {"missing CRLF", te + "3\r\nabcX\r\n0\r\n\r\n",
       "QUR4004: chunked HTTP response is missing CRLF after chunk data", false},
      {"ends before CRLF", te + "3\r\nabc\r", "QUR4005: chunked HTTP response ended before CRLF", false},
      {"ends in data", te + "5\r\nabc", "QUR4005: HTTP response ended before the declared body was complete",
       false},
      {"ends before the last chunk", te + "3\r\nabc\r\n",
       "QUR4005: HTTP response ended before a complete line was received", false},
      {"chunk line limit", te + std::string(4097, '0') + "\r\n",
       "QUR4003: HTTP response line exceeds the 4096-byte limit", false},
      {"forbidden trailer", te + "0\r\nContent-Length: 5\r\n\r\n",
       "QUR4002: HTTP trailer contains a forbidden or invalid field name", false},
      {"invalid trailer name", te + "0\r\nA B: 5\r\n\r\n",
       "QUR4002: HTTP trailer contains a forbidden or invalid field name", false},
  });
  // Fields that decide framing, routing, credentials or how the content is read may not arrive
  // after the body, when they would be too late to act on. The mixed case of the names shows that
  // the check ignores case.
  for (const char* name :
       {"content-length", "Transfer-Encoding", "location", "set-cookie", "content-type", "content-encoding",
        "content-range", "host", "connection", "trailer", "TE", "authorization", "proxy-authorization",
        "www-authenticate", "proxy-authenticate", "cookie", "cookie2"}) {
    EXPECT_EQ(read_bytes(te + "0\r\n" + name + ": v\r\n\r\n").error,
              "QUR4002: HTTP trailer contains a forbidden or invalid field name")
        << name;
  }
  // Permitted trailers are added behind the head's own headers, with their names in lower case.
  const Outcome trailers = read_bytes(te + "3\r\nabc\r\n0\r\nX-Checksum: 42\r\nExpires: never\r\n\r\n");
  ASSERT_TRUE(trailers.ok) << trailers.error;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"transfer-encoding", "chunked"}, {"x-checksum", "42"}, {"expires", "never"}};
  EXPECT_EQ(trailers.headers, expected);

  std::string big_trailers;
  for (int i = 0; i < 4; ++i)
    big_trailers += "T" + std::to_string(i) + ": " + std::string(16000, 't') + "\r\n";
  // 4 * 16,006 + 2 = 64,026, which leaves 1,510 bytes for the last line: 3 for "U: ", 1,505 for
  // the value and 2 for CR LF. The head and the chunk lines are not part of this sum, so trailers
  // have a limit of their own.
  const size_t used = big_trailers.size() + 2;
  EXPECT_TRUE(
      read_bytes(te + "0\r\n" + big_trailers + "U: " + std::string(65536 - used - 5, 'u') + "\r\n\r\n").ok);
  // One value byte more, which makes 65,537.
  EXPECT_EQ(
      read_bytes(te + "0\r\n" + big_trailers + "U: " + std::string(65536 - used - 4, 'u') + "\r\n\r\n").error,
      "QUR4003: HTTP trailers exceed the 65536-byte limit");
}

TEST(HttpResponseBody, MaxResponseBytesIsNeverPassed) {
  const std::string megabyte(1 << 20, 'b');
  // The declared length alone is enough to refuse, so the megabyte behind it need not be read.
  const Outcome declared = read_bytes(ok_head("Content-Length: 1048576\r\n") + megabyte, "GET", 1000);
  EXPECT_EQ(declared.error, "QUR5001: HTTP response body exceeds MaxResponseBytes (1000)");
  EXPECT_EQ(declared.error_status, static_cast<uint32_t>(QARVI_URL_LIMIT_EXCEEDED));
  EXPECT_EQ(declared.body, "");                       // refused before any body byte was taken
  EXPECT_LE(declared.bytes_buffered, size_t{16384});  // and not read from the socket either
  // A body of exactly the maximum is still accepted.
  EXPECT_TRUE(read_bytes(ok_head("Content-Length: 1000\r\n") + megabyte.substr(0, 1000), "GET", 1000).ok);

  const std::string te = ok_head("Transfer-Encoding: chunked\r\n");
  // The limit applies to the sum of the chunks: 3E6 is 998, and 3 + 998 = 1001. The second chunk
  // is refused by its size line, so the body keeps only "abc".
  const Outcome chunked = read_bytes(te + "3\r\nabc\r\n3E6\r\n" + megabyte, "GET", 1000);  // 3 + 998
  EXPECT_EQ(chunked.error, "QUR5001: HTTP response body exceeds MaxResponseBytes (1000)");
  EXPECT_EQ(chunked.body, "abc");
  // 3E5 is 997, so the sum is exactly 1000 and passes.
  EXPECT_TRUE(
      read_bytes(te + "3\r\nabc\r\n3E5\r\n" + megabyte.substr(0, 997) + "\r\n0\r\n\r\n", "GET", 1000).ok);
  // 1 with fifteen zeros is 2^60, which is still a valid chunk size, so the error is the body
  // limit and not the invalid size that 2^64 gives above.
  EXPECT_EQ(read_bytes(te + "1000000000000000\r\n", "GET", 1000).error,
            "QUR5001: HTTP response body exceeds MaxResponseBytes (1000)");

  // Without a declared length the excess shows only as bytes arrive. Part of the body may be kept
  // by then, but never more than the maximum.
  const Outcome delimited = read_bytes(ok_head("") + megabyte, "GET", 100000);
  EXPECT_EQ(delimited.error, "QUR5001: HTTP response body exceeds MaxResponseBytes (100000)");
  EXPECT_LE(delimited.body.size(), size_t{100000});
  // The reader has to see the end of the stream after the last permitted byte; merely reaching the
  // maximum is not an error.
  const Outcome exact = read_bytes(ok_head("") + megabyte.substr(0, 100000), "GET", 100000);
  ASSERT_TRUE(exact.ok) << exact.error;
  EXPECT_EQ(exact.body.size(), 100000u);
}

TEST(HttpResponseBody, LargeBodiesArriveWhole) {
  std::string body;
  // Counting numbers make the text differ along its length, so a block that is lost, doubled or
  // out of order shows up in the comparison, which a single repeated letter would hide.
  for (int i = 0; body.size() < 3000000; ++i) body += std::to_string(i) + ",";
  const std::string declared = ok_head("Content-Length: " + std::to_string(body.size()) + "\r\n");
  const Outcome sized = read_bytes(declared + body + "NEXT");
  ASSERT_TRUE(sized.ok) << sized.error;
  EXPECT_EQ(sized.body, body);
  EXPECT_EQ(sized.rest, "NEXT") << "bytes after the declared body are left alone";
  // Declares one byte more than is sent, so a cut at the very end of a large body must still be
  // noticed.
  const Outcome cut =
      read_bytes(ok_head("Content-Length: " + std::to_string(body.size() + 1) + "\r\n") + body);
  EXPECT_EQ(cut.error, "QUR4005: HTTP response ended before the declared body was complete");
  std::string chunked = ok_head("Transfer-Encoding: chunked\r\n");
  // Pieces of 70,000 bytes (11170 in hexadecimal) give 43 chunks. The last one is shorter, because
  // substr() stops at the end of the body, so its size line is taken from the piece itself.
  for (size_t offset = 0; offset < body.size(); offset += 70000) {
    const std::string piece = body.substr(offset, 70000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const Outcome outcome = read_bytes(chunked);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.body, body);
}

TEST(HttpResponseReader, ArgumentChecks) {
  QarviUrlError error;
  qarvi_url_error_init(&error);
  QarviUrlReader reader;
  // No transport is given, so a fill has nothing to read from and must report that instead of
  // trying.
  qur_reader_init(&reader, nullptr, qur_now_ms() + 1000, 1000);
  EXPECT_EQ(qur_reader_fill(&reader, &error), -1);
  EXPECT_STREQ(error.code, "QUR1001");
  EXPECT_STREQ(error.message, "HTTP response reader has no active transport");
  // The message is about the arguments and not the absent transport, so the arguments are checked
  // first. The same error object serves all three calls, each replacing the message before it.
  EXPECT_EQ(qur_reader_read_line(&reader, 10, nullptr, nullptr, &error), -1);
  EXPECT_STREQ(error.message, "invalid HTTP line reader arguments");
  // The text itself is a valid header of four bytes, so the null argument is what makes the call
  // fail.
  EXPECT_FALSE(qur_http_parse_header_line("a: b", 4, nullptr, false, &error));
  EXPECT_STREQ(error.message, "invalid HTTP response header");
  qarvi_url_error_free(&error);
}

}  // namespace
