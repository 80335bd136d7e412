/* What the dispatcher and the value-kind tests call of the built-in library families, declared here so
 * that this layer includes nothing of theirs; each family implements its section (and declares the rest
 * of its interface in its own header under builtins/library/).
 *
 * Which routines a family serves is the built-in table's word (runtime/builtin_table.def): each name
 * test accepts, ignoring ASCII case, exactly the names of its group's rows and is false for NULL. Each
 * family finds its routine by the catalog id: its `_run` entry is its `_invoke` for an id resolved
 * beforehand (`name` is then only what messages repeat), and its `_serves` answers whether it has a
 * routine for an id.
 *
 * Ownership: argument values are lent for a call; a result slot receives one reference for the caller.
 * The caller owns every error record: a QarviFileError's message is freed by qarvi_file_error_free, a
 * QarviBinaryError and a QarviBuiltinError hold constant texts only, the statistics and math records'
 * messages are freed by their families' error-free operations, a QarviRegexError's by
 * qarvi_regex_error_free, a QarviUrlError's by qarvi_url_error_free, a QarviMossDBError's by
 * qarvi_mossdb_error_free. */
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
#pragma GCC visibility push(default)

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

/* True for the names of the FILES rows. */
bool qarvi_file_is_builtin(const char* name);
bool qarvi_file_serves(uint32_t id);

/* Runs the FILE built-in `name` with the lent arguments. Sets *result to NULL first; answers false and
 * does nothing else when `error` is NULL or its struct_size is below 40; otherwise clears the record's
 * status, code, message and system error, runs the built-in and answers true with the result in *result,
 * or false with the record filled. */
bool qarvi_file_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                               size_t argument_count, YLValue* result, QarviFileError* error);
bool qarvi_file_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                            const YLValue* arguments, size_t argument_count, YLValue* result,
                            QarviFileError* error);

/* Sets struct_size to 40 and clears the rest; NULL is ignored. */
void qarvi_file_error_init(QarviFileError* error);
/* Frees the message and clears the whole record, struct_size included; NULL is ignored. */
void qarvi_file_error_free(QarviFileError* error);
/* "OK" ... "OUT_OF_MEMORY"; "UNKNOWN" for any other number. */
const char* qarvi_file_status_name(uint32_t status);

/* True when the value is a NATIVE_RESOURCE of type "QARVI.FILE", open or closed, of any runtime. */
bool qarvi_file_value_is(const YLValue* value);

/* ---- MossDB client ----------------------------------------------------------------------------- */

#define QARVI_MOSSDB_ERROR_SIZE 40u

/* The MossDB family's error record. Setters ignore a record whose struct_size is below 40. */
typedef struct QarviMossDBError {
  uint32_t struct_size; /* 40 */
  uint32_t status;      /* QarviMossDBStatus (database/mossdb_error.h) */
  int32_t system_error; /* errno or resolver code of the failing call, 0 when none */
  char code[16];        /* "QMD5001" ..., empty when unset */
  char* message;        /* owned (free()), NULL when unset */
} QarviMossDBError;

/* True for the names of the MOSSDB rows. */
bool qarvi_mossdb_is_builtin(const char* name);
bool qarvi_mossdb_serves(uint32_t id);

/* Runs the MossDB built-in `name` on the calling thread's connection with the lent arguments; the origin
 * path (the calling module's file, a text beginning with "<" for a module without one, or NULL) is where
 * QCONNECT looks for a relative configuration name first. `context` NULL: the thread's current one.
 * Sets *result to NULL, answers true with the result there, or false with the record filled. */
bool qarvi_mossdb_builtin_invoke_at(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                    size_t argument_count, const char* origin_path, YLValue* result,
                                    QarviMossDBError* error);
/* qarvi_mossdb_builtin_invoke_at without an origin path. */
bool qarvi_mossdb_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                 size_t argument_count, YLValue* result, QarviMossDBError* error);
bool qarvi_mossdb_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                              const YLValue* arguments, size_t argument_count, const char* origin_path,
                              YLValue* result, QarviMossDBError* error);

/* Sets struct_size to 40 and clears the rest; NULL is ignored. */
void qarvi_mossdb_error_init(QarviMossDBError* error);
/* Frees the message and clears the whole record, struct_size included; NULL is ignored. */
void qarvi_mossdb_error_free(QarviMossDBError* error);
/* "OK" ... "OUT_OF_MEMORY"; "UNKNOWN" for any other number. */
const char* qarvi_mossdb_status_name(uint32_t status);

/* ---- Records shared by several families ------------------------------------------------------------ */

/* The error record of the first-run, cryptography, content-cryptography, TOTP and WebSocket-server
 * families: constant texts, NULL when unset; nothing to free. */
typedef struct QarviBuiltinError {
  const char* code;
  const char* message;
} QarviBuiltinError;

/* ---- First-run support ------------------------------------------------------------------------------ */

/* True for the names of the FIRST_RUN rows. */
bool qarvi_first_run_is_builtin(const char* name);
bool qarvi_first_run_serves(uint32_t id);

/* Runs the first-run built-in `name` with the lent arguments. Clears the record first (false and nothing
 * else when `error` is NULL), fails with "QFR1001" without a result slot, sets *result to NULL, then
 * answers true with the result in *result, or false with the record's constant code ("QFR" codes) and
 * message. Results are made in the runtime of the calling thread's current context; `context` (NULL: the
 * current one) is the one the database opener needs. The private writer answers the INTEGER byte
 * count, the private reader the STRING, or NULL when the file or its directory is missing. */
bool qarvi_first_run_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                    size_t argument_count, YLValue* result, QarviBuiltinError* error);
bool qarvi_first_run_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                                 const YLValue* arguments, size_t argument_count, YLValue* result,
                                 QarviBuiltinError* error);

/* ---- Regular expressions and the FIND engine --------------------------------------------------- */

#define QARVI_REGEX_ERROR_SIZE 48u

/* The regular-expression family's error record, shared by the FIND engine behind the natural-pattern
 * statements.
 * Operations refuse a record whose struct_size is below 48. */
typedef struct QarviRegexError {
  uint32_t struct_size;  /* 48 */
  uint32_t status;       /* QarviRegexStatus */
  int32_t library_error; /* PCRE2 error code; the bad byte of a flag; errno of a FILE failure; the
                            YLRuntimeStatus of a resource failure; else 0 */
  uint32_t reserved;
  uint64_t offset; /* PCRE2 error offset; position of a bad flag; the size that broke a limit; else 0 */
  char code[16];   /* "QRG1100" ..., empty when unset */
  char* message;   /* owned (free()), NULL when unset */
} QarviRegexError;

/* True for the names of the REGEX rows. */
bool qarvi_regex_is_builtin(const char* name);
bool qarvi_regex_serves(uint32_t id);

/* Runs the built-in `name` with the lent arguments (the natural-pattern call goes to the FIND engine
 * unchanged).
 * Sets *result (when given) to NULL first; answers false and does nothing else when `error` is NULL or
 * its struct_size is below 48; otherwise clears the record and answers true with the result in *result,
 * or false with the record filled. */
bool qarvi_regex_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                size_t argument_count, YLValue* result, QarviRegexError* error);
bool qarvi_regex_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                             const YLValue* arguments, size_t argument_count, YLValue* result,
                             QarviRegexError* error);

/* Runs the method `method` (IsClosed, Close, Pattern, Flags, IsMatch, Test, Find, FindAll, Split,
 * Replace; ASCII case ignored) of the REGEX value `receiver` (borrowed) with the lent arguments, with
 * the same record and result rules as qarvi_regex_builtin_invoke. */
bool qarvi_regex_invoke(YLExecutionContext* context, const YLValue* receiver, const char* method,
                        const YLValue* arguments, size_t argument_count, YLValue* result,
                        QarviRegexError* error);

/* True when the value is a NATIVE_RESOURCE of type "QARVI.REGEX", open or closed, of any runtime. */
bool qarvi_regex_value_is(const YLValue* value);

/* Sets struct_size to 48 and clears the rest; NULL is ignored. */
void qarvi_regex_error_init(QarviRegexError* error);
/* Frees the message and clears the whole record, struct_size included; NULL is ignored. */
void qarvi_regex_error_free(QarviRegexError* error);
/* "OK" ... "RUNTIME_ERROR"; "UNKNOWN" for any other number. */
const char* qarvi_regex_status_name(uint32_t status);

/* ---- Content cryptography ------------------------------------------------------------------------- */

/* True for the names of the CONTENT_CRYPTO rows. */
bool qarvi_crypto_v2_is_builtin(const char* name);
bool qarvi_crypto_v2_serves(uint32_t id);

/* Runs the content-cryptography built-in `name` with the lent arguments: sets *result to NULL and clears
 * the record first, answers true with the result in *result, or false with the record's constant code
 * ("QCRYPTO22xx") and message. `context` (NULL: the current one) must be the calling thread's current
 * context. */
bool qarvi_crypto_v2_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                    size_t argument_count, YLValue* result, QarviBuiltinError* error);
bool qarvi_crypto_v2_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                                 const YLValue* arguments, size_t argument_count, YLValue* result,
                                 QarviBuiltinError* error);

/* ---- WebSocket server ------------------------------------------------------------------------------ */

/* True for the names of the WS_SERVER rows (WSSERVER ... WSFLOWCONTROL). */
bool qarvi_ws_server_is_builtin(const char* name);
bool qarvi_ws_server_serves(uint32_t id);

/* Runs the WebSocket server built-in `name` with the lent arguments: sets *result to NULL and clears the
 * record first, answers true with the result in *result, or false with the record's constant code
 * ("QSV600x") and message. `context` (NULL: the current one) must be the calling thread's current
 * context; server values are reachable only on their runtime's owner thread. */
bool qarvi_ws_server_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                    size_t argument_count, YLValue* result, QarviBuiltinError* error);
bool qarvi_ws_server_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                                 const YLValue* arguments, size_t argument_count, YLValue* result,
                                 QarviBuiltinError* error);

/* ---- Cryptography ----------------------------------------------------------------------------------- */

/* True for the names of the CRYPTO rows. */
bool qarvi_crypto_is_builtin(const char* name);
bool qarvi_crypto_serves(uint32_t id);

/* Runs the cryptography built-in `name` with the lent arguments: sets *result to NULL and clears the
 * record first, answers true with the result in *result, or false with the record's constant code
 * ("QCRYPTO1xxx" and "QCRYPTO2xxx") and message. A given `context` must be the calling thread's current
 * context on its runtime's owner thread; results are made in its runtime (NULL: the resolved one). */
bool qarvi_crypto_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                 size_t argument_count, YLValue* result, QarviBuiltinError* error);
bool qarvi_crypto_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                              const YLValue* arguments, size_t argument_count, YLValue* result,
                              QarviBuiltinError* error);

/* ---- TOTP codes ------------------------------------------------------------------------------------- */

/* Runs the code generator (secret [, options]); `name` must be the name of the TOTP row in any ASCII
 * letter case. Sets *result to NULL and clears the record first, answers true with the code as a STRING,
 * or false with the record's constant code ("QTOTP") and message. A given `context` must be the calling
 * thread's current context on its runtime's owner thread. */
bool qarvi_totp_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                               size_t argument_count, YLValue* result, QarviBuiltinError* error);
/* The name test and id routing of the one-routine family, answered from the table. */
bool qarvi_totp_is_builtin(const char* name);
bool qarvi_totp_serves(uint32_t id);
bool qarvi_totp_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                            const YLValue* arguments, size_t argument_count, YLValue* result,
                            QarviBuiltinError* error);

/* ---- Script resource factories -------------------------------------------------------------------- */

/* The factories' error record, filled in place (no allocation): code and message, NUL-terminated. */
typedef struct QarviScriptIoError {
  char code[16]; /* "QSI1002" ..., empty when unset */
  char message[192];
} QarviScriptIoError;

/* True for the names of the SCRIPT_IO rows (SQLITEOPEN, WSCLIENT). */
bool qarvi_script_io_is_builtin(const char* name);
/* True for the ids this build has a factory for: SQLITEOPEN and WSCLIENT (database/script_io.cpp). */
bool qarvi_script_io_serves(uint32_t id);

/* Runs SQLITEOPEN(path [, options]) or WSCLIENT(url [, options]): clears the record (optional) and sets
 * *result to NULL first, answers true with the new DATABASE or (unconnected) WEBSOCKET value, or false
 * with the record's code ("QSI1xxx", the component error's code, "QSI2001" or "QSI2002") and message.
 * `context` NULL: the calling thread's current one. */
bool qarvi_script_io_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                    size_t argument_count, YLValue* result, QarviScriptIoError* error);
bool qarvi_script_io_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                                 const YLValue* arguments, size_t argument_count, YLValue* result,
                                 QarviScriptIoError* error);

/* ---- Binary files and streaming SHA-256 ----------------------------------------------------------- */

/* The binary family's error record: constant texts, NULL when unset. */
typedef struct QarviBinaryError {
  const char* code;
  const char* message;
  int32_t number; /* system error number, or the runtime status of a resource failure; 0 otherwise */
} QarviBinaryError;

/* True for the names of the BINARY rows. */
bool qarvi_binary_is_builtin(const char* name);
bool qarvi_binary_serves(uint32_t id);

/* Runs the binary built-in `name` with the lent arguments: sets *result to NULL and clears the record
 * first, answers true with the result in *result, or false with the record filled. `context` (NULL: the
 * current one) must be the calling thread's current context, on its runtime's owner thread. False and
 * nothing else when `error` is NULL. */
bool qarvi_binary_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                 size_t argument_count, YLValue* result, QarviBinaryError* error);
bool qarvi_binary_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                              const YLValue* arguments, size_t argument_count, YLValue* result,
                              QarviBinaryError* error);

/* ---- URL/HTTP client ----------------------------------------------------------------------------- */

#define QARVI_URL_ERROR_STRUCT_SIZE 40u

/* The URL client's error record. */
typedef struct QarviUrlError {
  uint32_t struct_size;  /* 40 */
  uint32_t status;       /* QarviUrlStatus */
  uint32_t native_error; /* errno, resolver code, OpenSSL code (capped at 2147483647) or verify result */
  char code[16];         /* such as "QUR2002"; at most 15 characters */
  char* message;         /* owned; NULL when its allocation failed */
} QarviUrlError;

/* True for the names of the URL rows (URLGET, URLPOST, URLREQUEST). */
bool qarvi_url_is_builtin(const char* name);
bool qarvi_url_serves(uint32_t id);

/* Runs one URL call on the calling thread: true with a new result MAP in *result, or false with the
 * record filled and *result NULL. The record is reset on entry. */
bool qarvi_url_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                              size_t argument_count, YLValue* result, QarviUrlError* error);
bool qarvi_url_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                           const YLValue* arguments, size_t argument_count, YLValue* result,
                           QarviUrlError* error);

/* Sets the size word 40 and clears the rest; NULL is ignored. */
void qarvi_url_error_init(QarviUrlError* error);
/* Frees the message and clears the whole record, size word included; NULL is ignored. */
void qarvi_url_error_free(QarviUrlError* error);
/* "OK" ... "SECURITY_ERROR"; "UNKNOWN" for any other number. */
const char* qarvi_url_status_name(uint32_t status);

/* ---- Array statistics -------------------------------------------------------------------------------- */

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

/* True for the names of the STATISTICS rows. */
bool qarvi_statistics_is_builtin(const char* name);
bool qarvi_statistics_serves(uint32_t id);

/* Runs the built-in `name` (messages repeat it as passed) over `argument_count` lent arguments. Sets
 * *result to NULL first; returns QARVI_STATISTICS_OK with the result there, or another status with
 * `error` (optional; cleared first) holding status, code and message. A missing result slot or name, or
 * a positive count without arguments, is INVALID_ARGUMENT. */
QarviStatisticsStatus qarvi_statistics_invoke(const char* name, const YLValue* arguments,
                                              size_t argument_count, YLValue* result,
                                              QarviStatisticsError* error);
QarviStatisticsStatus qarvi_statistics_run(uint32_t id, const char* name, const YLValue* arguments,
                                           size_t argument_count, YLValue* result,
                                           QarviStatisticsError* error);

/* ---- Scalar math ------------------------------------------------------------------------------------- */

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

/* True for the names of the MATH rows. */
bool qarvi_math_is_scalar_builtin(const char* name);
bool qarvi_math_serves(uint32_t id);

/* Runs the built-in `name` (messages repeat it as passed) over `argument_count` lent arguments. Sets
 * *result to NULL first; returns QARVI_MATH_OK with the result there, or another status with `error`
 * (optional; cleared first) holding status, code and message. A missing result slot or name, or a
 * positive count without arguments, is INVALID_ARGUMENT. */
QarviMathStatus qarvi_math_invoke_scalar(const char* name, const YLValue* arguments, size_t argument_count,
                                         YLValue* result, QarviMathError* error);
QarviMathStatus qarvi_math_run_scalar(uint32_t id, const char* name, const YLValue* arguments,
                                      size_t argument_count, YLValue* result, QarviMathError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviStatisticsError) == QARVI_STATISTICS_ERROR_STRUCT_SIZE,
              "QarviStatisticsError is 32 bytes");
static_assert(sizeof(QarviMathError) == QARVI_MATH_ERROR_STRUCT_SIZE, "QarviMathError is 32 bytes");
static_assert(sizeof(QarviFileError) == QARVI_FILE_ERROR_SIZE, "QarviFileError layout");
static_assert(sizeof(QarviRegexError) == QARVI_REGEX_ERROR_SIZE, "QarviRegexError layout");
static_assert(sizeof(QarviMossDBError) == QARVI_MOSSDB_ERROR_SIZE, "QarviMossDBError layout");
#endif

#endif
