// Native resources (creation rules, affinity, close and finalizers), strong handles and weak references,
// and how the cycle collector treats them.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/collector.h"
#include "runtime/decimal.h"
#include "runtime/native_resource.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "support/runtime_fixture.h"

using qarvi_test::EnteredRuntime;
using qarvi_test::stats_of;

namespace {

// Its address travels as the descriptor's user_data, so it has to outlive each resource made with
// it. The count runs on across resources that share one object, which is why a test that reuses a
// descriptor expects 2 in the end.
struct Finalized {
  int calls = 0;
  void* last_payload = nullptr;
};

// Gets its Finalized back from the user_data that descriptor() stored. It only records the call
// and frees nothing, because the payloads are locals of the tests.
void count_finalizer(void* payload, void* user_data) {
  auto* finalized = static_cast<Finalized*>(user_data);
  ++finalized->calls;
  finalized->last_payload = payload;
}

// Builds a descriptor that creation accepts as long as the affinity is valid. Without a Finalized
// there is no finalizer at all, so such tests check only access and lifetime. Fields not named
// here stay zero through the empty braces.
YLNativeResourceDescriptor descriptor(void* payload, Finalized* finalized, uint32_t affinity = 0) {
  YLNativeResourceDescriptor d{};
  // Creation checks this size: the same descriptor with 40 in this field is refused as an invalid
  // argument.
  d.struct_size = sizeof d;
  d.type_name = "qarvi.test";
  d.payload = payload;
  d.finalizer = finalized != nullptr ? count_finalizer : nullptr;
  d.user_data = finalized;
  d.affinity = affinity;
  return d;
}

// The async policy forces a real second thread, and get() blocks until it is done. The caller
// therefore never runs alongside the work, and lambdas may capture its locals by reference.
template <typename Work>
auto on_other_thread(Work work) {
  return std::async(std::launch::async, work).get();
}

using NativeResourceTest = EnteredRuntime;

// Each refusal has to give a null value as well as a status, and the counters at the end show that
// no half-made resource stayed behind.
TEST_F(NativeResourceTest, MalformedDescriptorsMakeNothing) {
  int payload = 0;
  struct Case {
    const char* name;
    YLNativeResourceDescriptor d;
  };
  // All but the first case start as valid descriptors and are spoiled one field at a time below,
  // so each refusal has a single cause.
  std::vector<Case> cases = {{"affinity 3", descriptor(&payload, nullptr, 3)},
                             {"struct_size 40", descriptor(&payload, nullptr)},
                             {"no type name", descriptor(&payload, nullptr)}};
  cases[1].d.struct_size = 40;
  cases[2].d.type_name = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as OK so that the expected error can only have been written by the call.
    YLRuntimeStatus status = YL_RUNTIME_OK;
    YLValue value = yl_native_resource_create(context_, &c.d, &status);
    EXPECT_EQ(status, YL_RUNTIME_INVALID_ARGUMENT);
    EXPECT_EQ(value.kind, YL_VALUE_NULL);
  }
  YLNativeResourceDescriptor good = descriptor(&payload, nullptr);
  YLRuntimeStatus status = YL_RUNTIME_OK;
  EXPECT_EQ(yl_native_resource_create(nullptr, &good, &status).kind, YL_VALUE_NULL);
  EXPECT_EQ(status, YL_RUNTIME_INVALID_ARGUMENT);
  // The status pointer may be null too; the null value is then the only sign of failure.
  EXPECT_EQ(yl_native_resource_create(context_, nullptr, nullptr).kind, YL_VALUE_NULL);

  // This context belongs to the right runtime but was never entered, which is enough for a refusal
  // even though context_ is current on this thread.
  YLExecutionContext* idle = yl_execution_context_create(runtime_, nullptr);
  EXPECT_EQ(yl_native_resource_create(idle, &good, &status).kind, YL_VALUE_NULL);
  EXPECT_EQ(status, YL_RUNTIME_WRONG_THREAD);
  yl_execution_context_destroy(idle);

  context_->inside_module_hook = true;  // as while a native module's init hook runs
  EXPECT_EQ(yl_native_resource_create(context_, &good, &status).kind, YL_VALUE_NULL);
  EXPECT_EQ(status, YL_RUNTIME_BUSY);
  context_->inside_module_hook = false;

  const YLRuntimeStats stats = stats_of(runtime_);
  EXPECT_EQ(stats.live_native_resources, 0u);
  EXPECT_EQ(stats.live_values, 0u);
}

// Follows one resource through two closes and a release, then a second one through a release
// alone. finalized.calls and finalizers_run must agree throughout: 1 after both closes, still 1
// after the release, 2 after the second resource.
TEST_F(NativeResourceTest, CloseRunsTheFinalizerExactlyOnce) {
  int payload = 7;
  Finalized finalized;
  YLNativeResourceDescriptor d = descriptor(&payload, &finalized);
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  YLValue resource = yl_native_resource_create(context_, &d, &status);
  ASSERT_EQ(status, YL_RUNTIME_OK);
  ASSERT_EQ(resource.kind, YL_VALUE_NATIVE_RESOURCE);
  EXPECT_STREQ(yl_native_resource_type_name(&resource), "qarvi.test");
  EXPECT_EQ(yl_native_resource_payload(&resource), &payload);
  EXPECT_FALSE(yl_native_resource_is_closed(&resource));
  EXPECT_EQ(stats_of(runtime_).live_native_resources, 1u);

  // Closing is idempotent: the repeated call also answers OK but does not reach the finalizer.
  EXPECT_EQ(yl_native_resource_close(context_, &resource), YL_RUNTIME_OK);
  EXPECT_EQ(yl_native_resource_close(context_, &resource), YL_RUNTIME_OK);
  EXPECT_EQ(finalized.calls, 1);
  EXPECT_EQ(finalized.last_payload, &payload);
  EXPECT_TRUE(yl_native_resource_is_closed(&resource));
  EXPECT_EQ(yl_native_resource_payload(&resource), nullptr);
  EXPECT_STREQ(yl_native_resource_type_name(&resource), "qarvi.test");  // kept until the body goes
  // The text is handed to the caller, who gives it back through yl_value_string_free.
  char* text = yl_value_to_string(&resource);
  EXPECT_NE(std::string(text).find(":closed>"), std::string::npos) << text;
  yl_value_string_free(text);
  EXPECT_EQ(stats_of(runtime_).finalizers_run, 1u);
  yl_value_release(&resource);  // a closed resource does not finalize again
  EXPECT_EQ(finalized.calls, 1);
  EXPECT_EQ(stats_of(runtime_).live_native_resources, 0u);

  // The descriptor can be used again after the first resource has gone. It still points at the
  // same Finalized, so the next finalizer call makes the count 2.
  YLValue open = yl_native_resource_create(context_, &d, nullptr);
  yl_value_release(&open);  // the last reference of an open resource closes it
  EXPECT_EQ(finalized.calls, 2);
  EXPECT_EQ(stats_of(runtime_).finalizers_run, 2u);

  // Values that are not resources get harmless answers from the getters: closed, no type name, no
  // payload. Only close reports the wrong kind as an error.
  YLValue integer = yl_value_integer(1);
  YLValue string = yl_value_string("s");
  EXPECT_TRUE(yl_native_resource_is_closed(&integer));
  EXPECT_EQ(yl_native_resource_type_name(&string), nullptr);
  EXPECT_EQ(yl_native_resource_payload(&string), nullptr);
  EXPECT_EQ(yl_native_resource_close(context_, &string), YL_RUNTIME_INVALID_ARGUMENT);
  yl_value_release(&string);
}

// The payload getter takes no context, so its answer depends on which runtime is current on the
// calling thread. Entering a second runtime hides the payload and leaving it brings the payload
// back.
TEST_F(NativeResourceTest, PayloadOnlyInItsOwnRuntime) {
  int payload = 1;
  YLNativeResourceDescriptor d = descriptor(&payload, nullptr);
  YLValue resource = yl_native_resource_create(context_, &d, nullptr);
  YLRuntime* other = yl_runtime_create(nullptr, nullptr);
  YLExecutionContext* other_context = yl_execution_context_create(other, nullptr);
  // Entered on top of context_, which stays entered but is no longer the current one until the
  // matching leave.
  ASSERT_EQ(yl_execution_context_enter(other_context), YL_RUNTIME_OK);
  EXPECT_EQ(yl_native_resource_payload(&resource), nullptr);
  // Two different refusals: here the context is current but the resource belongs to another
  // runtime; in the next call the runtime matches but the context is not current.
  EXPECT_EQ(yl_native_resource_close(other_context, &resource), YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_native_resource_close(context_, &resource), YL_RUNTIME_WRONG_THREAD);  // not current
  ASSERT_EQ(yl_execution_context_leave(other_context), YL_RUNTIME_OK);
  yl_execution_context_destroy(other_context);
  EXPECT_EQ(yl_runtime_destroy(other), YL_RUNTIME_OK);
  // The same pointer as before also shows that neither refused close had closed the resource.
  EXPECT_EQ(yl_native_resource_payload(&resource), &payload);
  yl_value_release(&resource);
}

// The array holds the resource and itself. Releasing the test's reference leaves the
// self-reference, so counting alone cannot free it and the resource stays open until a collection.
TEST_F(NativeResourceTest, CollectedCycleFinalizesItsResourceOnce) {
  Finalized finalized;
  int payload = 3;
  YLNativeResourceDescriptor d = descriptor(&payload, &finalized);
  YLValue array = yl_value_array();
  // The append takes over the reference passed in. The test keeps none of its own, so the resource
  // lives exactly as long as the array.
  ASSERT_TRUE(yl_array_append(&array, yl_native_resource_create(context_, &d, nullptr)));
  ASSERT_TRUE(yl_array_append(&array, yl_value_copy(array)));
  // Made while the test still holds the array, since the array value may not be used after its
  // release.
  YLWeakReference* weak = yl_weak_reference_create(runtime_, &array, nullptr);
  yl_value_release(&array);
  EXPECT_TRUE(yl_weak_reference_is_alive(weak));
  uint64_t collected = 0;
  ASSERT_EQ(yl_runtime_collect_cycles(runtime_, &collected), YL_RUNTIME_OK);
  // Two bodies: the array and the resource it held.
  EXPECT_EQ(collected, 2u);
  EXPECT_EQ(finalized.calls, 1);
  EXPECT_EQ(finalized.last_payload, &payload);
  EXPECT_FALSE(yl_weak_reference_is_alive(weak));
  EXPECT_EQ(yl_weak_reference_lock(weak).kind, YL_VALUE_NULL);
  const YLRuntimeStats stats = stats_of(runtime_);
  EXPECT_EQ(stats.finalizers_run, 1u);
  EXPECT_EQ(stats.live_native_resources, 0u);
  // The weak reference is an object of its own that outlives its target and still has to be
  // released.
  EXPECT_EQ(stats.live_weak_references, 1u);
  yl_weak_reference_release(weak);
  EXPECT_EQ(stats_of(runtime_).live_weak_references, 0u);
}

// A finalizer run while the collector frees its resource releases the last outside reference of a
// structure that survived marking; the collector must not touch it afterwards (ASan checks).
struct DroppingFinalizer {
  // The only reference to the map from outside; the finalizer gives it up, not the test.
  YLValue survivor;
  YLRuntime* runtime;
  // Starts as OK, so BUSY afterwards proves that the nested call was made and refused.
  YLRuntimeStatus nested_collection = YL_RUNTIME_OK;
  int calls = 0;
};

// First asks for a collection inside the running one, which must be refused, then drops the map.
// That frees the map, its arrays and their strings by reference counting in the middle of the
// sweep. It may run only once, as it releases the survivor each time.
void drop_survivor(void*, void* user_data) {
  auto* state = static_cast<DroppingFinalizer*>(user_data);
  ++state->calls;
  state->nested_collection = yl_runtime_collect_cycles(state->runtime, nullptr);
  yl_value_release(&state->survivor);
}

TEST_F(NativeResourceTest, FinalizerMayFreeSurvivorsDuringTheSweep) {
  DroppingFinalizer state{yl_value_map(), runtime_};
  // Gives the survivor many nested bodies, so that its release frees a whole structure and not
  // just one body. The map takes over each inner array, which is why none is released here.
  for (int i = 0; i < 50; ++i) {
    YLValue inner = yl_value_array();
    ASSERT_TRUE(yl_array_append(&inner, yl_value_string("leaf")));
    ASSERT_TRUE(yl_map_set(&state.survivor, yl_value_integer(i), inner));
  }
  // Filled by hand because descriptor() can only install count_finalizer. The payload stays null,
  // and drop_survivor ignores it.
  YLNativeResourceDescriptor d{};
  d.struct_size = sizeof d;
  d.type_name = "qarvi.test";
  d.finalizer = drop_survivor;
  d.user_data = &state;
  for (int round = 0; round < 2; ++round) {  // garbage made before and after the survivor
    YLValue garbage = yl_value_array();
    ASSERT_TRUE(yl_array_append(&garbage, yl_value_copy(garbage)));
    if (round == 1) {
      ASSERT_TRUE(yl_array_append(&garbage, yl_native_resource_create(context_, &d, nullptr)));
    }
    yl_value_release(&garbage);
  }
  uint64_t collected = 0;
  ASSERT_EQ(yl_runtime_collect_cycles(runtime_, &collected), YL_RUNTIME_OK);
  // The two self-holding arrays and the one resource. The map and its contents, freed by the
  // finalizer's release, are not part of this count.
  EXPECT_EQ(collected, 3u);
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.nested_collection, YL_RUNTIME_BUSY);
  // Shows that the survivor went as well, although the collector did not count it.
  EXPECT_EQ(live_values(), 0u);
}

// An array that holds itself would be garbage once the test lets go, so only the handle can
// explain why the first collection spares it. After the handle is released, the next collection
// takes it.
TEST_F(NativeResourceTest, StrongHandlesHoldAndRootTheirValues) {
  YLValue cycle = yl_value_array();
  ASSERT_TRUE(yl_array_append(&cycle, yl_value_copy(cycle)));
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  YLStrongHandle* handle = yl_strong_handle_create(runtime_, &cycle, &status);
  ASSERT_EQ(status, YL_RUNTIME_OK);
  yl_value_release(&cycle);
  // Starts at 1 so that the 0 below must come from the collection.
  uint64_t collected = 1;
  ASSERT_EQ(yl_runtime_collect_cycles(runtime_, &collected), YL_RUNTIME_OK);
  EXPECT_EQ(collected, 0u);
  // The handle gives out a reference of its own, which must be released before the last
  // collection; otherwise the array would still be held from outside and not be collected.
  YLValue again = yl_strong_handle_get(handle);
  EXPECT_EQ(yl_array_count(&again), 1u);
  yl_value_release(&again);
  EXPECT_EQ(stats_of(runtime_).live_strong_handles, 1u);
  yl_strong_handle_release(handle);
  EXPECT_EQ(stats_of(runtime_).live_strong_handles, 0u);
  ASSERT_EQ(yl_runtime_collect_cycles(runtime_, &collected), YL_RUNTIME_OK);
  EXPECT_EQ(collected, 1u);

  // Null and integer values work in handles too, and no runtime has to be named for them.
  for (YLValue immediate : {yl_value_null(), yl_value_integer(42)}) {
    YLStrongHandle* h = yl_strong_handle_create(nullptr, &immediate, &status);
    ASSERT_EQ(status, YL_RUNTIME_OK);
    YLValue got = yl_strong_handle_get(h);
    EXPECT_TRUE(yl_value_equal(&got, &immediate));
    yl_strong_handle_release(h);
  }
  // A missing value is an error, while a null handle is tolerated: reading it gives a null value
  // and releasing it is allowed.
  EXPECT_EQ(yl_strong_handle_create(runtime_, nullptr, &status), nullptr);
  EXPECT_EQ(status, YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_strong_handle_get(nullptr).kind, YL_VALUE_NULL);
  yl_strong_handle_release(nullptr);
}

TEST_F(NativeResourceTest, WeakReferencesReadDeadOnceTheTargetGoes) {
  YLRuntimeStatus status = YL_RUNTIME_OK;
  // An integer cannot be the target of a weak reference, and it is refused just as a missing value
  // is.
  YLValue integer = yl_value_integer(1);
  EXPECT_EQ(yl_weak_reference_create(runtime_, &integer, &status), nullptr);
  EXPECT_EQ(status, YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_weak_reference_create(runtime_, nullptr, &status), nullptr);

  YLRuntime* other = yl_runtime_create(nullptr, nullptr);
  YLValue foreign = yl_value_string("here");  // in this test's runtime, not in `other`
  EXPECT_EQ(yl_weak_reference_create(other, &foreign, &status), nullptr);
  EXPECT_EQ(status, YL_RUNTIME_INVALID_ARGUMENT);
  yl_value_release(&foreign);
  // Destroying succeeds, so the refused weak reference left nothing behind in this runtime.
  EXPECT_EQ(yl_runtime_destroy(other), YL_RUNTIME_OK);

  YLValue array = yl_value_array();
  YLWeakReference* first = yl_weak_reference_create(nullptr, &array, &status);
  ASSERT_EQ(status, YL_RUNTIME_OK);
  YLWeakReference* second = yl_weak_reference_create(runtime_, &array, nullptr);
  EXPECT_EQ(array.as.body->node.ref_count, 1u);  // weak references add nothing
  // Retaining returns the same pointer and raises the weak reference's own count from 1 to 2. The
  // array's ref_count is a separate count.
  EXPECT_EQ(yl_weak_reference_retain(first), first);
  yl_weak_reference_release(first);  // still one count left
  // Locking gives a strong reference to the same body, not a copy. It has to be released, or the
  // array would survive the release further down.
  YLValue locked = yl_weak_reference_lock(first);
  EXPECT_EQ(locked.kind, YL_VALUE_ARRAY);
  EXPECT_EQ(locked.as.body, array.as.body);
  yl_value_release(&locked);
  yl_weak_reference_release(second);  // unlinks from the middle of the target's list
  // Counts weak reference objects, not the counts on them: `first` was retained and released once
  // but is still one.
  EXPECT_EQ(stats_of(runtime_).live_weak_references, 1u);
  yl_value_release(&array);
  EXPECT_FALSE(yl_weak_reference_is_alive(first));
  EXPECT_EQ(yl_weak_reference_lock(first).kind, YL_VALUE_NULL);
  yl_weak_reference_release(first);
  EXPECT_EQ(stats_of(runtime_).live_weak_references, 0u);
  EXPECT_FALSE(yl_weak_reference_is_alive(nullptr));
}

// Bodies without children (texts, DECIMAL, ERROR, resources) and containers go by different release
// paths; a weak reference to any of them reads dead once the body is gone, and one that never had a weak
// reference is released without one being touched.
TEST_F(NativeResourceTest, WeakReferencesDieWithEveryKindOfBody) {
  Finalized finalized;
  // The same address serves as payload and user_data, since the finalizer only stores the payload
  // pointer.
  const YLNativeResourceDescriptor resource = descriptor(&finalized, &finalized);
  // Builds a fresh value of the asked kind. Kinds without a case fall through to a map, so one
  // added to kBodies alone is caught by the kind check in the loop.
  const auto make = [&](YLValueKind kind) {
    switch (kind) {
      case YL_VALUE_STRING:
        return yl_value_string("target");
      case YL_VALUE_DATE:
        return yl_value_date("2024-02-29");
      case YL_VALUE_DECIMAL:
        return yl_value_decimal("12.5", nullptr);
      case YL_VALUE_ERROR:
        return yl_value_error("E1", "broken", YLSourceLocation{});
      case YL_VALUE_NATIVE_RESOURCE:
        return yl_native_resource_create(context_, &resource, nullptr);
      case YL_VALUE_ARRAY:
        return yl_value_array();
      default:
        return yl_value_map();
    }
  };
  const YLValueKind kBodies[] = {YL_VALUE_STRING,          YL_VALUE_DATE,  YL_VALUE_DECIMAL, YL_VALUE_ERROR,
                                 YL_VALUE_NATIVE_RESOURCE, YL_VALUE_ARRAY, YL_VALUE_MAP};
  for (YLValueKind kind : kBodies) {
    SCOPED_TRACE(yl_value_kind_name(kind));
    YLValue target = make(kind);
    YLValue bystander = make(kind);
    ASSERT_EQ(target.kind, kind);
    YLWeakReference* weak = yl_weak_reference_create(runtime_, &target, nullptr);
    ASSERT_NE(weak, nullptr);
    // Freeing a second body of the same kind must leave the weak reference to the target alive.
    yl_value_release(&bystander);  // no weak reference: nothing to detach
    EXPECT_TRUE(yl_weak_reference_is_alive(weak));
    yl_value_release(&target);
    EXPECT_FALSE(yl_weak_reference_is_alive(weak));
    EXPECT_EQ(yl_weak_reference_lock(weak).kind, YL_VALUE_NULL);
    yl_weak_reference_release(weak);
  }
  // One round makes resources, a target and a bystander, and each finalizes once when released
  // without a close.
  EXPECT_EQ(finalized.calls, 2);
  EXPECT_EQ(stats_of(runtime_).live_weak_references, 0u);
  EXPECT_EQ(stats_of(runtime_).live_values, 0u);
}

// Uses no fixture because it destroys the runtime itself. The handle holds a plain integer, so it
// is the handle and not a live value that makes destroy answer BUSY. The refusal leaves the
// runtime intact, and a second destroy succeeds.
TEST(NativeResourceDestroyTest, HandlesAndWeakReferencesKeepTheRuntime) {
  YLRuntime* runtime = yl_runtime_create(nullptr, nullptr);
  YLValue integer = yl_value_integer(5);
  YLStrongHandle* handle = yl_strong_handle_create(runtime, &integer, nullptr);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_BUSY);
  yl_strong_handle_release(handle);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

// ---- Threads -------------------------------------------------------------------------------------------

// A runtime that other threads may enter, created on the test thread (its owner).
class NativeResourceThreadTest : public ::testing::Test {
 protected:
  // The defaults are filled in first and a single flag is cleared, so the other settings stay as
  // they were. The context is created but not entered: each test chooses which thread enters it.
  void SetUp() override {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    config.flags &= ~YL_RUNTIME_FLAG_OWNER_THREAD_ONLY;
    runtime_ = yl_runtime_create(&config, nullptr);
    context_ = yl_execution_context_create(runtime_, nullptr);
  }
  // The context goes before its runtime, and the statistics are read while the runtime still
  // exists. A test must have left the context and released its values by now.
  void TearDown() override {
    yl_execution_context_destroy(context_);
    EXPECT_EQ(stats_of(runtime_).live_values, 0u);
    EXPECT_EQ(yl_runtime_destroy(runtime_), YL_RUNTIME_OK);
  }
  YLRuntime* runtime_ = nullptr;
  YLExecutionContext* context_ = nullptr;
};

TEST_F(NativeResourceThreadTest, AffinityDecidesWhoCreatesAndReaches) {
  int payload = 9;
  // On another thread that enters the runtime: affinity 1 cannot be created there, 0 and 2 can; the
  // owner-thread payload is not handed out there.
  on_other_thread([&] {
    // Checks inside these lambdas use EXPECT, because a failing ASSERT returns without a value and
    // the lambda returns an int.
    EXPECT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
    YLRuntimeStatus status = YL_RUNTIME_OK;
    YLNativeResourceDescriptor creating = descriptor(&payload, nullptr, YL_NATIVE_AFFINITY_CREATING_THREAD);
    EXPECT_EQ(yl_native_resource_create(context_, &creating, &status).kind, YL_VALUE_NULL);
    EXPECT_EQ(status, YL_RUNTIME_WRONG_THREAD);
    // With affinity 0 this thread may read the payload and close. With the owner-thread affinity
    // creation works, yet both are refused, as the test thread owns the runtime.
    for (uint32_t affinity : {YL_NATIVE_AFFINITY_ANY_THREAD, YL_NATIVE_AFFINITY_OWNER_THREAD}) {
      YLNativeResourceDescriptor d = descriptor(&payload, nullptr, affinity);
      YLValue resource = yl_native_resource_create(context_, &d, &status);
      EXPECT_EQ(status, YL_RUNTIME_OK);
      EXPECT_EQ(yl_native_resource_payload(&resource), affinity == 0 ? &payload : nullptr);
      EXPECT_EQ(yl_native_resource_close(context_, &resource),
                affinity == 0 ? YL_RUNTIME_OK : YL_RUNTIME_WRONG_THREAD);
      // Release is allowed even where close was refused; TearDown checks that no value is left.
      yl_value_release(&resource);
    }
    EXPECT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
    return 0;
  });

  // Made by the owner with affinity 1: only the owner (its creator) reaches it.
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
  YLNativeResourceDescriptor creating = descriptor(&payload, nullptr, YL_NATIVE_AFFINITY_CREATING_THREAD);
  YLValue resource = yl_native_resource_create(context_, &creating, nullptr);
  EXPECT_EQ(yl_native_resource_payload(&resource), &payload);
  // Another thread cannot use the owner's entered context.
  EXPECT_EQ(on_other_thread([&] { return yl_native_resource_close(context_, &resource); }),
            YL_RUNTIME_WRONG_THREAD);
  // This thread has not entered the runtime, so it gets no payload.
  EXPECT_EQ(on_other_thread([&] { return yl_native_resource_payload(&resource); }), nullptr);
  // Left here so that the other thread can enter the same context. The refusals that follow then
  // come from the affinity and not from a context that is not current.
  ASSERT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
  on_other_thread([&] {
    EXPECT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
    EXPECT_EQ(yl_native_resource_payload(&resource), nullptr);
    EXPECT_EQ(yl_native_resource_close(context_, &resource), YL_RUNTIME_WRONG_THREAD);
    EXPECT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
    return 0;
  });
  // Entered again so that the resource is released on the thread that created it.
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
  yl_value_release(&resource);
  ASSERT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
}

// While the collection that runs at the last leave is going, the runtime still counts as entered: a
// thread that tries to enter meanwhile gets BUSY.
struct EnterAttempt {
  YLRuntime* runtime;
  // Starts as OK, the answer that would make the test fail, so BUSY must come from the attempt
  // itself.
  YLRuntimeStatus answer = YL_RUNTIME_OK;
  // Tells a finalizer that never ran from one whose attempt had an unexpected answer.
  bool ran = false;
};

// Runs as a finalizer and waits for the second thread, so the whole attempt happens while the
// collection is going. Entering must therefore answer at once: if it waited for the runtime to
// become idle, both threads would wait for each other.
void try_enter_from_another_thread(void*, void* user_data) {
  auto* attempt = static_cast<EnterAttempt*>(user_data);
  attempt->ran = true;
  attempt->answer = on_other_thread([runtime = attempt->runtime] {
    // A context of its own, because context_ is in the middle of leaving on the test thread.
    YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
    YLRuntimeStatus status = yl_execution_context_enter(context);
    if (status == YL_RUNTIME_OK) yl_execution_context_leave(context);
    yl_execution_context_destroy(context);
    return status;
  });
}

TEST_F(NativeResourceThreadTest, IdleCollectionKeepsOtherThreadsOut) {
  EnterAttempt attempt{runtime_};
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
  YLNativeResourceDescriptor d{};
  d.struct_size = sizeof d;
  d.type_name = "qarvi.test";
  d.finalizer = try_enter_from_another_thread;
  d.user_data = &attempt;
  // A self-holding array keeps the resource from being finalized at the release below, so that its
  // finalizer runs within the collection.
  YLValue garbage = yl_value_array();
  ASSERT_TRUE(yl_array_append(&garbage, yl_value_copy(garbage)));
  ASSERT_TRUE(yl_array_append(&garbage, yl_native_resource_create(context_, &d, nullptr)));
  yl_value_release(&garbage);
  yl_runtime_request_collection(runtime_);
  // The requested collection is finished before leave returns, so the attempt can be read straight
  // away.
  ASSERT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
  EXPECT_TRUE(attempt.ran);
  EXPECT_EQ(attempt.answer, YL_RUNTIME_BUSY);
  // Afterwards the runtime is idle again.
  EXPECT_EQ(on_other_thread([&] {
              // The same enter that was refused during the collection now works from another
              // thread. It is left again at once so that TearDown can destroy the context.
              YLRuntimeStatus status = yl_execution_context_enter(context_);
              if (status == YL_RUNTIME_OK) yl_execution_context_leave(context_);
              return status;
            }),
            YL_RUNTIME_OK);
}

}  // namespace
