/* The MossDB request and response messages carried in the encrypted frames: a request is the operation,
 * the SQL length and the SQL text; a response is a status and a message, then for a success the
 * affected-row count, the column names and the rows of typed cells (NULL, INTEGER, NUMBER, STRING).
 *
 * Ownership: a built request is a malloc'd buffer the caller wipes and frees; a response's rows are made
 * in the calling thread's current runtime and handed over in *result; an error text is a malloc'd text
 * the caller frees. Nothing here keeps state. */
#ifndef QARVI_DATABASE_MOSSDB_MESSAGES_H
#define QARVI_DATABASE_MOSSDB_MESSAGES_H

#include <stddef.h>
#include <stdint.h>

#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QMD_OPERATION_EXECUTE 1u
#define QMD_OPERATION_QUERY 2u
#define QMD_REQUEST_HEADER_BYTES 8u

/* The request for `operation` over `size` bytes of SQL: 8 + size bytes, or NULL when it cannot be
 * allocated. */
uint8_t* qmd_build_request(uint8_t operation, const char* sql, size_t size);

typedef enum QmdResponseOutcome {
  QMD_RESPONSE_INVALID = 0, /* not a well-formed answer to the request */
  QMD_RESPONSE_ERROR = 1,   /* the server's error text in *error_text */
  QMD_RESPONSE_SUCCESS = 2  /* the result in *result */
} QmdResponseOutcome;

/* Reads the response to a request of `operation`: for an execute the affected-row count (an INTEGER, a
 * NUMBER from 2^63 on), for a query an ARRAY of one MAP per row (column name to cell, in column order).
 * *result and *error_text are set to NULL first. An error's text stops at a zero byte and is "Remote SQL
 * statement failed" when empty. A row result without columns cannot come from SQL and is invalid, as is
 * one whose counts promise more than its bytes hold; storage running out while the rows are built makes
 * the response invalid too. */
QmdResponseOutcome qmd_read_response(const uint8_t* data, size_t size, uint8_t operation, YLValue* result,
                                     char** error_text);

#ifdef __cplusplus
}
#endif

#endif
