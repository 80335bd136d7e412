// Fuzzes the backend request parser over arbitrary request bytes: a parsed request holds only what the
// checks allow (valid method and target, lower-case token names, values without control bytes, the
// declared body), a refusal is one of the server's own answers, and bytes that arrive in two pieces give
// exactly what they give at once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "net/backend_request.h"

using namespace qarvi::net;

namespace {

using fuzz_support::check;

struct Outcome {
  QarviBackendRequest request{};
  QarviBackendParseState state = QARVI_BACKEND_PARSE_INCOMPLETE;
  int status = 0;
  const char* text = nullptr;

  ~Outcome() { backend_request_free(&request); }

  void parse(const uint8_t* data, size_t length, const QarviBackendConfig& config) {
    state = backend_request_parse(data, length, &config, &request, &status, &text);
  }
};

void check_request(const QarviBackendRequest& r, size_t length) {
  check(backend_header_name_valid(r.method) && r.target[0] == '/' && std::strchr(r.target, '#') == nullptr);
  check(std::strlen(r.path) + (r.query[0] != '\0' ? std::strlen(r.query) + 1 : 0) <= std::strlen(r.target));
  check(std::strcmp(r.version, "HTTP/1.1") == 0 || std::strcmp(r.version, "HTTP/1.0") == 0);
  check(r.header_count <= QARVI_BACKEND_MAX_HEADERS && r.head_length + r.body_length <= length);
  check(r.body_length == r.content_length);
  for (size_t i = 0; i < r.header_count; ++i) {
    check(backend_header_name_valid(r.headers[i].name));
    for (const char* c = r.headers[i].name; *c != '\0'; ++c) check(*c < 'A' || *c > 'Z');
    for (const char* c = r.headers[i].value; *c != '\0'; ++c) {
      const auto byte = static_cast<unsigned char>(*c);
      check((byte >= 0x20 || byte == '\t') && byte != 0x7f);
    }
  }
}

bool same_request(const QarviBackendRequest& a, const QarviBackendRequest& b) {
  if (std::strcmp(a.target, b.target) != 0 || a.header_count != b.header_count || a.json != b.json)
    return false;
  if (a.body_length != b.body_length ||
      (a.body_length > 0 && std::memcmp(a.body, b.body, a.body_length) != 0)) {
    return false;
  }
  for (size_t i = 0; i < a.header_count; ++i) {
    if (std::strcmp(a.headers[i].value, b.headers[i].value) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QarviBackendConfig config{};
  config.max_request_bytes = 1024 + data[0] * 64u;
  config.max_body_bytes = data[0] * 16u;
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;

  Outcome whole;
  whole.parse(bytes, length, config);
  if (whole.state == QARVI_BACKEND_PARSE_COMPLETE) check_request(whole.request, length);
  if (whole.state == QARVI_BACKEND_PARSE_REFUSED) {
    const std::string_view text = whole.text;
    check((whole.status == 400 && text == "bad_request") ||
          (whole.status == 413 && text == "payload_too_large") ||
          (whole.status == 500 && text == "internal_server_error") ||
          (whole.status == 501 && text == "unsupported_transfer_encoding"));
    check(whole.request.method == nullptr && whole.request.headers == nullptr);
  }

  // The same bytes in two pieces, as a worker receives them, never asking beyond what it may.
  Outcome pieces;
  const size_t first = length / 2;
  pieces.parse(bytes, first, config);
  if (pieces.state == QARVI_BACKEND_PARSE_INCOMPLETE) {
    check(backend_request_receive_size(&pieces.request, first, &config) > 0);
    pieces.parse(bytes, length, config);
  }
  if (length <= config.max_request_bytes) {
    check(pieces.state == whole.state && pieces.status == whole.status);
    if (whole.state == QARVI_BACKEND_PARSE_COMPLETE) check(same_request(whole.request, pieces.request));
  }
  return 0;
}
