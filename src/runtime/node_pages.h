/* Node pages: where a recycling runtime keeps its small node blocks (value bodies and cells of up to
 * 256 bytes, in size classes of 16-byte steps).
 *
 * Each page is YL_NODE_PAGE_BYTES long, aligned to its size and holds the blocks of one class, so a
 * block finds its page by masking its address and needs no header of its own. Pages are carved from
 * arenas mapped from the system: a megabyte at a time for the first few, then one transparent huge page
 * at a time. Allocating takes a block from the class's
 * first page with room: a freed block if it has one, else the next block it never handed out. A page
 * whose blocks are all free is given back to its arena, except one per class kept ready for the next
 * request; an arena whose pages are all given back is unmapped.
 *
 * Part of the runtime core's inside view. A set of pages belongs to one runtime and is used by the thread
 * that may use its tracked list. */
#ifndef QARVI_RUNTIME_NODE_PAGES_H
#define QARVI_RUNTIME_NODE_PAGES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Node blocks are recycled in size classes of 16-byte steps, up to 256 bytes. */
#define YL_NODE_BLOCK_GRANULE 16u
#define YL_NODE_BLOCK_CLASSES 16u
#define YL_NODE_PAGE_BYTES (64u * 1024u)

struct YLNodeArena;

/* The header at the start of a page. */
typedef struct YLNodePage {
  struct YLNodePage* prev; /* in its class's list of pages with room */
  struct YLNodePage* next; /* the same, or the arena's list of given-back pages */
  void* free_blocks;       /* freed blocks, linked through their first word */
  char* untouched;         /* the first block never handed out */
  struct YLNodeArena* arena;
  uint32_t live;        /* blocks handed out and not freed */
  uint32_t class_index; /* from 1: blocks of YL_NODE_BLOCK_GRANULE * class_index bytes */
  bool listed;          /* in its class's list of pages with room */
} YLNodePage;

/* The node pages of one runtime. */
typedef struct YLNodePages {
  YLNodePage* with_room[YL_NODE_BLOCK_CLASSES]; /* per class, the page freed into last first */
  struct YLNodeArena* arenas_with_room;         /* arenas with a page to give */
  uint64_t page_count;                          /* pages given to classes and not given back */
  uint64_t arena_count;                         /* arenas mapped */
} YLNodePages;

#ifdef __cplusplus
}

#include <cstring>

namespace yl_node_pages {

constexpr size_t kGranule = YL_NODE_BLOCK_GRANULE;
constexpr size_t kPageBytes = YL_NODE_PAGE_BYTES;
/* The page header's room; blocks start behind it, 16-byte aligned like the heap's. */
constexpr size_t kPageHeaderBytes = 64;
static_assert(sizeof(YLNodePage) <= kPageHeaderBytes);

/* A block of class `class_index` (1 .. YL_NODE_BLOCK_CLASSES) from a fresh page; NULL when the system
 * gives no memory. */
void* take_from_new_page(YLNodePages* pages, size_t class_index);

/* Files a page that a block was just freed into: back on its class's list if it was full, back to its
 * arena if it is now empty and its class has another page with room. */
void settle_page(YLNodePages* pages, YLNodePage* page);

/* Gives every page and arena back to the system; every block must have been freed. */
void release_all(YLNodePages* pages);

/* Takes a page off its class's list of pages with room. */
void unlist_page(YLNodePages* pages, YLNodePage* page);

inline YLNodePage* page_of(void* block) {
  return reinterpret_cast<YLNodePage*>(reinterpret_cast<uintptr_t>(block) & ~uintptr_t{kPageBytes - 1});
}

/* A block of class `class_index` (1 .. YL_NODE_BLOCK_CLASSES), unfilled; NULL on exhaustion. */
inline void* take(YLNodePages* pages, size_t class_index) {
  YLNodePage* page = pages->with_room[class_index - 1];
  if (page == nullptr) return take_from_new_page(pages, class_index);
  const size_t block_bytes = class_index * kGranule;
  void* block = page->free_blocks;
  if (block != nullptr) {
    std::memcpy(&page->free_blocks, block, sizeof(void*));
  } else {
    block = page->untouched;
    page->untouched += block_bytes;
  }
  ++page->live;
  const char* end = reinterpret_cast<const char*>(page) + kPageBytes;
  if (page->free_blocks == nullptr && static_cast<size_t>(end - page->untouched) < block_bytes)
    unlist_page(pages, page);
  return block;
}

/* Gives back a block of take. */
inline void give(YLNodePages* pages, void* block) {
  YLNodePage* page = page_of(block);
  std::memcpy(block, &page->free_blocks, sizeof(void*));
  page->free_blocks = block;
  if (--page->live == 0 || !page->listed) settle_page(pages, page);
}

}  // namespace yl_node_pages

#endif

#endif
