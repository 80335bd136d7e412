/* The name pool of a runtime: one shared, counted copy of each name that object bodies carry (class
 * names, property names and their type names), so that a million objects of one class hold their names
 * once. A pooled text is immutable; each holder takes one reference and gives it back.
 *
 * Part of the runtime core's inside view: used by the value component. Texts and the pool's table come
 * from the runtime's allocator and are used by the thread that may use the runtime's tracked list (the
 * default runtime serialises them with its tracking lock). */
#ifndef QARVI_RUNTIME_NAME_POOL_H
#define QARVI_RUNTIME_NAME_POOL_H

#include <stddef.h>

#include "runtime/runtime.h"

namespace yl_runtime_detail {

/* A reference to the pooled copy of `text` (NUL-terminated), made on first use; NULL when the runtime's
 * allocator refuses the storage. */
char* pool_name(YLRuntime* runtime, const char* text);

/* Takes one more reference of each of `count` pooled texts (NULL entries are skipped), under one hold
 * of the lock: a holder that keeps pooled names copies them without a look-up. */
void retain_names(YLRuntime* runtime, char* const* texts, size_t count);

/* Gives back one reference of a text from pool_name; the copy goes with its last reference. NULL is
 * ignored. */
void release_name(YLRuntime* runtime, char* text);

/* Frees the pool's table of a runtime being destroyed (every name has been given back by then). */
void free_name_pool(YLRuntime* runtime);

}  // namespace yl_runtime_detail

#endif
