// The backend host over TLS: certificates made at test time, a TLS 1.2+ client answered with the same
// bytes as a plain one, older protocol versions refused, and the setup checks at creation.
#include "net/backend_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

// Builds a real host from a one-function module and a generated configuration, then checks it from
// the outside. The fixture prepares the module, key and certificate, each test adds its own TLS
// settings through create(), and ask() plays the client against the started host. Both tests share
// one host pointer and one error object, so a failed creation can be read back through message().
// The host must be created and started before ask() is called.
const char kApplication[] =
    "MODULE tlsapp VERSION \"1.0.0\"\nEXPORT FUNCTION SayHello\n"
    "FUNCTION SayHello()\n  RETURN \"hi\"\nENDFUNC\n";

class BackendTls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::scratch_directory();
    application_ = fixture::write_source_module(dir_ + "/tlsapp.qbc", kApplication);
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ + "/key.pem", "-out",
             dir_ + "/cert.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    qarvi_backend_error_init(&error_);
  }
  void TearDown() override {
    // host_ is still null here when creation was refused.
    qarvi_backend_host_destroy(host_);
    qarvi_backend_error_free(&error_);
  }

  // A failed ASSERT_EQ only leaves this helper; the caller carries on with the file absent, so
  // later failures may stem from here.
  void openssl(const std::vector<std::string>& arguments) const {
    const fixture::ProcessResult r = fixture::run_process("/usr/bin/openssl", arguments);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // tls must end with a newline, because the route section follows it directly. Each call
  // overwrites host_ and TearDown destroys only the last one, so a test should create at most one
  // host successfully. Port 0 lets the system choose a free port, which ask() reads back.
  bool create(const std::string& tls) {
    const std::string config = fixture::write_text_file(
        dir_ + "/server.conf",
        "[server]\nport = 0\nworkers = 1\ntls_handshake_timeout_ms = 1000\n" + tls +
            "[route hello]\nmethod = GET\npath = /hello\nhandler = SayHello\nparameters = 0\n");
    host_ = qarvi_backend_host_create(application_.c_str(), config.c_str(), nullptr, &error_);
    return host_ != nullptr;
  }

  std::string files() const {
    return "tls_certificate_file = " + dir_ + "/cert.pem\ntls_private_key_file = " + dir_ + "/key.pem\n";
  }

  std::string message() const { return error_.message != nullptr ? error_.message : ""; }

  // Serves one TLS client (the host polls on this thread between the client's steps); the answer, or
  // "<handshake failed>".
  std::string ask(int max_version) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    // Bounds each blocking read to five seconds, so a silent host fails the test instead of
    // hanging it.
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(qarvi_backend_host_port(host_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection from the listen queue, so connect() returns before the
    // host has polled. The poll must come before SSL_connect, which blocks this thread while the
    // host's side of the handshake runs elsewhere.
    EXPECT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(qarvi_backend_host_poll(host_, 1000, &error_), QARVI_BACKEND_OK);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, 0);
    SSL_CTX_set_max_proto_version(context, max_version);
    // Level 0 keeps the client's own OpenSSL policy from ruling out TLS 1.1, so that the refusal
    // comes from the host.
    SSL_CTX_set_security_level(context, 0);
    SSL* session = SSL_new(context);
    SSL_set_fd(session, socket);
    std::string answer = "<handshake failed>";
    if (SSL_connect(session) == 1) {
      const std::string request = "GET /hello HTTP/1.0\r\n\r\n";
      SSL_write(session, request.data(), static_cast<int>(request.size()));
      answer.clear();
      char buffer[4096];
      for (int rounds = 0; rounds < 1000; ++rounds) {
        const int n = SSL_read(session, buffer, sizeof buffer);
        // Zero or less covers the host's close, an error and the receive timeout alike; whatever
        // arrived before it is returned.
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
      }
    }
    SSL_free(session);
    SSL_CTX_free(context);
    // SSL_set_fd does not hand over the socket, so SSL_free leaves it open.
    close(socket);
    return answer;
  }

  std::string dir_, application_;
  QarviBackendHost* host_ = nullptr;
  QarviBackendError error_{};
};

TEST_F(BackendTls, ServesTls12AndLaterAndRefusesOlderVersions) {
  ASSERT_TRUE(create(files() + "tls_server_name = 127.0.0.1\n")) << message();
  ASSERT_EQ(qarvi_backend_host_start(host_, &error_), QARVI_BACKEND_OK) << message();
  EXPECT_TRUE(qarvi_backend_host_uses_tls(host_));
  const std::string expected =
      "HTTP/1.1 200 OK\r\nServer: Qarvi/0.29.0\r\nConnection: close\r\nContent-Length: 2\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nhi";
  EXPECT_EQ(ask(TLS1_3_VERSION), expected);
  EXPECT_EQ(ask(TLS1_2_VERSION), expected);
  EXPECT_EQ(ask(TLS1_1_VERSION), "<handshake failed>");
  ASSERT_EQ(qarvi_backend_host_stop(host_, &error_), QARVI_BACKEND_OK);
  QarviBackendStats stats{};
  stats.struct_size = QARVI_BACKEND_STATS_STRUCT_SIZE;
  ASSERT_TRUE(qarvi_backend_host_get_stats(host_, &stats));
  // The TLS 1.3 and 1.2 clients make the two completed requests; the failed TLS 1.1 handshake is
  // the one client error.
  EXPECT_EQ(stats.completed, 2u);
  EXPECT_EQ(stats.client_errors, 1u);
}

TEST_F(BackendTls, CreationRefusesKeysAndCertificatesThatCannotServe) {
  const std::string setup =
      "TLS setup failed: tls_certificate_file must contain a readable PEM chain and tls_private_key_file its "
      "matching unencrypted PEM key";
  openssl({"genpkey", "-algorithm", "RSA", "-aes256", "-pass", "pass:secret", "-out", dir_ + "/locked.pem"});
  // Made from the locked key itself, so the first case has a matching pair and fails only because
  // the key is encrypted. Paired with key.pem in the third case, the same certificate gives a
  // mismatch.
  openssl({"req", "-x509", "-key", dir_ + "/locked.pem", "-passin", "pass:secret", "-out",
           dir_ + "/locked_cert.pem", "-days", "2", "-subj", "/CN=localhost"});
  const struct {
    std::string tls;
    std::string message;
  } cases[] = {
      {"tls_certificate_file = " + dir_ + "/locked_cert.pem\ntls_private_key_file = " + dir_ +
           "/locked.pem\n",
       setup},
      {"tls_certificate_file = " + dir_ + "/missing.pem\ntls_private_key_file = " + dir_ + "/key.pem\n",
       setup},
      {"tls_certificate_file = " + dir_ + "/locked_cert.pem\ntls_private_key_file = " + dir_ + "/key.pem\n",
       setup},
      {files() + "tls_server_name = example.org\n",
       "TLS certificate does not cover tls_server_name; use a matching certificate or correct the configured "
       "hostname"},
      {files() + "tls_server_name = ::1\n",
       "TLS certificate does not cover tls_server_name; use a matching certificate or correct the configured "
       "hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls);
    EXPECT_FALSE(create(c.tls));
    EXPECT_EQ(message(), c.message);
    EXPECT_STREQ(error_.code, "QBE1512");
    EXPECT_EQ(error_.status, QARVI_BACKEND_CONFIG_ERROR);
  }
}

}  // namespace
