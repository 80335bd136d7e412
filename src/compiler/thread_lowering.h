/* The named-thread lowering: rewrites the statements
 *
 *     RUN <routine>(<arguments>) AS <thread> [: <variable>] [WAIT FOR <thread>, ...] [NOWAIT]
 *     WAIT FOR ALL [TIMEOUT <expression>]
 *     WAIT FOR <thread>, <thread> ... [TIMEOUT <expression>]
 *
 * of a source text into ordinary ASYNC routines, TASK locals and AWAIT statements, before the text is
 * compiled: each RUN becomes a TASK local assigned the call of a generated ASYNC thread routine (which
 * first waits for the threads it depends on), each WAIT FOR one await line per thread, and threads not
 * started with NOWAIT are awaited before every RETURN and at the end of their routine (or of the text).
 * A pure text-to-text function that works line by line on the raw text; the language itself has neither
 * statement.
 *
 * Ownership: the source and name are borrowed; a returned text is the caller's (free()). Any thread may
 * call it. */
#ifndef QARVI_COMPILER_THREAD_LOWERING_H
#define QARVI_COMPILER_THREAD_LOWERING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The rewritten text when at least one RUN or WAIT FOR statement was rewritten; NULL with an empty
 * message when there was none (also for an empty text), or NULL with the reason in `error_buffer`
 * (emptied on entry when given with a capacity above 0; the first message of a call stays, cut to the
 * capacity). A NULL source gives NULL at once. `source_name` is not used. */
char* qarvi_named_threads_lower_source(const char* source, const char* source_name, char* error_buffer,
                                       size_t error_capacity);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
