/* What the dispatcher and the value-kind tests call of the built-in library families, declared here so
 * that this layer includes nothing of theirs; each family implements its section (and declares the rest
 * of its interface in its own header under builtins/library/).
 *
 * Ownership: argument values are lent for a call; a result slot receives one reference for the caller.
 * The caller owns every error record: a QarviFileError's message is freed by qarvi_file_error_free, a
 * QarviBinaryError holds constant texts only. */
#ifndef QARVI_BUILTINS_CORE_LIBRARY_GROUPS_H
#define QARVI_BUILTINS_CORE_LIBRARY_GROUPS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Files ---------------------------------------------------------------------------------------- */

#define QARVI_FILE_ERROR_SIZE 40u

/* The FILE family's error record. Operations refuse a record whose struct_size is below 40. */
typedef struct QarviFileError {
  uint32_t struct_size;  /* 40 */
  uint32_t status;       /* QarviFileStatus */
  uint32_t system_error; /* errno of the failing call, 0 when none */
  char code[16];         /* "QFI6000" ..., empty when unset */
  char* message;         /* owned (free()), NULL when unset */
} QarviFileError;

/* True for "OPEN", "READ", "READLINE", "WRITE", "APPEND" and "CLOSEFILE" in any ASCII letter case;
 * false for NULL. */
bool qarvi_file_is_builtin(const char* name);

/* Runs the FILE built-in `name` with the lent arguments. Sets *result to NULL first; answers false and
 * does nothing else when `error` is NULL or its struct_size is below 40; otherwise clears the record's
 * status, code, message and system error, runs the built-in and answers true with the result in *result,
 * or false with the record filled. */
bool qarvi_file_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                               size_t argument_count, YLValue* result, QarviFileError* error);

/* Sets struct_size to 40 and clears the rest; NULL is ignored. */
void qarvi_file_error_init(QarviFileError* error);
/* Frees the message and clears the whole record, struct_size included; NULL is ignored. */
void qarvi_file_error_free(QarviFileError* error);
/* "OK" ... "OUT_OF_MEMORY"; "UNKNOWN" for any other number. */
const char* qarvi_file_status_name(uint32_t status);

/* True when the value is a NATIVE_RESOURCE of type "QARVI.FILE", open or closed, of any runtime. */
bool qarvi_file_value_is(const YLValue* value);

/* ---- Binary files and streaming SHA-256 ----------------------------------------------------------- */

/* The binary family's error record: constant texts, NULL when unset. */
typedef struct QarviBinaryError {
  const char* code;
  const char* message;
  int32_t number; /* system error number, or the runtime status of a resource failure; 0 otherwise */
} QarviBinaryError;

/* True for "BINOPEN", "BINREAD", "BINWRITE", "BINSEEK", "BINTELL", "BINSIZE", "BINFLUSH", "BINCLOSE",
 * "BINREPLACE", "SHA256BEGIN", "SHA256UPDATE", "SHA256FINAL" and "SHA256CLOSE" in any ASCII letter case;
 * false for NULL. */
bool qarvi_binary_is_builtin(const char* name);

/* Runs the binary built-in `name` with the lent arguments: sets *result to NULL and clears the record
 * first, answers true with the result in *result, or false with the record filled. `context` (NULL: the
 * current one) must be the calling thread's current context, on its runtime's owner thread. False and
 * nothing else when `error` is NULL. */
bool qarvi_binary_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                 size_t argument_count, YLValue* result, QarviBinaryError* error);

#ifdef __cplusplus
}
static_assert(sizeof(QarviFileError) == QARVI_FILE_ERROR_SIZE, "QarviFileError layout");
#endif

#endif
