// Semantic analysis of a program's declarations: the module header, imports and exports, built-in
// names, classes and their members, routines and parameters, PUBLIC variables, property initializers,
// and the final checks of exports and return paths. Bodies are analysed by semantic_statements.cpp.
#include "compiler/semantic.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "compiler/semantic_internal.h"
#include "program/semver.h"
#include "runtime/builtin_catalog.h"

namespace qarvi::semantic {

// The position is taken from `node`, which must not be null; with no usable node, analyze_program
// calls yl_diag_add_ex directly. The arguments follow printf rules and have to match `format`.
void Analyzer::error(const YLAstNode* node, uint64_t span, const char* code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  yl_diag_add_exv(diagnostics, YL_DIAG_ERROR, code, span, node->location, format, args);
  va_end(args);
}

void Analyzer::warning(const YLAstNode* node, uint64_t span, const char* code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  yl_diag_add_exv(diagnostics, YL_DIAG_WARNING, code, span, node->location, format, args);
  va_end(args);
}

// Counts one level of nesting. True means the level was added and has to be taken off again
// elsewhere, since nothing here lowers `depth`. False means nothing was added and the caller must
// not descend.
bool Analyzer::enter(const YLAstNode* node) {
  if (depth >= kMaxAnalysisDepth) {
    // The flag keeps the limit to one diagnostic per analysis. Without it, every further node met
    // at the limit would repeat the same error.
    if (!depth_limit_reported) {
      error(node, 1, "YL2000", "syntax tree nesting exceeds the %u-level limit of the semantic analyzer",
            kMaxAnalysisDepth);
      depth_limit_reported = true;
    }
    return false;
  }
  ++depth;
  return true;
}

// Width of a diagnostic in bytes of the node's text. A null node, null text or empty text gives 1,
// so a diagnostic never has zero width.
uint64_t text_span(const YLAstNode* node) {
  size_t length = node != nullptr && node->text != nullptr ? strlen(node->text) : 0;
  return length > 0 ? length : 1;
}

namespace {

// A class of the model or an imported class goes by that local name.
bool names_class(YLSemanticModel& model, std::string_view name) {
  // Declared and imported classes are kept in different lists of the model, so both are asked. An
  // import that goes by this name but is a function or a global does not count.
  if (model.find_class(name) != nullptr) return true;
  const YLSemanticImport* import = model.find_import(name);
  return import != nullptr && import->kind == YL_MODULE_SYMBOL_CLASS;
}

// No annotation means ANY and is not an error. Type names are looked up before class names, so a
// class that shares the name of a type cannot be reached through an annotation.
YLTypeKind resolve_annotation_now(Analyzer& a, const YLAstNode* node) {
  if (node->type_name == nullptr || node->type_name[0] == '\0') return YL_TYPE_ANY;
  YLTypeKind type = yl_type_from_name(node->type_name);
  if (type == YL_TYPE_UNKNOWN) {
    if (names_class(a.model, node->type_name)) return YL_TYPE_OBJECT;
    a.error(node, text_span(node), "YL2009", "unknown type annotation '%s'", node->type_name);
    return YL_TYPE_ERROR;
  }
  // VOID is a known type name but describes no value, so it is refused wherever an annotation is
  // resolved. A procedure gets its VOID result from declare_routines without passing through here.
  if (type == YL_TYPE_VOID) {
    a.error(node, text_span(node), "YL2009", "VOID is not valid for %s '%s'",
            node->kind == YL_AST_FUNCTION_DECL ? "FUNCTION result" : "variable or parameter",
            node->text != nullptr && node->text[0] != '\0' ? node->text : "<unnamed>");
    return YL_TYPE_ERROR;
  }
  return type;
}

}  // namespace

YLTypeKind resolve_annotation(Analyzer& a, const YLAstNode* node) {
  // Answers are cached per node because some declarations are resolved more than once, a method
  // first in declare_members and again in add_method_routines; an unknown type is thus reported
  // once. The first answer is final, so resolving must wait until imports and classes are in the
  // model.
  auto known = a.annotations.find(node);
  if (known != a.annotations.end()) return known->second;
  YLTypeKind type = resolve_annotation_now(a, node);
  a.annotations.emplace(node, type);
  return type;
}

namespace {

// Built-ins have no source position. When a routine reuses the name of a registered built-in, the
// duplicate message shows this marker with line and column 0.
constexpr YLSourceLocation kBuiltinLocation{"<builtin>", 0, 0, 0};

// Called twice by analyze_program. The fixed built-ins go in before the program's declarations, so
// a routine reusing one of their names is a duplicate. The shadowable ones go in afterwards and
// give way to names already taken.
void register_builtins(YLSemanticModel& model, bool shadowable) {
  for (size_t row = 0; row < yl_builtin_definition_count; ++row) {
    // Catalogue ids are one higher than the row index, so row 0 has id 1. Ids from the first
    // shadowable one upwards form the replaceable group, which makes the order of the catalogue
    // significant.
    bool row_shadowable = row + 1 >= YL_BUILTIN_FIRST_SHADOWABLE_ID;
    if (row_shadowable != shadowable) continue;
    const YLBuiltinDefinition& definition = yl_builtin_definitions[row];
    // A callable of that name at this point is a routine or import of the program, which is kept
    // in place of the built-in.
    if (shadowable && model.find_callable(definition.name) != nullptr) continue;
    model.add_callable(definition.name, YL_SYMBOL_BUILTIN, static_cast<YLTypeKind>(definition.result_type),
                       kBuiltinLocation, definition.min_arguments, definition.max_arguments);
  }
}

// Returns the word's position in the table plus one, so CLASS at index 2 gives 3. The table must
// stay in the order of the YL_MODULE_SYMBOL constants, from 1 to 6. Null and unknown words give
// NONE.
uint32_t module_symbol_kind(const char* word) {
  static constexpr const char* kWords[] = {"FUNCTION", "PROCEDURE", "CLASS", "GLOBAL", "NATIVE", "BUILTIN"};
  for (uint32_t i = 0; i < 6; ++i) {
    if (word != nullptr && iequal(word, kWords[i])) return i + 1;
  }
  return YL_MODULE_SYMBOL_NONE;
}

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_part(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-';
}

// Dot-separated components, each a letter or "_" followed by letters, digits, "_" or "-".
bool is_valid_module_name(std::string_view name) {
  if (name.empty()) return false;
  // True at the start and after each dot, while the next component still lacks its first
  // character. "a..b" fails at the second dot, "a.9x" at the digit and "a." at the final return;
  // "core.net-io" passes.
  bool at_component_start = true;
  for (char c : name) {
    if (c == '.') {
      if (at_component_start) return false;
      at_component_start = true;
    } else if (at_component_start) {
      if (!is_name_start(c)) return false;
      at_component_start = false;
    } else if (!is_name_part(c)) {
      return false;
    }
  }
  return !at_component_start;
}

// The module-header pass: MODULE, IMPORT and EXPORT declarations.
class HeaderPass {
 public:
  explicit HeaderPass(Analyzer& a) : a_(a) {}

  // Walks the top level once in source order, since the position of MODULE matters. Imports are
  // entered into the model on the way, while exports are only recorded, because the routines and
  // classes they name are not declared yet.
  void run(const YLAstNode* program) {
    for (uint64_t i = 0; i < program->child_count; ++i) {
      const YLAstNode* node = program->children[i];
      switch (node->kind) {
        case YL_AST_MODULE_DECL:
          module_declaration(node);
          // Skips the assignment after the switch. MODULE itself must not count as an earlier
          // declaration, or a second MODULE would be judged by its position as well.
          continue;
        case YL_AST_IMPORT_DECL:
          saw_import_or_export_ = true;
          import_declaration(node);
          break;
        case YL_AST_EXPORT_DECL:
          saw_import_or_export_ = true;
          export_declaration(node);
          break;
        default:
          break;
      }
      saw_other_ = true;
    }
    // Tested after the walk, so a MODULE that comes too late draws only the ordering error YL2041
    // and not this one too.
    if (saw_import_or_export_ && !a_.model.module_name) {
      a_.error(program, 1, "YL2049", "IMPORT and EXPORT declarations require a preceding MODULE declaration");
    }
  }

 private:
  void module_declaration(const YLAstNode* node) {
    if (a_.model.module_name) {
      a_.error(node, text_span(node), "YL2040", "a source file may contain only one MODULE declaration");
      return;
    }
    if (saw_other_) {
      a_.error(node, text_span(node), "YL2041",
               "MODULE must appear before imports, exports, routines, and classes");
    }
    std::string_view name = node_text(node);
    if (!is_valid_module_name(name)) {
      a_.error(node, text_span(node), "YL2047", "invalid module name '%s'; use dot-separated identifiers",
               node_cstr(node));
    }
    // A module without a version is recorded as 0.0.0, which then passes through the same validity
    // check as a written version.
    const char* version =
        node->type_name != nullptr && node->type_name[0] != '\0' ? node->type_name : "0.0.0";
    if (!yl_semver_is_valid(version)) {
      a_.error(node, text_span(node), "YL2048", "invalid module version '%s'; expected MAJOR.MINOR.PATCH",
               version);
    }
    // Stored even when the order, name or version was reported above. A second MODULE is then
    // still recognised, and imports do not bring a misleading YL2049 on top of the first error.
    a_.model.module_name = std::string(name);
    a_.model.module_version = std::string(version);
  }

  // Another import, a callable or a module-scope symbol already uses the name.
  bool local_name_taken(std::string_view name) {
    return a_.model.find_import(name) != nullptr || a_.model.find_callable(name) != nullptr ||
           a_.model.module_scope->find(name) != nullptr;
  }

  // The node carries the local name as text and the kind word as type name; its children are
  // module, version constraint, symbol and optional flag. Any failed check drops the import whole,
  // so later uses of its local name will not find it.
  void import_declaration(const YLAstNode* node) {
    if (node->child_count < 4 || node->text == nullptr || node->type_name == nullptr) {
      a_.error(node, text_span(node), "YL2042", "malformed IMPORT declaration");
      return;
    }
    std::string_view module_name = node_text(node->children[0]);
    std::string_view constraint = node_text(node->children[1]);
    std::string_view symbol = node_text(node->children[2]);
    std::string_view local_name = node_text(node);
    std::string_view optional_flag = node_text(node->children[3]);
    uint32_t kind = module_symbol_kind(node->type_name);
    if (kind == YL_MODULE_SYMBOL_NONE || !is_valid_module_name(module_name) || symbol.empty() ||
        local_name.empty()) {
      a_.error(node, text_span(node), "YL2042",
               "IMPORT requires a valid module, symbol, local name, and symbol kind");
      return;
    }
    // The validator takes a C string, while a string_view does not promise a terminator, so the
    // text is copied first.
    std::string constraint_text(constraint);
    if (!yl_semver_constraint_is_valid(constraint_text.c_str())) {
      a_.error(node, text_span(node), "YL2048", "invalid version constraint '%s' for module '%s'",
               constraint_text.c_str(), node_cstr(node->children[0]));
      return;
    }
    // Only the fixed built-ins are registered at this stage. An import may therefore take the name
    // of a shadowable built-in, which register_builtins will later leave out, but not that of a
    // fixed one.
    if (local_name_taken(local_name)) {
      a_.error(node, text_span(node), "YL2043", "import local name '%s' conflicts with an existing symbol",
               node_cstr(node));
      return;
    }
    YLSemanticImport record{};
    // The record keeps text that the model holds, not views into the tree, and the same stored
    // local name is then used by register_import.
    record.module_name = a_.model.keep_text(module_name);
    record.version_constraint = a_.model.keep_text(constraint);
    record.symbol = a_.model.keep_text(symbol);
    record.local_name = a_.model.keep_text(local_name);
    record.kind = kind;
    record.optional = iequal(optional_flag, ".T.") || iequal(optional_flag, "TRUE");
    record.location = node->location;
    a_.model.imports.push_back(record);
    register_import(record);
  }

  // Makes the import visible under its local name. The signature is not known here, so callables
  // accept from 0 to UINT64_MAX arguments and return ANY, or VOID for a procedure. Classes and
  // globals become module-scope symbols instead.
  void register_import(const YLSemanticImport& record) {
    switch (record.kind) {
      case YL_MODULE_SYMBOL_FUNCTION:
      case YL_MODULE_SYMBOL_NATIVE:
        a_.model.add_callable(record.local_name, YL_SYMBOL_FUNCTION, YL_TYPE_ANY, record.location, 0,
                              UINT64_MAX);
        break;
      case YL_MODULE_SYMBOL_PROCEDURE:
        a_.model.add_callable(record.local_name, YL_SYMBOL_PROCEDURE, YL_TYPE_VOID, record.location, 0,
                              UINT64_MAX);
        break;
      case YL_MODULE_SYMBOL_BUILTIN:
        a_.model.add_callable(record.local_name, YL_SYMBOL_BUILTIN, YL_TYPE_ANY, record.location, 0,
                              UINT64_MAX);
        break;
      case YL_MODULE_SYMBOL_CLASS:
        a_.model.add_symbol(a_.model.module_scope, record.local_name, YL_SYMBOL_CLASS, YL_TYPE_OBJECT,
                            record.location);
        break;
      default:  // GLOBAL
        a_.model.add_symbol(a_.model.module_scope, record.local_name, YL_SYMBOL_PUBLIC, YL_TYPE_ANY,
                            record.location);
        break;
    }
  }

  void export_declaration(const YLAstNode* node) {
    if (node->child_count == 0 || node->text == nullptr || node->type_name == nullptr) {
      a_.error(node, text_span(node), "YL2044", "malformed EXPORT declaration");
      return;
    }
    std::string_view exported = node_text(node);
    // Only exported names have to be unique, compared without regard to case. One local
    // declaration may be exported under several names.
    for (const YLSemanticExport& earlier : a_.model.exports) {
      if (iequal(earlier.exported_name, exported)) {
        a_.error(node, text_span(node), "YL2045", "duplicate exported name '%s'", node_cstr(node));
        return;
      }
    }
    std::string_view local_name = node_text(node->children[0]);
    uint32_t kind = module_symbol_kind(node->type_name);
    if (kind == YL_MODULE_SYMBOL_NONE || exported.empty() || local_name.empty()) {
      a_.error(node, text_span(node), "YL2045", "invalid EXPORT declaration");
      return;
    }
    YLSemanticExport record{};
    record.exported_name = a_.model.keep_text(exported);
    record.local_name = a_.model.keep_text(local_name);
    record.kind = kind;
    record.location = node->location;
    // Nothing has been resolved yet: check_exports looks up the local name once routines, classes
    // and PUBLIC variables have been declared.
    a_.model.exports.push_back(record);
  }

  Analyzer& a_;
  bool saw_other_ = false;
  bool saw_import_or_export_ = false;
};

bool is_member(const YLAstNode* node) {
  return node->kind == YL_AST_PROPERTY_DECL || node->kind == YL_AST_METHOD_DECL;
}

// Classes: records and scopes, base links, members, overrides, inheritance cycles, method routines.
class ClassPass {
 public:
  explicit ClassPass(Analyzer& a) : a_(a) {}

  // Each step needs the one before it finished for every class. Declaring all classes first lets a
  // class name a base that appears later in the source. Members precede the inheritance check so
  // that base members exist, and method scopes come last, when cycles have been cut.
  void run(const YLAstNode* program) {
    for (uint64_t i = 0; i < program->child_count; ++i) {
      if (program->children[i]->kind == YL_AST_CLASS_DECL) declare(program->children[i]);
    }
    for (YLSemanticClass& record : a_.model.classes) link_base(record);
    for (YLSemanticClass& record : a_.model.classes) declare_members(record);
    for (YLSemanticClass& record : a_.model.classes) {
      if (record.base_declaration != nullptr) check_inherited_members(record);
    }
    for (size_t i = 0; i < a_.model.classes.size(); ++i) check_cycle(i);
    for (YLSemanticClass& record : a_.model.classes) add_method_routines(record);
  }

 private:
  // A rejected class gets no record, so its members, methods and property initializers are not
  // analysed under it. Imports and the fixed built-ins are the callables that can clash here,
  // since routines are declared later.
  void declare(const YLAstNode* node) {
    std::string_view name = node_text(node);
    if (a_.model.find_import(name) != nullptr || a_.model.find_callable(name) != nullptr) {
      a_.error(node, text_span(node), "YL2043",
               "class '%s' conflicts with imported or callable symbol of the same name", node_cstr(node));
      return;
    }
    if (const YLSemanticClass* earlier = a_.model.find_class(name)) {
      const YLSourceLocation& at = earlier->declaration->location;
      a_.error(node, text_span(node), "YL2021",
               "duplicate class '%s'; names are case-insensitive (previous declaration at %s:%d:%d)",
               node_cstr(node), location_source(at), at.line, at.column);
      return;
    }
    YLSemanticClass record;
    record.declaration = node;
    record.scope = a_.model.add_scope("class:" + std::string(name), a_.model.module_scope);
    // Puts THIS into the class scope itself, where methods and property initializers can find it.
    // A member named THIS is then refused as a duplicate by declare_members.
    a_.model.add_symbol(record.scope, "THIS", YL_SYMBOL_PARAMETER, YL_TYPE_OBJECT, node->location);
    a_.model.add_class(record);
  }

  void link_base(YLSemanticClass& record) {
    const YLAstNode* node = record.declaration;
    if (node->type_name == nullptr || node->type_name[0] == '\0') return;
    if (const YLSemanticClass* base = a_.model.find_class(node->type_name)) {
      // The base is recorded twice: the declaration drives check_cycle and the scope's parent
      // drives name lookup. The two have to change together. With an unknown base the scope keeps
      // the module scope as its parent.
      record.base_declaration = base->declaration;
      record.scope->parent = base->scope;
      return;
    }
    a_.error(node, text_span(node), "YL2022", "unknown base class '%s' for class '%s'", node->type_name,
             node_cstr(node));
  }

  void declare_members(YLSemanticClass& record) {
    const YLAstNode* node = record.declaration;
    for (uint64_t i = 0; i < node->child_count; ++i) {
      const YLAstNode* member = node->children[i];
      if (!is_member(member)) continue;
      // A refused member gets neither a symbol nor an entry in member_symbols_; the first one of
      // that name stays in force.
      if (record.scope->find(node_text(member)) != nullptr) {
        a_.error(member, text_span(member), "YL2023", "duplicate member '%s' in class '%s'",
                 node_cstr(member), node_cstr(node));
        continue;
      }
      bool method = member->kind == YL_AST_METHOD_DECL;
      YLSemanticSymbol* symbol =
          a_.model.add_symbol(record.scope, node_text(member), method ? YL_SYMBOL_METHOD : YL_SYMBOL_PROPERTY,
                              resolve_annotation(a_, member), member->location);
      symbol->async = method && (member->flags & YL_AST_FLAG_ASYNC) != 0;
      // Remembers which symbol a declaration produced, so the inheritance check can tell accepted
      // members from refused ones. The pointers are used after more symbols have been added, so
      // the model must keep symbols at fixed addresses.
      member_symbols_.emplace(member, symbol);
    }
  }

  // The first symbol of that name in a class scope from `scope` up its base chain, each class scope
  // visited once (a chain that runs into a cycle not yet reported ends there).
  const YLSemanticSymbol* find_inherited(YLSemanticScope* scope, std::string_view name) {
    std::vector<const YLSemanticScope*> visited;
    for (; scope != nullptr && scope != a_.model.module_scope; scope = scope->parent) {
      if (std::find(visited.begin(), visited.end(), scope) != visited.end()) break;
      visited.push_back(scope);
      if (const YLSemanticSymbol* symbol = scope->find(name)) return symbol;
    }
    return nullptr;
  }

  void check_inherited_members(YLSemanticClass& record) {
    const YLAstNode* node = record.declaration;
    // The search starts at the parent scope, so a member is not compared with its own entry in a
    // class without a base cycle. A method may replace an inherited method; any other pairing,
    // such as a property over a method, is an error.
    YLSemanticScope* base_scope = record.scope->parent;
    for (uint64_t i = 0; i < node->child_count; ++i) {
      const YLAstNode* member = node->children[i];
      if (!is_member(member)) continue;
      auto own_entry = member_symbols_.find(member);
      if (own_entry == member_symbols_.end()) continue;  // a rejected duplicate
      const YLSemanticSymbol* own = own_entry->second;
      const YLSemanticSymbol* inherited = find_inherited(base_scope, node_text(member));
      if (inherited == nullptr) continue;
      if (own->kind == YL_SYMBOL_METHOD && inherited->kind == YL_SYMBOL_METHOD) continue;  // an override
      a_.error(member, text_span(member), "YL2023", "member '%s' in class '%s' conflicts with inherited %s",
               node_cstr(member), node_cstr(node), yl_symbol_kind_name(inherited->kind));
    }
  }

  // Walks the base chain with three states: 0 not seen, 1 on this walk, 2 finished. For A based on
  // B and B based on A, starting at A, the walk meets A again in state 1 and reports it. Starting
  // later at B does nothing, as B is already 2.
  void check_cycle(size_t start) {
    std::vector<YLSemanticClass*> walked;
    YLSemanticClass* current = &a_.model.classes[start];
    while (current != nullptr && current->visit_state != 2) {
      if (current->visit_state == 1) {
        a_.error(current->declaration, text_span(current->declaration), "YL2024",
                 "cyclic class inheritance involving '%s'", node_cstr(current->declaration));
        // Cuts the cycle at the class where it was noticed, in both the declaration link and the
        // scope chain. Lookups that follow scope parents would otherwise circle forever.
        current->base_declaration = nullptr;
        current->scope->parent = a_.model.module_scope;
        break;
      }
      current->visit_state = 1;
      walked.push_back(current);
      current = current->base_declaration != nullptr
                    ? a_.model.find_class(node_text(current->base_declaration))
                    : nullptr;
    }
    // Marks the whole walk as finished, including classes that merely lead into the cycle. This
    // gives one report per cycle and keeps the total work linear in the number of classes.
    for (YLSemanticClass* record : walked) record->visit_state = 2;
  }

  // Gives each method a routine record and a scope below its class scope, so its body sees
  // members, inherited members and THIS. A method refused as a duplicate gets a record too, so its
  // body is still analysed.
  void add_method_routines(const YLSemanticClass& record) {
    const YLAstNode* node = record.declaration;
    for (uint64_t i = 0; i < node->child_count; ++i) {
      const YLAstNode* member = node->children[i];
      if (member->kind != YL_AST_METHOD_DECL) continue;
      YLSemanticRoutine routine;
      routine.declaration = member;
      routine.class_declaration = node;
      routine.scope = a_.model.add_scope(
          "method:" + std::string(node_text(node)) + "." + std::string(node_text(member)), record.scope);
      routine.return_type = resolve_annotation(a_, member);
      // A method has to return a value only if it names a result type. That differs from a
      // FUNCTION, which has to return one even without an annotation.
      routine.value_returning = member->type_name != nullptr && member->type_name[0] != '\0';
      routine.method = true;
      routine.async = (member->flags & YL_AST_FLAG_ASYNC) != 0;
      a_.model.routines.push_back(routine);
    }
  }

  Analyzer& a_;
  std::unordered_map<const YLAstNode*, const YLSemanticSymbol*> member_symbols_;
};

// Top-level FUNCTION and PROCEDURE declarations.
void declare_routines(Analyzer& a, const YLAstNode* program) {
  // Only direct children of the program are looked at. Every routine gets a scope and a record
  // here; parameters and bodies follow later, so routines can call each other regardless of source
  // order.
  for (uint64_t i = 0; i < program->child_count; ++i) {
    const YLAstNode* node = program->children[i];
    if (node->kind != YL_AST_FUNCTION_DECL && node->kind != YL_AST_PROCEDURE_DECL) continue;
    std::string_view name = node_text(node);
    bool is_function = node->kind == YL_AST_FUNCTION_DECL;
    bool async = (node->flags & YL_AST_FLAG_ASYNC) != 0;
    if (async && iequal(name, "Main")) {
      a.error(node, text_span(node), "YL2032", "application entry routine 'Main' cannot be ASYNC");
    }
    // A procedure stays VOID even when it wrongly names a result type. The type is reported but
    // not resolved, so an unknown name there does not bring a second error.
    YLTypeKind return_type = YL_TYPE_VOID;
    if (is_function) {
      return_type = resolve_annotation(a, node);
    } else if (node->type_name != nullptr && node->type_name[0] != '\0') {
      a.error(node, text_span(node), "YL2010", "PROCEDURE '%s' cannot declare a return type",
              node_cstr(node));
    }
    // Stays -1 when the name is refused. The routine is recorded all the same, so its body is
    // checked, but calls by that name reach the earlier declaration.
    int64_t callable_index = -1;
    if (const YLSemanticClass* clash = a.model.find_class(name)) {
      a.error(node, text_span(node), "YL2021", "routine '%s' conflicts with class '%s'", node_cstr(node),
              node_cstr(clash->declaration));
    } else if (const YLSemanticCallable* earlier = a.model.find_callable(name)) {
      a.error(node, text_span(node), "YL2001",
              "duplicate routine '%s'; names are case-insensitive (previous %s at %s:%d:%d)", node_cstr(node),
              yl_symbol_kind_name(earlier->kind), location_source(earlier->location), earlier->location.line,
              earlier->location.column);
    } else {
      // The argument limits of 0 and 0 are placeholders. declare_parameters replaces them before
      // any initializer or body is analysed. The index is kept, not a pointer, so it stays usable
      // while more callables are added.
      callable_index = static_cast<int64_t>(a.model.add_callable(
          name, is_function ? YL_SYMBOL_FUNCTION : YL_SYMBOL_PROCEDURE, return_type, node->location, 0, 0));
      a.model.callables[static_cast<size_t>(callable_index)].async = async;
    }
    YLSemanticRoutine routine;
    routine.declaration = node;
    routine.scope = a.model.add_scope("routine:" + std::string(name), a.model.module_scope);
    routine.callable_index = callable_index;
    routine.return_type = return_type;
    routine.value_returning = is_function;
    routine.async = async;
    a.model.routines.push_back(routine);
  }
}

// Searches from the end, so of several BLOCK children the last one counts as the body. Null means
// that the routine has no block.
const YLAstNode* last_block_child(const YLAstNode* node) {
  for (uint64_t i = node->child_count; i > 0; --i) {
    if (node->children[i - 1]->kind == YL_AST_BLOCK) return node->children[i - 1];
  }
  return nullptr;
}

const YLAstNode* header_parameters(const YLAstNode* node) {
  for (uint64_t i = 0; i < node->child_count; ++i) {
    const YLAstNode* child = node->children[i];
    // The text "HEADER" marks a parameter list written in the routine's header, as opposed to a
    // PARAMETERS or LPARAMETERS statement in the body. The comparison is case-sensitive.
    if (child->kind == YL_AST_PARAMETERS && child->text != nullptr && strcmp(child->text, "HEADER") == 0) {
      return child;
    }
  }
  return nullptr;
}

// Finds the body and the parameter list, declares the parameters in the routine's scope and
// settles how many arguments a call must pass. It needs the routine records from ClassPass and
// declare_routines.
void declare_parameters(Analyzer& a, YLSemanticRoutine& routine) {
  const YLAstNode* node = routine.declaration;
  routine.body = last_block_child(node);
  routine.header_parameters = header_parameters(node);
  const YLAstNode* body = routine.body;
  for (uint64_t i = 0; body != nullptr && i < body->child_count; ++i) {
    const YLAstNode* statement = body->children[i];
    if (statement->kind != YL_AST_PARAMETERS) continue;
    // The first statement wins and later ones are reported and ignored. A first one that is
    // misplaced, say at index 2, is reported below but still used, so its names do not show up as
    // undeclared in the body.
    if (routine.parameter_statement != nullptr) {
      a.error(statement, text_span(statement), "YL2013",
              "a routine may contain only one PARAMETERS or LPARAMETERS statement");
      continue;
    }
    routine.parameter_statement = statement;
    if (routine.header_parameters != nullptr) {
      a.error(statement, text_span(statement), "YL2014",
              "routine '%s' cannot use both header parameters and a PARAMETERS/LPARAMETERS statement",
              node_cstr(node));
    }
    if (i != 0) {
      a.error(statement, text_span(statement), "YL2013",
              "PARAMETERS or LPARAMETERS must be the first statement in routine '%s'", node_cstr(node));
    }
  }
  // When both forms are present, the header list supplies the parameters; the error for the
  // combination was given above.
  const YLAstNode* list =
      routine.header_parameters != nullptr ? routine.header_parameters : routine.parameter_statement;
  for (uint64_t i = 0; list != nullptr && i < list->child_count; ++i) {
    const YLAstNode* parameter = list->children[i];
    if (const YLSemanticSymbol* earlier = routine.scope->find(node_text(parameter))) {
      a.error(parameter, text_span(parameter), "YL2002",
              "duplicate parameter '%s'; names are case-insensitive (previous declaration at %s:%d:%d)",
              node_cstr(parameter), location_source(earlier->location), earlier->location.line,
              earlier->location.column);
      continue;
    }
    YLSemanticSymbol* symbol = a.model.add_symbol(routine.scope, node_text(parameter), YL_SYMBOL_PARAMETER,
                                                  resolve_annotation(a, parameter), parameter->location);
    // A parameter already has a value when the routine starts, so it counts as assigned before the
    // first statement.
    symbol->assigned = true;
  }
  // Counts the list as written, refused duplicates included: (a, A) declares one symbol but still
  // takes two arguments. Minimum and maximum are equal, so no parameter can be left out.
  routine.parameter_count = list != nullptr ? list->child_count : 0;
  if (routine.callable_index >= 0) {
    YLSemanticCallable& callable = a.model.callables[static_cast<size_t>(routine.callable_index)];
    callable.min_arguments = routine.parameter_count;
    callable.max_arguments = routine.parameter_count;
  }
}

// Runs after routines and argument counts are complete, because an initializer may call a routine.
// Properties without an initializer are skipped, and the declared type comes from the annotation
// cache.
void analyze_property_initializers(Analyzer& a) {
  for (YLSemanticClass& record : a.model.classes) {
    const YLAstNode* node = record.declaration;
    for (uint64_t i = 0; i < node->child_count; ++i) {
      const YLAstNode* property = node->children[i];
      if (property->kind != YL_AST_PROPERTY_DECL || property->child_count == 0) continue;
      // Sets the whole analysis context by hand, as an initializer belongs to no routine. The
      // class scope makes THIS and the other members visible, and loop depth 0 means outside any
      // loop.
      a.routine = nullptr;
      a.class_declaration = node;
      a.scope = record.scope;
      a.loop_depth = 0;
      ExprInfo value = analyze_expression(a, property->children[0]);
      YLTypeKind declared = resolve_annotation(a, property);
      if (!yl_type_is_assignable(declared, value.type)) {
        a.error(property, text_span(property), "YL2031",
                "initializer for property '%s.%s' has type %s, expected %s", node_cstr(node),
                node_cstr(property), yl_type_name(value.type), yl_type_name(declared));
      }
    }
  }
}

// Every Public node of the tree in pre-order, walked without recursion.
void declare_public_variables(Analyzer& a, const YLAstNode* program) {
  // An explicit stack takes the place of recursion, so a deeply nested tree cannot exhaust the
  // call stack. PUBLIC is found at any depth, because it declares a module-wide name wherever it
  // is written.
  std::vector<const YLAstNode*> pending{program};
  while (!pending.empty()) {
    const YLAstNode* node = pending.back();
    pending.pop_back();
    // Children are pushed last to first so that they are popped in source order: for A and B, B is
    // pushed first and A comes off first. The earlier declaration therefore wins and the later one
    // is reported.
    for (uint64_t i = node->child_count; i > 0; --i) pending.push_back(node->children[i - 1]);
    if (node->kind != YL_AST_PUBLIC) continue;
    for (uint64_t i = 0; i < node->child_count; ++i) {
      const YLAstNode* variable = node->children[i];
      // The module scope also holds imported classes and globals, so a PUBLIC variable that takes
      // the local name of one of those is reported as a duplicate too.
      if (const YLSemanticSymbol* earlier = a.model.module_scope->find(node_text(variable))) {
        a.error(variable, text_span(variable), "YL2002",
                "duplicate PUBLIC variable '%s' (previous declaration at %s:%d:%d)", node_cstr(variable),
                location_source(earlier->location), earlier->location.line, earlier->location.column);
        continue;
      }
      a.model.add_symbol(a.model.module_scope, node_text(variable), YL_SYMBOL_PUBLIC,
                         resolve_annotation(a, variable), variable->location);
    }
  }
}

// Searches the tree and not the model, so an imported function or class of that name does not
// satisfy the search.
bool has_top_level_declaration(const YLAstNode* program, uint32_t kind, std::string_view name) {
  for (uint64_t i = 0; i < program->child_count; ++i) {
    const YLAstNode* node = program->children[i];
    if (node->kind == kind && iequal(node_text(node), name)) return true;
  }
  return false;
}

// The default arm stands for classes. check_exports deals with native, built-in and global exports
// before it calls this, so those kinds must not be passed in.
uint32_t declaration_kind_for_export(uint32_t kind) {
  switch (kind) {
    case YL_MODULE_SYMBOL_FUNCTION:
      return YL_AST_FUNCTION_DECL;
    case YL_MODULE_SYMBOL_PROCEDURE:
      return YL_AST_PROCEDURE_DECL;
    default:
      return YL_AST_CLASS_DECL;
  }
}

// Reports at the ExportDecl node, whose location the export record carries.
void export_error(Analyzer& a, const YLSemanticExport& record, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void export_error(Analyzer& a, const YLSemanticExport& record, const char* format, ...) {
  // The width follows the exported name, with 1 as the minimum. The position comes from the record
  // because the export node itself is no longer at hand.
  size_t length = strlen(record.exported_name);
  va_list args;
  va_start(args, format);
  yl_diag_add_exv(a.diagnostics, YL_DIAG_ERROR, "YL2046", length > 0 ? length : 1, record.location, format,
                  args);
  va_end(args);
}

// Has to run after declare_public_variables, or every global export would fail to resolve. An
// export that does not resolve is reported and stays in the model's list.
void check_exports(Analyzer& a, const YLAstNode* program) {
  for (const YLSemanticExport& record : a.model.exports) {
    const char* kind_name = yl_module_symbol_kind_name(record.kind);
    switch (record.kind) {
      case YL_MODULE_SYMBOL_NATIVE:
      case YL_MODULE_SYMBOL_BUILTIN:
        export_error(a, record, "source modules cannot export %s binding '%s'", kind_name, record.local_name);
        break;
      case YL_MODULE_SYMBOL_GLOBAL: {
        const YLSemanticSymbol* symbol = a.model.module_scope->find(record.local_name);
        // Finding the name is not enough: an imported class also lives in the module scope, so the
        // symbol must be of kind PUBLIC as well.
        if (symbol == nullptr || symbol->kind != YL_SYMBOL_PUBLIC) {
          export_error(a, record, "export '%s' does not resolve to local PUBLIC value '%s'",
                       record.exported_name, record.local_name);
        }
        break;
      }
      default:
        if (!has_top_level_declaration(program, declaration_kind_for_export(record.kind),
                                       record.local_name)) {
          export_error(a, record, "export '%s' does not resolve to local %s '%s'", record.exported_name,
                       kind_name, record.local_name);
        }
        break;
    }
  }
}

// Comes last because a body may use any routine, class or PUBLIC variable of the program,
// including those declared further down. It points `a.routine` at elements of the list, so no
// routine may be added while it runs.
void analyze_bodies(Analyzer& a) {
  for (YLSemanticRoutine& routine : a.model.routines) {
    a.routine = &routine;
    a.class_declaration = routine.class_declaration;
    a.scope = routine.scope;
    a.loop_depth = 0;
    Flow flow = analyze_block(a, routine.body);
    // can_complete tells whether control can run past the end of the body. In a FUNCTION, or a
    // METHOD with a result type, that would mean leaving without a value. Procedures and untyped
    // methods may do so.
    if (routine.value_returning && flow.can_complete) {
      a.error(routine.declaration, text_span(routine.declaration), "YL2019",
              "not all control-flow paths in %s '%s' return a value", routine.method ? "METHOD" : "FUNCTION",
              node_cstr(routine.declaration));
    }
  }
  // Drops the pointer to the last routine and goes back to the module scope, so that nothing used
  // afterwards resolves names inside that routine.
  a.routine = nullptr;
  a.scope = a.model.module_scope;
}

}  // namespace

}  // namespace qarvi::semantic

namespace qarvi::semantic {
namespace {

// The sequence of calls is the contract between the passes: names first, then parameters, then
// everything that evaluates expressions or resolves exports. An error does not stop it, so one run
// reports problems from all passes.
YLSemanticModel* analyze_program(const YLAstNode* tree, YLDiag* diagnostics) {
  auto* model = new YLSemanticModel();
  Analyzer analyzer(*model, diagnostics);
  register_builtins(*model, false);
  if (tree == nullptr || tree->kind != YL_AST_PROGRAM) {
    yl_diag_add_ex(diagnostics, YL_DIAG_ERROR, "YL2000", 1, YLSourceLocation{"<source>", 0, 1, 1},
                   "semantic analyzer expected a Program AST");
    // With no usable tree the result is still a model, holding just the fixed built-ins, and the
    // failure shows in the diagnostics alone.
    return model;
  }
  HeaderPass(analyzer).run(tree);
  ClassPass(analyzer).run(tree);
  declare_routines(analyzer, tree);
  // Must stay behind declare_routines, since a shadowable built-in gives way only to a name that
  // is already declared, and before the expressions, which may call it.
  register_builtins(*model, true);
  for (YLSemanticRoutine& routine : model->routines) declare_parameters(analyzer, routine);
  analyze_property_initializers(analyzer);
  declare_public_variables(analyzer, tree);
  check_exports(analyzer, tree);
  analyze_bodies(analyzer);
  return model;
}

}  // namespace
}  // namespace qarvi::semantic

// Returns a newly allocated model that the caller takes over. It is not null even for a program
// full of errors, so success has to be judged from the diagnostics. Running out of memory ends the
// process with status 2.
extern "C" YLSemanticModel* yl_semantic_analyze(const YLAstNode* tree, YLDiag* diagnostics) {
  try {
    return qarvi::semantic::analyze_program(tree, diagnostics);
  } catch (const std::bad_alloc&) {
    // The toolchain's rule for memory exhaustion: end the process rather than return a partial model.
    fputs("fatal: out of memory during semantic analysis\n", stderr);
    exit(2);
  }
}
