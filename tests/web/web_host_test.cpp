// The web host's records and lifecycle: configuration checks at creation, the launch token, start and
// stop, the launch URL and accessors, the error record and its printed line.
#include "web/web_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

// Finds nothing, which is enough here because these tests request no asset. It exists because
// creation refuses a null provider.
bool no_assets(void*, const char*, YLWebAsset*) {
  return false;
}

// Defaults with the browser launch and the printed URL turned off, so that starting a host has no
// effect outside the test. The port stays 0, which lets the system pick a free one.
YLWebConfig quiet_config() {
  YLWebConfig config;
  yl_web_config_init(&config);
  config.open_browser = 0;
  config.print_url = 0;
  return config;
}

// One creation attempt together with its error record. It owns both and releases them in its
// destructor, so it must not be copied: a copy would destroy the same host again.
struct Created {
  YLWebHost* host = nullptr;
  YLWebError error;
  // The default arguments form a valid call, so a test spells out only what it wants to be wrong.
  explicit Created(const YLWebConfig* config, const char* name = "Demo", const char* entry = "index.html",
                   YLWebAssetProvider provider = no_assets) {
    // The record has no initial values of its own, so it has to be prepared before creation may
    // write to it.
    yl_web_error_init(&error);
    host = yl_web_host_create(config, name, entry, provider, nullptr, nullptr, &error);
  }
  ~Created() {
    // After a failed creation the host is null, which destroy accepts.
    yl_web_host_destroy(host);
    yl_web_error_free(&error);
  }
  // Folds the result into one comparable string: "created", or status, code and message, as in "2
  // YLW8002 incompatible web configuration".
  std::string outcome() const {
    if (host != nullptr) return "created";
    return std::to_string(error.status) + " " + error.code + " " +
           (error.message != nullptr ? error.message : "");
  }
};

TEST(WebHost, ConfigurationDefaults) {
  YLWebConfig config;
  // Filling the record with a non-zero pattern first makes a field that init leaves untouched show
  // up as a wrong value.
  std::memset(&config, 0xAB, sizeof config);
  yl_web_config_init(&config);
  // Pins the size of the record, since callers pass it in struct_size and creation checks it.
  EXPECT_EQ(config.struct_size, 64u);
  // The major version is in the upper 16 bits and the minor in the lower, so 0x10000 is 1.0.
  EXPECT_EQ(config.abi_version, 0x10000u);
  EXPECT_STREQ(config.bind_host, "127.0.0.1");
  EXPECT_EQ(config.port, 0);
  EXPECT_EQ(config.open_browser, 1);
  EXPECT_EQ(config.print_url, 1);
  EXPECT_EQ(config.exit_on_disconnect, 1);
  EXPECT_EQ(config.trace, 0);
  EXPECT_EQ(config.idle_timeout_ms, 0u);
  EXPECT_EQ(config.poll_interval_ms, 50u);
  // 64 KiB for a request; the message limit below is 1 MiB.
  EXPECT_EQ(config.max_request_bytes, 65536u);
  EXPECT_EQ(config.max_message_bytes, 1048576u);
  EXPECT_EQ(config.token_override, nullptr);
  EXPECT_EQ(config.trace_stream, nullptr);
  EXPECT_EQ(yl_web_abi_version(), 0x10000u);
  EXPECT_TRUE(yl_web_abi_is_compatible(0x10000));
  // A newer minor version is refused just like another major one.
  EXPECT_FALSE(yl_web_abi_is_compatible(0x10001));
  EXPECT_FALSE(yl_web_abi_is_compatible(0x20000));
}

TEST(WebHost, CreationChecksItsConfigurationInOrder) {
  // 64 digits in mixed case, to show further down that an override is kept as spelled and not
  // lowered.
  const std::string upper_token = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  // Limits are probed on both sides of the edge: 1023 fails and 1024 passes, 16777216 (16 MiB)
  // passes and one more fails. The message limit is tried the same way at 67108864 (64 MiB).
  const struct {
    const char* label;
    // A plain function pointer is enough, because the lambdas capture nothing.
    void (*change)(YLWebConfig*);
    std::string outcome;
  } cases[] = {
      {"defaults", [](YLWebConfig*) {}, "created"},
      {"size 63", [](YLWebConfig* c) { c->struct_size = 63; }, "2 YLW8002 incompatible web configuration"},
      {"version 1.1", [](YLWebConfig* c) { c->abi_version = 0x10001; },
       "2 YLW8002 incompatible web configuration"},
      {"any address", [](YLWebConfig* c) { c->bind_host = "0.0.0.0"; },
       "5 YLW8005 web host may bind only to loopback address 127.0.0.1"},
      {"another loopback", [](YLWebConfig* c) { c->bind_host = "127.0.0.2"; },
       "5 YLW8005 web host may bind only to loopback address 127.0.0.1"},
      {"localhost", [](YLWebConfig* c) { c->bind_host = "localhost"; }, "created"},
      {"no bind host", [](YLWebConfig* c) { c->bind_host = nullptr; }, "created"},
      {"request 1023", [](YLWebConfig* c) { c->max_request_bytes = 1023; },
       "1 YLW8001 web request or message limits are outside supported bounds"},
      {"request 16777217", [](YLWebConfig* c) { c->max_request_bytes = 16777217; },
       "1 YLW8001 web request or message limits are outside supported bounds"},
      {"request 1024", [](YLWebConfig* c) { c->max_request_bytes = 1024; }, "created"},
      {"request 16777216", [](YLWebConfig* c) { c->max_request_bytes = 16777216; }, "created"},
      {"message 67108864", [](YLWebConfig* c) { c->max_message_bytes = 67108864; }, "created"},
      {"message 67108865", [](YLWebConfig* c) { c->max_message_bytes = 67108865; },
       "1 YLW8001 web request or message limits are outside supported bounds"},
      {"token of 63 digits",
       [](YLWebConfig* c) {
         c->token_override = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde";
       },
       "1 YLW8001 token override must contain exactly 64 hexadecimal characters"},
      {"token with a g",
       [](YLWebConfig* c) {
         // The length is right here, so only the check of the digits can refuse it.
         c->token_override = "g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
       },
       "1 YLW8001 token override must contain exactly 64 hexadecimal characters"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case keeps one change from leaking into the next.
    YLWebConfig config = quiet_config();
    c.change(&config);
    // The temporary lives until the end of this statement, so its host is destroyed before the
    // next case begins.
    EXPECT_EQ(Created(&config).outcome(), c.outcome) << c.label;
  }
  YLWebConfig config = quiet_config();
  config.token_override = upper_token.c_str();
  Created upper(&config);
  EXPECT_STREQ(yl_web_host_token(upper.host), upper_token.c_str());

  // Empty and null count as the same mistake, and all three requirements share one message.
  const std::string required = "1 YLW8001 application name, entry asset and asset provider are required";
  EXPECT_EQ(Created(&config, "").outcome(), required);
  EXPECT_EQ(Created(&config, nullptr).outcome(), required);
  EXPECT_EQ(Created(&config, "Demo", "").outcome(), required);
  EXPECT_EQ(Created(&config, "Demo", "index.html", nullptr).outcome(), required);
  // The version check comes first.
  config.struct_size = 10;
  // Two things are wrong at once, the record size and the missing name. The answer names the
  // version, which proves the order of the checks.
  EXPECT_EQ(Created(&config, nullptr).outcome(), "2 YLW8002 incompatible web configuration");
  // A null configuration is accepted.
  EXPECT_EQ(Created(nullptr).outcome(), "created");
}

TEST(WebHost, RandomTokensAreLowerCaseHexAndDifferPerHost) {
  YLWebConfig config = quiet_config();
  // Both hosts come from the same configuration without an override, so a difference between the
  // tokens can only come from their generation.
  Created first(&config), second(&config);
  const std::string token = yl_web_host_token(first.host);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, yl_web_host_token(second.host));
}

TEST(WebHost, StartBindsAFreePortAndStopReleasesIt) {
  YLWebConfig config = quiet_config();
  Created created(&config);
  YLWebHost* host = created.host;
  // Before the first start the URL is an empty string, not null.
  EXPECT_STREQ(yl_web_host_url(host), "");
  EXPECT_FALSE(yl_web_host_is_running(host));
  YLWebError error;
  yl_web_error_init(&error);
  ASSERT_EQ(yl_web_host_start(host, &error), YL_WEB_OK);
  EXPECT_TRUE(yl_web_host_is_running(host));
  // The configuration asked for port 0, so the real number is known only after the start.
  const uint16_t port = yl_web_host_port(host);
  EXPECT_NE(port, 0);
  const std::string token = yl_web_host_token(host);
  EXPECT_EQ(yl_web_host_url(host), "http://127.0.0.1:" + std::to_string(port) + "/" + token + "/");
  EXPECT_EQ(yl_web_host_client_count(host), 0u);

  // Starting a running host is an error and not a silent success. The same error record takes the
  // failures of the later calls as well.
  EXPECT_EQ(yl_web_host_start(host, &error), YL_WEB_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "a stopped web host is required");

  // A second host on the same port cannot bind.
  YLWebConfig same = quiet_config();
  // Asks for the very port the first host is holding.
  same.port = port;
  Created other(&same);
  EXPECT_EQ(yl_web_host_start(other.host, &error), YL_WEB_SOCKET_ERROR);
  EXPECT_STREQ(error.code, "YLW8004");
  // rfind with position 0 is a prefix test. The text behind the colon is left out of the
  // comparison.
  EXPECT_EQ(std::string(error.message).rfind("cannot bind loopback web host: ", 0), 0u) << error.message;
  EXPECT_FALSE(yl_web_host_is_running(other.host));

  yl_web_host_stop(host);
  // A second stop has to be harmless.
  yl_web_host_stop(host);
  EXPECT_FALSE(yl_web_host_is_running(host));
  // After a stop, poll and open_browser refuse with a message of their own rather than doing
  // nothing.
  EXPECT_EQ(yl_web_host_poll(host, 0, &error), YL_WEB_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "a running web host is required");
  EXPECT_EQ(yl_web_host_open_browser(host, &error), YL_WEB_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "a started web host is required before opening a browser");
  // Started again, it keeps its token.
  ASSERT_EQ(yl_web_host_start(host, &error), YL_WEB_OK);
  // The token was copied into a string before the stop, so this compares the contents from both
  // runs.
  EXPECT_EQ(yl_web_host_token(host), token);
  yl_web_error_free(&error);
}

// The opener comes from PATH: here a script that appends its argument to a file, or nothing at all.
TEST(WebHost, BrowserOpensOnceAndAMissingOpenerFailsTheStart) {
  const std::string bin = fixture::scratch_directory();
  const std::string log = bin + "/opened";
  // Appending with ">>" makes a second launch visible as a second line. The script gets by with
  // shell built-ins, because PATH will hold nothing but this directory.
  fixture::write_text_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + log + "\"\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  // PATH comes back however the test ends.
  struct SavedPath {
    // Read when the object is constructed, so it has to be declared before PATH is replaced below.
    // An unset PATH comes back as the usual system directories.
    std::string value = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    ~SavedPath() { setenv("PATH", value.c_str(), 1); }
  } saved_path;
  setenv("PATH", bin.c_str(), 1);

  YLWebConfig config = quiet_config();
  // open_browser is still 0 here, so the start launches nothing and the explicit calls below are
  // the only ones.
  Created created(&config);
  YLWebError error;
  yl_web_error_init(&error);
  ASSERT_EQ(yl_web_host_start(created.host, &error), YL_WEB_OK);
  EXPECT_EQ(yl_web_host_open_browser(created.host, &error), YL_WEB_OK);
  // The second call reports success without launching again; the single line in the log proves it.
  EXPECT_EQ(yl_web_host_open_browser(created.host, &error), YL_WEB_OK);
  // Poll passes reap the opener; bounded wait for its line.
  std::string opened;
  // Up to 500 polls with a 10 ms time-out, about five seconds at most.
  for (int i = 0; i < 500 && opened.empty(); ++i) {
    yl_web_host_poll(created.host, 10, &error);
    // Opened anew on each pass, since the file does not exist until the script has run.
    std::ifstream in(log);
    std::getline(in, opened);
  }
  yl_web_host_stop(created.host);
  std::ifstream in(log);
  std::stringstream lines;
  lines << in.rdbuf();
  // The URL is read after the stop, so the host has to keep it beyond that point.
  EXPECT_EQ(lines.str(), std::string(yl_web_host_url(created.host)) + "\n");

  // The test creates no directory of this name, so the search for xdg-open fails with "No such
  // file or directory".
  setenv("PATH", (bin + "/none").c_str(), 1);
  // Now the start launches the browser itself, and the failed launch becomes the result of the
  // start.
  config.open_browser = 1;
  Created failing(&config);
  EXPECT_EQ(yl_web_host_start(failing.host, &error), YL_WEB_BROWSER_ERROR);
  EXPECT_STREQ(error.code, "YLW8010");
  // The message is nested: the start's own words, then those of the launcher, then the system's
  // reason.
  EXPECT_STREQ(error.message,
               "cannot launch default browser: cannot launch default browser using xdg-open: No such file or "
               "directory");
  // A failed launch undoes the start, so the caller has nothing left to stop.
  EXPECT_FALSE(yl_web_host_is_running(failing.host));
  yl_web_error_free(&error);
}

// Does nothing; only its address matters, for the comparison after the run.
void callers_handler(int) {}

TEST(WebHost, RunThatCannotStartGivesTheSignalsBack) {
  YLWebConfig config = quiet_config();
  Created holder(&config);
  YLWebError error;
  yl_web_error_init(&error);
  ASSERT_EQ(yl_web_host_start(holder.host, &error), YL_WEB_OK);
  // The port is taken by the holder, so the run below fails at its start and returns instead of
  // serving.
  config.port = yl_web_host_port(holder.host);
  Created blocked(&config);
  struct sigaction callers {
  }, previous{}, now_interrupt{}, now_terminate{};
  // Installed before the run, so that there is a recognisable handler to give back.
  callers.sa_handler = callers_handler;
  sigemptyset(&callers.sa_mask);
  sigaction(SIGINT, &callers, &previous);
  sigaction(SIGTERM, &callers, nullptr);
  EXPECT_EQ(yl_web_host_run(blocked.host, &error), YL_WEB_SOCKET_ERROR);
  // Replaces the handler and reads the one in force in a single step. What it reads is what the
  // run left behind.
  sigaction(SIGINT, &previous, &now_interrupt);
  sigaction(SIGTERM, &previous, &now_terminate);
  EXPECT_EQ(now_interrupt.sa_handler, callers_handler);
  EXPECT_EQ(now_terminate.sa_handler, callers_handler);
  yl_web_error_free(&error);
}

TEST(WebHost, MissingHostsAreHarmless) {
  YLWebError error;
  yl_web_error_init(&error);
  EXPECT_EQ(yl_web_host_run(nullptr, &error), YL_WEB_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "web host is required");
  // The error pointer may be null too; the status alone then carries the failure.
  EXPECT_EQ(yl_web_host_start(nullptr, nullptr), YL_WEB_INVALID_ARGUMENT);
  EXPECT_EQ(yl_web_host_poll(nullptr, 0, &error), YL_WEB_INVALID_ARGUMENT);
  yl_web_host_stop(nullptr);
  yl_web_host_destroy(nullptr);
  EXPECT_FALSE(yl_web_host_is_running(nullptr));
  EXPECT_EQ(yl_web_host_port(nullptr), 0);
  // The text accessors give "" for a missing host, so their result can be read without a null
  // check.
  EXPECT_STREQ(yl_web_host_token(nullptr), "");
  EXPECT_STREQ(yl_web_host_url(nullptr), "");
  EXPECT_EQ(yl_web_host_client_count(nullptr), 0u);
  yl_web_error_free(&error);
}

TEST(WebHost, ErrorRecordAndItsLine) {
  // The last entry, 14, lies just past the known statuses and gets the fallback name.
  const struct {
    uint32_t status;
    const char* name;
  } names[] = {{0, "ok"},
               {1, "invalid argument"},
               {2, "ABI mismatch"},
               {3, "I/O error"},
               {4, "socket error"},
               {5, "security error"},
               {6, "protocol error"},
               {7, "limit exceeded"},
               {8, "asset not found"},
               {9, "bridge error"},
               {10, "browser error"},
               {11, "bundle error"},
               {12, "stopped"},
               {13, "internal error"},
               {14, "unknown web status"}};
  for (const auto& n : names) EXPECT_STREQ(yl_web_status_name(n.status), n.name) << n.status;

  YLWebError error;
  yl_web_error_init(&error);
  EXPECT_EQ(error.struct_size, 32u);
  char* text = nullptr;
  size_t size = 0;
  // The stream allocates the buffer itself. text and size are dependable only after a flush or
  // close, which is why the comparison waits for fclose and the buffer is freed at the end.
  FILE* stream = open_memstream(&text, &size);
  // A fresh record holds no error and prints nothing: four prints reach the stream, but only three
  // lines are expected.
  yl_web_error_print(&error, stream);
  yl_web_internal_error_set(&error, YL_WEB_BROWSER_ERROR, "YLW8010-and-much-longer", "cannot launch: %s",
                            "why");
  // The code field keeps 15 characters and its terminator, so the longer code is cut and not
  // rejected.
  EXPECT_STREQ(error.code, "YLW8010-and-muc");
  yl_web_error_print(&error, stream);
  yl_web_internal_error_set(&error, YL_WEB_STOPPED, nullptr, nullptr);
  yl_web_error_print(&error, stream);
  free(error.message);
  // Cleared after the manual free, or the record would still point at released memory. The next
  // print then falls back on the name of the status, "stopped".
  error.message = nullptr;
  yl_web_error_print(&error, stream);
  // A message longer than the first buffer is formatted whole.
  const std::string long_text(1000, 'z');
  // Set after the last print, so this long message does not appear in the captured text. It comes
  // to 1001 characters with the exclamation mark.
  yl_web_internal_error_set(&error, YL_WEB_INTERNAL_ERROR, "YLW8013", "%s!", long_text.c_str());
  EXPECT_EQ(std::string(error.message), long_text + "!");
  std::fclose(stream);
  EXPECT_STREQ(text,
               "web: error YLW8010-and-muc: cannot launch: why\n"
               "web: error YLW8000: web error\n"
               "web: error YLW8000: stopped\n");
  std::free(text);
  yl_web_error_free(&error);
  // Freeing clears the size as well as the message.
  EXPECT_EQ(error.struct_size, 0u);
  EXPECT_EQ(error.message, nullptr);
  // Each function of the error record accepts a null record.
  yl_web_error_free(nullptr);
  yl_web_error_init(nullptr);
  yl_web_internal_error_set(nullptr, YL_WEB_STOPPED, nullptr, nullptr);
  yl_web_error_print(nullptr, nullptr);
}

}  // namespace
