// Platform services: platform information, clipboard, text measurement, cursor shapes, mouse capture,
// file dialogs (the backend's, or the dialog-response setting) and the command table with shortcuts.
#include "gui/gui_services.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gui/gui_internal.h"
#include "runtime/platform.h"

namespace {

// The position in this table is the numeric shape value, so the order must match the shape
// constants: index 4 gives "hand". Adding or moving a name changes what both name conversions
// return.
constexpr const char* kCursorNames[] = {"default",          "arrow",          "text", "crosshair", "hand",
                                        "resizeHorizontal", "resizeVertical", "move", "wait"};
// Nine pointers give a count of 9, so shapes 0 to 8 are valid. The bounds checks on shapes use
// this value and follow the table when it grows.
constexpr YLGuiCursorShape kCursorCount = sizeof kCursorNames / sizeof kCursorNames[0];

// Null and an empty string mean different things to the callers: null says there is no setting,
// while an empty value is an answer, a dialog closed without a choice.
const char* dialog_response() {
  return yl_platform_getenv_compat("QARVI_GUI_DIALOG_RESPONSE", "YLANG_GUI_DIALOG_RESPONSE");
}

// Records the message and returns the matching status in one expression, so argument checks can
// leave with a single return. The text goes through "%s", so a percent sign in it is not read as a
// format.
YLGuiStatus invalid(YLGuiError* error, const char* message) {
  yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "%s", message);
  return YL_GUI_INVALID_ARGUMENT;
}

// The failure of a backend slot: its own status, or BACKEND_FAILURE.
YLGuiStatus slot_failed(YLGuiError* error) {
  // A slot may fail without recording a reason. The general text is filled in only then, so a more
  // precise status from the backend survives.
  if (error == nullptr || error->status == YL_GUI_OK) {
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "%s", "GUI backend operation failed");
  }
  return yl_gui_internal_error_status(error, YL_GUI_BACKEND_FAILURE);
}

// ---- Commands ------------------------------------------------------------------------------------------

std::string_view trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  // For a blank string the result is an empty view, which parse_shortcut skips as an empty part.
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

// Compares a view, because shortcut parts are slices of a longer string and have no terminator of
// their own. Lengths are compared first, which keeps the loop inside both strings. Only ASCII
// letters are folded: 'A' (65) plus 32 is 'a' (97).
bool iequal(std::string_view a, const char* b) {
  const size_t length = strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

// Zero means the part is not a modifier, and parse_shortcut then takes it as the key. Several
// spellings share one bit, so "Cmd+S" and "Meta+S" parse to the same shortcut.
uint32_t modifier_of(std::string_view part) {
  if (iequal(part, "Ctrl") || iequal(part, "Control")) return YL_GUI_MOD_CTRL;
  if (iequal(part, "Shift")) return YL_GUI_MOD_SHIFT;
  if (iequal(part, "Alt") || iequal(part, "Option")) return YL_GUI_MOD_ALT;
  if (iequal(part, "Meta") || iequal(part, "Cmd") || iequal(part, "Command")) return YL_GUI_MOD_META;
  return 0;
}

// Splits a shortcut into its key and modifiers; false for an invalid shortcut.
bool parse_shortcut(const char* shortcut, std::string* key, uint32_t* modifiers) {
  // Each round cuts the text before the next '+'. " Ctrl + shift+S " yields "Ctrl", "shift" and
  // "S", which gives the key "S" with the CTRL and SHIFT bits, since spaces around parts are
  // trimmed.
  std::string_view rest = trim(shortcut);
  bool any_part = false;
  bool have_key = false;
  *modifiers = 0;
  while (true) {
    const size_t plus = rest.find('+');
    // When no '+' is left, plus is npos and substr takes the whole remainder, so the last part
    // needs no separate handling.
    const std::string_view part = trim(rest.substr(0, plus));
    // Empty parts are skipped rather than refused: "Ctrl++S" parses like "Ctrl+S".
    if (!part.empty()) {
      any_part = true;
      const uint32_t modifier = modifier_of(part);
      if (modifier != 0) {
        *modifiers |= modifier;
      } else {
        // A shortcut has exactly one key, so a second part that is no modifier, as in "A+B", makes
        // it invalid. Repeated modifiers only set the same bit again.
        if (have_key) return false;
        have_key = true;
        key->assign(part);
      }
    }
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  // Modifiers alone, as in "Ctrl+Shift", are refused, as is a text of nothing but blanks and plus
  // signs. On failure the outputs may already be partly written, so callers must not use them.
  return any_part && have_key && !key->empty();
}

// Linear search with the same comparison for registration and lookup, so an ID refused as a
// duplicate is exactly one that a lookup would find. The pointer leads into the table and goes
// stale when the table grows or an earlier entry is removed.
YLGuiCommand* find_command(const YLGuiRuntime* runtime, const char* id) {
  for (size_t i = 0; i < runtime->command_count; ++i) {
    if (yl_ascii_iequal(runtime->commands[i].id, id)) return &runtime->commands[i];
  }
  return nullptr;
}

// Releases the four strings an entry owns. Null members are fine for free, so a half-filled
// command can be passed too. The user_data pointer belongs to whoever registered the command and
// is left alone.
void free_command(YLGuiCommand* command) {
  free(command->id);
  free(command->label);
  free(command->shortcut);
  free(command->key);
}

// Makes room for at least one more entry, doubling from 16 to 32, 64 and so on. It may move the
// table, so pointers to entries taken before the call must not be used after it.
bool grow_commands(YLGuiRuntime* runtime, YLGuiError* error) {
  if (runtime->command_count < runtime->command_capacity) return true;
  const size_t capacity = runtime->command_capacity == 0 ? 16 : runtime->command_capacity * 2;
  // The first test catches a doubling that wrapped around, the second a byte count that would not
  // fit in size_t.
  if (capacity < runtime->command_capacity || capacity > SIZE_MAX / sizeof(YLGuiCommand)) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "command table size overflow");
    return false;
  }
  // The result is held apart until it is known to be non-null: on failure realloc leaves the old
  // block valid, and the runtime must keep pointing to it.
  auto* grown = static_cast<YLGuiCommand*>(realloc(runtime->commands, capacity * sizeof(YLGuiCommand)));
  if (grown == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory growing command table");
    return false;
  }
  runtime->commands = grown;
  runtime->command_capacity = capacity;
  return true;
}

// The common start of the operations on one registered command.
YLGuiCommand* registered(YLGuiRuntime* runtime, const char* id, YLGuiError* error, YLGuiStatus* status) {
  // Writes *status only when it returns null, so callers start with OK and return the status just
  // in that case. Arguments are checked before the thread test because that test needs a runtime.
  yl_gui_internal_error_clear(error);
  if (runtime == nullptr || id == nullptr) {
    *status = invalid(error, "runtime and command ID are required");
    return nullptr;
  }
  if (!yl_gui_internal_thread_allowed(runtime, error)) {
    *status = yl_gui_internal_thread_status(error);
    return nullptr;
  }
  YLGuiCommand* command = find_command(runtime, id);
  if (command == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_COMMAND_ERROR, "command '%s' is not registered", id);
    *status = YL_GUI_COMMAND_ERROR;
  }
  return command;
}

}  // namespace

extern "C" {

void yl_gui_platform_info_init(YLGuiPlatformInfo* info) {
  if (info == nullptr) return;
  memset(info, 0, sizeof *info);
  info->struct_size = YL_GUI_PLATFORM_INFO_STRUCT_SIZE;
  // A scale of 1 and 96 dots per inch stand until a backend reports its own figures.
  info->scale = 1.0;
  info->dpi_x = 96.0;
  info->dpi_y = 96.0;
}

void yl_gui_text_metrics_init(YLGuiTextMetrics* metrics) {
  if (metrics == nullptr) return;
  memset(metrics, 0, sizeof *metrics);
  metrics->struct_size = YL_GUI_TEXT_METRICS_STRUCT_SIZE;
}

void yl_gui_file_dialog_options_init(YLGuiFileDialogOptions* options) {
  if (options == nullptr) return;
  memset(options, 0, sizeof *options);
  options->struct_size = YL_GUI_FILE_DIALOG_OPTIONS_STRUCT_SIZE;
  options->mode = YL_GUI_FILE_DIALOG_OPEN;
  options->confirm_overwrite = 1;
}

void yl_gui_file_dialog_result_init(YLGuiFileDialogResult* result) {
  if (result == nullptr) return;
  memset(result, 0, sizeof *result);
  result->struct_size = YL_GUI_FILE_DIALOG_RESULT_STRUCT_SIZE;
}

void yl_gui_file_dialog_result_free(YLGuiFileDialogResult* result) {
  if (result == nullptr) return;
  // Relies on count and paths, so the record must have been initialised before. The final
  // initialisation drops the freed pointers, and a repeated call then finds nothing to free.
  for (uint64_t i = 0; i < result->count && result->paths != nullptr; ++i) free(result->paths[i]);
  free(result->paths);
  yl_gui_file_dialog_result_init(result);
}

void yl_gui_command_info_init(YLGuiCommandInfo* info) {
  if (info == nullptr) return;
  memset(info, 0, sizeof *info);
  info->struct_size = YL_GUI_COMMAND_INFO_STRUCT_SIZE;
  // Commands start enabled; with a plain zeroed record, a registration that forgot this field
  // would create a command that never runs.
  info->enabled = 1;
}

const char* yl_gui_cursor_shape_name(YLGuiCursorShape shape) {
  return shape < kCursorCount ? kCursorNames[shape] : "unknown";
}

// Null and unrecognised names give the default shape, so the result alone does not tell an unknown
// name from "default".
YLGuiCursorShape yl_gui_cursor_shape_from_name(const char* name) {
  if (name == nullptr) return YL_GUI_CURSOR_DEFAULT;
  for (YLGuiCursorShape shape = 0; shape < kCursorCount; ++shape) {
    if (yl_ascii_iequal(kCursorNames[shape], name)) return shape;
  }
  return YL_GUI_CURSOR_DEFAULT;
}

YLGuiStatus yl_gui_runtime_get_platform_info(YLGuiRuntime* runtime, YLGuiPlatformInfo* info,
                                             YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (runtime == nullptr || info == nullptr || info->struct_size < YL_GUI_PLATFORM_INFO_STRUCT_SIZE) {
    return invalid(error, "GUI runtime and initialized YLGuiPlatformInfo are required");
  }
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  // Resets whatever the caller had in the record. The names are set before the backend slot runs,
  // so the slot starts from filled defaults and can replace them.
  yl_gui_platform_info_init(info);
  info->os_name = "Linux";
  info->backend_name = runtime->backend->name;
  const YLGuiBackendOps* backend = runtime->backend;
  if (backend->platform_info != nullptr && backend->platform_info(runtime, info, error)) return YL_GUI_OK;
  // A failing slot is not reported to the caller: its error is dropped, the capability flags are
  // derived here and the call still succeeds.
  yl_gui_internal_error_clear(error);
  info->clipboard = 1;
  // Headless has no dialogs of its own, so the flag is 1 there only if the dialog-response setting
  // exists to answer for the user.
  info->file_dialogs =
      runtime->backend_kind == YL_GUI_BACKEND_HEADLESS ? yl_gui_internal_dialog_response_set() : 1;
  info->mouse_capture = backend->mouse_capture != nullptr ? 1 : 0;
  info->cursors = backend->control_set_cursor != nullptr ? 1 : 0;
  return YL_GUI_OK;
}

YLGuiStatus yl_gui_runtime_set_clipboard_text(YLGuiRuntime* runtime, const char* text, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (runtime == nullptr || text == nullptr)
    return invalid(error, "GUI runtime and clipboard text are required");
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  // Copied before the backend is asked, so running out of memory cannot leave the backend with new
  // text and the runtime with the old.
  char* copy = strdup(text);
  if (copy == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory copying clipboard text");
    return YL_GUI_OUT_OF_MEMORY;
  }
  if (runtime->backend->clipboard_set_text != nullptr &&
      !runtime->backend->clipboard_set_text(runtime, text, error)) {
    free(copy);
    return slot_failed(error);
  }
  // Reached only once the backend has accepted the text or has no slot for it. After a refusal the
  // earlier copy stays in place.
  free(runtime->clipboard_text);
  runtime->clipboard_text = copy;
  return YL_GUI_OK;
}

YLGuiStatus yl_gui_runtime_get_clipboard_text(YLGuiRuntime* runtime, char** out, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  // Cleared before any check, so the caller sees null on every early failure and has no stale
  // pointer to free.
  if (out != nullptr) *out = nullptr;
  if (runtime == nullptr || out == nullptr)
    return invalid(error, "GUI runtime and clipboard output are required");
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  if (runtime->backend->clipboard_get_text != nullptr) {
    char* text = nullptr;
    if (runtime->backend->clipboard_get_text(runtime, &text, error)) {
      *out = text != nullptr ? text : strdup("");
      if (*out != nullptr) return YL_GUI_OK;
      yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory returning clipboard text");
      return YL_GUI_OUT_OF_MEMORY;
    }
    // Only SERVICE_UNAVAILABLE leads on to the runtime's own copy. Any other backend failure is
    // returned, since the stored text might then hide a real error.
    if (yl_gui_internal_error_status(error, YL_GUI_BACKEND_FAILURE) != YL_GUI_SERVICE_UNAVAILABLE) {
      return slot_failed(error);
    }
    yl_gui_internal_error_clear(error);
  }
  *out = strdup(runtime->clipboard_text != nullptr ? runtime->clipboard_text : "");
  if (*out != nullptr) return YL_GUI_OK;
  yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory returning clipboard text");
  return YL_GUI_OUT_OF_MEMORY;
}

YLGuiStatus yl_gui_runtime_measure_text(YLGuiRuntime* runtime, const char* text, const char* font_family,
                                        int32_t font_weight, YLGuiTextMetrics* metrics, YLGuiError* error,
                                        double font_size) {
  // Asks the backend first and estimates from the font size when there is no slot or the slot
  // fails. Family and weight reach only the backend; the estimate ignores them. The test
  // !(font_size > 0) also refuses NaN, which a test for <= 0 would let through.
  yl_gui_internal_error_clear(error);
  if (runtime == nullptr || text == nullptr || metrics == nullptr ||
      metrics->struct_size < YL_GUI_TEXT_METRICS_STRUCT_SIZE || !(font_size > 0)) {
    return invalid(error, "runtime, text, positive font size, and initialized metrics are required");
  }
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  yl_gui_text_metrics_init(metrics);
  const YLGuiBackendOps* backend = runtime->backend;
  if (backend->measure_text != nullptr &&
      backend->measure_text(runtime, text, font_family, font_weight, metrics, error, font_size)) {
    return YL_GUI_OK;
  }
  yl_gui_internal_error_clear(error);
  const double s = font_size;
  // The estimate takes 0.6 of the font size per byte of text. "Hello" at size 10 gives width 30,
  // height 12.5, ascent 9.5 and descent 3, so ascent and descent add up to the height.
  metrics->width = static_cast<double>(strlen(text)) * s * 0.6;
  metrics->height = s * 1.25;
  metrics->ascent = s * 0.95;
  metrics->descent = s * 1.25 - s * 0.95;
  return YL_GUI_OK;
}

YLGuiStatus yl_gui_control_set_cursor_shape(YLGuiControl* control, YLGuiCursorShape shape,
                                            YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (control == nullptr || shape >= kCursorCount)
    return invalid(error, "valid GUI control and cursor shape are required");
  // The runtime is reached through the form, so a control without one has no backend to inform and
  // no owner thread to check.
  if (control->form == nullptr || control->form->runtime == nullptr) {
    return invalid(error, "GUI control is not attached to a runtime-owned form");
  }
  YLGuiRuntime* runtime = control->form->runtime;
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  // Allocated before the backend call, so that nothing can fail after the backend has switched the
  // cursor. The stored name and shape therefore change together or not at all.
  char* name = strdup(kCursorNames[shape]);
  if (name == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory storing cursor name");
    return YL_GUI_OUT_OF_MEMORY;
  }
  if (runtime->backend->control_set_cursor != nullptr &&
      !runtime->backend->control_set_cursor(control, shape, error)) {
    free(name);
    return slot_failed(error);
  }
  free(control->cursor);
  control->cursor = name;
  control->cursor_shape = shape;
  return YL_GUI_OK;
}

YLGuiCursorShape yl_gui_control_cursor_shape(const YLGuiControl* control) {
  return control != nullptr ? control->cursor_shape : static_cast<YLGuiCursorShape>(YL_GUI_CURSOR_DEFAULT);
}

// A null control means release, and the backend slot is told of that as well. A control from
// another runtime is refused, because the pointer is kept in this one. Without a slot the capture
// is only recorded.
YLGuiStatus yl_gui_runtime_capture_mouse(YLGuiRuntime* runtime, YLGuiControl* control, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (runtime == nullptr ||
      (control != nullptr && (control->form == nullptr || control->form->runtime != runtime))) {
    return invalid(error, "control must belong to the GUI runtime");
  }
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  if (runtime->backend->mouse_capture != nullptr &&
      !runtime->backend->mouse_capture(runtime, control, error)) {
    return slot_failed(error);
  }
  runtime->mouse_capture = control;
  return YL_GUI_OK;
}

YLGuiStatus yl_gui_runtime_release_mouse(YLGuiRuntime* runtime, YLGuiError* error) {
  return yl_gui_runtime_capture_mouse(runtime, nullptr, error);
}

YLGuiControl* yl_gui_runtime_mouse_capture(const YLGuiRuntime* runtime) {
  return runtime != nullptr ? runtime->mouse_capture : nullptr;
}

YLGuiStatus yl_gui_runtime_show_file_dialog(YLGuiRuntime* runtime, const YLGuiFileDialogOptions* options,
                                            YLGuiFileDialogResult* result, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (runtime == nullptr || options == nullptr ||
      options->struct_size < YL_GUI_FILE_DIALOG_OPTIONS_STRUCT_SIZE || result == nullptr ||
      result->struct_size < YL_GUI_FILE_DIALOG_RESULT_STRUCT_SIZE || options->mode < 1 || options->mode > 3) {
    return invalid(error, "valid file-dialog options and result are required");
  }
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  // Frees the paths of an earlier call, so one result record can be reused. It must have been set
  // up with yl_gui_file_dialog_result_init before its first use.
  yl_gui_file_dialog_result_free(result);
  if (runtime->backend->show_file_dialog != nullptr) {
    if (runtime->backend->show_file_dialog(runtime, options, result, error)) return YL_GUI_OK;
    // A slot that returns false without an error counts like SERVICE_UNAVAILABLE, and both go on
    // to the dialog-response setting. Other statuses are returned as they are.
    const YLGuiStatus status = yl_gui_internal_error_status(error, YL_GUI_OK);
    if (status != YL_GUI_OK && status != YL_GUI_SERVICE_UNAVAILABLE) return status;
    yl_gui_internal_error_clear(error);
  }
  const char* response = dialog_response();
  if (response == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_SERVICE_UNAVAILABLE,
                              "file dialogs are unavailable for backend '%s'", runtime->backend->name);
    return YL_GUI_SERVICE_UNAVAILABLE;
  }
  // An empty response plays a cancelled dialog: the call succeeds with accepted 0 and count 0, as
  // the reset above left them.
  if (response[0] == '\0') return YL_GUI_OK;
  // The whole response becomes a single path without being split, and the options do not affect
  // it. Array and string are separate allocations, as yl_gui_file_dialog_result_free expects.
  result->paths = static_cast<char**>(calloc(1, sizeof(char*)));
  if (result->paths != nullptr) result->paths[0] = strdup(response);
  if (result->paths == nullptr || result->paths[0] == nullptr) {
    free(result->paths);
    result->paths = nullptr;
    yl_gui_internal_error_set(error, YL_GUI_SERVICE_UNAVAILABLE,
                              "file dialogs are unavailable for backend '%s'", runtime->backend->name);
    return YL_GUI_SERVICE_UNAVAILABLE;
  }
  result->count = 1;
  result->accepted = 1;
  return YL_GUI_OK;
}

YLGuiStatus yl_gui_runtime_register_command(YLGuiRuntime* runtime, const YLGuiCommandInfo* info,
                                            YLGuiCommandHandler handler, void* user_data, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (runtime == nullptr || info == nullptr || info->struct_size < YL_GUI_COMMAND_INFO_STRUCT_SIZE ||
      info->id == nullptr || info->id[0] == '\0' || handler == nullptr) {
    return invalid(error, "runtime, command ID, and command handler are required");
  }
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  // Duplicates are refused rather than replaced, so an existing handler changes only through
  // unregistering first.
  if (find_command(runtime, info->id) != nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_COMMAND_ERROR, "command '%s' is already registered", info->id);
    return YL_GUI_COMMAND_ERROR;
  }
  std::string key;
  uint32_t modifiers = 0;
  const bool has_shortcut = info->shortcut != nullptr && info->shortcut[0] != '\0';
  if (has_shortcut && !parse_shortcut(info->shortcut, &key, &modifiers)) {
    yl_gui_internal_error_set(error, YL_GUI_COMMAND_ERROR, "invalid shortcut '%s' for command '%s'",
                              info->shortcut, info->id);
    return YL_GUI_COMMAND_ERROR;
  }
  // Room is made before any string is copied, so a failure here has nothing to release. After this
  // step only the copies can fail, and the table is untouched until the last assignment.
  if (!grow_commands(runtime, error)) return YL_GUI_OUT_OF_MEMORY;
  YLGuiCommand command = {};
  command.id = strdup(info->id);
  // A command without a label shows its ID instead, so label is never null in a registered entry.
  command.label = strdup(info->label != nullptr ? info->label : info->id);
  command.shortcut = strdup(has_shortcut ? info->shortcut : "");
  // A null key marks a command without a shortcut, and dispatch skips it. The shortcut text is
  // stored as an empty string in that case, so queries need no null check.
  command.key = has_shortcut ? strdup(key.c_str()) : nullptr;
  if (command.id == nullptr || command.label == nullptr || command.shortcut == nullptr ||
      (has_shortcut && command.key == nullptr)) {
    free_command(&command);
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory registering command '%s'",
                              info->id);
    return YL_GUI_OUT_OF_MEMORY;
  }
  command.modifiers = modifiers;
  command.enabled = info->enabled != 0 ? 1 : 0;
  command.checked = info->checked != 0 ? 1 : 0;
  command.handler = handler;
  command.user_data = user_data;
  // The entry now owns the strings that the local variable points to, so free_command must not be
  // called on the local after this.
  runtime->commands[runtime->command_count++] = command;
  return YL_GUI_OK;
}

YLGuiStatus yl_gui_runtime_unregister_command(YLGuiRuntime* runtime, const char* id, YLGuiError* error) {
  YLGuiStatus status = YL_GUI_OK;
  YLGuiCommand* command = registered(runtime, id, error, &status);
  if (command == nullptr) return status;
  // The index is taken while the pointer still marks the entry. With 5 commands and index 2, the 2
  // entries behind it move down one place; for the last entry nothing moves and the lower count
  // alone removes it. The order of the rest is kept, which shortcut dispatch depends on.
  const auto index = static_cast<size_t>(command - runtime->commands);
  free_command(command);
  memmove(command, command + 1, (runtime->command_count - index - 1) * sizeof(YLGuiCommand));
  --runtime->command_count;
  return YL_GUI_OK;
}

YLGuiStatus yl_gui_runtime_set_command_state(YLGuiRuntime* runtime, const char* id, bool enabled,
                                             bool checked, YLGuiError* error) {
  YLGuiStatus status = YL_GUI_OK;
  YLGuiCommand* command = registered(runtime, id, error, &status);
  if (command == nullptr) return status;
  command->enabled = enabled ? 1 : 0;
  command->checked = checked ? 1 : 0;
  return YL_GUI_OK;
}

YLGuiStatus yl_gui_runtime_invoke_command(YLGuiRuntime* runtime, const char* id, YLGuiError* error) {
  YLGuiStatus status = YL_GUI_OK;
  YLGuiCommand* command = registered(runtime, id, error, &status);
  if (command == nullptr) return status;
  // Invoking a disabled command counts as success without running anything, so OK does not prove
  // that the handler ran.
  if (!command->enabled) return YL_GUI_OK;
  // The handler may change the table: call it with what it needs copied out of the entry.
  const YLGuiCommandHandler handler = command->handler;
  void* user_data = command->user_data;
  // A handler that unregisters its own command frees command->id, hence a string that lives until
  // the call returns. The handler's status is passed on unchanged.
  const std::string command_id = command->id;
  return handler(runtime, command_id.c_str(), user_data, error);
}

bool yl_gui_runtime_command_info(const YLGuiRuntime* runtime, const char* id, YLGuiCommandInfo* info) {
  if (runtime == nullptr || id == nullptr || info == nullptr ||
      info->struct_size < YL_GUI_COMMAND_INFO_STRUCT_SIZE) {
    return false;
  }
  const YLGuiCommand* command = find_command(runtime, id);
  if (command == nullptr) return false;
  // These strings are borrowed from the table entry. They last until the command is unregistered
  // or the services are destroyed, and the caller must not free them. Growing the table does not
  // move them.
  info->id = command->id;
  info->label = command->label;
  info->shortcut = command->shortcut;
  info->enabled = command->enabled;
  info->checked = command->checked;
  return true;
}

// Runs the first enabled command, in order of registration, whose key and modifiers match. True
// means its handler returned OK; false covers both no match and a failed handler, and in the
// second case the error may hold the reason.
bool yl_gui_runtime_dispatch_shortcut(YLGuiRuntime* runtime, const char* key_name, uint32_t modifiers,
                                      YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (runtime == nullptr || key_name == nullptr) return false;
  if (!yl_gui_internal_thread_allowed(runtime, error)) return false;
  for (size_t i = 0; i < runtime->command_count; ++i) {
    const YLGuiCommand& command = runtime->commands[i];
    // Only the low four bits of both masks are compared, so a caller may pass further state bits:
    // 0x11 matches a command stored with 0x01. The match must be exact, so Ctrl+Shift+S does not
    // trigger Ctrl+S.
    if (command.key == nullptr || !command.enabled || (command.modifiers & 0xFu) != (modifiers & 0xFu))
      continue;
    if (!yl_ascii_iequal(command.key, key_name)) continue;
    // Copied because the handler may change the table and so invalidate the reference. For the
    // same reason the loop ends here instead of continuing over entries that may have moved.
    const std::string id = command.id;
    return yl_gui_runtime_invoke_command(runtime, id.c_str(), error) == YL_GUI_OK;
  }
  return false;
}

}  // extern "C"

// A control without a command name is a success, so event code can call this without testing
// first. A control that has one must be attached to a form, since the runtime is reached through
// it.
YLGuiStatus yl_gui_internal_invoke_control_command(YLGuiControl* control, YLGuiError* error) {
  if (control == nullptr || control->command == nullptr || control->command[0] == '\0') return YL_GUI_OK;
  return yl_gui_runtime_invoke_command(control->form->runtime, control->command, error);
}

// Needs a non-null runtime. Pointers and counts are reset, so later lookups find an empty table
// and a second call frees nothing twice. The captured control is only forgotten, because the
// runtime field merely refers to it.
void yl_gui_internal_services_destroy(YLGuiRuntime* runtime) {
  for (size_t i = 0; i < runtime->command_count; ++i) free_command(&runtime->commands[i]);
  free(runtime->commands);
  runtime->commands = nullptr;
  runtime->command_count = 0;
  runtime->command_capacity = 0;
  free(runtime->clipboard_text);
  runtime->clipboard_text = nullptr;
  runtime->mouse_capture = nullptr;
}

// An empty value counts as set too, since it answers a dialog with a cancel.
bool yl_gui_internal_dialog_response_set(void) {
  return dialog_response() != nullptr;
}
