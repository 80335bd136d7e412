/* Inside view of the tree interpreter (private to engines/tree_interpreter*.cpp): the run state, the
 * frames with their bindings, the evaluation coroutines and the operations the interpreter's files
 * share.
 *
 * Every operation that may run program code is a coroutine (a Flow). One that needs another's result
 * awaits it: the awaiting coroutine suspends, the run loop (drive) resumes the awaited one, and when
 * that one ends the loop resumes the awaiting one with its completion. Calls and nested expressions
 * therefore live in coroutine frames on the heap, never on the native stack, whatever depth the program
 * reaches. A node in which nothing can run program code (its facts say it runs now) is evaluated at once
 * by plain recursion instead, bounded by the height its facts allow; its Step is ready.
 *
 * Ownership: a completion owns its value. A call takes over the receiver, the code block and the
 * arguments handed to it. A frame owns one reference to each binding's cell (or the cell itself, for the
 * cells of its own) and borrows the binding's name. The state owns its PUBLIC and STATIC tables, its
 * facts and plans, and the storage of its coroutine frames. */
#ifndef QARVI_ENGINES_TREE_INTERPRETER_INTERNAL_H
#define QARVI_ENGINES_TREE_INTERPRETER_INTERNAL_H

#include <coroutine>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "engines/tree_interpreter.h"
#include "runtime/platform.h"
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
  const char* name; /* borrowed from the tree, a value's capture or a constant */
  BindingKind kind;
  bool owned;          /* a cell of the frame's own storage, which nothing else references */
  YLRuntimeCell* cell; /* one reference, unless owned */
};

/* A variable a routine body declares, in the order the body's walk meets it. */
struct Declaration {
  const char* name;
  BindingKind kind;
  YLTypeKind type;
};

/* What the interpreter works out once per routine and run: its parameters, body, declarations, the
 * owner key of its STATIC cells, the rule of its result and whether its variables may live in the frame. */
struct RoutinePlan {
  const YLAstNode* parameters = nullptr; /* the Parameters node, or none */
  const YLAstNode* body = nullptr;       /* the last Block child, or none */
  std::vector<YLTypeKind> parameter_types;
  std::vector<Declaration> declarations;
  std::string owner_key;
  const char* kind_word = "METHOD"; /* "FUNCTION", "PROCEDURE" or "METHOD" */
  bool checks_result = false;       /* a FUNCTION, or a METHOD with a declared type */
  YLTypeKind result_type = YL_TYPE_ANY;
  /* the body makes no code block and runs no NEW (whose initial values could make one in this frame), so
   * nothing can capture the frame's parameters and locals */
  bool cells_stay_in_frame = false;
};

/* How a named call resolves beside the variables of the calling frame (which are looked up first). */
struct CallPlan {
  uint32_t builtin_id = 0;            /* the catalog id, 0 when the name is no built-in */
  const YLAstNode* routine = nullptr; /* the top-level routine the call reaches, or none */
};

/* A list of trivially copyable records, the first N held inline (frames and argument lists need no
 * allocation in the common case). */
template <typename T, size_t N>
class InlineList {
 public:
  InlineList() = default;
  InlineList(InlineList&& other) noexcept { take(other); }
  InlineList(const InlineList&) = delete;
  InlineList& operator=(const InlineList&) = delete;
  InlineList& operator=(InlineList&&) = delete;
  ~InlineList() {
    if (data_ != inline_) delete[] data_;
  }

  void push_back(const T& item) {
    if (size_ == capacity_) grow();
    data_[size_++] = item;
  }
  void pop_back() { --size_; }
  T& back() { return data_[size_ - 1]; }
  T& operator[](size_t index) { return data_[index]; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void grow() {
    T* larger = new T[capacity_ * 2];
    for (size_t i = 0; i < size_; ++i) larger[i] = data_[i];
    if (data_ != inline_) delete[] data_;
    data_ = larger;
    capacity_ *= 2;
  }
  void take(InlineList& other) {
    if (other.data_ == other.inline_) {
      for (size_t i = 0; i < other.size_; ++i) inline_[i] = other.inline_[i];
    } else {
      data_ = other.data_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_;
      other.capacity_ = N;
    }
    size_ = other.size_;
    other.size_ = 0;
  }
  T inline_[N];
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

/* Values owned in order: each holds one reference, released when the list goes. */
class Values : public InlineList<YLValue, 4> {
 public:
  Values() = default;
  Values(Values&& other) noexcept = default;
  ~Values() { release(); }
  /* Hands on the value at `index`, leaving NULL in its place. */
  YLValue take(size_t index) { return std::exchange((*this)[index], yl_value_null()); }
  /* Releases every value and empties the list. */
  void release() {
    for (YLValue& value : *this) yl_value_release(&value);
    while (!empty()) pop_back();
  }
};

/* What the interpreter works out once per code block and run. */
struct CodeBlockPlan {
  std::vector<const char*> free_names; /* the names it reads that its own parameters do not bind */
  bool cells_stay_in_frame = false;    /* as for routines: its body makes no code block and runs no NEW */
};

/* What the interpreter works out once per node and run. */
struct NodeFacts {
  /* the node can be evaluated (or executed) to its end without suspending: nothing in it calls program
   * code, and it nests no deeper than a synchronous evaluation may go on the native stack */
  bool now = false;
  bool parts_now = false;             /* every child of the node runs now (a call's arguments, say) */
  uint32_t height = 0;                /* levels a synchronous evaluation nests, saturated */
  uint32_t op = 0;                    /* a Binary node's decoded operator */
  RoutinePlan* routine = nullptr;     /* of a routine declaration */
  CallPlan* call = nullptr;           /* of a named Call */
  CodeBlockPlan* codeblock = nullptr; /* of a CodeBlock */
};

/* Facts by node: open addressing over the node's address, so a lookup is a few instructions. Entries move
 * when the table grows: hold none across an insertion. */
class NodeTable {
 public:
  NodeTable() : slots_(kFirstCapacity) {}
  NodeFacts* find(const YLAstNode* node) {
    for (size_t i = slot_of(node);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].node == node) return &slots_[i].facts;
      if (slots_[i].node == nullptr) return nullptr;
    }
  }
  NodeFacts& insert(const YLAstNode* node); /* a new entry, or the existing one */

 private:
  static constexpr size_t kFirstCapacity = 256;
  struct Slot {
    const YLAstNode* node = nullptr;
    NodeFacts facts;
  };
  /* Fibonacci hashing: the top bits of the address times 2^64 / phi */
  size_t slot_of(const YLAstNode* node) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(node) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
  unsigned shift_ = 64 - 8; /* 64 - log2 of the capacity */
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
  static constexpr size_t kOwnCells = 4;

  const YLAstNode* routine = nullptr; /* FunctionDecl, ProcedureDecl, MethodDecl or CodeBlock */
  const YLAstNode* body = nullptr;    /* the body Block; none for a code block */
  YLInterpreterFrame* parent = nullptr;
  YLSourceLocation call_site{};
  qarvi_tree::InlineList<qarvi_tree::Binding, 8> bindings;
  YLCallStackLink link{}; /* what errors read: the routine's name, the call site, the caller's link */
  /* cells of the frame's own, for the variables of a routine that nothing can capture: laid out like
   * any cell, never tracked, their values released with the frame */
  size_t own_count = 0;
  YLRuntimeCell own_cells[kOwnCells];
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
  qarvi_tree::NodeTable facts;
  std::deque<qarvi_tree::RoutinePlan> routine_plans;
  std::deque<qarvi_tree::CallPlan> call_plans;
  std::deque<qarvi_tree::CodeBlockPlan> codeblock_plans;
};

namespace qarvi_tree {

using State = YLInterpreterState;

/* ---- Coroutines ---------------------------------------------------------------------------------------- */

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

/* One reference held for a scope; take() hands it on. */
class HeldValue {
 public:
  explicit HeldValue(YLValue value) : value_(value) {}
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;
  ~HeldValue() { yl_value_release(&value_); }
  const YLValue& get() const { return value_; }
  YLValue* ptr() { return &value_; }
  YLValue take() { return std::exchange(value_, yl_value_null()); }
  void reset(YLValue value) {
    yl_value_release(&value_);
    value_ = value;
  }

 private:
  YLValue value_;
};

/* One reference to a cell for a scope (none at first). */
class HeldCell {
 public:
  HeldCell() = default;
  explicit HeldCell(YLRuntimeCell* cell) : cell_(yl_runtime_cell_retain(cell)) {}
  HeldCell(const HeldCell&) = delete;
  HeldCell& operator=(const HeldCell&) = delete;
  ~HeldCell() { yl_runtime_cell_release(cell_); }
  YLRuntimeCell* get() const { return cell_; }
  YLRuntimeCell** out() { return &cell_; } /* for a function that hands over one reference */

 private:
  YLRuntimeCell* cell_ = nullptr;
};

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

/* ---- Errors and steps (tree_interpreter_frames.cpp) ---------------------------------------------------- */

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
  if (qarvi::engines::engine_take_step(&state.steps, state.options.step_limit)) return true;
  *failure = step_limit_error(state, location);
  return false;
}

/* Depth-first pre-order over a subtree without native recursion; `visit` answers whether to enter the
 * node's children. */
template <typename Visit>
void walk_tree(const YLAstNode* root, Visit visit) {
  std::vector<const YLAstNode*> pending{root};
  while (!pending.empty()) {
    const YLAstNode* node = pending.back();
    pending.pop_back();
    if (node == nullptr || !visit(node)) continue;
    for (uint64_t i = node->child_count; i > 0; --i) pending.push_back(node->children[i - 1]);
  }
}

/* A node's text, or "" when it has none. */
inline const char* text_of(const YLAstNode* node) {
  return node != nullptr && node->text != nullptr ? node->text : "";
}

/* The kind name of a value, as messages give it. */
inline const char* kind_name(const YLValue& value) {
  return yl_value_kind_name(value.kind);
}

/* ---- What is worked out once per node and run (tree_interpreter_plans.cpp) ----------------------------- */

/* The operators of a Binary node's facts beside the decoded YLVmBinaryOperator values. */
constexpr uint32_t kOperatorAnd = 0x100; /* "AND", ".AND." */
constexpr uint32_t kOperatorOr = 0x101;  /* "OR", ".OR." */

/* Works out the facts of the node and of every node under it that has none yet. */
NodeFacts& add_node_facts(State& state, const YLAstNode* node);

/* The facts of a node (a copy: entries move when the table grows). */
inline NodeFacts node_facts(State& state, const YLAstNode* node) {
  if (const NodeFacts* known = state.facts.find(node); known != nullptr) return *known;
  return add_node_facts(state, node);
}

/* Whether the node can be evaluated (an expression) or executed (a statement) without suspending. */
inline bool runs_now(State& state, const YLAstNode* node) {
  return node_facts(state, node).now;
}

/* The plan of a routine declaration, of a named Call, of a CodeBlock. */
const RoutinePlan& routine_plan(State& state, const YLAstNode* routine);
const CallPlan& call_plan(State& state, const YLAstNode* call);
const CodeBlockPlan& codeblock_plan(State& state, const YLAstNode* codeblock);

/* ---- Program lookups, names and cells (tree_interpreter_frames.cpp) ------------------------------------ */

const YLAstNode* find_routine(const YLAstNode* program, const char* name);
const YLAstNode* find_class(const YLAstNode* program, const char* name);
const YLAstNode* find_method_in_class(const State& state, const YLAstNode* class_node, const char* name);
bool object_has_method(const State& state, const YLValue* value, const char* name);
const YLAstNode* routine_parameters(const YLAstNode* routine);
const YLAstNode* last_block_child(const YLAstNode* node); /* a declaration's body */

/* Two names are equal ignoring ASCII case (the rule of yl_ascii_iequal, kept inline for the lookups that
 * every name costs). */
inline bool same_name(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const unsigned char x = static_cast<unsigned char>(*a);
    const unsigned char y = static_cast<unsigned char>(*b);
    if (x != y) {
      const unsigned char lower_x = x >= 'A' && x <= 'Z' ? x + 32 : x;
      const unsigned char lower_y = y >= 'A' && y <= 'Z' ? y + 32 : y;
      if (lower_x != lower_y) return false;
    }
    if (x == '\0') return true;
  }
}

/* The cell of the newest binding of `name` in the current frame, else the PUBLIC cell of that name, else
 * none. */
YLRuntimeCell* lookup_cell(const State& state, const char* name);

/* Appends a binding (the cell retained) / removes the bindings past `count`, newest first. */
void frame_add_binding(YLInterpreterFrame& frame, const char* name, BindingKind kind, YLRuntimeCell* cell);
void frame_truncate_bindings(YLInterpreterFrame& frame, size_t count);

/* Creates every PUBLIC variable of the tree as a PUBLIC cell (run step 5). */
void predeclare_publics_from_node(State& state, const YLAstNode* node);

/* ---- Calls (tree_interpreter_frames.cpp) --------------------------------------------------------------- */

/* The call of a routine or method (receiver NULL for none): the receiver and arguments are the call's. */
Flow invoke_user_callable(State& state, const YLAstNode* routine, YLValue receiver, Values arguments,
                          YLSourceLocation call_site);

/* The call of a code block (the value and the arguments are the call's). */
Flow invoke_codeblock(State& state, YLValue codeblock, Values arguments, YLSourceLocation call_site);

/* The CodeBlock expression: a CODEBLOCK value over the node with the cells it captures. */
Completion make_codeblock(State& state, const YLAstNode* node);

/* The completion (taken over) of an ASYNC routine that ran at its call, as a TASK already completed with
 * its value or faulted with its error. */
Completion completed_task_result(const State& state, Completion done, YLSourceLocation call_site);

/* ---- Objects (tree_interpreter_classes.cpp) ------------------------------------------------------------ */

/* The New expression. */
Flow evaluate_new(State& state, const YLAstNode* node);

/* ---- Expressions (tree_interpreter_expressions.cpp) ---------------------------------------------------- */

Step evaluate_expression(State& state, const YLAstNode* node);
Completion evaluate_literal(State& state, const YLAstNode* node);
Completion member_value_from_receiver(State& state, const YLValue* receiver, const char* name,
                                      YLSourceLocation location);

/* The evaluation of an expression that runs now (see runs_now), to its end: the same completion and the
 * same steps as evaluate_expression, by plain recursion (as deep as the node's facts allow). */
Completion value_now(State& state, const YLAstNode* node);

/* Evaluates the nodes in order into *values; a non-normal completion ends it (the values produced stay in
 * *values). */
Flow evaluate_all(State& state, const YLAstNode* const* nodes, size_t count, Values* values);
/* The same for nodes that run now: false with the completion that ended it in *failure. */
bool evaluate_all_now(State& state, const YLAstNode* const* nodes, size_t count, Values* values,
                      Completion* failure);

/* The parts of a node whose evaluation is its operands, left to right, and then one operation on their
 * values: the containers and operators among expressions, the assignments and the RETURN, PRINT and
 * expression statements. */
Completion evaluate_parts_now(State& state, const YLAstNode* node, uint32_t op);
Flow evaluate_parts(State& state, const YLAstNode* node, uint32_t op);

/* ---- Statements (tree_interpreter_statements.cpp) ------------------------------------------------------ */

Step execute_block(State& state, const YLAstNode* block);
Step execute_statement(State& state, const YLAstNode* statement);

/* The operand parts of the statements that have them (assignments, RETURN, PRINT, expression
 * statements), for evaluate_parts: how many there are, which node each is, the cell an assignment to a
 * variable looks up before any part runs (one reference in *target), and what the statement does with the
 * values. */
size_t statement_part_count(const YLAstNode* statement);
const YLAstNode* statement_part(const YLAstNode* statement, size_t index);
bool begin_statement(State& state, const YLAstNode* statement, YLRuntimeCell** target, Completion* failure);
Completion finish_statement(State& state, const YLAstNode* statement, Values& values, YLRuntimeCell* target);

}  // namespace qarvi_tree

#endif
