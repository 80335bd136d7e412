// The backend configuration reader: defaults, every key's range and syntax, section headers, line
// limits, the checks once the file is read, callable names and the error record.
#include "net/backend_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/bundle_fixture.h"
#include "support/printable.h"
#include "support/process_runner.h"

namespace {

// Owns one load's configuration and error. The destructor frees both whether the load succeeded or
// not, so a fatal assertion that leaves a test early leaks nothing. Use a new object for each
// load.
struct Loaded {
  bool ok = false;
  QarviBackendConfig config{};
  QarviBackendError error{};

  Loaded() { qarvi_backend_error_init(&error); }
  ~Loaded() {
    backend_config_free(&config);
    qarvi_backend_error_free(&error);
  }
  // The message pointer is null until an error is set; it is turned into an empty string so that
  // it can be compared and streamed.
  std::string message() const { return error.message != nullptr ? error.message : ""; }
};

class BackendConfig : public ::testing::Test {
 protected:
  std::string directory = fixture::scratch_directory();

  // Writes each text to the same path in the test's own scratch directory, so loads within one
  // test must run one after another.
  void load(const std::string& text, Loaded* out) {
    const std::string path = fixture::write_text_file(directory + "/server.conf", text);
    out->ok = backend_config_load(path.c_str(), &out->config, &out->error);
  }
};

TEST_F(BackendConfig, EmptyOrCommentOnlyFileGivesTheDefaults) {
  // Both '#' and ';' start a comment line, and a line of spaces ending in a carriage return counts
  // as blank.
  for (const char* text : {"", "# comment\n; other\n\n   \r\n", "[server]\n"}) {
    Loaded loaded;
    load(text, &loaded);
    ASSERT_TRUE(loaded.ok) << loaded.message();
    const QarviBackendConfig& c = loaded.config;
    EXPECT_STREQ(c.listen_address, "127.0.0.1");
    EXPECT_EQ(c.port, 8080);
    EXPECT_EQ(c.workers, 4u);
    EXPECT_EQ(c.queue_capacity, 128u);
    EXPECT_EQ(c.backlog, 128u);
    EXPECT_EQ(c.max_request_bytes, 1048576u);
    EXPECT_EQ(c.max_body_bytes, 786432u);
    EXPECT_EQ(c.read_timeout_ms, 10000u);
    EXPECT_EQ(c.write_timeout_ms, 10000u);
    EXPECT_EQ(c.graceful_shutdown_ms, 10000u);
    EXPECT_EQ(c.tls_handshake_timeout_ms, 5000u);
    // Optional strings that the file does not mention stay null. The reader of a configuration
    // must tell this apart from a key given without a value, which is stored as an empty string.
    EXPECT_EQ(c.tls_certificate_file, nullptr);
    EXPECT_EQ(c.tls_server_name, nullptr);
    EXPECT_STREQ(c.health_path, "/__qarvi/health");
    EXPECT_STREQ(c.server_name, "Qarvi/0.29.0");
    EXPECT_EQ(c.startup_handler, nullptr);
    EXPECT_EQ(c.service_tick_ms, 25u);
    EXPECT_FALSE(c.trace);
    EXPECT_FALSE(c.startup_requires_zero);
    // No routes is acceptable here only because the default health path is set. With that path
    // emptied as well, the file is refused.
    EXPECT_EQ(c.route_count, 0u);
  }
}

TEST_F(BackendConfig, StoresEveryServerKeyAndRoutes) {
  Loaded loaded;
  // Most numbers sit on a limit of their range, such as 128 workers or a 1 ms write timeout.
  // Section and key names are matched without regard to case, and spaces and carriage returns
  // around values are dropped. The health path may be empty because routes follow, and the two
  // routes share a path without clashing because their methods differ.
  load(
      "[SERVER]\r\n"
      "  bind_address = 0.0.0.0  \r\n"
      "PORT=0\n"
      "workers = 128\nqueue_capacity = 65536\nbacklog = 65535\n"
      "max_request_bytes = 67108864\nmax_body_bytes = 0\n"
      "read_timeout_ms = 3600000\nwrite_timeout_ms = 1\ngraceful_shutdown_ms = 0\n"
      "tls_handshake_timeout_ms = 7\n"
      "tls_certificate_file = /c.pem\ntls_private_key_file = /k.pem\ntls_server_name = fe80::1\n"
      "startup_requires_zero = ON\nstartup_handler = app::Boot\nshutdown_handler =\n"
      "health_path =\nserver_name =\n"
      "service_tick_handler = Tick\nservice_tick_ms = 1000\ntrace = yes\n"
      "server_name = x # not a comment\n"
      "[route  two words ]\nmethod = get\npath = /items/:id\nhandler = Show\n"
      "[Route\titems]\nmethod = post\npath = /items/:id\nhandler = Make\nmodule = store\nparameter_count = "
      "0\n",
      &loaded);
  ASSERT_TRUE(loaded.ok) << loaded.message();
  const QarviBackendConfig& c = loaded.config;
  // `bind_address` and `listen` are separate spellings in the file, and this one fills
  // `listen_address`.
  EXPECT_STREQ(c.listen_address, "0.0.0.0");
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.workers, 128u);
  EXPECT_EQ(c.queue_capacity, 65536u);
  EXPECT_EQ(c.backlog, 65535u);
  EXPECT_EQ(c.max_request_bytes, 67108864u);
  EXPECT_EQ(c.max_body_bytes, 0u);
  EXPECT_EQ(c.read_timeout_ms, 3600000u);
  EXPECT_EQ(c.write_timeout_ms, 1u);
  EXPECT_EQ(c.graceful_shutdown_ms, 0u);
  EXPECT_EQ(c.tls_handshake_timeout_ms, 7u);
  EXPECT_STREQ(c.tls_certificate_file, "/c.pem");
  EXPECT_STREQ(c.tls_private_key_file, "/k.pem");
  EXPECT_STREQ(c.tls_server_name, "fe80::1");
  EXPECT_TRUE(c.startup_requires_zero);
  EXPECT_STREQ(c.startup_handler, "app::Boot");
  EXPECT_STREQ(c.shutdown_handler, "");
  EXPECT_STREQ(c.health_path, "");
  // The key appears twice and the later value wins. A '#' inside a value is kept, since it marks a
  // comment only at the start of a line.
  EXPECT_STREQ(c.server_name, "x # not a comment");
  EXPECT_STREQ(c.service_tick_handler, "Tick");
  EXPECT_EQ(c.service_tick_ms, 1000u);
  EXPECT_TRUE(c.trace);
  ASSERT_EQ(c.route_count, 2u);
  // Blanks around the route name are trimmed, but the one between its words stays. In the second
  // header a tab separates the keyword from the name.
  EXPECT_STREQ(c.routes[0].name, "two words");
  EXPECT_STREQ(c.routes[0].method, "GET");
  EXPECT_STREQ(c.routes[0].path, "/items/:id");
  EXPECT_EQ(c.routes[0].module, nullptr);
  // Without a `parameter_count` key the count follows from the path: "/items/:id" has one ':'
  // segment, so it is 1. The second route has the same path but says 0, and the stated value is
  // kept.
  EXPECT_EQ(c.routes[0].parameter_count, 1u);
  EXPECT_STREQ(c.routes[1].name, "items");
  EXPECT_STREQ(c.routes[1].method, "POST");
  EXPECT_STREQ(c.routes[1].module, "store");
  EXPECT_EQ(c.routes[1].parameter_count, 0u);
}

// One faulty file and what its refusal must report. Rows that give only two fields take the
// default code, and a third field replaces it. No row replaces the status, so all of them expect a
// configuration error.
struct Refusal {
  const char* text;
  const char* message;
  const char* code = "QBE1503";
  QarviBackendStatus status = QARVI_BACKEND_CONFIG_ERROR;
};

// A complete route that loads without complaint, for accepted files that need one next to the
// setting under test.
const char kRoute[] = "[route r]\nmethod = GET\npath = /a\nhandler = H\n";

TEST_F(BackendConfig, RefusesEachFaultWithItsMessage) {
  // Faults seen while reading carry a line number; those that need the whole file, such as a
  // certificate without its key, do not. 18446744073709551617 is 2^64 + 1 and would wrap to the
  // valid port 1 if overflow went unnoticed. Messages quote the key as written, so 'Workers' keeps
  // its capital. The duplicate route is found although one method is written "get", because
  // methods are compared in upper case.
  const Refusal cases[] = {
      {"[server", "line 1: malformed section header"},
      {"\n[server] x\n", "line 2: malformed section header"},
      {"[ other ]", "line 1: unknown section '[other]'"},
      {"[route]", "line 1: unknown section '[route]'"},
      {"[routes a]", "line 1: unknown section '[routes a]'"},
      {"[server]\nport\n", "line 2: expected key = value"},
      {"[server]\n = 1\n", "line 2: setting name is empty"},
      {"port = 1\n", "line 1: setting appears before a section"},
      {"[server]\ncolour = red\n", "line 2: unknown [server] setting 'colour'"},
      {"[server]\nport = 65536\n", "line 2: invalid value '65536' for [server] setting 'port'"},
      {"[server]\nport = +1\n", "line 2: invalid value '+1' for [server] setting 'port'"},
      {"[server]\nport = 18446744073709551617\n",
       "line 2: invalid value '18446744073709551617' for [server] setting 'port'"},
      {"[server]\nWorkers = 0\n", "line 2: invalid value '0' for [server] setting 'Workers'"},
      {"[server]\nworkers = 129\n", "line 2: invalid value '129' for [server] setting 'workers'"},
      {"[server]\nqueue_capacity = 65537\n",
       "line 2: invalid value '65537' for [server] setting 'queue_capacity'"},
      {"[server]\nbacklog = 0\n", "line 2: invalid value '0' for [server] setting 'backlog'"},
      {"[server]\nmax_request_bytes = 1023\n",
       "line 2: invalid value '1023' for [server] setting 'max_request_bytes'"},
      {"[server]\nmax_body_bytes = 67108865\n",
       "line 2: invalid value '67108865' for [server] setting 'max_body_bytes'"},
      {"[server]\nread_timeout_ms = 0\n", "line 2: invalid value '0' for [server] setting 'read_timeout_ms'"},
      {"[server]\nwrite_timeout_ms = 3600001\n",
       "line 2: invalid value '3600001' for [server] setting 'write_timeout_ms'"},
      {"[server]\ngraceful_shutdown_ms = x\n",
       "line 2: invalid value 'x' for [server] setting 'graceful_shutdown_ms'"},
      {"[server]\ntls_handshake_timeout_ms = 0\n",
       "line 2: invalid value '0' for [server] setting 'tls_handshake_timeout_ms'"},
      {"[server]\nservice_tick_ms = 1001\n",
       "line 2: invalid value '1001' for [server] setting 'service_tick_ms'"},
      {"[server]\nlisten =\n", "line 2: invalid value '' for [server] setting 'listen'"},
      {"[server]\nbind_address =\n", "line 2: invalid value '' for [server] setting 'bind_address'"},
      {"[server]\ntrace = maybe\n", "line 2: invalid value 'maybe' for [server] setting 'trace'"},
      {"[server]\nstartup_requires_zero = 2\n",
       "line 2: invalid value '2' for [server] setting 'startup_requires_zero'"},
      {"[server]\nhealth_path = health\n",
       "line 2: invalid value 'health' for [server] setting 'health_path'"},
      {"[server]\nhealth_path = /h?x\n", "line 2: invalid value '/h?x' for [server] setting 'health_path'"},
      {"[server]\nserver_name = a\rb\n", "line 2: invalid value 'a\rb' for [server] setting 'server_name'"},
      {"[server]\nservice_tick_handler =\n",
       "line 2: invalid value '' for [server] setting 'service_tick_handler'"},
      {"[server]\nservice_startup_handler = a\rb\n",
       "line 2: invalid value 'a\rb' for [server] setting 'service_startup_handler'"},
      {"[server]\ntls_certificate_file =\n", "line 2: tls_certificate_file requires a readable PEM file path",
       "QBE1512"},
      {"[server]\ntls_private_key_file = a\rb\n",
       "line 2: tls_private_key_file requires a readable PEM file path", "QBE1512"},
      {"[server]\ntls_server_name = https://host\n",
       "tls_server_name requires a hostname or IP address without a scheme, path or port", "QBE1512"},
      {"[server]\ntls_server_name = [::1]\n",
       "tls_server_name requires a hostname or IP address without a scheme, path or port", "QBE1512"},
      {"[route r]\ncolour = red\n", "line 2: unknown route setting 'colour'"},
      {"[route r]\nmethod = GET-X\n", "line 2: invalid value 'GET-X' for route setting 'method'"},
      {"[route r]\nmethod = ABCDEFGHIJKLMNOPQ\n",
       "line 2: invalid value 'ABCDEFGHIJKLMNOPQ' for route setting 'method'"},
      {"[route r]\nmethod =\n", "line 2: invalid value '' for route setting 'method'"},
      {"[route r]\npath = a\n", "line 2: invalid value 'a' for route setting 'path'"},
      {"[route r]\npath = /a#b\n", "line 2: invalid value '/a#b' for route setting 'path'"},
      {"[route r]\nhandler =\n", "line 2: invalid value '' for route setting 'handler'"},
      {"[route r]\nparameters = 2\n", "line 2: invalid value '2' for route setting 'parameters'"},
      {"[server]\ntls_certificate_file = /c.pem\n",
       "TLS requires both tls_certificate_file and tls_private_key_file", "QBE1512"},
      {"[server]\ntls_server_name = host\n",
       "tls_server_name requires tls_certificate_file and tls_private_key_file", "QBE1512"},
      {"[server]\nstartup_requires_zero = true\nstartup_handler =\n",
       "startup_requires_zero requires a startup_handler"},
      {"[server]\nservice_shutdown_handler = Down\n",
       "service startup/shutdown handlers require service_tick_handler", "QBE1513"},
      {"[server]\nmax_request_bytes = 1024\nmax_body_bytes = 1025\n",
       "max_body_bytes cannot exceed max_request_bytes"},
      {"[route r]\nmethod = GET\npath = /a\n", "route 'r' requires method, path and handler"},
      {"[route r]\nmethod = GET\npath = /a\nhandler = H\n[route s]\nmethod = get\npath = /a\nhandler = J\n",
       "duplicate route GET /a"},
      {"[server]\nhealth_path =\n", "configuration defines neither routes nor a health path"},
  };
  for (const Refusal& refusal : cases) {
    // Names the row in any failure below, which would otherwise be hard to find in a loop over so
    // many cases.
    SCOPED_TRACE(fixture::printable(refusal.text));
    Loaded loaded;
    load(refusal.text, &loaded);
    EXPECT_FALSE(loaded.ok);
    // The whole text is compared, so rewording a message in the loader means changing its row
    // here.
    EXPECT_EQ(loaded.message(), refusal.message);
    EXPECT_STREQ(loaded.error.code, refusal.code);
    EXPECT_EQ(loaded.error.status, refusal.status);
    EXPECT_EQ(loaded.error.struct_size, QARVI_BACKEND_ERROR_STRUCT_SIZE);
    EXPECT_EQ(loaded.config.routes, nullptr);  // nothing partly filled is left behind
    EXPECT_EQ(loaded.config.listen_address, nullptr);
  }
}

TEST_F(BackendConfig, AcceptsTheBoundaryValues) {
  // These sit just inside rules whose other side is refused above: a body limit equal to the
  // request limit (2048 and 2048), a tick handler without startup or shutdown handlers, and an
  // empty health path made acceptable by a route.
  const std::string accepted[] = {
      "[server]\nmax_request_bytes = 2048\nmax_body_bytes = 2048\n",
      "[server]\nservice_tick_handler = m::Tick\n",
      "[server]\ntls_certificate_file = c\ntls_private_key_file = k\ntls_server_name = a-b.example\n",
      "[server]\nhealth_path =\n" + std::string(kRoute),
      // Paths differing only by a trailing '/' are distinct routes.
      std::string(kRoute) + "[route s]\nmethod = GET\npath = /a/\nhandler = J\n",
      // A key given twice keeps its last value; sections may repeat.
      "[server]\nport = 1\n" + std::string(kRoute) + "[server]\nport = 2\n",
  };
  for (const std::string& text : accepted) {
    SCOPED_TRACE(fixture::printable(text));
    Loaded loaded;
    load(text, &loaded);
    EXPECT_TRUE(loaded.ok) << loaded.message();
  }
}

TEST_F(BackendConfig, LineHoldsAtMost8190BytesBeforeItsLineFeed) {
  // "server_name=" takes 12 bytes, so the value has 8178 and the line exactly 8190. With its line
  // feed that makes the 8191 bytes named in the message; one more 'x' is too many.
  const std::string value(8190 - std::string("server_name=").size(), 'x');
  {
    Loaded loaded;
    load("[server]\nserver_name=" + value + "\n", &loaded);
    ASSERT_TRUE(loaded.ok) << loaded.message();
    EXPECT_EQ(std::string(loaded.config.server_name), value);
  }
  Loaded loaded;
  load("[server]\nserver_name=" + value + "x\n", &loaded);
  EXPECT_FALSE(loaded.ok);
  EXPECT_EQ(loaded.message(), "line 2 exceeds the 8191-byte configuration limit");
  EXPECT_STREQ(loaded.error.code, "QBE1503");
}

TEST_F(BackendConfig, The1025thRouteIsRefused) {
  std::string text;
  // Each route gets its own path, because a repeated method and path would be refused as a
  // duplicate before the limit could be tested.
  for (int i = 0; i < 1024; ++i) {
    text +=
        "[route r" + std::to_string(i) + "]\nmethod = GET\npath = /" + std::to_string(i) + "\nhandler = H\n";
  }
  {
    Loaded loaded;
    load(text, &loaded);
    ASSERT_TRUE(loaded.ok) << loaded.message();
    EXPECT_EQ(loaded.config.route_count, 1024u);
  }
  Loaded loaded;
  load(text + "[route last]\n", &loaded);
  EXPECT_FALSE(loaded.ok);
  EXPECT_EQ(loaded.message(), "line " + std::to_string(1024 * 4 + 1) + ": cannot allocate another route");
  EXPECT_STREQ(loaded.error.code, "QBE1502");
  EXPECT_EQ(loaded.error.status, QARVI_BACKEND_OUT_OF_MEMORY);
}

TEST_F(BackendConfig, MissingFileIsAnIoError) {
  Loaded loaded;
  const std::string path = directory + "/absent.conf";
  // Calls the loader directly, since the fixture's load() would create the file first.
  EXPECT_FALSE(backend_config_load(path.c_str(), &loaded.config, &loaded.error));
  EXPECT_EQ(loaded.message(), "cannot open backend configuration '" + path + "': No such file or directory");
  EXPECT_STREQ(loaded.error.code, "QBE1501");
  EXPECT_EQ(loaded.error.status, QARVI_BACKEND_IO_ERROR);
  // The system's own error number is kept next to the backend's status; 2 is ENOENT, which matches
  // the text at the end of the message.
  EXPECT_EQ(loaded.error.native_code, 2);
}

TEST(BackendCallable, SplitsModuleAndRoutine) {
  struct Case {
    const char* text;
    const char* primary;
    const char* module;  // nullptr: refused
    const char* routine;
  };
  // The split is at the first "::", so "a::b::c" gives module "a" and routine "b::c". A name
  // without "::" takes the primary module, and is refused if that is empty. Neither side of a "::"
  // may be empty.
  const Case cases[] = {
      {"store::Save", "app", "store", "Save"}, {"Save", "app", "app", "Save"},
      {"a::b::c", "app", "a", "b::c"},         {"::Save", "app", nullptr, nullptr},
      {"store::", "app", nullptr, nullptr},    {"", "app", nullptr, nullptr},
      {"Save", "", nullptr, nullptr},          {nullptr, "app", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Both start as null because a refused split may leave them untouched, and free() accepts
    // null. After a successful split the caller owns both strings.
    char* module = nullptr;
    char* routine = nullptr;
    const bool ok = backend_split_callable(c.text, c.primary, &module, &routine);
    EXPECT_EQ(ok, c.module != nullptr) << (c.text ? c.text : "(null)");
    if (ok) {
      EXPECT_STREQ(module, c.module);
      EXPECT_STREQ(routine, c.routine);
    }
    std::free(module);
    std::free(routine);
  }
}

std::string printed(const QarviBackendError* error) {
  char* bytes = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&bytes, &length);
  qarvi_backend_error_print(error, stream);
  // The buffer and its length are only dependable once the stream is flushed or closed, so this
  // comes before the string is built. The buffer then belongs to the caller, who frees it.
  std::fclose(stream);
  std::string text(bytes, length);
  std::free(bytes);
  return text;
}

TEST(BackendError, PrintsMessageCodeAndNativeCode) {
  QarviBackendError error;
  qarvi_backend_error_init(&error);
  EXPECT_EQ(printed(&error), "");
  EXPECT_EQ(printed(nullptr), "");
  backend_error_set(&error, QARVI_BACKEND_SOCKET_ERROR, 98, "", "cannot bind %s:%u", "h", 80u);
  EXPECT_STREQ(error.code, "QBE1500");
  EXPECT_EQ(printed(&error), "qarvi backend: cannot bind h:80 [QBE1500] (native 98)\n");
  backend_error_set(&error, QARVI_BACKEND_BUSY, 0, "QBE1506-AND-MORE-TEXT", "%s",
                    std::string(5000, 'm').c_str());
  // The code is stored in a fixed-size field and cut to 15 characters, while the 5000-byte message
  // below is kept whole.
  EXPECT_STREQ(error.code, "QBE1506-AND-MOR");
  EXPECT_EQ(std::string(error.message).size(), 5000u);
  std::free(error.message);
  // With the message gone, printing falls back to the status name, "busy". Clearing the pointer
  // also keeps the later qarvi_backend_error_free from freeing the same memory again. The native
  // code is 0 here, so its suffix is left out.
  error.message = nullptr;
  EXPECT_EQ(printed(&error), "qarvi backend: busy [QBE1506-AND-MOR]\n");
  qarvi_backend_error_free(&error);
  EXPECT_EQ(error.struct_size, 0u);
  EXPECT_STREQ(qarvi_backend_status_name(7), "HTTP protocol error");
  EXPECT_STREQ(qarvi_backend_status_name(13), "unknown backend status");
  EXPECT_STREQ(qarvi_backend_status_name(-1), "unknown backend status");
}

TEST(BackendText, ParsersAndTrim) {
  uint64_t value = 0;
  EXPECT_TRUE(backend_parse_u64("18446744073709551615", 0, UINT64_MAX, &value));
  EXPECT_EQ(value, UINT64_MAX);
  // One more than the largest 64-bit value must fail instead of wrapping to 0. "-0" is refused
  // below although its value would be in range, because signs are not accepted.
  EXPECT_FALSE(backend_parse_u64("18446744073709551616", 0, UINT64_MAX, &value));
  EXPECT_FALSE(backend_parse_u64("", 0, 1, &value));
  EXPECT_FALSE(backend_parse_u64("-0", 0, 1, &value));
  bool flag = false;
  EXPECT_TRUE(backend_parse_bool("Yes", &flag) && flag);
  EXPECT_TRUE(backend_parse_bool("OFF", &flag) && !flag);
  EXPECT_FALSE(backend_parse_bool("", &flag));
  // Sixteen letters is the longest method. The check itself refuses lower case, even though a file
  // may say "get", which the loader stores as "GET".
  EXPECT_TRUE(backend_valid_method("ABCDEFGHIJKLMNOP"));
  EXPECT_FALSE(backend_valid_method("ABCDEFGHIJKLMNOPQ"));
  EXPECT_FALSE(backend_valid_method("get"));
  // Only length is at issue here: 2048 bytes pass and 2049 do not. This check does not ask for a
  // leading '/', yet the loader refuses a route path without one.
  EXPECT_TRUE(backend_valid_route_path(std::string(2048, 'a').c_str()));
  EXPECT_FALSE(backend_valid_route_path(std::string(2049, 'a').c_str()));
  // A writable array, because the function takes a non-const pointer. All six ASCII white-space
  // characters are stripped from both ends, and the inner space stays.
  char text[] = " \t\r\n\v\fa b\f\v\n\r\t ";
  EXPECT_STREQ(backend_trim(text), "a b");
  // Adding a byte for the terminator to SIZE_MAX would wrap to 0, so the call has to give null and
  // not a tiny buffer.
  EXPECT_EQ(backend_strndup("x", SIZE_MAX), nullptr);
  EXPECT_EQ(backend_ascii_casecmp("ROUTE", "route"), 0);
  EXPECT_NE(backend_ascii_casecmp("route", "routes"), 0);
}

}  // namespace
