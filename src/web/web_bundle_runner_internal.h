/* The state of the web-gui application runner shared by the run itself (web_bundle_runner.cpp) and the
 * callbacks it hands the web host and the execution context (web_bundle_runner_forms.cpp): the form
 * table, the form actions a slot queued, and the raw bridge routine. */
#ifndef QARVI_WEB_WEB_BUNDLE_RUNNER_INTERNAL_H
#define QARVI_WEB_WEB_BUNDLE_RUNNER_INTERNAL_H

#include <cstddef>
#include <string>
#include <vector>

#include "containers/bundle.h"
#include "forms/form_resource.h"
#include "host/vm_callback.h"
#include "host/vm_session.h"
#include "runtime/runtime.h"
#include "web/web_form_runtime.h"
#include "web/web_host.h"

namespace yl_web_runner {

inline constexpr size_t kMaxActions = 32;

// One compiled web form of the bundle: where it came from, what its root says of it, its opened resource
// and the runtime that serves it to the page.
struct YLWebFormEntry {
  std::string name;
  std::string bundle_path;
  std::string form_kind;     // the root's "formKind", "window" when missing or empty
  std::string host_control;  // the root's "hostControl", "" when missing
  YLFormResource* resource = nullptr;
  YLWebFormRuntime* runtime = nullptr;
};

// A show, hide or close a slot asked for, sent to the page with the answer of the message that ran it.
struct YLWebFormAction {
  YLHostAction action = 0;
  std::string target;
  bool subform = false;
};

struct YLWebRunner {
  const YLBundle* bundle = nullptr;
  YLVmSession* session = nullptr;
  YLVmCallback* bridge = nullptr;
  YLWebFormConfig form_config{};
  std::vector<YLWebFormEntry> forms;  // in bundle order
  size_t main_form = 0;
  std::vector<YLWebFormAction> actions;  // at most kMaxActions

  YLWebRunner() = default;
  YLWebRunner(const YLWebRunner&) = delete;
  YLWebRunner& operator=(const YLWebRunner&) = delete;
  // Destroys every form runtime and closes every resource.
  ~YLWebRunner();
};

// True for a bundle entry path that names a compiled web form.
bool is_compiled_form_path(const char* path);

// Opens every compiled web form of the bundle into `runner` and checks the main form and the subforms
// against the manifest (the form steps of the run); `error` is filled on failure.
YLWebStatus open_forms(YLWebRunner* runner, YLWebError* error);

// The host's asset provider and message handler, and the execution context's host-action handler, each
// with the runner as user data.
bool web_bundle_asset_provider(void* user_data, const char* path, YLWebAsset* asset);
YLWebStatus web_bundle_message_handler(void* user_data, const char* message, size_t length, char** response,
                                       size_t* response_length, YLWebError* error);
YLRuntimeStatus web_bundle_host_action(YLExecutionContext* context, YLHostAction action, const char* target,
                                       void* user_data, char* reply, size_t reply_size);

// The message when it is not empty, else `fallback`.
const char* message_or(const char* message, const char* fallback);
// Fills `error` with `status`, the code "YLW80" and the status in two digits, and the message.
YLWebStatus fail(YLWebError* error, YLWebStatus status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace yl_web_runner

#endif
