/* The call protocol of the dispatch loop: how a call enters its frame and how the frame ends, for the
 * calls the loop makes itself and for invoke_vm_function, through which every other routine call of a
 * running program comes (entry calls of runs and sessions, method, constructor, property-initializer
 * and code-block calls).
 *
 * A call switches the session to the callee's module state, enforces the depth limit, prepares the
 * frame, writes the call-trace lines and reports profile and debugger events; when the frame ends its
 * value passes the declared return type. Frames built from the caller's registers and frames at rest
 * (see frame.h) are the same protocol with less work where nothing observes the call.
 *
 * Ownership: arguments, receiver and code block stay the caller's (the frame copies them); the
 * completion's value belongs to the caller. Everything runs on the thread of the engine session. */
#ifndef QARVI_VM_CALL_PROTOCOL_H
#define QARVI_VM_CALL_PROTOCOL_H

#include <stddef.h>

#include "vm/engine_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs one call of `function` (`state` NULL: the session's current module state) and returns its
 * completion. The session's current module state is the same afterwards. */
YLVmCompletion invoke_vm_function(YLVmEngineSession* session, YLVmModuleState* state,
                                  const YLIrFunction* function, const YLValue* receiver,
                                  const YLValue* arguments, size_t argument_count, const YLValue* code_block,
                                  YLSourceLocation call_site);

#ifdef __cplusplus
}

#include "vm/dispatch_cache.h"

namespace qarvi::vm {

enum class Entry { kFailed, kAborted, kRunning };

/* The debugger's abort of the run, at `location`. */
YLValue abort_error(YLVmEngineSession* s, YLSourceLocation location);

/* The declared result type refused the value (or a VOID routine returned one): NULL or the error. */
void check_return_slow(YLVmEngineSession* s, const FunctionCode* code, YLVmCompletion* completion);

/* Ends a frame in kept storage without frame_release when all it still holds is in its own cells (a
 * plain return released its registers): their values are released and the record rests, ready for the
 * next call of its function at this depth (see frame_restart_from_registers). */
inline bool rests(const FunctionCode* code, FrameSlot* fs) {
  YLVmFrame* f = &fs->frame;
  if (!f->storage_kept || !code->may_rest || f->registers != nullptr) return false;
  if (!code->immediate_cells) frame_release_owned_values(f);
  fs->block.resting = f->function;
  return true;
}

/* True when the function's result rule takes a value of this kind as it is. */
inline bool returns_as_is(const FunctionCode* code, YLValueKind kind) {
  return ((code->kept_result_kinds >> kind) & 1u) != 0;
}

/* Ends the running frame on a plain return (its registers released, its result `kind` already moved
 * out) when nothing observes calls, the frame that called it waits in the slot below and the result
 * passes the function's rule as it is: what frame_end does for it, in one place the loop calls. That
 * slot, or NULL with nothing done when frame_end must decide. */
__attribute__((always_inline)) inline FrameSlot* return_plainly(YLVmEngineSession* s, FrameSlot* fs,
                                                                YLValueKind kind) {
  const FunctionCode* code = fs->code;
  if (fs->constructed.kind != YL_VALUE_NULL || !returns_as_is(code, kind)) return nullptr;
  YLVmFrame* f = &fs->frame;
  s->depth -= 1;
  s->core.current_frame = f->parent;
  if (!rests(code, fs)) frame_release(f);
  YLVmDispatchCache* cache = s->dispatch;
  cache->pop();
  return cache->below(fs, cache->top - 1);
}

/* Applies the function's result rule to a normal completion. */
inline void check_return(YLVmEngineSession* s, const FunctionCode* code, YLVmCompletion* completion) {
  if (!returns_as_is(code, completion->value.kind)) check_return_slow(s, code, completion);
}

/* call.direct of a routine resting in the next slot with immediates for arguments (see
 * frame_restart_immediates), when nothing observes calls: everything the general entry does, in one
 * place the loop calls. The callee's slot, or NULL with nothing done when the call takes the general
 * path. */
FrameSlot* restart_direct_call(YLVmEngineSession* s, FrameSlot* fs, Op* pc, const YLValue* values);

/* Call steps 3 to 8: depth check, frame preparation, trace, enter events. */
Entry enter_frame(YLVmEngineSession* s, FunctionCode* code, const YLValue* receiver, const YLValue* arguments,
                  size_t argument_count, const YLValue* code_block, YLSourceLocation call_site,
                  YLVmCompletion* completion);

/* Call steps 10 to 13 for the innermost frame. */
void leave_frame(YLVmEngineSession* s, YLVmCompletion* completion);

/* The code of `function` in the session's active module, decoded on first use. */
inline FunctionCode* function_code(YLVmEngineSession* s, const YLIrFunction* function) {
  return s->dispatch->codes.get(s->module, s->ir_module, function);
}

}  // namespace qarvi::vm

#endif

#endif
