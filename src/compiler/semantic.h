/* Semantic analysis: checks one parsed source file against the language's static rules (declarations,
 * imports and exports, classes, names, control flow, static types, calls) and builds its semantic model.
 *
 * Ownership: the caller owns the tree, the diagnostics list and the returned model; the model points
 * into the tree, which must outlive it. Analysis never changes the tree. */
#ifndef QARVI_COMPILER_SEMANTIC_H
#define QARVI_COMPILER_SEMANTIC_H

#include "compiler/ast.h"
#include "compiler/semantic_model.h"
#include "runtime/diagnostics.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Analyses the Program tree `tree` (a tree free of lexical and syntax errors) and returns its new model,
 * never NULL, also after errors; free it with yl_semantic_model_free. Errors and warnings are appended
 * to `diagnostics` (which may be NULL). A missing tree or a root that is not a Program reports YL2000
 * and gives a model holding only the built-in callables. */
YLSemanticModel* yl_semantic_analyze(const YLAstNode* tree, YLDiag* diagnostics);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
