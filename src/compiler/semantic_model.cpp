// Semantic model: record building, lookups, accessors and the model dump.
#include "compiler/semantic_model.h"

#include <algorithm>
#include <cinttypes>
#include <unordered_set>

#include "compiler/semantic_model_internal.h"
#include "runtime/platform.h"

namespace qarvi::semantic {

namespace {

// Stores the scopes, symbols, callables and classes that analysis registers, and reads them back
// by name, by index or as a text dump. Name matching ignores ASCII case through this one character
// mapping, either in linear scans or in maps keyed by upper-cased names; bytes outside a to z pass
// through unchanged, whatever the locale. Near-miss suggestions use the same mapping inside an
// edit distance. The C accessors accept a null model and copy records out, while the dump walks
// the model section by section and shares one scope printer.
char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Levenshtein distance, comparing characters ignoring ASCII case.
size_t edit_distance(std::string_view a, std::string_view b) {
  // One row replaces the full table: after pass i, row[j] is the distance between the first i
  // characters of a and the first j of b. It starts as 0, 1, 2 and so on, the cost of inserting j
  // characters into an empty prefix.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The old row[0] is saved before it is overwritten, because the first substitution of this
    // pass extends it. For "IF" against "OF" the row goes 0 1 2, then 1 1 2, then 2 2 1, giving
    // distance 1.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Read before row[j] is replaced: it is the deletion source now and becomes the diagonal of
      // the next column.
      size_t above = row[j];
      size_t substitution = diagonal + (ascii_upper(a[i - 1]) == ascii_upper(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Longer names tolerate more typing mistakes.
size_t allowed_distance(std::string_view a, std::string_view b) {
  // The longer name sets the limit, so the order of arguments does not matter. Swapped
  // neighbouring letters cost two edits: "PRITN" still reaches "PRINT" (length 5, limit 2), but
  // "FRO" does not reach "FOR" (length 3, limit 1).
  size_t longer = std::max(a.size(), b.size());
  if (longer <= 4) return 1;
  if (longer <= 8) return 2;
  return 3;
}

// Keeps the first candidate of smallest distance.
class SuggestionPicker {
 public:
  explicit SuggestionPicker(std::string_view name) : name_(name) {}
  void offer(std::string_view candidate) {
    size_t distance = edit_distance(name_, candidate);
    if (distance > allowed_distance(name_, candidate)) return;
    // The strict comparison makes ties go to the earlier candidate, so the order of the offers is
    // part of the result. While best_ is empty, best_distance_ means nothing and must not be
    // compared.
    if (!best_ || distance < best_distance_) {
      best_ = std::string(candidate);
      best_distance_ = distance;
    }
  }
  std::optional<std::string> result() const { return best_; }

 private:
  // A view, not a copy: the caller's text has to outlive the picker.
  std::string_view name_;
  std::optional<std::string> best_;
  size_t best_distance_ = 0;
};

}  // namespace

// Produces the keys of callable_index and class_index; a lookup with a name that has not gone
// through here would miss entries.
std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = ascii_upper(c);
  return result;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

YLSemanticSymbol* lookup_symbol(YLSemanticScope* scope, std::string_view name) {
  // Walks from the innermost scope outwards and stops at the first hit, so an inner symbol hides
  // an outer one of the same name.
  for (; scope != nullptr; scope = scope->parent) {
    if (YLSemanticSymbol* symbol = scope->find(name)) return symbol;
  }
  return nullptr;
}

std::optional<std::string> suggest_symbol(YLSemanticScope* scope, std::string_view name) {
  SuggestionPicker picker(name);
  // Inner scopes are offered first, so of two equally close names the one nearer to the starting
  // scope wins.
  for (; scope != nullptr; scope = scope->parent) {
    for (const YLSemanticSymbol& symbol : scope->symbols) picker.offer(symbol.name);
  }
  return picker.result();
}

std::optional<std::string> suggest_callable(const YLSemanticModel& model, std::string_view name) {
  SuggestionPicker picker(name);
  for (const YLSemanticCallable& callable : model.callables) picker.offer(callable.name);
  return picker.result();
}

}  // namespace qarvi::semantic

using qarvi::semantic::iequal;
using qarvi::semantic::node_cstr;
using qarvi::semantic::node_text;
using qarvi::semantic::upper;

YLSemanticSymbol* YLSemanticScope::find(std::string_view name) {
  // Declaration order decides between duplicates: the earliest symbol is returned and later ones
  // of that name stay hidden.
  for (YLSemanticSymbol& symbol : symbols) {
    if (iequal(symbol.name, name)) return &symbol;
  }
  return nullptr;
}

YLSemanticModel::YLSemanticModel() {
  // Made before anything else so that the module scope is the first entry of the list and every
  // lookup chain can end in it.
  module_scope = add_scope("global-values", nullptr);
}

YLSemanticScope* YLSemanticModel::add_scope(std::string name, YLSemanticScope* parent) {
  auto scope = std::make_unique<YLSemanticScope>();
  scope->name = std::move(name);
  scope->parent = parent;
  // The list holds owning pointers, so its growth moves those and not the scopes; the returned
  // pointer and all parent links stay valid for the model's life.
  scopes.push_back(std::move(scope));
  return scopes.back().get();
}

YLSemanticSymbol* YLSemanticModel::add_symbol(YLSemanticScope* scope, std::string_view name, uint32_t kind,
                                              YLTypeKind type, YLSourceLocation location) {
  // No check for an existing symbol of that name is made here; a caller that wants unique names
  // has to call find on the scope first.
  YLSemanticSymbol& symbol = scope->symbols.emplace_back();
  symbol.name = std::string(name);
  symbol.upper_name = upper(name);
  symbol.kind = kind;
  symbol.type = type;
  symbol.location = location;
  return &symbol;
}

size_t YLSemanticModel::add_callable(std::string_view name, uint32_t kind, YLTypeKind result_type,
                                     YLSourceLocation location, uint64_t min_arguments,
                                     uint64_t max_arguments) {
  YLSemanticCallable& callable = callables.emplace_back();
  callable.name = std::string(name);
  callable.upper_name = upper(name);
  callable.kind = kind;
  callable.result_type = result_type;
  callable.location = location;
  callable.min_arguments = min_arguments;
  callable.max_arguments = max_arguments;
  size_t index = callables.size() - 1;
  // emplace leaves an existing key alone, so a second callable of the same name is still appended
  // and dumped but find_callable keeps returning the first. The returned index is that of the new
  // record, not of the one found by name.
  callable_index.emplace(callable.upper_name, index);
  return index;
}

YLSemanticCallable* YLSemanticModel::find_callable(std::string_view name) {
  auto found = callable_index.find(upper(name));
  return found == callable_index.end() ? nullptr : &callables[found->second];
}

void YLSemanticModel::add_class(const YLSemanticClass& record) {
  // Classes live in a vector, so this append may move them all: a pointer from find_class must not
  // be kept across it. The map stores positions, which stay right because records are only
  // appended.
  classes.push_back(record);
  class_index.emplace(upper(node_text(record.declaration)), classes.size() - 1);
}

YLSemanticClass* YLSemanticModel::find_class(std::string_view name) {
  auto found = class_index.find(upper(name));
  return found == class_index.end() ? nullptr : &classes[found->second];
}

const YLSemanticImport* YLSemanticModel::find_import(std::string_view local_name) const {
  for (const YLSemanticImport& record : imports) {
    if (iequal(record.local_name, local_name)) return &record;
  }
  return nullptr;
}

const char* YLSemanticModel::keep_text(std::string_view text) {
  // The deque never relocates its strings when it grows at the end, which matters even for short
  // ones, whose characters may sit inside the string object itself.
  return texts.emplace_back(text).c_str();
}

extern "C" {

const char* yl_semantic_module_name(const YLSemanticModel* model) {
  return model != nullptr && model->module_name ? model->module_name->c_str() : nullptr;
}

const char* yl_semantic_module_version(const YLSemanticModel* model) {
  return model != nullptr && model->module_version ? model->module_version->c_str() : nullptr;
}

size_t yl_semantic_import_count(const YLSemanticModel* model) {
  return model != nullptr ? model->imports.size() : 0;
}

bool yl_semantic_import_at(const YLSemanticModel* model, size_t index, YLSemanticImport* out) {
  if (model == nullptr || out == nullptr || index >= model->imports.size()) return false;
  *out = model->imports[index];
  return true;
}

bool yl_semantic_find_import(const YLSemanticModel* model, const char* local_name, YLSemanticImport* out,
                             size_t* index) {
  if (model == nullptr || local_name == nullptr) return false;
  const YLSemanticImport* found = model->find_import(local_name);
  if (found == nullptr) return false;
  if (out != nullptr) *out = *found;
  // The match points into the imports vector, so its distance from the start of the array is its
  // index.
  if (index != nullptr) *index = static_cast<size_t>(found - model->imports.data());
  return true;
}

size_t yl_semantic_export_count(const YLSemanticModel* model) {
  return model != nullptr ? model->exports.size() : 0;
}

bool yl_semantic_export_at(const YLSemanticModel* model, size_t index, YLSemanticExport* out) {
  if (model == nullptr || out == nullptr || index >= model->exports.size()) return false;
  *out = model->exports[index];
  return true;
}

void yl_semantic_model_free(YLSemanticModel* model) {
  // Deleting a null pointer does nothing, so no check is needed.
  delete model;
}

const char* yl_symbol_kind_name(uint32_t kind) {
  // Indexed directly by YLSymbolKind, so the order must follow the enum's numbers; a new kind
  // needs its name at the matching place or it prints as "symbol".
  static constexpr const char* kNames[] = {"function", "procedure", "parameter",  "local",   "private",
                                           "public",   "static",    "catch",      "builtin", "class",
                                           "property", "method",    "block-param"};
  return kind < sizeof(kNames) / sizeof(kNames[0]) ? kNames[kind] : "symbol";
}

const char* yl_module_symbol_kind_name(uint32_t kind) {
  static constexpr const char* kNames[] = {"FUNCTION", "PROCEDURE", "CLASS", "GLOBAL", "NATIVE", "BUILTIN"};
  // These kinds count from 1, so kind 1 reads entry 0 and kind 6 entry 5; 0 and 7 get the
  // fallback.
  return kind >= 1 && kind <= 6 ? kNames[kind - 1] : "<invalid-module-symbol>";
}

}  // extern "C"

namespace {

const char* yes_no(bool flag) {
  return flag ? "yes" : "no";
}

const char* source_or_default(const YLSourceLocation& location) {
  return location.path != nullptr ? location.path : "<source>";
}

void print_scope(const YLSemanticScope& scope, const char* prefix, FILE* stream) {
  fprintf(stream, "%sScope %s\n", prefix, scope.name.c_str());
  if (scope.symbols.empty()) {
    fprintf(stream, "%s  (empty)\n", prefix);
    return;
  }
  for (const YLSemanticSymbol& symbol : scope.symbols) {
    // The widths are minimums: a longer name pushes the later columns to the right and is not cut.
    fprintf(stream, "%s  %-9s %-20s : %-10s  used=%s assigned=%s  @%s:%d:%d\n", prefix,
            yl_symbol_kind_name(symbol.kind), symbol.name.c_str(), yl_type_name(symbol.type),
            yes_no(symbol.used), yes_no(symbol.assigned), source_or_default(symbol.location),
            symbol.location.line, symbol.location.column);
  }
}

void print_header(const YLSemanticModel& model, FILE* stream) {
  fprintf(stream, "Qarvi semantic model %s\n", "1.1.0");
  fprintf(stream, "Host: %s %s (%s)\n\n", yl_platform_os_name(), yl_platform_arch_name(),
          yl_platform_compiler_name());
  fprintf(stream, "Module: %s %s\n", model.module_name ? model.module_name->c_str() : "<implicit>",
          model.module_version ? model.module_version->c_str() : "0.0.0");
  fprintf(stream, "Imports: %zu\n", model.imports.size());
  for (const YLSemanticImport& record : model.imports) {
    // An empty version constraint prints as "*". The first character is read without a null check,
    // so the constraint must be a string, if only an empty one.
    fprintf(stream, "  %s %s <- %s::%s %s%s\n", yl_module_symbol_kind_name(record.kind), record.local_name,
            record.module_name, record.symbol,
            record.version_constraint[0] != '\0' ? record.version_constraint : "*",
            record.optional ? " OPTIONAL" : "");
  }
  fprintf(stream, "Exports: %zu\n", model.exports.size());
  for (const YLSemanticExport& record : model.exports) {
    fprintf(stream, "  %s %s -> %s\n", yl_module_symbol_kind_name(record.kind), record.local_name,
            record.exported_name);
  }
}

void print_callables(const YLSemanticModel& model, FILE* stream) {
  fprintf(stream, "\nCallables\n");
  for (const YLSemanticCallable& callable : model.callables) {
    fprintf(stream, "  %-9s %-20s (", yl_symbol_kind_name(callable.kind), callable.name.c_str());
    // Equal bounds print as one number and an unbounded maximum as a star: 2 and 2 give "2", 1 and
    // UINT64_MAX give "1..*", 1 and 3 give "1..3".
    if (callable.min_arguments == callable.max_arguments) {
      fprintf(stream, "%" PRIu64, callable.min_arguments);
    } else if (callable.max_arguments == UINT64_MAX) {
      fprintf(stream, "%" PRIu64 "..*", callable.min_arguments);
    } else {
      fprintf(stream, "%" PRIu64 "..%" PRIu64, callable.min_arguments, callable.max_arguments);
    }
    fprintf(stream, ") -> %-10s used=%s async=%s", yl_type_name(callable.result_type), yes_no(callable.used),
            yes_no(callable.async));
    // Builtins are printed without a source position.
    if (callable.kind != YL_SYMBOL_BUILTIN) {
      fprintf(stream, " @%s:%d:%d", source_or_default(callable.location), callable.location.line,
              callable.location.column);
    }
    fputc('\n', stream);
  }
}

void print_classes(const YLSemanticModel& model, FILE* stream) {
  fprintf(stream, "\nClasses\n");
  if (model.classes.empty()) fprintf(stream, "  (none)\n");
  for (const YLSemanticClass& record : model.classes) {
    fprintf(stream, "  CLASS %s", node_cstr(record.declaration));
    if (record.base_declaration != nullptr) fprintf(stream, " AS %s", node_cstr(record.base_declaration));
    fputc('\n', stream);
    print_scope(*record.scope, "    ", stream);
  }
}

const char* routine_kind_word(const YLSemanticRoutine& routine) {
  // Tested first, so a method is shown as METHOD whether or not it returns a value.
  if (routine.method) return "METHOD";
  return routine.value_returning ? "FUNCTION" : "PROCEDURE";
}

void print_routines(const YLSemanticModel& model, FILE* stream) {
  fprintf(stream, "\nRoutines\n");
  for (const YLSemanticRoutine& routine : model.routines) {
    // The class is read only for methods; for other routines both the name and the dot are empty,
    // giving "NAME" in place of "CLASS.NAME".
    const char* class_name = routine.method ? node_cstr(routine.class_declaration) : "";
    fprintf(stream, "  %s%s %s%s%s(%" PRIu64 ") -> %s\n", routine.async ? "ASYNC " : "",
            routine_kind_word(routine), class_name, routine.method ? "." : "", node_cstr(routine.declaration),
            routine.parameter_count, yl_type_name(routine.return_type));
    print_scope(*routine.scope, "    ", stream);
  }
}

void print_nested_scopes(const YLSemanticModel& model, FILE* stream) {
  // Counts one scope per routine plus the module scope; with two routines, three scopes end here
  // without a heading and a fourth prints the section.
  if (model.scopes.size() <= model.routines.size() + 1) return;
  fprintf(stream, "\nNested scopes\n");
  // Scopes are told apart by address, as their names need not be unique. Only the module scope and
  // the routines' own scopes are left out below.
  std::unordered_set<const YLSemanticScope*> routine_scopes;
  for (const YLSemanticRoutine& routine : model.routines) routine_scopes.insert(routine.scope);
  for (const auto& scope : model.scopes) {
    if (scope.get() != model.module_scope && routine_scopes.count(scope.get()) == 0)
      print_scope(*scope, "  ", stream);
  }
}

}  // namespace

extern "C" void yl_semantic_model_print(const YLSemanticModel* model, FILE* stream) {
  if (model == nullptr || stream == nullptr) return;
  print_header(*model, stream);
  print_callables(*model, stream);
  fputc('\n', stream);
  // The empty prefix puts the module scope at the left margin, while class and routine scopes are
  // indented under their headings.
  print_scope(*model->module_scope, "", stream);
  print_classes(*model, stream);
  print_routines(*model, stream);
  print_nested_scopes(*model, stream);
}
