// Fuzzes the FILE family's readers over arbitrary file bytes: READLINE (through the FIND engine's
// extended read) must give exactly the lines that splitting the bytes at each newline gives, with one
// carriage return before a newline dropped, a line holding NUL or invalid UTF-8 refused with "QFI6005"
// and skipped, and offsets that chain from line to line; READ in chunks must give the bytes as they are,
// or refuse a chunk that is not text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "builtins/library/file_builtins.h"
#include "fuzz_support.h"

namespace {

// The file lives in memory; the readers open it by its /proc name like any other path.
struct Session : fuzz_support::EnteredContext {
  int descriptor = -1;
  std::string path;

  Session() {
    descriptor = memfd_create("qarvi-fuzz-lines", MFD_CLOEXEC);
    if (descriptor < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(descriptor);
  }

  void fill(const uint8_t* data, size_t size) const {
    if (ftruncate(descriptor, 0) != 0) std::abort();
    if (size > 0 && pwrite(descriptor, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  }
};

Session& session() {
  static Session instance;
  return instance;
}

using fuzz_support::check;

// What READLINE must give for each line: the text, or nothing for a refused line.
struct Line {
  bool text;
  std::string bytes;
};

std::vector<Line> expected_lines(std::string_view input) {
  std::vector<Line> lines;
  for (size_t start = 0; start < input.size();) {
    const size_t newline = input.find('\n', start);
    const size_t end = newline == std::string_view::npos ? input.size() : newline;
    std::string_view line = input.substr(start, end - start);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool text = line.find('\0') == std::string_view::npos && qfile_utf8_valid(line.data(), line.size());
    lines.push_back({text, std::string(line)});
    start = newline == std::string_view::npos ? input.size() : newline + 1;
  }
  return lines;
}

YLValue open_file(Session& s) {
  YLValue arguments[] = {yl_value_string(s.path.c_str()), yl_value_string("r")};
  YLValue file = yl_value_null();
  QarviFileError error;
  qarvi_file_error_init(&error);
  check(qarvi_file_builtin_invoke(s.context, "OPEN", arguments, 2, &file, &error));
  qarvi_file_error_free(&error);
  yl_value_release(&arguments[0]);
  yl_value_release(&arguments[1]);
  return file;
}

void close_file(Session& s, YLValue* file) {
  YLValue ignored = yl_value_null();
  QarviFileError error;
  qarvi_file_error_init(&error);
  check(qarvi_file_builtin_invoke(s.context, "CLOSEFILE", file, 1, &ignored, &error));
  qarvi_file_error_free(&error);
  yl_value_release(file);
}

void check_lines(Session& s, std::string_view input) {
  YLValue file = open_file(s);
  uint64_t expected_start = 0;
  for (const Line& want : expected_lines(input)) {
    QarviFileError error;
    qarvi_file_error_init(&error);
    YLValue line = yl_value_null();
    bool at_end = false;
    uint64_t start = 0, text_end = 0, next = 0;
    const bool ok =
        qarvi_file_readline_ex(s.context, &file, &line, &at_end, &start, &text_end, &next, &error);
    check(ok == want.text);
    if (ok) {
      check(!at_end && start == expected_start);
      check(std::string_view(yl_value_string_data(&line), yl_value_string_length(&line)) == want.bytes);
      check(text_end == start + want.bytes.size() && next > start && next <= input.size());
      expected_start = next;
    } else {
      check(std::strcmp(error.code, "QFI6005") == 0 && error.status == QARVI_FILE_ENCODING_ERROR);
      check(qarvi_file_position(s.context, &file, &expected_start, &error));
    }
    yl_value_release(&line);
    qarvi_file_error_free(&error);
  }
  check(expected_start == input.size());
  QarviFileError error;
  qarvi_file_error_init(&error);
  YLValue line = yl_value_null();
  bool at_end = false;
  uint64_t start = 0, text_end = 0, next = 0;
  check(qarvi_file_readline_ex(s.context, &file, &line, &at_end, &start, &text_end, &next, &error));
  check(at_end && line.kind == YL_VALUE_NULL && start == input.size() && next == start);
  qarvi_file_error_free(&error);
  close_file(s, &file);
}

void check_chunks(Session& s, std::string_view input, size_t chunk) {
  YLValue file = open_file(s);
  for (size_t offset = 0; offset <= input.size(); offset += chunk) {
    YLValue arguments[] = {file, yl_value_integer(static_cast<int64_t>(chunk))};
    YLValue piece = yl_value_null();
    QarviFileError error;
    qarvi_file_error_init(&error);
    const std::string_view want = input.substr(offset, chunk);
    if (qarvi_file_builtin_invoke(s.context, "READ", arguments, 2, &piece, &error)) {
      check(std::string_view(yl_value_string_data(&piece), yl_value_string_length(&piece)) == want);
    } else {
      check(want.find('\0') != std::string_view::npos || !qfile_utf8_valid(want.data(), want.size()));
    }
    yl_value_release(&piece);
    qarvi_file_error_free(&error);
  }
  close_file(s, &file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Session& s = session();
  s.fill(data, size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_lines(s, input);
  check_chunks(s, input, size > 0 ? data[0] % 16 + 1 : 1);
  return 0;
}
