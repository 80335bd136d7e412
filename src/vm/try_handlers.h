/* TRY handlers and unwinding: the handler stack of a VM frame, the routing of thrown values to CATCH
 * and FINALLY blocks, the continuation of jumps and returns through pending FINALLY blocks, and the
 * run-time effect of try.enter, try.leave, catch.bind, finally.end, return and throw.
 *
 * Ownership: handlers and the pending action belong to their frame (frame_free pops what is left).
 * Values given to route_throw and frame_return are taken over. Every routine answers true when the
 * frame continues (at frame->current_block, instruction_index 0 after a transfer) and false when the
 * frame ends, with the call's completion in *completion_out. Structural errors of the control data
 * end the frame with "YLR3017" located at the function's span and never reach the frame's handlers. */
#ifndef QARVI_VM_TRY_HANDLERS_H
#define QARVI_VM_TRY_HANDLERS_H

#include <cstdint>

#include "vm/frame.h"

/* Where a handler's statement is running. States only advance: TRY -> CATCH -> FINALLY, TRY -> FINALLY. */
typedef uint32_t YLVmHandlerState;
enum { YL_VM_HANDLER_TRY = 0, YL_VM_HANDLER_CATCH = 1, YL_VM_HANDLER_FINALLY = 2 };

/* One entry of a frame's handler stack. */
typedef struct YLVmTryHandler {
  uint32_t catch_block;   /* or YL_IR_NONE */
  uint32_t finally_block; /* or YL_IR_NONE */
  uint32_t after_block;   /* block following the statement */
  YLVmHandlerState state;
  YLValue pending_value; /* caught value until catch.bind takes it; NULL otherwise */
} YLVmTryHandler;

namespace qarvi::vm {

/* Pushes a handler in state TRY (capacity 4, doubling). */
void handler_push(YLVmFrame* frame, uint32_t catch_block, uint32_t finally_block, uint32_t after_block);
/* Pops the innermost handler, releasing its pending value; nothing when the stack is empty. */
void handler_pop(YLVmFrame* frame);
/* Sets the pending action to none, target none, depth 0, value released. */
void pending_action_clear(YLVmFrame* frame);

/* Raises `thrown` (any kind) in the frame: the innermost handler able to take it continues the frame in
 * its CATCH or FINALLY block; with none left the frame ends with an error completion of the value. */
bool route_throw(YLVmEngineCore* core, YLVmFrame* frame, YLValue thrown, YLVmCompletion* completion_out);

/* Continues a pending jump or return through the FINALLY blocks of the handlers above pending_depth,
 * innermost first; ends the frame normally when a return completes. */
bool continue_nonthrow_unwind(YLVmEngineCore* core, YLVmFrame* frame, YLVmCompletion* completion_out);

/* ---- Opcodes ----------------------------------------------------------------------------------------- */

/* try.enter: pushes {catch, finally, after}; with neither CATCH nor FINALLY raises "YLR3017" through
 * the enclosing handlers instead. `location` is the instruction's. */
bool try_enter_execute(YLVmEngineCore* core, YLVmFrame* frame, uint32_t catch_block, uint32_t finally_block,
                       uint32_t after_block, YLSourceLocation location, YLVmCompletion* completion_out);

/* try.leave: a pending jump to `target` keeping `depth` handlers, then continue_nonthrow_unwind. */
bool try_leave_execute(YLVmEngineCore* core, YLVmFrame* frame, uint32_t target, uint32_t depth,
                       YLVmCompletion* completion_out);

/* catch.bind: stores the caught value into slot `slot` through the typed-cell check; its errors are
 * raised through route_throw. */
bool catch_bind_execute(YLVmEngineCore* core, YLVmFrame* frame, uint32_t slot, YLSourceLocation location,
                        YLVmCompletion* completion_out);

/* finally.end: closes the running FINALLY block and resumes its pending action. */
bool finally_end_execute(YLVmEngineCore* core, YLVmFrame* frame, YLVmCompletion* completion_out);

/* return: `value` (taken over) is returned after every enclosing FINALLY block ran, innermost first. */
bool frame_return(YLVmEngineCore* core, YLVmFrame* frame, YLValue value, YLVmCompletion* completion_out);

}  // namespace qarvi::vm

static_assert(sizeof(YLVmTryHandler) == 32, "YLVmTryHandler layout");

#endif
