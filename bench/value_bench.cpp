// Values: construction and release, array append, map set/get at growing sizes (the per-operation
// cost of map set/get must stay flat as the map grows). bench/compare/values.sh times the same work in
// python3 and lua5.4.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

// A runtime entered on the benchmark thread for the length of one benchmark.
class EnteredRuntime {
 public:
  EnteredRuntime() {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    config.flags &= ~YL_RUNTIME_FLAG_AUTO_COLLECT;
    runtime_ = yl_runtime_create(&config, nullptr);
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

std::vector<YLValue> string_keys(size_t count) {
  std::vector<YLValue> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string text = "key" + std::to_string(i);
    keys.push_back(yl_value_string(text.c_str()));
  }
  return keys;
}

void release_all(std::vector<YLValue>& values) {
  for (YLValue& v : values) yl_value_release(&v);
}

void BM_StringNew(benchmark::State& state) {
  EnteredRuntime runtime;
  const char text[] = "sixteen bytes!!!";
  for (auto _ : state) {
    YLValue s = yl_value_string_n(text, 16);
    benchmark::DoNotOptimize(s);
    yl_value_release(&s);
  }
}
BENCHMARK(BM_StringNew);

void BM_ArrayNew(benchmark::State& state) {
  EnteredRuntime runtime;
  for (auto _ : state) {
    YLValue a = yl_value_array();
    benchmark::DoNotOptimize(a);
    yl_value_release(&a);
  }
}
BENCHMARK(BM_ArrayNew);

// Appends integers, starting a fresh array every 1000 elements (growth and release included).
void BM_ArrayAppend(benchmark::State& state) {
  EnteredRuntime runtime;
  YLValue a = yl_value_array();
  int64_t i = 0;
  for (auto _ : state) {
    yl_array_append(&a, yl_value_integer(i));
    if (++i % 1000 == 0) {
      yl_value_release(&a);
      a = yl_value_array();
    }
  }
  yl_value_release(&a);
}
BENCHMARK(BM_ArrayAppend);

// Replaces the value of existing STRING keys of a map holding range(0) keys, cycling through them.
void BM_MapSet(benchmark::State& state) {
  EnteredRuntime runtime;
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<YLValue> keys = string_keys(size);
  YLValue map = yl_value_map();
  for (size_t i = 0; i < size; ++i) yl_map_set(&map, yl_value_copy(keys[i]), yl_value_integer(0));
  size_t i = 0;
  for (auto _ : state) {
    yl_map_set(&map, yl_value_copy(keys[i]), yl_value_integer(static_cast<int64_t>(i)));
    if (++i == size) i = 0;
  }
  yl_value_release(&map);
  release_all(keys);
}
BENCHMARK(BM_MapSet)->Arg(10)->Arg(1000)->Arg(100000);

// Looks up existing keys of a map holding range(0) STRING keys through separate, equal key bodies.
void BM_MapGet(benchmark::State& state) {
  EnteredRuntime runtime;
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<YLValue> keys = string_keys(size);
  std::vector<YLValue> probes = string_keys(size);
  YLValue map = yl_value_map();
  for (size_t i = 0; i < size; ++i) yl_map_set(&map, yl_value_copy(keys[i]), yl_value_integer(0));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(yl_map_get(&map, &probes[i]));
    if (++i == size) i = 0;
  }
  yl_value_release(&map);
  release_all(keys);
  release_all(probes);
}
BENCHMARK(BM_MapGet)->Arg(10)->Arg(1000)->Arg(100000);

// The INTEGER key of the i-th insert for a range argument: 0 scatters the keys by a large odd stride, any
// other number is the step between keys (1 consecutive; 8 or 1024 keys sharing their low bits).
int64_t integer_key(size_t i, int64_t step) {
  return step == 0 ? static_cast<int64_t>(i * 0x9e3779b97f4a7c15ull >> 1) : static_cast<int64_t>(i) * step;
}

// Fills a map with 1,000,000 INTEGER keys, then looks each of them up in insertion order: the shape of
// a counting loop over a table. Reports ns per set-or-get.
void BM_MapIntegerFillAndLookup(benchmark::State& state) {
  EnteredRuntime runtime;
  constexpr size_t kCount = 1000000;
  const int64_t step = state.range(0);
  for (auto _ : state) {
    YLValue map = yl_value_map();
    for (size_t i = 0; i < kCount; ++i) {
      const int64_t key = integer_key(i, step);
      yl_map_set(&map, yl_value_integer(key), yl_value_integer(key));
    }
    int64_t sum = 0;
    for (size_t i = 0; i < kCount; ++i) {
      const YLValue key = yl_value_integer(integer_key(i, step));
      sum += yl_map_get(&map, &key)->as.integer;
    }
    benchmark::DoNotOptimize(sum);
    yl_value_release(&map);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kCount));
}
BENCHMARK(BM_MapIntegerFillAndLookup)->Arg(1)->Arg(0)->Arg(8)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
