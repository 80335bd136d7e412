/* The VarnoDB statement adapter. VarnoDB takes SQL as text and binds nothing itself, so positional "?"
 * parameters are written into the statement as literals before it is sent: a one-pass scanner finds
 * the placeholders outside string literals, quoted identifiers, comments and dollar-quoted bodies. It
 * also reads what the answers hold: changed-row counts, inserted ids, row sets (possibly nested in the
 * results of several statements) and column names.
 *
 * Literals assume standard SQL strings: inside single quotes only a doubled quote is special, and a
 * backslash is an ordinary character. A server that treated backslashes as escapes would read such a
 * literal differently, so text parameters are written for servers with standard strings.
 *
 * Ownership: parameters and answers are borrowed; a bound SQL text is heap text the caller frees with
 * free(). A row set found in an answer borrows from it. Nothing here keeps state or takes a lock. */
#ifndef QARVI_DATABASE_VARNO_STATEMENT_H
#define QARVI_DATABASE_VARNO_STATEMENT_H

#include <stdbool.h>
#include <stddef.h>

#include "database/connection.h"
#include "database/database_error.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QDB_VARNODB_COLUMN_NAME_SIZE 128u

/* A growable NUL-terminated text: capacity from 512 bytes, doubling. Zero-initialise it; free `data`. */
typedef struct QdbSqlBuffer {
  char* data;
  size_t length;
  size_t capacity;
} QdbSqlBuffer;

/* The rows of an answer: the MAP holding them, its "rows" ARRAY and its "columns" value (NULL when the
 * MAP has none); all borrowed from the answer. */
typedef struct QdbVarnoRowSet {
  const YLValue* map;
  const YLValue* rows;
  const YLValue* columns;
} QdbVarnoRowSet;

/* Writes `parameters` (NULL or a NULL value: none; else an ARRAY binding in order) into `sql`: true with
 * the new text in *out, false with the error filled (status 7 or 6, "QDB4207"; 9, "QDB4009") and no
 * text. A STRING, DATE or DATETIME holding a NUL byte is refused (status 7, "QDB4207"). NULL sql or out:
 * false, nothing recorded. */
bool qdb_varnodb_bind_sql(const char* sql, const YLValue* parameters, char** out, QarviDatabaseError* error);

/* Binds `parameters` into `sql` and sends it over the connection's client: true with the answer MAP in
 * *answer (NULL first), false with the binding's or the client's error. */
bool qdb_varnodb_send_bound(QarviDatabaseConnection* connection, const char* sql, const YLValue* parameters,
                            YLValue* answer, QarviDatabaseError* error);

/* Execute on an open VarnoDB connection: binds, sends the SQL request and, on success, stores the
 * INTEGER changed-row count in *result, the count clamped to 32 bits in `changes` and the inserted id
 * in `last_insert_id`. A failure leaves both counters as they were. */
bool qdb_varnodb_execute(QarviDatabaseConnection* connection, const char* sql, const YLValue* parameters,
                         YLValue* result, QarviDatabaseError* error);

/* The first INTEGER under one of `names` (NULL-terminated, tried in order) in the answer MAP, else in
 * its "last_result" MAP, and so on down; 0 when there is none. */
int64_t qdb_varnodb_response_integer(const YLValue* answer, const char* const* names);

/* The names Execute reads: the changed-row count and the inserted id. */
extern const char* const qdb_varnodb_change_names[];
extern const char* const qdb_varnodb_insert_id_names[];

/* True when the answer holds a row set ("rows" ARRAY here, else in "last_result", else in the
 * "results" elements from the last to the first), which then fills *row_set. */
bool qdb_varnodb_find_rows_in_map(const YLValue* answer, QdbVarnoRowSet* row_set);

/* The name of column `index` (from 0): a STRING element of the column ARRAY, or the "name" (else
 * "column") STRING of a MAP element; otherwise "column<index + 1>". At most 127 bytes, NUL-terminated. */
void qdb_varnodb_column_name(const YLValue* columns, size_t index, char buffer[QDB_VARNODB_COLUMN_NAME_SIZE]);

/* Appends `length` bytes of `text`. False when the buffer cannot grow. */
bool qdb_sql_append(QdbSqlBuffer* buffer, const char* text, size_t length);

/* Appends a single-quoted SQL literal of `length` bytes of `text`, each single quote doubled. False
 * when the buffer cannot grow. */
bool qdb_sql_append_quoted(QdbSqlBuffer* buffer, const char* text, size_t length);

#ifdef __cplusplus
}
#endif

#endif
