// The array statistics built-ins over 1,000,000 and 10,000,000 elements, called the way the dispatcher
// calls them. The data recipe is shared with bench/compare/statistics.sh, which times the same work in
// Python's statistics module and in plain Python: NUMBER data uniform in [-1000, 1000) from the 64-bit
// generator x' = x * 6364136223846793005 + 1442695040888963407 (seed 1, the top 53 bits of each state
// as the fraction), INTEGER data those states shifted right by 44 (0 to 2^20 - 1), DECIMAL data the
// NUMBERs rounded to two places.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>

#include "builtins/library/statistics.h"
#include "runtime/decimal.h"

namespace {

enum class Data { kNumber, kInteger, kDecimal };

uint64_t next_state(uint64_t state) {
  return state * 6364136223846793005ull + 1442695040888963407ull;
}

YLValue element(Data data, uint64_t state) {
  const double number = -1000.0 + 2000.0 * static_cast<double>(state >> 11) * 0x1p-53;
  if (data == Data::kNumber) return yl_value_number(number);
  if (data == Data::kInteger) return yl_value_integer(static_cast<int64_t>(state >> 44));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", number);
  return yl_value_decimal(text, nullptr);
}

// One ARRAY per data kind and size, made on first use and kept for the whole run.
const YLValue& array_of(Data data, size_t size) {
  static std::map<std::pair<Data, size_t>, YLValue> arrays;
  auto found = arrays.find({data, size});
  if (found != arrays.end()) return found->second;
  YLValue array = yl_value_array();
  uint64_t state = 1;
  for (size_t i = 0; i < size; ++i) {
    state = next_state(state);
    yl_array_append(&array, element(data, state));
  }
  return arrays.emplace(std::make_pair(data, size), array).first->second;
}

void run(benchmark::State& state, const char* name, Data data, bool with_argument, YLValue argument) {
  const size_t size = static_cast<size_t>(state.range(0));
  const YLValue arguments[2] = {array_of(data, size), argument};
  QarviStatisticsError error;
  qarvi_statistics_error_init(&error);
  for (auto _ : state) {
    YLValue result;
    if (qarvi_statistics_invoke(name, arguments, with_argument ? 2 : 1, &result, &error) != 0) {
      state.SkipWithError(error.message != nullptr ? error.message : "statistics call failed");
      break;
    }
    benchmark::DoNotOptimize(result);
    yl_value_release(&result);
  }
  qarvi_statistics_error_free(&error);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_SumNumber(benchmark::State& state) {
  run(state, "SUM", Data::kNumber, false, yl_value_null());
}
void BM_MeanNumber(benchmark::State& state) {
  run(state, "MEAN", Data::kNumber, false, yl_value_null());
}
void BM_MedianNumber(benchmark::State& state) {
  run(state, "MEDIAN", Data::kNumber, false, yl_value_null());
}
void BM_StddevNumber(benchmark::State& state) {
  run(state, "STDDEV", Data::kNumber, false, yl_value_null());
}
void BM_Percentile90Number(benchmark::State& state) {
  run(state, "PERCENTILE", Data::kNumber, true, yl_value_integer(90));
}
void BM_RangeNumber(benchmark::State& state) {
  run(state, "RANGE", Data::kNumber, false, yl_value_null());
}
void BM_SumInteger(benchmark::State& state) {
  run(state, "SUM", Data::kInteger, false, yl_value_null());
}
void BM_MedianInteger(benchmark::State& state) {
  run(state, "MEDIAN", Data::kInteger, false, yl_value_null());
}
void BM_SumDecimal(benchmark::State& state) {
  run(state, "SUM", Data::kDecimal, false, yl_value_null());
}
void BM_MedianDecimal(benchmark::State& state) {
  run(state, "MEDIAN", Data::kDecimal, false, yl_value_null());
}

constexpr int64_t kMillion = 1000000;

}  // namespace

#define SIZES Unit(benchmark::kMillisecond)->Arg(kMillion)->Arg(10 * kMillion)
BENCHMARK(BM_SumNumber)->SIZES;
BENCHMARK(BM_MeanNumber)->SIZES;
BENCHMARK(BM_MedianNumber)->SIZES;
BENCHMARK(BM_StddevNumber)->SIZES;
BENCHMARK(BM_Percentile90Number)->SIZES;
BENCHMARK(BM_RangeNumber)->SIZES;
BENCHMARK(BM_SumInteger)->SIZES;
BENCHMARK(BM_MedianInteger)->SIZES;
BENCHMARK(BM_SumDecimal)->Unit(benchmark::kMillisecond)->Arg(kMillion);
BENCHMARK(BM_MedianDecimal)->Unit(benchmark::kMillisecond)->Arg(kMillion);

BENCHMARK_MAIN();
