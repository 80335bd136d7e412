/* The MossDB wire protocol, client side: the TCP connect, the handshake in which client and server prove
 * to each other that they hold the same shared key file, the session keys derived from that key and the
 * two nonces (HKDF-SHA256), and the AES-256-GCM frames that carry every message afterwards, each with
 * its own sequence number per direction. All integers on the wire are unsigned and big-endian.
 *
 * The primitives (HMAC-SHA256, HKDF extract and expand, AES-256-GCM seal and open) are exposed as the
 * protocol uses them, so that the published test vectors run through exactly this code.
 *
 * Ownership: a session owns its socket, its keys and its copies of host and database; qmd_session_close
 * wipes the keys and closes the socket, qmd_client_connection_close also frees the texts and the record.
 * A received plaintext is a malloc'd buffer the caller wipes (qmd_secure_zero) and frees. A session
 * belongs to one thread; nothing here takes a lock. Functions report success or failure only. */
#ifndef QARVI_DATABASE_MOSSDB_PROTOCOL_H
#define QARVI_DATABASE_MOSSDB_PROTOCOL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QMD_NONCE_BYTES 32u
#define QMD_PROOF_BYTES 32u
#define QMD_KEY_BYTES 32u
#define QMD_NONCE_PREFIX_BYTES 4u
#define QMD_TAG_BYTES 16u
#define QMD_GCM_NONCE_BYTES 12u
#define QMD_CLIENT_HELLO_FIXED_BYTES 44u
#define QMD_SERVER_HELLO_BYTES 68u
#define QMD_CLIENT_PROOF_BYTES 36u
/* What a frame's length word counts beyond the plaintext: sequence number, plaintext length and tag. */
#define QMD_FRAME_OVERHEAD 28u
#define QMD_DEFAULT_MAX_MESSAGE_BYTES 16777216u
/* Key name and database name must each be shorter than this. */
#define QMD_NAME_LIMIT 256u

/* The fixed texts of the protocol, sent or hashed without a terminator. */
extern const char qmd_server_proof_label[13];
extern const char qmd_client_proof_label[13];
extern const char qmd_client_key_label[14];
extern const char qmd_server_key_label[14];
extern const char qmd_client_nonce_label[16];
extern const char qmd_server_nonce_label[16];
extern const char qmd_ready_marker[18];

/* One authenticated connection. */
typedef struct QarviMossDBSession {
  int socket; /* -1 once closed */
  uint8_t send_key[QMD_KEY_BYTES];
  uint8_t receive_key[QMD_KEY_BYTES];
  uint8_t send_prefix[QMD_NONCE_PREFIX_BYTES];
  uint8_t receive_prefix[QMD_NONCE_PREFIX_BYTES];
  uint64_t send_sequence;    /* frames sent */
  uint64_t receive_sequence; /* frames accepted */
  uint32_t max_message_bytes;
  char* host;
  char* database;
} QarviMossDBSession;

/* ---- Bytes ------------------------------------------------------------------------------------------ */

void qmd_put_u16(uint8_t* out, uint16_t value);
void qmd_put_u32(uint8_t* out, uint32_t value);
void qmd_put_u64(uint8_t* out, uint64_t value);
uint16_t qmd_get_u16(const uint8_t* in);
uint32_t qmd_get_u32(const uint8_t* in);
uint64_t qmd_get_u64(const uint8_t* in);

/* Moves exactly `size` bytes (retrying interrupted calls); a call that moves nothing is a failure, and so
 * is a transfer of 0 bytes. */
bool qmd_send_all(int socket, const void* data, size_t size);
bool qmd_receive_all(int socket, void* data, size_t size);

/* Wipes memory through the TLS library's cleansing call; NULL is ignored. */
void qmd_secure_zero(void* data, size_t size);
/* True when the two buffers of `size` bytes are equal; the time taken does not depend on where they
 * differ. */
bool qmd_constant_time_equal(const void* left, const void* right, size_t size);

/* ---- Primitives ----------------------------------------------------------------------------------- */

bool qmd_hmac_sha256(const void* key, size_t key_size, const void* data, size_t size, uint8_t out[32]);
/* HKDF-SHA256 (RFC 5869): the extract step and the expansion of up to 255 * 32 bytes. */
bool qmd_hkdf_extract(const void* salt, size_t salt_size, const void* input, size_t input_size,
                      uint8_t prk[32]);
bool qmd_hkdf_expand(const uint8_t prk[32], const void* info, size_t info_size, uint8_t* out, size_t size);
/* AES-256-GCM with a 12-byte nonce and a 16-byte tag; `out` holds `size` bytes. Open fails, leaving `out`
 * wiped, when the tag does not verify. */
bool qmd_aes_gcm_seal(const uint8_t key[32], const uint8_t nonce[12], const void* aad, size_t aad_size,
                      const void* plaintext, size_t size, uint8_t* out, uint8_t tag[16]);
bool qmd_aes_gcm_open(const uint8_t key[32], const uint8_t nonce[12], const void* aad, size_t aad_size,
                      const void* ciphertext, size_t size, const uint8_t tag[16], uint8_t* out);

/* ---- Connection and handshake -------------------------------------------------------------------- */

/* A connected blocking socket (close-on-exec, keep-alive, the connect time-out as its send and receive
 * limit), or -1 with the last system error or resolver code in *error_number. A time-out of 0 waits
 * 5000 ms. */
int qmd_connect_tcp(const char* host, uint16_t port, uint32_t connect_timeout_ms, int* error_number);

/* `state` holds client nonce, server nonce, expected server proof and client proof, 32 bytes each; the
 * last two are computed from the first two. Key name and database must each be shorter than 256 bytes. */
bool qmd_make_proofs(const uint8_t* key, size_t key_size, const char* key_name, const char* database,
                     uint8_t state[128]);

/* Fills the session's keys, prefixes, sequence numbers (0), limit (0 means 16 MiB) and socket from the
 * key and the two nonces; the server role swaps the directions. Everything derived is wiped on failure. */
bool qmd_derive_session(const uint8_t* key, size_t key_size, const uint8_t client_nonce[32],
                        const uint8_t server_nonce[32], bool client_role, int socket,
                        uint32_t max_message_bytes, QarviMossDBSession* session);

/* Runs the client handshake on a connected socket: hello, server hello and its proof, client proof, the
 * session keys and the ready marker. A new session holding the socket and copies of host and database,
 * or NULL with the socket closed. */
QarviMossDBSession* qmd_client_handshake(int socket, const uint8_t* key, size_t key_size,
                                         const char* key_name, const char* database, const char* host,
                                         uint32_t max_message_bytes);

/* ---- Frames ----------------------------------------------------------------------------------------- */

/* One encrypted frame out; the send sequence advances only when the whole frame was written. */
bool qmd_session_send(QarviMossDBSession* session, const void* data, size_t size);
/* One encrypted frame in: a new buffer (at least one byte allocated) with its size, or false with
 * nothing handed out. */
bool qmd_session_receive(QarviMossDBSession* session, uint8_t** data, size_t* size);

/* Shuts the socket down both ways and closes it, wipes keys, prefixes, sequence numbers and limit;
 * the socket becomes -1. NULL and closed sessions are ignored. */
void qmd_session_close(QarviMossDBSession* session);
/* qmd_session_close, then frees host, database and the record; NULL is ignored. */
void qmd_client_connection_close(QarviMossDBSession* session);

#ifdef __cplusplus
}
#endif

#endif
