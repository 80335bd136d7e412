/* Request execution of the URL client: slots, hops, redirects and the result MAP. */
#include "net/url/url_client.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/url/http_response.h"
#include "net/url/url.h"
#include "net/url/url_request.h"
#include "runtime/builtin_catalog.h"
#include "runtime/json.h"

namespace {

// Runs one URL built-in call from argument values to a result MAP. The call prepares its request
// and waits for one of a limited number of process-wide slots, then repeats a hop: record the
// target, do one exchange on a new connection, and either build the result or rewrite the request
// for the next location. The two atomics below are the state that concurrent calls share; the rest
// lives on the calling thread's stack. Guard objects release the request, the slot and each
// response on the early returns, so a new failure path inside the loop needs no cleanup of its
// own. One deadline, fixed before the slot wait, bounds the waiting, the exchanges and the
// redirects together.
std::atomic<uint32_t> g_in_flight{0};
// Zero means that no limit has been chosen yet; qarvi_url_concurrency_limit fills it in on first
// use.
std::atomic<uint32_t> g_limit{0};

// Accepts plain decimal digits and falls back to the default for anything else, so "+8", " 8", "0"
// and "2000" give 16, while "0032" gives 32. The result is never 0, which g_limit reserves for
// "not chosen".
uint32_t limit_from_environment() {
  const char* text = std::getenv("QARVI_URL_MAX_CONCURRENT");
  if (text == nullptr || text[0] == '\0') return QARVI_URL_CONCURRENCY_DEFAULT;
  uint32_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return QARVI_URL_CONCURRENCY_DEFAULT;
    value = value * 10 + static_cast<uint32_t>(*c - '0');
    // Testing inside the loop also prevents overflow: value is at most 1024 before the next digit,
    // so it cannot pass 10249 however long the text is.
    if (value > QARVI_URL_CONCURRENCY_MAX) return QARVI_URL_CONCURRENCY_DEFAULT;
  }
  return value == 0 ? QARVI_URL_CONCURRENCY_DEFAULT : value;
}

// Callers must stay below 1000 milliseconds, because the whole time goes into the nanosecond
// field, which nanosleep requires to be under one second.
void sleep_ms(uint64_t milliseconds) {
  timespec rest{0, static_cast<long>(milliseconds) * 1000000L};
  // When a signal interrupts the sleep, nanosleep writes the time left into rest, so the next
  // round sleeps only the remainder.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

// Holds one in-flight slot from a successful take to destruction.
class Slot {
 public:
  // Polls until a slot is free or the deadline passes. There is no queue, so a later caller may
  // get a slot before an earlier one. Call it once per object: the destructor gives back a single
  // slot.
  bool take(uint64_t deadline, uint32_t limit, QarviUrlError* error) {
    for (;;) {
      const uint64_t now = qur_now_ms();
      if (now >= deadline)
        return qur_error_set(error, QARVI_URL_TIMEOUT, 0, "QUR7001",
                             "total request timeout expired waiting for an HTTP concurrency slot (limit %u)",
                             limit);
      uint32_t count = g_in_flight.load();
      // The exchange succeeds only if the count is still the one compared with the limit. Two
      // threads that both read 15 under a limit of 16 therefore cannot both enter; the loser
      // sleeps and reads again.
      if (count < limit && g_in_flight.compare_exchange_strong(count, count + 1)) {
        held_ = true;
        return true;
      }
      // With one millisecond left the pause is cut to 1, so that waiting does not overshoot the
      // deadline by design.
      sleep_ms(deadline - now == 1 ? 1 : 2);
    }
  }
  ~Slot() {
    // A failed take leaves held_ false and must not lower a count it never raised. Copying a Slot
    // that holds would give the same slot back twice.
    if (held_) g_in_flight.fetch_sub(1);
  }

 private:
  bool held_ = false;
};

bool oom(QarviUrlError* error, const char* message) {
  return qur_error_set(error, QARVI_URL_OUT_OF_MEMORY, 0, "QUR1900", "%s", message);
}

// Initialising in the constructor matters even if preparation fails:
// qarvi_url_prepare_builtin_request frees the old content of its output before replacing it, and
// the destructor frees it again at the end.
struct PreparedGuard {
  QarviUrlPreparedRequest request;
  PreparedGuard() { qarvi_url_prepared_request_init(&request); }
  ~PreparedGuard() { qarvi_url_prepared_request_free(&request); }
};

// A body is read straight into the storage of the STRING that the result gives it, so that a download is
// held once, never copied whole.
bool grow_in_text_storage(QarviUrlBuffer* body, size_t capacity) {
  // The buffer's capacity counts one byte more than the size asked of the text storage, so a
  // capacity of 4096 requests 4095. A capacity of 0 would wrap around and must not be passed.
  char* grown = yl_text_storage_reserve(body->data, capacity - 1);
  if (grown == nullptr) return false;
  body->data = grown;
  body->capacity = capacity;
  return true;
}

// The body as the result's STRING; the response no longer holds it.
YLValue take_body(QarviUrlResponse* response) {
  // Reads data and length before the next line clears the buffer. After that ResponseGuard no
  // longer sees the storage and cannot release it under the STRING.
  const YLValue body = yl_value_string_from_storage(response->body.data, response->body.length);
  response->body = QarviUrlBuffer{};
  return body;
}

// The body needs its own release call because grow_in_text_storage allocated it as text storage.
// Clearing the buffer afterwards keeps qur_http_response_free from handling the same pointer
// again.
struct ResponseGuard {
  QarviUrlResponse response{};
  ~ResponseGuard() {
    yl_text_storage_free(response.body.data);
    response.body = QarviUrlBuffer{};
    qur_http_response_free(&response);
  }
};

// Gives the identity of a hop for loop detection. The method is part of it, so a POST to /a
// answered by 303 back to /a is not a loop: the second hop is a GET. Dot segments are removed
// first, so that /x/../a and /a compare equal.
bool hop_key(const QarviUrlPreparedRequest& request, std::string* key, QarviUrlError* error) {
  char* path = qur_remove_dot_segments(request.url.path);
  if (path == nullptr) return oom(error, "cannot allocate redirect loop tracking");
  *key = std::string(request.method) + ' ' + request.url.scheme + "://" + request.url.host + ':' +
         std::to_string(request.url.port) + path;
  std::free(path);
  if (request.url.has_query) *key += std::string("?") + request.url.query;
  return true;
}

// Writes the request head. User-Agent, Accept, Accept-Encoding and Content-Type are filled in only
// when the caller's headers lack them, so none is sent twice. Host, Content-Length and Connection
// need no such test, since check_headers refuses them as caller headers.
bool build_request_text(const QarviUrlPreparedRequest& request, std::string* text, QarviUrlError* error) {
  const QarviUrlHeaderList& headers = request.headers;
  std::string& out = *text;
  out.reserve(512);
  out.append(request.method).append(" ").append(request.url.request_target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(request.url.authority).append("\r\n");
  if (!qur_http_request_has_header(&headers, "User-Agent"))
    out.append("User-Agent: ").append(request.user_agent).append("\r\n");
  if (!qur_http_request_has_header(&headers, "Accept")) out.append("Accept: */*\r\n");
  if (!qur_http_request_has_header(&headers, "Accept-Encoding")) out.append("Accept-Encoding: identity\r\n");
  // adopt_content_type_header may have copied the caller's Content-Type header into content_type
  // while leaving it in the list; the header test then lets the list supply it.
  if (request.has_body && request.content_type[0] != '\0' &&
      !qur_http_request_has_header(&headers, "Content-Type"))
    out.append("Content-Type: ").append(request.content_type).append("\r\n");
  for (size_t i = 0; i < headers.count; ++i)
    out.append(headers.headers[i].name).append(": ").append(headers.headers[i].value).append("\r\n");
  // A request that has a body sends its length even when that is 0, so the server knows that no
  // body bytes follow.
  if (request.has_body)
    out.append("Content-Length: ").append(std::to_string(request.body_length)).append("\r\n");
  // The transport is used for one exchange only, which the server is told here.
  out.append("Connection: close\r\n\r\n");
  if (out.size() > QARVI_URL_REQUEST_TEXT_MAX_BYTES)
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007",
                         "HTTP request line and headers exceed the configured limit");
  return true;
}

// One exchange over a fresh connection, closed whatever happens.
bool exchange(const QarviUrlPreparedRequest& request, uint64_t deadline, QarviUrlResponse* response,
              QarviUrlError* error) {
  std::string text;
  if (!build_request_text(request, &text, error)) return false;
  QarviUrlTransport transport;
  qur_transport_init(&transport);
  const uint64_t now = qur_now_ms();
  // Connecting and the TLS handshake share this limit, which may not outlast the call. With a 5000
  // ms connect timeout and a deadline of 31000, starting at 1000 gives 6000, but starting at 29000
  // gives 31000.
  const uint64_t connect_deadline = std::min(now + request.connect_timeout_ms, deadline);
  transport.socket = qur_transport_connect(request.url.host, request.url.port, connect_deadline,
                                           request.connect_timeout_ms, error);
  bool ok = transport.socket >= 0;
  if (ok && request.url.tls) {
    const QarviUrlTlsOptions tls{request.verify_tls, request.ca_file, request.tls_server_name, nullptr,
                                 nullptr};
    ok = qur_transport_start_tls(&transport, request.url.host, request.url.port, &tls, connect_deadline,
                                 error);
  }
  // The head goes out before the body, and each step runs only if the ones before it succeeded, so
  // error keeps the report of the first failure.
  ok = ok && qur_http_send_all(&transport, text.data(), text.size(), deadline, error) &&
       (!request.has_body || request.body_length == 0 ||
        qur_http_send_all(&transport, request.body, request.body_length, deadline, error));
  if (ok) {
    QarviUrlReader reader;
    qur_reader_init(&reader, &transport, deadline, request.read_timeout_ms);
    // The method is passed on because an HTTP response to HEAD has no body, whatever length its
    // headers announce.
    ok = qur_read_response_with(&reader, request.method, request.max_response_bytes, grow_in_text_storage,
                                response, error);
    qur_reader_free(&reader);
  }
  // Reached after a failed connect, handshake, send or read as well as after success, since none
  // of those steps returns early.
  qur_transport_close(&transport);
  return ok;
}

// Other 3xx codes, such as 300 and 304, are final results and go to the caller as they are.
bool is_redirect(uint32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool name_in(const char* name, std::initializer_list<const char*> names) {
  for (const char* candidate : names)
    if (qur_ascii_iequal(name, candidate)) return true;
  return false;
}

// Turns the request into a GET without a body, together with the headers that described that body.
// Leaving content_type or a Content-Encoding header behind would describe content that is no
// longer sent.
void drop_body(QarviUrlPreparedRequest* request) {
  std::strcpy(request->method, "GET");
  request->has_body = false;
  request->body_kind = YL_VALUE_NULL;
  std::free(request->body);
  request->body = nullptr;
  request->body_length = 0;
  request->body_type[0] = '\0';
  request->content_type[0] = '\0';
  QarviUrlHeaderList& headers = request->headers;
  // Walking from the end keeps a removal from disturbing the indexes still to be visited.
  for (size_t i = headers.count; i-- > 0;) {
    const char* name = headers.headers[i].name;
    if ((std::strlen(name) >= 8 && qur_ascii_iequal_n(name, 8, "Content-")) ||
        name_in(name, {"Digest", "Expect", "Trailer"}))
      qur_request_remove_header(&headers, i);
  }
}

// Works from a list of headers to keep, so Authorization, Cookie and custom headers do not reach
// another origin. Content headers stay only while there is a body for them to describe.
void strip_cross_origin_headers(QarviUrlPreparedRequest* request) {
  QarviUrlHeaderList& headers = request->headers;
  for (size_t i = headers.count; i-- > 0;) {
    const char* name = headers.headers[i].name;
    const bool kept =
        name_in(name, {"Accept", "Accept-Encoding", "Accept-Language", "User-Agent"}) ||
        (request->has_body && name_in(name, {"Content-Type", "Content-Encoding", "Content-Language"}));
    if (!kept) qur_request_remove_header(&headers, i);
  }
  // The name was chosen for the old host; cleared, it no longer overrides the name for the new
  // one.
  request->tls_server_name[0] = '\0';
}

// Rewrites the request for the next hop or fails. The target is resolved against the current URL,
// so that URL is replaced last, after the origin and TLS comparisons have used it.
bool follow_redirect(QarviUrlPreparedRequest* request, uint32_t status, const char* location,
                     uint32_t redirect_count, QarviUrlError* error) {
  // The count is of redirects already followed. With a maximum of 5, counts 0 to 4 pass and the
  // sixth redirect fails; with 0 the first one fails.
  if (redirect_count >= request->max_redirects)
    return qur_error_set(error, QARVI_URL_REDIRECT_ERROR, 0, "QUR6001",
                         "HTTP redirect limit exceeded (MaxRedirects=%u)", request->max_redirects);
  QarviUrlParts next;
  qarvi_url_parts_init(&next);
  if (!qarvi_url_resolve_redirect(&request->url, location, &next, error)) return false;
  if (request->url.tls && !next.tls) {
    qarvi_url_parts_free(&next);
    return qur_error_set(error, QARVI_URL_SECURITY_ERROR, 0, "QUR6004",
                         "HTTPS-to-HTTP redirects are forbidden");
  }
  const bool cross_origin = !qarvi_url_same_origin(&request->url, &next);
  const bool get_or_head =
      std::strcmp(request->method, "GET") == 0 || std::strcmp(request->method, "HEAD") == 0;
  // A 303 turns methods other than GET and HEAD into GET. A 301 or 302 does so for POST alone, so
  // a PUT keeps its method and body, and 307 and 308 change nothing.
  const bool drops = (status == 303 && !get_or_head) ||
                     ((status == 301 || status == 302) && std::strcmp(request->method, "POST") == 0);
  // Must come before the cross-origin test: a POST answered by 303 has lost its body by then and
  // may go to another origin.
  if (drops) drop_body(request);
  // URLREQUEST may cross origins with a zero-length body, whereas URLPOST is stopped even then
  // unless AllowCrossOriginBody is set.
  if (cross_origin && request->has_body && !request->allow_cross_origin_body &&
      (!request->is_urlrequest || request->body_length > 0)) {
    qarvi_url_parts_free(&next);
    return qur_error_set(
        error, QARVI_URL_SECURITY_ERROR, 0, "QUR6005", "%s",
        request->is_urlrequest
            ? "cross-origin request body replay is blocked; inspect the target or explicitly allow the body"
            : "cross-origin POST replay is blocked; inspect the target or explicitly allow the body");
  }
  if (cross_origin) strip_cross_origin_headers(request);
  qarvi_url_parts_free(&request->url);
  // The request takes over what next owns, so next must not be freed after this.
  request->url = next;
  return true;
}

// Ignores parameters after the semicolon, surrounding blanks and letter case. "Application/JSON;
// charset=utf-8" and "application/problem+json" both match.
bool is_json_media_type(const char* content_type) {
  std::string_view type(content_type);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.size() == 16 && qur_ascii_iequal_n(type.data(), 16, "application/json")) return true;
  // The prefix takes 12 characters and the suffix 5, so more than 17 demands a name between them
  // and refuses "application/+json".
  return type.size() > 17 && qur_ascii_iequal_n(type.data(), 12, "application/") &&
         qur_ascii_iequal_n(type.data() + type.size() - 5, 5, "+json");
}

// The comparison is case-sensitive and callers pass lower case, so it depends on response names
// being stored in lower case. The pointer is into the response and lasts as long as that does.
const char* last_header(const QarviUrlResponse& response, const char* name) {
  const char* value = nullptr;
  for (size_t i = 0; i < response.header_count; ++i)
    if (std::strcmp(response.headers[i].name, name) == 0) value = response.headers[i].value;
  return value;
}

// Json and JsonError of the result.
void decode_json_body(const QarviUrlResponse& response, YLValue* json, std::string* json_error) {
  const char* content_type = last_header(response, "content-type");
  // An empty body or another media type is no error: Json stays null and JsonError stays empty.
  if (response.body.length == 0 || content_type == nullptr || !is_json_media_type(content_type)) return;
  // The decoder gets no length and reads up to the first NUL, so a body with one inside would be
  // judged by its beginning alone.
  if (std::memchr(response.body.data, '\0', response.body.length) != nullptr) {
    *json_error = "JSON response body contains an embedded NUL byte";
    return;
  }
  char* message = nullptr;
  if (!yl_json_decode_value(response.body.data, json, &message))
    *json_error = message != nullptr ? message : "invalid JSON response";
  std::free(message);
}

// Fills both header maps in one pass. A field sent twice with values a and b gets the array [a, b]
// in values, in order of arrival.
bool header_maps(const QarviUrlResponse& response, YLValue* headers, YLValue* values) {
  for (size_t i = 0; i < response.header_count; ++i) {
    const QarviUrlHeader& header = response.headers[i];
    if (!yl_map_set(headers, yl_value_string(header.name), yl_value_string(header.value))) return false;
    const YLValue key = yl_value_string(header.name);
    YLValue* list = yl_map_get(values, &key);
    bool ok = true;
    if (list == nullptr) {
      YLValue array = yl_value_array();
      ok = yl_array_append(&array, yl_value_string(header.value)) && yl_map_set(values, key, array);
      if (!ok) yl_value_release(&array);
    } else {
      ok = yl_array_append(list, yl_value_string(header.value));
      YLValue unused = key;
      // The list already existed, so no map took this key over and it is released here.
      yl_value_release(&unused);
    }
    if (!ok) return false;
  }
  return true;
}

bool build_result(const QarviUrlPreparedRequest& request, QarviUrlResponse& response, uint32_t redirects,
                  uint64_t start, YLValue* result, QarviUrlError* error) {
  YLValue map = yl_value_map();
  YLValue headers = yl_value_map();
  YLValue values = yl_value_map();
  if (!header_maps(response, &headers, &values)) {
    for (YLValue* value : {&map, &headers, &values}) yl_value_release(value);
    return oom(error, "cannot construct HTTP response MAP");
  }
  YLValue json = yl_value_null();
  std::string json_error;
  // Has to run before take_body empties the response; the same holds for the length read below.
  decode_json_body(response, &json, &json_error);
  const char* content_type = last_header(response, "content-type");
  const uint32_t status = response.status_code;
  const size_t body_length = response.body.length;
  // Values are handed to the map as the chain goes, and evaluation runs from left to right,
  // stopping at the first failure.
  const bool ok =
      qur_map_put_value(&map, "Ok", yl_value_logical(status >= 200 && status <= 299)) &&
      qur_map_put_value(&map, "Status", yl_value_integer(status)) &&
      qur_map_put_value(&map, "Reason", yl_value_string(response.reason)) &&
      qur_map_put_value(&map, "Url", yl_value_string(request.url.canonical_url)) &&
      qur_map_put_value(&map, "HttpVersion", yl_value_string(response.http_version)) &&
      qur_map_put_value(&map, "Headers", headers) && qur_map_put_value(&map, "HeaderValues", values) &&
      qur_map_put_value(&map, "Body", take_body(&response)) && qur_map_put_value(&map, "Json", json) &&
      qur_map_put_value(&map, "JsonError", yl_value_string_n(json_error.data(), json_error.size())) &&
      qur_map_put_value(&map, "ContentType", yl_value_string(content_type != nullptr ? content_type : "")) &&
      qur_map_put_value(&map, "ContentLength", yl_value_integer(static_cast<int64_t>(body_length))) &&
      qur_map_put_value(&map, "RedirectCount", yl_value_integer(redirects)) &&
      qur_map_put_value(&map, "ElapsedMs", yl_value_integer(static_cast<int64_t>(qur_now_ms() - start)));
  if (!ok) {
    yl_value_release(&map);
    return oom(error, "cannot construct HTTP response MAP");
  }
  *result = map;
  return true;
}

// The location of a redirect response: 1 found, 0 none, -1 failure (several).
int redirect_location(const QarviUrlResponse& response, const char** location, QarviUrlError* error) {
  // Several Location fields are an error because the target would be ambiguous. With none, the
  // redirect response itself becomes the result.
  size_t count = 0;
  for (size_t i = 0; i < response.header_count; ++i)
    if (std::strcmp(response.headers[i].name, "location") == 0) {
      *location = response.headers[i].value;
      ++count;
    }
  if (count > 1) {
    qur_error_set(error, QARVI_URL_REDIRECT_ERROR, 0, "QUR6002",
                  "redirect response contains multiple Location fields");
    return -1;
  }
  return count == 1 ? 1 : 0;
}

bool run_call(const char* name, const YLValue* arguments, size_t argument_count, YLValue* result,
              QarviUrlError* error) {
  PreparedGuard prepared;
  QarviUrlPreparedRequest& request = prepared.request;
  if (!qarvi_url_prepare_builtin_request(name, arguments, argument_count, &request, error)) return false;
  // Taken before the slot wait, so ElapsedMs and the timeout both include the time spent waiting.
  const uint64_t start = qur_now_ms();
  const uint64_t deadline = start + request.timeout_ms;
  // One slot covers the whole call with its redirects; a chain of hops does not compete again for
  // each one.
  Slot slot;
  if (!slot.take(deadline, qarvi_url_concurrency_limit(), error)) return false;
  std::vector<std::string> keys;
  for (uint32_t redirects = 0;;) {
    if (qur_now_ms() >= deadline)
      return qur_error_set(error, QARVI_URL_TIMEOUT, 0, "QUR2007",
                           "total request timeout expired during redirect handling");
    std::string key;
    if (!hop_key(request, &key, error)) return false;
    // A linear search is enough, as MaxRedirects is at most 20 and bounds the number of keys.
    for (const std::string& earlier : keys)
      if (earlier == key)
        return qur_error_set(error, QARVI_URL_REDIRECT_ERROR, 0, "QUR6003", "HTTP redirect loop detected");
    keys.push_back(std::move(key));
    // Declared inside the loop so that each response is freed before the next hop. The location
    // pointer refers into it and is used up by follow_redirect in the same round.
    ResponseGuard hop;
    if (!exchange(request, deadline, &hop.response, error)) return false;
    const char* location = nullptr;
    const int found = request.follow_redirects && is_redirect(hop.response.status_code)
                          ? redirect_location(hop.response, &location, error)
                          : 0;
    if (found < 0) return false;
    if (found == 0) return build_result(request, hop.response, redirects, start, result, error);
    if (!follow_redirect(&request, hop.response.status_code, location, redirects, error)) return false;
    ++redirects;
  }
}

}  // namespace

extern "C" {

// Threads racing on first use may each read the environment, but only one exchange succeeds. For
// the others it writes the stored value into expected, so they return the winner's limit.
uint32_t qarvi_url_concurrency_limit(void) {
  const uint32_t stored = g_limit.load();
  if (stored != 0) return stored;
  uint32_t expected = 0;
  const uint32_t chosen = limit_from_environment();
  return g_limit.compare_exchange_strong(expected, chosen) ? chosen : expected;
}

uint32_t qarvi_url_concurrency_active(void) {
  // Relaxed order suffices because the number is only a momentary reading and orders no other
  // memory access.
  return g_in_flight.load(std::memory_order_relaxed);
}

bool qur_map_put_value(YLValue* map, const char* key, YLValue value) {
  return yl_map_set(map, yl_value_string(key != nullptr ? key : ""), value);
}

bool qarvi_url_serves(uint32_t id) {
  // An unknown id has no definition, hence the test before its name is read.
  const YLBuiltinDefinition* definition = yl_builtin_definition_for_id(id);
  return definition != nullptr && qarvi_url_is_builtin(definition->name);
}

bool qarvi_url_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                           const YLValue* arguments, size_t argument_count, YLValue* result,
                           QarviUrlError* error) {
  (void)id;
  return qarvi_url_builtin_invoke(context, name, arguments, argument_count, result, error);
}

bool qarvi_url_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                              size_t argument_count, YLValue* result, QarviUrlError* error) {
  (void)context;
  qur_error_reset(error);
  // Cleared before the argument checks, so after a failure the caller finds a null value, not an
  // old one.
  if (result != nullptr) *result = yl_value_null();
  if (result == nullptr || name == nullptr || (arguments == nullptr && argument_count != 0))
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "invalid URL built-in invocation");
  return run_call(name, arguments, argument_count, result, error);
}

}  // extern "C"
