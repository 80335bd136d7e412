/* Syntax tree of the Qarvi language: uniform nodes with a kind, a flag word, a source location, an
 * optional text, an optional type name and an ordered list of children. A node owns its text, its
 * type name and its children, so freeing the root frees the whole tree; the location's path is
 * borrowed from the token it was copied from and must outlive the tree. */
#ifndef QARVI_COMPILER_AST_H
#define QARVI_COMPILER_AST_H

#include <stdint.h>
#include <stdio.h>

#include "runtime/source_location.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Node kinds; the numbers are part of the interface. */
typedef enum YLAstKind {
  YL_AST_PROGRAM = 0,
  YL_AST_BLOCK = 1,
  YL_AST_MODULE_DECL = 2,
  YL_AST_IMPORT_DECL = 3,
  YL_AST_EXPORT_DECL = 4,
  YL_AST_FUNCTION_DECL = 5,
  YL_AST_PROCEDURE_DECL = 6,
  YL_AST_CLASS_DECL = 7,
  YL_AST_PROPERTY_DECL = 8,
  YL_AST_METHOD_DECL = 9,
  YL_AST_PARAMETERS = 10,
  YL_AST_LOCAL = 11,
  YL_AST_PRIVATE = 12,
  YL_AST_PUBLIC = 13,
  YL_AST_STATIC = 14,
  YL_AST_VAR_DECL = 15,
  YL_AST_ASSIGN = 16,
  YL_AST_RETURN = 17,
  YL_AST_PRINT = 18,
  YL_AST_EXPR_STMT = 19,
  YL_AST_IF = 20,
  YL_AST_IF_BRANCH = 21,
  YL_AST_FOR = 22,
  YL_AST_FOR_EACH = 23,
  YL_AST_WHILE = 24,
  YL_AST_DO_CASE = 25,
  YL_AST_CASE_BRANCH = 26,
  YL_AST_TRY = 27,
  YL_AST_CATCH = 28,
  YL_AST_FINALLY = 29,
  YL_AST_EXIT = 30,
  YL_AST_LOOP = 31,
  YL_AST_BINARY = 32,
  YL_AST_UNARY = 33,
  YL_AST_AWAIT = 34,
  YL_AST_LITERAL = 35,
  YL_AST_IDENTIFIER = 36,
  YL_AST_CALL = 37,
  YL_AST_GROUPING = 38,
  YL_AST_ARRAY = 39,
  YL_AST_MAP = 40,
  YL_AST_MAP_ENTRY = 41,
  YL_AST_INDEX = 42,
  YL_AST_MEMBER = 43,
  YL_AST_NEW = 44,
  YL_AST_CODE_BLOCK = 45
} YLAstKind;

/* Flag bit 0: the routine or method was declared ASYNC. */
#define YL_AST_FLAG_ASYNC 1u

typedef struct YLAstNode YLAstNode;

/* One node. text and type_name are owned NUL-terminated texts or NULL; children are owned. */
struct YLAstNode {
  uint32_t kind; /* YLAstKind */
  uint32_t flags;
  YLSourceLocation location;
  char* text;
  char* type_name;
  YLAstNode** children;
  uint64_t child_count;
  uint64_t child_capacity;
};

/* A new node of `kind` at `location` with a copy of `text` (NULL for none), flags 0, no type name
 * and no children. Memory exhaustion ends the process. */
YLAstNode* yl_ast_new(uint32_t kind, const char* text, YLSourceLocation location);

/* Replaces the type name with a copy of `type_name` (NULL clears it); a NULL node is ignored. */
void yl_ast_set_type_name(YLAstNode* node, const char* type_name);

/* Appends `child`, which the node then owns; does nothing when either is NULL. */
void yl_ast_add_child(YLAstNode* node, YLAstNode* child);

/* Frees the node and its whole subtree (without recursion, so any depth is safe); NULL is ignored. */
void yl_ast_free(YLAstNode* node);

/* The name of a node kind, or "<invalid-ast>" for any other number. */
const char* yl_ast_type_name(uint32_t kind);

/* Prints the tree in depth-first pre-order, one line per node indented by two spaces per level;
 * does nothing when either argument is NULL. */
void yl_ast_print(const YLAstNode* node, FILE* stream);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLAstNode) == 72, "YLAstNode layout");
#endif

#endif
