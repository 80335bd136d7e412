/* The WebSocket client behind a WEBSOCKET value: the client record with its settings, custom headers and
 * query parameters, the event queue and the send queue, the flow-control budgets, counters and last-seen
 * texts (ws_client.cpp), and the connection worker that connects, upgrades, exchanges frames, pings,
 * closes and reconnects (ws_client_worker.cpp).
 *
 * Two threads share a record: the owning runtime's owner thread, which runs the value's methods, and the
 * client's worker. One mutex and one condition per client guard the state, flags, socket, both queues,
 * budgets, counters and the protocol, last error, last message and last close texts; the condition is
 * broadcast on every change of them. The connection settings, headers and query parameters change only
 * while no worker runs, so the worker reads them without the lock; the reconnect settings change under it.
 * Texts hold their bytes by length (a text may hold NUL bytes). Allocation failure inside these functions
 * throws std::bad_alloc, which the value's entry points and the worker turn into their errors. */
#ifndef QARVI_NET_WS_CLIENT_H
#define QARVI_NET_WS_CLIENT_H

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "net/websocket_value.h"
#include "runtime/platform.h"

enum QarviWebSocketState : int32_t {
  QWS_STATE_CLOSED = 0,
  QWS_STATE_CONNECTING = 1,
  QWS_STATE_OPEN = 2,
  QWS_STATE_CLOSING = 3,
  QWS_STATE_RECONNECTING = 4,
  QWS_STATE_FAULTED = 5
};

enum QarviWebSocketEventKind : uint32_t {
  QWS_EVENT_CONNECTED = 1,
  QWS_EVENT_TEXT = 2,
  QWS_EVENT_BINARY = 3,
  QWS_EVENT_CLOSED = 4,
  QWS_EVENT_ERROR = 5,
  QWS_EVENT_PONG = 6,
  QWS_EVENT_RECONNECTING = 7
};

/* Event-filter argument of qws_receive_event. */
constexpr int kQwsAnyEvent = -1;

struct QarviWebSocketEvent {
  uint32_t kind = 0;
  int64_t timestamp = 0; /* wall-clock ms when made */
  bool has_text = false; /* protocol, message text, pong payload, close reason or error message */
  std::string text;
  bool has_data = false; /* binary message */
  std::vector<uint8_t> data;
  uint64_t length = 0; /* bytes of the message or payload */
  uint16_t close_code = 0;
  bool clean = false;
  uint32_t attempt = 0;
  uint32_t delay_ms = 0;
};

struct QarviWebSocketOutgoing {
  uint32_t opcode = 0; /* 1 text, 2 binary, 9 ping */
  std::string bytes;
};

struct QarviWebSocketPair {
  std::string name;
  std::string value;
};

struct QarviWebSocketClient {
  // Settings.
  std::string id, url, subprotocols;
  bool auto_connect = false, verify_tls = true;
  std::string ca_file, tls_server_name, client_certificate, client_key;
  uint32_t connect_timeout_ms = 10000, io_timeout_ms = 30000, ping_interval_ms = 0;
  uint32_t max_message_bytes = 8388608, queue_limit = 1024;
  bool reconnect = false; /* the reconnect settings change under the lock */
  uint32_t reconnect_delay_ms = 1000, max_reconnect_attempts = 0;
  std::vector<QarviWebSocketPair> headers, query;

  YLPlatformMutex* lock = nullptr;
  YLPlatformCondition* condition = nullptr;
  YLPlatformThread* worker = nullptr;
  bool stop = false, close_requested = false;
  uint16_t close_code = 1000;
  std::string close_reason;
  int32_t state = QWS_STATE_CLOSED;
  int socket = -1;
  /* An eventfd that the owner thread signals when it queues a message or asks for a close or a stop,
   * so that the worker's readiness wait ends at once instead of at the end of its slice. */
  int wake_fd = -1;

  std::deque<QarviWebSocketEvent> events;
  uint64_t dropped_events = 0;

  bool flow_control = false, reliable = false, started = false;
  uint64_t receive_budget_bytes = 0, receive_reserved_bytes = 0, receive_queued_bytes = 0;
  uint64_t send_budget_bytes = 0, send_buffered_bytes = 0, pressure_waits = 0;

  std::deque<QarviWebSocketOutgoing> sends;

  std::string protocol, last_error, last_message, last_close_reason;
  uint16_t last_close_code = 0;
  uint64_t sent_messages = 0, sent_bytes = 0, received_messages = 0, received_bytes = 0, reconnect_count = 0;
};

/* Holds a client's lock for a scope. */
class QwsLock {
 public:
  explicit QwsLock(QarviWebSocketClient* client) : client_(client) { yl_platform_mutex_lock(client_->lock); }
  ~QwsLock() { yl_platform_mutex_unlock(client_->lock); }
  QwsLock(const QwsLock&) = delete;
  QwsLock& operator=(const QwsLock&) = delete;

 private:
  QarviWebSocketClient* client_;
};

/* One parsed ws:// or wss:// URL. */
struct QarviWebSocketUrl {
  bool tls = false;
  std::string host;        /* as written, without brackets */
  std::string host_header; /* the Host header text: brackets for IPv6, ":port" unless the default */
  uint16_t port = 0;
  std::string target; /* path and query */
};

// ---- The error record -------------------------------------------------------------------------

/* Fills the record (NULL: nothing): a record whose size word is not 40 is cleared first, the old message
 * freed; the message is formatted (left NULL when it cannot be allocated). Always false. */
bool qws_error_set(QarviWebSocketError* error, uint32_t status, int32_t native_code, const char* code,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));
/* What every public operation does first: frees the message of a record of size 40, else initialises. */
void qws_error_reset(QarviWebSocketError* error);

// ---- The record (ws_client.cpp) ----------------------------------------------------------------

/* A closed client with its mutex, condition and wake-up descriptor, or NULL when they cannot be made. */
QarviWebSocketClient* qws_client_new();
/* Frees a client whose worker has ended (none may run). NULL is ignored. */
void qws_client_delete(QarviWebSocketClient* client);

/* Ends the worker's current readiness wait (any thread). */
void qws_wake_worker(QarviWebSocketClient* client);

/* The client of a visible WEBSOCKET value, or NULL. */
QarviWebSocketClient* qws_from_value(const YLValue* value);

/* True when the state is closed or faulted; else "QWS5002" "WebSocket connection settings cannot be
 * changed while it is active". */
bool qws_configuration_mutable(QarviWebSocketClient* client, QarviWebSocketError* error);

/* Adds or replaces (name compared ignoring case) one custom header under the header rules. */
bool qws_set_header_internal(QarviWebSocketClient* client, const std::string& name, const std::string& value,
                             QarviWebSocketError* error);

/* Queues a message for the worker: `bytes` (or, for binary, the octets of `array` when given). */
bool qws_queue_outgoing(QarviWebSocketClient* client, uint32_t opcode, const std::string& bytes,
                        const YLValue* array, QarviWebSocketError* error);

/* Takes the oldest event (filter kQwsAnyEvent) or the oldest text event as a MAP in *out, waiting up to
 * `timeout_ms`; success with NULL when none came. */
bool qws_receive_event(QarviWebSocketClient* client, uint32_t timeout_ms, int filter, YLValue* out,
                       QarviWebSocketError* error);
/* The MAP of an event (NULL when it cannot be made). */
YLValue qws_event_map(const QarviWebSocketEvent& event);
/* Frees every queued event; with flow control the queued bytes become 0. Lock held. */
void qws_clear_events_locked(QarviWebSocketClient* client);

/* The queue's size of one event (data, text and its NUL). */
uint64_t qws_event_size(const QarviWebSocketEvent& event);
/* Appends an event under the queue limit and budgets (lock held; may wait for room with reliable flow
 * control). False when it is refused. */
bool qws_queue_event_locked(QarviWebSocketClient* client, QarviWebSocketEvent&& event);
/* The worker's events: a text, binary or pong message; a closed event; an error event and last error. */
bool qws_queue_message_event(QarviWebSocketClient* client, uint32_t kind, const uint8_t* bytes,
                             size_t length);
void qws_queue_close_event(QarviWebSocketClient* client, uint16_t code, const uint8_t* reason, size_t length,
                           bool clean);
void qws_worker_record_error(QarviWebSocketClient* client, const QarviWebSocketError* error);
/* A new event stamped with the wall clock. */
QarviWebSocketEvent qws_event(uint32_t kind);

/* ASCII case-insensitive equality. */
bool qws_iequal(const std::string& a, const char* b);
/* Strict UTF-8 (RFC 3629). */
bool qws_utf8_valid(const uint8_t* bytes, size_t length);

// ---- The worker (ws_client_worker.cpp) -----------------------------------------------------------

/* Parses a ws:// or wss:// URL; "QWS5002" errors as the URL rules say. */
bool qws_url_parse(const std::string& text, QarviWebSocketUrl* out, QarviWebSocketError* error);
/* Percent-encodes every byte but ASCII letters, digits and "-._~". */
std::string qws_url_encode(const std::string& text);
/* Standard Base64 of the bytes. */
std::string qws_base64(const uint8_t* bytes, size_t length);

/* The wait before reconnection attempt `attempt` (from 1): the delay times the attempt, at most 8 times
 * the delay, at most 60000 ms. */
uint64_t qws_reconnect_delay(uint32_t delay_ms, uint32_t attempt);

/* The worker thread's body (argument: the client). */
void* qws_worker_main(void* client);

/* Starts a worker as Connect does and waits for it to reach open or end. */
bool qws_connect(QarviWebSocketClient* client, QarviWebSocketError* error);
/* Asks for the close handshake and waits for the worker to end, at most `timeout_ms`. */
bool qws_close(QarviWebSocketClient* client, uint16_t code, const std::string& reason, uint32_t timeout_ms,
               QarviWebSocketError* error);
/* Sets the stop flag, shuts the socket down and joins the worker (lock not held). */
void qws_stop_worker(QarviWebSocketClient* client);
/* The native resource's finalizer: stops and joins any worker without a close handshake, frees all. */
void qws_client_finalizer(void* client, void* user_data);

#endif
