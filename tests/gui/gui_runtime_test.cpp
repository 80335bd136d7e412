// The runtime core: names and codes, the configuration overlay, the backend choice with and without the
// headless fallback, the owner-thread rule, destruction while forms remain, and the trace line.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstring>
#include <string>
#include <thread>

#include "gui/support/gui_fixture.h"

namespace {

using namespace gui_test;

// Checks the lookups that need no runtime. The table samples both ends of the status range, and
// 18, one past COMMAND_ERROR, answers with the name UNKNOWN but with the same code YLG8000 as OK,
// so the code alone does not tell those two apart.
TEST(GuiRuntime, StatusNamesCodesAndVersions) {
  struct Case {
    YLGuiStatus status;
    const char* name;
    const char* code;
  } cases[] = {{0, "OK", "YLG8000"},
               {4, "BACKEND_UNAVAILABLE", "YLG8004"},
               {11, "EVENT_ERROR", "YLG8011"},
               {17, "COMMAND_ERROR", "YLG8017"},
               {18, "UNKNOWN", "YLG8000"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(yl_gui_status_name(c.status), c.name);
    EXPECT_STREQ(yl_gui_status_code(c.status), c.code);
  }
  // The version keeps its major number in the upper 16 bits and its minor in the lower: 0x10001 is
  // 1.1. The older minor 1.0 is accepted, while the newer minor 1.2 and the other major 2.1 are
  // refused.
  EXPECT_EQ(yl_gui_abi_version(), 0x10001u);
  EXPECT_TRUE(yl_gui_abi_is_compatible(0x10000u));
  EXPECT_FALSE(yl_gui_abi_is_compatible(0x10002u));
  EXPECT_FALSE(yl_gui_abi_is_compatible(0x20001u));
  EXPECT_STREQ(yl_gui_backend_name(3), "cocoa");
  EXPECT_STREQ(yl_gui_backend_name(7), "unknown");
  EXPECT_TRUE(yl_gui_backend_is_available(YL_GUI_BACKEND_HEADLESS));
  EXPECT_FALSE(yl_gui_backend_is_available(YL_GUI_BACKEND_COCOA));
  EXPECT_FALSE(yl_gui_backend_is_available(9));
}

TEST(GuiRuntime, ErrorPrintFallsBackToStatusCodeAndName) {
  YLGuiError error;
  yl_gui_error_init(&error);
  // Only the status is set after the init, so the printed code and name must both come from it:
  // status 5 gives YLG8005 and BACKEND_FAILURE.
  error.status = YL_GUI_BACKEND_FAILURE;
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  yl_gui_error_print(&error, stream);
  error.status = YL_GUI_OK;
  yl_gui_error_print(&error, stream);  // nothing for status 0
  // open_memstream settles the buffer and its size on a flush or close, so the stream is closed
  // before the text is compared. The buffer is then the caller's to free.
  fclose(stream);
  EXPECT_EQ(std::string(text, size), "gui: error YLG8005: BACKEND_FAILURE\n");
  free(text);
}

// The backend chosen for each request, with and without the fallback.
TEST(GuiRuntime, BackendChoiceAndFallback) {
  unsetenv("DISPLAY");  // X11 is unavailable without a display
  session_test::App app;
  ASSERT_NE(app.session, nullptr);
  struct Case {
    YLGuiBackend requested;
    bool fallback;
    const char* message;  // nullptr: a headless runtime
  } cases[] = {
      {YL_GUI_BACKEND_HEADLESS, false, nullptr},
      {YL_GUI_BACKEND_X11, false, "requested GUI backend 'x11' is unavailable"},
      {YL_GUI_BACKEND_X11, true, nullptr},
      {YL_GUI_BACKEND_COCOA, false, "requested GUI backend 'cocoa' is unavailable"},
      {YL_GUI_BACKEND_COCOA, true, nullptr},
      {YL_GUI_BACKEND_AUTO, false, "requested GUI backend 'auto' is unavailable"},
      {7, false, "requested GUI backend 'unknown' is unavailable"},
      {7, true, nullptr},
  };
  for (const Case& c : cases) {
    YLGuiConfig config;
    yl_gui_config_init(&config);
    config.backend = c.requested;
    config.allow_headless_fallback = c.fallback;
    Error error;
    YLGuiRuntime* runtime = yl_gui_runtime_create(app.session, &config, error.get());
    if (c.message == nullptr) {
      ASSERT_NE(runtime, nullptr) << error.message();
      // A fallback is visible here: the runtime reports the backend it got, not the one the
      // configuration asked for, so an x11 request ends as "headless".
      EXPECT_STREQ(yl_gui_runtime_backend_name(runtime), "headless");
      EXPECT_EQ(yl_gui_runtime_backend(runtime), YL_GUI_BACKEND_HEADLESS);
      EXPECT_EQ(yl_gui_runtime_exit_code(runtime), 0);
      // Destroyed inside the loop, so the next case starts on the shared session without a runtime
      // left over from this one.
      EXPECT_EQ(yl_gui_runtime_destroy(runtime, error.get()), 0u);
    } else {
      EXPECT_EQ(runtime, nullptr);
      EXPECT_EQ(error.record.status, YL_GUI_BACKEND_UNAVAILABLE);
      EXPECT_STREQ(error.record.code, "YLG8004");
      EXPECT_EQ(error.message(), c.message);
    }
  }
  // The two getters also take a null runtime: the exit code is then 1, which differs from the 0 of
  // a fresh runtime.
  EXPECT_EQ(yl_gui_runtime_exit_code(nullptr), 1);
  EXPECT_STREQ(yl_gui_runtime_backend_name(nullptr), "unknown");
}

// A short configuration keeps the defaults past its size; a bad size or version is refused.
TEST(GuiRuntime, ConfigurationOverlayBySize) {
  // Without a display the x11 request must fail, and that failure shows which fields of the
  // configuration were read.
  unsetenv("DISPLAY");
  session_test::App app;
  ASSERT_NE(app.session, nullptr);
  YLGuiConfig config;
  yl_gui_config_init(&config);
  config.backend = YL_GUI_BACKEND_X11;  // unavailable
  config.allow_headless_fallback = 1;
  struct Case {
    uint32_t size;
    uint32_t version;
    YLGuiStatus status;
  } cases[] = {
      {8, YL_GUI_ABI_VERSION, YL_GUI_BACKEND_UNAVAILABLE},   // auto, no fallback: the defaults
      {16, YL_GUI_ABI_VERSION, YL_GUI_BACKEND_UNAVAILABLE},  // x11 taken, fallback still the default
      {40, YL_GUI_ABI_VERSION, YL_GUI_OK},
      {4, YL_GUI_ABI_VERSION, YL_GUI_ABI_MISMATCH},
      {40, 0x20001u, YL_GUI_ABI_MISMATCH},
  };
  // The same record serves each case and only its size and version change. Size 8 stops before the
  // backend, so the x11 request goes unread and the message names 'auto'; size 16 takes x11 but
  // not the fallback flag; size 40 takes both, and creation succeeds.
  for (const Case& c : cases) {
    config.struct_size = c.size;
    config.abi_version = c.version;
    Error error;
    YLGuiRuntime* runtime = yl_gui_runtime_create(app.session, &config, error.get());
    EXPECT_EQ(error.record.status, c.status) << c.size << ": " << error.message();
    // Sizes 8 and 16 fail with the same status, so just the backend named in the message tells
    // them apart.
    if (c.status == YL_GUI_BACKEND_UNAVAILABLE) {
      EXPECT_EQ(error.message(), c.size == 8 ? "requested GUI backend 'auto' is unavailable"
                                             : "requested GUI backend 'x11' is unavailable");
    }
    if (c.status == YL_GUI_ABI_MISMATCH) {
      EXPECT_EQ(error.message(), "incompatible GUI configuration ABI");
    }
    // Runs after the refused cases too, so the call has to cope with a null runtime as well as
    // with the null error record.
    yl_gui_runtime_destroy(runtime, nullptr);
  }
  Error error;
  EXPECT_EQ(yl_gui_runtime_create(nullptr, nullptr, error.get()), nullptr);
  EXPECT_EQ(error.message(), "persistent YVM session is required");
}

// A runtime belongs to the thread that made it. The second thread polls that runtime and then
// tries to create another on the same session; both attempts are refused with an error, and the
// first thread remains the owner afterwards.
TEST(GuiRuntime, OwnerThreadRule) {
  Gui gui;
  ASSERT_NE(gui.runtime, nullptr);
  std::string message;
  // The starting values, OK and true, are the opposite of what the checks below expect, so a
  // thread body that stored nothing would fail the test.
  YLGuiStatus status = 0;
  bool owner = true;
  std::thread other([&] {
    Error error;
    status = yl_gui_runtime_poll(gui.runtime, 0, error.get());
    // Copied out as a string because the error record lives inside the thread body and is gone
    // after the join.
    message = error.message();
    owner = yl_gui_runtime_is_owner_thread(gui.runtime);
    YLGuiConfig config;
    yl_gui_config_init(&config);
    // Headless is asked for so that an unavailable backend cannot be the reason creation fails;
    // the thread is the only thing wrong.
    config.backend = YL_GUI_BACKEND_HEADLESS;
    Error create_error;
    EXPECT_EQ(yl_gui_runtime_create(gui.app.session, &config, create_error.get()), nullptr);
    EXPECT_EQ(create_error.message(), "GUI runtime must be created on the persistent session owner thread");
  });
  // The join comes before the shared locals are read, which keeps this thread from reading them
  // while the other one writes.
  other.join();
  EXPECT_EQ(status, YL_GUI_WRONG_THREAD);
  // rfind with position 0 matches at the start of the text only. The thread number that follows
  // differs from run to run and is not compared.
  EXPECT_EQ(message.rfind("GUI operation must run on owner thread ", 0), 0u) << message;
  EXPECT_FALSE(owner);
  EXPECT_TRUE(yl_gui_runtime_is_owner_thread(gui.runtime));
}

// A refused destroy leaves the runtime whole: after YL_GUI_BUSY the same runtime still answers the
// info query and its trace can still be read. Both forms are made from one control list, and each
// counts separately.
TEST(GuiRuntime, DestroyRefusesWhileFormsRemainAndTraces) {
  Gui gui;
  ASSERT_NE(gui.runtime, nullptr);
  const std::vector<Control> controls = {{"mainWindow", YL_GUI_TYPE_WINDOW}};
  ASSERT_NE(gui.form(controls), nullptr);
  ASSERT_NE(gui.form(controls), nullptr);
  Error error;
  EXPECT_EQ(yl_gui_runtime_destroy(gui.runtime, error.get()), YL_GUI_BUSY);
  EXPECT_EQ(error.message(), "GUI runtime still owns 2 form(s)");
  YLGuiRuntimeInfo info;
  // The size is the one field set before the call and tells the callee how much room it has. 64 is
  // accepted and 63, one byte less, is refused.
  info.struct_size = 64;
  ASSERT_TRUE(yl_gui_runtime_get_info(gui.runtime, &info));
  EXPECT_EQ(info.form_count, 2u);
  // Creating a form does not show it, so two forms exist and none is visible.
  EXPECT_EQ(info.visible_form_count, 0u);
  EXPECT_STREQ(info.backend_name, "headless");
  info.struct_size = 63;
  EXPECT_FALSE(yl_gui_runtime_get_info(gui.runtime, &info));
  const std::string trace = gui.trace();
  EXPECT_EQ(trace.rfind("[qarvi-gui:headless] runtime created on owner thread ", 0), 0u) << trace;
  EXPECT_NE(trace.find("[qarvi-gui:headless] form 'Main' created with 1 controls\n"), std::string::npos)
      << trace;
}

}  // namespace
