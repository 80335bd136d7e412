/* The scalar math built-ins: SIGN, ROUND, FLOOR, CEIL, CEILING, TRUNC, SQRT, POW, EXP, LOG, LOG10, MOD
 * and CLAMP over INTEGER, NUMBER and DECIMAL values. A result keeps the argument's kind where the
 * operation allows it, DECIMAL never meets NUMBER, and every domain or range problem is an error, never
 * an infinity or NaN. The family keeps no state, takes no execution context and answers a status.
 *
 * Ownership: arguments are borrowed. On success the result slot holds a new value with one reference for
 * the caller (a new DECIMAL in the calling thread's current runtime); on failure it holds NULL. The error
 * record is the caller's: its message is on the process heap and qarvi_math_error_free releases it. */
#ifndef QARVI_BUILTINS_LIBRARY_MATH_H
#define QARVI_BUILTINS_LIBRARY_MATH_H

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
uint32_t qarvi_math_abi_version(void);
bool qarvi_math_abi_is_compatible(uint32_t version);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
