// The web-gui runner's forms and callbacks: the form table opened from the bundle, the page's messages
// routed to a form runtime or to the raw bridge routine, the form actions slots queue, and the assets.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "containers/archive.h"
#include "runtime/json.h"
#include "runtime/platform.h"
#include "runtime/value.h"
#include "web/web_bundle_runner_internal.h"
#include "web/web_form_protocol.h"
#include "web/web_host_internal.h"

namespace yl_web_runner {

namespace {

// Answers for the application while the web host runs: page messages, asset requests and the form
// actions that program code asks for. open_forms fills the form table once before the host starts,
// and the table keeps its size from then on, so pointers into it and the main_form index stay
// valid. web_bundle_message_handler sends a message to a form runtime or, in an application
// without forms, to the bridge routine. Actions requested meanwhile are queued by
// web_bundle_host_action, joined to the form's answer and then cleared.
constexpr std::string_view kFormPrefix = "resources/web/forms/";
constexpr std::string_view kWebPrefix = "resources/web/";

using qarvi::web::iequal;

std::string json_string(std::string_view text) {
  std::string out;
  yl_web_form::append_json_string(&out, text);
  return out;
}

// The bytes of the resource entry whose path is exactly `path`; false when there is none, or when its
// data is missing while its size is not 0.
bool find_resource(const YLBundle* bundle, std::string_view path, const uint8_t** data, uint64_t* size) {
  // A linear search in which the first entry with the path decides, even when its data turns out
  // to be missing.
  for (size_t i = 0; i < yl_bundle_entry_count(bundle); ++i) {
    YLBundleEntryInfo info;
    if (!yl_bundle_entry_at(bundle, i, &info) || info.kind != YL_ARCHIVE_ENTRY_RESOURCE ||
        info.path == nullptr || path != info.path)
      continue;
    *data = yl_bundle_entry_data(bundle, i, size);
    // An empty resource may have a null data pointer and still counts as found, so callers must go
    // by the size.
    return *data != nullptr || *size == 0;
  }
  return false;
}

// The root control's STRING property `name` (matched exactly), or "".
std::string root_text(const YLFormResource* resource, const char* name) {
  YLFormControlInfo root;
  // Control 0 is taken as the root. A form without controls has no properties to offer.
  if (!yl_form_resource_control_at(resource, 0, &root)) return "";
  for (size_t i = 0; i < root.property_count; ++i) {
    YLFormPropertyInfo property;
    // The first property of that name ends the search: with another type or without text it yields
    // "" and later ones are not looked at.
    if (yl_form_resource_property_at(resource, 0, i, &property) && std::strcmp(property.name, name) == 0)
      return property.value_type == YL_GUI_PROPERTY_STRING && property.text != nullptr ? property.text : "";
  }
  return "";
}

// Opens the entry's resource the first time; then (and every later time) a new form runtime over it.
YLWebStatus create_form_runtime(YLWebRunner* runner, YLWebFormEntry* entry, YLWebError* error) {
  // Opening and reading the names happens once per entry. A later call, made to revive a closed
  // form, skips this block and reuses the resource.
  if (entry->resource == nullptr) {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    if (!find_resource(runner->bundle, entry->bundle_path, &data, &size))
      return fail(error, YL_WEB_BUNDLE_ERROR, "web form resource '%s' is missing",
                  entry->bundle_path.c_str());
    YLFormError form_error;
    yl_form_error_init(&form_error);
    YLFormResource* resource = yl_form_resource_open_memory(entry->bundle_path.c_str(), data,
                                                            static_cast<size_t>(size), nullptr, &form_error);
    // An opened resource that fails verification is closed and treated like one that did not open,
    // so both cases share the report below.
    if (resource != nullptr && !yl_form_resource_verify(resource, &form_error)) {
      yl_form_resource_close(resource);
      resource = nullptr;
    }
    if (resource == nullptr)
      fail(error, YL_WEB_BUNDLE_ERROR, "cannot open web form '%s': %s", entry->bundle_path.c_str(),
           message_or(form_error.message, "invalid form resource"));
    // Frees the message only after fail has formatted it, which is why the null test is repeated.
    yl_form_error_free(&form_error);
    if (resource == nullptr) return YL_WEB_BUNDLE_ERROR;
    // Stored only once verified, so a non-null resource in an entry is one whose names have been
    // read as well.
    entry->resource = resource;
    entry->name = yl_form_resource_name(resource);
    entry->form_kind = root_text(resource, "formKind");
    // A form that states no kind is a window, which check_subforms then forbids to name a host
    // control.
    if (entry->form_kind.empty()) entry->form_kind = "window";
    entry->host_control = root_text(resource, "hostControl");
  }
  // The new runtime is made before the old one is destroyed. If that fails, the entry keeps the
  // runtime it had instead of a dangling pointer.
  YLWebFormRuntime* runtime =
      yl_web_form_runtime_create(runner->session, entry->resource, &runner->form_config, error);
  if (runtime == nullptr) return static_cast<YLWebStatus>(error->status);
  yl_web_form_runtime_destroy(entry->runtime);
  entry->runtime = runtime;
  return YL_WEB_OK;
}

// Returns the first match, or null. open_forms refuses names that iequal takes for the same, so a
// complete table holds one match at most. The pointer leads into the vector and holds as long as
// the table does not grow.
YLWebFormEntry* form_named(YLWebRunner* runner, std::string_view name) {
  for (YLWebFormEntry& form : runner->forms) {
    if (iequal(form.name, name)) return &form;
  }
  return nullptr;
}

// The subform rules: a subform names a SubFormHost control of the main form, no other form names one.
YLWebStatus check_subforms(YLWebRunner* runner, YLWebError* error) {
  // Needs main_form to be set and the main form's runtime to exist, because host controls are
  // looked up there.
  const YLWebFormEntry& main = runner->forms[runner->main_form];
  for (const YLWebFormEntry& form : runner->forms) {
    const bool subform = iequal(form.form_kind, "subform");
    if (!subform) {
      if (!form.host_control.empty())
        return fail(error, YL_WEB_BUNDLE_ERROR,
                    "web form '%s' specifies hostControl '%s' but is not a subform", form.name.c_str(),
                    form.host_control.c_str());
      continue;
    }
    YLGuiControlType type = 0;
    // The empty name is tested first, and `type` is compared only after the lookup succeeded.
    if (form.host_control.empty() ||
        !yl_web_form_runtime_find_control(main.runtime, form.host_control.c_str(), &type) ||
        type != YL_GUI_TYPE_SUBFORMHOST)
      return fail(error, YL_WEB_BUNDLE_ERROR,
                  "subform '%s' requires SubFormHost control '%s' in main form '%s'",
                  form.name.empty() ? "<unknown>" : form.name.c_str(),
                  form.host_control.empty() ? "<missing>" : form.host_control.c_str(),
                  main.name.empty() ? "<unknown>" : main.name.c_str());
  }
  return YL_WEB_OK;
}

// ---- Answers ---------------------------------------------------------------------------------------

// Hands `text` to the host as a heap copy; false when memory runs out.
bool give(const std::string& text, char** response, size_t* response_length) {
  // One extra byte carries the NUL, which the reported length leaves out: an answer of 5
  // characters takes 6 bytes and reports 5.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  *response = copy;
  *response_length = text.size();
  return true;
}

// An error in the form protocol's own shape. It travels as an ordinary answer, with the sequence
// of the message it belongs to, while the handler still returns YL_WEB_OK.
std::string form_error(uint64_t sequence, const char* code, const std::string& message) {
  return "{\"type\":\"form.error\",\"sequence\":" + std::to_string(sequence) +
         ",\"code\":" + json_string(code) + ",\"message\":" + json_string(message) + "}";
}

std::string action_text(const YLWebRunner& runner, const YLWebFormAction& action) {
  // Actions count from 1 and the name tables from 0: action 2 gives index 1, which is "hideForm"
  // or "hideSubform".
  const size_t which = action.action - 1;  // show, hide, close
  // Here the target is a control of the main form; below it is the name of a form.
  if (action.subform) {
    constexpr const char* kOps[] = {"showSubform", "hideSubform", "disposeSubform"};
    return std::string("{\"op\":\"") + kOps[which] + "\",\"control\":" + json_string(action.target) + "}";
  }
  constexpr const char* kOps[] = {"showForm", "hideForm", "closeForm"};
  std::string text = std::string("{\"op\":\"") + kOps[which] + "\",\"form\":" + json_string(action.target);
  for (const YLWebFormEntry& form : runner.forms) {
    // An exact comparison is enough, since web_bundle_host_action queued the form's own spelling
    // of its name. The page also learns the host control of a form that is a subform.
    if (form.name == action.target && iequal(form.form_kind, "subform")) {
      text += ",\"formKind\":" + json_string(form.form_kind) +
              ",\"hostControl\":" + json_string(form.host_control);
      break;
    }
  }
  return text + "}";
}

// The form runtime's answer with the queued actions before its final "}".
std::string with_actions(const YLWebRunner& runner, std::string answer) {
  // Splicing works on the text, so the answer must be an object that ends in "}". Anything else is
  // returned as it came, without the actions. {"a":1} with one action becomes
  // {"a":1,"actions":[...]}.
  if (answer.empty() || answer.back() != '}' || runner.actions.empty()) return answer;
  answer.pop_back();
  answer += ",\"actions\":[";
  for (size_t i = 0; i < runner.actions.size(); ++i) {
    if (i > 0) answer += ",";
    answer += action_text(runner, runner.actions[i]);
  }
  return answer + "]}";
}

// What the runner reads of a page message to route it.
struct Routing {
  bool well_formed = false;
  uint64_t sequence = 0;
  std::string type;
  std::string form;
};

// Reads the routing members and leaves the rest of the message to the form runtime. Call it
// between enter_session and leave_session, as it creates runtime values. Text that does not decode
// gives the defaults: not well formed, sequence 0.
Routing read_routing(const char* message, size_t length) {
  Routing routing;
  const std::string text(message, length);
  // The decoder reads up to the first NUL byte: a message that holds one is not the JSON it would read.
  YLValue decoded = yl_value_null();
  if (text.find('\0') != std::string::npos || !yl_json_decode_value(text.c_str(), &decoded, nullptr))
    return routing;
  // The result points into `decoded`, so its text has to be copied before the release at the end.
  // A missing member is null.
  auto member = [&decoded](const char* key) -> const YLValue* {
    YLValue name = yl_value_string(key);
    const YLValue* found = yl_map_get(&decoded, &name);
    yl_value_release(&name);
    return found;
  };
  auto text_of = [](const YLValue* value) {
    return std::string(yl_value_string_data(value), yl_value_string_length(value));
  };
  if (decoded.kind == YL_VALUE_MAP) {
    // `sequence` may be missing and then counts as 0, but a negative or non-integer one makes the
    // message malformed. A valid one is kept even when `type` is bad, so the error answer can
    // still carry it.
    const YLValue* sequence = member("sequence");
    const YLValue* type = member("type");
    const YLValue* form = member("form");
    const bool sequence_ok =
        sequence == nullptr || (sequence->kind == YL_VALUE_INTEGER && sequence->as.integer >= 0);
    if (sequence_ok && sequence != nullptr) routing.sequence = static_cast<uint64_t>(sequence->as.integer);
    routing.well_formed = sequence_ok && type != nullptr && type->kind == YL_VALUE_STRING;
    if (routing.well_formed) routing.type = text_of(type);
    // A `form` that is not a string is treated like a missing one, and the message goes to the
    // main form.
    if (form != nullptr && form->kind == YL_VALUE_STRING) routing.form = text_of(form);
  }
  yl_value_release(&decoded);
  return routing;
}

// Each successful call needs one leave_session. After a failure there is nothing to leave.
YLWebStatus enter_session(const YLWebRunner* runner, YLWebError* error) {
  const YLRuntimeStatus entered = yl_execution_context_enter(yl_vm_session_context(runner->session));
  if (entered == YL_RUNTIME_OK) return YL_WEB_OK;
  return fail(error, YL_WEB_BRIDGE_ERROR, "cannot enter Qarvi web session context: %s",
              yl_runtime_status_name(entered));
}

void leave_session(const YLWebRunner* runner) {
  yl_execution_context_leave(yl_vm_session_context(runner->session));
}

// Routes one message to its form. Malformed messages and unknown forms are answered with a
// form.error text and YL_WEB_OK; another status means the runner itself could not go on. In that
// case no response is set.
YLWebStatus answer_form_message(YLWebRunner* runner, const char* message, size_t length, char** response,
                                size_t* response_length, YLWebError* error) {
  YLWebStatus status = enter_session(runner, error);
  if (status != YL_WEB_OK) return status;
  const Routing routing = read_routing(message, length);
  // Left as soon as the routing is read, before the form runtime handles the message.
  leave_session(runner);
  std::string answer;
  if (!routing.well_formed) {
    answer = form_error(routing.sequence, "YLW8206", "malformed web form routing message");
  } else {
    YLWebFormEntry* form =
        routing.form.empty() ? &runner->forms[runner->main_form] : form_named(runner, routing.form);
    if (form == nullptr)
      answer = form_error(routing.sequence, "YLW8211",
                          "form '" + routing.form + "' is not part of this application");
    // Only these two types revive a closed form, by giving it a new runtime that then handles this
    // same message. Other messages go to the closed runtime as it is.
    if (form != nullptr &&
        (iequal(routing.type, "form.initialize") || iequal(routing.type, "form.snapshot"))) {
      YLWebFormInfo info{};
      info.struct_size = YL_WEB_FORM_INFO_STRUCT_SIZE;
      if (yl_web_form_runtime_get_info(form->runtime, &info) && info.closed != 0) {
        status = create_form_runtime(runner, form, error);
        if (status != YL_WEB_OK) return status;
      }
    }
    if (form != nullptr) {
      char* text = nullptr;
      size_t text_length = 0;
      status = yl_web_form_runtime_handle_message(form->runtime, message, length, &text, &text_length, error);
      if (status != YL_WEB_OK) return status;
      // Copied before the runtime's text is freed. The actions are added after the call because
      // handling the message is what queues them.
      answer.assign(text, text_length);
      yl_web_form_response_free(text);
      answer = with_actions(*runner, std::move(answer));
    }
  }
  if (!give(answer, response, response_length))
    return fail(error, YL_WEB_INTERNAL_ERROR, "cannot allocate web form answer");
  return YL_WEB_OK;
}

// The bridge's answer for a failed call: its code and the best message there is.
std::string bridge_error(const YLVmSessionError& session_error, const YLValue* result) {
  // The session's message comes first, then the text of an error value, then a fixed sentence, so
  // the page does not get an empty message.
  std::string message;
  if (session_error.message != nullptr && session_error.message[0] != '\0') {
    message = session_error.message;
  } else if (result->kind == YL_VALUE_ERROR) {
    char* text = yl_value_to_string(result);
    if (text != nullptr) message = text;
    yl_value_string_free(text);
  }
  if (message.empty()) message = "Qarvi web bridge runtime error";
  return std::string("{\"type\":\"error\",\"code\":") +
         json_string(message_or(session_error.code, "YLW8009")) + ",\"message\":" + json_string(message) +
         "}";
}

// Passes the raw message to the bridge routine as its one argument. A routine that fails is still
// answered, with the JSON of bridge_error and YL_WEB_OK. The context is entered for making the
// argument, left for the call, and entered again for the result.
YLWebStatus answer_bridge_message(YLWebRunner* runner, const char* message, size_t length, char** response,
                                  size_t* response_length, YLWebError* error) {
  YLWebStatus status = enter_session(runner, error);
  if (status != YL_WEB_OK) return status;
  // Built with the explicit length, so the message needs no closing NUL.
  YLValue argument = yl_value_string_n(message, length);
  leave_session(runner);
  if (argument.kind != YL_VALUE_STRING)
    return fail(error, YL_WEB_INTERNAL_ERROR, "cannot create Qarvi web message value");
  YLVmSessionError session_error;
  yl_vm_session_error_init(&session_error);
  YLVmExecutionResult result{};
  yl_vm_callback_invoke(&result, runner->bridge, &argument, 1, &session_error);
  // Converting the result and releasing both values happens inside the context again.
  status = enter_session(runner, error);
  if (status == YL_WEB_OK) {
    std::string answer;
    bool converted = true;
    if (result.success) {
      // Null means that the conversion failed and is reported as such, whereas an empty text is a
      // valid answer.
      char* text = yl_value_to_string(&result.value);
      converted = text != nullptr;
      if (converted) answer = text;
      yl_value_string_free(text);
    } else {
      answer = bridge_error(session_error, &result.value);
    }
    if (!converted) {
      status = fail(error, YL_WEB_INTERNAL_ERROR, "cannot convert Qarvi bridge result to text");
    } else if (!give(answer, response, response_length)) {
      status = fail(error, YL_WEB_INTERNAL_ERROR, "cannot allocate Qarvi web message");
    }
    yl_value_release(&argument);
    yl_vm_execution_result_free(&result);
    leave_session(runner);
  }
  // Comes last because bridge_error still reads the code and the message from this record.
  yl_vm_session_error_free(&session_error);
  return status;
}

}  // namespace

// Frees the forms of a runner whose table was not emptied. After clean_up the table is empty and
// the loop has nothing to do.
YLWebRunner::~YLWebRunner() {
  for (YLWebFormEntry& form : forms) {
    yl_web_form_runtime_destroy(form.runtime);
    yl_form_resource_close(form.resource);
  }
}

// 25 is the length of the prefix, 20, plus that of a suffix, 5. The size must exceed it, so
// "resources/web/forms/.qres" is refused and "resources/web/forms/a.qres" accepted.
bool is_compiled_form_path(const char* path) {
  if (path == nullptr) return false;
  const std::string_view text = path;
  return text.starts_with(kFormPrefix) && text.size() > 25 &&
         (text.ends_with(".qres") || text.ends_with(".yres"));
}

// Expects the runner's bundle, session and form configuration to be set. On a failure the forms
// opened so far stay in the table, where clean_up finds and frees them.
YLWebStatus open_forms(YLWebRunner* runner, YLWebError* error) {
  for (size_t i = 0; i < yl_bundle_entry_count(runner->bundle); ++i) {
    YLBundleEntryInfo info;
    if (yl_bundle_entry_at(runner->bundle, i, &info) && info.kind == YL_ARCHIVE_ENTRY_RESOURCE &&
        is_compiled_form_path(info.path)) {
      // All paths are gathered before the first form is opened, so the table no longer grows while
      // references to its entries are in use.
      runner->forms.emplace_back();
      runner->forms.back().bundle_path = info.path;
    }
  }
  if (runner->forms.empty())
    return fail(error, YL_WEB_BUNDLE_ERROR, "web form application contains no compiled forms");
  for (size_t i = 0; i < runner->forms.size(); ++i) {
    YLWebFormEntry& form = runner->forms[i];
    const YLWebStatus status = create_form_runtime(runner, &form, error);
    if (status != YL_WEB_OK) return status;
    // Each new form is compared with those before it, the third with the first two, because a name
    // is known only once the resource is open.
    for (size_t j = 0; j < i; ++j) {
      if (iequal(runner->forms[j].name, form.name))
        return fail(error, YL_WEB_BUNDLE_ERROR, "duplicate web form name '%s'", form.name.c_str());
    }
  }
  const char* main_name = yl_bundle_web_main_form(runner->bundle);
  const YLWebFormEntry* main = form_named(runner, main_name);
  if (main == nullptr)
    return fail(error, YL_WEB_BUNDLE_ERROR, "web main form '%s' is not present in the bundle", main_name);
  // The index is kept rather than the pointer; subtracting the start of the table gives it. It
  // must be set before check_subforms.
  runner->main_form = static_cast<size_t>(main - runner->forms.data());
  // Subforms need a host control in the main form, so the main form cannot be one itself.
  if (iequal(main->form_kind, "subform"))
    return fail(error, YL_WEB_BUNDLE_ERROR, "web main form '%s' cannot be an embedded subform",
                main->name.empty() ? "<unknown>" : main->name.c_str());
  return check_subforms(runner, error);
}

bool web_bundle_asset_provider(void* user_data, const char* path, YLWebAsset* asset) {
  const auto* runner = static_cast<const YLWebRunner*>(user_data);
  if (runner == nullptr || path == nullptr || asset == nullptr) return false;
  // A picture an Image control's variable holds now comes before the bundle's own files.
  for (const YLWebFormEntry& form : runner->forms) {
    if (yl_web_form_runtime_resolve_asset(form.runtime, path, asset)) return true;
  }
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  // `path` is relative to the web folder: "app.js" looks up "resources/web/app.js".
  if (!find_resource(runner->bundle, std::string(kWebPrefix) + path, &data, &size)) return false;
  // Borrowed from the bundle, not copied; the bundle stays open for the whole run.
  asset->data = data;
  asset->size = static_cast<size_t>(size);
  asset->content_type = nullptr;
  asset->cacheable = 0;
  return true;
}

YLWebStatus web_bundle_message_handler(void* user_data, const char* message, size_t length, char** response,
                                       size_t* response_length, YLWebError* error) {
  // Cleared before anything can fail, so a caller that gets an error finds no stale pointer.
  if (response != nullptr) *response = nullptr;
  if (response_length != nullptr) *response_length = 0;
  auto* runner = static_cast<YLWebRunner*>(user_data);
  if (runner == nullptr || runner->session == nullptr || message == nullptr || response == nullptr ||
      response_length == nullptr) {
    yl_web_internal_error_set(error, YL_WEB_INVALID_ARGUMENT, "YLW8001",
                              "invalid Qarvi web bridge invocation");
    return YL_WEB_INVALID_ARGUMENT;
  }
  // The steps below report through one record; a caller without one gets only the status.
  YLWebError dropped;
  yl_web_error_init(&dropped);
  YLWebError* record = error != nullptr ? error : &dropped;
  YLWebStatus status = YL_WEB_OK;
  // Forms take precedence: an application that has both forms and a bridge routine does not reach
  // the bridge from here.
  if (runner->forms.empty()) {
    status = answer_bridge_message(runner, message, length, response, response_length, record);
  } else {
    status = answer_form_message(runner, message, length, response, response_length, record);
    // Cleared whatever the outcome, so actions from a message that failed are not attached to the
    // answer to the next one.
    runner->actions.clear();
  }
  yl_web_error_free(&dropped);
  return status;
}

// Queues an action for the page and changes nothing in the forms itself. A refusal returns a
// status and, if there is a reply buffer, the reason, cut to the buffer's size.
YLRuntimeStatus web_bundle_host_action(YLExecutionContext*, YLHostAction action, const char* target,
                                       void* user_data, char* reply, size_t reply_size) {
  auto* runner = static_cast<YLWebRunner*>(user_data);
  auto refuse = [&](YLRuntimeStatus status, const std::string& message) {
    if (reply != nullptr && reply_size > 0) std::snprintf(reply, reply_size, "%s", message.c_str());
    return status;
  };
  if (runner == nullptr || target == nullptr || target[0] == '\0' || runner->forms.empty())
    return refuse(YL_RUNTIME_NOT_FOUND, "form or subform target is empty");
  YLWebFormAction queued;
  queued.action = action;
  // Form names are tried first, so a form hides a control of the same name. The form's own
  // spelling is queued, which action_text later compares exactly.
  if (const YLWebFormEntry* form = form_named(runner, target)) {
    queued.target = form->name;
  } else {
    // A target that is no form must be a control of the main form with the type tested below.
    // Controls of other forms are not searched.
    YLGuiControlType type = 0;
    if (!yl_web_form_runtime_find_control(runner->forms[runner->main_form].runtime, target, &type) ||
        type != YL_GUI_TYPE_SUBFORM)
      return refuse(YL_RUNTIME_NOT_FOUND,
                    std::string("form or subform '") + target + "' is not part of this application");
    queued.target = target;
    queued.subform = true;
  }
  // Bounds the queue and comes before the search for repeats, so a full queue refuses a repeat
  // too.
  if (runner->actions.size() >= kMaxActions)
    return refuse(YL_RUNTIME_BUSY, "too many form actions in one slot invocation");
  // An action already queued for the same target reports success without being added again.
  for (const YLWebFormAction& earlier : runner->actions) {
    if (earlier.action == queued.action && earlier.subform == queued.subform &&
        iequal(earlier.target, queued.target))
      return YL_RUNTIME_OK;
  }
  runner->actions.push_back(std::move(queued));
  return YL_RUNTIME_OK;
}

}  // namespace yl_web_runner
