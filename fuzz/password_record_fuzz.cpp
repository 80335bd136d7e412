// Fuzzes the password record parser: any bytes are refused or read as a record of the documented shape,
// and an accepted record is exactly the text that its fields format back to.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtins/library/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QarviPasswordRecord record;
  const char* text = reinterpret_cast<const char*>(data);
  if (!qarvi_crypto_password_record_parse(text, size, &record)) return 0;
  if (record.iterations < QARVI_PASSWORD_MIN_ITERATIONS || record.iterations > QARVI_PASSWORD_MAX_ITERATIONS)
    std::abort();
  char formatted[160];
  int length =
      std::snprintf(formatted, sizeof formatted, "%s%u$", QARVI_PASSWORD_RECORD_PREFIX, record.iterations);
  for (uint8_t byte : record.salt) length += std::snprintf(formatted + length, 3, "%02x", byte);
  formatted[length++] = '$';
  for (uint8_t byte : record.key) length += std::snprintf(formatted + length, 3, "%02x", byte);
  if (static_cast<size_t>(length) != size || std::memcmp(formatted, text, size) != 0) std::abort();
  return 0;
}
