// The VarnoDB client: settings, the framed exchange and its answer reader, login and database
// selection. The transport (TCP connect, TLS, sending and receiving) is database/varno_transport.h.
#include "database/varno_client.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "database/varno_transport.h"
#include "runtime/json.h"
#include "runtime/platform.h"

namespace {

// Carries JSON requests over one lazily opened connection and turns each answer into a MAP or an
// error record. Requests from callers funnel through qarvi_varnodb_client_request, which opens the
// client if needed and then runs exchange: check the size, send the frame, read the header, read
// the payload, decode it. Opening itself uses exchange for the login and the USE statement, so an
// open client has passed both. The socket field is the state the calls share: a value below zero
// makes the next request connect, log in and select the database again.
constexpr uint32_t kDefaultConnectTimeoutMs = 10000;
constexpr uint32_t kDefaultRequestTimeoutMs = 30000;

bool empty(const char* text) {
  return text == nullptr || text[0] == '\0';
}

// Stores a heap copy, with NULL turned into the empty text, so a filled slot can be read without a
// NULL check. The previous slot value is overwritten, not freed, so callers pass a slot that owns
// nothing.
bool copy_into(char** slot, const char* text) {
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  *slot = static_cast<char*>(std::malloc(length + 1));
  if (*slot == nullptr) return false;
  std::memcpy(*slot, text, length + 1);
  return true;
}

uint16_t default_port(bool router, bool tls) {
  if (router) return tls ? 9293 : 9292;
  return tls ? 9192 : 9191;
}

// Fills a zeroed client and replaces zero settings by their defaults. The message limit is stored
// here without a range check; qarvi_varnodb_client_create checks it afterwards, on the value with
// the default applied.
bool copy_settings(QarviVarnoDBClient* c, const QarviVarnoDBClientConfig* config) {
  const bool router = yl_ascii_iequal(config->endpoint, "router");
  c->tls = config->tls ? 1 : 0;
  c->verify_tls = config->verify_tls ? 1 : 0;
  // Needs c->tls from above: port 0 with endpoint "Router" and TLS on gives 9293, while an
  // explicit port is kept whatever the endpoint.
  c->port = config->port != 0 ? config->port : default_port(router, c->tls);
  c->connect_timeout_ms =
      config->connect_timeout_ms != 0 ? config->connect_timeout_ms : kDefaultConnectTimeoutMs;
  c->request_timeout_ms =
      config->request_timeout_ms != 0 ? config->request_timeout_ms : kDefaultRequestTimeoutMs;
  c->max_message_bytes =
      config->max_message_bytes != 0 ? config->max_message_bytes : QARVI_VARNODB_DEFAULT_MAX_MESSAGE_BYTES;
  // The chain stops at the first failed allocation. Slots not reached stay NULL from calloc, which
  // lets qarvi_varnodb_client_destroy free a half-filled client.
  return copy_into(&c->host, config->host) &&
         copy_into(&c->endpoint, empty(config->endpoint) ? "server" : config->endpoint) &&
         copy_into(&c->database, empty(config->database) ? "default" : config->database) &&
         copy_into(&c->username, config->username) && copy_into(&c->password, config->password) &&
         copy_into(&c->ca_file, config->ca_file) && copy_into(&c->tls_server_name, config->tls_server_name) &&
         copy_into(&c->client_certificate, config->client_certificate) &&
         copy_into(&c->client_key, config->client_key);
}

// The name goes unquoted into the USE statement, so only ASCII letters, digits and underscores
// pass, with no digit in front: "db1" is accepted, "1db", "my-db" and "a;b" are not.
bool valid_identifier(const char* name) {
  if (empty(name)) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = *p;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(p != name && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The runtime's JSON text of a STRING holding `text`; false when it cannot be made.
bool json_string(const char* text, std::string* out) {
  YLValue value = yl_value_null();
  if (!yl_value_try_string_n(nullptr, text, std::strlen(text), &value)) return false;
  char* encoded = nullptr;
  // The encoded text comes with its surrounding quotes and escapes, so callers splice it into a
  // request as a complete JSON string. The buffer is the caller's to free, and `out` is changed
  // only on success.
  const bool ok = yl_json_encode_value(&value, &encoded, nullptr);
  yl_value_release(&value);
  if (!ok) return false;
  out->assign(encoded);
  std::free(encoded);
  return true;
}

// Only a false or integer zero "ok" entry marks an error. A missing entry or another kind counts
// as success, so {"ok":0} is an error answer while {"rows":[]} and {"ok":"no"} are not.
bool marks_error(const YLValue* ok) {
  if (ok == nullptr) return false;
  if (ok->kind == YL_VALUE_LOGICAL) return ok->as.logical == 0;
  if (ok->kind == YL_VALUE_INTEGER) return ok->as.integer == 0;
  return false;
}

// The returned text is borrowed from the map and is valid only while the map is held. An entry of
// another kind is treated like a missing one.
const char* string_entry(const YLValue* map, const char* key) {
  const YLValue* value = qdb_varnodb_map_entry(map, key);
  return value != nullptr && value->kind == YL_VALUE_STRING ? yl_value_string_data(value) : nullptr;
}

// The first of the three keys that holds an INTEGER wins, and entries of other kinds are skipped:
// {"native_code":"x","errno":5} gives 5. Values outside 32 bits are clamped, so 3000000000 becomes
// 2147483647.
int32_t native_code_of(const YLValue* answer) {
  for (const char* key : {"native_code", "error_code", "errno"}) {
    const YLValue* value = qdb_varnodb_map_entry(answer, key);
    if (value == nullptr || value->kind != YL_VALUE_INTEGER) continue;
    const int64_t code = value->as.integer;
    if (code > INT32_MAX) return INT32_MAX;
    if (code < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(code);
  }
  return 0;
}

// Builds the error record from the server's map, which must stay alive during the call because
// code and message point into it.
void record_error_answer(const YLValue* answer, QarviDatabaseError* error) {
  const char* code = string_entry(answer, "code");
  // Only codes that start with "QDB" are passed on; a server code such as "E42", or none at all,
  // is reported as QDB4206.
  if (code == nullptr || std::strncmp(code, "QDB", 3) != 0) code = "QDB4206";
  const char* message = string_entry(answer, "error");
  if (message == nullptr) message = string_entry(answer, "message");
  if (message != nullptr) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_SQL_ERROR, native_code_of(answer), code,
                                      "VarnoDB error: %s", message);
  } else {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_SQL_ERROR, native_code_of(answer), code,
                                      "VarnoDB request failed");
  }
}

// One request out and its answer in, on an open transport.
bool exchange(QarviVarnoDBClient* client, std::string_view text, YLValue* result, QarviDatabaseError* error) {
  // Checked before a byte is sent, so a refused request leaves the stream in step and the
  // connection open.
  if (text.empty() || text.size() > client->max_message_bytes) {
    return qdb_fail(error, QARVI_DATABASE_CONFIGURATION_ERROR, 0, "QDB4205",
                    "VarnoDB request size %zu exceeds configured maximum %u", text.size(),
                    client->max_message_bytes);
  }
  const uint64_t started = yl_platform_monotonic_time_ns();
  // A failed send may have put part of a frame on the stream, after which the peer could no longer
  // tell where the next one starts; closing makes the next request begin on a new connection.
  if (!qdb_varno_send_message(client, text, error)) {
    qdb_varno_close_transport(client);
    return false;
  }
  unsigned char header[4];
  if (!qdb_varno_receive(client, header, sizeof header, error)) {
    qdb_varno_close_transport(client);
    return false;
  }
  const uint32_t length = qdb_varnodb_frame_length(header);
  // The length is checked before it sizes the allocation. The connection must go as well: any
  // payload bytes left unread would be taken for the header of the next answer.
  if (length == 0 || length > client->max_message_bytes) {
    qdb_varno_close_transport(client);
    return qdb_fail(error, QARVI_DATABASE_PROVIDER_ERROR, 0, "QDB4205",
                    "VarnoDB returned invalid response length %u", length);
  }
  // One byte more than announced, for the NUL that the decoder needs to find the end of the text.
  char* payload = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (payload == nullptr) {
    // The announced payload stays unread on the stream, so the connection cannot carry on.
    qdb_varno_close_transport(client);
    return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                    "cannot allocate VarnoDB response buffer");
  }
  if (!qdb_varno_receive(client, payload, length, error)) {
    std::free(payload);
    qdb_varno_close_transport(client);
    return false;
  }
  payload[length] = '\0';
  const QdbVarnoAnswer answer = qdb_varnodb_read_answer(payload, length, result, error);
  std::free(payload);
  // The whole payload has been read, so the stream stands at the next frame and the connection
  // stays open even though the JSON was unusable. The counters are left as they were.
  if (answer == QDB_VARNO_ANSWER_INVALID) return false;
  const uint64_t finished = yl_platform_monotonic_time_ns();
  // Error answers count too, and so do the login and USE exchanges: the first successful request
  // on a new client with a username brings the count to 3.
  client->request_count += 1;
  // Nanoseconds to milliseconds, so 2500000 becomes 2.5. The comparison keeps the unsigned
  // subtraction from wrapping.
  client->last_elapsed_ms = finished >= started ? static_cast<double>(finished - started) / 1000000.0 : 0.0;
  return answer == QDB_VARNO_ANSWER_SUCCESS;
}

// A request on an open transport whose answer is not wanted.
bool exchange_discarding(QarviVarnoDBClient* client, std::string_view text, QarviDatabaseError* error) {
  YLValue answer = yl_value_null();
  const bool ok = exchange(client, text, &answer, error);
  yl_value_release(&answer);
  return ok;
}

// Encoding the SQL as a JSON string keeps its quotes and line breaks from ending the field early.
bool build_sql_request(const char* sql, std::string* request, QarviDatabaseError* error) {
  std::string encoded;
  if (!json_string(sql, &encoded)) {
    return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009", "cannot encode VarnoDB SQL request");
  }
  request->assign("{\"action\":\"sql\",\"sql\":").append(encoded).append("}");
  return true;
}

bool use_request(const char* name, std::string* request, QarviDatabaseError* error) {
  if (!valid_identifier(name)) {
    return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                    "VarnoDB database name must be a valid identifier");
  }
  const std::string statement = std::string("USE ").append(name).append(";");
  return build_sql_request(statement.c_str(), request, error);
}

// Runs on a transport that is already connected and calls exchange directly. Without a username no
// request is sent and the client simply counts as logged in.
bool log_in(QarviVarnoDBClient* client, QarviDatabaseError* error) {
  if (empty(client->username)) {
    client->logged_in = 1;
    return true;
  }
  std::string user;
  std::string password;
  if (!json_string(client->username, &user) || !json_string(client->password, &password)) {
    return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009", "cannot encode VarnoDB login request");
  }
  std::string request =
      std::string("{\"action\":\"login\",\"username\":") + user + ",\"password\":" + password + "}";
  const bool ok = exchange_discarding(client, request, error);
  // Both buffers hold the password in its JSON form, so they are overwritten before the strings
  // release their memory, whether or not the login succeeded.
  yl_platform_wipe(request.data(), request.size());
  yl_platform_wipe(password.data(), password.size());
  client->logged_in = ok ? 1 : 0;
  return ok;
}

// Sends USE for the stored name after each connect. The name from the configuration is first
// checked here, not at creation, so one that is no identifier makes opening fail with QDB4001.
bool select_active_database(QarviVarnoDBClient* client, QarviDatabaseError* error) {
  if (empty(client->database)) return true;
  std::string request;
  return use_request(client->database, &request, error) && exchange_discarding(client, request, error);
}

}  // namespace

extern "C" {

// Linear search that returns the first match. Lengths are compared before the bytes, so memcmp
// stays inside both texts and a key that merely starts with `key` does not match.
const YLValue* qdb_varnodb_map_entry(const YLValue* map, const char* key) {
  if (map == nullptr || map->kind != YL_VALUE_MAP) return nullptr;
  const size_t count = yl_map_count(map);
  const size_t length = std::strlen(key);
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(map, i);
    if (entry->key.kind == YL_VALUE_STRING && yl_value_string_length(&entry->key) == length &&
        std::memcmp(yl_value_string_data(&entry->key), key, length) == 0) {
      return &entry->value;
    }
  }
  return nullptr;
}

// Each byte is widened before the shift, since a first byte of 0x80 or more would not fit a signed
// int when shifted by 24. The bytes 00 00 01 02 give 258.
uint32_t qdb_varnodb_frame_length(const unsigned char header[4]) {
  return (static_cast<uint32_t>(header[0]) << 24) | (static_cast<uint32_t>(header[1]) << 16) |
         (static_cast<uint32_t>(header[2]) << 8) | static_cast<uint32_t>(header[3]);
}

QdbVarnoAnswer qdb_varnodb_read_answer(const char* payload, size_t length, YLValue* result,
                                       QarviDatabaseError* error) {
  (void)length;  // the decoder reads the NUL-terminated text
  *result = yl_value_null();
  YLValue answer = yl_value_null();
  char* decoder_message = nullptr;
  if (!yl_json_decode_value(payload, &answer, &decoder_message)) {
    // The message is formatted before decoder_message is freed, because the fallback expression
    // may hand over that very buffer.
    qarvi_database_error_set_internal(error, QARVI_DATABASE_PROVIDER_ERROR, 0, "QDB4205",
                                      "VarnoDB returned invalid JSON response: %s",
                                      decoder_message != nullptr ? decoder_message : "invalid JSON");
    std::free(decoder_message);
    return QDB_VARNO_ANSWER_INVALID;
  }
  if (answer.kind != YL_VALUE_MAP) {
    yl_value_release(&answer);
    qarvi_database_error_set_internal(error, QARVI_DATABASE_PROVIDER_ERROR, 0, "QDB4205",
                                      "VarnoDB returned invalid JSON response: %s",
                                      "root value is not an object");
    return QDB_VARNO_ANSWER_INVALID;
  }
  if (marks_error(qdb_varnodb_map_entry(&answer, "ok"))) {
    // Recording comes before the release, as the code and message texts belong to the answer.
    record_error_answer(&answer, error);
    yl_value_release(&answer);
    return QDB_VARNO_ANSWER_ERROR;
  }
  *result = answer;
  return QDB_VARNO_ANSWER_SUCCESS;
}

// Checks the settings and copies them without touching the network; a wrong port or password shows
// up only when the client is opened.
QarviVarnoDBClient* qarvi_varnodb_client_create(const QarviVarnoDBClientConfig* config,
                                                QarviDatabaseError* error) {
  if (config == nullptr || empty(config->host)) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                                      "VarnoDB host is required");
    return nullptr;
  }
  if (!empty(config->endpoint) && !yl_ascii_iequal(config->endpoint, "server") &&
      !yl_ascii_iequal(config->endpoint, "router")) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_CONFIGURATION_ERROR, 0, "QDB4003",
                                      "VarnoDB endpoint must be 'server' or 'router'");
    return nullptr;
  }
  auto* client = static_cast<QarviVarnoDBClient*>(std::calloc(1, sizeof(QarviVarnoDBClient)));
  if (client == nullptr) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                                      "cannot allocate VarnoDB client");
    return nullptr;
  }
  // calloc leaves 0, which is a valid descriptor and would read as an open client, so this must be
  // set before any path that can reach destroy.
  client->socket = -1;
  if (!copy_settings(client, config) || client->max_message_bytes < QARVI_VARNODB_MIN_MESSAGE_BYTES ||
      client->max_message_bytes > QARVI_VARNODB_MAX_MESSAGE_BYTES) {
    qarvi_varnodb_client_destroy(client);
    qarvi_database_error_set_internal(error, QARVI_DATABASE_CONFIGURATION_ERROR, 0, "QDB4003",
                                      "VarnoDB client configuration is invalid or cannot be retained");
    return nullptr;
  }
  return client;
}

// Also serves clients that copy_settings filled only in part: NULL texts are skipped by the wipe
// and accepted by free. The password is wiped before the loop frees it.
void qarvi_varnodb_client_destroy(QarviVarnoDBClient* client) {
  if (client == nullptr) return;
  qdb_varno_close_transport(client);
  if (client->password != nullptr) yl_platform_wipe(client->password, std::strlen(client->password));
  for (char* text :
       {client->host, client->endpoint, client->database, client->username, client->password, client->ca_file,
        client->tls_server_name, client->client_certificate, client->client_key}) {
    std::free(text);
  }
  std::free(client);
}

bool qarvi_varnodb_client_open(QarviVarnoDBClient* client, QarviDatabaseError* error) {
  if (client == nullptr) return false;
  if (client->socket >= 0) return true;
  if (!qdb_varno_connect(client, error)) return false;
  // Login comes before USE, and a failure of either closes the transport. Otherwise the next call
  // would see an open socket and skip the missing step.
  if (!log_in(client, error) || !select_active_database(client, error)) {
    qdb_varno_close_transport(client);
    return false;
  }
  return true;
}

bool qarvi_varnodb_client_close(QarviVarnoDBClient* client, QarviDatabaseError* error) {
  (void)error;
  if (client == nullptr) return false;
  qdb_varno_close_transport(client);
  return true;
}

// Looks at local state only. A peer that has dropped the connection is noticed by the next
// exchange, not here.
bool qarvi_varnodb_client_is_open(const QarviVarnoDBClient* client) {
  return client != nullptr && client->socket >= 0;
}

bool qarvi_varnodb_client_request(QarviVarnoDBClient* client, const char* text, YLValue* result,
                                  QarviDatabaseError* error) {
  // The slot is overwritten without releasing its old value, so pass one that owns nothing.
  if (result != nullptr) *result = yl_value_null();
  if (client == nullptr || text == nullptr || result == nullptr) return false;
  if (!qarvi_varnodb_client_open(client, error)) return false;
  // A failed exchange is not repeated, because the server may already have carried out the
  // request.
  return exchange(client, text, result, error);
}

bool qarvi_varnodb_client_sql(QarviVarnoDBClient* client, const char* sql, YLValue* result,
                              QarviDatabaseError* error) {
  if (result != nullptr) *result = yl_value_null();
  if (empty(sql)) {
    return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001", "VarnoDB SQL text is required");
  }
  std::string request;
  return build_sql_request(sql, &request, error) &&
         qarvi_varnodb_client_request(client, request.c_str(), result, error);
}

// Goes through the normal request path, so a ping on a closed client connects it first.
bool qarvi_varnodb_client_ping(QarviVarnoDBClient* client, YLValue* result, QarviDatabaseError* error) {
  return qarvi_varnodb_client_request(client, "{\"action\":\"ping\"}", result, error);
}

// The name is checked before any traffic. On a closed client the request first reopens with the
// old database and then sends the new USE. The stored name changes only after the server has
// accepted the new one.
bool qarvi_varnodb_client_use_database(QarviVarnoDBClient* client, const char* name, YLValue* result,
                                       QarviDatabaseError* error) {
  if (result != nullptr) *result = yl_value_null();
  if (client == nullptr) {
    return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                    "VarnoDB database name must be a valid identifier");
  }
  std::string request;
  if (!use_request(name, &request, error) ||
      !qarvi_varnodb_client_request(client, request.c_str(), result, error)) {
    return false;
  }
  // Copied before the old text is freed, since `name` may be the pointer returned by
  // qarvi_varnodb_client_database.
  char* copy = nullptr;
  if (!copy_into(&copy, name)) {
    yl_value_release(result);
    return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                    "cannot retain active VarnoDB database name");
  }
  std::free(client->database);
  client->database = copy;
  return true;
}

const char* qarvi_varnodb_client_host(const QarviVarnoDBClient* client) {
  return client != nullptr ? client->host : "";
}
uint16_t qarvi_varnodb_client_port(const QarviVarnoDBClient* client) {
  return client != nullptr ? client->port : 0;
}
// The pointer is borrowed and ends with the next successful qarvi_varnodb_client_use_database,
// which frees the old text, or with destruction.
const char* qarvi_varnodb_client_database(const QarviVarnoDBClient* client) {
  return client != nullptr ? client->database : "";
}
const char* qarvi_varnodb_client_endpoint(const QarviVarnoDBClient* client) {
  return client != nullptr ? client->endpoint : "";
}
bool qarvi_varnodb_client_tls(const QarviVarnoDBClient* client) {
  return client != nullptr && client->tls != 0;
}
uint64_t qarvi_varnodb_client_request_count(const QarviVarnoDBClient* client) {
  return client != nullptr ? client->request_count : 0;
}
double qarvi_varnodb_client_last_elapsed_ms(const QarviVarnoDBClient* client) {
  return client != nullptr ? client->last_elapsed_ms : 0.0;
}

}  // extern "C"
