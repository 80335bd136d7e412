// The cycle collector: snapshot, internal reference counts, roots, marking, and a four-pass sweep.
#include "runtime/collector.h"

#include <cstring>
#include <limits>

#include "runtime/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "runtime/value_internal.h"

using yl_runtime_detail::LockGuard;
using yl_value_detail::is_heap_value;

namespace {

bool has_flag(const YLTrackedNode* node, uint32_t flag) {
  return (node->flags & flag) != 0;
}

// Calls visit(child) for every edge of `node`, in the documented order.
template <typename Visit>
void for_each_edge(YLTrackedNode* node, Visit&& visit) {
  auto value_edge = [&](const YLValue& value) {
    if (is_heap_value(value)) visit(&value.as.body->node);
  };
  if (node->node_kind == YL_NODE_KIND_CELL) {
    value_edge(reinterpret_cast<YLRuntimeCell*>(node)->value);
    return;
  }
  auto* header = reinterpret_cast<YLValueHeader*>(node);
  switch (header->kind) {
    case YL_VALUE_ARRAY: {
      const auto* array = reinterpret_cast<YLArrayBody*>(header);
      for (uint64_t i = 0; i < array->count; ++i) value_edge(array->items[i]);
      break;
    }
    case YL_VALUE_MAP: {
      const auto* map = reinterpret_cast<YLMapBody*>(header);
      for (uint64_t i = 0; i < map->count; ++i) {
        value_edge(map->entries[i].key);
        value_edge(map->entries[i].value);
      }
      break;
    }
    case YL_VALUE_CODEBLOCK: {
      const auto* block = reinterpret_cast<YLCodeblock*>(header);
      for (uint64_t i = 0; i < block->capture_count; ++i) {
        if (block->captures[i].cell != nullptr) visit(&block->captures[i].cell->node);
      }
      break;
    }
    case YL_VALUE_OBJECT: {
      const auto* object = reinterpret_cast<YLObject*>(header);
      for (uint64_t i = 0; i < object->property_count; ++i) value_edge(object->properties[i].value);
      break;
    }
    default:
      break;
  }
}

// How far ahead the passes in snapshot order fetch nodes: large heaps are bound by cache misses.
constexpr uint64_t kPrefetchDistance = 8;

// The collector considers only children of the collected runtime that are still tracked.
bool is_candidate(const YLTrackedNode* child, const YLRuntime* runtime) {
  return child->runtime == runtime && !has_flag(child, YL_NODE_FLAG_UNTRACKED);
}

// Explicit mark stack (no recursion): capacity 64 first, doubling after; a growth that fails marks the
// stack failed and drops the push, which makes the collection roll back.
class MarkStack {
 public:
  explicit MarkStack(YLRuntime* runtime) : runtime_(runtime) {}
  ~MarkStack() { yl_runtime_free(runtime_, nodes_); }
  MarkStack(const MarkStack&) = delete;
  MarkStack& operator=(const MarkStack&) = delete;

  void push(YLTrackedNode* node) {
    if (failed_) return;
    if (count_ == capacity_ && !grow()) {
      failed_ = true;
      return;
    }
    node->flags |= YL_NODE_FLAG_MARKED;
    nodes_[count_++] = node;
  }
  YLTrackedNode* pop() { return nodes_[--count_]; }
  bool empty() const { return count_ == 0; }
  bool failed() const { return failed_; }

 private:
  bool grow() {
    uint64_t capacity = capacity_ == 0 ? 64 : capacity_;
    uint64_t bytes = 0;
    if (capacity_ != 0 && __builtin_mul_overflow(capacity_, uint64_t{2}, &capacity)) return false;
    if (__builtin_mul_overflow(capacity, uint64_t{sizeof(YLTrackedNode*)}, &bytes) ||
        bytes > std::numeric_limits<size_t>::max())
      return false;
    void* grown = yl_runtime_reallocate(runtime_, nodes_, static_cast<size_t>(bytes));
    if (grown == nullptr) return false;
    nodes_ = static_cast<YLTrackedNode**>(grown);
    capacity_ = capacity;
    return true;
  }

  YLRuntime* runtime_;
  YLTrackedNode** nodes_ = nullptr;
  uint64_t count_ = 0;
  uint64_t capacity_ = 0;
  bool failed_ = false;
};

// Counter updates; the default runtime serialises them with its tracking lock.
YLPlatformMutex* counters_lock(const YLRuntime* runtime) {
  return runtime->tracking_lock;
}

uint64_t begin_collection(YLRuntime* runtime) {
  LockGuard guard(counters_lock(runtime));
  ++runtime->counters.collections;
  runtime->collection_requested = false;
  runtime->counters.allocations_since_collection = 0;
  runtime->collecting = true;
  return runtime->counters.live_values + runtime->counters.live_cells;
}

YLRuntimeStatus fail_out_of_memory(YLRuntime* runtime, YLTrackedNode** snapshot, uint64_t taken) {
  for (uint64_t i = 0; i < taken; ++i) {
    snapshot[i]->flags &= ~static_cast<uint32_t>(YL_NODE_FLAG_MARKED);
    snapshot[i]->scratch_count = 0;
  }
  yl_runtime_free(runtime, snapshot);
  LockGuard guard(counters_lock(runtime));
  runtime->collection_requested = true;
  runtime->collecting = false;
  return YL_RUNTIME_OUT_OF_MEMORY;
}

// Steps 4 to 7: snapshot, internal counts, roots and marking. False when the mark stack failed.
bool mark_reachable(YLRuntime* runtime, YLTrackedNode** snapshot, uint64_t taken) {
  for (uint64_t i = 0; i < taken; ++i) {
    if (i + kPrefetchDistance < taken) __builtin_prefetch(snapshot[i + kPrefetchDistance]);
    for_each_edge(snapshot[i], [runtime](YLTrackedNode* child) {
      if (is_candidate(child, runtime)) ++child->scratch_count;
    });
  }
  MarkStack stack(runtime);
  for (uint64_t i = 0; i < taken && !stack.failed(); ++i) {
    if (i + kPrefetchDistance < taken) __builtin_prefetch(snapshot[i + kPrefetchDistance]);
    YLTrackedNode* node = snapshot[i];
    if (node->scratch_count < node->ref_count && !has_flag(node, YL_NODE_FLAG_MARKED)) stack.push(node);
  }
  while (!stack.empty() && !stack.failed()) {
    for_each_edge(stack.pop(), [&stack, runtime](YLTrackedNode* child) {
      if (is_candidate(child, runtime) && !has_flag(child, YL_NODE_FLAG_MARKED)) stack.push(child);
    });
  }
  return !stack.failed();
}

// Step 8. Survivors are reset in the first pass and never touched again: a finalizer run in the last
// pass may release a survivor's last outside reference and free it. The garbage nodes are moved to the
// front of the snapshot (in snapshot order) so that the later passes reach only them.
uint64_t sweep(YLTrackedNode** snapshot, uint64_t taken) {
  uint64_t garbage = 0;
  for (uint64_t i = 0; i < taken; ++i) {
    if (i + kPrefetchDistance < taken) __builtin_prefetch(snapshot[i + kPrefetchDistance]);
    YLTrackedNode* node = snapshot[i];
    node->scratch_count = 0;
    if (has_flag(node, YL_NODE_FLAG_MARKED)) {
      node->flags &= ~static_cast<uint32_t>(YL_NODE_FLAG_MARKED);
      continue;
    }
    node->flags |= YL_NODE_FLAG_COLLECTING;
    if (node->node_kind == YL_NODE_KIND_VALUE) {
      yl_runtime_invalidate_weak_references(reinterpret_cast<YLValueHeader*>(node));
    }
    snapshot[garbage++] = node;
  }
  for (uint64_t i = 0; i < garbage; ++i) yl_runtime_untrack_node(snapshot[i]);
  for (uint64_t i = 0; i < garbage; ++i) yl_runtime_detach_tracked_edges(snapshot[i]);
  for (uint64_t i = 0; i < garbage; ++i) yl_runtime_destroy_tracked_node(snapshot[i], true);
  return garbage;
}

// One collection once the thread checks have passed and the runtime's entry is held for it.
YLRuntimeStatus collect(YLRuntime* runtime, uint64_t* collected) {
  const uint64_t live = begin_collection(runtime);
  if (live == 0) {
    runtime->collecting = false;
    return YL_RUNTIME_OK;
  }
  auto** snapshot = static_cast<YLTrackedNode**>(yl_runtime_callocate(runtime, live, sizeof(YLTrackedNode*)));
  if (snapshot == nullptr) return fail_out_of_memory(runtime, nullptr, 0);
  uint64_t taken = 0;
  {
    LockGuard guard(runtime->tracking_lock);
    for (YLTrackedNode* node = runtime->tracked_head; node != nullptr && taken < live; node = node->next) {
      node->flags &= ~static_cast<uint32_t>(YL_NODE_FLAG_MARKED);
      node->scratch_count = 0;
      snapshot[taken++] = node;
    }
  }
  if (!mark_reachable(runtime, snapshot, taken)) return fail_out_of_memory(runtime, snapshot, taken);
  const uint64_t freed = sweep(snapshot, taken);
  yl_runtime_free(runtime, snapshot);
  {
    LockGuard guard(counters_lock(runtime));
    runtime->counters.nodes_collected += freed;
    runtime->collecting = false;
  }
  if (collected != nullptr) *collected = freed;
  return YL_RUNTIME_OK;
}

void release_claim(YLRuntime* runtime) {
  LockGuard guard(runtime->mutex);
  runtime->collector_holds_entry = false;
  if (runtime->enter_depth == 0) runtime->entered_thread = 0;
}

// Drops one reference held by a node being collected: cleared only when it points into the garbage.
void drop_value(YLValue& value) {
  if (is_heap_value(value) && has_flag(&value.as.body->node, YL_NODE_FLAG_COLLECTING)) {
    value = yl_value_null();
  } else {
    yl_value_release(&value);
  }
}

}  // namespace

extern "C" {

YLRuntimeStatus yl_runtime_collect_cycles(YLRuntime* runtime, uint64_t* collected) {
  if (collected != nullptr) *collected = 0;
  if (runtime == nullptr) return YL_RUNTIME_INVALID_ARGUMENT;
  const uint64_t self = yl_platform_current_thread_id();
  if (self != runtime->owner_thread) return YL_RUNTIME_WRONG_THREAD;
  bool claimed = false;
  {
    // An idle runtime is claimed for the collection, so that no other thread enters while it runs.
    LockGuard guard(runtime->mutex);
    if ((runtime->entered_thread != 0 && runtime->entered_thread != self) || runtime->collecting)
      return YL_RUNTIME_BUSY;
    if (runtime->entered_thread == 0) {
      runtime->entered_thread = self;
      runtime->collector_holds_entry = true;
      claimed = true;
    }
  }
  YLRuntimeStatus status = collect(runtime, collected);
  if (claimed) release_claim(runtime);
  return status;
}

YLRuntimeStatus yl_runtime_collect_claimed(YLRuntime* runtime, uint64_t* collected) {
  if (collected != nullptr) *collected = 0;
  YLRuntimeStatus status = collect(runtime, collected);
  release_claim(runtime);
  return status;
}

void yl_runtime_maybe_collect(YLRuntime* runtime) {
  if (runtime == nullptr || !yl_runtime_collection_requested(runtime)) return;
  (void)yl_runtime_collect_cycles(runtime, nullptr);
}

void yl_runtime_visit_tracked_edges(YLTrackedNode* node, YLTrackedEdgeVisitor visitor, void* data) {
  if (node == nullptr || visitor == nullptr) return;
  for_each_edge(node, [visitor, data](YLTrackedNode* child) { visitor(child, data); });
}

void yl_runtime_detach_tracked_edges(YLTrackedNode* node) {
  if (node == nullptr || !has_flag(node, YL_NODE_FLAG_COLLECTING)) return;
  if (node->node_kind == YL_NODE_KIND_CELL) {
    drop_value(reinterpret_cast<YLRuntimeCell*>(node)->value);
    return;
  }
  auto* header = reinterpret_cast<YLValueHeader*>(node);
  switch (header->kind) {
    case YL_VALUE_ARRAY: {
      auto* array = reinterpret_cast<YLArrayBody*>(header);
      for (uint64_t i = 0; i < array->count; ++i) drop_value(array->items[i]);
      break;
    }
    case YL_VALUE_MAP: {
      auto* map = reinterpret_cast<YLMapBody*>(header);
      for (uint64_t i = 0; i < map->count; ++i) {
        drop_value(map->entries[i].key);
        drop_value(map->entries[i].value);
      }
      break;
    }
    case YL_VALUE_CODEBLOCK: {
      auto* block = reinterpret_cast<YLCodeblock*>(header);
      for (uint64_t i = 0; i < block->capture_count; ++i) {
        YLRuntimeCell* cell = block->captures[i].cell;
        if (cell != nullptr && !has_flag(&cell->node, YL_NODE_FLAG_COLLECTING)) yl_runtime_cell_release(cell);
        block->captures[i].cell = nullptr;
      }
      break;
    }
    case YL_VALUE_OBJECT: {
      auto* object = reinterpret_cast<YLObject*>(header);
      for (uint64_t i = 0; i < object->property_count; ++i) drop_value(object->properties[i].value);
      break;
    }
    default:
      break;
  }
}

void yl_runtime_destroy_tracked_node(YLTrackedNode* node, bool already_untracked) {
  if (node == nullptr) return;
  // Destruction skips untracking and weak-reference detaching for nodes already handled (untracked
  // flag, empty weak list), so both cases share one path.
  (void)already_untracked;
  yl_value_destroy_node_internal(node);
}

}  // extern "C"
