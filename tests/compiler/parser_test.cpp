// Parser behaviour beyond the golden corpus: tree shapes of single statements, recovery and
// progress on broken input, and the depth limits that keep deep nesting off the native stack.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "compiler/support/front_end.h"

namespace {

using qarvi_test::FrontEnd;

// The listing of the first statement of a one-function program whose body is `body` (line 2).
std::string first_statement(const std::string& body, std::string* diagnostics = nullptr) {
  FrontEnd run("FUNCTION F\n" + body + "\nENDFUNC\n");
  // Copied before the early returns below, so a caller gets the diagnostics even when no routine
  // or statement came out of the parse.
  if (diagnostics != nullptr) *diagnostics = run.diagnostic_listing();
  const YLAstNode* program = run.tree();
  if (program->child_count == 0) return "<no routine>";
  // The body block is the last child of the routine; nodes such as the parameters come before it.
  const YLAstNode* block = program->children[0]->children[program->children[0]->child_count - 1];
  if (block->child_count == 0) return "<no statement>";
  return qarvi_test::capture([&](FILE* stream) { yl_ast_print(block->children[0], stream); });
}

TEST(ParserTest, EmptySourceIsAnEmptyProgram) {
  FrontEnd run("");
  EXPECT_EQ(run.tree_listing(), "Program  @1:1\n");
  EXPECT_EQ(run.diagnostics().count, 0u);
}

// Two inputs are covered: no token array at all, and an array with no items. Both must give a
// childless Program that the caller frees. With no token to take a position from, the null case
// reports "<source>" at 1:1.
TEST(ParserTest, MissingOrEmptyTokenArrayGivesAProgramAtTheSourceStart) {
  YLAstNode* program = yl_parse_program(nullptr, nullptr);
  ASSERT_NE(program, nullptr);
  EXPECT_STREQ(program->location.path, "<source>");
  EXPECT_EQ(program->location.line, 1);
  EXPECT_EQ(program->location.column, 1);
  EXPECT_EQ(program->child_count, 0u);
  yl_ast_free(program);
  YLTokenArray empty{nullptr, 0, 0};
  program = yl_parse_program(&empty, nullptr);
  EXPECT_EQ(program->child_count, 0u);
  yl_ast_free(program);
}

TEST(ParserTest, TopLevelStatementIsReportedOnceAndItsLineSkipped) {
  FrontEnd run("x = f(1) + 2\nFUNCTION G\nENDFUNC\n");
  EXPECT_EQ(run.diagnostics().count, 1u);
  EXPECT_EQ(run.tree_listing(), "Program  @1:1\n  FunctionDecl G  @2:1\n    Block  @3:1\n");
}

TEST(ParserTest, ImportWithoutModuleNameKeepsAnEmptyModuleLiteral) {
  FrontEnd run("IMPORT FUNCTION f FROM 42\n");
  // The empty module literal takes the position of the offending token, the 42 at column 24. That
  // token is not consumed as a name, which is why the missing statement end is reported as well.
  EXPECT_EQ(run.tree_listing(),
            "Program  @1:1\n"
            "  ImportDecl f AS FUNCTION  @1:1\n"
            "    Literal  @1:24\n"
            "    Literal  @1:1\n"
            "    Identifier f  @1:17\n"
            "    Literal .F.  @1:1\n");
  EXPECT_EQ(run.diagnostics().count, 2u);  // the module name, then the statement end
}

TEST(ParserTest, QuotedNamesLoseOnlyTheirQuotes) {
  FrontEnd run("MODULE \"my mod\" VERSION \"1.0.0-rc.1\"\n");
  EXPECT_EQ(run.tree_listing(), "Program  @1:1\n  ModuleDecl my mod AS 1.0.0-rc.1  @1:1\n");
}

TEST(ParserTest, LoneQuoteModuleNameDoesNotUnderflow) {
  // The token is a single quote character, so taking one quote off each end would give a length of
  // -1. The expected result is an empty name with the default version 0.0.0.
  FrontEnd run("MODULE \"");
  EXPECT_EQ(run.tree_listing(), "Program  @1:1\n  ModuleDecl AS 0.0.0  @1:1\n");
}

TEST(ParserTest, AssignmentOrExpressionIsDecidedByAnEqualSignOutsideBrackets) {
  // An equal sign at bracket depth zero makes the statement an assignment. The one in "f(a = 1)"
  // is at depth one, so it stays a comparison inside the call, while "m[k] = v" and "o.p = v" show
  // that index and member expressions can be targets.
  EXPECT_EQ(first_statement("x = 1"), "Assign  @2:1\n  Identifier x  @2:1\n  Literal 1  @2:5\n");
  EXPECT_EQ(first_statement("x == 1"),
            "ExprStmt  @2:3\n  Binary ==  @2:3\n    Identifier x  @2:1\n    Literal 1  @2:6\n");
  EXPECT_EQ(first_statement("f(a = 1)"),
            "ExprStmt  @2:1\n  Call f  @2:1\n    Binary =  @2:5\n      Identifier a  @2:3\n      Literal 1  "
            "@2:7\n");
  EXPECT_EQ(
      first_statement("m[k] = v"),
      "Assign  @2:1\n  Index  @2:2\n    Identifier m  @2:1\n    Identifier k  @2:3\n  Identifier v  @2:8\n");
  EXPECT_EQ(first_statement("o.p = v"),
            "Assign  @2:1\n  Member p  @2:2\n    Identifier o  @2:1\n  Identifier v  @2:7\n");
  // An unbalanced closer never makes the count negative.
  EXPECT_EQ(first_statement("a) = 1").substr(0, 6), "Assign");
}

TEST(ParserTest, NaturalPatternWordsAreIdentifiersUnlessFromFollows) {
  EXPECT_EQ(first_statement("REPLACE = 1"), "Assign  @2:1\n  Identifier REPLACE  @2:1\n  Literal 1  @2:11\n");
  EXPECT_EQ(first_statement("Split(x)"), "ExprStmt  @2:1\n  Call Split  @2:1\n    Identifier x  @2:7\n");
  // EOLs between the word and FROM do not matter.
  std::string diagnostics;
  // FIND is separated from FROM by a blank line, so the lookahead has to skip line ends before it
  // decides. The trailing "x = 1" shows that the statement ends cleanly.
  std::string listing =
      first_statement("FIND\n\nFROM TEXT s ALL LINES WHERE IS BLANK INTO r\nx = 1", &diagnostics);
  // Only the first line of the listing is compared, which leaves the child nodes of the pattern
  // unchecked here.
  EXPECT_EQ(listing.substr(0, listing.find('\n')), "Assign FIND  @2:1");
  EXPECT_EQ(diagnostics, "");
}

TEST(ParserTest, FormStatementsBecomeFormCalls) {
  // The form name turns into a quoted string literal but keeps the position of the bare word,
  // column 9.
  EXPECT_EQ(first_statement("DISPOSE Main"),
            "ExprStmt  @2:1\n  Call CLOSEFORM  @2:1\n    Literal \"Main\"  @2:9\n");
  std::string diagnostics;
  // A failed SHOW still yields a node, an ExprStmt without children. The exact match on the
  // diagnostics also proves that the leftover "2 3" is skipped silently and that "y = 2" parses
  // normally.
  EXPECT_EQ(first_statement("SHOW 1 2 3\ny = 2", &diagnostics), "ExprStmt  @2:1\n");
  EXPECT_EQ(diagnostics, "test.qarvi:2:6: error YL1034: expected a form name after SHOW\n");
}

TEST(ParserTest, FailedCreateTableIsAnEmptyStatement) {
  std::string diagnostics;
  // The database expression takes in "db + 1" and stops at j, which stands where FROM is required.
  EXPECT_EQ(first_statement("CREATE TABLE t ON DATA db + 1 j", &diagnostics), "ExprStmt  @2:1\n");
  EXPECT_NE(diagnostics.find("expected FROM after database expression"), std::string::npos);
}

TEST(ParserTest, CreateWithoutTableIsAnOrdinaryStatement) {
  EXPECT_EQ(first_statement("Create(1)"), "ExprStmt  @2:1\n  Call Create  @2:1\n    Literal 1  @2:8\n");
}

TEST(ParserTest, QconnectPathJoinsTokensWithoutSpaces) {
  // The literal is built from the token texts, so the spaces around the slash are lost. It takes
  // the position of the first token, column 16.
  EXPECT_EQ(first_statement("QCONNECT USING conf / prod.ini"),
            "ExprStmt  @2:1\n  Call QCONNECT  @2:1\n    Literal \"conf/prod.ini\"  @2:16\n");
}

TEST(ParserTest, MismatchedClosingKeywordEndsTheInnerBlock) {
  FrontEnd run("FUNCTION F\n  IF a\n    x = 1\nENDFUNC\n");
  ASSERT_EQ(run.diagnostics().count, 1u);
  EXPECT_STREQ(run.diagnostics().items[0].message, "expected ENDIF to close IF; found ENDFUNC");
  // The ENDFUNC still closes the function, so nothing else is reported.
  EXPECT_EQ(run.tree()->child_count, 1u);
}

TEST(ParserTest, ErrorInsideBlockDoesNotSwallowTheClosingKeyword) {
  // Recovery from the stray "b c" must stop at the ENDIF on the same line. If it skipped to the
  // line end, the IF would stay open and ENDFUNC would raise a second diagnostic, as in the test
  // above.
  FrontEnd run("FUNCTION F\n  IF a b c ENDIF\nENDFUNC\n");
  ASSERT_EQ(run.diagnostics().count, 1u);
  EXPECT_STREQ(run.diagnostics().items[0].message, "expected end of line after IF condition");
}

TEST(ParserTest, LongMessagesAreCutAt1023Bytes) {
  // The name alone is longer than the limit, so a message that quotes it has to be cut.
  std::string long_name(3000, 'n');
  FrontEnd run("CLASS " + long_name + "\n  LOCAL x\nENDCLASS\n");
  ASSERT_EQ(run.diagnostics().count, 1u);
  EXPECT_EQ(std::string(run.diagnostics().items[0].message).size(), 1023u);
}

// Inputs that once could stall or crash a recursive-descent parser; every one must finish with
// diagnostics and a Program node.
TEST(ParserTest, BrokenInputAlwaysMakesProgress) {
  // Each input puts closers, separators or block keywords where they do not belong, or ends too
  // early. A recovery step that consumes nothing would loop forever on such input.
  const char* const kInputs[] = {
      ")))))",
      "ENDIF ENDIF ENDIF",
      "FUNCTION F\n NEXT NEXT CATCH\nENDFUNC",
      "CLASS C\n ENDFUNC ELSE CASE\n",
      "FUNCTION F\n DO CASE\n ENDIF\n",
      "FUNCTION F\n ( [ { ( [ {\n",
      "ASYNC",
      "ASYNC ASYNC ASYNC",
      "FUNCTION F\n TRY\n CATCH CATCH\n FINALLY FINALLY\n",
      "FUNCTION F\n x = {|a, | }\n",
      "IMPORT OPTIONAL",
      "FUNCTION F\n ? , , ,\n",
      "FUNCTION F\n FOR EACH a, b IN\n",
      "FUNCTION F\n .T..F..NOT.\n",
  };
  for (const char* input : kInputs) {
    // There is no timeout here: a stalled parser shows up as a test that never returns.
    FrontEnd run(input);
    EXPECT_TRUE(yl_diag_has_errors(&run.diagnostics())) << input;
    EXPECT_EQ(run.tree()->kind, static_cast<uint32_t>(YL_AST_PROGRAM));
  }
}

// Deep nesting ends in one clear diagnostic, never in a stack overflow.
struct DeepCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  std::string source;
  const char* message;
};

// Builds the huge sources; repeat("()", 3) gives "()()()". Reserving first avoids repeated
// regrowth, since the largest text is 12 bytes times 100000.
std::string repeat(const std::string& text, size_t count) {
  std::string result;
  result.reserve(text.size() * count);
  for (size_t i = 0; i < count; ++i) result += text;
  return result;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DeepCase. Without it, failures would show the raw bytes of the struct.
void PrintTo(const DeepCase& c, std::ostream* os) {
  *os << c.name;
}

class DeepNestingTest : public testing::TestWithParam<DeepCase> {};

TEST_P(DeepNestingTest, EndsInOneDepthDiagnostic) {
  FrontEnd run(GetParam().source);
  // Exactly one diagnostic is allowed, so the brackets left open after the limit must not be
  // reported too. The listing is cut to 2000 characters to keep a failing run from flooding the
  // log.
  ASSERT_EQ(run.diagnostics().count, 1u) << run.diagnostic_listing().substr(0, 2000);
  EXPECT_STREQ(run.diagnostics().items[0].code, "YL1101");
  EXPECT_STREQ(run.diagnostics().items[0].message, GetParam().message);
}

constexpr const char* kNestingMessage =
    "nesting of brackets, prefix operators and blocks exceeds the 256-level limit";
// Chains such as "1 + 1 + 1" open no bracket, yet each link makes the expression tree one level
// deeper, so they have a separate, larger limit.
constexpr const char* kDepthMessage = "expression exceeds the 4096-level depth limit";

// The first five cases pass the nesting limit and the last four the expression depth limit.
// Brackets and CodeBlocks leave out their closers on purpose.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepNestingTest,
    testing::Values(
        DeepCase{"Parentheses",
                 "FUNCTION F\nx = " + repeat("(", 100000) + "1" + repeat(")", 100000) + "\nENDFUNC\n",
                 kNestingMessage},
        DeepCase{"Brackets", "FUNCTION F\nx = " + repeat("[{1: ", 50000) + "\nENDFUNC\n", kNestingMessage},
        DeepCase{"PrefixOperators", "FUNCTION F\nx = " + repeat("- NOT AWAIT ", 100000) + "1\nENDFUNC\n",
                 kNestingMessage},
        DeepCase{"Blocks",
                 "FUNCTION F\n" + repeat("IF a\n", 100000) + repeat("ENDIF\n", 100000) + "ENDFUNC\n",
                 kNestingMessage},
        DeepCase{"CodeBlocks", "FUNCTION F\nx = " + repeat("{|a| ", 100000) + "\nENDFUNC\n", kNestingMessage},
        DeepCase{"OperatorChain", "FUNCTION F\nx = 1" + repeat(" + 1", 200000) + "\nENDFUNC\n",
                 kDepthMessage},
        DeepCase{"MemberChain", "FUNCTION F\nx = a" + repeat(".b", 200000) + "\nENDFUNC\n", kDepthMessage},
        DeepCase{"CallChain", "FUNCTION F\nf" + repeat("()", 200000) + "\nENDFUNC\n", kDepthMessage},
        DeepCase{"AssignmentTargetChain", "FUNCTION F\na" + repeat("[1]", 200000) + " = 1\nENDFUNC\n",
                 kDepthMessage}),
    [](const testing::TestParamInfo<DeepCase>& info) { return std::string(info.param.name); });

TEST(ParserTest, NestingJustBelowTheLimitParses) {
  // The function body is one level; each parenthesis adds one.
  FrontEnd run("FUNCTION F\nx = " + repeat("(", 250) + "1" + repeat(")", 250) + "\nENDFUNC\n");
  // One level for the body plus 250 parentheses makes 251, under the limit of 256. The chain below
  // has 4000 operators, under 4096.
  EXPECT_EQ(run.diagnostics().count, 0u) << run.diagnostic_listing();
  FrontEnd chain("FUNCTION F\nx = 1" + repeat(" + 1", 4000) + "\nENDFUNC\n");
  EXPECT_EQ(chain.diagnostics().count, 0u) << chain.diagnostic_listing();
}

// Each line reaches 201 levels, body included, and the fifty lines together open 10000
// parentheses. The count must fall again as brackets close; one that only grew would pass 256
// within the second line.
TEST(ParserTest, DepthLimitIsPerParseNotCumulative) {
  std::string line = "x = " + repeat("(", 200) + "1" + repeat(")", 200) + "\n";
  FrontEnd run("FUNCTION F\n" + repeat(line, 50) + "ENDFUNC\n");
  EXPECT_EQ(run.diagnostics().count, 0u) << run.diagnostic_listing();
}

}  // namespace

// A parsed tree stays an ordinary tree: hand-made nodes can join it, it can join a hand-made tree,
// its nodes take new type names and children, and each root frees everything below it once.
class ParsedTreeOwnership : public testing::Test {
 protected:
  // Returns a tree owned by the caller, who frees it through its root. No diagnostics sink is
  // passed, so a syntax error in a test source would go unnoticed here.
  static YLAstNode* parse(const char* source) {
    YLTokenArray tokens = yl_lex_source("own.qarvi", source, nullptr);
    YLAstNode* program = yl_parse_program(&tokens, nullptr);
    // The tokens go before the tree is used, so the nodes must not point into the token array.
    yl_token_array_free(&tokens);
    return program;
  }
  // Makes a node without a parent. The test owns it until it is added to another node, and from
  // then on the root above frees it.
  static YLAstNode* literal(const char* text) {
    return yl_ast_new(YL_AST_LITERAL, text, YLSourceLocation{"hand.qarvi", 0, 9, 1});
  }
};

TEST_F(ParsedTreeOwnership, HandMadeNodesJoinAParsedTreeAndAreFreedWithIt) {
  YLAstNode* program = parse("FUNCTION F(a)\n  RETURN a + 1\nENDFUNC\n");
  YLAstNode* routine = program->children[0];
  yl_ast_set_type_name(routine, "INTEGER");
  // Setting the name a second time replaces the first value, as the NUMBER check below confirms.
  yl_ast_set_type_name(routine, "NUMBER");
  YLAstNode* branch = literal("extra");
  yl_ast_add_child(branch, literal("leaf"));
  yl_ast_set_type_name(branch, "STRING");
  // The parsed routine starts with two children, parameters and block. Nine literals and the
  // branch bring it to 12, so the branch lands at index 11 and the child list has to grow.
  for (int i = 0; i < 9; ++i) yl_ast_add_child(routine, literal("more"));
  yl_ast_add_child(routine, branch);
  ASSERT_EQ(routine->child_count, 12u);
  EXPECT_STREQ(routine->type_name, "NUMBER");
  EXPECT_EQ(routine->children[0]->kind, YL_AST_PARAMETERS);
  EXPECT_STREQ(routine->children[11]->children[0]->text, "leaf");
  // This one call also releases the literals and the branch; freeing any of them separately would
  // be a double free.
  yl_ast_free(program);
}

TEST_F(ParsedTreeOwnership, ParsedTreesNestInsideOtherTrees) {
  YLAstNode* outer = literal("outer");
  YLAstNode* first = parse("FUNCTION F\nENDFUNC\n");
  YLAstNode* second = parse("FUNCTION G\n  ? 1\nENDFUNC\n");
  // A whole Program node becomes a child of function F, so roots may sit in the middle of a tree.
  yl_ast_add_child(first->children[0], second);
  yl_ast_add_child(outer, first);
  std::string listing = qarvi_test::capture([&](FILE* stream) { yl_ast_print(outer, stream); });
  // The eight spaces are four levels of two: outer literal, first Program, function F, second
  // Program, then G. Its position is still 1:1, counted in its own source.
  EXPECT_NE(listing.find("        FunctionDecl G  @1:1"), std::string::npos) << listing;
  yl_ast_free(outer);
}

TEST_F(ParsedTreeOwnership, ASubtreeFreedOnItsOwnLeavesTheRestUsable) {
  YLAstNode* program = parse("FUNCTION F\n  x = f(1)\nENDFUNC\nFUNCTION G\nENDFUNC\n");
  ASSERT_EQ(program->child_count, 2u);
  YLAstNode* detached = program->children[0];
  // Clearing the slot hands ownership to the detached pointer. Otherwise the final free of the
  // program would reach the same subtree again. The child count stays 2, so G keeps index 1.
  program->children[0] = nullptr;
  yl_ast_free(detached);
  // G must still be readable after F is gone, so releasing one subtree may not take along memory
  // that its siblings use.
  EXPECT_STREQ(program->children[1]->text, "G");
  yl_ast_free(program);
}
