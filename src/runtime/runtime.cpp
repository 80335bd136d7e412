// Runtimes, their allocators, tracked-node bookkeeping and execution contexts.
#include "runtime/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/collector.h"
#include "runtime/name_pool.h"
#include "runtime/platform.h"
#include "runtime/runtime_internal.h"

using yl_runtime_detail::t_current_context;

namespace {

// Creates and destroys runtimes, routes their memory requests to a chosen allocator, keeps usage
// counters, and tracks which thread is inside which runtime. A context is created against a
// runtime, entered, left and destroyed in that order; entering pushes it on a per-thread chain
// whose top is t_current_context. A runtime's mutex guards entry state and context counts, while
// tracking_lock, present only on the default runtime, guards the tracked list and counters. When
// both are needed, the mutex is taken first. Leaving the last level of a runtime may start a
// requested collection.
std::atomic<uint64_t> g_next_runtime_id{1};
std::atomic<uint64_t> g_next_context_id{1};
std::atomic<YLRuntime*> g_default_runtime{nullptr};
std::atomic<uint8_t> g_default_runtime_lock{0};

// Indexed directly by status number, so the order must match the YL_RUNTIME_* values: entry 5 is
// "BUSY" because YL_RUNTIME_BUSY is 5.
constexpr const char* kStatusNames[] = {
    "OK",   "INVALID_ARGUMENT", "OUT_OF_MEMORY",  "ABI_MISMATCH", "WRONG_THREAD",
    "BUSY", "NOT_FOUND",        "ALREADY_EXISTS", "NATIVE_ERROR", "INTERNAL_ERROR"};

// Holds a platform mutex for a scope; a null mutex is not locked (runtimes that need no lock).
class MutexGuard {
 public:
  explicit MutexGuard(YLPlatformMutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) yl_platform_mutex_lock(mutex_);
  }
  ~MutexGuard() {
    if (mutex_ != nullptr) yl_platform_mutex_unlock(mutex_);
  }
  // Copying is disabled because two guards on one mutex would unlock it twice.
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  YLPlatformMutex* mutex_;
};

// Ids from a process-wide counter starting at 1; 0 is skipped when the counter wraps.
uint64_t next_id(std::atomic<uint64_t>& counter) {
  // fetch_add answers the value before the addition, so the first id is 1. Relaxed order is
  // enough: the ids only have to differ, and no other data is published through the counter.
  uint64_t id = counter.fetch_add(1, std::memory_order_relaxed);
  while (id == 0) id = counter.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void* heap_allocate(void*, size_t size) {
  // malloc(0) may answer null, which callers would take for a failed allocation, so at least one
  // byte is requested.
  return std::malloc(size == 0 ? 1 : size);
}

void* heap_callocate(void*, size_t count, size_t size) {
  // Each factor is raised separately; a zero in either one would make the product zero.
  if (count == 0) count = 1;
  if (size == 0) size = 1;
  return std::calloc(count, size);
}

void* heap_reallocate(void*, void* pointer, size_t size) {
  // A size of 0 is raised to 1 because realloc with 0 may free the block instead of resizing it.
  return std::realloc(pointer, size == 0 ? 1 : size);
}

void heap_free(void*, void* pointer) {
  std::free(pointer);
}

YLRuntimeAllocator heap_allocator() {
  YLRuntimeAllocator allocator{};
  // user_data stays null from the value initialisation; the four heap functions ignore it.
  allocator.struct_size = sizeof(YLRuntimeAllocator);
  allocator.allocate = heap_allocate;
  allocator.callocate = heap_callocate;
  allocator.reallocate = heap_reallocate;
  allocator.free = heap_free;
  return allocator;
}

// The default runtime is reached by threads without a context at the same time: its tracked list and
// counters are serialised; other runtimes are used by one thread at a time and take no lock.
YLPlatformMutex* tracking_lock(const YLRuntime* runtime) {
  return runtime->tracking_lock;
}

// Subtracts without going below zero; a larger decrement leaves the counter unchanged.
void apply_delta(uint64_t& counter, int64_t delta) {
  if (delta >= 0) {
    counter += static_cast<uint64_t>(delta);
    return;
  }
  // Negating INT64_MIN directly would overflow, so one is added before the negation and again
  // after it, in unsigned arithmetic. For -5 this gives -(-4) = 4, then 5; for INT64_MIN it gives
  // 2^63.
  uint64_t decrement = static_cast<uint64_t>(-(delta + 1)) + 1;
  if (decrement <= counter) counter -= decrement;
}

// The member pointer selects which counter changes, so the public note functions share one path
// for resolving, locking and clamping. The runtime is resolved before locking because the lock
// belongs to the resolved runtime.
void note_counter(YLRuntime* runtime, uint64_t YLRuntimeCounters::*counter, int64_t delta) {
  YLRuntime* resolved = yl_runtime_resolve(runtime);
  MutexGuard guard(tracking_lock(resolved));
  apply_delta(resolved->counters.*counter, delta);
}

// Callers hold the tracking lock if the runtime has one, so the node's fields are printed under
// the same lock as the list change they report.
void write_trace(const char* verb, const YLRuntime* runtime, const YLTrackedNode* node) {
  std::fprintf(stderr, "[qarvi-runtime:%lu] %s object=%lu kind=%u bytes=%zu refs=%zu\n",
               static_cast<unsigned long>(runtime->id), verb, static_cast<unsigned long>(node->object_id),
               node->node_kind, static_cast<size_t>(node->size), static_cast<size_t>(node->ref_count));
  std::fflush(stderr);
}

// Recognises the process heap by its function pointers, not by how it was supplied. A config
// filled by yl_runtime_config_init carries these pointers explicitly and still counts as the heap.
bool is_heap_allocator(const YLRuntimeAllocator& a) {
  return a.allocate == heap_allocate && a.callocate == heap_callocate && a.reallocate == heap_reallocate &&
         a.free == heap_free;
}

bool allocator_is_complete(const YLRuntimeAllocator& a) {
  return a.allocate != nullptr && a.callocate != nullptr && a.reallocate != nullptr && a.free != nullptr;
}

// Looks at the functions only. A zeroed allocator record therefore means the heap, even with a
// struct_size of 0.
bool allocator_is_empty(const YLRuntimeAllocator& a) {
  return a.allocate == nullptr && a.callocate == nullptr && a.reallocate == nullptr && a.free == nullptr;
}

// The empty case is tested before struct_size, so a record without functions is accepted at any
// size. A record with only some functions is refused rather than filled up with heap functions,
// because blocks from one allocator must not be freed by another.
YLRuntimeStatus choose_allocator(const YLRuntimeConfig& config, YLRuntimeAllocator* chosen) {
  *chosen = heap_allocator();
  if (allocator_is_empty(config.allocator)) return YL_RUNTIME_OK;
  if (config.allocator.struct_size < sizeof(YLRuntimeAllocator) || !allocator_is_complete(config.allocator))
    return YL_RUNTIME_INVALID_ARGUMENT;
  *chosen = config.allocator;
  return YL_RUNTIME_OK;
}

YLRuntime* create_runtime(const YLRuntimeConfig* config, bool as_default, YLRuntimeStatus* status) {
  // Declared at function scope because config may point to it until the end.
  YLRuntimeConfig defaults;
  yl_runtime_config_init(&defaults);
  if (config == nullptr) config = &defaults;
  // The size is checked before the other fields are used, since a shorter record might not contain
  // them.
  if (config->struct_size < sizeof(YLRuntimeConfig)) {
    *status = YL_RUNTIME_INVALID_ARGUMENT;
    return nullptr;
  }
  if (!yl_runtime_abi_is_compatible(config->abi_version)) {
    *status = YL_RUNTIME_ABI_MISMATCH;
    return nullptr;
  }
  YLRuntimeAllocator allocator;
  *status = choose_allocator(*config, &allocator);
  if (*status != YL_RUNTIME_OK) return nullptr;

  // The runtime record itself comes from the chosen allocator. Fields not assigned below, such as
  // the counters, entry depth and entered thread, rely on callocate answering zeroed memory.
  auto* runtime = static_cast<YLRuntime*>(allocator.callocate(allocator.user_data, 1, sizeof(YLRuntime)));
  if (runtime == nullptr) {
    *status = YL_RUNTIME_OUT_OF_MEMORY;
    return nullptr;
  }
  runtime->id = next_id(g_next_runtime_id);
  runtime->allocator = allocator;
  runtime->flags = config->flags;
  runtime->collection_threshold = config->collection_threshold;
  runtime->owner_thread = yl_platform_current_thread_id();
  runtime->is_default = as_default;
  // The default runtime is shared by threads without a context; its node storage stays with malloc.
  runtime->recycles_nodes = !as_default && is_heap_allocator(allocator);
  // Unlike recycles_nodes, this depends on the allocator alone and so is also true for the default
  // runtime.
  runtime->maps_large_blocks = is_heap_allocator(allocator);
  runtime->mutex = yl_platform_mutex_create();
  if (as_default && runtime->mutex != nullptr) {
    runtime->tracking_lock = yl_platform_mutex_create();
    // Without its tracking lock the default runtime cannot be shared. Destroying the mutex and
    // clearing the pointer sends this failure through the same out-of-memory exit as a missing
    // mutex.
    if (runtime->tracking_lock == nullptr) {
      yl_platform_mutex_destroy(runtime->mutex);
      runtime->mutex = nullptr;
    }
  }
  // Computed once from the lock and the trace flag: true when tracking a node needs neither
  // locking nor a trace line. Code that changes either of them later would have to recompute it.
  runtime->plain_tracking =
      runtime->tracking_lock == nullptr && (runtime->flags & YL_RUNTIME_FLAG_TRACE) == 0;
  if (runtime->mutex == nullptr) {
    allocator.free(allocator.user_data, runtime);
    *status = YL_RUNTIME_OUT_OF_MEMORY;
    return nullptr;
  }
  *status = YL_RUNTIME_OK;
  return runtime;
}

// Entry state of a context, read under its runtime's mutex.
struct ContextState {
  // Nested entry levels of this context; 0 means it is not entered.
  uint64_t depth;
  // Thread of the latest enter. It keeps its value after the context is left, so it says who is
  // inside only while depth is above 0.
  uint64_t thread;
};

// Reads both fields under one lock, so that depth and thread belong to the same moment.
ContextState context_state(const YLExecutionContext* context) {
  MutexGuard guard(context->runtime->mutex);
  return ContextState{context->enter_depth, context->entered_thread};
}

// The runtime's last enter was left (runtime mutex held). Answers true when a requested collection is to
// run now, with the entered thread kept claimed for it; otherwise the runtime becomes idle. A collection
// already holding the entry (a finalizer entered and left again) keeps it. Off the owner thread the
// request stays set for a later idle point.
bool leave_idle(YLRuntime* r, uint64_t self) {
  if (r->collector_holds_entry) return false;
  // The request is read through a function that takes the tracking lock while the caller holds the
  // runtime mutex. Code that holds the tracking lock must therefore not go on to take the mutex,
  // or two threads could deadlock.
  if (self == r->owner_thread && !r->collecting && yl_runtime_collection_requested(r)) {
    r->collector_holds_entry = true;
    return true;
  }
  // Zero marks the runtime as free, which lets another thread pass the busy check in
  // yl_execution_context_enter.
  r->entered_thread = 0;
  return false;
}

}  // namespace

extern "C" {

const char* yl_runtime_status_name(YLRuntimeStatus status) {
  return status < sizeof(kStatusNames) / sizeof(kStatusNames[0]) ? kStatusNames[status] : "UNKNOWN_STATUS";
}

uint32_t yl_runtime_abi_version(void) {
  return YL_RUNTIME_ABI_VERSION;
}

bool yl_runtime_abi_is_compatible(uint32_t version) {
  // The upper 16 bits are the major number and must be equal; the lower 16 are the minor and may
  // be older. Against 0x00010002, version 0x00010001 passes, while 0x00010003 and 0x00020000 are
  // refused.
  return (version >> 16) == (YL_RUNTIME_ABI_VERSION >> 16) &&
         (version & 0xFFFFu) <= (YL_RUNTIME_ABI_VERSION & 0xFFFFu);
}

void yl_runtime_config_init(YLRuntimeConfig* config) {
  if (config == nullptr) return;
  std::memset(config, 0, sizeof(*config));
  config->struct_size = sizeof(YLRuntimeConfig);
  config->abi_version = YL_RUNTIME_ABI_VERSION;
  config->flags = YL_RUNTIME_DEFAULT_FLAGS;
  config->collection_threshold = YL_RUNTIME_DEFAULT_COLLECTION_THRESHOLD;
  config->allocator = heap_allocator();
}

YLRuntime* yl_runtime_create(const YLRuntimeConfig* config, YLRuntimeStatus* status) {
  // The creation code writes its status unconditionally, so a local takes the place of a null
  // pointer from the caller.
  YLRuntimeStatus local = YL_RUNTIME_OK;
  YLRuntime* runtime = create_runtime(config, false, &local);
  if (status != nullptr) *status = local;
  return runtime;
}

YLRuntimeStatus yl_runtime_destroy(YLRuntime* runtime) {
  if (runtime == nullptr || runtime->is_default) return YL_RUNTIME_INVALID_ARGUMENT;
  if (yl_platform_current_thread_id() != runtime->owner_thread) return YL_RUNTIME_WRONG_THREAD;
  {
    // These counts stand for users outside the object graph, which a cycle collection is not meant
    // to remove, so they are tested before any collection is run. The block ends the guard well
    // before the mutex is destroyed below.
    MutexGuard guard(runtime->mutex);
    const YLRuntimeCounters& c = runtime->counters;
    if (runtime->enter_depth > 0 || runtime->live_contexts > 0 || c.live_strong_handles > 0 ||
        c.live_weak_references > 0 || c.live_metadata > 0)
      return YL_RUNTIME_BUSY;
  }
  (void)yl_runtime_collect_cycles(runtime, nullptr);
  // Values and cells are judged only after the collection, because nodes that merely refer to each
  // other in a cycle keep their counts above zero until it has run.
  const YLRuntimeCounters& c = runtime->counters;
  if (c.live_values > 0 || c.live_cells > 0 || c.native_modules > 0) return YL_RUNTIME_BUSY;
  // The helper storage is released while the runtime record is still intact, since each of these
  // calls works from fields of that record.
  yl_runtime_detail::free_collector_buffers(runtime);
  yl_runtime_detail::free_name_pool(runtime);
  yl_node_pages::release_all(&runtime->node_pages);
  // There is no tracking lock to destroy: only the default runtime can have one, and it was
  // refused at the top.
  yl_platform_mutex_destroy(runtime->mutex);
  // Copied out first because the block being freed contains the allocator.
  YLRuntimeAllocator allocator = runtime->allocator;
  allocator.free(allocator.user_data, runtime);
  return YL_RUNTIME_OK;
}

YLRuntime* yl_runtime_default(void) {
  // Fast path once the runtime exists. The acquire load pairs with the release store below, so a
  // thread that sees the pointer also sees the initialised fields.
  YLRuntime* runtime = g_default_runtime.load(std::memory_order_acquire);
  if (runtime != nullptr) return runtime;
  // Spins until the exchange answers 0, meaning this thread took the lock. The wait is limited to
  // the creation of one runtime.
  while (g_default_runtime_lock.exchange(1, std::memory_order_acquire) != 0) {
  }
  // Loaded again under the lock, because another thread may have created the runtime while this
  // one was spinning; without this a second default runtime could be made.
  runtime = g_default_runtime.load(std::memory_order_acquire);
  if (runtime == nullptr) {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    // Turns the default flags 3 into 2, leaving automatic collection on. With the owner bit set,
    // only the thread that happened to create the runtime could enter it.
    config.flags &= ~YL_RUNTIME_FLAG_OWNER_THREAD_ONLY;
    YLRuntimeStatus status = YL_RUNTIME_OK;
    runtime = create_runtime(&config, true, &status);
    if (runtime == nullptr) {
      std::fputs("fatal: unable to initialize the default Qarvi runtime\n", stderr);
      std::abort();
    }
    // Published before the lock is released, so the next thread to get the lock finds it.
    g_default_runtime.store(runtime, std::memory_order_release);
  }
  g_default_runtime_lock.store(0, std::memory_order_release);
  return runtime;
}

YLRuntime* yl_runtime_resolve(YLRuntime* runtime) {
  return runtime != nullptr ? runtime : yl_runtime_detail::current_runtime();
}

YLRuntime* yl_runtime_current(void) {
  return t_current_context != nullptr ? t_current_context->runtime : nullptr;
}

bool yl_runtime_is_default(const YLRuntime* runtime) {
  return runtime != nullptr && runtime->is_default;
}

uint64_t yl_runtime_id(const YLRuntime* runtime) {
  return runtime != nullptr ? runtime->id : 0;
}

uint64_t yl_runtime_owner_thread(const YLRuntime* runtime) {
  return runtime != nullptr ? runtime->owner_thread : 0;
}

YLRuntimeStatus yl_runtime_get_stats(YLRuntime* runtime, YLRuntimeStats* stats) {
  if (runtime == nullptr || stats == nullptr || stats->struct_size < sizeof(YLRuntimeStats))
    return YL_RUNTIME_INVALID_ARGUMENT;
  // The caller's size is kept across the clearing. Only sizeof(*stats) bytes are cleared, so a
  // longer record keeps its extra tail untouched.
  uint32_t size = stats->struct_size;
  std::memset(stats, 0, sizeof(*stats));
  stats->struct_size = size;
  stats->runtime_id = runtime->id;
  stats->owner_thread = runtime->owner_thread;
  YLRuntimeCounters c;
  {
    // The counters are copied in one locked step and written to the record afterwards. The context
    // count is read under the other mutex, so it may belong to a slightly later moment than the
    // rest.
    MutexGuard guard(tracking_lock(runtime));
    c = runtime->counters;
  }
  {
    MutexGuard guard(runtime->mutex);
    stats->live_execution_contexts = runtime->live_contexts;
  }
  stats->live_values = c.live_values;
  stats->live_cells = c.live_cells;
  stats->tracked_bytes = c.tracked_bytes;
  stats->peak_tracked_bytes = c.peak_tracked_bytes;
  stats->live_strong_handles = c.live_strong_handles;
  stats->live_weak_references = c.live_weak_references;
  stats->live_metadata = c.live_metadata;
  stats->live_native_resources = c.live_native_resources;
  stats->native_modules = c.native_modules;
  stats->collections = c.collections;
  stats->nodes_collected = c.nodes_collected;
  stats->finalizers_run = c.finalizers_run;
  stats->allocations_since_collection = c.allocations_since_collection;
  return YL_RUNTIME_OK;
}

// Only sets a flag. The work is done later, for instance when the owner thread leaves its
// outermost level and leave_idle finds the request.
YLRuntimeStatus yl_runtime_request_collection(YLRuntime* runtime) {
  if (runtime == nullptr) return YL_RUNTIME_INVALID_ARGUMENT;
  MutexGuard guard(tracking_lock(runtime));
  runtime->collection_requested = true;
  return YL_RUNTIME_OK;
}

bool yl_runtime_collection_requested(const YLRuntime* runtime) {
  if (runtime == nullptr) return false;
  MutexGuard guard(tracking_lock(runtime));
  return runtime->collection_requested;
}

YLRuntimeStatus yl_runtime_set_collection_threshold(YLRuntime* runtime, uint64_t threshold) {
  if (runtime == nullptr) return YL_RUNTIME_INVALID_ARGUMENT;
  MutexGuard guard(tracking_lock(runtime));
  runtime->collection_threshold = threshold;
  return YL_RUNTIME_OK;
}

void* yl_runtime_allocate(YLRuntime* runtime, size_t size) {
  YLRuntime* r = yl_runtime_resolve(runtime);
  // The size is raised here as well as in the heap functions, so custom allocators are not asked
  // for zero bytes.
  return r->allocator.allocate(r->allocator.user_data, size == 0 ? 1 : size);
}

void* yl_runtime_callocate(YLRuntime* runtime, size_t count, size_t size) {
  if (count == 0) count = 1;
  if (size == 0) size = 1;
  size_t bytes = 0;
  // Only the overflow answer matters; the product is not used. For example, 2^33 items of 2^31
  // bytes make 2^64, which does not fit in 64 bits, so null is answered before any allocator is
  // called.
  if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
  YLRuntime* r = yl_runtime_resolve(runtime);
  return r->allocator.callocate(r->allocator.user_data, count, size);
}

void* yl_runtime_reallocate(YLRuntime* runtime, void* pointer, size_t size) {
  YLRuntime* r = yl_runtime_resolve(runtime);
  return r->allocator.reallocate(r->allocator.user_data, pointer, size == 0 ? 1 : size);
}

void yl_runtime_free(YLRuntime* runtime, void* pointer) {
  // Tested before resolving, so freeing null does not bring the default runtime into being.
  if (pointer == nullptr) return;
  YLRuntime* r = yl_runtime_resolve(runtime);
  r->allocator.free(r->allocator.user_data, pointer);
}

char* yl_runtime_strdup(YLRuntime* runtime, const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  // The extra byte holds the NUL: a text of 5 characters takes 6 bytes, and the copy includes the
  // terminator.
  auto* copy = static_cast<char*>(yl_runtime_allocate(runtime, length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// Picks one of three sources: a page block, the runtime's allocator, or malloc directly. The
// runtime is not resolved here and must not be null. yl_runtime_node_free repeats the same choice,
// so the two must be changed together.
void* yl_runtime_node_allocate(YLRuntime* runtime, size_t size, bool zeroed) {
  if (yl_runtime_detail::takes_page_block(runtime, size))
    return yl_runtime_detail::node_allocate(runtime, size, zeroed);
  // Reached for the default runtime and for runtimes with a custom allocator, which get exactly
  // the requested size.
  if (!runtime->recycles_nodes) {
    const YLRuntimeAllocator& a = runtime->allocator;
    return zeroed ? a.callocate(a.user_data, 1, size) : a.allocate(a.user_data, size);
  }
  // A block of a size class gets the class's full size even from the heap, since a text may use it all.
  const size_t class_index = yl_runtime_detail::node_block_class(size);
  const size_t bytes =
      yl_runtime_detail::is_recycled_class(class_index) ? class_index * YL_NODE_BLOCK_GRANULE : size;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  // Only the requested size is cleared; bytes added by rounding up to the class stay undefined.
  if (block != nullptr && zeroed) std::memset(block, 0, size);
  return block;
}

// Size must be the value given to yl_runtime_node_allocate, because it decides whether the block
// goes back to the pages. A different size could hand a heap block to the page code or the
// reverse.
void yl_runtime_node_free(YLRuntime* runtime, void* block, size_t size) {
  if (block == nullptr) return;
  if (yl_runtime_detail::takes_page_block(runtime, size)) {
    yl_runtime_detail::node_free(runtime, block, size);
  } else if (runtime->recycles_nodes) {
    // Pairs with the direct malloc in the allocation; recycles_nodes is set at creation, so both
    // calls take the same branch.
    std::free(block);
  } else {
    runtime->allocator.free(runtime->allocator.user_data, block);
  }
}

void yl_runtime_track_node(YLRuntime* runtime, YLTrackedNode* node) {
  if (node == nullptr) return;
  YLRuntime* r = yl_runtime_resolve(runtime);
  MutexGuard guard(tracking_lock(r));
  yl_runtime_detail::link_tracked_node(r, node);
  if ((r->flags & YL_RUNTIME_FLAG_TRACE) != 0) write_trace("track", r, node);
}

void yl_runtime_untrack_node(YLTrackedNode* node) {
  // The flag test makes a second untrack harmless: the node is not unlinked or uncounted twice.
  if (node == nullptr || node->runtime == nullptr || (node->flags & YL_NODE_FLAG_UNTRACKED) != 0) return;
  YLRuntime* r = node->runtime;
  MutexGuard guard(tracking_lock(r));
  yl_runtime_detail::unlink_tracked_node(r, node);
  // The node is still read here, so unlinking must not free its storage; that is left to the
  // caller.
  if ((r->flags & YL_RUNTIME_FLAG_TRACE) != 0) write_trace("untrack", r, node);
}

bool yl_runtime_node_is_collecting(const YLTrackedNode* node) {
  return node != nullptr && (node->flags & YL_NODE_FLAG_COLLECTING) != 0;
}

void yl_runtime_note_finalizer(YLRuntime* runtime) {
  note_counter(runtime, &YLRuntimeCounters::finalizers_run, 1);
}

// This count is reported in the statistics but, unlike metadata and handles, does not keep
// yl_runtime_destroy from succeeding.
void yl_runtime_note_native_resource(YLRuntime* runtime, int64_t delta) {
  note_counter(runtime, &YLRuntimeCounters::live_native_resources, delta);
}

void yl_runtime_note_metadata(YLRuntime* runtime, int64_t delta) {
  note_counter(runtime, &YLRuntimeCounters::live_metadata, delta);
}

// Each increment needs a matching -1, as a count above zero makes yl_runtime_destroy answer BUSY.
// The same holds for metadata and weak references.
void yl_runtime_note_strong_handle(YLRuntime* runtime, int64_t delta) {
  note_counter(runtime, &YLRuntimeCounters::live_strong_handles, delta);
}

void yl_runtime_note_weak_reference(YLRuntime* runtime, int64_t delta) {
  note_counter(runtime, &YLRuntimeCounters::live_weak_references, delta);
}

YLExecutionContext* yl_execution_context_create(YLRuntime* runtime, YLRuntimeStatus* status) {
  YLRuntime* r = yl_runtime_resolve(runtime);
  // The memory comes from the context's own runtime, which must free it again. It is zeroed, so
  // the new context starts outside any thread, with no handler.
  auto* context = static_cast<YLExecutionContext*>(yl_runtime_callocate(r, 1, sizeof(YLExecutionContext)));
  if (context == nullptr) {
    if (status != nullptr) *status = YL_RUNTIME_OUT_OF_MEMORY;
    return nullptr;
  }
  context->runtime = r;
  // Ids are unique in the whole process, which keeps them unique within each runtime as well.
  context->id = next_id(g_next_context_id);
  {
    // Counted only once the allocation has succeeded, so a failure leaves nothing to undo. From
    // here on the runtime cannot be destroyed until the context is.
    MutexGuard guard(r->mutex);
    ++r->live_contexts;
  }
  if (status != nullptr) *status = YL_RUNTIME_OK;
  return context;
}

// All refusals come before the first change, so a failed enter leaves the context, the runtime and
// the thread's chain as they were.
YLRuntimeStatus yl_execution_context_enter(YLExecutionContext* context) {
  if (context == nullptr || context->runtime == nullptr) return YL_RUNTIME_INVALID_ARGUMENT;
  YLRuntime* r = context->runtime;
  const uint64_t self = yl_platform_current_thread_id();
  MutexGuard guard(r->mutex);
  if ((r->flags & YL_RUNTIME_FLAG_OWNER_THREAD_ONLY) != 0 && self != r->owner_thread)
    return YL_RUNTIME_WRONG_THREAD;
  // One thread at a time may be inside a runtime, but that thread may enter several of its
  // contexts.
  if (r->entered_thread != 0 && r->entered_thread != self) return YL_RUNTIME_BUSY;
  if (context->enter_depth > 0) {
    if (context->entered_thread != self) return YL_RUNTIME_WRONG_THREAD;
    // Only the top of the chain may be entered again. After entering A and then B, entering A once
    // more answers BUSY, since its single previous link is already in use.
    if (t_current_context != context) return YL_RUNTIME_BUSY;
  } else {
    // The link is saved only at the first level; nested enters just raise the depth.
    context->previous = t_current_context;
    t_current_context = context;
  }
  if (r->entered_thread == 0) r->entered_thread = self;
  // Counts levels over all contexts of the runtime. Entering A twice and B once gives 3 here, with
  // 2 in A and 1 in B.
  ++r->enter_depth;
  context->entered_thread = self;
  ++context->enter_depth;
  return YL_RUNTIME_OK;
}

YLRuntimeStatus yl_execution_context_leave(YLExecutionContext* context) {
  if (context == nullptr || context->runtime == nullptr) return YL_RUNTIME_INVALID_ARGUMENT;
  YLRuntime* r = context->runtime;
  const uint64_t self = yl_platform_current_thread_id();
  // Carries the decision out of the locked block. The collection must run after the mutex is
  // released, because a finalizer may enter a context of this runtime, which locks the same mutex.
  bool collect_now = false;
  {
    MutexGuard guard(r->mutex);
    if (context->enter_depth == 0) return YL_RUNTIME_INVALID_ARGUMENT;
    if (t_current_context != context || context->entered_thread != self) return YL_RUNTIME_WRONG_THREAD;
    // Contexts are left in the reverse order of entry, as only the current one passes the check
    // above. The thread's chain moves back only when the last level of this context ends.
    if (--context->enter_depth == 0) {
      t_current_context = context->previous;
      context->previous = nullptr;
    }
    if (r->enter_depth > 0 && --r->enter_depth == 0) collect_now = leave_idle(r, self);
  }
  // The idle collection still counts as being inside the runtime: the entered thread stays claimed
  // until it ends, so other threads get BUSY meanwhile. Its answer does not change ours.
  if (collect_now) (void)yl_runtime_collect_claimed(r, nullptr);
  return YL_RUNTIME_OK;
}

void yl_execution_context_destroy(YLExecutionContext* context) {
  if (context == nullptr || context->runtime == nullptr) return;
  ContextState state = context_state(context);
  if (state.depth > 0) {
    if (t_current_context != context || state.thread != yl_platform_current_thread_id()) return;
    // Leaves level by level, so the runtime's depth and the thread's chain stay in step: a depth
    // of 3 takes three leaves. The last one may also run a requested collection.
    while (yl_execution_context_leave(context) == YL_RUNTIME_OK && context_state(context).depth > 0) {
    }
  }
  // Saved because the runtime is still needed to free the context that points to it.
  YLRuntime* r = context->runtime;
  {
    MutexGuard guard(r->mutex);
    if (r->live_contexts > 0) --r->live_contexts;
  }
  yl_runtime_free(r, context);
}

YLExecutionContext* yl_execution_context_current(void) {
  return t_current_context;
}

YLRuntime* yl_execution_context_runtime(const YLExecutionContext* context) {
  return context != nullptr ? context->runtime : nullptr;
}

uint64_t yl_execution_context_id(const YLExecutionContext* context) {
  return context != nullptr ? context->id : 0;
}

// Still answers the last entering thread after the context has been left;
// yl_execution_context_is_entered tells whether anyone is inside.
uint64_t yl_execution_context_thread_id(const YLExecutionContext* context) {
  if (context == nullptr || context->runtime == nullptr) return 0;
  return context_state(context).thread;
}

bool yl_execution_context_is_entered(const YLExecutionContext* context) {
  return context != nullptr && context->runtime != nullptr && context_state(context).depth > 0;
}

// Compares with the thread that created the runtime, whether or not the context is entered.
bool yl_execution_context_is_owner_thread(const YLExecutionContext* context) {
  return context != nullptr && context->runtime != nullptr &&
         context->runtime->owner_thread == yl_platform_current_thread_id();
}

YLRuntimeStatus yl_execution_context_set_host_action_handler(YLExecutionContext* context,
                                                             YLHostActionHandler handler, void* user_data) {
  if (context == nullptr || context->runtime == nullptr) return YL_RUNTIME_INVALID_ARGUMENT;
  const uint64_t self = yl_platform_current_thread_id();
  MutexGuard guard(context->runtime->mutex);
  // While the context is not entered, any thread may change the handler.
  if (context->enter_depth > 0 && context->entered_thread != self) return YL_RUNTIME_WRONG_THREAD;
  context->host_action_handler = handler;
  // Removing the handler also drops its data, so no stale pointer stays in the context.
  context->host_action_user_data = handler != nullptr ? user_data : nullptr;
  return YL_RUNTIME_OK;
}

YLRuntimeStatus yl_execution_context_dispatch_host_action(YLExecutionContext* context, YLHostAction action,
                                                          const char* form_name, char* reply,
                                                          size_t reply_size) {
  // Done before validation, so a caller that reads the reply after a refusal finds an empty
  // string.
  if (reply != nullptr && reply_size > 0) reply[0] = '\0';
  if (context == nullptr || context->runtime == nullptr || form_name == nullptr || form_name[0] == '\0' ||
      action < YL_HOST_ACTION_SHOW_FORM || action > YL_HOST_ACTION_CLOSE_FORM)
    return YL_RUNTIME_INVALID_ARGUMENT;
  YLHostActionHandler handler = nullptr;
  void* user_data = nullptr;
  {
    const uint64_t self = yl_platform_current_thread_id();
    MutexGuard guard(context->runtime->mutex);
    // The current context is per thread, so a thread that has not entered this one is turned away
    // here with BUSY.
    if (context->enter_depth == 0 || t_current_context != context) return YL_RUNTIME_BUSY;
    if (context->entered_thread != self) return YL_RUNTIME_WRONG_THREAD;
    // Handler and data are copied as a pair under the lock and called after it is released. The
    // handler can then enter contexts or replace itself, which locks the same mutex; a replacement
    // takes effect at the next dispatch.
    handler = context->host_action_handler;
    user_data = context->host_action_user_data;
  }
  if (handler == nullptr) return YL_RUNTIME_NOT_FOUND;
  return handler(context, action, form_name, user_data, reply, reply_size);
}

}  // extern "C"
