// The headless backend and the Cocoa stub; the X11 backend is x11_backend.cpp.
#include "gui/gui_backends.h"

#include "runtime/platform.h"

namespace {

// ---- Headless ------------------------------------------------------------------------------------------

bool always(void) {
  return true;
}
// These handlers ignore their arguments and report success, so form, control, cursor and capture
// requests go through with no native object behind them.
bool runtime_accepted(YLGuiRuntime*, YLGuiError*) {
  return true;
}
bool form_accepted(YLGuiForm*, YLGuiError*) {
  return true;
}
bool control_accepted(YLGuiControl*, YLGuiError*) {
  return true;
}
bool cursor_accepted(YLGuiControl*, YLGuiCursorShape, YLGuiError*) {
  return true;
}
bool capture_accepted(YLGuiRuntime*, YLGuiControl*, YLGuiError*) {
  return true;
}

// Fills in fixed answers, such as scale 1.0 with 96 dpi. Fields not set here keep what the caller
// put in them.
bool headless_platform_info(YLGuiRuntime*, YLGuiPlatformInfo* info, YLGuiError*) {
  info->os_name = "Linux";
  info->backend_name = "headless";
  info->theme = 1;
  info->scale = 1.0;
  info->dpi_x = 96.0;
  info->dpi_y = 96.0;
  info->clipboard = 1;
  // Reported as available only while a dialog response is set, since no user can answer a dialog
  // here.
  info->file_dialogs = yl_gui_internal_dialog_response_set() ? 1 : 0;
  info->mouse_capture = 1;
  info->cursors = 1;
  info->headless = 1;
  info->native_menus = 0;
  return true;
}

// The time-out read as signed: the no-limit value sleeps 1 ms so that a loop never spins.
bool headless_poll(YLGuiRuntime*, uint32_t timeout_ms, YLGuiError*) {
  // 0xFFFFFFFF becomes -1 and takes the 1 ms branch, 250 sleeps 250 ms, and 0 returns at once.
  const auto timeout = static_cast<int32_t>(timeout_ms);
  if (timeout > 0) {
    yl_platform_sleep_ms(static_cast<uint64_t>(timeout));
  } else if (timeout < 0) {
    yl_platform_sleep_ms(1);
  }
  return true;
}

// The entries are positional and must keep the field order of YLGuiBackendOps. A null entry is an
// operation this backend lacks; yl_gui_control_focus, for one, tests its entry before calling.
constexpr YLGuiBackendOps kHeadless = {
    YL_GUI_BACKEND_HEADLESS,
    "headless",
    always,
    runtime_accepted,
    nullptr,
    form_accepted,
    nullptr,
    form_accepted,
    form_accepted,
    form_accepted,
    control_accepted,
    headless_platform_info,
    nullptr,
    nullptr,
    nullptr,
    cursor_accepted,
    capture_accepted,
    nullptr,
    headless_poll,
    nullptr,
};

// ---- Cocoa stub ----------------------------------------------------------------------------------------

bool never(void) {
  return false;
}
// Gives the reason in the error record; the refusals below return false and leave the record
// untouched.
bool cocoa_runtime_create(YLGuiRuntime*, YLGuiError* error) {
  yl_gui_internal_error_set(error, YL_GUI_BACKEND_UNAVAILABLE, "Cocoa backend is available only on macOS");
  return false;
}
bool form_refused(YLGuiForm*, YLGuiError*) {
  return false;
}
bool control_refused(YLGuiControl*, YLGuiError*) {
  return false;
}
bool poll_refused(YLGuiRuntime*, uint32_t, YLGuiError*) {
  return false;
}

// The platform info, cursor and capture entries that the headless table fills are null here.
constexpr YLGuiBackendOps kCocoa = {
    YL_GUI_BACKEND_COCOA,
    "cocoa",
    never,
    cocoa_runtime_create,
    nullptr,
    form_refused,
    nullptr,
    form_refused,
    form_refused,
    form_refused,
    control_refused,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    poll_refused,
    nullptr,
};

}  // namespace

const YLGuiBackendOps* yl_gui_headless_backend(void) {
  return &kHeadless;
}
const YLGuiBackendOps* yl_gui_cocoa_backend(void) {
  return &kCocoa;
}
