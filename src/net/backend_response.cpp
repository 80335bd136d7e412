// Backend responses: reading a handler's result, building the response head, error bodies, request ids.
#include "net/backend_response.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/json.h"

namespace {

// Turns the value a handler returned into a QarviBackendResponse, and writes response heads, error
// bodies and request ids into buffers of the caller. backend_response_from_value chooses by the
// kind of the value: a MAP is read key by key as a description of the response, while other kinds
// become the body themselves. The response holds its own copies of body, content type and headers
// until backend_response_free. When reading fails, the partly filled response is freed and cleared
// and a message is set in its place. backend_response_head works from separate arguments, not from
// the record, and so checks the headers again.
constexpr const char* kDefaultServerName = "Qarvi/0.29.0";
// backend_response_head drops these from the header list, whatever their case. It writes its own
// Content-Length, Connection, Server and Content-Type, and a second copy could contradict them;
// Transfer-Encoding would announce a framing that does not go with the Content-Length it sends.
constexpr const char* kReservedHeaders[] = {"Content-Length", "Connection", "Server", "Transfer-Encoding",
                                            "Content-Type"};

std::string_view text_of(const YLValue* value) {
  return {yl_value_string_data(value), yl_value_string_length(value)};
}

// A header or content-type text that can go on the wire as it is: no CR, LF or NUL.
bool single_line(std::string_view text) {
  // The length 3 is given because a view made from the literal alone would end before the NUL and
  // leave it out of the search.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos;
}

bool token(std::string_view text) {
  // The name check below reads a C string, so "X", a NUL and "Y" would pass as just "X" without
  // this test.
  if (text.empty() || text.find('\0') != text.npos) return false;
  const std::string copy(text);
  return backend_header_name_valid(copy.c_str());
}

char* copy_text(std::string_view text) {
  return backend_strndup(text.data(), text.size());
}

// Returns false in every case, so that callers can free, set the message and leave in one return
// statement.
bool fail(QarviBackendResponse* response, char** message, const char* text) {
  backend_response_free(response);
  *message = copy_text(text);
  return false;
}

// The JSON text of a value as the body, with the JSON type unless one is given.
bool set_json_body(QarviBackendResponse* response, const YLValue* value, char** message) {
  // Only the body is set here; the callers set the content type after this succeeds.
  char* json = nullptr;
  char* error = nullptr;
  if (!yl_json_encode_value(value, &json, &error)) {
    // Frees directly instead of through fail, so that the encoder's own error text can be passed
    // on.
    backend_response_free(response);
    *message = error != nullptr ? error : copy_text("JSON encoding failed");
    return false;
  }
  // The response gets its own copy, so the encoder's text is freed whether or not storing worked.
  const bool stored = backend_response_set_body(response, json, std::strlen(json));
  std::free(json);
  return stored || fail(response, message, "invalid response");
}

bool read_headers(const YLValue* headers, QarviBackendResponse* response, char** message) {
  if (headers == nullptr || headers->kind == YL_VALUE_NULL) return true;
  if (headers->kind != YL_VALUE_MAP)
    return fail(response, message, "response Headers must be a MAP of STRING values");
  const size_t count = yl_map_count(headers);
  // The first pass only checks, so one bad entry refuses the whole list before anything is
  // allocated.
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(headers, i);
    if (entry->key.kind != YL_VALUE_STRING || entry->value.kind != YL_VALUE_STRING ||
        !token(text_of(&entry->key)) || !single_line(text_of(&entry->value))) {
      return fail(response, message, "response Headers contains an invalid header name or value");
    }
  }
  // An empty map must leave here: calloc of zero entries may return null, which would be taken for
  // lack of memory.
  if (count == 0) return true;
  response->headers = static_cast<QarviBackendHeader*>(std::calloc(count, sizeof(QarviBackendHeader)));
  if (response->headers == nullptr) return fail(response, message, "invalid response");
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(headers, i);
    // Counted before its texts are copied, so that the free inside fail also reaches a half-filled
    // entry. calloc left its pointers null, and freeing null does nothing.
    QarviBackendHeader& header = response->headers[response->header_count++];
    header.name = copy_text(text_of(&entry->key));
    header.value = copy_text(text_of(&entry->value));
    if (header.name == nullptr || header.value == nullptr) return fail(response, message, "invalid response");
  }
  return true;
}

bool read_response_map(const YLValue* map, QarviBackendResponse* response, char** message) {
  const YLValue* status = backend_map_get_ci(map, "Status");
  // A missing Status keeps the 200 set by backend_response_from_value. A null one is refused,
  // unlike a null Headers or ContentType, which counts as missing.
  if (status != nullptr) {
    // A final answer below 200 would leave the client waiting for another: refused like any bad status.
    if (status->kind != YL_VALUE_INTEGER || status->as.integer < 200 || status->as.integer > 599) {
      return fail(response, message, "response Status must be an INTEGER from 200 through 599");
    }
    response->status = static_cast<int>(status->as.integer);
  }
  if (!read_headers(backend_map_get_ci(map, "Headers"), response, message)) return false;
  std::string_view content_type;
  const YLValue* type = backend_map_get_ci(map, "ContentType");
  if (type != nullptr && type->kind != YL_VALUE_NULL) {
    // backend_response_set_content_type applies the same limits, but testing them here gives the
    // handler a message that names the key.
    if (type->kind != YL_VALUE_STRING || !single_line(text_of(type)) ||
        yl_value_string_length(type) > QARVI_BACKEND_MAX_CONTENT_TYPE) {
      return fail(response, message, "response ContentType must be a valid STRING");
    }
    // This view points into the handler's map; the response gets its own copy at the end.
    content_type = text_of(type);
  }
  const char* default_type = nullptr;
  const YLValue* json = backend_map_get_ci(map, "Json");
  const YLValue* body = backend_map_get_ci(map, "Body");
  // Json wins over Body unless it is null: with Json null and Body "x" the answer is the text "x".
  // A Body that is neither a string nor null is encoded as JSON as well.
  if (json != nullptr && json->kind != YL_VALUE_NULL) {
    if (!set_json_body(response, json, message)) return false;
    default_type = QARVI_BACKEND_JSON_TYPE;
  } else if (body != nullptr && body->kind == YL_VALUE_STRING) {
    if (!backend_response_set_body(response, yl_value_string_data(body), yl_value_string_length(body))) {
      return fail(response, message, "invalid response");
    }
    default_type = QARVI_BACKEND_TEXT_TYPE;
  } else if (body != nullptr && body->kind != YL_VALUE_NULL) {
    if (!set_json_body(response, body, message)) return false;
    default_type = QARVI_BACKEND_JSON_TYPE;
  }
  // A given ContentType comes first, then the default that goes with the body. An empty
  // ContentType counts as not given, and with no body either the type stays empty, which makes the
  // head omit the line.
  const std::string chosen = !content_type.empty() ? std::string(content_type)
                             : default_type        ? default_type
                                                   : "";
  if (!backend_response_set_content_type(response, chosen.c_str()))
    return fail(response, message, "invalid response");
  return true;
}

}  // namespace

bool backend_response_set_content_type(QarviBackendResponse* response, const char* text) {
  const std::string_view type = text != nullptr ? text : "";
  if (!single_line(type) || type.size() > QARVI_BACKEND_MAX_CONTENT_TYPE) return false;
  // Copied before the old text is freed, so a failure leaves the response as it was and the
  // argument may even be its present type.
  char* copy = copy_text(type);
  if (copy == nullptr) return false;
  std::free(response->content_type);
  response->content_type = copy;
  return true;
}

bool backend_response_set_body(QarviBackendResponse* response, const void* bytes, size_t length) {
  uint8_t* copy = nullptr;
  // An empty body is stored as null with length 0, and bytes is not read. As with the content
  // type, the old body is freed only after the copy has succeeded.
  if (length > 0) {
    copy = static_cast<uint8_t*>(std::malloc(length));
    if (copy == nullptr) return false;
    std::memcpy(copy, bytes, length);
  }
  std::free(response->body);
  response->body = copy;
  response->body_length = length;
  return true;
}

// Frees what the record holds, not the record itself. The clearing at the end makes a second call
// harmless.
void backend_response_free(QarviBackendResponse* response) {
  if (response == nullptr) return;
  std::free(response->content_type);
  std::free(response->body);
  for (size_t i = 0; i < response->header_count; ++i) {
    std::free(response->headers[i].name);
    std::free(response->headers[i].value);
  }
  std::free(response->headers);
  *response = QarviBackendResponse{};
}

// Returns a pointer into the map, not a copy. If keys differ only in case, such as "status" and
// "Status", the one that comes first in the map wins.
const YLValue* backend_map_get_ci(const YLValue* map, const char* key) {
  if (map == nullptr || map->kind != YL_VALUE_MAP) return nullptr;
  const std::string_view wanted = key;
  const size_t count = yl_map_count(map);
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(map, i);
    if (entry->key.kind != YL_VALUE_STRING) continue;
    const std::string_view name = text_of(&entry->key);
    const bool equal =
        name.size() == wanted.size() &&
        std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
          // Folds ASCII letters only: 'S' is 83 and becomes 115, 's'. Other bytes must match
          // exactly.
          const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
          return lower(a) == lower(b);
        });
    if (equal) return &entry->value;
  }
  return nullptr;
}

namespace qarvi::net {

// The record is overwritten without being freed, so it must not own anything on entry.
bool backend_response_from_value(const YLValue* result, QarviBackendResponse* response, char** message) {
  *response = QarviBackendResponse{};
  *message = nullptr;
  response->status = 200;
  const YLValueKind kind = result != nullptr ? result->kind : static_cast<YLValueKind>(YL_VALUE_NULL);
  switch (kind) {
    case YL_VALUE_NULL:
      return backend_response_set_content_type(response, "") || fail(response, message, "invalid response");
    case YL_VALUE_STRING:
      if (!backend_response_set_body(response, yl_value_string_data(result),
                                     yl_value_string_length(result)) ||
          !backend_response_set_content_type(response, QARVI_BACKEND_TEXT_TYPE)) {
        return fail(response, message, "invalid response");
      }
      return true;
    case YL_VALUE_MAP:
      // A MAP is not sent as JSON itself. One holding only an "id" key gives status 200 with no
      // body, since keys not looked up are ignored; data has to go under Json or Body.
      return read_response_map(result, response, message);
    default:
      if (!set_json_body(response, result, message)) return false;
      return backend_response_set_content_type(response, QARVI_BACKEND_JSON_TYPE) ||
             fail(response, message, "invalid response");
  }
}

const char* backend_reason_phrase(int status) {
  static constexpr struct {
    int status;
    const char* phrase;
  } kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {422, "Unprocessable Content"},
      {426, "Upgrade Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& entry : kPhrases) {
    if (entry.status == status) return entry.phrase;
  }
  // A status outside the table still gets a phrase, so 299 is sent as "299 Response".
  return "Response";
}

// HTTP gives 1xx, 204 and 304 answers no content; 205 is let through here.
bool backend_status_allows_content(int status) {
  return status >= 200 && status != 204 && status != 304;
}

bool backend_response_head(char* buffer, const char* server_name, int status, const char* content_type,
                           size_t body_length, const QarviBackendHeader* headers, size_t header_count,
                           size_t* head_length) {
  const size_t size = QARVI_BACKEND_HEAD_BYTES;
  size_t used = 0;
  bool fits = true;
  // Once a part does not fit, all later parts are skipped, so no shorter one can follow the gap.
  const auto append = [&](const char* format, auto... arguments) {
    if (!fits) return;
    const int written = std::snprintf(buffer + used, size - used, format, arguments...);
    // snprintf returns the length the text needed, without the terminator. With 10 bytes left, 9
    // characters fit, but 10 would lose the last one and are refused.
    if (written < 0 || static_cast<size_t>(written) >= size - used) {
      fits = false;
      return;
    }
    used += static_cast<size_t>(written);
  };
  const char* server = server_name != nullptr && server_name[0] != '\0' ? server_name : kDefaultServerName;
  const size_t length = backend_status_allows_content(status) ? body_length : 0;
  append("HTTP/1.1 %d %s\r\nServer: %s\r\nConnection: close\r\nContent-Length: %zu\r\n", status,
         backend_reason_phrase(status), server, length);
  if (content_type != nullptr && content_type[0] != '\0') append("Content-Type: %s\r\n", content_type);
  for (size_t i = 0; i < header_count; ++i) {
    const QarviBackendHeader& header = headers[i];
    // An unusable header is left out and the rest of the head is still written. The null test has
    // to precede single_line, which cannot make a view from null.
    if (!backend_header_name_valid(header.name) || header.value == nullptr || !single_line(header.value))
      continue;
    const bool reserved =
        std::any_of(std::begin(kReservedHeaders), std::end(kReservedHeaders),
                    [&](const char* name) { return backend_ascii_casecmp(header.name, name) == 0; });
    if (!reserved) append("%s: %s\r\n", header.name, header.value);
  }
  append("%s", "\r\n");
  *head_length = fits ? used : 0;
  // When something did not fit, the length is 0 and the buffer holds only part of a head, which
  // must not be sent.
  return fits;
}

size_t backend_json_error_body(char* buffer, const char* error_text, const char* request_id) {
  const int written = std::snprintf(buffer, QARVI_BACKEND_ERROR_BODY_BYTES,
                                    "{\"error\":\"%s\",\"request_id\":\"%s\"}", error_text, request_id);
  // A body that would be cut off is no longer JSON, so the caller gets an empty text and length 0
  // instead.
  if (written < 0 || static_cast<size_t>(written) >= QARVI_BACKEND_ERROR_BODY_BYTES) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(written);
}

// Time 1700000000000 with sequence 7 gives "1700000000000-7"; the sequence tells apart ids made in
// the same millisecond.
void backend_request_id(char* buffer, size_t size, uint64_t wall_milliseconds, uint64_t sequence) {
  std::snprintf(buffer, size, "%" PRIu64 "-%" PRIu64, wall_milliseconds, sequence);
}

// Has no sequence number, so two calls with the same millisecond give the same id.
void backend_read_request_id(char* buffer, size_t size, uint64_t wall_milliseconds) {
  std::snprintf(buffer, size, "%" PRIu64 "-read", wall_milliseconds);
}

}  // namespace qarvi::net
