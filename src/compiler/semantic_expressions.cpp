// Semantic analysis of expressions: static types, constant folding and call checks.
#include <cmath>
#include <cstdlib>
#include <string>

#include "compiler/semantic_internal.h"

namespace qarvi::semantic {

namespace {

// The type and the constant kind are set together, because folding further up tests the constant
// and not just the type. `truth` is the value that the enclosing NOT, AND, OR or equality reads.
ExprInfo logical_constant(bool truth) {
  ExprInfo info = ExprInfo::of(YL_TYPE_LOGICAL);
  info.constant = ConstantKind::kLogical;
  info.truth = truth;
  return info;
}

// The value is held as a double whatever `type` says, so constants of type INTEGER and NUMBER can
// be folded and compared with each other directly.
ExprInfo numeric_constant(YLTypeKind type, double number) {
  ExprInfo info = ExprInfo::of(type);
  info.constant = ConstantKind::kNumeric;
  info.number = number;
  return info;
}

// Compares against the ASCII digits, so the answer does not depend on the locale or on whether
// char is signed.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// True when the whole text is an optionally signed decimal number (digits with an optional fraction);
// `has_point` tells whether it has a fraction part.
bool reads_as_decimal_number(std::string_view text, bool* has_point) {
  // One digit on either side of the point is enough: "12." and ".5" both pass, with `has_point`
  // true. An exponent is not read, so "1e3" stops at the 'e' and fails.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) ++digits;
  *has_point = false;
  if (i < text.size() && text[i] == '.') {
    *has_point = true;
    for (++i; i < text.size() && is_digit(text[i]); ++i) ++digits;
  }
  // The digit count rejects "", "+" and ".", while the position test rejects trailing characters
  // such as those in "12x".
  return digits > 0 && i == text.size();
}

// The length test keeps a lone quote character from serving as both its own opening and closing
// quote.
bool is_quoted(std::string_view text) {
  return text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front();
}

// Logical words, null words and plain numbers come back as constants that enclosing operators can
// fold. Strings and m-suffixed decimals carry only a type, so comparing two equal string literals
// gives a plain LOGICAL, not a constant true.
ExprInfo analyze_literal(const YLAstNode* node) {
  std::string_view text = node_text(node);
  if (is_quoted(text)) return ExprInfo::of(YL_TYPE_STRING);
  if (iequal(text, ".T.") || iequal(text, "TRUE")) return logical_constant(true);
  if (iequal(text, ".F.") || iequal(text, "FALSE")) return logical_constant(false);
  if (iequal(text, "NULL") || iequal(text, "NIL") || iequal(text, ".NULL.") || iequal(text, ".NIL.")) {
    ExprInfo info = ExprInfo::of(YL_TYPE_NULL);
    info.constant = ConstantKind::kNull;
    return info;
  }
  if (text == "<error>") return ExprInfo::of(YL_TYPE_ERROR);
  // Only the last character decides here; the text before the suffix is not checked. A lone "m" is
  // too short and falls through to ANY.
  if (text.size() >= 2 && (text.back() == 'm' || text.back() == 'M')) return ExprInfo::of(YL_TYPE_DECIMAL);
  bool has_point = false;
  if (reads_as_decimal_number(text, &has_point)) {
    // strtod needs a terminated string, which a string_view does not promise, hence the copy. "1"
    // becomes an INTEGER constant and "1.0" a NUMBER constant, both with the value 1.
    double value = std::strtod(std::string(text).c_str(), nullptr);
    return numeric_constant(has_point ? YL_TYPE_NUMBER : YL_TYPE_INTEGER, value);
  }
  return ExprInfo::of(YL_TYPE_ANY);
}

// Marks the symbol as used and returns its type without a constant, so folding stops at variables:
// `5 / x` is not reported as a division by zero whatever x was given before.
ExprInfo analyze_identifier(Analyzer& a, const YLAstNode* node) {
  std::string_view name = node_text(node);
  if (YLSemanticSymbol* symbol = lookup_symbol(a.scope, name)) {
    symbol->used = true;
    return ExprInfo::of(symbol->type);
  }
  if (auto suggestion = suggest_symbol(a.scope, name)) {
    a.error(node, text_span(node), "YL2003", "undefined variable '%s'; did you mean '%s'?", node_cstr(node),
            suggestion->c_str());
  } else {
    a.error(node, text_span(node), "YL2003", "undefined variable '%s'", node_cstr(node));
  }
  return ExprInfo::of(YL_TYPE_ERROR);
}

bool is_word(std::string_view text, std::string_view word, std::string_view dotted) {
  return iequal(text, word) || iequal(text, dotted);
}

bool is_open_or_logical(YLTypeKind type) {
  return is_open_type(type) || type == YL_TYPE_LOGICAL;
}
bool is_open_or_numeric(YLTypeKind type) {
  return is_open_type(type) || is_numeric_type(type);
}

// Folding needs both sides to be constant, even where one side would decide the result: `.F. AND
// x` stays a plain LOGICAL. Both operands were already analysed by analyze_binary, so errors on
// the right are reported whatever the left is.
ExprInfo analyze_logical_operator(Analyzer& a, const YLAstNode* node, const ExprInfo& left,
                                  const ExprInfo& right, bool is_and) {
  if (!is_open_or_logical(left.type) || !is_open_or_logical(right.type)) {
    a.error(node, text_span(node), "YL2008", "operator %s requires LOGICAL operands but received %s and %s",
            node_cstr(node), yl_type_name(left.type), yl_type_name(right.type));
    return ExprInfo::of(YL_TYPE_ERROR);
  }
  if (left.is_logical_constant() && right.is_logical_constant()) {
    return logical_constant(is_and ? left.truth && right.truth : left.truth || right.truth);
  }
  return ExprInfo::of(YL_TYPE_LOGICAL);
}

// Makes no type check of its own, so operands of different types compare to LOGICAL without an
// error. The one pair that never arrives is DECIMAL with NUMBER, which analyze_binary rejects
// first.
ExprInfo analyze_equality(std::string_view op, const ExprInfo& left, const ExprInfo& right) {
  bool negate = op == "!=" || op == "<>" || op == "#";
  if (left.is_numeric_constant() && right.is_numeric_constant()) {
    // `negate` flips the outcome for the inequality spellings: `2 # 3` gives false != true, which
    // is true. Since only numbers are compared, `1 = 1.0` folds to true.
    return logical_constant((left.number == right.number) != negate);
  }
  if (left.is_logical_constant() && right.is_logical_constant()) {
    return logical_constant((left.truth == right.truth) != negate);
  }
  return ExprInfo::of(YL_TYPE_LOGICAL);
}

// These types can be ordered only against their own type: DATE with DATE is accepted, DATE with
// DATETIME is not.
bool is_ordered_text_type(YLTypeKind type) {
  return type == YL_TYPE_STRING || type == YL_TYPE_DATE || type == YL_TYPE_DATETIME;
}

ExprInfo analyze_comparison(Analyzer& a, const YLAstNode* node, std::string_view op, const ExprInfo& left,
                            const ExprInfo& right) {
  // One open operand is enough to accept the comparison, whatever the other type is. This is
  // looser than subtraction, where the other side must still be open or numeric.
  bool allowed = is_open_type(left.type) || is_open_type(right.type) ||
                 (is_numeric_type(left.type) && is_numeric_type(right.type)) ||
                 (left.type == right.type && is_ordered_text_type(left.type));
  if (!allowed) {
    a.error(node, text_span(node), "YL2008", "operator %s cannot compare %s with %s", node_cstr(node),
            yl_type_name(left.type), yl_type_name(right.type));
    return ExprInfo::of(YL_TYPE_ERROR);
  }
  if (left.is_numeric_constant() && right.is_numeric_constant()) {
    double l = left.number;
    double r = right.number;
    // The last branch stands for >=, since analyze_binary sends only the four ordering operators
    // here.
    bool truth = op == "<" ? l < r : op == "<=" ? l <= r : op == ">" ? l > r : l >= r;
    return logical_constant(truth);
  }
  return ExprInfo::of(YL_TYPE_LOGICAL);
}

double fold_arithmetic(char op, double l, double r) {
  switch (op) {
    case '+':
      return l + r;
    case '-':
      return l - r;
    case '*':
      return l * r;
    case '/':
      return l / r;
    default:
      // Reached for '%'. fmod keeps the sign of the left operand, so -7 % 3 folds to -1.
      return std::fmod(l, r);
  }
}

// The result of an arithmetic operator whose operands passed the type checks.
ExprInfo numeric_result(Analyzer& a, const YLAstNode* node, char op, const ExprInfo& left,
                        const ExprInfo& right) {
  // A zero divisor is found even when the left side is not constant, so `x / 0` is reported. The
  // test also matches negative zero, which is what `-0` folds to.
  bool divides = op == '/' || op == '%';
  bool by_zero = divides && right.is_numeric_constant() && right.number == 0.0;
  if (by_zero) {
    a.error(node, text_span(node), "YL2017", "%s by constant zero", op == '/' ? "division" : "modulo");
  }
  YLTypeKind type;
  // The order of the tests sets the priority: open, DECIMAL, NUMBER, then INTEGER. Division of two
  // INTEGER values gives NUMBER even when it comes out even, so `6 / 2` is the NUMBER 3 and is
  // refused as an array index by analyze_index.
  if (is_open_type(left.type) || is_open_type(right.type)) {
    type = YL_TYPE_ANY;
  } else if (left.type == YL_TYPE_DECIMAL || right.type == YL_TYPE_DECIMAL) {
    type = YL_TYPE_DECIMAL;
  } else if (left.type == YL_TYPE_NUMBER || right.type == YL_TYPE_NUMBER || op == '/') {
    type = YL_TYPE_NUMBER;
  } else {
    type = YL_TYPE_INTEGER;
  }
  // After a zero divisor the type is still returned, so the enclosing expression can be checked,
  // but no infinity or NaN is passed on as a constant.
  if (!by_zero && left.is_numeric_constant() && right.is_numeric_constant()) {
    return numeric_constant(type, fold_arithmetic(op, left.number, right.number));
  }
  return ExprInfo::of(type);
}

// '+' is handled apart because it also joins strings. With one open operand the result could be
// text or a number, so it is ANY and the other side is not checked.
ExprInfo analyze_arithmetic(Analyzer& a, const YLAstNode* node, char op, const ExprInfo& left,
                            const ExprInfo& right) {
  if (op == '+') {
    if (left.type == YL_TYPE_STRING && right.type == YL_TYPE_STRING) return ExprInfo::of(YL_TYPE_STRING);
    if (is_open_type(left.type) || is_open_type(right.type)) return ExprInfo::of(YL_TYPE_ANY);
    if (is_numeric_type(left.type) && is_numeric_type(right.type))
      return numeric_result(a, node, op, left, right);
  } else {
    if (is_open_type(left.type) && is_open_type(right.type)) return ExprInfo::of(YL_TYPE_ANY);
    // One side may still be open here. It goes on to numeric_result rather than straight to ANY so
    // that a constant zero divisor is caught.
    if (is_open_or_numeric(left.type) && is_open_or_numeric(right.type)) {
      return numeric_result(a, node, op, left, right);
    }
  }
  a.error(node, text_span(node), "YL2008", "operator %s requires numeric operands%s but received %s and %s",
          node_cstr(node), op == '+' ? " (or two STRING values for +)" : "", yl_type_name(left.type),
          yl_type_name(right.type));
  return ExprInfo::of(YL_TYPE_ERROR);
}

// Both sides are analysed before any check, so names in each are marked as used and errors in each
// are reported even if the operator is then rejected.
ExprInfo analyze_binary(Analyzer& a, const YLAstNode* node) {
  ExprInfo left = analyze_expression(a, child_at(node, 0));
  ExprInfo right = analyze_expression(a, child_at(node, 1));
  // This comes before the operator is read, so it covers equality and ordering as well as
  // arithmetic: `1.5 = 2m` gets YL2026. INTEGER mixes freely with DECIMAL, so `1 + 2m` passes and
  // is a DECIMAL.
  if ((left.type == YL_TYPE_DECIMAL && right.type == YL_TYPE_NUMBER) ||
      (left.type == YL_TYPE_NUMBER && right.type == YL_TYPE_DECIMAL)) {
    a.error(node, text_span(node), "YL2026",
            "exact DECIMAL values cannot be mixed with binary NUMBER values; convert explicitly");
    return ExprInfo::of(YL_TYPE_ERROR);
  }
  std::string_view op = node_text(node);
  if (is_word(op, "AND", ".AND.")) return analyze_logical_operator(a, node, left, right, true);
  if (is_word(op, "OR", ".OR.")) return analyze_logical_operator(a, node, left, right, false);
  if (op == "=" || op == "==" || op == "!=" || op == "<>" || op == "#")
    return analyze_equality(op, left, right);
  if (op == "<" || op == "<=" || op == ">" || op == ">=") return analyze_comparison(a, node, op, left, right);
  if (op == "+" || op == "-" || op == "*" || op == "/" || op == "%") {
    return analyze_arithmetic(a, node, op[0], left, right);
  }
  // An operator outside the groups above gives ERROR without a diagnostic.
  return ExprInfo::of(YL_TYPE_ERROR);
}

// Folds signs and NOT over constants, which lets an enclosing operator go on folding: `NOT .T.`
// becomes constant false, and `-5` stays an INTEGER constant.
ExprInfo analyze_unary(Analyzer& a, const YLAstNode* node) {
  ExprInfo operand = analyze_expression(a, child_at(node, 0));
  std::string_view op = node_text(node);
  if (is_word(op, "NOT", ".NOT.")) {
    if (!is_open_or_logical(operand.type)) {
      a.error(node, text_span(node), "YL2008", "operator %s requires LOGICAL but received %s",
              node_cstr(node), yl_type_name(operand.type));
      return ExprInfo::of(YL_TYPE_ERROR);
    }
    return operand.is_logical_constant() ? logical_constant(!operand.truth) : ExprInfo::of(YL_TYPE_LOGICAL);
  }
  if (op == "-" || op == "+") {
    if (!is_open_or_numeric(operand.type)) {
      a.error(node, text_span(node), "YL2008", "unary %s requires a numeric value but received %s",
              node_cstr(node), yl_type_name(operand.type));
      return ExprInfo::of(YL_TYPE_ERROR);
    }
    // The operand is changed in place and returned, so its type and constant kind carry over. An
    // operand that is not constant keeps its type with either sign.
    if (op == "-" && operand.is_numeric_constant()) operand.number = -operand.number;
    return operand;
  }
  return ExprInfo::of(YL_TYPE_ERROR);
}

// The callable a Call node names when it is not shadowed by a variable; null otherwise.
YLSemanticCallable* named_callable(Analyzer& a, const YLAstNode* call) {
  // Follows the same precedence as analyze_named_call, where a variable wins over a routine of the
  // same name. A call wrapped in parentheses is a grouping node and gives null here.
  if (call == nullptr || call->kind != YL_AST_CALL || call->text == nullptr) return nullptr;
  if (lookup_symbol(a.scope, call->text) != nullptr) return nullptr;
  return a.model.find_callable(call->text);
}

// An async call has type TASK, which does not say what the task yields, so the routine is looked
// up again for its result type. Awaiting an async routine with an INTEGER result gives INTEGER;
// awaiting a task held in a variable gives ANY.
ExprInfo analyze_await(Analyzer& a, const YLAstNode* node) {
  const YLAstNode* operand_node = child_at(node, 0);
  ExprInfo operand = analyze_expression(a, operand_node);
  if (!is_open_type(operand.type) && operand.type != YL_TYPE_TASK) {
    a.error(node, text_span(node), "YL2033", "AWAIT requires a TASK, not %s", yl_type_name(operand.type));
    return ExprInfo::of(YL_TYPE_ERROR);
  }
  YLSemanticCallable* callable = named_callable(a, operand_node);
  if (callable != nullptr && callable->async) return ExprInfo::of(callable->result_type);
  return ExprInfo::of(YL_TYPE_ANY);
}

// Element types are not tracked, so a successful index gives ANY. A wrong index type on an array
// is reported but still gives ANY, whereas a target that cannot be indexed gives ERROR. MAP, JSON
// and open targets accept an index of any type.
ExprInfo analyze_index(Analyzer& a, const YLAstNode* node) {
  ExprInfo target = analyze_expression(a, child_at(node, 0));
  const YLAstNode* index_node = child_at(node, 1);
  ExprInfo index = analyze_expression(a, index_node);
  if (target.type == YL_TYPE_ARRAY) {
    if (!is_open_type(index.type) && index.type != YL_TYPE_INTEGER) {
      a.error(index_node, text_span(index_node), "YL2027", "array index must be INTEGER, not %s",
              yl_type_name(index.type));
    }
  } else if (target.type != YL_TYPE_MAP && target.type != YL_TYPE_JSON && !is_open_type(target.type)) {
    a.error(node, 1, "YL2027", "cannot index a value of type %s", yl_type_name(target.type));
    return ExprInfo::of(YL_TYPE_ERROR);
  }
  return ExprInfo::of(YL_TYPE_ANY);
}

// Decides by type alone; the member name plays no part. A new type whose values have members must
// be added here, or analyze_member rejects each access with YL2028.
bool has_members(YLTypeKind type) {
  switch (type) {
    case YL_TYPE_MAP:
    case YL_TYPE_JSON:
    case YL_TYPE_OBJECT:
    case YL_TYPE_DATABASE:
    case YL_TYPE_GRAPH:
    case YL_TYPE_WEBSOCKET:
    case YL_TYPE_TASK:
    case YL_TYPE_IMAGE:
    case YL_TYPE_MUTEX:
    case YL_TYPE_ATOMICINTEGER:
    case YL_TYPE_CHANNEL:
    case YL_TYPE_REGEX:
      return true;
    default:
      return is_open_type(type);
  }
}

ExprInfo analyze_member(Analyzer& a, const YLAstNode* node) {
  ExprInfo target = analyze_expression(a, child_at(node, 0));
  if (!has_members(target.type)) {
    a.error(node, text_span(node), "YL2028", "cannot access member '%s' on value of type %s",
            node->text != nullptr ? node->text : "<member>", yl_type_name(target.type));
    return ExprInfo::of(YL_TYPE_ERROR);
  }
  return ExprInfo::of(YL_TYPE_ANY);
}

// Arguments are analysed first, so their errors and uses are recorded even when the class is
// unknown. They are not compared with a constructor here. An imported name counts only if its kind
// is a class.
ExprInfo analyze_new(Analyzer& a, const YLAstNode* node) {
  for (uint64_t i = 0; i < node->child_count; ++i) analyze_expression(a, node->children[i]);
  std::string_view name = node_text(node);
  const YLSemanticImport* import = a.model.find_import(name);
  if (a.model.find_class(name) != nullptr || (import != nullptr && import->kind == YL_MODULE_SYMBOL_CLASS)) {
    return ExprInfo::of(YL_TYPE_OBJECT);
  }
  a.error(node, text_span(node), "YL2022", "unknown class '%s'", node_cstr(node));
  return ExprInfo::of(YL_TYPE_ERROR);
}

// The last child is the body and the ones before it are parameters, which get type ANY. The new
// scope has the current one as its parent. The body's type is dropped, since the value of the
// expression is the block itself.
ExprInfo analyze_code_block(Analyzer& a, const YLAstNode* node) {
  char name[64];
  // With 32-bit int each number takes at most 11 characters, so the name needs at most 33 plus the
  // terminator and fits the buffer.
  snprintf(name, sizeof name, "codeblock@%d:%d", node->location.line, node->location.column);
  YLSemanticScope* outer = a.scope;
  YLSemanticScope* scope = a.model.add_scope(name, outer);
  // The count is unsigned, so without the test an empty node would wrap to a huge number and the
  // loop would run past the children.
  uint64_t parameter_count = node->child_count > 0 ? node->child_count - 1 : 0;
  for (uint64_t i = 0; i < parameter_count; ++i) {
    const YLAstNode* parameter = node->children[i];
    // A repeated parameter is reported and skipped, leaving the first one's symbol in the scope.
    if (scope->find(node_text(parameter)) != nullptr) {
      a.error(parameter, text_span(parameter), "YL2029", "duplicate code-block parameter '%s'",
              node_cstr(parameter));
      continue;
    }
    a.model.add_symbol(scope, node_text(parameter), YL_SYMBOL_BLOCK_PARAM, YL_TYPE_ANY, parameter->location);
  }
  // The scope is switched only around the body and must be put back afterwards, or names after the
  // block would be looked up inside it.
  a.scope = scope;
  if (node->child_count > 0) analyze_expression(a, node->children[node->child_count - 1]);
  a.scope = outer;
  return ExprInfo::of(YL_TYPE_CODEBLOCK);
}

ExprInfo analyze_map(Analyzer& a, const YLAstNode* node) {
  for (uint64_t i = 0; i < node->child_count; ++i) {
    const YLAstNode* entry = node->children[i];
    analyze_expression(a, child_at(entry, 0));
    analyze_expression(a, child_at(entry, 1));
  }
  return ExprInfo::of(YL_TYPE_MAP);
}

ExprInfo analyze_array(Analyzer& a, const YLAstNode* node) {
  for (uint64_t i = 0; i < node->child_count; ++i) analyze_expression(a, node->children[i]);
  return ExprInfo::of(YL_TYPE_ARRAY);
}

// A call through a value: the callee is the first child.
ExprInfo analyze_value_call(Analyzer& a, const YLAstNode* call) {
  // The arguments start at child 1 and are analysed even if the callee turns out not to be
  // callable. Their number is not checked, as the callee's type says nothing about its parameters.
  ExprInfo callee = analyze_expression(a, child_at(call, 0));
  for (uint64_t i = 1; i < call->child_count; ++i) analyze_expression(a, call->children[i]);
  switch (callee.type) {
    case YL_TYPE_OBJECT:
    case YL_TYPE_CODEBLOCK:
    case YL_TYPE_UNKNOWN:
    case YL_TYPE_ANY:
      return ExprInfo::of(YL_TYPE_ANY);
    case YL_TYPE_ERROR:  // already reported where the callee failed
      return ExprInfo::of(YL_TYPE_ERROR);
    default:
      a.error(call, 1, "YL2025", "value of type %s is not callable", yl_type_name(callee.type));
      return ExprInfo::of(YL_TYPE_ERROR);
  }
}

// Only reports; the caller goes on to give the call its normal type. With a minimum of 1 and a
// maximum of 3, four arguments give "expects 1 to 3 arguments but received 4".
void check_argument_count(Analyzer& a, const YLAstNode* call, const YLSemanticCallable& callable,
                          uint64_t count) {
  uint64_t min = callable.min_arguments;
  uint64_t max = callable.max_arguments;
  // The largest uint64_t value means there is no upper limit, so only the minimum is tested and
  // the number is kept out of the message.
  if (max == UINT64_MAX) {
    if (count < min) {
      a.error(call, text_span(call), "YL2005", "routine '%s' expects at least %zu arguments but received %zu",
              node_cstr(call), static_cast<size_t>(min), static_cast<size_t>(count));
    }
    return;
  }
  if (count >= min && count <= max) return;
  if (min == max) {
    a.error(call, text_span(call), "YL2005", "routine '%s' expects %zu argument%s but received %zu",
            node_cstr(call), static_cast<size_t>(min), min == 1 ? "" : "s", static_cast<size_t>(count));
  } else {
    a.error(call, text_span(call), "YL2005", "routine '%s' expects %zu to %zu arguments but received %zu",
            node_cstr(call), static_cast<size_t>(min), static_cast<size_t>(max), static_cast<size_t>(count));
  }
}

// Variables are tried before routines, so a variable hides a routine of the same name, even when
// its value cannot be called and the call is rejected. named_callable relies on this same order.
ExprInfo analyze_named_call(Analyzer& a, const YLAstNode* call, bool value_needed) {
  for (uint64_t i = 0; i < call->child_count; ++i) analyze_expression(a, call->children[i]);
  std::string_view name = node_text(call);
  if (YLSemanticSymbol* variable = lookup_symbol(a.scope, name)) {
    variable->used = true;
    // A code block called by its variable's name gives ANY, and the number of arguments is not
    // checked.
    if (is_open_type(variable->type) || variable->type == YL_TYPE_CODEBLOCK) return ExprInfo::of(YL_TYPE_ANY);
    a.error(call, text_span(call), "YL2025", "value '%s' has type %s and is not callable", node_cstr(call),
            yl_type_name(variable->type));
    return ExprInfo::of(YL_TYPE_ERROR);
  }
  YLSemanticCallable* callable = a.model.find_callable(name);
  if (callable == nullptr) {
    if (auto suggestion = suggest_callable(a.model, name)) {
      a.error(call, text_span(call), "YL2004", "undefined routine '%s'; did you mean '%s'?", node_cstr(call),
              suggestion->c_str());
    } else {
      a.error(call, text_span(call), "YL2004", "undefined routine '%s'", node_cstr(call));
    }
    return ExprInfo::of(YL_TYPE_ERROR);
  }
  callable->used = true;
  check_argument_count(a, call, *callable, call->child_count);
  // This must come before the procedure test: an async PROCEDURE still produces a TASK, so using
  // it as a value is allowed.
  if (callable->async) return ExprInfo::of(YL_TYPE_TASK);
  if (callable->kind == YL_SYMBOL_PROCEDURE && value_needed) {
    a.error(call, text_span(call), "YL2006", "PROCEDURE '%s' does not produce a value", node_cstr(call));
    return ExprInfo::of(YL_TYPE_ERROR);
  }
  return ExprInfo::of(callable->result_type);
}

// A call without text has its callee as the first child; one with text names its target, and all
// its children are arguments.
ExprInfo dispatch_call(Analyzer& a, const YLAstNode* call, bool value_needed) {
  return call->text == nullptr ? analyze_value_call(a, call) : analyze_named_call(a, call, value_needed);
}

// Chooses the analysis by node kind. Children go back through analyze_expression so that each
// level is guarded. A grouping passes its inner result on unchanged, so `(2 + 3) * 4` still folds
// to 20.
ExprInfo analyze_node(Analyzer& a, const YLAstNode* node) {
  switch (node->kind) {
    case YL_AST_LITERAL:
      return analyze_literal(node);
    case YL_AST_IDENTIFIER:
      return analyze_identifier(a, node);
    case YL_AST_GROUPING:
      return analyze_expression(a, child_at(node, 0));
    case YL_AST_ARRAY:
      return analyze_array(a, node);
    case YL_AST_MAP:
      return analyze_map(a, node);
    case YL_AST_BINARY:
      return analyze_binary(a, node);
    case YL_AST_UNARY:
      return analyze_unary(a, node);
    case YL_AST_AWAIT:
      return analyze_await(a, node);
    case YL_AST_CALL:
      // A call inside an expression must give a value. This includes the body of a code block, so
      // a plain PROCEDURE called there is reported as YL2006.
      return dispatch_call(a, node, true);
    case YL_AST_INDEX:
      return analyze_index(a, node);
    case YL_AST_MEMBER:
      return analyze_member(a, node);
    case YL_AST_NEW:
      return analyze_new(a, node);
    case YL_AST_CODE_BLOCK:
      return analyze_code_block(a, node);
    default:
      return ExprInfo::of(YL_TYPE_ERROR);
  }
}

}  // namespace

// The recursive entry point for expressions. A null node gives ERROR without a report. The guard
// lives until the return and so spans the whole subtree; if it is not ok, nothing below is
// analysed or marked as used.
ExprInfo analyze_expression(Analyzer& a, const YLAstNode* node) {
  if (node == nullptr) return ExprInfo::of(YL_TYPE_ERROR);
  DepthGuard guard(a, node);
  if (!guard.ok()) return ExprInfo::of(YL_TYPE_ERROR);
  return analyze_node(a, node);
}

// Lets the caller say whether the result is needed; with false, a PROCEDURE call is accepted.
// Unlike analyze_expression it tests neither for null nor for the node kind, so `call` must be a
// Call node.
ExprInfo analyze_call(Analyzer& a, const YLAstNode* call, bool value_needed) {
  DepthGuard guard(a, call);
  if (!guard.ok()) return ExprInfo::of(YL_TYPE_ERROR);
  return dispatch_call(a, call, value_needed);
}

}  // namespace qarvi::semantic
