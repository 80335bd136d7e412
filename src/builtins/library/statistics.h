/* The array statistics built-ins: SUM, MEAN, AVERAGE, MEDIAN, VARIANCE, STDDEV, PERCENTILE, COUNTNUM and
 * RANGE over an ARRAY of numbers. NULL elements are skipped; the numeric elements choose the arithmetic:
 * INTEGER data stays exact, DECIMAL data stays exact where the operation allows, and NUMBER data is
 * computed in x86-64 extended precision (compensated sums) and rounded once to a NUMBER. DECIMAL never
 * meets NUMBER. The family keeps no state, takes no execution context and answers a status.
 *
 * Ownership: arguments are borrowed and never changed. On success the result slot holds a new value
 * with one reference for the caller (NULL for the empty cases); on failure it holds NULL. The error
 * record is the caller's: its message is on the process heap and qarvi_statistics_error_free releases
 * it. */
#ifndef QARVI_BUILTINS_LIBRARY_STATISTICS_H
#define QARVI_BUILTINS_LIBRARY_STATISTICS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "builtins/core/library_groups.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* 0x10000 (1.0); only 1.0 is compatible. */
uint32_t qarvi_statistics_abi_version(void);
bool qarvi_statistics_abi_is_compatible(uint32_t version);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
