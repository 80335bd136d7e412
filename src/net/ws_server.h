/* Loopback WebSocket server: small RFC 6455 servers that a program runs on 127.0.0.1 and drives itself.
 * One reactor thread per server owns every socket and works in passes 5 ms apart: it accepts loopback
 * peers, checks their upgrade requests, holds them until the program authorizes (with an identity and an
 * expiry) or rejects them, turns frames into events, sends what the program queued, pings, and closes
 * connections whose authorization ran out. Every byte held is charged to a per-connection and a
 * per-server budget; a full queue or budget slows the peer down instead of dropping anything.
 *
 * Ownership and threads: the server value (a NATIVE_RESOURCE of type "qarvi.websocket.server") owns its
 * QarviWsServer, which qsv_finalizer tears down. The program's thread and the reactor share a server
 * under its lock: every operation below except qsv_server_create, qsv_server_start, qsv_server_listen,
 * qsv_server_start_reactor and qsv_finalizer is called with server->lock held. Memory of the records and
 * their buffers comes from the process heap (the reactor never enters a runtime). */
#ifndef QARVI_NET_WS_SERVER_H
#define QARVI_NET_WS_SERVER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/platform.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QSV_SERVER_TYPE_NAME "qarvi.websocket.server"
#define QSV_ADDRESS "127.0.0.1"

#define QSV_PATH_MAX 256u
#define QSV_ORIGIN_MAX 1024u
#define QSV_SUBPROTOCOL_MAX 128u
#define QSV_IDENTITY_MAX 128u
#define QSV_REASON_MAX 123u
#define QSV_OFFERED_MAX 1024u

/* Fixed charges: the server, each connection slot, each event and each send-queue entry. */
#define QSV_SERVER_CHARGE 1640u
#define QSV_SLOT_CHARGE 1648u
#define QSV_EVENT_CHARGE 456u
#define QSV_CHUNK_CHARGE 32u

/* The server's settings as WSSERVER validated them; they never change after start. */
typedef struct QarviWsSettings {
  char path[QSV_PATH_MAX + 1];
  char origin[QSV_ORIGIN_MAX + 1];           /* empty: any origin */
  char subprotocol[QSV_SUBPROTOCOL_MAX + 1]; /* empty: none required */
  uint32_t port;                             /* 0: the system chooses */
  uint32_t max_connections;
  uint32_t max_events;
  uint64_t max_message_bytes;
  uint64_t max_connection_bytes;
  uint64_t max_buffered_bytes;
  uint32_t handshake_timeout_ms;
  uint32_t idle_timeout_ms;
  uint32_t ping_interval_ms; /* 0: no pings */
  uint32_t ping_timeout_ms;
  uint32_t max_auth_lifetime_ms;
} QarviWsSettings;

typedef uint32_t QarviWsConnectionState;
enum {
  QSV_STATE_FREE = 0,
  QSV_STATE_HANDSHAKE = 1,             /* reading the upgrade request */
  QSV_STATE_AUTHORIZATION_PENDING = 2, /* request accepted, waiting for the program's answer */
  QSV_STATE_UPGRADING = 3,             /* the 101 reply is being sent */
  QSV_STATE_OPEN = 4,
  QSV_STATE_CLOSING = 5,   /* close frame queued, waiting for the peer's */
  QSV_STATE_REJECTING = 6, /* an HTTP error reply is being sent */
  QSV_STATE_CLOSED = 7     /* socket and buffers released, events still to be queued */
};

typedef uint32_t QarviWsEventKind;
enum {
  QSV_EVENT_REQUEST = 0,
  QSV_EVENT_CONNECTED = 1,
  QSV_EVENT_TEXT = 2,
  QSV_EVENT_BINARY = 3,
  QSV_EVENT_CLOSED = 4,
  QSV_EVENT_ERROR = 5
};

typedef struct QarviWsBuffer {
  uint8_t* data;
  size_t length;
  size_t capacity; /* what the buffer is charged for */
} QarviWsBuffer;

typedef struct QarviWsOutChunk {
  struct QarviWsOutChunk* next;
  uint8_t* bytes;
  size_t length;
  size_t sent;
} QarviWsOutChunk;

typedef struct QarviWsEvent {
  struct QarviWsEvent* next;
  QarviWsEventKind kind;
  uint16_t code;
  uint8_t clean;
  uint64_t connection_id;
  uint64_t timestamp_ms; /* wall clock when queued */
  uint64_t expires_at;   /* the connection's ExpiresAt when queued */
  uint8_t* payload;
  size_t payload_length;
  size_t payload_charge; /* the payload's part of the event's charge (456 + this) */
  char identity[QSV_IDENTITY_MAX + 1];
  char subprotocol[QSV_SUBPROTOCOL_MAX + 1];
  char reason[QSV_REASON_MAX + 1];
} QarviWsEvent;

/* One slot of the connection table; a free slot (state 0) is all zero. */
typedef struct QarviWsConnection {
  int socket;
  QarviWsConnectionState state;
  uint64_t id;
  uint64_t accepted_at; /* monotonic ms, as the next three */
  uint64_t last_activity;
  uint64_t close_deadline;
  uint64_t expires_at;    /* wall-clock ms of the authorization's end, 0 until authorized */
  uint64_t auth_deadline; /* the same instant on the monotonic clock */
  uint64_t last_ping;
  uint64_t pong_deadline;
  uint8_t ping_payload[8];
  uint8_t awaiting_pong;
  uint8_t connected_queued;
  uint8_t peer_close_received;
  uint8_t close_after_flush;
  uint8_t clean;
  uint8_t error_queued;
  uint8_t request_queued;
  uint8_t message_opcode; /* of the message being assembled: 1 text, 2 binary, 0 none */
  uint16_t close_code;
  char close_reason[QSV_REASON_MAX + 1];
  char identity[QSV_IDENTITY_MAX + 1];
  char subprotocol[QSV_SUBPROTOCOL_MAX + 1];
  char offered[QSV_OFFERED_MAX + 1];
  char accept_key[29];
  QarviWsBuffer receive;
  QarviWsBuffer assembly;
  QarviWsOutChunk* send_head;
  QarviWsOutChunk* send_tail;
  uint64_t send_count;
  uint64_t queued_send_bytes;
  uint64_t buffered_bytes; /* everything this connection is charged for */
  uint8_t* request_head;   /* the accepted upgrade request until its event is queued */
  size_t request_length;
  size_t request_charge;
} QarviWsConnection;

typedef struct QarviWsServer {
  YLPlatformMutex* lock;
  YLPlatformCondition* condition; /* broadcast whenever an event is added or taken */
  YLPlatformThread* reactor;
  int listener; /* -1 when none */
  bool stop;    /* set only by the finalizer */
  bool socket_layer;
  uint32_t port; /* the bound port */
  QarviWsSettings settings;
  QarviWsConnection* connections; /* settings.max_connections slots */
  QarviWsEvent* event_head;
  QarviWsEvent* event_tail;
  uint64_t pending_events;
  uint64_t queued_event_bytes;
  uint64_t buffered_bytes;
  uint64_t peak_buffered_bytes;
  uint64_t next_connection_id;
  uint64_t accepted_connections;
  uint64_t authorized_connections;
  uint64_t rejected_connections;
  uint64_t closed_connections;
  uint64_t received_messages;
  uint64_t queued_messages;
  uint64_t received_bytes;
  uint64_t queued_bytes;
  uint64_t pressure_count;
} QarviWsServer;

/* ---- Settings and start ----------------------------------------------------------------------- */

/* The defaults: port 0, path "/relay", any origin, no subprotocol, 32 connections, 128 events, 65536
 * message bytes, 1048576 connection bytes, 8388608 buffered bytes, time-outs 5000 (handshake), 60000
 * (idle), 15000 (ping interval), 10000 (ping), 86400000 (authorization lifetime). */
void qsv_settings_defaults(QarviWsSettings* settings);

/* The budget rules between settings: MaxConnectionBytes >= 2 x MaxMessageBytes + 8704 and
 * MaxBufferedBytes >= MaxConnectionBytes + 1648 x MaxConnections + 1640. */
bool qsv_settings_consistent(const QarviWsSettings* settings);

/* A new server with the settings (slot table, lock, condition, counters with the fixed charges), not
 * listening yet; NULL when anything cannot be had, and for settings without connections or events or
 * that break the budget rules. */
QarviWsServer* qsv_server_create(const QarviWsSettings* settings);

/* Initialises the socket layer and listens on 127.0.0.1 and the settings' port (non-blocking,
 * close-on-exec, backlog MaxConnections); server->port becomes the bound port. False on any failure
 * (the port in use among them). */
bool qsv_server_listen(QarviWsServer* server);

/* Starts the reactor thread; false when it cannot start. */
bool qsv_server_start_reactor(QarviWsServer* server);

typedef enum QsvStartStatus {
  QSV_START_OK = 0,
  QSV_START_NO_MEMORY = 1, /* the server could not be allocated */
  QSV_START_LISTENER = 2,  /* no listener (or no value) could be made */
  QSV_START_REACTOR = 3    /* the reactor did not start; the value was closed and released */
} QsvStartStatus;

/* The whole start of WSSERVER: creates the server, listens, wraps it in a server value of the
 * context's runtime (affinity: the owner thread only) and starts the reactor. OK with the value in
 * *value (NULL otherwise); nothing is left behind on failure. */
QsvStartStatus qsv_server_start(YLExecutionContext* context, const QarviWsSettings* settings, YLValue* value);

/* The teardown, run once as the value's finalizer (or directly on a server without value, lock not
 * held): stops and joins the reactor, closes the listener, ends every connection at once with 1001
 * "server stopped" (no events), frees everything. NULL is ignored. */
void qsv_finalizer(void* server, void* user_data);

/* The reactor thread's body: a pass every 5 ms (lock held during each) until the stop flag is seen. */
void* qsv_worker(void* server);

/* One reactor pass at the given monotonic and wall-clock instants (ms), lock held: accepts at most 4
 * loopback peers, then runs every slot's time-outs, events, frames, reads and writes. */
void qsv_pass(QarviWsServer* server, uint64_t now, uint64_t wall);

/* ---- Budgets, queues and connections (lock held) ------------------------------------------------ */

/* Queues an event for the connection (copying its identity, subprotocol and expiry) with a copy of the
 * payload, or taking over `take_over` (a finished assembly buffer, whose capacity moves from the
 * connection's charge to the event) when given. Refused, with the pressure count increased and the
 * caller's data untouched, while MaxEvents events are pending or the server's budget has no room. */
bool qsv_event_push_impl(QarviWsServer* server, QarviWsConnection* connection, QarviWsEventKind kind,
                         const uint8_t* payload, size_t length, uint16_t code, const char* reason, bool clean,
                         QarviWsBuffer* take_over);

/* The head event, waiting on the condition (lock released meanwhile) up to `timeout_ms` while the queue
 * is empty and the server is not stopping; NULL when none arrived. The event stays queued. */
QarviWsEvent* qsv_event_wait(QarviWsServer* server, uint32_t timeout_ms);

/* Removes and frees the head event, releasing its charge, and broadcasts the condition. */
void qsv_event_take(QarviWsServer* server);

/* Queues raw bytes (an HTTP reply) on the connection's send queue: refused (pressure count increased)
 * unless fewer than MaxEvents entries are queued and both budgets have room for 32 + length. */
bool qsv_queue_raw(QarviWsServer* server, QarviWsConnection* connection, const uint8_t* bytes, size_t length);

/* Queues one final, unmasked frame: the payload is `bytes`, or the low byte of each INTEGER of the
 * ARRAY `array` when given. Refused (pressure count increased) for a control frame above 125 bytes, a
 * data frame above MaxMessageBytes, and under the rules of qsv_queue_raw. */
bool qsv_queue_frame(QarviWsServer* server, QarviWsConnection* connection, uint8_t opcode,
                     const uint8_t* bytes, size_t length, const YLValue* array);

/* Answers a connection in HANDSHAKE or AUTHORIZATION_PENDING with the HTTP error reply of the status
 * (buffers released first, status and error name recorded as close code and reason) and lets it end
 * once sent; ends it at once when the reply cannot be queued. */
void qsv_http_reject(QarviWsServer* server, QarviWsConnection* connection, uint32_t status);

/* Starts the closing handshake with the code and reason (NULL: empty); nothing more in CLOSING; ends the
 * connection at once in any state other than OPEN, or when the close frame cannot be queued. */
void qsv_start_close(QarviWsServer* server, QarviWsConnection* connection, uint16_t code, const char* reason,
                     bool close_after_flush);

/* Ends the connection at once: socket closed, buffers and queue freed with their charges, state CLOSED
 * with code, reason (NULL: empty) and clean flag. Nothing for a free or CLOSED slot. */
void qsv_dead(QarviWsServer* server, QarviWsConnection* connection, uint16_t code, const char* reason,
              bool clean);

/* The used slot with that id, or NULL. */
QarviWsConnection* qsv_find_connection(QarviWsServer* server, uint64_t id);

/* Slots in use. */
uint64_t qsv_connections_in_use(const QarviWsServer* server);

/* "handshake", "authorization_pending", "upgrading", "open", "closing" (CLOSING and REJECTING) or
 * "closed"; "" for a free slot. */
const char* qsv_state_name(QarviWsConnectionState state);

/* True while the connection's authorization holds on both clocks. */
bool qsv_authorization_holds(const QarviWsConnection* connection, uint64_t wall_ms, uint64_t monotonic_ms);

/* The monotonic clock in milliseconds. */
uint64_t qsv_monotonic_ms(void);

/* ---- What the program asks of a connection (lock held) ------------------------------------------- */

typedef enum QsvOutcome {
  QSV_DONE = 0,
  QSV_UNAVAILABLE = 1,    /* the connection is not in a state that allows it */
  QSV_EXPIRY_OUTSIDE = 2, /* the expiry is not in (now, now + MaxAuthLifetimeMs] */
  QSV_SUBPROTOCOL = 3,    /* the selection was not offered or does not match the requirement */
  QSV_BUDGET_FULL = 4     /* the queue or a budget has no room now; nothing changed */
} QsvOutcome;

/* Authorizes a pending connection whose request event has been queued (queues the 101 reply with the
 * selected subprotocol: the one given, else the required one; state UPGRADING), or renews the
 * authorization of an OPEN one whose authorization still holds, for the same identity (and the
 * selected subprotocol when one is given). The identity and subprotocol have been checked by the
 * caller; `subprotocol` NULL means none given. */
QsvOutcome qsv_authorize(QarviWsServer* server, QarviWsConnection* connection, const char* identity,
                         uint64_t expires_at, const char* subprotocol);

/* WSREJECT: HANDSHAKE or AUTHORIZATION_PENDING connections are answered with the status. */
QsvOutcome qsv_reject(QarviWsServer* server, QarviWsConnection* connection, uint32_t status);

/* Queues one whole text (opcode 1, `bytes`) or binary message (opcode 2, `bytes` or the INTEGERs of
 * `array`) to an OPEN connection whose authorization holds; counts it as queued. */
QsvOutcome qsv_send_message(QarviWsServer* server, QarviWsConnection* connection, uint8_t opcode,
                            const uint8_t* bytes, size_t length, const YLValue* array);

/* Starts closing an OPEN or CLOSING connection with the code and reason. */
QsvOutcome qsv_close_connection(QarviWsServer* server, QarviWsConnection* connection, uint16_t code,
                                const char* reason);

/* Closes every UPGRADING or OPEN connection of exactly that identity with 1008 "authorization revoked"
 * (an UPGRADING one at once); answers how many. */
uint64_t qsv_revoke(QarviWsServer* server, const char* identity);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
