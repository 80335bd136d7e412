/* Large blocks: storage of several megabytes mapped straight from the system in whole transparent huge
 * pages, and grown by moving its pages rather than copying its bytes. A text, ARRAY or MAP that keeps
 * growing (a download of unknown length, a long run of appends) is held once while it grows, a block the
 * program fills at once takes one page fault per huge page instead of 512, and one read at random (a
 * MAP's index) misses the TLB far less.
 *
 * A block is given with the bytes mapped for it, which the caller keeps and passes back: at least the
 * size asked, a whole number of huge pages, starting at a huge-page boundary. The pages are untouched
 * until written, so what is mapped beyond what is used costs no memory. Part of the runtime core's inside
 * view; any thread. */
#ifndef QARVI_RUNTIME_LARGE_BLOCK_H
#define QARVI_RUNTIME_LARGE_BLOCK_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks below this size are better kept by the heap. */
#define YL_LARGE_BLOCK_MIN_BYTES ((size_t)4 << 20)

/* A zeroed block of at least `bytes` bytes; NULL (with *mapped untouched) when the system has no room or
 * the size cannot be mapped. */
void* yl_large_block_allocate(size_t bytes, size_t* mapped);
/* The block grown or shrunk to at least `bytes` bytes, its first bytes kept, in place where the addresses
 * after it are free and moved otherwise: *mapped is updated. NULL on failure, the block then unchanged. */
void* yl_large_block_resize(void* block, size_t* mapped, size_t bytes);
/* Gives the block back. NULL is ignored. */
void yl_large_block_free(void* block, size_t mapped);

#ifdef __cplusplus
}
#endif

#endif
