// Forms and the control model: what a resource's properties set, every creation failure with its
// message, the accessors and the host-side setters with their refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/gui_schema.h"
#include "gui/gui_internal.h"
#include "gui/support/gui_fixture.h"

namespace {

using namespace gui_test;

// Has to stand first in a control list: the children in these tests name their parent by index,
// and 0 is meant to be this window.
const Control kWindow = {"mainWindow", YL_GUI_TYPE_WINDOW};

// The caller must state the struct size before asking, since the local starts undefined. EXPECT is
// used because a fatal ASSERT cannot return from a function with a result; on failure the test
// goes on with unfilled data.
YLGuiControlInfo info_of(const YLGuiControl* control) {
  YLGuiControlInfo info;
  info.struct_size = YL_GUI_CONTROL_INFO_STRUCT_SIZE;
  EXPECT_TRUE(yl_gui_control_get_info(control, &info));
  return info;
}

// Each row is a resource that opens but must not become a form. The failures share the status
// YL_GUI_FORM_ERROR, so only the message tells them apart.
TEST(GuiForm, CreationFailuresNameTheirCause) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  struct Case {
    const char* name;
    std::vector<Control> controls;
    // Null means that only the beginning of the message is checked, as in the missing slot row.
    const char* message;
  } cases[] = {
      {"date picker",
       {kWindow, {"when", YL_GUI_TYPE_DATEPICKER, 0}},
       "DatePicker requires the browser web-gui backend; retained native GUI is unsupported"},
      {"slider",
       {kWindow, {"level", YL_GUI_TYPE_SLIDER, 0}},
       "Slider requires the browser web-gui backend; retained native GUI is unsupported"},
      {"negative button",
       {kWindow, {"okButton", YL_GUI_TYPE_BUTTON, 0, {integer("width", -5)}}},
       "control 'okButton' has invalid negative dimensions"},
      {"missing slot", {{"mainWindow", YL_GUI_TYPE_WINDOW, -1, {}, {{"loaded", "NoSuchSlot"}}}}, nullptr},
  };
  for (const Case& c : cases) {
    Resource resource(c.controls);
    // A resource that does not open would make the creation fail for another reason, so the row is
    // reported and skipped while the rest of the table still runs.
    if (resource.get() == nullptr) {
      ADD_FAILURE() << c.name << ": the resource does not open";
      continue;
    }
    Error error;
    EXPECT_EQ(yl_gui_form_create(gui.runtime, resource.get(), error.get()), nullptr) << c.name;
    EXPECT_EQ(error.record.status, YL_GUI_FORM_ERROR) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(error.message(), c.message) << c.name;
    } else {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with this prefix. Whatever follows it is left open.
      EXPECT_EQ(error.message().rfind("cannot bind form slots: ", 0), 0u) << error.message();
    }
  }
  // The forms that failed above must not be counted by the runtime, even when the failure came as
  // late as binding slots.
  YLGuiRuntimeInfo info;
  info.struct_size = 64;
  ASSERT_TRUE(yl_gui_runtime_get_info(gui.runtime, &info));
  EXPECT_EQ(info.form_count, 0u);  // nothing is left behind
  Error error;
  EXPECT_EQ(yl_gui_form_create(gui.runtime, nullptr, error.get()), nullptr);
  EXPECT_EQ(error.message(), "GUI runtime and verified form resource are required");
}

TEST(GuiForm, PropertiesAndDefaults) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  // The position in this list is the control's index: mainWindow is 0 and NameBox is 4. The other
  // four controls name 0 as their parent and so become the window's children in the same order.
  YLGuiForm* form = gui.form({
      {"mainWindow", YL_GUI_TYPE_WINDOW, -1, {text("title", "Hello")}},
      {"okButton", YL_GUI_TYPE_BUTTON, 0, {integer("x", 7)}},
      {"slow", YL_GUI_TYPE_TIMER, 0, {integer("interval", 0), integer("width", -4)}},
      {"odd", YL_GUI_TYPE_TIMER, 0},
      {"NameBox", YL_GUI_TYPE_TEXTBOX, 0, {text("text", "abc"), integer("maxLength", 8)}},
  });
  ASSERT_NE(form, nullptr);
  EXPECT_STREQ(yl_gui_form_name(form), "Main");
  EXPECT_EQ(yl_gui_form_control_count(form), 5u);
  // A window has its "title" property as text, read through the same accessor as a button's
  // caption or a text box's content.
  EXPECT_STREQ(yl_gui_control_text(yl_gui_form_control_at(form, 0)), "Hello");
  // Five controls have the indices 0 to 4, so 5 is the first one out of range and gives null
  // instead of an error.
  EXPECT_EQ(yl_gui_form_control_at(form, 5), nullptr);

  // The default width is read from the schema, so the check keeps holding if the schema's number
  // changes. No width is given for okButton, which is why the default must appear.
  YLGuiControlTypeInfo button;
  button.struct_size = YL_GUI_CONTROL_TYPE_INFO_STRUCT_SIZE;
  ASSERT_TRUE(yl_gui_schema_control_by_type(YL_GUI_TYPE_BUTTON, &button));
  // The lookup ignores case: "OKBUTTON" finds "okButton", and "namebox" further down finds
  // "NameBox".
  const YLGuiControlInfo ok = info_of(yl_gui_form_find_control(form, "OKBUTTON"));
  EXPECT_EQ(ok.bounds.width, button.default_width);
  EXPECT_EQ(ok.bounds.x, 7);
  EXPECT_EQ(ok.parent_index, 0);
  EXPECT_STREQ(ok.orientation, "horizontal");
  // With nothing selected the index is -1, because 0 would already mean the first item.
  EXPECT_EQ(ok.selected_index, -1);
  EXPECT_DOUBLE_EQ(ok.maximum, 100);

  // The negative width that makes a Button fail in CreationFailuresNameTheirCause is kept as it is
  // here.
  const YLGuiControlInfo slow = info_of(yl_gui_form_find_control(form, "slow"));
  EXPECT_EQ(slow.bounds.width, -4);  // a Timer may have negative dimensions
  EXPECT_FALSE(slow.visible);        // non-visual
  EXPECT_EQ(yl_gui_control_child_count(yl_gui_form_control_at(form, 0)), 4u);
  // Child indices count within the parent: okButton is 0, slow 1, odd 2 and NameBox 3. Index 4 is
  // past the end and gives null.
  EXPECT_EQ(yl_gui_control_child_at(yl_gui_form_control_at(form, 0), 3),
            yl_gui_form_find_control(form, "namebox"));
  EXPECT_EQ(yl_gui_control_child_at(yl_gui_form_control_at(form, 0), 4), nullptr);
  EXPECT_EQ(yl_gui_form_find_control(form, nullptr), nullptr);
}

// The intervals a resource gives a Timer, read back through its bridge map after a show.
TEST(GuiForm, TimerIntervalFromTheResource) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form = gui.form({kWindow,
                              {"zero", YL_GUI_TYPE_TIMER, 0, {integer("interval", 0)}},
                              {"huge", YL_GUI_TYPE_TIMER, 0, {integer("interval", 1LL << 40)}},
                              {"fine", YL_GUI_TYPE_TIMER, 0, {integer("interval", 250)}}});
  ASSERT_NE(form, nullptr);
  // The session stays entered until the end of the test because the loop below creates, looks up
  // and releases runtime values.
  session_test::Entered entered(gui.app.session);
  struct Case {
    const char* id;
    // An interval of 0 is raised to 1. The huge one, 1 << 40 or 1099511627776, is replaced by 1000
    // rather than cut to some largest value, and 250 passes unchanged.
    int64_t interval;
  } cases[] = {{"zero", 1}, {"huge", 1000}, {"fine", 250}};
  for (const Case& c : cases) {
    YLGuiControl* control = yl_gui_form_find_control(form, c.id);
    ASSERT_NE(control, nullptr);
    // The key belongs to this test and is released right after the lookup. The value found is a
    // pointer into the control's map, so it is read but not released.
    YLValue key = yl_value_string("Interval");
    const YLValue* value = yl_map_get(&control->bridge_map, &key);
    yl_value_release(&key);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->as.integer, c.interval) << c.id;
  }
}

TEST(GuiForm, SettersAndTheirRefusals) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form = gui.form({kWindow,
                              {"okButton", YL_GUI_TYPE_BUTTON, 0},
                              {"scroll", YL_GUI_TYPE_SCROLLVIEW, 0},
                              {"split", YL_GUI_TYPE_SPLITTER, 0}});
  ASSERT_NE(form, nullptr);
  YLGuiControl* ok = yl_gui_form_find_control(form, "okButton");
  YLGuiControl* scroll = yl_gui_form_find_control(form, "scroll");
  YLGuiControl* split = yl_gui_form_find_control(form, "split");
  Error error;
  // Values are clamped, not refused: with the default range, 250 becomes 100 and -3 becomes 0, and
  // both calls still report success.
  EXPECT_EQ(yl_gui_control_set_value(ok, 250, error.get()), 0u);
  EXPECT_DOUBLE_EQ(info_of(ok).value, 100);
  EXPECT_EQ(yl_gui_control_set_value(ok, -3, error.get()), 0u);
  EXPECT_DOUBLE_EQ(info_of(ok).value, 0);
  EXPECT_EQ(yl_gui_control_set_text(ok, "Go", error.get()), 0u);
  EXPECT_STREQ(yl_gui_control_text(ok), "Go");
  EXPECT_EQ(yl_gui_control_set_items(ok, "a|b", error.get()), 0u);
  EXPECT_STREQ(yl_gui_control_items(ok), "a|b");
  EXPECT_EQ(yl_gui_control_set_command(ok, "file.save", error.get()), 0u);
  EXPECT_STREQ(yl_gui_control_command(ok), "file.save");
  // A negative offset is clamped to 0 for its own axis only, so -5 and 12 come back as 0 and 12.
  // The 99 stored beforehand shows that both outputs are really written.
  EXPECT_EQ(yl_gui_control_set_scroll_offset(scroll, -5, 12, error.get()), 0u);
  int32_t x = 99;
  int32_t y = 99;
  EXPECT_EQ(yl_gui_control_get_scroll_offset(scroll, &x, &y), 0u);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 12);
  // On a control that does not scroll the call must fail and leave the outputs alone, so a caller
  // keeps the values it had.
  x = y = 77;
  EXPECT_EQ(yl_gui_control_get_scroll_offset(ok, &x, &y), 1u);
  EXPECT_EQ(x, 77);
  // A control that is not a Splitter answers -1, which no real position uses.
  EXPECT_EQ(yl_gui_control_splitter_position(ok), -1);
  // The bounds come first because a splitter position is limited by the size of its control. In a
  // width of 300 the position 120 fits and is kept.
  EXPECT_EQ(yl_gui_control_set_bounds(split, {0, 0, 300, 100}, error.get()), 0u);
  EXPECT_EQ(yl_gui_control_set_splitter_position(split, 120, error.get()), 0u);
  EXPECT_EQ(yl_gui_control_splitter_position(split), 120);
  // The getters accept null and answer with a neutral value, so they need no error record.
  EXPECT_EQ(yl_gui_control_selected_index(nullptr), -1);
  EXPECT_STREQ(yl_gui_control_text(nullptr), "");

  // Each refusal is checked on its own call, since the record holds the latest error only.
  struct Call {
    const char* message;
    // Lambdas without captures convert to this plain function pointer. The loop passes okButton as
    // the control, so the ScrollView and Splitter rows are refused for its type, while the
    // visibility row ignores it and passes null.
    YLGuiStatus (*call)(YLGuiControl*, YLGuiError*);
  } calls[] = {
      {"control and text are required",
       [](YLGuiControl* c, YLGuiError* e) { return yl_gui_control_set_text(c, nullptr, e); }},
      {"control is required",
       [](YLGuiControl*, YLGuiError* e) { return yl_gui_control_set_visible(nullptr, true, e); }},
      {"valid control bounds are required",
       [](YLGuiControl* c, YLGuiError* e) {
         return yl_gui_control_set_bounds(c, {0, 0, -1, 5}, e);
       }},
      {"control and data value are required",
       [](YLGuiControl* c, YLGuiError* e) { return yl_gui_control_set_rows(c, nullptr, e); }},
      {"ScrollView control is required",
       [](YLGuiControl* c, YLGuiError* e) { return yl_gui_control_set_scroll_offset(c, 1, 1, e); }},
      {"Splitter control is required",
       [](YLGuiControl* c, YLGuiError* e) { return yl_gui_control_set_splitter_position(c, 1, e); }},
      {"control and command ID are required",
       [](YLGuiControl* c, YLGuiError* e) { return yl_gui_control_set_command(c, nullptr, e); }},
  };
  for (const Call& c : calls) {
    Error refused;
    EXPECT_EQ(c.call(ok, refused.get()), YL_GUI_INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(refused.message(), c.message);
  }
}

// A destroyed form's control no longer holds the mouse capture, so hit testing never reaches freed memory.
TEST(GuiForm, DestroyReleasesTheMouseCaptureOfItsControls) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  Resource resource({kWindow, {"okButton", YL_GUI_TYPE_BUTTON, 0}});
  ASSERT_NE(resource.get(), nullptr);
  Error error;
  YLGuiForm* form = yl_gui_form_create(gui.runtime, resource.get(), error.get());
  ASSERT_NE(form, nullptr) << error.message();
  // The capture is held by the runtime, not by the form, so destroying the form has to clear it
  // there. Otherwise the runtime would keep a pointer to a freed control.
  ASSERT_EQ(
      yl_gui_runtime_capture_mouse(gui.runtime, yl_gui_form_find_control(form, "okButton"), error.get()), 0u);
  ASSERT_EQ(yl_gui_form_destroy(form, error.get()), 0u);
  EXPECT_EQ(yl_gui_runtime_mouse_capture(gui.runtime), nullptr);
}

TEST(GuiForm, DestroyWhileTheLoopRunsIsRefusedForAVisibleForm) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form = gui.form({kWindow});
  ASSERT_NE(form, nullptr);
  Error error;
  // The refusal needs both conditions, a visible form and a running loop, so the form is shown
  // before the flag is set.
  ASSERT_EQ(yl_gui_form_show(form, error.get()), 0u);
  gui.runtime->loop_running = true;  // as inside a slot the loop runs
  EXPECT_EQ(yl_gui_form_destroy(form, error.get()), YL_GUI_BUSY);
  EXPECT_EQ(error.message(), "visible form cannot be destroyed while event loop is running");
  // Set by hand above, so it is also cleared by hand before the fixture is torn down.
  gui.runtime->loop_running = false;
}

}  // namespace
