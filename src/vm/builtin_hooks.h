/* The engine services an engine session lends the built-in routines it calls (YLBuiltinEngineHooks):
 * the call stack of its frames, its execution context, the origin of the running module, its classes,
 * method tests and code-block calls.
 *
 * Ownership: the hooks borrow the session, which must outlive every call made with them; they keep no
 * state of their own. */
#ifndef QARVI_VM_BUILTIN_HOOKS_H
#define QARVI_VM_BUILTIN_HOOKS_H

#include "vm/engine_services.h"
#include "vm/engine_session.h"

#ifdef __cplusplus

namespace qarvi::vm {

/* The hooks over `session`. */
YLBuiltinEngineHooks vm_session_builtin_hooks(YLVmEngineSession* session);

}  // namespace qarvi::vm
#endif

#endif
