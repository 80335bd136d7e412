// The cycle collector: one collection over 10k, 100k and 1M live nodes, reclaiming a heap of garbage
// cycles, and allocation throughput beside a large live heap when the engines' safe points let the
// requested collections run.
#include <benchmark/benchmark.h>

#include "runtime/collector.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

// An entered runtime whose collections run only when asked.
class Entered {
 public:
  explicit Entered(uint64_t threshold) {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    config.collection_threshold = threshold;
    runtime_ = yl_runtime_create(&config, nullptr);
    context_ = yl_execution_context_create(runtime_, nullptr);
    yl_execution_context_enter(context_);
  }
  ~Entered() {
    yl_execution_context_leave(context_);
    yl_execution_context_destroy(context_);
    yl_runtime_destroy(runtime_);
  }
  YLRuntime* runtime() const { return runtime_; }

 private:
  YLRuntime* runtime_;
  YLExecutionContext* context_;
};

// A root ARRAY holding `nodes - 1` one-element ARRAYs: `nodes` live containers.
YLValue live_heap(int64_t nodes) {
  YLValue root = yl_value_array();
  for (int64_t i = 1; i < nodes; ++i) {
    YLValue child = yl_value_array();
    yl_array_append(&child, yl_value_integer(i));
    yl_array_append(&root, child);
  }
  return root;
}

void BM_CollectLive(benchmark::State& state) {
  Entered entered(0);
  YLValue root = live_heap(state.range(0));
  for (auto _ : state) {
    uint64_t collected = 0;
    yl_runtime_collect_cycles(entered.runtime(), &collected);
    benchmark::DoNotOptimize(collected);
  }
  state.counters["nodes"] = static_cast<double>(state.range(0));
  yl_value_release(&root);
}
BENCHMARK(BM_CollectLive)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Builds `pairs` two-ARRAY cycles and drops them, then times the collection that frees them.
void BM_CollectGarbage(benchmark::State& state) {
  Entered entered(0);
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < state.range(0) / 2; ++i) {
      YLValue a = yl_value_array();
      YLValue b = yl_value_array();
      yl_array_append(&a, yl_value_copy(b));
      yl_array_append(&b, a);
      yl_value_release(&b);
    }
    state.ResumeTiming();
    uint64_t collected = 0;
    yl_runtime_collect_cycles(entered.runtime(), &collected);
    benchmark::DoNotOptimize(collected);
  }
}
BENCHMARK(BM_CollectGarbage)->Arg(100000)->Unit(benchmark::kMillisecond);

// Allocates and drops one-element ARRAYs next to a live heap, calling the safe-point hook after each as
// the engines do, so the default threshold (4096) lets a full collection run every 4096 allocations.
void BM_AllocateWithLiveHeap(benchmark::State& state) {
  Entered entered(YL_RUNTIME_DEFAULT_COLLECTION_THRESHOLD);
  YLValue root = live_heap(state.range(0));
  yl_runtime_collect_cycles(entered.runtime(), nullptr);
  for (auto _ : state) {
    YLValue array = yl_value_array();
    yl_array_append(&array, yl_value_integer(1));
    yl_value_release(&array);
    yl_runtime_maybe_collect(entered.runtime());
  }
  yl_value_release(&root);
}
BENCHMARK(BM_AllocateWithLiveHeap)->Arg(1000)->Arg(1000000);

}  // namespace
BENCHMARK_MAIN();
