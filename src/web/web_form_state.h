/* The server-side state of one form shown in the browser: a record per control of a verified compiled
 * form resource, with a property state for every schema property of the control's type (the schema's
 * default, replaced by the resource's own value) and the event bindings the page may raise. The message
 * protocol (web_form_protocol.h) reads this state to build its answers.
 *
 * Property values are held as values of the value layer: a list property ("items" of the list controls,
 * "columns" of a TableView) holds an ARRAY of STRING, every other property a STRING, INTEGER, NUMBER or
 * LOGICAL by its schema type. A state owns its values and releases them when destroyed. */
#ifndef QARVI_WEB_WEB_FORM_STATE_H
#define QARVI_WEB_WEB_FORM_STATE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "forms/form_resource.h"
#include "forms/gui_schema.h"
#include "runtime/value.h"

namespace yl_web_form {

inline constexpr uint32_t kNoParent = 0xFFFFFFFFu;

// An owned value, released at destruction.
class OwnedValue {
 public:
  OwnedValue() : value_(yl_value_null()) {}
  explicit OwnedValue(YLValue value) : value_(value) {}
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  OwnedValue(OwnedValue&& other) noexcept : value_(other.value_) { other.value_ = yl_value_null(); }
  OwnedValue& operator=(OwnedValue&& other) noexcept;
  ~OwnedValue() { yl_value_release(&value_); }
  const YLValue* get() const { return &value_; }
  YLValue* get() { return &value_; }
  // Replaces the held value with `value`, whose ownership passes in.
  void reset(YLValue value);

 private:
  YLValue value_;
};

struct Property {
  std::string name;         // the schema name, "selectedIndex"
  std::string bridge_name;  // the same with its first letter in upper case, "SelectedIndex"
  YLGuiPropertyType type = 0;
  uint32_t flags = 0;
  bool list = false;
  OwnedValue value;
};

struct EventBinding {
  std::string name;
  YLGuiEventKind id = 0;
  bool optional = false;
  bool resolved = false;
};

struct Control {
  uint32_t index = 0;
  uint32_t parent_index = kNoParent;
  std::string id;
  std::string type_name;
  YLGuiControlType type = 0;
  std::vector<Property> properties;
  std::vector<EventBinding> bindings;
};

struct FormState {
  std::string name;
  std::string slots_module;
  bool visible = true;
  bool closed = false;
  std::vector<Control> controls;
};

// A failure with the runtime's status, its code ("YLW82" and the status in two digits) and message.
struct Failure {
  uint32_t status = 0;
  std::string code;
  std::string message;
};

// Builds the state of every control of `resource` (verified, non-empty) into `form`; false with
// `failure` filled for a resource whose controls do not fit the schema.
bool build_form_state(const YLFormResource* resource, FormState* form, Failure* failure);

// The lines of a list property's text: split at line feeds, a carriage return before a line feed
// dropped, trailing white space cut, blank lines skipped; leading white space is cut too unless
// `keep_indent`, which keeps it as spaces (a tab counting as two).
std::vector<std::string> list_lines(std::string_view text, bool keep_indent);

// The property's value rule, and the value as the property stores it (an INTEGER given to a NUMBER
// property becomes a NUMBER). `normalize` expects an accepted value.
bool property_accepts(const Property& property, const YLValue* value);
YLValue property_normalize(const Property& property, const YLValue* value);

}  // namespace yl_web_form

#endif
