// Lowering diagnostics: every YLI40xx code with its exact message, location and span. Shapes that
// source text can reach come from the fixtures in lowering/errors/ (lowered even when the analysis
// objects too); shapes the parser never builds come from hand-made trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "compiler/ast.h"
#include "compiler/lowering/pipeline.h"

namespace {

namespace fs = std::filesystem;
using lowering_test::diagnostic_lines;
using lowering_test::Pipeline;

// A fixture that cannot be opened reads as empty text, so the test then fails on the expected
// diagnostics and not on the file.
std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(QARVI_SOURCE_DIR) / "tests/compiler/lowering/errors" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct SourceCase {
  // File name in lowering/errors/, which also serves as the source name for the lexer.
  const char* fixture;
  // All diagnostics of the lowering in the order reported, in the form that diagnostic_lines()
  // writes.
  const char* expected;
};

// Tests are listed by the case's fixture, not by the bytes of the record.
void PrintTo(const SourceCase& c, std::ostream* out) {
  *out << c.fixture;
}

class LoweringSourceDiagnostics : public testing::TestWithParam<SourceCase> {};

// Comparing the whole text also catches an extra, missing or reordered diagnostic. Errors of the
// front end are not looked at, because some of these sources are wrong for the analysis as well.
TEST_P(LoweringSourceDiagnostics, ReportsEveryProblemAndReturnsNoModule) {
  Pipeline run(fixture(GetParam().fixture), GetParam().fixture);
  EXPECT_EQ(run.module(), nullptr);
  EXPECT_EQ(diagnostic_lines(run.lowering()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LoweringSourceDiagnostics,
    testing::Values(SourceCase{"bindings.qarvi",
                               "2:3/1 YLI4004 assignment target 'y' has no IR binding\n"
                               "3:3/1 YLI4004 FOR variable 'i' has no IR slot\n"
                               "5:10/7 YLI4004 identifier 'missing' has no IR slot or global binding\n"
                               "5:20/4 YLI4005 cannot resolve call target 'Nope'\n"},
                    SourceCase{"literals.qarvi",
                               "3:7/20 YLI4003 invalid INTEGER literal '99999999999999999999'\n"
                               "4:7/13 YLI4003 cannot decode string literal while lowering IR\n"},
                    SourceCase{"loops.qarvi",
                               "2:3/4 YLI4013 EXIT/BREAK appears outside a loop\n"
                               "7:5/4 YLI4013 LOOP appears outside a loop\n"
                               "9:3/5 YLI4013 EXIT/BREAK appears outside a loop\n"}),
    [](const testing::TestParamInfo<SourceCase>& info) {
      // Drops the extension, since a dot is not allowed in a test name: bindings.qarvi becomes
      // bindings.
      return fs::path(info.param.fixture).stem().string();
    });

// --- Hand-made trees --------------------------------------------------------------------------------

// A node at line `line` (column 1) of "tree.qarvi" with the given children.
YLAstNode* node(uint32_t kind, const char* text, int32_t line,
                std::initializer_list<YLAstNode*> children = {}) {
  // The column is always 1, so expected messages begin with "line:1". Their span is the length of
  // the node's text, as 8 for "DO WHILE", or 1 for a node without text.
  YLAstNode* made = yl_ast_new(kind, text, YLSourceLocation{"tree.qarvi", 0, line, 1});
  for (YLAstNode* child : children) yl_ast_add_child(made, child);
  return made;
}

// PROCEDURE P with `statement` as its only statement; the slot x exists as a LOCAL.
YLAstNode* procedure_with(YLAstNode* statement) {
  // Builds PROGRAM, PROCEDURE_DECL and BLOCK around the LOCAL and the statement. Because x has a
  // slot, a case that uses x fails for the shape it tests and not for an unknown name: an
  // assignment to x with one child gives YLI4007, not YLI4004.
  YLAstNode* locals = node(YL_AST_LOCAL, nullptr, 1, {node(YL_AST_VAR_DECL, "x", 1)});
  return node(YL_AST_PROGRAM, nullptr, 1,
              {node(YL_AST_PROCEDURE_DECL, "P", 1, {node(YL_AST_BLOCK, nullptr, 1, {locals, statement})})});
}

// The text is what would stand in the source, quotes and dots included: "1e999", ".T." or a string
// with its quotation marks.
YLAstNode* literal(const char* text, int32_t line) {
  return node(YL_AST_LITERAL, text, line);
}

// An expression statement around `expression`.
YLAstNode* evaluate(YLAstNode* expression) {
  return node(YL_AST_EXPR_STMT, nullptr, 2, {expression});
}

struct TreeCase {
  const char* name;
  // A function and not a finished tree, so the static table owns no nodes: each test builds its
  // own tree and frees it.
  YLAstNode* (*build)();
  const char* expected;
};

// Tests are listed by the case's name, not by the bytes of the record.
void PrintTo(const TreeCase& c, std::ostream* out) {
  *out << c.name;
}

const TreeCase kTreeCases[] = {
    {"NumberOutOfRange", [] { return procedure_with(evaluate(literal("1e999", 3))); },
     "3:1/5 YLI4003 invalid NUMBER literal '1e999'\n"},
    {"NumberWithTrailingText", [] { return procedure_with(evaluate(literal("1.5.5", 3))); },
     "3:1/5 YLI4003 invalid NUMBER literal '1.5.5'\n"},
    {"IntegerWithTrailingText", [] { return procedure_with(evaluate(literal("12x", 3))); },
     "3:1/3 YLI4003 invalid INTEGER literal '12x'\n"},
    {"BackslashBeforeClosingQuote", [] { return procedure_with(evaluate(literal("\"abc\\\"", 3))); },
     "3:1/6 YLI4003 cannot decode string literal while lowering IR\n"},
    {"NamelessIdentifier", [] { return procedure_with(evaluate(node(YL_AST_IDENTIFIER, nullptr, 3))); },
     "3:1/1 YLI4004 identifier '<unnamed>' has no IR slot or global binding\n"},
    {"NamelessAssignmentTarget",
     [] {
       return procedure_with(
           node(YL_AST_ASSIGN, nullptr, 3, {node(YL_AST_IDENTIFIER, nullptr, 4), literal("1", 4)}));
     },
     "4:1/1 YLI4004 assignment target '<unnamed>' has no IR binding\n"},
    {"CallWithoutTarget", [] { return procedure_with(evaluate(node(YL_AST_CALL, nullptr, 3))); },
     "3:1/1 YLI4005 call expression has no target\n"},
    {"BlockAsExpression", [] { return procedure_with(evaluate(node(YL_AST_BLOCK, nullptr, 3))); },
     "3:1/1 YLI4006 AST node Block is not a lowerable expression\n"},
    {"AssignmentWithOneChild",
     [] { return procedure_with(node(YL_AST_ASSIGN, nullptr, 3, {node(YL_AST_IDENTIFIER, "x", 3)})); },
     "3:1/1 YLI4007 malformed assignment statement\n"},
    {"AssignmentToLiteral",
     [] {
       // Two children satisfy the check that AssignmentWithOneChild fails, so this reaches the
       // next one, on the kind of the target.
       return procedure_with(node(YL_AST_ASSIGN, nullptr, 3, {literal("1", 4), literal("2", 4)}));
     },
     "4:1/1 YLI4007 unsupported assignment target Literal\n"},
    {"BranchWithoutBlock",
     [] {
       // The branch has its condition but no block to run.
       return procedure_with(
           node(YL_AST_IF, nullptr, 3, {node(YL_AST_IF_BRANCH, "IF", 4, {literal(".T.", 4)})}));
     },
     "4:1/2 YLI4008 malformed conditional branch\n"},
    {"CaseBranchWithoutBlock",
     [] { return procedure_with(node(YL_AST_DO_CASE, "DO CASE", 3, {node(YL_AST_CASE_BRANCH, "CASE", 5)})); },
     "5:1/4 YLI4008 malformed conditional branch\n"},
    {"WhileWithoutBody",
     [] { return procedure_with(node(YL_AST_WHILE, "DO WHILE", 3, {literal(".T.", 3)})); },
     "3:1/8 YLI4009 malformed DO WHILE statement\n"},
    {"ForWithTwoChildren",
     [] {
       // The loop variable is the text of the FOR node, and x has a slot, so YLI4010 here comes
       // from the children and not from the variable.
       return procedure_with(node(YL_AST_FOR, "x", 3, {literal("1", 3), literal("2", 3)}));
     },
     "3:1/1 YLI4010 malformed FOR statement\n"},
    {"ForEachWithTwoChildren",
     [] {
       // FOR EACH differs from FOR in that its variable is a child node, while the text is the
       // keyword.
       return procedure_with(
           node(YL_AST_FOR_EACH, "FOR EACH", 3, {node(YL_AST_IDENTIFIER, "x", 3), literal("1", 3)}));
     },
     "3:1/8 YLI4011 malformed FOR EACH statement\n"},
    {"EmptyTry", [] { return procedure_with(node(YL_AST_TRY, nullptr, 3)); },
     "3:1/1 YLI4012 malformed TRY statement\n"},
    {"LiteralAsStatement", [] { return procedure_with(literal("1", 3)); },
     "3:1/1 YLI4014 AST node Literal is not a lowerable statement\n"},
    {"AwaitWithoutOperand", [] { return procedure_with(evaluate(node(YL_AST_AWAIT, "AWAIT", 3))); },
     "3:1/5 YLI4018 malformed AWAIT expression\n"},
};

class LoweringTreeDiagnostics : public testing::TestWithParam<TreeCase> {};

TEST_P(LoweringTreeDiagnostics, ReportsTheExactMessage) {
  YLAstNode* program = GetParam().build();
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  // No semantic model is passed: these trees did not go through the analysis, and the lowering has
  // to manage with null.
  YLIrModule* module = yl_ir_lower_program(program, nullptr, &diagnostics);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(diagnostic_lines(diagnostics), GetParam().expected);
  // diagnostic_lines() leaves the severity out, so it is checked separately.
  for (uint64_t i = 0; i < diagnostics.count; ++i) EXPECT_EQ(diagnostics.items[i].severity, YL_DIAG_ERROR);
  // Does real work only when the expectation above failed; EXPECT goes on after a failure, so an
  // unexpected module must still be released.
  yl_ir_module_free(module);
  yl_diag_free(&diagnostics);
  yl_ast_free(program);
}

INSTANTIATE_TEST_SUITE_P(Trees, LoweringTreeDiagnostics, testing::ValuesIn(kTreeCases),
                         [](const testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

// Lowering goes on after an error: one call reports problems in several routines and statements.
TEST(LoweringDiagnostics, ContinuesAfterEachError) {
  Pipeline run(
      "FUNCTION A()\n  RETURN nope1\nENDFUNC\nFUNCTION B()\n  LOCAL v\n  v = nope2\n  v = Nope3()\n  RETURN "
      "v\n"
      "ENDFUNC\n");
  EXPECT_EQ(run.module(), nullptr);
  // The first error is in A and the other two in B, so neither a failed statement nor a failed
  // routine ends the run. Columns count from 1: in "  RETURN nope1" two spaces and "RETURN " fill
  // nine columns, which puts the name at 10.
  EXPECT_EQ(diagnostic_lines(run.lowering()),
            "2:10/5 YLI4004 identifier 'nope1' has no IR slot or global binding\n"
            "6:7/5 YLI4004 identifier 'nope2' has no IR slot or global binding\n"
            "7:7/5 YLI4005 cannot resolve call target 'Nope3'\n");
}

TEST(LoweringDiagnostics, RefusesMissingArgumentsWithoutDiagnostics) {
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLAstNode* block = node(YL_AST_BLOCK, nullptr, 1);
  EXPECT_EQ(yl_ir_lower_program(nullptr, nullptr, &diagnostics), nullptr);
  // The root must be a PROGRAM node; a bare block is refused like a null tree.
  EXPECT_EQ(yl_ir_lower_program(block, nullptr, &diagnostics), nullptr);
  // These refusals leave no message, so the null result is the only sign the caller gets.
  EXPECT_EQ(diagnostics.count, 0u);
  YLAstNode* program = node(YL_AST_PROGRAM, nullptr, 1);
  // Even a proper program is refused when there is no list to report to.
  EXPECT_EQ(yl_ir_lower_program(program, nullptr, nullptr), nullptr);
  yl_ast_free(program);
  yl_ast_free(block);
  yl_diag_free(&diagnostics);
}

}  // namespace
