/* Backend connections: one accepted socket as a request worker serves it. Reading one request within a
 * whole-request deadline, writing all of a response within a whole-response deadline (every wait is a
 * poll() for the time left, so a peer that trickles bytes or never reads cannot hold a worker past the
 * configured time), and the response writers used for handler answers and the server's own errors.
 *
 * Ownership: the connection record is the caller's; the socket must be non-blocking (the host makes
 * every accepted socket so). Requests read here are the caller's to free. No state, no locks. */
#ifndef QARVI_NET_BACKEND_CONNECTION_H
#define QARVI_NET_BACKEND_CONNECTION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "net/backend_config.h"
#include "net/backend_request.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_BACKEND_ADDRESS_BYTES 128u

typedef struct QarviBackendConnection {
  int socket;
  void* tls;                                        /* the TLS session; NULL on plain connections */
  bool tls_failed;                                  /* a TLS operation failed: no orderly TLS shutdown */
  uint64_t read_deadline_ns;                        /* monotonic; 0 when not set */
  uint64_t write_deadline_ns;                       /* monotonic; 0 when not set */
  char remote_address[QARVI_BACKEND_ADDRESS_BYTES]; /* numeric, "unknown" when it cannot be read */
  uint16_t remote_port;
  uint64_t accept_time_ms; /* wall clock */
} QarviBackendConnection;

/* One receive of at most `size` bytes, waiting for data until the read deadline: the byte count, 0 when
 * the peer closed, -1 on failure or when the deadline passed (also when none is set). */
ssize_t backend_connection_receive(QarviBackendConnection* connection, void* buffer, size_t size);

/* Sends every byte before the write deadline (set to write_timeout_ms from now when none is set). True
 * when all went; only then are they added to *bytes_sent (NULL: not counted). */
bool backend_send_all(QarviBackendConnection* connection, const void* bytes, size_t length,
                      uint32_t write_timeout_ms, uint64_t* bytes_sent);

/* Writes one complete response with "Connection: close": the head (backend_response_head), then the
 * body unless the status allows no content or `head_only` is set (answers to HEAD). False when the head
 * does not fit or a send fails. */
bool backend_send_response_raw(QarviBackendConnection* connection, const QarviBackendConfig* config,
                               int status, const char* content_type, const void* body, size_t body_length,
                               bool head_only, const QarviBackendHeader* headers, size_t header_count,
                               uint64_t* bytes_sent);

/* Writes {"error":"<text>","request_id":"<id>"} as application/json with `status`; nothing is sent and
 * false is returned when the body would not fit in 511 bytes. */
bool backend_send_json_error(QarviBackendConnection* connection, const QarviBackendConfig* config, int status,
                             const char* error_text, const char* request_id, bool head_only,
                             uint64_t* bytes_sent);

/* How reading a request ended. */
typedef struct QarviBackendReadResult {
  int status;             /* 0: read in full; else the answer's status (400, 408, 413, 500, 501) */
  const char* error_text; /* the answer's constant error text */
  bool head_method;       /* the request line names HEAD, so an answer carries no content */
  uint64_t received;      /* bytes received, whatever the outcome */
} QarviBackendReadResult;

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace qarvi::net {

/* Reads one request within read_timeout_ms from now (the whole request, on every connection), into
 * *request (cleared first). The buffer starts at 4096 bytes, doubles as needed and is read in pieces of
 * at most 4096 bytes. A receive that fails or runs out of time is 408 "request_timeout"; a peer that
 * closes early is 400 "bad_request"; the parser's refusals keep their status. */
QarviBackendReadResult backend_read_request(QarviBackendConnection* connection,
                                            const QarviBackendConfig* config, QarviBackendRequest* request);

}  // namespace qarvi::net
#endif

#endif
