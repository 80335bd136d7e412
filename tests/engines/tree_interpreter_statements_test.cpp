// The tree interpreter's statements: assignments, routine results, variables bound at entry, the
// counted and collection loops, branches, TRY with CATCH and FINALLY, PRINT, and the node shapes the
// parser never makes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engines/support/tree_run.h"
#include "support/entered_runtime.h"

namespace {

using treetest::main_with;
using treetest::node;
using treetest::Outcome;
using treetest::Program;
using treetest::run;

// The cases below each start a run of their own while the fixture's context is entered.
class TreeInterpreterStatements : public fixture::EnteredRuntime {};

// A program run: what it prints, or the error it ends with.
struct ProgramCase {
  // Shown when a check fails, to tell which row of a table it was.
  const char* name;
  const char* source;
  // Compared for failing runs too, where it holds what was printed before the error. An empty text
  // therefore proves that no PRINT was reached.
  const char* output;
  const char* code; /* NULL: the run succeeds */
  // NULL skips the comparison of the message.
  const char* message;
};

// Runs each program separately, so no variable passes from one row to the next. The checks do not
// abort, so a failing row still lets the later ones run.
void expect_programs(std::initializer_list<ProgramCase> cases) {
  for (const ProgramCase& c : cases) {
    const Outcome outcome = run(c.source);
    EXPECT_EQ(outcome.output, c.output) << c.name;
    // A successful run has an empty code, so a NULL in the table is turned into "" before
    // comparing. The message is added to the output because it usually explains an unexpected
    // code.
    EXPECT_EQ(outcome.code, c.code != nullptr ? c.code : "") << c.name << ": " << outcome.message;
    if (c.message != nullptr) {
      EXPECT_EQ(outcome.message, c.message) << c.name;
    }
  }
}

// In the first row F would print "called", so the empty output shows that an undefined target is
// refused before the value is evaluated. Types are checked at each assignment: a LOCAL AS INTEGER
// takes 2 and then refuses "a", and a typed property behaves alike.
TEST_F(TreeInterpreterStatements, AssignmentsFindTheirTargetBeforeTheValue) {
  // Assigning an array shares it: after b = a, the write to b[2] shows up in a. Indexes start at 1
  // and a write does not extend the array, so a[3] on two elements fails. A MAP does grow by
  // assignment, takes an INTEGER or a STRING as key, and treats m.Name = 2 as an entry under the
  // key "Name". On objects, p.n reaches the property N in any letter case, but a property the
  // class does not declare cannot be added.
  expect_programs({
      {"undefined target",
       "FUNCTION F()\n  ? \"called\"\n  RETURN 1\nENDFUNC\nFUNCTION Main()\n  x = F()\nENDFUNC\n", "",
       "YLR3003", "assignment to undefined variable 'x'"},
      {"typed local", "FUNCTION Main()\n  LOCAL n AS INTEGER\n  n = 2\n  n = \"a\"\nENDFUNC\n", "", "YLR3004",
       "cannot assign STRING to INTEGER variable 'n'"},
      {"array element",
       "FUNCTION Main()\n  LOCAL a, b\n  a = [1, 2]\n  b = a\n  b[2] = 9\n  ? a\n  a[3] = 1\nENDFUNC\n",
       "[1, 9]\n", "YLR3013", "ARRAY index 3 is outside the valid range 1..2"},
      {"array index", "FUNCTION Main()\n  LOCAL a\n  a = [1]\n  a[\"x\"] = 1\nENDFUNC\n", "", "YLR3013",
       "ARRAY assignment index must be a one-based INTEGER"},
      {"map entry",
       "FUNCTION Main()\n  LOCAL m\n  m = {}\n  m[1] = \"one\"\n  m.Name = 2\n  ? m, m[\"Name\"]\n  RETURN "
       "0\nENDFUNC\n",
       "{1: \"one\", \"Name\": 2} 2\n", nullptr, nullptr},
      {"not a container", "FUNCTION Main()\n  LOCAL s\n  s = \"t\"\n  s[1] = 1\nENDFUNC\n", "", "YLR3013",
       "indexed assignment requires ARRAY or MAP, received STRING"},
      {"typed property",
       "CLASS P\n  PROPERTY N AS INTEGER\nENDCLASS\nFUNCTION Main()\n  LOCAL p\n  p = NEW P()\n  p.n = 3\n  "
       "? p.N\n"
       "  p.N = \"x\"\nENDFUNC\n",
       "3\n", "YLR3004", "cannot assign STRING to property 'N' of type INTEGER"},
      {"missing property",
       "CLASS P\nENDCLASS\nFUNCTION Main()\n  LOCAL p\n  p = NEW P()\n  p.Other = 1\nENDFUNC\n", "",
       "YLR3014", "class 'P' has no writable property named 'Other'"},
      {"member of a number", "FUNCTION Main()\n  LOCAL n\n  n = 1\n  n.x = 1\nENDFUNC\n", "", "YLR3014",
       "member assignment requires MAP or OBJECT, received INTEGER"},
  });
}

// A FUNCTION has to reach a RETURN. A PROCEDURE yields NULL and may return nothing else, so RETURN
// NULL passes and RETURN 1 fails. A METHOD without a type may do either, which gives 5 for M and
// NULL for N, but with a declared type it needs a RETURN just as a FUNCTION does.
TEST_F(TreeInterpreterStatements, RoutineResultsFollowTheirKind) {
  // Declared types are enforced in both directions, on the result and on the arguments, and a
  // NUMBER such as 1.5 is refused for an INTEGER parameter. EXIT with no loop around it in the
  // routine becomes an error that names this routine.
  expect_programs({
      {"function without RETURN", "FUNCTION F()\nENDFUNC\nFUNCTION Main()\n  RETURN F()\nENDFUNC\n", "",
       "YLR3011", "FUNCTION 'F' completed without RETURN"},
      {"procedure without RETURN", "PROCEDURE P\nENDPROC\nFUNCTION Main()\n  ? P()\n  RETURN 0\nENDFUNC\n",
       "NULL\n", nullptr, nullptr},
      {"procedure returning NULL",
       "PROCEDURE P\n  RETURN NULL\nENDPROC\nFUNCTION Main()\n  P()\n  RETURN 0\nENDFUNC\n", "", nullptr,
       nullptr},
      {"procedure returning a value",
       "PROCEDURE P\n  RETURN 1\nENDPROC\nFUNCTION Main()\n  P()\n  RETURN 0\nENDFUNC\n", "", "YLR3011",
       "PROCEDURE 'P' returned a value"},
      {"typed result",
       "FUNCTION F() AS INTEGER\n  RETURN \"x\"\nENDFUNC\nFUNCTION Main()\n  RETURN F()\nENDFUNC\n", "",
       "YLR3004", "FUNCTION 'F' must return INTEGER, received STRING"},
      {"EXIT outside a loop", "FUNCTION F()\n  EXIT\nENDFUNC\nFUNCTION Main()\n  RETURN F()\nENDFUNC\n", "",
       "YLR3009", "loop control escaped routine 'F'"},
      {"untyped method returns its value",
       "CLASS C\n  METHOD M()\n    RETURN 5\n  ENDMETHOD\n  METHOD N()\n  ENDMETHOD\nENDCLASS\n"
       "FUNCTION Main()\n  LOCAL c\n  c = NEW C()\n  ? c.M(), c.N()\n  RETURN 0\nENDFUNC\n",
       "5 NULL\n", nullptr, nullptr},
      {"typed method without RETURN",
       "CLASS C\n  METHOD M() AS INTEGER\n  ENDMETHOD\nENDCLASS\nFUNCTION Main()\n  RETURN NEW "
       "C().M()\nENDFUNC\n",
       "", "YLR3011", "METHOD 'M' completed without RETURN"},
      {"argument type",
       "FUNCTION F(n AS INTEGER)\n  RETURN n\nENDFUNC\nFUNCTION Main()\n  RETURN F(1.5)\nENDFUNC\n", "",
       "YLR3004", "argument 1 for 'F' must be INTEGER, received NUMBER"},
  });
}

// Locals are bound when the routine is entered, not when their LOCAL statement is reached. The
// variable later can thus be read as NULL before its declaration and assigned afterwards, although
// the branch that declares it is not taken.
TEST_F(TreeInterpreterStatements, DeclaredVariablesExistFromTheRoutinesStart) {
  // A LOCAL with the name of a parameter keeps the argument, so F(3) still returns 3. Names are
  // looked up neither in the frame of the caller nor among the properties of the object whose
  // method runs; both attempts end as undefined variables.
  expect_programs({
      {"local in a branch",
       "FUNCTION Main()\n  ? later\n  IF .F.\n    LOCAL later\n  ENDIF\n  later = 1\n  RETURN "
       "later\nENDFUNC\n",
       "NULL\n", nullptr, nullptr},
      {"local named like a parameter",
       "FUNCTION F(a)\n  LOCAL a\n  RETURN a\nENDFUNC\nFUNCTION Main()\n  ? F(3)\n  RETURN 0\nENDFUNC\n",
       "3\n", nullptr, nullptr},
      {"other frames are invisible",
       "FUNCTION F()\n  RETURN hidden\nENDFUNC\nFUNCTION Main()\n  LOCAL hidden\n  RETURN F()\nENDFUNC\n", "",
       "YLR3003", "undefined variable 'hidden'"},
      {"bare property names are no variables",
       "CLASS C\n  PROPERTY Count = 1\n  METHOD Get()\n    RETURN Count\n  ENDMETHOD\nENDCLASS\n"
       "FUNCTION Main()\n  RETURN NEW C().Get()\nENDFUNC\n",
       "", "YLR3003", "undefined variable 'Count'"},
  });
}

// The variable takes the start value before the bound is tested, so a loop of zero rounds leaves
// it at 1. It is stepped before each further test: counting 3, 2, 1 ends with 0 in the variable.
// FOR declares nothing, so an unknown name fails, and the variable's declared type applies to the
// start value.
TEST_F(TreeInterpreterStatements, CountedLoopsWorkOnTheirVariable) {
  // The first round keeps the type of the start value, later ones have the type of the sum: 1 is
  // an INTEGER, then 1.5 and 2 are NUMBER, or DECIMAL with a step of 0.5m. Because the step
  // follows the last round too, a loop up to the largest INTEGER prints both values and then fails
  // with an overflow. LOOP still performs the step, so skipping 2 and leaving at 4 prints 1 and 3.
  expect_programs({
      {"zero rounds",
       "FUNCTION Main()\n  LOCAL i\n  FOR i = 1 TO 0\n    ? i\n  NEXT\n  ? i\n  RETURN 0\nENDFUNC\n", "1\n",
       nullptr, nullptr},
      {"downwards",
       "FUNCTION Main()\n  LOCAL i\n  FOR i = 3 TO 1 STEP -1\n    ? i\n  NEXT\n  ? \"after\", i\n  RETURN "
       "0\nENDFUNC\n",
       "3\n2\n1\nafter 0\n", nullptr, nullptr},
      {"zero step", "FUNCTION Main()\n  LOCAL i\n  FOR i = 1 TO 10 STEP 0\n  NEXT\nENDFUNC\n", "", "YLR3005",
       "FOR STEP cannot be zero"},
      {"NUMBER step",
       "FUNCTION Main()\n  LOCAL i\n  FOR i = 1 TO 2 STEP 0.5\n    ? i, TYPEOF(i)\n  NEXT\n  RETURN "
       "0\nENDFUNC\n",
       "1 INTEGER\n1.5 NUMBER\n2 NUMBER\n", nullptr, nullptr},
      {"INTEGER overflow",
       "FUNCTION Main()\n  LOCAL i\n  FOR i = 9223372036854775806 TO 9223372036854775807\n    ? i\n  "
       "NEXT\nENDFUNC\n",
       "9223372036854775806\n9223372036854775807\n", "YLR3006", "INTEGER overflow in FOR increment"},
      {"DECIMAL counter",
       "FUNCTION Main()\n  LOCAL i\n  FOR i = 1 TO 2m STEP 0.5m\n    ? i, TYPEOF(i)\n  NEXT\n  RETURN "
       "0\nENDFUNC\n",
       "1 INTEGER\n1.5 DECIMAL\n2 DECIMAL\n", nullptr, nullptr},
      {"DECIMAL with NUMBER", "FUNCTION Main()\n  LOCAL i\n  FOR i = 1m TO 2.0\n  NEXT\nENDFUNC\n", "",
       "YLR3004", "DECIMAL FOR loops cannot mix DECIMAL with binary NUMBER values"},
      {"bounds not numeric", "FUNCTION Main()\n  LOCAL i\n  FOR i = 1 TO \"9\"\n  NEXT\nENDFUNC\n", "",
       "YLR3004", "FOR start, end, and step values must be numeric"},
      {"undefined variable", "FUNCTION Main()\n  FOR k = 1 TO 2\n  NEXT\nENDFUNC\n", "", "YLR3003",
       "FOR variable 'k' is undefined"},
      {"typed variable", "FUNCTION Main()\n  LOCAL s AS STRING\n  FOR s = 1 TO 2\n  NEXT\nENDFUNC\n", "",
       "YLR3004", "cannot assign INTEGER to STRING variable 's'"},
      {"LOOP and EXIT",
       "FUNCTION Main()\n  LOCAL i\n  FOR i = 1 TO 9\n    IF i == 2\n      LOOP\n    ENDIF\n    IF i == 4\n  "
       "    EXIT\n    ENDIF\n"
       "    ? i\n  NEXT\n  ? \"after\"\n  RETURN 0\nENDFUNC\n",
       "1\n3\nafter\n", nullptr, nullptr},
  });
}

// The elements are fixed when the loop starts. The row that appends to its own array makes two
// rounds and ends with [1, 2, 1, 2]; looping over the live array would add an element in every
// round and never finish.
TEST_F(TreeInterpreterStatements, CollectionLoopsRunOverASnapshot) {
  // A single variable receives the value. With two, the first gets the key of a MAP or the
  // position in an ARRAY, counted from 1. The variables are looked up before the collection is
  // evaluated: the program has no F, yet the error is about k. In the DO WHILE row, LOOP goes back
  // to the condition, so 2 is skipped, and EXIT ends the loop at 4 before it is printed.
  expect_programs({
      {"map values",
       "FUNCTION Main()\n  LOCAL v\n  FOR EACH v IN {\"a\": 1, \"b\": 2}\n    ? v\n  NEXT\n  RETURN "
       "0\nENDFUNC\n",
       "1\n2\n", nullptr, nullptr},
      {"map keys and values",
       "FUNCTION Main()\n  LOCAL k, v\n  FOR EACH k, v IN {\"a\": 1, \"b\": 2}\n    ? k, v\n  NEXT\n  RETURN "
       "0\nENDFUNC\n",
       "a 1\nb 2\n", nullptr, nullptr},
      {"array positions",
       "FUNCTION Main()\n  LOCAL k, v\n  FOR EACH k, v IN [\"x\", \"y\"]\n    ? k, v\n  NEXT\n  RETURN "
       "0\nENDFUNC\n",
       "1 x\n2 y\n", nullptr, nullptr},
      {"appending does not extend the loop",
       "FUNCTION Main()\n  LOCAL a, v\n  a = [1, 2]\n  FOR EACH v IN a\n    AADD(a, v)\n  NEXT\n  ? a\n  "
       "RETURN 0\nENDFUNC\n",
       "[1, 2, 1, 2]\n", nullptr, nullptr},
      {"not a collection", "FUNCTION Main()\n  LOCAL v\n  FOR EACH v IN 5\n  NEXT\nENDFUNC\n", "", "YLR3013",
       "FOR EACH requires ARRAY or MAP, received INTEGER"},
      {"undefined variable", "FUNCTION Main()\n  LOCAL v\n  FOR EACH k, v IN F()\n  NEXT\nENDFUNC\n", "",
       "YLR3003", "FOR EACH variable 'k' is undefined"},
      {"conditional loop",
       "FUNCTION Main()\n  LOCAL i\n  i = 0\n  DO WHILE i < 5\n    i = i + 1\n    IF i == 2\n      LOOP\n    "
       "ENDIF\n"
       "    IF i == 4\n      EXIT\n    ENDIF\n    ? i\n  ENDDO\n  RETURN 0\nENDFUNC\n",
       "1\n3\n", nullptr, nullptr},
  });
}

// Values are not converted to LOGICAL: 0, 1, "x" and NULL are all refused, even where the branch
// is empty. The message names the construct, so an ELSEIF is told apart from its IF.
TEST_F(TreeInterpreterStatements, BranchesNeedLogicalConditions) {
  // Conditions are tried in order and the first true one ends the search. In the CASE row two
  // conditions are true, but only the 2 of the first is printed.
  expect_programs({
      {"IF", "FUNCTION Main()\n  IF 1\n  ENDIF\nENDFUNC\n", "", "YLR3004",
       "IF requires LOGICAL, received INTEGER"},
      {"ELSEIF", "FUNCTION Main()\n  IF .F.\n  ELSEIF \"x\"\n  ENDIF\nENDFUNC\n", "", "YLR3004",
       "ELSEIF requires LOGICAL, received STRING"},
      {"ELSE",
       "FUNCTION Main()\n  IF .F.\n    ? 1\n  ELSEIF .F.\n    ? 2\n  ELSE\n    ? 3\n  ENDIF\n  RETURN "
       "0\nENDFUNC\n",
       "3\n", nullptr, nullptr},
      {"CASE",
       "FUNCTION Main()\n  DO CASE\n  CASE .F.\n    ? 1\n  CASE .T.\n    ? 2\n  CASE .T.\n    ? 3\n  "
       "ENDCASE\n  RETURN 0\n"
       "ENDFUNC\n",
       "2\n", nullptr, nullptr},
      {"OTHERWISE",
       "FUNCTION Main()\n  DO CASE\n  CASE .F.\n  OTHERWISE\n    ? \"other\"\n  ENDCASE\n  RETURN "
       "0\nENDFUNC\n",
       "other\n", nullptr, nullptr},
      {"CASE condition", "FUNCTION Main()\n  DO CASE\n  CASE NULL\n  ENDCASE\nENDFUNC\n", "", "YLR3004",
       "CASE condition requires LOGICAL, received NULL"},
      {"DO WHILE", "FUNCTION Main()\n  DO WHILE 0\n  ENDDO\nENDFUNC\n", "", "YLR3004",
       "DO WHILE condition requires LOGICAL, received INTEGER"},
  });
}

// FINALLY runs after a RETURN, an error or normal completion has been noted, and that outcome then
// continues. F prints "finally" and still returns 1, not the 2 behind ENDTRY. If FINALLY leaves by
// a way of its own, the noted outcome is dropped: EXIT discards RETURN 1, the loop ends and F
// returns 2.
TEST_F(TreeInterpreterStatements, TryCatchesErrorsAndFinallyRunsOnEveryWayOut) {
  // An error raised in CATCH replaces the one being handled, but FINALLY still runs before it
  // leaves the statement. The caught value prints as code and message, and its variable is
  // undefined again after ENDTRY. CATCH handles errors only: a RETURN in the TRY block passes it
  // by without running its body.
  expect_programs({
      {"RETURN through FINALLY",
       "FUNCTION F()\n  TRY\n    RETURN 1\n  FINALLY\n    ? \"finally\"\n  ENDTRY\n  RETURN 2\nENDFUNC\n"
       "FUNCTION Main()\n  ? F()\n  RETURN 0\nENDFUNC\n",
       "finally\n1\n", nullptr, nullptr},
      {"EXIT in FINALLY replaces RETURN",
       "FUNCTION F()\n  DO WHILE .T.\n    TRY\n      RETURN 1\n    FINALLY\n      EXIT\n    ENDTRY\n  "
       "ENDDO\n  RETURN 2\n"
       "ENDFUNC\nFUNCTION Main()\n  ? F()\n  RETURN 0\nENDFUNC\n",
       "2\n", nullptr, nullptr},
      {"error in CATCH replaces the caught one",
       "FUNCTION Main()\n  LOCAL zero\n  zero = 0\n  TRY\n    ? 1 / zero\n  CATCH e\n    ? e\n    ? missing\n"
       "  FINALLY\n    ? \"finally\"\n  ENDTRY\nENDFUNC\n",
       "YLR3005: division by zero\nfinally\n", "YLR3003", "undefined variable 'missing'"},
      {"the CATCH variable lives in its block",
       "FUNCTION Main()\n  TRY\n    ? 1 / 0\n  CATCH e\n    ? \"caught\"\n  ENDTRY\n  RETURN e\nENDFUNC\n",
       "caught\n", "YLR3003", "undefined variable 'e'"},
      {"a CATCH without variable",
       "FUNCTION Main()\n  TRY\n    ? 1 / 0\n  CATCH\n    ? \"caught\"\n  ENDTRY\n  RETURN 0\nENDFUNC\n",
       "caught\n", nullptr, nullptr},
      {"RETURN is not caught",
       "FUNCTION F()\n  TRY\n    RETURN 1\n  CATCH e\n    ? \"never\"\n  ENDTRY\nENDFUNC\nFUNCTION Main()\n  "
       "RETURN F()\nENDFUNC\n",
       "", nullptr, nullptr},
  });
}

// Strings are printed without quotes at this level, unlike inside a printed array or map, and a
// DECIMAL without its suffix. A ? with no values writes an empty line, which is the second line
// break expected.
TEST_F(TreeInterpreterStatements, PrintWritesTextsBetweenBlanksAndFailsWhenItCannotWrite) {
  const Outcome printed = run("FUNCTION Main()\n  ? 1, \"a b\", NULL, 1.5m\n  ?\n  RETURN 0\nENDFUNC\n");
  EXPECT_EQ(printed.output, "1 a b NULL 1.5\n\n");

  FILE* closed = std::fopen("/dev/null", "r"); /* opened for reading: every write fails */
  // Without a stream the run below would not test a failing write, so the test stops here.
  ASSERT_NE(closed, nullptr);
  // The failure has to surface as an error of the run; otherwise a program whose output is lost
  // would seem to succeed.
  const Outcome refused = run("FUNCTION Main()\n  ? 1\n  RETURN 0\nENDFUNC\n",
                              [&](YLInterpreterOptions& o) { o.output_stream = closed; });
  // The stream is the test's own and is closed here, once the run no longer writes to it. The
  // outcome checked afterwards does not need it.
  std::fclose(closed);
  EXPECT_EQ(refused.code, "YLR3013");
  EXPECT_EQ(refused.message, "console output failed");
}

// ---- Node shapes the parser never makes -------------------------------------------------------------

YLAstNode* literal(const char* text) {
  // The text is written as in source code, such as 1 or .T., and the interpreter derives the value
  // from it.
  return node(YL_AST_LITERAL, text);
}
// Without arguments this is an empty but valid body, used where the fault being tested lies
// elsewhere in the statement.
YLAstNode* block(std::initializer_list<YLAstNode*> statements = {}) {
  return node(YL_AST_BLOCK, nullptr, statements);
}

// These trees are built by hand, so the interpreter has to check the number and the kinds of
// children itself before it uses them. Each row carries one fault, and the whole message is
// compared, so the check meant for this shape must be the one that fires.
TEST_F(TreeInterpreterStatements, MalformedNodesFailWithTheirOwnMessage) {
  // Some rows need help to reach their fault. The IF rows use the condition .T. so that the branch
  // body is looked at, and the CATCH row reads the undefined name nope so that there is an error
  // to catch. The FINALLY row needs none, as FINALLY runs after an empty block too. The lower-case
  // "else" shows that the branch word is recognised in any letter case.
  const struct {
    const char* message;
    // Placed as the one statement of a Main that main_with builds; each node goes into one program
    // only.
    YLAstNode* statement;
  } cases[] = {
      {"malformed RETURN statement", node(YL_AST_RETURN, nullptr, {literal("1"), literal("2")})},
      {"malformed expression statement", node(YL_AST_EXPR_STMT, nullptr)},
      {"malformed assignment", node(YL_AST_ASSIGN, nullptr, {node(YL_AST_IDENTIFIER, "x")})},
      {"AST node Literal is not a writable assignment target",
       node(YL_AST_ASSIGN, nullptr, {literal("1"), literal("2")})},
      {"AST node Literal is not an executable statement", literal("1")},
      {"malformed grouping expression", node(YL_AST_EXPR_STMT, nullptr, {node(YL_AST_GROUPING, nullptr)})},
      {"malformed binary expression",
       node(YL_AST_EXPR_STMT, nullptr, {node(YL_AST_BINARY, "+", {literal("1")})})},
      {"unsupported binary operator '**'",
       node(YL_AST_EXPR_STMT, nullptr, {node(YL_AST_BINARY, "**", {literal("1"), literal("2")})})},
      {"unsupported unary operator '!'",
       node(YL_AST_EXPR_STMT, nullptr, {node(YL_AST_UNARY, "!", {literal("1")})})},
      {"malformed map entry", node(YL_AST_EXPR_STMT, nullptr, {node(YL_AST_MAP, nullptr, {literal("1")})})},
      {"missing dynamic call target", node(YL_AST_EXPR_STMT, nullptr, {node(YL_AST_CALL, nullptr)})},
      {"malformed NEW expression", node(YL_AST_EXPR_STMT, nullptr, {node(YL_AST_NEW, nullptr)})},
      {"malformed code block", node(YL_AST_EXPR_STMT, nullptr, {node(YL_AST_CODE_BLOCK, nullptr)})},
      {"AST node Block is not an executable expression", node(YL_AST_EXPR_STMT, nullptr, {block()})},
      {"malformed FOR statement", node(YL_AST_FOR, nullptr, {literal("1"), literal("2"), block()})},
      {"malformed FOR EACH statement", node(YL_AST_FOR_EACH, nullptr, {literal("1"), block()})},
      {"FOR EACH iteration variables are malformed",
       node(YL_AST_FOR_EACH, nullptr, {node(YL_AST_IDENTIFIER, nullptr), literal("1"), block()})},
      {"malformed DO WHILE statement", node(YL_AST_WHILE, nullptr, {literal(".T.")})},
      {"malformed IF branch", node(YL_AST_IF, nullptr, {node(YL_AST_IF_BRANCH, "IF", {literal(".T.")})})},
      {"malformed ELSE branch", node(YL_AST_IF, nullptr, {node(YL_AST_IF_BRANCH, "else")})},
      {"malformed OTHERWISE branch", node(YL_AST_DO_CASE, nullptr, {node(YL_AST_CASE_BRANCH, "OTHERWISE")})},
      {"expected executable block",
       node(YL_AST_IF, nullptr, {node(YL_AST_IF_BRANCH, "IF", {literal(".T."), literal("1")})})},
      {"malformed TRY statement", node(YL_AST_TRY, nullptr, {literal("1")})},
      {"malformed CATCH branch",
       node(YL_AST_TRY, nullptr,
            {block({node(YL_AST_EXPR_STMT, nullptr, {node(YL_AST_IDENTIFIER, "nope")})}),
             node(YL_AST_CATCH, "e")})},
      {"malformed FINALLY branch", node(YL_AST_TRY, nullptr, {block(), node(YL_AST_FINALLY, nullptr)})},
  };
  for (const auto& c : cases) {
    Program program(main_with({c.statement}));
    const Outcome outcome = run(program.tree());
    EXPECT_EQ(outcome.message, c.message);
    // The error is raised while Main runs and not when the program is accepted, so its frame is in
    // the stack.
    EXPECT_EQ(outcome.stack, "Main@1:1") << c.message;
  }
  // Only the code is compared here, so this shape stands outside the table. An AWAIT without an
  // operand has the code YLR3031, while an operand that is no TASK gives YLR3030.
  Program await(main_with({node(YL_AST_EXPR_STMT, nullptr, {node(YL_AST_AWAIT, "AWAIT")})}));
  EXPECT_EQ(run(await.tree()).code, "YLR3031");
}

}  // namespace
