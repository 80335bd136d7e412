// IR lowering speed (source bytes per second) over a large generated program that the analysis accepts:
// the tree and the model are made once, then each iteration lowers them (and, in the second benchmark,
// also runs the IR verifier on the result).
#include <benchmark/benchmark.h>

#include <string>

#include "compiler/lexer.h"
#include "compiler/lowering.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "program/ir_verify.h"
#include "runtime/diagnostics.h"

namespace {

// About 1 MB of routines using every statement form, closures and the short-circuit operators.
std::string generated_source() {
  std::string source = "PUBLIC gTotal AS INTEGER\n";
  for (int i = 0; source.size() < 1024u * 1024; ++i) {
    std::string n = std::to_string(i);
    source += "FUNCTION Work" + n + "(a AS INTEGER, b, items)\n";
    source += "  LOCAL total, i, item, f\n";
    source += "  total = a * 2 + b - (a % 7) / 3\n";
    source +=
        "  IF total > 100 AND b <> 0\n    total = total - 100\n  ELSEIF total < 0 OR b = 1\n    total = 0\n";
    source += "  ELSE\n    total = total + 1\n  ENDIF\n";
    source += "  FOR i = 1 TO 10 STEP 2\n    total = total + items[i] * i\n  NEXT\n";
    source += "  FOR EACH item IN items\n    TRY\n      ? item.Name, item.Price * 1.25\n    CATCH problem\n";
    source += "      EXIT\n    ENDTRY\n  NEXT\n";
    source += "  DO WHILE total > 10\n    total = total - LEN(\"ab\")\n  ENDDO\n";
    source += "  f = {|x| x + total + " + n + "}\n  gTotal = gTotal + f(1)\n";
    source += "  RETURN [total, {\"key\": f}]\nENDFUNC\n\n";
  }
  return source;
}

// One analysed program, kept for every iteration.
struct Analysed {
  std::string source = generated_source();
  YLDiag diagnostics{};
  YLTokenArray tokens{};
  YLAstNode* tree = nullptr;
  YLSemanticModel* model = nullptr;
  Analysed() {
    yl_diag_init(&diagnostics);
    tokens = yl_lex_source("bench.qarvi", source.c_str(), &diagnostics);
    tree = yl_parse_program(&tokens, &diagnostics);
    model = yl_semantic_analyze(tree, &diagnostics);
  }
  ~Analysed() {
    yl_semantic_model_free(model);
    yl_ast_free(tree);
    yl_token_array_free(&tokens);
    yl_diag_free(&diagnostics);
  }
};

Analysed& analysed() {
  static Analysed program;
  return program;
}

void run(benchmark::State& state, bool verify) {
  Analysed& program = analysed();
  if (yl_diag_has_errors(&program.diagnostics)) {
    state.SkipWithError("the generated program does not analyse cleanly");
    return;
  }
  for (auto _ : state) {
    YLDiag diagnostics;
    yl_diag_init(&diagnostics);
    YLIrModule* module = yl_ir_lower_program(program.tree, program.model, &diagnostics);
    if (module == nullptr) {
      state.SkipWithError("lowering failed");
      yl_diag_free(&diagnostics);
      return;
    }
    if (verify) benchmark::DoNotOptimize(yl_ir_verify(module, &diagnostics));
    yl_ir_module_free(module);
    yl_diag_free(&diagnostics);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(program.source.size()));
}

void BM_Lower(benchmark::State& state) {
  run(state, false);
}
void BM_LowerAndVerify(benchmark::State& state) {
  run(state, true);
}

BENCHMARK(BM_Lower)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerAndVerify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
