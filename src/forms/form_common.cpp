/* The form layer's error record, limits, bounded file read, UTF-8 check and identifier rules. */
#include "forms/form_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform.h"

namespace qarvi::forms {
namespace {

// Keeps failures in a caller-held record and checks the raw input that form readers start from.
// Failures pass through the variadic setter into yl_form_set_error_v, which keeps the first status
// and ignores later ones, so inner code can report a precise cause without its callers overwriting
// it. A file read checks its limits first, then opens the file and hands the stream to
// read_stream, which reports into the same record. The UTF-8 and identifier checks take no record
// and answer through their result and, for UTF-8, an offset. A record must be initialised before
// its first use, since the setter reads its status and frees its message. The name table is
// indexed by status value, so its order must follow the enum: entry 11 is LIMIT_EXCEEDED.
constexpr const char* kStatusNames[] = {"OK",
                                        "INVALID_ARGUMENT",
                                        "IO_ERROR",
                                        "INVALID_UTF8",
                                        "JSON_ERROR",
                                        "SCHEMA_ERROR",
                                        "DUPLICATE_ID",
                                        "UNKNOWN_CONTROL",
                                        "INVALID_PROPERTY",
                                        "INVALID_EVENT",
                                        "INVALID_HIERARCHY",
                                        "LIMIT_EXCEEDED",
                                        "SLOT_SOURCE_ERROR",
                                        "SLOT_MODULE_MISMATCH",
                                        "SLOT_MISSING",
                                        "SLOT_NOT_EXPORTED",
                                        "SLOT_SIGNATURE_ERROR",
                                        "RESOURCE_BAD_FORMAT",
                                        "RESOURCE_UNSUPPORTED_VERSION",
                                        "RESOURCE_CORRUPT",
                                        "RESOURCE_CHECKSUM_MISMATCH",
                                        "RESOURCE_ID_MISMATCH"};

/* A heap text of the formatted message, or NULL when it cannot be made. */
char* format_message(const char* format, va_list arguments) {
  // Formats twice, first into nothing to learn the length, then into a block of that length plus
  // one for the NUL. Each pass walks its own va_copy because vsnprintf consumes the list it is
  // given.
  if (format == nullptr) return nullptr;
  va_list measure;
  va_copy(measure, arguments);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return nullptr;
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) return nullptr;
  va_list copy;
  va_copy(copy, arguments);
  int written = std::vsnprintf(text, static_cast<size_t>(length) + 1, format, copy);
  va_end(copy);
  // The two passes differ if a text argument changed between them or the second pass failed; a
  // partial message is dropped and the caller falls back to a fixed text.
  if (written != length) {
    std::free(text);
    return nullptr;
  }
  return text;
}

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes of 0x80
// and above never count as letters.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

/* The length of the identifier at the start of `text`, 0 when none starts there. */
size_t identifier_length(const char* text) {
  // The NUL is neither letter nor digit, so an empty text gives 0 and the scan stops at the
  // terminator.
  if (!is_letter(text[0])) return 0;
  size_t length = 1;
  while (is_letter(text[length]) || is_digit(text[length])) ++length;
  return length;
}

bool limits_hold_zero(const YLFormLimits& limits) {
  return limits.max_input_bytes == 0 || limits.max_controls == 0 || limits.max_depth == 0 ||
         limits.max_string_bytes == 0 || limits.max_properties == 0 || limits.max_event_bindings == 0;
}

/* Reads the open file; the caller closes it. */
char* read_stream(FILE* file, const char* path, uint64_t limit, size_t* size, YLFormError* error) {
  if (std::fseek(file, 0, SEEK_END) != 0) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "cannot seek '%s': %s", path,
                      std::strerror(errno));
    return nullptr;
  }
  long end = std::ftell(file);
  if (end < 0) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "cannot determine size of '%s': %s", path,
                      std::strerror(errno));
    return nullptr;
  }
  // The size is compared before anything is allocated, so an oversized file costs no memory. A
  // file of exactly the limit is accepted.
  if (static_cast<uint64_t>(end) > limit) {
    yl_form_set_error(error, YL_FORM_LIMIT_EXCEEDED, "YLF7010", 0, 0, 0,
                      "file '%s' exceeds configured size limit", path);
    return nullptr;
  }
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "cannot rewind '%s': %s", path,
                      std::strerror(errno));
    return nullptr;
  }
  size_t length = static_cast<size_t>(end);
  // The extra byte holds the terminator and also keeps the request non-zero, so an empty file
  // yields an empty text rather than NULL.
  char* buffer = static_cast<char*>(std::malloc(length + 1));
  if (buffer == nullptr) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "out of memory reading '%s'", path);
    return nullptr;
  }
  size_t got = std::fread(buffer, 1, length, file);
  // A file that shrank after it was measured ends up here as a "short read", with the bytes
  // obtained as the offset. Bytes appended after the measurement are not read.
  if (got != length) {
    const char* reason = std::ferror(file) ? std::strerror(errno) : "short read";
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", got, 0, 0, "cannot read '%s': %s", path, reason);
    std::free(buffer);
    return nullptr;
  }
  buffer[length] = '\0';
  if (size != nullptr) *size = length;
  return buffer;
}

}  // namespace
}  // namespace qarvi::forms

using namespace qarvi::forms;

extern "C" {

void yl_form_error_init(YLFormError* error) {
  if (error == nullptr) return;
  *error = YLFormError{};
  error->struct_size = YL_FORM_ERROR_STRUCT_SIZE;
}

void yl_form_error_free(YLFormError* error) {
  if (error == nullptr) return;
  // The init that follows clears the pointer, so a repeated call only frees NULL, which does
  // nothing.
  std::free(error->message);
  yl_form_error_init(error);
}

void yl_form_set_error_v(YLFormError* error, YLFormStatus status, const char* code, uint64_t byte_offset,
                         uint32_t line, uint32_t column, const char* format, va_list arguments) {
  if (error == nullptr || error->status != YL_FORM_OK) return;
  // The old message and code are gone before the new ones are formatted, so neither `code` nor the
  // arguments may point into this record.
  std::free(error->message);
  yl_form_error_init(error);
  error->status = status;
  error->byte_offset = byte_offset;
  error->line = line;
  error->column = column;
  if (code != nullptr) std::snprintf(error->code, sizeof error->code, "%.15s", code);
  error->message = format_message(format, arguments);
  // If this copy fails too, the message stays NULL and yl_form_error_print shows the status name
  // instead.
  if (error->message == nullptr) error->message = strdup("form operation failed");
}

void yl_form_set_error(YLFormError* error, YLFormStatus status, const char* code, uint64_t byte_offset,
                       uint32_t line, uint32_t column, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  yl_form_set_error_v(error, status, code, byte_offset, line, column, format, arguments);
  va_end(arguments);
}

const char* yl_form_status_name(YLFormStatus status) {
  // The status is unsigned, so this single upper bound covers every value outside the table.
  return status < sizeof kStatusNames / sizeof kStatusNames[0] ? kStatusNames[status] : "UNKNOWN";
}

void yl_form_error_print(const YLFormError* error, FILE* stream) {
  if (error == nullptr || error->status == YL_FORM_OK) return;
  if (stream == nullptr) stream = stderr;
  const char* message = error->message != nullptr ? error->message : yl_form_status_name(error->status);
  const char* code = error->code[0] != '\0' ? error->code : "YLF7000";
  if (error->line != 0) {
    std::fprintf(stream, "error %s at line %u, column %u: %s\n", code, error->line, error->column, message);
  } else {
    std::fprintf(stream, "error %s at byte %lu: %s\n", code, static_cast<unsigned long>(error->byte_offset),
                 message);
  }
}

void yl_form_limits_init(YLFormLimits* limits) {
  if (limits == nullptr) return;
  *limits = YLFormLimits{};
  limits->struct_size = YL_FORM_LIMITS_STRUCT_SIZE;
  limits->max_input_bytes = 16777216;
  limits->max_controls = 10000;
  limits->max_depth = 128;
  limits->max_string_bytes = 1048576;
  limits->max_properties = 256;
  limits->max_event_bindings = 64;
}

bool yl_form_normalize_limits(const YLFormLimits* given, YLFormLimits* out, YLFormError* error) {
  YLFormLimits limits;
  yl_form_limits_init(&limits);
  if (given != nullptr) {
    // The size is tested before other fields are read, as a shorter record may not contain them.
    // On either refusal `out` is left untouched.
    if (given->struct_size < YL_FORM_LIMITS_STRUCT_SIZE) {
      yl_form_set_error(error, YL_FORM_INVALID_ARGUMENT, "YLF7001", 0, 0, 0,
                        "YLFormLimits.struct_size is too small");
      return false;
    }
    if (limits_hold_zero(*given)) {
      yl_form_set_error(error, YL_FORM_INVALID_ARGUMENT, "YLF7001", 0, 0, 0,
                        "form limits must all be greater than zero");
      return false;
    }
    limits = *given;
    // A caller may pass a larger record, but only the fields known here were copied, so the size
    // is set back to match.
    limits.struct_size = YL_FORM_LIMITS_STRUCT_SIZE;
  }
  if (out != nullptr) *out = limits;
  return true;
}

// Decodes one sequence per turn and leaves `i` on the byte to blame when `valid` turns false,
// which ends the loop. Empty input is valid with offset 0.
bool yl_form_utf8_validate(const void* bytes, size_t length, size_t* offset) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  size_t i = 0;
  bool valid = true;
  while (i < length && valid) {
    uint8_t lead = p[i];
    if (lead < 0x80) {
      valid = lead != 0;
      if (valid) ++i;
      continue;
    }
    // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only values past
    // U+10FFFF, so they get size 0.
    size_t size = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
    // Must precede the continuation loop, which would otherwise read past the end. A cut sequence
    // therefore blames its lead: E2 41 at the end of input gives the offset of E2, not of 41.
    if (size == 0 || size > length - i) {
      valid = false;
      continue;
    }
    uint32_t value = lead & (size == 2 ? 0x1Fu : size == 3 ? 0x0Fu : 0x07u);
    size_t bad = 0;
    for (size_t k = 1; k < size && bad == 0; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) bad = k;
      value = value << 6 | (p[i + k] & 0x3Fu);
    }
    if (bad != 0) {
      i += bad;
      valid = false;
      continue;
    }
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum is indexed by sequence size. E2 82 AC decodes to 0x20AC and passes; E0 80 80
    // gives 0, below 0x800, so it is overlong; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80
    // gives 0x110000, above the range.
    valid = value >= kMinimum[size] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
    if (valid) i += size;
  }
  if (offset != nullptr) *offset = valid ? length : i;
  return valid;
}

bool yl_form_identifier_valid(const char* text) {
  if (text == nullptr) return false;
  size_t length = identifier_length(text);
  return length != 0 && text[length] == '\0';
}

bool yl_form_qualified_identifier_valid(const char* text) {
  if (text == nullptr) return false;
  for (;;) {
    size_t length = identifier_length(text);
    // Also catches an empty part after a dot: "a." and "a..b" both come back here with length 0,
    // while "a.b" ends at the NUL after its second part.
    if (length == 0) return false;
    text += length;
    if (*text == '\0') return true;
    if (*text != '.') return false;
    ++text;
  }
}

char* yl_form_read_file(const char* path, size_t* size, const YLFormLimits* limits, YLFormError* error) {
  if (size != nullptr) *size = 0;
  // NULL limits are refused here, although yl_form_normalize_limits would take them as a request
  // for the defaults.
  if (path == nullptr || limits == nullptr) {
    yl_form_set_error(error, YL_FORM_INVALID_ARGUMENT, "YLF7001", 0, 0, 0, "invalid file-read argument");
    return nullptr;
  }
  YLFormLimits checked;
  if (!yl_form_normalize_limits(limits, &checked, error)) return nullptr;
  FILE* file = yl_file_open_stream(path, "rb");
  if (file == nullptr) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "cannot open '%s': %s", path,
                      std::strerror(errno));
    return nullptr;
  }
  char* buffer = read_stream(file, path, checked.max_input_bytes, size, error);
  // The only close, reached whether or not the read succeeded; read_stream has already turned
  // errno into text, so closing cannot alter the reported reason.
  std::fclose(file);
  return buffer;
}

}  // extern "C"
