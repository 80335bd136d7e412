/* The VarnoDB client: one TCP connection to a VarnoDB server or router, optionally inside TLS 1.2 or
 * later, carrying one request and one answer at a time. Every message in either direction is a 4-byte
 * big-endian payload length followed by one compact JSON object. The client connects lazily, logs in,
 * selects its database, reconnects on the next request after a transport failure, and turns error
 * answers into QarviDatabaseError records ("QDB4xxx" codes).
 *
 * A request goes out as one write (length and payload together), so a round trip never waits on the
 * peer's delayed acknowledgement. Every wait (connect, TLS reads and writes) is a poll() bounded by the
 * configured time-outs; the socket is close-on-exec.
 *
 * Ownership: the configuration's texts are copied at creation. A client owns its texts, socket and TLS
 * state; destruction closes them and overwrites the password with zero bytes. An answer handed to a
 * result slot is one reference to a MAP in the calling thread's current runtime. A client is used by one
 * thread at a time; nothing here takes a lock. */
#ifndef QARVI_DATABASE_VARNO_CLIENT_H
#define QARVI_DATABASE_VARNO_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "database/database_error.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QARVI_VARNODB_DEFAULT_MAX_MESSAGE_BYTES 8388608u
#define QARVI_VARNODB_MIN_MESSAGE_BYTES 1024u
#define QARVI_VARNODB_MAX_MESSAGE_BYTES 268435456u

/* Settings of a new client; texts are borrowed (NULL counts as empty), zero fields take defaults. */
typedef struct QarviVarnoDBClientConfig {
  const char* host;               /* required */
  uint16_t port;                  /* 0: 9191 / 9192 (server, plain / TLS), 9292 / 9293 (router) */
  const char* endpoint;           /* "server" (default) or "router", any letter case */
  const char* database;           /* selected after every connect; "default" when empty */
  const char* username;           /* empty: no login request */
  const char* password;           /* "" when absent */
  uint8_t tls;                    /* protect the connection with TLS */
  uint8_t verify_tls;             /* verify the certificate and its name or address */
  const char* ca_file;            /* trusted certificates (PEM); empty: the system store */
  const char* tls_server_name;    /* name sent and verified; empty: host */
  const char* client_certificate; /* certificate chain (PEM); with client_key */
  const char* client_key;         /* private key (PEM); with client_certificate */
  uint32_t connect_timeout_ms;    /* 0: 10000 */
  uint32_t request_timeout_ms;    /* 0: 30000; socket send/receive limit and each TLS wait */
  uint32_t max_message_bytes;     /* 0: 8 MiB; else 1024 to 268435456 */
} QarviVarnoDBClientConfig;

struct ssl_ctx_st;
struct ssl_st;

/* Every text is present (the empty text for absent settings) and the defaults are applied. */
typedef struct QarviVarnoDBClient {
  char* host;
  uint16_t port;
  char* endpoint; /* as the caller wrote it, or "server" */
  char* database; /* the active database */
  char* username;
  char* password;
  uint8_t tls;
  uint8_t verify_tls;
  char* ca_file;
  char* tls_server_name;
  char* client_certificate;
  char* client_key;
  uint32_t connect_timeout_ms;
  uint32_t request_timeout_ms;
  uint32_t max_message_bytes;
  int socket;                     /* -1 while closed */
  struct ssl_ctx_st* tls_context; /* NULL while closed or without TLS */
  struct ssl_st* tls_connection;  /* NULL while closed or without TLS */
  uint8_t logged_in;
  uint64_t request_count; /* answers that decoded to a MAP, error answers included */
  double last_elapsed_ms; /* the last such exchange */
} QarviVarnoDBClient;

/* Checks and copies the settings: a new closed client, or NULL with the error filled (status 1
 * "QDB4001" without a host, 3 "QDB4003" for another endpoint or a message limit out of range, 9
 * "QDB4009" when memory runs out). */
QarviVarnoDBClient* qarvi_varnodb_client_create(const QarviVarnoDBClientConfig* config,
                                                QarviDatabaseError* error);
/* Closes the transport, wipes the password and frees everything; NULL is ignored. */
void qarvi_varnodb_client_destroy(QarviVarnoDBClient* client);

/* Connects, sets up TLS, logs in and selects the active database; true at once when already open,
 * false (nothing recorded) for NULL. Every failure leaves the client closed. */
bool qarvi_varnodb_client_open(QarviVarnoDBClient* client, QarviDatabaseError* error);
/* Closes the transport, keeping the settings, active database and counters; false only for NULL. */
bool qarvi_varnodb_client_close(QarviVarnoDBClient* client, QarviDatabaseError* error);
bool qarvi_varnodb_client_is_open(const QarviVarnoDBClient* client);

/* Opens the client when needed, sends `text` unchanged as one message and reads the answer: true with
 * the decoded MAP in *result, false with *result NULL and the error filled. A transport failure or an
 * invalid answer length closes the connection; an error answer, an answer that is not a JSON object and
 * a refused request size keep it. NULL text, result or client: false, nothing recorded. */
bool qarvi_varnodb_client_request(QarviVarnoDBClient* client, const char* text, YLValue* result,
                                  QarviDatabaseError* error);
/* {"action":"sql","sql":...} for a non-empty SQL text. */
bool qarvi_varnodb_client_sql(QarviVarnoDBClient* client, const char* sql, YLValue* result,
                              QarviDatabaseError* error);
/* {"action":"ping"}. */
bool qarvi_varnodb_client_ping(QarviVarnoDBClient* client, YLValue* result, QarviDatabaseError* error);
/* Sends "USE name;" for an identifier name ([A-Za-z_][A-Za-z0-9_]*); on success the name becomes the
 * active database, selected again after every reconnect. */
bool qarvi_varnodb_client_use_database(QarviVarnoDBClient* client, const char* name, YLValue* result,
                                       QarviDatabaseError* error);

/* Accessors; NULL gives 0, false or the empty text. */
const char* qarvi_varnodb_client_host(const QarviVarnoDBClient* client);
uint16_t qarvi_varnodb_client_port(const QarviVarnoDBClient* client);
const char* qarvi_varnodb_client_database(const QarviVarnoDBClient* client);
const char* qarvi_varnodb_client_endpoint(const QarviVarnoDBClient* client);
bool qarvi_varnodb_client_tls(const QarviVarnoDBClient* client);
uint64_t qarvi_varnodb_client_request_count(const QarviVarnoDBClient* client);
double qarvi_varnodb_client_last_elapsed_ms(const QarviVarnoDBClient* client);

/* How an answer payload read. */
typedef enum QdbVarnoAnswer {
  QDB_VARNO_ANSWER_INVALID = 0, /* not a JSON object: status 4, "QDB4205" */
  QDB_VARNO_ANSWER_SUCCESS = 1, /* the MAP in *result */
  QDB_VARNO_ANSWER_ERROR = 2    /* an error answer: status 6 with the server's code and message */
} QdbVarnoAnswer;

/* Reads one answer payload of `length` bytes (any bytes; decoding stops at a NUL byte, as the answer
 * buffer is read as a NUL-terminated text). *result is set to NULL first and receives the MAP only for
 * a success. The error is filled for the other two outcomes. */
QdbVarnoAnswer qdb_varnodb_read_answer(const char* payload, size_t length, YLValue* result,
                                       QarviDatabaseError* error);

/* The value stored in a MAP under the STRING key `key` (borrowed), or NULL when there is none or `map`
 * is not a MAP. */
const YLValue* qdb_varnodb_map_entry(const YLValue* map, const char* key);

/* The payload length announced by a 4-byte big-endian frame header. */
uint32_t qdb_varnodb_frame_length(const unsigned char header[4]);

#ifdef __cplusplus
}
#endif

#endif
