/* The form source loader: walks the strict JSON tree of a form source into the form model, checking each
 * key, value and control against the GUI schema and the limits; the first failure ends the load. */
#include "forms/form_source.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "forms/form_internal.h"
#include "forms/form_json.h"
#include "runtime/platform.h"

namespace qarvi::forms {

// Names match exactly, case included. The result points into the control's own vector, so it is
// valid until that vector changes. Null means the property was not set in the source; callers
// supply their own default.
const FormProperty* find_property(const FormControl& control, const char* name) {
  for (const FormProperty& property : control.properties) {
    if (property.name == name) return &property;
  }
  return nullptr;
}

namespace {

// The result borrows either from the control or from `absent`, so it must not outlive the one it
// came from.
const char* text_or(const FormControl& control, const char* name, const char* absent) {
  const FormProperty* property = find_property(control, name);
  return property != nullptr ? property->text.c_str() : absent;
}

// Reads the integer field without looking at the property's type, so it must be asked for names
// that the schema types as integers.
int64_t integer_or(const FormControl& control, const char* name, int64_t absent) {
  const FormProperty* property = find_property(control, name);
  return property != nullptr ? property->integer : absent;
}

}  // namespace

// Properties left out take the defaults 0, 100, 0, 1 and "horizontal", so the rule judges the
// effective values. A Slider that sets just minimum 10 fails, because its value still defaults to
// 0, while one with no properties at all passes.
bool slider_rule_holds(const FormControl& control) {
  return yl_form_slider_valid(integer_or(control, "minimum", 0), integer_or(control, "maximum", 100),
                              integer_or(control, "value", 0), integer_or(control, "stepSize", 1),
                              text_or(control, "orientation", "horizontal"));
}

// A missing date is passed as empty text, which the range check reads as "no date" or "no bound"
// on that side.
bool date_range_holds(const FormControl& control) {
  return yl_form_date_range_valid(text_or(control, "value", ""), text_or(control, "minDate", ""),
                                  text_or(control, "maxDate", ""));
}

// The texts in the record are borrowed, not copied: `id` stays valid as long as the control does.
// Resetting the whole record first keeps values from an earlier call out of it.
void fill_control_info(const FormControl& control, YLFormControlInfo* info) {
  *info = YLFormControlInfo{};
  info->index = control.index;
  info->parent_index = control.parent;
  info->id = control.id.c_str();
  info->type_name = yl_form_control_type_name(control.type);
  info->type = control.type;
  info->child_count = control.child_count;
  info->property_count = static_cast<uint32_t>(control.properties.size());
  info->event_count = static_cast<uint32_t>(control.events.size());
  info->line = control.line;
  info->column = control.column;
}

void fill_property_info(const FormProperty& property, YLFormPropertyInfo* info) {
  *info = YLFormPropertyInfo{};
  info->name = property.name.c_str();
  info->value_type = property.type;
  info->line = property.line;
  info->column = property.column;
  // One value field is filled, chosen by the type; the others stay as the reset above left them,
  // so a reader must look at `value_type` before it picks a field.
  switch (property.type) {
    case YL_GUI_PROPERTY_STRING:
      info->text = property.text.c_str();
      break;
    case YL_GUI_PROPERTY_INTEGER:
      info->integer_value = property.integer;
      break;
    case YL_GUI_PROPERTY_NUMBER:
      info->number_value = property.number;
      break;
    case YL_GUI_PROPERTY_BOOLEAN:
      info->boolean_value = property.boolean ? 1 : 0;
      break;
    default:
      break;
  }
}

// The resolution fields (`resolved`, `routine_kind`, `parameter_count`) are copied as they stand
// in the event. The loader below leaves them at their initial values, so they carry nothing new
// for a form that has just been loaded.
void fill_event_info(const FormEvent& event, YLFormEventInfo* info) {
  *info = YLFormEventInfo{};
  info->event_name = event.event_name.c_str();
  info->event_id = event.event_id;
  info->slot_module = event.slot_module.c_str();
  info->slot_routine = event.slot_routine.c_str();
  info->optional = event.optional ? 1 : 0;
  info->resolved = event.resolved ? 1 : 0;
  info->routine_kind = event.routine_kind;
  info->parameter_count = event.parameter_count;
  info->line = event.line;
  info->column = event.column;
}

namespace {

// The root object is both the form header and the root control, so its list is the control keys
// plus the three header keys.
constexpr const char* kRootKeys[] = {"formatVersion", "name",       "slotsModule", "id",
                                     "type",          "properties", "events",      "children"};
// Keys of a nested control. The header keys are absent here, so a "slotsModule" on a child is
// refused as unknown.
constexpr const char* kControlKeys[] = {"id", "type", "properties", "events", "children"};
constexpr const char* kBindingKeys[] = {"module", "slot", "optional"};
/* The integer properties that may not be negative; the others, minimumWidth and maximumWidth among them,
 * may. */
constexpr const char* kUnsignedProperties[] = {"width",    "height",    "minWidth", "minHeight",
                                               "maxWidth", "maxHeight", "interval", "maxLength"};

// Taking the array by reference lets N be deduced, so a table can grow without a separate count.
// The comparison covers the full length of `name`: a key with an embedded NUL, such as "id" NUL
// "x", does not match "id".
template <size_t N>
bool listed(const char* const (&names)[N], const std::string& name) {
  for (const char* candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

/* A JSON text as the model stores it: a C text, which ends at its first NUL. */
std::string model_text(const YLFJsonValue& value) {
  return std::string(value.string.c_str());
}

/* An identifier rule over all the bytes of a JSON string. */
bool identifier(const YLFJsonValue& value) {
  // The validators take C texts and would stop at the first NUL, so "ok" NUL "junk" would be
  // judged as "ok". Ruling out NULs first makes the answer hold for the whole string, and callers
  // can then store it unchanged.
  return value.kind == YLF_JSON_STRING && value.string.find('\0') == std::string::npos &&
         yl_form_identifier_valid(value.string.c_str());
}
bool qualified_identifier(const YLFJsonValue& value) {
  return value.kind == YLF_JSON_STRING && value.string.find('\0') == std::string::npos &&
         yl_form_qualified_identifier_valid(value.string.c_str());
}

// 2024 and 2000 are leap years; 1900 is not, since it divides by 100 but not by 400.
bool leap_year(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Both characters must already be known to be digits; "07" gives 7.
int two_digits(const char* p) {
  return (p[0] - '0') * 10 + (p[1] - '0');
}

/* One member of an allowed-values list "a|b|c" equals `text`. */
bool allowed_value(const char* allowed, const std::string& text) {
  std::string_view rest(allowed);
  for (;;) {
    // The member is compared before the end test, because the last member has no bar after it. For
    // "horizontal|vertical" and "vertical", bar is 10 and "horizontal" differs; 11 characters are
    // dropped, bar becomes npos, and substr takes the whole remainder, which matches. Only whole
    // members match, so "vert" is refused.
    size_t bar = rest.find('|');
    if (rest.substr(0, bar) == text) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

// Holds the state of one load. `control` recurses through the tree and appends each control before
// its children, so a parent's index is always lower than those of its descendants. Steps report
// failure by returning false after setting the error, and a half-built form is destroyed with the
// loader.
class Loader {
 public:
  Loader(const YLFormLimits& limits, YLFormError* error) : limits_(limits), error_(error) {}

  std::unique_ptr<YLForm> load(const char* origin, const YLFJsonValue& root) {
    // This must come first: the lookups of "name" and "slotsModule" below are dereferenced without
    // a null check, relying on it having proved both present and valid.
    if (!root_header(root)) return nullptr;
    form_ = std::make_unique<YLForm>();
    form_->origin = origin != nullptr ? origin : "<memory>";
    form_->name = ylf_json_object_get(&root, "name")->string;
    form_->slots_module = ylf_json_object_get(&root, "slotsModule")->string;
    // This is a starting capacity, not a bound. The table may still move as it grows, so the steps
    // pass control indexes around instead of keeping references across an append.
    form_->controls.reserve(8);
    // The root counts as depth 1, so a depth limit of 1 admits the window but none of its
    // children.
    if (!control(root, YL_FORM_NO_PARENT, 1)) return nullptr;
    // Runs after the whole tree is loaded, so an error anywhere in a nested control is reported
    // ahead of a hostControl mismatch.
    if (!form_kind_rule()) return nullptr;
    return std::move(form_);
  }

 private:
  // Returning false lets a caller record the error and leave in one statement. The format
  // attribute counts the implicit `this` as argument 1, which puts the format at 5 and the
  // variable arguments at 6.
  bool fail_at(const YLFJsonValue& where, YLFormStatus status, const char* code, const char* format, ...)
      __attribute__((format(printf, 5, 6))) {
    va_list arguments;
    va_start(arguments, format);
    yl_form_set_error_v(error_, status, code, where.offset, where.line, where.column, format, arguments);
    va_end(arguments);
    return false;
  }
  // For a member the reported position is that of the member itself, which suits errors about the
  // key; errors about what the key holds go through the overload above.
  bool fail_at(const YLFJsonMember& where, YLFormStatus status, const char* code, const char* format, ...)
      __attribute__((format(printf, 5, 6))) {
    va_list arguments;
    va_start(arguments, format);
    yl_form_set_error_v(error_, status, code, where.offset, where.line, where.column, format, arguments);
    va_end(arguments);
    return false;
  }

  // Checks the header before any form exists. Unknown keys are looked for first, so a misspelled
  // "name" is reported as an unknown key and not as a missing name. A required key that is absent
  // is reported at the root object.
  bool root_header(const YLFJsonValue& root) {
    if (root.kind != YLF_JSON_OBJECT)
      return fail_at(root, YL_FORM_SCHEMA_ERROR, "YLF7004", "form root must be a JSON object");
    for (const YLFJsonMember& member : root.members) {
      if (!listed(kRootKeys, member.key))
        return fail_at(member, YL_FORM_SCHEMA_ERROR, "YLF7004", "unknown form key '%s'", member.key.c_str());
    }
    const YLFJsonValue* version = ylf_json_object_get(&root, "formatVersion");
    // The kind is tested as well as the value, so a number that the parser classes as non-integer
    // is refused even if it equals 1.
    if (version == nullptr || version->kind != YLF_JSON_INTEGER || version->integer != 1)
      return fail_at(version != nullptr ? *version : root, YL_FORM_SCHEMA_ERROR, "YLF7004",
                     "formatVersion must be integer 1");
    const YLFJsonValue* name = ylf_json_object_get(&root, "name");
    if (name == nullptr || !identifier(*name))
      return fail_at(name != nullptr ? *name : root, YL_FORM_SCHEMA_ERROR, "YLF7004",
                     "form requires a valid string 'name'");
    const YLFJsonValue* slots = ylf_json_object_get(&root, "slotsModule");
    if (slots == nullptr || !qualified_identifier(*slots))
      return fail_at(slots != nullptr ? *slots : root, YL_FORM_SCHEMA_ERROR, "YLF7004",
                     "form requires a valid string 'slotsModule'");
    return true;
  }

  // Compares against every control loaded so far, wherever it sits in the tree, so ids are unique
  // across the form and not just among siblings: "Save" and "SAVE" collide. The scan is linear, so
  // the total cost grows with the square of the control count.
  bool id_taken(const std::string& id) const {
    for (const FormControl& existing : form_->controls) {
      if (yl_ascii_iequal(existing.id.c_str(), id.c_str())) return true;
    }
    return false;
  }

  /* Steps 1 to 6: the control record itself, appended to the table. */
  bool control_record(const YLFJsonValue& object, uint32_t parent, uint32_t depth, YLGuiControlType* type) {
    if (object.kind != YLF_JSON_OBJECT)
      return fail_at(object, YL_FORM_SCHEMA_ERROR, "YLF7004", "control must be a JSON object");
    // Tested before anything is appended or any child is visited, so this limit also bounds the
    // recursion of `control`.
    if (depth > limits_.max_depth)
      return fail_at(object, YL_FORM_LIMIT_EXCEEDED, "YLF7010",
                     "control hierarchy exceeds configured depth limit");
    // The test is made before the append, so with a limit of 3 the fourth control is the one
    // refused.
    if (form_->controls.size() >= limits_.max_controls)
      return fail_at(object, YL_FORM_LIMIT_EXCEEDED, "YLF7010", "control count exceeds configured limit");
    // The root is exempt because root_header has checked it against its longer list; the control
    // list would refuse its "formatVersion".
    if (parent != YL_FORM_NO_PARENT) {
      for (const YLFJsonMember& member : object.members) {
        if (!listed(kControlKeys, member.key))
          return fail_at(member, YL_FORM_SCHEMA_ERROR, "YLF7004", "unknown form key '%s'",
                         member.key.c_str());
      }
    }
    const YLFJsonValue* id = ylf_json_object_get(&object, "id");
    if (id == nullptr || !identifier(*id))
      return fail_at(id != nullptr ? *id : object, YL_FORM_SCHEMA_ERROR, "YLF7004",
                     "control requires a valid string 'id'");
    const YLFJsonValue* type_name = ylf_json_object_get(&object, "type");
    if (type_name == nullptr || type_name->kind != YLF_JSON_STRING)
      return fail_at(type_name != nullptr ? *type_name : object, YL_FORM_SCHEMA_ERROR, "YLF7004",
                     "control requires a string 'type'");
    // The shortened text serves the lookup and the error message. A name containing a NUL is
    // mapped to 0 without a lookup, since "Window" NUL "x" would otherwise be taken for Window.
    std::string type_text = model_text(*type_name);
    *type = type_name->string.find('\0') == std::string::npos
                ? yl_form_control_type_from_name(type_text.c_str())
                : 0;
    if (*type == 0)
      return fail_at(*type_name, YL_FORM_UNKNOWN_CONTROL, "YLF7006", "unknown control type '%s'",
                     type_text.c_str());
    // Runs before the record is appended; afterwards the control would find its own id.
    if (id_taken(id->string))
      return fail_at(*id, YL_FORM_DUPLICATE_ID, "YLF7005",
                     "duplicate control id '%s' (IDs are case-insensitive)", id->string.c_str());
    if (parent == YL_FORM_NO_PARENT && *type != YL_GUI_TYPE_WINDOW)
      return fail_at(*type_name, YL_FORM_INVALID_HIERARCHY, "YLF7009", "root control must be Window, not %s",
                     yl_form_control_type_name(*type));
    // The parent is already in the table with its type, because a control is appended before its
    // children are walked.
    if (parent != YL_FORM_NO_PARENT && !yl_form_child_type_allowed(form_->controls[parent].type, *type))
      return fail_at(*type_name, YL_FORM_INVALID_HIERARCHY, "YLF7009", "%s cannot contain child control %s",
                     yl_form_control_type_name(form_->controls[parent].type),
                     yl_form_control_type_name(*type));
    FormControl record;
    record.index = static_cast<uint32_t>(form_->controls.size());
    record.parent = parent;
    record.id = id->string;
    record.type = *type;
    // The control's position is that of its "id" value, not of the opening brace; form_kind_rule
    // later reports its errors there.
    record.line = id->line;
    record.column = id->column;
    form_->controls.push_back(std::move(record));
    // The parent is looked up again by index because the append may have moved the table, which
    // would leave an earlier reference dangling. Just the direct parent is counted, so
    // grandchildren do not add to this number.
    if (parent != YL_FORM_NO_PARENT) ++form_->controls[parent].child_count;
    return true;
  }

  // The order matters: value_rules needs the stored, sorted properties, and the children need this
  // control's record. The table ends up in document order, each parent ahead of its subtree: a
  // window holding A (with child B) and then C gives the indexes 0, 1, 2 and 3.
  bool control(const YLFJsonValue& object, uint32_t parent, uint32_t depth) {
    YLGuiControlType type = 0;
    if (!control_record(object, parent, depth, &type)) return false;
    // Must be taken right after the append, while this control is still the last one; once
    // children are loaded the last entry is one of theirs.
    size_t index = form_->controls.size() - 1;
    if (!properties(object, index) || !value_rules(object, index) || !events(object, index)) return false;
    return children(object, static_cast<uint32_t>(index), depth);
  }

  /* Step 7.2: the JSON value suits the schema type. */
  static bool value_fits(const YLFJsonValue& value, YLGuiPropertyType type) {
    switch (type) {
      case YL_GUI_PROPERTY_STRING:
        return value.kind == YLF_JSON_STRING;
      case YL_GUI_PROPERTY_INTEGER:
        return value.kind == YLF_JSON_INTEGER;
      case YL_GUI_PROPERTY_NUMBER:
        // A number property accepts an integer literal, but an integer property does not accept a
        // fractional one. The widening itself is done in `property`.
        return value.kind == YLF_JSON_INTEGER || value.kind == YLF_JSON_NUMBER;
      case YL_GUI_PROPERTY_BOOLEAN:
        return value.kind == YLF_JSON_BOOLEAN;
      default:
        return false;
    }
  }

  bool string_property(const FormControl& control, const YLGuiPropertyInfo& schema, const YLFJsonValue& value,
                       FormProperty* record) {
    // The enumeration and date checks below judge this stored text, which is what readers of the
    // form will see.
    record->text = model_text(value);
    const char* name = schema.name;
    if ((schema.flags & YL_GUI_PROPERTY_ENUMERATED) != 0 && schema.allowed_values != nullptr &&
        !allowed_value(schema.allowed_values, record->text))
      return fail_at(value, YL_FORM_INVALID_PROPERTY, "YLF7007", "value '%s' is not valid for property '%s'",
                     record->text.c_str(), name);
    // An empty hostControl is accepted at this point; form_kind_rule treats it as absent and
    // decides whether the form may go without one.
    if (std::strcmp(name, "hostControl") == 0 && !record->text.empty() && !identifier(value))
      return fail_at(value, YL_FORM_INVALID_PROPERTY, "YLF7007",
                     "property 'hostControl' requires a valid control identifier");
    // Checks each date alone so that the error points at the faulty value. How the three dates
    // relate can be judged only when all properties are known, and value_rules does that.
    if (control.type == YL_GUI_TYPE_DATEPICKER &&
        (std::strcmp(name, "value") == 0 || std::strcmp(name, "minDate") == 0 ||
         std::strcmp(name, "maxDate") == 0) &&
        !yl_form_date_valid(record->text.c_str()))
      return fail_at(value, YL_FORM_INVALID_PROPERTY, "YLF7007",
                     "DatePicker '%s' contains an invalid date field", control.id.c_str());
    return true;
  }

  bool property(const FormControl& control, const YLFJsonMember& member, FormProperty* record) {
    YLGuiPropertyInfo schema{};
    schema.struct_size = YL_GUI_PROPERTY_INFO_STRUCT_SIZE;
    // The lookup takes a C text, so a key with an embedded NUL is refused before it can match
    // under its shortened form.
    bool known = member.key.find('\0') == std::string::npos &&
                 yl_gui_schema_property_by_name(control.type, member.key.c_str(), &schema);
    if (!known)
      return fail_at(member, YL_FORM_INVALID_PROPERTY, "YLF7007", "property '%s' is not valid for %s",
                     member.key.c_str(), yl_form_control_type_name(control.type));
    const YLFJsonValue& value = *member.value;
    if (!value_fits(value, schema.value_type))
      return fail_at(value, YL_FORM_INVALID_PROPERTY, "YLF7007", "property '%s' of %s requires %s",
                     member.key.c_str(), control.id.c_str(), yl_form_property_type_name(schema.value_type));
    record->name = member.key;
    record->type = schema.value_type;
    record->line = member.line;
    record->column = member.column;
    switch (schema.value_type) {
      case YL_GUI_PROPERTY_STRING:
        return string_property(control, schema, value, record);
      case YL_GUI_PROPERTY_INTEGER:
        record->integer = value.integer;
        if (record->integer < 0 && listed(kUnsignedProperties, record->name))
          return fail_at(value, YL_FORM_INVALID_PROPERTY, "YLF7007", "property '%s' cannot be negative",
                         record->name.c_str());
        return true;
      case YL_GUI_PROPERTY_NUMBER:
        // An integer literal is converted here so that readers of a number property need look at
        // one field only. Integers above 2^53 in magnitude may be rounded.
        record->number = value.kind == YLF_JSON_INTEGER ? static_cast<double>(value.integer) : value.number;
        // Must precede the percentage test: a NaN compares false with both 20 and 100 and would
        // pass as in range.
        if (!std::isfinite(record->number))
          return fail_at(value, YL_FORM_INVALID_PROPERTY, "YLF7007", "property '%s' requires a finite number",
                         record->name.c_str());
        // Both ends are included: 20 and 100 pass, 19.5 does not.
        if ((record->name == "viewportWidth" || record->name == "viewportHeight") &&
            (record->number < 20 || record->number > 100))
          return fail_at(value, YL_FORM_INVALID_PROPERTY, "YLF7007",
                         "property '%s' must be between 20 and 100 percent", record->name.c_str());
        return true;
      default:
        // Only booleans arrive here, since value_fits has already refused any type outside the
        // four it knows.
        record->boolean = value.boolean;
        return true;
    }
  }

  // The records are collected in a local vector and handed to the control once every one has
  // passed. A missing table is valid and leaves the control with no properties.
  bool properties(const YLFJsonValue& object, size_t index) {
    const YLFJsonValue* table = ylf_json_object_get(&object, "properties");
    if (table == nullptr) return true;
    if (table->kind != YLF_JSON_OBJECT)
      return fail_at(*table, YL_FORM_SCHEMA_ERROR, "YLF7004", "control properties must be a JSON object");
    // The count is tested before the reserve below, so an oversized table costs no allocation
    // here.
    if (table->members.size() > limits_.max_properties)
      return fail_at(*table, YL_FORM_LIMIT_EXCEEDED, "YLF7010",
                     "control property count exceeds configured limit");
    std::vector<FormProperty> records;
    records.reserve(std::max<size_t>(8, table->members.size()));
    for (const YLFJsonMember& member : table->members) {
      FormProperty record;
      if (!property(form_->controls[index], member, &record)) return false;
      records.push_back(std::move(record));
    }
    // Gives the name order that the indexed accessors promise, whatever the order in the source.
    // The comparison is by byte, so "maxDate" comes before "minDate", and uppercase letters before
    // lowercase ones.
    std::sort(records.begin(), records.end(),
              [](const FormProperty& a, const FormProperty& b) { return a.name < b.name; });
    form_->controls[index].properties = std::move(records);
    return true;
  }

  /* Step 8: the Slider and DatePicker rules over the sorted properties. */
  bool value_rules(const YLFJsonValue& object, size_t index) {
    const FormControl& control = form_->controls[index];
    const YLFJsonValue* table = ylf_json_object_get(&object, "properties");
    // These rules span several properties, so no single value is at fault; the error points at the
    // properties table, or at the control itself when it has none.
    const YLFJsonValue& where = table != nullptr ? *table : object;
    if (control.type == YL_GUI_TYPE_SLIDER && !slider_rule_holds(control))
      return fail_at(
          where, YL_FORM_INVALID_PROPERTY, "YLF7007",
          "Slider '%s' requires signed 32-bit minimum <= value <= maximum, a positive step, and value = "
          "minimum + N * step",
          control.id.c_str());
    if (control.type == YL_GUI_TYPE_DATEPICKER && !date_range_holds(control))
      return fail_at(
          where, YL_FORM_INVALID_PROPERTY, "YLF7007",
          "DatePicker '%s' requires empty or YYYY-MM-DD dates (0001..9999), minDate <= value <= maxDate",
          control.id.c_str());
    return true;
  }

  // Accepts a plain string, which names the slot, or an object with "slot" and optional "module"
  // and "optional". Both forms end in the same identifier checks, so the short form is held to the
  // same naming rules.
  bool binding(const YLFJsonMember& member, FormEvent* record) {
    const YLFJsonValue& value = *member.value;
    const char* event = member.key.c_str();
    const YLFJsonValue* module = nullptr;
    const YLFJsonValue* slot = nullptr;
    if (value.kind == YLF_JSON_STRING) {
      slot = &value;
    } else if (value.kind == YLF_JSON_OBJECT) {
      // Unknown keys are refused first, so "slots" written for "slot" is reported by name and not
      // as a missing slot.
      for (const YLFJsonMember& key : value.members) {
        if (!listed(kBindingKeys, key.key))
          return fail_at(key, YL_FORM_SCHEMA_ERROR, "YLF7004", "unknown form key '%s'", key.key.c_str());
      }
      slot = ylf_json_object_get(&value, "slot");
      if (slot == nullptr || slot->kind != YLF_JSON_STRING)
        return fail_at(slot != nullptr ? *slot : value, YL_FORM_INVALID_EVENT, "YLF7008",
                       "extended event binding '%s' requires a string 'slot'", event);
      module = ylf_json_object_get(&value, "module");
      if (module != nullptr && module->kind != YLF_JSON_STRING)
        return fail_at(*module, YL_FORM_INVALID_EVENT, "YLF7008", "event binding module must be a string");
      const YLFJsonValue* optional = ylf_json_object_get(&value, "optional");
      if (optional != nullptr && optional->kind != YLF_JSON_BOOLEAN)
        return fail_at(*optional, YL_FORM_INVALID_EVENT, "YLF7008",
                       "event binding optional flag must be boolean");
      record->optional = optional != nullptr && optional->boolean;
    } else {
      return fail_at(value, YL_FORM_INVALID_EVENT, "YLF7008",
                     "event binding '%s' must be a slot name string or object", event);
    }
    // Up to here the module and slot were tested for their JSON kind alone; the naming rules
    // follow, and reject an empty or NUL-bearing name if the validators do.
    if (module != nullptr && !qualified_identifier(*module))
      return fail_at(*module, YL_FORM_INVALID_EVENT, "YLF7008",
                     "event binding module '%s' is not a valid Qarvi module name", module->string.c_str());
    if (!identifier(*slot))
      return fail_at(*slot, YL_FORM_INVALID_EVENT, "YLF7008",
                     "event slot '%s' is not a valid Qarvi identifier", slot->string.c_str());
    // A binding without a module falls back to the form's slotsModule, so every loaded event
    // carries a full module and routine pair. A bare "onSave" in a form whose slotsModule is
    // "app.slots" becomes module "app.slots", routine "onSave".
    record->slot_module = module != nullptr ? module->string : form_->slots_module;
    record->slot_routine = slot->string;
    return true;
  }

  // Works like `properties`: limit first, then a local vector, then a sort by name and a single
  // handover, so accessor indexes follow name order.
  bool events(const YLFJsonValue& object, size_t index) {
    const YLFJsonValue* table = ylf_json_object_get(&object, "events");
    if (table == nullptr) return true;
    if (table->kind != YLF_JSON_OBJECT)
      return fail_at(*table, YL_FORM_SCHEMA_ERROR, "YLF7004", "control events must be a JSON object");
    if (table->members.size() > limits_.max_event_bindings)
      return fail_at(*table, YL_FORM_LIMIT_EXCEEDED, "YLF7010",
                     "control event count exceeds configured limit");
    YLGuiControlType type = form_->controls[index].type;
    std::vector<FormEvent> records;
    records.reserve(std::max<size_t>(8, table->members.size()));
    for (const YLFJsonMember& member : table->members) {
      YLGuiEventKind id =
          member.key.find('\0') == std::string::npos ? yl_form_event_type_from_name(member.key.c_str()) : 0;
      // An event name that is unknown and one that exists but does not suit this control type give
      // the same error. The zero test comes first, so yl_form_event_allowed is not asked about an
      // unknown event.
      if (id == 0 || !yl_form_event_allowed(type, id))
        return fail_at(member, YL_FORM_INVALID_EVENT, "YLF7008", "event '%s' is not valid for %s",
                       member.key.c_str(), yl_form_control_type_name(type));
      FormEvent record;
      record.event_name = member.key;
      record.event_id = id;
      record.line = member.line;
      record.column = member.column;
      if (!binding(member, &record)) return false;
      records.push_back(std::move(record));
    }
    std::sort(records.begin(), records.end(),
              [](const FormEvent& a, const FormEvent& b) { return a.event_name < b.event_name; });
    form_->controls[index].events = std::move(records);
    return true;
  }

  bool children(const YLFJsonValue& object, uint32_t index, uint32_t depth) {
    const YLFJsonValue* list = ylf_json_object_get(&object, "children");
    if (list == nullptr) return true;
    if (list->kind != YLF_JSON_ARRAY)
      return fail_at(*list, YL_FORM_SCHEMA_ERROR, "YLF7004", "control children must be a JSON array");
    // An early refusal for one overlong array; the total is enforced in control_record. With a
    // limit of 100, a list of 101 fails here, while two lists of 60 both pass and the load stops
    // at the control that would be the 101st.
    if (list->elements.size() > limits_.max_controls)
      return fail_at(*list, YL_FORM_LIMIT_EXCEEDED, "YLF7010",
                     "child count exceeds configured control limit");
    for (const std::unique_ptr<YLFJsonValue>& child : list->elements) {
      if (!control(*child, index, depth + 1)) return false;
    }
    return true;
  }

  /* Load step 5: a subform names its host control, an ordinary window form names none. */
  bool form_kind_rule() {
    // Index 0 is the root because it is appended before anything else; this may run only after
    // `control` has succeeded.
    const FormControl& root = form_->controls[0];
    const FormProperty* kind = find_property(root, "formKind");
    const FormProperty* host = find_property(root, "hostControl");
    // A form without formKind counts as an ordinary window form, and so does any kind other than
    // "subform".
    bool subform = kind != nullptr && kind->text == "subform";
    bool has_host = host != nullptr && !host->text.empty();
    if (subform && !has_host) {
      yl_form_set_error(error_, YL_FORM_INVALID_PROPERTY, "YLF7007", 0, root.line, root.column,
                        "subform '%s' requires a non-empty hostControl property", form_->name.c_str());
      return false;
    }
    if (!subform && has_host) {
      yl_form_set_error(error_, YL_FORM_INVALID_PROPERTY, "YLF7007", 0, root.line, root.column,
                        "ordinary window form '%s' cannot declare hostControl '%s'", form_->name.c_str(),
                        host->text.c_str());
      return false;
    }
    return true;
  }

  // A copy of the limits the caller has already normalized; the steps compare against it without
  // checking it again.
  YLFormLimits limits_;
  YLFormError* error_;
  // Null until root_header has passed, and emptied again when `load` hands the form over, so a
  // loader serves a single load.
  std::unique_ptr<YLForm> form_;
};

}  // namespace
}  // namespace qarvi::forms

using namespace qarvi::forms;

extern "C" {

// Missing or empty text is valid and means that no date is set; callers that need a date must test
// for that themselves.
bool yl_form_date_valid(const char* text) {
  if (text == nullptr || text[0] == '\0') return true;
  // The length is tested first, so the fixed indexes used from here on lie inside the text.
  if (std::strlen(text) != 10 || text[4] != '-' || text[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  int year = two_digits(text) * 100 + two_digits(text + 2);
  int month = two_digits(text + 5);
  int day = two_digits(text + 8);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be in range before it indexes kDays below. Year 0000 is refused, which leaves
  // 0001 to 9999.
  if (year == 0 || month < 1 || month > 12) return false;
  // For "2023-02-29" the last day is 28 and the date is refused; for "2024-02-29" it is 29 and the
  // date passes.
  int last = kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  return day >= 1 && day <= last;
}

// Each date may be absent, and a comparison is made only when both of its sides are present. The
// bounds are compared with each other even when there is no value, and equal dates are allowed.
bool yl_form_date_range_valid(const char* value, const char* minimum, const char* maximum) {
  if (!yl_form_date_valid(value) || !yl_form_date_valid(minimum) || !yl_form_date_valid(maximum))
    return false;
  auto present = [](const char* text) { return text != nullptr && text[0] != '\0'; };
  // Text comparison gives date order because valid dates have a fixed width with leading zeros and
  // run from year to day: "0999-12-31" sorts before "1000-01-01". The validity checks above must
  // therefore come first.
  if (present(minimum) && present(maximum) && std::strcmp(minimum, maximum) > 0) return false;
  if (present(value) && present(minimum) && std::strcmp(value, minimum) < 0) return false;
  if (present(value) && present(maximum) && std::strcmp(value, maximum) > 0) return false;
  return true;
}

bool yl_form_slider_valid(int64_t minimum, int64_t maximum, int64_t value, int64_t step,
                          const char* orientation) {
  // The outer limits suffice: with minimum <= value <= maximum, tested next, all three fit in 32
  // bits. A minimum above the maximum needs no test of its own, since no value could satisfy both
  // bounds. The step must be positive before it is used as a divisor.
  if (minimum < INT32_MIN || maximum > INT32_MAX || step < 1 || step > INT32_MAX) return false;
  if (value < minimum || value > maximum) return false;
  // value - minimum lies in 0 .. 2^32 - 1 here, so the difference cannot overflow.
  if ((value - minimum) % step != 0) return false;
  // Steps count from the minimum, not from zero: minimum 10 with step 5 admits 25 (15 % 5 is 0),
  // but step 10 does not (15 % 10 is 5). The orientation must then match in exact lowercase.
  return orientation != nullptr &&
         (std::strcmp(orientation, "horizontal") == 0 || std::strcmp(orientation, "vertical") == 0);
}

// The checks run from cheap to costly: argument, limits, size, JSON syntax, then the form rules.
// The returned form belongs to the caller and is released with yl_form_free; it holds its own
// copies of the texts, so `origin` and `text` may go afterwards.
YLForm* yl_form_load_memory(const char* origin, const char* text, size_t length, const YLFormLimits* limits,
                            YLFormError* error) {
  // Any result of an earlier call is dropped on entry, so `error` must be an initialized record,
  // not raw memory.
  if (error != nullptr) yl_form_error_free(error);
  // A null text with length 0 is allowed and goes to the parser as an empty document.
  if (text == nullptr && length != 0) {
    yl_form_set_error(error, YL_FORM_INVALID_ARGUMENT, "YLF7001", 0, 0, 0, "form data is NULL");
    return nullptr;
  }
  YLFormLimits checked;
  if (!yl_form_normalize_limits(limits, &checked, error)) return nullptr;
  if (length > checked.max_input_bytes) {
    yl_form_set_error(error, YL_FORM_LIMIT_EXCEEDED, "YLF7010", 0, 0, 0,
                      "form input exceeds configured size limit");
    return nullptr;
  }
  std::unique_ptr<YLFJsonValue> root(
      ylf_json_parse(origin, text != nullptr ? text : "", length, &checked, error));
  if (root == nullptr) return nullptr;
  // Running out of memory while the model is built is turned into an error here, so that this
  // exception does not cross the C interface. The JSON tree and the partial form are released by
  // their owners on the way out.
  try {
    Loader loader(checked, error);
    return loader.load(origin, *root).release();
  } catch (const std::bad_alloc&) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "out of memory creating form");
    return nullptr;
  }
}

// The limits are normalized before the file is touched, so bad limits are reported without any
// reading. The path becomes the form's origin.
YLForm* yl_form_load_file(const char* path, const YLFormLimits* limits, YLFormError* error) {
  if (error != nullptr) yl_form_error_free(error);
  YLFormLimits checked;
  if (!yl_form_normalize_limits(limits, &checked, error)) return nullptr;
  size_t size = 0;
  char* text = yl_form_read_file(path, &size, &checked, error);
  if (text == nullptr) return nullptr;
  YLForm* form = yl_form_load_memory(path, text, size, &checked, error);
  // The buffer is freed whether or not the load succeeded; the form keeps no pointers into it.
  std::free(text);
  return form;
}

void yl_form_free(YLForm* form) {
  delete form;
}

// The text is borrowed from the form and ends with it; the same holds for the next two accessors.
const char* yl_form_origin(const YLForm* form) {
  return form != nullptr ? form->origin.c_str() : nullptr;
}
const char* yl_form_name(const YLForm* form) {
  return form != nullptr ? form->name.c_str() : nullptr;
}
const char* yl_form_slots_module(const YLForm* form) {
  return form != nullptr ? form->slots_module.c_str() : nullptr;
}
size_t yl_form_control_count(const YLForm* form) {
  return form != nullptr ? form->controls.size() : 0;
}
// Loading does not set this flag, so a true answer depends on a later binding step.
bool yl_form_slots_are_bound(const YLForm* form) {
  return form != nullptr && form->slots_bound;
}

// Indexes follow the table order, with 0 as the root. On a false return `info` is left untouched,
// so its old contents must not be read as an answer.
bool yl_form_control_at(const YLForm* form, size_t index, YLFormControlInfo* info) {
  if (form == nullptr || info == nullptr || index >= form->controls.size()) return false;
  fill_control_info(form->controls[index], info);
  return true;
}

// The index counts in name order, not source order. The control index is checked before it is used
// to reach the properties.
bool yl_form_property_at(const YLForm* form, size_t control_index, size_t property_index,
                         YLFormPropertyInfo* info) {
  if (form == nullptr || info == nullptr || control_index >= form->controls.size()) return false;
  const FormControl& control = form->controls[control_index];
  if (property_index >= control.properties.size()) return false;
  fill_property_info(control.properties[property_index], info);
  return true;
}

bool yl_form_event_at(const YLForm* form, size_t control_index, size_t event_index, YLFormEventInfo* info) {
  if (form == nullptr || info == nullptr || control_index >= form->controls.size()) return false;
  const FormControl& control = form->controls[control_index];
  if (event_index >= control.events.size()) return false;
  fill_event_info(control.events[event_index], info);
  return true;
}

// Ignores case just as the duplicate check does, so at most one control of a loaded form can
// match. The scan is linear.
bool yl_form_find_control(const YLForm* form, const char* id, YLFormControlInfo* info) {
  if (form == nullptr || id == nullptr || info == nullptr) return false;
  for (const FormControl& control : form->controls) {
    if (yl_ascii_iequal(control.id.c_str(), id)) {
      fill_control_info(control, info);
      return true;
    }
  }
  return false;
}

}  // extern "C"
