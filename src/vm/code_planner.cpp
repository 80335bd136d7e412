/* The planner of decoded code: the return rule, direct registers and fused groups. */
#include "vm/code_planner.h"

#include <utility>

#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"
#include "vm/fused_groups.h"
#include "vm/operators.h"

namespace qarvi::vm {

namespace {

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

bool defines_result(uint32_t opcode) {
  return opcode < YL_IR_OPCODE_COUNT && (yl_ir_opcode_flags(opcode) & YL_IR_FLAG_DEFINES_RESULT) != 0;
}

/* Where each register is defined and read, for the direct-register test. */
class RegisterUses {
 public:
  explicit RegisterUses(uint32_t count)
      : definition_(count, kNone), block_(count, 0), reader_(count, kNone) {}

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

bool fusable_operator(uint8_t op) {
  switch (op) {
    case YL_VM_BINARY_ADD:
    case YL_VM_BINARY_SUBTRACT:
    case YL_VM_BINARY_MULTIPLY:
    case YL_VM_BINARY_REMAINDER:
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
  return op >= YL_VM_BINARY_EQUAL && op <= YL_VM_BINARY_GREATER_EQUAL;
}

/* Which orders of two values a comparison answers true for: bits 0, 1, 2 for less, equal, greater. */
uint8_t comparison_answers(uint8_t op) {
  switch (op) {
    case YL_VM_BINARY_EQUAL:
      return 2;
    case YL_VM_BINARY_NOT_EQUAL:
      return 5;
    case YL_VM_BINARY_LESS:
      return 1;
    case YL_VM_BINARY_LESS_EQUAL:
      return 3;
    case YL_VM_BINARY_GREATER:
      return 4;
    default:
      return 6;
  }
}

/* The group starting at ops[i] of a block ending before `end`, or false. */
bool match_fused_binary(const FunctionCode& code, size_t i, size_t end, FusedBinary* group) {
  const YLIrFunction* function = code.function;
  const Op* ops = code.ops.data();
  if (fits_pattern(kFusedBinary, &ops[i], end - i) == 0) return false;
  const Op& left = ops[i];
  const Op& right = ops[i + 1];
  const Op& binary = ops[i + 2];
  const bool right_slot = right.code == YL_IR_OP_LOAD_SLOT;
  if (left.a >= function->slot_count || (right_slot && right.a >= function->slot_count)) return false;
  if (binary.a != left.result || binary.b != right.result || left.result == right.result ||
      !fusable_operator(binary.decoded))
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
  } else if (i + 4 <= end && ops[i + 3].code == YL_IR_OP_RETURN && ops[i + 3].a == binary.result) {
    group->tail = FusedBinary::kReturn;
    group->length = 4;
    group->reach = 4;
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

/* The FusedRegisterBranch starting at ops[i] of a block ending before `end`, or false. */
bool match_register_branch(const FunctionCode& code, size_t i, size_t end, FusedBinary* group) {
  const Op* ops = code.ops.data();
  if (fits_pattern(kFusedRegisterBranch, &ops[i], end - i) == 0) return false;
  const Op& right = ops[i];
  const Op& compare = ops[i + 1];
  if ((right.code == YL_IR_OP_LOAD_SLOT && right.a >= code.function->slot_count) ||
      !is_comparison(compare.decoded) || compare.b != right.result || compare.a == right.result ||
      ops[i + 2].a != compare.result || ops[i + 3].a != ops[i + 2].result ||
      ops[i + 3].b >= code.function->block_count || ops[i + 3].c >= code.function->block_count)
    return false;
  *group = FusedBinary{};
  group->binary = &compare;
  group->tail = FusedBinary::kBranch;
  group->on_true = ops[i + 3].b;
  group->on_false = ops[i + 3].c;
  group->length = 4;
  group->reach = 5;
  group->answers = comparison_answers(compare.decoded);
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

bool valid_block(const FunctionCode& code, uint32_t block) {
  return block < code.function->block_count;
}

/* The FOR test or step group starting at ops[i] of a block ending before `end` (see FusedFor): its code
 * in *run, the blocks it lands in in *group (landing ops are filled in once every group is known). */
bool match_fused_for(const FunctionCode& code, size_t i, size_t end, FusedFor* group, uint8_t* run) {
  const Op* ops = code.ops.data();
  if (i + 5 > end || !loads_slot(code, ops[i]) || !loads_slot(code, ops[i + 1])) return false;
  *group = FusedFor{};
  group->reach = 5;
  const Op& test = ops[i + 3];
  if (fits_pattern(kFusedForTest, &ops[i], end - i) != 0 && loads_slot(code, ops[i + 2]) &&
      test.a == ops[i].result && test.b == ops[i + 1].result && test.c == ops[i + 2].result &&
      ops[i + 4].a == test.result && valid_block(code, ops[i + 4].b) && valid_block(code, ops[i + 4].c)) {
    group->on_true = ops[i + 4].b;
    group->on_false = ops[i + 4].c;
    *run = kFusedForTest;
    return true;
  }
  const Op& increment = ops[i + 2];
  if (fits_pattern(kFusedForStep, &ops[i], end - i) != 0 && increment.a == ops[i].result &&
      increment.b == ops[i + 1].result && ops[i + 3].b == increment.result &&
      ops[i + 3].a < code.function->slot_count && valid_block(code, ops[i + 4].a)) {
    group->on_true = ops[i + 4].a;
    *run = kFusedForStep;
    return true;
  }
  return false;
}

/* True when ops[i] starts `x.P = x.P OP y`: load.slot x; member.get P; load.slot y | const.integer K;
 * binary OP of the two; load.slot x; member.set of the sum (FusedMemberUpdate). */
bool matches_member_update(const FunctionCode& code, size_t i, size_t end) {
  const Op* ops = code.ops.data();
  if (fits_pattern(kFusedMemberUpdate, &ops[i], end - i) == 0 || !loads_slot(code, ops[i])) return false;
  const Op& read = ops[i + 1];
  const Op& right = ops[i + 2];
  const Op& binary = ops[i + 3];
  const Op& again = ops[i + 4];
  const Op& write = ops[i + 5];
  return read.a == ops[i].result && (loads_slot(code, right) || right.code == YL_IR_OP_CONST_INTEGER) &&
         fusable_operator(binary.decoded) && binary.a == read.result && binary.b == right.result &&
         loads_slot(code, again) && again.a == ops[i].a && write.a == again.result &&
         write.b == binary.result;
}

/* STR's catalog id: STR of an INTEGER joined to a text runs as one group. */
constexpr uint32_t kStrBuiltin = YL_BUILTIN_ID_STR;

/* `%n = load.slot $i; %d = call.builtin "STR"(%n)`, for the ops at `at`. */
bool writes_slot_digits(const FunctionCode& code, const Op* at) {
  const YLIrInstruction* call = at[1].prepared != nullptr ? at[1].prepared->instruction : nullptr;
  return loads_slot(code, at[0]) && call != nullptr && at[1].code == YL_IR_OP_CALL_BUILTIN &&
         at[1].prepared->builtin_id == kStrBuiltin && call->operand_count == 1 && call->operands != nullptr &&
         call->operands[0] == at[0].result;
}

/* The length of the group starting at ops[i] (0 for none) and its code. */
uint32_t match_fused_access(const FunctionCode& code, size_t i, size_t end, uint8_t* run) {
  const Op* ops = code.ops.data();
  const auto fits = [&](unsigned group) { return fits_pattern(group, &ops[i], end - i) != 0; };
  if (matches_member_update(code, i, end)) {
    *run = kFusedMemberUpdate;
    return 6;
  }
  /* a text joined to STR of a slot, unless the sum is appended in place to the slot the text came from */
  if (fits(kFusedJoinDigits) && (ops[i].code == YL_IR_OP_CONST_STRING || loads_slot(code, ops[i])) &&
      writes_slot_digits(code, &ops[i + 1]) && ops[i + 3].decoded == YL_VM_BINARY_ADD &&
      (ops[i + 3].flags & kAppendLink) == 0 && ops[i + 3].a == ops[i].result &&
      ops[i + 3].b == ops[i + 2].result && ops[i].result != ops[i + 1].result &&
      ops[i].result != ops[i + 2].result) {
    *run = kFusedJoinDigits;
    return 4;
  }
  if (fits(kFusedIndex) && loads_slot(code, ops[i]) &&
      (loads_slot(code, ops[i + 1]) || ops[i + 1].code == YL_IR_OP_CONST_INTEGER) &&
      ops[i + 2].a == ops[i].result && ops[i + 2].b == ops[i + 1].result &&
      ops[i].result != ops[i + 1].result) {
    *run = kFusedIndex;
    return 3;
  }
  if (fits(kFusedMember) && loads_slot(code, ops[i]) && ops[i + 1].a == ops[i].result) {
    *run = kFusedMember;
    return 2;
  }
  if (fits(kFusedMemberSet) && loads_slot(code, ops[i]) && ops[i + 1].a == ops[i].result &&
      ops[i + 1].b != ops[i].result) {
    *run = kFusedMemberSet;
    return 2;
  }
  if (fits(kFusedAppend) && loads_slot(code, ops[i]) &&
      (ops[i + 1].code == YL_IR_OP_CONST_STRING || loads_slot(code, ops[i + 1])) &&
      ops[i + 2].decoded == YL_VM_BINARY_ADD && ops[i + 2].a == ops[i].result &&
      ops[i + 2].b == ops[i + 1].result && ops[i].result != ops[i + 1].result &&
      ops[i + 3].b == ops[i + 2].result && ops[i + 3].a == ops[i].a) {
    *run = kFusedAppend;
    return 4;
  }
  const bool binary = ops[i].code == YL_IR_OP_BINARY && fusable_operator(ops[i].decoded);
  if (fits(kFusedReturn) && (ops[i].code != YL_IR_OP_LOAD_SLOT || loads_slot(code, ops[i])) &&
      (ops[i].code != YL_IR_OP_BINARY || binary) && ops[i + 1].a == ops[i].result) {
    *run = kFusedReturn;
    return 2;
  }
  if (fits(kFusedBinaryStore) && binary && ops[i + 1].b == ops[i].result &&
      ops[i + 1].a < code.function->slot_count) {
    if (fits(kFusedBinaryStoreJump) && valid_block(code, ops[i + 2].a)) {
      *run = kFusedBinaryStoreJump;
      return 3;
    }
    *run = kFusedBinaryStore;
    return 2;
  }
  return 0;
}

/* The slots whose cells only the frame itself can assign: its parameters, locals, temporaries, receiver
 * and caught errors, unless a closure made in it captures them. A call group may leave the callee the only
 * holder of what such a slot held only if no code the callee runs can assign the slot. */
std::vector<bool> frame_owned_slots(const FunctionCode& code) {
  const YLIrFunction& function = *code.function;
  std::vector<bool> owned(function.slot_count, false);
  for (uint32_t i = 0; i < function.slot_count; ++i) {
    const uint32_t storage = function.slots[i].storage;
    owned[i] = storage == YL_IR_STORAGE_PARAMETER || storage == YL_IR_STORAGE_LOCAL ||
               storage == YL_IR_STORAGE_TEMPORARY || storage == YL_IR_STORAGE_RECEIVER ||
               storage == YL_IR_STORAGE_CATCH;
  }
  for (const Op& op : code.ops) {
    if (op.prepared == nullptr || op.code != YL_IR_OP_MAKE_CLOSURE) continue;
    const YLIrInstruction& ir = *op.prepared->instruction;
    for (uint64_t k = 0; k < ir.operand_count && ir.operands != nullptr; ++k)
      if (ir.operands[k] < owned.size()) owned[ir.operands[k]] = false;
  }
  return owned;
}

/* The CallGroup starting at ops[i] of a block ending before `end`, or false: the pattern of the
 * FusedCallMethod or FusedCallBlock row, its loads of slots the frame owns (frame_owned_slots) and its
 * call reading exactly their registers, each once. */
bool match_call_group(const FunctionCode& code, const std::vector<bool>& owned, size_t i, size_t end,
                      CallGroup* group, uint8_t* run) {
  const Op* ops = code.ops.data();
  /* the call's first register and its arguments, each loaded once */
  constexpr size_t kMostLoads = kGroupArguments + 1;
  uint8_t matched = kFusedCallMethod;
  size_t covered = fits_pattern(matched, &ops[i], end - i, kMostLoads);
  if (covered == 0) {
    matched = kFusedCallBlock;
    covered = fits_pattern(matched, &ops[i], end - i, kMostLoads);
  }
  const size_t call = i + covered - 1;
  if (covered == 0 || ops[call].prepared == nullptr) return false;
  const Op& op = ops[call];
  const YLIrInstruction& ir = *op.prepared->instruction;
  if (ir.operand_count > kGroupArguments || call - i != 1 + ir.operand_count ||
      (ir.operand_count > 0 && ir.operands == nullptr))
    return false;
  bool taken[kGroupArguments + 1] = {};
  /* the slot loaded into `reg` by a load of the run no other register of the call took */
  const auto slot_of = [&](uint32_t reg, uint32_t* slot) {
    for (size_t k = i; k < call; ++k) {
      if (ops[k].result != reg || taken[k - i]) continue;
      taken[k - i] = true;
      *slot = ops[k].a;
      return loads_slot(code, ops[k]) && owned[ops[k].a];
    }
    return false;
  };
  *group = CallGroup{};
  group->loads = static_cast<uint32_t>(call - i);
  group->argument_count = static_cast<uint32_t>(ir.operand_count);
  if (!slot_of(op.a, &group->first_slot)) return false;
  for (uint32_t k = 0; k < group->argument_count; ++k)
    if (!slot_of(ir.operands[k], &group->argument_slots[k])) return false;
  *run = matched;
  return true;
}

/* An instruction that may stand between two appends of a chain: it defines the next append's text and
 * can neither fail nor look at the slot appended to. */
bool defines_appended_text(const FunctionCode& code, const Op& op, uint32_t slot) {
  return op.code == YL_IR_OP_CONST_STRING || (loads_slot(code, op) && op.a != slot);
}

/* The appends whose sum `store` (at ops[at]) stores into the slot their first text came from, from the
 * last to the first (see AppendLink); empty when the store ends no such chain. */
std::vector<size_t> append_chain(const FunctionCode& code, const std::vector<uint32_t>& defined_at,
                                 size_t at) {
  const Op* ops = code.ops.data();
  const Op& store = ops[at];
  std::vector<size_t> chain;
  if (store.code != YL_IR_OP_STORE_SLOT || store.a >= code.function->slot_count) return chain;
  uint32_t sum = store.b;
  for (size_t p = at - 1;;) {
    const Op& link = ops[p];
    if (link.code != YL_IR_OP_BINARY || link.decoded != YL_VM_BINARY_ADD || link.result != sum ||
        link.a == link.b || link.a >= defined_at.size())
      return {};
    chain.push_back(p);
    const uint32_t first = defined_at[link.a];
    if (first < p && ops[first].code == YL_IR_OP_LOAD_SLOT && ops[first].a == store.a) return chain;
    if (p < 2 || first != p - 2 || ops[p - 1].result != link.b ||
        !defines_appended_text(code, ops[p - 1], store.a))
      return {};
    sum = link.a;
    p = first;
  }
}

/* Flags every append of a text to the slot it was loaded from (see AppendLink). */
void plan_append_links(FunctionCode* code) {
  std::vector<uint32_t> defined_at(code->loaded_from.size(), UINT32_MAX);
  for (size_t i = 0; i < code->ops.size(); ++i) {
    const Op& op = code->ops[i];
    if (op.prepared != nullptr && defines_result(op.code) && op.result < defined_at.size())
      defined_at[op.result] = static_cast<uint32_t>(i);
  }
  std::vector<std::pair<size_t, AppendLink>> links;
  for (size_t at = 1; at < code->ops.size(); ++at) {
    for (size_t link : append_chain(*code, defined_at, at))
      links.emplace_back(link, AppendLink{code->ops[at].a, static_cast<uint32_t>(at - link)});
  }
  code->appends.reserve(links.size());
  for (const auto& [at, link] : links) {
    code->appends.push_back(link);
    code->ops[at].flags |= kAppendLink;
    code->ops[at].imm.append = &code->appends.back();
  }
}

}  // namespace

void plan_return_rule(FunctionCode* code) {
  decide_return_rule(code);
  code->kept_result_kinds = kept_result_kinds(*code);
}

void plan_constant_result(FunctionCode* code) {
  const Op* constant = code->entry_op;
  if (constant == nullptr || !code->direct_registers || code->function->parameter_count != 0) return;
  YLValueKind kind = YL_VALUE_NULL;
  switch (constant->code) {
    case YL_IR_OP_CONST_NULL:
      break;
    case YL_IR_OP_CONST_LOGICAL:
      kind = YL_VALUE_LOGICAL;
      break;
    case YL_IR_OP_CONST_INTEGER:
      kind = YL_VALUE_INTEGER;
      break;
    case YL_IR_OP_CONST_NUMBER:
      kind = YL_VALUE_NUMBER;
      break;
    case YL_IR_OP_CONST_STRING:
      kind = YL_VALUE_STRING;
      break;
    default:
      return;
  }
  code->returns_constant = constant[1].code == YL_IR_OP_RETURN && constant[1].a == constant->result &&
                           ((code->kept_result_kinds >> kind) & 1u) != 0;
}

void plan_direct_registers(FunctionCode* code) {
  const YLIrFunction* function = code->function;
  /* a register past those the frames hold is named by no instruction (see frame_held_counts) */
  uint32_t registers_held = 0, iterators_held = 0;
  frame_held_counts(function, &registers_held, &iterators_held);
  RegisterUses uses(registers_held);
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
  code->loaded_from.assign(registers_held, kNotLoaded);
  for (Op& op : code->ops) {
    if (op.prepared == nullptr) continue;
    const YLIrInstruction& ir = *op.prepared->instruction;
    op.flags = static_cast<uint8_t>(frame_register_reads(ir.opcode));
    if (defines_result(ir.opcode) && uses.unread(ir.result)) op.flags |= kDropResult;
    if (op.code == YL_IR_OP_LOAD_SLOT && op.a < function->slot_count) code->loaded_from[op.result] = op.a;
  }
  code->direct_registers = true;
  plan_append_links(code);
}

void plan_fused_groups(FunctionCode* code) {
  if (!code->direct_registers) return;
  std::vector<std::pair<size_t, FusedBinary>> groups;
  std::vector<std::pair<size_t, FusedFor>> loops;
  std::vector<std::pair<size_t, CallGroup>> calls;
  const std::vector<bool> owned = frame_owned_slots(*code);
  const size_t blocks = code->block_start.size();
  for (uint32_t b = 0; b < blocks; ++b) {
    const size_t end = b + 1 < blocks ? code->block_start[b + 1] : code->ops.size();
    for (size_t i = code->block_start[b]; i < end; ++i) {
      FusedBinary group;
      if (match_fused_binary(*code, i, end, &group) || match_register_branch(*code, i, end, &group)) {
        groups.emplace_back(i, group);
        i += group.length - 1;
        continue;
      }
      uint8_t run = 0;
      if (FusedFor loop; match_fused_for(*code, i, end, &loop, &run)) {
        code->ops[i].run = run;
        loops.emplace_back(i, loop);
        i += 4;
        continue;
      }
      if (const uint32_t length = match_fused_access(*code, i, end, &run); length > 0) {
        code->ops[i].run = run;
        i += length - 1;
        continue;
      }
      if (CallGroup call; match_call_group(*code, owned, i, end, &call, &run)) {
        code->ops[i].run = run;
        calls.emplace_back(i, call);
        i += call.loads;
      }
    }
  }
  code->call_groups.reserve(calls.size());
  for (const auto& [at, call] : calls) {
    code->call_groups.push_back(call);
    code->ops[at].imm.call_group = &code->call_groups.back();
  }
  code->fused.reserve(groups.size());
  for (auto& [at, group] : groups) {
    if (group.tail == FusedBinary::kBranch) {
      group.true_op = branch_landing(code, &group.on_true, &group.true_jumps);
      group.false_op = branch_landing(code, &group.on_false, &group.false_jumps);
    }
    if (group.jumps) {
      group.true_op = branch_landing(code, &group.on_true, &group.true_jumps);
      group.reach += group.true_jumps;
    }
    code->fused.push_back(group);
    static_assert(YL_VM_BINARY_NOT_EQUAL - YL_VM_BINARY_EQUAL == kFusedBranchNotEqual - kFusedBranchEqual &&
                  YL_VM_BINARY_GREATER_EQUAL - YL_VM_BINARY_EQUAL ==
                      kFusedBranchGreaterEqual - kFusedBranchEqual);
    static_assert(YL_VM_BINARY_SUBTRACT - YL_VM_BINARY_ADD == kFusedSubtract - kFusedAdd &&
                  YL_VM_BINARY_MULTIPLY - YL_VM_BINARY_ADD == kFusedMultiply - kFusedAdd);
    const uint8_t op = group.binary->decoded;
    if (group.answers != 0) {
      /* the first op may be a constant, whose imm holds its value: the comparison holds the group */
      code->ops[at].run = kFusedRegisterBranch;
      code->ops[at + 1].imm.fused = &code->fused.back();
      continue;
    }
    if (group.tail == FusedBinary::kReturn)
      code->ops[at].run = kFusedBinaryReturn;
    else if (group.tail == FusedBinary::kBranch)
      code->ops[at].run = static_cast<uint8_t>(kFusedBranchEqual + (op - YL_VM_BINARY_EQUAL));
    else if (op >= YL_VM_BINARY_ADD && op <= YL_VM_BINARY_MULTIPLY)
      code->ops[at].run = static_cast<uint8_t>(kFusedAdd + (op - YL_VM_BINARY_ADD));
    else
      code->ops[at].run = kFusedBinary;
    code->ops[at].imm.fused = &code->fused.back();
  }
  /* a load.slot left on its own, of a slot the frame has a cell for, needs no check on the fast path */
  for (Op& op : code->ops)
    if (op.run == YL_IR_OP_LOAD_SLOT && loads_slot(*code, op)) op.run = kLoadSlot;
  code->loops.reserve(loops.size());
  for (auto& [at, loop] : loops) {
    if (code->ops[at].run == kFusedForTest) {
      loop.true_op = branch_landing(code, &loop.on_true, &loop.true_jumps);
      loop.false_op = branch_landing(code, &loop.on_false, &loop.false_jumps);
      loop.reach += loop.true_jumps | loop.false_jumps;
    } else {
      loop.true_op = &code->ops[code->block_start[loop.on_true]];
    }
    code->loops.push_back(loop);
    code->ops[at].imm.loop = &code->loops.back();
  }
}

}  // namespace qarvi::vm
