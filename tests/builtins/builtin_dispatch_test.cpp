// The built-in dispatcher: routing by name through the library groups in table order, then the core
// routines, the unknown-name error, and how a group's failure becomes an ERROR value.
#include "builtins/core/builtin_dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/core/core_builtins.h"
#include "builtins/support/core_builtin_fixture.h"
#include "runtime/builtin_catalog.h"

namespace {

using builtins_test::CoreBuiltinTest;
using builtins_test::Result;

// Records which fake groups were asked and what the claiming one received.
struct GroupLog {
  std::vector<std::string> asked;
  const YLBuiltinGroupCall* last_call = nullptr;
  std::string last_origin;
  bool fail = false;
  const char* failure_code = "";
  const char* failure_message = nullptr;
  bool leave_result = false;
};
GroupLog* g_log = nullptr;

bool claims_alpha(const char* name) {
  g_log->asked.push_back("alpha");
  return yl_ascii_iequal(name, "ALPHA");
}
bool claims_alpha_too(const char* name) {
  g_log->asked.push_back("second");
  return yl_ascii_iequal(name, "ALPHA") || yl_ascii_iequal(name, "BETA");
}
bool invoke_fake(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  g_log->last_origin = call->origin_path != nullptr ? call->origin_path : "";
  EXPECT_EQ(call->result->kind, YLValueKind{YL_VALUE_NULL});
  if (!g_log->fail || g_log->leave_result) {
    *call->result = yl_value_string(call->name);
  }
  if (!g_log->fail) return true;
  std::snprintf(failure->code, sizeof failure->code, "%s", g_log->failure_code);
  if (g_log->failure_message != nullptr) failure->message = strdup(g_log->failure_message);
  return false;
}

class DispatchTest : public CoreBuiltinTest {
 protected:
  void SetUp() override {
    CoreBuiltinTest::SetUp();
    g_log = &log_;
  }
  void TearDown() override {
    g_log = nullptr;
    CoreBuiltinTest::TearDown();
  }

  Result call_groups(const char* name, std::vector<YLValue> arguments = {}) {
    YLVmCompletion completion{};
    call_builtin_with_groups(&completion, groups_.data(), groups_.size(), &hooks_, name, arguments.data(),
                             arguments.size(), kCallSite);
    return Result(completion);
  }

  GroupLog log_;
  std::vector<YLBuiltinGroup> groups_ = {
      {"unbuilt", nullptr, nullptr, "QXX0000", "never", 0},
      {"alpha", claims_alpha, invoke_fake, "QAL1000", "alpha failed", 0},
      {"second", claims_alpha_too, invoke_fake, "YLR3030", "second failed", 1},
  };
};

TEST_F(DispatchTest, TheFirstGroupThatClaimsTheNameHandlesIt) {
  Result alpha = call_groups("Alpha");
  ASSERT_TRUE(alpha.ok());
  EXPECT_EQ(alpha.text(), "Alpha");  // the name as the caller wrote it
  EXPECT_EQ(log_.asked, (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(log_.last_origin, "/app/main.qbc");

  log_.asked.clear();
  Result beta = call_groups("beta");
  ASSERT_TRUE(beta.ok());
  EXPECT_EQ(log_.asked, (std::vector<std::string>{"alpha", "second"}));

  // Core routines are reached only after every group has been asked.
  log_.asked.clear();
  Result core = call_groups("LEN", {str("abc")});
  ASSERT_TRUE(core.ok());
  EXPECT_EQ(core.value().as.integer, 3);
  EXPECT_EQ(log_.asked, (std::vector<std::string>{"alpha", "second"}));
}

TEST_F(DispatchTest, GroupFailuresUseTheRecordOrTheGroupDefaults) {
  log_.fail = true;
  struct FailureCase {
    const char* name;
    const char* record_code;
    const char* record_message;
    const char* code;
    const char* message;
  };
  const FailureCase cases[] = {
      {"ALPHA", "", nullptr, "QAL1000", "alpha failed"},
      {"ALPHA", "QAL1007", "disk %d full %s", "QAL1007", "disk %d full %s"},
      {"ALPHA", "", "only a message", "QAL1000", "only a message"},
      {"BETA", "QTH0001", nullptr, "YLR3030", "second failed"},  // this group's code is fixed
  };
  for (const FailureCase& c : cases) {
    log_.failure_code = c.record_code;
    log_.failure_message = c.record_message;
    Result result = call_groups(c.name);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), c.code);
    EXPECT_EQ(result.message(), c.message);
    const YLRuntimeError* error = result.error();
    EXPECT_EQ(error->location.line, kCallSite.line);
    ASSERT_EQ(error->frame_count, 2u);  // the calling routine, then its caller
    EXPECT_STREQ(error->frames[0].routine_name, "Report");
    EXPECT_EQ(error->frames[0].line, kCallSite.line);
    EXPECT_STREQ(error->frames[1].routine_name, "Main");
    EXPECT_EQ(error->frames[1].line, inner_.call_site.line);
  }
}

TEST_F(DispatchTest, AFailingGroupsResultIsReleased) {
  log_.fail = true;
  log_.leave_result = true;
  Result result = call_groups("ALPHA");
  EXPECT_FALSE(result.ok());
  // The fixture's leak check at tear-down catches a result left behind.
}

TEST_F(DispatchTest, UnknownNamesFailWithTheNameAsWritten) {
  Result result = call_groups("NoSuchThing", {yl_value_integer(1)});
  EXPECT_EQ(result.code(), "YLR3010");
  EXPECT_EQ(result.message(), "unknown built-in routine 'NoSuchThing'");
  EXPECT_EQ(result.error()->frame_count, 2u);
}

TEST_F(DispatchTest, CoreNamesIgnoreCaseAndMessagesRepeatTheCallersCase) {
  for (const char* name : {"sleep", "Sleep", "SLEEP"}) {
    Result result = call(name, {yl_value_integer(0)});
    EXPECT_TRUE(result.ok()) << name;
  }
  Result trimmed = call("tRiM", {yl_value_integer(0)});
  EXPECT_EQ(trimmed.message(), "tRiM() expects exactly one STRING argument");
}

TEST_F(DispatchTest, TheRoutingTableListsTheFifteenGroupsInOrder) {
  const char* titles[] = {"Synchronisation",      "Threads",
                          "MossDB client",        "Files",
                          "Regular expressions",  "Script resource factories",
                          "First-run support",    "Binary files and streaming SHA-256",
                          "Content cryptography", "WebSocket server",
                          "Cryptography",         "TOTP codes",
                          "URL/HTTP client",      "Array statistics",
                          "Scalar math"};
  const char* codes[] = {"QSC7000",     "YLR3030",   "QMD5000", "QFI6000", "QRG1000",
                         "QSI1000",     "QFR1000",   "QBY1000", "QCV2000", "QWS6000",
                         "QCRYPTO1000", "QTOTP1000", "QUR1000", "YLR3010", "YLR3010"};
  ASSERT_EQ(YL_BUILTIN_GROUP_COUNT, std::size(titles));
  for (size_t i = 0; i < YL_BUILTIN_GROUP_COUNT; ++i) {
    EXPECT_STREQ(yl_builtin_groups[i].title, titles[i]);
    EXPECT_STREQ(yl_builtin_groups[i].default_code, codes[i]);
    EXPECT_EQ(yl_builtin_groups[i].code_is_fixed, i == 1 ? 1 : 0) << titles[i];
  }
  EXPECT_STREQ(yl_builtin_groups[11].default_message, "TOTP generation failed");
}

TEST_F(DispatchTest, RoutinesOfGroupsNotBuiltAreUnknown) {
  // Every catalog name is served by a group or a core routine; those of groups that this program does
  // not contain yet fail as unknown built-ins, and every core name is served.
  int core = 0;
  for (size_t i = 0; i < yl_builtin_definition_count; ++i) {
    const char* name = yl_builtin_definitions[i].name;
    bool claimed = false;
    for (const YLBuiltinGroup& group : yl_builtin_groups)
      claimed = claimed || (group.is_builtin != nullptr && group.is_builtin(name));
    if (claimed) continue;
    if (yl_core_builtin_find(name) != nullptr) {
      core += 1;
      continue;
    }
    Result result = call(name, {yl_value_integer(1)});
    EXPECT_EQ(result.code(), "YLR3010") << name;
    EXPECT_EQ(result.message(), "unknown built-in routine '" + std::string(name) + "'");
  }
  EXPECT_EQ(core, 41);
  for (const char* name : {"SHA256", "TOTP", "MUTEX", "SUM", "ROUND"}) {
    Result result = call(name);
    EXPECT_EQ(result.message(), "unknown built-in routine '" + std::string(name) + "'");
  }
}

TEST_F(DispatchTest, WorksWithoutEngineHooks) {
  YLVmCompletion completion{};
  call_builtin(&completion, nullptr, "UPPER", nullptr, 3, kCallSite);  // no arguments despite the count
  Result upper(completion);
  EXPECT_EQ(upper.message(), "UPPER() expects one STRING argument, received no value");
  EXPECT_EQ(upper.error()->frame_count, 0u);

  YLValue block = own(yl_value_codeblock_vm(1, 2, 7, nullptr, nullptr, 0));
  call_builtin(&completion, nullptr, "EVAL", &block, 1, kCallSite);
  Result eval(completion);
  EXPECT_EQ(eval.message(), "EVAL() cannot call code blocks in this engine");
}

}  // namespace
