// Custom-control handlers: who may attach one, the destroy callback's single run on replace, detach and
// form destruction, events a handler consumes before any slot, and the painter's checked calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/gui_schema.h"
#include "gui/gui_custom.h"
#include "gui/gui_internal.h"
#include "gui/support/gui_fixture.h"

namespace {

using namespace gui_test;

// What the handlers saw, in order.
struct Journal {
  // The field order matters: HandlerSeesEventsBeforeTheSlots fills a Journal by position. The
  // first two fields are written by the callbacks, and the last three are set by a test to steer
  // record_event.
  std::vector<std::string> lines;
  bool attached_during_destroy = false;
  YLGuiStatus event_status = YL_GUI_OK;
  bool consume = false;
  bool invalidate = false;
};

// Runs while the control is replacing, dropping or freeing the handler. It asks the control itself
// whether a handler is still attached, so the order of clearing and calling back can be checked
// afterwards.
void record_destroy(YLGuiControl* control, void* user_data) {
  auto* journal = static_cast<Journal*>(user_data);
  journal->attached_during_destroy = yl_gui_control_has_custom_handler(control);
  journal->lines.push_back("destroy");
}

// Reports whatever the journal tells it to. The result fields are filled in even when event_status
// is an error, so a test can pair a failure with a redraw request and see which one wins.
YLGuiStatus record_event(YLGuiControl*, const YLGuiEvent* event, YLGuiCustomEventResult* result,
                         void* user_data, YLGuiError*) {
  auto* journal = static_cast<Journal*>(user_data);
  journal->lines.push_back(std::string("event ") + event->name);
  result->handled = journal->consume ? 1 : 0;
  result->invalidate = journal->invalidate ? 1 : 0;
  return journal->event_status;
}

// Builds a handler without a paint callback. The init call comes first because the local struct
// starts with undefined contents, and the three assignments then go on top. The journal is only
// pointed to, so it must outlive the attachment: the destroy callback writes into it.
YLGuiCustomControlHandler handler_for(Journal* journal) {
  YLGuiCustomControlHandler handler;
  yl_gui_custom_control_handler_init(&handler);
  handler.event = record_event;
  handler.destroy = record_destroy;
  handler.user_data = journal;
  return handler;
}

// A form whose "pad" stands for a host's CustomCanvas: no form resource makes type 31, so the test
// retypes a Button whose "clicked" runs a logging slot.
class GuiCustom : public ::testing::Test {
 protected:
  // The type is changed only after the form exists, so creation treats "pad" as an ordinary Button
  // and still binds its "clicked" slot. "okButton" keeps its type and serves as the control that
  // must refuse a handler.
  void SetUp() override {
    ASSERT_NE(gui.runtime, nullptr);
    form = gui.form({{"mainWindow", YL_GUI_TYPE_WINDOW, -1},
                     {"pad", YL_GUI_TYPE_BUTTON, 0, {}, {{"clicked", "OnEvent"}}},
                     {"okButton", YL_GUI_TYPE_BUTTON, 0}});
    ASSERT_NE(form, nullptr);
    pad = yl_gui_form_find_control(form, "pad");
    pad->type = YL_GUI_CUSTOM_CANVAS_TYPE;
  }

  Gui gui{false};
  // The form and pad pointers are borrowed from the form made through gui and are not freed by the
  // fixture.
  YLGuiForm* form = nullptr;
  YLGuiControl* pad = nullptr;
};

TEST_F(GuiCustom, AttachRefusesWhatCannotCarryAHandler) {
  Journal journal;
  const YLGuiCustomControlHandler good = handler_for(&journal);
  YLGuiCustomControlHandler small = good;
  // A size smaller than the full handler counts as an incomplete struct and gets the same status
  // and message as a null handler.
  small.struct_size = 32;
  YLGuiCustomControlHandler newer = good;
  // This differs from the library's 0x00010000 by one in the lowest digit and is still refused, so
  // a near match is not enough. It has its own status, which lets a host tell a version mismatch
  // from a bad argument.
  newer.abi_version = 0x00010001u;
  struct Case {
    YLGuiControl* control;
    const YLGuiCustomControlHandler* handler;
    YLGuiStatus status;
    const char* message;
  } cases[] = {
      {nullptr, &good, YL_GUI_INVALID_ARGUMENT, "control and complete custom handler are required"},
      {pad, nullptr, YL_GUI_INVALID_ARGUMENT, "control and complete custom handler are required"},
      {pad, &small, YL_GUI_INVALID_ARGUMENT, "control and complete custom handler are required"},
      {yl_gui_form_find_control(form, "okButton"), &good, YL_GUI_PROPERTY_ERROR,
       "custom handlers may only be attached to CustomCanvas controls"},
      {pad, &newer, YL_GUI_ABI_MISMATCH, "custom-control ABI 0x00010001 is incompatible with 0x00010000"},
  };
  // A fresh Error in each round keeps the message of one row from satisfying the next.
  for (const Case& c : cases) {
    Error error;
    EXPECT_EQ(yl_gui_control_attach_custom_handler(c.control, c.handler, error.get()), c.status) << c.message;
    EXPECT_EQ(error.message(), c.message);
  }
  // After five refusals the pad has no handler and the journal is empty. A refused attach does not
  // run the destroy callback, so the caller still has to clean up its own user data.
  EXPECT_FALSE(yl_gui_control_has_custom_handler(pad));
  EXPECT_TRUE(journal.lines.empty());
  EXPECT_EQ(yl_gui_custom_abi_version(), 0x00010000u);
  EXPECT_FALSE(yl_gui_custom_abi_is_compatible(0x00020000u));
}

TEST_F(GuiCustom, EachHandlerIsDestroyedOnceWhenReplacedDetachedOrFreed) {
  Journal first;
  Journal second;
  Error error;
  YLGuiCustomControlHandler handler = handler_for(&first);
  ASSERT_EQ(yl_gui_control_attach_custom_handler(pad, &handler, error.get()), 0u) << error.message();
  // Attaching changes the control as well as storing the callbacks: the cursor over the pad
  // becomes the text cursor.
  EXPECT_EQ(pad->cursor_shape, YL_GUI_CURSOR_TEXT);
  EXPECT_EQ(yl_gui_control_custom_user_data(pad), &first);
  // The same local struct is overwritten before the second attach, yet the "destroy" line must
  // land in first, not in second. That holds only if the control works from its own copy of the
  // handler rather than from the caller's struct.
  handler = handler_for(&second);
  ASSERT_EQ(yl_gui_control_attach_custom_handler(pad, &handler, error.get()), 0u) << error.message();
  EXPECT_EQ(first.lines, std::vector<std::string>{"destroy"});
  EXPECT_FALSE(first.attached_during_destroy);  // cleared before its callback runs
  EXPECT_EQ(yl_gui_control_custom_user_data(pad), &second);

  EXPECT_EQ(yl_gui_control_detach_custom_handler(pad, error.get()), 0u);
  EXPECT_EQ(yl_gui_control_detach_custom_handler(pad, error.get()), 0u);  // nothing attached: no call
  // Two detach calls leave one line: the first removes the handler and runs the callback, the
  // second succeeds without doing anything.
  EXPECT_EQ(second.lines, std::vector<std::string>{"destroy"});
  EXPECT_EQ(yl_gui_control_custom_user_data(pad), nullptr);
  EXPECT_EQ(yl_gui_control_detach_custom_handler(nullptr, error.get()), YL_GUI_INVALID_ARGUMENT);

  // Declared before the form is created and still alive when it is destroyed, because the callback
  // writes into it during yl_gui_form_destroy.
  Journal freed;
  const Resource resource({{"mainWindow", YL_GUI_TYPE_WINDOW, -1}, {"canvas", YL_GUI_TYPE_BUTTON, 0}},
                          "Other");
  // Created directly from the resource, since this test destroys the form itself in order to see
  // the callback run.
  YLGuiForm* other = yl_gui_form_create(gui.runtime, resource.get(), error.get());
  ASSERT_NE(other, nullptr) << error.message();
  YLGuiControl* canvas = yl_gui_form_find_control(other, "canvas");
  canvas->type = YL_GUI_CUSTOM_CANVAS_TYPE;
  handler = handler_for(&freed);
  ASSERT_EQ(yl_gui_control_attach_custom_handler(canvas, &handler, error.get()), 0u);
  ASSERT_EQ(yl_gui_form_destroy(other, error.get()), 0u) << error.message();
  EXPECT_EQ(freed.lines, std::vector<std::string>{"destroy"});
}

TEST_F(GuiCustom, HandlerSeesEventsBeforeTheSlots) {
  Journal journal;
  Error error;
  const YLGuiCustomControlHandler handler = handler_for(&journal);
  ASSERT_EQ(yl_gui_control_attach_custom_handler(pad, &handler, error.get()), 0u);
  // The rows cover a handler that takes the event, one that lets it pass and one that fails. The
  // returned status must equal the handler's own status in each of them.
  struct Case {
    bool consume;
    bool invalidate;
    YLGuiStatus event_status;
    bool slot_runs;
    bool dirty;
  } cases[] = {
      {true, true, YL_GUI_OK, false, true},
      {false, false, YL_GUI_OK, true, false},
      {false, true, YL_GUI_EVENT_ERROR, false, false},  // a failing handler stops the event, redraws nothing
  };
  for (const Case& c : cases) {
    // The journal is assigned in place, so its address stays the one stored as user data in the
    // attached handler. Replacing the object by another would leave the handler writing to the old
    // one.
    journal = Journal{{}, false, c.event_status, c.consume, c.invalidate};
    // Cleared each round so that a set flag afterwards can only come from this event.
    form->dirty = false;
    // The log grows over the whole test, so a slot run shows as a change against this copy and not
    // as a fixed text.
    const std::string log_before = gui.log();
    YLGuiDispatchResult result;
    yl_gui_dispatch_result_init(&result);
    EXPECT_EQ(yl_gui_form_emit_event(form, "pad", "clicked", nullptr, &result, error.get()), c.event_status);
    EXPECT_EQ(journal.lines, std::vector<std::string>{"event clicked"});
    EXPECT_EQ(result.invoked != 0, c.slot_runs);
    // The result describes slots only. In the first row the handler sets handled to 1, but the
    // dispatch result still reports 0 because no slot ran.
    EXPECT_EQ(result.handled != 0, c.slot_runs);
    EXPECT_EQ(gui.log() != log_before, c.slot_runs) << gui.log();
    if (c.dirty) {
      EXPECT_TRUE(form->dirty);
    }
    yl_gui_dispatch_result_free(&result);
  }
  EXPECT_EQ(yl_gui_control_detach_custom_handler(pad, error.get()), 0u);  // before the journal goes
}

// A painter that counts its calls and remembers the last text.
struct Canvas {
  // Counts only calls that reach a backend callback. A call refused by a check before it leaves
  // the number unchanged, which is what the painter test measures.
  int calls = 0;
  std::string text;
};

YLGuiStatus count_fill(void* context, YLGuiRect, YLGuiPaintRole) {
  ++static_cast<Canvas*>(context)->calls;
  return YL_GUI_OK;
}

// The length decides how much is kept, not a terminator: "abcdef" with length 3 is stored as
// "abc".
YLGuiStatus keep_text(void* context, int32_t, int32_t, const char* text, size_t length, YLGuiPaintRole) {
  auto* canvas = static_cast<Canvas*>(context);
  ++canvas->calls;
  canvas->text.assign(text, length);
  return YL_GUI_OK;
}

bool fixed_metrics(void* context, YLGuiPaintMetrics* metrics) {
  ++static_cast<Canvas*>(context)->calls;
  metrics->character_width = 6;
  return true;
}

// Draws through the checked wrapper and returns its status, so a failed fill would become the
// result of the paint callback.
YLGuiStatus paint_frame(YLGuiControl*, const YLGuiPainter* painter, YLGuiRect bounds, void*, YLGuiError*) {
  return yl_gui_painter_fill_rect(painter, bounds, 4);
}

TEST_F(GuiCustom, PainterCallsAreCheckedBeforeTheBackend) {
  Canvas canvas;
  // Value initialisation leaves the callbacks that are not set below null. The stroke_rect call
  // further down depends on that to be refused.
  YLGuiPainter painter{};
  painter.context = &canvas;
  painter.fill_rect = count_fill;
  painter.draw_text = keep_text;
  painter.get_metrics = fixed_metrics;
  const YLGuiRect rect{1, 2, 3, 4};
  // A null text is refused when the length says there are characters to read. With length 0, as in
  // the next draw, null is accepted as an empty text and still reaches the backend.
  EXPECT_EQ(yl_gui_painter_draw_text(&painter, 0, 0, nullptr, 3, 0), YL_GUI_INVALID_ARGUMENT);
  EXPECT_EQ(canvas.calls, 0);
  // Filled beforehand so that an empty text afterwards proves the callback ran and did not just
  // leave the initial value.
  canvas.text = "old";
  EXPECT_EQ(yl_gui_painter_draw_text(&painter, 0, 0, nullptr, 0, 0), YL_GUI_OK);
  EXPECT_EQ(canvas.text, "");
  EXPECT_EQ(yl_gui_painter_draw_text(&painter, 0, 0, "abcdef", 3, 0), YL_GUI_OK);
  EXPECT_EQ(canvas.text, "abc");
  EXPECT_EQ(yl_gui_painter_stroke_rect(&painter, rect, 0), YL_GUI_INVALID_ARGUMENT);  // no callback
  EXPECT_EQ(yl_gui_painter_draw_line(nullptr, 0, 0, 1, 1, 0), YL_GUI_INVALID_ARGUMENT);
  YLGuiPaintMetrics metrics;
  yl_gui_paint_metrics_init(&metrics);
  EXPECT_TRUE(yl_gui_painter_get_metrics(&painter, &metrics));
  EXPECT_EQ(metrics.character_width, 6);
  // The same call that has just succeeded must fail once the struct claims to be too small,
  // without reaching the callback.
  metrics.struct_size = 16;
  EXPECT_FALSE(yl_gui_painter_get_metrics(&painter, &metrics));
  // The three calls are the empty text, "abc" and the first metrics request. The null text, the
  // missing stroke callback, the null painter and the undersized metrics add nothing.
  EXPECT_EQ(canvas.calls, 3);

  Error error;
  EXPECT_EQ(yl_gui_internal_custom_paint(pad, &painter, rect, error.get()), 0u);  // no handler: nothing
  YLGuiCustomControlHandler handler;
  yl_gui_custom_control_handler_init(&handler);
  // Only paint is set here. The count goes from 3 to 4 through paint_frame, while the paint before
  // the attach succeeded and left it at 3.
  handler.paint = paint_frame;
  ASSERT_EQ(yl_gui_control_attach_custom_handler(pad, &handler, error.get()), 0u);
  EXPECT_EQ(yl_gui_internal_custom_paint(pad, &painter, rect, error.get()), 0u);
  EXPECT_EQ(canvas.calls, 4);
}

}  // namespace
