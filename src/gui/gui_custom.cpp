// Custom-control handlers: attaching, detaching and the destroy step; offering events and paints to the
// handler; the painter's checked calls.
#include "gui/gui_custom.h"

#include <cstring>

#include "gui/gui_internal.h"

namespace {

// Gives null for a control that has no form; detaching then skips the owner-thread rule, because
// there is no runtime to ask.
YLGuiRuntime* runtime_of(const YLGuiControl* control) {
  return control->form != nullptr ? control->form->runtime : nullptr;
}

}  // namespace

extern "C" {

uint32_t yl_gui_custom_abi_version(void) {
  return YL_GUI_CUSTOM_ABI_VERSION;
}

// The upper 16 bits are the major number and the lower 16 the minor, and both must match exactly:
// 0x00010000 splits into 1 and 0 and passes, while 0x00010001 splits into 1 and 1 and is refused
// although the major agrees.
bool yl_gui_custom_abi_is_compatible(uint32_t version) {
  return (version >> 16) == 1 && (version & 0xFFFFu) == 0;
}

// The cleared callbacks matter: the event, paint and destroy steps each test their pointer for
// null, so a host fills in only the ones it needs. The size and version set here are what
// attaching checks.
void yl_gui_custom_control_handler_init(YLGuiCustomControlHandler* handler) {
  if (handler == nullptr) return;
  std::memset(handler, 0, sizeof *handler);
  handler->struct_size = YL_GUI_CUSTOM_CONTROL_HANDLER_STRUCT_SIZE;
  handler->abi_version = YL_GUI_CUSTOM_ABI_VERSION;
}

// Run before every event callback, so a callback that writes nothing into the record has neither
// consumed the event nor asked for a redraw.
void yl_gui_custom_event_result_init(YLGuiCustomEventResult* result) {
  if (result == nullptr) return;
  std::memset(result, 0, sizeof *result);
  result->struct_size = YL_GUI_CUSTOM_EVENT_RESULT_STRUCT_SIZE;
}

// A record has to pass through here, or have its size set by hand, before
// yl_gui_painter_get_metrics accepts it.
void yl_gui_paint_metrics_init(YLGuiPaintMetrics* metrics) {
  if (metrics == nullptr) return;
  std::memset(metrics, 0, sizeof *metrics);
  metrics->struct_size = YL_GUI_PAINT_METRICS_STRUCT_SIZE;
}

// Every check comes before the control is touched, so a refused call leaves the handler attached
// earlier in place and working.
YLGuiStatus yl_gui_control_attach_custom_handler(YLGuiControl* control,
                                                 const YLGuiCustomControlHandler* handler,
                                                 YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  // A larger struct_size passes, but only the 40 bytes known here are copied.
  if (control == nullptr || handler == nullptr ||
      handler->struct_size < YL_GUI_CUSTOM_CONTROL_HANDLER_STRUCT_SIZE) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT,
                              "control and complete custom handler are required");
    return YL_GUI_INVALID_ARGUMENT;
  }
  if (control->type != YL_GUI_CUSTOM_CANVAS_TYPE) {
    yl_gui_internal_error_set(error, YL_GUI_PROPERTY_ERROR,
                              "custom handlers may only be attached to CustomCanvas controls");
    return YL_GUI_PROPERTY_ERROR;
  }
  if (!yl_gui_custom_abi_is_compatible(handler->abi_version)) {
    yl_gui_internal_error_set(error, YL_GUI_ABI_MISMATCH,
                              "custom-control ABI 0x%08x is incompatible with 0x%08x", handler->abi_version,
                              YL_GUI_CUSTOM_ABI_VERSION);
    return YL_GUI_ABI_MISMATCH;
  }
  if (!yl_gui_internal_thread_allowed(runtime_of(control), error))
    return yl_gui_internal_thread_status(error);
  // Must run before the copy below: overwriting the record first would lose the old destroy
  // callback and its user data. It runs even when the same handler is attached again.
  yl_gui_internal_custom_destroy(control);
  control->custom_handler = *handler;
  // The stored size describes the copy, not the caller's record, which may have claimed more.
  control->custom_handler.struct_size = YL_GUI_CUSTOM_CONTROL_HANDLER_STRUCT_SIZE;
  control->custom_attached = true;
  control->cursor_shape = YL_GUI_CURSOR_TEXT;
  yl_gui_internal_mark_dirty(control->form);
  return YL_GUI_OK;
}

YLGuiStatus yl_gui_control_detach_custom_handler(YLGuiControl* control, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (control == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "control is required");
    return YL_GUI_INVALID_ARGUMENT;
  }
  YLGuiRuntime* runtime = runtime_of(control);
  if (runtime != nullptr && !yl_gui_internal_thread_allowed(runtime, error))
    return yl_gui_internal_thread_status(error);
  yl_gui_internal_custom_destroy(control);
  yl_gui_internal_mark_dirty(control->form);
  return YL_GUI_OK;
}

bool yl_gui_control_has_custom_handler(const YLGuiControl* control) {
  return control != nullptr && control->custom_attached;
}

// The handler test also covers a null control, so the record is read only while something is
// attached.
void* yl_gui_control_custom_user_data(const YLGuiControl* control) {
  return yl_gui_control_has_custom_handler(control) ? control->custom_handler.user_data : nullptr;
}

// The size test keeps a backend from writing into a record too short for its answer.
bool yl_gui_painter_get_metrics(const YLGuiPainter* painter, YLGuiPaintMetrics* metrics) {
  if (painter == nullptr || metrics == nullptr || metrics->struct_size < YL_GUI_PAINT_METRICS_STRUCT_SIZE ||
      painter->get_metrics == nullptr)
    return false;
  return painter->get_metrics(painter->context, metrics);
}

YLGuiStatus yl_gui_painter_fill_rect(const YLGuiPainter* painter, YLGuiRect rect, YLGuiPaintRole role) {
  if (painter == nullptr || painter->fill_rect == nullptr) return YL_GUI_INVALID_ARGUMENT;
  return painter->fill_rect(painter->context, rect, role);
}

YLGuiStatus yl_gui_painter_stroke_rect(const YLGuiPainter* painter, YLGuiRect rect, YLGuiPaintRole role) {
  if (painter == nullptr || painter->stroke_rect == nullptr) return YL_GUI_INVALID_ARGUMENT;
  return painter->stroke_rect(painter->context, rect, role);
}

YLGuiStatus yl_gui_painter_draw_line(const YLGuiPainter* painter, int32_t x1, int32_t y1, int32_t x2,
                                     int32_t y2, YLGuiPaintRole role) {
  if (painter == nullptr || painter->draw_line == nullptr) return YL_GUI_INVALID_ARGUMENT;
  return painter->draw_line(painter->context, x1, y1, x2, y2, role);
}

YLGuiStatus yl_gui_painter_draw_text(const YLGuiPainter* painter, int32_t x, int32_t y, const char* text,
                                     size_t length, YLGuiPaintRole role) {
  if (painter == nullptr || painter->draw_text == nullptr || (text == nullptr && length != 0))
    return YL_GUI_INVALID_ARGUMENT;
  // The callback gets a readable pointer even for an empty draw; the null case was let through
  // above only with length 0.
  return painter->draw_text(painter->context, x, y, text != nullptr ? text : "", length, role);
}

}  // extern "C"

void yl_gui_internal_custom_destroy(YLGuiControl* control) {
  if (!control->custom_attached) return;
  // The callback and its data are saved and the control is cleared before the call. A destroy
  // callback that detaches again, or asks for the handler, finds none, so it cannot run twice for
  // one attachment.
  const YLGuiCustomDestroy destroy = control->custom_handler.destroy;
  void* user_data = control->custom_handler.user_data;
  control->custom_attached = false;
  std::memset(&control->custom_handler, 0, sizeof control->custom_handler);
  if (destroy != nullptr) destroy(control, user_data);
}

// Answers OK and unhandled when no handler or event callback is there, so the event can go on to
// its slot. The texts in the copied event are the native event's own pointers and last no longer
// than it does.
YLGuiStatus yl_gui_internal_custom_event(YLGuiControl* control, const YLGuiNativeEvent* native, bool* handled,
                                         YLGuiError* error) {
  *handled = false;
  if (!control->custom_attached || control->custom_handler.event == nullptr) return YL_GUI_OK;
  YLGuiEvent event;
  yl_gui_event_init(&event);
  event.kind = native->kind;
  event.name = native->name;
  event.key = native->key;
  event.text = native->text;
  event.x = native->x;
  event.y = native->y;
  event.button = native->button;
  event.modifiers = native->modifiers;
  event.timestamp = native->timestamp;
  event.repeat = native->repeat;
  YLGuiCustomEventResult result;
  yl_gui_custom_event_result_init(&result);
  const YLGuiStatus status =
      control->custom_handler.event(control, &event, &result, control->custom_handler.user_data, error);
  // A redraw request counts only if the callback succeeded, whereas the handled flag is passed on
  // whatever the status was.
  if (status == YL_GUI_OK && result.invalidate) yl_gui_internal_mark_dirty(control->form);
  *handled = result.handled != 0;
  return status;
}

// Having nothing to paint with is not an error: a control without a handler or paint callback
// draws nothing and reports OK.
YLGuiStatus yl_gui_internal_custom_paint(YLGuiControl* control, const YLGuiPainter* painter, YLGuiRect bounds,
                                         YLGuiError* error) {
  if (painter == nullptr || !control->custom_attached || control->custom_handler.paint == nullptr)
    return YL_GUI_OK;
  return control->custom_handler.paint(control, painter, bounds, control->custom_handler.user_data, error);
}
