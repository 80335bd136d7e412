/* The database layer's status numbers and its error record, QarviDatabaseError, with the one setter that
 * every database component reports through.
 *
 * Ownership: the caller owns every QarviDatabaseError; its message is heap text that
 * qarvi_database_error_free (or the next setter call on a record of the current size) frees. The
 * functions take no lock and keep no state; any thread may use them on its own records. */
#ifndef QARVI_DATABASE_DATABASE_ERROR_H
#define QARVI_DATABASE_DATABASE_ERROR_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef uint32_t QarviDatabaseStatus;
enum {
  QARVI_DATABASE_OK = 0,
  QARVI_DATABASE_INVALID_ARGUMENT = 1,
  QARVI_DATABASE_IO_ERROR = 2,
  QARVI_DATABASE_CONFIGURATION_ERROR = 3,
  QARVI_DATABASE_PROVIDER_ERROR = 4,
  QARVI_DATABASE_NOT_OPEN = 5,
  QARVI_DATABASE_SQL_ERROR = 6,
  QARVI_DATABASE_TYPE_ERROR = 7,
  QARVI_DATABASE_NOT_FOUND = 8,
  QARVI_DATABASE_OUT_OF_MEMORY = 9,
  QARVI_DATABASE_RUNTIME_ERROR = 10
};

#define QARVI_DATABASE_ERROR_STRUCT_SIZE 40u
#define QARVI_DATABASE_ERROR_CODE_SIZE 16u

/* A failure: its status, the system, SQLite, runtime or server code behind it (0 when none), a code
 * such as "QDB4104" (at most 15 characters) and an owned message (NULL when none). */
typedef struct QarviDatabaseError {
  uint32_t struct_size; /* 40 */
  QarviDatabaseStatus status;
  int32_t native_code;
  char code[QARVI_DATABASE_ERROR_CODE_SIZE];
  char* message;
} QarviDatabaseError;

/* "ok", "invalid argument", "I/O error", "configuration error", "provider error", "database not open",
 * "SQL error", "type error", "not found", "out of memory", "runtime error" for 0 to 10; "unknown database
 * status" for any other number. */
const char* qarvi_database_status_name(QarviDatabaseStatus status);

/* Sets struct_size 40 and every other field to zero; NULL is ignored. */
void qarvi_database_error_init(QarviDatabaseError* error);
/* Frees the message and clears the whole record to zero, struct_size included; NULL is ignored. */
void qarvi_database_error_free(QarviDatabaseError* error);

/* Fills the record: the old message of a 40-byte record is freed, then struct_size 40, the status and
 * native code are stored, the code copied (cut to 15 characters; NULL gives the empty code) and the
 * message formatted from `format` ("database error" when `format` is NULL or formatting fails; no
 * message when no memory can be had). NULL error: nothing happens. */
void qarvi_database_error_set_internal(QarviDatabaseError* error, QarviDatabaseStatus status,
                                       int32_t native_code, const char* code, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

/* qarvi_database_error_set_internal over a va_list, for the components' own reporting helpers. */
void qdb_error_set_v(QarviDatabaseError* error, QarviDatabaseStatus status, int32_t native_code,
                     const char* code, const char* format, va_list arguments)
    __attribute__((format(printf, 5, 0)));

/* qarvi_database_error_set_internal answering false, for `return qdb_fail(...)` on a failure path. */
bool qdb_fail(QarviDatabaseError* error, QarviDatabaseStatus status, int32_t native_code, const char* code,
              const char* format, ...) __attribute__((format(printf, 5, 6)));

/* Prepares a record an operation was handed: a 40-byte record has its message freed and its fields
 * cleared, any other record (one never initialised) is initialised. NULL is ignored. */
void qdb_error_reset(QarviDatabaseError* error);

/* True when the record holds a failure (a non-zero status or a message). */
bool qdb_error_recorded(const QarviDatabaseError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviDatabaseError) == 40, "QarviDatabaseError is 40 bytes");
#endif

#endif
