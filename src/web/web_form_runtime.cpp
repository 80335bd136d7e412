/*
 * Builds, describes and tears down the runtime of one form, and supplies the value and context
 * helpers that the variable code shares. Creation makes the control states first, then a bridge
 * map for each control, then the form map, which takes copies of those bridges. The session's
 * context is left while the event dispatcher is created and entered again to bring the widget
 * variables in step. Internal steps report through a Failure, which the C entry point turns into
 * the caller's error. Destruction takes down the dispatcher, then the values, then the runtime
 * itself.
 */
#include "web/web_form_runtime.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "forms/widget_kinds.h"
#include "gui/image_value.h"
#include "host/form_event_dispatcher.h"
#include "runtime/json.h"
#include "runtime/runtime.h"
#include "web/web_form_internal.h"
#include "web/web_form_protocol.h"
#include "web/web_form_state.h"

using yl_web_form::Control;
using yl_web_form::Failure;
using yl_web_form::OwnedValue;
using yl_web_form::Property;

namespace yl_web_form_detail {

// Builds the code from the status, so 9 gives "YLW8209" and 13 gives "YLW8213". A second call
// overwrites the first, which is why callers test for status 0 before they put in a general
// message.
void fail(Failure* failure, uint32_t status, const std::string& message) {
  char code[16];
  std::snprintf(code, sizeof code, "YLW82%02u", static_cast<unsigned>(status));
  failure->status = status;
  failure->code = code;
  failure->message = message;
}

// Falls back to the name of the status when the session left no text, so a message never ends
// empty after its colon.
std::string session_message(const YLVmSessionError& error, YLVmSessionStatus status) {
  return error.message != nullptr ? error.message : yl_vm_session_status_name(status);
}

// Takes printf arguments, which must match the format. Each line is flushed at once, so it is not
// held back in the stream's buffer.
void trace(const YLWebFormRuntime* runtime, const char* format, ...) {
  if (runtime->config.trace != 1) return;
  FILE* stream = runtime->config.trace_stream != nullptr ? runtime->config.trace_stream : stderr;
  std::fputs("[qarvi-web-form] ", stream);
  va_list args;
  va_start(args, format);
  std::vfprintf(stream, format, args);
  va_end(args);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Compares lengths first, so a mere prefix does not match. The casts to unsigned char are needed
// because tolower is undefined for negative char values.
bool equals_ignoring_case(const std::string& a, const char* b) {
  const size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// ---- Values ------------------------------------------------------------------------------------

YLValue* map_get(const YLValue* map, const char* key) {
  // A null or non-MAP argument gives nullptr, so lookups can be chained into the kind tests below.
  // The result points into the map and is not released by callers.
  if (map == nullptr || map->kind != YL_VALUE_MAP) return nullptr;
  YLValue name = yl_value_string(key);
  YLValue* found = yl_map_get(map, &name);
  yl_value_release(&name);
  return found;
}

// Callers hand over the value and do not release it afterwards, so a value that still has another
// owner must be copied first.
bool map_put(YLValue* map, const char* key, YLValue value) {
  return yl_map_set(map, yl_value_string(key), value);
}

// The three kind tests take nullptr as a wrong kind, so a missing map entry needs no test of its
// own.
bool is_integer(const YLValue* value) {
  return value != nullptr && value->kind == YL_VALUE_INTEGER;
}
bool is_string(const YLValue* value) {
  return value != nullptr && value->kind == YL_VALUE_STRING;
}
bool is_logical(const YLValue* value) {
  return value != nullptr && value->kind == YL_VALUE_LOGICAL;
}

// A wrong kind and an empty STRING both give "", so callers that must tell them apart test
// is_string first. The length is passed on, which keeps embedded NUL bytes.
std::string string_of(const YLValue* value) {
  return is_string(value) ? std::string(yl_value_string_data(value), yl_value_string_length(value)) : "";
}

// Matches the state name exactly, as in "selectedIndex", and not the bridge name "SelectedIndex".
Property* property_named(Control& control, const char* name) {
  for (Property& property : control.properties) {
    if (property.name == name) return &property;
  }
  return nullptr;
}

// Keeps SelectedIndex and SelectedValue as a pair. With three items, index 1 stores the second
// item's text, while 3 or -2 stores -1 and "".
bool combo_select_index(OwnedValue& bridge, int64_t index) {
  YLValue* map = bridge.get();
  const YLValue* items = map_get(map, "Items");
  const size_t count = items != nullptr && items->kind == YL_VALUE_ARRAY ? yl_array_count(items) : 0;
  if (index < 0 || static_cast<uint64_t>(index) >= count) index = -1;
  const YLValue* item = index >= 0 ? yl_array_at(items, static_cast<size_t>(index)) : nullptr;
  // Copied before the map is written, because the item is borrowed from that same map.
  const std::string text = string_of(item);
  return map_put(map, "SelectedIndex", yl_value_integer(index)) &&
         map_put(map, "SelectedValue", yl_value_string_n(text.data(), text.size()));
}

// The first equal item wins: in ["A", "B", "A"] the text "A" selects 0. Items that are not a
// STRING are passed over, since string_of would make them look like "".
bool combo_select_value(OwnedValue& bridge, const std::string& text) {
  const YLValue* items = map_get(bridge.get(), "Items");
  const size_t count = items != nullptr && items->kind == YL_VALUE_ARRAY ? yl_array_count(items) : 0;
  for (size_t i = 0; i < count; ++i) {
    const YLValue* item = yl_array_at(items, i);
    if (is_string(item) && string_of(item) == text)
      return combo_select_index(bridge, static_cast<int64_t>(i));
  }
  return combo_select_index(bridge, -1);
}

// ---- Creation ----------------------------------------------------------------------------------

// The marker slots and the value families read to tell the controls with extra bridge state apart.
static const char* control_kind_marker(YLGuiControlType type) {
  switch (type) {
    case YL_GUI_TYPE_COMBOBOX:
      return "ComboBox";
    case YL_GUI_TYPE_TABLEVIEW:
      return "TableView";
    case YL_GUI_TYPE_PROPERTYGRID:
      return "PropertyGrid";
    case YL_GUI_TYPE_GRAPH:
      return "Graph";
    default:
      return nullptr;
  }
}

static bool fill_bridge_map(YLWebFormRuntime* runtime, size_t index) {
  const Control& control = runtime->form.controls[index];
  YLValue map = yl_value_map();
  bool ok = map_put(&map, "Id", yl_value_string(control.id.c_str())) &&
            map_put(&map, "Type", yl_value_string(control.type_name.c_str()));
  for (const Property& property : control.properties) {
    ok = ok && map_put(&map, property.bridge_name.c_str(),
                       yl_web_form::property_normalize(property, property.value.get()));
  }
  const char* kind = control_kind_marker(control.type);
  if (kind != nullptr) ok = ok && map_put(&map, "__QarviControlKind", yl_value_string(kind));
  // Stored even after a failed step, so that the runtime owns the map and releases it with the
  // others.
  runtime->bridges[index].reset(map);
  // Waits until the loop has stored both Items and SelectedIndex, as the index can be checked
  // against the items only then.
  if (ok && control.type == YL_GUI_TYPE_COMBOBOX) {
    const YLValue* selected = map_get(runtime->bridges[index].get(), "SelectedIndex");
    ok = combo_select_index(runtime->bridges[index], is_integer(selected) ? selected->as.integer : -1);
  }
  return ok;
}

static bool fill_form_map(YLWebFormRuntime* runtime) {
  YLValue map = yl_value_map();
  // Both branches of the conditional yield a new string, and the reference keeps it alive until
  // the end of the function.
  const std::string& root = runtime->form.controls.empty() ? std::string() : runtime->form.controls[0].id;
  bool ok = map_put(&map, "Name", yl_value_string(runtime->form.name.c_str())) &&
            map_put(&map, "Id", yl_value_string(root.c_str())) &&
            map_put(&map, "Backend", yl_value_string("web")) &&
            map_put(&map, "Visible", yl_value_logical(true)) &&
            map_put(&map, "Closed", yl_value_logical(false)) &&
            map_put(&map, "CloseRequested", yl_value_logical(false)) &&
            map_put(&map, "FocusedControl", yl_value_string(""));
  for (size_t i = 0; ok && i < runtime->form.controls.size(); ++i) {
    ok = map_put(&map, runtime->form.controls[i].id.c_str(), yl_value_copy(*runtime->bridges[i].get()));
  }
  runtime->form_map.reset(map);
  return ok;
}

// A true result must be paired with one leave; after false the context was not entered and must
// not be left.
bool enter(const YLWebFormRuntime* runtime, Failure* failure) {
  const YLRuntimeStatus status = yl_execution_context_enter(yl_vm_session_context(runtime->session));
  if (status == YL_RUNTIME_OK) return true;
  fail(failure, 9, std::string("cannot enter web form runtime context: ") + yl_runtime_status_name(status));
  return false;
}

void leave(const YLWebFormRuntime* runtime) {
  yl_execution_context_leave(yl_vm_session_context(runtime->session));
}

// Releases every value of the runtime inside the session's context.
static void release_values(YLWebFormRuntime* runtime) {
  // The values are dropped even if the context cannot be entered, but it is left only after a
  // successful entry.
  const bool entered = yl_execution_context_enter(yl_vm_session_context(runtime->session)) == YL_RUNTIME_OK;
  runtime->form_map.reset(yl_value_null());
  runtime->bridges.clear();
  runtime->form.controls.clear();
  if (entered) leave(runtime);
}

static bool build_runtime(YLWebFormRuntime* runtime, const YLFormResource* resource, Failure* failure) {
  if (!enter(runtime, failure)) return false;
  bool ok = yl_web_form::build_form_state(resource, &runtime->form, failure);
  const size_t count = runtime->form.controls.size();
  runtime->bridges.resize(count);
  // Kind 0 marks a control without an automatic variable, and later loops skip it.
  runtime->variable_kinds.assign(count, 0);
  for (size_t i = 0; ok && i < count; ++i) {
    const Control& control = runtime->form.controls[i];
    yl_form_variable_kind_for_control(control.type, &runtime->variable_kinds[i], nullptr);
    runtime->binding_count += control.bindings.size();
    ok = fill_bridge_map(runtime, i);
  }
  ok = ok && fill_form_map(runtime);
  // A failed map step sets no message of its own, while build_form_state may have; the test keeps
  // the more exact one.
  if (!ok && failure->status == 0) fail(failure, 13, "cannot create web form property state");
  leave(runtime);
  if (!ok) return false;

  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  runtime->dispatcher = yl_form_event_dispatcher_create(runtime->session, resource, &error);
  if (runtime->dispatcher == nullptr) {
    // The text is copied into the failure before the session error that holds it is freed.
    fail(failure, 9,
         std::string("cannot create web form slot dispatcher: ") +
             (error.message != nullptr ? error.message : "binding error"));
    yl_vm_session_error_free(&error);
    return false;
  }
  yl_vm_session_error_free(&error);

  if (!enter(runtime, failure)) return false;
  ok = sync_variables(runtime, failure);
  leave(runtime);
  return ok;
}

}  // namespace yl_web_form_detail

using namespace yl_web_form_detail;

extern "C" {

uint32_t yl_web_form_abi_version(void) {
  return YL_WEB_FORM_ABI_VERSION;
}

// The upper 16 bits are the major number and the lower 16 the minor: 0x10002 passes, 0x10003 and
// 0x20000 do not.
bool yl_web_form_abi_is_compatible(uint32_t version) {
  return (version >> 16) == 1 && (version & 0xFFFFu) <= 2;
}

void yl_web_form_config_init(YLWebFormConfig* config) {
  if (config == nullptr) return;
  std::memset(config, 0, sizeof *config);
  config->struct_size = YL_WEB_FORM_CONFIG_STRUCT_SIZE;
  config->abi_version = YL_WEB_FORM_ABI_VERSION;
  config->max_patches = 4096;
}

YLWebFormRuntime* yl_web_form_runtime_create(YLVmSession* session, const YLFormResource* resource,
                                             const YLWebFormConfig* config, YLWebError* error) {
  if (error != nullptr) yl_web_error_init(error);
  if (session == nullptr || resource == nullptr) {
    yl_web_internal_error_set(error, YL_WEB_INVALID_ARGUMENT, "YLW8201",
                              "session and verified form resource are required");
    return nullptr;
  }
  YLWebFormConfig settings;
  yl_web_form_config_init(&settings);
  if (config != nullptr) {
    if (config->struct_size < YL_WEB_FORM_CONFIG_STRUCT_SIZE ||
        !yl_web_form_abi_is_compatible(config->abi_version) || config->max_patches == 0) {
      yl_web_internal_error_set(error, YL_WEB_ABI_MISMATCH, "YLW8202", "incompatible web form configuration");
      return nullptr;
    }
    // Fields are taken one by one, so a caller's larger struct is accepted and its extra bytes are
    // not read.
    settings.max_patches = config->max_patches;
    settings.trace = config->trace;
    settings.trace_stream = config->trace_stream;
  }
  auto* runtime = new YLWebFormRuntime;
  runtime->session = session;
  runtime->config = settings;
  Failure failure;
  if (!build_runtime(runtime, resource, &failure)) {
    if (failure.status == 0) fail(&failure, 13, "cannot initialize web form state");
    // The message goes through "%s", so a percent sign in a control id or a session text is not
    // read as a format.
    yl_web_internal_error_set(error, static_cast<YLWebStatus>(failure.status), failure.code.c_str(), "%s",
                              failure.message.c_str());
    yl_web_form_runtime_destroy(runtime);
    return nullptr;
  }
  trace(runtime, "created form %s with %zu controls and %llu bindings", runtime->form.name.c_str(),
        runtime->form.controls.size(), static_cast<unsigned long long>(runtime->binding_count));
  return runtime;
}

void yl_web_form_runtime_destroy(YLWebFormRuntime* runtime) {
  if (runtime == nullptr) return;
  yl_form_event_dispatcher_destroy(runtime->dispatcher);
  release_values(runtime);
  delete runtime;
}

bool yl_web_form_runtime_get_info(const YLWebFormRuntime* runtime, YLWebFormInfo* info) {
  if (runtime == nullptr || info == nullptr || info->struct_size < YL_WEB_FORM_INFO_STRUCT_SIZE) return false;
  // Saved before the clearing and put back after it. Only the known 72 bytes are cleared, so the
  // tail of a caller's larger struct stays as it was.
  const uint32_t size = info->struct_size;
  std::memset(info, 0, sizeof *info);
  info->struct_size = size;
  info->form_name = runtime->form.name.c_str();
  info->slots_module = runtime->form.slots_module.c_str();
  info->root_control_id = runtime->form.controls.empty() ? "" : runtime->form.controls[0].id.c_str();
  info->control_count = runtime->form.controls.size();
  info->binding_count = runtime->binding_count;
  info->messages_handled = runtime->messages_handled;
  info->events_dispatched = runtime->events_dispatched;
  info->initialized = runtime->initialized ? 1 : 0;
  info->closed = runtime->form.closed ? 1 : 0;
  return true;
}

bool yl_web_form_runtime_find_control(const YLWebFormRuntime* runtime, const char* id,
                                      YLGuiControlType* type) {
  if (type != nullptr) *type = 0;
  if (runtime == nullptr || id == nullptr || id[0] == '\0') return false;
  for (const Control& control : runtime->form.controls) {
    if (!equals_ignoring_case(control.id, id)) continue;
    if (type != nullptr) *type = control.type;
    return true;
  }
  return false;
}

bool yl_web_form_runtime_resolve_asset(YLWebFormRuntime* runtime, const char* path, YLWebAsset* asset) {
  static constexpr char kImagePrefix[] = "__qarvi/image/";
  if (asset != nullptr) std::memset(asset, 0, sizeof *asset);
  // Entering the context is the last condition, so a refusal by an earlier one leaves nothing to
  // undo. Past this test the path must reach the leave at the end.
  if (runtime == nullptr || path == nullptr || asset == nullptr ||
      std::strncmp(path, kImagePrefix, sizeof kImagePrefix - 1) != 0 ||
      yl_execution_context_enter(yl_vm_session_context(runtime->session)) != YL_RUNTIME_OK) {
    return false;
  }
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  bool found = false;
  for (size_t i = 0; !found && i < runtime->form.controls.size(); ++i) {
    if (runtime->variable_kinds[i] != YL_FORM_VARIABLE_IMAGE) continue;
    OwnedValue image;
    QarviImageAsset picture{};
    // A variable that cannot be read, or an IMAGE that does not serve the path, does not end the
    // search; the next Image control is asked.
    if (read_variable(runtime, i, &image, &error) != YL_VM_SESSION_OK ||
        !qarvi_image_asset_for_path(image.get(), path, &picture)) {
      continue;
    }
    asset->data = picture.data;
    asset->size = picture.size;
    asset->content_type = picture.mime_type;
    asset->cacheable = 0;
    found = true;
  }
  yl_vm_session_error_free(&error);
  leave(runtime);
  return found;
}

// Uses std::free, so a response has to come from malloc or its relatives and not from new.
void yl_web_form_response_free(char* response) {
  std::free(response);
}

}  // extern "C"
