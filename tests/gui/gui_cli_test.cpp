// "ziruzed gui" end to end: a form file and a compiled slots module run headless with traced events, and
// every refusal of the runner ends with its line and status.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "forms/gui_schema.h"
#include "gui/support/gui_fixture.h"
#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

using namespace gui_test;

// Runs the ziruzed program as a child process on a form file written here and a slots module
// compiled from the shared source. The first test goes through a table of argument lists and
// compares the exit status and both output streams, and the second gives the form a slot name that
// cannot be bound.
std::string write_form(const std::string& path, const std::vector<Control>& controls) {
  const std::vector<uint8_t> image = form_image(controls);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a child process opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return path;
}

TEST(GuiCli, HeadlessFormRunsItsSlotsWithTracedEvents) {
  const std::string dir = fixture::scratch_directory();
  const std::string slots = fixture::write_source_module(dir + "/slots.qbc", slots_source());
  // The timer is running and has a slot, yet the expected trace holds no timerTick: the headless
  // run ends before it fires. It still counts as one of the 2 controls.
  const std::string form =
      write_form(dir + "/main.qres",
                 {{"mainWindow", YL_GUI_TYPE_WINDOW, -1, {}, {{"loaded", "OnEvent"}}},
                  {"later", YL_GUI_TYPE_TIMER, 0, {flag("running", true)}, {{"timerTick", "OnEvent"}}}});
  const std::string backend = "Qarvi GUI backend: headless\n";
  // Without a usable display the default auto backend fails instead of turning to headless by
  // itself, and --headless-fallback is what permits that. The macos argument comes back as cocoa
  // in the message.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  } cases[] = {
      {{"gui", "--backend", "headless", "--trace", form, slots},
       0,
       "[qarvi-gui:headless] form 'Main' created with 2 controls\n"
       "[qarvi-gui:headless] event mainWindow.loaded binding=yes invoked=yes cancelled=no\n" +
           backend},
      {{"--gui-headless", form, slots}, 0, backend},
      {{"gui", "--backend=x11", "--headless-fallback", form, slots}, 0, backend},
      {{"gui", form, slots}, 1, "gui: error YLG8004: requested GUI backend 'auto' is unavailable\n"},
      {{"gui", "--backend=macos", form, slots},
       1,
       "gui: error YLG8004: requested GUI backend 'cocoa' is unavailable\n"},
  };
  for (const Case& c : cases) {
    // Without a display X11 is unavailable, which the auto and fallback cases rely on.
    const fixture::ProcessResult r = fixture::run_process(fixture::ziruzed_path(), c.arguments, {"DISPLAY"});
    std::string label;
    for (const std::string& argument : c.arguments) label += argument + " ";
    EXPECT_EQ(r.status, c.status) << label << r.err;
    EXPECT_EQ(r.out, "") << label;
    // The first trace line names the owner thread's number: compare from the second on.
    const size_t first_line = r.err.find("runtime created on owner thread ");
    // Cuts everything up to the end of the line that names the thread. Runs without tracing have
    // no such line and are compared whole.
    const std::string err =
        first_line == std::string::npos ? r.err : r.err.substr(r.err.find('\n', first_line) + 1);
    EXPECT_EQ(err, c.err) << label;
  }
}

TEST(GuiCli, SlotBindingFailureIsPrinted) {
  const std::string dir = fixture::scratch_directory();
  const std::string slots = fixture::write_source_module(dir + "/slots.qbc", slots_source());
  const std::string form =
      write_form(dir + "/main.qres", {{"mainWindow", YL_GUI_TYPE_WINDOW, -1, {}, {{"loaded", "Missing"}}}});
  const fixture::ProcessResult r =
      fixture::run_process(fixture::ziruzed_path(), {"gui", "--backend", "headless", form, slots});
  EXPECT_EQ(r.status, 1);
  // Only the start of the message is checked, so the reason that follows the colon may change
  // freely.
  EXPECT_EQ(r.err.rfind("gui: error YLG8008: cannot bind form slots: ", 0), 0u) << r.err;
}

}  // namespace
