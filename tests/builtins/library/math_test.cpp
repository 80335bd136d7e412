// The scalar math built-ins: a table of edge cases per built-in (kinds kept, errors instead of
// infinities and NaN, INTEGER limits, negative places, half away from zero), the call contract and the
// error record, then a differential run against vectors computed with Python's math and decimal
// modules (data/math_vectors.txt, made by math_vectors.py).
#include "builtins/library/math.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/support/entered_runtime.h"
#include "builtins/support/value_notation.h"
#include "runtime/decimal.h"

namespace {

using builtins_test::EnteredRuntime;
using builtins_test::NotatedArgument;
using builtins_test::Outcome;
using builtins_test::outcome_is;

// A call in notation: the name, then the arguments ("ROUND n:2.5 i:0").
Outcome run(const std::string& call) {
  // A call with no blank, such as "ROUND", makes find return npos. substr(0, npos) then takes the
  // whole text as the name, and the test two statements down is needed because npos + 1 wraps to 0
  // and would hand the name itself to the argument parser.
  const size_t blank = call.find(' ');
  const std::string name = call.substr(0, blank);
  const std::vector<NotatedArgument> notated =
      builtins_test::parse_arguments(blank == std::string::npos ? "" : call.substr(blank + 1));
  // This function owns these values and releases them in its last loop, so no path may return
  // before that loop.
  std::vector<YLValue> arguments = builtins_test::values_of(notated);
  QarviMathError error;
  qarvi_math_error_init(&error);
  // The 99 is a marker. If the call failed without touching the result, the kind would still be
  // INTEGER and the NULL check below would catch it.
  YLValue result = yl_value_integer(99);
  Outcome outcome;
  outcome.status =
      qarvi_math_invoke_scalar(name.c_str(), arguments.data(), arguments.size(), &result, &error);
  outcome.code = error.code;
  // The record's message is a null pointer after a success, and a std::string must not be built
  // from null, so it becomes empty text here.
  outcome.message = error.message != nullptr ? error.message : "";
  if (outcome.status == QARVI_MATH_OK) {
    outcome.result = builtins_test::token_of(result);
  } else {
    // These are EXPECT checks rather than ASSERT, so a mismatch is recorded and control still
    // reaches the releases below.
    EXPECT_EQ(result.kind, YLValueKind{YL_VALUE_NULL}) << call << ": a failure leaves NULL";
    EXPECT_EQ(error.status, outcome.status) << call;
  }
  // Releasing comes last because the token is made from the result, and the code and message are
  // read from the record, while both are still alive.
  yl_value_release(&result);
  qarvi_math_error_free(&error);
  for (YLValue& argument : arguments) yl_value_release(&argument);
  return outcome;
}

// The default for message lets a row be written with two strings. An empty message means the text
// is not compared, so such a row pins just the value or the error code.
struct Row {
  std::string call;
  std::string expected;   // a value token or "!" and the code
  std::string message{};  // the whole message, when the row checks it
};

class MathTest : public EnteredRuntime {
 protected:
  // Runs the rows in order and carries on after a mismatch, so one bad row does not hide those
  // after it. The call is cut to 80 characters in the output because some rows hold numbers with
  // over 4000 digits.
  void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const Outcome outcome = run(row.call);
      EXPECT_TRUE(outcome_is(outcome, row.expected)) << row.call.substr(0, 80);
      if (!row.message.empty()) {
        EXPECT_EQ(outcome.message, row.message) << row.call.substr(0, 80);
      }
    }
  }
};

// 10^-4096 and a 4096-digit number: DECIMALs at the edges of the decimal layer.
const std::string kTiny = "d:." + std::string(4095, '0') + "1";
// Rounding this number up at the last digit gives 10^4096, which has 4097 digits, one more than
// the limit of 4096. Truncating it keeps 4096 digits and still fits.
const std::string kNines = "d:" + std::string(4096, '9');

// The result is an INTEGER whatever numeric kind goes in, and negative zero gives 0. A DECIMAL
// that cannot be compared must give an error, not a guessed sign. The argument count message
// repeats the name as the caller spelled it, hence the rows with "sign" and "Sign".
TEST_F(MathTest, Sign) {
  check({
      {"SIGN i:-5", "i:-1"},
      {"SIGN i:0", "i:0"},
      {"SIGN i:-9223372036854775808", "i:-1"},
      {"SIGN n:2.5", "i:1"},
      {"SIGN n:-0.0", "i:0"},
      {"SIGN n:nan", "!YLR3026", "SIGN() requires a finite NUMBER"},
      {"SIGN n:-inf", "!YLR3026"},
      {"SIGN d:-0.001", "i:-1"},
      {"SIGN d:0", "i:0"},
      {"SIGN " + kTiny, "!YLR3006", "SIGN() could not compare the DECIMAL value"},
      {"sign", "!YLR3010", "sign() expects exactly 1 argument"},
      {"Sign i:1 i:2", "!YLR3010", "Sign() expects exactly 1 argument"},
      {"SIGN s:x", "!YLR3010", "SIGN() expects numeric arguments, received STRING"},
      {"SIGN null", "!YLR3010", "SIGN() expects numeric arguments, received NULL"},
  });
}

// Negative places cut to a unit of 10, 100 and so on. For 1250 at -2 the unit is 100 and the
// remainder 50 is exactly half, so the result moves away from zero to 1300. At -1 the largest
// INTEGER ends in 7 and would round up to ...810, past the limit of ...807, while TRUNC drops to
// ...800 and fits. The largest unit, 10^18, still fits an INTEGER; 10^19 would not.
TEST_F(MathTest, RoundAndTruncOnIntegers) {
  check({
      {"ROUND i:1234 i:-2", "i:1200"},
      {"ROUND i:1250 i:-2", "i:1300"},  // half away from zero
      {"ROUND i:15 i:-1", "i:20"},
      {"ROUND i:-15 i:-1", "i:-20"},
      {"ROUND i:-14 i:-1", "i:-10"},
      {"TRUNC i:-19 i:-1", "i:-10"},
      {"ROUND i:7 i:3", "i:7"},
      {"TRUNC i:7", "i:7"},
      {"ROUND i:9223372036854775807 i:-1", "!YLR3006", "ROUND() result is outside INTEGER range"},
      {"TRUNC i:9223372036854775807 i:-1", "i:9223372036854775800"},
      {"TRUNC i:-9223372036854775808 i:-1", "i:-9223372036854775800"},
      {"round i:-9223372036854775808 i:-1", "!YLR3006", "round() result is outside INTEGER range"},
      {"ROUND i:-9223372036854775808 i:-18", "i:-9000000000000000000"},
      {"ROUND i:9223372036854775807 i:-18", "i:9000000000000000000"},
      {"ROUND i:4999999999999999999 i:-18", "i:5000000000000000000"},
      {"TRUNC i:999999999999999999 i:-18", "i:0"},
  });
}

// The kind of the first argument is kept, and places may be a NUMBER when it is whole, as 2.0 is.
// Unlike SIGN and FLOOR, a NaN or infinite input is reported here as YLR3006, not YLR3026. In the
// 1e300 row, scaling by 10^18 would pass the double limit of about 1.8e308, so the input comes
// back unchanged.
TEST_F(MathTest, RoundAndTruncOnNumbersAndDecimals) {
  check({
      {"ROUND n:2.5", "n:3"},
      {"ROUND n:-2.5", "n:-3"},
      {"ROUND n:0.5", "n:1"},
      {"TRUNC n:-2.7", "n:-2"},
      {"ROUND n:-0.4", "n:0"},  // never a negative zero
      {"TRUNC n:-0.9", "n:0"},
      {"ROUND n:1.2345 n:2.0", "n:1.23"},
      {"ROUND n:1234.5678 i:-2", "n:1200"},
      {"ROUND n:-1250.0 i:-2", "n:-1300"},
      {"ROUND n:1e300 i:18", "n:1e300"},  // the scaled value overflows: nothing to cut
      {"ROUND n:inf", "!YLR3006", "ROUND() produced a non-finite NUMBER result"},
      {"TRUNC n:nan i:2", "!YLR3006"},
      {"ROUND d:2.345 i:2", "d:2.35"},
      {"ROUND d:-2.345 i:2", "d:-2.35"},
      {"TRUNC d:-2.349 i:2", "d:-2.34"},
      {"ROUND d:1250 i:-2", "d:1300"},
      {"ROUND d:2.5", "d:3"},
      {"ROUND " + kNines + " i:-1", "!YLR3006", "ROUND() DECIMAL result exceeds the safety limit"},
      {"TRUNC " + kNines + " i:-1", "d:" + std::string(4095, '9') + "0"},
  });
}

// Places of the wrong kind and places out of range share one message. A DECIMAL 2 is refused
// although a NUMBER 2.0 is accepted. The values 3e9 and infinity must be refused before any
// conversion to an integer type, since converting a double that does not fit is undefined in C++.
// Negative zero counts as 0 places, so 1.25 rounds to 1.
TEST_F(MathTest, RoundAndTruncPlaces) {
  const std::string bad = "ROUND() places must be an INTEGER from -18 to 18";
  check({
      {"ROUND n:1.5 i:19", "!YLR3010", bad},
      {"ROUND n:1.5 i:-19", "!YLR3010", bad},
      {"ROUND n:1.5 s:2", "!YLR3010", bad},
      {"ROUND n:1.5 n:2.5", "!YLR3010", bad},
      {"ROUND n:1.5 d:2", "!YLR3010", bad},
      {"ROUND n:1.5 n:3e9", "!YLR3010", bad},
      {"ROUND n:1.5 n:inf", "!YLR3010", bad},
      {"TRUNC n:1.5 null", "!YLR3010", "TRUNC() places must be an INTEGER from -18 to 18"},
      {"ROUND n:1.25 n:-0.0", "n:1"},
      {"ROUND", "!YLR3010", "ROUND() expects 1 to 2 arguments"},
      {"Trunc n:1 i:1 i:1", "!YLR3010", "Trunc() expects 1 to 2 arguments"},
      {"ROUND s:1 i:1", "!YLR3010", "ROUND() expects numeric arguments, received STRING"},
  });
}

// An INTEGER passes through unchanged; a detour through a double would turn 9223372036854775807
// into 2^63. In the long CEIL row, 4095 nines carry into a 1 followed by 4095 zeros, which is 4096
// digits and just within the decimal limit.
TEST_F(MathTest, FloorAndCeiling) {
  check({
      {"FLOOR n:-0.5", "n:-1"},
      {"CEIL n:-0.5", "n:0"},
      {"CEILING n:2.1", "n:3"},
      {"FLOOR i:-7", "i:-7"},
      {"CEIL i:9223372036854775807", "i:9223372036854775807"},
      {"FLOOR n:nan", "!YLR3026", "FLOOR() requires a finite NUMBER"},
      {"ceiling n:inf", "!YLR3026", "ceiling() requires a finite NUMBER"},
      {"FLOOR d:-0.5", "d:-1"},
      {"CEIL d:-0.5", "d:0"},
      {"CEILING d:2", "d:2"},
      {"CEIL d:" + std::string(4095, '9') + ".5", "d:1" + std::string(4095, '0')},
      {"FLOOR l:T", "!YLR3010", "FLOOR() expects numeric arguments, received LOGICAL"},
  });
}

TEST_F(MathTest, RootsExponentsAndLogarithms) {
  // 10^400 is a valid DECIMAL but lies above the largest double, so SQRT fails while converting
  // its input, before any root is taken.
  const std::string huge = "d:1" + std::string(400, '0');
  // Results are NUMBERs for every input kind. Negative zero passes the SQRT domain test because it
  // is not less than zero. EXP treats both ends alike: e^1000 is too large for a double, and
  // e^-1000 would collapse to 0, which is reported as an error instead of returned.
  check({
      {"SQRT i:4", "n:2"},
      {"SQRT n:-0.0", "n:0"},
      {"SQRT d:2.25", "n:1.5"},
      {"SQRT n:-1", "!YLR3026", "SQRT() domain requires a value greater than or equal to zero"},
      {"sqrt " + huge, "!YLR3006", "sqrt() input is outside finite NUMBER range"},
      {"SQRT n:inf", "!YLR3006", "SQRT() input is outside finite NUMBER range"},
      {"LOG i:0", "!YLR3026", "LOG() domain requires a value greater than zero"},
      {"log10 n:-1", "!YLR3026", "log10() domain requires a value greater than zero"},
      {"LOG " + kTiny, "!YLR3006", "LOG() input is outside finite NUMBER range"},  // underflows a double
      {"LOG10 d:1000", "n:3"},
      {"LOG i:1", "n:0"},
      {"EXP n:0", "n:1"},
      {"EXP i:1000", "!YLR3006", "EXP() result is outside finite NUMBER range"},
      {"exp i:-1000", "!YLR3006", "exp() result is outside finite NUMBER range"},  // underflow too
      {"EXP s:1", "!YLR3010", "EXP() expects numeric arguments, received STRING"},
  });
}

// Two INTEGERs still give a NUMBER. Zero to a negative power is infinite and counts as a range
// error, while a negative base with a fractional exponent has no real result and counts as a
// domain error. The range message says POW even for a call written "pow", whereas ROUND and SQRT
// repeat the caller's spelling.
TEST_F(MathTest, Pow) {
  check({
      {"POW i:2 i:10", "n:1024"},
      {"POW d:1.5 i:2", "n:2.25"},
      {"POW i:0 i:0", "n:1"},
      {"POW n:-2 i:3", "n:-8"},
      {"POW i:0 i:-1", "!YLR3006", "POW() result is outside finite NUMBER range"},
      {"pow i:10 i:309", "!YLR3006", "POW() result is outside finite NUMBER range"},
      {"POW n:-8 n:0.333", "!YLR3026", "POW() mathematical domain error"},
      {"POW n:nan i:1", "!YLR3006", "POW() arguments must fit finite NUMBER range"},
      {"POW i:1 n:inf", "!YLR3006", "POW() arguments must fit finite NUMBER range"},
      {"POW i:1", "!YLR3010", "POW() expects exactly 2 arguments"},
      {"POW i:1 s:2", "!YLR3010", "POW() expects numeric arguments, received STRING"},
  });
}

// The remainder takes the sign of the dividend: -7 is 3 * -2 - 1, so the result is -1. The
// smallest INTEGER with divisor -1 needs care because the plain C++ % overflows there. An INTEGER
// may be paired with either other kind and the result takes that kind. In the last row, 4096
// digits before the point and 4096 after it would need 8192 digits to line up.
TEST_F(MathTest, Mod) {
  check({
      {"MOD i:-7 i:3", "i:-1"},
      {"MOD i:7 i:-3", "i:1"},
      {"MOD i:-9223372036854775808 i:-1", "i:0"},
      {"MOD i:-9223372036854775808 i:10", "i:-8"},
      {"MOD i:7 i:0", "!YLR3005", "MOD() divisor cannot be zero"},
      {"MOD n:1 n:-0.0", "!YLR3005", "MOD() divisor cannot be zero"},
      {"MOD d:1 d:0.000", "!YLR3005"},
      {"MOD n:5.5 i:2", "n:1.5"},
      {"MOD n:-4 i:2", "n:0"},
      {"MOD n:1 n:nan", "!YLR3026", "MOD() requires finite NUMBER arguments"},
      {"MOD n:inf i:2", "!YLR3026", "MOD() requires finite NUMBER arguments"},
      {"MOD d:7.5 i:2", "d:1.5"},
      {"MOD d:-7.5 d:2", "d:-1.5"},
      {"MOD i:7 d:-2.5", "d:2"},
      {"MOD d:1 n:1", "!YLR3010", "MOD() cannot mix DECIMAL and binary NUMBER values"},
      {"mod n:0 d:0", "!YLR3010", "MOD() cannot mix DECIMAL and binary NUMBER values"},  // before the zero
      {"MOD " + kNines + " " + kTiny, "!YLR3006",
       "MOD() failed: DECIMAL result exceeds the 4096-digit safety limit"},
  });
}

// The bounds are checked against each other first, so a minimum above the maximum fails wherever
// the value lies. One of the three arguments is returned as it is, which is why 5 between 1.0 and
// 10.0 stays an INTEGER. Comparing through doubles would break the long DECIMAL rows, since
// 0.999999999999999999999 becomes 1.0, and the 2^53 + 1 row, since that value becomes 2^53.
TEST_F(MathTest, Clamp) {
  // A NaN or infinity in any of the three positions gives this message with the argument code
  // YLR3010, not the YLR3026 that SIGN and MOD use for such values.
  const std::string mutually = "CLAMP() arguments are not mutually comparable";
  check({
      {"CLAMP i:5 i:10 i:1", "!YLR3026", "CLAMP() minimum cannot be greater than maximum"},
      {"CLAMP i:0 i:1 i:10", "i:1"},
      {"CLAMP i:5 n:1.0 n:10.0", "i:5"},  // the kind of the argument chosen
      {"CLAMP i:50 n:1.0 n:10.5", "n:10.5"},
      {"CLAMP d:2.5 i:1 i:3", "d:2.5"},
      {"CLAMP d:0.999999999999999999999 i:1 i:3", "i:1"},
      {"CLAMP d:3.000000000000000000001 i:1 i:3", "i:3"},
      // Exact across INTEGER and NUMBER: 2^53 + 1 lies above the NUMBER 2^53.
      {"CLAMP i:9007199254740993 n:0 n:9007199254740992", "n:9007199254740992"},
      {"CLAMP i:9223372036854775807 n:0 n:9223372036854775808", "i:9223372036854775807"},
      {"CLAMP d:1 n:0 n:2", "!YLR3010", "CLAMP() cannot mix DECIMAL and binary NUMBER values"},
      {"CLAMP n:nan i:1 i:2", "!YLR3010", mutually},
      {"CLAMP i:1 n:-inf i:2", "!YLR3010", mutually},
      {"CLAMP i:1 i:2 n:nan", "!YLR3010", mutually},
      {"CLAMP " + kTiny + " i:1 i:2", "!YLR3010", mutually},  // the decimal layer cannot align them
      {"CLAMP i:1 i:2", "!YLR3010", "CLAMP() expects exactly 3 arguments"},
  });
}

TEST_F(MathTest, NamesAreTheThirteenIgnoringCase) {
  for (const char* name : {"SIGN", "ROUND", "FLOOR", "CEIL", "CEILING", "TRUNC", "SQRT", "POW", "EXP", "LOG",
                           "LOG10", "MOD", "CLAMP", "log10", "Clamp"})
    EXPECT_TRUE(qarvi_math_is_scalar_builtin(name)) << name;
  // LOG2 and SIGNS begin with known names, so a lookup that compared just a prefix would wrongly
  // accept them.
  for (const char* name : {"SUM", "ABS", "", "LOG2", "SIGNS"})
    EXPECT_FALSE(qarvi_math_is_scalar_builtin(name)) << name;
  EXPECT_FALSE(qarvi_math_is_scalar_builtin(nullptr));
}

// Calls the C interface directly, since run() always passes a valid name, result and record. One
// record serves a chain of calls without being set up again, so the order of the steps matters:
// the success after several failures is what shows the clearing.
TEST_F(MathTest, CallContract) {
  QarviMathError error;
  qarvi_math_error_init(&error);
  const YLValue four = yl_value_integer(4);
  // With no place for the result the call must still fill in the record.
  EXPECT_EQ(qarvi_math_invoke_scalar("SQRT", &four, 1, nullptr, &error), QARVI_MATH_INVALID_ARGUMENT);
  EXPECT_STREQ(error.code, "YLR3010");
  EXPECT_STREQ(error.message, "a valid scalar mathematical call is required");
  YLValue result = yl_value_integer(1);
  EXPECT_EQ(qarvi_math_invoke_scalar(nullptr, &four, 1, &result, &error), QARVI_MATH_INVALID_ARGUMENT);
  EXPECT_EQ(result.kind, YLValueKind{YL_VALUE_NULL});
  // A null array is refused here because the count is 1. With a count of 0 it has to be allowed:
  // run() passes data() of an empty vector, which may be null, and expects the argument count
  // message for "ROUND".
  EXPECT_EQ(qarvi_math_invoke_scalar("SQRT", nullptr, 1, &result, &error), QARVI_MATH_INVALID_ARGUMENT);
  EXPECT_EQ(qarvi_math_invoke_scalar("ABS", &four, 1, &result, &error), QARVI_MATH_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "unknown scalar mathematical built-in 'ABS'");

  // The record is cleared on entry: a success leaves no trace of the failure before it.
  EXPECT_EQ(qarvi_math_invoke_scalar("sqrt", &four, 1, &result, &error), QARVI_MATH_OK);
  EXPECT_EQ(result.as.number, 2.0);
  EXPECT_EQ(error.status, 0u);
  EXPECT_STREQ(error.code, "");
  EXPECT_EQ(error.message, nullptr);
  // Clearing on entry keeps the size field, while qarvi_math_error_free below sets it to 0.
  EXPECT_EQ(error.struct_size, QARVI_MATH_ERROR_STRUCT_SIZE);

  // Without a record the status is still the answer.
  const YLValue zero = yl_value_integer(0);
  EXPECT_EQ(qarvi_math_invoke_scalar("LOG", &zero, 1, &result, nullptr), QARVI_MATH_DOMAIN_ERROR);
  EXPECT_EQ(qarvi_math_invoke_scalar("LOG", &four, 1, &result, nullptr), QARVI_MATH_OK);
  qarvi_math_error_free(&error);
  EXPECT_EQ(error.struct_size, 0u);
  // Both functions must accept a null record and do nothing with it.
  qarvi_math_error_free(nullptr);
  qarvi_math_error_init(nullptr);
}

TEST_F(MathTest, StatusNamesAndVersion) {
  // The position in this array is the status number, so the order is part of the check. A new
  // status belongs at the end, and the first UNKNOWN check below, now 6, has to move with it.
  const char* names[] = {"OK",           "INVALID_ARGUMENT", "TYPE_ERROR",
                         "DOMAIN_ERROR", "RANGE_ERROR",      "OUT_OF_MEMORY"};
  for (uint32_t status = 0; status < std::size(names); ++status)
    EXPECT_STREQ(qarvi_math_status_name(status), names[status]);
  EXPECT_STREQ(qarvi_math_status_name(6), "UNKNOWN");
  EXPECT_STREQ(qarvi_math_status_name(UINT32_MAX), "UNKNOWN");
  EXPECT_EQ(qarvi_math_abi_version(), 0x10000u);
  // Compatibility is not a match on the high half alone: 0x10001 differs from the current version
  // just in the low 16 bits and is refused, as is 0x20000.
  EXPECT_TRUE(qarvi_math_abi_is_compatible(0x10000u));
  EXPECT_FALSE(qarvi_math_abi_is_compatible(0x10001u));
  EXPECT_FALSE(qarvi_math_abi_is_compatible(0x20000u));
}

// Each vector is turned back into call notation and sent through run(), so it gets the same
// parsing, failure checks and releases as the tables above.
TEST_F(MathTest, AgreesWithPythonMathAndDecimal) {
  int failures = 0;
  const std::vector<builtins_test::NotatedCall> calls =
      builtins_test::read_vector_file("tests/builtins/library/data/math_vectors.txt");
  for (const builtins_test::NotatedCall& call : calls) {
    std::string text = call.name;
    for (const NotatedArgument& argument : call.arguments) text += " " + argument.tokens[0];
    const ::testing::AssertionResult same = outcome_is(run(text), call.expected);
    // The counter goes up for each mismatch, but details are printed for the first 20. With 25
    // mismatches there are 20 messages with their vector file lines, and the final check reports
    // 25.
    if (!same && ++failures <= 20) {
      ADD_FAILURE() << "math_vectors.txt:" << call.line << ": " << text << ": " << same.message();
    }
  }
  EXPECT_EQ(failures, 0) << "of " << calls.size() << " vectors";
}

}  // namespace
