// Declared types: names of every kind, the alias table, and the whole assignability matrix.
#include "runtime/types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TypeNames, EveryKindAndBeyond) {
  const char* expected[] = {"<error>",       "UNKNOWN",   "ANY",     "VOID",   "NULL",      "LOGICAL",
                            "INTEGER",       "NUMBER",    "DECIMAL", "STRING", "DATE",      "DATETIME",
                            "ARRAY",         "MAP",       "JSON",    "OBJECT", "CODEBLOCK", "DATABASE",
                            "GRAPH",         "WEBSOCKET", "TASK",    "FILE",   "IMAGE",     "MUTEX",
                            "ATOMICINTEGER", "CHANNEL",   "REGEX"};
  static_assert(sizeof expected / sizeof expected[0] == YL_TYPE_KIND_COUNT);
  for (YLTypeKind kind = 0; kind < YL_TYPE_KIND_COUNT; ++kind) {
    EXPECT_STREQ(yl_type_name(kind), expected[kind]) << "kind " << kind;
  }
  for (YLTypeKind kind : {27u, 28u, 1000u, 0xffffffffu}) {
    EXPECT_STREQ(yl_type_name(kind), "<invalid-type>") << "kind " << kind;
  }
}

TEST(TypeFromName, AliasesInAnyCase) {
  const struct {
    const char* name;
    YLTypeKind kind;
  } cases[] = {
      {"ANY", YL_TYPE_ANY},
      {"dynamic", YL_TYPE_ANY},
      {"Void", YL_TYPE_VOID},
      {"null", YL_TYPE_NULL},
      {"Nil", YL_TYPE_NULL},
      {"logical", YL_TYPE_LOGICAL},
      {"BOOL", YL_TYPE_LOGICAL},
      {"Boolean", YL_TYPE_LOGICAL},
      {"integer", YL_TYPE_INTEGER},
      {"Int", YL_TYPE_INTEGER},
      {"NUMBER", YL_TYPE_NUMBER},
      {"numeric", YL_TYPE_NUMBER},
      {"Float", YL_TYPE_NUMBER},
      {"dOUBLE", YL_TYPE_NUMBER},
      {"decimal", YL_TYPE_DECIMAL},
      {"money", YL_TYPE_DECIMAL},
      {"String", YL_TYPE_STRING},
      {"CHAR", YL_TYPE_STRING},
      {"character", YL_TYPE_STRING},
      {"Text", YL_TYPE_STRING},
      {"date", YL_TYPE_DATE},
      {"DateTime", YL_TYPE_DATETIME},
      {"Timestamp", YL_TYPE_DATETIME},
      {"array", YL_TYPE_ARRAY},
      {"Map", YL_TYPE_MAP},
      {"dictionary", YL_TYPE_MAP},
      {"json", YL_TYPE_JSON},
      {"Object", YL_TYPE_OBJECT},
      {"codeblock", YL_TYPE_CODEBLOCK},
      {"Block", YL_TYPE_CODEBLOCK},
      {"Database", YL_TYPE_DATABASE},
      {"db", YL_TYPE_DATABASE},
      {"graph", YL_TYPE_GRAPH},
      {"Chart", YL_TYPE_GRAPH},
      {"WebSocket", YL_TYPE_WEBSOCKET},
      {"wsclient", YL_TYPE_WEBSOCKET},
      {"task", YL_TYPE_TASK},
      {"Future", YL_TYPE_TASK},
      {"file", YL_TYPE_FILE},
      {"FileHandle", YL_TYPE_FILE},
      {"Image", YL_TYPE_IMAGE},
      {"picture", YL_TYPE_IMAGE},
      {"mutex", YL_TYPE_MUTEX},
      {"AtomicInteger", YL_TYPE_ATOMICINTEGER},
      {"atomic", YL_TYPE_ATOMICINTEGER},
      {"Channel", YL_TYPE_CHANNEL},
      {"regex", YL_TYPE_REGEX},
      {"Pattern", YL_TYPE_REGEX},
  };
  for (const auto& c : cases) EXPECT_EQ(yl_type_from_name(c.name), c.kind) << c.name;
}

TEST(TypeFromName, UnknownNamesNeverGiveTheErrorKind) {
  // Neither "<error>" nor "UNKNOWN" is an accepted name; prefixes, suffixes and padded names are not
  // aliases; non-ASCII case folding is not applied.
  for (const char* name : {"", "Customer", "UNKNOWN", "<error>", "<invalid-type>", "INTE", "INTEGERS", " INT",
                           "INT ", "Str", "\xc3\x8dNT"}) {
    EXPECT_EQ(yl_type_from_name(name), YL_TYPE_UNKNOWN) << '"' << name << '"';
  }
  EXPECT_EQ(yl_type_from_name(nullptr), YL_TYPE_UNKNOWN);
}

// Row = declared target, column = static source, both in kind order 0..26. 'X' = assignable.
// Written out from the rules: error/UNKNOWN/ANY on either side; equal kinds; INTEGER widens to NUMBER and
// DECIMAL; JSON takes NULL, LOGICAL, INTEGER, NUMBER, DECIMAL, STRING, ARRAY, MAP; NULL goes only into
// OBJECT and the native-resource kinds 17..26.
constexpr const char* kAssignable[YL_TYPE_KIND_COUNT] = {
    "XXXXXXXXXXXXXXXXXXXXXXXXXXX",  // <error>
    "XXXXXXXXXXXXXXXXXXXXXXXXXXX",  // UNKNOWN
    "XXXXXXXXXXXXXXXXXXXXXXXXXXX",  // ANY
    "XXXX.......................",  // VOID
    "XXX.X......................",  // NULL
    "XXX..X.....................",  // LOGICAL
    "XXX...X....................",  // INTEGER
    "XXX...XX...................",  // NUMBER
    "XXX...X.X..................",  // DECIMAL
    "XXX......X.................",  // STRING
    "XXX.......X................",  // DATE
    "XXX........X...............",  // DATETIME
    "XXX.........X..............",  // ARRAY
    "XXX..........X.............",  // MAP
    "XXX.XXXXXX..XXX............",  // JSON
    "XXX.X..........X...........",  // OBJECT
    "XXX.............X..........",  // CODEBLOCK
    "XXX.X............X.........",  // DATABASE
    "XXX.X.............X........",  // GRAPH
    "XXX.X..............X.......",  // WEBSOCKET
    "XXX.X...............X......",  // TASK
    "XXX.X................X.....",  // FILE
    "XXX.X.................X....",  // IMAGE
    "XXX.X..................X...",  // MUTEX
    "XXX.X...................X..",  // ATOMICINTEGER
    "XXX.X....................X.",  // CHANNEL
    "XXX.X.....................X",  // REGEX
};

TEST(TypeAssignability, WholeMatrix) {
  for (YLTypeKind target = 0; target < YL_TYPE_KIND_COUNT; ++target) {
    ASSERT_EQ(std::string(kAssignable[target]).size(), YL_TYPE_KIND_COUNT);
    for (YLTypeKind source = 0; source < YL_TYPE_KIND_COUNT; ++source) {
      EXPECT_EQ(yl_type_is_assignable(target, source), kAssignable[target][source] == 'X')
          << yl_type_name(source) << " into " << yl_type_name(target);
    }
  }
}

TEST(TypeAssignability, KindsOutsideTheTableMatchOnlyThemselvesAndTheOpenKinds) {
  for (YLTypeKind odd : {27u, 99u, 0xffffffffu}) {
    EXPECT_TRUE(yl_type_is_assignable(odd, odd));
    for (YLTypeKind open : {YL_TYPE_ERROR, YL_TYPE_UNKNOWN, YL_TYPE_ANY}) {
      EXPECT_TRUE(yl_type_is_assignable(odd, open));
      EXPECT_TRUE(yl_type_is_assignable(open, odd));
    }
    for (YLTypeKind kind = YL_TYPE_VOID; kind < YL_TYPE_KIND_COUNT; ++kind) {
      EXPECT_FALSE(yl_type_is_assignable(odd, kind)) << yl_type_name(kind) << " into kind " << odd;
      EXPECT_FALSE(yl_type_is_assignable(kind, odd)) << "kind " << odd << " into " << yl_type_name(kind);
    }
  }
  EXPECT_FALSE(yl_type_is_assignable(27u, 28u));
}

}  // namespace
