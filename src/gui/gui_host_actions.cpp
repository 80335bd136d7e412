// Host actions: the handler that queues SHOWFORM, HIDEFORM and CLOSEFORM for a runtime's forms, and the
// queue run after the asking slot has returned.
#include "gui/gui_host_actions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/gui_internal.h"
#include "runtime/platform.h"
#include "runtime/runtime.h"

namespace {

// The format receives name as its one argument, so each format needs exactly one %s, and a fixed
// message is passed as the argument of "%s". A long reply is cut to size and still terminated.
void reply_with(char* reply, size_t size, const char* format, const char* name) {
  if (reply != nullptr && size > 0) snprintf(reply, size, format, name);
}

YLGuiForm* form_named(const YLGuiRuntime* runtime, const char* name) {
  for (size_t i = 0; i < runtime->form_count; ++i) {
    if (yl_ascii_iequal(runtime->forms[i]->name, name)) return runtime->forms[i];
  }
  return nullptr;
}

// Appends one action, growing the array 0, 4, 8, 16 and so on. When realloc fails, the old array,
// its count and its capacity stay valid, so actions already queued are kept.
bool queue(YLGuiRuntime* runtime, uint32_t action, YLGuiForm* form) {
  if (runtime->pending_count == runtime->pending_capacity) {
    const size_t capacity = runtime->pending_capacity == 0 ? 4 : runtime->pending_capacity * 2;
    auto* grown = static_cast<YLGuiPendingAction*>(
        realloc(runtime->pending_actions, capacity * sizeof(YLGuiPendingAction)));
    if (grown == nullptr) return false;
    runtime->pending_actions = grown;
    runtime->pending_capacity = capacity;
  }
  runtime->pending_actions[runtime->pending_count++] = {action, form};
  return true;
}

// Runs inside the program's call, so the form is looked up and refused here, while a reply can
// still be given. YL_RUNTIME_OK means the action was queued; if it fails when carried out, the
// error goes to stderr and not to the program.
YLRuntimeStatus handle_host_action(YLExecutionContext*, YLHostAction action, const char* form_name,
                                   void* user_data, char* reply, size_t reply_size) {
  auto* runtime = static_cast<YLGuiRuntime*>(user_data);
  if (!yl_gui_runtime_is_owner_thread(runtime) && runtime->config.require_owner_thread) {
    reply_with(reply, reply_size, "%s", "GUI forms can be changed only on the GUI runtime's thread");
    return YL_RUNTIME_WRONG_THREAD;
  }
  YLGuiForm* form = form_named(runtime, form_name);
  if (form == nullptr) {
    reply_with(reply, reply_size, "no form named '%s' is open in the GUI runtime", form_name);
    return YL_RUNTIME_NOT_FOUND;
  }
  // Only showing is refused for a closed form; hide and close requests are queued whatever the
  // form's state.
  if (action == YL_HOST_ACTION_SHOW_FORM && form->closed) {
    reply_with(reply, reply_size, "form '%s' is already closed", form->name);
    return YL_RUNTIME_INVALID_ARGUMENT;
  }
  if (!queue(runtime, action, form)) {
    reply_with(reply, reply_size, "%s", "out of memory queueing the form action");
    return YL_RUNTIME_OUT_OF_MEMORY;
  }
  yl_gui_internal_run_host_actions(runtime);  // at once when no slot is running
  return YL_RUNTIME_OK;
}

YLGuiStatus run_action(const YLGuiPendingAction& pending, YLGuiError* error) {
  switch (pending.action) {
    case YL_HOST_ACTION_SHOW_FORM:
      return yl_gui_form_show(pending.form, error);
    case YL_HOST_ACTION_HIDE_FORM:
      return yl_gui_form_hide(pending.form, error);
    default:
      return yl_gui_form_close(pending.form, error);
  }
}

}  // namespace

extern "C" {

YLGuiStatus yl_gui_runtime_install_host_actions(YLGuiRuntime* runtime, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  // The runtime itself is the handler's user data, so the handler has to be removed before the
  // runtime is freed.
  const YLRuntimeStatus status = yl_execution_context_set_host_action_handler(
      yl_vm_session_context(runtime->session), handle_host_action, runtime);
  if (status != YL_RUNTIME_OK) {
    yl_gui_internal_error_set(error, YL_GUI_INTERNAL_ERROR, "cannot install GUI host actions: %s",
                              yl_runtime_status_name(status));
    return YL_GUI_INTERNAL_ERROR;
  }
  runtime->host_actions_installed = true;
  return YL_GUI_OK;
}

YLGuiStatus yl_gui_runtime_remove_host_actions(YLGuiRuntime* runtime, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  // Without an install by this runtime, the context's handler is left untouched.
  if (!runtime->host_actions_installed) return YL_GUI_OK;
  const YLRuntimeStatus status =
      yl_execution_context_set_host_action_handler(yl_vm_session_context(runtime->session), nullptr, nullptr);
  if (status != YL_RUNTIME_OK) {
    yl_gui_internal_error_set(error, YL_GUI_INTERNAL_ERROR, "cannot remove GUI host actions: %s",
                              yl_runtime_status_name(status));
    return YL_GUI_INTERNAL_ERROR;
  }
  runtime->host_actions_installed = false;
  return YL_GUI_OK;
}

}  // extern "C"

void yl_gui_internal_run_host_actions(YLGuiRuntime* runtime) {
  // Actions wait while a slot is running. A nested call during a pass returns at once, because the
  // outer loop rereads pending_count and reaches the new entries itself.
  if (runtime->dispatch_depth > 0 || runtime->running_actions) return;
  runtime->running_actions = true;
  // An action may dispatch events whose slots queue more: those join the end of this same pass.
  for (size_t done = 0; done < runtime->pending_count; ++done) {
    // A copy is needed: the action may queue more, and realloc may then move the array under a
    // reference.
    const YLGuiPendingAction pending = runtime->pending_actions[done];
    if (pending.form == nullptr) continue;
    YLGuiError error;
    yl_gui_error_init(&error);
    if (run_action(pending, &error) != YL_GUI_OK) yl_gui_error_print(&error, stderr);
    yl_gui_error_free(&error);
  }
  // The count is reset only after the pass, so indices stay valid throughout; the capacity is kept
  // for reuse.
  runtime->pending_count = 0;
  runtime->running_actions = false;
}

// Entries are blanked, not removed, because a pass may be under way. With done at 0 in a queue of
// A, B, C, removing A would shift B to index 0, and the next step would skip it.
void yl_gui_internal_forget_host_actions(YLGuiRuntime* runtime, const YLGuiForm* form) {
  for (size_t i = 0; i < runtime->pending_count; ++i) {
    if (runtime->pending_actions[i].form == form) runtime->pending_actions[i].form = nullptr;
  }
}

void yl_gui_internal_host_actions_destroy(YLGuiRuntime* runtime) {
  // Removal comes before the free because the handler appends to this queue; a failure is dropped,
  // as no error record is passed.
  yl_gui_runtime_remove_host_actions(runtime, nullptr);
  free(runtime->pending_actions);
  runtime->pending_actions = nullptr;
  runtime->pending_count = 0;
  runtime->pending_capacity = 0;
}
