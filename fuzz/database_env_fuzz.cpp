// Fuzzes the database environment file reader over arbitrary file bytes: a load either succeeds with
// complete records (every text present, ids unique ignoring case, providers among the three, a SQLite
// section naming its file) or fails with a "QDB" code and a message, and never leaks or crashes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/database_config.h"
#include "fuzz_support.h"
#include "runtime/platform.h"

namespace {

using fuzz_support::check;

// The file lives in memory; the reader opens it by its /proc name like any other path.
struct Session {
  int descriptor = -1;
  std::string path;

  Session() {
    descriptor = memfd_create("qarvi-fuzz-db-env", MFD_CLOEXEC);
    if (descriptor < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(descriptor);
    // Tokens have something to read: one set variable, one set to the empty text.
    setenv("QARVI_FUZZ_DB", "fuzz-value", 1);
    setenv("QARVI_FUZZ_DB_EMPTY", "", 1);
    setenv("XDG_DATA_HOME", "/xdg", 1);
  }

  void fill(const uint8_t* data, size_t size) const {
    if (ftruncate(descriptor, 0) != 0) std::abort();
    if (size > 0 && pwrite(descriptor, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  }
};

Session& session() {
  static Session instance;
  return instance;
}

void check_record(const QarviDatabaseConfig* config, const QarviDatabaseSpec& settings) {
  check(settings.struct_size == QARVI_DATABASE_SPEC_STRUCT_SIZE);
  const char* const texts[] = {
      settings.id,         settings.provider,     settings.module,          settings.file,
      settings.open_mode,  settings.journal_mode, settings.synchronous,     settings.initialization_script,
      settings.endpoint,   settings.host,         settings.database,        settings.username,
      settings.password,   settings.ca_file,      settings.tls_server_name, settings.client_certificate,
      settings.client_key, settings.schema,       settings.sslmode,         settings.sslrootcert,
      settings.sslcert,    settings.sslkey,       settings.application_name};
  for (const char* text : texts) check(text != nullptr);
  check(settings.id[0] != '\0' && settings.module[0] != '\0');
  check(yl_ascii_iequal(settings.provider, "sqlite") || yl_ascii_iequal(settings.provider, "varnodb") ||
        yl_ascii_iequal(settings.provider, "postgresql"));
  if (yl_ascii_iequal(settings.provider, "sqlite")) check(settings.file[0] != '\0');
  if (yl_ascii_iequal(settings.provider, "varnodb")) check(settings.max_message_bytes >= 1024);
  // Ids are unique ignoring case, so each finds its own record.
  check(std::strcmp(qarvi_database_config_find(config, settings.id)->id, settings.id) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Session& s = session();
  s.fill(data, size);
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  QarviDatabaseConfig* config = qarvi_database_config_load(s.path.c_str(), "/app", nullptr, &error);
  if (config == nullptr) {
    check(error.status == QARVI_DATABASE_IO_ERROR || error.status == QARVI_DATABASE_CONFIGURATION_ERROR ||
          error.status == QARVI_DATABASE_PROVIDER_ERROR);
    check(std::strncmp(error.code, "QDB400", 6) == 0 && error.message != nullptr);
  } else {
    check(error.status == 0 && error.message == nullptr);
    const size_t count = qarvi_database_config_count(config);
    for (size_t i = 0; i < count; ++i) {
      QarviDatabaseSpec settings{};
      settings.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
      check(qarvi_database_config_at(config, i, &settings));
      check_record(config, settings);
    }
    QarviDatabaseSpec settings{};
    settings.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
    check(!qarvi_database_config_at(config, count, &settings));
  }
  qarvi_database_config_free(config);
  qarvi_database_error_free(&error);
  return 0;
}
