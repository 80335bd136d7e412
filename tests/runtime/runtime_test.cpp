// Runtimes: configuration, allocator, tracking and its trace lines, statistics, execution contexts,
// host actions, and the thread rules of entering, leaving and destroying.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "runtime/value_internal.h"
#include "support/runtime_fixture.h"

using qarvi_test::CountingAllocator;
using qarvi_test::EnteredRuntime;
using qarvi_test::stats_of;

namespace {

// Creates a runtime from `config`, or fails the test.
YLRuntime* make_runtime(const YLRuntimeConfig* config) {
  // The status starts at an error code, so a create call that never wrote it would fail the check
  // below. The check is EXPECT because the function has to return a value; a null runtime still
  // reaches the caller, which needs its own ASSERT before using it.
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  YLRuntime* runtime = yl_runtime_create(config, &status);
  EXPECT_EQ(status, YL_RUNTIME_OK);
  return runtime;
}

// Runs `work` on a new thread and returns its answer.
template <typename Work>
auto on_other_thread(Work work) {
  // The async policy is what guarantees a second thread. With the default policy the work could be
  // deferred and run on the calling thread inside get(), and the wrong-thread checks would then
  // test the owner. get() also blocks until the work is finished, so lambdas may capture the
  // caller's locals by reference.
  auto task = std::async(std::launch::async, work);
  return task.get();
}

// The table order is the numeric value of each status code, so inserting or reordering a status
// breaks this loop. Code 10 is the first one past the end and must still yield a readable name.
TEST(RuntimeStatusTest, NamesAndAbi) {
  const char* names[] = {"OK",   "INVALID_ARGUMENT", "OUT_OF_MEMORY",  "ABI_MISMATCH", "WRONG_THREAD",
                         "BUSY", "NOT_FOUND",        "ALREADY_EXISTS", "NATIVE_ERROR", "INTERNAL_ERROR"};
  for (uint32_t s = 0; s < 10; ++s) EXPECT_STREQ(yl_runtime_status_name(s), names[s]);
  EXPECT_STREQ(yl_runtime_status_name(10), "UNKNOWN_STATUS");
  // The version packs the major number in the upper 16 bits and the minor in the lower 16, so
  // 0x00010002 is 1.2. A request is compatible when its major is equal and its minor is not newer:
  // 1.0 and 1.2 pass, while 1.3, 2.0 and 0.2 are refused.
  EXPECT_EQ(yl_runtime_abi_version(), 0x00010002u);
  EXPECT_TRUE(yl_runtime_abi_is_compatible(0x00010000u));
  EXPECT_TRUE(yl_runtime_abi_is_compatible(0x00010002u));
  EXPECT_FALSE(yl_runtime_abi_is_compatible(0x00010003u));
  EXPECT_FALSE(yl_runtime_abi_is_compatible(0x00020000u));
  EXPECT_FALSE(yl_runtime_abi_is_compatible(0x00000002u));
}

TEST(RuntimeConfigTest, DefaultsAndRefusals) {
  YLRuntimeConfig config;
  // Filling the record with a non-zero pattern first means that a checked field which init forgot
  // to write would show up as garbage instead of passing as an accidental zero.
  std::memset(&config, 0xAB, sizeof config);
  yl_runtime_config_init(&config);
  // The literal sizes pin the binary layout of the public records. Adding, removing or widening a
  // field changes them and so has to be a deliberate change here too.
  EXPECT_EQ(config.struct_size, 72u);
  EXPECT_EQ(config.abi_version, 0x00010002u);
  EXPECT_EQ(config.flags, 3u);
  EXPECT_EQ(config.collection_threshold, 4096u);
  EXPECT_EQ(config.allocator.struct_size, 48u);
  EXPECT_NE(config.allocator.allocate, nullptr);
  // There is nothing to compare here: the test is that a null record is accepted and the call
  // returns.
  yl_runtime_config_init(nullptr);

  // Each case starts from a fresh default configuration and changes one aspect of it, so the
  // status can only come from that change. The lambdas capture nothing, which lets them convert to
  // plain function pointers.
  struct Case {
    const char* name;
    void (*change)(YLRuntimeConfig&);
    YLRuntimeStatus status;
  };
  const Case cases[] = {
      {"struct_size 64", [](YLRuntimeConfig& c) { c.struct_size = 64; }, YL_RUNTIME_INVALID_ARGUMENT},
      {"ABI 2.0", [](YLRuntimeConfig& c) { c.abi_version = 0x00020000u; }, YL_RUNTIME_ABI_MISMATCH},
      {"ABI 1.3", [](YLRuntimeConfig& c) { c.abi_version = 0x00010003u; }, YL_RUNTIME_ABI_MISMATCH},
      {"ABI 1.0", [](YLRuntimeConfig& c) { c.abi_version = 0x00010000u; }, YL_RUNTIME_OK},
      {"three allocator functions", [](YLRuntimeConfig& c) { c.allocator.free = nullptr; },
       YL_RUNTIME_INVALID_ARGUMENT},
      {"allocator struct_size 40", [](YLRuntimeConfig& c) { c.allocator.struct_size = 40; },
       YL_RUNTIME_INVALID_ARGUMENT},
      {"no allocator functions, any size",
       [](YLRuntimeConfig& c) {
         // Clearing the whole table means that no custom allocator is wanted, and then its
         // struct_size is not looked at, so even 3 passes. A table with only one function missing
         // is refused instead, as the case with a null free shows.
         c.allocator = YLRuntimeAllocator{};
         c.allocator.struct_size = 3;
       },
       YL_RUNTIME_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YLRuntimeConfig changed;
    yl_runtime_config_init(&changed);
    c.change(changed);
    YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
    YLRuntime* runtime = yl_runtime_create(&changed, &status);
    EXPECT_EQ(status, c.status);
    // A runtime comes back exactly when the status is OK, so a caller may test either one. Only
    // the successful cases have something to destroy.
    EXPECT_EQ(runtime != nullptr, c.status == YL_RUNTIME_OK);
    if (runtime != nullptr) {
      EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
    }
  }
  // Both arguments are optional: a null configuration means the defaults, and a null status
  // pointer means that the reason for a failure is not reported.
  YLRuntime* defaults = yl_runtime_create(nullptr, nullptr);
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(yl_runtime_owner_thread(defaults), yl_platform_current_thread_id());
  EXPECT_FALSE(yl_runtime_is_default(defaults));
  EXPECT_EQ(yl_runtime_destroy(defaults), YL_RUNTIME_OK);
}

TEST(RuntimeAllocatorTest, CustomAllocatorServesEverything) {
  // The counter object backs the allocator table given to the runtime, so it has to stay alive
  // until the runtime is destroyed at the end of the test.
  CountingAllocator counting;
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  config.allocator = counting.table();
  YLRuntime* runtime = make_runtime(&config);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(counting.callocations, 1);  // the runtime record itself

  void* block = yl_runtime_allocate(runtime, 0);
  EXPECT_EQ(counting.last_size, 1u);  // size 0 becomes 1
  // Reallocating to size 0 does not free the block; it asks for 1 byte and returns a block that
  // the caller still owns. That is why one free follows, and why the free count below is 1.
  block = yl_runtime_reallocate(runtime, block, 0);
  EXPECT_EQ(counting.last_size, 1u);
  yl_runtime_free(runtime, block);
  // Freeing null stops before the allocator is called. If it were passed on, the count read next
  // would be 2.
  yl_runtime_free(runtime, nullptr);
  const int frees = counting.frees;
  EXPECT_EQ(frees, 1);

  void* zeroed = yl_runtime_callocate(runtime, 0, 0);
  EXPECT_EQ(counting.last_size, 1u);
  yl_runtime_free(runtime, zeroed);
  const int callocations = counting.callocations;
  // SIZE_MAX / 2 times 3 does not fit in size_t: with 64 bits it would wrap to 2^63 - 3.
  // Multiplying without a check would therefore request far fewer bytes than the caller believes
  // it has.
  EXPECT_EQ(yl_runtime_callocate(runtime, SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(counting.callocations, callocations);  // overflow: the allocator is not called

  char* copy = yl_runtime_strdup(runtime, "text");
  EXPECT_STREQ(copy, "text");
  yl_runtime_free(runtime, copy);
  EXPECT_EQ(yl_runtime_strdup(runtime, nullptr), nullptr);
  // The raw allocation functions report exhaustion by returning null and leave the decision to the
  // caller, unlike the value constructors, which end the process.
  counting.fail = true;
  EXPECT_EQ(yl_runtime_strdup(runtime, "text"), nullptr);
  EXPECT_EQ(yl_runtime_allocate(runtime, 8), nullptr);
  counting.fail = false;

  // Earlier steps have already freed blocks, so the count is taken afresh here and only the
  // difference made by destroy is checked.
  const int before = counting.frees;
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  EXPECT_EQ(counting.frees, before + 1);  // the record goes back through the same allocator
}

TEST(RuntimeAllocatorTest, FailingRecordAllocationIsOutOfMemory) {
  CountingAllocator counting;
  counting.fail = true;
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  config.allocator = counting.table();
  // Starting from OK makes the check meaningful: the out-of-memory status can only be there
  // because the failed create wrote it.
  YLRuntimeStatus status = YL_RUNTIME_OK;
  EXPECT_EQ(yl_runtime_create(&config, &status), nullptr);
  EXPECT_EQ(status, YL_RUNTIME_OUT_OF_MEMORY);
}

// Ownership when the runtime's allocator refuses to grow a container.
class ExhaustedAllocatorTest : public ::testing::Test {
 protected:
  // The context is made and entered while the allocator still works. Entering it makes runtime_
  // the current runtime, which is how value constructors without a runtime argument end up using
  // this allocator.
  void SetUp() override {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    config.allocator = counting_.table();
    runtime_ = make_runtime(&config);
    context_ = yl_execution_context_create(runtime_, nullptr);
    ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
  }
  // The allocator is switched back on first, because a test that stopped at a failed ASSERT may
  // have left it failing. The live count is checked before anything is destroyed so that a leaked
  // value is reported as such, and not merely as a BUSY answer from destroy.
  void TearDown() override {
    counting_.fail = false;
    EXPECT_EQ(stats_of(runtime_).live_values, 0u);
    yl_execution_context_destroy(context_);
    EXPECT_EQ(yl_runtime_destroy(runtime_), YL_RUNTIME_OK);
  }
  uint64_t live() { return stats_of(runtime_).live_values; }

  CountingAllocator counting_;
  YLRuntime* runtime_ = nullptr;
  YLExecutionContext* context_ = nullptr;
};

TEST_F(ExhaustedAllocatorTest, FailedGrowthReleasesTheStoredValues) {
  // All operands are created before the allocator starts failing, since these constructors would
  // end the process on exhaustion instead of returning an error.
  YLValue array = yl_value_array();
  YLValue map = yl_value_map();
  YLValue object = yl_value_object(nullptr);
  YLValue key = yl_value_string("k");
  YLValue value = yl_value_string("v");
  YLValue element = yl_value_string("e");
  YLValue property = yl_value_string("p");
  counting_.fail = true;
  // The container calls take ownership of what they are given even when they return false. Callers
  // must not release the element, key, value or property after a failure, or the same reference
  // would be dropped twice.
  EXPECT_FALSE(yl_array_append(&array, element));
  EXPECT_FALSE(yl_map_set(&map, key, value));
  EXPECT_FALSE(yl_object_define_property(&object, "p", nullptr, property));
  // The output value starts as an integer, so finding null afterwards proves that the failing call
  // overwrote it and did not leave the old content behind.
  YLValue made = yl_value_integer(1);
  EXPECT_FALSE(yl_value_try_string_n(runtime_, "abc", 3, &made));
  EXPECT_EQ(made.kind, YL_VALUE_NULL);
  counting_.fail = false;
  // Seven bodies were made before the failures. The element, key, value and property were released
  // by the failed calls, which leaves 7 - 4 = 3: the array, the map and the object.
  EXPECT_EQ(live(), 3u);
  EXPECT_EQ(yl_array_count(&array), 0u);
  EXPECT_EQ(yl_map_count(&map), 0u);
  // The error itself needs memory, so it is built while the allocator works and only the adding of
  // a frame meets the failure.
  YLValue error = yl_value_error("E", "m", YLSourceLocation{});
  counting_.fail = true;
  yl_runtime_error_add_frame(yl_value_as_error(&error), "f", YLSourceLocation{});
  counting_.fail = false;
  EXPECT_EQ(yl_value_as_error(&error)->frame_count, 0u);  // dropped silently
  for (YLValue* v : {&array, &map, &object, &error}) yl_value_release(v);
}

TEST_F(ExhaustedAllocatorTest, EveryTrackedByteIsFreedThroughTheRuntime) {
  // One array of 100 texts is put under 100 map keys through copies that share its body. Releasing
  // the local handle keeps the array alive; releasing the map drops the remaining 100 references
  // and frees the array with its texts.
  YLValue a = yl_value_array();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(yl_array_append(&a, yl_value_string("x")));
  YLValue m = yl_value_map();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(yl_map_set(&m, yl_value_integer(i), yl_value_copy(a)));
  yl_value_release(&a);
  // The block count that follows also shows that a runtime with a custom allocator hands released
  // node blocks straight back and does not keep them for later nodes.
  yl_value_release(&m);
  // Only the runtime record, the context and the collector's buffer of candidate roots remain.
  EXPECT_EQ(counting_.live_blocks, 3);
}

struct FatalCase {
  // The function is a plain pointer because it is called inside a death-test child process, where
  // a runtime has already been created and entered for it.
  const char* name;
  int successful_requests;  // allocator requests that succeed before exhaustion
  void (*make)();
  const char* line;
};

// Value constructors end the process with status 2 and their own line when memory runs out.
TEST(ValueFatalDeathTest, ConstructorsEndTheProcessOnExhaustion) {
  // The threadsafe style starts the test binary again for the child and does not simply go on from
  // a fork, which matters in a process where other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The case table keeps only a pointer into this text, so the string must outlive the table. The
  // size comes from sizeof so that the expectation follows the record's layout.
  static const std::string body_line =
      "fatal: out of memory allocating " + std::to_string(sizeof(YLArrayBody)) + " runtime bytes";
  const FatalCase cases[] = {
      {"body record", 0, [] { yl_value_array(); }, body_line.c_str()},
      // A text body and its bytes are one block: its first request is the one that fails.
      {"string bytes", 0, [] { yl_value_string("text"); }, "fatal: out of memory allocating string bytes"},
      {"closure captures", 1,
       [] {
         // The capture holds a pointer to the cell, so the cell is static and outlives the call.
         // One request is allowed to succeed here, so the failure falls on the request for the
         // captures and not on the first one.
         static YLRuntimeCell cell{};
         YLCodeblockCapture capture{"c", &cell};
         yl_value_codeblock_ir(0, nullptr, &capture, 1);
       },
       "fatal: out of memory allocating closure captures"},
      {"runtime cell", 0, [] { yl_runtime_cell_new(YL_TYPE_ANY, yl_value_integer(1)); },
       "fatal: out of memory allocating runtime cell"},
      {"string size", 0, [] { yl_value_string_n("", SIZE_MAX); }, "fatal: string size overflow"},
  };
  // The case with SIZE_MAX runs with an exhausted allocator too, yet expects the overflow line.
  // This shows that the size is checked before any memory is requested.
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in the child only. The failure countdown is set after the runtime and
    // context exist, so a case's number counts just the requests made by its constructor. The
    // anchors around the pattern demand that the fatal line is the child's whole error output.
    EXPECT_EXIT(
        {
          static CountingAllocator counting;
          YLRuntimeConfig config;
          yl_runtime_config_init(&config);
          config.allocator = counting.table();
          YLRuntime* runtime = yl_runtime_create(&config, nullptr);
          YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
          yl_execution_context_enter(context);
          counting.succeed_before_failing = c.successful_requests;
          c.make();
        },
        ::testing::ExitedWithCode(2), std::string("^") + c.line + "\n$");
  }
}

// ---- Tracking ---------------------------------------------------------------------------------------

std::string track_line(const char* verb, uint64_t runtime, uint64_t object, unsigned kind, size_t bytes,
                       size_t refs) {
  // The casts are needed because uint64_t is not unsigned long on every platform, and %lu must be
  // given exactly that type. The text is compared byte for byte, so any change to the trace format
  // has to be made here as well.
  char line[160];
  std::snprintf(line, sizeof line, "[qarvi-runtime:%lu] %s object=%lu kind=%u bytes=%zu refs=%zu\n",
                static_cast<unsigned long>(runtime), verb, static_cast<unsigned long>(object), kind, bytes,
                refs);
  return line;
}

// A runtime that writes trace lines, entered on this thread for one test; destroyed with it.
struct TracedRuntime {
  // The result of entering is stored because a constructor cannot use ASSERT, which returns from
  // the function. Each test checks the flag itself before it relies on the current runtime.
  YLRuntime* runtime = nullptr;
  YLExecutionContext* context = nullptr;
  bool entered = false;

  TracedRuntime() {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    // The flag is added to the defaults and does not replace them, so the other default behaviour
    // stays the same while tracing.
    config.flags |= YL_RUNTIME_FLAG_TRACE;
    runtime = make_runtime(&config);
    context = yl_execution_context_create(runtime, nullptr);
    entered = yl_execution_context_enter(context) == YL_RUNTIME_OK;
  }
  ~TracedRuntime() {
    // No explicit leave is needed: destroying the current context leaves it first. The context has
    // to go before the runtime, because a runtime with a live context refuses to be destroyed;
    // values still alive at this point would fail the check for the same reason.
    yl_execution_context_destroy(context);
    EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  }
  // A copy would hold the same two pointers, and both destructors would then try to destroy them.
  TracedRuntime(const TracedRuntime&) = delete;
  TracedRuntime& operator=(const TracedRuntime&) = delete;
};

TEST(RuntimeTrackingTest, TraceLinesForBodiesAndCells) {
  const TracedRuntime traced;
  ASSERT_TRUE(traced.entered);
  YLRuntime* runtime = traced.runtime;
  const uint64_t rid = yl_runtime_id(runtime);

  // Capturing begins once the runtime is set up and entered, so the trace holds only lines caused
  // by the nodes below.
  testing::internal::CaptureStderr();
  YLValue s = yl_value_string("abc");
  const uint64_t sid = yl_value_object_id(&s);
  // The cell takes over the caller's reference to the text, so the text's count stays at 1 and it
  // needs no release of its own. Releasing the cell untracks the cell first and then the text it
  // held.
  YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, s);
  // The id has to be read now, because the release on the next line frees the cell.
  const uint64_t cid = cell->node.object_id;
  yl_runtime_cell_release(cell);
  const std::string trace = testing::internal::GetCapturedStderr();

  const std::string expected = track_line("track", rid, sid, 1, sizeof(YLStringBody), 1) +
                               track_line("track", rid, cid, 2, sizeof(YLRuntimeCell), 1) +
                               track_line("untrack", rid, cid, 2, sizeof(YLRuntimeCell), 0) +
                               track_line("untrack", rid, sid, 1, sizeof(YLStringBody), 0);
  EXPECT_EQ(trace, expected);
  // Bodies and cells draw their ids from one sequence, so the cell made right after the text gets
  // the next number.
  EXPECT_EQ(cid, sid + 1);
}

TEST(RuntimeTrackingTest, NestedReleaseTracesInDepthFirstOrder) {
  const TracedRuntime traced;
  ASSERT_TRUE(traced.entered);
  YLRuntime* runtime = traced.runtime;
  // [[x], y]: a recursive release untracks outer, inner, x, then y.
  YLValue inner = yl_value_array();
  YLValue x = yl_value_string("x");
  YLValue y = yl_value_string("y");
  // The ids are saved before the release, since the handles point to freed bodies afterwards. The
  // outer array is made last and has the highest id, but it must be untracked first, so the
  // expected order cannot be mistaken for the order of creation.
  const uint64_t ids[] = {yl_value_object_id(&inner), yl_value_object_id(&x), yl_value_object_id(&y)};
  // Appending hands the child's reference to the array. From here on the single release of the
  // outer array is responsible for all four nodes.
  ASSERT_TRUE(yl_array_append(&inner, x));
  YLValue outer = yl_value_array();
  ASSERT_TRUE(yl_array_append(&outer, inner));
  ASSERT_TRUE(yl_array_append(&outer, y));
  const uint64_t outer_id = yl_value_object_id(&outer);
  testing::internal::CaptureStderr();
  yl_value_release(&outer);
  const std::string trace = testing::internal::GetCapturedStderr();
  const uint64_t rid = yl_runtime_id(runtime);
  EXPECT_EQ(trace, track_line("untrack", rid, outer_id, 1, sizeof(YLArrayBody), 0) +
                       track_line("untrack", rid, ids[0], 1, sizeof(YLArrayBody), 0) +
                       track_line("untrack", rid, ids[1], 1, sizeof(YLStringBody), 0) +
                       track_line("untrack", rid, ids[2], 1, sizeof(YLStringBody), 0));
}

// Writes a line beside the trace when the resource it was made for is finalized.
void trace_finalizer(void* payload, void*) {
  // Writing to the same stream as the trace puts both in one captured text, so the exact moment of
  // finalizing can be checked against the neighbouring untrack lines.
  std::fprintf(stderr, "finalized %s\n", static_cast<const char*>(payload));
}

// Builds a native resource by hand in the runtime that is current, so `runtime` must be the
// entered one: the body allocation takes no runtime argument. The live resource counter is raised
// here because the fields are filled in directly. The payload is the name itself, which must stay
// valid until the finalizer has printed it.
YLValue traced_resource(YLRuntime* runtime, const char* name) {
  YLValueHeader* header =
      yl_value_object_allocate_internal(sizeof(YLNativeResource), YL_VALUE_NATIVE_RESOURCE);
  auto* resource = reinterpret_cast<YLNativeResource*>(header);
  resource->type_name = yl_runtime_strdup(runtime, "qarvi.test");
  resource->payload = const_cast<char*>(name);
  resource->finalizer = trace_finalizer;
  yl_runtime_note_native_resource(runtime, 1);
  return yl_value_from_body(header);
}

TEST(RuntimeTrackingTest, MixedLeafAndContainerChildrenGoInDepthFirstOrder) {
  const TracedRuntime traced;
  ASSERT_TRUE(traced.entered);
  YLRuntime* runtime = traced.runtime;
  const uint64_t rid = yl_runtime_id(runtime);
  // outer = ["a", {"k": [r1, "deep"], "v": 7}, shared, 42, r2, ["b"], "c"]; `shared` is held outside too
  struct Made {
    // Id and size are recorded while the node is alive, because the expected trace is put together
    // only after the nodes have been freed.
    YLValue value;
    uint64_t id;
    size_t bytes;
  };
  const auto made = [](YLValue value, size_t bytes) {
    return Made{value, yl_value_object_id(&value), bytes};
  };
  const Made outer = made(yl_value_array(), sizeof(YLArrayBody));
  const Made a = made(yl_value_string("a"), sizeof(YLStringBody));
  const Made map = made(yl_value_map(), sizeof(YLMapBody));
  const Made key = made(yl_value_string("k"), sizeof(YLStringBody));
  const Made inner = made(yl_value_array(), sizeof(YLArrayBody));
  const Made r1 = made(traced_resource(runtime, "r1"), sizeof(YLNativeResource));
  const Made deep = made(yl_value_string("deep"), sizeof(YLStringBody));
  const Made v = made(yl_value_string("v"), sizeof(YLStringBody));
  // This value is kept outside the Made records since it must not appear in the expected trace:
  // the release only takes away the list's reference to it.
  YLValue shared = yl_value_string("shared");
  const Made r2 = made(traced_resource(runtime, "r2"), sizeof(YLNativeResource));
  const Made last = made(yl_value_array(), sizeof(YLArrayBody));
  const Made b = made(yl_value_string("b"), sizeof(YLStringBody));
  const Made c = made(yl_value_string("c"), sizeof(YLStringBody));
  // These are second handles to the same bodies and add no reference. They exist because the Made
  // records are const while the container calls need a value they can modify.
  YLValue list = outer.value, inner_list = inner.value, last_list = last.value, keyed = map.value;
  ASSERT_TRUE(yl_array_append(&inner_list, r1.value));
  ASSERT_TRUE(yl_array_append(&inner_list, deep.value));
  ASSERT_TRUE(yl_map_set(&keyed, key.value, inner_list));
  ASSERT_TRUE(yl_map_set(&keyed, v.value, yl_value_integer(7)));
  ASSERT_TRUE(yl_array_append(&last_list, b.value));
  // The copy gives the list its own reference to the shared text, so the outer handle stays valid.
  // The other bodies give up their only reference to the list.
  for (YLValue child :
       {a.value, keyed, yl_value_copy(shared), yl_value_integer(42), r2.value, last_list, c.value})
    ASSERT_TRUE(yl_array_append(&list, child));

  testing::internal::CaptureStderr();
  yl_value_release(&list);
  const std::string trace = testing::internal::GetCapturedStderr();
  // The expected order puts a container before its children and a map key before its value. A
  // finalizer's line follows the untrack line of its own resource and comes before the next
  // sibling, so r1 is finalized before \"deep\" is untracked. The integers 42 and 7 have no body
  // and leave no line.
  const auto untracked = [&](const Made& node) {
    return track_line("untrack", rid, node.id, YL_NODE_KIND_VALUE, node.bytes, 0);
  };
  EXPECT_EQ(trace, untracked(outer) + untracked(a) + untracked(map) + untracked(key) + untracked(inner) +
                       untracked(r1) + "finalized r1\n" + untracked(deep) + untracked(v) + untracked(r2) +
                       "finalized r2\n" + untracked(last) + untracked(b) + untracked(c));
  // The shared text lost the list's reference and kept the test's, so its count is back to 1 and
  // it produced no trace line.
  EXPECT_EQ(shared.as.body->node.ref_count, 1u);
  EXPECT_EQ(stats_of(runtime).finalizers_run, 2u);
  yl_value_release(&shared);
  EXPECT_EQ(stats_of(runtime).live_values, 0u);
}

struct ThresholdCase {
  // The cases show two ways to turn requests off: a threshold of 0 even with flags 3, and flags 1
  // even with a threshold of 1. Otherwise the request appears on the allocation that reaches the
  // threshold, so 3 means after the third node and not the fourth.
  uint32_t flags;
  uint64_t threshold;
  int allocations_before_request;  // -1: never
};

TEST(RuntimeTrackingTest, CollectionRequestsFollowTheThreshold) {
  const ThresholdCase cases[] = {
      {3, 1, 1}, {3, 3, 3}, {3, 0, -1}, {1, 1, -1}, {3, 4096, 4096},
  };
  for (const ThresholdCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " threshold " << c.threshold);
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    config.flags = c.flags;
    config.collection_threshold = c.threshold;
    YLRuntime* runtime = make_runtime(&config);
    std::vector<YLTrackedNode*> nodes;
    int requested_at = -1;
    // The limit of 5000 lies above the largest threshold of 4096, so that case can still reach its
    // request, while the cases expecting -1 end after 5000 nodes without one.
    for (int i = 1; i <= 5000 && requested_at < 0; ++i) {
      // Bare nodes are enough because tracking works on the node record alone. The zeroed block
      // leaves the remaining fields clear, and no context is needed since the runtime is passed
      // explicitly.
      auto* node = static_cast<YLTrackedNode*>(yl_runtime_callocate(runtime, 1, sizeof(YLTrackedNode)));
      node->ref_count = 1;
      node->size = sizeof(YLTrackedNode);
      node->node_kind = YL_NODE_KIND_CELL;
      yl_runtime_track_node(runtime, node);
      nodes.push_back(node);
      if (yl_runtime_collection_requested(runtime)) requested_at = i;
    }
    EXPECT_EQ(requested_at, c.allocations_before_request);
    // The counter still equals the number of tracked nodes after a request was raised, so asking
    // for a collection does not reset it.
    EXPECT_EQ(stats_of(runtime).allocations_since_collection, nodes.size());
    for (YLTrackedNode* node : nodes) {
      yl_runtime_untrack_node(node);
      // Without this rule the live count would be lowered twice for one node. The flag in the node
      // records that it has been untracked, so the block may only be freed after both calls.
      yl_runtime_untrack_node(node);  // a second untrack is ignored
      EXPECT_NE(node->flags & YL_NODE_FLAG_UNTRACKED, 0u);
      yl_runtime_free(runtime, node);
    }
    EXPECT_EQ(stats_of(runtime).live_cells, 0u);
    EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  }
}

TEST(RuntimeStatsTest, CountersAndRecordRules) {
  YLRuntime* runtime = make_runtime(nullptr);
  YLRuntimeStats stats;
  // The pattern lets the test see that a refused call writes nothing: runtime_id must still read
  // as eight 0x5A bytes.
  std::memset(&stats, 0x5A, sizeof stats);
  stats.struct_size = 135;
  EXPECT_EQ(yl_runtime_get_stats(runtime, &stats), YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(stats.runtime_id, 0x5A5A5A5A5A5A5A5Aull);  // untouched
  EXPECT_EQ(yl_runtime_get_stats(nullptr, &stats), YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_runtime_get_stats(runtime, nullptr), YL_RUNTIME_INVALID_ARGUMENT);

  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  YLValue a = yl_value_array();
  YLValue b = yl_value_string("b");
  yl_value_release(&b);
  YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, yl_value_integer(1));
  // The counter goes to 2, stays at 2 because taking away 3 would drop it below zero, and then
  // goes to 1, which is the value checked further down.
  yl_runtime_note_native_resource(runtime, 2);
  yl_runtime_note_native_resource(runtime, -3);  // larger than the counter: unchanged
  yl_runtime_note_native_resource(runtime, -1);
  yl_runtime_note_finalizer(runtime);

  // A record declared larger than needed is accepted. The caller's struct_size is left as it was,
  // while the reserved field, still holding the pattern, is set to 0.
  stats.struct_size = 200;
  ASSERT_EQ(yl_runtime_get_stats(runtime, &stats), YL_RUNTIME_OK);
  EXPECT_EQ(stats.struct_size, 200u);
  EXPECT_EQ(stats.reserved, 0u);
  EXPECT_EQ(stats.runtime_id, yl_runtime_id(runtime));
  EXPECT_EQ(stats.owner_thread, yl_platform_current_thread_id());
  EXPECT_EQ(stats.live_values, 1u);
  EXPECT_EQ(stats.live_cells, 1u);
  EXPECT_EQ(stats.tracked_bytes, sizeof(YLArrayBody) + sizeof(YLRuntimeCell));
  // The text was released before the cell was made, so the two never counted at the same time. The
  // peak is the array plus the larger of them, not the sum of all three.
  EXPECT_EQ(stats.peak_tracked_bytes,
            sizeof(YLArrayBody) + std::max(sizeof(YLStringBody), sizeof(YLRuntimeCell)));
  EXPECT_EQ(stats.live_execution_contexts, 1u);
  EXPECT_EQ(stats.live_native_resources, 1u);
  EXPECT_EQ(stats.finalizers_run, 1u);
  // The array, the text and the cell each count as one allocation; the integer in the cell has no
  // body. Releasing the text does not lower this number, unlike the live counters.
  EXPECT_EQ(stats.allocations_since_collection, 3u);
  EXPECT_EQ(stats.collections, 0u);

  EXPECT_EQ(yl_runtime_request_collection(nullptr), YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_runtime_set_collection_threshold(nullptr, 1), YL_RUNTIME_INVALID_ARGUMENT);
  // Three allocations are far below the default threshold of 4096, so the request seen on the next
  // line can only come from this explicit call.
  EXPECT_EQ(yl_runtime_request_collection(runtime), YL_RUNTIME_OK);
  EXPECT_TRUE(yl_runtime_collection_requested(runtime));
  // This brings the resource counter back to 0, and the next lines release the cell and the array,
  // so nothing is left to make the final destroy answer BUSY.
  yl_runtime_note_native_resource(runtime, -1);
  yl_runtime_cell_release(cell);
  yl_value_release(&a);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

// ---- Node storage -----------------------------------------------------------------------------------

// Lengths around the size-class steps and past the largest recycled class.
constexpr size_t kTextLengths[] = {0, 1, 15, 16, 31, 159, 160, 161, 1000, 70000};

std::string sample_text(size_t length) {
  // Every seventh byte gets a value taken from its position, so a length of 16 has 0, 7 and 14 at
  // those offsets. Shifted or cut bytes then differ from the expected text, which a run of equal
  // letters would hide.
  std::string text(length, 'x');
  for (size_t i = 0; i < length; i += 7) text[i] = static_cast<char>(i % 251);  // NULs included
  return text;
}

// Every text body holds its bytes in its own block, right behind the record, and counts the record size
// only, on the first round and again once blocks come back from the free lists.
TEST_F(EnteredRuntime, TextIsStoredInsideItsBodyBlock) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<YLValue> held;
    for (size_t length : kTextLengths) {
      SCOPED_TRACE(length);
      const std::string text = sample_text(length);
      YLValue tried = yl_value_null();
      ASSERT_TRUE(yl_value_try_string_n(runtime_, text.data(), length, &tried));
      // Both ways of making a text are checked together: the constructor that ends the process on
      // exhaustion and the variant that reports failure through its return value.
      for (YLValue v : {yl_value_string_n(text.data(), length), tried}) {
        const char* data = yl_value_string_data(&v);
        EXPECT_EQ(data, reinterpret_cast<const char*>(v.as.body) + sizeof(YLStringBody));
        ASSERT_EQ(yl_value_string_length(&v), length);
        // The samples contain NUL bytes, from the very first position on, so the bytes are
        // compared by length. A C string comparison would stop at once and prove nothing.
        EXPECT_EQ(std::memcmp(data, text.data(), length), 0);
        EXPECT_EQ(data[length], '\0');
        EXPECT_EQ(v.as.body->node.size, sizeof(YLStringBody));
        held.push_back(v);
      }
    }
    // A date is stored as a text body too, so it enters the byte total below with the same record
    // size. Each round holds 10 lengths times 2 texts plus this date, 21 bodies in all.
    YLValue date = yl_value_date("2024-02-29");
    EXPECT_STREQ(yl_value_string_data(&date), "2024-02-29");
    held.push_back(date);
    const YLRuntimeStats stats = stats_of(runtime_);
    EXPECT_EQ(stats.live_values, held.size());
    EXPECT_EQ(stats.tracked_bytes, held.size() * sizeof(YLStringBody));
    for (YLValue& v : held) yl_value_release(&v);
    EXPECT_EQ(stats_of(runtime_).tracked_bytes, 0u);
  }
}

// Bodies and cells built in blocks that earlier, fully used nodes gave back start out as fresh as new
// ones: no stale counts, flags, weak lists or storage pointers.
TEST_F(EnteredRuntime, RecycledBlocksStartClean) {
  // Only addresses are kept here. They are compared later but never followed, since the nodes
  // behind them have been freed.
  std::set<const YLTrackedNode*> freed;
  for (int i = 0; i < 16; ++i) {
    YLValue array = yl_value_array();
    YLValue map = yl_value_map();
    YLValue object = yl_value_object(nullptr);
    // Filling the containers well beyond a few entries leaves counts and storage pointers in the
    // records, so a reused block that was not reset would be noticed later.
    for (int j = 0; j < 20; ++j) {
      ASSERT_TRUE(yl_array_append(&array, yl_value_string("element")));
      ASSERT_TRUE(yl_map_set(&map, yl_value_integer(j), yl_value_copy(array)));
    }
    ASSERT_TRUE(yl_object_define_property(&object, "p", "STRING", yl_value_copy(map)));
    // The cell takes over the object, which holds a reference to the map, which holds references
    // to the array. The addresses must be collected first, because the three releases that follow
    // free the whole chain.
    YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, object);
    for (const YLTrackedNode* node : {&array.as.body->node, &map.as.body->node, &cell->node})
      freed.insert(node);
    yl_value_release(&array);
    yl_value_release(&map);
    yl_runtime_cell_release(cell);
  }
  ASSERT_EQ(stats_of(runtime_).live_values, 0u);

  int reused = 0;
  for (int i = 0; i < 16; ++i) {
    YLValue array = yl_value_array();
    YLValue map = yl_value_map();
    YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, yl_value_integer(i));
    for (const YLTrackedNode* node : {&array.as.body->node, &map.as.body->node, &cell->node}) {
      // Reuse is counted but not required for each node; the fields below must be clean whether
      // the block is new or recycled.
      reused += freed.count(node) > 0 ? 1 : 0;
      EXPECT_EQ(node->ref_count, 1u);
      EXPECT_EQ(node->scratch_count, 0u);
      EXPECT_EQ(node->flags, 0u);
      EXPECT_EQ(node->runtime, runtime_);
    }
    EXPECT_EQ(array.as.body->weak_references, nullptr);
    EXPECT_EQ(yl_array_count(&array), 0u);
    EXPECT_EQ(yl_array_at(&array, 0), nullptr);
    EXPECT_EQ(yl_map_count(&map), 0u);
    const YLMapBody* map_body = reinterpret_cast<const YLMapBody*>(map.as.body);
    EXPECT_EQ(map_body->entries, nullptr);
    EXPECT_EQ(map_body->index, nullptr);
    EXPECT_EQ(cell->value.as.integer, i);
    EXPECT_EQ(cell->declared_type, YL_TYPE_ANY);
    // Appending to the new array proves that it works from an empty state, and does not just look
    // empty.
    ASSERT_TRUE(yl_array_append(&array, yl_value_string("fresh")));
    EXPECT_EQ(yl_array_count(&array), 1u);
    yl_value_release(&array);
    yl_value_release(&map);
    yl_runtime_cell_release(cell);
  }
  // Only the build with node pages promises that freed blocks are used again. Elsewhere the
  // addresses are up to the heap, so nothing is demanded there.
  if (yl_runtime_detail::kNodePages) {
    EXPECT_GT(reused, 0) << "a runtime on the process heap reuses the blocks it freed";
  }
}

// Text blocks are recycled by the length they were made for: texts of neighbouring size classes made
// and freed in turns never get a block too small for them, and live texts keep their bytes while their
// neighbours come and go (a block filed under the wrong class would overrun into them).
TEST_F(EnteredRuntime, TextBlocksComeBackOnlyForTheirOwnSizeClass) {
  // Each live text is stored beside the bytes it should have, so damage from a neighbouring block
  // is found when it is compared after later rounds.
  std::vector<std::pair<YLValue, std::string>> live;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    for (size_t length : kTextLengths) {
      // The two longer texts push a length over a class boundary: 15 also gives 16 and 31, and 159
      // gives 160 and 175.
      for (size_t nearby : {length, length + 1, length + 16}) {
        std::string text = sample_text(nearby);
        // The first byte names the round, 'a' to 'f'. Without it, texts of equal length from
        // different rounds would be identical, and one overwriting the other would go unseen. The
        // empty text has no byte to mark.
        if (!text.empty()) text[0] = static_cast<char>('a' + round);
        live.emplace_back(yl_value_string_n(text.data(), text.size()), text);
      }
    }
    // Every other text goes (newest first on odd rounds), so the free lists mix lengths.
    std::vector<std::pair<YLValue, std::string>> kept;
    // Entries at even steps survive. The first round makes 30 texts and keeps 15, the second walks
    // 45 from the newest end and keeps 23, so live texts of several rounds lie between freed
    // blocks.
    for (size_t i = 0; i < live.size(); ++i) {
      const size_t at = round % 2 == 0 ? i : live.size() - 1 - i;
      if (i % 2 == 0) {
        kept.push_back(live[at]);
      } else {
        yl_value_release(&live[at].first);
      }
    }
    // The kept vector carries the same handles and no new references. Replacing the old list also
    // drops the released handles, so they cannot be read or released again.
    live = kept;
    for (auto& [value, text] : live) {
      ASSERT_EQ(yl_value_string_length(&value), text.size());
      ASSERT_EQ(std::memcmp(yl_value_string_data(&value), text.data(), text.size()), 0);
      ASSERT_EQ(yl_value_string_data(&value)[text.size()], '\0');
    }
  }
  for (auto& [value, text] : live) yl_value_release(&value);
  EXPECT_EQ(stats_of(runtime_).live_values, 0u);
}

// Releasing a large structure gives its node pages back to the system at once, but for one page kept
// ready per size class; destroying the runtime gives back the rest.
TEST(RuntimeNodePagesTest, ReleasedStructuresGiveTheirPagesBack) {
  if (!yl_runtime_detail::kNodePages) GTEST_SKIP() << "each node block is its own heap allocation here";
  YLRuntime* runtime = make_runtime(nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  YLValue array = yl_value_array();
  for (int i = 0; i < 50000; ++i) {
    // Alternating arrays and short texts fills pages of two different size classes, which is where
    // the limit of two remaining pages comes from.
    ASSERT_TRUE(yl_array_append(&array, i % 2 == 0 ? yl_value_array() : yl_value_string("abc")));
  }
  // This refers to the runtime's own bookkeeping and is not a snapshot, so it shows the new counts
  // after the release. It must not be read once the runtime is destroyed.
  const YLNodePages& pages = runtime->node_pages;
  EXPECT_GT(pages.page_count, 50u);
  yl_value_release(&array);
  EXPECT_LE(pages.page_count, 2u) << "at most one page for each class used: the arrays' and the texts'";
  EXPECT_LE(pages.arena_count, pages.page_count);
  EXPECT_EQ(yl_execution_context_leave(context), YL_RUNTIME_OK);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

// ---- Destroying runtimes ------------------------------------------------------------------------

TEST(RuntimeDestroyTest, RefusesWhileAnythingLives) {
  EXPECT_EQ(yl_runtime_destroy(nullptr), YL_RUNTIME_INVALID_ARGUMENT);
  // The default runtime belongs to the whole process, so it can never be destroyed through this
  // call, and asking for it again gives the same one.
  EXPECT_EQ(yl_runtime_destroy(yl_runtime_default()), YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_TRUE(yl_runtime_is_default(yl_runtime_default()));
  EXPECT_EQ(yl_runtime_default(), yl_runtime_default());

  YLRuntime* runtime = make_runtime(nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_BUSY);  // a live context
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  YLValue kept = yl_value_string("kept");
  ASSERT_EQ(yl_execution_context_leave(context), YL_RUNTIME_OK);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_BUSY);  // a live body
  // The metadata count is raised before the text is released, so the next refusal has exactly one
  // possible cause. Each step removes one obstacle and leaves the next in place.
  yl_runtime_note_metadata(runtime, 1);
  // No context is entered at this point. The release still reaches the right runtime, as the
  // successful destroy at the end confirms.
  yl_value_release(&kept);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_BUSY);  // live metadata
  yl_runtime_note_metadata(runtime, -1);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

// ---- Execution contexts --------------------------------------------------------------------------

TEST(ExecutionContextTest, NestingRestoresThePreviousContext) {
  YLRuntime* first = make_runtime(nullptr);
  YLRuntime* second = make_runtime(nullptr);
  YLExecutionContext* a = yl_execution_context_create(first, nullptr);
  YLExecutionContext* b = yl_execution_context_create(second, nullptr);
  EXPECT_EQ(yl_execution_context_current(), nullptr);
  EXPECT_EQ(yl_runtime_current(), nullptr);
  // Resolving prefers the runtime passed in, then the runtime of the current context, then the
  // default one. The checks further down cover the first two.
  EXPECT_EQ(yl_runtime_resolve(nullptr), yl_runtime_default());
  EXPECT_EQ(yl_execution_context_leave(a), YL_RUNTIME_INVALID_ARGUMENT);  // not entered
  EXPECT_FALSE(yl_execution_context_is_entered(a));

  ASSERT_EQ(yl_execution_context_enter(a), YL_RUNTIME_OK);
  // Entering the current context again only deepens it by one level, so it needs as many leaves as
  // enters before the thread is without a context.
  ASSERT_EQ(yl_execution_context_enter(a), YL_RUNTIME_OK);
  EXPECT_EQ(yl_execution_context_leave(a), YL_RUNTIME_OK);
  EXPECT_EQ(yl_execution_context_current(), a);  // one level still entered
  EXPECT_TRUE(yl_execution_context_is_entered(a));
  ASSERT_EQ(yl_execution_context_enter(b), YL_RUNTIME_OK);
  EXPECT_EQ(yl_runtime_current(), second);
  EXPECT_EQ(yl_runtime_resolve(nullptr), second);
  EXPECT_EQ(yl_runtime_resolve(first), first);
  // Contexts must be left in the reverse order of entering. Both refused calls on the hidden
  // context change nothing, which the later return from b to a depends on.
  EXPECT_EQ(yl_execution_context_leave(a), YL_RUNTIME_WRONG_THREAD);  // not the current context
  EXPECT_EQ(yl_execution_context_enter(a), YL_RUNTIME_BUSY);          // entered, but not current
  EXPECT_TRUE(yl_execution_context_is_entered(a));
  EXPECT_EQ(yl_execution_context_leave(b), YL_RUNTIME_OK);
  EXPECT_EQ(yl_execution_context_current(), a);
  EXPECT_EQ(yl_execution_context_leave(a), YL_RUNTIME_OK);
  EXPECT_EQ(yl_execution_context_current(), nullptr);
  EXPECT_FALSE(yl_execution_context_is_entered(a));
  EXPECT_FALSE(yl_execution_context_is_entered(nullptr));

  EXPECT_EQ(yl_execution_context_enter(nullptr), YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_execution_context_runtime(a), first);
  EXPECT_EQ(yl_execution_context_thread_id(a), yl_platform_current_thread_id());
  EXPECT_TRUE(yl_execution_context_is_owner_thread(a));
  // The getters accept null and answer with null or 0, so callers need no check of their own
  // before asking.
  EXPECT_EQ(yl_execution_context_runtime(nullptr), nullptr);
  EXPECT_EQ(yl_execution_context_id(nullptr), 0u);
  yl_execution_context_destroy(a);
  yl_execution_context_destroy(b);
  EXPECT_EQ(yl_runtime_destroy(first), YL_RUNTIME_OK);
  EXPECT_EQ(yl_runtime_destroy(second), YL_RUNTIME_OK);
}

TEST(ExecutionContextTest, DestroyLeavesACurrentContextButNotAHiddenOne) {
  YLRuntime* runtime = make_runtime(nullptr);
  YLExecutionContext* outer = yl_execution_context_create(runtime, nullptr);
  YLExecutionContext* inner = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(outer), YL_RUNTIME_OK);
  ASSERT_EQ(yl_execution_context_enter(inner), YL_RUNTIME_OK);
  // The second enter gives the inner context two levels, so the destroy below has to undo both
  // before the outer one can be current again.
  ASSERT_EQ(yl_execution_context_enter(inner), YL_RUNTIME_OK);
  // Freeing a hidden context would leave the inner one with a dangling way back. The call is
  // ignored and the pointer stays valid, so the context must be destroyed again later, once it is
  // current.
  yl_execution_context_destroy(outer);  // entered but hidden: nothing happens
  EXPECT_EQ(stats_of(runtime).live_execution_contexts, 2u);
  yl_execution_context_destroy(inner);  // current: left completely, then freed
  EXPECT_EQ(yl_execution_context_current(), outer);
  EXPECT_EQ(stats_of(runtime).live_execution_contexts, 1u);
  yl_execution_context_destroy(outer);
  EXPECT_EQ(yl_execution_context_current(), nullptr);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  yl_execution_context_destroy(nullptr);
}

TEST(ExecutionContextTest, IdsAreConsecutiveAndProcessUnique) {
  YLRuntime* first = make_runtime(nullptr);
  YLRuntime* second = make_runtime(nullptr);
  std::vector<YLExecutionContext*> contexts;
  for (int i = 0; i < 3; ++i) contexts.push_back(yl_execution_context_create(first, nullptr));
  contexts.push_back(yl_execution_context_create(second, nullptr));
  // The fourth context belongs to the other runtime and still gets the next number, so the
  // sequence is shared by the process and not kept for each runtime. The exact steps hold only
  // while no other thread creates contexts.
  EXPECT_EQ(yl_execution_context_id(contexts[1]), yl_execution_context_id(contexts[0]) + 1);
  EXPECT_EQ(yl_execution_context_id(contexts[2]), yl_execution_context_id(contexts[0]) + 2);
  EXPECT_EQ(yl_execution_context_id(contexts[3]), yl_execution_context_id(contexts[0]) + 3);
  for (YLExecutionContext* c : contexts) yl_execution_context_destroy(c);
  EXPECT_EQ(yl_runtime_destroy(first), YL_RUNTIME_OK);
  EXPECT_EQ(yl_runtime_destroy(second), YL_RUNTIME_OK);
}

// ---- Host actions ----------------------------------------------------------------------------------

struct HostCall {
  // Stores what the handler last received. The form name is copied into a string, so the test does
  // not depend on the passed pointer after the call, and the call count shows whether a refused
  // dispatch still reached the handler.
  YLExecutionContext* context = nullptr;
  YLHostAction action = 0;
  std::string form;
  int calls = 0;
};

YLRuntimeStatus record_host_action(YLExecutionContext* context, YLHostAction action, const char* form,
                                   void* user_data, char* reply, size_t reply_size) {
  auto* call = static_cast<HostCall*>(user_data);
  call->context = context;
  call->action = action;
  call->form = form;
  ++call->calls;
  // A dispatch without a reply buffer passes null and size 0 in these tests; snprintf permits that
  // pair and writes nothing.
  std::snprintf(reply, reply_size, "shown");
  // None of the dispatcher's own refusals in this test use this status, so seeing it at the caller
  // proves that the handler's answer is passed on unchanged.
  return YL_RUNTIME_ALREADY_EXISTS;
}

TEST_F(EnteredRuntime, HostActionDispatchRules) {
  char reply[16] = "stale";
  // The reply is emptied even though the action is refused, so a caller never mistakes old buffer
  // content for an answer. Actions 0 and 4 lie outside the accepted range.
  EXPECT_EQ(yl_execution_context_dispatch_host_action(context_, 4, "Main", reply, sizeof reply),
            YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(reply[0], '\0');
  EXPECT_EQ(yl_execution_context_dispatch_host_action(context_, 0, "Main", nullptr, 0),
            YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_execution_context_dispatch_host_action(context_, 1, "", nullptr, 0),
            YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_execution_context_dispatch_host_action(context_, 1, nullptr, nullptr, 0),
            YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_execution_context_dispatch_host_action(nullptr, 1, "Main", nullptr, 0),
            YL_RUNTIME_INVALID_ARGUMENT);
  std::strcpy(reply, "stale");
  // The arguments are valid here but no handler is set yet, which is reported as NOT_FOUND and
  // thus apart from bad arguments. The reply is cleared in this case as well.
  EXPECT_EQ(yl_execution_context_dispatch_host_action(context_, 1, "Main", reply, sizeof reply),
            YL_RUNTIME_NOT_FOUND);
  EXPECT_EQ(reply[0], '\0');

  HostCall call;
  EXPECT_EQ(yl_execution_context_set_host_action_handler(nullptr, record_host_action, &call),
            YL_RUNTIME_INVALID_ARGUMENT);
  ASSERT_EQ(yl_execution_context_set_host_action_handler(context_, record_host_action, &call), YL_RUNTIME_OK);
  EXPECT_EQ(yl_execution_context_dispatch_host_action(context_, YL_HOST_ACTION_CLOSE_FORM, "Main", reply,
                                                      sizeof reply),
            YL_RUNTIME_ALREADY_EXISTS);
  EXPECT_EQ(call.context, context_);
  EXPECT_EQ(call.action, 3u);
  EXPECT_EQ(call.form, "Main");
  EXPECT_STREQ(reply, "shown");

  // Having a handler is not enough: the context must also be entered. The idle one answers BUSY
  // without calling its handler, so the count stays at the 1 from the earlier dispatch.
  YLExecutionContext* idle = yl_execution_context_create(runtime_, nullptr);
  ASSERT_EQ(yl_execution_context_set_host_action_handler(idle, record_host_action, &call), YL_RUNTIME_OK);
  EXPECT_EQ(yl_execution_context_dispatch_host_action(idle, 1, "Main", nullptr, 0), YL_RUNTIME_BUSY);
  yl_execution_context_destroy(idle);
  EXPECT_EQ(call.calls, 1);
}

// ---- Threads ---------------------------------------------------------------------------------------

TEST(RuntimeThreadTest, OwnerOnlyRuntimeRefusesOtherThreads) {
  YLRuntime* runtime = make_runtime(nullptr);  // owner-only by default
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  EXPECT_EQ(on_other_thread([&] { return yl_execution_context_enter(context); }), YL_RUNTIME_WRONG_THREAD);
  // The runtime also has a live context, which alone would give BUSY. The thread is checked first,
  // so the other thread sees WRONG_THREAD.
  EXPECT_EQ(on_other_thread([&] { return yl_runtime_destroy(runtime); }), YL_RUNTIME_WRONG_THREAD);
  EXPECT_FALSE(on_other_thread([&] { return yl_execution_context_is_owner_thread(context); }));
  EXPECT_TRUE(yl_execution_context_is_owner_thread(context));
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

// A runtime any thread may enter, with one context entered on the test thread.
class SharedRuntimeThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    // Only the owner rule is removed from the defaults, so what still refuses other threads in
    // these tests is the runtime being entered.
    config.flags &= ~YL_RUNTIME_FLAG_OWNER_THREAD_ONLY;
    runtime_ = make_runtime(&config);
    entered_ = yl_execution_context_create(runtime_, nullptr);
    spare_ = yl_execution_context_create(runtime_, nullptr);
    ASSERT_EQ(yl_execution_context_enter(entered_), YL_RUNTIME_OK);
  }
  void TearDown() override {
    // Works whether a test left the context entered or not, as long as the entry is on this
    // thread. Both contexts must go before the runtime, which refuses to be destroyed while one
    // lives.
    yl_execution_context_destroy(entered_);
    yl_execution_context_destroy(spare_);
    EXPECT_EQ(yl_runtime_destroy(runtime_), YL_RUNTIME_OK);
  }
  YLRuntime* runtime_ = nullptr;
  YLExecutionContext* entered_ = nullptr;
  YLExecutionContext* spare_ = nullptr;
};

TEST_F(SharedRuntimeThreadTest, EnteredRuntimeRefusesOtherThreads) {
  // The spare context is idle, yet it is refused: entering claims the whole runtime for one
  // thread, not just the one context.
  EXPECT_EQ(on_other_thread([&] { return yl_execution_context_enter(spare_); }), YL_RUNTIME_BUSY);
  EXPECT_EQ(on_other_thread([&] { return yl_execution_context_enter(entered_); }), YL_RUNTIME_BUSY);
  EXPECT_EQ(on_other_thread([&] { return yl_execution_context_leave(entered_); }), YL_RUNTIME_WRONG_THREAD);
  EXPECT_EQ(on_other_thread(
                [&] { return yl_execution_context_set_host_action_handler(entered_, nullptr, nullptr); }),
            YL_RUNTIME_WRONG_THREAD);
  EXPECT_EQ(on_other_thread(
                [&] { return yl_execution_context_dispatch_host_action(entered_, 1, "F", nullptr, 0); }),
            YL_RUNTIME_BUSY);
  // The owner flag is off for this runtime, but destroying it from another thread is still refused
  // while this thread has it entered.
  EXPECT_EQ(on_other_thread([&] { return yl_runtime_destroy(runtime_); }), YL_RUNTIME_WRONG_THREAD);
  on_other_thread([&] {
    yl_execution_context_destroy(entered_);  // entered elsewhere: nothing happens
    return 0;
  });
  // After all the refused calls the test thread must still be in its context and both contexts
  // must exist, so none of them had a partial effect.
  EXPECT_EQ(yl_execution_context_current(), entered_);
  EXPECT_EQ(stats_of(runtime_).live_execution_contexts, 2u);
}

TEST_F(SharedRuntimeThreadTest, IdleRuntimeAcceptsAnotherThread) {
  ASSERT_EQ(yl_execution_context_leave(entered_), YL_RUNTIME_OK);
  const uint64_t main_thread = yl_platform_current_thread_id();
  uint64_t worker_thread = 0;
  // The two promises fix the order: the worker enters, this thread checks while the runtime is
  // held, and only then may the worker leave. The first one also makes the worker's write to
  // worker_thread visible before it is read here.
  std::promise<void> entered;
  std::promise<void> release;
  std::thread worker([&] {
    worker_thread = yl_platform_current_thread_id();
    EXPECT_EQ(yl_execution_context_enter(spare_), YL_RUNTIME_OK);
    entered.set_value();
    release.get_future().wait();
    EXPECT_EQ(yl_execution_context_leave(spare_), YL_RUNTIME_OK);
  });
  entered.get_future().wait();
  // The checks between starting and joining the worker are EXPECT on purpose. An ASSERT would
  // return early and destroy a joinable thread, which terminates the program.
  EXPECT_EQ(yl_execution_context_enter(entered_), YL_RUNTIME_BUSY);  // the worker has it entered now
  EXPECT_EQ(yl_execution_context_thread_id(spare_), worker_thread);
  release.set_value();
  worker.join();
  EXPECT_NE(worker_thread, main_thread);
  EXPECT_EQ(yl_execution_context_enter(entered_), YL_RUNTIME_OK);  // idle again
}

// Two threads taking turns in one runtime free and reuse each other's node blocks; entering and
// leaving hands the runtime's free lists over with everything else.
TEST_F(SharedRuntimeThreadTest, ThreadsTakingTurnsShareRecycledBlocks) {
  ASSERT_EQ(yl_execution_context_leave(entered_), YL_RUNTIME_OK);
  // The vector has no lock because turns never overlap: each worker is joined before the next turn
  // starts.
  std::vector<YLValue> passed;  // made on one thread, released on the other
  auto turn = [&passed](YLExecutionContext* context, int round) {
    EXPECT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
    // The values are released only after entering, as they belong to this runtime and were made on
    // the other thread. Their freed blocks can then serve the arrays, texts and cells made in this
    // same turn.
    for (YLValue& v : passed) yl_value_release(&v);
    passed.clear();
    for (int i = 0; i < 200; ++i) {
      YLValue array = yl_value_array();
      EXPECT_TRUE(yl_array_append(&array, yl_value_string(i % 2 == 0 ? "even" : "odd")));
      YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, yl_value_integer(round));
      EXPECT_EQ(cell->value.as.integer, round);
      yl_runtime_cell_release(cell);
      passed.push_back(array);
    }
    EXPECT_EQ(yl_execution_context_leave(context), YL_RUNTIME_OK);
  };
  // Rounds 0, 2 and 4 run on a worker and 1 and 3 on the test thread, so the last batch comes from
  // a worker and is released here at the end.
  for (int round = 0; round < 5; ++round) {
    if (round % 2 == 0) {
      std::thread worker([&] { turn(spare_, round); });
      worker.join();
    } else {
      turn(entered_, round);
    }
  }
  ASSERT_EQ(yl_execution_context_enter(entered_), YL_RUNTIME_OK);
  ASSERT_EQ(passed.size(), 200u);
  EXPECT_STREQ(yl_value_string_data(yl_array_at(&passed[1], 0)), "odd");  // made on the worker
  for (YLValue& v : passed) yl_value_release(&v);
  EXPECT_EQ(stats_of(runtime_).live_values, 0u);
  EXPECT_EQ(stats_of(runtime_).live_cells, 0u);
}

TEST(DefaultRuntimeThreadTest, ThreadsWithoutContextShareTheDefaultRuntime) {
  YLRuntime* runtime = yl_runtime_default();
  // The default runtime outlives single tests and may already hold values, so the live count is
  // compared with its starting value and not with zero.
  const uint64_t before = stats_of(runtime).live_values;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ready] {
      // Each thread announces itself and spins until all eight are there, so that their loops
      // overlap and really contend for the runtime.
      ++ready;
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < 2000; ++i) {
        YLValue a = yl_value_array();
        EXPECT_EQ(yl_value_runtime(&a), yl_runtime_default());
        EXPECT_TRUE(yl_array_append(&a, yl_value_string("x")));
        // The cell takes over the array, which already owns its text. Releasing the cell therefore
        // frees all three nodes, and each pass leaves the live counts where they were.
        YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, a);
        yl_runtime_cell_release(cell);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const YLRuntimeStats stats = stats_of(runtime);
  EXPECT_EQ(stats.live_values, before);
  EXPECT_EQ(stats.live_cells, 0u);
}

TEST(DefaultRuntimeThreadTest, FirstUseFromManyThreadsCreatesOneRuntimeAndUniqueContextIds) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Both vectors get their full size before the threads start. Each thread writes only to its own
  // element and nothing is reallocated, so no lock is needed.
  std::vector<YLRuntime*> seen(kThreads);
  std::vector<std::vector<uint64_t>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen, &ids] {
      seen[t] = yl_runtime_default();
      for (int i = 0; i < 100; ++i) {
        // A null runtime means the default one, so the eight threads create, enter and destroy
        // contexts in the same runtime at the same time.
        YLExecutionContext* c = yl_execution_context_create(nullptr, nullptr);
        ids[t].push_back(yl_execution_context_id(c));
        // Another thread may have the default runtime entered at this moment.
        const YLRuntimeStatus entered = yl_execution_context_enter(c);
        EXPECT_TRUE(entered == YL_RUNTIME_OK || entered == YL_RUNTIME_BUSY) << entered;
        // Only a thread that managed to enter may leave. A BUSY answer leaves the context idle,
        // and it can be destroyed right away.
        if (entered == YL_RUNTIME_OK) {
          EXPECT_EQ(yl_execution_context_leave(c), YL_RUNTIME_OK);
        }
        yl_execution_context_destroy(c);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> unique;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], yl_runtime_default());
    unique.insert(ids[t].begin(), ids[t].end());
  }
  // 8 threads with 100 contexts each must give 800 different ids; a lost update in the counter
  // would produce duplicates and a smaller set. The id 0 must not occur, because it is the answer
  // for a null context.
  EXPECT_EQ(unique.size(), size_t{kThreads} * 100);
  EXPECT_EQ(unique.count(0), 0u);
}

}  // namespace
