// Message slots of the task components.
#include "host/task_message.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/platform.h"

extern "C" {

// Formats in two passes, each on its own copy of the argument list because vsnprintf uses one up:
// the first measures, the second fills a buffer of that size; the variadic form forwards here.
void qarvi_task_message_setv(char** slot, const char* format, va_list arguments) {
  if (slot == nullptr) return;
  // No argument may point into the old text, which is gone before formatting reads them.
  std::free(*slot);
  va_list measure;
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A negative length, vsnprintf's error result, counts as 0 and leaves one byte for the
  // terminator; "abc" needs 3 + 1 = 4.
  const size_t size = static_cast<size_t>(length > 0 ? length : 0) + 1;
  *slot = static_cast<char*>(yl_xmalloc(size));
  va_list fill;
  va_copy(fill, arguments);
  std::vsnprintf(*slot, size, format, fill);
  va_end(fill);
}

void qarvi_task_message_set(char** slot, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  qarvi_task_message_setv(slot, format, arguments);
  va_end(arguments);
}

}  // extern "C"
