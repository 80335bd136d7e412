// Lexing and parsing speed (bytes per second) over a large generated source. The comparison script
// bench/compare/parse.sh passes its own generated file through QARVI_PARSE_BENCH_SOURCE so the same
// program text is measured beside luac5.4 -p and python3's compile().
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "compiler/ast.h"
#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "runtime/diagnostics.h"

namespace {

// About 4 MB of routines that use every statement form and a spread of expressions.
std::string generated_source() {
  // The header is written once, before the loop, because every pass below adds one complete
  // routine and nothing else.
  std::string source = "MODULE bench.parse VERSION \"1.0.0\"\nIMPORT FUNCTION Sum FROM math.core\n";
  // The size is tested before a routine is added, so the text always ends on a whole routine. It
  // passes 4 * 1024 * 1024 = 4,194,304 bytes by no more than the length of the last one.
  for (int i = 0; source.size() < 4u * 1024 * 1024; ++i) {
    std::string n = std::to_string(i);
    source += "FUNCTION Work" + n + "(a AS INTEGER, b, items) AS INTEGER\n";
    source += "  LOCAL total AS INTEGER, name\n";
    source += "  total = a * 2 + b - (a % 7) / 3\n";
    source += "  name = \"item \" + Str(total) && note\n";
    source += "  IF total > 100 AND b <> 0\n    total = total - 100\n  ELSEIF total < 0\n    total = 0\n";
    source += "  ELSE\n    total = total + 1\n  ENDIF\n";
    source += "  FOR i = 1 TO 10 STEP 2\n    total = total + items[i] * i\n  NEXT i\n";
    source += "  FOR EACH item IN items\n    ? item.Name, item.Price * 1.25\n  NEXT\n";
    source += "  DO WHILE total > 10\n    total = Sum(total, -1)\n  ENDDO\n";
    // The routine number also becomes a constant in the code block, so pass 7 gives Work7 and x +
    // 7, and no two routines have identical text.
    source += "  map = {\"key\": [1, 2, 3], \"f\": {|x| x + " + n + "}}\n";
    source += "  RETURN total\nENDFUNC\n\n";
  }
  return source;
}

// The text is built on the first call and kept until the program ends, so both benchmarks measure
// the same bytes and may hold the reference. A later change to the environment variable has no
// effect.
const std::string& bench_source() {
  static const std::string source = [] {
    const char* path = std::getenv("QARVI_PARSE_BENCH_SOURCE");
    // An empty variable counts as unset.
    if (path == nullptr || *path == '\0') return generated_source();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return source;
}

void BM_Lex(benchmark::State& state) {
  const std::string& source = bench_source();
  // Setting up and freeing the diagnostics and the tokens happens inside the loop, so the reported
  // time includes it.
  for (auto _ : state) {
    YLDiag diagnostics;
    yl_diag_init(&diagnostics);
    YLTokenArray tokens = yl_lex_source("bench.qarvi", source.c_str(), &diagnostics);
    benchmark::DoNotOptimize(tokens.count);
    yl_token_array_free(&tokens);
    yl_diag_free(&diagnostics);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_Lex)->Unit(benchmark::kMillisecond);

// Lexing is repeated in every pass, so the parser's own share is roughly the difference between
// this time and that of BM_Lex.
void BM_LexParse(benchmark::State& state) {
  const std::string& source = bench_source();
  uint64_t errors = 0;
  for (auto _ : state) {
    YLDiag diagnostics;
    yl_diag_init(&diagnostics);
    YLTokenArray tokens = yl_lex_source("bench.qarvi", source.c_str(), &diagnostics);
    YLAstNode* tree = yl_parse_program(&tokens, &diagnostics);
    // The count is overwritten rather than added up, so the counter shows the last pass. It has to
    // be read before the diagnostics are freed.
    errors = diagnostics.error_count;
    yl_ast_free(tree);
    yl_token_array_free(&tokens);
    yl_diag_free(&diagnostics);
  }
  state.counters["errors"] = static_cast<double>(errors);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_LexParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
