/* Inside view of runtimes and execution contexts, for the runtime core's own components (values,
 * collector, native resources and handles, native modules, metadata). Not for engines or hosts.
 *
 * Everything of a runtime but the context bookkeeping is used only by the thread that has the runtime
 * entered (or, outside any context, by its owner); the default runtime additionally serialises its
 * tracked list and counters, since any thread without a context may allocate in it. */
#ifndef QARVI_RUNTIME_RUNTIME_INTERNAL_H
#define QARVI_RUNTIME_RUNTIME_INTERNAL_H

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

/* Node blocks are recycled in size classes of 16-byte steps, up to 256 bytes. */
#define YL_NODE_BLOCK_GRANULE 16u
#define YL_NODE_BLOCK_CLASSES 16u

/* Free node blocks of one size class, linked through their first word. */
typedef struct YLNodeBlockList {
  void* head;
  uint64_t count;
} YLNodeBlockList;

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
  bool recycles_nodes; /* process heap and no tracking lock: freed node blocks are kept for reuse */
  YLNodeBlockList node_blocks[YL_NODE_BLOCK_CLASSES]; /* class i holds blocks of at least 16 * (i + 1) bytes */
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
 * free lists and keeps freed ones there (a bounded number per size class, all returned to the heap when
 * the runtime is destroyed); any other runtime passes each request to its allocator, so a custom
 * allocator still sees every node allocation and can refuse it. `zeroed` clears `size` bytes. NULL on
 * exhaustion. */
void* yl_runtime_node_allocate(YLRuntime* runtime, size_t size, bool zeroed);

/* Gives back a block of yl_runtime_node_allocate, or any block the runtime's allocator handed out for a
 * node. NULL is ignored. */
void yl_runtime_node_free(YLRuntime* runtime, void* block);

/* Runs one collection of a runtime whose entered thread the caller has already claimed for it (under the
 * runtime mutex, with collector_holds_entry set), then gives the claim up. Used when the last enter of
 * the runtime is left, so that no other thread can enter while the collection runs. */
YLRuntimeStatus yl_runtime_collect_claimed(YLRuntime* runtime, uint64_t* collected);

#ifdef __cplusplus
}

namespace yl_runtime_detail {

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
