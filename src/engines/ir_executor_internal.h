/* Inside view of the IR executor (private to engines/ir_executor*.cpp): the run state, the frames with
 * their registers, iterators and TRY handlers, and the operations the executor's files share.
 *
 * Calls never nest on the native stack while the program runs: every frame lives on the run state's own
 * frame stack, and the instruction loop (run_frames) switches between them. Only what other components
 * ask of the executor from outside the loop (property initializers, the EVAL built-in) runs a nested
 * loop, and that nesting is bounded by the thread's stack.
 *
 * Ownership: the state owns its frames, tables and class-metadata cache; a frame owns one reference to
 * each of its cells, register values, iterator snapshots, held and pending values. Values returned in a
 * completion belong to the receiver; register reads hand out borrowed pointers, valid until the frame's
 * next release pass. */
#ifndef QARVI_ENGINES_IR_EXECUTOR_INTERNAL_H
#define QARVI_ENGINES_IR_EXECUTOR_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engines/ir_executor.h"
#include "runtime/metadata.h"
#include "vm/engine_services.h"
#include "vm/operators.h"

namespace qarvi_irexec {

using Completion = YLVmCompletion;

inline Completion normal(YLValue value) {
  return yl_vm_completion_normal(value);
}
inline Completion failed(YLValue error) {
  return yl_vm_completion_error(error);
}

/* What the loop needs of one instruction beyond its record: its location and its decoded operator or
 * built-in. */
struct InstructionPlan {
  YLSourceLocation location;
  uint32_t op; /* YLVmUnaryOperator or YLVmBinaryOperator of unary and binary; the catalog id of
                  call.builtin (0 for a name outside the catalog) */
};

/* What a normal return does with the value: keeps it, replaces it with NULL (procedures and VOID) or
 * checks it against the declared type. */
enum class ResultRule : uint8_t { kKeep, kNull, kCheck };

/* What the executor works out once per function and run: the static use count of each register (every
 * register operand of the function's code, by opcode), the declared type of each slot and whether a
 * closure made by the function captures it, the plan of every instruction (block by block) and the rule
 * of the returned value. */
struct FunctionPlan {
  bool ready = false;
  ResultRule result_rule = ResultRule::kKeep;
  YLTypeKind result_type = YL_TYPE_ANY; /* of kCheck */
  std::vector<uint64_t> static_uses;
  std::vector<YLTypeKind> slot_types;
  std::vector<uint8_t> captured;
  std::vector<uint64_t> block_start; /* index in `instructions` of each block's first instruction */
  std::vector<InstructionPlan> instructions;
};

struct Register {
  YLValue value;
  uint64_t remaining; /* reads left for the current definition */
  bool defined;
  bool release_pending; /* the last counted read happened: released on the next pass */
};

enum class HandlerState : uint32_t { kTry = 0, kCatch = 1, kFinally = 2 };

struct TryHandler {
  uint32_t catch_block;   /* or YL_IR_NONE */
  uint32_t finally_block; /* or YL_IR_NONE */
  uint32_t continuation;  /* recorded from try.enter, not consulted */
  HandlerState state;
  YLValue held; /* the caught ERROR between entering the CATCH block and catch.bind */
};

enum class PendingKind : uint32_t { kNone = 0, kJump = 1, kReturn = 2, kThrow = 3 };

/* One active invocation. */
struct Frame {
  YLCallStackLink link{}; /* qualified name, call site, the caller's link */
  const YLIrFunction* function = nullptr;
  const FunctionPlan* plan = nullptr;
  std::vector<YLRuntimeCell*> cells; /* in slot order: one reference each, or one of `owned` */
  std::vector<YLRuntimeCell> owned;  /* the cells of slots nothing outside the frame reaches */
  std::vector<Register> registers;
  std::vector<uint32_t> releases; /* registers whose release may be pending */
  std::vector<YLVmIterator> iterators;
  std::vector<TryHandler> handlers;
  PendingKind pending = PendingKind::kNone;
  uint32_t pending_target = YL_IR_NONE;
  uint64_t pending_depth = 0;
  YLValue pending_value{};
  uint32_t block = 0;
  uint64_t index = 0;                       /* next instruction of `block` */
  std::vector<YLValue> arguments;           /* copies of the running instruction's list values */
  const YLIrInstruction* waiting = nullptr; /* the call whose callee runs in the frame above */
  bool waits_for_task = false;              /* that callee is ASYNC: its completion becomes a TASK */
  YLValue constructed{};                    /* new.object whose Init runs in the frame above */
};

}  // namespace qarvi_irexec

/* The state of one run (see yl_ir_execute_program_in_context). */
struct YLIrExecutorState {
  const YLIrModule* module = nullptr;
  YLIrExecutionOptions options{};
  YLPersistentCellTable public_cells{};
  YLPersistentCellTable static_cells{};
  std::vector<YLClassMetadata*> class_cache; /* one reference per filled slot, by class id */
  qarvi_irexec::Frame* current_frame = nullptr;
  uint64_t steps = 0;
  uint64_t depth = 0;
  /* frames[d] holds the frame at depth d + 1 while it runs and is kept for the next call at that depth */
  std::vector<std::unique_ptr<qarvi_irexec::Frame>> frames;
  std::vector<qarvi_irexec::FunctionPlan> plans; /* by function id */
  uint32_t native_nesting = 0;                   /* loops running inside other loops */
  YLBuiltinEngineHooks hooks{};
};

namespace qarvi_irexec {

using State = YLIrExecutorState;

/* ---- Errors (ir_executor_frames.cpp) ------------------------------------------------------------------ */

/* The call stack of errors raised now: the current frame's link, NULL outside frames. */
inline const YLCallStackLink* stack_of(const State& state) {
  return state.current_frame != nullptr ? &state.current_frame->link : nullptr;
}

/* A run-time ERROR at `location` with the current call stack. */
YLValue runtime_error(const State& state, const char* code, YLSourceLocation location, const char* format,
                      ...) __attribute__((format(printf, 4, 5)));

/* The location of an instruction or function: its span's ("<source>", line and column at least 1). */
YLSourceLocation location_of(const YLSourceSpan& span);

/* The qualified name of a function as messages and traces give it ("<routine>" when it has none). */
inline const char* routine_name(const YLIrFunction* function) {
  return function->qualified_name != nullptr ? function->qualified_name : "<routine>";
}

/* "method", "code block" or the word for any other routine, as argument and result errors name it. */
const char* routine_word(const YLIrFunction* function, const char* other);

/* ---- Frames and calls (ir_executor_frames.cpp) --------------------------------------------------------- */

/* The per-run plan of a function of the module (built on first use). */
const FunctionPlan& plan_for(State& state, const YLIrFunction* function);

/* Checks the call, prepares the callee's frame (copies of the arguments and receiver in its cells) and
 * makes it current. False with nothing pushed and the ERROR in *error_out when the call cannot start. */
bool push_frame(State& state, const YLIrFunction* function, const YLValue* receiver, const YLValue* arguments,
                size_t argument_count, const YLValue* closure, YLSourceLocation call_site,
                YLValue* error_out);

/* invoke_ir_function: runs the function to its end in a loop of its own, for callers outside the loop. */
Completion invoke_ir_function(State& state, const YLIrFunction* function, const YLValue* receiver,
                              const YLValue* arguments, size_t argument_count, const YLValue* closure,
                              YLSourceLocation call_site);

/* Runs frames until the one at depth `base` ends, and answers its completion. */
Completion run_frames(State& state, uint64_t base);

/* ---- Registers (ir_executor_frames.cpp) ---------------------------------------------------------------- */

/* Writes a value field by field: the next instruction often reads the kind or the payload alone, which a
 * load takes straight from a store of its own width but not from one 16-byte store. */
inline void store_value(YLValue* slot, YLValue value) {
  slot->kind = value.kind;
  slot->reserved = value.reserved;
  slot->as.bits = value.as.bits;
}

/* The errors of the register operations below. */
YLValue register_read_error(const State& state, const Frame& frame, uint32_t reg,
                            const YLSourceLocation& location);
bool register_define_error(const State& state, uint32_t reg, YLValue value, YLValue* error_out,
                           const YLSourceLocation& location);
void release_registers(Frame& frame);

/* Spends one counted read: a borrowed pointer, or NULL with the error in *error_out. */
inline const YLValue* register_get(const State& state, Frame& frame, uint32_t reg, YLValue* error_out,
                                   const YLSourceLocation& location) {
  if (reg < frame.registers.size()) {
    Register& slot = frame.registers[reg];
    if (slot.defined && slot.remaining > 0) {
      /* after its last read a register can only fail to be read again: only a heap value has anything
       * to release at the next pass */
      if (--slot.remaining == 0 && slot.value.kind >= YL_VALUE_DECIMAL) {
        slot.release_pending = true;
        frame.releases.push_back(reg);
      }
      return &slot.value;
    }
  }
  *error_out = register_read_error(state, frame, reg, location);
  return nullptr;
}

/* Defines a register with `value` (taken over in every case); false with the error in *error_out. A
 * register that nothing reads holds NULL, its value released at once. */
inline bool register_set(const State& state, Frame& frame, uint32_t reg, YLValue value, YLValue* error_out,
                         const YLSourceLocation& location) {
  if (reg >= frame.registers.size()) return register_define_error(state, reg, value, error_out, location);
  Register& slot = frame.registers[reg];
  if (slot.value.kind >= YL_VALUE_DECIMAL) yl_value_release(&slot.value);
  slot.release_pending = false;
  slot.remaining = frame.plan->static_uses[reg];
  slot.defined = true;
  if (slot.remaining == 0) yl_value_release(&value);
  store_value(&slot.value, value);
  return true;
}

/* A new reference to the value, without a call for the values that have none. */
inline YLValue copy_of(const YLValue& value) {
  return value.kind >= YL_VALUE_DECIMAL ? yl_value_copy(value) : value;
}

/* Releases the registers whose last counted read happened (the first step of every pass). */
inline void release_pending_registers(Frame& frame) {
  if (!frame.releases.empty()) release_registers(frame);
}

/* Fills frame.arguments with copies of the instruction's list registers; false with the read error. */
bool collect_arguments(const State& state, Frame& frame, const YLIrInstruction& instruction,
                       YLValue* error_out, YLSourceLocation location);

/* Releases the copies of collect_arguments. */
void release_arguments(Frame& frame);

/* ---- TRY handlers and unwinding (ir_executor_frames.cpp) ----------------------------------------------
 * Each answers true when the frame goes on (at frame.block, index 0 after a transfer) and false when it
 * ended, its completion in *ended. */

bool route_throw(State& state, Frame& frame, YLValue error, Completion* ended);
bool try_enter(State& state, Frame& frame, const YLIrInstruction& instruction, YLSourceLocation location,
               Completion* ended);
bool try_leave(State& state, Frame& frame, uint32_t target, uint64_t depth, Completion* ended);
bool catch_bind(State& state, Frame& frame, uint32_t slot, YLSourceLocation location, Completion* ended);
bool finally_end(State& state, Frame& frame, Completion* ended);
/* return: `value` (taken over) leaves after the pending FINALLY blocks ran. */
bool frame_return(State& state, Frame& frame, YLValue value, Completion* ended);

/* An operation's completion: an error is thrown, a value defines the result register when the opcode has
 * one (else it is released). */
bool accept_operation_result(State& state, Frame& frame, const YLIrInstruction& instruction, Completion done,
                             Completion* ended);

/* ---- The instruction loop (ir_executor_dispatch.cpp) -------------------------------------------------- */

/* Runs the current frame: true when it ended (*ended), false when it made a call whose callee is now the
 * current frame (the frame's `waiting` instruction receives the callee's completion). */
bool run_frame(State& state, Frame& frame, Completion* ended);

/* ---- Members, methods, objects and code blocks (ir_executor_members.cpp) ------------------------------ */

/* A routine the loop is to enter for a call instruction. */
struct CallTarget {
  const YLIrFunction* function = nullptr;
  const YLValue* receiver = nullptr; /* borrowed */
  const YLValue* closure = nullptr;  /* borrowed */
};

Completion member_get_value(State& state, const YLValue* value, const char* name, YLSourceLocation location);

/* call.method with its lent arguments: true with the routine to enter (an OBJECT's method, a MAP's
 * callable member), or false with the call's answer in *answer (families, form controls, errors). */
bool resolve_method_call(State& state, const YLValue* receiver, const char* name, const YLValue* arguments,
                         size_t argument_count, YLSourceLocation location, CallTarget* target,
                         Completion* answer);

/* The closure function of an IR code block of the running module; false with the error in *error_out. */
bool resolve_codeblock(State& state, const YLValue* value, const YLIrFunction** function_out,
                       YLValue* error_out, YLSourceLocation location);

/* invoke_codeblock (for EVAL): resolves and runs the code block's closure in a loop of its own. */
Completion invoke_codeblock(State& state, const YLValue* value, const YLValue* arguments,
                            size_t argument_count, YLSourceLocation location);

/* new.object before Init: the object of the class with every property defined and initialised. */
Completion prepare_object(State& state, const YLIrClass* class_record, YLSourceLocation location);

/* The failure of a construction without Init that was given arguments. */
YLValue no_init_error(const State& state, const YLIrClass* class_record, YLSourceLocation location);

/* make.closure in the frame. */
Completion make_closure(State& state, Frame& frame, const YLIrInstruction& instruction,
                        YLSourceLocation location);

/* The completion of an ASYNC routine, which runs like any other, as a TASK already completed with its
 * value or faulted with its error (`done` taken over). */
Completion completed_task(const State& state, Completion done, YLSourceLocation location);

/* AWAIT of a TASK value: its result, or the failure. */
Completion await_task(const State& state, const YLValue* task, YLSourceLocation location);

}  // namespace qarvi_irexec

#endif
