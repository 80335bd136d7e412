/* Events of the native GUI runtime: the event records, raising an event on a control from outside, and
 * moving the focus. Every event reaches its slot routine with three bridge MAPs, the sender's, the
 * event's and the form's; the runtime writes every control's state into them before the slot runs and
 * reads the program's changes back after it returned (gui_bridge.h).
 *
 * Ownership: a dispatch result owns its execution result (yl_gui_dispatch_result_free); event texts are
 * borrowed for the call. Threads: the runtime's owner thread only. */
#ifndef QARVI_GUI_GUI_EVENTS_H
#define QARVI_GUI_GUI_EVENTS_H

#include <stdbool.h>
#include <stdint.h>

#include "gui/gui_form.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_GUI_EVENT_STRUCT_SIZE 64u
#define YL_GUI_DISPATCH_RESULT_STRUCT_SIZE 56u

/* Modifier bits and buttons shared with the services and the backends. */
enum {
  YL_GUI_MOD_SHIFT = 1,
  YL_GUI_MOD_CTRL = 2,
  YL_GUI_MOD_ALT = 4,
  YL_GUI_MOD_META = 8,
  YL_GUI_MOD_CAPS = 16
};

typedef struct YLGuiEvent {
  uint32_t struct_size; /* 64 */
  uint32_t kind;        /* YLGuiEventKind */
  const char* name;
  const char* key;
  const char* text;
  int32_t x; /* form coordinates */
  int32_t y;
  uint32_t button;
  uint32_t modifiers;
  uint64_t timestamp; /* monotonic milliseconds; 0 means now */
  uint8_t repeat;
} YLGuiEvent;

typedef struct YLGuiDispatchResult {
  uint32_t struct_size;          /* 56 */
  uint8_t handled;               /* a binding exists for this control and event */
  uint8_t invoked;               /* a slot routine ran */
  uint8_t optional;              /* the binding is optional and has no routine */
  uint8_t cancelled;             /* the slot set the event's "Cancel" to TRUE */
  uint8_t closed;                /* the form closed as a consequence of the dispatch */
  YLVmExecutionResult execution; /* owned */
} YLGuiDispatchResult;

void yl_gui_event_init(YLGuiEvent* event);
void yl_gui_dispatch_result_init(YLGuiDispatchResult* result);
void yl_gui_dispatch_result_free(YLGuiDispatchResult* result);

/* Raises `event_name` on the control `control_id` (ASCII case-insensitive), with the fields of `event`
 * (optional), and dispatches it to its slot. `result` is optional. */
YLGuiStatus yl_gui_form_emit_event(YLGuiForm* form, const char* control_id, const char* event_name,
                                   const YLGuiEvent* event, YLGuiDispatchResult* result, YLGuiError* error);
/* Moves the focus to `control` with "focusLost" and "focusReceived"; PROPERTY_ERROR when it cannot take
 * the focus. */
YLGuiStatus yl_gui_control_focus(YLGuiControl* control, YLGuiError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLGuiEvent) == 64, "YLGuiEvent layout");
static_assert(sizeof(YLGuiDispatchResult) == 56, "YLGuiDispatchResult layout");
#endif
#endif
