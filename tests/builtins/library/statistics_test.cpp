// The array statistics built-ins: a table of edge cases per built-in (modes, exact INTEGER and DECIMAL
// results, compensated NUMBER sums, the kinds MEDIAN returns, errors in element order), the exact
// ordering behind MEDIAN, PERCENTILE and RANGE on DECIMALs the decimal layer cannot align, the call
// contract, and a differential run against vectors computed with Python's statistics module,
// math.fsum and decimal (data/statistics_vectors.txt, made by statistics_vectors.py).
#include "builtins/library/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "builtins/support/entered_runtime.h"
#include "builtins/support/value_notation.h"

namespace {

using builtins_test::EnteredRuntime;
using builtins_test::NotatedArgument;
using builtins_test::Outcome;
using builtins_test::outcome_is;

// NUMBER results are extended-precision work rounded once: at most one unit in the last place from the
// exactly rounded answer.
constexpr uint64_t kNumberUlps = 1;

// Runs one built-in and flattens what came back into an Outcome, so the caller has no YLValue to
// release. The result starts as INTEGER 99 so that the failure branch proves the callee wrote NULL
// itself; a result that began as NULL would pass even if the callee never touched it.
Outcome run(const std::string& name, const std::vector<NotatedArgument>& notated) {
  std::vector<YLValue> arguments = builtins_test::values_of(notated);
  QarviStatisticsError error;
  // The error struct has to be initialised before the call, because the invoke function and the
  // free function below both work on it.
  qarvi_statistics_error_init(&error);
  YLValue result = yl_value_integer(99);
  Outcome outcome;
  outcome.status = qarvi_statistics_invoke(name.c_str(), arguments.data(), arguments.size(), &result, &error);
  outcome.code = error.code;
  // A successful call leaves message as a null pointer, which must not be turned into a string.
  // The code needs no such test, since success leaves it as empty text.
  outcome.message = error.message != nullptr ? error.message : "";
  if (outcome.status == QARVI_STATISTICS_OK) {
    // The token is made from the live value, so this has to come before the release below.
    outcome.result = builtins_test::token_of(result);
  } else {
    EXPECT_EQ(result.kind, YLValueKind{YL_VALUE_NULL}) << name << ": a failure leaves NULL";
    EXPECT_EQ(error.status, outcome.status) << name;
  }
  // By now the outcome has been filled from result and error, so both can be released. The
  // arguments go last and are released on success and failure alike, as the call leaves them with
  // this function.
  yl_value_release(&result);
  qarvi_statistics_error_free(&error);
  for (YLValue& argument : arguments) yl_value_release(&argument);
  return outcome;
}

// A call in notation: the name, then the arguments ("MEDIAN [ i:1 i:2 ]").
Outcome run(const std::string& call) {
  // Splits at the first blank only, so later blanks stay in the argument text. A call without one,
  // such as "Sum", makes substr take the whole string as the name and passes no arguments, which
  // is how the rows reach the argument-count error.
  const size_t blank = call.find(' ');
  return run(call.substr(0, blank),
             builtins_test::parse_arguments(blank == std::string::npos ? "" : call.substr(blank + 1)));
}

// One line of a test table. A row with two fields leaves message empty, and check() then compares
// the value or the error code and nothing else.
struct Row {
  std::string call;
  std::string expected;   // a value token or "!" and the code
  std::string message{};  // the whole message, when the row checks it
};

// Fixture of the tests below. Its one helper runs a table of rows through run() and goes on after
// a mismatch, so a single run shows the broken rows of a table together.
class StatisticsTest : public EnteredRuntime {
 protected:
  // NUMBER results may differ by kNumberUlps. Failure texts show the first 80 characters of the
  // call, because rows built from kNines or kTiny carry thousands of digits.
  void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const Outcome outcome = run(row.call);
      EXPECT_TRUE(outcome_is(outcome, row.expected, kNumberUlps)) << row.call.substr(0, 80);
      if (!row.message.empty()) {
        EXPECT_EQ(outcome.message, row.message) << row.call.substr(0, 80);
      }
    }
  }
};

// 10^-4096 and a 4096-digit number: DECIMALs at the edges of the decimal layer.
const std::string kTiny = "d:." + std::string(4095, '0') + "1";
// The value of kTiny as a result token: results are written with a zero before the point, while
// kTiny also tests input without it.
const std::string kTinyRendered = "d:0." + std::string(4095, '0') + "1";
// The largest 4096-digit whole number. Adding 1 gives 10^4096, which has 4097 digits, so any sum
// or difference that grows it by one passes the limit.
const std::string kNines = "d:" + std::string(4096, '9');
// The decimal layer's own text. The rows put it after the part that names the built-in and the
// step that failed, such as the sum, the division or the midpoint.
const std::string kLimit = "DECIMAL result exceeds the 4096-digit safety limit";

// INTEGER elements give an INTEGER, one NUMBER makes the sum a NUMBER and one DECIMAL makes it a
// DECIMAL. Positions in messages start at 1 and count NULLs, so the LOGICAL in [ null l:T ] is
// element 2. Mixing DECIMAL with NUMBER is reported after the whole array has been checked: [ n:1
// d:1 s:x ] fails for the STRING at element 3, not for the mix. Messages repeat the name as the
// caller spelled it.
TEST_F(StatisticsTest, Sum) {
  check({
      {"SUM [ ]", "i:0"},
      {"SUM [ null ]", "i:0"},
      {"SUM [ i:1 null i:2 ]", "i:3"},
      {"SUM [ n:1e20 n:1 n:-1e20 ]", "n:1"},  // compensated: not 0
      {"SUM [ n:1e20 i:1 n:-1e20 i:-1 n:0.5 ]", "n:0.5"},
      {"SUM [ n:0.1 n:0.1 n:0.1 n:0.1 n:0.1 n:0.1 n:0.1 n:0.1 n:0.1 n:0.1 ]", "n:1"},
      {"SUM [ n:-0.0 ]", "n:0"},
      {"SUM [ i:9223372036854775807 i:1 ]", "!YLR3006", "SUM() INTEGER sum is outside signed 64-bit range"},
      {"SUM [ i:-9223372036854775808 i:-1 ]", "!YLR3006"},
      {"SUM [ i:9223372036854775807 i:-1 i:1 ]", "i:9223372036854775807"},
      {"SUM [ n:1e308 n:1e308 ]", "!YLR3006", "SUM() result is outside finite NUMBER range"},
      {"SUM [ d:0.1 d:0.2 i:3 ]", "d:3.3"},
      {"SUM [ " + kNines + " i:1 ]", "!YLR3006", "SUM() DECIMAL sum failed: " + kLimit},
      {"SUM [ i:1 s:x ]", "!YLR3010", "SUM() expects numeric or NULL array elements; element 2 is STRING"},
      {"sum [ null l:T ]", "!YLR3010", "sum() expects numeric or NULL array elements; element 2 is LOGICAL"},
      {"SUM [ null n:nan ]", "!YLR3026", "SUM() requires finite NUMBER values; element 2 is non-finite"},
      {"SUM [ n:inf s:x ]", "!YLR3026"},  // elements are judged in order
      {"SUM [ n:1 d:1 s:x ]", "!YLR3010",
       "SUM() expects numeric or NULL array elements; element 3 is STRING"},
      {"SUM [ n:1 d:1 ]", "!YLR3010", "SUM() does not implicitly mix exact DECIMAL and binary NUMBER values"},
      {"SUM s:x", "!YLR3010", "SUM() expects an ARRAY, received STRING"},
      {"Sum", "!YLR3010", "Sum() expects exactly 1 argument"},
      {"SUM [ ] [ ]", "!YLR3010", "SUM() expects exactly 1 argument"},
  });
}

// NULLs do not count in the divisor: [ 2 0 null 0 ] is 2/3, not 2/4. DECIMAL quotients are rounded
// to 18 places, hence the final 7. INTEGER data gives a NUMBER, so 2^63-1 and 1 may add up to 2^63
// on the way to 2^62. In the row with kTiny and 3, the sum needs one integer digit and 4096
// places, which is 4097 digits and one too many.
TEST_F(StatisticsTest, MeanAndAverage) {
  check({
      {"MEAN [ ]", "null"},
      {"AVERAGE [ null ]", "null"},
      {"MEAN [ i:1 i:2 ]", "n:1.5"},
      {"MEAN [ i:9223372036854775807 i:1 ]", "n:4611686018427387904"},  // where SUM fails
      {"MEAN [ n:0.1 n:0.2 n:0.3 ]", "n:0.2"},
      {"AVERAGE [ n:1e308 n:1e308 ]", "n:1e308"},
      {"MEAN [ d:1 d:2 ]", "d:1.5"},
      {"MEAN [ d:1 i:0 i:0 ]", "d:0.333333333333333333"},
      {"Average [ d:2 i:0 null i:0 ]", "d:0.666666666666666667"},
      {"MEAN [ " + kTiny + " i:3 ]", "!YLR3006", "MEAN() DECIMAL sum failed: " + kLimit},
      // 4090 digits sum fine, but the quotient's 18 places would pass the limit.
      {"MEAN [ d:" + std::string(4090, '1') + " d:0 ]", "!YLR3006",
       "MEAN() DECIMAL division failed: " + kLimit},
      {"MEAN [ n:1 d:1 ]", "!YLR3010"},
  });
}

// An odd count returns the middle element and an even count the mean of the two middle ones, so
// INTEGER data can give either kind: 1 2 3 gives INTEGER 2 and 1 2 3 4 gives NUMBER 2.5. In the
// row around 2^53 the middle pair is 9007199254740992 and 9007199254740993. Their mean ends in
// 992.5, and as doubles there are 2 apart it rounds to 9007199254740992.
TEST_F(StatisticsTest, MedianKinds) {
  check({
      {"MEDIAN [ ]", "null"},
      {"MEDIAN [ i:3 i:1 i:2 ]", "i:2"},  // an INTEGER for INTEGER data
      {"MEDIAN [ i:1 i:2 i:3 i:4 ]", "n:2.5"},
      {"MEDIAN [ d:1 d:2 ]", "d:1.5"},
      {"MEDIAN [ i:1 n:2.0 i:3 ]", "n:2"},
      {"MEDIAN [ n:1.5 i:2 i:7 ]", "n:2"},  // the INTEGER middle becomes a NUMBER
      {"MEDIAN [ d:1.5 i:2 i:7 ]", "d:2"},  // and a DECIMAL in DECIMAL mode
      {"MEDIAN [ i:1 d:2.5 null i:3 ]", "d:2.5"},
      {"MEDIAN [ d:1 i:2 i:3 d:5 ]", "d:2.5"},
      {"MEDIAN [ i:9223372036854775807 i:9223372036854775806 ]", "n:9223372036854775808"},
      {"MEDIAN [ n:1e308 n:1.7e308 ]", "n:1.35e308"},  // halves first: no overflow
      {"MEDIAN [ i:-9223372036854775808 n:0.5 i:9223372036854775807 ]", "n:0.5"},
      {"MEDIAN [ i:9007199254740993 n:0 i:9007199254740995 n:9007199254740992 ]", "n:9007199254740992"},
      {"MEDIAN [ " + kNines + " " + kNines + " ]", "!YLR3006",
       "MEDIAN() DECIMAL midpoint sum failed: " + kLimit},
      {"MEDIAN [ n:1 d:1 ]", "!YLR3010"},
  });
}

// Without the second argument, or with a false one, the squared deviations are divided by n; with
// a true one by n-1. For 1 2 3 4 they add up to 5, so the results are 5/4 = 1.25 and 5/3 = 1.666.
// One element leaves n-1 = 0, which gives NULL for a sample but 0 for a population. Values of
// 1e308 and -1e308 have variance 1e616, too large for a NUMBER, yet its root fits again.
TEST_F(StatisticsTest, VarianceAndStddev) {
  check({
      {"VARIANCE [ i:1 i:2 i:3 i:4 ]", "n:1.25"},
      {"VARIANCE [ i:1 i:2 i:3 i:4 ] l:T", "n:1.6666666666666667"},
      {"VARIANCE [ i:1 i:2 i:3 i:4 ] i:1", "n:1.6666666666666667"},
      {"VARIANCE [ i:1 i:2 ] i:0", "n:0.25"},
      {"VARIANCE [ i:1 i:2 ] l:F", "n:0.25"},
      {"VARIANCE [ i:1 i:2 ] i:2", "!YLR3010", "VARIANCE() sample argument must be LOGICAL or INTEGER 0/1"},
      {"VARIANCE [ i:1 i:2 ] n:1", "!YLR3010"},
      {"VARIANCE [ ] s:x", "!YLR3010"},  // before the empty test
      {"VARIANCE [ i:5 ] l:T", "null"},
      {"VARIANCE [ i:5 ]", "n:0"},
      {"VARIANCE [ ]", "null"},
      {"STDDEV [ ] l:T", "null"},
      {"STDDEV [ i:2 i:4 i:4 i:4 i:5 i:5 i:7 i:9 ]", "n:2"},
      {"STDDEV [ i:1 ] l:F", "n:0"},
      {"VARIANCE [ d:1.5 d:2.5 ]", "n:0.25"},
      {"VARIANCE [ n:1e308 n:-1e308 ]", "!YLR3006", "VARIANCE() result is outside finite NUMBER range"},
      {"STDDEV [ n:1e308 n:-1e308 ]", "n:1e308"},  // the extended range holds the squares
      {"VARIANCE [ n:1e9 n:1e9 n:1e9 ]", "n:0"},
      {"Variance [ ] i:1 i:2", "!YLR3010", "Variance() expects 1 to 2 arguments"},
  });
}

// The result lies at position p/100 * (n-1) of the sorted elements, interpolated between
// neighbours: 25 of four elements is position 0.75, so 1 + 0.75 * (2-1) = 1.75. It is a NUMBER
// even for INTEGER and DECIMAL data. The checks run in a fixed order: elements, then the
// percentile, then the empty array. That is why [ s:x ] with 101 is a type error and [ ] with 101
// is a domain error instead of NULL.
TEST_F(StatisticsTest, Percentile) {
  const std::string outside = "PERCENTILE() percentile must be a finite value from 0 through 100";
  check({
      {"PERCENTILE [ i:1 i:2 i:3 i:4 ] i:25", "n:1.75"},
      {"PERCENTILE [ i:4 i:3 i:2 i:1 ] i:0", "n:1"},
      {"PERCENTILE [ i:1 i:2 i:3 i:4 ] i:100", "n:4"},
      {"PERCENTILE [ i:1 i:2 i:3 i:4 ] n:50", "n:2.5"},
      {"PERCENTILE [ ] i:101", "!YLR3026", outside},  // before the empty test
      {"PERCENTILE [ i:1 ] i:101", "!YLR3026", outside},
      {"PERCENTILE [ i:1 ] n:-0.5", "!YLR3026", outside},
      {"PERCENTILE [ i:1 ] n:nan", "!YLR3026", outside},
      {"PERCENTILE [ ] i:50", "null"},
      {"PERCENTILE [ i:7 ] n:-0.0", "n:7"},
      {"PERCENTILE [ i:1 ] d:99.5", "n:1"},
      {"PERCENTILE [ d:1 d:3 ] d:25", "n:1.5"},
      {"PERCENTILE [ n:1 i:2 null ] i:50", "n:1.5"},
      {"PERCENTILE [ i:1 ] s:50", "!YLR3010", "PERCENTILE() percentile must be numeric, received STRING"},
      {"PERCENTILE [ s:x ] i:101", "!YLR3010"},  // the elements come first
      {"PERCENTILE [ i:1 ]", "!YLR3010", "PERCENTILE() expects exactly 2 arguments"},
  });
}

// COUNTNUM counts the elements that are not NULL but still checks their kinds, so it refuses a mix
// it would not need to add up. RANGE subtracts the smallest from the largest in the mode of the
// data. 2^63-1 minus -1 is 2^63, one past the INTEGER range, and it fails rather than turning into
// a NUMBER.
TEST_F(StatisticsTest, CountnumAndRange) {
  check({
      {"COUNTNUM [ i:1 null n:2 ]", "i:2"},
      {"COUNTNUM [ ]", "i:0"},
      {"COUNTNUM [ null null ]", "i:0"},
      {"COUNTNUM [ n:1 d:1 ]", "!YLR3010",
       "COUNTNUM() does not implicitly mix exact DECIMAL and binary NUMBER values"},
      {"COUNTNUM [ s:x ]", "!YLR3010"},
      {"RANGE [ i:5 i:-3 i:9 ]", "i:12"},
      {"RANGE [ i:7 ]", "i:0"},
      {"RANGE [ ]", "null"},
      {"RANGE [ i:9223372036854775807 i:-1 ]", "!YLR3006",
       "RANGE() INTEGER result is outside signed 64-bit range"},
      {"RANGE [ n:1.5 i:-1 ]", "n:2.5"},
      {"RANGE [ n:1.7976931348623157e308 n:-1.7976931348623157e308 ]", "!YLR3006",
       "RANGE() result is outside finite NUMBER range"},
      {"RANGE [ d:1.25 i:-1 ]", "d:2.25"},
      {"RANGE [ " + kNines + " d:-1 ]", "!YLR3006", "RANGE() DECIMAL result failed: " + kLimit},
  });
}

// The decimal layer cannot align 10^-4096 with any number of two or more integer digits (nor with 1
// or -1 as an INTEGER), so a comparison that took "cannot compare" for "equal" would make 10^-4096
// equal to -1 and to 2 while -1 < 2: no strict weak order, and sorting by it is undefined. The exact
// order gives one answer whatever the order of the elements.
TEST_F(StatisticsTest, OrderOfUnalignableDecimalsIsExactAndIndependentOfElementOrder) {
  std::vector<std::string> elements = {"d:-1", kTiny, "i:2", "i:15", "d:-3.5"};
  // next_permutation stops after the last ordering in sequence, so it visits them all only when it
  // starts from the sorted one. The order here is that of the texts, not of the numbers.
  std::sort(elements.begin(), elements.end());
  // Sorted by value the elements are -3.5, -1, 10^-4096, 2 and 15. The median is therefore the
  // tiny DECIMAL, the range is 15 + 3.5 = 18.5, and percentiles 0, 50, 75 and 100 fall exactly on
  // positions 0, 2, 3 and 4. Percentile 50 is 0 because 10^-4096 is too small for a NUMBER.
  const std::vector<Row> expected = {
      {"MEDIAN", kTinyRendered},  {"RANGE", "d:18.5"},        {"PERCENTILE i:0", "n:-3.5"},
      {"PERCENTILE i:50", "n:0"}, {"PERCENTILE i:75", "n:2"}, {"PERCENTILE i:100", "n:15"},
  };
  int permutations = 0;
  do {
    std::string array = "[";
    for (const std::string& element : elements) array += " " + element;
    array += " ]";
    for (const Row& row : expected) {
      // The array has to stand between the name and the percentile, so "PERCENTILE i:50" becomes
      // "PERCENTILE [ ... ] i:50". The tail is taken from the blank onwards and brings its own
      // separator.
      const size_t blank = row.call.find(' ');
      const std::string call = row.call.substr(0, blank) + " " + array +
                               (blank == std::string::npos ? "" : row.call.substr(blank));
      const Outcome outcome = run(call);
      EXPECT_TRUE(outcome_is(outcome, row.expected)) << row.call << " of permutation " << permutations;
    }
    ++permutations;
  } while (std::next_permutation(elements.begin(), elements.end()));
  // Five distinct elements have 5! = 120 orders. Fewer would mean the loop started in the middle
  // of the sequence.
  EXPECT_EQ(permutations, 120);
}

TEST_F(StatisticsTest, SelectionOverManyUnalignableDecimals) {
  // 101 copies of 10^-4096 among the INTEGERs 1 to 100, shuffled: under an order that is not strict
  // weak, selection may read past the workspace (the sanitizers would see it) or pick any element.
  std::vector<std::string> elements(101, kTiny);
  for (int i = 1; i <= 100; ++i) elements.push_back("i:" + std::to_string(i));
  // A fixed seed, so a failing round comes back in the next run of the same build.
  std::mt19937 shuffle(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(elements.begin(), elements.end(), shuffle);
    // The leading true marks an array and false a single value. Building the arguments directly
    // saves writing 201 elements into a call text and parsing them again.
    NotatedArgument array{true, elements};
    // The 201 sorted elements hold the tiny value at positions 0 to 100 and the INTEGERs from 101
    // on. The median is position 100, the last tiny one, so an order that is off by one would
    // return 1.
    EXPECT_TRUE(outcome_is(run("MEDIAN", {array}), kTinyRendered));
    // Percentile 75 is position 150, and 150 - 101 = 49 INTEGERs come before it, so the answer is
    // 50.
    EXPECT_TRUE(outcome_is(run("PERCENTILE", {array, NotatedArgument{false, {"i:75"}}}), "n:50"));
    EXPECT_TRUE(outcome_is(run("PERCENTILE", {array, NotatedArgument{false, {"i:100"}}}), "n:100"));
  }
}

// "SUMS" and the empty name show that the whole name has to match, not just a prefix. A null name
// is answered with false.
TEST_F(StatisticsTest, NamesAreTheNineIgnoringCase) {
  for (const char* name : {"SUM", "MEAN", "AVERAGE", "MEDIAN", "VARIANCE", "STDDEV", "PERCENTILE", "COUNTNUM",
                           "RANGE", "stddev"})
    EXPECT_TRUE(qarvi_statistics_is_builtin(name)) << name;
  for (const char* name : {"MIN", "MODE", "", "SUMS", "ROUND"})
    EXPECT_FALSE(qarvi_statistics_is_builtin(name)) << name;
  EXPECT_FALSE(qarvi_statistics_is_builtin(nullptr));
}

TEST_F(StatisticsTest, CallContract) {
  QarviStatisticsError error;
  qarvi_statistics_error_init(&error);
  EXPECT_EQ(error.struct_size, QARVI_STATISTICS_ERROR_STRUCT_SIZE);
  YLValue array = yl_value_array();
  ASSERT_TRUE(yl_array_append(&array, yl_value_integer(4)));
  // Even without a place for the result, the error is still filled in.
  EXPECT_EQ(qarvi_statistics_invoke("SUM", &array, 1, nullptr, &error), QARVI_STATISTICS_INVALID_ARGUMENT);
  EXPECT_STREQ(error.code, "YLR3010");
  EXPECT_STREQ(error.message, "a valid array-statistics call is required");
  // Starts as an INTEGER so that the NULL checked after the failing call must have been written by
  // it.
  YLValue result = yl_value_integer(1);
  EXPECT_EQ(qarvi_statistics_invoke(nullptr, &array, 1, &result, &error), QARVI_STATISTICS_INVALID_ARGUMENT);
  EXPECT_EQ(result.kind, YLValueKind{YL_VALUE_NULL});
  // A null argument pointer is refused here because the count says there is one argument.
  EXPECT_EQ(qarvi_statistics_invoke("SUM", nullptr, 1, &result, &error), QARVI_STATISTICS_INVALID_ARGUMENT);
  EXPECT_EQ(qarvi_statistics_invoke("MIN", &array, 1, &result, &error), QARVI_STATISTICS_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "unknown array-statistics built-in 'MIN'");

  // Uses the same error struct as the failures above. The success has to clear its status, code
  // and message, or a caller that reuses a struct would read the old failure.
  EXPECT_EQ(qarvi_statistics_invoke("sum", &array, 1, &result, &error), QARVI_STATISTICS_OK);
  EXPECT_EQ(result.as.integer, 4);
  EXPECT_EQ(error.status, 0u);
  EXPECT_STREQ(error.code, "");
  EXPECT_EQ(error.message, nullptr);

  // An INTEGER in spite of its name. What matters is that it is not an array, and that both calls
  // below work without an error struct.
  const YLValue text = yl_value_integer(3);
  EXPECT_EQ(qarvi_statistics_invoke("MEDIAN", &text, 1, &result, nullptr), QARVI_STATISTICS_TYPE_ERROR);
  EXPECT_EQ(qarvi_statistics_invoke("MEDIAN", &array, 1, &result, nullptr), QARVI_STATISTICS_OK);
  yl_value_release(&result);
  yl_value_release(&array);
  qarvi_statistics_error_free(&error);
  // Freeing also resets struct_size, so the struct has to be initialised again before further use.
  EXPECT_EQ(error.struct_size, 0u);
  qarvi_statistics_error_free(nullptr);
  qarvi_statistics_error_init(nullptr);
}

TEST_F(StatisticsTest, StatusNamesAndVersion) {
  // The index of each name is its status number, so a status inserted in the middle would shift
  // the rest and fail here.
  const char* names[] = {"OK",           "INVALID_ARGUMENT", "TYPE_ERROR",
                         "DOMAIN_ERROR", "RANGE_ERROR",      "OUT_OF_MEMORY"};
  for (uint32_t status = 0; status < std::size(names); ++status)
    EXPECT_STREQ(qarvi_statistics_status_name(status), names[status]);
  EXPECT_STREQ(qarvi_statistics_status_name(6), "UNKNOWN");
  EXPECT_EQ(qarvi_statistics_abi_version(), 0x10000u);
  EXPECT_TRUE(qarvi_statistics_abi_is_compatible(0x10000u));
  // A caller that asks for 0x10100 is refused, since the library reports the lower version
  // 0x10000.
  EXPECT_FALSE(qarvi_statistics_abi_is_compatible(0x10100u));
}

TEST_F(StatisticsTest, AgreesWithPythonStatisticsFsumAndDecimal) {
  int failures = 0;
  const std::vector<builtins_test::NotatedCall> calls =
      builtins_test::read_vector_file("tests/builtins/library/data/statistics_vectors.txt");
  for (const builtins_test::NotatedCall& call : calls) {
    const ::testing::AssertionResult same =
        outcome_is(run(call.name, call.arguments), call.expected, kNumberUlps, call.relative_tolerance);
    // Every mismatch is counted, but only the first 20 are printed, so a broad regression does not
    // flood the log. The check after the loop reports the total.
    if (!same && ++failures <= 20) {
      ADD_FAILURE() << "statistics_vectors.txt:" << call.line << ": " << call.name << ": " << same.message();
    }
  }
  EXPECT_EQ(failures, 0) << "of " << calls.size() << " vectors";
}

}  // namespace
