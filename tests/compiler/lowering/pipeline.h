// Test helper for the IR lowering: runs lexer, parser and analysis on one source text, then lowers
// and verifies it, keeping every stage's diagnostics apart. Lowering runs also when the analysis
// reported errors, so that fixtures can reach the lowering's own diagnostics.
#ifndef QARVI_TESTS_COMPILER_LOWERING_PIPELINE_H
#define QARVI_TESTS_COMPILER_LOWERING_PIPELINE_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "compiler/lexer.h"
#include "compiler/lowering.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "program/ir_print.h"
#include "program/ir_verify.h"
#include "runtime/diagnostics.h"

namespace lowering_test {

// Lets a printer that writes to a FILE* be compared as a string. The print callable gets an open
// stream and must not close it.
template <typename Print>
std::string capture(Print print) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  print(stream);
  // Closing comes before reading: buffer and size are sure to be up to date only after a flush or
  // close. The memory then belongs to this function, which frees it after the copy.
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// "line:column/span CODE message" per diagnostic.
inline std::string diagnostic_lines(const YLDiag& diag) {
  std::string text;
  for (uint64_t i = 0; i < diag.count; ++i) {
    const YLDiagItem& item = diag.items[i];
    text += std::to_string(item.location.line) + ":" + std::to_string(item.location.column) + "/" +
            std::to_string(item.span_length) + " " + item.code + " " + item.message + "\n";
  }
  return text;
}

// Runs all stages in the constructor and owns their results until it is destroyed; the accessors
// only read. Pointers and references they hand out are therefore good only as long as the Pipeline
// lives.
class Pipeline {
 public:
  explicit Pipeline(std::string source, const char* name = "test.qarvi") : source_(std::move(source)) {
    // The three lists are initialised first, since the stages below write to them.
    yl_diag_init(&front_);
    yl_diag_init(&lowering_);
    yl_diag_init(&verifier_);
    tokens_ = yl_lex_source(name, source_.c_str(), &front_);
    tree_ = yl_parse_program(&tokens_, &front_);
    model_ = yl_semantic_analyze(tree_, &front_);
    module_ = yl_ir_lower_program(tree_, model_, &lowering_);
    // After a refused lowering there is nothing to verify: verified() stays false and
    // verifier_findings() is empty, so test module() before reading either as a verdict.
    if (module_ != nullptr) verified_ = yl_ir_verify(module_, &verifier_);
  }
  // Results are freed before the ones they were made from: the module, then the model, the tree
  // and the tokens. module_ is null here after a refused lowering.
  ~Pipeline() {
    yl_diag_free(&verifier_);
    yl_ir_module_free(module_);
    yl_semantic_model_free(model_);
    yl_ast_free(tree_);
    yl_token_array_free(&tokens_);
    yl_diag_free(&lowering_);
    yl_diag_free(&front_);
  }
  // A copy would hold the same raw pointers and free them a second time.
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  const YLIrModule* module() const { return module_; }
  const YLAstNode* tree() const { return tree_; }
  const YLDiag& front_end() const { return front_; }
  const YLDiag& lowering() const { return lowering_; }
  bool verified() const { return verified_; }
  std::string verifier_findings() const { return diagnostic_lines(verifier_); }
  // The module goes to the printer unchecked, so make sure that module() is not null before asking
  // for a listing.
  std::string listing() const {
    return capture([&](FILE* stream) { yl_ir_print(module_, stream); });
  }

 private:
  std::string source_;
  // Lexer, parser and analysis share front_, so one look at front_end() covers all three.
  YLDiag front_, lowering_, verifier_;
  YLTokenArray tokens_{};
  YLAstNode* tree_ = nullptr;
  YLSemanticModel* model_ = nullptr;
  YLIrModule* module_ = nullptr;
  bool verified_ = false;
};

}  // namespace lowering_test

#endif
