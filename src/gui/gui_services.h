/* Platform services of the native GUI runtime: a description of the platform, a clipboard, text
 * measurement, cursor shapes, mouse capture, file dialogs and a table of named commands with keyboard
 * shortcuts. Each service calls the backend when it offers one and otherwise falls back to behaviour of
 * its own, so every service also works, reduced, headless.
 *
 * Ownership: texts handed in are copied; a clipboard text handed out and file-dialog paths belong to the
 * caller (free() and yl_gui_file_dialog_result_free). Command info texts are borrowed from the table.
 * Threads: the runtime's owner thread only. */
#ifndef QARVI_GUI_GUI_SERVICES_H
#define QARVI_GUI_GUI_SERVICES_H

#include <stdbool.h>
#include <stdint.h>

#include "gui/gui_form.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_GUI_PLATFORM_INFO_STRUCT_SIZE 64u
#define YL_GUI_TEXT_METRICS_STRUCT_SIZE 48u
#define YL_GUI_FILE_DIALOG_OPTIONS_STRUCT_SIZE 56u
#define YL_GUI_FILE_DIALOG_RESULT_STRUCT_SIZE 24u
#define YL_GUI_COMMAND_INFO_STRUCT_SIZE 40u

typedef struct YLGuiPlatformInfo {
  uint32_t struct_size; /* 64 */
  const char* os_name;
  const char* backend_name;
  uint32_t theme; /* 1 light, 2 dark, 0 undetermined */
  double scale;
  double dpi_x;
  double dpi_y;
  uint8_t clipboard;
  uint8_t file_dialogs;
  uint8_t mouse_capture;
  uint8_t cursors;
  uint8_t headless;
  uint8_t native_menus; /* set by no backend of this system */
} YLGuiPlatformInfo;

typedef struct YLGuiTextMetrics {
  uint32_t struct_size; /* 48 */
  double width;
  double height;
  double ascent;
  double descent;
  double line_gap; /* always 0 */
} YLGuiTextMetrics;

typedef uint32_t YLGuiCursorShape;
enum {
  YL_GUI_CURSOR_DEFAULT = 0,
  YL_GUI_CURSOR_ARROW = 1,
  YL_GUI_CURSOR_TEXT = 2,
  YL_GUI_CURSOR_CROSSHAIR = 3,
  YL_GUI_CURSOR_HAND = 4,
  YL_GUI_CURSOR_RESIZE_HORIZONTAL = 5,
  YL_GUI_CURSOR_RESIZE_VERTICAL = 6,
  YL_GUI_CURSOR_MOVE = 7,
  YL_GUI_CURSOR_WAIT = 8
};

enum { YL_GUI_FILE_DIALOG_OPEN = 1, YL_GUI_FILE_DIALOG_SAVE = 2, YL_GUI_FILE_DIALOG_DIRECTORY = 3 };

typedef struct YLGuiFileDialogOptions {
  uint32_t struct_size; /* 56 */
  uint32_t mode;        /* default open */
  const char* title;
  const char* initial_directory;
  const char* initial_file_name;
  const char* filter_name;
  const char* filter_pattern;
  uint8_t allow_multiple; /* open mode only */
  uint8_t show_hidden;
  uint8_t confirm_overwrite; /* save mode only; default 1 */
} YLGuiFileDialogOptions;

typedef struct YLGuiFileDialogResult {
  uint32_t struct_size; /* 24 */
  uint8_t accepted;     /* the user chose at least one path */
  char** paths;         /* owned */
  uint64_t count;
} YLGuiFileDialogResult;

typedef struct YLGuiCommandInfo {
  uint32_t struct_size; /* 40 */
  const char* id;
  const char* label;
  const char* shortcut;
  uint8_t enabled; /* default 1 */
  uint8_t checked;
} YLGuiCommandInfo;

typedef YLGuiStatus (*YLGuiCommandHandler)(YLGuiRuntime* runtime, const char* command_id, void* user_data,
                                           YLGuiError* error);

void yl_gui_platform_info_init(YLGuiPlatformInfo* info);
void yl_gui_text_metrics_init(YLGuiTextMetrics* metrics);
void yl_gui_file_dialog_options_init(YLGuiFileDialogOptions* options);
void yl_gui_file_dialog_result_init(YLGuiFileDialogResult* result);
void yl_gui_file_dialog_result_free(YLGuiFileDialogResult* result);
void yl_gui_command_info_init(YLGuiCommandInfo* info);
/* "default" ... "wait"; "unknown" for any other value. */
const char* yl_gui_cursor_shape_name(YLGuiCursorShape shape);
/* The shape named `name` ignoring ASCII case; 0 for NULL or an unknown name. */
YLGuiCursorShape yl_gui_cursor_shape_from_name(const char* name);

YLGuiStatus yl_gui_runtime_get_platform_info(YLGuiRuntime* runtime, YLGuiPlatformInfo* info,
                                             YLGuiError* error);
YLGuiStatus yl_gui_runtime_set_clipboard_text(YLGuiRuntime* runtime, const char* text, YLGuiError* error);
/* *out receives a new text (free()) or NULL on failure. */
YLGuiStatus yl_gui_runtime_get_clipboard_text(YLGuiRuntime* runtime, char** out, YLGuiError* error);
YLGuiStatus yl_gui_runtime_measure_text(YLGuiRuntime* runtime, const char* text, const char* font_family,
                                        int32_t font_weight, YLGuiTextMetrics* metrics, YLGuiError* error,
                                        double font_size);
YLGuiStatus yl_gui_control_set_cursor_shape(YLGuiControl* control, YLGuiCursorShape shape, YLGuiError* error);
YLGuiCursorShape yl_gui_control_cursor_shape(const YLGuiControl* control);
/* NULL `control` releases the capture. */
YLGuiStatus yl_gui_runtime_capture_mouse(YLGuiRuntime* runtime, YLGuiControl* control, YLGuiError* error);
YLGuiStatus yl_gui_runtime_release_mouse(YLGuiRuntime* runtime, YLGuiError* error);
YLGuiControl* yl_gui_runtime_mouse_capture(const YLGuiRuntime* runtime);
YLGuiStatus yl_gui_runtime_show_file_dialog(YLGuiRuntime* runtime, const YLGuiFileDialogOptions* options,
                                            YLGuiFileDialogResult* result, YLGuiError* error);

/* Commands: ids compare ignoring ASCII case everywhere. */
YLGuiStatus yl_gui_runtime_register_command(YLGuiRuntime* runtime, const YLGuiCommandInfo* info,
                                            YLGuiCommandHandler handler, void* user_data, YLGuiError* error);
YLGuiStatus yl_gui_runtime_unregister_command(YLGuiRuntime* runtime, const char* id, YLGuiError* error);
YLGuiStatus yl_gui_runtime_set_command_state(YLGuiRuntime* runtime, const char* id, bool enabled,
                                             bool checked, YLGuiError* error);
/* A disabled command gives 0 without running its handler. */
YLGuiStatus yl_gui_runtime_invoke_command(YLGuiRuntime* runtime, const char* id, YLGuiError* error);
bool yl_gui_runtime_command_info(const YLGuiRuntime* runtime, const char* id, YLGuiCommandInfo* info);
/* Invokes the first enabled command whose shortcut matches (Caps Lock ignored); true when it returned 0. */
bool yl_gui_runtime_dispatch_shortcut(YLGuiRuntime* runtime, const char* key_name, uint32_t modifiers,
                                      YLGuiError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLGuiPlatformInfo) == 64, "YLGuiPlatformInfo layout");
static_assert(sizeof(YLGuiTextMetrics) == 48, "YLGuiTextMetrics layout");
static_assert(sizeof(YLGuiFileDialogOptions) == 56, "YLGuiFileDialogOptions layout");
static_assert(sizeof(YLGuiFileDialogResult) == 24, "YLGuiFileDialogResult layout");
static_assert(sizeof(YLGuiCommandInfo) == 40, "YLGuiCommandInfo layout");
#endif
#endif
