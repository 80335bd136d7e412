/* PRINT and call-trace lines under the output guard (a mutex: waiting writers sleep). */
#include "vm/console_output.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

namespace {

// Both writers below hold this one lock from their first byte to the flush, whatever the stream.
// It is not recursive, so a thread holding the guard must not call them.
std::mutex output_guard;

}  // namespace

extern "C" {

void yl_vm_output_guard_acquire(void) {
  output_guard.lock();
}

void yl_vm_output_guard_release(void) {
  output_guard.unlock();
}

}  // extern "C"

namespace qarvi::vm {

bool vm_print_line(FILE* out, const YLValue* values, uint64_t count) {
  // A failed write only clears this flag; the loop goes on, so the newline, flush and release
  // still happen. A count of 0 writes just the newline.
  bool ok = true;
  yl_vm_output_guard_acquire();
  for (uint64_t i = 0; i < count; ++i) {
    if (i > 0 && std::fputc(' ', out) == EOF) ok = false;
    char* text = yl_value_to_string(&values[i]);
    if (text != nullptr) {
      const size_t length = std::strlen(text);
      if (length > 0 && std::fwrite(text, 1, length, out) != length) ok = false;
      yl_value_string_free(text);
    }
  }
  if (std::fputc('\n', out) == EOF) ok = false;
  if (std::fflush(out) != 0) ok = false;
  // The indicator is sticky: an error left by an earlier write fails this line too.
  if (std::ferror(out)) ok = false;
  yl_vm_output_guard_release();
  return ok;
}

void vm_write_trace(FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  yl_vm_output_guard_acquire();
  std::vfprintf(stream, format, arguments);
  std::fflush(stream);
  yl_vm_output_guard_release();
  va_end(arguments);
}

}  // namespace qarvi::vm
