// DATABASE values crossing to another task: the settings captured into a task-independent record and a
// new, independent connection made from them in the receiving task.
#include <cstdlib>
#include <cstring>

#include "database/connection.h"
#include "database/database_value.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"

namespace {

// The connection's texts in the order of the settings record's fields, and the fields that point at their
// copies.
struct TextField {
  // A pair of member pointers rather than addresses, so the one constant table serves every
  // connection and every settings record: the capture loop applies source to the connection it
  // reads and target to the record it fills.
  char* QarviDatabaseConnection::*source;
  const char* QarviDatabaseSpec::*target;
};

// A row's index is also the index of its copy in the transfer's texts, so moving a row moves the
// slot the password lands in and kPasswordField has to follow. A new text needs a row here and a
// higher QARVI_DATABASE_TRANSFER_TEXT_COUNT; a count above the number of rows would leave null
// member pointers at the end.
constexpr TextField kTextFields[QARVI_DATABASE_TRANSFER_TEXT_COUNT] = {
    {&QarviDatabaseConnection::id, &QarviDatabaseSpec::id},
    {&QarviDatabaseConnection::provider, &QarviDatabaseSpec::provider},
    {&QarviDatabaseConnection::module, &QarviDatabaseSpec::module},
    {&QarviDatabaseConnection::file, &QarviDatabaseSpec::file},
    {&QarviDatabaseConnection::open_mode, &QarviDatabaseSpec::open_mode},
    {&QarviDatabaseConnection::journal_mode, &QarviDatabaseSpec::journal_mode},
    {&QarviDatabaseConnection::synchronous, &QarviDatabaseSpec::synchronous},
    {&QarviDatabaseConnection::initialization_script, &QarviDatabaseSpec::initialization_script},
    {&QarviDatabaseConnection::endpoint, &QarviDatabaseSpec::endpoint},
    {&QarviDatabaseConnection::host, &QarviDatabaseSpec::host},
    {&QarviDatabaseConnection::database, &QarviDatabaseSpec::database},
    {&QarviDatabaseConnection::username, &QarviDatabaseSpec::username},
    {&QarviDatabaseConnection::password, &QarviDatabaseSpec::password},
    {&QarviDatabaseConnection::ca_file, &QarviDatabaseSpec::ca_file},
    {&QarviDatabaseConnection::tls_server_name, &QarviDatabaseSpec::tls_server_name},
    {&QarviDatabaseConnection::client_certificate, &QarviDatabaseSpec::client_certificate},
    {&QarviDatabaseConnection::client_key, &QarviDatabaseSpec::client_key},
    {&QarviDatabaseConnection::schema, &QarviDatabaseSpec::schema},
    {&QarviDatabaseConnection::sslmode, &QarviDatabaseSpec::sslmode},
    {&QarviDatabaseConnection::sslrootcert, &QarviDatabaseSpec::sslrootcert},
    {&QarviDatabaseConnection::sslcert, &QarviDatabaseSpec::sslcert},
    {&QarviDatabaseConnection::sslkey, &QarviDatabaseSpec::sslkey},
    {&QarviDatabaseConnection::application_name, &QarviDatabaseSpec::application_name},
};

// Counted from zero in kTextFields: id is 0, file is 3, endpoint is 8, username is 11, password is
// 12.
constexpr size_t kPasswordField = 12;

// An absent text becomes an allocated empty string, so a null result means only that allocation
// failed; the caller frees the copy.
char* copy_text(const char* text) {
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// Sets the size and the scalar settings only; the text pointers stay as they were until the
// capture loop fills them.
void copy_flags(const QarviDatabaseConnection& c, QarviDatabaseSpec* settings) {
  settings->struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
  settings->auto_open = c.auto_open;
  settings->create_parent_directory = c.create_parent_directory;
  settings->foreign_keys = c.foreign_keys;
  settings->busy_timeout_ms = c.busy_timeout_ms;
  settings->port = c.port;
  settings->tls = c.tls;
  settings->verify_tls = c.verify_tls;
  settings->connect_timeout_ms = c.connect_timeout_ms;
  settings->query_timeout_ms = c.query_timeout_ms;
  settings->max_message_bytes = c.max_message_bytes;
  settings->read_only = c.read_only;
}

// The provider text is captured as the connection holds it, so each spelling is tested, in any
// letter case: "PgSQL" matches the third.
bool is_postgresql_provider(const char* provider) {
  return yl_ascii_iequal(provider, "postgresql") || yl_ascii_iequal(provider, "postgres") ||
         yl_ascii_iequal(provider, "pgsql");
}

}  // namespace

extern "C" {

bool qarvi_database_transfer_capture(const YLValue* value, QarviDatabaseTransfer** out,
                                     QarviDatabaseError* error) {
  if (out != nullptr) *out = nullptr;
  // The ownership test comes before the payload is read, so a value of another task or type ends
  // as a null connection and takes the same failure as a missing out slot.
  const auto* connection =
      qarvi_database_value_is(value)
          ? static_cast<const QarviDatabaseConnection*>(yl_native_resource_payload(value))
          : nullptr;
  if (out == nullptr || connection == nullptr)
    return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                    "a DATABASE value owned by the current task is required for async transfer");
  // A transaction lives in the open connection, which stays behind; the receiver's new connection
  // could not continue it.
  if (connection->in_transaction)
    return qdb_fail(error, QARVI_DATABASE_RUNTIME_ERROR, 0, "QDB4010",
                    "an active DATABASE transaction cannot cross a Qarvi task boundary");
  // Zeroed memory matters: the texts not yet copied are NULL, so a half-filled transfer can be
  // freed at any point of the loop.
  auto* transfer = static_cast<QarviDatabaseTransfer*>(std::calloc(1, sizeof(QarviDatabaseTransfer)));
  if (transfer == nullptr)
    return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                    "cannot allocate database transfer snapshot");
  copy_flags(*connection, &transfer->settings);
  for (size_t i = 0; i < QARVI_DATABASE_TRANSFER_TEXT_COUNT; ++i) {
    transfer->texts[i] = copy_text(connection->*kTextFields[i].source);
    // If the copy at index 5 fails, texts 0 to 4 are released, 5 to 22 are still NULL, and *out
    // remains NULL.
    if (transfer->texts[i] == nullptr) {
      qarvi_database_transfer_free(transfer);
      return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                      "cannot retain database transfer configuration");
    }
    // The record borrows the transfer's copy, so the settings are usable only while the transfer
    // lives, though no longer tied to the source connection.
    transfer->settings.*kTextFields[i].target = transfer->texts[i];
  }
  *out = transfer;
  return true;
}

YLValue qarvi_database_transfer_materialize(YLExecutionContext* context, const QarviDatabaseSpec* settings,
                                            QarviDatabaseError* error) {
  if (context == nullptr || settings == nullptr) {
    // The create functions reset the record themselves; this path never reaches them.
    qdb_error_reset(error);
    qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
             "database transfer context and specification are required");
    return yl_value_null();
  }
  if (is_postgresql_provider(settings->provider))
    return qarvi_database_create_postgresql(context, settings, error);
  if (yl_ascii_iequal(settings->provider, "varnodb")) {
    qdb_error_reset(error);
    qdb_fail(error, QARVI_DATABASE_PROVIDER_ERROR, 0, "QDB4004",
             "database '%s' has no usable provider implementation",
             settings->id != nullptr ? settings->id : "");
    return yl_value_null();
  }
  // The fallback for every other provider text, so an unknown name is also handed to the SQLite
  // path.
  return qarvi_database_create_sqlite(context, settings, error);
}

void qarvi_database_transfer_free(QarviDatabaseTransfer* transfer) {
  if (transfer == nullptr) return;
  // The password is overwritten while its memory is still owned, its length taken from the
  // terminator. It is NULL when a capture failed at index 12 or earlier.
  char* password = transfer->texts[kPasswordField];
  if (password != nullptr) yl_platform_wipe(password, std::strlen(password));
  // The settings' text pointers alias these same blocks, so each is freed once, through texts;
  // free ignores the NULL slots of a partial capture.
  for (char* text : transfer->texts) std::free(text);
  std::free(transfer);
}

}  // extern "C"
