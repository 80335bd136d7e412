// VM operators as data: the result kind or exact error of every binary operator over every pair of
// operand kinds, the arithmetic and comparison edges with their texts, unary operators, indexing,
// indexed assignment, FOR tests and increments, and FOR EACH snapshots.
#include "vm/operators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/decimal.h"
#include "vm/frame.h"
#include "vm/support/vm_test_support.h"

namespace {

using namespace qarvi::vm;

using vm_test::error_code;
using vm_test::error_message;
using vm_test::Held;
using vm_test::text_of;

const YLSourceLocation kHere{"ops.q", 10, 2, 7};

// The flag starts as false, so a parser that never writes it counts as a failure. A bad literal
// fails the running test with its text, but the value is still returned and the test goes on.
YLValue decimal(const char* text) {
  bool ok = false;
  YLValue value = yl_value_decimal(text, &ok);
  EXPECT_TRUE(ok) << text;
  return value;
}

// Items keep the order of the list, so array_of({10, 20, 30}) answers 10 for the language's index
// 1 and 30 for index 3.
YLValue array_of(std::initializer_list<int64_t> items) {
  YLValue array = yl_value_array();
  for (int64_t item : items) yl_array_append(&array, yl_value_integer(item));
  return array;
}

// An outcome as the tests compare it: the result's kind name and text, or the error's code and message.
struct Outcome {
  // A kind name such as INTEGER for a normal completion, or a code such as YLR3005 for an error.
  // Comparing this one field therefore also checks whether the operation succeeded.
  std::string kind_or_code;
  // In a cell of the kind grids an empty text means that only the kind is compared. In the case
  // tables it is compared literally, so ConcatenateEmpty really demands an empty STRING.
  std::string text_or_message;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << o.kind_or_code << " " << o.text_or_message;
}

// Consumes the completion: its value is released before the return, so a caller must neither read
// nor release that value afterwards. Tests that need the raw value, such as the sign of a zero,
// don't go through here.
Outcome outcome_of(YLVmCompletion completion) {
  Outcome o;
  if (completion.status == YL_VM_COMPLETION_NORMAL) {
    o = {yl_value_kind_name(completion.value.kind), text_of(completion.value)};
  } else {
    // Any status other than NORMAL must come with an ERROR value, because the code and message are
    // read from it next.
    EXPECT_EQ(completion.value.kind, YL_VALUE_ERROR);
    o = {error_code(completion.value), error_message(completion.value)};
  }
  // Both branches have already stored their texts as strings in the outcome, so nothing returned
  // depends on the released value.
  yl_value_release(&completion.value);
  return o;
}

class OperatorTest : public vm_test::VmTest {};

// ---- Every binary operator over every pair of operand kinds -------------------------------------

// One operand of each kind that takes part in operators; divisors are not zero.
std::vector<std::function<YLValue()>> sample_operands() {
  // The order NULL, LOGICAL, INTEGER, NUMBER, DECIMAL, STRING, DATE, ARRAY, MAP is the index order
  // of the grid rows and columns, so moving or adding an entry means editing each grid. The
  // entries are factories, so each pair gets newly made operands. The numeric values are small, so
  // no cell runs into overflow.
  return {
      yl_value_null,
      [] { return yl_value_logical(true); },
      [] { return yl_value_integer(6); },
      [] { return yl_value_number(2.5); },
      [] { return decimal("1.5"); },
      [] { return yl_value_string("ab"); },
      [] { return yl_value_date("2024-01-01"); },
      [] { return array_of({1}); },
      yl_value_map,
  };
}

// Rows: left operand kind, columns: right operand kind, in the order of sample_operands().
// I N D S L: result kind INTEGER, NUMBER, DECIMAL, STRING, LOGICAL. a: YLR3004 numeric operands,
// m: YLR3004 NUMBER/DECIMAL mixing, c: YLR3004 cannot compare, x: YLR3004 NUMBER/DECIMAL equality.
struct KindGrid {
  // Operators that share one grid. Each spelling is also inserted into the expected message where
  // that message names the operator.
  std::vector<const char*> operators;
  // One string for each left kind, with one letter for each right kind. For example, rows[3][4] is
  // NUMBER on the left and DECIMAL on the right, which is 'm' for arithmetic, 'x' for equality and
  // 'c' for ordering.
  const char* rows[9];
};

// The grid for / differs from the one for -, * and % in a single cell: INTEGER by INTEGER gives
// NUMBER. The grid for + differs from it only in STRING with STRING, which concatenates. Equality
// accepts each pair except NUMBER with DECIMAL. Ordering works among numeric kinds apart from that
// same pair, and STRING and DATE order with themselves and with each other.
const KindGrid kGrids[] = {
    {{"+"},
     {"aaaaaaaaa", "aaaaaaaaa", "aaINDaaaa", "aaNNmaaaa", "aaDmDaaaa", "aaaaaSaaa", "aaaaaaaaa", "aaaaaaaaa",
      "aaaaaaaaa"}},
    {{"-", "*", "%"},
     {"aaaaaaaaa", "aaaaaaaaa", "aaINDaaaa", "aaNNmaaaa", "aaDmDaaaa", "aaaaaaaaa", "aaaaaaaaa", "aaaaaaaaa",
      "aaaaaaaaa"}},
    {{"/"},
     {"aaaaaaaaa", "aaaaaaaaa", "aaNNDaaaa", "aaNNmaaaa", "aaDmDaaaa", "aaaaaaaaa", "aaaaaaaaa", "aaaaaaaaa",
      "aaaaaaaaa"}},
    {{"=", "==", "!=", "<>", "#"},
     {"LLLLLLLLL", "LLLLLLLLL", "LLLLLLLLL", "LLLLxLLLL", "LLLxLLLLL", "LLLLLLLLL", "LLLLLLLLL", "LLLLLLLLL",
      "LLLLLLLLL"}},
    {{"<", "<=", ">", ">="},
     {"ccccccccc", "ccccccccc", "ccLLLcccc", "ccLLccccc", "ccLcLcccc", "cccccLLcc", "cccccLLcc", "ccccccccc",
      "ccccccccc"}},
};

// The result letters leave the text empty, which tells the caller to compare the kind alone. Error
// letters build the whole message, with the operator as spelled and the kinds in left-to-right
// order, so swapped operands in a message would be noticed.
Outcome expected_cell(char cell, const char* op, const YLValue& left, const YLValue& right) {
  const std::string l = yl_value_kind_name(left.kind);
  const std::string r = yl_value_kind_name(right.kind);
  switch (cell) {
    case 'I':
      return {"INTEGER", ""};
    case 'N':
      return {"NUMBER", ""};
    case 'D':
      return {"DECIMAL", ""};
    case 'S':
      return {"STRING", ""};
    case 'L':
      return {"LOGICAL", ""};
    case 'a':
      return {"YLR3004", std::string("operator ") + op +
                             " requires numeric operands (or two STRING values for +); received " + l +
                             " and " + r};
    case 'm':
      return {"YLR3004", "DECIMAL and binary NUMBER values cannot be mixed; convert explicitly"};
    case 'c':
      return {"YLR3004", std::string("operator ") + op + " cannot compare " + l + " and " + r};
    // Reached by 'x' in the grids. Unlike 'c', this message doesn't name the operator, so the five
    // equality spellings share it.
    default:
      return {"YLR3004", "DECIMAL and binary NUMBER values cannot be compared without explicit conversion"};
  }
}

// The 14 operator spellings over 9 by 9 kinds make 1134 evaluations. Failures are non-fatal and
// carry the pair and the operator, so one run lists each wrong cell.
TEST_F(OperatorTest, EveryBinaryOperatorOverEveryPairOfKinds) {
  const auto operands = sample_operands();
  for (const KindGrid& grid : kGrids) {
    for (const char* op : grid.operators) {
      for (size_t row = 0; row < operands.size(); ++row) {
        for (size_t column = 0; column < operands.size(); ++column) {
          Held left(operands[row]());
          Held right(operands[column]());
          // The expectation is built from the kinds of the operands actually made, so the names in
          // the message follow the values rather than the row and column numbers.
          const Outcome expected = expected_cell(grid.rows[row][column], op, left.get(), right.get());
          // The null engine shows that operators can be evaluated without a running VM. Errors
          // still carry their code and message.
          Outcome actual = outcome_of(evaluate_binary_values(nullptr, op, left.ptr(), right.ptr(), kHere));
          if (expected.text_or_message.empty()) actual.text_or_message.clear();  // kind only
          EXPECT_EQ(actual, expected) << yl_value_kind_name(left.get().kind) << " " << op << " "
                                      << yl_value_kind_name(right.get().kind);
        }
      }
    }
  }
}

// Decoding is by exact text, with several spellings for one operation: = and == are the same
// operator, as are !=, <> and #.
TEST_F(OperatorTest, DecodedOperatorsMatchTheTexts) {
  struct Row {
    const char* text;
    YLVmBinaryOperator op;
  };
  // AND and OR are not binary operators at this level, and a leading blank, an empty text or a
  // null pointer gives UNSUPPORTED instead of failing.
  const Row rows[] = {
      {"+", YL_VM_BINARY_ADD},          {"-", YL_VM_BINARY_SUBTRACT},       {"*", YL_VM_BINARY_MULTIPLY},
      {"/", YL_VM_BINARY_DIVIDE},       {"%", YL_VM_BINARY_REMAINDER},      {"=", YL_VM_BINARY_EQUAL},
      {"==", YL_VM_BINARY_EQUAL},       {"!=", YL_VM_BINARY_NOT_EQUAL},     {"<>", YL_VM_BINARY_NOT_EQUAL},
      {"#", YL_VM_BINARY_NOT_EQUAL},    {"<", YL_VM_BINARY_LESS},           {"<=", YL_VM_BINARY_LESS_EQUAL},
      {">", YL_VM_BINARY_GREATER},      {">=", YL_VM_BINARY_GREATER_EQUAL}, {"AND", YL_VM_BINARY_UNSUPPORTED},
      {"OR", YL_VM_BINARY_UNSUPPORTED}, {"**", YL_VM_BINARY_UNSUPPORTED},   {" +", YL_VM_BINARY_UNSUPPORTED},
      {"", YL_VM_BINARY_UNSUPPORTED},   {nullptr, YL_VM_BINARY_UNSUPPORTED}};
  // A null text is replaced by a word for the failure message, because a null character pointer
  // must not be written to a stream.
  for (const Row& row : rows)
    EXPECT_EQ(yl_vm_binary_operator_decode(row.text), row.op) << (row.text ? row.text : "NULL");
  EXPECT_EQ(yl_vm_unary_operator_decode("not"), YL_VM_UNARY_NOT);
  // The word NOT is matched in any letter case, with or without the surrounding dots, but the
  // trailing blank in the next check makes it unknown.
  EXPECT_EQ(yl_vm_unary_operator_decode(".Not."), YL_VM_UNARY_NOT);
  EXPECT_EQ(yl_vm_unary_operator_decode("NOT "), YL_VM_UNARY_UNSUPPORTED);
  EXPECT_EQ(yl_vm_unary_operator_decode("+"), YL_VM_UNARY_PLUS);
  EXPECT_EQ(yl_vm_unary_operator_decode("-"), YL_VM_UNARY_MINUS);
  EXPECT_EQ(yl_vm_unary_operator_decode(nullptr), YL_VM_UNARY_UNSUPPORTED);
}

// ---- Binary edges with their exact results and texts -------------------------------------------

struct BinaryCase {
  // Also used as the generated test name, so it must be unique within the table and consist of
  // characters that GoogleTest accepts there, which excludes blanks and dashes.
  const char* label;
  // A factory rather than a value: the table is built when the tests are registered, while the
  // operand is made inside the running test, after the fixture has been set up.
  std::function<YLValue()> left;
  const char* op;
  std::function<YLValue()> right;
  Outcome expected;
};

// Tests are listed by the case's label, not by the bytes of the record.
void PrintTo(const BinaryCase& c, std::ostream* out) {
  *out << c.label;
}

class BinaryEdgeTest : public vm_test::VmTest, public ::testing::WithParamInterface<BinaryCase> {};

// Unlike the grid test, this compares the text of a successful result too, so number formatting is
// part of the expectation.
TEST_P(BinaryEdgeTest, GivesTheExactResultOrError) {
  const BinaryCase& c = GetParam();
  Held left(c.left());
  Held right(c.right());
  EXPECT_EQ(outcome_of(evaluate_binary_values(nullptr, c.op, left.ptr(), right.ptr(), kHere)), c.expected);
}

YLValue integer(int64_t n) {
  return yl_value_integer(n);
}
YLValue number(double x) {
  return yl_value_number(x);
}
// The number is captured by value, so the factory stays valid after this helper has returned and
// can be called later.
std::function<YLValue()> I(int64_t n) {
  return [n] { return integer(n); };
}
std::function<YLValue()> N(double x) {
  return [x] { return number(x); };
}
// Only the pointer is captured, so the text must outlive the factory; the tables pass string
// literals, which do. Parsing happens at each call, so a bad literal is reported by the test that
// uses it.
std::function<YLValue()> D(const char* text) {
  return [text] { return decimal(text); };
}
// Keeps the pointer in the same way as D, and makes a new STRING at each call.
std::function<YLValue()> S(const char* text) {
  return [text] { return yl_value_string(text); };
}
std::function<YLValue()> L(bool b) {
  return [b] { return yl_value_logical(b); };
}
const double kInf = std::numeric_limits<double>::infinity();
// A NaN is unequal even to itself, so the tables never compare one as a result; they expect either
// an error or a LOGICAL.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// 4611686018427387904 is 2^62, so doubling it gives 2^63, one above INT64_MAX; -1 times INT64_MIN
// gives the same. INT64_MIN % -1 must give 0, although C++ leaves that expression undefined.
// 9007199254740993 is 2^53 + 1, which a double can't hold: converting it would round to 2^53 and
// make > false. A NaN orders as equal, so <= and >= are true and < is false, while <> still sees
// it as different. "10" >= "9" is false because the byte '1' is below '9'.
INSTANTIATE_TEST_SUITE_P(
    Table, BinaryEdgeTest,
    ::testing::Values(
        BinaryCase{"MaxPlusOne", I(INT64_MAX), "+", I(1), {"YLR3006", "INTEGER overflow in operator +"}},
        BinaryCase{"MinMinusOne", I(INT64_MIN), "-", I(1), {"YLR3006", "INTEGER overflow in operator -"}},
        BinaryCase{"ProductOverflow",
                   I(4611686018427387904),
                   "*",
                   I(2),
                   {"YLR3006", "INTEGER overflow in operator *"}},
        BinaryCase{
            "MinusOneTimesMin", I(-1), "*", I(INT64_MIN), {"YLR3006", "INTEGER overflow in operator *"}},
        BinaryCase{"ZeroTimesMin", I(0), "*", I(INT64_MIN), {"INTEGER", "0"}},
        BinaryCase{"MaxPlusMin", I(INT64_MAX), "+", I(INT64_MIN), {"INTEGER", "-1"}},
        BinaryCase{"MinRemainderMinusOne", I(INT64_MIN), "%", I(-1), {"INTEGER", "0"}},
        BinaryCase{"NegativeRemainder", I(-7), "%", I(3), {"INTEGER", "-1"}},
        BinaryCase{"RemainderNegativeDivisor", I(7), "%", I(-3), {"INTEGER", "1"}},
        BinaryCase{"IntegerDivisionGivesNumber", I(7), "/", I(2), {"NUMBER", "3.5"}},
        BinaryCase{"ExactIntegerDivision", I(6), "/", I(3), {"NUMBER", "2"}},
        BinaryCase{"MinDividedByMinusOne", I(INT64_MIN), "/", I(-1), {"NUMBER", "9.22337203685478e+18"}},
        BinaryCase{"DivisionByZero", I(1), "/", I(0), {"YLR3005", "division by zero"}},
        BinaryCase{"NumberByIntegerZero", N(1.5), "/", I(0), {"YLR3005", "division by zero"}},
        BinaryCase{"ByNegativeZero", I(1), "/", N(-0.0), {"YLR3005", "division by zero"}},
        BinaryCase{"ModuloByZero", I(5), "%", I(0), {"YLR3005", "modulo by zero"}},
        BinaryCase{"ModuloByNumberZero", N(5.5), "%", N(0.0), {"YLR3005", "modulo by zero"}},
        BinaryCase{"ByNaNIsNotZero",
                   I(1),
                   "/",
                   N(kNaN),
                   {"YLR3006", "numeric result of operator / is outside the supported range"}},
        BinaryCase{"NumberOverflow",
                   N(1e308),
                   "*",
                   I(10),
                   {"YLR3006", "numeric result of operator * is outside the supported range"}},
        BinaryCase{"NaNOperand",
                   N(kNaN),
                   "+",
                   I(1),
                   {"YLR3006", "numeric result of operator + is outside the supported range"}},
        BinaryCase{"InfiniteOperand",
                   N(kInf),
                   "-",
                   I(1),
                   {"YLR3006", "numeric result of operator - is outside the supported range"}},
        BinaryCase{"RemainderOfInfinity",
                   N(kInf),
                   "%",
                   I(2),
                   {"YLR3006", "numeric result of operator % is outside the supported range"}},
        BinaryCase{"FiniteResultOfInfinity", I(1), "/", N(kInf), {"NUMBER", "0"}},
        BinaryCase{"NumberRemainderKeepsDividendSign", N(-7.5), "%", I(2), {"NUMBER", "-1.5"}},
        BinaryCase{"MixedAddition", I(1), "+", N(0.25), {"NUMBER", "1.25"}},
        BinaryCase{"NumberPlusDecimal",
                   N(1.5),
                   "+",
                   D("1"),
                   {"YLR3004", "DECIMAL and binary NUMBER values cannot be mixed; convert explicitly"}},
        BinaryCase{"IntegerPlusDecimal", I(1), "+", D("1.25"), {"DECIMAL", "2.25"}},
        BinaryCase{"DecimalDivision", D("1"), "/", I(3), {"DECIMAL", "0.333333333333333333"}},
        BinaryCase{"DecimalRemainder", D("-7.5"), "%", I(2), {"DECIMAL", "-1.5"}},
        BinaryCase{"DecimalByZero", D("1"), "/", D("0"), {"YLR3005", "division by zero"}},
        BinaryCase{"DecimalModuloByZero", D("1"), "%", I(0), {"YLR3005", "modulo by zero"}},
        BinaryCase{
            "NumberEqualsDecimal",
            N(1.5),
            "=",
            D("1.5"),
            {"YLR3004", "DECIMAL and binary NUMBER values cannot be compared without explicit conversion"}},
        BinaryCase{
            "DecimalNotEqualNumber",
            D("1.5"),
            "#",
            N(1.5),
            {"YLR3004", "DECIMAL and binary NUMBER values cannot be compared without explicit conversion"}},
        BinaryCase{"IntegerEqualsNumber", I(1), "=", N(1.0), {"LOGICAL", ".T."}},
        BinaryCase{"IntegerEqualsDecimal", I(1), "==", D("1.0"), {"LOGICAL", ".T."}},
        BinaryCase{"NaNNotEqualItself", N(kNaN), "<>", N(kNaN), {"LOGICAL", ".T."}},
        BinaryCase{"TrueEqualsTrue", L(true), "=", L(true), {"LOGICAL", ".T."}},
        BinaryCase{"NullEqualsNull", yl_value_null, "=", yl_value_null, {"LOGICAL", ".T."}},
        BinaryCase{
            "StringNotDate", S("2024"), "!=", [] { return yl_value_date("2024"); }, {"LOGICAL", ".T."}},
        BinaryCase{"Concatenation", S("ab"), "+", S("cd"), {"STRING", "abcd"}},
        BinaryCase{"ConcatenateEmpty", S(""), "+", S(""), {"STRING", ""}},
        BinaryCase{"StringPlusInteger",
                   S("a"),
                   "+",
                   I(1),
                   {"YLR3004",
                    "operator + requires numeric operands (or two STRING values for +); received STRING and "
                    "INTEGER"}},
        BinaryCase{"IntegerPlusString",
                   I(1),
                   "+",
                   S("a"),
                   {"YLR3004",
                    "operator + requires numeric operands (or two STRING values for +); received INTEGER and "
                    "STRING"}},
        BinaryCase{
            "DatesCannotBeAdded",
            [] { return yl_value_date("2024-01-01"); },
            "+",
            I(1),
            {"YLR3004",
             "operator + requires numeric operands (or two STRING values for +); received DATE and INTEGER"}},
        BinaryCase{"StringsOrder", S("a"), "<", S("b"), {"LOGICAL", ".T."}},
        BinaryCase{"TextsOrderBytewise", S("10"), ">=", S("9"), {"LOGICAL", ".F."}},
        BinaryCase{"DateAgainstString",
                   [] { return yl_value_date("2024-02"); },
                   ">",
                   S("2024-01"),
                   {"LOGICAL", ".T."}},
        BinaryCase{"LogicalsCannotOrder",
                   L(true),
                   "<",
                   L(false),
                   {"YLR3004", "operator < cannot compare LOGICAL and LOGICAL"}},
        BinaryCase{"NumberDecimalCannotOrder",
                   N(1),
                   "<=",
                   D("2"),
                   {"YLR3004", "operator <= cannot compare NUMBER and DECIMAL"}},
        BinaryCase{"NaNLessEqualOrdersAsEqual", N(kNaN), "<=", N(1), {"LOGICAL", ".T."}},
        BinaryCase{"NaNLessIsFalse", N(kNaN), "<", N(1), {"LOGICAL", ".F."}},
        BinaryCase{"NaNGreaterEqualInteger", N(kNaN), ">=", I(1), {"LOGICAL", ".T."}},
        BinaryCase{"NumberOverflowByAddition",
                   N(1.7e308),
                   "+",
                   N(1.7e308),
                   {"YLR3006", "numeric result of operator + is outside the supported range"}},
        BinaryCase{
            "HugeIntegerAboveNumber", I(9007199254740993), ">", N(9007199254740992.0), {"LOGICAL", ".T."}},
        BinaryCase{"AndIsNoBinaryOperator",
                   L(true),
                   "AND",
                   L(true),
                   {"YLR3009", "unsupported binary operator 'AND'"}},
        BinaryCase{"PowerIsUnsupported", I(2), "**", I(3), {"YLR3009", "unsupported binary operator '**'"}},
        BinaryCase{"CaseMatters", I(2), "or", I(3), {"YLR3009", "unsupported binary operator 'or'"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Minus zero compares equal to zero, so an ordinary comparison couldn't tell them apart; the sign
// bit is read instead.
TEST_F(OperatorTest, ZeroResultsAreStoredAsPositiveZero) {
  Held left(number(-1.0));
  Held right(number(0.0));
  // In IEEE arithmetic -1.0 * 0.0 is -0.0, so the operator has to normalize the product before
  // storing it.
  YLVmCompletion product = evaluate_binary_values(nullptr, "*", left.ptr(), right.ptr(), kHere);
  ASSERT_EQ(product.status, YL_VM_COMPLETION_NORMAL);
  EXPECT_FALSE(std::signbit(product.value.as.number));
  Held zero(number(0.0));
  // Plain negation of 0.0 would set the sign bit, so unary minus needs the same normalization as
  // the binary operators.
  YLVmCompletion negated = evaluate_unary_value(nullptr, "-", zero.ptr(), kHere);
  EXPECT_FALSE(std::signbit(negated.value.as.number));
  Held negative_zero(number(-0.0));
  // Adding two negative zeros is the case in which IEEE addition itself yields -0.0; with one
  // positive zero the sum would already be positive in the default rounding mode.
  YLVmCompletion sum = evaluate_binary_values(nullptr, "+", negative_zero.ptr(), negative_zero.ptr(), kHere);
  EXPECT_FALSE(std::signbit(sum.value.as.number));
}

TEST_F(OperatorTest, ConcatenationCopiesEmbeddedNulBytes) {
  // The length is passed because a C string would end at the first NUL byte: these are the three
  // bytes a, NUL, b, followed below by the two bytes NUL, c.
  Held left(yl_value_string_n("a\0b", 3));
  Held right(yl_value_string_n("\0c", 2));
  YLVmCompletion joined = evaluate_binary_values(nullptr, "+", left.ptr(), right.ptr(), kHere);
  ASSERT_EQ(joined.status, YL_VM_COMPLETION_NORMAL);
  // Pointer and length are read together. A string built from the pointer alone would stop after
  // "a" and hide a lost tail; the full result has 3 + 2 = 5 bytes.
  EXPECT_EQ(std::string(yl_value_string_data(&joined.value), yl_value_string_length(&joined.value)),
            std::string("a\0b\0c", 5));
  yl_value_release(&joined.value);
}

// Covers one success and two failures, since - and unary + both refuse a STRING. The same pointer
// is passed as left and right, so aliased operands must work as well.
TEST_F(OperatorTest, OperandsAreBorrowed) {
  Held text(yl_value_string("x"));
  const uint64_t before = text.get().as.body->node.ref_count;
  YLVmCompletion joined = evaluate_binary_values(nullptr, "+", text.ptr(), text.ptr(), kHere);
  YLVmCompletion failed = evaluate_binary_values(nullptr, "-", text.ptr(), text.ptr(), kHere);
  YLVmCompletion same = evaluate_unary_value(nullptr, "+", text.ptr(), kHere);
  // Checked while the three results are still alive. An equal count therefore shows that neither
  // the operators nor their results, errors included, have kept a reference to the operand.
  EXPECT_EQ(text.get().as.body->node.ref_count, before);
  yl_value_release(&joined.value);
  yl_value_release(&failed.value);
  yl_value_release(&same.value);
}

// ---- Unary operators ---------------------------------------------------------------------------------

struct UnaryCase {
  const char* label;
  // Kept exactly as written, because the messages for NOT quote the spelling: .Not. on an INTEGER
  // reports "operator .Not.", not an upper-case form.
  const char* op;
  std::function<YLValue()> operand;
  Outcome expected;
};

// Tests are listed by the case's label, not by the bytes of the record.
void PrintTo(const UnaryCase& c, std::ostream* out) {
  *out << c.label;
}

class UnaryTest : public vm_test::VmTest, public ::testing::WithParamInterface<UnaryCase> {};

TEST_P(UnaryTest, GivesTheExactResultOrError) {
  const UnaryCase& c = GetParam();
  Held operand(c.operand());
  EXPECT_EQ(outcome_of(evaluate_unary_value(nullptr, c.op, operand.ptr(), kHere)), c.expected);
}

// Negating INT64_MIN would need 2^63, which doesn't fit, so it fails like a binary overflow but
// with the wording "unary -". Negating minus infinity gives plus infinity, and a result that isn't
// finite is an error. A DECIMAL prints without trailing zeros, so 1.50 becomes 1.5, and its
// negated zero has no sign.
INSTANTIATE_TEST_SUITE_P(
    Table, UnaryTest,
    ::testing::Values(UnaryCase{"NotTrue", "NOT", L(true), {"LOGICAL", ".F."}},
                      UnaryCase{"DottedNotAnyCase", ".not.", L(false), {"LOGICAL", ".T."}},
                      UnaryCase{"NotInteger",
                                ".Not.",
                                I(1),
                                {"YLR3004", "operator .Not. requires a LOGICAL operand, received INTEGER"}},
                      UnaryCase{"NotNull",
                                "not",
                                yl_value_null,
                                {"YLR3004", "operator not requires a LOGICAL operand, received NULL"}},
                      UnaryCase{"PlusInteger", "+", I(5), {"INTEGER", "5"}},
                      UnaryCase{"PlusDecimal", "+", D("1.50"), {"DECIMAL", "1.5"}},
                      UnaryCase{"PlusString",
                                "+",
                                S("x"),
                                {"YLR3004", "unary + requires a numeric operand, received STRING"}},
                      UnaryCase{"MinusInteger", "-", I(5), {"INTEGER", "-5"}},
                      UnaryCase{"MinusMin", "-", I(INT64_MIN), {"YLR3006", "INTEGER overflow in unary -"}},
                      UnaryCase{"MinusNumber", "-", N(2.5), {"NUMBER", "-2.5"}},
                      UnaryCase{"MinusNaN",
                                "-",
                                N(kNaN),
                                {"YLR3006", "numeric result of unary - is outside the supported range"}},
                      UnaryCase{"MinusInfinity",
                                "-",
                                N(-kInf),
                                {"YLR3006", "numeric result of unary - is outside the supported range"}},
                      UnaryCase{"MinusDecimal", "-", D("1.5"), {"DECIMAL", "-1.5"}},
                      UnaryCase{"MinusDecimalZero", "-", D("0"), {"DECIMAL", "0"}},
                      UnaryCase{"MinusLogical",
                                "-",
                                L(true),
                                {"YLR3004", "unary - requires a numeric operand, received LOGICAL"}},
                      UnaryCase{"MinusDate",
                                "-",
                                [] { return yl_value_date("2024"); },
                                {"YLR3004", "unary - requires a numeric operand, received DATE"}},
                      UnaryCase{"Unknown", "!", L(true), {"YLR3009", "unsupported unary operator '!'"}},
                      UnaryCase{"Empty", "", L(true), {"YLR3009", "unsupported unary operator ''"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Errors carry the location and the engine's call stack --------------------------------------

TEST_F(OperatorTest, ErrorsAreLocatedAtTheInstructionWithTheCallStack) {
  // The call chain is built by hand: Main is the outermost routine and Compute, called from it, is
  // the current one. Both frames are locals, so they outlive the evaluation that walks their
  // links.
  YLVmFrame outer{};
  outer.link = YLCallStackLink{"Main", {"<entry>", 0, 1, 1}, nullptr};
  YLVmFrame inner{};
  inner.link = YLCallStackLink{"Compute", {"ops.q", 0, 4, 3}, &outer.link};
  // The current frame is the only field set; the rest are zero, which is enough for an operator to
  // report an error.
  YLVmEngineCore core{};
  core.current_frame = &inner;
  Held one(integer(1));
  Held zero(integer(0));
  YLVmCompletion failed = evaluate_binary_values(&core, "%", one.ptr(), zero.ptr(), kHere);
  ASSERT_EQ(failed.status, YL_VM_COMPLETION_ERROR);
  const YLRuntimeError* error = yl_value_as_error(&failed.value);
  EXPECT_STREQ(error->location.path, "ops.q");
  EXPECT_EQ(error->location.line, 2);
  EXPECT_EQ(error->location.column, 7);
  // Fatal on a mismatch, because the checks below read both frames.
  ASSERT_EQ(error->frame_count, 2u);
  EXPECT_STREQ(error->frames[0].routine_name, "Compute");
  EXPECT_EQ(error->frames[0].line, 2);
  EXPECT_STREQ(error->frames[1].routine_name, "Main");
  EXPECT_EQ(error->frames[1].line, 4);
  // Released only after the last check, since the error pointer is obtained from this value.
  yl_value_release(&failed.value);
}

// ---- Indexing and indexed assignment -----------------------------------------------------------

TEST_F(OperatorTest, IndexedReads) {
  Held a(array_of({10, 20, 30}));
  Held map(yl_value_map());
  yl_map_set(map.ptr(), yl_value_string("k"), yl_value_string("v"));
  Held text(yl_value_string("abc"));
  struct Case {
    // Borrowed from the holders above, which live until the end of the test, so several cases can
    // read the same container.
    YLValue* container;
    std::function<YLValue()> index;
    Outcome expected;
  };
  // Valid array indexes run from 1 to the length. Zero and negatives get the "one-based" message,
  // while 4 and INT64_MAX get the one that names the range. A NUMBER is refused for an array even
  // when it is whole. A map has no invalid key here: an absent one, including INTEGER 1, reads as
  // NULL instead of an error.
  const Case cases[] = {
      {a.ptr(), I(1), {"INTEGER", "10"}},
      {a.ptr(), I(3), {"INTEGER", "30"}},
      {a.ptr(), I(0), {"YLR3013", "ARRAY index must be a one-based INTEGER, received INTEGER"}},
      {a.ptr(), I(-1), {"YLR3013", "ARRAY index must be a one-based INTEGER, received INTEGER"}},
      {a.ptr(), N(1.0), {"YLR3013", "ARRAY index must be a one-based INTEGER, received NUMBER"}},
      {a.ptr(), I(4), {"YLR3013", "ARRAY index 4 is outside the valid range 1..3"}},
      {a.ptr(), I(INT64_MAX), {"YLR3013", "ARRAY index 9223372036854775807 is outside the valid range 1..3"}},
      {map.ptr(), S("k"), {"STRING", "v"}},
      {map.ptr(), S("missing"), {"NULL", "NULL"}},
      {map.ptr(), I(1), {"NULL", "NULL"}},
      {text.ptr(), I(1), {"YLR3013", "indexing requires ARRAY or MAP, received STRING"}},
  };
  for (const Case& c : cases) {
    Held index(c.index());
    EXPECT_EQ(outcome_of(index_get_value(nullptr, c.container, index.ptr(), kHere)), c.expected)
        << text_of(index.get());
  }
}

TEST_F(OperatorTest, IndexedAssignmentChangesTheSharedBodyAndNeverGrowsArrays) {
  Held a(array_of({1, 2, 3}));
  // The copy refers to the same array body, so the write through it below must show up when the
  // first value is read.
  Held alias(yl_value_copy(a.get()));
  Held value(yl_value_string("x"));
  Held two(integer(2));
  // A successful assignment completes with NULL, not with the assigned value.
  EXPECT_EQ(outcome_of(index_set_value(nullptr, alias.ptr(), two.ptr(), value.ptr(), kHere)),
            (Outcome{"NULL", "NULL"}));
  EXPECT_EQ(text_of(a.get()), "[1, \"x\", 3]") << "every reference sees the change";

  // The index just past the end is the one an appending implementation would accept; here it fails
  // with the same range message as a read.
  Held four(integer(4));
  EXPECT_EQ(outcome_of(index_set_value(nullptr, a.ptr(), four.ptr(), value.ptr(), kHere)),
            (Outcome{"YLR3013", "ARRAY index 4 is outside the valid range 1..3"}));
  Held zero(integer(0));
  // The text "1" is not converted to an index. Unlike the message for reads, the one for
  // assignment doesn't name the received kind, so a single expectation serves both zero and the
  // text.
  Held key(yl_value_string("1"));
  const Outcome not_one_based{"YLR3013", "ARRAY assignment index must be a one-based INTEGER"};
  EXPECT_EQ(outcome_of(index_set_value(nullptr, a.ptr(), zero.ptr(), value.ptr(), kHere)), not_one_based);
  EXPECT_EQ(outcome_of(index_set_value(nullptr, a.ptr(), key.ptr(), value.ptr(), kHere)), not_one_based);
  EXPECT_EQ(text_of(a.get()), "[1, \"x\", 3]") << "failures leave the array unchanged";

  Held text(yl_value_string("abc"));
  EXPECT_EQ(outcome_of(index_set_value(nullptr, text.ptr(), two.ptr(), value.ptr(), kHere)),
            (Outcome{"YLR3013", "indexed assignment requires ARRAY or MAP, received STRING"}));
}

TEST_F(OperatorTest, MapAssignmentUsesValueEqualityAndKeepsPositions) {
  Held map(yl_value_map());
  Held alias(yl_value_copy(map.get()));
  Held one(integer(1));
  Held one_text(yl_value_string("1"));
  Held one_number(number(1.0));
  Held other(yl_value_string("other"));
  Held a(yl_value_string("a"));
  Held b(yl_value_string("b"));
  Held c(yl_value_string("c"));
  ASSERT_EQ(index_set_value(nullptr, map.ptr(), one.ptr(), a.ptr(), kHere).status, YL_VM_COMPLETION_NORMAL);
  ASSERT_EQ(index_set_value(nullptr, map.ptr(), one_text.ptr(), b.ptr(), kHere).status,
            YL_VM_COMPLETION_NORMAL);
  ASSERT_EQ(index_set_value(nullptr, map.ptr(), other.ptr(), b.ptr(), kHere).status, YL_VM_COMPLETION_NORMAL);
  // NUMBER 1.0 equals INTEGER 1, so this overwrites the first entry instead of adding a fourth.
  // Writing through the alias also shows that both values refer to one map.
  ASSERT_EQ(index_set_value(nullptr, alias.ptr(), one_number.ptr(), c.ptr(), kHere).status,
            YL_VM_COMPLETION_NORMAL);
  // Trace: 1 gets "a", "1" gets "b" as a separate key because the kinds differ, "other" gets "b",
  // then 1.0 replaces "a" by "c". The replaced entry stays first.
  EXPECT_EQ(text_of(map.get()), "{1: \"c\", \"1\": \"b\", \"other\": \"b\"}");
  // Lookup uses the same equality as assignment, so 1.0 finds the entry made with 1, although an
  // array would refuse that index.
  EXPECT_EQ(outcome_of(index_get_value(nullptr, map.ptr(), one_number.ptr(), kHere)),
            (Outcome{"STRING", "c"}));
}

// ---- FOR loops ------------------------------------------------------------------------------------

// Runs FOR counter = start TO end STEP step with for_test and for_increment; the visited counters, or
// the first error.
std::vector<std::string> run_for(YLValue start, YLValue end, YLValue step, Outcome* error) {
  // Takes over all three values and releases them before returning. The error is written only on
  // failure, so after a normal end it keeps what the caller put there.
  std::vector<std::string> visited;
  // The counter takes over the start value without a copy, so the start must not be released
  // separately at the end.
  YLValue counter = start;
  // Bounds the run at 100 passes, so a loop that never reaches its end shows up as a wrong list
  // instead of hanging the tests.
  for (int guard = 0; guard < 100; ++guard) {
    YLVmCompletion test = for_test_value(nullptr, &counter, &end, &step, kHere);
    // The status comes first because the value of a failed test is an error, not a LOGICAL whose
    // flag could be read.
    if (test.status != YL_VM_COMPLETION_NORMAL || !test.value.as.logical) {
      if (test.status != YL_VM_COMPLETION_NORMAL) *error = outcome_of(test);
      break;
    }
    visited.push_back(text_of(counter));
    // The increment returns a new value and leaves the counter as it was, so on failure the old
    // counter is still valid and gets its single release after the loop.
    YLVmCompletion next = for_increment_value(nullptr, &counter, &step, kHere);
    if (next.status != YL_VM_COMPLETION_NORMAL) {
      *error = outcome_of(next);
      break;
    }
    // The old counter may go only now that the next value has been computed from it; the new one
    // then takes its place and its ownership.
    yl_value_release(&counter);
    counter = next.value;
  }
  yl_value_release(&counter);
  yl_value_release(&end);
  yl_value_release(&step);
  return visited;
}

TEST_F(OperatorTest, ForLoopsCountInTheDirectionOfTheStep) {
  struct Case {
    const char* label;
    // Factories, because run_for releases the values it is given.
    std::function<YLValue()> start, end, step;
    // Compared even when an error is expected, which pins down how many passes ran before it: none
    // for a bad STEP, one for an overflow after the first pass.
    std::vector<std::string> visited;
    Outcome error;
  };
  // The end is inclusive: 1 TO 2.0 STEP 0.5 visits 1, 1.5 and 2. Near 1e17 doubles are 16 apart,
  // so adding 1 leaves the counter unchanged, and that is an error instead of an endless loop. A
  // NaN step is taken as a downward one: 3 TO 2 runs once, then the addition fails. Three DECIMAL
  // steps of 0.1 reach exactly 0.3, whereas binary doubles would overshoot it and lose the last
  // pass.
  const Case cases[] = {
      {"Up", I(1), I(3), I(1), {"1", "2", "3"}, {}},
      {"Down", I(3), I(1), I(-1), {"3", "2", "1"}, {}},
      {"Empty", I(1), I(0), I(1), {}, {}},
      {"StepZero", I(1), I(3), I(0), {}, {"YLR3005", "FOR STEP cannot be zero"}},
      {"NumberStepNegativeZero", I(1), I(3), N(-0.0), {}, {"YLR3005", "FOR STEP cannot be zero"}},
      {"MixedNumbers", I(1), N(2.0), N(0.5), {"1", "1.5", "2"}, {}},
      {"NaNStepCountsDown",
       I(3),
       I(2),
       N(kNaN),
       {"3"},
       {"YLR3006", "numeric result of operator + is outside the supported range"}},
      {"IntegerOverflow",
       I(INT64_MAX),
       I(INT64_MAX),
       I(1),
       {"9223372036854775807"},
       {"YLR3006", "INTEGER overflow in operator +"}},
      {"VanishingStep",
       N(1e17),
       N(2e17),
       I(1),
       {"1e+17"},
       {"YLR3006", "invalid NUMBER increment in FOR loop"}},
      {"DecimalExact", D("0"), D("0.3"), D("0.1"), {"0", "0.1", "0.2", "0.3"}, {}},
      {"DecimalDown", D("1"), I(0), D("-0.5"), {"1", "0.5", "0"}, {}},
      {"DecimalStepZero", D("1"), I(2), D("0.0"), {}, {"YLR3005", "FOR STEP cannot be zero"}},
      {"DecimalWithNumber",
       D("1"),
       I(3),
       N(1.0),
       {},
       {"YLR3004", "DECIMAL FOR loops cannot mix DECIMAL with binary NUMBER values"}},
      {"NotNumeric", S("1"), I(3), I(1), {}, {"YLR3004", "FOR start, end, and step values must be numeric"}},
      {"NullEnd",
       I(1),
       yl_value_null,
       I(1),
       {},
       {"YLR3004", "FOR start, end, and step values must be numeric"}},
  };
  for (const Case& c : cases) {
    Outcome error;
    // The first call fills the error that the next check compares; for a loop that ends normally
    // both sides stay empty.
    EXPECT_EQ(run_for(c.start(), c.end(), c.step(), &error), c.visited) << c.label;
    EXPECT_EQ(error, c.error) << c.label;
  }
}

// ---- FOR EACH ---------------------------------------------------------------------------------------

std::vector<std::string> drain(YLVmIterator* iterator) {
  // Reads the iterator to its end and turns each item into text at once. The key and value
  // pointers are not released here.
  std::vector<std::string> items;
  const YLValue* key = nullptr;
  const YLValue* value = nullptr;
  // The key stays null when the iterator was set up without keys, and then the value is listed
  // alone; otherwise the item reads "key=value".
  while (iterator_next_item(iterator, &key, &value))
    items.push_back(key != nullptr ? text_of(*key) + "=" + text_of(*value) : text_of(*value));
  return items;
}

TEST_F(OperatorTest, ForEachWalksASnapshotTakenAtTheStart) {
  Held a(array_of({1, 2, 3}));
  YLVmIterator iterator{};
  // The flag asks for values without keys, and the null after it means that no error value is
  // wanted.
  ASSERT_TRUE(iterator_initialize(nullptr, &iterator, a.ptr(), false, nullptr, kHere));
  // Both changes come after the iterator was set up, so neither the added 4 nor the replaced first
  // item may appear in the walk. The setter counts from zero, unlike indexes in the language.
  yl_array_append(a.ptr(), yl_value_integer(4));
  yl_array_set(a.ptr(), 0, yl_value_string("replaced"));
  EXPECT_EQ(drain(&iterator), (std::vector<std::string>{"1", "2", "3"}));
  // Asking again after the end keeps answering false, and null output pointers are accepted then.
  EXPECT_FALSE(iterator_next_item(&iterator, nullptr, nullptr)) << "exhausted";

  // The same iterator is set up again without being cleared first. The new snapshot contains the
  // earlier changes, and the keys of an array are its one-based positions.
  ASSERT_TRUE(iterator_initialize(nullptr, &iterator, a.ptr(), true, nullptr, kHere));
  EXPECT_EQ(drain(&iterator), (std::vector<std::string>{"1=replaced", "2=2", "3=3", "4=4"}));
  iterator_clear(&iterator);
}

TEST_F(OperatorTest, ForEachOverMapsYieldsInsertionOrder) {
  Held map(yl_value_map());
  // The keys are of different kinds and not in sorted order, so the expected z before 5 can come
  // only from the order of insertion.
  yl_map_set(map.ptr(), yl_value_string("z"), yl_value_integer(1));
  yl_map_set(map.ptr(), yl_value_integer(5), yl_value_integer(2));
  YLVmIterator iterator{};
  ASSERT_TRUE(iterator_initialize(nullptr, &iterator, map.ptr(), true, nullptr, kHere));
  EXPECT_EQ(drain(&iterator), (std::vector<std::string>{"z=1", "5=2"}));
  ASSERT_TRUE(iterator_initialize(nullptr, &iterator, map.ptr(), false, nullptr, kHere));
  EXPECT_EQ(drain(&iterator), (std::vector<std::string>{"1", "2"}));

  Held empty(yl_value_map());
  ASSERT_TRUE(iterator_initialize(nullptr, &iterator, empty.ptr(), true, nullptr, kHere));
  // An iterator over an empty map is active although it has no value storage, so a null values
  // pointer must not be read as "not initialized".
  EXPECT_TRUE(iterator.active);
  EXPECT_EQ(iterator.values, nullptr);
  EXPECT_TRUE(drain(&iterator).empty());
  iterator_clear(&iterator);
}

TEST_F(OperatorTest, ForEachRefusesOtherKindsAndStaysCleared) {
  Held a(array_of({1}));
  Held text(yl_value_string("abc"));
  YLVmIterator iterator{};
  // Filled but not drained, so the refused setup that follows has an earlier snapshot to drop.
  ASSERT_TRUE(iterator_initialize(nullptr, &iterator, a.ptr(), false, nullptr, kHere));
  YLValue error = yl_value_null();
  EXPECT_FALSE(iterator_initialize(nullptr, &iterator, text.ptr(), false, &error, kHere));
  EXPECT_EQ(error_code(error), "YLR3013");
  EXPECT_EQ(error_message(error), "FOR EACH requires ARRAY or MAP, received STRING");
  yl_value_release(&error);
  // A failed setup leaves the iterator inactive with a count of zero, not still walking the array
  // from before.
  EXPECT_FALSE(iterator.active);
  EXPECT_EQ(iterator.count, 0u);
  // A null container is reported as "no value", which differs from a NULL value. The error slot
  // can be reused because its previous content was released.
  EXPECT_FALSE(iterator_initialize(nullptr, &iterator, nullptr, false, &error, kHere));
  EXPECT_EQ(error_message(error), "FOR EACH requires ARRAY or MAP, received no value");
  yl_value_release(&error);
  // Without an error slot the refusal is reported by the return value alone.
  EXPECT_FALSE(iterator_initialize(nullptr, &iterator, text.ptr(), false, nullptr, kHere)) << "no error slot";
}

}  // namespace
