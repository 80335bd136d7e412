// The tree interpreter's expressions: literals, operators, indexing, member reads, call resolution and
// evaluation order, code blocks with their captures, and objects made by NEW.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engines/support/tree_run.h"
#include "support/entered_runtime.h"

namespace {

using treetest::node;
using treetest::Outcome;
using treetest::Program;
using treetest::run;

// The fixture supplies the runtime context: treetest::run picks up the current one, while a test
// that calls the interpreter directly passes context_.
class TreeInterpreterExpressions : public fixture::EnteredRuntime {};

// One expression and what Main returning it gives: its text form with its kind, or an error.
struct ExpressionCase {
  // Pasted into source text as it stands, so it may use the variables that evaluate declares.
  const char* expression;
  // Null in rows that expect an error.
  const char* value; /* "KIND text" */
  // Null marks a row that expects success; this field decides which checks apply.
  const char* code;
  const char* message;
};

// Main returns the expression's kind and text; `declarations` come before Main.
Outcome evaluate(const std::string& expression, const std::string& declarations = "") {
  // The expression can use zero (0), s ("text") and the unassigned t. Storing it in v first lets
  // TYPEOF and STR look at one evaluated value: 7 / 2 comes back as "NUMBER 3.5", which tells it
  // from an INTEGER or DECIMAL of similar text.
  return run(declarations + "FUNCTION Main()\n  LOCAL v, t, zero, s\n  zero = 0\n  s = \"text\"\n  v = " +
             expression + "\n  RETURN TYPEOF(v) + \" \" + STR(v)\nENDFUNC\n");
}

void expect_cases(std::initializer_list<ExpressionCase> cases, const std::string& declarations = "") {
  for (const ExpressionCase& c : cases) {
    const Outcome outcome = evaluate(c.expression, declarations);
    // Checks are non-fatal and name the expression, so one bad row does not hide the ones after
    // it. A failing row must match both the code and the exact message.
    if (c.code == nullptr) {
      EXPECT_TRUE(outcome.success) << c.expression << ": " << outcome.message;
      EXPECT_EQ(outcome.value, c.value) << c.expression;
    } else {
      EXPECT_EQ(outcome.code, c.code) << c.expression;
      EXPECT_EQ(outcome.message, c.message) << c.expression;
    }
  }
}

TEST_F(TreeInterpreterExpressions, LiteralsBecomeValuesByTheirText) {
  // An unknown escape such as \q drops its backslash and keeps the letter, while \t becomes a tab.
  // The \0 escape gets through the parser and fails when evaluated. 9223372036854775807 is the
  // largest 64-bit INTEGER; the longer 12345678901234567890 does not fit, becomes a NUMBER and
  // prints with 15 significant digits.
  expect_cases({
      {"\"a\\qb\\t|\\\\|\\\"\"", "STRING aqb\t|\\|\"", nullptr, nullptr},
      {"'it\\'s'", "STRING it's", nullptr, nullptr},
      {"\"a\\0b\"", nullptr, "YLR3004", "embedded NUL bytes are not supported in Qarvi strings"},
      {"12345678901234567890", "NUMBER 1.23456789012346e+19", nullptr, nullptr},
      {"9223372036854775807", "INTEGER 9223372036854775807", nullptr, nullptr},
      {"2.50", "NUMBER 2.5", nullptr, nullptr},
      {"1.25m", "DECIMAL 1.25", nullptr, nullptr},
      {".t.", "LOGICAL .T.", nullptr, nullptr},
      {"False", "LOGICAL .F.", nullptr, nullptr},
      {".NIL.", "NULL NULL", nullptr, nullptr},
  });
}

// These texts are put straight into literal nodes, bypassing the lexer. The first ends in a
// backslash right before its closing quote, 12abc has letters after its digits, and 1e999 is
// beyond the range of a double. A literal node with no text yields 0.
TEST_F(TreeInterpreterExpressions, LiteralTextsTheParserNeverMakesFailOrDefault) {
  const struct {
    const char* text;
    const char* code;
    const char* message;
    const char* value;
  } cases[] = {
      {"\"abc\\\"", "YLR3009", "malformed string escape in AST", nullptr},
      {"1.2.3m", "YLR3004", "invalid DECIMAL literal '1.2.3m'", nullptr},
      {"12abc", "YLR3009", "invalid literal '12abc' in AST", nullptr},
      {"1e999", "YLR3009", "invalid literal '1e999' in AST", nullptr},
      {"", nullptr, nullptr, "0"},
      {nullptr, nullptr, nullptr, "0"},
  };
  for (const auto& c : cases) {
    // Main returns the literal directly, so the expected value is plain text without the kind that
    // evaluate puts in front.
    Program program(treetest::main_with({node(YL_AST_RETURN, nullptr, {node(YL_AST_LITERAL, c.text)})}));
    const Outcome outcome = run(program.tree());
    // Rows without a code expect no error, which take reports by leaving code and message unset.
    EXPECT_EQ(outcome.code, c.code != nullptr ? c.code : "") << (c.text ? c.text : "<none>");
    EXPECT_EQ(outcome.message, c.message != nullptr ? c.message : "") << (c.text ? c.text : "<none>");
    if (c.value != nullptr) {
      EXPECT_EQ(outcome.value, c.value);
    }
  }
}

TEST_F(TreeInterpreterExpressions, ArithmeticFollowsTheKindsOfItsOperands) {
  // Division gives a NUMBER even for two INTEGERs, and % takes the sign of its left operand, so -7
  // % 2 is -1. INTEGER overflow is an error, but one NUMBER operand moves the sum to floating
  // point, as with + 1.0. DECIMAL mixes with INTEGER but not with NUMBER. Strings compare as text:
  // "10" is less than "9" because '1' sorts before '9'.
  expect_cases({
      {"7 / 2", "NUMBER 3.5", nullptr, nullptr},
      {"7 % 2", "INTEGER 1", nullptr, nullptr},
      {"-7 % 2", "INTEGER -1", nullptr, nullptr},
      {"7 / zero", nullptr, "YLR3005", "division by zero"},
      {"7 % 0.0", nullptr, "YLR3005", "modulo by zero"},
      {"9223372036854775807 + 1", nullptr, "YLR3006", "INTEGER overflow in operator +"},
      {"9223372036854775807 + 1.0", "NUMBER 9.22337203685478e+18", nullptr, nullptr},
      {"1.5m + 1", "DECIMAL 2.5", nullptr, nullptr},
      {"1.5m + 1.5", nullptr, "YLR3004",
       "DECIMAL and binary NUMBER values cannot be mixed; convert explicitly"},
      {"1.5m = 1.5", nullptr, "YLR3004",
       "DECIMAL and binary NUMBER values cannot be compared without explicit conversion"},
      {"\"ab\" + \"cd\"", "STRING abcd", nullptr, nullptr},
      {"\"ab\" + 1", nullptr, "YLR3004",
       "operator + requires numeric operands (or two STRING values for +); received STRING and INTEGER"},
      {"\"10\" < \"9\"", "LOGICAL .T.", nullptr, nullptr},
      {"1 < \"9\"", nullptr, "YLR3004", "operator < cannot compare INTEGER and STRING"},
      {"1 <> 2", "LOGICAL .T.", nullptr, nullptr},
  });
}

TEST_F(TreeInterpreterExpressions, UnaryAndLogicalOperatorsHaveTheirOwnRules) {
  // -9223372036854775807 - 1 is the smallest INTEGER and has no positive counterpart, so negating
  // it overflows. It is written as a subtraction because 9223372036854775808 would not fit as an
  // INTEGER literal. The name undefined has no variable behind it, so the two rows that use it
  // succeed only if the right operand is skipped. Error messages repeat the operator as the source
  // spelled it, AND or .OR..
  expect_cases({
      {"-(-9223372036854775807 - 1)", nullptr, "YLR3006", "INTEGER overflow in unary -"},
      {"-1.5m", "DECIMAL -1.5", nullptr, nullptr},
      {"-s", nullptr, "YLR3004", "unary - requires a numeric value, received STRING"},
      {"+s", nullptr, "YLR3004", "unary + requires a numeric value, received STRING"},
      {"NOT 1", nullptr, "YLR3004", "operator NOT requires LOGICAL, received INTEGER"},
      {".NOT. .F.", "LOGICAL .T.", nullptr, nullptr},
      {".F. AND undefined", "LOGICAL .F.", nullptr, nullptr},
      {".T. OR undefined", "LOGICAL .T.", nullptr, nullptr},
      {".T. and .F.", "LOGICAL .F.", nullptr, nullptr},
      {"1 AND .T.", nullptr, "YLR3004", "operator AND requires LOGICAL operands, left operand is INTEGER"},
      {".F. .OR. 1", nullptr, "YLR3004", "operator .OR. requires LOGICAL operands, right operand is INTEGER"},
  });
}

// Negative zero equals 0.0 in a comparison, so only the sign bit tells them apart. The test calls
// the interpreter itself because an Outcome keeps just the text of the value.
TEST_F(TreeInterpreterExpressions, NegatingANumberFlipsItsSignBitOnly) {
  Program program("FUNCTION Main()\n  RETURN -(0.0)\nENDFUNC\n");
  YLInterpreterOptions options;
  yl_interpreter_options_init(&options);
  options.context = context_;
  YLInterpreterResult result = yl_interpret_program(program.tree(), &options);
  // Fatal, because the union member read below holds a number only after a successful run.
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.value.kind, YL_VALUE_NUMBER);
  EXPECT_TRUE(std::signbit(result.value.as.number));
  // Freed here by hand since this result does not pass through take.
  yl_interpret_result_free(&result);
}

TEST_F(TreeInterpreterExpressions, ExpressionsDeeperThanASynchronousEvaluationAwaitTheirParts) {
  // Each level adds 1 to the innermost 1, so 120 levels give 121.
  std::string nested = "1";
  for (int i = 0; i < 120; ++i) nested = "(1 + " + nested + ")";
  std::string parens = "7";
  for (int i = 0; i < 120; ++i) parens = "(" + parens + ")";
  // 120 negations are an even number, so the sign cancels and 5 comes back.
  std::string minus = "5";
  for (int i = 0; i < 120; ++i) minus = "-(" + minus + ")";
  // The last row puts both deep expressions inside an array and a map: element 2 is the map, and
  // its "k" holds the 7. The c_str pointers stay valid because the temporary string built for that
  // row lives until the whole call has ended.
  expect_cases({
      {nested.c_str(), "INTEGER 121", nullptr, nullptr},
      {parens.c_str(), "INTEGER 7", nullptr, nullptr},
      {minus.c_str(), "INTEGER 5", nullptr, nullptr},
      {("[" + nested + ", {\"k\": " + parens + "}][2][\"k\"]").c_str(), "INTEGER 7", nullptr, nullptr},
  });
  /* the steps are those of the nodes, however the evaluation goes */
  Program program("FUNCTION Main()\n  RETURN " + nested + "\nENDFUNC\n");
  /* RETURN, per level a grouping, its + and its 1, then the innermost 1 */
  EXPECT_EQ(run(program.tree()).steps, 1u + 120u * 3u + 1u);
}

TEST_F(TreeInterpreterExpressions, IndexingAndMemberReadsByReceiver) {
  // Index 0 is refused with the wording for a wrong kind although it is an INTEGER, while 3 in a
  // two-element array gets the range message. A missing map key reads as NULL, but a missing
  // object member is an error. Map keys are case-sensitive, so .NAME misses "Name", whereas object
  // properties are not, so .SIZE finds Size. A map whose Type is "TableView" has its Columns
  // checked even when another member, RowCount, is read.
  expect_cases(
      {
          {"[1, 2][zero]", nullptr, "YLR3013", "ARRAY index must be a one-based INTEGER, received INTEGER"},
          {"[1, 2][3]", nullptr, "YLR3013", "ARRAY index 3 is outside the valid range 1..2"},
          {"{\"a\": 1}[\"b\"]", "NULL NULL", nullptr, nullptr},
          {"s[1]", nullptr, "YLR3013", "indexing requires ARRAY or MAP, received STRING"},
          {"{\"Name\": 1, \"name\": 2}.Name", "INTEGER 1", nullptr, nullptr},
          {"{\"Name\": 1}.NAME", "NULL NULL", nullptr, nullptr},
          {"NEW Box().SIZE", "INTEGER 3", nullptr, nullptr},
          {"NEW Box().Grow", nullptr, "YLR3014", "METHOD 'Grow' must be invoked with parentheses"},
          {"NEW Box().Missing", nullptr, "YLR3014", "class 'Box' has no property or method named 'Missing'"},
          {"zero.Size", nullptr, "YLR3014", "member access requires MAP or OBJECT, received INTEGER"},
          {"{\"Type\": \"TableView\", \"Columns\": 1}.RowCount", nullptr, "QFC5201",
           "TableView Columns must be an ARRAY of STRING values"},
      },
      "CLASS Box\n  PROPERTY Size = 3\n  METHOD Grow()\n  ENDMETHOD\nENDCLASS\n");
}

TEST_F(TreeInterpreterExpressions, NamedCallsTryVariablesThenBuiltInsThenRoutines) {
  // Each routine returns a value that reveals who answered: LEN("abc") gives the built-in's 3
  // rather than 99 from the declared Len, while Trim and f run the declared bodies.
  const std::string declarations =
      "FUNCTION Trim(x)\n  RETURN \"mine\"\nENDFUNC\n"
      "FUNCTION Len(x)\n  RETURN 99\nENDFUNC\n"
      "FUNCTION f(x)\n  RETURN \"routine\"\nENDFUNC\n";
  // s(1) stops at the variable s and fails there, without going on to look for a routine. The
  // argument count is checked against the declaration, so f(1, 2) fails instead of dropping the
  // extra value.
  expect_cases(
      {
          {"Trim(\" a \")", "STRING mine", nullptr, nullptr},
          {"LEN(\"abc\")", "INTEGER 3", nullptr, nullptr},
          {"f(1)", "STRING routine", nullptr, nullptr},
          {"s(1)", nullptr, "YLR3015", "value 's' has type STRING and is not callable"},
          {"nowhere(1)", nullptr, "YLR3001", "undefined routine 'nowhere'"},
          {"f(1, 2)", nullptr, "YLR3002", "FUNCTION 'f' expects 1 argument, received 2"},
      },
      declarations);
  /* a variable of the routine's name hides the routine */
  const Outcome hidden = run(declarations + "FUNCTION Main()\n  LOCAL f\n  f = 1\n  RETURN f(1)\nENDFUNC\n");
  EXPECT_EQ(hidden.code, "YLR3015");
  EXPECT_EQ(hidden.message, "value 'f' has type INTEGER and is not callable");
}

TEST_F(TreeInterpreterExpressions, ArgumentsAreEvaluatedLeftToRightAndBeforeTheReceiver) {
  // Say and Get print as they run, so the output records the order of evaluation.
  const Outcome outcome =
      run("CLASS Box\n  METHOD M(a)\n    RETURN a\n  ENDMETHOD\nENDCLASS\n"
          "FUNCTION Say(word)\n  ? word\n  RETURN word\nENDFUNC\n"
          "FUNCTION Get()\n  ? \"receiver\"\n  RETURN NEW Box()\nENDFUNC\n"
          "FUNCTION Pair(a, b)\n  RETURN a + b\nENDFUNC\n"
          "FUNCTION Main()\n  ? Pair(Say(\"g\"), Say(\"h\")), Get().M(Say(\"a\"))\n  RETURN 0\nENDFUNC\n");
  // "a" comes before "receiver": the argument of M is evaluated before Get() supplies the object.
  // The outer line is printed last, once both of its items are known, with a space between them.
  EXPECT_EQ(outcome.output, "g\nh\na\nreceiver\ngh a\n") << outcome.message;
}

TEST_F(TreeInterpreterExpressions, MethodCallsReachClassesThenMembersHoldingCodeBlocks) {
  // Child's Who replaces Parent's, and Base is inherited. Fn is a property holding a code block,
  // so Fn(4) gives 4 * 2 = 8, while Size holds 1 and cannot be called. On a map, calling an absent
  // member gives the same error as calling one that is not a code block. A call may also follow an
  // index: the block in [{|x| x + 1 }][1](2) returns 3.
  expect_cases(
      {
          {"NEW Child().Who()", "STRING child", nullptr, nullptr},
          {"NEW Child().Base()", "STRING base", nullptr, nullptr},
          {"NEW Child().Fn(4)", "INTEGER 8", nullptr, nullptr},
          {"NEW Child().Size()", nullptr, "YLR3014", "member 'Size' is not callable"},
          {"{\"twice\": {|x| x * 2 }}.twice(21)", "INTEGER 42", nullptr, nullptr},
          {"{\"twice\": 2}.twice(21)", nullptr, "YLR3014", "member 'twice' is not callable"},
          {"{\"a\": 1}.missing()", nullptr, "YLR3014", "member 'missing' is not callable"},
          {"[1][1](2)", nullptr, "YLR3015", "value of type INTEGER is not callable"},
          {"[{|x| x + 1 }][1](2)", "INTEGER 3", nullptr, nullptr},
          {"zero.Call()", nullptr, "YLR3014", "member access requires MAP or OBJECT, received INTEGER"},
      },
      "CLASS Parent\n  PROPERTY Size = 1\n  METHOD Who()\n    RETURN \"parent\"\n  ENDMETHOD\n"
      "  METHOD Base()\n    RETURN \"base\"\n  ENDMETHOD\nENDCLASS\n"
      "CLASS Child AS Parent\n  PROPERTY Fn = {|x| x * 2 }\n  METHOD Who()\n    RETURN \"child\"\n  "
      "ENDMETHOD\n"
      "ENDCLASS\n");
}

TEST_F(TreeInterpreterExpressions, CodeBlocksShareTheCellsTheyCaptureAndCheckTheirArity) {
  // Captures refer to the variable, not to its value at creation. The loop leaves i at 4, so
  // blocks[1](0) is 4 and blocks[3](100) is 104. The inner block of nested reaches base through
  // the outer one and sees the later 20: 1 + 2 + 20 = 23. After i = 7, blocks[2](0) is 7.
  const Outcome outcome =
      run("FUNCTION Main()\n  LOCAL i, blocks, base, nested\n  blocks = []\n  FOR i = 1 TO 3\n"
          "    AADD(blocks, {|x| x + i })\n  NEXT\n  base = 10\n  nested = {|a| {|b| a + b + base } }\n"
          "  base = 20\n  ? blocks[1](0), blocks[3](100), nested(1)(2), EVAL({|| \"none\" })\n  i = 7\n"
          "  ? blocks[2](0)\n  RETURN 0\nENDFUNC\n");
  EXPECT_EQ(outcome.output, "4 104 23 none\n7\n") << outcome.message;

  // EVAL passes its remaining arguments to the block, and too few is an error rather than a NULL
  // parameter. An unknown name inside the body is reported through EVAL like any other variable
  // error.
  expect_cases({
      {"EVAL({|a, b| a }, 1)", nullptr, "YLR3002", "CODEBLOCK expects 2 arguments, received 1"},
      {"EVAL({|a| a })", nullptr, "YLR3002", "CODEBLOCK expects 1 argument, received 0"},
      {"EVAL({|a| a + undefinedName }, 1)", nullptr, "YLR3003", "undefined variable 'undefinedName'"},
  });
}

TEST_F(TreeInterpreterExpressions, NewDefinesPropertiesBaseFirstThenRunsInit) {
  // Tag's initializer reads THIS.Name, so it works only if Name is already defined when Tag is.
  // Twice redeclares Name in another case, and Loop1 and Loop2 name each other as base.
  const std::string classes =
      "CLASS Base\n  PROPERTY Name AS STRING = \"base\"\n  PROPERTY Tag = THIS.Name + \"!\"\nENDCLASS\n"
      "CLASS Child AS Base\n  PROPERTY Legs AS INTEGER = 4\n  METHOD Init(n)\n    THIS.Legs = n\n  "
      "ENDMETHOD\nENDCLASS\n"
      "CLASS Plain\n  PROPERTY X = 1\nENDCLASS\n"
      "CLASS Twice AS Base\n  PROPERTY name\nENDCLASS\n"
      "CLASS Typed\n  PROPERTY N AS INTEGER = \"x\"\nENDCLASS\n"
      "CLASS Loop1 AS Loop2\nENDCLASS\nCLASS Loop2 AS Loop1\nENDCLASS\n";
  // NEW Child(2) first sets Legs to 4, then Init overwrites it with 2; Tag is built from the
  // inherited Name, giving "base!". Arguments need an Init to receive them, so Plain(1) fails, and
  // Init's own argument count is enforced. Property names clash across the hierarchy regardless of
  // case, and an initializer must fit the declared type. A circular hierarchy is reported as an
  // error instead of being followed forever.
  expect_cases(
      {
          {"NEW Child(2).Legs", "INTEGER 2", nullptr, nullptr},
          {"NEW Child(2).Tag", "STRING base!", nullptr, nullptr},
          {"NEW Plain().X", "INTEGER 1", nullptr, nullptr},
          {"NEW Plain(1)", nullptr, "YLR3002",
           "class 'Plain' has no Init method and accepts no constructor arguments"},
          {"NEW Child()", nullptr, "YLR3002", "METHOD 'Init' expects 1 argument, received 0"},
          {"NEW Twice()", nullptr, "YLR3014", "property 'name' is duplicated in class hierarchy 'Twice'"},
          {"NEW Typed()", nullptr, "YLR3004", "cannot initialize property 'N' of type INTEGER with STRING"},
          {"NEW Loop1()", nullptr, "YLR3014", "unable to construct runtime metadata for class 'Loop1'"},
          {"NEW Nowhere()", nullptr, "YLR3014", "class 'Nowhere' was not found"},
      },
      classes);
}

TEST_F(TreeInterpreterExpressions, MethodSearchesWalkAtMost1024Classes) {
  /* C0 AS C1 ... AS C1024: 1025 classes make an object, but a method of the last is out of reach */
  std::string classes;
  // Each class names a base that is declared after it, so the chain also relies on forward
  // references.
  for (int i = 0; i < 1024; ++i)
    classes += "CLASS C" + std::to_string(i) + " AS C" + std::to_string(i + 1) + "\nENDCLASS\n";
  classes += "CLASS C1024\n  METHOD Far()\n  ENDMETHOD\nENDCLASS\n";
  // A short path to the same class: Far is the second class's method here, which shows that the
  // distance walked matters and not the number of classes declared.
  classes += "CLASS D1023 AS C1024\nENDCLASS\n";
  // From C0, C1024 is the 1025th class visited, one past the limit, and HASMETHOD answers false
  // without an error. From C1 it is the 1024th and is still found.
  expect_cases(
      {
          {"HASMETHOD(NEW C0(), \"Far\")", "LOGICAL .F.", nullptr, nullptr},
          {"HASMETHOD(NEW C1(), \"Far\")", "LOGICAL .T.", nullptr, nullptr},
          {"HASMETHOD(NEW D1023(), \"Far\")", "LOGICAL .T.", nullptr, nullptr},
      },
      classes);
}

}  // namespace
