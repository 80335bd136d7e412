// Platform services on the headless backend: the platform record, the runtime's own clipboard, the text
// estimate, cursor shapes, file dialogs answered by the dialog-response setting, and the command table
// with its shortcut parser and dispatch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "forms/gui_schema.h"
#include "gui/gui_internal.h"
#include "gui/support/gui_fixture.h"

namespace {

using namespace gui_test;

// Sets or unsets both names of the dialog-response setting for one scope.
class DialogResponse {
 public:
  // Null leaves the setting absent, and a string sets it, replacing a value already in the
  // environment. The tests below depend on this difference: an absent setting means no file
  // dialogs, a present one means that dialogs are answered.
  explicit DialogResponse(const char* value) {
    // Removed whichever value is asked for, so that a setting inherited under this name cannot
    // answer in place of the one chosen here.
    unsetenv("YLANG_GUI_DIALOG_RESPONSE");
    if (value != nullptr) {
      setenv("QARVI_GUI_DIALOG_RESPONSE", value, 1);
    } else {
      unsetenv("QARVI_GUI_DIALOG_RESPONSE");
    }
  }
  // Leaves the setting absent rather than putting an earlier value back, so code after the scope
  // runs without a dialog response.
  ~DialogResponse() { unsetenv("QARVI_GUI_DIALOG_RESPONSE"); }
};

// The runtime is made once, before the setting changes, yet file_dialogs follows the setting in
// each round. The environment is therefore consulted after the runtime was created, not captured
// with it.
TEST(GuiServices, PlatformInfoReportsHeadless) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  for (const char* setting : {static_cast<const char*>(nullptr), ""}) {
    DialogResponse response(setting);
    YLGuiPlatformInfo info;
    // The init must come first: the query looks at the size in the record, as the undersized one
    // at the end shows.
    yl_gui_platform_info_init(&info);
    Error error;
    ASSERT_EQ(yl_gui_runtime_get_platform_info(gui.runtime, &info, error.get()), 0u);
    EXPECT_STREQ(info.os_name, "Linux");
    EXPECT_STREQ(info.backend_name, "headless");
    EXPECT_EQ(info.theme, 1u);
    EXPECT_DOUBLE_EQ(info.dpi_y, 96.0);
    EXPECT_TRUE(info.clipboard && info.mouse_capture && info.cursors && info.headless);
    EXPECT_FALSE(info.native_menus);
    EXPECT_EQ(info.file_dialogs != 0, setting != nullptr);
  }
  // A record one byte short of 64 is refused as a whole with an argument error, rather than filled
  // as far as it reaches.
  YLGuiPlatformInfo small;
  small.struct_size = 63;
  Error error;
  EXPECT_EQ(yl_gui_runtime_get_platform_info(gui.runtime, &small, error.get()), YL_GUI_INVALID_ARGUMENT);
  EXPECT_EQ(error.message(), "GUI runtime and initialized YLGuiPlatformInfo are required");
}

// The clipboard part passes text through the runtime and back; the measuring part checks the
// estimate, which is computed from the character count and the font size.
TEST(GuiServices, ClipboardAndTextEstimate) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  Error error;
  char* text = nullptr;
  ASSERT_EQ(yl_gui_runtime_get_clipboard_text(gui.runtime, &text, error.get()), 0u);
  EXPECT_STREQ(text, "");
  // Each read hands out its own string, which the caller frees, even when nothing was ever copied.
  // The pointer is reused for the next read only after that.
  free(text);
  ASSERT_EQ(yl_gui_runtime_set_clipboard_text(gui.runtime, "copied", error.get()), 0u);
  ASSERT_EQ(yl_gui_runtime_get_clipboard_text(gui.runtime, &text, error.get()), 0u);
  EXPECT_STREQ(text, "copied");
  free(text);
  EXPECT_EQ(yl_gui_runtime_set_clipboard_text(gui.runtime, nullptr, error.get()), YL_GUI_INVALID_ARGUMENT);
  EXPECT_EQ(error.message(), "GUI runtime and clipboard text are required");

  YLGuiTextMetrics metrics;
  yl_gui_text_metrics_init(&metrics);
  // The last argument is the font size, 10. Four characters give a width of 24, so each takes 0.6
  // of the size; the height is 1.25 times the size, and the ascent 9.5 and descent 3 add up to
  // that 12.5.
  ASSERT_EQ(yl_gui_runtime_measure_text(gui.runtime, "abcd", "system", 400, &metrics, error.get(), 10), 0u);
  EXPECT_DOUBLE_EQ(metrics.width, 24);
  EXPECT_DOUBLE_EQ(metrics.height, 12.5);
  EXPECT_DOUBLE_EQ(metrics.ascent, 9.5);
  EXPECT_NEAR(metrics.descent, 3, 1e-12);
  // A size of 0 is refused, as it must be positive. The null third argument is not among the
  // things the message requires.
  EXPECT_EQ(yl_gui_runtime_measure_text(gui.runtime, "abcd", nullptr, 400, &metrics, error.get(), 0),
            YL_GUI_INVALID_ARGUMENT);
  EXPECT_EQ(error.message(), "runtime, text, positive font size, and initialized metrics are required");
}

// Names are matched without regard to case. An unmatched or null name gives the default shape and
// no error, so a caller cannot detect a misspelt name from the result. In the other direction 8 is
// the last shape with a name.
TEST(GuiServices, CursorShapes) {
  EXPECT_EQ(yl_gui_cursor_shape_from_name("RESIZEvertical"), YL_GUI_CURSOR_RESIZE_VERTICAL);
  EXPECT_EQ(yl_gui_cursor_shape_from_name("pointer"), YL_GUI_CURSOR_DEFAULT);
  EXPECT_EQ(yl_gui_cursor_shape_from_name(nullptr), YL_GUI_CURSOR_DEFAULT);
  EXPECT_STREQ(yl_gui_cursor_shape_name(8), "wait");
  EXPECT_STREQ(yl_gui_cursor_shape_name(9), "unknown");
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form = gui.form({{"mainWindow", YL_GUI_TYPE_WINDOW}, {"ok", YL_GUI_TYPE_BUTTON, 0}});
  ASSERT_NE(form, nullptr);
  YLGuiControl* ok = yl_gui_form_find_control(form, "ok");
  Error error;
  // The shape is set before the control is made visible and must survive that change; the
  // fixture's bridge then reads it back as the name "hand".
  ASSERT_EQ(yl_gui_control_set_cursor_shape(ok, YL_GUI_CURSOR_HAND, error.get()), 0u);
  EXPECT_EQ(yl_gui_control_cursor_shape(ok), YL_GUI_CURSOR_HAND);
  ASSERT_EQ(yl_gui_control_set_visible(ok, true, error.get()), 0u);
  EXPECT_EQ(gui.bridge(ok, "Cursor"), "hand");
  // 9 is one past the last shape. Setting it is an error, unlike the name lookup, which falls back
  // quietly.
  EXPECT_EQ(yl_gui_control_set_cursor_shape(ok, 9, error.get()), YL_GUI_INVALID_ARGUMENT);
  EXPECT_EQ(error.message(), "valid GUI control and cursor shape are required");
}

// One runtime serves the three cases, so the setting is looked up again for each dialog. Absent,
// it gives SERVICE_UNAVAILABLE; a path is accepted as the single chosen file; the last case
// succeeds with accepted false and no paths, like a cancelled dialog.
TEST(GuiServices, FileDialogFollowsTheResponseSetting) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiFileDialogOptions options;
  yl_gui_file_dialog_options_init(&options);
  struct Case {
    const char* setting;
    YLGuiStatus status;
    bool accepted;
    uint64_t count;
  } cases[] = {{nullptr, YL_GUI_SERVICE_UNAVAILABLE, false, 0},
               {"/tmp/chosen.txt", YL_GUI_OK, true, 1},
               {"", YL_GUI_OK, false, 0}};
  for (const Case& c : cases) {
    // Lives for one round of the loop, so the setting is gone again before the next case and after
    // the last one.
    DialogResponse response(c.setting);
    YLGuiFileDialogResult result;
    yl_gui_file_dialog_result_init(&result);
    Error error;
    EXPECT_EQ(yl_gui_runtime_show_file_dialog(gui.runtime, &options, &result, error.get()), c.status);
    EXPECT_EQ(result.accepted != 0, c.accepted);
    EXPECT_EQ(result.count, c.count);
    if (c.count == 1) {
      EXPECT_STREQ(result.paths[0], c.setting);
    }
    if (c.status != 0) {
      EXPECT_EQ(error.message(), "file dialogs are unavailable for backend 'headless'");
    }
    // Freed after the failing case as well, which is why the result is initialised before the call
    // and not left to the call to fill.
    yl_gui_file_dialog_result_free(&result);
  }
  // The setting is absent again at this point, yet the error is INVALID_ARGUMENT and not
  // SERVICE_UNAVAILABLE: the options are checked before the question whether dialogs can be shown
  // at all.
  options.mode = 4;
  YLGuiFileDialogResult result;
  yl_gui_file_dialog_result_init(&result);
  Error error;
  EXPECT_EQ(yl_gui_runtime_show_file_dialog(gui.runtime, &options, &result, error.get()),
            YL_GUI_INVALID_ARGUMENT);
  EXPECT_EQ(error.message(), "valid file-dialog options and result are required");
}

// Collects the IDs of the commands that ran, in order. Its address is registered as the handler's
// user data, so it has to stay alive as long as a command may still run.
struct Calls {
  std::vector<std::string> ids;
};

// Stores the ID it is handed, not the spelling the caller used, so the recorded list also shows
// which spelling the command table passes on.
YLGuiStatus record_call(YLGuiRuntime*, const char* id, void* user_data, YLGuiError*) {
  static_cast<Calls*>(user_data)->ids.emplace_back(id);
  return YL_GUI_OK;
}

YLGuiStatus register_command(YLGuiRuntime* runtime, const char* id, const char* shortcut, Calls* calls,
                             YLGuiError* error) {
  // Only the ID and the shortcut are filled in. The label stays as the init left it, and the table
  // then answers with the ID as label.
  YLGuiCommandInfo info;
  yl_gui_command_info_init(&info);
  info.id = id;
  info.shortcut = shortcut;
  return yl_gui_runtime_register_command(runtime, &info, record_call, calls, error);
}

// A shortcut needs exactly one key besides its modifiers: "Ctrl+" and "Shift+Alt" have none and
// "Ctrl+A+B" has two. Spaces around the parts are allowed, and a null shortcut registers a command
// without one, while a blank text is refused.
TEST(GuiServices, ShortcutsParseOrAreRefused) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  Calls calls;
  struct Case {
    const char* id;
    const char* shortcut;
    const char* message;  // nullptr: registered
  } cases[] = {
      {"save", " ctrl + shift + S ", nullptr},
      {"quit", "Cmd+Q", nullptr},
      {"plain", nullptr, nullptr},
      {"lone", "Ctrl+", "invalid shortcut 'Ctrl+' for command 'lone'"},
      {"two", "Ctrl+A+B", "invalid shortcut 'Ctrl+A+B' for command 'two'"},
      {"blank", "   ", "invalid shortcut '   ' for command 'blank'"},
      {"only", "Shift+Alt", "invalid shortcut 'Shift+Alt' for command 'only'"},
      {"SAVE", "F5", "command 'SAVE' is already registered"},
  };
  // The cases share one runtime and depend on their order: "SAVE" is refused because the first
  // case registered "save", and IDs are compared without regard to case.
  for (const Case& c : cases) {
    Error error;
    const YLGuiStatus status = register_command(gui.runtime, c.id, c.shortcut, &calls, error.get());
    if (c.message == nullptr) {
      EXPECT_EQ(status, 0u) << c.id << ": " << error.message();
    } else {
      EXPECT_EQ(status, YL_GUI_COMMAND_ERROR) << c.id;
      EXPECT_EQ(error.message(), c.message);
    }
  }
  YLGuiCommandInfo info;
  yl_gui_command_info_init(&info);
  // The lookup ignores case too, and the shortcut comes back as it was written, with its spaces,
  // not in a normalised form.
  ASSERT_TRUE(yl_gui_runtime_command_info(gui.runtime, "SAVE", &info));
  EXPECT_STREQ(info.label, "save");
  EXPECT_STREQ(info.shortcut, " ctrl + shift + S ");
  // A refused shortcut leaves no entry behind, so the ID "lone" is still unknown.
  EXPECT_FALSE(yl_gui_runtime_command_info(gui.runtime, "lone", &info));
}

// Follows commands through three ways of starting them, by shortcut, by ID and by a control's
// command property, and checks against one list which of them really ran.
TEST(GuiServices, ShortcutDispatchAndCommandState) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  Calls calls;
  Error error;
  ASSERT_EQ(register_command(gui.runtime, "save", "Ctrl+Shift+S", &calls, error.get()), 0u);
  ASSERT_EQ(register_command(gui.runtime, "find", "Ctrl+F", &calls, error.get()), 0u);
  // Caps Lock is added to show that it does not count in the match. The other modifiers must agree
  // exactly: the next dispatch, with Ctrl alone, does not find Ctrl+Shift+S.
  const uint32_t ctrl_shift_caps = YL_GUI_MOD_CTRL | YL_GUI_MOD_SHIFT | YL_GUI_MOD_CAPS;
  EXPECT_TRUE(yl_gui_runtime_dispatch_shortcut(gui.runtime, "s", ctrl_shift_caps, error.get()));
  EXPECT_FALSE(yl_gui_runtime_dispatch_shortcut(gui.runtime, "s", YL_GUI_MOD_CTRL, error.get()));
  // The first flag disables the command. From then on its shortcut reports false, as if unmatched,
  // while invoking it by ID still reports success without calling the handler.
  ASSERT_EQ(yl_gui_runtime_set_command_state(gui.runtime, "SAVE", false, true, error.get()), 0u);
  EXPECT_FALSE(yl_gui_runtime_dispatch_shortcut(gui.runtime, "S", ctrl_shift_caps, error.get()));
  EXPECT_EQ(yl_gui_runtime_invoke_command(gui.runtime, "save", error.get()), 0u);  // disabled: not run
  EXPECT_TRUE(yl_gui_runtime_dispatch_shortcut(gui.runtime, "f", YL_GUI_MOD_CTRL, error.get()));
  YLGuiForm* form = gui.form({{"mainWindow", YL_GUI_TYPE_WINDOW},
                              {"tools", YL_GUI_TYPE_TOOLBAR, 0},
                              {"finder", YL_GUI_TYPE_TOOLBUTTON, 1, {text("command", "FIND")}},
                              {"plain", YL_GUI_TYPE_TOOLBUTTON, 1}});
  ASSERT_NE(form, nullptr);
  // The button names its command as "FIND" and reaches "find". The button called "plain" has no
  // command property, and invoking it succeeds without running anything.
  EXPECT_EQ(yl_gui_internal_invoke_control_command(yl_gui_form_find_control(form, "finder"), error.get()),
            0u);
  EXPECT_EQ(yl_gui_internal_invoke_control_command(yl_gui_form_find_control(form, "plain"), error.get()), 0u);
  // One "save" from the first dispatch, one "find" from its shortcut and one from the button. The
  // mismatched shortcut, the disabled command and the plain button add nothing.
  EXPECT_EQ(calls.ids, std::vector<std::string>({"save", "find", "find"}));
  // Unregistering does not touch the button's property: it still names the command, so using the
  // button now fails, where a button without a command succeeds.
  ASSERT_EQ(yl_gui_runtime_unregister_command(gui.runtime, "Find", error.get()), 0u);
  EXPECT_EQ(yl_gui_internal_invoke_control_command(yl_gui_form_find_control(form, "finder"), error.get()),
            YL_GUI_COMMAND_ERROR);
  EXPECT_EQ(yl_gui_runtime_invoke_command(gui.runtime, "find", error.get()), YL_GUI_COMMAND_ERROR);
  EXPECT_EQ(error.message(), "command 'find' is not registered");
  EXPECT_EQ(yl_gui_runtime_invoke_command(gui.runtime, nullptr, error.get()), YL_GUI_INVALID_ARGUMENT);
  EXPECT_EQ(error.message(), "runtime and command ID are required");
}

}  // namespace
