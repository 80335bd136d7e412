/* What the PostgreSQL provider's sources share; not part of the public interface: the client record,
 * the report of a failed result, and the conversion of one result field into a value. */
#ifndef QARVI_DATABASE_POSTGRES_PROVIDER_INTERNAL_H
#define QARVI_DATABASE_POSTGRES_PROVIDER_INTERNAL_H

#include <libpq-fe.h>

#include "database/libpq_library.h"
#include "database/postgres_provider.h"

struct QarviPostgreSQLClient {
  char* host;
  uint16_t port;
  char* database;
  char* username;
  char* password;
  char* schema;
  char* sslmode;
  char* sslrootcert;
  char* sslcert;
  char* sslkey;
  char* application_name;
  uint32_t connect_timeout_ms;
  uint32_t query_timeout_ms;
  uint8_t read_only;
  PGconn* connection; /* NULL while closed */
  uint64_t request_count;
  double last_elapsed_ms;
};

/* qarvi_postgresql_client_open, connecting and setting up through `library`: the process's libpq, or
 * one that failed to load, which fails the open as status 4, "QDB4404", "PostgreSQL connection failed:
 * cannot load <soname>: <reason>" (later calls on a connection go through the process's libpq). */
bool qdb_postgresql_client_open_with(QarviPostgreSQLClient* client,
                                     const qarvi::database::LibpqLibrary& library, QarviDatabaseError* error);

/* Records a result whose status is bad as status 6, "QDB4406", "PostgreSQL <operation> failed" followed
 * by the SQLSTATE, severity, primary message and detail (or hint) it carries; answers false. */
bool qdb_postgresql_result_failed(const PGresult* result, const char* operation, QarviDatabaseError* error);

/* Records "PostgreSQL <operation> failed: <libpq's message>" with the given status and code (libpq
 * returned no result, or no connection); answers false. */
bool qdb_postgresql_libpq_failed(const PGconn* connection, QarviDatabaseStatus status, const char* code,
                                 const char* operation, QarviDatabaseError* error);

/* The value of the field at (row, column) by its column type: NULL, LOGICAL, INTEGER, NUMBER, DECIMAL,
 * DATE, DATETIME, the decoded JSON, or a STRING of its bytes. False (NULL in *value) when the value
 * cannot be allocated. */
bool qdb_postgresql_field_value(const PGresult* result, int row, int column, YLValue* value);

#endif
