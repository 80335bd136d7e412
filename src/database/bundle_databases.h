/* Bundle databases: the databases an application bundle declares in "resources/database/components.conf"
 * (id, provider and the module whose PUBLIC DATABASE variable receives each), created from the database
 * environment file of the machine the application runs on and stored in a VM session's PUBLIC
 * variables. The database layer installs this as the bundle runner's database initializer, so console
 * bundles and the backend server's workers get their databases through it.
 *
 * Ownership: the bundle and session are borrowed; the created values belong to the session's runtime
 * (the variables keep their own references). An environment path handed out is heap text the caller
 * frees with free(). Runs on the thread that owns the session; nothing here takes a lock. */
#ifndef QARVI_DATABASE_BUNDLE_DATABASES_H
#define QARVI_DATABASE_BUNDLE_DATABASES_H

#include <stdbool.h>

#include "containers/bundle.h"
#include "database/database_error.h"
#include "host/vm_session.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Creates every database the bundle declares inside the session: the environment file is
 * `environment_path` when given and not empty, else QARVI_DB_ENV (legacy YLANG_DB_ENV) when set and not
 * empty, else "db_env.conf" beside the bundle. A NULL bundle, or one without the components entry, is
 * nothing to do: true. *out_path (when given) is NULL first and the path used on success. False with the
 * record filled: "QDB4003" for incomplete declarations or a declaration the file does not match,
 * "QDB4002" for a missing file, the file's load error, a creation error, or "QDB4008" when the session
 * refuses a value. Variables stored before a failure keep their values. */
bool qarvi_database_initialize_bundle_session(const YLBundle* bundle, YLVmSession* session,
                                              const char* environment_path, char** out_path,
                                              QarviDatabaseError* error);

/* The bundle runner's initializer over qarvi_database_initialize_bundle_session: on failure the
 * record's code and its status name ("runtime error" for a record without a status). */
bool qdb_bundle_database_initializer(const YLBundle* bundle, YLVmSession* session, char code[16],
                                     const char** status_name);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
