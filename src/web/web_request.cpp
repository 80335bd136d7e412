// HTTP request handling of the web host and the JSON string encoder of its messages.
#include "web/web_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/web_host_internal.h"
#include "web/web_socket.h"

namespace qarvi::web {

namespace {

// Turns the bytes buffered for one HTTP connection into a decision and carries it out. handle_http
// passes the slot's buffer to decide_request, which only reads it and returns an action with views
// into it; handle_http then sends an answer, serves an asset or starts a WebSocket, and closes the
// slot unless it must wait or has become a WebSocket. Because of those views, the decision has to
// be used up before the slot is closed and its buffer freed. The JSON encoder at the end stands
// apart from this path.
constexpr size_t kHeadBufferSize = 2048;
// A longer target closes the connection without an answer; the check comes after the Host check
// and before the token check.
constexpr size_t kMaxTargetLength = 4095;

// The arguments must come in this order: status, reason, content type, body length, cache rule,
// then the port twice, once for each WebSocket origin in connect-src. Everything else is the same
// for each answer.
constexpr const char* kHeadFormat =
    "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\nCache-Control: "
    "%s\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data:; connect-src 'self' ws://127.0.0.1:%u ws://localhost:%u; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'\r\nX-Content-Type-Options: "
    "nosniff\r\nReferrer-Policy: no-referrer\r\nCross-Origin-Opener-Policy: "
    "same-origin\r\nCross-Origin-Resource-Policy: same-origin\r\nPermissions-Policy: camera=(), "
    "microphone=(), geolocation=(), payment=()\r\n\r\n";

struct ContentType {
  std::string_view extension;
  const char* type;
};

// Extensions are stored without the dot and matched whole, so "htm" and "html" need separate
// entries.
constexpr ContentType kContentTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
};

// Compared with the path after the token prefix, hence no leading "/". is_one_of takes arrays of
// exactly two, so a third name means changing it as well.
constexpr std::string_view kWebSocketPaths[] = {"__qarvi/ws", "__ylang/ws"};
constexpr std::string_view kHealthPaths[] = {"__qarvi/health", "__ylang/health"};

bool is_one_of(std::string_view text, const std::string_view (&words)[2]) {
  return text == words[0] || text == words[1];
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when `value` is exactly "<name>:<port>" for one of the loopback names, after `prefix`.
bool names_this_host(std::string_view value, std::string_view prefix, uint16_t port) {
  for (const char* name : {"127.0.0.1", "localhost"}) {
    char expected[64];
    const int length = std::snprintf(expected, sizeof expected, "%.*s%s:%u", static_cast<int>(prefix.size()),
                                     prefix.data(), name, static_cast<unsigned>(port));
    if (value == std::string_view(expected, static_cast<size_t>(length))) return true;
  }
  return false;
}

bool prefixed_by_token(std::string_view target, std::string_view token) {
  // Needs "/<token>/" in full: for the token "abc", "/abc/" passes with its 5 characters and
  // "/abc" fails. decide_request relies on this when it drops token.size() + 2 characters.
  return target.size() >= token.size() + 2 && target[0] == '/' && target.substr(1, token.size()) == token &&
         target[token.size() + 1] == '/';
}

RequestDecision answer(const Answer& fixed) {
  RequestDecision decision;
  decision.action = RequestAction::kAnswer;
  decision.answer = fixed;
  return decision;
}

RequestDecision action(RequestAction kind) {
  RequestDecision decision;
  decision.action = kind;
  return decision;
}

// An upgrade of the WebSocket path: the key, version and origin decide.
RequestDecision decide_upgrade(std::string_view request, const RequestContext& context) {
  std::string_view key, version, origin;
  // find_header runs before each value is tested, so a missing header stops the chain and refuses
  // the upgrade. Only the key's length, 16 to 128, is checked here.
  const bool acceptable = find_header(request, "Sec-WebSocket-Key", &key) && key.size() >= 16 &&
                          key.size() <= 128 && find_header(request, "Sec-WebSocket-Version", &version) &&
                          version == "13" && find_header(request, "Origin", &origin) &&
                          names_this_host(origin, "http://", context.port);
  if (!acceptable) return action(RequestAction::kRefuseUpgrade);
  RequestDecision decision = action(RequestAction::kUpgrade);
  decision.websocket_key = key;
  return decision;
}

bool is_upgrade_request(std::string_view request) {
  std::string_view upgrade, connection;
  // Looks for the words inside the values because Connection can be a list, such as "keep-alive,
  // Upgrade".
  return find_header(request, "Upgrade", &upgrade) && header_contains(upgrade, "websocket") &&
         find_header(request, "Connection", &connection) && header_contains(connection, "upgrade");
}

// Sends one answer: the header block, then the body when there is one.
bool send_http(const YLWebHost* host, int socket, int status, const char* reason, const char* content_type,
               const void* body, size_t body_length, bool cacheable) {
  char head[kHeadBufferSize];
  const size_t head_length =
      format_http_head(head, sizeof head, status, reason, content_type, body_length, cacheable, host->port);
  if (head_length == 0) return false;
  // Head and body share this one deadline, so a slow head leaves less time for the body.
  const uint64_t deadline = send_deadline();
  if (!send_all(socket, head, head_length, deadline)) return false;
  return body_length == 0 || send_all(socket, body, body_length, deadline);
}

bool send_answer(const YLWebHost* host, int socket, const Answer& fixed) {
  return send_http(host, socket, fixed.status, fixed.reason, kPlainText, fixed.body.data(), fixed.body.size(),
                   false);
}

// The provider's asset, or 404. The asset path is cut out of the slot's buffer in place.
void serve_asset(YLWebHost* host, YLWebClient* client, std::string_view path) {
  const char* asset_path = path.data();
  // The provider takes a C string, but a path from the request is followed by a space or "?". That
  // byte is overwritten with NUL, which is why the decision must already be complete. The entry
  // asset lies outside the buffer, has its own NUL and is left untouched.
  if (path.data() >= client->buffer && path.data() < client->buffer + client->length) {
    client->buffer[path.data() + path.size() - client->buffer] = '\0';
  }
  YLWebAsset asset{};
  const bool found = host->asset_provider(host->user_data, asset_path, &asset);
  // Null data with size 0 counts as an empty asset and gets a 200; null data with a size gets the
  // 404.
  if (!found || (asset.data == nullptr && asset.size != 0)) {
    send_answer(host, client->socket, kAssetNotFound);
    return;
  }
  const char* type = asset.content_type != nullptr ? asset.content_type : content_type_for(path);
  send_http(host, client->socket, 200, "OK", type, asset.data, asset.size, asset.cacheable != 0);
}

}  // namespace

bool find_header(std::string_view request, std::string_view name, std::string_view* value) {
  // Starting at the first line feed skips the request line.
  size_t line_start = request.find('\n');
  while (line_start != std::string_view::npos) {
    ++line_start;
    const size_t line_end = request.find('\n', line_start);
    std::string_view line = request.substr(
        line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty line ends the headers, so text after it is never taken for one. `value` is left
    // unchanged when nothing matches.
    if (line.empty()) return false;
    const size_t colon = line.find(':');
    // The name must reach right up to the colon: "Host :" does not match "Host". With duplicate
    // headers the first one wins.
    if (colon != std::string_view::npos && iequal(line.substr(0, colon), name)) {
      *value = trim(line.substr(colon + 1));
      return true;
    }
    line_start = line_end;
  }
  return false;
}

bool header_contains(std::string_view value, std::string_view word) {
  if (word.empty()) return true;
  for (size_t i = 0; i + word.size() <= value.size(); ++i) {
    if (iequal(value.substr(i, word.size()), word)) return true;
  }
  return false;
}

bool asset_path_valid(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '#' || c == '%' || c == '?') return false;
  }
  // Drops one trailing slash only: "a/" becomes "a" and passes, while "a//" becomes "a/" and fails
  // on its empty last segment.
  if (path.back() == '/') path.remove_suffix(1);
  size_t start = 0;
  // The loop also runs when start equals the size, so that an empty segment after a last slash is
  // seen.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

const char* content_type_for(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    // A dot in a directory name gives no match: "v1.2/readme" yields "2/readme" and falls back to
    // the binary type.
    const std::string_view extension = path.substr(dot + 1);
    for (const ContentType& entry : kContentTypes) {
      if (iequal(extension, entry.extension)) return entry.type;
    }
  }
  return "application/octet-stream";
}

size_t format_http_head(char* out, size_t out_size, int status, const char* reason, const char* content_type,
                        size_t body_length, bool cacheable, uint16_t port) {
  const int length = std::snprintf(out, out_size, kHeadFormat, status, reason, content_type, body_length,
                                   cacheable ? "private, max-age=3600" : "no-store",
                                   static_cast<unsigned>(port), static_cast<unsigned>(port));
  // snprintf returns the length it wanted, so a value equal to out_size already means a cut header
  // block.
  if (length < 0 || static_cast<size_t>(length) >= out_size) return 0;
  return static_cast<size_t>(length);
}

RequestDecision decide_request(std::string_view buffered, const RequestContext& context) {
  // Checked before looking for the blank line, so a request that never ends is answered once it
  // passes the limit instead of waiting on. Every buffered byte counts, including any after the
  // blank line.
  if (buffered.size() > context.max_request_bytes) return answer(kRequestTooLarge);
  const size_t blank_line = buffered.find("\r\n\r\n");
  if (buffered.size() < 4 || blank_line == std::string_view::npos) return {};
  const std::string_view request = buffered.substr(0, blank_line + 4);
  const std::string_view request_line = request.substr(0, request.find("\r\n"));
  // The first space must be at index 3, which makes the method exactly three characters; "get" is
  // accepted too.
  if (request_line.find(' ') != 3 || !iequal(request_line.substr(0, 3), "GET"))
    return answer(kMethodNotAllowed);
  const size_t target_end = request_line.find(' ', 4);
  if (target_end == std::string_view::npos || target_end == 4) return action(RequestAction::kClose);
  std::string_view target = request_line.substr(4, target_end - 4);
  std::string_view host_value;
  if (!find_header(request, "Host", &host_value) || !names_this_host(host_value, "", context.port)) {
    return answer(kHostRejected);
  }
  if (target.size() > kMaxTargetLength) return action(RequestAction::kClose);
  if (!prefixed_by_token(target, context.token)) return answer(kNotFound);
  // Cuts the query before the path is checked, as asset_path_valid refuses "?". For the token
  // "abc", "/abc/app.js?v=1" becomes "/abc/app.js" and then "app.js"; "/abc/" leaves an empty path
  // and gets the entry asset.
  target = target.substr(0, target.find('?'));
  std::string_view path = target.substr(context.token.size() + 2);
  if (path.empty()) path = context.entry_asset;
  // A WebSocket path without the upgrade headers is not refused here; it goes on as an ordinary
  // asset path.
  if (is_one_of(path, kWebSocketPaths) && is_upgrade_request(request))
    return decide_upgrade(request, context);
  if (is_one_of(path, kHealthPaths)) return action(RequestAction::kHealth);
  if (!asset_path_valid(path)) return answer(kInvalidAssetPath);
  RequestDecision decision = action(RequestAction::kAsset);
  decision.asset_path = path;
  return decision;
}

void handle_http(YLWebHost* host, YLWebClient* client) {
  const RequestContext context{host->port, host->token, host->entry_asset, host->config.max_request_bytes};
  const RequestDecision decision = decide_request({client->buffer, client->length}, context);
  switch (decision.action) {
    case RequestAction::kWait:
      // Leaves the slot and its bytes as they are; the next call decides again from the start of
      // the buffer.
      return;
    case RequestAction::kClose:
      break;
    case RequestAction::kAnswer:
      send_answer(host, client->socket, decision.answer);
      break;
    case RequestAction::kRefuseUpgrade: {
      send_answer(host, client->socket, kOriginRejected);
      // This record lives only for the trace line; the client receives just the fixed answer.
      YLWebError error;
      yl_web_error_init(&error);
      yl_web_internal_error_set(&error, YL_WEB_SECURITY_ERROR, "YLW8005",
                                "WebSocket origin or key is invalid");
      trace(host, "HTTP client rejected (%s): %s", error.code[0] != '\0' ? error.code : "YLW8006",
            error.message != nullptr ? error.message : yl_web_status_name(error.status));
      yl_web_error_free(&error);
      break;
    }
    case RequestAction::kUpgrade:
      // The slot stays open as a WebSocket when the handshake went out.
      if (accept_websocket(host, client, decision.websocket_key)) return;
      break;
    case RequestAction::kHealth:
      send_http(host, client->socket, 200, "OK", kJsonText, kHealthBody.data(), kHealthBody.size(), false);
      break;
    case RequestAction::kAsset:
      serve_asset(host, client, decision.asset_path);
      break;
  }
  close_slot(host, client);
}

bool iequal(std::string_view a, std::string_view b) {
  // Folds only A to Z, independent of the locale; bytes above ASCII must be identical.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace qarvi::web

extern "C" char* yl_web_internal_json_string(const char* bytes, size_t length) {
  if (bytes == nullptr && length != 0) return nullptr;
  if (length > (SIZE_MAX - 3) / 6) return nullptr;
  char* text = static_cast<char*>(std::malloc(length * 6 + 3));
  if (text == nullptr) return nullptr;
  char* next = text;
  *next++ = '"';
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const char* escape = nullptr;
    switch (byte) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        break;
    }
    if (escape != nullptr) {
      *next++ = escape[0];
      *next++ = escape[1];
    } else if (byte < 0x20) {
      next += std::snprintf(next, 7, "\\u%04x", byte);
    } else {
      *next++ = static_cast<char>(byte);
    }
  }
  *next++ = '"';
  *next = '\0';
  // The caller owns the text and releases it with free.
  return text;
}
