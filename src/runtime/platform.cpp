/* Platform names, environment lookup, memory wiping, the toolchain allocation wrappers, ASCII name
 * helpers and the whole-file reader. Threads, time and libraries are in platform_thread.cpp, files in
 * platform_file.cpp, raw descriptors in platform_descriptor.cpp. */
#include "runtime/platform.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The yl_x* wrappers call this where they have no failure result to give; as it never returns, the
// code after their null checks runs only with memory in hand.
[[noreturn]] void fatal_exit() {
  // stdout may hold program output the user should still see; exit() flushes it.
  exit(YL_PLATFORM_FATAL_EXIT_STATUS);
}

// Works on unsigned bytes and ignores the locale: 'a' (97) becomes 'A' (65), while digits,
// punctuation and bytes from 128 up pass unchanged.
constexpr unsigned char ascii_upper(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') ? static_cast<unsigned char>(byte - ('a' - 'A')) : byte;
}

}  // namespace

extern "C" {

const char* yl_platform_os_name(void) {
  return "Linux";
}
const char* yl_platform_os_id(void) {
  return "linux";
}
const char* yl_platform_arch_name(void) {
  return "x86_64";
}
const char* yl_platform_compiler_name(void) {
  return "GCC";
}

void yl_platform_process_initialize(void) {}
void yl_platform_process_shutdown(void) {}

int yl_file_process_id(void) {
  return static_cast<int>(getpid());
}

// The result is getenv's own pointer, so a later change to the environment may invalidate it; copy
// the text to keep it.
const char* yl_platform_getenv_compat(const char* primary, const char* legacy) {
  if (primary != nullptr) {
    const char* value = getenv(primary);
    if (value != nullptr) return value;
  }
  return legacy != nullptr ? getenv(legacy) : nullptr;
}

void yl_platform_wipe(void* memory, size_t size) {
  if (memory != nullptr && size > 0) explicit_bzero(memory, size);
}

void* yl_xmalloc(size_t size) {
  // malloc(0) may return NULL, which the check below would take for exhaustion.
  if (size == 0) size = 1;
  void* memory = malloc(size);
  if (memory == nullptr) {
    fprintf(stderr, "fatal: out of memory allocating %zu bytes\n", size);
    fatal_exit();
  }
  return memory;
}

void* yl_xcalloc(size_t count, size_t size) {
  if (count == 0) count = 1;
  if (size == 0) size = 1;
  size_t total = 0;
  // The product is computed here to tell overflow from exhaustion and to give the later message
  // its total. For example, 2^33 items of 2^31 bytes make 2^64, which does not fit in size_t.
  if (__builtin_mul_overflow(count, size, &total)) {
    fputs("fatal: allocation size overflow\n", stderr);
    fatal_exit();
  }
  void* memory = calloc(count, size);
  if (memory == nullptr) {
    fprintf(stderr, "fatal: out of memory allocating %zu bytes\n", total);
    fatal_exit();
  }
  return memory;
}

void* yl_xrealloc(void* pointer, size_t size) {
  // realloc with size 0 may free the block and return NULL, which would then be reported as
  // exhaustion.
  if (size == 0) size = 1;
  void* memory = realloc(pointer, size);
  if (memory == nullptr) {
    fprintf(stderr, "fatal: out of memory reallocating %zu bytes\n", size);
    fatal_exit();
  }
  return memory;
}

char* yl_xstrdup(const char* text) {
  if (text == nullptr) return nullptr;
  return yl_xstrndup(text, strlen(text));
}

char* yl_xstrndup(const char* bytes, size_t length) {
  if (bytes == nullptr && length != 0) return nullptr;
  if (length == SIZE_MAX) {
    // length + 1 would wrap to 0 and the copy would run past the allocation.
    fputs("fatal: allocation size overflow\n", stderr);
    fatal_exit();
  }
  char* copy = static_cast<char*>(yl_xmalloc(length + 1));
  // memcpy must not be given a null pointer even for 0 bytes, and `bytes` may be null when length
  // is 0.
  if (length != 0) memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

int yl_ascii_casecmp(const char* a, const char* b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  const auto* left = reinterpret_cast<const unsigned char*>(a);
  const auto* right = reinterpret_cast<const unsigned char*>(b);
  for (;; ++left, ++right) {
    const unsigned char x = ascii_upper(*left);
    const unsigned char y = ascii_upper(*right);
    if (x != y) {
      // The folded bytes differ, so at most one text ends here: "ab" against "ABC" matches twice,
      // then meets the terminator against 'C' and gives -1.
      if (*left == '\0') return -1;
      if (*right == '\0') return 1;
      // Folding to upper case decides the order around punctuation: '_' (95) sorts after 'B' (66),
      // so "a_" comes after "ab".
      return x < y ? -1 : 1;
    }
    // x equals y here, so one test covers the end of both texts.
    if (x == '\0') return 0;
  }
}

bool yl_ascii_iequal(const char* a, const char* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  /* names mostly match byte for byte: the case folding runs only where two bytes differ */
  for (const auto *left = reinterpret_cast<const unsigned char*>(a),
                  *right = reinterpret_cast<const unsigned char*>(b);
       ; ++left, ++right) {
    if (*left != *right && ascii_upper(*left) != ascii_upper(*right)) return false;
    // Only a NUL folds to NUL, so both texts end together at this point.
    if (*left == '\0') return true;
  }
}

char* yl_ascii_upper_dup(const char* text) {
  char* copy = yl_xstrdup(text);
  if (copy == nullptr) return nullptr;
  for (char* cursor = copy; *cursor != '\0'; ++cursor) {
    *cursor = static_cast<char>(ascii_upper(static_cast<unsigned char>(*cursor)));
  }
  return copy;
}

char* yl_read_file(const char* path, size_t* size) {
  if (size != nullptr) *size = 0;
  // Stands in for a null path in the messages, since "%s" needs a real text.
  const char* shown = path != nullptr ? path : "(null)";
  FILE* stream = yl_platform_fopen(path, "rb");
  if (stream == nullptr) {
    fprintf(stderr, "error: cannot open %s: %s\n", shown, strerror(errno));
    return nullptr;
  }
  // Takes the error number by value, because fprintf and fclose may change errno before or after
  // the text is made.
  auto fail = [&](const char* what, int error) -> char* {
    fprintf(stderr, "error: cannot %s %s: %s\n", what, shown, strerror(error));
    fclose(stream);
    return nullptr;
  };
  // A directory opens as a stream on this platform and reports a meaningless end offset; refuse it
  // before that offset becomes an allocation size.
  struct stat info;
  if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) return fail("read", EISDIR);
  // The size comes from seeking to the end, so a stream that cannot seek, such as a pipe, is
  // refused here.
  if (fseeko(stream, 0, SEEK_END) != 0) return fail("seek", errno);
  const off_t end = ftello(stream);
  if (end < 0) return fail("get size of", errno);
  if (fseeko(stream, 0, SEEK_SET) != 0) return fail("rewind", errno);
  const size_t capacity = static_cast<size_t>(end);
  // The extra byte holds the terminator, so an empty file still gets a valid one-byte buffer.
  char* buffer = static_cast<char*>(yl_xmalloc(capacity + 1));
  // Cleared so that a read error which sets no errno is reported as EIO, not as some stale earlier
  // error.
  errno = 0;
  const size_t count = fread(buffer, 1, capacity, stream);
  if (ferror(stream)) {
    const int error = errno != 0 ? errno : EIO;
    free(buffer);
    return fail("read", error);
  }
  fclose(stream);
  // The terminator follows the bytes read, not the measured size: if 10 were measured and 7 read,
  // it goes to buffer[7] and *size becomes 7.
  buffer[count] = '\0';
  if (size != nullptr) *size = count;
  return buffer;
}

}  // extern "C"
