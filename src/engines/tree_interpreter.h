/* The tree interpreter: runs the Program syntax tree of one source text directly, without a semantic
 * model, IR or bytecode, under the step and call-depth limits and with the built-in routines, run-time
 * errors and typed cells the other engines use. Every evaluation ends in a completion: normal with its
 * value, a RETURN, EXIT or LOOP on its way to the statement that takes it, or an error with its ERROR
 * value. An ASYNC routine runs to completion at its call, on the calling thread, and hands back a TASK
 * that is already complete; AWAIT gives that TASK's outcome.
 *
 * However deep the program's calls or the tree's nesting go, the interpreter's depth on the native stack
 * stays bounded: evaluations live in coroutine frames on the heap, plain recursion serves only parts of
 * the tree of a bounded height that run no program code, and the one open-ended native nesting, a code
 * block that a built-in routine (EVAL) calls, is checked against the thread's stack.
 *
 * Ownership: the tree and the options are borrowed for the run and never changed. OBJECT and CODEBLOCK
 * values made by a run point into the tree, which must outlive them. The result owns one reference to
 * its value (yl_interpret_result_free). A run uses the calling thread only and keeps nothing afterwards
 * but what the program left in the runtime. Metadata returned by the two builders below holds one
 * reference for the caller. */
#ifndef QARVI_ENGINES_TREE_INTERPRETER_H
#define QARVI_ENGINES_TREE_INTERPRETER_H

#include <stddef.h>
#include <stdint.h>

#include "compiler/ast.h"
#include "engines/engine_options.h"
#include "runtime/metadata.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Kinds of a completion. */
enum {
  YL_INTERPRETER_COMPLETION_NORMAL = 0, /* the value is the result (NULL for statements) */
  YL_INTERPRETER_COMPLETION_RETURN = 1, /* the returned value */
  YL_INTERPRETER_COMPLETION_EXIT = 2,
  YL_INTERPRETER_COMPLETION_LOOP = 3,
  YL_INTERPRETER_COMPLETION_ERROR = 4 /* the value is an ERROR value */
};

/* How one evaluation ended; the record owns one reference to its value. */
typedef struct YLInterpreterCompletion {
  int32_t kind; /* YL_INTERPRETER_COMPLETION_* */
  uint32_t reserved;
  YLValue value;
} YLInterpreterCompletion;

/* Runs the options' entry routine of `program` (options NULL: every default). With an execution context
 * in the options this is yl_interpret_program_in_context; otherwise a fresh context on the options'
 * runtime (the default runtime when none) lives for the run. Every failure is a result with success
 * false, the ERROR value and exit code 1. */
YLInterpreterResult yl_interpret_program(const YLAstNode* program, const YLInterpreterOptions* options);

/* The same inside `context`: entered for the run unless it is the calling thread's current context. */
YLInterpreterResult yl_interpret_program_in_context(YLExecutionContext* context, const YLAstNode* program,
                                                    const YLInterpreterOptions* options);

/* New class metadata for a ClassDecl of `program` (may be NULL: no base classes are looked up) in the
 * resolved runtime: the inherited properties and methods first (a method of the class replaces the
 * inherited one of its name), then the class's own. NULL for any other node, a failed creation, and a
 * base chain that is cyclic or longer than 1025 classes. */
YLClassMetadata* yl_class_metadata_from_ast(YLRuntime* runtime, const YLAstNode* program,
                                            const YLAstNode* class_node);

/* New callable metadata for a CodeBlock node with at least one child: name "<codeblock>", return type
 * "ANY", the node's position, its parameter names and the given capture names. NULL otherwise. */
YLCallableMetadata* yl_callable_metadata_from_codeblock_ast(YLRuntime* runtime, const YLAstNode* codeblock,
                                                            const char* const* capture_names,
                                                            size_t capture_count);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLInterpreterCompletion) == 24, "YLInterpreterCompletion layout");
#endif

#endif
