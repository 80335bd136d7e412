// Request options, prepared requests and the REST contract: every argument and option error, the
// defaults, the generated authentication and cookie headers, and the body encodings.
#include "net/url/url_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/json.h"
#include "support/entered_runtime.h"

namespace {

class UrlPrepare : public fixture::EnteredRuntime {
 protected:
  // Prepares `routine` with the arguments of a JSON array; "" on success (request filled), else
  // "code: message".
  std::string prepare(const char* routine, const std::string& arguments_json) {
    fixture::Held arguments;
    char* message = nullptr;
    EXPECT_TRUE(yl_json_decode_value(arguments_json.c_str(), arguments.ptr(), &message)) << arguments_json;
    std::free(message);
    QarviUrlError error;
    qarvi_url_error_init(&error);
    qarvi_url_prepared_request_free(&request_);
    const size_t count = yl_array_count(arguments.ptr());
    const bool ok = qarvi_url_prepare_builtin_request(
        routine, count != 0 ? yl_array_at(arguments.ptr(), 0) : nullptr, count, &request_, &error);
    std::string result =
        ok ? "" : std::string(error.code) + ": " + (error.message != nullptr ? error.message : "");
    if (!ok) {
      EXPECT_EQ(request_.struct_size, 0u);
    }
    qarvi_url_error_free(&error);
    return result;
  }

  std::string header(const char* name) const {
    const char* value = qur_prepared_header_value(&request_.headers, name);
    return value != nullptr ? value : "<none>";
  }

  void TearDown() override {
    qarvi_url_prepared_request_free(&request_);
    EnteredRuntime::TearDown();
  }

  QarviUrlPreparedRequest request_{};
};

TEST_F(UrlPrepare, EveryArgumentAndOptionErrorWithItsText) {
  const std::string big(65537, 'a');
  struct Case {
    const char* routine;
    std::string arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"URLFETCH", R"(["http://h/"])", "QUR1001: invalid URL built-in invocation"},
      {"URLGET", R"(["http://h/", {}, 1])", "QUR1001: URLGET() expects 1 to 2 arguments"},
      {"URLPOST", R"(["http://h/"])", "QUR1001: URLPOST() expects 2 to 3 arguments"},
      {"URLREQUEST", R"([1, "http://h/", null])", "QUR1001: URLREQUEST() method must be a STRING"},
      {"URLREQUEST", R"(["FETCH", "http://h/", null])",
       "QUR8001: URLREQUEST method must be GET, POST, PUT, PATCH, DELETE, HEAD or OPTIONS"},
      {"URLREQUEST", R"(["GE", "http://h/", null])",
       "QUR8001: URLREQUEST method must be GET, POST, PUT, PATCH, DELETE, HEAD or OPTIONS"},
      {"URLREQUEST", R"(["GET", "http://h/", "x"])",
       "QUR8002: URLREQUEST requires a NULL body for GET, HEAD and OPTIONS"},
      {"URLGET", R"([1])", "QUR1001: URLGET() URL must be a STRING"},
      {"URLGET", "[\"" + big + "\"]", "QUR1007: URL exceeds the 65536-byte limit"},
      {"URLPOST", R"(["http://h/", 1])", "QUR1001: URLPOST() body must be STRING, MAP, ARRAY, or NULL"},
      {"URLGET", R"(["http://h/", null])", "QUR1001: URL request options must be a MAP"},
      {"URLREQUEST", R"(["GET", "http://h/", null, null])",
       "QUR1001: URLREQUEST() options must be a MAP when supplied"},
      {"URLGET", R"(["http://h/", {"": 1}])", "QUR1008: URL option names must be non-empty STRING values"},
      {"URLGET", R"(["http://h/", {"Secret": 1}])",
       "QUR1008: unknown URL request option (unrecognized name omitted)"},
      {"URLGET", R"(["http://h/", {"timeoutms": 5, "TimeoutMs": 5}])",
       "QUR1008: URL request option 'TimeoutMs' is specified more than once"},
      {"URLGET", R"(["http://h/", {"TimeoutMs": 0}])",
       "QUR1008: URL option 'TimeoutMs' must be an INTEGER in the range 1..4294967295"},
      {"URLGET", R"(["http://h/", {"MaxRedirects": 21}])",
       "QUR1008: URL option 'MaxRedirects' must be an INTEGER in the range 0..20"},
      {"URLGET", R"(["http://h/", {"MaxResponseBytes": 268435457}])",
       "QUR1008: URL option 'MaxResponseBytes' must be an INTEGER in the range 1..268435456"},
      {"URLGET", R"(["http://h/", {"VerifyTLS": 1}])", "QUR1001: URL option 'VerifyTLS' must be LOGICAL"},
      {"URLGET", R"(["http://h/", {"Headers": 1}])", "QUR1001: URL option 'Headers' must be a MAP"},
      {"URLGET", R"(["http://h/", {"Query": "a"}])", "QUR1001: URL option 'Query' must be a MAP"},
      {"URLGET", R"(["http://h/", {"Headers": {"a b": "x"}}])",
       "QUR1008: request header names must be non-empty HTTP token strings"},
      {"URLGET", R"(["http://h/", {"Headers": {"content-length": "1"}}])",
       "QUR1008: request header 'content-length' is controlled by the URL transport"},
      {"URLGET", R"(["http://h/", {"Headers": {"X": "a\nb"}}])",
       "QUR1008: request header values must be single-line STRING values"},
      {"URLGET", R"(["http://h/", {"Headers": {"X-A": "1", "x-a": "2"}}])",
       "QUR1008: request header is specified more than once (name omitted)"},
      {"URLGET", R"(["http://h/", {"UserAgent": ""}])", "QUR1008: URL option 'UserAgent' cannot be empty"},
      {"URLGET", R"(["http://h/", {"CAFile": 3}])",
       "QUR1001: URL option 'CAFile' must be a single-line STRING"},
      {"URLGET", R"(["http://h/", {"CookiePolicy": "keep"}])",
       "QUR1008: CookiePolicy must be 'manual' or 'omit'"},
      {"URLGET", R"(["http://h/", {"BodyType": "xml"}])",
       "QUR1008: BodyType must be 'text', 'json', or 'form'"},
      {"URLGET", R"(["http://h/", {"BasicAuth": "u:p"}])", "QUR1001: URL option 'BasicAuth' must be a MAP"},
      {"URLGET", R"(["http://h/", {"BasicAuth": {"User": "u", "Password": "p"}}])",
       "QUR1008: BasicAuth supports only Username and Password STRING values"},
      {"URLGET", R"(["http://h/", {"BasicAuth": {"Username": "u"}}])",
       "QUR1008: BasicAuth requires exactly one Username and one Password"},
      {"URLGET", R"(["https://h/", {"BasicAuth": {"Username": "a:b", "Password": "p"}}])",
       "QUR1008: BasicAuth forbids control characters and ':' in Username"},
      {"URLGET", R"(["http://h/", {"BasicAuth": {"Username": "u", "Password": "p"}}])",
       "QUR6006: authentication helpers require HTTPS; AllowInsecureAuth is for explicit HTTP testing only"},
      {"URLGET",
       R"(["https://h/", {"BasicAuth": {"Username": "u", "Password": "p"}, "Headers": {"Authorization": "x"}}])",
       "QUR1008: BasicAuth, BearerToken, and Headers['Authorization'] are mutually exclusive"},
      {"URLGET", R"(["https://h/", {"BearerToken": "a== b"}])",
       "QUR1008: BearerToken contains invalid characters or exceeds the header limit"},
      {"URLGET", R"(["https://h/", {"BearerToken": "="}])",
       "QUR1008: BearerToken contains invalid characters or exceeds the header limit"},
      {"URLPOST", R"(["http://h/", null, {"ContentType": "a/b", "Headers": {"content-type": "c/d"}}])",
       "QUR1008: ContentType and Headers['Content-Type'] cannot both be specified"},
      {"URLGET", R"(["http://h/", {"Cookie": "a=1", "Headers": {"Cookie": "b=2"}}])",
       "QUR1008: Cookie and Headers['Cookie'] cannot both be specified"},
      {"URLGET", R"(["http://h/", {"Cookie": "a=1;"}])",
       "QUR1008: Cookie must contain valid name=value pairs separated by semicolons"},
      {"URLPOST", R"(["http://h/", "x", {"BodyType": "form"}])",
       "QUR1008: BodyType 'form' requires a MAP or NULL body"},
      {"URLPOST", R"(["http://h/", [1], {"BodyType": "text"}])",
       "QUR1008: BodyType 'text' requires a STRING or NULL body"},
      {"URLPOST", R"(["http://h/", "{", {"BodyType": "json"}])",
       "QUR1008: BodyType 'json' STRING is not valid JSON: JSON error at byte 1: expected string key in "
       "object"},
      {"URLGET", R"(["ftp://h/"])", "QUR1003: URL scheme must be HTTP or HTTPS"},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare(c.routine, c.arguments), c.expected) << c.arguments;
}

TEST_F(UrlPrepare, DefaultsAndTheUrlRequestRedirectDefault) {
  ASSERT_EQ(prepare("URLGET", R"(["http://h/p", {}])"), "");
  EXPECT_EQ(request_.struct_size, 216u);
  EXPECT_STREQ(request_.method, "GET");
  EXPECT_FALSE(request_.has_body);
  EXPECT_TRUE(request_.follow_redirects);
  EXPECT_EQ(request_.connect_timeout_ms, 5000u);
  EXPECT_EQ(request_.timeout_ms, 30000u);
  EXPECT_EQ(request_.max_response_bytes, 8388608u);
  EXPECT_EQ(request_.max_redirects, 5u);
  EXPECT_STREQ(request_.user_agent, "Qarvi/0.29.0");

  ASSERT_EQ(prepare("URLREQUEST", R"(["get", "http://h/", null])"), "");
  EXPECT_STREQ(request_.method, "GET");
  EXPECT_FALSE(request_.follow_redirects);
  ASSERT_EQ(prepare("URLREQUEST", R"(["delete", "http://h/", null, {"FollowRedirects": true}])"), "");
  EXPECT_STREQ(request_.method, "DELETE");
  EXPECT_TRUE(request_.has_body);
  EXPECT_EQ(request_.body_length, 0u);
  EXPECT_TRUE(request_.follow_redirects);
}

TEST_F(UrlPrepare, QueryMergesIntoTheUrl) {
  ASSERT_EQ(prepare("URLGET", R"(["http://h/p?a=1", {"Query": {"b": "x y", "c": [1, 2]}}])"), "");
  EXPECT_STREQ(request_.url.canonical_url, "http://h/p?a=1&b=x%20y&c=1&c=2");
  EXPECT_STREQ(request_.url.request_target, "/p?a=1&b=x%20y&c=1&c=2");
  EXPECT_EQ(request_.query_parameter_count, 3u);
}

TEST_F(UrlPrepare, AuthenticationAndCookieHeaders) {
  ASSERT_EQ(prepare("URLGET", R"(["https://h/", {"BearerToken": "abc=="}])"), "");
  EXPECT_EQ(header("Authorization"), "Bearer abc==");
  ASSERT_EQ(
      prepare("URLGET", R"(["http://h/", {"BasicAuth": {"username": "Aladdin", "PASSWORD": "open sesame"},
                                                "AllowInsecureAuth": true}])"),
      "");
  EXPECT_EQ(header("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  ASSERT_EQ(prepare("URLGET", R"(["http://h/", {"Cookie": "a=1; b=\"x\""}])"), "");
  EXPECT_EQ(header("Cookie"), "a=1; b=\"x\"");
  ASSERT_EQ(
      prepare("URLGET", R"(["http://h/", {"CookiePolicy": "OMIT", "Headers": {"cookie": "a=1", "X": "y"}}])"),
      "");
  EXPECT_EQ(header("Cookie"), "<none>");
  EXPECT_EQ(header("X"), "y");
}

TEST_F(UrlPrepare, BodyEncodingsAndContentTypes) {
  struct Case {
    const char* routine;
    const char* arguments;
    const char* body;
    const char* content_type;
  };
  const Case cases[] = {
      {"URLPOST", R"(["http://h/", {"a": 1}])", R"({"a":1})", "application/json; charset=utf-8"},
      {"URLPOST", R"(["http://h/", {"a": "x y"}, {"BodyType": "Form"}])", "a=x%20y",
       "application/x-www-form-urlencoded; charset=utf-8"},
      {"URLPOST", R"(["http://h/", null])", "", ""},
      {"URLPOST", R"(["http://h/", null, {"BodyType": "json"}])", "null", "application/json; charset=utf-8"},
      {"URLPOST", R"(["http://h/", "plain"])", "plain", "text/plain; charset=utf-8"},
      {"URLPOST", R"(["http://h/", "plain", {"ContentType": "a/b"}])", "plain", "a/b"},
      {"URLPOST", R"(["http://h/", "plain", {"Headers": {"Content-Type": "c/d"}}])", "plain", "c/d"},
      {"URLREQUEST", R"(["PUT", "http://h/", [1, 2]])", "[1,2]", "application/json; charset=utf-8"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(prepare(c.routine, c.arguments), "") << c.arguments;
    EXPECT_EQ(std::string(request_.body, request_.body_length), c.body) << c.arguments;
    EXPECT_STREQ(request_.content_type, c.content_type) << c.arguments;
  }
}

TEST(UrlRestContract, MethodAndBodyRules) {
  uint32_t method = 9;
  QarviBuiltinError error{};
  EXPECT_TRUE(qarvi_rest_contract_method("options", 7, &method, &error));
  EXPECT_EQ(method, 7u);
  EXPECT_FALSE(qarvi_rest_contract_method("GETS", 4, &method, &error));
  EXPECT_EQ(method, 0u);
  EXPECT_STREQ(error.code, "QUR8001");
  EXPECT_FALSE(qarvi_rest_contract_method("GET", 3, nullptr, &error));
  EXPECT_STREQ(error.message, "REST contract output is required");
  EXPECT_FALSE(qarvi_rest_contract_body(0, true, &error));
  EXPECT_STREQ(error.message, "URLREQUEST method is invalid");
  EXPECT_TRUE(qarvi_rest_contract_body(QARVI_REST_HEAD, true, &error));
  EXPECT_STREQ(error.code, "");
  EXPECT_TRUE(qarvi_rest_contract_body(QARVI_REST_PATCH, false, &error));
  EXPECT_FALSE(qarvi_rest_contract_body(QARVI_REST_OPTIONS, false, &error));
  EXPECT_STREQ(error.code, "QUR8002");
  EXPECT_EQ(qarvi_rest_contract_method_name(8), nullptr);
  EXPECT_TRUE(qarvi_url_is_builtin("urlRequest"));
  EXPECT_FALSE(qarvi_url_is_builtin(nullptr));
  EXPECT_FALSE(qarvi_url_is_builtin("URLFETCH"));
}

}  // namespace
