// Test helper: lexes and parses one source text and renders the token, tree and diagnostic listings.
#ifndef QARVI_TESTS_COMPILER_SUPPORT_FRONT_END_H
#define QARVI_TESTS_COMPILER_SUPPORT_FRONT_END_H

#include <string>

#include "compiler/ast.h"
#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "runtime/diagnostics.h"

namespace qarvi_test {

// Owns everything one front-end run produces; the source text is kept alive for the tokens.
class FrontEnd {
 public:
  // Lexes `source`; parses too when `parse` is set.
  explicit FrontEnd(std::string source, bool parse = true, const char* name = "test.qarvi");
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  const YLTokenArray& tokens() const { return tokens_; }
  const YLAstNode* tree() const { return tree_; }
  const YLDiag& diagnostics() const { return diagnostics_; }

  std::string token_listing() const;
  std::string tree_listing() const;
  std::string diagnostic_listing() const;

 private:
  std::string source_;
  YLDiag diagnostics_;
  YLTokenArray tokens_;
  YLAstNode* tree_ = nullptr;
};

// Captures what `print` writes to a stream.
template <typename Print>
std::string capture(Print print) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  print(stream);
  fclose(stream);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace qarvi_test

#endif
