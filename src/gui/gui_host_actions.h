/* Host actions of the native GUI runtime: the SHOWFORM, HIDEFORM and CLOSEFORM built-ins send the name of
 * a form to the handler of the calling context; once installed on a runtime's session, the handler finds
 * the runtime's form of that name (ignoring ASCII case) and queues the action, which the runtime carries
 * out as soon as the slot that asked has returned, so that the form's own events ("loaded", "closing",
 * "closed") reach their slots as they would from the host. The runners do not install it; a host that
 * wants programs to open and close forms does. Threads: the runtime's owner thread only. */
#ifndef QARVI_GUI_GUI_HOST_ACTIONS_H
#define QARVI_GUI_GUI_HOST_ACTIONS_H

#include "gui/gui_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Installs the handler on the session's execution context: 0, or INTERNAL_ERROR when the context refuses. */
YLGuiStatus yl_gui_runtime_install_host_actions(YLGuiRuntime* runtime, YLGuiError* error);
/* Removes it again (also done by yl_gui_runtime_destroy); 0 when none was installed. */
YLGuiStatus yl_gui_runtime_remove_host_actions(YLGuiRuntime* runtime, YLGuiError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
