/* Slot binding: tests the event bindings of a form against the source text of its slots module. The text
 * goes through the compiler front end (lexer, parser, semantic analysis); its declared module must be the
 * form's slots module, and each binding that targets it must name an exported FUNCTION or PROCEDURE
 * taking exactly (sender, event, form). A bound binding records its routine kind and parameter count,
 * which the compiled resource carries and the form event dispatcher relies on; a successful run marks
 * the form's slots bound, which compiling it into a resource requires.
 *
 * Ownership: the caller keeps the form and the text; binding copies what it compiles and frees every
 * front-end result before it returns. Binding changes the form, so a form is bound by one thread at a
 * time; separate forms may be bound on separate threads. */
#ifndef QARVI_FORMS_SLOT_BINDING_H
#define QARVI_FORMS_SLOT_BINDING_H

#include <stdbool.h>
#include <stddef.h>

#include "compiler/ast.h"
#include "forms/form_common.h"
#include "forms/form_source.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Binds every event binding of `form` against the `length` bytes of `text` (no NUL needed) named
 * `origin` for the lexer ("<slots>" when NULL). Each run recomputes every binding from scratch. A required
 * binding to another module than the one the text declares fails; an optional one stays unresolved. On
 * failure the form is left unbound (but valid) and `error` says why. */
bool yl_form_bind_slots_memory(YLForm* form, const char* origin, const char* text, size_t length,
                               YLFormError* error);
/* Reads the slots source at `path` with the bounded file read under the default limits and binds it
 * with the path as origin. */
bool yl_form_bind_slots_file(YLForm* form, const char* path, YLFormError* error);

/* The first top-level FUNCTION or PROCEDURE declaration of the Program `tree` whose name equals `name`
 * ASCII case-insensitively, or NULL. */
const YLAstNode* yl_form_find_routine_declaration(const YLAstNode* tree, const char* name);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
