/* The loopback WebSocket server's HTTP side: the strict check of an RFC 6455 upgrade request, the
 * token and token-list rules it uses, the HTTP replies (101 and the JSON rejections) and the header MAP
 * of a stored request that the program reads.
 * Ownership: inputs are borrowed; texts are written into caller buffers; qsv_headers_map answers a new
 * MAP (one reference) in the current runtime. No state, no locks: any thread, except qsv_headers_map,
 * which runs on the thread that has the runtime entered. */
#ifndef QARVI_NET_WS_UPGRADE_H
#define QARVI_NET_WS_UPGRADE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QSV_REQUEST_HEAD_MAX 8192u
#define QSV_HEADER_LINES_MAX 32u
#define QSV_HEADER_NAME_MAX 64u
#define QSV_HEADER_VALUE_MAX 2048u
#define QSV_OFFERED_PROTOCOLS_MAX 1024u
#define QSV_ACCEPT_KEY_LENGTH 28u
/* Every HTTP reply the server writes fits in this many bytes. */
#define QSV_REPLY_MAX 512u

/* What an accepted upgrade request leaves for the connection. */
typedef struct QsvUpgrade {
  char offered[QSV_OFFERED_PROTOCOLS_MAX + 1]; /* the Sec-WebSocket-Protocol value, empty when none */
  char accept_key[QSV_ACCEPT_KEY_LENGTH + 1];  /* the Sec-WebSocket-Accept value */
} QsvUpgrade;

/* The Sec-WebSocket-Accept value of a Sec-WebSocket-Key: the Base64 of the SHA-1 of the key followed by
 * RFC 6455's GUID, 28 characters and a NUL. False when the digest cannot be made. */
bool qsv_accept_key(const char* key, size_t length, char out[QSV_ACCEPT_KEY_LENGTH + 1]);

/* True for a nonempty text of ASCII letters, digits and "!#$%&'*+-.^_`|~" only. */
bool qsv_token(const char* text, size_t length);

/* True when the comma-separated list holds an element equal to the token once leading spaces, tabs and
 * commas and trailing spaces and tabs are taken off it; with ignore_case ASCII case is ignored. */
bool qsv_has_token(const char* list, const char* token, bool ignore_case);

/* Checks the bytes received on a new connection as a whole upgrade request for the server's path,
 * origin (empty: any) and required subprotocol (empty: none): the first CR LF CR LF must end exactly
 * at `length`. True with *out filled when the request is acceptable; false for anything the server
 * answers with 400. */
bool qsv_check_upgrade(const uint8_t* bytes, size_t length, const char* path, const char* origin,
                       const char* required_subprotocol, QsvUpgrade* out);

/* The rejection's error name: "NOT_FOUND" 404, "HANDSHAKE_TIMEOUT" 408, "UNAUTHORIZED" 401,
 * "FORBIDDEN" 403, "INVALID_HANDSHAKE" for every other status. */
const char* qsv_reject_name(uint32_t status);

/* Writes the JSON rejection reply for the status into `reply`; answers its length. */
size_t qsv_reject_reply(uint32_t status, char reply[QSV_REPLY_MAX]);

/* Writes the 101 reply with the accept key and the selected subprotocol (empty: no protocol header);
 * answers its length, or 0 when it would not be 1 to 511 bytes. */
size_t qsv_accept_reply(const char* accept_key, const char* subprotocol, char reply[QSV_REPLY_MAX]);

/* The MAP of header names (ASCII lower case) to values (spaces and tabs trimmed) of a stored request
 * head of at most 8192 bytes: the request line is skipped and the first empty line, or line without
 * ":", ends it. NULL when the head is longer or an entry cannot be made. */
YLValue qsv_headers_map(const uint8_t* head, size_t length);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
