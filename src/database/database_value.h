/* DATABASE values: NATIVE_RESOURCE values ("qarvi.database.connection") whose payload is one
 * QarviDatabaseConnection. This component creates them from a settings record, tells them apart (a value
 * serves only the task that created it), reads their properties, runs their methods, and registers them
 * as the DATABASE value family that every engine consults for member reads and method calls. It also
 * answers the component's interface version and its provider table.
 *
 * Ownership: a created value is one reference for the caller, in the context's runtime; its connection
 * is released by the resource's finalizer (qdb_connection_free). Argument values are borrowed; a result
 * slot receives one reference for the caller. Every error record is the caller's and is reset or
 * filled as each function says. Only the runtime's owner thread, inside the creating task, reaches a
 * value's connection; nothing here takes a lock. */
#ifndef QARVI_DATABASE_DATABASE_VALUE_H
#define QARVI_DATABASE_DATABASE_VALUE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "database/database_config.h"
#include "database/database_error.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_DATABASE_PROVIDER_INFO_MIN_SIZE 32u

/* One row of the provider table. The texts are the table's own and are never freed. */
typedef struct QarviDatabaseProviderInfo {
  uint32_t struct_size; /* at least 32 */
  const char* id;
  const char* display_name;
  uint32_t flags;
} QarviDatabaseProviderInfo;

/* 0x10003: interface 1.3. Compatible: major part 1, minor part at most 3. */
uint32_t qarvi_database_abi_version(void);
bool qarvi_database_abi_is_compatible(uint32_t version);

/* The provider table: "sqlite", "varnodb", "postgresql", in this order. _at fills the row at the index;
 * _find compares ids ignoring ASCII case ("postgres" and "pgsql" find "postgresql"). Both are false for
 * an absent or too small record, an absent name or no such row. */
size_t qarvi_database_provider_count(void);
bool qarvi_database_provider_at(size_t index, QarviDatabaseProviderInfo* info);
bool qarvi_database_provider_find(const char* name, QarviDatabaseProviderInfo* info);

/* True for a NATIVE_RESOURCE of type "qarvi.database.connection" (or the legacy
 * "qarvi.database.sqlite") whose payload the caller may reach and which the calling task created.
 * Every operation below treats a value that fails this test as absent. */
bool qarvi_database_value_is(const YLValue* value);

/* True for a NATIVE_RESOURCE of type "qarvi.database.result" (nothing creates one). */
bool qarvi_database_value_is_result(const YLValue* value);

/* A new SQLite DATABASE value in the context's runtime, opened at once when the record's auto_open is
 * set, owned by the calling task. The error record is reset first. A missing context or an invalid record
 * is status 1, "QDB4001", "valid SQLite database specification is required"; allocation failures are
 * "QDB4009"; an open failure is the open's error; a runtime refusal of the resource is status 10,
 * "QDB4008", "cannot create database runtime value: %s". The NULL value on failure. */
YLValue qarvi_database_create_sqlite(YLExecutionContext* context, const QarviDatabaseSpec* settings,
                                     QarviDatabaseError* error);

/* A new VarnoDB DATABASE value in the context's runtime over a VarnoDB client made from the record's
 * settings, connected at once when auto_open is set, owned by the calling task. The error record is reset
 * first. A missing context or an invalid record is status 1, "QDB4001", "valid VarnoDB database
 * specification is required"; a client that cannot be made, or an open that fails, gives the client's
 * error; the other failures are those of qarvi_database_create_sqlite. */
YLValue qarvi_database_create_varnodb(YLExecutionContext* context, const QarviDatabaseSpec* settings,
                                      QarviDatabaseError* error);

/* A new DATABASE value of the record's provider: "varnodb" (any letter case) goes to
 * qarvi_database_create_varnodb, a PostgreSQL name ("postgresql", "postgres" or "pgsql") to
 * qarvi_database_create_postgresql, anything else to qarvi_database_create_sqlite. The error record is
 * reset first. */
YLValue qdb_create_database_value(YLExecutionContext* context, const QarviDatabaseSpec* settings,
                                  QarviDatabaseError* error);

/* A new PostgreSQL DATABASE value in the context's runtime, connected at once when the record's
 * auto_open is set, owned by the calling task. The error record is reset first. A missing context or an
 * invalid record is status 1, "QDB4001", "valid PostgreSQL database specification is required"; the
 * client's own checks, allocation failures ("QDB4009"), the connection's error and a runtime refusal
 * of the resource fail as for SQLite. The NULL value on failure. */
YLValue qarvi_database_create_postgresql(YLExecutionContext* context, const QarviDatabaseSpec* settings,
                                         QarviDatabaseError* error);

/* Reads the named property (IsOpen, Provider, Id, File, LastInsertId, Changes and the other providers'
 * properties), names compared ignoring ASCII case. *result is NULL first. False with the record filled:
 * status 1, "QDB4001", "database and member name are required"; status 8, "QDB4008", "DATABASE has no
 * property '%s'". */
bool qarvi_database_get_member(const YLValue* value, const char* name, YLValue* result,
                               QarviDatabaseError* error);

/* Runs the named method (ignoring ASCII case) on a DATABASE value with the arguments. *result is NULL
 * first. False with the record filled: status 1, "QDB4001", "database method invocation is invalid" for
 * a missing slot, value or name; the argument checks' "wrong number of arguments" (QDB4001) and
 * "incompatible arguments" (QDB4107); "DATABASE has no method '%s'" (QDB4008); or the provider's error. */
bool qarvi_database_invoke(YLExecutionContext* context, const YLValue* value, const char* name,
                           const YLValue* arguments, size_t argument_count, YLValue* result,
                           QarviDatabaseError* error);

/* The settings of a DATABASE value captured for another task: a QarviDatabaseSpec (struct_size 248)
 * whose text fields point at the record's own 23 texts, in the order of its fields. */
#define QARVI_DATABASE_TRANSFER_TEXT_COUNT 23u
typedef struct QarviDatabaseTransfer {
  QarviDatabaseSpec settings;
  char* texts[QARVI_DATABASE_TRANSFER_TEXT_COUNT];
} QarviDatabaseTransfer;

/* Copies every setting of a DATABASE value the calling task owns, password included, into a new
 * transfer in *out (NULL first); the handle, counters and owner stay behind. False with the record
 * filled: status 1, "QDB4001", "a DATABASE value owned by the current task is required for async
 * transfer"; status 10, "QDB4010", "an active DATABASE transaction cannot cross a Qarvi task boundary";
 * status 9, "QDB4009" when the copy cannot be allocated. */
bool qarvi_database_transfer_capture(const YLValue* value, QarviDatabaseTransfer** out,
                                     QarviDatabaseError* error);

/* A new DATABASE value in the receiving context from a captured settings record, owned by the calling task
 * and open only when auto_open is set; the transfer stays intact. Missing arguments: status 1, "QDB4001",
 * "database transfer context and specification are required". Otherwise as qdb_create_database_value. */
YLValue qarvi_database_transfer_materialize(YLExecutionContext* context, const QarviDatabaseSpec* settings,
                                            QarviDatabaseError* error);

/* Frees a transfer and its texts, the password overwritten first; NULL is ignored. */
void qarvi_database_transfer_free(QarviDatabaseTransfer* transfer);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
