/* Engine runtime helpers: the small run-time routines every execution engine shares. Run-time ERROR
 * values with a formatted message and one call-stack frame per active routine, the two standard
 * argument errors of built-ins, the PUBLIC and STATIC cell tables, typed stores into variable cells,
 * the run-time assignability test, whole-number arguments, statistics counters and value ordering.
 *
 * The helpers the engines call themselves (errors with call stacks, persistent cells, typed stores,
 * ordering) are declared with the records they share in vm/engine_services.h; this header adds those
 * only the built-in routines use.
 *
 * Ownership: operands passed by pointer are borrowed. Every ERROR value and text returned belongs to
 * the caller (texts are freed with free()). These routines keep no state. Exhaustion of memory ends the
 * process ("fatal: " line). */
#ifndef QARVI_BUILTINS_CORE_RUNTIME_HELPERS_H
#define QARVI_BUILTINS_CORE_RUNTIME_HELPERS_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/source_location.h"
#include "runtime/types.h"
#include "runtime/value.h"
#include "vm/engine_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Errors ------------------------------------------------------------------------------------------- */

/* A new heap text (free()) with the printf-style formatting; a formatting failure gives a copy of
 * "runtime error". */
char* format_message(const char* format, va_list arguments);

/* Sets *out to the error "YLR3013" "%s() index %ld is outside the valid range 1..%zu" (count + extra). */
void builtin_bad_index(YLVmCompletion* out, const YLCallStackLink* stack, const char* builtin_name,
                       int64_t index, uint64_t count, uint8_t extra, YLSourceLocation location);

/* Sets *out to the error "YLR3010" "%s() expects %s, received %s" (the received value's kind name, or
 * "no value" for NULL). */
void builtin_type_error(YLVmCompletion* out, const YLCallStackLink* stack, const char* builtin_name,
                        const char* expected, const YLValue* received, YLSourceLocation location);

/* ---- Typed values and arguments ------------------------------------------------------------------- */

/* The static type of a value for the run-time checks (NULL pointer: NULL; ERROR: OBJECT; native
 * resources by their family, ANY when none claims it; kinds above 13: ANY). */
YLTypeKind runtime_static_type(const YLValue* value);

/* True and the whole number for an INTEGER or a finite NUMBER without fraction in [-2^63, 2^63);
 * false otherwise (also for NULL pointers). */
bool get_integer_argument(const YLValue* value, int64_t* out);

/* yl_map_set(map, STRING key, counter): an INTEGER below 2^63, else the NUMBER nearest the counter. */
bool runtime_stats_set(YLValue* map, const char* key, uint64_t counter);

#ifdef __cplusplus
}
#endif

#endif
