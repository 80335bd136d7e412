/* PropertyGrid controls: the grid state (categories of named properties) read from and written back to
 * "Properties" as JSON text, its check, and the methods AddProperty, SetValue, GetValue, RemoveProperty
 * and Clear with the member PropertyCount. Every call reads the state afresh. */
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "builtins/core/form_controls.h"
#include "builtins/core/form_controls_internal.h"
#include "runtime/json.h"
#include "runtime/platform.h"

namespace qarvi_form_controls {
namespace {

// Shared by both failure points of flat_state; it is used through error_set_if_empty, so a more
// precise message from an inner step stays in place.
constexpr char kNormalizeFailed[] = "out of memory normalizing PropertyGrid state";

// Picks the "type" text of a property that was given none. NUMBER and DECIMAL both become
// "number"; a missing value, NULL, text and the remaining kinds fall to "string".
const char* derived_type(const YLValue* value) {
  switch (value != nullptr ? value->kind : YLValueKind{YL_VALUE_NULL}) {
    case YL_VALUE_LOGICAL:
      return "logical";
    case YL_VALUE_INTEGER:
      return "integer";
    case YL_VALUE_NUMBER:
    case YL_VALUE_DECIMAL:
      return "number";
    case YL_VALUE_DATE:
      return "date";
    default:
      return "string";
  }
}

// Structure keys are matched ignoring case, so a JSON text that spells "Properties" or "NAME"
// reads like one this component wrote.
const YLValue* key_of(const YLValue* map, const char* key) {
  return qarvi_table_map_get_case_insensitive(map, key);
}

/* The "properties" ARRAY of a category MAP (borrowed), or NULL. */
const YLValue* properties_of(const YLValue* category) {
  // The three failures (not a MAP, no such key, not an ARRAY) all give NULL, which lets validation
  // treat a NULL here as an invalid category.
  if (!is_kind(category, YL_VALUE_MAP)) return nullptr;
  const YLValue* properties = key_of(category, "properties");
  return is_kind(properties, YL_VALUE_ARRAY) ? properties : nullptr;
}

/* A property MAP whose "name" is a STRING of 1 byte to 1 MiB. */
bool property_valid(const YLValue* property) {
  const YLValue* name = is_kind(property, YL_VALUE_MAP) ? key_of(property, "name") : nullptr;
  return is_kind(name, YL_VALUE_STRING) && yl_value_string_length(name) >= 1 &&
         yl_value_string_length(name) <= QARVI_FORM_CONTROL_MAX_STRING;
}

/* Decodes the JSON text. A NUL byte cannot stand in JSON text: it is read as another control byte, so
 * the text fails where the NUL stands instead of ending there. */
bool decode_properties(std::string_view text, YLValue* out, QarviFormControlError* error) {
  char* message = nullptr;
  bool decoded = false;
  // The decoder is given a start pointer and no length, so it would take an embedded NUL for the
  // end and might accept the part before it. Text without a NUL is decoded in place.
  if (text.find('\0') == std::string_view::npos) {
    decoded = yl_json_decode_value(text.data(), out, &message);
  } else {
    // The view borrows the bytes of the stored STRING, so the replacement is done on a private
    // copy that is freed right after decoding.
    char* copy = yl_xstrndup(text.data(), text.size());
    for (size_t i = 0; i < text.size(); ++i)
      if (copy[i] == '\0') copy[i] = '\x01';
    decoded = yl_json_decode_value(copy, out, &message);
    std::free(copy);
  }
  if (!decoded)
    qarvi_form_control_error_set(error, "QFC5301", "PropertyGrid Properties JSON is invalid: %s",
                                 message != nullptr ? message : "decode failed");
  // Freed only after the error text above has been formatted from it; on success it is normally
  // still null, which free accepts.
  std::free(message);
  return decoded;
}

/* A flat MAP of property values as one "General" category, in the MAP's order. */
YLValue flat_state(const YLValue* map, QarviFormControlError* error) {
  // Example: a MAP with "Width" = INTEGER 120 becomes one category "General" holding one property
  // with name and caption "Width", type "integer" and value 120. An empty MAP still yields the
  // category, with no properties in it.
  Owned properties(yl_value_array());
  const size_t count = yl_map_count(map);
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(map, i);
    // A property needs a text name, so entries under other keys are dropped. An empty STRING key
    // is kept here and makes the later validation in qarvi_property_grid_parse_state fail.
    if (entry->key.kind != YL_VALUE_STRING) continue;
    YLValue property =
        qarvi_property_grid_make_property(&entry->key, &entry->key, &entry->value, nullptr, false, error);
    // A NULL property means that making it failed and the record may already say why. Returning
    // early lets the holder release the properties collected so far.
    if (property.kind == YL_VALUE_NULL || !yl_array_append(properties.ptr(), property)) {
      error_set_if_empty(error, "QFC5303", kNormalizeFailed);
      return yl_value_null();
    }
  }
  Owned state(yl_value_array());
  // The null name selects the default title "General". The category stores its own reference to
  // the ARRAY, so the local holder still releases its own.
  if (!qarvi_property_grid_append_category(state.ptr(), nullptr, properties.ptr(), error)) {
    error_set_if_empty(error, "QFC5303", kNormalizeFailed);
    return yl_value_null();
  }
  return state.take();
}

/* The index of the first category named `name` ("category", or "name" when that key is absent),
 * ignoring ASCII case; -1 when there is none. */
int64_t find_category(const YLValue* state, std::string_view name) {
  const size_t count = yl_array_count(state);
  for (size_t i = 0; i < count; ++i) {
    const YLValue* category = yl_array_at(state, i);
    if (!is_kind(category, YL_VALUE_MAP)) continue;
    const YLValue* title = key_of(category, "category");
    // The fallback depends on the key being absent, not on its kind: with "category" = 5 and
    // "name" = "Layout" the title is 5, and a search for "Layout" passes over this entry.
    if (title == nullptr) title = key_of(category, "name");
    if (is_kind(title, YL_VALUE_STRING) && iequal(text_of(title), name)) return static_cast<int64_t>(i);
  }
  return -1;
}

/* One method call: the control's record (its body changes in place) and the call's inputs. */
struct GridCall {
  // A plain copy of the caller's value with no reference added, so it must not be released and
  // must not outlive the call. It gives the store functions a non-const value to write through.
  YLValue control;
  // The spelling the caller used, not the table's: a call as "setvalue" reports "setvalue()
  // received an invalid argument type".
  const char* name;
  const YLValue* arguments;
  size_t argument_count;
  QarviFormControlError* error;

  // The message goes through "%s", so a percent sign in it is never read as a format directive.
  int fail(const char* code, const char* message) const {
    qarvi_form_control_error_set(error, code, "%s", message);
    return QARVI_FORM_CONTROL_FAILED;
  }
  int invalid_type() const {
    qarvi_form_control_error_set(error, "QFC5301", "%s() received an invalid argument type", name);
    return QARVI_FORM_CONTROL_FAILED;
  }
  // The index is not checked here. Each method tests argument_count first, and reads an optional
  // argument only after testing that it was given.
  bool is_string(size_t index) const { return arguments[index].kind == YL_VALUE_STRING; }
  std::string_view text(size_t index) const { return text_of(&arguments[index]); }
  /* The state, or an empty holder with the record filled. */
  Owned state() const { return Owned(qarvi_property_grid_parse_state(&control, error)); }
  // Common end of the methods that change properties: they edit the parsed state in memory, and
  // the edit reaches the control as JSON text here. A state that fails validation or encoding is
  // not written, and the call reports failure.
  int store(const YLValue* state, YLValue* result) {
    if (!qarvi_property_grid_store_state(&control, state, error)) return QARVI_FORM_CONTROL_FAILED;
    return finish(result, yl_value_logical(true));
  }
};

/* A property found by name: its place, its category's "properties" ARRAY and its MAP (both borrowed from
 * the state). */
struct FoundProperty {
  // Both indexes and both pointers describe the state as it was when searched. Adding or removing
  // elements can make them stale, so they are used for one change and then dropped.
  size_t category = 0;
  size_t index = 0;
  YLValue* properties = nullptr;
  YLValue* property = nullptr;
};

// Wraps the index search and turns its result into pointers that can be edited. On false the
// pointers stay null and must not be used.
bool find_named(const YLValue* state, std::string_view name, FoundProperty* found) {
  if (!qarvi_property_grid_find_property(state, name.data(), name.size(), &found->category, &found->index))
    return false;
  // The cast removes a const that only the lookup added: callers pass a state they hold
  // themselves. properties_of cannot give NULL here, because the search found the name through the
  // same function.
  found->properties = const_cast<YLValue*>(properties_of(yl_array_at(state, found->category)));
  found->property = yl_array_at(found->properties, found->index);
  return true;
}

/* Appends the property to the category named by the first argument, made when there is none. */
bool add_to_category(GridCall& call, YLValue* state, YLValue property) {
  // An empty category argument means "General", the same default
  // qarvi_property_grid_append_category applies to it. The two must agree, or each call with an
  // empty category would add another "General".
  const std::string_view wanted = call.text(0).empty() ? std::string_view("General") : call.text(0);
  const int64_t index = find_category(state, wanted);
  if (index < 0) {
    // The new category is built around an ARRAY that already contains the property, so the state
    // never holds a half-filled category if the append fails.
    Owned properties(yl_value_array());
    if (!yl_array_append(properties.ptr(), property)) {
      qarvi_form_control_error_set(call.error, "QFC5303", "cannot append PropertyGrid property");
      return false;
    }
    return qarvi_property_grid_append_category(state, &call.arguments[0], properties.ptr(), call.error);
  }
  YLValue* properties = const_cast<YLValue*>(properties_of(yl_array_at(state, static_cast<size_t>(index))));
  if (properties == nullptr) {
    // No container has taken the property over on this path, so it has to be released here.
    yl_value_release(&property);
    qarvi_form_control_error_set(call.error, "QFC5303", "cannot copy PropertyGrid properties");
    return false;
  }
  if (!yl_array_append(properties, property)) {
    qarvi_form_control_error_set(call.error, "QFC5303", "cannot append PropertyGrid property");
    return false;
  }
  /* a reference of our own: the one we found lives inside the category, which the store may move */
  Owned kept(yl_value_copy(*properties));
  return qarvi_property_grid_replace_category_properties(state, static_cast<size_t>(index), kept.ptr(),
                                                         call.error);
}

int add_property(GridCall& call, YLValue* result) {
  // The order of checks decides which error is seen: argument count, argument kinds, stored state,
  // empty name, limit, then duplicate.
  if (call.argument_count < 4 || call.argument_count > 6)
    return call.fail("QFC5301", "AddProperty() expects category, name, caption, value [, type [, readOnly]]");
  if (!call.is_string(0) || !call.is_string(1) || !call.is_string(2) ||
      (call.argument_count >= 5 && !call.is_string(4)) ||
      (call.argument_count == 6 && call.arguments[5].kind != YL_VALUE_LOGICAL))
    return call.invalid_type();
  Owned state = call.state();
  if (state.empty()) return QARVI_FORM_CONTROL_FAILED;
  if (call.text(1).empty()) return call.fail("QFC5301", "AddProperty() name must not be empty");
  // Tested before the duplicate search, so a full grid answers QFC5302 even for a name it already
  // has. Validation accepts exactly the maximum, hence >= for one more.
  if (qarvi_property_grid_property_count(state.ptr()) >= QARVI_PROPERTY_GRID_MAX_PROPERTIES)
    return call.fail("QFC5302", "PropertyGrid property limit reached");
  FoundProperty existing;
  // Names are unique across the whole grid, not per category, and ignore case: with "Width" under
  // "Layout", adding "WIDTH" under "Style" gives false. That is a completed call, with no error
  // and nothing stored.
  if (find_named(state.ptr(), call.text(1), &existing)) return finish(result, yl_value_logical(false));
  // An empty type text counts as not given, so the type is derived from the value: 120 as an
  // INTEGER gets "integer".
  const YLValue* type = call.argument_count >= 5 && !call.text(4).empty() ? &call.arguments[4] : nullptr;
  const bool read_only = call.argument_count == 6 && call.arguments[5].as.logical != 0;
  YLValue property = qarvi_property_grid_make_property(&call.arguments[1], &call.arguments[2],
                                                       &call.arguments[3], type, read_only, call.error);
  // Left to right: the property is handed on only when it was made, and add_to_category takes it
  // over whether it succeeds or not. The record is already filled on either failure.
  if (property.kind == YL_VALUE_NULL || !add_to_category(call, state.ptr(), property))
    return QARVI_FORM_CONTROL_FAILED;
  return call.store(state.ptr(), result);
}

int set_value(GridCall& call, YLValue* result) {
  if (call.argument_count != 2) return call.fail("QFC5301", "SetValue() expects name AS STRING, value");
  if (!call.is_string(0)) return call.invalid_type();
  Owned state = call.state();
  if (state.empty()) return QARVI_FORM_CONTROL_FAILED;
  FoundProperty found;
  // An unknown name is a normal false result; SetValue does not create properties.
  if (!find_named(state.ptr(), call.text(0), &found)) return finish(result, yl_value_logical(false));
  // Only "value" is replaced. The "type" text stays as it was, so a property added with 120 still
  // says "integer" after it is set to a text.
  if (!store_member(found.property, "value", yl_value_copy(call.arguments[1]))) {
    qarvi_form_control_error_set(call.error, "QFC5303", "cannot update PropertyGrid property '%s'",
                                 yl_value_string_data(&call.arguments[0]));
    return QARVI_FORM_CONTROL_FAILED;
  }
  return call.store(state.ptr(), result);
}

int get_value(GridCall& call, YLValue* result) {
  if (call.argument_count != 1) return call.fail("QFC5301", "GetValue() expects name AS STRING");
  if (!call.is_string(0)) return call.invalid_type();
  Owned state = call.state();
  if (state.empty()) return QARVI_FORM_CONTROL_FAILED;
  FoundProperty found;
  // An unknown name and a property without a "value" key both give NULL with a DONE outcome, so
  // the result alone does not tell them from a stored NULL.
  const YLValue* value =
      find_named(state.ptr(), call.text(0), &found) ? key_of(found.property, "value") : nullptr;
  return finish(result, value != nullptr ? yl_value_copy(*value) : yl_value_null());
}

int remove_property(GridCall& call, YLValue* result) {
  if (call.argument_count != 1) return call.fail("QFC5301", "RemoveProperty() expects name AS STRING");
  if (!call.is_string(0)) return call.invalid_type();
  Owned state = call.state();
  if (state.empty()) return QARVI_FORM_CONTROL_FAILED;
  FoundProperty found;
  if (!find_named(state.ptr(), call.text(0), &found)) return finish(result, yl_value_logical(false));
  // The category remains even when its last property goes: an ARRAY with no elements passes
  // validation and is stored with its title.
  if (!yl_array_remove(found.properties, found.index, nullptr)) {
    qarvi_form_control_error_set(call.error, "QFC5303", "cannot remove PropertyGrid property '%s'",
                                 yl_value_string_data(&call.arguments[0]));
    return QARVI_FORM_CONTROL_FAILED;
  }
  return call.store(state.ptr(), result);
}

// The old state is not parsed, so Clear also works when "Properties" holds invalid JSON that makes
// the other methods fail.
int clear(GridCall& call, YLValue* result) {
  if (call.argument_count != 0) return call.fail("QFC5301", "PropertyGrid.Clear() expects no arguments");
  Owned empty(yl_value_array());
  if (!qarvi_property_grid_store_state(&call.control, empty.ptr(), call.error))
    return QARVI_FORM_CONTROL_FAILED;
  // Done second: if this store fails, the properties are already gone although the call reports
  // failure.
  if (!store_member(&call.control, "SelectedProperty", yl_value_string("")))
    return call.fail("QFC5303", "cannot clear PropertyGrid selection");
  return finish(result, yl_value_logical(true));
}

using GridMethod = int (*)(GridCall&, YLValue*);

struct GridMethodName {
  std::string_view name;
  GridMethod run;
};

// Looked up by entry_named, which ignores ASCII case. PropertyCount is absent because it is a
// member, read through property_grid_get_member.
constexpr GridMethodName kGridMethods[] = {{"AddProperty", add_property},
                                           {"SetValue", set_value},
                                           {"GetValue", get_value},
                                           {"RemoveProperty", remove_property},
                                           {"Clear", clear}};

}  // namespace

bool property_grid_get_member(const YLValue* control, const char* name, YLValue* result, bool* handled,
                              QarviFormControlError* error) {
  // For another member *handled is left untouched, so the caller must have set it to false
  // beforehand. The name must not be null.
  if (!iequal(name, "PropertyCount")) return true;
  *handled = true;
  // A state that cannot be read gives false with *handled already true: the member belongs to this
  // family, but its value could not be found.
  Owned state(qarvi_property_grid_parse_state(control, error));
  if (state.empty()) return false;
  *result = yl_value_integer(static_cast<int64_t>(qarvi_property_grid_property_count(state.ptr())));
  return true;
}

}  // namespace qarvi_form_controls

using namespace qarvi_form_controls;

extern "C" {

int qarvi_property_grid_invoke(const YLValue* control, const char* name, const YLValue* arguments,
                               size_t argument_count, YLValue* result, QarviFormControlError* error) {
  // A null control or name counts as an unknown method. Until a method is found, result and error
  // stay as they were, so a dispatcher can go on to another family.
  const GridMethodName* method =
      control != nullptr && name != nullptr ? entry_named(kGridMethods, name) : nullptr;
  if (method == nullptr) return QARVI_FORM_CONTROL_NOT_HANDLED;
  if (result != nullptr) *result = yl_value_null();
  // The record must start without a code, because error_set_if_empty keeps whatever code it finds;
  // one left from an earlier call would hide the new error.
  if (error != nullptr) *error = QarviFormControlError{};
  // Null arguments force the count to 0, so the methods' count checks run before anything could
  // index a null pointer.
  GridCall call{*control, name, arguments, arguments != nullptr ? argument_count : 0, error};
  return method->run(call, result);
}

// Returns a new ARRAY the caller owns, or NULL on failure. A missing, NULL or empty "Properties"
// is an empty grid and gives an empty ARRAY, which Owned::empty() does not mistake for failure.
YLValue qarvi_property_grid_parse_state(const YLValue* control, QarviFormControlError* error) {
  const YLValue* stored = member_named(control, "Properties");
  if (stored == nullptr || stored->kind == YL_VALUE_NULL ||
      (stored->kind == YL_VALUE_STRING && yl_value_string_length(stored) == 0))
    return yl_value_array();
  // Holds the value through the steps below, so each early return releases it.
  Owned decoded;
  if (stored->kind == YL_VALUE_STRING) {
    if (!decode_properties(text_of(stored), decoded.ptr(), error)) return yl_value_null();
  } else {
    *decoded.ptr() = yl_value_copy(*stored);
  }
  if (decoded.ptr()->kind == YL_VALUE_MAP) {
    // Two MAP forms are accepted: one with a "categories" ARRAY, of which the other keys are
    // ignored, and a flat one. If "categories" is not an ARRAY, the MAP is read as flat and
    // "categories" becomes an ordinary property.
    const YLValue* categories = key_of(decoded.ptr(), "categories");
    Owned state(is_kind(categories, YL_VALUE_ARRAY) ? yl_value_copy(*categories)
                                                    : flat_state(decoded.ptr(), error));
    if (state.empty()) return yl_value_null();
    // The reference to the categories was taken before this release, since they live inside the
    // decoded MAP. The release is needed because the plain assignment that follows would drop the
    // old value without freeing it.
    yl_value_release(decoded.ptr());
    *decoded.ptr() = state.take();
  }
  // Runs for all non-empty sources, including an ARRAY stored directly, so the methods can rely on
  // valid categories and named properties.
  if (!qarvi_property_grid_validate_state(decoded.ptr(), error)) return yl_value_null();
  return decoded.take();
}

// Checks structure and limits only. It does not look for duplicate names or require a title; with
// duplicates, the first match in category order is the one the methods reach.
bool qarvi_property_grid_validate_state(const YLValue* state, QarviFormControlError* error) {
  if (!is_kind(state, YL_VALUE_ARRAY)) {
    qarvi_form_control_error_set(error, "QFC5301",
                                 "PropertyGrid Properties must contain a JSON ARRAY or OBJECT");
    return false;
  }
  const size_t categories = yl_array_count(state);
  if (categories > QARVI_PROPERTY_GRID_MAX_CATEGORIES) {
    qarvi_form_control_error_set(error, "QFC5302", "PropertyGrid category limit exceeded");
    return false;
  }
  size_t total = 0;
  for (size_t c = 0; c < categories; ++c) {
    const YLValue* properties = properties_of(yl_array_at(state, c));
    if (properties == nullptr) {
      // Positions in the messages count from 1: the first category is number 1.
      qarvi_form_control_error_set(error, "QFC5301", "PropertyGrid category %zu is invalid", c + 1);
      return false;
    }
    const size_t count = yl_array_count(properties);
    // Compared by subtraction, so the sum cannot overflow. total never exceeds the maximum, so the
    // difference cannot wrap: with 3 places left, a category of 3 passes and one of 4 fails.
    if (count > QARVI_PROPERTY_GRID_MAX_PROPERTIES - total) {
      qarvi_form_control_error_set(error, "QFC5302", "PropertyGrid property limit exceeded");
      return false;
    }
    total += count;
    for (size_t p = 0; p < count; ++p) {
      if (property_valid(yl_array_at(properties, p))) continue;
      qarvi_form_control_error_set(error, "QFC5301", "PropertyGrid property %zu in category %zu is invalid",
                                   p + 1, c + 1);
      return false;
    }
  }
  return true;
}

bool qarvi_property_grid_store_state(YLValue* control, const YLValue* state, QarviFormControlError* error) {
  // Checked before anything is encoded, so a refused state leaves the control's old "Properties"
  // in place.
  if (!qarvi_property_grid_validate_state(state, error)) return false;
  char* text = nullptr;
  char* message = nullptr;
  if (!yl_json_encode_value(state, &text, &message)) {
    error_set_if_empty(error, "QFC5303", "cannot encode PropertyGrid state: %s",
                       message != nullptr ? message : "encoding failed");
    std::free(message);
    return false;
  }
  YLValue stored;
  const bool made = yl_value_try_string_n(nullptr, text, std::strlen(text), &stored);
  // The text is released whether or not the STRING was made, which keeps the failure return below
  // free of cleanup.
  std::free(text);
  if (!made) {
    qarvi_form_control_error_set(error, "QFC5303", "cannot allocate PropertyGrid Properties text");
    return false;
  }
  // "Properties" becomes JSON text even if it held an ARRAY or MAP before. The STRING is taken
  // over by the store, so it is not released here.
  if (!store_member(control, "Properties", stored)) {
    qarvi_form_control_error_set(error, "QFC5303", "cannot update PropertyGrid Properties");
    return false;
  }
  return true;
}

// Expects a validated state, in which each category has its "properties" ARRAY.
uint64_t qarvi_property_grid_property_count(const YLValue* state) {
  uint64_t total = 0;
  const size_t categories = yl_array_count(state);
  for (size_t c = 0; c < categories; ++c) total += yl_array_count(properties_of(yl_array_at(state, c)));
  return total;
}

// Walks the categories in order, then the properties in each, and stops at the first name equal
// ignoring ASCII case. The two outputs are written only on a match.
bool qarvi_property_grid_find_property(const YLValue* state, const char* name, size_t length,
                                       size_t* category_index, size_t* property_index) {
  // A null name becomes an empty one, which matches nothing in a validated state because names
  // there have at least one byte.
  const std::string_view wanted(name != nullptr ? name : "", name != nullptr ? length : 0);
  const size_t categories = yl_array_count(state);
  for (size_t c = 0; c < categories; ++c) {
    const YLValue* properties = properties_of(yl_array_at(state, c));
    const size_t count = yl_array_count(properties);
    for (size_t p = 0; p < count; ++p) {
      const YLValue* property = yl_array_at(properties, p);
      const YLValue* title = is_kind(property, YL_VALUE_MAP) ? key_of(property, "name") : nullptr;
      if (!is_kind(title, YL_VALUE_STRING) || !iequal(text_of(title), wanted)) continue;
      *category_index = c;
      *property_index = p;
      return true;
    }
  }
  return false;
}

YLValue qarvi_property_grid_make_property(const YLValue* name, const YLValue* caption, const YLValue* value,
                                          const YLValue* type, bool read_only, QarviFormControlError* error) {
  // Falls back only when the first value is no STRING: a missing caption takes the name, while an
  // empty caption stays empty.
  const auto string_or = [](const YLValue* text, const YLValue* fallback) {
    if (is_kind(text, YL_VALUE_STRING)) return yl_value_copy(*text);
    return is_kind(fallback, YL_VALUE_STRING) ? yl_value_copy(*fallback) : yl_value_string("");
  };
  Owned property(yl_value_map());
  // The chain stops at the first refused store, and the copies for later members are then never
  // made, so nothing is left to release. The holder frees the partly filled MAP.
  const bool made =
      store_member(property.ptr(), "name", string_or(name, nullptr)) &&
      store_member(property.ptr(), "caption", string_or(caption, name)) &&
      store_member(
          property.ptr(), "type",
          is_kind(type, YL_VALUE_STRING) ? yl_value_copy(*type) : yl_value_string(derived_type(value))) &&
      store_member(property.ptr(), "value", value != nullptr ? yl_value_copy(*value) : yl_value_string("")) &&
      store_member(property.ptr(), "readOnly", yl_value_logical(read_only)) &&
      store_member(property.ptr(), "description", yl_value_string("")) &&
      store_member(property.ptr(), "options", yl_value_array());
  if (!made) {
    error_set_if_empty(error, "QFC5303", "out of memory creating PropertyGrid property");
    return yl_value_null();
  }
  return property.take();
}

// The caller keeps its own reference to the properties; the category gets another. A name that is
// missing, empty or no STRING gives "General".
bool qarvi_property_grid_append_category(YLValue* state, const YLValue* name, const YLValue* properties,
                                         QarviFormControlError* error) {
  if (!is_kind(state, YL_VALUE_ARRAY) || !is_kind(properties, YL_VALUE_ARRAY)) {
    qarvi_form_control_error_set(error, "QFC5303", "out of memory creating PropertyGrid category");
    return false;
  }
  const bool named = is_kind(name, YL_VALUE_STRING) && yl_value_string_length(name) > 0;
  Owned category(yl_value_map());
  if (!store_member(category.ptr(), "category", named ? yl_value_copy(*name) : yl_value_string("General")) ||
      !store_member(category.ptr(), "expanded", yl_value_logical(true)) ||
      !store_member(category.ptr(), "properties", yl_value_copy(*properties))) {
    qarvi_form_control_error_set(error, "QFC5303", "cannot initialize PropertyGrid category");
    return false;
  }
  // take() empties the holder, so the category passes to the append and is not released a second
  // time at the end of the scope.
  if (!yl_array_append(state, category.take())) {
    qarvi_form_control_error_set(error, "QFC5303", "cannot append PropertyGrid category");
    return false;
  }
  return true;
}

bool qarvi_property_grid_replace_category_properties(YLValue* state, size_t index, const YLValue* properties,
                                                     QarviFormControlError* error) {
  YLValue* category = yl_array_at(state, index);
  if (!is_kind(category, YL_VALUE_MAP) || !is_kind(properties, YL_VALUE_ARRAY)) {
    qarvi_form_control_error_set(error, "QFC5303", "cannot copy PropertyGrid category");
    return false;
  }
  if (!store_member(category, "properties", yl_value_copy(*properties))) {
    qarvi_form_control_error_set(error, "QFC5303", "cannot update PropertyGrid category");
    return false;
  }
  // The category is borrowed from the very slot being set, so a second reference is handed over;
  // passing the borrowed one would leave two owners for one reference.
  if (!yl_array_set(state, index, yl_value_copy(*category))) {
    qarvi_form_control_error_set(error, "QFC5303", "cannot replace PropertyGrid category");
    return false;
  }
  return true;
}

}  // extern "C"
