#include "runtime/large_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

bool on_huge_page_boundary(const void* block) {
  return reinterpret_cast<uintptr_t>(block) % kHugePage == 0;
}

// Each byte of a block written with a pattern that tells positions apart.
void fill(void* block, size_t bytes) {
  auto* data = static_cast<unsigned char*>(block);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(i * 31 + i / 4096);
}

// The first byte that differs from the pattern, or `bytes` when none does.
size_t first_wrong(const void* block, size_t bytes) {
  const auto* data = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < bytes; ++i)
    if (data[i] != static_cast<unsigned char>(i * 31 + i / 4096)) return i;
  return bytes;
}

// Blocks come zeroed, at a huge-page boundary, in whole huge pages of at least the size asked.
TEST(LargeBlockTest, BlocksAreWholeAlignedHugePages) {
  const struct {
    size_t asked, mapped;
  } cases[] = {
      {1, kHugePage},
      {kHugePage, kHugePage},
      {kHugePage + 1, 2 * kHugePage},
      {YL_LARGE_BLOCK_MIN_BYTES + 3, YL_LARGE_BLOCK_MIN_BYTES + kHugePage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    size_t mapped = 0;
    void* block = yl_large_block_allocate(c.asked, &mapped);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mapped, c.mapped);
    EXPECT_TRUE(on_huge_page_boundary(block));
    const auto* data = static_cast<const unsigned char*>(block);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[mapped - 1], 0);
    yl_large_block_free(block, mapped);
  }
  size_t mapped = 7;
  EXPECT_EQ(yl_large_block_allocate(0, &mapped), nullptr);
  EXPECT_EQ(yl_large_block_allocate(SIZE_MAX - 1, &mapped), nullptr);
  EXPECT_EQ(mapped, 7u) << "a refused block leaves the mapped size alone";
  yl_large_block_free(nullptr, 0);
}

// A block keeps its first bytes when it grows where the addresses after it are free, when something
// already sits there and its pages must move (they move to a huge-page boundary), and when it shrinks.
TEST(LargeBlockTest, ResizingKeepsTheBytesWhereverThePagesGo) {
  size_t mapped = 0;
  void* block = yl_large_block_allocate(3 * kHugePage, &mapped);
  ASSERT_NE(block, nullptr);
  fill(block, mapped);
  const size_t written = mapped;
  // A page of someone else's right after the block: growing cannot happen in place.
  void* neighbour = static_cast<char*>(block) + mapped;
  void* placed =
      mmap(neighbour, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  const bool blocked = placed == neighbour;
  if (blocked) std::memset(placed, 0x5a, 4096);

  void* grown = yl_large_block_resize(block, &mapped, 5 * kHugePage + 1);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(mapped, 6 * kHugePage);
  EXPECT_TRUE(on_huge_page_boundary(grown));
  if (blocked) {
    EXPECT_NE(grown, block) << "the pages moved past the neighbour";
    EXPECT_EQ(static_cast<unsigned char*>(placed)[4095], 0x5a) << "the neighbour is left alone";
  }
  EXPECT_EQ(first_wrong(grown, written), written);
  static_cast<char*>(grown)[mapped - 1] = 1;

  void* shrunk = yl_large_block_resize(grown, &mapped, kHugePage + 5);
  ASSERT_EQ(shrunk, grown) << "a block shrinks in place";
  EXPECT_EQ(mapped, 2 * kHugePage);
  EXPECT_EQ(first_wrong(shrunk, mapped), mapped);

  const size_t before = mapped;
  EXPECT_EQ(yl_large_block_resize(shrunk, &mapped, SIZE_MAX - 1), nullptr);
  EXPECT_EQ(mapped, before) << "a refused resize leaves the block as it was";
  EXPECT_EQ(first_wrong(shrunk, mapped), mapped);
  yl_large_block_free(shrunk, mapped);
  if (placed != MAP_FAILED) munmap(placed, 4096);
}

}  // namespace
