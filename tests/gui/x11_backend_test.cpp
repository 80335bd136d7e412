// The X11 backend under a private Xvfb, driven by xdotool through tests/gui/x11_session.py: typing,
// editing keys that must not reach the text, Tab, Return, double clicks and clicks too far apart for one,
// a tab switch, the wheel and the window manager's close request reach the slots; pixel probes of the
// screenshots check the drawing at the controls' coordinates, disabled, password and list states
// included, and the cursor the pointer shows over each control is read back from the server. The
// screenshots stay in the test's scratch directory.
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
EXPORT FUNCTION Selected
EXPORT FUNCTION Moved
EXPORT FUNCTION Aim
PUBLIC gCloses

FUNCTION Changed(sender, event, form)
  ? "text [" + sender["Text"] + "]"
  RETURN NULL
ENDFUNC

FUNCTION Event(sender, event, form)
  ? event["Name"] + " " + sender["Id"]
  RETURN NULL
ENDFUNC

FUNCTION Selected(sender, event, form)
  ? "selected " + TRIM(STR(sender["SelectedIndex"]))
  RETURN NULL
ENDFUNC

FUNCTION Moved(sender, event, form)
  ? "moved " + TRIM(STR(sender["SplitterPosition"]))
  RETURN NULL
ENDFUNC

FUNCTION Aim(sender, event, form)
  sender["Cursor"] = "crosshair"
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

// Runs `steps` against `controls` shown by the gui subcommand with tracing; the session script's output.
fixture::ProcessResult run_form(const std::vector<Control>& controls, const std::string& title,
                                const std::string& steps) {
  const std::string dir = fixture::scratch_directory();
  const std::string slots = fixture::write_source_module(dir + "/slots.qbc", kSlots);
  const std::vector<uint8_t> image = form_image(controls, title);
  const std::string form =
      fixture::write_text_file(dir + "/form.qres", std::string(image.begin(), image.end()));
  return fixture::run_process(
      "/usr/bin/python3", {std::string(QARVI_SOURCE_DIR) + "/tests/gui/x11_session.py", dir, title, steps,
                           "--", fixture::ziruzed_path(), "gui", "--backend", "x11", "--trace", form, slots});
}

TEST(GuiX11, UserActionsReachTheSlotsAndTheDrawingMatchesTheControls) {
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
  const fixture::ProcessResult r = run_form(order_form(), "Order", steps);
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

Control window(const char* title) {
  return {"mainWindow",
          YL_GUI_TYPE_WINDOW,
          -1,
          {text("title", title), at("width", 320), at("height", 240)},
          {{"closing", "Event"}}};
}

std::vector<Property> bounds(int64_t x, int64_t y, int64_t width, int64_t height,
                             std::vector<Property> more = {}) {
  more.insert(more.begin(), {at("x", x), at("y", y), at("width", width), at("height", height)});
  return more;
}

// Controls in the states whose drawing differs: disabled ones in grey, a password field beside one
// showing the stars in clear and one showing the clear text, and lists whose rows stop where the next
// row would no longer fit. Each control also names the cursor its area shows.
TEST(GuiX11, DisabledPasswordListAndCursorStatesAsDrawnAndShown) {
  const std::string five = "a\nb\nc\nd\ne";
  const std::vector<Control> controls = {
      window("States"),
      {"goButton", YL_GUI_TYPE_BUTTON, 0,
       bounds(10, 10, 80, 24, {text("text", "Go"), text("cursor", "hand")})},
      {"offButton", YL_GUI_TYPE_BUTTON, 0,
       bounds(100, 10, 80, 24, {text("text", "Go"), flag("enabled", false)})},
      {"offCheck", YL_GUI_TYPE_CHECKBOX, 0,
       bounds(190, 10, 80, 20, {text("text", "Off"), flag("enabled", false)})},
      {"pwBox", YL_GUI_TYPE_TEXTBOX, 0,
       bounds(10, 40, 90, 24, {text("text", "abc"), flag("password", true), text("cursor", "text")})},
      {"starsBox", YL_GUI_TYPE_TEXTBOX, 0, bounds(110, 40, 90, 24, {text("text", "***")})},
      {"clearBox", YL_GUI_TYPE_TEXTBOX, 0, bounds(210, 40, 90, 24, {text("text", "abc")})},
      {"offBox", YL_GUI_TYPE_TEXTBOX, 0,
       bounds(10, 70, 90, 24, {text("text", "abc"), flag("enabled", false)})},
      {"caption", YL_GUI_TYPE_LABEL, 0, bounds(110, 70, 90, 24, {text("text", "Rows")})},
      {"emptyBar", YL_GUI_TYPE_PROGRESSBAR, 0,
       bounds(210, 70, 90, 24, {number("value", 50), number("minimum", 0), number("maximum", 0)})},
      {"fits", YL_GUI_TYPE_LISTVIEW, 0,
       bounds(10, 100, 90, 100, {text("items", five), at("itemHeight", 30), at("selectedIndex", 2)})},
      {"cut", YL_GUI_TYPE_LISTVIEW, 0,
       bounds(110, 100, 90, 100, {text("items", five), at("itemHeight", 30), at("selectedIndex", 3)})},
      {"short", YL_GUI_TYPE_LISTVIEW, 0,
       bounds(210, 100, 90, 100, {text("items", five), at("itemHeight", 10), at("selectedIndex", 1)})},
  };
  struct Check {
    const char* step;
    const char* expected;  // the line the step prints
  } checks[] = {
      // The pointer over each control shows that control's cursor; over one without, the root window's.
      {"move 40 50; expect event pwBox.mouseMove; cursor", "cursor xterm"},
      {"move 40 20; expect event goButton.mouseMove; cursor", "cursor hand2"},
      {"move 140 80; expect event caption.mouseMove; cursor", "cursor root"},
      {"move 40 50; expect event pwBox.mouseMove; cursor", "cursor xterm"},
      {"shot states", nullptr},
      // Enabled and disabled: a black or a grey outline and text on the face; nothing else.
      {"colours 10 10 80 24", "colours 10 10 80 24 #000000 #dfe3e8"},
      {"colours 100 10 80 24", "colours 100 10 80 24 #808080 #dfe3e8"},
      {"colours 190 10 80 20", "colours 190 10 80 20 #808080 #f3f4f6"},
      {"colours 10 70 90 24", "colours 10 70 90 24 #808080 #ffffff"},
      // A bar whose maximum equals its minimum fills nothing.
      {"colours 211 71 88 22", "colours 211 71 88 22 #ffffff"},
      // The password field looks exactly like a field holding "***", never like one holding its text.
      {"same 10 40 110 40 90 24", "same 10 40 110 40 90 24 yes"},
      {"same 10 40 210 40 90 24", "same 10 40 210 40 90 24 no"},
      // Rows of 30 from 2 below the top: the third (index 2, 62 to 92) fits in 100 and is selected...
      {"probe 12 180", "probe 12 180 #bfdbfe"},
      // ...the fourth would end at 122: neither it nor its selection nor anything after it is drawn.
      {"colours 111 192 88 7", "colours 111 192 88 7 #ffffff"},
      {"colours 11 192 88 7", "colours 11 192 88 7 #ffffff"},
      // An item height of 10 is drawn as 18: the second row covers 20 to 38 below the list's top.
      {"probe 212 119", "probe 212 119 #ffffff"},
      {"probe 212 120", "probe 212 120 #bfdbfe"},
      {"probe 212 137", "probe 212 137 #bfdbfe"},
      {"probe 212 138", "probe 212 138 #ffffff"},
  };
  std::string steps = "expect mainWindow.loaded;";
  std::string expected;
  for (const Check& c : checks) {
    steps += std::string(c.step) + ";";
    if (c.expected != nullptr) expected += std::string(c.expected) + "\n";
  }
  const fixture::ProcessResult r = run_form(controls, "States", steps + "close; wait");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  if (r.out.rfind("skip:", 0) == 0) GTEST_SKIP() << r.out;
  EXPECT_EQ(section(r.out, "", "status "), expected) << r.out;
  EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out;
}

// Two clicks on one control count as a double click only when at most 400 ms lie between them.
TEST(GuiX11, TwoClicksMakeADoubleClickOnlyWithinTheInterval) {
  struct Case {
    const char* control;
    uint32_t type;
    int y;
    const char* spacing_ms;
    const char* second;  // the event of the second click
  } cases[] = {
      {"quickButton", YL_GUI_TYPE_BUTTON, 10, "300", "doubleClicked"},
      {"slowButton", YL_GUI_TYPE_BUTTON, 50, "500", "clicked"},
      {"quickLabel", YL_GUI_TYPE_LABEL, 90, "300", "doubleClicked"},
      {"slowLabel", YL_GUI_TYPE_LABEL, 130, "500", "clicked"},
  };
  std::vector<Control> controls = {window("Clicks")};
  std::string steps = "expect mainWindow.loaded;";
  std::string expected;
  for (const Case& c : cases) {
    controls.push_back({c.control,
                        c.type,
                        0,
                        bounds(10, c.y, 100, 30, {text("text", c.control)}),
                        {{"clicked", "Event"}, {"doubleClicked", "Event"}}});
    steps += "click 20 " + std::to_string(c.y + 10) + " 1 2 " + c.spacing_ms + "; expect event " + c.control +
             ".clicked; expect event " + c.control + "." + c.second + ";";
    expected += std::string("clicked ") + c.control + "\n" + c.second + " " + c.control + "\n";
  }
  const fixture::ProcessResult r = run_form(controls, "Clicks", steps + "close; wait");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  if (r.out.rfind("skip:", 0) == 0) GTEST_SKIP() << r.out;
  EXPECT_EQ(section(r.out, "stdout:\n", "stderr:\n"), expected + "closing mainWindow\n") << r.out;
}

// Pointer, keyboard and focus rules, each step waiting on the trace line of what it caused; a step that
// must cause nothing is followed by one that does, so that its absence shows in the slots' output.
TEST(GuiX11, PointerKeyAndFocusRules) {
  const std::vector<Control> controls = {
      // A root of width and height 0 gets a 640 x 480 window.
      {"mainWindow",
       YL_GUI_TYPE_WINDOW,
       -1,
       {text("title", "Rules"), at("width", 0), at("height", 0)},
       {{"closing", "Event"}}},
      {"firstBox",
       YL_GUI_TYPE_TEXTBOX,
       0,
       bounds(10, 10, 100, 24),
       {{"focusReceived", "Event"}, {"mouseDown", "Event"}, {"enterPressed", "Event"}}},
      {"pressButton",
       YL_GUI_TYPE_BUTTON,
       0,
       bounds(10, 40, 100, 24, {text("text", "Press")}),
       {{"mouseDown", "Event"}, {"mouseUp", "Event"}, {"clicked", "Event"}}},
      {"other",
       YL_GUI_TYPE_LABEL,
       0,
       bounds(150, 40, 100, 24, {text("text", "Other")}),
       {{"clicked", "Event"}}},
      {"rows",
       YL_GUI_TYPE_LISTBOX,
       0,
       bounds(10, 80, 100, 100, {text("items", "a\nb\nc\nd")}),
       {{"selectionChanged", "Selected"}}},
      {"defaultButton",
       YL_GUI_TYPE_BUTTON,
       0,
       bounds(150, 80, 100, 24, {text("text", "OK"), flag("default", true)}),
       {{"clicked", "Event"}}},
      {"lastBox",
       YL_GUI_TYPE_TEXTBOX,
       0,
       bounds(150, 120, 100, 24, {text("placeholder", "Name")}),
       {{"focusReceived", "Event"}}},
      {"split",
       YL_GUI_TYPE_SPLITTER,
       0,
       bounds(300, 10, 200, 100, {at("position", 100)}),
       {{"splitterMoved", "Moved"}}},
      {"leftPane", YL_GUI_TYPE_PANEL, 7},
      {"rightPane", YL_GUI_TYPE_PANEL, 7},
      {"aimButton",
       YL_GUI_TYPE_BUTTON,
       0,
       bounds(300, 150, 100, 24, {text("text", "Aim")}),
       {{"clicked", "Aim"}}},
  };
  struct Rule {
    const char* steps;
    const char* printed;  // what the session script prints: geometry, probes and colours
    const char* output;   // what the slots print
  } rules[] = {
      {"geometry", "geometry 640x480\n", ""},
      // ENTER with no control focused clicks the default button.
      {"key Return; expect event defaultButton.clicked", "", "clicked defaultButton\n"},
      // A press on the button released over another control: only mouseDown. The pressed button has the
      // focus and its selection face; the empty last box shows its placeholder in grey, and no caret.
      {"press 20 50; expect event pressButton.mouseDown; move 160 50; expect event other.mouseMove; release;"
       "shot pressed; probe 12 42; colours 151 121 98 22;"
       "click 160 50; expect event other.clicked",
       "probe 12 42 #bfdbfe\ncolours 151 121 98 22 #808080 #ffffff\n",
       "mouseDown pressButton\nclicked other\n"},
      // 50 below the list's top: (50 - 2) / 22 is row 2.
      {"click 20 130; expect event rows.selectionChanged", "", "selected 2\n"},
      // TAB from the list goes on through every focusable control, panels not among them, then wraps to
      // the first box. Focused, the empty last box shows nothing but its caret, at 5 from its left edge.
      {"key Tab; expect event defaultButton.focusReceived; key Tab; expect event lastBox.focusReceived;"
       "expect event lastBox.keyUp; shot focused; colours 151 121 4 22; colours 155 124 1 12;"
       "colours 156 121 93 22; key Tab; expect event split.focusReceived; key Tab;"
       "expect event aimButton.focusReceived; key Tab; expect event firstBox.focusReceived",
       "colours 151 121 4 22 #ffffff\ncolours 155 124 1 12 #000000\ncolours 156 121 93 22 #ffffff\n",
       "focusReceived lastBox\nfocusReceived firstBox\n"},
      // The wheel outside any ScrollView dispatches nothing, not even mouseDown.
      {"click 20 20 5; key Return; expect event firstBox.enterPressed", "", "enterPressed firstBox\n"},
      // Dragging the splitter's bar moves it within its panes' minimum of 40: 200 - 40 - 4 at most.
      {"press 401 50; expect event split.mouseDown; move 380 50; expect event split.splitterMoved;"
       "move 495 50; expect event split.splitterMoved; release; expect event split.mouseUp;"
       "shot dragged; probe 458 50; probe 400 50",
       "probe 458 50 #dfe3e8\nprobe 400 50 #f3f4f6\n", "moved 80\nmoved 156\n"},
      // A slot that sets its button's cursor: the window shows it from the next motion over the button.
      {"move 310 160; expect event aimButton.mouseMove; cursor; click 310 160;"
       "expect event aimButton.clicked; move 312 162; expect event aimButton.mouseMove; cursor",
       "cursor root\ncursor crosshair\n", ""},
  };
  std::string steps = "expect mainWindow.loaded;";
  std::string printed;
  std::string expected;
  for (const Rule& rule : rules) {
    steps += std::string(rule.steps) + ";";
    printed += rule.printed;
    expected += rule.output;
  }
  const fixture::ProcessResult r = run_form(controls, "Rules", steps + "close; wait");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  if (r.out.rfind("skip:", 0) == 0) GTEST_SKIP() << r.out;
  EXPECT_EQ(section(r.out, "", "status "), printed) << r.out;
  EXPECT_EQ(section(r.out, "stdout:\n", "stderr:\n"), expected + "closing mainWindow\n") << r.out;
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
