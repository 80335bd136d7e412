// Form lifecycle, timers and the event loop: show ("loaded" once), hide, sync, the close request
// ("closing", which may cancel, then "closed"), timer ticks, one poll pass and the loop.
#include "gui/gui_lifecycle.h"

#include "forms/gui_schema.h"
#include "gui/gui_internal.h"
#include "gui/gui_layout.h"

namespace {

// These kinds travel with the event names given at each dispatch; number and name must be changed
// together.
constexpr uint32_t kLoaded = 1;
constexpr uint32_t kClosing = 2;
constexpr uint32_t kClosed = 3;
constexpr uint32_t kTimerTick = 15;

bool form_required(const YLGuiForm* form, YLGuiError* error) {
  if (form != nullptr) return true;
  // Callers may pass no error record: the setter then does nothing and the returned status carries
  // the result.
  yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "form is required");
  return false;
}

bool runtime_required(const YLGuiRuntime* runtime, YLGuiError* error) {
  if (runtime != nullptr) return true;
  yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "GUI runtime is required");
  return false;
}

// Writes the bridge maps where a failure changes nothing for the caller.
void write_maps_quietly(YLGuiForm* form) {
  yl_gui_internal_bridge_sync(form, nullptr);
}

bool running_timer(const YLGuiControl& control) {
  return control.type == YL_GUI_TYPE_TIMER && control.running;
}

// Timers fire and count towards the poll time-out only while this holds.
bool form_live(const YLGuiForm* form) {
  return form->visible && !form->closed;
}

// Fires one timer and then plans its next run. A failing slot is printed to stderr and does not
// stop the timer, because no caller is waiting for the error.
void tick(YLGuiForm* form, YLGuiControl* timer, uint64_t now) {
  YLGuiNativeEvent event = {};
  event.kind = kTimerTick;
  event.name = "timerTick";
  event.timestamp = now;
  YLGuiDispatchResult result;
  yl_gui_dispatch_result_init(&result);
  YLGuiError error;
  yl_gui_error_init(&error);
  if (yl_gui_internal_dispatch_native(form, timer, &event, &result, &error) == YL_GUI_SLOT_ERROR) {
    yl_gui_error_print(&error, stderr);
  }
  yl_gui_error_free(&error);
  yl_gui_dispatch_result_free(&result);
  // Read after the dispatch, so a slot that stops its timer or changes its interval is obeyed.
  if (timer->running && timer->repeat) {
    // Counted from the current pass, not from the missed due time, so a late timer does not catch
    // up. With interval 100, due 1000 and now 1350, it fires once and is next due at 1450.
    timer->timer_due = now + timer->interval;
  } else {
    timer->running = 0;
    timer->timer_due = 0;
  }
}

}  // namespace

extern "C" {

YLGuiStatus yl_gui_form_show(YLGuiForm* form, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (!form_required(form, error)) return YL_GUI_INVALID_ARGUMENT;
  YLGuiRuntime* runtime = form->runtime;
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  if (form->closed) {
    yl_gui_internal_error_set(error, YL_GUI_ALREADY_CLOSED, "form '%s' is already closed", form->name);
    return YL_GUI_ALREADY_CLOSED;
  }
  if (form->visible) return YL_GUI_OK;
  // Showing requires a backend function, whereas hiding accepts a backend without one. The visible
  // flag changes only after success, so a failure leaves the form hidden.
  if (runtime->backend->form_show == nullptr || !runtime->backend->form_show(form, error)) {
    return yl_gui_internal_error_status(error, YL_GUI_BACKEND_FAILURE);
  }
  form->visible = true;
  // Running timers start a full interval again on each show; time spent hidden does not count.
  const uint64_t now = yl_gui_internal_runtime_now_ms(runtime);
  for (size_t i = 0; i < form->control_count; ++i) {
    if (running_timer(form->controls[i])) form->controls[i].timer_due = now + form->controls[i].interval;
  }
  write_maps_quietly(form);
  if (form->loaded_sent) return YL_GUI_OK;
  // Set before the dispatch, so a slot that hides and shows the form again cannot cause a second
  // "loaded".
  form->loaded_sent = true;
  const YLGuiStatus status =
      yl_gui_internal_dispatch_simple(form, &form->controls[0], kLoaded, "loaded", nullptr, error);
  // The form is already on screen, so a failing "loaded" slot does not make the show fail.
  if (status == YL_GUI_SLOT_ERROR) {
    yl_gui_internal_error_clear(error);
    return YL_GUI_OK;
  }
  return status;
}

// Timers keep their running flag while the form is hidden, but they do not fire until it is shown
// again.
YLGuiStatus yl_gui_form_hide(YLGuiForm* form, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (form == nullptr) return YL_GUI_OK;
  if (!yl_gui_internal_thread_allowed(form->runtime, error)) return yl_gui_internal_thread_status(error);
  if (!form->visible) return YL_GUI_OK;
  const YLGuiBackendOps* backend = form->runtime->backend;
  if (backend->form_hide != nullptr && !backend->form_hide(form, error)) {
    return yl_gui_internal_error_status(error, YL_GUI_BACKEND_FAILURE);
  }
  form->visible = false;
  write_maps_quietly(form);
  return YL_GUI_OK;
}

// The order is fixed: values read from the bridge feed the layout, and the backend then receives
// the finished result. An error at any step returns early and leaves the dirty flag as it was.
YLGuiStatus yl_gui_form_sync(YLGuiForm* form, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (!form_required(form, error)) return YL_GUI_INVALID_ARGUMENT;
  if (!yl_gui_internal_thread_allowed(form->runtime, error)) return yl_gui_internal_thread_status(error);
  bool close_requested = false;
  {
    // The scope covers the bridge read alone; a context entered here is left before layout,
    // backend and close handling run.
    YLGuiContextScope scope;
    if (!scope.enter(form->runtime->session, error))
      return yl_gui_internal_error_status(error, YL_GUI_INTERNAL_ERROR);
    if (!yl_gui_internal_bridge_read(form, &close_requested, error)) {
      return yl_gui_internal_error_status(error, YL_GUI_PROPERTY_ERROR);
    }
  }
  yl_gui_internal_layout_form(form);
  const YLGuiBackendOps* backend = form->runtime->backend;
  if (backend->form_sync != nullptr && !backend->form_sync(form, error)) {
    return yl_gui_internal_error_status(error, YL_GUI_BACKEND_FAILURE);
  }
  form->dirty = false;
  // Comes last, so the form is fully synchronised when "closing" slots run. A close already in
  // progress is skipped here, as it would be answered with busy.
  if (close_requested && !form->closing) return yl_gui_internal_request_close(form, error);
  return YL_GUI_OK;
}

YLGuiStatus yl_gui_form_close(YLGuiForm* form, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (form == nullptr) return YL_GUI_OK;
  if (!yl_gui_internal_thread_allowed(form->runtime, error)) return yl_gui_internal_thread_status(error);
  return yl_gui_internal_request_close(form, error);
}

bool yl_gui_form_is_visible(const YLGuiForm* form) {
  return form != nullptr && form_live(form);
}

bool yl_gui_form_is_closed(const YLGuiForm* form) {
  return form == nullptr || form->closed;
}

YLGuiStatus yl_gui_runtime_poll(YLGuiRuntime* runtime, uint32_t timeout_ms, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (!runtime_required(runtime, error)) return YL_GUI_INVALID_ARGUMENT;
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  // A slot that polls from inside a timer tick or backend event ends up here.
  if (runtime->polling) {
    yl_gui_internal_error_set(error, YL_GUI_BUSY, "GUI runtime is already polling");
    return YL_GUI_BUSY;
  }
  runtime->polling = true;
  yl_gui_internal_process_timers(runtime);
  // Computed after the due timers have run, so the wait reflects their new due times.
  const uint32_t timeout = yl_gui_internal_next_timer_timeout(runtime, timeout_ms);
  const bool polled = runtime->backend->poll != nullptr && runtime->backend->poll(runtime, timeout, error);
  // Runs even when the backend poll failed, and catches timers that became due during the wait.
  yl_gui_internal_process_timers(runtime);
  runtime->polling = false;
  if (polled) return YL_GUI_OK;
  // A backend may fail without filling in the record; the caller still gets a message and a status
  // other than OK.
  if (error == nullptr || error->status == YL_GUI_OK) {
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "GUI backend poll failed");
  }
  return yl_gui_internal_error_status(error, YL_GUI_BACKEND_FAILURE);
}

// Ends when no form is visible, when a poll fails or when quit was requested. The quit flag is
// reset on entry, so a request made before the loop does not end it; the exit code is left alone.
YLGuiStatus yl_gui_runtime_run(YLGuiRuntime* runtime, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (!runtime_required(runtime, error)) return YL_GUI_INVALID_ARGUMENT;
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  if (runtime->loop_running || runtime->polling) {
    yl_gui_internal_error_set(error, YL_GUI_BUSY, "GUI event loop is already active");
    return YL_GUI_BUSY;
  }
  runtime->loop_running = true;
  runtime->quit_requested = false;
  YLGuiStatus status = YL_GUI_OK;
  if (runtime->backend_kind == YL_GUI_BACKEND_HEADLESS) {
    status = yl_gui_runtime_poll(runtime, 0, error);
  } else {
    while (yl_gui_internal_visible_form_count(runtime) > 0) {
      status = yl_gui_runtime_poll(runtime, YL_GUI_TIMEOUT_INFINITE, error);
      if (status != YL_GUI_OK || runtime->quit_requested) break;
    }
  }
  runtime->loop_running = false;
  return status;
}

}  // extern "C"

// Runs the close in stages: "closing" slots, backend hide, flags, "closed" slots, then layout and
// maps. OK is also returned when a slot cancels, so callers must ask for the closed flag to know
// the outcome.
YLGuiStatus yl_gui_internal_request_close(YLGuiForm* form, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (form == nullptr || form->closed) return YL_GUI_OK;
  if (form->closing) {
    // Fills in status and code without a message; printing then falls back to the status name.
    if (error != nullptr) {
      error->status = YL_GUI_BUSY;
      snprintf(error->code, sizeof error->code, "%s", yl_gui_status_code(YL_GUI_BUSY));
    }
    return YL_GUI_BUSY;
  }
  // Set before the slots run, so a nested close request gets busy. Every later exit has to reset
  // it, or the form could never be closed.
  form->closing = true;
  YLGuiDispatchResult closing;
  yl_gui_dispatch_result_init(&closing);
  const YLGuiStatus closing_status =
      yl_gui_internal_dispatch_simple(form, &form->controls[0], kClosing, "closing", &closing, error);
  const bool cancelled = closing.cancelled != 0;
  yl_gui_dispatch_result_free(&closing);
  // A slot error does not prevent the close and is reported at the end; any other failure abandons
  // it and leaves the form open.
  if (closing_status != YL_GUI_OK && closing_status != YL_GUI_SLOT_ERROR) {
    form->closing = false;
    return closing_status;
  }
  // A cancel also discards the error of a slot that failed during the same event.
  if (cancelled) {
    form->closing = false;
    yl_gui_internal_error_clear(error);
    return YL_GUI_OK;
  }
  YLGuiRuntime* runtime = form->runtime;
  // Kept apart from the caller's record, which may already hold a slot error that must survive a
  // successful hide.
  YLGuiError hide_error;
  yl_gui_error_init(&hide_error);
  if (runtime->backend->form_hide != nullptr && !runtime->backend->form_hide(form, &hide_error)) {
    form->closing = false;
    const YLGuiStatus status = yl_gui_internal_error_status(&hide_error, YL_GUI_BACKEND_FAILURE);
    if (error != nullptr) {
      // The old message is released first; the assignment then hands the new message to the
      // caller, so hide_error must not be freed here.
      yl_gui_error_free(error);
      *error = hide_error;
    } else {
      yl_gui_error_free(&hide_error);
    }
    return status;
  }
  // Both flags change before "closed" is sent, so its slots see a closed form and a close request
  // from them returns OK at once.
  form->visible = false;
  form->closed = true;
  YLGuiDispatchResult closed;
  yl_gui_dispatch_result_init(&closed);
  YLGuiError closed_error;
  yl_gui_error_init(&closed_error);
  // The close can no longer be undone, so errors from these slots are dropped.
  yl_gui_internal_dispatch_simple(form, &form->controls[0], kClosed, "closed", &closed, &closed_error);
  yl_gui_dispatch_result_free(&closed);
  yl_gui_error_free(&closed_error);
  form->closing = false;
  yl_gui_internal_layout_form(form);
  write_maps_quietly(form);
  // Passing the stored exit code on keeps a value that a slot set earlier through quit.
  if (yl_gui_internal_visible_form_count(runtime) == 0) yl_gui_runtime_quit(runtime, runtime->exit_code);
  return closing_status;
}

// Records that the window is already gone: no events are sent, nothing can cancel, and the backend
// is not asked to hide. Repeated calls do nothing.
void yl_gui_internal_backend_closed(YLGuiForm* form) {
  if (form == nullptr || form->closed) return;
  form->closing = false;
  form->visible = false;
  form->closed = true;
  write_maps_quietly(form);
}

void yl_gui_internal_process_timers(YLGuiRuntime* runtime) {
  if (runtime == nullptr) return;
  // One clock reading serves the whole pass, so a slow slot does not make further timers due
  // within it.
  const uint64_t now = yl_gui_internal_runtime_now_ms(runtime);
  // A slot may close or hide forms; the form list itself does not change during a pass, since forms
  // are created and destroyed by the host, not by slots.
  for (size_t f = 0; f < runtime->form_count; ++f) {
    YLGuiForm* form = runtime->forms[f];
    // Liveness is tested again before each control, because the previous tick may have hidden or
    // closed this form.
    for (size_t i = 0; i < form->control_count && form_live(form); ++i) {
      YLGuiControl* timer = &form->controls[i];
      if (!running_timer(*timer)) continue;
      // Zero means not yet scheduled, as for a timer started while its form is visible; its first
      // tick comes a full interval later.
      if (timer->timer_due == 0) timer->timer_due = now + timer->interval;
      if (now < timer->timer_due) continue;
      tick(form, timer, now);
    }
  }
}

// Finds the shortest wait among running timers of live forms, never longer than the caller's
// limit. A timer due at 1250 with now at 1000 gives 250, or 100 if the limit is 100.
uint32_t yl_gui_internal_next_timer_timeout(YLGuiRuntime* runtime, uint32_t default_timeout) {
  if (runtime == nullptr) return default_timeout;
  const uint64_t now = yl_gui_internal_runtime_now_ms(runtime);
  bool any = false;
  uint64_t smallest = 0;
  for (size_t f = 0; f < runtime->form_count; ++f) {
    const YLGuiForm* form = runtime->forms[f];
    if (!form_live(form)) continue;
    for (size_t i = 0; i < form->control_count; ++i) {
      const YLGuiControl& timer = form->controls[i];
      if (!running_timer(timer)) continue;
      // An overdue timer gives 0; a plain subtraction would wrap to a huge unsigned value.
      const uint64_t remaining = timer.timer_due > now ? timer.timer_due - now : 0;
      if (!any || remaining < smallest) smallest = remaining;
      any = true;
    }
  }
  if (!any) return default_timeout;
  // The cap makes the later narrowing to 32 bits lossless and keeps the result within a signed
  // 32-bit range.
  const uint64_t capped = smallest > 2147483647u ? 2147483647u : smallest;
  return capped < default_timeout ? static_cast<uint32_t>(capped) : default_timeout;
}
