// Bytecode loading: decode + verify + prepare of a ~50 MB module, with the CRC-32 and SHA-256 that
// every load computes over the image shown on their own as throughput.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/crc32.h"
#include "program/ir_builder.h"
#include "runtime/sha256.h"

namespace {

// 1650 functions of one block each (about 50 MB): a constant, then a chain of additions, then a return.
std::vector<uint8_t> build_large_image() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "bench/large_module.qv");
  for (int f = 0; f < 1650; ++f) {
    char name[16];
    std::snprintf(name, sizeof name, "F%d", f);
    uint32_t fn = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, name, "INTEGER");
    uint32_t bb = yl_ir_add_block(&b, fn, "entry");
    uint32_t value = yl_ir_emit_const_integer(&b, fn, bb, f);
    // Each addition takes the previous result as both operands, so every function is one
    // dependency chain of 302 instructions: the constant, 300 additions and the return. Over 1650
    // functions that makes 498,300 instructions. The program is only encoded and loaded here,
    // never run, so the size of the sums does not matter.
    for (int i = 0; i < 300; ++i) value = yl_ir_emit_binary(&b, fn, bb, "+", value, value);
    yl_ir_emit_return(&b, fn, bb, value);
  }
  YLIrModule* ir = yl_ir_builder_finish(&b);
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  uint8_t* image = nullptr;
  size_t size = 0;
  // There is no benchmark state to report to at this point, and no benchmark over the image could
  // go on without it, so a failed encode ends the process.
  if (!yl_bytecode_encode_ir(ir, nullptr, &image, &size, &error)) std::abort();
  // The bytes are copied into a vector so that the encoder's malloc-style buffer can be freed here
  // and callers need not manage it.
  std::vector<uint8_t> bytes(image, image + size);
  std::free(image);
  yl_ir_module_free(ir);
  yl_bytecode_error_free(&error);
  return bytes;
}

// Built on first use and then shared by the benchmarks that need it. They call this before their
// timed loop, so the cost of building stays out of the results.
const std::vector<uint8_t>& large_image() {
  static const std::vector<uint8_t> image = build_large_image();
  return image;
}

// Times load and free together, since the module is released inside the loop. The flag changes
// only `verify_structure`, so the difference between the two load benchmarks is the cost of that
// check.
void load(benchmark::State& state, bool verify) {
  const std::vector<uint8_t>& image = large_image();
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  options.verify_structure = verify ? 1 : 0;
  for (auto _ : state) {
    YLBytecodeModule* module =
        yl_bytecode_load_memory(image.data(), image.size(), "bench", &options, nullptr);
    if (module == nullptr) state.SkipWithError("load failed");
    yl_bytecode_module_free(module);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
  // Decimal megabytes, so 50,000,000 bytes show as 50.
  state.counters["image_MB"] = static_cast<double>(image.size()) / 1e6;
}

void BM_Load50MB(benchmark::State& state) {
  load(state, true);
}
void BM_Load50MBWithoutVerifier(benchmark::State& state) {
  load(state, false);
}

void BM_Crc32(benchmark::State& state) {
  const std::vector<uint8_t>& image = large_image();
  for (auto _ : state) benchmark::DoNotOptimize(yl_crc32(image.data(), image.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}

void BM_Crc32Bitwise(benchmark::State& state) {
  // Uses a 1 MiB buffer of one repeated byte in place of the large image. Throughput is reported
  // per byte, so it can still be set beside the table of the other CRC benchmark.
  std::vector<uint8_t> data(1 << 20, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(yl_crc32_bitwise(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Sha256(benchmark::State& state) {
  const std::vector<uint8_t>& image = large_image();
  uint8_t digest[32];
  for (auto _ : state) {
    yl_sha256(image.data(), image.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}

}  // namespace

BENCHMARK(BM_Load50MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load50MBWithoutVerifier)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32Bitwise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
