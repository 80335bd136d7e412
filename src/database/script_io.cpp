// The script resource factories SQLITEOPEN(path [, options]), a DATABASE value over a SQLite file, and
// WSCLIENT(url [, options]), an unconnected WEBSOCKET client, each made from the factory's default
// settings and the options MAP. The family keeps no state.
#include <cstdio>
#include <cstring>

#include "builtins/core/library_groups.h"
#include "database/database_value.h"
#include "net/websocket_value.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"

namespace {

constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kMaxKeyBytes = 64;
// Above what either factory knows, 6 options for SQLITEOPEN and 11 for WSCLIENT. It also bounds
// the pairwise duplicate search in apply_options to 66 comparisons.
constexpr size_t kMaxOptions = 12;
constexpr int64_t kMaxBusyTimeoutMs = 600000;
constexpr int64_t kMaxTimeoutMs = 600000;
// 64 MiB, the upper limit for the MaxMessageBytes option. The default set below is 1 MiB.
constexpr int64_t kMaxMessageBytes = 67108864;
constexpr int64_t kMaxQueueLimit = 65536;

constexpr const char* kOptionsMessage =
    "Unknown, duplicate or incorrectly typed resource option; see SCRIPT_IO.md.";

// Always answers false, so callers can return it directly. A null error is allowed, and snprintf
// cuts a long text to the field and still ends it with a NUL.
bool fail(QarviScriptIoError* error, const char* code, const char* message) {
  if (error != nullptr) {
    std::snprintf(error->code, sizeof error->code, "%s", code);
    std::snprintf(error->message, sizeof error->message, "%s", message);
  }
  return false;
}

// A STRING of at most 4096 bytes without a NUL byte; its text in *text.
bool text(const YLValue& value, const char** out) {
  if (value.kind != YL_VALUE_STRING) return false;
  const char* data = yl_value_string_data(&value);
  const size_t length = yl_value_string_length(&value);
  // The text is used as a C string later, and a NUL inside would hide whatever follows it. An
  // empty string passes here; the path check in qarvi_script_io_builtin_run refuses it separately.
  if (data == nullptr || length > kMaxTextBytes || std::memchr(data, '\0', length) != nullptr) return false;
  *out = data;
  return true;
}

// Applies one option of the MAP to the settings; false for an unknown name or a value of the wrong kind
// or range.
bool apply_option(const char* key, const YLValue& value, QarviDatabaseSpec* settings) {
  // Only the kind and length of a text option are checked here; the word itself is passed on as
  // given. The setting points into the option's value, so the MAP must stay alive until the
  // database has been created.
  if (yl_ascii_iequal(key, "OpenMode")) return text(value, &settings->open_mode);
  if (yl_ascii_iequal(key, "JournalMode")) return text(value, &settings->journal_mode);
  if (yl_ascii_iequal(key, "Synchronous")) return text(value, &settings->synchronous);
  if (yl_ascii_iequal(key, "CreateParentDirectory") || yl_ascii_iequal(key, "ForeignKeys")) {
    if (value.kind != YL_VALUE_LOGICAL) return false;
    (yl_ascii_iequal(key, "ForeignKeys") ? settings->foreign_keys : settings->create_parent_directory) =
        value.as.logical != 0;
    return true;
  }
  if (yl_ascii_iequal(key, "BusyTimeout")) {
    // The range is tested on the 64-bit value before the cast, so a negative number cannot turn
    // into a large timeout. Both 0 and 600000 are accepted.
    if (value.kind != YL_VALUE_INTEGER || value.as.integer < 0 || value.as.integer > kMaxBusyTimeoutMs)
      return false;
    settings->busy_timeout_ms = static_cast<uint32_t>(value.as.integer);
    return true;
  }
  return false;
}

// Both bounds are inclusive. Callers pass a low bound of 0 or 1 and a high bound that fits 32
// bits, which keeps the cast exact. On failure the setting keeps its earlier value.
bool integer_in(const YLValue& value, int64_t low, int64_t high, uint32_t* out) {
  if (value.kind != YL_VALUE_INTEGER || value.as.integer < low || value.as.integer > high) return false;
  *out = static_cast<uint32_t>(value.as.integer);
  return true;
}

// Applies one WSCLIENT option to the client's settings, as apply_option does for SQLITEOPEN.
bool apply_websocket_option(const char* key, const YLValue& value, QarviWebSocketSpec* settings) {
  if (yl_ascii_iequal(key, "VerifyTLS")) {
    if (value.kind != YL_VALUE_LOGICAL) return false;
    settings->verify_tls = value.as.logical != 0;
    return true;
  }
  if (yl_ascii_iequal(key, "CAFile")) return text(value, &settings->ca_file);
  if (yl_ascii_iequal(key, "TLSServerName")) return text(value, &settings->tls_server_name);
  if (yl_ascii_iequal(key, "ClientCertificate")) return text(value, &settings->client_certificate);
  if (yl_ascii_iequal(key, "ClientKey")) return text(value, &settings->client_key);
  if (yl_ascii_iequal(key, "Subprotocols")) return text(value, &settings->subprotocols);
  if (yl_ascii_iequal(key, "ConnectTimeout"))
    return integer_in(value, 1, kMaxTimeoutMs, &settings->connect_timeout_ms);
  if (yl_ascii_iequal(key, "IOTimeout")) {
    if (!integer_in(value, 0, kMaxTimeoutMs, &settings->io_timeout_ms)) return false;
    // A script's 0 selects 30000 ms here, so the client is never created with a zero set through
    // this option. ConnectTimeout refuses 0 instead, and PingInterval passes it on unchanged.
    if (settings->io_timeout_ms == 0) settings->io_timeout_ms = 30000;
    return true;
  }
  if (yl_ascii_iequal(key, "PingInterval"))
    return integer_in(value, 0, kMaxTimeoutMs, &settings->ping_interval_ms);
  if (yl_ascii_iequal(key, "MaxMessageBytes"))
    return integer_in(value, 1, kMaxMessageBytes, &settings->max_message_bytes);
  if (yl_ascii_iequal(key, "QueueLimit")) return integer_in(value, 1, kMaxQueueLimit, &settings->queue_limit);
  return false;
}

// Every option in the MAP's order: a text key of at most 64 bytes, unique ignoring ASCII case, naming
// an option, with a value of that option's kind and range.
template <typename Settings>
bool apply_options(const YLValue& options, Settings* settings,
                   bool (*apply)(const char*, const YLValue&, Settings*)) {
  // Options take effect one at a time, so a failure at the third leaves the first two applied.
  // That does no harm because the caller then drops its local settings.
  const size_t count = yl_map_count(&options);
  for (size_t index = 0; index < count; ++index) {
    const YLMapEntry* entry = yl_map_entry_at(&options, index);
    const char* key = nullptr;
    if (entry == nullptr || !text(entry->key, &key) || std::strlen(key) > kMaxKeyBytes) return false;
    // A MAP can hold both "OpenMode" and "openmode" as separate keys, yet they name one option.
    // Comparing with each earlier key refuses the pair, where otherwise the later one would win.
    // Earlier keys passed the text check in their own round, so they can be read directly.
    for (size_t earlier = 0; earlier < index; ++earlier) {
      const char* seen = yl_value_string_data(&yl_map_entry_at(&options, earlier)->key);
      if (yl_ascii_iequal(seen, key)) return false;
    }
    if (!apply(key, entry->value, settings)) return false;
  }
  return true;
}

QarviDatabaseSpec default_settings(const char* path) {
  // The braces zero every field first, so those not set below are 0 or null. The path is kept as a
  // pointer into the caller's argument and must outlive the create call.
  QarviDatabaseSpec settings{};
  settings.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
  settings.id = "script.sqlite";
  settings.provider = "sqlite";
  settings.module = "";
  settings.file = path;
  settings.open_mode = "readwrite-create";
  settings.auto_open = 1;
  settings.create_parent_directory = 0;
  // Five seconds, given in milliseconds; the BusyTimeout option may replace it.
  settings.busy_timeout_ms = 5000;
  settings.journal_mode = "WAL";
  settings.foreign_keys = 1;
  settings.synchronous = "FULL";
  return settings;
}

QarviWebSocketSpec default_websocket_settings(const char* url) {
  QarviWebSocketSpec settings;
  // Has to run before the assignments: the struct is declared without an initializer, and fields
  // not named below keep what this call gives them.
  qarvi_websocket_spec_init(&settings);
  settings.id = "script.websocket";
  settings.url = url;
  settings.max_message_bytes = 1048576;
  settings.queue_limit = 8192;
  return settings;
}

bool open_websocket(YLExecutionContext* context, const QarviWebSocketSpec& settings, YLValue* result,
                    QarviScriptIoError* error) {
  QarviWebSocketError websocket_error;
  qarvi_websocket_error_init(&websocket_error);
  *result = qarvi_websocket_create(context, &settings, &websocket_error);
  // Success is judged by the kind of value that came back, not by the error record.
  const bool ok = qarvi_websocket_value_is(result);
  if (!ok) {
    yl_value_release(result);
    *result = yl_value_null();
    // The specific code is passed on when there is one, together with a fixed message. This copies
    // the code, so it has to come before the error is freed below.
    fail(error, websocket_error.code[0] != '\0' ? websocket_error.code : "QSI2002",
         "WebSocket client creation failed; check the URL and options.");
  }
  qarvi_websocket_error_free(&websocket_error);
  return ok;
}

// Follows the same steps as open_websocket: create, check the value, replace a failed one with
// NULL, copy the code, then free the error record.
bool open_sqlite(YLExecutionContext* context, const QarviDatabaseSpec& settings, YLValue* result,
                 QarviScriptIoError* error) {
  QarviDatabaseError database_error;
  qarvi_database_error_init(&database_error);
  *result = qarvi_database_create_sqlite(context, &settings, &database_error);
  const bool ok = qarvi_database_value_is(result);
  if (!ok) {
    yl_value_release(result);
    *result = yl_value_null();
    fail(error, database_error.code[0] != '\0' ? database_error.code : "QSI2001",
         "SQLite creation/open failed; check path, permissions, file format and locking.");
  }
  qarvi_database_error_free(&database_error);
  return ok;
}

}  // namespace

extern "C" {

bool qarvi_script_io_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_SCRIPT_IO;
}

// These are the two ids that qarvi_script_io_builtin_run can handle. A new factory has to be added
// here and given a branch there, or it would fall through to the SQLite path.
bool qarvi_script_io_serves(uint32_t id) {
  return id == YL_BUILTIN_ID_SQLITEOPEN || id == YL_BUILTIN_ID_WSCLIENT;
}

// Looks the id up from the name and leaves every check to qarvi_script_io_builtin_run, which
// refuses an id outside the two factories with "QSI1001".
bool qarvi_script_io_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                    size_t argument_count, YLValue* result, QarviScriptIoError* error) {
  return qarvi_script_io_builtin_run(context, yl_builtin_id_for_name(name), name, arguments, argument_count,
                                     result, error);
}

bool qarvi_script_io_builtin_run(YLExecutionContext* context, uint32_t id, const char*,
                                 const YLValue* arguments, size_t argument_count, YLValue* result,
                                 QarviScriptIoError* error) {
  // The error is cleared first, so a successful call leaves no code from an earlier one. The
  // result is set to NULL next, which every later failure then answers.
  if (error != nullptr) *error = QarviScriptIoError{};
  if (result == nullptr) return fail(error, "QSI1000", "Output slot required.");
  *result = yl_value_null();
  if (!qarvi_script_io_serves(id) || argument_count < 1 || argument_count > 2 || arguments == nullptr)
    return fail(error, "QSI1001", "Resource factory expects a string and an optional MAP.");
  const char* path = nullptr;
  // The text check must come first, as it sets the pointer whose first character is then read.
  if (!text(arguments[0], &path) || path[0] == '\0')
    return fail(error, "QSI1002",
                "Resource path or URL must be a nonempty NUL-free STRING (maximum 4096 bytes).");
  const bool has_options = argument_count == 2;
  // The kind is tested before the count, so yl_map_count only sees a MAP.
  if (has_options && (arguments[1].kind != YL_VALUE_MAP || yl_map_count(&arguments[1]) > kMaxOptions))
    return fail(error, "QSI1003", kOptionsMessage);
  // A null context falls back to the current one. This comes after the argument checks, so a bad
  // argument is reported even where no context is entered.
  if (context == nullptr) context = yl_execution_context_current();
  if (context == nullptr) return fail(error, "QSI1004", "An entered execution context is required.");
  // The id was limited to two values above, so whatever is not WSCLIENT here is SQLITEOPEN. Each
  // branch starts from defaults, applies the options over them, and only then creates the
  // resource, so a bad option never opens a file or makes a client.
  if (id == YL_BUILTIN_ID_WSCLIENT) {
    QarviWebSocketSpec settings = default_websocket_settings(path);
    if (has_options && !apply_options(arguments[1], &settings, apply_websocket_option))
      return fail(error, "QSI1003", kOptionsMessage);
    return open_websocket(context, settings, result, error);
  }
  QarviDatabaseSpec settings = default_settings(path);
  if (has_options && !apply_options(arguments[1], &settings, apply_option))
    return fail(error, "QSI1003", kOptionsMessage);
  return open_sqlite(context, settings, result, error);
}

}  // extern "C"
