/* The MossDB client built-ins and the per-thread connection they share. */
#include "database/mossdb_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/mossdb_config.h"
#include "database/mossdb_messages.h"
#include "database/mossdb_protocol.h"
#include "runtime/builtin_catalog.h"
#include "runtime/socket.h"

namespace {

// Routes a built-in call to a connect, status, request or disconnect step, all of them working on
// one session pointer held per thread. The extern "C" entry points settle the built-in's id, and
// run_builtin closes a session left by another execution context before the chosen step runs.
// Connecting loads the configuration, reads the key file and performs the handshake. A statement
// goes through exchange and its reply through read_answer, so it needs an earlier successful
// connect on the same thread and under the same context.
constexpr const char* kArgumentCode = "QMD5001";
constexpr const char* kFileCode = "QMD5002";
constexpr const char* kConfigCode = "QMD5003";
constexpr const char* kLostCode = "QMD5004";
constexpr const char* kNotConnectedCode = "QMD5005";
constexpr const char* kInvalidCode = "QMD5006";
constexpr const char* kMemoryCode = "QMD5009";
constexpr const char* kRemoteCode = "QMD5106";

// The thread's connection and the execution context that last used it. A thread that ends with the
// connection open closes it here, so its socket is not leaked and its keys do not outlive it in memory.
struct ThreadConnection {
  QarviMossDBSession* session = nullptr;
  uint64_t context_id = 0;
  ThreadConnection() = default;
  ThreadConnection(const ThreadConnection&) = delete;
  ThreadConnection& operator=(const ThreadConnection&) = delete;
  ~ThreadConnection() { drop(); }
  // Answers whether a session was open, which QDISCONNECT returns as its value. The pointer is
  // cleared after the close, so a second drop, or the destructor at thread end, cannot close the
  // same session twice.
  bool drop() {
    const bool had = session != nullptr;
    qmd_client_connection_close(session);
    session = nullptr;
    return had;
  }
};

// Every step below reads the session from here instead of receiving it, so a pointer copied out of
// it is dead once drop() has run.
thread_local ThreadConnection t_connection;

// A key file's bytes, wiped and freed when they go.
struct KeyBytes {
  uint8_t* data = nullptr;
  size_t size = 0;
  // Runs on each way out of run_connect, including a failed read, where data is still null and
  // size 0.
  ~KeyBytes() {
    qmd_secure_zero(data, size);
    std::free(data);
  }
};

// A configuration record freed when it goes.
struct ConfigGuard {
  QarviMossDBConfig config{};
  ~ConfigGuard() { qmd_client_config_free(&config); }
};

bool is_string(const YLValue& value) {
  return value.kind == YL_VALUE_STRING && value.as.body != nullptr;
}

// The single argument as a STRING without a NUL byte, else false.
bool single_text(const YLValue* arguments, size_t count, const char** text, size_t* size) {
  // The kind is checked before the string accessors are used. An empty string passes: run_connect
  // refuses it itself, while run_request lets empty SQL go to the server.
  if (count != 1 || arguments == nullptr || !is_string(arguments[0])) return false;
  *text = yl_value_string_data(&arguments[0]);
  *size = yl_value_string_length(&arguments[0]);
  // The bytes are later used as a C string, for example as a file path, where an embedded NUL
  // would silently cut the text short.
  return *text != nullptr && std::memchr(*text, 0, *size) == nullptr;
}

bool run_connected(size_t count, YLValue* result, QarviMossDBError* error) {
  // Only the presence of a session is tested; nothing is sent. A server that has gone away still
  // shows as connected until a request fails and drops the session.
  if (count != 0)
    return qmd_error_set(error, QARVI_MOSSDB_INVALID_ARGUMENT, 0, kArgumentCode,
                         "QCONNECTED() expects no arguments");
  *result = yl_value_logical(t_connection.session != nullptr);
  return true;
}

bool run_disconnect(size_t count, YLValue* result, QarviMossDBError* error) {
  if (count != 0)
    return qmd_error_set(error, QARVI_MOSSDB_INVALID_ARGUMENT, 0, kArgumentCode,
                         "QDISCONNECT() expects no arguments");
  *result = yl_value_logical(t_connection.drop());
  return true;
}

// Connects and runs the handshake: the new session, or NULL when either fails.
QarviMossDBSession* open_session(const QarviMossDBConfig& config, const KeyBytes& key) {
  const int socket = qmd_connect_tcp(config.host, config.port, config.connect_timeout_ms, nullptr);
  if (socket < 0) return nullptr;
  // Set before the handshake so that its reads and writes are already bound by request_timeout_ms;
  // connect_timeout_ms covers only the TCP connect. Until the handshake is given the socket, a
  // failure has to close it here.
  if (!yl_socket_set_timeouts(socket, config.request_timeout_ms)) {
    yl_socket_close(socket);
    return nullptr;
  }
  // The socket is handed over with this call: nothing here closes it afterwards, even when NULL
  // comes back.
  return qmd_client_handshake(socket, key.data, key.size, config.key_name, config.database, config.host,
                              config.max_message_bytes);
}

bool run_connect(const YLValue* arguments, size_t count, const char* origin_path, YLValue* result,
                 QarviMossDBError* error) {
  const char* path = nullptr;
  size_t size = 0;
  // The size limit is checked together with the argument's form, so an empty or overlong path is
  // an argument error and never reaches the file search.
  if (!single_text(arguments, count, &path, &size) || size == 0 || size > QMD_CONFIG_NAME_LIMIT)
    return qmd_error_set(error, QARVI_MOSSDB_INVALID_ARGUMENT, 0, kArgumentCode,
                         "QCONNECT() expects one configuration-file path");
  ConfigGuard loaded;
  // A failure here or in reading the key file returns before t_connection is touched, so a
  // mistyped path leaves the existing connection usable.
  if (!qmd_client_config_load(path, origin_path, &loaded.config, error)) return false;
  KeyBytes key;
  if (!qmd_read_key_file(loaded.config.key_file, &key.data, &key.size, error)) return false;
  QarviMossDBSession* session = open_session(loaded.config, key);
  // The old session goes only after the new attempt has finished, but it goes whatever the
  // outcome: a refused connect or handshake leaves the thread disconnected, with FALSE as the
  // value and no error. Dropping must come before the assignment, which would otherwise lose the
  // only pointer to the old session.
  t_connection.drop();
  t_connection.session = session;
  *result = yl_value_logical(session != nullptr);
  return true;
}

// The two failures differ in what they do to the session: kNoMemory happens before anything is
// sent, so the connection stays usable, while kLost makes run_request drop it.
enum class Exchange { kAnswered, kNoMemory, kLost };

// Sends the request in one frame (its buffer wiped once sent) and receives the answering frame.
Exchange exchange(QarviMossDBSession* session, uint8_t operation, const char* sql, size_t size,
                  uint8_t** answer, size_t* answer_size) {
  uint8_t* request = qmd_build_request(operation, sql, size);
  if (request == nullptr) return Exchange::kNoMemory;
  const bool sent = qmd_session_send(session, request, QMD_REQUEST_HEADER_BYTES + size);
  // Wiped whether or not the send worked, since the buffer holds the SQL text in the clear.
  qmd_secure_zero(request, QMD_REQUEST_HEADER_BYTES + size);
  std::free(request);
  // The receive is skipped after a failed send, as no answer can be expected then. The answer
  // buffer passes to the caller only with kAnswered.
  return sent && qmd_session_receive(session, answer, answer_size) ? Exchange::kAnswered : Exchange::kLost;
}

// Reads the answer into *result; the plaintext is wiped and freed. An invalid answer drops the connection.
bool read_answer(uint8_t operation, uint8_t* answer, size_t answer_size, YLValue* result,
                 QarviMossDBError* error) {
  char* text = nullptr;
  const QmdResponseOutcome outcome = qmd_read_response(answer, answer_size, operation, result, &text);
  // The wipe comes before the outcome is looked at so that success, remote error and invalid
  // answer all pass through it. The result and the error text must therefore not point into this
  // buffer.
  qmd_secure_zero(answer, answer_size);
  std::free(answer);
  if (outcome == QMD_RESPONSE_SUCCESS) return true;
  // An error reported by the server is a normal answer: the session stays open and the next
  // statement can use it. The server's text goes in as an argument to "%s", so a percent sign in
  // it is not read as a format.
  if (outcome == QMD_RESPONSE_ERROR) {
    qmd_error_set(error, QARVI_MOSSDB_REMOTE_ERROR, 0, kRemoteCode, "%s", text);
    std::free(text);
    return false;
  }
  t_connection.drop();
  return qmd_error_set(error, QARVI_MOSSDB_PROTOCOL_ERROR, 0, kInvalidCode,
                       "invalid response from Remote MossDB server");
}

// QEXECUTE and QQUERY: one request and its answer.
bool run_request(uint8_t operation, const char* name, const YLValue* arguments, size_t count, YLValue* result,
                 QarviMossDBError* error) {
  const char* sql = nullptr;
  size_t size = 0;
  // Arguments are checked before the connection, so a call with a wrong argument reports that even
  // when no session is open.
  if (!single_text(arguments, count, &sql, &size))
    return qmd_error_set(error, QARVI_MOSSDB_INVALID_ARGUMENT, 0, kArgumentCode,
                         "%s() expects one SQL string", name);
  QarviMossDBSession* session = t_connection.session;
  if (session == nullptr)
    return qmd_error_set(error, QARVI_MOSSDB_NOT_CONNECTED, 0, kNotConnectedCode,
                         "Remote MossDB is not connected");
  // The session's limit covers header and SQL together: with max_message_bytes at 4096, the
  // longest SQL is 4096 minus QMD_REQUEST_HEADER_BYTES. Refusing here costs only this call, not
  // the connection.
  if (size > UINT32_MAX || size + QMD_REQUEST_HEADER_BYTES > session->max_message_bytes)
    return qmd_error_set(error, QARVI_MOSSDB_INVALID_ARGUMENT, 0, kArgumentCode,
                         "invalid or oversized Remote MossDB SQL request");
  uint8_t* answer = nullptr;
  size_t answer_size = 0;
  switch (exchange(session, operation, sql, size, &answer, &answer_size)) {
    case Exchange::kAnswered:
      return read_answer(operation, answer, answer_size, result, error);
    case Exchange::kNoMemory:
      return qmd_error_set(error, QARVI_MOSSDB_OUT_OF_MEMORY, ENOMEM, kMemoryCode,
                           "out of memory creating Remote MossDB request");
    case Exchange::kLost:
      break;
  }
  // Reached only for kLost. A broken exchange leaves no way to tell whether the server ran the
  // statement, so the session is closed and the script has to connect again.
  t_connection.drop();
  return qmd_error_set(error, QARVI_MOSSDB_IO_ERROR, 0, kLostCode, "Remote MossDB connection was lost");
}

bool run_builtin(YLExecutionContext* context, uint32_t id, const char* name, const YLValue* arguments,
                 size_t count, const char* origin_path, YLValue* result, QarviMossDBError* error) {
  // Set before any check, so a call that fails early still leaves a valid null value in the slot.
  if (result != nullptr) *result = yl_value_null();
  if (context == nullptr) context = yl_execution_context_current();
  if (result == nullptr || context == nullptr || name == nullptr)
    return qmd_error_set(error, QARVI_MOSSDB_INVALID_ARGUMENT, 0, kArgumentCode,
                         "Remote MossDB built-in requires an active execution context");
  // A null argument array counts as no arguments whatever the count says, so the steps can index
  // the array once the count has matched.
  if (arguments == nullptr) count = 0;
  const uint64_t context_id = yl_execution_context_id(context);
  // The check stands before the switch so that each built-in makes it, QCONNECTED included: under
  // a new context it answers FALSE instead of reporting the earlier context's session. The id is
  // kept rather than the pointer, because a later context could be given the same address.
  if (context_id != t_connection.context_id) {
    t_connection.drop();
    t_connection.context_id = context_id;
  }
  switch (id) {
    case YL_BUILTIN_ID_QCONNECT:
      return run_connect(arguments, count, origin_path, result, error);
    case YL_BUILTIN_ID_QCONNECTED:
      return run_connected(count, result, error);
    case YL_BUILTIN_ID_QEXECUTE:
      return run_request(QMD_OPERATION_EXECUTE, name, arguments, count, result, error);
    case YL_BUILTIN_ID_QQUERY:
      return run_request(QMD_OPERATION_QUERY, name, arguments, count, result, error);
    case YL_BUILTIN_ID_QDISCONNECT:
      return run_disconnect(count, result, error);
    default:
      break;
  }
  return qmd_error_set(error, QARVI_MOSSDB_INVALID_ARGUMENT, 0, kArgumentCode,
                       "'%s' is not a Remote MossDB built-in", name);
}

}  // namespace

extern "C" {

bool qmd_read_key_file(const char* path, uint8_t** key, size_t* size, QarviMossDBError* error) {
  *key = nullptr;
  *size = 0;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    // Copied at once, because the calls that build the message may change errno.
    const int code = errno;
    return qmd_error_set(error, QARVI_MOSSDB_IO_ERROR, code, kFileCode,
                         "cannot open MossDB key file '%s': %s", path, std::strerror(code));
  }
  long length = -1;
  // length stays -1 when the seek fails, so one test below covers a failed seek and a failed
  // ftell.
  if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
  bool ok = false;
  if (length < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    qmd_error_set(error, QARVI_MOSSDB_IO_ERROR, errno, kFileCode, "cannot inspect MossDB key file '%s'",
                  path);
  } else if (length < long{QMD_KEY_FILE_MIN_BYTES} || length > long{QMD_KEY_FILE_MAX_BYTES}) {
    qmd_error_set(error, QARVI_MOSSDB_CONFIG_ERROR, 0, kConfigCode,
                  "MossDB key file must contain between %u and %u bytes", QMD_KEY_FILE_MIN_BYTES,
                  QMD_KEY_FILE_MAX_BYTES);
  } else if ((*key = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)))) == nullptr) {
    qmd_error_set(error, QARVI_MOSSDB_OUT_OF_MEMORY, ENOMEM, kMemoryCode,
                  "out of memory reading MossDB key file");
  } else if (std::fread(*key, 1, static_cast<size_t>(length), file) != static_cast<size_t>(length)) {
    qmd_error_set(error, QARVI_MOSSDB_IO_ERROR, errno, kFileCode, "cannot read MossDB key file '%s'", path);
  } else {
    *size = static_cast<size_t>(length);
    ok = true;
  }
  std::fclose(file);
  if (!ok && *key != nullptr) {
    // A failed read may have left part of the key in the buffer. The wipe uses length because
    // *size is still 0 on this path.
    qmd_secure_zero(*key, static_cast<size_t>(length));
    std::free(*key);
    *key = nullptr;
  }
  return ok;
}

bool qarvi_mossdb_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_MOSSDB;
}

// An id without a table row is answered with false, as is one from another family.
bool qarvi_mossdb_serves(uint32_t id) {
  const YLBuiltinRow* row = yl_builtin_row_for_id(id);
  return row != nullptr && row->group == YL_BUILTIN_GROUP_MOSSDB;
}

bool qarvi_mossdb_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                              const YLValue* arguments, size_t argument_count, const char* origin_path,
                              YLValue* result, QarviMossDBError* error) {
  return run_builtin(context, id, name, arguments, argument_count, origin_path, result, error);
}

bool qarvi_mossdb_builtin_invoke_at(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                    size_t argument_count, const char* origin_path, YLValue* result,
                                    QarviMossDBError* error) {
  const uint32_t id = name != nullptr ? yl_builtin_id_for_name(name) : 0;
  // A name from another family is turned into id 0, which run_builtin's switch refuses with an
  // error naming it. A null name also gets 0 but is refused earlier, by the null check.
  const uint32_t known = qarvi_mossdb_serves(id) ? id : 0;
  return run_builtin(context, known, name, arguments, argument_count, origin_path, result, error);
}

bool qarvi_mossdb_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                 size_t argument_count, YLValue* result, QarviMossDBError* error) {
  // Without an origin path, QCONNECT skips the search beside the calling module and starts with
  // the current directory.
  return qarvi_mossdb_builtin_invoke_at(context, name, arguments, argument_count, nullptr, result, error);
}

}  // extern "C"
