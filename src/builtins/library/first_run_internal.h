/* What the first-run family's sources share; not part of the public interface: the family's text and
 * option checks, its failure helper, the PROMPT and POSTGRESOPEN members, the database layer's side of
 * POSTGRESOPEN, and the buffer that holds private file contents or typed input. */
#ifndef QARVI_BUILTINS_LIBRARY_FIRST_RUN_INTERNAL_H
#define QARVI_BUILTINS_LIBRARY_FIRST_RUN_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "builtins/library/first_run.h"
#include "runtime/platform.h"

/* The family's text rule: well-formed UTF-8 without a NUL byte. */
bool fr_utf8_text(const char* bytes, size_t length);
/* True for a STRING of at most `max_bytes` bytes without NUL (it may be empty). */
bool fr_text(const YLValue* value, size_t max_bytes);
/* True for a MAP of at most `max_entries` entries whose keys are nonempty STRINGs of at most 64 bytes
 * without NUL, no two equal ignoring ASCII case. */
bool fr_option_keys(const YLValue* value, size_t max_entries);

/* PROMPT(label [, options]) with one or two present arguments: true with a STRING in *result, or false
 * with the record filled. */
bool fr_prompt(const YLValue* arguments, size_t argument_count, YLValue* result, QarviBuiltinError* error);
/* POSTGRESOPEN(options) on `context` (NULL: the current one). */
bool fr_postgres(YLExecutionContext* context, const YLValue* options, YLValue* result,
                 QarviBuiltinError* error);

/* The checked options of a POSTGRESOPEN call; the texts are NUL-terminated and borrowed for the call. */
struct QarviFirstRunPostgresSettings {
  const char* host;
  uint16_t port;
  const char* database;
  const char* username;
  const char* password;
  const char* schema;
  const char* sslmode;
  const char* sslrootcert;
  const char* sslcert;
  const char* sslkey;
  const char* application_name;
  uint32_t connect_timeout_ms;
  uint32_t query_timeout_ms;
  bool read_only;
};

/* Implemented by the database layer (database/postgres_open.cpp), which sits above this one: a
 * PostgreSQL DATABASE value of the calling task in the context's runtime, connected at once. True with
 * the value in *result; false with *result NULL when it cannot be made or connected (the layer's own
 * error detail is dropped). */
bool qarvi_first_run_postgres_connect(YLExecutionContext* context,
                                      const QarviFirstRunPostgresSettings* settings, YLValue* result);

/* Zeroed memory of the current runtime that is wiped whole and freed when the buffer goes. */
class SecretBuffer {
 public:
  SecretBuffer() = default;
  ~SecretBuffer() {
    yl_platform_wipe(data_, size_);
    yl_runtime_free(nullptr, data_);
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  bool allocate(size_t size) {
    data_ = static_cast<char*>(yl_runtime_callocate(nullptr, size, 1));
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
  }
  char* data() { return data_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

namespace qarvi::builtins {

/* Fills the record with the constant texts and answers false. */
bool fr_fail(QarviBuiltinError* error, const char* code, const char* message);

}  // namespace qarvi::builtins

#endif
