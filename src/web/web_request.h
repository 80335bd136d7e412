// Request handling of the web host: the strict one-request-per-connection HTTP/1.1 rules, the fixed
// security headers of every answer, header lookup, asset path rules, content types and the decision
// that says what one buffered request gets (a wait, a close, an answer, the health answer, an asset or
// a WebSocket handshake). The decision is a pure function of the bytes; the host carries it out.
// Ownership: views point into the caller's buffer. No state; any thread.
#ifndef QARVI_WEB_WEB_REQUEST_H
#define QARVI_WEB_WEB_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarvi::web {

// One fixed answer of the host: status, reason and a text/plain body.
struct Answer {
  int status;
  const char* reason;
  std::string_view body;
};

inline constexpr Answer kInvalidAssetPath{400, "Bad Request", "Invalid asset path\n"};
inline constexpr Answer kHostRejected{403, "Forbidden", "Host header rejected\n"};
inline constexpr Answer kOriginRejected{403, "Forbidden", "WebSocket origin rejected\n"};
inline constexpr Answer kNotFound{404, "Not Found", "Not found\n"};
inline constexpr Answer kAssetNotFound{404, "Not Found", "Asset not found\n"};
inline constexpr Answer kMethodNotAllowed{405, "Method Not Allowed", "Only GET is supported\n"};
inline constexpr Answer kRequestTooLarge{413, "Payload Too Large", "Request too large\n"};

inline constexpr std::string_view kHealthBody = "{\"status\":\"ok\",\"bridge\":\"1.0\"}\n";
inline constexpr const char* kPlainText = "text/plain; charset=utf-8";
inline constexpr const char* kJsonText = "application/json; charset=utf-8";

// Where the host stands on one request.
struct RequestContext {
  uint16_t port;
  std::string_view token;
  std::string_view entry_asset;
  uint64_t max_request_bytes;
};

enum class RequestAction {
  kWait,           // the blank line has not arrived yet
  kClose,          // close without an answer
  kAnswer,         // send `answer` and close
  kRefuseUpgrade,  // send kOriginRejected, trace the refused handshake, close
  kUpgrade,        // handshake with `websocket_key`
  kHealth,         // the health answer
  kAsset,          // ask the provider for `asset_path`
};

struct RequestDecision {
  RequestAction action = RequestAction::kWait;
  Answer answer{};
  std::string_view asset_path;     // kAsset: the path after the token prefix, or the entry asset
  std::string_view websocket_key;  // kUpgrade
};

// Decides what the `buffered` bytes of one HTTP connection get.
RequestDecision decide_request(std::string_view buffered, const RequestContext& context);

// The value of the first header line (after the request line, up to the first empty line) whose name
// equals `name` ignoring ASCII case, without leading and trailing spaces and tabs; false when none.
bool find_header(std::string_view request, std::string_view name, std::string_view* value);

// True when `word` occurs in `value` ignoring ASCII case (the empty word always does).
bool header_contains(std::string_view value, std::string_view word);

// True when the asset path keeps every rule: no leading "/", no "\", no empty, "." or ".." segment
// (one trailing "/" allowed), no byte below 0x20, 0x7F, "#", "%" or "?".
bool asset_path_valid(std::string_view path);

// The content type of a path by the text after its last ".", ignoring ASCII case.
const char* content_type_for(std::string_view path);

// The header block of an answer into `out` (2048 bytes); 0 when it would not fit in 2047 bytes.
size_t format_http_head(char* out, size_t out_size, int status, const char* reason, const char* content_type,
                        size_t body_length, bool cacheable, uint16_t port);

}  // namespace qarvi::web

#endif
