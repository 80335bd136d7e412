/* The X11 backend: each form is one top-level X window whose controls the backend draws itself with core
 * Xlib calls in one fixed font, over the run-time binding of x11_library.h. x11_backend.cpp holds the
 * runtime and form data, windows, colours, cursors, the clipboard and the drawing; x11_input.cpp the
 * poll loop with keyboard and pointer handling; x11_dialog.cpp file dialogs and the platform description. */
#ifndef QARVI_GUI_X11_BACKEND_H
#define QARVI_GUI_X11_BACKEND_H

#include "gui/gui_internal.h"
#include "gui/x11_library.h"

namespace qarvi::x11 {

/* The colours the runtime allocates by name, in table order. */
enum Colour : int {
  kBackground,
  kFace,
  kAccent,
  kGrey,
  kSelection,
  kRole4,
  kRole5,
  kRole9,  // roles 9 to 16 follow in order
  kRole17 = kRole9 + 8,
  kRole18,  // roles 18 to 22 follow in order
  kColourCount = kRole18 + 5
};

struct RuntimeData {
  Library x;
  Display* display;
  int screen;
  Window root;
  Colormap colormap;
  unsigned long black;
  unsigned long white;
  unsigned long colours[kColourCount];
  Atom delete_window;
  XFontStruct* font;
  int ascent;
  int descent;
  Cursor cursors[9];  // by shape, 1 to 8; 0 until first used
};

struct FormData {
  Window window;
  GC gc;
  YLGuiControl* pressed;
  int64_t last_click_index;
  uint64_t last_click_ms;
  bool shown;
};

RuntimeData* runtime_data(const YLGuiRuntime* runtime);
FormData* form_data(const YLGuiForm* form);
/* Lays the shown form out and redraws the whole window. */
void draw_form(YLGuiForm* form);
/* Sets the window's cursor to `shape`; false with `error` filled when a cursor cannot be made. */
bool set_window_cursor(YLGuiForm* form, YLGuiCursorShape shape, YLGuiError* error);
/* The X cursor of a shape (created on first use), 0 for shape 0 or a failure. */
Cursor cursor_for(RuntimeData* data, YLGuiCursorShape shape);

/* The poll and mouse-capture slots (x11_input.cpp). */
bool poll(YLGuiRuntime* runtime, uint32_t timeout_ms, YLGuiError* error);
bool mouse_capture(YLGuiRuntime* runtime, YLGuiControl* control, YLGuiError* error);

/* The file dialog through "zenity" found on PATH, and the platform description (x11_dialog.cpp). Exit
 * status 1 of zenity is a cancelled dialog; a zenity that cannot start is SERVICE_UNAVAILABLE, after which
 * the runtime falls back to the dialog-response setting. */
bool show_file_dialog(YLGuiRuntime* runtime, const YLGuiFileDialogOptions* options,
                      YLGuiFileDialogResult* result, YLGuiError* error);
bool platform_info(YLGuiRuntime* runtime, YLGuiPlatformInfo* info, YLGuiError* error);

}  // namespace qarvi::x11

#endif
