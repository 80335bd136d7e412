/*
 * Builds the in-memory state of a form from a compiled resource, control by control. For each
 * control, the schema first supplies every property with its default value, then the resource's
 * own values are laid over those defaults, and last the event bindings are copied. A resource
 * value goes through property_accepts before property_normalize turns it into the stored form.
 * Each step returns false at the first error and leaves a status, code and message in the shared
 * Failure, which ends the whole build.
 */
#include "web/web_form_state.h"

#include <cctype>
#include <cstdio>

namespace yl_web_form {

namespace {

// Both limits are inclusive: 10000 items pass and 10001 fail. The byte limit applies to each item,
// not to the list as a whole.
constexpr size_t kMaxListItems = 10000;
constexpr size_t kMaxListItemBytes = 1048576;

// Picks the properties held as an array of strings, though the schema and resource give them as
// one multi-line text. The match is case-sensitive, so it relies on the schema's own spelling of
// the name.
bool is_list_property(YLGuiControlType type, std::string_view name) {
  switch (type) {
    case YL_GUI_TYPE_COMBOBOX:
    case YL_GUI_TYPE_LISTBOX:
    case YL_GUI_TYPE_TREEVIEW:
    case YL_GUI_TYPE_LISTVIEW:
    case YL_GUI_TYPE_PROPERTYGRID:
      return name == "items";
    case YL_GUI_TYPE_TABLEVIEW:
      return name == "columns";
    default:
      return false;
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so bytes above 127 must be cast to unsigned
    // char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Blank lines are dropped by list_lines, so empty text gives an empty array rather than an array
// with one empty string.
YLValue list_value(std::string_view text, bool keep_indent) {
  YLValue array = yl_value_array();
  for (const std::string& line : list_lines(text, keep_indent)) {
    yl_array_append(&array, yl_value_string_n(line.data(), line.size()));
  }
  return array;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The code is a fixed prefix plus the status padded to two digits: status 11 gives "YLW8211".
void fail(Failure* failure, uint32_t status, std::string message) {
  char code[16];
  std::snprintf(code, sizeof code, "YLW82%02u", static_cast<unsigned>(status));
  failure->status = status;
  failure->code = code;
  failure->message = std::move(message);
}

// The schema's default for `property`, as a value.
YLValue default_value(const Property& property, const YLGuiPropertyInfo& info, bool keep_indent) {
  const char* text = info.default_text != nullptr ? info.default_text : "";
  // The list test comes before the type switch, because a list property must hold an array
  // whatever type the schema declares for it.
  if (property.list) return list_value(text, keep_indent);
  switch (property.type) {
    case YL_GUI_PROPERTY_INTEGER:
      return yl_value_integer(info.default_integer);
    case YL_GUI_PROPERTY_NUMBER:
      return yl_value_number(info.default_number);
    case YL_GUI_PROPERTY_BOOLEAN:
      return yl_value_logical(info.default_boolean != 0);
    default:
      return yl_value_string(text);
  }
}

// The resource's value of `info` as the state `property` takes it.
YLValue resource_value(const Property& property, const YLFormPropertyInfo& info, bool keep_indent) {
  // The switch follows the type found in the resource, not the one in the schema. A mismatch, such
  // as an integer for a list property, therefore comes out unconverted and is left for
  // property_accepts to reject.
  switch (info.value_type) {
    case YL_GUI_PROPERTY_INTEGER:
      return yl_value_integer(info.integer_value);
    case YL_GUI_PROPERTY_NUMBER:
      return yl_value_number(info.number_value);
    case YL_GUI_PROPERTY_BOOLEAN:
      return yl_value_logical(info.boolean_value != 0);
    default: {
      const char* text = info.text != nullptr ? info.text : "";
      return property.list ? list_value(text, keep_indent) : yl_value_string(text);
    }
  }
}

// Fills in one property per schema entry, in schema order, each with its default. Empty names are
// refused, since the bridge name is made by upper-casing the first character: "text" becomes
// "Text".
bool build_properties(Control* control, Failure* failure) {
  const bool keep_indent = control->type == YL_GUI_TYPE_TREEVIEW;
  const size_t count = yl_gui_schema_property_count(control->type);
  control->properties.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    YLGuiPropertyInfo info{};
    info.struct_size = YL_GUI_PROPERTY_INFO_STRUCT_SIZE;
    if (!yl_gui_schema_property_at(control->type, i, &info) || info.name == nullptr || info.name[0] == '\0') {
      fail(failure, 11, "form control schema is inconsistent");
      return false;
    }
    Property property;
    property.name = info.name;
    property.bridge_name = property.name;
    property.bridge_name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(property.name[0])));
    property.type = info.value_type;
    property.flags = info.flags;
    property.list = is_list_property(control->type, property.name);
    property.value.reset(default_value(property, info, keep_indent));
    control->properties.push_back(std::move(property));
  }
  return true;
}

// Overrides defaults with the resource's values, so build_properties must have run on the control.
// Names match without regard to case, a name the schema lacks is skipped silently, and if a name
// occurs twice the later value wins.
bool apply_resource_properties(const YLFormResource* resource, size_t index, uint32_t property_count,
                               Control* control, Failure* failure) {
  const bool keep_indent = control->type == YL_GUI_TYPE_TREEVIEW;
  for (uint32_t i = 0; i < property_count; ++i) {
    YLFormPropertyInfo info{};
    if (!yl_form_resource_property_at(resource, index, i, &info)) {
      fail(failure, 11, "form resource has an unreadable property");
      return false;
    }
    const char* name = info.name != nullptr ? info.name : "";
    for (Property& property : control->properties) {
      if (!equals_ignoring_case(property.name, name)) continue;
      OwnedValue value(resource_value(property, info, keep_indent));
      if (!property_accepts(property, value.get())) {
        fail(failure, 11,
             "form property '" + control->id + "." + (name[0] != '\0' ? name : "<unknown>") +
                 "' has an invalid value");
        return false;
      }
      // The stored value is a separate result from property_normalize, as the temporary one is
      // released at the end of this block.
      property.value.reset(property_normalize(property, value.get()));
      break;
    }
  }
  return true;
}

bool build_bindings(const YLFormResource* resource, size_t index, uint32_t event_count, Control* control,
                    Failure* failure) {
  control->bindings.reserve(event_count);
  for (uint32_t i = 0; i < event_count; ++i) {
    YLFormEventInfo info{};
    if (!yl_form_resource_event_at(resource, index, i, &info)) {
      fail(failure, 11, "form resource has an unreadable event binding");
      return false;
    }
    control->bindings.push_back({info.event_name != nullptr ? info.event_name : "", info.event_id,
                                 info.optional != 0, info.resolved != 0});
  }
  return true;
}

}  // namespace

OwnedValue& OwnedValue::operator=(OwnedValue&& other) noexcept {
  // Without this test, self-assignment would release the value and then keep using it.
  if (this != &other) {
    yl_value_release(&value_);
    value_ = other.value_;
    // The source is set to null so that two objects never own the same value.
    other.value_ = yl_value_null();
  }
  return *this;
}

void OwnedValue::reset(YLValue value) {
  yl_value_release(&value_);
  value_ = value;
}

// Splits text at newlines, trims trailing blanks and drops lines with nothing left. Leading blanks
// go too unless keep_indent is set, when each tab becomes two spaces and any other blank one. For
// example, "\tA \r\n\n  B" gives "  A" and "  B" with keep_indent, and "A" and "B" without.
std::vector<std::string> list_lines(std::string_view text, bool keep_indent) {
  std::vector<std::string> lines;
  size_t start = 0;
  // At the last line end equals the text size, so start moves one past it and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    size_t lead = 0;
    while (lead < line.size() && is_blank(line[lead])) ++lead;
    if (lead < line.size()) {
      std::string kept;
      if (keep_indent) {
        for (size_t i = 0; i < lead; ++i) kept.append(line[i] == '\t' ? 2 : 1, ' ');
      }
      kept.append(line.substr(lead));
      lines.push_back(std::move(kept));
    }
    start = end + 1;
  }
  return lines;
}

bool property_accepts(const Property& property, const YLValue* value) {
  if (property.list) {
    if (value->kind != YL_VALUE_ARRAY) return false;
    const size_t count = yl_array_count(value);
    if (count > kMaxListItems) return false;
    for (size_t i = 0; i < count; ++i) {
      const YLValue* item = yl_array_at(value, i);
      if (item->kind != YL_VALUE_STRING || yl_value_string_length(item) > kMaxListItemBytes) return false;
    }
    return true;
  }
  switch (property.type) {
    case YL_GUI_PROPERTY_STRING:
      return value->kind == YL_VALUE_STRING;
    case YL_GUI_PROPERTY_INTEGER:
      return value->kind == YL_VALUE_INTEGER;
    case YL_GUI_PROPERTY_NUMBER:
      // Integers are allowed here because property_normalize converts them, so 7 is stored as 7.0.
      return value->kind == YL_VALUE_INTEGER || value->kind == YL_VALUE_NUMBER;
    case YL_GUI_PROPERTY_BOOLEAN:
      return value->kind == YL_VALUE_LOGICAL;
    default:
      return false;
  }
}

// Expects a value that property_accepts has passed, since the list branch reads it as an array
// without checking. The result belongs to the caller.
YLValue property_normalize(const Property& property, const YLValue* value) {
  if (property.type == YL_GUI_PROPERTY_NUMBER && value->kind == YL_VALUE_INTEGER) {
    return yl_value_number(static_cast<double>(value->as.integer));
  }
  if (property.list) {
    YLValue array = yl_value_array();
    const size_t count = yl_array_count(value);
    for (size_t i = 0; i < count; ++i) yl_array_append(&array, yl_value_copy(*yl_array_at(value, i)));
    return array;
  }
  return yl_value_copy(*value);
}

// On failure the form keeps its name and the controls finished so far, so its contents count only
// when this returns true.
bool build_form_state(const YLFormResource* resource, FormState* form, Failure* failure) {
  const size_t count = yl_form_resource_control_count(resource);
  if (resource == nullptr || count == 0) {
    fail(failure, 13, "cannot allocate web form metadata");
    return false;
  }
  form->name = yl_form_resource_name(resource) != nullptr ? yl_form_resource_name(resource) : "";
  form->slots_module =
      yl_form_resource_slots_module(resource) != nullptr ? yl_form_resource_slots_module(resource) : "";
  form->controls.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    YLFormControlInfo info{};
    if (!yl_form_resource_control_at(resource, i, &info)) {
      fail(failure, 11, "form control schema is inconsistent");
      return false;
    }
    Control control;
    // This index comes from the resource, while the lookups below use the loop position i.
    control.index = info.index;
    control.parent_index = info.parent_index;
    control.id = info.id != nullptr ? info.id : "";
    control.type_name = info.type_name != nullptr ? info.type_name : "";
    control.type = info.type;
    if (!build_properties(&control, failure) ||
        !apply_resource_properties(resource, i, info.property_count, &control, failure) ||
        !build_bindings(resource, i, info.event_count, &control, failure)) {
      return false;
    }
    form->controls.push_back(std::move(control));
  }
  return true;
}

}  // namespace yl_web_form
