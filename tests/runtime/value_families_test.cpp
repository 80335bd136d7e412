// The registry of value families: which family a receiver finds (order, type names, kind tests, receiver
// kinds), replacement by name, the records it refuses, and the error records families fill. The families
// of this build are registered in this process too; every family made here has a name and type names of
// its own, so none of them claims a value of another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/native_resource.h"
#include "runtime/value_families.h"
#include "support/runtime_fixture.h"

namespace {

using qarvi_test::EnteredRuntime;
using qarvi_test::Held;

// Registers value families in the registry of the process and checks which of them a look-up
// returns for a receiver. by_type_names() builds most of the records, resource() in the fixture
// makes receivers to match, and this function is a member reader that declines every request, for
// records that need one. The registry hands back the very records it was given, so registered ones
// are static and results are compared by address. Other families may already be present, so tests
// measure counts and positions relative to what they find.
uint32_t no_member(const YLValue*, const char*, YLValue*, YLValueFamilyError*) {
  return YL_VALUE_FAMILY_DECLINED;
}

// A family of native resources told by their type names alone.
YLValueFamily by_type_names(const char* name, const char* const* type_names) {
  // The failure defaults may stay empty because the record has neither a member reader nor a
  // method call. The name and the type list are kept as pointers and must live as long as the
  // record is registered; the list ends with a null pointer.
  return YLValueFamily{
      name, YL_VALUE_FAMILY_NATIVE_RESOURCES, type_names, nullptr, nullptr, nullptr, {}, {}, nullptr};
}

class ValueFamilies : public EnteredRuntime {
 protected:
  // The caller owns the value: most tests wrap it in Held, and the thread test releases it by
  // hand.
  YLValue resource(const char* type_name) { return fixture::native_resource(context_, type_name); }
};

TEST_F(ValueFamilies, TheFirstRegisteredFamilyThatAcceptsAReceiverServesIt) {
  // "test.order.shared" is in both lists, so only the order of registration can decide who serves
  // it.
  static const char* const kFirstTypes[] = {"test.order.shared", nullptr};
  static const char* const kSecondTypes[] = {"test.order.other", "test.order.shared", nullptr};
  static const YLValueFamily first = by_type_names("test order first", kFirstTypes);
  static const YLValueFamily second = by_type_names("test order second", kSecondTypes);
  const size_t before = yl_value_family_count();
  ASSERT_TRUE(yl_value_family_register(&first));
  ASSERT_TRUE(yl_value_family_register(&second));
  ASSERT_EQ(yl_value_family_count(), before + 2);
  // New families go to the end, so the first lands at the old count and the second one after it;
  // the index past the last gives null.
  EXPECT_EQ(yl_value_family_at(before), &first);
  EXPECT_EQ(yl_value_family_at(before + 1), &second);
  EXPECT_EQ(yl_value_family_at(before + 2), nullptr);

  Held shared(resource("test.order.shared"));
  Held other(resource("test.order.other"));
  Held neither(resource("test.order.none"));
  Held prefix(resource("test.order"));  // type names compare whole
  EXPECT_EQ(yl_value_family_for(&shared.get()), &first);
  EXPECT_EQ(yl_value_family_for(&other.get()), &second);
  EXPECT_EQ(yl_value_family_for(&neither.get()), nullptr);
  EXPECT_EQ(yl_value_family_for(&prefix.get()), nullptr);
  EXPECT_EQ(yl_value_family_for(nullptr), nullptr);
}

TEST_F(ValueFamilies, AFamilyRegisteredUnderATakenNameTakesItsPlace) {
  static const char* const kTypes[] = {"test.replaced", nullptr};
  static const YLValueFamily placeholder = by_type_names("test replaced", kTypes);
  // Same name and same types as the placeholder, but another address, which is how the checks tell
  // the two apart.
  static const YLValueFamily built = by_type_names("test replaced", kTypes);
  ASSERT_TRUE(yl_value_family_register(&placeholder));
  const size_t count = yl_value_family_count();
  ASSERT_TRUE(yl_value_family_register(&built));
  EXPECT_EQ(yl_value_family_count(), count);
  // The placeholder was the last entry, and its successor holds the same position: replacing
  // neither appends nor reorders.
  EXPECT_EQ(yl_value_family_at(count - 1), &built);
  Held value(resource("test.replaced"));
  EXPECT_EQ(yl_value_family_for(&value.get()), &built);
}

// A kind test sees only receivers of the kinds its family serves; with type names as well, only the
// resources that have one of them.
int kind_tests = 0;
// Treats whatever is not a native resource as a map. That holds because only the map family and
// the resource family below use it.
bool accepts_tagged(const YLValue* value) {
  ++kind_tests;
  if (value->kind == YL_VALUE_NATIVE_RESOURCE) return !yl_native_resource_is_closed(value);
  YLValue key = yl_value_string("test.tagged");
  const bool tagged = yl_map_get(value, &key) != nullptr;
  // The key is released only after the look-up, and the answer is already reduced to a bool by
  // then.
  yl_value_release(&key);
  return tagged;
}

TEST_F(ValueFamilies, KindTestsSeeOnlyTheReceiversTheirFamilyServes) {
  static const char* const kTypes[] = {"test.tagged", nullptr};
  static const YLValueFamily maps = {"test tagged maps",
                                     YL_VALUE_FAMILY_MAPS,
                                     nullptr,
                                     accepts_tagged,
                                     no_member,
                                     nullptr,
                                     {"QTT0001", "tagged member access failed"},
                                     {},
                                     nullptr};
  // Shares its kind test with the map family, so a count of 1 for an open resource also shows that
  // the map family's test was not run on it.
  static const YLValueFamily resources = {"test tagged resources",
                                          YL_VALUE_FAMILY_NATIVE_RESOURCES,
                                          kTypes,
                                          accepts_tagged,
                                          nullptr,
                                          nullptr,
                                          {},
                                          {},
                                          nullptr};
  ASSERT_TRUE(yl_value_family_register(&maps));
  ASSERT_TRUE(yl_value_family_register(&resources));

  Held tagged(yl_value_map());
  ASSERT_TRUE(yl_map_set(tagged.ptr(), yl_value_string("test.tagged"), yl_value_logical(true)));
  Held plain(yl_value_map());
  Held text(yl_value_string("test.tagged"));
  Held array(yl_value_array());
  const YLValue number = yl_value_integer(7);
  Held open(resource("test.tagged"));
  Held closed(resource("test.tagged"));
  // A closed resource keeps its type name, so the kind test still runs and is what turns it down:
  // one call, no family.
  ASSERT_EQ(yl_native_resource_close(context_, closed.ptr()), YL_RUNTIME_OK);
  Held other(resource("test.untagged"));
  struct Case {
    const YLValue* receiver;
    const YLValueFamily* family;
    // The number of kind-test calls expected for this one look-up; 0 means that the receiver kind
    // or the type name ruled both families out beforehand.
    int kind_tests;
  } cases[] = {
      {&tagged.get(), &maps, 1},   {&plain.get(), nullptr, 1}, {&text.get(), nullptr, 0},
      {&array.get(), nullptr, 0},  {&number, nullptr, 0},      {&open.get(), &resources, 1},
      {&closed.get(), nullptr, 1}, {&other.get(), nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fixture::text_of(*c.receiver));
    // The counter is global, so it is reset right before the look-up it measures.
    kind_tests = 0;
    const YLValueFamily* found = yl_value_family_for(c.receiver);
    if (c.family != nullptr) {
      EXPECT_EQ(found, c.family);
    } else {
      // A null family in the table means neither of these two, as this test speaks only for its
      // own families.
      EXPECT_NE(found, &maps);
      EXPECT_NE(found, &resources);
    }
    EXPECT_EQ(kind_tests, c.kind_tests);
  }
}

TEST_F(ValueFamilies, RecordsTheEnginesCannotUseAreRefused) {
  static const char* const kTypes[] = {"test.refused", nullptr};
  // From here on each record breaks one rule and is otherwise usable, so a refusal can be put down
  // to that rule. They may be locals because a refused record is not kept.
  const YLValueFamily nameless = by_type_names(nullptr, kTypes);
  // With neither type names nor a kind test, the family would have no means of telling its
  // receivers from others.
  const YLValueFamily untested = by_type_names("test refused", nullptr);
  YLValueFamily member_without_defaults = by_type_names("test refused", kTypes);
  member_without_defaults.read_member = no_member;
  // A member reader needs both a default code and a default message; here the message is missing,
  // and in the method record below the code is.
  member_without_defaults.member_failure = {"QTR0001", nullptr};
  YLValueFamily method_without_defaults = by_type_names("test refused", kTypes);
  method_without_defaults.call_method = [](YLExecutionContext*, const YLValue*, const char*, const YLValue*,
                                           size_t, YLValue*, YLValueFamilyError*) -> uint32_t {
    return YL_VALUE_FAMILY_DECLINED;
  };
  method_without_defaults.method_failure = {nullptr, "refused method failed"};
  YLValueFamily no_receivers = by_type_names("test refused", kTypes);
  no_receivers.receivers = 0;
  YLValueFamily unknown_receivers = by_type_names("test refused", kTypes);
  // Adds an unknown bit and keeps the valid one, so a known receiver kind does not excuse an
  // unknown one.
  unknown_receivers.receivers |= 1u << 5;
  static const YLValueFamily registered = by_type_names("test refused, registered", kTypes);
  ASSERT_TRUE(yl_value_family_register(&registered));
  // Copies the name of a registered family but serves maps instead of resources: a replacement may
  // not change the receiver kinds.
  YLValueFamily other_receivers = registered;
  other_receivers.receivers = YL_VALUE_FAMILY_MAPS;
  const size_t count = yl_value_family_count();
  const YLValueFamily* const refused[] = {
      nullptr,       &nameless,          &untested,       &member_without_defaults, &method_without_defaults,
      &no_receivers, &unknown_receivers, &other_receivers};
  for (const YLValueFamily* family : refused) EXPECT_FALSE(yl_value_family_register(family));
  EXPECT_EQ(yl_value_family_count(), count);
  // The refused replacement must also leave the registered record where it was.
  EXPECT_EQ(yl_value_family_at(count - 1), &registered);
}

// Look-ups on other threads run while families register: each sees its family once it is published,
// and never another one.
TEST_F(ValueFamilies, ThreadLookUpsRunWhileFamiliesRegister) {
  constexpr int kReaders = 4;
  // These arrays are static because the families stay registered after the test ends. The strings
  // must not change once c_str() has been taken, as both the records and the type lists point into
  // them.
  static std::string types[kReaders];
  static const char* type_lists[kReaders][2];
  static YLValueFamily families[kReaders];
  YLValue resources[kReaders];
  for (int i = 0; i < kReaders; ++i) {
    types[i] = "test.thread." + std::to_string(i);
    type_lists[i][0] = types[i].c_str();
    type_lists[i][1] = nullptr;
    families[i] = by_type_names(types[i].c_str(), type_lists[i]);
    resources[i] = resource(types[i].c_str());
  }
  // Holds the readers back until all have been created, so that their look-ups overlap with the
  // registrations.
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    // The index is captured by value, since the loop changes its own while the thread runs.
    readers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Ends the polling if a family never appears; found then stays below kReaders and the test
      // fails instead of hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        const YLValueFamily* family = yl_value_family_for(&resources[i]);
        if (family == &families[i]) {
          found.fetch_add(1);
          return;
        }
        // Null is expected until the family is published, so only a different family counts as
        // wrong.
        if (family != nullptr) wrong.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (int i = 0; i < kReaders; ++i) EXPECT_TRUE(yl_value_family_register(&families[i]));
  for (std::thread& reader : readers) reader.join();
  // The readers use these values, so they are released only after the joins.
  for (YLValue& value : resources) yl_value_release(&value);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(found.load(), kReaders);
}

// Fills the registry, then exits with 0 when one more family is refused and a registered one may still
// be replaced.
[[noreturn]] void fill_the_registry() {
  static const char* const kTypes[] = {"test.full", nullptr};
  static std::string names[YL_VALUE_FAMILY_CAPACITY];
  static YLValueFamily families[YL_VALUE_FAMILY_CAPACITY];
  // Loops on the registry's count and not on i, because families registered earlier already take
  // up places. Each pass adds one family, so i stays within the arrays.
  for (size_t i = 0; yl_value_family_count() < YL_VALUE_FAMILY_CAPACITY; ++i) {
    names[i] = "test full " + std::to_string(i);
    families[i] = by_type_names(names[i].c_str(), kTypes);
    // Exit code 2 marks a failure while filling, apart from the 1 for a broken rule at the end.
    if (!yl_value_family_register(&families[i])) std::_Exit(2);
  }
  static const YLValueFamily one_more = by_type_names("test full, one more", kTypes);
  const bool refused = !yl_value_family_register(&one_more);
  // Registering a record again under its own name is a replacement and needs no free place, so it
  // must succeed even when the registry is full.
  const bool replaced = yl_value_family_register(yl_value_family_at(0));
  std::_Exit(refused && replaced && yl_value_family_count() == YL_VALUE_FAMILY_CAPACITY ? 0 : 1);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so this one starts before
// the thread test has created any threads.
TEST(ValueFamiliesDeathTest, AFullRegistryRefusesTheNextFamily) {
  // Registrations last for the process: the registry is filled in a child of its own.
  EXPECT_EXIT(fill_the_registry(), ::testing::ExitedWithCode(0), "");
}

TEST(ValueFamilyErrors, TheRecordHoldsACutCodeAndAFormattedMessage) {
  YLValueFamilyError error{};
  yl_value_family_error_set(&error, "QTE0001-LONGER-THAN-SIXTEEN", "member '%s' failed %d times", "Size", 3);
  // The code field holds 15 characters and a NUL, so the text is cut after its second hyphen.
  EXPECT_STREQ(error.code, "QTE0001-LONGER-");
  ASSERT_NE(error.message, nullptr);
  EXPECT_STREQ(error.message, "member 'Size' failed 3 times");
  yl_value_family_error_set(&error, nullptr, nullptr);  // code only, and no message: the defaults
  EXPECT_STREQ(error.code, "");
  EXPECT_EQ(error.message, nullptr);
  // Checks that a long message is kept whole, in contrast to the code.
  const std::string long_text(5000, 'x');
  yl_value_family_error_set(&error, "QTE0002", "%s", long_text.c_str());
  EXPECT_EQ(std::strlen(error.message), long_text.size());
  // Freeing also empties the code and nulls the message, so the record does not keep a dangling
  // pointer.
  yl_value_family_error_free(&error);
  EXPECT_STREQ(error.code, "");
  EXPECT_EQ(error.message, nullptr);
  // Both functions accept a missing record and do nothing that the test could see.
  yl_value_family_error_set(nullptr, "QTE0003", "ignored");
  yl_value_family_error_free(nullptr);
}

}  // namespace
