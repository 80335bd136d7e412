// Fuzz target for the diagnostic printers over arbitrary source text: the first bytes choose the line,
// column, span and code of one diagnostic, the rest is the source whose excerpt is printed. The run
// must end without a crash, an out-of-bounds read or a leak, whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/diagnostics.h"

namespace {

constexpr size_t kHeaderSize = 8;

int32_t read_i16(const uint8_t* bytes) {
  return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = fopen("/dev/null", "w");
  if (size < kHeaderSize || sink == nullptr) return 0;
  int32_t line = read_i16(data);
  int32_t column = read_i16(data + 2);
  uint64_t span = static_cast<uint64_t>(data[4] | (data[5] << 8));
  char code[4] = {static_cast<char>(data[6]), static_cast<char>(data[7]), 0, 0};
  std::string source(reinterpret_cast<const char*>(data + kHeaderSize), size - kHeaderSize);

  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  yl_diag_add_ex(&diagnostics, data[6] % 4, code, span, YLSourceLocation{"fuzz.q", 0, line, column}, "%s",
                 source.c_str());
  yl_diag_add(&diagnostics, "second %d", YLSourceLocation{nullptr, 0, line + 1, 1}, column);
  yl_diag_print_source(&diagnostics, source.c_str(), sink);
  yl_diag_print(&diagnostics, sink);
  yl_diag_free(&diagnostics);
  return 0;
}
