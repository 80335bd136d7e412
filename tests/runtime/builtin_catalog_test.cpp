// The built-in catalog: every row against a separately kept table, the lookups and the shadowable range.
#include "runtime/builtin_catalog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Kept apart from the catalog source on purpose, in the notation of the language reference: a failed
// comparison here means a row moved or changed, which would shift the built-in ids.
struct ExpectedRow {
  // One-based: the main test requires it to equal the array index plus one, so a row inserted or
  // removed in the middle is reported as out of order rather than compared with the wrong
  // built-in.
  uint32_t id;
  const char* name;
  // Held as text and turned into numbers by parse_bounds, which reports other notations as a test
  // failure.
  const char* arguments;  // "N", "N to M" or "N or more"
  // Compared as text with what yl_type_name returns for the catalog's numeric type, so the
  // spelling and capitals must match exactly.
  const char* result;     // type name
};

// Position matters here, because the tests pair row N of this table with row N of the catalog. The
// size 161 and the first invalid id 162 are also written out as literals in the tests below, so a
// new last row means changing those too.
constexpr ExpectedRow kExpected[] = {
    {1, "STR", "1 to 3", "STRING"},
    {2, "LEN", "1", "INTEGER"},
    {3, "UPPER", "1", "STRING"},
    {4, "LOWER", "1", "STRING"},
    {5, "ABS", "1", "ANY"},
    {6, "INT", "1", "INTEGER"},
    {7, "VAL", "1", "NUMBER"},
    {8, "DECIMAL", "1", "DECIMAL"},
    {9, "TYPEOF", "1", "STRING"},
    {10, "DATE", "0", "DATE"},
    {11, "DATETIME", "0", "DATETIME"},
    {12, "JSONENCODE", "1", "STRING"},
    {13, "JSONDECODE", "1", "JSON"},
    {14, "MIN", "1", "ANY"},
    {15, "MAX", "1", "ANY"},
    {16, "EVAL", "1 or more", "ANY"},
    {17, "AADD", "2", "ANY"},
    {18, "ASET", "3", "ANY"},
    {19, "AINS", "3", "ANY"},
    {20, "ADEL", "2", "ANY"},
    {21, "MAPSET", "3", "ANY"},
    {22, "HASKEY", "2", "LOGICAL"},
    {23, "MAPREMOVE", "2", "ANY"},
    {24, "KEYS", "1", "ARRAY"},
    {25, "VALUES", "1", "ARRAY"},
    {26, "CLASSNAME", "1", "STRING"},
    {27, "PROPERTIES", "1", "ARRAY"},
    {28, "METHODS", "1", "ARRAY"},
    {29, "HASPROPERTY", "2", "LOGICAL"},
    {30, "HASMETHOD", "2", "LOGICAL"},
    {31, "GETPROPERTY", "2", "ANY"},
    {32, "SETPROPERTY", "3", "ANY"},
    {33, "GCCOLLECT", "0", "INTEGER"},
    {34, "GCSTATS", "0", "MAP"},
    {35, "SHOWFORM", "1", "NULL"},
    {36, "HIDEFORM", "1", "NULL"},
    {37, "CLOSEFORM", "1", "NULL"},
    {38, "SLEEP", "1", "NULL"},
    {39, "SIGN", "1", "INTEGER"},
    {40, "ROUND", "1 to 2", "ANY"},
    {41, "FLOOR", "1", "ANY"},
    {42, "CEIL", "1", "ANY"},
    {43, "CEILING", "1", "ANY"},
    {44, "TRUNC", "1 to 2", "ANY"},
    {45, "SQRT", "1", "NUMBER"},
    {46, "POW", "2", "NUMBER"},
    {47, "EXP", "1", "NUMBER"},
    {48, "LOG", "1", "NUMBER"},
    {49, "LOG10", "1", "NUMBER"},
    {50, "MOD", "2", "ANY"},
    {51, "CLAMP", "3", "ANY"},
    {52, "SUM", "1", "ANY"},
    {53, "MEAN", "1", "ANY"},
    {54, "AVERAGE", "1", "ANY"},
    {55, "MEDIAN", "1", "ANY"},
    {56, "VARIANCE", "1 to 2", "ANY"},
    {57, "STDDEV", "1 to 2", "ANY"},
    {58, "PERCENTILE", "2", "ANY"},
    {59, "COUNTNUM", "1", "INTEGER"},
    {60, "RANGE", "1", "ANY"},
    {61, "OPEN", "2", "FILE"},
    {62, "READ", "1 to 2", "STRING"},
    {63, "WRITE", "2", "INTEGER"},
    {64, "APPEND", "2", "INTEGER"},
    {65, "CLOSEFILE", "1", "NULL"},
    {66, "READLINE", "1", "ANY"},
    {67, "QCONNECT", "1", "LOGICAL"},
    {68, "QCONNECTED", "0", "LOGICAL"},
    {69, "QEXECUTE", "1", "INTEGER"},
    {70, "QQUERY", "1", "ARRAY"},
    {71, "QDISCONNECT", "0", "LOGICAL"},
    {72, "THREADSTATUS", "1", "STRING"},
    {73, "THREADDONE", "1", "LOGICAL"},
    {74, "THREADERROR", "1", "STRING"},
    {75, "THREADID", "1", "INTEGER"},
    {76, "THREADPOOLSIZE", "0", "INTEGER"},
    {77, "MUTEX", "0", "MUTEX"},
    {78, "LOCK", "1 to 2", "LOGICAL"},
    {79, "UNLOCK", "1", "LOGICAL"},
    {80, "MUTEXSTATUS", "1", "MAP"},
    {81, "ATOMICINTEGER", "0 to 1", "ATOMICINTEGER"},
    {82, "ATOMICGET", "1", "INTEGER"},
    {83, "ATOMICSET", "2", "INTEGER"},
    {84, "ATOMICADD", "2", "INTEGER"},
    {85, "ATOMICINC", "1", "INTEGER"},
    {86, "ATOMICDEC", "1", "INTEGER"},
    {87, "ATOMICCOMPAREEXCHANGE", "3", "LOGICAL"},
    {88, "CHANNEL", "1", "CHANNEL"},
    {89, "CHANNELSEND", "2 to 3", "LOGICAL"},
    {90, "CHANNELRECEIVE", "1 to 2", "ANY"},
    {91, "CHANNELCLOSE", "1", "LOGICAL"},
    {92, "CHANNELCOUNT", "1", "INTEGER"},
    {93, "CHANNELCAPACITY", "1", "INTEGER"},
    {94, "CHANNELCLOSED", "1", "LOGICAL"},
    {95, "CHANNELSTATUS", "1", "MAP"},
    {96, "SYNCSTATS", "0 to 1", "MAP"},
    {97, "REGEXCOMPILE", "1 to 2", "REGEX"},
    {98, "REGEXMATCH", "2 to 3", "LOGICAL"},
    {99, "REGEXFIND", "2 to 3", "ANY"},
    {100, "REGEXFINDALL", "2 to 3", "ARRAY"},
    {101, "REGEXREPLACE", "3 to 4", "STRING"},
    {102, "REGEXSPLIT", "2 to 3", "ARRAY"},
    {103, "REGEXESCAPE", "1", "STRING"},
    {104, "QARVIFIND", "11", "ANY"},
    {105, "URLGET", "1 to 2", "MAP"},
    {106, "URLPOST", "2 to 3", "MAP"},
    {107, "URLREQUEST", "3 to 4", "MAP"},
    {108, "TOTP", "1 to 2", "STRING"},
    {109, "TRIM", "1", "STRING"},
    {110, "LTRIM", "1", "STRING"},
    {111, "RTRIM", "1", "STRING"},
    {112, "SQLITEOPEN", "1 to 2", "DATABASE"},
    {113, "WSCLIENT", "1 to 2", "WEBSOCKET"},
    {114, "SECURERANDOM", "1", "STRING"},
    {115, "PASSWORDHASH", "1 to 2", "STRING"},
    {116, "PASSWORDVERIFY", "2", "LOGICAL"},
    {117, "SHA256", "1", "STRING"},
    {118, "APPDATADIR", "1", "STRING"},
    {119, "APPLOCK", "1", "LOGICAL"},
    {120, "PROMPT", "1 to 2", "STRING"},
    {121, "PRIVATEWRITE", "2", "INTEGER"},
    {122, "POSTGRESOPEN", "1", "DATABASE"},
    {123, "APPARGUMENTS", "0", "ARRAY"},
    {124, "PRIVATEREAD", "1 to 2", "ANY"},
    {125, "BINOPEN", "2", "ANY"},
    {126, "BINREAD", "2", "MAP"},
    {127, "BINWRITE", "2", "INTEGER"},
    {128, "BINSEEK", "2 to 3", "INTEGER"},
    {129, "BINTELL", "1", "INTEGER"},
    {130, "BINSIZE", "1", "INTEGER"},
    {131, "BINFLUSH", "1 to 2", "LOGICAL"},
    {132, "BINCLOSE", "1", "LOGICAL"},
    {133, "BINREPLACE", "2 to 3", "LOGICAL"},
    {134, "SHA256BEGIN", "0", "ANY"},
    {135, "SHA256UPDATE", "2", "LOGICAL"},
    {136, "SHA256FINAL", "1", "STRING"},
    {137, "SHA256CLOSE", "1", "LOGICAL"},
    {138, "CRYPTOKEYGEN", "1", "ANY"},
    {139, "CRYPTOKEYIMPORT", "2", "ANY"},
    {140, "CRYPTOPUBLICKEY", "1", "ARRAY"},
    {141, "CRYPTOKEYCLOSE", "1", "LOGICAL"},
    {142, "CRYPTOAEADSEAL", "4", "ARRAY"},
    {143, "CRYPTOAEADOPEN", "4", "ARRAY"},
    {144, "CRYPTOSIGN", "2", "ARRAY"},
    {145, "CRYPTOVERIFY", "3", "LOGICAL"},
    {146, "CRYPTOX25519", "2", "ARRAY"},
    {147, "CRYPTOHKDF", "4", "ARRAY"},
    {148, "CRYPTOHPKESEAL", "4 to 5", "MAP"},
    {149, "CRYPTOHPKEOPEN", "4 to 5", "ARRAY"},
    {150, "CRYPTOKEYSAVE", "3", "INTEGER"},
    {151, "CRYPTOKEYLOAD", "2", "ANY"},
    {152, "WSSERVER", "1", "ANY"},
    {153, "WSNEXT", "1 to 2", "ANY"},
    {154, "WSAUTHORIZE", "4 to 5", "LOGICAL"},
    {155, "WSREJECT", "2 to 3", "LOGICAL"},
    {156, "WSSEND", "3", "LOGICAL"},
    {157, "WSSENDTEXT", "3", "LOGICAL"},
    {158, "WSCLOSE", "1 to 4", "LOGICAL"},
    {159, "WSREVOKE", "2", "INTEGER"},
    {160, "WSINFO", "1 to 2", "MAP"},
    {161, "WSFLOWCONTROL", "3 to 4", "LOGICAL"},
};

// Both ends are inclusive. A fixed count has min equal to max, and UINT64_MAX as max stands for no
// upper limit.
struct Bounds {
  uint64_t min;
  uint64_t max;
};

// Tries the three notations from the most specific to the least. The order matters: a lone number
// also matches the start of the other two forms, so testing it first would read "1 to 3" as
// exactly 1.
Bounds parse_bounds(const std::string& text) {
  unsigned long long low = 0, high = 0;
  // The %8s below stores at most eight characters and a terminator, which fits in these 16 bytes.
  char tail[16] = {0};
  // Both numbers must convert: "1 to 3" gives 2 conversions and {1, 3}. For "1 or more" scanning
  // stops at the word "to" with a count of 1, so control falls through to the next form.
  if (std::sscanf(text.c_str(), "%llu to %llu", &low, &high) == 2) return {low, high};
  // The word after "or" is checked as well, since %8s would accept other words. "1 or more"
  // becomes {1, UINT64_MAX}.
  if (std::sscanf(text.c_str(), "%llu or %8s", &low, tail) == 2 && std::string(tail) == "more") {
    return {low, UINT64_MAX};
  }
  // Reached only when the longer forms did not match, so "11" becomes {11, 11}.
  if (std::sscanf(text.c_str(), "%llu", &low) == 1) return {low, low};
  // ADD_FAILURE records the failure without returning, which lets it be used in a function that
  // returns a value; the fatal ASSERT macros need a void function. The caller then goes on with
  // {0, 0}.
  ADD_FAILURE() << "bad bounds text " << text;
  return {0, 0};
}

TEST(BuiltinCatalog, EveryRowMatchesTheReferenceTable) {
  // Both sizes are fatal checks because the loop indexes the two arrays up to 160; a shorter one
  // would be read past its end.
  ASSERT_EQ(yl_builtin_definition_count, 161u);
  ASSERT_EQ(sizeof kExpected / sizeof kExpected[0], 161u);
  for (uint32_t row = 0; row < 161; ++row) {
    const ExpectedRow& want = kExpected[row];
    ASSERT_EQ(want.id, row + 1) << "reference table out of order at row " << row;
    // Must stay a reference: the last check in the loop compares its address with the pointer that
    // the id lookup returns.
    const YLBuiltinDefinition& got = yl_builtin_definitions[row];
    const Bounds bounds = parse_bounds(want.arguments);
    ASSERT_NE(got.name, nullptr) << "id " << want.id;
    EXPECT_STREQ(got.name, want.name) << "id " << want.id;
    EXPECT_EQ(got.min_arguments, bounds.min) << want.name;
    EXPECT_EQ(got.max_arguments, bounds.max) << want.name;
    EXPECT_STREQ(yl_type_name(static_cast<YLTypeKind>(got.result_type)), want.result) << want.name;
    EXPECT_LT(got.result_type, uint64_t{YL_TYPE_KIND_COUNT}) << want.name;
    // Round trip through the name lookup. If two rows shared a name, the lookup could give only
    // one id for it, and the other row would fail here.
    EXPECT_EQ(yl_builtin_id_for_name(want.name), want.id) << "names are unique, so each finds its own row";
    // Compares addresses, not contents, so the lookup has to return the catalog's own entry and
    // not an equal copy.
    EXPECT_EQ(yl_builtin_definition_for_id(want.id), &got);
  }
}

TEST(BuiltinCatalog, LookupIgnoresAsciiCaseOnly) {
  // Id 0 means not found. The misses cover an empty name, a trailing space, a prefix and an
  // extension of a real name. The last one begins with the UTF-8 bytes of the long s, which
  // Unicode case folding turns into a plain s; a lookup folding beyond ASCII would wrongly find
  // STR.
  const struct {
    const char* name;
    uint32_t id;
  } cases[] = {{"STR", 1},         {"Str", 1},
               {"str", 1},         {"WSFLOWCONTROL", 161},
               {"QARVIFIND", 104}, {"wsFlowControl", 161},
               {"trim", 109},      {"", 0},
               {"STR ", 0},        {"ST", 0},
               {"STRX", 0},        {"NOSUCHBUILTIN", 0},
               {"\xc5\xbfTR", 0}};
  // The quotes in the message make the empty name and the trailing space visible when a case
  // fails.
  for (const auto& c : cases) EXPECT_EQ(yl_builtin_id_for_name(c.name), c.id) << '"' << c.name << '"';
  EXPECT_EQ(yl_builtin_id_for_name(nullptr), 0u);
}

// Valid ids run from 1 to 161. The test probes the values just outside both ends, plus UINT32_MAX,
// where adding one in 32 bits would wrap to 0.
TEST(BuiltinCatalog, DefinitionForIdBounds) {
  EXPECT_EQ(yl_builtin_definition_for_id(0), nullptr);
  EXPECT_EQ(yl_builtin_definition_for_id(162), nullptr);
  EXPECT_EQ(yl_builtin_definition_for_id(UINT32_MAX), nullptr);
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(yl_builtin_definition_for_id(1), nullptr);
  EXPECT_STREQ(yl_builtin_definition_for_id(1)->name, "STR");
  ASSERT_NE(yl_builtin_definition_for_id(161), nullptr);
  EXPECT_STREQ(yl_builtin_definition_for_id(161)->name, "WSFLOWCONTROL");
}

TEST(BuiltinCatalog, ShadowingIsAllowedExactlyFromUrlRequestOn) {
  for (uint32_t id = 1; id <= 161; ++id) {
    // Ids start at 1 and the array at 0, hence the shift by one.
    const std::string name = yl_builtin_definitions[id - 1].name;
    std::string lower = name;
    // Lowers A to Z by hand, so the result does not depend on the C locale. The second check then
    // shows that the answer does not change with case.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The boundary is between URLPOST (106, not shadowable) and URLREQUEST (107, shadowable). It
    // is written as a number so that a changed library constant cannot move the expectation along
    // with it.
    const bool shadowable = id >= 107;
    EXPECT_EQ(yl_builtin_allows_callable_shadowing(name.c_str()), shadowable) << name;
    EXPECT_EQ(yl_builtin_allows_callable_shadowing(lower.c_str()), shadowable) << lower;
  }
  EXPECT_EQ(YL_BUILTIN_FIRST_SHADOWABLE_ID, 107u);
  EXPECT_TRUE(yl_builtin_allows_callable_shadowing("Trim"));
  EXPECT_TRUE(yl_builtin_allows_callable_shadowing("URLREQUEST"));
  EXPECT_FALSE(yl_builtin_allows_callable_shadowing("URLPOST"));
  // Names that are no built-in, the empty name and null also answer false, so false alone does not
  // tell a caller that the name belongs to a built-in.
  EXPECT_FALSE(yl_builtin_allows_callable_shadowing("MyRoutine"));
  EXPECT_FALSE(yl_builtin_allows_callable_shadowing(""));
  EXPECT_FALSE(yl_builtin_allows_callable_shadowing(nullptr));
}

}  // namespace

// Every row has its server and interface floor: a group in range, a floor from the first interface's
// minor up, never below the floor of an earlier row (new rows come last and need the newest VM), and the
// constant ids agree with the rows.
TEST(BuiltinCatalog, EveryRowCarriesItsServerAndAFloorThatNeverFalls) {
  // Starts at the lowest floor accepted for the first row; from then on it holds the floor of the
  // preceding row.
  uint32_t previous_floor = 4;
  for (uint32_t id = 1; id <= yl_builtin_definition_count; ++id) {
    const YLBuiltinRow* row = yl_builtin_row_for_id(id);
    ASSERT_NE(row, nullptr) << id;
    const char* name = yl_builtin_definitions[id - 1].name;
    EXPECT_LE(row->group, YL_BUILTIN_GROUP_COUNT) << name;
    // Equal floors pass, so floors 4, 4, 5 are fine while 4, 5, 4 fails at the third row.
    EXPECT_GE(row->interface_floor, previous_floor) << name << " needs an older VM than the row before it";
    EXPECT_LE(row->interface_floor, 12u) << name;
    EXPECT_EQ(yl_builtin_group_for_name(name), row->group) << name;
    // Masks out the two known trait bits and expects nothing to remain. Neither, either or both
    // may be set, but a new trait has to be added to this mask.
    EXPECT_EQ(row->traits & ~(YL_BUILTIN_REPEATABLE | YL_BUILTIN_EXPANDS), 0u) << name;
    previous_floor = row->interface_floor;
  }
  EXPECT_EQ(yl_builtin_row_for_id(0), nullptr);
  EXPECT_EQ(yl_builtin_row_for_id(162), nullptr);
  // Unknown and null names give -1 here, unlike the id lookup, which answers 0.
  EXPECT_EQ(yl_builtin_group_for_name("NoSuchBuiltin"), -1);
  EXPECT_EQ(yl_builtin_group_for_name(nullptr), -1);
  EXPECT_EQ(yl_builtin_id_for_name("str"), uint32_t{YL_BUILTIN_ID_STR});
  EXPECT_EQ(yl_builtin_id_for_name("WsFlowControl"), uint32_t{YL_BUILTIN_ID_WSFLOWCONTROL});
  // The end constant is one past the last id: 162 for 161 rows.
  EXPECT_EQ(uint32_t{YL_BUILTIN_ID_END}, yl_builtin_definition_count + 1);
}
