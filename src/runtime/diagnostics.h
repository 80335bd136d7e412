/* Diagnostics: a growable list of located messages (notes, warnings, errors) that every checking stage
 * fills, with printers for plain lines, lines with a source excerpt and caret marker, and run-time ERROR
 * values with their call stack.
 * Ownership: a YLDiag belongs to its caller (init, fill, free); the list owns every message text and its
 * item array on the process heap, but only borrows the path of each location. Exhaustion ends the
 * process with a "fatal: " line and status 2. */
#ifndef QARVI_RUNTIME_DIAGNOSTICS_H
#define QARVI_RUNTIME_DIAGNOSTICS_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/source_location.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef enum YLDiagSeverity {
  YL_DIAG_NOTE = 0,
  YL_DIAG_WARNING = 1,
  YL_DIAG_ERROR = 2,
} YLDiagSeverity;

#define YL_DIAG_CODE_SIZE 16u
#define YL_DIAG_DEFAULT_CODE "YL0000"

typedef struct YLDiagItem {
  YLSourceLocation location;    /* path borrowed from the caller */
  uint64_t span_length;         /* at least 1 */
  uint32_t severity;            /* YLDiagSeverity */
  char code[YL_DIAG_CODE_SIZE]; /* at most 15 characters, never empty */
  char* message;                /* owned by the list */
} YLDiagItem;

typedef struct YLDiag {
  YLDiagItem* items;
  uint64_t count;
  uint64_t capacity;
  uint64_t error_count;
  uint64_t warning_count;
} YLDiag;

struct YLRuntimeError;

/* Zeroes the list. An absent list is ignored. */
void yl_diag_init(YLDiag* diag);

/* Frees every message and the item array, then zeroes the list. An absent list is ignored. */
void yl_diag_free(YLDiag* diag);

/* Appends one diagnostic: an absent or empty code becomes "YL0000", a longer one keeps its first 15
 * characters; a span of 0 is stored as 1; the message is formatted printf-style ("diagnostic
 * formatting failed" when formatting itself fails). Severity error/warning bump their counters. An
 * absent list is ignored. */
void yl_diag_add_ex(YLDiag* diag, uint32_t severity, const char* code, uint64_t span_length,
                    YLSourceLocation location, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;

/* yl_diag_add_ex with a va_list. */
void yl_diag_add_exv(YLDiag* diag, uint32_t severity, const char* code, uint64_t span_length,
                     YLSourceLocation location, const char* format, va_list args);

/* An error with code "YL0000" and span length 1. */
void yl_diag_add(YLDiag* diag, const char* format, YLSourceLocation location, ...);

/* True when the list holds at least one error (false for an absent list). */
bool yl_diag_has_errors(const YLDiag* diag);

/* True when the list holds at least one warning (false for an absent list). */
bool yl_diag_has_warnings(const YLDiag* diag);

/* "note", "warning", "error", or "diagnostic" for any other number. Static text. */
const char* yl_diag_severity_name(uint32_t severity);

/* Prints one "%s:%d:%d: %s %s: %s" line per diagnostic. Nothing when the list or stream is absent. */
void yl_diag_print(const YLDiag* diag, FILE* stream);

/* As yl_diag_print, each line followed by the source line it points at and a caret-and-tilde marker
 * under its span, when the source text (NUL-terminated) is given and holds that line. */
void yl_diag_print_source(const YLDiag* diag, const char* source, FILE* stream);

/* Prints an ERROR body as one error diagnostic (with excerpt when source is given), then "Call stack:"
 * and one "  at %s (%s:%d:%d)" line per frame, innermost first, when it has frames. Nothing when the
 * error or stream is absent. */
void yl_runtime_error_print(const struct YLRuntimeError* error, const char* source, FILE* stream);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLDiagItem) == 64, "YLDiagItem layout");
static_assert(sizeof(YLDiag) == 40, "YLDiag layout");
#endif

#endif
