// The backend request parser: finds the head, checks the request line and every header line, applies
// the body limits and copies the body out once it has all arrived.
#include "net/backend_request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kMaxMethod = 16;

// Fixed ASCII set, so unlike isspace the answer does not depend on the C locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The result is a view into the caller's storage; text that is all blanks gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool iequal(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (ascii_lower(left[i]) != ascii_lower(right[i])) return false;
  }
  return true;
}

bool token_char(unsigned char c) {
  // strchr also matches the terminating NUL of its list, so without the test for '\0' a NUL byte
  // would count as a token character.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool token(std::string_view text) {
  // all_of is true for an empty range, so the empty name needs its own test.
  return !text.empty() && std::all_of(text.begin(), text.end(), token_char);
}

// A field value may hold visible bytes, spaces, tabs and bytes from 128 up; NUL, CR, LF, the other
// control bytes and DEL are refused, so no header value that reaches a handler can hold one.
bool clean_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 128 up are negative and would compare below 0x20; the cast
    // keeps them accepted.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool valid_method(std::string_view method) {
  return !method.empty() && method.size() <= kMaxMethod &&
         std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool valid_target(std::string_view target) {
  return !target.empty() && target.front() == '/' && target.size() <= QARVI_BACKEND_MAX_TARGET_BYTES &&
         std::none_of(target.begin(), target.end(), [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return byte <= 0x20 || byte == 0x7f || byte == '#';
         });
}

// Callers take NULL as a failed allocation and refuse with 500, so an empty text must still yield
// an allocated empty string.
char* copy(std::string_view text) {
  return backend_strndup(text.data(), text.size());
}

// Why a head is refused: the answer's status and error text.
struct Refusal {
  int status;
  // Points at a string literal, so it stays valid after the request is freed.
  const char* text;
};

constexpr Refusal kBadRequest{400, "bad_request"};
constexpr Refusal kTooLarge{413, "payload_too_large"};
constexpr Refusal kInternal{500, "internal_server_error"};
constexpr Refusal kTransferEncoding{501, "unsupported_transfer_encoding"};

// Serves one head and writes into the request as it goes. After a failure the request is partly
// filled, and the caller must release it, as refuse does.
class HeadParser {
 public:
  HeadParser(std::string_view head, QarviBackendRequest* request) : head_(head), request_(request) {}

  // Parses the head (without its final empty line's CR LF); false with *refusal set.
  bool parse(Refusal* refusal) {
    // Always found, because the caller keeps the CR LF of the last line in the view. For "GET /
    // HTTP/1.1", CR LF, "Host: a", CR LF, line_end is 14, the header line spans 16 to 23, and the
    // next start, 25, equals the size and ends the loop.
    const size_t line_end = head_.find(kLineEnd);
    if (!parse_request_line(head_.substr(0, line_end), refusal)) return false;
    size_t start = line_end + kLineEnd.size();
    while (start < head_.size()) {
      size_t end = head_.find(kLineEnd, start);
      if (end == std::string_view::npos) end = head_.size();
      if (!parse_header_line(head_.substr(start, end - start), refusal)) return false;
      start = end + kLineEnd.size();
    }
    // Tested after all header lines, so Host may stand anywhere and a refusal raised by a header
    // line comes first. HTTP/1.0 requests may omit Host.
    if (std::string_view(request_->version) == "HTTP/1.1" && !host_seen_)
      return *refusal = kBadRequest, false;
    return true;
  }

 private:
  bool parse_request_line(std::string_view line, Refusal* refusal) {
    const size_t method_end = line.find(' ');
    // With no first space npos is passed on as it is; npos + 1 would wrap to 0 and search from the
    // start again.
    const size_t target_end =
        method_end == std::string_view::npos ? method_end : line.find(' ', method_end + 1);
    if (target_end == std::string_view::npos) return *refusal = kBadRequest, false;
    const std::string_view method = line.substr(0, method_end);
    const std::string_view target = line.substr(method_end + 1, target_end - method_end - 1);
    // The version is the whole rest of the line, so an extra or trailing space makes the
    // comparison below fail with 400.
    const std::string_view version = line.substr(target_end + 1);
    if (!valid_method(method) || !valid_target(target) || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
      return *refusal = kBadRequest, false;
    }
    // Only the first '?' splits: "/a?b=1?c" gives path "/a" and query "b=1?c". Both "/a" and "/a?"
    // give an empty query and differ only in target.
    const size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    request_->method = copy(method);
    request_->target = copy(target);
    request_->path = copy(path);
    request_->query = copy(query);
    request_->version = copy(version);
    if (request_->method == nullptr || request_->target == nullptr || request_->path == nullptr ||
        request_->query == nullptr || request_->version == nullptr) {
      return *refusal = kInternal, false;
    }
    return true;
  }

  bool parse_header_line(std::string_view line, Refusal* refusal) {
    // store_header writes at index header_count into an array of exactly this many slots, so this
    // test keeps it in bounds.
    if (request_->header_count == QARVI_BACKEND_MAX_HEADERS) return *refusal = kInternal, false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return *refusal = kBadRequest, false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    const std::string_view value = trim(line.substr(colon + 1));
    // A continuation line starting with a blank keeps that blank in its name and fails the token
    // test, so folded headers get 400.
    if (!token(name) || !clean_value(value)) return *refusal = kBadRequest, false;
    if (iequal(name, "host")) {
      // A second Host is refused even when it repeats the first value.
      if (value.empty() || host_seen_) return *refusal = kBadRequest, false;
      host_seen_ = true;
    } else if (iequal(name, "transfer-encoding")) {
      // Body length comes from Content-Length alone, so a request with any transfer coding is
      // turned away.
      return *refusal = kTransferEncoding, false;
    } else if (iequal(name, "content-length")) {
      // The parser needs a terminated string; clean_value has already refused NUL, so c_str shows
      // it the whole value.
      const std::string text(value);
      uint64_t length = 0;
      if (!backend_parse_u64(text.c_str(), 0, QARVI_BACKEND_MAX_CONTENT_LENGTH, &length)) {
        return *refusal = kBadRequest, false;
      }
      // Repeats are compared as numbers: 5 and 5 pass, 5 and 6 get 400.
      if (length_seen_ && length != request_->content_length) return *refusal = kBadRequest, false;
      length_seen_ = true;
      request_->content_length = length;
    } else if (iequal(name, "content-type") && !type_seen_) {
      // Only the first Content-Type decides the json flag; later ones are just stored.
      type_seen_ = true;
      request_->json = json_content_type(value);
    }
    return store_header(name, value, refusal);
  }

  bool store_header(std::string_view name, std::string_view value, Refusal* refusal) {
    // Allocated at full size on the first header, so stored entries never move.
    if (request_->headers == nullptr) {
      request_->headers = static_cast<QarviBackendHeader*>(
          std::calloc(QARVI_BACKEND_MAX_HEADERS, sizeof(QarviBackendHeader)));
      if (request_->headers == nullptr) return *refusal = kInternal, false;
    }
    QarviBackendHeader& header = request_->headers[request_->header_count];
    header.name = copy(name);
    header.value = copy(value);
    // The slot is not counted yet and backend_request_free walks only counted ones, so a half-made
    // header must be released here.
    if (header.name == nullptr || header.value == nullptr) {
      std::free(header.name);
      std::free(header.value);
      header = QarviBackendHeader{};
      return *refusal = kInternal, false;
    }
    // backend_request_header compares with strcmp and relies on stored names being lower case.
    for (char* c = header.name; *c != '\0'; ++c) *c = ascii_lower(*c);
    ++request_->header_count;
    return true;
  }

  // One comma-separated piece equal to application/json in any case, or the whole value starting with
  // exactly "application/json;".
  static bool json_content_type(std::string_view value) {
    // This prefix is case-sensitive: "application/json; charset=utf-8" matches, "Application/JSON;
    // charset=utf-8" does not, while "text/plain, Application/JSON" matches through the loop
    // below.
    if (value.starts_with("application/json;")) return true;
    for (size_t start = 0; start <= value.size();) {
      size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      if (iequal(trim(value.substr(start, comma - start)), "application/json")) return true;
      start = comma + 1;
    }
    return false;
  }

  std::string_view head_;
  QarviBackendRequest* request_;
  bool host_seen_ = false;
  bool length_seen_ = false;
  bool type_seen_ = false;
};

// Freeing also resets the request, so after a refusal it holds nothing.
QarviBackendParseState refuse(QarviBackendRequest* request, Refusal refusal, int* status, const char** text) {
  backend_request_free(request);
  *status = refusal.status;
  *text = refusal.text;
  return QARVI_BACKEND_PARSE_REFUSED;
}

}  // namespace

namespace qarvi::net {

// Call again with the same request and the buffer from its first byte as more arrives. A nonzero
// head_length marks the head as parsed, so later calls only wait for the body. After COMPLETE,
// free the request before reusing it, since another call would overwrite the body pointer.
QarviBackendParseState backend_request_parse(const uint8_t* bytes, size_t length,
                                             const QarviBackendConfig* config, QarviBackendRequest* request,
                                             int* status, const char** error_text) {
  *status = 0;
  *error_text = nullptr;
  const std::string_view received(reinterpret_cast<const char*>(bytes), length);
  if (request->head_length == 0) {
    const size_t head_end = received.find(kHeadEnd);
    if (head_end == std::string_view::npos) {
      // At max_request_bytes backend_request_receive_size returns 0, so waiting longer for the
      // head could never make progress.
      const bool may_continue = length <= QARVI_BACKEND_MAX_HEAD_BYTES && length < config->max_request_bytes;
      return may_continue ? QARVI_BACKEND_PARSE_INCOMPLETE : refuse(request, kTooLarge, status, error_text);
    }
    Refusal refusal{};
    HeadParser parser(received.substr(0, head_end + kLineEnd.size()), request);
    if (!parser.parse(&refusal)) return refuse(request, refusal, status, error_text);
    request->head_length = head_end + kHeadEnd.size();
    // Both limits are inclusive: with max_request_bytes 100 and a head of 60, a body of 40 passes
    // and 41 gets 413, before any body memory is allocated.
    if (request->content_length > config->max_body_bytes ||
        request->head_length + request->content_length > config->max_request_bytes) {
      return refuse(request, kTooLarge, status, error_text);
    }
  }
  const size_t body_length = static_cast<size_t>(request->content_length);
  // The buffer must never shrink between calls, or this unsigned subtraction would wrap. Bytes
  // beyond the body are left untouched.
  if (length - request->head_length < body_length) return QARVI_BACKEND_PARSE_INCOMPLETE;
  // malloc(0) may return NULL, which would look like a failure; an empty body stays NULL with
  // length 0.
  if (body_length > 0) {
    request->body = static_cast<uint8_t*>(std::malloc(body_length));
    if (request->body == nullptr) return refuse(request, kInternal, status, error_text);
    std::memcpy(request->body, bytes + request->head_length, body_length);
    request->body_length = body_length;
  }
  return QARVI_BACKEND_PARSE_COMPLETE;
}

size_t backend_request_receive_size(const QarviBackendRequest* request, size_t length,
                                    const QarviBackendConfig* config) {
  // Once the head is known the limit is the exact request size: head 60, body 40 and 70 bytes held
  // leave 30 to read, or one receive piece if that is smaller.
  const uint64_t limit =
      request->head_length == 0 ? config->max_request_bytes : request->head_length + request->content_length;
  const uint64_t left = limit > length ? limit - length : 0;
  return static_cast<size_t>(std::min<uint64_t>(left, QARVI_BACKEND_RECEIVE_PIECE));
}

// The name must be given in lower case. The first of several equal headers wins, and the pointer
// lasts until the request is freed.
const char* backend_request_header(const QarviBackendRequest* request, const char* name) {
  for (size_t i = 0; i < request->header_count; ++i) {
    if (std::strcmp(request->headers[i].name, name) == 0) return request->headers[i].value;
  }
  return nullptr;
}

}  // namespace qarvi::net

bool backend_header_name_valid(const char* text) {
  return text != nullptr && token(text);
}

// Fields never filled are NULL, which free ignores, so a partly parsed request is fine here, and
// the final reset makes a second call harmless.
void backend_request_free(QarviBackendRequest* request) {
  if (request == nullptr) return;
  std::free(request->method);
  std::free(request->target);
  std::free(request->path);
  std::free(request->query);
  std::free(request->version);
  for (size_t i = 0; i < request->header_count; ++i) {
    std::free(request->headers[i].name);
    std::free(request->headers[i].value);
  }
  std::free(request->headers);
  std::free(request->body);
  *request = QarviBackendRequest{};
}
