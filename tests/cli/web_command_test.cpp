// `ziruzed web` end to end: usage and version, option errors, the bundle checks (open, verify, kind),
// the verification line, and the web options that send a whole command line to the web front end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

using fixture::BundleOptions;
using fixture::ProcessResult;

// Help goes to stdout with status 0; a bare `web` sends the same text to stderr with status 2. The
// tests compare it whole, so a changed option or blank in the program's help must be repeated
// here. The platform and compiler are spelled out, so the text matches a Linux x86_64 GCC build.
// The --version row below has its own copy of the first line and must change with it.
const std::string kUsage =
    "ziruzed web 1.1.0 (Linux x86_64, built with GCC)\n"
    "\n"
    "Usage:\n"
    "  ziruzed web <application.qapp> [options]\n"
    "\n"
    "Options:\n"
    "  --no-browser           Do not launch the default browser\n"
    "  --no-url               Do not print the secure launch URL\n"
    "  --port N               Bind the loopback server to port N (0 = automatic)\n"
    "  --timeout-ms N         Stop after N milliseconds without activity\n"
    "  --keep-running         Do not stop when the last WebSocket client closes\n"
    "  --trace                Trace HTTP/WebSocket activity\n"
    "  --verify               Verify the bundle without running it\n"
    "  --version              Print version information\n"
    "  --help                 Show this help\n"
    "\n"
    "The host binds only to 127.0.0.1, creates a cryptographically random\n"
    "per-launch token, validates Host and Origin headers, and serves only\n"
    "hash-verified assets embedded in application.kind=\"web-gui\" bundles.\n";

// The runner's refusal of a port setting: what shows that a run reached it.
const std::string kPortRefused = "web: error YLW8001: QARVI_WEB_PORT must be between 0 and 65535\n";

// A caller that passes its own environment replaces the default list whole; the four limit names
// are then not part of that run's list.
ProcessResult ziruzed(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {"QARVI_MAX_STEPS", "YLANG_MAX_STEPS",
                                                                     "QARVI_MAX_CALL_DEPTH",
                                                                     "YLANG_MAX_CALL_DEPTH"}) {
  return fixture::run_process(fixture::ziruzed_path(), arguments, environment);
}

// Each test gets one bundle of each kind: web_app, which the front end must accept, and
// console_app, which it must refuse for its kind alone.
class WebCommand : public testing::Test {
 protected:
  // create_bundle reports success as an empty string. A failed ASSERT here leaves SetUp early, and
  // GoogleTest then skips the test body, so no test runs against a half-built bundle.
  void SetUp() override {
    dir = fixture::scratch_directory();
    BundleOptions web("desk", "0.9.0", "desk");
    web.options.application_kind = "web-gui";
    web.module(fixture::write_exit_module(dir + "/desk.qbc", "desk", 0));
    web.resource(fixture::write_text_file(dir + "/index.html", "<html></html>"), "web/index.html");
    web.resource(fixture::write_text_file(dir + "/runtime.js", "// runtime"), "web/runtime.js");
    // The entry and runtime settings carry a "resources/" prefix that the names given to
    // resource() do not: web/index.html is added above and referred to here as
    // resources/web/index.html. The verification line shows the longer form.
    web.options.web_entry_resource = "resources/web/index.html";
    web.options.web_runtime_resource = "resources/web/runtime.js";
    web_app = dir + "/desk.qapp";
    ASSERT_EQ(fixture::create_bundle(web, web_app), "");
    // The kind is left unset on purpose here; the refusal test expects such a bundle to be
    // reported as 'console'.
    BundleOptions console("tool", "1.0.0", "tool");
    console.module(fixture::write_exit_module(dir + "/tool.qbc", "tool", 0));
    console_app = dir + "/tool.qapp";
    ASSERT_EQ(fixture::create_bundle(console, console_app), "");
  }

  std::string dir, web_app, console_app;
};

// The fixture creates none of the relative names used here, such as x.qapp, yet the rows expect
// option errors and not open errors. That holds only while the command line is checked in full
// before a bundle is opened.
TEST_F(WebCommand, UsageVersionAndCommandLineErrors) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"web"}, 2, "", kUsage},
      {{"web", "--help"}, 0, kUsage, ""},
      {{"web", "-h"}, 0, kUsage, ""},
      {{"web", "--version"}, 0, "ziruzed web 1.1.0 (Linux x86_64, built with GCC)\n", ""},
      {{"web", "--port", "70000", "x.qapp"}, 2, "", "ziruzed web: invalid numeric value '70000'\n"},
      {{"web", "--port", "-1", "x.qapp"}, 2, "", "ziruzed web: invalid numeric value '-1'\n"},
      {{"web", "--port", "8x", "x.qapp"}, 2, "", "ziruzed web: invalid numeric value '8x'\n"},
      {{"web", "--port", "", "x.qapp"}, 2, "", "ziruzed web: invalid numeric value ''\n"},
      {{"web", "x.qapp", "--timeout-ms", "4294967296"},
       2,
       "",
       "ziruzed web: invalid numeric value '4294967296'\n"},
      {{"web", "x.qapp", "--timeout-ms"}, 2, "", "ziruzed web: --timeout-ms requires a value\n"},
      {{"web", "--port"}, 2, "", "ziruzed web: --port requires a value\n"},
      {{"web", "--frobnicate", "x.qapp"}, 2, "", "ziruzed web: unknown option '--frobnicate'\n"},
      {{"web", "-v"}, 2, "", "ziruzed web: unknown option '-v'\n"},
      {{"web", "a.qapp", "b.qapp"}, 2, "", "ziruzed web: only one application bundle may be supplied\n"},
      {{"web", "--no-url", "--trace"}, 2, "", "ziruzed web: an application.qapp path is required\n"},
      // A bundle path and a web option anywhere hand the whole command line to the web front end.
      {{"verify", "app.qapp", "--trace"},
       2,
       "",
       "ziruzed web: only one application bundle may be supplied\n"},
  };
  // The label is just the last argument, and several rows end in x.qapp; the expected error text
  // tells those apart.
  for (const auto& c : cases) {
    const ProcessResult r = ziruzed(c.arguments);
    const std::string label = c.arguments.back();
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// Failures of the bundle itself end with status 1, unlike the command line errors above, which end
// with 2.
TEST_F(WebCommand, BundlesAreOpenedVerifiedAndMustBeWebGui) {
  const ProcessResult missing = ziruzed({"web", dir + "/missing.qapp"});
  EXPECT_EQ(missing.status, 1);
  // rfind with start position 0 can match only at the front, so this is a "starts with" test. The
  // rest of the message is left open.
  EXPECT_EQ(missing.err.rfind("bundle: error ", 0), 0u) << missing.err;

  const ProcessResult console = ziruzed({"web", console_app, "--no-browser"});
  EXPECT_EQ(console.status, 1);
  EXPECT_EQ(console.err, "ziruzed web: bundle kind is 'console', not 'web-gui'\n");

  // The test opens the bundle itself to learn its bridge version and id, so the expected line
  // needs no fixed values for them.
  fixture::BundleError error;
  fixture::BundlePtr bundle(yl_bundle_open(web_app.c_str(), &error));
  ASSERT_NE(bundle, nullptr) << error.message();
  // yl_bundle_id_hex is given no buffer size, so the array must be long enough for all it writes.
  char id[65] = {};
  yl_bundle_id_hex(bundle.get(), id);
  const std::string verified =
      "Web bundle verification OK: desk 0.9.0 (entry resources/web/index.html, bridge " +
      std::string(yl_bundle_web_bridge_version(bundle.get())) + ", id " + id + ")\n";
  // The three forms must print the same line: path first, options first, and no `web` word at all,
  // where the web option routes the command. The first element names its type because the compiler
  // deduces the list's element type from it; bare braces would give none.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"web", web_app, "--verify"},
                                                    {"web", "--verify", "--port", "0", web_app},
                                                    {web_app, "--verify", "--keep-running"}}) {
    const ProcessResult r = ziruzed(arguments);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, verified);
    EXPECT_EQ(r.err, "");
  }
}

// A run is proved without starting a server: the environment asks for port 70000, the runner
// refuses it, and its message shows that control got that far. The timeout 4294967295 is the
// largest accepted value, one below the one refused in the table. With --port 8080 the
// environment's bad port is still refused, although the option's own value is in range.
TEST_F(WebCommand, RunningHandsTheBundleToTheWebGuiRunner) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"web", web_app},
        {"web", web_app, "--no-browser", "--timeout-ms", "4294967295"},
        {web_app, "--port", "8080"}}) {
    const ProcessResult r = ziruzed(arguments, {"QARVI_WEB_PORT=70000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kPortRefused);
  }
  // The execution limits are read first; a refused setting is a usage error.
  const ProcessResult limits = ziruzed({"web", web_app}, {"QARVI_MAX_STEPS=many"});
  EXPECT_EQ(limits.status, 2);
  EXPECT_EQ(limits.err.rfind("error: QARVI_MAX_STEPS must be ", 0), 0u) << limits.err;
}

}  // namespace
