// Semantic analysis internals shared by its declaration part (semantic.cpp), its statement part
// (semantic_statements.cpp) and its expression part (semantic_expressions.cpp). C++ only.
//
// Ownership: an Analyzer borrows the model, the diagnostics list and the tree for one analysis run.
#ifndef QARVI_COMPILER_SEMANTIC_INTERNAL_H
#define QARVI_COMPILER_SEMANTIC_INTERNAL_H

#include <cstdint>
#include <unordered_map>

#include "compiler/ast.h"
#include "compiler/semantic_model_internal.h"
#include "runtime/diagnostics.h"
#include "runtime/types.h"

namespace qarvi::semantic {

// Expressions nested deeper than this (a tree the parser cannot make) are refused with YL2000 instead
// of recursing further on the native stack.
constexpr uint32_t kMaxAnalysisDepth = 6000;

enum class ConstantKind : uint8_t { kNone = 0, kLogical = 1, kNumeric = 2, kNull = 3 };

// What analysing an expression found: its static type and, for constants, their value.
struct ExprInfo {
  YLTypeKind type = YL_TYPE_ERROR;
  ConstantKind constant = ConstantKind::kNone;
  bool truth = false;
  double number = 0.0;  // also for INTEGER-typed constants

  static ExprInfo of(YLTypeKind type) {
    ExprInfo info;
    info.type = type;
    return info;
  }
  bool is_logical_constant() const { return constant == ConstantKind::kLogical; }
  bool is_numeric_constant() const { return constant == ConstantKind::kNumeric; }
};

// Control flow of a statement or block.
struct Flow {
  bool can_complete = true;
  bool always_returns = false;
};

// One analysis run: the model being built and, while a body is analysed, the body's state.
class Analyzer {
 public:
  Analyzer(YLSemanticModel& model, YLDiag* diagnostics) : model(model), diagnostics(diagnostics) {
    scope = model.module_scope;
  }

  YLSemanticModel& model;
  YLDiag* diagnostics;
  // Body state: the routine (none for property initializers), its class, the current scope and the
  // number of enclosing loops.
  YLSemanticRoutine* routine = nullptr;
  const YLAstNode* class_declaration = nullptr;
  YLSemanticScope* scope = nullptr;
  int32_t loop_depth = 0;
  // Native recursion depth of the expression and statement walk.
  uint32_t depth = 0;
  bool depth_limit_reported = false;
  // Resolved type annotations by declaring node, so that a node resolved twice reports once.
  std::unordered_map<const YLAstNode*, YLTypeKind> annotations;

  void error(const YLAstNode* node, uint64_t span, const char* code, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void warning(const YLAstNode* node, uint64_t span, const char* code, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // Reports the depth limit once; true when `depth` may grow by one more level.
  bool enter(const YLAstNode* node);
  void leave() { --depth; }
};

// Counts one level of recursion for the lifetime of the guard.
class DepthGuard {
 public:
  DepthGuard(Analyzer& analyzer, const YLAstNode* node) : analyzer_(analyzer), ok_(analyzer.enter(node)) {}
  ~DepthGuard() {
    if (ok_) analyzer_.leave();
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  Analyzer& analyzer_;
  bool ok_;
};

// The usual span of a diagnostic at `node`: its text length, 1 when it has none.
uint64_t text_span(const YLAstNode* node);
// The child `index` of `node`, or null.
inline const YLAstNode* child_at(const YLAstNode* node, uint64_t index) {
  return node != nullptr && index < node->child_count ? node->children[index] : nullptr;
}
// "<source>" when a location has no path.
inline const char* location_source(const YLSourceLocation& location) {
  return location.path != nullptr ? location.path : "<source>";
}
// open: a type every rule accepts (<error>, UNKNOWN, ANY); numeric: INTEGER, NUMBER or DECIMAL.
inline bool is_open_type(YLTypeKind type) {
  return type == YL_TYPE_ERROR || type == YL_TYPE_UNKNOWN || type == YL_TYPE_ANY;
}
inline bool is_numeric_type(YLTypeKind type) {
  return type == YL_TYPE_INTEGER || type == YL_TYPE_NUMBER || type == YL_TYPE_DECIMAL;
}

// The static type of a declaration's AS annotation (ANY without one); reports unknown names and VOID.
YLTypeKind resolve_annotation(Analyzer& analyzer, const YLAstNode* node);

// Analyses a statement block in the analyzer's current body state.
Flow analyze_block(Analyzer& analyzer, const YLAstNode* block);
// Analyses an expression whose value is used.
ExprInfo analyze_expression(Analyzer& analyzer, const YLAstNode* node);
// Analyses a Call node; `value_needed` is false for a call statement.
ExprInfo analyze_call(Analyzer& analyzer, const YLAstNode* call, bool value_needed);

}  // namespace qarvi::semantic

#endif
