#include "runtime/node_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

/* A run of pages mapped at once. Its record lives on the process heap; the pages stay out of the heap's
 * way, so giving one back never fragments it. */
struct YLNodeArena {
  YLNodeArena* prev; /* in the list of arenas with a page to give */
  YLNodeArena* next;
  bool listed;
  void* mapping;
  size_t mapping_bytes;
  char* first_page;       /* the mapping's first page boundary */
  uint32_t page_capacity; /* pages the mapping holds */
  uint32_t carved;        /* pages handed out at least once */
  uint32_t in_use;        /* pages held by a class */
  YLNodePage* free_pages; /* pages given back, linked through `next` */
};

namespace yl_node_pages {
namespace {

/* Pages of the first arenas a runtime maps. One megabyte stays below the size of a transparent huge
 * page, so a small program is never charged a whole huge page for its first few blocks. */
constexpr uint32_t kSmallArenaPages = 16;
/* Once this many arenas are mapped the program keeps a large heap: further arenas are one transparent
 * huge page each, which the system fills in one fault instead of 512 and maps with one TLB entry. */
constexpr uint64_t kSmallArenas = 4;
constexpr size_t kHugePageBytes = size_t{2} << 20;
constexpr uint32_t kHugeArenaPages = kHugePageBytes / kPageBytes;

/* A small arena: one page more than needed is mapped, so that the pages can start at a page boundary
 * wherever the system maps. */
bool map_small(YLNodeArena* arena) {
  arena->mapping_bytes = (kSmallArenaPages + 1) * kPageBytes;
  arena->mapping =
      mmap(nullptr, arena->mapping_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (arena->mapping == MAP_FAILED) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(arena->mapping);
  arena->first_page = reinterpret_cast<char*>((start + kPageBytes - 1) & ~uintptr_t{kPageBytes - 1});
  arena->page_capacity = kSmallArenaPages;
  return true;
}

/* A huge-page arena: twice its size is mapped and trimmed to the aligned huge page inside. The advice
 * is a hint; where the system gives no huge pages the arena works the same on small ones. */
bool map_huge(YLNodeArena* arena) {
  void* mapping =
      mmap(nullptr, 2 * kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
  const uintptr_t aligned = (start + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
  if (aligned > start) munmap(mapping, aligned - start);
  munmap(reinterpret_cast<void*>(aligned + kHugePageBytes), kHugePageBytes - (aligned - start));
  arena->mapping = reinterpret_cast<void*>(aligned);
  arena->mapping_bytes = kHugePageBytes;
  madvise(arena->mapping, kHugePageBytes, MADV_HUGEPAGE);
  arena->first_page = reinterpret_cast<char*>(aligned);
  arena->page_capacity = kHugeArenaPages;
  return true;
}

YLNodeArena* map_arena(const YLNodePages* pages) {
  auto* arena = static_cast<YLNodeArena*>(std::calloc(1, sizeof(YLNodeArena)));
  if (arena == nullptr) return nullptr;
  const bool mapped = pages->arena_count < kSmallArenas ? map_small(arena) : map_huge(arena);
  if (!mapped) {
    std::free(arena);
    return nullptr;
  }
  return arena;
}

void list_arena(YLNodePages* pages, YLNodeArena* arena) {
  arena->prev = nullptr;
  arena->next = pages->arenas_with_room;
  if (arena->next != nullptr) arena->next->prev = arena;
  pages->arenas_with_room = arena;
  arena->listed = true;
}

void unlist_arena(YLNodePages* pages, YLNodeArena* arena) {
  if (arena->prev != nullptr) {
    arena->prev->next = arena->next;
  } else {
    pages->arenas_with_room = arena->next;
  }
  if (arena->next != nullptr) arena->next->prev = arena->prev;
  arena->prev = arena->next = nullptr;
  arena->listed = false;
}

/* A page of a listed arena, or of a newly mapped one; NULL when the system gives no memory. */
YLNodePage* page_from_arena(YLNodePages* pages) {
  YLNodeArena* arena = pages->arenas_with_room;
  if (arena == nullptr) {
    arena = map_arena(pages);
    if (arena == nullptr) return nullptr;
    ++pages->arena_count;
    list_arena(pages, arena);
  }
  YLNodePage* page = arena->free_pages;
  if (page != nullptr) {
    arena->free_pages = page->next;
  } else {
    page = reinterpret_cast<YLNodePage*>(arena->first_page + size_t{arena->carved} * kPageBytes);
    ++arena->carved;
  }
  ++arena->in_use;
  if (arena->free_pages == nullptr && arena->carved == arena->page_capacity) unlist_arena(pages, arena);
  page->arena = arena;
  return page;
}

void list_page(YLNodePages* pages, YLNodePage* page) {
  YLNodePage*& head = pages->with_room[page->class_index - 1];
  page->prev = nullptr;
  page->next = head;
  if (head != nullptr) head->prev = page;
  head = page;
  page->listed = true;
}

/* Gives an empty page back to its arena, and the arena back to the system once all its pages are back. */
void give_page_back(YLNodePages* pages, YLNodePage* page) {
  if (page->listed) unlist_page(pages, page);
  --pages->page_count;
  YLNodeArena* arena = page->arena;
  page->next = arena->free_pages;
  arena->free_pages = page;
  if (--arena->in_use > 0) {
    if (!arena->listed) list_arena(pages, arena);
    return;
  }
  if (arena->listed) unlist_arena(pages, arena);
  munmap(arena->mapping, arena->mapping_bytes);
  std::free(arena);
  --pages->arena_count;
}

}  // namespace

void* take_from_new_page(YLNodePages* pages, size_t class_index) {
  YLNodePage* page = page_from_arena(pages);
  if (page == nullptr) return nullptr;
  ++pages->page_count;
  page->free_blocks = nullptr;
  page->untouched = reinterpret_cast<char*>(page) + kPageHeaderBytes;
  page->live = 0;
  page->class_index = static_cast<uint32_t>(class_index);
  list_page(pages, page);
  return take(pages, class_index);
}

void unlist_page(YLNodePages* pages, YLNodePage* page) {
  if (page->prev != nullptr) {
    page->prev->next = page->next;
  } else {
    pages->with_room[page->class_index - 1] = page->next;
  }
  if (page->next != nullptr) page->next->prev = page->prev;
  page->prev = page->next = nullptr;
  page->listed = false;
}

void settle_page(YLNodePages* pages, YLNodePage* page) {
  if (!page->listed) list_page(pages, page);
  // The last page with room of a class stays, so a block taken and freed in turns never maps a page.
  if (page->live == 0 && (page->prev != nullptr || page->next != nullptr)) give_page_back(pages, page);
}

void release_all(YLNodePages* pages) {
  for (YLNodePage*& head : pages->with_room) {
    while (head != nullptr) give_page_back(pages, head);
  }
}

}  // namespace yl_node_pages
