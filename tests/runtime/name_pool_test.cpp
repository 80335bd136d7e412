// The name pool: one counted copy per name, shared by every object that carries it, gone with its last
// holder; the table survives growth and removals in any order.
#include "runtime/name_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "support/runtime_fixture.h"

using qarvi_test::CountingAllocator;
using qarvi_test::EnteredRuntime;
using yl_runtime_detail::pool_name;
using yl_runtime_detail::release_name;

namespace {

class NamePoolTest : public EnteredRuntime {};

TEST_F(NamePoolTest, EqualTextsShareOneCopyUntilTheLastHolderGoes) {
  char* first = pool_name(runtime_, "Total");
  char* second = pool_name(runtime_, "Total");
  char* other = pool_name(runtime_, "total");  // names are kept as written
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  EXPECT_STREQ(other, "total");
  release_name(runtime_, first);
  EXPECT_EQ(pool_name(runtime_, "Total"), second) << "one holder is left";
  release_name(runtime_, second);
  release_name(runtime_, second);
  release_name(runtime_, other);
  EXPECT_EQ(runtime_->names.count, 0u);
}

TEST_F(NamePoolTest, GrowthAndRemovalsInAnyOrderLoseNoName) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("name" + std::to_string(i * 7919 % 3001));
  std::vector<char*> held;
  for (const std::string& text : texts) held.push_back(pool_name(runtime_, text.c_str()));
  std::mt19937 random(12345);
  std::vector<size_t> order(held.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  // Half go in random order; every one left is still found as itself.
  for (size_t k = 0; k < order.size() / 2; ++k) release_name(runtime_, held[order[k]]);
  for (size_t k = order.size() / 2; k < order.size(); ++k) {
    const size_t i = order[k];
    char* again = pool_name(runtime_, texts[i].c_str());
    EXPECT_EQ(again, held[i]) << texts[i];
    release_name(runtime_, again);
    release_name(runtime_, held[i]);
  }
  EXPECT_EQ(runtime_->names.count, 0u);
}

TEST_F(NamePoolTest, ObjectsOfOneClassHoldTheirNamesOnce) {
  std::vector<YLValue> objects;
  for (int i = 0; i < 100; ++i) {
    YLValue object = yl_value_object_with_class_name("Point", 0, 0);
    ASSERT_TRUE(yl_object_define_property(&object, "X", "INTEGER", yl_value_integer(i)));
    ASSERT_TRUE(yl_object_define_property(&object, "Y", nullptr, yl_value_integer(-i)));
    objects.push_back(object);
  }
  const YLObject* first = yl_value_as_object(&objects[0]);
  const YLObject* last = yl_value_as_object(&objects[99]);
  EXPECT_EQ(first->class_name, last->class_name);
  EXPECT_EQ(first->properties[0].name, last->properties[0].name);
  EXPECT_EQ(first->properties[0].type_name, last->properties[0].type_name);
  EXPECT_STREQ(last->properties[1].name, "Y");
  EXPECT_EQ(runtime_->names.count, 4u);  // "Point", "X", "INTEGER", "Y"
  for (YLValue& object : objects) yl_value_release(&object);
  EXPECT_EQ(runtime_->names.count, 0u);
}

// A held name is the address every object property of that text points to, and it outlives the objects,
// so no other text can be pooled at it; giving it back leaves the pool as the objects alone would.
TEST_F(NamePoolTest, AHeldNameIsTheAddressOfEveryPropertyOfItsTextUntilGivenBack) {
  const char* held = yl_runtime_hold_pooled_name(runtime_, "Total");
  ASSERT_NE(held, nullptr);
  YLValue object = yl_value_object_with_class_name("Box", 0, 0);
  ASSERT_TRUE(yl_object_define_property(&object, "Total", nullptr, yl_value_integer(1)));
  EXPECT_EQ(yl_value_as_object(&object)->properties[0].name, held);
  yl_value_release(&object);
  ASSERT_EQ(runtime_->names.count, 1u) << "the holder keeps its name";
  EXPECT_STREQ(held, "Total");
  const char* other = yl_runtime_hold_pooled_name(runtime_, "Tulip");  // same size, could reuse the block
  EXPECT_NE(other, held);
  yl_runtime_release_pooled_name(runtime_, other);
  yl_runtime_release_pooled_name(runtime_, held);
  yl_runtime_release_pooled_name(runtime_, nullptr);
  EXPECT_EQ(yl_runtime_hold_pooled_name(runtime_, nullptr), nullptr);
  EXPECT_EQ(runtime_->names.count, 0u);
}

// Look-ups are remembered by the caller's pointer; what the caller's storage holds now decides.
TEST_F(NamePoolTest, ARememberedPlaceThatNowHoldsAnotherTextPoolsThatText) {
  char place[16] = "Width";
  char* width = pool_name(runtime_, place);
  EXPECT_EQ(pool_name(runtime_, place), width);
  const struct { const char* now; } cases[] = {{"Height"}, {"Widt"}, {"Widths"}, {"width"}, {""}};
  for (const auto& c : cases) {
    std::strcpy(place, c.now);
    char* pooled = pool_name(runtime_, place);
    EXPECT_NE(pooled, width) << c.now;
    EXPECT_STREQ(pooled, c.now);
    EXPECT_EQ(pool_name(runtime_, place), pooled) << c.now;
    release_name(runtime_, pooled);
    release_name(runtime_, pooled);
  }
  std::strcpy(place, "Width");
  EXPECT_EQ(pool_name(runtime_, place), width);
  release_name(runtime_, width);
  release_name(runtime_, width);
  release_name(runtime_, width);
  EXPECT_EQ(runtime_->names.count, 0u);
}

// A name whose last holder went is forgotten by the memo: pooling it again from the same place makes a
// fresh copy (a stale answer shows as a use after free under ASan).
TEST_F(NamePoolTest, ANameFreedWithItsLastHolderIsPooledAfreshFromTheSamePlace) {
  const char* place = "Radius";
  const char* other = "Radius";  // may or may not be the same storage; both must work
  for (int round = 0; round < 3; ++round) {
    YLValue object = yl_value_object_with_class_name("Circle", 0, 0);
    ASSERT_TRUE(yl_object_define_property(&object, place, nullptr, yl_value_integer(round)));
    char* again = pool_name(runtime_, other);
    EXPECT_EQ(yl_value_as_object(&object)->properties[0].name, again);
    release_name(runtime_, again);
    yl_value_release(&object);
    EXPECT_EQ(runtime_->names.count, 0u);
  }
  char* kept = pool_name(runtime_, place);
  EXPECT_STREQ(kept, "Radius");
  release_name(runtime_, kept);
}

// An object made like a kept layout is the object defining its properties one at a time makes: the
// same shared names, the same storage (the third property moves them out of the block), its own values.
TEST_F(NamePoolTest, ObjectsMadeLikeALayoutMatchObjectsDefinedOneAtATime) {
  const auto define = [](YLValue* object) {
    ASSERT_TRUE(yl_object_define_property(object, "X", "INTEGER", yl_value_integer(0)));
    ASSERT_TRUE(yl_object_define_property(object, "Name", "ANY", yl_value_string("pt")));
    ASSERT_TRUE(yl_object_define_property(object, "Free", nullptr, yl_value_null()));
  };
  YLValue model = yl_value_object_vm(nullptr, 1, 2);
  define(&model);
  YLObjectLayout* layout = yl_object_layout_of(&model);
  ASSERT_NE(layout, nullptr);
  yl_value_release(&model);
  YLValue defined = yl_value_object_vm(nullptr, 1, 2);
  define(&defined);
  YLValue copied = yl_value_null();
  ASSERT_TRUE(yl_value_object_vm_like(nullptr, 1, 2, layout, &copied));
  const YLObject* a = yl_value_as_object(&defined);
  const YLObject* b = yl_value_as_object(&copied);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->class_name, a->class_name);
  EXPECT_EQ(b->module_id_low, 2u);
  EXPECT_EQ(b->property_count, a->property_count);
  EXPECT_EQ(b->property_capacity, a->property_capacity);
  EXPECT_EQ(b->header.node.size, a->header.node.size);
  for (uint64_t i = 0; i < a->property_count; ++i) {
    EXPECT_EQ(b->properties[i].name, a->properties[i].name) << i;
    EXPECT_EQ(b->properties[i].type_name, a->properties[i].type_name) << i;
    EXPECT_EQ(b->properties[i].value.kind, a->properties[i].value.kind) << i;
  }
  YLObjectProperty* x = yl_object_find_property(&copied, "X");
  x->value = yl_value_integer(5);  // the layout keeps its own value
  yl_value_release(&copied);
  ASSERT_TRUE(yl_value_object_vm_like(nullptr, 1, 2, layout, &copied));
  EXPECT_EQ(yl_object_find_property(&copied, "x")->value.as.integer, 0);
  yl_value_release(&copied);
  yl_value_release(&defined);
  EXPECT_EQ(runtime_->names.count, 5u) << "the layout holds its names";
  yl_object_layout_free(layout);
  EXPECT_EQ(runtime_->names.count, 0u);
}

TEST(NamePoolStorageTest, ARefusedNameLeavesNothingAndTheTableGoesWithTheRuntime) {
  CountingAllocator counting;
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  config.allocator = counting.table();
  YLRuntime* runtime = yl_runtime_create(&config, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  YLValue object = yl_value_object_with_class_name("Thing", 0, 0);
  counting.fail = true;
  EXPECT_FALSE(yl_object_define_property(&object, "Refused", nullptr, yl_value_integer(1)));
  counting.fail = false;
  EXPECT_EQ(yl_object_find_property(&object, "Refused"), nullptr);
  ASSERT_TRUE(yl_object_define_property(&object, "Kept", "STRING", yl_value_string("x")));
  YLValue model = yl_value_object_vm(nullptr, 0, 0);  // room for one property
  ASSERT_TRUE(yl_object_define_property(&model, "Kept", "STRING", yl_value_string("x")));
  ASSERT_TRUE(yl_object_define_property(&model, "Moves", nullptr, yl_value_string("y")));
  YLObjectLayout* layout = yl_object_layout_of(&model);
  ASSERT_NE(layout, nullptr);
  YLValue like = yl_value_null();
  counting.succeed_before_failing = 1;  // the object's block, not the array its properties move to
  EXPECT_FALSE(yl_value_object_vm_like(nullptr, 0, 0, layout, &like));
  counting.succeed_before_failing = -1;
  counting.fail = false;
  EXPECT_EQ(like.kind, YL_VALUE_NULL);
  yl_value_release(&object);
  yl_value_release(&model);
  yl_object_layout_free(layout);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  EXPECT_EQ(counting.live_blocks, 0);
}

}  // namespace
