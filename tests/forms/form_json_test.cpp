// The strict JSON reader of form sources, through cases in the manner of JSONTestSuite written from the
// RFC 8259 grammar: y_ documents it must accept, n_ documents it must refuse with the right message and
// position, and i_ documents whose outcome RFC 8259 leaves to the reader, with the outcome this one has.
#include "forms/form_json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Owns the outcome of one parse. The root stays null after a refusal and the destructor still runs
// both frees. Since parse overwrites the root without freeing it, each parse needs a Tree of its
// own.
struct Tree {
  ~Tree() {
    ylf_json_free(root);
    yl_form_error_free(&error);
  }
  YLFJsonValue* root = nullptr;
  YLFormError error{};
};

// As a default argument of parse this runs anew for each call, so a test that tightens its own
// copy does not affect the others.
YLFormLimits default_limits() {
  YLFormLimits limits;
  yl_form_limits_init(&limits);
  return limits;
}

// The text goes in as pointer and length, so a NUL byte inside it reaches the reader instead of
// ending the document. Without an origin, messages start with <memory>.
void parse(Tree* tree, const std::string& text, const YLFormLimits& limits = default_limits(),
           const char* origin = nullptr) {
  yl_form_error_init(&tree->error);
  tree->root = ylf_json_parse(origin, text.data(), text.size(), &limits, &tree->error);
}

TEST(FormJson, AcceptsWhatTheGrammarAllows) {
  // Each entry is a case name, a colon and the document. Only the first colon splits, so names
  // must not contain one while documents may.
  const char* accepted[] = {
      "y_array_empty:[]",
      "y_object_empty:{}",
      "y_array_nested:[[],[[]]]",
      "y_structure_whitespace: \t\r\n[1]\n ",
      "y_number_zero:0",
      "y_number_negative:-123",
      "y_number_fraction:1.5",
      "y_number_exponent:1e5",
      "y_number_exponent_sign:1E+5",
      "y_number_negative_exponent:-0.0e-0",
      "y_array_numbers:[1,2,3]",
      "y_object_members:{\"a\":[],\"b\":{},\"c\":null}",
      "y_string_empty:\"\"",
      "y_string_escapes:\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "y_string_unicode_escape:\"\\u00e9\\u20AC\"",
      "y_string_utf8:\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      "y_literals:[true,false,null]",
      "y_object_keys_differ_in_case:{\"ID\":1,\"id\":2}",
      "y_object_spaces: { \"a\" : 1 , \"b\" : [ 2 , 3 ] } ",
      "y_string_tab_escaped:\"a\\tb\"",
  };
  for (const char* entry : accepted) {
    std::string text(entry);
    std::string name = text.substr(0, text.find(':'));
    Tree tree;
    // For "y_number_zero:0" the name has 13 characters, so the document starts at index 14 and is
    // "0".
    parse(&tree, text.substr(name.size() + 1));
    EXPECT_NE(tree.root, nullptr) << name << ": " << (tree.error.message ? tree.error.message : "");
    // A successful parse must also leave the status as the initialisation set it.
    EXPECT_EQ(tree.error.status, YL_FORM_OK) << name;
  }
}

TEST(FormJson, RefusesEverythingElseAtItsPosition) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
    // Offsets count bytes from 0. A missing or unexpected token is reported where it was expected,
    // a bad literal at its first letter. Some errors are only known once a piece has been read: in
    // {"id":1,"id":2} the second key fills bytes 8 to 11 and the duplicate is reported at 12, and
    // 1e400 is refused at 5, behind its last digit.
    uint64_t offset;
    uint32_t line = 1;
    uint32_t column = 0;  // 0: offset + 1 on line 1
  } cases[] = {
      {"n_structure_no_data", "", "expected a JSON value", 0},
      {"n_structure_whitespace_only", " \n ", "expected a JSON value", 3, 2, 2},
      {"n_array_extra_comma", "[1,]", "expected a JSON value", 3},
      {"n_array_leading_comma", "[,1]", "expected a JSON value", 1},
      {"n_array_missing_comma", "[1 2]", "expected ',' or ']' in JSON array", 3},
      {"n_array_unclosed", "[1", "expected ',' or ']' in JSON array", 2},
      {"n_array_open_only", "[", "expected a JSON value", 1},
      {"n_array_trailing_comma_string", "[\"a\",]", "expected a JSON value", 5},
      {"n_object_open_only", "{", "expected quoted property name in JSON object", 1},
      {"n_object_trailing_comma", "{\"a\":1,}", "expected quoted property name in JSON object", 7},
      {"n_object_missing_colon", "{\"a\" 1}", "expected ':' after JSON object key", 5},
      {"n_object_missing_comma", "{\"a\":1 \"b\":2}", "expected ',' or '}' in JSON object", 7},
      {"n_object_single_quote", "{'a':1}", "expected quoted property name in JSON object", 1},
      {"n_object_unquoted_key", "{a:1}", "expected quoted property name in JSON object", 1},
      {"n_object_missing_value", "{\"a\":}", "expected a JSON value", 5},
      {"n_object_duplicate_key", "{\"id\":1,\"id\":2}", "duplicate JSON object key 'id'", 12},
      {"n_structure_trailing_bracket", "{\"a\":1}}", "trailing data after JSON document", 7},
      {"n_structure_array_then_garbage", "[1]x", "trailing data after JSON document", 3},
      {"n_structure_two_values", "1 2", "trailing data after JSON document", 2},
      {"n_number_leading_zero", "[01]", "leading zero in JSON number", 2},
      {"n_number_minus_alone", "-", "truncated JSON number", 1},
      {"n_number_minus_letter", "-a", "invalid JSON number", 1},
      {"n_number_minus_in_array", "[-]", "invalid JSON number", 2},
      {"n_number_dot_end", "1.", "missing fractional digits in JSON number", 2},
      {"n_number_dot_exponent", "1.e1", "missing fractional digits in JSON number", 2},
      {"n_number_exponent_end", "1e", "missing exponent digits in JSON number", 2},
      {"n_number_exponent_sign_end", "1e+", "missing exponent digits in JSON number", 3},
      {"n_number_plus", "+1", "expected a JSON value", 0},
      {"n_number_leading_dot", ".5", "expected a JSON value", 0},
      {"n_number_hex", "0x10", "trailing data after JSON document", 1},
      {"n_number_huge_exponent", "1e400", "JSON number is outside the supported range", 5},
      {"n_number_negative_huge", "[-1e400]", "JSON number is outside the supported range", 7},
      {"n_number_infinity", "[Infinity]", "expected a JSON value", 1},
      {"n_number_nan", "[NaN]", "expected a JSON value", 1},
      {"n_incomplete_true", "tru", "expected a JSON value", 0},
      {"n_capitalized_true", "True", "expected a JSON value", 0},
      {"n_incomplete_null", "[nul]", "expected a JSON value", 1},
      {"n_string_unterminated", "\"abc", "unterminated JSON string", 4},
      {"n_string_raw_tab", "\"a\tb\"", "unescaped control byte in JSON string", 2},
      {"n_string_raw_newline", "\"a\nb\"", "unescaped control byte in JSON string", 2},
      {"n_string_unknown_escape", "\"\\x\"", "unknown JSON escape sequence", 2},
      {"n_string_backslash_at_end", "\"\\", "truncated JSON escape sequence", 2},
      {"n_string_short_unicode", "\"\\u12\"", "invalid Unicode escape in JSON string", 3},
      {"n_string_bad_hex", "\"\\u12G4\"", "invalid Unicode escape in JSON string", 3},
      {"n_string_lone_low_surrogate", "\"\\uDE00\"", "unexpected low surrogate in JSON string", 7},
      {"n_string_high_surrogate_then_letter", "\"\\uD83Da\"",
       "high surrogate is not followed by a low surrogate", 7},
      {"n_string_high_surrogate_then_escape", "\"\\uD83D\\n\"",
       "high surrogate is not followed by a low surrogate", 7},
      {"n_string_high_surrogate_then_letter_escape", "\"\\uD83D\\u0041\"",
       "invalid low surrogate in JSON string", 13},
      {"n_string_high_surrogate_bad_hex", "\"\\uD83D\\uZZZZ\"", "invalid Unicode escape in JSON string", 9},
      {"n_structure_byte_order_mark", "\xEF\xBB\xBF{}", "expected a JSON value", 0},
      {"n_structure_single_quote_string", "['a']", "expected a JSON value", 1},
      {"n_structure_comment", "[1 /* c */]", "expected ',' or ']' in JSON array", 3},
      {"n_multiline_position", "{\n  \"a\": tru\n}", "expected a JSON value", 9, 2, 8},
  };
  // The rows contain no NUL bytes, since each text is built from a plain literal; raw NUL input is
  // tested with the UTF-8 errors.
  for (const Case& c : cases) {
    Tree tree;
    parse(&tree, c.text);
    EXPECT_EQ(tree.root, nullptr) << c.name;
    EXPECT_EQ(tree.error.status, YL_FORM_JSON_ERROR) << c.name;
    EXPECT_STREQ(tree.error.code, "YLF7003") << c.name;
    // The message always carries the origin in front, so the table holds only the part after it.
    EXPECT_EQ(tree.error.message, std::string("<memory>: ") + c.message) << c.name;
    EXPECT_EQ(tree.error.byte_offset, c.offset) << c.name;
    EXPECT_EQ(tree.error.line, c.line) << c.name;
    EXPECT_EQ(tree.error.column, c.column != 0 ? c.column : c.offset + 1) << c.name;
  }
}

// Two of these outcomes are easy to change by accident: a number too small for a double is refused
// instead of becoming zero, and an integer too long for 64 bits is accepted.
TEST(FormJson, ImplementationDefinedCasesHaveOneOutcome) {
  struct Case {
    const char* name;
    const char* text;
    const char* refusal;  // NULL when accepted
  } cases[] = {
      {"i_number_underflow", "1e-400", "JSON number is outside the supported range"},
      {"i_number_very_long_integer", "123456789012345678901234567890", nullptr},
      {"i_number_negative_zero_fraction", "-0.0", nullptr},
      {"i_string_escaped_nul", "\"a\\u0000b\"", nullptr},
      {"i_object_same_key_other_case", "{\"a\":1,\"A\":2}", nullptr},
  };
  for (const Case& c : cases) {
    Tree tree;
    parse(&tree, c.text);
    // An accepted row only has to give a tree; the kinds and decoded values are checked by the
    // tests below.
    if (c.refusal == nullptr) {
      EXPECT_NE(tree.root, nullptr) << c.name;
    } else {
      EXPECT_EQ(tree.root, nullptr) << c.name;
      EXPECT_EQ(tree.error.message, std::string("<memory>: ") + c.refusal) << c.name;
    }
  }
}

// A number without fraction or exponent that fits int64_t becomes an integer, and the rest become
// doubles. So 9223372036854775807 stays an integer, one more turns into the double
// 9223372036854775808.0, and 1.0 and 1E2 are doubles although their values are whole.
TEST(FormJson, NumbersBecomeIntegersOrDoubles) {
  struct Case {
    const char* text;
    YLFJsonKind kind;
    int64_t integer;
    double number;
  } cases[] = {
      {"9223372036854775807", YLF_JSON_INTEGER, INT64_MAX, 0},
      {"-9223372036854775808", YLF_JSON_INTEGER, INT64_MIN, 0},
      {"9223372036854775808", YLF_JSON_NUMBER, 0, 9223372036854775808.0},
      {"1.0", YLF_JSON_NUMBER, 0, 1.0},
      {"-0", YLF_JSON_INTEGER, 0, 0},
      {"2.5e-3", YLF_JSON_NUMBER, 0, 0.0025},
      {"1E2", YLF_JSON_NUMBER, 0, 100},
  };
  for (const Case& c : cases) {
    Tree tree;
    parse(&tree, c.text);
    ASSERT_NE(tree.root, nullptr) << c.text;
    EXPECT_EQ(tree.root->kind, c.kind) << c.text;
    // Only the field that belongs to the kind is compared; the other one in the row is just 0. The
    // double comparison is exact, so 2.5e-3 must round to the same value as the literal 0.0025.
    if (c.kind == YLF_JSON_INTEGER) {
      EXPECT_EQ(tree.root->integer, c.integer) << c.text;
    } else {
      EXPECT_EQ(tree.root->number, c.number) << c.text;
    }
  }
}

// The first row joins a surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which takes four
// bytes in UTF-8. Decoding the halves separately would give invalid UTF-8.
TEST(FormJson, StringsDecodeEscapesAndSurrogatePairs) {
  struct Case {
    const char* text;
    // A std::string is needed because one decoded value holds a NUL. It is built with the length
    // 3, as the literal alone would stop after the "a".
    std::string decoded;
  } cases[] = {
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u20ac\"", "\xE2\x82\xAC"},
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {"\"\\/\\\"\\\\\"", "/\"\\"},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"\"", ""},
  };
  for (const Case& c : cases) {
    Tree tree;
    parse(&tree, c.text);
    ASSERT_NE(tree.root, nullptr) << c.text;
    EXPECT_EQ(tree.root->kind, YLF_JSON_STRING);
    EXPECT_EQ(tree.root->string, c.decoded) << c.text;
  }
}

TEST(FormJson, NodesAndKeysKnowWhereTheyStand) {
  Tree tree;
  parse(&tree, "{\n \"k\": [ 12 , \"x\", true ],\n \"n\": null}");
  ASSERT_NE(tree.root, nullptr);
  EXPECT_EQ(tree.root->offset, 0u);
  // The member lookup gives the key with its own position, while ylf_json_object_get gives the
  // value directly.
  const YLFJsonMember* k = ylf_json_object_member(tree.root, "k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->offset, 3u);
  EXPECT_EQ(k->line, 2u);
  EXPECT_EQ(k->column, 2u);
  // The value stays owned by the tree, so this pointer is good only while tree lives.
  const YLFJsonValue* array = k->value.get();
  EXPECT_EQ(array->kind, YLF_JSON_ARRAY);
  // The bracket is at offset 8, which is column 8 - 2 + 1 = 7. Arrays and strings are placed at
  // their first character, numbers and literals just behind their last one.
  EXPECT_EQ(array->column, 7u);
  ASSERT_EQ(array->elements.size(), 3u);
  EXPECT_EQ(array->elements[0]->column, 11u);  // just after "12"
  EXPECT_EQ(array->elements[1]->column, 14u);  // at the opening quote
  EXPECT_EQ(array->elements[2]->column, 23u);  // just after "true"
  const YLFJsonValue* null_value = ylf_json_object_get(tree.root, "n");
  // A JSON null is a real node of kind YLF_JSON_NULL. A null pointer means that the key is absent,
  // so the two must not be confused.
  ASSERT_NE(null_value, nullptr);
  EXPECT_EQ(null_value->kind, YLF_JSON_NULL);
  EXPECT_EQ(null_value->line, 3u);
  // Keys are matched with their case, and a lookup in an array or in a null pointer finds nothing
  // instead of failing.
  EXPECT_EQ(ylf_json_object_get(tree.root, "K"), nullptr);
  EXPECT_EQ(ylf_json_object_get(array, "k"), nullptr);
  EXPECT_EQ(ylf_json_object_get(nullptr, "k"), nullptr);
}

TEST(FormJson, LimitsBoundDepthStringsAndNodes) {
  Tree deepest;
  // Exactly 128 open brackets is the deepest nesting the default limits accept. The 129th, at
  // offset 128, is refused in the table below.
  parse(&deepest, std::string(128, '[') + std::string(128, ']'));
  EXPECT_NE(deepest.root, nullptr);

  struct Case {
    const char* name;
    std::string text;
    YLFormLimits limits;
    const char* message;
    uint64_t offset;
  };
  YLFormLimits short_strings = default_limits();
  short_strings.max_string_bytes = 3;
  YLFormLimits few_controls = default_limits();
  few_controls.max_controls = 1;  // (1 + 16) * 64 = 1088 nodes
  // Even with the largest configurable depth the reader stops at 4096 levels, so a caller's limit
  // cannot make the nesting use up the stack.
  YLFormLimits huge_depth = default_limits();
  huge_depth.max_depth = UINT32_MAX;
  // An array of 1088 numbers: 1089 nodes, the last number one too many.
  std::string nodes_1089 = "[0";
  // The loop adds 1087 numbers to the first one. The text is then 2177 bytes long, and the error
  // at size - 1 = 2176 is the closing bracket, just behind the last number.
  for (int i = 1; i < 1088; ++i) nodes_1089 += ",0";
  nodes_1089 += "]";
  Case cases[] = {
      {"129 levels", std::string(129, '[') + std::string(129, ']'), default_limits(),
       "JSON nesting exceeds configured depth limit", 128},
      {"nesting beyond what the stack allows", std::string(100000, '['), huge_depth,
       "JSON nesting exceeds configured depth limit", 4096},
      {"long string", "\"abcd\"", short_strings, "JSON string exceeds configured size limit", 5},
      {"long escaped string", "\"ab\\u00e9\"", short_strings, "JSON string exceeds configured size limit", 9},
      {"node count", nodes_1089, few_controls, "JSON node limit exceeded", nodes_1089.size() - 1},
  };
  for (const Case& c : cases) {
    Tree tree;
    parse(&tree, c.text, c.limits);
    EXPECT_EQ(tree.root, nullptr) << c.name;
    // Limits have a status and code of their own, YLF7010, so a caller can tell an oversized
    // document from a malformed one.
    EXPECT_EQ(tree.error.status, YL_FORM_LIMIT_EXCEEDED) << c.name;
    EXPECT_STREQ(tree.error.code, "YLF7010") << c.name;
    EXPECT_EQ(tree.error.message, std::string("<memory>: ") + c.message) << c.name;
    EXPECT_EQ(tree.error.byte_offset, c.offset) << c.name;
  }
  // Three decoded bytes under a limit of 3 pass, so the limit itself is still allowed.
  Tree exact;
  parse(&exact, "\"abc\"", short_strings);
  EXPECT_NE(exact.root, nullptr);
}

// A null and an empty origin both read as <memory>. The invalid UTF-8 rows cover a byte that never
// occurs in UTF-8, a raw NUL, an overlong form of the slash and an encoded surrogate.
TEST(FormJson, InputErrorsNameTheOrigin) {
  struct Case {
    const char* origin;
    std::string text;
    YLFormStatus status;
    const char* message;
    uint64_t offset;
  } cases[] = {
      {"form.qform", "[\"\xFF\"]", YL_FORM_INVALID_UTF8, "form.qform: invalid UTF-8 input", 2},
      {nullptr, std::string("[\"a\0\"]", 6), YL_FORM_INVALID_UTF8, "<memory>: invalid UTF-8 input", 3},
      {nullptr, "\"\xC0\xAF\"", YL_FORM_INVALID_UTF8, "<memory>: invalid UTF-8 input", 1},
      {nullptr, "\"\xED\xA0\x80\"", YL_FORM_INVALID_UTF8, "<memory>: invalid UTF-8 input", 1},
      {"form.qform", "[", YL_FORM_JSON_ERROR, "form.qform: expected a JSON value", 1},
      {"", "[", YL_FORM_JSON_ERROR, "<memory>: expected a JSON value", 1},
  };
  for (const Case& c : cases) {
    Tree tree;
    parse(&tree, c.text, default_limits(), c.origin);
    EXPECT_EQ(tree.root, nullptr) << c.message;
    EXPECT_EQ(tree.error.status, c.status) << c.message;
    // Bad UTF-8 has its own status but shares the code YLF7003 with the grammar errors, so the
    // code alone does not separate them.
    EXPECT_STREQ(tree.error.code, "YLF7003") << c.message;
    EXPECT_STREQ(tree.error.message, c.message);
    EXPECT_EQ(tree.error.byte_offset, c.offset) << c.message;
    // For bad UTF-8 only the byte offset locates the error. The line and column stay at 1 even for
    // the row whose bad byte is at offset 3.
    if (c.status == YL_FORM_INVALID_UTF8) {
      EXPECT_EQ(tree.error.line, 1u);
      EXPECT_EQ(tree.error.column, 1u);
    }
  }
  // This error is not held by a Tree, so the test frees it itself after using it for both calls.
  YLFormLimits limits = default_limits();
  YLFormError error;
  yl_form_error_init(&error);
  // A null text is refused even with length 0, and so are null limits. These messages carry no
  // origin, as the call fails before there is a document to name.
  EXPECT_EQ(ylf_json_parse(nullptr, nullptr, 0, &limits, &error), nullptr);
  EXPECT_EQ(error.status, YL_FORM_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "invalid JSON parser argument");
  EXPECT_EQ(ylf_json_parse(nullptr, "[]", 2, nullptr, &error), nullptr);
  EXPECT_STREQ(error.message, "invalid JSON parser argument");
  yl_form_error_free(&error);
}

}  // namespace
