// Tree interpreter statements: blocks, assignments, RETURN, PRINT, branches, the three loops and TRY.
// Indexed and member assignments and the FOR EACH snapshot are the other engines' (vm/operators.h,
// vm/objects.h); the FOR loop's arithmetic is this engine's own (see execute_for).
#include <cmath>
#include <cstdlib>

#include "engines/tree_interpreter_internal.h"
#include "runtime/decimal.h"
#include "runtime/platform.h"
#include "vm/objects.h"
#include "vm/operators.h"

namespace qarvi_tree {

namespace {

/* A retained cell for the length of a statement, so that nothing the statement runs can free it. */
class HeldCell {
 public:
  explicit HeldCell(YLRuntimeCell* cell) : cell_(yl_runtime_cell_retain(cell)) {}
  HeldCell(const HeldCell&) = delete;
  HeldCell& operator=(const HeldCell&) = delete;
  ~HeldCell() { yl_runtime_cell_release(cell_); }
  YLRuntimeCell* get() const { return cell_; }

 private:
  YLRuntimeCell* cell_;
};

/* Releases the value of a completion when it goes. */
class HeldValue {
 public:
  explicit HeldValue(YLValue value) : value_(value) {}
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;
  ~HeldValue() { yl_value_release(&value_); }
  const YLValue& get() const { return value_; }

 private:
  YLValue value_;
};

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

/* ---- Assignment ------------------------------------------------------------------------------------------
 */

Flow assign_variable(State& state, const YLAstNode* node, const YLAstNode* target) {
  const char* name = target->text != nullptr ? target->text : "<unnamed>";
  YLRuntimeCell* found = lookup_cell(state, target->text);
  if (found == nullptr)
    co_return fail(state, "YLR3003", node->location, "assignment to undefined variable '%s'", name);
  HeldCell cell(found);
  Completion value = co_await evaluate_expression(state, node->children[1]);
  if (value.kind != kNormal) co_return value;
  YLValue error = yl_value_null();
  if (!cell_assign(stack_of(state), cell.get(), value.value, name, &error, node->location))
    co_return failed(error);
  co_return normal(yl_value_null());
}

Flow assign_index(State& state, const YLAstNode* node, const YLAstNode* target) {
  if (target->child_count != 2)
    co_return fail(state, "YLR3009", node->location, "malformed indexed assignment");
  Completion container = co_await evaluate_expression(state, target->children[0]);
  if (container.kind != kNormal) co_return container;
  HeldValue held_container(container.value);
  Completion index = co_await evaluate_expression(state, target->children[1]);
  if (index.kind != kNormal) co_return index;
  HeldValue held_index(index.value);
  Completion value = co_await evaluate_expression(state, node->children[1]);
  if (value.kind != kNormal) co_return value;
  HeldValue held_value(value.value);
  co_return from_vm(index_set_with_stack(stack_of(state), &held_container.get(), &held_index.get(),
                                         &held_value.get(), node->location));
}

Flow assign_member(State& state, const YLAstNode* node, const YLAstNode* target) {
  if (target->child_count != 1 || target->text == nullptr)
    co_return fail(state, "YLR3009", node->location, "malformed member assignment");
  Completion receiver = co_await evaluate_expression(state, target->children[0]);
  if (receiver.kind != kNormal) co_return receiver;
  HeldValue held_receiver(receiver.value);
  Completion value = co_await evaluate_expression(state, node->children[1]);
  if (value.kind != kNormal) co_return value;
  HeldValue held_value(value.value);
  YLValue error = member_set_value(stack_of(state), &held_receiver.get(), target->text, &held_value.get(),
                                   node->location);
  co_return error.kind == YL_VALUE_NULL ? normal(error) : failed(error);
}

Step execute_assign(State& state, const YLAstNode* node) {
  if (node->child_count != 2) return fail(state, "YLR3009", node->location, "malformed assignment");
  const YLAstNode* target = node->children[0];
  if (target == nullptr) return fail(state, "YLR3009", node->location, "assignment has no target");
  switch (target->kind) {
    case YL_AST_IDENTIFIER:
      return assign_variable(state, node, target);
    case YL_AST_INDEX:
      return assign_index(state, node, target);
    case YL_AST_MEMBER:
      return assign_member(state, node, target);
    default:
      return fail(state, "YLR3009", node->location, "AST node %s is not a writable assignment target",
                  yl_ast_type_name(target->kind));
  }
}

/* ---- RETURN, PRINT and expression statements ----------------------------------------------------------- */

Flow execute_return(State& state, const YLAstNode* node) {
  Completion value = co_await evaluate_expression(state, node->children[0]);
  if (value.kind == kNormal) value.kind = kReturn;
  co_return value;
}

Flow execute_print(State& state, const YLAstNode* node) {
  std::vector<YLValue> values;
  Completion done = co_await evaluate_all(state, node->children, node->child_count, &values);
  if (done.kind == kNormal && !engine_print_line(state.options.output_stream, values.data(), values.size()))
    done = fail(state, "YLR3013", node->location, "console output failed");
  release_values(values);
  co_return done;
}

Flow execute_expression(State& state, const YLAstNode* node) {
  Completion value = co_await evaluate_expression(state, node->children[0]);
  if (value.kind != kNormal) co_return value;
  yl_value_release(&value.value);
  co_return normal(yl_value_null());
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

Flow execute_branches(State& state, const YLAstNode* node, const BranchWords& words) {
  for (uint64_t i = 0; i < node->child_count; ++i) {
    const YLAstNode* branch = node->children[i];
    if (branch == nullptr) continue;
    if (branch->text != nullptr && yl_ascii_iequal(branch->text, words.fallback)) {
      if (branch->child_count != 1)
        co_return fail(state, "YLR3009", branch->location, "%s", words.fallback_message);
      co_return co_await execute_block(state, branch->children[0]);
    }
    if (branch->child_count != 2)
      co_return fail(state, "YLR3009", branch->location, "%s", words.branch_message);
    const char* context = words.context != nullptr  ? words.context
                          : branch->text != nullptr ? branch->text
                                                    : "IF";
    const YLAstNode* condition = branch->children[0];
    bool truth = false;
    Completion tested = co_await evaluate_expression(state, condition);
    Completion checked = require_logical(state, context, tested, location_of(condition), &truth);
    if (checked.kind != kNormal) co_return checked;
    if (truth) co_return co_await execute_block(state, branch->children[1]);
  }
  co_return normal(yl_value_null());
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

/* One round of a counted loop: the step, the counter (taken over) stored in the variable, the body. */
Flow for_round(State& state, const YLAstNode* node, YLRuntimeCell* cell, YLValue counter) {
  Completion failure;
  if (!tick(state, node->location, &failure)) {
    yl_value_release(&counter);
    co_return failure;
  }
  YLValue error = yl_value_null();
  if (!cell_assign(stack_of(state), cell, counter, node->text, &error, node->location))
    co_return failed(error);
  co_return co_await execute_block(state, node->children[node->child_count - 1]);
}

/* The counted loops differ from the other engines' in how they count: an INTEGER counter fails on
 * overflow with a message of its own, a mixed INTEGER and NUMBER loop counts in NUMBER values from its
 * first round, and a DECIMAL counter that no longer compares ends the loop instead of failing. */
Flow integer_for(State& state, const YLAstNode* node, YLRuntimeCell* cell, int64_t counter, int64_t end,
                 int64_t step) {
  if (step == 0) co_return fail(state, "YLR3005", node->location, "FOR STEP cannot be zero");
  while (step > 0 ? counter <= end : counter >= end) {
    Completion round = co_await for_round(state, node, cell, yl_value_integer(counter));
    Completion ended;
    if (!loop_continues(round, &ended)) co_return ended;
    if (__builtin_add_overflow(counter, step, &counter))
      co_return fail(state, "YLR3006", node->location, "INTEGER overflow in FOR increment");
  }
  co_return normal(yl_value_null());
}

double as_double(const YLValue& value) {
  return value.kind == YL_VALUE_INTEGER ? static_cast<double>(value.as.integer) : value.as.number;
}

Flow number_for(State& state, const YLAstNode* node, YLRuntimeCell* cell, double counter, double end,
                double step) {
  if (step == 0.0) co_return fail(state, "YLR3005", node->location, "FOR STEP cannot be zero");
  while (step > 0.0 ? counter <= end : counter >= end) {
    Completion round = co_await for_round(state, node, cell, yl_value_number(counter));
    Completion ended;
    if (!loop_continues(round, &ended)) co_return ended;
    const double next = counter + step;
    if (!std::isfinite(next) || next == counter)
      co_return fail(state, "YLR3006", node->location, "invalid NUMBER increment in FOR loop");
    counter = next;
  }
  co_return normal(yl_value_null());
}

Flow decimal_for(State& state, const YLAstNode* node, YLRuntimeCell* cell, const YLValue* start,
                 const YLValue* end, const YLValue* step) {
  if (start->kind == YL_VALUE_NUMBER || end->kind == YL_VALUE_NUMBER || step->kind == YL_VALUE_NUMBER)
    co_return fail(state, "YLR3004", node->location,
                   "DECIMAL FOR loops cannot mix DECIMAL with binary NUMBER values");
  const YLValue zero = yl_value_integer(0);
  bool compared = false;
  const int sign = yl_decimal_compare(step, &zero, &compared);
  if (!compared || sign == 0) co_return fail(state, "YLR3005", node->location, "FOR STEP cannot be zero");
  YLValue counter = yl_value_copy(*start);
  for (;;) {
    const int order = yl_decimal_compare(&counter, end, &compared);
    if (!compared || (sign > 0 ? order > 0 : order < 0)) break;
    Completion round = co_await for_round(state, node, cell, yl_value_copy(counter));
    Completion ended;
    if (!loop_continues(round, &ended)) {
      yl_value_release(&counter);
      co_return ended;
    }
    YLValue next = yl_value_null();
    char* message = nullptr;
    const bool added = yl_decimal_binary(&counter, step, '+', &next, &message);
    yl_value_release(&counter);
    if (!added) {
      Completion failure = fail(state, "YLR3006", node->location, "%s",
                                message != nullptr ? message : "DECIMAL FOR increment failed");
      std::free(message);
      co_return failure;
    }
    std::free(message);
    counter = next;
  }
  yl_value_release(&counter);
  co_return normal(yl_value_null());
}

bool is_numeric(const YLValue& value) {
  return value.kind == YL_VALUE_INTEGER || value.kind == YL_VALUE_NUMBER || value.kind == YL_VALUE_DECIMAL;
}

Flow execute_for(State& state, const YLAstNode* node) {
  if (node->text == nullptr || (node->child_count != 3 && node->child_count != 4))
    co_return fail(state, "YLR3009", node->location, "malformed FOR statement");
  std::vector<YLValue> bounds;
  Completion done = co_await evaluate_all(state, node->children, node->child_count - 1, &bounds);
  if (done.kind != kNormal) {
    release_values(bounds);
    co_return done;
  }
  if (bounds.size() == 2) bounds.push_back(yl_value_integer(1));
  const YLValue& start = bounds[0];
  const YLValue& end = bounds[1];
  const YLValue& step = bounds[2];
  YLRuntimeCell* found = lookup_cell(state, node->text);
  if (!is_numeric(start) || !is_numeric(end) || !is_numeric(step)) {
    done = fail(state, "YLR3004", node->location, "FOR start, end, and step values must be numeric");
  } else if (found == nullptr) {
    done = fail(state, "YLR3003", node->location, "FOR variable '%s' is undefined", node->text);
  } else {
    HeldCell cell(found);
    if (start.kind == YL_VALUE_INTEGER && end.kind == YL_VALUE_INTEGER && step.kind == YL_VALUE_INTEGER)
      done = co_await integer_for(state, node, cell.get(), start.as.integer, end.as.integer, step.as.integer);
    else if (start.kind == YL_VALUE_DECIMAL || end.kind == YL_VALUE_DECIMAL || step.kind == YL_VALUE_DECIMAL)
      done = co_await decimal_for(state, node, cell.get(), &start, &end, &step);
    else
      done = co_await number_for(state, node, cell.get(), as_double(start), as_double(end), as_double(step));
  }
  release_values(bounds);
  co_return done;
}

/* The snapshot of a FOR EACH collection, cleared when it goes. */
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() { iterator_clear(&iterator); }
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
  YLRuntimeCell* key_cell = pairs ? lookup_cell(state, key_variable->text) : nullptr;
  if (pairs && key_cell == nullptr)
    co_return fail(state, "YLR3003", node->location, "FOR EACH variable '%s' is undefined",
                   key_variable->text);
  YLRuntimeCell* value_cell = lookup_cell(state, value_variable->text);
  if (value_cell == nullptr)
    co_return fail(state, "YLR3003", node->location, "FOR EACH variable '%s' is undefined",
                   value_variable->text);
  HeldCell held_key(key_cell);
  HeldCell held_value(value_cell);
  Completion collection = co_await evaluate_expression(state, node->children[pairs ? 2 : 1]);
  if (collection.kind != kNormal) co_return collection;
  Snapshot snapshot;
  YLValue error = yl_value_null();
  const bool taken = iterator_initialize_with_stack(stack_of(state), &snapshot.iterator, &collection.value,
                                                    pairs, &error, node->location);
  yl_value_release(&collection.value);
  if (!taken) co_return failed(error);
  const YLAstNode* body = node->children[node->child_count - 1];
  const YLValue* key = nullptr;
  const YLValue* value = nullptr;
  while (iterator_next_item(&snapshot.iterator, &key, &value)) {
    Completion failure;
    if (!tick(state, node->location, &failure)) co_return failure;
    if ((pairs && !cell_assign(stack_of(state), key_cell, yl_value_copy(*key), key_variable->text, &error,
                               node->location)) ||
        !cell_assign(stack_of(state), value_cell, yl_value_copy(*value), value_variable->text, &error,
                     node->location))
      co_return failed(error);
    Completion round = co_await execute_block(state, body);
    Completion ended;
    if (!loop_continues(round, &ended)) co_return ended;
  }
  co_return normal(yl_value_null());
}

/* ---- TRY -------------------------------------------------------------------------------------------------
 */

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
      return normal(yl_value_null());
    case YL_AST_ASSIGN:
      return execute_assign(state, node);
    case YL_AST_RETURN:
      if (node->child_count == 0) return control(kReturn);
      if (node->child_count > 1) return fail(state, "YLR3009", node->location, "malformed RETURN statement");
      return execute_return(state, node);
    case YL_AST_PRINT:
      return execute_print(state, node);
    case YL_AST_EXPR_STMT:
      if (node->child_count != 1)
        return fail(state, "YLR3009", node->location, "malformed expression statement");
      return execute_expression(state, node);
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

}  // namespace

Flow execute_block(State& state, const YLAstNode* block) {
  if (block == nullptr || block->kind != YL_AST_BLOCK)
    co_return fail(state, "YLR3009", location_of(block), "expected executable block");
  for (uint64_t i = 0; i < block->child_count; ++i) {
    const YLAstNode* statement = block->children[i];
    if (statement == nullptr) continue;
    Completion done;
    if (!tick(state, statement->location, &done)) co_return done;
    done = co_await execute_statement(state, statement);
    if (done.kind != kNormal) co_return done;
    yl_value_release(&done.value);
  }
  co_return normal(yl_value_null());
}

}  // namespace qarvi_tree
