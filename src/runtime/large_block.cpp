// Large blocks mapped in whole huge pages and grown with mremap.
#include "runtime/large_block.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr size_t kHugePageBytes = size_t{2} << 20;

// `bytes` rounded up to whole huge pages; 0 when that does not fit beside one more huge page, which an
// aligned reservation needs.
size_t whole_huge_pages(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePageBytes) return 0;
  return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

// `bytes` of address space at a huge-page boundary: one huge page more is mapped and trimmed to the
// aligned part, since the system aligns mappings to small pages only. Writable pages are charged to the
// process as usual, so a size the system cannot back is refused here rather than on first touch.
void* map_aligned(size_t bytes, int protection) {
  const size_t reserved = bytes + kHugePageBytes;
  void* mapping = mmap(nullptr, reserved, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
  const uintptr_t aligned = (start + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
  if (aligned > start) munmap(mapping, aligned - start);
  munmap(reinterpret_cast<void*>(aligned + bytes), kHugePageBytes - (aligned - start));
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

extern "C" {

void* yl_large_block_allocate(size_t bytes, size_t* mapped) {
  const size_t whole = whole_huge_pages(bytes);
  if (whole == 0) return nullptr;
  void* block = map_aligned(whole, PROT_READ | PROT_WRITE);
  if (block == nullptr) return nullptr;
  // A hint the system may ignore; the block works the same on small pages.
  madvise(block, whole, MADV_HUGEPAGE);
  *mapped = whole;
  return block;
}

void* yl_large_block_resize(void* block, size_t* mapped, size_t bytes) {
  const size_t whole = whole_huge_pages(bytes);
  if (whole == 0) return nullptr;
  if (whole == *mapped) return block;
  void* resized = mremap(block, *mapped, whole, 0);
  if (resized == MAP_FAILED) {
    // The pages move to a reserved aligned place, so that they stay in whole huge pages.
    void* place = map_aligned(whole, PROT_NONE);
    if (place == nullptr) return nullptr;
    resized = mremap(block, *mapped, whole, MREMAP_MAYMOVE | MREMAP_FIXED, place);
    if (resized == MAP_FAILED) {
      munmap(place, whole);
      return nullptr;
    }
  }
  *mapped = whole;
  return resized;
}

void yl_large_block_free(void* block, size_t mapped) {
  if (block != nullptr) munmap(block, mapped);
}

}  // extern "C"
