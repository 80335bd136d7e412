/* Custom controls: a host gives a CustomCanvas control (type id 31) its own drawing and input through a
 * handler of three callbacks. The runtime offers the control's events to the handler before any slot
 * sees them; a backend paints the control by calling the handler with a painter, a table of drawing
 * callbacks over its window. The interface has its own version, 1.0. No control type of the form schema
 * has id 31, so controls made from form resources accept no handler.
 *
 * Ownership: the control keeps a copy of the handler record; the user data stays the host's and the
 * handler's destroy callback is called once when the handler is detached or replaced and when the
 * control is freed. Threads: the runtime's owner thread only. */
#ifndef QARVI_GUI_GUI_CUSTOM_H
#define QARVI_GUI_GUI_CUSTOM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "gui/gui_events.h"
#include "gui/gui_form.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_GUI_CUSTOM_ABI_VERSION 0x00010000u /* 1.0 */
#define YL_GUI_CUSTOM_CONTROL_HANDLER_STRUCT_SIZE 40u
#define YL_GUI_CUSTOM_EVENT_RESULT_STRUCT_SIZE 8u
#define YL_GUI_PAINT_METRICS_STRUCT_SIZE 20u
/* The control type that accepts a handler. */
#define YL_GUI_CUSTOM_CANVAS_TYPE 31u

/* The colour of a painter call, 0 to 22, mapped by the backend; other numbers draw in its default. */
typedef uint32_t YLGuiPaintRole;

typedef struct YLGuiCustomEventResult {
  uint32_t struct_size; /* 8 */
  uint8_t handled;      /* the event is consumed and reaches no slot */
  uint8_t invalidate;   /* the control must be redrawn */
} YLGuiCustomEventResult;

typedef struct YLGuiPaintMetrics {
  uint32_t struct_size; /* 20 */
  int32_t character_width;
  int32_t line_height;
  int32_t ascent;
  int32_t descent;
} YLGuiPaintMetrics;

/* Built by a backend for one paint call; every callback takes `context` first. */
typedef struct YLGuiPainter {
  void* context;
  bool (*get_metrics)(void* context, YLGuiPaintMetrics* metrics);
  YLGuiStatus (*fill_rect)(void* context, YLGuiRect rect, YLGuiPaintRole role);
  YLGuiStatus (*stroke_rect)(void* context, YLGuiRect rect, YLGuiPaintRole role);
  YLGuiStatus (*draw_line)(void* context, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           YLGuiPaintRole role);
  YLGuiStatus (*draw_text)(void* context, int32_t x, int32_t y, const char* text, size_t length,
                           YLGuiPaintRole role);
} YLGuiPainter;

typedef YLGuiStatus (*YLGuiCustomPaint)(YLGuiControl* control, const YLGuiPainter* painter, YLGuiRect bounds,
                                        void* user_data, YLGuiError* error);
typedef YLGuiStatus (*YLGuiCustomEvent)(YLGuiControl* control, const YLGuiEvent* event,
                                        YLGuiCustomEventResult* result, void* user_data, YLGuiError* error);
typedef void (*YLGuiCustomDestroy)(YLGuiControl* control, void* user_data);

typedef struct YLGuiCustomControlHandler {
  uint32_t struct_size; /* 40 */
  uint32_t abi_version; /* YL_GUI_CUSTOM_ABI_VERSION */
  YLGuiCustomPaint paint;
  YLGuiCustomEvent event;
  YLGuiCustomDestroy destroy;
  void* user_data;
} YLGuiCustomControlHandler;

uint32_t yl_gui_custom_abi_version(void);
/* Major 1, minor 0. */
bool yl_gui_custom_abi_is_compatible(uint32_t version);
/* Size and version set, everything else zero. NULL is ignored. */
void yl_gui_custom_control_handler_init(YLGuiCustomControlHandler* handler);
void yl_gui_custom_event_result_init(YLGuiCustomEventResult* result);
void yl_gui_paint_metrics_init(YLGuiPaintMetrics* metrics);

/* Attaches a copy of `handler` (replacing one attached before, whose destroy callback runs first):
 * INVALID_ARGUMENT, PROPERTY_ERROR for a control not of type 31, ABI_MISMATCH, or the owner-thread
 * rule's status. The control's cursor becomes "text". */
YLGuiStatus yl_gui_control_attach_custom_handler(YLGuiControl* control,
                                                 const YLGuiCustomControlHandler* handler, YLGuiError* error);
/* Detaches the handler, running its destroy callback; succeeds for a control without one. */
YLGuiStatus yl_gui_control_detach_custom_handler(YLGuiControl* control, YLGuiError* error);
bool yl_gui_control_has_custom_handler(const YLGuiControl* control);
/* The attached handler's user data, or NULL. */
void* yl_gui_control_custom_user_data(const YLGuiControl* control);

/* The painter's calls: false or INVALID_ARGUMENT for a missing painter, record or callback; otherwise the
 * callback's answer. A NULL text of length 0 draws the empty text. */
bool yl_gui_painter_get_metrics(const YLGuiPainter* painter, YLGuiPaintMetrics* metrics);
YLGuiStatus yl_gui_painter_fill_rect(const YLGuiPainter* painter, YLGuiRect rect, YLGuiPaintRole role);
YLGuiStatus yl_gui_painter_stroke_rect(const YLGuiPainter* painter, YLGuiRect rect, YLGuiPaintRole role);
YLGuiStatus yl_gui_painter_draw_line(const YLGuiPainter* painter, int32_t x1, int32_t y1, int32_t x2,
                                     int32_t y2, YLGuiPaintRole role);
YLGuiStatus yl_gui_painter_draw_text(const YLGuiPainter* painter, int32_t x, int32_t y, const char* text,
                                     size_t length, YLGuiPaintRole role);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLGuiCustomControlHandler) == 40, "YLGuiCustomControlHandler layout");
static_assert(sizeof(YLGuiCustomEventResult) == 8, "YLGuiCustomEventResult layout");
static_assert(sizeof(YLGuiPaintMetrics) == 20, "YLGuiPaintMetrics layout");
#endif
#endif
