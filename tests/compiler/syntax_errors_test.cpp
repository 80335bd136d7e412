// Every lexical and syntax error the front end defines, each produced by a small fixture, with its
// exact code, message, location and span (the first diagnostic of the run).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "compiler/support/front_end.h"

namespace {

using qarvi_test::FrontEnd;

// Decides two things for a row: what text `wrapped` puts around the source, and whether the parser
// runs. `kNone` and `kLexOnly` both leave the source as written and differ only in that `kLexOnly`
// stops after the lexer.
enum class Wrap { kNone, kLexOnly, kFunction, kClass };

// One row of the tables below: an input and the first diagnostic it has to produce. The rows are
// brace lists filled in by position, so a field added or moved here shifts the meaning of the
// values in every table.
struct ErrorCase {
  // Becomes the last part of the test's name through `case_name`. GoogleTest accepts only letters,
  // digits and underscores there and rejects duplicates, so a name must be unique within its
  // table.
  const char* name;
  // Must suit the source: a bare statement needs `kFunction`, since at top level it is itself an
  // error, as the row TopLevelStatement shows with "x = 1".
  Wrap wrap;
  std::string source;  // the function or class body when wrapped (it starts on line 2)
  // Several different errors share one code, so the code alone does not identify a case; the
  // message and location tell the rows apart.
  const char* code;
  // Compared in full, including the token kind after "found" where there is one. Rewording a
  // message or renaming a token kind in the front end therefore means editing the rows that quote
  // it.
  const char* message;
  // Counted from 1 in the text after wrapping, not in `source`. The first line of a wrapped body
  // is 2, and a row with `kNone` or `kLexOnly` starts at 1.
  int32_t line;
  // Counted from 1 as well. In "a $" the '$' is the third character, so the row expects column 3.
  // An error at the end of a line points just past its last character: "MODULE" has six letters
  // and its missing name is reported at column 7.
  int32_t column;
  // Length of the reported piece of text, such as 5 for CLASS in "ASYNC CLASS A". An EOL or EOF
  // token counts as 1, although there may be nothing visible at that place.
  uint64_t span;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

// Builds the text that is really compiled. The opening line is exactly one line long, which is
// what keeps body line numbers at source line plus one; a longer header would shift the expected
// line of every wrapped row.
std::string wrapped(const ErrorCase& c) {
  switch (c.wrap) {
    case Wrap::kFunction:
      return "FUNCTION F\n" + c.source + "\nENDFUNC\n";
    case Wrap::kClass:
      return "CLASS C\n" + c.source + "\nENDCLASS\n";
    // Covers `kNone` and `kLexOnly`. A new wrapping kind without its own case would also land here
    // and be compiled unwrapped.
    default:
      return c.source;
  }
}

// Holds no state of its own; it exists so that `GetParam` can hand one row to each test.
// GoogleTest builds a new fixture object for every row, so rows do not affect each other.
class SyntaxErrorTest : public testing::TestWithParam<ErrorCase> {};

// Compiles one row's text and compares the first recorded diagnostic field by field. The checks
// after the count are EXPECT, so one failing row reports all its wrong fields in a single run.
TEST_P(SyntaxErrorTest, FirstDiagnosticIsExactlyThis) {
  const ErrorCase& c = GetParam();
  // `run` has to outlive the checks below, because `item` refers into its diagnostics. With
  // `kLexOnly` the second argument is false, so whatever is recorded comes from the lexer alone.
  // The omitted third argument gives the source its default name.
  FrontEnd run(wrapped(c), c.wrap != Wrap::kLexOnly);
  // ASSERT ends the test here when nothing was reported, which keeps the next line from reading an
  // item that does not exist. More than one diagnostic is allowed, since one mistake may lead to
  // further errors after it.
  ASSERT_GE(run.diagnostics().count, 1u) << "no diagnostic";
  // The lexer finishes before the parser starts and both write to the same diagnostics object, so
  // a lexical error is expected ahead of any syntax error that follows from it.
  const YLDiagItem& item = run.diagnostics().items[0];
  // STREQ compares the characters; a plain EXPECT_EQ on C strings would compare pointers.
  EXPECT_STREQ(item.code, c.code);
  EXPECT_STREQ(item.message, c.message);
  EXPECT_EQ(item.location.line, c.line);
  EXPECT_EQ(item.location.column, c.column);
  EXPECT_EQ(item.span_length, c.span);
  // Severity is not a column of the tables because each row has to be an error; a warning reported
  // first would fail here even with the right text and place.
  EXPECT_EQ(item.severity, static_cast<uint32_t>(YL_DIAG_ERROR));
  // Repeats the default `name` argument of the `FrontEnd` constructor, so changing that default
  // breaks every row.
  EXPECT_STREQ(item.location.path, "test.qarvi");
}

const ErrorCase kLexical[] = {
    {"OtherByte", Wrap::kLexOnly, "a $", "YL1001", "unexpected character '$'", 1, 3, 1},
    {"Backslash", Wrap::kLexOnly, "\\", "YL1001", "unexpected character '\\'", 1, 1, 1},
    {"Bang", Wrap::kLexOnly, "!x", "YL1001", "unexpected character '!'; use NOT or !=", 1, 1, 1},
    {"Ampersand", Wrap::kLexOnly, "a & b", "YL1001",
     "unexpected character '&'; legacy macro substitution is not enabled", 1, 3, 1},
    {"UnterminatedAtLineEnd", Wrap::kLexOnly, "s = \"abc\nx", "YL1002", "unterminated string literal", 1, 5,
     4},
    {"UnterminatedAtCarriageReturn", Wrap::kLexOnly, "'ab\r\n", "YL1002", "unterminated string literal", 1, 1,
     3},
    {"QuoteAtEndOfText", Wrap::kLexOnly, "x '", "YL1002", "unterminated string literal", 1, 3, 1},
    {"ContinuationThenWord", Wrap::kLexOnly, "a ; b", "YL1003",
     "';' is a line-continuation marker and must be followed only by whitespace or a comment", 1, 3, 1},
    {"ContinuationThenDashComment", Wrap::kLexOnly, "a ; -- c\n", "YL1003",
     "';' is a line-continuation marker and must be followed only by whitespace or a comment", 1, 3, 1},
};

const ErrorCase kDeclarations[] = {
    {"TopLevelStatement", Wrap::kNone, "x = 1", "YL1101",
     "expected MODULE, IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC PROCEDURE, FUNCTION, PROCEDURE, or "
     "CLASS at "
     "top level; found IDENTIFIER",
     1, 1, 1},
    {"TopLevelAsync", Wrap::kNone, "ASYNC CLASS A", "YL1101",
     "ASYNC at top level must be followed by FUNCTION or PROCEDURE", 1, 7, 5},
    {"ModuleName", Wrap::kNone, "MODULE\n", "YL1101", "expected module name; found EOL", 1, 7, 1},
    {"ModuleNameComponent", Wrap::kNone, "MODULE a.\n", "YL1101",
     "expected name component after '.'; found EOL", 1, 10, 1},
    {"ModuleVersion", Wrap::kNone, "MODULE a VERSION 1", "YL1101",
     "expected quoted semantic version after VERSION; found NUMBER", 1, 18, 1},
    {"ModuleEnd", Wrap::kNone, "MODULE a b", "YL1101", "expected end of line after MODULE declaration", 1, 10,
     1},
    {"ImportKind", Wrap::kNone, "IMPORT THING a FROM b", "YL1101",
     "expected FUNCTION, PROCEDURE, CLASS, GLOBAL, NATIVE, or BUILTIN", 1, 8, 5},
    {"ImportSymbol", Wrap::kNone, "IMPORT FUNCTION FROM b", "YL1101",
     "expected imported symbol name; found FROM", 1, 17, 4},
    {"ImportAlias", Wrap::kNone, "IMPORT FUNCTION f AS FROM b", "YL1101",
     "expected local alias after AS; found FROM", 1, 22, 4},
    {"ImportFrom", Wrap::kNone, "IMPORT FUNCTION f b", "YL1101",
     "expected FROM after imported symbol; found IDENTIFIER", 1, 19, 1},
    {"ImportModule", Wrap::kNone, "IMPORT FUNCTION f FROM\n", "YL1101",
     "expected source module name after FROM; found EOL", 1, 23, 1},
    {"ImportVersion", Wrap::kNone, "IMPORT FUNCTION f FROM m VERSION x", "YL1101",
     "expected quoted version constraint after VERSION; found IDENTIFIER", 1, 34, 1},
    {"ImportEnd", Wrap::kNone, "IMPORT FUNCTION f FROM m x", "YL1101",
     "expected end of line after IMPORT declaration", 1, 26, 1},
    {"ExportSymbol", Wrap::kNone, "EXPORT FUNCTION\n", "YL1101", "expected local symbol name; found EOL", 1,
     16, 1},
    {"ExportAlias", Wrap::kNone, "EXPORT FUNCTION f AS\n", "YL1101",
     "expected exported name after AS; found EOL", 1, 21, 1},
    {"ExportEnd", Wrap::kNone, "EXPORT FUNCTION f g", "YL1101",
     "expected end of line after EXPORT declaration", 1, 19, 1},
    {"PublicName", Wrap::kNone, "PUBLIC\n", "YL1101", "expected variable name; found EOL", 1, 7, 1},
    {"PublicEnd", Wrap::kNone, "PUBLIC a b", "YL1101", "expected end of line after module PUBLIC declaration",
     1, 10, 1},
    {"RoutineName", Wrap::kNone, "FUNCTION\n", "YL1101", "expected routine name; found EOL", 1, 9, 1},
    {"ParameterName", Wrap::kNone, "FUNCTION f(1)\nENDFUNC", "YL1101",
     "expected parameter name; found NUMBER", 1, 12, 1},
    {"ParameterListClose", Wrap::kNone, "FUNCTION f(a b)\nENDFUNC", "YL1101",
     "expected ')' after parameter list; found IDENTIFIER", 1, 14, 1},
    {"TypeName", Wrap::kNone, "FUNCTION f() AS 1\nENDFUNC", "YL1101",
     "expected type name after AS; found NUMBER", 1, 17, 1},
    {"FunctionHeaderEnd", Wrap::kNone, "FUNCTION f() x\nENDFUNC", "YL1101",
     "expected end of line after FUNCTION declaration", 1, 14, 1},
    {"ProcedureHeaderEnd", Wrap::kNone, "PROCEDURE p x\nENDPROC", "YL1101",
     "expected end of line after PROCEDURE declaration", 1, 13, 1},
    {"FunctionClose", Wrap::kNone, "FUNCTION f\n", "YL1101", "expected ENDFUNC to close FUNCTION; found EOF",
     2, 1, 1},
    {"ProcedureClose", Wrap::kNone, "PROCEDURE p\n  x = 1\n", "YL1101",
     "expected ENDPROC to close PROCEDURE; found EOF", 3, 1, 1},
    {"FunctionCloseEnd", Wrap::kNone, "FUNCTION f\nENDFUNC x", "YL1101", "expected end of line after ENDFUNC",
     2, 9, 1},
    {"ClassName", Wrap::kNone, "CLASS\n", "YL1101", "expected class name; found EOL", 1, 6, 1},
    {"BaseClass", Wrap::kNone, "CLASS c AS\nENDCLASS", "YL1101",
     "expected base class name after AS; found EOL", 1, 11, 1},
    {"ClassHeaderEnd", Wrap::kNone, "CLASS c d\nENDCLASS", "YL1101",
     "expected end of line after CLASS declaration", 1, 9, 1},
    {"ClassClose", Wrap::kNone, "CLASS c\n", "YL1101", "expected ENDCLASS to close CLASS; found EOF", 2, 1,
     1},
    {"ClassCloseEnd", Wrap::kNone, "CLASS c\nENDCLASS x", "YL1101", "expected end of line after ENDCLASS", 2,
     10, 1},
    {"PropertyName", Wrap::kClass, "PROPERTY\n", "YL1101", "expected property name; found EOL", 2, 9, 1},
    {"PropertyEnd", Wrap::kClass, "PROPERTY p q", "YL1101", "expected end of line after PROPERTY declaration",
     2, 12, 1},
    {"MethodHeaderEnd", Wrap::kClass, "METHOD m() x\nENDMETHOD", "YL1101",
     "expected end of line after METHOD declaration", 2, 12, 1},
    {"MethodClose", Wrap::kClass, "METHOD m", "YL1101", "expected ENDMETHOD to close METHOD; found ENDCLASS",
     3, 1, 8},
    {"MethodCloseEnd", Wrap::kClass, "METHOD m\nENDMETHOD x", "YL1101",
     "expected end of line after ENDMETHOD", 3, 11, 1},
    {"AsyncInClass", Wrap::kClass, "ASYNC PROPERTY p", "YL1101",
     "ASYNC inside CLASS must be followed by METHOD", 2, 7, 8},
    {"ClassMember", Wrap::kClass, "LOCAL x", "YL1101",
     "expected PROPERTY, METHOD, ASYNC METHOD, or ENDCLASS in class 'C'; found LOCAL", 2, 1, 5},
};

const ErrorCase kStatements[] = {
    {"AssignmentValue", Wrap::kFunction, "x = ", "YL1101", "expected expression; found EOL", 2, 5, 1},
    {"AssignmentIndex", Wrap::kFunction, "x[1 y] = 2", "YL1101",
     "expected ']' after assignment index; found IDENTIFIER", 2, 5, 1},
    {"AssignmentEqual", Wrap::kFunction, "x(1) = 2", "YL1101", "expected '=' in assignment; found LPAREN", 2,
     2, 1},
    {"AssignmentMember", Wrap::kFunction, "x. = 1", "YL1101", "expected member name after '.'; found EQUAL",
     2, 4, 1},
    {"AssignmentEnd", Wrap::kFunction, "x = 1 2", "YL1101", "expected end of line after assignment", 2, 7, 1},
    {"ExpressionEnd", Wrap::kFunction, "f() g", "YL1101", "expected end of line after expression statement",
     2, 5, 1},
    {"DeclarationKeywordInBody", Wrap::kFunction, "CLASS", "YL1101", "expected expression; found CLASS", 2, 1,
     5},
    {"ParameterStatementName", Wrap::kFunction, "PARAMETERS\n", "YL1101",
     "expected parameter name; found EOL", 2, 11, 1},
    {"ParametersEnd", Wrap::kFunction, "PARAMETERS a b", "YL1101", "expected end of line after PARAMETERS", 2,
     14, 1},
    {"LParametersEnd", Wrap::kFunction, "lparameters a b", "YL1101", "expected end of line after LPARAMETERS",
     2, 15, 1},
    {"LocalEnd", Wrap::kFunction, "LOCAL a b", "YL1101", "expected end of line after LOCAL statement", 2, 9,
     1},
    {"PrivateEnd", Wrap::kFunction, "PRIVATE a b", "YL1101", "expected end of line after PRIVATE statement",
     2, 11, 1},
    {"PublicStatementEnd", Wrap::kFunction, "PUBLIC a b", "YL1101",
     "expected end of line after PUBLIC statement", 2, 10, 1},
    {"StaticEnd", Wrap::kFunction, "STATIC a b", "YL1101", "expected end of line after STATIC statement", 2,
     10, 1},
    {"ReturnEnd", Wrap::kFunction, "RETURN 1 2", "YL1101", "expected end of line after RETURN statement", 2,
     10, 1},
    {"ShowName", Wrap::kFunction, "SHOW\n", "YL1034", "expected a form name after SHOW", 2, 5, 1},
    {"HideName", Wrap::kFunction, "HIDE 1", "YL1034", "expected a form name after HIDE", 2, 6, 1},
    {"CloseName", Wrap::kFunction, "CLOSE (x)", "YL1034", "expected a form name after CLOSE", 2, 7, 1},
    {"DisposeName", Wrap::kFunction, "DISPOSE", "YL1034", "expected a form name after DISPOSE", 2, 8, 1},
    {"ShowEnd", Wrap::kFunction, "SHOW f g", "YL1101", "expected end of line after SHOW", 2, 8, 1},
    {"IfConditionEnd", Wrap::kFunction, "IF a b\nENDIF", "YL1101", "expected end of line after IF condition",
     2, 6, 1},
    {"ElseIfConditionEnd", Wrap::kFunction, "IF a\nELSEIF b c\nENDIF", "YL1101",
     "expected end of line after ELSEIF condition", 3, 10, 1},
    {"ElseEnd", Wrap::kFunction, "IF a\nELSE x\nENDIF", "YL1101", "expected end of line after ELSE", 3, 6, 1},
    {"IfClose", Wrap::kFunction, "IF a\n", "YL1101", "expected ENDIF to close IF; found ENDFUNC", 4, 1, 7},
    {"IfCloseEnd", Wrap::kFunction, "IF a\nENDIF x", "YL1101", "expected end of line after ENDIF", 3, 7, 1},
    {"DoWord", Wrap::kFunction, "DO x", "YL1101", "expected WHILE or CASE after DO", 2, 4, 1},
    {"DoWhileConditionEnd", Wrap::kFunction, "DO WHILE a b\nENDDO", "YL1101",
     "expected end of line after DO WHILE condition", 2, 12, 1},
    {"DoWhileClose", Wrap::kFunction, "DO WHILE a\n", "YL1101",
     "expected ENDDO to close DO WHILE; found ENDFUNC", 4, 1, 7},
    {"EndDoEnd", Wrap::kFunction, "DO WHILE a\nENDDO x", "YL1101", "expected end of line after ENDDO", 3, 7,
     1},
    {"DoCaseEnd", Wrap::kFunction, "DO CASE x\nENDCASE", "YL1101", "expected end of line after DO CASE", 2, 9,
     1},
    {"DoCaseStray", Wrap::kFunction, "DO CASE\nx\nENDCASE", "YL1101",
     "expected CASE, OTHERWISE, or ENDCASE inside DO CASE", 3, 1, 1},
    {"CaseConditionEnd", Wrap::kFunction, "DO CASE\nCASE a b\nENDCASE", "YL1101",
     "expected end of line after CASE condition", 3, 8, 1},
    {"OtherwiseEnd", Wrap::kFunction, "DO CASE\nOTHERWISE x\nENDCASE", "YL1101",
     "expected end of line after OTHERWISE", 3, 11, 1},
    {"DoCaseClose", Wrap::kNone, "FUNCTION F\nDO CASE\nCASE a\n", "YL1101",
     "expected ENDCASE to close DO CASE; found EOF", 4, 1, 1},
    {"EndCaseEnd", Wrap::kFunction, "DO CASE\nENDCASE x", "YL1101", "expected end of line after ENDCASE", 3,
     9, 1},
    {"ForVariable", Wrap::kFunction, "FOR = 1", "YL1101", "expected loop variable after FOR; found EQUAL", 2,
     5, 1},
    {"ForEqual", Wrap::kFunction, "FOR i 1 TO 2\nNEXT", "YL1101",
     "expected '=' after FOR variable; found NUMBER", 2, 7, 1},
    {"ForTo", Wrap::kFunction, "FOR i = 1 2\nNEXT", "YL1101", "expected TO in FOR statement; found NUMBER", 2,
     11, 1},
    {"ForEnd", Wrap::kFunction, "FOR i = 1 TO 2 x\nNEXT", "YL1101",
     "expected end of line after FOR statement", 2, 16, 1},
    {"ForClose", Wrap::kFunction, "FOR i = 1 TO 2\n", "YL1101", "expected NEXT to close FOR; found ENDFUNC",
     4, 1, 7},
    {"ForNextVariable", Wrap::kFunction, "FOR i = 1 TO 2\nNEXT j", "YL1102",
     "NEXT variable 'j' does not match FOR variable 'i'", 3, 6, 1},
    {"NextEnd", Wrap::kFunction, "FOR i = 1 TO 2\nNEXT I x", "YL1101", "expected end of line after NEXT", 3,
     8, 1},
    {"ForEachVariable", Wrap::kFunction, "FOR EACH IN a", "YL1101",
     "expected iteration variable after FOR EACH; found IN", 2, 10, 2},
    {"ForEachSecond", Wrap::kFunction, "FOR EACH a, IN b\nNEXT", "YL1101",
     "expected second iteration variable; found IN", 2, 13, 2},
    {"ForEachIn", Wrap::kFunction, "FOR EACH a b\nNEXT", "YL1101",
     "expected IN in FOR EACH statement; found IDENTIFIER", 2, 12, 1},
    {"ForEachEnd", Wrap::kFunction, "FOR EACH a IN b c\nNEXT", "YL1101",
     "expected end of line after FOR EACH statement", 2, 17, 1},
    {"ForEachClose", Wrap::kFunction, "FOR EACH a IN b\n", "YL1101",
     "expected NEXT to close FOR EACH; found ENDFUNC", 4, 1, 7},
    {"ForEachNextVariable", Wrap::kFunction, "FOR EACH item IN b\nNEXT other", "YL1102",
     "NEXT variable 'other' does not match FOR EACH variable 'item'", 3, 6, 5},
    {"ExitEnd", Wrap::kFunction, "EXIT x", "YL1101", "expected end of line after EXIT", 2, 6, 1},
    {"BreakEnd", Wrap::kFunction, "BREAK x", "YL1101", "expected end of line after BREAK", 2, 7, 1},
    {"LoopEnd", Wrap::kFunction, "LOOP x", "YL1101", "expected end of line after LOOP", 2, 6, 1},
    {"TryEnd", Wrap::kFunction, "TRY x\nENDTRY", "YL1101", "expected end of line after TRY", 2, 5, 1},
    {"CatchEnd", Wrap::kFunction, "TRY\nCATCH e x\nENDTRY", "YL1101", "expected end of line after CATCH", 3,
     9, 1},
    {"FinallyEnd", Wrap::kFunction, "TRY\nFINALLY x\nENDTRY", "YL1101", "expected end of line after FINALLY",
     3, 9, 1},
    {"TryClose", Wrap::kFunction, "TRY\n", "YL1101", "expected ENDTRY to close TRY; found ENDFUNC", 4, 1, 7},
    {"EndTryEnd", Wrap::kFunction, "TRY\nENDTRY x", "YL1101", "expected end of line after ENDTRY", 3, 8, 1},
    {"PrintEnd", Wrap::kFunction, "? 1 2", "YL1101", "expected end of line after print statement", 2, 5, 1},
    {"QconnectUsing", Wrap::kFunction, "QCONNECT x", "YL1101",
     "expected USING after QCONNECT; found IDENTIFIER", 2, 10, 1},
    {"QconnectPath", Wrap::kFunction, "QCONNECT USING\n", "YL1036",
     "expected a configuration path after QCONNECT USING", 2, 15, 1},
    {"QconnectEnd", Wrap::kFunction, "QCONNECT USING 'a' b", "YL1101",
     "expected end of line after QCONNECT USING statement", 2, 20, 1},
    {"CreateTableName", Wrap::kFunction, "CREATE TABLE 42 ON DATA d FROM j", "YL1035",
     "expected a table identifier or string literal after CREATE TABLE", 2, 14, 2},
    {"CreateTableOn", Wrap::kFunction, "CREATE TABLE t DATA d FROM j", "YL1101",
     "expected ON after CREATE TABLE name; found IDENTIFIER", 2, 16, 4},
    {"CreateTableData", Wrap::kFunction, "CREATE TABLE t ON d FROM j", "YL1101",
     "expected DATA after ON; found IDENTIFIER", 2, 19, 1},
    {"CreateTableFrom", Wrap::kFunction, "CREATE TABLE t ON DATA d j", "YL1101",
     "expected FROM after database expression; found IDENTIFIER", 2, 26, 1},
    {"CreateTableOnly", Wrap::kFunction, "CREATE TABLE t ON DATA d FROM j SCHEMA", "YL1101",
     "expected ONLY after SCHEMA; found EOL", 2, 39, 1},
    {"CreateTableEnd", Wrap::kFunction, "CREATE TABLE t ON DATA d FROM j x", "YL1101",
     "expected end of line after CREATE TABLE ON DATA FROM statement", 2, 33, 1},
    {"FindNotYetSupported", Wrap::kFunction, "FIND FROM \"a.txt\" ALL LINES WHERE CONTAINS \"x\" INTO hits",
     "YL1101", "FIND FROM statements are not supported by this compiler yet", 2, 1, 4},
    {"ReplaceAcrossLinesNotYetSupported", Wrap::kFunction, "replace\nFROM TEXT s", "YL1101",
     "REPLACE FROM statements are not supported by this compiler yet", 2, 1, 7},
};

const ErrorCase kExpressions[] = {
    {"NewClassName", Wrap::kFunction, "x = NEW", "YL1101", "expected class name after NEW; found EOL", 2, 8,
     1},
    {"NewParen", Wrap::kFunction, "x = NEW P", "YL1101",
     "expected '(' after class name in NEW expression; found EOL", 2, 10, 1},
    {"NewClose", Wrap::kFunction, "x = NEW P(1", "YL1101",
     "expected ')' after constructor arguments; found EOL", 2, 12, 1},
    {"GroupingClose", Wrap::kFunction, "x = (1", "YL1101", "expected ')' after expression; found EOL", 2, 7,
     1},
    {"ArrayClose", Wrap::kFunction, "x = [1", "YL1101", "expected ']' after array literal; found EOL", 2, 7,
     1},
    {"CodeBlockParameter", Wrap::kFunction, "x = {|1| 2}", "YL1101",
     "expected code-block parameter name; found NUMBER", 2, 7, 1},
    {"CodeBlockPipe", Wrap::kFunction, "x = {|a 2}", "YL1101",
     "expected '|' after code-block parameters; found NUMBER", 2, 9, 1},
    {"CodeBlockClose", Wrap::kFunction, "x = {|a| a", "YL1101", "expected '}' after code block; found EOL", 2,
     11, 1},
    {"MapColon", Wrap::kFunction, "x = {1 2}", "YL1101",
     "expected ':' between map key and value; found NUMBER", 2, 8, 1},
    {"MapClose", Wrap::kFunction, "x = {1: 2", "YL1101", "expected '}' after map literal; found EOL", 2, 10,
     1},
    {"CallClose", Wrap::kFunction, "x = f(1", "YL1101", "expected ')' after call arguments; found EOL", 2, 8,
     1},
    {"IndexClose", Wrap::kFunction, "x = a[1", "YL1101", "expected ']' after index; found EOL", 2, 8, 1},
    {"MemberName", Wrap::kFunction, "x = a.1", "YL1101", "expected member name after '.'; found NUMBER", 2, 7,
     1},
    {"MissingOperand", Wrap::kFunction, "x = 1 +", "YL1101", "expected expression; found EOL", 2, 8, 1},
    {"StrayCloser", Wrap::kFunction, "x = )", "YL1101", "expected expression; found RPAREN", 2, 5, 1},
    {"UnknownToken", Wrap::kFunction, "x = $", "YL1001", "unexpected character '$'", 2, 5, 1},
};

// GoogleTest calls this for each row to get the end of the test name. Without it the rows would be
// numbered, and inserting one would rename those after it.
std::string case_name(const testing::TestParamInfo<ErrorCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Lexical, SyntaxErrorTest, testing::ValuesIn(kLexical), case_name);
// Names need to be unique only within one instantiation, because the prefix keeps equal row names
// in different tables apart.
INSTANTIATE_TEST_SUITE_P(Declarations, SyntaxErrorTest, testing::ValuesIn(kDeclarations), case_name);
INSTANTIATE_TEST_SUITE_P(Statements, SyntaxErrorTest, testing::ValuesIn(kStatements), case_name);
// A table has no effect until it is instantiated like this: rows in a new array without such a
// line would compile but not run.
INSTANTIATE_TEST_SUITE_P(Expressions, SyntaxErrorTest, testing::ValuesIn(kExpressions), case_name);

}  // namespace
