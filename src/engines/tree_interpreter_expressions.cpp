// Tree interpreter expressions: literals, names, containers, operators, indexing, member reads, AWAIT and
// calls. The binary operators, indexing and the member reads of value families and form controls are the
// other engines' (vm/operators.h, vm/objects.h); the unary operators and the logical ones are this
// engine's own, because their rules differ (see evaluate_unary).
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "engines/tree_interpreter_internal.h"
#include "runtime/builtin_catalog.h"
#include "runtime/decimal.h"
#include "runtime/platform.h"
#include "vm/objects.h"
#include "vm/operators.h"

namespace qarvi_tree {

namespace {

/* This engine's code for failures of TASK values. */
constexpr const char* kTaskCode = "YLR3033";

bool is_numeric(const YLValue& value) {
  return value.kind == YL_VALUE_INTEGER || value.kind == YL_VALUE_NUMBER || value.kind == YL_VALUE_DECIMAL;
}

/* ---- Literals ---------------------------------------------------------------------------------------- */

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

bool is_one_of(const char* text, std::initializer_list<const char*> words) {
  for (const char* word : words)
    if (yl_ascii_iequal(text, word)) return true;
  return false;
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

/* ---- Operators ------------------------------------------------------------------------------------------
 */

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

bool is_logical_operator(const char* op) {
  return is_one_of(op, {"AND", ".AND.", "OR", ".OR."});
}

/* ---- Evaluations that await their parts -------------------------------------------------------------- */

Flow evaluate_array(State& state, const YLAstNode* node) {
  YLValue array = yl_value_array();
  for (uint64_t i = 0; i < node->child_count; ++i) {
    Completion element = co_await evaluate_expression(state, node->children[i]);
    if (element.kind != kNormal) {
      yl_value_release(&array);
      co_return element;
    }
    if (!yl_array_append(&array, element.value)) {
      yl_value_release(&array);
      co_return fail(state, "YLR3013", node->location, "%s construction failed", "ARRAY");
    }
  }
  co_return normal(array);
}

Flow evaluate_map(State& state, const YLAstNode* node) {
  YLValue map = yl_value_map();
  for (uint64_t i = 0; i < node->child_count; ++i) {
    const YLAstNode* entry = node->children[i];
    if (entry == nullptr || entry->kind != YL_AST_MAP_ENTRY || entry->child_count != 2) {
      yl_value_release(&map);
      co_return fail(state, "YLR3009", entry != nullptr ? entry->location : node->location,
                     "malformed map entry");
    }
    Completion key = co_await evaluate_expression(state, entry->children[0]);
    if (key.kind != kNormal) {
      yl_value_release(&map);
      co_return key;
    }
    Completion value = co_await evaluate_expression(state, entry->children[1]);
    if (value.kind != kNormal) {
      yl_value_release(&key.value);
      yl_value_release(&map);
      co_return value;
    }
    if (!yl_map_set(&map, key.value, value.value)) {
      yl_value_release(&map);
      co_return fail(state, "YLR3013", node->location, "%s construction failed", "MAP");
    }
  }
  co_return normal(map);
}

Flow evaluate_unary_node(State& state, const YLAstNode* node) {
  Completion operand = co_await evaluate_expression(state, node->children[0]);
  if (operand.kind != kNormal) co_return operand;
  Completion result = evaluate_unary(state, node, operand.value);
  yl_value_release(&operand.value);
  co_return result;
}

Flow evaluate_logical(State& state, const YLAstNode* node) {
  const char* op = text_of(node);
  const bool is_and = is_one_of(op, {"AND", ".AND."});
  Completion left = co_await evaluate_expression(state, node->children[0]);
  if (left.kind != kNormal) co_return left;
  if (left.value.kind != YL_VALUE_LOGICAL) {
    Completion failure =
        fail(state, "YLR3004", node->location, "operator %s requires LOGICAL operands, left operand is %s",
             op, kind_name(left.value));
    yl_value_release(&left.value);
    co_return failure;
  }
  if ((left.value.as.logical != 0) != is_and) co_return left; /* false AND ..., true OR ... */
  Completion right = co_await evaluate_expression(state, node->children[1]);
  if (right.kind != kNormal || right.value.kind == YL_VALUE_LOGICAL) co_return right;
  Completion failure =
      fail(state, "YLR3004", node->location, "operator %s requires LOGICAL operands, right operand is %s", op,
           kind_name(right.value));
  yl_value_release(&right.value);
  co_return failure;
}

Flow evaluate_binary(State& state, const YLAstNode* node) {
  Completion left = co_await evaluate_expression(state, node->children[0]);
  if (left.kind != kNormal) co_return left;
  Completion right = co_await evaluate_expression(state, node->children[1]);
  if (right.kind != kNormal) {
    yl_value_release(&left.value);
    co_return right;
  }
  const char* op = text_of(node);
  Completion result = from_vm(evaluate_binary_with_stack(stack_of(state), yl_vm_binary_operator_decode(op),
                                                         op, &left.value, &right.value, node->location));
  yl_value_release(&left.value);
  yl_value_release(&right.value);
  co_return result;
}

Flow evaluate_index(State& state, const YLAstNode* node) {
  Completion target = co_await evaluate_expression(state, node->children[0]);
  if (target.kind != kNormal) co_return target;
  Completion index = co_await evaluate_expression(state, node->children[1]);
  if (index.kind != kNormal) {
    yl_value_release(&target.value);
    co_return index;
  }
  Completion result =
      from_vm(index_get_with_stack(stack_of(state), &target.value, &index.value, node->location));
  yl_value_release(&target.value);
  yl_value_release(&index.value);
  co_return result;
}

Flow evaluate_member(State& state, const YLAstNode* node) {
  Completion receiver = co_await evaluate_expression(state, node->children[0]);
  if (receiver.kind != kNormal) co_return receiver;
  Completion result = member_value_from_receiver(state, &receiver.value, node->text, node->location);
  yl_value_release(&receiver.value);
  co_return result;
}

Flow evaluate_await(State& state, const YLAstNode* node) {
  Completion operand = co_await evaluate_expression(state, node->children[0]);
  if (operand.kind != kNormal) co_return operand;
  yl_value_release(&operand.value);
  co_return fail(state, "YLR3033", node->location, "AWAIT needs TASK values, which this build does not have");
}

/* ---- Calls ------------------------------------------------------------------------------------------------
 */

const CallPlan& call_plan(State& state, const YLAstNode* node) {
  auto [entry, added] = state.call_plans.try_emplace(node);
  if (added) {
    CallPlan& plan = entry->second;
    plan.builtin_id = yl_builtin_id_for_name(node->text);
    plan.routine = find_routine(state.program, node->text);
    if (plan.builtin_id != 0 && !yl_builtin_allows_callable_shadowing(node->text)) plan.routine = nullptr;
  }
  return entry->second;
}

/* A call of a top-level routine or a method; an ASYNC one needs TASK values. */
Step call_routine(State& state, const YLAstNode* routine, const YLValue* receiver,
                  const std::vector<YLValue>& arguments, YLSourceLocation call_site) {
  if ((routine->flags & YL_AST_FLAG_ASYNC) != 0) return async_unavailable(state, routine, call_site);
  return invoke_user_callable(state, routine, receiver, arguments.data(), arguments.size(), call_site);
}

/* The named call once its arguments are known: a variable holding a code block, a built-in, a routine. */
Step call_by_name(State& state, const YLAstNode* node, const std::vector<YLValue>& arguments) {
  const char* name = node->text;
  const YLSourceLocation at = node->location;
  if (YLRuntimeCell* cell = lookup_cell(state, name); cell != nullptr) {
    if (cell->value.kind != YL_VALUE_CODEBLOCK)
      return fail(state, "YLR3015", at, "value '%s' has type %s and is not callable", name,
                  kind_name(cell->value));
    return invoke_codeblock(state, &cell->value, arguments.data(), arguments.size(), at);
  }
  const CallPlan& plan = call_plan(state, node);
  if (plan.routine != nullptr) return call_routine(state, plan.routine, nullptr, arguments, at);
  if (plan.builtin_id == 0) return fail(state, "YLR3001", at, "undefined routine '%s'", name);
  YLVmCompletion done;
  call_builtin_by_id(&done, &state.hooks, plan.builtin_id, name, arguments.data(), arguments.size(), at);
  return from_vm(done);
}

Flow call_member_value(State& state, const YLAstNode* node, const YLValue* receiver, const char* name,
                       const std::vector<YLValue>& arguments) {
  Completion member = member_value_from_receiver(state, receiver, name, node->location);
  if (member.kind != kNormal) co_return member;
  Completion done;
  if (member.value.kind == YL_VALUE_CODEBLOCK)
    done =
        co_await invoke_codeblock(state, &member.value, arguments.data(), arguments.size(), node->location);
  else
    done = fail(state, "YLR3014", node->location, "member '%s' is not callable", name);
  yl_value_release(&member.value);
  co_return done;
}

/* A method call receiver.name(arguments): the value families, form controls, the object's class, then a
 * member holding a code block. */
Step call_method(State& state, const YLAstNode* node, const YLValue* receiver, const char* name,
                 const std::vector<YLValue>& arguments) {
  const YLSourceLocation at = node->location;
  if (name != nullptr) {
    YLVmCompletion answer;
    if (value_family_invoke(stack_of(state), receiver, name, kTaskCode, at, &answer)) return from_vm(answer);
    if (receiver->kind == YL_VALUE_MAP &&
        form_control_method_call(stack_of(state), receiver, name, at, &answer))
      return from_vm(answer);
    if (const YLObject* object = yl_value_as_object(receiver); object != nullptr) {
      const YLAstNode* class_node = find_class(state.program, object->class_name);
      const YLAstNode* method =
          class_node != nullptr ? find_method_in_class(state, class_node, name) : nullptr;
      if (method != nullptr) return call_routine(state, method, receiver, arguments, at);
    }
  }
  return call_member_value(state, node, receiver, name, arguments);
}

Flow evaluate_named_call(State& state, const YLAstNode* node) {
  std::vector<YLValue> arguments;
  Completion done = co_await evaluate_all(state, node->children, node->child_count, &arguments);
  if (done.kind == kNormal) done = co_await call_by_name(state, node, arguments);
  release_values(arguments);
  co_return done;
}

Flow evaluate_dynamic_call(State& state, const YLAstNode* node) {
  if (node->child_count == 0) co_return fail(state, "YLR3015", node->location, "missing dynamic call target");
  std::vector<YLValue> arguments;
  Completion done = co_await evaluate_all(state, node->children + 1, node->child_count - 1, &arguments);
  const YLAstNode* callee = node->children[0];
  const bool is_method = callee != nullptr && callee->kind == YL_AST_MEMBER && callee->child_count == 1;
  if (done.kind == kNormal) {
    Completion target = co_await evaluate_expression(state, is_method ? callee->children[0] : callee);
    if (target.kind != kNormal) {
      done = target;
    } else {
      if (is_method)
        done = co_await call_method(state, node, &target.value, callee->text, arguments);
      else if (target.value.kind == YL_VALUE_CODEBLOCK)
        done = co_await invoke_codeblock(state, &target.value, arguments.data(), arguments.size(),
                                         node->location);
      else
        done = fail(state, "YLR3015", node->location, "value of type %s is not callable",
                    kind_name(target.value));
      yl_value_release(&target.value);
    }
  }
  release_values(arguments);
  co_return done;
}

/* The evaluation of a node once its step was taken. */
Step evaluate_kind(State& state, const YLAstNode* node) {
  switch (node->kind) {
    case YL_AST_LITERAL:
      return evaluate_literal(state, node);
    case YL_AST_IDENTIFIER: {
      const YLRuntimeCell* cell = lookup_cell(state, node->text);
      if (cell == nullptr)
        return fail(state, "YLR3003", node->location, "undefined variable '%s'",
                    node->text != nullptr ? node->text : "<unnamed>");
      return normal(yl_value_copy(cell->value));
    }
    case YL_AST_ARRAY:
      return evaluate_array(state, node);
    case YL_AST_MAP:
      return evaluate_map(state, node);
    case YL_AST_UNARY:
      if (node->child_count != 1) return fail(state, "YLR3009", node->location, "malformed unary expression");
      return evaluate_unary_node(state, node);
    case YL_AST_BINARY:
      if (node->child_count != 2)
        return fail(state, "YLR3009", node->location, "malformed binary expression");
      if (is_logical_operator(text_of(node))) return evaluate_logical(state, node);
      return evaluate_binary(state, node);
    case YL_AST_INDEX:
      if (node->child_count != 2) return fail(state, "YLR3009", node->location, "malformed index expression");
      return evaluate_index(state, node);
    case YL_AST_MEMBER:
      if (node->child_count != 1 || node->text == nullptr)
        return fail(state, "YLR3009", node->location, "malformed member expression");
      return evaluate_member(state, node);
    case YL_AST_AWAIT:
      if (node->child_count != 1) return fail(state, "YLR3031", node->location, "malformed AWAIT expression");
      return evaluate_await(state, node);
    case YL_AST_CALL:
      return node->text != nullptr ? evaluate_named_call(state, node) : evaluate_dynamic_call(state, node);
    case YL_AST_NEW:
      return evaluate_new(state, node);
    case YL_AST_CODE_BLOCK:
      return make_codeblock(state, node);
    default:
      return fail(state, "YLR3009", node->location, "AST node %s is not an executable expression",
                  yl_ast_type_name(node->kind));
  }
}

}  // namespace

Step evaluate_expression(State& state, const YLAstNode* node) {
  if (node == nullptr)
    return failed(runtime_error(state, "YLR3009", unknown_location(), "missing expression in AST"));
  Completion failure;
  /* a grouping stands for its inner node, which takes a step of its own */
  for (;;) {
    if (!tick(state, node->location, &failure)) return failure;
    if (node->kind != YL_AST_GROUPING) break;
    if (node->child_count != 1)
      return fail(state, "YLR3009", node->location, "malformed grouping expression");
    node = node->children[0];
    if (node == nullptr)
      return failed(runtime_error(state, "YLR3009", unknown_location(), "missing expression in AST"));
  }
  return evaluate_kind(state, node);
}

Completion evaluate_literal(State& state, const YLAstNode* node) {
  const char* text = text_of(node);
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
  if (value_family_member_get(stack_of(state), receiver, name, kTaskCode, location, &answer))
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
  if (receiver->kind == YL_VALUE_MAP) {
    const YLValue* entry = map_string_member(receiver, name);
    return normal(entry != nullptr ? yl_value_copy(*entry) : yl_value_null());
  }
  return fail(state, "YLR3014", location, "member access requires MAP or OBJECT, received %s",
              kind_name(*receiver));
}

Flow evaluate_all(State& state, const YLAstNode* const* nodes, size_t count, std::vector<YLValue>* values) {
  values->reserve(values->size() + count);
  for (size_t i = 0; i < count; ++i) {
    Completion done = co_await evaluate_expression(state, nodes[i]);
    if (done.kind != kNormal) co_return done;
    values->push_back(done.value);
  }
  co_return normal(yl_value_null());
}

void release_values(std::vector<YLValue>& values) {
  for (YLValue& value : values) yl_value_release(&value);
  values.clear();
}

}  // namespace qarvi_tree
