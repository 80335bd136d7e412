/* DECIMAL arithmetic: the language's exact decimal numbers (sign, decimal digits, scale; at most 4096
 * digits), parsed from text, rendered, compared, and combined by + - * / %, negation, absolute value,
 * rounding and truncation to places, floor, ceiling and conversion to a 64-bit integer. INTEGER values
 * are accepted wherever a DECIMAL operand is (as scale 0); NUMBER values never are.
 *
 * Ownership: operands are borrowed and never changed. Every result value is a new DECIMAL in the
 * calling thread's current runtime, handed over with one reference; every out value is set to NULL
 * first and stays NULL on failure. Texts returned (renderings, error messages) are on the process heap
 * and the caller frees them with free() (or yl_value_string_free). Memory exhaustion ends the process. */
#ifndef QARVI_RUNTIME_DECIMAL_H
#define QARVI_RUNTIME_DECIMAL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The most digits any DECIMAL, operand alignment or intermediate result may have. */
#define YL_DECIMAL_MAX_DIGITS 4096u

/* Parses exactly `length` bytes: optional surrounding white space, one optional "M"/"m" suffix, an
 * optional sign, then digits with at most one point (".5" and "5." are valid). More than 4096 digits
 * (leading zeros included) fail. Returns the canonical DECIMAL and sets *ok (optional) to true; on
 * failure returns NULL and sets *ok to false. */
YLValue yl_value_decimal_n(const char* text, size_t length, bool* ok);

/* yl_value_decimal_n over a NUL-terminated text; a NULL text parses as empty and fails. */
YLValue yl_value_decimal(const char* text, bool* ok);

/* A new heap text rendering a DECIMAL ("-", digits, point; never an exponent or trailing zeros).
 * Any other value (INTEGER included) or NULL gives a copy of "<invalid-decimal>". */
char* yl_decimal_to_string(const YLValue* value);

/* True for INTEGER 0 and for the DECIMAL zero; false for everything else (NUMBER 0 and NULL included). */
bool yl_decimal_is_zero(const YLValue* value);

/* -1, 0 or 1 for left below, equal to or above right (DECIMAL or INTEGER operands) with *ok (optional)
 * true. Fails with 0 and *ok false for other kinds or when aligning the scales would pass 4096 digits. */
int yl_decimal_compare(const YLValue* left, const YLValue* right, bool* ok);

/* The exact order of two DECIMAL or INTEGER operands whatever their scales: -1, 0 or 1 with *ok
 * (optional) true. Unlike yl_decimal_compare it is never limited by alignment (1 against a DECIMAL of
 * scale 4096 orders), so it is a total order fit for sorting; it fails (0, *ok false) only for other
 * kinds. */
int yl_decimal_compare_exact(const YLValue* left, const YLValue* right, bool* ok);

/* left `op` right for op '+', '-', '*', '/' (18 places, half away from zero) or '%' (sign of the
 * dividend). True with the result in *out. On failure false; when out_error is given it is set to NULL
 * first and then to a heap message: "DECIMAL arithmetic accepts only DECIMAL and INTEGER operands",
 * "division by zero", "modulo by zero", "unsupported DECIMAL operation" or "DECIMAL result exceeds the
 * 4096-digit safety limit". out may be NULL (the result is then only checked). */
bool yl_decimal_binary(const YLValue* left, const YLValue* right, char op, YLValue* out, char** out_error);

/* The negated / absolute value as a new DECIMAL (an INTEGER operand gives a DECIMAL). False for other
 * kinds. With out NULL they only report whether the operand is acceptable. */
bool yl_decimal_negate(const YLValue* value, YLValue* out);
bool yl_decimal_abs(const YLValue* value, YLValue* out);

/* Drops the fraction and stores the integer part in *out. False when out is NULL, the operand is not
 * DECIMAL or INTEGER, or the integer part lies outside the signed 64-bit range. */
bool yl_decimal_truncate_to_integer(const YLValue* value, int64_t* out);

/* The value rounded half away from zero / truncated toward zero to `places` digits after the point
 * (negative places round to tens, hundreds, ...). False for other kinds, places below -4096, or a
 * result beyond 4096 digits. With out NULL the result is only checked. */
bool yl_decimal_round_places(const YLValue* value, int32_t places, YLValue* out);
bool yl_decimal_truncate_places(const YLValue* value, int32_t places, YLValue* out);

/* The largest whole DECIMAL not above / smallest not below the value. False for other kinds. */
bool yl_decimal_floor_value(const YLValue* value, YLValue* out);
bool yl_decimal_ceil_value(const YLValue* value, YLValue* out);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
