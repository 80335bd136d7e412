// Form lifecycle, timers and the event loop, with the fake clock: "loaded" once, the close a slot can
// cancel, a close asked for through the bridge map, timers firing in order without catching up, and the
// headless loop's single pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/gui_schema.h"
#include "gui/gui_internal.h"
#include "gui/support/gui_fixture.h"

namespace {

using namespace gui_test;

// "closing" has its own slot because it is the event that can stop a close. It logs like the
// others and cancels when the program's gCancelClose is true.
const std::vector<Event> kWindowEvents = {
    {"loaded", "OnEvent"}, {"closing", "OnClosing"}, {"closed", "OnEvent"}};

Control window() {
  return {"mainWindow", YL_GUI_TYPE_WINDOW, -1, {}, kWindowEvents};
}

// The parent is fixed at 0, so the window must come first in the form. Whether a timer starts by
// itself depends on running, and whether it goes on after its first tick on repeat.
Control timer(const char* id, int interval, bool running, bool repeat) {
  return {id,
          YL_GUI_TYPE_TIMER,
          0,
          {integer("interval", interval), flag("running", running), flag("repeat", repeat)},
          {{"timerTick", "OnEvent"}}};
}

TEST(GuiLifecycle, LoadedIsSentOnce) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form = gui.form({window()});
  ASSERT_NE(form, nullptr);
  Error error;
  EXPECT_FALSE(yl_gui_form_is_visible(form));
  // Two rounds with two shows each make four calls to show. The log must still hold a single
  // "loaded", so neither a repeated show nor one after a hide sends it again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(yl_gui_form_show(form, error.get()), 0u) << error.message();
    EXPECT_EQ(yl_gui_form_show(form, error.get()), 0u);
    EXPECT_TRUE(yl_gui_form_is_visible(form));
    EXPECT_EQ(yl_gui_form_hide(form, error.get()), 0u);
    EXPECT_FALSE(yl_gui_form_is_visible(form));
  }
  EXPECT_EQ(gui.log(), "loaded:mainWindow;");
  EXPECT_EQ(yl_gui_form_show(nullptr, error.get()), YL_GUI_INVALID_ARGUMENT);
  EXPECT_EQ(error.message(), "form is required");
}

TEST(GuiLifecycle, ClosingSlotCanCancelTheClose) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form = gui.form({window()});
  ASSERT_NE(form, nullptr);
  Error error;
  ASSERT_EQ(yl_gui_form_show(form, error.get()), 0u);
  gui.set_flag("gCancelClose", true);
  // A cancelled close is not an error and returns 0. A caller that needs to know whether the form
  // went away has to ask yl_gui_form_is_closed.
  EXPECT_EQ(yl_gui_form_close(form, error.get()), 0u) << error.message();
  EXPECT_TRUE(yl_gui_form_is_visible(form));
  EXPECT_FALSE(yl_gui_form_is_closed(form));
  // With the form still open, a pass of the loop must not end in a quit request.
  EXPECT_EQ(yl_gui_runtime_run(gui.runtime, error.get()), 0u);
  EXPECT_FALSE(gui.runtime->quit_requested);

  gui.set_flag("gCancelClose", false);
  EXPECT_EQ(yl_gui_form_close(form, error.get()), 0u) << error.message();
  EXPECT_TRUE(yl_gui_form_is_closed(form));
  EXPECT_FALSE(yl_gui_form_is_visible(form));
  EXPECT_TRUE(gui.runtime->quit_requested);  // the last visible form closed
  // Two closes were tried, so "closing" appears twice, while "closed" is sent only for the one
  // that went through.
  EXPECT_EQ(gui.log(), "loaded:mainWindow;closing:mainWindow;closing:mainWindow;closed:mainWindow;");
  EXPECT_EQ(gui.bridge(form, "Closed"), ".T.");
  // Closing again is harmless and sends no events, but a closed form cannot be shown again.
  EXPECT_EQ(yl_gui_form_close(form, error.get()), 0u);  // already closed
  EXPECT_EQ(yl_gui_form_show(form, error.get()), YL_GUI_ALREADY_CLOSED);
  EXPECT_EQ(error.message(), "form 'Main' is already closed");
}

TEST(GuiLifecycle, CloseRequestedThroughTheFormMap) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form = gui.form({window(),
                              {"quit", YL_GUI_TYPE_BUTTON, 0, {}, {{"clicked", "RequestClose"}}},
                              {"maybe", YL_GUI_TYPE_BUTTON, 0, {}, {{"clicked", "CancelWithText"}}}});
  ASSERT_NE(form, nullptr);
  Error error;
  ASSERT_EQ(yl_gui_form_show(form, error.get()), 0u);
  YLGuiDispatchResult result;
  yl_gui_dispatch_result_init(&result);
  // The slot of this button puts a text where a logical value is expected, and that must not count
  // as a cancel.
  EXPECT_EQ(yl_gui_form_emit_event(form, "maybe", "clicked", nullptr, &result, error.get()), 0u);
  EXPECT_FALSE(result.cancelled);  // only a LOGICAL TRUE cancels
  yl_gui_dispatch_result_free(&result);
  // The result is used again after being freed and without another init, so freeing has to leave
  // it ready for the next dispatch.
  EXPECT_EQ(yl_gui_form_emit_event(form, "quit", "clicked", nullptr, &result, error.get()), 0u)
      << error.message();
  // The close asked for by the slot is carried out within this dispatch, and the caller learns of
  // it here. It must not go on as if the form were still open.
  EXPECT_TRUE(result.closed);
  yl_gui_dispatch_result_free(&result);
  EXPECT_TRUE(yl_gui_form_is_closed(form));
  // The request is reset once it has been served, so it reads false even though the form did
  // close.
  EXPECT_EQ(gui.bridge(form, "CloseRequested"), ".F.");
  EXPECT_EQ(gui.log(), "loaded:mainWindow;clicked:maybe;clicked:quit;closing:mainWindow;closed:mainWindow;");
}

TEST(GuiLifecycle, TimersFireInOrderOnTheClock) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  // These become the controls 1, 2 and 3, and timers due at the same moment fire in that order. At
  // 2000 this puts "once" before "often".
  YLGuiForm* form = gui.form({window(), timer("once", 1000, true, false), timer("often", 400, true, true),
                              timer("idle", 100, false, true)});
  ASSERT_NE(form, nullptr);
  Error error;
  ASSERT_EQ(yl_gui_form_show(form, error.get()), 0u);  // at 1000: once due 2000, often 1400
  // The smallest remaining time wins: 400 of "often" against 1000 of "once". The 100 of "idle"
  // does not count because it is not running.
  EXPECT_EQ(yl_gui_internal_next_timer_timeout(gui.runtime, YL_GUI_TIMEOUT_INFINITE), 400u);
  struct Step {
    uint64_t advance;
    const char* fired;
  } steps[] = {
      {399, ""},                                 // 1399
      {1, "timerTick:often;"},                   // 1400, next 1800
      {600, "timerTick:once;timerTick:often;"},  // 2000: both, index order; often next 2400
      {5000, "timerTick:often;"},                // 7000: one tick, no catching up
      {399, ""},                                 // 7399
      {1, "timerTick:often;"},                   // 7400
  };
  std::string expected = "loaded:mainWindow;";
  // The log is compared as a whole after each step, so a tick that comes too early, twice or in
  // the wrong order fails at the step where it happens. Between 2000 and 7000 twelve ticks of
  // "often" fall due, from 2400 to 6800, yet one is sent and the next is due at 7000 + 400 = 7400.
  for (const Step& step : steps) {
    gui.advance(step.advance);
    yl_gui_internal_process_timers(gui.runtime);
    expected += step.fired;
    EXPECT_EQ(gui.log(), expected) << "at " << gui.now;
  }
  YLGuiControl* once = yl_gui_form_find_control(form, "once");
  // A timer that does not repeat switches itself off after its tick. The program sees that in the
  // map, and a due time of 0 means it is no longer armed.
  EXPECT_EQ(gui.bridge(once, "Running"), ".F.");
  EXPECT_EQ(once->timer_due, 0u);
  ASSERT_EQ(yl_gui_form_hide(form, error.get()), 0u);
  gui.advance(10000);
  yl_gui_internal_process_timers(gui.runtime);
  EXPECT_EQ(gui.log(), expected);  // hidden forms' timers do not fire
  // With no timer able to fire, the limit passed in comes back unchanged.
  EXPECT_EQ(yl_gui_internal_next_timer_timeout(gui.runtime, 50), 50u);
}

TEST(GuiLifecycle, HeadlessRunIsOnePassThatFiresOnlyDueTimers) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form = gui.form({window(),
                              timer("later", 1000, true, true),
                              {"starter", YL_GUI_TYPE_BUTTON, 0, {}, {{"clicked", "StartTimer"}}},
                              timer("tick", 10, false, false)});
  ASSERT_NE(form, nullptr);
  Error error;
  ASSERT_EQ(yl_gui_form_show(form, error.get()), 0u);
  // The only running timer is due at 2000 and the clock stands at 1000. The headless loop returns
  // instead of waiting, so nothing beyond "loaded" is logged.
  EXPECT_EQ(yl_gui_runtime_run(gui.runtime, error.get()), 0u) << error.message();
  EXPECT_EQ(gui.log(), "loaded:mainWindow;");
  // A timer the program starts through its map is armed at the next pass and fires when due.
  ASSERT_EQ(yl_gui_form_emit_event(form, "starter", "clicked", nullptr, nullptr, error.get()), 0u);
  // This poll sees that the program has started "tick" and arms it for 1000 + 10 = 1010. It must
  // not fire yet; the poll after the clock has moved by 10 sends the tick.
  EXPECT_EQ(yl_gui_runtime_poll(gui.runtime, 0, error.get()), 0u);
  gui.advance(10);
  EXPECT_EQ(yl_gui_runtime_poll(gui.runtime, 0, error.get()), 0u);
  EXPECT_EQ(gui.log(), "loaded:mainWindow;clicked:starter;timerTick:tick;");
  EXPECT_EQ(yl_gui_runtime_exit_code(gui.runtime), 0);
  gui.runtime->polling = true;  // as inside a slot the poll runs
  EXPECT_EQ(yl_gui_runtime_poll(gui.runtime, 0, error.get()), YL_GUI_BUSY);
  EXPECT_EQ(error.message(), "GUI runtime is already polling");
  EXPECT_EQ(yl_gui_runtime_run(gui.runtime, error.get()), YL_GUI_BUSY);
  EXPECT_EQ(error.message(), "GUI event loop is already active");
  // Destroying the runtime from inside a poll would free it under the code that is still using it,
  // so it is refused as well.
  EXPECT_EQ(yl_gui_runtime_destroy(gui.runtime, error.get()), YL_GUI_BUSY);
  EXPECT_EQ(error.message(), "GUI runtime is active");
  // While this flag is set the runtime refuses to be destroyed, so it has to be cleared before the
  // fixture goes.
  gui.runtime->polling = false;
}

// A timer the program stops and starts again through its map waits a whole interval after the start.
TEST(GuiLifecycle, RestartedTimerWaitsItsInterval) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form = gui.form({window(), timer("tick", 1000, true, true)});
  ASSERT_NE(form, nullptr);
  YLGuiControl* tick = yl_gui_form_find_control(form, "tick");
  Error error;
  ASSERT_EQ(yl_gui_form_show(form, error.get()), 0u);  // due at 2000
  // Writes to the bridge map as a program would and then syncs the form, which carries the change
  // over to the control. The inner block leaves the session again before the sync. An ASSERT in
  // here ends only the lambda, not the test.
  auto set_running = [&](bool running) {
    {
      session_test::Entered entered(gui.app.session);
      ASSERT_TRUE(yl_map_set(&tick->bridge_map, yl_value_string("Running"), yl_value_logical(running)));
    }
    ASSERT_EQ(yl_gui_form_sync(form, error.get()), 0u) << error.message();
  };
  // Stopping must drop the old due time of 2000. If it were kept, the timer would count as overdue
  // when it starts again at 6000 and would fire at once.
  set_running(false);
  gui.advance(5000);  // 6000: long past the old due time
  set_running(true);
  yl_gui_internal_process_timers(gui.runtime);  // arms: due at 7000
  EXPECT_EQ(gui.log(), "loaded:mainWindow;");
  // Exactly one interval after arming, at 7000, the tick arrives.
  gui.advance(1000);
  yl_gui_internal_process_timers(gui.runtime);
  EXPECT_EQ(gui.log(), "loaded:mainWindow;timerTick:tick;");
}

TEST(GuiLifecycle, WindowClosedByTheWindowSystemSendsNoEvents) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form = gui.form({window()});
  ASSERT_NE(form, nullptr);
  Error error;
  ASSERT_EQ(yl_gui_form_show(form, error.get()), 0u);
  // The window is already gone at this point, so nothing can be cancelled: neither "closing" nor
  // "closed" is sent although both have slots. The closed state and the map entry must still be
  // brought up to date.
  yl_gui_internal_backend_closed(form);
  EXPECT_TRUE(yl_gui_form_is_closed(form));
  EXPECT_EQ(gui.bridge(form, "Closed"), ".T.");
  EXPECT_EQ(gui.log(), "loaded:mainWindow;");
}

TEST(GuiLifecycle, QuitStoresTheExitCode) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  // A quit may come before any form exists. The code 4 is stored at once and can be read without
  // running the loop.
  yl_gui_runtime_quit(gui.runtime, 4);
  EXPECT_EQ(yl_gui_runtime_exit_code(gui.runtime), 4);
  YLGuiForm* form = gui.form({window()});
  ASSERT_NE(form, nullptr);
  Error error;
  ASSERT_EQ(yl_gui_form_show(form, error.get()), 0u);
  // Starting the loop drops the earlier quit request but not the exit code, so the old request
  // cannot end a new run.
  EXPECT_EQ(yl_gui_runtime_run(gui.runtime, error.get()), 0u);
  EXPECT_FALSE(gui.runtime->quit_requested);  // a loop start clears the request
  ASSERT_EQ(yl_gui_form_close(form, error.get()), 0u);
  EXPECT_EQ(yl_gui_runtime_exit_code(gui.runtime), 4);  // closing the last form keeps the code
}

}  // namespace
