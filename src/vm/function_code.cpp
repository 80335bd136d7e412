/* Decoding of a function's prepared instructions into Op records, and the session's cache of them. */
#include "vm/function_code.h"

#include <algorithm>

#include "vm/code_planner.h"
#include "vm/operators.h"

namespace qarvi::vm {

namespace {

// Op{} zeroes the fields not set here, so a sentinel has a null prepared pointer and no flags. The
// block number travels in `a`, the only operand slot that does not hold YL_IR_NONE.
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
  // An opcode past the IR's range becomes kUnknownOpcode, so `code` still fits its byte; the
  // default case below then keeps the full number in imm.raw.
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

}  // namespace

std::unique_ptr<FunctionCode> decode_function(const YLBytecodeModule* module, const YLIrFunction* function) {
  auto code = std::make_unique<FunctionCode>();
  code->function = function;
  // Runs while ops is still empty, so of the code only its function is there to go by; the other
  // planners wait for the finished array.
  plan_return_rule(code.get());
  const YLBytecodePreparedFunction* prepared = yl_bytecode_prepared_function(module, function->id);
  // The look-up goes by id alone, so a record prepared for another function with the same id is
  // dropped. Each block then decodes to a kMissingBlock sentinel.
  if (prepared != nullptr && prepared->function != function) prepared = nullptr;
  const YLSourceLocation function_span = source_loc_from_span(&function->span);
  for (uint32_t b = 0; b < function->block_count; ++b) {
    // Taken before the block's ops are added. Blocks of 2 and 3 instructions give starts 0 and 3
    // and 7 ops in all, as each block adds its sentinel.
    code->block_start.push_back(static_cast<uint32_t>(code->ops.size()));
    const YLBytecodePreparedBlock* block =
        prepared != nullptr && b < prepared->block_count ? &prepared->blocks[b] : nullptr;
    if (block == nullptr || block->block == nullptr) {
      // Even a missing block gets one op and one location, which keeps block_start[b] a valid
      // index and the two arrays parallel.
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
  const auto is_member = [](const Op& op) {
    return op.code == YL_IR_OP_MEMBER_GET || op.code == YL_IR_OP_MEMBER_SET;
  };
  // Reserved to the exact count because ops keep pointers into members: a reallocation during the
  // loop below would leave the earlier pointers dangling.
  code->members.reserve(static_cast<size_t>(std::count_if(code->ops.begin(), code->ops.end(), is_member)));
  for (Op& op : code->ops)
    if (is_member(op)) op.imm.member = &code->members.emplace_back();
  plan_direct_registers(code.get());
  plan_fused_groups(code.get());
  code->has_try = std::any_of(code->ops.begin(), code->ops.end(),
                              [](const Op& op) { return op.code == YL_IR_OP_TRY_ENTER; });
  // entry_op points into ops, so it is taken after the last push_back. An entry block out of range
  // leaves it NULL.
  if (function->entry_block < function->block_count)
    code->entry_op = &code->ops[code->block_start[function->entry_block]];
  plan_constant_result(code.get());
  return code;
}

// A function counts as the IR module's own only when the entry at its id is this very address; an
// equal id alone is not enough. Anything else is looked up in foreign_ by address, and a miss in
// either place decodes and stores the code.
FunctionCode* FunctionCodeCache::get(const YLBytecodeModule* module, const YLIrModule* ir,
                                     const YLIrFunction* function) {
  const bool by_id =
      ir != nullptr && function->id < ir->function_count && &ir->functions[function->id] == function;
  if (by_id && function->id < by_id_.size() && by_id_[function->id] != nullptr)
    return by_id_[function->id].get();
  if (!by_id) {
    auto found = foreign_.find(function);
    if (found != foreign_.end()) return found->second.get();
  }
  std::unique_ptr<FunctionCode> code = decode_function(module, function);
  FunctionCode* raw = code.get();
  if (by_id) {
    // Grows to the whole module at once. Growth moves only the unique_ptrs, so FunctionCode
    // pointers handed out earlier stay valid.
    if (by_id_.size() < ir->function_count) by_id_.resize(ir->function_count);
    by_id_[function->id] = std::move(code);
  } else {
    foreign_[function] = std::move(code);
  }
  return raw;
}

}  // namespace qarvi::vm
