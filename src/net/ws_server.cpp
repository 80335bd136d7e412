// Loopback WebSocket server: settings, start and teardown, budgets, the event queue and what the program
// asks of connections (authorization, renewal, revocation, sends and closes).
#include "net/ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "net/ws_frame.h"
#include "net/ws_server_internal.h"
#include "net/ws_upgrade.h"
#include "runtime/native_resource.h"
#include "runtime/socket.h"

namespace {

// Sets up and tears down a WebSocket server on the loopback address and carries out the program's
// requests on its connections. Creation allocates the slots, listening binds the socket and the
// reactor thread starts last; qsv_finalizer undoes as much of that as was done. Buffers, send
// chunks and events are charged to a byte budget before they are allocated, and the same amount is
// given back when they go. Replies and messages leave through a send queue per connection, while
// events reach the program through one linked queue. qsv_event_wait needs the server's lock held
// by its caller.
void copy_text(char* target, size_t capacity, const char* text) {
  const size_t length = text == nullptr ? 0 : std::min(std::strlen(text), capacity - 1);
  if (length != 0) std::memcpy(target, text, length);
  target[length] = '\0';
}

void free_event(QarviWsEvent* event) {
  std::free(event->payload);
  std::free(event);
}

// The part of the budget that is taken as long as the server exists, whether or not its slots are
// in use. Widening the slot charge first makes the product a 64-bit one.
uint64_t fixed_charge(const QarviWsSettings& settings) {
  return QSV_SERVER_CHARGE + uint64_t{QSV_SLOT_CHARGE} * settings.max_connections;
}

// The monotonic instant of a wall-clock one, as seen now.
uint64_t monotonic_of(uint64_t wall_instant, uint64_t wall_now, uint64_t monotonic_now) {
  // Carries the time left over to the other clock: with wall time 1000000, expiry 1060000 and
  // monotonic time 5000, the result is 65000. Adding before subtracting is harmless in unsigned
  // arithmetic, as a wrapped sum wraps back.
  return wall_instant + monotonic_now - wall_now;
}

}  // namespace

// ---- Settings, start and teardown ------------------------------------------------------------------

extern "C" void qsv_settings_defaults(QarviWsSettings* settings) {
  *settings = QarviWsSettings{};
  // These values pass qsv_settings_consistent's first rule: 2 * 65536 + 8704 = 139776, well below
  // 1048576. The 32 connections share 8388608 bytes, which is at most eight full connection
  // budgets, so the server's limit can be reached before a connection's own. The longest
  // authorization is 24 hours.
  copy_text(settings->path, sizeof settings->path, "/relay");
  settings->max_connections = 32;
  settings->max_events = 128;
  settings->max_message_bytes = 65536;
  settings->max_connection_bytes = 1048576;
  settings->max_buffered_bytes = 8388608;
  settings->handshake_timeout_ms = 5000;
  settings->idle_timeout_ms = 60000;
  settings->ping_interval_ms = 15000;
  settings->ping_timeout_ms = 10000;
  settings->max_auth_lifetime_ms = 86400000;
}

// A connection must have room for two messages of the largest size plus 8704 bytes, and the server
// for its fixed charges plus one connection's whole budget. A change to the charges therefore
// changes which settings qsv_server_create accepts.
extern "C" bool qsv_settings_consistent(const QarviWsSettings* settings) {
  return settings->max_connection_bytes >= 2 * settings->max_message_bytes + 8704 &&
         settings->max_buffered_bytes >= settings->max_connection_bytes + fixed_charge(*settings);
}

extern "C" QarviWsServer* qsv_server_create(const QarviWsSettings* settings) {
  // The budget arithmetic counts on the fixed charges fitting the server's budget.
  if (settings->max_connections == 0 || settings->max_events == 0 || !qsv_settings_consistent(settings))
    return nullptr;
  // Zeroed memory leaves the pointers null, which is how qsv_finalizer tells what a half-built
  // server owns.
  auto* server = static_cast<QarviWsServer*>(std::calloc(1, sizeof(QarviWsServer)));
  if (server == nullptr) return nullptr;
  // Zero is a valid descriptor, so -1 has to mark the missing listener.
  server->listener = -1;
  server->settings = *settings;
  server->connections =
      static_cast<QarviWsConnection*>(std::calloc(settings->max_connections, sizeof(QarviWsConnection)));
  server->lock = yl_platform_mutex_create();
  server->condition = yl_platform_condition_create();
  if (server->connections == nullptr || server->lock == nullptr || server->condition == nullptr) {
    qsv_finalizer(server, nullptr);
    return nullptr;
  }
  // The fixed charges count from the start and are not given back, so qsv_charge only hands out
  // what is left above them.
  server->buffered_bytes = fixed_charge(*settings);
  server->peak_buffered_bytes = server->buffered_bytes;
  server->next_connection_id = 1;
  return server;
}

// Cleans up nothing on failure: the descriptor and the socket_layer flag stay in the server, and
// the caller must pass it to qsv_finalizer, as qsv_server_start does.
extern "C" bool qsv_server_listen(QarviWsServer* server) {
  if (!yl_socket_runtime_initialize(nullptr, 0)) return false;
  // Recorded at once, so that the finalizer shuts the socket runtime down exactly when this
  // initialization succeeded.
  server->socket_layer = true;
  server->listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (server->listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server->settings.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(server->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(server->listener, static_cast<int>(server->settings.max_connections)) != 0 ||
      getsockname(server->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return false;
  // With a configured port of 0 the system picks a free one in bind, so the real port has to be
  // read back from the socket.
  server->port = ntohs(address.sin_port);
  return true;
}

// Must come after qsv_server_listen, as the new thread gets the server at once and may run before
// this call returns. The handle kept here is what qsv_finalizer joins.
extern "C" bool qsv_server_start_reactor(QarviWsServer* server) {
  server->reactor = yl_platform_thread_create(qsv_worker, server);
  return server->reactor != nullptr;
}

// Until the native resource exists, a failure must call qsv_finalizer directly; from then on the
// resource owns the server. The value stays null unless every step succeeds.
extern "C" QsvStartStatus qsv_server_start(YLExecutionContext* context, const QarviWsSettings* settings,
                                           YLValue* value) {
  *value = yl_value_null();
  QarviWsServer* server = qsv_server_create(settings);
  if (server == nullptr) return QSV_START_NO_MEMORY;
  if (!qsv_server_listen(server)) {
    qsv_finalizer(server, nullptr);
    return QSV_START_LISTENER;
  }
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE;
  descriptor.type_name = QSV_SERVER_TYPE_NAME;
  descriptor.payload = server;
  descriptor.finalizer = qsv_finalizer;
  descriptor.affinity = YL_NATIVE_AFFINITY_OWNER_THREAD;
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLValue made = yl_native_resource_create(context, &descriptor, &status);
  // No resource took the server over, so it is still this function's to free.
  if (made.kind != YL_VALUE_NATIVE_RESOURCE) {
    qsv_finalizer(server, nullptr);
    return QSV_START_LISTENER;
  }
  // The finalizer now belongs to the resource, so the server goes by closing that; calling
  // qsv_finalizer here as well would free it twice.
  if (!qsv_server_start_reactor(server)) {
    yl_native_resource_close(context, &made);
    yl_value_release(&made);
    return QSV_START_REACTOR;
  }
  *value = made;
  return QSV_START_OK;
}

// Copes with a null payload and with a server whose setup stopped halfway. It takes the lock and
// joins the reactor, so it must run neither with the lock held nor on the reactor thread.
extern "C" void qsv_finalizer(void* payload, void* /*user_data*/) {
  auto* server = static_cast<QarviWsServer*>(payload);
  if (server == nullptr) return;
  if (server->lock != nullptr) {
    yl_platform_mutex_lock(server->lock);
    // Set under the lock so that a thread in qsv_event_wait cannot miss it between testing the
    // flag and going to sleep. The broadcast wakes those already waiting.
    server->stop = true;
    yl_platform_condition_broadcast(server->condition);
    yl_platform_mutex_unlock(server->lock);
  }
  if (server->reactor != nullptr) {
    // The thread works on the same server, so it has to end before the connections, the queue and
    // the lock are taken apart.
    yl_platform_thread_join(server->reactor, nullptr);
    yl_platform_thread_destroy(server->reactor);
  }
  yl_socket_close(server->listener);
  if (server->connections != nullptr) {
    for (uint32_t i = 0; i < server->settings.max_connections; ++i)
      qsv_dead(server, &server->connections[i], 1001, "server stopped", false);
    std::free(server->connections);
  }
  while (server->event_head != nullptr) {
    // The next pointer is read first because free_event releases the memory it lives in.
    QarviWsEvent* next = server->event_head->next;
    free_event(server->event_head);
    server->event_head = next;
  }
  yl_platform_condition_destroy(server->condition);
  yl_platform_mutex_destroy(server->lock);
  if (server->socket_layer) yl_socket_runtime_shutdown();
  std::free(server);
}

// ---- Budgets and buffers ---------------------------------------------------------------------------

bool qsv_charge(QarviWsServer* server, QarviWsConnection* connection, uint64_t n) {
  // Comparing with the room left avoids an overflowing sum and relies on the counters never
  // passing their limits. Both limits are tested before either counter moves, so a refusal has
  // nothing to undo.
  if (n > server->settings.max_buffered_bytes - server->buffered_bytes) return false;
  if (connection != nullptr && n > server->settings.max_connection_bytes - connection->buffered_bytes)
    return false;
  server->buffered_bytes += n;
  if (server->buffered_bytes > server->peak_buffered_bytes)
    server->peak_buffered_bytes = server->buffered_bytes;
  if (connection != nullptr) connection->buffered_bytes += n;
  return true;
}

// The amount and the connection must match the earlier qsv_charge. The counters are unsigned, so
// giving back too much would wrap them to huge values.
void qsv_release(QarviWsServer* server, QarviWsConnection* connection, uint64_t n) {
  server->buffered_bytes -= n;
  if (connection != nullptr) connection->buffered_bytes -= n;
}

// The smaller of the two rooms: with 5000 bytes left for the server and 800 for the connection,
// the answer is 800.
uint64_t qsv_budget_room(const QarviWsServer* server, const QarviWsConnection* connection) {
  return std::min(server->settings.max_buffered_bytes - server->buffered_bytes,
                  server->settings.max_connection_bytes - connection->buffered_bytes);
}

bool qsv_buffer_append(QarviWsServer* server, QarviWsConnection* connection, QarviWsBuffer* buffer,
                       const uint8_t* bytes, size_t n, uint64_t limit) {
  // Tests n alone first, so that limit - n cannot wrap. With a limit of 1000 and n = 300, a buffer
  // holding 700 still passes and one holding 701 does not.
  if (n > limit || buffer->length > limit - n) return false;
  const size_t needed = buffer->length + n;
  if (needed > buffer->capacity) {
    // Only the growth is charged, so a buffer's charge always equals its capacity. With capacity
    // 100, length 90 and n = 30, 120 bytes are needed and 20 are charged.
    const size_t growth = needed - buffer->capacity;
    if (!qsv_charge(server, connection, growth)) return false;
    auto* data = static_cast<uint8_t*>(std::realloc(buffer->data, needed));
    // A failed realloc leaves the old block alive, so the buffer keeps its contents and only the
    // new charge is returned.
    if (data == nullptr) {
      qsv_release(server, connection, growth);
      return false;
    }
    buffer->data = data;
    buffer->capacity = needed;
  }
  if (n != 0) std::memcpy(buffer->data + buffer->length, bytes, n);
  buffer->length = needed;
  return true;
}

void qsv_buffer_free(QarviWsServer* server, QarviWsConnection* connection, QarviWsBuffer* buffer) {
  // The charge follows the capacity, not the length, so bytes already consumed from the buffer do
  // not alter what is returned.
  qsv_release(server, connection, buffer->capacity);
  std::free(buffer->data);
  *buffer = QarviWsBuffer{};
}

// Clearing the pointer and the charge makes a second call release nothing.
void qsv_request_head_free(QarviWsServer* server, QarviWsConnection* connection) {
  qsv_release(server, connection, connection->request_charge);
  std::free(connection->request_head);
  connection->request_head = nullptr;
  connection->request_length = 0;
  connection->request_charge = 0;
}

// Drops partly sent chunks too. Each returns the amount queue_chunk charged, its full length plus
// the chunk's own charge, however much of it was sent.
void qsv_send_queue_clear(QarviWsServer* server, QarviWsConnection* connection) {
  while (connection->send_head != nullptr) {
    QarviWsOutChunk* chunk = connection->send_head;
    connection->send_head = chunk->next;
    qsv_release(server, connection, QSV_CHUNK_CHARGE + chunk->length);
    std::free(chunk);
  }
  connection->send_tail = nullptr;
  connection->send_count = 0;
  connection->queued_send_bytes = 0;
}

// ---- Queues ------------------------------------------------------------------------------------------

extern "C" bool qsv_event_push_impl(QarviWsServer* server, QarviWsConnection* connection,
                                    QarviWsEventKind kind, const uint8_t* payload, size_t length,
                                    uint16_t code, const char* reason, bool clean, QarviWsBuffer* take_over) {
  // A taken-over buffer is already in the server's count with its capacity, so only the event's
  // own charge is new. For a capacity of 200, QSV_EVENT_CHARGE is added now and the 200 is merely
  // recorded for qsv_event_take; a copied payload of 10 bytes adds 10 to the charge instead.
  const uint64_t payload_charge = take_over != nullptr ? take_over->capacity : length;
  const uint64_t charge = QSV_EVENT_CHARGE + (take_over != nullptr ? 0 : length);
  // The test order matters: qsv_charge changes the counters, so it runs only once the event count
  // allows another entry.
  if (server->pending_events >= server->settings.max_events || !qsv_charge(server, nullptr, charge)) {
    ++server->pressure_count;
    return false;
  }
  auto* event = static_cast<QarviWsEvent*>(std::calloc(1, sizeof(QarviWsEvent)));
  uint8_t* copy = nullptr;
  if (event != nullptr && take_over == nullptr && length != 0) {
    copy = static_cast<uint8_t*>(std::malloc(length));
    if (copy != nullptr) std::memcpy(copy, payload, length);
  }
  // A missing copy matters only when there were bytes to copy. The buffer offered for take-over is
  // untouched on this path and stays with the caller.
  if (event == nullptr || (take_over == nullptr && length != 0 && copy == nullptr)) {
    std::free(event);
    qsv_release(server, nullptr, charge);
    ++server->pressure_count;
    return false;
  }
  event->kind = kind;
  event->code = code;
  event->clean = clean;
  // The event carries its own copy of the connection's details, so it can be read after the slot
  // has changed. copy_text cuts text that does not fit and turns a null reason into an empty one.
  event->connection_id = connection->id;
  event->timestamp_ms = yl_platform_wall_time_ms();
  event->expires_at = connection->expires_at;
  copy_text(event->identity, sizeof event->identity, connection->identity);
  copy_text(event->subprotocol, sizeof event->subprotocol, connection->subprotocol);
  copy_text(event->reason, sizeof event->reason, reason);
  if (take_over != nullptr) {
    // From here the event owns the memory, and emptying the buffer keeps qsv_buffer_free from
    // releasing it again.
    event->payload = take_over->data;
    event->payload_length = take_over->length;
    connection->buffered_bytes -= take_over->capacity;  // the server's share moves to the event unchanged
    *take_over = QarviWsBuffer{};
  } else {
    event->payload = copy;
    event->payload_length = length;
  }
  event->payload_charge = payload_charge;
  server->queued_event_bytes += QSV_EVENT_CHARGE + payload_charge;
  if (server->event_tail != nullptr) {
    server->event_tail->next = event;
  } else {
    server->event_head = event;
  }
  server->event_tail = event;
  ++server->pending_events;
  yl_platform_condition_broadcast(server->condition);
  return true;
}

// Answers the first event without removing it, or null after the timeout or a stop. The event
// remains the queue's, so what is needed from it must be copied before qsv_event_take frees it.
// Events still queued are handed out even after a stop.
extern "C" QarviWsEvent* qsv_event_wait(QarviWsServer* server, uint32_t timeout_ms) {
  // The deadline is fixed once, so wake-ups that bring no event do not lengthen the wait: with 100
  // ms asked and a wake-up after 40, at most 60 more are waited. A timeout of 0 only looks.
  const uint64_t deadline = qsv_monotonic_ms() + timeout_ms;
  while (server->event_head == nullptr && !server->stop) {
    const uint64_t now = qsv_monotonic_ms();
    if (now >= deadline) break;
    yl_platform_condition_wait_ms(server->condition, server->lock, deadline - now);
  }
  return server->event_head;
}

extern "C" void qsv_event_take(QarviWsServer* server) {
  QarviWsEvent* event = server->event_head;
  if (event == nullptr) return;
  server->event_head = event->next;
  // An emptied queue must drop its tail as well, or the next push would link to freed memory.
  if (server->event_head == nullptr) server->event_tail = nullptr;
  --server->pending_events;
  // The same sum qsv_event_push_impl added to queued_event_bytes. It leaves only the server's
  // count, since the payload no longer weighs on a connection.
  const uint64_t charge = QSV_EVENT_CHARGE + event->payload_charge;
  server->queued_event_bytes -= charge;
  server->buffered_bytes -= charge;
  free_event(event);
  yl_platform_condition_broadcast(server->condition);
}

namespace {

// Appends a send-queue entry of `head` followed by `tail` bytes.
bool queue_chunk(QarviWsServer* server, QarviWsConnection* connection, const uint8_t* head,
                 size_t head_length, const uint8_t* tail, size_t tail_length, const YLValue* array) {
  const size_t length = head_length + tail_length;
  // max_events also bounds the chunks in each connection's send queue, so many tiny messages
  // cannot grow it without end.
  if (connection->send_count >= server->settings.max_events ||
      !qsv_charge(server, connection, QSV_CHUNK_CHARGE + length)) {
    ++server->pressure_count;
    return false;
  }
  // Struct and bytes share one block, so a single free releases both.
  auto* chunk = static_cast<QarviWsOutChunk*>(std::malloc(sizeof(QarviWsOutChunk) + length));
  if (chunk == nullptr) {
    qsv_release(server, connection, QSV_CHUNK_CHARGE + length);
    ++server->pressure_count;
    return false;
  }
  chunk->next = nullptr;
  chunk->bytes = reinterpret_cast<uint8_t*>(chunk + 1);
  chunk->length = length;
  chunk->sent = 0;
  if (head_length != 0) std::memcpy(chunk->bytes, head, head_length);
  if (array != nullptr) {
    // Program arrays hold one value per byte. The kind of an element is not looked at, so the
    // caller must have made sure they are integers from 0 to 255.
    for (size_t i = 0; i < tail_length; ++i)
      chunk->bytes[head_length + i] = static_cast<uint8_t>(yl_array_at(array, i)->as.integer);
  } else if (tail_length != 0) {
    std::memcpy(chunk->bytes + head_length, tail, tail_length);
  }
  if (connection->send_tail != nullptr) {
    connection->send_tail->next = chunk;
  } else {
    connection->send_head = chunk;
  }
  connection->send_tail = chunk;
  ++connection->send_count;
  connection->queued_send_bytes += length;
  return true;
}

}  // namespace

// Queues bytes as they are, without a frame header; authorize_pending sends the HTTP reply this
// way.
extern "C" bool qsv_queue_raw(QarviWsServer* server, QarviWsConnection* connection, const uint8_t* bytes,
                              size_t length) {
  return queue_chunk(server, connection, nullptr, 0, bytes, length, nullptr);
}

extern "C" bool qsv_queue_frame(QarviWsServer* server, QarviWsConnection* connection, uint8_t opcode,
                                const uint8_t* bytes, size_t length, const YLValue* array) {
  const bool control = opcode >= QSV_OPCODE_CLOSE;
  // An oversized payload is refused whole rather than cut, and counts as pressure like a full
  // queue.
  if (control ? length > QSV_CONTROL_PAYLOAD_MAX : length > server->settings.max_message_bytes) {
    ++server->pressure_count;
    return false;
  }
  uint8_t header[QSV_SERVER_HEADER_MAX];
  const size_t header_length = qsv_frame_header(opcode, length, header);
  // Header and payload go into one chunk, so no other queued frame can come between them.
  return queue_chunk(server, connection, header, header_length, bytes, length, array);
}

// ---- Connections -------------------------------------------------------------------------------------

extern "C" QarviWsConnection* qsv_find_connection(QarviWsServer* server, uint64_t id) {
  for (uint32_t i = 0; i < server->settings.max_connections; ++i) {
    QarviWsConnection* connection = &server->connections[i];
    // A free slot is skipped even if its id matches, so an id left over from an earlier connection
    // finds nothing.
    if (connection->state != QSV_STATE_FREE && connection->id == id) return connection;
  }
  return nullptr;
}

extern "C" uint64_t qsv_connections_in_use(const QarviWsServer* server) {
  uint64_t count = 0;
  for (uint32_t i = 0; i < server->settings.max_connections; ++i)
    if (server->connections[i].state != QSV_STATE_FREE) ++count;
  return count;
}

extern "C" const char* qsv_state_name(QarviWsConnectionState state) {
  switch (state) {
    case QSV_STATE_HANDSHAKE:
      return "handshake";
    case QSV_STATE_AUTHORIZATION_PENDING:
      return "authorization_pending";
    case QSV_STATE_UPGRADING:
      return "upgrading";
    case QSV_STATE_OPEN:
      return "open";
    case QSV_STATE_CLOSING:
    // A connection being rejected is reported as closing; a free slot falls to the empty string.
    case QSV_STATE_REJECTING:
      return "closing";
    case QSV_STATE_CLOSED:
      return "closed";
    default:
      return "";
  }
}

// Both clocks must agree: setting the wall clock back does not prolong an authorization, because
// the monotonic deadline still passes. Each limit is exclusive, so the instant of expiry no longer
// counts.
extern "C" bool qsv_authorization_holds(const QarviWsConnection* connection, uint64_t wall_ms,
                                        uint64_t monotonic_ms) {
  return wall_ms < connection->expires_at && monotonic_ms < connection->auth_deadline;
}

extern "C" uint64_t qsv_monotonic_ms(void) {
  return yl_platform_monotonic_time_ns() / 1000000u;
}

// ---- What the program asks ---------------------------------------------------------------------------

namespace {

QsvOutcome authorize_pending(QarviWsServer* server, QarviWsConnection* connection, const char* identity,
                             uint64_t expires_at, const char* given, uint64_t wall, uint64_t now) {
  const char* required = server->settings.subprotocol;
  // A null choice takes the configured subprotocol, while an empty one means none and is refused
  // if the settings require one. With "chat" required, null selects "chat" provided the client
  // offered it.
  const char* selection = given != nullptr ? given : required;
  if (selection[0] != '\0') {
    if (!qsv_has_token(connection->offered, selection, false)) return QSV_SUBPROTOCOL;
    if (required[0] != '\0' && std::strcmp(selection, required) != 0) return QSV_SUBPROTOCOL;
  } else if (required[0] != '\0') {
    return QSV_SUBPROTOCOL;
  }
  char reply[QSV_REPLY_MAX];
  const size_t length = qsv_accept_reply(connection->accept_key, selection, reply);
  // The reply is queued before the connection changes, so a full budget leaves it pending and the
  // program can authorize it again.
  if (length == 0 || !qsv_queue_raw(server, connection, reinterpret_cast<const uint8_t*>(reply), length))
    return QSV_BUDGET_FULL;
  copy_text(connection->identity, sizeof connection->identity, identity);
  copy_text(connection->subprotocol, sizeof connection->subprotocol, selection);
  connection->expires_at = expires_at;
  connection->auth_deadline = monotonic_of(expires_at, wall, now);
  connection->state = QSV_STATE_UPGRADING;
  return QSV_DONE;
}

// Extends an authorization that still holds, for the same identity and subprotocol. One that has
// expired cannot be revived, and the expiry may also move to an earlier time.
QsvOutcome renew(QarviWsConnection* connection, const char* identity, uint64_t expires_at, const char* given,
                 uint64_t wall, uint64_t now) {
  if (!qsv_authorization_holds(connection, wall, now) || std::strcmp(identity, connection->identity) != 0)
    return QSV_UNAVAILABLE;
  if (given != nullptr && std::strcmp(given, connection->subprotocol) != 0) return QSV_UNAVAILABLE;
  connection->expires_at = expires_at;
  connection->auth_deadline = monotonic_of(expires_at, wall, now);
  return QSV_DONE;
}

}  // namespace

extern "C" QsvOutcome qsv_authorize(QarviWsServer* server, QarviWsConnection* connection,
                                    const char* identity, uint64_t expires_at, const char* subprotocol) {
  const uint64_t wall = yl_platform_wall_time_ms();
  const uint64_t now = qsv_monotonic_ms();
  // The first test keeps the subtraction from wrapping for instants in the past. A lifetime of
  // exactly the maximum is accepted.
  if (expires_at <= wall || expires_at - wall > server->settings.max_auth_lifetime_ms)
    return QSV_EXPIRY_OUTSIDE;
  if (connection->state == QSV_STATE_AUTHORIZATION_PENDING && connection->request_queued)
    return authorize_pending(server, connection, identity, expires_at, subprotocol, wall, now);
  if (connection->state == QSV_STATE_OPEN)
    return renew(connection, identity, expires_at, subprotocol, wall, now);
  return QSV_UNAVAILABLE;
}

extern "C" QsvOutcome qsv_reject(QarviWsServer* server, QarviWsConnection* connection, uint32_t status) {
  // Once a connection is upgrading, its accepting reply is already queued, so an HTTP rejection
  // would come too late.
  if (connection->state != QSV_STATE_HANDSHAKE && connection->state != QSV_STATE_AUTHORIZATION_PENDING)
    return QSV_UNAVAILABLE;
  qsv_http_reject(server, connection, status);
  return QSV_DONE;
}

extern "C" QsvOutcome qsv_send_message(QarviWsServer* server, QarviWsConnection* connection, uint8_t opcode,
                                       const uint8_t* bytes, size_t length, const YLValue* array) {
  // Authorization is tested on every send, so an expired connection cannot send even while its
  // state is still open.
  if (connection->state != QSV_STATE_OPEN ||
      !qsv_authorization_holds(connection, yl_platform_wall_time_ms(), qsv_monotonic_ms()))
    return QSV_UNAVAILABLE;
  if (!qsv_queue_frame(server, connection, opcode, bytes, length, array)) return QSV_BUDGET_FULL;
  // Counted only once queued, and without the frame header: a 10-byte message adds 10 here but 12
  // to the connection's queued_send_bytes.
  ++server->queued_messages;
  server->queued_bytes += length;
  return QSV_DONE;
}

extern "C" QsvOutcome qsv_close_connection(QarviWsServer* server, QarviWsConnection* connection,
                                           uint16_t code, const char* reason) {
  if (connection->state != QSV_STATE_OPEN && connection->state != QSV_STATE_CLOSING) return QSV_UNAVAILABLE;
  qsv_start_close(server, connection, code, reason, false);
  return QSV_DONE;
}

extern "C" uint64_t qsv_revoke(QarviWsServer* server, const char* identity) {
  uint64_t count = 0;
  for (uint32_t i = 0; i < server->settings.max_connections; ++i) {
    QarviWsConnection* connection = &server->connections[i];
    // Includes upgrading connections, which already carry an identity though they are not open
    // yet. Those already closing are neither closed again nor counted.
    if ((connection->state != QSV_STATE_UPGRADING && connection->state != QSV_STATE_OPEN) ||
        std::strcmp(connection->identity, identity) != 0)
      continue;
    qsv_start_close(server, connection, 1008, "authorization revoked", false);
    ++count;
  }
  return count;
}
