// Fuzz target over semantic analysis: any bytes are lexed, parsed and analysed (also after syntax
// errors, so the analysis meets every shape of tree the parser's recovery can leave), and the model
// is printed. The run must end without a crash, a hang or a leak, whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "compiler/ast.h"
#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "runtime/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = fopen("/dev/null", "w");
  std::string source(reinterpret_cast<const char*>(data), size);
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLTokenArray tokens = yl_lex_source("fuzz.qarvi", source.c_str(), &diagnostics);
  YLAstNode* tree = yl_parse_program(&tokens, &diagnostics);
  YLSemanticModel* model = yl_semantic_analyze(tree, &diagnostics);
  if (sink != nullptr) {
    yl_semantic_model_print(model, sink);
    yl_diag_print(&diagnostics, sink);
  }
  yl_semantic_model_free(model);
  yl_ast_free(tree);
  yl_token_array_free(&tokens);
  yl_diag_free(&diagnostics);
  return 0;
}
