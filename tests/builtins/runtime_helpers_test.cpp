// The built-in routines' own helpers: the standard argument errors, whole-number arguments and
// statistics counters.
#include "builtins/core/runtime_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "builtins/support/entered_runtime.h"

namespace {

using builtins_test::EnteredRuntime;
using builtins_test::Held;
using builtins_test::text_of;

// The result points to the error held by value, so it has to be read before that value is
// released.
const YLRuntimeError* error_body(const YLValue& value) {
  return yl_value_as_error(&value);
}

// Adds nothing to its base; the separate class gives the error tests their own group name.
class RuntimeErrorTest : public EnteredRuntime {};
class RuntimeHelperTest : public EnteredRuntime {};

// ---- Argument errors -----------------------------------------------------------------------------

TEST_F(RuntimeErrorTest, BuiltinArgumentErrors) {
  YLVmCompletion out{};
  // The error is written into out.value, which the test owns and has to release before the next
  // call reuses out.
  builtin_bad_index(&out, nullptr, "SUBSTR", -2, 5, 1, {"a.q", 0, 1, 1});
  EXPECT_EQ(out.status, YL_VM_COMPLETION_ERROR);
  EXPECT_STREQ(error_body(out.value)->code, "YLR3013");
  EXPECT_STREQ(error_body(out.value)->message, "SUBSTR() index -2 is outside the valid range 1..6");
  yl_value_release(&out.value);

  // A STRING where a STRING is expected: the helper words the error and does not judge whether the
  // argument fits.
  Held received(yl_value_string("x"));
  builtin_type_error(&out, nullptr, "LEN", "a STRING", received.ptr(), {"a.q", 0, 1, 1});
  EXPECT_STREQ(error_body(out.value)->code, "YLR3010");
  EXPECT_STREQ(error_body(out.value)->message, "LEN() expects a STRING, received STRING");
  yl_value_release(&out.value);

  // A null argument pointer is worded as "no value" instead of being read.
  builtin_type_error(&out, nullptr, "ABS", "a number", nullptr, {"a.q", 0, 1, 1});
  EXPECT_STREQ(error_body(out.value)->message, "ABS() expects a number, received no value");
  yl_value_release(&out.value);
}

// ---- Whole-number arguments and statistics -------------------------------------------------------

TEST(IntegerArgumentTest, AcceptsIntegersAndWholeFiniteNumbersOnly) {
  struct Case {
    YLValue value;
    bool accepted;
    int64_t whole;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The range is not symmetric for doubles: -2^63 is INT64_MIN and is accepted, while 2^63 is one
  // more than INT64_MAX and is refused. A LOGICAL is not taken as 0 or 1.
  const Case cases[] = {
      {yl_value_integer(INT64_MIN), true, INT64_MIN},
      {yl_value_number(3.0), true, 3},
      {yl_value_number(-9223372036854775808.0), true, INT64_MIN},
      {yl_value_number(3.5), false, 0},
      {yl_value_number(nan), false, 0},
      {yl_value_number(inf), false, 0},
      {yl_value_number(-inf), false, 0},
      {yl_value_number(9223372036854775808.0), false, 0},
      {yl_value_logical(true), false, 0},
      {yl_value_null(), false, 0},
  };
  for (const Case& c : cases) {
    // Compared only after an accepted argument; the test does not settle what a refusal leaves
    // here.
    int64_t out = 12345;
    EXPECT_EQ(get_integer_argument(&c.value, &out), c.accepted) << c.value.as.number;
    if (c.accepted) {
      EXPECT_EQ(out, c.whole);
    }
  }
  int64_t out = 0;
  EXPECT_FALSE(get_integer_argument(nullptr, &out));
  const YLValue one = yl_value_integer(1);
  EXPECT_FALSE(get_integer_argument(&one, nullptr));
}

TEST_F(RuntimeHelperTest, StatisticsCountersBecomeIntegersOrNearestNumbers) {
  Held map(yl_value_map());
  ASSERT_TRUE(runtime_stats_set(map.ptr(), "small", 42));
  // 2^63 - 1 is the largest counter that still fits an INTEGER.
  ASSERT_TRUE(runtime_stats_set(map.ptr(), "edge", (uint64_t{1} << 63) - 1));
  ASSERT_TRUE(runtime_stats_set(map.ptr(), "huge", UINT64_MAX));
  EXPECT_EQ(text_of(map.get()),
            "{\"small\": 42, \"edge\": 9223372036854775807, \"huge\": 1.84467440737096e+19}");
  Held key(yl_value_string("huge"));
  const YLValue* huge = yl_map_get(map.ptr(), key.ptr());
  ASSERT_NE(huge, nullptr);
  // The text above shows 15 digits, too few to tell neighbouring doubles apart, so kind and value
  // are checked directly. UINT64_MAX is 2^64 - 1, and the nearest double is 2^64.
  EXPECT_EQ(huge->kind, YL_VALUE_NUMBER);
  EXPECT_EQ(huge->as.number, 18446744073709551616.0);
}

}  // namespace
