/* The dispatch loop's per-session state: growth of the frame stack and destruction. */
#include "vm/dispatch_cache.h"

/* Out of line: the loop's pushes stay small. */
__attribute__((noinline)) void YLVmDispatchCache::grow() {
  chunks.emplace_back(new qarvi::vm::FrameSlot[qarvi::vm::kFramesPerChunk]);
}

extern "C" void yl_vm_dispatch_cache_destroy(YLVmDispatchCache* cache) {
  delete cache;
}
