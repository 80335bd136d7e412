/* IR lowering: turns the Program syntax tree of one source text and its semantic model into one
 * canonical IR module (every declaration a function or class, every statement and expression
 * instructions in basic blocks, every variable a slot, every code block a closure function with its
 * captured variables).
 *
 * Ownership: the tree, the model and the diagnostics list are borrowed for the call; the returned
 * module belongs to the caller (yl_ir_module_free). The module is not verified here: run yl_ir_verify
 * before encoding or executing it. Lowering errors ("YLI4002" to "YLI4014", "YLI4018") are appended to
 * the list; their locations borrow the tree's source names. */
#ifndef QARVI_COMPILER_LOWERING_H
#define QARVI_COMPILER_LOWERING_H

#include "compiler/ast.h"
#include "compiler/semantic_model.h"
#include "program/ir.h"
#include "runtime/diagnostics.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Lowers `program` (a Program node that parsed and analysed without errors) with its semantic model
 * `model` (may be NULL: no imports) into a new IR module of format 1 named after the Program node's
 * source ("<source>" when none), whose import count is the model's. Returns NULL without a diagnostic
 * when `program` is not a Program node or `diagnostics` is NULL, and NULL when the list holds any
 * error after lowering (everything built is freed then). Lowering goes on after each error so that
 * one call reports every problem it finds. Memory exhaustion ends the process (status 2). */
YLIrModule* yl_ir_lower_program(const YLAstNode* program, const YLSemanticModel* model, YLDiag* diagnostics);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
