// Runtime test fixtures: the shared entered-runtime fixture and a counting allocator that can be made
// to fail.
#ifndef QARVI_TESTS_RUNTIME_SUPPORT_RUNTIME_FIXTURE_H
#define QARVI_TESTS_RUNTIME_SUPPORT_RUNTIME_FIXTURE_H

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "support/entered_runtime.h"

namespace qarvi_test {

using fixture::EnteredRuntime;
using fixture::Held;
using fixture::stats_of;

// A process-heap allocator that counts its calls and refuses every request once `fail` is set.
struct CountingAllocator {
  int allocations = 0;
  int callocations = 0;
  int reallocations = 0;
  int frees = 0;
  int live_blocks = 0;  // blocks handed out and not yet freed
  size_t last_size = 0;
  bool fail = false;
  int succeed_before_failing = -1;  // when >= 0: this many more requests succeed, then all fail

  // True when the next request must fail (counts the request).
  bool refuse();

  // An allocator record whose user data is this object.
  YLRuntimeAllocator table();
};

}  // namespace qarvi_test

#endif
