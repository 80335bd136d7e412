// Gui bundles run through "ziruzed app.qapp": the entry routine first, then the main form on the backend
// that the manifest and the environment choose, and every refusal as one error line with status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containers/bundle.h"
#include "forms/form_resource.h"
#include "forms/gui_schema.h"
#include "gui/gui_bundle_runner.h"
#include "gui/support/gui_fixture.h"
#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

using namespace gui_test;

// The fixture writes a slots module and a form resource into a scratch directory, and bundle packs
// them with an entry module and a descriptor into an application file. The first test runs such
// files in a child process and compares exit status, standard output and standard error. The
// second opens one in this process and calls yl_gui_bundle_run directly, to reach arguments that
// the command line does not pass. The names listed here go into each child's environment settings
// ahead of a case's own, so the machine's settings do not decide the outcome.
const std::vector<std::string> kNeutralEnvironment = {"QARVI_MAX_STEPS",
                                                      "YLANG_MAX_STEPS",
                                                      "QARVI_MAX_CALL_DEPTH",
                                                      "YLANG_MAX_CALL_DEPTH",
                                                      "QARVI_GUI_BACKEND",
                                                      "YLANG_GUI_BACKEND",
                                                      "QARVI_GUI_HEADLESS_FALLBACK",
                                                      "YLANG_GUI_HEADLESS_FALLBACK",
                                                      "QARVI_GUI_TRACE",
                                                      "YLANG_GUI_TRACE",
                                                      "DISPLAY"};

// Holds only paths: the compiled slots module and the form image are written once per test and
// shared by all bundles that the test builds.
class GuiBundleRunner : public ::testing::Test {
 protected:
  // The scratch directory must come first, since every other path is built from it.
  void SetUp() override {
    dir = fixture::scratch_directory();
    yl_form_resource_services_install();
    slots = fixture::write_source_module(dir + "/slots.qbc", slots_source());
    // The form has a single window with loaded bound to a slot, so a run that reaches the form
    // yields one known event line when tracing is on.
    const std::vector<uint8_t> image =
        form_image({{"mainWindow", YL_GUI_TYPE_WINDOW, -1, {}, {{"loaded", "OnEvent"}}}});
    form = fixture::write_text_file(dir + "/main.qres", std::string(image.begin(), image.end()));
  }

  // A gui bundle named `name` whose entry routine is `entry` (a module "app"), declaring `backend`.
  std::string bundle(const std::string& name, const std::string& entry, const std::string& backend,
                     const std::string& main_form = "Main") {
    fixture::BundleOptions options("Shop", "1.0.0", "app");
    options.options.application_kind = "gui";
    // Literals last for the whole program and are assigned directly, while strings that arrive as
    // arguments go through options.keep.
    options.options.gui_main_form = options.keep(main_form);
    options.options.gui_main_resource = "resources/gui/main.qres";
    options.options.gui_descriptor_resource = "resources/gui/app.desc";
    options.options.gui_backend = options.keep(backend);
    options.module(entry).module(slots);
    // Resources are added without the leading "resources/" that the option fields above carry, so
    // a rename has to touch both spellings.
    options.resource(form, "gui/main.qres");
    // The descriptor repeats the name, version, main form and backend given in the options, so the
    // two must be changed together. Fallback and tracing are both off here, which means that only
    // a case's environment can turn them on.
    options.resource(fixture::write_text_file(dir + "/" + name + ".desc",
                                              "YLANG-GUI-APPLICATION 1.0\napplication=Shop\nversion=1.0.0\n"
                                              "main-form=" +
                                                  main_form + "\nslots-module=gui.slots\nbackend=" + backend +
                                                  "\nheadless-fallback=false\ntrace-events=false\n"),
                     "gui/app.desc");
    const std::string path = dir + "/" + name + ".qapp";
    // A fatal assertion cannot be used in a function that returns a value, so a failed build is
    // recorded and the path is returned regardless.
    EXPECT_EQ(fixture::create_bundle(options, path), "");
    return path;
  }

  std::string dir;
  std::string slots;
  std::string form;
};

TEST_F(GuiBundleRunner, EntryThenMainFormOnTheChosenBackend) {
  const std::string zero = fixture::write_exit_module(dir + "/app.qbc", "app", 0);
  const std::string headless = bundle("headless", zero, "headless");
  const std::string x11 = bundle("x11", zero, "x11");
  // Asks for the main form as "main" although the form is called "Main". The run is expected to
  // succeed, so the name is matched without regard to letter case.
  const std::string lower = bundle("lower", zero, "headless", "main");
  const std::string three =
      bundle("three", fixture::write_exit_module(dir + "/three.qbc", "app", 3), "headless");
  // The divisor is held in a variable that is zero when the division runs, so the module compiles
  // and the failure comes from Main itself.
  const std::string raising = bundle("raising",
                                     fixture::write_source_module(dir + "/raise.qbc",
                                                                  "MODULE app\n"
                                                                  "FUNCTION Main()\n"
                                                                  "  LOCAL zero\n"
                                                                  "  zero = 0\n"
                                                                  "  RETURN 1 / zero\n"
                                                                  "ENDFUNC\n"),
                                     "headless");
  const std::string loaded =
      "[qarvi-gui:headless] event mainWindow.loaded binding=yes invoked=yes cancelled=no\n";
  // The case with status 3 has tracing on yet expects no output at all: a nonzero result from the
  // entry routine ends the run before any form event. The x11 cases show the environment winning
  // over the manifest, first by allowing the fallback and then by choosing HEADLESS outright, in
  // any letter case.
  struct Case {
    std::string bundle;
    std::vector<std::string> environment;
    int status;
    std::string err;  // the whole standard error, or with `prefix` its beginning
    bool prefix = false;
  } cases[] = {
      {headless, {}, 0, ""},
      {headless, {"QARVI_GUI_TRACE=1"}, 0, loaded, true},
      {headless, {"YLANG_GUI_TRACE=On"}, 0, loaded, true},
      {headless, {"QARVI_GUI_TRACE="}, 0, ""},
      {headless,
       {"QARVI_GUI_TRACE=maybe"},
       1,
       "gui: error YLG8001: QARVI_GUI_TRACE has invalid value 'maybe'\n"},
      {headless,
       {"QARVI_GUI_BACKEND=Windows"},
       1,
       "gui: error YLG8001: QARVI_GUI_BACKEND has invalid value 'Windows'\n"},
      {lower, {}, 0, ""},
      {three, {"QARVI_GUI_TRACE=yes"}, 3, ""},
      {raising, {}, 1, "gui: error YLG8012: GUI application entry 'app::Main' failed: ", true},
      {x11, {}, 1, "gui: error YLG8004: requested GUI backend 'x11' is unavailable\n"},
      {x11, {"QARVI_GUI_HEADLESS_FALLBACK=yes"}, 0, ""},
      {x11, {"QARVI_GUI_BACKEND=HEADLESS"}, 0, ""},
      {x11,
       {"QARVI_GUI_HEADLESS_FALLBACK=perhaps"},
       1,
       "gui: error YLG8001: QARVI_GUI_HEADLESS_FALLBACK has invalid value 'perhaps'\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the neutral list and appends its own settings, so they
    // come after the bare names and nothing carries over to the next case.
    std::vector<std::string> environment = kNeutralEnvironment;
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    const fixture::ProcessResult r = fixture::run_process(fixture::ziruzed_path(), {c.bundle}, environment);
    std::string label = c.bundle;
    for (const std::string& setting : c.environment) label += " " + setting;
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
    EXPECT_EQ(r.out, "") << label;
    // Trace lines name the owner thread's number: compare from the first event on.
    const std::string err = c.prefix && r.err.find("event ") != std::string::npos
                                ? r.err.substr(r.err.rfind('\n', r.err.find("event ")) + 1)
                                : r.err;
    if (c.prefix) {
      // Only the beginning is compared, because more trace lines or the text of the run-time error
      // may follow.
      EXPECT_EQ(err.substr(0, c.err.size()), c.err) << label << "\n" << r.err;
    } else {
      EXPECT_EQ(err, c.err) << label;
    }
  }
}

TEST_F(GuiBundleRunner, RefusesWhatIsNotAGuiBundleOrItsConfiguration) {
  const std::string path = bundle("app", fixture::write_exit_module(dir + "/app.qbc", "app", 0), "headless");
  YLBundleError bundle_error;
  yl_bundle_error_init(&bundle_error);
  fixture::BundlePtr opened(yl_bundle_open(path.c_str(), &bundle_error));
  // The open error is freed before the assertion, since a failed ASSERT returns from the test at
  // once.
  yl_bundle_error_free(&bundle_error);
  ASSERT_NE(opened, nullptr);
  YLGuiConfig old_config;
  yl_gui_config_init(&old_config);
  // The initialised configuration is altered in this one field, so the refusal can only come from
  // the version.
  old_config.abi_version = 0x00020000u;
  struct Case {
    const YLBundle* bundle;
    const YLGuiConfig* config;
    YLGuiStatus status;
    const char* message;
  } cases[] = {
      {nullptr, nullptr, YL_GUI_INVALID_ARGUMENT, "a verified GUI application bundle is required"},
      {opened.get(), &old_config, YL_GUI_ABI_MISMATCH,
       "incompatible GUI configuration supplied to bundle runner"},
  };
  for (const Case& c : cases) {
    YLGuiError error;
    yl_gui_error_init(&error);
    // Starts at 0 so that the 1 expected below proves that the refused call wrote the exit code
    // itself.
    int exit_code = 0;
    EXPECT_EQ(yl_gui_bundle_run(c.bundle, nullptr, c.config, &exit_code, &error), c.status);
    EXPECT_EQ(exit_code, 1);
    EXPECT_STREQ(error.message, c.message);
    yl_gui_error_free(&error);
  }
}

}  // namespace
