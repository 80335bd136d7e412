// The VarnoDB transport: TCP connect with a bounded wait, the TLS set-up and handshake, and exact
// sends and receives over the plain socket or TLS.
#include "database/varno_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "runtime/socket.h"

namespace {

// Marks socket, resolver and time-out failures, including waits during the handshake, and failed
// TLS sends and receives. kTlsCode marks TLS set-up, certificate and handshake failures.
constexpr const char* kTransportCode = "QDB4204";
constexpr const char* kTlsCode = "QDB4208";
// SSL_read and SSL_write take an int length, so longer buffers are passed in pieces of at most
// this size.
constexpr size_t kTlsPieceBytes = 2147483647;
// Recorded when a TLS peer closes in the middle of an answer, where the system and OpenSSL may
// have no error number to offer.
constexpr int kConnectionResetCode = 104;

std::string system_text(int code) {
  char buffer[256];
  return yl_socket_error_text(code, buffer, sizeof buffer);
}

// A plain cast of a value above INT_MAX could turn negative and lose its meaning as a time limit;
// 3,000,000,000 ms becomes 2147483647 ms.
int clamp_wait(uint32_t milliseconds) {
  return milliseconds > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(milliseconds);
}

// A TLS library failure: status 4 (unless given), the library's latest error code and "<what>: <text>".
bool tls_fail(QarviDatabaseError* error, const char* what, const char* code = kTlsCode,
              QarviDatabaseStatus status = QARVI_DATABASE_PROVIDER_ERROR) {
  // Peeking leaves the entry in OpenSSL's queue. With an empty queue the code is 0 and the general
  // text above is used.
  const unsigned long library_code = ERR_peek_last_error();
  char text[256] = "OpenSSL error";
  if (library_code != 0) ERR_error_string_n(library_code, text, sizeof text);
  return qdb_fail(error, status, static_cast<int32_t>(library_code), code, "%s: %s", what, text);
}

// Waits until the connect of a non-blocking socket completes: 0 when connected, else the error number
// (0 also when the wait timed out, reported through *timed_out).
int finish_connect(int socket, uint32_t timeout_ms, bool* timed_out) {
  int code = 0;
  // A pending connect makes the socket writable when it ends, whether it succeeded or failed, so
  // the wait is for writing.
  const int ready = yl_socket_wait(socket, false, true, clamp_wait(timeout_ms), &code);
  if (ready == 0) {
    *timed_out = true;
    return 0;
  }
  // 0 means connected to the caller, so a failed wait without an error number is turned into EIO.
  if (ready < 0) return code != 0 ? code : EIO;
  int pending = 0;
  if (!yl_socket_get_error(socket, &pending)) return pending != 0 ? pending : EIO;
  // Being writable does not prove a connection; the socket's pending error is the outcome of the
  // connect, with 0 for success.
  return pending;
}

// Tries one address: the connected blocking socket, or -1 with the error number (0 for a time-out).
int connect_address(const addrinfo* address, const QarviVarnoDBClient* client, int* last_error,
                    bool* timed_out) {
  *timed_out = false;
  // SOCK_CLOEXEC keeps the descriptor out of programs this process later starts with exec.
  const int s = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
  if (s < 0) {
    *last_error = errno;
    return -1;
  }
  int code = 0;
  // A blocking connect would wait as long as the system likes; in non-blocking mode finish_connect
  // can hold it to connect_timeout_ms.
  if (!yl_socket_set_nonblocking(s, true)) {
    code = errno;
  } else if (::connect(s, address->ai_addr, address->ai_addrlen) != 0) {
    code = errno;
    // An in-progress code is no failure yet: it is replaced by the final outcome, or by 0 with
    // *timed_out set.
    if (yl_socket_error_in_progress(code)) code = finish_connect(s, client->connect_timeout_ms, timed_out);
  }
  // The connected socket goes back to blocking mode, since the plain send and receive loops do not
  // wait for readiness themselves. A socket that cannot be given these settings counts as a failed
  // address.
  if (code == 0 && !*timed_out &&
      (!yl_socket_set_nonblocking(s, false) || !yl_socket_set_timeouts(s, client->request_timeout_ms) ||
       !yl_socket_set_keepalive(s, true))) {
    code = errno;
  }
  // `code` is 0 after a time-out, so both conditions are needed. The socket is closed here, which
  // leaves the caller nothing to release when it gets -1.
  if (code != 0 || *timed_out) {
    yl_socket_close(s);
    *last_error = code;
    return -1;
  }
  return s;
}

// Expects client->socket to be negative on entry: with a socket already set, the loop would try no
// address and report success. On failure the socket is -1 again or still negative.
bool connect_tcp(QarviVarnoDBClient* client, QarviDatabaseError* error) {
  char message[256] = "";
  if (!yl_socket_runtime_initialize(message, sizeof message)) {
    return qdb_fail(error, QARVI_DATABASE_IO_ERROR, 0, kTransportCode,
                    "cannot initialize Windows sockets: %s", message);
  }
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are accepted, in the order the resolver returns them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string service = std::to_string(client->port);
  addrinfo* addresses = nullptr;
  const int resolved = getaddrinfo(client->host, service.c_str(), &hints, &addresses);
  // getaddrinfo returns codes of its own rather than errno values, so their text comes from a
  // different function than system_text.
  if (resolved != 0) {
    char text[256];
    return qdb_fail(error, QARVI_DATABASE_IO_ERROR, resolved, kTransportCode,
                    "cannot resolve VarnoDB host '%s': %s", client->host,
                    yl_socket_address_error_text(resolved, text, sizeof text));
  }
  int last_error = 0;
  bool timed_out = false;
  // The first address that connects ends the loop. Each one gets the full connect time-out, so two
  // silent addresses at 5000 ms take about 10 seconds. If all fail, the error describes the last
  // one tried.
  for (const addrinfo* address = addresses; address != nullptr && client->socket < 0;
       address = address->ai_next) {
    client->socket = connect_address(address, client, &last_error, &timed_out);
  }
  freeaddrinfo(addresses);
  if (client->socket >= 0) return true;
  // The last address may have timed out, which leaves no error number to name.
  const std::string reason = timed_out ? "connection timed out" : system_text(last_error);
  return qdb_fail(error, QARVI_DATABASE_IO_ERROR, last_error, kTransportCode,
                  "cannot connect to VarnoDB at %s:%u: %s", client->host, static_cast<unsigned>(client->port),
                  reason.c_str());
}

bool is_address(const char* name) {
  // Sixteen bytes, enough for either form; an IPv4 address fills just the first four. The bytes
  // are not used, only whether the text parses.
  in6_addr bytes{};
  return inet_pton(AF_INET, name, &bytes) == 1 || inet_pton(AF_INET6, name, &bytes) == 1;
}

// Waits for the direction the TLS library asked for, bounded by the request time-out.
bool wait_for_tls(const QarviVarnoDBClient* client, int want, const char* name, QarviDatabaseError* error) {
  int code = 0;
  // The direction comes from OpenSSL, not from the caller's operation, because a TLS write may
  // need to read first and a TLS read may need to write. `name` serves the error text alone.
  const bool read = want == SSL_ERROR_WANT_READ;
  const int ready =
      yl_socket_wait(client->socket, read, !read, clamp_wait(client->request_timeout_ms), &code);
  if (ready > 0) return true;
  if (ready == 0)
    return qdb_fail(error, QARVI_DATABASE_IO_ERROR, 0, kTransportCode, "VarnoDB %s timed out", name);
  return qdb_fail(error, QARVI_DATABASE_IO_ERROR, code, kTransportCode, "VarnoDB %s failed: %s", name,
                  system_text(code).c_str());
}

bool configure_context(QarviVarnoDBClient* client, QarviDatabaseError* error) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return tls_fail(error, "cannot create VarnoDB TLS context");
  // Stored at once, so that qdb_varno_close_transport frees the context when a later step fails.
  client->tls_context = context;
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    return tls_fail(error, "cannot create VarnoDB TLS context");
  }
  if (client->verify_tls) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const bool own_store = client->ca_file[0] != '\0';
    // A configured CA file takes the place of the system's trust store; the two are not combined.
    const int loaded = own_store ? SSL_CTX_load_verify_locations(context, client->ca_file, nullptr)
                                 : SSL_CTX_set_default_verify_paths(context);
    if (loaded != 1) {
      const std::string what = std::string("cannot load VarnoDB trust store '") +
                               (own_store ? client->ca_file : "system default") + "'";
      return tls_fail(error, what.c_str());
    }
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  const bool has_certificate = client->client_certificate[0] != '\0';
  const bool has_key = client->client_key[0] != '\0';
  // True when exactly one of the two is set: a certificate cannot be used without its private key,
  // nor the key alone.
  if (has_certificate != has_key) {
    return qdb_fail(error, QARVI_DATABASE_CONFIGURATION_ERROR, 0, kTlsCode,
                    "VarnoDB client_certificate and client_key must be supplied together");
  }
  // The certificate is loaded before the key, and the last call checks that the two belong
  // together, so a mismatched pair fails here rather than during the handshake.
  if (has_certificate && (SSL_CTX_use_certificate_chain_file(context, client->client_certificate) != 1 ||
                          SSL_CTX_use_PrivateKey_file(context, client->client_key, SSL_FILETYPE_PEM) != 1 ||
                          SSL_CTX_check_private_key(context) != 1)) {
    return tls_fail(error, "cannot load VarnoDB client certificate/key");
  }
  return true;
}

// Everything set here has to be in place before SSL_connect, which sends the server name and
// checks the certificate.
bool configure_connection(QarviVarnoDBClient* client, QarviDatabaseError* error) {
  SSL* connection = SSL_new(client->tls_context);
  if (connection == nullptr) return tls_fail(error, "cannot create VarnoDB TLS connection");
  client->tls_connection = connection;
  // A configured server name replaces the host both in the name sent to the server and in the
  // identity check, for example when the connection runs through a tunnel and `host` names its
  // local end.
  const char* expected = client->tls_server_name[0] != '\0' ? client->tls_server_name : client->host;
  if (SSL_set_tlsext_host_name(connection, expected) != 1) {
    return tls_fail(error, "cannot set VarnoDB TLS server name");
  }
  if (client->verify_tls) {
    // The parameters belong to the connection and are not freed here.
    X509_VERIFY_PARAM* parameters = SSL_get0_param(connection);
    // An address is compared with the certificate's IP entries and a name with its host names, so
    // each needs its own call. The length 0 tells OpenSSL that the name ends at its NUL.
    const int set = is_address(expected) ? X509_VERIFY_PARAM_set1_ip_asc(parameters, expected)
                                         : X509_VERIFY_PARAM_set1_host(parameters, expected, 0);
    if (set != 1) return tls_fail(error, "cannot configure VarnoDB TLS identity check");
  }
  // The socket stays the client's: SSL_free will not close it, so qdb_varno_close_transport does
  // that separately.
  if (SSL_set_fd(connection, client->socket) != 1) {
    return tls_fail(error, "cannot create VarnoDB TLS connection");
  }
  return true;
}

bool verification_failed(const QarviVarnoDBClient* client, QarviDatabaseError* error) {
  // The verification result, not the OpenSSL queue, tells why the certificate was refused, for
  // instance that it has expired or names another host; it is also recorded as the error's number.
  const long result = SSL_get_verify_result(client->tls_connection);
  return qdb_fail(error, QARVI_DATABASE_PROVIDER_ERROR, static_cast<int32_t>(result), kTlsCode,
                  "VarnoDB TLS certificate verification failed: %s", X509_verify_cert_error_string(result));
}

// Repeats SSL_connect until it finishes or fails for good. Each wait has the full request
// time-out, so the limit applies to each silence of the server and not to the handshake as a
// whole.
bool handshake(QarviVarnoDBClient* client, QarviDatabaseError* error) {
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
    // could make a mere wait look like a failure.
    ERR_clear_error();
    const int done = SSL_connect(client->tls_connection);
    if (done == 1) break;
    const int reason = SSL_get_error(client->tls_connection, done);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      if (!wait_for_tls(client, reason, reason == SSL_ERROR_WANT_READ ? "TLS read" : "TLS write", error)) {
        return false;
      }
      continue;
    }
    // A refused certificate ends the handshake; its verification result says why.
    if (client->verify_tls && SSL_get_verify_result(client->tls_connection) != X509_V_OK) {
      return verification_failed(client, error);
    }
    const std::string what =
        std::string("VarnoDB TLS handshake failed for ") + client->host + ":" + std::to_string(client->port);
    return tls_fail(error, what.c_str());
  }
  // A finished handshake is accepted only with a good verification result, so this holds even if
  // the library let the handshake complete.
  if (client->verify_tls && SSL_get_verify_result(client->tls_connection) != X509_V_OK) {
    return verification_failed(client, error);
  }
  return true;
}

bool set_up_tls(QarviVarnoDBClient* client, QarviDatabaseError* error) {
  ERR_clear_error();
  // The order matters: the connection is made from the context, and the handshake runs on the
  // connection. A failure leaves the pieces made so far in the client for qdb_varno_connect to
  // release.
  return configure_context(client, error) && configure_connection(client, error) && handshake(client, error);
}

bool send_plain(QarviVarnoDBClient* client, const char* bytes, size_t length, QarviDatabaseError* error) {
  while (length > 0) {
    // The system may take part of the data: if 4 of 10 bytes go out, the pointer moves by 4 and
    // the loop sends the other 6.
    const ssize_t sent = yl_socket_send(client->socket, bytes, length);
    if (sent < 0) {
      const int code = yl_socket_last_error();
      // A call interrupted by a signal has moved no data, so the same bytes are tried again.
      if (yl_socket_error_interrupted(code)) continue;
      return qdb_fail(error, QARVI_DATABASE_IO_ERROR, code, kTransportCode, "VarnoDB socket send failed: %s",
                      system_text(code).c_str());
    }
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

bool receive_plain(QarviVarnoDBClient* client, char* bytes, size_t length, QarviDatabaseError* error) {
  while (length > 0) {
    const ssize_t received = yl_socket_receive(client->socket, bytes, length);
    // 0 means the peer closed its side before `length` bytes arrived. There is no error number for
    // this, so it is handled apart from negative results.
    if (received == 0) {
      return qdb_fail(error, QARVI_DATABASE_IO_ERROR, 0, kTransportCode, "VarnoDB socket receive failed: %s",
                      "connection closed");
    }
    if (received < 0) {
      const int code = yl_socket_last_error();
      if (yl_socket_error_interrupted(code)) continue;
      return qdb_fail(error, QARVI_DATABASE_IO_ERROR, code, kTransportCode,
                      "VarnoDB socket receive failed: %s", system_text(code).c_str());
    }
    bytes += received;
    length -= static_cast<size_t>(received);
  }
  return true;
}

bool send_tls(QarviVarnoDBClient* client, const char* bytes, size_t length, QarviDatabaseError* error) {
  while (length > 0) {
    const int piece = static_cast<int>(length < kTlsPieceBytes ? length : kTlsPieceBytes);
    ERR_clear_error();
    // After a wait the loop comes back with `bytes` and `length` unchanged, as OpenSSL requires:
    // an unfinished SSL_write must be repeated with the same data and length.
    const int written = SSL_write(client->tls_connection, bytes, piece);
    if (written > 0) {
      bytes += written;
      length -= static_cast<size_t>(written);
      continue;
    }
    const int reason = SSL_get_error(client->tls_connection, written);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      if (!wait_for_tls(client, reason, "TLS write", error)) return false;
      continue;
    }
    return tls_fail(error, "VarnoDB TLS send failed", kTransportCode);
  }
  return true;
}

bool receive_tls(QarviVarnoDBClient* client, char* bytes, size_t length, QarviDatabaseError* error) {
  while (length > 0) {
    const int piece = static_cast<int>(length < kTlsPieceBytes ? length : kTlsPieceBytes);
    ERR_clear_error();
    // May return fewer bytes than asked for, since one call yields at most one TLS record; the
    // loop goes on until the buffer is full.
    const int read = SSL_read(client->tls_connection, bytes, piece);
    if (read > 0) {
      bytes += read;
      length -= static_cast<size_t>(read);
      continue;
    }
    const int reason = SSL_get_error(client->tls_connection, read);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      if (!wait_for_tls(client, reason, "TLS read", error)) return false;
      continue;
    }
    // A peer that closes (with or without close_notify) ends the answer early.
    if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) ||
        ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return qdb_fail(error, QARVI_DATABASE_IO_ERROR, kConnectionResetCode, kTransportCode,
                      "VarnoDB TLS connection closed while receiving a response");
    }
    return tls_fail(error, "VarnoDB TLS receive failed", kTransportCode);
  }
  return true;
}

}  // namespace

// On success the client holds a connected socket and, with `tls` set, a finished TLS session;
// logging in is left to the caller. A failed TLS set-up closes the socket too, so the client is
// not left half connected.
bool qdb_varno_connect(QarviVarnoDBClient* client, QarviDatabaseError* error) {
  if (!connect_tcp(client, error)) return false;
  if (client->tls && !set_up_tls(client, error)) {
    qdb_varno_close_transport(client);
    return false;
  }
  return true;
}

// Also handles a client whose TLS set-up stopped half-way, since each pointer is tested before it
// is released. Resetting the fields keeps a later call from freeing them twice.
void qdb_varno_close_transport(QarviVarnoDBClient* client) {
  if (client->tls_connection != nullptr) {
    // Tells the peer that the stream ends here, which needs the socket still open; hence TLS is
    // taken down before the socket is closed.
    SSL_shutdown(client->tls_connection);
    SSL_free(client->tls_connection);
    client->tls_connection = nullptr;
  }
  if (client->tls_context != nullptr) {
    SSL_CTX_free(client->tls_context);
    client->tls_context = nullptr;
  }
  yl_socket_close(client->socket);
  // A negative socket is what connect_tcp needs to try addresses again, and a login does not carry
  // over to a new connection.
  client->socket = -1;
  client->logged_in = 0;
  // The shutdown may leave entries in the thread's error queue, which would otherwise show up in
  // later, unrelated OpenSSL calls.
  ERR_clear_error();
}

bool qdb_varno_send_message(QarviVarnoDBClient* client, std::string_view payload, QarviDatabaseError* error) {
  // Length and payload leave together: a separate 4-byte write would hold the payload back until the
  // peer acknowledged the first segment (Nagle's algorithm against delayed acknowledgement).
  const size_t frame_size = 4 + payload.size();
  std::unique_ptr<char[]> frame(new (std::nothrow) char[frame_size]);
  if (frame == nullptr) {
    return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                    "cannot allocate VarnoDB request buffer");
  }
  const auto length = static_cast<uint32_t>(payload.size());
  // The length goes out as four bytes, highest first, and counts the payload without these four:
  // 300 bytes are announced as 0, 0, 1, 44.
  frame[0] = static_cast<char>(length >> 24);
  frame[1] = static_cast<char>(length >> 16);
  frame[2] = static_cast<char>(length >> 8);
  frame[3] = static_cast<char>(length);
  std::memcpy(frame.get() + 4, payload.data(), payload.size());
  // The TLS session, once it exists, decides the path, so no frame goes out in plain form on a TLS
  // connection. The result is kept until the frame has been wiped.
  const bool sent = client->tls_connection != nullptr ? send_tls(client, frame.get(), frame_size, error)
                                                      : send_plain(client, frame.get(), frame_size, error);
  // The frame may carry a login password.
  OPENSSL_cleanse(frame.get(), frame_size);
  return sent;
}

// Succeeds only when all `length` bytes have arrived; after a failure the buffer may be partly
// filled. A length of 0 succeeds without reading.
bool qdb_varno_receive(QarviVarnoDBClient* client, void* buffer, size_t length, QarviDatabaseError* error) {
  auto* bytes = static_cast<char*>(buffer);
  return client->tls_connection != nullptr ? receive_tls(client, bytes, length, error)
                                           : receive_plain(client, bytes, length, error);
}
