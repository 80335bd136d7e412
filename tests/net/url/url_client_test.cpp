// URL request execution against local servers the tests start: the result MAP, the redirect matrix
// (method table, cross-origin header stripping, body replay, https to http, loops, limits), the
// concurrency slots, and a Qarvi program calling URLGET on every engine.
#include "net/url/url_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/support/result_map.h"
#include "net/support/server_process.h"
#include "runtime/json.h"
#include "support/entered_runtime.h"
#include "support/process_runner.h"

namespace {

using net_fixture::certificate_directory;
using net_fixture::integer;
using net_fixture::member;
using net_fixture::ServerProcess;
using net_fixture::text;

// One call's outcome: the result MAP as JSON text (without ElapsedMs), or "code: message".
struct Call {
  bool ok = false;
  std::string error;
  fixture::Held result;
};

// Runs built-ins in an entered runtime against one HTTP server shared by the whole suite. call()
// takes its arguments as JSON text, which keeps the test tables readable.
class UrlClient : public fixture::EnteredRuntime {
 protected:
  static void SetUpTestSuite() {
    // Started once and held by pointer, so that TearDownTestSuite decides when the process ends
    // rather than static destruction at exit.
    server_ = new ServerProcess("http_server.py", {"--max-requests", "100000"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The host can be chosen because base("localhost") reaches the same server under another host
  // name, which makes it a different origin for the redirect rules.
  static std::string base(const char* host = "127.0.0.1") {
    return std::string("http://") + host + ":" + std::to_string(server_->port());
  }

  // Runs `routine` with the arguments of a JSON array.
  void call(const char* routine, const std::string& arguments_json, Call* out) {
    fixture::Held arguments;
    char* message = nullptr;
    // ASSERT returns from call() alone, not from the test. Badly formed JSON leaves out as it was,
    // with ok false and an empty error, and the test goes on to its own checks.
    ASSERT_TRUE(yl_json_decode_value(arguments_json.c_str(), arguments.ptr(), &message)) << arguments_json;
    std::free(message);
    QarviUrlError error;
    qarvi_url_error_init(&error);
    const size_t count = yl_array_count(arguments.ptr());
    // The built-in takes a pointer to the first argument and a count, so the elements of the
    // decoded array are passed in place, without copying them.
    out->ok = qarvi_url_builtin_invoke(context_, routine, yl_array_at(arguments.ptr(), 0), count,
                                       out->result.ptr(), &error);
    if (!out->ok) {
      // The texts belong to the error record and are copied before it is freed below. A failed
      // call must also leave a null result, so that no half-built MAP gets out.
      out->error = std::string(error.code) + ": " + (error.message != nullptr ? error.message : "");
      EXPECT_EQ(out->result.get().kind, YL_VALUE_NULL);
    }
    qarvi_url_error_free(&error);
  }

  static ServerProcess* server_;
};

ServerProcess* UrlClient::server_ = nullptr;

TEST_F(UrlClient, ResultMapOfAJsonResponse) {
  Call c;
  call("URLPOST", "[\"" + base() + "/inspect\", {\"k\": [1, 2]}, {\"Headers\": {\"X-Trace\": \"7\"}}]", &c);
  ASSERT_TRUE(c.ok) << c.error;
  const YLValue* result = c.result.ptr();
  // The keys are compared by index, so the order of the MAP is part of what is promised: a
  // renamed, moved or added key fails here.
  const char* keys[] = {"Ok",          "Status",        "Reason",        "Url",      "HttpVersion",
                        "Headers",     "HeaderValues",  "Body",          "Json",     "JsonError",
                        "ContentType", "ContentLength", "RedirectCount", "ElapsedMs"};
  ASSERT_EQ(yl_map_count(result), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(text(&yl_map_entry_at(result, i)->key), keys[i]);
  EXPECT_EQ(member(result, "Ok")->as.logical, 1);
  EXPECT_EQ(integer(member(result, "Status")), 200);
  EXPECT_EQ(text(member(result, "Url")), base() + "/inspect");
  EXPECT_EQ(text(member(result, "HttpVersion")), "HTTP/1.1");
  EXPECT_EQ(text(member(result, "ContentType")), "application/json");
  // ContentLength is the number of body bytes received, not a copy of the response header; the
  // HEAD test shows the two apart.
  EXPECT_EQ(integer(member(result, "ContentLength")),
            static_cast<int64_t>(text(member(result, "Body")).size()));
  // The server's /inspect page echoes the request as JSON, so the following checks look at what
  // was really sent, with header names in lower case.
  const YLValue* json = member(result, "Json");
  ASSERT_EQ(json->kind, YL_VALUE_MAP);
  EXPECT_EQ(text(member(json, "method")), "POST");
  // A MAP given as body is written out as JSON by the client. The blanks of the argument text are
  // gone because the value was decoded and encoded again.
  EXPECT_EQ(text(member(json, "body")), R"({"k":[1,2]})");
  const YLValue* sent = member(json, "headers");
  EXPECT_EQ(text(member(sent, "content-type")), "application/json; charset=utf-8");
  EXPECT_EQ(text(member(sent, "user-agent")), "Qarvi/0.29.0");
  EXPECT_EQ(text(member(sent, "accept-encoding")), "identity");
  EXPECT_EQ(text(member(sent, "connection")), "close");
  EXPECT_EQ(text(member(sent, "x-trace")), "7");
  // The body was decoded, so there is no error text. The key is present all the same and holds an
  // empty string.
  EXPECT_EQ(text(member(result, "JsonError")), "");
}

// Every redirect status with GET and POST, and the other rules of following one.
TEST_F(UrlClient, RedirectMatrix) {
  const std::string here = base();
  const std::string other = base("localhost");  // same server, another origin
  // Builds the address of a page that answers with the given status and sends `to` as Location.
  // `to` is inserted as it is, without percent-encoding.
  auto redirect = [&](const std::string& origin, int status, const std::string& to) {
    return origin + "/redirect?status=" + std::to_string(status) + "&to=" + to;
  };
  struct Case {
    const char* routine;
    std::string arguments;
    std::string expected;  // "METHOD body redirects" of the final /inspect, or the error
  };
  std::vector<Case> cases;
  for (int status : {301, 302, 303, 307, 308}) {
    const std::string to = here + "/inspect";
    cases.push_back({"URLGET", "[\"" + redirect(here, status, to) + "\"]", "GET  1"});
    // 307 and 308 repeat the method and body, while 301, 302 and 303 turn a POST into a GET
    // without body. In "GET  1" the empty body sits between the two blanks, followed by the number
    // of redirects.
    const bool keeps = status == 307 || status == 308;
    cases.push_back(
        {"URLPOST", "[\"" + redirect(here, status, to) + "\", \"data\"]", keeps ? "POST data 1" : "GET  1"});
  }
  // A Location with a path alone is resolved against the address that sent it.
  const std::string relative_to = "/inspect";
  cases.push_back({"URLGET", "[\"" + redirect(here, 302, relative_to) + "\"]", "GET  1"});
  cases.push_back(
      {"URLREQUEST",
       "[\"PUT\", \"" + redirect(here, 303, "/inspect") + "\", \"x\", {\"FollowRedirects\": true}]",
       "GET  1"});
  // A HEAD stays a HEAD through a 303. Its answer has no body and so no Json, which is why the
  // status is expected; had it become a GET, the loop below would see "GET  1".
  cases.push_back(
      {"URLREQUEST",
       "[\"HEAD\", \"" + redirect(here, 303, "/inspect") + "\", null, {\"FollowRedirects\": true}]",
       "status 200"});
  // Not followed: URLREQUEST by default, FollowRedirects off, no Location.
  cases.push_back(
      {"URLREQUEST", "[\"GET\", \"" + redirect(here, 302, "/inspect") + "\", null]", "status 302"});
  cases.push_back({"URLGET", "[\"" + redirect(here, 302, "/inspect") + "\", {\"FollowRedirects\": false}]",
                   "status 302"});
  // A redirect status without Location cannot be followed and is handed back as an ordinary
  // result, not as an error.
  cases.push_back({"URLGET", "[\"" + here + "/redirect?status=301\"]", "status 301"});
  // Errors.
  cases.push_back({"URLGET", "[\"" + here + "/redirect?status=302&to=/a&to=/b\"]",
                   "QUR6002: redirect response contains multiple Location fields"});
  cases.push_back(
      {"URLGET", "[\"" + redirect(here, 302, "@self") + "\"]", "QUR6003: HTTP redirect loop detected"});
  // MaxRedirects 0 differs from FollowRedirects false: the first redirect is an error here, where
  // the other option returns the 302 itself.
  cases.push_back({"URLGET", "[\"" + redirect(here, 302, "/inspect") + "\", {\"MaxRedirects\": 0}]",
                   "QUR6001: HTTP redirect limit exceeded (MaxRedirects=0)"});
  // A POST to another origin is blocked even with a null body; the PUT with an empty body further
  // down goes through. The POST needs AllowCrossOriginBody, as the last URLPOST case shows.
  cases.push_back(
      {"URLPOST", "[\"" + redirect(here, 307, other + "/inspect") + "\", null]",
       "QUR6005: cross-origin POST replay is blocked; inspect the target or explicitly allow the body"});
  cases.push_back(
      {"URLREQUEST",
       "[\"PATCH\", \"" + redirect(here, 308, other + "/inspect") + "\", \"x\", {\"FollowRedirects\": true}]",
       "QUR6005: cross-origin request body replay is blocked; inspect the target or explicitly allow the "
       "body"});
  cases.push_back(
      {"URLREQUEST",
       "[\"PUT\", \"" + redirect(here, 307, other + "/inspect") + "\", \"\", {\"FollowRedirects\": true}]",
       "PUT  1"});
  cases.push_back(
      {"URLPOST",
       "[\"" + redirect(here, 307, other + "/inspect") + "\", \"b\", {\"AllowCrossOriginBody\": true}]",
       "POST b 1"});
  // An empty expected text marks the case where the error code alone is compared, since the
  // message is not fixed here.
  cases.push_back({"URLGET", "[\"" + redirect(here, 302, "ftp://h/") + "\"]", ""});
  for (const Case& c : cases) {
    Call outcome;
    call(c.routine, c.arguments, &outcome);
    std::string seen;
    if (!outcome.ok) {
      seen = outcome.error;
    } else {
      // Json is a MAP when the chain ended at /inspect, and then the echoed method, body and
      // redirect count are joined. Otherwise no echo exists and the status is shown.
      const YLValue* json = member(outcome.result.ptr(), "Json");
      if (json->kind == YL_VALUE_MAP)
        seen = text(member(json, "method")) + " " + text(member(json, "body")) + " " +
               std::to_string(integer(member(outcome.result.ptr(), "RedirectCount")));
      else
        seen = "status " + std::to_string(integer(member(outcome.result.ptr(), "Status")));
    }
    if (c.expected.empty())
      EXPECT_EQ(seen.substr(0, 7), "QUR6002") << c.arguments << " gave " << seen;
    else
      EXPECT_EQ(seen, c.expected) << c.routine << " " << c.arguments;
  }
}

TEST_F(UrlClient, PostAnswered303ToItselfBecomesAGetAndIsNoLoop) {
  Call c;
  // The server redirects POST alone here, so the second request gets an answer. It goes to the
  // same address as the first, but as a GET: the loop check must therefore look at the method too,
  // while a GET sent back to itself, as in the matrix above, is a loop.
  call("URLPOST", "[\"" + base() + "/redirect?status=303&to=@self&post_only=1\", \"x\"]", &c);
  ASSERT_TRUE(c.ok) << c.error;
  const YLValue* json = member(c.result.ptr(), "Json");
  EXPECT_EQ(text(member(json, "method")), "GET");
  // The headers that describe a body must go together with the body.
  EXPECT_EQ(member(member(json, "headers"), "content-type"), nullptr);
  EXPECT_EQ(member(member(json, "headers"), "content-length"), nullptr);
  EXPECT_EQ(integer(member(c.result.ptr(), "RedirectCount")), 1);
}

TEST_F(UrlClient, CrossOriginRedirectStripsCredentialsAndKeepsAllowedHeaders) {
  const std::string to = base("localhost") + "/inspect";
  Call c;
  call("URLGET",
       "[\"" + base() + "/redirect?status=302&to=" + to +
           "\", {\"Headers\": {\"Authorization\": \"Bearer t\", \"Accept-Language\": \"fr\", \"X-Secret\": "
           "\"s\", "
           "\"Cookie\": \"a=1\"}}]",
       &c);
  ASSERT_TRUE(c.ok) << c.error;
  const YLValue* sent = member(member(c.result.ptr(), "Json"), "headers");
  EXPECT_EQ(member(sent, "authorization"), nullptr);
  // X-Secret is a made-up name that no list of credentials would hold. It is dropped as well, so
  // the headers that survive a change of origin are those expressly allowed, such as
  // Accept-Language.
  EXPECT_EQ(member(sent, "x-secret"), nullptr);
  EXPECT_EQ(member(sent, "cookie"), nullptr);
  EXPECT_EQ(text(member(sent, "accept-language")), "fr");
  // Url reports where the response came from in the end, not the address that was asked for.
  EXPECT_EQ(text(member(c.result.ptr(), "Url")), to);

  Call same;
  call("URLGET", "[\"" + base() + "/redirect?status=302&to=/inspect\", {\"Headers\": {\"X-Secret\": \"s\"}}]",
       &same);
  ASSERT_TRUE(same.ok) << same.error;
  // Within one origin the custom header is carried along, which shows that the loss above comes
  // from the change of origin and not from the redirect.
  EXPECT_EQ(text(member(member(member(same.result.ptr(), "Json"), "headers"), "x-secret")), "s");
}

TEST_F(UrlClient, HttpsToHttpRedirectIsRefused) {
  const std::string dir = certificate_directory();
  ASSERT_FALSE(dir.empty());
  ServerProcess tls("http_server.py", {"--cert", dir + "/server.pem", "--key", dir + "/server.key"});
  const std::string https = "https://127.0.0.1:" + std::to_string(tls.port());
  // Both ways of getting past the certificate check are tried, because switching verification off
  // must not loosen the ban on falling back to plain HTTP.
  for (const char* options : {"{\"CAFile\": \"CA\"}", "{\"VerifyTLS\": false}"}) {
    std::string text_options = options;
    // The search text includes the closing quote and brace, so it finds the placeholder value and
    // not the CA in "CAFile". Two characters are replaced by the real path; the other option text
    // has no match and stays as it is.
    const size_t ca = text_options.find("CA\"}");
    if (ca != std::string::npos) text_options.replace(ca, 2, dir + "/ca.pem");
    Call c;
    call("URLGET", "[\"" + https + "/redirect?status=302&to=" + base() + "/inspect\", " + text_options + "]",
         &c);
    EXPECT_EQ(c.error, "QUR6004: HTTPS-to-HTTP redirects are forbidden") << options;
  }
}

TEST_F(UrlClient, HeadGivesAnEmptyBody) {
  Call c;
  call("URLREQUEST", "[\"HEAD\", \"" + base() + "/inspect\", null]", &c);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(text(member(c.result.ptr(), "Body")), "");
  // No body bytes arrive for a HEAD, so ContentLength is 0, while the content-length header below
  // still tells how long the answer to a GET would be.
  EXPECT_EQ(integer(member(c.result.ptr(), "ContentLength")), 0);
  EXPECT_EQ(integer(member(c.result.ptr(), "Status")), 200);
  EXPECT_NE(text(member(member(c.result.ptr(), "Headers"), "content-length")), "0");
}

// One call fails while connecting and the other on an unknown option. Afterwards no slot may be in
// use, or repeated failures would use up the limit.
TEST_F(UrlClient, FailuresReleaseTheSlot) {
  Call refused;
  call("URLGET", "[\"http://127.0.0.1:1/\", {\"ConnectTimeoutMs\": 2000}]", &refused);
  EXPECT_EQ(refused.error.substr(0, 7), "QUR2002");
  Call bad;
  call("URLGET", "[\"http://127.0.0.1/\", {\"Nope\": 1}]", &bad);
  EXPECT_EQ(bad.error.substr(0, 7), "QUR1008");
  EXPECT_EQ(qarvi_url_concurrency_active(), 0u);
  QarviUrlError error;
  qarvi_url_error_init(&error);
  // The result starts with an integer so that the change to null is visible: even a call refused
  // for its null routine has to set its output.
  YLValue result = yl_value_integer(3);
  EXPECT_FALSE(qarvi_url_builtin_invoke(context_, nullptr, nullptr, 0, &result, &error));
  EXPECT_STREQ(error.code, "QUR1001");
  EXPECT_EQ(result.kind, YL_VALUE_NULL);
  qarvi_url_error_free(&error);
}

// The limit as a fresh process sees it: this binary run again on the probe below, with the setting and the
// limit it should give in its environment.
TEST(UrlConcurrencyLimit, EnvironmentChoosesTheLimitOnce) {
  struct Case {
    const char* setting;
    const char* limit;
  };
  // The accepted range ends at 1024. A value outside it or with trailing characters is not clamped
  // or cut short but replaced by 16: 1025 gives 16, not 1024, and "8x" gives 16, not 8.
  const Case cases[] = {{"1024", "1024"}, {"1025", "16"}, {"0", "16"}, {"-1", "16"},
                        {"8x", "16"},     {"", "16"},     {"3", "3"}};
  for (const Case& c : cases) {
    // The limit is decided once per process, so each setting needs a process of its own; the exec
    // also drops anything the parent had already decided.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("QARVI_URL_MAX_CONCURRENT", c.setting, 1);
      setenv("QARVI_TEST_EXPECTED_URL_LIMIT", c.limit, 1);
      // The child's test report goes to /dev/null so that it does not mix with the parent's. Exit
      // codes 126 and 127 mark a failure before the probe could start, and _exit skips the exit
      // handlers inherited from the parent.
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      execl("/proc/self/exe", "test_net", "--gtest_filter=UrlConcurrencyLimitProbe.*", nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child's exit status is the whole result: zero when the probe passed, nonzero when one of
    // its checks failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "setting '" << c.setting << "'";
  }
}

TEST(UrlConcurrencyLimitProbe, LimitOfThisProcess) {
  const char* expected = std::getenv("QARVI_TEST_EXPECTED_URL_LIMIT");
  // In an ordinary run of the binary the variable is missing and the probe skips, since it would
  // not know which limit to expect.
  if (expected == nullptr) GTEST_SKIP() << "run by EnvironmentChoosesTheLimitOnce";
  EXPECT_EQ(qarvi_url_concurrency_limit(), std::stoul(expected));
  // The first call above has fixed the limit, so the new setting must have no effect. If 7 came
  // back, the limit could change while slots are in use.
  setenv("QARVI_URL_MAX_CONCURRENT", "7", 1);
  EXPECT_EQ(qarvi_url_concurrency_limit(), std::stoul(expected)) << "decided once";
}

}  // namespace

namespace {

// With the limit 1 held by a slow exchange on another thread, a call with TimeoutMs 50 waits for a slot
// until its total deadline and fails; the slow one completes, and both slots are given back.
TEST(UrlConcurrencyThread, SlotWaitEndsAtTheTotalDeadline) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit has to be 1 before the first request of the process, so the probe runs in a child
    // that finds the setting in its environment from the start.
    setenv("QARVI_URL_MAX_CONCURRENT", "1", 1);
    setenv("QARVI_TEST_URL_SLOT_PROBE", "1", 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    execl("/proc/self/exe", "test_net", "--gtest_filter=UrlConcurrencyThreadProbe.*", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Plain values without any runtime value inside, so that a result can be handed from the worker
// thread to the test without ownership questions.
struct OneCall {
  bool ok = false;
  std::string error;
  int64_t status = 0;
};

OneCall get(const std::string& url, const char* option = nullptr, int64_t value = 0) {
  // Two arguments are passed in every case; without an option the second is an empty MAP. The
  // context is null, so this works without an entered runtime and on any thread.
  YLValue arguments[2] = {yl_value_string(url.c_str()), yl_value_map()};
  if (option != nullptr) yl_map_set(&arguments[1], yl_value_string(option), yl_value_integer(value));
  QarviUrlError error;
  qarvi_url_error_init(&error);
  YLValue result = yl_value_null();
  OneCall call;
  call.ok = qarvi_url_builtin_invoke(nullptr, "URLGET", arguments, 2, &result, &error);
  if (call.ok) {
    // The lookup key is a string value made here, so it has to be released here. key is const,
    // hence the copy for the release call. The status is read before result is released further
    // down.
    const YLValue key = yl_value_string("Status");
    call.status = yl_map_get(&result, &key)->as.integer;
    YLValue held = key;
    yl_value_release(&held);
  } else {
    call.error = std::string(error.code) + ": " + (error.message != nullptr ? error.message : "");
  }
  qarvi_url_error_free(&error);
  yl_value_release(&result);
  for (YLValue& argument : arguments) yl_value_release(&argument);
  return call;
}

TEST(UrlConcurrencyThreadProbe, SlotWait) {
  if (std::getenv("QARVI_TEST_URL_SLOT_PROBE") == nullptr)
    GTEST_SKIP() << "run by SlotWaitEndsAtTheTotalDeadline";
  ServerProcess slow(
      "raw_server.py",
      {R"([["request"], ["sleep", 1000], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"]])"});
  const std::string url = "http://127.0.0.1:" + std::to_string(slow.port()) + "/";
  OneCall first;
  // The thread writes first and the test reads it after join(), which is what makes the access
  // free of a race.
  std::thread holder([&] { first = get(url); });
  // The second call may start only once the thread owns the slot, or it could take the slot
  // itself. The wait is limited to 5 seconds in case the request fails early.
  const uint64_t give_up = qur_now_ms() + 5000;
  while (qarvi_url_concurrency_active() == 0 && qur_now_ms() < give_up) std::this_thread::yield();
  ASSERT_EQ(qarvi_url_concurrency_active(), 1u);
  const uint64_t start = qur_now_ms();
  // The total time of 50 ms includes waiting for a slot, so this call ends before it has sent
  // anything.
  const OneCall waiting = get(url, "TimeoutMs", 50);
  const uint64_t waited = qur_now_ms() - start;
  holder.join();
  EXPECT_EQ(waiting.error,
            "QUR7001: total request timeout expired waiting for an HTTP concurrency slot (limit 1)");
  // Giving up sooner than 50 ms would mean that the call was refused at once instead of being
  // queued.
  EXPECT_GE(waited, 50u);
  EXPECT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.status, 200);
  // One slot was used and one was waited for in vain. A count above zero would mean that the
  // failed wait had been booked as a slot.
  EXPECT_EQ(qarvi_url_concurrency_active(), 0u);
}

// A Qarvi program calls URLGET, URLPOST and URLREQUEST against the local server on the VM, the IR
// executor and the tree interpreter, with the same output.
TEST(UrlPrograms, BuiltinsCalledFromAProgramOnEveryEngine) {
  ServerProcess server("http_server.py", {"--max-requests", "1000"});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string program = fixture::scratch_directory() + "/url.qarvi";
  // The stream is a temporary that ends with this statement, which writes out and closes the file
  // before any engine opens it.
  std::ofstream(program) << "FUNCTION Main()\n"
                            "  LOCAL r\n"
                            "  r = URLGET(\""
                         << base
                         << "/hello\")\n"
                            "  ? r[\"Status\"], r[\"Ok\"], r[\"Body\"], r[\"ContentType\"]\n"
                            "  r = URLPOST(\""
                         << base
                         << "/redirect?status=307&to=/inspect\", {\"a\": 1})\n"
                            "  ? r[\"Json\"][\"method\"], r[\"Json\"][\"body\"], r[\"RedirectCount\"]\n"
                            "  r = URLREQUEST(\"delete\", \""
                         << base
                         << "/inspect\", NULL)\n"
                            "  ? r[\"Json\"][\"method\"], r[\"Json\"][\"headers\"][\"content-length\"]\n"
                            "  TRY\n"
                            "    r = URLGET(\""
                         << base
                         << "/hello\", {\"TimeoutMs\": 0})\n"
                            "  CATCH err\n"
                            "    ? err\n"
                            "  ENDTRY\n"
                            "  RETURN 0\n"
                            "ENDFUNC\n";
  // The 307 stays within one origin, so method and body are repeated and the count is 1. "delete"
  // is sent in upper case, and its NULL body gives content-length 0. A TimeoutMs of 0 lies below
  // the range, and the program catches the error as text.
  const std::string expected =
      "200 .T. hello text/plain\n"
      "POST {\"a\":1} 1\n"
      "DELETE 0\n"
      "QUR1008: URL option 'TimeoutMs' must be an INTEGER in the range 1..4294967295\n";
  // Each engine runs in a process of its own and is held to the same text, so a difference between
  // engines shows up under the name of its command.
  for (const char* command : {"run", "run-ir", "interpret"}) {
    const fixture::ProcessResult ran =
        fixture::run_process(std::string(QARVI_BINARY_DIR) + "/qarvic", {command, program});
    EXPECT_EQ(ran.out, expected) << command << ": " << ran.err;
    EXPECT_EQ(ran.status, 0) << command;
  }
}

}  // namespace

namespace {

// Bytes as a JSON string of the raw server's script, one character per byte.
std::string script_text(const std::string& bytes) {
  std::string escaped = "\"";
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      // An escape has six characters, so with its terminator it fits into the eight bytes.
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", byte);
      escaped += code;
    } else {
      escaped += c;
    }
  }
  return escaped + "\"";
}

// Responses scripted byte for byte: which content types count as JSON, repeated header fields, and
// large bodies in every framing.
class UrlClientScripted : public fixture::EnteredRuntime {
 protected:
  // The result of URLGET with `options` (JSON) against `server`.
  void get(const ServerProcess& server, const std::string& options, fixture::Held* result,
           std::string* error) {
    fixture::Held arguments;
    char* message = nullptr;
    const std::string json = "[\"http://127.0.0.1:" + std::to_string(server.port()) + "/\", " + options + "]";
    ASSERT_TRUE(yl_json_decode_value(json.c_str(), arguments.ptr(), &message)) << json;
    std::free(message);
    QarviUrlError record;
    qarvi_url_error_init(&record);
    // The options are the second argument and have to be present, if only as {}, because the count
    // is fixed at 2. error is written on failure alone, so a caller that uses the string twice
    // must clear it in between.
    if (!qarvi_url_builtin_invoke(context_, "URLGET", yl_array_at(arguments.ptr(), 0), 2, result->ptr(),
                                  &record))
      *error = std::string(record.code) + ": " + (record.message != nullptr ? record.message : "");
    qarvi_url_error_free(&record);
  }

  // The result of URLGET against a server that answers `head` and `body`.
  void fetch(const std::string& head, const std::string& body, fixture::Held* result, std::string* error) {
    // head has to end with a line break and must not carry a length of its own, since
    // Content-Length and the blank line are added here.
    const std::string response = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ServerProcess server("raw_server.py",
                         {"[[\"request\"], [\"send\", " + script_text(response) + "], [\"close\"]]"});
    get(server, "{}", result, error);
  }
};

// A body of several MiB arrives whole and byte for byte in each framing, at exactly MaxResponseBytes,
// and one byte less of limit refuses it.
TEST_F(UrlClientScripted, LargeBodiesArriveWholeWithinTheLimit) {
  std::string piece;
  // Seven is odd, so every run of 256 bytes holds all byte values, and i / 256 shifts each run by
  // one: the first starts with 0, the second with 1. Zero bytes, line breaks and bytes that are no
  // valid UTF-8 are thus all in the body, and a part that slipped out of place does not match.
  for (int i = 0; i < 4096; ++i) piece += static_cast<char>((i * 7 + i / 256) & 0xFF);
  // About 10 MiB: the body's storage leaves the heap for mapped pages and grows there, and its size is not
  // a power of two when it ends.
  constexpr int kPieces = 2600;
  // The tail ends in a line break of its own, which a chunk reader must keep as data. It brings
  // the size to 2600 * 4096 + 6 = 10,649,606 bytes.
  const std::string tail = "tail\r\n";
  std::string expected;
  for (int i = 0; i < kPieces; ++i) expected += piece;
  expected += tail;
  const std::string size = std::to_string(expected.size());
  char chunk_size[16];
  // Chunk sizes are hexadecimal: 4096 gives "1000" and the tail gives "6".
  std::snprintf(chunk_size, sizeof chunk_size, "%zx\r\n", piece.size());
  char tail_size[16];
  std::snprintf(tail_size, sizeof tail_size, "%zx\r\n", tail.size());
  // One way of marking where the body ends. head is sent once, repeated goes out kPieces times and
  // end closes the response, so all three framings deliver the same bytes.
  struct Case {
    const char* framing;
    std::string head;
    std::string repeated;
    std::string end;
  };
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: " + size + "\r\n\r\n", piece, tail},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk_size + piece + "\r\n",
       tail_size + tail + "\r\n0\r\nX-Digest: 7\r\n\r\n"},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\n", piece, tail},
  };
  for (const Case& c : cases) {
    // send_repeat keeps the script short: the piece is passed once with a count, where ten
    // megabytes would not fit on a command line.
    const std::string script = "[[\"request\"], [\"send\", " + script_text(c.head) + "], [\"send_repeat\", " +
                               script_text(c.repeated) + ", " + std::to_string(kPieces) + "], [\"send\", " +
                               script_text(c.end) + "], [\"close\"]]";
    ServerProcess server("raw_server.py", {script});
    fixture::Held whole;
    std::string error;
    get(server, "{\"MaxResponseBytes\": " + size + "}", &whole, &error);
    ASSERT_EQ(error, "") << c.framing;
    const YLValue* body = member(whole.ptr(), "Body");
    ASSERT_EQ(body->kind, YL_VALUE_STRING) << c.framing;
    // Compared by explicit length, because the body contains zero bytes at which a C string would
    // end.
    EXPECT_TRUE(std::string_view(yl_value_string_data(body), yl_value_string_length(body)) == expected)
        << c.framing << ": " << yl_value_string_length(body) << " bytes";
    EXPECT_EQ(integer(member(whole.ptr(), "ContentLength")), static_cast<int64_t>(expected.size()))
        << c.framing;
    if (std::string(c.framing) == "chunked") {
      // The field came after the last chunk, as a trailer, and still has to appear among the
      // headers.
      EXPECT_EQ(text(member(member(whole.ptr(), "Headers"), "x-digest")), "7");
    }
    fixture::Held refused;
    // A leftover text would be taken for the outcome of the second request, as get() does not
    // clear it.
    error.clear();
    // One byte less than the body, 10,649,605. The refusal must read the same whether the size was
    // announced up front or found out while reading.
    const std::string limit = std::to_string(expected.size() - 1);
    get(server, "{\"MaxResponseBytes\": " + limit + "}", &refused, &error);
    EXPECT_EQ(error, "QUR5001: HTTP response body exceeds MaxResponseBytes (" + limit + ")") << c.framing;
    EXPECT_EQ(refused.get().kind, YL_VALUE_NULL) << c.framing;
  }
}

TEST_F(UrlClientScripted, JsonMediaTypes) {
  struct Case {
    const char* content_type;
    const char* body;
    bool decoded;
    const char* json_error;
  };
  // Letter case, parameters and outer blanks do not matter, and a +json suffix counts when
  // something stands before it. "application/+json" has nothing there, and text/plain is not
  // decoded however much its body looks like JSON. A broken JSON body is no failed request: Json
  // stays null and JsonError tells why.
  const Case cases[] = {
      {"Application/Problem+JSON; charset=utf-8", "{\"a\": 1}", true, ""},
      {" application/json ", "[1]", true, ""},
      {"application/+json", "{\"a\": 1}", false, ""},
      {"text/plain", "{\"a\": 1}", false, ""},
      {"application/json", "{", false, "JSON error at byte 1: expected string key in object"},
  };
  for (const Case& c : cases) {
    fixture::Held result;
    std::string error;
    fetch(std::string("HTTP/1.1 400 Bad\r\nContent-Type: ") + c.content_type + "\r\n", c.body, &result,
          &error);
    ASSERT_EQ(error, "") << c.content_type;
    // Both sides are truth values: Json has to be null exactly when the case is not expected to be
    // decoded.
    EXPECT_EQ(member(result.ptr(), "Json")->kind == YL_VALUE_NULL, !c.decoded) << c.content_type;
    const YLValue* json_error = member(result.ptr(), "JsonError");
    EXPECT_EQ(std::string(yl_value_string_data(json_error), yl_value_string_length(json_error)),
              c.json_error);
    EXPECT_EQ(member(result.ptr(), "Ok")->as.logical, 0) << "a 400 is a result with Ok false";
  }
}

TEST_F(UrlClientScripted, RepeatedHeadersKeepFirstPositionAndLastValue) {
  fixture::Held result;
  std::string error;
  // The two spellings of Set-Cookie are one field, stored in lower case, with another header
  // between them to make the position visible.
  fetch("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Other: o\r\nset-cookie: b=2\r\n", "", &result, &error);
  ASSERT_EQ(error, "");
  const YLValue* headers = member(result.ptr(), "Headers");
  EXPECT_EQ(fixture::text_of(yl_map_entry_at(headers, 0)->key), "set-cookie");
  // Headers holds a single value per name, the last one, at the place of the first. The earlier
  // value survives in HeaderValues, which lists both in the order of arrival.
  EXPECT_EQ(fixture::text_of(*member(headers, "set-cookie")), "b=2");
  const YLValue* values = member(member(result.ptr(), "HeaderValues"), "set-cookie");
  ASSERT_EQ(values->kind, YL_VALUE_ARRAY);
  ASSERT_EQ(yl_array_count(values), 2u);
  EXPECT_EQ(fixture::text_of(*yl_array_at(values, 0)), "a=1");
}

}  // namespace
