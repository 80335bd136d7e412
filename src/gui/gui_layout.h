/* Layout of the native GUI runtime: turns the controls' own bounds into the layout bounds that backends
 * draw and hit-test, and decides which controls are effectively visible, in one pass over a form in
 * control index order. Coordinates are relative to the parent; all numbers are 32-bit pixels. Layout
 * writes only layout bounds, effective visibility, and the selected index of a TabView and the
 * position of a Splitter, which it keeps within their limits. */
#ifndef QARVI_GUI_GUI_LAYOUT_H
#define QARVI_GUI_GUI_LAYOUT_H

#include "gui/gui_internal.h"

/* Lays out the whole form; a missing or empty form is ignored. */
void yl_gui_internal_layout_form(YLGuiForm* form);
/* Visible and effectively visible (false for NULL). */
bool yl_gui_internal_control_is_effectively_visible(const YLGuiControl* control);

#endif
