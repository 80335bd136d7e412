// The built-in dispatcher: every catalog id routed to the one group or core routine that serves it, the
// unknown-name error, and how a group's failure becomes an ERROR value.
#include "builtins/core/builtin_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Records what the fake group received and how it answers.
struct GroupLog {
  // Reads as empty when the call carried no origin path, so a missing origin and an empty one look
  // the same here.
  std::string last_origin;
  // Makes invoke_fake fail; the fields below have an effect only while this is set.
  bool fail = false;
  // An empty code leaves the record's code empty, which asks the dispatcher for the group's
  // default.
  const char* failure_code = "";
  // With null the record's message is not touched, so the group's default message has to appear.
  const char* failure_message = nullptr;
  bool leave_result = false;
};
// A group's invoke is a plain function pointer, so the fake reaches its log through this global.
// The fixture points it at the running test's log_ and clears it afterwards; invoke_fake must not
// run outside that span.
GroupLog* g_log = nullptr;

// Plays the part of a group's routine. On success the result is the name it was called by, which
// lets a test see the spelling that arrived. On failure it fills the record from the log and
// writes a result only if leave_result asks for one.
bool invoke_fake(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  g_log->last_origin = call->origin_path != nullptr ? call->origin_path : "";
  // The result slot must arrive as NULL; otherwise a routine that fails without writing would
  // leave an old value in it.
  EXPECT_EQ(call->result->kind, YLValueKind{YL_VALUE_NULL});
  if (!g_log->fail || g_log->leave_result) {
    *call->result = yl_value_string(call->name);
  }
  if (!g_log->fail) return true;
  std::snprintf(failure->code, sizeof failure->code, "%s", g_log->failure_code);
  // The log points at string literals, so the record gets a heap copy, which can be freed.
  if (g_log->failure_message != nullptr) failure->message = strdup(g_log->failure_message);
  return false;
}

// Claims one name in any case. The BETA case below still runs its group although this test refuses
// the name, so yl_builtin_group_run leaves the choice of group to its caller.
bool claims_alpha(const char* name) {
  return yl_ascii_iequal(name, "ALPHA");
}

// Adds hand-made groups to the core fixture, so a test can decide exactly how a group answers.
// GoogleTest builds a new fixture object for each test, so log_ starts out with its defaults every
// time.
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

  // Runs the given group directly instead of finding one through the routing table. That makes
  // names and failures possible that no real group has, while the hooks and call site are those of
  // an ordinary call.
  Result run_group(const YLBuiltinGroup& group, const char* name, std::vector<YLValue> arguments = {}) {
    YLVmCompletion completion{};
    yl_builtin_group_run(&completion, &group, &hooks_, yl_builtin_id_for_name(name), name, arguments.data(),
                         arguments.size(), kCallSite);
    return Result(completion);
  }

  GroupLog log_;
  // The null at the end leaves out the serves test; running a group directly works without it.
  const YLBuiltinGroup alpha_ = {"alpha", claims_alpha, invoke_fake, "QAL1000", "alpha failed", 0, nullptr};
  // The 1 makes the code fixed: the default code is reported even if the routine recorded another.
  // alpha_ has 0 there, so a recorded code wins.
  const YLBuiltinGroup fixed_ = {"fixed", claims_alpha, invoke_fake, "YLR3030", "fixed failed", 1, nullptr};
};

TEST_F(DispatchTest, AGroupGetsTheCallAsWrittenWithTheCallersOrigin) {
  Result alpha = run_group(alpha_, "Alpha");
  ASSERT_TRUE(alpha.ok());
  EXPECT_EQ(alpha.text(), "Alpha");  // the name as the caller wrote it
  EXPECT_EQ(log_.last_origin, "/app/main.qbc");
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
  // Code and message fall back to the defaults separately: row three keeps its own message but
  // takes the default code. Row two has %d and %s in its message to show that recorded text is
  // copied as it is and not used as a format.
  const FailureCase cases[] = {
      {"ALPHA", "", nullptr, "QAL1000", "alpha failed"},
      {"ALPHA", "QAL1007", "disk %d full %s", "QAL1007", "disk %d full %s"},
      {"ALPHA", "", "only a message", "QAL1000", "only a message"},
      {"BETA", "QTH0001", nullptr, "YLR3030", "fixed failed"},  // this group's code is fixed
  };
  for (const FailureCase& c : cases) {
    log_.failure_code = c.record_code;
    log_.failure_message = c.record_message;
    // The string_view compares the characters; == between two const char pointers would compare
    // addresses.
    Result result = run_group(std::string_view(c.name) == "BETA" ? fixed_ : alpha_, c.name);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), c.code);
    EXPECT_EQ(result.message(), c.message);
    const YLRuntimeError* error = result.error();
    EXPECT_EQ(error->location.line, kCallSite.line);
    // An ASSERT, because the lines below index both frames.
    ASSERT_EQ(error->frame_count, 2u);  // the calling routine, then its caller
    EXPECT_STREQ(error->frames[0].routine_name, "Report");
    EXPECT_EQ(error->frames[0].line, kCallSite.line);
    EXPECT_STREQ(error->frames[1].routine_name, "Main");
    // Each frame holds the line its routine had reached: Report's is where the built-in was
    // called, Main's is where it called Report.
    EXPECT_EQ(error->frames[1].line, inner_.call_site.line);
  }
}

TEST_F(DispatchTest, AFailingGroupsResultIsReleased) {
  log_.fail = true;
  // Makes invoke_fake store a STRING in the result and still return false, which leaves the
  // dispatcher with a value to release.
  log_.leave_result = true;
  Result result = run_group(alpha_, "ALPHA");
  EXPECT_FALSE(result.ok());
  // The fixture's leak check at tear-down catches a result left behind.
}

TEST_F(DispatchTest, UnknownNamesFailWithTheNameAsWritten) {
  // No group or core routine has this name, so the argument is never looked at; the error still
  // carries both frames of the calling stack.
  Result result = call("NoSuchThing", {yl_value_integer(1)});
  EXPECT_EQ(result.code(), "YLR3010");
  EXPECT_EQ(result.message(), "unknown built-in routine 'NoSuchThing'");
  EXPECT_EQ(result.error()->frame_count, 2u);

  // An id that is no catalog row fails the same way.
  YLVmCompletion completion{};
  // The catalog ends at 161, so 162 is the first id past it. Passing the name of a real routine
  // does not help, because the name is only repeated in the message.
  qarvi::vm::call_builtin_by_id(&completion, &hooks_, 162, "Len", nullptr, 0, kCallSite);
  EXPECT_EQ(Result(completion).message(), "unknown built-in routine 'Len'");
}

TEST_F(DispatchTest, AGroupThatIsNotBuiltSaysSoWithItsCode) {
  // A null invoke marks a group as not built. Its default message is "never" because the
  // dispatcher must word this error itself and take only the code from the group.
  const YLBuiltinGroup unbuilt = {"unbuilt", nullptr, nullptr, "QXX0000", "never", 0, nullptr};
  Result result = run_group(unbuilt, "Alpha");
  EXPECT_EQ(result.code(), "QXX0000");
  EXPECT_EQ(result.message(), "Alpha() is not available in this build");
  EXPECT_EQ(result.error()->frame_count, 2u);
}

TEST_F(DispatchTest, ACallByIdReachesTheRoutineOfThatId) {
  // The id decides, not the name: the name is only what messages repeat.
  YLVmCompletion completion{};
  const YLValue text = str("abc");
  // The id is looked up as "UPPER" but the name passed is "upper", so success shows that the
  // routine was reached through the id.
  qarvi::vm::call_builtin_by_id(&completion, &hooks_, yl_builtin_id_for_name("UPPER"), "upper", &text, 1,
                                kCallSite);
  Result upper(completion);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper.text(), "ABC");
  const YLValue number = yl_value_integer(0);
  qarvi::vm::call_builtin_by_id(&completion, &hooks_, yl_builtin_id_for_name("TRIM"), "tRiM", &number, 1,
                                kCallSite);
  // The INTEGER argument is there to provoke an error, because the message is where the caller's
  // spelling can be seen.
  EXPECT_EQ(Result(completion).message(), "tRiM() expects exactly one STRING argument");
}

// Each catalog name is served by exactly one server: the group whose name test claims it (and no group
// asked before claims it), or else its core routine. Group sizes are those of the routing table.
TEST_F(DispatchTest, EveryCatalogNameRoutesWhereTheGroupsInOrderWouldSendIt) {
  // Index 0 counts the core routines and index g counts group g. The sizes add up to 161, the
  // number of catalog rows, so adding a built-in means raising one of them and also moving the 162
  // used in this file as the first unused id.
  const size_t group_sizes[YL_BUILTIN_GROUP_COUNT + 1] = {41, 20, 5,  5, 6, 8, 2, 7,
                                                          13, 14, 10, 4, 1, 3, 9, 13};
  size_t counted[YL_BUILTIN_GROUP_COUNT + 1] = {};
  for (uint32_t id = 1; id <= yl_builtin_definition_count; ++id) {
    // Ids start at 1 and rows at 0, hence the id - 1.
    const char* name = yl_builtin_definitions[id - 1].name;
    const YLBuiltinRoute* route = yl_builtin_route(id);
    ASSERT_NE(route, nullptr) << name;
    // An ASSERT, because the group is used as an index into counted on the next line.
    ASSERT_LE(route->group, YL_BUILTIN_GROUP_COUNT) << name;
    counted[route->group] += 1;
    // A route has a core routine exactly when no group serves it; having both or neither is an
    // error.
    EXPECT_EQ(route->core != nullptr, route->group == YL_BUILTIN_CORE_ROUTINES) << name;
    EXPECT_EQ(yl_core_builtin_find(name), route->core) << name;
    for (uint32_t g = 1; g <= YL_BUILTIN_GROUP_COUNT; ++g) {
      const YLBuiltinGroup& group = yl_builtin_groups[g - 1];
      if (group.is_builtin == nullptr) continue;
      // This checks both directions: the routed group must claim the name and the others must not.
      // For a core row g never matches, so no group may claim it.
      EXPECT_EQ(group.is_builtin(name), g == route->group) << name << " in " << group.title;
    }
  }
  for (size_t g = 0; g <= YL_BUILTIN_GROUP_COUNT; ++g) EXPECT_EQ(counted[g], group_sizes[g]) << "group " << g;
  // Ids just outside the catalog, 0 below and 162 above, have no route.
  EXPECT_EQ(yl_builtin_route(0), nullptr);
  EXPECT_EQ(yl_builtin_route(162), nullptr);
}

// The steps of adding a built-in: a table row names its server, and the server has its routine. A row
// whose group has no routine for its id, a group the routing table has no row for, or a group row that
// is built only in part fails here.
TEST_F(DispatchTest, EveryRowHasItsRoutineAndEveryGroupItsRoute) {
  for (uint32_t g = 1; g <= YL_BUILTIN_GROUP_COUNT; ++g) {
    const YLBuiltinGroup& group = yl_builtin_groups[g - 1];
    // Stops the test here, since the messages below print the title.
    ASSERT_NE(group.title, nullptr) << "group " << g << " has no row in the routing table";
    EXPECT_NE(group.default_code, nullptr) << group.title;
    // invoke decides whether a group counts as built; the name test and the id test must then both
    // be present, or both be absent.
    const bool built = group.invoke != nullptr;
    EXPECT_EQ(group.is_builtin != nullptr, built) << group.title;
    EXPECT_EQ(group.serves != nullptr, built) << group.title;
  }
  for (uint32_t id = 1; id <= yl_builtin_definition_count; ++id) {
    const char* name = yl_builtin_definitions[id - 1].name;
    const YLBuiltinRoute* route = yl_builtin_route(id);
    ASSERT_NE(route, nullptr) << name;
    if (route->group == YL_BUILTIN_CORE_ROUTINES) {
      EXPECT_NE(route->core, nullptr) << name;
      continue;
    }
    for (uint32_t g = 1; g <= YL_BUILTIN_GROUP_COUNT; ++g) {
      const YLBuiltinGroup& group = yl_builtin_groups[g - 1];
      if (group.serves == nullptr) continue;
      // Compares the group's own id test with the routing table. A row that names group 3 while
      // group 3 has no routine for the id fails, and so does a routine left in a group the row no
      // longer names.
      EXPECT_EQ(group.serves(id), g == route->group)
          << name << (g == route->group ? " has no routine in " : " has a routine in ") << group.title;
    }
  }
  for (uint32_t g = 1; g <= YL_BUILTIN_GROUP_COUNT; ++g) {
    const YLBuiltinGroup& group = yl_builtin_groups[g - 1];
    if (group.serves == nullptr) continue;
    // The id tests must also refuse the values on either side of the catalog, 0 and the row count
    // plus one.
    EXPECT_FALSE(group.serves(0)) << group.title;
    EXPECT_FALSE(group.serves(yl_builtin_definition_count + 1)) << group.title;
  }
}

TEST_F(DispatchTest, CoreNamesIgnoreCaseAndMessagesRepeatTheCallersCase) {
  // A sleep of 0 succeeds without holding up the test, so three spellings can be tried cheaply.
  for (const char* name : {"sleep", "Sleep", "SLEEP"}) {
    Result result = call(name, {yl_value_integer(0)});
    EXPECT_TRUE(result.ok()) << name;
  }
  Result trimmed = call("tRiM", {yl_value_integer(0)});
  EXPECT_EQ(trimmed.message(), "tRiM() expects exactly one STRING argument");
}

TEST_F(DispatchTest, TheRoutingTableListsTheFifteenGroupsInOrder) {
  // The order is part of what is tested: other tests here reach groups by position, such as 2 for
  // the MossDB client and 9 for the WebSocket server. A group's number in a route is its position
  // plus one.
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
  // Checked first because the loop reads titles and codes up to the group count.
  ASSERT_EQ(YL_BUILTIN_GROUP_COUNT, std::size(titles));
  for (size_t i = 0; i < YL_BUILTIN_GROUP_COUNT; ++i) {
    EXPECT_STREQ(yl_builtin_groups[i].title, titles[i]);
    EXPECT_STREQ(yl_builtin_groups[i].default_code, codes[i]);
    // Only position 1, the Threads group, has a fixed code.
    EXPECT_EQ(yl_builtin_groups[i].code_is_fixed, i == 1 ? 1 : 0) << titles[i];
  }
  EXPECT_STREQ(yl_builtin_groups[11].default_message, "TOTP generation failed");
}

// A routine whose group is not built would say so; this build leaves none out.
TEST_F(DispatchTest, RoutinesOfGroupsNotBuiltSayTheyAreNotAvailable) {
  size_t unavailable = 0;
  for (uint32_t id = 1; id <= yl_builtin_definition_count; ++id) {
    const YLBuiltinRoute* route = yl_builtin_route(id);
    if (route->group == YL_BUILTIN_CORE_ROUTINES) continue;
    const YLBuiltinGroup& group = yl_builtin_groups[route->group - 1];
    // Skips each id whose group is built and has a routine for it. What is left must give the "not
    // available" error with the group's default code; the count after the loop expects nothing to
    // be left.
    if (group.invoke != nullptr && group.serves(id)) continue;
    const char* name = yl_builtin_definitions[id - 1].name;
    Result result = call(name, {yl_value_integer(1)});
    EXPECT_EQ(result.code(), group.default_code) << name;
    EXPECT_EQ(result.message(), std::string(name) + "() is not available in this build");
    unavailable += 1;
  }
  EXPECT_EQ(unavailable, 0u);  // every group of the table is built
}

TEST_F(DispatchTest, MossDBGroupServesItsFiveNamesAndReportsItsOwnCodes) {
  // The names are in upper case because std::find compares them exactly with the catalog's
  // spelling.
  const std::vector<std::string> names = {"QCONNECT", "QCONNECTED", "QEXECUTE", "QQUERY", "QDISCONNECT"};
  for (size_t i = 0; i < yl_builtin_definition_count; ++i) {
    const std::string name = yl_builtin_definitions[i].name;
    const bool in_group = std::find(names.begin(), names.end(), name) != names.end();
    EXPECT_EQ(yl_builtin_groups[2].is_builtin(name.c_str()), in_group) << name;
    // i counts rows from 0, so the matching id is i + 1.
    EXPECT_EQ(yl_builtin_groups[2].serves(static_cast<uint32_t>(i + 1)), in_group) << name;
  }
  // Asking for the state needs no connection: the answer is a LOGICAL and not an error.
  Result connected = call("qConnected", {});
  ASSERT_TRUE(connected.ok()) << connected.message();
  EXPECT_EQ(connected.value().kind, YLValueKind{YL_VALUE_LOGICAL});
  // The extra argument fails the argument check, which reports QMD5001 instead of the group's
  // default QMD5000.
  Result query = call("qquery", {yl_value_integer(1), yl_value_integer(2)});
  EXPECT_EQ(query.code(), "QMD5001");
  EXPECT_EQ(query.message(), "qquery() expects one SQL string");
  // The argument is right this time, so the call gets as far as the connection check, which has a
  // code of its own.
  Result unconnected = call("QExecute", {str("DELETE FROM t")});
  EXPECT_EQ(unconnected.code(), "QMD5005");
  EXPECT_EQ(unconnected.message(), "Remote MossDB is not connected");
}

TEST_F(DispatchTest, WebSocketServerGroupServesItsTenNamesAndReportsItsOwnCodes) {
  const std::vector<std::string> names = {"WSSERVER", "WSNEXT",       "WSAUTHORIZE", "WSREJECT",
                                          "WSSEND",   "WSSENDTEXT",   "WSCLOSE",     "WSREVOKE",
                                          "WSINFO",   "WSFLOWCONTROL"};
  for (size_t i = 0; i < yl_builtin_definition_count; ++i) {
    const std::string name = yl_builtin_definitions[i].name;
    const bool in_group = std::find(names.begin(), names.end(), name) != names.end();
    EXPECT_EQ(yl_builtin_groups[9].is_builtin(name.c_str()), in_group) << name;
    EXPECT_EQ(yl_builtin_groups[9].serves(static_cast<uint32_t>(i + 1)), in_group) << name;
  }
  EXPECT_TRUE(yl_builtin_groups[9].is_builtin("wsNext"));
  // An INTEGER where a server resource belongs. The code QSV6001 is not the group's default
  // QWS6000, so a recorded code passes through.
  Result result = call("WsNext", {yl_value_integer(1)});
  EXPECT_EQ(result.code(), "QSV6001");
  EXPECT_EQ(result.message(), "Expected a WebSocket server resource.");
}

TEST_F(DispatchTest, StatisticsAndMathGroupsServeTheirCatalogNames) {
  // Groups 14 and 15 claim exactly their names; the statistics group is asked first.
  const std::vector<std::string> statistics = {"SUM",    "MEAN",       "AVERAGE",  "MEDIAN", "VARIANCE",
                                               "STDDEV", "PERCENTILE", "COUNTNUM", "RANGE"};
  const std::vector<std::string> math = {"SIGN", "ROUND", "FLOOR", "CEIL",  "CEILING", "TRUNC", "SQRT",
                                         "POW",  "EXP",   "LOG",   "LOG10", "MOD",     "CLAMP"};
  for (size_t i = 0; i < yl_builtin_definition_count; ++i) {
    const std::string name = yl_builtin_definitions[i].name;
    const bool in_statistics = std::find(statistics.begin(), statistics.end(), name) != statistics.end();
    const bool in_math = std::find(math.begin(), math.end(), name) != math.end();
    EXPECT_EQ(yl_builtin_groups[13].is_builtin(name.c_str()), in_statistics) << name;
    EXPECT_EQ(yl_builtin_groups[14].is_builtin(name.c_str()), in_math) << name;
  }
  EXPECT_TRUE(yl_builtin_groups[13].is_builtin("median"));
  EXPECT_TRUE(yl_builtin_groups[14].is_builtin("Log10"));

  // The NULL element is skipped: 2 + 5 = 7, and the sum of INTEGER values stays an INTEGER.
  Result sum = call("Sum", {array_of({yl_value_integer(2), yl_value_null(), yl_value_integer(5)})});
  ASSERT_TRUE(sum.ok()) << sum.message();
  EXPECT_EQ(sum.value().kind, YLValueKind{YL_VALUE_INTEGER});
  EXPECT_EQ(sum.value().as.integer, 7);
  // Halves round away from zero: -2.5 gives -3, where rounding to even or upwards would give -2.
  Result rounded = call("round", {yl_value_number(-2.5)});
  ASSERT_TRUE(rounded.ok()) << rounded.message();
  EXPECT_EQ(rounded.value().as.number, -3.0);
}

TEST_F(DispatchTest, StatisticsAndMathFailuresCarryTheRecordAndTheCallStack) {
  struct FailureCase {
    const char* name;
    std::vector<YLValue> arguments;
    const char* code;
    std::string message;
  };
  // Most messages repeat the caller's spelling, but the division by zero says MOD() although the
  // call is written Mod. The PERCENTILE row passes an empty array and still gets the range error
  // for 101.
  const FailureCase cases[] = {
      {"median", {str("x")}, "YLR3010", "median() expects an ARRAY, received STRING"},
      {"PERCENTILE",
       {array_of({}), yl_value_integer(101)},
       "YLR3026",
       "PERCENTILE() percentile must be a finite value from 0 through 100"},
      {"Mod", {yl_value_integer(7), yl_value_integer(0)}, "YLR3005", "MOD() divisor cannot be zero"},
      {"exp", {yl_value_integer(1000)}, "YLR3006", "exp() result is outside finite NUMBER range"},
      {"SQRT", {}, "YLR3010", "SQRT() expects exactly 1 argument"},
  };
  for (const FailureCase& c : cases) {
    Result result = call(c.name, c.arguments);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.code(), c.code) << c.name;
    EXPECT_EQ(result.message(), c.message);
    EXPECT_EQ(result.error()->location.line, kCallSite.line);
    ASSERT_EQ(result.error()->frame_count, 2u);
    EXPECT_STREQ(result.error()->frames[0].routine_name, "Report");
  }
}

TEST_F(DispatchTest, WorksWithoutEngineHooks) {
  YLVmCompletion completion{};
  // A null argument pointer counts as no arguments even though the count says 3, so the routine
  // reports that it received no value.
  call_builtin(&completion, nullptr, "UPPER", nullptr, 3, kCallSite);  // no arguments despite the count
  Result upper(completion);
  EXPECT_EQ(upper.message(), "UPPER() expects one STRING argument, received no value");
  // The call stack comes from the hooks; without them the error has no frames.
  EXPECT_EQ(upper.error()->frame_count, 0u);

  YLValue block = own(yl_value_codeblock_vm(1, 2, 7, nullptr, nullptr, 0));
  // A code block can only be run through the engine's hooks, so EVAL has to refuse it with an
  // error here.
  call_builtin(&completion, nullptr, "EVAL", &block, 1, kCallSite);
  Result eval(completion);
  EXPECT_EQ(eval.message(), "EVAL() cannot call code blocks in this engine");
}

}  // namespace
