// Bridge maps (write and read-back with their checks), the event map, dispatching one native event to
// its slot, focus, text editing, radio groups and the geometry the backends hit-test with.
#include "gui/gui_bridge.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "forms/gui_schema.h"
#include "gui/gui_layout.h"
#include "runtime/platform.h"

namespace {

using TextField = char* YLGuiControl::*;
using FlagField = uint8_t YLGuiControl::*;
using IntField = int32_t YLGuiControl::*;
using NumberField = double YLGuiControl::*;
using RectField = int32_t YLGuiRect::*;

// The kind selects the branch in write_control and read_key. Id, type, focus and interval are
// reached as named fields of the control; the other kinds go through the member pointer stored in
// the Key row, so that pointer has to be set for them.
enum class Kind { kId, kType, kText, kNumber, kInt, kBound, kFlag, kFocused, kInterval };

// One row of the key table: a name, its kind and the single member pointer that kind uses. The
// helpers below fill the row by position, which is why they pass nulls and an empty fallback
// before the pointer they set.
struct Key {
  const char* name;
  Kind kind;
  TextField text = nullptr;
  const char* fallback = "";  // written for a missing text
  NumberField number = nullptr;
  IntField integer = nullptr;
  RectField bound = nullptr;
  FlagField flag = nullptr;
};

constexpr Key text_key(const char* name, TextField field, const char* fallback = "") {
  return {name, Kind::kText, field, fallback};
}
constexpr Key number_key(const char* name, NumberField field) {
  return {name, Kind::kNumber, nullptr, "", field};
}
constexpr Key int_key(const char* name, IntField field) {
  return {name, Kind::kInt, nullptr, "", nullptr, field};
}
constexpr Key bound_key(const char* name, RectField field) {
  return {name, Kind::kBound, nullptr, "", nullptr, nullptr, field};
}
constexpr Key flag_key(const char* name, FlagField field) {
  return {name, Kind::kFlag, nullptr, "", nullptr, nullptr, nullptr, field};
}

// A control's bridge map keys in the order they are written.
constexpr Key kControlKeys[] = {
    {"Id", Kind::kId},
    {"Type", Kind::kType},
    text_key("Text", &YLGuiControl::text),
    text_key("Placeholder", &YLGuiControl::placeholder),
    text_key("Group", &YLGuiControl::group),
    text_key("Items", &YLGuiControl::items),
    text_key("Columns", &YLGuiControl::columns),
    text_key("Rows", &YLGuiControl::rows),
    text_key("Command", &YLGuiControl::command),
    text_key("Orientation", &YLGuiControl::orientation, "horizontal"),
    text_key("SelectedPath", &YLGuiControl::selected_path),
    text_key("SelectedProperty", &YLGuiControl::selected_property),
    text_key("Cursor", &YLGuiControl::cursor, "default"),
    text_key("FontFamily", &YLGuiControl::font_family, "system"),
    number_key("FontSize", &YLGuiControl::font_size),
    int_key("FontWeight", &YLGuiControl::font_weight),
    text_key("TextColor", &YLGuiControl::text_color, "system"),
    text_key("BackgroundColor", &YLGuiControl::background_color, "system"),
    bound_key("X", &YLGuiRect::x),
    bound_key("Y", &YLGuiRect::y),
    bound_key("Width", &YLGuiRect::width),
    bound_key("Height", &YLGuiRect::height),
    flag_key("Visible", &YLGuiControl::visible),
    flag_key("Enabled", &YLGuiControl::enabled),
    {"Focused", Kind::kFocused},
    flag_key("Checked", &YLGuiControl::checked),
    flag_key("ReadOnly", &YLGuiControl::read_only),
    flag_key("Password", &YLGuiControl::password),
    flag_key("Running", &YLGuiControl::running),
    flag_key("Repeat", &YLGuiControl::repeat),
    flag_key("MultiSelect", &YLGuiControl::multi_select),
    flag_key("Editable", &YLGuiControl::editable),
    flag_key("Closable", &YLGuiControl::closable),
    flag_key("HeadersVisible", &YLGuiControl::headers_visible),
    flag_key("GridVisible", &YLGuiControl::grid_visible),
    flag_key("CategoryMode", &YLGuiControl::category_mode),
    int_key("SelectedIndex", &YLGuiControl::selected_index),
    int_key("SelectedRow", &YLGuiControl::selected_row),
    int_key("SelectedColumn", &YLGuiControl::selected_column),
    int_key("ScrollX", &YLGuiControl::scroll_x),
    int_key("ScrollY", &YLGuiControl::scroll_y),
    int_key("SplitterPosition", &YLGuiControl::splitter_position),
    {"Interval", Kind::kInterval},
    number_key("Value", &YLGuiControl::value),
    number_key("Minimum", &YLGuiControl::minimum),
    number_key("Maximum", &YLGuiControl::maximum),
};
// 46 with the rows above. The size of the form's key array and the start of its own keys both
// follow from this count.
constexpr size_t kControlKeyCount = sizeof kControlKeys / sizeof kControlKeys[0];

// Positions in kControlKeys of the keys read back, in reading order, up to the cursor update; then the
// keys read after it.
constexpr size_t kReadBeforeCursor[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 16,
                                        17, 14, 15, 22, 23, 25, 26, 27, 28, 29, 30, 31, 32,
                                        33, 34, 35, 18, 19, 20, 21, 36, 37, 38, 39, 40, 41};
// These are Interval, Value, Minimum and Maximum. The two lists together cover the table except
// for positions 0, 1 and 24 (Id, Type and Focused), which a program can see but whose changes are
// not taken back. The numbers are plain positions, so a row inserted into kControlKeys shifts
// those after it and both lists must be adjusted.
constexpr size_t kReadAfterCursor[] = {42, 43, 44, 45};

// The form map's own keys, after the control keys in the form's key array.
enum FormKey : size_t {
  // Continues at 46, so the five form keys take 46 to 50 and kKeyTotal is 51. The name of key k is
  // kFormKeyNames[k - 46], so the enumerators and the names must stay in the same order.
  kFormName = kControlKeyCount,
  kFormBackend,
  kFormClosed,
  kFormCloseRequested,
  kFormFocusedControl,
  kKeyTotal
};
constexpr const char* kFormKeyNames[] = {"Name", "Backend", "Closed", "CloseRequested", "FocusedControl"};
// The form's map reuses the Id and Visible key values of the control table. The 22 must stay the
// position of the Visible row.
constexpr size_t kControlId = 0;
constexpr size_t kControlVisible = 22;

// The event map's keys, in their order.
constexpr const char* kEventKeys[] = {"Name",   "Kind",      "Key",       "Text",   "X",     "Y",
                                      "Button", "Modifiers", "Timestamp", "Repeat", "Cancel"};

// The map takes over the key and value it is given, so the shared key is copied first and stays
// usable for the next write. The caller gives up its reference to the value.
bool set_key(YLValue* map, const YLValue& key, YLValue value) {
  return yl_map_set(map, yl_value_copy(key), value);
}

// A missing entry or one of another kind counts as different, so write_text replaces it with a
// fresh STRING.
bool same_text(const YLValue* stored, const char* text) {
  if (stored == nullptr || stored->kind != YL_VALUE_STRING) return false;
  const size_t length = strlen(text);
  return yl_value_string_length(stored) == length && memcmp(yl_value_string_data(stored), text, length) == 0;
}

bool write_text(YLValue* map, const YLValue& key, const char* text) {
  // Bridge maps are rewritten around each dispatch, and most texts have not changed by then;
  // keeping the stored STRING spares building a new one.
  if (same_text(yl_map_get(map, &key), text)) return true;
  return set_key(map, key, yl_value_string(text));
}

// Copies the control's fields into its map. keys[k] belongs to kControlKeys[k], so both arrays are
// walked with one index. A failed write stops the loop and leaves the earlier keys updated.
bool write_control(YLGuiControl* control, const YLValue* keys) {
  YLValue* map = &control->bridge_map;
  for (size_t k = 0; k < kControlKeyCount; ++k) {
    const Key& key = kControlKeys[k];
    bool ok = true;
    switch (key.kind) {
      case Kind::kId:
        ok = write_text(map, keys[k], control->id);
        break;
      case Kind::kType:
        ok = write_text(map, keys[k], control->type_name);
        break;
      case Kind::kText: {
        const char* text = control->*key.text;
        // A null text shows up in the map as its fallback, for example "horizontal" for
        // Orientation. The field itself stays null until read_text takes the value back.
        ok = write_text(map, keys[k], text != nullptr ? text : key.fallback);
        break;
      }
      case Kind::kNumber:
        ok = set_key(map, keys[k], yl_value_number(control->*key.number));
        break;
      case Kind::kInt:
        ok = set_key(map, keys[k], yl_value_integer(control->*key.integer));
        break;
      case Kind::kBound:
        ok = set_key(map, keys[k], yl_value_integer(control->bounds.*key.bound));
        break;
      case Kind::kFlag:
        ok = set_key(map, keys[k], yl_value_logical(control->*key.flag != 0));
        break;
      case Kind::kFocused:
        ok = set_key(map, keys[k], yl_value_logical(control->focused != 0));
        break;
      case Kind::kInterval:
        ok = set_key(map, keys[k], yl_value_integer(control->interval));
        break;
    }
    if (!ok) return false;
  }
  return true;
}

bool write_form_keys(YLGuiForm* form) {
  const YLValue* keys = form->bridge_keys;
  YLValue* map = &form->bridge_map;
  const char* focused = "";
  // A focused_index of -1 means no focus and gives an empty FocusedControl.
  if (form->focused_index >= 0 && static_cast<size_t>(form->focused_index) < form->control_count) {
    focused = form->controls[form->focused_index].id;
  }
  // Control 0 lends its id to the form, so the form needs at least one control. CloseRequested is
  // written as false each time: it is a request from the program to the runtime, not a state of
  // the form.
  return write_text(map, keys[kFormName], form->name) &&
         write_text(map, keys[kControlId], form->controls[0].id) &&
         write_text(map, keys[kFormBackend], form->runtime->backend->name) &&
         set_key(map, keys[kControlVisible], yl_value_logical(form->visible)) &&
         set_key(map, keys[kFormClosed], yl_value_logical(form->closed)) &&
         set_key(map, keys[kFormCloseRequested], yl_value_logical(false)) &&
         write_text(map, keys[kFormFocusedControl], focused);
}

// ---- Read-back -----------------------------------------------------------------------------------------

bool property_error(YLGuiError* error, const YLGuiControl* control, const char* key, const char* must) {
  yl_gui_internal_error_set(error, YL_GUI_PROPERTY_ERROR, "control '%s' property %s must be %s", control->id,
                            key, must);
  return false;
}

// Takes a STRING back into the control's own heap copy. An unchanged text returns early and does
// not mark the form dirty. A field that was null takes on the fallback write_control had put in
// the map.
bool read_text(YLGuiControl* control, const Key& key, const YLValue* value, YLGuiError* error) {
  if (value->kind != YL_VALUE_STRING) return property_error(error, control, key.name, "STRING");
  char** field = &(control->*key.text);
  const char* text = yl_value_string_data(value);
  const size_t length = yl_value_string_length(value);
  if (*field != nullptr && strlen(*field) == length && memcmp(*field, text, length) == 0) return true;
  // The copy is made before the old text is freed, so running out of memory leaves the control
  // with its former text.
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory updating control text");
    return false;
  }
  memcpy(copy, text, length);
  copy[length] = '\0';
  free(*field);
  *field = copy;
  control->form->dirty = true;
  return true;
}

bool read_int32(const YLValue* value, int32_t* out) {
  // The range is tested on the 64-bit value before narrowing: 2147483648 is refused instead of
  // turning into a negative number.
  if (value->kind != YL_VALUE_INTEGER || value->as.integer < INT32_MIN || value->as.integer > INT32_MAX)
    return false;
  *out = static_cast<int32_t>(value->as.integer);
  return true;
}

// Marks the form dirty only for a real change, so reading back a map the program did not touch
// leaves the flag alone.
template <typename T>
void store(YLGuiControl* control, T* field, T value) {
  if (*field == value) return;
  *field = value;
  control->form->dirty = true;
}

// Checks one map value against its key's kind and stores it. Kinds are strict: a LOGICAL key does
// not accept 1, and only number keys accept two kinds, INTEGER and NUMBER. The caller passes the
// time so that a changed interval can set the next timer moment.
bool read_key(YLGuiControl* control, const Key& key, const YLValue* value, uint64_t now, YLGuiError* error) {
  switch (key.kind) {
    case Kind::kText:
      return read_text(control, key, value, error);
    case Kind::kNumber: {
      double number;
      if (value->kind == YL_VALUE_INTEGER) {
        number = static_cast<double>(value->as.integer);
      } else if (value->kind == YL_VALUE_NUMBER) {
        number = value->as.number;
      } else {
        return property_error(error, control, key.name, "numeric");
      }
      store(control, &(control->*key.number), number);
      return true;
    }
    case Kind::kInt:
    case Kind::kBound: {
      int32_t number;
      if (!read_int32(value, &number)) return property_error(error, control, key.name, "a 32-bit INTEGER");
      // Bounds live in the nested rectangle and other integers in the control itself, so the kind
      // decides which object the member pointer is applied to.
      store(control, key.kind == Kind::kInt ? &(control->*key.integer) : &(control->bounds.*key.bound),
            number);
      return true;
    }
    case Kind::kFlag:
      if (value->kind != YL_VALUE_LOGICAL) return property_error(error, control, key.name, "LOGICAL");
      // The type is given explicitly because the conditional yields an int, which would not match
      // the uint8_t field when the template type is deduced.
      store<uint8_t>(control, &(control->*key.flag), value->as.logical != 0 ? 1 : 0);
      // A timer the program stops is disarmed, so that starting it again waits a whole interval.
      if (key.flag == &YLGuiControl::running && !control->running) control->timer_due = 0;
      return true;
    case Kind::kInterval: {
      // Interval is held unsigned, so it has its own range of 1 to 4294967295 in place of the
      // signed 32-bit check.
      if (value->kind != YL_VALUE_INTEGER || value->as.integer < 1 || value->as.integer > UINT32_MAX) {
        yl_gui_internal_error_set(error, YL_GUI_PROPERTY_ERROR,
                                  "control '%s' property Interval must be a positive INTEGER", control->id);
        return false;
      }
      const auto interval = static_cast<uint32_t>(value->as.integer);
      // Only a changed interval moves the due time: at now 5000 a new interval of 250 makes the
      // timer due at 5250. Without this test each slot that runs would push the timer back,
      // because the key is read after every dispatch.
      if (interval != control->interval) {
        control->interval = interval;
        control->timer_due = now + interval;
        control->form->dirty = true;
      }
      return true;
    }
    default:
      return true;
  }
}

// Reads keys in the given order and stops at the first refused value; fields stored before it keep
// their new values. A key the program removed from the map is skipped and its field stays as it
// was.
bool read_keys(YLGuiControl* control, const size_t* order, size_t count, const YLValue* keys, uint64_t now,
               YLGuiError* error) {
  for (size_t n = 0; n < count; ++n) {
    const YLValue* value = yl_map_get(&control->bridge_map, &keys[order[n]]);
    if (value != nullptr && !read_key(control, kControlKeys[order[n]], value, now, error)) return false;
  }
  return true;
}

// Takes a control's map back into its fields after a slot has run. A control whose map has not
// been created has nothing to read and succeeds.
bool read_control(YLGuiControl* control, const YLValue* keys, uint64_t now, YLGuiError* error) {
  if (control->bridge_map.kind != YL_VALUE_MAP) return true;
  if (!read_keys(control, kReadBeforeCursor, sizeof kReadBeforeCursor / sizeof(size_t), keys, now, error)) {
    return false;
  }
  // The shape is derived from the cursor name, so it is recomputed once the Cursor key has been
  // read and before the remaining keys can fail.
  control->cursor_shape = yl_gui_cursor_shape_from_name(control->cursor);
  if (!read_keys(control, kReadAfterCursor, sizeof kReadAfterCursor / sizeof(size_t), keys, now, error)) {
    return false;
  }
  // The checks wait until the keys are in, because related values may change together. With a
  // range of 0 to 10, a program setting Minimum 20 and Maximum 30 passes; a check right after
  // Minimum would see 20 above 10 and refuse it.
  if (control->bounds.width < 0 || control->bounds.height < 0) {
    yl_gui_internal_error_set(error, YL_GUI_PROPERTY_ERROR, "control '%s' has negative width or height",
                              control->id);
    return false;
  }
  if (control->minimum > control->maximum) {
    yl_gui_internal_error_set(error, YL_GUI_PROPERTY_ERROR, "control '%s' has maximum below minimum",
                              control->id);
    return false;
  }
  return true;
}

// ---- The event map -------------------------------------------------------------------------------------

bool build_event_map(const YLGuiForm* form, const YLGuiNativeEvent* event, YLValue* map) {
  *map = yl_value_map();
  // An event without a time of its own, such as one from yl_gui_internal_dispatch_simple, gets the
  // runtime's current time.
  const uint64_t timestamp =
      event->timestamp != 0 ? event->timestamp : yl_gui_internal_runtime_now_ms(form->runtime);
  // One value for each entry of kEventKeys, in the same order, since the loop below pairs them by
  // index. Cancel starts as false; a slot sets it to cancel the event.
  const YLValue values[] = {yl_value_string(event->name),
                            yl_value_integer(event->kind),
                            yl_value_string(event->key),
                            yl_value_string(event->text),
                            yl_value_integer(event->x),
                            yl_value_integer(event->y),
                            yl_value_integer(event->button),
                            yl_value_integer(event->modifiers),
                            yl_value_integer(static_cast<int64_t>(timestamp)),
                            yl_value_logical(event->repeat != 0),
                            yl_value_logical(false)};
  constexpr size_t kCount = sizeof kEventKeys / sizeof kEventKeys[0];
  bool ok = yl_map_reserve(map, kCount);
  for (size_t n = 0; n < kCount; ++n) {
    // The values exist before the first insertion, so after a failure the loop keeps going and
    // releases those not yet handed to the map. The value of the failing insertion is not released
    // here, as yl_map_set has already taken it over. The caller releases the partly filled map.
    if (!ok) {
      YLValue spare = values[n];
      yl_value_release(&spare);
      continue;
    }
    ok = yl_map_set(map, yl_value_string(kEventKeys[n]), values[n]);
  }
  return ok;
}

// Has to run after the slot and before the event map is released. A removed Cancel key, or a value
// that is not LOGICAL, counts as not cancelled.
bool event_cancelled(const YLValue* map) {
  YLValue key = yl_value_string("Cancel");
  const YLValue* value = yl_map_get(map, &key);
  const bool cancelled = value != nullptr && value->kind == YL_VALUE_LOGICAL && value->as.logical != 0;
  yl_value_release(&key);
  return cancelled;
}

// Moves the text into a std::string so that the runtime's buffer can be freed here; a value that
// gives no text is described by a fixed phrase.
std::string value_text(const YLValue* value) {
  char* text = yl_value_to_string(value);
  std::string result = text != nullptr ? text : "a runtime error";
  yl_value_string_free(text);
  return result;
}

const char* yes_no(bool flag) {
  return flag ? "yes" : "no";
}

// Step 9: the status of a dispatch from the dispatcher's answer.
YLGuiStatus slot_status(const YLGuiControl* control, const YLGuiNativeEvent* event, YLVmSessionStatus status,
                        const YLFormDispatchResult& dispatched, const YLVmSessionError& session_error,
                        YLGuiError* error) {
  // A slot that ran and failed is told apart from a dispatcher that could not do its work, because
  // the two give different messages.
  const bool raised = dispatched.invoked && !dispatched.execution.success;
  // NOT_FOUND passes as success: an event with no slot bound to it is ordinary.
  if (status == YL_VM_SESSION_OK || status == YL_VM_SESSION_NOT_FOUND) {
    if (!raised) return YL_GUI_OK;
  } else if (!(status == YL_VM_SESSION_RUNTIME_ERROR && raised)) {
    // Reached for dispatcher failures, including a RUNTIME_ERROR with no slot invoked. A
    // RUNTIME_ERROR with a failed slot falls through to the message below, which shows the raised
    // value.
    yl_gui_internal_error_set(
        error, YL_GUI_SLOT_ERROR, "slot dispatch for %s.%s failed: %s", control->id, event->name,
        session_error.message != nullptr ? session_error.message : yl_vm_session_status_name(status));
    return YL_GUI_SLOT_ERROR;
  }
  yl_gui_internal_error_set(error, YL_GUI_SLOT_ERROR, "slot %s.%s raised %s", control->id, event->name,
                            value_text(&dispatched.execution.value).c_str());
  return YL_GUI_SLOT_ERROR;
}

bool radio_in_group(const YLGuiControl* radio, const YLGuiControl* other) {
  if (other == radio || other->type != YL_GUI_TYPE_RADIOBUTTON) return false;
  // Radios without a group name belong together when they share a parent; named groups reach
  // across the whole form and ignore ASCII case. An unnamed radio is not grouped with a named one,
  // even under the same parent.
  if (radio->group[0] == '\0') return other->group[0] == '\0' && other->parent_index == radio->parent_index;
  return yl_ascii_iequal(other->group, radio->group);
}

}  // namespace

extern "C" {

void yl_gui_event_init(YLGuiEvent* event) {
  if (event == nullptr) return;
  memset(event, 0, sizeof *event);
  event->struct_size = YL_GUI_EVENT_STRUCT_SIZE;
}

void yl_gui_dispatch_result_init(YLGuiDispatchResult* result) {
  if (result == nullptr) return;
  memset(result, 0, sizeof *result);
  result->struct_size = YL_GUI_DISPATCH_RESULT_STRUCT_SIZE;
  result->execution.value = yl_value_null();
}

// Initializes the record again after freeing it, so it can be reused or freed a second time.
void yl_gui_dispatch_result_free(YLGuiDispatchResult* result) {
  if (result == nullptr) return;
  yl_vm_execution_result_free(&result->execution);
  yl_gui_dispatch_result_init(result);
}

// Sends an event as if the control had raised it. The lookup, the conversion to a native event and
// the thread check come first; a failure in them leaves the caller's result record untouched.
// After that the event takes the same path as one from a backend.
YLGuiStatus yl_gui_form_emit_event(YLGuiForm* form, const char* control_id, const char* event_name,
                                   const YLGuiEvent* event, YLGuiDispatchResult* result, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (form == nullptr || control_id == nullptr || event_name == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "form, control ID and event name are required");
    return YL_GUI_INVALID_ARGUMENT;
  }
  YLGuiControl* control = yl_gui_form_find_control(form, control_id);
  if (control == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_CONTROL_NOT_FOUND, "form '%s' has no control named '%s'",
                              form->name, control_id);
    return YL_GUI_CONTROL_NOT_FOUND;
  }
  YLGuiNativeEvent native = {};
  native.name = event_name;
  // Without an event record the slot still runs, with zero coordinates and kind and the current
  // time.
  if (event != nullptr) {
    native.kind = event->kind;
    native.key = event->key;
    native.text = event->text;
    native.x = event->x;
    native.y = event->y;
    native.button = event->button;
    native.modifiers = event->modifiers;
    native.timestamp = event->timestamp;
    native.repeat = event->repeat;
  }
  if (!yl_gui_internal_thread_allowed(form->runtime, error)) return yl_gui_internal_thread_status(error);
  bool handled = false;
  // The control's custom handling gets the event first. If it takes the event or fails, the slot
  // is not dispatched and the result is merely initialized.
  const YLGuiStatus offered = yl_gui_internal_custom_event(control, &native, &handled, error);
  if (offered != YL_GUI_OK || handled) {
    if (result != nullptr) yl_gui_dispatch_result_init(result);
    return offered;
  }
  return yl_gui_internal_dispatch_native(form, control, &native, result, error);
}

YLGuiStatus yl_gui_control_focus(YLGuiControl* control, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  // This test also refuses a null control and one without a form, so it has to precede the use of
  // control->form below.
  if (!yl_gui_internal_control_can_focus(control)) {
    yl_gui_internal_error_set(error, YL_GUI_PROPERTY_ERROR, "control cannot receive focus");
    return YL_GUI_PROPERTY_ERROR;
  }
  YLGuiForm* form = control->form;
  if (!yl_gui_internal_thread_allowed(form->runtime, error)) return yl_gui_internal_thread_status(error);
  // The focus slots run here, before the backend is told. Their failures are not reported to the
  // caller: yl_gui_internal_set_focus dispatches them without an error record.
  yl_gui_internal_set_focus(form, control, true);
  const YLGuiBackendOps* backend = form->runtime->backend;
  if (backend->control_focus != nullptr && !backend->control_focus(control, error)) {
    return yl_gui_internal_error_status(error, YL_GUI_BACKEND_FAILURE);
  }
  return YL_GUI_OK;
}

}  // extern "C"

// Builds the shared key array, the form's map and one map for each control, then fills them. The
// keys are created once and reused for each later write and read. The context scope is held
// throughout, since the values have to be created in the session's runtime.
YLGuiStatus yl_gui_internal_bridge_create(YLGuiForm* form, YLGuiError* error) {
  YLGuiContextScope scope;
  if (!scope.enter(form->runtime->session, error))
    return yl_gui_internal_error_status(error, YL_GUI_INTERNAL_ERROR);
  form->bridge_keys = static_cast<YLValue*>(calloc(kKeyTotal, sizeof(YLValue)));
  if (form->bridge_keys == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "cannot create form bridge map");
    return YL_GUI_OUT_OF_MEMORY;
  }
  for (size_t k = 0; k < kControlKeyCount; ++k) form->bridge_keys[k] = yl_value_string(kControlKeys[k].name);
  for (size_t k = kControlKeyCount; k < kKeyTotal; ++k) {
    form->bridge_keys[k] = yl_value_string(kFormKeyNames[k - kControlKeyCount]);
  }
  form->bridge_map = yl_value_map();
  for (size_t i = 0; i < form->control_count; ++i) {
    form->controls[i].bridge_map = yl_value_map();
    // The id is kept as a ready-made key, under which the control's map is entered in the form's
    // map.
    form->controls[i].id_key = yl_value_string(form->controls[i].id);
  }
  if (!yl_gui_internal_bridge_write(form)) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "cannot populate GUI bridge maps");
    return YL_GUI_OUT_OF_MEMORY;
  }
  return YL_GUI_OK;
}

// Releases the form's map and the shared keys, and clears the array pointer so that a second call
// does not free it again. The controls' maps and id keys are not released here.
void yl_gui_internal_bridge_release(YLGuiForm* form) {
  yl_value_release(&form->bridge_map);
  if (form->bridge_keys == nullptr) return;
  for (size_t k = 0; k < kKeyTotal; ++k) yl_value_release(&form->bridge_keys[k]);
  free(form->bridge_keys);
  form->bridge_keys = nullptr;
}

// Writes the fields of the form and its controls into the maps. It enters no context itself, so
// the caller must hold one, as yl_gui_internal_bridge_create and yl_gui_internal_bridge_sync do.
bool yl_gui_internal_bridge_write(YLGuiForm* form) {
  if (form->bridge_map.kind != YL_VALUE_MAP || form->bridge_keys == nullptr) return false;
  if (!write_form_keys(form)) return false;
  for (size_t i = 0; i < form->control_count; ++i) {
    YLGuiControl* control = &form->controls[i];
    if (!write_control(control, form->bridge_keys)) return false;
    const YLValue* entry = yl_map_get(&form->bridge_map, &control->id_key);
    // Comparing the map bodies shows whether the form's entry is still this control's own map. If
    // a program put something else under the id, the control's map is entered again; read-back
    // uses control->bridge_map directly, so the replacement has no effect on the fields.
    const bool same =
        entry != nullptr && entry->kind == YL_VALUE_MAP && entry->as.body == control->bridge_map.as.body;
    if (!same && !set_key(&form->bridge_map, control->id_key, yl_value_copy(control->bridge_map)))
      return false;
  }
  return true;
}

// The form of bridge_write for callers outside a context scope: it enters the session first and
// turns a failed write into a status.
YLGuiStatus yl_gui_internal_bridge_sync(YLGuiForm* form, YLGuiError* error) {
  YLGuiContextScope scope;
  if (!scope.enter(form->runtime->session, error))
    return yl_gui_internal_error_status(error, YL_GUI_INTERNAL_ERROR);
  if (!yl_gui_internal_bridge_write(form)) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "cannot synchronize GUI bridge maps");
    return YL_GUI_OUT_OF_MEMORY;
  }
  return YL_GUI_OK;
}

bool yl_gui_internal_bridge_read(YLGuiForm* form, bool* close_requested, YLGuiError* error) {
  *close_requested = false;
  // One time is taken for the whole pass, so timers whose intervals were changed by the same slot
  // count from the same moment.
  const uint64_t now = yl_gui_internal_runtime_now_ms(form->runtime);
  for (size_t i = 0; i < form->control_count; ++i) {
    // The first refused property ends the read-back, and a close request in the same pass is then
    // not looked at.
    if (!read_control(&form->controls[i], form->bridge_keys, now, error)) return false;
  }
  const YLValue* close = yl_map_get(&form->bridge_map, &form->bridge_keys[kFormCloseRequested]);
  if (close == nullptr) return true;
  if (close->kind != YL_VALUE_LOGICAL) {
    yl_gui_internal_error_set(error, YL_GUI_PROPERTY_ERROR, "form property CloseRequested must be LOGICAL");
    return false;
  }
  *close_requested = close->as.logical != 0;
  return true;
}

// Runs one event from start to finish: fields are written to the maps, the slot runs, the maps are
// read back, then layout and backend follow, and last come a requested close and the waiting host
// actions. A slot error takes precedence over a read-back or backend error, and that over a close
// error.
YLGuiStatus yl_gui_internal_dispatch_native(YLGuiForm* form, YLGuiControl* control,
                                            const YLGuiNativeEvent* event, YLGuiDispatchResult* result,
                                            YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (form == nullptr || control == nullptr || event == nullptr || event->name == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "form, control and native event are required");
    return YL_GUI_INVALID_ARGUMENT;
  }
  YLGuiRuntime* runtime = form->runtime;
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  YLGuiDispatchResult local;
  if (result == nullptr) result = &local;
  yl_gui_dispatch_result_init(result);

  YLValue sender = yl_value_null();
  YLValue event_map = yl_value_null();
  YLValue form_map = yl_value_null();
  {
    YLGuiContextScope scope;
    // The sync enters and leaves a scope of its own before this one is entered, so the two do not
    // overlap.
    if (yl_gui_internal_bridge_sync(form, error) != YL_GUI_OK || !scope.enter(runtime->session, error)) {
      if (result == &local) yl_gui_dispatch_result_free(&local);
      return yl_gui_internal_error_status(error, YL_GUI_INTERNAL_ERROR);
    }
    if (!build_event_map(form, event, &event_map)) {
      yl_value_release(&event_map);
      yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "cannot populate GUI event map");
      if (result == &local) yl_gui_dispatch_result_free(&local);
      return YL_GUI_OUT_OF_MEMORY;
    }
    // These references share the bridge maps instead of duplicating their contents, so what the
    // slot changes through sender or form is what read-back finds.
    sender = yl_value_copy(control->bridge_map);
    form_map = yl_value_copy(form->bridge_map);
  }

  YLFormDispatchResult dispatched;
  yl_form_dispatch_result_init(&dispatched);
  YLVmSessionError session_error;
  yl_vm_session_error_init(&session_error);
  ++runtime->dispatch_depth;  // host actions a slot asks for wait until it has returned
  const YLVmSessionStatus status =
      yl_form_event_dispatcher_dispatch(form->dispatcher, control->id, event->name, &sender, &event_map,
                                        &form_map, &dispatched, &session_error);
  --runtime->dispatch_depth;

  bool close_requested = false;
  YLGuiStatus read_status = YL_GUI_OK;
  YLGuiError read_error;
  // Read-back gets its own record, because the slot's outcome is settled later and has the first
  // claim on the caller's record.
  yl_gui_error_init(&read_error);
  {
    YLGuiContextScope scope;
    scope.enter(runtime->session, nullptr);
    yl_value_release(&sender);
    yl_value_release(&form_map);
    result->cancelled = event_cancelled(&event_map) ? 1 : 0;
    yl_value_release(&event_map);
    if (!yl_gui_internal_bridge_read(form, &close_requested, &read_error)) {
      read_status = yl_gui_internal_error_status(&read_error, YL_GUI_PROPERTY_ERROR);
    } else {
      // Clears the request once it has been noted, so that it is acted on a single time.
      set_key(&form->bridge_map, form->bridge_keys[kFormCloseRequested], yl_value_logical(false));
    }
  }
  result->handled = dispatched.handled;
  result->invoked = dispatched.invoked;
  result->optional = dispatched.optional;
  ++runtime->events_dispatched;
  if (dispatched.invoked) ++runtime->slot_invocations;
  // Layout and backend see the fields only when read-back accepted them. Layout goes first, so the
  // backend receives the newly computed bounds.
  if (read_status == YL_GUI_OK) {
    yl_gui_internal_layout_form(form);
    const YLGuiBackendOps* backend = runtime->backend;
    if (backend->form_sync != nullptr && !backend->form_sync(form, &read_error)) {
      read_status = yl_gui_internal_error_status(&read_error, YL_GUI_BACKEND_FAILURE);
    }
  }
  form->dirty = false;
  yl_gui_internal_trace(runtime, "event %s.%s binding=%s invoked=%s cancelled=%s", control->id, event->name,
                        yes_no(dispatched.handled), yes_no(dispatched.invoked), yes_no(result->cancelled));

  // Must come before the execution is moved out and the session error is freed, because the
  // message is made from both.
  YLGuiStatus outcome = slot_status(control, event, status, dispatched, session_error, error);
  result->execution = dispatched.execution;
  // The reference to the value now belongs to the result; putting null here keeps the free below
  // from releasing it as well.
  dispatched.execution.value = yl_value_null();
  yl_form_dispatch_result_free(&dispatched);
  yl_vm_session_error_free(&session_error);
  // The read-back or backend error is reported only when the slot itself succeeded. The record
  // moves to the caller together with its message, and initializing read_error again leaves
  // nothing for the free below to release.
  if (outcome == YL_GUI_OK && read_status != YL_GUI_OK) {
    outcome = read_status;
    if (error != nullptr) {
      yl_gui_error_free(error);
      *error = read_error;
      yl_gui_error_init(&read_error);
    }
  }
  yl_gui_error_free(&read_error);

  // The close waits until the slot's changes have been processed, and a form already closing or
  // closed is not asked again. The close has its own error record, so its failure cannot overwrite
  // an earlier one.
  if (close_requested && !form->closing && !form->closed) {
    YLGuiError close_error;
    yl_gui_error_init(&close_error);
    const YLGuiStatus close_status = yl_gui_internal_request_close(form, &close_error);
    if (close_status != YL_GUI_OK && outcome == YL_GUI_OK) {
      outcome = close_status;
      yl_gui_internal_error_set(error, close_status, "%s",
                                close_error.message != nullptr ? close_error.message : "form close failed");
    }
    yl_gui_error_free(&close_error);
  }
  // Read after the close attempt, so the caller learns whether this event closed the form.
  result->closed = form->closed ? 1 : 0;
  if (result == &local) yl_gui_dispatch_result_free(&local);
  // Comes last, when the dispatch depth raised for this slot has been lowered again and the result
  // is complete.
  yl_gui_internal_run_host_actions(runtime);
  return outcome;
}

YLGuiStatus yl_gui_internal_dispatch_simple(YLGuiForm* form, YLGuiControl* control, uint32_t kind,
                                            const char* name, YLGuiDispatchResult* result,
                                            YLGuiError* error) {
  YLGuiNativeEvent event = {};
  event.kind = kind;
  event.name = name;
  return yl_gui_internal_dispatch_native(form, control, &event, result, error);
}

// Both the control's type and its own focusable field must allow focus, besides being enabled and
// visible along with its ancestors. Null is accepted and gives false.
bool yl_gui_internal_control_can_focus(const YLGuiControl* control) {
  return control != nullptr && control->form != nullptr && control->effectively_visible && control->enabled &&
         control->focusable && (control->type_flags & YL_GUI_CONTROL_FOCUSABLE) != 0;
}

void yl_gui_internal_set_focus(YLGuiForm* form, YLGuiControl* control, bool emit_events) {
  if (form == nullptr) return;
  // A null control, one that cannot take focus or one of another form gives -1, so such a call
  // clears the focus.
  const int64_t index = yl_gui_internal_control_can_focus(control) && control->form == form
                            ? static_cast<int64_t>(control->index)
                            : -1;
  // Focusing the control that already has it does nothing, and so raises no second pair of events.
  if (index == form->focused_index) return;
  YLGuiControl* old = form->focused_index >= 0 ? &form->controls[form->focused_index] : nullptr;
  if (old != nullptr) old->focused = 0;
  form->focused_index = index;
  YLGuiControl* now_focused = index >= 0 ? &form->controls[index] : nullptr;
  if (now_focused != nullptr) now_focused->focused = 1;
  // Index and flags are complete before the events go out, so the focusLost slot already sees the
  // new control as focused.
  form->dirty = true;
  if (emit_events) {
    const struct {
      YLGuiControl* target;
      uint32_t kind;
      const char* name;
    } events[] = {{old, 11, "focusLost"}, {now_focused, 10, "focusReceived"}};
    for (const auto& e : events) {
      if (e.target == nullptr) continue;
      YLGuiDispatchResult result;
      yl_gui_dispatch_result_init(&result);
      yl_gui_internal_dispatch_simple(form, e.target, e.kind, e.name, &result, nullptr);
      yl_gui_dispatch_result_free(&result);
    }
  }
  // Each dispatch syncs the maps itself, but without events, or with no control on either side,
  // this is the call that brings Focused and FocusedControl up to date.
  yl_gui_internal_bridge_sync(form, nullptr);
}

// The common path for text edits; append and backspace build the new text and end here. With
// emit_event the slot sees the new text in the control's map and may change it again before the
// call returns.
YLGuiStatus yl_gui_internal_replace_text(YLGuiControl* control, const char* text, bool emit_event,
                                         YLGuiError* error) {
  if (control == nullptr || text == nullptr) {
    if (error != nullptr) {
      yl_gui_error_free(error);
      error->status = YL_GUI_INVALID_ARGUMENT;
      snprintf(error->code, sizeof error->code, "%s", yl_gui_status_code(YL_GUI_INVALID_ARGUMENT));
    }
    return YL_GUI_INVALID_ARGUMENT;
  }
  // A read-only control reports success, unchanged and without an event. This guards edits made
  // through here; a program's write to the Text key comes in through read_text, which does not
  // look at the flag.
  if (control->read_only) return YL_GUI_OK;
  size_t length = strlen(text);
  // A max_length of 0 or less means no limit.
  if (control->max_length > 0 && static_cast<size_t>(control->max_length) < length) {
    length = static_cast<size_t>(control->max_length);
  }
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory updating text control");
    return YL_GUI_OUT_OF_MEMORY;
  }
  // The old text is freed only after copying, so the argument may point into the control's current
  // text.
  memcpy(copy, text, length);
  copy[length] = '\0';
  free(control->text);
  control->text = copy;
  yl_gui_internal_mark_dirty(control->form);
  // Without an event the change is committed directly. With one, the dispatch below syncs the
  // maps, lays out the form and updates the backend.
  if (!emit_event) return yl_gui_internal_commit(control, error);
  YLGuiNativeEvent event = {};
  event.kind = 6;
  event.name = "textChanged";
  // This points at the control's own buffer, which read-back frees if the slot changes Text. It is
  // read earlier, while the event map is being built.
  event.text = control->text;
  YLGuiDispatchResult result;
  yl_gui_dispatch_result_init(&result);
  const YLGuiStatus status = yl_gui_internal_dispatch_native(control->form, control, &event, &result, error);
  yl_gui_dispatch_result_free(&result);
  return status;
}

YLGuiStatus yl_gui_internal_append_text(YLGuiControl* control, const char* text, YLGuiError* error) {
  if (control == nullptr || control->read_only || text == nullptr) return YL_GUI_OK;
  const std::string_view old = control->text;
  size_t tail = strlen(text);
  if (control->max_length > 0) {
    const auto limit = static_cast<size_t>(control->max_length);
    // With a limit of 10 and 8 bytes present, 5 new bytes are cut to 2. Testing for a full control
    // first keeps the unsigned subtraction from wrapping round when the text is already longer
    // than the limit.
    tail = old.size() >= limit ? 0 : std::min(tail, limit - old.size());
  }
  std::string joined;
  try {
    joined.reserve(old.size() + tail);
    joined.append(old).append(text, tail);
  } catch (...) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory appending text");
    return YL_GUI_OUT_OF_MEMORY;
  }
  // Runs even when nothing fits, so textChanged is still raised with the text as it was.
  return yl_gui_internal_replace_text(control, joined.c_str(), true, error);
}

YLGuiStatus yl_gui_internal_backspace_text(YLGuiControl* control, YLGuiError* error) {
  if (control == nullptr || control->read_only || control->text[0] == '\0') return YL_GUI_OK;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so that a whole code point goes. For the
  // bytes 61 C3 A9, end starts at 2 on A9, moves to 1 on C3 and stops, leaving 61. The empty text
  // was refused above, so the subtraction cannot wrap.
  size_t end = strlen(control->text) - 1;
  while (end > 0 && (static_cast<unsigned char>(control->text[end]) & 0xC0u) == 0x80u) --end;
  std::string shorter;
  try {
    shorter.assign(control->text, end);
  } catch (...) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory deleting text");
    return YL_GUI_OUT_OF_MEMORY;
  }
  return yl_gui_internal_replace_text(control, shorter.c_str(), true, error);
}

// Flips a check state in the fields only; the maps are not written and no event is raised here. A
// radio button can be switched on but not off, and switching it on clears the others in its group.
void yl_gui_internal_toggle_checked(YLGuiControl* control) {
  if (control == nullptr || control->form == nullptr) return;
  YLGuiForm* form = control->form;
  if (control->type == YL_GUI_TYPE_RADIOBUTTON) {
    if (control->checked) return;
    for (size_t i = 0; i < form->control_count; ++i) {
      if (radio_in_group(control, &form->controls[i])) form->controls[i].checked = 0;
    }
    control->checked = 1;
  } else {
    control->checked = control->checked ? 0 : 1;
  }
  yl_gui_internal_mark_dirty(form);
}

// Adds up the layout offsets of the control and its ancestors. A control at 10,5 in a panel at
// 20,30 gives 30,35. A window's own position is left out, so the result is relative to the window.
bool yl_gui_internal_absolute_bounds(const YLGuiControl* control, YLGuiRect* rect) {
  if (control == nullptr || control->form == nullptr || rect == nullptr) return false;
  const YLGuiForm* form = control->form;
  int64_t x = control->layout_bounds.x;
  int64_t y = control->layout_bounds.y;
  int64_t parent = control->parent_index;
  size_t steps = 0;
  while (parent >= 0 && static_cast<uint64_t>(parent) < form->control_count) {
    // A parent chain longer than the number of controls must contain a loop; giving up here keeps
    // the walk finite.
    if (++steps > form->control_count) return false;
    const YLGuiControl& ancestor = form->controls[parent];
    if (ancestor.type != YL_GUI_TYPE_WINDOW) {
      x += ancestor.layout_bounds.x;
      y += ancestor.layout_bounds.y;
    }
    parent = ancestor.parent_index;
  }
  rect->x = static_cast<int32_t>(x);
  rect->y = static_cast<int32_t>(y);
  rect->width = control->layout_bounds.width;
  rect->height = control->layout_bounds.height;
  return true;
}

bool yl_gui_internal_control_is_interactive(const YLGuiControl* control) {
  return control != nullptr && control->effectively_visible && control->enabled &&
         (control->type_flags & YL_GUI_CONTROL_INTERACTIVE) != 0;
}

// Finds the control that a mouse position belongs to. A control holding the mouse capture in this
// form gets it wherever the pointer is, so a drag keeps its target outside the control's bounds.
YLGuiControl* yl_gui_internal_hit_test(YLGuiForm* form, int32_t x, int32_t y) {
  if (form == nullptr || form->control_count == 0) return nullptr;
  YLGuiControl* capture = form->runtime->mouse_capture;
  if (capture != nullptr && capture->form == form) return capture;
  // Walks backwards so that of two overlapping controls the later one wins. Stopping at 1 leaves
  // out control 0, the fallback below, and keeps the unsigned index from wrapping.
  for (size_t i = form->control_count - 1; i >= 1; --i) {
    YLGuiControl* control = &form->controls[i];
    if (!yl_gui_internal_control_is_interactive(control)) continue;
    YLGuiRect r;
    if (!yl_gui_internal_absolute_bounds(control, &r)) continue;
    // The sum is formed in 64 bits so that large bounds cannot overflow. The far edge is excluded:
    // x 10 with width 20 covers 10 to 29, so neighbours that touch do not both claim a point.
    const int64_t right = static_cast<int64_t>(r.x) + r.width;
    const int64_t bottom = static_cast<int64_t>(r.y) + r.height;
    if (x >= r.x && x < right && y >= r.y && y < bottom) return control;
  }
  return &form->controls[0];
}
