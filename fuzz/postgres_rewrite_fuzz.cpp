// Fuzzes the PostgreSQL placeholder rewrite over arbitrary SQL bytes (the first byte gives the parameter
// count): a rewrite either succeeds with the text grown by exactly the "$1", "$2", ... it put in place of
// as many question marks, or fails with "QDB4407" and no output, and never reads past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/postgres_provider.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

size_t count_of(const char* text, char c) {
  size_t count = 0;
  for (; *text != '\0'; ++text) count += *text == c ? 1 : 0;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t parameters = data[0] % 16;
  const std::string sql(reinterpret_cast<const char*>(data + 1), size - 1);  // cut at a NUL by c_str()
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  char* out = nullptr;
  if (qarvi_postgresql_rewrite_placeholders(sql.c_str(), parameters, &out, &error)) {
    check(out != nullptr && !qdb_error_recorded(&error));
    size_t grown = 0;
    for (size_t k = 1; k <= parameters; ++k) grown += std::to_string(k).size();
    const char* input = sql.c_str();
    check(std::strlen(out) == std::strlen(input) + grown);
    check(count_of(out, '?') + parameters == count_of(input, '?'));
    check(count_of(out, '$') == count_of(input, '$') + parameters);
    std::free(out);
  } else {
    check(out == nullptr && std::strcmp(error.code, "QDB4407") == 0 && error.message != nullptr);
  }
  qarvi_database_error_free(&error);
  return 0;
}
