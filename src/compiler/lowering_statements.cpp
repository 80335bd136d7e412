/* IR lowering of one function body: blocks, instructions and statements (assignments, returns,
 * output, conditionals, loops, TRY and the loop exits). */
#include <cstdio>
#include <cstring>

#include "compiler/lowering_internal.h"
#include "runtime/platform.h"

namespace qarvi_lowering {

namespace {

// A try.leave depth is 32 bits wide; a deeper nesting is written as all ones.
uint32_t depth_operand(size_t depth) {
  // Every depth below YL_IR_NONE fits in 32 bits, so the cast loses nothing: a depth of 2 is
  // written as 2.
  return depth < YL_IR_NONE ? static_cast<uint32_t>(depth) : YL_IR_NONE;
}

// A catch-all branch is told apart by its text, for IF and DO CASE alike, and ASCII case does not
// matter. A branch without text is an ordinary one that has a condition.
bool is_else_branch(const YLAstNode* branch) {
  return branch->text != nullptr &&
         (yl_ascii_iequal(branch->text, "ELSE") || yl_ascii_iequal(branch->text, "OTHERWISE"));
}

// Scans to the end instead of stopping at the first hit, so the later child wins when a kind
// occurs twice. Null children are skipped, and the result is null when nothing from `first` on
// matches.
const YLAstNode* last_child_of_kind(const YLAstNode* node, uint64_t first, uint32_t kind) {
  const YLAstNode* found = nullptr;
  for (uint64_t i = first; i < node->child_count; ++i) {
    if (node->children[i] != nullptr && node->children[i]->kind == kind) found = node->children[i];
  }
  return found;
}

}  // namespace

// The lowering object lives for this one call, so the current block, open loops and handler depth
// start fresh for each body. State that must outlast a body, such as the temporary counter, is
// kept in the context.
void lower_body(Context& context, size_t index) {
  FunctionLowering(context, index).lower();
}

// The index must name an existing pending record, because its function id is read right here. The
// index is kept rather than a reference to the record, which would dangle once the list grows.
FunctionLowering::FunctionLowering(Context& context, size_t pending_index)
    : context_(context),
      pending_index_(pending_index),
      function_id_(context.pending[pending_index].function_id) {}

// The entry block has to exist before anything else is lowered, since append refuses to work
// without a current block. After that an expression body becomes a value and a RETURN, while a
// declaration body is lowered as a block and closed according to the kind of routine.
void FunctionLowering::lower() {
  // Copies: lowering appends pending bodies, which may move the records.
  const BodyKind kind = context_.pending[pending_index_].kind;
  const YLAstNode* declaration = context_.pending[pending_index_].declaration;
  const YLAstNode* expression = context_.pending[pending_index_].expression;
  current_block_ = new_block("entry");
  if (kind != BodyKind::Declaration) {
    // A pending body without an expression still returns something, namely a null constant.
    uint32_t value =
        expression != nullptr ? lower_expression(expression) : append_value(YL_IR_OP_CONST_NULL, declaration);
    if (!terminated()) append_effect(YL_IR_OP_RETURN, declaration, value);
    return;
  }
  // Takes the first block child as the body and ignores later ones. The search is needed because
  // the position varies: the parser puts a parameter list in front of the block only when the
  // routine has parentheses.
  for (uint64_t i = 0; i < declaration->child_count; ++i) {
    if (declaration->children[i] != nullptr && declaration->children[i]->kind == YL_AST_BLOCK) {
      lower_block(declaration->children[i]);
      break;
    }
  }
  if (terminated()) return;
  const YLIrFunction* function = context_.function(function_id_);
  // An empty type name counts as no declared result, just like a missing one.
  bool declares_result = declaration->type_name != nullptr && declaration->type_name[0] != '\0';
  // Functions, and methods with a declared result, get no implicit return value: reaching their
  // end is marked UNREACHABLE. Other routines return null there. So a METHOD with an AS type and
  // an empty body ends in UNREACHABLE, and the same method without the type ends in RETURN null.
  if (function->kind == YL_IR_FUNCTION_KIND_FUNCTION ||
      (function->kind == YL_IR_FUNCTION_KIND_METHOD && declares_result)) {
    append_effect(YL_IR_OP_UNREACHABLE, declaration);
  } else {
    append_effect(YL_IR_OP_RETURN, declaration, append_value(YL_IR_OP_CONST_NULL, declaration));
  }
}

// --- Blocks and instructions ----------------------------------------------------------------------

uint32_t FunctionLowering::new_block(const char* label) {
  // Adding a block does not make it current. The caller sets current_block_ when it is ready to
  // fill the block, so jump targets can be created before the code that belongs in them.
  return yl_ir_add_block(&context_.builder, function_id_, label);
}

// Gives false when there is no current block, so append has to test for that case on its own.
bool FunctionLowering::terminated() const {
  return current_block_ != YL_IR_NONE &&
         yl_ir_block_is_terminated(const_cast<YLIrBuilder*>(&context_.builder), function_id_, current_block_);
}

// The other append helpers and the jumps all go through here, which keeps two rules in one place:
// an instruction needs a current block, and nothing follows a terminator. Both failures are
// reported and give null, so callers must check before they fill in operands.
YLIrInstruction* FunctionLowering::append(uint32_t opcode, const YLAstNode* node) {
  if (current_block_ == YL_IR_NONE) {
    report(context_, node, "YLI4002", "cannot append %s without an active IR block",
           yl_ir_opcode_name(opcode));
    return nullptr;
  }
  if (terminated()) {
    report(context_, node, "YLI4002", "cannot append %s after a block terminator", yl_ir_opcode_name(opcode));
    return nullptr;
  }
  move_span_to(context_, node);
  return yl_ir_emit(&context_.builder, function_id_, current_block_, opcode);
}

// The meaning of a, b and c depends on the opcode. STORE_SLOT takes the slot in a and the value in
// b, whereas STORE_GLOBAL takes the value in a and the variable name in the text. Gives YL_IR_NONE
// when append refused the instruction.
uint32_t FunctionLowering::append_value(uint32_t opcode, const YLAstNode* node, uint32_t a, uint32_t b,
                                        uint32_t c, const char* text) {
  YLIrInstruction* instruction = append(opcode, node);
  if (instruction == nullptr) return YL_IR_NONE;
  instruction->a = a;
  instruction->b = b;
  instruction->c = c;
  // The instruction gets its own copy, so it does not depend on how long the syntax tree's text
  // lives.
  if (text != nullptr) instruction->text = yl_xstrdup(text);
  return instruction->result;
}

void FunctionLowering::append_effect(uint32_t opcode, const YLAstNode* node, uint32_t a, uint32_t b,
                                     uint32_t c, const char* text) {
  append_value(opcode, node, a, b, c, text);
}

// For opcodes whose operand count varies. The list is attached only when it has entries, so an
// instruction with no values, such as a bare PRINT, keeps the operand state it was emitted with.
uint32_t FunctionLowering::append_with_operands(uint32_t opcode, const YLAstNode* node, uint32_t a,
                                                const char* text, const std::vector<uint32_t>& operands) {
  YLIrInstruction* instruction = append(opcode, node);
  if (instruction == nullptr) return YL_IR_NONE;
  instruction->a = a;
  if (text != nullptr) instruction->text = yl_xstrdup(text);
  if (!operands.empty()) yl_ir_set_operands(instruction, operands.data(), operands.size());
  return instruction->result;
}

void FunctionLowering::jump(const YLAstNode* node, uint32_t target) {
  append_effect(YL_IR_OP_JUMP, node, target);
}

// Used where a body falls through to the next block. A body that ended in RETURN, EXIT or LOOP
// already has its terminator, and a further jump would be reported by append.
void FunctionLowering::jump_unless_terminated(const YLAstNode* node, uint32_t target) {
  if (!terminated()) jump(node, target);
}

uint32_t FunctionLowering::new_temporary(const YLAstNode* node, const char* type_name) {
  char name[64];
  // The counter belongs to the context, so temporaries of different functions get different names
  // too: a counter of 7 gives "$tmp7" and leaves 8 for the next one. Even a 20-digit counter fits
  // the buffer with room to spare.
  std::snprintf(name, sizeof name, "$tmp%zu", context_.temporary_counter++);
  return append_slot(context_, function_id_, node, name, type_name, YL_IR_STORAGE_TEMPORARY);
}

// Callers take YL_IR_NONE to mean that the function has no slot of that name.
uint32_t FunctionLowering::slot_named(const char* name) const {
  return find_slot(context_.function(function_id_), name);
}

// --- Statements ---------------------------------------------------------------------------------

void FunctionLowering::lower_block(const YLAstNode* block) {
  for (uint64_t i = 0; block != nullptr && i < block->child_count; ++i) {
    // Statements behind a terminator are dropped without a diagnostic: in RETURN followed by
    // PRINT, the PRINT is not lowered. The test is repeated for each statement because a nested
    // statement may move current_block_. After an IF the merge block is current and open, so
    // lowering goes on there.
    if (terminated()) return;
    lower_statement(block->children[i]);
  }
}

// Compound statements split the code into blocks and return with current_block_ set to the block
// where the next statement belongs. Simple ones append to the block they find.
void FunctionLowering::lower_statement(const YLAstNode* statement) {
  if (statement == nullptr) return;
  switch (statement->kind) {
    case YL_AST_PARAMETERS:
    case YL_AST_LOCAL:
    case YL_AST_PRIVATE:
    case YL_AST_PUBLIC:
    case YL_AST_STATIC:
      return;  // their variables are slots already
    case YL_AST_ASSIGN:
      return lower_assign(statement);
    case YL_AST_RETURN:
      return lower_return(statement);
    case YL_AST_PRINT:
      return lower_print(statement);
    case YL_AST_EXPR_STMT:
      // The expression is lowered for its effects, and its result id is dropped.
      if (statement->child_count > 0) lower_expression(statement->children[0]);
      return;
    case YL_AST_IF:
      return lower_if_like(statement, false);
    case YL_AST_DO_CASE:
      return lower_if_like(statement, true);
    case YL_AST_FOR:
      return lower_for(statement);
    case YL_AST_FOR_EACH:
      return lower_for_each(statement);
    case YL_AST_WHILE:
      return lower_while(statement);
    case YL_AST_TRY:
      return lower_try(statement);
    case YL_AST_EXIT:
      return lower_exit_or_loop(statement, true);
    case YL_AST_LOOP:
      return lower_exit_or_loop(statement, false);
    default:
      report(context_, statement, "YLI4014", "AST node %s is not a lowerable statement",
             yl_ast_type_name(statement->kind));
  }
}

void FunctionLowering::lower_assign(const YLAstNode* statement) {
  if (statement->child_count != 2) {
    report(context_, statement, "YLI4007", "malformed assignment statement");
    return;
  }
  const YLAstNode* target = statement->children[0];
  // The right-hand side is lowered before any part of the target. In a[i()] = f() the call to f
  // therefore comes first, then a and i(), and last the store.
  uint32_t value = lower_expression(statement->children[1]);
  if (target == nullptr) {
    report(context_, statement, "YLI4007", "malformed assignment statement");
    return;
  }
  if (target->kind == YL_AST_IDENTIFIER) {
    // A bare name is looked up as a slot first, then as a global, then as a property of the
    // receiver. A local thus hides a global of the same name, and changing this order would change
    // which variable an assignment writes.
    uint32_t slot = slot_named(target->text);
    if (slot != YL_IR_NONE) {
      append_effect(YL_IR_OP_STORE_SLOT, statement, slot, value);
    } else if (has_global(context_.module(), target->text)) {
      append_effect(YL_IR_OP_STORE_GLOBAL, statement, value, YL_IR_NONE, YL_IR_NONE, target->text);
    } else if (is_receiver_property(target->text)) {
      // A bare property name is shorthand for a member of the receiver: the receiver is loaded
      // from its slot and then written with the same MEMBER_SET as an explicit member target.
      uint32_t receiver =
          append_value(YL_IR_OP_LOAD_SLOT, target, context_.function(function_id_)->receiver_slot);
      append_effect(YL_IR_OP_MEMBER_SET, statement, receiver, value, YL_IR_NONE, target->text);
    } else {
      report(context_, target, "YLI4004", "assignment target '%s' has no IR binding",
             has_text(target) ? target->text : "<unnamed>");
    }
  } else if (target->kind == YL_AST_INDEX && target->child_count == 2) {
    uint32_t container = lower_expression(target->children[0]);
    uint32_t index = lower_expression(target->children[1]);
    append_effect(YL_IR_OP_INDEX_SET, statement, container, index, value);
  } else if (target->kind == YL_AST_MEMBER && target->child_count == 1) {
    uint32_t object = lower_expression(target->children[0]);
    append_effect(YL_IR_OP_MEMBER_SET, statement, object, value, YL_IR_NONE,
                  target->text != nullptr ? target->text : "");
  } else {
    report(context_, target, "YLI4007", "unsupported assignment target %s", yl_ast_type_name(target->kind));
  }
}

void FunctionLowering::lower_return(const YLAstNode* statement) {
  const YLAstNode* value_node = child_at(statement, 0);
  // RETURN without an expression is given a null constant, so both forms produce the same
  // instruction with one operand.
  uint32_t value =
      value_node != nullptr ? lower_expression(value_node) : append_value(YL_IR_OP_CONST_NULL, statement);
  append_effect(YL_IR_OP_RETURN, statement, value);
}

void FunctionLowering::lower_print(const YLAstNode* statement) {
  // The values are lowered first and then handed over together, so one PRINT statement becomes one
  // PRINT instruction however many values it has.
  std::vector<uint32_t> values = lower_all(statement, 0);
  append_with_operands(YL_IR_OP_PRINT, statement, YL_IR_NONE, nullptr, values);
}

// Builds a chain of tests in which every condition has a body block and a next block, and the
// false edge leads to the next test. For IF a, ELSEIF b, ELSE, the test of b is lowered into the
// first next block and the ELSE body into the second, and each open end jumps to the shared merge
// block.
void FunctionLowering::lower_if_like(const YLAstNode* statement, bool is_case) {
  const char* body_label = is_case ? "case.body" : "if.body";
  const char* next_label = is_case ? "case.next" : "if.next";
  const char* context_text = is_case ? "CASE condition" : "IF condition";
  uint32_t merge = new_block(is_case ? "case.merge" : "if.merge");
  for (uint64_t i = 0; i < statement->child_count; ++i) {
    const YLAstNode* branch = statement->children[i];
    if (branch == nullptr) continue;
    if (is_else_branch(branch)) {
      // The body is taken as the last child, so it is found whether or not other children precede
      // it. Branches after the catch-all one are not lowered.
      if (branch->child_count > 0) lower_block(branch->children[branch->child_count - 1]);
      break;
    }
    // A malformed branch leaves current_block_ alone, so the following branch continues the chain
    // from the same place.
    if (branch->child_count < 2) {
      report(context_, branch, "YLI4008", "malformed conditional branch");
      continue;
    }
    uint32_t body = new_block(body_label);
    uint32_t next = new_block(next_label);
    uint32_t condition = lower_expression(branch->children[0]);
    // BRANCH gets the result of REQUIRE_LOGICAL, not the raw condition. The text passed along
    // tells IF and CASE apart.
    uint32_t checked =
        append_value(YL_IR_OP_REQUIRE_LOGICAL, branch, condition, YL_IR_NONE, YL_IR_NONE, context_text);
    append_effect(YL_IR_OP_BRANCH, branch, checked, body, next);
    current_block_ = body;
    lower_block(branch->children[1]);
    // Tests the block that is current now, which need not be `body`: nested statements may have
    // moved on to a later block.
    jump_unless_terminated(branch, merge);
    current_block_ = next;
  }
  // Closes either the end of the ELSE body or, without an ELSE, the last next block, which is the
  // path taken when no condition held.
  jump_unless_terminated(statement, merge);
  current_block_ = merge;
}

// The target is on the stack only while the body is lowered, so EXIT and LOOP find the innermost
// loop at the back. The handler depth stored with it tells them how many TRY levels were open
// outside this loop.
void FunctionLowering::lower_loop_body(const YLAstNode* body, uint32_t exit_block, uint32_t continue_block) {
  loops_.push_back(LoopTarget{exit_block, continue_block, handler_depth_});
  lower_block(body);
  loops_.pop_back();
}

// Expects start, end, an optional step and the body as children, with the variable name as the
// statement's text. Four blocks result: the condition, the body, the increment and the code after
// the loop.
void FunctionLowering::lower_for(const YLAstNode* statement) {
  uint64_t count = statement->child_count;
  if (!has_text(statement) || count < 3 || count > 4) {
    report(context_, statement, "YLI4010", "malformed FOR statement");
    return;
  }
  // Start, end and step are lowered once, in this order, ahead of the loop. With three children
  // there is no step and the constant 1 is used.
  uint32_t start = lower_expression(statement->children[0]);
  uint32_t end = lower_expression(statement->children[1]);
  uint32_t step = count == 4 ? lower_expression(statement->children[2]) : constant_integer(statement, 1);
  uint32_t variable = slot_named(statement->text);
  if (variable == YL_IR_NONE) {
    report(context_, statement, "YLI4004", "FOR variable '%s' has no IR slot", statement->text);
    return;
  }
  // The limit and step are kept in temporaries because the condition and increment blocks load
  // them again on each pass. In FOR i = 1 TO n, an assignment to n inside the body therefore does
  // not move the limit.
  uint32_t end_slot = new_temporary(statement, "ANY");
  uint32_t step_slot = new_temporary(statement, "ANY");
  // The variable is written only after the end and step have been evaluated. With i at 2, FOR i =
  // 1 TO i + 3 gets the limit 5, not 4.
  append_effect(YL_IR_OP_STORE_SLOT, statement, variable, start);
  append_effect(YL_IR_OP_STORE_SLOT, statement, end_slot, end);
  append_effect(YL_IR_OP_STORE_SLOT, statement, step_slot, step);
  uint32_t condition = new_block("for.condition");
  uint32_t body = new_block("for.body");
  uint32_t increment = new_block("for.increment");
  uint32_t after = new_block("for.after");
  jump(statement, condition);

  current_block_ = condition;
  // The variable is read from its slot on each pass, so a value assigned to it in the body takes
  // part in the next test.
  uint32_t current = append_value(YL_IR_OP_LOAD_SLOT, statement, variable);
  uint32_t limit = append_value(YL_IR_OP_LOAD_SLOT, statement, end_slot);
  uint32_t stride = append_value(YL_IR_OP_LOAD_SLOT, statement, step_slot);
  uint32_t go_on = append_value(YL_IR_OP_FOR_TEST, statement, current, limit, stride);
  append_effect(YL_IR_OP_BRANCH, statement, go_on, body, after);

  current_block_ = body;
  // LOOP continues at the increment block, not at the condition. Otherwise it would test the same
  // value again without having applied the step.
  lower_loop_body(statement->children[count - 1], after, increment);
  jump_unless_terminated(statement, increment);

  current_block_ = increment;
  uint32_t value = append_value(YL_IR_OP_LOAD_SLOT, statement, variable);
  uint32_t step_value = append_value(YL_IR_OP_LOAD_SLOT, statement, step_slot);
  uint32_t next = append_value(YL_IR_OP_FOR_INCREMENT, statement, value, step_value);
  append_effect(YL_IR_OP_STORE_SLOT, statement, variable, next);
  jump(statement, condition);
  current_block_ = after;
}

// Children are one or two variables, the source and the body. The source is lowered once before
// the loop, and the block that fetches the next item also decides whether the body runs.
void FunctionLowering::lower_for_each(const YLAstNode* statement) {
  uint64_t count = statement->child_count;
  if (count < 3 || count > 4) {
    report(context_, statement, "YLI4011", "malformed FOR EACH statement");
    return;
  }
  const bool pairs = count == 4;
  const YLAstNode* first_variable = statement->children[0];
  uint32_t first = first_variable != nullptr ? slot_named(first_variable->text) : YL_IR_NONE;
  uint32_t second = YL_IR_NONE;
  if (pairs && statement->children[1] != nullptr) second = slot_named(statement->children[1]->text);
  // Counted from the end, because the source is child 1 with one variable and child 2 with two.
  uint32_t source = lower_expression(statement->children[count - 2]);
  // Each statement adds an iterator of its own, so nested loops do not share one. Its id links
  // ITER_INIT to ITER_NEXT.
  uint32_t iterator = yl_ir_add_iterator(&context_.builder, function_id_);
  YLIrInstruction* init = append(YL_IR_OP_ITER_INIT, statement);
  // Null means append has already reported the problem. The fields are set here by hand because
  // append_value has no way to set logical_value.
  if (init != nullptr) {
    init->a = iterator;
    init->b = source;
    init->logical_value = pairs;
  }
  uint32_t next_block = new_block("foreach.next");
  uint32_t body = new_block("foreach.body");
  uint32_t after = new_block("foreach.after");
  jump(statement, next_block);

  current_block_ = next_block;
  YLIrInstruction* next = append(YL_IR_OP_ITER_NEXT, statement);
  uint32_t has_item = YL_IR_NONE;
  // The instruction names the variable slots in b and c, and its own result is the condition of
  // the branch below. With a single variable, c stays YL_IR_NONE.
  if (next != nullptr) {
    next->a = iterator;
    next->b = first;
    next->c = second;
    next->logical_value = pairs;
    has_item = next->result;
  }
  append_effect(YL_IR_OP_BRANCH, statement, has_item, body, after);

  current_block_ = body;
  // LOOP goes to the block with ITER_NEXT. ITER_INIT lies in front of that block, so continuing
  // does not start the iteration over.
  lower_loop_body(statement->children[count - 1], after, next_block);
  jump_unless_terminated(statement, next_block);
  current_block_ = after;
}

void FunctionLowering::lower_while(const YLAstNode* statement) {
  if (statement->child_count != 2) {
    report(context_, statement, "YLI4009", "malformed DO WHILE statement");
    return;
  }
  uint32_t condition_block = new_block("while.condition");
  uint32_t body = new_block("while.body");
  uint32_t after = new_block("while.after");
  jump(statement, condition_block);

  // The condition has its own block so that it is evaluated again before every pass. Both the end
  // of the body and LOOP come back here.
  current_block_ = condition_block;
  uint32_t condition = lower_expression(statement->children[0]);
  uint32_t checked = append_value(YL_IR_OP_REQUIRE_LOGICAL, statement, condition, YL_IR_NONE, YL_IR_NONE,
                                  "DO WHILE condition");
  append_effect(YL_IR_OP_BRANCH, statement, checked, body, after);

  current_block_ = body;
  lower_loop_body(statement->children[1], after, condition_block);
  jump_unless_terminated(statement, condition_block);
  current_block_ = after;
}

// The body, the CATCH and the FINALLY each get a block, and TRY_ENTER ties them together. Normal
// ends of the body and the CATCH go out through TRY_LEAVE, and current_block_ ends up at the block
// after the statement.
void FunctionLowering::lower_try(const YLAstNode* statement) {
  if (statement->child_count < 1) {
    report(context_, statement, "YLI4012", "malformed TRY statement");
    return;
  }
  // The search starts at 1 because child 0 is the protected body.
  const YLAstNode* catch_node = last_child_of_kind(statement, 1, YL_AST_CATCH);
  const YLAstNode* finally_node = last_child_of_kind(statement, 1, YL_AST_FINALLY);
  uint32_t body = new_block("try.body");
  uint32_t catch_block = catch_node != nullptr ? new_block("try.catch") : YL_IR_NONE;
  uint32_t finally_block = finally_node != nullptr ? new_block("try.finally") : YL_IR_NONE;
  uint32_t after = new_block("try.after");
  // An absent clause is passed as YL_IR_NONE. The instruction goes into the block before the body,
  // followed by the jump into it.
  append_effect(YL_IR_OP_TRY_ENTER, statement, catch_block, finally_block, after);
  jump(statement, body);

  const size_t outer_depth = handler_depth_;
  // The raised depth holds for the body, the CATCH and the FINALLY alike. A loop opened inside any
  // of them records it, while a loop around the statement has recorded a smaller one.
  handler_depth_ = outer_depth + 1;
  current_block_ = body;
  lower_block(statement->children[0]);
  // A plain jump would not say which handlers stay open. TRY_LEAVE names both the target and the
  // depth to return to, so an outermost TRY leaves with depth 0.
  if (!terminated()) append_effect(YL_IR_OP_TRY_LEAVE, statement, after, depth_operand(outer_depth));
  if (catch_node != nullptr) {
    current_block_ = catch_block;
    // A CATCH without a variable name binds nothing.
    if (has_text(catch_node)) append_effect(YL_IR_OP_CATCH_BIND, catch_node, slot_named(catch_node->text));
    lower_block(child_at(catch_node, 0));
    if (!terminated()) append_effect(YL_IR_OP_TRY_LEAVE, catch_node, after, depth_operand(outer_depth));
  }
  if (finally_node != nullptr) {
    current_block_ = finally_block;
    lower_block(child_at(finally_node, 0));
    // Unlike TRY_LEAVE, this instruction carries no target operand.
    if (!terminated()) append_effect(YL_IR_OP_FINALLY_END, finally_node);
  }
  handler_depth_ = outer_depth;
  current_block_ = after;
}

void FunctionLowering::lower_exit_or_loop(const YLAstNode* statement, bool is_exit) {
  if (loops_.empty()) {
    report(context_, statement, "YLI4013", "%s appears outside a loop", is_exit ? "EXIT/BREAK" : "LOOP");
    return;
  }
  const LoopTarget& loop = loops_.back();
  uint32_t target = is_exit ? loop.exit_block : loop.continue_block;
  // Leaving a loop may cross TRY levels opened inside it. With the loop at depth 0 and EXIT inside
  // two nested TRY bodies, 0 < 2 holds and TRY_LEAVE returns to depth 0. If the loop itself lies
  // inside a TRY, both depths are 1 and a plain jump is enough.
  if (loop.handler_depth < handler_depth_) {
    append_effect(YL_IR_OP_TRY_LEAVE, statement, target, depth_operand(loop.handler_depth));
  } else {
    jump(statement, target);
  }
}

}  // namespace qarvi_lowering
