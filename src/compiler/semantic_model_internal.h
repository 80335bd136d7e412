// Semantic model internals: the records behind the opaque YLSemanticModel (scopes, symbols, callables,
// routines, classes) and the operations the analysis uses to build and query them. C++ only; used by
// the model and the analysis components and by nothing else.
//
// Ownership: the model owns every scope, symbol, callable, routine and class record and every text;
// records refer to syntax-tree nodes and source names, which belong to the tree. Symbols and callables
// live in deques, so pointers to them stay valid while more are added.
#ifndef QARVI_COMPILER_SEMANTIC_MODEL_INTERNAL_H
#define QARVI_COMPILER_SEMANTIC_MODEL_INTERNAL_H

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/ast.h"
#include "compiler/semantic_model.h"
#include "runtime/types.h"

struct YLSemanticSymbol {
  std::string name;        // as declared
  std::string upper_name;  // ASCII upper case, the lookup key
  uint32_t kind = 0;       // YLSymbolKind
  YLTypeKind type = YL_TYPE_ANY;
  YLSourceLocation location{};
  bool used = false;
  bool assigned = false;
  bool async = false;
};

struct YLSemanticScope {
  std::string name;
  YLSemanticScope* parent = nullptr;
  std::deque<YLSemanticSymbol> symbols;  // declaration order

  // The symbol of this scope alone whose name equals `name` ignoring ASCII case, or null.
  YLSemanticSymbol* find(std::string_view name);
};

struct YLSemanticCallable {
  std::string name;
  std::string upper_name;
  uint32_t kind = YL_SYMBOL_FUNCTION;  // function, procedure or builtin
  YLTypeKind result_type = YL_TYPE_ANY;
  YLSourceLocation location{};
  uint64_t min_arguments = 0;
  uint64_t max_arguments = 0;  // UINT64_MAX: unbounded
  bool used = false;
  bool async = false;
};

struct YLSemanticRoutine {
  const YLAstNode* declaration = nullptr;
  const YLAstNode* body = nullptr;                 // the last Block child
  const YLAstNode* header_parameters = nullptr;    // the Parameters child with text "HEADER"
  const YLAstNode* parameter_statement = nullptr;  // first PARAMETERS/LPARAMETERS directly in the body
  const YLAstNode* class_declaration = nullptr;    // methods only
  YLSemanticScope* scope = nullptr;
  int64_t callable_index = -1;
  YLTypeKind return_type = YL_TYPE_ANY;
  uint64_t parameter_count = 0;
  bool value_returning = false;
  bool method = false;
  bool async = false;
};

struct YLSemanticClass {
  const YLAstNode* declaration = nullptr;
  const YLAstNode* base_declaration = nullptr;  // none when absent, not found or cyclic
  YLSemanticScope* scope = nullptr;
  uint8_t visit_state = 0;  // 0 not visited, 1 in progress, 2 done (inheritance-cycle check)
};

struct YLSemanticModel {
  YLSemanticModel();

  YLSemanticScope* module_scope = nullptr;
  std::optional<std::string> module_name;
  std::optional<std::string> module_version;
  std::vector<YLSemanticImport> imports;
  std::vector<YLSemanticExport> exports;
  std::vector<std::unique_ptr<YLSemanticScope>> scopes;  // creation order; the module scope first
  std::deque<YLSemanticCallable> callables;              // registration order
  std::vector<YLSemanticRoutine> routines;
  std::vector<YLSemanticClass> classes;

  // Texts of the import and export records (a deque keeps each string, and so its bytes, in place).
  std::deque<std::string> texts;
  // Upper-case name to the first callable, and to the first class, of that name.
  std::unordered_map<std::string, size_t> callable_index;
  std::unordered_map<std::string, size_t> class_index;

  // A new scope, appended to the scope list.
  YLSemanticScope* add_scope(std::string name, YLSemanticScope* parent);
  // Appends a symbol to `scope` and returns it.
  YLSemanticSymbol* add_symbol(YLSemanticScope* scope, std::string_view name, uint32_t kind, YLTypeKind type,
                               YLSourceLocation location);
  // Appends a callable and returns its index.
  size_t add_callable(std::string_view name, uint32_t kind, YLTypeKind result_type, YLSourceLocation location,
                      uint64_t min_arguments, uint64_t max_arguments);
  // The first callable of that name (ASCII case-insensitive), or null.
  YLSemanticCallable* find_callable(std::string_view name);
  // Appends an accepted class record and indexes it by name.
  void add_class(const YLSemanticClass& record);
  // The first accepted class of that name, or null.
  YLSemanticClass* find_class(std::string_view name);
  // The first import whose local name matches, or null.
  const YLSemanticImport* find_import(std::string_view local_name) const;
  // A model-owned copy of `text`, stable until the model is freed.
  const char* keep_text(std::string_view text);
};

namespace qarvi::semantic {

// ASCII upper-case copy.
std::string upper(std::string_view text);
// ASCII case-insensitive equality.
bool iequal(std::string_view a, std::string_view b);
// A node's text, "" when it has none.
inline std::string_view node_text(const YLAstNode* node) {
  return node != nullptr && node->text != nullptr ? std::string_view(node->text) : std::string_view();
}
// A node's text as a C string, "" when it has none.
inline const char* node_cstr(const YLAstNode* node) {
  return node != nullptr && node->text != nullptr ? node->text : "";
}
// Looks `name` up in `scope` and each parent in turn.
YLSemanticSymbol* lookup_symbol(YLSemanticScope* scope, std::string_view name);
// The closest symbol name of the scope chain, or of all callables, within the allowed edit distance.
std::optional<std::string> suggest_symbol(YLSemanticScope* scope, std::string_view name);
std::optional<std::string> suggest_callable(const YLSemanticModel& model, std::string_view name);

}  // namespace qarvi::semantic

#endif
