/* Form lifecycle, timers and the event loop: showing a form (with the one-time "loaded"), hiding it,
 * synchronising it with its bridge maps, closing it (the cancellable "closing", then "closed"), Timer
 * controls firing "timerTick", and the single-threaded loop that polls the backend while forms are
 * visible. Re-entry from slots is refused: no nested poll, no nested loop, no nested close.
 * Threads: the runtime's owner thread only. */
#ifndef QARVI_GUI_GUI_LIFECYCLE_H
#define QARVI_GUI_GUI_LIFECYCLE_H

#include <stdbool.h>
#include <stdint.h>

#include "gui/gui_form.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

YLGuiStatus yl_gui_form_show(YLGuiForm* form, YLGuiError* error);
YLGuiStatus yl_gui_form_hide(YLGuiForm* form, YLGuiError* error);
/* Reads the bridge maps back, lays the form out and synchronises the backend. */
YLGuiStatus yl_gui_form_sync(YLGuiForm* form, YLGuiError* error);
/* Requests the close: "closing" may cancel it; a missing or closed form gives 0. */
YLGuiStatus yl_gui_form_close(YLGuiForm* form, YLGuiError* error);
/* Visible and not closed (false for NULL); the closed flag (true for NULL). */
bool yl_gui_form_is_visible(const YLGuiForm* form);
bool yl_gui_form_is_closed(const YLGuiForm* form);
/* One pass: due timers, one backend poll of at most `timeout_ms` (or the next timer), due timers. */
YLGuiStatus yl_gui_runtime_poll(YLGuiRuntime* runtime, uint32_t timeout_ms, YLGuiError* error);
/* The event loop; headless makes exactly one pass with time-out 0. */
YLGuiStatus yl_gui_runtime_run(YLGuiRuntime* runtime, YLGuiError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
