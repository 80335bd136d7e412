/* VarnoDB connections: the payload of a VarnoDB DATABASE value over one QarviVarnoDBClient. This
 * component creates such a connection from a settings record, applies the opening rule, and shapes the
 * row sets of the client's answers into the results of the Query methods.
 *
 * A transaction does not survive its connection: when the connection breaks while a transaction begun
 * with Begin is open, the server has discarded the transaction, so the next use does not quietly
 * reconnect (which would run later statements outside any transaction and let Commit report success).
 * It fails until Rollback or Close ends the lost transaction; Rollback then succeeds without a request.
 *
 * Ownership: parameters and answers are borrowed; a result slot receives one reference for the caller in
 * the current runtime. Only the connection's owner thread calls these; nothing here takes a lock. */
#ifndef QARVI_DATABASE_VARNO_CONNECTION_H
#define QARVI_DATABASE_VARNO_CONNECTION_H

#include <stdbool.h>

#include "database/connection.h"
#include "database/database_error.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* A new, closed VarnoDB connection holding copies of the record's VarnoDB settings and its client. The
 * record needs a struct_size of at least 248, a non-empty id, host, database and username and the
 * provider "varnodb" (any letter case), else status 1, "QDB4001", "valid VarnoDB database specification
 * is required". Allocation failures are status 9, "QDB4009"; a client that cannot be made fails with the
 * client's error. NULL with the error filled on failure. */
QarviDatabaseConnection* qdb_connection_create_varnodb(const QarviDatabaseSpec* settings,
                                                       QarviDatabaseError* error);

/* The opening rule for a VarnoDB connection: the client is opened when it is closed. A connection whose
 * transaction was open when its client closed fails with status 10, "QDB4010", and stays closed. */
bool qdb_varnodb_open(QarviDatabaseConnection* connection, QarviDatabaseError* error);

/* True when the client closed under an open transaction (the transaction is lost). */
bool qdb_varnodb_transaction_lost(const QarviDatabaseConnection* connection);

/* How a Query method shapes the rows of an answer. */
typedef enum QdbQueryShape {
  QDB_QUERY_ROWS,  /* Query: an ARRAY of MAP rows */
  QDB_QUERY_ONE,   /* QueryOne: the first row as a MAP, or NULL */
  QDB_QUERY_VALUE, /* QueryValue: the first value of the first row, or NULL */
  QDB_QUERY_TABLE  /* QueryTable: ARRAY rows after a header row of column names when `header` is set */
} QdbQueryShape;

/* Binds the parameters into `sql`, sends it over the open client and shapes the answer's row set. */
bool qdb_varnodb_query(QarviDatabaseConnection* connection, const char* sql, const YLValue* parameters,
                       QdbQueryShape shape, bool header, YLValue* result, QarviDatabaseError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
