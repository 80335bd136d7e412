/* The form model YLForm and the loader of form sources (".qform"): strict JSON documents that name a
 * form, its slots module and a tree of controls rooted in a Window, with their properties and event
 * bindings, validated against the GUI schema and the form limits. A decoded compiled form resource is
 * the same model again, read through the same info records. This component also holds the value rules
 * of DatePicker and Slider controls, which the resource decoder and the web form runtime apply as well.
 *
 * Ownership: a loaded form belongs to the caller and is freed with yl_form_free. The texts of the info
 * records are borrowed from the form (or resource) that filled them and live until it is freed. Loading
 * keeps no shared state, so separate forms may be loaded on separate threads; a form is never shared
 * between threads while it changes. */
#ifndef QARVI_FORMS_FORM_SOURCE_H
#define QARVI_FORMS_FORM_SOURCE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "forms/form_common.h"
#include "forms/gui_schema.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_FORM_NO_PARENT 0xFFFFFFFFu

typedef struct YLForm YLForm;

/* Routine kinds of an event binding. */
enum { YL_FORM_ROUTINE_UNRESOLVED = 0, YL_FORM_ROUTINE_FUNCTION = 1, YL_FORM_ROUTINE_PROCEDURE = 2 };

typedef struct YLFormControlInfo {
  uint32_t index;
  uint32_t parent_index; /* YL_FORM_NO_PARENT for the root */
  const char* id;
  const char* type_name; /* the schema name, "Unknown" for a type without a row */
  YLGuiControlType type;
  uint32_t child_count;
  uint32_t property_count;
  uint32_t event_count;
  uint32_t line; /* of the control's "id" value in the source */
  uint32_t column;
} YLFormControlInfo;

/* Only the value field of the property's type is meaningful; the others are zero. */
typedef struct YLFormPropertyInfo {
  const char* name;
  YLGuiPropertyType value_type;
  const char* text; /* STRING only, NULL otherwise */
  int64_t integer_value;
  double number_value;
  uint8_t boolean_value;
  uint32_t line; /* of the property's key in the source */
  uint32_t column;
} YLFormPropertyInfo;

typedef struct YLFormEventInfo {
  const char* event_name;
  YLGuiEventKind event_id;
  const char* slot_module;
  const char* slot_routine;
  uint8_t optional;
  uint8_t resolved;
  uint32_t routine_kind; /* YL_FORM_ROUTINE_* */
  uint32_t parameter_count;
  uint32_t line; /* of the event's key in the source */
  uint32_t column;
} YLFormEventInfo;

/* ---- Value rules ---- */

/* Empty, or exactly YYYY-MM-DD with a year other than 0000, a month 01..12 and a day within that month. */
bool yl_form_date_valid(const char* text);
/* Each text (NULL counts as empty) valid by the date rule, and minimum <= value <= maximum wherever both
 * sides of a comparison are non-empty. */
bool yl_form_date_range_valid(const char* value, const char* minimum, const char* maximum);
/* minimum >= -2^31, maximum <= 2^31 - 1, step 1..2^31 - 1, minimum <= value <= maximum, value - minimum a
 * whole multiple of the step, and an orientation of exactly "horizontal" or "vertical". */
bool yl_form_slider_valid(int64_t minimum, int64_t maximum, int64_t value, int64_t step,
                          const char* orientation);

/* ---- Loading ---- */

/* Loads a form source of `length` bytes; `origin` names it in messages ("<memory>" when NULL). The form,
 * not yet bound to its slots, or NULL with `error` set. NULL limits mean the defaults. */
YLForm* yl_form_load_memory(const char* origin, const char* text, size_t length, const YLFormLimits* limits,
                            YLFormError* error);
/* Reads the file at `path` within the input limit and loads it with the path as origin. */
YLForm* yl_form_load_file(const char* path, const YLFormLimits* limits, YLFormError* error);
/* Frees everything; NULL is ignored. */
void yl_form_free(YLForm* form);

/* ---- The model (NULL or 0 for a missing form) ---- */

const char* yl_form_origin(const YLForm* form);
const char* yl_form_name(const YLForm* form);
const char* yl_form_slots_module(const YLForm* form);
size_t yl_form_control_count(const YLForm* form);
bool yl_form_slots_are_bound(const YLForm* form);

/* Fill the record (cleared first); false for a missing argument or an index out of range. */
bool yl_form_control_at(const YLForm* form, size_t index, YLFormControlInfo* info);
bool yl_form_property_at(const YLForm* form, size_t control_index, size_t property_index,
                         YLFormPropertyInfo* info);
bool yl_form_event_at(const YLForm* form, size_t control_index, size_t event_index, YLFormEventInfo* info);
/* The first control whose id equals `id` ASCII case-insensitively. */
bool yl_form_find_control(const YLForm* form, const char* id, YLFormControlInfo* info);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
