// Core built-ins that reach the host and the runtime: SLEEP, the form actions sent through the
// execution context's host-action handler, and the cycle collector's GCCOLLECT and GCSTATS.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "builtins/support/core_builtin_fixture.h"

namespace {

using builtins_test::CoreBuiltinTest;
using builtins_test::Result;

YLValue integer(int64_t value) {
  return yl_value_integer(value);
}

class FormActionBuiltinTest : public CoreBuiltinTest {
 protected:
  // One record carries data both ways: the handler writes action and form, while a test sets
  // answer and reply beforehand for the handler to return. The form is kept as a std::string, so
  // it stays readable after the callback's own pointer is gone.
  struct Seen {
    YLHostAction action = 0;
    std::string form;
    YLRuntimeStatus answer = YL_RUNTIME_OK;
    const char* reply = "";
  };

  void install_handler() {
    // The lambda captures nothing, so it converts to a plain function pointer, and its state has
    // to travel through the data argument, here the address of seen_. The ASSERT inside this
    // helper returns from the helper alone; the calling test would carry on.
    ASSERT_EQ(yl_execution_context_set_host_action_handler(
                  context_,
                  [](YLExecutionContext*, YLHostAction action, const char* form, void* data, char* reply,
                     size_t reply_size) {
                    auto* seen = static_cast<Seen*>(data);
                    seen->action = action;
                    seen->form = form;
                    // The copy is bounded by reply_size and ends in a NUL. An empty reply
                    // therefore writes just the terminator, which is how a test asks for the
                    // status name in the message.
                    std::snprintf(reply, reply_size, "%s", seen->reply);
                    return seen->answer;
                  },
                  &seen_),
              YL_RUNTIME_OK);
  }

  Seen seen_;
};

TEST_F(FormActionBuiltinTest, ActionsReachTheHostHandler) {
  install_handler();
  struct ActionCase {
    const char* name;
    YLHostAction action;
  };
  const ActionCase cases[] = {
      {"SHOWFORM", YL_HOST_ACTION_SHOW_FORM},
      {"hideForm", YL_HOST_ACTION_HIDE_FORM},
      {"CloseForm", YL_HOST_ACTION_CLOSE_FORM},
  };
  // The record is not cleared between rounds. Because each case expects a different action, a call
  // that failed to reach the handler would leave the previous action behind and fail the action
  // check.
  for (const ActionCase& c : cases) {
    Result result = call(c.name, {str("Main")});
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result.value().kind, YLValueKind{YL_VALUE_NULL});
    EXPECT_EQ(seen_.action, c.action);
    EXPECT_EQ(seen_.form, "Main");
  }
}

TEST_F(FormActionBuiltinTest, RefusedActionsNameTheActionFormAndReason) {
  // This has to run before install_handler(). With no handler in place the built-in reports the
  // status name NOT_FOUND as the reason.
  Result no_handler = call("SHOWFORM", {str("Main")});
  EXPECT_EQ(no_handler.code(), "YLR3025");
  EXPECT_EQ(no_handler.message(), "SHOW 'Main' failed: NOT_FOUND");
  // There is still no handler here, yet the reason is INVALID_ARGUMENT and not NOT_FOUND, so an
  // empty form name is refused before the lack of a handler matters.
  Result empty = call("ShowForm", {str("")});
  EXPECT_EQ(empty.code(), "YLR3025");
  EXPECT_EQ(empty.message(), "SHOW '' failed: INVALID_ARGUMENT");

  install_handler();
  // When the handler fails and also leaves a reply, the reply text takes the place of the status
  // name: the message ends in "no form named Settings", not NOT_FOUND.
  seen_.answer = YL_RUNTIME_NOT_FOUND;
  seen_.reply = "no form named Settings";
  Result replied = call("HIDEFORM", {str("Settings")});
  EXPECT_EQ(replied.code(), "YLR3025");
  EXPECT_EQ(replied.message(), "HIDE 'Settings' failed: no form named Settings");
  // With the reply cleared the message falls back to the name of the status, BUSY.
  seen_.reply = "";
  seen_.answer = YL_RUNTIME_BUSY;
  Result busy = call("CLOSEFORM", {str("Main")});
  EXPECT_EQ(busy.message(), "CLOSE 'Main' failed: BUSY");
}

TEST_F(FormActionBuiltinTest, ArgumentsAreChecked) {
  Result kind = call("SHOWFORM", {integer(1)});
  EXPECT_EQ(kind.code(), "YLR3010");
  EXPECT_EQ(kind.message(), "SHOWFORM() expects a STRING form name, received INTEGER");
  // The message repeats the routine name as the caller spelled it, so a call to "closeform" gets a
  // lower-case name back.
  Result count = call("closeform");
  EXPECT_EQ(count.code(), "YLR3010");
  EXPECT_EQ(count.message(), "closeform() expects exactly 1 argument");
  Result two = call("HIDEFORM", {str("a"), str("b")});
  EXPECT_EQ(two.message(), "HIDEFORM() expects exactly 1 argument");
}

class SleepBuiltinTest : public CoreBuiltinTest {};

TEST_F(SleepBuiltinTest, SleepTakesOneNonNegativeInteger) {
  Result slept = call("Sleep", {integer(1)});
  ASSERT_TRUE(slept.ok());
  EXPECT_EQ(slept.value().kind, YLValueKind{YL_VALUE_NULL});
  // Refused are no argument, a negative value, a NUMBER even though 1.0 is whole, a numeric string
  // and a second argument. They share one message, which says SLEEP() in capitals although the
  // call is spelled "sleep".
  const std::vector<std::vector<YLValue>> refused = {
      {}, {integer(-1)}, {yl_value_number(1.0)}, {str("5")}, {integer(1), integer(2)}};
  for (const std::vector<YLValue>& arguments : refused) {
    Result result = call("sleep", arguments);
    EXPECT_EQ(result.code(), "YLR3010");
    EXPECT_EQ(result.message(), "SLEEP() expects one non-negative INTEGER millisecond value");
  }
}

class CollectorBuiltinTest : public CoreBuiltinTest {};

TEST_F(CollectorBuiltinTest, GccollectFreesUnreachableCycles) {
  YLValue cycle = yl_value_array();
  // The array becomes its own element. Releasing the outer handle afterwards leaves the reference
  // held by that element, so reference counting alone cannot free the array and only the collector
  // can.
  ASSERT_TRUE(yl_array_append(&cycle, yl_value_copy(cycle)));
  yl_value_release(&cycle);
  Result collected = call("GCCOLLECT");
  ASSERT_TRUE(collected.ok()) << collected.message();
  ASSERT_EQ(collected.value().kind, YLValueKind{YL_VALUE_INTEGER});
  // The count is checked as a lower bound, so the test does not fix how the collector counts
  // nodes. That nothing survived is shown by live_values() being zero.
  EXPECT_GE(collected.value().as.integer, 1);
  EXPECT_EQ(live_values(), 0u);

  Result bad = call("gccollect", {integer(1)});
  EXPECT_EQ(bad.code(), "YLR3010");
  EXPECT_EQ(bad.message(), "GCCOLLECT() expects no arguments");
}

TEST_F(CollectorBuiltinTest, GcstatsReportsTheCountersInOrder) {
  Result stats = call("GcStats");
  ASSERT_TRUE(stats.ok()) << stats.message();
  // The position in this list matters as well as the name: entry i of the returned map must have
  // key i.
  const char* keys[] = {"runtimeId",           "liveObjects",       "liveCells",
                        "trackedBytes",        "peakTrackedBytes",  "strongHandles",
                        "weakReferences",      "executionContexts", "metadataObjects",
                        "nativeResources",     "nativeModules",     "collections",
                        "cycleNodesCollected", "finalizersRun",     "allocationsSinceCollection"};
  // The size is asserted before the loop, so no index runs past the map and an added counter fails
  // the test instead of going unnoticed.
  ASSERT_EQ(yl_map_count(&stats.value()), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) {
    const YLMapEntry* entry = yl_map_entry_at(&stats.value(), i);
    EXPECT_STREQ(yl_value_string_data(&entry->key), keys[i]);
    EXPECT_EQ(entry->value.kind, YLValueKind{YL_VALUE_INTEGER}) << keys[i];
  }
  // Entry 0 is runtimeId. INTEGER is signed, so the value is cast back to unsigned before it is
  // compared with the runtime's id.
  EXPECT_EQ(static_cast<uint64_t>(yl_map_entry_at(&stats.value(), 0)->value.as.integer),
            yl_runtime_id(runtime_));
  EXPECT_EQ(yl_map_entry_at(&stats.value(), 7)->value.as.integer, 1);  // this test's context

  Result bad = call("GCSTATS", {integer(1)});
  EXPECT_EQ(bad.code(), "YLR3010");
  EXPECT_EQ(bad.message(), "GCSTATS() expects no arguments");
}

}  // namespace
