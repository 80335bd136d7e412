// The backend configuration reader: line-by-line parsing of [server] and route sections, the key table
// with its checks, the checks once the whole file is read, and the backend error record.
#include "net/backend_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/platform.h"

// Turns a configuration text into a QarviBackendConfig that owns heap copies of its strings.
// backend_config_load fills in defaults, then read_file takes one line at a time and hands it to
// the section or setting reader; a section header decides where the settings after it go. Values
// are checked as they are read, while rules that join several settings wait until the end of
// input. The first refusal stops the load, records a QarviBackendError and empties the
// configuration. Parsing works in place in one line buffer, so whatever is kept must be copied.
static_assert(sizeof(QarviBackendError) == QARVI_BACKEND_ERROR_STRUCT_SIZE);

namespace {

// One of these bytes is kept for the terminating NUL, so read_line can store 8191 bytes, line feed
// included.
constexpr size_t kLineBuffer = 8192;  // a line holds at most 8190 bytes before its line feed
constexpr size_t kInitialRoutes = 8;
constexpr size_t kMaxPemPath = 4096;
constexpr size_t kMaxServiceHandler = 512;
constexpr size_t kMaxServerName = 253;
constexpr size_t kMaxRoutePath = 2048;
constexpr size_t kMaxMethod = 16;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool has_line_break(const char* text) {
  return std::strpbrk(text, "\r\n") != nullptr;
}

// Frees the text fields outside the route array, whether they hold a default or a value from the
// input. Unset fields are NULL, which free ignores. Pointers are left dangling, so the caller must
// clear the record afterwards, as backend_config_free does. A new text field must be added here
// too, or its string leaks.
void set_defaults_free(QarviBackendConfig* config) {
  std::free(config->listen_address);
  std::free(config->tls_certificate_file);
  std::free(config->tls_private_key_file);
  std::free(config->tls_server_name);
  std::free(config->health_path);
  std::free(config->server_name);
  std::free(config->startup_handler);
  std::free(config->shutdown_handler);
  std::free(config->service_startup_handler);
  std::free(config->service_tick_handler);
  std::free(config->service_shutdown_handler);
}

// Overwrites the record without freeing what it held, so a configuration loaded earlier must be
// freed before it is loaded again. The record is cleared first, so if one of the string copies
// fails, the remaining pointers are NULL and backend_config_free can clean up the half-filled
// record.
bool set_defaults(QarviBackendConfig* config) {
  *config = QarviBackendConfig{};
  config->port = 8080;
  config->workers = 4;
  config->queue_capacity = 128;
  config->backlog = 128;
  config->max_request_bytes = 1048576;
  config->max_body_bytes = 786432;
  config->read_timeout_ms = 10000;
  config->write_timeout_ms = 10000;
  config->graceful_shutdown_ms = 10000;
  config->tls_handshake_timeout_ms = 5000;
  config->service_tick_ms = 25;
  return backend_config_replace(&config->listen_address, "127.0.0.1") &&
         backend_config_replace(&config->health_path, "/__qarvi/health") &&
         backend_config_replace(&config->server_name, "Qarvi/0.29.0");
}

// The limit counts bytes without the terminating NUL: with a maximum of 512, a value of 512 bytes
// passes and one of 513 is refused.
bool nonempty_bounded_single_line(const char* value, size_t maximum) {
  const size_t length = std::strlen(value);
  return length > 0 && length <= maximum && !has_line_break(value);
}

// Checks length and characters, not structure. Letters, digits, '-', '.' and ':' pass, so both
// "example.org" and the IPv6 form "::1" are accepted, while a '/' or a space is refused.
bool valid_tls_server_name(const char* value) {
  const size_t length = std::strlen(value);
  if (length == 0 || length > kMaxServerName) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = value[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '.' || c == ':';
    if (!allowed) return false;
  }
  return true;
}

// Adds the leading slash to the checks of backend_valid_route_path. An empty value fails at
// value[0], so callers that allow an empty path must test for it first.
bool valid_pattern_path(const char* value) {
  return value[0] == '/' && backend_valid_route_path(value);
}

// How one line is refused; `code` and `status` go with the message.
struct LineError {
  // Borrowed, and may be NULL when the caller wants no details; backend_error_setv then does
  // nothing.
  QarviBackendError* error;
  size_t line;

  // The line number is passed first, so `format` must begin its conversions with %zu, followed by
  // at most two %s for `a` and `b`. A format that uses fewer is fine, since printf ignores surplus
  // arguments. Refusals that need another code than QBE1503 call backend_error_set directly.
  void config(const char* format, const char* a = nullptr, const char* b = nullptr) const {
    backend_error_set(error, QARVI_BACKEND_CONFIG_ERROR, 0, "QBE1503", format, line, a, b);
  }
};

// A number key of the [server] table: where it goes and its inclusive range.
struct NumberKey {
  const char* name;
  uint64_t minimum;
  uint64_t maximum;
  // The range is checked before this runs, so the narrowing casts in the table lose nothing as
  // long as each maximum fits its field: 65535 is the largest value a uint16_t port can take.
  void (*store)(QarviBackendConfig*, uint64_t);
};

// Adding a numeric setting takes one row here; apply_server_setting finds it by name, ignoring
// ASCII case. Port 0 lies within the range, as do a zero body limit and a zero shutdown time.
constexpr NumberKey kNumberKeys[] = {
    {"port", 0, 65535, [](QarviBackendConfig* c, uint64_t v) { c->port = static_cast<uint16_t>(v); }},
    {"workers", 1, 128, [](QarviBackendConfig* c, uint64_t v) { c->workers = v; }},
    {"queue_capacity", 1, 65536, [](QarviBackendConfig* c, uint64_t v) { c->queue_capacity = v; }},
    {"backlog", 1, 65535, [](QarviBackendConfig* c, uint64_t v) { c->backlog = v; }},
    {"max_request_bytes", 1024, 67108864,
     [](QarviBackendConfig* c, uint64_t v) { c->max_request_bytes = v; }},
    {"max_body_bytes", 0, 67108864, [](QarviBackendConfig* c, uint64_t v) { c->max_body_bytes = v; }},
    {"read_timeout_ms", 1, 3600000,
     [](QarviBackendConfig* c, uint64_t v) { c->read_timeout_ms = static_cast<uint32_t>(v); }},
    {"write_timeout_ms", 1, 3600000,
     [](QarviBackendConfig* c, uint64_t v) { c->write_timeout_ms = static_cast<uint32_t>(v); }},
    {"graceful_shutdown_ms", 0, 3600000,
     [](QarviBackendConfig* c, uint64_t v) { c->graceful_shutdown_ms = static_cast<uint32_t>(v); }},
    {"tls_handshake_timeout_ms", 1, 3600000,
     [](QarviBackendConfig* c, uint64_t v) { c->tls_handshake_timeout_ms = static_cast<uint32_t>(v); }},
    {"service_tick_ms", 1, 1000,
     [](QarviBackendConfig* c, uint64_t v) { c->service_tick_ms = static_cast<uint32_t>(v); }},
};

// A text key of the [server] table: where it goes and what its value must satisfy.
enum class TextRule { NonEmpty, Pem, ServerName, HealthPath, NoLineBreak, Anything, ServiceHandler };

struct TextKey {
  const char* name;
  TextRule rule;
  // A pointer to member, so that one assignment path in apply_server_setting can serve every text
  // setting.
  char* QarviBackendConfig::*field;
};

// "listen" and "bind_address" share one field, so when both are given, the later line replaces the
// earlier one.
constexpr TextKey kTextKeys[] = {
    {"listen", TextRule::NonEmpty, &QarviBackendConfig::listen_address},
    {"bind_address", TextRule::NonEmpty, &QarviBackendConfig::listen_address},
    {"tls_certificate_file", TextRule::Pem, &QarviBackendConfig::tls_certificate_file},
    {"tls_private_key_file", TextRule::Pem, &QarviBackendConfig::tls_private_key_file},
    {"tls_server_name", TextRule::ServerName, &QarviBackendConfig::tls_server_name},
    {"health_path", TextRule::HealthPath, &QarviBackendConfig::health_path},
    {"server_name", TextRule::NoLineBreak, &QarviBackendConfig::server_name},
    {"startup_handler", TextRule::Anything, &QarviBackendConfig::startup_handler},
    {"shutdown_handler", TextRule::Anything, &QarviBackendConfig::shutdown_handler},
    {"service_startup_handler", TextRule::ServiceHandler, &QarviBackendConfig::service_startup_handler},
    {"service_tick_handler", TextRule::ServiceHandler, &QarviBackendConfig::service_tick_handler},
    {"service_shutdown_handler", TextRule::ServiceHandler, &QarviBackendConfig::service_shutdown_handler},
};

// Checks a text value; false after filling the error when it is refused.
bool check_text(TextRule rule, const char* key, const char* value, const LineError& refuse) {
  // A case that returns has settled the value, while one that breaks falls through to the common
  // QBE1503 refusal below. The PEM and server name rules return by themselves because they report
  // QBE1512.
  switch (rule) {
    case TextRule::NonEmpty:
      if (value[0] != '\0') return true;
      break;
    case TextRule::Pem:
      // Looks at the path text alone; the file it names is not opened here.
      if (nonempty_bounded_single_line(value, kMaxPemPath)) return true;
      backend_error_set(refuse.error, QARVI_BACKEND_CONFIG_ERROR, 0, "QBE1512",
                        "line %zu: %s requires a readable PEM file path", refuse.line, key);
      return false;
    case TextRule::ServerName:
      if (valid_tls_server_name(value)) return true;
      backend_error_set(refuse.error, QARVI_BACKEND_CONFIG_ERROR, 0, "QBE1512",
                        "tls_server_name requires a hostname or IP address without a scheme, path or port");
      return false;
    case TextRule::HealthPath:
      // An empty value is accepted and leaves the server without a health path, which
      // check_whole_file then allows only if there is at least one route.
      if (value[0] == '\0' || valid_pattern_path(value)) return true;
      break;
    case TextRule::NoLineBreak:
      if (!has_line_break(value)) return true;
      break;
    case TextRule::Anything:
      // An empty handler is stored as "", not NULL, which is why later checks use is_set instead
      // of a NULL test.
      return true;
    case TextRule::ServiceHandler:
      if (nonempty_bounded_single_line(value, kMaxServiceHandler)) return true;
      break;
  }
  refuse.config("line %zu: invalid value '%s' for [server] setting '%s'", value, key);
  return false;
}

// Looks the key up among the numbers, then the two flags, then the texts, and returns at the first
// match. A repeated key is no error: the last value wins, and for texts backend_config_replace
// frees the previous string.
bool apply_server_setting(QarviBackendConfig* config, const char* key, const char* value,
                          const LineError& refuse) {
  for (const NumberKey& number : kNumberKeys) {
    if (backend_ascii_casecmp(key, number.name) != 0) continue;
    uint64_t parsed = 0;
    if (!backend_parse_u64(value, number.minimum, number.maximum, &parsed)) {
      refuse.config("line %zu: invalid value '%s' for [server] setting '%s'", value, key);
      return false;
    }
    number.store(config, parsed);
    return true;
  }
  // The flag names differ in their first letter, and the assignment below picks the field by it:
  // 't' means trace, anything else startup_requires_zero. A further flag in this list would need a
  // different way of choosing.
  for (const char* name : {"startup_requires_zero", "trace"}) {
    if (backend_ascii_casecmp(key, name) != 0) continue;
    bool parsed = false;
    if (!backend_parse_bool(value, &parsed)) {
      refuse.config("line %zu: invalid value '%s' for [server] setting '%s'", value, key);
      return false;
    }
    (name[0] == 't' ? config->trace : config->startup_requires_zero) = parsed;
    return true;
  }
  for (const TextKey& text : kTextKeys) {
    if (backend_ascii_casecmp(key, text.name) != 0) continue;
    if (!check_text(text.rule, key, value, refuse)) return false;
    if (backend_config_replace(&(config->*text.field), value)) return true;
    backend_error_set(refuse.error, QARVI_BACKEND_OUT_OF_MEMORY, 0, "QBE1502",
                      "line %zu: out of memory storing [server] setting '%s'", refuse.line, key);
    return false;
  }
  refuse.config("line %zu: unknown [server] setting '%s'", key);
  return false;
}

// Changes one route, and leaves its required settings to check_routes, since they may come in any
// order. Each branch sets `field` for a text to be stored, or leaves it NULL when the value has
// already been dealt with.
bool apply_route_setting(QarviBackendRoute* route, const char* key, char* value, const LineError& refuse) {
  char** field = nullptr;
  bool valid = true;
  if (backend_ascii_casecmp(key, "method") == 0) {
    // Upper-cases in place within the line buffer before the check, because backend_valid_method
    // accepts capitals only: "get" is stored as "GET". A refusal message therefore shows the
    // converted text.
    for (char* c = value; *c != '\0'; ++c) {
      if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
    valid = backend_valid_method(value);
    field = &route->method;
  } else if (backend_ascii_casecmp(key, "path") == 0) {
    valid = valid_pattern_path(value);
    field = &route->path;
  } else if (backend_ascii_casecmp(key, "module") == 0) {
    // No check applies: an empty module is stored as "", and check_routes does not require one.
    field = &route->module;
  } else if (backend_ascii_casecmp(key, "handler") == 0) {
    valid = value[0] != '\0';
    field = &route->handler;
  } else if (backend_ascii_casecmp(key, "parameters") == 0 ||
             backend_ascii_casecmp(key, "parameter_count") == 0) {
    uint64_t count = 0;
    // The accepted counts are 0 and 1; a route that leaves the setting out keeps the 1 given by
    // add_route.
    valid = backend_parse_u64(value, 0, 1, &count);
    if (valid) route->parameter_count = count;
  } else {
    refuse.config("line %zu: unknown route setting '%s'", key);
    return false;
  }
  if (!valid) {
    refuse.config("line %zu: invalid value '%s' for route setting '%s'", value, key);
    return false;
  }
  // `field` is NULL for a parameter count, which was stored above, so there is no string to copy.
  if (field == nullptr || backend_config_replace(field, value)) return true;
  backend_error_set(refuse.error, QARVI_BACKEND_OUT_OF_MEMORY, 0, "QBE1502",
                    "line %zu: out of memory storing route setting '%s'", refuse.line, key);
  return false;
}

// Appends a route with an owned name and its other texts NULL. The count rises last, once the name
// exists, so backend_config_free never meets a half-made entry.
bool add_route(QarviBackendConfig* config, const char* name, const LineError& refuse) {
  if (config->route_count == config->route_capacity) {
    // Capacity goes 8, 16, 32 and so on. The route limit is tested only when the array is full,
    // and reaching it takes the same refusal as a failed allocation.
    const size_t capacity = config->route_capacity == 0 ? kInitialRoutes : config->route_capacity * 2;
    void* grown = config->route_count < QARVI_BACKEND_MAX_ROUTES
                      ? std::realloc(config->routes, capacity * sizeof(QarviBackendRoute))
                      : nullptr;
    // When realloc fails, the old array is still valid and still held by `config`, so it is freed
    // with the rest of the record.
    if (grown == nullptr) {
      backend_error_set(refuse.error, QARVI_BACKEND_OUT_OF_MEMORY, 0, "QBE1502",
                        "line %zu: cannot allocate another route", refuse.line);
      return false;
    }
    config->routes = static_cast<QarviBackendRoute*>(grown);
    config->route_capacity = capacity;
  }
  QarviBackendRoute route{};
  route.parameter_count = 1;
  route.name = backend_strndup(name, std::strlen(name));
  if (route.name == nullptr) {
    backend_error_set(refuse.error, QARVI_BACKEND_OUT_OF_MEMORY, 0, "QBE1502",
                      "line %zu: out of memory creating route", refuse.line);
    return false;
  }
  config->routes[config->route_count++] = route;
  return true;
}

enum class Section { None, Server, Route };

// A header "[...]": the server section, a new route, or a refusal.
bool read_section_header(QarviBackendConfig* config, char* line, Section* section, const LineError& refuse) {
  // The caller passes a trimmed line that starts with '[', so the length is at least 1 and the
  // index below is valid. A lone "[" is refused here, as its last character is not ']'.
  const size_t length = std::strlen(line);
  if (line[length - 1] != ']') {
    refuse.config("line %zu: malformed section header");
    return false;
  }
  line[length - 1] = '\0';
  char* inner = backend_trim(line + 1);
  if (backend_ascii_casecmp(inner, "server") == 0) {
    *section = Section::Server;
    return true;
  }
  // The name is required and must be set off by white space: "route home" passes, whereas "router
  // home" has 'r' at index 5. "[route ]" is trimmed to "route", which is too short, so it ends as
  // an unknown section.
  if (std::strlen(inner) > 5 && is_space(inner[5])) {
    const char word[] = "route";
    bool is_route = true;
    for (size_t i = 0; i < 5; ++i) is_route = is_route && ascii_lower(inner[i]) == word[i];
    if (is_route) {
      // The section changes only after the route exists; read_setting relies on this when it
      // indexes the last route. Each header adds a new route, even when its name was used before.
      if (!add_route(config, backend_trim(inner + 5), refuse)) return false;
      *section = Section::Route;
      return true;
    }
  }
  refuse.config("line %zu: unknown section '[%s]'", inner);
  return false;
}

bool read_setting(QarviBackendConfig* config, char* line, Section section, const LineError& refuse) {
  // Splits at the first '=', so a value may contain more of them: "path = /a=b" gives the key
  // "path" and the value "/a=b". A '#' after the start of a line also stays part of the value.
  char* equals = std::strchr(line, '=');
  if (equals == nullptr) {
    refuse.config("line %zu: expected key = value");
    return false;
  }
  *equals = '\0';
  const char* key = backend_trim(line);
  char* value = backend_trim(equals + 1);
  if (key[0] == '\0') {
    refuse.config("line %zu: setting name is empty");
    return false;
  }
  switch (section) {
    case Section::None:
      refuse.config("line %zu: setting appears before a section");
      return false;
    case Section::Server:
      return apply_server_setting(config, key, value, refuse);
    case Section::Route:
      // route_count is at least 1 here, because Section::Route is set only after add_route
      // succeeds. The pointer is taken anew for each line, since a later route may move the array.
      return apply_route_setting(&config->routes[config->route_count - 1], key, value, refuse);
  }
  return false;
}

bool is_set(const char* text) {
  return text != nullptr && text[0] != '\0';
}

// Checks that each route is complete and unique. Going in order means every earlier route has
// already passed the test for missing fields, so its method and path can be compared without a
// NULL test.
bool check_routes(const QarviBackendConfig* config, QarviBackendError* error) {
  for (size_t i = 0; i < config->route_count; ++i) {
    const QarviBackendRoute& route = config->routes[i];
    if (!is_set(route.method) || !is_set(route.path) || !is_set(route.handler)) {
      backend_error_set(error, QARVI_BACKEND_CONFIG_ERROR, 0, "QBE1503",
                        "route '%s' requires method, path and handler", route.name);
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      const QarviBackendRoute& earlier = config->routes[j];
      // Paths are compared exactly, so "GET /a" and "GET /A" are two routes, while "GET /a" and
      // "POST /a" differ by method. Route names play no part.
      if (backend_ascii_casecmp(route.method, earlier.method) == 0 &&
          std::strcmp(route.path, earlier.path) == 0) {
        backend_error_set(error, QARVI_BACKEND_CONFIG_ERROR, 0, "QBE1503", "duplicate route %s %s",
                          route.method, route.path);
        return false;
      }
    }
  }
  return true;
}

// The checks that need the whole file, in their fixed order; the first failure is reported.
bool check_whole_file(const QarviBackendConfig* config, QarviBackendError* error) {
  // A NULL test is enough for the TLS files: the Pem rule refuses empty values, so a pointer that
  // is set always holds text.
  const bool certificate = config->tls_certificate_file != nullptr;
  const bool key = config->tls_private_key_file != nullptr;
  const auto refuse = [error](const char* code, const char* message) {
    backend_error_set(error, QARVI_BACKEND_CONFIG_ERROR, 0, code, "%s", message);
    return false;
  };
  if (certificate != key)
    return refuse("QBE1512", "TLS requires both tls_certificate_file and tls_private_key_file");
  if (config->tls_server_name != nullptr && !certificate) {
    return refuse("QBE1512", "tls_server_name requires tls_certificate_file and tls_private_key_file");
  }
  // A startup handler given as an empty value counts as absent here.
  if (config->startup_requires_zero && !is_set(config->startup_handler)) {
    return refuse("QBE1503", "startup_requires_zero requires a startup_handler");
  }
  if ((is_set(config->service_startup_handler) || is_set(config->service_shutdown_handler)) &&
      !is_set(config->service_tick_handler)) {
    return refuse("QBE1513", "service startup/shutdown handlers require service_tick_handler");
  }
  // Compared at the end because the two limits may come in either order, and one may still be a
  // default. Setting max_request_bytes to 1024 alone is refused, since the default body limit of
  // 786432 is larger.
  if (config->max_body_bytes > config->max_request_bytes) {
    return refuse("QBE1503", "max_body_bytes cannot exceed max_request_bytes");
  }
  if (!check_routes(config, error)) return false;
  // health_path cannot be NULL at this point: set_defaults gave it a string, and
  // backend_config_replace swaps in another string, possibly an empty one.
  if (config->route_count == 0 && config->health_path[0] == '\0') {
    return refuse("QBE1503", "configuration defines neither routes nor a health path");
  }
  return true;
}

enum class LineRead { Line, End, TooLong, Failed };

// Reads one line, its line feed included, into `buffer` as a NUL-terminated text, as a fixed buffer of
// kLineBuffer bytes would hold it; a NUL inside the line ends the text there.
LineRead read_line(FILE* file, char* buffer) {
  size_t length = 0;
  int c = 0;
  // The length is tested before getc, so no byte is taken from the stream once the buffer is full.
  while (length < kLineBuffer - 1 && (c = std::getc(file)) != EOF) {
    buffer[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[length] = '\0';
  // Tested before the empty case, because getc returns EOF for an error too and a failed read
  // would otherwise pass for the end of the input.
  if (std::ferror(file)) return LineRead::Failed;
  if (length == 0) return LineRead::End;
  // A full buffer without a line feed is acceptable only as the last line, so one more byte is
  // tried. 8190 bytes plus a line feed fit, as do 8191 bytes followed by the end of input;
  // anything after those 8191 bytes makes the line too long. The extra byte is not put back, since
  // reading stops then.
  if (length == kLineBuffer - 1 && buffer[length - 1] != '\n') {
    const int next = std::getc(file);
    if (next != EOF) return LineRead::TooLong;
    if (std::ferror(file)) return LineRead::Failed;
  }
  return LineRead::Line;
}

// Runs until the end of input or the first refusal. On failure `config` may be partly filled, and
// the caller frees it.
bool read_file(FILE* file, const char* path, QarviBackendConfig* config, QarviBackendError* error) {
  char buffer[kLineBuffer];
  Section section = Section::None;
  // Counts physical lines from 1, blank and comment lines included, so that messages match what an
  // editor shows.
  for (size_t number = 1;; ++number) {
    const LineRead read = read_line(file, buffer);
    const LineError refuse{error, number};
    switch (read) {
      case LineRead::End:
        return check_whole_file(config, error);
      case LineRead::Failed:
        backend_error_set(error, QARVI_BACKEND_IO_ERROR, errno, "QBE1501",
                          "cannot read backend configuration '%s': %s", path, std::strerror(errno));
        return false;
      case LineRead::TooLong:
        refuse.config("line %zu exceeds the 8191-byte configuration limit");
        return false;
      case LineRead::Line:
        break;
    }
    // Points into `buffer`, as do the keys and values cut from it; the next read overwrites them
    // all.
    char* line = backend_trim(buffer);
    if (line[0] == '\0' || line[0] == '#' || line[0] == ';') continue;
    const bool ok = line[0] == '[' ? read_section_header(config, line, &section, refuse)
                                   : read_setting(config, line, section, refuse);
    if (!ok) return false;
  }
}

}  // namespace

// On success the caller owns the contents and releases them with backend_config_free. After a
// failure the record is left zeroed, unless it was NULL. `error` is left untouched on success, so
// the return value decides, not the record.
bool backend_config_load(const char* path, QarviBackendConfig* config, QarviBackendError* error) {
  if (config == nullptr) {
    backend_error_set(error, QARVI_BACKEND_INVALID_ARGUMENT, 0, "QBE1500",
                      "backend configuration record is required");
    return false;
  }
  if (!set_defaults(config)) {
    backend_config_free(config);
    backend_error_set(error, QARVI_BACKEND_OUT_OF_MEMORY, 0, "QBE1502",
                      "out of memory initializing backend configuration");
    return false;
  }
  // Cleared so that a stale code is not taken for the reason of a failed open; if the open sets
  // none, ENOENT is reported.
  errno = 0;
  FILE* file = yl_platform_fopen(path, "r");
  if (file == nullptr) {
    const int code = errno != 0 ? errno : ENOENT;
    backend_error_set(error, QARVI_BACKEND_IO_ERROR, code, "QBE1501",
                      "cannot open backend configuration '%s': %s", path != nullptr ? path : "",
                      std::strerror(code));
    backend_config_free(config);
    return false;
  }
  const bool ok = read_file(file, path, config, error);
  std::fclose(file);
  if (!ok) backend_config_free(config);
  return ok;
}

// Frees the texts, each route's strings and the array, then clears the record, so that a second
// call finds nothing but NULL pointers and a route count of 0. It also serves records abandoned
// halfway through loading.
void backend_config_free(QarviBackendConfig* config) {
  if (config == nullptr) return;
  set_defaults_free(config);
  for (size_t i = 0; i < config->route_count; ++i) {
    QarviBackendRoute& route = config->routes[i];
    std::free(route.name);
    std::free(route.method);
    std::free(route.path);
    std::free(route.module);
    std::free(route.handler);
  }
  std::free(config->routes);
  *config = QarviBackendConfig{};
}

// Splits at the first "::": "app::start" gives "app" and "start", and "a::b::c" gives "a" and
// "b::c". A text without a separator is a routine of `primary_module`, which must be non-empty
// even when the text names its own module. On success the caller frees both strings; on failure
// both are NULL.
bool backend_split_callable(const char* text, const char* primary_module, char** module, char** routine) {
  *module = nullptr;
  *routine = nullptr;
  if (!is_set(text) || !is_set(primary_module)) return false;
  const char* separator = std::strstr(text, "::");
  if (separator != nullptr) {
    const char* rest = separator + 2;
    // Refuses an empty half, such as "::start" or "app::".
    if (separator == text || rest[0] == '\0') return false;
    *module = backend_strndup(text, static_cast<size_t>(separator - text));
    *routine = backend_strndup(rest, std::strlen(rest));
  } else {
    *module = backend_strndup(primary_module, std::strlen(primary_module));
    *routine = backend_strndup(text, std::strlen(text));
  }
  // If just one of the copies could be allocated, it is freed here, so the caller never receives
  // half a pair.
  if (*module != nullptr && *routine != nullptr) return true;
  std::free(*module);
  std::free(*routine);
  *module = nullptr;
  *routine = nullptr;
  return false;
}

// The record must have been initialised before, because its old message is freed first. That
// message must not be among the arguments, since they are formatted after it is gone.
void backend_error_setv(QarviBackendError* error, QarviBackendStatus status, int32_t native_code,
                        const char* code, const char* format, va_list arguments) {
  if (error == nullptr) return;
  std::free(error->message);
  qarvi_backend_error_init(error);
  error->status = status;
  error->native_code = native_code;
  const char* text = is_set(code) ? code : "QBE1500";
  // strncpy adds no NUL when it fills its limit; the last byte stays 0 because the record was
  // cleared just above.
  std::strncpy(error->code, text, sizeof error->code - 1);
  va_list measure;
  // The first vsnprintf measures and the second writes. Each consumes its argument list, so
  // measuring needs a copy.
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length >= 0) {
    error->message = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (error->message != nullptr)
      std::vsnprintf(error->message, static_cast<size_t>(length) + 1, format, arguments);
  }
  // Covers both a formatting error and a failed allocation. This copy can fail as well, so readers
  // of the record must still expect a NULL message, as qarvi_backend_error_print does.
  if (error->message == nullptr) {
    const char fallback[] = "backend operation failed";
    error->message = backend_strndup(fallback, sizeof fallback - 1);
  }
}

void backend_error_set(QarviBackendError* error, QarviBackendStatus status, int32_t native_code,
                       const char* code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  backend_error_setv(error, status, native_code, code, format, arguments);
  va_end(arguments);
}

void qarvi_backend_error_init(QarviBackendError* error) {
  if (error == nullptr) return;
  *error = QarviBackendError{};
  error->struct_size = QARVI_BACKEND_ERROR_STRUCT_SIZE;
}

// Frees the message, not the record itself, and zeroes every field, struct_size included.
// backend_error_setv initialises the record again, so it can be filled after this.
void qarvi_backend_error_free(QarviBackendError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  *error = QarviBackendError{};
}

void qarvi_backend_error_print(const QarviBackendError* error, FILE* stream) {
  if (error == nullptr || error->status == QARVI_BACKEND_OK) return;
  FILE* out = stream != nullptr ? stream : stderr;
  std::fprintf(out, "qarvi backend: %s",
               error->message != nullptr ? error->message : qarvi_backend_status_name(error->status));
  // The code and the native number appear only when present, giving for instance "qarvi backend:
  // message [QBE1501] (native 2)".
  if (error->code[0] != '\0') std::fprintf(out, " [%s]", error->code);
  if (error->native_code != 0) std::fprintf(out, " (native %d)", error->native_code);
  std::fputc('\n', out);
}

const char* qarvi_backend_status_name(QarviBackendStatus status) {
  // Indexed by the status number, so the order must follow the status values: 0 gives "ok" and 12
  // "internal error".
  static constexpr const char* kNames[] = {
      "ok",           "invalid argument", "configuration error", "I/O error",      "socket error",
      "module error", "VM error",         "HTTP protocol error", "limit exceeded", "busy",
      "stopped",      "out of memory",    "internal error"};
  if (status < 0 || static_cast<size_t>(status) >= sizeof kNames / sizeof kNames[0])
    return "unknown backend status";
  return kNames[status];
}

int backend_ascii_casecmp(const char* left, const char* right) {
  // Two NULLs are equal, and NULL sorts before any text, the empty one included.
  if (left == nullptr || right == nullptr) return left == right ? 0 : (left == nullptr ? -1 : 1);
  for (;; ++left, ++right) {
    const unsigned char a = static_cast<unsigned char>(ascii_lower(*left));
    const unsigned char b = static_cast<unsigned char>(ascii_lower(*right));
    // Stops at the first difference or at the shared end. "Port" and "port" give 0; "por" against
    // "port" gives 0 minus 't', a negative number. Going through unsigned char keeps bytes above
    // 127 positive.
    if (a != b || a == 0) return a - b;
  }
}

// Cuts trailing space by writing a NUL into the text and skips leading space by moving the
// pointer. The result lies inside the caller's buffer and must not be freed by itself.
char* backend_trim(char* text) {
  if (text == nullptr) return nullptr;
  while (is_space(*text)) ++text;
  size_t length = std::strlen(text);
  while (length > 0 && is_space(text[length - 1])) --length;
  text[length] = '\0';
  return text;
}

char* backend_strndup(const char* bytes, size_t length) {
  // A length of SIZE_MAX would wrap to 0 when the terminator is added. NULL bytes with length 0
  // are allowed and give an empty string.
  if (length == SIZE_MAX || (bytes == nullptr && length > 0)) return nullptr;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  if (length > 0) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

// Copies before it frees, so the old string survives a failed allocation and `value` may even be
// the field's own text. A NULL value is stored as "".
bool backend_config_replace(char** field, const char* value) {
  const char* text = value != nullptr ? value : "";
  char* copy = backend_strndup(text, std::strlen(text));
  if (copy == nullptr) return false;
  std::free(*field);
  *field = copy;
  return true;
}

// Accepts decimal digits alone, with no sign, space or suffix, and leaves *value untouched on
// failure. Leading zeros are harmless: "0080" reads as 80.
bool backend_parse_u64(const char* text, uint64_t minimum, uint64_t maximum, uint64_t* value) {
  if (text == nullptr || text[0] == '\0') return false;
  uint64_t result = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*c - '0');
    // Tests before multiplying, so the result cannot wrap. With 1844674407370955161 read so far, a
    // digit 5 gives exactly UINT64_MAX and passes, while for 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  if (result < minimum || result > maximum) return false;
  *value = result;
  return true;
}

// Words match in any ASCII case; other text, the empty one included, is refused and leaves *value
// as it was.
bool backend_parse_bool(const char* text, bool* value) {
  if (text == nullptr) return false;
  for (const char* word : {"true", "yes", "on", "1"}) {
    if (backend_ascii_casecmp(text, word) == 0) return *value = true, true;
  }
  for (const char* word : {"false", "no", "off", "0"}) {
    if (backend_ascii_casecmp(text, word) == 0) return *value = false, true;
  }
  return false;
}

bool backend_valid_method(const char* text) {
  if (text == nullptr) return false;
  size_t length = 0;
  for (; text[length] != '\0'; ++length) {
    // The length test applies while another character is present, so 16 letters pass and the 17th
    // is refused.
    if (text[length] < 'A' || text[length] > 'Z' || length == kMaxMethod) return false;
  }
  return length > 0;
}

// Does not ask for a leading slash, and an empty text passes; valid_pattern_path adds that
// condition for configured paths.
bool backend_valid_route_path(const char* text) {
  return text != nullptr && std::strlen(text) <= kMaxRoutePath && std::strpbrk(text, "?#\r\n") == nullptr;
}
