// Automatic widget variables: which control types have one, of which kind and language type.
#include "forms/widget_kinds.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace {

TEST(WidgetKinds, EveryControlTypeHasItsKind) {
  // Kind and language type are checked separately because neither follows from the other's name:
  // text, choice and date variables are STRING alike, and list and table variables are both ARRAY.
  // A control type that gains a variable needs a row here, or the loop expects it to be refused.
  const std::map<YLGuiControlType, std::pair<YLFormVariableKind, std::string>> with_variable = {
      {YL_GUI_TYPE_TEXTBOX, {YL_FORM_VARIABLE_TEXT, "STRING"}},
      {YL_GUI_TYPE_TEXTAREA, {YL_FORM_VARIABLE_TEXT, "STRING"}},
      {YL_GUI_TYPE_CHECKBOX, {YL_FORM_VARIABLE_CHECK, "LOGICAL"}},
      {YL_GUI_TYPE_RADIOBUTTON, {YL_FORM_VARIABLE_CHECK, "LOGICAL"}},
      {YL_GUI_TYPE_COMBOBOX, {YL_FORM_VARIABLE_CHOICE, "STRING"}},
      {YL_GUI_TYPE_LISTBOX, {YL_FORM_VARIABLE_LIST, "ARRAY"}},
      {YL_GUI_TYPE_TREEVIEW, {YL_FORM_VARIABLE_LIST, "ARRAY"}},
      {YL_GUI_TYPE_LISTVIEW, {YL_FORM_VARIABLE_LIST, "ARRAY"}},
      {YL_GUI_TYPE_TABLEVIEW, {YL_FORM_VARIABLE_TABLE, "ARRAY"}},
      {YL_GUI_TYPE_GRAPH, {YL_FORM_VARIABLE_GRAPH, "GRAPH"}},
      {YL_GUI_TYPE_WEBSOCKETCLIENT, {YL_FORM_VARIABLE_WEBSOCKET, "WEBSOCKET"}},
      {YL_GUI_TYPE_IMAGE, {YL_FORM_VARIABLE_IMAGE, "IMAGE"}},
      {YL_GUI_TYPE_DATEPICKER, {YL_FORM_VARIABLE_DATE, "STRING"}},
      {YL_GUI_TYPE_SLIDER, {YL_FORM_VARIABLE_SLIDER, "INTEGER"}},
  };
  // Every id, those without a schema row included: only the listed types have a variable.
  for (YLGuiControlType type = 0; type <= 41; ++type) {
    // 99 and "unset" are there to be overwritten. The call must set both results even when it
    // returns false, and a function that left them alone would fail the checks for types without a
    // variable.
    YLFormVariableKind kind = 99;
    const char* name = "unset";
    bool has = yl_form_variable_kind_for_control(type, &kind, &name);
    auto expected = with_variable.find(type);
    if (expected == with_variable.end()) {
      EXPECT_FALSE(has) << type;
      EXPECT_EQ(kind, YL_FORM_VARIABLE_NONE) << type;
      EXPECT_EQ(name, nullptr) << type;
    } else {
      EXPECT_TRUE(has) << type;
      EXPECT_EQ(kind, expected->second.first) << type;
      EXPECT_EQ(name, expected->second.second) << type;
    }
  }
  // Both result pointers may be null; the return value alone still answers whether the type has a
  // variable.
  EXPECT_TRUE(yl_form_variable_kind_for_control(YL_GUI_TYPE_SLIDER, nullptr, nullptr));
}

}  // namespace
