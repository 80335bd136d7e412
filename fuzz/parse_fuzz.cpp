// Fuzz target over the front end's first stages: any bytes are lexed, parsed, and both listings
// printed. The run must end without a crash, a hang or a leak, whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "compiler/ast.h"
#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "runtime/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = fopen("/dev/null", "w");
  // The lexer reads a NUL-terminated text; embedded NULs end it early, as they would for a file.
  std::string source(reinterpret_cast<const char*>(data), size);
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLTokenArray tokens = yl_lex_source("fuzz.qarvi", source.c_str(), &diagnostics);
  YLAstNode* tree = yl_parse_program(&tokens, &diagnostics);
  if (sink != nullptr) {
    yl_print_tokens(&tokens, sink);
    yl_ast_print(tree, sink);
    yl_diag_print(&diagnostics, sink);
  }
  yl_ast_free(tree);
  yl_token_array_free(&tokens);
  yl_diag_free(&diagnostics);
  return 0;
}
