/*
 * Runs the lexer and, on request, the parser over one source text into a shared diagnostics
 * object, renders results through `capture`, frees them on destruction, and reads and writes whole
 * files as raw bytes.
 */
#include "compiler/support/front_end.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace qarvi_test {

FrontEnd::FrontEnd(std::string source, bool parse, const char* name) : source_(std::move(source)) {
  yl_diag_init(&diagnostics_);
  // `source` has already been moved from here, so the text must come from the member.
  tokens_ = yl_lex_source(name, source_.c_str(), &diagnostics_);
  // Without parsing, `tree_` keeps its null initializer, which `tree_listing` and the destructor
  // then pass on.
  if (parse) tree_ = yl_parse_program(&tokens_, &diagnostics_);
}

FrontEnd::~FrontEnd() {
  yl_ast_free(tree_);
  yl_token_array_free(&tokens_);
  yl_diag_free(&diagnostics_);
}

std::string FrontEnd::token_listing() const {
  return capture([&](FILE* stream) { yl_print_tokens(&tokens_, stream); });
}

std::string FrontEnd::tree_listing() const {
  return capture([&](FILE* stream) { yl_ast_print(tree_, stream); });
}

std::string FrontEnd::diagnostic_listing() const {
  return capture([&](FILE* stream) { yl_diag_print(&diagnostics_, stream); });
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace qarvi_test
