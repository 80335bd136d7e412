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

#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum QarviStatisticsStatus {
  QARVI_STATISTICS_OK = 0,
  QARVI_STATISTICS_INVALID_ARGUMENT = 1, /* "YLR3010": arity, unknown name, a missing slot */
  QARVI_STATISTICS_TYPE_ERROR = 2,       /* "YLR3010": argument and element kinds, DECIMAL with NUMBER */
  QARVI_STATISTICS_DOMAIN_ERROR = 3,     /* "YLR3026": non-finite elements, percent outside 0..100 */
  QARVI_STATISTICS_RANGE_ERROR = 4,      /* "YLR3006" */
  QARVI_STATISTICS_OUT_OF_MEMORY = 5     /* "YLR3016" */
} QarviStatisticsStatus;

#define QARVI_STATISTICS_ERROR_STRUCT_SIZE 32u

/* What a failing call reports. */
typedef struct QarviStatisticsError {
  uint32_t struct_size; /* 32 once initialised */
  uint32_t status;      /* QarviStatisticsStatus */
  char code[16];        /* NUL-terminated, at most 15 characters; empty when unset */
  char* message;        /* owned (process heap), or NULL */
} QarviStatisticsError;

/* Sets struct_size 32 and clears the rest. NULL is ignored. */
void qarvi_statistics_error_init(QarviStatisticsError* error);

/* Frees the message and clears the whole record, struct_size included. NULL is ignored. */
void qarvi_statistics_error_free(QarviStatisticsError* error);

/* "OK", "INVALID_ARGUMENT", "TYPE_ERROR", "DOMAIN_ERROR", "RANGE_ERROR", "OUT_OF_MEMORY"; "UNKNOWN" for
 * other numbers. */
const char* qarvi_statistics_status_name(uint32_t status);

/* True when `name` is one of the nine built-ins, ignoring ASCII case; false for NULL. */
bool qarvi_statistics_is_builtin(const char* name);

/* Runs the built-in `name` (messages repeat it as passed) over `argument_count` lent arguments. Sets
 * *result to NULL first; returns QARVI_STATISTICS_OK with the result there, or another status with
 * `error` (optional; cleared first) holding status, code and message. A missing result slot or name, or
 * a positive count without arguments, is INVALID_ARGUMENT. */
QarviStatisticsStatus qarvi_statistics_invoke(const char* name, const YLValue* arguments,
                                              size_t argument_count, YLValue* result,
                                              QarviStatisticsError* error);

/* 0x10000 (1.0); only 1.0 is compatible. */
uint32_t qarvi_statistics_abi_version(void);
bool qarvi_statistics_abi_is_compatible(uint32_t version);

#ifdef __cplusplus
}
static_assert(sizeof(QarviStatisticsError) == QARVI_STATISTICS_ERROR_STRUCT_SIZE,
              "QarviStatisticsError is 32 bytes");
#endif

#endif
