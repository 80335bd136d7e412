/* WEBSOCKET values: NATIVE_RESOURCE values ("qarvi.websocket.client") whose payload is one RFC 6455
 * WebSocket client (net/ws_client.h). This component is their face to the rest of the system: the
 * creation record and its defaults, creation, the kind test, properties and methods by case-insensitive
 * name, the switch to flow control, the status names, the error record and the interface version, and
 * the WEBSOCKET value family record that every engine consults.
 *
 * Ownership: a created value is one reference for the caller, in the context's runtime; its client is
 * stopped and freed by the resource's finalizer. Argument values and settings texts are borrowed (the client
 * copies them); a result slot receives one reference for the caller. Error records are the caller's:
 * each operation resets or fills them as it says, and qarvi_websocket_error_free releases the message.
 * Only the owning runtime's owner thread sees a value's client; the client's worker thread meets it only
 * under the client's lock. */
#ifndef QARVI_NET_WEBSOCKET_VALUE_H
#define QARVI_NET_WEBSOCKET_VALUE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef enum QarviWebSocketStatus {
  QARVI_WEBSOCKET_OK = 0,
  QARVI_WEBSOCKET_INVALID_ARGUMENT = 1,
  QARVI_WEBSOCKET_CONFIG_ERROR = 2,
  QARVI_WEBSOCKET_IO_ERROR = 3,
  QARVI_WEBSOCKET_TLS_ERROR = 4,
  QARVI_WEBSOCKET_PROTOCOL_ERROR = 5,
  QARVI_WEBSOCKET_NOT_CONNECTED = 6,
  QARVI_WEBSOCKET_QUEUE_FULL = 7,
  QARVI_WEBSOCKET_TIMEOUT = 8,
  QARVI_WEBSOCKET_OUT_OF_MEMORY = 9,
  QARVI_WEBSOCKET_RUNTIME_ERROR = 10
} QarviWebSocketStatus;

#define QARVI_WEBSOCKET_ERROR_SIZE 40u
#define QARVI_WEBSOCKET_SPEC_SIZE 104u

/* The error record of every WEBSOCKET operation. */
typedef struct QarviWebSocketError {
  uint32_t struct_size; /* 40 */
  uint32_t status;      /* QarviWebSocketStatus */
  int32_t native_code;  /* errno, resolver or OpenSSL code, verification result or HTTP status; else 0 */
  char code[16];        /* "QWS5005" ..., empty when unset */
  char* message;        /* owned (free()), NULL when none */
} QarviWebSocketError;

/* The creation record; texts are borrowed, NULL reads as the empty text. */
typedef struct QarviWebSocketSpec {
  uint32_t struct_size;     /* at least 104 */
  const char* id;           /* required, not empty */
  const char* url;          /* required; empty unless auto_connect, else a ws:// or wss:// URL */
  const char* subprotocols; /* comma-separated offer, empty for none */
  uint8_t auto_connect;     /* the creator connects; requires a URL */
  uint8_t verify_tls;
  const char* ca_file;
  const char* tls_server_name;
  const char* client_certificate;
  const char* client_key;
  uint32_t connect_timeout_ms; /* 0: 10000 */
  uint32_t io_timeout_ms;      /* 0: 30000 */
  uint32_t ping_interval_ms;   /* 0: no pings */
  uint32_t max_message_bytes;  /* 1 to 268435456 */
  uint32_t queue_limit;        /* 1 to 100000 */
  uint8_t reconnect;
  uint32_t reconnect_delay_ms;     /* 0: 1000 */
  uint32_t max_reconnect_attempts; /* 0: no limit */
} QarviWebSocketSpec;

/* Clears the record and sets the defaults: size 104, empty texts, TLS verified, time-outs 10000 and
 * 30000 ms, 8 MiB messages, 1024 queued events, reconnect off with a 1000 ms delay. NULL is ignored. */
void qarvi_websocket_spec_init(QarviWebSocketSpec* settings);

/* Sets the size word 40 and clears the rest; frees the message and clears the whole record. NULL is
 * ignored by both. */
void qarvi_websocket_error_init(QarviWebSocketError* error);
void qarvi_websocket_error_free(QarviWebSocketError* error);

/* "ok", "invalid_argument", ... "runtime_error" for 0 to 10; "unknown" otherwise. */
const char* qarvi_websocket_status_name(uint32_t status);

/* 0x10000 (1.0); compatible only with major 1, minor 0. */
uint32_t qarvi_websocket_abi_version(void);
bool qarvi_websocket_abi_is_compatible(uint32_t version);

/* A new, closed WEBSOCKET value in the context's runtime, or NULL with the record filled: "QWS5001"
 * "valid WebSocket specification is required" for a missing context or settings, a size below 104, no id,
 * no URL or a limit out of range; "QWS5002" "autoConnect requires a WebSocket URL"; the URL parser's
 * error; "QWS5009" "cannot allocate WebSocket client"; "QWS5010" "cannot create WebSocket runtime value:
 * %s". Nothing connects here. */
YLValue qarvi_websocket_create(YLExecutionContext* context, const QarviWebSocketSpec* settings,
                               QarviWebSocketError* error);

/* True for a NATIVE_RESOURCE of type "qarvi.websocket.client" whose client the calling thread may see. */
bool qarvi_websocket_value_is(const YLValue* value);

/* The property `name` (ASCII case ignored) in *result (NULL first). False with "QWS5001" for a missing
 * slot, value or name or an unknown property, "QWS5009" when the value cannot be made. */
bool qarvi_websocket_get_member(const YLValue* value, const char* name, YLValue* result,
                                QarviWebSocketError* error);

/* Runs the method `name` (ASCII case ignored) with the lent arguments; *result (NULL first) receives its
 * result. False with the record filled as each method's rules say. Connect, Close, Wait and the
 * receiving methods block the calling thread for at most their time-outs. */
bool qarvi_websocket_invoke(YLExecutionContext* context, const YLValue* value, const char* name,
                            const YLValue* arguments, size_t argument_count, YLValue* result,
                            QarviWebSocketError* error);

/* Switches a new client (never connected, queues empty) to flow control with the byte budgets and the
 * reliable (back-pressure) flag. False without touching the record for a value that is not a visible
 * WEBSOCKET; false with "QWS5002" when a budget, limit or the client's state does not allow it. */
bool qarvi_websocket_set_flow_control(const YLValue* value, uint64_t receive_budget_bytes,
                                      uint64_t send_budget_bytes, bool reliable, QarviWebSocketError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviWebSocketError) == QARVI_WEBSOCKET_ERROR_SIZE, "QarviWebSocketError layout");
static_assert(sizeof(QarviWebSocketSpec) == QARVI_WEBSOCKET_SPEC_SIZE, "QarviWebSocketSpec layout");
#endif

#endif
