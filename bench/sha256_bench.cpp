// SHA-256 throughput: the one-shot digest on the engine the CPU selects, the portable engine alone, and
// streaming in small updates (the buffered path).
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/sha256.h"
#include "runtime/sha256_internal.h"

namespace {

std::string message(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131u + 7u) & 0xff);
  return bytes;
}

void BM_Sha256(benchmark::State& state) {
  const std::string data = message(static_cast<size_t>(state.range(0)));
  uint8_t digest[32];
  for (auto _ : state) {
    yl_sha256(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20);

void BM_Sha256Portable(benchmark::State& state) {
  const std::string data = message(static_cast<size_t>(state.range(0)));
  uint8_t digest[32];
  for (auto _ : state) {
    YLSha256 context;
    yl_sha256_init(&context);
    ylsha::update_with(&context, data.data(), data.size(), ylsha::compress_portable);
    ylsha::final_with(&context, digest, ylsha::compress_portable);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Portable)->Arg(1024)->Arg(1 << 20);

// 1 MiB fed in 100-byte updates, so most bytes pass through the block buffer.
void BM_Sha256SmallUpdates(benchmark::State& state) {
  const std::string data = message(1 << 20);
  uint8_t digest[32];
  for (auto _ : state) {
    YLSha256 context;
    yl_sha256_init(&context);
    for (size_t at = 0; at < data.size(); at += 100) {
      yl_sha256_update(&context, data.data() + at, std::min<size_t>(100, data.size() - at));
    }
    yl_sha256_final(&context, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Sha256SmallUpdates);

}  // namespace

BENCHMARK_MAIN();
