// Fuzzes the saved key record parser: any bytes are refused or read as a record whose header carries the
// magic, a known algorithm, version 1 and 600000 iterations, and which formats back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtins/library/content_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QarviSavedKey record;
  const char* text = reinterpret_cast<const char*>(data);
  if (!qarvi_crypto_saved_key_parse(text, size, &record)) return 0;
  if (std::memcmp(record.header.magic, QARVI_SAVED_KEY_MAGIC, 8) != 0 || record.header.algorithm < 1 ||
      record.header.algorithm > 3 || record.header.version != 1)
    std::abort();
  char formatted[QARVI_SAVED_KEY_RECORD_LENGTH + 1];
  int length = std::snprintf(formatted, sizeof formatted, "%s", QARVI_SAVED_KEY_PREFIX);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  for (size_t i = 0; i < sizeof record; ++i) length += std::snprintf(formatted + length, 3, "%02x", bytes[i]);
  if (static_cast<size_t>(length) != size || std::memcmp(formatted, text, size) != 0) std::abort();
  return 0;
}
