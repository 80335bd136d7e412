/* The backend tables of the native GUI runtime. The headless backend draws nothing and is always
 * available: the runtime's own service fallbacks stand in for clipboard, measurement and dialogs. The
 * Cocoa stub holds the place of the macOS backend and reports itself unavailable on this platform. The
 * X11 backend (x11_backend.h) is available where a display can be opened. The tables are constants. */
#ifndef QARVI_GUI_GUI_BACKENDS_H
#define QARVI_GUI_GUI_BACKENDS_H

#include "gui/gui_internal.h"

const YLGuiBackendOps* yl_gui_headless_backend(void);
const YLGuiBackendOps* yl_gui_x11_backend(void);
const YLGuiBackendOps* yl_gui_cocoa_backend(void);

#endif
