/* HTTP/1.1 response reader of the URL client: buffers received bytes under a total and an idle
 * deadline, splits CR LF lines under length limits, parses the status line and header lines, skips
 * interim (1xx) responses, and reads the body framed by Content-Length, chunked coding (with trailers)
 * or the end of the connection, never taking more than the body limit allows.
 *
 * Ownership: the caller owns the reader and the response; the reader borrows its transport. Texts in
 * the response (version, reason, header names and values, the body) are malloc'd and owned by it;
 * qur_http_response_free and qur_reader_free release them. Operations fill the QarviUrlError on failure.
 * One reader, one thread. */
#ifndef QARVI_NET_URL_HTTP_RESPONSE_H
#define QARVI_NET_URL_HTTP_RESPONSE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net/url/http_transport.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_URL_RECEIVE_BYTES 16384u
#define QARVI_URL_LINE_MAX_BYTES 16384u
#define QARVI_URL_CHUNK_LINE_MAX_BYTES 4096u
#define QARVI_URL_HEAD_MAX_BYTES 65536u
#define QARVI_URL_RESPONSE_HEADER_MAX_COUNT 256u
#define QARVI_URL_TRAILER_MAX_BYTES 65536u
#define QARVI_URL_INTERIM_MAX_COUNT 8u

/* The reader over one transport. */
typedef struct QarviUrlReader {
  QarviUrlTransport* transport; /* borrowed */
  QarviUrlBuffer buffer;        /* received bytes */
  size_t position;              /* first unread byte in buffer */
  uint64_t total_deadline_ms;
  uint64_t read_deadline_ms; /* re-armed by every arrival */
  uint32_t read_timeout_ms;
  bool end_of_stream;
  bool truncated; /* the TLS peer closed without close_notify */
} QarviUrlReader;

/* One parsed response. */
typedef struct QarviUrlResponse {
  uint32_t status_code;
  char* http_version;      /* "HTTP/1.0" or "HTTP/1.1" */
  char* reason;            /* may be empty */
  QarviUrlHeader* headers; /* lower-case names, arrival order; trailers join them */
  size_t header_count;
  size_t header_capacity;
  QarviUrlBuffer body;
} QarviUrlResponse;

/* A reader over the transport with the given deadlines; its buffer starts empty. */
void qur_reader_init(QarviUrlReader* reader, QarviUrlTransport* transport, uint64_t total_deadline_ms,
                     uint32_t read_timeout_ms);
/* Frees the buffer; the transport is left alone. NULL is ignored. */
void qur_reader_free(QarviUrlReader* reader);

/* 1 when new bytes were appended, 0 at end of stream, -1 on failure. */
int qur_reader_fill(QarviUrlReader* reader, QarviUrlError* error);

/* 1 with a malloc'd copy of the next CR LF line (CR LF removed) in *line and its length, -1 on failure.
 * `limit` is the longest line accepted (16,384 or 4,096). */
int qur_reader_read_line(QarviUrlReader* reader, size_t limit, char** line, size_t* length,
                         QarviUrlError* error);

/* Moves exactly `count` bytes into `body`, refusing ("QUR5001") when the body would pass `maximum`.
 * 1 on success, -1 on failure. */
int qur_reader_take_into_body(QarviUrlReader* reader, QarviUrlBuffer* body, size_t count, size_t maximum,
                              QarviUrlError* error);

/* Appends one header (lower-case name, trimmed value); trailer mode refuses the framing, routing and
 * credential fields. */
bool qur_http_parse_header_line(const char* line, size_t length, QarviUrlResponse* response, bool trailer,
                                QarviUrlError* error);

/* Reads the body that the response's status and headers announce, within `maximum` bytes. */
bool qur_http_read_body(QarviUrlReader* reader, QarviUrlResponse* response, size_t maximum,
                        QarviUrlError* error);

/* Reads status line, headers, interim responses and (unless `method` is "HEAD") the body of one
 * exchange. The read deadline starts now. */
bool qur_read_response(QarviUrlReader* reader, const char* method, size_t maximum, QarviUrlResponse* response,
                       QarviUrlError* error);

/* Where a body's bytes are kept: gives `body` room for at least `capacity` bytes, the NUL after its bytes
 * counted, keeping its bytes; false (the body unchanged) when no storage can be had. The other
 * operations keep bodies in malloc'd storage. */
typedef bool (*QarviUrlBodyGrow)(QarviUrlBuffer* body, size_t capacity);

/* qur_read_response with the body grown by `grow`: its storage is then the caller's to release in the
 * matching way before qur_http_response_free, which frees it with free(). */
bool qur_read_response_with(QarviUrlReader* reader, const char* method, size_t maximum, QarviUrlBodyGrow grow,
                            QarviUrlResponse* response, QarviUrlError* error);

/* Frees version, reason and headers and zeroes the status; the body is left alone. */
void qur_http_response_clear_metadata(QarviUrlResponse* response);
/* Frees everything and clears the record. NULL is ignored. */
void qur_http_response_free(QarviUrlResponse* response);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
