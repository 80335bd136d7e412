// Backend routing: percent-decoding, path patterns with parameters, method choice and the request MAP.
#include "net/backend_routing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/backend_request_map.h"
#include "net/backend_response.h"
#include "runtime/json.h"
#include "support/entered_runtime.h"

using namespace qarvi::net;

namespace {

// Checks how a request is matched to a route and what the handler then receives. `decoded` copies
// the decoder's result, frees it and shows a refusal as "<refused>". Routes builds a configuration
// in memory, Found looks a path up in it and owns the match, and BackendRequestMap parses raw
// request bytes and builds the map, taking path parameters from a match if there is one. A match
// points into its Routes, so the Routes object has to outlive the Found.
std::string decoded(const char* text, bool query_mode) {
  char* out = backend_url_decode(text, std::strlen(text), query_mode);
  if (out == nullptr) return "<refused>";
  std::string result = out;
  std::free(out);
  return result;
}

// A plus sign turns into a space only in query mode. Escapes that are cut short or not hexadecimal
// stay as they were, so "%zz%" comes back unchanged, but "%00" refuses the whole text, because a
// NUL would end the C string early.
TEST(BackendUrlDecode, DecodesEscapesAndKeepsTheRest) {
  EXPECT_EQ(decoded("a%2Fb", false), "a/b");
  EXPECT_EQ(decoded("%41%6a", false), "Aj");
  EXPECT_EQ(decoded("a+b", false), "a+b");
  EXPECT_EQ(decoded("a+b", true), "a b");
  EXPECT_EQ(decoded("100%", false), "100%");
  EXPECT_EQ(decoded("%4", false), "%4");
  EXPECT_EQ(decoded("%zz%", false), "%zz%");
  EXPECT_EQ(decoded("%00", false), "<refused>");
  EXPECT_EQ(decoded("x%00y", true), "<refused>");
  // Empty input decodes to an empty string, which is not the same as the null of a refusal.
  EXPECT_EQ(decoded("", true), "");
}

// A configuration holding the given routes (method, pattern), owned by the test.
struct Routes {
  std::vector<QarviBackendRoute> routes;
  std::vector<std::string> texts;
  QarviBackendConfig config{};

  Routes(std::initializer_list<std::pair<const char*, const char*>> list) {
    // Two strings are stored per route. Reserving them first keeps `texts` from growing: a short
    // string holds its characters inside the object, so a move would leave the route's method and
    // path pointers dangling.
    texts.reserve(list.size() * 2);
    for (const auto& [method, path] : list) {
      texts.emplace_back(method);
      char* m = texts.back().data();
      texts.emplace_back(path);
      QarviBackendRoute route{};
      route.method = m;
      route.path = texts.back().data();
      routes.push_back(route);
    }
    // Taken only after the loop, since push_back may move the array. The configuration borrows it
    // and owns nothing.
    config.routes = routes.data();
    config.route_count = routes.size();
  }
};

struct Found {
  // Declared before `result` because members are initialized in this order: the lookup that
  // produces `result` writes into `match`.
  QarviBackendRouteMatch match{};
  QarviBackendRouteResult result;
  Found(const Routes& routes, const char* method, const char* path)
      : result(backend_route_find(&routes.config, method, path, &match)) {}
  ~Found() { backend_route_match_free(&match); }
  std::string param(size_t i) const { return i < match.param_count ? match.params[i].value : "<none>"; }
};

// Empty segments do not count, so "//a///b/" is "/a/b". The path is split before it is decoded,
// which lets "a%2Fb" stay one segment and give the parameter "a/b". A lone ":" in a pattern is
// ordinary text: "/x/:/z" matches the last route and "/x/q/z" does not. HEAD is served by a GET
// route, and the method's case is ignored.
TEST(BackendRouting, MatchesSegmentsAndParameters) {
  const Routes routes{{"GET", "/items/:id"}, {"POST", "/items/:id"}, {"GET", "/a/b"}, {"GET", "/x/:/:y"}};
  const struct {
    const char* method;
    const char* path;
    int route;  // -1: 404, -2: 405
    const char* id;
  } cases[] = {
      {"GET", "/items/7", 0, "7"},         {"GET", "/items//7/", 0, "7"},
      {"GET", "/items/a%2Fb", 0, "a/b"},   {"GET", "/items/a+b", 0, "a+b"},
      {"GET", "/items/%00", -1, nullptr},  {"POST", "/items/7", 1, "7"},
      {"post", "/items/7", 1, "7"},        {"HEAD", "/items/7", 0, "7"},
      {"DELETE", "/items/7", -2, nullptr}, {"GET", "/items", -1, nullptr},
      {"GET", "/items/7/8", -1, nullptr},  {"GET", "//a///b/", 2, nullptr},
      {"GET", "/a/b/c", -1, nullptr},      {"GET", "/x/:/z", 3, "z"},
      {"GET", "/x/q/z", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Found found(routes, c.method, c.path);
    if (c.route >= 0) {
      ASSERT_EQ(found.result, QARVI_BACKEND_ROUTE_FOUND);
      // Compares addresses: the match points at the configuration's own route, not at an equal
      // one.
      EXPECT_EQ(found.match.route, &routes.routes[c.route]);
      if (c.id != nullptr) {
        ASSERT_EQ(found.match.param_count, 1u);
        EXPECT_EQ(found.param(0), c.id);
      }
    } else {
      EXPECT_EQ(found.result, QARVI_BACKEND_ROUTE_NOT_FOUND);
      // Both failures return NOT_FOUND, and path_matched tells them apart. DELETE on "/items/7"
      // fits a pattern but no method, which is a 405; "/items" fits no pattern, which is a 404.
      EXPECT_EQ(found.match.path_matched, c.route == -2);
    }
  }
}

// A literal pattern gets no preference over a parameter: "/p/fixed" goes to "/p/:first" because
// that route comes first, although the third one spells the path out.
TEST(BackendRouting, FirstRouteInFileOrderWins) {
  const Routes routes{{"GET", "/p/:first"}, {"GET", "/p/:second/"}, {"GET", "/p/fixed"}};
  Found found(routes, "GET", "/p/fixed");
  ASSERT_EQ(found.result, QARVI_BACKEND_ROUTE_FOUND);
  EXPECT_EQ(found.match.route, &routes.routes[0]);
  EXPECT_STREQ(found.match.params[0].name, "first");
}

class BackendRequestMap : public fixture::EnteredRuntime {
 protected:
  // Runs the bytes through the real parser, so the map is built from a request as the server would
  // see it. `match` may be null, which stands for a request without path parameters. The checks
  // use EXPECT because ASSERT cannot be used in a function that returns a value.
  QarviBackendMapResult build(const std::string& bytes, const QarviBackendRouteMatch* match, YLValue* map,
                              std::string* message) {
    QarviBackendConfig config{};
    // The configuration starts zeroed, so both limits need a value; 1 << 20 is 1,048,576 bytes,
    // far above these requests.
    config.max_request_bytes = 1 << 20;
    config.max_body_bytes = 1 << 20;
    QarviBackendRequest request{};
    int status = 0;
    const char* text = nullptr;
    EXPECT_EQ(backend_request_parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &config,
                                    &request, &status, &text),
              QARVI_BACKEND_PARSE_COMPLETE);
    char* json_message = nullptr;
    const QarviBackendMapResult result =
        backend_request_map_build(&request, match, "127.0.0.1", 4242, "5-1", map, &json_message);
    *message = json_message != nullptr ? json_message : "";
    std::free(json_message);
    // Freed once the map is built. The tests read the map after this point, so it must not point
    // into the request.
    backend_request_free(&request);
    return result;
  }
};

// Comparing the encoded text checks the order of the keys along with their values.
std::string json_of(const YLValue* value) {
  char* text = nullptr;
  EXPECT_TRUE(yl_json_encode_value(value, &text, nullptr));
  std::string result = text != nullptr ? text : "";
  std::free(text);
  return result;
}

TEST_F(BackendRequestMap, HoldsEveryKeyInOrder) {
  const Routes routes{{"POST", "/items/:id"}};
  Found found(routes, "POST", "/items/a%20b");
  fixture::Held map;
  std::string message;
  // Target, Path and QueryString stay as sent, while Query and Params are decoded. A repeated key
  // keeps its last value (a is "2"), "b" without an equals sign is empty, and "=x", which has no
  // name, is dropped. Header names become lower case, so X-A and x-a share one entry holding "2".
  // Body keeps the 9 bytes as text beside the parsed Json.
  ASSERT_EQ(build("POST /items/a%20b?a=1&a=2&b&=x&c=%41+B HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\n"
                  "Content-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"k\":[1]}",
                  &found.match, map.ptr(), &message),
            QARVI_BACKEND_MAP_OK);
  EXPECT_EQ(
      json_of(map.ptr()),
      "{\"Method\":\"POST\",\"Path\":\"/items/a%20b\",\"Target\":\"/items/a%20b?a=1&a=2&b&=x&c=%41+B\","
      "\"QueryString\":\"a=1&a=2&b&=x&c=%41+B\",\"HttpVersion\":\"HTTP/1.1\",\"RemoteAddress\":\"127.0.0.1\","
      "\"RemotePort\":4242,\"RequestId\":\"5-1\",\"Body\":\"{\\\"k\\\":[1]}\","
      "\"Headers\":{\"host\":\"h\",\"x-a\":\"2\",\"content-type\":\"application/"
      "json\",\"content-length\":\"9\"},"
      "\"Query\":{\"a\":\"2\",\"b\":\"\",\"c\":\"A B\"},\"Params\":{\"id\":\"a b\"},\"Json\":{\"k\":[1]}}");
}

TEST_F(BackendRequestMap, RefusesBadJsonAndUndecodableQueries) {
  fixture::Held map;
  std::string message;
  EXPECT_EQ(build("POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 1\r\n\r\n{", nullptr,
                  map.ptr(), &message),
            QARVI_BACKEND_MAP_INVALID_JSON);
  EXPECT_NE(message.find("JSON error at byte"), std::string::npos) << message;
  // A refused build leaves the value null, so the same holder can serve the next build.
  EXPECT_EQ(map.get().kind, YL_VALUE_NULL);
  // The explicit length 3 keeps the NUL and the space after it; without it the string would end at
  // "1", which is valid JSON.
  EXPECT_EQ(build("POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n" +
                      std::string("1\0 ", 3),
                  nullptr, map.ptr(), &message),
            QARVI_BACKEND_MAP_INVALID_JSON);
  EXPECT_EQ(message, "JSON request body contains a NUL byte");
  // The same "{" passes as text/plain, because the content type decides whether the body is
  // parsed. Json is then null.
  ASSERT_EQ(build("POST / HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n{", nullptr,
                  map.ptr(), &message),
            QARVI_BACKEND_MAP_OK);
  EXPECT_EQ(json_of(backend_map_get_ci(map.ptr(), "Json")), "null");
  // The build before this one succeeded and left a map in the holder, which is released before the
  // holder is filled again.
  yl_value_release(map.ptr());
  // A query that cannot be decoded has a result of its own, apart from that of a bad JSON body.
  EXPECT_EQ(build("GET /?a=%00 HTTP/1.0\r\n\r\n", nullptr, map.ptr(), &message), QARVI_BACKEND_MAP_FAILED);
}

}  // namespace
