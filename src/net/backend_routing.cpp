// Backend routing: percent-decoding and segment-by-segment matching of path patterns.
#include "net/backend_routing.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Splits a request path and every configured pattern into segments, compares them position by
// position, and copies captured segments out as decoded, malloc'd text. backend_route_find splits
// the request once, then tries each route in turn; one vector collects the captures and is emptied
// whenever a route is turned down. When a route answers, ownership of those strings passes to the
// match record, which backend_route_match_free releases. The segment views point into the caller's
// path and pattern text, so both must outlive the search.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The non-empty segments between '/' separators.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // An empty stretch is dropped, so "/a//b/" yields "a" and "b", and "/" yields no segments at
    // all.
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool is_parameter(std::string_view segment) {
  // A lone ":" has no name to capture under, so it counts as literal text.
  return segment.size() > 1 && segment.front() == ':';
}

enum class Decoded { Ok, ZeroByte, OutOfMemory };

Decoded decode(const char* text, size_t length, bool query_mode, char** result) {
  *result = nullptr;
  if (text == nullptr && length > 0) return Decoded::OutOfMemory;
  // Decoding never lengthens the text, so the input length plus the final NUL is enough.
  char* out = static_cast<char*>(std::malloc(length + 1));
  if (out == nullptr) return Decoded::OutOfMemory;
  size_t written = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: "%41" becomes "A", while "%4" and "%zz" are copied
    // unchanged.
    if (c == '%' && i + 2 < length && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      const char byte = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // A zero byte would cut the C string short, hiding whatever follows it.
      if (byte == '\0') {
        std::free(out);
        return Decoded::ZeroByte;
      }
      out[written++] = byte;
      i += 2;
    } else {
      out[written++] = query_mode && c == '+' ? ' ' : c;
    }
  }
  out[written] = '\0';
  *result = out;
  return Decoded::Ok;
}

enum class PathMatch { No, Yes, OutOfMemory };

// Matches one pattern; on a match the captured parameters are appended to *params.
PathMatch match_pattern(std::string_view pattern, const std::vector<std::string_view>& request,
                        std::vector<QarviBackendParam>* params) {
  const std::vector<std::string_view> wanted = segments(pattern);
  if (wanted.size() != request.size()) return PathMatch::No;
  // Literals are compared undecoded and before any capture, so a mismatch costs no allocation.
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (!is_parameter(wanted[i]) && wanted[i] != request[i]) return PathMatch::No;
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (!is_parameter(wanted[i])) continue;
    QarviBackendParam param{};
    const Decoded decoded = decode(request[i].data(), request[i].size(), false, &param.value);
    // Captures from earlier segments may already be in *params; the caller frees them on every
    // result but Yes.
    if (decoded == Decoded::ZeroByte) return PathMatch::No;
    param.name = backend_strndup(wanted[i].data() + 1, wanted[i].size() - 1);
    // A failed decode leaves the value null, so this one test covers both allocations.
    if (param.name == nullptr || param.value == nullptr) {
      std::free(param.name);
      std::free(param.value);
      return PathMatch::OutOfMemory;
    }
    params->push_back(param);
  }
  return PathMatch::Yes;
}

void free_params(std::vector<QarviBackendParam>* params) {
  for (QarviBackendParam& param : *params) {
    std::free(param.name);
    std::free(param.value);
  }
  params->clear();
}

}  // namespace

char* backend_url_decode(const char* text, size_t length, bool query_mode) {
  char* out = nullptr;
  return decode(text, length, query_mode, &out) == Decoded::Ok ? out : nullptr;
}

namespace qarvi::net {

QarviBackendRouteResult backend_route_find(const QarviBackendConfig* config, const char* method,
                                           const char* path, QarviBackendRouteMatch* match) {
  *match = QarviBackendRouteMatch{};
  const char* wanted_method = std::strcmp(method, "HEAD") == 0 ? "GET" : method;
  const std::vector<std::string_view> request = segments(path);
  std::vector<QarviBackendParam> params;
  for (size_t i = 0; i < config->route_count; ++i) {
    const QarviBackendRoute& route = config->routes[i];
    const PathMatch matched = match_pattern(route.path, request, &params);
    if (matched == PathMatch::OutOfMemory) {
      free_params(&params);
      return QARVI_BACKEND_ROUTE_OUT_OF_MEMORY;
    }
    if (matched == PathMatch::No) {
      free_params(&params);
      continue;
    }
    if (backend_ascii_casecmp(route.method, wanted_method) != 0) {
      // Remembered while the search goes on, since a later route with the same path may take the
      // method.
      match->path_matched = true;
      free_params(&params);
      continue;
    }
    match->path_matched = false;
    if (!params.empty()) {
      match->params = static_cast<QarviBackendParam*>(std::malloc(params.size() * sizeof(QarviBackendParam)));
      if (match->params == nullptr) {
        free_params(&params);
        return QARVI_BACKEND_ROUTE_OUT_OF_MEMORY;
      }
      // The copy moves the name and value pointers; the vector then goes away without freeing
      // them.
      std::memcpy(match->params, params.data(), params.size() * sizeof(QarviBackendParam));
      match->param_count = params.size();
    }
    match->route = &route;
    return QARVI_BACKEND_ROUTE_FOUND;
  }
  return QARVI_BACKEND_ROUTE_NOT_FOUND;
}

}  // namespace qarvi::net

void backend_route_match_free(QarviBackendRouteMatch* match) {
  if (match == nullptr) return;
  for (size_t i = 0; i < match->param_count; ++i) {
    std::free(match->params[i].name);
    std::free(match->params[i].value);
  }
  std::free(match->params);
  *match = QarviBackendRouteMatch{};
}
