/* The FIND engine: runs one natural-pattern statement (FIND, ITERATE, REPLACE, SPLIT, VALIDATE), which
 * the compiler turns into a call of the internal built-in QARVIFIND with eleven arguments: the source
 * (a text, an open FILE or a file path), the selector with its count and ALTERNATE start, the unit
 * (lines, words, matches or the whole text), the condition plan (builtins/library/pattern_plan.h), the
 * flags, the LIMIT, a marker and the operation. INTO, COUNT and ITERATE stream units through the
 * selector, the condition and the LIMIT into a result; VALIDATE, REPLACE and SPLIT work on the whole
 * text (builtins/library/natural_text.h). Reached only through the regular-expression family.
 *
 * Ownership: argument values are borrowed; the result slot receives one reference for the caller. A
 * FILE source stays the caller's and open, positioned after what was read; a file named by a path is
 * opened and closed by the call. Everything else lives for the call. Errors fill the caller's
 * QarviRegexError. Runs on the calling thread only; no state between calls. */
#ifndef QARVI_BUILTINS_LIBRARY_FIND_H
#define QARVI_BUILTINS_LIBRARY_FIND_H

#include <stdbool.h>
#include <stddef.h>

#include "builtins/core/library_groups.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Runs QARVIFIND. Sets *result (when given) to NULL first; answers false and does nothing else when
 * `error` is NULL or its struct_size is below 48; otherwise clears the record and answers true with the
 * result (an ARRAY for INTO and ITERATE, an INTEGER for COUNT, a STRING for REPLACE, an ARRAY of STRINGs
 * for SPLIT, a LOGICAL for VALIDATE), or false with the record filled and *result NULL. */
bool qarvi_find_builtin_invoke(YLExecutionContext* context, const YLValue* arguments, size_t argument_count,
                               YLValue* result, QarviRegexError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
