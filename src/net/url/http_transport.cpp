// HTTP/1.1 client transport: error record, text and buffer routines, header lists, connect, TLS set-up,
// sending and closing for the URL client.
#include "net/url/http_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtins/library/file_builtins.h"
#include "runtime/platform.h"
#include "runtime/socket.h"

namespace {

constexpr size_t kTextBufferBytes = 256;  // socket-layer and OpenSSL texts are cut to 255 characters
// SSL_write takes an int length, so this is the largest 32-bit int; longer data goes out in
// further rounds of qur_http_send_all.
constexpr size_t kTlsWriteMax = 2147483647u;

// Leaves message and struct_size alone: the callers free the message first, and the struct_size
// mark must survive for the next call to recognise the record.
void clear_error_fields(QarviUrlError* error) {
  error->status = QARVI_URL_OK;
  error->native_error = 0;
  std::memset(error->code, 0, sizeof error->code);
}

// OpenSSL error codes are unsigned long. Values beyond the largest 32-bit signed number saturate
// instead of wrapping, so 2147483650 is stored as 2147483647 and a large code can't turn into a
// small unrelated one.
uint32_t capped_native(unsigned long code) {
  return code > 2147483647ul ? 2147483647u : static_cast<uint32_t>(code);
}

// Milliseconds left before the deadline, as a poll time-out (0 when passed).
int remaining_ms(uint64_t deadline_ms) {
  // The clock is read once, so the comparison and the subtraction see the same instant and the
  // unsigned difference can't wrap below zero.
  const uint64_t now = qur_now_ms();
  if (now >= deadline_ms) return 0;
  const uint64_t left = deadline_ms - now;
  // A budget of 4,294,967,295 ms is cut to 2,147,483,647 here; wait_until then polls again for the
  // rest.
  return left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

// Waits for readiness until the deadline: a poll that times out short of it (one poll waits at most
// INT_MAX ms, while budgets reach 4,294,967,295 ms) waits again. Answers as yl_socket_wait does.
int wait_until(int socket, bool want_read, bool want_write, uint64_t deadline_ms, int* code) {
  for (;;) {
    const int ready = yl_socket_wait(socket, want_read, want_write, remaining_ms(deadline_ms), code);
    // A zero result counts as a time-out only once the deadline has really passed; readiness
    // (positive) and failure (negative) are handed on at once.
    if (ready != 0 || qur_now_ms() >= deadline_ms) return ready;
  }
}

// The buffer must hold at least kTextBufferBytes, because that size is passed on and not the
// caller's own.
const char* socket_error_text(int code, char* buffer) {
  return yl_socket_error_text(code, buffer, kTextBufferBytes);
}

// The 16 bytes are room for an IPv6 address, the larger of the two forms. inet_pton accepts the
// bare address only, so IPv6 text still in its URL brackets counts as a host name here.
bool ip_literal(const char* name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

// Options count as absent when they are NULL or empty, so both spellings choose the default.
bool text_set(const char* text) {
  return text != nullptr && text[0] != '\0';
}

}  // namespace

// ---- Version, names and the error record -------------------------------------------------------------

extern "C" uint32_t qarvi_url_abi_version(void) {
  return 0x10000u;
}

// Only an exact match is accepted; a different minor part would be refused as well.
extern "C" bool qarvi_url_abi_is_compatible(uint32_t requested) {
  return requested == 0x10000u;
}

extern "C" const char* qarvi_url_status_name(uint32_t status) {
  // The position in the table is the status value, so a name must be added at the index of its
  // QARVI_URL_ constant and the order kept.
  static constexpr const char* kNames[] = {"OK",
                                           "INVALID_ARGUMENT",
                                           "TYPE_ERROR",
                                           "INVALID_URL",
                                           "UNSUPPORTED_SCHEME",
                                           "INVALID_AUTHORITY",
                                           "INVALID_PORT",
                                           "INVALID_PERCENT_ENCODING",
                                           "INVALID_OPTION",
                                           "LIMIT_EXCEEDED",
                                           "OUT_OF_MEMORY",
                                           "TRANSPORT_UNAVAILABLE",
                                           "RUNTIME_ERROR",
                                           "DNS_ERROR",
                                           "CONNECT_ERROR",
                                           "TIMEOUT",
                                           "IO_ERROR",
                                           "PROTOCOL_ERROR",
                                           "TRUNCATED_RESPONSE",
                                           "TLS_ERROR",
                                           "REDIRECT_ERROR",
                                           "SECURITY_ERROR"};
  // The table holds 22 names, so 0 to 21 are looked up and 22 or more gives "UNKNOWN".
  return status < sizeof kNames / sizeof kNames[0] ? kNames[status] : "UNKNOWN";
}

// Meant for storage with undefined contents: an earlier message pointer is overwritten, not freed.
// A record that already holds a message goes through qur_error_reset or qarvi_url_error_free
// instead.
extern "C" void qarvi_url_error_init(QarviUrlError* error) {
  if (error == nullptr) return;
  std::memset(error, 0, sizeof *error);
  error->struct_size = QARVI_URL_ERROR_STRUCT_SIZE;
}

extern "C" void qarvi_url_error_free(QarviUrlError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  // This also zeroes struct_size, so the next qur_error_reset or qur_error_setv sees an
  // uninitialised record and sets it up again.
  std::memset(error, 0, sizeof *error);
}

extern "C" void qur_error_reset(QarviUrlError* error) {
  if (error == nullptr) return;
  // A wrong struct_size means the record was never initialised, so its message pointer may be
  // garbage and must not reach free().
  if (error->struct_size != QARVI_URL_ERROR_STRUCT_SIZE) {
    qarvi_url_error_init(error);
    return;
  }
  std::free(error->message);
  error->message = nullptr;
  clear_error_fields(error);
}

// Returns false on every path, also when the record was filled properly, so that a failing
// function can report and return in one statement. The result says nothing about whether the
// message could be stored.
extern "C" bool qur_error_setv(QarviUrlError* error, uint32_t status, uint32_t native_error, const char* code,
                               const char* format, va_list arguments) {
  if (error == nullptr) return false;
  if (error->struct_size != QARVI_URL_ERROR_STRUCT_SIZE) qarvi_url_error_init(error);
  // The old message is released before the new one is formatted, so no argument may point into the
  // message of this same record.
  std::free(error->message);
  error->message = nullptr;
  clear_error_fields(error);
  error->status = status;
  error->native_error = native_error;
  // A missing or empty code falls back to "QUR1000"; snprintf cuts a code longer than the field
  // and still terminates it.
  std::snprintf(error->code, sizeof error->code, "%s", code != nullptr && code[0] != '\0' ? code : "QUR1000");
  // From here on a false return only means there is no text: status, native error and code are
  // already stored, so callers must cope with a NULL message.
  if (format == nullptr) return false;
  va_list measure;
  // The first vsnprintf uses up the list it is given, so the length is measured on a copy and the
  // original stays intact for the real formatting.
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return false;
  char* message = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (message == nullptr) return false;
  std::vsnprintf(message, static_cast<size_t>(length) + 1, format, arguments);
  error->message = message;
  return false;
}

// The va_list wrapper of qur_error_setv, with the same constant false result that lets callers
// write "return qur_error_set(...)".
extern "C" bool qur_error_set(QarviUrlError* error, uint32_t status, uint32_t native_error, const char* code,
                              const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  qur_error_setv(error, status, native_error, code, format, arguments);
  va_end(arguments);
  return false;
}

// ---- Text routines --------------------------------------------------------------------------------------

namespace {

// Works on ASCII letters alone and ignores the locale, so bytes of 0x80 and above pass unchanged
// and comparisons give the same answer everywhere.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

extern "C" bool qur_ascii_iequal(const char* text, const char* name) {
  // Two NULL texts are equal, a NULL and a real text are not.
  if (text == nullptr || name == nullptr) return text == name;
  for (; *text != '\0' && *name != '\0'; ++text, ++name)
    if (ascii_lower(*text) != ascii_lower(*name)) return false;
  // The loop stops at the end of the shorter text, so equality requires that both have ended:
  // "Hos" against "Host" compares the terminator with 't' and fails.
  return *text == *name;
}

// For slices without a terminator: the bytes are read by length alone, while name must be
// NUL-terminated. The lengths are compared first, which keeps the loop inside both texts.
extern "C" bool qur_ascii_iequal_n(const char* bytes, size_t length, const char* name) {
  if (bytes == nullptr || name == nullptr || std::strlen(name) != length) return false;
  for (size_t i = 0; i < length; ++i)
    if (ascii_lower(bytes[i]) != ascii_lower(name[i])) return false;
  return true;
}

extern "C" char* qur_strdup_n(const char* bytes, size_t length) {
  // NULL with length 0 is accepted and yields an allocated empty string; NULL with a length is
  // refused.
  if (bytes == nullptr && length != 0) return nullptr;
  // Without this, length + 1 would wrap to 0 and the copy would run past a tiny block.
  if (length == SIZE_MAX) return nullptr;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  if (length != 0) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

// NULL becomes an allocated empty string, so a NULL result means that memory ran out. The caller
// frees the copy.
extern "C" char* qur_strdup(const char* text) {
  return text == nullptr ? qur_strdup_n("", 0) : qur_strdup_n(text, std::strlen(text));
}

extern "C" char* qur_lower_copy(const char* bytes, size_t length) {
  char* copy = qur_strdup_n(bytes, length);
  if (copy != nullptr)
    for (size_t i = 0; i < length; ++i) copy[i] = ascii_lower(copy[i]);
  return copy;
}

extern "C" bool qur_utf8_valid(const char* bytes, size_t length) {
  return qfile_utf8_valid(bytes, length);
}

// Accepts the characters HTTP allows in a token. Spaces, colons, control characters and non-ASCII
// bytes are refused, which keeps a name from ending its own line or starting another header.
extern "C" bool qur_header_name_valid(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // strchr would also match the terminator of its list, but c can't be 0 here because the loop
    // ends at the NUL.
    if (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

// ---- Buffer ----------------------------------------------------------------------------------------------

extern "C" bool qur_buffer_append_n(QarviUrlBuffer* buffer, const char* bytes, size_t length) {
  if (buffer == nullptr || (bytes == nullptr && length != 0)) return false;
  // Checks the sum before it is formed: old length, new bytes and the terminating NUL together
  // must fit in size_t.
  if (length > SIZE_MAX - 1 - buffer->length) return false;
  const size_t needed = buffer->length + length + 1;
  if (buffer->data == nullptr || needed > buffer->capacity) {
    // Starting at 64 for a buffer of no capacity matters because doubling 0 would never end. With
    // capacity 64 and 200 bytes needed, the loop goes 64, 128, 256; near the top of size_t it
    // takes the exact need instead of overflowing.
    size_t capacity = buffer->data == nullptr || buffer->capacity == 0 ? 64 : buffer->capacity;
    while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
    char* grown = static_cast<char*>(std::realloc(buffer->data, capacity));
    // realloc leaves the old block in place when it fails, so the buffer keeps its bytes, length
    // and capacity.
    if (grown == nullptr) return false;
    buffer->data = grown;
    buffer->capacity = capacity;
  }
  // The source must not lie inside this buffer, since the realloc above may have moved the storage
  // and left such a pointer dangling.
  if (length != 0) std::memcpy(buffer->data + buffer->length, bytes, length);
  buffer->length += length;
  // The NUL is kept after the bytes but not counted in length, so data can be read as a C string
  // after any successful append_n.
  buffer->data[buffer->length] = '\0';
  return true;
}

extern "C" bool qur_buffer_append(QarviUrlBuffer* buffer, const char* text) {
  // NULL text appends nothing and succeeds, without allocating; data of an empty buffer may
  // therefore still be NULL.
  if (text == nullptr) return buffer != nullptr;
  return qur_buffer_append_n(buffer, text, std::strlen(text));
}

extern "C" void qur_buffer_free(QarviUrlBuffer* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer->data);
  *buffer = QarviUrlBuffer{};
}

// ---- Header lists
// ------------------------------------------------------------------------------------------

extern "C" bool qur_request_add_header(QarviUrlHeaderList* list, const char* name, const char* value,
                                       QarviUrlError* error) {
  if (list == nullptr || name == nullptr || value == nullptr)
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "invalid HTTP request header");
  // The size of the list is recomputed on every call, each header counting as name plus value plus
  // 4 bytes. "Range" with "bytes=0-" counts 5 + 8 + 4 = 17.
  size_t total = std::strlen(name) + std::strlen(value) + 4;
  for (size_t i = 0; i < list->count; ++i)
    total += std::strlen(list->headers[i].name) + std::strlen(list->headers[i].value) + 4;
  // The count is tested before the new header joins, so the list may reach the maximum count
  // exactly but not pass it.
  if (total > QARVI_URL_REQUEST_HEADER_MAX_BYTES || list->count > QARVI_URL_REQUEST_HEADER_MAX_COUNT - 1)
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007",
                         "generated request headers exceed the header limit");
  auto* grown =
      static_cast<QarviUrlHeader*>(std::realloc(list->headers, (list->count + 1) * sizeof(QarviUrlHeader)));
  char* name_copy = qur_strdup(name);
  char* value_copy = qur_strdup(value);
  // A successful realloc may have released the old array, so the new pointer is stored even if a
  // string copy failed. The list then has an unused slot, while its count and entries are
  // unchanged.
  if (grown != nullptr) list->headers = grown;
  if (grown == nullptr || name_copy == nullptr || value_copy == nullptr) {
    std::free(name_copy);
    std::free(value_copy);
    return qur_error_set(error, QARVI_URL_OUT_OF_MEMORY, 0, "QUR1900",
                         "cannot allocate generated request header");
  }
  // The list takes ownership of both copies here; qur_request_remove_header or
  // qur_header_list_free releases them.
  list->headers[list->count++] = QarviUrlHeader{name_copy, value_copy};
  return true;
}

// Keeps the order of the remaining headers by moving them down one place. A loop that removes
// while it walks must look at the same index again, because the next header now stands there. An
// index out of range is ignored.
extern "C" void qur_request_remove_header(QarviUrlHeaderList* list, size_t index) {
  if (list == nullptr || index >= list->count) return;
  std::free(list->headers[index].name);
  std::free(list->headers[index].value);
  std::memmove(list->headers + index, list->headers + index + 1,
               (list->count - index - 1) * sizeof(QarviUrlHeader));
  --list->count;
}

// Returns the value of the first header whose name matches without regard to case, or NULL. The
// pointer is borrowed from the list: it outlasts further additions, which move only the array, but
// not the removal of that header or the freeing of the list.
extern "C" const char* qur_prepared_header_value(const QarviUrlHeaderList* list, const char* name) {
  if (list == nullptr || name == nullptr) return nullptr;
  for (size_t i = 0; i < list->count; ++i)
    if (qur_ascii_iequal(list->headers[i].name, name)) return list->headers[i].value;
  return nullptr;
}

// A header with an empty value still counts as present, because its stored value is an empty
// string and not NULL.
extern "C" bool qur_http_request_has_header(const QarviUrlHeaderList* list, const char* name) {
  return qur_prepared_header_value(list, name) != nullptr;
}

extern "C" void qur_header_list_free(QarviUrlHeaderList* list) {
  if (list == nullptr) return;
  for (size_t i = 0; i < list->count; ++i) {
    std::free(list->headers[i].name);
    std::free(list->headers[i].value);
  }
  // Only the array is left at this point; the reset after it lets the list be filled again or
  // freed twice without touching old pointers.
  std::free(list->headers);
  *list = QarviUrlHeaderList{};
}

// ---- Connecting
// ----------------------------------------------------------------------------------------------

extern "C" uint64_t qur_now_ms(void) {
  // Whole milliseconds of the monotonic clock, rounded down. Deadlines handed to this file must
  // come from this same clock; changes of the wall-clock time don't disturb them.
  return yl_platform_monotonic_time_ns() / 1000000u;
}

// Overwrites the record without releasing anything, so an open transport must go through
// qur_transport_close, which ends by calling this.
extern "C" void qur_transport_init(QarviUrlTransport* transport) {
  if (transport == nullptr) return;
  *transport = QarviUrlTransport{};
  // 0 is a valid descriptor, so a zeroed socket field would look open; -1 marks it as unused.
  transport->socket = -1;
}

namespace {

// Owns the getaddrinfo result so that every return from qur_transport_connect frees it. The head
// stays NULL when the lookup fails, and freeaddrinfo is then not called.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// A time-out is kept apart from a failure because all addresses share one deadline: a failure
// moves on to the next address, a time-out ends the search.
enum class Attempt { kConnected, kFailed, kTimedOut };

// One address: a non-blocking close-on-exec socket, connected within the deadline. On kFailed the
// error code is in *last_error; the socket is closed on every outcome but kConnected.
Attempt connect_one(const addrinfo* address, uint64_t deadline_ms, int* socket_out, int* last_error) {
  const int fd =
      ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
  if (fd < 0) {
    *last_error = yl_socket_last_error();
    return Attempt::kFailed;
  }
  // Connecting can finish at once even on a non-blocking socket, in which case no wait is needed.
  if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
    *socket_out = fd;
    return Attempt::kConnected;
  }
  int code = yl_socket_last_error();
  // An interrupted connect carries on in the background, so it is waited for like one in progress
  // and not called again.
  if (yl_socket_error_in_progress(code) || yl_socket_error_would_block(code) ||
      yl_socket_error_interrupted(code)) {
    const int ready = wait_until(fd, false, true, deadline_ms, &code);
    if (ready == 0) {
      yl_socket_close(fd);
      return Attempt::kTimedOut;
    }
    // Writability only says that the attempt has ended. The socket's own pending error tells how:
    // 0 means connected, anything else stays in code and becomes the last error.
    if (ready > 0 && yl_socket_get_error(fd, &code) && code == 0) {
      *socket_out = fd;
      return Attempt::kConnected;
    }
  }
  *last_error = code;
  // The error code is already saved, so whatever closing does to errno can't hide why the
  // connection failed.
  yl_socket_close(fd);
  return Attempt::kFailed;
}

}  // namespace

// Returns a connected descriptor that the caller must own and close, or -1 with the error filled.
// It tries the resolver's addresses in order, and the first that connects wins. The time-out value
// serves only the messages; the deadline governs the waiting.
extern "C" int qur_transport_connect(const char* host, uint16_t port, uint64_t connect_deadline_ms,
                                     uint32_t connect_timeout_ms, QarviUrlError* error) {
  char text[kTextBufferBytes];
  text[0] = '\0';
  if (host == nullptr) {
    qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "invalid HTTP transport connect request");
    return -1;
  }
  if (!yl_socket_runtime_initialize(text, sizeof text)) {
    qur_error_set(error, QARVI_URL_CONNECT_ERROR, static_cast<uint32_t>(yl_socket_last_error()), "QUR2002",
                  "socket runtime initialization failed: %s", text[0] != '\0' ? text : "unknown error");
    return -1;
  }
  addrinfo hints{};
  // Either address family is accepted, while the socket type and protocol keep the lookup from
  // listing the same address once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char port_text[8];
  std::snprintf(port_text, sizeof port_text, "%u", static_cast<unsigned>(port));
  AddressList addresses;
  const int resolved = getaddrinfo(host, port_text, &hints, &addresses.head);
  if (resolved != 0) {
    qur_error_set(error, QARVI_URL_DNS_ERROR, static_cast<uint32_t>(resolved), "QUR2001",
                  "cannot resolve URL host '%s': %s", host,
                  yl_socket_address_error_text(resolved, text, sizeof text));
    return -1;
  }
  // getaddrinfo takes no deadline and may block past it, so the time is checked before any socket
  // is opened.
  bool timed_out = qur_now_ms() >= connect_deadline_ms;
  if (timed_out) {
    qur_error_set(error, QARVI_URL_TIMEOUT, 0, "QUR2005",
                  "connection phase for URL host '%s' timed out after %u ms", host, connect_timeout_ms);
    return -1;
  }
  int last_error = 0;
  int fd = -1;
  for (const addrinfo* address = addresses.head; address != nullptr && fd < 0; address = address->ai_next) {
    // Failing addresses use up the shared time too, so the deadline is checked again before each
    // new attempt.
    if (qur_now_ms() >= connect_deadline_ms) {
      timed_out = true;
      break;
    }
    const Attempt attempt = connect_one(address, connect_deadline_ms, &fd, &last_error);
    if (attempt == Attempt::kTimedOut) {
      timed_out = true;
      break;
    }
  }
  // A descriptor of 0 or more decides for success before timed_out is looked at.
  if (fd >= 0) {
    yl_socket_set_keepalive(fd, true);
    return fd;
  }
  if (timed_out) {
    qur_error_set(error, QARVI_URL_TIMEOUT, 0, "QUR2005", "connection to URL host '%s' timed out after %u ms",
                  host, connect_timeout_ms);
  } else {
    // With several failed addresses, the reported code and text belong to the last one tried.
    qur_error_set(error, QARVI_URL_CONNECT_ERROR, static_cast<uint32_t>(last_error), "QUR2002",
                  "cannot connect to URL host '%s' on port %u: %s", host, static_cast<unsigned>(port),
                  socket_error_text(last_error, text));
  }
  return -1;
}

// ---- TLS
// ---------------------------------------------------------------------------------------------------------

extern "C" const char* qur_openssl_error_text(char* buffer, size_t size, uint32_t* code) {
  // Takes the newest entry and leaves the thread's queue as it is. Callers clear the queue before
  // the operation they watch, otherwise an older, unrelated error could be reported here.
  const unsigned long newest = ERR_peek_last_error();
  if (code != nullptr) *code = capped_native(newest);
  if (newest == 0) {
    std::snprintf(buffer, size, "%s", "OpenSSL reported no detail");
  } else {
    ERR_error_string_n(newest, buffer, size < kTextBufferBytes ? size : kTextBufferBytes);
  }
  return buffer;
}

// Call this directly after the failing OpenSSL call, while its entry is still the newest in the
// queue. Always returns false, like qur_error_set.
extern "C" bool qur_tls_setup_error(QarviUrlError* error, const char* message, const char* host,
                                    uint16_t port) {
  char text[kTextBufferBytes];
  uint32_t code = 0;
  qur_openssl_error_text(text, sizeof text, &code);
  return qur_error_set(error, QARVI_URL_TLS_ERROR, code, "QUR3002", "%s for HTTPS host '%s' on port %u: %s",
                       message != nullptr ? message : "TLS setup failed", host != nullptr ? host : "",
                       static_cast<unsigned>(port), text);
}

extern "C" bool qur_tls_wait(int socket, bool want_read, bool want_write, uint64_t deadline_ms,
                             const char* timeout_code, const char* failure_code, const char* operation,
                             QarviUrlError* error) {
  // A poll with no time left can still find the socket ready, so without this check a peer that
  // keeps sending could carry the operation past its deadline.
  if (qur_now_ms() >= deadline_ms)
    return qur_error_set(error, QARVI_URL_TIMEOUT, 0, timeout_code, "%s timed out", operation);
  int code = 0;
  const int ready = wait_until(socket, want_read, want_write, deadline_ms, &code);
  if (ready > 0) return true;
  if (ready == 0)
    return qur_error_set(error, QARVI_URL_TIMEOUT, static_cast<uint32_t>(code), timeout_code, "%s timed out",
                         operation);
  char text[kTextBufferBytes];
  return qur_error_set(error, QARVI_URL_TLS_ERROR, static_cast<uint32_t>(code), failure_code,
                       "%s failed while waiting for the socket: %s", operation,
                       socket_error_text(code, text));
}

namespace {

// The verification result itself becomes native_error, since it names the certificate problem more
// exactly than the error queue does.
bool verification_failed(QarviUrlError* error, SSL* tls, const char* server_name) {
  const long result = SSL_get_verify_result(tls);
  return qur_error_set(error, QARVI_URL_TLS_ERROR, static_cast<uint32_t>(result), "QUR3005",
                       "HTTPS TLS certificate verification failed for '%s': %s", server_name,
                       X509_verify_cert_error_string(result));
}

// Steps before the handshake that act on the context: protocol floor, options, trust, client identity.
bool configure_context(SSL_CTX* context, const char* host, uint16_t port, const QarviUrlTlsOptions& options,
                       QarviUrlError* error) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
    return qur_tls_setup_error(error, "cannot require TLS 1.2 or newer", host, port);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION);
  // A peer that closes without close_notify must be seen: the response reader reports it.
  SSL_CTX_clear_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write return after some of the data, which qur_http_send_all then
  // continues. The moving-buffer mode lets a retry pass another pointer, but the bytes must still
  // be the same.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (options.verify_tls) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    ERR_clear_error();
    // A given CA file replaces the system's trust paths for this context; the two are not
    // combined.
    const bool loaded = text_set(options.ca_file)
                            ? SSL_CTX_load_verify_locations(context, options.ca_file, nullptr) == 1
                            : SSL_CTX_set_default_verify_paths(context) == 1;
    if (!loaded) {
      char text[kTextBufferBytes];
      uint32_t code = 0;
      qur_openssl_error_text(text, sizeof text, &code);
      return qur_error_set(error, QARVI_URL_TLS_ERROR, code, "QUR3001",
                           "cannot load HTTPS trust store '%s': %s",
                           text_set(options.ca_file) ? options.ca_file : "system default", text);
    }
  } else {
    // Without verification the trust store is not loaded, configure_connection sets no name to
    // match, and the result checks around the handshake are skipped as well.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  const bool certificate = text_set(options.client_certificate);
  // The two flags differ when exactly one of the files is given, and that is refused before either
  // is loaded.
  if (certificate != text_set(options.client_key))
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001",
                         "TLS client certificate and key must be supplied together");
  if (!certificate) return true;
  ERR_clear_error();
  // The certificate goes first: loading the key compares it with the certificate already in the
  // context, which is how a mismatched pair is noticed.
  if (SSL_CTX_use_certificate_chain_file(context, options.client_certificate) != 1)
    return qur_tls_setup_error(error, "cannot load the TLS client certificate", host, port);
  if (SSL_CTX_use_PrivateKey_file(context, options.client_key, SSL_FILETYPE_PEM) != 1)
    return qur_tls_setup_error(error, "cannot load the TLS client key", host,
                               port);  // also a key of another pair
  return true;
}

// SNI, identity checks and the ALPN offer on the new connection.
bool configure_connection(SSL* tls, const char* host, uint16_t port, const char* server_name, bool verify,
                          QarviUrlError* error) {
  // An IP address can't be sent as SNI, which carries host names only, and it must be matched
  // against the certificate's address entries instead of its DNS names.
  const bool literal = ip_literal(server_name);
  if (!literal && SSL_set_tlsext_host_name(tls, server_name) != 1)
    return qur_tls_setup_error(error, "cannot configure TLS Server Name Indication", host, port);
  if (verify) {
    X509_VERIFY_PARAM* parameters = SSL_get0_param(tls);
    if (parameters == nullptr)
      return qur_error_set(error, QARVI_URL_TLS_ERROR, 0, "QUR3002",
                           "cannot access TLS certificate-verification parameters");
    // A wildcard must stand for a whole label: "*.example.org" can match, "w*.example.org" can't.
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The length 0 tells OpenSSL that the host name is NUL-terminated.
    const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(parameters, server_name)
                            : X509_VERIFY_PARAM_set1_host(parameters, server_name, 0);
    if (set != 1)
      return qur_tls_setup_error(error, "cannot configure TLS server-identity verification", host, port);
  }
  // ALPN lists carry a length byte before each name: 8, then the eight characters of "http/1.1",
  // nine bytes in all and no terminator.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // This OpenSSL call returns 0 on success, unlike the others here that return 1.
  if (SSL_set_alpn_protos(tls, kAlpn, sizeof kAlpn) != 0)
    return qur_tls_setup_error(error, "cannot configure HTTP/1.1 TLS ALPN", host, port);
  return true;
}

// Repeats SSL_connect on the non-blocking socket, waiting between rounds for the direction TLS
// asks for, until it succeeds, fails or reaches the deadline. Every failure marks the transport
// broken, so that closing it sends no TLS shutdown.
bool handshake(QarviUrlTransport* transport, const char* host, uint16_t port, const char* server_name,
               bool verify, uint64_t deadline_ms, QarviUrlError* error) {
  for (;;) {
    // SSL_get_error looks at the thread's error queue as well as the result, so stale entries
    // would make a plain wait look like a failure. errno is zeroed for the same reason, as it is
    // read below.
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(transport->tls);
    if (result == 1) return true;
    const int reason = SSL_get_error(transport->tls, result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      if (!qur_tls_wait(transport->socket, reason == SSL_ERROR_WANT_READ, reason == SSL_ERROR_WANT_WRITE,
                        deadline_ms, "QUR3004", "QUR3003", "HTTPS TLS handshake", error)) {
        transport->broken = true;
        return false;
      }
      continue;
    }
    // Read at once, before later calls can change errno.
    const int socket_error = yl_socket_last_error();
    transport->broken = true;
    // A rejected certificate also surfaces as a general handshake failure, so it is tested first
    // to give the more useful message and code.
    if (verify && SSL_get_verify_result(transport->tls) != X509_V_OK)
      return verification_failed(error, transport->tls, server_name);
    // With an empty OpenSSL queue only errno can explain a system-call failure; when that is 0
    // too, the general message below is used.
    if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && socket_error != 0)
      return qur_error_set(error, QARVI_URL_TLS_ERROR, static_cast<uint32_t>(socket_error), "QUR3003",
                           "HTTPS TLS handshake failed for '%s': socket error %d", host, socket_error);
    char text[kTextBufferBytes];
    uint32_t code = 0;
    qur_openssl_error_text(text, sizeof text, &code);
    return qur_error_set(error, QARVI_URL_TLS_ERROR, code, "QUR3003",
                         "HTTPS TLS handshake failed for '%s' on port %u: %s", host,
                         static_cast<unsigned>(port), text);
  }
}

}  // namespace

extern "C" bool qur_transport_start_tls(QarviUrlTransport* transport, const char* host, uint16_t port,
                                        const QarviUrlTlsOptions* options, uint64_t connect_deadline_ms,
                                        QarviUrlError* error) {
  // Needs a connected socket without a TLS session. On failure, whatever was already created stays
  // in the transport, and the caller releases it with qur_transport_close.
  if (transport == nullptr || transport->socket < 0 || host == nullptr || options == nullptr ||
      transport->tls != nullptr)
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "invalid HTTPS transport request");
  ERR_clear_error();
  transport->tls_context = SSL_CTX_new(TLS_client_method());
  if (transport->tls_context == nullptr)
    return qur_tls_setup_error(error, "cannot create a TLS client context", host, port);
  if (!configure_context(transport->tls_context, host, port, *options, error)) return false;
  ERR_clear_error();
  // A connection takes over the context's settings when it is created, so the context must be
  // fully configured before this.
  transport->tls = SSL_new(transport->tls_context);
  if (transport->tls == nullptr)
    return qur_tls_setup_error(error, "cannot create a TLS connection", host, port);
  // SSL_set_fd does not pass ownership of the descriptor: SSL_free leaves it open and
  // qur_transport_close closes it.
  if (SSL_set_fd(transport->tls, transport->socket) != 1)
    return qur_tls_setup_error(error, "cannot attach TLS to the connected socket", host, port);
  // The override changes the name sent as SNI and checked in the certificate; the socket stays
  // connected to wherever host led.
  const char* server_name = text_set(options->server_name) ? options->server_name : host;
  if (!configure_connection(transport->tls, host, port, server_name, options->verify_tls, error))
    return false;
  if (!handshake(transport, host, port, server_name, options->verify_tls, connect_deadline_ms, error))
    return false;
  // Asks for the verdict once more after a completed handshake, so that success never depends on
  // the handshake result alone.
  if (options->verify_tls && SSL_get_verify_result(transport->tls) != X509_V_OK) {
    transport->broken = true;
    return verification_failed(error, transport->tls, server_name);
  }
  const unsigned char* protocol = nullptr;
  unsigned int protocol_length = 0;
  SSL_get0_alpn_selected(transport->tls, &protocol, &protocol_length);
  // A peer that selects nothing (length 0) is accepted, since ALPN is optional. The name has no
  // terminator, so its length is tested before the bytes are compared.
  if (protocol_length != 0 && (protocol_length != 8 || std::memcmp(protocol, "http/1.1", 8) != 0))
    return qur_error_set(error, QARVI_URL_TLS_ERROR, 0, "QUR3003",
                         "HTTPS peer selected an unsupported TLS application protocol");
  // Set last, so that a transport whose set-up failed anywhere above never counts as an active TLS
  // session.
  transport->tls_active = true;
  return true;
}

// ---- Sending and closing
// ----------------------------------------------------------------------------------------

namespace {

bool send_timed_out(QarviUrlError* error) {
  return qur_error_set(error, QARVI_URL_TIMEOUT, 0, "QUR2007",
                       "URL request total timeout expired while sending data");
}

// One TLS write: the count written (positive), 0 after a successful wait, or -1 with the error set.
long tls_write_once(QarviUrlTransport* transport, const char* bytes, size_t length, uint64_t deadline_ms,
                    QarviUrlError* error) {
  ERR_clear_error();
  errno = 0;
  // A retry after a wait must offer the same bytes again. It does, because a return of 0 leaves
  // the caller's pointer and remaining length unchanged.
  const int piece = static_cast<int>(length > kTlsWriteMax ? kTlsWriteMax : length);
  const int written = SSL_write(transport->tls, bytes, piece);
  if (written > 0) return written;
  const int reason = SSL_get_error(transport->tls, written);
  // TLS may have to read before it can write, for instance during a key update, so the wait
  // follows the direction OpenSSL names and not the direction of the data.
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
    return qur_tls_wait(transport->socket, reason == SSL_ERROR_WANT_READ, reason == SSL_ERROR_WANT_WRITE,
                        deadline_ms, "QUR2007", "QUR3007", "HTTPS request write", error)
               ? 0
               : -1;
  const int socket_error = yl_socket_last_error();
  transport->broken = true;
  char text[kTextBufferBytes];
  uint32_t code = static_cast<uint32_t>(socket_error);
  // An empty queue leaves errno as the only source: 0 means the peer went away, otherwise its text
  // is used and code keeps the socket error. In the other branch the OpenSSL code replaces it.
  if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (socket_error == 0)
      std::snprintf(text, sizeof text, "%s", "peer closed the TLS connection");
    else
      socket_error_text(socket_error, text);
  } else {
    qur_openssl_error_text(text, sizeof text, &code);
  }
  qur_error_set(error, QARVI_URL_TLS_ERROR, code, "QUR3007", "cannot send the HTTPS request: %s", text);
  return -1;
}

// One plain send after the socket became writable: count written, 0 to retry, -1 with the error set.
long plain_write_once(QarviUrlTransport* transport, const char* bytes, size_t length, uint64_t deadline_ms,
                      QarviUrlError* error) {
  char text[kTextBufferBytes];
  int code = 0;
  const int ready = wait_until(transport->socket, false, true, deadline_ms, &code);
  if (ready == 0) {
    send_timed_out(error);
    return -1;
  }
  if (ready < 0) {
    qur_error_set(error, QARVI_URL_IO_ERROR, static_cast<uint32_t>(code), "QUR2003",
                  "cannot wait for the HTTP request socket: %s", socket_error_text(code, text));
    return -1;
  }
  const ssize_t sent = yl_socket_send(transport->socket, bytes, length);
  if (sent > 0) return sent;
  // A send of 0 bytes sets no errno, so it is reported with code 0 instead of a stale value.
  code = sent < 0 ? yl_socket_last_error() : 0;
  // Readiness can be gone again by the time of the send; returning 0 sends the caller back to its
  // deadline check and another wait.
  if (sent < 0 && (yl_socket_error_interrupted(code) || yl_socket_error_would_block(code))) return 0;
  qur_error_set(error, QARVI_URL_IO_ERROR, static_cast<uint32_t>(code), "QUR2003",
                "cannot send the HTTP request: %s", socket_error_text(code, text));
  return -1;
}

}  // namespace

// Sends everything or fails. After a failure some bytes may already have reached the peer, and the
// count is not reported. A length of 0 succeeds without touching the socket.
extern "C" bool qur_http_send_all(QarviUrlTransport* transport, const void* bytes, size_t length,
                                  uint64_t total_deadline_ms, QarviUrlError* error) {
  if (transport == nullptr || transport->socket < 0 || (bytes == nullptr && length != 0))
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001",
                         "invalid HTTP transport write request");
  const char* next = static_cast<const char*>(bytes);
  size_t left = length;
  while (left > 0) {
    // Checked each round because a socket that is always writable never runs into the time-out of
    // a wait.
    if (qur_now_ms() >= total_deadline_ms) return send_timed_out(error);
    const long written = transport->tls != nullptr
                             ? tls_write_once(transport, next, left, total_deadline_ms, error)
                             : plain_write_once(transport, next, left, total_deadline_ms, error);
    if (written < 0) return false;
    // With 10,000 bytes left and 4,096 written, the next round starts 4,096 further on with 5,904
    // left; a result of 0 changes neither value.
    next += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

// Releases the TLS objects and the socket and returns the record to its unused state, so a second
// call finds nothing to do. Also fits a transport whose TLS set-up stopped halfway.
extern "C" void qur_transport_close(QarviUrlTransport* transport) {
  if (transport == nullptr) return;
  if (transport->tls != nullptr) {
    // OpenSSL forbids SSL_shutdown after a fatal error, and before a finished handshake there is
    // no session to end. The single call sends close_notify without waiting for the peer's answer.
    if (transport->tls_active && !transport->broken) {
      ERR_clear_error();
      SSL_shutdown(transport->tls);
    }
    // The session is freed while the socket is still open, and before the context it was made
    // from.
    SSL_free(transport->tls);
  }
  if (transport->tls_context != nullptr) SSL_CTX_free(transport->tls_context);
  if (transport->socket >= 0) {
    yl_socket_shutdown(transport->socket);
    yl_socket_close(transport->socket);
  }
  // Drops errors left by the shutdown, so they can't be taken for those of the thread's next TLS
  // operation.
  ERR_clear_error();
  qur_transport_init(transport);
}
