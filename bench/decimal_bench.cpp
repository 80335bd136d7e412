// DECIMAL + * / at 20, 100, 1000 and 4096 digits. The operand recipe is shared with
// bench/compare/decimal.sh, which times the same operations in Python's decimal module:
//   add: two operands of n digits (4095 at the top size, since an equal-sign sum needs a spare place);
//   mul: two operands of n/2 digits, so the product has n digits;
//   div: a dividend of n - 18 digits (the 18 places fill it to n) by a divisor of n/2 digits;
//   mod: n digits by n/2 digits (4095 at the top size, like add).
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/decimal.h"

namespace {

// Deterministic digits without a leading zero; `salt` makes the two operands differ.
std::string operand_digits(size_t count, unsigned salt) {
  std::string text(count, '0');
  for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>('0' + (i * 7 + salt) % 10);
  if (text[0] == '0') text[0] = '1';
  return text;
}

YLValue make(size_t digits, unsigned salt) {
  const std::string text = operand_digits(digits, salt);
  return yl_value_decimal_n(text.data(), text.size(), nullptr);
}

void run(benchmark::State& state, char op, size_t left_digits, size_t right_digits) {
  YLValue left = make(left_digits, 3);
  YLValue right = make(right_digits, 8);
  for (auto _ : state) {
    YLValue result;
    if (!yl_decimal_binary(&left, &right, op, &result, nullptr)) {
      state.SkipWithError("operation failed");
      break;
    }
    benchmark::DoNotOptimize(result);
    yl_value_release(&result);
  }
  yl_value_release(&left);
  yl_value_release(&right);
}

size_t add_digits(size_t n) {
  return n == 4096 ? 4095 : n;
}

void BM_DecimalAdd(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  run(state, '+', add_digits(n), add_digits(n));
}

void BM_DecimalMul(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  run(state, '*', n / 2, n / 2);
}

void BM_DecimalDiv(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  run(state, '/', n - 18, n / 2);
}

void BM_DecimalMod(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  run(state, '%', add_digits(n), n / 2);
}

void BM_DecimalCompare(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  YLValue left = make(add_digits(n), 3);
  YLValue right = make(add_digits(n), 8);
  for (auto _ : state) benchmark::DoNotOptimize(yl_decimal_compare(&left, &right, nullptr));
  yl_value_release(&left);
  yl_value_release(&right);
}

void BM_DecimalParseRender(benchmark::State& state) {
  const std::string text = operand_digits(static_cast<size_t>(state.range(0)) - 1, 5) + ".5";
  for (auto _ : state) {
    YLValue value = yl_value_decimal_n(text.data(), text.size(), nullptr);
    char* rendered = yl_decimal_to_string(&value);
    benchmark::DoNotOptimize(rendered);
    yl_value_string_free(rendered);
    yl_value_release(&value);
  }
}

}  // namespace

BENCHMARK(BM_DecimalAdd)->Arg(20)->Arg(100)->Arg(1000)->Arg(4096);
BENCHMARK(BM_DecimalMul)->Arg(20)->Arg(100)->Arg(1000)->Arg(4096);
BENCHMARK(BM_DecimalDiv)->Arg(20)->Arg(100)->Arg(1000)->Arg(4096);
BENCHMARK(BM_DecimalMod)->Arg(20)->Arg(100)->Arg(1000)->Arg(4096);
BENCHMARK(BM_DecimalCompare)->Arg(20)->Arg(4096);
BENCHMARK(BM_DecimalParseRender)->Arg(20)->Arg(4096);

BENCHMARK_MAIN();
