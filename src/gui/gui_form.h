/* Forms and the control model of the native GUI runtime: a YLGuiForm is the live copy of one compiled
 * form resource inside a YLGuiRuntime, an array of control records in the resource's order whose first
 * element is the form's Window, with the binding of its events to slot routines and the bridge maps
 * through which the program sees the controls (gui_events.h).
 *
 * Ownership: yl_gui_form_create returns a form owned by the caller and registered with the runtime,
 * freed by yl_gui_form_destroy. Controls live exactly as long as their form; every text a getter or info
 * record hands out is borrowed from the control and stays valid until the control changes.
 *
 * Threads: the runtime's owner thread only (the owner-thread rule of gui_runtime.h). */
#ifndef QARVI_GUI_GUI_FORM_H
#define QARVI_GUI_GUI_FORM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "forms/form_resource.h"
#include "gui/gui_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_GUI_CONTROL_INFO_STRUCT_SIZE 192u

typedef struct YLGuiForm YLGuiForm;
typedef struct YLGuiControl YLGuiControl;

typedef struct YLGuiRect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
} YLGuiRect;

typedef struct YLGuiControlInfo {
  uint32_t struct_size; /* at least 192 on entry; set to 192 */
  uint64_t index;
  int64_t parent_index; /* -1 for the root */
  const char* id;
  const char* type_name;
  uint32_t type;
  YLGuiRect bounds;
  YLGuiRect layout_bounds;
  uint8_t visible;
  uint8_t effectively_visible;
  uint8_t enabled;
  uint8_t focused;
  uint8_t checked;
  const char* text;
  double value;
  double minimum;
  double maximum;
  uint64_t child_count;
  int32_t selected_index;
  int32_t selected_row;
  int32_t selected_column;
  int32_t scroll_x;
  int32_t scroll_y;
  int32_t splitter_position;
  const char* command;
  const char* orientation;
  const char* items;
  const char* columns;
  const char* rows;
} YLGuiControlInfo;

/* ---- Forms ---------------------------------------------------------------------------------------- */

/* A hidden form built from a verified resource (which the caller may close afterwards), laid out, with
 * its slots bound and its bridge maps written; NULL with `error` filled, leaving the runtime as it was. */
YLGuiForm* yl_gui_form_create(YLGuiRuntime* runtime, const YLFormResource* resource, YLGuiError* error);
/* 0 (also for NULL); WRONG_THREAD; BUSY for a visible form while the event loop runs. */
YLGuiStatus yl_gui_form_destroy(YLGuiForm* form, YLGuiError* error);

const char* yl_gui_form_name(const YLGuiForm* form);
size_t yl_gui_form_control_count(const YLGuiForm* form);
YLGuiControl* yl_gui_form_control_at(const YLGuiForm* form, size_t index);
/* The first control whose id equals `id` ignoring ASCII case. */
YLGuiControl* yl_gui_form_find_control(const YLGuiForm* form, const char* id);

/* ---- Controls ------------------------------------------------------------------------------------- */

const char* yl_gui_control_id(const YLGuiControl* control);
uint32_t yl_gui_control_type(const YLGuiControl* control);
uint64_t yl_gui_control_child_count(const YLGuiControl* control);
/* The n-th control, in index order, whose parent is `control`; NULL past the last. */
YLGuiControl* yl_gui_control_child_at(const YLGuiControl* control, size_t n);
bool yl_gui_control_get_info(const YLGuiControl* control, YLGuiControlInfo* info);

/* Setters change one field and then commit: the form is laid out, its bridge maps written and the
 * backend synchronised. A failed commit leaves the field changed and reports its status. */
YLGuiStatus yl_gui_control_set_text(YLGuiControl* control, const char* text, YLGuiError* error);
const char* yl_gui_control_text(const YLGuiControl* control);
YLGuiStatus yl_gui_control_set_visible(YLGuiControl* control, bool visible, YLGuiError* error);
YLGuiStatus yl_gui_control_set_enabled(YLGuiControl* control, bool enabled, YLGuiError* error);
YLGuiStatus yl_gui_control_set_checked(YLGuiControl* control, bool checked, YLGuiError* error);
/* The value is limited to [minimum, maximum]. */
YLGuiStatus yl_gui_control_set_value(YLGuiControl* control, double value, YLGuiError* error);
YLGuiStatus yl_gui_control_set_bounds(YLGuiControl* control, YLGuiRect bounds, YLGuiError* error);
YLGuiStatus yl_gui_control_set_selected_index(YLGuiControl* control, int32_t index, YLGuiError* error);
int32_t yl_gui_control_selected_index(const YLGuiControl* control);
YLGuiStatus yl_gui_control_set_selected_row(YLGuiControl* control, int32_t row, YLGuiError* error);
int32_t yl_gui_control_selected_row(const YLGuiControl* control);
YLGuiStatus yl_gui_control_set_items(YLGuiControl* control, const char* items, YLGuiError* error);
YLGuiStatus yl_gui_control_set_columns(YLGuiControl* control, const char* columns, YLGuiError* error);
YLGuiStatus yl_gui_control_set_rows(YLGuiControl* control, const char* rows, YLGuiError* error);
const char* yl_gui_control_items(const YLGuiControl* control);
const char* yl_gui_control_columns(const YLGuiControl* control);
const char* yl_gui_control_rows(const YLGuiControl* control);
/* ScrollView only; negative offsets become 0. */
YLGuiStatus yl_gui_control_set_scroll_offset(YLGuiControl* control, int32_t x, int32_t y, YLGuiError* error);
/* 0 with both outputs filled; 1 for a missing control or output, or a control that is no ScrollView. */
YLGuiStatus yl_gui_control_get_scroll_offset(const YLGuiControl* control, int32_t* x, int32_t* y);
/* Splitter only; a negative position becomes 0. */
YLGuiStatus yl_gui_control_set_splitter_position(YLGuiControl* control, int32_t position, YLGuiError* error);
/* -1 for a missing control or one that is no Splitter. */
int32_t yl_gui_control_splitter_position(const YLGuiControl* control);
YLGuiStatus yl_gui_control_set_command(YLGuiControl* control, const char* command, YLGuiError* error);
const char* yl_gui_control_command(const YLGuiControl* control);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLGuiRect) == 16, "YLGuiRect layout");
static_assert(sizeof(YLGuiControlInfo) == 192, "YLGuiControlInfo layout");
#endif
#endif
