// The value families of this build: registered before any test runs, in the order the engines test a
// receiver, and the placeholders of the families not built, whose values answer every member read and
// method call with the family's code and a message saying so, on every engine.
#include <gtest/gtest.h>

#include <string>

#include "builtins/support/core_builtin_fixture.h"
#include "builtins/value_families.h"
#include "runtime/value_families.h"
#include "vm/objects.h"

namespace {

using builtins_test::CoreBuiltinTest;
using builtins_test::Result;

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

class UnbuiltValueFamilies : public CoreBuiltinTest {
 protected:
  YLValue resource(const char* type_name) { return own(fixture::native_resource(context_, type_name)); }
  const YLCallStackLink* stack() { return hooks_.call_stack(hooks_.engine); }
};

TEST_F(UnbuiltValueFamilies, AnswerThatTheFamilyIsNotAvailable) {
  struct Case {
    const char* type_name;
    const char* code;
    const char* member_message;
    const char* method_message;
  } cases[] = {
      {"qarvi.graph", "QGR5006",
       "graph member access failed: 'Rows' cannot be served, the GRAPH value family is not available in this "
       "engine build",
       "graph method invocation failed: 'Query' cannot be served, the GRAPH value family is not available in "
       "this engine build"},
      {"QARVI.IMAGE", "QIM6106",
       "image member access failed: 'Rows' cannot be served, the IMAGE value family is not available in this "
       "engine build",
       "image method invocation failed: 'Query' cannot be served, the IMAGE value family is not available in "
       "this engine build"},
  };
  for (const Case& c : cases) {
    for (YLValueFamilyEngine engine : {YL_VALUE_FAMILY_ENGINE_VM, YL_VALUE_FAMILY_ENGINE_DIRECT}) {
      SCOPED_TRACE(std::string(c.type_name) +
                   (engine == YL_VALUE_FAMILY_ENGINE_VM ? " on the VM" : " direct"));
      const YLValue value = resource(c.type_name);
      YLVmCompletion read{};
      ASSERT_TRUE(qarvi::vm::value_family_member_get(stack(), &value, "Rows", engine, kCallSite, &read));
      Result member(read);
      EXPECT_EQ(member.code(), c.code);
      EXPECT_EQ(member.message(), c.member_message);
      EXPECT_EQ(member.error()->location.line, kCallSite.line);
      YLVmCompletion call{};
      ASSERT_TRUE(qarvi::vm::value_family_invoke(stack(), context_, &value, "Query", nullptr, 0, engine,
                                                 kCallSite, &call));
      Result method(call);
      EXPECT_EQ(method.code(), c.code);
      EXPECT_EQ(method.message(), c.method_message);
      EXPECT_EQ(method.error()->frame_count, 2u);
    }
  }
  // Other type names are no family's; a REGEX value takes method calls only.
  const YLValue other = resource("qarvi.database.cursor");
  const YLValue regex = resource("QARVI.REGEX");
  YLVmCompletion unused{};
  EXPECT_FALSE(qarvi::vm::value_family_member_get(stack(), &other, "Rows", YL_VALUE_FAMILY_ENGINE_VM,
                                                  kCallSite, &unused));
  EXPECT_FALSE(qarvi::vm::value_family_invoke(stack(), context_, &other, "Query", nullptr, 0,
                                              YL_VALUE_FAMILY_ENGINE_VM, kCallSite, &unused));
  EXPECT_FALSE(qarvi::vm::value_family_member_get(stack(), &regex, "Pattern", YL_VALUE_FAMILY_ENGINE_VM,
                                                  kCallSite, &unused));
}

}  // namespace
