// The X11 backend's file dialog through a fake "zenity" first on PATH: the arguments it is given, the
// paths it prints, its cancel and failure exits, a PATH without it, and values over their limits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
