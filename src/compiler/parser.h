/* Parser of the Qarvi language: a recursive-descent parser over the lexer's token array that builds
 * the syntax tree. It never stops at the first error: every syntax error becomes a diagnostic, the
 * parser resynchronises at the next line, and a Program node is always returned. The caller owns the
 * tree (free it with yl_ast_free); the token array and the source name must outlive the locations. */
#ifndef QARVI_COMPILER_PARSER_H
#define QARVI_COMPILER_PARSER_H

#include "compiler/ast.h"
#include "compiler/lexer.h"
#include "runtime/diagnostics.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Parses a token array made by yl_lex_source (ending with EOF) into a new Program node, never NULL.
 * Syntax errors are appended to `diagnostics` (which may be NULL); check yl_diag_has_errors before
 * analysing the tree. Nesting beyond the parser's depth limits is reported once and ends the parse
 * there, without exhausting the native stack. */
YLAstNode* yl_parse_program(const YLTokenArray* tokens, YLDiag* diagnostics);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
