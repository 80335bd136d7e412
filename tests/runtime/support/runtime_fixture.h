// A runtime entered on the test thread for the duration of one test, with a leak check at the end:
// every value body and cell the test made must be gone when the fixture tears down.
#ifndef QARVI_TESTS_RUNTIME_SUPPORT_RUNTIME_FIXTURE_H
#define QARVI_TESTS_RUNTIME_SUPPORT_RUNTIME_FIXTURE_H

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/value.h"

namespace qarvi_test {

// Live counters of a runtime.
YLRuntimeStats stats_of(YLRuntime* runtime);

class EnteredRuntime : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  uint64_t live_values() const { return stats_of(runtime_).live_values; }
  uint64_t live_cells() const { return stats_of(runtime_).live_cells; }

  YLRuntime* runtime_ = nullptr;
  YLExecutionContext* context_ = nullptr;
};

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

// Owns a value for the length of a scope.
class Held {
 public:
  explicit Held(YLValue value) : value_(value) {}
  ~Held() { yl_value_release(&value_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  YLValue* ptr() { return &value_; }
  YLValue& get() { return value_; }

 private:
  YLValue value_;
};

}  // namespace qarvi_test

#endif
