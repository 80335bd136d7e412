// The HTTP/1.1 client transport against local servers the tests start: python3 http.server (plain and
// TLS with certificates made at test time) and a scripted raw server for slow, silent or cut-off peers.
#include "net/url/http_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/support/server_process.h"
#include "net/url/http_response.h"

namespace {

using net_fixture::certificate_directory;
using net_fixture::ServerProcess;

// The outcome of one exchange() call, copied out of the library's structs before they are freed,
// so a test can look at it afterwards. A failure fills error, native_error and error_status; a
// success fills status and body. cloexec and alpn are set as soon as their phase has passed, so
// they can hold values even when a later step fails.
struct Exchange {
  bool ok = false;
  std::string error;  // "code: message"
  uint32_t native_error = 0;
  uint32_t error_status = 0;
  uint32_t status = 0;
  std::string body;
  std::string alpn;  // the protocol the server selected, if any
  bool cloexec = false;
};

// The inputs of one exchange, with defaults that suit a quick plain GET on the loopback address.
// host and the pointers in options are borrowed: whoever sets them must keep the strings alive
// until exchange() returns.
struct Request {
  const char* host = "127.0.0.1";
  uint16_t port = 0;
  bool tls = false;
  QarviUrlTlsOptions options{true, nullptr, nullptr, nullptr, nullptr};
  std::string path = "/hello";
  uint32_t connect_timeout_ms = 5000;
  uint32_t read_timeout_ms = 5000;
  uint32_t total_timeout_ms = 10000;
};

// Joins code and message into the one string the tests compare. A null message gives "code: " with
// nothing after it; code is used without a check, so the record must have been initialised first.
std::string error_text(const QarviUrlError& error) {
  return std::string(error.code) + ": " + (error.message != nullptr ? error.message : "");
}

// Connects, sends one GET and reads the response, as one request hop does.
Exchange exchange(const Request& request) {
  Exchange result;
  QarviUrlError error;
  qarvi_url_error_init(&error);
  const uint64_t start = qur_now_ms();
  // Deadlines are absolute points on the qur_now_ms() clock, not durations. The connect deadline
  // is capped by the total one: with the defaults it is start + 5000, but with a total of 1500 ms
  // it becomes start + 1500.
  const uint64_t total_deadline = start + request.total_timeout_ms;
  const uint64_t connect_deadline = std::min(start + request.connect_timeout_ms, total_deadline);
  QarviUrlTransport transport;
  // The cleanup at the end runs on every path, so transport, response and reader are all set up
  // before it is known whether the connection succeeded.
  qur_transport_init(&transport);
  transport.socket =
      qur_transport_connect(request.host, request.port, connect_deadline, request.connect_timeout_ms, &error);
  QarviUrlResponse response{};
  QarviUrlReader reader;
  qur_reader_init(&reader, &transport, total_deadline, request.read_timeout_ms);
  // One request per connection: Connection: close asks the server to hang up after its answer,
  // which is what ends a response that carries no length.
  const std::string text =
      "GET " + request.path + " HTTP/1.1\r\nHost: " + request.host + "\r\nConnection: close\r\n\r\n";
  // From here ok gates each step, so after a failure no later step runs and error keeps the record
  // of the step that failed.
  result.ok = transport.socket >= 0;
  if (result.ok) result.cloexec = (fcntl(transport.socket, F_GETFD) & FD_CLOEXEC) != 0;
  // The handshake gets the same connect_deadline as the TCP connect, not a fresh one. With
  // connect_timeout_ms at 300, connecting and handshaking together must fit in 300 ms.
  if (result.ok && request.tls)
    result.ok = qur_transport_start_tls(&transport, request.host, request.port, &request.options,
                                        connect_deadline, &error);
  if (result.ok && transport.tls != nullptr) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    // OpenSSL hands out a pointer into its own connection state, so the name is copied before the
    // transport is closed. When the server selected nothing the length is 0 and alpn stays empty.
    SSL_get0_alpn_selected(transport.tls, &protocol, &length);
    result.alpn.assign(reinterpret_cast<const char*>(protocol), length);
  }
  // The && order matters: the whole request is sent before the reader starts, and a failed send
  // skips the read.
  result.ok = result.ok && qur_http_send_all(&transport, text.data(), text.size(), total_deadline, &error) &&
              qur_read_response(&reader, "GET", 8388608, &response, &error);
  if (result.ok) {
    result.status = response.status_code;
    // A response without body may leave data null, and a null pointer must not reach assign() with
    // a nonzero length, so an empty literal stands in for it.
    result.body.assign(response.body.data != nullptr ? response.body.data : "", response.body.length);
  } else {
    result.error = error_text(error);
    result.native_error = error.native_error;
    result.error_status = error.status;
  }
  // The reader was given the address of transport, so it is released before the transport is
  // closed. Everything the caller needs has been copied into result by now.
  qur_reader_free(&reader);
  qur_http_response_free(&response);
  qur_transport_close(&transport);
  qarvi_url_error_free(&error);
  return result;
}

// Path of a file in the directory of certificates made at test time. The result is a temporary
// when used inline, so a test that stores its c_str() in a request first keeps the string in a
// variable.
std::string cert(const std::string& name) {
  return certificate_directory() + "/" + name;
}

// A port on which nothing listens (bound once, then released).
uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero, which makes the kernel choose a free port; getsockname() then
  // reports which one it was.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket was bound but never listened or connected, so closing it gives the port up at once
  // and a later connect to it is answered with a refusal.
  close(fd);
  return ntohs(address.sin_port);
}

// The compatibility check accepts the library's own version 0x10000 and refuses 0, the value one
// above it and 0x20000. Status names are looked up by number, and 22, one past SECURITY_ERROR,
// gives "UNKNOWN" rather than a null pointer.
TEST(UrlClientNames, VersionAndStatusNames) {
  EXPECT_EQ(qarvi_url_abi_version(), 0x10000u);
  EXPECT_TRUE(qarvi_url_abi_is_compatible(0x10000u));
  EXPECT_FALSE(qarvi_url_abi_is_compatible(0x10001u));
  EXPECT_FALSE(qarvi_url_abi_is_compatible(0x20000u));
  EXPECT_FALSE(qarvi_url_abi_is_compatible(0));
  EXPECT_STREQ(qarvi_url_status_name(0), "OK");
  EXPECT_STREQ(qarvi_url_status_name(7), "INVALID_PERCENT_ENCODING");
  EXPECT_STREQ(qarvi_url_status_name(11), "TRANSPORT_UNAVAILABLE");
  EXPECT_STREQ(qarvi_url_status_name(21), "SECURITY_ERROR");
  EXPECT_STREQ(qarvi_url_status_name(22), "UNKNOWN");
}

TEST(UrlClientText, RoutinesAndBufferGrowth) {
  EXPECT_TRUE(qur_ascii_iequal("Content-Type", "content-TYPE"));
  // Two null pointers count as equal, while null against a real string does not.
  EXPECT_TRUE(qur_ascii_iequal(nullptr, nullptr));
  EXPECT_FALSE(qur_ascii_iequal("a", nullptr));
  EXPECT_FALSE(qur_ascii_iequal("ab", "a"));
  // The length limits the first string only; the second must be used up completely. Four bytes of
  // "HEADx" match "head", but three bytes of "HEAD" give "HEA", which is too short.
  EXPECT_TRUE(qur_ascii_iequal_n("HEADx", 4, "head"));
  EXPECT_FALSE(qur_ascii_iequal_n("HEAD", 3, "head"));
  EXPECT_TRUE(qur_header_name_valid("X-Custom_1!#$%&'*+.^`|~"));
  EXPECT_FALSE(qur_header_name_valid(""));
  EXPECT_FALSE(qur_header_name_valid("a b"));
  EXPECT_FALSE(qur_header_name_valid("a:b"));
  // C0 80 is an overlong form of U+0000 and must be refused. F4 90 80 80 would be U+110000, just
  // past the end of Unicode, while F4 8F BF BF is U+10FFFF, the last code point, and is accepted.
  EXPECT_FALSE(qur_utf8_valid("\xc0\x80", 2));
  EXPECT_FALSE(qur_utf8_valid("\xf4\x90\x80\x80", 4));
  EXPECT_TRUE(qur_utf8_valid("\xf4\x8f\xbf\xbf", 4));
  // The length counts bytes: four ASCII characters plus two for the umlaut in UTF-8. Lowering
  // touches ASCII letters alone, so the umlaut keeps its case. The copy belongs to the caller and
  // is released with std::free.
  char* lower = qur_lower_copy("AbC-Ä", 6);
  EXPECT_STREQ(lower, "abc-Ä");
  std::free(lower);
  // qur_strdup turns null into an owned empty string, which still has to be freed. qur_strdup_n
  // with a null source and a nonzero length returns null instead.
  char* empty = qur_strdup(nullptr);
  EXPECT_STREQ(empty, "");
  std::free(empty);
  EXPECT_EQ(qur_strdup_n(nullptr, 1), nullptr);

  QarviUrlBuffer buffer{};
  // Appending zero bytes to an empty buffer still allocates the first 64 bytes and writes the
  // terminator, so data can be read as a C string.
  ASSERT_TRUE(qur_buffer_append_n(&buffer, "", 0));
  EXPECT_EQ(buffer.capacity, 64u);
  EXPECT_STREQ(buffer.data, "");
  // 63 characters and the terminator fill the 64 bytes exactly, so nothing grows. The next
  // character needs 65 bytes and doubles the capacity to 128.
  ASSERT_TRUE(qur_buffer_append(&buffer, std::string(63, 'a').c_str()));
  EXPECT_EQ(buffer.capacity, 64u);
  ASSERT_TRUE(qur_buffer_append(&buffer, "b"));
  EXPECT_EQ(buffer.capacity, 128u);
  // 64 bytes held, 1000 added and the terminator make 1065, so the capacity doubles from 128 past
  // 1024 to 2048.
  ASSERT_TRUE(qur_buffer_append(&buffer, std::string(1000, 'c').c_str()));
  EXPECT_EQ(buffer.capacity, 2048u);
  EXPECT_EQ(buffer.length, 1064u);
  EXPECT_TRUE(qur_buffer_append(&buffer, nullptr));
  // A length of SIZE_MAX would wrap around when added to the current length. The append has to be
  // refused before any byte is read from "x", and the length stays 1064.
  EXPECT_FALSE(qur_buffer_append_n(&buffer, "x", SIZE_MAX));
  EXPECT_EQ(buffer.length, 1064u);
  qur_buffer_free(&buffer);
  QarviUrlBuffer first{};
  ASSERT_TRUE(qur_buffer_append(&first, std::string(200, 'd').c_str()));
  EXPECT_EQ(first.capacity, 256u);  // the first growth is the smallest power-of-two multiple of 64
  qur_buffer_free(&first);
}

TEST(UrlClientHeaders, ListOrderAndLimits) {
  QarviUrlError error;
  qarvi_url_error_init(&error);
  QarviUrlHeaderList list{};
  ASSERT_TRUE(qur_request_add_header(&list, "Accept", "*/*", &error));
  ASSERT_TRUE(qur_request_add_header(&list, "X-One", "1", &error));
  ASSERT_TRUE(qur_request_add_header(&list, "X-Two", "2", &error));
  EXPECT_STREQ(qur_prepared_header_value(&list, "x-one"), "1");
  EXPECT_TRUE(qur_http_request_has_header(&list, "ACCEPT"));
  EXPECT_FALSE(qur_http_request_has_header(&list, "Cookie"));
  // Removing index 1 closes the gap: X-Two moves from index 2 to 1 and the order of the rest is
  // kept.
  qur_request_remove_header(&list, 1);
  ASSERT_EQ(list.count, 2u);
  EXPECT_STREQ(list.headers[0].name, "Accept");
  EXPECT_STREQ(list.headers[1].name, "X-Two");
  // Two headers are left, so 254 additions bring the list to exactly 256. The next one is refused
  // and leaves the count as it was.
  for (size_t i = list.count; i < 256; ++i) ASSERT_TRUE(qur_request_add_header(&list, "H", "v", &error)) << i;
  EXPECT_FALSE(qur_request_add_header(&list, "H", "v", &error));
  EXPECT_STREQ(error.code, "QUR1007");
  EXPECT_STREQ(error.message, "generated request headers exceed the header limit");
  EXPECT_EQ(list.count, 256u);
  // The list is filled again below without being initialised, so freeing must leave it empty and
  // ready for use.
  qur_header_list_free(&list);

  // Each header counts as name plus value plus four bytes, the room for ": " and the line end: 5 +
  // 5 + 4 = 14.
  ASSERT_TRUE(qur_request_add_header(&list, "X-Ten", "12345", &error));  // 14 bytes
  // The value has 65,517 bytes, which with one byte of name and the four extra makes 65,522;
  // together with the 14 above that is 65,536, still accepted. Header "b" with an empty value
  // would add five more and is refused.
  ASSERT_TRUE(
      qur_request_add_header(&list, "a", std::string(65536 - 14 - 5, 'v').c_str(), &error));  // sum 65,536
  EXPECT_FALSE(qur_request_add_header(&list, "b", "", &error));
  EXPECT_STREQ(error.code, "QUR1007");
  qur_header_list_free(&list);
  qarvi_url_error_free(&error);
}

// Plain HTTP from end to end, with a new connection per exchange. The chunked answer must arrive
// without its chunk framing.
TEST(UrlTransportPlain, ExchangeWithPythonHttpServer) {
  ServerProcess server("http_server.py", {});
  // The tests take port 0 to mean that the server did not come up, and stop here instead of
  // failing later with a misleading connect error.
  ASSERT_NE(server.port(), 0);
  Request request;
  request.port = server.port();
  const Exchange hello = exchange(request);
  ASSERT_TRUE(hello.ok) << hello.error;
  EXPECT_EQ(hello.status, 200u);
  EXPECT_EQ(hello.body, "hello");
  EXPECT_TRUE(hello.cloexec);
  request.path = "/chunked";
  const Exchange chunked = exchange(request);
  ASSERT_TRUE(chunked.ok) << chunked.error;
  EXPECT_EQ(chunked.body, "hello world");
  request.path = "/big?n=5000000";
  const Exchange big = exchange(request);
  ASSERT_TRUE(big.ok) << big.error;
  // The full string is compared, not just its size, so a piece lost, doubled or overwritten while
  // the buffer grows is noticed.
  EXPECT_EQ(big.body, std::string(5000000, 'x'));
}

TEST(UrlTransportPlain, ConnectFailures) {
  Request refused;
  refused.port = closed_port();
  const Exchange outcome = exchange(refused);
  EXPECT_EQ(outcome.error, "QUR2002: cannot connect to URL host '127.0.0.1' on port " +
                               std::to_string(refused.port) + ": Connection refused");
  // For a failed connect native_error carries the errno value; for a failed certificate check,
  // further down, it carries OpenSSL's verification code.
  EXPECT_EQ(outcome.native_error, static_cast<uint32_t>(ECONNREFUSED));

  QarviUrlError error;
  qarvi_url_error_init(&error);
  // The deadline is the current time, so it has passed before the attempt can get anywhere: the
  // result is a time-out and not the refusal this port would give. The 5 does not decide when to
  // stop; it shows up in the message.
  EXPECT_EQ(qur_transport_connect("127.0.0.1", refused.port, qur_now_ms(), 5, &error), -1);
  EXPECT_EQ(error_text(error), "QUR2005: connection phase for URL host '127.0.0.1' timed out after 5 ms");
  EXPECT_EQ(error.status, static_cast<uint32_t>(QARVI_URL_TIMEOUT));
  qarvi_url_error_free(&error);
}

TEST(UrlTransportPlain, ConnectTimesOutOnAFullBacklog) {
  // A listener that never accepts, with its accept queue filled, drops further handshakes.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The smallest backlog is asked for, so that few connections are needed to fill the queue.
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  QarviUrlError error;
  qarvi_url_error_init(&error);
  int connected = -1;
  for (int i = 0; i < 8; ++i) {  // bounded: the queue holds one or two on Linux
    // Each attempt gets a deadline of its own, 300 ms from now; a shared one would charge later
    // attempts for the time of earlier ones.
    const uint64_t start = qur_now_ms();
    connected = qur_transport_connect("127.0.0.1", ntohs(address.sin_port), start + 300, 300, &error);
    if (connected < 0) break;
    // The connected sockets stay open until the end so that they keep their places in the accept
    // queue.
    fillers.push_back(connected);
  }
  // The loop must have ended through the break. Had all eight attempts connected, connected would
  // hold a valid descriptor here and the error record would still be unused.
  EXPECT_LT(connected, 0);
  EXPECT_EQ(error_text(error), "QUR2005: connection to URL host '127.0.0.1' timed out after 300 ms");
  for (int fd : fillers) close(fd);
  close(listener);
  qarvi_url_error_free(&error);
}

TEST(UrlTransportPlain, ReadTimeoutsAreIdleTimeouts) {
  // The status line arrives but the blank line that ends the headers does not. The reader
  // therefore waits for more, and its 300 ms run out long before the 3000 ms sleep ends.
  ServerProcess silent("raw_server.py",
                       {R"([["request"], ["send", "HTTP/1.1 200 OK\r\n"], ["sleep", 3000]])"});
  ASSERT_NE(silent.port(), 0);
  Request request;
  request.port = silent.port();
  request.read_timeout_ms = 300;
  EXPECT_EQ(exchange(request).error, "QUR2006: HTTP response read timed out after 300 ms");

  // A byte every 100 ms keeps re-arming the 1000 ms idle time-out until the total deadline passes.
  std::string script = R"([["request"], ["send", "HTTP/1.1 200 OK\r\n\r\n"])";
  // Forty steps of 100 ms keep the body coming for about 4 seconds, well past the total of 1500
  // ms. The response has no length, so the reader goes on until the deadline. A read time-out
  // counted from the start instead of from the last byte would end it at 1000 ms with QUR2006.
  for (int i = 0; i < 40; ++i) script += R"(, ["sleep", 100], ["send", "x"])";
  ServerProcess trickle("raw_server.py", {script + "]"});
  ASSERT_NE(trickle.port(), 0);
  request.port = trickle.port();
  request.read_timeout_ms = 1000;
  request.total_timeout_ms = 1500;
  EXPECT_EQ(exchange(request).error, "QUR2007: URL request total timeout expired while reading the response");
}

TEST(UrlTransportPlain, SendingIsBoundedByTheTotalDeadline) {
  // This peer accepts the connection but reads nothing for 5 seconds, so data can only pile up in
  // the socket buffers.
  ServerProcess deaf("raw_server.py", {R"([["sleep", 5000]])"});
  ASSERT_NE(deaf.port(), 0);
  QarviUrlError error;
  qarvi_url_error_init(&error);
  QarviUrlTransport transport;
  qur_transport_init(&transport);
  const uint64_t start = qur_now_ms();
  transport.socket = qur_transport_connect("127.0.0.1", deaf.port(), start + 5000, 5000, &error);
  ASSERT_GE(transport.socket, 0) << error_text(error);
  // Sending zero bytes succeeds, even with a null pointer, as long as the transport is open.
  EXPECT_TRUE(qur_http_send_all(&transport, nullptr, 0, start + 300, &error));
  // 64 << 20 is 67,108,864 bytes, meant to exceed what the socket buffers of both ends take in, so
  // the send has to wait for room that does not come.
  const std::string payload(64 << 20, 'p');
  EXPECT_FALSE(qur_http_send_all(&transport, payload.data(), payload.size(), start + 300, &error));
  EXPECT_EQ(error_text(error), "QUR2007: URL request total timeout expired while sending data");
  // The send may not give up early: 300 ms must have gone by since start, which was taken before
  // the connect.
  EXPECT_GE(qur_now_ms(), start + 300);
  qur_transport_close(&transport);
  EXPECT_EQ(transport.socket, -1);
  // Closing has set the socket to -1, and that is checked first: the deadline has passed as well,
  // yet the answer is the argument error and not another time-out.
  EXPECT_FALSE(qur_http_send_all(&transport, "x", 1, start + 300, &error));
  EXPECT_EQ(error_text(error), "QUR1001: invalid HTTP transport write request");
  qarvi_url_error_free(&error);
}

class UrlTransportTls : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so cert() is used only when the
  // directory exists.
  void SetUp() override { ASSERT_FALSE(certificate_directory().empty()); }

  // Builds a TLS request whose ca_file points into the static ca_file_, which outlives the
  // returned copy. The next call overwrites that string, so a request has to be used up before
  // another one is made; the tests keep to that order.
  static Request tls_request(uint16_t port, const std::string& ca_file) {
    Request request;
    request.port = port;
    request.tls = true;
    ca_file_ = ca_file;
    request.options.ca_file = ca_file_.c_str();
    return request;
  }

  static inline std::string ca_file_;
};

TEST_F(UrlTransportTls, TrustedCertificateByAddressAndByName) {
  ServerProcess server("http_server.py", {"--cert", cert("server.pem"), "--key", cert("server.key")});
  ASSERT_NE(server.port(), 0);
  Request request = tls_request(server.port(), cert("ca.pem"));
  const Exchange by_address = exchange(request);  // an IP literal: no SNI, the certificate's IP address
  ASSERT_TRUE(by_address.ok) << by_address.error;
  EXPECT_EQ(by_address.body, "hello");
  EXPECT_TRUE(by_address.cloexec);
  // server_name replaces the host for the certificate check, while the connection still goes to
  // 127.0.0.1.
  request.options.server_name = "localhost";
  const Exchange by_name = exchange(request);
  ASSERT_TRUE(by_name.ok) << by_name.error;
  request.host = "localhost";  // resolved, and checked as a name
  request.options.server_name = nullptr;
  EXPECT_TRUE(exchange(request).ok);
}

TEST_F(UrlTransportTls, ServerNameIndication) {
  ServerProcess server("http_server.py", {"--cert", cert("server.pem"), "--key", cert("server.key")});
  ASSERT_NE(server.port(), 0);
  Request request = tls_request(server.port(), cert("ca.pem"));
  // The server answers /sni with the name the client indicated, or "-" when there was none.
  request.path = "/sni";
  EXPECT_EQ(exchange(request).body, "-");  // an IP literal is never indicated
  request.options.server_name = "localhost";
  EXPECT_EQ(exchange(request).body, "localhost");
  request.options.server_name = "::1";  // nor is an IPv6 literal given as the server name
  // Verification is switched off here so that the result depends on what was indicated and not on
  // whether the certificate covers ::1.
  request.options.verify_tls = false;
  EXPECT_EQ(exchange(request).body, "-");
  request.options.server_name = nullptr;
  // Without a server_name the host itself is indicated, provided it is a name and not an address.
  request.host = "localhost";
  request.options.verify_tls = true;
  EXPECT_EQ(exchange(request).body, "localhost");
}

TEST_F(UrlTransportTls, UntrustedAndWrongNameAreRefused) {
  ServerProcess server("http_server.py", {"--cert", cert("server.pem"), "--key", cert("server.key")});
  ServerProcess wrong("http_server.py", {"--cert", cert("wrong.pem"), "--key", cert("wrong.key")});
  // Three servers separate the causes of refusal: a good certificate whose issuer may be unknown,
  // one issued for another name, and one that signed itself.
  ServerProcess self("http_server.py", {"--cert", cert("self.pem"), "--key", cert("self.key")});
  ASSERT_TRUE(server.port() != 0 && wrong.port() != 0 && self.port() != 0);

  Request system_store = tls_request(server.port(), "");
  const Exchange untrusted = exchange(system_store);
  EXPECT_EQ(untrusted.error,
            "QUR3005: HTTPS TLS certificate verification failed for '127.0.0.1': unable to get local issuer "
            "certificate");
  // native_error holds the X.509 verification code, which tells the cause apart without parsing
  // the message.
  EXPECT_EQ(untrusted.native_error, static_cast<uint32_t>(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY));

  Request wrong_ip = tls_request(wrong.port(), cert("ca.pem"));
  EXPECT_EQ(exchange(wrong_ip).error,
            "QUR3005: HTTPS TLS certificate verification failed for '127.0.0.1': IP address mismatch");
  // Setting a name switches the check from the certificate's IP addresses to its host names, and
  // both the reported subject and the reason change with it.
  wrong_ip.options.server_name = "localhost";
  EXPECT_EQ(exchange(wrong_ip).error,
            "QUR3005: HTTPS TLS certificate verification failed for 'localhost': hostname mismatch");
  wrong_ip.options.server_name = "other.example";  // the name the certificate holds
  EXPECT_TRUE(exchange(wrong_ip).ok);

  Request self_with_ca = tls_request(self.port(), cert("ca.pem"));
  EXPECT_EQ(exchange(self_with_ca).error,
            "QUR3005: HTTPS TLS certificate verification failed for '127.0.0.1': self-signed certificate");
  // Given as the CA file, the self-signed certificate becomes its own trust anchor. The address
  // check still applies and passes.
  Request self_trusted = tls_request(self.port(), cert("self.pem"));
  EXPECT_TRUE(exchange(self_trusted).ok);
  Request unverified = tls_request(self.port(), "");
  // With verification off neither the chain nor the name is checked, so the certificate refused
  // above now gives a normal response.
  unverified.options.verify_tls = false;
  const Exchange anything = exchange(unverified);
  ASSERT_TRUE(anything.ok) << anything.error;
  EXPECT_EQ(anything.body, "hello");
}

TEST_F(UrlTransportTls, TrustStoreThatCannotBeLoaded) {
  ServerProcess server("http_server.py", {"--cert", cert("server.pem"), "--key", cert("server.key")});
  ASSERT_NE(server.port(), 0);
  const std::string missing = certificate_directory() + "/missing.pem";
  const Exchange outcome = exchange(tls_request(server.port(), missing));
  // rfind with position 0 tests for a prefix. The rest of the message comes from OpenSSL and may
  // differ between builds, so it is left out. A trust store that cannot be read must fail the
  // request, not fall back to another store.
  EXPECT_EQ(outcome.error.rfind("QUR3001: cannot load HTTPS trust store '" + missing + "': error:", 0), 0u)
      << outcome.error;
}

TEST_F(UrlTransportTls, AlpnOfferAndSelection) {
  ServerProcess offered("http_server.py", {"--cert", cert("server.pem"), "--key", cert("server.key"),
                                           "--alpn", "h2", "--alpn", "http/1.1"});
  ServerProcess none("http_server.py",
                     {"--cert", cert("server.pem"), "--key", cert("server.key"), "--alpn", "h2"});
  ASSERT_TRUE(offered.port() != 0 && none.port() != 0);
  const Exchange selected = exchange(tls_request(offered.port(), cert("ca.pem")));
  ASSERT_TRUE(selected.ok) << selected.error;
  EXPECT_EQ(selected.alpn, "http/1.1");
  // This server knows h2 alone, which the client does not offer. With no protocol in common the
  // handshake still completes, and the exchange goes on as HTTP/1.1.
  const Exchange unselected = exchange(tls_request(none.port(), cert("ca.pem")));  // a peer that selects none
  ASSERT_TRUE(unselected.ok) << unselected.error;
  EXPECT_EQ(unselected.alpn, "");
}

TEST_F(UrlTransportTls, ClientCertificates) {
  ServerProcess server("http_server.py", {"--cert", cert("server.pem"), "--key", cert("server.key"),
                                          "--client-ca", cert("ca.pem")});
  ASSERT_NE(server.port(), 0);
  Request request = tls_request(server.port(), cert("ca.pem"));
  // The server answers /whoami with the name from the client's certificate.
  request.path = "/whoami";
  const Exchange anonymous = exchange(request);
  // Under TLS 1.3 the server refuses after the client's handshake is done, so the refusal surfaces in
  // the handshake, the send or the read, as that connection's TLS error.
  EXPECT_FALSE(anonymous.ok);
  EXPECT_EQ(anonymous.error_status, static_cast<uint32_t>(QARVI_URL_TLS_ERROR)) << anonymous.error;
  EXPECT_TRUE(anonymous.error.starts_with("QUR3003: ") || anonymous.error.starts_with("QUR3006: ") ||
              anonymous.error.starts_with("QUR3007: "))
      << anonymous.error;
  // Both paths are kept in variables because options stores bare pointers that later exchanges
  // read.
  const std::string certificate = cert("client.pem");
  const std::string key = cert("client.key");
  request.options.client_certificate = certificate.c_str();
  request.options.client_key = key.c_str();
  const Exchange identified = exchange(request);
  ASSERT_TRUE(identified.ok) << identified.error;
  EXPECT_EQ(identified.body, "qarvi-client");

  // This key does not belong to client.pem. The pair is checked while it is being loaded, so the
  // error names the key and not the handshake.
  const std::string other_key = cert("server.key");
  request.options.client_key = other_key.c_str();
  const Exchange mismatched = exchange(request);
  EXPECT_EQ(mismatched.error.rfind("QUR3002: cannot load the TLS client key for HTTPS host '127.0.0.1' on "
                                   "port " +
                                       std::to_string(server.port()) + ": ",
                                   0),
            0u)
      << mismatched.error;
  // A certificate without its key is refused as a wrong argument, with no server involved.
  request.options.client_key = nullptr;
  EXPECT_EQ(exchange(request).error, "QUR1001: TLS client certificate and key must be supplied together");
}

TEST_F(UrlTransportTls, CloseNotifyAndTruncation) {
  // An unfinished piece of script: the string of the send step is left open, and each server below
  // adds its remaining headers, the body and the closing brackets. In the raw literal \r\n stays
  // as backslash escapes, which the script's JSON parser turns into bytes.
  const std::string head = R"(["request"], ["send", "HTTP/1.1 200 OK\r\n)";
  const std::vector<std::string> tls = {"--cert", cert("server.pem"), "--key", cert("server.key")};
  // The raw server takes its script as the first argument, followed by the certificate options.
  const auto raw = [&tls](const std::string& script) {
    std::vector<std::string> arguments{script};
    arguments.insert(arguments.end(), tls.begin(), tls.end());
    return arguments;
  };
  ServerProcess sized_cut("raw_server.py", raw("[" + head + R"(Content-Length: 2\r\n\r\nok"], ["close"]])"));
  ServerProcess delimited_cut("raw_server.py", raw("[" + head + R"(\r\nall"], ["close"]])"));
  ServerProcess delimited_clean("raw_server.py", raw("[" + head + R"(\r\nall"], ["close_notify"]])"));
  ASSERT_TRUE(sized_cut.port() != 0 && delimited_cut.port() != 0 && delimited_clean.port() != 0);
  // Content-Length says that two bytes are due and both arrived, so the response is known to be
  // complete and the missing close_notify does no harm.
  const Exchange sized = exchange(tls_request(sized_cut.port(), cert("ca.pem")));
  ASSERT_TRUE(sized.ok) << sized.error;
  EXPECT_EQ(sized.body, "ok");
  // Without a length the end of the connection is the sole sign that the body is over. Without
  // close_notify a cut connection looks the same as a finished one, so the body is refused.
  EXPECT_EQ(exchange(tls_request(delimited_cut.port(), cert("ca.pem"))).error,
            "QUR3006: close-delimited HTTPS response ended without TLS close_notify; response is incomplete");
  const Exchange clean = exchange(tls_request(delimited_clean.port(), cert("ca.pem")));
  ASSERT_TRUE(clean.ok) << clean.error;
  EXPECT_EQ(clean.body, "all");
}

TEST_F(UrlTransportTls, HandshakeWithAPlainPeerFails) {
  // The peer writes plain text at once, which the client receives where it expects a TLS record.
  ServerProcess plain("raw_server.py", {R"([["send", "HTTP/1.1 400 Bad\r\n\r\n"], ["close"]])"});
  ASSERT_NE(plain.port(), 0);
  const Exchange outcome = exchange(tls_request(plain.port(), cert("ca.pem")));
  EXPECT_EQ(outcome.error.rfind("QUR3003: HTTPS TLS handshake failed for '127.0.0.1' on port " +
                                    std::to_string(plain.port()) + ": error:",
                                0),
            0u)
      << outcome.error;

  ServerProcess silent("raw_server.py", {R"([["sleep", 3000]])"});
  ASSERT_NE(silent.port(), 0);
  Request request = tls_request(silent.port(), cert("ca.pem"));
  // The kernel completes the TCP connect even though the peer stays silent, so the 300 ms run out
  // during the handshake and the error is QUR3004 rather than a connect time-out.
  request.connect_timeout_ms = 300;
  EXPECT_EQ(exchange(request).error, "QUR3004: HTTPS TLS handshake timed out");
}

}  // namespace
