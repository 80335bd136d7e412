// The WebSocket client's connection worker: URL parsing, TCP and TLS through the URL client's transport,
// the HTTP upgrade, masked frames out and server frames in, pings, the close handshake, the reconnect
// schedule, and the owner thread's Connect, Close and stop.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "net/url/http_transport.h"
#include "net/ws_client.h"
#include "net/ws_frame.h"
#include "net/ws_upgrade.h"
#include "runtime/socket.h"

namespace {

constexpr size_t kReadChunk = 8192;
constexpr size_t kHeadReadChunk = 4096;
constexpr size_t kHeadLimit = 65535;
constexpr size_t kFlowTargetLimit = 65536;
constexpr size_t kFlowRequestLimit = 65536;
constexpr size_t kFlowUrlLimit = 4096;
constexpr size_t kFlowProtocolsLimit = 1024;
constexpr size_t kHeaderValueCut = 4095;
constexpr int kPollSliceMs = 40;
constexpr uint64_t kCloseWaitMs = 1500;
constexpr size_t kReasonMax = 123;
constexpr size_t kTextBytes = 256;

// Monotonic time in milliseconds: every deadline in this worker is built on it, so a change of the
// wall clock neither shortens nor extends a wait.
uint64_t now_ms() {
  return yl_platform_monotonic_time_ns() / 1000000u;
}

bool set(QarviWebSocketError* error, uint32_t status, int32_t native, const char* code, const char* message) {
  return qws_error_set(error, status, native, code, "%s", message);
}

const char* system_text(int code, char* buffer) {
  return yl_socket_error_text(code, buffer, kTextBytes);
}

// OpenSSL's text for an error code, or `fallback` for a code that is none of OpenSSL's.
const char* tls_text(uint32_t code, const char* fallback, char* buffer) {
  if (code == 0 || ERR_GET_LIB(code) == 0) return fallback;
  ERR_error_string_n(code, buffer, kTextBytes);
  return buffer;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `visit` with every comma-separated item of `list`, trimmed; true when one answered true.
template <typename Visit>
bool any_item(std::string_view list, Visit visit) {
  // "chat, superchat" visits "chat" and then "superchat". An empty list is visited once with an
  // empty item, and "a,,b" also yields an empty one, so `visit` must cope with empty text. Without
  // a comma, substr(0, npos) is the whole remainder.
  while (true) {
    const size_t comma = list.find(',');
    if (visit(trim(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && qws_iequal(std::string(a), std::string(b).c_str());
}

// Random bytes from the socket layer, read in blocks so that a frame's mask costs no system call.
class RandomPool {
 public:
  bool take(uint8_t* out, size_t count) {
    // used_ starts at the pool size, so the first call fills the pool. One filling serves 64 masks
    // of 4 bytes; when too few bytes are left for a request, the rest is discarded and the pool is
    // filled anew. `count` must not exceed 256, the size of the pool.
    if (used_ + count > sizeof pool_) {
      if (!yl_socket_random_bytes(pool_, sizeof pool_)) return false;
      used_ = 0;
    }
    std::memcpy(out, pool_ + used_, count);
    used_ += count;
    return true;
  }

 private:
  uint8_t pool_[256];
  size_t used_ = sizeof pool_;
};

// XORs the payload with the key, eight bytes at a time where it can.
void mask_payload(uint8_t* bytes, size_t length, const uint8_t key[4]) {
  uint8_t pattern[8];
  // The key is repeated twice to fill a word. Since the word loop always stops at a multiple of 8,
  // `i & 3` is 0 again where the byte loop takes over: 11 bytes are one word and then three bytes
  // with key[0] to key[2]. The memcpy calls avoid unaligned access, and byte order does not matter
  // because key and data are loaded alike.
  for (size_t i = 0; i < 8; ++i) pattern[i] = key[i & 3];
  uint64_t word_key;
  std::memcpy(&word_key, pattern, 8);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    word ^= word_key;
    std::memcpy(bytes + i, &word, 8);
  }
  for (; i < length; ++i) bytes[i] ^= key[i & 3];
}

enum class FrameResult { kNeedMore, kConsumed, kCloseReceived, kError };
enum class LoopEnd { kSuccess, kFailure, kStopped };

// One connection attempt and its open loop.
class Connection {
 public:
  explicit Connection(QarviWebSocketClient* client) : client_(client) {
    qur_transport_init(&transport_);
    qarvi_websocket_error_init(&error_);
  }
  // The socket is withdrawn from the client and closed here, so leaving the scope ends the
  // connection on each path, exceptions included.
  ~Connection() {
    release();
    qarvi_websocket_error_free(&error_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects, upgrades and runs the open loop; *opened tells whether the attempt reached open. Failures
  // are recorded as the last error and an error event unless a stop was asked for.
  void run(bool* opened) {
    *opened = false;
    // A failure in either phase is recorded once, here, from error_; the steps below only fill it
    // in. An open loop that ends in success or by a stop records nothing, because close events are
    // queued where they occur.
    if (!establish()) {
      record_failure();
      return;
    }
    *opened = true;
    if (open_loop() == LoopEnd::kFailure) record_failure();
  }

  // Shuts TLS down, forgets the socket in the client (so no other thread touches a reused number) and
  // closes it.
  void release() {
    // The test avoids taking the lock when no socket was ever opened. client_->socket is set to -1
    // under the lock and before the close, which lets interrupt_locked shut down whatever number
    // it finds there.
    if (transport_.socket >= 0) {
      QwsLock guard(client_);
      client_->socket = -1;
    }
    qur_transport_close(&transport_);
  }

 private:
  bool stop_requested() {
    QwsLock guard(client_);
    return client_->stop;
  }

  void record_failure() {
    // A stop shuts the socket down under the worker's feet, so the read or write error that
    // follows is expected and must not reach the last error or the event queue.
    if (!stop_requested()) qws_worker_record_error(client_, &error_);
  }

  // ---- Connecting and the upgrade ------------------------------------------------------------

  bool establish() {
    const QarviWebSocketClient& c = *client_;
    if (c.flow_control && (c.url.size() > kFlowUrlLimit || c.subprotocols.size() > kFlowProtocolsLimit))
      return set(&error_, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5002",
                 "flow-controlled WebSocket URL or subprotocol list exceeds its limit");
    // From here on the order matters: the URL gives host, port and TLS choice, TLS wraps the
    // connected socket, and the answer can be checked only against the key that was sent.
    // Connecting, TLS, sending the request and reading the answer each get a fresh connect
    // timeout, whereas qws_connect waits for one such timeout plus a second in total.
    if (!qws_url_parse(c.url, &url_, &error_)) return false;
    char text[kTextBytes] = "";
    if (!yl_socket_runtime_initialize(text, sizeof text))
      return qws_error_set(&error_, QARVI_WEBSOCKET_IO_ERROR, yl_socket_last_error(), "QWS5003",
                           "cannot initialize socket runtime: %s", text[0] != '\0' ? text : "unknown error");
    if (!connect_socket() || !start_tls()) return false;
    std::string key;
    if (!send_upgrade(&key)) return false;
    std::string protocol;
    if (!read_upgrade(key, &protocol)) return false;
    // The state turns open and the connected event is queued under one lock, and the last error of
    // an earlier attempt is cleared. The queueing result is ignored, since a refused event does
    // not make the connection unusable. In reliable mode the call may release the lock while it
    // waits, so another thread can see the open state before the event.
    QwsLock guard(client_);
    client_->protocol = protocol;
    client_->last_error.clear();
    client_->state = QWS_STATE_OPEN;
    QarviWebSocketEvent event = qws_event(QWS_EVENT_CONNECTED);
    event.has_text = true;
    event.text = protocol;
    event.length = protocol.size();
    qws_queue_event_locked(client_, std::move(event));
    yl_platform_condition_broadcast(client_->condition);
    return true;
  }

  bool connect_socket() {
    QarviUrlError url_error;
    qarvi_url_error_init(&url_error);
    const int fd = qur_transport_connect(url_.host.c_str(), url_.port, now_ms() + client_->connect_timeout_ms,
                                         client_->connect_timeout_ms, &url_error);
    // Status and native code are copied out before the URL error is freed, and only the copies are
    // used for the message.
    const uint32_t status = url_error.status;
    const auto native = static_cast<int32_t>(url_error.native_error);
    qarvi_url_error_free(&url_error);
    char text[kTextBytes];
    if (fd < 0 && status == QARVI_URL_DNS_ERROR)
      return qws_error_set(&error_, QARVI_WEBSOCKET_IO_ERROR, native, "QWS5003",
                           "cannot resolve WebSocket host '%s': %s", url_.host.c_str(),
                           yl_socket_address_error_text(native, text, sizeof text));
    if (fd < 0) {
      // A timeout is reported with ETIMEDOUT, so that the message has a matching system text and
      // the caller a usable native code.
      const int code = status == QARVI_URL_TIMEOUT ? ETIMEDOUT : native;
      return qws_error_set(&error_, QARVI_WEBSOCKET_IO_ERROR, code, "QWS5003",
                           "cannot connect to WebSocket at %s:%u: %s", url_.host.c_str(),
                           static_cast<unsigned>(url_.port), system_text(code, text));
    }
    // The transport owns the descriptor, and the client only holds its number so that
    // interrupt_locked can shut it down from the other thread. release() withdraws it again.
    transport_.socket = fd;
    QwsLock guard(client_);
    client_->socket = fd;
    return true;
  }

  bool start_tls() {
    if (!url_.tls) return true;
    const QarviWebSocketClient& c = *client_;
    // The two tests differ exactly when one of certificate and key is set without the other. Both
    // empty means no client certificate, which is allowed.
    if (c.client_certificate.empty() != c.client_key.empty())
      return set(&error_, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5004",
                 "clientCertificate and clientKey must be supplied together");
    const QarviUrlTlsOptions options{c.verify_tls, c.ca_file.c_str(), c.tls_server_name.c_str(),
                                     c.client_certificate.c_str(), c.client_key.c_str()};
    QarviUrlError url_error;
    qarvi_url_error_init(&url_error);
    const bool ok = qur_transport_start_tls(&transport_, url_.host.c_str(), url_.port, &options,
                                            now_ms() + c.connect_timeout_ms, &url_error);
    // For this code the native error is an X.509 verification result and needs
    // X509_verify_cert_error_string; for other failures it is read as an OpenSSL error code.
    // Mixing the two would give an unrelated text.
    const bool verification = std::strcmp(url_error.code, "QUR3005") == 0;
    const uint32_t native = url_error.native_error;
    qarvi_url_error_free(&url_error);
    if (ok) return true;
    char text[kTextBytes];
    if (verification)
      return qws_error_set(&error_, QARVI_WEBSOCKET_TLS_ERROR, static_cast<int32_t>(native), "QWS5004",
                           "WebSocket TLS certificate verification failed: %s",
                           X509_verify_cert_error_string(static_cast<long>(native)));
    return qws_error_set(&error_, QARVI_WEBSOCKET_TLS_ERROR, static_cast<int32_t>(native), "QWS5004",
                         "WebSocket TLS setup failed for %s:%u: %s", url_.host.c_str(),
                         static_cast<unsigned>(url_.port), tls_text(native, "OpenSSL error", text));
  }

  bool out_of_memory(const char* message) {
    return set(&error_, QARVI_WEBSOCKET_OUT_OF_MEMORY, 0, "QWS5009", message);
  }

  bool send_upgrade(std::string* key) {
    // The protocol asks for a fresh 16-byte nonce per connection, which becomes 24 Base64
    // characters. The text is handed back through *key because read_upgrade computes the expected
    // accept value from it.
    uint8_t nonce[16];
    if (!yl_socket_random_bytes(nonce, sizeof nonce))
      return set(&error_, QARVI_WEBSOCKET_RUNTIME_ERROR, 0, "QWS5010",
                 "cannot generate WebSocket handshake key");
    *key = qws_base64(nonce, sizeof nonce);
    const QarviWebSocketClient& c = *client_;
    std::string target = url_.target;
    for (const QarviWebSocketPair& parameter : c.query) {
      // The separator is chosen anew for each parameter: "/chat" with a=1 and b=2 becomes
      // "/chat?a=1&b=2", while a URL that already carries a query gets '&' from the first one on.
      target += target.find('?') == std::string::npos ? '?' : '&';
      target += qws_url_encode(parameter.name) + "=" + qws_url_encode(parameter.value);
    }
    if (c.flow_control && target.size() + 1 > kFlowTargetLimit)
      return out_of_memory("cannot build WebSocket handshake");
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + url_.host_header +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + *key +
                          "\r\nSec-WebSocket-Version: 13\r\n";
    if (!c.subprotocols.empty()) request += "Sec-WebSocket-Protocol: " + c.subprotocols + "\r\n";
    // Custom headers are appended without escaping; qws_set_header_internal has already refused
    // names and values that would break the line structure. The blank line after them ends the
    // request.
    for (const QarviWebSocketPair& header : c.headers) request += header.name + ": " + header.value + "\r\n";
    request += "\r\n";
    if (c.flow_control && request.size() > kFlowRequestLimit)
      return out_of_memory("cannot build WebSocket handshake");
    return write_all(request.data(), request.size(), now_ms() + c.connect_timeout_ms);
  }

  // The first header line named `name` (case ignored) in the head after the status line; its value
  // trimmed and cut to 4095 bytes.
  static std::optional<std::string_view> find_header(std::string_view head, const char* name) {
    size_t line_start = head.find("\r\n");
    while (line_start != std::string_view::npos) {
      line_start += 2;
      const size_t line_end = head.find("\r\n", line_start);
      // The search ends at an empty line or an unterminated one. read_upgrade therefore leaves the
      // CRLF of the last header in the head; without it that header would never be found. When a
      // name occurs twice, the first line wins.
      if (line_end == std::string_view::npos || line_end == line_start) break;
      const std::string_view line = head.substr(line_start, line_end - line_start);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos && iequal(line.substr(0, colon), name)) {
        std::string_view value = trim(line.substr(colon + 1));
        return value.substr(0, std::min(value.size(), kHeaderValueCut));
      }
      line_start = line_end;
    }
    return std::nullopt;
  }

  bool read_upgrade(const std::string& key, std::string* protocol) {
    const uint64_t deadline = now_ms() + client_->connect_timeout_ms;
    std::string head;
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      // The checks stand before each read, so a server that sends slowly or without end is cut off
      // at the deadline or the size limit. A stop is not tested here: the shutdown of the socket
      // makes the pending read end instead.
      if (head.size() > kHeadLimit || now_ms() >= deadline)
        return qws_error_set(&error_, QARVI_WEBSOCKET_TIMEOUT, 0, "QWS5008",
                             "WebSocket HTTP upgrade timed out or exceeded %u bytes", 65536u);
      const long got = read_before(deadline, kHeadReadChunk, &head);
      if (got == -3) continue;  // the deadline check above reports it
      if (got < 0) return false;
      if (got == 0) {
        return set(&error_, QARVI_WEBSOCKET_IO_ERROR, 0, "QWS5003",
                   "WebSocket server closed during the HTTP upgrade");
      }
    }
    // A server may send its first frames right behind the head. Those bytes, from after the blank
    // line on, go to the receive buffer, where open_loop processes them before it waits for the
    // first time.
    receive_.assign(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());
    head.resize(end + 2);
    int status = 0;
    // `status` stays 0 when the first line is not an HTTP status line, and the error then reports
    // 0. Only 101 switches protocols, so redirects and authentication demands end the attempt
    // here.
    if (std::sscanf(head.c_str(), "HTTP/%*u.%*u %d", &status) != 1 || status != 101)
      return qws_error_set(&error_, QARVI_WEBSOCKET_PROTOCOL_ERROR, status, "QWS5005",
                           "WebSocket upgrade returned HTTP status %d", status);
    if (!upgrade_accepted(head, key, protocol))
      return set(&error_, QARVI_WEBSOCKET_PROTOCOL_ERROR, 0, "QWS5005",
                 "WebSocket server returned an invalid upgrade response");
    return true;
  }

  bool upgrade_accepted(std::string_view head, const std::string& key, std::string* protocol) const {
    const auto upgrade = find_header(head, "Upgrade");
    const auto connection = find_header(head, "Connection");
    const auto accept = find_header(head, "Sec-WebSocket-Accept");
    const auto extensions = find_header(head, "Sec-WebSocket-Extensions");
    const auto selected = find_header(head, "Sec-WebSocket-Protocol");
    char expected[QSV_ACCEPT_KEY_LENGTH + 1];
    // Connection may list several tokens, such as "keep-alive, Upgrade", so each item is tried;
    // Upgrade must be the single word. The accept value is compared exactly, since Base64 is
    // case-sensitive. A non-empty extensions field is refused because none was offered.
    if (!upgrade || !iequal(*upgrade, "websocket") || !connection ||
        !any_item(*connection, [](std::string_view item) { return iequal(item, "upgrade"); }) || !accept ||
        !qsv_accept_key(key.data(), key.size(), expected) || *accept != expected ||
        (extensions && !extensions->empty()))
      return false;
    protocol->clear();
    // A server that selects no subprotocol is accepted and leaves *protocol empty. A selected one
    // must match an offered item exactly, case included: with "chat, superchat" offered,
    // "superchat" passes and "Chat" fails.
    if (!selected || selected->empty()) return true;
    if (!any_item(client_->subprotocols, [&](std::string_view item) { return item == *selected; }))
      return false;
    protocol->assign(*selected);
    return true;
  }

  // ---- Transport -----------------------------------------------------------------------------

  bool write_all(const void* bytes, size_t length, uint64_t deadline) {
    QarviUrlError url_error;
    qarvi_url_error_init(&url_error);
    const bool ok = qur_http_send_all(&transport_, bytes, length, deadline, &url_error);
    const uint32_t status = url_error.status;
    const uint32_t native = url_error.native_error;
    qarvi_url_error_free(&url_error);
    if (ok) return true;
    char text[kTextBytes];
    // The transport's error is translated into the client's own codes: timeouts, TLS failures and
    // all the rest as I/O errors. Callers on the sending side rely on error_ being filled whenever
    // this returns false.
    if (status == QARVI_URL_TIMEOUT)
      return set(&error_, QARVI_WEBSOCKET_TIMEOUT, 0, "QWS5008", "WebSocket send timed out");
    if (status == QARVI_URL_TLS_ERROR)
      return qws_error_set(&error_, QARVI_WEBSOCKET_TLS_ERROR, static_cast<int32_t>(native), "QWS5004",
                           "WebSocket TLS send failed: %s", tls_text(native, "TLS write failed", text));
    return qws_error_set(&error_, QARVI_WEBSOCKET_IO_ERROR, static_cast<int32_t>(native), "QWS5003",
                         "WebSocket send failed: %s", system_text(static_cast<int>(native), text));
  }

  // One read of at most `room` bytes appended to *into: the count, 0 at the end of the stream, -2 to try
  // again, -1 with the error recorded.
  long read_once(size_t room, std::string* into) {
    // The buffer is grown first and cut back to what arrived at the end, so a failed or empty read
    // leaves *into as it was. `room` must be above 0, because a read of 0 bytes would look like
    // the end of the stream; open_loop checks its limit before calling for this reason.
    const size_t old = into->size();
    into->resize(old + room);
    char text[kTextBytes];
    long got;
    if (transport_.tls != nullptr) {
      // SSL_get_error also consults the thread's OpenSSL error queue, so an entry left by an
      // earlier call could turn a harmless result into a failure.
      ERR_clear_error();
      const int n = SSL_read(transport_.tls, into->data() + old, static_cast<int>(room));
      got = n;
      if (n <= 0) {
        const int reason = SSL_get_error(transport_.tls, n);
        const unsigned long code = ERR_peek_error();
        // TLS may need a further record, or have to write, before it can deliver data. That is no
        // error: the caller waits and tries again.
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
          got = -2;
        } else if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && code == 0) ||
                   ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          transport_.broken = reason != SSL_ERROR_ZERO_RETURN;
          got = 0;
        } else {
          transport_.broken = true;
          qws_error_set(&error_, QARVI_WEBSOCKET_TLS_ERROR, static_cast<int32_t>(code & 0x7fffffff),
                        "QWS5004", "WebSocket TLS receive failed: %s",
                        tls_text(static_cast<uint32_t>(code), "TLS read failed", text));
          got = -1;
        }
      }
    } else {
      const ssize_t n = yl_socket_receive(transport_.socket, into->data() + old, room);
      got = n;
      if (n < 0) {
        const int code = yl_socket_last_error();
        if (yl_socket_error_interrupted(code) || yl_socket_error_would_block(code)) {
          got = -2;
        } else {
          qws_error_set(&error_, QARVI_WEBSOCKET_IO_ERROR, code, "QWS5003", "WebSocket receive failed: %s",
                        system_text(code, text));
          got = -1;
        }
      }
    }
    into->resize(old + static_cast<size_t>(std::max(got, 0L)));
    return got;
  }

  // OpenSSL may hold decrypted bytes of a record it has already read. poll sees only the socket,
  // so without this test such bytes would lie unnoticed until the server sent more.
  bool tls_pending() const { return transport_.tls != nullptr && SSL_pending(transport_.tls) > 0; }

  // Waits for readability for at most `wait_ms`: 1 readable, 0 not yet (or the owner thread woke the
  // worker), -1 with the error recorded.
  int wait_readable(int wait_ms, const char* failure_format) {
    if (tls_pending()) return 1;
    pollfd ready[2] = {{transport_.socket, POLLIN, 0}, {client_->wake_fd, POLLIN, 0}};
    int count = 0;
    const uint64_t deadline = now_ms() + static_cast<uint64_t>(wait_ms);
    do {
      // The timeout is computed again after each interruption by a signal, so signals do not
      // lengthen the wait. Taking the smaller of deadline and current time keeps the subtraction
      // from going below zero: with deadline 1040 and time 1050 the timeout is 0.
      count = poll(ready, 2, static_cast<int>(deadline - std::min(deadline, now_ms())));
    } while (count < 0 && errno == EINTR && now_ms() < deadline);
    if (count < 0 && errno != EINTR) {
      const int code = errno;
      char text[kTextBytes];
      qws_error_set(&error_, QARVI_WEBSOCKET_IO_ERROR, code, "QWS5003", failure_format,
                    system_text(code, text));
      return -1;
    }
    if ((ready[1].revents & POLLIN) != 0) {
      uint64_t signals = 0;
      // One read returns the whole counter and sets it to 0, however many wakes came together.
      // Left unread, the descriptor would stay readable and poll would return at once on every
      // round. The caller looks at the flags and the queue after this, so a signal drained here is
      // still acted on.
      [[maybe_unused]] const ssize_t drained = read(client_->wake_fd, &signals, sizeof signals);
    }
    // Error and hang-up flags count as readable too, so that the following read fetches the actual
    // error or the end of the stream. When only the eventfd was ready the result is 0.
    return count > 0 && ready[0].revents != 0 ? 1 : 0;
  }

  // A read of the upgrade answer before the deadline: as read_once, or -3 when nothing came in time.
  long read_before(uint64_t deadline, size_t room, std::string* into) {
    const uint64_t now = now_ms();
    if (now >= deadline) return -3;
    // Waits at most 40 ms at a time. A slice without data and a read that has to be repeated both
    // give -3, after which read_upgrade checks its deadline and calls again.
    const int ready = wait_readable(static_cast<int>(std::min<uint64_t>(deadline - now, kPollSliceMs)),
                                    "WebSocket handshake read failed: %s");
    if (ready <= 0) return ready < 0 ? -1 : -3;
    const long got = read_once(room, into);
    // Any read failure during the upgrade is reported with one general message, while the native
    // code of the original error is kept.
    if (got == -1) {
      set(&error_, QARVI_WEBSOCKET_IO_ERROR, error_.native_code, "QWS5003",
          "WebSocket server closed during the HTTP upgrade");
      return -1;
    }
    return got == -2 ? -3 : got;
  }

  // ---- Frames --------------------------------------------------------------------------------

  bool send_frame(uint32_t opcode, const uint8_t* payload, size_t length) {
    uint8_t key[4];
    // Each frame gets its own random mask, which the protocol requires of a client. Without random
    // bytes the frame is not sent at all.
    if (!random_.take(key, sizeof key))
      return set(&error_, QARVI_WEBSOCKET_RUNTIME_ERROR, 0, "QWS5010",
                 "cannot generate WebSocket frame mask");
    uint8_t header[QSV_FRAME_HEADER_MAX];
    const size_t header_length = qsv_frame_header_masked(static_cast<uint8_t>(opcode), length, key, header);
    frame_.resize(header_length + length);
    std::memcpy(frame_.data(), header, header_length);
    // The payload is copied behind the header and masked in the copy. This leaves the caller's
    // bytes intact, which matters because pong and close replies point into receive_, and it lets
    // header and payload go out in one write.
    if (length != 0) std::memcpy(frame_.data() + header_length, payload, length);
    mask_payload(frame_.data() + header_length, length, key);
    if (!write_all(frame_.data(), frame_.size(), now_ms() + client_->io_timeout_ms)) return false;
    // Set only after the close frame was written in full. From then on open_loop sends no pings
    // and drops queued messages, and control_frame does not answer the server's close a second
    // time.
    if (opcode == QSV_OPCODE_CLOSE) close_sent_ = true;
    return true;
  }

  bool frame_error() {
    return set(&error_, QARVI_WEBSOCKET_PROTOCOL_ERROR, 0, "QWS5005", "invalid WebSocket frame received");
  }

  bool discarding_data() {
    QwsLock guard(client_);
    // Applies only while a flow-controlled close is pending. Without flow control, messages that
    // arrive during the close handshake are still delivered as events.
    return client_->flow_control && client_->close_requested && !client_->stop;
  }

  bool complete_message(uint8_t opcode, const uint8_t* bytes, size_t length) {
    // The check runs on the whole message and not per frame, because a fragment may end in the
    // middle of a multi-byte character.
    if (opcode == QSV_OPCODE_TEXT && !qws_utf8_valid(bytes, length))
      return set(&error_, QARVI_WEBSOCKET_PROTOCOL_ERROR, 0, "QWS5005",
                 "WebSocket text message is not valid UTF-8");
    // The queue refuses only with flow control: the event exceeds the usable budget, no room could
    // be made, or a stop or close came during a reliable wait. In the last case with a close,
    // process_frame reports an error, but frame_error_tolerated then lets the loop go on.
    if (qws_queue_message_event(client_, opcode == QSV_OPCODE_TEXT ? QWS_EVENT_TEXT : QWS_EVENT_BINARY, bytes,
                                length))
      return true;
    qws_error_reset(&error_);  // the error event reads the general failure
    return false;
  }

  FrameResult control_frame(const QsvFrame& frame, const uint8_t* payload, size_t length) {
    if (frame.opcode == QSV_OPCODE_CLOSE) {
      // A close payload is either empty or starts with a two-byte code, so a length of 1 is
      // invalid, and what follows the code must be UTF-8.
      if (length == 1 || (length > 2 && !qws_utf8_valid(payload + 2, length - 2)))
        return frame_error(), FrameResult::kError;
      // The code comes high byte first: 0x03 0xE8 gives 1000. An empty payload is reported as
      // 1000.
      const uint16_t code = length == 0 ? 1000 : static_cast<uint16_t>((payload[0] << 8) | payload[1]);
      // A close that the server starts is answered with its own payload. The result of the send is
      // not looked at, since the connection ends here in either case and the close event must
      // still be queued.
      if (!close_sent_) send_frame(QSV_OPCODE_CLOSE, payload, length);
      qws_queue_close_event(client_, code, length > 2 ? payload + 2 : nullptr, length > 2 ? length - 2 : 0,
                            true);
      return FrameResult::kCloseReceived;
    }
    if (frame.opcode == QSV_OPCODE_PING)
      return send_frame(QSV_OPCODE_PONG, payload, length) ? FrameResult::kConsumed : FrameResult::kError;
    if (!qws_queue_message_event(client_, QWS_EVENT_PONG, payload, length))
      return out_of_memory("cannot queue WebSocket message"), FrameResult::kError;
    return FrameResult::kConsumed;
  }

  FrameResult data_frame(const QsvFrame& frame, const uint8_t* payload, size_t length) {
    if (discarding_data()) return FrameResult::kConsumed;
    if (frame.opcode != QSV_OPCODE_CONTINUATION) {
      if (frame.fin)
        return complete_message(frame.opcode, payload, length) ? FrameResult::kConsumed : FrameResult::kError;
      // The first frame of a fragmented message stores its opcode, because continuation frames do
      // not carry one. fragment_opcode_ is 0 while no such message is in progress. A control frame
      // between fragments goes through control_frame and leaves this state alone.
      fragment_opcode_ = frame.opcode;
      fragment_.assign(payload, payload + length);
      return FrameResult::kConsumed;
    }
    fragment_.insert(fragment_.end(), payload, payload + length);
    if (!frame.fin) return FrameResult::kConsumed;
    const uint8_t opcode = fragment_opcode_;
    // The opcode is reset before delivery, but fragment_ only after it, as complete_message reads
    // the bytes from there.
    fragment_opcode_ = 0;
    const bool ok = complete_message(opcode, fragment_.data(), fragment_.size());
    fragment_.clear();
    return ok ? FrameResult::kConsumed : FrameResult::kError;
  }

  // The frame at the front of the unprocessed receive bytes.
  FrameResult process_frame() {
    const auto* bytes = reinterpret_cast<const uint8_t*>(receive_.data()) + consumed_;
    const size_t available = receive_.size() - consumed_;
    QsvFrame frame;
    // The reader also gets the opcode and size of the message being assembled, so it can judge a
    // continuation frame against them and the size limit.
    const QsvFrameStatus status = qsv_frame_read_unmasked(bytes, available, client_->max_message_bytes,
                                                          fragment_opcode_, fragment_.size(), &frame);
    if (status == QSV_FRAME_INCOMPLETE) return FrameResult::kNeedMore;
    if (status != QSV_FRAME_COMPLETE) return frame_error(), FrameResult::kError;
    const uint8_t* payload = bytes + frame.header_length;
    const auto length = static_cast<size_t>(frame.payload_length);
    const FrameResult result = frame.opcode >= QSV_OPCODE_CLOSE ? control_frame(frame, payload, length)
                                                                : data_frame(frame, payload, length);
    // The frame is counted off only after its handler has run, because `payload` points into
    // receive_. Handlers must therefore not change that buffer. After an error the frame is not
    // counted as processed.
    if (result != FrameResult::kError) consumed_ += frame.header_length + length;
    return result;
  }

  // Processes whole frames until more bytes are needed; the processed bytes leave the buffer.
  FrameResult process_frames() {
    FrameResult result = FrameResult::kConsumed;
    while (result == FrameResult::kConsumed) result = process_frame();
    // The processed bytes are removed once per batch rather than per frame, so many small frames
    // in one read do not shift the rest of the buffer each time. An incomplete frame moves to the
    // front and is completed by later reads.
    receive_.erase(0, consumed_);
    consumed_ = 0;
    return result;
  }

  // ---- The open loop -------------------------------------------------------------------------

  // The bytes the receive buffer may hold: a whole largest message or control frame with its header.
  size_t receive_limit() const { return std::max<size_t>(client_->max_message_bytes, 125) + 32; }

  bool send_close(uint16_t code, const std::string& reason) {
    std::string payload;
    // The code goes out high byte first, so 1000 becomes 0x03 0xE8. With the reason cut to 123
    // bytes the payload reaches at most 125, the protocol's limit for control frames.
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    payload.append(reason, 0, std::min(reason.size(), kReasonMax));
    if (!send_frame(QSV_OPCODE_CLOSE, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))
      return false;
    // Starts the wait for the server's answer; open_loop gives up when it has passed. The closing
    // state set below also makes qws_queue_outgoing refuse further messages.
    close_deadline_ = now_ms() + kCloseWaitMs;
    QwsLock guard(client_);
    client_->state = QWS_STATE_CLOSING;
    yl_platform_condition_broadcast(client_->condition);
    return true;
  }

  // Drops every queued message (flow control: a requested close discards them).
  void discard_sends_locked() {
    client_->sends.clear();
    client_->send_buffered_bytes = 0;
    yl_platform_condition_broadcast(client_->condition);
  }

  // Sends the queued messages one by one from the head; with `discard` they are dropped instead.
  bool drain_sends(bool discard) {
    for (;;) {
      QarviWebSocketOutgoing message;
      {
        QwsLock guard(client_);
        if (discard) {
          discard_sends_locked();
          return true;
        }
        if (client_->sends.empty()) return true;
        // The message leaves the queue under the lock but is sent without it, so the owner thread
        // can go on queueing during a slow write.
        message = std::move(client_->sends.front());
        client_->sends.pop_front();
      }
      const bool sent = send_frame(message.opcode, reinterpret_cast<const uint8_t*>(message.bytes.data()),
                                   message.bytes.size());
      QwsLock guard(client_);
      // The charge is returned only when the write is over, so a message on its way still occupies
      // the budget. It is returned after a failed send too, but then the message is lost and not
      // counted as sent. The amount must equal that of send_charge.
      if (client_->flow_control)
        client_->send_buffered_bytes -= 2 * static_cast<uint64_t>(message.bytes.size()) + 64;
      if (sent) {
        client_->sent_messages += 1;
        client_->sent_bytes += message.bytes.size();
      }
      yl_platform_condition_broadcast(client_->condition);
      if (!sent) return false;
    }
  }

  bool send_ping() {
    char payload[24];
    const int length =
        std::snprintf(payload, sizeof payload, "%lu", static_cast<unsigned long>(yl_platform_wall_time_ms()));
    return send_frame(QSV_OPCODE_PING, reinterpret_cast<const uint8_t*>(payload),
                      static_cast<size_t>(length));
  }

  LoopEnd open_loop() {
    uint64_t last_ping = now_ms();
    for (;;) {
      bool close_requested = false;
      bool flow = false;
      uint16_t code = 1000;
      std::string reason;
      {
        // The flags are copied in one go and the rest of the round works on the copies, so the
        // lock is not held while sending. A stop is tested first and leaves without a close frame;
        // a close code of 0 is replaced by 1000.
        QwsLock guard(client_);
        if (client_->stop) return LoopEnd::kStopped;
        close_requested = client_->close_requested;
        flow = client_->flow_control;
        code = client_->close_code != 0 ? client_->close_code : 1000;
        if (close_requested) reason = client_->close_reason;
      }
      if (close_requested && !close_sent_) {
        // What was queued before Close goes out first (with flow control a close discards it), and
        // nothing follows the close frame.
        if (!drain_sends(flow) || !send_close(code, reason)) return LoopEnd::kFailure;
      }
      // In the normal case this sends what has been queued since the last round. Once the close
      // frame is out it discards instead, so no data can follow that frame.
      if (!drain_sends(close_sent_ || (flow && close_requested))) return LoopEnd::kFailure;
      const uint64_t now = now_ms();
      // The interval runs from the opening or the last ping. Arriving pongs are not checked here;
      // they only become events.
      if (client_->ping_interval_ms != 0 && !close_sent_ && now - last_ping >= client_->ping_interval_ms) {
        if (!send_ping()) return LoopEnd::kFailure;
        last_ping = now;
      } else if (close_sent_ && now >= close_deadline_) {
        qws_queue_close_event(client_, code, nullptr, 0, false);
        return LoopEnd::kSuccess;
      }
      // Frames are processed before waiting because bytes may already be there, as after the
      // upgrade, and poll would not report them.
      const FrameResult buffered = process_frames();
      if (buffered == FrameResult::kCloseReceived) return LoopEnd::kSuccess;
      if (buffered == FrameResult::kError && !frame_error_tolerated()) return LoopEnd::kFailure;
      const int ready = wait_readable(kPollSliceMs, "WebSocket receive wait failed: %s");
      if (ready < 0) return LoopEnd::kFailure;
      if (ready == 0) continue;
      const size_t limit = receive_limit();
      // process_frames has just run, so a buffer this full holds one frame that is still
      // incomplete at the largest permitted size. The check also keeps the room passed to
      // read_once above 0.
      if (receive_.size() >= limit) {
        set(&error_, QARVI_WEBSOCKET_PROTOCOL_ERROR, 0, "QWS5005",
            "WebSocket receive buffer exceeds its message limit");
        return LoopEnd::kFailure;
      }
      const long got = read_once(std::min(kReadChunk, limit - receive_.size()), &receive_);
      if (got == -2) continue;
      if (got < 0) return LoopEnd::kFailure;
      if (got == 0) {
        // The stream ended without a close frame from the server. 1006 is the protocol's code for
        // such an abnormal end. If this side had already sent its close frame, no event is queued
        // here.
        if (!close_sent_) qws_queue_close_event(client_, 1006, nullptr, 0, false);
        return LoopEnd::kSuccess;
      }
      const FrameResult result = process_frames();
      if (result == FrameResult::kCloseReceived) return LoopEnd::kSuccess;
      if (result == FrameResult::kError && !frame_error_tolerated()) return LoopEnd::kFailure;
    }
  }

  // With flow control, a frame error while a close is pending drops what was received and waits for the
  // close to finish.
  bool frame_error_tolerated() {
    // Without a pending flow-controlled close the error stands and ends the connection. Otherwise
    // buffer, offset and fragment state are reset together, since the old offset would be wrong
    // for an emptied buffer; the close deadline still bounds how long this can go on.
    if (!discarding_data()) return false;
    receive_.clear();
    consumed_ = 0;
    fragment_.clear();
    fragment_opcode_ = 0;
    return true;
  }

  QarviWebSocketClient* client_;
  QarviWebSocketUrl url_;
  QarviUrlTransport transport_;
  QarviWebSocketError error_;
  RandomPool random_;
  std::string receive_;  // bytes from the server not yet processed, from consumed_ on
  size_t consumed_ = 0;
  std::vector<uint8_t> fragment_;
  uint8_t fragment_opcode_ = 0;
  std::vector<uint8_t> frame_;  // the outgoing frame being written
  bool close_sent_ = false;
  uint64_t close_deadline_ = 0;
};

// The reconnect step after an attempt: false when the worker is to end (with *exhausted when the
// reconnect settings, not a stop or close, ended it).
bool schedule_reconnect(QarviWebSocketClient* client, uint32_t* attempt, bool* exhausted) {
  *exhausted = false;
  uint64_t delay = 0;
  {
    QwsLock guard(client);
    // Tested before the settings, so that a stop or close leaves *exhausted false and the worker
    // ends as closed. A server that closed the connection properly does not matter here: with
    // reconnect on, a new attempt follows then as well.
    if (client->stop || client->close_requested) return false;
    if (!client->reconnect ||
        (client->max_reconnect_attempts != 0 && *attempt >= client->max_reconnect_attempts)) {
      *exhausted = true;
      return false;
    }
    *attempt += 1;
    delay = qws_reconnect_delay(client->reconnect_delay_ms, *attempt);
    client->reconnect_count += 1;
    client->state = QWS_STATE_RECONNECTING;
    QarviWebSocketEvent event = qws_event(QWS_EVENT_RECONNECTING);
    event.attempt = *attempt;
    event.delay_ms = static_cast<uint32_t>(delay);
    qws_queue_event_locked(client, std::move(event));
    yl_platform_condition_broadcast(client->condition);
    // A Close during the wait ends the worker as a stop does: there is no connection left to close.
    const uint64_t deadline = now_ms() + delay;
    // The condition is broadcast for many changes, so each wake-up checks flags and time anew. The
    // wait releases the lock, which lets the owner thread change the flags meanwhile. `now <
    // deadline` also keeps the subtraction positive.
    for (uint64_t now = now_ms(); now < deadline && !client->stop && !client->close_requested; now = now_ms())
      yl_platform_condition_wait_ms(client->condition, client->lock, deadline - now);
    if (client->stop || client->close_requested) return false;
    client->state = QWS_STATE_CONNECTING;
    yl_platform_condition_broadcast(client->condition);
  }
  return true;
}

bool url_failure(QarviWebSocketError* error, const std::string& text) {
  return qws_error_set(error, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5002", "WebSocket URL '%s' is invalid",
                       text.c_str());
}

// A port text of decimal digits, 1 to 65535.
bool parse_port(std::string_view text, uint16_t* port) {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit stops long inputs before `value` can overflow, since it never gets
    // beyond 655359. "70000" fails at its last digit; leading zeros as in "080" are accepted and
    // give 80.
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

uint64_t qws_reconnect_delay(uint32_t delay_ms, uint32_t attempt) {
  // With a delay of 1000, attempt 3 waits 3000 ms and attempt 20 waits 8000; with 10000, attempt 7
  // would need 70000 and is cut to 60000. The product is formed in 64 bits so that large delays do
  // not wrap before the cap applies.
  return std::min<uint64_t>(static_cast<uint64_t>(delay_ms) * std::min<uint32_t>(attempt, 8), 60000);
}

// ---- URLs and texts --------------------------------------------------------------------------------

bool qws_url_parse(const std::string& text, QarviWebSocketUrl* out, QarviWebSocketError* error) {
  *out = QarviWebSocketUrl{};
  if (text.empty() || text.find('#') != std::string::npos)
    return set(error, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5002",
               "WebSocket URL must be a ws:// or wss:// URL without a fragment");
  std::string_view rest(text);
  if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
    out->tls = true;
  } else {
    return qws_error_set(error, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5002",
                         "WebSocket URL '%s' must begin with ws:// or wss://", text.c_str());
  }
  const size_t authority_end = std::min(rest.find('/'), rest.find('?'));
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return set(error, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5002", "WebSocket URL has an invalid authority");
  const uint16_t default_port = out->tls ? 443 : 80;
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  const bool bracketed = authority.front() == '[';
  if (bracketed) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return url_failure(error, text);
    host = authority.substr(1, close - 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return url_failure(error, text);
      port_text = tail.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return url_failure(error, text);
  }
  out->port = default_port;
  // A colon promises a port, so "host:" with nothing behind it is invalid and does not fall back
  // to the default.
  if (has_port && !parse_port(port_text, &out->port)) return url_failure(error, text);
  out->host.assign(host);
  out->host_header = bracketed ? "[" + out->host + "]" : out->host;
  if (out->port != default_port) out->host_header += ":" + std::to_string(out->port);
  if (after.empty())
    out->target = "/";
  else if (after.front() == '?')
    out->target = "/" + std::string(after);
  else
    out->target.assign(after);
  return true;
}

std::string qws_url_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading unsigned bytes keeps std::isalnum defined and makes the shift below yield 0 to 15 for
  // bytes above 127. A space becomes "%20" and each byte of a multi-byte character is encoded on
  // its own.
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string qws_base64(const uint8_t* bytes, size_t length) {
  // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL that needs
  // the extra byte. For the 16-byte nonce that is 25 bytes, of which the resize below keeps 24.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

// ---- The worker ----------------------------------------------------------------------------------

void* qws_worker_main(void* argument) {
  auto* client = static_cast<QarviWebSocketClient*>(argument);
  uint32_t attempt = 0;
  bool reached_open = false;
  bool exhausted = false;
  try {
    do {
      // The connection lives inside the loop body and is destroyed before the loop condition runs,
      // so its socket is closed before the reconnect wait begins.
      Connection connection(client);
      connection.run(&reached_open);
      if (reached_open) attempt = 0;
    } while (schedule_reconnect(client, &attempt, &exhausted));
  } catch (const std::bad_alloc&) {
    QarviWebSocketError error;
    qarvi_websocket_error_init(&error);
    set(&error, QARVI_WEBSOCKET_OUT_OF_MEMORY, 0, "QWS5009", "cannot queue WebSocket message");
    // Recording the error allocates as well and may fail again. The inner handler swallows that,
    // because an exception leaving the thread's body would end the process. The final state below
    // is still set, so waiting threads are released.
    try {
      qws_worker_record_error(client, &error);
    } catch (const std::bad_alloc&) {
    }
    qarvi_websocket_error_free(&error);
    exhausted = true;
  }
  QwsLock guard(client);
  // When the attempts are used up, the last attempt decides: closed if it had reached open,
  // faulted if not. After a stop or close `exhausted` is false and the state becomes closed.
  if (exhausted) client->state = reached_open ? QWS_STATE_CLOSED : QWS_STATE_FAULTED;
  client->socket = -1;
  if (client->state != QWS_STATE_FAULTED) client->state = QWS_STATE_CLOSED;
  yl_platform_condition_broadcast(client->condition);
  return nullptr;
}

namespace {

// Shuts the recorded socket down so that the worker's blocking steps return. Lock held.
void interrupt_locked(QarviWebSocketClient* client) {
  // Each step reaches a different kind of wait: the broadcast ends waits on the condition, the
  // eventfd ends poll, and the shutdown ends blocking socket calls. The flag is set first, so
  // whatever wakes finds it.
  client->stop = true;
  yl_platform_condition_broadcast(client->condition);
  qws_wake_worker(client);
  if (client->socket >= 0) yl_socket_shutdown(client->socket);
}

bool settled(int32_t state) {
  return state == QWS_STATE_CLOSED || state == QWS_STATE_FAULTED;
}

}  // namespace

void qws_stop_worker(QarviWebSocketClient* client) {
  YLPlatformThread* worker = nullptr;
  {
    QwsLock guard(client);
    interrupt_locked(client);
    // Taking the pointer and clearing it under the lock makes a second call return early instead
    // of joining the same thread twice.
    worker = client->worker;
    client->worker = nullptr;
  }
  if (worker == nullptr) return;
  // The join must happen without the lock, because the worker needs it for its last state change;
  // holding it here would block both threads for good. The stop flag stays set until qws_connect
  // clears it.
  yl_platform_thread_join(worker, nullptr);
  yl_platform_thread_destroy(worker);
}

namespace {

// Unlike qws_stop_worker this does not ask the worker to end, so it blocks until the thread is
// finished by itself. It is meant for a worker that has settled or is already closing.
void join_worker(QarviWebSocketClient* client) {
  YLPlatformThread* worker = nullptr;
  {
    QwsLock guard(client);
    worker = client->worker;
    client->worker = nullptr;
  }
  if (worker == nullptr) return;
  yl_platform_thread_join(worker, nullptr);
  yl_platform_thread_destroy(worker);
}

// Waits on the condition until `done` holds or `timeout_ms` pass. Lock held.
template <typename Done>
void wait_locked(QarviWebSocketClient* client, uint64_t timeout_ms, Done done) {
  const uint64_t deadline = now_ms() + timeout_ms;
  // `done` is tested before the first wait, so a condition that already holds returns at once, and
  // again after each broadcast. The wait releases the lock; `done` itself always runs with it
  // held.
  for (uint64_t now = now_ms(); !done() && now < deadline; now = now_ms())
    yl_platform_condition_wait_ms(client->condition, client->lock, deadline - now);
}

}  // namespace

bool qws_connect(QarviWebSocketClient* client, QarviWebSocketError* error) {
  if (client->url.empty())
    return qws_error_set(error, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5002", "WebSocket '%s' has no URL",
                         client->id.c_str());
  {
    QwsLock guard(client);
    if (client->state == QWS_STATE_OPEN) return true;
    if (client->state == QWS_STATE_CONNECTING || client->state == QWS_STATE_RECONNECTING) return false;
  }
  // A worker that ended by itself still has a thread to be joined, and one that is closing has to
  // finish first. Only then may the flags be reset; otherwise the old worker could miss its stop
  // or close.
  join_worker(client);
  int32_t state = QWS_STATE_CLOSED;
  {
    QwsLock guard(client);
    client->stop = false;
    client->close_requested = false;
    client->close_code = 1000;
    client->close_reason.clear();
    client->state = QWS_STATE_CONNECTING;
    client->started = true;
    // The new thread's final state change needs the lock held here, so it cannot settle before the
    // wait below begins; that wait releases the lock.
    client->worker = yl_platform_thread_create(qws_worker_main, client);
    if (client->worker == nullptr) {
      client->state = QWS_STATE_FAULTED;
      return set(error, QARVI_WEBSOCKET_RUNTIME_ERROR, 0, "QWS5010", "cannot create WebSocket worker thread");
    }
    // Reconnecting counts as undecided, so with reconnect on, a failed first attempt does not end
    // the wait. With the default timeout of 10000 the owner waits up to 11000 ms, then stops the
    // worker and reports a timeout.
    wait_locked(client, static_cast<uint64_t>(client->connect_timeout_ms) + 1000, [client] {
      return client->state != QWS_STATE_CONNECTING && client->state != QWS_STATE_RECONNECTING;
    });
    state = client->state;
  }
  if (state == QWS_STATE_OPEN) return true;
  if (state == QWS_STATE_CONNECTING || state == QWS_STATE_RECONNECTING) {
    qws_stop_worker(client);
    return set(error, QARVI_WEBSOCKET_TIMEOUT, 0, "QWS5008", "WebSocket connection timed out");
  }
  // The worker has ended or is about to, so joining is brief. The last error it recorded becomes
  // the message; the general text serves when it left none.
  join_worker(client);
  QwsLock guard(client);
  return qws_error_set(
      error, QARVI_WEBSOCKET_IO_ERROR, 0, "QWS5003", "%s",
      client->last_error.empty() ? "WebSocket connection failed" : client->last_error.c_str());
}

bool qws_close(QarviWebSocketClient* client, uint16_t code, const std::string& reason, uint32_t timeout_ms,
               QarviWebSocketError* error) {
  bool timed_out = false;
  {
    QwsLock guard(client);
    // Nothing is left to close, so no handshake is asked for and only the join below remains.
    if (settled(client->state)) {
      client->stop = true;
    } else {
      client->close_code = code;
      client->close_reason = reason;
      // Set after code and reason, and all under one lock, so open_loop never sees the request
      // with old values. During a reconnect wait the same flag ends the worker without a close
      // frame.
      client->close_requested = true;
      yl_platform_condition_broadcast(client->condition);
      qws_wake_worker(client);
      wait_locked(client, timeout_ms, [client] { return settled(client->state); });
      timed_out = !settled(client->state);
    }
  }
  // The wait ran out before the worker settled, so it is stopped by force. This happens outside
  // the lock, which qws_stop_worker takes itself.
  if (timed_out) {
    qws_stop_worker(client);
    return set(error, QARVI_WEBSOCKET_TIMEOUT, 0, "QWS5008",
               "WebSocket close timed out; the connection was terminated");
  }
  join_worker(client);
  return true;
}

void qws_client_finalizer(void* payload, void*) {
  auto* client = static_cast<QarviWebSocketClient*>(payload);
  if (client == nullptr) return;
  // The worker uses the client's lock, condition and eventfd up to its last step, so it must be
  // joined before the record is deleted.
  qws_stop_worker(client);
  qws_client_delete(client);
}
