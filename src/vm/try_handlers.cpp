/* TRY handlers: the handler stack, throw routing and the unwinding of jumps and returns. */
#include "vm/try_handlers.h"

#include <cstdlib>

#include "runtime/platform.h"

namespace qarvi::vm {

namespace {

// Unwinds a frame's TRY statements by popping a growable handler stack and moving the frame's
// block position, with one pending action per frame recording what has to resume. A throw, a jump
// and a return each store that action, then walk the handlers from the innermost outwards and stop
// at the first block that must run. When a FINALLY block ends, finally_end_execute pops its
// handler and sends the action, which it finds in the frame and not in the handler, back into the
// walk.
constexpr uint64_t kFirstHandlerCapacity = 4;

YLVmTryHandler* innermost(YLVmFrame* frame) {
  return frame->handler_count > 0 ? &frame->handlers[frame->handler_count - 1] : nullptr;
}

bool in_finally(YLVmFrame* frame) {
  const YLVmTryHandler* handler = innermost(frame);
  return handler != nullptr && handler->state == YL_VM_HANDLER_FINALLY;
}

const char* function_name(const YLVmFrame* frame) {
  const char* name = frame->function != nullptr ? frame->function->qualified_name : nullptr;
  return name != nullptr ? name : "<routine>";
}

YLSourceLocation function_location(const YLVmFrame* frame) {
  return source_loc_from_span(frame->function != nullptr ? &frame->function->span : nullptr);
}

/* Ends the frame with a structural "YLR3017" error located at the function. */
bool end_frame(const YLVmEngineCore* core, YLVmFrame* frame, YLVmCompletion* out, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Completes the frame without consulting its handlers, so no CATCH block of the program sees this
// error. The fixed false lets a caller report and end the frame in one return statement.
bool end_frame(const YLVmEngineCore* core, YLVmFrame* frame, YLVmCompletion* out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error = qarvi::runtime::make_runtime_errorv(yl_vm_core_stack(core), "YLR3017",
                                                      function_location(frame), format, arguments);
  va_end(arguments);
  *out = yl_vm_completion_error(error);
  return false;
}

// Valid numbers run from 0 to block_count - 1: with 5 blocks, 4 passes and 5 fails. Callers test a
// block before continue_at, which stores it unchecked.
bool valid_block(const YLVmFrame* frame, uint32_t block) {
  return block != YL_IR_NONE && frame->function != nullptr && block < frame->function->block_count;
}

bool invalid_target(const YLVmEngineCore* core, YLVmFrame* frame, uint32_t block, YLVmCompletion* out) {
  return end_frame(core, frame, out, "IR branch target bb%u is invalid in function '%s'", block,
                   function_name(frame));
}

bool continue_at(YLVmFrame* frame, uint32_t block) {
  frame->current_block = block;
  frame->instruction_index = 0;
  return true;
}

// Takes over `value` without copying it. The frame holds a single action, so a replaced one loses
// its value here: a return made inside a FINALLY block releases the throw pending there.
void set_pending(YLVmFrame* frame, YLVmPendingAction action, uint32_t target, uint64_t depth, YLValue value) {
  yl_value_release(&frame->pending_value);
  frame->pending_action = action;
  frame->pending_target = target;
  frame->pending_depth = depth;
  frame->pending_value = value;
}

YLValue take_pending_value(YLVmFrame* frame) {
  YLValue value = frame->pending_value;
  // Nulled before the clear, which would otherwise release the value that the caller is about to
  // own.
  frame->pending_value = yl_value_null();
  pending_action_clear(frame);
  return value;
}

bool raise_error(YLVmEngineCore* core, YLVmFrame* frame, YLSourceLocation location, YLVmCompletion* out,
                 const char* format, ...) __attribute__((format(printf, 5, 6)));

/* Raises a "YLR3017" error of the program's own code through the frame's handlers. */
bool raise_error(YLVmEngineCore* core, YLVmFrame* frame, YLSourceLocation location, YLVmCompletion* out,
                 const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error =
      qarvi::runtime::make_runtime_errorv(yl_vm_core_stack(core), "YLR3017", location, format, arguments);
  va_end(arguments);
  // Unlike end_frame, this may answer true: a CATCH or FINALLY block of the frame can take the
  // error.
  return route_throw(core, frame, error, out);
}

}  // namespace

// Block numbers are stored as given and tested when a transfer to them is due. Capacity goes 0, 4,
// 8, 16, so the fifth push grows the array from 128 to 256 bytes. Growth may move it, which makes
// earlier handler pointers stale.
void handler_push(YLVmFrame* frame, uint32_t catch_block, uint32_t finally_block, uint32_t after_block) {
  if (frame->handler_count == frame->handler_capacity) {
    const uint64_t capacity =
        frame->handler_capacity == 0 ? kFirstHandlerCapacity : frame->handler_capacity * 2;
    auto* grown =
        static_cast<YLVmTryHandler*>(yl_xrealloc(frame->handlers, capacity * sizeof(YLVmTryHandler)));
    for (uint64_t i = frame->handler_capacity; i < capacity; ++i) grown[i] = YLVmTryHandler{};
    frame->handlers = grown;
    frame->handler_capacity = capacity;
  }
  frame->handlers[frame->handler_count++] =
      YLVmTryHandler{catch_block, finally_block, after_block, YL_VM_HANDLER_TRY, yl_value_null()};
}

void handler_pop(YLVmFrame* frame) {
  YLVmTryHandler* handler = innermost(frame);
  if (handler == nullptr) return;
  yl_value_release(&handler->pending_value);
  *handler = YLVmTryHandler{};
  --frame->handler_count;
}

void pending_action_clear(YLVmFrame* frame) {
  frame->pending_action = YL_VM_PENDING_NONE;
  frame->pending_target = YL_IR_NONE;
  frame->pending_depth = 0;
  yl_value_release(&frame->pending_value);
}

// The value travels as the pending action until a CATCH takes it or the frame ends. Handlers that
// can do nothing more are popped: with an inner one in CATCH without a FINALLY and an outer one in
// TRY with a CATCH, the inner goes and the outer's CATCH block continues the frame.
bool route_throw(YLVmEngineCore* core, YLVmFrame* frame, YLValue thrown, YLVmCompletion* completion_out) {
  if (in_finally(frame)) handler_pop(frame); /* a throw abandons the running FINALLY and its action */
  set_pending(frame, YL_VM_PENDING_THROW, YL_IR_NONE, 0, thrown);
  for (;;) {
    YLVmTryHandler* handler = innermost(frame);
    if (handler == nullptr) {
      *completion_out = yl_vm_completion_error(take_pending_value(frame));
      return false;
    }
    const bool in_try = handler->state == YL_VM_HANDLER_TRY;
    // A throw out of a CATCH block must not return to that same block, so only state TRY
    // qualifies; otherwise this statement's FINALLY or an outer handler gets the value.
    if (in_try && handler->catch_block != YL_IR_NONE) {
      if (!valid_block(frame, handler->catch_block))
        return invalid_target(core, frame, handler->catch_block, completion_out);
      handler->state = YL_VM_HANDLER_CATCH;
      yl_value_release(&handler->pending_value);
      // Moves the value from the frame to the handler, where catch.bind looks for it, and leaves
      // no action pending.
      handler->pending_value = take_pending_value(frame);
      return continue_at(frame, handler->catch_block);
    }
    const bool finally_left =
        (in_try || handler->state == YL_VM_HANDLER_CATCH) && handler->finally_block != YL_IR_NONE;
    if (finally_left) {
      if (!valid_block(frame, handler->finally_block)) {
        pending_action_clear(frame);
        return invalid_target(core, frame, handler->finally_block, completion_out);
      }
      // The throw stays pending in the frame for finally.end to raise again, and the handler stays
      // on the stack to mark the block as running.
      handler->state = YL_VM_HANDLER_FINALLY;
      return continue_at(frame, handler->finally_block);
    }
    handler_pop(frame);
  }
}

// Each call enters at most one FINALLY block, and finally.end calls again. A return through two
// handlers that both have a FINALLY takes three calls: count 2 enters the inner block, count 1 the
// outer, and count 0 completes the return.
bool continue_nonthrow_unwind(YLVmEngineCore* core, YLVmFrame* frame, YLVmCompletion* completion_out) {
  while (frame->handler_count > frame->pending_depth) {
    YLVmTryHandler* handler = innermost(frame);
    // CATCH blocks play no part in a jump or return, and a handler already in FINALLY is dropped
    // so that its block does not run twice.
    if (handler->finally_block == YL_IR_NONE || handler->state == YL_VM_HANDLER_FINALLY) {
      handler_pop(frame);
      continue;
    }
    if (!valid_block(frame, handler->finally_block)) {
      pending_action_clear(frame);
      return invalid_target(core, frame, handler->finally_block, completion_out);
    }
    handler->state = YL_VM_HANDLER_FINALLY;
    return continue_at(frame, handler->finally_block);
  }
  if (frame->handler_count < frame->pending_depth) {
    // Saved first, because the clear resets the depth to 0 and the message needs it.
    const auto depth = static_cast<size_t>(frame->pending_depth);
    pending_action_clear(frame);
    return end_frame(core, frame, completion_out,
                     "IR requested unwind depth %zu with only %zu active handlers", depth,
                     static_cast<size_t>(frame->handler_count));
  }
  switch (frame->pending_action) {
    case YL_VM_PENDING_JUMP: {
      const uint32_t target = frame->pending_target;
      pending_action_clear(frame);
      if (!valid_block(frame, target)) return invalid_target(core, frame, target, completion_out);
      return continue_at(frame, target);
    }
    case YL_VM_PENDING_RETURN:
      *completion_out = yl_vm_completion_normal(take_pending_value(frame));
      return false;
    default:
      return end_frame(core, frame, completion_out, "IR unwinder has no pending non-throw action");
  }
}

bool try_enter_execute(YLVmEngineCore* core, YLVmFrame* frame, uint32_t catch_block, uint32_t finally_block,
                       uint32_t after_block, YLSourceLocation location, YLVmCompletion* completion_out) {
  handler_push(frame, catch_block, finally_block, after_block);
  if (catch_block != YL_IR_NONE || finally_block != YL_IR_NONE) return true;
  handler_pop(frame);
  return raise_error(core, frame, location, completion_out, "TRY handler has neither CATCH nor FINALLY");
}

bool try_leave_execute(YLVmEngineCore* core, YLVmFrame* frame, uint32_t target, uint32_t depth,
                       YLVmCompletion* completion_out) {
  // A jump made inside a FINALLY block abandons that block and the action it would have resumed.
  // With 2 handlers and depth 1, the pop leaves 1, so the jump happens at once.
  if (in_finally(frame)) handler_pop(frame);
  set_pending(frame, YL_VM_PENDING_JUMP, target, depth, yl_value_null());
  return continue_nonthrow_unwind(core, frame, completion_out);
}

bool catch_bind_execute(YLVmEngineCore* core, YLVmFrame* frame, uint32_t slot, YLSourceLocation location,
                        YLVmCompletion* completion_out) {
  YLVmTryHandler* handler = innermost(frame);
  if (handler == nullptr || handler->state != YL_VM_HANDLER_CATCH)
    return raise_error(core, frame, location, completion_out,
                       "catch.bind executed without an active CATCH handler");
  const YLIrFunction* function = frame->function;
  if (slot == YL_IR_NONE || slot >= function->slot_count || frame->slot_cells == nullptr ||
      frame->slot_cells[slot] == nullptr)
    return raise_error(core, frame, location, completion_out, "catch.bind references invalid slot $%u", slot);
  YLValue failure = yl_value_null();
  // The cell gets a copy while the handler keeps its own value, so after a refused assignment
  // handler_pop still has that value to release. The handler is in state CATCH by now, so the
  // error goes to this statement's FINALLY or outwards, not back to the same CATCH.
  if (!cell_assign(yl_vm_core_stack(core), frame->slot_cells[slot], yl_value_copy(handler->pending_value),
                   function->slots[slot].name, &failure, location))
    return route_throw(core, frame, failure, completion_out);
  yl_value_release(&handler->pending_value);
  return true;
}

bool finally_end_execute(YLVmEngineCore* core, YLVmFrame* frame, YLVmCompletion* completion_out) {
  if (!in_finally(frame))
    return end_frame(core, frame, completion_out, "finally.end executed without an active FINALLY handler");
  handler_pop(frame);
  switch (frame->pending_action) {
    case YL_VM_PENDING_THROW:
      return route_throw(core, frame, take_pending_value(frame), completion_out);
    case YL_VM_PENDING_JUMP:
    case YL_VM_PENDING_RETURN:
      return continue_nonthrow_unwind(core, frame, completion_out);
    default:
      return end_frame(core, frame, completion_out, "FINALLY completed without a pending action");
  }
}

// Depth 0 unwinds every handler of the frame, whereas try.leave may keep some.
bool frame_return(YLVmEngineCore* core, YLVmFrame* frame, YLValue value, YLVmCompletion* completion_out) {
  if (in_finally(frame)) handler_pop(frame);
  set_pending(frame, YL_VM_PENDING_RETURN, YL_IR_NONE, 0, value);
  return continue_nonthrow_unwind(core, frame, completion_out);
}

}  // namespace qarvi::vm
