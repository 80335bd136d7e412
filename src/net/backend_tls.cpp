// Backend TLS: the OpenSSL server context, handshakes and deadline-bounded reads and writes.
#include "net/backend_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

#include "runtime/platform.h"
#include "runtime/socket.h"

namespace {

// Builds one server context from the configured PEM files and runs each connection's TLS session
// over a non-blocking socket. Handshake, receive and send share one loop: try the OpenSSL call,
// let should_retry wait in the direction the library asks for, and try again until the call
// succeeds, fails or reaches its deadline. The connection record carries the session, the
// deadlines and the tls_failed flag, which backend_tls_close reads to decide whether a close
// notification may still be sent.
constexpr uint64_t kNanosPerMilli = 1000000;

int backend_reject_key_password(char*, int, int, void*) {
  // Supplies a zero-length password. Installing this callback also replaces OpenSSL's default one,
  // which would stop and prompt on the terminal.
  return 0;
}

bool refuse(SSL_CTX* context, QarviBackendError* error, const char* message) {
  // Takes over the context, which may be null, and returns false in every case so that callers can
  // return it as a failure.
  SSL_CTX_free(context);
  ERR_clear_error();
  backend_error_set(error, QARVI_BACKEND_CONFIG_ERROR, 0, "QBE1512", "%s", message);
  return false;
}

// not_before must lie in the past (or now) and not_after in the future; a time that cannot be compared
// fails.
bool certificate_current(X509* certificate) {
  const ASN1_TIME* not_before = X509_get0_notBefore(certificate);
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  // OpenSSL answers 0 for a time it cannot parse, so both strict comparisons turn that into a
  // refusal.
  return not_before != nullptr && not_after != nullptr && X509_cmp_current_time(not_before) < 0 &&
         X509_cmp_current_time(not_after) > 0;
}

bool certificate_covers(X509* certificate, const char* name) {
  unsigned char address[16];
  const bool numeric = inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
  // An address is checked against the certificate's IP entries, not its DNS names.
  if (numeric) return X509_check_ip_asc(certificate, name, 0) == 1;
  // Not an IPv6 address, yet holding a colon, such as "host:443": no host name can match that.
  if (std::strchr(name, ':') != nullptr) return false;
  // Length 0 lets OpenSSL measure the name. "*.example.com" may match, "w*.example.com" may not.
  return X509_check_host(certificate, name, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

int milliseconds_left(uint64_t deadline) {
  const uint64_t now = yl_platform_monotonic_time_ns();
  if (deadline == 0 || now >= deadline) return 0;
  // Rounds up, so 1 ns left gives 1 ms and 1,500,000 ns gives 2 ms; rounding down would report a
  // live deadline as expired.
  const uint64_t left = (deadline - now + kNanosPerMilli - 1) / kNanosPerMilli;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

SSL* session_of(QarviBackendConnection* connection) {
  return static_cast<SSL*>(connection->tls);
}

// After a failed TLS call: true to retry once the socket is ready (before the deadline).
bool should_retry(QarviBackendConnection* connection, int result, uint64_t deadline) {
  const int reason = SSL_get_error(session_of(connection), result);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
    // A read may have to wait for writability and a write for readability, so the direction comes
    // from the TLS error and not from the caller.
    if (backend_wait_tls(connection, reason == SSL_ERROR_WANT_READ, deadline)) return true;
  }
  connection->tls_failed = true;
  return false;
}

}  // namespace

namespace qarvi::net {

void* backend_tls_context_create(const QarviBackendConfig* config, QarviBackendError* error) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  const char kSetup[] =
      "TLS setup failed: tls_certificate_file must contain a readable PEM chain and tls_private_key_file its "
      "matching "
      "unencrypted PEM key";
  if (context == nullptr) return refuse(nullptr, error, kSetup), nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Partial writes let SSL_write return after one record instead of the whole buffer. The
  // moving-buffer mode accepts a retry from a different address holding the same bytes.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(context, backend_reject_key_password);
  if (SSL_CTX_use_certificate_chain_file(context, config->tls_certificate_file) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, config->tls_private_key_file, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    return refuse(context, error, kSetup), nullptr;
  }
  // Borrowed from the context, so it must not be used once refuse has freed the context.
  X509* certificate = SSL_CTX_get0_certificate(context);
  if (certificate == nullptr || !certificate_current(certificate)) {
    return refuse(context, error,
                  "TLS certificate is expired, not yet valid, or has invalid validity dates; renew it before "
                  "starting"),
           nullptr;
  }
  if (config->tls_server_name != nullptr && !certificate_covers(certificate, config->tls_server_name)) {
    return refuse(context, error,
                  "TLS certificate does not cover tls_server_name; use a matching certificate or correct the "
                  "configured hostname"),
           nullptr;
  }
  ERR_clear_error();
  return context;
}

void backend_tls_context_free(void* context) {
  SSL_CTX_free(static_cast<SSL_CTX*>(context));
}

bool backend_tls_handshake(QarviBackendConnection* connection, void* context, uint32_t timeout_ms) {
  SSL* session = SSL_new(static_cast<SSL_CTX*>(context));
  if (session == nullptr || SSL_set_fd(session, connection->socket) != 1) {
    SSL_free(session);
    connection->tls_failed = true;
    return false;
  }
  // Stored before the first attempt because should_retry finds the session through the connection;
  // after a failure it stays there for backend_tls_close to free.
  connection->tls = session;
  const uint64_t deadline = yl_platform_monotonic_time_ns() + timeout_ms * kNanosPerMilli;
  for (;;) {
    const int result = SSL_accept(session);
    if (result == 1) return true;
    if (!should_retry(connection, result, deadline)) return false;
  }
}

}  // namespace qarvi::net

bool backend_wait_tls(QarviBackendConnection* connection, bool want_read, uint64_t deadline_ns) {
  const int left = milliseconds_left(deadline_ns);
  if (left == 0) return false;
  // Uses only the socket and the deadline, never the session, which is why plain connections can
  // wait here too.
  return yl_socket_wait(connection->socket, want_read, !want_read, left, nullptr) > 0;
}

namespace qarvi::net {

ssize_t backend_tls_receive(QarviBackendConnection* connection, void* buffer, size_t size) {
  const int wanted = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  for (;;) {
    if (milliseconds_left(connection->read_deadline_ns) == 0) return -1;
    const int result = SSL_read(session_of(connection), buffer, wanted);
    if (result > 0) return result;
    // Tested before should_retry, which would otherwise mark the peer's orderly close as a
    // failure.
    if (SSL_get_error(session_of(connection), result) == SSL_ERROR_ZERO_RETURN) return 0;
    if (!should_retry(connection, result, connection->read_deadline_ns)) return -1;
  }
}

ssize_t backend_tls_send(QarviBackendConnection* connection, const void* bytes, size_t length) {
  const int wanted = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  for (;;) {
    if (milliseconds_left(connection->write_deadline_ns) == 0) return -1;
    // Each retry repeats the same bytes and length, as OpenSSL requires. A success may cover only
    // part of them, leaving the caller to send the rest.
    const int result = SSL_write(session_of(connection), bytes, wanted);
    if (result > 0) return result;
    if (!should_retry(connection, result, connection->write_deadline_ns)) return -1;
  }
}

void backend_tls_close(QarviBackendConnection* connection) {
  SSL* session = session_of(connection);
  if (session == nullptr) return;
  // After a fatal error or an unfinished handshake SSL_shutdown must not be called. The single
  // call does not wait for the peer's own notification.
  if (!connection->tls_failed && SSL_is_init_finished(session)) SSL_shutdown(session);
  SSL_free(session);
  connection->tls = nullptr;
  // The queue belongs to the thread, so leftovers could make SSL_get_error misjudge the next
  // connection served on it.
  ERR_clear_error();
}

}  // namespace qarvi::net
