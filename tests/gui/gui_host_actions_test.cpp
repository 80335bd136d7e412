// SHOWFORM, HIDEFORM and CLOSEFORM from slots, through the host-action handler a host installs: the
// action runs once the asking slot has returned, with the form's own events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/gui_schema.h"
#include "gui/gui_host_actions.h"
#include "gui/support/gui_fixture.h"

namespace {

using namespace gui_test;

// The window events share one logging slot, so the log shows each of them as event and control
// name in the order they were sent.
const std::vector<Event> kWindowEvents = {
    {"loaded", "OnEvent"}, {"closing", "OnEvent"}, {"closed", "OnEvent"}};

TEST(GuiHostActions, SlotsShowAndCloseFormsByName) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* main = gui.form({{"mainWindow", YL_GUI_TYPE_WINDOW, -1, {}, kWindowEvents},
                              {"open", YL_GUI_TYPE_BUTTON, 0, {}, {{"clicked", "ShowSecond"}}},
                              {"quit", YL_GUI_TYPE_BUTTON, 0, {}, {{"clicked", "CloseMain"}}},
                              {"lost", YL_GUI_TYPE_BUTTON, 0, {}, {{"clicked", "ShowMissing"}}}});
  // The form gets its own name, "Second", apart from the window control's id. Forms are looked up
  // by form name, as the message about 'Nowhere' shows.
  YLGuiForm* second = gui.form({{"secondWindow", YL_GUI_TYPE_WINDOW, -1, {}, kWindowEvents}}, "Second");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(second, nullptr);
  Error error;
  // Without the handler the built-in finds none and the slot fails.
  EXPECT_EQ(yl_gui_form_emit_event(main, "open", "clicked", nullptr, nullptr, error.get()),
            YL_GUI_SLOT_ERROR);
  EXPECT_FALSE(yl_gui_form_is_visible(second));
  ASSERT_EQ(yl_gui_runtime_install_host_actions(gui.runtime, error.get()), 0u) << error.message();
  ASSERT_EQ(yl_gui_form_show(main, error.get()), 0u);
  EXPECT_EQ(yl_gui_form_emit_event(main, "open", "clicked", nullptr, nullptr, error.get()), 0u)
      << error.message();
  EXPECT_TRUE(yl_gui_form_is_visible(second));
  EXPECT_EQ(yl_gui_form_emit_event(main, "lost", "clicked", nullptr, nullptr, error.get()),
            YL_GUI_SLOT_ERROR);
  // The message is searched for inside the text, because the slot's error may wrap it in more
  // detail.
  EXPECT_NE(error.message().find("SHOW 'Nowhere' failed: no form named 'Nowhere' is open in the GUI runtime"),
            std::string::npos)
      << error.message();
  // The close runs after the slot has returned but before this call does, so the form is already
  // closed on the next line.
  EXPECT_EQ(yl_gui_form_emit_event(main, "quit", "clicked", nullptr, nullptr, error.get()), 0u)
      << error.message();
  EXPECT_TRUE(yl_gui_form_is_closed(main));
  // "loaded:secondWindow" follows the second "clicked:open", and "closing" and "closed" follow
  // "clicked:quit": the action starts after its slot. The first "clicked:open" is the failed
  // attempt and has no "loaded" after it.
  EXPECT_EQ(gui.log(),
            "clicked:open;loaded:mainWindow;clicked:open;loaded:secondWindow;clicked:lost;clicked:quit;"
            "closing:mainWindow;closed:mainWindow;");
  EXPECT_EQ(yl_gui_runtime_remove_host_actions(gui.runtime, error.get()), 0u);
}

}  // namespace
