/* The dispatch loop: executes the frames of an engine session's calls over the decoded code of their
 * functions (function_code.h), routing run-time errors to the frames' TRY handlers and entering and
 * leaving frames by the call protocol (call_protocol.h). The loop is one function, so that every
 * instruction handler is a label of its computed-goto table.
 *
 * Ownership: the frames belong to the session's dispatch cache; the completion's value belongs to the
 * caller. Runs on the thread of the engine session. C++ only. */
#ifndef QARVI_VM_DISPATCH_H
#define QARVI_VM_DISPATCH_H

#include <cstdint>

#include "vm/call_protocol.h"
#include "vm/engine_session.h"

namespace qarvi::vm {

/* Runs frames from the one just entered at level `base` of the frame stack until that frame ends, and
 * answers its completion. `aborted`: the debugger aborted the entry (the abort error in `completion`),
 * so the frame ends at once. */
YLVmCompletion run_loop(YLVmEngineSession* s, uint64_t base, bool aborted, YLVmCompletion completion);

}  // namespace qarvi::vm

#endif
