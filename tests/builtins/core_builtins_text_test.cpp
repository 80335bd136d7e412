// Core built-ins of the text, number, date and JSON families, called through the dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "builtins/support/core_builtin_fixture.h"
#include "runtime/native_resource.h"

namespace {

using builtins_test::CoreBuiltinTest;
using builtins_test::Result;
using builtins_test::text_of;

struct TextCase {
  const char* name;
  std::vector<YLValue> arguments;
  // A std::string and not a C string, so that an expected text with a NUL inside, such as the
  // three bytes of "A\0B", is compared in full.
  std::string expected;
};

struct FailureCase {
  const char* name;
  std::vector<YLValue> arguments;
  const char* code;
  // Compared as a whole, so each entry also fixes whether the routine name appears in capitals or
  // as the caller spelled it.
  const char* message;
};

YLValue integer(int64_t value) {
  return yl_value_integer(value);
}
YLValue number(double value) {
  return yl_value_number(value);
}

// Runs every failure case and checks code and message.
void expect_failures(CoreBuiltinTest& test, const std::vector<FailureCase>& cases,
                     Result (CoreBuiltinTest::*call)(const char*, std::vector<YLValue>)) {
  for (const FailureCase& c : cases) {
    // Access to a member is checked where its pointer is formed, not where it is used. The
    // fixtures pass the pointer in, so this free function needs no access to call() itself.
    Result result = (test.*call)(c.name, c.arguments);
    // An unexpected success ends the helper here, since the checks below are about an error. The
    // calling test is not stopped by it.
    ASSERT_FALSE(result.ok()) << c.name << " " << c.message;
    EXPECT_EQ(result.code(), c.code) << c.message;
    EXPECT_EQ(result.message(), c.message);
  }
}

class TextBuiltinTest : public CoreBuiltinTest {
 protected:
  void expect_texts(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
      Result result = call(c.name, c.arguments);
      ASSERT_TRUE(result.ok()) << c.name << " -> " << result.message();
      // The kind is asserted before the text is read, so a result of another kind is reported as
      // such.
      ASSERT_EQ(result.value().kind, YLValueKind{YL_VALUE_STRING}) << c.name;
      EXPECT_EQ(result.text(), c.expected) << c.name << " expected '" << c.expected << "'";
    }
  }
  void expect_failing(const std::vector<FailureCase>& cases) {
    // The function is inherited, so the pointer already has the type of a CoreBuiltinTest member
    // and matches the parameter without a conversion.
    expect_failures(*this, cases, &TextBuiltinTest::call);
  }
};

TEST_F(TextBuiltinTest, StrFormatsWidthAndDecimals) {
  // The text of a logical value is taken from text_of(), so the last case below fixes only its
  // padding to width 6.
  const std::string logical = text_of(yl_value_logical(true));
  // DECIMAL rounds halves away from zero: 2.675 gives 2.68 and -2.5 gives -3. As a NUMBER, 2.675
  // is stored slightly below that value and gives 2.67. A DECIMAL that rounds to zero loses its
  // sign, while NUMBER -0.0 keeps it. Rounding can add a digit: 999.96 becomes 1000.0 and just
  // fills width 6. Text that is too wide turns into asterisks, so 123456 in width 3 is "***". For
  // a string the decimals are ignored, even an out-of-range 99.
  expect_texts({
      {"STR", {integer(0)}, "0"},
      {"STR", {integer(-42)}, "-42"},
      {"STR", {integer(INT64_MIN)}, "-9223372036854775808"},
      {"STR", {integer(INT64_MAX)}, "9223372036854775807"},
      {"STR", {integer(-42), integer(5)}, "  -42"},
      {"STR", {number(3.14159), integer(8), integer(2)}, "    3.14"},
      {"STR", {integer(7), integer(5), integer(2)}, " 7.00"},
      {"STR", {dec("9.995"), integer(6), integer(2)}, " 10.00"},
      {"STR", {dec("-0.004"), integer(6), integer(2)}, "  0.00"},
      {"STR", {dec("-2.5"), integer(4), integer(0)}, "  -3"},
      {"STR", {dec("999.96"), integer(6), integer(1)}, "1000.0"},
      {"STR", {dec("0.5"), integer(3), integer(0)}, "  1"},
      {"STR", {number(2.675), integer(6), integer(2)}, "  2.67"},
      {"STR", {dec("2.675"), integer(6), integer(2)}, "  2.68"},
      {"STR", {number(-0.0), integer(5), integer(1)}, " -0.0"},
      {"STR", {integer(-42), integer(8), number(3.0)}, " -42.000"},
      {"STR", {integer(123456), integer(3)}, "***"},
      {"STR", {integer(123), integer(3)}, "123"},
      {"STR", {str("abc"), integer(5)}, "  abc"},
      {"STR", {str("abc"), integer(5), integer(99)}, "  abc"},
      {"STR", {number(2.5)}, "2.5"},
      {"STR", {str("plain")}, "plain"},
      {"STR", {yl_value_logical(true), number(6.0)}, std::string(6 - logical.size(), ' ') + logical},
  });
}

TEST_F(TextBuiltinTest, StrRejectsBadArguments) {
  // 4097 and 19 lie one past the upper limits of 4096 and 18, and 0 lies one below the smallest
  // width. A NUMBER is refused as width when it has a fraction, although the whole value 6.0 is
  // accepted in the test above. The message gives the kind of the refused argument and not its
  // value.
  expect_failing({
      {"STR", {}, "YLR3010", "STR() expects 1 to 3 arguments"},
      {"str", {integer(1), integer(1), integer(1), integer(1)}, "YLR3010", "STR() expects 1 to 3 arguments"},
      {"Str",
       {integer(1), integer(0)},
       "YLR3010",
       "STR() expects a width value from 1 to 4096, received INTEGER"},
      {"STR",
       {integer(1), integer(4097)},
       "YLR3010",
       "STR() expects a width value from 1 to 4096, received INTEGER"},
      {"STR",
       {integer(1), number(2.5)},
       "YLR3010",
       "STR() expects a width value from 1 to 4096, received NUMBER"},
      {"STR",
       {integer(1), integer(5), integer(19)},
       "YLR3010",
       "STR() expects a decimals value from 0 to 18, received INTEGER"},
      // The decimals are checked before the width.
      {"STR",
       {number(1.0), integer(0), str("x")},
       "YLR3010",
       "STR() expects a decimals value from 0 to 18, received STRING"},
  });
}

TEST_F(TextBuiltinTest, LenCountsCharactersAndEntries) {
  // The literal is split because a hex escape takes in as many hex digits as follow it. The
  // letters c and d are hex digits, so without the break they would become part of the \xA9
  // escape. The text is six bytes long but has five characters.
  const char five[] =
      "ab\xC3\xA9"
      "cd";  // five characters, one of them two bytes
  struct LenCase {
    YLValue value;
    int64_t expected;
  };
  // The result depends on the kind: characters for a string, the ten characters of its text for a
  // date, and the number of entries for an array or map.
  const LenCase cases[] = {
      {str(five), 5},
      {own(yl_value_date("2026-12-21")), 10},
      {array_of({integer(1), integer(2), integer(3)}), 3},
      {own(yl_value_map()), 0},
      {str(""), 0},
  };
  for (const LenCase& c : cases) {
    Result result = call("len", {c.value});
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result.value().as.integer, c.expected) << text_of(c.value);
  }
  expect_failing({
      {"LEN", {}, "YLR3010", "LEN() expects exactly 1 argument"},
      {"len", {integer(1), integer(2)}, "YLR3010", "LEN() expects exactly 1 argument"},
      {"len",
       {integer(12)},
       "YLR3010",
       "LEN() expects STRING, DATE, DATETIME, ARRAY, or MAP, received INTEGER"},
  });
}

TEST_F(TextBuiltinTest, TrimAndCaseConversion) {
  // Has whitespace on both sides, a tab on the left and CR LF on the right, so each trim routine
  // shows which end it touches.
  const char mixed[] = "\tab\r\n";
  // Vertical tab and form feed count as whitespace too, the inner space of "x y" stays, and text
  // of blanks alone becomes empty. Case conversion changes ASCII letters only, so ß and the two
  // bytes of É pass through unchanged. A NUL does not end the text: the b after it is still
  // converted.
  expect_texts({
      {"TRIM", {str(mixed)}, "ab"},
      {"RTRIM", {str(mixed)}, "\tab"},
      {"LTRIM", {str(mixed)}, "ab\r\n"},
      {"TRIM", {str(" \v\f x y \f")}, "x y"},
      {"TRIM", {str(" \t ")}, ""},
      {"UPPER", {str("straße ok-1")}, "STRAßE OK-1"},
      {"lower", {str("MiXeD \xC3\x89")}, "mixed \xC3\x89"},
      {"UPPER", {str_n("a\0b", 3)}, std::string("A\0B", 3)},
  });
  // These routines repeat the name as the caller spelled it, unlike STR and LEN, which answer in
  // capitals. The trim routines use one message for a wrong count and a wrong kind, while UPPER
  // and LOWER also tell what they received.
  expect_failing({
      {"Trim", {integer(1)}, "YLR3010", "Trim() expects exactly one STRING argument"},
      {"RTRIM", {}, "YLR3010", "RTRIM() expects exactly one STRING argument"},
      {"ltrim", {str("a"), str("b")}, "YLR3010", "ltrim() expects exactly one STRING argument"},
      {"Upper", {integer(1)}, "YLR3010", "Upper() expects one STRING argument, received INTEGER"},
      {"LOWER", {}, "YLR3010", "LOWER() expects one STRING argument, received no value"},
  });
}

TEST_F(TextBuiltinTest, TypeofNamesKindsAndNativeFamilies) {
  int payload = 0;
  // Naming the descriptor inside its own initializer is valid here because sizeof does not
  // evaluate its operand.
  YLNativeResourceDescriptor descriptor{
      sizeof descriptor, 0, "qarvi.mutex", &payload, nullptr, nullptr, 0, 0};
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  YLValue mutex = own(yl_native_resource_create(context_, &descriptor, &status));
  ASSERT_EQ(status, YL_RUNTIME_OK);
  // Only the type name changes between the two resources, so the different answers below, MUTEX
  // and NATIVE_RESOURCE, depend on that name alone. A family that TYPEOF does not know gets the
  // general name.
  descriptor.type_name = "example.widget";
  YLValue widget = own(yl_native_resource_create(context_, &descriptor, &status));
  ASSERT_EQ(status, YL_RUNTIME_OK);
  YLValue error = own(yl_value_error("YLR3006", "bad", {"x.q", 0, 1, 1}));
  YLValue block = own(yl_value_codeblock_vm(1, 2, 0, nullptr, nullptr, 0));
  expect_texts({
      {"TYPEOF", {integer(1)}, "INTEGER"},
      {"typeof", {yl_value_null()}, "NULL"},
      {"TYPEOF", {dec("1.5")}, "DECIMAL"},
      {"TYPEOF", {error}, "ERROR"},
      {"TYPEOF", {block}, "CODEBLOCK"},
      {"TYPEOF", {mutex}, "MUTEX"},
      {"TYPEOF", {widget}, "NATIVE_RESOURCE"},
  });
  expect_failing({{"TypeOf", {}, "YLR3010", "TYPEOF() expects exactly 1 argument"}});
}

class NumberBuiltinTest : public CoreBuiltinTest {
 protected:
  void expect_failing(const std::vector<FailureCase>& cases) {
    // Same arrangement as in TextBuiltinTest, with the member pointer formed through this
    // fixture's own class.
    expect_failures(*this, cases, &NumberBuiltinTest::call);
  }
};

TEST_F(NumberBuiltinTest, AbsKeepsTheKind) {
  Result i = call("ABS", {integer(-5)});
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(i.value().kind, YLValueKind{YL_VALUE_INTEGER});
  EXPECT_EQ(i.value().as.integer, 5);
  Result z = call("abs", {number(-0.0)});
  ASSERT_TRUE(z.ok());
  // Zero and negative zero compare equal, so only the sign bit can show that ABS removed the sign.
  EXPECT_FALSE(std::signbit(z.value().as.number));
  Result n = call("ABS", {number(-2.5)});
  EXPECT_EQ(n.value().as.number, 2.5);
  // NaN is not equal even to itself, so the result is tested with isnan(), and its sign
  // separately.
  Result nan = call("ABS", {number(-std::numeric_limits<double>::quiet_NaN())});
  EXPECT_TRUE(std::isnan(nan.value().as.number));
  EXPECT_FALSE(std::signbit(nan.value().as.number));
  Result d = call("ABS", {dec("-12.50")});
  ASSERT_EQ(d.value().kind, YLValueKind{YL_VALUE_DECIMAL});
  // The trailing zero of -12.50 is not kept in the text of the result.
  EXPECT_EQ(text_of(d.value()), "12.5");
  // INT64_MIN has no positive counterpart, since the largest INTEGER is 9223372036854775807.
  // Negating it would overflow, so ABS must report an error.
  expect_failing({
      {"ABS", {integer(INT64_MIN)}, "YLR3006", "INTEGER overflow in ABS()"},
      {"abs", {str("1")}, "YLR3010", "ABS() expects one numeric argument, received STRING"},
      {"abs", {}, "YLR3010", "ABS() expects one numeric argument, received no value"},
  });
}

TEST_F(NumberBuiltinTest, IntTruncatesTowardZeroWithinRange) {
  struct IntCase {
    YLValue value;
    int64_t expected;
  };
  // Truncation moves toward zero, so -3.7 gives -3 and not -4. The lower limit is a power of two,
  // which a double holds exactly, so it is still accepted. For a DECIMAL the fraction is dropped
  // before the range is judged: 9223372036854775807.9 becomes INT64_MAX.
  const IntCase cases[] = {
      {number(-3.7), -3},
      {number(3.7), 3},
      {integer(INT64_MIN), INT64_MIN},
      {number(-9223372036854775808.0), INT64_MIN},
      {dec("-12.99"), -12},
      {dec("9223372036854775807.9"), INT64_MAX},
  };
  for (const IntCase& c : cases) {
    Result result = call("INT", {c.value});
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result.value().kind, YLValueKind{YL_VALUE_INTEGER});
    EXPECT_EQ(result.value().as.integer, c.expected) << text_of(c.value);
  }
  const char* range = "INT() result is outside INTEGER range";
  // The value 9223372036854775808.0 is one past INT64_MAX. INT64_MAX itself has no exact double
  // and rounds up to this same number, so a comparison against the converted limit with "less or
  // equal" would let it through. NaN fails ordered comparisons, so testing only for too small or
  // too large would miss it.
  expect_failing({
      {"INT", {number(1e19)}, "YLR3006", range},
      {"INT", {number(9223372036854775808.0)}, "YLR3006", range},
      {"INT", {number(std::numeric_limits<double>::quiet_NaN())}, "YLR3006", range},
      {"INT", {number(-std::numeric_limits<double>::infinity())}, "YLR3006", range},
      {"INT", {dec("9223372036854775808")}, "YLR3006", range},
      {"int", {str("3")}, "YLR3010", "INT() expects one numeric argument, received STRING"},
  });
}

TEST_F(NumberBuiltinTest, ValReadsTheLongestNumberPrefix) {
  struct ValCase {
    const char* text;
    double expected;
  };
  // Leading whitespace is skipped and reading stops at the first character that does not fit, so
  // "12.5kg" gives 12.5 and "1e3x" gives 1000. Hexadecimal floating-point text is read as well:
  // 0x1p4 is 1 times 2 to the power 4, which is 16.
  const ValCase cases[] = {
      {"  12.5kg", 12.5}, {"-3", -3.0}, {"1e3x", 1000.0}, {"0x1p4", 16.0}, {"\t-0", 0.0}, {".5", 0.5},
  };
  for (const ValCase& c : cases) {
    Result result = call("VAL", {str(c.text)});
    ASSERT_TRUE(result.ok()) << c.text << ": " << result.message();
    ASSERT_EQ(result.value().kind, YLValueKind{YL_VALUE_NUMBER});
    EXPECT_EQ(result.value().as.number, c.expected) << c.text;
    // The text "-0" must give positive zero. The comparison above accepts either zero, so the sign
    // bit is checked on its own.
    if (c.expected == 0.0) {
      EXPECT_FALSE(std::signbit(result.value().as.number)) << c.text;
    }
  }
  const char* failed = "VAL() could not convert the string to NUMBER";
  // The same message covers text without a number, a value too large for a double such as 1e999,
  // and the words "inf" and "nan", which C's strtod would accept.
  expect_failing({
      {"VAL", {str("abc")}, "YLR3006", failed},
      {"VAL", {str("")}, "YLR3006", failed},
      {"VAL", {str("1e999")}, "YLR3006", failed},
      {"VAL", {str("inf")}, "YLR3006", failed},
      {"VAL", {str("nan")}, "YLR3006", failed},
      {"val", {integer(1)}, "YLR3010", "VAL() expects one STRING argument, received INTEGER"},
  });
}

TEST_F(NumberBuiltinTest, DecimalConvertsExactValuesOnly) {
  struct DecimalCase {
    YLValue value;
    const char* expected;
  };
  // The stored value is normalised: " 007.250 " loses its outer blanks, its leading zeros and its
  // trailing zero and becomes 7.25.
  const DecimalCase cases[] = {
      {str("0.1"), "0.1"},
      {integer(-42), "-42"},
      {dec("1.50"), "1.5"},
      {str(" 007.250 "), "7.25"},
      {integer(INT64_MIN), "-9223372036854775808"},
  };
  for (const DecimalCase& c : cases) {
    Result result = call("Decimal", {c.value});
    ASSERT_TRUE(result.ok()) << result.message();
    ASSERT_EQ(result.value().kind, YLValueKind{YL_VALUE_DECIMAL});
    EXPECT_EQ(text_of(result.value()), c.expected);
  }
  // A NUMBER is refused outright, since a double such as 0.1 does not hold that decimal value
  // exactly. The last literal is split because \0 followed by 5 would be read as one octal escape.
  // Its length of 3 includes the NUL, so the parser must not stop there and return 1.
  expect_failing({
      {"DECIMAL", {}, "YLR3010", "DECIMAL() expects exactly 1 argument"},
      {"DECIMAL",
       {number(0.1)},
       "YLR3010",
       "DECIMAL() expects one INTEGER, DECIMAL, or STRING argument, received NUMBER"},
      {"DECIMAL", {str("1.2.3")}, "YLR3010", "DECIMAL() could not parse an exact decimal value"},
      {"DECIMAL",
       {str_n("1\0"
              "5",
              3)},
       "YLR3010",
       "DECIMAL() could not parse an exact decimal value"},
  });
}

class DateBuiltinTest : public CoreBuiltinTest {};

TEST_F(DateBuiltinTest, DateAndDatetimeFormatTheLocalTime) {
  Result date = call("DATE");
  ASSERT_TRUE(date.ok());
  ASSERT_EQ(date.value().kind, YLValueKind{YL_VALUE_DATE});
  const std::string d = date.text();
  // The time of the run is unknown, so the test checks the layout alone: ten characters with
  // dashes at 4 and 7. The size is asserted first, which keeps the index accesses below in range.
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d[4], '-');
  EXPECT_EQ(d[7], '-');
  Result datetime = call("datetime");
  ASSERT_TRUE(datetime.ok());
  ASSERT_EQ(datetime.value().kind, YLValueKind{YL_VALUE_DATETIME});
  const std::string t = datetime.text();
  // Nineteen characters are the ten of the date, the letter T at index 10 and eight for hours,
  // minutes and seconds, with no fraction or zone after them.
  ASSERT_EQ(t.size(), 19u);
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[13], ':');
  EXPECT_EQ(t[16], ':');

  Result bad = call("Date", {integer(1)});
  EXPECT_EQ(bad.code(), "YLR3010");
  EXPECT_EQ(bad.message(), "Date() expects no arguments");
  Result bad_time = call("DATETIME", {integer(1)});
  EXPECT_EQ(bad_time.message(), "DATETIME() expects no arguments");
}

class JsonBuiltinTest : public CoreBuiltinTest {};

TEST_F(JsonBuiltinTest, EncodeAndDecodeRoundTrip) {
  YLValue map = own(yl_value_map());
  // The key b goes in before a, and the expected text lists them in that order, so encoding must
  // follow insertion order and not sort the keys.
  ASSERT_TRUE(yl_map_set(&map, yl_value_string("b"), yl_value_integer(1)));
  // The map receives a copy of the array handle, because the one returned by array_of() is not
  // this test's to give away.
  ASSERT_TRUE(yl_map_set(&map, yl_value_string("a"),
                         yl_value_copy(array_of({yl_value_logical(true), yl_value_null()}))));
  Result encoded = call("JSONENCODE", {map});
  ASSERT_TRUE(encoded.ok()) << encoded.message();
  EXPECT_EQ(encoded.text(), R"({"b":1,"a":[true,null]})");

  Result decoded = call("jsondecode", {str(R"({"b":1,"a":[true,null]})")});
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  // The decoded map is a new value, so this compares contents, including the nested array, and not
  // identity.
  EXPECT_TRUE(yl_value_equal(&decoded.value(), &map));
}

TEST_F(JsonBuiltinTest, FailuresCarryTheCodecMessage) {
  // JSON has no way to write NaN, so encoding fails instead of producing text that a decoder could
  // not read.
  Result nan = call("JSONENCODE", {number(std::numeric_limits<double>::quiet_NaN())});
  EXPECT_EQ(nan.code(), "YLR3012");
  EXPECT_EQ(nan.message(), "JSON cannot encode NaN or Infinity");

  Result bad = call("JSONDECODE", {str("[1,")});
  EXPECT_EQ(bad.code(), "YLR3012");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The byte offset and the detail after it are left open.
  EXPECT_EQ(bad.message().rfind("JSON error at byte ", 0), 0u) << bad.message();

  Result minus = call("JSONDECODE", {str("-")});
  EXPECT_EQ(minus.code(), "YLR3012");
  // Unlike the case above, a lone minus sign yields the general message without a byte position.
  EXPECT_EQ(minus.message(), "invalid JSON");

  // A NUL inside the text is refused rather than decoding only the part before it.
  Result nul = call("JSONDECODE", {str_n("[1]\0[2", 6)});
  // The text before the NUL, "[1]", fills bytes 0 to 2 and is valid JSON by itself, so a decoder
  // that stopped at the NUL would succeed. The error must name byte 3, where the NUL stands.
  EXPECT_EQ(nul.code(), "YLR3012");
  EXPECT_EQ(nul.message(), "JSON error at byte 3: unexpected NUL character");

  // Wrong kinds and counts are reported as YLR3010 with the routine name in capitals, which keeps
  // them apart from the YLR3012 failures of the codec.
  Result kind = call("JsonDecode", {integer(1)});
  EXPECT_EQ(kind.code(), "YLR3010");
  EXPECT_EQ(kind.message(), "JSONDECODE() expects one STRING argument, received INTEGER");
  Result count = call("JsonEncode");
  EXPECT_EQ(count.message(), "JSONENCODE() expects exactly 1 argument");
}

}  // namespace
