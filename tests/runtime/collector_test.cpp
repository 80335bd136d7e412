// The cycle collector: cycles of every container kind, survivors, counters, thread rules, the idle
// collection when a runtime's last enter is left, and the rollback when memory runs out.
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/collector.h"
#include "runtime/native_resource.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "runtime/value_internal.h"
#include "support/runtime_fixture.h"

using qarvi_test::CountingAllocator;
using qarvi_test::EnteredRuntime;
using qarvi_test::stats_of;

namespace {

uint64_t refs(const YLValue& value) {
  return value.as.body->node.ref_count;
}

constexpr uint32_t kPublicNodeFlags = YL_NODE_FLAG_MARKED | YL_NODE_FLAG_COLLECTING | YL_NODE_FLAG_UNTRACKED;

// Builds a garbage structure (only the returned number of nodes, all unreachable once the builder
// returns) in the current runtime.
struct CycleCase {
  const char* name;
  uint64_t nodes;
  std::function<void()> build;
};

void array_holding_itself() {
  YLValue array = yl_value_array();
  ASSERT_TRUE(yl_array_append(&array, yl_value_copy(array)));
  yl_value_release(&array);
}

void maps_holding_each_other() {
  YLValue a = yl_value_map();
  YLValue b = yl_value_map();
  ASSERT_TRUE(yl_map_set(&a, yl_value_string("other"), yl_value_copy(b)));
  ASSERT_TRUE(yl_map_set(&b, yl_value_copy(a), yl_value_integer(1)));  // a map as a key is an edge too
  yl_value_release(&a);
  yl_value_release(&b);
}

void object_closure_cell_cycle() {
  YLValue object = yl_value_object(nullptr);
  YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, yl_value_copy(object));
  YLCodeblockCapture capture{"self", cell};
  YLValue block = yl_value_codeblock_vm(1, 2, 0, nullptr, &capture, 1);
  yl_runtime_cell_release(cell);
  ASSERT_TRUE(yl_object_define_property(&object, "handler", nullptr, block));
  yl_value_release(&object);
}

void cell_holding_itself_through_a_closure() {
  YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, yl_value_null());
  YLCodeblockCapture capture{"c", cell};
  cell->value = yl_value_codeblock(nullptr, nullptr, &capture, 1);
  yl_runtime_cell_release(cell);
}

void long_ring_with_leaves() {
  YLValue first = yl_value_array();
  YLValue current = yl_value_copy(first);
  for (int i = 0; i < 99; ++i) {
    YLValue next = yl_value_array();
    ASSERT_TRUE(yl_array_append(&next, yl_value_string("leaf")));
    ASSERT_TRUE(yl_array_append(&current, yl_value_copy(next)));
    yl_value_release(&current);
    current = next;
  }
  ASSERT_TRUE(yl_array_append(&current, yl_value_copy(first)));
  yl_value_release(&current);
  yl_value_release(&first);
}

class CollectorTest : public EnteredRuntime {
 protected:
  uint64_t collect() {
    uint64_t collected = 99;
    EXPECT_EQ(yl_runtime_collect_cycles(runtime_, &collected), YL_RUNTIME_OK);
    return collected;
  }
};

TEST_F(CollectorTest, CyclesOfEveryContainerKindAreReclaimed) {
  const std::vector<CycleCase> cases = {
      {"array holding itself", 1, array_holding_itself},
      {"two maps holding each other", 3, maps_holding_each_other},  // + the "other" key STRING
      {"object, closure and cell", 3, object_closure_cell_cycle},
      {"cell holding itself through a closure", 2, cell_holding_itself_through_a_closure},
      {"ring of 100 arrays with leaves", 199, long_ring_with_leaves},
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const YLRuntimeStats before = stats_of(runtime_);
    c.build();
    EXPECT_EQ(live_values() + live_cells(), c.nodes);  // reference counting alone frees none of them
    EXPECT_EQ(collect(), c.nodes);
    const YLRuntimeStats after = stats_of(runtime_);
    EXPECT_EQ(after.live_values + after.live_cells, 0u);
    EXPECT_EQ(after.collections, before.collections + 1);
    EXPECT_EQ(after.nodes_collected, before.nodes_collected + c.nodes);
    EXPECT_EQ(after.allocations_since_collection, 0u);
    EXPECT_EQ(after.tracked_bytes, 0u);
  }
}

TEST_F(CollectorTest, HeldCyclesAndSharedValuesSurviveWithTheirCounts) {
  YLValue shared = yl_value_string("shared");
  YLValue a = yl_value_map();
  YLValue b = yl_value_map();
  ASSERT_TRUE(yl_map_set(&a, yl_value_integer(1), yl_value_copy(b)));
  ASSERT_TRUE(yl_map_set(&b, yl_value_integer(1), yl_value_copy(a)));
  ASSERT_TRUE(yl_map_set(&a, yl_value_integer(2), yl_value_copy(shared)));
  YLValue held = yl_value_array();  // a cycle still held from outside
  ASSERT_TRUE(yl_array_append(&held, yl_value_copy(held)));
  ASSERT_TRUE(yl_array_append(&held, yl_value_string("inside")));
  yl_value_release(&a);
  yl_value_release(&b);
  ASSERT_EQ(refs(shared), 2u);

  EXPECT_EQ(collect(), 2u);
  EXPECT_EQ(refs(shared), 1u);
  EXPECT_EQ(refs(held), 2u);
  EXPECT_EQ(live_values(), 3u);  // shared, held and its "inside" string
  EXPECT_EQ(held.as.body->node.scratch_count, 0u);
  EXPECT_EQ(held.as.body->node.flags, 0u);
  EXPECT_STREQ(yl_value_string_data(yl_array_at(&held, 1)), "inside");
  EXPECT_EQ(collect(), 0u);  // survivors survive every collection

  YLValue* self = yl_array_at(&held, 0);
  ASSERT_EQ(self->as.body, held.as.body);
  yl_value_release(&held);
  EXPECT_EQ(collect(), 2u);
  yl_value_release(&shared);
}

// A random heap of arrays, maps, objects, closures with cells and texts, wired at random and then
// rewired and released in rounds: after every collection exactly the nodes that no value the test
// holds can reach are gone, whatever candidate roots earlier rounds left behind.
class RandomHeap {
 public:
  explicit RandomHeap(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  ~RandomHeap() {
    for (YLValue& value : held_) yl_value_release(&value);
    for (auto& [weak, node] : watched_) yl_weak_reference_release(weak);
  }

  void grow(int count) {
    for (int i = 0; i < count; ++i) {
      YLValue made = make();
      if (!held_.empty() && next(3) != 0) store(pick_held(), yl_value_copy(made));
      held_.push_back(made);
    }
  }

  // Rewires and drops: new edges between held values, overwritten slots, released holds.
  void churn(int steps) {
    for (int i = 0; i < steps && !held_.empty(); ++i) {
      switch (next(4)) {
        case 0:
        case 1:
          store(pick_held(), yl_value_copy(held_[next(held_.size())]));
          break;
        case 2: {
          const size_t at = next(held_.size());
          yl_value_release(&held_[at]);
          held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        }
        default:
          store(pick_held(), yl_value_string("text"));
          break;
      }
    }
  }

  // Every watched body that the held values reach, by the collector's own edges.
  std::set<const YLTrackedNode*> reachable() const {
    std::set<const YLTrackedNode*> seen;
    std::vector<YLTrackedNode*> stack;
    for (const YLValue& value : held_)
      if (yl_value_is_heap(&value)) stack.push_back(&value.as.body->node);
    while (!stack.empty()) {
      YLTrackedNode* node = stack.back();
      stack.pop_back();
      if (!seen.insert(node).second) continue;
      yl_runtime_visit_tracked_edges(
          node,
          [](YLTrackedNode* child, void* data) {
            static_cast<std::vector<YLTrackedNode*>*>(data)->push_back(child);
          },
          &stack);
    }
    return seen;
  }

  // For each watched body alive now (freed blocks are reused, so the dead are left out): whether the
  // held values reach it.
  std::vector<std::pair<YLWeakReference*, bool>> expected_survivors() const {
    const std::set<const YLTrackedNode*> reached = reachable();
    std::vector<std::pair<YLWeakReference*, bool>> expected;
    for (const auto& [weak, node] : watched_)
      if (yl_weak_reference_is_alive(weak)) expected.emplace_back(weak, reached.count(node) > 0);
    return expected;
  }

 private:
  uint32_t next(size_t bound) {
    state_ = state_ * 1103515245u + 12345u;
    return static_cast<uint32_t>((state_ >> 8) % bound);
  }

  YLValue make() {
    YLValue made;
    switch (next(5)) {
      case 0:
        made = yl_value_array();
        break;
      case 1:
        made = yl_value_map();
        break;
      case 2:
        made = yl_value_object(nullptr);
        break;
      case 3: {
        // a closure over a cell that may come to hold anything, the closure itself included
        YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, yl_value_null());
        YLCodeblockCapture capture{"c", cell};
        made = yl_value_codeblock_vm(1, 2, 0, nullptr, &capture, 1);
        cells_.push_back(cell);
        yl_runtime_cell_release(cell);
        break;
      }
      default:
        made = yl_value_string("leaf");
        break;
    }
    watched_.emplace_back(yl_weak_reference_create(nullptr, &made, nullptr), &made.as.body->node);
    return made;
  }

  const YLValue& pick_held() { return held_[next(held_.size())]; }

  // Puts `value` (taken over) somewhere inside `target`, when it is a container.
  void store(const YLValue& target, YLValue value) {
    YLValue into = target;
    switch (into.kind) {
      case YL_VALUE_ARRAY:
        if (yl_array_count(&into) > 0 && next(2) == 0) {
          yl_array_set(&into, next(yl_array_count(&into)), value);
        } else {
          yl_array_append(&into, value);
        }
        return;
      case YL_VALUE_MAP:
        yl_map_set(&into, yl_value_integer(next(4)), value);
        return;
      case YL_VALUE_OBJECT: {
        const char* names[] = {"a", "b", "c"};
        yl_object_define_property(&into, names[next(3)], nullptr, value);
        return;
      }
      case YL_VALUE_CODEBLOCK: {
        YLRuntimeCell* cell = yl_value_as_codeblock(&into)->captures[0].cell;
        yl_value_release(&cell->value);
        cell->value = value;
        return;
      }
      default:
        yl_value_release(&value);
        return;
    }
  }

  uint32_t state_;
  std::vector<YLValue> held_;
  std::vector<YLRuntimeCell*> cells_;
  std::vector<std::pair<YLWeakReference*, const YLTrackedNode*>> watched_;
};

TEST_F(CollectorTest, EachCollectionFreesExactlyWhatNothingHeldReaches) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    {
      RandomHeap heap(seed);
      heap.grow(60);
      for (int round = 0; round < 6; ++round) {
        heap.churn(40);
        const auto expected = heap.expected_survivors();
        const uint64_t before = live_values() + live_cells();
        const uint64_t freed = collect();
        EXPECT_EQ(live_values() + live_cells(), before - freed);
        for (const auto& [weak, survives] : expected) EXPECT_EQ(yl_weak_reference_is_alive(weak), survives);
        heap.grow(10);
      }
    }
    collect();
    ASSERT_EQ(live_values() + live_cells(), 0u);
  }
}

TEST_F(CollectorTest, OnlyContainersAndCellsBecomeCandidateRoots) {
  YLValue text = yl_value_string("text");
  YLValue array = yl_value_array();
  YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, yl_value_null());
  for (YLValue* value : {&text, &array}) {
    YLValue copy = yl_value_copy(*value);
    yl_value_release(&copy);
  }
  yl_runtime_cell_release(yl_runtime_cell_retain(cell));
  EXPECT_EQ(text.as.body->node.flags & yl_runtime_detail::kNodeFlagCandidate, 0u);
  EXPECT_NE(array.as.body->node.flags & yl_runtime_detail::kNodeFlagCandidate, 0u);
  EXPECT_NE(cell->node.flags & yl_runtime_detail::kNodeFlagCandidate, 0u);
  EXPECT_EQ(collect(), 0u);
  EXPECT_EQ(array.as.body->node.flags, 0u);  // a collection empties the buffer
  yl_runtime_cell_release(cell);
  yl_value_release(&array);
  yl_value_release(&text);
}

// A reference dropped beside one a variable still holds leaves no candidate root; the cycle is still
// found once the variable lets go, which is a fall of its own.
TEST_F(CollectorTest, AReleaseBesideAHolderLeavesNoCandidateRoot) {
  YLValue held = yl_value_array();
  ASSERT_TRUE(yl_array_append(&held, yl_value_copy(held)));
  YLValue lent = yl_value_copy(held);
  yl_value_release_held(&lent);
  EXPECT_EQ(lent.kind, YL_VALUE_NULL);
  EXPECT_EQ(refs(held), 2u);
  EXPECT_EQ(held.as.body->node.flags & yl_runtime_detail::kNodeFlagCandidate, 0u);
  EXPECT_EQ(collect(), 0u);
  yl_value_release(&held);
  EXPECT_EQ(collect(), 1u);
  YLValue alone = yl_value_map();
  yl_value_release_held(&alone);  // the last reference after all: destroyed
  EXPECT_EQ(live_values(), 0u);
}

TEST_F(CollectorTest, EmptyRuntimeCountsTheCollection) {
  const uint64_t before = stats_of(runtime_).collections;
  EXPECT_EQ(collect(), 0u);
  EXPECT_EQ(stats_of(runtime_).collections, before + 1);
  EXPECT_EQ(yl_runtime_collect_cycles(nullptr, nullptr), YL_RUNTIME_INVALID_ARGUMENT);
}

TEST_F(CollectorTest, EdgesAreReportedInOrder) {
  YLValue key = yl_value_string("k");
  YLValue value = yl_value_array();
  YLValue map = yl_value_map();
  ASSERT_TRUE(yl_map_set(&map, yl_value_copy(key), yl_value_copy(value)));
  ASSERT_TRUE(yl_map_set(&map, yl_value_integer(3), yl_value_integer(4)));  // immediates are no edges
  std::vector<YLTrackedNode*> seen;
  yl_runtime_visit_tracked_edges(
      &map.as.body->node,
      [](YLTrackedNode* child, void* data) {
        static_cast<std::vector<YLTrackedNode*>*>(data)->push_back(child);
      },
      &seen);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], &key.as.body->node);
  EXPECT_EQ(seen[1], &value.as.body->node);
  yl_runtime_visit_tracked_edges(&map.as.body->node, nullptr, nullptr);  // ignored
  yl_runtime_visit_tracked_edges(nullptr, nullptr, nullptr);
  // A node that is not being collected keeps its references.
  yl_runtime_detach_tracked_edges(&map.as.body->node);
  EXPECT_EQ(yl_map_count(&map), 2u);
  EXPECT_EQ(refs(key), 2u);
  for (YLValue* v : {&key, &value, &map}) yl_value_release(v);
}

TEST_F(CollectorTest, DeepChainsDoNotDeepenTheNativeStack) {
  YLValue head = yl_value_array();
  YLValue current = yl_value_copy(head);
  for (int i = 0; i < 200000; ++i) {
    YLValue next = yl_value_array();
    ASSERT_TRUE(yl_array_append(&current, yl_value_copy(next)));
    yl_value_release(&current);
    current = next;
  }
  ASSERT_TRUE(yl_array_append(&current, yl_value_copy(head)));
  yl_value_release(&current);
  // Marking runs from the held head through the whole chain.
  EXPECT_EQ(collect(), 0u);
  yl_value_release(&head);
  EXPECT_EQ(collect(), 200001u);
}

TEST_F(CollectorTest, LeavingTheLastEnterRunsARequestedCollection) {
  YLExecutionContext* inner = yl_execution_context_create(runtime_, nullptr);
  ASSERT_EQ(yl_execution_context_enter(inner), YL_RUNTIME_OK);
  array_holding_itself();
  ASSERT_EQ(yl_runtime_request_collection(runtime_), YL_RUNTIME_OK);
  ASSERT_EQ(yl_execution_context_leave(inner), YL_RUNTIME_OK);  // the runtime is still entered
  EXPECT_EQ(live_values(), 1u);
  EXPECT_TRUE(yl_runtime_collection_requested(runtime_));
  yl_execution_context_destroy(inner);

  ASSERT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
  EXPECT_EQ(live_values(), 0u);
  EXPECT_FALSE(yl_runtime_collection_requested(runtime_));
  EXPECT_EQ(stats_of(runtime_).nodes_collected, 1u);
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);

  // Without a request nothing runs at the idle point.
  array_holding_itself();
  ASSERT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
  EXPECT_EQ(live_values(), 1u);
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
  yl_runtime_maybe_collect(runtime_);  // no request: nothing
  EXPECT_EQ(live_values(), 1u);
  yl_runtime_request_collection(runtime_);
  yl_runtime_maybe_collect(runtime_);
  EXPECT_EQ(live_values(), 0u);
  yl_runtime_maybe_collect(nullptr);
}

TEST_F(CollectorTest, AllocationThresholdRequestsTheIdleCollection) {
  ASSERT_EQ(yl_runtime_set_collection_threshold(runtime_, 8), YL_RUNTIME_OK);
  for (int i = 0; i < 4; ++i) maps_holding_each_other();  // 12 tracked allocations
  EXPECT_TRUE(yl_runtime_collection_requested(runtime_));
  ASSERT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
  EXPECT_EQ(live_values(), 0u);
  EXPECT_EQ(stats_of(runtime_).collections, 1u);
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
}

TEST(CollectorDestroyTest, DestroyCollectsWhatOnlyCyclesKeepAlive) {
  YLRuntime* runtime = yl_runtime_create(nullptr, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  yl_runtime_set_collection_threshold(runtime, 0);
  object_closure_cell_cycle();
  long_ring_with_leaves();
  ASSERT_EQ(yl_execution_context_leave(context), YL_RUNTIME_OK);
  yl_execution_context_destroy(context);
  EXPECT_EQ(stats_of(runtime).live_values, 201u);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

// With tracing on, the collector's untrack lines come in snapshot order (newest node first), with the
// counts the nodes had when the sweep began.
TEST(CollectorTraceTest, UntrackLinesFollowTheSnapshotOrder) {
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  config.flags |= YL_RUNTIME_FLAG_TRACE;
  config.collection_threshold = 0;
  YLRuntime* runtime = yl_runtime_create(&config, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  testing::internal::CaptureStderr();
  YLValue a = yl_value_array();
  YLValue b = yl_value_array();
  const uint64_t a_id = yl_value_object_id(&a);
  const uint64_t b_id = yl_value_object_id(&b);
  ASSERT_TRUE(yl_array_append(&a, yl_value_copy(b)));
  ASSERT_TRUE(yl_array_append(&b, a));
  yl_value_release(&b);
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  uint64_t collected = 0;
  ASSERT_EQ(yl_runtime_collect_cycles(runtime, &collected), YL_RUNTIME_OK);
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(collected, 2u);
  const std::string prefix = "[qarvi-runtime:" + std::to_string(yl_runtime_id(runtime)) + "] untrack object=";
  const std::string tail = " kind=1 bytes=" + std::to_string(sizeof(YLArrayBody)) + " refs=1\n";
  EXPECT_EQ(trace, prefix + std::to_string(b_id) + tail + prefix + std::to_string(a_id) + tail);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

// Every allocation a collection makes (its region of nodes, each mark-stack growth) fails in turn: the
// collection then answers OUT_OF_MEMORY, frees nothing, leaves every node as it was and asks again.
TEST(CollectorExhaustionTest, FailedAllocationsRollBackCompletely) {
  CountingAllocator counting;
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  config.allocator = counting.table();
  config.collection_threshold = 0;
  YLRuntime* runtime = yl_runtime_create(&config, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);

  // 300 held nodes make the mark stack grow past 64, 128 and 256; 100 more are garbage. A count of the
  // held array that falls puts it in the collection's region.
  YLValue held = yl_value_array();
  for (int i = 0; i < 299; ++i) ASSERT_TRUE(yl_array_append(&held, yl_value_array()));
  YLValue borrowed = yl_value_copy(held);
  yl_value_release(&borrowed);
  long_ring_with_leaves();
  const uint64_t live = stats_of(runtime).live_values;
  ASSERT_EQ(live, 300u + 199u);

  bool succeeded = false;
  int failures = 0;
  for (int allowed = 0; !succeeded; ++allowed) {
    SCOPED_TRACE(allowed);
    ASSERT_LT(allowed, 16) << "collection never succeeded";
    const YLRuntimeStats before = stats_of(runtime);
    counting.succeed_before_failing = allowed;
    counting.fail = false;
    uint64_t collected = 7;
    const YLRuntimeStatus status = yl_runtime_collect_cycles(runtime, &collected);
    counting.succeed_before_failing = -1;
    counting.fail = false;
    const YLRuntimeStats after = stats_of(runtime);
    EXPECT_EQ(after.collections, before.collections + 1);
    if (status == YL_RUNTIME_OUT_OF_MEMORY) {
      EXPECT_EQ(collected, 0u);
      EXPECT_EQ(after.live_values, live);
      EXPECT_EQ(after.nodes_collected, 0u);
      EXPECT_TRUE(yl_runtime_collection_requested(runtime));
      EXPECT_EQ(held.as.body->node.flags & kPublicNodeFlags, 0u);
      EXPECT_EQ(refs(held), 1u);
      ++failures;
      continue;
    }
    ASSERT_EQ(status, YL_RUNTIME_OK);
    // The region's storage is kept between attempts, so each attempt gets one growth further.
    EXPECT_GE(failures, 4) << "the region's growths and the mark stack's";
    EXPECT_EQ(collected, 199u);
    EXPECT_EQ(after.live_values, 300u);
    EXPECT_FALSE(yl_runtime_collection_requested(runtime));
    succeeded = true;
  }
  yl_value_release(&held);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  EXPECT_EQ(counting.live_blocks, 0);
}

// ---- Thread rules ------------------------------------------------------------------------------------

template <typename Work>
auto on_other_thread(Work work) {
  return std::async(std::launch::async, work).get();
}

// When the buffer of candidate roots cannot grow, the next collection looks at every tracked node, so
// garbage whose candidate was lost is still found; later collections use candidates again.
TEST(CollectorExhaustionTest, ALostCandidateMakesTheNextCollectionScanEverything) {
  CountingAllocator counting;
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  config.allocator = counting.table();
  config.collection_threshold = 0;
  YLRuntime* runtime = yl_runtime_create(&config, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);

  YLValue array = yl_value_array();
  ASSERT_TRUE(yl_array_append(&array, yl_value_copy(array)));
  counting.fail = true;  // the first candidate finds no buffer to go into
  yl_value_release(&array);
  counting.fail = false;
  uint64_t collected = 0;
  EXPECT_EQ(yl_runtime_collect_cycles(runtime, &collected), YL_RUNTIME_OK);
  EXPECT_EQ(collected, 1u);
  maps_holding_each_other();
  EXPECT_EQ(yl_runtime_collect_cycles(runtime, &collected), YL_RUNTIME_OK);
  EXPECT_EQ(collected, 3u);

  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  EXPECT_EQ(counting.live_blocks, 0);
}

TEST(CollectorThreadTest, OnlyTheOwnerCollectsAndOnlyWhileNoOtherThreadIsInside) {
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  config.flags &= ~YL_RUNTIME_FLAG_OWNER_THREAD_ONLY;
  YLRuntime* runtime = yl_runtime_create(&config, nullptr);
  EXPECT_EQ(on_other_thread([&] { return yl_runtime_collect_cycles(runtime, nullptr); }),
            YL_RUNTIME_WRONG_THREAD);

  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  std::promise<void> entered;
  std::promise<void> done;
  std::future<void> done_future = done.get_future();
  std::thread other([&] {
    EXPECT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
    YLValue array = yl_value_array();
    EXPECT_TRUE(yl_array_append(&array, yl_value_copy(array)));
    yl_value_release(&array);
    yl_runtime_request_collection(runtime);
    entered.set_value();
    done_future.wait();
    // Leaving on a thread other than the owner runs nothing: the request stays for the owner.
    EXPECT_EQ(yl_execution_context_leave(context), YL_RUNTIME_OK);
  });
  entered.get_future().wait();
  uint64_t collected = 5;
  EXPECT_EQ(yl_runtime_collect_cycles(runtime, &collected), YL_RUNTIME_BUSY);
  EXPECT_EQ(collected, 0u);
  EXPECT_EQ(stats_of(runtime).collections, 0u);
  done.set_value();
  other.join();
  EXPECT_TRUE(yl_runtime_collection_requested(runtime));
  EXPECT_EQ(stats_of(runtime).live_values, 1u);
  yl_runtime_maybe_collect(runtime);
  EXPECT_EQ(stats_of(runtime).live_values, 0u);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

}  // namespace
