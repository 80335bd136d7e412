/*
 * Builds the JSON messages that carry a form's state to the page: an initial snapshot, a patch
 * answer and an error answer. The text is assembled by appending fragments to a string, while
 * names, ids and messages pass through the runtime's JSON encoder so that quotes and control
 * characters are escaped. Patches are encoded one at a time into a bounded list as they are added,
 * and the patch answer later joins the finished texts. An encoding failure or a full list is
 * reported through a Failure and a false return. The variables arrive already encoded and are
 * pasted in unchanged, so they must be one complete JSON value.
 */
#include "web/web_form_protocol.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/json.h"

namespace yl_web_form {

namespace {

constexpr YLGuiEventKind kTextChanged = 6;
constexpr uint32_t kTextChangedDebounceMs = 120;
constexpr uint32_t kHighFrequencyDebounceMs = 40;

const char* flag_text(bool flag) {
  return flag ? "true" : "false";
}

// Nothing is appended when encoding fails. The encoder hands over a malloc-style buffer, which is
// why it is released with free once copied.
bool append_value_json(std::string* out, const YLValue* value) {
  char* text = nullptr;
  if (!yl_json_encode_value(value, &text, nullptr)) return false;
  out->append(text);
  std::free(text);
  return true;
}

// A list of non-empty single-line texts: the page shows it as lines of one text.
bool is_plain_line_list(const YLValue* value) {
  // An empty list passes and is shown as an empty text. An item that is empty or holds a line
  // break is refused, because joined with its neighbours it could no longer be told apart:
  // ["a\nb"] and ["a","b"] would look the same.
  if (value->kind != YL_VALUE_ARRAY) return false;
  const size_t count = yl_array_count(value);
  for (size_t i = 0; i < count; ++i) {
    const YLValue* item = yl_array_at(value, i);
    if (item->kind != YL_VALUE_STRING) return false;
    std::string_view text(yl_value_string_data(item), yl_value_string_length(item));
    if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) return false;
  }
  return true;
}

void encoding_failure(Failure* failure, const char* message) {
  failure->status = 13;
  failure->code = "YLW8213";
  failure->message = message;
}

// The value the page shows for `property`: an Image's picture fields come from its IMAGE's snapshot
// (whose "source" is the asset path of a loaded picture) when the snapshot holds a value they accept.
const YLValue* shown_value(const Control& control, const Property& property, const YLValue* image) {
  // The result is borrowed from the snapshot or from the property, so the caller must not release
  // it and must use it while its owner is alive.
  if (control.type != YL_GUI_TYPE_IMAGE || image == nullptr || image->kind != YL_VALUE_MAP ||
      (property.name != "source" && property.name != "scaleMode" && property.name != "alternateText")) {
    return property.value.get();
  }
  YLValue key = yl_value_string_n(property.name.data(), property.name.size());
  const YLValue* shown = yl_map_get(image, &key);
  yl_value_release(&key);
  // A missing entry, or one the property does not accept, falls back to the property's own value.
  return shown != nullptr && property_accepts(property, shown) ? shown : property.value.get();
}

// On false, `out` already holds half an object, so the caller has to discard the whole text.
bool append_control(std::string* out, const Control& control, const YLValue* variables) {
  const YLValue* image = nullptr;
  // The snapshot is looked up by control id in the variables map; without a map, `image` stays
  // null and the Image shows its own properties.
  if (control.type == YL_GUI_TYPE_IMAGE && variables != nullptr && variables->kind == YL_VALUE_MAP) {
    YLValue key = yl_value_string_n(control.id.data(), control.id.size());
    image = yl_map_get(variables, &key);
    yl_value_release(&key);
  }
  char head[64];
  std::snprintf(head, sizeof head, "{\"index\":%u,\"parentIndex\":", control.index);
  out->append(head);
  if (control.parent_index == kNoParent) {
    out->append("null");
  } else {
    out->append(std::to_string(control.parent_index));
  }
  out->append(",\"id\":");
  append_json_string(out, control.id);
  out->append(",\"controlType\":");
  append_json_string(out, control.type_name);
  out->append(",\"properties\":{");
  // For this control type the page gets an empty "properties" object, while its events are still
  // listed.
  if (control.type != YL_GUI_TYPE_WEBSOCKETCLIENT) {
    bool first = true;
    for (const Property& property : control.properties) {
      if (!first) out->push_back(',');
      first = false;
      append_json_string(out, property.name);
      out->push_back(':');
      if (!append_browser_value(out, property, shown_value(control, property, image))) return false;
    }
  }
  out->append("},\"events\":[");
  for (size_t i = 0; i < control.bindings.size(); ++i) {
    if (i != 0) out->push_back(',');
    append_event_binding(out, control.type, control.bindings[i]);
  }
  out->append("]}");
  return true;
}

}  // namespace

bool PatchList::room(Failure* failure) const {
  // Checked before each add, so with a limit of 2 the third patch is refused and the first two
  // stay.
  if (texts_.size() < limit_) return true;
  failure->status = 7;
  failure->code = "YLW8207";
  failure->message = "web form patch limit exceeded";
  return false;
}

// The patch is built in a local string and stored only when complete, so a failed add leaves the
// list unchanged. It sends the property's own value, without the Image snapshot lookup used at
// initialization.
bool PatchList::add_property(const Control& control, const Property& property, Failure* failure) {
  if (!room(failure)) return false;
  std::string text = "{\"op\":\"set\",\"control\":";
  append_json_string(&text, control.id);
  text.append(",\"property\":");
  append_json_string(&text, property.name);
  text.append(",\"value\":");
  if (!append_browser_value(&text, property, property.value.get())) {
    encoding_failure(failure, "cannot encode web form patch response");
    return false;
  }
  text.push_back('}');
  texts_.push_back(std::move(text));
  return true;
}

bool PatchList::add_form_flag(std::string_view name, const YLValue* value, Failure* failure) {
  if (!room(failure)) return false;
  std::string text = "{\"op\":\"setForm\",\"property\":";
  append_json_string(&text, name);
  text.append(",\"value\":");
  if (!append_value_json(&text, value)) {
    encoding_failure(failure, "cannot encode web form patch response");
    return false;
  }
  text.push_back('}');
  texts_.push_back(std::move(text));
  return true;
}

void append_json_string(std::string* out, std::string_view text) {
  YLValue value = yl_value_string_n(text.data(), text.size());
  append_value_json(out, &value);  // a STRING always encodes
  yl_value_release(&value);
}

bool append_browser_value(std::string* out, const Property& property, const YLValue* value) {
  // ["a","b"] in a list property becomes the text "a\nb". Everything else, including a list with
  // an empty item, is sent as its ordinary JSON value.
  if (!property.list || !is_plain_line_list(value)) return append_value_json(out, value);
  std::string joined;
  const size_t count = yl_array_count(value);
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) joined.push_back('\n');
    const YLValue* item = yl_array_at(value, i);
    joined.append(yl_value_string_data(item), yl_value_string_length(item));
  }
  append_json_string(out, joined);
  return true;
}

void append_event_binding(std::string* out, YLGuiControlType type, const EventBinding& binding) {
  YLGuiEventInfo definition{};
  definition.struct_size = YL_GUI_EVENT_INFO_STRUCT_SIZE;
  // An event unknown to the schema is still written, but as not cancellable.
  const bool defined = yl_gui_schema_event_by_name(type, binding.name.c_str(), &definition);
  const bool cancellable = defined && (definition.flags & YL_GUI_EVENT_CANCELLABLE) != 0;
  uint32_t debounce_ms = 0;
  // Tested first, so a text change gets 120 ms even if the schema also flags it as high frequency.
  // Other events without that flag keep 0.
  if (binding.id == kTextChanged) {
    debounce_ms = kTextChangedDebounceMs;
  } else if (defined && (definition.flags & YL_GUI_EVENT_HIGH_FREQUENCY) != 0) {
    debounce_ms = kHighFrequencyDebounceMs;
  }
  out->append("{\"name\":");
  append_json_string(out, binding.name);
  out->append(",\"optional\":");
  out->append(flag_text(binding.optional));
  out->append(",\"resolved\":");
  out->append(flag_text(binding.resolved));
  out->append(",\"cancellable\":");
  out->append(flag_text(cancellable));
  char tail[64];
  // "latestOnly" follows from the delay: 40 gives true, 0 gives false.
  std::snprintf(tail, sizeof tail, ",\"debounceMs\":%u,\"latestOnly\":%s}", debounce_ms,
                flag_text(debounce_ms != 0));
  out->append(tail);
}

// `variables` is used only to find Image snapshots, while `variables_json` is what the page
// receives. `out` is assigned only on success, so a failure leaves its earlier content alone.
bool form_init_answer(const FormState& form, uint64_t sequence, std::string_view variables_json,
                      std::string* out, Failure* failure, const YLValue* variables) {
  std::string text;
  text.reserve(256);
  char head[96];
  // The fixed text and a 20-digit sequence take 79 characters plus the terminator, leaving 16 for
  // the bridge version; snprintf would cut a longer one and break the JSON.
  std::snprintf(head, sizeof head,
                "{\"type\":\"form.init\",\"bridge\":\"%s\",\"sequence\":%llu,\"form\":{\"name\":",
                kBridgeVersion, static_cast<unsigned long long>(sequence));
  text.append(head);
  append_json_string(&text, form.name);
  text.append(",\"slotsModule\":");
  append_json_string(&text, form.slots_module);
  text.append(",\"visible\":");
  text.append(flag_text(form.visible));
  text.append(",\"closed\":");
  text.append(flag_text(form.closed));
  text.append(",\"rootIndex\":0,\"controls\":[");
  for (size_t i = 0; i < form.controls.size(); ++i) {
    if (i != 0) text.push_back(',');
    if (!append_control(&text, form.controls[i], variables)) {
      encoding_failure(failure, "cannot encode web form initialization");
      return false;
    }
  }
  text.append("]},\"variables\":");
  text.append(variables_json);
  text.push_back('}');
  *out = std::move(text);
  return true;
}

std::string form_patch_answer(uint64_t sequence, const PatchFlags& flags, const PatchList& patches,
                              std::string_view variables_json) {
  char head[224];
  std::snprintf(
      head, sizeof head,
      "{\"type\":\"form.patch\",\"bridge\":\"%s\",\"sequence\":%llu,\"bindingFound\":%s,\"invoked\":%s,"
      "\"cancelled\":%s,\"closed\":%s,\"patches\":[",
      kBridgeVersion, static_cast<unsigned long long>(sequence), flag_text(flags.binding_found),
      flag_text(flags.invoked), flag_text(flags.cancelled), flag_text(flags.closed));
  std::string text = head;
  for (size_t i = 0; i < patches.texts().size(); ++i) {
    if (i != 0) text.push_back(',');
    // Each entry is already a complete JSON object, so it is joined without further escaping, in
    // the order it was added.
    text.append(patches.texts()[i]);
  }
  text.append("],\"variables\":");
  text.append(variables_json);
  text.push_back('}');
  return text;
}

std::string form_error_answer(uint64_t sequence, std::string_view code, std::string_view message) {
  char head[64];
  // The longest case is 32 characters, 20 digits and 8 more, or 61 bytes with the terminator. A
  // longer field name here needs a larger buffer.
  std::snprintf(head, sizeof head, "{\"type\":\"form.error\",\"sequence\":%llu,\"code\":",
                static_cast<unsigned long long>(sequence));
  std::string text = head;
  append_json_string(&text, code);
  text.append(",\"message\":");
  append_json_string(&text, message);
  text.push_back('}');
  return text;
}

}  // namespace yl_web_form
