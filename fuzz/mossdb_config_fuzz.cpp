// Fuzzes the MossDB client configuration reader over arbitrary file bytes: a read either succeeds with
// a complete record (host, database, key file and key name present, the database a file name, names
// shorter than 256 bytes, every number within its range) or fails with a "QMD" code, a message and a
// cleared record, and never leaks or crashes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "database/mossdb_config.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

void check_record(const QarviMossDBConfig& config) {
  check(std::strcmp(config.path, "/fuzz/db.conf") == 0);
  for (const char* text : {config.host, config.database, config.key_file, config.key_name})
    check(text != nullptr && text[0] != '\0');
  check(std::strlen(config.database) < 256 && std::strlen(config.key_name) < 256);
  check(std::strpbrk(config.database, "/\\") == nullptr);
  check(std::strpbrk(config.key_name, "/\\") == nullptr);
  check(config.port >= 1);
  check(config.connect_timeout_ms >= 100 && config.connect_timeout_ms <= 300000);
  check(config.request_timeout_ms >= 100 && config.request_timeout_ms <= 3600000);
  check(config.max_message_bytes >= 4096 && config.max_message_bytes <= 268435456);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen takes no empty buffer
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (file == nullptr) return 0;
  QarviMossDBConfig config;
  qmd_client_config_defaults(&config);
  QarviMossDBError error;
  qarvi_mossdb_error_init(&error);
  if (qmd_client_config_read(file, "/fuzz/db.conf", &config, &error)) {
    check(error.message == nullptr && error.status == QARVI_MOSSDB_OK);
    check_record(config);
  } else {
    check(error.message != nullptr);
    check(std::strcmp(error.code, "QMD5002") == 0 || std::strcmp(error.code, "QMD5003") == 0);
    check(config.path == nullptr && config.host == nullptr && config.key_file == nullptr);
  }
  std::fclose(file);
  qmd_client_config_free(&config);
  qarvi_mossdb_error_free(&error);
  return 0;
}
