/* The records of the native GUI runtime and the operations its components share. Nothing here is part
 * of the public interface: backends and the runtime's own components include it, hosts do not. */
#ifndef QARVI_GUI_GUI_INTERNAL_H
#define QARVI_GUI_GUI_INTERNAL_H

#include <cstdarg>
#include <cstdint>

#include "gui/gui_custom.h"
#include "gui/gui_events.h"
#include "gui/gui_form.h"
#include "gui/gui_lifecycle.h"
#include "gui/gui_runtime.h"
#include "gui/gui_services.h"
#include "host/form_event_dispatcher.h"
#include "runtime/value.h"

/* The event record the backends and the runtime hand to the dispatcher. */
struct YLGuiNativeEvent {
  uint32_t kind;
  const char* name;
  const char* key;
  const char* text;
  int32_t x;
  int32_t y;
  uint32_t button;
  uint32_t modifiers;
  uint64_t timestamp;
  uint8_t repeat;
};

/* One backend's operations; an empty slot has the meaning the runtime gives it. */
struct YLGuiBackendOps {
  YLGuiBackend kind;
  const char* name;
  bool (*available)(void);
  bool (*runtime_create)(YLGuiRuntime* runtime, YLGuiError* error);
  void (*runtime_destroy)(YLGuiRuntime* runtime);
  bool (*form_create)(YLGuiForm* form, YLGuiError* error);
  void (*form_destroy)(YLGuiForm* form);
  bool (*form_show)(YLGuiForm* form, YLGuiError* error);
  bool (*form_hide)(YLGuiForm* form, YLGuiError* error);
  bool (*form_sync)(YLGuiForm* form, YLGuiError* error);
  bool (*control_focus)(YLGuiControl* control, YLGuiError* error);
  bool (*platform_info)(YLGuiRuntime* runtime, YLGuiPlatformInfo* info, YLGuiError* error);
  bool (*clipboard_set_text)(YLGuiRuntime* runtime, const char* text, YLGuiError* error);
  bool (*clipboard_get_text)(YLGuiRuntime* runtime, char** out, YLGuiError* error);
  bool (*measure_text)(YLGuiRuntime* runtime, const char* text, const char* font_family, int32_t font_weight,
                       YLGuiTextMetrics* metrics, YLGuiError* error, double font_size);
  bool (*control_set_cursor)(YLGuiControl* control, YLGuiCursorShape shape, YLGuiError* error);
  bool (*mouse_capture)(YLGuiRuntime* runtime, YLGuiControl* control, YLGuiError* error);
  bool (*show_file_dialog)(YLGuiRuntime* runtime, const YLGuiFileDialogOptions* options,
                           YLGuiFileDialogResult* result, YLGuiError* error);
  bool (*poll)(YLGuiRuntime* runtime, uint32_t timeout_ms, YLGuiError* error);
  void (*quit)(YLGuiRuntime* runtime, int32_t exit_code);
};

/* A monotonic millisecond clock; the runtime reads its clock through one so that tests can drive
 * timers without waiting. */
typedef uint64_t (*YLGuiClock)(void* user_data);

struct YLGuiCommand {
  char* id;
  char* label;
  char* shortcut;
  char* key;
  uint32_t modifiers;
  uint8_t enabled;
  uint8_t checked;
  YLGuiCommandHandler handler;
  void* user_data;
};

/* A SHOWFORM, HIDEFORM or CLOSEFORM a slot asked for, carried out once the slot has returned. */
struct YLGuiPendingAction {
  uint32_t action; /* YLHostAction */
  YLGuiForm* form;
};

struct YLGuiRuntime {
  YLVmSession* session;
  YLGuiConfig config; /* the effective configuration, trace stream included */
  YLGuiBackend backend_kind;
  const YLGuiBackendOps* backend;
  void* backend_data;
  YLGuiForm** forms;
  size_t form_count;
  size_t form_capacity;
  uint64_t owner_thread;
  uint64_t events_dispatched;
  uint64_t slot_invocations;
  bool loop_running;
  bool quit_requested;
  bool polling;
  int32_t exit_code;
  char* clipboard_text;
  YLGuiControl* mouse_capture;
  YLGuiCommand* commands;
  size_t command_count;
  size_t command_capacity;
  YLGuiClock clock;
  void* clock_data;
  bool host_actions_installed;
  uint32_t dispatch_depth; /* slot dispatches under way */
  bool running_actions;
  YLGuiPendingAction* pending_actions;
  size_t pending_count;
  size_t pending_capacity;
};

struct YLGuiControl {
  YLGuiForm* form;
  uint64_t index;
  int64_t parent_index;
  uint32_t type;
  char* id;
  char* type_name;
  char* text;
  char* placeholder;
  char* tooltip;
  char* source;
  char* layout;
  char* group;
  char* accessible_name;
  char* cursor;
  char* font_family;
  char* text_color;
  char* dock;
  char* items;
  char* columns;
  char* rows;
  char* command;
  char* orientation;
  char* selected_path;
  char* selected_property;
  char* background_color;
  char* view_mode;
  char* tab_position;
  YLGuiRect bounds;
  YLGuiRect layout_bounds;
  uint8_t visible;
  uint8_t enabled;
  uint8_t focused;
  uint8_t checked;
  uint8_t read_only;
  uint8_t password;
  uint8_t is_default;
  uint8_t checkable;
  uint8_t running;
  uint8_t repeat;
  uint8_t resizable;
  uint8_t modal;
  uint8_t effectively_visible;
  uint8_t multi_select;
  uint8_t editable;
  uint8_t closable;
  uint8_t show_root;
  uint8_t headers_visible;
  uint8_t grid_visible;
  uint8_t horizontal_scroll_bar;
  uint8_t vertical_scroll_bar;
  uint8_t movable;
  uint8_t category_mode;
  uint8_t focusable;
  uint8_t accepts_drop;
  uint8_t indeterminate;
  uint8_t separator;
  uint8_t word_wrap;
  int32_t tab_index;
  int32_t selected_index;
  int32_t max_length;
  int32_t spacing;
  int32_t padding;
  int32_t font_weight;
  int32_t minimum_width;
  int32_t minimum_height;
  int32_t maximum_width;
  int32_t maximum_height;
  int32_t selected_row;
  int32_t selected_column;
  int32_t item_height;
  int32_t splitter_position;
  int32_t minimum_pane_size;
  int32_t scroll_x;
  int32_t scroll_y;
  int32_t icon_size;
  uint32_t interval;
  double value;
  double minimum;
  double maximum;
  double font_size;
  uint64_t child_count;
  uint64_t timer_due;
  YLValue bridge_map;
  YLValue id_key; /* STRING of the id, the form map's key of this control */
  YLGuiCursorShape cursor_shape;
  uint32_t type_flags;                      /* the GUI schema's control flags of the type */
  YLGuiCustomControlHandler custom_handler; /* a copy of the attached one; zero otherwise */
  bool custom_attached;
};

struct YLGuiForm {
  YLGuiRuntime* runtime;
  char* name;
  char* slots_module;
  YLGuiControl* controls;
  size_t control_count;
  YLFormEventDispatcher* dispatcher;
  YLValue bridge_map;
  YLValue* bridge_keys; /* the key STRINGs of every bridge map, made once */
  int64_t focused_index;
  bool visible;
  bool closed;
  bool loaded_sent;
  bool closing;
  bool dirty;
  bool registered;
  void* backend_data;
};

/* ---- Custom-control handlers (gui_custom.cpp) ----------------------------------------------------- */

/* Clears the attached handler, then calls its destroy callback with the user data it had. */
void yl_gui_internal_custom_destroy(YLGuiControl* control);
/* Offers the event to the attached handler: the callback's status, *handled its handled flag. */
YLGuiStatus yl_gui_internal_custom_event(YLGuiControl* control, const YLGuiNativeEvent* native, bool* handled,
                                         YLGuiError* error);
/* Paints through the attached handler: its status, 0 without painter, handler or paint callback. */
YLGuiStatus yl_gui_internal_custom_paint(YLGuiControl* control, const YLGuiPainter* painter, YLGuiRect bounds,
                                         YLGuiError* error);

/* ---- Errors, threads, clock, trace (gui_runtime.cpp) ---------------------------------------------- */

void yl_gui_internal_error_set(YLGuiError* error, YLGuiStatus status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void yl_gui_internal_error_clear(YLGuiError* error);
/* The status a failed backend slot or step left in `error`, or `fallback` when it holds none. */
YLGuiStatus yl_gui_internal_error_status(const YLGuiError* error, YLGuiStatus fallback);
bool yl_gui_internal_thread_allowed(const YLGuiRuntime* runtime, YLGuiError* error);
/* The status the owner-thread rule put into `error`, WRONG_THREAD without a record. */
YLGuiStatus yl_gui_internal_thread_status(const YLGuiError* error);
uint64_t yl_gui_internal_now_ms(void);
/* The runtime's clock: the monotonic one unless a clock was set. */
uint64_t yl_gui_internal_runtime_now_ms(const YLGuiRuntime* runtime);
/* Replaces the runtime's clock (NULL: the monotonic clock again). */
void yl_gui_internal_set_clock(YLGuiRuntime* runtime, YLGuiClock clock, void* user_data);
size_t yl_gui_internal_visible_form_count(const YLGuiRuntime* runtime);
void yl_gui_internal_trace(const YLGuiRuntime* runtime, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
/* Appends the form to the runtime's list; false when it cannot grow. */
bool yl_gui_internal_register_form(YLGuiRuntime* runtime, YLGuiForm* form);
void yl_gui_internal_unregister_form(YLGuiRuntime* runtime, YLGuiForm* form);

/* The session-context rule: enters the session's context unless this thread has it entered already. */
class YLGuiContextScope {
 public:
  YLGuiContextScope() = default;
  ~YLGuiContextScope();
  YLGuiContextScope(const YLGuiContextScope&) = delete;
  YLGuiContextScope& operator=(const YLGuiContextScope&) = delete;
  /* False with `error` set (INVALID_ARGUMENT, INTERNAL_ERROR or BUSY) when it cannot be used. */
  bool enter(YLVmSession* session, YLGuiError* error);
  void leave();

 private:
  YLExecutionContext* entered_ = nullptr;
};

/* ---- Forms (gui_form.cpp) ------------------------------------------------------------------------- */

void yl_gui_internal_mark_dirty(YLGuiForm* form);
/* The end of every setter: lay out, write the maps, synchronise the backend. */
YLGuiStatus yl_gui_internal_commit(YLGuiControl* control, YLGuiError* error);
/* Replaces an owned text with a copy of `text`; false (nothing changed) when it cannot be copied. */
bool yl_gui_internal_replace_owned_text(char** field, const char* text);

/* ---- Bridge maps and dispatch (gui_bridge.cpp) ---------------------------------------------------- */

/* Creates the form's and every control's bridge MAP and writes them (inside the session's context). */
YLGuiStatus yl_gui_internal_bridge_create(YLGuiForm* form, YLGuiError* error);
void yl_gui_internal_bridge_release(YLGuiForm* form);
/* Writes every bridge map; the caller has the session's context entered. */
bool yl_gui_internal_bridge_write(YLGuiForm* form);
/* Enters the context, writes, leaves: OUT_OF_MEMORY "cannot synchronize GUI bridge maps" on failure. */
YLGuiStatus yl_gui_internal_bridge_sync(YLGuiForm* form, YLGuiError* error);
/* Reads the program's changes back into the controls (context entered); *close_requested receives the
 * form map's "CloseRequested". */
bool yl_gui_internal_bridge_read(YLGuiForm* form, bool* close_requested, YLGuiError* error);
YLGuiStatus yl_gui_internal_dispatch_native(YLGuiForm* form, YLGuiControl* control,
                                            const YLGuiNativeEvent* event, YLGuiDispatchResult* result,
                                            YLGuiError* error);
/* Dispatches `name` of `kind` to `control` with results and errors of its own, dropped. */
YLGuiStatus yl_gui_internal_dispatch_simple(YLGuiForm* form, YLGuiControl* control, uint32_t kind,
                                            const char* name, YLGuiDispatchResult* result, YLGuiError* error);
void yl_gui_internal_set_focus(YLGuiForm* form, YLGuiControl* control, bool emit_events);
bool yl_gui_internal_control_can_focus(const YLGuiControl* control);
YLGuiStatus yl_gui_internal_replace_text(YLGuiControl* control, const char* text, bool emit_event,
                                         YLGuiError* error);
YLGuiStatus yl_gui_internal_append_text(YLGuiControl* control, const char* text, YLGuiError* error);
YLGuiStatus yl_gui_internal_backspace_text(YLGuiControl* control, YLGuiError* error);
void yl_gui_internal_toggle_checked(YLGuiControl* control);
bool yl_gui_internal_absolute_bounds(const YLGuiControl* control, YLGuiRect* rect);
YLGuiControl* yl_gui_internal_hit_test(YLGuiForm* form, int32_t x, int32_t y);
bool yl_gui_internal_control_is_interactive(const YLGuiControl* control);

/* ---- Lifecycle (gui_lifecycle.cpp) ---------------------------------------------------------------- */

YLGuiStatus yl_gui_internal_request_close(YLGuiForm* form, YLGuiError* error);
void yl_gui_internal_backend_closed(YLGuiForm* form);
void yl_gui_internal_process_timers(YLGuiRuntime* runtime);
uint32_t yl_gui_internal_next_timer_timeout(YLGuiRuntime* runtime, uint32_t default_timeout);

/* ---- Host actions (gui_host_actions.cpp) ---------------------------------------------------------- */

/* Carries out the actions slots asked for, in order, once no dispatch is under way. */
void yl_gui_internal_run_host_actions(YLGuiRuntime* runtime);
/* Forgets the pending actions of a form that goes away. */
void yl_gui_internal_forget_host_actions(YLGuiRuntime* runtime, const YLGuiForm* form);
/* Removes the handler and frees the queue (runtime destruction). */
void yl_gui_internal_host_actions_destroy(YLGuiRuntime* runtime);

/* ---- Services (gui_services.cpp) ------------------------------------------------------------------ */

YLGuiStatus yl_gui_internal_invoke_control_command(YLGuiControl* control, YLGuiError* error);
void yl_gui_internal_services_destroy(YLGuiRuntime* runtime);
/* Whether the dialog-response setting is present (even empty). */
bool yl_gui_internal_dialog_response_set(void);

#endif
