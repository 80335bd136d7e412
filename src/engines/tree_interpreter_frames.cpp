// Tree interpreter frames: the coroutine machinery, errors and steps, program lookups, bindings and
// cells, routine and code-block calls, and code-block creation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engines/tree_interpreter_internal.h"
#include "host/task_values.h"
#include "runtime/types.h"

namespace qarvi_tree {

/* ---- Coroutine frames and the run loop ----------------------------------------------------------------- */

namespace {

/* Every coroutine frame is preceded by this header: the pool it returns to (none for frames too big to
 * pool) and its size class. It keeps the frame after it aligned like the block. */
struct alignas(16) FrameHeader {
  // Null sends the block straight to operator delete on release. Otherwise the block goes back to
  // this pool, even if another pool has become current meanwhile.
  FramePool* pool;
  // The block's length in units of kGrain, this header included; it is also the index into free_
  // when the block comes back.
  size_t size_class;
  void* next_free; /* the list link while the block waits in its pool */
};

// The innermost live pool of this thread, from which allocate() draws. While it is null, frames
// come from operator new and go back to operator delete.
thread_local FramePool* current_pool = nullptr;

}  // namespace

// Pools nest: each remembers the one it displaces and the destructor puts that back, so pools of
// one thread must be destroyed in the reverse order of their creation.
FramePool::FramePool() : outer_(current_pool) {
  current_pool = this;
}

// Frees only the blocks waiting in the lists. A frame still in use keeps a pointer to this pool in
// its header, so every frame drawn from the pool must be released before the pool goes.
FramePool::~FramePool() {
  current_pool = outer_;
  for (void* head : free_) {
    while (head != nullptr) {
      auto* header = static_cast<FrameHeader*>(head);
      // The link lies inside the block, so it is read before the block is deleted.
      head = header->next_free;
      ::operator delete(header);
    }
  }
}

void* FramePool::allocate(size_t size) {
  FramePool* pool = current_pool;
  // Rounds frame and header up to whole grains. With a 32-byte header and a grain of 64, say, a
  // frame of 100 bytes gives (100 + 32 + 63) / 64 = 3 grains, or 192 bytes.
  const size_t size_class = (size + sizeof(FrameHeader) + kGrain - 1) / kGrain;
  // Big classes have no list. The null pool is also what the header records, so release() knows to
  // delete the block.
  if (size_class >= kPooledClasses) pool = nullptr;
  FrameHeader* header = nullptr;
  if (pool != nullptr && pool->free_[size_class] != nullptr) {
    header = static_cast<FrameHeader*>(pool->free_[size_class]);
    pool->free_[size_class] = header->next_free;
  } else {
    // Asks for the full class size rather than the requested one, so that a later frame of the
    // same class fits when the block is reused.
    header = static_cast<FrameHeader*>(::operator new(size_class* kGrain));
  }
  header->pool = pool;
  header->size_class = size_class;
  return header + 1;
}

// Finds the block's origin from the header alone, so it does not depend on which pool is current.
void FramePool::release(void* frame) noexcept {
  FrameHeader* header = static_cast<FrameHeader*>(frame) - 1;
  FramePool* pool = header->pool;
  if (pool == nullptr) {
    ::operator delete(header);
    return;
  }
  header->next_free = pool->free_[header->size_class];
  pool->free_[header->size_class] = header;
}

// Runs a step to its end from ordinary code. A step that already has its completion returns it at
// once; otherwise the loop resumes whatever handle state.next holds until none is left. Each
// coroutine returns to this loop before the next one is resumed, so a chain of handovers through
// state.next does not deepen the native stack.
Completion drive(State& state, Step step) {
  if (step.await_ready()) return step.await_resume();
  // A resumed coroutine may call drive() again. Setting the pending handle aside keeps the inner
  // loop from resuming work of the outer one; it is put back once the inner step has ended.
  const std::coroutine_handle<> outer = std::exchange(state.next, {});
  // The null handle means that no coroutine waits for this step. The loop clears state.next before
  // each resume, so it ends as soon as a coroutine leaves no successor there.
  step.await_suspend(std::coroutine_handle<>{});
  while (state.next) std::exchange(state.next, {}).resume();
  state.next = outer;
  return step.await_resume();
}

/* ---- Errors and steps ---------------------------------------------------------------------------------- */

YLValue runtime_error(const State& state, const char* code, YLSourceLocation location, const char* format,
                      ...) {
  va_list arguments;
  va_start(arguments, format);
  // The error is given the call stack of this moment, so it matters when it is raised: check_call
  // fails before enter_frame, routine_result before leave_frame.
  YLValue error = qarvi::runtime::make_runtime_errorv(stack_of(state), code, location, format, arguments);
  va_end(arguments);
  return error;
}

// Builds the error itself instead of calling runtime_error, because a variadic argument list
// cannot be handed on to another function that takes `...`.
Completion fail(const State& state, const char* code, YLSourceLocation location, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error = qarvi::runtime::make_runtime_errorv(stack_of(state), code, location, format, arguments);
  va_end(arguments);
  return failed(error);
}

// Stands in where there is no node to take a location from, as in missing_expression.
YLSourceLocation unknown_location() {
  return YLSourceLocation{"<source>", 0, 1, 1};
}

Completion step_limit_error(const State& state, YLSourceLocation location) {
  return fail(state, "YLR3007", location, "execution step limit of %zu was exceeded",
              static_cast<size_t>(state.options.step_limit));
}

/* ---- Program lookups ----------------------------------------------------------------------------------- */

namespace {

// Looks only at the program's direct children, ignoring ASCII case; of several declarations with
// the same name the first in the tree wins. A caller that wants a single kind passes it twice.
const YLAstNode* find_top_level(const YLAstNode* program, const char* name, uint32_t kind_a,
                                uint32_t kind_b) {
  if (program == nullptr || name == nullptr) return nullptr;
  for (uint64_t i = 0; i < program->child_count; ++i) {
    const YLAstNode* node = program->children[i];
    if (node != nullptr && (node->kind == kind_a || node->kind == kind_b) && node->text != nullptr &&
        yl_ascii_iequal(node->text, name))
      return node;
  }
  return nullptr;
}

/* The most classes a method search walks, the class itself included. */
constexpr uint64_t kMethodSearchLimit = 1024;

}  // namespace

// Searches from the end, so with several BLOCK children the last one is returned; null when there
// is none.
const YLAstNode* last_block_child(const YLAstNode* node) {
  for (uint64_t i = node->child_count; i > 0; --i)
    if (node->children[i - 1] != nullptr && node->children[i - 1]->kind == YL_AST_BLOCK)
      return node->children[i - 1];
  return nullptr;
}

// Functions and procedures share one set of names: if both kinds declare the same name, the
// earlier declaration answers.
const YLAstNode* find_routine(const YLAstNode* program, const char* name) {
  return find_top_level(program, name, YL_AST_FUNCTION_DECL, YL_AST_PROCEDURE_DECL);
}

const YLAstNode* find_class(const YLAstNode* program, const char* name) {
  return find_top_level(program, name, YL_AST_CLASS_DECL, YL_AST_CLASS_DECL);
}

// Searches the class and then its bases, so a method of a derived class hides one of the same name
// further up. The limit ends the walk when bases form a ring: with A based on B and B on A, a name
// that neither has yields null after 1024 classes.
const YLAstNode* find_method_in_class(const State& state, const YLAstNode* class_node, const char* name) {
  if (name == nullptr) return nullptr;
  for (uint64_t searched = 0; class_node != nullptr && searched < kMethodSearchLimit; ++searched) {
    for (uint64_t i = 0; i < class_node->child_count; ++i) {
      const YLAstNode* member = class_node->children[i];
      if (member != nullptr && member->kind == YL_AST_METHOD_DECL && member->text != nullptr &&
          yl_ascii_iequal(member->text, name))
        return member;
    }
    // A class node keeps its base's name in type_name. No name, an empty one, or one that no class
    // of the program bears ends the search.
    const char* base = class_node->type_name;
    class_node = base != nullptr && base[0] != '\0' ? find_class(state.program, base) : nullptr;
  }
  return nullptr;
}

// Lets a member read tell a method named without parentheses from an unknown name. An object whose
// class is not declared in the program tree has no methods here.
bool object_has_method(const State& state, const YLValue* value, const char* name) {
  const YLObject* object = value != nullptr ? yl_value_as_object(value) : nullptr;
  if (object == nullptr || object->class_name == nullptr) return false;
  const YLAstNode* class_node = find_class(state.program, object->class_name);
  return class_node != nullptr && find_method_in_class(state, class_node, name) != nullptr;
}

// Parameters can stand in two places: a PARAMETERS child marked HEADER, which takes precedence, or
// the first child of the body block. Null means that the routine declares none.
const YLAstNode* routine_parameters(const YLAstNode* routine) {
  for (uint64_t i = 0; i < routine->child_count; ++i) {
    const YLAstNode* child = routine->children[i];
    if (child != nullptr && child->kind == YL_AST_PARAMETERS && child->text != nullptr &&
        std::strcmp(child->text, "HEADER") == 0)
      return child;
  }
  const YLAstNode* body = last_block_child(routine);
  if (body != nullptr && body->child_count > 0 && body->children[0] != nullptr &&
      body->children[0]->kind == YL_AST_PARAMETERS)
    return body->children[0];
  return nullptr;
}

/* ---- Names and cells ----------------------------------------------------------------------------------- */

namespace {

// Searches from the newest binding, so a later binding of a name hides an earlier one.
Binding* frame_find_binding(YLInterpreterFrame& frame, const char* name) {
  for (size_t i = frame.bindings.size(); i > 0; --i)
    if (same_name(frame.bindings[i - 1].name, name)) return &frame.bindings[i - 1];
  return nullptr;
}

}  // namespace

// Looks in the current frame and then among the public cells, but not in the frames of callers: a
// routine does not see its caller's locals. The cell is returned without an added reference, so
// the caller must not release it.
YLRuntimeCell* lookup_cell(const State& state, const char* name) {
  if (name == nullptr) return nullptr;
  if (YLInterpreterFrame* frame = state.current_frame; frame != nullptr)
    if (const Binding* binding = frame_find_binding(*frame, name); binding != nullptr) return binding->cell;
  const YLPersistentCellTable& table = state.public_cells;
  for (uint64_t i = 0; i < table.count; ++i)
    if (same_name(table.entries[i].name, name)) return table.entries[i].cell;
  return nullptr;
}

// For cells that others hold too (publics, statics, captures): the binding takes a reference of
// its own, which frame_truncate_bindings gives back.
void frame_add_binding(YLInterpreterFrame& frame, const char* name, BindingKind kind, YLRuntimeCell* cell) {
  frame.bindings.push_back(Binding{name != nullptr ? name : "", kind, false, yl_runtime_cell_retain(cell)});
}

void frame_truncate_bindings(YLInterpreterFrame& frame, size_t count) {
  while (frame.bindings.size() > count) {
    Binding& binding = frame.bindings.back();
    // An owned cell is part of the frame's own storage, so only its value is released. For any
    // other cell one reference is dropped, and the cell lives on if a table or a code block still
    // holds it.
    if (binding.owned)
      yl_value_release(&binding.cell->value);
    else
      yl_runtime_cell_release(binding.cell);
    frame.bindings.pop_back();
  }
}

// Creates the public cells for a whole tree, nested declarations included. A name declared
// repeatedly shares one cell, since persistent_get_or_add looks for an existing entry first.
void predeclare_publics_from_node(State& state, const YLAstNode* node) {
  walk_tree(node, [&](const YLAstNode* visited) {
    if (visited->kind != YL_AST_PUBLIC) return true;
    for (uint64_t i = 0; i < visited->child_count; ++i)
      if (const YLAstNode* variable = visited->children[i]; variable != nullptr)
        persistent_get_or_add(&state.public_cells, nullptr, variable->text,
                              normalized_declared_type(variable->type_name));
    return true;
  });
}

/* ---- Calls --------------------------------------------------------------------------------------------- */

namespace {

/* Binds `name` to a new cell of the declared type holding `value` (taken over): a cell of the frame's own
 * when nothing can capture it and there is room, else one on the heap that the binding alone holds. */
void bind_new_cell(YLInterpreterFrame& frame, const char* name, BindingKind kind, YLTypeKind type,
                   YLValue value, bool in_frame) {
  // A cell in the frame dies with the frame, so in_frame must be false whenever a code block could
  // capture the variable. Once the kOwnCells slots are used up, further variables go to the heap.
  if (in_frame && frame.own_count < YLInterpreterFrame::kOwnCells) {
    YLRuntimeCell* cell = &frame.own_cells[frame.own_count++];
    *cell = YLRuntimeCell{};
    // The cell gets the header of a counted cell, with the frame as its one holder.
    cell->node.ref_count = 1;
    cell->node.size = sizeof(YLRuntimeCell);
    cell->node.node_kind = YL_NODE_KIND_CELL;
    cell->declared_type = type;
    cell->value = value;
    frame.bindings.push_back(Binding{name, kind, true, cell});
    return;
  }
  // The new cell's first reference passes to the binding, so there is no retain here, unlike in
  // frame_add_binding.
  YLRuntimeCell* cell = yl_runtime_cell_new(type, value);
  frame.bindings.push_back(Binding{name, kind, false, cell});
}

/* predeclare_frame_variables: the variables the body declares, each name once, bound before it runs. */
void predeclare_frame_variables(State& state, YLInterpreterFrame& frame, const RoutinePlan& plan) {
  for (const Declaration& declaration : plan.declarations) {
    // Parameters and THIS are bound before this runs, so a declaration that repeats one of their
    // names leaves the existing cell and its value alone.
    if (frame_find_binding(frame, declaration.name) != nullptr) continue;
    switch (declaration.kind) {
      // The binding shares the table's cell, so an assignment in this frame is seen by other
      // routines and outlasts the call.
      case BindingKind::kPublic:
        frame_add_binding(
            frame, declaration.name, declaration.kind,
            persistent_get_or_add(&state.public_cells, nullptr, declaration.name, declaration.type)->cell);
        break;
      // The owner key keeps equally named statics of different routines apart, while calls of the
      // same routine find the same cell with its last value.
      case BindingKind::kStatic:
        frame_add_binding(frame, declaration.name, declaration.kind,
                          persistent_get_or_add(&state.static_cells, plan.owner_key.c_str(), declaration.name,
                                                declaration.type)
                              ->cell);
        break;
      // Other variables get a fresh cell on each call, holding NULL whatever type is declared.
      default:
        bind_new_cell(frame, declaration.name, declaration.kind, declaration.type, yl_value_null(),
                      plan.cells_stay_in_frame);
        break;
    }
  }
}

/* Makes the frame current (one call deeper). */
void enter_frame(State& state, YLInterpreterFrame& frame, const YLAstNode* routine, const YLAstNode* body,
                 YLSourceLocation call_site) {
  frame.routine = routine;
  frame.body = body;
  frame.parent = state.current_frame;
  frame.call_site = call_site;
  // Must be built before current_frame changes, because stack_of(state) still has to give the
  // caller's stack here.
  frame.link = YLCallStackLink{routine->text, call_site, stack_of(state)};
  state.current_frame = &frame;
  state.depth += 1;
}

/* Releases the frame's bindings, newest first, and makes its caller's frame current again. */
void leave_frame(State& state, YLInterpreterFrame& frame) {
  // The bindings go while the frame is still current. Calls must leave in the reverse order of
  // entering, since the caller is taken from frame.parent.
  frame_truncate_bindings(frame, 0);
  state.depth -= 1;
  state.current_frame = frame.parent;
}

// Each format gets the same three arguments. The "enter" format uses only the first two, and
// printf ignores the surplus one.
void trace(const State& state, const char* format, const YLAstNode* routine, const char* outcome) {
  if (state.options.trace_calls == 0) return;
  std::fprintf(state.options.trace_stream, format, routine->text != nullptr ? routine->text : "<routine>",
               static_cast<size_t>(state.depth), outcome);
  std::fflush(state.options.trace_stream);
}

/* The name of a routine in call errors. */
const char* call_name(const YLAstNode* routine) {
  return routine->text != nullptr ? routine->text : "<unnamed>";
}

/* Call steps 2 to 5: the checks made at the call site before any frame exists. */
bool check_call(const State& state, const YLAstNode* routine, const RoutinePlan& plan,
                const YLValue& receiver, const Values& arguments, YLSourceLocation call_site,
                Completion* failure) {
  // The order of the checks decides which error is reported: a call with too few arguments at the
  // depth limit fails with YLR3002, not YLR3008.
  const char* name = call_name(routine);
  const size_t expected = plan.parameter_types.size();
  const size_t count = arguments.size();
  if (count != expected) {
    *failure = fail(state, "YLR3002", call_site, "%s '%s' expects %zu argument%s, received %zu",
                    plan.kind_word, name, expected, expected == 1 ? "" : "s", count);
    return false;
  }
  // Any kind but a function or procedure is treated as a method, which needs an object to bind as
  // THIS.
  if (routine->kind != YL_AST_FUNCTION_DECL && routine->kind != YL_AST_PROCEDURE_DECL &&
      receiver.kind != YL_VALUE_OBJECT) {
    *failure = fail(state, "YLR3014", call_site, "METHOD '%s' requires an object receiver", name);
    return false;
  }
  // The depth counts the calls already entered. With a limit of 3, the call made at depth 2 goes
  // in and the one made at depth 3 fails.
  if (state.depth >= state.options.call_depth_limit) {
    *failure = fail(state, "YLR3008", call_site, "call depth limit of %zu was exceeded while invoking '%s'",
                    static_cast<size_t>(state.options.call_depth_limit), name);
    return false;
  }
  // Relies on the count check above: parameter_types has exactly one entry for each argument.
  for (size_t i = 0; i < count; ++i) {
    const YLTypeKind type = plan.parameter_types[i];
    if (type == YL_TYPE_ANY || runtime_type_assignable(type, &arguments.data()[i])) continue;
    *failure = fail(state, "YLR3004", call_site, "argument %zu for '%s' must be %s, received %s", i + 1, name,
                    yl_type_name(type), kind_name(arguments.data()[i]));
    return false;
  }
  return true;
}

bool accepts(YLTypeKind type, const YLValue& value) {
  return type == YL_TYPE_ANY || runtime_type_assignable(type, &value);
}

/* Call step 9: what the body's completion makes of the call, errors at the declaration. */
Completion routine_result(const State& state, const YLAstNode* routine, const RoutinePlan& plan,
                          Completion done) {
  const char* name = call_name(routine);
  const YLSourceLocation at = routine->location;
  switch (done.kind) {
    case kError:
      return done;
    // Loop control should have been consumed by a loop inside the body; a routine's edge is not
    // one it may cross.
    case kExit:
    case kLoop:
      return fail(state, "YLR3009", at, "loop control escaped routine '%s'", name);
    case kReturn:
      // A procedure may RETURN as long as the value is NULL.
      if (routine->kind == YL_AST_PROCEDURE_DECL && done.value.kind != YL_VALUE_NULL) {
        yl_value_release(&done.value);
        return fail(state, "YLR3011", at, "PROCEDURE '%s' returned a value", name);
      }
      if (plan.checks_result && !accepts(plan.result_type, done.value)) {
        // The message names the kind of the value, so it is built before the value is released.
        Completion failure = fail(state, "YLR3004", at, "%s '%s' must return %s, received %s", plan.kind_word,
                                  name, yl_type_name(plan.result_type), kind_name(done.value));
        yl_value_release(&done.value);
        return failure;
      }
      return normal(done.value);
    default:
      yl_value_release(&done.value);
      // A body that runs off its end is an error only where the result is checked; otherwise the
      // call yields NULL.
      if (plan.checks_result)
        return fail(state, "YLR3011", at, "%s '%s' completed without RETURN", plan.kind_word, name);
      return normal(yl_value_null());
  }
}

}  // namespace

// Takes over receiver and arguments, whether or not the call succeeds. When check_call fails, no
// frame is entered, nothing is traced and the failure is returned after the receiver is released.
Flow invoke_user_callable(State& state, const YLAstNode* routine, YLValue receiver, Values arguments,
                          YLSourceLocation call_site) {
  const RoutinePlan& plan = routine_plan(state, routine);
  Completion done;
  if (check_call(state, routine, plan, receiver, arguments, call_site, &done)) {
    // The frame lives inside the coroutine's own frame, so the cells in it keep their address
    // while the body is suspended.
    YLInterpreterFrame frame;
    enter_frame(state, frame, routine, plan.body, call_site);
    trace(state, "trace: enter %s (depth=%zu)\n", routine, "");
    // Plain routines are called with a NULL receiver and so get no THIS. The cell holds a copy,
    // because the receiver itself is released at the end.
    if (receiver.kind != YL_VALUE_NULL)
      bind_new_cell(frame, "THIS", BindingKind::kParameter, YL_TYPE_OBJECT, yl_value_copy(receiver),
                    plan.cells_stay_in_frame);
    for (size_t i = 0; i < arguments.size(); ++i)
      bind_new_cell(frame, text_of(plan.parameters->children[i]), BindingKind::kParameter,
                    plan.parameter_types[i], yl_value_copy(arguments[i]), plan.cells_stay_in_frame);
    arguments.release(); /* the parameters hold their own copies */
    // Comes after the parameters, so that a body declaration with a parameter's name finds it
    // already bound.
    predeclare_frame_variables(state, frame, plan);
    Completion body = co_await execute_block(state, plan.body);
    // Judged and traced before leave_frame, while the callee is still the current frame and the
    // depth still counts it.
    done = routine_result(state, routine, plan, body);
    trace(state, "trace: leave %s (depth=%zu, %s)\n", routine, done.kind == kError ? "error" : "ok");
    leave_frame(state, frame);
  }
  yl_value_release(&receiver);
  co_return done;
}

// Takes over codeblock and arguments. Apart from having captures and no declared types, the call
// follows the same pattern as a routine's, and it counts towards the same depth limit.
Flow invoke_codeblock(State& state, YLValue codeblock, Values arguments, YLSourceLocation call_site) {
  const YLCodeblock* block = yl_value_as_codeblock(&codeblock);
  const auto* node = block != nullptr && block->code_kind == YL_CODEBLOCK_SYNTAX_TREE
                         ? static_cast<const YLAstNode*>(block->syntax_node)
                         : nullptr;
  Completion done;
  // The last child is the body expression and those before it are the parameters: a node with
  // three children expects two arguments.
  const size_t expected = node != nullptr ? node->child_count - 1 : 0;
  // This test must stay first, because the count in `expected` only means something for a code
  // block that has children.
  if (node == nullptr || node->kind != YL_AST_CODE_BLOCK || node->child_count == 0) {
    done = fail(state, "YLR3015", call_site, "value is not a valid CODEBLOCK");
  } else if (arguments.size() != expected) {
    done = fail(state, "YLR3002", call_site, "CODEBLOCK expects %zu argument%s, received %zu", expected,
                expected == 1 ? "" : "s", arguments.size());
  } else if (state.depth >= state.options.call_depth_limit) {
    done = fail(state, "YLR3008", call_site, "call depth limit of %zu was exceeded while invoking CODEBLOCK",
                static_cast<size_t>(state.options.call_depth_limit));
  } else {
    const CodeBlockPlan& plan = codeblock_plan(state, node);
    YLInterpreterFrame frame;
    // There is no body block to record, as the body is a single expression.
    enter_frame(state, frame, node, nullptr, call_site);
    /* the captures' names stay with the value, which the call holds */
    for (uint64_t i = 0; i < block->capture_count; ++i)
      frame_add_binding(frame, block->captures[i].name, BindingKind::kLocal, block->captures[i].cell);
    // Bound after the captures, so a parameter hides a captured variable of the same name.
    for (size_t i = 0; i < expected; ++i)
      bind_new_cell(frame, text_of(node->children[i]), BindingKind::kParameter, YL_TYPE_ANY,
                    yl_value_copy(arguments[i]), plan.cells_stay_in_frame);
    arguments.release();
    // The expression's completion is the call's result as it stands; there is no result type to
    // check, and an error passes through unchanged.
    done = co_await evaluate_expression(state, node->children[expected]);
    leave_frame(state, frame);
  }
  // Released only now, since node, the captures and their names were reached through this value
  // during the call.
  yl_value_release(&codeblock);
  co_return done;
}

// Wraps a finished call in a TASK. An error becomes a faulted task, so a failing ASYNC call, even
// one with the wrong number of arguments, does not fail where it is made; the error is kept in the
// task.
Completion completed_task_result(const State& state, Completion done, YLSourceLocation call_site) {
  const bool faulted = done.kind != kNormal;
  YLValue outcome = done.value;
  char* message = nullptr;
  YLValue task = qarvi_task_create_completed(state.options.context, &outcome, faulted, &message);
  yl_value_release(&outcome);
  // Success is told by the kind of the returned value; anything else is released and reported as
  // YLR3033, with the host's message if there is one.
  if (task.kind == YL_VALUE_NATIVE_RESOURCE) {
    std::free(message);
    return normal(task);
  }
  yl_value_release(&task);
  Completion failure =
      fail(state, "YLR3033", call_site, "%s", message != nullptr ? message : "cannot create completed TASK");
  std::free(message);
  return failure;
}

/* ---- Code blocks --------------------------------------------------------------------------------------- */

Completion make_codeblock(State& state, const YLAstNode* node) {
  if (node->child_count == 0) return fail(state, "YLR3009", node->location, "malformed code block");
  const CodeBlockPlan& plan = codeblock_plan(state, node);
  InlineList<YLCodeblockCapture, 8> captures;
  InlineList<const char*, 8> names;
  // Code outside any frame has no locals to capture, so the block then has no captures.
  if (YLInterpreterFrame* frame = state.current_frame; frame != nullptr) {
    for (const char* name : plan.free_names) {
      const Binding* binding = frame_find_binding(*frame, name);
      // Publics are left out because lookup_cell finds them in the public table at call time. A
      // name not bound here is also looked up only when the block runs, and is an undefined
      // variable if nothing has it then.
      if (binding == nullptr || binding->kind == BindingKind::kPublic) continue;
      // The capture is the cell, not a copy of its value, so the block and the routine see each
      // other's later assignments.
      captures.push_back(YLCodeblockCapture{name, binding->cell});
      names.push_back(name);
    }
  }
  YLCallableMetadata* metadata =
      yl_callable_metadata_from_codeblock_ast(nullptr, node, names.data(), names.size());
  YLValue value = yl_value_codeblock(node, metadata, captures.data(), captures.size());
  yl_callable_metadata_release(metadata);
  return normal(value);
}

}  // namespace qarvi_tree

// Describes a code block's parameters, captures and place in the source. Gives null for a node
// that is no code block or has no children.
extern "C" YLCallableMetadata* yl_callable_metadata_from_codeblock_ast(YLRuntime* runtime,
                                                                       const YLAstNode* codeblock,
                                                                       const char* const* capture_names,
                                                                       size_t capture_count) {
  if (codeblock == nullptr || codeblock->kind != YL_AST_CODE_BLOCK || codeblock->child_count == 0)
    return nullptr;
  qarvi_tree::InlineList<const char*, 8> parameters;
  // Stops before the last child, which is the body expression. Comparing i + 1 avoids subtracting
  // from an unsigned count.
  for (uint64_t i = 0; i + 1 < codeblock->child_count; ++i)
    parameters.push_back(qarvi_tree::text_of(codeblock->children[i]));
  YLCallableDescriptor descriptor{};
  descriptor.struct_size = YL_CALLABLE_DESCRIPTOR_SIZE;
  descriptor.name = "<codeblock>";
  descriptor.return_type_name = "ANY";
  descriptor.source_path = codeblock->location.path;
  descriptor.line = static_cast<int32_t>(codeblock->location.line);
  descriptor.column = static_cast<int32_t>(codeblock->location.column);
  descriptor.parameter_count = parameters.size();
  // Points into the local list, which lasts only until this function returns.
  descriptor.parameter_names = parameters.data();
  descriptor.capture_count = capture_count;
  descriptor.capture_names = capture_names;
  return yl_callable_metadata_create(runtime, &descriptor, nullptr);
}
