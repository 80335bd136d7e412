// The cycle collector: cycles of every container kind, survivors, counters, thread rules, the idle
// collection when a runtime's last enter is left, and the rollback when memory runs out.
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/collector.h"
#include "runtime/runtime.h"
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

// Every allocation a collection makes (the snapshot, each mark-stack growth) fails in turn: the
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

  // 300 held nodes make the mark stack grow past 64, 128 and 256; 100 more are garbage.
  YLValue held = yl_value_array();
  for (int i = 0; i < 299; ++i) ASSERT_TRUE(yl_array_append(&held, yl_value_array()));
  long_ring_with_leaves();
  const uint64_t live = stats_of(runtime).live_values;
  ASSERT_EQ(live, 300u + 199u);

  bool succeeded = false;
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
      EXPECT_EQ(held.as.body->node.flags, 0u);
      EXPECT_EQ(held.as.body->node.scratch_count, 0u);
      EXPECT_EQ(refs(held), 1u);
      continue;
    }
    ASSERT_EQ(status, YL_RUNTIME_OK);
    EXPECT_EQ(allowed, 5) << "the snapshot and four mark-stack growths (64, 128, 256, 512)";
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
