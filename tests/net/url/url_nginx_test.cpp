// The URL client against Debian's nginx, which keeps connections alive unless asked not to: large
// bodies with a length and chunked, HEAD, the response limit, the request text limit of 131,072 bytes
// and the request body limit of 64 MiB at their edges; and the total deadline across redirect hops
// against python3's http.server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/support/local_tools.h"
#include "net/support/result_map.h"
#include "net/support/server_process.h"
#include "net/url/url_client.h"
#include "runtime/json.h"
#include "support/entered_runtime.h"
#include "support/process_runner.h"

namespace {

using net_fixture::integer;
using net_fixture::member;
using net_fixture::text;

constexpr size_t kLargeBytes = 10 * 1024 * 1024;

std::string pattern(size_t size) {
  std::string text;
  text.reserve(size);
  for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

// One call's outcome: the result MAP, or "code: message".
struct Call {
  bool ok = false;
  std::string error;
  fixture::Held result;
};

// Calls of the URL built-ins in an entered runtime.
class UrlCalls : public fixture::EnteredRuntime {
 protected:
  // Runs `routine` with `arguments` (taken over) and then the options given as JSON.
  void call(const char* routine, std::vector<YLValue> arguments, const std::string& options, Call* out) {
    YLValue decoded = yl_value_null();
    char* message = nullptr;
    EXPECT_TRUE(yl_json_decode_value(options.c_str(), &decoded, &message)) << options;
    std::free(message);
    arguments.push_back(decoded);
    QarviUrlError error;
    qarvi_url_error_init(&error);
    out->ok = qarvi_url_builtin_invoke(context_, routine, arguments.data(), arguments.size(),
                                       out->result.ptr(), &error);
    if (!out->ok)
      out->error = std::string(error.code) + ": " + (error.message != nullptr ? error.message : "");
    qarvi_url_error_free(&error);
    for (YLValue& argument : arguments) yl_value_release(&argument);
  }

  static YLValue string(const std::string& text) { return yl_value_string_n(text.data(), text.size()); }
};

class UrlNginx : public UrlCalls {
 protected:
  void SetUp() override {
    UrlCalls::SetUp();
    dir_ = fixture::scratch_directory();
    std::filesystem::create_directories(dir_ + "/www/chunked");
    large_ = pattern(kLargeBytes);
    std::ofstream(dir_ + "/www/large.bin", std::ios::binary) << large_;
    std::ofstream(dir_ + "/www/chunked/large.html", std::ios::binary) << large_;
    // Keep-alive is on (nginx's default), so a client that waited for the server to close would wait
    // the whole keepalive_timeout; sub_filter drops the length of what it filters, so that answer
    // comes chunked.
    nginx_ = std::make_unique<net_fixture::NginxProcess>(
        dir_,
        "  server {\n    listen 127.0.0.1:{port};\n    keepalive_timeout 120s;\n"
        "    client_max_body_size 80m;\n    large_client_header_buffers 4 128k;\n    root {dir}/www;\n"
        "    location /sink { return 200 \"ok\"; }\n"
        "    location /chunked/ { sub_filter 'line 0' 'line 0'; }\n  }\n");
  }
  void TearDown() override {
    nginx_.reset();
    UrlCalls::TearDown();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_->port()) + path;
  }

  std::string dir_, large_;
  std::unique_ptr<net_fixture::NginxProcess> nginx_;
};

TEST_F(UrlNginx, LargeBodiesFromAServerThatKeepsConnectionsAlive) {
  ASSERT_NE(nginx_->port(), 0);
  const std::string size = std::to_string(kLargeBytes);
  const std::string one_less = std::to_string(kLargeBytes - 1);
  // A time-out far below nginx's keepalive_timeout: waiting for the close would fail the call.
  const std::string limits = "\"TimeoutMs\": 20000, \"ReadTimeoutMs\": 10000, \"MaxResponseBytes\": ";
  const struct {
    const char* routine;
    std::string path, options, error;
    const char* framing;  // the transfer-encoding header the answer had, or "" for a length
    bool has_body;
  } cases[] = {
      {"URLGET", "/large.bin", "{" + limits + size + "}", "", "", true},
      {"URLGET", "/chunked/large.html", "{" + limits + size + "}", "", "chunked", true},
      {"URLREQUEST", "/large.bin", "{" + limits + "1}", "", "", false},
      {"URLGET", "/large.bin", "{" + limits + one_less + "}",
       "QUR5001: HTTP response body exceeds MaxResponseBytes (" + one_less + ")", "", false},
      {"URLGET", "/chunked/large.html", "{" + limits + one_less + "}",
       "QUR5001: HTTP response body exceeds MaxResponseBytes (" + one_less + ")", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine + (" " + c.path + " " + c.options));
    Call call_result;
    if (std::string(c.routine) == "URLREQUEST")
      call(c.routine, {string("HEAD"), string(url(c.path)), yl_value_null()}, c.options, &call_result);
    else
      call(c.routine, {string(url(c.path))}, c.options, &call_result);
    if (!c.error.empty()) {
      EXPECT_FALSE(call_result.ok);
      EXPECT_EQ(call_result.error, c.error);
      continue;
    }
    ASSERT_TRUE(call_result.ok) << call_result.error;
    const YLValue* result = call_result.result.ptr();
    EXPECT_EQ(integer(member(result, "Status")), 200);
    const YLValue* headers = member(result, "Headers");
    EXPECT_EQ(text(member(headers, "connection")), "close") << "nginx honours the client's Connection: close";
    if (c.framing[0] != '\0') {
      EXPECT_EQ(text(member(headers, "transfer-encoding")), c.framing);
    }
    const std::string body = text(member(result, "Body"));
    EXPECT_EQ(integer(member(result, "ContentLength")), static_cast<int64_t>(body.size()));
    if (c.has_body) {
      EXPECT_TRUE(body == large_) << "the body differs from the file (" << body.size() << " bytes)";
    } else {
      EXPECT_EQ(body, "");
      EXPECT_EQ(text(member(headers, "content-length")), size);
    }
  }
}

// The request line and headers may come to 131,072 bytes: a URL at its own limit and one header fill
// the text to exactly that, and one byte more is refused before anything is sent.
TEST_F(UrlNginx, RequestTextLimitAtItsEdge) {
  ASSERT_NE(nginx_->port(), 0);
  const std::string authority = "127.0.0.1:" + std::to_string(nginx_->port());
  const std::string target = "/sink" + std::string(65524 - authority.size(), 'a');
  const std::string full = "http://" + authority + target;
  ASSERT_EQ(full.size(), 65536u);
  // "GET " target " HTTP/1.1", Host, User-Agent, Accept, Accept-Encoding, "X-Fill: " value,
  // Connection and the empty line.
  const size_t fixed = 4 + target.size() + 11 + 8 + authority.size() + 26 + 13 + 27 + 10 + 19 + 2;
  const size_t fill = 131072 - fixed;
  const struct {
    size_t value_bytes;
    std::string error;
  } cases[] = {
      {fill, ""},
      {fill + 1, "QUR1007: HTTP request line and headers exceed the configured limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_bytes);
    Call result;
    call("URLGET", {string(full)}, "{\"Headers\": {\"X-Fill\": \"" + std::string(c.value_bytes, 'v') + "\"}}",
         &result);
    if (!c.error.empty()) {
      EXPECT_EQ(result.error, c.error);
      continue;
    }
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(integer(member(result.result.ptr(), "Status")), 200) << nginx_->error_log();
    EXPECT_EQ(text(member(result.result.ptr(), "Body")), "ok");
  }
}

// A request body of 64 MiB goes out whole; one byte more is refused before anything is sent.
TEST_F(UrlNginx, RequestBodyLimitAtItsEdge) {
  ASSERT_NE(nginx_->port(), 0);
  std::string body(67108864, 'b');
  Call sent;
  call("URLPOST", {string(url("/sink")), string(body)}, "{\"TimeoutMs\": 60000}", &sent);
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(integer(member(sent.result.ptr(), "Status")), 200) << nginx_->error_log();
  EXPECT_EQ(text(member(sent.result.ptr(), "Body")), "ok");
  body.push_back('b');
  Call refused;
  call("URLPOST", {string(url("/sink")), string(body)}, "{}", &refused);
  EXPECT_EQ(refused.error, "QUR5002: URLPOST() body exceeds the 67108864-byte request limit");
}

// TimeoutMs bounds the whole call, not each hop: three redirects of 150 ms each and the final answer
// fit in two seconds but not in 400 ms, though every hop alone would.
TEST_F(UrlCalls, TotalDeadlineSpansEveryRedirectHop) {
  net_fixture::ServerProcess server("http_server.py", {"--max-requests", "100"});
  ASSERT_NE(server.port(), 0);
  const std::string chain =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/chain?hops=3&delay_ms=150";
  Call arrived;
  call("URLGET", {string(chain)}, "{\"TimeoutMs\": 2000}", &arrived);
  ASSERT_TRUE(arrived.ok) << arrived.error;
  EXPECT_EQ(text(member(arrived.result.ptr(), "Body")), "arrived");
  EXPECT_EQ(integer(member(arrived.result.ptr(), "RedirectCount")), 3);

  Call late;
  call("URLGET", {string(chain)}, "{\"TimeoutMs\": 400}", &late);
  // The deadline passes while the third hop waits for its answer, or, on a slow machine, between hops.
  EXPECT_TRUE(late.error == "QUR2007: URL request total timeout expired while reading the response" ||
              late.error == "QUR2007: total request timeout expired during redirect handling")
      << late.error;
}

}  // namespace
