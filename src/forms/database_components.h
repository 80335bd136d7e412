/* Design-time database components: the SQLite, VarnoDB and PostgreSQL controls of a set of forms as a
 * list of database settings, the managed block of "PUBLIC <id> AS DATABASE" declarations in the slots
 * source that the forms share (kept in step together with the widget-variable block), the database
 * environment file "db_env.conf" (a private variant for the developer's machine and an example to ship)
 * and the bundle's components file. Nothing at run time depends on these; hosts read the files through
 * the database settings reader.
 *
 *   && <QARVI-AUTO-DATABASE-COMPONENTS-BEGIN>
 *   && Generated from Database components. Do not edit this block.
 *   PUBLIC orders AS DATABASE
 *   && <QARVI-AUTO-DATABASE-COMPONENTS-END>
 *
 * No clear-text password is ever written: a password that is not an ${ENV:...} reference is written as
 * the reference ${ENV:QARVI_<ID>_PASSWORD}. Files are replaced atomically through a temporary file
 * created exclusively with its final mode (0600 for the private environment file, 0644 otherwise).
 *
 * Ownership: a component list owns every text of its items until qarvi_database_component_list_free,
 * which overwrites each password with zero bytes first. Errors are message texts the caller frees with
 * free(); a call frees the message it is handed before it starts. Texts and lengths handed out are the
 * caller's (free()). No shared state: any thread may work on its own list and texts. */
#ifndef QARVI_FORMS_DATABASE_COMPONENTS_H
#define QARVI_FORMS_DATABASE_COMPONENTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "forms/form_source.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_DATABASE_BLOCK_BEGIN_MARKER "&& <QARVI-AUTO-DATABASE-COMPONENTS-BEGIN>"
#define QARVI_DATABASE_BLOCK_END_MARKER "&& <QARVI-AUTO-DATABASE-COMPONENTS-END>"
#define QARVI_DATABASE_BLOCK_HEADER "&& Generated from Database components. Do not edit this block."

/* One database control: the fields of QarviDatabaseSpec (database/database_config.h), texts owned. */
typedef struct QarviDatabaseComponent {
  char* id;
  char* provider; /* "sqlite", "varnodb" or "postgresql" */
  char* module;   /* the slots module of the component's form */
  char* file;
  char* open_mode;
  uint8_t auto_open;
  uint8_t create_parent_directory;
  uint32_t busy_timeout_ms;
  char* journal_mode;
  uint8_t foreign_keys;
  char* synchronous;
  char* initialization_script;
  char* endpoint;
  char* host;
  uint16_t port;
  char* database;
  char* username;
  char* password;
  uint8_t tls;
  uint8_t verify_tls;
  char* ca_file;
  char* tls_server_name;
  char* client_certificate;
  char* client_key;
  uint32_t connect_timeout_ms;
  uint32_t query_timeout_ms;
  uint32_t max_message_bytes;
  char* schema;
  char* sslmode;
  char* sslrootcert;
  char* sslcert;
  char* sslkey;
  char* application_name;
  uint8_t read_only;
} QarviDatabaseComponent;

typedef struct QarviDatabaseComponentList {
  QarviDatabaseComponent* items;
  size_t count;
  size_t capacity;
} QarviDatabaseComponentList;

/* What the components file records of one database (texts borrowed). */
typedef struct QarviDatabaseComponentMetadata {
  const char* id;
  const char* provider;
  const char* module;
} QarviDatabaseComponentMetadata;

/* Clears the list; NULL is ignored. */
void qarvi_database_component_list_init(QarviDatabaseComponentList* list);
/* Frees every item's texts (passwords zeroed first) and the items, and clears the list; NULL is ignored. */
void qarvi_database_component_list_free(QarviDatabaseComponentList* list);

/* Fills the (freed) list from the database controls of the forms (NULL entries skipped), each setting
 * taken from the control's property, else the schema's default, else the documented fallback, sorted by
 * id ignoring ASCII case. Two ids equal ignoring case, or a VarnoDB endpoint other than "server" or
 * "router", fail with the list freed. */
bool qarvi_database_collect_forms(const YLForm* const* forms, size_t form_count,
                                  QarviDatabaseComponentList* list, char** error);

/* Rewrites the database block of the slots source of `slots_module` from the components of that module
 * (list order), at the end of the source; refuses a result that does not compile. */
bool qarvi_database_variables_update_source(const QarviDatabaseComponent* components, size_t component_count,
                                            const char* slots_module, const char* source,
                                            size_t source_length, char** out_text, size_t* out_length,
                                            bool* out_changed, char** error);

/* Updates both managed blocks (widget variables, then databases) of the slots source shared by the
 * forms, which must all name the same slots module. *out_changed: the result differs from `source`. */
bool qarvi_database_update_managed_source(const YLForm* const* forms, size_t form_count, const char* source,
                                          size_t source_length, char** out_text, size_t* out_length,
                                          bool* out_changed, char** error);

/* Writes a database environment file for the components: the private variant (mode 0600) or, with
 * `example`, the one to ship (mode 0644, SQLite files naming the environment written "CHANGE_ME"). */
bool qarvi_database_write_environment(const char* path, const QarviDatabaseComponent* components,
                                      size_t component_count, bool example, char** error);

/* Writes a bundle components file (mode 0644). */
bool qarvi_database_write_components(const char* path, const QarviDatabaseComponentMetadata* metadata,
                                     size_t count, char** error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
