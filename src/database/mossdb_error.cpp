/* The MossDB family's error record, status names and interface version. */
#include "database/mossdb_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Maintains caller-owned error records for MossDB failures. A record is prepared with
// qarvi_mossdb_error_init, filled on failure paths by qmd_error_set and emptied by
// qarvi_mossdb_error_free. The struct_size field ties these steps together, because the setter
// ignores a record whose size field is too small. The remaining calls answer version and status
// name queries from constants.
constexpr uint32_t kAbiVersion = 0x10000;
constexpr const char* kFallbackMessage = "Remote MossDB failure";

char* format_message(const char* format, va_list arguments) {
  if (format == nullptr) return nullptr;
  // Measuring uses up an argument list, so the first pass works on a copy and leaves the original
  // for the pass that writes.
  va_list measure;
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return nullptr;
  auto* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text != nullptr && std::vsnprintf(text, static_cast<size_t>(length) + 1, format, arguments) != length) {
    std::free(text);
    text = nullptr;
  }
  return text;
}

char* copy_text(const char* text) {
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

}  // namespace

extern "C" {

uint32_t qarvi_mossdb_abi_version(void) {
  return kAbiVersion;
}

bool qarvi_mossdb_abi_is_compatible(uint32_t version) {
  // The upper 16 bits are the major number: 0x10000 splits into 1 and 0 and passes, while 0x10001
  // has minor 1 and is refused.
  return (version >> 16) == 1 && (version & 0xFFFFu) == 0;
}

const char* qarvi_mossdb_status_name(uint32_t status) {
  static const char* const kNames[] = {
      "OK",           "INVALID_ARGUMENT", "CONFIG_ERROR",  "IO_ERROR",     "NOT_CONNECTED",
      "REMOTE_ERROR", "PROTOCOL_ERROR",   "RUNTIME_ERROR", "OUT_OF_MEMORY"};
  return status < sizeof kNames / sizeof kNames[0] ? kNames[status] : "UNKNOWN";
}

void qarvi_mossdb_error_init(QarviMossDBError* error) {
  if (error == nullptr) return;
  std::memset(error, 0, sizeof *error);
  error->struct_size = QARVI_MOSSDB_ERROR_SIZE;
}

void qarvi_mossdb_error_free(QarviMossDBError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  // This clears struct_size as well, so qmd_error_set ignores the record until
  // qarvi_mossdb_error_init has run again.
  std::memset(error, 0, sizeof *error);
}

bool qmd_error_set(QarviMossDBError* error, QarviMossDBStatus status, int32_t system_error, const char* code,
                   const char* format, ...) {
  if (error == nullptr || error->struct_size < QARVI_MOSSDB_ERROR_SIZE) return false;
  std::free(error->message);
  error->status = status;
  error->system_error = system_error;
  std::snprintf(error->code, sizeof error->code, "%s", code != nullptr ? code : "");
  va_list arguments;
  va_start(arguments, format);
  error->message = format_message(format, arguments);
  va_end(arguments);
  // Also reached for a null format or a formatting error. The message stays null if this copy
  // cannot be allocated either.
  if (error->message == nullptr) error->message = copy_text(kFallbackMessage);
  return false;
}

}  // extern "C"
