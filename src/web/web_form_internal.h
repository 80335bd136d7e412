/* The state of a web form runtime shared by its creation (web_form_runtime.cpp) and its message handling
 * (web_form_messages.cpp). */
#ifndef QARVI_WEB_WEB_FORM_INTERNAL_H
#define QARVI_WEB_WEB_FORM_INTERNAL_H

#include <string>
#include <vector>

#include "forms/widget_kinds.h"
#include "host/form_event_dispatcher.h"
#include "web/web_form_runtime.h"
#include "web/web_form_state.h"

struct YLWebFormRuntime {
  YLVmSession* session = nullptr;
  YLFormEventDispatcher* dispatcher = nullptr;
  YLWebFormConfig config{};
  yl_web_form::FormState form;
  std::vector<YLFormVariableKind> variable_kinds;  // per control; 0 when it has no variable
  std::vector<yl_web_form::OwnedValue> bridges;    // per control
  yl_web_form::OwnedValue form_map;
  bool initialized = false;
  bool loaded = false;
  bool close_requested = false;
  std::string focused_control;
  uint64_t binding_count = 0;
  uint64_t messages_handled = 0;
  uint64_t events_dispatched = 0;
};

namespace yl_web_form_detail {

using yl_web_form::Control;
using yl_web_form::Failure;
using yl_web_form::OwnedValue;
using yl_web_form::Property;

// Fills `failure` with `status`, its code "YLW82NN" and `message`.
void fail(Failure* failure, uint32_t status, const std::string& message);
// The session error's message, else the status name.
std::string session_message(const YLVmSessionError& error, YLVmSessionStatus status);
// "[qarvi-web-form] " and the line, when the configuration's trace is exactly 1.
void trace(const YLWebFormRuntime* runtime, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool equals_ignoring_case(const std::string& a, const char* b);

YLValue* map_get(const YLValue* map, const char* key);
bool map_put(YLValue* map, const char* key, YLValue value);
bool is_integer(const YLValue* value);
bool is_string(const YLValue* value);
bool is_logical(const YLValue* value);
std::string string_of(const YLValue* value);
Property* property_named(Control& control, const char* name);

// Automatic widget variables (web_form_runtime_variables.cpp).
// The property a text, check, date or slider variable mirrors; NULL for the other kinds.
const char* variable_property(YLFormVariableKind kind);
// The variable value rule of `kind`.
bool variable_accepts(YLFormVariableKind kind, const YLValue* value);
YLVmSessionStatus read_variable(YLWebFormRuntime* runtime, size_t index, OwnedValue* value,
                                YLVmSessionError* error);
YLVmSessionStatus write_variable(YLWebFormRuntime* runtime, size_t index, const YLValue* value,
                                 YLVmSessionError* error);

// Where applying a variable to its control writes: the property state and the bridge map (creation and
// the page's variables), or the bridge map alone, after a slot, so that the control patches send it.
enum class ApplyTo { kStateAndBridge, kBridge };
bool apply_variable(YLWebFormRuntime* runtime, size_t index, const YLValue* value, ApplyTo target);

// Creation: every declared variable checked (a NULL one given its initial value) and applied.
bool sync_variables(YLWebFormRuntime* runtime, Failure* failure);
// The variables the page sees, under their control ids (GRAPH and IMAGE values as their snapshots).
bool collect_variable_map(YLWebFormRuntime* runtime, OwnedValue* map, Failure* failure);
// Applies the page's "variables" MAP (NULL: nothing) to the variables and their controls.
bool apply_variable_map(YLWebFormRuntime* runtime, const YLValue* variables, Failure* failure);

// What a slot may change, taken before it runs, and the variables and controls brought in step after.
struct VariableSnapshot {
  bool declared = false;
  OwnedValue value;       // the variable as read
  OwnedValue image;       // an IMAGE's snapshot MAP
  std::string selection;  // a list's first selected text, a table's rows text
  OwnedValue rows;        // a TableView's bridge "Rows"
};
bool bind_graphs(YLWebFormRuntime* runtime, Failure* failure);
bool take_variable_snapshots(YLWebFormRuntime* runtime, std::vector<VariableSnapshot>* snapshots,
                             Failure* failure);
bool reconcile_variables(YLWebFormRuntime* runtime, const std::vector<VariableSnapshot>& snapshots,
                         Failure* failure);

// The DatePicker range rule of `value` against a bridge map's "MinDate" and "MaxDate", and the Slider
// rule of `value` against its "Orientation", "Tracking", "ReadOnly", "Minimum", "Maximum", "StepSize".
bool date_fields_valid(const YLValue* bridge, const YLValue* value);
bool slider_fields_valid(const YLValue* bridge, const YLValue* value);
// The text of a STRING that holds no NUL byte (the form rules read NUL-terminated texts).
bool plain_text(const YLValue* value, std::string* text);

// The ComboBox selection rule: "SelectedIndex" (-1 when out of the "Items" range) and "SelectedValue"
// (the item's text, else empty) of a ComboBox bridge map, by index or by the first item equal to a text.
bool combo_select_index(OwnedValue& bridge, int64_t index);
bool combo_select_value(OwnedValue& bridge, const std::string& text);

// Enters and leaves the session's execution context.
bool enter(const YLWebFormRuntime* runtime, Failure* failure);
void leave(const YLWebFormRuntime* runtime);

}  // namespace yl_web_form_detail

#endif
