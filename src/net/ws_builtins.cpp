/* The WebSocket server built-ins: WSSERVER starts a loopback server from an options MAP, WSNEXT hands
 * the program its events as MAPs, WSAUTHORIZE ... WSINFO act on connections under the server's lock, and
 * WSFLOWCONTROL configures a WEBSOCKET client. Arguments are checked before the lock is taken. */
#include <cstring>
#include <string_view>

#include "builtins/core/library_groups.h"
#include "net/websocket_value.h"
#include "net/ws_frame.h"
#include "net/ws_server.h"
#include "net/ws_upgrade.h"
#include "runtime/builtin_catalog.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"

namespace {

// Every failure of the group: code and message, constant texts.
struct Failure {
  // The error record keeps these pointers rather than copies, so both texts must outlive the call.
  // String literals meet that; a message built in a local buffer would dangle as soon as the
  // built-in returned.
  const char* code;
  const char* message;
};

// Several failures share one code: QSV6001 covers most badly shaped arguments, QSV6004 calls from
// the wrong context or owner, QSV6005 connections that are gone or unusable, QSV6007 a full budget
// and QSV6009 resources or values that could not be made. Within one code only the message tells
// the cases apart.
constexpr Failure kNoSlot{"QSV6001", "Output slot required."};
constexpr Failure kInvalid{"QSV6001", "Invalid WebSocket operation or execution context."};
constexpr Failure kNotCurrent{"QSV6004", "WebSocket operation requires the currently entered owner context."};
constexpr Failure kServerArity{"QSV6001", "WSSERVER expects one options MAP."};
constexpr Failure kServerMap{"QSV6001", "WSSERVER expects a bounded MAP of documented options."};
constexpr Failure kServerOption{"QSV6002",
                                "Unknown, duplicate, invalid or inconsistent WebSocket server option."};
constexpr Failure kListener{"QSV6003",
                            "Cannot initialize loopback WebSocket listener; check port and resources."};
constexpr Failure kNoMemory{"QSV6009", "Cannot allocate WebSocket server."};
constexpr Failure kReactor{"QSV6009", "Cannot start WebSocket server reactor."};
constexpr Failure kCloseServer{"QSV6001", "WSCLOSE expects a server resource."};
constexpr Failure kCloseRefused{"QSV6004", "Cannot close server from this context."};
constexpr Failure kNotServer{"QSV6001", "Expected a WebSocket server resource."};
constexpr Failure kUnreachable{"QSV6004", "WebSocket server is closed or belongs to another runtime/thread."};
constexpr Failure kTimeout{"QSV6001", "WSNEXT timeout must be an INTEGER from 0 through 60000."};
constexpr Failure kEventValue{"QSV6009", "Cannot construct WebSocket event value."};
constexpr Failure kConnectionId{"QSV6001", "A positive INTEGER connection ID is required."};
constexpr Failure kAuthorizeArguments{
    "QSV6001", "WSAUTHORIZE expects connection, identity, expiry and optional subprotocol."};
constexpr Failure kRejectStatus{"QSV6001", "WSREJECT status must be 400, 401, 403, 404 or 429."};
constexpr Failure kSendBytes{"QSV6001", "WSSEND expects a bounded ARRAY of INTEGER bytes 0 through 255."};
constexpr Failure kSendTextString{"QSV6001", "WSSENDTEXT expects a STRING."};
constexpr Failure kSendTextContent{"QSV6001", "Text must be valid UTF-8 within the message limit."};
constexpr Failure kCloseArguments{"QSV6001", "Invalid WebSocket close code or UTF-8 reason."};
constexpr Failure kRevokeIdentity{"QSV6001", "WSREVOKE expects a nonempty identity."};
constexpr Failure kInfoArguments{"QSV6001", "WSINFO expects a server and optional connection ID."};
constexpr Failure kInfoValue{"QSV6009", "Cannot construct server information."};
constexpr Failure kInfoGone{"QSV6005", "Connection is no longer available."};
constexpr Failure kUnavailable{"QSV6005", "Connection is unavailable for this operation."};
constexpr Failure kExpiry{"QSV6006", "Authorization expiry is outside the permitted future lifetime."};
constexpr Failure kSubprotocol{
    "QSV6002", "Selected subprotocol was not offered or does not match the configured requirement."};
// Shares its code with kSendFull but gives different advice: an authorization can be retried once
// events are drained, while a send may also be waiting for the peer. ws_connection picks between
// the two.
constexpr Failure kAuthorizeFull{"QSV6007", "Server buffer budget is full; retry after draining events."};
constexpr Failure kSendFull{"QSV6007", "Server buffer budget is full; retry after peer/event progress."};
constexpr Failure kFlowArguments{
    "QSV6001",
    "WSFLOWCONTROL expects client, bounded receive/send bytes and optional LOGICAL reliable mode."};
constexpr Failure kFlowRefused{
    "QSV6002", "Flow control requires a new disconnected client and budgets covering its maximum message."};

// One call: the context, the lent arguments, the result slot and the error record.
struct Call {
  // Filled from the current context when the caller passes null, so the built-ins find it non-null
  // and equal to the entered one.
  YLExecutionContext* context;
  uint32_t id;
  const YLValue* arguments;
  // At least 1 by the time dispatch runs, which is why arguments[0] is read without a check of its
  // own. Each further index needs a count check first.
  size_t count;
  // Not null even when the caller gave no slot: it then points at a local NULL value, so fail can
  // release it without a test.
  YLValue* result;
  QarviBuiltinError* error;
};

// Releases whatever the slot holds before recording the failure, so a failed call leaves no value
// behind. Returning false lets callers write the failure and the return as one statement.
bool fail(const Call& call, const Failure& failure) {
  yl_value_release(call.result);
  call.error->code = failure.code;
  call.error->message = failure.message;
  return false;
}

// Overwrites the slot without releasing it, which relies on the slot still being NULL from the
// start of the call. The reference held by the value passes to the caller, so it must not be
// released here or afterwards.
bool succeed(const Call& call, YLValue value) {
  *call.result = value;
  return true;
}

// The server's lock for the scope of a built-in.
class ServerLock {
 public:
  // Blocks until the lock is free; the destructor then unlocks on each way out, including the
  // early failure returns. Pointers to events and connections obtained under the lock must not be
  // used once this object is gone.
  explicit ServerLock(QarviWsServer* server) : server_(server) { yl_platform_mutex_lock(server_->lock); }
  ~ServerLock() { yl_platform_mutex_unlock(server_->lock); }
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;

 private:
  QarviWsServer* server_;
};

// ---- Argument shapes ----------------------------------------------------------------------------

bool is_integer_in(const YLValue& value, int64_t low, int64_t high) {
  return value.kind == YL_VALUE_INTEGER && value.as.integer >= low && value.as.integer <= high;
}

// The view borrows the STRING's bytes and must not outlive the value. The caller must already know
// that the kind is STRING.
std::string_view text_of(const YLValue& value) {
  return {yl_value_string_data(&value), yl_value_string_length(&value)};
}

// A STRING of `low` to `high` bytes without NUL.
bool is_text(const YLValue& value, size_t low, size_t high) {
  // The NUL rule matters because many of these texts are later passed on as plain C strings: a
  // text with an inner NUL would be checked at its full length but used only up to that NUL.
  if (value.kind != YL_VALUE_STRING) return false;
  const std::string_view text = text_of(value);
  return text.size() >= low && text.size() <= high && text.find('\0') == std::string_view::npos;
}

bool is_utf8(std::string_view text) {
  return qsv_utf8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Compares the resource's type name, so a value without one, or a resource of another type, is
// refused before its payload is cast to QarviWsServer.
bool is_server_value(const YLValue& value) {
  const char* type = yl_native_resource_type_name(&value);
  return type != nullptr && std::strcmp(type, QSV_SERVER_TYPE_NAME) == 0;
}

// ---- WSSERVER options --------------------------------------------------------------------------

enum class OptionKind { kU32, kU64, kPath, kOrigin, kSubprotocol };

// One row of the option table. The kind must agree with the type of the field at the offset: a
// kU64 row on a 32-bit field would write eight bytes and spoil the field after it.
struct Option {
  const char* name;
  OptionKind kind;
  int64_t low;
  // For numbers this is the largest value, for texts the greatest length in bytes. A text field
  // therefore needs room for high + 1 bytes, since apply_option adds a NUL.
  int64_t high;
  size_t offset; /* of the setting in QarviWsSettings */
};

#define QSV_OPTION(NAME, KIND, LOW, HIGH, FIELD) \
  { NAME, KIND, LOW, HIGH, offsetof(QarviWsSettings, FIELD) }
// A new option needs a row here and a default in qsv_settings_defaults. Limits of kU32 rows must
// fit 32 bits, as the value is narrowed after the range check: the largest, 604800000 ms, is seven
// days (7 x 86400000) and fits.
constexpr Option kOptions[] = {
    QSV_OPTION("Port", OptionKind::kU32, 0, 65535, port),
    QSV_OPTION("MaxConnections", OptionKind::kU32, 1, 64, max_connections),
    QSV_OPTION("MaxEvents", OptionKind::kU32, 1, 4096, max_events),
    QSV_OPTION("MaxMessageBytes", OptionKind::kU64, 1, 16777216, max_message_bytes),
    QSV_OPTION("MaxConnectionBytes", OptionKind::kU64, 16384, 67108864, max_connection_bytes),
    QSV_OPTION("MaxBufferedBytes", OptionKind::kU64, 65536, 268435456, max_buffered_bytes),
    QSV_OPTION("HandshakeTimeoutMs", OptionKind::kU32, 100, 30000, handshake_timeout_ms),
    QSV_OPTION("IdleTimeoutMs", OptionKind::kU32, 100, 3600000, idle_timeout_ms),
    QSV_OPTION("PingIntervalMs", OptionKind::kU32, 0, 3600000, ping_interval_ms),
    QSV_OPTION("PingTimeoutMs", OptionKind::kU32, 100, 3600000, ping_timeout_ms),
    QSV_OPTION("MaxAuthLifetimeMs", OptionKind::kU32, 100, 604800000, max_auth_lifetime_ms),
    QSV_OPTION("Path", OptionKind::kPath, 1, QSV_PATH_MAX, path),
    QSV_OPTION("Origin", OptionKind::kOrigin, 0, QSV_ORIGIN_MAX, origin),
    QSV_OPTION("Subprotocol", OptionKind::kSubprotocol, 0, QSV_SUBPROTOCOL_MAX, subprotocol),
};
#undef QSV_OPTION
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];
// One more than the 14 rows of the table. A MAP of 15 entries passes this size test but still
// fails in read_options, because at least one entry must then be unknown or a repeat; 16 entries
// are turned away as kServerMap without being read.
constexpr size_t kMaxOptionEntries = 15;
constexpr size_t kMaxOptionName = 64;

bool text_option_valid(OptionKind kind, std::string_view text) {
  switch (kind) {
    case OptionKind::kPath:
      // front() needs a nonempty text, which the Path row's lower limit of 1 ensures before this
      // is called. The explicit length 6 covers the six characters '?', '#', space, CR, LF and
      // TAB, so "/chat" passes and "/chat?x=1" does not.
      return text.front() == '/' &&
             text.find_first_of(std::string_view("?# \r\n\t", 6)) == std::string_view::npos;
    case OptionKind::kOrigin:
      // A line break would end the header line if the value were compared with or written into
      // HTTP headers. An empty origin is accepted, as its row starts at 0.
      return text.find_first_of("\r\n") == std::string_view::npos;
    case OptionKind::kSubprotocol:
      return text.empty() || qsv_token(text.data(), text.size());
    default:
      return false;
  }
}

// Stores one option's value into the settings; false for the wrong type or range.
bool apply_option(const Option& option, const YLValue& value, QarviWsSettings* settings) {
  // Addresses the field by its byte offset, so one function serves all rows. The numbers below are
  // written with memcpy because the field is known here only as raw bytes.
  char* field = reinterpret_cast<char*>(settings) + option.offset;
  if (option.kind == OptionKind::kU32 || option.kind == OptionKind::kU64) {
    if (!is_integer_in(value, option.low, option.high)) return false;
    if (option.kind == OptionKind::kU32) {
      const uint32_t number = static_cast<uint32_t>(value.as.integer);
      std::memcpy(field, &number, sizeof number);
    } else {
      const uint64_t number = static_cast<uint64_t>(value.as.integer);
      std::memcpy(field, &number, sizeof number);
    }
    return true;
  }
  // The length is checked before the copy, which keeps the text and its closing NUL within the
  // field. With a limit of N, a text of N bytes fills positions 0 to N-1 and the NUL goes to
  // position N.
  if (!is_text(value, static_cast<size_t>(option.low), static_cast<size_t>(option.high))) return false;
  const std::string_view text = text_of(value);
  if (!text_option_valid(option.kind, text)) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

// Takes the MAP's entries in order into the settings: each a known name, at most once, of its type and
// range; then the budget rules between them.
bool read_options(const YLValue& map, QarviWsSettings* settings) {
  // Indexed by table row and not by MAP key. Names match without regard to ASCII case, so "Port"
  // and "port" can be two distinct keys of the MAP yet lead to the same row; the second one is
  // refused instead of silently winning.
  bool seen[kOptionCount] = {};
  const size_t count = yl_map_count(&map);
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(&map, i);
    // A key that holds a NUL must be refused here, since the comparison below reads the name as a
    // C string and would see only its first part.
    if (entry == nullptr || !is_text(entry->key, 1, kMaxOptionName)) return false;
    const char* name = yl_value_string_data(&entry->key);
    size_t index = 0;
    while (index < kOptionCount && !yl_ascii_iequal(name, kOptions[index].name)) ++index;
    if (index == kOptionCount || seen[index]) return false;
    seen[index] = true;
    // On failure the settings may already hold the values of earlier entries. The caller has to
    // discard them, as ws_server does by returning before the server is started.
    if (!apply_option(kOptions[index], entry->value, settings)) return false;
  }
  // Runs last because it relates settings to each other. It also sees the defaults of options the
  // MAP left out, so a value that is within its own range can still be refused against a default.
  return qsv_settings_consistent(settings);
}

bool ws_server(const Call& call) {
  if (call.count != 1) return fail(call, kServerArity);
  QarviWsSettings settings;
  // The defaults go in before the MAP is read, so an empty MAP starts a server with defaults alone
  // and each entry replaces one of them.
  qsv_settings_defaults(&settings);
  const YLValue& options = call.arguments[0];
  if (options.kind != YL_VALUE_MAP || yl_map_count(&options) > kMaxOptionEntries)
    return fail(call, kServerMap);
  if (!read_options(options, &settings)) return fail(call, kServerOption);
  YLValue value = yl_value_null();
  // The start result separates lack of memory, a listener that could not be set up and a reactor
  // that did not start. Only QSV_START_OK hands the value on; the reactor case leaves the switch
  // and shares the final return.
  switch (qsv_server_start(call.context, &settings, &value)) {
    case QSV_START_OK:
      return succeed(call, value);
    case QSV_START_NO_MEMORY:
      return fail(call, kNoMemory);
    case QSV_START_LISTENER:
      return fail(call, kListener);
    case QSV_START_REACTOR:
      break;
  }
  return fail(call, kReactor);
}

// ---- Result MAPs ------------------------------------------------------------------------------------

// Builds a MAP entry by entry; once one entry cannot be stored the MAP is given up.
class MapBuilder {
 public:
  MapBuilder() : map_(yl_value_map()) {}
  // Frees a MAP that was not taken, together with the entries already stored. After take the
  // member is NULL, so the MAP handed out is not released a second time.
  ~MapBuilder() { yl_value_release(&map_); }
  MapBuilder(const MapBuilder&) = delete;
  MapBuilder& operator=(const MapBuilder&) = delete;

  // Takes over the value in either case: it goes to yl_map_set, or is released here once the
  // builder has failed. A chain can therefore go on after a failure without leaking the values
  // still being made.
  MapBuilder& add(const char* key, YLValue value) {
    // A NULL value is read as a failed allocation, because the value makers in this group return
    // NULL for that. An entry that should really be NULL cannot be stored this way; it would make
    // the whole MAP fail.
    if (ok_ && value.kind == YL_VALUE_NULL) ok_ = false;
    if (ok_) {
      ok_ = yl_map_set(&map_, yl_value_string(key), value);
    } else {
      yl_value_release(&value);
    }
    return *this;
  }
  MapBuilder& integer(const char* key, uint64_t number) {
    // A number above INT64_MAX would turn negative in the INTEGER, so this suits counters, sizes
    // and times that stay below it.
    return add(key, yl_value_integer(static_cast<int64_t>(number)));
  }
  MapBuilder& text(const char* key, const char* value) { return add(key, yl_value_string(value)); }

  // The finished MAP (one reference), or NULL when an entry failed.
  YLValue take() {
    // A partly built MAP is not handed out: the caller gets either all entries or NULL, and the
    // destructor frees the rest.
    if (!ok_) return yl_value_null();
    const YLValue map = map_;
    map_ = yl_value_null();
    return map;
  }

 private:
  YLValue map_;
  bool ok_ = true;
};

// The names stand in the order of QarviWsEventKind, so a reordered enum needs a reordered list. A
// kind past the end becomes "error", which agrees with the default branch of event_map.
const char* event_name(QarviWsEventKind kind) {
  static constexpr const char* kNames[] = {"request", "connected", "text", "binary", "closed", "error"};
  return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "error";
}

YLValue byte_array(const uint8_t* bytes, size_t length) {
  YLValue array = yl_value_array();
  // A length of 0 skips the reservation and yields an empty ARRAY, not NULL. An empty binary
  // message thus becomes a proper event with Size 0, while NULL is left to mean that memory ran
  // out.
  if (length > 0 && !yl_array_reserve(&array, length)) {
    yl_value_release(&array);
    return yl_value_null();
  }
  for (size_t i = 0; i < length; ++i) {
    if (!yl_array_append(&array, yl_value_integer(bytes[i]))) {
      yl_value_release(&array);
      return yl_value_null();
    }
  }
  return array;
}

// Must be called under the server's lock, since it reads the queued event and the settings in
// place. The first five entries are the same for each kind; the switch adds those that belong to
// one kind.
YLValue event_map(const QarviWsServer& server, const QarviWsEvent& event) {
  MapBuilder map;
  map.text("Event", event_name(event.kind))
      .integer("ConnectionId", event.connection_id)
      .integer("Timestamp", event.timestamp_ms)
      .text("Identity", event.identity)
      .integer("ExpiresAt", event.expires_at);
  switch (event.kind) {
    case QSV_EVENT_REQUEST:
      map.text("Path", server.settings.path)
          .add("Headers", qsv_headers_map(event.payload, event.payload_length))
          .text("RemoteAddress", QSV_ADDRESS);
      break;
    case QSV_EVENT_CONNECTED:
      map.text("Subprotocol", event.subprotocol);
      break;
    case QSV_EVENT_TEXT:
    case QSV_EVENT_BINARY: {
      const char* bytes = reinterpret_cast<const char*>(event.payload);
      // The length is passed explicitly, so a NUL inside a text message does not cut it short.
      // Size counts bytes: the two-letter text "é!" in UTF-8 gives 3.
      map.add("Data", event.kind == QSV_EVENT_TEXT ? yl_value_string_n(bytes, event.payload_length)
                                                   : byte_array(event.payload, event.payload_length))
          .integer("Size", event.payload_length);
      break;
    }
    default:
      // Closed and error events both carry a code and a reason; only a closed one also says
      // whether the close was clean.
      map.integer("Code", event.code).text("Reason", event.reason);
      if (event.kind == QSV_EVENT_CLOSED) map.add("Clean", yl_value_logical(event.clean != 0));
      break;
  }
  return map.take();
}

// The caller holds the lock throughout, so the counters belong to one moment and can be compared
// with each other.
YLValue server_info_map(const QarviWsServer& server) {
  MapBuilder map;
  map.integer("Port", server.port)
      .integer("Connections", qsv_connections_in_use(&server))
      .integer("PendingEvents", server.pending_events)
      .integer("BufferedBytes", server.buffered_bytes)
      .integer("PeakBufferedBytes", server.peak_buffered_bytes)
      .integer("MaxBufferedBytes", server.settings.max_buffered_bytes)
      .integer("AcceptedConnections", server.accepted_connections)
      .integer("AuthorizedConnections", server.authorized_connections)
      .integer("RejectedConnections", server.rejected_connections)
      .integer("ClosedConnections", server.closed_connections)
      .integer("ReceivedMessages", server.received_messages)
      .integer("QueuedMessages", server.queued_messages)
      .integer("ReceivedBytes", server.received_bytes)
      .integer("QueuedBytes", server.queued_bytes)
      .integer("PressureCount", server.pressure_count)
      .integer("DroppedEvents", 0)
      .text("Address", QSV_ADDRESS)
      .text("Path", server.settings.path);
  return map.take();
}

YLValue connection_info_map(const QarviWsConnection& connection) {
  MapBuilder map;
  map.integer("ConnectionId", connection.id)
      .text("State", qsv_state_name(connection.state))
      .text("Identity", connection.identity)
      .integer("ExpiresAt", connection.expires_at)
      .integer("BufferedBytes", connection.buffered_bytes)
      .integer("QueuedSendBytes", connection.queued_send_bytes);
  return map.take();
}

// ---- Built-ins on a server ------------------------------------------------------------------------

bool ws_next(const Call& call, QarviWsServer* server) {
  if (call.count > 2) return fail(call, kInvalid);
  uint32_t timeout = 0;
  if (call.count == 2) {
    if (!is_integer_in(call.arguments[1], 0, 60000)) return fail(call, kTimeout);
    timeout = static_cast<uint32_t>(call.arguments[1].as.integer);
  }
  ServerLock lock(server);
  // The wait is bounded by the timeout in milliseconds, at most 60000; with no second argument it
  // is 0.
  const QarviWsEvent* event = qsv_event_wait(server, timeout);
  // No event in time is a success that leaves the slot NULL, so a program can tell an idle server
  // from a failed call.
  if (event == nullptr) return true;
  const YLValue map = event_map(*server, *event);
  if (map.kind == YL_VALUE_NULL) return fail(call, kEventValue);
  // The event leaves the queue only after its MAP is complete. If building the MAP fails, the
  // event stays at hand for a later WSNEXT; taking it first would lose it, and its payload could
  // be gone while still being copied.
  qsv_event_take(server);
  return succeed(call, map);
}

// Call this only for an outcome other than QSV_DONE, which would fall into the default and be
// reported as unavailable. The budget text is passed in because its advice depends on the
// built-in.
Failure outcome_failure(QsvOutcome outcome, const Failure& budget_full) {
  switch (outcome) {
    case QSV_EXPIRY_OUTSIDE:
      return kExpiry;
    case QSV_SUBPROTOCOL:
      return kSubprotocol;
    case QSV_BUDGET_FULL:
      return budget_full;
    default:
      return kUnavailable;
  }
}

// The checked arguments of a built-in on one connection, read before the lock is taken.
struct ConnectionRequest {
  uint64_t id = 0;
  // This view and the others borrow from the lent arguments, so the request must not be kept
  // beyond the call.
  std::string_view identity;
  std::string_view subprotocol;
  // Separates a subprotocol given as an empty STRING from one left out: the first reaches
  // qsv_authorize as an empty text, the second as a null pointer.
  bool has_subprotocol = false;
  uint64_t expires_at = 0;
  // Used when WSREJECT names no status, just as close code 1000, a normal closure, is used when
  // WSCLOSE names none.
  uint32_t status = 401;
  uint16_t close_code = 1000;
  std::string_view reason;
  std::string_view message; /* WSSENDTEXT's text */
};

bool authorize_arguments(const Call& call, ConnectionRequest* request) {
  if (call.count < 4 || call.count > 5) return false;
  const YLValue& identity = call.arguments[2];
  if (!is_text(identity, 1, QSV_IDENTITY_MAX) || !is_utf8(text_of(identity))) return false;
  // Only the sign is checked here. Whether the expiry lies within the permitted lifetime is
  // decided by qsv_authorize, which answers QSV_EXPIRY_OUTSIDE.
  if (!is_integer_in(call.arguments[3], 1, INT64_MAX)) return false;
  request->identity = text_of(identity);
  request->expires_at = static_cast<uint64_t>(call.arguments[3].as.integer);
  if (call.count == 5) {
    const YLValue& subprotocol = call.arguments[4];
    if (!is_text(subprotocol, 0, QSV_SUBPROTOCOL_MAX)) return false;
    request->subprotocol = text_of(subprotocol);
    // An empty text is not a token, so it skips the token check and stays a permitted value.
    if (!request->subprotocol.empty() && !qsv_token(request->subprotocol.data(), request->subprotocol.size()))
      return false;
    request->has_subprotocol = true;
  }
  return true;
}

bool close_code_valid(int64_t code) {
  // The gaps hold codes that the WebSocket protocol reserves: 1005, 1006 and 1015 describe a
  // connection locally and must not be sent in a close frame. So 1000 and 4999 pass, while 1006
  // and 2000 fail. The upper limit also makes the later cast to 16 bits exact.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool close_arguments(const Call& call, ConnectionRequest* request) {
  // The connection ID is already checked, so two arguments mean a plain close with the default
  // code. A reason can only be given together with a code, as it is the fourth argument.
  if (call.count > 4) return false;
  if (call.count >= 3) {
    if (call.arguments[2].kind != YL_VALUE_INTEGER || !close_code_valid(call.arguments[2].as.integer))
      return false;
    request->close_code = static_cast<uint16_t>(call.arguments[2].as.integer);
  }
  if (call.count == 4) {
    const YLValue& reason = call.arguments[3];
    if (!is_text(reason, 0, QSV_REASON_MAX) || !is_utf8(text_of(reason))) return false;
    request->reason = text_of(reason);
  }
  return true;
}

bool bytes_valid(const YLValue& array, uint64_t limit) {
  if (array.kind != YL_VALUE_ARRAY) return false;
  const size_t count = yl_array_count(&array);
  // The count is compared with the limit before the elements are walked, so an oversized ARRAY
  // costs no loop. An empty ARRAY is valid and sends an empty message.
  if (count > limit) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!is_integer_in(*yl_array_at(&array, i), 0, 255)) return false;
  }
  return true;
}

// The built-in's own arguments; a failure names what was wrong.
const Failure* connection_arguments(const Call& call, const QarviWsServer& server,
                                    ConnectionRequest* request) {
  // The limit comes from this server's own settings, so the same message can be accepted by one
  // server and refused by another.
  const uint64_t limit = server.settings.max_message_bytes;
  switch (call.id) {
    case YL_BUILTIN_ID_WSAUTHORIZE:
      return authorize_arguments(call, request) ? nullptr : &kAuthorizeArguments;
    case YL_BUILTIN_ID_WSREJECT:
      if (call.count > 3) return &kInvalid;
      if (call.count == 3) {
        const YLValue& status = call.arguments[2];
        const bool known = status.kind == YL_VALUE_INTEGER &&
                           (status.as.integer == 400 || status.as.integer == 401 ||
                            status.as.integer == 403 || status.as.integer == 404 || status.as.integer == 429);
        if (!known) return &kRejectStatus;
        request->status = static_cast<uint32_t>(status.as.integer);
      }
      return nullptr;
    case YL_BUILTIN_ID_WSSEND:
      return call.count == 3 && bytes_valid(call.arguments[2], limit) ? nullptr : &kSendBytes;
    case YL_BUILTIN_ID_WSSENDTEXT:
      // Unlike the other texts, a message may contain NUL: is_text is not used, and the text is
      // passed on with its length.
      if (call.count != 3 || call.arguments[2].kind != YL_VALUE_STRING) return &kSendTextString;
      request->message = text_of(call.arguments[2]);
      return request->message.size() <= limit && is_utf8(request->message) ? nullptr : &kSendTextContent;
    default:
      // WSCLOSE is the built-in expected here. A new connection built-in needs its own case in
      // this switch and in the one in ws_connection, or it would be handled as a close.
      return close_arguments(call, request) ? nullptr : &kCloseArguments;
  }
}

// WSAUTHORIZE, WSREJECT, WSSEND, WSSENDTEXT and WSCLOSE of one connection.
bool ws_connection(const Call& call, QarviWsServer* server) {
  if (call.count < 2 || !is_integer_in(call.arguments[1], 1, INT64_MAX)) return fail(call, kConnectionId);
  ConnectionRequest request;
  request.id = static_cast<uint64_t>(call.arguments[1].as.integer);
  if (const Failure* failure = connection_arguments(call, *server, &request)) return fail(call, *failure);
  // The texts handed on below end in NUL: they are the bodies of the lent STRING arguments.
  ServerLock lock(server);
  // Programs hold an ID and not a pointer, so the connection is looked up anew for each call.
  // Lookup and action share one lock, which keeps the connection from changing between them.
  QarviWsConnection* connection = qsv_find_connection(server, request.id);
  if (connection == nullptr) return fail(call, kUnavailable);
  QsvOutcome outcome = QSV_UNAVAILABLE;
  Failure budget_full = kSendFull;
  switch (call.id) {
    case YL_BUILTIN_ID_WSAUTHORIZE:
      budget_full = kAuthorizeFull;
      outcome = qsv_authorize(server, connection, request.identity.data(), request.expires_at,
                              request.has_subprotocol ? request.subprotocol.data() : nullptr);
      break;
    case YL_BUILTIN_ID_WSREJECT:
      outcome = qsv_reject(server, connection, request.status);
      break;
    case YL_BUILTIN_ID_WSSEND:
      // The bytes are passed as the ARRAY itself with a null data pointer; WSSENDTEXT does the
      // reverse. The numbers 2 and 1 are WebSocket's opcodes for binary and text messages.
      outcome = qsv_send_message(server, connection, 2, nullptr, yl_array_count(&call.arguments[2]),
                                 &call.arguments[2]);
      break;
    case YL_BUILTIN_ID_WSSENDTEXT:
      outcome =
          qsv_send_message(server, connection, 1, reinterpret_cast<const uint8_t*>(request.message.data()),
                           request.message.size(), nullptr);
      break;
    default:
      // An empty reason is passed as null, so leaving it out and giving an empty STRING have the
      // same effect.
      outcome = qsv_close_connection(server, connection, request.close_code,
                                     request.reason.empty() ? nullptr : request.reason.data());
      break;
  }
  if (outcome != QSV_DONE) return fail(call, outcome_failure(outcome, budget_full));
  return succeed(call, yl_value_logical(true));
}

bool ws_revoke(const Call& call, QarviWsServer* server) {
  if (call.count != 2 || !is_text(call.arguments[1], 1, QSV_IDENTITY_MAX)) return fail(call, kRevokeIdentity);
  ServerLock lock(server);
  // The result is the count returned by qsv_revoke, not a LOGICAL, since one identity may be held
  // by several connections.
  const uint64_t closed = qsv_revoke(server, yl_value_string_data(&call.arguments[1]));
  return succeed(call, yl_value_integer(static_cast<int64_t>(closed)));
}

bool ws_info(const Call& call, QarviWsServer* server) {
  if (call.count > 2 || (call.count == 2 && !is_integer_in(call.arguments[1], 1, INT64_MAX)))
    return fail(call, kInfoArguments);
  ServerLock lock(server);
  YLValue map = yl_value_null();
  if (call.count == 1) {
    map = server_info_map(*server);
  } else {
    const QarviWsConnection* connection =
        qsv_find_connection(server, static_cast<uint64_t>(call.arguments[1].as.integer));
    // Has its own message because the ID was well formed; the connection may have ended since the
    // program learned it.
    if (connection == nullptr) return fail(call, kInfoGone);
    map = connection_info_map(*connection);
  }
  if (map.kind == YL_VALUE_NULL) return fail(call, kInfoValue);
  return succeed(call, map);
}

// ---- Without a server ------------------------------------------------------------------------------

// WSFLOWCONTROL switches a WEBSOCKET client that never connected to flow control with its byte budgets.
bool ws_flow_control(const Call& call) {
  constexpr int64_t kLow = 1024;
  constexpr int64_t kHigh = 268435456;
  // The count is tested first, so the later operands read only arguments that exist. Both budgets
  // must lie between 1 KiB and 256 MiB (268435456 bytes).
  const bool shape_ok = (call.count == 3 || call.count == 4) &&
                        is_integer_in(call.arguments[1], kLow, kHigh) &&
                        is_integer_in(call.arguments[2], kLow, kHigh) &&
                        (call.count == 3 || call.arguments[3].kind == YL_VALUE_LOGICAL);
  if (!shape_ok) return fail(call, kFlowArguments);
  QarviWebSocketError error;
  qarvi_websocket_error_init(&error);
  // Reliable mode is on unless the fourth argument is given and false.
  const bool reliable = call.count == 3 || call.arguments[3].as.logical != 0;
  // The first argument is passed on unchecked by type, so a value that is refused as a client is
  // reported as kFlowRefused, not as kFlowArguments.
  const bool ok = qarvi_websocket_set_flow_control(
      &call.arguments[0], static_cast<uint64_t>(call.arguments[1].as.integer),
      static_cast<uint64_t>(call.arguments[2].as.integer), reliable, &error);
  // Freed on success and failure alike. Its details are not passed on: the caller sees the
  // constant kFlowRefused text, which does not depend on this memory.
  qarvi_websocket_error_free(&error);
  return ok ? succeed(call, yl_value_logical(true)) : fail(call, kFlowRefused);
}

bool ws_close_server(const Call& call) {
  if (!is_server_value(call.arguments[0])) return fail(call, kCloseServer);
  YLValue server = call.arguments[0];  // a copy of the record: no reference is taken
  // Closing needs the context because it can be refused, for example with kCloseRefused for a call
  // from the wrong one. The server's lock is not taken on this path.
  if (yl_native_resource_close(call.context, &server) != YL_RUNTIME_OK) return fail(call, kCloseRefused);
  return succeed(call, yl_value_logical(true));
}

bool dispatch(const Call& call) {
  if (call.id == YL_BUILTIN_ID_WSSERVER) return ws_server(call);
  if (call.id == YL_BUILTIN_ID_WSFLOWCONTROL) return ws_flow_control(call);
  // WSCLOSE has two meanings, told apart by count: one argument closes the server, two or more
  // close one connection. The server form branches off before the payload is fetched, so it does
  // not depend on the payload being available.
  if (call.id == YL_BUILTIN_ID_WSCLOSE && call.count == 1) return ws_close_server(call);
  if (!is_server_value(call.arguments[0])) return fail(call, kNotServer);
  auto* server = static_cast<QarviWsServer*>(yl_native_resource_payload(&call.arguments[0]));
  // The type was right but no payload is available to this caller, hence a message different from
  // kNotServer. The built-ins below can rely on a non-null server.
  if (server == nullptr) return fail(call, kUnreachable);
  switch (call.id) {
    case YL_BUILTIN_ID_WSNEXT:
      return ws_next(call, server);
    case YL_BUILTIN_ID_WSREVOKE:
      return ws_revoke(call, server);
    case YL_BUILTIN_ID_WSINFO:
      return ws_info(call, server);
    default:
      return ws_connection(call, server);
  }
}

}  // namespace

extern "C" {

bool qarvi_ws_server_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_WS_SERVER;
}

bool qarvi_ws_server_serves(uint32_t id) {
  // An ID without a row in the catalog is simply not served. The run function uses this as its
  // guard, so dispatch sees only IDs of this group.
  const YLBuiltinRow* row = yl_builtin_row_for_id(id);
  return row != nullptr && row->group == YL_BUILTIN_GROUP_WS_SERVER;
}

bool qarvi_ws_server_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                    size_t argument_count, YLValue* result, QarviBuiltinError* error) {
  // Resolves the name once and then shares the path by ID, so both entry points apply the same
  // checks.
  return qarvi_ws_server_builtin_run(context, yl_builtin_id_for_name(name), name, arguments, argument_count,
                                     result, error);
}

bool qarvi_ws_server_builtin_run(YLExecutionContext* context, uint32_t id, const char*,
                                 const YLValue* arguments, size_t argument_count, YLValue* result,
                                 QarviBuiltinError* error) {
  QarviBuiltinError ignored{};
  // Callers may leave out the error record; a local one stands in, so fail can write to it without
  // a test. The record is cleared next, so a successful call leaves no old failure in it.
  if (error == nullptr) error = &ignored;
  *error = QarviBuiltinError{};
  YLValue no_result = yl_value_null();
  Call call{context, id, arguments, argument_count, result != nullptr ? result : &no_result, error};
  // Checked before anything is written through the slot. The slot is then set to NULL without a
  // release, so the caller must not pass one that still owns a value.
  if (result == nullptr) return fail(call, kNoSlot);
  *result = yl_value_null();
  if (call.context == nullptr) call.context = yl_execution_context_current();
  // A context named by the caller must be the one now entered, even if it is otherwise valid. When
  // none was named and none is entered, this test is skipped and the next one reports kInvalid.
  if (call.context != nullptr && call.context != yl_execution_context_current())
    return fail(call, kNotCurrent);
  if (call.context == nullptr || arguments == nullptr || argument_count == 0 || !qarvi_ws_server_serves(id))
    return fail(call, kInvalid);
  return dispatch(call);
}

}  // extern "C"
