// The page's messages to a web form runtime: the envelope checks, "form.initialize" and
// "form.snapshot", "form.variables", "form.event" with its slot dispatch and reconciliation, and
// "form.close".
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "forms/form_source.h"
#include "runtime/json.h"
#include "web/web_form_internal.h"
#include "web/web_form_protocol.h"

using namespace yl_web_form_detail;
using yl_web_form::PatchFlags;
using yl_web_form::PatchList;

namespace {

// Also the fallback text when the decoder gives no message of its own. The same wording answers a
// NUL byte, a root that is not a MAP, a bad "sequence" and a "type" that is missing or not a
// STRING.
constexpr const char* kEnvelopeMessage = "web form message must be a JSON object with type";
// With this kind a DatePicker's event MAP gets the chosen date as "Value" and "Text"; the Slider
// kind below adds its "Value" in the same way (see event_map).
constexpr YLGuiEventKind kDateChanged = 33;
constexpr YLGuiEventKind kSliderValueChanged = 34;

// A refusal answered with "form.error" (status 0), or a failure without answer (status set).
struct Outcome {
  // Read when answer_message returns true, and sent to the page even when it holds a refusal.
  std::string answer;
  // Read when answer_message returns false; its status then becomes the return value of the C
  // entry point.
  Failure failure;
};

// Returns true because the message has been answered, so a handler can write `return refuse(...)`.
// The defaults stand in separately: a failure with a message but no code keeps its message and
// takes the default code.
bool refuse(Outcome* outcome, uint64_t sequence, const Failure& failure, const char* default_code,
            const char* default_message) {
  outcome->answer =
      yl_web_form::form_error_answer(sequence, failure.code.empty() ? default_code : failure.code,
                                     failure.message.empty() ? default_message : failure.message);
  return true;
}

bool refuse(Outcome* outcome, uint64_t sequence, const char* code, const std::string& message) {
  outcome->answer = yl_web_form::form_error_answer(sequence, code, message);
  return true;
}

// ---- Variables ---------------------------------------------------------------------------------

// The variables MAP the page sees, and its JSON.
bool collect_variables(YLWebFormRuntime* runtime, OwnedValue* map, std::string* json, Failure* failure) {
  // Goes through the session, so it has to run between enter() and leave(). The MAP stays with the
  // caller because on_initialize needs both it and its JSON text.
  if (!collect_variable_map(runtime, map, failure)) return false;
  char* text = nullptr;
  if (!yl_json_encode_value(map->get(), &text, nullptr)) {
    fail(failure, 13, "cannot encode web form patch response");
    return false;
  }
  *json = text;
  std::free(text);
  return true;
}

// ---- Running one event -------------------------------------------------------------------------

int64_t integer_or(const YLValue* value, int64_t fallback) {
  // A payload field that is absent or of another kind takes the fallback, so "x" given as a text
  // yields 0 instead of refusing the event.
  return is_integer(value) ? value->as.integer : fallback;
}

// Builds the MAP the slot receives as its event. The page's keys are lower case and the slot's are
// capitalised. run_event passes a null payload for "loaded", "closing" and "closed", so map_get
// has to accept a null map here.
YLValue event_map(const Control& control, const YLValue* bridge, const char* name, YLGuiEventKind kind,
                  const YLValue* payload) {
  const YLValue* key = map_get(payload, "key");
  const YLValue* text = map_get(payload, "text");
  const YLValue* repeat = map_get(payload, "repeat");
  // Whole seconds scaled to milliseconds, so a server-made timestamp ends in 000: second 5 gives
  // 5000. Used when the payload has no integer "timestamp".
  const int64_t now_ms = static_cast<int64_t>(std::time(nullptr)) * 1000;
  YLValue map = yl_value_map();
  map_put(&map, "Name", yl_value_string(name));
  map_put(&map, "Kind", yl_value_integer(kind));
  map_put(&map, "Key", yl_value_string(string_of(key).c_str()));
  map_put(&map, "Text", yl_value_string(string_of(text).c_str()));
  map_put(&map, "X", yl_value_integer(integer_or(map_get(payload, "x"), 0)));
  map_put(&map, "Y", yl_value_integer(integer_or(map_get(payload, "y"), 0)));
  map_put(&map, "Button", yl_value_integer(integer_or(map_get(payload, "button"), 0)));
  map_put(&map, "Modifiers", yl_value_integer(integer_or(map_get(payload, "modifiers"), 0)));
  map_put(&map, "Timestamp", yl_value_integer(integer_or(map_get(payload, "timestamp"), now_ms)));
  map_put(&map, "Repeat", yl_value_logical(is_logical(repeat) && repeat->as.logical != 0));
  // Starts false and is the slot's way to answer back: run_event reads it from this same MAP after
  // the dispatch.
  map_put(&map, "Cancel", yl_value_logical(false));
  const YLValue* value = map_get(bridge, "Value");
  if (control.type == YL_GUI_TYPE_DATEPICKER && kind == kDateChanged) {
    // The bridge already holds the page's date, because on_event applies the browser state before
    // the event MAP is built. The date also takes the place of the payload's "text".
    const std::string date = string_of(value);
    map_put(&map, "Value", yl_value_string(date.c_str()));
    map_put(&map, "Text", yl_value_string(date.c_str()));
  } else if (control.type == YL_GUI_TYPE_SLIDER && kind == kSliderValueChanged && value != nullptr) {
    // Copied because the bridge map keeps its own value and both maps are released independently.
    map_put(&map, "Value", yl_value_copy(*value));
  }
  return map;
}

// One form flag of the form state map against the runtime's; a "setForm" patch when it changed.
bool reconcile_flag(YLWebFormRuntime* runtime, const char* key, const char* patch_name, bool* flag,
                    PatchList* patches, Failure* failure) {
  // The slot works on the form map directly and may have removed the key or stored another kind
  // there, so the entry is checked before its value is read.
  const YLValue* value = map_get(runtime->form_map.get(), key);
  if (!is_logical(value)) {
    fail(failure, 9, std::string("form.") + key + " must remain LOGICAL");
    return false;
  }
  const bool now = value->as.logical != 0;
  // An unchanged flag costs no patch. With *flag true and the slot leaving Visible true nothing is
  // sent; if it sets false, the runtime takes false and one patch carries it.
  if (now == *flag) return true;
  *flag = now;
  return patches->add_form_flag(patch_name, value, failure);
}

// Brings the form map's entries back into the runtime after a slot. It stops at the first entry of
// a wrong kind, and the entries before it have been taken over by then.
bool reconcile_form(YLWebFormRuntime* runtime, PatchList* patches, Failure* failure) {
  if (!reconcile_flag(runtime, "Visible", "visible", &runtime->form.visible, patches, failure) ||
      !reconcile_flag(runtime, "Closed", "closed", &runtime->form.closed, patches, failure)) {
    return false;
  }
  const YLValue* focused = map_get(runtime->form_map.get(), "FocusedControl");
  if (!is_string(focused)) {
    fail(failure, 9, "form.FocusedControl must remain STRING");
    return false;
  }
  // The page's own focus was stored on both sides before the slot ran, so a difference here means
  // that application code moved the focus.
  if (string_of(focused) != runtime->focused_control) {
    runtime->focused_control = string_of(focused);
    if (!patches->add_form_flag("focusedControl", focused, failure)) return false;
  }
  const YLValue* close_requested = map_get(runtime->form_map.get(), "CloseRequested");
  if (!is_logical(close_requested)) {
    fail(failure, 9, "form.CloseRequested must remain LOGICAL");
    return false;
  }
  // Recorded without a patch: run_event looks at it afterwards and turns it into a close when its
  // caller allows that.
  runtime->close_requested = close_requested->as.logical != 0;
  return true;
}

// Compares the bridge maps with the property states and sends the differences. It walks all
// controls, not just the one whose event ran, because a slot can change any of them.
bool patch_controls(YLWebFormRuntime* runtime, PatchList* patches, Failure* failure) {
  for (size_t i = 0; i < runtime->form.controls.size(); ++i) {
    Control& control = runtime->form.controls[i];
    for (Property& property : control.properties) {
      const YLValue* value = map_get(runtime->bridges[i].get(), property.bridge_name.c_str());
      // A key the slot removed fails in the same way as a value of the wrong kind, since each
      // property must keep its bridge entry.
      if (value == nullptr || !yl_web_form::property_accepts(property, value)) {
        fail(failure, 9, "slot assigned an invalid value to " + control.id + "." + property.bridge_name);
        return false;
      }
      // Compared in normalized form, so a value that merely differs in how the slot wrote it
      // causes no patch.
      OwnedValue normalized(yl_web_form::property_normalize(property, value));
      if (yl_value_equal(normalized.get(), property.value.get())) continue;
      // The state has to be updated before add_property, which is handed the property and not the
      // new value. It also makes the next event compare against what the page was sent.
      property.value = std::move(normalized);
      if (!patches->add_property(control, property, failure)) return false;
    }
  }
  return true;
}

// ---- Server-owned fields a slot changed ---------------------------------------------------------

// Sets the bridge entries of `names` of every control of `type` back from its property states, and its
// variable back to its "value".
void restore_fields(YLWebFormRuntime* runtime, YLGuiControlType type,
                    std::initializer_list<const char*> names) {
  // Failures to write a variable are not reported from here: the caller already has a failure to
  // report, and the remaining controls should still be restored.
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  for (size_t i = 0; i < runtime->form.controls.size(); ++i) {
    Control& control = runtime->form.controls[i];
    if (control.type != type) continue;
    for (const char* name : names) {
      // `names` holds the page-side names such as "minDate", while the bridge map is keyed by the
      // property's bridge_name. A name the control lacks is skipped.
      const Property* property = property_named(control, name);
      if (property == nullptr) continue;
      yl_map_set(runtime->bridges[i].get(), yl_value_string(property->bridge_name.c_str()),
                 yl_web_form::property_normalize(*property, property->value.get()));
    }
    // The variable has to go back along with the bridge entry, otherwise the two would disagree
    // about the control's value.
    const Property* value = property_named(control, "value");
    if (runtime->variable_kinds[i] != 0 && value != nullptr)
      write_variable(runtime, i, value->value.get(), &error);
  }
  yl_vm_session_error_free(&error);
}

// The value a slot left a DatePicker or Slider with: its variable when the slot assigned it, else its
// bridge map's "Value".
bool server_owned_value_valid(YLWebFormRuntime* runtime, size_t index, const VariableSnapshot& snapshot) {
  const YLValue* bridge = runtime->bridges[index].get();
  OwnedValue variable;
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  // A slot can set the value through the variable or through the bridge map. If the variable was
  // 20 before and reads 30 now, 30 is checked even though the bridge still says 20. An unchanged
  // or unreadable variable leaves the decision to the bridge.
  const bool assigned = snapshot.declared &&
                        read_variable(runtime, index, &variable, &error) == YL_VM_SESSION_OK &&
                        !yl_value_equal(variable.get(), snapshot.value.get());
  yl_vm_session_error_free(&error);
  const YLValue* value = assigned ? variable.get() : map_get(bridge, "Value");
  // The range is read from the bridge map as the slot left it, so a slot may move the range and
  // the value together as long as the result is consistent.
  return runtime->form.controls[index].type == YL_GUI_TYPE_DATEPICKER ? date_fields_valid(bridge, value)
                                                                      : slider_fields_valid(bridge, value);
}

// A DatePicker or Slider that a slot left outside its rule gets all its server-owned fields back, and so
// do all of them after a failed slot. False with `failure` filled when a slot that ran broke a rule.
bool restore_server_owned_fields(YLWebFormRuntime* runtime, const std::vector<VariableSnapshot>& snapshots,
                                 bool dispatch_failed, Failure* failure) {
  // The two kinds are judged separately, so a bad date does not undo slider changes. After the
  // first invalid control of a kind the rest of that kind need no check, because restoring covers
  // them all.
  bool dates_valid = true;
  bool sliders_valid = true;
  for (size_t i = 0; i < runtime->form.controls.size(); ++i) {
    const YLGuiControlType type = runtime->form.controls[i].type;
    if (type == YL_GUI_TYPE_DATEPICKER)
      dates_valid = dates_valid && server_owned_value_valid(runtime, i, snapshots[i]);
    if (type == YL_GUI_TYPE_SLIDER)
      sliders_valid = sliders_valid && server_owned_value_valid(runtime, i, snapshots[i]);
  }
  // This must come before the variables and controls are reconciled, which would otherwise send
  // the rejected values to the page.
  if (dispatch_failed || !dates_valid)
    restore_fields(runtime, YL_GUI_TYPE_DATEPICKER, {"value", "minDate", "maxDate"});
  if (dispatch_failed || !sliders_valid) {
    restore_fields(runtime, YL_GUI_TYPE_SLIDER,
                   {"value", "minimum", "maximum", "stepSize", "orientation", "tracking", "readOnly"});
  }
  // True although the slot failed: run_event reports the dispatch failure itself, with the slot's
  // own message.
  if (dispatch_failed) return true;
  // When both kinds are invalid both have been restored above, and the date message is the one
  // reported.
  if (!dates_valid) {
    fail(failure, 9, "slot assigned invalid DatePicker date/range; prior date fields restored");
  } else if (!sliders_valid) {
    fail(failure, 9,
         "slot assigned invalid Slider fields; prior slider range/value restored (other application side "
         "effects "
         "are not rolled back)");
  }
  return dates_valid && sliders_valid;
}

// Declared ahead because run_event and close_form call each other. The cycle ends because
// close_form passes close_after as false.
bool close_form(YLWebFormRuntime* runtime, PatchList* patches, bool* cancelled, Failure* failure);

// What one dispatch did, filled by run_event even when a later step fails. on_event turns it into
// the answer's flags, and close_form reads `cancelled`.
struct DispatchOutcome {
  bool binding_found = false;
  bool invoked = false;
  bool cancelled = false;
};

void report_slot_failure(YLWebFormRuntime* runtime, const Control& control, const char* name,
                         const std::string& message) {
  // Written whether or not tracing is on: without a configured stream the line goes to stderr, so
  // a failing slot shows up on the server as well as in the page's answer.
  FILE* stream = runtime->config.trace_stream != nullptr ? runtime->config.trace_stream : stderr;
  std::fprintf(stream, "ziruzed: form slot error %s.%s: %s\n",
               control.id.empty() ? "<control>" : control.id.c_str(), name,
               message.empty() ? "slot execution failed" : message.c_str());
  std::fflush(stream);
}

// Picks the most specific text there is: the session error's message, then the text of an ERROR
// value the slot returned, then the status name. A std::string is returned, so it outlives the
// error and the result.
std::string slot_failure_text(const YLVmSessionError& error, const YLFormDispatchResult& result,
                              YLVmSessionStatus status) {
  if (error.message != nullptr) return error.message;
  if (result.execution.value.kind == YL_VALUE_ERROR) {
    char* text = yl_value_to_string(&result.execution.value);
    std::string message = text != nullptr ? text : "";
    yl_value_string_free(text);
    if (!message.empty()) return message;
  }
  return yl_vm_session_status_name(status);
}

// Runs one event from start to end: snapshots, dispatch, restoring, reconciling, patches and
// perhaps a close. The session context must be entered on the call. Index 0 carries the form's own
// events "loaded", "closing" and "closed".
bool run_event(YLWebFormRuntime* runtime, size_t index, const char* name, const YLValue* payload,
               PatchList* patches, DispatchOutcome* outcome, bool close_after, Failure* failure) {
  Control& control = runtime->form.controls[index];
  YLGuiEventInfo definition{};
  definition.struct_size = YL_GUI_EVENT_INFO_STRUCT_SIZE;
  // An event the control type does not know is refused before anything is bound or run. The
  // definition also supplies the kind number the slot sees.
  if (!yl_gui_schema_event_by_name(control.type, name, &definition)) {
    fail(failure, 6, "control '" + control.id + "' does not support event '" + name + "'");
    return false;
  }
  OwnedValue event(event_map(control, runtime->bridges[index].get(), name, definition.id, payload));
  std::vector<VariableSnapshot> snapshots;
  // The snapshots have to precede the dispatch, because they are the sole record of what the
  // variables held before the slot. A failure here returns with the context still entered, as the
  // caller expects.
  if (!bind_graphs(runtime, failure) || !take_variable_snapshots(runtime, &snapshots, failure)) return false;

  YLFormDispatchResult result;
  yl_form_dispatch_result_init(&result);
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  // The context is given up for the dispatcher call alone and taken back right after it, since the
  // steps below read and write session variables.
  leave(runtime);
  const YLVmSessionStatus status = yl_form_event_dispatcher_dispatch(
      runtime->dispatcher, control.id.c_str(), name, runtime->bridges[index].get(), event.get(),
      runtime->form_map.get(), &result, &error);
  bool ok = enter(runtime, failure);
  // Counts dispatch attempts, including those that found no binding or failed.
  runtime->events_dispatched += 1;
  outcome->binding_found = result.handled != 0;
  outcome->invoked = result.invoked != 0;
  // Anything but a LOGICAL true leaves the event uncancelled, so a slot that removes "Cancel" or
  // stores a text there has no effect.
  const YLValue* cancel = map_get(event.get(), "Cancel");
  outcome->cancelled = is_logical(cancel) && cancel->as.logical != 0;
  // NOT_FOUND is an ordinary outcome: the event has no slot. The steps below still run and the
  // page gets a normal answer.
  const bool dispatch_failed = status != YL_VM_SESSION_OK && status != YL_VM_SESSION_NOT_FOUND;
  // Restoring comes before the failure is reported, so even a failed slot leaves the sliders and
  // dates as the server held them.
  ok = ok && restore_server_owned_fields(runtime, snapshots, dispatch_failed, failure);
  if (ok && dispatch_failed) {
    // The text is built while `error` and `result` still hold their contents; both are freed
    // below.
    const std::string message = slot_failure_text(error, result, status);
    fail(failure, 9, "slot dispatch for " + control.id + "." + name + " failed: " + message);
    report_slot_failure(runtime, control, name, message);
    ok = false;
  }
  yl_form_dispatch_result_free(&result);
  yl_vm_session_error_free(&error);
  // The order matters: variables are first written into the bridge maps, and patch_controls then
  // finds those changes by comparing the bridges with the property states. The first failure skips
  // the rest.
  ok = ok && reconcile_variables(runtime, snapshots, failure) && reconcile_form(runtime, patches, failure) &&
       patch_controls(runtime, patches, failure);
  // A slot asks for a close by setting CloseRequested in the form map. It is carried out here,
  // after the slot's own changes, and its patches join the same list.
  if (ok && close_after && runtime->close_requested) {
    bool close_cancelled = false;
    ok = close_form(runtime, patches, &close_cancelled, failure);
  }
  trace(runtime, "event %s.%s binding=%s invoked=%s cancelled=%s", control.id.c_str(), name,
        outcome->binding_found ? "yes" : "no", outcome->invoked ? "yes" : "no",
        outcome->cancelled ? "yes" : "no");
  return ok;
}

bool close_form(YLWebFormRuntime* runtime, PatchList* patches, bool* cancelled, Failure* failure) {
  *cancelled = false;
  // Closing twice is harmless: the second call runs no slot, adds no patch and reports that
  // nothing was cancelled.
  if (runtime->form.closed) return true;
  DispatchOutcome closing;
  // With close_after false a "closing" slot that sets CloseRequested again cannot start another
  // close.
  if (!run_event(runtime, 0, "closing", nullptr, patches, &closing, false, failure)) return false;
  // The request is used up on both sides even if the slot cancels. Left set, it would close the
  // form after the next unrelated event.
  runtime->close_requested = false;
  YLValue* form_map = runtime->form_map.get();
  map_put(form_map, "CloseRequested", yl_value_logical(false));
  // A cancelled close is a success: the form stays open and the patches the "closing" slot caused
  // are still sent.
  if (closing.cancelled) {
    *cancelled = true;
    return true;
  }
  // The runtime and the form map are set alike before the "closed" slot runs, so it sees the final
  // state and reconcile_flag finds no difference unless that slot changes a flag.
  runtime->form.visible = false;
  runtime->form.closed = true;
  map_put(form_map, "Closed", yl_value_logical(true));
  map_put(form_map, "Visible", yl_value_logical(false));
  YLValue yes = yl_value_logical(true);
  YLValue no = yl_value_logical(false);
  // Added by hand because both sides already agree, so reconciling would not produce these two
  // patches.
  if (!patches->add_form_flag("closed", &yes, failure) || !patches->add_form_flag("visible", &no, failure)) {
    return false;
  }
  // This outcome is not looked at: the form is closed by now, so a "closed" slot cannot cancel it.
  DispatchOutcome closed;
  return run_event(runtime, 0, "closed", nullptr, patches, &closed, false, failure);
}

// ---- Server-owned Slider and DatePicker state ---------------------------------------------------

constexpr const char* kSliderRefusal =
    "invalid Slider input: use an integer on the server-owned range/step; disabled, hidden and readOnly "
    "sliders "
    "cannot be changed by the browser";
// Shown for a DatePicker whatever check failed: the text, the range, a locked control, changed
// server fields or two differing values.
constexpr const char* kDatePickerRefusal =
    "invalid DatePicker input: use an allowed YYYY-MM-DD date or empty string; range and readOnly state are "
    "server-owned";

// Looks up by the page-side property name, not the bridge name, and reads the state held from
// before the message. NULL when the control has no such property.
const YLValue* state_value(const Control& control, const char* name) {
  for (const Property& property : control.properties) {
    if (property.name == name) return property.value.get();
  }
  return nullptr;
}

// The fallback also covers a value that is not LOGICAL, so a control without "enabled" can count
// as enabled.
bool state_flag(const Control& control, const char* name, bool fallback) {
  const YLValue* value = state_value(control, name);
  return is_logical(value) ? value->as.logical != 0 : fallback;
}

// "readOnly" counts on the slider itself, while "enabled" and "visible" count on it and its
// ancestors: a visible, enabled slider inside a hidden parent is locked.
bool slider_locked(const YLWebFormRuntime* runtime, size_t index) {
  if (state_flag(runtime->form.controls[index], "readOnly", false)) return true;
  // Parent indexes point at earlier controls, so the walk is bounded by the control count.
  for (size_t step = 0; index < runtime->form.controls.size() && step <= runtime->form.controls.size();
       ++step) {
    const Control& control = runtime->form.controls[index];
    if (!state_flag(control, "enabled", true) || !state_flag(control, "visible", true)) return true;
    if (control.parent_index == yl_web_form::kNoParent) break;
    index = control.parent_index;
  }
  return false;
}

// Unlike a slider, a DatePicker is judged by its own two flags, with no look at its visibility or
// its parents.
bool datepicker_locked(const Control& control) {
  return !state_flag(control, "enabled", true) || state_flag(control, "readOnly", false);
}

int64_t state_integer(const Control& control, const char* name) {
  const YLValue* value = state_value(control, name);
  return is_integer(value) ? value->as.integer : 0;
}

bool candidate_passes(const YLWebFormRuntime* runtime, size_t index, const YLValue* candidate) {
  const Control& control = runtime->form.controls[index];
  if (control.type == YL_GUI_TYPE_SLIDER) {
    // The kind is checked before `as.integer` is read below; a text such as "5" is refused.
    if (!is_integer(candidate)) return false;
    const std::string orientation = string_of(state_value(control, "orientation"));
    // The range and step come from the server's state, so the page cannot widen them within the
    // message that sets the value.
    if (!yl_form_slider_valid(state_integer(control, "minimum"), state_integer(control, "maximum"),
                              candidate->as.integer, state_integer(control, "stepSize"),
                              orientation.c_str())) {
      return false;
    }
    // A locked slider may still be named with the value it already has. The page can send
    // variables along with another control's event, and an unchanged slider must not get that
    // event refused.
    return !slider_locked(runtime, index) || yl_value_equal(candidate, state_value(control, "value"));
  }
  std::string date;
  if (!plain_text(candidate, &date)) return false;
  const std::string minimum = string_of(state_value(control, "minDate"));
  const std::string maximum = string_of(state_value(control, "maxDate"));
  if (!yl_form_date_range_valid(date.c_str(), minimum.c_str(), maximum.c_str())) return false;
  // The same allowance as for sliders: a locked DatePicker passes when its date is unchanged.
  return !datepicker_locked(control) || yl_value_equal(candidate, state_value(control, "value"));
}

// The page's "state" for a server-owned control may carry its value only: every other property it names
// must stay as the server holds it.
bool state_keeps_server_fields(const Control& control, const YLValue* state) {
  // Repeating a held field is fine, changing it is not: with "maximum" held as 100, a state naming
  // 100 passes and one naming 200 is refused. Names the control does not have are ignored.
  for (size_t i = 0; i < yl_map_count(state); ++i) {
    const YLMapEntry* entry = yl_map_entry_at(state, i);
    if (!is_string(&entry->key)) continue;
    const std::string key = string_of(&entry->key);
    if (key == "value") continue;
    const YLValue* held = state_value(control, key.c_str());
    if (held != nullptr && !yl_value_equal(held, &entry->value)) return false;
  }
  return true;
}

// Gathers the values the message proposes for this control, at most one from "variables" and one
// from "state". A control the message does not mention has none and passes.
bool check_control_input(const YLWebFormRuntime* runtime, size_t index, const YLValue* message) {
  const Control& control = runtime->form.controls[index];
  std::vector<const YLValue*> candidates;
  const YLValue* variables = map_get(message, "variables");
  if (variables != nullptr && variables->kind == YL_VALUE_MAP) {
    const YLValue* variable = map_get(variables, control.id.c_str());
    if (variable != nullptr) candidates.push_back(variable);
  }
  const YLValue* target = map_get(message, "control");
  const YLValue* state = map_get(message, "state");
  // "state" belongs to the control the message names, so for other controls it is left alone here.
  if (is_string(target) && equals_ignoring_case(control.id, string_of(target).c_str()) && state != nullptr) {
    if (state->kind != YL_VALUE_MAP || !state_keeps_server_fields(control, state)) return false;
    const YLValue* value = map_get(state, "value");
    if (value != nullptr) candidates.push_back(value);
  }
  for (const YLValue* candidate : candidates) {
    if (!candidate_passes(runtime, index, candidate)) return false;
  }
  // Two proposals must agree: 10 in "variables" and 12 in "state" is refused, since it would be
  // unclear which one the slot should see.
  return candidates.size() < 2 || yl_value_equal(candidates[0], candidates[1]);
}

// Sliders first, then DatePickers, each in index order; the refusal message of the first that fails.
const char* refuse_server_owned_input(const YLWebFormRuntime* runtime, const YLValue* message) {
  // Runs before the handlers and changes nothing, so a refused message leaves the runtime as it
  // was.
  for (const auto& [type, refusal] : {std::pair{YL_GUI_TYPE_SLIDER, kSliderRefusal},
                                      std::pair{YL_GUI_TYPE_DATEPICKER, kDatePickerRefusal}}) {
    for (size_t i = 0; i < runtime->form.controls.size(); ++i) {
      if (runtime->form.controls[i].type == type && !check_control_input(runtime, i, message)) return refusal;
    }
  }
  return nullptr;
}

// ---- Messages ----------------------------------------------------------------------------------

bool names_this_form(const YLWebFormRuntime* runtime, const YLValue* form) {
  return is_string(form) && equals_ignoring_case(runtime->form.name, string_of(form).c_str());
}

bool patch_answer(YLWebFormRuntime* runtime, uint64_t sequence, const PatchFlags& flags,
                  const PatchList& patches, Outcome* outcome) {
  OwnedValue map;
  std::string variables;
  // Collected after the slots have run, so the page gets the values they left behind. A failure
  // here has no "form.error" answer and reaches the host as a status.
  if (!collect_variables(runtime, &map, &variables, &outcome->failure)) return false;
  outcome->answer = yl_web_form::form_patch_answer(sequence, flags, patches, variables);
  return true;
}

bool on_initialize(YLWebFormRuntime* runtime, uint64_t sequence, Outcome* outcome) {
  // "loaded" runs once per runtime. The flag is set before the run, so a page that asks again
  // after a failure does not start the slot a second time.
  if (!runtime->loaded) {
    runtime->loaded = true;
    // The patches are dropped because the answer below is built from the whole form state, which
    // already includes what the slot changed.
    PatchList discarded(runtime->config.max_patches);
    DispatchOutcome loaded;
    // With close_after true, a "loaded" slot that asks for a close has the form closed before its
    // first answer.
    if (!run_event(runtime, 0, "loaded", nullptr, &discarded, &loaded, true, &outcome->failure)) return false;
  }
  runtime->initialized = true;
  OwnedValue map;
  std::string variables;
  if (!collect_variables(runtime, &map, &variables, &outcome->failure)) return false;
  return yl_web_form::form_init_answer(runtime->form, sequence, variables, &outcome->answer,
                                       &outcome->failure, map.get());
}

bool on_variables(YLWebFormRuntime* runtime, const YLValue* message, uint64_t sequence, Outcome* outcome) {
  if (runtime->form.closed) return refuse(outcome, sequence, "YLW8206", "form is already closed");
  if (!names_this_form(runtime, map_get(message, "form"))) {
    return refuse(outcome, sequence, "YLW8206", "widget-variable update names an invalid form");
  }
  Failure failure;
  if (!apply_variable_map(runtime, map_get(message, "variables"), &failure)) {
    return refuse(outcome, sequence, failure, "YLW8206", "invalid automatic widget-variable update");
  }
  // No slot runs for this message, so the other flags keep their defaults and the patch list stays
  // empty; the news for the page is the variables.
  PatchFlags flags;
  flags.closed = runtime->form.closed;
  return patch_answer(runtime, sequence, flags, PatchList(runtime->config.max_patches), outcome);
}

// The page's view of the event's control: its run-time properties, as the page shows them.
bool apply_browser_state(YLWebFormRuntime* runtime, size_t index, const YLValue* state, Failure* failure) {
  if (state == nullptr) return true;
  if (state->kind != YL_VALUE_MAP) {
    fail(failure, 6, "form event state must be a JSON object");
    return false;
  }
  Control& control = runtime->form.controls[index];
  for (Property& property : control.properties) {
    // Properties outside the run-time state are not taken from the page, even when it sends them.
    if ((property.flags & YL_GUI_PROPERTY_RUNTIME_STATE) == 0) continue;
    const YLValue* given = map_get(state, property.name.c_str());
    if (given == nullptr) continue;
    OwnedValue value;
    // A list property may arrive as one text; it is split into an ARRAY of lines because the state
    // and the bridge hold the list form.
    if (property.list && is_string(given)) {
      YLValue lines = yl_value_array();
      for (const std::string& line :
           yl_web_form::list_lines(string_of(given), control.type == YL_GUI_TYPE_TREEVIEW)) {
        yl_array_append(&lines, yl_value_string_n(line.data(), line.size()));
      }
      value.reset(lines);
    } else if (yl_web_form::property_accepts(property, given)) {
      value.reset(yl_web_form::property_normalize(property, given));
    }
    // One test for both branches: it checks the lines made from a text, and it also catches a
    // value turned down above, for which `value` was never set.
    if (!yl_web_form::property_accepts(property, value.get())) {
      fail(failure, 6,
           "browser state property '" + control.id + "." + property.name + "' has the wrong type");
      return false;
    }
    // The bridge and the property state are both updated, so patch_controls does not send the
    // page's own input back to it. The bridge goes first because `value` is moved into the
    // property below.
    if (!yl_map_set(runtime->bridges[index].get(), yl_value_string(property.bridge_name.c_str()),
                    yl_web_form::property_normalize(property, value.get()))) {
      fail(failure, 13, "cannot update browser control state");
      return false;
    }
    property.value = std::move(value);
  }
  // A ComboBox keeps its index and its text in step. A "selectedValue" text from the page decides;
  // without one the bridge's "SelectedIndex" does, and without an integer there, -1.
  if (control.type != YL_GUI_TYPE_COMBOBOX) return true;
  const YLValue* selected_value = map_get(state, "selectedValue");
  const YLValue* selected_index = map_get(runtime->bridges[index].get(), "SelectedIndex");
  const bool selected =
      is_string(selected_value)
          ? combo_select_value(runtime->bridges[index], string_of(selected_value))
          : combo_select_index(runtime->bridges[index],
                               is_integer(selected_index) ? selected_index->as.integer : -1);
  if (!selected) fail(failure, 6, "invalid control state");
  return selected;
}

// The slot of a DatePicker's or Slider's event sees the value the page chose in the control's variable.
bool assign_server_owned_variable(YLWebFormRuntime* runtime, size_t index, Failure* failure) {
  const YLGuiControlType type = runtime->form.controls[index].type;
  const YLValue* value = map_get(runtime->bridges[index].get(), "Value");
  // Other kinds, controls without a variable and a bridge without "Value" need nothing and count
  // as success.
  if ((type != YL_GUI_TYPE_DATEPICKER && type != YL_GUI_TYPE_SLIDER) || runtime->variable_kinds[index] == 0 ||
      value == nullptr) {
    return true;
  }
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  const YLVmSessionStatus status = write_variable(runtime, index, value, &error);
  // NOT_FOUND is accepted as well: a variable the module does not have is no reason to stop the
  // event.
  const bool ok = status == YL_VM_SESSION_OK || status == YL_VM_SESSION_NOT_FOUND;
  if (!ok) {
    fail(failure, 9,
         "cannot update automatic widget variable " + runtime->form.slots_module +
             "::" + runtime->form.controls[index].id + ": " + session_message(error, status));
  }
  yl_vm_session_error_free(&error);
  return ok;
}

bool on_event(YLWebFormRuntime* runtime, const YLValue* message, uint64_t sequence, Outcome* outcome) {
  if (runtime->form.closed) return refuse(outcome, sequence, "YLW8206", "form is already closed");
  const YLValue* control_id = map_get(message, "control");
  const YLValue* event = map_get(message, "event");
  if (!names_this_form(runtime, map_get(message, "form")) || !is_string(control_id) || !is_string(event)) {
    return refuse(outcome, sequence, "YLW8206", "form event has an invalid form, control or event");
  }
  size_t index = 0;
  // Takes the first control whose id matches without regard to case, so later lookups use the
  // index and not the page's spelling.
  while (index < runtime->form.controls.size() &&
         !equals_ignoring_case(runtime->form.controls[index].id, string_of(control_id).c_str())) {
    ++index;
  }
  if (index == runtime->form.controls.size()) {
    return refuse(outcome, sequence, "YLW8206", "form event names an unknown control");
  }
  Failure failure;
  // Variables first, then the control's own state, so for the control that raised the event the
  // state written last is what its bridge map holds when the slot runs.
  if (!apply_variable_map(runtime, map_get(message, "variables"), &failure)) {
    return refuse(outcome, sequence, failure, "YLW8206", "invalid widget variables");
  }
  if (!apply_browser_state(runtime, index, map_get(message, "state"), &failure)) {
    return refuse(outcome, sequence, failure, "YLW8206", "invalid control state");
  }
  // A failure here is written to outcome->failure and returned as false, so the host gets a status
  // and the page no "form.error".
  if (!assign_server_owned_variable(runtime, index, &outcome->failure)) return false;
  const YLValue* focused = map_get(message, "focusedControl");
  if (is_string(focused)) {
    // Stored on both sides before the slot runs, so reconcile_form sends a focus patch just when a
    // slot moves it.
    runtime->focused_control = string_of(focused);
    map_put(runtime->form_map.get(), "FocusedControl", yl_value_copy(*focused));
  }
  PatchList patches(runtime->config.max_patches);
  DispatchOutcome dispatched;
  const std::string name = string_of(event);
  if (!run_event(runtime, index, name.c_str(), map_get(message, "payload"), &patches, &dispatched, true,
                 &failure)) {
    // After a failed run the collected patches are not sent; the answer carries the error alone.
    return refuse(outcome, sequence, failure, "YLW8209", "slot dispatch failed");
  }
  // `closed` is read after the run, so it also reports a close the slot asked for.
  PatchFlags flags{dispatched.binding_found, dispatched.invoked, dispatched.cancelled, runtime->form.closed};
  return patch_answer(runtime, sequence, flags, patches, outcome);
}

bool on_close(YLWebFormRuntime* runtime, const YLValue* message, uint64_t sequence, Outcome* outcome) {
  Failure failure;
  if (!apply_variable_map(runtime, map_get(message, "variables"), &failure)) {
    return refuse(outcome, sequence, failure, "YLW8206", "invalid widget variables while closing form");
  }
  PatchList patches(runtime->config.max_patches);
  bool cancelled = false;
  // A form that is already closed still gets a normal answer: close_form returns at once and the
  // flags below report it as closed.
  if (!close_form(runtime, &patches, &cancelled, &failure)) {
    return refuse(outcome, sequence, failure, "YLW8209", "form close failed");
  }
  // The first two flags are fixed for a close and do not depend on whether the form has a
  // "closing" slot; `cancelled` and `closed` carry the result.
  PatchFlags flags{true, true, cancelled, runtime->form.closed};
  return patch_answer(runtime, sequence, flags, patches, outcome);
}

// Decodes the envelope and runs the message; false (with outcome->failure) only for a failure that
// has no answer.
bool answer_message(YLWebFormRuntime* runtime, const std::string& text, Outcome* outcome) {
  // The decoder reads up to the first NUL byte; a message that holds one is not the JSON it would read.
  if (text.find('\0') != std::string::npos) return refuse(outcome, 0, "YLW8206", kEnvelopeMessage);
  YLValue decoded = yl_value_null();
  char* decode_error = nullptr;
  if (!yl_json_decode_value(text.c_str(), &decoded, &decode_error)) {
    // The answer is built from the decoder's text before that text is freed on the next line.
    refuse(outcome, 0, "YLW8206", decode_error != nullptr ? decode_error : kEnvelopeMessage);
    std::free(decode_error);
    return true;
  }
  OwnedValue message(decoded);
  const YLValue* sequence_value = map_get(message.get(), "sequence");
  // A missing "sequence" counts as 0, but one that is present must be an integer of at least 0. A
  // message with -1 is refused under sequence 0, since it has no usable number to echo.
  if (message.get()->kind != YL_VALUE_MAP ||
      (sequence_value != nullptr && (!is_integer(sequence_value) || sequence_value->as.integer < 0))) {
    return refuse(outcome, 0, "YLW8206", kEnvelopeMessage);
  }
  const uint64_t sequence = sequence_value != nullptr ? static_cast<uint64_t>(sequence_value->as.integer) : 0;
  const YLValue* type = map_get(message.get(), "type");
  if (!is_string(type)) return refuse(outcome, sequence, "YLW8206", kEnvelopeMessage);
  const std::string kind = string_of(type);
  // Both names run the same handler. They skip the Slider and DatePicker check because
  // on_initialize takes no values from the page.
  if (kind == "form.initialize" || kind == "form.snapshot") return on_initialize(runtime, sequence, outcome);
  if (kind == "form.variables" || kind == "form.event" || kind == "form.close") {
    // Placed ahead of the dispatch so that the three messages that can carry values pass the same
    // check before any of them is applied.
    const char* refusal = refuse_server_owned_input(runtime, message.get());
    if (refusal != nullptr) return refuse(outcome, sequence, "YLW8206", refusal);
  }
  if (kind == "form.variables") return on_variables(runtime, message.get(), sequence, outcome);
  if (kind == "form.event") return on_event(runtime, message.get(), sequence, outcome);
  if (kind == "form.close") return on_close(runtime, message.get(), sequence, outcome);
  return refuse(outcome, sequence, "YLW8206", "unsupported web form protocol message");
}

}  // namespace

// The context is entered once around the whole message. A refused message still returns YL_WEB_OK
// with a "form.error" answer; other statuses mean that there is no answer.
extern "C" YLWebStatus yl_web_form_runtime_handle_message(YLWebFormRuntime* runtime, const char* message,
                                                          size_t length, char** response,
                                                          size_t* response_length, YLWebError* error) {
  // The outputs are reset before the arguments are checked, so on each failure path the caller
  // finds a null response and a length of 0.
  if (error != nullptr) yl_web_error_init(error);
  if (response != nullptr) *response = nullptr;
  if (response_length != nullptr) *response_length = 0;
  if (runtime == nullptr || message == nullptr || response == nullptr || response_length == nullptr) {
    yl_web_internal_error_set(error, YL_WEB_INVALID_ARGUMENT, "YLW8201",
                              "invalid web form message invocation");
    return YL_WEB_INVALID_ARGUMENT;
  }
  runtime->messages_handled += 1;
  Outcome outcome;
  if (!enter(runtime, &outcome.failure)) {
    yl_web_internal_error_set(error, YL_WEB_BRIDGE_ERROR, outcome.failure.code.c_str(), "%s",
                              outcome.failure.message.c_str());
    return YL_WEB_BRIDGE_ERROR;
  }
  // The text is taken by length, so `message` need not be NUL-terminated and an embedded NUL byte
  // is kept for answer_message to detect.
  const bool answered = answer_message(runtime, std::string(message, length), &outcome);
  // Left before the result is looked at, so answered and unanswered messages both give the context
  // back.
  leave(runtime);
  if (!answered) {
    yl_web_internal_error_set(error, static_cast<YLWebStatus>(outcome.failure.status),
                              outcome.failure.code.c_str(), "%s", outcome.failure.message.c_str());
    return static_cast<YLWebStatus>(outcome.failure.status);
  }
  // Allocated with malloc and handed to the caller. The extra byte holds the terminating NUL,
  // which the reported length leaves out: an answer of 20 bytes takes 21 and reports 20.
  char* text = static_cast<char*>(std::malloc(outcome.answer.size() + 1));
  if (text == nullptr) {
    yl_web_internal_error_set(error, YL_WEB_INTERNAL_ERROR, "YLW8213", "cannot allocate web form message");
    return YL_WEB_INTERNAL_ERROR;
  }
  std::memcpy(text, outcome.answer.data(), outcome.answer.size() + 1);
  *response = text;
  *response_length = outcome.answer.size();
  return YL_WEB_OK;
}
