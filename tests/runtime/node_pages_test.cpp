#include "runtime/node_pages.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using yl_node_pages::kPageBytes;

constexpr size_t kClassBytes(size_t class_index) {
  return class_index * YL_NODE_BLOCK_GRANULE;
}

// A live block and the byte it was filled with.
struct Held {
  size_t class_index;
  unsigned char fill;
};

// Pages taken and given in a random order that tracks every live block: no two overlap, each sits whole
// inside one page of its own class, keeps what was written into it while others come and go, and once
// all are given back no more than one page per class stays mapped.
class NodePagesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    yl_node_pages::release_all(&pages_);
    EXPECT_EQ(pages_.page_count, 0u);
    EXPECT_EQ(pages_.arena_count, 0u);
  }

  void* take(size_t class_index, unsigned char fill) {
    void* block = yl_node_pages::take(&pages_, class_index);
    if (block == nullptr) return nullptr;
    std::memset(block, fill, kClassBytes(class_index));
    live_[reinterpret_cast<uintptr_t>(block)] = Held{class_index, fill};
    return block;
  }

  void give(void* block) {
    live_.erase(reinterpret_cast<uintptr_t>(block));
    yl_node_pages::give(&pages_, block);
  }

  void expect_live_blocks_intact() {
    uintptr_t previous_end = 0;
    for (const auto& [address, held] : live_) {
      const size_t bytes = kClassBytes(held.class_index);
      ASSERT_GE(address, previous_end) << "blocks overlap";
      ASSERT_EQ(address % 16, 0u);
      const YLNodePage* page = yl_node_pages::page_of(reinterpret_cast<void*>(address));
      ASSERT_EQ(page->class_index, held.class_index);
      ASSERT_GE(address, reinterpret_cast<uintptr_t>(page) + yl_node_pages::kPageHeaderBytes);
      ASSERT_LE(address + bytes, reinterpret_cast<uintptr_t>(page) + kPageBytes);
      const auto* bytes_at = reinterpret_cast<const unsigned char*>(address);
      for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(bytes_at[i], held.fill) << "byte " << i;
      previous_end = address + bytes;
    }
  }

  void give_all() {
    while (!live_.empty()) give(reinterpret_cast<void*>(live_.begin()->first));
  }

  YLNodePages pages_{};
  std::map<uintptr_t, Held> live_;
};

TEST_F(NodePagesTest, BlocksOfEveryClassStayApartThroughRandomTurns) {
  std::mt19937 random(7);
  std::vector<void*> order;
  for (int step = 0; step < 60000; ++step) {
    const bool taking = order.empty() || random() % 5 < 3;
    if (taking) {
      const size_t class_index = 1 + random() % YL_NODE_BLOCK_CLASSES;
      void* block = take(class_index, static_cast<unsigned char>(1 + step % 255));
      ASSERT_NE(block, nullptr);
      order.push_back(block);
    } else {
      const size_t at = random() % order.size();
      give(order[at]);
      order[at] = order.back();
      order.pop_back();
    }
  }
  expect_live_blocks_intact();
  give_all();
  EXPECT_LE(pages_.page_count, YL_NODE_BLOCK_CLASSES) << "one ready page per class at most";
}

// One class filled past several arenas, then emptied in two orders: every page and arena but the one kept
// ready goes back, and blocks freed last come out first again.
TEST_F(NodePagesTest, EmptiedPagesAndArenasGoBack) {
  for (bool newest_first : {false, true}) {
    SCOPED_TRACE(newest_first);
    std::vector<void*> blocks;
    const size_t per_page = (kPageBytes - yl_node_pages::kPageHeaderBytes) / kClassBytes(4);
    const size_t count = per_page * 40 + 3;  // over two arenas of pages
    for (size_t i = 0; i < count; ++i) blocks.push_back(take(4, static_cast<unsigned char>(i)));
    EXPECT_EQ(pages_.page_count, 41u);
    EXPECT_GE(pages_.arena_count, 3u);
    expect_live_blocks_intact();
    if (newest_first) {
      for (size_t i = count; i-- > 0;) give(blocks[i]);
    } else {
      for (void* block : blocks) give(block);
    }
    EXPECT_EQ(pages_.page_count, 1u);
    EXPECT_EQ(pages_.arena_count, 1u);
    void* again = take(4, 1);
    void* after = take(4, 2);
    EXPECT_NE(again, after);
    give(after);
    EXPECT_EQ(take(4, 3), after) << "the block freed last comes out first";
    give_all();
  }
}

// A heap that outgrows the first small arenas continues in arenas of one aligned 2 MiB huge page each,
// which go back to the system like the small ones once emptied.
TEST_F(NodePagesTest, LargeHeapsContinueInHugePageArenas) {
  constexpr size_t kSmallArenaPages = 4 * 16;
  constexpr size_t kHugeArenaPages = (size_t{2} << 20) / kPageBytes;
  const size_t per_page = (kPageBytes - yl_node_pages::kPageHeaderBytes) / kClassBytes(16);
  std::vector<void*> blocks;
  for (size_t i = 0; i < per_page * (kSmallArenaPages + kHugeArenaPages); ++i) blocks.push_back(take(16, 3));
  EXPECT_EQ(pages_.arena_count, 5u) << "four small arenas and one huge one";
  const uintptr_t first_huge = reinterpret_cast<uintptr_t>(blocks[per_page * kSmallArenaPages]);
  for (size_t i = per_page * kSmallArenaPages; i < blocks.size(); ++i)
    ASSERT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) >> 21, first_huge >> 21)
        << "pages of one aligned huge page";
  blocks.push_back(take(16, 4));
  EXPECT_EQ(pages_.arena_count, 6u);
  expect_live_blocks_intact();
  give_all();
  EXPECT_EQ(pages_.page_count, 1u);
  EXPECT_EQ(pages_.arena_count, 1u);
}

// A block taken and given back in turns at a page's edge never maps or unmaps anything.
TEST_F(NodePagesTest, TurnsAtAPageEdgeKeepThePage) {
  const size_t per_page = (kPageBytes - yl_node_pages::kPageHeaderBytes) / kClassBytes(16);
  std::vector<void*> blocks;
  for (size_t i = 0; i < per_page; ++i) blocks.push_back(take(16, 9));
  EXPECT_EQ(pages_.page_count, 1u);
  for (int turn = 0; turn < 100; ++turn) {
    void* extra = take(16, 5);
    EXPECT_EQ(pages_.page_count, 2u);
    give(extra);
    EXPECT_EQ(pages_.page_count, 2u) << "the new page is the class's only one with room";
  }
  expect_live_blocks_intact();
  give_all();
  EXPECT_EQ(pages_.page_count, 1u);
}

}  // namespace
