/* The dispatch loop's per-session state: growth of the frame stack and destruction. */
#include "vm/dispatch_cache.h"

#include <algorithm>

/* Out of line: the loop's pushes stay small. */
__attribute__((noinline)) void YLVmDispatchCache::grow() {
  using qarvi::vm::kFirstChunkFrames, qarvi::vm::kFramesPerChunk;
  const uint64_t size = capacity == 0 ? kFirstChunkFrames : std::min(capacity, kFramesPerChunk);
  chunks.emplace_back(new qarvi::vm::FrameSlot[size]);
  qarvi::vm::FrameSlot* chunk = chunks.back().get();
  chunk[0].first_in_chunk = true;
  chunk[size - 1].last_in_chunk = true;
  capacity += size;
}

extern "C" void yl_vm_dispatch_cache_destroy(YLVmDispatchCache* cache) {
  delete cache;
}
