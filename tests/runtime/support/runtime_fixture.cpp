/*
 * Implements an allocator table over the C heap that tallies each call in the CountingAllocator
 * passed as user data. A request is counted before refuse() decides on it, so the call counters
 * include refused requests while live_blocks does not.
 */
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
  // With succeed_before_failing at 1, the first request lowers it to 0 and succeeds; the second
  // finds 0 and sets fail, which then stays set. A negative value leaves fail alone.
  if (succeed_before_failing == 0) fail = true;
  if (succeed_before_failing > 0) --succeed_before_failing;
  return fail;
}

YLRuntimeAllocator CountingAllocator::table() {
  YLRuntimeAllocator allocator{};
  allocator.struct_size = sizeof allocator;
  // The table points back to this object, which must outlive its use.
  allocator.user_data = this;
  allocator.allocate = counting_allocate;
  allocator.callocate = counting_callocate;
  allocator.reallocate = counting_reallocate;
  allocator.free = counting_free;
  return allocator;
}

}  // namespace qarvi_test
