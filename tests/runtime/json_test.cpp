// The JSON value codec: decoding errors with their offsets, number mapping at the 64-bit edges,
// surrogate pairs, the 128-level limit in both directions, refused kinds, and a verdict for every case
// of the JSONTestSuite corpus (data/json-test-suite, MIT licence beside it).
#include "runtime/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/decimal.h"
#include "runtime/value_internal.h"
#include "support/entered_runtime.h"

namespace {

// Owns one value reference.
class Value {
 public:
  // Starts as null, so the destructor has a valid value to release even if nothing is ever stored.
  Value() : value_(yl_value_null()) {}
  // Takes over the caller's reference without copying it; the caller must not release that value
  // as well.
  explicit Value(YLValue value) : value_(value) {}
  // Copying is deleted because two owners of one reference would both release it.
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { yl_value_release(&value_); }
  YLValue* get() { return &value_; }
  // Gives a call the slot to write its result into. The held value is released first, so a call
  // that simply overwrites the slot does not leak it.
  YLValue* out() {
    yl_value_release(&value_);
    return &value_;
  }
  YLValueKind kind() const { return value_.kind; }

 private:
  YLValue value_;
};

std::string take(char* text) {
  std::string result = text == nullptr ? "<none>" : text;
  std::free(text);
  return result;
}

// Encoded text, or "!" and the error message.
std::string encode(const YLValue* value) {
  // Both outputs start as null so that the checks below can tell which one was written: a failure
  // must leave no partial text, and a success no error.
  char* text = nullptr;
  char* error = nullptr;
  if (!yl_json_encode_value(value, &text, &error)) {
    EXPECT_EQ(text, nullptr);
    return "!" + take(error);
  }
  EXPECT_EQ(error, nullptr);
  return take(text);
}

// Decodes, then writes the value back: "<kind> <json>", or "!" and the error message.
std::string decode_and_encode(const std::string& text) {
  Value value;
  char* error = nullptr;
  // The decoder gets a C string, so a zero byte inside the text ends the input there, whatever the
  // length of the std::string.
  if (!yl_json_decode_value(text.c_str(), value.out(), &error)) {
    // After a failure the output must be null, never a half-built container.
    EXPECT_EQ(value.kind(), YL_VALUE_NULL);
    return "!" + take(error);
  }
  EXPECT_EQ(error, nullptr);
  // If the value decodes but cannot be written back, the result reads "<kind> !<message>", so it
  // still fails to match the expected text.
  return std::string(yl_value_kind_name(value.kind())) + " " + encode(value.get());
}

// Builds from the inside out and returns a value the caller owns. The first array is level one and
// the loop wraps it levels - 1 times: three levels with a null element give [[[]]], with the
// integer 1 they give [[[1]]]. Null means "no element", so this helper cannot put a null inside.
// Each inner array is handed over to its outer one and not released here.
YLValue nested_arrays(int levels, YLValue innermost_element) {
  YLValue inner = yl_value_array();
  if (innermost_element.kind != YL_VALUE_NULL) yl_array_append(&inner, innermost_element);
  for (int i = 1; i < levels; ++i) {
    YLValue outer = yl_value_array();
    yl_array_append(&outer, inner);
    inner = outer;
  }
  return inner;
}

// ---- Decoding ---------------------------------------------------------------------------------------

struct DecodeCase {
  // A std::string and not a char pointer, so that a case can carry bytes after a zero byte.
  std::string text;
  std::string expected;  // "<kind> <re-encoded json>" or "!<message>"
};

// A number without fraction or exponent becomes INTEGER if it fits 64 signed bits, and NUMBER
// otherwise: 9223372036854775807 stays exact, while one more is rounded to a double. A fraction or
// exponent gives NUMBER even for whole values, so 2.0 is a NUMBER although it is written back as
// 2. The sign of zero is lost in both kinds.
TEST(JsonDecode, ValuesAndNumberMapping) {
  // A repeated key keeps the place of its first appearance and takes the last value, hence a
  // before b in {"a":3,"b":2}. 0e-400 is accepted because its value is exactly zero; 1e-400, which
  // is not zero, is refused in the error cases. The last row has 11 bytes, of which the decoder
  // sees the first three.
  const std::vector<DecodeCase> cases = {
      {" null ", "NULL null"},
      {"true", "LOGICAL true"},
      {"false", "LOGICAL false"},
      {"9223372036854775807", "INTEGER 9223372036854775807"},
      {"-9223372036854775808", "INTEGER -9223372036854775808"},
      {"9223372036854775808", "NUMBER 9.2233720368547758e+18"},
      {"-9223372036854775809", "NUMBER -9.2233720368547758e+18"},
      {"18446744073709551616", "NUMBER 1.8446744073709552e+19"},
      {"-0", "INTEGER 0"},
      {"0", "INTEGER 0"},
      {"-9223372036854775807", "INTEGER -9223372036854775807"},
      {"9223372036854775806", "INTEGER 9223372036854775806"},
      {"-0.0", "NUMBER 0"},
      {"2.0", "NUMBER 2"},
      {"1E2", "NUMBER 100"},
      {"1e-2", "NUMBER 0.01"},
      {"0.1", "NUMBER 0.10000000000000001"},
      {"1.5e+3", "NUMBER 1500"},
      {"125e-2", "NUMBER 1.25"},
      {"2.2250738585072014e-308", "NUMBER 2.2250738585072014e-308"},
      {"0e-400", "NUMBER 0"},
      {"[]", "ARRAY []"},
      {"{}", "MAP {}"},
      {" [ 1 , \"a\" , [ ] , { } ] ", "ARRAY [1,\"a\",[],{}]"},
      {"\t\n\v\f\r{\"k\" : [true,null]}\r\n", "MAP {\"k\":[true,null]}"},
      {"{\"a\":1,\"a\":2}", "MAP {\"a\":2}"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "MAP {\"a\":3,\"b\":2}"},
      {"\"\\u0041\\u00e9\\u20AC\"", "STRING \"A\xC3\xA9\xE2\x82\xAC\""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "STRING \"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\xF0\x9F\x98\x80 \xFF\"", "STRING \"\xF0\x9F\x98\x80 \xFF\""},
      {std::string("[1]\0garbage", 11), "ARRAY [1]"},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(decode_and_encode(c.text), c.expected) << c.text;
}

// Containers are read in full before they get their storage (see the decoder): every size on either
// side of the point where a container stops waiting, repeated keys on either side of it and inside
// nesting keep their order and last values, and small containers carry no slack.
TEST(JsonDecode, ContainersOfEverySizeKeepOrderAndLastValues) {
  // The array elements are arrays themselves, so containers are completed while the outer one is
  // still being read. Zero covers the empty forms.
  for (int n = 0; n <= 20; ++n) {
    std::string array = "[";
    std::string expected_array = "ARRAY [";
    std::string map = "{";
    std::string expected_map = "MAP {";
    for (int i = 0; i < n; ++i) {
      const std::string sep = i == 0 ? "" : ",";
      array += sep + "[" + std::to_string(i) + "]";
      expected_array += sep + "[" + std::to_string(i) + "]";
      map += sep + "\"k" + std::to_string(i) + "\":" + std::to_string(i);
      // Example for n = 3: the text is {"k0":0,"k1":1,"k2":2,"k0":"last"} and the result must be
      // {"k0":"last","k1":1,"k2":2}. With n = 1 the key is not repeated, so k0 keeps its 0.
      expected_map +=
          sep + "\"k" + std::to_string(i) + "\":" + (i == 0 && n > 1 ? "\"last\"" : std::to_string(i));
    }
    if (n > 1) map += ",\"k0\":\"last\"";  // the first key again, after the point or before it
    EXPECT_EQ(decode_and_encode(array + "]"), expected_array + "]") << n;
    EXPECT_EQ(decode_and_encode(map + "}"), expected_map + "}") << n;
  }
  // The later "a" replaces a whole map that has repeated keys of its own; nothing of that map may
  // show in the result.
  EXPECT_EQ(decode_and_encode("{\"a\":{\"a\":1,\"a\":[2,{\"a\":3,\"a\":4}]},\"b\":0,\"a\":5}"),
            "MAP {\"a\":5,\"b\":0}");
  // Here each level settles its own repeats: the innermost "a" goes from 3 to 4, and the middle
  // one from 1 to the array that holds that map.
  EXPECT_EQ(decode_and_encode("[{\"a\":1,\"a\":[2,{\"a\":3,\"a\":4}]}]"), "ARRAY [{\"a\":[2,{\"a\":4}]}]");

  Value decoded;
  ASSERT_TRUE(yl_json_decode_value("[{\"a\":1,\"b\":[1,2],\"c\":3},[]]", decoded.out(), nullptr));
  const YLValue* small_map = yl_array_at(decoded.get(), 0);
  // Capacity is invisible through encoding, so the bodies are inspected directly. Each must equal
  // the element count: three entries in the map, two elements in its "b", two in the outer array
  // and none in the empty one.
  EXPECT_EQ(yl_value_detail::map_body(small_map)->capacity, 3u);
  EXPECT_EQ(yl_value_detail::array_body(&yl_map_entry_at(small_map, 1)->value)->capacity, 2u);
  EXPECT_EQ(yl_value_detail::array_body(decoded.get())->capacity, 2u);
  EXPECT_EQ(yl_value_detail::array_body(yl_array_at(decoded.get(), 1))->capacity, 0u);
}

// A suite name of its own, because GoogleTest does not allow TEST and TEST_F under the same name
// and the other decoding tests use plain TEST.
class JsonDecodeFailure : public fixture::EnteredRuntime {};

// A text that fails part-way leaves nothing it read alive, wherever the containers stood.
TEST_F(JsonDecodeFailure, ReleasesEverythingReadSoFar) {
  // The first text ends where a value is due, with a finished array and a half-read map behind it.
  // The second has a replaced value ("x" by "y") and stops inside an array of ten elements. The
  // third meets a stray x after ten elements, the last of them a map.
  const char* texts[] = {
      "[[1,\"a\"],{\"a\":[\"b\"],\"b\":",
      "{\"a\":\"x\",\"a\":\"y\",\"c\":[1,2,3,4,5,6,7,8,9,\"z\"",
      "[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\",{\"k\":\"v\"} x",
  };
  for (const char* text : texts) {
    // The baseline is taken anew for each text, so a leak in one is not counted against the next.
    const uint64_t before = live_values();
    Value value;
    char* error = nullptr;
    EXPECT_FALSE(yl_json_decode_value(text, value.out(), &error)) << text;
    std::free(error);
    EXPECT_EQ(live_values(), before) << text;
  }
}

// Offsets count bytes from zero. Structural errors point at the byte that does not fit, so "[1,]"
// reports 3. Number errors point at the start of the number, wherever in it the fault lies: "[2E]"
// reports 1 and "[0, -1e309]" reports 4. Literals match whole or not at all: "nul" fails at 0,
// while "nulls" is a good null with trailing content at 4.
TEST(JsonDecode, ErrorsCarryTheirByteOffsets) {
  const std::vector<DecodeCase> cases = {
      {"", "!JSON error at byte 0: expected a JSON value"},
      {"   ", "!JSON error at byte 3: expected a JSON value"},
      {"[1,]", "!JSON error at byte 3: expected a JSON value"},
      {"{\"a\":1,}", "!JSON error at byte 7: expected string key in object"},
      {"{1:2}", "!JSON error at byte 1: expected string key in object"},
      {"{\"a\" 1}", "!JSON error at byte 5: expected ':' after object key"},
      {"{\"a\":1 \"b\":2}", "!JSON error at byte 7: expected ',' or '}' in object"},
      {"[1 2]", "!JSON error at byte 3: expected ',' or ']' in array"},
      {"[truex]", "!JSON error at byte 5: expected ',' or ']' in array"},
      {"nulls", "!JSON error at byte 4: unexpected trailing content"},
      {"[] []", "!JSON error at byte 3: unexpected trailing content"},
      {"nul", "!JSON error at byte 0: expected a JSON value"},
      {"True", "!JSON error at byte 0: expected a JSON value"},
      {"01", "!JSON error at byte 0: leading zero in number"},
      {"[-012]", "!JSON error at byte 1: leading zero in number"},
      {"-00", "!JSON error at byte 0: leading zero in number"},
      {"+1", "!JSON error at byte 0: expected a JSON value"},
      {".5", "!JSON error at byte 0: expected a JSON value"},
      {"1.", "!JSON error at byte 0: expected digit after decimal point"},
      {"[ 1.e5]", "!JSON error at byte 2: expected digit after decimal point"},
      {"1e+", "!JSON error at byte 0: expected exponent digits"},
      {"[2E]", "!JSON error at byte 1: expected exponent digits"},
      {"1e400", "!JSON error at byte 0: number is outside the supported range"},
      {"1e-400", "!JSON error at byte 0: number is outside the supported range"},
      {"[0, -1e309]", "!JSON error at byte 4: number is outside the supported range"},
      {"4e-320", "!JSON error at byte 0: number is outside the supported range"},
      {"\"abc", "!JSON error at byte 4: unterminated string"},
      {"[\"a\x01\"]", "!JSON error at byte 4: unescaped control character in string"},
      {"\"\t\"", "!JSON error at byte 2: unescaped control character in string"},
      {"\"\\", "!JSON error at byte 2: unterminated escape sequence"},
      {"\"\\x\"", "!JSON error at byte 3: invalid escape sequence '\\x'"},
      {"\"\\'\"", "!JSON error at byte 3: invalid escape sequence '\\''"},
      {"\"\\u12G4\"", "!JSON error at byte 5: invalid Unicode escape"},
      {"\"\\u12\"", "!JSON error at byte 5: invalid Unicode escape"},
      {"\"\\uDE00\"", "!JSON error at byte 7: unexpected low surrogate"},
      {"\"\\uD83Dx\"", "!JSON error at byte 7: high surrogate is not followed by a low surrogate"},
      {"\"\\uD83D\"", "!JSON error at byte 7: high surrogate is not followed by a low surrogate"},
      {"\"\\uD83D\\n\"", "!JSON error at byte 7: high surrogate is not followed by a low surrogate"},
      {"\"\\uD83D\\u0041\"", "!JSON error at byte 13: invalid low surrogate"},
      {"\"\\uD83D\\uD83D\"", "!JSON error at byte 13: invalid low surrogate"},
      {"\"\\uD83D\\uDE0\"", "!JSON error at byte 12: invalid low surrogate"},
      {"{\"a\":[1,{\"b\":\"\\q\"}]}", "!JSON error at byte 16: invalid escape sequence '\\q'"},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(decode_and_encode(c.text), c.expected) << c.text;
}

// A pair combines as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00). For D83D DE00 that is
// 0x10000 + 0xF400 + 0x200 = U+1F600, or F0 9F 98 80 in UTF-8. The next two rows are the lowest
// and highest pairs, U+10000 and U+10FFFF.
TEST(JsonDecode, SurrogatePairsBecomeFourByteUtf8) {
  // The expected text before "b" is split in two literals because b is a hex digit and would
  // otherwise be read as part of \x9E. The last row sits on the edges of the UTF-8 lengths: FFFF
  // and 0800 take three bytes, 07FF and 0080 two, 007F one.
  const std::vector<DecodeCase> cases = {
      {"\"\\uD83D\\uDE00\"", "STRING \"\xF0\x9F\x98\x80\""},
      {"\"\\ud800\\udc00\"", "STRING \"\xF0\x90\x80\x80\""},
      {"\"\\uDBFF\\uDFFF\"", "STRING \"\xF4\x8F\xBF\xBF\""},
      {"\"a\\uD834\\uDD1Eb\"",
       "STRING \"a\xF0\x9D\x84\x9E"
       "b\""},
      {"\"\\uFFFF\\u0800\\u07FF\\u0080\\u007F\"", "STRING \"\xEF\xBF\xBF\xE0\xA0\x80\xDF\xBF\xC2\x80\x7F\""},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(decode_and_encode(c.text), c.expected) << c.text;
}

TEST(JsonDecode, EscapedZeroBytesStayInsideStrings) {
  Value value;
  // The escape is six ordinary characters in the input, so it does not end the text as a raw zero
  // byte would.
  ASSERT_TRUE(yl_json_decode_value("\"a\\u0000b\"", value.out(), nullptr));
  ASSERT_EQ(yl_value_string_length(value.get()), 3u);
  // Both strings are built with an explicit length; a C string comparison would stop after the a.
  EXPECT_EQ(std::string(yl_value_string_data(value.get()), 3), std::string("a\0b", 3));
}

TEST(JsonDecode, MinusWithoutDigitFailsWithoutMessage) {
  for (const char* text : {"-", "[-]", "{\"a\":-x}", "-Infinity"}) {
    Value value;
    // A pointer that is not null and never valid: the check below passes only if the decoder
    // itself cleared the output.
    char* error = reinterpret_cast<char*>(1);
    EXPECT_FALSE(yl_json_decode_value(text, value.out(), &error)) << text;
    EXPECT_EQ(error, nullptr) << text;
    EXPECT_EQ(value.kind(), YL_VALUE_NULL);
  }
}

TEST(JsonDecode, OutputsAreOptionalAndClearedFirst) {
  // The 7 must be gone after the failed call, which shows that the output is reset and not just
  // left alone.
  YLValue value = yl_value_integer(7);
  char* error = reinterpret_cast<char*>(1);
  // With both outputs null the call only answers whether the text is valid; the suite test at the
  // end uses it this way.
  EXPECT_TRUE(yl_json_decode_value("[1,2]", nullptr, nullptr));
  EXPECT_FALSE(yl_json_decode_value("[1,", nullptr, nullptr));
  EXPECT_FALSE(yl_json_decode_value("[1,", &value, &error));
  EXPECT_EQ(value.kind, YL_VALUE_NULL);
  EXPECT_EQ(take(error), "JSON error at byte 3: expected a JSON value");
  // A null text counts as an empty one. At this point error still holds the pointer that take()
  // freed, so the decoder must overwrite it without looking at it.
  EXPECT_FALSE(yl_json_decode_value(nullptr, &value, &error));
  EXPECT_EQ(take(error), "JSON error at byte 0: expected a JSON value");
}

TEST(JsonDecode, OffsetsFarIntoTheText) {
  // The quote is byte 0, the letters fill 1 to 100000, the backslash is 100001 and the z 100002;
  // the error lies one past the z.
  const std::string text = "\"" + std::string(100000, 'a') + "\\z\"";
  EXPECT_EQ(decode_and_encode(text), "!JSON error at byte 100003: invalid escape sequence '\\z'");
}

// ---- Nesting limit, both ways -------------------------------------------------------------------------

TEST(JsonNesting, DecodingRefusesThe129thBracket) {
  // Only the start is compared: a failure would begin with "!", so the prefix is enough to show
  // that 128 levels decode.
  EXPECT_EQ(decode_and_encode(std::string(128, '[') + std::string(128, ']')).substr(0, 8), "ARRAY [[");
  // Offsets start at zero, so the 129th bracket is byte 128.
  EXPECT_EQ(decode_and_encode(std::string(129, '[') + std::string(129, ']')),
            "!JSON error at byte 128: nesting exceeds 128 levels");
  std::string objects;
  // Each opening is five bytes long, so the 129th brace, added below, stands at 128 * 5 = 640.
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  EXPECT_EQ(decode_and_encode(objects + "1" + std::string(128, '}')).substr(0, 5), "MAP {");
  EXPECT_EQ(decode_and_encode(objects + "{}" + std::string(128, '}')),
            "!JSON error at byte 640: nesting exceeds 128 levels");
  // Brackets that are closed again do not count.
  std::string siblings = "[";
  // The outer array plus 127 inner ones reach exactly 128 levels, 300 times over. A depth count
  // that did not fall on closing would fail at the second sibling.
  for (int i = 0; i < 300; ++i) siblings += std::string(127, '[') + std::string(127, ']') + ",";
  // The final 1 follows the last comma, which would otherwise be refused.
  siblings += "1]";
  EXPECT_EQ(decode_and_encode(siblings).substr(0, 6), "ARRAY ");
  // Deep input far past the limit fails at the limit, never on the native stack.
  EXPECT_EQ(decode_and_encode(std::string(1000000, '[')),
            "!JSON error at byte 128: nesting exceeds 128 levels");
}

TEST(JsonNesting, EncodingRefusesAValueInside129Containers) {
  // The encoder's limit concerns values inside containers, not the containers alone: 129 arrays
  // pass when the innermost is empty, though the decoder refuses the same text. The 130th array is
  // itself a value inside 129, and so is the integer in the third case; with 128 arrays around it
  // the integer is accepted.
  Value empty129(nested_arrays(129, yl_value_null()));
  EXPECT_EQ(encode(empty129.get()), std::string(129, '[') + std::string(129, ']'));
  Value empty130(nested_arrays(130, yl_value_null()));
  EXPECT_EQ(encode(empty130.get()), "!JSON nesting exceeds 128 levels");
  Value holding(nested_arrays(129, yl_value_integer(1)));
  EXPECT_EQ(encode(holding.get()), "!JSON nesting exceeds 128 levels");
  Value holding128(nested_arrays(128, yl_value_integer(1)));
  EXPECT_EQ(encode(holding128.get()), std::string(128, '[') + "1" + std::string(128, ']'));
  // A map that contains itself is refused by the same limit.
  Value map(yl_value_map());
  ASSERT_TRUE(yl_map_set(map.get(), yl_value_string("self"), yl_value_copy(*map.get())));
  EXPECT_EQ(encode(map.get()), "!JSON nesting exceeds 128 levels");
  // The entry must be removed again before the test ends: the map holds a reference to itself, so
  // releasing the outer one alone would never bring its count to zero.
  Value key(yl_value_string("self"));
  YLValue detached = yl_value_null();
  // The removed value moves to detached, which then owns that reference and has to release it.
  ASSERT_TRUE(yl_map_remove(map.get(), key.get(), &detached));
  yl_value_release(&detached);
}

// ---- Encoding ---------------------------------------------------------------------------------------

TEST(JsonEncode, ScalarsAndTexts) {
  struct EncodeCase {
    // A plain reference without an owner; the loop below passes it to a Value, which releases it.
    YLValue value;
    std::string expected;
  };
  bool ok = false;
  const std::vector<EncodeCase> cases = {
      {yl_value_null(), "null"},
      {yl_value_logical(true), "true"},
      {yl_value_logical(false), "false"},
      {yl_value_integer(INT64_MIN), "-9223372036854775808"},
      {yl_value_integer(INT64_MAX), "9223372036854775807"},
      {yl_value_number(0.1), "0.10000000000000001"},
      {yl_value_number(2.0), "2"},
      {yl_value_number(-0.0), "0"},
      {yl_value_number(1e300), "1.0000000000000001e+300"},
      {yl_value_number(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {yl_value_number(5e-324), "4.9406564584124654e-324"},
      {yl_value_number(std::nan("")), "!JSON cannot encode NaN or Infinity"},
      {yl_value_number(-std::numeric_limits<double>::infinity()), "!JSON cannot encode NaN or Infinity"},
      {yl_value_decimal("-12.50", &ok), "-12.5"},
      {yl_value_decimal("0.005", &ok), "0.005"},
      {yl_value_string_n("A\0\x7F", 3), std::string("\"A\\u0000\x7F\"")},
      {yl_value_string("\x01\x1F\b\t\n\f\r\"\\/ \xC3\xA9\xFF"),
       "\"\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\/ \xC3\xA9\xFF\""},
      {yl_value_date("2024-01-02"), "\"2024-01-02\""},
      {yl_value_datetime("2024-01-02T03:04:05"), "\"2024-01-02T03:04:05\""},
      {yl_value_string(""), "\"\""},
  };
  for (const EncodeCase& c : cases) {
    // Takes over the reference from the case, so every value is released once; cases must not be
    // walked a second time.
    Value value(c.value);
    EXPECT_EQ(encode(value.get()), c.expected);
  }
  // A null pointer is written like a null value.
  EXPECT_EQ(encode(nullptr), "null");
  // Forty-one bytes with an escape in the middle: the run before it and after it are copied whole.
  Value text(yl_value_string("aaaaaaaaaaaaaaaaaaaa\"bbbbbbbbbbbbbbbbbbbb"));
  EXPECT_EQ(encode(text.get()), "\"aaaaaaaaaaaaaaaaaaaa\\\"bbbbbbbbbbbbbbbbbbbb\"");
  const std::string ten_bytes = encode(Value(yl_value_string_n("A\0\x7F", 3)).get());
  EXPECT_EQ(ten_bytes.size(), 10u);
}

TEST(JsonEncode, ContainersInOrderWithoutWhiteSpace) {
  Value map(yl_value_map());
  yl_map_set(map.get(), yl_value_string("z"), yl_value_integer(1));
  YLValue list = yl_value_array();
  yl_array_append(&list, yl_value_logical(true));
  yl_array_append(&list, yl_value_null());
  yl_array_append(&list, yl_value_map());
  // The map takes over the list, so the list is not released here.
  yl_map_set(map.get(), yl_value_string("a b"), list);
  // Setting "z" again changes the value but not the position: it still comes before "a b".
  yl_map_set(map.get(), yl_value_string("z"), yl_value_string("again"));
  EXPECT_EQ(encode(map.get()), "{\"z\":\"again\",\"a b\":[true,null,{}]}");
}

TEST(JsonEncode, RefusedKindsAndKeys) {
  const YLSourceLocation location{nullptr, 0, 1, 1};
  struct RefusedCase {
    YLValue value;
    const char* message;
  };
  // The first key is valid, so the encoder is already inside the object when it meets the date. A
  // DATE is fine as a value, where it is written as a string, but not as a key.
  YLValue date_key = yl_value_map();
  yl_map_set(&date_key, yl_value_string("first"), yl_value_integer(1));
  yl_map_set(&date_key, yl_value_date("2024-01-02"), yl_value_integer(2));
  YLValue integer_key = yl_value_map();
  yl_map_set(&integer_key, yl_value_integer(1), yl_value_integer(2));
  YLValue holds_codeblock = yl_value_map();
  yl_map_set(&holds_codeblock, yl_value_string("f"), yl_value_codeblock(nullptr, nullptr, nullptr, 0));
  // Both elements are refused for different reasons; the message must be that of the first in
  // order, and the infinity must not be reported.
  YLValue first_error_wins = yl_value_array();
  yl_array_append(&first_error_wins, yl_value_object(nullptr));
  yl_array_append(&first_error_wins, yl_value_number(INFINITY));
  const std::vector<RefusedCase> cases = {
      {yl_value_codeblock(nullptr, nullptr, nullptr, 0), "JSON cannot encode CODEBLOCK values"},
      {yl_value_object(nullptr), "JSON cannot encode OBJECT values"},
      {yl_value_error("E1", "boom", location), "JSON cannot encode ERROR values"},
      {date_key, "JSON object keys must be STRING values"},
      {integer_key, "JSON object keys must be STRING values"},
      {holds_codeblock, "JSON cannot encode CODEBLOCK values"},
      {first_error_wins, "JSON cannot encode OBJECT values"},
  };
  for (const RefusedCase& c : cases) {
    // Takes over the case's reference and with it everything the container holds.
    Value value(c.value);
    EXPECT_EQ(encode(value.get()), std::string("!") + c.message);
  }
  // Kinds without a JSON form: the encoder reads only the kind, never the body.
  YLValue resource{};
  resource.kind = YL_VALUE_NATIVE_RESOURCE;
  EXPECT_EQ(encode(&resource), "!JSON cannot encode value kind NATIVE_RESOURCE");
  YLValue unknown{};
  // A number that names no kind; the message must still be formed, with <INVALID> in place of the
  // name.
  unknown.kind = 14;
  EXPECT_EQ(encode(&unknown), "!JSON cannot encode value kind <INVALID>");
  // Without out_error the failure is silent; without out_text a success is only reported.
  EXPECT_FALSE(yl_json_encode_value(&unknown, nullptr, nullptr));
  Value fine(yl_value_integer(3));
  EXPECT_TRUE(yl_json_encode_value(fine.get(), nullptr, nullptr));
}

TEST(JsonEncode, RoundTripKeepsEqualValues) {
  // The sample mixes nesting, raw UTF-8, escaped control characters and both 64-bit limits. It
  // avoids numbers like 2.0, which would be written as 2 and come back as INTEGER.
  const std::string text =
      "{\"name\":\"caf\xC3\xA9\",\"n\":[1,-2,3.5,1e+100,true,false,null,\"\\u0000\\u001f\"],"
      "\"nested\":{\"a\":{\"b\":{\"c\":[[],{}]}}},\"big\":9223372036854775807,\"neg\":-9223372036854775808}";
  Value first;
  ASSERT_TRUE(yl_json_decode_value(text.c_str(), first.out(), nullptr));
  const std::string encoded = encode(first.get());
  Value second;
  ASSERT_TRUE(yl_json_decode_value(encoded.c_str(), second.out(), nullptr));
  EXPECT_TRUE(yl_value_equal(first.get(), second.get()));
  // Encoding the second value must give the same bytes, so the output is stable after one pass.
  EXPECT_EQ(encode(second.get()), encoded);
}

// ---- JSONTestSuite ----------------------------------------------------------------------------------

// Cases whose outcome under this codec's rules differs from the suite's verdict, with the reason.
const std::map<std::string, std::string> kSpecifiedDifferences = {
    // White space between tokens includes vertical tab and form feed.
    {"n_structure_whitespace_formfeed.json", "form feed is white space between tokens"},
    // The text is NUL-terminated: the zero byte after 123 ends the input.
    {"n_multidigit_number_then_00.json", "a zero byte ends the input"},
};
// The corpus carries its invalid UTF-8 bytes as U+FFFD, so its n_ cases with invalid UTF-8 fail here
// for their other faults; raw bytes from 0x80 up are copied unchecked (see the i_string cases below).

// Verdicts for the implementation-defined "i_" cases: true when this codec accepts the case.
const std::map<std::string, bool> kImplementationVerdicts = {
    {"i_number_double_huge_neg_exp.json", false},  // underflow is refused
    {"i_number_huge_exp.json", false},             // overflow is refused
    {"i_number_neg_int_huge_exp.json", false},
    {"i_number_pos_double_huge_exp.json", false},
    {"i_number_real_neg_overflow.json", false},
    {"i_number_real_pos_overflow.json", false},
    {"i_number_real_underflow.json", false},
    {"i_number_too_big_neg_int.json", true},  // too big for INTEGER: a NUMBER
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    {"i_object_key_lone_2nd_surrogate.json", false},  // lone surrogates are refused
    {"i_string_1st_surrogate_but_2nd_missing.json", false},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
    {"i_string_incomplete_surrogate_and_escape_valid.json", false},
    {"i_string_incomplete_surrogate_pair.json", false},
    {"i_string_incomplete_surrogates_escape_valid.json", false},
    {"i_string_inverted_surrogates_U+1D11E.json", false},
    {"i_string_lone_second_surrogate.json", false},
    {"i_string_invalid_lonely_surrogate.json", false},
    {"i_string_invalid_surrogate.json", false},
    {"i_string_UTF-8_invalid_sequence.json", true},  // bytes from 0x80 up are not validated
    {"i_string_UTF8_surrogate_U+D800.json", true},
    {"i_string_invalid_utf-8.json", true},
    {"i_string_iso_latin_1.json", true},
    {"i_string_lone_utf8_continuation_byte.json", true},
    {"i_string_not_in_unicode_range.json", true},
    {"i_string_overlong_sequence_2_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes_null.json", true},
    {"i_string_truncated-utf-8.json", true},
    {"i_string_UTF-16LE_with_BOM.json", false},  // not UTF-8: the BOM is no JSON value
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
    {"i_structure_500_nested_arrays.json", false},  // deeper than 128 levels
};

struct SuiteCase {
  std::string name;
  std::string input;
};

// Reads the corpus with the codec under test, so a decoder that cannot handle the file shows up
// here first. If the file is missing, the content is empty, no bracket is found and the list comes
// back empty; the count check in the test then fails.
std::vector<SuiteCase> load_suite() {
  std::ifstream file(std::string(QARVI_SOURCE_DIR) + "/tests/runtime/data/json-test-suite/parsing.js");
  std::stringstream content;
  content << file.rdbuf();
  const std::string module = content.str();
  // The module is "export default" followed by a JSON array of {name, input} records.
  const size_t start = module.find('[');
  std::vector<SuiteCase> cases;
  if (start == std::string::npos) return cases;
  Value list;
  char* error = nullptr;
  // Decoding runs from the bracket to the end of the file, so only white space may follow the
  // array; anything else would be refused as trailing content.
  if (!yl_json_decode_value(module.c_str() + start, list.out(), &error)) {
    ADD_FAILURE() << "corpus does not decode: " << take(error);
    return cases;
  }
  // Made once for all lookups and released by hand after the loop; an early return added in
  // between would leak both.
  YLValue name_key = yl_value_string("name");
  YLValue input_key = yl_value_string("input");
  for (size_t i = 0; i < yl_array_count(list.get()); ++i) {
    const YLValue* record = yl_array_at(list.get(), i);
    const YLValue* name = yl_map_get(record, &name_key);
    const YLValue* input = yl_map_get(record, &input_key);
    // An incomplete record is skipped here without a message, but it lowers the count that the
    // test checks.
    if (name == nullptr || input == nullptr) continue;
    // The input is copied with its length because corpus cases may contain zero bytes. The copies
    // also outlive the list, which is released on return.
    cases.push_back({yl_value_string_data(name),
                     std::string(yl_value_string_data(input), yl_value_string_length(input))});
  }
  yl_value_release(&name_key);
  yl_value_release(&input_key);
  return cases;
}

TEST(JsonTestSuite, EveryCaseHasItsVerdict) {
  const std::vector<SuiteCase> cases = load_suite();
  // An assertion and not an expectation: with a missing or shortened corpus the loop would pass
  // while checking little or nothing.
  ASSERT_EQ(cases.size(), 318u);
  // Collects the names met, so that the loops at the end can find table entries that match no
  // case.
  std::set<std::string> seen;
  for (const SuiteCase& c : cases) {
    seen.insert(c.name);
    // The codec reads NUL-terminated text: a zero byte ends the input.
    const bool accepted = yl_json_decode_value(c.input.c_str(), nullptr, nullptr);
    // The suite marks its verdict in the first letter: y must parse, n must fail, and i is left to
    // the implementation.
    switch (c.name[0]) {
      case 'y':
        EXPECT_TRUE(accepted) << c.name << " must parse";
        break;
      case 'n':
        // Works in both directions: an n_ case that is not listed must fail, and a listed one must
        // be accepted, so an entry that no longer applies is noticed.
        EXPECT_EQ(accepted, kSpecifiedDifferences.count(c.name) != 0)
            << c.name << (accepted ? " must fail" : " is listed as accepted but fails");
        break;
      default: {
        const auto verdict = kImplementationVerdicts.find(c.name);
        // Must stop the test here, since the next line reads through the iterator.
        ASSERT_NE(verdict, kImplementationVerdicts.end()) << c.name << " has no recorded verdict";
        EXPECT_EQ(accepted, verdict->second) << c.name;
      }
    }
  }
  // A misspelt or outdated name in either table would otherwise go unnoticed, as nothing would
  // ever look it up.
  for (const auto& [name, reason] : kSpecifiedDifferences) EXPECT_EQ(seen.count(name), 1u) << name;
  for (const auto& [name, verdict] : kImplementationVerdicts) EXPECT_EQ(seen.count(name), 1u) << name;
}

}  // namespace
