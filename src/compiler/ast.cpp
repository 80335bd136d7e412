// Syntax tree nodes: creation, children, printing and freeing. Walks use an explicit stack, so a
// deep tree never exhausts the native stack.
#include "compiler/ast.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "runtime/platform.h"

namespace {

constexpr uint64_t kFirstChildCapacity = 4;

constexpr const char* kKindNames[] = {
    "Program",   "Block",        "ModuleDecl", "ImportDecl", "ExportDecl", "FunctionDecl", "ProcedureDecl",
    "ClassDecl", "PropertyDecl", "MethodDecl", "Parameters", "Local",      "Private",      "Public",
    "Static",    "VarDecl",      "Assign",     "Return",     "Print",      "ExprStmt",     "If",
    "IfBranch",  "For",          "ForEach",    "While",      "DoCase",     "CaseBranch",   "Try",
    "Catch",     "Finally",      "Exit",       "Loop",       "Binary",     "Unary",        "Await",
    "Literal",   "Identifier",   "Call",       "Grouping",   "Array",      "Map",          "MapEntry",
    "Index",     "Member",       "New",        "CodeBlock",
};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == YL_AST_CODE_BLOCK + 1, "syntax tree kind names");

void print_line(const YLAstNode* node, size_t depth, FILE* stream) {
  for (size_t i = 0; i < depth; ++i) fputs("  ", stream);
  fputs(yl_ast_type_name(node->kind), stream);
  if (node->flags & YL_AST_FLAG_ASYNC) fputs(" [async]", stream);
  if (node->text != nullptr && node->text[0] != '\0') fprintf(stream, " %s", node->text);
  if (node->type_name != nullptr && node->type_name[0] != '\0') fprintf(stream, " AS %s", node->type_name);
  fprintf(stream, "  @%d:%d\n", node->location.line, node->location.column);
}

}  // namespace

extern "C" YLAstNode* yl_ast_new(uint32_t kind, const char* text, YLSourceLocation location) {
  YLAstNode* node = static_cast<YLAstNode*>(yl_xcalloc(1, sizeof(YLAstNode)));
  node->kind = kind;
  node->location = location;
  node->text = text != nullptr ? yl_xstrdup(text) : nullptr;
  return node;
}

extern "C" void yl_ast_set_type_name(YLAstNode* node, const char* type_name) {
  if (node == nullptr) return;
  char* copy = type_name != nullptr ? yl_xstrdup(type_name) : nullptr;
  free(node->type_name);
  node->type_name = copy;
}

extern "C" void yl_ast_add_child(YLAstNode* node, YLAstNode* child) {
  if (node == nullptr || child == nullptr) return;
  if (node->child_count == node->child_capacity) {
    uint64_t capacity = node->child_capacity == 0 ? kFirstChildCapacity : node->child_capacity * 2;
    node->children = static_cast<YLAstNode**>(yl_xrealloc(node->children, capacity * sizeof(YLAstNode*)));
    node->child_capacity = capacity;
  }
  node->children[node->child_count++] = child;
}

// Frees the tree through an intrusive stack: a node waiting to be freed has already lost its text,
// so its text field links it to the next waiting node. No memory is allocated while freeing, and
// any depth or width is safe.
extern "C" void yl_ast_free(YLAstNode* node) {
  if (node == nullptr) return;
  YLAstNode* pending = nullptr;
  auto push = [&pending](YLAstNode* waiting) {
    free(waiting->text);
    free(waiting->type_name);
    waiting->text = reinterpret_cast<char*>(pending);
    pending = waiting;
  };
  push(node);
  while (pending != nullptr) {
    YLAstNode* current = pending;
    pending = reinterpret_cast<YLAstNode*>(current->text);
    for (uint64_t i = 0; i < current->child_count; ++i) {
      if (current->children[i] != nullptr) push(current->children[i]);
    }
    free(current->children);
    free(current);
  }
}

extern "C" const char* yl_ast_type_name(uint32_t kind) {
  return kind <= YL_AST_CODE_BLOCK ? kKindNames[kind] : "<invalid-ast>";
}

extern "C" void yl_ast_print(const YLAstNode* node, FILE* stream) {
  if (node == nullptr || stream == nullptr) return;
  std::vector<std::pair<const YLAstNode*, size_t>> pending{{node, 0}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
    pending.pop_back();
    print_line(current, depth, stream);
    // Pushed in reverse so the first child is printed first.
    for (uint64_t i = current->child_count; i > 0; --i) {
      if (current->children[i - 1] != nullptr) pending.emplace_back(current->children[i - 1], depth + 1);
    }
  }
}
