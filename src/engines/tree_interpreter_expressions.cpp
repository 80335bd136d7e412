// Tree interpreter expressions: literals, names, containers, operators, indexing, member reads, AWAIT and
// calls. The binary operators, indexing and the member reads of value families and form controls are the
// other engines' (vm/operators.h, vm/objects.h); the unary operators and the logical ones are this
// engine's own, because their rules differ (see evaluate_unary).
//
// A node whose evaluation is its operands and then one operation on their values (the containers, the
// operators, indexing, member reads, and the simple statements) goes through one of two loops over its
// parts: evaluate_parts_now when nothing in it can run program code, so that it ends at once, or the
// coroutine evaluate_parts, which awaits each part. Both share what the parts are and what they make.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "engines/tree_interpreter_internal.h"
#include "host/task_values.h"
#include "runtime/decimal.h"
#include "vm/objects.h"
#include "vm/operators.h"

namespace qarvi_tree {

namespace {

/* This engine's code for failures of AWAIT. */
constexpr const char* kTaskCode = "YLR3033";

bool is_numeric(const YLValue& value) {
  return value.kind == YL_VALUE_INTEGER || value.kind == YL_VALUE_NUMBER || value.kind == YL_VALUE_DECIMAL;
}

bool is_one_of(const char* text, std::initializer_list<const char*> words) {
  for (const char* word : words)
    if (yl_ascii_iequal(text, word)) return true;
  return false;
}

/* ---- Literals ------------------------------------------------------------------------------------------ */

bool quoted(const char* text, size_t length) {
  return length >= 2 && (text[0] == '"' || text[0] == '\'') && text[length - 1] == text[0];
}

Completion string_literal(State& state, const YLAstNode* node, const char* text, size_t length) {
  std::string decoded;
  decoded.reserve(length - 2);
  const char* end = text + length - 1; /* the closing quote */
  for (const char* at = text + 1; at < end; ++at) {
    if (*at != '\\') {
      decoded.push_back(*at);
      continue;
    }
    if (++at == end) return fail(state, "YLR3009", node->location, "malformed string escape in AST");
    switch (*at) {
      case 'b':
        decoded.push_back('\b');
        break;
      case 'f':
        decoded.push_back('\f');
        break;
      case 'n':
        decoded.push_back('\n');
        break;
      case 'r':
        decoded.push_back('\r');
        break;
      case 't':
        decoded.push_back('\t');
        break;
      case '0':
        return fail(state, "YLR3004", node->location,
                    "embedded NUL bytes are not supported in Qarvi strings");
      default: /* a quote, a backslash or any other character stands for itself */
        decoded.push_back(*at);
        break;
    }
  }
  return normal(yl_value_string_n(decoded.data(), decoded.size()));
}

Completion number_literal(State& state, const YLAstNode* node, const char* text, size_t length) {
  if (std::strchr(text, '.') == nullptr) {
    char* end = nullptr;
    errno = 0;
    const long long integer = std::strtoll(text, &end, 10);
    if (errno == 0 && end == text + length) return normal(yl_value_integer(integer));
  }
  char* end = nullptr;
  errno = 0;
  const double number = std::strtod(text, &end);
  if (errno == 0 && end == text + length && std::isfinite(number)) return normal(yl_value_number(number));
  return fail(state, "YLR3009", node->location, "invalid literal '%s' in AST", text);
}

/* A text of at most 18 decimal digits, the commonest literal, read without the general rules (which give
 * the same INTEGER). */
bool short_integer(const char* text, int64_t* value) {
  int64_t read = 0;
  size_t digits = 0;
  for (; text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    if (digits == 18) return false;
    read = read * 10 + (text[digits] - '0');
  }
  *value = read;
  return digits > 0 && text[digits] == '\0';
}

/* ---- Operators ----------------------------------------------------------------------------------------- */

/* The unary operators differ from the other engines' in their messages, in a NUMBER negation that only
 * flips the sign bit (so 0 gives -0 and infinities pass) and in the failure of a DECIMAL negation. */
Completion evaluate_unary(State& state, const YLAstNode* node, const YLValue& operand) {
  const char* op = text_of(node);
  const YLSourceLocation at = node->location;
  if (is_one_of(op, {"NOT", ".NOT."})) {
    if (operand.kind != YL_VALUE_LOGICAL)
      return fail(state, "YLR3004", at, "operator %s requires LOGICAL, received %s", op, kind_name(operand));
    return normal(yl_value_logical(operand.as.logical == 0));
  }
  if (std::strcmp(op, "+") == 0) {
    if (!is_numeric(operand))
      return fail(state, "YLR3004", at, "unary + requires a numeric value, received %s", kind_name(operand));
    return normal(yl_value_copy(operand));
  }
  if (std::strcmp(op, "-") != 0) return fail(state, "YLR3009", at, "unsupported unary operator '%s'", op);
  switch (operand.kind) {
    case YL_VALUE_INTEGER:
      if (operand.as.integer == INT64_MIN) return fail(state, "YLR3006", at, "INTEGER overflow in unary -");
      return normal(yl_value_integer(-operand.as.integer));
    case YL_VALUE_NUMBER:
      return normal(yl_value_number(-operand.as.number));
    case YL_VALUE_DECIMAL: {
      YLValue negated = yl_value_null();
      if (!yl_decimal_negate(&operand, &negated))
        return fail(state, "YLR3006", at, "DECIMAL negation failed");
      return normal(negated);
    }
    default:
      return fail(state, "YLR3004", at, "unary - requires a numeric value, received %s", kind_name(operand));
  }
}

bool is_logical(uint32_t op) {
  return op == kOperatorAnd || op == kOperatorOr;
}

/* ---- Parts --------------------------------------------------------------------------------------------- */

bool is_statement(uint32_t kind) {
  return kind == YL_AST_ASSIGN || kind == YL_AST_RETURN || kind == YL_AST_PRINT || kind == YL_AST_EXPR_STMT;
}

size_t part_count(const YLAstNode* node) {
  if (is_statement(node->kind)) return statement_part_count(node);
  return node->kind == YL_AST_MAP ? 2 * node->child_count : node->child_count;
}

const YLAstNode* part_at(const YLAstNode* node, size_t index) {
  if (is_statement(node->kind)) return statement_part(node, index);
  if (node->kind == YL_AST_MAP) return node->children[index / 2]->children[index % 2];
  return node->children[index];
}

/* What must hold before part `index` runs: a MAP entry is checked when its key's turn comes. */
bool part_ready(State& state, const YLAstNode* node, size_t index, Completion* failure) {
  if (node->kind != YL_AST_MAP || index % 2 != 0) return true;
  const YLAstNode* entry = node->children[index / 2];
  if (entry != nullptr && entry->kind == YL_AST_MAP_ENTRY && entry->child_count == 2) return true;
  *failure =
      fail(state, "YLR3009", entry != nullptr ? entry->location : node->location, "malformed map entry");
  return false;
}

/* Whether the evaluation ends before its next part, with *out: the first operand of AND and OR decides
 * alone, or is no LOGICAL value. */
bool ends_early(State& state, const YLAstNode* node, uint32_t op, Values& values, Completion* out) {
  if (values.size() != 1 || !is_logical(op)) return false;
  const YLValue& left = values[0];
  if (left.kind != YL_VALUE_LOGICAL) {
    *out = fail(state, "YLR3004", node->location, "operator %s requires LOGICAL operands, left operand is %s",
                node->text, kind_name(left));
    return true;
  }
  if ((left.as.logical != 0) == (op == kOperatorAnd)) return false;
  *out = normal(yl_value_logical(left.as.logical != 0)); /* false AND ..., true OR ... */
  return true;
}

/* What an expression makes of its operands' values (left in the list, released with it). */
Completion finish_expression(State& state, const YLAstNode* node, uint32_t op, Values& values) {
  const YLSourceLocation at = node->location;
  switch (node->kind) {
    case YL_AST_ARRAY: {
      YLValue array = yl_value_array();
      for (YLValue& element : values) {
        if (yl_array_append(&array, yl_value_copy(element))) continue;
        yl_value_release(&array);
        return fail(state, "YLR3013", at, "%s construction failed", "ARRAY");
      }
      return normal(array);
    }
    case YL_AST_MAP: {
      YLValue map = yl_value_map();
      for (size_t i = 0; i < values.size(); i += 2) {
        if (yl_map_set(&map, yl_value_copy(values[i]), yl_value_copy(values[i + 1]))) continue;
        yl_value_release(&map);
        return fail(state, "YLR3013", at, "%s construction failed", "MAP");
      }
      return normal(map);
    }
    case YL_AST_UNARY:
      return evaluate_unary(state, node, values[0]);
    case YL_AST_BINARY:
      if (!is_logical(op))
        return from_vm(qarvi::vm::evaluate_binary_with_stack(stack_of(state), op, node->text, &values[0],
                                                             &values[1], at));
      if (values[1].kind != YL_VALUE_LOGICAL)
        return fail(state, "YLR3004", at, "operator %s requires LOGICAL operands, right operand is %s",
                    node->text, kind_name(values[1]));
      return normal(yl_value_logical(values[1].as.logical != 0));
    case YL_AST_INDEX:
      return from_vm(qarvi::vm::index_get_with_stack(stack_of(state), &values[0], &values[1], at));
    default: /* YL_AST_MEMBER */
      return member_value_from_receiver(state, &values[0], node->text, at);
  }
}

Completion finish_parts(State& state, const YLAstNode* node, uint32_t op, Values& values,
                        YLRuntimeCell* target) {
  return is_statement(node->kind) ? finish_statement(state, node, values, target)
                                  : finish_expression(state, node, op, values);
}

bool begin_parts(State& state, const YLAstNode* node, YLRuntimeCell** target, Completion* failure) {
  return !is_statement(node->kind) || begin_statement(state, node, target, failure);
}

/* The steps of the nodes with parts that do not run now. */
Flow evaluate_later(State& state, const YLAstNode* node) {
  return evaluate_parts(state, node, node_facts(state, node).op);
}

Flow evaluate_await(State& state, const YLAstNode* node) {
  Completion operand = co_await evaluate_expression(state, node->children[0]);
  if (operand.kind != kNormal) co_return operand;
  HeldValue task(operand.value);
  YLValue result = yl_value_null();
  char code[16] = "";
  char* message = nullptr;
  if (qarvi_task_await(state.options.context, &task.get(), -1, &result, code, sizeof code, &message)) {
    std::free(message);
    co_return normal(result);
  }
  if (result.kind == YL_VALUE_ERROR) {
    std::free(message);
    co_return failed(result);
  }
  yl_value_release(&result);
  Completion failure = fail(state, code[0] != '\0' ? code : kTaskCode, node->location, "%s",
                            message != nullptr ? message : "AWAIT failed");
  std::free(message);
  co_return failure;
}

/* ---- Calls --------------------------------------------------------------------------------------------- */

/* An ASYNC routine runs like any other, to its end, and its completion becomes a TASK. */
Flow call_async_routine(State& state, const YLAstNode* routine, YLValue receiver, Values arguments,
                        YLSourceLocation call_site) {
  Completion done = co_await invoke_user_callable(state, routine, receiver, std::move(arguments), call_site);
  co_return completed_task_result(state, done, call_site);
}

/* A call of a top-level routine or a method. */
Step call_routine(State& state, const YLAstNode* routine, YLValue receiver, Values arguments,
                  YLSourceLocation call_site) {
  if ((routine->flags & YL_AST_FLAG_ASYNC) != 0)
    return call_async_routine(state, routine, receiver, std::move(arguments), call_site);
  return invoke_user_callable(state, routine, receiver, std::move(arguments), call_site);
}

/* The named call once its arguments are known: a variable holding a code block, a built-in, a routine. */
Step call_by_name(State& state, const YLAstNode* node, Values arguments) {
  const char* name = node->text;
  const YLSourceLocation at = node->location;
  if (const YLRuntimeCell* cell = lookup_cell(state, name); cell != nullptr) {
    if (cell->value.kind != YL_VALUE_CODEBLOCK)
      return fail(state, "YLR3015", at, "value '%s' has type %s and is not callable", name,
                  kind_name(cell->value));
    return invoke_codeblock(state, yl_value_copy(cell->value), std::move(arguments), at);
  }
  const CallPlan& plan = call_plan(state, node);
  if (plan.routine != nullptr)
    return call_routine(state, plan.routine, yl_value_null(), std::move(arguments), at);
  if (plan.builtin_id == 0) return fail(state, "YLR3001", at, "undefined routine '%s'", name);
  YLVmCompletion done;
  qarvi::vm::call_builtin_by_id(&done, &state.hooks, plan.builtin_id, name, arguments.data(),
                                arguments.size(), at);
  return from_vm(done);
}

/* A callee value (taken over): a code block is called, anything else is not callable. */
Step call_value(State& state, const YLAstNode* node, YLValue callee, Values arguments) {
  if (callee.kind == YL_VALUE_CODEBLOCK)
    return invoke_codeblock(state, callee, std::move(arguments), node->location);
  Completion failure =
      fail(state, "YLR3015", node->location, "value of type %s is not callable", kind_name(callee));
  yl_value_release(&callee);
  return failure;
}

/* receiver.name(arguments), the receiver taken over: the value families, form controls, the object's
 * class, then a member holding a code block. */
Step call_method(State& state, const YLAstNode* node, YLValue receiver, const char* name, Values arguments) {
  const YLSourceLocation at = node->location;
  HeldValue held(receiver);
  if (name != nullptr) {
    YLVmCompletion answer;
    if (qarvi::vm::value_family_invoke(stack_of(state), state.options.context, &receiver, name,
                                       arguments.data(), arguments.size(), YL_VALUE_FAMILY_ENGINE_DIRECT, at,
                                       &answer))
      return from_vm(answer);
    if (const YLObject* object = yl_value_as_object(&receiver); object != nullptr) {
      const YLAstNode* class_node = find_class(state.program, object->class_name);
      const YLAstNode* method =
          class_node != nullptr ? find_method_in_class(state, class_node, name) : nullptr;
      if (method != nullptr) return call_routine(state, method, held.take(), std::move(arguments), at);
    }
  }
  Completion member = member_value_from_receiver(state, &receiver, name, at);
  if (member.kind != kNormal) return member;
  if (member.value.kind == YL_VALUE_CODEBLOCK)
    return invoke_codeblock(state, member.value, std::move(arguments), at);
  yl_value_release(&member.value);
  return fail(state, "YLR3014", at, "member '%s' is not callable", name);
}

/* The node a dynamic call evaluates for its target: a method's receiver, or the callee itself. */
bool is_method_callee(const YLAstNode* callee) {
  return callee != nullptr && callee->kind == YL_AST_MEMBER && callee->child_count == 1;
}

const YLAstNode* target_node(const YLAstNode* node) {
  const YLAstNode* callee = node->children[0];
  return is_method_callee(callee) ? callee->children[0] : callee;
}

/* A dynamic call whose callee expression (or method receiver) has its value. */
Step call_target(State& state, const YLAstNode* node, YLValue target, Values arguments) {
  const YLAstNode* callee = node->children[0];
  if (is_method_callee(callee)) return call_method(state, node, target, callee->text, std::move(arguments));
  return call_value(state, node, target, std::move(arguments));
}

Flow evaluate_call_later(State& state, const YLAstNode* node) {
  const bool named = node->text != nullptr;
  Values arguments;
  Completion done = co_await evaluate_all(state, node->children + (named ? 0 : 1),
                                          node->child_count - (named ? 0 : 1), &arguments);
  if (done.kind != kNormal) co_return done;
  if (named) co_return co_await call_by_name(state, node, std::move(arguments));
  Completion target = co_await evaluate_expression(state, target_node(node));
  if (target.kind != kNormal) co_return target;
  co_return co_await call_target(state, node, target.value, std::move(arguments));
}

/* evaluate_call: the arguments first, left to right (for a dynamic call before its callee), then the
 * resolution. When they all run now the call goes straight to its target, with no coroutine of its own. */
Step evaluate_call(State& state, const YLAstNode* node) {
  const bool named = node->text != nullptr;
  if (!named && node->child_count == 0)
    return fail(state, "YLR3015", node->location, "missing dynamic call target");
  if (!node_facts(state, node).parts_now) return evaluate_call_later(state, node);
  Values arguments;
  Completion failure;
  if (!evaluate_all_now(state, node->children + (named ? 0 : 1), node->child_count - (named ? 0 : 1),
                        &arguments, &failure))
    return failure;
  if (named) return call_by_name(state, node, std::move(arguments));
  Completion target = value_now(state, target_node(node));
  if (target.kind != kNormal) return target;
  return call_target(state, node, target.value, std::move(arguments));
}

Completion variable_value(State& state, const YLAstNode* node) {
  const YLRuntimeCell* cell = lookup_cell(state, node->text);
  if (cell == nullptr)
    return fail(state, "YLR3003", node->location, "undefined variable '%s'",
                node->text != nullptr ? node->text : "<unnamed>");
  return normal(yl_value_copy(cell->value));
}

/* The evaluation of a node that does not run now, once its step was taken. */
Step evaluate_kind(State& state, const YLAstNode* node) {
  switch (node->kind) {
    case YL_AST_ARRAY:
    case YL_AST_MAP:
      return evaluate_later(state, node);
    case YL_AST_UNARY:
      if (node->child_count != 1) return fail(state, "YLR3009", node->location, "malformed unary expression");
      return evaluate_later(state, node);
    case YL_AST_BINARY:
      if (node->child_count != 2)
        return fail(state, "YLR3009", node->location, "malformed binary expression");
      return evaluate_later(state, node);
    case YL_AST_INDEX:
      if (node->child_count != 2) return fail(state, "YLR3009", node->location, "malformed index expression");
      return evaluate_later(state, node);
    case YL_AST_MEMBER:
      if (node->child_count != 1 || node->text == nullptr)
        return fail(state, "YLR3009", node->location, "malformed member expression");
      return evaluate_later(state, node);
    case YL_AST_AWAIT:
      if (node->child_count != 1) return fail(state, "YLR3031", node->location, "malformed AWAIT expression");
      return evaluate_await(state, node);
    case YL_AST_CALL:
      return evaluate_call(state, node);
    case YL_AST_NEW:
      return evaluate_new(state, node);
    default:
      return fail(state, "YLR3009", node->location, "AST node %s is not an executable expression",
                  yl_ast_type_name(node->kind));
  }
}

Completion missing_expression(const State& state) {
  return failed(runtime_error(state, "YLR3009", unknown_location(), "missing expression in AST"));
}

/* The step of a node; a grouping stands for its inner node, which takes a step of its own (*node becomes
 * the first node that is no grouping). */
bool take_steps(State& state, const YLAstNode** node, Completion* failure) {
  for (;;) {
    if (*node == nullptr) {
      *failure = missing_expression(state);
      return false;
    }
    if (!tick(state, (*node)->location, failure)) return false;
    if ((*node)->kind != YL_AST_GROUPING) return true;
    if ((*node)->child_count != 1) {
      *failure = fail(state, "YLR3009", (*node)->location, "malformed grouping expression");
      return false;
    }
    *node = (*node)->children[0];
  }
}

/* value_now once the node's step was taken. */
Completion value_of_kind(State& state, const YLAstNode* node) {
  Completion done;
  switch (node->kind) {
    case YL_AST_LITERAL:
      return evaluate_literal(state, node);
    case YL_AST_IDENTIFIER:
      return variable_value(state, node);
    case YL_AST_UNARY: {
      if (node->child_count != 1) return fail(state, "YLR3009", node->location, "malformed unary expression");
      done = value_now(state, node->children[0]);
      if (done.kind != kNormal) return done;
      HeldValue operand(done.value);
      return evaluate_unary(state, node, operand.get());
    }
    case YL_AST_BINARY: {
      if (node->child_count != 2)
        return fail(state, "YLR3009", node->location, "malformed binary expression");
      const uint32_t op = node_facts(state, node).op;
      Values operands;
      done = value_now(state, node->children[0]);
      if (done.kind != kNormal) return done;
      operands.push_back(done.value);
      if (ends_early(state, node, op, operands, &done)) return done;
      done = value_now(state, node->children[1]);
      if (done.kind != kNormal) return done;
      operands.push_back(done.value);
      return finish_expression(state, node, op, operands);
    }
    case YL_AST_INDEX:
      if (node->child_count != 2) return fail(state, "YLR3009", node->location, "malformed index expression");
      return evaluate_parts_now(state, node, 0);
    case YL_AST_MEMBER:
      if (node->child_count != 1 || node->text == nullptr)
        return fail(state, "YLR3009", node->location, "malformed member expression");
      return evaluate_parts_now(state, node, 0);
    case YL_AST_ARRAY:
    case YL_AST_MAP:
      return evaluate_parts_now(state, node, 0);
    case YL_AST_CODE_BLOCK:
      return make_codeblock(state, node);
    default: /* what does not run now never comes here */
      return fail(state, "YLR3009", node->location, "AST node %s is not an executable expression",
                  yl_ast_type_name(node->kind));
  }
}

}  // namespace

Step evaluate_expression(State& state, const YLAstNode* node) {
  if (node == nullptr) return missing_expression(state);
  if (node->kind == YL_AST_LITERAL || node->kind == YL_AST_IDENTIFIER || runs_now(state, node))
    return value_now(state, node);
  Completion failure;
  if (!take_steps(state, &node, &failure)) return failure;
  /* a grouping may be too high to run now and its inner node not */
  if (runs_now(state, node)) return value_of_kind(state, node);
  return evaluate_kind(state, node);
}

Completion value_now(State& state, const YLAstNode* node) {
  Completion failure;
  if (node == nullptr) return missing_expression(state);
  if (!take_steps(state, &node, &failure)) return failure;
  return value_of_kind(state, node);
}

Completion evaluate_literal(State& state, const YLAstNode* node) {
  const char* text = text_of(node);
  int64_t integer = 0;
  if (short_integer(text, &integer)) return normal(yl_value_integer(integer));
  const size_t length = std::strlen(text);
  if (quoted(text, length)) return string_literal(state, node, text, length);
  if (is_one_of(text, {".T.", "TRUE"})) return normal(yl_value_logical(true));
  if (is_one_of(text, {".F.", "FALSE"})) return normal(yl_value_logical(false));
  if (is_one_of(text, {"NULL", "NIL", ".NULL.", ".NIL."})) return normal(yl_value_null());
  if (length > 1 && (text[length - 1] == 'M' || text[length - 1] == 'm')) {
    bool ok = false;
    YLValue decimal = yl_value_decimal_n(text, length - 1, &ok);
    if (!ok) return fail(state, "YLR3004", node->location, "invalid DECIMAL literal '%s'", text);
    return normal(decimal);
  }
  return number_literal(state, node, text, length);
}

Completion member_value_from_receiver(State& state, const YLValue* receiver, const char* name,
                                      YLSourceLocation location) {
  if (receiver == nullptr || name == nullptr)
    return fail(state, "YLR3014", location, "invalid member access");
  YLVmCompletion answer;
  if (qarvi::vm::value_family_member_get(stack_of(state), receiver, name, YL_VALUE_FAMILY_ENGINE_DIRECT,
                                         location, &answer))
    return from_vm(answer);
  if (receiver->kind == YL_VALUE_OBJECT) {
    if (const YLObjectProperty* property = yl_object_find_property_const(receiver, name); property != nullptr)
      return normal(yl_value_copy(property->value));
    if (object_has_method(state, receiver, name))
      return fail(state, "YLR3014", location, "METHOD '%s' must be invoked with parentheses", name);
    const YLObject* object = yl_value_as_object(receiver);
    return fail(state, "YLR3014", location, "class '%s' has no property or method named '%s'",
                object->class_name != nullptr ? object->class_name : "<object>", name);
  }
  if (receiver->kind == YL_VALUE_MAP) return normal(qarvi::vm::map_entry_copy(receiver, name));
  return fail(state, "YLR3014", location, "member access requires MAP or OBJECT, received %s",
              kind_name(*receiver));
}

Completion evaluate_parts_now(State& state, const YLAstNode* node, uint32_t op) {
  HeldCell target;
  Completion done;
  if (!begin_parts(state, node, target.out(), &done)) return done;
  Values values;
  const size_t count = part_count(node);
  for (size_t i = 0; i < count; ++i) {
    if (!part_ready(state, node, i, &done)) return done;
    done = value_now(state, part_at(node, i));
    if (done.kind != kNormal) return done;
    values.push_back(done.value);
    if (ends_early(state, node, op, values, &done)) return done;
  }
  return finish_parts(state, node, op, values, target.get());
}

Flow evaluate_parts(State& state, const YLAstNode* node, uint32_t op) {
  HeldCell target;
  Completion done;
  if (!begin_parts(state, node, target.out(), &done)) co_return done;
  Values values;
  const size_t count = part_count(node);
  for (size_t i = 0; i < count; ++i) {
    if (!part_ready(state, node, i, &done)) co_return done;
    done = co_await evaluate_expression(state, part_at(node, i));
    if (done.kind != kNormal) co_return done;
    values.push_back(done.value);
    if (ends_early(state, node, op, values, &done)) co_return done;
  }
  co_return finish_parts(state, node, op, values, target.get());
}

Flow evaluate_all(State& state, const YLAstNode* const* nodes, size_t count, Values* values) {
  for (size_t i = 0; i < count; ++i) {
    Completion done = co_await evaluate_expression(state, nodes[i]);
    if (done.kind != kNormal) co_return done;
    values->push_back(done.value);
  }
  co_return normal(yl_value_null());
}

bool evaluate_all_now(State& state, const YLAstNode* const* nodes, size_t count, Values* values,
                      Completion* failure) {
  for (size_t i = 0; i < count; ++i) {
    Completion done = value_now(state, nodes[i]);
    if (done.kind != kNormal) {
      *failure = done;
      return false;
    }
    values->push_back(done.value);
  }
  return true;
}

}  // namespace qarvi_tree
