/* Semantic model: what semantic analysis learns of one source file (the module header, its imports and
 * exports, every callable name, every scope with its symbols, the classes and the routines), read
 * through the accessors below and printed by the model dump.
 *
 * Ownership: a model is made by yl_semantic_analyze (compiler/semantic.h) and freed by its caller with
 * yl_semantic_model_free. Every text an accessor hands out, also inside copied import and export
 * records, is owned by the model and stays valid until it is freed. The model refers to syntax-tree
 * nodes and to the tree's source names, so the tree must outlive it. */
#ifndef QARVI_COMPILER_SEMANTIC_MODEL_H
#define QARVI_COMPILER_SEMANTIC_MODEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "program/bytecode.h" /* YLModuleSymbolKind */
#include "runtime/source_location.h"

/* Declared outside the export marks: its C++ members are not part of the interface. */
typedef struct YLSemanticModel YLSemanticModel;

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Kinds of the symbols and callables of a model; the numbers appear in no file, only in the dump. */
typedef enum YLSymbolKind {
  YL_SYMBOL_FUNCTION = 0,
  YL_SYMBOL_PROCEDURE = 1,
  YL_SYMBOL_PARAMETER = 2,
  YL_SYMBOL_LOCAL = 3,
  YL_SYMBOL_PRIVATE = 4,
  YL_SYMBOL_PUBLIC = 5,
  YL_SYMBOL_STATIC = 6,
  YL_SYMBOL_CATCH = 7,
  YL_SYMBOL_BUILTIN = 8,
  YL_SYMBOL_CLASS = 9,
  YL_SYMBOL_PROPERTY = 10,
  YL_SYMBOL_METHOD = 11,
  YL_SYMBOL_BLOCK_PARAM = 12
} YLSymbolKind;

/* One IMPORT declaration. */
typedef struct YLSemanticImport {
  const char* module_name;        /* dotted name, or the unquoted string of the declaration */
  const char* version_constraint; /* "" when the declaration has none */
  const char* symbol;             /* the imported symbol */
  const char* local_name;         /* the AS alias, else the symbol */
  uint32_t kind;                  /* YLModuleSymbolKind */
  uint8_t optional;               /* 1 for IMPORT OPTIONAL */
  YLSourceLocation location;      /* the ImportDecl node */
} YLSemanticImport;

/* One EXPORT declaration. */
typedef struct YLSemanticExport {
  const char* exported_name; /* the AS alias, else the local name */
  const char* local_name;    /* the module's own symbol */
  uint32_t kind;             /* YLModuleSymbolKind */
  YLSourceLocation location; /* the ExportDecl node */
} YLSemanticExport;

/* The declared module name ("" for a MODULE declaration without a usable name); NULL without a model or
 * without an accepted MODULE declaration. */
const char* yl_semantic_module_name(const YLSemanticModel* model);

/* The declared module version ("0.0.0" when the declaration has none); NULL when there is no model or
 * no accepted MODULE declaration. */
const char* yl_semantic_module_version(const YLSemanticModel* model);

/* The number of accepted imports; 0 without a model. */
size_t yl_semantic_import_count(const YLSemanticModel* model);

/* Copies import number `index` (from 0) into *out and answers true; false, leaving *out unchanged, when
 * the model or out is NULL or the index is not below the count. */
bool yl_semantic_import_at(const YLSemanticModel* model, size_t index, YLSemanticImport* out);

/* Finds the first import whose local name equals `local_name` ignoring ASCII case; copies it into *out
 * and its index into *index when those are given. False for a NULL model or name or when none matches. */
bool yl_semantic_find_import(const YLSemanticModel* model, const char* local_name, YLSemanticImport* out,
                             size_t* index);

/* The number of accepted exports; 0 without a model. */
size_t yl_semantic_export_count(const YLSemanticModel* model);

/* As yl_semantic_import_at, for exports. */
bool yl_semantic_export_at(const YLSemanticModel* model, size_t index, YLSemanticExport* out);

/* Frees the model and everything it owns (not the syntax-tree nodes it refers to); NULL is ignored. */
void yl_semantic_model_free(YLSemanticModel* model);

/* The lower-case name of a symbol kind ("function" ... "block-param"); "symbol" for any other number. */
const char* yl_symbol_kind_name(uint32_t kind);

/* "FUNCTION", "PROCEDURE", "CLASS", "GLOBAL", "NATIVE" or "BUILTIN" for the kinds 1 to 6;
 * "<invalid-module-symbol>" otherwise. */
const char* yl_module_symbol_kind_name(uint32_t kind);

/* Writes the model dump (header, imports, exports, callables, scopes, classes, routines) to `stream`;
 * does nothing when either argument is NULL. */
void yl_semantic_model_print(const YLSemanticModel* model, FILE* stream);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLSemanticImport) == 64, "YLSemanticImport layout");
static_assert(sizeof(YLSemanticExport) == 48, "YLSemanticExport layout");
#endif

#endif
