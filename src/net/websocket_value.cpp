// WEBSOCKET values: creation, the kind test, properties, methods, flow control and the value family record.
#include "net/websocket_value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "builtins/value_families.h"
#include "net/ws_client.h"
#include "runtime/json.h"
#include "runtime/native_resource.h"
#include "runtime/value_families.h"

namespace {

// The same type name goes into the resource descriptor at creation and into the family's type
// list, so the two must stay equal for a created value to belong to this family.
constexpr const char* kClientType = "qarvi.websocket.client";
constexpr uint32_t kMaxMessageBytes = 268435456;
constexpr uint32_t kMaxQueueLimit = 100000;
constexpr uint64_t kMaxBudget = 268435456;
// The kFlow limits bind only a client with flow control switched on.
// qarvi_websocket_set_flow_control checks what is already configured against them, and the setters
// check each later change.
constexpr size_t kFlowUrl = 4096;
constexpr size_t kFlowProtocols = 1024;
constexpr size_t kFlowCount = 32;
constexpr size_t kFlowName = 64;
constexpr size_t kFlowValue = 2048;
// Leaves room for the longest token prefix: 2041 bytes plus the 7 of "Bearer " make 2048, which is
// kFlowValue.
constexpr size_t kFlowToken = 2041;
// The largest user:password text whose header value still fits kFlowValue: 1530 bytes become 2040
// in base64, and "Basic " brings that to 2046. One byte more would encode to 2044 and give 2050.
constexpr size_t kFlowCredentials = 1530;
// A WebSocket control frame carries at most 125 payload bytes, and the close code takes two of
// them.
constexpr size_t kReasonMax = 123;
constexpr uint32_t kDefaultCloseTimeoutMs = 3000;

constexpr const char* kFlowLimit = "flow-controlled WebSocket configuration exceeds its documented limit";

std::string text_of(const char* text) {
  return text != nullptr ? text : "";
}

bool invalid_spec(QarviWebSocketError* error) {
  return qws_error_set(error, QARVI_WEBSOCKET_INVALID_ARGUMENT, 0, "QWS5001",
                       "valid WebSocket specification is required");
}

bool config_error(QarviWebSocketError* error, const char* message) {
  return qws_error_set(error, QARVI_WEBSOCKET_CONFIG_ERROR, 0, "QWS5002", "%s", message);
}

const char* state_name(int32_t state) {
  static constexpr const char* kNames[] = {"closed",  "connecting",   "open",
                                           "closing", "reconnecting", "faulted"};
  // The names are indexed by state number, so their order must follow the QWS_STATE values. The
  // range test keeps a negative or too large state from reading outside the array.
  return state >= 0 && state <= QWS_STATE_FAULTED ? kNames[state] : "unknown";
}

// Script integers are signed, so a count above INT64_MAX is given as a floating-point number,
// which may be rounded, instead of turning negative.
YLValue counter(uint64_t value) {
  return value > static_cast<uint64_t>(INT64_MAX) ? yl_value_number(static_cast<double>(value))
                                                  : yl_value_integer(static_cast<int64_t>(value));
}

YLValue text_value(const std::string& text) {
  return yl_value_string_n(text.data(), text.size());
}

bool map_put(YLValue* map, const char* key, YLValue value) {
  return yl_map_set(map, yl_value_string(key), value);
}

// ---- Properties --------------------------------------------------------------------------------

// The property `name` read under the lock; NULL (the slot untouched) for an unknown name.
bool read_property(QarviWebSocketClient* c, const char* name, YLValue* result) {
  const std::string n(name);
  // Held until the function returns, so that each text is copied and each queue is measured while
  // no other holder of the lock can change it.
  QwsLock guard(c);
  if (qws_iequal(n, "Id"))
    *result = text_value(c->id);
  else if (qws_iequal(n, "Url"))
    *result = text_value(c->url);
  else if (qws_iequal(n, "State"))
    *result = yl_value_string(state_name(c->state));
  else if (qws_iequal(n, "IsConnected") || qws_iequal(n, "Connected"))
    *result = yl_value_logical(c->state == QWS_STATE_OPEN);
  else if (qws_iequal(n, "IsRunning"))
    *result = yl_value_logical(c->worker != nullptr && c->state != QWS_STATE_CLOSED);
  else if (qws_iequal(n, "PendingMessages"))
    *result = counter(c->events.size());
  else if (qws_iequal(n, "PendingSends"))
    *result = counter(c->sends.size());
  else if (qws_iequal(n, "SentMessages"))
    *result = counter(c->sent_messages);
  else if (qws_iequal(n, "ReceivedMessages"))
    *result = counter(c->received_messages);
  else if (qws_iequal(n, "SentBytes"))
    *result = counter(c->sent_bytes);
  else if (qws_iequal(n, "ReceivedBytes"))
    *result = counter(c->received_bytes);
  else if (qws_iequal(n, "DroppedMessages"))
    *result = counter(c->dropped_events);
  else if (qws_iequal(n, "ReconnectCount"))
    *result = counter(c->reconnect_count);
  else if (qws_iequal(n, "Protocol"))
    *result = text_value(c->protocol);
  else if (qws_iequal(n, "LastError"))
    *result = text_value(c->last_error);
  else if (qws_iequal(n, "LastMessage"))
    *result = text_value(c->last_message);
  else if (qws_iequal(n, "LastCloseCode"))
    *result = yl_value_integer(c->last_close_code);
  else if (qws_iequal(n, "LastCloseReason"))
    *result = text_value(c->last_close_reason);
  else if (qws_iequal(n, "Reconnect"))
    *result = yl_value_logical(c->reconnect);
  else
    return false;
  return true;
}

// Builds the whole map under one lock, so its entries describe the same moment. The chain of &&
// stops at the first entry that cannot be stored; the map is then released, and snapshot_method
// recognises the failure by a kind other than MAP.
YLValue snapshot(QarviWebSocketClient* c) {
  YLValue map = yl_value_map();
  QwsLock guard(c);
  bool ok = map_put(&map, "id", text_value(c->id)) && map_put(&map, "url", text_value(c->url)) &&
            map_put(&map, "state", yl_value_string(state_name(c->state))) &&
            map_put(&map, "connected", yl_value_logical(c->state == QWS_STATE_OPEN)) &&
            map_put(&map, "protocol", text_value(c->protocol)) &&
            map_put(&map, "pendingMessages", counter(c->events.size())) &&
            map_put(&map, "pendingSends", counter(c->sends.size())) &&
            map_put(&map, "lastError", text_value(c->last_error)) &&
            map_put(&map, "lastMessage", text_value(c->last_message));
  // The budget entries are present only with flow control on; a script must not expect these keys
  // for other clients.
  if (ok && c->flow_control)
    ok = map_put(&map, "reliable", yl_value_logical(c->reliable)) &&
         map_put(&map, "receiveBudgetBytes", counter(c->receive_budget_bytes)) &&
         map_put(&map, "receiveReservedBytes", counter(c->receive_reserved_bytes)) &&
         map_put(&map, "receiveQueuedBytes", counter(c->receive_queued_bytes)) &&
         map_put(&map, "sendBudgetBytes", counter(c->send_budget_bytes)) &&
         map_put(&map, "sendBufferedBytes", counter(c->send_buffered_bytes)) &&
         map_put(&map, "pressureWaits", counter(c->pressure_waits));
  if (!ok) yl_value_release(&map);
  return map;
}

// ---- Method arguments --------------------------------------------------------------------------

struct Call {
  QarviWebSocketClient* client;
  const YLValue* self;
  const char* name;
  const YLValue* args;
  size_t count;
  YLValue* result;
  QarviWebSocketError* error;

  bool is(size_t index, YLValueKind kind) const { return index < count && args[index].kind == kind; }
  // The caller must have checked with is() that the argument exists and is a STRING, because
  // nothing is tested here. The explicit length keeps NUL bytes inside the text.
  std::string text(size_t index) const {
    return std::string(yl_value_string_data(&args[index]), yl_value_string_length(&args[index]));
  }
  // An INTEGER from 0 to `high` at `index`.
  bool integer(size_t index, uint64_t high, uint64_t* out) const {
    // A missing argument fails in is(). On any failure *out keeps its value, so callers can preset
    // a default.
    if (!is(index, YL_VALUE_INTEGER) || args[index].as.integer < 0 ||
        static_cast<uint64_t>(args[index].as.integer) > high)
      return false;
    *out = static_cast<uint64_t>(args[index].as.integer);
    return true;
  }
  // An optional time-out at `index` (0 when omitted).
  bool timeout(size_t index, uint32_t* out) const {
    uint64_t value = 0;
    // An omitted argument skips the check and leaves 0, while a present one must fit 32 bits, so
    // the cast below loses nothing.
    if (index < count && !integer(index, UINT32_MAX, &value)) return false;
    *out = static_cast<uint32_t>(value);
    return true;
  }
  bool answer(YLValue value) const {
    *result = value;
    return true;
  }
  // Answers with the receiver, which lets a script chain configuration calls.
  bool itself() const { return answer(yl_value_copy(*self)); }
  bool mutable_state() const { return qws_configuration_mutable(client, error); }
  bool flow() const { return client->flow_control; }
  bool flow_limit() const { return config_error(error, kFlowLimit); }
  // Also used by qarvi_websocket_invoke for a method that failed without a record, so both paths
  // give the same message.
  bool incompatible() const {
    return qws_error_set(error, QARVI_WEBSOCKET_INVALID_ARGUMENT, 0, "QWS5001",
                         "WEBSOCKET method '%s' received incompatible arguments", name);
  }
  bool memory() const {
    return qws_error_set(error, QARVI_WEBSOCKET_OUT_OF_MEMORY, 0, "QWS5009",
                         "cannot complete WEBSOCKET method '%s'", name);
  }
};

// Header lines of the opening HTTP request end at CR LF, so a line break inside a value would
// start another line there.
bool no_line_breaks(const std::string& text) {
  return text.find_first_of("\r\n") == std::string::npos;
}

// Has no upper bound of its own: close has already limited the code to 65535. For example 1000 and
// 3000 pass, while 999, 1006 and 2999 are refused. 1005 and 1006 are reserved by the protocol for
// local reports and must not be sent in a close frame.
bool close_code_allowed(uint64_t code) {
  return !(code < 1000 || code == 1004 || code == 1005 || code == 1006 || (code >= 1016 && code <= 2999));
}

// ---- Methods -----------------------------------------------------------------------------------

bool set_url(const Call& call) {
  if (call.count != 1 || !call.is(0, YL_VALUE_STRING)) return false;
  const std::string url = call.text(0);
  if (!call.mutable_state()) return false;
  if (call.flow() && url.size() > kFlowUrl) return call.flow_limit();
  // Parsing serves only as a check; the parts are dropped and the text is kept. Since the client
  // is written last, a refused URL leaves the former one in place. An empty text skips the parser
  // and clears the URL.
  QarviWebSocketUrl parsed;
  if (!url.empty() && !qws_url_parse(url, &parsed, call.error)) return false;
  call.client->url = url;
  return call.itself();
}

bool set_protocols(const Call& call) {
  if (call.count != 1 || !call.is(0, YL_VALUE_STRING)) return false;
  const std::string list = call.text(0);
  // A list with a line break fails without a record, so the caller sees the message about
  // incompatible arguments.
  if (!no_line_breaks(list) || !call.mutable_state()) return false;
  if (call.flow() && list.size() > kFlowProtocols) return call.flow_limit();
  call.client->subprotocols = list;
  return call.itself();
}

// The common end of the header setters. Each step runs only if the one before succeeded, so the
// receiver is returned only after the header was accepted.
bool set_header(const Call& call, const std::string& name, const std::string& value) {
  return call.mutable_state() && qws_set_header_internal(call.client, name, value, call.error) &&
         call.itself();
}

bool set_header_method(const Call& call) {
  if (call.count != 2 || !call.is(0, YL_VALUE_STRING) || !call.is(1, YL_VALUE_STRING)) return false;
  return set_header(call, call.text(0), call.text(1));
}

// SetBearerToken, SetFeedToken, SetApiKey: a token and an optional header name.
bool set_token(const Call& call, const char* default_header, const char* prefix) {
  if (call.count < 1 || call.count > 2 || !call.is(0, YL_VALUE_STRING) ||
      (call.count == 2 && !call.is(1, YL_VALUE_STRING)))
    return false;
  const std::string token = call.text(0);
  const std::string header = call.count == 2 ? call.text(1) : default_header;
  // set_header tests this again, but testing here first lets a client that may not be changed
  // report that, and not a length limit.
  if (!call.mutable_state()) return false;
  if (call.flow() && (token.size() > kFlowToken || header.size() > kFlowName)) return call.flow_limit();
  return set_header(call, header, prefix + token);
}

bool set_basic_auth(const Call& call) {
  if (call.count != 2 || !call.is(0, YL_VALUE_STRING) || !call.is(1, YL_VALUE_STRING)) return false;
  // Basic authentication joins user and password with a colon before the base64 step, so the limit
  // below is measured on the joined, unencoded bytes.
  const std::string credentials = call.text(0) + ":" + call.text(1);
  if (!call.mutable_state()) return false;
  if (call.flow() && credentials.size() > kFlowCredentials) return call.flow_limit();
  const auto* bytes = reinterpret_cast<const uint8_t*>(credentials.data());
  return set_header(call, "Authorization", "Basic " + qws_base64(bytes, credentials.size()));
}

bool set_cookie(const Call& call) {
  if (call.count != 1 || !call.is(0, YL_VALUE_STRING)) return false;
  return set_header(call, "Cookie", call.text(0));
}

bool remove_header(const Call& call) {
  if (call.count != 1 || !call.is(0, YL_VALUE_STRING)) return false;
  const std::string name = call.text(0);
  if (!call.mutable_state()) return false;
  auto& headers = call.client->headers;
  // Header names match without regard to case. The loop returns straight after erase because the
  // iterator is no longer valid then. The answer is TRUE for a removed header and FALSE when none
  // matched, not the receiver as with the setters.
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (qws_iequal(it->name, name.c_str())) {
      headers.erase(it);
      return call.answer(yl_value_logical(true));
    }
  }
  return call.answer(yl_value_logical(false));
}

bool set_query_parameter(const Call& call) {
  if (call.count != 2 || !call.is(0, YL_VALUE_STRING) || !call.is(1, YL_VALUE_STRING)) return false;
  const std::string name = call.text(0);
  const std::string value = call.text(1);
  if (!call.mutable_state()) return false;
  if (name.empty() || !no_line_breaks(name) || !no_line_breaks(value) ||
      (call.flow() && (name.size() > kFlowName || value.size() > kFlowValue)))
    return call.memory();
  auto& query = call.client->query;
  // Parameter names are compared exactly, unlike header names, so "Id" and "id" are two
  // parameters. A known name gets its new value in place and keeps its position.
  for (QarviWebSocketPair& parameter : query) {
    if (parameter.name == name) {
      parameter.value = value;
      return call.itself();
    }
  }
  // Tested after the search, so that a client already holding 32 parameters can still replace the
  // value of one of them.
  if (call.flow() && query.size() >= kFlowCount) return call.memory();
  query.push_back({name, value});
  return call.itself();
}

bool remove_query_parameter(const Call& call) {
  if (call.count != 1 || !call.is(0, YL_VALUE_STRING)) return false;
  const std::string name = call.text(0);
  if (!call.mutable_state()) return false;
  auto& query = call.client->query;
  // Uses the same exact comparison as set_query_parameter, which keeps names unique, so stopping
  // at the first match is enough.
  for (auto it = query.begin(); it != query.end(); ++it) {
    if (it->name == name) {
      query.erase(it);
      return call.answer(yl_value_logical(true));
    }
  }
  return call.answer(yl_value_logical(false));
}

// The list is a template argument, a pointer to the member, so each use gives a plain function
// that fits the method table. Headers and query parameters have the same vector type and can share
// this body.
template <std::vector<QarviWebSocketPair> QarviWebSocketClient::*list>
bool clear_list(const Call& call) {
  if (call.count != 0 || !call.mutable_state()) return false;
  (call.client->*list).clear();
  return call.itself();
}

// Does not ask mutable_state, so the settings can be changed after connecting; the lock guards the
// three writes for that reason. Omitted arguments keep their former values, and a delay of 0 is
// stored as given, while copy_settings turns 0 into 1000.
bool set_reconnect(const Call& call) {
  uint64_t delay = 0;
  uint64_t attempts = 0;
  if (call.count < 1 || call.count > 3 || !call.is(0, YL_VALUE_LOGICAL) ||
      (call.count >= 2 && !call.integer(1, UINT32_MAX, &delay)) ||
      (call.count == 3 && !call.integer(2, UINT32_MAX, &attempts)))
    return false;
  {
    QwsLock guard(call.client);
    call.client->reconnect = call.args[0].as.logical != 0;
    if (call.count >= 2) call.client->reconnect_delay_ms = static_cast<uint32_t>(delay);
    if (call.count == 3) call.client->max_reconnect_attempts = static_cast<uint32_t>(attempts);
  }
  return call.itself();
}

// Reports wrong arguments itself, because qarvi_websocket_invoke does not add that message for
// this method.
bool connect(const Call& call) {
  if (call.count > 1 || (call.count == 1 && !call.is(0, YL_VALUE_STRING))) return call.incompatible();
  if (call.count == 1) {
    const std::string url = call.text(0);
    if (!call.mutable_state()) return false;
    if (call.flow() && url.size() > kFlowUrl) return call.flow_limit();
    QarviWebSocketUrl parsed;
    if (!qws_url_parse(url, &parsed, call.error)) return false;
    // Stored before connecting, so a URL given to Connect stays set even when qws_connect then
    // fails. Unlike SetUrl, an empty text is passed to the parser here.
    call.client->url = url;
  }
  return qws_connect(call.client, call.error) && call.answer(yl_value_logical(true));
}

// Close() gives code 1000, an empty reason and 3000 ms. Close(0, "bye", 0) gives code 1000, "bye"
// and 2500 ms, because an explicit 0 for the time-out is replaced by a different value than an
// omitted one.
bool close(const Call& call) {
  uint64_t code = 1000;
  uint64_t timeout = kDefaultCloseTimeoutMs;
  if (call.count > 3 || (call.count >= 1 && !call.integer(0, 65535, &code)) ||
      (call.count >= 2 && !call.is(1, YL_VALUE_STRING)) ||
      (call.count == 3 && !call.integer(2, UINT32_MAX, &timeout)))
    return false;
  // Must come before the range check, which refuses 0.
  if (code == 0) code = 1000;
  if (!close_code_allowed(code))
    return qws_error_set(call.error, QARVI_WEBSOCKET_INVALID_ARGUMENT, 0, "QWS5001",
                         "invalid WebSocket close code %u", static_cast<unsigned>(code));
  const std::string reason = call.count >= 2 ? call.text(1) : std::string();
  // The limit counts bytes, not characters: 62 two-byte characters make 124 bytes and are refused.
  // The protocol also requires the reason to be UTF-8.
  if (reason.size() > kReasonMax ||
      !qws_utf8_valid(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()))
    return qws_error_set(call.error, QARVI_WEBSOCKET_INVALID_ARGUMENT, 0, "QWS5001",
                         "WebSocket close reason must be valid UTF-8 and at most 123 bytes");
  if (timeout == 0) timeout = 2500;
  return qws_close(call.client, static_cast<uint16_t>(code), reason, static_cast<uint32_t>(timeout),
                   call.error) &&
         call.answer(yl_value_logical(true));
}

// The opcode is the WebSocket frame type: 1 text, 2 binary, 9 ping. The payload comes either as
// bytes or as a script array; the other one is empty or null. TRUE means that qws_queue_outgoing
// accepted the message, not that the peer has received it.
bool send(const Call& call, uint32_t opcode, const std::string& bytes, const YLValue* array) {
  return qws_queue_outgoing(call.client, opcode, bytes, array, call.error) &&
         call.answer(yl_value_logical(true));
}

bool send_text(const Call& call) {
  if (call.count != 1 || !call.is(0, YL_VALUE_STRING)) return false;
  return send(call, 1, call.text(0), nullptr);
}

// Takes a value of any kind and leaves it to the encoder to refuse what JSON cannot express; the
// encoder's message is then copied into the error before it is freed.
bool send_json(const Call& call) {
  if (call.count != 1) return false;
  char* text = nullptr;
  char* message = nullptr;
  if (!yl_json_encode_value(&call.args[0], &text, &message)) {
    qws_error_set(call.error, QARVI_WEBSOCKET_INVALID_ARGUMENT, 0, "QWS5001",
                  "cannot encode WebSocket JSON message: %s", message != nullptr ? message : "JSON error");
    std::free(message);
    return false;
  }
  std::string json;
  // The copy may throw, and the encoder's text would leak without this block. The exception goes
  // on to qarvi_websocket_invoke, which turns it into the out-of-memory error.
  try {
    json = text;
  } catch (...) {
    std::free(text);
    throw;
  }
  std::free(text);
  return send(call, 1, json, nullptr);
}

bool send_binary(const Call& call) {
  if (call.count != 1 || !call.is(0, YL_VALUE_ARRAY)) return false;
  return send(call, 2, std::string(), &call.args[0]);
}

bool ping(const Call& call) {
  if (call.count > 1 || (call.count == 1 && !call.is(0, YL_VALUE_STRING))) return false;
  const std::string payload = call.count == 1 ? call.text(0) : std::string();
  // 125 bytes is the protocol's limit for the payload of a control frame.
  if (payload.size() > 125) return false;
  return send(call, 9, payload, nullptr);
}

// Only reports whether an event is queued and takes none. The answer is read from the queue and
// not from the outcome of the wait, so waking with nothing queued gives FALSE. With time-out 0 it
// tests the queue at once.
bool wait(const Call& call) {
  uint32_t timeout = 0;
  if (call.count > 1 || !call.timeout(0, &timeout)) return false;
  QwsLock guard(call.client);
  if (timeout > 0 && call.client->events.empty())
    yl_platform_condition_wait_ms(call.client->condition, call.client->lock, timeout);
  return call.answer(yl_value_logical(!call.client->events.empty()));
}

bool receive(const Call& call, int filter) {
  uint32_t timeout = 0;
  if (call.count > 1 || !call.timeout(0, &timeout)) return false;
  return qws_receive_event(call.client, timeout, filter, call.result, call.error);
}

// The "text" of a taken text event, or NULL.
bool receive_text(const Call& call) {
  if (!receive(call, QWS_EVENT_TEXT)) return false;
  // The event is moved out and the result set to NULL first, so an absent event or one without a
  // "text" entry leaves a NULL answer and still counts as success.
  YLValue event = *call.result;
  *call.result = yl_value_null();
  if (event.kind == YL_VALUE_MAP) {
    const YLValue key = yl_value_string("text");
    const YLValue* text = yl_map_get(&event, &key);
    // Release needs a pointer that is not const, so the key is released through this second handle
    // to the same value.
    YLValue owned_key = key;
    yl_value_release(&owned_key);
    // Copied before the event is released, because the pointer leads into the event's map.
    if (text != nullptr) *call.result = yl_value_copy(*text);
  }
  yl_value_release(&event);
  return true;
}

bool receive_json(const Call& call) {
  if (!receive_text(call)) return false;
  // No text event was taken; NULL is passed on as a success and not treated as invalid JSON.
  if (call.result->kind != YL_VALUE_STRING) return true;
  YLValue text = *call.result;
  *call.result = yl_value_null();
  const char* data = yl_value_string_data(&text);
  char* message = nullptr;
  // A NUL byte would end the text early; no JSON text holds one unescaped.
  const bool whole = std::strlen(data) == yl_value_string_length(&text);
  const bool ok = whole && yl_json_decode_value(data, call.result, &message);
  // Released only after decoding, because data points into this text. The event has left the queue
  // by now, so a message that is not valid JSON cannot be received again.
  yl_value_release(&text);
  if (!ok) {
    qws_error_set(call.error, QARVI_WEBSOCKET_PROTOCOL_ERROR, 0, "QWS5005",
                  "WebSocket text message is not valid JSON: %s",
                  message != nullptr ? message : "JSON error");
    std::free(message);
  }
  return ok;
}

// Takes queued events without waiting until the queue is empty or the maximum is reached. Without
// an argument the maximum is practically unlimited; Drain(0) gives an empty array. If a step
// fails, the events already collected are released with the array and are lost to the script.
bool drain(const Call& call) {
  uint64_t maximum = UINT64_MAX;
  if (call.count > 1 || (call.count == 1 && !call.integer(0, INT64_MAX, &maximum))) return false;
  YLValue events = yl_value_array();
  for (uint64_t taken = 0; taken < maximum; ++taken) {
    YLValue event = yl_value_null();
    if (!qws_receive_event(call.client, 0, kQwsAnyEvent, &event, call.error)) {
      yl_value_release(&events);
      return false;
    }
    // A NULL event marks the empty queue and is not appended.
    if (event.kind == YL_VALUE_NULL) break;
    if (!yl_array_append(&events, event)) {
      yl_value_release(&events);
      return call.memory();
    }
  }
  return call.answer(events);
}

bool clear_messages(const Call& call) {
  if (call.count != 0) return false;
  {
    // qws_clear_events_locked expects its caller to hold the lock. The inner block gives it up
    // before the receiver is copied.
    QwsLock guard(call.client);
    qws_clear_events_locked(call.client);
  }
  return call.itself();
}

bool snapshot_method(const Call& call) {
  if (call.count != 0) return false;
  const YLValue map = snapshot(call.client);
  return map.kind == YL_VALUE_MAP ? call.answer(map) : call.memory();
}

using Method = bool (*)(const Call&);

struct MethodEntry {
  const char* name;
  Method method;
};

// Several names lead to one function, such as Close and Disconnect. The lambdas capture nothing,
// so they convert to plain function pointers; they add the header name and prefix, or the event
// filter, that the shared function needs.
constexpr MethodEntry kMethods[] = {
    {"SetUrl", set_url},
    {"SetProtocols", set_protocols},
    {"SetSubprotocols", set_protocols},
    {"SetHeader", set_header_method},
    {"RemoveHeader", remove_header},
    {"ClearHeaders", clear_list<&QarviWebSocketClient::headers>},
    {"SetBearerToken", [](const Call& call) { return set_token(call, "Authorization", "Bearer "); }},
    {"SetFeedToken", [](const Call& call) { return set_token(call, "x-feed-token", ""); }},
    {"SetApiKey", [](const Call& call) { return set_token(call, "x-api-key", ""); }},
    {"SetBasicAuth", set_basic_auth},
    {"SetCookie", set_cookie},
    {"SetQueryParameter", set_query_parameter},
    {"AddQueryParameter", set_query_parameter},
    {"RemoveQueryParameter", remove_query_parameter},
    {"ClearQueryParameters", clear_list<&QarviWebSocketClient::query>},
    {"SetReconnect", set_reconnect},
    {"Connect", connect},
    {"Close", close},
    {"Disconnect", close},
    {"SendText", send_text},
    {"SendJSON", send_json},
    {"SendBinary", send_binary},
    {"Ping", ping},
    {"Wait", wait},
    {"Receive", [](const Call& call) { return receive(call, kQwsAnyEvent); }},
    {"Poll", [](const Call& call) { return receive(call, kQwsAnyEvent); }},
    {"ReceiveText", receive_text},
    {"ReceiveJSON", receive_json},
    {"Drain", drain},
    {"ClearMessages", clear_messages},
    {"Snapshot", snapshot_method},
};

// Case does not matter in method names, so two entries must not differ in case alone: the first
// would hide the second.
const MethodEntry* find_method(const char* name) {
  const std::string wanted(name);
  for (const MethodEntry& entry : kMethods)
    if (qws_iequal(wanted, entry.name)) return &entry;
  return nullptr;
}

// ---- Creation ----------------------------------------------------------------------------------

bool spec_valid(const QarviWebSocketSpec* settings) {
  return settings->struct_size >= QARVI_WEBSOCKET_SPEC_SIZE && settings->id != nullptr &&
         settings->id[0] != '\0' && settings->url != nullptr && settings->max_message_bytes >= 1 &&
         settings->max_message_bytes <= kMaxMessageBytes && settings->queue_limit >= 1 &&
         settings->queue_limit <= kMaxQueueLimit;
}

// Texts are copied, so the caller's settings need not outlive the call. A time-out or reconnect
// delay of 0 is replaced by its default, but 0 for the ping interval and the reconnect attempts is
// kept as it is.
void copy_settings(const QarviWebSocketSpec& settings, QarviWebSocketClient* c) {
  c->id = text_of(settings.id);
  c->url = text_of(settings.url);
  c->subprotocols = text_of(settings.subprotocols);
  c->auto_connect = settings.auto_connect != 0;
  c->verify_tls = settings.verify_tls != 0;
  c->ca_file = text_of(settings.ca_file);
  c->tls_server_name = text_of(settings.tls_server_name);
  c->client_certificate = text_of(settings.client_certificate);
  c->client_key = text_of(settings.client_key);
  c->connect_timeout_ms = settings.connect_timeout_ms != 0 ? settings.connect_timeout_ms : 10000;
  c->io_timeout_ms = settings.io_timeout_ms != 0 ? settings.io_timeout_ms : 30000;
  c->ping_interval_ms = settings.ping_interval_ms;
  c->max_message_bytes = settings.max_message_bytes;
  c->queue_limit = settings.queue_limit;
  c->reconnect = settings.reconnect != 0;
  c->reconnect_delay_ms = settings.reconnect_delay_ms != 0 ? settings.reconnect_delay_ms : 1000;
  c->max_reconnect_attempts = settings.max_reconnect_attempts;
}

void free_client(void* payload, void* user_data) {
  qws_client_finalizer(payload, user_data);
}

// A failure as the family's record: the code (empty: the family's default) and the message.
void report(const QarviWebSocketError& error, YLValueFamilyError* out) {
  // The message is passed through "%s", so percent signs in it are not read as format directives.
  // Without a message the name of the status is shown.
  yl_value_family_error_set(
      out, error.code[0] != '\0' ? error.code : nullptr, "%s",
      error.message != nullptr ? error.message : qarvi_websocket_status_name(error.status));
}

uint32_t family_read(const YLValue* receiver, const char* name, YLValue* result, YLValueFamilyError* out) {
  QarviWebSocketError error;
  qarvi_websocket_error_init(&error);
  const bool ok = qarvi_websocket_get_member(receiver, name, result, &error);
  if (!ok) report(error, out);
  qarvi_websocket_error_free(&error);
  return ok ? YL_VALUE_FAMILY_ANSWERED : YL_VALUE_FAMILY_FAILED;
}

uint32_t family_call(YLExecutionContext* context, const YLValue* receiver, const char* name,
                     const YLValue* arguments, size_t argument_count, YLValue* result,
                     YLValueFamilyError* out) {
  QarviWebSocketError error;
  qarvi_websocket_error_init(&error);
  const bool ok = qarvi_websocket_invoke(context, receiver, name, arguments, argument_count, result, &error);
  // A failure without a code leaves the family's record untouched, so the default error of the
  // family applies; Connect relies on this.
  if (!ok && error.code[0] != '\0') report(error, out);
  qarvi_websocket_error_free(&error);
  return ok ? YL_VALUE_FAMILY_ANSWERED : YL_VALUE_FAMILY_FAILED;
}

constexpr const char* kFamilyTypes[] = {kClientType, nullptr};

}  // namespace

extern "C" {

// Connects the resource type name with the two adapters above. The QWS5010 pairs are the defaults
// for member reads and method calls that fail without a code of their own.
const YLValueFamily qarvi_websocket_value_family = {
    "WEBSOCKET",
    YL_VALUE_FAMILY_NATIVE_RESOURCES,
    kFamilyTypes,
    nullptr,
    family_read,
    family_call,
    {"QWS5010", "WebSocket member access failed"},
    {"QWS5010", "WebSocket method invocation failed"},
    nullptr,
};

// Gives settings that still lack an id, so spec_valid refuses them until the caller sets one.
// Texts become empty strings, not NULL, since the id and URL are checked for NULL. Certificate
// checking starts switched on, automatic connecting and reconnecting switched off.
void qarvi_websocket_spec_init(QarviWebSocketSpec* settings) {
  if (settings == nullptr) return;
  *settings = QarviWebSocketSpec{};
  settings->struct_size = QARVI_WEBSOCKET_SPEC_SIZE;
  settings->id = "";
  settings->url = "";
  settings->subprotocols = "";
  settings->verify_tls = 1;
  settings->ca_file = "";
  settings->tls_server_name = "";
  settings->client_certificate = "";
  settings->client_key = "";
  settings->connect_timeout_ms = 10000;
  settings->io_timeout_ms = 30000;
  settings->max_message_bytes = 8388608;
  settings->queue_limit = 1024;
  settings->reconnect_delay_ms = 1000;
}

const char* qarvi_websocket_status_name(uint32_t status) {
  static constexpr const char* kNames[] = {"ok",        "invalid_argument", "config_error",  "io_error",
                                           "tls_error", "protocol_error",   "not_connected", "queue_full",
                                           "timeout",   "out_of_memory",    "runtime_error"};
  // Names are indexed by status number, so their order must follow the status constants; 11 and
  // above give "unknown".
  return status < sizeof kNames / sizeof kNames[0] ? kNames[status] : "unknown";
}

uint32_t qarvi_websocket_abi_version(void) {
  return 0x10000u;
}

bool qarvi_websocket_abi_is_compatible(uint32_t version) {
  return version == 0x10000u;
}

bool qarvi_websocket_value_is(const YLValue* value) {
  return qws_from_value(value) != nullptr;
}

// Checks the settings and the URL before allocating anything. Until the runtime value exists this
// function owns the client and must delete it on failure; afterwards free_client does so for the
// runtime. autoConnect is only stored here, no connection is started.
YLValue qarvi_websocket_create(YLExecutionContext* context, const QarviWebSocketSpec* settings,
                               QarviWebSocketError* error) {
  qws_error_reset(error);
  if (context == nullptr || settings == nullptr || !spec_valid(settings))
    return invalid_spec(error), yl_value_null();
  if (settings->auto_connect != 0 && settings->url[0] == '\0')
    return config_error(error, "autoConnect requires a WebSocket URL"), yl_value_null();
  QarviWebSocketClient* client = nullptr;
  try {
    QarviWebSocketUrl parsed;
    if (settings->url[0] != '\0' && !qws_url_parse(settings->url, &parsed, error)) return yl_value_null();
    client = qws_client_new();
    if (client != nullptr) copy_settings(*settings, client);
  } catch (const std::bad_alloc&) {
    qws_client_delete(client);
    client = nullptr;
  }
  if (client == nullptr)
    return qws_error_set(error, QARVI_WEBSOCKET_OUT_OF_MEMORY, 0, "QWS5009",
                         "cannot allocate WebSocket client"),
           yl_value_null();
  const YLNativeResourceDescriptor descriptor{
      YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE, 0, kClientType, client, free_client, nullptr, 2, 0};
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLValue value = yl_native_resource_create(context, &descriptor, &status);
  // The client was not taken over, so it is deleted here. The runtime's status is kept as the
  // error's detail number and named in the message.
  if (value.kind != YL_VALUE_NATIVE_RESOURCE) {
    qws_client_delete(client);
    qws_error_set(error, QARVI_WEBSOCKET_RUNTIME_ERROR, static_cast<int32_t>(status), "QWS5010",
                  "cannot create WebSocket runtime value: %s", yl_runtime_status_name(status));
    return yl_value_null();
  }
  return value;
}

bool qarvi_websocket_get_member(const YLValue* value, const char* name, YLValue* result,
                                QarviWebSocketError* error) {
  // Set before any check, so the caller finds a valid NULL value in the result after a failure.
  if (result != nullptr) *result = yl_value_null();
  QarviWebSocketClient* client = qws_from_value(value);
  if (result == nullptr || client == nullptr || name == nullptr)
    return qws_error_set(error, QARVI_WEBSOCKET_INVALID_ARGUMENT, 0, "QWS5001",
                         "WEBSOCKET and member name are required");
  try {
    if (read_property(client, name, result)) return true;
  } catch (const std::bad_alloc&) {
    return qws_error_set(error, QARVI_WEBSOCKET_OUT_OF_MEMORY, 0, "QWS5009",
                         "cannot copy WEBSOCKET property '%s'", name);
  }
  return qws_error_set(error, QARVI_WEBSOCKET_INVALID_ARGUMENT, 0, "QWS5001",
                       "WEBSOCKET has no property '%s'", name);
}

bool qarvi_websocket_invoke(YLExecutionContext*, const YLValue* value, const char* name,
                            const YLValue* arguments, size_t argument_count, YLValue* result,
                            QarviWebSocketError* error) {
  if (result != nullptr) *result = yl_value_null();
  QarviWebSocketClient* client = qws_from_value(value);
  if (result == nullptr || client == nullptr || name == nullptr)
    return qws_error_set(error, QARVI_WEBSOCKET_INVALID_ARGUMENT, 0, "QWS5001",
                         "invalid WEBSOCKET method invocation");
  const MethodEntry* method = find_method(name);
  if (method == nullptr)
    return qws_error_set(error, QARVI_WEBSOCKET_INVALID_ARGUMENT, 0, "QWS5001",
                         "WEBSOCKET has no method '%s'", name);
  // A record left empty by a failing method means its arguments did not fit.
  QarviWebSocketError own;
  qarvi_websocket_error_init(&own);
  // Methods need a record to write to, and the test for an empty code below needs one to read, so
  // a local record stands in when the caller passes none. The reset keeps a code from an earlier
  // call from being taken for this one's.
  QarviWebSocketError* record = error != nullptr ? error : &own;
  qws_error_reset(record);
  // A null argument array counts as no arguments, whatever count was passed.
  const Call call{client, value, name, arguments, arguments != nullptr ? argument_count : 0, result, record};
  bool ok = false;
  try {
    ok = method->method(call);
  } catch (const std::bad_alloc&) {
    yl_value_release(result);
    call.memory();
  }
  // Connect on a connection under way fails with no record of its own: the family's default then.
  if (!ok && record->code[0] == '\0' && method->method != connect) call.incompatible();
  // A method may have stored a partial answer before it failed; none is handed to the caller.
  if (!ok) yl_value_release(result);
  qarvi_websocket_error_free(&own);
  return ok;
}

bool qarvi_websocket_set_flow_control(const YLValue* value, uint64_t receive_budget_bytes,
                                      uint64_t send_budget_bytes, bool reliable, QarviWebSocketError* error) {
  QarviWebSocketClient* c = qws_from_value(value);
  if (c == nullptr) return false;
  const uint64_t m = c->max_message_bytes;
  // With the default 8388608 message bytes and queue limit 1024, the reserve is (8388608 + 65536 +
  // 16384) * 8 = 67764224 bytes. The receive budget must then be at least 76152833, leaving one
  // largest message and one byte beyond the reserve, and the send budget at least 16777280.
  const uint64_t reserve = (m + 65536 + 16 * static_cast<uint64_t>(c->queue_limit)) * 8;
  bool fits = receive_budget_bytes <= kMaxBudget && send_budget_bytes <= kMaxBudget &&
              receive_budget_bytes >= reserve + m + 1 && send_budget_bytes >= 2 * m + 64 &&
              c->url.size() <= kFlowUrl && c->subprotocols.size() <= kFlowProtocols &&
              c->headers.size() <= kFlowCount && c->query.size() <= kFlowCount;
  // Headers and parameters set earlier were not limited, so each is measured now; otherwise a
  // client could enter flow control with values its setters would refuse.
  for (const auto* list : {&c->headers, &c->query})
    for (const QarviWebSocketPair& pair : *list)
      fits = fits && pair.name.size() <= kFlowName && pair.value.size() <= kFlowValue;
  QwsLock guard(c);
  // Flow control can start only on a client that was never started and has nothing queued, so the
  // byte counts need not account for earlier messages.
  fits = fits && !c->started && c->worker == nullptr && c->state == QWS_STATE_CLOSED && c->events.empty() &&
         c->sends.empty();
  if (!fits)
    return config_error(
        error,
        "flow control requires a new client, bounded headers and sufficient working/queue byte budgets");
  c->flow_control = true;
  c->receive_budget_bytes = receive_budget_bytes;
  c->receive_reserved_bytes = reserve;
  c->send_budget_bytes = send_budget_bytes;
  c->reliable = reliable;
  return true;
}

}  // extern "C"
