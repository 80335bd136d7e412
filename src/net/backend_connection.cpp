// Backend connections: deadline-bounded receive and send on non-blocking sockets, request reading and
// the response writers.
#include "net/backend_connection.h"

#include <cstdlib>
#include <cstring>

#include "net/backend_response.h"
#include "net/backend_tls.h"
#include "runtime/platform.h"
#include "runtime/socket.h"

using namespace qarvi::net;

namespace {

// Moves one request in and one response out over a socket that may be plain or TLS. Reading fixes
// a single deadline, then alternates receiving into a growing buffer with parsing until the parser
// completes or refuses the request. Writing runs from the response writers down to one send loop,
// whose deadline is fixed by the first send and shared by those that follow. Both deadlines live
// in the connection record, so time spent on one piece shortens the time left for the next.
constexpr uint64_t kNanosPerMilli = 1000000;
constexpr size_t kInitialBuffer = 4096;

bool retryable(int code) {
  return yl_socket_error_interrupted(code) || yl_socket_error_would_block(code);
}

// Receive buffer of one request; the destructor frees it on every return path of
// backend_read_request.
struct Buffer {
  uint8_t* bytes = nullptr;
  size_t capacity = 0;
  ~Buffer() { std::free(bytes); }

  bool reserve(size_t wanted) {
    if (wanted <= capacity) return true;
    // Doubling starts from the current capacity, or from 4096 when empty: with 8192 held and 10000
    // wanted, 16384 is allocated.
    size_t grown = capacity == 0 ? kInitialBuffer : capacity;
    while (grown < wanted) grown *= 2;
    // The result goes to a temporary because a failed realloc leaves the old block allocated, and
    // bytes must still point to it for the destructor.
    void* moved = std::realloc(bytes, grown);
    if (moved == nullptr) return false;
    bytes = static_cast<uint8_t*>(moved);
    capacity = grown;
    return true;
  }
};

// Takes the result by value, so the received count and head_method gathered so far survive into
// the refusal.
QarviBackendReadResult refused(QarviBackendReadResult result, int status, const char* text) {
  result.status = status;
  result.error_text = text;
  return result;
}

}  // namespace

ssize_t backend_connection_receive(QarviBackendConnection* connection, void* buffer, size_t size) {
  if (connection->tls != nullptr) return backend_tls_receive(connection, buffer, size);
  for (;;) {
    const ssize_t received = yl_socket_receive(connection->socket, buffer, size);
    if (received >= 0) return received;
    if (!retryable(yl_socket_last_error())) return -1;
    // Waits only after the socket has reported that it would block or was interrupted, so data
    // already there costs no extra poll.
    if (!backend_wait_tls(connection, true, connection->read_deadline_ns)) return -1;
  }
}

bool backend_send_all(QarviBackendConnection* connection, const void* bytes, size_t length,
                      uint32_t write_timeout_ms, uint64_t* bytes_sent) {
  // A deadline already set is kept, so the head and body of one response share a single time
  // limit.
  if (connection->write_deadline_ns == 0) {
    connection->write_deadline_ns = yl_platform_monotonic_time_ns() + write_timeout_ms * kNanosPerMilli;
  }
  const auto* next = static_cast<const uint8_t*>(bytes);
  size_t left = length;
  while (left > 0) {
    const ssize_t sent = connection->tls != nullptr ? backend_tls_send(connection, next, left)
                                                    : yl_socket_send(connection->socket, next, left);
    // A TLS failure ends the send at once; the socket error code is consulted only for plain
    // connections.
    if (sent < 0 && connection->tls != nullptr) return false;
    if (sent > 0) {
      next += sent;
      left -= static_cast<size_t>(sent);
      continue;
    }
    // Zero bytes sent for a non-empty piece counts as failure, otherwise the loop could spin
    // without progress.
    if (sent == 0 || !retryable(yl_socket_last_error())) return false;
    if (!backend_wait_tls(connection, false, connection->write_deadline_ns)) return false;
  }
  if (bytes_sent != nullptr) *bytes_sent += length;
  return true;
}

bool backend_send_response_raw(QarviBackendConnection* connection, const QarviBackendConfig* config,
                               int status, const char* content_type, const void* body, size_t body_length,
                               bool head_only, const QarviBackendHeader* headers, size_t header_count,
                               uint64_t* bytes_sent) {
  char head[QARVI_BACKEND_HEAD_BYTES];
  size_t head_length = 0;
  if (!backend_response_head(head, config->server_name, status, content_type, body_length, headers,
                             header_count, &head_length)) {
    return false;
  }
  if (!backend_send_all(connection, head, head_length, config->write_timeout_ms, bytes_sent)) return false;
  // The head is built with the full body_length even when the body is then held back, as for an
  // answer to HEAD.
  const bool carries_body = backend_status_allows_content(status) && !head_only && body_length > 0;
  return !carries_body ||
         backend_send_all(connection, body, body_length, config->write_timeout_ms, bytes_sent);
}

bool backend_send_json_error(QarviBackendConnection* connection, const QarviBackendConfig* config, int status,
                             const char* error_text, const char* request_id, bool head_only,
                             uint64_t* bytes_sent) {
  char body[QARVI_BACKEND_ERROR_BODY_BYTES];
  const size_t length = backend_json_error_body(body, error_text, request_id);
  if (length == 0) return false;
  return backend_send_response_raw(connection, config, status, QARVI_BACKEND_JSON_TYPE, body, length,
                                   head_only, nullptr, 0, bytes_sent);
}

namespace qarvi::net {

QarviBackendReadResult backend_read_request(QarviBackendConnection* connection,
                                            const QarviBackendConfig* config, QarviBackendRequest* request) {
  *request = QarviBackendRequest{};
  QarviBackendReadResult result{};
  connection->read_deadline_ns = yl_platform_monotonic_time_ns() + config->read_timeout_ms * kNanosPerMilli;
  Buffer buffer;
  size_t length = 0;
  for (;;) {
    // The parser decides how much may be read next from what it knows of the request; zero is
    // answered as an internal error.
    const size_t ask = backend_request_receive_size(request, length, config);
    if (ask == 0 || !buffer.reserve(length + ask)) return refused(result, 500, "internal_server_error");
    const ssize_t received = backend_connection_receive(connection, buffer.bytes + length, ask);
    if (received < 0) return refused(result, 408, "request_timeout");
    if (received == 0) return refused(result, 400, "bad_request");
    length += static_cast<size_t>(received);
    result.received += static_cast<uint64_t>(received);
    // Worked out before parsing, so a refusal also knows it answers HEAD. The space matters: "HEAD
    // /" matches, "HEADER" does not.
    result.head_method = length >= 5 && std::memcmp(buffer.bytes, "HEAD ", 5) == 0;
    int status = 0;
    const char* text = nullptr;
    switch (backend_request_parse(buffer.bytes, length, config, request, &status, &text)) {
      case QARVI_BACKEND_PARSE_INCOMPLETE:
        break;
      case QARVI_BACKEND_PARSE_COMPLETE:
        return result;
      case QARVI_BACKEND_PARSE_REFUSED:
        return refused(result, status, text);
    }
  }
}

}  // namespace qarvi::net
