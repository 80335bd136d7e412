/* Core built-ins of the cycle collector: GCCOLLECT runs a collection, GCSTATS reports the counters. */
#include "builtins/core/core_builtins.h"
#include "runtime/collector.h"

namespace qarvi::builtins {
namespace {

// Runs a cycle collection or reads the runtime's counters, both on the runtime that
// yl_runtime_resolve(nullptr) gives. Each routine refuses arguments first, then turns a status
// other than YL_RUNTIME_OK into an error that carries the status name. The counters reach the
// program as a MAP, filled by walking one table of keys and member pointers.
constexpr uint64_t kTwoPow63 = UINT64_C(1) << 63;

// Pairs a map key with the YLRuntimeStats member it reports, so the loop in GCSTATS needs no code
// for single counters.
struct StatsKey {
  const char* key;
  uint64_t YLRuntimeStats::*counter;
};

/* The keys in the order programs see them; the owner thread is not reported. */
constexpr StatsKey kStatsKeys[] = {
    {"runtimeId", &YLRuntimeStats::runtime_id},
    {"liveObjects", &YLRuntimeStats::live_values},
    {"liveCells", &YLRuntimeStats::live_cells},
    {"trackedBytes", &YLRuntimeStats::tracked_bytes},
    {"peakTrackedBytes", &YLRuntimeStats::peak_tracked_bytes},
    {"strongHandles", &YLRuntimeStats::live_strong_handles},
    {"weakReferences", &YLRuntimeStats::live_weak_references},
    {"executionContexts", &YLRuntimeStats::live_execution_contexts},
    {"metadataObjects", &YLRuntimeStats::live_metadata},
    {"nativeResources", &YLRuntimeStats::live_native_resources},
    {"nativeModules", &YLRuntimeStats::native_modules},
    {"collections", &YLRuntimeStats::collections},
    {"cycleNodesCollected", &YLRuntimeStats::nodes_collected},
    {"finalizersRun", &YLRuntimeStats::finalizers_run},
    {"allocationsSinceCollection", &YLRuntimeStats::allocations_since_collection},
};

// Adding or dropping a row stops the build until this number is changed with it.
static_assert(sizeof kStatsKeys / sizeof kStatsKeys[0] == 15, "GCSTATS reports fifteen counters");

}  // namespace

void core_builtin_gccollect(const YLCoreBuiltinCall* call) {
  if (call->argument_count != 0) {
    core_builtin_fail(call, "YLR3010", "GCCOLLECT() expects no arguments");
    return;
  }
  uint64_t collected = 0;
  const YLRuntimeStatus status = yl_runtime_collect_cycles(yl_runtime_resolve(nullptr), &collected);
  if (status != YL_RUNTIME_OK) {
    core_builtin_fail(call, "YLR3016", "GCCOLLECT() failed: %s", yl_runtime_status_name(status));
    return;
  }
  // An INTEGER holds at most 2^63 - 1, so a count from 2^63 upwards is returned as a
  // floating-point number, which may round it.
  core_builtin_return(call, collected < kTwoPow63 ? yl_value_integer(static_cast<int64_t>(collected))
                                                  : yl_value_number(static_cast<double>(collected)));
}

void core_builtin_gcstats(const YLCoreBuiltinCall* call) {
  if (call->argument_count != 0) {
    core_builtin_fail(call, "YLR3010", "GCSTATS() expects no arguments");
    return;
  }
  YLRuntimeStats stats{};
  // The initialisation above leaves this field 0, so it has to be set before the runtime gets the
  // structure.
  stats.struct_size = sizeof stats;
  const YLRuntimeStatus status = yl_runtime_get_stats(yl_runtime_resolve(nullptr), &stats);
  if (status != YL_RUNTIME_OK) {
    core_builtin_fail(call, "YLR3016", "GCSTATS() failed: %s", yl_runtime_status_name(status));
    return;
  }
  YLValue map = yl_value_map();
  for (const StatsKey& entry : kStatsKeys) {
    if (!runtime_stats_set(&map, entry.key, stats.*entry.counter)) {
      // The half-filled map still belongs to this routine and must be released before the error
      // completes the call.
      yl_value_release(&map);
      core_builtin_fail(call, "YLR3016", "GCSTATS() could not build its result");
      return;
    }
  }
  core_builtin_return(call, map);
}

}  // namespace qarvi::builtins
