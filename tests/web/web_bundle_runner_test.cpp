// Web-gui bundles run by ziruzed, reached by a python page (ws_page.py): the form is initialised, a click
// runs its slot and patches the page, the actions a slot queued ride on its answer, a second page finds
// the application as the first left it, a foreign origin is refused, "shutdown" and the last page leaving
// both end the run with status 0; the raw bridge routine answers bundles without forms; and every setting
// and bundle the runner refuses ends the run with its one error line and status 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/process_runner.h"
#include "web/support/probe_process.h"

namespace {

using fixture::ProcessResult;
using web_fixture::ProbeProcess;

const std::string kApp = std::string(QARVI_SOURCE_DIR) + "/tests/web/apps/counter";
const std::string kPage = std::string(QARVI_SOURCE_DIR) + "/src/web/page";

// Settings of the machine that would change a run: the runner's own, and the execution limits.
const std::vector<std::string> kNeutral = {"QARVI_WEB_NO_BROWSER=1",
                                           "YLANG_WEB_NO_BROWSER",
                                           "QARVI_WEB_PRINT_URL",
                                           "YLANG_WEB_PRINT_URL",
                                           "QARVI_WEB_TRACE",
                                           "YLANG_WEB_TRACE",
                                           "QARVI_WEB_PORT",
                                           "YLANG_WEB_PORT",
                                           "QARVI_WEB_TIMEOUT_MS",
                                           "YLANG_WEB_TIMEOUT_MS",
                                           "QARVI_MAX_STEPS",
                                           "YLANG_MAX_STEPS",
                                           "QARVI_WEB_EXIT_ON_DISCONNECT",
                                           "YLANG_WEB_EXIT_ON_DISCONNECT",
                                           "QARVI_MAX_CALL_DEPTH",
                                           "YLANG_MAX_CALL_DEPTH"};

std::vector<std::string> environment(const std::vector<std::string>& changes) {
  std::vector<std::string> settings = kNeutral;
  settings.insert(settings.end(), changes.begin(), changes.end());
  return settings;
}

// The counter application built by qarvic with the project's page, in `dir`.
std::string build_counter(const std::string& dir) {
  const ProcessResult built =
      fixture::run_process(std::string(QARVI_BINARY_DIR) + "/qarvic",
                           {"build", "--bundle", dir + "/counter.qapp", "--kind", "web-gui", "--form",
                            kApp + "/counter.qform", "--web-entry", kPage + "/index.html", "--web-runtime",
                            kPage + "/qarvi_page.js", kApp + "/counter.qarvi", kApp + "/slots.qarvi"});
  EXPECT_EQ(built.status, 0) << built.err;
  return dir + "/counter.qapp";
}

ProcessResult page(const ProbeProcess& app, const std::vector<std::string>& actions) {
  std::vector<std::string> words{std::string(QARVI_SOURCE_DIR) + "/tests/web/ws_page.py",
                                 std::to_string(app.port()), app.token()};
  words.insert(words.end(), actions.begin(), actions.end());
  return fixture::run_process("/usr/bin/python3", words);
}

const std::string kReady = "{\"type\":\"ready\",\"bridge\":\"1.0\",\"application\":\"counter\"}\n";
const std::string kInitialize = "{\"type\":\"form.initialize\",\"sequence\":1}";

std::string click(const std::string& control, int sequence) {
  return "{\"type\":\"form.event\",\"sequence\":" + std::to_string(sequence) +
         ",\"form\":\"Counter\",\"control\":\"" + control + "\",\"event\":\"clicked\"}";
}

std::string count_patch(int sequence, const std::string& text) {
  return "{\"type\":\"form.patch\",\"bridge\":\"1.0\",\"sequence\":" + std::to_string(sequence) +
         ",\"bindingFound\":true,\"invoked\":true,\"cancelled\":false,\"closed\":false,\"patches\":[{\"op\":"
         "\"set\","
         "\"control\":\"countLabel\",\"property\":\"text\",\"value\":\"" +
         text + "\"}],\"variables\":{}}\n";
}

// The lines of a page's output after "ready", with each "form.init" cut after the form's name.
std::string answers(const ProcessResult& result) {
  std::string out;
  size_t start = 0;
  while (start < result.out.size()) {
    size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    std::string line = result.out.substr(start, end - start);
    if (line.rfind("{\"type\":\"form.init\"", 0) == 0) line = line.substr(0, line.find(",\"slotsModule\""));
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

TEST(WebBundleRunner, PagesDriveTheFormAndShareOneApplication) {
  const std::string bundle = build_counter(fixture::scratch_directory());
  ProbeProcess app(fixture::ziruzed_path(), {bundle}, fixture::child_environment(environment({})));
  ASSERT_FALSE(app.url().empty());
  const std::string init =
      "{\"type\":\"form.init\",\"bridge\":\"1.0\",\"sequence\":1,\"form\":{\"name\":\"Counter\"\n";
  // A foreign origin gets no socket, and does not count as a page that left.
  EXPECT_EQ(page(app, {"--origin", "http://evil.example"}).out, "refused 403\n");
  const ProcessResult first = page(app, {kInitialize, click("addButton", 2), click("showButton", 3),
                                         "{\"type\":\"form.snapshot\",\"form\":42,\"sequence\":4}",
                                         "{\"type\":\"form.snapshot\",\"form\":\"Other\",\"sequence\":5}",
                                         "{\"type\":\"form.event\",\"sequence\":-1}"});
  EXPECT_EQ(
      answers(first),
      kReady + init + count_patch(2, "Count 1") +
          "{\"type\":\"form.patch\",\"bridge\":\"1.0\",\"sequence\":3,\"bindingFound\":true,\"invoked\":true,"
          "\"cancelled\":false,\"closed\":false,\"patches\":[],\"variables\":{},\"actions\":[{\"op\":"
          "\"showForm\",\"form\":\"Counter\"},{\"op\":\"hideForm\",\"form\":\"Counter\"}]}\n" +
          "{\"type\":\"form.init\",\"bridge\":\"1.0\",\"sequence\":4,\"form\":{\"name\":\"Counter\"\n"
          "{\"type\":\"form.error\",\"sequence\":5,\"code\":\"YLW8211\",\"message\":\"form 'Other' is not "
          "part "
          "of this application\"}\n"
          "{\"type\":\"form.error\",\"sequence\":0,\"code\":\"YLW8206\",\"message\":\"malformed web form "
          "routing message\"}\n")
      << first.err;
  // A reload: the second page sees the count the first left and goes on from it.
  const ProcessResult second = page(app, {kInitialize, click("addButton", 2), "shutdown"});
  EXPECT_EQ(answers(second), kReady + init + count_patch(2, "Count 2") + "{\"type\":\"shutdown-ack\"}\n");
  EXPECT_NE(second.out.find("\"text\":\"Count 1\""), std::string::npos) << second.out;
  EXPECT_EQ(app.finish(0), 0);
  EXPECT_EQ(app.err(), "");
}

TEST(WebBundleRunner, TheLastPageLeavingEndsTheRunUnlessKeptRunning) {
  const std::string bundle = build_counter(fixture::scratch_directory());
  ProbeProcess ends(fixture::ziruzed_path(), {bundle}, fixture::child_environment(environment({})));
  ASSERT_FALSE(ends.url().empty());
  EXPECT_EQ(answers(page(ends, {kInitialize})),
            kReady +
                "{\"type\":\"form.init\",\"bridge\":\"1.0\",\"sequence\":1,"
                "\"form\":{\"name\":\"Counter\"\n");
  // After the grace period, with no page back, the run ends by itself.
  EXPECT_EQ(ends.finish(0), 0);

  for (const std::vector<std::string>& kept :
       {std::vector<std::string>{"web", bundle, "--keep-running"}, {bundle}}) {
    std::vector<std::string> settings = environment({});
    if (kept.size() == 1) settings.push_back("QARVI_WEB_EXIT_ON_DISCONNECT=0");
    ProbeProcess app(fixture::ziruzed_path(), kept, fixture::child_environment(settings));
    ASSERT_FALSE(app.url().empty());
    EXPECT_EQ(page(app, {kInitialize}).status, 0);
    // Still serving long after the grace period would have ended it: a new page is answered.
    usleep(2500 * 1000);
    EXPECT_EQ(answers(page(app, {"shutdown"})), kReady + "{\"type\":\"shutdown-ack\"}\n");
    EXPECT_EQ(app.finish(0), 0);
  }
}

TEST(WebBundleRunner, TheEnvironmentDecidesTheBrowserAndTheTrace) {
  const std::string dir = fixture::scratch_directory();
  const std::string bundle = build_counter(dir);
  const std::string bin = dir + "/bin";
  mkdir(bin.c_str(), 0755);
  // A browser opener on PATH that leaves the URL it was given beside itself.
  fixture::write_text_file(bin + "/xdg-open",
                           "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$(dirname \"$0\")/url.tmp\"\n"
                           "mv \"$(dirname \"$0\")/url.tmp\" \"$(dirname \"$0\")/url\"\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  const std::string search = "PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  const struct {
    std::vector<std::string> settings;
    bool opened;
  } cases[] = {
      // The legacy name counts when the QARVI_ one is unset, and only then.
      {{"QARVI_WEB_NO_BROWSER", "YLANG_WEB_NO_BROWSER=1", "QARVI_WEB_TRACE=yes"}, false},
      {{"QARVI_WEB_NO_BROWSER=0", "YLANG_WEB_NO_BROWSER=1", "QARVI_WEB_TRACE=yes"}, true},
  };
  for (const auto& c : cases) {
    std::remove((bin + "/url").c_str());
    std::vector<std::string> settings = environment(c.settings);
    settings.push_back(search);
    ProbeProcess app(fixture::ziruzed_path(), {bundle}, fixture::child_environment(settings));
    ASSERT_FALSE(app.url().empty());
    EXPECT_EQ(answers(page(app, {"shutdown"})), kReady + "{\"type\":\"shutdown-ack\"}\n");
    EXPECT_EQ(app.finish(0), 0);
    // The trace says whether the opener was started; one that was gets the launch URL (a bounded wait,
    // since the opener may outlive the run).
    const bool started =
        app.err().find("default browser opened using the platform launcher\n") != std::string::npos;
    EXPECT_EQ(started, c.opened) << app.err();
    std::string url;
    for (int i = 0; c.opened && url.empty() && i < 500; ++i) {
      std::ifstream(bin + "/url") >> url;
      if (url.empty()) usleep(10 * 1000);
    }
    EXPECT_EQ(url, c.opened ? app.url() : "") << c.settings[0];
    // The form runtime traces with the web configuration's switch.
    EXPECT_NE(app.err().find("[qarvi-web-form] created form Counter with 11 controls"), std::string::npos)
        << app.err();
  }
}

// One compiled form of a bundle: its source (slots module "counter.slots") and its path below
// "resources/".
struct FormFile {
  std::string source;
  std::string bundle_path;
};

// A web-gui bundle of one module `desk` (Qarvi `source`); `bridge` names its raw bridge routine. With
// `forms` it has a form runtime whose main form is `main_form`, held by the first of them.
std::string desk_bundle(const std::string& dir, const std::string& name, const std::string& source,
                        const std::string& bridge = "", const std::vector<FormFile>& forms = {},
                        const std::string& main_form = "Counter") {
  fixture::BundleOptions options("desk", "0.9.0", "desk");
  options.options.application_kind = "web-gui";
  options.module(fixture::write_source_module(dir + "/" + name + ".qbc", source));
  options.resource(kPage + "/index.html", "web/index.html");
  options.resource(kPage + "/qarvi_page.js", "web/qarvi_page.js");
  options.options.web_entry_resource = "resources/web/index.html";
  options.options.web_runtime_resource = "resources/web/qarvi_page.js";
  if (!bridge.empty()) {
    options.options.web_bridge_module = "desk";
    options.options.web_bridge_routine = options.keep(bridge);
  }
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string stem = dir + "/" + name + "_form" + std::to_string(i);
    fixture::write_text_file(stem + ".qform", forms[i].source);
    const ProcessResult compiled =
        fixture::run_process(std::string(QARVI_BINARY_DIR) + "/qarvic",
                             {"form", "-o", stem + ".qres", "--module", dir + "/slots.qbc", stem + ".qform",
                              kApp + "/slots.qarvi"});
    EXPECT_EQ(compiled.status, 0) << compiled.err;
    options.resource(stem + ".qres", forms[i].bundle_path);
  }
  if (!forms.empty()) {
    options.module(dir + "/slots.qbc");
    options.options.web_main_form = options.keep(main_form);
    options.options.web_main_resource = options.keep("resources/" + forms[0].bundle_path);
    options.options.web_slots_module = "counter.slots";
    options.options.web_form_bridge_version = "1.0";
  }
  const std::string path = dir + "/" + name + ".qapp";
  EXPECT_EQ(fixture::create_bundle(options, path), "");
  return path;
}

// A form named `name` whose root sets `root_properties` (JSON members) over one control `child`.
std::string form_source(const std::string& name, const std::string& root_properties,
                        const std::string& child) {
  return "{\"formatVersion\": 1, \"name\": \"" + name +
         "\", \"slotsModule\": \"counter.slots\", \"id\": \"root\", \"type\": \"Window\", "
         "\"properties\": {" +
         root_properties + "}, \"children\": [" + child + "]}";
}

const std::string kMain = "MODULE desk\nFUNCTION Main()\n  RETURN 0\nENDFUNC\n";

TEST(WebBundleRunner, RefusedSettingsAndBundlesEndTheRunWithOneLine) {
  const std::string dir = fixture::scratch_directory();
  const std::string counter = build_counter(dir);
  const std::string three = desk_bundle(dir, "three", "MODULE desk\nFUNCTION Main()\n  RETURN 3\nENDFUNC\n");
  const std::string raising = desk_bundle(
      dir, "raising", "MODULE desk\nFUNCTION Main()\n  LOCAL z\n  z = 0\n  RETURN 1 / z\nENDFUNC\n");
  const std::string two_parameters = desk_bundle(
      dir, "two", kMain + "EXPORT FUNCTION OnMessage\nFUNCTION OnMessage(a, b)\n  RETURN a\nENDFUNC\n",
      "OnMessage");
  const std::string missing_bridge = desk_bundle(dir, "missing", kMain, "OnMessage");
  const std::string button = "{\"id\": \"go\", \"type\": \"Button\"}";
  const std::string counter_form = form_source("Counter", "", button);
  const std::string side =
      form_source("Side", "\"formKind\": \"subform\", \"hostControl\": \"slot\"", button);
  // A form outside "resources/web/forms/" is not one the runner opens.
  const std::string stray_form = desk_bundle(dir, "stray", kMain, "", {{counter_form, "web/Counter.qres"}});
  const std::string twice = desk_bundle(
      dir, "twice", kMain, "", {{counter_form, "web/forms/a.qres"}, {counter_form, "web/forms/b.qres"}});
  const std::string subform_main =
      desk_bundle(dir, "subform_main", kMain, "", {{side, "web/forms/side.qres"}}, "Side");
  const std::string no_host = desk_bundle(
      dir, "no_host", kMain, "", {{counter_form, "web/forms/main.qres"}, {side, "web/forms/side.qres"}});
  const std::string panel_host = desk_bundle(
      dir, "panel_host", kMain, "",
      {{form_source("Counter", "", "{\"id\": \"slot\", \"type\": \"Panel\"}"), "web/forms/main.qres"},
       {side, "web/forms/side.qres"}});
  const std::string prefix = "web: error ";
  const struct {
    std::string bundle;
    std::vector<std::string> settings;
    int status;
    std::string err;  // the whole standard error, or its beginning when it ends in "..."
  } cases[] = {
      {counter, {"QARVI_WEB_PORT=70000"}, 1, "YLW8001: QARVI_WEB_PORT must be between 0 and 65535\n"},
      {counter, {"QARVI_WEB_PORT=8x"}, 1, "YLW8001: QARVI_WEB_PORT must be between 0 and 65535\n"},
      {counter, {"YLANG_WEB_PORT=-1"}, 1, "YLW8001: QARVI_WEB_PORT must be between 0 and 65535\n"},
      {counter, {"QARVI_WEB_TIMEOUT_MS=4294967296"}, 1, "YLW8001: QARVI_WEB_TIMEOUT_MS is invalid\n"},
      {counter, {"QARVI_WEB_TRACE=TRUE"}, 1, "YLW8001: QARVI_WEB_TRACE has invalid boolean value 'TRUE'\n"},
      {counter,
       {"YLANG_WEB_NO_BROWSER=maybe", "QARVI_WEB_NO_BROWSER"},
       1,
       "YLW8001: QARVI_WEB_NO_BROWSER has invalid boolean value 'maybe'\n"},
      {three, {"QARVI_WEB_TRACE=true"}, 3, ""},
      {raising, {}, 1, "YLW8009: web application entry failed: ..."},
      {two_parameters, {}, 1, "YLW8009: web bridge routine must accept exactly one STRING argument\n"},
      {missing_bridge, {}, 1, "YLW8009: cannot resolve web bridge desk::OnMessage: ..."},
      {stray_form, {}, 1, "YLW8011: web form application contains no compiled forms\n"},
      {twice, {}, 1, "YLW8011: duplicate web form name 'Counter'\n"},
      {subform_main, {}, 1, "YLW8011: web main form 'Side' cannot be an embedded subform\n"},
      {no_host,
       {},
       1,
       "YLW8011: subform 'Side' requires SubFormHost control 'slot' in main form 'Counter'\n"},
      {panel_host,
       {},
       1,
       "YLW8011: subform 'Side' requires SubFormHost control 'slot' in main form 'Counter'\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r =
        fixture::run_process(fixture::ziruzed_path(), {c.bundle}, environment(c.settings));
    const std::string label = c.bundle + " " + (c.settings.empty() ? "" : c.settings[0]);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, "") << label;
    const std::string expected = c.err.empty() ? "" : prefix + c.err;
    if (expected.ends_with("...")) {
      EXPECT_EQ(r.err.rfind(expected.substr(0, expected.size() - 3), 0), 0u) << label << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, expected) << label;
    }
  }
}

TEST(WebBundleRunner, TheRawBridgeRoutineAnswersABundleWithoutForms) {
  const std::string dir = fixture::scratch_directory();
  const std::string bundle = desk_bundle(
      dir, "bridge",
      kMain +
          "EXPORT FUNCTION OnMessage\nFUNCTION OnMessage(text)\n  LOCAL z\n  z = 0\n  IF text == \"boom\"\n"
          "    RETURN 1 / z\n  ENDIF\n  RETURN \"echo:\" + text\nENDFUNC\n",
      "OnMessage");
  ProbeProcess app(fixture::ziruzed_path(), {"web", bundle, "--keep-running"},
                   fixture::child_environment(environment({})));
  ASSERT_FALSE(app.url().empty());
  const ProcessResult talk = page(app, {"hello", "boom", "shutdown"});
  const std::string ready = "{\"type\":\"ready\",\"bridge\":\"1.0\",\"application\":\"desk\"}\n";
  EXPECT_EQ(talk.out.substr(0, talk.out.find("{\"type\":\"error\"")), ready + "echo:hello\n") << talk.out;
  // A routine that fails is answered with its error, and the page stays connected.
  EXPECT_NE(talk.out.find("\n{\"type\":\"error\",\"code\":\"YLVS7011\",\"message\":\""), std::string::npos)
      << talk.out;
  EXPECT_TRUE(talk.out.ends_with("{\"type\":\"shutdown-ack\"}\n")) << talk.out;
  EXPECT_EQ(app.finish(0), 0);
}

}  // namespace
