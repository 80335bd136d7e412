/* The SQLite provider: a connection over one SQLite handle (Debian's libsqlite3, serialized mode). It
 * opens the file with the connection's mode, applies the busy time-out and pragmas, runs the
 * initialization script on a new database, compiles statements with positional parameters bound from
 * language values, and turns result columns into values and rows into MAPs or ARRAYs. Every SQLite
 * failure becomes a QarviDatabaseError whose native code is SQLite's result code. Nothing here
 * registers functions, hooks or extensions, and extension loading stays off.
 *
 * A "file:" setting is a URI: the directory made for it and the test of whether the database is new use
 * the URI's path, and a URI naming an in-memory database ("file::memory:", "mode=memory") counts as
 * ":memory:".
 *
 * Ownership: parameters are borrowed; a result slot receives one reference for the caller, in the
 * current runtime (whose context the caller has entered). A statement handed out by qdb_prepare belongs
 * to the caller, who finalises it. Only the connection's owner thread calls these. */
#ifndef QARVI_DATABASE_SQLITE_PROVIDER_H
#define QARVI_DATABASE_SQLITE_PROVIDER_H

#include <stdbool.h>

#include "database/connection.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct sqlite3_stmt;

/* Opens the handle of a closed SQLite connection, applies its settings (qdb_apply_pragmas) and, on a
 * new database, runs its initialization script. Any failure leaves the connection closed. */
bool qdb_sqlite_open(QarviDatabaseConnection* connection, QarviDatabaseError* error);

/* The busy time-out, then (unless read-only) the journal mode, the synchronous mode and the foreign-key
 * switch of an open connection. */
bool qdb_apply_pragmas(QarviDatabaseConnection* connection, QarviDatabaseError* error);

/* Runs SQL text that may hold several statements, without parameters or results, opening the
 * connection when needed. Failure: status 6, "QDB4106", "SQLite error for '%s': %s". */
bool qdb_execute_sql(QarviDatabaseConnection* connection, const char* sql, QarviDatabaseError* error);

/* Opens the connection when needed, compiles the first statement of `sql` and binds `parameters` (NULL
 * or a NULL value for none, else an ARRAY with one element per placeholder). The statement in
 * *statement on success; on failure none, and nothing left to finalise. A text holding no statement
 * (only blanks or comments) counts as no SQL text. */
bool qdb_prepare(QarviDatabaseConnection* connection, const char* sql, const YLValue* parameters,
                 struct sqlite3_stmt** statement, QarviDatabaseError* error);

/* qdb_prepare through the connection's statement cache: a statement compiled earlier for the same text
 * is reset and bound again instead of compiled anew. The statement belongs to the caller until it hands
 * it back with qdb_statement_give_back (never finalise it). Results, errors and counters are those of
 * qdb_prepare. */
bool qdb_statement_take(QarviDatabaseConnection* connection, const char* sql, const YLValue* parameters,
                        struct sqlite3_stmt** statement, QarviDatabaseError* error);

/* Resets a statement from qdb_statement_take, clears its bindings and keeps it for its text (the least
 * recently used one makes room when the cache is full). NULL is ignored. */
void qdb_statement_give_back(QarviDatabaseConnection* connection, struct sqlite3_stmt* statement);

/* Finalises every kept statement; done before the handle closes. */
void qdb_statement_cache_clear(QarviDatabaseConnection* connection);

/* The value of one column of the current row: INTEGER, NUMBER, STRING (its bytes, NULs kept), an ARRAY
 * of INTEGER bytes for a blob, or NULL. False (NULL in *value) when the value cannot be allocated. */
bool qdb_column_value(struct sqlite3_stmt* statement, int column, YLValue* value);

/* Query and QueryTable: every row, as a MAP from column name to value, or (table) as an ARRAY of the
 * values with, when `header` is set, an ARRAY of the column names first. The new ARRAY in *result. */
bool qdb_query_rows(QarviDatabaseConnection* connection, const char* sql, const YLValue* parameters,
                    bool table, bool header, YLValue* result, QarviDatabaseError* error);

/* QueryOne and QueryValue: the first row as a MAP (or, with `value`, its first column's value), or NULL
 * when there is none; later rows are not read. */
bool qdb_query_one(QarviDatabaseConnection* connection, const char* sql, const YLValue* parameters,
                   bool value, YLValue* result, QarviDatabaseError* error);

/* Execute: runs the statement to completion (rows it returns are dropped), then stores the handle's
 * change count in `changes` and its last inserted row id in `last_insert_id`. */
bool qdb_execute_statement(QarviDatabaseConnection* connection, const char* sql, const YLValue* parameters,
                           QarviDatabaseError* error);

/* Closes an open handle; a closed connection succeeds at once. On failure the handle stays. */
bool qdb_sqlite_close(QarviDatabaseConnection* connection, QarviDatabaseError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
