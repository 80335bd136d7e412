/* Backend responses: the value a handler returns turned into a status, content type, body and extra
 * headers; the response head as it goes on the wire; the server's own JSON error bodies and request ids.
 *
 * Ownership: a response owns its content type, body and headers until backend_response_free; messages
 * handed out are malloc'd and belong to the caller. Reading a handler's result needs the runtime that
 * holds it entered on the calling thread. No state, no locks. */
#ifndef QARVI_NET_BACKEND_RESPONSE_H
#define QARVI_NET_BACKEND_RESPONSE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net/backend_request.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_BACKEND_HEAD_BYTES 16384u
#define QARVI_BACKEND_ERROR_BODY_BYTES 512u
#define QARVI_BACKEND_MAX_CONTENT_TYPE 256u
#define QARVI_BACKEND_JSON_TYPE "application/json; charset=utf-8"
#define QARVI_BACKEND_TEXT_TYPE "text/plain; charset=utf-8"

typedef struct QarviBackendResponse {
  int status;
  char* content_type; /* empty or NULL: none */
  uint8_t* body;
  size_t body_length;
  QarviBackendHeader* headers; /* as the handler gave them */
  size_t header_count;
} QarviBackendResponse;

/* Sets the content type; false for a text holding CR or LF or longer than 256 bytes (NULL: none). */
bool backend_response_set_content_type(QarviBackendResponse* response, const char* text);
/* Copies the body bytes; false when memory is exhausted. */
bool backend_response_set_body(QarviBackendResponse* response, const void* bytes, size_t length);
/* Frees everything and clears the record. NULL is ignored. */
void backend_response_free(QarviBackendResponse* response);

/* The value of the first entry, in MAP order, whose key is a STRING equal to `key` ignoring ASCII case;
 * NULL for a non-MAP or no such entry. */
const YLValue* backend_map_get_ci(const YLValue* map, const char* key);

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace qarvi::net {

/* Turns a handler's result into *response (cleared first): NULL is an empty 200, a STRING a text/plain
 * 200, a MAP is read for Status (200 to 599), Headers, ContentType, Json and Body, and any other value
 * answers its JSON text. False with the reason in *message (the caller frees it) when the result cannot
 * be turned into a response; the response is then freed. */
bool backend_response_from_value(const YLValue* result, QarviBackendResponse* response, char** message);

/* The reason phrase of a status; "Response" for one without its own. */
const char* backend_reason_phrase(int status);

/* Whether a response of this status may carry content: not below 200, nor 204 or 304. */
bool backend_status_allows_content(int status);

/* Builds the response head into `buffer` (QARVI_BACKEND_HEAD_BYTES): status line, Server (the default
 * "Qarvi/0.29.0" for an empty name), "Connection: close", Content-Length (0 when the status allows no
 * content), Content-Type when given, the extra headers that are valid and not reserved, the empty line.
 * False when it does not fit. *head_length receives its length. */
bool backend_response_head(char* buffer, const char* server_name, int status, const char* content_type,
                           size_t body_length, const QarviBackendHeader* headers, size_t header_count,
                           size_t* head_length);

/* Writes {"error":"<text>","request_id":"<id>"} into `buffer` (QARVI_BACKEND_ERROR_BODY_BYTES); its
 * length, or 0 when it would not fit. */
size_t backend_json_error_body(char* buffer, const char* error_text, const char* request_id);

/* Request ids: "<milliseconds>-<sequence>" for a request read in full, "<milliseconds>-read" for one
 * refused while it was read. `buffer` holds at least 48 bytes. */
void backend_request_id(char* buffer, size_t size, uint64_t wall_milliseconds, uint64_t sequence);
void backend_read_request_id(char* buffer, size_t size, uint64_t wall_milliseconds);

}  // namespace qarvi::net
#endif

#endif
