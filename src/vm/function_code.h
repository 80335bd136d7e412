/* The decoded code of one function: its blocks decoded once per session into one flat array of Op
 * records (all blocks back to back, each closed by a sentinel that reports a missing terminator), with
 * operator texts decoded and constants at hand, then planned (code_planner.h): the return rule, direct
 * registers and fused groups. The dispatch loop fills in what it resolves on first use: call targets,
 * global cells, call caches and STRING constants. FunctionCodeCache holds a session's decoded functions.
 *
 * Ownership: a FunctionCode owns its ops, call caches, fused groups and STRING constants and borrows the
 * IR function and prepared instructions it was decoded from, which must outlive it. A FunctionCodeCache
 * owns every FunctionCode it hands out; both belong to one engine session and its thread. C++ only. */
#ifndef QARVI_VM_FUNCTION_CODE_H
#define QARVI_VM_FUNCTION_CODE_H

#include <cstdint>
#include <forward_list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "program/bytecode_module.h"
#include "program/prepared_module.h"
#include "vm/engine_session.h"
#include "vm/frame.h"

namespace qarvi::vm {

/* What a decoded instruction is: an IR opcode (YL_IR_OP_*), or one of the codes past them. */
enum : uint16_t {
  kLastIrOpcode = YL_IR_OPCODE_COUNT - 1,
#define YL_VM_CODE(name) k##name,
#include "vm/vm_codes.def"
#undef YL_VM_CODE
  kCodeCount
};
static_assert(kCodeCount <= 256, "decoded codes fit the byte of Op.code and Op.run");

/* A group of instructions run by one dispatch when its operands are INTEGERs:
 *   %l = load.slot $x; %r = load.slot $y | const.integer K; %v = binary OP, %l, %r
 * followed by nothing (%v defined), by `store.slot $z, %v` (and maybe a jump), by `return %v` (a plain
 * return, as FusedReturn makes it), or by
 * `%c = require.logical %v; branch %c, bbT, bbF`; or (FusedRegisterBranch) a comparison of a register
 * defined before with a slot or constant that branches:
 *   %r = load.slot $y | const.integer K; %v = binary CMP, %l, %r; %c = require.logical %v; branch ...
 * A branch or jump to a block that only jumps goes on to the jump's target, counting the jump's step. In any
 * other case (another kind, an overflow, a typed destination that needs a check, a step limit or collection
 * point inside the group) the first instruction runs on its own and the rest follow one by one, so only the
 * dispatch count changes. */
struct FusedBinary {
  enum Tail : uint8_t { kDefine, kStore, kBranch, kReturn };
  /* the operands and the operator are read from the group's own instructions */
  Tail tail;
  uint32_t length; /* instructions covered */
  uint32_t reach;  /* steps the group may take: its length plus a jump passed on a branch */
  const struct Op* binary;
  uint32_t store_slot;
  uint32_t on_true, on_false;      /* blocks the branch lands in */
  uint8_t true_jumps, false_jumps; /* 1 when a jump-only block was passed on the way */
  bool appends;                    /* x = x + y: two STRINGs run as FusedAppend */
  uint8_t answers;                 /* FusedRegisterBranch: bits 0, 1, 2 taken when less, equal, greater */
  bool jumps;                      /* a store followed by a jump to on_true, whose first op is true_op */
  struct Op* true_op;              /* first instructions of the two landing blocks */
  struct Op* false_op;
};

/* A FOR loop's test or step run by one dispatch while its counter, end and step are INTEGERs:
 *   test: %c = load.slot $i; %e = load.slot $end; %s = load.slot $step; %t = for.test %c, %e, %s;
 *         branch %t, bbBody, bbAfter
 *   step: %c = load.slot $i; %s = load.slot $step; %n = for.increment %c, %s; store.slot $i, %n;
 *         jump bbTest
 * A branch to a block that only jumps goes on to the jump's target, counting the jump's step. A step
 * whose jump lands on a test goes on with it in the same dispatch. In any other case (another kind, a
 * STEP of 0, an overflow, a typed counter that needs a check, a step limit or collection point inside
 * the group) the first instruction runs on its own and the rest follow one by one. */
struct FusedFor {
  uint32_t reach;                  /* steps the group may take: 5, plus a jump passed on a branch */
  uint32_t on_true, on_false;      /* test: the blocks the branch lands in; step: the jump's block */
  uint8_t true_jumps, false_jumps; /* test: 1 when a jump-only block was passed on the way */
  struct Op* true_op;              /* first instructions of the landing blocks */
  struct Op* false_op;
};

/* A `binary "+"` that appends to the text of slot `slot` (flag kAppendLink): its result, maybe through
 * further appends of constant or loaded texts, goes straight into `store.slot $slot`, and its first
 * operand was loaded from that slot:
 *   %l = load.slot $x; ...; %s = binary "+", %l, %r; [%t = const.string | load.slot $y;
 *   %s2 = binary "+", %s, %t; ...] store.slot $x, %sN
 * When the slot and the register are all that hold the text, nothing in between can fail or look at
 * the slot, so the text grows in place in the slot and the store ends the chain as it would anyway. */
struct AppendLink {
  uint32_t slot;
  uint32_t remaining; /* instructions from this one to the store, the store included */
};

/* The most arguments a CallGroup passes. */
constexpr uint32_t kGroupArguments = 4;

/* A call.method or call.dynamic whose receiver or code block and arguments are each loaded from a slot
 * by the instructions just before it, in any order, each read by the call alone, from slots only the
 * frame itself can assign (not STATIC, PUBLIC or PRIVATE ones, nor ones a closure captured):
 *   %1 = load.slot $i; %2 = load.slot $c; %3 = call.method %2.Add(%1)
 * Its first load runs the loads and the call in one dispatch when the callee's frame at rest restarts
 * with immediates read straight from the slots (nothing can change a slot between the loads and the
 * call's entry, so the callee receives what the loads would have given it, and no register holds a
 * copy of the receiver or code block for the return to release). In any other case the loads run one by
 * one and the call takes its own tiers. */
struct CallGroup {
  uint32_t loads;      /* instructions before the call */
  uint32_t first_slot; /* loaded for the call's first register: the receiver or the code block */
  uint32_t argument_count;
  uint32_t argument_slots[kGroupArguments];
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

/* What a member.get or member.set remembers: 1 + the index of the OBJECT property last found under its
 * name (0 before the first), and a reference on the runtime's pooled copy of that name, so that the
 * address names no other text while the instruction compares property names with it. */
struct MemberCache {
  uint32_t property = 0;
  const char* name = nullptr;   /* NULL until the first find (or when pooling failed) */
  YLRuntime* runtime = nullptr; /* whose pool `name` is in */
};

/* One decoded instruction. `imm` holds what the opcode needs at hand: its constant, its resolved call
 * target (decoded lazily), its cached global cell or property index, or the raw opcode of an unknown
 * instruction. */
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
    const FusedFor* loop;
    const AppendLink* append;
    const CallGroup* call_group; /* the first load of a FusedCallMethod or FusedCallBlock */
    const YLValue* constant;     /* const.string: the text made on the first run */
    MemberCache* member;         /* member.get / member.set (see remembered_property in the loop) */
    uint64_t raw;
  } imm;
  const YLBytecodePreparedInstruction* prepared; /* NULL for sentinels */
};

/* loaded_from entry of a register that no load.slot defines */
constexpr uint32_t kNotLoaded = UINT32_MAX;

/* Op flag: the result has no reader, so the value is dropped as soon as it is made. */
constexpr uint8_t kDropResult = 0x10;
/* Op flag: a `binary "+"` with an AppendLink in imm.append. */
constexpr uint8_t kAppendLink = 0x20;
constexpr uint8_t kReleaseReads = YL_VM_READS_A | YL_VM_READS_B | YL_VM_READS_C | YL_VM_READS_OPERANDS;

enum class ReturnRule : uint8_t { kKeep, kNull, kCheck };

struct FunctionCode {
  const YLIrFunction* function = nullptr;
  /* Every register is defined by one instruction and read by at most one later instruction of the same
   * block (what the compiler emits). The counted-use protocol then reduces to: store at the definition,
   * release after the reading instruction, so the loop skips its bookkeeping for such functions. */
  bool direct_registers = false;
  /* With direct registers: the slot each register was loaded from by its one definition, or kNotLoaded
   * (one entry per register the frames hold). */
  std::vector<uint32_t> loaded_from;
  /* the frame plan that lets plain calls build frames from the caller's registers (see
   * frame_prepare_from_registers), asked for once after the first call that entered */
  const YLVmFramePlan* register_plan = nullptr;
  bool register_plan_asked = false;
  bool owned_cells = false;     /* of the register plan: see frame_plan_owned_cells */
  bool immediate_cells = false; /* of the register plan: see frame_plan_immediate_cells */
  /* owned_cells, and no iterators or TRY: a frame whose registers were released holds nothing else */
  bool may_rest = false;
  bool has_try = false; /* some instruction enters a TRY */
  /* The function takes no arguments and its entry block only returns a constant that the return rule
   * keeps as it is (a property initializer such as `PROPERTY X = 0`): see answer_constant_call. */
  bool returns_constant = false;
  Op* entry_op = nullptr; /* first instruction of the entry block, NULL when the block does not exist */
  std::vector<Op> ops;
  std::vector<YLSourceLocation> locations; /* parallel to ops */
  std::vector<uint32_t> block_start;
  ReturnRule return_rule = ReturnRule::kKeep;
  YLTypeKind return_type = YL_TYPE_ANY;
  uint16_t kept_result_kinds = 0;                      /* one bit per value kind the rule takes as it is */
  std::vector<std::unique_ptr<CallCache>> call_caches; /* owned by the instructions that point to them */
  std::vector<FusedBinary> fused;                      /* the groups the fused ops point to */
  std::vector<FusedFor> loops;                         /* the FOR groups the fused ops point to */
  std::vector<AppendLink> appends;                     /* the append links the flagged ops point to */
  std::vector<CallGroup> call_groups;                  /* the call groups the fused ops point to */
  /* STRING constants, made once: a text never changes, so every run shares one body. A list, as the
   * instructions point to them and most functions have few or none. */
  std::forward_list<YLValue> strings;

  /* the caches the member instructions point to, sized once when the function is decoded */
  std::vector<MemberCache> members;

  FunctionCode() = default;
  FunctionCode(const FunctionCode&) = delete;
  FunctionCode& operator=(const FunctionCode&) = delete;
  ~FunctionCode() {
    for (YLValue& text : strings) yl_value_release(&text);
    for (const MemberCache& member : members) yl_runtime_release_pooled_name(member.runtime, member.name);
  }

  CallCache* new_call_cache() {
    call_caches.push_back(std::make_unique<CallCache>());
    return call_caches.back().get();
  }

  const YLValue* string_constant(const char* text) {
    strings.push_front(yl_value_string(text));
    return &strings.front();
  }
};

/* Decodes `function` of `module` (the prepared module its instructions are looked up in) and plans it. */
std::unique_ptr<FunctionCode> decode_function(const YLBytecodeModule* module, const YLIrFunction* function);

/* The decoded functions of one session: those of the IR module by id, any other by address. */
class FunctionCodeCache {
 public:
  /* The code of `function`, decoded on first use; `module` is the active bytecode module and `ir` its
   * IR module. */
  FunctionCode* get(const YLBytecodeModule* module, const YLIrModule* ir, const YLIrFunction* function);

 private:
  std::vector<std::unique_ptr<FunctionCode>> by_id_;
  std::unordered_map<const YLIrFunction*, std::unique_ptr<FunctionCode>> foreign_;
};

}  // namespace qarvi::vm

#endif
