// Core built-ins of the array and map families, called through the dispatcher: results, the changes
// they make to the caller's container, argument checks and refused insertions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins/support/core_builtin_fixture.h"

namespace {

using builtins_test::CoreBuiltinTest;
using builtins_test::Result;
using builtins_test::text_of;

// Calls the array and map routines by name and checks their results, error codes and messages. The
// same container value is passed to several calls and then read back, which shows that the
// routines change the caller's container in place, or leave it alone when they fail. A shared base
// fixture keeps a second runtime, whose string makes an insertion fail on demand.
YLValue integer(int64_t value) {
  return yl_value_integer(value);
}

// One call that must fail. The name is written in the case the message should repeat.
struct FailureCase {
  const char* name;
  std::vector<YLValue> arguments;
  const char* code;
  const char* message;
};

class ContainerBuiltinTest : public CoreBuiltinTest {
 protected:
  void SetUp() override {
    CoreBuiltinTest::SetUp();
    // Starts as an error, so the check below passes only if yl_runtime_create really reports
    // success.
    YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
    other_runtime_ = yl_runtime_create(nullptr, &status);
    ASSERT_EQ(status, YL_RUNTIME_OK);
  }
  void TearDown() override {
    // The string must be released before its runtime is destroyed, because it belongs to that
    // runtime.
    yl_value_release(&foreign_);
    EXPECT_EQ(yl_runtime_destroy(other_runtime_), YL_RUNTIME_OK);
    CoreBuiltinTest::TearDown();
  }

  // A STRING that belongs to another runtime: no container of the test runtime may take it.
  YLValue foreign() {
    // The string is made on first use and then handed out again. The fixture keeps ownership and
    // releases it at tear-down, so tests must not release it.
    if (foreign_.kind == YL_VALUE_NULL) {
      EXPECT_TRUE(yl_value_try_string_n(other_runtime_, "far", 3, &foreign_));
    }
    return foreign_;
  }

  void expect_failing(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
      Result result = call(c.name, c.arguments);
      // A failed ASSERT leaves only this helper: the remaining cases are skipped, but the calling
      // test goes on.
      ASSERT_FALSE(result.ok()) << c.message;
      EXPECT_EQ(result.code(), c.code) << c.message;
      EXPECT_EQ(result.message(), c.message);
    }
  }

  YLRuntime* other_runtime_ = nullptr;
  // NULL means that foreign() has not made the string yet.
  YLValue foreign_ = yl_value_null();
};

class ArrayBuiltinTest : public ContainerBuiltinTest {};

TEST_F(ArrayBuiltinTest, MinAndMaxKeepTheFirstOfEqualElements) {
  struct ExtremeCase {
    const char* name;
    YLValue array;
    std::string expected;
    YLValueKind kind;
  };
  // The kind shows which of two equal elements was kept: MAX of 1 and 1.0 gives the INTEGER
  // because it comes first, and MIN of 1.0 and 1 gives the NUMBER. Strings compare by character,
  // so "9" is greater than "10".
  const ExtremeCase cases[] = {
      {"MIN", array_of({integer(3), yl_value_number(1.5), integer(2)}), "1.5", YL_VALUE_NUMBER},
      {"MAX", array_of({integer(1), yl_value_number(1.0)}), "1", YL_VALUE_INTEGER},
      {"min", array_of({yl_value_number(1.0), integer(1)}), text_of(yl_value_number(1.0)), YL_VALUE_NUMBER},
      {"MAX", array_of({str("10"), str("9"), str("1")}), "9", YL_VALUE_STRING},
      {"MIN", array_of({dec("2.5"), integer(2), dec("3")}), "2", YL_VALUE_INTEGER},
      {"MAX", array_of({integer(7)}), "7", YL_VALUE_INTEGER},
  };
  for (const ExtremeCase& c : cases) {
    Result result = call(c.name, {c.array});
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result.value().kind, c.kind) << text_of(c.array);
    EXPECT_EQ(text_of(result.value()), c.expected) << text_of(c.array);
  }
}

TEST_F(ArrayBuiltinTest, MinAndMaxRejectBadArguments) {
  // The last row is refused although both elements equal 1: a NUMBER and a decimal do not compare,
  // while the INTEGER and decimals in the test above do.
  expect_failing({
      {"Min", {}, "YLR3010", "Min() expects exactly 1 ARRAY argument, received 0"},
      {"MAX", {array_of({}), integer(1)}, "YLR3010", "MAX() expects exactly 1 ARRAY argument, received 2"},
      {"min", {integer(1)}, "YLR3010", "min() expects one ARRAY argument, received INTEGER"},
      {"MIN", {array_of({})}, "YLR3010", "MIN() requires a non-empty ARRAY"},
      {"MIN",
       {array_of({integer(1), str("a")})},
       "YLR3010",
       "MIN() ARRAY elements must all be mutually comparable"},
      {"MAX",
       {array_of({yl_value_number(1.0), dec("1")})},
       "YLR3010",
       "MAX() ARRAY elements must all be mutually comparable"},
  });
}

TEST_F(ArrayBuiltinTest, StoringRoutinesChangeTheCallersArray) {
  // The array goes from a b c to a b c d, then a B c d, then first a B c d, then first a B c d
  // last; removing the fourth element, c, leaves first a B d last.
  YLValue a = array_of({str("a"), str("b"), str("c")});
  Result added = call("AADD", {a, str("d")});
  ASSERT_TRUE(added.ok()) << added.message();
  EXPECT_EQ(added.text(), "d");
  // A NUMBER with a whole value such as 2.0 is accepted as an index; the next test shows 1.5 being
  // refused.
  Result set = call("aset", {a, yl_value_number(2.0), str("B")});
  ASSERT_TRUE(set.ok()) << set.message();
  EXPECT_EQ(set.text(), "B");
  Result inserted = call("AINS", {a, integer(1), str("first")});
  ASSERT_TRUE(inserted.ok());
  // The array has five elements here, so index 6 is one past the end, and AINS appends.
  Result appended = call("AINS", {a, integer(6), str("last")});
  ASSERT_TRUE(appended.ok()) << appended.message();
  Result removed = call("ADEL", {a, integer(4)});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.text(), "c");
  EXPECT_EQ(text_of(a), text_of(array_of({str("first"), str("a"), str("B"), str("d"), str("last")})));
}

TEST_F(ArrayBuiltinTest, IndexesAreCheckedAgainstTheCount) {
  YLValue a = array_of({integer(1), integer(2), integer(3)});
  const std::string before = text_of(a);
  // With three elements AINS takes 1 to 4, because it may append, while ASET and ADEL take 1 to 3.
  // An index that is too large gives YLR3013; zero, a fraction or a wrong kind gives YLR3010.
  expect_failing({
      {"AINS", {a, integer(5), integer(0)}, "YLR3013", "AINS() index 5 is outside the valid range 1..4"},
      {"ASet", {a, integer(4), integer(0)}, "YLR3013", "ASet() index 4 is outside the valid range 1..3"},
      {"ADEL", {a, integer(4)}, "YLR3013", "ADEL() index 4 is outside the valid range 1..3"},
      {"ASET",
       {a, integer(0), integer(0)},
       "YLR3010",
       "ASET() expects a positive one-based INTEGER index, received INTEGER"},
      {"ADEL",
       {a, yl_value_number(1.5)},
       "YLR3010",
       "ADEL() expects a positive one-based INTEGER index, received NUMBER"},
      {"AINS",
       {a, str("1"), integer(0)},
       "YLR3010",
       "AINS() expects a positive one-based INTEGER index, received STRING"},
  });
  // None of the refused calls may have changed the shared array.
  EXPECT_EQ(text_of(a), before);
  // An empty array has no valid index, which the message shows as the range 1..0.
  Result empty_del = call("ADEL", {array_of({}), integer(1)});
  EXPECT_EQ(empty_del.message(), "ADEL() index 1 is outside the valid range 1..0");
}

TEST_F(ArrayBuiltinTest, ArrayArgumentAndCountAreChecked) {
  const char* expected = "an ARRAY and the required arguments";
  YLValue a = array_of({});
  YLValue map = own(yl_value_map());
  struct ShapeCase {
    const char* name;
    std::vector<YLValue> arguments;
    const char* received;
  };
  // The message names the kind of the first argument, even when that one is right and the count is
  // wrong: AADD with only an array says it received ARRAY.
  const ShapeCase cases[] = {
      {"AADD", {a}, "ARRAY"},
      {"aadd", {map, integer(1)}, "MAP"},
      {"ASET", {a, integer(1)}, "ARRAY"},
      {"AINS", {}, "no value"},
      {"ADEL", {integer(1), integer(1)}, "INTEGER"},
  };
  for (const ShapeCase& c : cases) {
    Result result = call(c.name, c.arguments);
    EXPECT_EQ(result.code(), "YLR3010");
    EXPECT_EQ(result.message(), std::string(c.name) + "() expects " + expected + ", received " + c.received);
  }
}

TEST_F(ArrayBuiltinTest, RefusedInsertionIsAnErrorAndLeavesTheArrayUnchanged) {
  YLValue a = array_of({integer(1)});
  for (const char* name : {"AADD", "ASET", "AINS"}) {
    std::vector<YLValue> arguments{a, foreign()};
    // ASET and AINS take an index between the array and the value, so 1 is put in there; AADD has
    // none.
    if (std::string(name) != "AADD") arguments.insert(arguments.begin() + 1, integer(1));
    Result result = call(name, arguments);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.code(), "YLR3010");
    EXPECT_EQ(result.message(), std::string(name) + "() could not store the value");
    // Checked after each routine, so the next one also starts from [1].
    EXPECT_EQ(text_of(a), "[1]") << name;
  }
}

class MapBuiltinTest : public ContainerBuiltinTest {};

TEST_F(MapBuiltinTest, MapRoutinesReadAndChangeTheCallersMap) {
  YLValue map = own(yl_value_map());
  Result first = call("MAPSET", {map, str("b"), integer(1)});
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first.value().as.integer, 1);
  ASSERT_TRUE(call("MapSet", {map, str("a"), integer(2)}).ok());
  ASSERT_TRUE(call("MAPSET", {map, str("b"), integer(3)}).ok());  // replaced in place

  Result keys = call("KEYS", {map});
  Result values = call("values", {map});
  // Keys come back in the order they were first stored: b stays ahead of a although its value was
  // replaced later. The values follow the same order.
  EXPECT_EQ(text_of(keys.value()), text_of(array_of({str("b"), str("a")})));
  EXPECT_EQ(text_of(values.value()), text_of(array_of({integer(3), integer(2)})));

  Result has = call("HASKEY", {map, str("a")});
  EXPECT_TRUE(has.value().as.logical);
  // Keys are case-sensitive: "A" is not found although "a" is there.
  Result has_not = call("HASKEY", {map, str("A")});
  EXPECT_EQ(has_not.value().kind, YLValueKind{YL_VALUE_LOGICAL});
  EXPECT_FALSE(has_not.value().as.logical);

  Result removed = call("MAPREMOVE", {map, str("b")});
  EXPECT_EQ(removed.value().as.integer, 3);
  // Removing a key that is not there succeeds and returns NULL.
  Result absent = call("MAPREMOVE", {map, str("zzz")});
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent.value().kind, YLValueKind{YL_VALUE_NULL});
  EXPECT_EQ(yl_map_count(&map), 1u);
}

TEST_F(MapBuiltinTest, MapArgumentAndCountAreChecked) {
  YLValue map = own(yl_value_map());
  struct ShapeCase {
    const char* name;
    std::vector<YLValue> arguments;
    const char* received;
  };
  // As with arrays, the kind reported is that of the first argument, so a correct map with a
  // missing or extra argument still reads as MAP.
  const ShapeCase cases[] = {
      {"MAPSET", {map, str("k")}, "MAP"}, {"haskey", {array_of({}), integer(1)}, "ARRAY"},
      {"MAPREMOVE", {map}, "MAP"},        {"KEYS", {}, "no value"},
      {"Values", {map, map}, "MAP"},
  };
  for (const ShapeCase& c : cases) {
    Result result = call(c.name, c.arguments);
    EXPECT_EQ(result.code(), "YLR3010");
    EXPECT_EQ(result.message(),
              std::string(c.name) + "() expects a MAP and the required arguments, received " + c.received);
  }
}

TEST_F(MapBuiltinTest, RefusedInsertionIsAnErrorAndLeavesTheMapUnchanged) {
  YLValue map = own(yl_value_map());
  ASSERT_TRUE(yl_map_set(&map, yl_value_string("k"), yl_value_integer(1)));
  const std::string before = text_of(map);
  // The key already exists, so a replacement that dropped the old value before failing would show
  // in the comparison at the end.
  Result as_value = call("MAPSET", {map, str("k"), foreign()});
  EXPECT_EQ(as_value.code(), "YLR3010");
  EXPECT_EQ(as_value.message(), "MAPSET() could not store the value");
  // Here the key is the foreign part; it is refused with the same message as a foreign value.
  Result as_key = call("mapset", {map, foreign(), integer(2)});
  EXPECT_EQ(as_key.message(), "mapset() could not store the value");
  EXPECT_EQ(text_of(map), before);
}

}  // namespace
