// The cycle collector: trial deletion over the nodes that can be garbage, and a four-pass sweep.
//
// Garbage that only references itself can appear only where a count fell without reaching zero: the
// last reference from outside a group always goes that way. So each collection starts from the
// candidate roots buffered since the last one (cells and bodies that hold values, never texts or
// numbers), gathers everything they reach, and runs trial deletion on that region alone. A node of the
// region referenced from outside it is live (its referrer, unreachable from any candidate, cannot be
// garbage), so the region's roots are the nodes whose count exceeds the references from inside it, and
// the garbage found is exactly what trial deletion over every tracked node would find. The garbage is
// destroyed in tracked-list order (newest first, as object ids fall). When the candidate buffer once
// could not grow, the next collection takes every tracked node as its region instead.
#include "runtime/collector.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "runtime/value_internal.h"

using yl_runtime_detail::kNodeFlagCandidate;
using yl_runtime_detail::kNodeFlagInScan;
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

// Room for `count` pointers in a buffer of the runtime: doubling from 64; false when it cannot grow.
bool reserve_nodes(YLRuntime* runtime, YLTrackedNode*** nodes, uint64_t* capacity, uint64_t count) {
  if (count <= *capacity) return true;
  uint64_t grown = *capacity == 0 ? 64 : *capacity;
  while (grown < count)
    if (__builtin_mul_overflow(grown, uint64_t{2}, &grown)) return false;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(grown, uint64_t{sizeof(YLTrackedNode*)}, &bytes) ||
      bytes > std::numeric_limits<size_t>::max())
    return false;
  void* storage = yl_runtime_reallocate(runtime, *nodes, static_cast<size_t>(bytes));
  if (storage == nullptr) return false;
  *nodes = static_cast<YLTrackedNode**>(storage);
  *capacity = grown;
  return true;
}

// Closes the gaps that nodes gone since they were buffered left in the candidate buffer.
void compact_candidates(YLRuntime* runtime) {
  uint64_t kept = 0;
  for (uint64_t i = 0; i < runtime->candidate_count; ++i) {
    if (YLTrackedNode* node = runtime->candidates[i]) {
      runtime->candidates[kept++] = node;
      node->scratch_count = kept;
    }
  }
  runtime->candidate_count = kept;
}

// Empties the candidate buffer once a collection has looked at every node in it.
void drop_candidates(YLRuntime* runtime) {
  LockGuard guard(runtime->tracking_lock);
  for (uint64_t i = 0; i < runtime->candidate_count; ++i) {
    if (YLTrackedNode* node = runtime->candidates[i])
      node->flags &= ~static_cast<uint32_t>(kNodeFlagCandidate);
  }
  runtime->candidate_count = 0;
  runtime->candidates_overflowed = false;
}

// The nodes one collection looks at, in the runtime's reused storage. Gathering sets each node's in-scan
// bit and clears its scratch count; a buffered candidate's slot number lives on in the buffer itself.
class Region {
 public:
  explicit Region(YLRuntime* runtime) : runtime_(runtime) {}

  // Every tracked node, in list order; false when the storage cannot hold them.
  bool gather_all(uint64_t live) {
    if (!reserve_nodes(runtime_, &runtime_->scan, &runtime_->scan_capacity, live)) return false;
    LockGuard guard(runtime_->tracking_lock);
    for (YLTrackedNode* node = runtime_->tracked_head; node != nullptr && count_ < live; node = node->next) {
      node->flags |= kNodeFlagInScan;
      node->scratch_count = 0;
      runtime_->scan[count_++] = node;
    }
    return true;
  }

  // The candidates and everything they reach; false when the storage cannot grow.
  bool gather_from_candidates() {
    for (uint64_t i = 0; i < runtime_->candidate_count; ++i) {
      if (YLTrackedNode* node = runtime_->candidates[i]; node != nullptr && !add(node)) return false;
    }
    for (uint64_t i = 0; i < count_; ++i) {
      bool grown = true;
      for_each_edge(runtime_->scan[i], [&](YLTrackedNode* child) {
        if (grown && is_candidate(child, runtime_) && !has_flag(child, kNodeFlagInScan)) grown = add(child);
      });
      if (!grown) return false;
    }
    return true;
  }

  // Trial deletion within the region: the references from inside it are counted, then every node
  // referenced from elsewhere is marked with all it reaches. False when the mark stack failed.
  bool mark_reachable() {
    YLTrackedNode** nodes = runtime_->scan;
    for (uint64_t i = 0; i < count_; ++i) {
      if (i + kPrefetchDistance < count_) __builtin_prefetch(nodes[i + kPrefetchDistance]);
      for_each_edge(nodes[i], [this](YLTrackedNode* child) {
        if (is_candidate(child, runtime_)) ++child->scratch_count;
      });
    }
    MarkStack stack(runtime_);
    for (uint64_t i = 0; i < count_ && !stack.failed(); ++i) {
      if (i + kPrefetchDistance < count_) __builtin_prefetch(nodes[i + kPrefetchDistance]);
      YLTrackedNode* node = nodes[i];
      if (node->scratch_count < node->ref_count && !has_flag(node, YL_NODE_FLAG_MARKED)) stack.push(node);
    }
    while (!stack.empty() && !stack.failed()) {
      for_each_edge(stack.pop(), [&stack, this](YLTrackedNode* child) {
        if (is_candidate(child, runtime_) && !has_flag(child, YL_NODE_FLAG_MARKED)) stack.push(child);
      });
    }
    return !stack.failed();
  }

  // Leaves every node as it was before the collection, the candidate buffer included.
  void roll_back() {
    for (uint64_t i = 0; i < count_; ++i) {
      YLTrackedNode* node = runtime_->scan[i];
      node->flags &= ~(uint32_t{YL_NODE_FLAG_MARKED} | kNodeFlagInScan);
      node->scratch_count = 0;
    }
    LockGuard guard(runtime_->tracking_lock);
    for (uint64_t i = 0; i < runtime_->candidate_count; ++i) {
      if (YLTrackedNode* node = runtime_->candidates[i]) node->scratch_count = i + 1;
    }
  }

  // Step 8. Survivors are reset in the first pass and never touched again: a finalizer run in the last
  // pass may release a survivor's last outside reference and free it. The garbage nodes are moved to the
  // front of the region, in tracked-list order, so that the later passes reach only them.
  uint64_t sweep() {
    YLTrackedNode** nodes = runtime_->scan;
    uint64_t garbage = 0;
    for (uint64_t i = 0; i < count_; ++i) {
      if (i + kPrefetchDistance < count_) __builtin_prefetch(nodes[i + kPrefetchDistance]);
      YLTrackedNode* node = nodes[i];
      node->scratch_count = 0;
      node->flags &= ~static_cast<uint32_t>(kNodeFlagInScan);
      if (has_flag(node, YL_NODE_FLAG_MARKED)) {
        node->flags &= ~static_cast<uint32_t>(YL_NODE_FLAG_MARKED);
        continue;
      }
      node->flags |= YL_NODE_FLAG_COLLECTING;
      if (node->node_kind == YL_NODE_KIND_VALUE) {
        yl_runtime_invalidate_weak_references(reinterpret_cast<YLValueHeader*>(node));
      }
      nodes[garbage++] = node;
    }
    std::sort(nodes, nodes + garbage,
              [](const YLTrackedNode* a, const YLTrackedNode* b) { return a->object_id > b->object_id; });
    for (uint64_t i = 0; i < garbage; ++i) yl_runtime_untrack_node(nodes[i]);
    for (uint64_t i = 0; i < garbage; ++i) yl_runtime_detach_tracked_edges(nodes[i]);
    for (uint64_t i = 0; i < garbage; ++i) yl_runtime_destroy_tracked_node(nodes[i], true);
    return garbage;
  }

 private:
  bool add(YLTrackedNode* node) {
    if (!reserve_nodes(runtime_, &runtime_->scan, &runtime_->scan_capacity, count_ + 1)) return false;
    node->flags |= kNodeFlagInScan;
    node->scratch_count = 0;
    runtime_->scan[count_++] = node;
    return true;
  }

  YLRuntime* runtime_;
  uint64_t count_ = 0;
};

YLRuntimeStatus fail_out_of_memory(YLRuntime* runtime, Region* region) {
  region->roll_back();
  LockGuard guard(counters_lock(runtime));
  runtime->collection_requested = true;
  runtime->collecting = false;
  return YL_RUNTIME_OUT_OF_MEMORY;
}

// One collection once the thread checks have passed and the runtime's entry is held for it.
YLRuntimeStatus collect(YLRuntime* runtime, uint64_t* collected) {
  const uint64_t live = begin_collection(runtime);
  if (live == 0) {
    drop_candidates(runtime);
    runtime->collecting = false;
    return YL_RUNTIME_OK;
  }
  Region region(runtime);
  const bool gathered =
      runtime->candidates_overflowed ? region.gather_all(live) : region.gather_from_candidates();
  if (!gathered || !region.mark_reachable()) return fail_out_of_memory(runtime, &region);
  // Every candidate is in the region now; what the sweep releases may buffer candidates afresh.
  drop_candidates(runtime);
  const uint64_t freed = region.sweep();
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

namespace yl_runtime_detail {

void buffer_candidate(YLTrackedNode* node) {
  YLRuntime* runtime = node->runtime;
  LockGuard guard(runtime->tracking_lock);
  if (runtime->candidates_overflowed) return;  // the next collection scans every node anyway
  if (runtime->candidate_count == runtime->candidate_capacity) {
    compact_candidates(runtime);
    // Grown unless compacting freed more than half, so that buffering stays amortised constant time.
    const bool crowded = runtime->candidate_count >= runtime->candidate_capacity / 2;
    if (crowded &&
        !reserve_nodes(runtime, &runtime->candidates, &runtime->candidate_capacity,
                       runtime->candidate_capacity + 1) &&
        runtime->candidate_count == runtime->candidate_capacity) {
      runtime->candidates_overflowed = true;
      return;
    }
  }
  runtime->candidates[runtime->candidate_count++] = node;
  node->scratch_count = runtime->candidate_count;
  node->flags |= kNodeFlagCandidate;
}

void free_collector_buffers(YLRuntime* runtime) {
  yl_runtime_free(runtime, runtime->candidates);
  yl_runtime_free(runtime, runtime->scan);
  runtime->candidates = nullptr;
  runtime->scan = nullptr;
  runtime->candidate_count = runtime->candidate_capacity = runtime->scan_capacity = 0;
}

}  // namespace yl_runtime_detail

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
