// Semantic analysis speed (source bytes per second) over a large generated program that analyses
// without errors. The comparison script bench/compare/semantic.sh passes its own generated file through
// QARVI_SEMANTIC_BENCH_SOURCE so the same program is measured beside luac5.4 -p and python3's compile().
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "compiler/ast.h"
#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "runtime/diagnostics.h"

namespace {

// About 4 MB of routines and classes using declarations, loops, conditions, calls and code blocks.
std::string generated_source() {
  // gScale and Combine are declared once, ahead of the loop, because every generated class reads
  // the one and every generated routine calls the other.
  std::string source = "MODULE bench.semantic VERSION \"1.0.0\"\nPUBLIC gScale AS NUMBER\n";
  source += "FUNCTION Combine(a, b)\n  RETURN a + b\nENDFUNC\n";
  for (int i = 0; source.size() < 4u * 1024 * 1024; ++i) {
    std::string n = std::to_string(i);
    // Each pass adds a class and a routine with the same number, so the count of declared names
    // grows with the text: pass 3 gives Item3 and Work3.
    source +=
        "CLASS Item" + n + "\n  PROPERTY Price AS NUMBER = 1.5\n  METHOD Total(count AS INTEGER) AS NUMBER\n";
    source += "    RETURN Price * count * gScale\n  ENDMETHOD\nENDCLASS\n";
    source += "FUNCTION Work" + n + "(a AS INTEGER, b, items AS ARRAY) AS NUMBER\n";
    // The loop variables and the later targets m and f are declared here as well, since this
    // program is meant to analyse without errors.
    source += "  LOCAL total AS NUMBER, name AS STRING, i AS INTEGER, item, m, f\n";
    source += "  total = a * 2 + b - (a % 7) / 3\n";
    source += "  name = \"item \" + STR(total)\n";
    source += "  IF total > 100 AND b <> 0\n    total = total - 100\n  ELSEIF total < 0\n    total = 0\n";
    source += "  ELSE\n    total = total + 1\n  ENDIF\n";
    source += "  FOR i = 1 TO 10 STEP 2\n    total = total + items[i] * i\n  NEXT\n";
    // Work3 creates an Item3, so every class is used by exactly one routine, and a method is
    // called on the new object.
    source += "  FOR EACH item IN items\n    ? item.Name, NEW Item" + n + "().Total(2)\n  NEXT\n";
    source += "  DO WHILE total > 10\n    total = Combine(total, -1)\n  ENDDO\n";
    source += "  m = {\"key\": [1, 2, 3], \"f\": {|x| x + " + n + "}}\n";
    source += "  TRY\n    f = m[\"f\"]\n  CATCH problem\n    ? problem.Message\n  ENDTRY\n";
    source += "  RETURN total\nENDFUNC\n\n";
  }
  return source;
}

// The text is chosen once and then shared by both benchmarks, which makes their bytes per second
// comparable.
const std::string& bench_source() {
  static const std::string source = [] {
    const char* path = std::getenv("QARVI_SEMANTIC_BENCH_SOURCE");
    if (path == nullptr || *path == '\0') return generated_source();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return source;
}

// The whole front end up to the model: lex, parse and analyse.
void BM_LexParseAnalyze(benchmark::State& state) {
  const std::string& source = bench_source();
  uint64_t errors = 0;
  for (auto _ : state) {
    YLDiag diagnostics;
    yl_diag_init(&diagnostics);
    YLTokenArray tokens = yl_lex_source("bench.qarvi", source.c_str(), &diagnostics);
    YLAstNode* tree = yl_parse_program(&tokens, &diagnostics);
    YLSemanticModel* model = yl_semantic_analyze(tree, &diagnostics);
    // One diagnostics object goes through all three stages and is read after the last of them,
    // while it still exists.
    errors = diagnostics.error_count;
    // Results are released in the reverse order of their making: the model before the tree it was
    // built from, and the tree before the tokens.
    yl_semantic_model_free(model);
    yl_ast_free(tree);
    yl_token_array_free(&tokens);
    yl_diag_free(&diagnostics);
  }
  state.counters["errors"] = static_cast<double>(errors);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_LexParseAnalyze)->Unit(benchmark::kMillisecond);

// Analysis alone over one parsed tree.
void BM_Analyze(benchmark::State& state) {
  const std::string& source = bench_source();
  // Lexing and parsing happen before the loop and stay out of the measured time. Their diagnostics
  // are kept apart from those made afresh for each analysis.
  YLDiag syntax;
  yl_diag_init(&syntax);
  YLTokenArray tokens = yl_lex_source("bench.qarvi", source.c_str(), &syntax);
  YLAstNode* tree = yl_parse_program(&tokens, &syntax);
  // The total starts with the syntax errors and grows with every pass, unlike in
  // BM_LexParseAnalyze. With no syntax errors and 2 errors per analysis, 5 passes report 10; zero
  // means that no stage of any pass counted an error.
  uint64_t errors = syntax.error_count;
  for (auto _ : state) {
    YLDiag diagnostics;
    yl_diag_init(&diagnostics);
    // Every pass reads the same tree, so this benchmark relies on an analysis leaving it fit for
    // the next one.
    YLSemanticModel* model = yl_semantic_analyze(tree, &diagnostics);
    errors += diagnostics.error_count;
    yl_semantic_model_free(model);
    yl_diag_free(&diagnostics);
  }
  state.counters["errors"] = static_cast<double>(errors);
  // The rate is given in source bytes although only the tree is read, so that it can be set beside
  // the full front end.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
  // The tree and tokens can go only now, after the last pass has used them.
  yl_ast_free(tree);
  yl_token_array_free(&tokens);
  yl_diag_free(&syntax);
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
