/* Inside view of the tree interpreter (private to engines/tree_interpreter*.cpp): the run state, the
 * frames with their bindings, the evaluation coroutines and the operations the interpreter's files
 * share.
 *
 * Every operation that may run program code is a coroutine (a Flow). One that needs another's result
 * awaits it: the awaiting coroutine suspends, the run loop (drive) resumes the awaited one, and when
 * that one ends the loop resumes the awaiting one with its completion. Calls and nested expressions
 * therefore live in coroutine frames on the heap, never on the native stack, whatever depth the program
 * reaches. Operations that cannot run program code (literals, names, member reads of values) answer
 * at once, and so does the evaluation of a node that needs nothing further (a Step that is ready).
 *
 * Ownership: a completion owns its value. Arguments, receivers and code blocks handed to a call are
 * borrowed for the call. A frame owns one reference to each binding's cell and borrows the binding's
 * name from the tree. The state owns its PUBLIC and STATIC tables, its plans and its coroutine frames. */
#ifndef QARVI_ENGINES_TREE_INTERPRETER_INTERNAL_H
#define QARVI_ENGINES_TREE_INTERPRETER_INTERNAL_H

#include <coroutine>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engines/tree_interpreter.h"
#include "vm/engine_services.h"

namespace qarvi_tree {

using Completion = YLInterpreterCompletion;

constexpr int32_t kNormal = YL_INTERPRETER_COMPLETION_NORMAL;
constexpr int32_t kReturn = YL_INTERPRETER_COMPLETION_RETURN;
constexpr int32_t kExit = YL_INTERPRETER_COMPLETION_EXIT;
constexpr int32_t kLoop = YL_INTERPRETER_COMPLETION_LOOP;
constexpr int32_t kError = YL_INTERPRETER_COMPLETION_ERROR;

inline Completion normal(YLValue value) {
  return Completion{kNormal, 0, value};
}
inline Completion failed(YLValue error) {
  return Completion{kError, 0, error};
}
inline Completion control(int32_t kind) {
  return Completion{kind, 0, yl_value_null()};
}

/* A completion of the shared operators and built-ins in this engine's form. */
inline Completion from_vm(const YLVmCompletion& done) {
  return Completion{done.status == YL_VM_COMPLETION_NORMAL ? kNormal : kError, 0, done.value};
}

enum class BindingKind : int32_t {
  kParameter = 0, /* also the THIS of a method call */
  kLocal = 1,     /* also a code block's capture and the THIS of object initialisation */
  kPrivate = 2,
  kPublic = 3,
  kStatic = 4,
  kCatch = 5
};

struct Binding {
  const char* name; /* borrowed from the tree (or a constant) */
  BindingKind kind;
  YLRuntimeCell* cell; /* one reference */
};

/* A variable a routine body declares, in the order the body's walk meets it. */
struct Declaration {
  const char* name;
  BindingKind kind;
  YLTypeKind type;
};

/* What the interpreter works out once per routine and run: its parameters, body, declarations, the
 * owner key of its STATIC cells and the rule of its result. */
struct RoutinePlan {
  const YLAstNode* parameters = nullptr; /* the Parameters node, or none */
  const YLAstNode* body = nullptr;       /* the last Block child, or none */
  std::vector<YLTypeKind> parameter_types;
  std::vector<Declaration> declarations;
  std::string owner_key;
  const char* kind_word = "METHOD"; /* "FUNCTION", "PROCEDURE" or "METHOD" */
  bool checks_result = false;       /* a FUNCTION, or a METHOD with a declared type */
  YLTypeKind result_type = YL_TYPE_ANY;
};

/* How a named call resolves beside the variables of the calling frame (which are looked up first). */
struct CallPlan {
  uint32_t builtin_id = 0;            /* the catalog id, 0 when the name is no built-in */
  const YLAstNode* routine = nullptr; /* the top-level routine the call reaches, or none */
};

/* Storage of the coroutine frames of the runs on one thread. Frames come and go in nearly last-in
 * first-out order and in a few sizes, so freed frames wait in a list per size for the next frame of that
 * size; the storage goes back to the process heap when the pool ends. The pool of the innermost run on
 * the thread serves every frame the thread allocates (a frame goes back to the pool it came from). */
class FramePool {
 public:
  FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool();
  static void* allocate(size_t size);
  static void release(void* frame) noexcept;

 private:
  static constexpr size_t kGrain = 16;
  static constexpr size_t kPooledClasses = 256; /* frames up to 4 KiB are pooled */
  void* free_[kPooledClasses] = {};
  FramePool* outer_; /* the pool of the run this one's run is nested in */
};

}  // namespace qarvi_tree

/* One active routine, method or code-block call. */
struct YLInterpreterFrame {
  const YLAstNode* routine = nullptr; /* FunctionDecl, ProcedureDecl, MethodDecl or CodeBlock */
  const YLAstNode* body = nullptr;    /* the body Block; none for a code block */
  YLInterpreterFrame* parent = nullptr;
  YLSourceLocation call_site{};
  std::vector<qarvi_tree::Binding> bindings;
  YLCallStackLink link{}; /* what errors read: the routine's name, the call site, the caller's link */
};

/* The state of one run (see yl_interpret_program_in_context). */
struct YLInterpreterState {
  qarvi_tree::FramePool pool; /* first, so that it serves the whole run */
  const YLAstNode* program = nullptr;
  YLInterpreterOptions options{};
  YLPersistentCellTable public_cells{};
  YLPersistentCellTable static_cells{};
  YLInterpreterFrame* current_frame = nullptr;
  uint64_t steps = 0;
  uint64_t depth = 0;
  std::coroutine_handle<> next; /* the coroutine the run loop resumes next */
  uint32_t native_nesting = 0;  /* run loops running inside built-in calls */
  YLBuiltinEngineHooks hooks{};
  std::unordered_map<const YLAstNode*, qarvi_tree::RoutinePlan> routine_plans;
  std::unordered_map<const YLAstNode*, qarvi_tree::CallPlan> call_plans;
  std::unordered_map<const YLAstNode*, std::vector<const char*>> free_names; /* of CodeBlock nodes */
};

namespace qarvi_tree {

using State = YLInterpreterState;

/* ---- Coroutines --------------------------------------------------------------------------------------- */

/* An evaluation that may run program code: a coroutine ending in one completion. It starts when it is
 * awaited (or driven) and its frame goes when the Flow goes. */
class [[nodiscard]] Flow {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  Flow() = default;
  explicit Flow(Handle handle) noexcept : handle_(handle) {}
  Flow(Flow&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;
  Flow& operator=(Flow&&) = delete;
  ~Flow() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept;
  Completion await_resume() noexcept;

  bool empty() const noexcept { return !handle_; }

 private:
  Handle handle_;
};

struct Flow::promise_type {
  State* state;
  std::coroutine_handle<> awaiting; /* resumed when this one ends; none for a driven flow */
  Completion result{};

  /* Every coroutine of the interpreter takes the run state first. */
  template <typename... Arguments>
  explicit promise_type(State& run, const Arguments&...) noexcept : state(&run) {}
  static void* operator new(size_t size) { return FramePool::allocate(size); }
  static void operator delete(void* frame) noexcept { FramePool::release(frame); }

  Flow get_return_object() noexcept { return Flow(Handle::from_promise(*this)); }
  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    void await_suspend(Handle ended) noexcept { ended.promise().state->next = ended.promise().awaiting; }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void return_value(Completion completion) noexcept { result = completion; }
  /* only memory exhaustion throws, and that ends the process at the run entry */
  void unhandled_exception() { throw; }
};

inline void Flow::await_suspend(std::coroutine_handle<> awaiting) noexcept {
  handle_.promise().awaiting = awaiting;
  handle_.promise().state->next = handle_;
}

inline Completion Flow::await_resume() noexcept {
  return handle_.promise().result;
}

/* The outcome of starting an evaluation: its completion at once, or the flow that will give it. */
class [[nodiscard]] Step {
 public:
  Step(Completion done) noexcept : done_(done) {}       // NOLINT: a completion is a finished step
  Step(Flow flow) noexcept : flow_(std::move(flow)) {}  // NOLINT: a flow is a step under way

  bool await_ready() const noexcept { return flow_.empty(); }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept { flow_.await_suspend(awaiting); }
  Completion await_resume() noexcept { return flow_.empty() ? done_ : flow_.await_resume(); }

 private:
  Completion done_{};
  Flow flow_;
};

/* Runs a step to its end from outside the coroutines (the run entry, built-ins calling code blocks). */
Completion drive(State& state, Step step);

/* ---- Errors and steps (tree_interpreter_frames.cpp) ----------------------------------------------- */

/* The call stack of errors raised now: the current frame's link, none outside frames. */
inline const YLCallStackLink* stack_of(const State& state) {
  return state.current_frame != nullptr ? &state.current_frame->link : nullptr;
}

/* A run-time ERROR at `location` with the current call stack. */
YLValue runtime_error(const State& state, const char* code, YLSourceLocation location, const char* format,
                      ...) __attribute__((format(printf, 4, 5)));

/* runtime_error as an error completion. */
Completion fail(const State& state, const char* code, YLSourceLocation location, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* The location of errors without a node of their own. */
YLSourceLocation unknown_location();

/* The step limit's failure, at `location`. */
Completion step_limit_error(const State& state, YLSourceLocation location);

/* interpreter_tick: one step against the limit; false with the error in *failure. */
inline bool tick(State& state, YLSourceLocation location, Completion* failure) {
  if (engine_take_step(&state.steps, state.options.step_limit)) return true;
  *failure = step_limit_error(state, location);
  return false;
}

/* A node's text, or "" when it has none. */
inline const char* text_of(const YLAstNode* node) {
  return node != nullptr && node->text != nullptr ? node->text : "";
}

/* The kind name of a value, as messages give it. */
inline const char* kind_name(const YLValue& value) {
  return yl_value_kind_name(value.kind);
}

/* ---- Program lookups, names and cells (tree_interpreter_frames.cpp) ---------------------------------- */

const YLAstNode* find_routine(const YLAstNode* program, const char* name);
const YLAstNode* find_class(const YLAstNode* program, const char* name);
const YLAstNode* find_method_in_class(const State& state, const YLAstNode* class_node, const char* name);
bool object_has_method(const State& state, const YLValue* value, const char* name);
const YLAstNode* routine_parameters(const YLAstNode* routine);

/* The cell of the newest binding of `name` in the current frame, else the PUBLIC cell of that name, else
 * none. */
YLRuntimeCell* lookup_cell(const State& state, const char* name);

/* Appends a binding (the cell retained) / removes the bindings past `count`, newest first. */
void frame_add_binding(YLInterpreterFrame& frame, const char* name, BindingKind kind, YLRuntimeCell* cell);
void frame_truncate_bindings(YLInterpreterFrame& frame, size_t count);

/* Creates every PUBLIC variable of the tree as a PUBLIC cell (run step 5). */
void predeclare_publics_from_node(State& state, const YLAstNode* node);

/* ---- Calls (tree_interpreter_frames.cpp) --------------------------------------------------------------- */

Flow invoke_user_callable(State& state, const YLAstNode* routine, const YLValue* receiver,
                          const YLValue* arguments, size_t count, YLSourceLocation call_site);
Flow invoke_codeblock(State& state, const YLValue* value, const YLValue* arguments, size_t count,
                      YLSourceLocation call_site);

/* The CodeBlock expression: a CODEBLOCK value over the node with the cells it captures. */
Completion make_codeblock(State& state, const YLAstNode* node);

/* An ASYNC routine's call, which needs TASK values for its result. */
Completion async_unavailable(const State& state, const YLAstNode* routine, YLSourceLocation call_site);

/* ---- Objects (tree_interpreter_classes.cpp) ------------------------------------------------------------ */

/* The New expression. */
Flow evaluate_new(State& state, const YLAstNode* node);

/* ---- Expressions (tree_interpreter_expressions.cpp) -------------------------------------------------- */

Step evaluate_expression(State& state, const YLAstNode* node);
Completion evaluate_literal(State& state, const YLAstNode* node);
Completion member_value_from_receiver(State& state, const YLValue* receiver, const char* name,
                                      YLSourceLocation location);

/* Evaluates the nodes in order into *values (appended); a non-normal completion ends it (the values
 * produced stay in *values for the caller to release). */
Flow evaluate_all(State& state, const YLAstNode* const* nodes, size_t count, std::vector<YLValue>* values);

/* Releases every value and empties the list. */
void release_values(std::vector<YLValue>& values);

/* ---- Statements (tree_interpreter_statements.cpp) ---------------------------------------------------- */

Flow execute_block(State& state, const YLAstNode* block);

}  // namespace qarvi_tree

#endif
