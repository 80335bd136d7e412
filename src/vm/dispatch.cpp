/* The dispatch loop: decoded per-function code, the heap frame stack and the instruction handlers.
 *
 * Each function is decoded once per session into a flat array of Op records (all blocks back to back,
 * each block closed by a sentinel that reports a missing terminator), with operator texts decoded,
 * call targets resolved and global cells cached. The loop dispatches with computed goto; the step
 * limit, profiling and per-instruction debugger events all hide behind one comparison per
 * instruction (the comparison limit is 0 while any per-instruction event is wanted).
 *
 * Two fast paths change nothing a program can observe: functions whose registers are single-use skip
 * the counted-use bookkeeping (plan_direct_registers), and common instruction runs execute as one fused
 * dispatch that falls back to the single instructions whenever its conditions fail
 * (plan_fused_groups). The instrumented path never takes a fused group. */
#include "vm/dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vm/engine_services.h"
#include "program/bytecode_module.h"
#include "program/prepared_module.h"
#include "runtime/collector.h"
#include "runtime/decimal.h"
#include "runtime/native_module.h"
#include "runtime/platform.h"
#include "vm/objects.h"
#include "vm/operators.h"
#include "vm/profiler.h"
#include "vm/task_calls.h"
#include "vm/try_handlers.h"

namespace {

/* Codes past the IR opcodes: the structural checks of a block and unknown opcodes. */
enum : uint16_t {
  kFellThrough = YL_IR_OPCODE_COUNT,
  kMissingBlock,
  kMissingInstruction,
  kUnknownOpcode,
  /* fused groups: the fast path alone dispatches on them (see plan_fused_groups) */
  kFusedBinary,      /* FusedBinary of a comparison defining or storing its value */
  kFusedIndex,       /* load.slot c; load.slot k | const.integer K; index.get, on an ARRAY or MAP */
  kFusedMember,      /* load.slot x; member.get, on an OBJECT or MAP */
  kFusedMemberSet,   /* load.slot x; member.set of another register, on an OBJECT or MAP */
  kFusedBinaryStore, /* binary of two INTEGER registers; store.slot of its result */
  kFusedReturn,      /* load.slot x | const.null | binary of two INTEGER registers; return of it, with no
                        handler or event in the way */
  kFusedAppend,      /* load.slot x; const.string | load.slot y; binary "+"; store.slot x, on two STRINGs
                        (with load.slot y the group is a FusedBinary that passes STRINGs on to it) */
  /* a FusedBinary of +, - or * defining or storing its value, one code per operator in operator order */
  kFusedAdd,
  kFusedSubtract,
  kFusedMultiply,
  /* a FusedBinary comparing and branching, one code per comparison in operator order */
  kFusedBranchEqual,
  kFusedBranchNotEqual,
  kFusedBranchLess,
  kFusedBranchLessEqual,
  kFusedBranchGreater,
  kFusedBranchGreaterEqual,
  kCodeCount
};

/* A group of instructions run by one dispatch when its operands are INTEGERs:
 *   %l = load.slot $x; %r = load.slot $y | const.integer K; %v = binary OP, %l, %r
 * followed by nothing (%v defined), by `store.slot $z, %v` (and maybe a jump), or by
 * `%c = require.logical %v; branch %c, bbT, bbF`. A branch to a block that only jumps goes on to the
 * jump's target, counting the jump's step. In any other case (another kind, an overflow, a typed
 * destination that needs a check, a step limit or collection point inside the group) the first
 * instruction runs on its own and the rest follow one by one, so only the dispatch count changes. */
struct FusedBinary {
  enum Tail : uint8_t { kDefine, kStore, kBranch };
  /* the operands and the operator are read from the group's own instructions */
  Tail tail;
  uint32_t length; /* instructions covered */
  uint32_t reach;  /* steps the group may take: its length plus a jump passed on a branch */
  const struct Op* binary;
  uint32_t store_slot;
  uint32_t on_true, on_false;      /* blocks the branch lands in */
  uint8_t true_jumps, false_jumps; /* 1 when a jump-only block was passed on the way */
  bool appends;                    /* x = x + y: two STRINGs run as kFusedAppend */
  bool jumps;                      /* a store followed by a jump to on_true, whose first op is true_op */
  struct Op* true_op;              /* first instructions of the two landing blocks */
  struct Op* false_op;
};

struct FunctionCode;

/* The per-instruction call cache of call.method (the method last found for a receiver class of the
 * current module state), of call.dynamic (the closure last called, by its module and function index,
 * while its module state was current) and of new.object (the class's Init, looked up once; `target`
 * NULL when the class has no Init). */
struct CallCache {
  const YLClassMetadata* key = nullptr; /* receiver's class metadata (call.method) */
  uint64_t module_high = 0, module_low = 0;
  int32_t function_index = -1;            /* code block's function (call.dynamic) */
  const YLVmModuleState* state = nullptr; /* module state the closure ran in (call.dynamic) */
  const YLIrFunction* function = nullptr;
  FunctionCode* target = nullptr;
};

/* One decoded instruction. `imm` holds what the opcode needs at hand: its constant, its resolved call
 * target (decoded lazily), its cached global cell, or the raw opcode of an unknown instruction. */
struct Op {
  uint8_t code;    /* what the instruction is */
  uint8_t run;     /* what the fast path dispatches on: `code`, or a fused group starting here */
  uint8_t decoded; /* operator of unary/binary */
  uint8_t flags;   /* kDrop* / YL_VM_READS_* bits, set only in functions with direct registers */
  uint32_t result, a, b, c;
  uint32_t index; /* within its block */
  union {
    int64_t integer;
    double number;
    bool logical;
    FunctionCode* target;
    YLRuntimeCell* cell;
    CallCache* call_cache;
    const FusedBinary* fused;
    const YLValue* constant; /* const.string: the text made on the first run */
    uint64_t raw;
  } imm;
  const YLBytecodePreparedInstruction* prepared; /* NULL for sentinels */
};

/* Op flag: the result has no reader, so the value is dropped as soon as it is made. */
constexpr uint8_t kDropResult = 0x10;
constexpr uint8_t kReleaseReads = YL_VM_READS_A | YL_VM_READS_B | YL_VM_READS_C | YL_VM_READS_OPERANDS;

enum class ReturnRule : uint8_t { kKeep, kNull, kCheck };

struct FunctionCode {
  const YLIrFunction* function = nullptr;
  /* Every register is defined by one instruction and read by at most one later instruction of the same
   * block (what the compiler emits). The counted-use protocol then reduces to: store at the definition,
   * release after the reading instruction, so the loop skips its bookkeeping for such functions. */
  bool direct_registers = false;
  /* the frame plan that lets plain calls build frames from the caller's registers (see
   * frame_prepare_from_registers), asked for once after the first call that entered */
  const YLVmFramePlan* register_plan = nullptr;
  bool register_plan_asked = false;
  bool owned_cells = false;     /* of the register plan: see frame_plan_owned_cells */
  bool immediate_cells = false; /* of the register plan: see frame_plan_immediate_cells */
  /* owned_cells, and no iterators or TRY: a frame whose registers were released holds nothing else */
  bool may_rest = false;
  bool has_try = false; /* some instruction enters a TRY */
  Op* entry_op = nullptr; /* first instruction of the entry block, NULL when the block does not exist */
  std::vector<Op> ops;
  std::vector<YLSourceLocation> locations; /* parallel to ops */
  std::vector<uint32_t> block_start;
  ReturnRule return_rule = ReturnRule::kKeep;
  YLTypeKind return_type = YL_TYPE_ANY;
  uint16_t kept_result_kinds = 0; /* one bit per value kind the rule takes as it is */
  std::vector<std::unique_ptr<CallCache>> call_caches; /* owned by the instructions that point to them */
  std::vector<FusedBinary> fused;                      /* the groups the fused ops point to */
  /* STRING constants, made once: a text never changes, so every run shares one body */
  std::deque<YLValue> strings;

  FunctionCode() = default;
  FunctionCode(const FunctionCode&) = delete;
  FunctionCode& operator=(const FunctionCode&) = delete;
  ~FunctionCode() {
    for (YLValue& text : strings) yl_value_release(&text);
  }

  CallCache* new_call_cache() {
    call_caches.push_back(std::make_unique<CallCache>());
    return call_caches.back().get();
  }

  const YLValue* string_constant(const char* text) {
    strings.push_back(yl_value_string(text));
    return &strings.back();
  }
};

/* One entry of the frame stack. */
struct FrameSlot {
  YLVmFrame frame;
  FunctionCode* code;
  Op* call_op;        /* the call instruction waiting for this frame's callee */
  const Op* after_op; /* instruction whose after-instruction event is still due */
  uint32_t after_block;
  YLValue constructed; /* new.object: the object Init runs on, the call's result when Init returns */
  bool raised;         /* an error was routed in this frame: registers may hold unread values */
  /* entered by restart_direct_call: the call's argument registers hold immediates, nothing to release */
  bool took_immediates;
  YLVmFrameBlock block{}; /* storage of the frames built here from the caller's registers */

  FrameSlot() = default;
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;
  ~FrameSlot() { frame_block_free(&block); }
};

constexpr uint64_t kFramesPerChunk = 256;
/* Native nesting of invoke_vm_function calls made from outside the loop (method and code-block calls
 * of other components); past it the call fails instead of exhausting the native stack. */
constexpr uint32_t kMaxNativeNesting = 2000;

std::mutex output_guard;

}  // namespace

struct YLVmDispatchCache {
  std::vector<std::unique_ptr<FunctionCode>> by_id;
  std::unordered_map<const YLIrFunction*, std::unique_ptr<FunctionCode>> foreign;
  std::vector<std::unique_ptr<FrameSlot[]>> chunks;
  uint64_t top = 0;
  std::vector<YLValue> scratch;
  uint32_t native_nesting = 0;

  FrameSlot* slot(uint64_t level) { return &chunks[level / kFramesPerChunk][level % kFramesPerChunk]; }
  /* The slot at `level`, `above` being the one at level + 1. */
  FrameSlot* below(FrameSlot* above, uint64_t level) {
    return (level + 1) % kFramesPerChunk != 0 ? above - 1 : slot(level);
  }

  __attribute__((always_inline)) FrameSlot* push() {
    if (__builtin_expect(top / kFramesPerChunk >= chunks.size(), 0)) grow();
    return clear(slot(top++));
  }

  /* push() when `current` is the top slot: the next one is usually beside it. */
  __attribute__((always_inline)) FrameSlot* push_after(FrameSlot* current) {
    if (__builtin_expect(top % kFramesPerChunk == 0, 0)) return push();
    ++top;
    return clear(current + 1);
  }

  void pop() { --top; }

 private:
  __attribute__((always_inline)) static FrameSlot* clear(FrameSlot* entry) {
    /* frame_prepare clears the frame record itself */
    entry->code = nullptr;
    entry->call_op = nullptr;
    entry->after_op = nullptr;
    entry->after_block = 0;
    entry->constructed = YLValue{};
    entry->raised = false;
    entry->took_immediates = false;
    return entry;
  }

  __attribute__((noinline)) void grow() { chunks.emplace_back(new FrameSlot[kFramesPerChunk]); }
};

namespace {

YLSourceLocation function_location(const YLIrFunction* function) {
  return source_loc_from_span(&function->span);
}

const char* or_empty(const char* text) {
  return text != nullptr ? text : "";
}

// ---- Engine services for the built-in routines ------------------------------------------------------

YLVmEngineSession* session_of(void* engine) {
  return static_cast<YLVmEngineSession*>(engine);
}

// The module whose code runs now: the current module state's, else the session's.
const YLBytecodeModule* running_module(const YLVmEngineSession* s) {
  return s->core.module != nullptr ? s->core.module : s->module;
}

const YLCallStackLink* builtin_call_stack(void* engine) {
  return yl_vm_core_stack(&session_of(engine)->core);
}

YLExecutionContext* builtin_execution_context(void* engine) {
  return session_of(engine)->execution_context;
}

const char* builtin_origin_path(void* engine, YLSourceLocation) {
  return yl_bytecode_module_origin(running_module(session_of(engine)));
}

bool builtin_find_class(void* engine, const char* class_name, YLBuiltinClassView* view) {
  return yl_builtin_class_view_from_ir(yl_bytecode_find_class(running_module(session_of(engine)), class_name),
                                       view);
}

uint64_t builtin_class_limit(void* engine) {
  const YLIrModule* ir = yl_bytecode_ir_module(running_module(session_of(engine)));
  return (ir != nullptr ? ir->class_count : 0) + 1;
}

bool builtin_has_method(void* engine, const YLValue* object, const char* method_name) {
  return object_has_method(session_of(engine), object, method_name);
}

YLVmCompletion builtin_invoke_codeblock(void* engine, const YLValue* code_block, const YLValue* arguments,
                                        size_t argument_count, YLSourceLocation call_location) {
  return invoke_codeblock(session_of(engine), code_block, arguments, argument_count, call_location);
}

YLBuiltinEngineHooks builtin_hooks(YLVmEngineSession* s) {
  return YLBuiltinEngineHooks{s,
                              builtin_call_stack,
                              builtin_execution_context,
                              builtin_origin_path,
                              builtin_find_class,
                              builtin_class_limit,
                              builtin_has_method,
                              builtin_invoke_codeblock};
}

YLValue make_error(YLVmEngineSession* s, const char* code, YLSourceLocation location, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

YLValue make_error(YLVmEngineSession* s, const char* code, YLSourceLocation location, const char* format,
                   ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error = make_runtime_errorv(yl_vm_core_stack(&s->core), code, location, format, arguments);
  va_end(arguments);
  return error;
}

void write_trace(YLVmEngineSession* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

void write_trace(YLVmEngineSession* s, const char* format, ...) {
  FILE* stream = s->config.error_stream != nullptr ? s->config.error_stream : stderr;
  va_list arguments;
  va_start(arguments, format);
  yl_vm_output_guard_acquire();
  std::vfprintf(stream, format, arguments);
  std::fflush(stream);
  yl_vm_output_guard_release();
  va_end(arguments);
}

/* PRINT: the values' texts separated by one blank, a newline, a flush; false when any of it failed. */
bool print_line(FILE* out, const YLValue* values, uint64_t count) {
  bool ok = true;
  yl_vm_output_guard_acquire();
  for (uint64_t i = 0; i < count; ++i) {
    if (i > 0 && std::fputc(' ', out) == EOF) ok = false;
    char* text = yl_value_to_string(&values[i]);
    if (text != nullptr) {
      const size_t length = std::strlen(text);
      if (length > 0 && std::fwrite(text, 1, length, out) != length) ok = false;
      yl_value_string_free(text);
    }
  }
  if (std::fputc('\n', out) == EOF) ok = false;
  if (std::fflush(out) != 0) ok = false;
  if (std::ferror(out)) ok = false;
  yl_vm_output_guard_release();
  return ok;
}

void decide_return_rule(FunctionCode* code) {
  const YLIrFunction* function = code->function;
  const char* type = function->return_type;
  if (function->kind == YL_IR_FUNCTION_KIND_PROCEDURE) {
    code->return_rule = ReturnRule::kNull;
  } else if (type == nullptr || type[0] == '\0') {
    code->return_rule = ReturnRule::kKeep;
  } else if (yl_ascii_iequal(type, "VOID")) {
    code->return_rule = ReturnRule::kNull;
  } else {
    YLTypeKind kind = yl_type_from_name(type);
    if (kind == YL_TYPE_ERROR || kind == YL_TYPE_ANY) {
      code->return_rule = ReturnRule::kKeep;
      return;
    }
    if (kind == YL_TYPE_UNKNOWN) kind = YL_TYPE_OBJECT;
    code->return_rule = ReturnRule::kCheck;
    code->return_type = kind;
  }
}

uint16_t kept_result_kinds(const FunctionCode& code) {
  uint16_t kinds = 0;
  for (unsigned kind = 0; kind < YL_VALUE_KIND_COUNT; ++kind) {
    const bool kept = code.return_rule == ReturnRule::kKeep ||
                      (code.return_rule == ReturnRule::kNull && kind == YL_VALUE_NULL) ||
                      (code.return_rule == ReturnRule::kCheck &&
                       cell_takes_without_check(code.return_type, static_cast<YLValueKind>(kind)));
    if (kept) kinds = static_cast<uint16_t>(kinds | 1u << kind);
  }
  return kinds;
}

Op sentinel(uint16_t code, uint32_t block, uint32_t index) {
  Op op{};
  op.code = static_cast<uint8_t>(code);
  op.run = op.code;
  op.result = op.b = op.c = YL_IR_NONE;
  op.a = block;
  op.index = index;
  return op;
}

Op decode_instruction(const YLBytecodePreparedInstruction& prepared, uint32_t index) {
  const YLIrInstruction* ir = prepared.instruction;
  if (ir == nullptr) return sentinel(kMissingInstruction, 0, index);
  Op op{};
  op.code = static_cast<uint8_t>(ir->opcode < YL_IR_OPCODE_COUNT ? ir->opcode : uint32_t{kUnknownOpcode});
  op.run = op.code;
  op.result = ir->result;
  op.a = ir->a;
  op.b = ir->b;
  op.c = ir->c;
  op.index = index;
  op.prepared = &prepared;
  switch (ir->opcode) {
    case YL_IR_OP_CONST_LOGICAL:
      op.imm.logical = ir->logical_value;
      break;
    case YL_IR_OP_CONST_INTEGER:
      op.imm.integer = ir->integer_value;
      break;
    case YL_IR_OP_CONST_NUMBER:
      op.imm.number = ir->number_value;
      break;
    case YL_IR_OP_UNARY:
      op.decoded = static_cast<uint8_t>(yl_vm_unary_operator_decode(ir->text));
      break;
    case YL_IR_OP_BINARY:
      op.decoded = static_cast<uint8_t>(yl_vm_binary_operator_decode(ir->text));
      break;
    default:
      if (op.code == kUnknownOpcode) op.imm.raw = ir->opcode;
      break;
  }
  return op;
}

bool defines_result(uint32_t opcode) {
  return opcode < YL_IR_OPCODE_COUNT && (yl_ir_opcode_flags(opcode) & YL_IR_FLAG_DEFINES_RESULT) != 0;
}

/* Where each register is defined and read, for the direct-register test. */
class RegisterUses {
 public:
  explicit RegisterUses(uint32_t count) : definition_(count, kNone), block_(count, 0), reader_(count, kNone) {}

  /* False when the read breaks the rule: out of range, before or outside its definition's block, or a
   * second reading instruction. */
  bool read(uint32_t reg, uint32_t block, uint32_t at) {
    if (reg >= definition_.size() || definition_[reg] == kNone || block_[reg] != block) return false;
    if (reader_[reg] != kNone && reader_[reg] != at) return false;
    reader_[reg] = at;
    return true;
  }

  bool define(uint32_t reg, uint32_t block, uint32_t at) {
    if (reg >= definition_.size() || definition_[reg] != kNone) return false;
    definition_[reg] = at;
    block_[reg] = block;
    return true;
  }

  bool unread(uint32_t reg) const { return reader_[reg] == kNone; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> definition_, block_, reader_;
};

bool reads_follow_rule(const YLIrInstruction& ir, RegisterUses* uses, uint32_t block, uint32_t at) {
  const uint32_t reads = frame_register_reads(ir.opcode);
  if ((reads & YL_VM_READS_A) && !uses->read(ir.a, block, at)) return false;
  if ((reads & YL_VM_READS_B) && !uses->read(ir.b, block, at)) return false;
  if ((reads & YL_VM_READS_C) && !uses->read(ir.c, block, at)) return false;
  if (reads & YL_VM_READS_OPERANDS) {
    if (ir.operand_count > 0 && ir.operands == nullptr) return false;
    for (uint64_t k = 0; k < ir.operand_count; ++k)
      if (!uses->read(ir.operands[k], block, at)) return false;
  }
  return true;
}

/* Decides direct registers for the decoded function and, when they hold, marks each op with the reads
 * it releases and whether its result is dropped. */
void plan_direct_registers(FunctionCode* code) {
  const YLIrFunction* function = code->function;
  RegisterUses uses(function->register_count);
  const size_t blocks = code->block_start.size();
  for (uint32_t b = 0; b < blocks; ++b) {
    const size_t end = b + 1 < blocks ? code->block_start[b + 1] : code->ops.size();
    for (size_t i = code->block_start[b]; i < end; ++i) {
      const Op& op = code->ops[i];
      if (op.prepared == nullptr) continue;
      const YLIrInstruction& ir = *op.prepared->instruction;
      const auto at = static_cast<uint32_t>(i);
      if (!reads_follow_rule(ir, &uses, b, at)) return;
      if (defines_result(ir.opcode) && !uses.define(ir.result, b, at)) return;
    }
  }
  for (Op& op : code->ops) {
    if (op.prepared == nullptr) continue;
    const YLIrInstruction& ir = *op.prepared->instruction;
    op.flags = static_cast<uint8_t>(frame_register_reads(ir.opcode));
    if (defines_result(ir.opcode) && uses.unread(ir.result)) op.flags |= kDropResult;
  }
  code->direct_registers = true;
}

bool fusable_operator(uint8_t op) {
  switch (op) {
    case YL_VM_BINARY_ADD:
    case YL_VM_BINARY_SUBTRACT:
    case YL_VM_BINARY_MULTIPLY:
    case YL_VM_BINARY_EQUAL:
    case YL_VM_BINARY_NOT_EQUAL:
    case YL_VM_BINARY_LESS:
    case YL_VM_BINARY_LESS_EQUAL:
    case YL_VM_BINARY_GREATER:
    case YL_VM_BINARY_GREATER_EQUAL:
      return true;
    default:
      return false;
  }
}

bool is_comparison(uint8_t op) {
  return fusable_operator(op) && op != YL_VM_BINARY_ADD && op != YL_VM_BINARY_SUBTRACT &&
         op != YL_VM_BINARY_MULTIPLY;
}

/* The group starting at ops[i] of a block ending before `end`, or false. */
bool match_fused_binary(const FunctionCode& code, size_t i, size_t end, FusedBinary* group) {
  const YLIrFunction* function = code.function;
  const Op* ops = code.ops.data();
  if (i + 3 > end) return false;
  const Op& left = ops[i];
  const Op& right = ops[i + 1];
  const Op& binary = ops[i + 2];
  if (left.code != YL_IR_OP_LOAD_SLOT || left.a >= function->slot_count) return false;
  const bool right_slot = right.code == YL_IR_OP_LOAD_SLOT && right.a < function->slot_count;
  if (!right_slot && right.code != YL_IR_OP_CONST_INTEGER) return false;
  if (binary.code != YL_IR_OP_BINARY || binary.a != left.result || binary.b != right.result ||
      left.result == right.result || !fusable_operator(binary.decoded))
    return false;
  *group = FusedBinary{};
  group->binary = &binary;
  group->tail = FusedBinary::kDefine;
  group->length = 3;
  group->reach = 3;
  if (i + 4 <= end && ops[i + 3].code == YL_IR_OP_STORE_SLOT && ops[i + 3].b == binary.result &&
      ops[i + 3].a < function->slot_count) {
    group->tail = FusedBinary::kStore;
    group->store_slot = ops[i + 3].a;
    group->length = 4;
    group->appends = right_slot && group->store_slot == left.a && binary.decoded == YL_VM_BINARY_ADD;
    if (i + 5 <= end && ops[i + 4].code == YL_IR_OP_JUMP && ops[i + 4].a < function->block_count) {
      group->jumps = true; /* a loop's step and its jump back */
      group->on_true = ops[i + 4].a;
      group->length = 5;
    }
    group->reach = group->length;
  } else if (i + 5 <= end && is_comparison(binary.decoded) && ops[i + 3].code == YL_IR_OP_REQUIRE_LOGICAL &&
             ops[i + 3].a == binary.result && ops[i + 4].code == YL_IR_OP_BRANCH &&
             ops[i + 4].a == ops[i + 3].result && ops[i + 4].b < function->block_count &&
             ops[i + 4].c < function->block_count) {
    group->tail = FusedBinary::kBranch;
    group->on_true = ops[i + 4].b;
    group->on_false = ops[i + 4].c;
    group->length = 5;
    group->reach = 6;
  }
  return true;
}

/* The INTEGER operands of a FusedBinary starting at `pc`, straight from its instructions (fewer dependent
 * loads than through the group); false when either is another kind. */
__attribute__((always_inline)) inline bool fused_integers(const Op* pc, YLRuntimeCell* const* cells, int64_t* x,
                                                          int64_t* y) {
  const YLValue* left = &cells[pc->a]->value;
  if (pc[1].code == YL_IR_OP_LOAD_SLOT) {
    const YLValue* right = &cells[pc[1].a]->value;
    if (right->kind != YL_VALUE_INTEGER) return false;
    *y = right->as.integer;
  } else {
    *y = pc[1].imm.integer;
  }
  if (left->kind != YL_VALUE_INTEGER) return false;
  *x = left->as.integer;
  return true;
}

/* The landing of a branch to `block`: past the block's lone jump when it starts with one (1 in *jumps). */
Op* branch_landing(FunctionCode* code, uint32_t* block, uint8_t* jumps) {
  Op* first = &code->ops[code->block_start[*block]];
  *jumps = 0;
  if (first->code != YL_IR_OP_JUMP || first->a >= code->function->block_count) return first;
  *jumps = 1;
  *block = first->a;
  return &code->ops[code->block_start[*block]];
}

bool loads_slot(const FunctionCode& code, const Op& op) {
  return op.code == YL_IR_OP_LOAD_SLOT && op.a < code.function->slot_count;
}

/* The length of the pair or triple group starting at ops[i] (0 for none) and its code. */
uint32_t match_fused_access(const FunctionCode& code, size_t i, size_t end, uint8_t* run) {
  const Op* ops = code.ops.data();
  if (i + 3 <= end && loads_slot(code, ops[i]) &&
      (loads_slot(code, ops[i + 1]) || ops[i + 1].code == YL_IR_OP_CONST_INTEGER) &&
      ops[i + 2].code == YL_IR_OP_INDEX_GET && ops[i + 2].a == ops[i].result && ops[i + 2].b == ops[i + 1].result &&
      ops[i].result != ops[i + 1].result) {
    *run = kFusedIndex;
    return 3;
  }
  if (i + 2 <= end && loads_slot(code, ops[i]) && ops[i + 1].code == YL_IR_OP_MEMBER_GET &&
      ops[i + 1].a == ops[i].result) {
    *run = kFusedMember;
    return 2;
  }
  if (i + 2 <= end && loads_slot(code, ops[i]) && ops[i + 1].code == YL_IR_OP_MEMBER_SET &&
      ops[i + 1].a == ops[i].result && ops[i + 1].b != ops[i].result) {
    *run = kFusedMemberSet;
    return 2;
  }
  if (i + 4 <= end && loads_slot(code, ops[i]) &&
      (loads_slot(code, ops[i + 1]) || ops[i + 1].code == YL_IR_OP_CONST_STRING) &&
      ops[i + 2].code == YL_IR_OP_BINARY && ops[i + 2].decoded == YL_VM_BINARY_ADD &&
      ops[i + 2].a == ops[i].result && ops[i + 2].b == ops[i + 1].result &&
      ops[i].result != ops[i + 1].result && ops[i + 3].code == YL_IR_OP_STORE_SLOT &&
      ops[i + 3].b == ops[i + 2].result && ops[i + 3].a == ops[i].a) {
    *run = kFusedAppend;
    return 4;
  }
  const bool binary = ops[i].code == YL_IR_OP_BINARY && fusable_operator(ops[i].decoded);
  if (i + 2 <= end && (loads_slot(code, ops[i]) || ops[i].code == YL_IR_OP_CONST_NULL || binary) &&
      ops[i + 1].code == YL_IR_OP_RETURN && ops[i + 1].a == ops[i].result) {
    *run = kFusedReturn;
    return 2;
  }
  if (i + 2 <= end && binary && ops[i + 1].code == YL_IR_OP_STORE_SLOT && ops[i + 1].b == ops[i].result &&
      ops[i + 1].a < code.function->slot_count) {
    *run = kFusedBinaryStore;
    return 2;
  }
  return 0;
}

/* Marks the fused groups of a function with direct registers (their temporaries are then read by the
 * group alone, so skipping them changes nothing the code can see). */
void plan_fused_groups(FunctionCode* code) {
  if (!code->direct_registers) return;
  std::vector<std::pair<size_t, FusedBinary>> groups;
  const size_t blocks = code->block_start.size();
  for (uint32_t b = 0; b < blocks; ++b) {
    const size_t end = b + 1 < blocks ? code->block_start[b + 1] : code->ops.size();
    for (size_t i = code->block_start[b]; i < end; ++i) {
      FusedBinary group;
      if (match_fused_binary(*code, i, end, &group)) {
        groups.emplace_back(i, group);
        i += group.length - 1;
        continue;
      }
      uint8_t run = 0;
      if (const uint32_t length = match_fused_access(*code, i, end, &run); length > 0) {
        code->ops[i].run = run;
        i += length - 1;
      }
    }
  }
  code->fused.reserve(groups.size());
  for (auto& [at, group] : groups) {
    if (group.tail == FusedBinary::kBranch) {
      group.true_op = branch_landing(code, &group.on_true, &group.true_jumps);
      group.false_op = branch_landing(code, &group.on_false, &group.false_jumps);
    }
    if (group.jumps) group.true_op = &code->ops[code->block_start[group.on_true]];
    code->fused.push_back(group);
    static_assert(YL_VM_BINARY_NOT_EQUAL - YL_VM_BINARY_EQUAL == kFusedBranchNotEqual - kFusedBranchEqual &&
                  YL_VM_BINARY_GREATER_EQUAL - YL_VM_BINARY_EQUAL == kFusedBranchGreaterEqual - kFusedBranchEqual);
    static_assert(YL_VM_BINARY_SUBTRACT - YL_VM_BINARY_ADD == kFusedSubtract - kFusedAdd &&
                  YL_VM_BINARY_MULTIPLY - YL_VM_BINARY_ADD == kFusedMultiply - kFusedAdd);
    const uint8_t op = group.binary->decoded;
    if (group.tail == FusedBinary::kBranch)
      code->ops[at].run = static_cast<uint8_t>(kFusedBranchEqual + (op - YL_VM_BINARY_EQUAL));
    else if (op >= YL_VM_BINARY_ADD && op <= YL_VM_BINARY_MULTIPLY)
      code->ops[at].run = static_cast<uint8_t>(kFusedAdd + (op - YL_VM_BINARY_ADD));
    else
      code->ops[at].run = kFusedBinary;
    code->ops[at].imm.fused = &code->fused.back();
  }
}

FunctionCode* decode_function(YLVmEngineSession* s, const YLIrFunction* function) {
  auto code = std::make_unique<FunctionCode>();
  code->function = function;
  decide_return_rule(code.get());
  code->kept_result_kinds = kept_result_kinds(*code);
  const YLBytecodePreparedFunction* prepared = yl_bytecode_prepared_function(s->module, function->id);
  if (prepared != nullptr && prepared->function != function) prepared = nullptr;
  const YLSourceLocation function_span = function_location(function);
  for (uint32_t b = 0; b < function->block_count; ++b) {
    code->block_start.push_back(static_cast<uint32_t>(code->ops.size()));
    const YLBytecodePreparedBlock* block =
        prepared != nullptr && b < prepared->block_count ? &prepared->blocks[b] : nullptr;
    if (block == nullptr || block->block == nullptr) {
      code->ops.push_back(sentinel(kMissingBlock, b, 0));
      code->locations.push_back(function_span);
      continue;
    }
    for (uint64_t i = 0; i < block->instruction_count; ++i) {
      const YLBytecodePreparedInstruction& instruction = block->instructions[i];
      code->ops.push_back(decode_instruction(instruction, static_cast<uint32_t>(i)));
      code->locations.push_back(instruction.instruction != nullptr
                                    ? source_loc_from_span(&instruction.instruction->span)
                                    : function_span);
    }
    code->ops.push_back(sentinel(kFellThrough, b, static_cast<uint32_t>(block->instruction_count)));
    code->locations.push_back(function_span);
  }
  plan_direct_registers(code.get());
  plan_fused_groups(code.get());
  code->has_try = std::any_of(code->ops.begin(), code->ops.end(),
                              [](const Op& op) { return op.code == YL_IR_OP_TRY_ENTER; });
  if (function->entry_block < function->block_count)
    code->entry_op = &code->ops[code->block_start[function->entry_block]];
  FunctionCode* raw = code.get();
  YLVmDispatchCache* cache = s->dispatch;
  const YLIrModule* ir = s->ir_module;
  if (ir != nullptr && function->id < ir->function_count && &ir->functions[function->id] == function) {
    if (cache->by_id.size() < ir->function_count) cache->by_id.resize(ir->function_count);
    cache->by_id[function->id] = std::move(code);
  } else {
    cache->foreign[function] = std::move(code);
  }
  return raw;
}

FunctionCode* function_code(YLVmEngineSession* s, const YLIrFunction* function) {
  YLVmDispatchCache* cache = s->dispatch;
  const YLIrModule* ir = s->ir_module;
  if (ir != nullptr && function->id < cache->by_id.size() && &ir->functions[function->id] == function &&
      cache->by_id[function->id] != nullptr)
    return cache->by_id[function->id].get();
  auto found = cache->foreign.find(function);
  if (found != cache->foreign.end()) return found->second.get();
  return decode_function(s, function);
}

/* The global cell of `name` in the active PUBLIC table, typed by the module's declaration. */
YLRuntimeCell* global_cell(YLVmEngineSession* s, const char* name) {
  YLTypeKind type = YL_TYPE_ANY;
  const YLIrModule* ir = s->ir_module;
  for (uint64_t i = 0; ir != nullptr && i < ir->global_count; ++i) {
    if (yl_ascii_iequal(ir->global_names[i], name)) {
      type = normalized_declared_type(ir->global_types[i]);
      break;
    }
  }
  YLPersistentCell* entry = persistent_get_or_add(&s->public_cells, nullptr, name, type);
  return entry != nullptr ? entry->cell : nullptr;
}

/* Immediate values built in place (the constructors are out-of-line functions). */
inline YLValue immediate(YLValueKind kind, uint64_t bits) {
  YLValue value;
  value.kind = kind;
  value.reserved = 0;
  value.as.bits = bits;
  return value;
}
inline YLValue null_value() {
  return immediate(YL_VALUE_NULL, 0);
}
inline YLValue integer_value(int64_t x) {
  return immediate(YL_VALUE_INTEGER, static_cast<uint64_t>(x));
}
inline YLValue logical_value(bool x) {
  return immediate(YL_VALUE_LOGICAL, x ? 1u : 0u);
}
inline YLValue number_value(double x) {
  YLValue value = immediate(YL_VALUE_NUMBER, 0);
  value.as.number = x;
  return value;
}

/* A value read field by field, for a register or cell written the same way just before: one wide load
 * of narrower stores waits for them to retire. */
__attribute__((always_inline)) inline YLValue read_fields(const YLValue* value) {
  return immediate(value->kind, value->as.bits);
}

/* A new reference to the value (read as read_fields does). */
__attribute__((always_inline)) inline YLValue copy_value(const YLValue* value) {
  return value->kind < YL_VALUE_DECIMAL ? read_fields(value) : yl_value_copy(read_fields(value));
}

inline void release_value(YLValue* value) {
  if (value->kind >= YL_VALUE_DECIMAL) yl_value_release(value);
}

/* Writes a value field by field: the next instruction often reads the kind alone, which a load can take
 * from a store of the same width but not from one 16-byte store. */
__attribute__((always_inline)) inline void store_fields(YLValue* slot, YLValue value) {
  slot->kind = value.kind;
  slot->reserved = 0;
  slot->as.bits = value.as.bits;
}

/* Stores a register's new value field by field (see store_fields); a value nobody will read is released
 * at once and the register holds NULL. */
__attribute__((always_inline)) inline void store_defined(YLValue* slot, YLValueKind kind, uint64_t bits,
                                                         bool unread) {
  if (unread) {
    YLValue dropped = immediate(kind, bits);
    release_value(&dropped);
    kind = YL_VALUE_NULL;
    bits = 0;
  }
  slot->kind = kind;
  slot->reserved = 0;
  slot->as.bits = bits;
}

/* The counted-use protocol of functions without direct registers (hand-written IR), kept out of line so
 * the loop's registers stay with the direct path. register_get without building the error; NULL when the
 * read fails (the caller builds the error with register_get). */
__attribute__((noinline)) const YLValue* counted_get(YLVmFrame* f, uint32_t reg) {
  if (reg >= f->function->register_count || !f->defined[reg] || f->remaining_uses[reg] == 0) return nullptr;
  /* An immediate value needs no release: after its last read it stays unreadable until redefined. */
  if (--f->remaining_uses[reg] == 0 && f->registers[reg].kind >= YL_VALUE_DECIMAL) {
    f->release_pending[reg] = 1;
    f->release_list[f->release_count++] = reg;
  }
  return &f->registers[reg];
}

/* register_set for the common case (a valid register with no pending release); false means the caller
 * must take the general path. */
__attribute__((noinline)) bool counted_define(YLVmFrame* f, uint32_t reg, YLValueKind kind, uint64_t bits) {
  if (reg >= f->function->register_count || f->release_pending[reg]) return false;
  YLValue* slot = &f->registers[reg];
  if (f->defined[reg]) release_value(slot);
  const uint64_t uses = f->verified_uses[reg];
  f->remaining_uses[reg] = uses;
  f->defined[reg] = 1;
  store_defined(slot, kind, bits, uses == 0);
  return true;
}

/* The release sweep of the frame protocol, releasing heap values only (an immediate needs nothing
 * beyond becoming NULL). */
__attribute__((always_inline)) inline void release_sweep(YLVmFrame* f) {
  while (f->release_count > 0) {
    const uint32_t reg = f->release_list[--f->release_count];
    if (!f->release_pending[reg]) continue;
    f->release_pending[reg] = 0;
    YLValue* slot = &f->registers[reg];
    if (slot->kind >= YL_VALUE_DECIMAL) yl_value_release(slot);
    slot->kind = YL_VALUE_NULL;
    slot->as.bits = 0;
  }
}

/* Direct registers: the definition stores (releasing what an interrupted earlier run of the block left),
 * a result nobody reads is dropped at once. */
__attribute__((always_inline)) inline void define_direct(YLValue* values, const Op* pc, YLValueKind kind,
                                                         uint64_t bits) {
  YLValue* slot = &values[pc->result];
  release_value(slot);
  store_defined(slot, kind, bits, __builtin_expect((pc->flags & kDropResult) != 0, 0));
}

__attribute__((noinline)) void release_operand_reads(YLValue* values, const YLIrInstruction* ir) {
  for (uint64_t k = 0; k < ir->operand_count; ++k) {
    YLValue* value = &values[ir->operands[k]];
    if (value->kind >= YL_VALUE_DECIMAL) yl_value_release(value);
  }
}

/* Direct registers: after the one instruction that reads them, the values go. */
__attribute__((always_inline)) inline void release_reads(YLValue* values, const Op* pc) {
  const uint8_t flags = pc->flags;
  if ((flags & YL_VM_READS_A) && values[pc->a].kind >= YL_VALUE_DECIMAL) yl_value_release(&values[pc->a]);
  if ((flags & YL_VM_READS_B) && values[pc->b].kind >= YL_VALUE_DECIMAL) yl_value_release(&values[pc->b]);
  if ((flags & YL_VM_READS_C) && values[pc->c].kind >= YL_VALUE_DECIMAL) yl_value_release(&values[pc->c]);
  if (flags & YL_VM_READS_OPERANDS) {
    /* most calls pass one argument: that case stays inline */
    const YLIrInstruction* ir = pc->prepared->instruction;
    if (ir->operand_count != 1)
      release_operand_reads(values, ir);
    else if (values[ir->operands[0]].kind >= YL_VALUE_DECIMAL)
      yl_value_release(&values[ir->operands[0]]);
  }
}

const char* kind_word(const YLIrFunction* function) {
  if (function->kind == YL_IR_FUNCTION_KIND_METHOD) return "method";
  if (function->kind == YL_IR_FUNCTION_KIND_CLOSURE) return "code block";
  return "function";
}

/* The declared result type refused the value (or a VOID routine returned one): NULL or the error. */
__attribute__((noinline)) void check_return_slow(YLVmEngineSession* s, const FunctionCode* code,
                                                 YLVmCompletion* completion) {
  if (code->return_rule == ReturnRule::kNull) {
    yl_value_release(&completion->value);
    completion->value = yl_value_null();
    return;
  }
  if (runtime_type_assignable(code->return_type, &completion->value)) return;
  const YLIrFunction* function = code->function;
  YLValue error = make_error(s, "YLR3004", function_location(function), "%s '%s' returned %s but declares %s",
                             kind_word(function), function->qualified_name,
                             yl_value_kind_name(completion->value.kind), yl_type_name(code->return_type));
  yl_value_release(&completion->value);
  *completion = yl_vm_completion_error(error);
}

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

/* call.direct of a routine resting in the next slot with immediates for arguments (see
 * frame_restart_immediates), when nothing observes calls: everything the general entry does, in one
 * place the loop calls. The callee's slot, or NULL with nothing done when the call takes the general
 * path. */
__attribute__((noinline)) FrameSlot* restart_direct_call(YLVmEngineSession* s, FrameSlot* fs, Op* pc,
                                                         const YLValue* values) {
  YLVmDispatchCache* cache = s->dispatch;
  FunctionCode* target = pc->imm.target;
  /* at a chunk's end the next slot is elsewhere: the general entry takes it */
  if (s->depth >= s->config.call_depth_limit || cache->top % kFramesPerChunk == 0 || target->entry_op == nullptr)
    return nullptr;
  FrameSlot* next = fs + 1;
  const YLIrInstruction* call = pc->prepared->instruction;
  const FunctionCode* code = fs->code;
  if (!frame_restart_immediates(&s->core, &next->frame, target->register_plan, target->function, values,
                                call->operands, call->operand_count, &code->locations[pc - code->ops.data()],
                                &next->block))
    return nullptr;
  cache->push_after(fs);
  next->code = target;
  next->took_immediates = true;
  fs->frame.instruction_index = pc->index + 1;
  fs->call_op = pc;
  s->depth += 1;
  s->core.current_frame = &next->frame;
  return next;
}

/* Ends the running frame on a plain return (its registers released, its result `kind` already moved
 * out) when nothing observes calls, the frame that called it waits in the slot below and the result
 * passes the function's rule as it is: what frame_end does for it, in one place the loop calls. That
 * slot, or NULL with nothing done when frame_end must decide. */
__attribute__((always_inline)) inline FrameSlot* return_plainly(YLVmEngineSession* s, FrameSlot* fs, YLValueKind kind) {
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

YLValue abort_error(YLVmEngineSession* s, YLSourceLocation location) {
  return make_error(s, "YLR3022", location, "execution was aborted by the YVM debugger hook");
}

enum class Entry { kFailed, kAborted, kRunning };

/* Call steps 3 to 8: depth check, frame preparation, trace, enter events. */
Entry enter_frame(YLVmEngineSession* s, FunctionCode* code, const YLValue* receiver, const YLValue* arguments,
                  size_t argument_count, const YLValue* code_block, YLSourceLocation call_site,
                  YLVmCompletion* completion) {
  const YLIrFunction* function = code->function;
  if (s->depth >= s->config.call_depth_limit) {
    *completion =
        yl_vm_completion_error(make_error(s, "YLR3008", call_site, "call depth limit of %zu was exceeded",
                                          static_cast<size_t>(s->config.call_depth_limit)));
    return Entry::kFailed;
  }
  FrameSlot* entry = s->dispatch->push();
  YLValue error = yl_value_null();
  const auto prepare = code->direct_registers ? frame_prepare_direct : frame_prepare;
  if (!prepare(&s->core, &entry->frame, function, receiver, arguments, argument_count, code_block, call_site,
               &error)) {
    s->dispatch->pop();
    *completion = yl_vm_completion_error(error);
    return Entry::kFailed;
  }
  entry->code = code;
  if (!code->register_plan_asked && code->direct_registers &&
      (function->flags & YL_IR_FUNCTION_FLAG_ASYNC) == 0) {
    code->register_plan = frame_quick_plan(&s->core, function);
    code->register_plan_asked = true;
    code->owned_cells = code->register_plan != nullptr && frame_plan_owned_cells(code->register_plan);
    code->immediate_cells = code->register_plan != nullptr && frame_plan_immediate_cells(code->register_plan);
    code->may_rest = code->owned_cells && function->iterator_count == 0 && !code->has_try;
  }
  s->depth += 1;
  s->core.current_frame = &entry->frame;
  if (s->config.trace_calls)
    write_trace(s, "[yvm-dispatch] enter %s depth=%zu\n", function->qualified_name,
                static_cast<size_t>(s->depth));
  if (s->config.profiling || s->config.profile_sink != nullptr)
    profile_emit(s, YL_VM_PROFILE_EVENT_ENTER, &entry->frame, 0);
  if (s->config.debug_hook != nullptr &&
      !debug_emit(s, YL_VM_DEBUG_EVENT_ENTER, &entry->frame, nullptr, function->entry_block, 0)) {
    *completion = yl_vm_completion_error(abort_error(s, call_site));
    return Entry::kAborted;
  }
  return Entry::kRunning;
}

/* Call steps 10 to 13 for the innermost frame. */
void leave_frame(YLVmEngineSession* s, YLVmCompletion* completion) {
  YLVmDispatchCache* cache = s->dispatch;
  FrameSlot* entry = cache->slot(cache->top - 1);
  YLVmFrame* frame = &entry->frame;
  if (s->config.profiling || s->config.profile_sink != nullptr)
    profile_emit(s, YL_VM_PROFILE_EVENT_LEAVE, frame, 0);
  if (s->config.debug_hook != nullptr &&
      !debug_emit(s, YL_VM_DEBUG_EVENT_LEAVE, frame, nullptr, frame->current_block,
                  frame->instruction_index) &&
      completion->status == YL_VM_COMPLETION_NORMAL) {
    yl_value_release(&completion->value);
    *completion = yl_vm_completion_error(abort_error(s, frame->call_site));
  }
  if (s->config.trace_calls)
    write_trace(s, "[yvm-dispatch] leave %s depth=%zu flow=%s\n", frame->function->qualified_name,
                static_cast<size_t>(s->depth),
                completion->status == YL_VM_COMPLETION_NORMAL ? "return" : "throw");
  s->depth -= 1;
  s->core.current_frame = frame->parent;
  FunctionCode* code = entry->code;
  frame_free(frame);
  cache->pop();
  if (completion->status == YL_VM_COMPLETION_NORMAL) check_return(s, code, completion);
}

bool is_zero_number(const YLValue* value) {
  switch (value->kind) {
    case YL_VALUE_INTEGER:
      return value->as.integer == 0;
    case YL_VALUE_NUMBER:
      return value->as.number == 0.0;
    default:
      return false;
  }
}

/* The declared type of a property: ANY for none (and for "ANY", what untyped properties declare, without
 * the lookup), OBJECT for a class name. */
YLTypeKind property_type(const char* type_name) {
  if (type_name == nullptr || type_name[0] == '\0' ||
      (type_name[0] == 'A' && type_name[1] == 'N' && type_name[2] == 'Y' && type_name[3] == '\0'))
    return YL_TYPE_ANY;
  const YLTypeKind type = yl_type_from_name(type_name);
  return type == YL_TYPE_UNKNOWN ? static_cast<YLTypeKind>(YL_TYPE_OBJECT) : type;
}

/* member.set: MAP entries and OBJECT properties. The register or slot the target is read from keeps its
 * reference meanwhile, so the body is used as it is. */
YLValue member_assign(YLVmEngineSession* s, const YLValue* target_value, const char* name,
                      const YLValue* value, YLSourceLocation location) {
  YLValue target = *target_value; /* the same body; no reference is added */
  YLValue error = yl_value_null();
  if (target.kind == YL_VALUE_MAP) {
    if (!yl_map_set(&target, yl_value_string(name), yl_value_copy(*value)))
      error = make_error(s, "YLR3013", location, "MAP member assignment failed");
  } else if (target.kind == YL_VALUE_OBJECT) {
    YLObjectProperty* property = yl_object_find_property(&target, name);
    const YLObject* object = yl_value_as_object(&target);
    if (property == nullptr) {
      error = make_error(s, "YLR3014", location, "class '%s' has no writable property named '%s'",
                         object != nullptr && object->class_name != nullptr ? object->class_name : "<object>",
                         name);
    } else {
      const YLTypeKind type = property_type(property->type_name);
      if (type != YL_TYPE_ERROR && type != YL_TYPE_ANY && !runtime_type_assignable(type, value)) {
        error = make_error(s, "YLR3004", location, "cannot assign %s to property '%s' of type %s",
                           yl_value_kind_name(value->kind), name, yl_type_name(type));
      } else {
        yl_value_release(&property->value);
        property->value = yl_value_copy(*value);
      }
    }
  } else {
    error = make_error(s, "YLR3014", location, "member assignment requires MAP or OBJECT, received %s",
                       yl_value_kind_name(target.kind));
  }
  return error;
}

/* True when the object's class metadata is the one the current module state built for its class: such
 * metadata lives as long as the session, so its address can key the method cache of a call site. */
bool owns_class_metadata(const YLVmEngineSession* s, const YLVmModuleState* state, const YLObject* object) {
  if (state != s->current_state || object->class_metadata == nullptr) return false;
  const YLIrClass* class_record = yl_bytecode_find_class(running_module(s), object->class_name);
  return class_record != nullptr && class_record->id < s->class_count && s->class_metadata != nullptr &&
         s->class_metadata[class_record->id] == object->class_metadata;
}

/* The scratch array holding the instruction's operand values as they stand in the frame's registers. */
YLValue* refill_operands(YLVmDispatchCache* cache, const YLVmFrame* f, const YLIrInstruction* instruction) {
  const uint64_t count = instruction->operand_count;
  if (cache->scratch.size() < count) cache->scratch.resize(count);
  for (uint64_t i = 0; i < count; ++i) cache->scratch[i] = f->registers[instruction->operands[i]];
  return cache->scratch.data();
}

/* make.closure past its target check: pairs each capture slot of the target with the cell of the
 * running frame's slot named by the next operand (shared, not copied) and builds the CODEBLOCK. False
 * with the ERROR value in *out on failure. */
bool make_closure(YLVmEngineSession* s, const YLVmFrame* f, const YLIrInstruction* instruction,
                  const YLIrFunction* target, uint32_t id, YLSourceLocation location, YLValue* out) {
  const uint64_t count = instruction->operand_count;
  if (count != target->capture_count) {
    *out = make_error(s, "YLR3017", location, "IR closure @%u expects %zu captures but received %zu", id,
                      static_cast<size_t>(target->capture_count), static_cast<size_t>(count));
    return false;
  }
  const YLIrFunction* running = f->function;
  if ((count > 0 && instruction->operands == nullptr) ||
      (target->slot_count > 0 && target->slots == nullptr) ||
      (running->slot_count > 0 && f->slot_cells == nullptr)) {
    *out = make_error(s, "YLR3023", location, "IR closure @%u has incomplete capture or slot metadata", id);
    return false;
  }
  uint64_t capture_slots = 0;
  for (uint64_t i = 0; i < target->slot_count; ++i)
    if (target->slots[i].storage == YL_IR_STORAGE_CAPTURE) ++capture_slots;
  if (capture_slots != target->capture_count) {
    *out =
        make_error(s, "YLR3023", location, "IR closure @%u capture count does not match its slot table", id);
    return false;
  }
  std::vector<YLCodeblockCapture> captures;
  captures.reserve(count);
  for (uint64_t i = 0; i < target->slot_count; ++i) {
    if (target->slots[i].storage != YL_IR_STORAGE_CAPTURE) continue;
    if (captures.size() >= count) {
      *out = make_error(s, "YLR3023", location, "IR closure @%u capture operands ended unexpectedly", id);
      return false;
    }
    const uint32_t outer = instruction->operands[captures.size()];
    if (outer >= running->slot_count || f->slot_cells[outer] == nullptr) {
      *out = make_error(s, "YLR3017", location, "closure capture %zu references invalid outer slot $%u",
                        captures.size(), outer);
      return false;
    }
    captures.push_back(YLCodeblockCapture{target->slots[i].name, f->slot_cells[outer]});
  }
  if (captures.size() != count) {
    *out = make_error(s, "YLR3023", location, "IR closure @%u did not consume all capture operands", id);
    return false;
  }
  YLCallableMetadata* metadata = callable_metadata_for_closure(s, target, out, location);
  if (metadata == nullptr) return false;
  const YLBytecodeModule* module = running_module(s);
  YLValue closure =
      yl_value_codeblock_vm(yl_bytecode_module_id_high64(module), yl_bytecode_module_id_low64(module),
                            static_cast<int32_t>(target->id), metadata, captures.data(), captures.size());
  yl_callable_metadata_release(metadata);
  if (closure.kind != YL_VALUE_CODEBLOCK) {
    yl_value_release(&closure);
    *out = make_error(s, "YLR3023", location, "IR closure @%u could not retain its capture metadata", id);
    return false;
  }
  *out = closure;
  return true;
}

/* The call.dynamic cache entry that holds for this code block, or NULL. */
const CallCache* closure_hit(const YLVmEngineSession* s, const Op* pc, const YLValue* callee) {
  const CallCache* hit = pc->imm.call_cache;
  const YLCodeblock* block = hit != nullptr ? yl_value_as_codeblock(callee) : nullptr;
  if (block == nullptr || block->code_kind != YL_CODEBLOCK_VM || hit->state != s->current_state ||
      hit->module_high != block->module_id_high || hit->module_low != block->module_id_low ||
      hit->function_index != block->function_index)
    return nullptr;
  return hit;
}

/* The call.method cache entry that holds for this receiver, or NULL. */
const CallCache* method_hit(const Op* pc, const YLValue* receiver) {
  const CallCache* hit = pc->imm.call_cache;
  if (hit == nullptr || hit->key == nullptr || receiver->kind != YL_VALUE_OBJECT) return nullptr;
  const YLObject* object = yl_value_as_object(receiver);
  if (hit->key != object->class_metadata || hit->module_high != object->module_id_high ||
      hit->module_low != object->module_id_low)
    return nullptr;
  return hit;
}

/* The end of a FusedBinary defining or storing `answer`: the instruction to go on with, its steps
 * counted, or NULL with nothing done when the destination's type needs a check. */
__attribute__((always_inline)) inline Op* fused_binary_tail(const FusedBinary* group, Op* pc, YLVmFrame* f,
                                                            YLValue* values, YLValueKind kind, int64_t answer,
                                                            uint64_t* steps) {
  if (group->tail == FusedBinary::kDefine) {
    define_direct(values, group->binary, kind, static_cast<uint64_t>(answer));
  } else {
    YLRuntimeCell* cell = f->slot_cells[group->store_slot];
    if (!cell_takes_without_check(cell->declared_type, kind)) return nullptr;
    release_value(&cell->value);
    store_fields(&cell->value, immediate(kind, static_cast<uint64_t>(answer)));
    if (group->jumps) {
      *steps += group->length - 1;
      f->current_block = group->on_true;
      return group->true_op;
    }
  }
  *steps += group->length - 1;
  return pc + group->length;
}

/* The loop proper: runs frames from the one at `base` (already entered) until it ends. */
YLVmCompletion run_loop(YLVmEngineSession* s, uint64_t base, Entry entry, YLVmCompletion completion) {
  static void* const kLabels[kCodeCount] = {
#define YL_IR_ROLE(kind, name)
#define YL_IR_OPCODE(id, name, flags, form, a, b, c, ops) &&op_##id,
#include "program/ir_opcodes.def"
#undef YL_IR_OPCODE
#undef YL_IR_ROLE
      &&op_fell_through,       &&op_missing_block, &&op_missing_instruction, &&op_unknown,
      &&op_fused_binary,       &&op_fused_index,   &&op_fused_member,        &&op_fused_member_set,
      &&op_fused_binary_store, &&op_fused_return,  &&op_fused_append,
      &&op_fused_add,          &&op_fused_subtract,        &&op_fused_multiply,
      &&op_fused_branch_equal, &&op_fused_branch_not_equal, &&op_fused_branch_less,
      &&op_fused_branch_less_equal, &&op_fused_branch_greater, &&op_fused_branch_greater_equal};

  YLVmDispatchCache* cache = s->dispatch;
  YLVmEngineCore* core = &s->core;
  const YLVmEngineConfig& config = s->config;
  /* made once here: built where it is used, the compiler hoists it into the path of every call */
  const YLBuiltinEngineHooks hooks = builtin_hooks(s);
  const uint64_t limit = config.step_limit;
  const bool hook_instructions = config.debug_hook != nullptr && config.debug_instruction_events;
  const bool profile_instructions = config.profiling || config.profile_sink != nullptr;
  const bool instrumented = hook_instructions || profile_instructions;
  /* no hook or profile event looks at a frame on its way out */
  const bool plain_exits = config.debug_hook == nullptr && !profile_instructions;
  /* nothing observes a call on its way in either: call.direct may build frames straight from registers */
  const bool plain_calls = plain_exits && !config.trace_calls;
  /* The fast path stops one step before each multiple of 1024, where a requested collection may run. */
  const auto next_fast_limit = [&]() -> uint64_t {
    if (instrumented) return 0;
    const uint64_t before_boundary = s->steps | 1023u;
    return before_boundary < limit ? before_boundary : limit;
  };
  uint64_t fast_limit = next_fast_limit();

  uint64_t level = base;
  FrameSlot* fs = cache->slot(level);
  YLVmFrame* f = &fs->frame;
  FunctionCode* code = fs->code;
  Op* ops = code->ops.data();
  Op* pc = nullptr;
  YLValue thrown = yl_value_null();
  YLValue error = yl_value_null();
  YLValue returned = yl_value_null(); /* the result on its way to plain_return */
  YLValue* values = f->registers; /* the running frame's registers */
  bool direct = code->direct_registers;

/* Makes the frame in `slot` the running one (its position is set by the caller). */
#define SWITCH_FRAME(slot)      \
  do {                          \
    fs = (slot);                \
    f = &fs->frame;             \
    code = fs->code;            \
    ops = code->ops.data();     \
    values = f->registers;      \
  } while (0)
#define LOC() (code->locations[pc - ops])
#define SYNC() (f->instruction_index = pc->index + 1)
/* code with direct registers never has a release sweep pending (the fused groups run only there) */
#define DISPATCH_DIRECT()                                       \
  do {                                                          \
    if (__builtin_expect(s->steps >= fast_limit, 0)) goto slow; \
    ++s->steps;                                                 \
    goto* kLabels[pc->run];                                     \
  } while (0)
#define DISPATCH()                                                               \
  do {                                                                           \
    if (__builtin_expect(!direct, 0) && f->release_count != 0) release_sweep(f); \
    DISPATCH_DIRECT();                                                           \
  } while (0)
#define NEXT()                                                   \
  do {                                                           \
    if (pc->flags & kReleaseReads) release_reads(values, pc);    \
    ++pc;                                                        \
    DISPATCH();                                                  \
  } while (0)
#define RAISE(value_expr)  \
  do {                     \
    thrown = (value_expr); \
    goto raise;            \
  } while (0)
#define READ(var, reg)                             \
  const YLValue* var;                              \
  if (__builtin_expect(direct, 1)) {               \
    var = &values[(reg)];                          \
  } else {                                         \
    var = counted_get(f, (reg));                   \
    if (var == nullptr) {                          \
      register_get(core, f, (reg), &error, LOC()); \
      RAISE(error);                                \
    }                                              \
  }
#define DEFINE(value_expr)                                                      \
  do {                                                                          \
    const YLValue defined_ = (value_expr);                                      \
    if (__builtin_expect(direct, 1))                                            \
      define_direct(values, pc, defined_.kind, defined_.as.bits);                \
    else if (!counted_define(f, pc->result, defined_.kind, defined_.as.bits) && \
             !register_set(core, f, pc->result, defined_, &error, LOC()))       \
      RAISE(error);                                                             \
  } while (0)
#define ACCEPT(completion_expr)                                      \
  do {                                                               \
    YLVmCompletion done_ = (completion_expr);                        \
    if (done_.status != YL_VM_COMPLETION_NORMAL) RAISE(done_.value); \
    DEFINE(done_.value);                                             \
  } while (0)
/* After a handler routine: continue where the frame now stands (the next instruction, or the start of
 * the block it transferred to), or end it. */
#define RESUME(call_expr)             \
  do {                                \
    SYNC();                           \
    if (!(call_expr)) goto frame_end; \
    goto resume;                      \
  } while (0)
#define COLLECT()                                                                    \
  const YLIrInstruction* ir_ = pc->prepared->instruction;                            \
  const uint64_t argc_ = ir_->operand_count;                                         \
  if (cache->scratch.size() < argc_) cache->scratch.resize(argc_);                   \
  YLValue* argv_ = cache->scratch.data();                                            \
  for (uint64_t i_ = 0; i_ < argc_; ++i_) {                                          \
    const uint32_t reg_ = ir_->operands != nullptr ? ir_->operands[i_] : YL_IR_NONE; \
    const YLValue* value_ = direct ? &values[reg_] : register_get(core, f, reg_, &error, LOC());    \
    if (value_ == nullptr) RAISE(error);                                             \
    argv_[i_] = *value_;                                                             \
  }
/* Pushes the callee's frame on the heap stack and continues in it; `made` is the object a constructor's
 * Init runs on (NULL otherwise), which the frame then owns. */
#define ENTER(target_code, receiver_ptr, args_ptr, args_count, block_ptr, made)                    \
  do {                                                                                             \
    SYNC();                                                                                        \
    fs->call_op = pc;                                                                              \
    const Entry entered_ = enter_frame(s, (target_code), (receiver_ptr), (args_ptr), (args_count), \
                                       (block_ptr), LOC(), &completion);                           \
    if (entered_ == Entry::kFailed) {                                                              \
      YLValue unused_ = (made);                                                                    \
      yl_value_release(&unused_);                                                                  \
      RAISE(completion.value);                                                                     \
    }                                                                                              \
    level += 1;                                                                                    \
    fs = cache->slot(level);                                                                       \
    fs->constructed = (made);                                                                      \
    f = &fs->frame;                                                                                \
    code = fs->code;                                                                               \
    ops = code->ops.data();                                                                        \
    if (entered_ == Entry::kAborted) goto frame_end;                                               \
    goto frame_start;                                                                              \
  } while (0)

/* Enters a function called before straight from this frame's registers when nothing observes the call
 * and the call fits the function's plan (see frame_prepare_from_registers); otherwise does nothing and
 * the instruction goes on to its general entry. */
#define ENTER_FROM_REGISTERS(target_code, receiver_ptr, block_ptr)                                         \
  do {                                                                                                     \
    FunctionCode* const lean_ = (target_code);                                                             \
    if (lean_->register_plan == nullptr || !direct || !plain_calls || s->depth >= config.call_depth_limit) \
      break;                                                                                               \
    const YLIrInstruction* const call_ = pc->prepared->instruction;                                        \
    FrameSlot* const next_ = cache->push_after(fs);                                                        \
    const bool restarts_ =                                                                                 \
        next_->block.resting == lean_->function &&                                                         \
        frame_restart_from_registers(core, &next_->frame, lean_->register_plan, lean_->function, values,   \
                                     call_->operands, call_->operand_count, (receiver_ptr), (block_ptr),   \
                                     &LOC(), &next_->block);                                               \
    if (!restarts_ &&                                                                                      \
        !frame_prepare_from_registers(core, &next_->frame, lean_->register_plan, lean_->function, values,  \
                                      call_->operands, call_->operand_count, (receiver_ptr), (block_ptr),  \
                                      &LOC(), &next_->block)) {                                            \
      cache->pop();                                                                                        \
      break;                                                                                               \
    }                                                                                                      \
    SYNC();                                                                                                \
    fs->call_op = pc;                                                                                      \
    next_->code = lean_;                                                                                   \
    s->depth += 1;                                                                                         \
    core->current_frame = &next_->frame;                                                                   \
    level += 1;                                                                                            \
    fs = next_;                                                                                            \
    f = &fs->frame;                                                                                        \
    code = lean_;                                                                                          \
    ops = code->ops.data();                                                                                \
    if (code->entry_op == nullptr) goto frame_start; /* which reports the entry block */                  \
    values = f->registers;                                                                                 \
    direct = true; /* only such code has a register plan */                                                \
    pc = code->entry_op;                                                                                   \
    DISPATCH();                                                                                            \
  } while (0)

  if (entry == Entry::kAborted) goto frame_end;
  goto frame_start;

frame_start:
  values = f->registers;
  direct = code->direct_registers;
  if (f->current_block >= code->function->block_count) {
    completion = yl_vm_completion_error(make_error(s, "YLR3017", function_location(code->function),
                                                   "YVM frame entered invalid block bb%u in function '%s'",
                                                   f->current_block, code->function->qualified_name));
    goto frame_end;
  }
  pc = ops + code->block_start[f->current_block] + f->instruction_index;
  DISPATCH();

resume:
  if (f->current_block >= code->function->block_count) goto frame_start;
  pc = ops + code->block_start[f->current_block] + f->instruction_index;
  DISPATCH();

slow:
  if (fs->after_op != nullptr) {
    const Op* done = fs->after_op;
    fs->after_op = nullptr;
    if (!debug_emit(s, YL_VM_DEBUG_EVENT_AFTER_INSTRUCTION, f, done->prepared->instruction, fs->after_block,
                    done->index)) {
      SYNC();
      if (route_throw(core, f, abort_error(s, code->locations[done - ops]), &completion)) goto resume;
      goto frame_end;
    }
  }
  if (pc->code >= kFellThrough) {
    ++s->steps; /* the structural handlers give it back: they run before step accounting */
    goto* kLabels[pc->code];
  }
  if (s->steps >= limit) {
    if (s->steps != UINT64_MAX) ++s->steps;
    RAISE(make_error(s, "YLR3007", LOC(), "execution step limit of %zu was exceeded",
                     static_cast<size_t>(limit)));
  }
  ++s->steps;
  if ((s->steps & 1023u) == 0) {
    if (YLRuntime* runtime = yl_runtime_current(); runtime != nullptr) yl_runtime_maybe_collect(runtime);
  }
  fast_limit = next_fast_limit();
  if (profile_instructions) profile_emit(s, YL_VM_PROFILE_EVENT_INSTRUCTION, f, pc->code);
  if (hook_instructions) {
    SYNC();
    if (!debug_emit(s, YL_VM_DEBUG_EVENT_INSTRUCTION, f, pc->prepared->instruction, f->current_block,
                    pc->index))
      RAISE(abort_error(s, LOC()));
    fs->after_op = pc;
    fs->after_block = f->current_block;
  }
  goto* kLabels[pc->code];

raise:
  fs->raised = true;
  if (direct) release_reads(values, pc);
  SYNC();
  if (route_throw(core, f, thrown, &completion)) goto resume;
  goto frame_end;

plain_return:
  /* `returned` moved out of a frame whose registers are released, with no handler or event in the way */
  if (plain_calls && level != base) {
    const bool took_immediates = fs->took_immediates;
    if (FrameSlot* caller = return_plainly(s, fs, returned.kind)) {
      level -= 1;
      SWITCH_FRAME(caller);
      pc = fs->call_op;
      direct = code->direct_registers;
      DEFINE(returned);
      if (!took_immediates && (pc->flags & kReleaseReads)) release_reads(values, pc);
      ++pc;
      DISPATCH();
    }
  }
  completion.status = YL_VM_COMPLETION_NORMAL; /* field by field, see store_fields */
  completion.reserved = 0;
  store_fields(&completion.value, returned);
  goto frame_end;

frame_end:
  if (fs->constructed.kind != YL_VALUE_NULL) {
    /* a constructor's Init ended: the object is the result, whatever Init returned */
    YLValue made = fs->constructed;
    fs->constructed = yl_value_null();
    leave_frame(s, &completion);
    if (completion.status == YL_VM_COMPLETION_NORMAL) {
      yl_value_release(&completion.value);
      completion.value = made;
    } else {
      yl_value_release(&made);
    }
  } else if (plain_calls) {
    /* leave_frame without its events, none of which is wanted */
    s->depth -= 1;
    core->current_frame = f->parent;
    if (!rests(code, fs)) frame_release(f);
    cache->pop();
    if (completion.status == YL_VM_COMPLETION_NORMAL) check_return(s, code, &completion);
  } else {
    leave_frame(s, &completion);
  }
  if (level == base) return completion;
  level -= 1;
  SWITCH_FRAME(cache->below(fs, level));
  pc = fs->call_op;
  direct = code->direct_registers;
  if (completion.status != YL_VM_COMPLETION_NORMAL) RAISE(completion.value);
  DEFINE(read_fields(&completion.value));
  NEXT();

op_NOP:
  NEXT();
op_CONST_NULL:
  DEFINE(null_value());
  NEXT();
op_CONST_LOGICAL:
  DEFINE(logical_value(pc->imm.logical));
  NEXT();
op_CONST_INTEGER:
  DEFINE(integer_value(pc->imm.integer));
  NEXT();
op_CONST_NUMBER:
  DEFINE(number_value(pc->imm.number));
  NEXT();
op_CONST_DECIMAL : {
  const char* text = pc->prepared->instruction->text != nullptr ? pc->prepared->instruction->text : "0";
  bool ok = false;
  YLValue value = yl_value_decimal(text, &ok);
  if (!ok) {
    yl_value_release(&value);
    RAISE(make_error(s, "YLR3004", LOC(), "invalid DECIMAL constant '%s' in bytecode", text));
  }
  DEFINE(value);
  NEXT();
}
op_CONST_STRING:
  if (pc->imm.constant == nullptr) pc->imm.constant = code->string_constant(or_empty(pc->prepared->instruction->text));
  DEFINE(yl_value_copy(*pc->imm.constant));
  NEXT();
op_LOAD_SLOT : {
  if (pc->a >= code->function->slot_count || f->slot_cells[pc->a] == nullptr)
    RAISE(make_error(s, "YLR3017", LOC(), "load.slot references invalid slot $%u", pc->a));
  DEFINE(copy_value(&f->slot_cells[pc->a]->value));
  NEXT();
}
op_STORE_SLOT : {
  READ(value, pc->b);
  if (pc->a >= code->function->slot_count || f->slot_cells[pc->a] == nullptr)
    RAISE(make_error(s, "YLR3017", LOC(), "store.slot references invalid slot $%u", pc->a));
  YLRuntimeCell* cell = f->slot_cells[pc->a];
  if (cell_takes_without_check(cell->declared_type, value->kind)) {
    YLValue old = read_fields(&cell->value);
    store_fields(&cell->value, copy_value(value));
    release_value(&old);
  } else if (!cell_assign(yl_vm_core_stack(core), cell, copy_value(value), code->function->slots[pc->a].name,
                          &error, LOC())) {
    RAISE(error);
  }
  NEXT();
}
op_LOAD_GLOBAL : {
  if (pc->imm.cell == nullptr) pc->imm.cell = global_cell(s, or_empty(pc->prepared->instruction->text));
  DEFINE(pc->imm.cell != nullptr ? copy_value(&pc->imm.cell->value) : yl_value_null());
  NEXT();
}
op_STORE_GLOBAL : {
  READ(value, pc->a);
  const char* name = or_empty(pc->prepared->instruction->text);
  if (pc->imm.cell == nullptr) pc->imm.cell = global_cell(s, name);
  if (!cell_assign(yl_vm_core_stack(core), pc->imm.cell, copy_value(value), name, &error, LOC()))
    RAISE(error);
  NEXT();
}
op_UNARY : {
  READ(operand, pc->a);
  ACCEPT(
      evaluate_unary_decoded(core, pc->decoded, or_empty(pc->prepared->instruction->text), operand, LOC()));
  NEXT();
}
op_BINARY : {
  READ(left, pc->a);
  READ(right, pc->b);
  if (left->kind == YL_VALUE_INTEGER && right->kind == YL_VALUE_INTEGER) {
    int64_t answer = 0;
    YLValueKind kind = YL_VALUE_NULL;
    if (yl_vm_integer_binary(static_cast<YLVmBinaryOperator>(pc->decoded), left->as.integer, right->as.integer,
                             &answer, &kind)) {
      DEFINE(immediate(kind, static_cast<uint64_t>(answer)));
      NEXT();
    }
  }
  ACCEPT(evaluate_binary_decoded(core, pc->decoded, or_empty(pc->prepared->instruction->text), left, right,
                                 LOC()));
  NEXT();
}
op_REQUIRE_LOGICAL : {
  READ(value, pc->a);
  if (value->kind != YL_VALUE_LOGICAL) {
    const char* what =
        pc->prepared->instruction->text != nullptr ? pc->prepared->instruction->text : "condition";
    RAISE(make_error(s, "YLR3004", LOC(), "%s must evaluate to LOGICAL, received %s", what,
                     yl_value_kind_name(value->kind)));
  }
  DEFINE(*value);
  NEXT();
}
op_REQUIRE_NONZERO : {
  READ(value, pc->a);
  if (value->kind == YL_VALUE_DECIMAL) {
    const YLValue zero = yl_value_integer(0);
    int order = 1;
    if (compare_values(value, &zero, &order) && order == 0)
      RAISE(make_error(s, "YLR3005", LOC(), "numeric value must not be zero"));
  } else if (value->kind != YL_VALUE_INTEGER && value->kind != YL_VALUE_NUMBER) {
    RAISE(make_error(s, "YLR3004", LOC(), "nonzero check requires a numeric value, received %s",
                     yl_value_kind_name(value->kind)));
  } else if (is_zero_number(value)) {
    RAISE(make_error(s, "YLR3005", LOC(), "numeric value must not be zero"));
  }
  NEXT();
}
op_FOR_TEST : {
  READ(current, pc->a);
  READ(end, pc->b);
  READ(step, pc->c);
  ACCEPT(for_test_value(core, current, end, step, LOC()));
  NEXT();
}
op_FOR_INCREMENT : {
  READ(current, pc->a);
  READ(step, pc->b);
  ACCEPT(for_increment_value(core, current, step, LOC()));
  NEXT();
}
op_MAKE_ARRAY : {
  COLLECT();
  YLValue array = yl_value_array();
  for (uint64_t i = 0; i < argc_; ++i) {
    if (!yl_array_append(&array, yl_value_copy(argv_[i]))) {
      yl_value_release(&array);
      RAISE(make_error(s, "YLR3013", LOC(), "%s construction failed", "ARRAY"));
    }
  }
  DEFINE(array);
  NEXT();
}
op_MAKE_MAP : {
  COLLECT();
  if (argc_ % 2 != 0) RAISE(make_error(s, "YLR3013", LOC(), "%s construction failed", "MAP"));
  YLValue map = yl_value_map();
  for (uint64_t i = 0; i < argc_; i += 2) {
    if (!yl_map_set(&map, yl_value_copy(argv_[i]), yl_value_copy(argv_[i + 1]))) {
      yl_value_release(&map);
      RAISE(make_error(s, "YLR3013", LOC(), "%s construction failed", "MAP"));
    }
  }
  DEFINE(map);
  NEXT();
}
op_INDEX_GET : {
  READ(container, pc->a);
  READ(index, pc->b);
  ACCEPT(index_get_value(core, container, index, LOC()));
  NEXT();
}
op_INDEX_SET : {
  READ(container, pc->a);
  READ(index, pc->b);
  READ(value, pc->c);
  YLVmCompletion done = index_set_value(core, container, index, value, LOC());
  if (done.status != YL_VM_COMPLETION_NORMAL) RAISE(done.value);
  yl_value_release(&done.value);
  NEXT();
}
op_MEMBER_GET : {
  READ(receiver, pc->a);
  ACCEPT(member_get_value(s, receiver, or_empty(pc->prepared->instruction->text), LOC()));
  NEXT();
}
op_MEMBER_SET : {
  READ(target, pc->a);
  READ(value, pc->b);
  YLValue failure = member_assign(s, target, or_empty(pc->prepared->instruction->text), value, LOC());
  if (failure.kind != YL_VALUE_NULL) RAISE(failure);
  NEXT();
}
op_CALL_DIRECT : {
  if (pc->imm.target != nullptr && pc->imm.target->register_plan != nullptr && direct && plain_calls) {
    if (FrameSlot* next = restart_direct_call(s, fs, pc, values)) {
      level += 1;
      SWITCH_FRAME(next);
      pc = code->entry_op;
      DISPATCH_DIRECT();
    }
  }
  if (pc->imm.target != nullptr) ENTER_FROM_REGISTERS(pc->imm.target, nullptr, nullptr);
  COLLECT();
  if (pc->imm.target == nullptr) {
    const YLIrFunction* target = pc->prepared->target_function;
    if (target == nullptr)
      RAISE(make_error(s, "YLR3017", LOC(), "call.direct references invalid function @%u", pc->a));
    if ((target->flags & YL_IR_FUNCTION_FLAG_ASYNC) != 0) { /* never cached: it never enters a frame */
      SYNC();
      ACCEPT(start_async_function(s, target, nullptr, argv_, argc_, LOC()));
      NEXT();
    }
    pc->imm.target = function_code(s, target);
  }
  SYNC();
  fs->call_op = pc;
  const Entry entered = enter_frame(s, pc->imm.target, nullptr, argv_, argc_, nullptr, LOC(), &completion);
  if (entered == Entry::kFailed) RAISE(completion.value);
  level += 1;
  fs = cache->slot(level);
  f = &fs->frame;
  code = fs->code;
  ops = code->ops.data();
  if (entered == Entry::kAborted) goto frame_end;
  goto frame_start;
}
op_CALL_BUILTIN : {
  COLLECT();
  (void)argv_;
  const char* name = or_empty(ir_->text);
  if (pc->prepared->builtin_id == 0)
    RAISE(make_error(s, "YLR3023", LOC(), "prepared YVM built-in reference '%s' is unresolved", name));
  SYNC();
  YLVmCompletion done;
  call_builtin_by_id(&done, &hooks, pc->prepared->builtin_id, name, argv_, argc_, LOC());
  ACCEPT(done);
  NEXT();
}
op_CALL_DYNAMIC : {
  /* direct registers are read without a check, so the cached closure may be entered before collecting */
  if (const CallCache* hit = direct ? closure_hit(s, pc, &values[pc->a]) : nullptr)
    ENTER_FROM_REGISTERS(hit->target, nullptr, &values[pc->a]);
  COLLECT();
  READ(callee, pc->a);
  const YLCodeblock* block = yl_value_as_codeblock(callee);
  if (const CallCache* hit = closure_hit(s, pc, callee))
    ENTER(hit->target, nullptr, argv_, argc_, callee, yl_value_null());
  YLVmModuleState* state = nullptr;
  const YLIrFunction* function = nullptr;
  if (!vm_resolve_codeblock(s, callee, &state, &function, &error, LOC())) RAISE(error);
  if (state == s->current_state) {
    CallCache* hit =
        pc->imm.call_cache != nullptr ? pc->imm.call_cache : (pc->imm.call_cache = code->new_call_cache());
    *hit = CallCache{nullptr,  block->module_id_high,     block->module_id_low, block->function_index, state,
                     function, function_code(s, function)};
    ENTER(hit->target, nullptr, argv_, argc_, callee, yl_value_null());
  }
  SYNC();
  ACCEPT(invoke_vm_function(s, state, function, nullptr, argv_, argc_, callee, LOC()));
  NEXT();
}
op_CALL_METHOD : {
  if (const CallCache* hit = direct ? method_hit(pc, &values[pc->a]) : nullptr)
    ENTER_FROM_REGISTERS(hit->target, &values[pc->a], nullptr);
  COLLECT();
  READ(receiver, pc->a);
  const char* name = or_empty(ir_->text);
  if (receiver->kind == YL_VALUE_OBJECT) {
    const YLObject* object = yl_value_as_object(receiver);
    const CallCache* hit = method_hit(pc, receiver);
    if (hit == nullptr) {
      YLVmModuleState* state = nullptr;
      const YLIrFunction* function = nullptr;
      if (!vm_resolve_object_method(s, receiver, name, &state, &function, &error, LOC())) RAISE(error);
      if ((function->flags & YL_IR_FUNCTION_FLAG_ASYNC) != 0) {
        SYNC();
        ACCEPT(start_async_function(s, function, receiver, argv_, argc_, LOC()));
        NEXT();
      }
      if (!owns_class_metadata(s, state, object)) {
        /* metadata of another session could be freed and its address reused: no caching */
        if (state == s->current_state)
          ENTER(function_code(s, function), receiver, argv_, argc_, nullptr, yl_value_null());
        SYNC();
        ACCEPT(invoke_vm_function(s, state, function, receiver, argv_, argc_, nullptr, LOC()));
        NEXT();
      }
      CallCache* fresh =
          pc->imm.call_cache != nullptr ? pc->imm.call_cache : (pc->imm.call_cache = code->new_call_cache());
      fresh->key = object->class_metadata;
      fresh->module_high = object->module_id_high;
      fresh->module_low = object->module_id_low;
      fresh->function = function;
      fresh->target = function_code(s, function);
      hit = fresh;
    }
    ENTER(hit->target, receiver, argv_, argc_, nullptr, yl_value_null());
  }
  if (receiver->kind == YL_VALUE_MAP) {
    /* a callable member runs like call.dynamic; the frame keeps what it needs of the stored block */
    const YLValue* callee = nullptr;
    YLVmCompletion answer;
    if (!vm_map_callable_member(s, receiver, name, &callee, &answer, LOC())) {
      ACCEPT(answer);
      NEXT();
    }
    YLVmModuleState* state = nullptr;
    const YLIrFunction* function = nullptr;
    if (!vm_resolve_codeblock(s, callee, &state, &function, &error, LOC())) RAISE(error);
    if (state == s->current_state)
      ENTER(function_code(s, function), nullptr, argv_, argc_, callee, yl_value_null());
    SYNC();
    /* the block runs natively in another module state, where it may change the MAP: keep a reference */
    YLValue kept = yl_value_copy(*callee);
    YLVmCompletion done = invoke_vm_function(s, state, function, nullptr, argv_, argc_, &kept, LOC());
    yl_value_release(&kept);
    ACCEPT(done);
    NEXT();
  }
  SYNC();
  ACCEPT(invoke_method(s, receiver, name, argv_, argc_, LOC()));
  NEXT();
}
op_NEW_OBJECT : {
  COLLECT();
  const YLIrClass* class_record = pc->prepared->target_class;
  if (class_record == nullptr)
    RAISE(make_error(s, "YLR3017", LOC(), "new.object references invalid class @%u", pc->a));
  SYNC();
  YLVmCompletion made = vm_object_prepare(s, class_record, LOC());
  if (made.status != YL_VM_COMPLETION_NORMAL) RAISE(made.value);
  /* property initializers ran other code, which reuses the scratch array: point it at the operands
   * again (their registers still hold the values read above, released only by this frame's sweep) */
  argv_ = refill_operands(cache, f, ir_);
  CallCache* init = pc->imm.call_cache;
  if (init == nullptr) {
    init = pc->imm.call_cache = code->new_call_cache();
    init->function = yl_bytecode_find_method(running_module(s), class_record->name, "Init", nullptr);
    if (init->function != nullptr) init->target = function_code(s, init->function);
  }
  if (init->target == nullptr) {
    if (argc_ > 0) {
      yl_value_release(&made.value);
      RAISE(vm_object_no_init_error(s, class_record, LOC()));
    }
    DEFINE(made.value);
    NEXT();
  }
  ENTER(init->target, &made.value, argv_, argc_, nullptr, made.value);
}
op_MAKE_CLOSURE : {
  const YLIrFunction* target = pc->prepared->target_function;
  if (target == nullptr || target->kind != YL_IR_FUNCTION_KIND_CLOSURE)
    RAISE(make_error(s, "YLR3017", LOC(), "IR closure target @%u is invalid", pc->a));
  YLValue closure = yl_value_null();
  if (!make_closure(s, f, pc->prepared->instruction, target, pc->a, LOC(), &closure)) RAISE(closure);
  DEFINE(closure);
  NEXT();
}
op_ITER_INIT : {
  if (pc->a >= code->function->iterator_count)
    RAISE(make_error(s, "YLR3017", LOC(), "iter.init references invalid iterator %u", pc->a));
  READ(collection, pc->b);
  if (!iterator_initialize(core, &f->iterators[pc->a], collection, pc->prepared->instruction->logical_value,
                           &error, LOC()))
    RAISE(error);
  NEXT();
}
op_ITER_NEXT : {
  const uint32_t it = pc->a;
  if (it >= code->function->iterator_count || !f->iterators[it].active)
    RAISE(make_error(s, "YLR3017", LOC(), "iter.next references uninitialized iterator %u", it));
  YLVmIterator* iterator = &f->iterators[it];
  if (iterator->position >= iterator->count) {
    DEFINE(logical_value(false));
    NEXT();
  }
  const bool pairs = iterator->with_keys != 0;
  const YLIrFunction* function = code->function;
  if (pc->b >= function->slot_count || f->slot_cells[pc->b] == nullptr)
    RAISE(make_error(s, "YLR3017", LOC(), "iter.next references invalid destination slot $%u", pc->b));
  const uint64_t position = iterator->position;
  const YLValue first = pairs ? iterator->keys[position] : iterator->values[position];
  if (!cell_assign(yl_vm_core_stack(core), f->slot_cells[pc->b], yl_value_copy(first),
                   function->slots[pc->b].name, &error, LOC()))
    RAISE(error);
  if (pairs) {
    if (pc->c >= function->slot_count || f->slot_cells[pc->c] == nullptr)
      RAISE(make_error(s, "YLR3017", LOC(), "iter.next references invalid second slot $%u", pc->c));
    if (!cell_assign(yl_vm_core_stack(core), f->slot_cells[pc->c], yl_value_copy(iterator->values[position]),
                     function->slots[pc->c].name, &error, LOC()))
      RAISE(error);
  }
  iterator->position = position + 1;
  DEFINE(logical_value(true));
  NEXT();
}
op_PRINT : {
  COLLECT();
  FILE* out = config.output_stream != nullptr ? config.output_stream : stdout;
  if (!print_line(out, argv_, argc_)) RAISE(make_error(s, "YLR3013", LOC(), "console output failed"));
  NEXT();
}
op_TRY_ENTER:
  RESUME(try_enter_execute(core, f, pc->a, pc->b, pc->c, LOC(), &completion));
op_TRY_LEAVE:
  RESUME(try_leave_execute(core, f, pc->a, pc->b, &completion));
op_CATCH_BIND:
  RESUME(catch_bind_execute(core, f, pc->a, LOC(), &completion));
op_FINALLY_END:
  RESUME(finally_end_execute(core, f, &completion));
op_JUMP : {
  if (pc->a >= code->function->block_count)
    RAISE(make_error(s, "YLR3017", LOC(), "IR branch target bb%u is invalid in function '%s'", pc->a,
                     code->function->qualified_name));
  f->current_block = pc->a;
  pc = ops + code->block_start[pc->a];
  DISPATCH();
}
op_BRANCH : {
  READ(condition, pc->a);
  if (condition->kind != YL_VALUE_LOGICAL)
    RAISE(make_error(s, "YLR3004", LOC(), "branch condition must be LOGICAL, received %s",
                     yl_value_kind_name(condition->kind)));
  const uint32_t target = condition->as.logical ? pc->b : pc->c;
  if (target >= code->function->block_count)
    RAISE(make_error(s, "YLR3017", LOC(), "IR branch target bb%u is invalid in function '%s'", target,
                     code->function->qualified_name));
  f->current_block = target;
  pc = ops + code->block_start[target];
  DISPATCH();
}
op_RETURN : {
  READ(value, pc->a);
  if (f->handler_count == 0) {
    SYNC();
    if (direct && plain_exits && !fs->raised) {
      /* every other register was released after its one read: the value moves out, and the frame's
       * release has no register left to look at */
      returned = read_fields(value);
      values[pc->a] = YLValue{}; /* a kept storage block reuses the registers as they are left */
      f->registers = nullptr;
      goto plain_return;
    }
    completion.status = YL_VM_COMPLETION_NORMAL; /* field by field, see store_fields */
    completion.reserved = 0;
    store_fields(&completion.value, copy_value(value));
    goto frame_end;
  }
  RESUME(frame_return(core, f, copy_value(value), &completion));
}
op_THROW : {
  READ(value, pc->a);
  RAISE(yl_value_copy(*value));
}
op_UNREACHABLE:
  RAISE(make_error(s, "YLR3011", LOC(), "function '%s' completed without returning a value",
                   code->function->qualified_name));
op_CALL_IMPORT:
op_NEW_IMPORT_OBJECT : {
  COLLECT();
  (void)argv_;
  const char* name = ir_->text != nullptr ? ir_->text : "<import>";
  RAISE(make_error(s, "YLR3024", LOC(), "import '%s' requires execution through a linked module set", name));
}
op_CALL_NATIVE : {
  COLLECT();
  YLValue result = yl_value_null();
  YLValue raised = yl_value_null();
  const YLRuntimeStatus status =
      yl_runtime_invoke_native(s->execution_context, ir_->text, ir_->text2, argv_, argc_, &result, &raised);
  if (raised.kind != YL_VALUE_NULL) {
    yl_value_release(&result);
    RAISE(raised);
  }
  if (status != YL_RUNTIME_OK) {
    yl_value_release(&result);
    RAISE(make_error(s, "YLR3025", LOC(), "native call %s::%s failed: %s",
                     ir_->text != nullptr ? ir_->text : "<module>",
                     ir_->text2 != nullptr ? ir_->text2 : "<function>", yl_runtime_status_name(status)));
  }
  DEFINE(result);
  NEXT();
}
op_MISSING_IMPORT : {
  COLLECT();
  (void)argv_;
  RAISE(make_error(s, "YLR3024", LOC(), "optional import '%s' is not available",
                   ir_->text != nullptr ? ir_->text : "<import>"));
}
op_CALL_ASYNC_DIRECT : {
  COLLECT();
  if (pc->prepared->target_function == nullptr)
    RAISE(make_error(s, "YLR3017", LOC(), "call.direct references invalid function @%u", pc->a));
  SYNC();
  ACCEPT(start_async_function(s, pc->prepared->target_function, nullptr, argv_, argc_, LOC()));
  NEXT();
}
op_AWAIT : {
  READ(task, pc->a);
  SYNC();
  ACCEPT(vm_await_task(s, task, LOC()));
  NEXT();
}
op_fused_binary : {
  const FusedBinary* group = pc->imm.fused;
  int64_t x = 0, y = 0, answer = 0;
  YLValueKind kind = YL_VALUE_NULL;
  if (s->steps + group->reach - 1 > fast_limit || !fused_integers(pc, f->slot_cells, &x, &y) ||
      !yl_vm_integer_binary(static_cast<YLVmBinaryOperator>(pc[2].decoded), x, y, &answer, &kind))
    goto* kLabels[pc->code];
  Op* const next = fused_binary_tail(group, pc, f, values, kind, answer, &s->steps);
  if (next == nullptr) goto* kLabels[pc->code];
  pc = next;
  DISPATCH_DIRECT();
}
/* +, - and * have their own codes, with no operator to look up */
#define FUSED_ARITHMETIC(label, overflows)                                                      \
  label : {                                                                                     \
    const FusedBinary* group = pc->imm.fused;                                                   \
    int64_t x = 0, y = 0, answer = 0;                                                           \
    if (s->steps + group->reach - 1 > fast_limit) goto* kLabels[pc->code];                      \
    if (!fused_integers(pc, f->slot_cells, &x, &y)) {                                           \
      if (group->appends) goto op_fused_append;                                                 \
      goto* kLabels[pc->code];                                                                  \
    }                                                                                           \
    if (overflows(x, y, &answer)) goto* kLabels[pc->code];                                      \
    Op* const next = fused_binary_tail(group, pc, f, values, YL_VALUE_INTEGER, answer, &s->steps); \
    if (next == nullptr) goto* kLabels[pc->code];                                               \
    pc = next;                                                                                  \
    DISPATCH_DIRECT();                                                                          \
  }
  FUSED_ARITHMETIC(op_fused_add, __builtin_add_overflow)
  FUSED_ARITHMETIC(op_fused_subtract, __builtin_sub_overflow)
  FUSED_ARITHMETIC(op_fused_multiply, __builtin_mul_overflow)
#undef FUSED_ARITHMETIC
/* a comparison cannot fail on two INTEGERs: each has its own code, with no operator to look up */
#define FUSED_BRANCH(label, comparison)                                                                   \
  label : {                                                                                               \
    const FusedBinary* group = pc->imm.fused;                                                             \
    int64_t x = 0, y = 0;                                                                                 \
    if (s->steps + group->reach - 1 > fast_limit || !fused_integers(pc, f->slot_cells, &x, &y))          \
      goto* kLabels[pc->code];                                                                            \
    const bool taken = (comparison);                                                                      \
    s->steps += group->length - 1 + (taken ? group->true_jumps : group->false_jumps);                     \
    f->current_block = taken ? group->on_true : group->on_false;                                          \
    pc = taken ? group->true_op : group->false_op;                                                        \
    DISPATCH_DIRECT();                                                                                    \
  }
  FUSED_BRANCH(op_fused_branch_equal, x == y)
  FUSED_BRANCH(op_fused_branch_not_equal, x != y)
  FUSED_BRANCH(op_fused_branch_less, x < y)
  FUSED_BRANCH(op_fused_branch_less_equal, x <= y)
  FUSED_BRANCH(op_fused_branch_greater, x > y)
  FUSED_BRANCH(op_fused_branch_greater_equal, x >= y)
#undef FUSED_BRANCH
op_fused_index : {
  if (s->steps + 2 > fast_limit) goto* kLabels[pc->code];
  YLRuntimeCell* const* cells = f->slot_cells;
  const YLValue* container = &cells[pc->a]->value;
  if (container->kind != YL_VALUE_ARRAY && container->kind != YL_VALUE_MAP) goto* kLabels[pc->code];
  const YLValue constant = integer_value(pc[1].imm.integer);
  const YLValue* index = pc[1].code == YL_IR_OP_LOAD_SLOT ? &cells[pc[1].a]->value : &constant;
  s->steps += 2;
  pc += 2;
  ACCEPT(index_get_value(core, container, index, LOC()));
  NEXT();
}
op_fused_member : {
  if (s->steps + 1 > fast_limit) goto* kLabels[pc->code];
  const YLValue* receiver = &f->slot_cells[pc->a]->value;
  if (receiver->kind != YL_VALUE_OBJECT && receiver->kind != YL_VALUE_MAP) goto* kLabels[pc->code];
  s->steps += 1;
  pc += 1;
  ACCEPT(member_get_value(s, receiver, or_empty(pc->prepared->instruction->text), LOC()));
  NEXT();
}
op_fused_member_set : {
  if (s->steps + 1 > fast_limit) goto* kLabels[pc->code];
  const YLValue* target = &f->slot_cells[pc->a]->value;
  if (target->kind != YL_VALUE_OBJECT && target->kind != YL_VALUE_MAP) goto* kLabels[pc->code];
  s->steps += 1;
  pc += 1;
  READ(value, pc->b);
  YLValue failure = member_assign(s, target, or_empty(pc->prepared->instruction->text), value, LOC());
  if (failure.kind != YL_VALUE_NULL) RAISE(failure);
  NEXT();
}
op_fused_binary_store : {
  if (s->steps + 1 > fast_limit) goto* kLabels[pc->code];
  const YLValue* left = &values[pc->a];
  const YLValue* right = &values[pc->b];
  int64_t answer = 0;
  YLValueKind kind = YL_VALUE_NULL;
  if (left->kind != YL_VALUE_INTEGER || right->kind != YL_VALUE_INTEGER ||
      !yl_vm_integer_binary(static_cast<YLVmBinaryOperator>(pc->decoded), left->as.integer, right->as.integer, &answer, &kind))
    goto* kLabels[pc->code];
  YLRuntimeCell* cell = f->slot_cells[pc[1].a];
  if (!cell_takes_without_check(cell->declared_type, kind)) goto* kLabels[pc->code];
  release_value(&cell->value);
  store_fields(&cell->value, immediate(kind, static_cast<uint64_t>(answer)));
  s->steps += 1;
  pc += 2;
  DISPATCH_DIRECT();
}
op_fused_return : {
  /* the plain return of op_RETURN, its value read straight from the slot or the constant */
  if (s->steps + 1 > fast_limit || f->handler_count != 0 || !plain_exits || fs->raised)
    goto* kLabels[pc->code];
  YLValue result = null_value();
  if (pc->code == YL_IR_OP_LOAD_SLOT) {
    result = copy_value(&f->slot_cells[pc->a]->value);
  } else if (pc->code == YL_IR_OP_BINARY) {
    const YLValue* left = &values[pc->a];
    const YLValue* right = &values[pc->b];
    int64_t answer = 0;
    YLValueKind kind = YL_VALUE_NULL;
    if (left->kind != YL_VALUE_INTEGER || right->kind != YL_VALUE_INTEGER ||
        !yl_vm_integer_binary(static_cast<YLVmBinaryOperator>(pc->decoded), left->as.integer,
                              right->as.integer, &answer, &kind))
      goto* kLabels[pc->code];
    result = immediate(kind, static_cast<uint64_t>(answer));
  }
  s->steps += 1;
  ++pc;
  SYNC();
  returned = result;
  f->registers = nullptr;
  goto plain_return;
}
op_fused_append : {
  /* x = x + text: the two texts straight from the slots or the constant, no register in between */
  if (s->steps + 3 > fast_limit) goto* kLabels[pc->code];
  YLRuntimeCell* const* cells = f->slot_cells;
  YLRuntimeCell* target = cells[pc->a];
  if (pc[1].code == YL_IR_OP_CONST_STRING && pc[1].imm.constant == nullptr)
    pc[1].imm.constant = code->string_constant(or_empty(pc[1].prepared->instruction->text));
  const YLValue* tail = pc[1].code == YL_IR_OP_CONST_STRING ? pc[1].imm.constant : &cells[pc[1].a]->value;
  if (target->value.kind != YL_VALUE_STRING || tail->kind != YL_VALUE_STRING ||
      !cell_takes_without_check(target->declared_type, YL_VALUE_STRING) ||
      yl_value_string_length(&target->value) > SIZE_MAX - yl_value_string_length(tail))
    goto* kLabels[pc->code];
  if (!yl_value_string_append(&target->value, tail)) {
    YLValue joined = yl_value_string_concat(&target->value, tail);
    release_value(&target->value);
    store_fields(&target->value, joined);
  }
  s->steps += 3;
  pc += 4;
  DISPATCH_DIRECT();
}
op_unknown:
  RAISE(make_error(s, "YLR3017", LOC(), "unknown YVM opcode %u", static_cast<unsigned>(pc->imm.raw)));

op_fell_through : {
  --s->steps;
  f->instruction_index = pc->index;
  const YLIrBlock& block = code->function->blocks[pc->a];
  completion = yl_vm_completion_error(make_error(s, "YLR3017", function_location(code->function),
                                                 "YVM block bb%u ('%s') fell through without a terminator",
                                                 pc->a, or_empty(block.name)));
  goto frame_end;
}
op_missing_block:
  --s->steps;
  completion = yl_vm_completion_error(make_error(s, "YLR3023", function_location(code->function),
                                                 "prepared YVM block bb%u is missing in function '%s'", pc->a,
                                                 code->function->qualified_name));
  goto frame_end;
op_missing_instruction:
  --s->steps;
  completion = yl_vm_completion_error(make_error(s, "YLR3023", function_location(code->function),
                                                 "prepared YVM instruction is missing in function '%s'",
                                                 code->function->qualified_name));
  goto frame_end;

#undef SWITCH_FRAME
#undef LOC
#undef SYNC
#undef DISPATCH
#undef DISPATCH_DIRECT
#undef NEXT
#undef RAISE
#undef READ
#undef DEFINE
#undef ACCEPT
#undef RESUME
#undef COLLECT
#undef ENTER
}

/* The lowest stack address from which this thread may start another outside call: a quarter of its
 * stack stays in reserve for the code below the check. 0 when the stack bounds are unknown. Outside
 * calls nest natively (a built-in calling back into the loop), and their frames are far larger in
 * instrumented builds, so the count limit alone cannot keep them inside the stack. */
uintptr_t native_stack_floor() {
  thread_local const uintptr_t floor = [] {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return uintptr_t{0};
    void* lowest = nullptr;
    size_t size = 0;
    uintptr_t answer = 0;
    if (pthread_attr_getstack(&attributes, &lowest, &size) == 0)
      answer = reinterpret_cast<uintptr_t>(lowest) + size / 4;
    pthread_attr_destroy(&attributes);
    return answer;
  }();
  return floor;
}

/* Keeps the native nesting of outside calls counted for the duration of one call. */
struct NestingGuard {
  explicit NestingGuard(YLVmDispatchCache* cache) : cache(cache) { ++cache->native_nesting; }
  ~NestingGuard() { --cache->native_nesting; }
  YLVmDispatchCache* cache;
};

}  // namespace

extern "C" {

void yl_vm_output_guard_acquire(void) {
  output_guard.lock();
}

void yl_vm_output_guard_release(void) {
  output_guard.unlock();
}

void yl_vm_dispatch_cache_destroy(YLVmDispatchCache* cache) {
  delete cache;
}

YLVmCompletion invoke_vm_function(YLVmEngineSession* session, YLVmModuleState* state,
                                  const YLIrFunction* function, const YLValue* receiver,
                                  const YLValue* arguments, size_t argument_count, const YLValue* code_block,
                                  YLSourceLocation call_site) {
  if (function == nullptr)
    return yl_vm_completion_error(
        make_runtime_error(nullptr, "YLR3017", call_site, "YVM call target is missing"));
  if (session->dispatch == nullptr) session->dispatch = new YLVmDispatchCache();
  YLVmDispatchCache* cache = session->dispatch;
  YLVmModuleState* remembered = session->current_state;
  module_state_activate(session, state != nullptr ? state : remembered);
  YLVmCompletion completion = yl_vm_completion_normal(yl_value_null());
  if (cache->native_nesting >= kMaxNativeNesting) {
    completion = yl_vm_completion_error(make_error(session, "YLR3008", call_site,
                                                   "native call nesting limit of %u was exceeded",
                                                   static_cast<unsigned>(kMaxNativeNesting)));
  } else if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < native_stack_floor()) {
    completion = yl_vm_completion_error(make_error(
        session, "YLR3008", call_site, "native call nesting of %u exhausted the thread's stack reserve",
        static_cast<unsigned>(cache->native_nesting)));
  } else {
    NestingGuard nesting(cache);
    const Entry entered = enter_frame(session, function_code(session, function), receiver, arguments,
                                      argument_count, code_block, call_site, &completion);
    if (entered != Entry::kFailed) completion = run_loop(session, cache->top - 1, entered, completion);
  }
  module_state_sync(session);
  module_state_activate(session, remembered);
  return completion;
}

}  // extern "C"
