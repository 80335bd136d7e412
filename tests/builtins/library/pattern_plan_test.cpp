// Natural-pattern plans: the regular-expression text every predicate, atom, capture and quantifier
// becomes (one table), the errors of malformed plans in their order, the flags of leaves, and the
// evaluation of AND, OR and NOT with the captures each reports.
#include "builtins/library/pattern_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins/support/regex_fixture.h"
#include "runtime/decimal.h"

using namespace qarvi::builtins;

namespace {

using builtins_test::binary_of;
using builtins_test::map_of;
using builtins_test::not_of;
using builtins_test::pattern_of;
using builtins_test::predicate_of;
using builtins_test::quantifier;
using builtins_test::RegexTest;
using builtins_test::text;

// {"op": "PATTERN", "items": [...]} over items of any kind (taken over).
YLValue items_plan(std::initializer_list<YLValue> items) {
  // The items go in unchecked, so the error table can hold atoms that are no maps or lack a
  // quantifier, such as items_plan({integer(1)}).
  YLValue array = yl_value_array();
  for (const YLValue& item : items) EXPECT_TRUE(yl_array_append(&array, item));
  return map_of({{"op", yl_value_string("PATTERN")}, {"items", array}});
}

// All tests share one error record, error_. leaf() clears it before each build, while the tests
// that call the build, evaluation or reader functions directly pass it on as the last call left
// it, so an expectation on error_ has to follow directly after the call it is about.
class PatternPlan : public RegexTest {
 protected:
  // The base fixture is set up first and torn down last, so error_ is initialized and freed while
  // whatever RegexTest provides is in place.
  void SetUp() override {
    RegexTest::SetUp();
    qarvi_regex_error_init(&error_);
  }
  void TearDown() override {
    qarvi_regex_error_free(&error_);
    RegexTest::TearDown();
  }

  // The leaf text of a plan (taken over), or "!" and the code of its failure.
  std::string leaf(YLValue plan, bool validate = false, std::string* flags_out = nullptr,
                   const char* flags = "u") {
    // Freeing and initializing again drops what the previous plan left, so the code, status and
    // message read after this call belong to this plan alone, even when a table runs through
    // dozens of plans.
    qarvi_regex_error_free(&error_);
    qarvi_regex_error_init(&error_);
    std::string generated;
    std::string flags_text;
    const bool ok = qf_build_pattern_leaf(&plan, &generated, &flags_text, context_, flags, validate, &error_);
    // The plan is gone from here on: a caller may pass each value once, and a value needed again
    // must go in as a copy. The generated text lives on because it is held in its own std::string.
    yl_value_release(&plan);
    // The flags are handed out on failure too, with whatever the build had written by then, so a
    // caller should look at them only after a success.
    if (flags_out != nullptr) *flags_out = flags_text;
    // The "!" keeps a failure apart from a leaf text. A plan with an unknown op comes back as
    // "!QRG1200", which none of the expected fragments resembles, so a failing row shows its error
    // code directly in the comparison.
    return ok ? generated : "!" + std::string(error_.code);
  }
  std::string message() const { return error_.message != nullptr ? error_.message : "<none>"; }

  QarviRegexError error_;
};

// Each row holds a raw value that leaf() releases when the row is run. A row can therefore run
// only once, and the loop needs the table to be non-const.
struct TextCase {
  const char* label;
  YLValue plan;
  bool validate;
  std::string expected;
};

TEST_F(PatternPlan, PredicatesAndAtomsBecomeTheirFragments) {
  // One compiled value serves the table. Its row takes a copy, since leaf() releases the plan with
  // everything it took over. The flags "am" do not show in the fragment, which is just "x+y"; the
  // flag merge has its own test below.
  const YLValue rx = compiled("x+y", "am");
  // Literals of more than one byte are grouped so that a quantifier covers the whole of them: "ab"
  // made optional is (?:ab)?, where ab? would make only the b optional. A capture goes outside the
  // quantifier, as in (?<name>(?:\p{L})+), so it holds the entire run and not just the last
  // letter. Validation wraps patterns and REGEX text in \A(?:...)\z; for a|b the inner group
  // matters, because \Aa|b\z would accept any text that starts with a or ends with b.
  TextCase cases[] = {
      {"starts with", predicate_of("STARTS_WITH", text("a.b")), false, "\\Aa\\.b"},
      {"ends with", predicate_of("ends_with", text("x$")), false, "x\\$\\z"},
      {"equals empty", predicate_of("EQUALS", text("")), false, "\\A\\z"},
      {"contains paren", predicate_of("CONTAINS", text("(")), false, "\\("},
      {"contains others", predicate_of("CONTAINS", text("-/# \t")), false, "-/# \t"},
      {"metacharacters", predicate_of("CONTAINS", text("\\.^$|?*+()[]{}")), false,
       "\\\\\\.\\^\\$\\|\\?\\*\\+\\(\\)\\[\\]\\{\\}"},
      {"blank", map_of({{"op", yl_value_string("IS_BLANK")}}), false, "\\A\\z"},
      {"not blank", map_of({{"op", yl_value_string("is_not_blank")}}), false, "(?s:\\A.+\\z)"},
      {"regex text", predicate_of("REGEX", text("a|b")), false, "a|b"},
      {"regex value", predicate_of("REGEX", yl_value_copy(rx)), false, "x+y"},
      {"literal one byte", pattern_of({{"LITERAL", quantifier("ONE"), "-"}}), false, "-"},
      {"literal optional", pattern_of({{"LITERAL", quantifier("OPTIONAL"), "ab"}}), false, "(?:ab)?"},
      {"literal escaped", pattern_of({{"literal", quantifier("ONE"), "a.b"}}), false, "(?:a\\.b)"},
      {"digit exactly", pattern_of({{"DIGIT", quantifier("EXACTLY", integer(3))}}), false, "(?:\\p{Nd}){3}"},
      {"letter", pattern_of({{"LETTER"}}), false, "(?:\\p{L})"},
      {"whitespace", pattern_of({{"WHITESPACE", quantifier("ZERO_OR_MORE")}}), false, "(?:\\s)*"},
      {"word character", pattern_of({{"WORD_CHARACTER", quantifier("one_or_more")}}), false,
       "(?:[\\p{L}\\p{M}\\p{N}_])+"},
      {"any character", pattern_of({{"ANY_CHARACTER", quantifier("AT_LEAST", integer(2))}}), false,
       "(?:(?s:.)){2,}"},
      {"newline", pattern_of({{"NEWLINE", quantifier("AT_MOST", std::nullopt, integer(0))}}), false,
       "(?:\\R){0,0}"},
      {"tab decimal count", pattern_of({{"TAB", quantifier("EXACTLY", yl_value_decimal("7", nullptr))}}),
       false, "(?:\\t){7}"},
      {"between", pattern_of({{"DIGIT", quantifier("BETWEEN", integer(1), integer(4))}}), false,
       "(?:\\p{Nd}){1,4}"},
      {"number count", pattern_of({{"DIGIT", quantifier("EXACTLY", yl_value_number(2.0))}}), false,
       "(?:\\p{Nd}){2}"},
      {"one of", pattern_of({{"ONE_OF", quantifier("ONE"), "a-z"}}), false, "(?:[a\\-z])"},
      {"none of", pattern_of({{"NONE_OF", quantifier("ONE"), "]^"}}), false, "(?:[^\\]\\^])"},
      {"one of backslash", pattern_of({{"ONE_OF", quantifier("ONE"), "\\.["}}), false, "(?:[\\\\.[])"},
      {"between characters", pattern_of({{"CHARACTER_BETWEEN", quantifier("ONE"), "a", "f"}}), false,
       "(?:[a-f])"},
      {"between wide characters",
       pattern_of({{"CHARACTER_BETWEEN", quantifier("ONE"), "\xC3\xA0", "\xE2\x82\xAC"}}), false,
       "(?:[\xC3\xA0-\xE2\x82\xAC])"},
      {"anchors", pattern_of({{"START_OF_TEXT"}, {"START_OF_LINE"}, {"END_OF_LINE"}, {"END_OF_TEXT"}}), false,
       "\\A^$\\z"},
      {"named capture", pattern_of({{"LETTER", quantifier("ONE_OR_MORE"), {}, {}, "name"}}), false,
       "(?<name>(?:\\p{L})+)"},
      {"unnamed capture", pattern_of({{"LETTER", quantifier("ONE_OR_MORE"), {}, {}, ""}}), false,
       "((?:\\p{L})+)"},
      {"captured literal", pattern_of({{"LITERAL", quantifier("ONE_OR_MORE"), "ab", {}, "word"}}), false,
       "(?<word>(?:ab)+)"},
      {"captured boundary", pattern_of({{"WORD_BOUNDARY", quantifier("ONE"), {}, {}, "n"}}), false,
       "(?<n>\\b)"},
      {"empty literal", pattern_of({{"LITERAL", quantifier("ONE"), ""}}), false, ""},
      {"empty literal repeated", pattern_of({{"LITERAL", quantifier("ONE_OR_MORE"), ""}}), false, "+"},
      {"sequence", pattern_of({{"DIGIT", quantifier("ONE_OR_MORE")}, {"LITERAL", quantifier("ONE"), "px"}}),
       false, "(?:\\p{Nd})+(?:px)"},
      {"validate pattern", pattern_of({{"DIGIT", quantifier("ONE_OR_MORE")}}), true,
       "\\A(?:(?:\\p{Nd})+)\\z"},
      {"validate regex", predicate_of("REGEX", text("a|b")), true, "\\A(?:a|b)\\z"},
      {"validate starts with", predicate_of("STARTS_WITH", text("a")), true, "\\Aa"},
      {"validate blank", map_of({{"op", yl_value_string("IS_BLANK")}}), true, "\\A\\z"},
  };
  // leaf() runs as part of the comparison and message() is streamed only after it has failed, so
  // the text printed is the error of this very row.
  for (TextCase& c : cases) EXPECT_EQ(leaf(c.plan, c.validate), c.expected) << c.label << ": " << message();
}

// The character mode of a compiled value wins over the mode of the statement, and the remaining
// flags of both are joined.
TEST_F(PatternPlan, RegexValuesMergeTheirFlagsWithTheStatements) {
  std::string flags;
  // The statement brings "ui" and the value "am": the value's a displaces u, i stays in front, and
  // a and m follow, giving "iam".
  EXPECT_EQ(leaf(predicate_of("REGEX", yl_value_copy(compiled("x", "am"))), false, &flags, "ui"), "x");
  EXPECT_EQ(flags, "iam");
  EXPECT_EQ(leaf(predicate_of("REGEX", yl_value_copy(compiled("x", "a"))), false, &flags, "ui"), "x");
  EXPECT_EQ(flags, "ia");
  // Here the value was compiled without a, so the statement's a gives way to u and the result is
  // "us".
  EXPECT_EQ(leaf(predicate_of("REGEX", yl_value_copy(compiled("x", "s"))), false, &flags, "ua"), "x");
  EXPECT_EQ(flags, "us");
  // A plain text predicate has no flags of its own, and an empty flag string still ends up as "u".
  EXPECT_EQ(leaf(predicate_of("CONTAINS", text("x")), false, &flags, ""), "x");
  EXPECT_EQ(flags, "u");
  // A closed value can still be copied into a plan, but the build must notice that it is closed
  // and fail with QRG1500 instead of using its pattern.
  const YLValue closed = compiled("x");
  EXPECT_TRUE(method(closed, "Close", {}).ok);
  EXPECT_EQ(leaf(predicate_of("REGEX", yl_value_copy(closed))), "!QRG1500");
}

// Code, status and message are compared separately because the code alone does not tell the
// failures apart: QRG1200 comes with a type error for a wrong kind of value and with an invalid
// argument for an unknown name.
struct ErrorCase {
  const char* label;
  YLValue plan;
  const char* code;
  uint32_t status;
  std::string message;
};

TEST_F(PatternPlan, MalformedPlansFailWithTheirCodes) {
  // EQUALS puts \A and \z around the text, so these 65536 bytes grow to a leaf of 65540.
  const std::string long_value(65536, 'a');
  // Several rows pin down edges that are easy to lose. Strings with a NUL are built with an
  // explicit length, since a plain literal would end at the NUL. "one" in lower case counts as a
  // quantifier on an anchor, although "one_or_more" is accepted on a letter. The size rows reach
  // their limit in different ways: two literals of 40000 bytes fail only in sum, while a single
  // literal of 40000 dots doubles to 80000 bytes once each dot is escaped.
  ErrorCase cases[] = {
      {"op not text", map_of({{"op", integer(1)}}), "QRG1200", QARVI_REGEX_TYPE_ERROR,
       "pattern condition requires a STRING op"},
      {"unknown op", map_of({{"op", yl_value_string("SOUNDS_LIKE")}}), "QRG1200",
       QARVI_REGEX_INVALID_ARGUMENT, "unknown natural condition 'SOUNDS_LIKE'"},
      {"predicate value", predicate_of("CONTAINS", integer(1)), "QRG1200", QARVI_REGEX_TYPE_ERROR,
       "natural string predicate requires a STRING value"},
      {"regex value", predicate_of("REGEX", integer(1)), "QRG1200", QARVI_REGEX_TYPE_ERROR,
       "MATCHES REGEX requires STRING or REGEX"},
      {"no atoms", map_of({{"op", yl_value_string("PATTERN")}, {"items", yl_value_array()}}), "QRG1200",
       QARVI_REGEX_TYPE_ERROR, "PATTERN condition requires at least one atom"},
      {"atom not map", items_plan({integer(1)}), "QRG1200", QARVI_REGEX_TYPE_ERROR,
       "natural-pattern atom must be a MAP"},
      {"atom incomplete", items_plan({map_of({{"atom", yl_value_string("LETTER")}})}), "QRG1200",
       QARVI_REGEX_TYPE_ERROR, "natural-pattern atom is incomplete"},
      {"quantifier not a map",
       items_plan({map_of({{"atom", yl_value_string("LETTER")}, {"quantifier", integer(1)}})}), "QRG1200",
       QARVI_REGEX_TYPE_ERROR, "natural-pattern atom is incomplete"},
      {"unknown atom", pattern_of({{"VOWEL"}}), "QRG1200", QARVI_REGEX_INVALID_ARGUMENT,
       "unknown natural-pattern atom 'VOWEL'"},
      {"literal missing", pattern_of({{"LITERAL"}}), "QRG1200", QARVI_REGEX_TYPE_ERROR,
       "pattern-plan field 'value' must be STRING"},
      {"literal nul", pattern_of({{"LITERAL", quantifier("ONE"), std::string("a\0", 2)}}), "QRG1200",
       QARVI_REGEX_TYPE_ERROR, "pattern-plan field 'value' contains NUL"},
      {"range upper missing", pattern_of({{"CHARACTER_BETWEEN", quantifier("ONE"), "a"}}), "QRG1200",
       QARVI_REGEX_TYPE_ERROR, "pattern-plan field 'value2' must be STRING"},
      {"empty set", pattern_of({{"ONE_OF", quantifier("ONE"), ""}}), "QRG1201", QARVI_REGEX_INVALID_ARGUMENT,
       "ONE OF/NONE OF character set cannot be empty"},
      {"range of two", pattern_of({{"CHARACTER_BETWEEN", quantifier("ONE"), "ab", "z"}}), "QRG1201",
       QARVI_REGEX_INVALID_ARGUMENT, "CHARACTER BETWEEN endpoints must each be one Unicode character"},
      {"set with line feed", pattern_of({{"NONE_OF", quantifier("ONE"), "a\nb"}}), "QRG1600",
       QARVI_REGEX_OUT_OF_MEMORY, "cannot build natural pattern"},
      {"capture kind",
       items_plan({map_of({{"atom", yl_value_string("LETTER")},
                           {"quantifier", quantifier("ONE")},
                           {"capture", integer(1)}})}),
       "QRG1203", QARVI_REGEX_TYPE_ERROR, "CAPTURE name must be a STRING"},
      {"capture name", pattern_of({{"LETTER", quantifier("ONE"), {}, {}, "1st"}}), "QRG1203",
       QARVI_REGEX_INVALID_ARGUMENT, "CAPTURE name must be a 1-128 character identifier"},
      {"capture too long", pattern_of({{"LETTER", quantifier("ONE"), {}, {}, std::string(129, 'c')}}),
       "QRG1203", QARVI_REGEX_INVALID_ARGUMENT, "CAPTURE name must be a 1-128 character identifier"},
      {"quantified anchor", pattern_of({{"WORD_BOUNDARY", quantifier("ZERO_OR_MORE")}}), "QRG1203",
       QARVI_REGEX_INVALID_ARGUMENT, "anchors and boundaries cannot be quantified"},
      {"lower-case one on anchor", pattern_of({{"START_OF_LINE", quantifier("one")}}), "QRG1203",
       QARVI_REGEX_INVALID_ARGUMENT, "anchors and boundaries cannot be quantified"},
      {"unknown quantifier", pattern_of({{"LETTER", quantifier("SEVERAL")}}), "QRG1200",
       QARVI_REGEX_INVALID_ARGUMENT, "unknown natural-pattern quantifier 'SEVERAL'"},
      {"quantifier kind", pattern_of({{"LETTER", map_of({{"kind", integer(1)}})}}), "QRG1200",
       QARVI_REGEX_TYPE_ERROR, "pattern quantifier kind must be STRING"},
      {"count too large", pattern_of({{"LETTER", quantifier("EXACTLY", integer(1000001))}}), "QRG1202",
       QARVI_REGEX_INVALID_ARGUMENT, "quantifier min must be between 0 and 1000000"},
      {"count negative", pattern_of({{"LETTER", quantifier("AT_MOST", std::nullopt, integer(-1))}}),
       "QRG1202", QARVI_REGEX_INVALID_ARGUMENT, "quantifier max must be between 0 and 1000000"},
      {"count fraction", pattern_of({{"LETTER", quantifier("EXACTLY", yl_value_number(2.5))}}), "QRG1002",
       QARVI_REGEX_TYPE_ERROR, "min must be an integral numeric value, received NUMBER"},
      {"count decimal fraction",
       pattern_of({{"LETTER", quantifier("EXACTLY", yl_value_decimal("2.5", nullptr))}}), "QRG1002",
       QARVI_REGEX_TYPE_ERROR, "min must be an integral numeric value, received DECIMAL"},
      {"count missing", pattern_of({{"LETTER", quantifier("BETWEEN", integer(1))}}), "QRG1002",
       QARVI_REGEX_TYPE_ERROR, "max must be an integral numeric value, received NULL"},
      {"between reversed", pattern_of({{"LETTER", quantifier("BETWEEN", integer(3), integer(2))}}), "QRG1202",
       QARVI_REGEX_INVALID_ARGUMENT, "BETWEEN quantifier minimum exceeds maximum"},
      {"leaf too large", predicate_of("EQUALS", text(long_value)), "QRG1600", QARVI_REGEX_OUT_OF_MEMORY,
       "generated natural pattern is too large"},
      {"predicate nul", predicate_of("CONTAINS", text(std::string("\0", 1))), "QRG1600",
       QARVI_REGEX_OUT_OF_MEMORY, "generated natural pattern is too large"},
      {"atoms too large",
       pattern_of({{"LITERAL", quantifier("ONE"), std::string(40000, 'a')},
                   {"LITERAL", quantifier("ONE"), std::string(40000, 'b')}}),
       "QRG1600", QARVI_REGEX_OUT_OF_MEMORY, "natural pattern exceeds its size limit"},
      {"atom too large", pattern_of({{"LITERAL", quantifier("ONE"), std::string(40000, '.')}}), "QRG1600",
       QARVI_REGEX_OUT_OF_MEMORY, "cannot build natural pattern"},
  };
  for (ErrorCase& c : cases) {
    // This comparison has to come first, because leaf() is what fills error_ for the two checks
    // after it. It also consumes the plan, so c.plan must not be touched again.
    EXPECT_EQ(leaf(c.plan), "!" + std::string(c.code)) << c.label << ": " << message();
    EXPECT_EQ(error_.status, c.status) << c.label;
    EXPECT_EQ(message(), c.message) << c.label;
  }
}

// These rows go through qf_condition_build, which, unlike the leaf builder, also walks the
// operands of AND and NOT, checks the flags and compiles the generated text. That is why plans
// with a well-formed leaf can still fail here.
TEST_F(PatternPlan, TreesNeedMapsWithOpsAndCompilableLeaves) {
  // The byte positions refer to the generated text, not to the plan: z to a becomes (?:[z-a]), and
  // the range is known to be reversed after the seven bytes "(?:[z-a". An empty literal repeated
  // becomes a lone "+", which fails at byte 1.
  struct Case {
    const char* label;
    YLValue plan;
    const char* flags;
    const char* code;
    std::string message;
  } cases[] = {
      {"not a map", integer(1), "u", "QRG1200", "FIND condition plan must be a MAP"},
      {"no op", map_of({{"value", text("a")}}), "u", "QRG1200", "FIND condition plan is missing op"},
      {"no right side",
       map_of({{"op", yl_value_string("AND")}, {"left", predicate_of("CONTAINS", text("a"))}}), "u",
       "QRG1200", "FIND condition plan must be a MAP"},
      {"no child", map_of({{"op", yl_value_string("not")}}), "u", "QRG1200",
       "FIND condition plan must be a MAP"},
      {"reversed range", pattern_of({{"CHARACTER_BETWEEN", quantifier("ONE"), "z", "a"}}), "u", "QRG1100",
       "invalid generated regular expression at byte 7: range out of order in character class"},
      {"lone quantifier", pattern_of({{"LITERAL", quantifier("ONE_OR_MORE"), ""}}), "u", "QRG1100",
       "invalid generated regular expression at byte 1: quantifier does not follow a repeatable item"},
      {"unknown flag", predicate_of("CONTAINS", text("a")), "uq", "QRG1003", "unknown FIND RegEx flag 'q'"},
      {"both modes", predicate_of("CONTAINS", text("a")), "ua", "QRG1003",
       "RegEx flags 'a' and 'u' are mutually exclusive"},
      {"wide flag", predicate_of("CONTAINS", text("a")), "\xC3\xA9", "QRG1003",
       "unknown FIND RegEx flag '?'"},
  };
  for (Case& c : cases) {
    // The pointer starts out as a non-null dummy, so the null check below proves that a failed
    // build writes null itself. The dummy must never be dereferenced or freed.
    QarviFindCondition* tree = reinterpret_cast<QarviFindCondition*>(1);
    EXPECT_FALSE(qf_condition_build(context_, &c.plan, c.flags, false, &tree, &error_)) << c.label;
    EXPECT_EQ(tree, nullptr);
    EXPECT_STREQ(error_.code, c.code) << c.label;
    EXPECT_EQ(message(), c.message) << c.label;
    // The build only reads its plan, in contrast to leaf(), so the row is released here.
    yl_value_release(&c.plan);
  }
  // This reads what the last row left in error_, so the wide flag has to stay at the end of the
  // table. The message shows "?" for a byte that is not ASCII, and the number keeps the byte
  // itself, 0xC3 or 195, the first of the two bytes of the character.
  EXPECT_EQ(error_.library_error, static_cast<int32_t>(0xC3));
}

// A tree and what its evaluation reports on one text.
struct Evaluation {
  // The captures are kept as text, so a row can tell "NULL", where no captures are reported, from
  // "{}", where a leaf decided but has no named group.
  bool matched = false;
  bool captured = false;
  std::string groups;
  std::string named;
};

class PlanEvaluation : public PatternPlan {
 protected:
  // The expectation inside does not end the test on failure, as the fatal assertions of GoogleTest
  // need a function returning void. Callers that go on to use the tree can check it for null
  // first. The tree belongs to the caller, who frees it with qf_condition_free.
  QarviFindCondition* build(YLValue plan, bool validate = false) {
    QarviFindCondition* tree = nullptr;
    EXPECT_TRUE(qf_condition_build(context_, &plan, "u", validate, &tree, &error_)) << message();
    // The plan goes before the tree is ever evaluated, so a tree that still pointed into its plan
    // would show up in these tests.
    yl_value_release(&plan);
    return tree;
  }
  // Each evaluation gets a workspace of its own, so no result can depend on a match made before
  // it.
  Evaluation evaluate(const QarviFindCondition* tree, const std::string& subject) {
    qarvi_regex::MatchWorkspace workspace;
    EXPECT_TRUE(workspace.create());
    QarviFindCaptures captures;
    Evaluation out;
    EXPECT_TRUE(
        qf_condition_eval(tree, &workspace, subject.data(), subject.size(), &captures, &out.matched, &error_))
        << message();
    out.captured = captures.captured;
    // Both values are turned into text before qf_capture_release, since they must not be read once
    // the captures are released.
    out.groups = builtins_test::text_of(captures.groups);
    out.named = builtins_test::text_of(captures.named_groups);
    qf_capture_release(&captures);
    return out;
  }
};

TEST_F(PlanEvaluation, BooleanNodesReportTheCapturesOfTheDecidingLeaf) {
  // The operands are made by functions because every build releases its plan: each row needs fresh
  // values, and sharing one between rows would release it twice.
  auto left = [] { return pattern_of({{"DIGIT", quantifier("ONE_OR_MORE"), {}, {}, ""}}); };
  auto right = [] { return pattern_of({{"LETTER", quantifier("ONE_OR_MORE"), {}, {}, "word"}}); };
  // AND reports the captures of its left side when that side has some: on "ab 12" both sides
  // match, yet only "12" is reported. With NOT on the left there is nothing to report, so the
  // right side's "ab" comes through. A false result drops captures already found, as on "12",
  // where the digits match but the letters do not. The last two rows differ in where the group
  // stands: (?<d>(?:\p{Nd})?) takes part with empty text and gives "", while (?<d>\d)? is skipped
  // and gives NULL.
  struct Case {
    const char* label;
    YLValue plan;
    std::string subject;
    bool matched;
    std::string groups;
    std::string named;
  } cases[] = {
      {"and: left's", binary_of("AND", left(), right()), "ab 12", true, "[\"12\", \"12\"]", "{}"},
      {"and: false", binary_of("AND", left(), right()), "12", false, "NULL", "NULL"},
      {"and over not: right's", binary_of("AND", not_of(left()), right()), "ab", true, "[\"ab\", \"ab\"]",
       "{\"word\": \"ab\"}"},
      {"not: none", not_of(left()), "ab", true, "NULL", "NULL"},
      {"not: false", not_of(left()), "a1", false, "NULL", "NULL"},
      {"or: left's", binary_of("OR", left(), right()), "x7", true, "[\"7\", \"7\"]", "{}"},
      {"or: right's", binary_of("OR", left(), right()), "xy", true, "[\"xy\", \"xy\"]", "{\"word\": \"xy\"}"},
      {"or: neither", binary_of("OR", left(), right()), "!", false, "NULL", "NULL"},
      {"leaf without groups", predicate_of("CONTAINS", text("b")), "abc", true, "[\"b\"]", "{}"},
      {"empty optional",
       pattern_of({{"DIGIT", quantifier("OPTIONAL"), {}, {}, "d"}, {"LITERAL", quantifier("ONE"), "x"}}), "x",
       true, "[\"x\", \"\"]", "{\"d\": \"\"}"},
      {"unset group", predicate_of("REGEX", text("(?<d>\\d)?x")), "x", true, "[\"x\", NULL]",
       "{\"d\": NULL}"},
  };
  for (Case& c : cases) {
    QarviFindCondition* tree = build(c.plan);
    // A missing tree ends the test here, before it would be passed to the evaluation.
    ASSERT_NE(tree, nullptr) << c.label;
    const Evaluation out = evaluate(tree, c.subject);
    EXPECT_EQ(out.matched, c.matched) << c.label;
    EXPECT_EQ(out.groups, c.groups) << c.label;
    EXPECT_EQ(out.named, c.named) << c.label;
    qf_condition_free(tree);
  }
}

TEST_F(PlanEvaluation, ValidateAnchorsPatternsAndRegexLeaves) {
  // "a|ab" matches all of "ab" because the closing \z forces the second alternative once "a" alone
  // falls short. STARTS_WITH and CONTAINS stay partial tests under validation, so "2024x" passes
  // for the prefix "20". A lone line feed is not blank, which needs the (?s:...) in the generated
  // text, as the dot would otherwise stop at it.
  struct Case {
    YLValue plan;
    std::string subject;
    bool matched;
  } cases[] = {
      {pattern_of({{"DIGIT", quantifier("EXACTLY", integer(4))}}), "2024", true},
      {pattern_of({{"DIGIT", quantifier("EXACTLY", integer(4))}}), "2024x", false},
      {predicate_of("REGEX", text("a|ab")), "ab", true},
      {predicate_of("STARTS_WITH", text("20")), "2024x", true},
      {predicate_of("CONTAINS", text("x")), "20x4", true},
      {map_of({{"op", yl_value_string("IS_NOT_BLANK")}}), "\n", true},
  };
  for (Case& c : cases) {
    QarviFindCondition* tree = build(c.plan, true);
    EXPECT_EQ(evaluate(tree, c.subject).matched, c.matched) << c.subject;
    qf_condition_free(tree);
  }
}

// Refusals are checked from the outside in: no tree, a leaf that was never built, a kind that does
// not exist, and at last a proper tree with a subject it cannot match.
TEST_F(PlanEvaluation, EvaluationRefusesWhatItCannotRun) {
  qarvi_regex::MatchWorkspace workspace;
  ASSERT_TRUE(workspace.create());
  // Starting from true makes the check after the first call meaningful: a refused evaluation has
  // to set the result to false and not leave it as it was.
  bool matched = true;
  EXPECT_FALSE(qf_condition_eval(nullptr, &workspace, "a", 1, nullptr, &matched, &error_));
  EXPECT_FALSE(matched);
  EXPECT_EQ(message(), "invalid FIND condition evaluation");
  // This node lives on the stack and only its kind is set by hand, without a pattern built for it.
  // It must not go to qf_condition_free.
  QarviFindCondition node;
  node.kind = QARVI_FIND_CONDITION_LEAF;
  EXPECT_FALSE(qf_condition_eval(&node, &workspace, "a", 1, nullptr, &matched, &error_));
  EXPECT_EQ(message(), "invalid FIND match invocation");
  node.kind = 9;
  EXPECT_FALSE(qf_condition_eval(&node, &workspace, "a", 1, nullptr, &matched, &error_));
  EXPECT_STREQ(error_.code, "QRG1200");
  EXPECT_EQ(message(), "invalid FIND condition node");
  QarviFindCondition* tree = build(predicate_of("CONTAINS", text("a")));
  // The byte 0xFF occurs nowhere in valid UTF-8, so the tree is sound and the failure comes from
  // matching itself.
  EXPECT_FALSE(qf_condition_eval(tree, &workspace, "\xFF", 1, nullptr, &matched, &error_));
  EXPECT_STREQ(error_.code, "QRG1400");
  // rfind with position 0 tests for a prefix. The prefix ends in "-" because the library's error
  // codes are negative; the number after it is left open.
  EXPECT_EQ(message().rfind("regular-expression matching failed with PCRE2 code -", 0), 0u) << message();
  qf_condition_free(tree);
}

// Plans from elsewhere than the compiler may nest without end: the build stops at a depth limit
// instead of the native stack.
TEST_F(PlanEvaluation, DeepPlansStopAtTheNestingLimit) {
  // The chain wraps one leaf in the given number of nodes, alternating NOT for even steps and OR
  // for odd ones, so both kinds of node take part in the nesting. Each step puts the previous plan
  // inside the new one, so only the outermost is left to release.
  auto chain = [](uint32_t depth) {
    YLValue plan = predicate_of("CONTAINS", text("a"));
    for (uint32_t i = 0; i < depth; ++i)
      plan = i % 2 == 0 ? not_of(plan) : binary_of("OR", plan, predicate_of("CONTAINS", text("b")));
    return plan;
  };
  // The leaf counts as a level too: kQfPlanMaxDepth - 1 wrappers and the leaf make exactly the
  // limit, the deepest plan that must still build.
  QarviFindCondition* tree = build(chain(kQfPlanMaxDepth - 1));
  ASSERT_NE(tree, nullptr);
  // The outcome of the match does not matter here. The call shows that the deepest permitted tree
  // can also be evaluated without an error.
  evaluate(tree, "b");
  EXPECT_EQ(error_.status, 0u);
  qf_condition_free(tree);
  YLValue deep = chain(kQfPlanMaxDepth + 10);
  EXPECT_FALSE(qf_condition_build(context_, &deep, "u", false, &tree, &error_));
  EXPECT_STREQ(error_.code, "QRG1705");
  EXPECT_EQ(error_.status, QARVI_REGEX_LIMIT_EXCEEDED);
  EXPECT_EQ(message(), "Natural Pattern condition nesting exceeds the 4096-level safety limit");
  yl_value_release(&deep);
}

TEST_F(PatternPlan, ReadersOfNumbersAndCharacters) {
  // The two doubles sit on either side of the 64-bit range: -2^63 is exactly INT64_MIN and fits,
  // while 2^63 is one more than INT64_MAX and must be refused before any conversion, which would
  // be undefined. The decimal 12.000 counts as integral because its fraction is zero. Strings and
  // logicals are refused even when they look like a number.
  struct Number {
    YLValue value;
    bool ok;
    int64_t expected;
  } numbers[] = {{yl_value_integer(-5), true, -5},
                 {yl_value_number(3.0), true, 3},
                 {yl_value_number(-9223372036854775808.0), true, INT64_MIN},
                 {yl_value_number(9223372036854775808.0), false, 0},
                 {yl_value_number(0.5), false, 0},
                 {yl_value_decimal("12.000", nullptr), true, 12},
                 {yl_value_decimal("-9223372036854775808", nullptr), true, INT64_MIN},
                 {yl_value_decimal("9223372036854775808", nullptr), false, 0},
                 {yl_value_string("1"), false, 0},
                 {yl_value_logical(true), false, 0}};
  for (Number& n : numbers) {
    // The value 99 is expected by no row, so a reader that reports success without writing its
    // result is caught. In the refused rows the expected 0 is only a filler and is not compared.
    int64_t out = 99;
    EXPECT_EQ(qf_integer_value(&n.value, &out, "n", &error_), n.ok) << builtins_test::text_of(n.value);
    if (n.ok) {
      EXPECT_EQ(out, n.expected);
    }
    yl_value_release(&n.value);
  }
  EXPECT_TRUE(qf_single_utf8_character("a"));
  EXPECT_TRUE(qf_single_utf8_character("\xC3\xA9"));
  EXPECT_TRUE(qf_single_utf8_character("\xF0\x9F\x98\x80"));
  EXPECT_TRUE(qf_single_utf8_character("\xE2\x82"));  // a lead byte cut short counts as one
  EXPECT_FALSE(qf_single_utf8_character(""));
  EXPECT_FALSE(qf_single_utf8_character("ab"));
  EXPECT_FALSE(qf_single_utf8_character("\xC3\xA9x"));
  EXPECT_EQ(qf_utf8_advance("\xE2\x82\xAC", 0), 3u);
  // A sequence cut short advances by one byte; taking the three bytes its lead byte announces
  // would carry a scan past the end of this two-byte string.
  EXPECT_EQ(qf_utf8_advance("\xE2\x82", 0), 1u);
  // The text has six bytes, but the two bytes of the accented letter count as one character.
  EXPECT_EQ(qf_character_count("h\xC3\xA9llo"), 5u);
}

}  // namespace
