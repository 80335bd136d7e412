/* The LOCK block lowering: rewrites every
 *
 *     LOCK <mutex variable> [TIMEOUT <milliseconds expression>]
 *         ...statements...
 *     ENDLOCK
 *
 * of a source text into ordinary statements (a MUTEX guard local, its Lock call, and a TRY whose
 * FINALLY unlocks it), before the text is compiled. A pure text-to-text function that works line by
 * line on the raw text; the language itself has no LOCK statement.
 *
 * Ownership: the source and name are borrowed; a returned text is the caller's (free()). Any thread may
 * call it. */
#ifndef QARVI_COMPILER_LOCK_LOWERING_H
#define QARVI_COMPILER_LOCK_LOWERING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The rewritten text when at least one LOCK or ENDLOCK line was rewritten; NULL with an empty message
 * when there was nothing to rewrite (also for an empty text), or NULL with the reason (naming the input
 * line) in `error_buffer` (emptied on entry when given with a capacity above 0, the message cut to the
 * capacity). A NULL source gives NULL at once. `source_name` is not used. */
char* qarvi_sync_lower_source(const char* source, const char* source_name, char* error_buffer,
                              size_t error_capacity);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
