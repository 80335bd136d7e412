/* VM call frames and registers: one YLVmFrame per routine call binds every slot of the called function
 * to a variable cell, holds the function's registers with the use counts verified from its code, its
 * FOR EACH iterators, its TRY handler stack and the pending action of an unwind, and links to its
 * caller for the call stack of run-time errors.
 *
 * Ownership: the dispatch loop owns each YLVmFrame record (normally on its own stack); frame_prepare
 * fills it and frame_free releases everything it holds. Arrays come from the engine core's frame
 * arena when there is one (frames are then freed in reverse order of preparation, as calls nest).
 * Arguments and receivers stay the caller's; register reads hand out borrowed pointers. The engine
 * core belongs to one engine session and is used only by the thread that runs it. */
#ifndef QARVI_VM_FRAME_H
#define QARVI_VM_FRAME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "program/bytecode_module.h"
#include "program/ir.h"
#include "program/prepared_module.h"
#include "vm/engine_services.h"
#include "vm/operators.h"

extern "C" {

struct YLVmModuleState;
struct YLVmTryHandler;
struct YLVmFrameArena;
struct YLVmFramePlan;

/* The part of an engine session that frames, handlers and operators work on. The session owns it and
 * keeps it current: the innermost frame, the module state and bytecode module of the running code
 * and that state's active PUBLIC and STATIC tables. */
typedef struct YLVmEngineCore {
  struct YLVmFrame* current_frame;      /* innermost running frame, NULL between calls */
  struct YLVmModuleState* module_state; /* recorded into each new frame; opaque here */
  const YLBytecodeModule* module;       /* active bytecode module (prepared tables, identity) */
  YLPersistentCellTable* public_cells;  /* active PUBLIC table */
  YLPersistentCellTable* static_cells;  /* active STATIC table */
  struct YLVmFrameArena* arena;         /* frame storage and per-function plans, or NULL */
} YLVmEngineCore;

/* Pending action of a frame while it unwinds. */
typedef uint32_t YLVmPendingAction;
enum {
  YL_VM_PENDING_NONE = 0,
  YL_VM_PENDING_JUMP = 1,   /* to pending_target, unwinding to pending_depth handlers */
  YL_VM_PENDING_RETURN = 2, /* of pending_value */
  YL_VM_PENDING_THROW = 3   /* of pending_value */
};

/* One routine call. `link` comes first so a frame pointer is also its call-stack link. */
typedef struct YLVmFrame {
  YLCallStackLink link; /* routine = qualified name, call site, caller's link */
  struct YLVmModuleState* module_state;
  const YLIrFunction* function;
  const YLBytecodePreparedFunction* prepared_function;
  struct YLVmFrame* parent;
  YLSourceLocation call_site;
  YLRuntimeCell** slot_cells;    /* slot_count references */
  YLRuntimeCell* owned_cells;    /* slot_count places: the cells of slots nothing outside the frame reaches */
  YLValue* registers;            /* held_registers values */
  uint8_t* defined;              /* 1 once the register has been defined */
  const uint64_t* verified_uses; /* reads counted from the code (shared per function) */
  uint64_t* remaining_uses;      /* reads left for the current definition */
  uint8_t* release_pending;      /* 1 once the last allowed read happened */
  uint32_t* release_list;        /* registers marked release_pending, release_count of them */
  uint64_t release_count;
  YLVmIterator* iterators;         /* held_iterators records */
  struct YLVmTryHandler* handlers; /* innermost last */
  uint64_t handler_count;
  uint64_t handler_capacity;
  YLVmPendingAction pending_action;
  uint32_t pending_target; /* block of a pending jump, YL_IR_NONE when none */
  uint64_t pending_depth;
  YLValue pending_value;
  uint32_t current_block;
  uint32_t storage_kept;      /* 1 when `storage` is a caller's YLVmFrameBlock: released frames leave it */
  uint32_t held_registers;    /* records in registers (and the counted-use arrays): see frame_held_counts */
  uint32_t held_iterators;    /* records in iterators */
  uint64_t instruction_index; /* next instruction of current_block */
  void* storage;              /* the one block every array above lives in */
  struct YLVmFrameArena* storage_arena;
} YLVmFrame;

/* ---- Engine core ---------------------------------------------------------------------------------- */

/* A frame arena: stack-ordered storage for frame arrays plus, per function, the plan worked out on its
 * first call that passed the checks (verified register use counts, slot bindings, storage layouts). The
 * functions it has seen must outlive it. */
struct YLVmFrameArena* yl_vm_frame_arena_create(void);
/* Frees the arena; every frame prepared from it must be freed first. NULL is ignored. */
void yl_vm_frame_arena_destroy(struct YLVmFrameArena* arena);
/* Bytes the arena holds for frame storage (its chunks, used or not); 0 for NULL. */
size_t yl_vm_frame_arena_chunk_bytes(const struct YLVmFrameArena* arena);

/* The call stack of errors raised while `core` runs (NULL for none). */
static inline const YLCallStackLink* yl_vm_core_stack(const YLVmEngineCore* core) {
  return core != NULL && core->current_frame != NULL ? &core->current_frame->link : NULL;
}

}  // extern "C"

namespace qarvi::vm {

/* True when a cell of the declared type takes a value of this kind with no further check: the types
 * that accept everything, and the own type of the plain data and container kinds. */
__attribute__((always_inline)) static inline bool cell_takes_without_check(YLTypeKind declared,
                                                                           YLValueKind kind) {
#define YL_KIND_BIT(k) (1u << (k))
  /* by declared type, one bit per value kind taken as it is */
  static const uint16_t kTakes[] = {
      0xFFFF,                        /* ERROR */
      0xFFFF,                        /* UNKNOWN */
      0xFFFF,                        /* ANY */
      0,                             /* VOID */
      0,                             /* NULL */
      YL_KIND_BIT(YL_VALUE_LOGICAL), /* LOGICAL */
      YL_KIND_BIT(YL_VALUE_INTEGER), /* INTEGER */
      YL_KIND_BIT(YL_VALUE_NUMBER),  /* NUMBER */
      YL_KIND_BIT(YL_VALUE_DECIMAL), /* DECIMAL */
      YL_KIND_BIT(YL_VALUE_STRING),  /* STRING */
      0,                             /* DATE */
      0,                             /* DATETIME */
      YL_KIND_BIT(YL_VALUE_ARRAY),   /* ARRAY */
      YL_KIND_BIT(YL_VALUE_MAP),     /* MAP */
      0,                             /* JSON */
      YL_KIND_BIT(YL_VALUE_OBJECT),  /* OBJECT */
  };
#undef YL_KIND_BIT
  return (unsigned)declared < sizeof kTakes / sizeof kTakes[0] && (unsigned)kind < 16 &&
         ((kTakes[declared] >> kind) & 1u) != 0;
}

}  // namespace qarvi::vm

extern "C" {

/* Storage a caller keeps for the frames it prepares one after another at one call depth: reused while
 * it is large enough, so those calls allocate nothing. Starts zeroed; frame_block_free releases it. */
typedef struct YLVmFrameBlock {
  void* data;
  size_t capacity;
  /* leading bytes that hold only values with nothing to release: the registers of the block's last
   * frame, which every release leaves so (a plain return's moved-out value included) */
  size_t clean;
  /* the function whose frame in this block ended holding nothing, its record left as it was (the
   * caller marks it, having skipped frame_release); NULL while a frame runs in the block, and cleared
   * by whatever prepares another frame in the record, so that it alone says the record is at rest */
  const YLIrFunction* resting;
} YLVmFrameBlock;

}  // extern "C"

namespace qarvi::vm {

/* Frees the block's storage (no frame may still use it) and empties it. */
void frame_block_free(YLVmFrameBlock* block);

/* ---- Frames ----------------------------------------------------------------------------------------- */

/* Checks the function's metadata, the arguments, the receiver (methods, property initializers) and
 * the code block (closures) and builds the frame with core->current_frame as parent; the frame does
 * not become current. Arguments and receiver are copied. False with the frame holding nothing and the
 * ERROR value in *error_out (when given) on failure. */
bool frame_prepare(YLVmEngineCore* core, YLVmFrame* frame, const YLIrFunction* function,
                   const YLValue* receiver, const YLValue* arguments, size_t argument_count,
                   const YLValue* code_block, YLSourceLocation call_site, YLValue* error_out);

/* frame_prepare for code whose registers are read and released directly (each one defined once and
 * read at most once): the frame has no counted-use arrays, so register_get and register_set must not be
 * used on it. */
bool frame_prepare_direct(YLVmEngineCore* core, YLVmFrame* frame, const YLIrFunction* function,
                          const YLValue* receiver, const YLValue* arguments, size_t argument_count,
                          const YLValue* code_block, YLSourceLocation call_site, YLValue* error_out);

/* The plan the frame arena keeps for a function whose earlier call passed every check of frame_prepare
 * and whose cells all live in its frames or come from its code block, so later calls can skip those
 * checks; NULL otherwise. It lives as long as the arena. */
const struct YLVmFramePlan* frame_quick_plan(const YLVmEngineCore* core, const YLIrFunction* function);

/* True when every cell of the plan's frames lives in the frame and is of a type whose values have
 * nothing to release (LOGICAL, INTEGER, NUMBER): such a frame whose registers, iterators, handlers and
 * pending value are released holds nothing at all. */
bool frame_plan_immediate_cells(const struct YLVmFramePlan* plan);

/* True when every cell of the plan's frames lives in the frame. */
bool frame_plan_owned_cells(const struct YLVmFramePlan* plan);

/* Where a call's arguments are when they stand in no array of their own: the caller's registers named
 * by the call's operands, or the cells of the caller's slots (a call group's loads). */
struct ArgumentRegisters {
  const YLValue* registers;
  const uint32_t* operands;
  const YLValue& operator[](uint64_t i) const { return registers[operands[i]]; }
};
struct ArgumentSlots {
  YLRuntimeCell* const* cells;
  const uint32_t* slots;
  const YLValue& operator[](uint64_t i) const { return cells[slots[i]]->value; }
};

/* frame_prepare_direct for a function with such a plan, its arguments read from the caller's registers
 * named by `operands` (the receiver and the code block as frame_prepare takes them), its storage taken
 * from `block` when one is given (grown as needed) and from the arena otherwise. False with nothing
 * done when the call does not fit the plan as it stands (another module is active, the argument count
 * differs, the receiver or code block does not fit, an argument needs a conversion or a check): the
 * caller then takes frame_prepare_direct, which reports. */
bool frame_prepare_from_registers(YLVmEngineCore* core, YLVmFrame* frame, const struct YLVmFramePlan* plan,
                                  const YLIrFunction* function, const YLValue* registers,
                                  const uint32_t* operands, uint64_t operand_count, const YLValue* receiver,
                                  const YLValue* code_block, const YLSourceLocation* call_site,
                                  YLVmFrameBlock* block);

/* What a call that restarts a frame at rest passes beside its arguments and how they are bound, as its
 * call site settles it (the call's opcode, or the call group the planner made of it):
 *   kRoutine    nothing; arguments that have nothing to release (immediates), each checked and stored
 *               in one pass;
 *   kMethod     an OBJECT receiver and no code block (call.method); immediates;
 *   kCodeBlock  a code block and no receiver (a closure without captures, or one with its code block);
 *               immediates;
 *   kValues     the receiver and the code block as given, either NULL; arguments of any kind that fit
 *               their slots as they are, heap values copied. */
enum class RestartShape : uint8_t { kRoutine, kMethod, kCodeBlock, kValues };

/* One restart: the shape and where the arguments are (ArgumentRegisters or ArgumentSlots) settled by
 * the call site, the values this call passes. */
template <RestartShape Shape, typename Arguments>
struct FrameRestart {
  const YLValue* receiver;   /* kMethod and kValues, else NULL */
  const YLValue* code_block; /* kCodeBlock and kValues, else NULL */
  Arguments arguments;
  uint64_t count;
  const YLSourceLocation* call_site;
};

/* The one restart entry: a call whose frame record and `block` are at rest after a call of the same
 * function (YLVmFrameBlock.resting), for a routine whose slots are the receiver's (methods), its
 * parameters in order, then locals, all in the frame, with no captures or iterators, restarts the
 * record with the call's values as its shape binds them, writing only what two calls differ in. False
 * otherwise, or when the call does not fit the plan as it stands (the next tier then decides), with the
 * record still at rest: a refused restart with immediates may leave immediates of this call in its
 * argument cells, which nothing releases and every tier writes over. Defined for the shapes call sites
 * use: kRoutine, kMethod, kCodeBlock and kValues from registers, kMethod and kCodeBlock from slots. */
template <RestartShape Shape, typename Arguments>
bool frame_restart(YLVmEngineCore* core, YLVmFrame* frame, const struct YLVmFramePlan* plan,
                   const YLIrFunction* function, const FrameRestart<Shape, Arguments>& call,
                   YLVmFrameBlock* block);

/* Releases every cell, register, iterator, handler and pending value and zeroes the frame. NULL is
 * ignored. */
void frame_free(YLVmFrame* frame);

/* frame_free for a record about to be prepared again or dropped: the fields keep their stale values.
 * NULL is ignored. */
void frame_release(YLVmFrame* frame);

/* Releases the values of a frame's own cells (they become NULL). */
static inline void frame_release_owned_values(YLVmFrame* frame) {
  /* read once: a release could alias the frame's fields as far as the compiler knows */
  YLRuntimeCell* const cells = frame->owned_cells;
  const uint64_t slot_count = cells != NULL ? frame->function->slot_count : 0;
  for (uint64_t i = 0; i < slot_count; ++i)
    if (cells[i].value.kind >= YL_VALUE_DECIMAL) yl_value_release(&cells[i].value);
}

/* The location of a span: its path ("<source>" when none), offset, line and column (0 becomes 1). */
YLSourceLocation source_loc_from_span(const YLSourceSpan* span);

/* ---- Registers ---------------------------------------------------------------------------------- */

/* The fields of an instruction that are register reads, by opcode (YL_VM_READS_* bits): those whose
 * operand role in program/ir_opcodes.def is a value, and the operand list when it holds values; 0 past
 * the opcodes. */
}  // namespace qarvi::vm

extern "C" {
enum { YL_VM_READS_A = 1, YL_VM_READS_B = 2, YL_VM_READS_C = 4, YL_VM_READS_OPERANDS = 8 };
}  // extern "C"

namespace qarvi::vm {

uint32_t frame_register_reads(uint32_t opcode);

/* The registers and iterators the frames of `function` hold: up to the highest register any of its
 * instructions names (as result or read) and the highest iterator an iter.init names, within the
 * declared counts. No instruction can reach a register past them, and iter.next reports an iterator past
 * them as uninitialised, as it does any iterator no iter.init has filled; so a declared count costs
 * nothing beyond what the code uses. One pass over the instructions. */
void frame_held_counts(const YLIrFunction* function, uint32_t* registers_out, uint32_t* iterators_out);

/* Defines a register with `value` (taken over in every case). False with "YLR3017" in *error_out
 * (when given) for a register that is none or past those the frame holds (the declared count of a
 * verified function; see frame_held_counts). A register the code never reads keeps NULL and the value
 * is released at once. */
bool register_set(const YLVmEngineCore* core, YLVmFrame* frame, uint32_t reg, YLValue value,
                  YLValue* error_out, YLSourceLocation location);

/* Builds the "YLR3017" error of a failed register read (undefined or over-consumed register). */
YLValue frame_register_read_error(const YLVmEngineCore* core, const YLVmFrame* frame, uint32_t reg,
                                  YLSourceLocation location);

/* Reads a register, spending one verified use; returns a borrowed pointer valid until the next
 * release sweep, or NULL with the error in *error_out (when given). */
static inline YLValue* register_get(const YLVmEngineCore* core, YLVmFrame* frame, uint32_t reg,
                                    YLValue* error_out, YLSourceLocation location) {
  if (frame->function == NULL || reg >= frame->held_registers || !frame->defined[reg] ||
      frame->remaining_uses[reg] == 0) {
    if (error_out != NULL) *error_out = frame_register_read_error(core, frame, reg, location);
    return NULL;
  }
  if (--frame->remaining_uses[reg] == 0) {
    frame->release_pending[reg] = 1;
    frame->release_list[frame->release_count++] = reg;
  }
  return &frame->registers[reg];
}

/* Releases the values of registers whose last read has happened (they stay defined, holding NULL).
 * The dispatch loop runs it before every instruction. */
static inline void frame_release_sweep(YLVmFrame* frame) {
  while (frame->release_count > 0) {
    const uint32_t reg = frame->release_list[--frame->release_count];
    if (!frame->release_pending[reg]) continue;
    frame->release_pending[reg] = 0;
    yl_value_release(&frame->registers[reg]);
  }
}

/* Fills `values` (operand_count entries, written from NULL) with copies of the operand registers. On
 * the first failed read the copies made so far are released, the error goes to *error_out and the
 * answer is false. */
bool collect_operand_values_into(const YLVmEngineCore* core, YLVmFrame* frame,
                                 const YLIrInstruction* instruction, YLValue* values, YLValue* error_out);

/* The same into a new array (free() after releasing each value; NULL without operands). */
bool collect_operand_values(const YLVmEngineCore* core, YLVmFrame* frame, const YLIrInstruction* instruction,
                            YLValue** values_out, YLValue* error_out);

/* Defines the instruction's result register with the value (taken over). True to continue; a failure
 * is routed to the frame's handlers, and false means the frame ended with *completion_out. */
bool set_instruction_result(YLVmEngineCore* core, YLVmFrame* frame, const YLIrInstruction* instruction,
                            YLValue value, YLVmCompletion* completion_out);

/* Takes over an operation's completion: an error is routed to the handlers; a normal value defines
 * the result register when `defines_result`, else it is released. True to continue; false means the
 * frame ended with *completion_out. */
bool accept_operation_result(YLVmEngineCore* core, YLVmFrame* frame, const YLIrInstruction* instruction,
                             bool defines_result, YLVmCompletion* completion_out, YLVmCompletion completion);

}  // namespace qarvi::vm

#endif
