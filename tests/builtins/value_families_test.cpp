// The value families of this build: registered before any test runs, in the order the engines test a
// receiver.
#include <gtest/gtest.h>

#include <iterator>

#include "builtins/value_families.h"
#include "runtime/value_families.h"

namespace {

TEST(BuiltValueFamilies, AreRegisteredInTheOrderTheEnginesTestReceivers) {
  ASSERT_TRUE(qarvi_value_families_registered);
  const char* const expected[] = {"MUTEX, ATOMICINTEGER, CHANNEL",
                                  "REGEX",
                                  "DATABASE",
                                  "GRAPH",
                                  "IMAGE",
                                  "WEBSOCKET",
                                  "TASK",
                                  "form-control MAP"};
  ASSERT_GE(yl_value_family_count(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_STREQ(yl_value_family_at(i)->name, expected[i]);
}

}  // namespace
