// Bridge maps and event dispatch: Qarvi slots run headless with sender, event and form, their changes
// come back through the checked read-back, and the dispatch reports each failure with its message.
// Also focus, text editing, radio groups and hit testing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/gui_schema.h"
#include "gui/gui_internal.h"
#include "gui/support/gui_fixture.h"

namespace {

using namespace gui_test;

// Each test builds a small form from a list of Control entries, fires events at it through emit or
// calls the internal input functions directly, then checks the outcome from several sides. The C
// accessors and struct fields show the control's own state, gui.bridge shows the same state as
// text from the bridge map, and gui.log lists the OnEvent calls in order. A control's third entry
// is the position of its parent in the list, with -1 for the window, so the window has to come
// first and moving an entry means renumbering its children.
Control window(std::vector<Event> events = {}) {
  return {"mainWindow", YL_GUI_TYPE_WINDOW, -1, {}, std::move(events)};
}

// The parent is fixed at 0, so the list must start with the window and the button is its direct
// child. The slot is bound to clicked only, and any other event on the button finds no binding.
Control button(const char* id, const char* slot, std::vector<Property> properties = {}) {
  return {id, YL_GUI_TYPE_BUTTON, 0, std::move(properties), {{"clicked", slot}}};
}

// A copy of the status, message and four flags of one dispatch, which stays readable after emit
// has freed the library's result.
struct Dispatched {
  YLGuiStatus status;
  std::string message;
  bool handled;
  bool invoked;
  bool cancelled;
  bool closed;
};

// Passes no event properties. The flags and the message are copied out before the result is freed
// and the local Error goes out of scope, so the caller has nothing to release. The status is
// returned unchecked, because several tests expect a failure.
Dispatched emit(YLGuiForm* form, const char* control, const char* event) {
  YLGuiDispatchResult result;
  yl_gui_dispatch_result_init(&result);
  Error error;
  Dispatched d;
  d.status = yl_gui_form_emit_event(form, control, event, nullptr, &result, error.get());
  d.message = error.message();
  d.handled = result.handled;
  d.invoked = result.invoked;
  d.cancelled = result.cancelled;
  d.closed = result.closed;
  yl_gui_dispatch_result_free(&result);
  return d;
}

TEST(GuiBridge, SlotsRunWithSenderEventAndFormAndAreTraced) {
  Gui gui;
  ASSERT_NE(gui.runtime, nullptr);
  // Both controls share the slot OnEvent, so the log can tell the calls apart only by the event
  // name and sender that the slot receives.
  YLGuiForm* form = gui.form({window({{"loaded", "OnEvent"}}), button("okButton", "OnEvent")});
  ASSERT_NE(form, nullptr);
  Error error;
  ASSERT_EQ(yl_gui_form_show(form, error.get()), 0u) << error.message();
  // Control and event are spelled in another letter case than in the form, and both are still
  // found. The log below then shows Clicked as the caller wrote it, but okButton as the form
  // declares it.
  const Dispatched clicked = emit(form, "OKBUTTON", "Clicked");
  EXPECT_EQ(clicked.status, 0u) << clicked.message;
  EXPECT_TRUE(clicked.handled);
  EXPECT_TRUE(clicked.invoked);
  const Dispatched moved = emit(form, "okButton", "mouseMove");  // no binding
  EXPECT_EQ(moved.status, 0u) << moved.message;
  EXPECT_FALSE(moved.handled);
  EXPECT_EQ(gui.log(), "loaded:mainWindow;Clicked:okButton;");
  const std::string trace = gui.trace();
  // The loaded event comes from showing the form, not from emit, which is why the form must be
  // shown before the trace and the log are read.
  EXPECT_NE(trace.find("[qarvi-gui:headless] event mainWindow.loaded binding=yes invoked=yes cancelled=no\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("[qarvi-gui:headless] event okButton.mouseMove binding=no invoked=no cancelled=no\n"),
            std::string::npos)
      << trace;
  YLGuiRuntimeInfo info;
  // The struct size is filled in by the caller before the call, and the counters are read only
  // once the call has returned true.
  info.struct_size = 64;
  ASSERT_TRUE(yl_gui_runtime_get_info(gui.runtime, &info));
  // Three dispatches are loaded, Clicked and mouseMove. The unbound mouseMove counts as dispatched
  // but not as a slot invocation, which leaves two.
  EXPECT_EQ(info.events_dispatched, 3u);
  EXPECT_EQ(info.slot_invocations, 2u);
  // Bridge values are compared as text here, so a logical true reads as .T. and a control type as
  // its name.
  EXPECT_EQ(gui.bridge(form, "Name"), "Main");
  EXPECT_EQ(gui.bridge(form, "Backend"), "headless");
  EXPECT_EQ(gui.bridge(form, "Visible"), ".T.");
  EXPECT_EQ(gui.bridge(yl_gui_form_find_control(form, "okButton"), "Type"), "Button");
}

// Each dispatch that fails, with its status and message.
TEST(GuiBridge, DispatchFailuresFromTheirSlots) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  // The order matters: the text box first stands ahead of bad in the list, and the last check of
  // this form depends on its change being taken over before bad is refused. The other two buttons
  // and the timer each fail in their own way.
  YLGuiForm* form = gui.form({window(),
                              {"first", YL_GUI_TYPE_TEXTBOX, 0},
                              button("bad", "SetTextNumber"),
                              button("boom", "Raise"),
                              {"tick", YL_GUI_TYPE_TIMER, 0, {}, {{"timerTick", "SetIntervalZero"}}}});
  ASSERT_NE(form, nullptr);
  struct Case {
    const char* control;
    const char* event;
    YLGuiStatus status;
    std::string message_start;
  } cases[] = {
      {"bad", "clicked", YL_GUI_PROPERTY_ERROR, "control 'bad' property Text must be STRING"},
      {"boom", "clicked", YL_GUI_SLOT_ERROR, "slot boom.clicked raised "},
      {"tick", "timerTick", YL_GUI_PROPERTY_ERROR,
       "control 'tick' property Interval must be a positive INTEGER"},
      {"nope", "clicked", YL_GUI_CONTROL_NOT_FOUND, "form 'Main' has no control named 'nope'"},
  };
  // All cases run on the same form, so a failed dispatch must leave it usable for the next one.
  // The unknown control nope comes last and fails before any slot is involved.
  for (const Case& c : cases) {
    const Dispatched d = emit(form, c.control, c.event);
    EXPECT_EQ(d.status, c.status) << c.control << ": " << d.message;
    // A search with rfind limited to position 0 succeeds only when the message begins with the
    // expected text. The slot error goes on after "raised ", and that remainder is not pinned
    // down.
    EXPECT_EQ(d.message.rfind(c.message_start, 0), 0u) << d.message;
  }
  // The control before the failing one keeps what the slot gave it.
  EXPECT_STREQ(yl_gui_control_text(yl_gui_form_find_control(form, "first")), "changed first");
  Error error;
  // The result pointer is null here too, but the message names only the form, control ID and event
  // name as required.
  EXPECT_EQ(yl_gui_form_emit_event(form, nullptr, "clicked", nullptr, nullptr, error.get()),
            YL_GUI_INVALID_ARGUMENT);
  EXPECT_EQ(error.message(), "form, control ID and event name are required");
}

TEST(GuiBridge, ReplacedMapsAndOtherEventKeysChangeNothing) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  // The two text boxes start with different texts, so the checks can tell a change that was
  // ignored from one that was taken over: first must still read "one" while second must read
  // "second changed".
  YLGuiForm* form = gui.form({window(),
                              {"first", YL_GUI_TYPE_TEXTBOX, 0, {text("text", "one")}},
                              {"second", YL_GUI_TYPE_TEXTBOX, 0, {text("text", "two")}},
                              button("go", "ReplaceMap")});
  ASSERT_NE(form, nullptr);
  const Dispatched d = emit(form, "go", "clicked");
  EXPECT_EQ(d.status, 0u) << d.message;
  EXPECT_STREQ(yl_gui_control_text(yl_gui_form_find_control(form, "first")), "one");
  EXPECT_STREQ(yl_gui_control_text(yl_gui_form_find_control(form, "second")), "second changed");
  Error error;
  ASSERT_EQ(yl_gui_control_set_visible(yl_gui_form_find_control(form, "go"), true, error.get()), 0u);
  YLGuiControl* first = yl_gui_form_find_control(form, "first");
  // The session is entered for the rest of the test, because the lines below create a string value
  // and read the form's map directly instead of going through the fixture.
  session_test::Entered entered(gui.app.session);
  YLValue key = yl_value_string("first");
  // The lookup hands back a pointer into the form's map, so the key can be released at once while
  // the entry is neither copied nor released here.
  const YLValue* entry = yl_map_get(&form->bridge_map, &key);
  yl_value_release(&key);
  ASSERT_NE(entry, nullptr);
  // Comparing the body pointers checks identity: a different map with equal contents would fail.
  EXPECT_EQ(entry->as.body, first->bridge_map.as.body);  // the control's own map is back under its id
}

TEST(GuiBridge, IntervalChangeRearmsTheTimer) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form =
      gui.form({window(), {"tick", YL_GUI_TYPE_TIMER, 0, {}, {{"timerTick", "SetIntervalLong"}}}});
  ASSERT_NE(form, nullptr);
  // The clock is set before the event so that the new due time can be computed exactly: 5000 plus
  // the new interval of 2000 gives 7000. A timer that kept its earlier due time would fail the
  // check.
  gui.now = 5000;
  EXPECT_EQ(emit(form, "tick", "timerTick").status, 0u);
  YLGuiControl* tick = yl_gui_form_find_control(form, "tick");
  EXPECT_EQ(tick->interval, 2000u);
  EXPECT_EQ(tick->timer_due, 7000u);
  EXPECT_EQ(gui.bridge(tick, "Interval"), "2000");
}

TEST(GuiBridge, FocusMovesWithEvents) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  const std::vector<Event> focus = {{"focusReceived", "OnEvent"}, {"focusLost", "OnEvent"}};
  // The last two controls are refused for different reasons: caption is a label, while off is a
  // text box that would take focus if it were enabled.
  YLGuiForm* form = gui.form({window(),
                              {"one", YL_GUI_TYPE_TEXTBOX, 0, {}, focus},
                              {"two", YL_GUI_TYPE_TEXTBOX, 0, {}, focus},
                              {"caption", YL_GUI_TYPE_LABEL, 0},
                              {"off", YL_GUI_TYPE_TEXTBOX, 0, {flag("enabled", false)}}});
  ASSERT_NE(form, nullptr);
  Error error;
  ASSERT_EQ(yl_gui_control_focus(yl_gui_form_find_control(form, "one"), error.get()), 0u) << error.message();
  ASSERT_EQ(yl_gui_control_focus(yl_gui_form_find_control(form, "two"), error.get()), 0u) << error.message();
  ASSERT_EQ(yl_gui_control_focus(yl_gui_form_find_control(form, "two"), error.get()), 0u);  // no change
  // The first focus has no previous owner, so it logs no focusLost. On the move to two, one loses
  // focus before two receives it, and the repeated call on two adds nothing.
  EXPECT_EQ(gui.log(), "focusReceived:one;focusLost:one;focusReceived:two;");
  EXPECT_EQ(gui.bridge(form, "FocusedControl"), "two");
  EXPECT_EQ(gui.bridge(yl_gui_form_find_control(form, "two"), "Focused"), ".T.");
  for (const char* refused : {"caption", "off"}) {
    EXPECT_EQ(yl_gui_control_focus(yl_gui_form_find_control(form, refused), error.get()),
              YL_GUI_PROPERTY_ERROR);
    EXPECT_EQ(error.message(), "control cannot receive focus");
  }
}

TEST(GuiBridge, TextEditingCutsToTheMaximumLength) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  const std::vector<Event> changed = {{"textChanged", "OnEvent"}};
  // Each text box covers one edge: name grows past its limit, long already starts beyond it,
  // accent ends in a two-byte UTF-8 character, empty has nothing to delete and fixed is read-only.
  YLGuiForm* form = gui.form(
      {window(),
       {"name", YL_GUI_TYPE_TEXTBOX, 0, {text("text", "hello"), integer("maxLength", 8)}, changed},
       {"long", YL_GUI_TYPE_TEXTBOX, 0, {text("text", "0123456789"), integer("maxLength", 8)}, changed},
       {"accent", YL_GUI_TYPE_TEXTBOX, 0, {text("text", "a\xC3\xA9")}, changed},
       {"empty", YL_GUI_TYPE_TEXTBOX, 0, {}, changed},
       {"fixed", YL_GUI_TYPE_TEXTBOX, 0, {text("text", "keep"), flag("readOnly", true)}, changed}});
  ASSERT_NE(form, nullptr);
  Error error;
  YLGuiControl* name = yl_gui_form_find_control(form, "name");
  YLGuiControl* longer = yl_gui_form_find_control(form, "long");
  YLGuiControl* accent = yl_gui_form_find_control(form, "accent");
  YLGuiControl* empty = yl_gui_form_find_control(form, "empty");
  YLGuiControl* fixed = yl_gui_form_find_control(form, "fixed");
  EXPECT_EQ(yl_gui_internal_append_text(name, "world", error.get()), 0u);
  // "hello" plus "world" makes ten characters, and the limit of 8 keeps "hellowor". The part that
  // fits is taken instead of refusing the whole insertion.
  EXPECT_STREQ(yl_gui_control_text(name), "hellowor");
  EXPECT_EQ(yl_gui_internal_append_text(longer, "x", error.get()), 0u);
  // The ten starting characters exceed the limit of 8, so appending "x" shortens the text to its
  // first eight and the new character is lost.
  EXPECT_STREQ(yl_gui_control_text(longer), "01234567");
  // One backspace must remove both bytes C3 A9, since removing only the last would leave invalid
  // UTF-8 behind.
  EXPECT_EQ(yl_gui_internal_backspace_text(accent, error.get()), 0u);
  EXPECT_STREQ(yl_gui_control_text(accent), "a");
  EXPECT_EQ(yl_gui_internal_backspace_text(empty, error.get()), 0u);
  EXPECT_EQ(yl_gui_internal_append_text(fixed, "!", error.get()), 0u);
  EXPECT_STREQ(yl_gui_control_text(fixed), "keep");
  // Backspace on empty and typing into fixed both return success but change no text, so neither
  // raises textChanged.
  EXPECT_EQ(gui.log(), "textChanged:name;textChanged:long;textChanged:accent;");
  EXPECT_EQ(gui.bridge(name, "Text"), "hellowor");
  EXPECT_EQ(yl_gui_internal_replace_text(nullptr, "x", false, error.get()), YL_GUI_INVALID_ARGUMENT);
}

TEST(GuiBridge, RadioGroupsExcludeByGroupOrParent) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  // Panel left is entry 1 and right is entry 2, so a1, l1 and l2 share one parent while a2 and r1
  // share the other. Three radios can start checked because a1 has a named group and l1 and r1
  // have different parents.
  YLGuiForm* form = gui.form({window(),
                              {"left", YL_GUI_TYPE_PANEL, 0},
                              {"right", YL_GUI_TYPE_PANEL, 0},
                              {"a1", YL_GUI_TYPE_RADIOBUTTON, 1, {text("group", "A"), flag("checked", true)}},
                              {"a2", YL_GUI_TYPE_RADIOBUTTON, 2, {text("group", "a")}},
                              {"l1", YL_GUI_TYPE_RADIOBUTTON, 1, {flag("checked", true)}},
                              {"r1", YL_GUI_TYPE_RADIOBUTTON, 2, {flag("checked", true)}},
                              {"l2", YL_GUI_TYPE_RADIOBUTTON, 1},
                              {"box", YL_GUI_TYPE_CHECKBOX, 0}});
  ASSERT_NE(form, nullptr);
  auto checked = [&](const char* id) { return yl_gui_form_find_control(form, id)->checked != 0; };
  // Toggling goes through the internal function directly, without an event dispatch, and the flags
  // are read straight from the control structs.
  yl_gui_internal_toggle_checked(yl_gui_form_find_control(form, "a2"));
  EXPECT_TRUE(checked("a2"));
  EXPECT_FALSE(checked("a1"));  // same group in another letter case, another parent
  EXPECT_TRUE(checked("l1"));   // grouped radios leave the ungrouped alone
  yl_gui_internal_toggle_checked(yl_gui_form_find_control(form, "l2"));
  EXPECT_TRUE(checked("l2"));
  EXPECT_FALSE(checked("l1"));
  EXPECT_TRUE(checked("r1"));  // an empty group reaches only the same parent
  yl_gui_internal_toggle_checked(yl_gui_form_find_control(form, "l2"));
  EXPECT_TRUE(checked("l2"));  // a checked radio stays checked
  yl_gui_internal_toggle_checked(yl_gui_form_find_control(form, "box"));
  EXPECT_TRUE(checked("box"));
  yl_gui_internal_toggle_checked(yl_gui_form_find_control(form, "box"));
  EXPECT_FALSE(checked("box"));
}

TEST(GuiBridge, HitTestingFindsTheTopInteractiveControl) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  auto at = [](int x, int y, int w, int h) {
    return std::vector<Property>{integer("x", x), integer("y", y), integer("width", w), integer("height", h)};
  };
  // In form coordinates under covers 110 to 159, over covers 130 to 179 and off covers 100 to 139,
  // on both axes. Later siblings lie on top, so off would win wherever it overlaps if it were not
  // disabled below.
  YLGuiForm* form = gui.form({window(),
                              {"panel", YL_GUI_TYPE_PANEL, 0, at(100, 100, 200, 200)},
                              {"under", YL_GUI_TYPE_BUTTON, 1, at(10, 10, 50, 50)},
                              {"over", YL_GUI_TYPE_BUTTON, 1, at(30, 30, 50, 50)},
                              {"off", YL_GUI_TYPE_BUTTON, 1, at(0, 0, 40, 40)}});
  ASSERT_NE(form, nullptr);
  Error error;
  YLGuiControl* off = yl_gui_form_find_control(form, "off");
  ASSERT_EQ(yl_gui_control_set_enabled(off, false, error.get()), 0u);
  // Point 135 lies inside all three buttons and goes to over, as off is disabled. Point 105 meets
  // only off and the panel, neither of which takes the hit, so the window gets it. The pair 179
  // and 180 shows that the far edge is exclusive: 130 plus 50 is already outside.
  struct Case {
    int x, y;
    const char* id;
  } cases[] = {{135, 135, "over"},       {115, 115, "under"}, {105, 105, "mainWindow"},
               {250, 250, "mainWindow"}, {179, 179, "over"},  {180, 180, "mainWindow"},
               {5, 5, "mainWindow"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(yl_gui_control_id(yl_gui_internal_hit_test(form, c.x, c.y)), c.id) << c.x << "," << c.y;
  }
  YLGuiRect rect;
  ASSERT_TRUE(yl_gui_internal_absolute_bounds(yl_gui_form_find_control(form, "over"), &rect));
  // The button's own 30,30 is added to the panel's 100,100, while the width and height stay as
  // declared.
  EXPECT_EQ(std::vector<int>({rect.x, rect.y, rect.width, rect.height}),
            std::vector<int>({130, 130, 50, 50}));
  ASSERT_EQ(yl_gui_runtime_capture_mouse(gui.runtime, yl_gui_form_find_control(form, "under"), error.get()),
            0u);
  // Point 5,5 lies far outside under, but a captured mouse sends every hit there until it is
  // released.
  EXPECT_STREQ(yl_gui_control_id(yl_gui_internal_hit_test(form, 5, 5)), "under");
  ASSERT_EQ(yl_gui_runtime_release_mouse(gui.runtime, error.get()), 0u);
  EXPECT_EQ(yl_gui_runtime_mouse_capture(gui.runtime), nullptr);
}

}  // namespace
