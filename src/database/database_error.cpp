// The database status names and the error record's lifecycle and setter.
#include "database/database_error.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The index is the QarviDatabaseStatus number, so the order must follow the enum in the header:
// status 6 reads "SQL error". A new status needs its name at the same place and a larger array
// size.
constexpr std::array<const char*, 11> kStatusNames = {"ok",
                                                      "invalid argument",
                                                      "I/O error",
                                                      "configuration error",
                                                      "provider error",
                                                      "database not open",
                                                      "SQL error",
                                                      "type error",
                                                      "not found",
                                                      "out of memory",
                                                      "runtime error"};

// Messages shorter than this are formatted on the stack and copied; longer ones are formatted again
// into an allocation of their exact size.
constexpr size_t kInlineMessageBytes = 768;

// Copies exactly `length` bytes and adds the NUL itself, so `text` need not end there. The caller
// owns the malloc'd copy; NULL means no memory.
char* copy_text(const char* text, size_t length) {
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char* format_message(const char* format, va_list arguments) {
  constexpr const char* kFallback = "database error";
  if (format == nullptr) return copy_text(kFallback, std::strlen(kFallback));
  char inline_text[kInlineMessageBytes];
  // The first vsnprintf uses up `arguments`, so a second pass over a long message needs its own
  // copy, taken beforehand.
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(inline_text, sizeof inline_text, format, arguments);
  char* message = nullptr;
  if (length < 0) {
    message = copy_text(kFallback, std::strlen(kFallback));
  } else if (static_cast<size_t>(length) < sizeof inline_text) {
    // vsnprintf's length leaves out the NUL: 767 characters still fit the stack buffer, while 768
    // take the branch below with a 769-byte allocation.
    message = copy_text(inline_text, static_cast<size_t>(length));
  } else if ((message = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1))) != nullptr) {
    if (std::vsnprintf(message, static_cast<size_t>(length) + 1, format, again) != length) {
      std::free(message);
      message = copy_text(kFallback, std::strlen(kFallback));
    }
  }
  va_end(again);
  return message;
}

}  // namespace

extern "C" {

const char* qarvi_database_status_name(QarviDatabaseStatus status) {
  return status < kStatusNames.size() ? kStatusNames[status] : "unknown database status";
}

void qarvi_database_error_init(QarviDatabaseError* error) {
  if (error == nullptr) return;
  *error = QarviDatabaseError{};
  error->struct_size = QARVI_DATABASE_ERROR_STRUCT_SIZE;
}

void qarvi_database_error_free(QarviDatabaseError* error) {
  if (error == nullptr) return;
  // free accepts NULL, and the zeroed record makes a second call harmless; with struct_size 0 the
  // next setter call initialises it without freeing.
  std::free(error->message);
  *error = QarviDatabaseError{};
}

void qarvi_database_error_set_internal(QarviDatabaseError* error, QarviDatabaseStatus status,
                                       int32_t native_code, const char* code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  qdb_error_set_v(error, status, native_code, code, format, arguments);
  va_end(arguments);
}

void qdb_error_set_v(QarviDatabaseError* error, QarviDatabaseStatus status, int32_t native_code,
                     const char* code, const char* format, va_list arguments) {
  if (error == nullptr) return;
  // Only a struct_size of 40 says that `message` is a real pointer to free. The old text goes
  // before the new one is formatted, so no format argument may point into it.
  if (error->struct_size == QARVI_DATABASE_ERROR_STRUCT_SIZE) std::free(error->message);
  qarvi_database_error_init(error);
  error->status = status;
  error->native_code = native_code;
  if (code != nullptr) {
    // The limit of 15 leaves room for the NUL: "QDB4104" copies 7 bytes, a 20-character code its
    // first 15.
    const size_t length = strnlen(code, sizeof error->code - 1);
    std::memcpy(error->code, code, length);
    error->code[length] = '\0';
  }
  // Formatted last, so the status and codes stand even when the message is NULL for lack of
  // memory.
  error->message = format_message(format, arguments);
}

bool qdb_fail(QarviDatabaseError* error, QarviDatabaseStatus status, int32_t native_code, const char* code,
              const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  qdb_error_set_v(error, status, native_code, code, format, arguments);
  va_end(arguments);
  return false;
}

void qdb_error_reset(QarviDatabaseError* error) {
  if (error == nullptr) return;
  if (error->struct_size == QARVI_DATABASE_ERROR_STRUCT_SIZE) std::free(error->message);
  qarvi_database_error_init(error);
}

bool qdb_error_recorded(const QarviDatabaseError* error) {
  return error != nullptr && (error->status != QARVI_DATABASE_OK || error->message != nullptr);
}

}  // extern "C"
