/* Counts of the dispatch loop's fast paths, per thread, for the tests (QARVI_FAST_PATH_COUNTS builds). */
#include "vm/fast_path_counts.h"

#ifdef QARVI_FAST_PATH_COUNTS
namespace qarvi::vm {

FastPathCounts& thread_fast_path_counts() {
  thread_local FastPathCounts counts{};
  return counts;
}

FastPathCounts take_fast_path_counts() {
  FastPathCounts& counts = thread_fast_path_counts();
  const FastPathCounts taken = counts;
  counts = FastPathCounts{};
  return taken;
}

}  // namespace qarvi::vm
#endif
