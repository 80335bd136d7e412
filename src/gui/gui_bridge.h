/* Bridge maps and event dispatch of the native GUI runtime. The program never sees control records: it
 * sees one MAP per control and one per form, kept in the session's runtime and handed to every slot.
 * Before a slot runs every control's state is written into them; after it returns they are read back,
 * the kinds of the values the program may change are checked, changes are copied into the controls and
 * the backend is told to redraw. Also here: the event map, focus, text editing, radio groups, absolute
 * bounds and hit testing.
 *
 * Ownership: the maps belong to the form (released with it); the key STRINGs are made once per form.
 * Program values are touched only inside the session's execution context. */
#ifndef QARVI_GUI_GUI_BRIDGE_H
#define QARVI_GUI_GUI_BRIDGE_H

#include "gui/gui_internal.h"

#endif
