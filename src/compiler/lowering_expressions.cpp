/* IR lowering of expressions: operators (AND and OR short-circuit), literals, names, calls with their
 * resolution order, containers, member access, NEW and code blocks as closures over captured slots. */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compiler/lowering_internal.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"

namespace qarvi_lowering {

namespace {

// Matches both spellings of an operator without regard to ASCII case, so "and" and ".And." both
// count as AND. A node without text matches neither, and lower_expression then sends it to
// lower_binary.
bool is_operator(const YLAstNode* node, const char* word, const char* dotted) {
  return node->text != nullptr && (yl_ascii_iequal(node->text, word) || yl_ascii_iequal(node->text, dotted));
}

// The length must exceed 1 so that a lone quote character is not taken as both its own opening and
// closing quote. decode_string relies on this, because it steps over the first and last characters
// unconditionally.
bool is_quoted(const char* text, size_t length) {
  return length > 1 && (text[0] == '"' || text[0] == '\'') && text[length - 1] == text[0];
}

// Decodes the inside of a quoted literal; false for "\0" and for a backslash with nothing after it.
bool decode_string(const char* text, size_t length, std::string* out) {
  // `end` is the closing quote, so the loop sees only what lies between the quotes; an empty
  // literal leaves `out` empty and succeeds.
  const char* end = text + length - 1;
  for (const char* p = text + 1; p < end; ++p) {
    if (*p != '\\') {
      out->push_back(*p);
      continue;
    }
    // The step past the backslash is compared with `end` first, otherwise the closing quote would
    // be read as the escaped character. On failure `out` may already hold the characters decoded
    // so far, so a caller must not use it.
    if (++p == end || *p == '0') return false;
    switch (*p) {
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      default:
        out->push_back(*p);  // quotes, the backslash and any other character stand for themselves
    }
  }
  return true;
}

bool is_one_of(const char* text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (yl_ascii_iequal(text, word)) return true;
  }
  return false;
}

// Accepts the text only when strtod consumes all of it and the result is finite: "1e3" gives 1000,
// while "1.5x" stops at the x and "1e999" is out of range.
bool parse_number(const char* text, double* out) {
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE from an
  // earlier call would reject a good literal.
  errno = 0;
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0' && errno != ERANGE && std::isfinite(*out);
}

// Base 10 is fixed, so a leading zero does not switch to octal: "010" is 10. The largest value
// accepted is 9223372036854775807; one more sets ERANGE and returns false. `*out` is written even
// on failure, so the return value has to be tested first.
bool parse_integer(const char* text, int64_t* out) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  *out = value;
  return end != text && *end == '\0' && errno != ERANGE;
}

// True when a call by this name goes to a module routine or an imported routine, which call resolution
// tries before any variable of the name.
bool calls_routine(const Context& context, const char* name) {
  // This must stay in step with the first two lookups in lower_named_call. If the two disagreed, a
  // block could call through a variable it never captured, or capture one it does not call.
  // Imported classes and globals do not count as routines here, just as they are passed over
  // there.
  if (context.routines.count(routine_key(name)) != 0) return true;
  YLSemanticImport import{};
  return yl_semantic_find_import(context.model, name, &import, nullptr) &&
         import.kind != YL_MODULE_SYMBOL_CLASS && import.kind != YL_MODULE_SYMBOL_GLOBAL;
}

// Names hidden from capture inside nested code blocks (their parameters), innermost last.
class CaptureWalk {
 public:
  CaptureWalk(const Context& context, const YLIrFunction* function)
      : context_(context), function_(function) {}

  // Visits the tree depth first in child order, which gives the captures their order of first use.
  // A code block takes its own path because its leading children are parameters, not uses of
  // variables.
  void walk(const YLAstNode* node) {
    if (node == nullptr) return;
    if (node->kind == YL_AST_CODE_BLOCK) return walk_code_block(node);
    if (node->kind == YL_AST_IDENTIFIER && node->text != nullptr && !hidden(node->text)) capture(node->text);
    // f(x) inside a block calls the enclosing variable f when no routine has that name.
    if (node->kind == YL_AST_CALL && has_text(node) && !hidden(node->text) &&
        !calls_routine(context_, node->text)) {
      capture(node->text);
    }
    // The children are walked after a capture as well, so the arguments of a call are searched
    // along with its name.
    for (uint64_t i = 0; i < node->child_count; ++i) walk(node->children[i]);
  }

  std::vector<Capture> captures;

 private:
  // Nested blocks are searched too, so a variable used only by an inner block is also captured by
  // the block around it. When the inner block is lowered later, its enclosing function is that
  // outer closure, and the variable has to be among its slots to be found.
  void walk_code_block(const YLAstNode* block) {
    size_t outer = hidden_.size();
    // All children but the last are parameters and the last is the body. Writing the bound as i +
    // 1 keeps it correct for a block with no children, where child_count - 1 would wrap around in
    // unsigned arithmetic.
    for (uint64_t i = 0; i + 1 < block->child_count; ++i) {
      if (has_text(block->children[i])) hidden_.push_back(block->children[i]->text);
    }
    if (block->child_count > 0) walk(block->children[block->child_count - 1]);
    // Drops the names this block added, so its parameters do not hide variables in the code that
    // follows it.
    hidden_.resize(outer);
  }

  bool hidden(const char* name) const {
    for (const char* entry : hidden_) {
      if (yl_ascii_iequal(entry, name)) return true;
    }
    return false;
  }

  void capture(const char* name) {
    // A name without a slot in the enclosing function, such as a global, is not captured.
    uint32_t slot = find_slot(function_, name);
    if (slot == YL_IR_NONE) return;
    // Duplicates are compared by slot id rather than by name, so two uses that differ only in
    // letter case give one capture. The stored name is the slot's own spelling, not that of the
    // use.
    for (const Capture& existing : captures) {
      if (existing.outer_slot == slot) return;
    }
    captures.push_back(Capture{function_->slots[slot].name, slot});
  }

  const Context& context_;
  const YLIrFunction* function_;
  std::vector<const char*> hidden_;
};

}  // namespace

// The walk starts at the code block itself, so its own parameters hide outer variables too.
std::vector<Capture> collect_captures(const Context& context, const YLIrFunction* function,
                                      const YLAstNode* block) {
  CaptureWalk walk(context, function);
  walk.walk(block);
  // A member of a local object is not moved implicitly on return, so without std::move the vector
  // would be copied.
  return std::move(walk.captures);
}

// Dispatches on the node kind and returns the id of the value produced, or YL_IR_NONE when there
// is none. Instructions go to current_block_, which may be a different block on return because AND
// and OR create new ones; a caller must not assume it is still in the block it started in.
uint32_t FunctionLowering::lower_expression(const YLAstNode* expression) {
  // A missing node or a terminated block gives YL_IR_NONE without a diagnostic, and the subtree is
  // not visited, so errors inside it are not reported either.
  if (expression == nullptr || terminated()) return YL_IR_NONE;
  switch (expression->kind) {
    case YL_AST_BINARY:
      if (is_operator(expression, "AND", ".AND.")) return lower_short_circuit(expression, true);
      if (is_operator(expression, "OR", ".OR.")) return lower_short_circuit(expression, false);
      return lower_binary(expression);
    case YL_AST_UNARY: {
      if (expression->child_count != 1) return malformed_expression(expression);
      uint32_t operand = lower_expression(expression->children[0]);
      return append_value(YL_IR_OP_UNARY, expression, operand, YL_IR_NONE, YL_IR_NONE, expression->text);
    }
    case YL_AST_AWAIT: {
      if (expression->child_count != 1) {
        report(context_, expression, "YLI4018", "malformed AWAIT expression");
        return YL_IR_NONE;
      }
      uint32_t task = lower_expression(expression->children[0]);
      return append_value(YL_IR_OP_AWAIT, expression, task);
    }
    case YL_AST_LITERAL:
      return lower_literal(expression);
    case YL_AST_IDENTIFIER:
      return lower_identifier(expression);
    case YL_AST_CALL:
      return lower_call(expression);
    case YL_AST_GROUPING:
      // An empty grouping has the value null.
      if (expression->child_count == 0) return append_value(YL_IR_OP_CONST_NULL, expression);
      return lower_expression(expression->children[0]);
    case YL_AST_ARRAY:
      return lower_list(expression, YL_IR_OP_MAKE_ARRAY);
    case YL_AST_MAP:
      return lower_map(expression);
    case YL_AST_INDEX: {
      if (expression->child_count != 2) return malformed_expression(expression);
      // The target is lowered before the index, so its instructions come first and the program
      // evaluates it first.
      uint32_t target = lower_expression(expression->children[0]);
      uint32_t index = lower_expression(expression->children[1]);
      return append_value(YL_IR_OP_INDEX_GET, expression, target, index);
    }
    case YL_AST_MEMBER: {
      if (expression->child_count != 1) return malformed_expression(expression);
      uint32_t target = lower_expression(expression->children[0]);
      return append_value(YL_IR_OP_MEMBER_GET, expression, target, YL_IR_NONE, YL_IR_NONE,
                          expression->text != nullptr ? expression->text : "");
    }
    case YL_AST_NEW:
      return lower_new(expression);
    case YL_AST_CODE_BLOCK:
      return lower_closure(expression);
    default:
      return malformed_expression(expression);
  }
}

// Reports the node and returns YL_IR_NONE, so callers can return its result directly and lowering
// goes on to find further errors.
uint32_t FunctionLowering::malformed_expression(const YLAstNode* expression) {
  report(context_, expression, "YLI4006", "AST node %s is not a lowerable expression",
         yl_ast_type_name(expression->kind));
  return YL_IR_NONE;
}

// Gives one entry per child from `first_child` on, in source order. A child that fails leaves
// YL_IR_NONE in its place, so later values keep their positions.
std::vector<uint32_t> FunctionLowering::lower_all(const YLAstNode* node, uint64_t first_child) {
  std::vector<uint32_t> values;
  for (uint64_t i = first_child; i < node->child_count; ++i)
    values.push_back(lower_expression(node->children[i]));
  return values;
}

uint32_t FunctionLowering::lower_binary(const YLAstNode* expression) {
  if (expression->child_count != 2) return malformed_expression(expression);
  // The operands are lowered in separate statements because each call appends instructions and C++
  // does not fix the order in which function arguments are evaluated. Nesting both calls in
  // append_value could swap left and right in the generated code.
  uint32_t left = lower_expression(expression->children[0]);
  uint32_t right = lower_expression(expression->children[1]);
  return append_value(YL_IR_OP_BINARY, expression, left, right, YL_IR_NONE, expression->text);
}

// AND stores false and OR stores true without evaluating the right operand; both operands must be
// LOGICAL. The result flows through a LOGICAL temporary into the merge block.
uint32_t FunctionLowering::lower_short_circuit(const YLAstNode* expression, bool is_and) {
  if (expression->child_count != 2) return malformed_expression(expression);
  // Both paths write this one slot and the merge block reads it, so the result does not depend on
  // which path ran.
  uint32_t temporary = new_temporary(expression, "LOGICAL");
  uint32_t left = lower_expression(expression->children[0]);
  // The check comes before the branch, so a left operand of the wrong type is caught even when the
  // right one would be skipped.
  uint32_t checked_left = append_value(YL_IR_OP_REQUIRE_LOGICAL, expression, left, YL_IR_NONE, YL_IR_NONE,
                                       is_and ? "AND left operand" : "OR left operand");
  uint32_t rhs = new_block(is_and ? "and.rhs" : "or.rhs");
  uint32_t shortcut = new_block(is_and ? "and.short" : "or.short");
  uint32_t merge = new_block(is_and ? "and.merge" : "or.merge");
  if (is_and) {
    // The first target is taken when the left operand is true and the second when it is false. For
    // AND, true leads to the right operand and false to the shortcut; OR swaps the two.
    append_effect(YL_IR_OP_BRANCH, expression, checked_left, rhs, shortcut);
  } else {
    append_effect(YL_IR_OP_BRANCH, expression, checked_left, shortcut, rhs);
  }

  current_block_ = shortcut;
  YLIrInstruction* constant = append(YL_IR_OP_CONST_LOGICAL, expression);
  uint32_t known = YL_IR_NONE;
  if (constant != nullptr) {
    // The shortcut's value equals the left operand that led there. With AND it is reached on false
    // and !is_and is false; with OR it is reached on true and !is_and is true.
    constant->logical_value = !is_and;
    known = constant->result;
  }
  append_effect(YL_IR_OP_STORE_SLOT, expression, temporary, known);
  jump(expression, merge);

  current_block_ = rhs;
  // Lowering the right operand may itself move current_block_, for instance to the merge block of
  // a nested AND. The store and the jump below therefore go to whatever block is current by then,
  // which need not be `rhs`.
  uint32_t right = lower_expression(expression->children[1]);
  uint32_t checked_right = append_value(YL_IR_OP_REQUIRE_LOGICAL, expression, right, YL_IR_NONE, YL_IR_NONE,
                                        is_and ? "AND right operand" : "OR right operand");
  append_effect(YL_IR_OP_STORE_SLOT, expression, temporary, checked_right);
  jump(expression, merge);

  // Whatever the caller appends next lands in the merge block, where both paths meet again.
  current_block_ = merge;
  return append_value(YL_IR_OP_LOAD_SLOT, expression, temporary);
}

uint32_t FunctionLowering::constant_integer(const YLAstNode* node, int64_t value) {
  YLIrInstruction* instruction = append(YL_IR_OP_CONST_INTEGER, node);
  if (instruction == nullptr) return YL_IR_NONE;
  instruction->integer_value = value;
  return instruction->result;
}

// Classifies the literal by its text alone, and the order of the tests matters. Quoted text goes
// first, so a quoted 1.5 stays a string. The logical and null words must precede the search for
// '.', 'e' or 'E', since ".T.", "TRUE" and ".NULL." all contain one of these and would be reported
// as bad numbers. Missing or empty text falls through to the integer case and is reported there.
uint32_t FunctionLowering::lower_literal(const YLAstNode* expression) {
  const char* text = expression->text != nullptr ? expression->text : "";
  size_t length = std::strlen(text);
  if (is_quoted(text, length)) {
    std::string decoded;
    if (!decode_string(text, length, &decoded)) {
      report(context_, expression, "YLI4003", "cannot decode string literal while lowering IR");
      return YL_IR_NONE;
    }
    return append_value(YL_IR_OP_CONST_STRING, expression, YL_IR_NONE, YL_IR_NONE, YL_IR_NONE,
                        decoded.c_str());
  }
  bool is_true = is_one_of(text, {".T.", "TRUE"});
  if (is_true || is_one_of(text, {".F.", "FALSE"})) {
    YLIrInstruction* instruction = append(YL_IR_OP_CONST_LOGICAL, expression);
    if (instruction == nullptr) return YL_IR_NONE;
    instruction->logical_value = is_true;
    return instruction->result;
  }
  if (is_one_of(text, {"NULL", "NIL", ".NULL.", ".NIL."}))
    return append_value(YL_IR_OP_CONST_NULL, expression);
  // The suffix is tested before the decimal point so that "12.50m" becomes the decimal text
  // "12.50" and does not pass through a double, which could lose its exact digits and its trailing
  // zero. The length test keeps empty text from being indexed at -1.
  if (length > 0 && (text[length - 1] == 'M' || text[length - 1] == 'm')) {
    std::string digits(text, length - 1);
    return append_value(YL_IR_OP_CONST_DECIMAL, expression, YL_IR_NONE, YL_IR_NONE, YL_IR_NONE,
                        digits.c_str());
  }
  // A point or an exponent makes the literal a NUMBER, so "1.0" and "1e3" are floating point
  // although their values are whole; "42" goes on to the integer case.
  if (std::strpbrk(text, ".eE") != nullptr) {
    double number = 0;
    if (!parse_number(text, &number)) {
      report(context_, expression, "YLI4003", "invalid NUMBER literal '%s'", text);
      return YL_IR_NONE;
    }
    YLIrInstruction* instruction = append(YL_IR_OP_CONST_NUMBER, expression);
    if (instruction == nullptr) return YL_IR_NONE;
    instruction->number_value = number;
    return instruction->result;
  }
  int64_t integer = 0;
  if (!parse_integer(text, &integer)) {
    report(context_, expression, "YLI4003", "invalid INTEGER literal '%s'", text);
    return YL_IR_NONE;
  }
  return constant_integer(expression, integer);
}

// Resolves a name as a slot of this function first, then as a module global, then as a property of
// the receiver. A local or parameter therefore hides a global or property of the same name.
uint32_t FunctionLowering::lower_identifier(const YLAstNode* expression) {
  uint32_t slot = slot_named(expression->text);
  if (slot != YL_IR_NONE) return append_value(YL_IR_OP_LOAD_SLOT, expression, slot);
  if (has_global(context_.module(), expression->text)) {
    return append_value(YL_IR_OP_LOAD_GLOBAL, expression, YL_IR_NONE, YL_IR_NONE, YL_IR_NONE,
                        expression->text);
  }
  if (is_receiver_property(expression->text)) {
    // A bare property name becomes two instructions: the receiver is loaded from its slot and the
    // member is then read from it.
    uint32_t receiver =
        append_value(YL_IR_OP_LOAD_SLOT, expression, context_.function(function_id_)->receiver_slot);
    return append_value(YL_IR_OP_MEMBER_GET, expression, receiver, YL_IR_NONE, YL_IR_NONE, expression->text);
  }
  report(context_, expression, "YLI4004", "identifier '%s' has no IR slot or global binding",
         has_text(expression) ? expression->text : "<unnamed>");
  return YL_IR_NONE;
}

// Inside a method or property initializer a bare name may be a property of the receiver's class or
// of one of its bases, as the analysis resolves it; it is read and written through the receiver.
bool FunctionLowering::is_receiver_property(const char* name) const {
  const YLIrFunction* function = context_.function(function_id_);
  if (name == nullptr || function->receiver_slot == YL_IR_NONE) return false;
  const YLIrModule* module = context_.module();
  const YLIrClass* klass = yl_ir_find_class(module, function->owner_class);
  // The step count bounds the walk up the base classes. A chain without repeats has at most
  // class_count classes, so the limit does not cut a valid one short, but it ends the loop when
  // classes name each other as base.
  for (uint64_t steps = 0; klass != nullptr && steps <= module->class_count; ++steps) {
    for (uint64_t i = 0; i < klass->property_count; ++i) {
      if (yl_ascii_iequal(klass->properties[i].name, name)) return true;
    }
    // An empty base name ends the chain, and so does a base that is not found in this module;
    // properties of such a base are not seen here.
    klass = klass->base_name[0] != '\0' ? yl_ir_find_class(module, klass->base_name) : nullptr;
  }
  return false;
}

uint32_t FunctionLowering::lower_call(const YLAstNode* expression) {
  // When the call node carries a name, all its children are arguments. Without one, child 0 is the
  // callee and the arguments start at child 1. In both forms the arguments are lowered before the
  // target is resolved, so errors in them are reported even if the target is unknown.
  if (has_text(expression)) return lower_named_call(expression, lower_all(expression, 0));
  if (expression->child_count == 0) {
    report(context_, expression, "YLI4005", "call expression has no target");
    return YL_IR_NONE;
  }
  // The arguments are evaluated before the receiver or the callee.
  std::vector<uint32_t> arguments = lower_all(expression, 1);
  const YLAstNode* callee = expression->children[0];
  // A member callee is turned into a method call on its receiver. Sending it through
  // lower_expression would instead read the member as a value and call that.
  if (callee != nullptr && callee->kind == YL_AST_MEMBER && callee->child_count == 1) {
    uint32_t receiver = lower_expression(callee->children[0]);
    return append_with_operands(YL_IR_OP_CALL_METHOD, expression, receiver,
                                callee->text != nullptr ? callee->text : "", arguments);
  }
  uint32_t target = lower_expression(callee);
  return append_with_operands(YL_IR_OP_CALL_DYNAMIC, expression, target, nullptr, arguments);
}

// Resolution order: module routine, imported routine, slot, global, built-in.
uint32_t FunctionLowering::lower_named_call(const YLAstNode* expression,
                                            const std::vector<uint32_t>& arguments) {
  const char* name = expression->text;
  auto found = context_.routines.find(routine_key(name));
  if (found != context_.routines.end()) {
    const YLIrFunction* routine = context_.function(found->second);
    // The routine's flag picks the opcode, so an async routine is called differently although the
    // call looks the same in the source.
    uint32_t opcode =
        (routine->flags & YL_IR_FUNCTION_FLAG_ASYNC) != 0 ? YL_IR_OP_CALL_ASYNC_DIRECT : YL_IR_OP_CALL_DIRECT;
    return append_with_operands(opcode, expression, routine->id, nullptr, arguments);
  }
  YLSemanticImport import{};
  size_t index = 0;
  // An imported class or global is passed over here, so the search goes on to slots, globals and
  // built-ins.
  if (yl_semantic_find_import(context_.model, name, &import, &index) &&
      import.kind != YL_MODULE_SYMBOL_CLASS && import.kind != YL_MODULE_SYMBOL_GLOBAL) {
    // An index too large for 32 bits becomes YL_IR_NONE. A plain cast would wrap it, turning
    // 4294967296 into 0 and naming a different import.
    uint32_t import_id = index < YL_IR_NONE ? static_cast<uint32_t>(index) : YL_IR_NONE;
    uint32_t result = append_with_operands(YL_IR_OP_CALL_IMPORT, expression, import_id, name, arguments);
    // append_with_operands returns a result id, not the instruction, so the call is found again as
    // the last instruction of the current block. That holds only when a result came back and
    // nothing has been appended since, so no other append may be placed in between.
    if (result != YL_IR_NONE) {
      YLIrBlock& block = context_.function(function_id_)->blocks[current_block_];
      block.instructions[block.instruction_count - 1].text2 =
          yl_xstrdup(yl_module_symbol_kind_name(import.kind));
    }
    return result;
  }
  uint32_t slot = slot_named(name);
  if (slot != YL_IR_NONE) {
    // A variable is called through its value. The load comes after the arguments, so it sees any
    // assignment made while they were evaluated.
    uint32_t callee = append_value(YL_IR_OP_LOAD_SLOT, expression, slot);
    return append_with_operands(YL_IR_OP_CALL_DYNAMIC, expression, callee, nullptr, arguments);
  }
  if (has_global(context_.module(), name)) {
    uint32_t callee =
        append_value(YL_IR_OP_LOAD_GLOBAL, expression, YL_IR_NONE, YL_IR_NONE, YL_IR_NONE, name);
    return append_with_operands(YL_IR_OP_CALL_DYNAMIC, expression, callee, nullptr, arguments);
  }
  // An id of 0 means there is no such built-in. Since this test is last, a routine, variable or
  // global of the same name takes precedence over the built-in.
  if (yl_builtin_id_for_name(name) != 0) {
    return append_with_operands(YL_IR_OP_CALL_BUILTIN, expression, YL_IR_NONE, name, arguments);
  }
  report(context_, expression, "YLI4005", "cannot resolve call target '%s'", name);
  return YL_IR_NONE;
}

uint32_t FunctionLowering::lower_list(const YLAstNode* expression, uint32_t opcode) {
  return append_with_operands(opcode, expression, YL_IR_NONE, nullptr, lower_all(expression, 0));
}

// Flattens the entries into one operand list of alternating keys and values: two entries give key,
// value, key, value.
uint32_t FunctionLowering::lower_map(const YLAstNode* expression) {
  std::vector<uint32_t> keys_and_values;
  for (uint64_t i = 0; i < expression->child_count; ++i) {
    const YLAstNode* entry = expression->children[i];
    if (entry == nullptr || entry->kind != YL_AST_MAP_ENTRY || entry->child_count != 2) {
      // A bad entry is left out as a whole, key and value together, so the pairs after it stay
      // aligned.
      if (entry != nullptr) malformed_expression(entry);
      continue;
    }
    keys_and_values.push_back(lower_expression(entry->children[0]));
    keys_and_values.push_back(lower_expression(entry->children[1]));
  }
  return append_with_operands(YL_IR_OP_MAKE_MAP, expression, YL_IR_NONE, nullptr, keys_and_values);
}

// The arguments are lowered before the class is looked up. A class of this module wins over an
// imported class of the same name.
uint32_t FunctionLowering::lower_new(const YLAstNode* expression) {
  std::vector<uint32_t> arguments = lower_all(expression, 0);
  const char* name = expression->text != nullptr ? expression->text : "";
  if (const YLIrClass* klass = yl_ir_find_class(context_.module(), name)) {
    return append_with_operands(YL_IR_OP_NEW_OBJECT, expression, klass->id, name, arguments);
  }
  YLSemanticImport import{};
  size_t index = 0;
  if (yl_semantic_find_import(context_.model, name, &import, &index) &&
      import.kind == YL_MODULE_SYMBOL_CLASS) {
    uint32_t import_id = index < YL_IR_NONE ? static_cast<uint32_t>(index) : YL_IR_NONE;
    return append_with_operands(YL_IR_OP_NEW_IMPORT_OBJECT, expression, import_id, name, arguments);
  }
  // Neither a module class nor an imported one: the verifier reports the missing class.
  return append_with_operands(YL_IR_OP_NEW_OBJECT, expression, YL_IR_NONE, name, arguments);
}

// A code block becomes a closure function lowered later; make.closure hands it the cells of the
// captured slots of this function.
uint32_t FunctionLowering::lower_closure(const YLAstNode* expression) {
  const YLIrFunction* enclosing = context_.function(function_id_);
  // Captures are collected while `enclosing` is still valid, since yl_ir_add_function below may
  // move the record. For the same reason the names needed from it are copied into local buffers
  // first, and it must not be used after that call.
  std::vector<Capture> captures = collect_captures(context_, enclosing, expression);
  char name[128];
  std::snprintf(name, sizeof name, "$closure%zu", context_.closure_counter++);
  char qualified[256];
  // The name is prefixed with that of the enclosing function, so the first closure of a function F
  // becomes F.$closure0 and one nested in it F.$closure0.$closure1. A result longer than 255 bytes
  // is cut.
  std::snprintf(qualified, sizeof qualified, "%s.%s", enclosing->qualified_name, name);
  std::string owner(enclosing->owner_class);  // adding a function may move the enclosing record

  // Sets the builder's span before the function is added, so that it is at the code block and not
  // at whatever was lowered last.
  move_span_to(context_, expression);
  uint32_t closure = yl_ir_add_function(&context_.builder, YL_IR_FUNCTION_KIND_CLOSURE, name, "ANY");
  YLIrFunction* function = context_.function(closure);
  // The record owns its strings, so the old one is released before the new copy is stored.
  std::free(function->qualified_name);
  function->qualified_name = yl_xstrdup(qualified);
  std::free(function->owner_class);
  // The closure keeps the owner class of the function around it.
  function->owner_class = yl_xstrdup(owner.c_str());

  // Built before `captures` is moved into the pending record, which leaves the local vector
  // unusable. Both lists have the same order, so operand i of the make.closure instruction belongs
  // to capture i of the pending body.
  std::vector<uint32_t> outer_slots;
  for (const Capture& capture : captures) outer_slots.push_back(capture.outer_slot);
  const YLAstNode* body =
      expression->child_count > 0 ? expression->children[expression->child_count - 1] : nullptr;
  // Only the record is queued here; the body is not lowered now, so this function's current block
  // stays as it was. The push may reallocate `pending`, so references to its elements do not
  // survive it, whereas an index such as pending_index_ does.
  context_.pending.push_back(
      PendingBody{BodyKind::CodeBlock, expression, body, closure, std::move(captures)});
  return append_with_operands(YL_IR_OP_MAKE_CLOSURE, expression, closure, nullptr, outer_slots);
}

}  // namespace qarvi_lowering
