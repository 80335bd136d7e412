// Built-in dispatch: the cost of routing a call by name (every call is routed afresh through the
// library groups and the core names) and of a few common core routines.
#include <benchmark/benchmark.h>

#include "builtins/core/builtin_dispatch.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

// A runtime entered on the benchmark thread for the length of one benchmark.
class EnteredRuntime {
 public:
  EnteredRuntime() {
    runtime_ = yl_runtime_create(nullptr, nullptr);
    context_ = yl_execution_context_create(runtime_, nullptr);
    yl_execution_context_enter(context_);
  }
  ~EnteredRuntime() {
    yl_execution_context_destroy(context_);
    yl_runtime_destroy(runtime_);
  }
  EnteredRuntime(const EnteredRuntime&) = delete;
  EnteredRuntime& operator=(const EnteredRuntime&) = delete;

 private:
  YLRuntime* runtime_ = nullptr;
  YLExecutionContext* context_ = nullptr;
};

constexpr YLSourceLocation kSite{"bench.q", 0, 1, 1};

void run_call(benchmark::State& state, const char* name, YLValue* arguments, size_t count) {
  for (auto _ : state) {
    YLVmCompletion completion{};
    call_builtin(&completion, nullptr, name, arguments, count, kSite);
    benchmark::DoNotOptimize(completion.status);
    yl_value_release(&completion.value);
  }
}

void BM_DispatchLen(benchmark::State& state) {
  EnteredRuntime entered;
  YLValue text = yl_value_string("hello world");
  run_call(state, "len", &text, 1);
  yl_value_release(&text);
}
BENCHMARK(BM_DispatchLen);

void BM_DispatchLastCoreName(benchmark::State& state) {
  EnteredRuntime entered;
  run_call(state, "SetProperty", nullptr, 0);  // the 41st core name: a type error after a full scan
}
BENCHMARK(BM_DispatchLastCoreName);

void BM_DispatchUnknownName(benchmark::State& state) {
  EnteredRuntime entered;
  run_call(state, "NOSUCHROUTINE", nullptr, 0);
}
BENCHMARK(BM_DispatchUnknownName);

void BM_StrFixedPoint(benchmark::State& state) {
  EnteredRuntime entered;
  YLValue arguments[] = {yl_value_number(3.14159), yl_value_integer(10), yl_value_integer(2)};
  run_call(state, "STR", arguments, 3);
}
BENCHMARK(BM_StrFixedPoint);

void BM_TrimText(benchmark::State& state) {
  EnteredRuntime entered;
  YLValue text = yl_value_string("   padded text   ");
  run_call(state, "TRIM", &text, 1);
  yl_value_release(&text);
}
BENCHMARK(BM_TrimText);

void BM_AaddThenAdel(benchmark::State& state) {
  EnteredRuntime entered;
  YLValue array = yl_value_array();
  YLValue add[] = {array, yl_value_integer(1)};
  YLValue del[] = {array, yl_value_integer(1)};
  for (auto _ : state) {
    YLVmCompletion completion{};
    call_builtin(&completion, nullptr, "AADD", add, 2, kSite);
    yl_value_release(&completion.value);
    call_builtin(&completion, nullptr, "ADEL", del, 2, kSite);
    yl_value_release(&completion.value);
  }
  yl_value_release(&array);
}
BENCHMARK(BM_AaddThenAdel);

}  // namespace
BENCHMARK_MAIN();
