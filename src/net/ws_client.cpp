// The WebSocket client record: error record, custom headers, the event queue with its MAPs and the send
// queue, with the flow-control accounting both threads share under the client's lock.
#include "net/ws_client.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "builtins/library/file_builtins.h"
#include "runtime/native_resource.h"

namespace {

constexpr const char* kClientType = "qarvi.websocket.client";
// Upper bound of one wait for queue room in reliable mode. The loop in make_flow_room_locked looks
// at the stop and close flags again after each slice, so a waiting worker leaves within about this
// time even if no broadcast reaches it.
constexpr uint64_t kReliableSliceMs = 40;
constexpr size_t kFlowHeaderCount = 32;
constexpr size_t kFlowHeaderName = 64;
constexpr size_t kFlowHeaderValue = 2048;

// Names that a caller may not set. All but the last are written by send_upgrade itself, so a
// custom copy would put the field into the request twice. Extensions are refused because
// upgrade_accepted rejects an answer that names one: the frame code handles none.
constexpr const char* kReservedHeaders[] = {"Host",
                                            "Upgrade",
                                            "Connection",
                                            "Sec-WebSocket-Key",
                                            "Sec-WebSocket-Version",
                                            "Sec-WebSocket-Protocol",
                                            "Sec-WebSocket-Extensions"};

bool header_name_valid(const std::string& name) {
  if (name.empty()) return false;
  // The loop works on unsigned char because std::isalnum is undefined for negative values. The
  // test for '\0' is needed because std::strchr also finds the terminator of its set, so a NUL
  // byte inside the name would otherwise pass as a permitted character.
  for (const unsigned char c : name)
    if (!(std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr) || c == '\0') return false;
  return true;
}

bool reserved_header(const std::string& name) {
  for (const char* reserved : kReservedHeaders)
    if (qws_iequal(name, reserved)) return true;
  return false;
}

// The flow-control charge of one queued outgoing message.
uint64_t send_charge(size_t length) {
  // A message of 100 bytes is charged 264 and an empty one 64, so even empty messages use up the
  // budget. The worker's drain_sends gives the charge back with the same formula written out, so a
  // change here must be made there too, or send_buffered_bytes drifts. The cast keeps the doubling
  // in 64 bits.
  return 2 * static_cast<uint64_t>(length) + 64;
}

bool map_put(YLValue* map, const char* key, YLValue value) {
  return yl_map_set(map, yl_value_string(key), value);
}

// An unsigned counter as an INTEGER, or a NUMBER beyond the INTEGER range.
YLValue counter(uint64_t value) {
  return value > static_cast<uint64_t>(INT64_MAX) ? yl_value_number(static_cast<double>(value))
                                                  : yl_value_integer(static_cast<int64_t>(value));
}

const char* event_type(uint32_t kind) {
  switch (kind) {
    case QWS_EVENT_CONNECTED:
      return "connected";
    case QWS_EVENT_TEXT:
      return "text";
    case QWS_EVENT_BINARY:
      return "binary";
    case QWS_EVENT_CLOSED:
      return "closed";
    case QWS_EVENT_ERROR:
      return "error";
    case QWS_EVENT_PONG:
      return "pong";
    case QWS_EVENT_RECONNECTING:
      return "reconnecting";
    default:
      return "unknown";
  }
}

// Makes the oldest event leave the queue, its size off the queued bytes.
void pop_oldest_locked(QarviWebSocketClient* client) {
  // The size is read before pop_front, since the front event is gone afterwards. Callers make sure
  // that the queue is not empty.
  if (client->flow_control) client->receive_queued_bytes -= qws_event_size(client->events.front());
  client->events.pop_front();
}

// With flow control: room for an event of `size` bytes, dropping the oldest or waiting as the reliable
// flag says. False when the event is refused.
bool make_flow_room_locked(QarviWebSocketClient* client, uint64_t size) {
  // The reserved part of the budget is never available to events. With a budget of 1000, 200
  // reserved and 700 queued, 800 is usable and an event of 150 bytes must wait or push others out,
  // while one of 900 is refused at once because no amount of emptying would make it fit.
  const uint64_t usable = client->receive_budget_bytes - client->receive_reserved_bytes;
  if (size > usable) return false;
  while (client->events.size() >= client->queue_limit || usable - client->receive_queued_bytes < size) {
    // Reliable mode drops nothing: it waits until the reader takes events. The wait releases the
    // lock, so both the count and the bytes are tested again on each round. A stop or a requested
    // close ends the wait with a refusal, as the reader may be the very thread now waiting for
    // this worker to finish. pressure_waits counts rounds, not events.
    if (client->reliable) {
      if (client->stop || client->close_requested) return false;
      yl_platform_condition_wait_ms(client->condition, client->lock, kReliableSliceMs);
      client->pressure_waits += 1;
      continue;
    }
    // The queue can be empty while bytes are still charged: qws_receive_event takes an event out
    // first and gives its bytes back only after converting it. Nothing is left to drop then, so
    // the new event is refused.
    if (client->events.empty()) return false;
    pop_oldest_locked(client);
    client->dropped_events += 1;
  }
  return true;
}

}  // namespace

// ---- Error record --------------------------------------------------------------------------------

extern "C" void qarvi_websocket_error_init(QarviWebSocketError* error) {
  if (error == nullptr) return;
  *error = QarviWebSocketError{};
  error->struct_size = QARVI_WEBSOCKET_ERROR_SIZE;
}

extern "C" void qarvi_websocket_error_free(QarviWebSocketError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  *error = QarviWebSocketError{};
}

void qws_error_reset(QarviWebSocketError* error) {
  if (error == nullptr) return;
  // The message pointer is freed only when the size word shows that the record was initialised. In
  // a record with any other size word the pointer may be garbage, so it is overwritten without
  // being freed.
  if (error->struct_size == QARVI_WEBSOCKET_ERROR_SIZE) std::free(error->message);
  qarvi_websocket_error_init(error);
}

bool qws_error_set(QarviWebSocketError* error, uint32_t status, int32_t native_code, const char* code,
                   const char* format, ...) {
  if (error == nullptr) return false;
  // The reset frees the old message before the new one is formatted, so no argument may point into
  // this record's own message. Numbers read from the record, such as native_code in the worker's
  // read_before, are passed by value and survive.
  qws_error_reset(error);
  error->status = status;
  error->native_code = native_code;
  std::snprintf(error->code, sizeof error->code, "%s", code != nullptr ? code : "");
  va_list arguments;
  va_start(arguments, format);
  char* message = nullptr;
  // The content of `message` is undefined after a failed vasprintf, so it is set to null here;
  // otherwise a later reset would free a wild pointer. The status and code stay filled in that
  // case.
  if (vasprintf(&message, format, arguments) < 0) message = nullptr;
  va_end(arguments);
  error->message = message;
  return false;
}

// ---- Texts ---------------------------------------------------------------------------------------

bool qws_iequal(const std::string& a, const char* b) {
  const size_t length = std::strlen(b);
  // Comparing the lengths first keeps the loop inside both texts. Only A to Z are folded, by
  // adding 32 ('Q', 81, becomes 'q', 113), so the result does not depend on the locale and bytes
  // above 127 must match exactly.
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

bool qws_utf8_valid(const uint8_t* bytes, size_t length) {
  return qfile_utf8_valid(reinterpret_cast<const char*>(bytes), length);
}

// ---- The record ----------------------------------------------------------------------------------

QarviWebSocketClient* qws_client_new() {
  auto* client = new (std::nothrow) QarviWebSocketClient();
  if (client == nullptr) return nullptr;
  client->lock = yl_platform_mutex_create();
  client->condition = yl_platform_condition_create();
  client->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Any of the three may have failed, so the partly built record goes through the normal delete.
  // That is why qws_client_delete tests wake_fd for the -1 it starts with.
  if (client->lock == nullptr || client->condition == nullptr || client->wake_fd < 0) {
    qws_client_delete(client);
    return nullptr;
  }
  return client;
}

void qws_client_delete(QarviWebSocketClient* client) {
  if (client == nullptr) return;
  yl_platform_condition_destroy(client->condition);
  yl_platform_mutex_destroy(client->lock);
  if (client->wake_fd >= 0) close(client->wake_fd);
  delete client;
}

void qws_wake_worker(QarviWebSocketClient* client) {
  const uint64_t one = 1;
  // A full counter already wakes the worker, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t written = write(client->wake_fd, &one, sizeof one);
}

QarviWebSocketClient* qws_from_value(const YLValue* value) {
  if (value == nullptr || value->kind != YL_VALUE_NATIVE_RESOURCE) return nullptr;
  // The payload is an untyped pointer, so the cast below is valid only for resources made under
  // this type name. The names are compared as text, not by address.
  const char* type = yl_native_resource_type_name(value);
  if (type == nullptr || std::strcmp(type, kClientType) != 0) return nullptr;
  return static_cast<QarviWebSocketClient*>(yl_native_resource_payload(value));
}

bool qws_configuration_mutable(QarviWebSocketClient* client, QarviWebSocketError* error) {
  QwsLock guard(client);
  // These are the two states a worker leaves behind when it ends. In the others, closing and
  // reconnecting included, a worker may be reading the URL, headers and query without the lock, so
  // changing them would race with it.
  if (client->state == QWS_STATE_CLOSED || client->state == QWS_STATE_FAULTED) return true;
  return qws_error_set(error, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5002",
                       "WebSocket connection settings cannot be changed while it is active");
}

bool qws_set_header_internal(QarviWebSocketClient* client, const std::string& name, const std::string& value,
                             QarviWebSocketError* error) {
  // send_upgrade joins name and value into the request text as they are, so a CR or LF in a value
  // would end the line early and start another header. The name check excludes both characters
  // already.
  if (!header_name_valid(name) || value.find_first_of("\r\n") != std::string::npos || reserved_header(name))
    return qws_error_set(error, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5002",
                         "invalid or reserved WebSocket header '%s'", name.c_str());
  for (QarviWebSocketPair& header : client->headers) {
    if (qws_iequal(header.name, name.c_str())) {
      // Leaving the loop keeps the old value in place and lets the limit check below report the
      // error, because the same oversized value fails there too.
      if (client->flow_control && value.size() > kFlowHeaderValue) break;
      header.value = value;
      return true;
    }
  }
  if (client->flow_control &&
      (name.size() > kFlowHeaderName || value.size() > kFlowHeaderValue ||
       (client->headers.size() >= kFlowHeaderCount &&
        std::none_of(client->headers.begin(), client->headers.end(), [&](const QarviWebSocketPair& header) {
          return qws_iequal(header.name, name.c_str());
        }))))
    return qws_error_set(error, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5002",
                         "flow-controlled WebSocket header limit exceeded");
  client->headers.push_back({name, value});
  return true;
}

// ---- The send queue -------------------------------------------------------------------------------

bool qws_queue_outgoing(QarviWebSocketClient* client, uint32_t opcode, const std::string& bytes,
                        const YLValue* array, QarviWebSocketError* error) {
  const size_t length = array != nullptr ? yl_array_count(array) : bytes.size();
  // Opcode 9 is a ping, and the WebSocket protocol allows a control frame at most 125 payload
  // bytes. Text and binary messages follow the configured maximum.
  const uint32_t limit = opcode == 9 ? 125u : client->max_message_bytes;
  if (length > limit)
    return qws_error_set(error, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5002",
                         "outgoing WebSocket message exceeds %u bytes", client->max_message_bytes);
  QarviWebSocketOutgoing message;
  message.opcode = opcode;
  if (array != nullptr) {
    message.bytes.resize(length);
    // The array is checked and copied before the lock is taken, so a long conversion does not hold
    // up the worker, and one bad element, such as 256 or a text, leaves the queue untouched.
    for (size_t i = 0; i < length; ++i) {
      const YLValue* element = yl_array_at(array, i);
      if (element->kind != YL_VALUE_INTEGER || element->as.integer < 0 || element->as.integer > 255)
        return qws_error_set(error, QARVI_WEBSOCKET_INVALID_ARGUMENT, 0, "QWS5001",
                             "binary WebSocket data must be an ARRAY of integers 0..255");
      message.bytes[i] = static_cast<char>(element->as.integer);
    }
  } else {
    message.bytes = bytes;
  }
  QwsLock guard(client);
  if (client->state != QWS_STATE_OPEN || (client->flow_control && client->close_requested))
    return qws_error_set(error, QARVI_WEBSOCKET_NOT_CONNECTED, 0, "QWS5006",
                         "WebSocket '%s' is not connected", client->id.c_str());
  // The room left is the budget minus what is buffered. With a budget of 1000 and 800 buffered, a
  // message of 68 bytes (charge 200) still fits and one of 69 (charge 202) is refused. The count
  // limit applies with or without flow control.
  if (client->sends.size() >= client->queue_limit ||
      (client->flow_control && client->send_budget_bytes - client->send_buffered_bytes < send_charge(length)))
    return qws_error_set(error, QARVI_WEBSOCKET_QUEUE_FULL, 0, "QWS5007",
                         "WebSocket outgoing count or byte budget is full");
  client->sends.push_back(std::move(message));
  if (client->flow_control) client->send_buffered_bytes += send_charge(length);
  yl_platform_condition_broadcast(client->condition);
  // The broadcast reaches threads waiting on the condition, but the worker usually sleeps in poll,
  // which only the eventfd can end. Without this call the message would wait for the end of the
  // current poll slice.
  qws_wake_worker(client);
  return true;
}

// ---- Events --------------------------------------------------------------------------------------

QarviWebSocketEvent qws_event(uint32_t kind) {
  QarviWebSocketEvent event;
  event.kind = kind;
  event.timestamp = static_cast<int64_t>(yl_platform_wall_time_ms());
  return event;
}

uint64_t qws_event_size(const QarviWebSocketEvent& event) {
  uint64_t size = event.has_data ? event.data.size() : 0;
  // The extra byte stands for the text's NUL. A text event of 5 bytes counts 6, a binary one of 5
  // bytes counts 5, and a reconnecting event, which has neither text nor data, counts 0.
  if (event.has_text) size += std::max<uint64_t>(event.text.size(), event.length) + 1;
  return size;
}

bool qws_queue_event_locked(QarviWebSocketClient* client, QarviWebSocketEvent&& event) {
  // Measured before the event is moved into the queue, because the moved-from event would give
  // another size. The same amount must come off again later, so the function has to give equal
  // results for the event when it is queued and when it is taken.
  const uint64_t size = qws_event_size(event);
  if (client->flow_control) {
    if (!make_flow_room_locked(client, size)) return false;
  } else if (client->events.size() >= client->queue_limit) {
    pop_oldest_locked(client);
    client->dropped_events += 1;
  }
  client->events.push_back(std::move(event));
  if (client->flow_control) client->receive_queued_bytes += size;
  yl_platform_condition_broadcast(client->condition);
  return true;
}

bool qws_queue_message_event(QarviWebSocketClient* client, uint32_t kind, const uint8_t* bytes,
                             size_t length) {
  QarviWebSocketEvent event = qws_event(kind);
  event.length = length;
  if (kind == QWS_EVENT_BINARY) {
    event.has_data = true;
    event.data.assign(bytes, bytes + length);
  } else {
    event.has_text = true;
    event.text.assign(reinterpret_cast<const char*>(bytes), length);
  }
  QwsLock guard(client);
  // The event was built before the lock was taken, which keeps the copying outside it. The
  // counters and the last message change only after the event is accepted, so a refused message is
  // not counted as received. Pongs are counted here as well as text and binary messages.
  if (!qws_queue_event_locked(client, std::move(event))) return false;
  client->received_messages += 1;
  client->received_bytes += length;
  if (kind == QWS_EVENT_TEXT) client->last_message.assign(reinterpret_cast<const char*>(bytes), length);
  return true;
}

void qws_queue_close_event(QarviWebSocketClient* client, uint16_t code, const uint8_t* reason, size_t length,
                           bool clean) {
  QarviWebSocketEvent event = qws_event(QWS_EVENT_CLOSED);
  event.has_text = true;
  event.text.assign(reinterpret_cast<const char*>(reason), length);
  event.length = length;
  event.close_code = code;
  event.clean = clean;
  QwsLock guard(client);
  // The last close code and reason are stored before queueing and so remain available even if the
  // event is refused. The reason is copied from event.text, which must happen before the event is
  // moved.
  client->last_close_code = code;
  client->last_close_reason = event.text;
  qws_queue_event_locked(client, std::move(event));
}

void qws_worker_record_error(QarviWebSocketClient* client, const QarviWebSocketError* error) {
  const char* message =
      error != nullptr && error->message != nullptr ? error->message : "WebSocket operation failed";
  QarviWebSocketEvent event = qws_event(QWS_EVENT_ERROR);
  event.has_text = true;
  event.text = message;
  event.length = event.text.size();
  QwsLock guard(client);
  client->last_error = message;
  qws_queue_event_locked(client, std::move(event));
}

void qws_clear_events_locked(QarviWebSocketClient* client) {
  client->events.clear();
  client->receive_queued_bytes = 0;
  yl_platform_condition_broadcast(client->condition);
}

YLValue qws_event_map(const QarviWebSocketEvent& event) {
  YLValue map = yl_value_map();
  // The && chain stops at the first entry that fails, and every case below starts from `ok`, so
  // nothing more is added to a map that is already incomplete.
  bool ok = map_put(&map, "type", yl_value_string(event_type(event.kind))) &&
            map_put(&map, "timestamp", yl_value_integer(event.timestamp));
  switch (event.kind) {
    case QWS_EVENT_CONNECTED:
      ok = ok && map_put(&map, "protocol", yl_value_string_n(event.text.data(), event.text.size()));
      break;
    case QWS_EVENT_TEXT:
    case QWS_EVENT_PONG:
      ok = ok && map_put(&map, "text", yl_value_string_n(event.text.data(), event.text.size())) &&
           map_put(&map, "size", counter(event.length));
      break;
    case QWS_EVENT_BINARY: {
      YLValue data = yl_value_null();
      ok = ok && yl_value_try_array_of_octets(nullptr, event.data.data(), event.data.size(), &data) &&
           map_put(&map, "data", data) && map_put(&map, "size", counter(event.length));
      break;
    }
    case QWS_EVENT_CLOSED:
      ok = ok && map_put(&map, "code", yl_value_integer(event.close_code)) &&
           map_put(&map, "reason", yl_value_string_n(event.text.data(), event.text.size())) &&
           map_put(&map, "clean", yl_value_logical(event.clean));
      break;
    case QWS_EVENT_ERROR:
      ok = ok && map_put(&map, "message", yl_value_string_n(event.text.data(), event.text.size()));
      break;
    case QWS_EVENT_RECONNECTING:
      ok = ok && map_put(&map, "attempt", yl_value_integer(event.attempt)) &&
           map_put(&map, "delayMs", yl_value_integer(event.delay_ms));
      break;
    default:
      break;
  }
  // A partly filled map is never handed out. qws_receive_event recognises the failure by a result
  // of kind NULL and turns it into the out-of-memory error.
  if (!ok) yl_value_release(&map);
  return map;
}

bool qws_receive_event(QarviWebSocketClient* client, uint32_t timeout_ms, int filter, YLValue* out,
                       QarviWebSocketError* error) {
  *out = yl_value_null();
  QarviWebSocketEvent event;
  {
    QwsLock guard(client);
    const uint64_t deadline = yl_platform_monotonic_time_ns() / 1000000u + timeout_ms;
    for (;;) {
      auto found = client->events.begin();
      // Any filter value other than kQwsAnyEvent selects text events. Events skipped on the way
      // stay queued in their order: with connected, text, binary queued, the text is taken and the
      // other two remain.
      if (filter != kQwsAnyEvent)
        while (found != client->events.end() && found->kind != QWS_EVENT_TEXT) ++found;
      if (found != client->events.end()) {
        event = std::move(*found);
        client->events.erase(found);
        break;
      }
      const uint64_t now = yl_platform_monotonic_time_ns() / 1000000u;
      // Running out of time is a success with *out left NULL, so callers must look at the value
      // and not only at the result. A timeout of 0 polls once. The wait may end on a broadcast
      // that brought no matching event, hence the new search on each round.
      if (timeout_ms == 0 || now >= deadline) return true;
      yl_platform_condition_wait_ms(client->condition, client->lock, deadline - now);
    }
  }
  *out = qws_event_map(event);
  if (client->flow_control) {
    // The event is converted without the lock, and its bytes stay charged until that is done, so
    // memory still in use counts against the budget. qws_event_map only reads the event, so its
    // size is still the one charged. The broadcast wakes a worker waiting for room in reliable
    // mode.
    QwsLock guard(client);
    client->receive_queued_bytes -= qws_event_size(event);
    yl_platform_condition_broadcast(client->condition);
  }
  if (out->kind == YL_VALUE_NULL)
    return qws_error_set(error, QARVI_WEBSOCKET_OUT_OF_MEMORY, 0, "QWS5009",
                         "cannot convert WebSocket event to a Qarvi value");
  return true;
}
