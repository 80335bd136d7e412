/* What every operation of the form layer shares: the error record YLFormError with its statuses and the
 * "YLF" codes, the limits record YLFormLimits, the bounded file read, the strict UTF-8 check and the
 * identifier rules. Form sources, the strict JSON reader, compiled form resources and their readers in
 * other subsystems (the bundle check, the form event dispatcher, the GUI and web runners) all report
 * through this record.
 *
 * Ownership: the caller owns every error and limits record. An error record owns its message (process
 * heap) until yl_form_error_free or the next form operation that takes the record, which frees it and
 * starts afresh, so after a call the record describes that call only. The first error set during an
 * operation wins. Nothing here keeps state: any thread may call these on its own records. */
#ifndef QARVI_FORMS_FORM_COMMON_H
#define QARVI_FORMS_FORM_COMMON_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef uint32_t YLFormStatus;
enum {
  YL_FORM_OK = 0,
  YL_FORM_INVALID_ARGUMENT = 1,
  YL_FORM_IO_ERROR = 2, /* also memory exhaustion, with "YLF7002" */
  YL_FORM_INVALID_UTF8 = 3,
  YL_FORM_JSON_ERROR = 4,
  YL_FORM_SCHEMA_ERROR = 5,
  YL_FORM_DUPLICATE_ID = 6,
  YL_FORM_UNKNOWN_CONTROL = 7,
  YL_FORM_INVALID_PROPERTY = 8,
  YL_FORM_INVALID_EVENT = 9,
  YL_FORM_INVALID_HIERARCHY = 10,
  YL_FORM_LIMIT_EXCEEDED = 11,
  YL_FORM_SLOT_SOURCE_ERROR = 12,
  YL_FORM_SLOT_MODULE_MISMATCH = 13,
  YL_FORM_SLOT_MISSING = 14,
  YL_FORM_SLOT_NOT_EXPORTED = 15,
  YL_FORM_SLOT_SIGNATURE_ERROR = 16,
  YL_FORM_RESOURCE_BAD_FORMAT = 17,
  YL_FORM_RESOURCE_UNSUPPORTED_VERSION = 18,
  YL_FORM_RESOURCE_CORRUPT = 19,
  YL_FORM_RESOURCE_CHECKSUM_MISMATCH = 20,
  YL_FORM_RESOURCE_ID_MISMATCH = 21
};

#define YL_FORM_ERROR_STRUCT_SIZE 48u
#define YL_FORM_LIMITS_STRUCT_SIZE 40u

typedef struct YLFormError {
  uint32_t struct_size;
  YLFormStatus status;
  uint64_t byte_offset; /* into the input the message names */
  uint32_t line;        /* 1-based; 0 when the error has no source position */
  uint32_t column;      /* 1-based; 0 likewise */
  char code[16];        /* at most 15 characters, such as "YLF7205" */
  char* message;        /* owned */
} YLFormError;

/* Bounds every reader of forms: the JSON reader (depth, string length, node count), the form model and
 * the resource decoder. Every field must be greater than zero. */
typedef struct YLFormLimits {
  uint32_t struct_size;
  uint64_t max_input_bytes;    /* 16 MiB */
  uint32_t max_controls;       /* 10000 */
  uint32_t max_depth;          /* 128 */
  uint32_t max_string_bytes;   /* 1 MiB */
  uint32_t max_properties;     /* 256, per control */
  uint32_t max_event_bindings; /* 64, per control */
} YLFormLimits;

/* Sets struct_size 48 and clears the rest (the message is not freed); NULL is ignored. */
void yl_form_error_init(YLFormError* error);
/* Frees the message and initialises the record again; NULL is ignored. */
void yl_form_error_free(YLFormError* error);
/* Fills the record unless it is NULL or already holds a status: the code is cut to 15 characters, the
 * message formatted ("form operation failed" when formatting fails). */
void yl_form_set_error(YLFormError* error, YLFormStatus status, const char* code, uint64_t byte_offset,
                       uint32_t line, uint32_t column, const char* format, ...)
    __attribute__((format(printf, 7, 8)));
void yl_form_set_error_v(YLFormError* error, YLFormStatus status, const char* code, uint64_t byte_offset,
                         uint32_t line, uint32_t column, const char* format, va_list arguments)
    __attribute__((format(printf, 7, 0)));
/* "OK" ... "RESOURCE_ID_MISMATCH"; "UNKNOWN" for any other value. */
const char* yl_form_status_name(YLFormStatus status);
/* Writes "error CODE at line L, column C: MESSAGE" (or "error CODE at byte N: MESSAGE" without a line)
 * and a newline to `stream` (standard error when NULL); nothing for NULL or status 0. A missing code
 * prints as "YLF7000", a missing message as the status name. */
void yl_form_error_print(const YLFormError* error, FILE* stream);

/* The defaults; NULL is ignored. */
void yl_form_limits_init(YLFormLimits* limits);
/* Fills `out` with the defaults, then copies `given` when there is one, refusing a record whose
 * struct_size is below 40 or that holds a zero (INVALID_ARGUMENT, "YLF7001"). */
bool yl_form_normalize_limits(const YLFormLimits* given, YLFormLimits* out, YLFormError* error);

/* True when the bytes are valid UTF-8 without a NUL byte; *offset (when given) is then `length`, and on
 * failure the offset of the byte to blame: a NUL, a bad lead byte, a continuation that is not 10xxxxxx,
 * or the lead byte of a sequence that is cut short, overlong, a surrogate or above U+10FFFF. */
bool yl_form_utf8_validate(const void* bytes, size_t length, size_t* offset);
/* An ASCII letter or '_' followed by letters, digits and '_'. False for NULL or "". */
bool yl_form_identifier_valid(const char* text);
/* One or more identifiers joined by single dots. False for NULL or "". */
bool yl_form_qualified_identifier_valid(const char* text);

/* The whole file at `path` (at most the input limit) in a new NUL-terminated buffer that the caller frees
 * with free(), or NULL with `error` set. *size (when given) is 0 first and the byte count on success. */
char* yl_form_read_file(const char* path, size_t* size, const YLFormLimits* limits, YLFormError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLFormError) == 48, "YLFormError layout");
static_assert(sizeof(YLFormLimits) == 40, "YLFormLimits layout");
#endif

#endif
