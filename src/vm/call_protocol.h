/* The call protocol of the dispatch loop: how a call enters its frame and how the frame ends, for the
 * calls the loop makes itself and for invoke_vm_function, through which every other routine call of a
 * running program comes (entry calls of runs and sessions, method, constructor, property-initializer
 * and code-block calls).
 *
 * One way in (enter_frame): the frame is prepared in the slot above the caller's by the first tier
 * that fits, cheapest first (a frame at rest restarted with immediates, a frame at rest restarted from
 * the caller's registers, a frame built from them by the function's plan, the general preparation with
 * every check and the depth limit), then one commit makes it the running frame and reports the enter
 * events. The first three tiers are taken only while nothing observes calls, and they do nothing the
 * general one would not: they skip checks that are known to hold.
 *
 * One way out: a frame ends plainly (its value moved out on a plain return that needs no return-type
 * check, nothing observing calls) or generally (finish_frame: the leave events, the return rule, a
 * constructor's object); either way leave_frame takes one step back to the depth, current frame and
 * stack slot of the caller, and the frame rests for the next call of its function or is released.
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
#include "vm/fast_path_counts.h"

namespace qarvi::vm {

/* Where a call's arguments are: the caller's registers named by the operands of the call instruction
 * (direct registers, read without a check), or an array of `count` values (`call` NULL). */
struct CallArguments {
  const YLValue* values;
  const YLIrInstruction* call;
  uint64_t count;
};

/* One routine call as the door into a frame takes it. */
struct Call {
  FunctionCode* target;
  const YLValue* receiver;   /* methods and property initializers, else NULL */
  const YLValue* code_block; /* closures, else NULL */
  CallArguments arguments;
};

/* What entering gave: the callee's slot, now the top one (NULL: the call failed and the completion
 * holds its error), and whether the debugger aborted the call on entry (the completion holds the abort
 * and the frame must end at once). */
struct Entry {
  FrameSlot* slot;
  bool aborted;
};

/* How a frame was prepared (see enter_frame; kRestartSlots: restarted with immediates read from the
 * caller's slots by a call group, restart_group). */
enum class EntryTier : uint8_t {
  kRestartSlots,
  kRestartImmediates,
  kRestartRegisters,
  kFromRegisters,
  kGeneral
};
static_assert(static_cast<unsigned>(EntryTier::kGeneral) + 1 == kEntryTierCount, "one count per tier");

/* True when nothing observes calls on their way in or out: no call trace, profile or debugger. */
inline bool calls_are_plain(const YLVmEngineConfig& config) {
  return config.debug_hook == nullptr && !config.profiling && config.profile_sink == nullptr &&
         !config.trace_calls;
}

/* The code of `function` in the session's active module, decoded on first use. */
inline FunctionCode* function_code(YLVmEngineSession* s, const YLIrFunction* function) {
  return s->dispatch->codes.get(s->module, s->ir_module, function);
}

/* The debugger's abort of the run, at `location`. */
YLValue abort_error(YLVmEngineSession* s, YLSourceLocation location);

/* ---- The way in ------------------------------------------------------------------------------------ */

/* The restart of a call whose frame may rest in `record`, with the shape of its call site
 * (frame_restart, with the function's register plan): the arguments in the caller's registers the call
 * instruction names, or in the caller's slot cells a call group names; `passed` is the receiver
 * (kMethod) or the code block (kCodeBlock), NULL for kRoutine. Out of line, in one place per shape. */
template <RestartShape Shape>
__attribute__((noinline)) bool restart_from_registers(YLVmEngineSession* s, FrameRecord* record,
                                                      const FunctionCode* code, const YLValue* registers,
                                                      const YLIrInstruction* call, const YLValue* passed,
                                                      const YLSourceLocation* call_site);
template <RestartShape Shape>
__attribute__((noinline)) bool restart_from_slots(YLVmEngineSession* s, FrameRecord* record,
                                                  const FunctionCode* code, YLRuntimeCell* const* cells,
                                                  const CallGroup* group, const YLValue* passed,
                                                  const YLSourceLocation* call_site);

/* The first tier for the call as its call site passes it (which of the receiver and the code block it
 * passes is known where this is inlined): a restart with immediates; none for a call that passes both,
 * which the loop never makes from registers. */
__attribute__((always_inline)) inline bool restart_first_tier(YLVmEngineSession* s, FrameRecord* record,
                                                              const Call& call,
                                                              const YLSourceLocation* call_site) {
  const FunctionCode* code = call.target;
  const YLValue* registers = call.arguments.values;
  const YLIrInstruction* instruction = call.arguments.call;
  if (call.code_block == nullptr)
    return call.receiver == nullptr ? restart_from_registers<RestartShape::kRoutine>(
                                          s, record, code, registers, instruction, nullptr, call_site)
                                    : restart_from_registers<RestartShape::kMethod>(
                                          s, record, code, registers, instruction, call.receiver, call_site);
  if (call.receiver == nullptr)
    return restart_from_registers<RestartShape::kCodeBlock>(s, record, code, registers, instruction,
                                                            call.code_block, call_site);
  return false;
}

/* The one tier of a call group when nothing observes calls: the frame of `target` at rest in the slot
 * above `caller` restarted with the receiver (call.method) or code block (call.dynamic, `receiver`
 * NULL) and immediates read from the caller's slot cells. The slot, ready for commit_entry with
 * kRestartSlots; NULL with nothing done when the restart does not fit or the depth limit is reached (the
 * group's instructions then run one by one, and the call decides and reports). */
__attribute__((always_inline)) inline FrameSlot* restart_group(
    YLVmEngineSession* s, FrameSlot* caller, const FunctionCode* target, YLRuntimeCell* const* cells,
    const CallGroup* group, const YLValue* receiver, const YLValue* code_block,
    const YLSourceLocation* call_site) {
  if (target->register_plan == nullptr || s->depth >= s->config.call_depth_limit) return nullptr;
  FrameSlot* next = s->dispatch->next_slot(caller);
  next->choose_record(target->function);
  const bool restarted = receiver != nullptr
                             ? restart_from_slots<RestartShape::kMethod>(s, next->record, target, cells,
                                                                         group, receiver, call_site)
                             : restart_from_slots<RestartShape::kCodeBlock>(s, next->record, target, cells,
                                                                            group, code_block, call_site);
  return restarted ? next : nullptr;
}

/* The tiers of a call from registers when nothing observes calls, cheapest first, in the record of
 * `next` that FrameSlot::choose_record picks: the frame at rest there restarted with immediates for
 * arguments, the frame at rest restarted from the caller's registers, or a frame built from them by the
 * function's register plan. kGeneral when none fits (or the depth limit is reached): the general
 * preparation then decides and reports. */
__attribute__((always_inline)) inline EntryTier register_tier(YLVmEngineSession* s, FrameSlot* next,
                                                              const Call& call,
                                                              const YLSourceLocation* call_site) {
  const FunctionCode* code = call.target;
  const YLVmFramePlan* plan = code->register_plan;
  if (plan == nullptr || s->depth >= s->config.call_depth_limit) return EntryTier::kGeneral;
  const YLValue* registers = call.arguments.values;
  const YLIrInstruction* instruction = call.arguments.call;
  const YLIrFunction* function = code->function;
  next->choose_record(function);
  FrameRecord* record = next->record;
  YLVmFrame* frame = &record->frame;
  YLVmFrameBlock* block = &record->block;
  if (restart_first_tier(s, record, call, call_site)) return EntryTier::kRestartImmediates;
  if (block->resting == function &&
      frame_restart(&s->core, frame, plan, function,
                    FrameRestart<RestartShape::kValues, ArgumentRegisters>{
                        call.receiver, call.code_block, ArgumentRegisters{registers, instruction->operands},
                        instruction->operand_count, call_site},
                    block))
    return EntryTier::kRestartRegisters;
  if (frame_prepare_from_registers(&s->core, frame, plan, function, registers, instruction->operands,
                                   instruction->operand_count, call.receiver, call.code_block, call_site,
                                   block))
    return EntryTier::kFromRegisters;
  return EntryTier::kGeneral;
}

/* The general preparation of the frame in `next`: the depth limit, then every check of frame_prepare
 * (arguments from registers are copied out first); the function's register plan is asked for after its
 * first frame. False with the error in *completion. */
bool prepare_general(YLVmEngineSession* s, FrameSlot* next, Call call, YLSourceLocation call_site,
                     YLVmCompletion* completion);

/* The enter events of a frame just made current: the trace line, the profile event and the debugger's
 * enter event. False when the debugger aborts the call (its error in *completion). */
bool report_entry(YLVmEngineSession* s, FrameSlot* entered, YLSourceLocation call_site,
                  YLVmCompletion* completion);

/* Commits a prepared frame: its slot becomes the top one, the caller (when there is one) waits at `pc`,
 * the depth grows by one and the frame becomes the session's current frame; then the enter events,
 * unless nothing observes calls. */
__attribute__((always_inline)) inline Entry commit_entry(YLVmEngineSession* s, FrameSlot* caller, Op* pc,
                                                         FrameSlot* next, const Call& call, YLValue made,
                                                         EntryTier tier, bool plain_calls,
                                                         const YLSourceLocation& call_site,
                                                         YLVmCompletion* completion) {
  count_entry(static_cast<unsigned>(tier));
  /* call_op and after_block are written before they are read */
  next->code = call.target;
  next->after_op = nullptr;
  next->constructed = made;
  next->raised = false;
  /* a receiver or code block stays in the call's first register, to be released with it; a call group
   * loaded none */
  next->reads_left = tier == EntryTier::kRestartSlots                         ? kReadsNothing
                     : tier != EntryTier::kRestartImmediates                  ? kReadsEvery
                     : call.receiver == nullptr && call.code_block == nullptr ? kReadsNothing
                     : call.receiver == nullptr || call.code_block == nullptr ? kReadsFirst
                                                                              : kReadsEvery;
  s->dispatch->push();
  if (caller != nullptr) {
    /* the caller goes on from call_op; only the debugger's view of the stack reads where it waits */
    if (!plain_calls) caller->frame()->instruction_index = pc->index + 1;
    caller->call_op = pc;
  }
  s->depth += 1;
  s->core.current_frame = next->frame();
  if (!plain_calls && !report_entry(s, next, call_site, completion)) return Entry{next, true};
  return Entry{next, false};
}

/* The one way into a frame, whatever the call: prepares the callee's frame in the slot above `caller`
 * (the running frame, waiting at the call instruction `pc`; NULL for a call from outside the loop) by
 * the first tier that fits (register_tier for arguments in registers when nothing observes calls, else
 * prepare_general), then commits it. `made` is the object a constructor's Init runs on (NULL otherwise),
 * which the entered frame owns. A failed call leaves the stack as it was, releases `made` and puts its
 * error in *completion. */
__attribute__((always_inline)) inline Entry enter_frame(YLVmEngineSession* s, FrameSlot* caller, Op* pc,
                                                        const Call& call, YLValue made,
                                                        const YLSourceLocation& call_site, bool plain_calls,
                                                        YLVmCompletion* completion) {
  FrameSlot* next = s->dispatch->next_slot(caller);
  EntryTier tier = EntryTier::kGeneral;
  if (call.arguments.call != nullptr && plain_calls) tier = register_tier(s, next, call, &call_site);
  if (tier == EntryTier::kGeneral && !prepare_general(s, next, call, call_site, completion)) {
    yl_value_release(&made);
    return Entry{nullptr, false};
  }
  return commit_entry(s, caller, pc, next, call, made, tier, plain_calls, call_site, completion);
}

/* A call of `function` with no arguments, answered without a frame when the function only returns a
 * constant (FunctionCode::returns_constant) and nothing could tell the difference: nothing observes
 * calls or instructions, an earlier call passed every check of the general preparation, the depth and
 * nesting limits leave room for the call, and its two steps stay clear of the step limit and of the
 * collection point every 1,024 steps. True with the constant in *value and the steps counted; false
 * with nothing done. */
bool answer_constant_call(YLVmEngineSession* s, const YLIrFunction* function, YLValue* value);

/* Whether `count` calls of functions answer_constant_call answers by their code (each returns a
 * constant and has passed the general preparation once) would all be answered now, one after another.
 * True with their steps counted; false with nothing done. */
bool answer_constant_calls(YLVmEngineSession* s, uint64_t count);

/* ---- The way out ----------------------------------------------------------------------------------- */

/* The declared result type refused the value (or a VOID routine returned one): NULL or the error. */
void check_return_slow(YLVmEngineSession* s, const FunctionCode* code, YLVmCompletion* completion);

/* True when the function's result rule takes a value of this kind as it is. */
inline bool returns_as_is(const FunctionCode* code, YLValueKind kind) {
  return ((code->kept_result_kinds >> kind) & 1u) != 0;
}

/* Applies the function's result rule to a normal completion. */
inline void check_return(YLVmEngineSession* s, const FunctionCode* code, YLVmCompletion* completion) {
  if (!returns_as_is(code, completion->value.kind)) check_return_slow(s, code, completion);
}

/* True when a frame ending on a plain return (its registers released, its value of `kind` moved out)
 * needs nothing but leave_frame: no constructor's object to answer instead, and a value the return
 * rule takes as it is. */
inline bool returns_plainly(const FrameSlot* fs, YLValueKind kind) {
  return fs->constructed.kind == YL_VALUE_NULL && returns_as_is(fs->code, kind);
}

/* Ends a frame in kept storage without frame_release when all it still holds is in its own cells (a
 * plain return released its registers): their values are released and the record rests, ready for the
 * next call of its function at this depth (see frame_restart). */
__attribute__((always_inline)) inline bool rests(const FunctionCode* code, FrameSlot* fs) {
  YLVmFrame* f = fs->frame();
  if (!f->storage_kept || !code->may_rest || f->registers != nullptr) return false;
  if (!code->immediate_cells) frame_release_owned_values(f);
  fs->block()->resting = f->function;
  return true;
}

/* The one step out of a frame, however it ended: the depth and the current frame go back to the
 * caller's, the frame rests or is released, and its slot is popped (the caller's, when there is one,
 * is the slot below). */
__attribute__((always_inline)) inline void leave_frame(YLVmEngineSession* s, FrameSlot* fs) {
  YLVmFrame* f = fs->frame();
  s->depth -= 1;
  s->core.current_frame = f->parent;
  if (!rests(fs->code, fs)) frame_release(f);
  s->dispatch->pop();
}

/* The leave events of the innermost frame: the profile event, the debugger's leave event (an abort
 * turns a normal completion into the abort error) and the trace line. */
void report_exit(YLVmEngineSession* s, FrameSlot* fs, YLVmCompletion* completion);

/* The general end of a call with its completion: the leave events unless nothing observes calls,
 * leave_frame, then the return rule and, for a constructor's Init, the object as the call's result. */
__attribute__((always_inline)) inline void finish_frame(YLVmEngineSession* s, FrameSlot* fs, bool plain_calls,
                                                        YLVmCompletion* completion) {
  if (!plain_calls) report_exit(s, fs, completion);
  const FunctionCode* code = fs->code;
  YLValue made = fs->constructed;
  leave_frame(s, fs);
  if (completion->status == YL_VM_COMPLETION_NORMAL) check_return(s, code, completion);
  if (made.kind == YL_VALUE_NULL) return;
  /* a constructor's Init ended: the object is the result, whatever Init returned */
  if (completion->status == YL_VM_COMPLETION_NORMAL) {
    yl_value_release(&completion->value);
    completion->value = made;
  } else {
    yl_value_release(&made);
  }
}

}  // namespace qarvi::vm

#endif

#endif
