/* Form compilation: one form source and the source of its slots module into a compiled form resource in
 * one call. Loads the form, binds its event slots against the slots module, encodes the bound form and
 * either writes the resource file or opens the encoded image through the strict decoder, so a compiled
 * resource is checked exactly as one read from a file. The chain stops at its first failing step, whose
 * error the record then holds unchanged.
 *
 * Ownership: nothing survives a call but the written file or the returned resource, which the caller
 * closes with yl_form_resource_close. No shared state: separate calls may run on separate threads. */
#ifndef QARVI_FORMS_FORM_COMPILE_H
#define QARVI_FORMS_FORM_COMPILE_H

#include <stdbool.h>
#include <stddef.h>

#include "forms/form_common.h"
#include "forms/form_resource.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Loads the form source at `form_path` within the limits (NULL: the defaults), binds it against the slots
 * source at `slots_path` and replaces the file at `output_path` with the resource atomically. Writes
 * nothing when an earlier step fails. */
bool yl_form_compile_files(const char* form_path, const char* slots_path, const char* output_path,
                           const YLFormLimits* limits, YLFormError* error);
/* The same over texts in memory (neither needs a NUL): the resource decoded from the freshly encoded
 * image under `origin` and the limits, or NULL with `error` set. Both origins must be non-empty. */
YLFormResource* yl_form_compile_memory(const char* origin, const char* form_text, size_t form_length,
                                       const char* slots_origin, const char* slots_text, size_t slots_length,
                                       const YLFormLimits* limits, YLFormError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
