#include "runtime_fixture.h"

#include <cstdlib>

namespace qarvi_test {

namespace {

void* counting_allocate(void* user, size_t size) {
  auto* a = static_cast<CountingAllocator*>(user);
  ++a->allocations;
  a->last_size = size;
  if (a->refuse()) return nullptr;
  ++a->live_blocks;
  return std::malloc(size);
}

void* counting_callocate(void* user, size_t count, size_t size) {
  auto* a = static_cast<CountingAllocator*>(user);
  ++a->callocations;
  a->last_size = count * size;
  if (a->refuse()) return nullptr;
  ++a->live_blocks;
  return std::calloc(count, size);
}

void* counting_reallocate(void* user, void* pointer, size_t size) {
  auto* a = static_cast<CountingAllocator*>(user);
  ++a->reallocations;
  a->last_size = size;
  if (a->refuse()) return nullptr;
  if (pointer == nullptr) ++a->live_blocks;
  return std::realloc(pointer, size);
}

void counting_free(void* user, void* pointer) {
  auto* a = static_cast<CountingAllocator*>(user);
  ++a->frees;
  if (pointer != nullptr) --a->live_blocks;
  std::free(pointer);
}

}  // namespace

bool CountingAllocator::refuse() {
  if (succeed_before_failing == 0) fail = true;
  if (succeed_before_failing > 0) --succeed_before_failing;
  return fail;
}

YLRuntimeAllocator CountingAllocator::table() {
  YLRuntimeAllocator allocator{};
  allocator.struct_size = sizeof allocator;
  allocator.user_data = this;
  allocator.allocate = counting_allocate;
  allocator.callocate = counting_callocate;
  allocator.reallocate = counting_reallocate;
  allocator.free = counting_free;
  return allocator;
}

YLRuntimeStats stats_of(YLRuntime* runtime) {
  YLRuntimeStats stats{};
  stats.struct_size = sizeof stats;
  EXPECT_EQ(yl_runtime_get_stats(runtime, &stats), YL_RUNTIME_OK);
  return stats;
}

void EnteredRuntime::SetUp() {
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  runtime_ = yl_runtime_create(nullptr, &status);
  ASSERT_EQ(status, YL_RUNTIME_OK);
  context_ = yl_execution_context_create(runtime_, &status);
  ASSERT_EQ(status, YL_RUNTIME_OK);
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
}

void EnteredRuntime::TearDown() {
  if (runtime_ == nullptr) return;
  EXPECT_EQ(live_values(), 0u) << "value bodies leaked";
  EXPECT_EQ(live_cells(), 0u) << "cells leaked";
  yl_execution_context_destroy(context_);
  EXPECT_EQ(yl_runtime_destroy(runtime_), YL_RUNTIME_OK);
}

}  // namespace qarvi_test
