// The value notation of the numeric built-in tests.
#include "builtins/support/value_notation.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/decimal.h"

namespace builtins_test {

namespace {

// Turns written test cases into runtime values and compares what a call gave with what was
// expected. Text is split at whitespace and grouped into arguments, which stay tokens until
// values_of builds the values. In the other direction, token_of renders a value in the same
// notation, so outcome_is can compare text first and fall back to numeric tolerances only for two
// NUMBERs. Problems in the input are reported as test failures and parsing goes on.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Reads words[*at ...] as one argument.
NotatedArgument argument_at(const std::vector<std::string>& words, size_t* at) {
  // Needs *at to be inside words and leaves it after the argument. For "[ i:1 i:2 ] n:3" starting
  // at 0, the tokens are i:1 and i:2 and *at ends at 4.
  NotatedArgument argument;
  if (words[*at] != "[") {
    argument.tokens.push_back(words[(*at)++]);
    return argument;
  }
  argument.is_array = true;
  // Arrays do not nest: an inner "[" is stored as an ordinary token, which value_from_token then
  // rejects.
  for (++*at; *at < words.size() && words[*at] != "]"; ++*at) argument.tokens.push_back(words[*at]);
  EXPECT_LT(*at, words.size()) << "unclosed array";
  ++*at;
  return argument;
}

}  // namespace

YLValue value_from_token(const std::string& token) {
  if (token == "null") return yl_value_null();
  // The length test gives "s:" an empty payload and keeps substr from throwing on a one-character
  // token.
  const std::string payload = token.size() > 2 ? token.substr(2) : "";
  if (token.rfind("i:", 0) == 0) return yl_value_integer(std::strtoll(payload.c_str(), nullptr, 10));
  if (token.rfind("n:", 0) == 0) return yl_value_number(std::strtod(payload.c_str(), nullptr));
  if (token.rfind("s:", 0) == 0) return yl_value_string(payload.c_str());
  if (token.rfind("l:", 0) == 0) return yl_value_logical(payload == "T");
  if (token.rfind("d:", 0) == 0) {
    bool ok = false;
    YLValue value = yl_value_decimal(payload.c_str(), &ok);
    EXPECT_TRUE(ok) << token;
    return value;
  }
  // Null is returned after the failure so that callers can finish building their argument list.
  ADD_FAILURE() << "not a value token: " << token;
  return yl_value_null();
}

std::string token_of(const YLValue& value) {
  char text[64];
  switch (value.kind) {
    case YL_VALUE_NULL:
      return "null";
    case YL_VALUE_INTEGER:
      std::snprintf(text, sizeof text, "i:%" PRId64, value.as.integer);
      return text;
    case YL_VALUE_NUMBER:
      // 17 significant digits are enough to read back the same double, so 0.1 is written as
      // n:0.10000000000000001.
      std::snprintf(text, sizeof text, "n:%.17g", value.as.number);
      return text;
    case YL_VALUE_LOGICAL:
      return value.as.logical != 0 ? "l:T" : "l:F";
    case YL_VALUE_DECIMAL: {
      char* digits = yl_decimal_to_string(&value);
      std::string result = std::string("d:") + digits;
      // The digits are a heap string that belongs to this function, so they are copied into the
      // result before being freed.
      std::free(digits);
      return result;
    }
    case YL_VALUE_STRING:
      return std::string("s:") + yl_value_string_data(&value);
    default:
      return std::string("<") + yl_value_kind_name(value.kind) + ">";
  }
}

uint64_t ulps_between(double a, double b) {
  // Must come before the equality test, because 0.0 == -0.0 is true. It also leaves only same-sign
  // patterns for the subtraction below, which therefore cannot overflow.
  if (std::signbit(a) != std::signbit(b)) return UINT64_MAX;
  if (a == b) return 0;
  int64_t x = 0;
  int64_t y = 0;
  // For finite doubles of one sign, neighbouring values have neighbouring bit patterns, so the
  // integer difference counts the steps: 1.0 and the next double above it give 1.
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x > y ? static_cast<uint64_t>(x - y) : static_cast<uint64_t>(y - x);
}

::testing::AssertionResult outcome_is(const Outcome& outcome, const std::string& expected, uint64_t ulps,
                                      double relative) {
  const std::string got =
      outcome.status != 0 ? "!" + outcome.code + " (" + outcome.message + ")" : outcome.result;
  // Only the code decides an expected failure; the message appears just in the report.
  if (expected.rfind("!", 0) == 0) {
    if (outcome.status != 0 && "!" + outcome.code == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected << ", got " << got;
  }
  if (outcome.status == 0 && outcome.result == expected) return ::testing::AssertionSuccess();
  const bool numbers =
      outcome.status == 0 && outcome.result.rfind("n:", 0) == 0 && expected.rfind("n:", 0) == 0;
  if (numbers) {
    // Reached when the texts differ. An expected n:0.1 does not match the 17-digit text, but both
    // parse to the same double and pass with 0 ulps.
    const double a = std::strtod(outcome.result.c_str() + 2, nullptr);
    const double b = std::strtod(expected.c_str() + 2, nullptr);
    // Meeting either tolerance is enough. With relative 0.001 and an expected 200, a result up to
    // about 0.2 away passes.
    if (ulps_between(a, b) <= ulps || std::fabs(a - b) <= relative * std::fabs(b))
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "expected " << expected << ", got " << got;
}

std::vector<YLValue> values_of(const std::vector<NotatedArgument>& arguments) {
  std::vector<YLValue> values;
  for (const NotatedArgument& argument : arguments) {
    if (!argument.is_array) {
      values.push_back(value_from_token(argument.tokens[0]));
      continue;
    }
    YLValue array = yl_value_array();
    for (const std::string& token : argument.tokens)
      EXPECT_TRUE(yl_array_append(&array, value_from_token(token)));
    // The array's reference moves into the list, so releasing the list's values releases its
    // elements too.
    values.push_back(array);
  }
  return values;
}

std::vector<NotatedArgument> parse_arguments(const std::string& text) {
  const std::vector<std::string> words = words_of(text);
  std::vector<NotatedArgument> arguments;
  // argument_at consumes at least one word each time, so the loop ends.
  for (size_t at = 0; at < words.size();) arguments.push_back(argument_at(words, &at));
  return arguments;
}

std::vector<NotatedCall> read_vector_file(const std::string& relative_path) {
  const std::string path = std::string(QARVI_SOURCE_DIR) + "/" + relative_path;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::vector<NotatedCall> calls;
  int line_number = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    const size_t arrow = line.find(" => ");
    // Lines without an arrow, such as headings, are skipped but still counted, so call.line
    // matches the file.
    if (line.empty() || arrow == std::string::npos) continue;
    const std::vector<std::string> head = words_of(line.substr(0, arrow));
    NotatedCall call;
    call.line = line_number;
    call.name = head.empty() ? "" : head[0];
    for (size_t at = 1; at < head.size();) call.arguments.push_back(argument_at(head, &at));
    call.expected = line.substr(arrow + 4);
    // For "n:2.5 ~1e-9" the tolerance becomes 1e-9 and the expected text is cut back to n:2.5. The
    // number must be read before the cut.
    const size_t tolerance = call.expected.find(" ~");
    if (tolerance != std::string::npos) {
      call.relative_tolerance = std::strtod(call.expected.c_str() + tolerance + 2, nullptr);
      call.expected.resize(tolerance);
    }
    calls.push_back(std::move(call));
  }
  // Without this check, a test looping over the calls would pass on an empty file without testing
  // anything.
  EXPECT_FALSE(calls.empty()) << path;
  return calls;
}

}  // namespace builtins_test
