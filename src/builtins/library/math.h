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

#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum QarviMathStatus {
  QARVI_MATH_OK = 0,
  QARVI_MATH_INVALID_ARGUMENT = 1, /* "YLR3010": arity, places, unknown name, a missing slot */
  QARVI_MATH_TYPE_ERROR = 2,       /* "YLR3010": argument kinds, DECIMAL with NUMBER */
  QARVI_MATH_DOMAIN_ERROR = 3,     /* "YLR3026", or "YLR3005" for MOD by zero */
  QARVI_MATH_RANGE_ERROR = 4,      /* "YLR3006" */
  QARVI_MATH_OUT_OF_MEMORY = 5     /* "YLR3016": the message could not be allocated */
} QarviMathStatus;

#define QARVI_MATH_ERROR_STRUCT_SIZE 32u

/* What a failing call reports. */
typedef struct QarviMathError {
  uint32_t struct_size; /* 32 once initialised */
  uint32_t status;      /* QarviMathStatus */
  char code[16];        /* NUL-terminated, at most 15 characters; empty when unset */
  char* message;        /* owned (process heap), or NULL */
} QarviMathError;

/* Sets struct_size 32 and clears the rest. NULL is ignored. */
void qarvi_math_error_init(QarviMathError* error);

/* Frees the message and clears the whole record, struct_size included. NULL is ignored. */
void qarvi_math_error_free(QarviMathError* error);

/* "OK", "INVALID_ARGUMENT", "TYPE_ERROR", "DOMAIN_ERROR", "RANGE_ERROR", "OUT_OF_MEMORY"; "UNKNOWN" for
 * other numbers. */
const char* qarvi_math_status_name(uint32_t status);

/* True when `name` is one of the thirteen built-ins, ignoring ASCII case; false for NULL. */
bool qarvi_math_is_scalar_builtin(const char* name);

/* Runs the built-in `name` (messages repeat it as passed) over `argument_count` lent arguments. Sets
 * *result to NULL first; returns QARVI_MATH_OK with the result there, or another status with `error`
 * (optional; cleared first) holding status, code and message. A missing result slot or name, or a
 * positive count without arguments, is INVALID_ARGUMENT. */
QarviMathStatus qarvi_math_invoke_scalar(const char* name, const YLValue* arguments, size_t argument_count,
                                         YLValue* result, QarviMathError* error);

/* 0x10000 (1.0); only 1.0 is compatible. */
uint32_t qarvi_math_abi_version(void);
bool qarvi_math_abi_is_compatible(uint32_t version);

#ifdef __cplusplus
}
static_assert(sizeof(QarviMathError) == QARVI_MATH_ERROR_STRUCT_SIZE, "QarviMathError is 32 bytes");
#endif

#endif
