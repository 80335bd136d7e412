/* The answers of the web form message protocol, built byte for byte as the page reads them: "form.init"
 * (the whole form), "form.patch" (the changes one message made) and "form.error" (a refused message).
 * Every text is JSON without white space; values are written with the value layer's JSON encoding, except
 * that a list property whose items are plain lines goes to the page as one text of lines. */
#ifndef QARVI_WEB_WEB_FORM_PROTOCOL_H
#define QARVI_WEB_WEB_FORM_PROTOCOL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/web_form_state.h"

namespace yl_web_form {

inline constexpr const char* kBridgeVersion = "1.0";

// The patches of one answer, at most `limit` of them.
class PatchList {
 public:
  explicit PatchList(uint64_t limit) : limit_(limit) {}
  // A "set" patch of a control property; false (nothing added) past the limit or for a value JSON
  // cannot encode, with `failure` filled.
  bool add_property(const Control& control, const Property& property, Failure* failure);
  // A "setForm" patch of "visible", "closed" or "focusedControl".
  bool add_form_flag(std::string_view name, const YLValue* value, Failure* failure);
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  bool room(Failure* failure) const;
  uint64_t limit_;
  std::vector<std::string> texts_;
};

struct PatchFlags {
  bool binding_found = false;
  bool invoked = false;
  bool cancelled = false;
  bool closed = false;
};

// Appends `text` as a JSON string.
void append_json_string(std::string* out, std::string_view text);
// Appends the value a property shows the page; false for a value JSON cannot encode.
bool append_browser_value(std::string* out, const Property& property, const YLValue* value);
// Appends the announcement of one event binding of a control of `type`.
void append_event_binding(std::string* out, YLGuiControlType type, const EventBinding& binding);

// "form.init" with `variables_json` (the variables MAP already encoded); false with `failure` filled
// when a property value cannot be encoded. An Image control whose entry in `variables` (the MAP itself,
// when given) is its IMAGE's snapshot shows the snapshot's source, scale mode and alternate text.
bool form_init_answer(const FormState& form, uint64_t sequence, std::string_view variables_json,
                      std::string* out, Failure* failure, const YLValue* variables = nullptr);
std::string form_patch_answer(uint64_t sequence, const PatchFlags& flags, const PatchList& patches,
                              std::string_view variables_json);
std::string form_error_answer(uint64_t sequence, std::string_view code, std::string_view message);

}  // namespace yl_web_form

#endif
