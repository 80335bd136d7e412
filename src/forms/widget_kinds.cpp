/* The kinds of automatic widget variables, one row per control type that has one. */
#include "forms/widget_kinds.h"

namespace qarvi::forms {
namespace {

// Answers which automatic variable, if any, a control type gets. One linear scan of a constant
// table finds the row, and both the kind and the declared type name are taken from that same row,
// so the two cannot disagree.
struct VariableRow {
  YLGuiControlType type;
  YLFormVariableKind kind;
  const char* type_name;
};

constexpr VariableRow kVariables[] = {
    {YL_GUI_TYPE_TEXTBOX, YL_FORM_VARIABLE_TEXT, "STRING"},
    {YL_GUI_TYPE_TEXTAREA, YL_FORM_VARIABLE_TEXT, "STRING"},
    {YL_GUI_TYPE_CHECKBOX, YL_FORM_VARIABLE_CHECK, "LOGICAL"},
    {YL_GUI_TYPE_RADIOBUTTON, YL_FORM_VARIABLE_CHECK, "LOGICAL"},
    {YL_GUI_TYPE_COMBOBOX, YL_FORM_VARIABLE_CHOICE, "STRING"},
    {YL_GUI_TYPE_LISTBOX, YL_FORM_VARIABLE_LIST, "ARRAY"},
    {YL_GUI_TYPE_TREEVIEW, YL_FORM_VARIABLE_LIST, "ARRAY"},
    {YL_GUI_TYPE_LISTVIEW, YL_FORM_VARIABLE_LIST, "ARRAY"},
    {YL_GUI_TYPE_TABLEVIEW, YL_FORM_VARIABLE_TABLE, "ARRAY"},
    {YL_GUI_TYPE_GRAPH, YL_FORM_VARIABLE_GRAPH, "GRAPH"},
    {YL_GUI_TYPE_WEBSOCKETCLIENT, YL_FORM_VARIABLE_WEBSOCKET, "WEBSOCKET"},
    {YL_GUI_TYPE_IMAGE, YL_FORM_VARIABLE_IMAGE, "IMAGE"},
    {YL_GUI_TYPE_DATEPICKER, YL_FORM_VARIABLE_DATE, "STRING"},
    {YL_GUI_TYPE_SLIDER, YL_FORM_VARIABLE_SLIDER, "INTEGER"},
};

}  // namespace
}  // namespace qarvi::forms

extern "C" bool yl_form_variable_kind_for_control(YLGuiControlType type, YLFormVariableKind* kind,
                                                  const char** type_name) {
  // The scan runs to the end of the table, so a later row would win if two named the same type;
  // each type has one row. The pointer outlives the loop because the rows are static constants. A
  // slider, for example, yields YL_FORM_VARIABLE_SLIDER with "INTEGER".
  const qarvi::forms::VariableRow* found = nullptr;
  for (const auto& row : qarvi::forms::kVariables) {
    if (row.type == type) found = &row;
  }
  if (kind != nullptr) *kind = found != nullptr ? found->kind : YLFormVariableKind{YL_FORM_VARIABLE_NONE};
  if (type_name != nullptr) *type_name = found != nullptr ? found->type_name : nullptr;
  return found != nullptr;
}
