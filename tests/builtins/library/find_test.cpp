// The FIND engine behind QARVIFIND: the checks of its eleven arguments in their order, text, FILE and
// path sources, lines, words, matches and the whole text as units, the selectors, LIMIT, COUNT and
// detailed results, and the whole-text operations VALIDATE, REPLACE (with its template) and SPLIT.
#include "builtins/library/find.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins/library/natural_text.h"
#include "builtins/support/regex_fixture.h"

namespace {

using builtins_test::binary_of;
using builtins_test::FindArguments;
using builtins_test::map_of;
using builtins_test::not_of;
using builtins_test::pattern_of;
using builtins_test::predicate_of;
using builtins_test::quantifier;
using builtins_test::RegexOutcome;
using builtins_test::RegexTest;
using builtins_test::text;

// Builds a new plan on each call, because a FIND run takes its plan over and one value cannot
// serve two runs.
YLValue contains(const std::string& value) {
  return predicate_of("CONTAINS", text(value));
}

// The name makes the run of digits a named capture. In a1b22 each match then offers the digits
// three ways: as the whole match, as group 1 and by name, which the replacement templates below
// rely on.
YLValue captured_digits(const char* name) {
  return pattern_of({{"DIGIT", quantifier("ONE_OR_MORE"), {}, {}, name}});
}

// Runs FIND with the defaults of FindArguments, so a test names only what it changes. As the
// results below show, those defaults select ALL LINES of a text, without LIMIT or details, and
// collect them with INTO.
class Find : public RegexTest {
 protected:
  // FIND over a text with the plan and the changes `adjust` makes to the defaults.
  template <typename Adjust>
  RegexOutcome over(const std::string& subject, YLValue plan, Adjust adjust) {
    FindArguments a;
    a.source = text(subject);
    a.plan = plan;
    // The changes come last, so they can override the source and plan set above. One test passes a
    // path as the subject and switches the kind to PATH here, which makes the same string a
    // filename.
    adjust(a);
    return find(a);
  }
  RegexOutcome over(const std::string& subject, YLValue plan) {
    return over(subject, plan, [](FindArguments&) {});
  }
};

void set_selector(FindArguments& a, const char* selector, int64_t count) {
  a.selector = selector;
  // The arguments own a default count already. It is released before the new value takes its
  // place, otherwise nothing would refer to it any more.
  yl_value_release(&a.count);
  a.count = yl_value_integer(count);
}

// The default arguments of a FIND FROM a missing file: every check comes before the source is opened.
std::vector<YLValue> arguments_over_missing_file(const std::string& missing) {
  // The position is the meaning: 0 source, 1 source kind, 2 selector, 3 count, 4 ALTERNATE start,
  // 5 unit, 6 plan, 7 flags, 8 LIMIT, 9 marker, 10 operation. The marker depends on the operation:
  // details for INTO, kept delimiters for SPLIT, the replacement text for REPLACE. The indexes in
  // the table of the next test must follow this order.
  return {text(missing),        yl_value_string("PATH"),  yl_value_string("ALL"), yl_value_integer(0),
          yl_value_integer(1),  yl_value_string("LINES"), contains("a"),          yl_value_string("u"),
          yl_value_integer(-1), yl_value_logical(false),  yl_value_string("INTO")};
}

// The source names a file that does not exist, so a check that ran after the opening would be
// hidden by the file error QFI6001. Getting the expected argument error instead proves that the
// check ran first.
TEST_F(Find, ArgumentsAreCheckedInOrder) {
  struct Change {
    // Position in the argument list, counted from 0 for the source.
    size_t index;
    YLValue value;
  };
  // Some cases hold more than their label says. FIRST fails because the default count is 0, which
  // only some selectors accept. REPLACE fails because the default marker is a LOGICAL, not a
  // STRING. The case with a null VALIDATE marker also has the wrong unit, LINES, and still reports
  // the marker, so kinds are checked before the combination of operation and unit.
  struct Case {
    const char* label;
    // A list, since a marker error may need two changes: SPLIT at index 10 decides how the null at
    // index 9 is judged.
    std::vector<Change> changes;
    uint32_t status;
    const char* code;
    // Messages about ranges begin with the operation as the caller spelt it, so the case that
    // passes count in lower case expects a lower-case start.
    std::string message;
  } cases[] = {
      {"kind",
       {{1, yl_value_integer(0)}},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "Natural Pattern source kind must be a STRING"},
      {"flags",
       {{7, text(std::string("u\0", 2))}},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "Natural Pattern flags cannot contain an embedded NUL byte"},
      {"operation kind",
       {{10, yl_value_null()}},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "Natural Pattern operation must be a STRING"},
      {"operation",
       {{10, yl_value_string("FETCH")}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1501",
       "unknown Natural Pattern operation 'FETCH'"},
      {"selector",
       {{2, yl_value_string("SOME")}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1300",
       "unknown FIND selector"},
      {"unit",
       {{5, yl_value_string("PARAGRAPHS")}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1300",
       "unknown FIND unit"},
      {"count kind",
       {{3, yl_value_string("2")}},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "Natural Pattern selector count must be an integral numeric value, received STRING"},
      {"start kind",
       {{4, yl_value_number(1.5)}},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "ALTERNATE start must be an integral numeric value, received NUMBER"},
      {"limit kind",
       {{8, yl_value_null()}},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "Natural Pattern LIMIT must be an integral numeric value, received NULL"},
      {"details marker",
       {{9, yl_value_integer(1)}},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "WITH DETAILS must be LOGICAL"},
      {"keep marker",
       {{10, yl_value_string("SPLIT")}, {9, yl_value_null()}},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "KEEP DELIMITERS must be LOGICAL"},
      {"validate marker",
       {{10, yl_value_string("validate")}, {9, yl_value_null()}},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "VALIDATE marker must be LOGICAL"},
      {"replacement",
       {{10, yl_value_string("REPLACE")}},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "REPLACE WITH expression must produce STRING"},
      {"first zero",
       {{2, yl_value_string("FIRST")}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1301",
       "INTO selector count must be between 1 and 1000000"},
      {"last too many",
       {{2, yl_value_string("last")}, {3, yl_value_integer(1000001)}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1301",
       "INTO selector count must be between 1 and 1000000"},
      {"all negative",
       {{3, yl_value_integer(-1)}, {10, yl_value_string("count")}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1301",
       "count selector count cannot be negative"},
      {"start zero",
       {{4, yl_value_integer(0)}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1301",
       "ALTERNATE STARTING WITH must be between 1 and 1000000"},
      {"limit zero",
       {{8, yl_value_integer(0)}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1302",
       "INTO LIMIT must be a positive INTEGER"},
      {"limit minus two",
       {{8, yl_value_integer(-2)}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1302",
       "INTO LIMIT must be a positive INTEGER"},
      {"count with details",
       {{10, yl_value_string("COUNT")}, {9, yl_value_logical(true)}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1502",
       "WITH DETAILS cannot be combined with COUNT TO"},
      {"iterate lines",
       {{10, yl_value_string("ITERATE")}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1305",
       "ITERATE requires MATCHES mode"},
      {"validate lines",
       {{10, yl_value_string("VALIDATE")}},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1305",
       "VALIDATE requires TEXT mode"},
      {"plan",
       {{6, yl_value_integer(1)}},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1200",
       "FIND condition plan must be a MAP"},
  };
  for (Case& c : cases) {
    std::vector<YLValue> arguments = arguments_over_missing_file(path("missing.txt"));
    for (Change& change : c.changes) {
      // The default at this index is released before it is overwritten, since the list owns its
      // values. The new value then belongs to the list and is released with the rest after the
      // call.
      yl_value_release(&arguments[change.index]);
      arguments[change.index] = change.value;
    }
    // The call only borrows the arguments. The loop after it releases them, and doing so inside
    // the call as well would release them twice.
    const RegexOutcome out = invoke("QARVIFIND", arguments);
    for (YLValue& value : arguments) yl_value_release(&value);
    EXPECT_FALSE(out.ok) << c.label;
    EXPECT_EQ(out.status, c.status) << c.label;
    EXPECT_EQ(out.code, c.code) << c.label;
    EXPECT_EQ(out.message, c.message) << c.label;
  }
  // The unchanged arguments are the control: they pass every check and fail only at the opening.
  // Without this, a wrong default could make the cases above fail for a reason of its own.
  std::vector<YLValue> arguments = arguments_over_missing_file(path("missing.txt"));
  const RegexOutcome opened = invoke("QARVIFIND", arguments);
  EXPECT_EQ(opened.code, "QFI6001");
  EXPECT_EQ(opened.status, QARVI_REGEX_FILE_ERROR);
  EXPECT_EQ(opened.library_error, 2);  // ENOENT
  EXPECT_EQ(opened.message, "cannot open FIND source: cannot open '" + path("missing.txt") +
                                "' with mode 'r': No such file or directory");
  // Drops the operation and passes ten values. The shorter list shares them with the full one, so
  // they are released once, through the full list, after this call.
  const RegexOutcome short_call = invoke("QARVIFIND", {arguments.begin(), arguments.end() - 1});
  EXPECT_EQ(short_call.code, "QRG1001");
  EXPECT_EQ(short_call.message, "internal QARVIFIND() expects exactly 11 arguments");
  for (YLValue& value : arguments) yl_value_release(&value);
}

// The four cases share the code QRG1002, and the status tells them apart: a source of the wrong
// kind or an empty filename is a type error, an unknown source kind an invalid argument. The
// lower-case file entry shows that the kind is matched without regard to case.
TEST_F(Find, SourcesMustBeOfTheirKind) {
  struct Case {
    const char* kind;
    YLValue source;
    uint32_t status;
    std::string message;
  } cases[] = {
      {"TEXT", yl_value_integer(1), QARVI_REGEX_TYPE_ERROR, "FIND FROM TEXT requires a STRING"},
      {"file", yl_value_string("a.txt"), QARVI_REGEX_TYPE_ERROR,
       "FIND FROM FILE requires an OPEN() FILE handle"},
      {"PATH", yl_value_string(""), QARVI_REGEX_TYPE_ERROR, "FIND FROM requires a non-empty filename"},
      {"URL", yl_value_string("x"), QARVI_REGEX_INVALID_ARGUMENT, "unknown FIND source kind 'URL'"},
  };
  for (Case& c : cases) {
    FindArguments a;
    a.source = c.source;
    a.kind = c.kind;
    a.plan = contains("a");
    const RegexOutcome out = find(a);
    EXPECT_EQ(out.code, "QRG1002") << c.kind;
    EXPECT_EQ(out.status, c.status) << c.kind;
    EXPECT_EQ(out.message, c.message);
  }
}

TEST_F(Find, LinesEndAtEveryKindOfLineBreak) {
  // The final LF ends the third line and does not begin an empty fourth one. IS_NOT_BLANK could
  // not show such a line, but the IS_BLANK check below finds just the one between two breaks.
  const RegexOutcome lines = over("a\r\nb\rc\n", map_of({{"op", yl_value_string("IS_NOT_BLANK")}}),
                                  [](FindArguments& a) { a.marker = yl_value_logical(true); });
  ASSERT_TRUE(lines.ok) << lines.message;
  EXPECT_EQ(
      lines.shown,
      "[{\"Value\": \"a\", \"Source\": \"<text>\", \"Line\": 1, \"Column\": 1, \"Start\": 0, \"End\": 1, "
      "\"Length\": 1, \"UnitIndex\": 1, \"MatchIndex\": 1, \"Groups\": [\"a\"], \"NamedGroups\": {}}, "
      "{\"Value\": \"b\", \"Source\": \"<text>\", \"Line\": 2, \"Column\": 1, \"Start\": 3, \"End\": 4, "
      "\"Length\": 1, \"UnitIndex\": 2, \"MatchIndex\": 2, \"Groups\": [\"b\"], \"NamedGroups\": {}}, "
      "{\"Value\": \"c\", \"Source\": \"<text>\", \"Line\": 3, \"Column\": 1, \"Start\": 5, \"End\": 6, "
      "\"Length\": 1, \"UnitIndex\": 3, \"MatchIndex\": 3, \"Groups\": [\"c\"], \"NamedGroups\": {}}]");
  EXPECT_EQ(over("a\n\nb", map_of({{"op", yl_value_string("IS_BLANK")}})).shown, "[\"\"]");
  // An empty text has no lines at all. The empty string would match any line, so a count of 0
  // means that there was no unit to test.
  EXPECT_EQ(over("", contains(""), [](FindArguments& a) { a.operation = "COUNT"; }).shown, "0");
  // As a TEXT unit the same empty source does count: there is exactly one unit, it is blank, and
  // it is returned.
  EXPECT_EQ(over("", map_of({{"op", yl_value_string("IS_BLANK")}}), [](FindArguments& a) { a.unit = "TEXT"; })
                .shown,
            "[\"\"]");
}

// The third line, x3, fails the condition but still takes up a position. FIRST 3 picks l1, l2 and
// x3 and returns two lines; if the selector counted matches, it would return l4 as well.
TEST_F(Find, SelectorsPickUnitsByTheirPositionBeforeTheCondition) {
  const std::string five = "l1\nl2\nx3\nl4\nl5\n";
  struct Case {
    const char* selector;
    int64_t count;
    int64_t start;
    // LIMIT counts matches, after the selector and the condition, and -1 means no limit. ALL with
    // limit 3 passes over x3 and ends with l4. LAST 3 picks x3, l4 and l5, and limit 1 then leaves
    // l4, the first match among them and not the last.
    int64_t limit;
    std::string shown;
  } cases[] = {
      {"ALL", 0, 1, -1, "[\"l1\", \"l2\", \"l4\", \"l5\"]"},
      {"FIRST", 2, 1, -1, "[\"l1\", \"l2\"]"},
      {"FIRST", 3, 1, -1, "[\"l1\", \"l2\"]"},
      {"LAST", 2, 1, -1, "[\"l4\", \"l5\"]"},
      {"LAST", 9, 1, -1, "[\"l1\", \"l2\", \"l4\", \"l5\"]"},
      {"ALTERNATE", 0, 2, -1, "[\"l2\", \"l4\"]"},
      {"ALTERNATE", 0, 1, -1, "[\"l1\", \"l5\"]"},
      {"EXCEPT_FIRST", 2, 1, -1, "[\"l4\", \"l5\"]"},
      {"EXCEPT_LAST", 2, 1, -1, "[\"l1\", \"l2\"]"},
      {"ALL", 0, 1, 3, "[\"l1\", \"l2\", \"l4\"]"},
      {"LAST", 3, 1, 1, "[\"l4\"]"},
      {"EXCEPT_LAST", 1, 1, 1, "[\"l1\"]"},
  };
  for (const Case& c : cases) {
    const RegexOutcome out = over(five, contains("l"), [&](FindArguments& a) {
      set_selector(a, c.selector, c.count);
      a.start = yl_value_integer(c.start);
      a.limit = yl_value_integer(c.limit);
    });
    EXPECT_EQ(out.shown, c.shown) << c.selector << " " << c.count << " limit " << c.limit << ": "
                                  << out.message;
  }
  // LIMIT caps COUNT too: four lines contain the letter, but the result is 2, and it is an INTEGER
  // rather than a list.
  const RegexOutcome counted = over(five, contains("l"), [](FindArguments& a) {
    a.operation = "COUNT";
    a.limit = yl_value_integer(2);
  });
  EXPECT_EQ(counted.kind, YLValueKind{YL_VALUE_INTEGER});
  EXPECT_EQ(counted.shown, "2");
}

// A FILE source is a handle the program goes on using, so FIND may consume only the lines its
// selector needs. The READLINE calls between the runs check where each run left the handle.
TEST_F(Find, FileSourcesStreamFromWhereTheyStandAndStayOpen) {
  write_file("five.txt", "one\r\ntwo\nthree 3\nfour\n");
  const YLValue file = keep(call("OPEN", {path_value("five.txt"), str("r")}));
  auto first = [&](int64_t count, YLValue plan) {
    FindArguments a;
    // The run gets a copy of the value and the test keeps its own, so the same open handle can be
    // read again afterwards.
    a.source = yl_value_copy(file);
    a.kind = "FILE";
    a.plan = plan;
    set_selector(a, "FIRST", count);
    a.marker = yl_value_logical(true);
    return find(a);
  };
  // The third line alone holds a digit: FIRST 2 reads two lines and finds nothing.
  EXPECT_EQ(first(2, captured_digits("d")).shown, "[]");
  // The third line is still there, so FIRST 2 consumed its two lines and nothing beyond them.
  EXPECT_EQ(call("READLINE", {file}).text(), "three 3");
  // The handle now stands before the last line. FIRST 1 counts from there and not from the top of
  // the file, so its one unit is the fourth line.
  const RegexOutcome detailed = first(1, captured_digits("d"));
  EXPECT_EQ(detailed.shown, "[]");  // "four" has no digit
  // That run consumed the last line, so READLINE has nothing left and gives NULL. The handle is
  // still open, otherwise this would be an error.
  EXPECT_EQ(call("READLINE", {file}).value().kind, YLValueKind{YL_VALUE_NULL});

  const YLValue again = keep(call("OPEN", {path_value("five.txt"), str("r")}));
  FindArguments a;
  a.source = yl_value_copy(again);
  a.kind = "FILE";
  a.plan = pattern_of({{"LETTER", quantifier("ONE_OR_MORE"), {}, {}, "w"},
                       {"LITERAL", quantifier("ONE"), " "},
                       {"DIGIT", quantifier("ONE")}});
  a.marker = yl_value_logical(true);
  EXPECT_EQ(
      find(a).shown,
      "[{\"Value\": \"three 3\", \"Source\": \"<open-file>\", \"Line\": 3, \"Column\": 1, \"Start\": 9, "
      "\"End\": 16, \"Length\": 7, \"UnitIndex\": 3, \"MatchIndex\": 1, \"Groups\": [\"three 3\", "
      "\"three\"], "
      "\"NamedGroups\": {\"w\": \"three\"}}]");
  // Closing acts on the handle and not on one value, so the copy made from it next is closed as
  // well. The error then comes from streaming and has its own code, QFI6002.
  ASSERT_TRUE(call("CLOSEFILE", {again}).ok());
  FindArguments closed;
  closed.source = yl_value_copy(again);
  closed.kind = "FILE";
  closed.plan = contains("a");
  const RegexOutcome out = find(closed);
  EXPECT_EQ(out.code, "QFI6002");
  EXPECT_EQ(out.message, "cannot stream FIND source: FILE is already closed");
}

// Byte offsets and columns part ways in this text, as the accented letters take two bytes each.
// The first word starts at byte 2 and ends at 8, a length of 6 for five letters. The second starts
// at byte 9 and also at column 9, since the extra byte makes up for columns starting at 1.
TEST_F(Find, PathSourcesAreOpenedAndClosedByTheCall) {
  write_file("words.txt", "  h\xC3\xA9llo w\xC3\xB6rld_2\nxx y\n");
  FindArguments a;
  a.source = text(path("words.txt"));
  a.kind = "PATH";
  a.unit = "WORDS";
  a.plan = map_of({{"op", yl_value_string("IS_NOT_BLANK")}});
  a.marker = yl_value_logical(true);
  // Words are counted over the whole file and not per line. Leaving out the last two drops both
  // words of the second line, so the first line remains. The digit and the underscore belong to
  // the word they follow.
  set_selector(a, "EXCEPT_LAST", 2);
  const RegexOutcome words = find(a);
  ASSERT_TRUE(words.ok) << words.message;
  EXPECT_EQ(words.shown,
            "[{\"Value\": \"h\xC3\xA9llo\", \"Source\": \"" + path("words.txt") +
                "\", \"Line\": 1, \"Column\": 3, \"Start\": 2, \"End\": 8, \"Length\": 6, \"UnitIndex\": 1, "
                "\"MatchIndex\": 1, \"Groups\": [\"h\xC3\xA9llo\"], \"NamedGroups\": {}}, "
                "{\"Value\": \"w\xC3\xB6rld_2\", \"Source\": \"" +
                path("words.txt") +
                "\", \"Line\": 1, \"Column\": 9, \"Start\": 9, \"End\": 17, \"Length\": 8, \"UnitIndex\": 2, "
                "\"MatchIndex\": 2, \"Groups\": [\"w\xC3\xB6rld_2\"], \"NamedGroups\": {}}]");
  EXPECT_EQ(
      over("  h\xC3\xA9llo w\xC3\xB6rld_2", contains("l"), [](FindArguments& b) { b.unit = "WORDS"; }).shown,
      "[\"h\xC3\xA9llo\", \"w\xC3\xB6rld_2\"]");
}

// The lines of a FILE were checked as UTF-8 when read, so their matches skip that check: they must find
// exactly what the same text finds, the limits and byte mode included.
TEST_F(Find, FileLinesMatchAsTheSameTextDoes) {
  // The content mixes multibyte letters, a long run that ends in a different letter, a CR LF, an
  // empty line and a last line without a break, so that lines cut from the file can differ from
  // the text in as many ways as possible.
  const std::string content =
      "h\xC3\xA9llo W\xC3\xB6rld\n" + std::string(30, 'a') + "b\nx_1 \xE2\x82\xAC 42\r\n\n\xC3\xA9";
  write_file("same.txt", content);
  const struct {
    const char* unit;
    const char* flags;
    // A function and not a value, because each case needs four plans: one for the text and one for
    // the file, under both INTO and COUNT.
    YLValue (*plan)();  // each call takes its plan over
  } cases[] = {
      {"LINES", "u", [] { return contains("\xC3\xA9"); }},
      {"LINES", "ui", [] { return contains("w\xC3\x96"); }},
      {"LINES", "u", [] { return predicate_of("REGEX", text("(a+)+$")); }},
      {"LINES", "u",
       [] { return binary_of("OR", predicate_of("REGEX", text("\\d")), contains("\xE2\x82\xAC")); }},
      {"LINES", "a", [] { return contains("\xC3\xA9"); }},
      {"WORDS", "u",
       [] {
         return map_of({{"op", yl_value_string("IS_NOT_BLANK")}});
       }},
      {"WORDS", "ui", [] { return predicate_of("REGEX", text("^\\p{Lu}")); }},
  };
  // The pattern with nested repetition is the hard case. On thirty letters followed by a b it can
  // split the run in an exponential number of ways before it fails. The test does not fix the
  // outcome, only that text and file agree on it.
  for (const auto& c : cases) {
    for (const char* operation : {"INTO", "COUNT"}) {
      // Both runs share these settings, so only the source differs. Details stay off on purpose:
      // they include a Source entry, which is the path for one run and a fixed label for the
      // other, and the results could never be equal.
      auto adjust = [&](FindArguments& a) {
        a.unit = c.unit;
        a.flags = c.flags;
        a.operation = operation;
      };
      const RegexOutcome from_text = over(content, c.plan(), adjust);
      const RegexOutcome from_file = over(path("same.txt"), c.plan(), [&](FindArguments& a) {
        adjust(a);
        a.kind = "PATH";
      });
      EXPECT_EQ(from_file.ok, from_text.ok) << c.unit << " " << operation;
      EXPECT_EQ(from_file.shown, from_text.shown) << c.unit << " " << operation;
      // The code and message are compared too, so that a run which fails on the text must fail in
      // the same way on the file.
      EXPECT_EQ(from_file.code, from_text.code) << c.unit << " " << operation;
      EXPECT_EQ(from_file.message, from_text.message);
    }
  }
}

// Here each match is a unit, so selectors count matches: FIRST 2 stops after 22 although a third
// run of digits follows.
TEST_F(Find, MatchesAreUnitsOfOneLeaf) {
  EXPECT_EQ(over("a1b22c333", captured_digits("n"),
                 [](FindArguments& a) {
                   a.unit = "MATCHES";
                   set_selector(a, "FIRST", 2);
                 })
                .shown,
            "[\"1\", \"22\"]");
  // The empty string matches before the first letter, between the letters and at the end. That
  // makes three matches for three bytes plus an end, since the search moves on by whole characters
  // and never stops inside the two-byte letter.
  EXPECT_EQ(over("\xC3\xA9z", contains(""), [](FindArguments& a) { a.unit = "MATCHES"; }).shown,
            "[\"\", \"\", \"\"]");
  // An AND joins two conditions and has no single stretch of text to return as its match, so the
  // combination is refused although both sides occur.
  const RegexOutcome boolean = over("ab", binary_of("AND", contains("a"), contains("b")),
                                    [](FindArguments& a) { a.unit = "MATCHES"; });
  EXPECT_EQ(boolean.code, "QRG1305");
  EXPECT_EQ(boolean.message,
            "MATCHES mode requires one non-Boolean Natural Pattern or REGEX condition; use LINES, WORDS, or "
            "TEXT for "
            "Boolean predicates");
  // ITERATE gives detailed matches; Line and Column count from the start of the text.
  const RegexOutcome iterated = over("x\r\n\xC3\xA9 42\n7", captured_digits("n"), [](FindArguments& a) {
    a.unit = "MATCHES";
    a.operation = "ITERATE";
    a.marker = yl_value_logical(false);
  });
  EXPECT_EQ(
      iterated.shown,
      "[{\"Value\": \"42\", \"Source\": \"<text>\", \"Line\": 2, \"Column\": 3, \"Start\": 6, \"End\": 8, "
      "\"Length\": 2, \"UnitIndex\": 1, \"MatchIndex\": 1, \"Groups\": [\"42\", \"42\"], \"NamedGroups\": "
      "{\"n\": \"42\"}}, {\"Value\": \"7\", \"Source\": \"<text>\", \"Line\": 3, \"Column\": 1, \"Start\": "
      "9, "
      "\"End\": 10, \"Length\": 1, \"UnitIndex\": 2, \"MatchIndex\": 2, \"Groups\": [\"7\", \"7\"], "
      "\"NamedGroups\": {\"n\": \"7\"}}]");
  const RegexOutcome tricky = over("a\rb\r\nc", contains("c"), [](FindArguments& a) {
    a.unit = "MATCHES";
    a.marker = yl_value_logical(true);
  });
  EXPECT_NE(tricky.shown.find("\"Line\": 3, \"Column\": 1"), std::string::npos) << tricky.shown;
}

// The plans wrap every atom in a group, so a repeated letter nests one backtracking frame per letter.
TEST_F(Find, ARepeatedLetterMatchesAWordOfAMillionLetters) {
  // The word is long enough to use up a small matching stack, so a plain success is the whole
  // point of the first check.
  const std::string word(1000000, 'w');
  const RegexOutcome out = over("x " + word + " y", pattern_of({{"LETTER", quantifier("ONE_OR_MORE")}}),
                                [](FindArguments& a) { a.unit = "MATCHES"; });
  ASSERT_TRUE(out.ok) << out.message;
  // A counted repetition is compiled into copies of its group, which PCRE2 bounds: counts up to a million
  // pass the plan, but above 65535 (or once the copies grow too large) PCRE2 refuses them.
  const RegexOutcome longest =
      over(word, pattern_of({{"LETTER", quantifier("AT_LEAST", yl_value_integer(2000))}}),
           [](FindArguments& a) { a.operation = "COUNT"; });
  EXPECT_EQ(longest.shown, "1") << longest.message;
  // One above the largest count PCRE2 accepts. The plan passes its own check and the failure comes
  // from compiling, hence QRG1100.
  EXPECT_EQ(over(word, pattern_of({{"LETTER", quantifier("AT_LEAST", yl_value_integer(65536))}})).code,
            "QRG1100");
  // The same length again, this time with a named capture and with the match forced to cover the
  // whole text.
  const RegexOutcome valid =
      over(word, pattern_of({{"LETTER", quantifier("ONE_OR_MORE"), {}, {}, "w"}}), [](FindArguments& a) {
        a.unit = "TEXT";
        a.operation = "VALIDATE";
        a.marker = yl_value_logical(true);
      });
  EXPECT_EQ(valid.shown, ".T.");
}

// Even the largest JIT stack ends: running out of it is the family's limit error here too.
TEST_F(Find, AnExhaustedJitStackIsALimitError) {
  // Each pass through the group leaves a point to return to, as the other alternative may still
  // have to be tried. Twenty million letters therefore need more stack than the matcher may have.
  const RegexOutcome out = over(std::string(20000000, 'a'), predicate_of("REGEX", text("(?:(\\p{L})|x)+")),
                                [](FindArguments& a) { a.operation = "COUNT"; });
  EXPECT_EQ(out.code, "QRG1702");
  EXPECT_EQ(out.status, QARVI_REGEX_LIMIT_EXCEEDED);
  // PCRE2_ERROR_JIT_STACKLIMIT, the library's own code, passed on beside the general limit error.
  EXPECT_EQ(out.library_error, -46);
  EXPECT_EQ(out.message, "regular-expression matching exceeded the configured RegEx execution limit");
}

// Patterns and REGEX must cover the whole text: four digits accept 2024 but not 2024x. STARTS_WITH
// keeps its own meaning and accepts 2024x. The rule also holds inside NOT and OR: the digits in
// a2024 do not cover it, so NOT gives true, and in ab only the second side of the OR holds.
TEST_F(Find, ValidateJudgesTheWholeText) {
  struct Case {
    std::string subject;
    YLValue plan;
    const char* shown;
  } cases[] = {
      {"2024", pattern_of({{"DIGIT", quantifier("EXACTLY", yl_value_integer(4))}}), ".T."},
      {"2024x", pattern_of({{"DIGIT", quantifier("EXACTLY", yl_value_integer(4))}}), ".F."},
      {"2024x", predicate_of("STARTS_WITH", text("20")), ".T."},
      {"a2024", not_of(predicate_of("REGEX", text("\\d+"))), ".T."},
      {"ab", binary_of("OR", predicate_of("REGEX", text("a")), contains("b")), ".T."},
  };
  for (Case& c : cases) {
    const RegexOutcome out = over(c.subject, c.plan, [](FindArguments& a) {
      a.unit = "TEXT";
      a.operation = "VALIDATE";
      a.marker = yl_value_logical(true);
    });
    EXPECT_EQ(out.shown, c.shown) << c.subject << ": " << out.message;
  }
}

struct ReplaceCase {
  const char* label;
  std::string subject;
  std::string replacement;
  const char* selector;
  int64_t count;
  int64_t limit;
  // Kept as one string so that a single comparison covers both successful and failing templates.
  std::string expected;  // or "!" and the code
};

TEST_F(Find, ReplaceExpandsTheTemplateForTheSelectedMatches) {
  // Two dollars give one, and the & after them is then plain text. A dollar that begins no
  // reference stays as it is. Selectors count matches, so EXCEPT_LAST 5 of three replaces nothing
  // and returns the text unchanged, and ALTERNATE from the default start replaces the first and
  // third. LIMIT 1 stops after one replacement and keeps the rest.
  const ReplaceCase cases[] = {
      {"named", "a1b22", "<${n}>", "ALL", 0, -1, "a<1>b<22>"},
      {"angle named", "a1b22", "<$<n>>", "ALL", 0, -1, "a<1>b<22>"},
      {"dollar then amp", "a1b22", "$$&", "ALL", 0, -1, "a$&b$&"},
      {"whole match", "a1b22", "[$&|${0}|$0]", "ALL", 0, -1, "a[1|1|1]b[22|22|22]"},
      {"numbered", "a1b22", "($1)", "ALL", 0, -1, "a(1)b(22)"},
      {"not a reference", "a1b22", "$x", "ALL", 0, -1, "a$xb$x"},
      {"trailing dollar", "a1", "$", "ALL", 0, -1, "a$"},
      {"first", "1 2 3", "#", "FIRST", 1, -1, "# 2 3"},
      {"last", "1 2 3", "#", "LAST", 1, -1, "1 2 #"},
      {"last of more", "1 2 3", "#", "LAST", 5, -1, "# # #"},
      {"except last", "1 2 3", "#", "EXCEPT_LAST", 1, -1, "# # 3"},
      {"except last of more", "1 2 3", "#", "EXCEPT_LAST", 5, -1, "1 2 3"},
      {"except first", "1 2 3", "#", "EXCEPT_FIRST", 1, -1, "1 # #"},
      {"alternate", "1 2 3 4", "#", "ALTERNATE", 0, -1, "# 2 # 4"},
      {"limit", "1 2 3", "#", "ALL", 0, 1, "# 2 3"},
      {"no match", "abc", "#", "ALL", 0, -1, "abc"},
      {"missing group", "a1", "$9", "ALL", 0, -1, "!QRG1306"},
      {"unterminated", "a1", "${n", "ALL", 0, -1, "!QRG1306"},
      {"unknown name", "a1", "${m}", "ALL", 0, -1, "!QRG1306"},
      {"huge number", "a1", "$99999999999999999999", "ALL", 0, -1, "!QRG1306"},
  };
  for (const ReplaceCase& c : cases) {
    const RegexOutcome out = over(c.subject, captured_digits("n"), [&](FindArguments& a) {
      a.unit = "MATCHES";
      a.operation = "REPLACE";
      a.marker = text(c.replacement);
      set_selector(a, c.selector, c.count);
      a.limit = yl_value_integer(c.limit);
    });
    // The raw bytes are compared and not the shown form, which would put quotes around the text.
    const std::string got = out.ok ? out.bytes : "!" + out.code;
    EXPECT_EQ(got, c.expected) << c.label << ": " << out.message;
  }
  // Repeats the failing templates to check their texts, since the four share one code and only the
  // message tells the causes apart.
  auto message_of = [&](const char* replacement) {
    return over("a1", captured_digits("n"), [&](FindArguments& a) {
      a.unit = "MATCHES";
      a.operation = "REPLACE";
      a.marker = text(replacement);
    });
  };
  EXPECT_EQ(message_of("$9").message, "replacement refers to missing capture $9");
  EXPECT_EQ(message_of("ab${n").message, "unterminated replacement capture reference");
  EXPECT_EQ(message_of("ab${n").offset, 3u);
  EXPECT_EQ(message_of("${m}").message, "replacement refers to unknown capture 'm'");
  EXPECT_EQ(message_of("$99999999999999999999").message, "invalid numeric capture reference");
  EXPECT_EQ(message_of("$9").status, QARVI_REGEX_REPLACE_ERROR);
  // A group that did not take part adds nothing.
  const RegexOutcome optional = over("x", predicate_of("REGEX", text("(\\d)?x")), [](FindArguments& a) {
    a.unit = "MATCHES";
    a.operation = "REPLACE";
    a.marker = text("[$1]");
  });
  EXPECT_EQ(optional.bytes, "[]");
}

// The number of pieces is the number of cuts plus one, even when pieces are empty: three commas
// give four pieces, a lone comma two, and an empty text one.
TEST_F(Find, SplitCutsAtTheMatches) {
  struct Case {
    std::string subject;
    bool keep;
    // Counts cuts and not pieces. With limit 1 only the first comma cuts, and the later commas
    // stay in the last piece.
    int64_t limit;
    const char* shown;
  } cases[] = {
      {"a,b,,c", false, -1, "[\"a\", \"b\", \"\", \"c\"]"},
      {"a,b,,c", true, -1, "[\"a\", \",\", \"b\", \",\", \"\", \",\", \"c\"]"},
      {"a,b,,c", false, 1, "[\"a\", \"b,,c\"]"},
      {"", false, -1, "[\"\"]"},
      {",", false, -1, "[\"\", \"\"]"},
  };
  for (const Case& c : cases) {
    const RegexOutcome out = over(c.subject, contains(","), [&](FindArguments& a) {
      a.unit = "MATCHES";
      a.operation = "SPLIT";
      a.marker = yl_value_logical(c.keep);
      a.limit = yl_value_integer(c.limit);
    });
    EXPECT_EQ(out.shown, c.shown) << c.subject;
  }
  // Two single letters joined by OR still form a Boolean condition, so SPLIT refuses them although
  // one regular expression could express the same.
  const RegexOutcome either =
      over("a,b", binary_of("OR", contains(","), contains(";")), [](FindArguments& a) {
        a.unit = "MATCHES";
        a.operation = "SPLIT";
      });
  EXPECT_EQ(either.code, "QRG1305");
  EXPECT_EQ(either.message,
            "REPLACE, SPLIT, and ITERATE require one non-Boolean Natural Pattern or REGEX condition");
}

TEST_F(Find, WholeTextOperationsHaveTheirLimits) {
  // One match more than the limit, since each letter is a match of its own.
  const std::string many(kQfMaxCollectedMatches + 1, 'x');
  const RegexOutcome counted = over(many, contains("x"), [](FindArguments& a) {
    a.unit = "MATCHES";
    a.operation = "SPLIT";
  });
  EXPECT_EQ(counted.code, "QRG1702");
  EXPECT_EQ(counted.message, "Natural Pattern operation exceeds the 100000-match limit");
  // Exactly 100000 matches are still allowed, so this run gets past the limit on matches and meets
  // the one on output: 100000 times 700 bytes is 70000000, more than 67108864.
  const RegexOutcome grown = over(std::string(100000, 'x'), contains("x"), [](FindArguments& a) {
    a.unit = "MATCHES";
    a.operation = "REPLACE";
    a.marker = text(std::string(700, 'y'));
  });
  EXPECT_EQ(grown.code, "QRG1704");
  EXPECT_EQ(grown.status, QARVI_REGEX_LIMIT_EXCEEDED);
  EXPECT_EQ(grown.message, "Natural Pattern output exceeds the 67108864-byte limit");
}

TEST_F(Find, WholeTextOperationsReadFilesFromWhereTheyStand) {
  write_file("csv.txt", "head\nx,y\n");
  const YLValue file = keep(call("OPEN", {path_value("csv.txt"), str("r")}));
  // Moves the handle past the first line, so the SPLIT below receives only the rest. Its last
  // piece keeps the line break, because a whole-text operation does not cut the source into lines.
  EXPECT_EQ(call("READLINE", {file}).text(), "head");
  FindArguments a;
  a.source = yl_value_copy(file);
  a.kind = "FILE";
  a.unit = "MATCHES";
  a.operation = "SPLIT";
  a.plan = contains(",");
  EXPECT_EQ(find(a).shown, "[\"x\", \"y\\n\"]");
  // A PATH source is read from its beginning, whatever the open handle on the same file has
  // consumed. Value is the whole unit, but Start, End and Length describe the match, the final
  // break at byte 8. Line stays 1 and Column is 9: for a TEXT unit the column runs on across the
  // break inside it, unlike the positions given for MATCHES.
  FindArguments t;
  t.source = text(path("csv.txt"));
  t.kind = "PATH";
  t.unit = "TEXT";
  t.plan = predicate_of("ENDS_WITH", text("\n"));
  t.marker = yl_value_logical(true);
  EXPECT_EQ(find(t).shown,
            "[{\"Value\": \"head\\nx,y\\n\", \"Source\": \"" + path("csv.txt") +
                "\", \"Line\": 1, \"Column\": 9, \"Start\": 8, \"End\": 9, \"Length\": 1, \"UnitIndex\": 1, "
                "\"MatchIndex\": 1, \"Groups\": [\"\\n\"], \"NamedGroups\": {}}]");
}

}  // namespace
