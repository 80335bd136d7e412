/* Inside view of runtimes and execution contexts, for the runtime core's own components (values,
 * collector, native resources and handles, native modules, metadata). Not for engines or hosts.
 *
 * Everything of a runtime but the context bookkeeping is used only by the thread that has the runtime
 * entered (or, outside any context, by its owner); the default runtime additionally serialises its
 * tracked list and counters, since any thread without a context may allocate in it. */
#ifndef QARVI_RUNTIME_RUNTIME_INTERNAL_H
#define QARVI_RUNTIME_RUNTIME_INTERNAL_H

#include "runtime/node_pages.h"
#include "runtime/platform.h"
#include "runtime/runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

struct YLRuntimeApi;
struct YLNativeFunctionDescriptor;

/* Init and shutdown hook of a native module. */
typedef YLRuntimeStatus (*YLNativeModuleHook)(YLExecutionContext* context, const struct YLRuntimeApi* api,
                                              void* user_data);

/* A native module registered with a runtime (kept on the runtime's list, newest first). */
typedef struct YLNativeModule {
  YLRuntime* runtime;
  struct YLNativeModule* next;
  char* name;
  char* version;
  struct YLNativeFunctionDescriptor* functions; /* copies with struct_size 56 and own name copies */
  uint64_t function_count;
  YLNativeModuleHook init_hook;
  YLNativeModuleHook shutdown_hook;
  void* user_data;
  YLPlatformLibrary* library; /* the shared library it came from, or NULL */
  bool initialized;
  uint64_t active_calls;
  uint64_t live_resources; /* open native resources created while its code ran */
} YLNativeModule;

/* A remembered look-up of the name pool: the caller's text at `source` was last found as `name`. */
typedef struct YLNameMemoEntry {
  const char* source;
  struct YLPooledName* name;
} YLNameMemoEntry;

/* The pooled names of a runtime (runtime/name_pool.h): an open-addressing table of texts, and a small
 * memo of the callers' texts last pooled, so names that come again and again from one place skip the
 * hashing. */
typedef struct YLNamePool {
  struct YLPooledName** slots;
  uint64_t capacity; /* 0 or a power of two */
  uint64_t count;
  YLNameMemoEntry* memo; /* a fixed number of entries, or NULL */
} YLNamePool;

/* The counters of a runtime but the context count (all u64). */
typedef struct YLRuntimeCounters {
  uint64_t live_values;
  uint64_t live_cells;
  uint64_t tracked_bytes;
  uint64_t peak_tracked_bytes;
  uint64_t allocations_since_collection;
  uint64_t collections;
  uint64_t nodes_collected;
  uint64_t finalizers_run;
  uint64_t live_strong_handles;
  uint64_t live_weak_references;
  uint64_t live_metadata;
  uint64_t live_native_resources;
  uint64_t native_modules;
} YLRuntimeCounters;

struct YLRuntime {
  uint64_t id;
  YLRuntimeAllocator allocator;
  uint32_t flags;
  uint64_t collection_threshold;
  YLTrackedNode* tracked_head; /* newest first */
  YLRuntimeCounters counters;
  uint64_t owner_thread;
  uint64_t entered_thread; /* 0 when no thread has the runtime entered; guarded by mutex */
  uint64_t enter_depth;    /* enters not yet left over all contexts; guarded by mutex */
  uint64_t live_contexts;  /* guarded by mutex */
  bool collection_requested;
  bool collecting;
  bool is_default;
  bool collector_holds_entry;     /* a collection keeps entered_thread claimed; guarded by mutex */
  YLPlatformMutex* mutex;         /* context bookkeeping */
  YLPlatformMutex* tracking_lock; /* default runtime only: tracked list and counters */
  YLNativeModule* native_modules;
  bool recycles_nodes; /* process heap and no tracking lock: small node blocks come in size classes */
  bool plain_tracking; /* no tracking lock and no trace lines */
  YLNodePages node_pages;
  /* Process heap: blocks of several MiB for texts, ARRAY elements and MAP entries and indexes are mapped
   * by the runtime itself in huge pages and grow without a copy. */
  bool maps_large_blocks;
  /* Candidate roots of the next collection: nodes that may hold references and whose count fell without
   * reaching zero since the last one (a slot is NULL once its node is gone). Guarded like the tracked
   * list. When the buffer could not grow, the next collection scans every tracked node instead. */
  YLTrackedNode** candidates;
  uint64_t candidate_count;
  uint64_t candidate_capacity;
  bool candidates_overflowed;
  /* The nodes one collection looks at, kept between collections so that a collection seldom allocates. */
  YLTrackedNode** scan;
  uint64_t scan_capacity;
  YLNamePool names; /* guarded like the tracked list */
};

struct YLExecutionContext {
  YLRuntime* runtime;
  uint64_t id;
  uint64_t entered_thread; /* thread that entered it last */
  uint64_t enter_depth;
  YLExecutionContext* previous;   /* the thread's current context before the outermost enter */
  YLNativeModule* calling_module; /* module whose function or hook runs on this context */
  bool inside_module_hook;
  YLHostActionHandler host_action_handler;
  void* host_action_user_data;
};

/* Counter notes for the runtime core's components; a decrement larger than the counter leaves it
 * unchanged. The runtime is resolved as by yl_runtime_resolve. */
void yl_runtime_note_metadata(YLRuntime* runtime, int64_t delta);
void yl_runtime_note_strong_handle(YLRuntime* runtime, int64_t delta);
void yl_runtime_note_weak_reference(YLRuntime* runtime, int64_t delta);

/* Storage of tracked nodes (value bodies and cells), used by the thread that may use the runtime's
 * tracked list. A runtime on the process heap other than the default one serves small blocks from its
 * node pages (runtime/node_pages.h), given back to the system as they empty and all of them when the
 * runtime is destroyed; any other runtime passes each request to its allocator, so a custom allocator
 * still sees every node allocation and can refuse it. `zeroed` clears `size` bytes. NULL on
 * exhaustion. */
void* yl_runtime_node_allocate(YLRuntime* runtime, size_t size, bool zeroed);

/* Gives back a block of yl_runtime_node_allocate; `size` is the size it was asked for, which names the
 * block's size class without asking the heap. NULL is ignored. */
void yl_runtime_node_free(YLRuntime* runtime, void* block, size_t size);

/* Runs one collection of a runtime whose entered thread the caller has already claimed for it (under the
 * runtime mutex, with collector_holds_entry set), then gives the claim up. Used when the last enter of
 * the runtime is left, so that no other thread can enter while the collection runs. */
YLRuntimeStatus yl_runtime_collect_claimed(YLRuntime* runtime, uint64_t* collected);

#ifdef __cplusplus
}

#include <atomic>
#include <cstring>

namespace yl_runtime_detail {

/* ---- Hot paths of node storage and tracking ----------------------------------------------------------
 *
 * Value bodies are made and destroyed at a high rate, so the common steps are inline here for the value
 * component; the out-of-line functions above share them and handle the rest (the default runtime's
 * lock, trace lines, custom allocators, blocks past the largest size class). */

/* The calling thread's current context. */
inline thread_local YLExecutionContext* t_current_context = nullptr;

/* yl_runtime_resolve(NULL): the current context's runtime, else the default one. */
inline YLRuntime* current_runtime() {
  const YLExecutionContext* context = t_current_context;
  return context != nullptr ? context->runtime : yl_runtime_default();
}

/* Node flags private to the runtime core, beside the public YL_NODE_FLAG_* bits. */
/* In the runtime's candidate buffer; the node's scratch count holds its slot + 1 until a collection. */
constexpr uint32_t kNodeFlagCandidate = 8u;
/* Gathered by the running collection. */
constexpr uint32_t kNodeFlagInScan = 16u;

/* Appends a node whose count fell without reaching zero to its runtime's candidate buffer (the node
 * may hold references and is neither buffered, untracked nor being collected). */
void buffer_candidate(YLTrackedNode* node);

/* Frees the collector's buffers of a runtime being destroyed. */
void free_collector_buffers(YLRuntime* runtime);

/* Takes a node that leaves the tracked list out of the candidate buffer. */
inline void forget_candidate(YLRuntime* r, YLTrackedNode* node) {
  if ((node->flags & kNodeFlagCandidate) == 0) return;
  r->candidates[node->scratch_count - 1] = nullptr;
  node->scratch_count = 0;
  node->flags &= ~static_cast<uint32_t>(kNodeFlagCandidate);
}

/* Process-wide source of object ids. */
inline std::atomic<uint64_t> next_object_id{1};

/* The next object id, from 1; 0 is skipped when the counter wraps. */
inline uint64_t take_object_id() {
  uint64_t id = next_object_id.fetch_add(1, std::memory_order_relaxed);
  while (id == 0) id = next_object_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

/* True when the runtime's tracking needs neither its lock nor trace lines. */
inline bool tracks_plainly(const YLRuntime* runtime) {
  return runtime->plain_tracking;
}

/* Counts a tracked allocation and requests a collection once the allocation threshold is passed. The
 * caller holds the tracking lock, if the runtime has one. */
inline void count_allocation(YLRuntime* r) {
  YLRuntimeCounters& c = r->counters;
  ++c.allocations_since_collection;
  // Threshold 0 wraps to the largest number, so it never requests a collection.
  if ((r->flags & YL_RUNTIME_FLAG_AUTO_COLLECT) != 0 &&
      r->collection_threshold - 1 < c.allocations_since_collection)
    r->collection_requested = true;
}

/* Links a fresh node at the head of the tracked list, counts it and requests a collection once the
 * allocation threshold is passed. The caller holds the tracking lock, if the runtime has one. */
inline void link_tracked_node(YLRuntime* r, YLTrackedNode* node) {
  node->runtime = r;
  node->object_id = take_object_id();
  node->flags &= ~static_cast<uint32_t>(YL_NODE_FLAG_UNTRACKED);
  node->prev = nullptr;
  node->next = r->tracked_head;
  if (r->tracked_head != nullptr) r->tracked_head->prev = node;
  r->tracked_head = node;
  YLRuntimeCounters& c = r->counters;
  ++(node->node_kind == YL_NODE_KIND_VALUE ? c.live_values : c.live_cells);
  c.tracked_bytes += node->size;
  if (c.tracked_bytes > c.peak_tracked_bytes) c.peak_tracked_bytes = c.tracked_bytes;
  count_allocation(r);
}

/* Unlinks a tracked node, marks it untracked and uncounts it; counters never go below zero. The caller
 * holds the tracking lock, if the runtime has one. */
inline void unlink_tracked_node(YLRuntime* r, YLTrackedNode* node) {
  forget_candidate(r, node);
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    r->tracked_head = node->next;
  }
  if (node->next != nullptr) node->next->prev = node->prev;
  node->prev = nullptr;
  node->next = nullptr;
  node->flags |= YL_NODE_FLAG_UNTRACKED;
  YLRuntimeCounters& c = r->counters;
  uint64_t& live = node->node_kind == YL_NODE_KIND_VALUE ? c.live_values : c.live_cells;
  if (live > 0) --live;
  c.tracked_bytes = c.tracked_bytes > node->size ? c.tracked_bytes - node->size : 0;
}

/* yl_runtime_track_node for a runtime already resolved and a node that is not NULL. */
inline void track_node(YLRuntime* runtime, YLTrackedNode* node) {
  if (tracks_plainly(runtime)) {
    link_tracked_node(runtime, node);
  } else {
    yl_runtime_track_node(runtime, node);
  }
}

/* yl_runtime_untrack_node for a node that is not NULL. */
inline void untrack_node(YLTrackedNode* node) {
  YLRuntime* runtime = node->runtime;
  if (runtime == nullptr || (node->flags & YL_NODE_FLAG_UNTRACKED) != 0) return;
  if (tracks_plainly(runtime)) {
    unlink_tracked_node(runtime, node);
  } else {
    yl_runtime_untrack_node(node);
  }
}

/* Whether small node blocks come from node pages. Under AddressSanitizer (GCC names it with a macro,
 * clang with a feature) each block is its own heap allocation instead, so that the sanitizer still sees
 * every overrun and stale use of one, and its leak check finds what bodies point to: it does not look
 * inside memory mapped outside the heap. */
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kNodePages = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kNodePages = false;
#else
constexpr bool kNodePages = true;
#endif
#else
constexpr bool kNodePages = true;
#endif

/* The size class of a node block of `size` bytes, from 1; 0 or a number past YL_NODE_BLOCK_CLASSES for
 * sizes that are not recycled. Class i holds blocks of YL_NODE_BLOCK_GRANULE * i bytes. */
inline size_t node_block_class(size_t size) {
  return (size + YL_NODE_BLOCK_GRANULE - 1) / YL_NODE_BLOCK_GRANULE;
}

inline bool is_recycled_class(size_t class_index) {
  return class_index - 1 < YL_NODE_BLOCK_CLASSES;  // class 0 wraps past the last class
}

/* True when a block of `size` bytes comes from the runtime's node pages. */
inline bool takes_page_block(const YLRuntime* runtime, size_t size) {
  return kNodePages && runtime->recycles_nodes && is_recycled_class(node_block_class(size));
}

/* yl_runtime_node_allocate. */
inline void* node_allocate(YLRuntime* runtime, size_t size, bool zeroed) {
  if (!takes_page_block(runtime, size)) return yl_runtime_node_allocate(runtime, size, zeroed);
  void* block = yl_node_pages::take(&runtime->node_pages, node_block_class(size));
  if (block != nullptr && zeroed) std::memset(block, 0, size);
  return block;
}

/* yl_runtime_node_free for a block that is not NULL. */
inline void node_free(YLRuntime* runtime, void* block, size_t size) {
  if (takes_page_block(runtime, size)) {
    yl_node_pages::give(&runtime->node_pages, block);
  } else {
    yl_runtime_node_free(runtime, block, size);
  }
}

/* Holds a platform mutex for a scope; a null mutex is not locked (runtimes that need no lock). */
class LockGuard {
 public:
  explicit LockGuard(YLPlatformMutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) yl_platform_mutex_lock(mutex_);
  }
  ~LockGuard() {
    if (mutex_ != nullptr) yl_platform_mutex_unlock(mutex_);
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  YLPlatformMutex* mutex_;
};

}  // namespace yl_runtime_detail
#endif

#endif
