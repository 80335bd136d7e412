// The natural-pattern statements as the later stages see them: the eleven QARVIFIND arguments, the
// shape of the find plan, the statement nodes around the call, recovery, and the two per-condition
// limits at and past their edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/support/front_end.h"

namespace {

using qarvi_test::FrontEnd;

// Parses short natural-pattern statements and checks the tree that stands for them: a QARVIFIND
// call wrapped in an Assign or, for ITERATE, in a ForEach. Body wraps the text in a routine, runs
// the front end and finds the statement and its call; render turns the call's arguments into
// compact text that the tests compare as strings. Further tests check source positions,
// diagnostics and how parsing resumes after an error. The last group builds very long or deep
// conditions to pin the operator and nesting limits on both sides of their edge.
std::string repeat(const std::string& text, size_t count) {
  std::string result;
  result.reserve(text.size() * count);
  for (size_t i = 0; i < count; ++i) result += text;
  return result;
}

// A compact rendering of plan values: maps as {key: value, ...} with the keys unquoted, arrays as
// [a, b], literals and identifiers as their text, anything else as its kind and text.
std::string render(const YLAstNode* node) {
  // Nodes may have no text, and building a string from null is undefined, so an empty string
  // stands in. That is why an index node renders as "Index " with a trailing space.
  std::string text = node->text != nullptr ? node->text : "";
  auto child = [&](uint64_t i) { return node->children[i]; };
  switch (node->kind) {
    case YL_AST_LITERAL:
    case YL_AST_IDENTIFIER:
      return text;
    case YL_AST_MAP: {
      std::string out = "{";
      for (uint64_t i = 0; i < node->child_count; ++i) {
        // A map entry holds its key as a quoted literal and then its value. Taking size minus 2
        // characters from position 1 strips the quotes, so "op" in quotes becomes op.
        std::string key = child(i)->children[0]->text;
        out += (i ? ", " : "") + key.substr(1, key.size() - 2) + ": " + render(child(i)->children[1]);
      }
      return out + "}";
    }
    case YL_AST_ARRAY: {
      std::string out = "[";
      for (uint64_t i = 0; i < node->child_count; ++i) out += (i ? ", " : "") + render(child(i));
      return out + "]";
    }
    // The parentheses expose the grouping of the tree: 2 + 1 renders as (2 + 1), which
    // distinguishes one compound argument from several plain ones.
    case YL_AST_BINARY:
      return "(" + render(child(0)) + " " + text + " " + render(child(1)) + ")";
    default:
      return std::string(yl_ast_type_name(node->kind)) + " " + text;
  }
}

// One routine body (from line 2) run through the front end, with access to its first statement.
class Body {
 public:
  explicit Body(const std::string& body) : run_("FUNCTION F\n" + body + "\nENDFUNC\n") {}

  // The block is taken as the routine's last child, whatever precedes it. An index past the end
  // gives null, which callers have to rule out before they dereference it.
  const YLAstNode* statement(uint64_t index = 0) const {
    const YLAstNode* routine = run_.tree()->children[0];
    const YLAstNode* block = routine->children[routine->child_count - 1];
    return index < block->child_count ? block->children[index] : nullptr;
  }
  // The QARVIFIND call of the first statement: the second child of an Assign, the one before the
  // body of a ForEach.
  const YLAstNode* call() const {
    const YLAstNode* node = statement();
    // A ForEach has an optional index variable in front, so the call is counted from the end:
    // position 2 of the four children i, m, call, body, and position 1 of the three without an
    // index.
    return node->kind == YL_AST_ASSIGN ? node->children[1] : node->children[node->child_count - 2];
  }
  std::vector<std::string> arguments() const {
    std::vector<std::string> rendered;
    for (uint64_t i = 0; i < call()->child_count; ++i) rendered.push_back(render(call()->children[i]));
    return rendered;
  }
  // The checked access throws on a short argument list, so a missing argument fails the test
  // instead of reading past the end.
  std::string argument(size_t index) const { return arguments().at(index); }
  std::string plan() const { return argument(6); }
  std::string diagnostics() const { return run_.diagnostic_listing(); }
  const FrontEnd& run() const { return run_; }

 private:
  // Owns the tree, so pointers from statement() and call() are valid only as long as this Body. A
  // temporary Body lasts until the end of its full expression, which is enough for the one-line
  // expectations.
  FrontEnd run_;
};

// Zero-based positions in the QARVIFIND argument list. The source, its kind, the selection and the
// plan, at 0, 1, 2 and 6, are addressed by plain numbers instead.
constexpr size_t kCount = 3, kStart = 4, kUnit = 5, kFlags = 7, kLimit = 8, kExtra = 9, kOperation = 10;

TEST(NaturalPatternCall, FindOfAllLinesHasTheElevenArgumentsInOrder) {
  Body find("FIND FROM TEXT s ALL LINES WHERE CONTAINS \"ab\" INTO r");
  EXPECT_EQ(find.diagnostics(), "");
  const YLAstNode* assign = find.statement();
  EXPECT_EQ(assign->kind, static_cast<uint32_t>(YL_AST_ASSIGN));
  EXPECT_STREQ(assign->text, "FIND");
  EXPECT_STREQ(assign->children[0]->text, "r");
  EXPECT_STREQ(find.call()->text, "QARVIFIND");
  // Shows the defaults of a statement without options: count 0, start 1, flags "u", limit -1 and
  // extra .F. still fill their places, so the later positions do not shift.
  EXPECT_EQ(find.arguments(), (std::vector<std::string>{"s", "\"TEXT\"", "\"ALL\"", "0", "1", "\"LINES\"",
                                                        "{op: \"CONTAINS\", value: \"ab\"}", "\"u\"", "-1",
                                                        ".F.", "\"INTO\""}));
  // The words stand at FIND, except the unit, which stands at its own word.
  EXPECT_EQ(find.call()->children[1]->location.column, 1);
  // LINES starts at column 22 of the statement, after "FIND FROM TEXT s ALL ". The source kind, in
  // contrast, reports column 1 although TEXT is written further on.
  EXPECT_EQ(find.call()->children[kUnit]->location.column, 22);
}

TEST(NaturalPatternCall, EachStatementFillsSelectionUnitExtraAndOperation) {
  struct Case {
    const char* body;
    std::vector<std::string> selection_and_unit;  // selection, count, start, unit
    const char* extra;
    const char* operation;
  };
  // Omitted parts get defaults: EXCEPT LAST without a number counts 1, REPLACE and SPLIT without a
  // selection take all MATCHES, and VALIDATE works on TEXT. Singular units become plural. STARTING
  // WITH may stand before or after the unit, and extra carries details, the replacement or the
  // kept delimiters depending on the statement.
  const Case cases[] = {
      {"FIND FROM 'a.txt' FIRST 3 LINES WHERE TAB INTO r",
       {"\"FIRST\"", "3", "1", "\"LINES\""},
       ".F.",
       "\"INTO\""},
      {"FIND FROM FILE f LAST n WORDS WHERE TAB WITH DETAILS COUNT TO c",
       {"\"LAST\"", "n", "1", "\"WORDS\""},
       ".T.",
       "\"COUNT\""},
      {"FIND FROM TEXT s EXCEPT LAST LINES WHERE TAB INTO r",
       {"\"EXCEPT_LAST\"", "1", "1", "\"LINES\""},
       ".F.",
       "\"INTO\""},
      {"FIND FROM TEXT s EXCEPT FIRST 2 + 1 MATCH WHERE TAB INTO r",
       {"\"EXCEPT_FIRST\"", "(2 + 1)", "1", "\"MATCHES\""},
       ".F.",
       "\"INTO\""},
      {"FIND FROM TEXT s ALTERNATE STARTING WITH 2 TEXT WHERE TAB INTO r",
       {"\"ALTERNATE\"", "0", "2", "\"TEXT\""},
       ".F.",
       "\"INTO\""},
      {"FIND FROM TEXT s ALTERNATE LINE STARTING WITH k WHERE TAB INTO r",
       {"\"ALTERNATE\"", "0", "k", "\"LINES\""},
       ".F.",
       "\"INTO\""},
      {"REPLACE FROM TEXT s FIRST MATCH WHERE TAB WITH \" \" INTO s",
       {"\"FIRST\"", "1", "1", "\"MATCHES\""},
       "\" \"",
       "\"REPLACE\""},
      {"REPLACE FROM TEXT s EXCEPT FIRST 2 MATCHES WHERE TAB WITH t INTO s",
       {"\"EXCEPT_FIRST\"", "2", "1", "\"MATCHES\""},
       "t",
       "\"REPLACE\""},
      {"REPLACE FROM TEXT s WHERE TAB WITH t INTO s",
       {"\"ALL\"", "0", "1", "\"MATCHES\""},
       "t",
       "\"REPLACE\""},
      {"SPLIT FROM TEXT s WHERE TAB INTO p", {"\"ALL\"", "0", "1", "\"MATCHES\""}, ".F.", "\"SPLIT\""},
      {"SPLIT FROM TEXT s WHERE TAB KEEP DELIMITERS INTO p",
       {"\"ALL\"", "0", "1", "\"MATCHES\""},
       ".T.",
       "\"SPLIT\""},
      {"VALIDATE FROM TEXT s WHERE TAB INTO ok", {"\"ALL\"", "0", "1", "\"TEXT\""}, ".T.", "\"VALIDATE\""},
      {"ITERATE FROM TEXT s ALTERNATE MATCHES STARTING WITH 3 WHERE TAB AS m\nENDITERATE",
       {"\"ALTERNATE\"", "0", "3", "\"MATCHES\""},
       ".T.",
       "\"ITERATE\""},
  };
  for (const Case& c : cases) {
    Body body(c.body);
    // Stops before the arguments are examined, since a statement with a syntax error would make
    // the comparisons below misleading.
    ASSERT_EQ(body.diagnostics(), "") << c.body;
    std::vector<std::string> arguments = body.arguments();
    ASSERT_EQ(arguments.size(), 11u) << c.body;
    // The range is half open, so it covers positions 2 to 5: selection, count, start and unit.
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 2, arguments.begin() + 6), c.selection_and_unit)
        << c.body;
    EXPECT_EQ(arguments[kExtra], c.extra) << c.body;
    EXPECT_EQ(arguments[kOperation], c.operation) << c.body;
  }
}

TEST(NaturalPatternCall, FlagsFollowTheirFixedOrderWhateverTheOptionOrder) {
  const char* kPrefix = "FIND FROM TEXT s ALL LINES WHERE TAB ";
  EXPECT_EQ(Body(std::string(kPrefix) + "INTO r").argument(kFlags), "\"u\"");
  // The options arrive as m then i, yet the string is "uim". The order is u, i, m, s, so equal
  // option sets give equal strings.
  EXPECT_EQ(Body(std::string(kPrefix) + "MULTILINE IGNORE CASE INTO r").argument(kFlags), "\"uim\"");
  EXPECT_EQ(Body(std::string(kPrefix) + "DOT MATCHES NEWLINE INTO r").argument(kFlags), "\"us\"");
  EXPECT_EQ(Body(std::string(kPrefix) + "dot matches newline multiline ignore case INTO r").argument(kFlags),
            "\"uims\"");
  // CASE SENSITIVE is the default and sets no flag.
  EXPECT_EQ(Body(std::string(kPrefix) + "CASE SENSITIVE INTO r").argument(kFlags), "\"u\"");
}

TEST(NaturalPatternCall, SecondLimitReplacesTheFirstAndIsReported) {
  Body replace("REPLACE FROM TEXT s WHERE TAB WITH t LIMIT 1 LIMIT n * 2 INTO s");
  // The later value wins even though it is an error, so the statement keeps a complete argument
  // list. The report stands at the second LIMIT, column 46.
  EXPECT_EQ(replace.argument(kLimit), "(n * 2)");
  EXPECT_EQ(replace.diagnostics(),
            "test.qarvi:2:46: error QRG1006: LIMIT may appear only once in a REPLACE statement\n");
  EXPECT_EQ(Body("SPLIT FROM TEXT s WHERE TAB LIMIT 7 INTO p").argument(kLimit), "7");
}

TEST(NaturalPatternPlan, NotRunsCancelInPairs) {
  const std::string kPrefix = "FIND FROM TEXT s ALL LINES WHERE ";
  // An even run of NOT leaves the bare condition and an odd run leaves a single NOT map, so long
  // runs do not deepen the plan.
  EXPECT_EQ(Body(kPrefix + "NOT NOT CONTAINS x INTO r").plan(), "{op: \"CONTAINS\", value: x}");
  EXPECT_EQ(Body(kPrefix + "NOT CONTAINS x INTO r").plan(),
            "{op: \"NOT\", child: {op: \"CONTAINS\", value: x}}");
  // Three NOT words reduce to one. The NOT inside IS NOT BLANK belongs to that predicate and is
  // not part of the run, and the line breaks between the words do not end it.
  Body three(kPrefix + "not\n NOT\n not IS NOT BLANK INTO r");
  EXPECT_EQ(three.plan(), "{op: \"NOT\", child: {op: \"IS_NOT_BLANK\"}}");
  EXPECT_EQ(three.call()->children[6]->location.column, 34);  // the first NOT of the run
}

TEST(NaturalPatternPlan, AndBindsTighterThanOrAndBothAssociateLeft) {
  const std::string kPrefix = "FIND FROM TEXT s ALL LINES WHERE ";
  // Without parentheses b AND c forms the right side of the OR. For TAB OR DIGIT OR LETTER the
  // first two operands form the left map of the outer OR.
  EXPECT_EQ(
      Body(kPrefix + "CONTAINS a OR CONTAINS b AND CONTAINS c INTO r").plan(),
      "{op: \"OR\", left: {op: \"CONTAINS\", value: a}, right: {op: \"AND\", left: {op: \"CONTAINS\", value: "
      "b}, right: {op: \"CONTAINS\", value: c}}}");
  EXPECT_EQ(
      Body(kPrefix + "TAB OR DIGIT OR LETTER INTO r").plan(),
      "{op: \"OR\", left: {op: \"OR\", left: {op: \"PATTERN\", items: [{atom: \"TAB\", quantifier: {kind: "
      "\"ONE\"}}]}, right: {op: \"PATTERN\", items: [{atom: \"DIGIT\", quantifier: {kind: \"ONE\"}}]}}, "
      "right: {op: \"PATTERN\", items: [{atom: \"LETTER\", quantifier: {kind: \"ONE\"}}]}}");
  // Parentheses change the grouping, here putting the OR under the AND, but leave no node of their
  // own in the plan.
  EXPECT_EQ(
      Body(kPrefix + "(IS BLANK OR TAB) AND NOT (EQUALS e) INTO r").plan(),
      "{op: \"AND\", left: {op: \"OR\", left: {op: \"IS_BLANK\"}, right: {op: \"PATTERN\", items: [{atom: "
      "\"TAB\", quantifier: {kind: \"ONE\"}}]}}, right: {op: \"NOT\", child: {op: \"EQUALS\", value: e}}}");
}

TEST(NaturalPatternPlan, PredicatesTakeEqualityLevelOperands) {
  const std::string kPrefix = "FIND FROM TEXT s ALL LINES WHERE ";
  // An operand may contain + and = but stops at the word AND. So a + b is the first value, and c =
  // d is compared inside the second instead of ending the condition.
  EXPECT_EQ(Body(kPrefix + "STARTS WITH a + b AND ENDING WITH c = d INTO r").plan(),
            "{op: \"AND\", left: {op: \"STARTS_WITH\", value: (a + b)}, right: {op: \"ENDS_WITH\", value: (c "
            "= d)}}");
  EXPECT_EQ(Body(kPrefix + "STARTING FROM p INTO r").plan(), "{op: \"STARTS_WITH\", value: p}");
  EXPECT_EQ(Body(kPrefix + "ENDS WITH p INTO r").plan(), "{op: \"ENDS_WITH\", value: p}");
  EXPECT_EQ(Body(kPrefix + "MATCHES REGEX re INTO r").plan(), "{op: \"REGEX\", value: re}");
  // The dotted operators are not words of the sub-language, and parse_equality leaves them alone.
  Body dotted(kPrefix + "CONTAINS a .AND. CONTAINS b INTO r");
  // The condition ends after a because .AND. does not continue it. The parser then looks for INTO,
  // finds the dotted operator and reports the missing clause.
  EXPECT_EQ(dotted.plan(), "{op: \"CONTAINS\", value: a}");
  EXPECT_NE(dotted.diagnostics().find("QRG1501: FIND requires INTO"), std::string::npos);
}

TEST(NaturalPatternPlan, PatternAtomsCarryTheirEntriesInOrder) {
  const std::string kPrefix = "FIND FROM TEXT s ALL MATCHES WHERE ";
  // Atom entries come in the order value, value2, atom, quantifier, capture, with unused ones left
  // out. Plural words are reduced to the singular atom name, and an atom without a quantifier gets
  // ONE.
  EXPECT_EQ(Body(kPrefix + "ONE OR MORE DIGITS FOLLOWED BY \"ab\" INTO r").plan(),
            "{op: \"PATTERN\", items: [{atom: \"DIGIT\", quantifier: {kind: \"ONE_OR_MORE\"}}, {value: "
            "\"ab\", atom: "
            "\"LITERAL\", quantifier: {kind: \"ONE\"}}]}");
  // BETWEEN before the atom is a repetition count with min and max, whereas CHARACTER BETWEEN in
  // the next case is an atom whose bounds are value and value2. The AND inside either form joins
  // the bounds and not two conditions.
  EXPECT_EQ(
      Body(kPrefix + "CAPTURE AS num BETWEEN 1 AND n DIGIT INTO r").plan(),
      "{op: \"PATTERN\", items: [{atom: \"DIGIT\", quantifier: {kind: \"BETWEEN\", min: 1, max: n}, capture: "
      "\"num\"}]}");
  // CAPTURE without AS still adds the entry, with an empty name, so an unnamed capture can be told
  // from no capture.
  EXPECT_EQ(
      Body(kPrefix + "CAPTURE CHARACTER BETWEEN \"a\" AND z INTO r").plan(),
      "{op: \"PATTERN\", items: [{value: \"a\", value2: z, atom: \"CHARACTER_BETWEEN\", quantifier: {kind: "
      "\"ONE\"}, capture: \"\"}]}");
  EXPECT_EQ(Body(kPrefix + "AT MOST 2 NONE OF \"xy\" FOLLOWED BY AT LEAST 1 ONE OF set INTO r").plan(),
            "{op: \"PATTERN\", items: [{value: \"xy\", atom: \"NONE_OF\", quantifier: {kind: \"AT_MOST\", "
            "max: 2}}, "
            "{value: set, atom: \"ONE_OF\", quantifier: {kind: \"AT_LEAST\", min: 1}}]}");
  // ONE not followed by OR MORE is the atom ONE OF; ZERO OR MORE is a quantifier.
  EXPECT_EQ(Body(kPrefix + "ONE OF s FOLLOWED BY ZERO OR MORE ANY CHARACTER INTO r").plan(),
            "{op: \"PATTERN\", items: [{value: s, atom: \"ONE_OF\", quantifier: {kind: \"ONE\"}}, {atom: "
            "\"ANY_CHARACTER\", quantifier: {kind: \"ZERO_OR_MORE\"}}]}");
  EXPECT_EQ(
      Body(kPrefix + "OPTIONAL WORD BOUNDARY FOLLOWED BY EXACTLY 2 LETTERS FOLLOWED BY START OF LINE INTO r")
          .plan(),
      "{op: \"PATTERN\", items: [{atom: \"WORD_BOUNDARY\", quantifier: {kind: \"OPTIONAL\"}}, {atom: "
      "\"LETTER\", "
      "quantifier: {kind: \"EXACTLY\", min: 2}}, {atom: \"START_OF_LINE\", quantifier: {kind: \"ONE\"}}]}");
}

TEST(NaturalPatternPlan, EveryNodeOfAnAtomStandsAtItsFirstToken) {
  Body find("FIND FROM TEXT s ALL MATCHES WHERE CAPTURE AS k OPTIONAL \"x\" INTO r");
  // Walks from the plan map to its second entry, items, then to that entry's value, the array, and
  // to the first atom map in it.
  const YLAstNode* atom = find.call()->children[6]->children[1]->children[1]->children[0];
  std::vector<const YLAstNode*> pending{atom};
  size_t checked = 0;
  while (!pending.empty()) {
    const YLAstNode* node = pending.back();
    pending.pop_back();
    // Column 36 is where CAPTURE begins. Even the node for "x" must report it, although the
    // literal itself is written at column 58.
    EXPECT_EQ(node->location.column, 36)
        << yl_ast_type_name(node->kind) << " " << (node->text ? node->text : "");
    ++checked;
    for (uint64_t i = 0; i < node->child_count; ++i) pending.push_back(node->children[i]);
  }
  // Counting guards against a walk that checks too little. The atom map is 1, its four entries
  // with key and value are 12, and the single kind entry inside the quantifier map adds 3, which
  // makes 16.
  EXPECT_EQ(checked, 16u);
}

TEST(NaturalPatternPlan, NewlineIsRefusedOnlyWhenTheUnitIsLines) {
  // A line does not contain its own line break, so NEWLINE is an error with LINES. SPLIT defaults
  // to MATCHES and accepts it.
  EXPECT_NE(Body("FIND FROM TEXT s ALL LINES WHERE NEWLINE INTO r").diagnostics().find("QRG1104"),
            std::string::npos);
  EXPECT_EQ(Body("FIND FROM TEXT s ALL TEXT WHERE NEWLINE INTO r").diagnostics(), "");
  EXPECT_EQ(Body("SPLIT FROM TEXT s WHERE NEWLINE INTO r").diagnostics(), "");
}

TEST(NaturalPatternStatement, AssignmentTargetsOfIntoKeepIndexAndMemberSuffixes) {
  Body replace("REPLACE FROM TEXT s WHERE TAB WITH t INTO m[1].p");
  EXPECT_EQ(replace.diagnostics(), "");
  // The outermost suffix is the outermost node: the member p holds the index node for m[1] as its
  // first child.
  EXPECT_EQ(render(replace.statement()->children[0]), "Member p");
  EXPECT_EQ(render(replace.statement()->children[0]->children[0]), "Index ");
  // A number cannot be assigned to, so an error name takes the target's place and the Assign keeps
  // its usual shape.
  EXPECT_STREQ(Body("SPLIT FROM TEXT s WHERE TAB INTO 1").statement()->children[0]->text, "<error>");
}

TEST(NaturalPatternStatement, IterateIsAForEachOverTheCall) {
  Body iterate(
      "ITERATE FROM TEXT s WHERE DIGIT AS m WITH INDEX i\n"
      "  ? i, m\n"
      "END ITERATE M\n"
      "x = 1");
  EXPECT_EQ(iterate.diagnostics(), "");
  const YLAstNode* loop = iterate.statement();
  EXPECT_EQ(loop->kind, static_cast<uint32_t>(YL_AST_FOR_EACH));
  EXPECT_STREQ(loop->text, "ITERATE");
  // With an index variable the children are index, match variable, call and body. Without one, as
  // in the last expectation, the index is left out rather than filled with a placeholder.
  ASSERT_EQ(loop->child_count, 4u);
  EXPECT_STREQ(loop->children[0]->text, "i");
  EXPECT_STREQ(loop->children[1]->text, "m");
  EXPECT_STREQ(loop->children[2]->text, "QARVIFIND");
  EXPECT_EQ(loop->children[3]->child_count, 1u);
  EXPECT_EQ(iterate.statement(1)->kind, static_cast<uint32_t>(YL_AST_ASSIGN));
  Body plain("ITERATE FROM TEXT s WHERE DIGIT AS m INDEX j\nENDITERATE");
  EXPECT_STREQ(plain.statement()->children[0]->text, "j");
  EXPECT_EQ(Body("ITERATE FROM TEXT s WHERE DIGIT AS m\nENDITERATE").statement()->child_count, 3u);
}

TEST(NaturalPatternStatement, IterateWithoutMatchVariableHasAnErrorNameAndNoBody) {
  Body iterate("ITERATE FROM TEXT s WHERE DIGIT AS\n  x = 1\nENDITERATE");
  const YLAstNode* loop = iterate.statement();
  // The loop keeps its three children, error name, call and empty block, so code that counts
  // children from the end still finds the call.
  ASSERT_EQ(loop->child_count, 3u);
  EXPECT_STREQ(loop->children[0]->text, "<error>");
  EXPECT_EQ(loop->children[2]->kind, static_cast<uint32_t>(YL_AST_BLOCK));
  EXPECT_EQ(loop->children[2]->child_count, 0u);
  // The following lines are ordinary statements of the routine.
  EXPECT_EQ(iterate.statement(1)->kind, static_cast<uint32_t>(YL_AST_ASSIGN));
}

TEST(NaturalPatternStatement, ClausesMaySpanLinesAndAMissingIntoLeavesTheNextLineAlone) {
  // Line breaks between clauses do not end the statement, and x = 1 after the destination is still
  // parsed as a separate statement.
  Body spread("SPLIT\n  FROM\n  TEXT s\n  WHERE TAB\n  KEEP DELIMITERS\n  INTO\n  p\nx = 1");
  EXPECT_EQ(spread.diagnostics(), "");
  EXPECT_EQ(spread.statement(1)->kind, static_cast<uint32_t>(YL_AST_ASSIGN));
  Body missing("VALIDATE FROM TEXT s WHERE TAB\nok = 1");
  // Column 31 is the position just after TAB, where INTO was expected. The line break is not
  // skipped while looking for it, so ok = 1 is not consumed.
  EXPECT_EQ(missing.diagnostics(), "test.qarvi:2:31: error QRG1501: VALIDATE requires INTO <destination>\n");
  EXPECT_STREQ(missing.statement()->children[0]->text, "<error>");
  EXPECT_STREQ(missing.statement(1)->children[0]->text, "ok");
}

TEST(NaturalPatternStatement, WordsAreMatchedByTextInAnyCase) {
  Body lower("find from text s all lines where is not blank case sensitive limit 3 count to n");
  EXPECT_EQ(lower.diagnostics(), "");
  // IS NOT BLANK has no operand, so the next words, case sensitive, are read as an option and not
  // as part of the condition.
  EXPECT_EQ(lower.plan(), "{op: \"IS_NOT_BLANK\"}");
  EXPECT_EQ(lower.argument(kLimit), "3");
  EXPECT_EQ(lower.argument(kOperation), "\"COUNT\"");
  // Without FROM next the words are plain identifiers.
  EXPECT_EQ(Body("find(x)").statement()->children[0]->kind, static_cast<uint32_t>(YL_AST_CALL));
  EXPECT_EQ(Body("Iterate = 2").statement()->kind, static_cast<uint32_t>(YL_AST_ASSIGN));
}

TEST(NaturalPatternStatement, FindWithoutIntoReportsEveryFollowingTokenUpToTheEnd) {
  Body find("FIND FROM TEXT s ALL LINES WHERE TAB\nx = 1");
  std::string listing = find.diagnostics();
  // Unlike VALIDATE, FIND looks for its destination across the line break. It reports x, =, 1 and
  // then ENDFUNC as it consumes them, which leaves the routine unclosed and brings the final error
  // at the end of the input.
  EXPECT_EQ(listing,
            "test.qarvi:3:1: error QRG1501: FIND requires INTO <variable> or COUNT TO <variable>\n"
            "test.qarvi:3:3: error QRG1501: FIND requires INTO <variable> or COUNT TO <variable>\n"
            "test.qarvi:3:5: error QRG1501: FIND requires INTO <variable> or COUNT TO <variable>\n"
            "test.qarvi:4:1: error QRG1501: FIND requires INTO <variable> or COUNT TO <variable>\n"
            "test.qarvi:5:1: error YL1101: expected ENDFUNC to close FUNCTION; found EOF\n");
  EXPECT_STREQ(find.statement()->children[0]->text, "<error>");
  EXPECT_EQ(find.argument(kOperation), "\"INTO\"");
}

// ---- Limits ---------------------------------------------------------------------------------------

// A FIND whose condition joins `operands` pattern operands with `op`.
std::string chained_find(size_t operands, const std::string& op) {
  // Needs at least one operand, because operands - 1 is unsigned. It yields one operator fewer
  // than operands, so 2049 operands mean 2048 operators.
  return "FIND FROM TEXT s ALL LINES WHERE TAB" + repeat(" " + op + " TAB", operands - 1) + " INTO r";
}

size_t count_maps_with_op(const YLAstNode* node, const std::string& op) {
  size_t count = 0;
  // An explicit stack replaces recursion, so the thousands of levels built by the limit tests cost
  // heap memory rather than call depth.
  std::vector<const YLAstNode*> pending{node};
  while (!pending.empty()) {
    const YLAstNode* current = pending.back();
    pending.pop_back();
    // The value's text is read only after the key has matched "op", because other entries can hold
    // maps or arrays whose text may be null.
    if (current->kind == YL_AST_MAP_ENTRY && std::string(current->children[0]->text) == "\"op\"" &&
        std::string(current->children[1]->text) == "\"" + op + "\"") {
      ++count;
    }
    for (uint64_t i = 0; i < current->child_count; ++i) pending.push_back(current->children[i]);
  }
  return count;
}

TEST(NaturalPatternLimits, OperatorLimitAllows2048AndReportsThe2049thOnce) {
  Body at_limit(chained_find(2049, "OR"));
  EXPECT_EQ(at_limit.diagnostics(), "");
  EXPECT_EQ(count_maps_with_op(at_limit.call(), "OR"), 2048u);
  // 2051 operands carry 2050 operators, two too many, to show that the second excess operator adds
  // no further report.
  Body past(chained_find(2051, "OR") + "\nx = 1");
  ASSERT_EQ(past.run().diagnostics().count, 1u) << past.diagnostics();
  const YLDiagItem& item = past.run().diagnostics().items[0];
  EXPECT_STREQ(item.code, "QRG1706");
  EXPECT_STREQ(item.message, "Natural Pattern condition exceeds the 2048-operator complexity limit");
  // The first OR stands at column 38 and each " OR TAB" is 7 characters long, so the 2049th OR is
  // 2048 steps further, at column 14374.
  EXPECT_EQ(item.location.column, 38 + 7 * 2048);  // the 2049th OR
  // The operands past the limit are dropped; the statement and the next one still parse.
  EXPECT_EQ(count_maps_with_op(past.call(), "OR"), 2048u);
  EXPECT_EQ(past.statement(1)->kind, static_cast<uint32_t>(YL_AST_ASSIGN));
}

TEST(NaturalPatternLimits, NotAndOrCountTogetherAndNotsPastTheLimitAreIgnored) {
  // 2048 NOT words cancel out; the 2049th is over the limit and ignored, so no NOT map remains.
  Body nots("FIND FROM TEXT s ALL LINES WHERE " + repeat("NOT ", 2049) + "TAB INTO r");
  EXPECT_EQ(nots.plan(), "{op: \"PATTERN\", items: [{atom: \"TAB\", quantifier: {kind: \"ONE\"}}]}");
  ASSERT_EQ(nots.run().diagnostics().count, 1u);
  EXPECT_STREQ(nots.run().diagnostics().items[0].code, "QRG1706");
  // Each repetition contributes one NOT and one AND, 2050 operators in total. Either kind alone
  // would be 1025 and within the limit, so the error proves a shared count.
  Body mixed("FIND FROM TEXT s ALL LINES WHERE " + repeat("NOT TAB AND ", 1025) + "TAB INTO r");
  ASSERT_EQ(mixed.run().diagnostics().count, 1u) << mixed.diagnostics().substr(0, 500);
  EXPECT_STREQ(mixed.run().diagnostics().items[0].code, "QRG1706");
}

TEST(NaturalPatternLimits, LimitsAreCountedPerStatement) {
  // Each statement has 1999 operators. Together they make 3998, which would exceed 2048 if the
  // counter were not reset between statements.
  Body two(chained_find(2000, "AND") + "\n" + chained_find(2000, "OR"));
  EXPECT_EQ(two.diagnostics(), "");
}

TEST(NaturalPatternLimits, NestingAllows1024GroupsAndReportsTheNextOnce) {
  Body at_limit("FIND FROM TEXT s ALL LINES WHERE " + repeat("(", 1024) + "TAB" + repeat(")", 1024) +
                " INTO r");
  EXPECT_EQ(at_limit.diagnostics(), "");
  // Two groups one level too deep: one report at the first, both skipped to their ")".
  std::string deep = repeat("(", 1024) + "(TAB) OR (DIGIT AND (LETTER))" + repeat(")", 1024);
  Body past("FIND FROM TEXT s ALL LINES WHERE " + deep + " INTO r\nx = 1");
  ASSERT_EQ(past.run().diagnostics().count, 1u) << past.diagnostics().substr(0, 500);
  const YLDiagItem& item = past.run().diagnostics().items[0];
  EXPECT_STREQ(item.code, "QRG1705");
  EXPECT_STREQ(item.message, "Natural Pattern condition nesting exceeds the 1024-level safety limit");
  // The condition starts at column 34 and 1024 opening parentheses are accepted, so the first one
  // over the limit is at column 1058.
  EXPECT_EQ(item.location.column, 34 + 1024);
  // Each skipped group leaves an INVALID map in its place, so the OR between them still has two
  // operands.
  EXPECT_EQ(count_maps_with_op(past.call(), "INVALID"), 2u);
  EXPECT_STREQ(past.statement()->children[0]->text, "r");
  EXPECT_EQ(past.statement(1)->kind, static_cast<uint32_t>(YL_AST_ASSIGN));
}

TEST(NaturalPatternLimits, DeeplyNestedIteratesEndInTheParserNestingLimit) {
  // The loops are left unclosed on purpose. One diagnostic in total shows that the general
  // 256-level limit stops the descent and that the open loops do not each add an error for a
  // missing ENDITERATE.
  Body nested(repeat("ITERATE FROM TEXT s WHERE TAB AS m\n", 100000));
  ASSERT_EQ(nested.run().diagnostics().count, 1u);
  EXPECT_STREQ(nested.run().diagnostics().items[0].message,
               "nesting of brackets, prefix operators and blocks exceeds the 256-level limit");
}

}  // namespace
