// End-to-end tests of bundles on the ziruzed command line: running console bundles (with program
// arguments, through the aliases), the verification and description lines, the platform check, the
// service autostart resource, and the bundle kinds whose hosts this build does not have.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/bundle_launch.h"
#include "forms/form_resource.h"
#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

using fixture::BundleOptions;
using fixture::ProcessResult;

// Bare names with no "=value" part, handed to each ziruzed run. The tests compare exact output and
// exit codes, which limits or tracing set in the surrounding shell could change.
const std::vector<std::string> kNeutralEnvironment = {"QARVI_MAX_STEPS", "YLANG_MAX_STEPS",
                                                      "QARVI_MAX_CALL_DEPTH", "YLANG_MAX_CALL_DEPTH",
                                                      "QARVI_TRACE_CALLS"};

// The neutral names go in front and the caller's entries after them. LimitsComeFromTheEnvironment
// relies on this order: its "QARVI_MAX_STEPS=1" has to take effect although the bare name is also
// in the list.
ProcessResult ziruzed(const std::vector<std::string>& arguments, std::vector<std::string> environment = {}) {
  environment.insert(environment.begin(), kNeutralEnvironment.begin(), kNeutralEnvironment.end());
  return fixture::run_process(fixture::ziruzed_path(), arguments, environment);
}

// Reads the id through the library, not from printed output, so the expected lines do not depend
// on the command being tested. EXPECT is used because an ASSERT macro needs a function returning
// void.
std::string bundle_id(const std::string& path) {
  fixture::BundleError error;
  fixture::BundlePtr bundle(yl_bundle_open(path.c_str(), &error));
  EXPECT_NE(bundle, nullptr) << error.message();
  // Room for 64 hexadecimal digits and the closing NUL.
  char id[65] = {};
  yl_bundle_id_hex(bundle.get(), id);
  return id;
}

// Builds bundles in a scratch folder for ziruzed to open. Each helper writes its inputs there,
// creates "<name>.qapp" and returns the full path. Calling a helper again with the same name
// replaces the earlier bundle.
class BundleLaunch : public testing::Test {
 protected:
  void SetUp() override { dir = fixture::scratch_directory(); }

  // A console bundle "shop" 2.1.0 whose entry module runs `source`.
  std::string console_bundle(const std::string& name, const std::string& source,
                             const std::vector<std::pair<std::string, std::string>>& resources = {}) {
    BundleOptions options("shop", "2.1.0", "shop");
    // The module file carries the bundle's name, so bundles with different names in one test keep
    // separate modules.
    options.module(fixture::write_source_module(dir + "/" + name + ".qbc", source));
    for (const auto& [text, bundle_path] : resources) {
      // Each pair holds the text and then the path inside the bundle. The counter gives every
      // resource its own file on disk, such as "app.0" and "app.1", even when one bundle has
      // several.
      options.resource(fixture::write_text_file(dir + "/" + name + "." + std::to_string(counter++), text),
                       bundle_path);
    }
    std::string path = dir + "/" + name + ".qapp";
    // create_bundle returns the error text, and an empty string means success, so a failure shows
    // its reason in the test output.
    EXPECT_EQ(fixture::create_bundle(options, path), "");
    return path;
  }

  // The entry prints "shop opens" and returns the given code. Tests use the line as proof that the
  // entry ran: where a bundle must be refused before running, they expect empty output.
  std::string exit_bundle(const std::string& name, int exit_code,
                          const std::vector<std::pair<std::string, std::string>>& resources = {}) {
    return console_bundle(name,
                          "MODULE shop VERSION \"2.1.0\"\nFUNCTION Main()\n  ? \"shop opens\"\n  RETURN " +
                              std::to_string(exit_code) + "\nENDFUNC\n",
                          resources);
  }

  // A web-gui bundle without a form runtime; `bridge` adds a raw bridge.
  std::string web_bundle(const std::string& name, bool bridge,
                         const std::vector<std::pair<std::string, std::string>>& resources = {}) {
    // The module, page and script have fixed file names. Repeated calls in one test rewrite them
    // with the same content.
    BundleOptions options("desk", "0.9.0", "desk");
    options.options.application_kind = "web-gui";
    options.module(fixture::write_exit_module(dir + "/desk.qbc", "desk", 0));
    options.resource(fixture::write_text_file(dir + "/index.html", "<html></html>"), "web/index.html");
    options.resource(fixture::write_text_file(dir + "/runtime.js", "// runtime"), "web/runtime.js");
    for (const auto& [text, bundle_path] : resources) {
      // Every extra resource goes to the same file name, unlike in console_bundle. Callers pass
      // one at most.
      options.resource(fixture::write_text_file(dir + "/" + name + ".extra", text), bundle_path);
    }
    // The manifest names a resource by its full path in the bundle, so "web/index.html" added
    // above becomes "resources/web/index.html" here.
    options.options.web_entry_resource = "resources/web/index.html";
    options.options.web_runtime_resource = "resources/web/runtime.js";
    // No browser is to be opened by a test run. The description shows this as "web open browser:
    // no".
    options.options.web_open_browser = 0;
    if (bridge) {
      options.options.web_bridge_module = "desk";
      options.options.web_bridge_routine = "OnMessage";
    }
    std::string path = dir + "/" + name + ".qapp";
    EXPECT_EQ(fixture::create_bundle(options, path), "");
    return path;
  }

  std::string dir;
  // Counts the resource files written by console_bundle. It is not reset between bundles of one
  // test.
  int counter = 0;
};

// Four command lines must behave alike. Arguments after the bundle belong to the program, so in
// {app, "verify"} the word is not a command and the entry still runs.
TEST_F(BundleLaunch, ConsoleBundleRunsWithItsOutputAndExitCode) {
  std::string app = exit_bundle("app", 3);
  // Without the .qapp ending the file is run through an explicit --bundle.
  std::rename(exit_bundle("copy", 3).c_str(), (dir + "/copy.bin").c_str());
  const std::vector<std::vector<std::string>> runs = {
      {app}, {app, "a", "b"}, {app, "verify"}, {"--bundle", dir + "/copy.bin"}};
  for (const auto& arguments : runs) {
    ProcessResult r = ziruzed(arguments);
    // The number of arguments helps to tell which command line failed.
    EXPECT_EQ(r.status, 3) << arguments.size() << " " << r.err;
    EXPECT_EQ(r.out, "shop opens\n");
    EXPECT_EQ(r.err, "");
  }
}

// The texts are compared in full, so a changed label, order or space fails here. The bundle holds
// a single module, hence "entries: 1".
TEST_F(BundleLaunch, VerifyAndInfoPrintTheirLines) {
  std::string app = exit_bundle("app", 0);
  std::string id = bundle_id(app);
  std::string verified = "Bundle verification OK: shop 2.1.0 (entry shop::Main, id " + id + ")\n";
  std::string info =
      "Qarvi application bundle shop 2.1.0\n"
      "  kind: console\n"
      "  entry: shop::Main\n"
      "  target: linux-x86_64\n"
      "  portable bytecode application: yes\n"
      "  runnable on this host: yes\n"
      "  entries: 1\n"
      "  id: " +
      id + "\n";
  // Verification has three spellings and the description two. Each must give the same text as the
  // others of its group.
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{"verify", app}, verified}, {{"--verify", app}, verified},  {{"--verify-bundle", app}, verified},
      {{"info", app}, info},       {{"--bundle-info", app}, info},
  };
  for (const Case& c : cases) {
    ProcessResult r = ziruzed(c.arguments);
    EXPECT_EQ(r.status, 0) << c.arguments[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.arguments[0];
    EXPECT_EQ(r.err, "") << c.arguments[0];
  }
}

// The three entries are the module and the two web resources. The id line stands between the
// common lines and the web lines and differs from bundle to bundle, so the expected text is put
// together from parts.
TEST_F(BundleLaunch, WebGuiBundlesAreDescribedAndRunByTheWebRunner) {
  std::string plain = web_bundle("plain", false);
  std::string base_lines =
      "Qarvi application bundle desk 0.9.0\n"
      "  kind: web-gui\n"
      "  entry: desk::Main\n"
      "  target: linux-x86_64\n"
      "  portable bytecode application: yes\n"
      "  runnable on this host: yes\n"
      "  entries: 3\n";
  std::string web_lines =
      "  web entry resource: resources/web/index.html\n"
      "  web runtime resource: resources/web/runtime.js\n"
      "  web launch mode: browser\n"
      "  web open browser: no\n"
      "  web exit on disconnect: yes\n";
  EXPECT_EQ(ziruzed({"info", plain}).out, base_lines + "  id: " + bundle_id(plain) + "\n" + web_lines);
  std::string bridged = web_bundle("bridged", true);
  // A raw bridge adds one line at the end. The entry count stays at 3, because the bridge is named
  // in the manifest and brings no file.
  EXPECT_EQ(ziruzed({"info", bridged}).out, base_lines + "  id: " + bundle_id(bridged) + "\n" + web_lines +
                                                "  web raw bridge: desk::OnMessage (ABI 1.0)\n");

  // Running hands the bundle to the web-gui runner, which here refuses its port setting.
  const std::string refused = "web: error YLW8001: QARVI_WEB_PORT must be between 0 and 65535\n";
  // Port 70000 is above 65535, so the runner stops with an error and the test does not have to end
  // a running server. The error also shows that the bundle reached the runner.
  ProcessResult run = ziruzed({plain}, {"QARVI_WEB_PORT=70000"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, refused);
  // No port is set here, so the refusal has to come from the extra argument. It gives status 2,
  // where the runner's own error gave 1.
  ProcessResult with_arguments = ziruzed({plain, "a"});
  EXPECT_EQ(with_arguments.status, 2);
  EXPECT_EQ(with_arguments.err,
            "ziruzed: application arguments are supported for console .qapp applications\n");
  // A web option anywhere hands the whole command line to the web front end.
  EXPECT_EQ(ziruzed({"--trace", plain}, {"QARVI_WEB_PORT=70000"}).err, refused);
}

// Lets a bundle be created around a form resource that the real form layer would refuse.
bool accept_any_form(const char*, const uint8_t*, size_t, YLBundleFormCheck* out) {
  // The bytes are not looked at. The names equal the gui_main_form option and the descriptor lines
  // used in the test below. Both are fresh heap copies that this function does not free.
  out->name = strdup("OrderForm");
  out->slots_module = strdup("shop.slots");
  return true;
}

// Makes one bundle around a good form and one around a damaged form, then has ziruzed verify both
// and run the good one.
TEST_F(BundleLaunch, GuiBundlesCheckTheirMainFormOnVerifyAndRun) {
  std::string form = dir + "/order.qres";
  ProcessResult made = fixture::run_process(
      "/usr/bin/python3", {std::string(QARVI_SOURCE_DIR) + "/tests/forms/independent_qres_writer.py", form});
  // Everything after this needs the form file, so a failed script ends the test here.
  ASSERT_EQ(made.status, 0) << made.err;
  std::string corrupt_form = dir + "/corrupt.qres";
  std::ifstream in(form, std::ios::binary);
  // The parentheses around the first iterator matter: without them the line would declare a
  // function instead of reading the file.
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Flips the lowest bit of one byte. The length stays the same, and a single changed bit always
  // changes a CRC-32, so the stored checksum can no longer match. The cast is needed because ^
  // works on int.
  image[130] = static_cast<char>(image[130] ^ 1);
  fixture::write_text_file(corrupt_form, image);
  // Both bundles differ only in their form file. The descriptor repeats the name, version, main
  // form and backend set in the options, so a change to one of these has to be made in both
  // places.
  auto gui_bundle = [&](const std::string& name, const std::string& resource) {
    BundleOptions options("Shop", "1.0.0", "shop");
    options.options.application_kind = "gui";
    options.options.gui_main_form = "OrderForm";
    options.options.gui_main_resource = "resources/gui/main.qres";
    options.options.gui_descriptor_resource = "resources/gui/app.desc";
    options.options.gui_backend = "headless";
    options.module(fixture::write_exit_module(dir + "/shop.qbc", "shop", 0));
    options.resource(resource, "gui/main.qres");
    options.resource(
        fixture::write_text_file(dir + "/app.desc",
                                 "YLANG-GUI-APPLICATION 1.0\napplication=Shop\nversion=1.0.0\n"
                                 "main-form=OrderForm\nslots-module=shop.slots\nbackend=headless\n"
                                 "headless-fallback=false\ntrace-events=false\n"),
        "gui/app.desc");
    std::string path = dir + "/" + name + ".qapp";
    EXPECT_EQ(fixture::create_bundle(options, path), "");
    return path;
  };
  // Installing a checker returns the one before it. It is saved before the form layer installs its
  // own, so that it can be put back for other tests in the same process.
  YLBundleFormChecker previous = yl_bundle_form_checker_install(nullptr);
  yl_form_resource_services_install();  // creation checks the form as ziruzed does
  std::string good = gui_bundle("good", form);
  // The real checker would refuse the damaged form at creation, and there would be no file left
  // for ziruzed to refuse.
  yl_bundle_form_checker_install(accept_any_form);
  std::string corrupt = gui_bundle("corrupt", corrupt_form);
  // From here on the tests use ziruzed, a separate process that the checkers installed above do
  // not reach.
  yl_bundle_form_checker_install(previous);

  EXPECT_EQ(ziruzed({"verify", good}).status, 0);
  // Passing verification does not mean that the form can be shown: this run gets past the form
  // check and stops at a control.
  ProcessResult run = ziruzed({good});
  EXPECT_EQ(run.status, 1);
  // The runner reaches the form, whose DatePicker only the web-gui backend draws.
  EXPECT_EQ(run.err,
            "gui: error YLG8008: DatePicker requires the browser web-gui backend; retained native GUI is "
            "unsupported\n");
  ProcessResult refused = ziruzed({"verify", corrupt});
  EXPECT_EQ(refused.status, 1);
  // Searches for the message inside the error text, so what surrounds it may change without
  // failing this test.
  EXPECT_NE(refused.err.find(
                "invalid GUI main form resource 'resources/gui/main.qres': form resource payload CRC-32 "
                "mismatch"),
            std::string::npos)
      << refused.err;
}

// Only the operating system is changed. The architecture keeps its default, which is why the
// message says windows-x86_64.
TEST_F(BundleLaunch, ForeignTargetIsDescribedButNotRun) {
  BundleOptions options("tool", "1.0.0", "tool");
  options.options.target_os = "windows";
  options.module(fixture::write_exit_module(dir + "/tool.qbc", "tool", 0));
  // Two bytes are enough for the library file, since this bundle is described but not run.
  options.native_file(fixture::write_text_file(dir + "/tool.dll", "MZ"), "tool.dll");
  std::string app = dir + "/tool.qapp";
  ASSERT_EQ(fixture::create_bundle(options, app), "");
  ProcessResult r = ziruzed({app});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ziruzed: application target windows-x86_64 is not runnable on linux-x86_64\n");
  ProcessResult info = ziruzed({"info", app});
  // Describing a bundle for another platform is not an error: the status is 0 and the text says
  // that it cannot run here.
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("  portable bytecode application: no\n  runnable on this host: no\n"),
            std::string::npos)
      << info.out;
}

// Covers an error inside the program, a file that does not exist and a setup step that fails
// before the program starts.
TEST_F(BundleLaunch, FailuresPrintTheBundleError) {
  std::string failing =
      console_bundle("failing",
                     "MODULE shop VERSION \"2.1.0\"\nFUNCTION Main()\n  LOCAL zero\n  zero = 0\n"
                     "  RETURN 1 / zero\nENDFUNC\n");
  ProcessResult r = ziruzed({failing});
  EXPECT_EQ(r.status, 1);
  // The runtime error YLR3005 appears inside the bundle error YLBND9008, so both codes reach the
  // user.
  EXPECT_EQ(r.err, "bundle: error YLBND9008: application entry failed: YLR3005: division by zero\n");

  ProcessResult missing = ziruzed({"verify", dir + "/none.qapp"});
  EXPECT_EQ(missing.status, 1);
  // Compares only the beginning up to the error code, leaving the wording after it free.
  EXPECT_EQ(missing.err.rfind("bundle: error YLA8002: ", 0), 0u) << missing.err;

  // A bundle that carries database declarations needs the environment file beside it.
  std::string databases = exit_bundle("databases", 0, {{"[components]\n", "database/components.conf"}});
  // The two names are given without a value, and the test writes no db_env.conf beside the bundle,
  // so neither source of the configuration is there.
  ProcessResult declared = ziruzed({databases}, {"QARVI_DB_ENV", "YLANG_DB_ENV"});
  EXPECT_EQ(declared.status, 1);
  // Without "shop opens" in the output, the databases must have been set up before the entry ran.
  EXPECT_EQ(declared.out, "");
  EXPECT_EQ(
      declared.err,
      "bundle: error QDB4002: cannot initialize application databases: I/O error; check QARVI_DB_ENV or "
      "db_env.conf beside the application\n");
}

// A value that is not a number is refused as a usage error with status 2. The valid value 1 is
// accepted, but the program needs more than one step, so it fails while running with status 1.
TEST_F(BundleLaunch, LimitsComeFromTheEnvironment) {
  std::string app = exit_bundle("app", 0);
  ProcessResult refused = ziruzed({app}, {"QARVI_MAX_STEPS=lots"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "error: QARVI_MAX_STEPS must be 0 (unlimited) or a positive integer\n");
  ProcessResult limited = ziruzed({app}, {"QARVI_MAX_STEPS=1"});
  EXPECT_EQ(limited.status, 1);
  EXPECT_NE(limited.err.find("YLR3007"), std::string::npos) << limited.err;
}

// All the refusals share this one message, so the label of a case, and not the error text, tells
// which rule failed.
const char* const kInvalidService =
    "ziruzed: invalid service/autostart.conf; a console .qapp requires one [service] section, state_id and a "
    "config_file basename\n";

TEST_F(BundleLaunch, ServiceAutostartResourceRules) {
  // This text is 52 bytes long. The size cases fill it up with "#", which adds one comment line:
  // 4045 characters make 4097 bytes and 4044 make 4096, so only the size can decide.
  const std::string valid = "[service]\nstate_id = shop\nconfig_file = server.conf\n";
  // Each text breaks one rule or leaves out something required. The long value is "s" and 128 more
  // letters, 129 bytes in all. The NUL is added as a character, because inside the literal it
  // would end the string early.
  struct Case {
    const char* label;
    std::string text;
  } refused[] = {
      {"key before section", "state_id = shop\n[service]\nconfig_file = server.conf\n"},
      {"second section", "[service]\nstate_id = shop\n[service]\nconfig_file = server.conf\n"},
      {"repeated key", "[service]\nstate_id = shop\nstate_id = shop\nconfig_file = server.conf\n"},
      {"state id starts with a digit", "[service]\nstate_id = 1shop\nconfig_file = server.conf\n"},
      {"state id with two dots", "[service]\nstate_id = sh..op\nconfig_file = server.conf\n"},
      {"slash in the file name", "[service]\nstate_id = shop\nconfig_file = conf/server.conf\n"},
      {"value of 129 bytes",
       "[service]\nstate_id = s" + std::string(128, 'x') + "\nconfig_file = server.conf\n"},
      {"empty value", "[service]\nstate_id =\nconfig_file = server.conf\n"},
      {"other key", "[service]\nstate_id = shop\nconfig_file = server.conf\nport = 80\n"},
      {"line without equals", "[service]\nstate_id = shop\nconfig_file = server.conf\nlisten\n"},
      {"missing key", "[service]\nstate_id = shop\n"},
      {"no section", "# only a comment\n"},
      {"empty", ""},
      {"NUL byte", std::string("[service]\nstate_id = shop") + '\0' + "\nconfig_file = server.conf\n"},
      {"4097 bytes", valid + std::string(4097 - valid.size(), '#')},
  };
  // Every pass rewrites refused.qapp. Its entry would print a line and return 0, so empty output
  // with status 1 shows that the resource is checked before the entry runs.
  for (const Case& c : refused) {
    std::string app = exit_bundle("refused", 0, {{c.text, "service/autostart.conf"}});
    ProcessResult r = ziruzed({app});
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.out, "") << c.label << ": nothing runs";
    EXPECT_EQ(r.err, kInvalidService) << c.label;
  }
  // A resource of 4096 bytes is still within the limit.
  std::string longest =
      exit_bundle("longest", 7, {{valid + std::string(4096 - valid.size(), '#'), "service/autostart.conf"}});
  // Status 7 is the entry's own code, so the resource was accepted. A nonzero code also keeps the
  // run from going on to the server.
  EXPECT_EQ(ziruzed({longest}).status, 7);
}

// The exit code of the entry decides what follows: 3 ends the run with that code, while 0 goes on
// to the server.
TEST_F(BundleLaunch, ServiceBundleServesOnlyAfterASuccessfulEntry) {
  // Windows line endings and a ";" comment are accepted as well. If "\r" stayed in the value, the
  // directory and file names expected below would not match.
  std::string resource =
      "[service]\r\nstate_id = shop\r\nconfig_file = server.conf\r\n; trailing comment\r\n";
  // Keeps the service's state inside the scratch folder. The path is absolute; a relative one is
  // refused further down.
  const std::vector<std::string> data_home = {"QARVI_APP_DATA_HOME=" + dir + "/data"};
  ProcessResult failed_entry =
      ziruzed({exit_bundle("three", 3, {{resource, "service/autostart.conf"}})}, data_home);
  EXPECT_EQ(failed_entry.status, 3) << failed_entry.err;
  EXPECT_EQ(failed_entry.out, "shop opens\n");
  EXPECT_EQ(failed_entry.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir + "/data/shop")) << "no state directory before the entry succeeds";

  // After a successful entry the service's private state directory is made for the backend server.
  std::string zero = exit_bundle("zero", 0, {{resource, "service/autostart.conf"}});
  // The state directory is new and has no server.conf, so the server stops at once with an error
  // and the test does not hang. The path in the message shows both settings at work: state_id
  // names the directory and config_file the file in it.
  ProcessResult prepared = ziruzed({zero}, data_home);
  EXPECT_EQ(prepared.status, 1);
  EXPECT_EQ(prepared.out, "shop opens\n");
  // The bundle continues as the backend server, whose configuration lives in that directory.
  EXPECT_EQ(prepared.err, "qarvi backend: cannot open backend configuration '" + dir +
                              "/data/shop/server.conf': No such file or directory [QBE1501] (native 2)\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/data/shop"));
  // The same bundle got as far as the server above, so the relative data path is what makes this
  // run fail.
  ProcessResult no_state = ziruzed({zero}, {"QARVI_APP_DATA_HOME=relative/data"});
  EXPECT_EQ(no_state.status, 1);
  EXPECT_EQ(no_state.err,
            "ziruzed: cannot open the private service state directory; check application data directory "
            "permissions\n");

  // The resource needs a console bundle opened from a ".qapp" or ".yapp" file.
  std::string renamed = dir + "/zero.bin";
  // Only the file name changes. ConsoleBundleRunsWithItsOutputAndExitCode runs a ".bin" bundle
  // through --bundle, so it is the service resource that makes the ending matter.
  std::rename((dir + "/zero.qapp").c_str(), renamed.c_str());
  EXPECT_EQ(ziruzed({"--bundle", renamed}).err, kInvalidService);
  EXPECT_EQ(ziruzed({web_bundle("web", false, {{resource, "service/autostart.conf"}})}).err, kInvalidService);
}

// Tests the two helpers directly, including inputs that are hard to reach through a bundle, such
// as a null name.
TEST(ServiceNames, TrimAndSafeNames) {
  // A writable array, not a literal. Space, tab, vertical tab, form feed and both line-end
  // characters must all be removed, at either end.
  char text[] = " \t\v\f\r\nstate_id \r\n";
  EXPECT_STREQ(qarvi::cli::service_trim(text), "state_id");
  char blank[] = " \t ";
  // Text of blanks alone gives an empty string, not null.
  EXPECT_STREQ(qarvi::cli::service_trim(blank), "");
  // A name may start with a letter, digit or underscore. The state_id setting is stricter:
  // "9lives" passes here, while the resource test refuses "1shop".
  for (const char* name : {"shop", "_x", "9lives", "my.app-2_x", "a"})
    EXPECT_TRUE(qarvi::cli::service_safe_name(name)) << name;
  // The limit is 128 bytes: this name just fits, and the one with 129 is refused below.
  std::string longest(128, 'a');
  EXPECT_TRUE(qarvi::cli::service_safe_name(longest.c_str()));
  std::string too_long(129, 'a');
  // "-" and "." are fine inside a name but not at its start. The accented letter is given as its
  // two UTF-8 bytes, so bytes outside ASCII are refused too.
  for (const char* name : {"", "-x", ".x", "a/b", "a b", "caf\xc3\xa9", too_long.c_str()})
    EXPECT_FALSE(qarvi::cli::service_safe_name(name)) << name;
  // Null is answered with false, so a caller need not test for it first.
  EXPECT_FALSE(qarvi::cli::service_safe_name(nullptr));
}

}  // namespace
