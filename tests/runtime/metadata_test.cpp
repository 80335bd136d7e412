/*
 * Exercises the reference-counted class and callable metadata that a runtime builds from
 * caller-supplied descriptors. The fixture runs a runtime over a counting heap and records how
 * many blocks are live once a context is entered; tests then create metadata, read it back,
 * release it and compare the heap and the runtime's metadata count with that starting point. Input
 * structs keep their texts in writable buffers, so copying can be told from borrowing, and their
 * fields can be spoiled to provoke a refusal. Allocation failures are injected by arming the heap
 * with the number of the request to refuse. Metadata must be released before teardown, because a
 * runtime with live metadata refuses to be destroyed.
 */
#include "runtime/metadata.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

// A process-heap allocator that counts live blocks and can fail its n-th request.
struct CountingHeap {
  // Blocks handed out and not yet released. Resizing an existing block leaves the count alone, so
  // a leak shows as a difference between two readings.
  int64_t live = 0;
  // Advances only while fail_at is set, so a test zeroes it before arming to number the requests
  // of a single creation from 1.
  uint64_t requests = 0;
  uint64_t fail_at = 0;  // 0: never fail

  // The short circuit keeps the counter still while the heap is unarmed. Equality, not a
  // threshold, means one request fails and later ones succeed: with fail_at 3, requests 1 and 2
  // pass, 3 is refused and 4 passes again.
  bool refuse() { return fail_at != 0 && ++requests == fail_at; }

  static void* allocate(void* user, size_t size) {
    auto* heap = static_cast<CountingHeap*>(user);
    if (heap->refuse()) return nullptr;
    heap->live += 1;
    return malloc(size);
  }
  static void* callocate(void* user, size_t count, size_t size) {
    auto* heap = static_cast<CountingHeap*>(user);
    if (heap->refuse()) return nullptr;
    heap->live += 1;
    return calloc(count, size);
  }
  static void* reallocate(void* user, void* pointer, size_t size) {
    auto* heap = static_cast<CountingHeap*>(user);
    // Refusing before realloc leaves the old block valid and still counted, as realloc itself does
    // when it fails.
    if (heap->refuse()) return nullptr;
    // Resizing a null pointer is a fresh allocation, so it counts as a new block; any other
    // pointer was counted when first handed out.
    if (pointer == nullptr) heap->live += 1;
    return realloc(pointer, size);
  }
  static void release(void* user, void* pointer) {
    // Releasing null is a no-op, as with free, and must return before the decrement or the live
    // count would drift below the truth.
    if (pointer == nullptr) return;
    static_cast<CountingHeap*>(user)->live -= 1;
    free(pointer);
  }
};

// A runtime over a counting heap, entered on the test's thread.
class MetadataTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here early, yet GoogleTest still runs TearDown, so runtime_ and
  // context_ start null and are tested there before use.
  void SetUp() override {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    // The runtime keeps calling back into heap_ until it is destroyed; as a fixture member, heap_
    // outlives TearDown, where that happens.
    config.allocator.user_data = &heap_;
    config.allocator.allocate = CountingHeap::allocate;
    config.allocator.callocate = CountingHeap::callocate;
    config.allocator.reallocate = CountingHeap::reallocate;
    config.allocator.free = CountingHeap::release;
    YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
    runtime_ = yl_runtime_create(&config, &status);
    ASSERT_NE(runtime_, nullptr) << yl_runtime_status_name(status);
    context_ = yl_execution_context_create(runtime_, &status);
    ASSERT_NE(context_, nullptr);
    ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
    // Taken last, so the blocks the runtime and its entered context need for themselves belong to
    // the baseline and do not look like leaks.
    baseline_live_ = heap_.live;
  }
  // The context goes before the runtime. Expecting OK from the destroy doubles as a leak check for
  // the tests using this fixture, since metadata left alive would turn the answer into BUSY.
  void TearDown() override {
    if (context_ != nullptr) {
      yl_execution_context_leave(context_);
      yl_execution_context_destroy(context_);
    }
    if (runtime_ != nullptr) {
      EXPECT_EQ(yl_runtime_destroy(runtime_), YL_RUNTIME_OK);
    }
  }

  uint64_t live_metadata() {
    YLRuntimeStats stats;
    memset(&stats, 0, sizeof stats);
    // The caller states the size of its record before the call, the same convention the
    // descriptors follow.
    stats.struct_size = sizeof stats;
    EXPECT_EQ(yl_runtime_get_stats(runtime_, &stats), YL_RUNTIME_OK);
    return stats.live_metadata;
  }
  // Nothing of a metadata object is left on the runtime's heap, and it is not counted.
  void expect_nothing_left() {
    // Compares with the baseline and not with zero, because the runtime and context still hold
    // their own blocks at this point.
    EXPECT_EQ(heap_.live, baseline_live_);
    EXPECT_EQ(live_metadata(), 0u);
  }

  CountingHeap heap_;
  int64_t baseline_live_ = 0;
  YLRuntime* runtime_ = nullptr;
  YLExecutionContext* context_ = nullptr;
};

// A class descriptor whose texts live in writable buffers, so a test can change them after creation.
struct ClassInput {
  char name[16] = "Point";
  char base[16] = "Shape";
  char path[16] = "shapes.q";
  char x_name[8] = "X";
  char x_type[16] = "INTEGER";
  char move_name[8] = "Move";
  char move_type[8] = "LOGICAL";
  char dx[8] = "dx";
  // The null second entry probes an absent parameter name, which is accepted and reads back as
  // empty text, unlike an absent method name, which is refused.
  const char* move_parameters[2] = {dx, nullptr};
  YLPropertyDescriptor properties[2];
  YLMethodDescriptor methods[2];
  // Points into the arrays and buffers of this same object, so a copied ClassInput would still
  // describe the original. The tests build it in place and pass the descriptor's address.
  YLClassDescriptor descriptor;

  ClassInput() {
    // The trailing 7 is the reserved field; a distinctive value shows that it is carried over too,
    // as does the 9 in the first method.
    properties[0] = YLPropertyDescriptor{YL_PROPERTY_DESCRIPTOR_SIZE, 0, x_name, x_type, 7};
    properties[1] = YLPropertyDescriptor{YL_PROPERTY_DESCRIPTOR_SIZE, 0, "Label", nullptr, 0};
    methods[0] =
        YLMethodDescriptor{YL_METHOD_DESCRIPTOR_SIZE, 0, move_name, move_type, 2, move_parameters, 9};
    // A null parameter list is valid here because the count is 0; the same null with a count of 2
    // is one of the refused cases.
    methods[1] = YLMethodDescriptor{YL_METHOD_DESCRIPTOR_SIZE, 0, "Reset", nullptr, 0, nullptr, 0};
    descriptor =
        YLClassDescriptor{YL_CLASS_DESCRIPTOR_SIZE, 0, name, base, path, 12, 3, 2, properties, 2, methods};
  }
};

TEST_F(MetadataTest, ClassCopiesEveryPartOfTheDescriptor) {
  ClassInput input;
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  YLClassMetadata* metadata = yl_class_metadata_create(runtime_, &input.descriptor, &status);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(status, YL_RUNTIME_OK);
  EXPECT_EQ(live_metadata(), 1u);

  // Overwrite every input text: the metadata keeps its own copies.
  for (char* text : {input.name, input.base, input.path, input.x_name, input.x_type, input.move_name,
                     input.move_type, input.dx}) {
    // Had the metadata borrowed a buffer, its text would now read "#oint" instead of "Point". The
    // literals "Label" and "Reset" cannot be written to, so they are left out of the list.
    text[0] = '#';
  }

  EXPECT_STREQ(yl_class_metadata_name(metadata), "Point");
  EXPECT_STREQ(yl_class_metadata_base_name(metadata), "Shape");
  YLSourceLocation source = yl_class_metadata_source(metadata);
  EXPECT_STREQ(source.path, "shapes.q");
  EXPECT_EQ(source.line, 12);
  EXPECT_EQ(source.column, 3);
  EXPECT_EQ(source.offset, 0u);

  ASSERT_EQ(yl_class_metadata_property_count(metadata), 2u);
  const YLPropertyDescriptor* x = yl_class_metadata_property(metadata, 0);
  ASSERT_NE(x, nullptr);
  // The literal pins the record's size, so a change of layout shows up here even if the size
  // constant changes along with it.
  EXPECT_EQ(x->struct_size, 32u);
  EXPECT_STREQ(x->name, "X");
  EXPECT_STREQ(x->type_name, "INTEGER");
  EXPECT_EQ(x->reserved, 7u);
  const YLPropertyDescriptor* label = yl_class_metadata_property(metadata, 1);
  ASSERT_NE(label, nullptr);
  EXPECT_STREQ(label->name, "Label");
  // An absent type stays null, so a reader can tell "no type" from an empty one. Absent parameter
  // names differ: they become empty text.
  EXPECT_EQ(label->type_name, nullptr);
  // Valid indexes are 0 and 1; an index equal to the count is answered with null.
  EXPECT_EQ(yl_class_metadata_property(metadata, 2), nullptr);

  ASSERT_EQ(yl_class_metadata_method_count(metadata), 2u);
  const YLMethodDescriptor* move = yl_class_metadata_method(metadata, 0);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->struct_size, 48u);
  EXPECT_STREQ(move->name, "Move");
  EXPECT_STREQ(move->return_type_name, "LOGICAL");
  ASSERT_EQ(move->parameter_count, 2u);
  // The pointer array must be a copy as well as the texts: sharing the caller's array would leave
  // the metadata dangling once the input goes away.
  ASSERT_NE(move->parameter_names, input.move_parameters);
  EXPECT_STREQ(move->parameter_names[0], "dx");
  EXPECT_STREQ(move->parameter_names[1], "");  // an absent name is stored as the empty text
  EXPECT_EQ(move->reserved, 9u);
  const YLMethodDescriptor* reset = yl_class_metadata_method(metadata, 1);
  ASSERT_NE(reset, nullptr);
  EXPECT_STREQ(reset->name, "Reset");
  EXPECT_EQ(reset->return_type_name, nullptr);
  EXPECT_EQ(reset->parameter_count, 0u);
  EXPECT_EQ(reset->parameter_names, nullptr);
  EXPECT_EQ(yl_class_metadata_method(metadata, 2), nullptr);
  // The largest index catches a bounds check that adds one first, since UINT64_MAX + 1 wraps to 0
  // and would seem to be in range.
  EXPECT_EQ(yl_class_metadata_method(metadata, UINT64_MAX), nullptr);

  yl_class_metadata_release(metadata);
  expect_nothing_left();
}

TEST_F(MetadataTest, ClassWithoutOptionalPartsAndLargerDescriptors) {
  YLClassDescriptor descriptor{};
  descriptor.struct_size = 96;  // a newer, larger record is accepted
  descriptor.name = "Bare";
  // The status pointer is optional; success or failure can be read from the returned pointer
  // alone.
  YLClassMetadata* metadata = yl_class_metadata_create(runtime_, &descriptor, nullptr);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(yl_class_metadata_base_name(metadata), nullptr);
  EXPECT_EQ(yl_class_metadata_source(metadata).path, nullptr);
  EXPECT_EQ(yl_class_metadata_property_count(metadata), 0u);
  EXPECT_EQ(yl_class_metadata_property(metadata, 0), nullptr);
  EXPECT_EQ(yl_class_metadata_method(metadata, 0), nullptr);
  yl_class_metadata_release(metadata);
  expect_nothing_left();
}

TEST_F(MetadataTest, MalformedClassDescriptorsAreRefusedLeavingNothing) {
  struct Case {
    const char* name;
    void (*spoil)(ClassInput*);
  };
  // Each entry breaks one thing in an otherwise valid input. The "absent" list cases keep their
  // non-zero counts, which is what makes the null wrong. Property and method records are mostly
  // spoiled at index 1, so a check that looked at the first record alone would be caught.
  const Case cases[] = {
      {"size 64", [](ClassInput* in) { in->descriptor.struct_size = 64; }},
      {"absent name", [](ClassInput* in) { in->descriptor.name = nullptr; }},
      {"empty name", [](ClassInput* in) { in->name[0] = '\0'; }},
      {"properties absent", [](ClassInput* in) { in->descriptor.properties = nullptr; }},
      {"methods absent", [](ClassInput* in) { in->descriptor.methods = nullptr; }},
      {"property size 24", [](ClassInput* in) { in->properties[1].struct_size = 24; }},
      {"property without name", [](ClassInput* in) { in->properties[1].name = nullptr; }},
      {"method size 40", [](ClassInput* in) { in->methods[1].struct_size = 40; }},
      {"method without name", [](ClassInput* in) { in->methods[1].name = nullptr; }},
      {"parameters absent", [](ClassInput* in) { in->methods[0].parameter_names = nullptr; }},
  };
  for (const Case& c : cases) {
    // A fresh input for each case, because spoiling is permanent and would otherwise mix one fault
    // with the next.
    ClassInput input;
    c.spoil(&input);
    // Starts as OK so that a refusal which forgot to set the status would fail the check; the
    // success tests start from an error for the same reason.
    YLRuntimeStatus status = YL_RUNTIME_OK;
    EXPECT_EQ(yl_class_metadata_create(runtime_, &input.descriptor, &status), nullptr) << c.name;
    EXPECT_EQ(status, YL_RUNTIME_INVALID_ARGUMENT) << c.name;
    expect_nothing_left();
  }
  YLRuntimeStatus status = YL_RUNTIME_OK;
  EXPECT_EQ(yl_class_metadata_create(runtime_, nullptr, &status), nullptr);
  EXPECT_EQ(status, YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_class_metadata_create(runtime_, nullptr, nullptr), nullptr);
}

// Every allocation of a creation fails in turn: each failure is OUT_OF_MEMORY and leaves nothing.
TEST_F(MetadataTest, ClassExhaustionAtEveryStepLeavesNothing) {
  ClassInput input;
  // If a creation makes N requests, rounds 1 to N each lose a different one and round N + 1 gets
  // through, which ends the loop. The number N need not be known in advance.
  for (uint64_t failing = 1;; ++failing) {
    heap_.requests = 0;
    heap_.fail_at = failing;
    YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
    YLClassMetadata* metadata = yl_class_metadata_create(runtime_, &input.descriptor, &status);
    // Disarmed before anything else runs, so that the release and the checks cannot meet a refusal
    // meant for the creation.
    heap_.fail_at = 0;
    if (metadata != nullptr) {
      EXPECT_EQ(status, YL_RUNTIME_OK);
      // A floor, not an exact count: passing it means at least ten different requests were refused
      // in earlier rounds.
      EXPECT_GT(failing, 10u);  // record, three texts, two arrays, property and method texts
      yl_class_metadata_release(metadata);
      expect_nothing_left();
      break;
    }
    EXPECT_EQ(status, YL_RUNTIME_OUT_OF_MEMORY) << failing;
    expect_nothing_left();
    // Stops the test if creation keeps failing whatever request is refused; the loop itself has no
    // other bound.
    ASSERT_LT(failing, 100u);
  }
}

TEST_F(MetadataTest, HugeCountsFailAsExhaustion) {
  // One real record stands behind an enormous count, so creation has to fail before it walks the
  // list.
  YLPropertyDescriptor property{YL_PROPERTY_DESCRIPTOR_SIZE, 0, "P", nullptr, 0};
  // placeholder
  YLClassDescriptor descriptor{YL_CLASS_DESCRIPTOR_SIZE, 0,         "Huge", nullptr, nullptr, 1, 1,
                               UINT64_MAX / 8,           &property, 0,      nullptr};
  YLRuntimeStatus status = YL_RUNTIME_OK;
  EXPECT_EQ(yl_class_metadata_create(runtime_, &descriptor, &status), nullptr);
  EXPECT_EQ(status, YL_RUNTIME_OUT_OF_MEMORY);
  expect_nothing_left();

  const char* name = "p";
  // The same overflow for a list of names: 2^62 - 1 pointers of 8 bytes come to 2^65 - 8 bytes,
  // with a single name behind the count.
  YLCallableDescriptor callable{
      YL_CALLABLE_DESCRIPTOR_SIZE, 0, "f", nullptr, nullptr, 1, 1, UINT64_MAX / 4, &name, 0, nullptr};
  EXPECT_EQ(yl_callable_metadata_create(runtime_, &callable, &status), nullptr);
  EXPECT_EQ(status, YL_RUNTIME_OUT_OF_MEMORY);
  expect_nothing_left();
}

TEST_F(MetadataTest, ReferenceCountingFreesAtZero) {
  ClassInput input;
  YLClassMetadata* metadata = yl_class_metadata_create(runtime_, &input.descriptor, nullptr);
  ASSERT_NE(metadata, nullptr);
  // Creation gives the caller one reference and retain adds a second while returning the same
  // pointer, so two releases are due.
  EXPECT_EQ(yl_class_metadata_retain(metadata), metadata);
  yl_class_metadata_release(metadata);
  EXPECT_EQ(live_metadata(), 1u);
  EXPECT_STREQ(yl_class_metadata_name(metadata), "Point");  // still alive after one release
  yl_class_metadata_release(metadata);
  expect_nothing_left();

  YLCallableDescriptor descriptor{
      YL_CALLABLE_DESCRIPTOR_SIZE, 0, "f", nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr};
  YLCallableMetadata* callable = yl_callable_metadata_create(runtime_, &descriptor, nullptr);
  ASSERT_NE(callable, nullptr);
  EXPECT_EQ(yl_callable_metadata_retain(callable), callable);
  // The statistic counts objects, not references: it stays at 1 after the retain.
  EXPECT_EQ(live_metadata(), 1u);
  yl_callable_metadata_release(callable);
  EXPECT_STREQ(yl_callable_metadata_descriptor(callable)->name, "f");
  yl_callable_metadata_release(callable);
  expect_nothing_left();
}

TEST_F(MetadataTest, LiveMetadataKeepsItsRuntime) {
  ClassInput input;
  YLClassMetadata* metadata = yl_class_metadata_create(runtime_, &input.descriptor, nullptr);
  ASSERT_NE(metadata, nullptr);
  yl_execution_context_leave(context_);
  yl_execution_context_destroy(context_);
  // Cleared so that TearDown does not leave and destroy the context a second time. With the
  // context gone, the metadata is what keeps the runtime busy.
  context_ = nullptr;
  // A BUSY answer leaves the runtime intact, so runtime_ stays set and the destroy can be tried
  // again.
  EXPECT_EQ(yl_runtime_destroy(runtime_), YL_RUNTIME_BUSY);
  // Works with no context entered, so the metadata finds its runtime by itself.
  yl_class_metadata_release(metadata);
  // TearDown destroys the runtime, which must now succeed.
}

TEST_F(MetadataTest, AbsentRuntimeResolvesToTheCurrentContext) {
  ClassInput input;
  // With a null runtime the creation uses the one whose context is entered on this thread, which
  // SetUp arranged.
  YLClassMetadata* metadata = yl_class_metadata_create(nullptr, &input.descriptor, nullptr);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->runtime, runtime_);
  EXPECT_EQ(live_metadata(), 1u);
  EXPECT_GT(heap_.live, baseline_live_);  // allocated through this runtime's allocator
  yl_class_metadata_release(metadata);
  expect_nothing_left();
}

// A plain TEST with no fixture: no runtime is created or entered here, so the null answers cannot
// depend on one. Pointers come back null, counts 0 and the source location empty.
TEST(MetadataAbsent, AccessorsAnswerNothingForAbsentMetadata) {
  EXPECT_EQ(yl_class_metadata_retain(nullptr), nullptr);
  yl_class_metadata_release(nullptr);
  EXPECT_EQ(yl_class_metadata_name(nullptr), nullptr);
  EXPECT_EQ(yl_class_metadata_base_name(nullptr), nullptr);
  YLSourceLocation source = yl_class_metadata_source(nullptr);
  EXPECT_EQ(source.path, nullptr);
  EXPECT_EQ(source.line, 0);
  EXPECT_EQ(yl_class_metadata_property_count(nullptr), 0u);
  EXPECT_EQ(yl_class_metadata_method_count(nullptr), 0u);
  EXPECT_EQ(yl_class_metadata_property(nullptr, 0), nullptr);
  EXPECT_EQ(yl_class_metadata_method(nullptr, 0), nullptr);
  EXPECT_EQ(yl_callable_metadata_retain(nullptr), nullptr);
  yl_callable_metadata_release(nullptr);
  EXPECT_EQ(yl_callable_metadata_descriptor(nullptr), nullptr);
  EXPECT_EQ(yl_value_class_metadata(nullptr), nullptr);
  EXPECT_EQ(yl_value_callable_metadata(nullptr), nullptr);
}

// ---- Callables ----------------------------------------------------------------------------------

struct CallableInput {
  char name[16] = "Outer::Inner";
  char type[8] = "NUMBER";
  char path[8] = "f.q";
  char a[4] = "a";
  char c[4] = "c";
  // Absent names sit in the middle here and at the front of the captures, so the checks show that
  // a gap becomes empty text without shifting its neighbours.
  const char* parameters[3] = {a, nullptr, "b"};
  const char* captures[2] = {nullptr, c};
  // Member initialisers run in declaration order, so the buffers and lists above must stay above.
  // The pointers lead back into this object, which is therefore used in place and not copied.
  YLCallableDescriptor descriptor{
      YL_CALLABLE_DESCRIPTOR_SIZE, 0, name, type, path, 40, 9, 3, parameters, 2, captures};
};

TEST_F(MetadataTest, CallableCopiesEveryPartOfTheDescriptor) {
  CallableInput input;
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  YLCallableMetadata* metadata = yl_callable_metadata_create(runtime_, &input.descriptor, &status);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(status, YL_RUNTIME_OK);
  for (char* text : {input.name, input.type, input.path, input.a, input.c}) text[0] = '#';

  // Callables are read through one descriptor-shaped view, where classes have an accessor for each
  // part. The view belongs to the metadata and is not used after the release.
  const YLCallableDescriptor* view = yl_callable_metadata_descriptor(metadata);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->struct_size, 72u);
  EXPECT_STREQ(view->name, "Outer::Inner");
  EXPECT_STREQ(view->return_type_name, "NUMBER");
  EXPECT_STREQ(view->source_path, "f.q");
  EXPECT_EQ(view->line, 40);
  EXPECT_EQ(view->column, 9);
  ASSERT_EQ(view->parameter_count, 3u);
  EXPECT_STREQ(view->parameter_names[0], "a");
  EXPECT_STREQ(view->parameter_names[1], "");
  EXPECT_STREQ(view->parameter_names[2], "b");
  ASSERT_EQ(view->capture_count, 2u);
  EXPECT_STREQ(view->capture_names[0], "");
  EXPECT_STREQ(view->capture_names[1], "c");
  EXPECT_EQ(live_metadata(), 1u);
  yl_callable_metadata_release(metadata);
  expect_nothing_left();
}

// A callable may have an empty name, which a class may not; a null name is refused for both.
TEST_F(MetadataTest, CallableWithEmptyNameAndNoListsSucceeds) {
  YLCallableDescriptor descriptor{
      YL_CALLABLE_DESCRIPTOR_SIZE, 0, "", nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr};
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  YLCallableMetadata* metadata = yl_callable_metadata_create(runtime_, &descriptor, &status);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(status, YL_RUNTIME_OK);
  const YLCallableDescriptor* view = yl_callable_metadata_descriptor(metadata);
  EXPECT_STREQ(view->name, "");
  EXPECT_EQ(view->return_type_name, nullptr);
  EXPECT_EQ(view->source_path, nullptr);
  // Lists with a count of 0 stay null, so a reader must go by the count before touching the array.
  EXPECT_EQ(view->parameter_names, nullptr);
  EXPECT_EQ(view->capture_names, nullptr);
  yl_callable_metadata_release(metadata);
  expect_nothing_left();
}

TEST_F(MetadataTest, MalformedCallableDescriptorsAreRefusedLeavingNothing) {
  struct Case {
    const char* name;
    void (*spoil)(CallableInput*);
  };
  const Case cases[] = {
      {"size 64", [](CallableInput* in) { in->descriptor.struct_size = 64; }},
      {"absent name", [](CallableInput* in) { in->descriptor.name = nullptr; }},
      {"parameters absent", [](CallableInput* in) { in->descriptor.parameter_names = nullptr; }},
      {"captures absent", [](CallableInput* in) { in->descriptor.capture_names = nullptr; }},
  };
  for (const Case& c : cases) {
    CallableInput input;
    c.spoil(&input);
    // Starts as OK so that the INVALID_ARGUMENT seen below must have been written by the refused
    // creation.
    YLRuntimeStatus status = YL_RUNTIME_OK;
    EXPECT_EQ(yl_callable_metadata_create(runtime_, &input.descriptor, &status), nullptr) << c.name;
    EXPECT_EQ(status, YL_RUNTIME_INVALID_ARGUMENT) << c.name;
    expect_nothing_left();
  }
  EXPECT_EQ(yl_callable_metadata_create(runtime_, nullptr, nullptr), nullptr);
}

TEST_F(MetadataTest, CallableExhaustionAtEveryStepLeavesNothing) {
  CallableInput input;
  // The same sweep as for classes: one more request survives in each round until a creation
  // completes, and the heap must be back at its baseline after each failure.
  for (uint64_t failing = 1;; ++failing) {
    heap_.requests = 0;
    heap_.fail_at = failing;
    YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
    YLCallableMetadata* metadata = yl_callable_metadata_create(runtime_, &input.descriptor, &status);
    heap_.fail_at = 0;
    if (metadata != nullptr) {
      EXPECT_EQ(status, YL_RUNTIME_OK);
      // Passing needs at least eight refused rounds first, a floor below the eleven pieces listed.
      EXPECT_GT(failing, 8u);  // record, three texts, two arrays, five names
      yl_callable_metadata_release(metadata);
      expect_nothing_left();
      break;
    }
    EXPECT_EQ(status, YL_RUNTIME_OUT_OF_MEMORY) << failing;
    expect_nothing_left();
    ASSERT_LT(failing, 100u);
  }
}

// ---- Values holding metadata ----------------------------------------------------------------------

TEST_F(MetadataTest, ValuesHandOutTheirMetadataBorrowed) {
  ClassInput input;
  YLClassMetadata* klass = yl_class_metadata_create(runtime_, &input.descriptor, nullptr);
  ASSERT_NE(klass, nullptr);
  // The value takes a reference of its own, so klass now has two holders: this test and the
  // object.
  YLValue object = yl_value_object(klass);
  // The pointer handed back is borrowed: no reference is added, so none of these look-ups is
  // paired with a release.
  EXPECT_EQ(yl_value_class_metadata(&object), klass);
  EXPECT_EQ(yl_value_callable_metadata(&object), nullptr);

  YLCallableDescriptor descriptor{
      YL_CALLABLE_DESCRIPTOR_SIZE, 0, "blk", nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr};
  YLCallableMetadata* callable = yl_callable_metadata_create(runtime_, &descriptor, nullptr);
  ASSERT_NE(callable, nullptr);
  YLValue block = yl_value_codeblock_ir(0, callable, nullptr, 0);
  EXPECT_EQ(yl_value_callable_metadata(&block), callable);
  EXPECT_EQ(yl_value_class_metadata(&block), nullptr);

  // A value of another kind has neither sort of metadata and answers null to both questions.
  YLValue number = yl_value_integer(5);
  EXPECT_EQ(yl_value_class_metadata(&number), nullptr);
  EXPECT_EQ(yl_value_callable_metadata(&number), nullptr);

  // The values hold their own references: the creator's may go first.
  yl_class_metadata_release(klass);
  yl_callable_metadata_release(callable);
  // Both objects survive their creator's release, one held by the object value and one by the code
  // block.
  EXPECT_EQ(live_metadata(), 2u);
  EXPECT_STREQ(yl_class_metadata_name(yl_value_class_metadata(&object)), "Point");
  // Drops the last reference to the class metadata; releasing the block does the same for the
  // callable, which brings the count to 0.
  yl_value_release(&object);
  yl_value_release(&block);
  EXPECT_EQ(live_metadata(), 0u);
}

}  // namespace
