// Semantic analysis diagnostics: every error and warning code from a small source with its exact
// message, location and span; a corpus of valid programs that analyse cleanly; trees the parser never
// makes, built by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/ast.h"
#include "compiler/semantic.h"
#include "compiler/semantic/support.h"
#include "support/printable.h"

namespace {

using qarvi_semantic_test::Analysis;
using qarvi_semantic_test::join_lines;

// One row of the tables below: a small program and the complete output it must cause. A new
// diagnostic is covered by adding a row, with no new test code. Since the whole output is
// compared, a row must also list side effects of its source, such as the always-true warning that
// an IF .T. brings along.
struct DiagnosticCase {
  // Becomes the last part of the test's name, so it must be unique within its table and made of
  // letters and digits, as GoogleTest requires of parameter names.
  const char* name;
  std::vector<std::string> source;
  // Listed in the order the analyser emits them, which need not be source order. An empty list
  // means the program must produce no diagnostic at all.
  std::vector<std::string> expected;  // "line:column/span CODE message"
};

// GoogleTest finds this overload through the namespace of DiagnosticCase, so it has to stay next
// to the type. It makes a failing case show its name in place of a dump of both string lists.
void PrintTo(const DiagnosticCase& c, std::ostream* out) {
  *out << c.name;
}

// Holds no state; it exists so that the five tables can each be instantiated against the same test
// body under their own prefix.
class SemanticDiagnostics : public testing::TestWithParam<DiagnosticCase> {};

// Each row gets a fresh Analysis, so no diagnostics carry over from one case to the next. The
// lexer and parser report into a separate list from the analyser, which lets the test tell a badly
// written row from a wrong analysis result.
TEST_P(SemanticDiagnostics, ReportsExactly) {
  const DiagnosticCase& c = GetParam();
  Analysis analysis(join_lines(c.source));
  // A source that does not parse is never analysed, so its diagnostic list would be empty and a
  // row that expects nothing would pass for the wrong reason. Stopping here prevents that.
  ASSERT_EQ(analysis.syntax_errors(), "");
  // Comparing whole vectors checks text, position, span, number and order together; one extra
  // follow-up diagnostic fails the case.
  EXPECT_EQ(analysis.diagnostic_lines(), c.expected);
}

// Module header, imports and exports.
const DiagnosticCase kHeaderCases[] = {
    {"SecondModule",
     {"MODULE app", "MODULE other"},
     {"2:1/5 YL2040 a source file may contain only one MODULE declaration"}},
    {"ModuleAfterRoutineStillUsed",
     {"PROCEDURE P()", "ENDPROC", "MODULE app", "EXPORT PROCEDURE P"},
     {"3:1/3 YL2041 MODULE must appear before imports, exports, routines, and classes"}},
    {"InvalidModuleName",
     {"MODULE \"9lives.app\""},
     {"1:1/10 YL2047 invalid module name '9lives.app'; use dot-separated identifiers"}},
    {"ModuleNameWithEmptyComponent",
     {"MODULE \"app..core\""},
     {"1:1/9 YL2047 invalid module name 'app..core'; use dot-separated identifiers"}},
    {"InvalidModuleVersion",
     {"MODULE app VERSION \"1.0\""},
     {"1:1/3 YL2048 invalid module version '1.0'; expected MAJOR.MINOR.PATCH"}},
    {"InvalidImportModuleName",
     {"MODULE app", "IMPORT FUNCTION Sum FROM \"math..core\""},
     {"2:1/3 YL2042 IMPORT requires a valid module, symbol, local name, and symbol kind"}},
    {"InvalidVersionConstraint",
     {"MODULE app", "IMPORT FUNCTION Sum FROM math VERSION \"not a version\""},
     {"2:1/3 YL2048 invalid version constraint 'not a version' for module 'math'"}},
    {"ImportConflictsWithReservedBuiltin",
     {"MODULE app", "IMPORT FUNCTION Len FROM text"},
     {"2:1/3 YL2043 import local name 'Len' conflicts with an existing symbol"}},
    {"ImportConflictsWithEarlierImportAlias",
     {"MODULE app", "IMPORT FUNCTION Sum AS Add FROM math", "IMPORT CLASS Adder AS ADD FROM math"},
     {"3:1/3 YL2043 import local name 'ADD' conflicts with an existing symbol"}},
    {"DuplicateExportedName",
     {"MODULE app", "PROCEDURE Run()", "ENDPROC", "EXPORT PROCEDURE Run AS Start",
      "EXPORT PROCEDURE Run AS START"},
     {"5:1/5 YL2045 duplicate exported name 'START'"}},
    {"ExportOfNativeBinding",
     {"MODULE app", "EXPORT NATIVE Hash"},
     {"2:1/4 YL2046 source modules cannot export NATIVE binding 'Hash'"}},
    {"ExportOfMissingPublic",
     {"MODULE app", "PUBLIC gCount", "EXPORT GLOBAL gTotal AS Total"},
     {"3:1/5 YL2046 export 'Total' does not resolve to local PUBLIC value 'gTotal'"}},
    {"ExportOfWrongRoutineKind",
     {"MODULE app", "PROCEDURE Run()", "ENDPROC", "EXPORT FUNCTION Run AS Start"},
     {"4:1/5 YL2046 export 'Start' does not resolve to local FUNCTION 'Run'"}},
    {"ExportWithoutModuleReportedOnce",
     {"PROCEDURE Run()", "ENDPROC", "EXPORT PROCEDURE Run", "EXPORT PROCEDURE Run AS Go"},
     {"1:1/1 YL2049 IMPORT and EXPORT declarations require a preceding MODULE declaration"}},
};
// The lambda names each test after its row, in place of a bare index. In the rows above, an import
// or export is located at the start of its statement, while the span is the length of the name at
// stake: "EXPORT PROCEDURE Run AS START" gives 5 for START, not 3 for Run. A MODULE that comes too
// late is reported yet still counts, so the EXPORT after it draws no YL2049. Where MODULE is
// absent, two exports lead to one YL2049 at 1:1 and not one for each statement.
INSTANTIATE_TEST_SUITE_P(Header, SemanticDiagnostics, testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Classes, routines, parameters, PUBLIC variables and annotations.
const DiagnosticCase kDeclarationCases[] = {
    {"RoutineNamedLikeReservedBuiltin",
     {"FUNCTION Len(s)", "  RETURN 1", "ENDFUNC"},
     {"1:1/3 YL2001 duplicate routine 'Len'; names are case-insensitive (previous builtin at "
      "<builtin>:0:0)"}},
    {"DuplicateRoutineIgnoresCase",
     {"PROCEDURE Run()", "ENDPROC", "FUNCTION run()", "  RETURN 1", "ENDFUNC"},
     {"3:1/3 YL2001 duplicate routine 'run'; names are case-insensitive (previous procedure at "
      "test.qarvi:1:1)"}},
    {"RoutineNamedLikeImport",
     {"MODULE app", "IMPORT PROCEDURE Log2 FROM util", "PROCEDURE LOG2()", "ENDPROC"},
     {"3:1/4 YL2001 duplicate routine 'LOG2'; names are case-insensitive (previous procedure at "
      "test.qarvi:2:1)"}},
    {"DuplicateHeaderParameter",
     {"FUNCTION F(a, A)", "  RETURN a", "ENDFUNC"},
     {"1:15/1 YL2002 duplicate parameter 'A'; names are case-insensitive (previous declaration at "
      "test.qarvi:1:12)"}},
    {"DuplicatePublicAcrossRoutine",
     {"PUBLIC gA", "PROCEDURE P()", "  PUBLIC GA", "ENDPROC"},
     {"3:10/2 YL2002 duplicate PUBLIC variable 'GA' (previous declaration at test.qarvi:1:8)"}},
    {"LocalDuplicatesParameter",
     {"PROCEDURE P(a)", "  LOCAL b, A", "ENDPROC"},
     {"2:12/1 YL2002 duplicate local variable 'A'; names are case-insensitive (previous parameter at "
      "test.qarvi:1:13)"}},
    {"StaticDuplicatesLocalInNestedBlock",
     {"PROCEDURE P()", "  LOCAL n", "  IF .T.", "    STATIC N", "  ENDIF", "ENDPROC"},
     {"3:6/3 YLW2101 IF condition is always true",
      "4:12/1 YL2002 duplicate static variable 'N'; names are case-insensitive (previous local at "
      "test.qarvi:2:9)"}},
    {"UnknownTypeAnnotation",
     {"PROCEDURE P()", "  LOCAL w AS Widget", "ENDPROC"},
     {"2:9/1 YL2009 unknown type annotation 'Widget'"}},
    {"VoidFunctionResult",
     {"FUNCTION F() AS VOID", "  RETURN 1", "ENDFUNC"},
     {"1:1/1 YL2009 VOID is not valid for FUNCTION result 'F'"}},
    {"VoidParameter",
     {"PROCEDURE P(v AS VOID)", "ENDPROC"},
     {"1:13/1 YL2009 VOID is not valid for variable or parameter 'v'"}},
    {"ProcedureWithReturnType",
     {"PROCEDURE P() AS INTEGER", "ENDPROC"},
     {"1:1/1 YL2010 PROCEDURE 'P' cannot declare a return type"}},
    {"SecondParameterStatement",
     {"PROCEDURE P", "  PARAMETERS a", "  PARAMETERS b", "ENDPROC"},
     {"3:3/10 YL2013 a routine may contain only one PARAMETERS or LPARAMETERS statement",
      "3:3/10 YL2013 PARAMETERS or LPARAMETERS is valid only once at the start of a routine"}},
    {"ParameterStatementNotFirst",
     {"PROCEDURE P", "  LOCAL x", "  LPARAMETERS a", "ENDPROC"},
     {"3:3/11 YL2013 PARAMETERS or LPARAMETERS must be the first statement in routine 'P'"}},
    {"NestedParameterStatement",
     {"PROCEDURE P(a)", "  IF a", "    PARAMETERS b", "  ENDIF", "ENDPROC"},
     {"3:5/10 YL2013 PARAMETERS or LPARAMETERS is valid only once at the start of a routine"}},
    {"HeaderAndParameterStatement",
     {"PROCEDURE P(a)", "  PARAMETERS b", "ENDPROC"},
     {"2:3/10 YL2014 routine 'P' cannot use both header parameters and a PARAMETERS/LPARAMETERS statement"}},
    {"DuplicateClass",
     {"CLASS Shape", "ENDCLASS", "CLASS SHAPE", "ENDCLASS"},
     {"3:1/5 YL2021 duplicate class 'SHAPE'; names are case-insensitive (previous declaration at "
      "test.qarvi:1:1)"}},
    {"RoutineConflictsWithClass",
     {"CLASS Shape", "ENDCLASS", "PROCEDURE shape()", "ENDPROC"},
     {"3:1/5 YL2021 routine 'shape' conflicts with class 'Shape'"}},
    {"UnknownBaseClass",
     {"CLASS Dog AS Animal", "ENDCLASS"},
     {"1:1/3 YL2022 unknown base class 'Animal' for class 'Dog'"}},
    {"DuplicateMember",
     {"CLASS Point", "  PROPERTY X", "  METHOD x()", "  ENDMETHOD", "ENDCLASS"},
     {"3:3/1 YL2023 duplicate member 'x' in class 'Point'"}},
    {"PropertyConflictsWithInheritedMethod",
     {"CLASS Base", "  METHOD Size()", "  ENDMETHOD", "ENDCLASS", "CLASS Derived AS Base", "  PROPERTY size",
      "ENDCLASS"},
     {"6:3/4 YL2023 member 'size' in class 'Derived' conflicts with inherited method"}},
    {"InheritanceCycle",
     {"CLASS A AS B", "ENDCLASS", "CLASS B AS A", "ENDCLASS"},
     {"1:1/1 YL2024 cyclic class inheritance involving 'A'"}},
    {"SelfInheritance",
     {"CLASS Loop2 AS loop2", "ENDCLASS"},
     {"1:1/5 YL2024 cyclic class inheritance involving 'Loop2'"}},
    {"ClassConflictsWithImport",
     {"MODULE app", "IMPORT FUNCTION Helper FROM util", "CLASS helper", "ENDCLASS"},
     {"3:1/6 YL2043 class 'helper' conflicts with imported or callable symbol of the same name"}},
    {"ClassConflictsWithReservedBuiltin",
     {"CLASS Mutex", "ENDCLASS"},
     {"1:1/5 YL2043 class 'Mutex' conflicts with imported or callable symbol of the same name"}},
    {"PropertyInitializerType",
     {"CLASS Counter", "  PROPERTY Count AS INTEGER = \"zero\"", "ENDCLASS"},
     {"2:3/5 YL2031 initializer for property 'Counter.Count' has type STRING, expected INTEGER"}},
    {"AsyncMain",
     {"ASYNC FUNCTION Main()", "  RETURN 0", "ENDFUNC"},
     {"1:7/4 YL2032 application entry routine 'Main' cannot be ASYNC"}},
};
// Several rows fix rules that are easy to break. A nested block does not open a new naming scope:
// STATIC N inside an IF clashes with LOCAL n outside it. A clash with a builtin cites
// <builtin>:0:0, as there is no source position to give. A two-class cycle is reported once, for
// the first class. A second PARAMETERS statement draws two YL2013 lines, one for the count and one
// for the position. Column 7 in AsyncMain is where FUNCTION starts, after "ASYNC ".
INSTANTIATE_TEST_SUITE_P(Declarations, SemanticDiagnostics, testing::ValuesIn(kDeclarationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Names, calls and returns inside bodies.
const DiagnosticCase kNameCases[] = {
    {"UndefinedVariable", {"PROCEDURE P()", "  ? zz", "ENDPROC"}, {"2:5/2 YL2003 undefined variable 'zz'"}},
    {"UndefinedVariableSuggestion",
     {"PROCEDURE P()", "  LOCAL counterValue", "  ? CounterValues", "ENDPROC"},
     {"3:5/13 YL2003 undefined variable 'CounterValues'; did you mean 'counterValue'?"}},
    {"SuggestionTooFarAway",
     {"PROCEDURE P()", "  LOCAL name", "  ? nm2x", "ENDPROC"},
     {"3:5/4 YL2003 undefined variable 'nm2x'"}},
    {"AssignmentToUndefined",
     {"PROCEDURE P()", "  LOCAL totl", "  total = 1", "ENDPROC"},
     {"3:3/5 YL2003 assignment to undefined variable 'total'; did you mean 'totl'?"}},
    {"UseBeforeLocal",
     {"PROCEDURE P()", "  later = 1", "  LOCAL later", "ENDPROC"},
     {"2:3/5 YL2003 assignment to undefined variable 'later'"}},
    {"CatchVariableEndsWithTry",
     {"PROCEDURE P()", "  TRY", "  CATCH err", "    ? err.Message", "  ENDTRY", "  ? err", "ENDPROC"},
     {"6:5/3 YL2003 undefined variable 'err'"}},
    {"RoutineNameIsNoValue",
     {"PROCEDURE Helper()", "ENDPROC", "PROCEDURE P()", "  ? helper", "ENDPROC"},
     {"4:5/6 YL2003 undefined variable 'helper'"}},
    {"ForVariableUndeclared",
     {"PROCEDURE P()", "  LOCAL j", "  FOR i = 1 TO 3", "  NEXT", "ENDPROC"},
     {"3:3/1 YL2003 FOR variable 'i' is not declared; did you mean 'j'?"}},
    {"ForVariableUndeclaredNoSuggestion",
     {"PROCEDURE P()", "  FOR index = 1 TO 3", "  NEXT", "ENDPROC"},
     {"2:3/5 YL2003 FOR variable 'index' is not declared"}},
    {"ForEachVariableUndeclared",
     {"PROCEDURE P(items)", "  FOR EACH item IN items", "  NEXT", "ENDPROC"},
     {"2:12/4 YL2003 FOR EACH variable 'item' is not declared"}},
    {"UndefinedRoutine",
     {"PROCEDURE P()", "  Zqxwv()", "ENDPROC"},
     {"2:3/5 YL2004 undefined routine 'Zqxwv'"}},
    {"UndefinedRoutineSuggestion",
     {"PROCEDURE P()", "  ? Lenn(\"a\")", "ENDPROC"},
     {"2:5/4 YL2004 undefined routine 'Lenn'; did you mean 'LEN'?"}},
    {"TooManyArguments",
     {"FUNCTION F(a)", "  RETURN a", "ENDFUNC", "PROCEDURE P()", "  ? F(1, 2)", "ENDPROC"},
     {"5:5/1 YL2005 routine 'F' expects 1 argument but received 2"}},
    {"TooFewArgumentsPlural",
     {"PROCEDURE Q(a, b)", "ENDPROC", "PROCEDURE P()", "  Q(1)", "ENDPROC"},
     {"4:3/1 YL2005 routine 'Q' expects 2 arguments but received 1"}},
    {"BuiltinAtLeast",
     {"PROCEDURE P()", "  ? Eval()", "ENDPROC"},
     {"2:5/4 YL2005 routine 'Eval' expects at least 1 arguments but received 0"}},
    {"BuiltinRange",
     {"PROCEDURE P()", "  ? STR()", "ENDPROC"},
     {"2:5/3 YL2005 routine 'STR' expects 1 to 3 arguments but received 0"}},
    {"ProcedureAsValue",
     {"PROCEDURE Q()", "ENDPROC", "PROCEDURE P()", "  LOCAL x", "  Q()", "  x = Q()", "ENDPROC"},
     {"6:7/1 YL2006 PROCEDURE 'Q' does not produce a value"}},
    {"AssignWrongType",
     {"PROCEDURE P()", "  LOCAL n AS INTEGER", "  n = \"a\"", "ENDPROC"},
     {"3:3/1 YL2007 cannot assign STRING to INTEGER variable 'n'"}},
    {"ForVariableNotNumeric",
     {"PROCEDURE P()", "  LOCAL s AS STRING", "  FOR s = 1 TO 2", "  NEXT", "ENDPROC"},
     {"3:3/1 YL2007 FOR variable 's' must be numeric, not STRING"}},
    {"MissingReturnValue",
     {"FUNCTION F()", "  RETURN", "ENDFUNC"},
     {"2:3/1 YL2011 FUNCTION RETURN must provide a value"}},
    {"TypedMethodMissingReturnValue",
     {"CLASS C", "  METHOD M() AS INTEGER", "    RETURN", "  ENDMETHOD", "  METHOD N()", "    RETURN",
      "  ENDMETHOD", "ENDCLASS"},
     {"3:5/1 YL2011 typed METHOD RETURN must provide a value"}},
    {"ReturnTypeMismatch",
     {"FUNCTION F() AS INTEGER", "  RETURN \"x\"", "ENDFUNC"},
     {"2:3/1 YL2011 FUNCTION 'F' returns STRING but is declared AS INTEGER"}},
    {"MethodReturnTypeMismatch",
     {"CLASS C", "  METHOD M() AS LOGICAL", "    RETURN 1", "  ENDMETHOD", "ENDCLASS"},
     {"3:5/1 YL2011 METHOD 'M' returns INTEGER but is declared AS LOGICAL"}},
    {"ProcedureReturnsValue",
     {"PROCEDURE P()", "  RETURN 1", "ENDPROC"},
     {"2:3/1 YL2012 PROCEDURE 'P' cannot RETURN a value"}},
    {"MissingReturnPath",
     {"FUNCTION F(a)", "  IF a", "    RETURN 1", "  ENDIF", "ENDFUNC"},
     {"1:1/1 YL2019 not all control-flow paths in FUNCTION 'F' return a value"}},
    {"MethodMissingReturnPath",
     {"CLASS C", "  METHOD Size() AS INTEGER", "  ENDMETHOD", "ENDCLASS"},
     {"2:3/4 YL2019 not all control-flow paths in METHOD 'Size' return a value"}},
    {"UnknownClassInNew",
     {"PROCEDURE P()", "  ? NEW Widget()", "ENDPROC"},
     {"2:5/6 YL2022 unknown class 'Widget'"}},
    {"VariableNotCallable",
     {"PROCEDURE P()", "  LOCAL s AS STRING", "  s()", "ENDPROC"},
     {"3:3/1 YL2025 value 's' has type STRING and is not callable"}},
    {"ValueNotCallable",
     {"PROCEDURE P()", "  ? (1)(2)", "ENDPROC"},
     {"2:8/1 YL2025 value of type INTEGER is not callable"}},
    {"DuplicateCodeBlockParameter",
     {"PROCEDURE P()", "  LOCAL f", "  f = {|a, A| a}", "ENDPROC"},
     {"3:12/1 YL2029 duplicate code-block parameter 'A'"}},
    {"AwaitNeedsTask",
     {"PROCEDURE P()", "  ? AWAIT 5", "ENDPROC"},
     {"2:5/5 YL2033 AWAIT requires a TASK, not INTEGER"}},
    {"ErrorTypeReportsOnce",
     {"PROCEDURE P()", "  LOCAL n AS INTEGER", "  n = missing + 1", "  ? (missing)(1)", "ENDPROC"},
     {"3:7/7 YL2003 undefined variable 'missing'", "4:6/7 YL2003 undefined variable 'missing'"}},
};
// Suggestions depend on closeness: 'total' is one edit from 'totl' and gets a hint, 'nm2x' is
// three from 'name' and gets none. A variable declared further down is neither visible nor
// suggested. An undefined name must not set off follow-up errors: in "n = missing + 1" the
// addition and the assignment to an INTEGER stay silent, and so does the call in "(missing)(1)". A
// PROCEDURE may be called as a statement but not used as a value, and a bare RETURN is accepted in
// a METHOD without a declared type.
INSTANTIATE_TEST_SUITE_P(Names, SemanticDiagnostics, testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Operators, constants, conditions and loops.
const DiagnosticCase kExpressionCases[] = {
    {"StringPlusNumber",
     {"PROCEDURE P()", "  ? \"a\" + 1", "ENDPROC"},
     {"2:9/1 YL2008 operator + requires numeric operands (or two STRING values for +) but received STRING "
      "and "
      "INTEGER"}},
    {"StringMinusNumber",
     {"PROCEDURE P()", "  ? \"a\" - 1", "ENDPROC"},
     {"2:9/1 YL2008 operator - requires numeric operands but received STRING and INTEGER"}},
    {"LogicalOperands",
     {"PROCEDURE P()", "  ? .T. .and. 1", "ENDPROC"},
     {"2:9/5 YL2008 operator .and. requires LOGICAL operands but received LOGICAL and INTEGER"}},
    {"CompareStringWithNumber",
     {"PROCEDURE P()", "  ? \"a\" < 1", "ENDPROC"},
     {"2:9/1 YL2008 operator < cannot compare STRING with INTEGER"}},
    {"CompareDateWithString",
     {"PROCEDURE P()", "  ? DATE() >= \"2024-01-01\"", "ENDPROC"},
     {"2:12/2 YL2008 operator >= cannot compare DATE with STRING"}},
    {"NotOfNumber",
     {"PROCEDURE P()", "  ? NOT 1", "ENDPROC"},
     {"2:5/3 YL2008 operator NOT requires LOGICAL but received INTEGER"}},
    {"NegateString",
     {"PROCEDURE P()", "  ? -\"a\"", "ENDPROC"},
     {"2:5/1 YL2008 unary - requires a numeric value but received STRING"}},
    {"ForBoundNotNumeric",
     {"PROCEDURE P()", "  LOCAL i", "  FOR i = \"a\" TO 3 STEP .T.", "  NEXT", "ENDPROC"},
     {"3:11/3 YL2008 FOR bounds and STEP must be numeric, not STRING",
      "3:25/3 YL2008 FOR bounds and STEP must be numeric, not LOGICAL"}},
    {"ForStepZero",
     {"PROCEDURE P()", "  LOCAL i", "  FOR i = 1 TO 3 STEP 2 - 2", "  NEXT", "ENDPROC"},
     {"3:25/1 YL2017 FOR STEP cannot be zero"}},
    {"DivisionByZero", {"PROCEDURE P()", "  ? 1 / 0", "ENDPROC"}, {"2:7/1 YL2017 division by constant zero"}},
    {"ModuloByNumberZero",
     {"PROCEDURE P(x)", "  ? x % 0.0", "ENDPROC"},
     {"2:7/1 YL2017 modulo by constant zero"}},
    {"DivisionByFoldedZero",
     {"PROCEDURE P()", "  ? 1 / (1 - 1)", "ENDPROC"},
     {"2:7/1 YL2017 division by constant zero"}},
    {"DivisionByNegatedZeroGroup",
     {"PROCEDURE P()", "  ? 10 / -(3 * 2 - 6)", "ENDPROC"},
     {"2:8/1 YL2017 division by constant zero"}},
    {"ConditionNotLogical",
     {"PROCEDURE P(a)", "  IF 1", "  ELSEIF \"x\"", "  ENDIF", "  DO WHILE 2.5", "  ENDDO", "  DO CASE",
      "  CASE a + 1", "  ENDCASE", "ENDPROC"},
     {"2:6/1 YL2018 IF condition must be LOGICAL, not INTEGER",
      "3:10/3 YL2018 ELSEIF condition must be LOGICAL, not STRING",
      "5:12/3 YL2018 DO WHILE condition must be LOGICAL, not NUMBER"}},
    {"DecimalMixedWithNumber",
     {"PROCEDURE P()", "  ? 2.5m + 1.5", "  ? 2.5m + 1", "ENDPROC"},
     {"2:10/1 YL2026 exact DECIMAL values cannot be mixed with binary NUMBER values; convert explicitly"}},
    {"ArrayIndexType",
     {"PROCEDURE P()", "  LOCAL a AS ARRAY", "  ? a[\"x\"]", "ENDPROC"},
     {"3:7/3 YL2027 array index must be INTEGER, not STRING"}},
    {"IndexString",
     {"PROCEDURE P()", "  ? \"abc\"[1]", "ENDPROC"},
     {"2:10/1 YL2027 cannot index a value of type STRING"}},
    {"ForEachOverNumber",
     {"PROCEDURE P()", "  LOCAL x", "  FOR EACH x IN 5", "  NEXT", "ENDPROC"},
     {"3:17/1 YL2027 FOR EACH requires ARRAY or MAP, not INTEGER"}},
    {"MemberOfString",
     {"PROCEDURE P()", "  ? \"abc\".Length", "ENDPROC"},
     {"2:10/6 YL2028 cannot access member 'Length' on value of type STRING"}},
    {"ForEachSameVariables",
     {"PROCEDURE P(m)", "  LOCAL k", "  FOR EACH k, K IN m", "  NEXT", "ENDPROC"},
     {"3:15/1 YL2030 FOR EACH key/index and value variables must be different"}},
    {"LoopControlOutsideLoop",
     {"PROCEDURE P(a)", "  IF a", "    EXIT", "  ELSEIF NOT a", "    BREAK", "  ELSE", "    LOOP", "  ENDIF",
      "ENDPROC"},
     {"3:5/4 YL2015 EXIT is valid only inside FOR or DO WHILE",
      "5:5/5 YL2015 BREAK is valid only inside FOR or DO WHILE",
      "7:5/4 YL2015 LOOP is valid only inside FOR or DO WHILE"}},
    {"TryWithoutHandlers",
     {"PROCEDURE P()", "  TRY", "    ? 1", "  ENDTRY", "ENDPROC"},
     {"2:3/1 YL2016 TRY must contain CATCH, FINALLY, or both"}},
};
// Operator errors point at the operator and literal errors at the literal, with quotes counted in
// the span, so "a" has span 3. Zero checks work on folded constants: STEP 2 - 2 gives 0 and is
// located at its minus sign, column 25, and 10 / -(3 * 2 - 6) folds through the group and the
// negation. Untyped operands pass: "CASE a + 1" draws nothing because the type of a is unknown.
// DECIMAL refuses NUMBER but accepts INTEGER, so of the two mixed sums just the one with 1.5 is
// reported.
INSTANTIATE_TEST_SUITE_P(Expressions, SemanticDiagnostics, testing::ValuesIn(kExpressionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Warnings and the control flow they follow.
const DiagnosticCase kWarningCases[] = {
    {"ConstantConditions",
     {"PROCEDURE P()", "  IF .T.", "  ENDIF", "  DO WHILE 1 > 2", "  ENDDO", "  DO CASE", "  CASE NOT .F.",
      "  ENDCASE", "ENDPROC"},
     {"2:6/3 YLW2101 IF condition is always true", "4:14/1 YLW2101 DO WHILE condition is always false",
      "7:8/3 YLW2101 CASE condition is always true"}},
    {"EndlessLoopMakesRestUnreachable",
     {"PROCEDURE P()", "  DO WHILE .T.", "  ENDDO", "  ? 1", "ENDPROC"},
     {"4:3/1 YLW2102 unreachable statement"}},
    {"ExitEndsEndlessLoop",
     {"PROCEDURE P(a)", "  DO WHILE .T.", "    IF a", "      EXIT", "    ENDIF", "  ENDDO", "  ? 1",
      "ENDPROC"},
     {}},
    {"ExitOfInnerLoopDoesNotEndOuter",
     {"PROCEDURE P()", "  LOCAL i", "  DO WHILE .T.", "    FOR i = 1 TO 2", "      EXIT", "    NEXT",
      "  ENDDO", "  ? 1", "ENDPROC"},
     {"8:3/1 YLW2102 unreachable statement"}},
    {"StatementsAfterReturn",
     {"FUNCTION F()", "  RETURN 1", "  ? 2", "  ? 3", "ENDFUNC"},
     {"3:3/1 YLW2102 unreachable statement", "4:3/1 YLW2102 unreachable statement"}},
    {"UnreachableCodeIsStillChecked",
     {"PROCEDURE P()", "  RETURN", "  ? nothing", "ENDPROC"},
     {"3:3/1 YLW2102 unreachable statement", "3:5/7 YL2003 undefined variable 'nothing'"}},
    {"StatementAfterExitInLoop",
     {"PROCEDURE P()", "  LOCAL i", "  FOR i = 1 TO 2", "    LOOP", "    ? i", "  NEXT", "ENDPROC"},
     {"5:5/1 YLW2102 unreachable statement"}},
    {"FinallyThatReturnsEndsTry",
     {"FUNCTION F()", "  TRY", "    ? 1", "  FINALLY", "    RETURN 2", "  ENDTRY", "  ? 3", "ENDFUNC"},
     {"7:3/1 YLW2102 unreachable statement"}},
    {"CatchThatCompletesKeepsTryOpen",
     {"FUNCTION F()", "  TRY", "    RETURN 1", "  CATCH", "    ? 0", "  ENDTRY", "ENDFUNC"},
     {"1:1/1 YL2019 not all control-flow paths in FUNCTION 'F' return a value"}},
    {"LocalShadowsPublic",
     {"PUBLIC gName AS STRING", "PROCEDURE P()", "  LOCAL gname", "ENDPROC"},
     {"3:9/5 YLW2103 local variable 'gname' shadows a PUBLIC variable declared at test.qarvi:1:8"}},
    {"PrivateShadowsPublicDeclaredLater",
     {"PROCEDURE P()", "  PRIVATE counter", "ENDPROC", "PROCEDURE Q()", "  PUBLIC Counter", "ENDPROC"},
     {"2:11/7 YLW2103 private variable 'counter' shadows a PUBLIC variable declared at test.qarvi:5:10"}},
    {"UnusedExpression",
     {"PROCEDURE P(a)", "  a + 1", "  a.Name", "  P(1)", "  AWAIT a", "ENDPROC"},
     {"2:5/1 YLW2104 expression result is unused", "3:4/4 YLW2104 expression result is unused",
      "5:3/5 YLW2104 expression result is unused"}},
};
// These rows pin the flow rules as well as the warnings. DO WHILE .T. ends the reachable code
// unless an EXIT belongs to that very loop; an EXIT of an inner FOR does not count. Each statement
// after a RETURN gets its own warning and is still checked, so an undefined name there is an error
// too. A returning FINALLY closes the whole TRY, whereas a CATCH that runs to its end keeps it
// open. A PUBLIC in a later routine already counts for shadowing, so PUBLIC names must be known
// before bodies are checked.
INSTANTIATE_TEST_SUITE_P(Warnings, SemanticDiagnostics, testing::ValuesIn(kWarningCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Static types of expressions, seen through the YL2007 message of an assignment to a CODEBLOCK variable
// (every type but the open ones and CODEBLOCK itself is refused there, so "" means one of those).
struct TypeCase {
  // Pasted unchanged after "probe = " inside procedure P, so it may use the untyped parameters a
  // and b, the MAP m, the class Thing and the asynchronous function Later, and nothing else from
  // user code.
  const char* expression;
  // The type name as it appears in the message; the empty string stands for an assignment that is
  // accepted.
  const char* type;
};

// Tests are listed by the case's expression, not by the bytes of the record.
void PrintTo(const TypeCase& c, std::ostream* out) {
  *out << fixture::printable(c.expression);
}

// A suite of its own, because its parameter type differs from the one that SemanticDiagnostics
// takes.
class SemanticExpressionTypes : public testing::TestWithParam<TypeCase> {};

// Turns a type that cannot be queried here into text that can be compared. The assignment to probe
// is refused for most types, and the refusal names the type that was inferred. For "7 / 2" the
// expected line is "8:3/5 YL2007 cannot assign NUMBER to CODEBLOCK variable 'probe'".
TEST_P(SemanticExpressionTypes, InfersTheStaticType) {
  const TypeCase& c = GetParam();
  Analysis analysis(
      join_lines({"CLASS Thing", "ENDCLASS", "ASYNC FUNCTION Later() AS STRING", "  RETURN \"x\"", "ENDFUNC",
                  "PROCEDURE P(a, b)", "  LOCAL probe AS CODEBLOCK, m AS MAP",
                  std::string("  probe = ") + c.expression, "ENDPROC"}));
  ASSERT_EQ(analysis.syntax_errors(), "");
  std::vector<std::string> expected;
  // With an empty type the expected list stays empty, so the case also fails if the expression
  // raises some diagnostic of its own.
  if (*c.type != '\0') {
    expected.push_back(std::string("8:3/5 YL2007 cannot assign ") + c.type +
                       " to CODEBLOCK variable 'probe'");
  }
  // The tests carry numbers for names, so the expression is added to the failure text to show
  // which row broke.
  EXPECT_EQ(analysis.diagnostic_lines(), expected) << c.expression;
}

// The rows bring out the less obvious results. Dividing two INTEGER values gives NUMBER, while %
// keeps INTEGER. DECIMAL with INTEGER stays DECIMAL. Equality accepts unlike types, so 1 = "a" is
// LOGICAL, although < between the same two is an error in the tables above. Calling an ASYNC
// function gives TASK, not its declared STRING, and AWAIT brings the STRING back. One untyped
// operand leaves the whole expression open, as in a + 1, and so does reading an element of a MAP.
const TypeCase kTypeCases[] = {
    {"2.5m + 1", "DECIMAL"},
    {"7 / 2", "NUMBER"},
    {"7 % 2", "INTEGER"},
    {"1.5 * 2", "NUMBER"},
    {"-2.5m", "DECIMAL"},
    {"(3)", "INTEGER"},
    {"\"a\" + 'b'", "STRING"},
    {"1 < 2", "LOGICAL"},
    {"1 = \"a\"", "LOGICAL"},
    {"NOT a", "LOGICAL"},
    {".NULL.", "NULL"},
    {"[1, a]", "ARRAY"},
    {"{1: 2}", "MAP"},
    {"LEN(\"x\")", "INTEGER"},
    {"JSONDECODE(\"1\")", "JSON"},
    {"DATE()", "DATE"},
    {"NEW Thing()", "OBJECT"},
    {"Later()", "TASK"},
    {"AWAIT Later()", "STRING"},
    {"a + 1", ""},
    {"a - b", ""},
    {"m[1]", ""},
    {"a.Field", ""},
    {"{|x| x}", ""},
    {"EVAL(a)", ""},
};
// No name generator is passed: the expressions contain quotes, spaces and operators, which test
// names may not hold, so these tests are numbered by their position in the table.
INSTANTIATE_TEST_SUITE_P(Types, SemanticExpressionTypes, testing::ValuesIn(kTypeCases));

// Programs that use most of the language correctly analyse without a single diagnostic.
const std::vector<std::string> kValidPrograms[] = {
    {"MODULE shop.orders VERSION \"2.1.0\"",
     "IMPORT OPTIONAL FUNCTION Tax AS SalesTax FROM shop.tax VERSION \"^1.2.0\"",
     "IMPORT CLASS Ledger FROM shop.books",
     "IMPORT GLOBAL gRate FROM shop.tax",
     "IMPORT NATIVE Digest FROM native.hash",
     "IMPORT BUILTIN Trace FROM diagnostics",
     "EXPORT FUNCTION Total",
     "EXPORT PROCEDURE Report AS PrintReport",
     "EXPORT CLASS Order",
     "EXPORT GLOBAL gOrders",
     "EXPORT GLOBAL gRate AS Rate",
     "PUBLIC gOrders AS ARRAY",
     "CLASS Order",
     "  PROPERTY Amount AS DECIMAL = 0.00m",
     "  PROPERTY Book AS Ledger = NULL",
     "ENDCLASS",
     "FUNCTION Total(order AS Order) AS DECIMAL",
     "  RETURN order.Amount + SalesTax(order.Amount)",
     "ENDFUNC",
     "PROCEDURE Report()",
     "  LOCAL book",
     "  book = NEW Ledger()",
     "  Trace(Digest(\"x\"), gRate)",
     "  ? Total(NEW Order())",
     "ENDPROC"},
    {"CLASS Shape",
     "  PROPERTY Name AS STRING = \"shape\"",
     "  METHOD Area() AS NUMBER",
     "    RETURN 0.0",
     "  ENDMETHOD",
     "  METHOD Describe()",
     "    RETURN This.Name + \": \" + STR(This.Area())",
     "  ENDMETHOD",
     "ENDCLASS",
     "CLASS Circle AS Shape",
     "  PROPERTY Radius AS NUMBER = 1.0",
     "  METHOD Area() AS NUMBER",
     "    RETURN 3.14159 * Radius * Radius",
     "  ENDMETHOD",
     "  ASYNC METHOD Grow(by)",
     "    Radius = Radius + by",
     "  ENDMETHOD",
     "ENDCLASS",
     "FUNCTION Main()",
     "  LOCAL c AS Circle",
     "  c = NEW Circle()",
     "  ? AWAIT c.Grow(2)",
     "  ? c.Describe()",
     "  RETURN 0",
     "ENDFUNC"},
    {"ASYNC FUNCTION Fetch(url AS STRING) AS MAP",
     "  RETURN URLGET(url)",
     "ENDFUNC",
     "FUNCTION Main() AS INTEGER",
     "  LOCAL t AS TASK, result AS MAP, i AS INTEGER, total AS NUMBER, names AS ARRAY, k, v",
     "  t = Fetch(\"x\")",
     "  result = AWAIT Fetch(\"y\")",
     "  total = 0",
     "  FOR i = 10 TO 1 STEP -1",
     "    IF i % 2 == 0",
     "      LOOP",
     "    ELSEIF i > 7 .AND. total < 100.5",
     "      total = total + i / 2",
     "    ELSE",
     "      EXIT",
     "    ENDIF",
     "  NEXT",
     "  names = [\"a\", \"b\"]",
     "  FOR EACH k, v IN {\"a\": 1, \"b\": 2}",
     "    ? k, v",
     "  NEXT",
     "  FOR EACH v IN names",
     "    ? UPPER(v)",
     "  NEXT",
     "  DO CASE",
     "  CASE total > 10",
     "    RETURN 1",
     "  CASE total < 0",
     "    RETURN 2",
     "  OTHERWISE",
     "    RETURN 3",
     "  ENDCASE",
     "ENDFUNC"},
    {"FUNCTION Safe(x)",
     "  TRY",
     "    RETURN 10 / x",
     "  CATCH problem",
     "    ? problem.Message",
     "    RETURN 0",
     "  FINALLY",
     "    ? \"done\"",
     "  ENDTRY",
     "ENDFUNC",
     "FUNCTION Pick(a)",
     "  IF a",
     "    RETURN 1",
     "  ELSE",
     "    RETURN 2",
     "  ENDIF",
     "ENDFUNC",
     "FUNCTION Spin()",
     "  DO WHILE .T.",
     "  ENDDO",
     "ENDFUNC",
     "PROCEDURE Legacy",
     "  LPARAMETERS first, second AS INTEGER",
     "  LOCAL adder",
     "  adder = {|p, q| p + q + second}",
     "  ? EVAL(adder, first, 2), Safe(1), Pick(.F.), Spin()",
     "ENDPROC"},
    {"FUNCTION Trim(s)", "  RETURN s", "ENDFUNC", "PROCEDURE Main()", "  LOCAL m AS MAP, j AS JSON",
     "  m = {\"k\": [1, 2]}", "  j = JSONDECODE(\"{}\")", "  m[\"k\"] = Trim(\" a \")", "  j.Field = m",
     "  SHOW MainForm", "  CLOSE MainForm", "  ? \"a\" < \"b\", 7 / 2, 7 % 2, 2.5m * 3, -(1 + 2)", "ENDPROC"},
    {"PROCEDURE Setup()", "  PUBLIC gLimit AS INTEGER", "  gLimit = 3", "ENDPROC",
     "FUNCTION Limit() AS INTEGER", "  RETURN gLimit", "ENDFUNC"},
    {"PROCEDURE Scan(s)", "  LOCAL r, line, i", "  FIND FROM TEXT s ALL LINES WHERE IS BLANK INTO r",
     "  ITERATE FROM TEXT s ALL MATCHES WHERE CONTAINS \"x\" AS line WITH INDEX i", "    ? line, i",
     "  ENDITERATE", "ENDPROC"},
};

// Guards against false alarms, so the programs above lean on borderline constructs. Spin has no
// RETURN but never ends, which satisfies the return-path check. Safe returns from both TRY and
// CATCH, and its FINALLY may simply complete. The DO CASE in Main covers all paths thanks to
// OTHERWISE. An imported PUBLIC value can be exported again under another name, a property of
// class type can start as NULL, an INTEGER may be assigned to a NUMBER variable, and Trim may
// replace the builtin of that name.
TEST(SemanticValidPrograms, AnalyseWithoutDiagnostics) {
  for (const auto& lines : kValidPrograms) {
    Analysis analysis(join_lines(lines));
    // Ends the loop at the first program that does not parse, naming it by its first line. A
    // diagnostic in the next check prints the full program and lets the others run.
    ASSERT_EQ(analysis.syntax_errors(), "") << lines[0];
    EXPECT_EQ(analysis.diagnostic_lines(), std::vector<std::string>{}) << join_lines(lines);
  }
}

// Trees the parser never produces reach the checks that only such trees can fail.
class SemanticHandBuiltTree : public testing::Test {
 protected:
  // Frees the tree through its root alone, so a node that a test creates must be linked under
  // program_ with add to be released. The diagnostics are released here and not in analyse, after
  // the test has finished with them.
  void TearDown() override {
    yl_ast_free(program_);
    yl_diag_free(&diagnostics_);
  }

  // Makes a detached node with a made-up file name. The caller picks line and column, which is how
  // a test tells from the output which node was reported; distinct positions are worth choosing
  // for that reason.
  YLAstNode* node(uint32_t kind, const char* text, int line, int column = 1) {
    return yl_ast_new(kind, text, YLSourceLocation{"hand.qarvi", 0, line, column});
  }
  // Returns the child, not the parent, so a test can create a node, link it and keep a pointer to
  // it in one expression, and build downwards by passing the result on as the next parent.
  YLAstNode* add(YLAstNode* parent, YLAstNode* child) {
    yl_ast_add_child(parent, child);
    return child;
  }
  // Runs the analyser on program_ as it stands, so the tree must be complete before the call. It
  // is meant to be called once per test, because it initialises diagnostics_ anew each time.
  // Unlike Analysis::diagnostic_lines, the rendered lines leave out the span and do not check the
  // severity.
  std::vector<std::string> analyse() {
    yl_diag_init(&diagnostics_);
    YLSemanticModel* model = yl_semantic_analyze(program_, &diagnostics_);
    // A model is expected even when the tree is refused outright; errors are signalled through the
    // diagnostics, not through a null result.
    EXPECT_NE(model, nullptr);
    // The model can go before the messages are read, since they are taken from diagnostics_.
    yl_semantic_model_free(model);
    std::vector<std::string> lines;
    for (uint64_t i = 0; i < diagnostics_.count; ++i) {
      const YLDiagItem& item = diagnostics_.items[i];
      lines.push_back(std::to_string(item.location.line) + ":" + std::to_string(item.location.column) + " " +
                      item.code + " " + item.message);
    }
    return lines;
  }

  // Built by a member initialiser, which works because node uses no other member. GoogleTest
  // constructs a new fixture for each test, so changes to the root, such as another kind, do not
  // reach the next one.
  YLAstNode* program_ = node(YL_AST_PROGRAM, nullptr, 1);
  // Zeroed here so that the member has a defined value before analyse initialises it.
  YLDiag diagnostics_{};
};

// Covers two ways to lack a usable root. The null case calls the analyser directly with a local
// diagnostics list, because analyse passes program_. With no node to take a position from, the
// report falls back to <source> at 1:1, and the model still exists but has no module name.
TEST_F(SemanticHandBuiltTree, MissingOrWrongRootReportsYL2000) {
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLSemanticModel* model = yl_semantic_analyze(nullptr, &diagnostics);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(diagnostics.count, 1u);
  EXPECT_STREQ(diagnostics.items[0].code, "YL2000");
  EXPECT_STREQ(diagnostics.items[0].message, "semantic analyzer expected a Program AST");
  EXPECT_STREQ(diagnostics.items[0].location.path, "<source>");
  EXPECT_EQ(diagnostics.items[0].location.line, 1);
  EXPECT_EQ(diagnostics.items[0].location.column, 1);
  EXPECT_EQ(yl_semantic_module_name(model), nullptr);
  yl_semantic_model_free(model);
  yl_diag_free(&diagnostics);

  // The same node with another kind shows that the root's kind is checked, not just its presence.
  program_->kind = YL_AST_BLOCK;
  EXPECT_EQ(analyse(), std::vector<std::string>{"1:1 YL2000 semantic analyzer expected a Program AST"});
}

// Each bad declaration has its own line number, so the expected list shows which one drew which
// code. The checks run in stages: too few children is a malformed declaration (YL2042 or YL2044),
// while a complete shape with an unusable kind or name gets the message about its contents.
TEST_F(SemanticHandBuiltTree, MalformedImportsAndExports) {
  // Without a module declaration the analyser would complain about that as well, and the list
  // below would not match.
  add(program_, node(YL_AST_MODULE_DECL, "app", 1));
  YLAstNode* short_import = add(program_, node(YL_AST_IMPORT_DECL, "Sum", 2));
  // The kind is a valid one, so what remains wrong with this import is having a single child where
  // bad_kind has four.
  yl_ast_set_type_name(short_import, "FUNCTION");
  add(short_import, node(YL_AST_LITERAL, "math", 2));
  YLAstNode* bad_kind = add(program_, node(YL_AST_IMPORT_DECL, "Sum", 3));
  yl_ast_set_type_name(bad_kind, "MACRO");
  // Four children get this import past the shape check, which leaves the kind MACRO as the reason
  // for its refusal.
  for (const char* text : {"math", "", "Sum", ".F."}) add(bad_kind, node(YL_AST_LITERAL, text, 3));
  add(program_, node(YL_AST_EXPORT_DECL, "Run", 4));  // no child
  YLAstNode* unknown_kind = add(program_, node(YL_AST_EXPORT_DECL, "Run", 5));
  yl_ast_set_type_name(unknown_kind, "MACRO");
  add(unknown_kind, node(YL_AST_IDENTIFIER, "Run", 5));
  // The opposite of unknown_kind: the kind is valid here and the local name is empty, yet both end
  // in the same YL2045.
  YLAstNode* empty_local = add(program_, node(YL_AST_EXPORT_DECL, "Go", 6));
  yl_ast_set_type_name(empty_local, "PROCEDURE");
  add(empty_local, node(YL_AST_IDENTIFIER, "", 6));
  EXPECT_EQ(analyse(), (std::vector<std::string>{
                           "2:1 YL2042 malformed IMPORT declaration",
                           "3:1 YL2042 IMPORT requires a valid module, symbol, local name, and symbol kind",
                           "4:1 YL2044 malformed EXPORT declaration",
                           "5:1 YL2045 invalid EXPORT declaration",
                           "6:1 YL2045 invalid EXPORT declaration",
                       }));
}

// Puts a literal where the target of an assignment belongs, the first child. The value is at
// column 7, so the reported column 3 rules out that the second child was blamed. No routine-level
// complaint may accompany it.
TEST_F(SemanticHandBuiltTree, NonAssignableTarget) {
  YLAstNode* procedure = add(program_, node(YL_AST_PROCEDURE_DECL, "P", 1));
  YLAstNode* body = add(procedure, node(YL_AST_BLOCK, nullptr, 2));
  YLAstNode* assign = add(body, node(YL_AST_ASSIGN, nullptr, 2, 3));
  add(assign, node(YL_AST_LITERAL, "1", 2, 3));
  add(assign, node(YL_AST_LITERAL, "2", 2, 7));
  EXPECT_EQ(analyse(), std::vector<std::string>{"2:3 YL2020 expression is not an assignable target"});
}

// Builds a chain of 200000 groupings, far past the limit of 6000, deep enough that plain recursion
// over it could exhaust the stack. The analyser has to give up with one diagnostic and return
// normally. The fixture's TearDown then frees the same chain, so releasing a tree must cope with
// this depth too.
TEST_F(SemanticHandBuiltTree, NestingBeyondTheLimitIsRefusedNotOverflowed) {
  YLAstNode* procedure = add(program_, node(YL_AST_PROCEDURE_DECL, "P", 1));
  YLAstNode* body = add(procedure, node(YL_AST_BLOCK, nullptr, 2));
  YLAstNode* print = add(body, node(YL_AST_PRINT, "?", 2));
  YLAstNode* current = print;
  // Each new node becomes the parent of the next, so the tree gets one level deeper per step
  // without getting wider. All of them sit at column 5, and the literal at the bottom is at column
  // 9.
  for (int i = 0; i < 200000; ++i) current = add(current, node(YL_AST_GROUPING, nullptr, 2, 5));
  add(current, node(YL_AST_LITERAL, "1", 2, 9));
  std::vector<std::string> lines = analyse();
  // The count is asserted before lines[0] is read, and it also shows that the refusal is not
  // repeated for the levels above.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2:5 YL2000 syntax tree nesting exceeds the 6000-level limit of the semantic analyzer");
}

// The counterpart of the nesting limit test: a depth that the parser accepts must not be refused
// by the analyser. If its limit of 6000 were lowered below what the parser lets through, valid
// programs would start to fail and this test would show it.
TEST(SemanticDeepTrees, DeepestParsableExpressionAnalyses) {
  // The parser's own height bound: a left-deep chain of additions just below it.
  std::string expression = "1";
  // Addition groups to the left, so every further "+ 1" wraps the expression so far in one more
  // node. The result is about 4000 levels deep, with the first 1 at the bottom.
  for (int i = 0; i < 4000; ++i) expression += " + 1";
  Analysis analysis(join_lines({"FUNCTION F()", "  RETURN " + expression, "ENDFUNC"}));
  ASSERT_EQ(analysis.syntax_errors(), "");
  EXPECT_EQ(analysis.diagnostic_lines(), std::vector<std::string>{});
}

}  // namespace
