/* Automatic widget variables: which control types a form's slots module reaches through a PUBLIC
 * variable named like the control, and of which language type. The web form runtime maps a control's
 * state to its variable by this kind; the managed block of a slots module declares one per control.
 *
 * Pure lookups over constants: nothing is allocated, any thread may call them. */
#ifndef QARVI_FORMS_WIDGET_KINDS_H
#define QARVI_FORMS_WIDGET_KINDS_H

#include <stdbool.h>
#include <stdint.h>

#include "forms/gui_schema.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef uint32_t YLFormVariableKind;
enum {
  YL_FORM_VARIABLE_NONE = 0,      /* every type not listed below */
  YL_FORM_VARIABLE_TEXT = 1,      /* TextBox, TextArea: STRING */
  YL_FORM_VARIABLE_CHECK = 2,     /* CheckBox, RadioButton: LOGICAL */
  YL_FORM_VARIABLE_CHOICE = 3,    /* ComboBox: STRING */
  YL_FORM_VARIABLE_LIST = 4,      /* ListBox, TreeView, ListView: ARRAY */
  YL_FORM_VARIABLE_TABLE = 5,     /* TableView: ARRAY */
  YL_FORM_VARIABLE_GRAPH = 6,     /* Graph: GRAPH */
  YL_FORM_VARIABLE_WEBSOCKET = 7, /* WebSocketClient: WEBSOCKET */
  YL_FORM_VARIABLE_IMAGE = 8,     /* Image: IMAGE */
  YL_FORM_VARIABLE_DATE = 9,      /* DatePicker: STRING */
  YL_FORM_VARIABLE_SLIDER = 10    /* Slider: INTEGER */
};

/* True when controls of `type` have a variable: stores its kind and the language type name as written in
 * a declaration (a constant text) where the out arguments are given. Otherwise stores 0 and NULL and
 * returns false. */
bool yl_form_variable_kind_for_control(YLGuiControlType type, YLFormVariableKind* kind,
                                       const char** type_name);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
