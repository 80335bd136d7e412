/* HTTP/1.1 client transport of the URL client: the client's error record and status names, the text
 * and buffer routines every URL component uses, the ordered request-header list with its limits, and
 * one connection (name resolution, non-blocking TCP connect, TLS client set-up with verification, SNI
 * and ALPN "http/1.1", deadline-bounded sending, closing). Deadlines are monotonic milliseconds and
 * every wait is a poll() bounded by one.
 *
 * Ownership: the caller owns every record. Texts in records (error messages, header names and values,
 * buffer data) are malloc'd and owned by the record; the release functions free them. Failing operations
 * return false (or an invalid socket) with the QarviUrlError filled. Nothing keeps state between calls;
 * calls on different threads share nothing. Sockets are opened close-on-exec. */
#ifndef QARVI_NET_URL_HTTP_TRANSPORT_H
#define QARVI_NET_URL_HTTP_TRANSPORT_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "builtins/core/library_groups.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef enum QarviUrlStatus {
  QARVI_URL_OK = 0,
  QARVI_URL_INVALID_ARGUMENT = 1,
  QARVI_URL_TYPE_ERROR = 2,
  QARVI_URL_INVALID_URL = 3,
  QARVI_URL_UNSUPPORTED_SCHEME = 4,
  QARVI_URL_INVALID_AUTHORITY = 5,
  QARVI_URL_INVALID_PORT = 6,
  QARVI_URL_INVALID_PERCENT_ENCODING = 7,
  QARVI_URL_INVALID_OPTION = 8,
  QARVI_URL_LIMIT_EXCEEDED = 9,
  QARVI_URL_OUT_OF_MEMORY = 10,
  QARVI_URL_TRANSPORT_UNAVAILABLE = 11,
  QARVI_URL_RUNTIME_ERROR = 12,
  QARVI_URL_DNS_ERROR = 13,
  QARVI_URL_CONNECT_ERROR = 14,
  QARVI_URL_TIMEOUT = 15,
  QARVI_URL_IO_ERROR = 16,
  QARVI_URL_PROTOCOL_ERROR = 17,
  QARVI_URL_TRUNCATED_RESPONSE = 18,
  QARVI_URL_TLS_ERROR = 19,
  QARVI_URL_REDIRECT_ERROR = 20,
  QARVI_URL_SECURITY_ERROR = 21
} QarviUrlStatus;

#define QARVI_URL_REQUEST_HEADER_MAX_COUNT 256u
#define QARVI_URL_REQUEST_HEADER_MAX_BYTES 65536u

/* QarviUrlError, the error record of every URL operation, and the group entry points are declared
 * with the other library groups (builtins/core/library_groups.h). */

/* A growable byte buffer; the bytes are always followed by a NUL that the capacity counts. */
typedef struct QarviUrlBuffer {
  char* data; /* owned */
  size_t length;
  size_t capacity;
} QarviUrlBuffer;

/* One header: owned name and value texts. */
typedef struct QarviUrlHeader {
  char* name;
  char* value;
} QarviUrlHeader;

/* The request-header list, in sending order (at most 256 entries whose name + value + 4 bytes sum to
 * at most 65,536). The headers array is malloc'd and owned, as are its texts. */
typedef struct QarviUrlHeaderList {
  QarviUrlHeader* headers;
  size_t count;
} QarviUrlHeaderList;

/* The TLS settings of one connection. Texts are borrowed; NULL or empty means unset. */
typedef struct QarviUrlTlsOptions {
  bool verify_tls;                /* verify the peer's chain and identity */
  const char* ca_file;            /* trust store file; unset: the system's default paths */
  const char* server_name;        /* name for SNI and identity checks; unset: the URL host */
  const char* client_certificate; /* PEM certificate chain presented to the server ... */
  const char* client_key;         /* ... with its PEM private key: both or neither */
} QarviUrlTlsOptions;

struct ssl_ctx_st;
struct ssl_st;

/* One connection. */
typedef struct QarviUrlTransport {
  int socket;                     /* -1 when none */
  struct ssl_ctx_st* tls_context; /* NULL for plain HTTP */
  struct ssl_st* tls;             /* NULL for plain HTTP */
  bool tls_active;                /* set after a completed handshake and ALPN check */
  bool broken;                    /* the TLS connection failed or ended without close_notify */
  bool tls_wants_write;           /* the last TLS read asked to wait for writability */
} QarviUrlTransport;

/* ---- Version, names and the error record -------------------------------------------------------- */

/* 0x10000: version 1.0 of the URL client interface. */
uint32_t qarvi_url_abi_version(void);
/* True only for exactly 1.0 (major 1, minor 0). */
bool qarvi_url_abi_is_compatible(uint32_t requested);
/* What every public operation does first: a record with the size word 40 has its message freed and
 * its status, native error and code cleared; any other record is cleared and given the size word. */
void qur_error_reset(QarviUrlError* error);

/* Fills the record (NULL: nothing): a record whose size word is not 40 is re-initialised first; the old
 * message is freed; an empty or NULL code becomes "QUR1000", cut to 15 characters; the message is
 * formatted with printf rules (NULL when that fails). Always returns false. */
bool qur_error_set(QarviUrlError* error, uint32_t status, uint32_t native_error, const char* code,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));
bool qur_error_setv(QarviUrlError* error, uint32_t status, uint32_t native_error, const char* code,
                    const char* format, va_list arguments) __attribute__((format(printf, 5, 0)));

/* ---- Text routines (ASCII; case-insensitive folds A-Z only) -------------------------------------- */

/* Case-insensitive equality of NUL-terminated texts; two NULLs are equal, one NULL is not. */
bool qur_ascii_iequal(const char* text, const char* name);
/* Case-insensitive equality of `length` bytes with a NUL-terminated name of the same length; NULL bytes
 * or name are unequal. */
bool qur_ascii_iequal_n(const char* bytes, size_t length, const char* name);
/* malloc'd NUL-terminated copy of `length` bytes; NULL when allocation fails or bytes is NULL with a
 * non-zero length. */
char* qur_strdup_n(const char* bytes, size_t length);
/* malloc'd copy of a text; NULL gives an empty copy; NULL when allocation fails. */
char* qur_strdup(const char* text);
/* qur_strdup_n with A-Z lowered. */
char* qur_lower_copy(const char* bytes, size_t length);
/* Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence. */
bool qur_utf8_valid(const char* bytes, size_t length);
/* True for a non-empty HTTP token: letters, digits and "!#$%&'*+-.^_`|~". */
bool qur_header_name_valid(const char* text);

/* ---- Buffer ------------------------------------------------------------------------------------- */

/* Appends `length` bytes (growth: 64 bytes, or the smallest power-of-two multiple of 64 holding the
 * text and its NUL, then doubling). False with the buffer unchanged when the size would overflow or
 * allocation fails. Appending zero bytes still allocates, so the buffer then holds an empty text. */
bool qur_buffer_append_n(QarviUrlBuffer* buffer, const char* bytes, size_t length);
/* Appends a NUL-terminated text; NULL appends nothing (and succeeds). */
bool qur_buffer_append(QarviUrlBuffer* buffer, const char* text);
/* Frees the data and clears the record. NULL is ignored. */
void qur_buffer_free(QarviUrlBuffer* buffer);

/* ---- Header lists ------------------------------------------------------------------------------- */

/* Appends copies of name and value, or fails with "QUR1007" when the list already holds 256 entries or
 * the byte sum would pass 65,536, or "QUR1900" (nothing appended). */
bool qur_request_add_header(QarviUrlHeaderList* list, const char* name, const char* value,
                            QarviUrlError* error);
/* Frees entry `index` (< count) and closes the gap, keeping the others' order. */
void qur_request_remove_header(QarviUrlHeaderList* list, size_t index);
/* Value of the first entry whose name equals `name` case-insensitively; NULL when none. */
const char* qur_prepared_header_value(const QarviUrlHeaderList* list, const char* name);
bool qur_http_request_has_header(const QarviUrlHeaderList* list, const char* name);
/* Frees every entry and the array; clears the record. NULL is ignored. */
void qur_header_list_free(QarviUrlHeaderList* list);

/* ---- Connection and sending --------------------------------------------------------------------- */

/* Monotonic milliseconds. */
uint64_t qur_now_ms(void);

/* An unconnected transport (socket -1, no TLS). */
void qur_transport_init(QarviUrlTransport* transport);

/* Resolves `host` and connects to `port` before the connect deadline, trying the addresses in the
 * resolver's order; `connect_timeout_ms` only names the budget in time-out messages. Returns the
 * connected non-blocking socket with keep-alive on, or -1 with the error filled. */
int qur_transport_connect(const char* host, uint16_t port, uint64_t connect_deadline_ms,
                          uint32_t connect_timeout_ms, QarviUrlError* error);

/* TLS client set-up and handshake on the transport's connected socket (TLS 1.2 or newer, ALPN
 * "http/1.1"), before the connect deadline. On failure the transport may hold a partial TLS state that
 * qur_transport_close releases. */
bool qur_transport_start_tls(QarviUrlTransport* transport, const char* host, uint16_t port,
                             const QarviUrlTlsOptions* options, uint64_t connect_deadline_ms,
                             QarviUrlError* error);

/* Sends every byte before the total deadline, or fails. Zero bytes succeed at once. */
bool qur_http_send_all(QarviUrlTransport* transport, const void* bytes, size_t length,
                       uint64_t total_deadline_ms, QarviUrlError* error);

/* One wait for a TLS retry: true when ready; false with `timeout_code` (TIMEOUT) when the deadline
 * passes, or `failure_code` (TLS_ERROR) when the wait fails. */
bool qur_tls_wait(int socket, bool want_read, bool want_write, uint64_t deadline_ms, const char* timeout_code,
                  const char* failure_code, const char* operation, QarviUrlError* error);

/* The TLS set-up failure record ("QUR3002"); `message` NULL reads "TLS setup failed". Returns false. */
bool qur_tls_setup_error(QarviUrlError* error, const char* message, const char* host, uint16_t port);

/* The newest OpenSSL error text of this thread ("OpenSSL reported no detail" when the queue is empty)
 * into a buffer of at least 256 bytes; *code (may be NULL) gets the error code capped at 2147483647. */
const char* qur_openssl_error_text(char* buffer, size_t size, uint32_t* code);

/* Polite TLS shutdown only when TLS is active and not broken; frees TLS state; shuts the socket down in
 * both directions and closes it. The transport is left unconnected. NULL is ignored. */
void qur_transport_close(QarviUrlTransport* transport);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviUrlError) == 40, "QarviUrlError layout");
static_assert(sizeof(QarviUrlHeaderList) == 16,
              "QarviUrlHeaderList fills the header slot of a prepared request");
#endif

#endif
