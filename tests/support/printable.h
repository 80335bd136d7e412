// Test names from texts: printable ASCII kept, every other byte written as \xNN, so that a case listed
// by its source text reads the same in every build and fits on one line.
#ifndef QARVI_TESTS_SUPPORT_PRINTABLE_H
#define QARVI_TESTS_SUPPORT_PRINTABLE_H

#include <cstdio>
#include <string>
#include <string_view>

namespace fixture {

inline std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace fixture

#endif
