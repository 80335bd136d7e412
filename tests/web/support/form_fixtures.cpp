/*
 * Reads a whole fixture file as raw bytes and strips its trailing line feeds; a file that cannot
 * be opened gives an empty string.
 */
#include "web/support/form_fixtures.h"

#include <fstream>
#include <sstream>

namespace web_test {

std::string fixture_text(const char* name) {
  std::ifstream in(std::string(QARVI_SOURCE_DIR) + "/tests/web/fixtures/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string bytes = text.str();
  while (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  return bytes;
}

}  // namespace web_test
