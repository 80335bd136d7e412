// The X11 backend under a private Xvfb, driven by xdotool through tests/gui/x11_session.py: typing,
// editing keys that must not reach the text, Tab, Return, a double click, a tab switch, the wheel and
// the window manager's close request reach the slots; pixel probes of the screenshots check the drawing
// at the controls' coordinates. The screenshots stay in the test's scratch directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/gui_schema.h"
#include "gui/support/gui_fixture.h"
#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

using namespace gui_test;

constexpr const char* kSlots = R"(MODULE gui.slots VERSION "1.0.0"
EXPORT FUNCTION Changed
EXPORT FUNCTION Event
EXPORT FUNCTION Closing
PUBLIC gCloses

FUNCTION Changed(sender, event, form)
  ? "text [" + sender["Text"] + "]"
  RETURN NULL
ENDFUNC

FUNCTION Event(sender, event, form)
  ? event["Name"] + " " + sender["Id"]
  RETURN NULL
ENDFUNC

FUNCTION Closing(sender, event, form)
  IF gCloses == NULL
    gCloses = 0
  ENDIF
  gCloses = gCloses + 1
  ? "closing"
  IF gCloses == 1
    event["Cancel"] = .T.
  ENDIF
  RETURN NULL
ENDFUNC
)";

Property at(const char* name, int64_t value) {
  return integer(name, value);
}

std::vector<Control> order_form() {
  return {
      {"mainWindow",
       YL_GUI_TYPE_WINDOW,
       -1,
       {text("title", "Order"), at("width", 320), at("height", 240)},
       {{"closing", "Closing"}, {"closed", "Event"}}},
      {"nameBox",
       YL_GUI_TYPE_TEXTBOX,
       0,
       {at("x", 10), at("y", 10), at("width", 200), at("height", 28)},
       {{"textChanged", "Changed"}, {"enterPressed", "Event"}}},
      {"okButton",
       YL_GUI_TYPE_BUTTON,
       0,
       {text("text", "OK"), flag("default", true), at("x", 10), at("y", 50), at("width", 100),
        at("height", 30)},
       {{"clicked", "Event"}, {"doubleClicked", "Event"}}},
      {"bar",
       YL_GUI_TYPE_PROGRESSBAR,
       0,
       {number("value", 25), at("x", 10), at("y", 90), at("width", 200), at("height", 20)}},
      {"tabs",
       YL_GUI_TYPE_TABVIEW,
       0,
       {at("x", 10), at("y", 120), at("width", 200), at("height", 60)},
       {{"tabChanged", "Event"}}},
      {"first", YL_GUI_TYPE_TABPAGE, 4, {text("text", "One")}},
      {"second", YL_GUI_TYPE_TABPAGE, 4, {text("text", "Two")}},
      {"scroll",
       YL_GUI_TYPE_SCROLLVIEW,
       0,
       {at("x", 220), at("y", 10), at("width", 90), at("height", 100)},
       {{"scrollChanged", "Event"}}},
      {"inner", YL_GUI_TYPE_LABEL, 7, {text("text", "inner"), at("width", 80), at("height", 20)}},
  };
}

std::string section(const std::string& output, const std::string& from, const std::string& to) {
  const size_t start = output.find(from);
  if (start == std::string::npos) return "";
  const size_t end = to.empty() ? std::string::npos : output.find(to, start);
  return output.substr(start + from.size(),
                       end == std::string::npos ? std::string::npos : end - start - from.size());
}

TEST(GuiX11, UserActionsReachTheSlotsAndTheDrawingMatchesTheControls) {
  const std::string dir = fixture::scratch_directory();
  const std::string slots = fixture::write_source_module(dir + "/slots.qbc", kSlots);
  const std::vector<uint8_t> image = form_image(order_form(), "Order");
  const std::string form =
      fixture::write_text_file(dir + "/order.qres", std::string(image.begin(), image.end()));
  const std::string steps =
      "expect mainWindow.loaded; key Tab; expect event nameBox.focusReceived;"
      "type hi; expect nameBox.textChanged; expect nameBox.textChanged; expect event nameBox.keyUp;"
      "key ctrl+a; expect event nameBox.keyUp; key Delete; expect event nameBox.keyUp;"
      "key BackSpace; expect nameBox.textChanged; key Return; expect nameBox.enterPressed;"
      "expect event nameBox.keyUp;"
      "shot order; probe 30 100; probe 70 100; probe 15 55; probe 10 20; probe 300 230; probe 20 125; probe "
      "120 125;"
      "click 20 60 1 2; expect okButton.doubleClicked; key Return; expect okButton.clicked;"
      "click 150 130; expect tabs.tabChanged; click 250 20 5; expect scroll.scrollChanged;"
      "shot switched; probe 20 125; probe 120 125;"
      "close; expect mainWindow.closing; close; expect mainWindow.closed; wait";
  const fixture::ProcessResult r = fixture::run_process(
      "/usr/bin/python3", {std::string(QARVI_SOURCE_DIR) + "/tests/gui/x11_session.py", dir, "Order", steps,
                           "--", fixture::ziruzed_path(), "gui", "--backend", "x11", "--trace", form, slots});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  if (r.out.rfind("skip:", 0) == 0) GTEST_SKIP() << r.out;
  const std::string probes = section(r.out, "", "status ");
  EXPECT_EQ(probes,
            "probe 30 100 #2563eb\n"     // the bar's value, 25 of 100: 50 of its 200 pixels in the accent
            "probe 70 100 #ffffff\n"     // the rest of the bar
            "probe 15 55 #dfe3e8\n"      // the button's face while the text box has the focus
            "probe 10 20 #2563eb\n"      // the focused text box's border
            "probe 300 230 #f3f4f6\n"    // the window background
            "probe 20 125 #ffffff\n"     // the selected first tab
            "probe 120 125 #dfe3e8\n"    // the second tab
            "probe 20 125 #dfe3e8\n"     // after the switch: the first tab
            "probe 120 125 #ffffff\n");  // and the second, selected
  EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out;
  // Ctrl+A and Delete edit nothing: only the typed letters and the backspace change the text.
  EXPECT_EQ(section(r.out, "stdout:\n", "stderr:\n"),
            "text [h]\ntext [hi]\ntext [h]\nenterPressed nameBox\nclicked okButton\ndoubleClicked okButton\n"
            "clicked okButton\ntabChanged tabs\nscrollChanged scroll\nclosing\nclosing\nclosed mainWindow\n")
      << r.out;
  EXPECT_NE(r.out.find("event mainWindow.closing binding=yes invoked=yes cancelled=yes"), std::string::npos)
      << r.out;
}

TEST(GuiX11, GuiBundleShowsItsMainFormWhenItDeclaresX11) {
  const std::string dir = fixture::scratch_directory();
  yl_form_resource_services_install();
  const std::vector<uint8_t> image = form_image(order_form(), "Order");
  fixture::BundleOptions options("Shop", "1.0.0", "app");
  options.options.application_kind = "gui";
  options.options.gui_main_form = "Order";
  options.options.gui_main_resource = "resources/gui/main.qres";
  options.options.gui_descriptor_resource = "resources/gui/app.desc";
  options.options.gui_backend = "x11";
  options.module(fixture::write_exit_module(dir + "/app.qbc", "app", 0))
      .module(fixture::write_source_module(dir + "/slots.qbc", kSlots));
  options.resource(fixture::write_text_file(dir + "/order.qres", std::string(image.begin(), image.end())),
                   "gui/main.qres");
  options.resource(fixture::write_text_file(dir + "/app.desc",
                                            "YLANG-GUI-APPLICATION 1.0\napplication=Shop\nversion=1.0.0\n"
                                            "main-form=Order\nslots-module=gui.slots\nbackend=x11\n"
                                            "headless-fallback=false\ntrace-events=false\n"),
                   "gui/app.desc");
  const std::string bundle = dir + "/shop.qapp";
  ASSERT_EQ(fixture::create_bundle(options, bundle), "");
  const fixture::ProcessResult r =
      fixture::run_process("/usr/bin/python3",
                           {std::string(QARVI_SOURCE_DIR) + "/tests/gui/x11_session.py", dir, "Order",
                            "expect mainWindow.loaded; shot bundle; probe 30 100; close; close; wait", "--",
                            fixture::ziruzed_path(), bundle},
                           {"QARVI_GUI_TRACE=1", "QARVI_GUI_BACKEND", "QARVI_GUI_HEADLESS_FALLBACK"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  if (r.out.rfind("skip:", 0) == 0) GTEST_SKIP() << r.out;
  EXPECT_EQ(section(r.out, "", "stdout:\n"), "probe 30 100 #2563eb\nstatus 0\n") << r.out;
  EXPECT_EQ(section(r.out, "stdout:\n", "stderr:\n"), "closing\nclosing\nclosed mainWindow\n") << r.out;
}

}  // namespace
