/* The managed widget-variable block of a slots module source: one "PUBLIC <id> AS <type>" line for every
 * control of a set of forms that has an automatic widget variable, between marker comments, always at
 * the end of the source. The rewrite leaves every other line alone, is a fixed point on its own output,
 * and refuses to hand back a source that does not compile.
 *
 *   && <QARVI-AUTO-WIDGET-VARIABLES-BEGIN>
 *   && Generated from .qform input controls. Do not edit this block.
 *   PUBLIC agree AS LOGICAL
 *   && <QARVI-AUTO-WIDGET-VARIABLES-END>
 *
 * Blocks between the older YLANG markers are read and written back with the current ones.
 *
 * Ownership: the caller keeps the forms and the source; the new text and any message are the caller's,
 * freed with free(). No shared state: any thread may rewrite its own source. */
#ifndef QARVI_FORMS_WIDGET_VARIABLES_H
#define QARVI_FORMS_WIDGET_VARIABLES_H

#include <stdbool.h>
#include <stddef.h>

#include "forms/form_source.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_FORM_VARIABLES_BEGIN_MARKER "&& <QARVI-AUTO-WIDGET-VARIABLES-BEGIN>"
#define YL_FORM_VARIABLES_END_MARKER "&& <QARVI-AUTO-WIDGET-VARIABLES-END>"
#define YL_FORM_VARIABLES_HEADER "&& Generated from .qform input controls. Do not edit this block."
#define YL_FORM_VARIABLES_LEGACY_BEGIN_MARKER "&& <YLANG-AUTO-WIDGET-VARIABLES-BEGIN>"
#define YL_FORM_VARIABLES_LEGACY_END_MARKER "&& <YLANG-AUTO-WIDGET-VARIABLES-END>"

/* Rewrites the block of the slots `source` (`source_length` bytes, no NUL needed) from the controls of
 * the `form_count` forms (NULL entries skipped), sorted by id. On success stores the new NUL-terminated
 * text, its length and whether it differs from the source. On failure returns false with *out_text NULL
 * and a message in *out_message. Every given out argument is reset first (a message there is freed). */
bool yl_form_variables_update_source(const YLForm* const* forms, size_t form_count, const char* source,
                                     size_t source_length, char** out_text, size_t* out_length,
                                     bool* out_changed, char** out_message);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
