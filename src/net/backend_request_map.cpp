// Builds the request MAP of a handler call from a parsed request and its route match.
#include "net/backend_request_map.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/json.h"

namespace {

// Copies a parsed request and its route match into a new runtime MAP and hands it over only when
// every field is in. backend_request_map_build fills a local map in a fixed key order through
// put_text and put, while the helpers for headers, query and parameters each fill a nested map and
// then store it under its own key. The JSON body is decoded last, and only that step can report
// invalid JSON. A map that fails while being filled is released by the function that made it.
bool string_value(std::string_view text, YLValue* out) {
  return yl_value_try_string_n(nullptr, text.data(), text.size(), out);
}

// Stores key and value; the key is a constant name or a text of the request.
bool put(YLValue* map, std::string_view key, YLValue value) {
  YLValue name = yl_value_null();
  // The value counts as handed over from the call on. Callers do not touch it again, so it has to
  // be released here when the key string cannot be made.
  if (!string_value(key, &name)) {
    yl_value_release(&value);
    return false;
  }
  return yl_map_set(map, name, value);
}

bool put_text(YLValue* map, std::string_view key, std::string_view text) {
  YLValue value = yl_value_null();
  return string_value(text, &value) && put(map, key, value);
}

bool put_headers(YLValue* map, const QarviBackendRequest* request) {
  YLValue headers = yl_value_map();
  for (size_t i = 0; i < request->header_count; ++i) {
    if (!put_text(&headers, request->headers[i].name, request->headers[i].value)) {
      yl_value_release(&headers);
      return false;
    }
  }
  return put(map, "Headers", headers);
}

// Splits the query text at '&' and each piece at its first '='; names and values are decoded in query
// mode, an empty name is skipped and a repeated one keeps its last value.
bool put_query(YLValue* map, const char* query_text) {
  YLValue query = yl_value_map();
  const std::string_view text = query_text;
  bool ok = true;
  // Ends once start reaches or passes the end, so an empty query gives an empty map. For "a=1&&b"
  // the pieces are "a=1", "" and "b", and start then becomes 7, past the size of 6.
  for (size_t start = 0; ok && start < text.size();) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const size_t equals = piece.find('=');
    // Without '=' the count is npos and the whole piece is the name: "flag" has an empty value,
    // while "a=b=c" gives "a" and "b=c".
    const std::string_view raw_name = piece.substr(0, equals);
    const std::string_view raw_value =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    char* name = backend_url_decode(raw_name.data(), raw_name.size(), true);
    char* value = backend_url_decode(raw_value.data(), raw_value.size(), true);
    ok = name != nullptr && value != nullptr && (name[0] == '\0' || put_text(&query, name, value));
    std::free(name);
    std::free(value);
    start = end + 1;
  }
  if (!ok) {
    yl_value_release(&query);
    return false;
  }
  return put(map, "Query", query);
}

bool put_params(YLValue* map, const QarviBackendRouteMatch* match) {
  YLValue params = yl_value_map();
  // A null match still yields a "Params" entry, holding an empty map.
  for (size_t i = 0; match != nullptr && i < match->param_count; ++i) {
    if (!put_text(&params, match->params[i].name, match->params[i].value)) {
      yl_value_release(&params);
      return false;
    }
  }
  return put(map, "Params", params);
}

QarviBackendMapResult decode_json(const QarviBackendRequest* request, YLValue* json, char** message) {
  *json = yl_value_null();
  // Not an error: the value stays null, and the caller stores it, so "Json" is present for every
  // request.
  if (!request->json || request->body_length == 0) return QARVI_BACKEND_MAP_OK;
  // The decoder takes a C string without a length. A body of "{}", a NUL and more bytes would
  // otherwise decode as "{}" with the rest ignored.
  if (std::memchr(request->body, 0, request->body_length) != nullptr) {
    const char text[] = "JSON request body contains a NUL byte";
    *message = backend_strndup(text, sizeof text - 1);
    return QARVI_BACKEND_MAP_INVALID_JSON;
  }
  // The body is counted bytes, so the decoder gets a terminated copy.
  char* text = backend_strndup(reinterpret_cast<const char*>(request->body), request->body_length);
  if (text == nullptr) return QARVI_BACKEND_MAP_FAILED;
  char* error = nullptr;
  const bool decoded = yl_json_decode_value(text, json, &error);
  std::free(text);
  if (decoded) return QARVI_BACKEND_MAP_OK;
  *message = error != nullptr ? error : backend_strndup("JSON error", 10);
  return QARVI_BACKEND_MAP_INVALID_JSON;
}

}  // namespace

namespace qarvi::net {

QarviBackendMapResult backend_request_map_build(const QarviBackendRequest* request,
                                                const QarviBackendRouteMatch* match,
                                                const char* remote_address, uint16_t remote_port,
                                                const char* request_id, YLValue* map, char** json_message) {
  *map = yl_value_null();
  *json_message = nullptr;
  // Built locally so that *map stays null on every failure.
  YLValue built = yl_value_map();
  const char* address = remote_address != nullptr && remote_address[0] != '\0' ? remote_address : "unknown";
  const std::string_view body(reinterpret_cast<const char*>(request->body), request->body_length);
  const bool ok =
      put_text(&built, "Method", request->method) && put_text(&built, "Path", request->path) &&
      put_text(&built, "Target", request->target) && put_text(&built, "QueryString", request->query) &&
      put_text(&built, "HttpVersion", request->version) && put_text(&built, "RemoteAddress", address) &&
      put(&built, "RemotePort", yl_value_integer(remote_port)) && put_text(&built, "RequestId", request_id) &&
      put_text(&built, "Body", body) && put_headers(&built, request) && put_query(&built, request->query) &&
      put_params(&built, match);
  if (!ok) {
    yl_value_release(&built);
    return QARVI_BACKEND_MAP_FAILED;
  }
  // Decoded after the other fields, so an undecodable query is reported as a failure even when the
  // JSON is bad too.
  YLValue json = yl_value_null();
  const QarviBackendMapResult decoded = decode_json(request, &json, json_message);
  // put runs only after a successful decode; the return below keeps invalid JSON apart from a
  // failed store.
  if (decoded != QARVI_BACKEND_MAP_OK || !put(&built, "Json", json)) {
    yl_value_release(&built);
    return decoded != QARVI_BACKEND_MAP_OK ? decoded : QARVI_BACKEND_MAP_FAILED;
  }
  *map = built;
  return QARVI_BACKEND_MAP_OK;
}

}  // namespace qarvi::net
