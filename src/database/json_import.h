/* JSON table import: CreateTableFromJson on a DATABASE value. One column is inferred per field of the
 * first record (its kind fixes the column type; later records must agree), the table is created with an
 * automatically numbered primary key "rec_no", and every record becomes one row, all inside one
 * transaction of the import's own: the table either exists with every record or not at all.
 *
 * The import refuses to start while the connection's transaction (Begin) is open: its own BEGIN,
 * COMMIT and ROLLBACK would otherwise end or undo the caller's transaction on servers that do not
 * refuse a nested BEGIN.
 *
 * Ownership: the table name and source are borrowed; the result slot receives the INTEGER count of
 * records inserted. Only the connection's owner thread calls this; nothing here takes a lock. */
#ifndef QARVI_DATABASE_JSON_IMPORT_H
#define QARVI_DATABASE_JSON_IMPORT_H

#include <stdbool.h>

#include "database/connection.h"
#include "database/database_error.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Limits of one import. */
#define QDB_JSON_MAX_SOURCE_BYTES 16777216u
#define QDB_JSON_MAX_RECORDS 100000u
#define QDB_JSON_MAX_FIELDS 1024u
#define QDB_JSON_MAX_NAME_BYTES 1024u
#define QDB_JSON_MAX_NESTED_BYTES 1048576u

/* Imports `source` (JSON text, or the ARRAY of MAP records or the one MAP record it decodes to) into a
 * new table `table` (a STRING); with `create_only` the table is made and no record inserted. *result is
 * NULL first and the INTEGER count of records inserted on success, which `last_insert_id` and `changes`
 * take as well. Failures: status 7 with "QDB4300" to "QDB4303" for a refused source, name or record
 * (the database untouched); status 10, "QDB4010" inside an open transaction; status 6, "QDB4305" for a
 * table that exists, "QDB4306" for a failed statement, "QDB4307" when the rollback failed too; status 9,
 * "QDB4009" when memory runs out; or the opening rule's error. */
bool qdb_create_table_from_json(QarviDatabaseConnection* connection, const YLValue* table,
                                const YLValue* source, bool create_only, YLValue* result,
                                QarviDatabaseError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
