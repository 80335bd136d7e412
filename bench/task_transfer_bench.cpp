// Value transfer between runtimes: a large ARRAY of INTEGERs captured and rebuilt in a second runtime,
// and a chain of ARRAYs that each hold the next one twice (a value whose copy doubles with every level),
// which a capture has to refuse before it spends the memory. Peak resident memory is reported beside;
// run one benchmark per process (--benchmark_filter) to read a figure of its own.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "host/task_transfer.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

using namespace qarvi::host;

namespace {

// A runtime entered on the calling thread for the length of a scope.
class Entered {
 public:
  Entered() {
    runtime_ = yl_runtime_create(nullptr, nullptr);
    context_ = yl_execution_context_create(runtime_, nullptr);
    yl_execution_context_enter(context_);
  }
  ~Entered() {
    yl_execution_context_destroy(context_);
    yl_runtime_destroy(runtime_);
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  YLExecutionContext* context() const { return context_; }

 private:
  YLRuntime* runtime_;
  YLExecutionContext* context_;
};

double peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

// Captures the value in the sender's runtime and rebuilds it in the receiver's; false when refused.
bool cross(const Entered& sender, const Entered& receiver, const YLValue& value) {
  yl_execution_context_enter(sender.context());
  char* message = nullptr;
  QarviTaskTransfer* transfer = transfer_capture_value(&value, true, &message);
  yl_execution_context_leave(sender.context());
  std::free(message);
  if (transfer == nullptr) return false;
  YLValue copy = transfer_materialize(receiver.context(), transfer, nullptr);
  benchmark::DoNotOptimize(copy);
  yl_value_release(&copy);
  transfer_free(transfer);
  return true;
}

void BM_TransferIntegerArray(benchmark::State& state) {
  Entered receiver;
  Entered sender;
  YLValue array = yl_value_array();
  for (int64_t i = 0; i < state.range(0); ++i) yl_array_append(&array, yl_value_integer(i));
  yl_execution_context_leave(sender.context());
  for (auto _ : state) {
    if (!cross(sender, receiver, array)) {
      state.SkipWithError("the ARRAY was refused");
      break;
    }
  }
  yl_execution_context_enter(sender.context());
  yl_value_release(&array);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
  state.counters["peak_rss_kb"] = peak_rss_kb();
}
BENCHMARK(BM_TransferIntegerArray)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Level 0 is [1]; level n is [level n-1, level n-1]: n + 1 bodies whose copy holds 3 * 2^n - 1 values.
void BM_TransferDoublingChain(benchmark::State& state) {
  Entered receiver;
  Entered sender;
  YLValue level = yl_value_array();
  yl_array_append(&level, yl_value_integer(1));
  for (int64_t i = 0; i < state.range(0); ++i) {
    YLValue next = yl_value_array();
    yl_array_append(&next, yl_value_copy(level));
    yl_array_append(&next, level);
    level = next;
  }
  yl_execution_context_leave(sender.context());
  bool refused = false;
  for (auto _ : state) refused = !cross(sender, receiver, level);
  yl_execution_context_enter(sender.context());
  yl_value_release(&level);
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["peak_rss_kb"] = peak_rss_kb();
}
BENCHMARK(BM_TransferDoublingChain)->Arg(16)->Arg(22)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
