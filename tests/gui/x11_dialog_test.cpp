// The X11 backend's file dialog through a fake "zenity" first on PATH: the arguments it is given, the
// paths it prints, its cancel and failure exits, a PATH without it, and values over their limits. Then a
// live X11 runtime on a private Xvfb: its platform description against the screen Xvfb was given, and
// its file dialogs, which fall back to the dialog-response setting only when zenity cannot be started.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gui/support/gui_fixture.h"
#include "gui/support/xvfb_server.h"
#include "gui/x11_backend.h"
#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

// Records its arguments after the program name one per line in $ZENITY_LOG, then acts as $ZENITY_EXIT asks.
constexpr const char* kFakeZenity = R"(#!/bin/sh
for argument in "$@"; do printf '%s\n' "$argument"; done > "$ZENITY_LOG"
case "$ZENITY_EXIT" in
  0) printf '/tmp/first file\r\n\n/tmp/second\n' ;;
esac
exit "$ZENITY_EXIT"
)";

class X11Dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fixture::scratch_directory();
    const std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    fixture::write_text_file(bin + "/zenity", kFakeZenity);
    chmod((bin + "/zenity").c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_path = path != nullptr ? path : "";
    setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    setenv("ZENITY_LOG", (dir + "/argv.txt").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("ZENITY_LOG");
    unsetenv("ZENITY_EXIT");
  }
  std::string arguments() const {
    std::ifstream in(dir + "/argv.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir;
  std::string saved_path;
};

YLGuiFileDialogOptions options(uint32_t mode) {
  YLGuiFileDialogOptions o;
  yl_gui_file_dialog_options_init(&o);
  o.mode = mode;
  return o;
}

TEST_F(X11Dialog, ZenityArgumentsAndAnswers) {
  YLGuiFileDialogOptions open = options(YL_GUI_FILE_DIALOG_OPEN);
  open.allow_multiple = 1;
  open.title = "Pick";
  open.initial_directory = "/srv/data";
  open.initial_file_name = "a.txt";
  open.filter_pattern = "*.txt";
  YLGuiFileDialogOptions save = options(YL_GUI_FILE_DIALOG_SAVE);
  save.show_hidden = 1;
  save.initial_directory = "/srv/";
  save.filter_name = "Text";
  save.filter_pattern = "*.txt";
  const YLGuiFileDialogOptions folder = options(YL_GUI_FILE_DIALOG_DIRECTORY);
  struct Case {
    const YLGuiFileDialogOptions* options;
    const char* exit;
    std::string argv;
    bool ok;
    std::vector<std::string> paths;
    const char* message;
  } cases[] = {
      {&open,
       "0",
       "--file-selection\n--multiple\n--separator=\\n\n--title=Pick\n--filename=/srv/data/a.txt\n"
       "--file-filter=Files | *.txt\n",
       true,
       {"/tmp/first file", "/tmp/second"},
       nullptr},
      {&save,
       "1",
       "--file-selection\n--save\n--show-hidden\n--confirm-overwrite\n--filename=/srv/\n"
       "--file-filter=Text | *.txt\n",
       true,
       {},
       nullptr},
      {&folder,
       "5",
       "--file-selection\n--directory\n",
       false,
       {},
       "zenity file dialog exited unsuccessfully"},
  };
  for (const Case& c : cases) {
    setenv("ZENITY_EXIT", c.exit, 1);
    YLGuiFileDialogResult result;
    yl_gui_file_dialog_result_init(&result);
    YLGuiError error;
    yl_gui_error_init(&error);
    EXPECT_EQ(qarvi::x11::show_file_dialog(nullptr, c.options, &result, &error), c.ok) << c.exit;
    EXPECT_EQ(arguments(), c.argv) << c.exit;
    std::vector<std::string> paths;
    for (uint64_t i = 0; i < result.count; ++i) paths.push_back(result.paths[i]);
    EXPECT_EQ(paths, c.paths) << c.exit;
    EXPECT_EQ(result.accepted != 0, !c.paths.empty()) << c.exit;
    EXPECT_STREQ(error.message, c.message) << c.exit;
    EXPECT_EQ(error.status, c.message != nullptr ? YL_GUI_BACKEND_FAILURE : YL_GUI_OK) << c.exit;
    yl_gui_file_dialog_result_free(&result);
    yl_gui_error_free(&error);
  }
}

TEST_F(X11Dialog, RefusalsBeforeAndWithoutZenity) {
  const std::string long_title(512, 't');
  YLGuiFileDialogOptions titled = options(YL_GUI_FILE_DIALOG_OPEN);
  titled.title = long_title.c_str();
  const YLGuiFileDialogOptions plain = options(YL_GUI_FILE_DIALOG_OPEN);
  struct Case {
    const YLGuiFileDialogOptions* options;
    const char* path;  // NULL keeps the fake first on PATH
    YLGuiStatus status;
    const char* message;
  } cases[] = {
      {&titled, nullptr, YL_GUI_INVALID_ARGUMENT, "file-dialog title is too long"},
      {&plain, "/nonexistent", YL_GUI_SERVICE_UNAVAILABLE,
       "zenity file-dialog service is unavailable: No such file or directory"},
  };
  setenv("ZENITY_EXIT", "0", 1);
  for (const Case& c : cases) {
    if (c.path != nullptr) setenv("PATH", c.path, 1);
    YLGuiFileDialogResult result;
    yl_gui_file_dialog_result_init(&result);
    YLGuiError error;
    yl_gui_error_init(&error);
    EXPECT_FALSE(qarvi::x11::show_file_dialog(nullptr, c.options, &result, &error));
    EXPECT_EQ(error.status, c.status);
    EXPECT_STREQ(error.message, c.message);
    EXPECT_EQ(result.count, 0u);
    yl_gui_error_free(&error);
  }
  EXPECT_EQ(arguments(), "");  // the fake never ran
}

// A live X11 runtime on a private Xvfb of 800 x 600 pixels at 120 dots per inch, with the fake zenity
// first on PATH; the settings a case changes are restored afterwards.
class LiveX11 : public X11Dialog {
 protected:
  void SetUp() override {
    X11Dialog::SetUp();
    if (!gui_test::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb = std::make_unique<gui_test::XvfbServer>(
        std::vector<std::string>{"-screen", "0", "800x600x24", "-dpi", "120"});
    ASSERT_NE(xvfb->display(), "") << xvfb->failure();
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    gui = std::make_unique<gui_test::Gui>(false, YL_GUI_BACKEND_X11);
    ASSERT_NE(gui->runtime, nullptr);
    ASSERT_STREQ(yl_gui_runtime_backend_name(gui->runtime), "x11");
    // A directory whose "zenity" cannot be run.
    mkdir((dir + "/plain").c_str(), 0755);
    fixture::write_text_file(dir + "/plain/zenity", kFakeZenity);
  }
  void TearDown() override {
    gui.reset();
    xvfb.reset();
    for (const char* name :
         {"DISPLAY", "QARVI_GUI_THEME", "QARVI_GUI_DIALOG_RESPONSE", "YLANG_GUI_DIALOG_RESPONSE"})
      unsetenv(name);
    X11Dialog::TearDown();
  }
  // Sets PATH to "fake" (the fake zenity first), "none" (no zenity), "plain" (a zenity that is not
  // executable), "" (empty) or unsets it (nullptr).
  void use_path(const char* which) {
    if (which == nullptr) {
      unsetenv("PATH");
    } else if (std::string(which) == "fake") {
      setenv("PATH", (dir + "/bin:" + saved_path).c_str(), 1);
    } else if (std::string(which) == "plain") {
      setenv("PATH", (dir + "/plain").c_str(), 1);
    } else if (std::string(which) == "none") {
      setenv("PATH", "/nonexistent", 1);
    } else {
      setenv("PATH", which, 1);
    }
  }
  static void set_or_unset(const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

  std::unique_ptr<gui_test::XvfbServer> xvfb;
  std::unique_ptr<gui_test::Gui> gui;
};

TEST_F(LiveX11, PlatformDescriptionOfTheScreenAndTheDesktop) {
  struct Case {
    const char* path;
    const char* response;  // QARVI_GUI_DIALOG_RESPONSE, unset when NULL
    const char* theme;     // QARVI_GUI_THEME, unset when NULL
    uint32_t expected_theme;
    bool file_dialogs;
  } cases[] = {
      {"fake", nullptr, "dark", 2, true},
      {"none", nullptr, "DARK", 2, false},
      {"plain", nullptr, "Dark", 1, false},
      {"", nullptr, nullptr, 1, false},
      {nullptr, nullptr, "light", 1, false},
      {nullptr, "", nullptr, 1, true},
      {"none", "/srv/picked.txt", nullptr, 1, true},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.path != nullptr ? c.path : "<unset>") + " " +
                              (c.response != nullptr ? c.response : "<unset>");
    use_path(c.path);
    set_or_unset("QARVI_GUI_DIALOG_RESPONSE", c.response);
    set_or_unset("QARVI_GUI_THEME", c.theme);
    YLGuiPlatformInfo info;
    yl_gui_platform_info_init(&info);
    gui_test::Error error;
    ASSERT_EQ(yl_gui_runtime_get_platform_info(gui->runtime, &info, error.get()), YL_GUI_OK)
        << error.message();
    EXPECT_STREQ(info.backend_name, "x11") << label;
    EXPECT_STREQ(info.os_name, "Linux") << label;
    // The screen's size in pixels over its size in millimetres, which Xvfb derives from -dpi 120 and
    // rounds to whole millimetres: within half a dot of 120.
    EXPECT_NEAR(info.dpi_x, 120.0, 0.5) << label;
    EXPECT_NEAR(info.dpi_y, 120.0, 0.5) << label;
    EXPECT_DOUBLE_EQ(info.scale, info.dpi_x / 96.0) << label;
    EXPECT_EQ(info.theme, c.expected_theme) << label;
    EXPECT_EQ(info.file_dialogs != 0, c.file_dialogs) << label;
    EXPECT_EQ(std::vector<int>(
                  {info.clipboard, info.mouse_capture, info.cursors, info.headless, info.native_menus}),
              std::vector<int>({1, 1, 1, 0, 0}))
        << label;
  }
}

TEST_F(LiveX11, FileDialogsFallBackToTheResponseSettingOnlyWithoutZenity) {
  struct Case {
    const char* path;
    const char* zenity_exit;
    const char* response;  // QARVI_GUI_DIALOG_RESPONSE, unset when NULL
    const char* legacy;    // YLANG_GUI_DIALOG_RESPONSE, unset when NULL
    YLGuiStatus status;
    const char* message;
    std::vector<std::string> paths;
  } cases[] = {
      {"none",
       "0",
       nullptr,
       nullptr,
       YL_GUI_SERVICE_UNAVAILABLE,
       "file dialogs are unavailable for backend 'x11'",
       {}},
      {"none", "0", "/srv/picked file.txt", nullptr, YL_GUI_OK, nullptr, {"/srv/picked file.txt"}},
      {"none", "0", "", nullptr, YL_GUI_OK, nullptr, {}},
      {"none", "0", nullptr, "/srv/legacy.txt", YL_GUI_OK, nullptr, {"/srv/legacy.txt"}},
      {nullptr, "0", "/srv/unset-path.txt", nullptr, YL_GUI_OK, nullptr, {"/srv/unset-path.txt"}},
      // zenity answers whenever it runs: its paths, its cancel and its failure, whatever the setting says.
      {"fake", "0", "/srv/ignored.txt", nullptr, YL_GUI_OK, nullptr, {"/tmp/first file", "/tmp/second"}},
      {"fake", "1", "/srv/ignored.txt", nullptr, YL_GUI_OK, nullptr, {}},
      {"fake",
       "5",
       "/srv/ignored.txt",
       nullptr,
       YL_GUI_BACKEND_FAILURE,
       "zenity file dialog exited unsuccessfully",
       {}},
  };
  const YLGuiFileDialogOptions open = options(YL_GUI_FILE_DIALOG_OPEN);
  for (const Case& c : cases) {
    const std::string label = std::string(c.path != nullptr ? c.path : "<unset>") + " " + c.zenity_exit +
                              " " + (c.response != nullptr ? c.response : "<unset>");
    use_path(c.path);
    setenv("ZENITY_EXIT", c.zenity_exit, 1);
    set_or_unset("QARVI_GUI_DIALOG_RESPONSE", c.response);
    set_or_unset("YLANG_GUI_DIALOG_RESPONSE", c.legacy);
    YLGuiFileDialogResult result;
    yl_gui_file_dialog_result_init(&result);
    gui_test::Error error;
    EXPECT_EQ(yl_gui_runtime_show_file_dialog(gui->runtime, &open, &result, error.get()), c.status) << label;
    EXPECT_EQ(error.message(), c.message != nullptr ? c.message : "") << label;
    std::vector<std::string> paths;
    for (uint64_t i = 0; i < result.count; ++i) paths.push_back(result.paths[i]);
    EXPECT_EQ(paths, c.paths) << label;
    EXPECT_EQ(result.accepted != 0, !c.paths.empty()) << label;
    yl_gui_file_dialog_result_free(&result);
  }
}

// The clipboard lives in the server's cut buffer: a second runtime on the same display reads what the
// first stored. Text is measured in the server's fixed-width font, scaled by the size over 13.
TEST_F(LiveX11, ClipboardAndTextMeasureGoThroughTheServer) {
  gui_test::Gui other(false, YL_GUI_BACKEND_X11);
  ASSERT_NE(other.runtime, nullptr);
  for (const char* text : {"hello", "", "two\nlines \xc3\xa9"}) {
    gui_test::Error error;
    ASSERT_EQ(yl_gui_runtime_set_clipboard_text(gui->runtime, text, error.get()), YL_GUI_OK)
        << error.message();
    // The store is only flushed: the server orders it before another client's request once a round trip
    // on the storing connection (its own fetch) has come back.
    for (YLGuiRuntime* reader : {gui->runtime, other.runtime}) {
      char* read = nullptr;
      ASSERT_EQ(yl_gui_runtime_get_clipboard_text(reader, &read, error.get()), YL_GUI_OK) << error.message();
      EXPECT_STREQ(read, text);
      std::free(read);
    }
  }
  const auto measure = [&](const char* text, double size) {
    YLGuiTextMetrics metrics;
    yl_gui_text_metrics_init(&metrics);
    gui_test::Error error;
    EXPECT_EQ(yl_gui_runtime_measure_text(gui->runtime, text, "system", 400, &metrics, error.get(), size),
              YL_GUI_OK)
        << error.message();
    return metrics;
  };
  const YLGuiTextMetrics one = measure("M", 13);
  const YLGuiTextMetrics four = measure("abcd", 13);
  const YLGuiTextMetrics doubled = measure("abcd", 26);
  EXPECT_GT(one.width, 0);
  EXPECT_DOUBLE_EQ(four.width, 4 * one.width);  // "fixed" is a fixed-width font
  EXPECT_DOUBLE_EQ(four.height, four.ascent + four.descent);
  EXPECT_DOUBLE_EQ(doubled.width, 2 * four.width);
  EXPECT_DOUBLE_EQ(doubled.height, 2 * four.height);
  EXPECT_DOUBLE_EQ(doubled.ascent, 2 * four.ascent);
  EXPECT_EQ(four.line_gap, 0);
}

}  // namespace
