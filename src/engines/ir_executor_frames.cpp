// IR executor frames: calls and their frame stack, registers with counted uses, TRY handlers and
// unwinding.
#include <cstdio>

#include "engines/engine_options.h"
#include "engines/ir_executor_internal.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"
#include "runtime/types.h"
#include "vm/frame.h"

namespace qarvi_irexec {

namespace {

// Declared apart from its definition because GCC does not accept an attribute after the parameter
// list of a definition. It lets the compiler check the arguments against each format.
YLValue error_at_function(const State& state, const Frame& frame, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* A frame-structure error: at the function's span, past the frame's handlers. */
YLValue error_at_function(const State& state, const Frame& frame, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error = qarvi::runtime::make_runtime_errorv(stack_of(state), "YLR3017",
                                                      location_of(frame.function->span), format, arguments);
  va_end(arguments);
  return error;
}

// YL_IR_NONE stands for "no block" in the records and is refused on its own, whatever the block
// count.
bool valid_block(const Frame& frame, uint32_t block) {
  return block != YL_IR_NONE && block < frame.function->block_count;
}

// ---- Frames ---------------------------------------------------------------------------------------

void count_reads(const YLIrInstruction& instruction, uint32_t register_count, std::vector<uint64_t>& uses) {
  // A register number out of range isn't counted and isn't an error here; the run reports it when
  // the instruction reads it. A register named twice counts twice: adding %2 to itself gives %2
  // two uses.
  const auto add = [&](uint32_t reg) {
    if (reg < register_count) ++uses[reg];
  };
  // The mask says which fields of this opcode are register numbers. The same fields hold slots,
  // blocks or function ids in other opcodes, so a wrong mask would upset the use counts.
  const uint32_t reads = qarvi::vm::frame_register_reads(instruction.opcode);
  if (reads & YL_VM_READS_A) add(instruction.a);
  if (reads & YL_VM_READS_B) add(instruction.b);
  if (reads & YL_VM_READS_C) add(instruction.c);
  if ((reads & YL_VM_READS_OPERANDS) && instruction.operands != nullptr)
    for (uint64_t i = 0; i < instruction.operand_count; ++i) add(instruction.operands[i]);
}

// Resolves the operator or built-in name once per instruction, for the dispatch loop to use as
// planned.op. Other opcodes get 0, which they don't read.
uint32_t decoded_operator(const YLIrInstruction& instruction) {
  if (instruction.opcode == YL_IR_OP_UNARY) return yl_vm_unary_operator_decode(instruction.text);
  if (instruction.opcode == YL_IR_OP_BINARY) return yl_vm_binary_operator_decode(instruction.text);
  if (instruction.opcode == YL_IR_OP_CALL_BUILTIN) return yl_builtin_id_for_name(instruction.text);
  return 0;
}

// Works out once per function what each call would otherwise repeat: register use counts, captured
// slots, locations, operators, slot types and the rule for the result. It appends to the plan's
// lists, so it must run only once on a plan; plan_for sees to that through `ready`.
void build_plan(const YLIrFunction* function, FunctionPlan& plan) {
  plan.static_uses.assign(function->register_count, 0);
  plan.captured.assign(function->slot_count, 0);
  for (uint64_t b = 0; b < function->block_count && function->blocks != nullptr; ++b) {
    const YLIrBlock& block = function->blocks[b];
    // Recorded for empty blocks too, so block_start can be indexed by block number. Blocks of 3, 0
    // and 2 instructions start at 0, 3 and 3.
    plan.block_start.push_back(plan.instructions.size());
    for (uint64_t i = 0; i < block.instruction_count && block.instructions != nullptr; ++i) {
      const YLIrInstruction& instruction = block.instructions[i];
      count_reads(instruction, function->register_count, plan.static_uses);
      plan.instructions.push_back(
          InstructionPlan{location_of(instruction.span), decoded_operator(instruction)});
      // The operands of a MAKE_CLOSURE are taken as slot numbers here. Marking them makes
      // slot_cell give those slots heap cells, which a closure can go on holding after the frame
      // is gone.
      if (instruction.opcode != YL_IR_OP_MAKE_CLOSURE || instruction.operands == nullptr) continue;
      for (uint64_t k = 0; k < instruction.operand_count; ++k)
        if (instruction.operands[k] < function->slot_count) plan.captured[instruction.operands[k]] = 1;
    }
  }
  plan.slot_types.resize(function->slot_count);
  for (uint64_t i = 0; i < function->slot_count; ++i)
    plan.slot_types[i] = normalized_declared_type(function->slots[i].type_name);
  plan.result_type = normalized_declared_type(function->return_type);
  // Comes first, so a procedure drops its value whatever return type it declares. Of the rest,
  // ERROR, UNKNOWN and ANY keep any value, and the other types are checked at each return.
  if (function->kind == YL_IR_FUNCTION_KIND_PROCEDURE || yl_ascii_iequal(function->return_type, "VOID"))
    plan.result_rule = ResultRule::kNull;
  else if (plan.result_type == YL_TYPE_ERROR || plan.result_type == YL_TYPE_UNKNOWN ||
           plan.result_type == YL_TYPE_ANY)
    plan.result_rule = ResultRule::kKeep;
  else
    plan.result_rule = ResultRule::kCheck;
  // Set last, once every part of the plan is filled in.
  plan.ready = true;
}

/* Releases everything the frame holds; its arrays keep their storage for the next call at its depth. */
void clear_frame(Frame& frame) {
  // Goes by the cells actually made, not by the slot count, since prepare_frame may give up
  // halfway: when slot 3 fails, only cells 0 to 2 are here to release.
  for (size_t i = 0; i < frame.cells.size(); ++i) {
    // The address tells who owns the cell. One outside frame.owned was retained or newly made for
    // this frame and gives up that reference; one inside it is the frame's storage, where only the
    // value is released.
    if (frame.cells[i] != &frame.owned[i])
      yl_runtime_cell_release(frame.cells[i]);
    else if (frame.owned[i].value.kind >= YL_VALUE_DECIMAL)
      yl_value_release(&frame.owned[i].value);
  }
  frame.cells.clear();
  for (Register& reg : frame.registers)
    if (reg.value.kind >= YL_VALUE_DECIMAL) yl_value_release(&reg.value);
  frame.registers.clear();
  frame.releases.clear();
  for (YLVmIterator& iterator : frame.iterators) qarvi::vm::iterator_clear(&iterator);
  frame.iterators.clear();
  // A frame can end with handlers still on its stack, for instance after a structure error, and
  // one may still hold an error that catch.bind never took.
  for (TryHandler& handler : frame.handlers) yl_value_release(&handler.held);
  frame.handlers.clear();
  frame.pending = PendingKind::kNone;
  yl_value_release(&frame.pending_value);
  release_arguments(frame);
  frame.waits_for_task = false;
  yl_value_release(&frame.constructed);
  // The plan, function and link fields are left as they are; pop_frame still reads frame.plan
  // after this returns.
  frame.waiting = nullptr;
}

bool is_method_like(const YLIrFunction* function) {
  return function->kind == YL_IR_FUNCTION_KIND_METHOD ||
         function->kind == YL_IR_FUNCTION_KIND_PROPERTY_INITIALIZER;
}

/* The checks that end a call before its frame exists (call step 2). */
bool check_call(const State& state, const YLIrFunction* function, const YLValue* receiver,
                size_t argument_count, const YLValue* closure, YLSourceLocation call_site,
                YLValue* error_out) {
  const char* name = routine_name(function);
  // Counts must match exactly: there are no defaults and no surplus arguments. prepare_frame
  // relies on this when it indexes the arguments by parameter.
  if (argument_count != function->parameter_count) {
    const size_t expected = static_cast<size_t>(function->parameter_count);
    *error_out = runtime_error(state, "YLR3002", call_site, "%s '%s' expects %zu argument%s but received %zu",
                               routine_word(function, "routine"), name, expected, expected == 1 ? "" : "s",
                               argument_count);
    return false;
  }
  // Either sign of a closure, its kind or a capture count above zero, calls for a code block with
  // exactly as many captures as the function has. Calling such a function without its code block
  // is therefore an error and not a run with empty captures.
  if (function->kind == YL_IR_FUNCTION_KIND_CLOSURE || function->capture_count > 0) {
    const YLCodeblock* block = closure != nullptr ? yl_value_as_codeblock(closure) : nullptr;
    if (block == nullptr || block->code_kind != YL_CODEBLOCK_IR ||
        block->capture_count != function->capture_count) {
      *error_out =
          runtime_error(state, "YLR3015", call_site, "closure '%s' has incompatible capture metadata", name);
      return false;
    }
  }
  // Property initializers need an object as methods do, since both are run on a receiver.
  if (is_method_like(function) && (receiver == nullptr || receiver->kind != YL_VALUE_OBJECT)) {
    *error_out = runtime_error(state, "YLR3014", call_site, "method '%s' requires an OBJECT receiver", name);
    return false;
  }
  return true;
}

/* A cell of the frame's own storage, laid out like any cell so every cell routine works on it; it is never
 * tracked, and the frame releases only its value. */
YLRuntimeCell* owned_cell(Frame& frame, uint64_t slot, YLTypeKind type) {
  // The storage is reused by every call at this depth, so the cell is reset in full before it gets
  // its type; nothing of the last call may show through.
  YLRuntimeCell* cell = &frame.owned[slot];
  *cell = YLRuntimeCell{};
  cell->node.ref_count = 1;
  cell->node.size = sizeof(YLRuntimeCell);
  cell->node.node_kind = YL_NODE_KIND_CELL;
  cell->declared_type = type;
  return cell;
}

/* The cell of one slot (call step 4): shared for STATIC, PUBLIC and captured slots; a slot that a closure
 * of the function captures gets a cell of its own on the heap, any other one a cell of the frame. */
YLRuntimeCell* slot_cell(State& state, Frame& frame, uint64_t index, const YLCodeblock* block,
                         uint64_t* next_capture) {
  const YLIrFunction* function = frame.function;
  const YLIrSlot& slot = function->slots[index];
  const YLTypeKind type = frame.plan->slot_types[index];
  switch (slot.storage) {
    case YL_IR_STORAGE_STATIC:
      // The key is the routine's name together with the slot's, so all calls of the routine,
      // recursive ones included, share this cell. It is retained because clear_frame releases
      // every cell that isn't the frame's own.
      return yl_runtime_cell_retain(
          persistent_get_or_add(&state.static_cells, routine_name(function), slot.name, type)->cell);
    case YL_IR_STORAGE_PUBLIC:
      return yl_runtime_cell_retain(
          persistent_get_or_add(&state.public_cells, nullptr, slot.name, type)->cell);
    case YL_IR_STORAGE_CAPTURE:
      // Captures are handed out in slot order. With CAPTURE slots at 1 and 4, slot 1 gets capture
      // 0 and slot 4 gets capture 1. Running out gives null, which prepare_frame turns into
      // YLR3015.
      if (block == nullptr || *next_capture >= block->capture_count) return nullptr;
      return yl_runtime_cell_retain(block->captures[(*next_capture)++].cell);
    default:
      // A closure may outlive the call, while frame.owned is reused by the next one, so a captured
      // slot can't live there.
      if (frame.plan->captured[index]) return yl_runtime_cell_new(type, yl_value_null());
      return owned_cell(frame, index, type);
  }
}

/* Call steps 3 and 4 on a cleared frame record; false with the frame cleared again. */
bool prepare_frame(State& state, Frame& frame, const YLIrFunction* function, const YLValue* receiver,
                   const YLValue* arguments, const YLValue* closure, YLSourceLocation call_site,
                   YLValue* error_out) {
  frame.plan = &plan_for(state, function);
  // stack_of is read while the caller is still the current frame, so the link points at the
  // caller. push_frame must not change current_frame before this.
  frame.link = YLCallStackLink{routine_name(function), call_site, stack_of(state)};
  frame.function = function;
  frame.registers.assign(function->register_count, Register{yl_value_null(), 0, false, false});
  frame.iterators.assign(function->iterator_count, YLVmIterator{});
  // Not checked here; run_frame refuses an invalid entry block before it runs anything.
  frame.block = function->entry_block;
  frame.index = 0;
  const YLCodeblock* block = closure != nullptr ? yl_value_as_codeblock(closure) : nullptr;
  uint64_t next_capture = 0;
  frame.cells.reserve(function->slot_count);
  frame.owned.resize(function->slot_count); /* never resized while the frame runs: cells point into it */
  // All cells are made before any argument is stored, so a failed store below finds a complete
  // frame to clear.
  for (uint64_t i = 0; i < function->slot_count; ++i) {
    YLRuntimeCell* cell = slot_cell(state, frame, i, block, &next_capture);
    if (cell == nullptr) {
      *error_out = runtime_error(state, "YLR3015", call_site,
                                 "closure '%s' has incompatible capture metadata", routine_name(function));
      clear_frame(frame);
      return false;
    }
    frame.cells.push_back(cell);
  }
  uint64_t next_argument = 0;
  for (uint64_t i = 0; i < function->slot_count; ++i) {
    const YLIrSlot& slot = function->slots[i];
    const YLValue* incoming = nullptr;
    // Arguments fill the PARAMETER slots in slot order, whatever other slots lie between them.
    // With parameters at slots 0 and 2, argument 1 goes to slot 2.
    if (slot.storage == YL_IR_STORAGE_PARAMETER && next_argument < function->parameter_count)
      incoming = &arguments[next_argument++];
    else if (slot.storage == YL_IR_STORAGE_RECEIVER)
      incoming = receiver;
    if (incoming == nullptr) continue;
    YLRuntimeCell* cell = frame.cells[i];
    // store_value overwrites without a release, so this path also needs the cell to hold NULL.
    if (cell->value.kind == YL_VALUE_NULL &&
        qarvi::vm::cell_takes_without_check(cell->declared_type, incoming->kind)) {
      store_value(&cell->value, copy_of(*incoming));
      continue;
    }
    // A refused argument is reported at the slot's span, not at the call site, and the cleared
    // frame never becomes current. The error is then raised in the caller.
    if (!cell_assign(stack_of(state), frame.cells[i], yl_value_copy(*incoming), slot.name, error_out,
                     location_of(slot.span))) {
      clear_frame(frame);
      return false;
    }
  }
  return true;
}

// Needs a trace stream to write to, so it is called only under trace_calls. The caller passes the
// depth because enter and leave are written on different sides of the change to state.depth.
void write_trace(const State& state, const char* verb, const Frame& frame, uint64_t depth, const char* flow) {
  if (flow != nullptr)
    std::fprintf(state.options.trace_stream, "[qarvi-ir] %s %s depth=%zu flow=%s\n", verb,
                 routine_name(frame.function), static_cast<size_t>(depth), flow);
  else
    std::fprintf(state.options.trace_stream, "[qarvi-ir] %s %s depth=%zu\n", verb,
                 routine_name(frame.function), static_cast<size_t>(depth));
}

/* Call step 8: the returned value against the function's declared result type. */
void check_result(const State& state, const YLIrFunction* function, const FunctionPlan& plan,
                  Completion* completion) {
  // Only a normal completion may come here; a thrown error would otherwise be judged as a return
  // value.
  switch (plan.result_rule) {
    case ResultRule::kKeep:
      return;
    case ResultRule::kNull:
      // Releasing leaves NULL in the completion, and that is the result the caller sees.
      yl_value_release(&completion->value);
      return;
    case ResultRule::kCheck:
      break;
  }
  // The cheap test by kind comes first; the full test runs only for values it can't settle.
  if (qarvi::vm::cell_takes_without_check(plan.result_type, completion->value.kind) ||
      runtime_type_assignable(plan.result_type, &completion->value))
    return;
  // The message reads the kind of the returned value, so the error has to be made before that
  // value is released.
  YLValue error =
      runtime_error(state, "YLR3004", location_of(function->span), "%s '%s' returned %s but declares %s",
                    routine_word(function, "function"), routine_name(function),
                    yl_value_kind_name(completion->value.kind), yl_type_name(plan.result_type));
  yl_value_release(&completion->value);
  *completion = failed(error);
}

/* Call steps 7 and 8 for the current frame. */
void pop_frame(State& state, Completion* completion) {
  Frame& frame = *state.current_frame;
  const YLIrFunction* function = frame.function;
  // Written before the depth goes down, so the enter and leave lines of one call show the same
  // number: the outermost call has depth=1 in both.
  if (state.options.trace_calls)
    write_trace(state, "leave", frame, state.depth,
                completion->status == YL_VM_COMPLETION_NORMAL ? "return" : "throw");
  state.depth -= 1;
  // Frames stay in the vector for reuse, so the depth and not the vector's size says which one is
  // on top. At depth 2 the current frame is frames[1].
  state.current_frame = state.depth > 0 ? state.frames[state.depth - 1].get() : nullptr;
  clear_frame(frame);
  // Done after the pop, so a wrong result type is raised in the caller, and the handlers of the
  // routine that returned can't catch it.
  if (completion->status == YL_VM_COMPLETION_NORMAL) check_result(state, function, *frame.plan, completion);
}

/* The caller of a frame that ended takes its completion at the call that made it. */
bool resume_caller(State& state, Frame& caller, Completion done, Completion* ended) {
  // The frame kept the instruction because the dispatch loop had already advanced past it; its
  // opcode and result register say where the completion goes.
  const YLIrInstruction* call = caller.waiting;
  caller.waiting = nullptr;
  // Both outcomes are wrapped: a thrown error becomes part of the task and doesn't unwind this
  // frame.
  if (caller.waits_for_task) {
    caller.waits_for_task = false;
    done = completed_task(state, done, location_of(call->span));
  }
  if (caller.constructed.kind != YL_VALUE_NULL) {
    /* Init ended: the new object is the result, whatever Init returned */
    YLValue made = caller.constructed;
    // Taken out of the frame before the result is passed on, so the next call this frame makes
    // isn't mistaken for an Init.
    caller.constructed = yl_value_null();
    if (done.status == YL_VM_COMPLETION_NORMAL) {
      yl_value_release(&done.value);
      done.value = made;
    } else {
      // Init threw, so the half-made object is dropped and the error goes on in `done`.
      yl_value_release(&made);
    }
  }
  return accept_operation_result(state, caller, *call, done, ended);
}

/* Ends the frame with `error` (taken over). */
bool end_with(YLValue error, Completion* ended) {
  *ended = failed(error);
  // Always false, which tells the caller that the frame is over, so a helper can return this call
  // directly.
  return false;
}

void pop_handler(Frame& frame) {
  yl_value_release(&frame.handlers.back().held);
  frame.handlers.pop_back();
}

// One action waits at a time: setting a new one releases the old value, so a throw replaces a
// waiting return. Don't pass frame.pending_value itself without first setting the field to NULL,
// or the value would be released here and then stored.
void set_pending(Frame& frame, PendingKind kind, uint32_t target, uint64_t depth, YLValue value) {
  yl_value_release(&frame.pending_value);
  frame.pending = kind;
  frame.pending_target = target;
  frame.pending_depth = depth;
  frame.pending_value = value;
}

void clear_pending(Frame& frame) {
  set_pending(frame, PendingKind::kNone, YL_IR_NONE, 0, yl_value_null());
}

// Always true, the answer for "go on in this frame". It doesn't check the block, so callers test
// it with valid_block first.
bool go_to(Frame& frame, uint32_t block) {
  frame.block = block;
  frame.index = 0;
  return true;
}

// A bad target in the unwinding tables ends the frame outright, since its handlers can't be relied
// on to take the error.
bool invalid_target(const State& state, Frame& frame, uint32_t block, Completion* ended) {
  return end_with(error_at_function(state, frame, "IR branch target bb%u is invalid in function '%s'", block,
                                    routine_name(frame.function)),
                  ended);
}

// Carries a jump or return outwards, handler by handler, until pending_depth remain. Each FINALLY
// on the way interrupts it: the block runs, finally_end pops the handler and calls here again.
// With 3 handlers and depth 1, where only the middle one has a FINALLY, the inner is popped, that
// block runs, and the jump is then made with 1 handler left.
bool continue_nonthrow_unwind(State& state, Frame& frame, Completion* ended) {
  while (frame.handlers.size() > frame.pending_depth) {
    TryHandler& handler = frame.handlers.back();
    if (handler.finally_block == YL_IR_NONE || handler.state == HandlerState::kFinally) {
      pop_handler(frame);
      continue;
    }
    if (!valid_block(frame, handler.finally_block))
      return invalid_target(state, frame, handler.finally_block, ended);
    // Marked before the block runs; finally_end demands this state, and a throw, return or leave
    // inside the block uses it to drop the handler instead of running the block twice.
    handler.state = HandlerState::kFinally;
    return go_to(frame, handler.finally_block);
  }
  // Fewer handlers than the instruction says should remain: the IR's nesting doesn't add up, so
  // the frame ends instead of jumping.
  if (frame.handlers.size() < frame.pending_depth)
    return end_with(
        error_at_function(state, frame, "IR requested unwind depth %zu with only %zu active handlers",
                          static_cast<size_t>(frame.pending_depth), frame.handlers.size()),
        ended);
  if (frame.pending == PendingKind::kJump) {
    // Read out first, because clear_pending resets the target to YL_IR_NONE.
    const uint32_t target = frame.pending_target;
    clear_pending(frame);
    if (!valid_block(frame, target)) return invalid_target(state, frame, target, ended);
    return go_to(frame, target);
  }
  if (frame.pending == PendingKind::kReturn) {
    *ended = normal(frame.pending_value);
    // The value now belongs to *ended; without this, clear_pending would release it.
    frame.pending_value = yl_value_null();
    clear_pending(frame);
    return false;
  }
  return end_with(error_at_function(state, frame, "IR unwinder has no pending non-throw action"), ended);
}

}  // namespace

// ---- Errors --------------------------------------------------------------------------------------------

YLValue runtime_error(const State& state, const char* code, YLSourceLocation location, const char* format,
                      ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error = qarvi::runtime::make_runtime_errorv(stack_of(state), code, location, format, arguments);
  va_end(arguments);
  return error;
}

YLSourceLocation location_of(const YLSourceSpan& span) {
  // Locations are made from spans in this one place, for the plan as well as for errors at
  // functions and slots.
  return qarvi::vm::source_loc_from_span(&span);
}

// Picks the noun for messages about a routine; `other` lets the caller choose the word for the
// remaining kinds.
const char* routine_word(const YLIrFunction* function, const char* other) {
  if (function->kind == YL_IR_FUNCTION_KIND_METHOD) return "method";
  if (function->kind == YL_IR_FUNCTION_KIND_CLOSURE) return "code block";
  return other;
}

// ---- Frames and calls ----------------------------------------------------------------------------------

const FunctionPlan& plan_for(State& state, const YLIrFunction* function) {
  // The plan's index is the function's position in the module's array, so `function` must point
  // into that array; a copy of the record would index somewhere else. The plan is built at the
  // first call and shared by later ones.
  FunctionPlan& plan = state.plans[static_cast<size_t>(function - state.module->functions)];
  if (!plan.ready) build_plan(function, plan);
  return plan;
}

bool push_frame(State& state, const YLIrFunction* function, const YLValue* receiver, const YLValue* arguments,
                size_t argument_count, const YLValue* closure, YLSourceLocation call_site,
                YLValue* error_out) {
  if (function == nullptr) {
    *error_out = runtime_error(state, "YLR3017", call_site, "IR call target is missing");
    return false;
  }
  // The limit is the number of frames allowed at once: with a limit of 3, a fourth nested call is
  // refused.
  if (state.depth >= state.options.call_depth_limit) {
    *error_out = runtime_error(state, "YLR3008", call_site, "call depth limit of %zu was exceeded",
                               static_cast<size_t>(state.options.call_depth_limit));
    return false;
  }
  if (!check_call(state, function, receiver, argument_count, closure, call_site, error_out)) return false;
  // Frames are held by pointer, so growing the vector doesn't move the ones that run_frame holds
  // references to. One is added only when a depth is reached for the first time.
  if (state.frames.size() <= state.depth) state.frames.push_back(std::make_unique<Frame>());
  Frame& frame = *state.frames[state.depth];
  if (!prepare_frame(state, frame, function, receiver, arguments, closure, call_site, error_out))
    return false;
  // Nothing can fail from here on. Every earlier return leaves the current frame and the depth as
  // they were, so the caller can raise the error in its own frame.
  state.current_frame = &frame;
  state.depth += 1;
  if (state.options.trace_calls) write_trace(state, "enter", frame, state.depth, nullptr);
  return true;
}

// Runs from the current frame until the frame at depth `base` has ended. Calls between IR routines
// are taken up by this loop and don't nest on the native stack.
Completion run_frames(State& state, uint64_t base) {
  for (;;) {
    Completion completion;
    if (!run_frame(state, *state.current_frame, &completion)) continue; /* a callee was entered */
    for (;;) {
      pop_frame(state, &completion);
      // With base 3, ending a callee at depth 4 leaves depth 3 and resumes the frame there; when
      // that one ends, depth 2 is below the base and its completion goes to whoever started this
      // loop.
      if (state.depth < base) return completion;
      // False means the caller has ended too, with its own completion now in `completion`, so the
      // inner loop pops it as well. An error no handler takes travels down the stack this way.
      if (resume_caller(state, *state.current_frame, completion, &completion)) break;
    }
  }
}

// The way in for code that needs an IR routine's completion before it can go on. Unlike ENTER it
// starts a further run_frames loop, so such calls do use up native stack.
Completion invoke_ir_function(State& state, const YLIrFunction* function, const YLValue* receiver,
                              const YLValue* arguments, size_t argument_count, const YLValue* closure,
                              YLSourceLocation call_site) {
  // The call depth limit counts frames, not native stack, so nesting of this kind needs its own
  // test before anything is pushed.
  if (!qarvi::engines::engine_native_stack_allows_nesting())
    return failed(runtime_error(state, "YLR3008", call_site,
                                "native call nesting of %u exhausted the thread's stack reserve",
                                static_cast<unsigned>(state.native_nesting)));
  YLValue error = yl_value_null();
  if (!push_frame(state, function, receiver, arguments, argument_count, closure, call_site, &error))
    return failed(error);
  state.native_nesting += 1;
  // push_frame has already raised the depth, so this base is the new frame's own depth and the
  // frames beneath it are left waiting.
  Completion completion = run_frames(state, state.depth);
  state.native_nesting -= 1;
  return completion;
}

// ---- Registers -----------------------------------------------------------------------------------------

YLValue register_read_error(const State& state, const Frame& frame, uint32_t reg,
                            const YLSourceLocation& location) {
  // Only tells the two causes apart: a register that doesn't exist or was never given a value, and
  // one whose counted reads are all spent.
  if (reg >= frame.registers.size() || !frame.registers[reg].defined)
    return runtime_error(state, "YLR3017", location, "IR read undefined value %%%u", reg);
  return runtime_error(state, "YLR3017", location,
                       "IR value %%%u was consumed more times than its verified static uses", reg);
}

// Takes over the value and releases it, so a caller that failed to define a register has nothing
// left to clean up, and can return the false directly.
bool register_define_error(const State& state, uint32_t reg, YLValue value, YLValue* error_out,
                           const YLSourceLocation& location) {
  yl_value_release(&value);
  *error_out = runtime_error(state, "YLR3017", location, "IR attempted to define invalid value %%%u", reg);
  return false;
}

void release_registers(Frame& frame) {
  for (uint32_t reg : frame.releases) {
    Register& slot = frame.registers[reg];
    // An entry may have lost its flag since it was listed; its register must then keep its value.
    if (!slot.release_pending) continue;
    slot.release_pending = false;
    yl_value_release(&slot.value);
  }
  frame.releases.clear();
}

bool collect_arguments(const State& state, Frame& frame, const YLIrInstruction& instruction,
                       YLValue* error_out, YLSourceLocation location) {
  // Starts from an empty list, so nothing left by an earlier instruction is passed on as an
  // argument.
  release_arguments(frame);
  for (uint64_t i = 0; i < instruction.operand_count; ++i) {
    const YLValue* value = register_get(state, frame, instruction.operands[i], error_out, location);
    if (value == nullptr) {
      release_arguments(frame);
      return false;
    }
    // Copies, since the callee may run long after this instruction's registers have been released.
    frame.arguments.push_back(yl_value_copy(*value));
  }
  return true;
}

void release_arguments(Frame& frame) {
  for (YLValue& value : frame.arguments) yl_value_release(&value);
  frame.arguments.clear();
}

// ---- TRY handlers and unwinding ---------------------------------------------------------------------------

bool route_throw(State& state, Frame& frame, YLValue error, Completion* ended) {
  // A throw inside a FINALLY gives up that handler. The action it was to finish is replaced below
  // by the new error.
  if (!frame.handlers.empty() && frame.handlers.back().state == HandlerState::kFinally) pop_handler(frame);
  set_pending(frame, PendingKind::kThrow, YL_IR_NONE, 0, error);
  while (!frame.handlers.empty()) {
    TryHandler& handler = frame.handlers.back();
    // A CATCH takes errors only from its TRY part. Once the state is kCatch, a throw from the
    // CATCH body passes on to the FINALLY or to the enclosing handler.
    if (handler.state == HandlerState::kTry && handler.catch_block != YL_IR_NONE) {
      if (!valid_block(frame, handler.catch_block))
        return invalid_target(state, frame, handler.catch_block, ended);
      handler.state = HandlerState::kCatch;
      yl_value_release(&handler.held);
      // The error moves from the pending action to the handler, where catch.bind fetches it. The
      // pending slot is set to NULL so that clear_pending doesn't release it.
      handler.held = frame.pending_value;
      frame.pending_value = yl_value_null();
      clear_pending(frame);
      return go_to(frame, handler.catch_block);
    }
    // The error stays pending while the FINALLY runs, and finally_end throws it again afterwards.
    if (handler.finally_block != YL_IR_NONE &&
        (handler.state == HandlerState::kTry || handler.state == HandlerState::kCatch)) {
      if (!valid_block(frame, handler.finally_block))
        return invalid_target(state, frame, handler.finally_block, ended);
      handler.state = HandlerState::kFinally;
      return go_to(frame, handler.finally_block);
    }
    // Nothing here can take the error: no CATCH is open and no FINALLY is left to run, so the next
    // handler outwards is tried.
    pop_handler(frame);
  }
  *ended = failed(frame.pending_value);
  // Handed over to *ended just above, so the frame must let go of it before the pending action is
  // cleared.
  frame.pending_value = yl_value_null();
  clear_pending(frame);
  return false;
}

bool try_enter(State& state, Frame& frame, const YLIrInstruction& instruction, YLSourceLocation location,
               Completion* ended) {
  // Reserved at the frame's first TRY only. clear_frame keeps the storage, so later calls at this
  // depth have it already.
  if (frame.handlers.capacity() == 0) frame.handlers.reserve(4);
  frame.handlers.push_back(
      TryHandler{instruction.a, instruction.b, instruction.c, HandlerState::kTry, yl_value_null()});
  // One of the two blocks is enough; without either, the handler could do nothing for an error.
  if (instruction.a != YL_IR_NONE || instruction.b != YL_IR_NONE) return true;
  pop_handler(frame);
  return route_throw(state, frame,
                     runtime_error(state, "YLR3017", location, "TRY handler has neither CATCH nor FINALLY"),
                     ended);
}

// Leaves a TRY or CATCH normally. The jump is made pending first, because any FINALLY between here
// and `depth` has to run before the target does.
bool try_leave(State& state, Frame& frame, uint32_t target, uint64_t depth, Completion* ended) {
  if (!frame.handlers.empty() && frame.handlers.back().state == HandlerState::kFinally) pop_handler(frame);
  set_pending(frame, PendingKind::kJump, target, depth, yl_value_null());
  return continue_nonthrow_unwind(state, frame, ended);
}

bool catch_bind(State& state, Frame& frame, uint32_t slot, YLSourceLocation location, Completion* ended) {
  // Fits only between the entry to a CATCH and its end, since only then does the top handler hold
  // the caught error.
  if (frame.handlers.empty() || frame.handlers.back().state != HandlerState::kCatch)
    return route_throw(
        state, frame,
        runtime_error(state, "YLR3017", location, "catch.bind executed without an active CATCH handler"),
        ended);
  if (slot >= frame.cells.size())
    return route_throw(
        state, frame,
        runtime_error(state, "YLR3017", location, "catch.bind references invalid slot $%u", slot), ended);
  TryHandler& handler = frame.handlers.back();
  YLValue caught = handler.held;
  // Ownership passes to the cell, so the handler must not release the error again when it is
  // popped.
  handler.held = yl_value_null();
  YLValue error = yl_value_null();
  // If the slot refuses the error, the handler is already in kCatch, so the new error doesn't come
  // back to this CATCH; its FINALLY still runs.
  if (!cell_assign(stack_of(state), frame.cells[slot], caught, frame.function->slots[slot].name, &error,
                   location))
    return route_throw(state, frame, error, ended);
  return true;
}

bool finally_end(State& state, Frame& frame, Completion* ended) {
  if (frame.handlers.empty() || frame.handlers.back().state != HandlerState::kFinally)
    return end_with(error_at_function(state, frame, "finally.end executed without an active FINALLY handler"),
                    ended);
  // Popped before the pending action goes on, so the same FINALLY isn't met again on the way out.
  pop_handler(frame);
  switch (frame.pending) {
    case PendingKind::kThrow: {
      YLValue error = frame.pending_value;
      // Cleared by hand because route_throw stores the error as pending again, and would release
      // it first if it were still here.
      frame.pending_value = yl_value_null();
      clear_pending(frame);
      return route_throw(state, frame, error, ended);
    }
    case PendingKind::kJump:
    case PendingKind::kReturn:
      return continue_nonthrow_unwind(state, frame, ended);
    default:
      return end_with(error_at_function(state, frame, "FINALLY completed without a pending action"), ended);
  }
}

bool frame_return(State& state, Frame& frame, YLValue value, Completion* ended) {
  // With no handlers there is no FINALLY to run, so the value goes straight out.
  if (frame.handlers.empty()) {
    *ended = normal(value);
    return false;
  }
  // A return inside a FINALLY replaces what that block was to finish: an error pending there is
  // released by set_pending and goes no further.
  if (frame.handlers.back().state == HandlerState::kFinally) pop_handler(frame);
  // Depth 0 means that every handler is unwound, each FINALLY running from the inside out, before
  // the value leaves the frame.
  set_pending(frame, PendingKind::kReturn, YL_IR_NONE, 0, value);
  return continue_nonthrow_unwind(state, frame, ended);
}

// The common end of operations that yield a Completion, both those done at once and calls that
// ended later. The instruction is passed in because a resumed caller's index has already moved on.
bool accept_operation_result(State& state, Frame& frame, const YLIrInstruction& instruction, Completion done,
                             Completion* ended) {
  if (done.status != YL_VM_COMPLETION_NORMAL) return route_throw(state, frame, done.value, ended);
  // An opcode that defines no register, such as one run only for its effect, has no place for the
  // value, so it is released here.
  if ((yl_ir_opcode_flags(instruction.opcode) & YL_IR_FLAG_DEFINES_RESULT) == 0) {
    yl_value_release(&done.value);
    return true;
  }
  YLValue error = yl_value_null();
  if (!register_set(state, frame, instruction.result, done.value, &error, location_of(instruction.span)))
    return route_throw(state, frame, error, ended);
  return true;
}

}  // namespace qarvi_irexec
