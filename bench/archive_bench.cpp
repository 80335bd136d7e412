// Archive build and open (every digest verified) in memory, for 1,000 and 10,000 entries of 10 KiB.
// `bench_archive --write DIR FILE` packs every regular file below DIR into an archive at FILE, and
// `bench_archive --open FILE` opens and verifies one: the two commands bench/compare/archive.sh times
// beside tar and sha256sum.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "containers/archive.h"

namespace {

// Measures building and opening an archive in memory, and doubles as a small command-line packer
// and verifier. Both benchmarks draw deterministic entries from one generator, wrap them in a
// build recipe and hand it to the archive library; the open benchmark builds its archive once and
// then times only open and free. The recipe and its entries hold raw pointers, so the strings
// behind them must stay alive and unmoved until the build call returns. The command-line modes
// bypass the benchmark library and return their result as the exit status.
constexpr size_t kEntryBytes = 10 * 1024;

// Owns the text and bytes that the raw pointers in `entries` refer to. Moving the whole struct
// keeps them valid, because a moved vector hands over its buffer; a copy's entries would still
// point into the source.
struct Contents {
  std::vector<std::string> paths;
  std::vector<std::string> data;
  std::vector<YLArchiveBuildEntry> entries;
};

Contents contents(size_t count) {
  Contents c;
  c.paths.reserve(count);
  c.data.reserve(count);
  uint32_t state = 12345;
  for (size_t i = 0; i < count; ++i) {
    c.paths.push_back("resources/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin");
    std::string bytes(kEntryBytes, '\0');
    // The generator starts from a fixed seed, so each run packs the same bytes. The top 8 bits of
    // the state are taken because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    for (char& b : bytes) b = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    c.data.push_back(std::move(bytes));
  }
  // Entries are made in a second pass, once both vectors have their final size, so no later growth
  // can move the strings whose addresses are stored here.
  for (size_t i = 0; i < count; ++i) {
    c.entries.push_back(
        {c.paths[i].c_str(), YL_ARCHIVE_ENTRY_RESOURCE, 0, c.data[i].data(), c.data[i].size(), nullptr});
  }
  return c;
}

// The result borrows the entry array of `c`, so `c` must outlive it and its entries must not be
// changed meanwhile.
YLArchiveBuildSpec recipe_of(const Contents& c) {
  return YLArchiveBuildSpec{YL_ARCHIVE_KIND_PACKAGE, nullptr, 0, c.entries.data(), c.entries.size(), nullptr};
}

void BM_ArchiveBuild(benchmark::State& state) {
  Contents c = contents(static_cast<size_t>(state.range(0)));
  YLArchiveBuildSpec recipe = recipe_of(c);
  for (auto _ : state) {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    if (!yl_archive_build_memory(&recipe, &bytes, &size, nullptr)) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(bytes);
    std::free(bytes);
  }
  // Counts payload only: 1,000 entries give 10,240,000 bytes per iteration, without paths or the
  // archive's own structure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0) * kEntryBytes));
}
BENCHMARK(BM_ArchiveBuild)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ArchiveOpen(benchmark::State& state) {
  Contents c = contents(static_cast<size_t>(state.range(0)));
  YLArchiveBuildSpec recipe = recipe_of(c);
  uint8_t* bytes = nullptr;
  size_t size = 0;
  if (!yl_archive_build_memory(&recipe, &bytes, &size, nullptr)) state.SkipWithError("build failed");
  for (auto _ : state) {
    YLArchive* archive = yl_archive_open_memory(bytes, size, "bench", YL_ARCHIVE_KIND_ANY, nullptr);
    if (archive == nullptr) state.SkipWithError("open failed");
    yl_archive_free(archive);
  }
  std::free(bytes);
  // Here the size of the finished archive is counted, unlike the payload count of the build
  // benchmark, so the two throughputs have slightly different bases.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ArchiveOpen)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

int report(const YLArchiveError& error) {
  std::fprintf(stderr, "bench_archive: %s %s\n", error.code, error.message != nullptr ? error.message : "");
  return 1;
}

// Collects all paths before making any entry, since the entries point into both string vectors and
// a later push_back could move the strings.
int write_directory(const char* directory, const char* output) {
  std::vector<std::string> paths;
  std::vector<std::string> sources;
  for (const auto& item : std::filesystem::recursive_directory_iterator(directory)) {
    if (!item.is_regular_file()) continue;
    sources.push_back(item.path().string());
    // The stored path is relative to the directory and uses forward slashes on every platform: for
    // `a/b`, the file `a/b/c/d.txt` is stored as `c/d.txt`.
    paths.push_back(item.path().lexically_relative(directory).generic_string());
  }
  std::vector<YLArchiveBuildEntry> entries;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Data is null with size 0 and the source path is set instead, the reverse of the in-memory
    // entries above.
    entries.push_back({paths[i].c_str(), YL_ARCHIVE_ENTRY_RESOURCE, 0, nullptr, 0, sources[i].c_str()});
  }
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_PACKAGE, nullptr, 0, entries.data(), entries.size(), nullptr};
  YLArchiveError error;
  yl_archive_error_init(&error);
  return yl_archive_write_file(&recipe, output, &error) ? 0 : report(error);
}

int open_file(const char* path) {
  YLArchiveError error;
  yl_archive_error_init(&error);
  YLArchive* archive = yl_archive_open_file(path, YL_ARCHIVE_KIND_ANY, &error);
  if (archive == nullptr) return report(error);
  std::printf("%zu entries verified\n", archive->entry_count);
  yl_archive_free(archive);
  return 0;
}

}  // namespace

// The two commands are matched by exact argument count before the benchmark library sees the
// arguments. A `--write` without its FILE therefore falls through, is reported as unrecognized and
// exits with 1.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--write") == 0) return write_directory(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--open") == 0) return open_file(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
