/* Runtimes, their allocator, tracked nodes and execution contexts.
 *
 * A YLRuntime owns an allocator, every value body and cell created in it (its tracked-node list), the
 * native modules registered with it and its counters. A YLExecutionContext binds a runtime to the thread
 * that enters it; the calling thread's current context lives in a thread-local slot.
 *
 * Ownership: the creator of a runtime or context destroys it (yl_runtime_destroy,
 * yl_execution_context_destroy); memory obtained from a runtime's allocation functions is freed through
 * the same runtime. Operations answer a YLRuntimeStatus and never write messages, except the fatal line
 * of a default runtime that cannot be created. */
#ifndef QARVI_RUNTIME_RUNTIME_H
#define QARVI_RUNTIME_RUNTIME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- Statuses and interface version ------------------------------------------------------------- */

/* Result of every runtime, context, handle, resource and native-module operation. */
typedef uint32_t YLRuntimeStatus;

enum {
  YL_RUNTIME_OK = 0,
  YL_RUNTIME_INVALID_ARGUMENT = 1, /* missing or malformed argument, or an object of another runtime */
  YL_RUNTIME_OUT_OF_MEMORY = 2,
  YL_RUNTIME_ABI_MISMATCH = 3,
  YL_RUNTIME_WRONG_THREAD = 4,
  YL_RUNTIME_BUSY = 5,
  YL_RUNTIME_NOT_FOUND = 6,
  YL_RUNTIME_ALREADY_EXISTS = 7,
  YL_RUNTIME_NATIVE_ERROR = 8,
  YL_RUNTIME_INTERNAL_ERROR = 9 /* named for completeness; the runtime core never answers it */
};

/* "OK" ... "INTERNAL_ERROR" for 0 to 9, "UNKNOWN_STATUS" for any other number. Never NULL. */
const char* yl_runtime_status_name(YLRuntimeStatus status);

#define YL_RUNTIME_ABI_VERSION 0x00010002u

/* The runtime interface version, 0x00010002 (1.2). */
uint32_t yl_runtime_abi_version(void);

/* True when `version` has major 1 and a minor of at most 2. */
bool yl_runtime_abi_is_compatible(uint32_t version);

/* ---- Configuration --------------------------------------------------------------------------------- */

typedef void* (*YLRuntimeAllocateFn)(void* user_data, size_t size);
typedef void* (*YLRuntimeCallocateFn)(void* user_data, size_t count, size_t size);
typedef void* (*YLRuntimeReallocateFn)(void* user_data, void* pointer, size_t size);
typedef void (*YLRuntimeFreeFn)(void* user_data, void* pointer);

/* A runtime's allocator. A custom allocator has struct_size >= 48 and all four functions. */
typedef struct YLRuntimeAllocator {
  uint32_t struct_size; /* 48 */
  uint32_t reserved;
  void* user_data; /* passed to each function */
  YLRuntimeAllocateFn allocate;
  YLRuntimeCallocateFn callocate;
  YLRuntimeReallocateFn reallocate;
  YLRuntimeFreeFn free;
} YLRuntimeAllocator;

/* Runtime configuration flags. */
enum {
  YL_RUNTIME_FLAG_OWNER_THREAD_ONLY = 1u, /* no thread but the owner may enter the runtime */
  YL_RUNTIME_FLAG_AUTO_COLLECT = 2u,      /* tracking requests collections by allocation count */
  YL_RUNTIME_FLAG_TRACE = 4u              /* tracking trace lines on standard error */
};

#define YL_RUNTIME_DEFAULT_FLAGS 3u
#define YL_RUNTIME_DEFAULT_COLLECTION_THRESHOLD 4096u

typedef struct YLRuntimeConfig {
  uint32_t struct_size; /* 72; smaller records are refused */
  uint32_t abi_version; /* YL_RUNTIME_ABI_VERSION */
  uint32_t flags;       /* YL_RUNTIME_FLAG_*; default 3 */
  uint32_t reserved;
  uint64_t collection_threshold; /* default 4096; 0 never requests a collection automatically */
  YLRuntimeAllocator allocator;  /* all four functions absent: the process heap */
} YLRuntimeConfig;

/* Clears the record and fills the defaults with the process-heap allocator. NULL is ignored. */
void yl_runtime_config_init(YLRuntimeConfig* config);

/* ---- Tracked nodes ----------------------------------------------------------------------------------- */

typedef struct YLRuntime YLRuntime;
typedef struct YLExecutionContext YLExecutionContext;

/* Flags of a tracked node. */
enum {
  YL_NODE_FLAG_MARKED = 1u,     /* marked reachable by the cycle collector */
  YL_NODE_FLAG_COLLECTING = 2u, /* being collected: copy and release leave it alone */
  YL_NODE_FLAG_UNTRACKED = 4u   /* removed from its runtime's tracked list */
};

/* Node kinds. */
enum { YL_NODE_KIND_VALUE = 1u, YL_NODE_KIND_CELL = 2u };

/* The common header of every value body and YLRuntimeCell. */
typedef struct YLTrackedNode {
  YLRuntime* runtime; /* owning runtime, set when tracked */
  struct YLTrackedNode* prev;
  struct YLTrackedNode* next;
  uint64_t ref_count;
  uint64_t scratch_count; /* internal references counted by the cycle collector */
  uint64_t size;          /* byte size of the body or cell record itself */
  uint64_t object_id;     /* process-unique, from 1 */
  uint32_t flags;         /* YL_NODE_FLAG_* */
  uint32_t node_kind;     /* YL_NODE_KIND_* */
} YLTrackedNode;

/* ---- Statistics ---------------------------------------------------------------------------------- */

typedef struct YLRuntimeStats {
  uint32_t struct_size; /* set by the caller, at least 136; left unchanged */
  uint32_t reserved;
  uint64_t runtime_id;
  uint64_t owner_thread;
  uint64_t live_values;
  uint64_t live_cells;
  uint64_t tracked_bytes;
  uint64_t peak_tracked_bytes;
  uint64_t live_strong_handles;
  uint64_t live_weak_references;
  uint64_t live_execution_contexts;
  uint64_t live_metadata;
  uint64_t live_native_resources;
  uint64_t native_modules;
  uint64_t collections;
  uint64_t nodes_collected;
  uint64_t finalizers_run;
  uint64_t allocations_since_collection;
} YLRuntimeStats;

/* ---- Runtimes ------------------------------------------------------------------------------------ */

/* Creates a runtime owned by the calling thread. NULL config means the defaults. On failure answers
 * NULL and sets *status (optional) to INVALID_ARGUMENT (struct_size below 72, an incomplete custom
 * allocator), ABI_MISMATCH or OUT_OF_MEMORY. */
YLRuntime* yl_runtime_create(const YLRuntimeConfig* config, YLRuntimeStatus* status);

/* Destroys an idle runtime on its owner thread once nothing of it is alive. INVALID_ARGUMENT for NULL
 * or the default runtime; WRONG_THREAD off the owner thread; BUSY while entered, while contexts, strong
 * handles, weak references or metadata are alive, or while value bodies, cells or native modules
 * remain. Nothing is freed unless the answer is OK. */
YLRuntimeStatus yl_runtime_destroy(YLRuntime* runtime);

/* The process-wide default runtime (any thread may enter it; automatic collection, no trace), created
 * on first use and never destroyed. Aborts with "fatal: unable to initialize the default Qarvi runtime"
 * when it cannot be created. */
YLRuntime* yl_runtime_default(void);

/* `runtime` when given; else the runtime of the calling thread's current context; else the default. */
YLRuntime* yl_runtime_resolve(YLRuntime* runtime);

/* Runtime of the calling thread's current context, or NULL (no fallback). */
YLRuntime* yl_runtime_current(void);

/* True for the process-wide default runtime. */
bool yl_runtime_is_default(const YLRuntime* runtime);

/* Process-unique runtime id (from 1); 0 for NULL. */
uint64_t yl_runtime_id(const YLRuntime* runtime);

/* Platform thread id of the thread that created the runtime; 0 for NULL. */
uint64_t yl_runtime_owner_thread(const YLRuntime* runtime);

/* Fills `stats` (everything after struct_size cleared first). INVALID_ARGUMENT for NULL arguments or a
 * struct_size below 136 (the record is then left untouched). */
YLRuntimeStatus yl_runtime_get_stats(YLRuntime* runtime, YLRuntimeStats* stats);

/* Sets the collection-requested flag; INVALID_ARGUMENT for NULL. */
YLRuntimeStatus yl_runtime_request_collection(YLRuntime* runtime);

/* True while a collection of the runtime is requested and has not started yet; false for NULL. */
bool yl_runtime_collection_requested(const YLRuntime* runtime);

/* Replaces the automatic collection threshold (0: never); INVALID_ARGUMENT for NULL. */
YLRuntimeStatus yl_runtime_set_collection_threshold(YLRuntime* runtime, uint64_t threshold);

/* ---- Allocation through a runtime (runtime resolved as by yl_runtime_resolve) -------------------- */

/* Size 0 becomes 1; NULL on failure. */
void* yl_runtime_allocate(YLRuntime* runtime, size_t size);
/* Zeroed; 0 becomes 1 for each; NULL when count * size overflows (the allocator is not called). */
void* yl_runtime_callocate(YLRuntime* runtime, size_t count, size_t size);
/* Size 0 becomes 1; NULL on failure, the old block then stays valid. */
void* yl_runtime_reallocate(YLRuntime* runtime, void* pointer, size_t size);
/* NULL is ignored. */
void yl_runtime_free(YLRuntime* runtime, void* pointer);
/* Copy of `text` with its NUL; NULL for NULL text or on failure. */
char* yl_runtime_strdup(YLRuntime* runtime, const char* text);

/* ---- Tracking (value constructors and the cycle collector) ---------------------------------------- */

/* Registers a fresh node whose ref_count, size and node_kind are set: it records the resolved runtime,
 * gets the next object id, goes to the head of the tracked list, is counted (and traced with
 * YL_RUNTIME_FLAG_TRACE), and may request a collection. NULL is ignored. */
void yl_runtime_track_node(YLRuntime* runtime, YLTrackedNode* node);

/* Unlinks a tracked node, marks it untracked, uncounts and traces it. Ignored for NULL, an untracked
 * node or a node without runtime. */
void yl_runtime_untrack_node(YLTrackedNode* node);

/* True while the node is flagged as being collected; false for NULL. */
bool yl_runtime_node_is_collecting(const YLTrackedNode* node);

/* Adds one to the finalizers-run counter of the resolved runtime. */
void yl_runtime_note_finalizer(YLRuntime* runtime);

/* Adds a positive delta to the live native-resource counter or subtracts a negative one; a decrement
 * larger than the counter leaves it unchanged. */
void yl_runtime_note_native_resource(YLRuntime* runtime, int64_t delta);

/* ---- Execution contexts ------------------------------------------------------------------------------ */

/* Actions a program sends to its host with a form name. */
typedef uint32_t YLHostAction;
enum { YL_HOST_ACTION_SHOW_FORM = 1, YL_HOST_ACTION_HIDE_FORM = 2, YL_HOST_ACTION_CLOSE_FORM = 3 };

/* A host's handler of host actions; runs on the context's entering thread. */
typedef YLRuntimeStatus (*YLHostActionHandler)(YLExecutionContext* context, YLHostAction action,
                                               const char* form_name, void* user_data, char* reply,
                                               size_t reply_size);

/* Creates a context of the resolved runtime (id unique in the whole process, from 1). NULL with
 * OUT_OF_MEMORY in *status (optional) when it cannot be allocated. */
YLExecutionContext* yl_execution_context_create(YLRuntime* runtime, YLRuntimeStatus* status);

/* Enters the context on the calling thread (nests). INVALID_ARGUMENT for NULL; WRONG_THREAD for an
 * owner-only runtime off its owner thread, or for a context entered by another thread; BUSY when another
 * thread has the runtime entered or the entered context is not the caller's current one. */
YLRuntimeStatus yl_execution_context_enter(YLExecutionContext* context);

/* Leaves one level. INVALID_ARGUMENT for NULL or a context that is not entered; WRONG_THREAD when it is
 * not the caller's current context or the caller did not enter it. The outermost leave restores the
 * previously current context of the thread. */
YLRuntimeStatus yl_execution_context_leave(YLExecutionContext* context);

/* Leaves the context completely when it is entered and current, then uncounts and frees it. A context
 * that is entered but not current is left alone (nothing happens). NULL is ignored. */
void yl_execution_context_destroy(YLExecutionContext* context);

/* The calling thread's current context, or NULL. */
YLExecutionContext* yl_execution_context_current(void);

/* The context's runtime, id and last entering thread; NULL or 0 for NULL. */
YLRuntime* yl_execution_context_runtime(const YLExecutionContext* context);
uint64_t yl_execution_context_id(const YLExecutionContext* context);
uint64_t yl_execution_context_thread_id(const YLExecutionContext* context);

/* True while the context is entered (by any thread); false for NULL. */
bool yl_execution_context_is_entered(const YLExecutionContext* context);

/* True when the calling thread owns the context's runtime. */
bool yl_execution_context_is_owner_thread(const YLExecutionContext* context);

/* Installs (or with NULL removes) the host-action handler. INVALID_ARGUMENT for NULL; WRONG_THREAD when
 * the context is entered by another thread. */
YLRuntimeStatus yl_execution_context_set_host_action_handler(YLExecutionContext* context,
                                                             YLHostActionHandler handler, void* user_data);

/* Sends a host action to the handler; reply[0] is set to NUL first when reply_size > 0.
 * INVALID_ARGUMENT for NULL context, empty form name or an action outside 1 to 3; BUSY when the context
 * is not entered or not current; WRONG_THREAD off its entering thread; NOT_FOUND without handler;
 * otherwise the handler's answer. */
YLRuntimeStatus yl_execution_context_dispatch_host_action(YLExecutionContext* context, YLHostAction action,
                                                          const char* form_name, char* reply,
                                                          size_t reply_size);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLRuntimeAllocator) == 48, "YLRuntimeAllocator layout");
static_assert(sizeof(YLRuntimeConfig) == 72, "YLRuntimeConfig layout");
static_assert(sizeof(YLRuntimeStats) == 136, "YLRuntimeStats layout");
static_assert(sizeof(YLTrackedNode) == 64, "YLTrackedNode layout");
#endif

#endif
