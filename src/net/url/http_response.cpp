// HTTP/1.1 response reader: receive buffer, CR LF lines, status and header lines, interim responses and
// the three body framings.
#include "net/url/http_response.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/socket.h"

namespace {

constexpr size_t kTextBufferBytes = 256;
// OpenSSL's reason for a peer that closed the connection without close_notify (library SSL).
constexpr int kUnexpectedEofReason = 294;

bool is_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// Tab passes because header values and reason phrases may contain it, while CR, LF, NUL and DEL
// (0x7F) are caught. Bytes from 0x80 up also pass, so non-ASCII text is accepted.
bool control_byte(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// The cast to unsigned char matters where char is signed: without it a byte such as 0xE9 would be
// negative, fall below 0x20 and be refused as a control character.
bool has_control_byte(std::string_view text) {
  for (char c : text)
    if (control_byte(static_cast<unsigned char>(c))) return true;
  return false;
}

// The result is a view into the same storage as the argument, so it lives no longer than the line
// it was cut from.
std::string_view trim_trailing(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  return trim_trailing(text);
}

// Hands back the setter's false, so a bool function can fill the record and leave in one return
// statement. Functions that answer with an int wrap the call in fail().
bool oom(QarviUrlError* error, const char* message) {
  return qur_error_set(error, QARVI_URL_OUT_OF_MEMORY, 0, "QUR1900", "%s", message);
}

bool protocol_error(QarviUrlError* error, const char* code, const char* message) {
  return qur_error_set(error, QARVI_URL_PROTOCOL_ERROR, 0, code, "%s", message);
}

bool body_too_large(QarviUrlError* error, size_t maximum) {
  return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR5001",
                       "HTTP response body exceeds MaxResponseBytes (%zu)", maximum);
}

// The -1 of the reader operations, after an error setter (which always answers false) filled the record.
int fail(bool /*filled*/) {
  return -1;
}

// A deadline already passed gives 0 instead of wrapping: now 5200 against deadline 5000 yields 0,
// now 5000 against 5200 yields 200. The upper clamp is there because the wait takes an int; a wait
// cut short by it just leads to another round in receive().
int remaining_ms(uint64_t now, uint64_t deadline) {
  const uint64_t left = deadline > now ? deadline - now : 0;
  return left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

// ---- Receiving
// ---------------------------------------------------------------------------------------------

enum class Received { kBytes, kEnd, kRetry, kFailed };

// The TCP stream ended without the TLS closing message. The reader treats it as an end of stream,
// so a body with its own framing can still be complete, but `truncated` lets read_close_delimited
// refuse a body whose length is known from the end alone. The OpenSSL error queue is emptied
// because the event is handled here.
void mark_truncated_end(QarviUrlReader* reader) {
  reader->end_of_stream = true;
  reader->truncated = true;
  reader->transport->broken = true;
  ERR_clear_error();
}

// Marks the transport broken before reporting, since a TLS session that failed in a read cannot
// carry another exchange.
Received tls_read_failed(QarviUrlReader* reader, const char* text, uint32_t code, QarviUrlError* error) {
  reader->transport->broken = true;
  qur_error_set(error, QARVI_URL_TLS_ERROR, code, "QUR3006", "cannot read the HTTPS response: %s", text);
  return Received::kFailed;
}

// `chunk` must have room for QARVI_URL_RECEIVE_BYTES. Each outcome of SSL_read is mapped to one
// Received value, and *count is written only with kBytes.
Received tls_receive(QarviUrlReader* reader, char* chunk, size_t* count, QarviUrlError* error) {
  QarviUrlTransport* transport = reader->transport;
  // SSL_get_error looks at this thread's error queue as well as the return value, so a leftover
  // entry from an earlier call would make a harmless retry look like a failure. errno is zeroed
  // for the same reason: the SSL_ERROR_SYSCALL case tests it for 0.
  ERR_clear_error();
  errno = 0;
  const int read = SSL_read(transport->tls, chunk, static_cast<int>(QARVI_URL_RECEIVE_BYTES));
  if (read > 0) {
    transport->tls_wants_write = false;
    *count = static_cast<size_t>(read);
    return Received::kBytes;
  }
  const int reason = SSL_get_error(transport->tls, read);
  // Saved at once, before later library calls can overwrite errno.
  const int socket_error = errno;
  char text[kTextBufferBytes];
  uint32_t code = 0;
  switch (reason) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A TLS read may have to send protocol data first. The flag makes wait_readable wait for
      // writability next time; waiting for input instead could stall until a deadline, with both
      // sides silent.
      transport->tls_wants_write = reason == SSL_ERROR_WANT_WRITE;
      return Received::kRetry;
    // The peer sent close_notify, so this is a proper end and `truncated` stays false.
    case SSL_ERROR_ZERO_RETURN:
      reader->end_of_stream = true;
      return Received::kEnd;
    case SSL_ERROR_SYSCALL:
      // An empty queue means the cause lies in the socket and not in OpenSSL. A return of 0 is
      // then a bare end of file, a negative one is judged by the saved errno. With a queued error,
      // control goes on to the shared reporting at the end of the function.
      if (ERR_peek_error() == 0) {
        if (read == 0) {
          mark_truncated_end(reader);
          return Received::kEnd;
        }
        if (yl_socket_error_interrupted(socket_error) || yl_socket_error_would_block(socket_error))
          return Received::kRetry;
        if (socket_error == 0)
          std::snprintf(text, sizeof text, "%s", "peer closed the TLS connection unexpectedly");
        else
          yl_socket_error_text(socket_error, text, sizeof text);
        return tls_read_failed(reader, text, static_cast<uint32_t>(socket_error), error);
      }
      break;
    case SSL_ERROR_SSL: {
      // Peeking leaves the entry queued, so that qur_openssl_error_text can still report it when
      // it is not the unexpected end of file. That end is handled just like the bare end of file
      // in the SSL_ERROR_SYSCALL case.
      const unsigned long queued = ERR_peek_error();
      if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == kUnexpectedEofReason) {
        mark_truncated_end(reader);
        return Received::kEnd;
      }
      break;
    }
    default:
      break;
  }
  qur_openssl_error_text(text, sizeof text, &code);
  return tls_read_failed(reader, text, code, error);
}

// `without_waiting`: a receive tried before any wait, which must not block even on a blocking socket.
Received plain_receive(QarviUrlReader* reader, char* chunk, bool without_waiting, size_t* count,
                       QarviUrlError* error) {
  const int socket = reader->transport->socket;
  // With MSG_DONTWAIT an empty socket answers "would block", which becomes kRetry below and sends
  // receive() into its timed wait. A blocking recv at this point would ignore both deadlines.
  const ssize_t read = without_waiting ? recv(socket, chunk, QARVI_URL_RECEIVE_BYTES, MSG_DONTWAIT)
                                       : yl_socket_receive(socket, chunk, QARVI_URL_RECEIVE_BYTES);
  if (read > 0) {
    *count = static_cast<size_t>(read);
    return Received::kBytes;
  }
  if (read == 0) {
    // Without TLS there is no closing message to check, so `truncated` is left alone and a
    // close-delimited body ending here counts as complete.
    reader->end_of_stream = true;
    return Received::kEnd;
  }
  // Fetched before any other call can replace the socket's last error.
  const int code = yl_socket_last_error();
  if (yl_socket_error_interrupted(code) || yl_socket_error_would_block(code)) return Received::kRetry;
  char text[kTextBufferBytes];
  qur_error_set(error, QARVI_URL_IO_ERROR, static_cast<uint32_t>(code), "QUR2004",
                "cannot read the HTTP response: %s", yl_socket_error_text(code, text, sizeof text));
  return Received::kFailed;
}

// Waits until the socket can make progress, within both deadlines: true to try a read, false to go back
// to the deadline checks (a time-out) or on failure (*failed set).
bool wait_readable(QarviUrlReader* reader, uint64_t now, bool* failed, QarviUrlError* error) {
  QarviUrlTransport* transport = reader->transport;
  const bool tls = transport->tls != nullptr;
  // Bytes already decrypted inside OpenSSL do not show up on the socket. Waiting there could time
  // out although data is at hand, so the read is tried directly.
  if (tls && SSL_pending(transport->tls) > 0) return true;
  // The nearer deadline bounds the wait. With the idle one at 3000 and the total one at 2500, a
  // wait starting at 2000 lasts at most 500 ms.
  const uint64_t deadline = reader->read_deadline_ms < reader->total_deadline_ms ? reader->read_deadline_ms
                                                                                 : reader->total_deadline_ms;
  // The wait is for one direction, not both: a socket is writable most of the time, so adding
  // writability to an ordinary read wait would return at once and spin.
  const bool want_write = tls && transport->tls_wants_write;
  int code = 0;
  const int ready =
      yl_socket_wait(transport->socket, !want_write, want_write, remaining_ms(now, deadline), &code);
  if (ready > 0) return true;
  if (ready < 0) {
    *failed = true;
    char text[kTextBufferBytes];
    yl_socket_error_text(code, text, sizeof text);
    if (tls)
      qur_error_set(error, QARVI_URL_TLS_ERROR, static_cast<uint32_t>(code), "QUR3006",
                    "cannot wait for the HTTPS response socket: %s", text);
    else
      qur_error_set(error, QARVI_URL_IO_ERROR, static_cast<uint32_t>(code), "QUR2004",
                    "cannot wait for the HTTP response socket: %s", text);
  }
  // Reached with *failed still false after a time-out. The deadline checks in receive() then
  // decide which time-out to report, or wait again if neither deadline has passed.
  return false;
}

// Moves the unread bytes to the front of the buffer, lazily: only once the consumed part is at least half
// the buffer or a full receive.
void compact_buffer(QarviUrlReader* reader) {
  // Any pointer taken earlier from unread_data is stale after this, because the bytes may have
  // moved.
  QarviUrlBuffer& buffer = reader->buffer;
  // With a capacity of 65,536 and a receive size of 16,384, a position of 10,000 stays put and one
  // of 20,000 is compacted. This avoids a move for each short line consumed. A reader that has no
  // storage yet has position 0 and leaves here.
  if (reader->position == 0 ||
      (reader->position < buffer.capacity / 2 && reader->position < QARVI_URL_RECEIVE_BYTES))
    return;
  const size_t unread = buffer.length - reader->position;
  // Source and target can overlap, which memcpy would not permit.
  std::memmove(buffer.data, buffer.data + reader->position, unread);
  buffer.length = unread;
  buffer.data[unread] = '\0';
  reader->position = 0;
}

// Must pass before receive(), which uses reader->transport without checking it.
bool has_transport(const QarviUrlReader* reader, QarviUrlError* error) {
  if (reader != nullptr && reader->transport != nullptr && reader->transport->socket >= 0) return true;
  return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001",
                       "HTTP response reader has no active transport");
}

// Receives up to 16,384 bytes into `into` within both deadlines, re-arming the idle one: 1 with *count
// set, 0 at end of stream, -1 on failure. `more_likely` (the last receive was a full one) tries a plain
// socket before waiting on it, since a fast peer has usually sent the next bytes already.
int receive(QarviUrlReader* reader, char* into, bool more_likely, size_t* count, QarviUrlError* error) {
  // Once the end was seen the transport is not read again, so repeated calls keep answering 0.
  if (reader->end_of_stream) return 0;
  // The eager attempt happens at most once per call: each `continue` runs the loop step, which
  // clears try_first, so later rounds wait on the socket first. TLS is excluded because its read
  // has no non-blocking variant here.
  for (bool try_first = more_likely && reader->transport->tls == nullptr;; try_first = false) {
    const uint64_t now = qur_now_ms();
    // Both deadlines are checked before each attempt, so a run of retries cannot outlast them. The
    // total one comes first and is the one reported when both have passed.
    if (now >= reader->total_deadline_ms)
      return fail(qur_error_set(error, QARVI_URL_TIMEOUT, 0, "QUR2007",
                                "URL request total timeout expired while reading the response"));
    if (now >= reader->read_deadline_ms)
      return fail(qur_error_set(error, QARVI_URL_TIMEOUT, 0, "QUR2006",
                                "HTTP response read timed out after %u ms", reader->read_timeout_ms));
    bool failed = false;
    if (!try_first && !wait_readable(reader, now, &failed, error)) {
      if (failed) return -1;
      continue;
    }
    const Received received = reader->transport->tls != nullptr
                                  ? tls_receive(reader, into, count, error)
                                  : plain_receive(reader, into, try_first, count, error);
    switch (received) {
      case Received::kBytes:
        // Only received bytes re-arm the idle deadline; retries and empty waits do not. A peer
        // that sends a byte now and then keeps this one alive, but the total deadline still ends
        // the exchange.
        reader->read_deadline_ms = qur_now_ms() + reader->read_timeout_ms;
        return 1;
      case Received::kEnd:
        return 0;
      case Received::kRetry:
        continue;
      case Received::kFailed:
        return -1;
    }
  }
}

// Relies on position never exceeding buffer.length; otherwise the unsigned difference would wrap
// to a huge count.
size_t unread_bytes(const QarviUrlReader* reader) {
  return reader->buffer.length - reader->position;
}

// Valid until the next qur_reader_fill, which may compact or reallocate the buffer.
const char* unread_data(const QarviUrlReader* reader) {
  return reader->buffer.data + reader->position;
}

// ---- Headers
// -----------------------------------------------------------------------------------------------

constexpr const char* kForbiddenTrailers[] = {"content-length",
                                              "transfer-encoding",
                                              "location",
                                              "set-cookie",
                                              "content-type",
                                              "content-encoding",
                                              "content-range",
                                              "host",
                                              "connection",
                                              "trailer",
                                              "te",
                                              "authorization",
                                              "proxy-authorization",
                                              "www-authenticate",
                                              "proxy-authenticate",
                                              "cookie",
                                              "cookie2"};

// These fields decide framing, routing, authentication or the meaning of the content, so they must
// not appear after the body has been read under the head's rules. A match makes
// qur_http_parse_header_line refuse the trailer.
bool forbidden_trailer(const char* name) {
  for (const char* forbidden : kForbiddenTrailers)
    if (qur_ascii_iequal(name, forbidden)) return true;
  return false;
}

// Guarantees a free slot at headers[header_count] without changing the count. Headers and trailers
// share the array and therefore the limit.
bool reserve_header(QarviUrlResponse* response, QarviUrlError* error) {
  if (response->header_count > QARVI_URL_RESPONSE_HEADER_MAX_COUNT - 1)
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR4003",
                         "HTTP response contains more than %u headers", QARVI_URL_RESPONSE_HEADER_MAX_COUNT);
  if (response->header_count < response->header_capacity) return true;
  // Capacities run 16, 32, 64 and so on, with the last step cut to the maximum count. The cap also
  // keeps the byte size passed to realloc small.
  size_t capacity = response->header_capacity == 0 ? 16 : response->header_capacity * 2;
  if (capacity > QARVI_URL_RESPONSE_HEADER_MAX_COUNT) capacity = QARVI_URL_RESPONSE_HEADER_MAX_COUNT;
  auto* grown =
      static_cast<QarviUrlHeader*>(std::realloc(response->headers, capacity * sizeof(QarviUrlHeader)));
  // After a failed realloc the old array is still valid and still owned by the response, which is
  // why the result goes to a separate pointer first.
  if (grown == nullptr) return oom(error, "cannot allocate HTTP response headers");
  response->headers = grown;
  response->header_capacity = capacity;
  return true;
}

// ---- Body framing
// ------------------------------------------------------------------------------------------

constexpr const char* kInvalidLength = "HTTP response contains an invalid Content-Length value";

// Every element of one content-length list; all must equal the first of the response (*declared).
bool parse_content_length(std::string_view value, bool* seen, uint64_t* declared, QarviUrlError* error) {
  // "5, 5" gives 5, "5, 6" is a conflict, and an empty value fails as an empty element. *seen and
  // *declared carry over between calls, so the rule also spans repeated header lines.
  size_t i = 0;
  bool first = true;
  for (;;) {
    while (i < value.size() && is_space_or_tab(value[i])) ++i;
    // Catches a trailing comma: in "5," the first element ends at index 1, the comma is skipped,
    // and i equals the size of 2 with `first` already false.
    if (i == value.size() && !first)
      return protocol_error(error, "QUR4004", "HTTP response contains an invalid Content-Length list");
    const size_t start = i;
    while (i < value.size() && value[i] != ',') ++i;
    const std::string_view element = trim_trailing(value.substr(start, i - start));
    if (element.empty()) return protocol_error(error, "QUR4004", kInvalidLength);
    uint64_t number = 0;
    for (char c : element) {
      // Signs and inner blanks fail here too, so "+5" and "5 5" are refused.
      if (c < '0' || c > '9') return protocol_error(error, "QUR4004", kInvalidLength);
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying. With number 1844674407370955161, the digit 5 passes
      // and gives exactly UINT64_MAX, while for 6 the bound drops to 1844674407370955160 and the
      // value is refused.
      if (number > (UINT64_MAX - digit) / 10) return protocol_error(error, "QUR4004", kInvalidLength);
      number = number * 10 + digit;
    }
    // Numbers are compared, not text, so "05" agrees with "5".
    if (*seen && number != *declared)
      return protocol_error(error, "QUR4004", "HTTP response contains conflicting Content-Length values");
    *seen = true;
    *declared = number;
    if (i == value.size()) return true;
    ++i;
    first = false;
  }
}

// State kept across all Transfer-Encoding lines of one response, so that several lines are judged
// as if they were one joined list.
struct Codings {
  bool any = false;
  bool chunked_seen = false;
  bool last_chunked = false;
};

// "identity, chunked" is accepted, "chunked, identity" fails at its second element, and any coding
// other than these two is unsupported. A lone "identity" passes here, but read_body refuses it
// because the list does not end with chunked.
bool parse_transfer_encoding(std::string_view value, Codings* codings, QarviUrlError* error) {
  if (value.empty())
    return protocol_error(error, "QUR4004", "HTTP response contains an empty Transfer-Encoding");
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view coding = trim(value.substr(0, comma));
    if (coding.empty())
      return protocol_error(error, "QUR4004", "HTTP response contains an invalid Transfer-Encoding list");
    const bool chunked = qur_ascii_iequal_n(coding.data(), coding.size(), "chunked");
    if (!chunked && !qur_ascii_iequal_n(coding.data(), coding.size(), "identity"))
      return protocol_error(error, "QUR4004", "unsupported HTTP transfer coding in response");
    if (codings->chunked_seen)
      return protocol_error(error, "QUR4004", "chunked must be the final HTTP transfer coding");
    codings->any = true;
    codings->chunked_seen = chunked;
    codings->last_chunked = chunked;
    if (comma == std::string_view::npos) return true;
    // After a trailing comma, as in "chunked,", the rest is empty, and the next round refuses it
    // as an empty element.
    value.remove_prefix(comma + 1);
  }
}

// The default growth function, also used for the reader's own buffer. On failure the old block and
// its capacity stay as they were, so the body can still be freed.
bool grow_in_heap(QarviUrlBuffer* body, size_t capacity) {
  char* grown = static_cast<char*>(std::realloc(body->data, capacity));
  if (grown == nullptr) return false;
  body->data = grown;
  body->capacity = capacity;
  return true;
}

// Room for `length` more bytes, the storage grown by doubling so that a long body costs time linear in
// its length.
bool reserve_body(QarviUrlBuffer* body, size_t length, QarviUrlBodyGrow grow) {
  // The extra 1 is room for the NUL that extend_body writes; the check keeps the sum on the next
  // line from wrapping.
  if (length > SIZE_MAX - 1 - body->length) return false;
  const size_t needed = body->length + length + 1;
  if (body->data != nullptr && needed <= body->capacity) return true;
  // An empty buffer asked for 16,384 bytes needs 16,385 and doubles from 64 to 32,768. When
  // doubling would overflow, the exact need is taken instead.
  size_t capacity = body->data == nullptr || body->capacity == 0 ? 64 : body->capacity;
  while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
  return grow(body, capacity);
}

// Call only after reserve_body has made room and the bytes have been written: it publishes them
// and puts the terminator behind them.
void extend_body(QarviUrlBuffer* body, size_t length) {
  body->length += length;
  body->data[body->length] = '\0';
}

// With nothing buffered and at least a full receive of the body to come, the bytes are received straight
// into the body instead of passing through the reader's buffer. 1, 0 at end of stream, -1 on failure.
int receive_into_body(QarviUrlReader* reader, QarviUrlBuffer* body, bool more_likely, QarviUrlBodyGrow grow,
                      size_t* count, QarviUrlError* error) {
  if (!has_transport(reader, error)) return -1;
  // receive() may write a full QARVI_URL_RECEIVE_BYTES whatever the peer sends, so that much is
  // reserved each time, even if fewer bytes arrive.
  if (!reserve_body(body, QARVI_URL_RECEIVE_BYTES, grow))
    return fail(oom(error, "cannot allocate HTTP response body"));
  const int received = receive(reader, body->data + body->length, more_likely, count, error);
  if (received > 0) extend_body(body, *count);
  return received;
}

// Appends exactly `count` bytes, first from the reader's buffer and then from the transport. The
// result is 1 or -1, never 0, since an early end is an error here. A count of 0 succeeds without
// allocating.
int take_into(QarviUrlReader* reader, QarviUrlBuffer* body, size_t count, size_t maximum,
              QarviUrlBodyGrow grow, QarviUrlError* error) {
  // The first comparison protects the subtraction in the second. With maximum 100 and 90 bytes
  // held, a count of 20 is refused before anything is received.
  if (maximum < body->length || maximum - body->length < count) return fail(body_too_large(error, maximum));
  size_t left = count;
  bool full = false;  // the last receive straight into the body filled its room
  while (left > 0) {
    // A direct receive takes whatever has arrived, so it is allowed only when all of it must
    // belong to this body; otherwise it would swallow the next chunk's framing. With 20,000 bytes
    // left and a full receive of 16,384, the last 3,616 go through the reader's buffer, where
    // surplus bytes stay unread.
    const bool direct = unread_bytes(reader) == 0 && left >= QARVI_URL_RECEIVE_BYTES;
    size_t received = 0;
    const int filled = direct ? receive_into_body(reader, body, full, grow, &received, error)
                              : (unread_bytes(reader) == 0 ? qur_reader_fill(reader, error) : 1);
    if (filled < 0) return -1;
    if (filled == 0)
      return fail(qur_error_set(error, QARVI_URL_TRUNCATED_RESPONSE, 0, "QUR4005",
                                "HTTP response ended before the declared body was complete"));
    if (direct) {
      // A full receive suggests more is already waiting, which lets the next direct one try the
      // plain socket before waiting.
      full = received == QARVI_URL_RECEIVE_BYTES;
      left -= received;
      continue;
    }
    // Taking the smaller amount leaves bytes behind this body in the buffer for the next reader
    // call.
    const size_t piece = unread_bytes(reader) < left ? unread_bytes(reader) : left;
    if (!reserve_body(body, piece, grow)) return fail(oom(error, "cannot allocate HTTP response body"));
    std::memcpy(body->data + body->length, unread_data(reader), piece);
    extend_body(body, piece);
    reader->position += piece;
    left -= piece;
  }
  return 1;
}

// Alternates between draining the buffer and refilling it. The limit is enforced on each pass, so
// an endless body stops once it would exceed `maximum`.
bool read_close_delimited(QarviUrlReader* reader, QarviUrlBuffer* body, size_t maximum, QarviUrlBodyGrow grow,
                          QarviUrlError* error) {
  for (;;) {
    const size_t buffered = unread_bytes(reader);
    if (buffered != 0) {
      // The count is exactly what is buffered, so this call copies and never has to receive.
      if (take_into(reader, body, buffered, maximum, grow, error) < 0) return false;
    }
    const int filled = qur_reader_fill(reader, error);
    if (filled < 0) return false;
    if (filled == 0) break;
  }
  // The check belongs to this framing alone: the other two know how many bytes to expect and
  // notice a shortfall themselves.
  if (reader->truncated)
    return qur_error_set(
        error, QARVI_URL_TLS_ERROR, 0, "QUR3006",
        "close-delimited HTTPS response ended without TLS close_notify; response is incomplete");
  return true;
}

// The size of one chunk-size line (extension checked and ignored).
bool parse_chunk_size(std::string_view line, uint64_t* size, QarviUrlError* error) {
  // "1A;name=x" gives the digits "1A" and the size 26.
  if (line.empty())
    return protocol_error(error, "QUR4004", "chunked HTTP response contains an empty chunk-size line");
  const size_t semicolon = line.find(';');
  // Blanks before the semicolon are dropped, but a leading blank is kept and then fails the digit
  // check.
  const std::string_view digits = trim_trailing(line.substr(0, semicolon));
  if (digits.empty())
    return protocol_error(error, "QUR4004", "chunked HTTP response contains an invalid chunk size");
  uint64_t value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return protocol_error(error, "QUR4004", "chunked HTTP response contains an invalid chunk size");
    // Multiplying by 16 needs the top four bits clear. The largest value let through is 2^60 - 1,
    // and with a final F it becomes exactly 2^64 - 1. Leading zeros do not count towards the
    // bound.
    if (value >= (uint64_t{1} << 60))
      return protocol_error(error, "QUR4004", "chunked HTTP response contains an invalid chunk size");
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  if (semicolon != std::string_view::npos && has_control_byte(line.substr(semicolon + 1)))
    return protocol_error(error, "QUR4004", "chunk extension contains an invalid control character");
  *size = value;
  return true;
}

bool read_chunk_terminator(QarviUrlReader* reader, QarviUrlError* error) {
  // Loops because a single fill may deliver just the CR.
  while (unread_bytes(reader) < 2) {
    const int filled = qur_reader_fill(reader, error);
    if (filled < 0) return false;
    if (filled == 0)
      return qur_error_set(error, QARVI_URL_TRUNCATED_RESPONSE, 0, "QUR4005",
                           "chunked HTTP response ended before CRLF");
  }
  // Exactly CR LF must follow the data. Anything else means the chunk size and the data disagree,
  // and reading on would take body bytes for a size line.
  if (std::memcmp(unread_data(reader), "\r\n", 2) != 0)
    return protocol_error(error, "QUR4004", "chunked HTTP response is missing CRLF after chunk data");
  reader->position += 2;
  return true;
}

// Accepted trailers are appended to the response's headers, behind those of the head. The empty
// line ends the section.
bool read_trailers(QarviUrlReader* reader, QarviUrlResponse* response, QarviUrlError* error) {
  size_t total = 0;
  for (;;) {
    char* line = nullptr;
    size_t length = 0;
    if (qur_reader_read_line(reader, QARVI_URL_LINE_MAX_BYTES, &line, &length, error) < 0) return false;
    if (length > SIZE_MAX - 2 - total) {
      std::free(line);
      return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR4003", "HTTP trailer size overflow");
    }
    // The line length excludes CR LF, so 2 is added to count the bytes actually sent. The final
    // empty line counts as well.
    total += length + 2;
    bool ok = true;
    if (total > QARVI_URL_TRAILER_MAX_BYTES)
      ok = qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR4003",
                         "HTTP trailers exceed the %u-byte limit", QARVI_URL_TRAILER_MAX_BYTES);
    else if (length != 0)
      ok = qur_http_parse_header_line(line, length, response, true, error);
    // The parser copies what it keeps, so the line is freed once here, for success and failure
    // alike.
    std::free(line);
    if (!ok) return false;
    if (length == 0) return true;
  }
}

// Each round reads a size line, that many bytes and the closing CR LF, in that order, because
// every step starts where the previous one left the reader's position.
bool read_chunked(QarviUrlReader* reader, QarviUrlResponse* response, size_t maximum, QarviUrlBodyGrow grow,
                  QarviUrlError* error) {
  for (;;) {
    char* line = nullptr;
    size_t length = 0;
    if (qur_reader_read_line(reader, QARVI_URL_CHUNK_LINE_MAX_BYTES, &line, &length, error) < 0) return false;
    uint64_t size = 0;
    const bool parsed = parse_chunk_size(std::string_view(line, length), &size, error);
    std::free(line);
    if (!parsed) return false;
    // The zero chunk has no data and no CR LF of its own; trailers or the final empty line follow
    // directly.
    if (size == 0) return read_trailers(reader, response, error);
    // Compared while still 64 bits wide, so the cast to size_t below cannot cut a huge size down
    // to one that fits.
    if (size > maximum - response->body.length) return body_too_large(error, maximum);
    if (take_into(reader, &response->body, static_cast<size_t>(size), maximum, grow, error) < 0) return false;
    if (!read_chunk_terminator(reader, error)) return false;
  }
}

// ---- Status line
// -------------------------------------------------------------------------------------------

bool parse_status_line(std::string_view line, QarviUrlResponse* response, QarviUrlError* error) {
  const auto digit = [&line](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  // In "HTTP/1.1 200 OK" the version fills 0 to 7, the space is at 8, the code at 9 to 11 and the
  // next space at 12. The length test comes first because the others index the line. "HTTP/1.1
  // 200" with no reason is accepted.
  if (line.size() < 12 || !(line.starts_with("HTTP/1.0") || line.starts_with("HTTP/1.1")) || line[8] != ' ' ||
      !digit(9) || !digit(10) || !digit(11) || (line.size() > 12 && line[12] != ' '))
    return protocol_error(error, "QUR4001", "HTTP response contains an invalid status line");
  const uint32_t code =
      static_cast<uint32_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
  if (code < 100 || code > 599)
    return protocol_error(error, "QUR4001", "HTTP response contains an invalid status code");
  const std::string_view reason = line.size() > 13 ? trim_trailing(line.substr(13)) : std::string_view{};
  if (has_control_byte(reason))
    return protocol_error(error, "QUR4001", "HTTP status reason contains an invalid control character");
  response->status_code = code;
  response->http_version = qur_strdup_n(line.data(), 8);
  response->reason = qur_strdup_n(reason.data(), reason.size());
  // Both copies are stored before this check, so if one failed the other is still owned by the
  // response and is freed with its metadata.
  if (response->http_version == nullptr || response->reason == nullptr)
    return oom(error, "cannot allocate HTTP status metadata");
  return true;
}

bool read_head_lines(QarviUrlReader* reader, QarviUrlResponse* response, size_t status_length,
                     QarviUrlError* error) {
  // The status line and its CR LF count towards the head limit.
  size_t head = status_length + 2;
  for (;;) {
    char* line = nullptr;
    size_t length = 0;
    if (qur_reader_read_line(reader, QARVI_URL_LINE_MAX_BYTES, &line, &length, error) < 0) return false;
    bool ok = true;
    if (length > SIZE_MAX - 2 - head) {
      ok = qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR4003", "HTTP response header size overflow");
    } else {
      head += length + 2;
      if (head > QARVI_URL_HEAD_MAX_BYTES)
        ok = qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR4003",
                           "HTTP response headers exceed the %u-byte limit", QARVI_URL_HEAD_MAX_BYTES);
      else if (length != 0)
        ok = qur_http_parse_header_line(line, length, response, false, error);
    }
    // One release point for every outcome; the overflow, limit and parse branches above only set
    // `ok`.
    std::free(line);
    if (!ok) return false;
    if (length == 0) return true;
  }
}

// An exact comparison is enough because qur_http_parse_header_line stores names in lower case;
// `name` must be lower case too.
bool has_header(const QarviUrlResponse* response, const char* name) {
  for (size_t i = 0; i < response->header_count; ++i)
    if (std::strcmp(response->headers[i].name, name) == 0) return true;
  return false;
}

}  // namespace

// ---- Reader
// ------------------------------------------------------------------------------------------------------

extern "C" void qur_reader_init(QarviUrlReader* reader, QarviUrlTransport* transport,
                                uint64_t total_deadline_ms, uint32_t read_timeout_ms) {
  // The reader is overwritten without freeing an earlier buffer, so call qur_reader_free before
  // reusing one. The transport is borrowed: the reader never closes or frees it and it must
  // outlive the reads.
  if (reader == nullptr) return;
  *reader = QarviUrlReader{};
  reader->transport = transport;
  reader->total_deadline_ms = total_deadline_ms;
  reader->read_timeout_ms = read_timeout_ms;
  reader->read_deadline_ms = qur_now_ms() + read_timeout_ms;
}

// Releases the receive buffer and leaves the transport to its owner. The position is reset
// together with the buffer it indexes.
extern "C" void qur_reader_free(QarviUrlReader* reader) {
  if (reader == nullptr) return;
  qur_buffer_free(&reader->buffer);
  reader->position = 0;
}

// Appends one receive behind the unread bytes: 1 when something arrived, 0 at the end, -1 on
// failure. Unread bytes survive the end of the stream and can still be consumed.
extern "C" int qur_reader_fill(QarviUrlReader* reader, QarviUrlError* error) {
  if (!has_transport(reader, error)) return -1;
  if (reader->end_of_stream) return 0;
  // Compacting before reserving lets consumed space be reused, so the buffer grows less often.
  compact_buffer(reader);
  // The bytes arrive straight behind the unread ones.
  if (!reserve_body(&reader->buffer, QARVI_URL_RECEIVE_BYTES, grow_in_heap))
    return fail(oom(error, "cannot allocate HTTP response buffer"));
  size_t count = 0;
  // Passes false for `more_likely`, so a buffered fill waits for the socket before reading it.
  const int received = receive(reader, reader->buffer.data + reader->buffer.length, false, &count, error);
  if (received > 0) extend_body(&reader->buffer, count);
  return received;
}

// On success returns 1 and a NUL-terminated copy without the CR LF, which the caller frees, and
// moves the position past the line. On failure returns -1 with *line null. Because the position
// moves last, a failed copy consumes nothing.
extern "C" int qur_reader_read_line(QarviUrlReader* reader, size_t limit, char** line, size_t* length,
                                    QarviUrlError* error) {
  if (reader == nullptr || line == nullptr || length == nullptr)
    return fail(
        qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "invalid HTTP line reader arguments"));
  *line = nullptr;
  *length = 0;
  size_t searched = 0;  // unread bytes already known to hold no CR LF start
  for (;;) {
    // Fetched anew each round, since the fill below may move the buffer. `searched` remains right
    // because it counts from the first unread byte.
    const char* data = unread_data(reader);
    const size_t available = unread_bytes(reader);
    for (size_t i = searched; i + 1 < available; ++i) {
      // The last byte is left out of the search, so data[i + 1] below is always a received byte.
      const void* cr = std::memchr(data + i, '\r', available - 1 - i);
      if (cr == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(cr) - data);
      // A CR without LF does not end the line: "a\rb\r\n" yields "a\rb". The control-byte checks
      // of the callers then refuse it where it matters.
      if (data[i + 1] != '\n') continue;
      if (i > limit)
        return fail(qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR4003",
                                  "HTTP response line exceeds the %zu-byte limit", limit));
      *line = qur_strdup_n(data, i);
      if (*line == nullptr) return fail(oom(error, "cannot allocate HTTP response line"));
      *length = i;
      reader->position += i + 2;
      return 1;
    }
    // The last byte is searched again because it may be a CR whose LF has not arrived. With the 16
    // bytes "HTTP/1.1 200 OK\r" buffered, the next round starts at 15 and finds the pair once the
    // LF is there.
    searched = available > 0 ? available - 1 : 0;
    // Up to limit + 1 bytes may still be a line of allowed length plus its CR. With a limit of 10,
    // 11 unfinished bytes are fine and 12 are not. This stops the buffer from growing for a line
    // that never ends.
    if (available > limit + 1)
      return fail(qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR4003",
                                "HTTP response line exceeds the %zu-byte limit", limit));
    const int filled = qur_reader_fill(reader, error);
    if (filled < 0) return -1;
    if (filled == 0)
      return fail(qur_error_set(error, QARVI_URL_TRUNCATED_RESPONSE, 0, "QUR4005",
                                "HTTP response ended before a complete line was received"));
  }
}

extern "C" int qur_reader_take_into_body(QarviUrlReader* reader, QarviUrlBuffer* body, size_t count,
                                         size_t maximum, QarviUrlError* error) {
  // The transport is not checked here, because a request met entirely from buffered bytes does not
  // need one.
  if (reader == nullptr || body == nullptr)
    return fail(
        qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "invalid HTTP body read request"));
  return take_into(reader, body, count, maximum, grow_in_heap, error);
}

// ---- Parsing
// -------------------------------------------------------------------------------------------------------

extern "C" bool qur_http_parse_header_line(const char* line, size_t length, QarviUrlResponse* response,
                                           bool trailer, QarviUrlError* error) {
  if (response == nullptr || (line == nullptr && length != 0))
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "invalid HTTP response header");
  const std::string_view text(line != nullptr ? line : "", length);
  // A leading blank would mark a continuation of the previous header. Such folding is refused
  // instead of joined, so each line stands for one field.
  if (text.empty() || is_space_or_tab(text.front()))
    return protocol_error(error, "QUR4002", "HTTP response contains an invalid folded or empty header");
  // Splits at the first colon, so the value may hold more: "Host: a:80" gives "Host" and "a:80".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return protocol_error(error, "QUR4002", "HTTP response header is missing a valid name or colon");
  const std::string_view name = text.substr(0, colon);
  const char* invalid_name = trailer ? "HTTP trailer contains a forbidden or invalid field name"
                                     : "HTTP response contains an invalid header field name";
  // The lower-case copy is handled as a C string below. A NUL inside the name would hide
  // everything behind it from the validity and trailer checks.
  if (name.find('\0') != std::string_view::npos) return protocol_error(error, "QUR4002", invalid_name);
  // Stored in lower case so that later lookups can use plain strcmp.
  char* lower = qur_lower_copy(name.data(), name.size());
  if (lower == nullptr) return oom(error, "cannot allocate HTTP header name");
  if (!qur_header_name_valid(lower) || (trailer && forbidden_trailer(lower))) {
    std::free(lower);
    return protocol_error(error, "QUR4002", invalid_name);
  }
  const std::string_view value = trim(text.substr(colon + 1));
  bool ok = true;
  if (has_control_byte(value))
    ok = protocol_error(error, "QUR4002", "HTTP response header value contains an invalid control character");
  else
    ok = reserve_header(response, error);
  char* value_copy = ok ? qur_strdup_n(value.data(), value.size()) : nullptr;
  if (ok && value_copy == nullptr) ok = oom(error, "cannot copy HTTP response header");
  // Until the entry is stored, `lower` belongs to this function and must be freed here. The header
  // count is unchanged, so the response stays consistent even if its array has already grown.
  if (!ok) {
    std::free(lower);
    return false;
  }
  // Ownership of both strings passes to the response, and qur_http_response_clear_metadata frees
  // them.
  response->headers[response->header_count++] = QarviUrlHeader{lower, value_copy};
  return true;
}

namespace {

bool read_body(QarviUrlReader* reader, QarviUrlResponse* response, size_t maximum, QarviUrlBodyGrow grow,
               QarviUrlError* error) {
  const uint32_t status = response->status_code;
  // These statuses have no body whatever their headers say, so Content-Length and
  // Transfer-Encoding are not even parsed. Waiting for the declared bytes would hang until a
  // deadline.
  if (status == 204 || status == 304 || (status >= 100 && status <= 199)) return true;
  bool length_seen = false;
  uint64_t declared = 0;
  // All matching lines are checked before a framing is chosen, so a malformed length fails the
  // response even when it is also chunked.
  for (size_t i = 0; i < response->header_count; ++i)
    if (std::strcmp(response->headers[i].name, "content-length") == 0 &&
        !parse_content_length(response->headers[i].value, &length_seen, &declared, error))
      return false;
  Codings codings;
  for (size_t i = 0; i < response->header_count; ++i)
    if (std::strcmp(response->headers[i].name, "transfer-encoding") == 0 &&
        !parse_transfer_encoding(response->headers[i].value, &codings, error))
      return false;
  if (codings.any && !codings.last_chunked)
    return protocol_error(error, "QUR4004", "HTTP Transfer-Encoding does not end with chunked");
  if (codings.last_chunked) {
    // Two framings could put the end of the body in different places, so the response is refused
    // instead of preferring one.
    if (length_seen)
      return protocol_error(error, "QUR4004",
                            "HTTP response contains both Transfer-Encoding and Content-Length");
    return read_chunked(reader, response, maximum, grow, error);
  }
  if (length_seen) {
    // Checked in 64 bits before the casts below and before anything is reserved, so a huge
    // declared length costs no memory.
    if (declared > maximum) return body_too_large(error, maximum);
    // The declared length is reserved at once, sparing the copies of growing; when that much cannot be
    // had up front the body still grows as it arrives.
    if (declared > 0) reserve_body(&response->body, static_cast<size_t>(declared), grow);
    // Works whether or not the reservation succeeded, since take_into reserves again as it goes. A
    // length of 0 returns at once.
    return take_into(reader, &response->body, static_cast<size_t>(declared), maximum, grow, error) > 0;
  }
  // With neither header, the end of the connection is the end of the body.
  return read_close_delimited(reader, &response->body, maximum, grow, error);
}

bool read_response(QarviUrlReader* reader, const char* method, size_t maximum, QarviUrlBodyGrow grow,
                   QarviUrlResponse* response, QarviUrlError* error) {
  // Restarts the idle deadline, so time spent between qur_reader_init and this call, such as
  // sending the request, is not charged to the response.
  reader->read_deadline_ms = qur_now_ms() + reader->read_timeout_ms;
  for (uint32_t interim = 0;;) {
    // Drops the status and headers of the previous interim response, so the caller sees just those
    // of the final one. The body is not touched here.
    qur_http_response_clear_metadata(response);
    char* line = nullptr;
    size_t length = 0;
    if (qur_reader_read_line(reader, QARVI_URL_LINE_MAX_BYTES, &line, &length, error) < 0) return false;
    const bool parsed = parse_status_line(std::string_view(line, length), response, error);
    std::free(line);
    if (!parsed || !read_head_lines(reader, response, length, error)) return false;
    if (std::strcmp(response->http_version, "HTTP/1.0") == 0 && has_header(response, "transfer-encoding"))
      return protocol_error(error, "QUR4004", "HTTP/1.0 response contains Transfer-Encoding");
    // Must come before the test for codes below 200, which would otherwise skip 101 as an ordinary
    // interim response and read the new protocol's bytes as a status line.
    if (response->status_code == 101)
      return protocol_error(error, "QUR4004", "HTTP protocol switching is not supported by the URL API");
    if (response->status_code < 200) {
      // A 103 followed by a 200 goes round once and returns the 200. The limit stops a peer from
      // sending interim responses until the total deadline.
      if (++interim > QARVI_URL_INTERIM_MAX_COUNT)
        return protocol_error(error, "QUR4004", "HTTP response contains too many interim responses");
      continue;
    }
    // A HEAD response may declare the length a GET would have had, but no body follows, so its
    // framing headers are ignored. The comparison is case-sensitive, and a null method means a
    // body is expected.
    if (method != nullptr && std::strcmp(method, "HEAD") == 0) return true;
    return read_body(reader, response, maximum, grow, error);
  }
}

}  // namespace

// Expects the status code and the headers to be filled in already, with lower-case names, because
// the framing is chosen from them.
extern "C" bool qur_http_read_body(QarviUrlReader* reader, QarviUrlResponse* response, size_t maximum,
                                   QarviUrlError* error) {
  if (reader == nullptr || response == nullptr)
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "invalid HTTP body read request");
  return read_body(reader, response, maximum, grow_in_heap, error);
}

// Pointer checks are left to the function it forwards to.
extern "C" bool qur_read_response(QarviUrlReader* reader, const char* method, size_t maximum,
                                  QarviUrlResponse* response, QarviUrlError* error) {
  return qur_read_response_with(reader, method, maximum, grow_in_heap, response, error);
}

// `grow` serves the response body alone; the reader's buffer keeps using the heap. It must return
// true only when data and capacity provide the requested room, because bytes are written there
// right after. On failure the response may hold partial metadata and body, which the caller still
// has to free.
extern "C" bool qur_read_response_with(QarviUrlReader* reader, const char* method, size_t maximum,
                                       QarviUrlBodyGrow grow, QarviUrlResponse* response,
                                       QarviUrlError* error) {
  if (reader == nullptr || response == nullptr || grow == nullptr)
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001",
                         "invalid HTTP response read request");
  return read_response(reader, method, maximum, grow, response, error);
}

// Frees the stored pointers, so the response must have been zeroed or filled before the first
// call. The body is kept, which allows a call between interim responses.
extern "C" void qur_http_response_clear_metadata(QarviUrlResponse* response) {
  if (response == nullptr) return;
  std::free(response->http_version);
  std::free(response->reason);
  for (size_t i = 0; i < response->header_count; ++i) {
    std::free(response->headers[i].name);
    std::free(response->headers[i].value);
  }
  std::free(response->headers);
  // Nulling the pointers and counts makes a second call harmless and lets the same response be
  // filled again.
  response->http_version = nullptr;
  response->reason = nullptr;
  response->headers = nullptr;
  response->header_count = 0;
  response->header_capacity = 0;
  response->status_code = 0;
}

// Releases the contents and not the QarviUrlResponse itself, which stays with the caller.
extern "C" void qur_http_response_free(QarviUrlResponse* response) {
  if (response == nullptr) return;
  qur_http_response_clear_metadata(response);
  qur_buffer_free(&response->body);
}
