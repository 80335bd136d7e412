/* Diagnostics list, its printers, and the printer of run-time ERROR values. */
#include "runtime/diagnostics.h"

#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "runtime/platform.h"
#include "runtime/value.h"

namespace {

constexpr size_t kFirstCapacity = 8;
constexpr size_t kMessageBufferSize = 1024;
constexpr const char* kFormatFailed = "diagnostic formatting failed";

// Grows by doubling from 8, so a ninth item moves the list to 16 slots. The array may move, so a
// pointer to an item must not be kept across an add.
void ensure_capacity(YLDiag* diag, uint64_t needed) {
  if (needed <= diag->capacity) return;
  uint64_t capacity = diag->capacity == 0 ? kFirstCapacity : diag->capacity;
  while (capacity < needed) capacity *= 2;
  diag->items = static_cast<YLDiagItem*>(yl_xrealloc(diag->items, capacity * sizeof(YLDiagItem)));
  diag->capacity = capacity;
}

// Cuts a code to YL_DIAG_CODE_SIZE - 1 bytes so that it fits the item's fixed array with its NUL;
// a NULL or empty code becomes the default one.
void set_code(YLDiagItem* item, const char* code) {
  if (code == nullptr || code[0] == '\0') code = YL_DIAG_DEFAULT_CODE;
  size_t length = strnlen(code, YL_DIAG_CODE_SIZE - 1);
  memcpy(item->code, code, length);
  item->code[length] = '\0';
}

// Formats into a stack buffer first; only a message longer than that buffer costs a second pass.
char* format_message(const char* format, va_list args) {
  // Even the fixed fallback text is duplicated, because yl_diag_free passes every message to
  // free().
  if (format == nullptr) return yl_xstrdup(kFormatFailed);
  char buffer[kMessageBufferSize];
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy, and each return below
  // must end that copy.
  va_copy(again, args);
  int length = vsnprintf(buffer, sizeof buffer, format, args);
  if (length < 0) {
    va_end(again);
    return yl_xstrdup(kFormatFailed);
  }
  // The returned length leaves out the NUL: 1023 bytes still fit the 1024-byte buffer, while 1024
  // bytes take the heap path.
  if (static_cast<size_t>(length) < sizeof buffer) {
    va_end(again);
    return yl_xstrdup(buffer);
  }
  size_t size = static_cast<size_t>(length) + 1;
  char* message = static_cast<char*>(yl_xmalloc(size));
  int written = vsnprintf(message, size, format, again);
  va_end(again);
  if (written != length) {
    free(message);
    return yl_xstrdup(kFormatFailed);
  }
  return message;
}

void print_line(const YLDiagItem& item, FILE* stream) {
  fprintf(stream, "%s:%d:%d: %s %s: %s\n", item.location.path ? item.location.path : "<source>",
          item.location.line, item.location.column, yl_diag_severity_name(item.severity), item.code,
          item.message ? item.message : "unknown diagnostic");
}

// The text of 1-based line `line`, up to its NUL, newline or carriage return; false when the source has
// fewer lines. Only newlines end a line while counting.
bool find_line(const char* source, int32_t line, std::string_view* out) {
  const char* start = source;
  for (int32_t current = 1; current < line; ++current) {
    const char* newline = strchr(start, '\n');
    if (newline == nullptr) return false;
    start = newline + 1;
  }
  size_t length = strcspn(start, "\n\r");
  *out = std::string_view(start, length);
  return true;
}

// Gives 1 for 0 to 9 and 3 for 120. Negative numbers would also give 1, but print_excerpt returns
// before calling it with one.
int decimal_digits(int32_t number) {
  int digits = 1;
  for (; number >= 10; number /= 10) ++digits;
  return digits;
}

void print_excerpt(const YLDiagItem& item, const char* source, FILE* stream) {
  int32_t line_number = item.location.line;
  if (source == nullptr || line_number <= 0) return;
  std::string_view text;
  if (!find_line(source, line_number, &text)) return;

  int width = decimal_digits(line_number);
  fprintf(stream, " %*d | ", width, line_number);
  fwrite(text.data(), 1, text.size(), stream);
  fputc('\n', stream);
  // The blank gutter has the width of the line number, which keeps both bars in the same column.
  fprintf(stream, " %*s | ", width, "");

  // Columns are 1-based byte positions; anything below 1 is treated as the first column.
  uint64_t start = item.location.column < 1 ? 0 : static_cast<uint64_t>(item.location.column) - 1;
  // Tabs are repeated from the source line so that the caret lands under its byte at any tab
  // width. A column past the end of the line is padded with spaces.
  for (uint64_t i = 0; i < start; ++i) fputc(i < text.size() && text[i] == '\t' ? '\t' : ' ', stream);
  fputc('^', stream);
  if (start < text.size()) {
    uint64_t remaining = text.size() - start;
    // The mark stops at the end of the line. With 10 bytes of text, column 8 and span 5, start is
    // 7, remaining is 3, and the output is a caret and two tildes.
    uint64_t marked = item.span_length < remaining ? item.span_length : remaining;
    for (uint64_t i = 1; i < marked; ++i) fputc('~', stream);
  }
  fputc('\n', stream);
}

}  // namespace

extern "C" {

// All zeros is the valid empty list. Nothing is released here, so a list that holds items must go
// through yl_diag_free first.
void yl_diag_init(YLDiag* diag) {
  if (diag != nullptr) memset(diag, 0, sizeof *diag);
}

// Zeroing at the end lets the list be filled again or freed twice without harm.
void yl_diag_free(YLDiag* diag) {
  if (diag == nullptr) return;
  for (uint64_t i = 0; i < diag->count; ++i) free(diag->items[i].message);
  free(diag->items);
  memset(diag, 0, sizeof *diag);
}

void yl_diag_add_exv(YLDiag* diag, uint32_t severity, const char* code, uint64_t span_length,
                     YLSourceLocation location, const char* format, va_list args) {
  if (diag == nullptr) return;
  ensure_capacity(diag, diag->count + 1);
  YLDiagItem* item = &diag->items[diag->count];
  memset(item, 0, sizeof *item);
  // Only the message is owned by the item. The path inside the location is never freed here, so
  // its text must outlive the list.
  item->location = location;
  item->span_length = span_length == 0 ? 1 : span_length;
  item->severity = severity;
  set_code(item, code);
  item->message = format_message(format, args);
  // The count rises only once the item is complete; notes and unknown severities add to this total
  // alone.
  diag->count += 1;
  if (severity == YL_DIAG_ERROR) diag->error_count += 1;
  if (severity == YL_DIAG_WARNING) diag->warning_count += 1;
}

void yl_diag_add_ex(YLDiag* diag, uint32_t severity, const char* code, uint64_t span_length,
                    YLSourceLocation location, const char* format, ...) {
  va_list args;
  va_start(args, format);
  yl_diag_add_exv(diag, severity, code, span_length, location, format, args);
  va_end(args);
}

// The values for the format follow the location, not the format itself, since va_start has to name
// the last fixed parameter.
void yl_diag_add(YLDiag* diag, const char* format, YLSourceLocation location, ...) {
  va_list args;
  va_start(args, location);
  yl_diag_add_exv(diag, YL_DIAG_ERROR, YL_DIAG_DEFAULT_CODE, 1, location, format, args);
  va_end(args);
}

bool yl_diag_has_errors(const YLDiag* diag) {
  return diag != nullptr && diag->error_count != 0;
}

bool yl_diag_has_warnings(const YLDiag* diag) {
  return diag != nullptr && diag->warning_count != 0;
}

const char* yl_diag_severity_name(uint32_t severity) {
  switch (severity) {
    case YL_DIAG_NOTE:
      return "note";
    case YL_DIAG_WARNING:
      return "warning";
    case YL_DIAG_ERROR:
      return "error";
    default:
      return "diagnostic";
  }
}

void yl_diag_print(const YLDiag* diag, FILE* stream) {
  if (diag == nullptr || stream == nullptr) return;
  for (uint64_t i = 0; i < diag->count; ++i) print_line(diag->items[i], stream);
}

void yl_diag_print_source(const YLDiag* diag, const char* source, FILE* stream) {
  if (diag == nullptr || stream == nullptr) return;
  for (uint64_t i = 0; i < diag->count; ++i) {
    print_line(diag->items[i], stream);
    print_excerpt(diag->items[i], source, stream);
  }
}

// Wraps the error in a temporary one-item list so that it prints in the same layout as other
// diagnostics, then adds the call stack in stored order.
void yl_runtime_error_print(const YLRuntimeError* error, const char* source, FILE* stream) {
  if (error == nullptr || stream == nullptr) return;
  YLDiag diag;
  yl_diag_init(&diag);
  // The message is passed through "%s" so that a percent sign in it is printed and not read as a
  // conversion.
  yl_diag_add_ex(&diag, YL_DIAG_ERROR, error->code, 1, error->location, "%s",
                 error->message ? error->message : YL_RUNTIME_ERROR_DEFAULT_MESSAGE);
  if (source != nullptr) {
    yl_diag_print_source(&diag, source, stream);
  } else {
    yl_diag_print(&diag, stream);
  }
  yl_diag_free(&diag);

  if (error->frame_count == 0 || error->frames == nullptr) return;
  fputs("Call stack:\n", stream);
  for (uint64_t i = 0; i < error->frame_count; ++i) {
    const YLRuntimeErrorFrame& frame = error->frames[i];
    fprintf(stream, "  at %s (%s:%d:%d)\n", frame.routine_name ? frame.routine_name : "<routine>",
            frame.path ? frame.path : "<source>", frame.line, frame.column);
  }
}

}  // extern "C"
