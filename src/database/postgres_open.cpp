// The database layer's side of POSTGRESOPEN: the checked options become the settings of a script-opened
// PostgreSQL database ("script.postgresql", opened at once) and a DATABASE value is made from them.
#include "builtins/library/first_run_internal.h"
#include "database/database_value.h"

bool qarvi_first_run_postgres_connect(YLExecutionContext* context,
                                      const QarviFirstRunPostgresSettings* options, YLValue* result) {
  QarviDatabaseSpec spec{};
  spec.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
  spec.id = "script.postgresql";
  spec.provider = "postgresql";
  spec.auto_open = 1;
  spec.host = options->host;
  spec.port = options->port;
  spec.database = options->database;
  spec.username = options->username;
  spec.password = options->password;
  spec.schema = options->schema;
  spec.sslmode = options->sslmode;
  spec.sslrootcert = options->sslrootcert;
  spec.sslcert = options->sslcert;
  spec.sslkey = options->sslkey;
  spec.application_name = options->application_name;
  spec.connect_timeout_ms = options->connect_timeout_ms;
  spec.query_timeout_ms = options->query_timeout_ms;
  spec.read_only = options->read_only ? 1 : 0;
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  YLValue value = qarvi_database_create_postgresql(context, &spec, &error);
  qarvi_database_error_free(&error);
  if (!qarvi_database_value_is(&value)) {
    yl_value_release(&value);
    *result = yl_value_null();
    return false;
  }
  *result = value;
  return true;
}
