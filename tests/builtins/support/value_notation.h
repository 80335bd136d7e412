// The value notation of the numeric built-in tests and their vector files: "i:<integer>",
// "n:<double>", "d:<DECIMAL text>", "s:<text>", "l:T" / "l:F", "null", and an ARRAY as the tokens
// "[" ... "]". Expected outcomes are a value or "!" with an error code. Vector files hold one call per
// line: the name, the arguments and, after "=>", the expected outcome.
#ifndef QARVI_TESTS_BUILTINS_SUPPORT_VALUE_NOTATION_H
#define QARVI_TESTS_BUILTINS_SUPPORT_VALUE_NOTATION_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/value.h"

namespace builtins_test {

// A new value (one reference for the caller) from a token; fails the current test on a bad token.
YLValue value_from_token(const std::string& token);

// A value in the notation (NUMBER with 17 significant digits), for messages.
std::string token_of(const YLValue& value);

// Units in the last place between two finite doubles (0 for equal ones; doubles of different signs,
// the two zeros among them, are as far apart as can be).
uint64_t ulps_between(double a, double b);

// What one call of a numeric family gave: its status, the record's code and message, and the result as
// a token ("null" after a failure).
struct Outcome {
  uint32_t status = 0;
  std::string code;
  std::string message;
  std::string result = "null";
};

// Success when the outcome is the expected one: "!" with the code of a failure, or the result value
// (the same kind; NUMBERs at most `ulps` units in the last place or `relative` of the expected
// magnitude apart, a negative zero never equal to zero; DECIMALs by their canonical text).
::testing::AssertionResult outcome_is(const Outcome& outcome, const std::string& expected, uint64_t ulps = 0,
                                      double relative = 0);

// One call: an argument is one token, or the tokens of an ARRAY's elements.
struct NotatedArgument {
  bool is_array = false;
  std::vector<std::string> tokens;
};

struct NotatedCall {
  int line = 0;
  std::string name;
  std::vector<NotatedArgument> arguments;
  std::string expected;
  double relative_tolerance = 0;  // after " ~" on the line, for NUMBER results
};

// The arguments as new values (the caller releases them).
std::vector<YLValue> values_of(const std::vector<NotatedArgument>& arguments);

// The calls of a vector file under the source tree; fails the current test when it cannot be read.
std::vector<NotatedCall> read_vector_file(const std::string& relative_path);

// Splits "a b [ c ] d" style text into a call's arguments (for hand-written tables).
std::vector<NotatedArgument> parse_arguments(const std::string& text);

}  // namespace builtins_test

#endif
