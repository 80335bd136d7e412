/* The built-in routines' own helpers: the two standard argument errors of built-ins, whole-number
 * arguments and statistics counters. What the engines call themselves (errors with call stacks,
 * persistent cells, typed stores, ordering) is runtime/engine_runtime.h, which vm/engine_services.h
 * brings in.
 *
 * Ownership: operands passed by pointer are borrowed. Every ERROR value returned belongs to the caller.
 * These routines keep no state. Exhaustion of memory ends the process ("fatal: " line). */
#ifndef QARVI_BUILTINS_CORE_RUNTIME_HELPERS_H
#define QARVI_BUILTINS_CORE_RUNTIME_HELPERS_H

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

/* Sets *out to the error "YLR3013" "%s() index %ld is outside the valid range 1..%zu" (count + extra). */
void builtin_bad_index(YLVmCompletion* out, const YLCallStackLink* stack, const char* builtin_name,
                       int64_t index, uint64_t count, uint8_t extra, YLSourceLocation location);

/* Sets *out to the error "YLR3010" "%s() expects %s, received %s" (the received value's kind name, or
 * "no value" for NULL). */
void builtin_type_error(YLVmCompletion* out, const YLCallStackLink* stack, const char* builtin_name,
                        const char* expected, const YLValue* received, YLSourceLocation location);

/* ---- Typed values and arguments ------------------------------------------------------------------- */

/* True and the whole number for an INTEGER or a finite NUMBER without fraction in [-2^63, 2^63);
 * false otherwise (also for NULL pointers). */
bool get_integer_argument(const YLValue* value, int64_t* out);

/* yl_map_set(map, STRING key, counter): an INTEGER below 2^63, else the NUMBER nearest the counter. */
bool runtime_stats_set(YLValue* map, const char* key, uint64_t counter);

#ifdef __cplusplus
}
#endif

#endif
