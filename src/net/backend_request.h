/* Backend request parsing: the bytes of one HTTP/1.0 or HTTP/1.1 request, as a request worker receives
 * them, checked against the fixed and configured limits and turned into a QarviBackendRequest (request
 * line, lower-case header list, body, JSON flag), or refused with the status and error text the worker
 * answers.
 *
 * Ownership: a request owns every text, its header list and its body until backend_request_free. The
 * parser keeps no state of its own and takes no locks. */
#ifndef QARVI_NET_BACKEND_REQUEST_H
#define QARVI_NET_BACKEND_REQUEST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net/backend_config.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_BACKEND_MAX_HEAD_BYTES 131071u /* a head still incomplete past this is refused */
#define QARVI_BACKEND_MAX_TARGET_BYTES 8192u
#define QARVI_BACKEND_MAX_HEADERS 128u
#define QARVI_BACKEND_MAX_CONTENT_LENGTH 67108864u
#define QARVI_BACKEND_RECEIVE_PIECE 4096u

typedef struct QarviBackendHeader {
  char* name;  /* request headers: lower case */
  char* value; /* request headers: trimmed; never holds a control byte other than tab */
} QarviBackendHeader;

typedef struct QarviBackendRequest {
  char* method; /* as received */
  char* target; /* the whole request target */
  char* path;   /* target before the first '?' */
  char* query;  /* after the first '?'; empty when there is none */
  char* version;
  QarviBackendHeader* headers;
  size_t header_count;
  uint8_t* body;
  size_t body_length;
  bool json; /* the body is to be decoded as JSON */
  /* Parser state: 0 until the head is parsed, then its length through the empty line. */
  size_t head_length;
  uint64_t content_length;
} QarviBackendRequest;

typedef enum QarviBackendParseState {
  QARVI_BACKEND_PARSE_INCOMPLETE = 0, /* receive more bytes and parse again */
  QARVI_BACKEND_PARSE_COMPLETE = 1,   /* head and body are in the request */
  QARVI_BACKEND_PARSE_REFUSED = 2     /* answer *status with *error_text */
} QarviBackendParseState;

/* Every character is an ASCII letter or digit or one of "!#$%&'*+-.^_`|~"; false for an empty text. */
bool backend_header_name_valid(const char* text);

/* Frees every text, the header list and the body and clears the record. NULL is ignored. */
void backend_request_free(QarviBackendRequest* request);

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace qarvi::net {

/* Parses the `length` bytes received so far for one request (the same record each time; start it
 * cleared). Incomplete while the head or the body has not all arrived; complete once it has (bytes
 * beyond head and body are ignored); refused with the answer's status (400, 413, 500 or 501) and its
 * constant error text ("bad_request", "payload_too_large", "internal_server_error",
 * "unsupported_transfer_encoding"). */
QarviBackendParseState backend_request_parse(const uint8_t* bytes, size_t length,
                                             const QarviBackendConfig* config, QarviBackendRequest* request,
                                             int* status, const char** error_text);

/* How many bytes the next receive may ask for, given `length` received: at most 4096, and never beyond
 * max_request_bytes while the head is incomplete nor beyond head plus body once it is parsed. */
size_t backend_request_receive_size(const QarviBackendRequest* request, size_t length,
                                    const QarviBackendConfig* config);

/* The value of the first header named `name` (lower case), or NULL. */
const char* backend_request_header(const QarviBackendRequest* request, const char* name);

}  // namespace qarvi::net
#endif

#endif
