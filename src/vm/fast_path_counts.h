/* Counts of the dispatch loop's fast paths, for the tests: how often each fused group ran as one
 * dispatch and how often it fell back (by the group's row in fused_groups.def),
 * how often each call tier entered a frame (EntryTier) and how often a call was answered by its
 * constant without a frame. A test can then tell that the group or tier a case is about actually ran.
 *
 * The counts exist only in builds configured with QARVI_FAST_PATH_COUNTS (Debug and sanitizer builds
 * by default; never the shipped release build): there every counting point below adds one to the
 * calling thread's counts, elsewhere it compiles to nothing and the counts read as zero. A VM runs the
 * calls of an execution on the thread that executes it, so a test reads what its own runs did.
 *
 * Ownership: the counts belong to the thread. C++ only. */
#ifndef QARVI_VM_FAST_PATH_COUNTS_H
#define QARVI_VM_FAST_PATH_COUNTS_H

#include <cstdint>

#include "vm/fused_groups.h"

namespace qarvi::vm {

/* The tiers a call enters its frame by (the values of EntryTier, call_protocol.h). */
constexpr unsigned kEntryTierCount = 5;

struct FastPathCounts {
  uint64_t ran[kFusedGroupCount];       /* by the group's row: its code less kFirstFusedGroup */
  uint64_t fell_back[kFusedGroupCount]; /* the same, for a group whose guard failed */
  uint64_t entries[kEntryTierCount];
  uint64_t constant_answers;
};

#ifdef QARVI_FAST_PATH_COUNTS
constexpr bool kCountsFastPaths = true;

/* This thread's counts. */
FastPathCounts& thread_fast_path_counts();

/* This thread's counts since the last call; they start again from zero. */
FastPathCounts take_fast_path_counts();

inline void count_group_ran(uint8_t code) {
  ++thread_fast_path_counts().ran[code - kFirstFusedGroup];
}
inline void count_group_fell_back(uint8_t code) {
  ++thread_fast_path_counts().fell_back[code - kFirstFusedGroup];
}
inline void count_entry(unsigned tier) {
  ++thread_fast_path_counts().entries[tier];
}
inline void count_constant_answers(uint64_t calls) {
  thread_fast_path_counts().constant_answers += calls;
}
#else
constexpr bool kCountsFastPaths = false;

inline void count_group_ran(uint8_t) {}
inline void count_group_fell_back(uint8_t) {}
inline void count_entry(unsigned) {}
inline void count_constant_answers(uint64_t) {}

inline FastPathCounts take_fast_path_counts() {
  return FastPathCounts{};
}
#endif

}  // namespace qarvi::vm

#endif
