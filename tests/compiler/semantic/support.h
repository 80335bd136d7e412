// Test helper for semantic analysis: lexes, parses and analyses one source text and renders the
// analysis diagnostics as "line:column/span CODE message" lines.
#ifndef QARVI_TESTS_COMPILER_SEMANTIC_SUPPORT_H
#define QARVI_TESTS_COMPILER_SEMANTIC_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "runtime/diagnostics.h"

namespace qarvi_semantic_test {

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

template <typename Print>
std::string capture_stream(Print print) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  print(stream);
  fclose(stream);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

// Owns one front-end run; the source text, tokens and tree live as long as the model.
class Analysis {
 public:
  explicit Analysis(std::string source, const char* name = "test.qarvi") : source_(std::move(source)) {
    yl_diag_init(&syntax_);
    yl_diag_init(&semantic_);
    tokens_ = yl_lex_source(name, source_.c_str(), &syntax_);
    tree_ = yl_parse_program(&tokens_, &syntax_);
    if (!yl_diag_has_errors(&syntax_)) model_ = yl_semantic_analyze(tree_, &semantic_);
  }
  ~Analysis() {
    yl_semantic_model_free(model_);
    yl_ast_free(tree_);
    yl_token_array_free(&tokens_);
    yl_diag_free(&semantic_);
    yl_diag_free(&syntax_);
  }
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;

  // The lexer's and parser's diagnostics, printed; empty for a source that parses.
  std::string syntax_errors() const {
    return capture_stream([&](FILE* stream) { yl_diag_print(&syntax_, stream); });
  }
  const YLSemanticModel* model() const { return model_; }
  const YLDiag& diagnostics() const { return semantic_; }

  // One line per analysis diagnostic; a warning's code starts with "YLW", an error's does not.
  std::vector<std::string> diagnostic_lines() const {
    std::vector<std::string> lines;
    for (uint64_t i = 0; i < semantic_.count; ++i) {
      const YLDiagItem& item = semantic_.items[i];
      bool warning_code = std::string(item.code).rfind("YLW", 0) == 0;
      EXPECT_EQ(item.severity, warning_code ? YL_DIAG_WARNING : YL_DIAG_ERROR) << item.code;
      lines.push_back(std::to_string(item.location.line) + ":" + std::to_string(item.location.column) + "/" +
                      std::to_string(item.span_length) + " " + item.code + " " + item.message);
    }
    return lines;
  }

  std::string model_listing() const {
    return capture_stream([&](FILE* stream) { yl_semantic_model_print(model_, stream); });
  }

 private:
  std::string source_;
  YLDiag syntax_;
  YLDiag semantic_;
  YLTokenArray tokens_{};
  YLAstNode* tree_ = nullptr;
  YLSemanticModel* model_ = nullptr;
};

}  // namespace qarvi_semantic_test

#endif
