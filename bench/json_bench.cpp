// JSON codec: encode and decode of a 10 MB document of records, and decode of flat objects with 1k,
// 100k and 1M keys (the time per key stays flat when decoding is linear in the key count).
// `bench_json --write-document FILE` writes the document for bench/compare/json.sh and exits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/json.h"

namespace {

// Measures JSON decoding and encoding on generated text, and can write the same text to a file for
// an outside comparison. The large document is built once on first use and shared by the decode
// and encode benchmarks and the file writer, so all of them work on identical bytes. Flat objects
// of a chosen key count come from a separate generator and show how decoding scales with the
// number of keys.
constexpr size_t kDocumentBytes = 10 * 1000 * 1000;

// A deterministic document of about 10 MB: an array of records with strings (some escaped, some
// UTF-8), integers, doubles, logicals, nulls, a nested object and a small array.
const std::string& document() {
  static const std::string text = [] {
    std::string out = "[";
    char record[512];
    // Stops after the first record that reaches the limit, so the text exceeds 10,000,000 bytes by
    // less than one record plus the closing bracket.
    for (unsigned i = 0; out.size() < kDocumentBytes; ++i) {
      std::snprintf(
          record, sizeof record,
          "%s{\"id\":%u,\"name\":\"user %u\",\"email\":\"user%u@example.org\",\"score\":%u.%02u,"
          "\"ratio\":%.6f,\"active\":%s,\"manager\":null,\"tags\":[\"t%u\",\"caf\xC3\xA9\",%u],"
          "\"address\":{\"street\":\"%u Main \\\"Street\\\"\",\"zip\":\"%05u\",\"geo\":[%d.25,%d.5]},"
          "\"note\":\"line one\\nline two\\tend \\u00e9\"}",
          i == 0 ? "" : ",", i, i, i, i % 1000, i % 100, (i % 977) / 977.0, i % 3 ? "true" : "false", i % 50,
          i % 7, i % 9999, i % 100000, static_cast<int>(i % 180) - 90, static_cast<int>(i % 360) - 180);
      out += record;
    }
    out += "]";
    return out;
  }();
  return text;
}

// Two keys give `{"key0":0,"key1":1}`. Every key is distinct, which lets the decode benchmark
// expect a map of exactly `keys` members.
std::string flat_object(size_t keys) {
  std::string out = "{";
  char member[64];
  for (size_t i = 0; i < keys; ++i) {
    std::snprintf(member, sizeof member, "%s\"key%zu\":%zu", i == 0 ? "" : ",", i, i);
    out += member;
  }
  out += "}";
  return out;
}

void BM_JsonDecodeDocument(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    YLValue value;
    if (!yl_json_decode_value(text.c_str(), &value, nullptr)) {
      state.SkipWithError("decode failed");
      break;
    }
    yl_value_release(&value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_JsonEncodeDocument(benchmark::State& state) {
  YLValue value;
  if (!yl_json_decode_value(document().c_str(), &value, nullptr)) {
    state.SkipWithError("decode failed");
    return;
  }
  size_t length = 0;
  for (auto _ : state) {
    char* text = nullptr;
    if (!yl_json_encode_value(&value, &text, nullptr)) {
      state.SkipWithError("encode failed");
      break;
    }
    // Throughput is based on the length of the encoder's output, not of the source document, as
    // the two may spell escapes differently. The length scan is part of the timed work.
    length = std::strlen(text);
    std::free(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
  yl_value_release(&value);
}

void BM_JsonDecodeObject(benchmark::State& state) {
  const size_t keys = static_cast<size_t>(state.range(0));
  const std::string text = flat_object(keys);
  for (auto _ : state) {
    YLValue value;
    // The count is read only if decoding succeeded, because `value` is not initialized before
    // that.
    if (!yl_json_decode_value(text.c_str(), &value, nullptr) || yl_map_count(&value) != keys) {
      state.SkipWithError("decode failed");
      break;
    }
    yl_value_release(&value);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys));
  // A rate inverted is seconds per key: 1,000,000 keys in 0.2 s give 2e-7, which the console shows
  // as 200n.
  state.counters["ns_per_key"] =
      benchmark::Counter(static_cast<double>(state.iterations() * keys),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_JsonDecodeDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonEncodeDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDecodeObject)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-document") == 0) {
    FILE* file = std::fopen(argv[2], "wb");
    if (file == nullptr) return 1;
    const std::string& text = document();
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The file is closed even after a short write, and closing can itself fail while flushing, so
    // success needs both results.
    return std::fclose(file) == 0 && written ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
