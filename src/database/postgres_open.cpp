// The database layer's side of POSTGRESOPEN: the checked options become the settings of a script-opened
// PostgreSQL database ("script.postgresql", opened at once) and a DATABASE value is made from them.
#include "builtins/library/first_run_internal.h"
#include "database/database_value.h"

bool qarvi_first_run_postgres_connect(YLExecutionContext* context,
                                      const QarviFirstRunPostgresSettings* options, YLValue* result) {
  QarviDatabaseSpec settings{};
  settings.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
  settings.id = "script.postgresql";
  settings.provider = "postgresql";
  settings.auto_open = 1;
  settings.host = options->host;
  settings.port = options->port;
  settings.database = options->database;
  settings.username = options->username;
  settings.password = options->password;
  settings.schema = options->schema;
  settings.sslmode = options->sslmode;
  settings.sslrootcert = options->sslrootcert;
  settings.sslcert = options->sslcert;
  settings.sslkey = options->sslkey;
  settings.application_name = options->application_name;
  settings.connect_timeout_ms = options->connect_timeout_ms;
  settings.query_timeout_ms = options->query_timeout_ms;
  settings.read_only = options->read_only ? 1 : 0;
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  YLValue value = qarvi_database_create_postgresql(context, &settings, &error);
  qarvi_database_error_free(&error);
  if (!qarvi_database_value_is(&value)) {
    yl_value_release(&value);
    *result = yl_value_null();
    return false;
  }
  *result = value;
  return true;
}
