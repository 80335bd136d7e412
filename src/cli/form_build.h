/* The form commands of the compiler command: a form source and its slots module compiled into a form
 * resource (".qres") and the slots module's bytecode (".qbc"), and the managed blocks of a slots source
 * (widget variables and database components) brought in step with its forms.
 *
 * Every function writes its own messages (a result line on standard output, errors on standard error)
 * and keeps nothing between calls. */
#ifndef QARVI_CLI_FORM_BUILD_H
#define QARVI_CLI_FORM_BUILD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Binds the form source at `form_path` against the slots source at `slots_path`, writes the slots module
 * to `module_output` and the form resource to `resource_output` (NULL: each input's path with the
 * extension ".qbc" or ".qres"). Status 0; 1 when the form does not load or bind, the module does not
 * compile, or a write fails (nothing is written when the form or the module is refused). */
int yl_driver_compile_form(const char* form_path, const char* slots_path, const char* resource_output,
                           const char* module_output);

/* Rewrites the managed blocks of the slots source at `slots_path` from the `form_count` form sources,
 * replacing the file atomically (keeping its permission bits) only when its text changes. Status 0; 1
 * when a form does not load, the forms disagree on their slots module or the result does not compile
 * (the file is left as it was). */
int yl_driver_update_form_variables(const char* slots_path, const char* const* form_paths, size_t form_count);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
