// Tree interpreter statements: blocks, assignments, RETURN, PRINT, branches, the three loops and TRY.
// Indexed and member assignments and the FOR EACH snapshot are the other engines' (vm/operators.h,
// vm/objects.h), and so is the counted loop's test; the counted loop's increment words its failures as its
// own (see next_counter).
//
// A block, a branching statement or a simple statement in which nothing can run program code executes at
// once; the others are coroutines. The loops and TRY always are, and each round of a loop whose body runs
// now costs no coroutine of its own.
#include <cmath>
#include <cstdlib>

#include "engines/tree_interpreter_internal.h"
#include "runtime/decimal.h"
#include "vm/objects.h"
#include "vm/operators.h"

namespace qarvi_tree {

namespace {

/* What a loop does after its body: go on (normal, LOOP) or end with *out (EXIT ends it normally). */
bool loop_continues(Completion body, Completion* out) {
  switch (body.kind) {
    case kNormal:
      yl_value_release(&body.value);
      return true;
    case kLoop:
      return true;
    case kExit:
      *out = normal(yl_value_null());
      return false;
    default:
      *out = body;
      return false;
  }
}

/* require_logical: *truth from a LOGICAL condition, a normal NULL completion; other completions pass on,
 * other values fail at the condition. */
Completion require_logical(const State& state, const char* context, Completion condition,
                           YLSourceLocation location, bool* truth) {
  if (condition.kind != kNormal) return condition;
  if (condition.value.kind == YL_VALUE_LOGICAL) {
    *truth = condition.value.as.logical != 0;
    return normal(yl_value_null());
  }
  Completion failure = fail(state, "YLR3004", location, "%s requires LOGICAL, received %s", context,
                            kind_name(condition.value));
  yl_value_release(&condition.value);
  return failure;
}

YLSourceLocation location_of(const YLAstNode* node) {
  return node != nullptr ? node->location : unknown_location();
}

/* The one value of the commonest statements (an assignment to a variable, RETURN with a value, an
 * expression statement) when their shape is sound; none for every other statement. */
const YLAstNode* single_value(const YLAstNode* node) {
  switch (node->kind) {
    case YL_AST_RETURN:
    case YL_AST_EXPR_STMT:
      return node->child_count == 1 ? node->children[0] : nullptr;
    case YL_AST_ASSIGN:
      return node->child_count == 2 && node->children[0] != nullptr &&
                     node->children[0]->kind == YL_AST_IDENTIFIER
                 ? node->children[1]
                 : nullptr;
    default:
      return nullptr;
  }
}

/* What one of those statements does with its value's completion (its target looked up before). */
Completion finish_single(State& state, const YLAstNode* node, Completion value, YLRuntimeCell* target) {
  if (value.kind != kNormal) return value;
  switch (node->kind) {
    case YL_AST_RETURN:
      value.kind = kReturn;
      return value;
    case YL_AST_EXPR_STMT:
      yl_value_release(&value.value);
      return normal(yl_value_null());
    default: {
      YLValue error = yl_value_null();
      const char* name = node->children[0]->text != nullptr ? node->children[0]->text : "<unnamed>";
      if (!cell_assign(stack_of(state), target, value.value, name, &error, node->location))
        return failed(error);
      return normal(yl_value_null());
    }
  }
}

/* A statement with operand parts that runs now. */
Completion statement_now(State& state, const YLAstNode* node) {
  const YLAstNode* value = single_value(node);
  if (value == nullptr) return evaluate_parts_now(state, node, 0);
  HeldCell target;
  Completion done;
  if (!begin_statement(state, node, target.out(), &done)) return done;
  return finish_single(state, node, value_now(state, value), target.get());
}

/* The steps of the statements with operand parts (see evaluate_parts). */
Step execute_with_parts(State& state, const YLAstNode* node) {
  if (runs_now(state, node)) return statement_now(state, node);
  return evaluate_parts(state, node, 0);
}

/* The shape checks of an assignment, made before anything is evaluated. */
Step execute_assign(State& state, const YLAstNode* node) {
  if (node->child_count != 2) return fail(state, "YLR3009", node->location, "malformed assignment");
  const YLAstNode* target = node->children[0];
  if (target == nullptr) return fail(state, "YLR3009", node->location, "assignment has no target");
  switch (target->kind) {
    case YL_AST_IDENTIFIER:
      break;
    case YL_AST_INDEX:
      if (target->child_count != 2)
        return fail(state, "YLR3009", node->location, "malformed indexed assignment");
      break;
    case YL_AST_MEMBER:
      if (target->child_count != 1 || target->text == nullptr)
        return fail(state, "YLR3009", node->location, "malformed member assignment");
      break;
    default:
      return fail(state, "YLR3009", node->location, "AST node %s is not a writable assignment target",
                  yl_ast_type_name(target->kind));
  }
  return execute_with_parts(state, node);
}

/* ---- Branches ------------------------------------------------------------------------------------------ */

/* The words of one kind of branching statement. */
struct BranchWords {
  const char* fallback;         /* the text of the branch taken when no other is */
  const char* fallback_message; /* that branch is malformed */
  const char* branch_message;   /* any other branch is malformed */
  const char* context;          /* the context word of conditions; NULL: the branch's text, else "IF" */
};

constexpr BranchWords kIfWords{"ELSE", "malformed ELSE branch", "malformed IF branch", nullptr};
constexpr BranchWords kCaseWords{"OTHERWISE", "malformed OTHERWISE branch", "malformed CASE branch",
                                 "CASE condition"};

enum class Branch { kFallback, kConditional, kMalformed };

/* What a branch is: the one taken when no other is, one with a condition, or malformed (*failure). */
Branch classify(const State& state, const YLAstNode* branch, const BranchWords& words, Completion* failure) {
  const bool fallback = branch->text != nullptr && yl_ascii_iequal(branch->text, words.fallback);
  if (branch->child_count == (fallback ? 1u : 2u)) return fallback ? Branch::kFallback : Branch::kConditional;
  *failure = fail(state, "YLR3009", branch->location, "%s",
                  fallback ? words.fallback_message : words.branch_message);
  return Branch::kMalformed;
}

const char* context_of(const YLAstNode* branch, const BranchWords& words) {
  if (words.context != nullptr) return words.context;
  return branch->text != nullptr ? branch->text : "IF";
}

Completion branches_now(State& state, const YLAstNode* node, const BranchWords& words) {
  for (uint64_t i = 0; i < node->child_count; ++i) {
    const YLAstNode* branch = node->children[i];
    if (branch == nullptr) continue;
    Completion done;
    switch (classify(state, branch, words, &done)) {
      case Branch::kMalformed:
        return done;
      case Branch::kFallback:
        return execute_block(state, branch->children[0]).await_resume();
      case Branch::kConditional:
        break;
    }
    bool truth = false;
    done = require_logical(state, context_of(branch, words), value_now(state, branch->children[0]),
                           location_of(branch->children[0]), &truth);
    if (done.kind != kNormal) return done;
    if (truth) return execute_block(state, branch->children[1]).await_resume();
  }
  return normal(yl_value_null());
}

Flow branches_later(State& state, const YLAstNode* node, const BranchWords& words) {
  for (uint64_t i = 0; i < node->child_count; ++i) {
    const YLAstNode* branch = node->children[i];
    if (branch == nullptr) continue;
    Completion done;
    switch (classify(state, branch, words, &done)) {
      case Branch::kMalformed:
        co_return done;
      case Branch::kFallback:
        co_return co_await execute_block(state, branch->children[0]);
      case Branch::kConditional:
        break;
    }
    bool truth = false;
    Completion condition = co_await evaluate_expression(state, branch->children[0]);
    done = require_logical(state, context_of(branch, words), condition, location_of(branch->children[0]),
                           &truth);
    if (done.kind != kNormal) co_return done;
    if (truth) co_return co_await execute_block(state, branch->children[1]);
  }
  co_return normal(yl_value_null());
}

Step execute_branches(State& state, const YLAstNode* node, const BranchWords& words) {
  if (runs_now(state, node)) return branches_now(state, node, words);
  return branches_later(state, node, words);
}

/* ---- Loops --------------------------------------------------------------------------------------------- */

Flow execute_while(State& state, const YLAstNode* node) {
  if (node->child_count != 2)
    co_return fail(state, "YLR3009", node->location, "malformed DO WHILE statement");
  const YLAstNode* condition = node->children[0];
  for (;;) {
    bool truth = false;
    Completion tested = co_await evaluate_expression(state, condition);
    Completion checked = require_logical(state, "DO WHILE condition", tested, location_of(condition), &truth);
    if (checked.kind != kNormal) co_return checked;
    if (!truth) co_return normal(yl_value_null());
    Completion body = co_await execute_block(state, node->children[1]);
    Completion ended;
    if (!loop_continues(body, &ended)) co_return ended;
  }
}

const YLAstNode* loop_body(const YLAstNode* node) {
  return node->children[node->child_count - 1];
}

/* Stores a counted loop's value (taken over) in its variable, whose declared type it must suit. */
bool store_counter(State& state, const YLAstNode* node, YLRuntimeCell* cell, YLValue value,
                   Completion* failure) {
  YLValue error = yl_value_null();
  if (cell_assign(stack_of(state), cell, value, node->text, &error, node->location)) return true;
  *failure = failed(error);
  return false;
}

bool is_numeric(const YLValue& value) {
  return value.kind == YL_VALUE_INTEGER || value.kind == YL_VALUE_NUMBER || value.kind == YL_VALUE_DECIMAL;
}

double as_double(const YLValue& value) {
  return value.kind == YL_VALUE_INTEGER ? static_cast<double>(value.as.integer) : value.as.number;
}

/* The variable's value plus the step, for the next round: the + operator, but for the failures a counted
 * loop words as its own (an INTEGER that overflows, a NUMBER that is no longer finite or no longer moves,
 * a DECIMAL sum that cannot be made). */
Completion next_counter(const State& state, const YLAstNode* node, const YLValue& current,
                        const YLValue& step) {
  const YLSourceLocation at = node->location;
  if (current.kind == YL_VALUE_INTEGER && step.kind == YL_VALUE_INTEGER) {
    int64_t sum = 0;
    if (__builtin_add_overflow(current.as.integer, step.as.integer, &sum))
      return fail(state, "YLR3006", at, "INTEGER overflow in FOR increment");
    return normal(yl_value_integer(sum));
  }
  const bool any_number = current.kind == YL_VALUE_NUMBER || step.kind == YL_VALUE_NUMBER;
  const bool any_decimal = current.kind == YL_VALUE_DECIMAL || step.kind == YL_VALUE_DECIMAL;
  if (is_numeric(current) && any_decimal && !any_number) {
    YLValue sum = yl_value_null();
    char* message = nullptr;
    Completion done =
        yl_decimal_binary(&current, &step, '+', &sum, &message)
            ? normal(sum)
            : fail(state, "YLR3006", at, "%s", message != nullptr ? message : "DECIMAL FOR increment failed");
    std::free(message);
    return done;
  }
  if (is_numeric(current) && !any_decimal) {
    const double sum = as_double(current) + as_double(step);
    if (!std::isfinite(sum) || (current.kind == YL_VALUE_NUMBER && sum == current.as.number))
      return fail(state, "YLR3006", at, "invalid NUMBER increment in FOR loop");
    return normal(yl_value_number(sum == 0.0 ? 0.0 : sum));
  }
  /* a variable the body left without a number, or a DECIMAL beside a NUMBER */
  return from_vm(
      qarvi::vm::evaluate_binary_with_stack(stack_of(state), YL_VM_BINARY_ADD, "+", &current, &step, at));
}

/* A counted loop works on its variable as compiled code does: the start is stored in it before the first
 * test, each test reads it (with the test of the other engines), and each increment adds the step to what
 * it holds then and stores the sum, so an assignment in the body steers the loop and the variable ends one
 * step past the last round. End and step are evaluated once, before the start is stored. */
Flow execute_for(State& state, const YLAstNode* node) {
  if (node->text == nullptr || (node->child_count != 3 && node->child_count != 4))
    co_return fail(state, "YLR3009", node->location, "malformed FOR statement");
  Values bounds;
  Completion done = co_await evaluate_all(state, node->children, node->child_count - 1, &bounds);
  if (done.kind != kNormal) co_return done;
  if (bounds.size() == 2) bounds.push_back(yl_value_integer(1));
  const YLValue& end = bounds[1];
  const YLValue& step = bounds[2];
  YLRuntimeCell* found = lookup_cell(state, node->text);
  if (found == nullptr)
    co_return fail(state, "YLR3003", node->location, "FOR variable '%s' is undefined", node->text);
  HeldCell cell(found);
  if (!store_counter(state, node, cell.get(), bounds.take(0), &done)) co_return done;
  const YLValue& current = cell.get()->value; /* what the variable holds at each test and increment */
  for (;;) {
    Completion tested =
        from_vm(qarvi::vm::for_test_with_stack(stack_of(state), &current, &end, &step, node->location));
    if (tested.kind != kNormal) co_return tested;
    if (tested.value.as.logical == 0) co_return normal(yl_value_null()); /* a LOGICAL: nothing to release */
    if (!tick(state, node->location, &done)) co_return done;
    Completion body = co_await execute_block(state, loop_body(node));
    if (!loop_continues(body, &done)) co_return done;
    Completion next = next_counter(state, node, current, step);
    if (next.kind != kNormal) co_return next;
    if (!store_counter(state, node, cell.get(), next.value, &done)) co_return done;
  }
}

/* The snapshot of a FOR EACH collection, cleared when it goes. */
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() { qarvi::vm::iterator_clear(&iterator); }
  YLVmIterator iterator{};
};

Flow execute_for_each(State& state, const YLAstNode* node) {
  if (node->child_count != 3 && node->child_count != 4)
    co_return fail(state, "YLR3009", node->location, "malformed FOR EACH statement");
  const bool pairs = node->child_count == 4;
  const YLAstNode* key_variable = pairs ? node->children[0] : nullptr;
  const YLAstNode* value_variable = node->children[pairs ? 1 : 0];
  if (value_variable == nullptr || value_variable->text == nullptr ||
      (pairs && (key_variable == nullptr || key_variable->text == nullptr)))
    co_return fail(state, "YLR3009", node->location, "FOR EACH iteration variables are malformed");
  HeldCell key_cell(pairs ? lookup_cell(state, key_variable->text) : nullptr);
  if (pairs && key_cell.get() == nullptr)
    co_return fail(state, "YLR3003", node->location, "FOR EACH variable '%s' is undefined",
                   key_variable->text);
  HeldCell value_cell(lookup_cell(state, value_variable->text));
  if (value_cell.get() == nullptr)
    co_return fail(state, "YLR3003", node->location, "FOR EACH variable '%s' is undefined",
                   value_variable->text);
  Completion collection = co_await evaluate_expression(state, node->children[pairs ? 2 : 1]);
  if (collection.kind != kNormal) co_return collection;
  Snapshot snapshot;
  YLValue error = yl_value_null();
  const bool taken = qarvi::vm::iterator_initialize_with_stack(
      stack_of(state), &snapshot.iterator, &collection.value, pairs, &error, node->location);
  yl_value_release(&collection.value);
  if (!taken) co_return failed(error);
  const YLValue* key = nullptr;
  const YLValue* value = nullptr;
  while (qarvi::vm::iterator_next_item(&snapshot.iterator, &key, &value)) {
    Completion ended;
    if (!tick(state, node->location, &ended)) co_return ended;
    if ((pairs && !cell_assign(stack_of(state), key_cell.get(), yl_value_copy(*key), key_variable->text,
                               &error, node->location)) ||
        !cell_assign(stack_of(state), value_cell.get(), yl_value_copy(*value), value_variable->text, &error,
                     node->location))
      co_return failed(error);
    Completion body = co_await execute_block(state, loop_body(node));
    if (!loop_continues(body, &ended)) co_return ended;
  }
  co_return normal(yl_value_null());
}

/* ---- TRY ----------------------------------------------------------------------------------------------- */

const YLAstNode* last_child_of_kind(const YLAstNode* node, uint32_t kind) {
  const YLAstNode* found = nullptr;
  for (uint64_t i = 1; i < node->child_count; ++i)
    if (node->children[i] != nullptr && node->children[i]->kind == kind) found = node->children[i];
  return found;
}

/* The CATCH part taking the error `caught`, with the CATCH variable bound while its block runs. */
Flow run_catch(State& state, const YLAstNode* catch_node, YLValue caught) {
  if (catch_node->child_count != 1) {
    yl_value_release(&caught);
    co_return fail(state, "YLR3009", catch_node->location, "malformed CATCH branch");
  }
  YLInterpreterFrame* frame = state.current_frame;
  const size_t bound = frame != nullptr ? frame->bindings.size() : 0;
  if (frame != nullptr && catch_node->text != nullptr && catch_node->text[0] != '\0') {
    YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_OBJECT, caught);
    frame_add_binding(*frame, catch_node->text, BindingKind::kCatch, cell);
    yl_runtime_cell_release(cell);
  } else {
    yl_value_release(&caught);
  }
  Completion done = co_await execute_block(state, catch_node->children[0]);
  if (frame != nullptr) frame_truncate_bindings(*frame, bound);
  co_return done;
}

Flow execute_try(State& state, const YLAstNode* node) {
  if (node->child_count == 0 || node->children[0] == nullptr || node->children[0]->kind != YL_AST_BLOCK)
    co_return fail(state, "YLR3009", node->location, "malformed TRY statement");
  const YLAstNode* catch_node = last_child_of_kind(node, YL_AST_CATCH);
  const YLAstNode* finally_node = last_child_of_kind(node, YL_AST_FINALLY);
  Completion done = co_await execute_block(state, node->children[0]);
  if (done.kind == kError && catch_node != nullptr) done = co_await run_catch(state, catch_node, done.value);
  if (finally_node == nullptr) co_return done;
  if (finally_node->child_count != 1) {
    yl_value_release(&done.value);
    co_return fail(state, "YLR3009", finally_node->location, "malformed FINALLY branch");
  }
  Completion finished = co_await execute_block(state, finally_node->children[0]);
  if (finished.kind == kNormal) {
    yl_value_release(&finished.value);
    co_return done;
  }
  yl_value_release(&done.value);
  co_return finished;
}

/* ---- Blocks -------------------------------------------------------------------------------------------- */

Completion run_block_now(State& state, const YLAstNode* block) {
  for (uint64_t i = 0; i < block->child_count; ++i) {
    const YLAstNode* statement = block->children[i];
    if (statement == nullptr) continue;
    Completion done;
    if (!tick(state, statement->location, &done)) return done;
    done = execute_statement(state, statement).await_resume();
    if (done.kind != kNormal) return done;
    yl_value_release(&done.value);
  }
  return normal(yl_value_null());
}

/* A block that does not run now. Its simple statements await their value here, with no coroutine of
 * their own. */
Flow run_block(State& state, const YLAstNode* block) {
  for (uint64_t i = 0; i < block->child_count; ++i) {
    const YLAstNode* statement = block->children[i];
    if (statement == nullptr) continue;
    Completion done;
    if (!tick(state, statement->location, &done)) co_return done;
    if (const YLAstNode* value = single_value(statement); value != nullptr) {
      HeldCell target;
      if (!begin_statement(state, statement, target.out(), &done)) co_return done;
      Completion evaluated = co_await evaluate_expression(state, value);
      done = finish_single(state, statement, evaluated, target.get());
    } else {
      done = co_await execute_statement(state, statement);
    }
    if (done.kind != kNormal) co_return done;
    yl_value_release(&done.value);
  }
  co_return normal(yl_value_null());
}

}  // namespace

/* ---- Statement parts ----------------------------------------------------------------------------------- */

size_t statement_part_count(const YLAstNode* statement) {
  if (statement->kind == YL_AST_PRINT) return statement->child_count;
  if (statement->kind != YL_AST_ASSIGN) return 1; /* RETURN and expression statements */
  switch (statement->children[0]->kind) {
    case YL_AST_IDENTIFIER:
      return 1; /* the value */
    case YL_AST_INDEX:
      return 3; /* container, index, value */
    default:
      return 2; /* receiver, value */
  }
}

const YLAstNode* statement_part(const YLAstNode* statement, size_t index) {
  if (statement->kind != YL_AST_ASSIGN) return statement->children[index];
  const YLAstNode* target = statement->children[0];
  const size_t target_parts = statement_part_count(statement) - 1; /* the value comes last */
  return index < target_parts ? target->children[index] : statement->children[1];
}

bool begin_statement(State& state, const YLAstNode* statement, YLRuntimeCell** target, Completion* failure) {
  if (statement->kind != YL_AST_ASSIGN || statement->children[0]->kind != YL_AST_IDENTIFIER) return true;
  const char* name = statement->children[0]->text;
  YLRuntimeCell* cell = lookup_cell(state, name);
  if (cell == nullptr) {
    *failure = fail(state, "YLR3003", statement->location, "assignment to undefined variable '%s'",
                    name != nullptr ? name : "<unnamed>");
    return false;
  }
  *target = yl_runtime_cell_retain(cell);
  return true;
}

Completion finish_statement(State& state, const YLAstNode* statement, Values& values, YLRuntimeCell* target) {
  const YLSourceLocation at = statement->location;
  switch (statement->kind) {
    case YL_AST_RETURN:
      return Completion{kReturn, 0, values.take(0)};
    case YL_AST_EXPR_STMT:
      return normal(yl_value_null());
    case YL_AST_PRINT:
      if (!qarvi::engines::engine_print_line(state.options.output_stream, values.data(), values.size()))
        return fail(state, "YLR3013", at, "console output failed");
      return normal(yl_value_null());
    default:
      break;
  }
  const YLAstNode* destination = statement->children[0];
  if (destination->kind == YL_AST_IDENTIFIER) {
    YLValue error = yl_value_null();
    const char* name = destination->text != nullptr ? destination->text : "<unnamed>";
    if (!cell_assign(stack_of(state), target, values.take(0), name, &error, at)) return failed(error);
    return normal(yl_value_null());
  }
  if (destination->kind == YL_AST_INDEX)
    return from_vm(qarvi::vm::index_set_with_stack(stack_of(state), &values[0], &values[1], &values[2], at));
  YLValue error = qarvi::vm::member_set_value(stack_of(state), &values[0], destination->text, &values[1], at);
  return error.kind == YL_VALUE_NULL ? normal(error) : failed(error);
}

/* ---- Dispatch ------------------------------------------------------------------------------------------ */

Step execute_statement(State& state, const YLAstNode* node) {
  switch (node->kind) {
    case YL_AST_BLOCK:
      return execute_block(state, node);
    case YL_AST_PARAMETERS:
    case YL_AST_LOCAL:
    case YL_AST_PRIVATE:
    case YL_AST_PUBLIC:
    case YL_AST_STATIC:
      return normal(yl_value_null()); /* their variables were bound when the routine was entered */
    case YL_AST_ASSIGN:
      return execute_assign(state, node);
    case YL_AST_RETURN:
      if (node->child_count == 0) return control(kReturn);
      if (node->child_count > 1) return fail(state, "YLR3009", node->location, "malformed RETURN statement");
      return execute_with_parts(state, node);
    case YL_AST_PRINT:
      return execute_with_parts(state, node);
    case YL_AST_EXPR_STMT:
      if (node->child_count != 1)
        return fail(state, "YLR3009", node->location, "malformed expression statement");
      return execute_with_parts(state, node);
    case YL_AST_IF:
      return execute_branches(state, node, kIfWords);
    case YL_AST_DO_CASE:
      return execute_branches(state, node, kCaseWords);
    case YL_AST_FOR:
      return execute_for(state, node);
    case YL_AST_FOR_EACH:
      return execute_for_each(state, node);
    case YL_AST_WHILE:
      return execute_while(state, node);
    case YL_AST_TRY:
      return execute_try(state, node);
    case YL_AST_EXIT:
      return control(kExit);
    case YL_AST_LOOP:
      return control(kLoop);
    default:
      return fail(state, "YLR3009", node->location, "AST node %s is not an executable statement",
                  yl_ast_type_name(node->kind));
  }
}

Step execute_block(State& state, const YLAstNode* block) {
  if (block == nullptr || block->kind != YL_AST_BLOCK)
    return fail(state, "YLR3009", location_of(block), "expected executable block");
  if (runs_now(state, block)) return run_block_now(state, block);
  return run_block(state, block);
}

}  // namespace qarvi_tree
