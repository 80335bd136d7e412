// Tree interpreter plans: what the interpreter works out once per node and run, so that evaluating a
// node again costs no second look at the tree: which nodes can run without suspending, the decoded
// operators, and the plans of routines, named calls and code blocks. None of it is visible to programs.
#include <cstdio>

#include "engines/tree_interpreter_internal.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"
#include "vm/operators.h"

namespace qarvi_tree {

namespace {

/* How deep a synchronous evaluation may nest on the native stack; deeper trees await their parts. */
constexpr uint32_t kNowHeightLimit = 48;

/* Nodes that suspend whenever they run: calls, objects, AWAIT, and the statements that run blocks in
 * rounds or under a handler. */
bool always_suspends(uint32_t kind) {
  switch (kind) {
    case YL_AST_CALL:
    case YL_AST_NEW:
    case YL_AST_AWAIT:
    case YL_AST_FOR:
    case YL_AST_FOR_EACH:
    case YL_AST_WHILE:
    case YL_AST_TRY:
      return true;
    default:
      return false;
  }
}

uint32_t decode_binary(const char* text) {
  if (text != nullptr && (yl_ascii_iequal(text, "AND") || yl_ascii_iequal(text, ".AND.")))
    return kOperatorAnd;
  if (text != nullptr && (yl_ascii_iequal(text, "OR") || yl_ascii_iequal(text, ".OR."))) return kOperatorOr;
  return yl_vm_binary_operator_decode(text);
}

/* The facts of a node whose children have theirs. A code block's body is not part of making it, so its
 * facts wait until the block is called. */
NodeFacts facts_from_children(State& state, const YLAstNode* node) {
  NodeFacts facts;
  facts.parts_now = true;
  uint32_t height = 0;
  if (node->kind != YL_AST_CODE_BLOCK) {
    for (uint64_t i = 0; i < node->child_count; ++i) {
      if (node->children[i] == nullptr) continue; /* a missing node fails at once */
      const NodeFacts* child = state.facts.find(node->children[i]);
      facts.parts_now = facts.parts_now && child->now;
      if (child->height > height) height = child->height;
    }
  }
  facts.height = height < kNowHeightLimit ? height + 1 : kNowHeightLimit + 1;
  facts.parts_now = facts.parts_now && facts.height <= kNowHeightLimit;
  facts.now = facts.parts_now && !always_suspends(node->kind);
  if (node->kind == YL_AST_BINARY) facts.op = decode_binary(node->text);
  return facts;
}

/* Works out the facts of every node under `root` that has none yet, children first. */
void add_facts(State& state, const YLAstNode* root) {
  struct Visit {
    const YLAstNode* node;
    bool children_done;
  };
  std::vector<Visit> pending{{root, false}};
  while (!pending.empty()) {
    const Visit visit = pending.back();
    pending.pop_back();
    if (state.facts.find(visit.node) != nullptr) continue;
    if (visit.children_done || visit.node->kind == YL_AST_CODE_BLOCK) {
      const NodeFacts facts = facts_from_children(state, visit.node);
      state.facts.insert(visit.node) = facts;
      continue;
    }
    pending.push_back({visit.node, true});
    for (uint64_t i = visit.node->child_count; i > 0; --i)
      if (visit.node->children[i - 1] != nullptr) pending.push_back({visit.node->children[i - 1], false});
  }
}

NodeFacts& facts_of(State& state, const YLAstNode* node) {
  if (NodeFacts* known = state.facts.find(node); known != nullptr) return *known;
  return add_node_facts(state, node);
}

/* ---- Routines ------------------------------------------------------------------------------------------ */

BindingKind declaration_kind(uint32_t kind) {
  switch (kind) {
    case YL_AST_LOCAL:
      return BindingKind::kLocal;
    case YL_AST_PRIVATE:
      return BindingKind::kPrivate;
    case YL_AST_PUBLIC:
      return BindingKind::kPublic;
    default:
      return BindingKind::kStatic;
  }
}

bool is_declaration(uint32_t kind) {
  return kind == YL_AST_LOCAL || kind == YL_AST_PRIVATE || kind == YL_AST_PUBLIC || kind == YL_AST_STATIC;
}

/* The owner of a routine's STATIC cells: its name, "Class.Method" for a method of a class of the
 * program, "<routine>" without a name. */
std::string owner_key(const State& state, const YLAstNode* routine) {
  if (routine->text == nullptr) return "<routine>";
  if (routine->kind == YL_AST_METHOD_DECL && state.program != nullptr) {
    for (uint64_t i = 0; i < state.program->child_count; ++i) {
      const YLAstNode* class_node = state.program->children[i];
      if (class_node == nullptr || class_node->kind != YL_AST_CLASS_DECL) continue;
      for (uint64_t j = 0; j < class_node->child_count; ++j) {
        if (class_node->children[j] != routine) continue;
        char key[1024];
        std::snprintf(key, sizeof key, "%s.%s", text_of(class_node), routine->text);
        return key;
      }
    }
  }
  return routine->text;
}

/* Whether anything under `node` makes a code block or runs NEW. */
bool may_capture(const YLAstNode* node) {
  bool found = false;
  walk_tree(node, [&](const YLAstNode* visited) {
    if (visited->kind == YL_AST_CODE_BLOCK || visited->kind == YL_AST_NEW) found = true;
    return !found;
  });
  return found;
}

RoutinePlan build_routine_plan(const State& state, const YLAstNode* routine) {
  RoutinePlan plan;
  plan.parameters = routine_parameters(routine);
  plan.body = last_block_child(routine);
  if (plan.parameters != nullptr)
    for (uint64_t i = 0; i < plan.parameters->child_count; ++i) {
      const YLAstNode* parameter = plan.parameters->children[i];
      plan.parameter_types.push_back(
          normalized_declared_type(parameter != nullptr ? parameter->type_name : nullptr));
    }
  walk_tree(plan.body, [&](const YLAstNode* node) {
    if (node->kind == YL_AST_VAR_DECL) return false;
    if (!is_declaration(node->kind)) return true;
    for (uint64_t i = 0; i < node->child_count; ++i) {
      const YLAstNode* variable = node->children[i];
      if (variable == nullptr) continue;
      plan.declarations.push_back(Declaration{text_of(variable), declaration_kind(node->kind),
                                              normalized_declared_type(variable->type_name)});
    }
    return false;
  });
  plan.owner_key = owner_key(state, routine);
  plan.kind_word = routine->kind == YL_AST_FUNCTION_DECL    ? "FUNCTION"
                   : routine->kind == YL_AST_PROCEDURE_DECL ? "PROCEDURE"
                                                            : "METHOD";
  plan.result_type = normalized_declared_type(routine->type_name);
  plan.checks_result =
      routine->kind == YL_AST_FUNCTION_DECL ||
      (routine->kind == YL_AST_METHOD_DECL && routine->type_name != nullptr && routine->type_name[0] != '\0');
  plan.cells_stay_in_frame = !may_capture(plan.body);
  return plan;
}

/* ---- Code blocks --------------------------------------------------------------------------------------- */

bool has_name(const std::vector<const char*>& names, const char* name) {
  for (const char* known : names)
    if (same_name(known, name)) return true;
  return false;
}

/* The names a code block reads that none of its own parameters (or a nested block's) binds, once each, in
 * order of first appearance. Member names and the class names of NEW are no names. */
std::vector<const char*> collect_free_names(const YLAstNode* codeblock) {
  struct Visit {
    const YLAstNode* node;
    size_t bound_before; /* SIZE_MAX: a node to enter; else the bound names to restore after a block */
  };
  std::vector<const char*> names;
  std::vector<const char*> bound;
  std::vector<Visit> pending{{codeblock, SIZE_MAX}};
  while (!pending.empty()) {
    const Visit visit = pending.back();
    pending.pop_back();
    if (visit.bound_before != SIZE_MAX) {
      bound.resize(visit.bound_before);
      continue;
    }
    const YLAstNode* node = visit.node;
    const bool names_something =
        node->text != nullptr && (node->kind == YL_AST_IDENTIFIER || node->kind == YL_AST_CALL);
    if (names_something && !has_name(bound, node->text) && !has_name(names, node->text))
      names.push_back(node->text);
    if (node->kind == YL_AST_CODE_BLOCK) {
      if (node->child_count == 0) continue;
      pending.push_back({nullptr, bound.size()});
      for (uint64_t i = 0; i + 1 < node->child_count; ++i) bound.push_back(text_of(node->children[i]));
      pending.push_back({node->children[node->child_count - 1], SIZE_MAX});
      continue;
    }
    for (uint64_t i = node->child_count; i > 0; --i) pending.push_back({node->children[i - 1], SIZE_MAX});
  }
  return names;
}

}  // namespace

NodeFacts& NodeTable::insert(const YLAstNode* node) {
  if ((count_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    count_ = 0;
    shift_ -= 1;
    for (const Slot& slot : old)
      if (slot.node != nullptr) insert(slot.node) = slot.facts;
  }
  size_t i = slot_of(node);
  while (slots_[i].node != nullptr && slots_[i].node != node) i = (i + 1) & (slots_.size() - 1);
  if (slots_[i].node == nullptr) {
    slots_[i].node = node;
    ++count_;
  }
  return slots_[i].facts;
}

NodeFacts& add_node_facts(State& state, const YLAstNode* node) {
  add_facts(state, node);
  return *state.facts.find(node);
}

const RoutinePlan& routine_plan(State& state, const YLAstNode* routine) {
  NodeFacts& facts = facts_of(state, routine);
  if (facts.routine == nullptr) {
    state.routine_plans.push_back(build_routine_plan(state, routine));
    facts_of(state, routine).routine = &state.routine_plans.back();
    return state.routine_plans.back();
  }
  return *facts.routine;
}

const CallPlan& call_plan(State& state, const YLAstNode* call) {
  NodeFacts& facts = facts_of(state, call);
  if (facts.call != nullptr) return *facts.call;
  CallPlan& plan = state.call_plans.emplace_back();
  plan.builtin_id = yl_builtin_id_for_name(call->text);
  plan.routine = find_routine(state.program, call->text);
  if (plan.builtin_id != 0 && !yl_builtin_allows_callable_shadowing(call->text)) plan.routine = nullptr;
  facts.call = &plan;
  return plan;
}

const CodeBlockPlan& codeblock_plan(State& state, const YLAstNode* codeblock) {
  NodeFacts& facts = facts_of(state, codeblock);
  if (facts.codeblock != nullptr) return *facts.codeblock;
  CodeBlockPlan& plan = state.codeblock_plans.emplace_back();
  plan.free_names = collect_free_names(codeblock);
  plan.cells_stay_in_frame = !may_capture(codeblock->children[codeblock->child_count - 1]);
  facts.codeblock = &plan;
  return plan;
}

}  // namespace qarvi_tree
