// DECIMAL arithmetic: tables of the defined behaviour and every place where the 4096-digit limit trips,
// then a differential run against vectors computed with Python's exact integers and decimal module
// (data/decimal_vectors.txt, made by decimal_vectors.py from the same splitmix64 case streams).
#include "runtime/decimal.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Tests drive the yl_decimal functions with operands written as plain strings, where an "i" prefix
// selects INTEGER, and compare the rendered text of each result with an expected string. Expected
// strings that start with "!" stand for failure, so a table can mix results and refusals. Value
// owns what the calls return, and operand() and binary() turn table rows into calls. In the last
// part a case is drawn again from its index alone, run, encoded and compared with one line of the
// vector file. The generator functions there depend on the exact number and order of random draws,
// so any change to them shifts all later draws of a case.
constexpr const char* kLimit = "DECIMAL result exceeds the 4096-digit safety limit";

// Owns one value reference.
class Value {
 public:
  // Starting from a null value lets out() and the destructor release without a check.
  Value() : value_(yl_value_null()) {}
  // Takes over the caller's reference, which the caller must not release again.
  explicit Value(YLValue value) : value_(value) {}
  // A copy would hold the same reference and release it twice. With copying deleted there is no
  // implicit move either, so operand() returns its Value by constructing it directly in the
  // caller.
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { yl_value_release(&value_); }
  // Drops the value held so far, which lets one Value serve several calls in turn. The release
  // happens while the arguments are evaluated, so the same Value must not be both input and output
  // of one call.
  YLValue* out() {
    yl_value_release(&value_);
    return &value_;
  }
  const YLValue* get() const { return &value_; }
  YLValueKind kind() const { return value_.kind; }

 private:
  YLValue value_;
};

// Takes ownership of a malloc'd string and copies it before freeing it. A null pointer becomes
// "<null>", so a missing message shows up as a mismatch instead of undefined behaviour.
std::string take_text(char* text) {
  std::string result = text == nullptr ? "<null>" : text;
  std::free(text);
  return result;
}

std::string text_of(const Value& value) {
  return take_text(yl_decimal_to_string(value.get()));
}

// "i<n>" makes an INTEGER, anything else is parsed as DECIMAL text; nullopt when parsing fails.
std::optional<YLValue> make_operand(const std::string& text) {
  // strtoll saturates silently, so table entries must fit in 64 bits; "i-9223372036854775808"
  // gives exactly INT64_MIN.
  if (!text.empty() && text[0] == 'i') return yl_value_integer(std::strtoll(text.c_str() + 1, nullptr, 10));
  bool ok = false;
  YLValue value = yl_value_decimal_n(text.data(), text.size(), &ok);
  // The value is dropped without a release. That relies on a failed parse returning a null value,
  // which the TextForms test checks.
  if (!ok) return std::nullopt;
  return value;
}

// For operands that must parse. The gtest ASSERT macros cannot be used in a function that returns
// a value, so a bad operand records a failure and the test goes on with a null value.
Value operand(const std::string& text) {
  std::optional<YLValue> value = make_operand(text);
  EXPECT_TRUE(value.has_value()) << "operand does not parse: " << text;
  return Value(value.value_or(yl_value_null()));
}

// The default of nines gives the largest number with that many digits, where adding one in the
// last place carries through all of them.
std::string digits(size_t count, char digit = '9') {
  return std::string(count, digit);
}

// "<result text>" on success, "!<error text>" on failure.
std::string binary(const std::string& left, char op, const std::string& right) {
  Value a = operand(left);
  Value b = operand(right);
  Value result;
  char* error = nullptr;
  if (!yl_decimal_binary(a.get(), b.get(), op, result.out(), &error)) {
    // A failed operation must leave the output null, not half built.
    EXPECT_EQ(result.kind(), YL_VALUE_NULL);
    return "!" + take_text(error);
  }
  // Success must not set the error pointer; a message left there would also leak, since this path
  // does not free it.
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(result.kind(), YL_VALUE_DECIMAL);
  return text_of(result);
}

// ---- Parsing and rendering --------------------------------------------------------------------------

struct ParseCase {
  std::string text;
  const char* rendered;  // nullptr: the text must not parse
};

// The expected text is canonical: trailing fraction zeros and leading zeros go, a bare ".5" gains
// its zero, and negative zero loses its sign. Whitespace is accepted around the number and before
// the suffix, but not between the sign and the digits or inside the digits.
TEST(DecimalParse, TextForms) {
  const std::vector<ParseCase> cases = {
      {" -12.50 M ", "-12.5"},
      {"12.50m", "12.5"},
      {"+7", "7"},
      {"5.", "5"},
      {".5", "0.5"},
      {"-0.00", "0"},
      {"000123.4500", "123.45"},
      {"0.005", "0.005"},
      {"\t\n\v\f\r1\r\n", "1"},
      {"100", "100"},
      {"-.0100", "-0.01"},
      {"1M", "1"},
      {"1 m", "1"},
      {"1e5", nullptr},
      {"1,000", nullptr},
      {"1 000", nullptr},
      {"--1", nullptr},
      {"+", nullptr},
      {"-", nullptr},
      {".", nullptr},
      {"M", nullptr},
      {" M ", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"1.2.3", nullptr},
      {"1MM", nullptr},
      {"- 1", nullptr},
      {"-.", nullptr},
      {"0x10", nullptr},
      {"1-", nullptr},
      {"M1", nullptr},
  };
  for (const ParseCase& c : cases) {
    // The flag starts as the opposite of the expected outcome, so a parser that forgets to write
    // it fails in both directions.
    bool ok = !c.rendered;
    Value value(yl_value_decimal_n(c.text.data(), c.text.size(), &ok));
    if (c.rendered == nullptr) {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(value.kind(), YL_VALUE_NULL) << c.text;
    } else {
      ASSERT_TRUE(ok) << c.text;
      EXPECT_EQ(text_of(value), c.rendered) << c.text;
    }
  }
}

TEST(DecimalParse, CountedTextStopsAtLengthAndNulTextFails) {
  bool ok = false;
  // Only the first four bytes belong to the text, so the parser must not look at "junk" even
  // though no terminator follows the number.
  Value prefix(yl_value_decimal_n("12.5junk", 4, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(text_of(prefix), "12.5");
  Value none(yl_value_decimal(nullptr, &ok));
  EXPECT_FALSE(ok);
  // The literal is split because "\02" would be read as a single octal escape. The length of 3
  // includes the NUL byte, which must be rejected as a character and not taken as the end of the
  // text.
  Value inner_nul(
      yl_value_decimal_n("1\0"
                         "2",
                         3, &ok));
  EXPECT_FALSE(ok);
  // The success flag is optional.
  Value without_flag(yl_value_decimal("3.25", nullptr));
  EXPECT_EQ(text_of(without_flag), "3.25");
}

// The limit applies to the digits as written, not to the significant ones. The decimal point does
// not count: "." with 4095 zeros and a 1 is 4096 digits and parses, while 2048 digits before the
// point and 2049 after it make 4097 and fail.
TEST(DecimalParse, DigitLimitCountsLeadingZerosAndFractionDigits) {
  bool ok = false;
  Value full(yl_value_decimal(digits(4096).c_str(), &ok));
  EXPECT_TRUE(ok);
  Value over(yl_value_decimal(digits(4097).c_str(), &ok));
  EXPECT_FALSE(ok);
  Value zeros(yl_value_decimal(digits(4097, '0').c_str(), &ok));
  EXPECT_FALSE(ok) << "4097 zeros";
  Value padded(yl_value_decimal(("0" + digits(4096)).c_str(), &ok));
  EXPECT_FALSE(ok) << "a leading zero is the 4097th digit";
  Value fraction(yl_value_decimal(("." + digits(4095, '0') + "1").c_str(), &ok));
  ASSERT_TRUE(ok);
  EXPECT_EQ(text_of(fraction), "0." + digits(4095, '0') + "1");
  Value split(yl_value_decimal((digits(2048) + "." + digits(2049)).c_str(), &ok));
  EXPECT_FALSE(ok);
}

// Rendering refuses an INTEGER, while the zero test accepts both INTEGER and DECIMAL. A floating
// NUMBER is not reported as zero even when it holds 0.0, and neither is a null pointer.
TEST(DecimalRender, OtherKindsAndZeroTest) {
  Value integer(yl_value_integer(5));
  EXPECT_EQ(text_of(integer), "<invalid-decimal>");
  EXPECT_EQ(take_text(yl_decimal_to_string(nullptr)), "<invalid-decimal>");
  Value number(yl_value_number(0.0));
  EXPECT_FALSE(yl_decimal_is_zero(number.get()));
  Value integer_zero(yl_value_integer(0));
  EXPECT_TRUE(yl_decimal_is_zero(integer_zero.get()));
  EXPECT_FALSE(yl_decimal_is_zero(integer.get()));
  EXPECT_TRUE(yl_decimal_is_zero(operand("-0.000").get()));
  EXPECT_FALSE(yl_decimal_is_zero(operand("0.001").get()));
  EXPECT_FALSE(yl_decimal_is_zero(nullptr));
}

// ---- Arithmetic -------------------------------------------------------------------------------------

struct BinaryCase {
  std::string left;
  char op;
  std::string right;
  std::string expected;  // result text, or "!" and the error text
};

TEST(DecimalBinary, DefinedResults) {
  // Quotients are rounded to 18 decimal places: 2 / 3 ends in 7, and 0.000000000000000001 / 3 is a
  // third of the last place and becomes 0, while twice that dividend gives two thirds and rounds
  // up to one unit. A remainder takes the sign of the dividend, so -7 % 3 is -1 and 7 % -3 is 1.
  // INTEGER operands do not wrap, since their results are DECIMAL.
  const std::vector<BinaryCase> cases = {
      {"0.1", '+', "0.2", "0.3"},
      {"1.50", '+', "1.50", "3"},
      {"10", '-', "10.0", "0"},
      {"-5", '+', "5", "0"},
      {"-1.5", '-', "-1.5", "0"},
      {"0", '-', "0", "0"},
      {"0", '-', "2.5", "-2.5"},
      {"i-9223372036854775808", '-', "1", "-9223372036854775809"},
      {"i9223372036854775807", '+', "i1", "9223372036854775808"},
      {"1", '/', "3", "0.333333333333333333"},
      {"2", '/', "3", "0.666666666666666667"},
      {"-1", '/', "3", "-0.333333333333333333"},
      {"1", '/', "4", "0.25"},
      {"-2", '/', "3", "-0.666666666666666667"},
      {"1", '/', "0.000000000000000002", "500000000000000000"},
      {"0.000000000000000001", '/', "3", "0"},
      {"0.000000000000000002", '/', "3", "0.000000000000000001"},
      {"0", '/', "-7", "0"},
      {"-7", '%', "3", "-1"},
      {"7", '%', "-3", "1"},
      {"7.5", '%', "2", "1.5"},
      {"-7.5", '%', "2", "-1.5"},
      {"7.5", '%', "-2", "1.5"},
      {"-6", '%', "3", "0"},
      {"1", '%', "0.3", "0.1"},
      {"0.3", '%', "1", "0.3"},
      {"1.25", '*', "-0.4", "-0.5"},
      {"-3", '*', "0", "0"},
      {"i-9223372036854775808", '*', "i-1", "9223372036854775808"},
      {"1", '/', "0", "!division by zero"},
      {"5", '%', "0", "!modulo by zero"},
      {"5", '/', "i0", "!division by zero"},
      {"5", '%', "-0.00", "!modulo by zero"},
      {"1", '^', "2", "!unsupported DECIMAL operation"},
      {"1", '\0', "2", "!unsupported DECIMAL operation"},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(binary(c.left, c.op, c.right), c.expected) << c.left << ' ' << c.op << ' ' << c.right;
  }
}

// Operand kinds are checked before the operator. The first call in the loop passes '^', which is
// unsupported in itself, and must still get the message about kinds.
TEST(DecimalBinary, RefusesOtherKindsFirstAndLeavesOperandsAlone) {
  Value number(yl_value_number(1.0));
  Value text(yl_value_string("1"));
  Value decimal = operand("2.5");
  const std::string expected = "DECIMAL arithmetic accepts only DECIMAL and INTEGER operands";
  for (const YLValue* other : {number.get(), text.get()}) {
    Value result;
    char* error = nullptr;
    EXPECT_FALSE(yl_decimal_binary(decimal.get(), other, '^', result.out(), &error));
    EXPECT_EQ(take_text(error), expected);
    // take_text has already freed the previous message, so the pointer can be reused; the call has
    // to store a new one for the next comparison to hold.
    EXPECT_FALSE(yl_decimal_binary(other, decimal.get(), '+', result.out(), &error));
    EXPECT_EQ(take_text(error), expected);
    EXPECT_EQ(result.kind(), YL_VALUE_NULL);
  }
  EXPECT_FALSE(yl_decimal_binary(nullptr, decimal.get(), '+', nullptr, nullptr));
  // Without the error pointer failures are silent; without an out value the result is only checked.
  EXPECT_FALSE(yl_decimal_binary(decimal.get(), number.get(), '+', nullptr, nullptr));
  // The same value serves as both operands, and the check below shows that it still holds 2.5
  // afterwards.
  EXPECT_TRUE(yl_decimal_binary(decimal.get(), decimal.get(), '*', nullptr, nullptr));
  EXPECT_EQ(text_of(decimal), "2.5");
}

// Each place where the 4096-digit limit trips, with its neighbour that still fits.
TEST(DecimalLimit, BinaryOperatorsTripExactlyAtTheLimit) {
  // The names give the number of digits or the scale. A value of scale 4096 uses the whole limit
  // for its fraction, so aligning even a one-digit integer with it needs 4097 digits.
  const std::string d4096 = digits(4096);
  const std::string d4095 = digits(4095);
  const std::string tiny4096 = "." + digits(4095, '0') + "1";  // scale 4096
  const std::string tiny4095 = "." + digits(4094, '0') + "1";  // scale 4095
  const std::string limit = std::string("!") + kLimit;
  // Against scale 4095, 1 becomes a 1 with 4095 zeros, which is 4096 digits: enough for a
  // subtraction or a remainder, but not for an addition of equal signs, which reserves one more.
  // In division, 4078 digits plus 18 zeros fit and 4079 do not. For a dividend of scale 4096 and a
  // whole divisor, the divisor gets 4096 - 18 = 4078 zeros, so 18 digits fit and 19 trip the
  // limit.
  const std::vector<BinaryCase> cases = {
      // Equal signs: the longer aligned operand must leave room for a carry, even when none occurs.
      {"1" + digits(4095, '0'), '+', "1", limit},
      {d4095, '+', "1", "1" + digits(4095, '0')},
      {"0", '+', d4096, limit},
      {"-" + d4096, '-', "1", limit},
      {d4096, '-', "1", digits(4095) + "8"},
      {d4096, '+', "-1", digits(4095) + "8"},
      {"-" + d4096, '+', d4096, "0"},
      // Alignment: the integer digits of one operand plus the other's scale.
      {"1", '+', tiny4096, limit},
      {"1", '-', tiny4096, limit},
      {"1", '+', tiny4095, limit},
      {"-1", '+', tiny4095, "-0." + digits(4095)},
      {"10", '%', tiny4095, limit},
      {"1", '%', tiny4095, "0"},
      {"1", '%', tiny4096, limit},
      {"0.5", '%', tiny4096, "0"},
      // Multiplication: digit counts add up (the product buffer), and so do scales, zero or not.
      {digits(2048), '*', digits(2048), digits(2047) + "8" + digits(2047, '0') + "1"},
      {digits(2048), '*', digits(2049), limit},
      {"9", '*', d4095, "8" + digits(4094) + "1"},
      {"10", '*', d4095, limit},
      {"1", '*', d4096, limit},
      {"0", '*', d4096, "0"},
      {"0", '*', "0.1", "0"},
      {tiny4095, '*', "0.1", "0." + digits(4095, '0') + "1"},
      {tiny4096, '*', "0.1", limit},
      {"0", '*', tiny4096, "0"},
      {"0.0", '*', tiny4096, "0"},
      {tiny4096, '*', "i0", "0"},
      // Division: the dividend gets 18 + (divisor scale - dividend scale) zeros, or the divisor the rest.
      {digits(4078), '/', "1", digits(4078)},
      {digits(4079), '/', "3", limit},
      {"1", '/', "0." + digits(4076, '0') + "1", "1" + digits(4077, '0')},
      {"1", '/', "0." + digits(4077, '0') + "1", limit},
      {"0", '/', "0." + digits(4077, '0') + "1", limit},
      {tiny4096, '/', "1" + digits(17, '0'), "0"},
      {tiny4096, '/', "1" + digits(18, '0'), limit},
  };
  // Failure messages give only the operand lengths, where sign and point count as characters,
  // because the operands themselves run to thousands of digits.
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(binary(c.left, c.op, c.right), c.expected)
        << c.left.size() << " digits " << c.op << ' ' << c.right.size() << " digits";
  }
}

// ---- Comparison -------------------------------------------------------------------------------------

TEST(DecimalCompare, OrdersAcrossScalesSignsAndIntegers) {
  // Order goes by value, not by scale or text length. To compare 0.005 with 0.0049, both are seen
  // at scale 4, as 50 and 49, so the first is greater.
  struct CompareCase {
    std::string left;
    std::string right;
    // Exactly -1, 0 or 1; the test compares the number itself, not just its sign.
    int expected;
  };
  const std::vector<CompareCase> cases = {
      {"1", "1.000", 0},
      {"-0.5", "0", -1},
      {"0", "-0.5", 1},
      {"-1", "-2", 1},
      {"0.005", "0.0049", 1},
      {"12", "i12", 0},
      {"i-3", "-2.9", -1},
      {"10", "9.99", 1},
      {"100", "99", 1},
      {"-100", "-99", -1},
      {"0.1", "0.10000", 0},
      {"123.45", "123.450001", -1},
      {"i-9223372036854775808", "-9223372036854775808.000", 0},
  };
  for (const CompareCase& c : cases) {
    bool ok = false;
    EXPECT_EQ(yl_decimal_compare(operand(c.left).get(), operand(c.right).get(), &ok), c.expected)
        << c.left << " vs " << c.right;
    EXPECT_TRUE(ok);
  }
}

// A failed comparison returns 0, the same as equality, so only the flag tells them apart. The flag
// is set to true before each failing call to show that the function clears it.
TEST(DecimalCompare, FailsForOtherKindsAndUnalignableScales) {
  bool ok = true;
  const std::string tiny4096 = "." + digits(4095, '0') + "1";
  EXPECT_EQ(yl_decimal_compare(operand("1").get(), operand(tiny4096).get(), &ok), 0);
  EXPECT_FALSE(ok) << "aligning 1 to scale 4096 needs 4097 digits";
  ok = true;
  EXPECT_EQ(yl_decimal_compare(operand("-1").get(), operand(tiny4096).get(), &ok), 0);
  EXPECT_FALSE(ok) << "alignment comes before the signs are looked at";
  ok = true;
  // The neighbour that still fits: 0.5 at scale 4096 is a 5 followed by 4095 zeros, exactly 4096
  // digits.
  EXPECT_EQ(yl_decimal_compare(operand("0.5").get(), operand(tiny4096).get(), &ok), 1);
  EXPECT_TRUE(ok);
  Value number(yl_value_number(1.0));
  ok = true;
  EXPECT_EQ(yl_decimal_compare(operand("1").get(), number.get(), &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(yl_decimal_compare(nullptr, operand("1").get(), nullptr), 0);
}

// The exact comparison answers where alignment would pass the digit limit, so for DECIMAL and
// INTEGER operands it has no size failure here. Other kinds still fail with 0 and a cleared flag.
TEST(DecimalCompare, ExactOrderNeedsNoAlignment) {
  const std::string tiny4096 = "." + digits(4095, '0') + "1";
  const std::string huge4096 = digits(4096, '9');
  struct ExactCase {
    std::string left;
    std::string right;
    int expected;
  };
  const std::vector<ExactCase> cases = {
      {"1", tiny4096, 1},  // yl_decimal_compare refuses these three
      {"-1", tiny4096, -1},
      {huge4096, "0.5", 1},
      {"-" + tiny4096, tiny4096, -1},
      {tiny4096, "." + digits(4095, '0') + "1", 0},
      {"i-9223372036854775808", "-" + tiny4096, -1},
      {"0", tiny4096, -1},
      {"123.45", "123.450001", -1},  // and it agrees where both answer
      {"i12", "12", 0},
  };
  for (const ExactCase& c : cases) {
    bool ok = false;
    EXPECT_EQ(yl_decimal_compare_exact(operand(c.left).get(), operand(c.right).get(), &ok), c.expected)
        << c.left.size() << " vs " << c.right.size() << " characters";
    EXPECT_TRUE(ok);
    // Swapping the operands must flip the sign, which runs each pair through both positions; for
    // equal values -0 is still 0. This call also covers the missing flag.
    EXPECT_EQ(yl_decimal_compare_exact(operand(c.right).get(), operand(c.left).get(), nullptr), -c.expected);
  }
  Value number(yl_value_number(1.0));
  bool ok = true;
  EXPECT_EQ(yl_decimal_compare_exact(operand("1").get(), number.get(), &ok), 0);
  EXPECT_FALSE(ok);
}

// ---- Unary operations ---------------------------------------------------------------------------------

TEST(DecimalUnary, NegateAndAbsMakeDecimals) {
  // INTEGER input gives DECIMAL output, which is why INT64_MIN can be negated: 9223372036854775808
  // has no 64-bit signed form.
  struct UnaryCase {
    std::string input;
    const char* negated;
    const char* absolute;
  };
  const std::vector<UnaryCase> cases = {
      {"2.5", "-2.5", "2.5"}, {"-2.5", "2.5", "2.5"},
      {"0", "0", "0"},        {"i-9223372036854775808", "9223372036854775808", "9223372036854775808"},
      {"i7", "-7", "7"},
  };
  for (const UnaryCase& c : cases) {
    Value input = operand(c.input);
    Value negated;
    Value absolute;
    ASSERT_TRUE(yl_decimal_negate(input.get(), negated.out()));
    ASSERT_TRUE(yl_decimal_abs(input.get(), absolute.out()));
    EXPECT_EQ(negated.kind(), YL_VALUE_DECIMAL);
    EXPECT_EQ(text_of(negated), c.negated) << c.input;
    EXPECT_EQ(text_of(absolute), c.absolute) << c.input;
  }
  Value number(yl_value_number(1.0));
  Value out;
  EXPECT_FALSE(yl_decimal_negate(number.get(), out.out()));
  EXPECT_FALSE(yl_decimal_abs(number.get(), out.out()));
  EXPECT_EQ(out.kind(), YL_VALUE_NULL);
  // A null output is allowed, and the return value still says whether the input kind is accepted.
  EXPECT_TRUE(yl_decimal_negate(operand("1").get(), nullptr));
  EXPECT_FALSE(yl_decimal_abs(number.get(), nullptr));
}

// The fraction is cut before the range is judged, so 9223372036854775807.9 still fits and
// -9223372036854775808.5 gives INT64_MIN. The values around 2^64 matter because
// 18446744073709551616 has 64 zero low bits and would look like 0 if only those were examined.
TEST(DecimalUnary, TruncateToIntegerAtThe64BitEdges) {
  struct IntegerCase {
    std::string input;
    bool ok;
    int64_t expected;
  };
  const std::vector<IntegerCase> cases = {
      {"9223372036854775807.9", true, INT64_MAX},
      {"-9223372036854775808.5", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551615", false, 0},
      {"18446744073709551616", false, 0},
      {"-18446744073709551616.1", false, 0},
      {"-0.999", true, 0},
      {"0.5", true, 0},
      {"-12.7", true, -12},
      {"i-9223372036854775808", true, INT64_MIN},
      {"i42", true, 42},
      {"0." + digits(4000), true, 0},
      {"1" + digits(30, '0') + "." + digits(40), false, 0},
  };
  for (const IntegerCase& c : cases) {
    // This start value appears in none of the expected results, so a successful call that does not
    // store its result is noticed. After a failure the content is not checked.
    int64_t result = 12345;
    EXPECT_EQ(yl_decimal_truncate_to_integer(operand(c.input).get(), &result), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(result, c.expected) << c.input;
    }
  }
  // Unlike negation, this conversion fails when there is nowhere to store the result.
  EXPECT_FALSE(yl_decimal_truncate_to_integer(operand("1").get(), nullptr));
  Value number(yl_value_number(1.0));
  int64_t result = 0;
  EXPECT_FALSE(yl_decimal_truncate_to_integer(number.get(), &result));
}

// Negative places count to the left of the point: at -2, 1250 is cut to 12 hundreds or rounded
// from 12.5 to 13 hundreds.
struct PlacesCase {
  std::string input;
  int32_t places;
  std::string rounded;    // "!": fails
  std::string truncated;  // "!": fails
};

// Places beyond the scale leave the value as it is, even INT32_MAX. The two functions can differ
// in success: 95 followed by 4094 zeros at -4095 keeps the digit 9, which truncation pads to 4096
// digits, while rounding makes it 10 and would need 4097.
TEST(DecimalPlaces, RoundHalfAwayAndTruncateTowardZero) {
  const std::vector<PlacesCase> cases = {
      {"2.345", 2, "2.35", "2.34"},
      {"-2.345", 2, "-2.35", "-2.34"},
      {"9.99", 1, "10", "9.9"},
      {"0.05", 1, "0.1", "0"},
      {"5", -1, "10", "0"},
      {"1250", -2, "1300", "1200"},
      {"0.4", 0, "0", "0"},
      {"-0.5", 0, "-1", "0"},
      {"0.5", 0, "1", "0"},
      {"1.5", 5, "1.5", "1.5"},
      {"-1249.99", -2, "-1200", "-1200"},
      {"-1250", -2, "-1300", "-1200"},
      {"999.5", 0, "1000", "999"},
      {"0.0049", 2, "0", "0"},
      {"0.0050", 2, "0.01", "0"},
      {"i-15", -1, "-20", "-10"},
      {"i123", 2, "123", "123"},
      {"7", INT32_MAX, "7", "7"},
      {"7", INT32_MIN, "!", "!"},
      // Negative places: at most 4096 tens, at most 4096 digits cut, at most 4096 digits kept.
      {"5", -4095, "0", "0"},
      {"5", -4096, "!", "!"},
      {"0", -4096, "!", "!"},
      {"5" + digits(4095, '0'), -4095, "5" + digits(4095, '0'), "5" + digits(4095, '0')},
      {"95" + digits(4094, '0'), -4095, "!", "9" + digits(4095, '0')},
      {"5" + digits(4095, '0'), -4096, "!", "!"},
      {"1", -4097, "!", "!"},
      {"0.5", -4096, "!", "!"},
      {"0.5", -4095, "0", "0"},
      {"." + digits(4096), -1, "!", "!"},
      {"." + digits(4096), 0, "1", "0"},
      {"." + digits(4096), 4095, "1", "0." + digits(4095)},
  };
  for (const PlacesCase& c : cases) {
    Value input = operand(c.input);
    Value rounded;
    Value truncated;
    const bool round_ok = yl_decimal_round_places(input.get(), c.places, rounded.out());
    const bool truncate_ok = yl_decimal_truncate_places(input.get(), c.places, truncated.out());
    const std::string label = c.input.substr(0, 40) + " @ " + std::to_string(c.places);
    // A successful result never renders as "!", so one comparison covers both the outcome and the
    // text.
    EXPECT_EQ(round_ok ? text_of(rounded) : "!", c.rounded) << label;
    EXPECT_EQ(truncate_ok ? text_of(truncated) : "!", c.truncated) << label;
    if (!round_ok) {
      EXPECT_EQ(rounded.kind(), YL_VALUE_NULL);
    }
  }
}

// Floor goes toward negative infinity and ceiling toward positive infinity, and the smallest
// nonzero fraction is enough to move a value. With 4095 nines and ".5" the carry yields a 1 and
// 4095 zeros, which is 4096 digits and still fits.
TEST(DecimalPlaces, FloorAndCeiling) {
  struct WholeCase {
    std::string input;
    std::string floor;
    std::string ceiling;
  };
  const std::vector<WholeCase> cases = {
      {"-0.5", "-1", "0"},
      {"2", "2", "2"},
      {"2.1", "2", "3"},
      {"-2.1", "-3", "-2"},
      {"0.001", "0", "1"},
      {"i-4", "-4", "-4"},
      {digits(4095) + ".5", digits(4095), "1" + digits(4095, '0')},
      {"-" + digits(4095) + ".5", "-1" + digits(4095, '0'), "-" + digits(4095)},
  };
  for (const WholeCase& c : cases) {
    Value input = operand(c.input);
    Value floor;
    Value ceiling;
    // floor and ceiling here are the local values, not the standard functions.
    ASSERT_TRUE(yl_decimal_floor_value(input.get(), floor.out())) << c.input;
    ASSERT_TRUE(yl_decimal_ceil_value(input.get(), ceiling.out())) << c.input;
    EXPECT_EQ(floor.kind(), YL_VALUE_DECIMAL);
    EXPECT_EQ(text_of(floor), c.floor) << c.input.substr(0, 40);
    EXPECT_EQ(text_of(ceiling), c.ceiling) << c.input.substr(0, 40);
  }
  Value number(yl_value_number(1.5));
  Value out;
  EXPECT_FALSE(yl_decimal_floor_value(number.get(), out.out()));
  EXPECT_FALSE(yl_decimal_ceil_value(number.get(), out.out()));
}

// ---- Differential run ------------------------------------------------------------------------------

// The case streams of decimal_vectors.py, drawn identically.
class CaseRng {
 public:
  // The state comes from the case index alone, so any case can be drawn without drawing those
  // before it. Shards and single reruns depend on this.
  explicit CaseRng(uint64_t index) : state_(index * 0x100000001B3ull + 0x5EED) {}
  uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The argument must not be zero. The slight bias of the remainder is part of the stream and has
  // to stay.
  uint64_t below(uint64_t n) { return next() % n; }
  // Uses one draw for each started group of 18 digits and keeps the front of the last group: a
  // count of 20 takes two draws, all of the first and two digits of the second. A count of 0 draws
  // nothing. The text may begin with zeros.
  std::string digit_text(size_t count) {
    std::string text;
    while (count > 0) {
      const size_t take = std::min<size_t>(count, 18);
      char chunk[24];
      std::snprintf(chunk, sizeof chunk, "%018" PRIu64,
                    static_cast<uint64_t>(next() % 1000000000000000000ull));
      text.append(chunk, take);
      count -= take;
    }
    return text;
  }

 private:
  uint64_t state_;
};

// One character is picked evenly from 16. The five arithmetic operators appear twice, so together
// they get 10 of 16 cases. The letters select the other operations in run_case.
constexpr const char kOps[] = "+-*/%+-*/%crtfei";

// Out of 200 draws, 3 give 4094 to 4096 digits, 147 give 1 to 40, 35 give 41 to 400, 11 give 401
// to 2000 and the remaining 4 give 2001 to 4096. Most cases stay cheap while the limit is still
// visited.
size_t draw_digit_count(CaseRng& rng) {
  const uint64_t r = rng.below(200);
  if (r < 3) return 4094 + rng.below(3);
  uint64_t lo = 2001;
  uint64_t hi = 4096;
  if (r < 150) {
    lo = 1, hi = 40;
  } else if (r < 185) {
    lo = 41, hi = 400;
  } else if (r < 196) {
    lo = 401, hi = 2000;
  }
  return lo + rng.below(hi - lo + 1);
}

std::string draw_decimal_text(CaseRng& rng) {
  const size_t n = draw_digit_count(rng);
  // Three of the ten patterns are special: all nines provoke carries, a 1 with zeros is a power of
  // ten, and a random head with a zero tail exercises the removal of trailing zeros.
  const uint64_t pattern = rng.below(10);
  std::string d;
  if (pattern == 0) {
    d = digits(n, '9');
  } else if (pattern == 1) {
    d = "1" + digits(n - 1, '0');
  } else if (pattern == 2) {
    const size_t keep = 1 + rng.below(n);
    d = rng.digit_text(keep) + digits(n - keep, '0');
  } else {
    d = rng.digit_text(n);
  }
  // Kind 0 keeps a whole number, 1 places the point within the last 40 digits, 2 anywhere in the
  // digits, and 3 at or before the first digit.
  const uint64_t kind = rng.below(4);
  uint64_t scale = 0;
  if (kind == 1) {
    scale = rng.below(std::min<uint64_t>(n, 40) + 1);
  } else if (kind == 2) {
    scale = rng.below(n + 1);
  } else if (kind == 3) {
    // With n at most 4096 the argument is at least 1, and the scale ends up between n and 4096, so
    // the written fraction never exceeds the digit limit.
    scale = n + rng.below(4096 + 1 - n);
  }
  const std::string sign = rng.below(2) ? "-" : "";
  if (scale == 0) return sign + d;
  if (scale < n) return sign + d.substr(0, n - scale) + "." + d.substr(n - scale);
  // Reached when the scale is at least the digit count: digits 12345 with scale 7 become
  // ".0012345". With scale 2 the line above gives "123.45".
  return sign + "." + digits(scale - n, '0') + d;
}

std::string draw_operand(CaseRng& rng, char op) {
  // Kept as text because several of these lie outside the int64 range that the conversion is
  // tested against.
  static const char* const kToIntEdges[] = {"9223372036854775807",
                                            "9223372036854775808",
                                            "-9223372036854775808",
                                            "-9223372036854775809",
                                            "18446744073709551615",
                                            "18446744073709551616",
                                            "-18446744073709551616",
                                            "0",
                                            "-0"};
  static const int64_t kIntegerEdges[] = {0,
                                          1,
                                          -1,
                                          INT64_MAX,
                                          INT64_MIN,
                                          INT64_MAX - 1,
                                          INT64_MIN + 1,
                                          1000000000000000000,
                                          -1000000000000000000,
                                          9,
                                          10,
                                          5};
  // The short circuit matters: the coin is drawn only for 'i', so the other operators do not
  // consume a number here.
  if (op == 'i' && rng.below(2)) {
    std::string text = kToIntEdges[rng.below(std::size(kToIntEdges))];
    if (rng.below(2)) {
      const size_t count = 1 + rng.below(20);
      text += "." + rng.digit_text(count);
    }
    return text;
  }
  // About 8 in 100 operands that get here are INTEGER; the rest are DECIMAL text.
  if (rng.below(100) < 8) {
    int64_t value;
    if (rng.below(2)) {
      value = kIntegerEdges[rng.below(std::size(kIntegerEdges))];
    } else {
      value = static_cast<int64_t>(rng.next());
      // A shift by 0 to 63 bits spreads the magnitudes from the full 64 bits down to 0 or -1,
      // while the sign is kept.
      value >>= rng.below(64);
    }
    return "i" + std::to_string(value);
  }
  return draw_decimal_text(rng);
}

// Writes the same value with up to three more fraction zeros, for example "1.5" as "1.500" or "7"
// as "7.00", so equal operands of different scale are met often. An INTEGER comes back unchanged
// and without a draw. The added zeros can push a long text over the digit limit, and the case then
// ends as a parse failure.
std::string related_text(CaseRng& rng, const std::string& text) {
  if (text[0] == 'i') return text;
  const std::string extra = digits(rng.below(4), '0');
  if (text.find('.') != std::string::npos) return text + extra;
  return extra.empty() ? text : text + "." + extra;
}

// right stays empty for the operations with one operand, and places is drawn only for 'r' and 't'.
struct DrawnCase {
  char op;
  std::string left;
  std::string right;
  int32_t places = 0;
};

// Draws the operator first, then the left operand, then either the right operand or the places.
// The order is part of the stream.
DrawnCase draw_case(uint64_t index) {
  static const int32_t kPlaceEdges[] = {-4097, -4096, -4095, -1,   0,         1,        17,
                                        18,    4095,  4096,  4097, INT32_MIN, INT32_MAX};
  CaseRng rng(index);
  DrawnCase c;
  // The subtraction leaves out the terminating NUL of the string.
  c.op = kOps[rng.below(sizeof kOps - 1)];
  c.left = draw_operand(rng, c.op);
  if (std::string("+-*/%c").find(c.op) != std::string::npos) {
    // One pair in five is equal in value, which random operands would almost never be.
    c.right = rng.below(5) == 0 ? related_text(rng, c.left) : draw_operand(rng, c.op);
  } else if (c.op == 'r' || c.op == 't') {
    const uint64_t r = rng.below(100);
    if (r < 60) {
      // Gives -10 to 19; the next branch gives -4100 to 4099, which crosses the digit limit on
      // both sides.
      c.places = static_cast<int32_t>(rng.below(30)) - 10;
    } else if (r < 80) {
      c.places = static_cast<int32_t>(rng.below(8200)) - 4100;
    } else {
      c.places = kPlaceEdges[rng.below(std::size(kPlaceEdges))];
    }
  }
  return c;
}

// Keeps texts of up to 48 characters readable and replaces longer ones with a 64-bit FNV-1a hash
// and their length, so a result of thousands of digits takes one short field. The longest form, 38
// characters and the terminator, fits the buffer.
std::string encode(const std::string& text) {
  if (text.size() <= 48) return text;
  uint64_t hash = 0xCBF29CE484222325ull;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "#%016" PRIx64 ":%zu", static_cast<uint64_t>(hash), text.size());
  return buffer;
}

// result is taken by reference so that it is read here, after the call in the caller's argument
// list has filled it, whichever argument is evaluated first.
std::string encode_result(bool ok, const Value& result) {
  return ok ? encode(text_of(result)) : "!F";
}

// Runs one drawn case and encodes its outcome as the vector file does.
std::string run_case(const DrawnCase& c) {
  std::optional<YLValue> left = make_operand(c.left);
  // An empty right text means an operation with one operand; the integer 0 only fills the slot and
  // is not read by those branches.
  std::optional<YLValue> right = c.right.empty() ? yl_value_integer(0) : make_operand(c.right);
  // Both operands get an owner before the parse check, so when only one of them parsed it is still
  // released on the early return.
  Value a(left.value_or(yl_value_null()));
  Value b(right.value_or(yl_value_null()));
  if (!left || !right) return "!P";
  Value result;
  switch (c.op) {
    case 'c': {
      bool ok = false;
      const int order = yl_decimal_compare(a.get(), b.get(), &ok);
      return ok ? std::to_string(order) : "!F";
    }
    case 'r':
      return encode_result(yl_decimal_round_places(a.get(), c.places, result.out()), result);
    case 't':
      return encode_result(yl_decimal_truncate_places(a.get(), c.places, result.out()), result);
    case 'f':
      return encode_result(yl_decimal_floor_value(a.get(), result.out()), result);
    case 'e':
      return encode_result(yl_decimal_ceil_value(a.get(), result.out()), result);
    case 'i': {
      int64_t integer = 0;
      return yl_decimal_truncate_to_integer(a.get(), &integer) ? std::to_string(integer) : "!F";
    }
    default:
      break;
  }
  char* error = nullptr;
  // Only the arithmetic operators get here, the letters having returned from the switch.
  if (yl_decimal_binary(a.get(), b.get(), c.op, result.out(), &error)) return encode(text_of(result));
  const std::string message = take_text(error);
  if (message == "division by zero") return "!Z";
  if (message == "modulo by zero") return "!M";
  if (message == kLimit) return "!L";
  // An unexpected message is passed on in full, so it appears in the mismatch report.
  return "!?" + message;
}

// The vectors run in shards (each case is drawn from its own stream), so ctest runs them side by side.
constexpr uint64_t kOracleShards = 8;

class DecimalOracle : public ::testing::TestWithParam<uint64_t> {};

TEST_P(DecimalOracle, MatchesPythonVectors) {
  // The path starts at the source directory from the build, so the test does not depend on the
  // working directory.
  std::ifstream vectors(std::string(QARVI_SOURCE_DIR) + "/tests/runtime/data/decimal_vectors.txt");
  ASSERT_TRUE(vectors.is_open()) << "data/decimal_vectors.txt is missing (run decimal_vectors.py)";
  const uint64_t shard = GetParam();
  std::string line;
  uint64_t index = 0;
  uint64_t checked = 0;
  int mismatches = 0;
  for (; std::getline(vectors, line); ++index) {
    if (line.empty() || line[0] == '#') {
      // Undoes the loop's increment so that index counts cases and not lines. Before the first
      // case it wraps around and the increment brings it back to 0, which is well defined for
      // unsigned values.
      --index;
      continue;
    }
    if (index % kOracleShards != shard) continue;
    const DrawnCase c = draw_case(index);
    // Compares the operator letter before running anything. If the streams have drifted apart, the
    // remaining comparisons mean nothing, so the test stops here.
    ASSERT_EQ(line[0], c.op) << "case " << index << ": the case streams disagree";
    // Skips the operator letter and the separator after it.
    const std::string expected = line.substr(2);
    const std::string actual = run_case(c);
    ++checked;
    // The count goes up only on a mismatch, and just the first 20 are described; the total is
    // still checked after the loop.
    if (actual != expected && ++mismatches <= 20) {
      ADD_FAILURE() << "case " << index << " (decimal_vectors.py --case " << index << "): op " << c.op
                    << " places " << c.places << "\n  left  " << c.left.substr(0, 80) << "\n  right "
                    << c.right.substr(0, 80) << "\n  expected " << expected << "\n  actual   " << actual;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Keeps a shortened or nearly empty vector file from passing.
  EXPECT_GE(index, 100000u);
  // Each shard must have run its share: with 100003 cases, shards 0 to 2 run 12501 and the others
  // 12500, which is the bound after integer division.
  EXPECT_GE(checked, index / kOracleShards);
}

// The end of the range is exclusive, so the shards are 0 to 7, matching the remainders in the
// test.
INSTANTIATE_TEST_SUITE_P(Shards, DecimalOracle, ::testing::Range<uint64_t>(0, kOracleShards));

}  // namespace
