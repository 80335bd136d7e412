// Verification time of modules at the default loader limits: 100,000 globals, and one function of
// 100,000 blocks (with few values, so the definite-definition analysis runs, and with one value per
// block, past the analysis size bound).
#include <benchmark/benchmark.h>

#include <string>

#include "program/ir_builder.h"
#include "program/ir_verify.h"

namespace {

constexpr int kCount = 100000;

YLIrModule* module_with_globals() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "globals.qv");
  for (int i = 0; i < kCount; ++i) yl_ir_add_global(&b, ("Global" + std::to_string(i)).c_str(), "INTEGER");
  return yl_ir_builder_finish(&b);
}

// A chain of blocks, each testing a condition and going on to the next block or to the exit. With
// `value_per_block` every block computes its own condition; otherwise all read one from the entry.
YLIrModule* module_with_blocks(bool value_per_block) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "blocks.qv");
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "Chain", nullptr);
  uint32_t slot = yl_ir_add_slot(&b, f, "flag", "LOGICAL", YL_IR_STORAGE_LOCAL);
  for (int i = 0; i < kCount; ++i) yl_ir_add_block(&b, f, "step");
  uint32_t exit = kCount - 1;
  uint32_t shared = yl_ir_emit_load_slot(&b, f, 0, slot);
  for (uint32_t bb = 0; bb < exit; ++bb) {
    uint32_t condition = value_per_block && bb > 0 ? yl_ir_emit_load_slot(&b, f, bb, slot) : shared;
    yl_ir_emit_print(&b, f, bb, {condition});
    yl_ir_emit_branch(&b, f, bb, condition, bb + 1, exit);
  }
  yl_ir_emit_return(&b, f, exit, shared);
  return yl_ir_builder_finish(&b);
}

void run_verify(benchmark::State& state, YLIrModule* module) {
  for (auto _ : state) {
    YLDiag diagnostics;
    yl_diag_init(&diagnostics);
    bool ok = yl_ir_verify(module, &diagnostics);
    if (!ok) state.SkipWithError("module does not verify");
    yl_diag_free(&diagnostics);
    benchmark::DoNotOptimize(ok);
  }
  yl_ir_module_free(module);
}

void BM_VerifyGlobals(benchmark::State& state) {
  run_verify(state, module_with_globals());
}
void BM_VerifyBlocksAnalysed(benchmark::State& state) {
  run_verify(state, module_with_blocks(false));
}
void BM_VerifyBlocksValuePerBlock(benchmark::State& state) {
  run_verify(state, module_with_blocks(true));
}

BENCHMARK(BM_VerifyGlobals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyBlocksAnalysed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyBlocksValuePerBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
