// What the engines call below themselves: run-time errors and their call stacks, persistent cell tables,
// typed stores and the ordering of values.
#include "runtime/engine_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/decimal.h"
#include "runtime/native_resource.h"
#include "support/entered_runtime.h"

using namespace qarvi::runtime;

namespace {

using fixture::EnteredRuntime;
using fixture::Held;
using fixture::text_of;

// EXPECT is used because ASSERT returns without a value and would not compile here. A bad literal
// therefore marks the test as failed, and the value is still returned.
YLValue decimal(const char* text) {
  bool ok = false;
  YLValue value = yl_value_decimal(text, &ok);
  EXPECT_TRUE(ok) << text;
  return value;
}

// The pointer refers to the body of the value passed in, so that value must be kept alive while
// the result is read.
const YLRuntimeError* error_body(const YLValue& value) {
  return yl_value_as_error(&value);
}

class RuntimeErrorTest : public EnteredRuntime {};
class RuntimeHelperTest : public EnteredRuntime {};

// A link records where its routine was called from, but a frame shows where that routine had got
// to, so positions shift by one. Inner takes the failure position 12:4, Outer takes Inner's call
// site 7:9 and Main takes Outer's call site 3:5. Main's own call site, <entry>, appears in no
// frame.
TEST_F(RuntimeErrorTest, FramesListTheFailingRoutineThenEachCallerAtItsCallSite) {
  // Main calls Outer at main.q:3, Outer calls Inner at main.q:7; Inner fails at main.q:12.
  YLCallStackLink main{"Main", {"<entry>", 0, 1, 1}, nullptr};
  YLCallStackLink outer{"Outer", {"main.q", 30, 3, 5}, &main};
  YLCallStackLink inner{"Inner", {"main.q", 70, 7, 9}, &outer};
  Held error(make_runtime_error(&inner, "YLR3006", {"main.q", 120, 12, 4}, "bad %s %d", "thing", 42));

  const YLRuntimeError* body = error_body(error.get());
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body->code, "YLR3006");
  EXPECT_STREQ(body->message, "bad thing 42");
  EXPECT_EQ(body->location.line, 12);
  // This must be an assertion that stops the test, because the loop below reads frames 0 to 2.
  ASSERT_EQ(body->frame_count, 3u);
  struct Expected {
    const char* routine;
    int line;
    int column;
  };
  const Expected expected[] = {{"Inner", 12, 4}, {"Outer", 7, 9}, {"Main", 3, 5}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_STREQ(body->frames[i].routine_name, expected[i].routine) << i;
    EXPECT_STREQ(body->frames[i].path, "main.q") << i;
    EXPECT_EQ(body->frames[i].line, expected[i].line) << i;
    EXPECT_EQ(body->frames[i].column, expected[i].column) << i;
  }
}

// A null link gives an error without frames, and a null path is already replaced by <source> in
// the stored location. Null and empty routine names both become <routine>.
TEST_F(RuntimeErrorTest, NoStateMeansNoFramesAndUnnamedRoutinesAreMarked) {
  Held bare(make_runtime_error(nullptr, "YLR3001", {nullptr, 0, 1, 1}, "plain"));
  EXPECT_EQ(error_body(bare.get())->frame_count, 0u);
  EXPECT_STREQ(error_body(bare.get())->location.path, "<source>");

  YLCallStackLink unnamed{nullptr, {"a.q", 0, 1, 1}, nullptr};
  YLCallStackLink empty{"", {"a.q", 0, 2, 1}, &unnamed};
  Held error(make_runtime_error(&empty, "YLR3001", {"a.q", 0, 5, 1}, "x"));
  ASSERT_EQ(error_body(error.get())->frame_count, 2u);
  EXPECT_STREQ(error_body(error.get())->frames[0].routine_name, "<routine>");
  EXPECT_STREQ(error_body(error.get())->frames[1].routine_name, "<routine>");
}

TEST_F(RuntimeErrorTest, LongMessagesArriveWhole) {
  // 511 characters and a terminator fill 512 bytes exactly, and 512 characters need one byte more.
  // The longer texts lie well past that edge.
  for (size_t length : {511u, 512u, 600u, 5000u}) {
    const std::string long_text(length, 'q');
    Held error(make_runtime_error(nullptr, "YLR3000", {"a.q", 0, 1, 1}, "%s", long_text.c_str()));
    EXPECT_EQ(std::string(error_body(error.get())->message), long_text) << length;
  }
}

class PersistentCellTest : public EnteredRuntime {
 protected:
  // The table is freed first, while what the base fixture set up is still in place; the base
  // TearDown must come last.
  void TearDown() override {
    persistent_table_free(&table_);
    EnteredRuntime::TearDown();
  }
  // A zeroed table is a valid empty one, so no separate initialising call is needed before the
  // first lookup.
  YLPersistentCellTable table_{};
};

// Owner and name together form the key, both compared without regard to case. A null owner stands
// for PUBLIC entries, which are kept apart from those of a named owner.
TEST_F(PersistentCellTest, OwnersAndNamesMatchIgnoringCase) {
  YLRuntimeCell* first_count = persistent_get_or_add(&table_, "Counter", "count", YL_TYPE_INTEGER)->cell;
  YLRuntimeCell* other_count = persistent_get_or_add(&table_, "Other", "count", YL_TYPE_INTEGER)->cell;
  EXPECT_NE(first_count, other_count);
  // The type passed with a lookup counts only when the entry is created. This call finds the
  // existing entry, so YL_TYPE_STRING is ignored.
  EXPECT_EQ(persistent_get_or_add(&table_, "COUNTER", "COUNT", YL_TYPE_STRING)->cell, first_count);
  EXPECT_EQ(first_count->declared_type, YL_TYPE_INTEGER) << "a later lookup never changes the type";

  YLRuntimeCell* total = persistent_get_or_add(&table_, nullptr, "total", YL_TYPE_ANY)->cell;
  EXPECT_EQ(persistent_get_or_add(&table_, nullptr, "Total", YL_TYPE_ANY)->cell, total);
  EXPECT_NE(persistent_get_or_add(&table_, "Counter", "total", YL_TYPE_ANY)->cell, total)
      << "a STATIC entry never answers for a PUBLIC name";

  // A null name is stored as an empty string, and a new cell starts out holding NULL.
  YLPersistentCell* unnamed = persistent_get_or_add(&table_, nullptr, nullptr, YL_TYPE_ANY);
  EXPECT_STREQ(unnamed->name, "");
  EXPECT_EQ(unnamed->cell->value.kind, YL_VALUE_NULL);
  // The five are count for Counter, count for Other, the PUBLIC total, Counter's total and the
  // unnamed entry. The repeated lookups added none.
  EXPECT_EQ(table_.count, 5u);
}

TEST_F(PersistentCellTest, NinthEntryGrowsTheTableAndKeepsTheFirstCells) {
  // The cells' addresses are kept and not those of the entries, because growing the table may move
  // the entry array. Each entry holds a pointer to its cell, so the cell itself stays where it
  // was.
  std::vector<YLRuntimeCell*> cells;
  for (int i = 0; i < 8; ++i)
    cells.push_back(
        persistent_get_or_add(&table_, nullptr, ("v" + std::to_string(i)).c_str(), YL_TYPE_ANY)->cell);
  EXPECT_EQ(table_.capacity, 8u);
  persistent_get_or_add(&table_, nullptr, "v8", YL_TYPE_ANY);
  EXPECT_EQ(table_.capacity, 16u);
  EXPECT_EQ(table_.count, 9u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(table_.entries[i].cell, cells[i]);
    // The upper-case name must find the old entry, which shows that lookup still works after the
    // growth.
    EXPECT_EQ(persistent_get_or_add(&table_, nullptr, ("V" + std::to_string(i)).c_str(), YL_TYPE_ANY)->cell,
              cells[i]);
  }
  // With nine entries in use, index 9 is the first free slot, and it lies within the capacity of
  // 16.
  EXPECT_EQ(table_.entries[9].cell, nullptr) << "slots beyond the count stay zero";
}

// A missing, empty or <error> name puts no limit on the value and becomes ANY. A name that is no
// built-in type, such as Customer, counts as OBJECT, and built-in names match in lower case too.
TEST(DeclaredTypeTest, NamesNormalizeForRunTimeChecks) {
  EXPECT_EQ(normalized_declared_type(nullptr), YL_TYPE_ANY);
  EXPECT_EQ(normalized_declared_type(""), YL_TYPE_ANY);
  EXPECT_EQ(normalized_declared_type("<error>"), YL_TYPE_ANY);
  EXPECT_EQ(normalized_declared_type("Customer"), YL_TYPE_OBJECT);
  EXPECT_EQ(normalized_declared_type("integer"), YL_TYPE_INTEGER);
}

// ---- Typed stores --------------------------------------------------------------------------------

struct AssignCase {
  // The label is also used as the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores.
  const char* label;
  YLTypeKind declared;
  // A function and not a ready value, because the table is built before a fixture is set up. The
  // value is made in the test body, with the runtime entered.
  std::function<YLValue()> make;
  const char* error_message;  // nullptr: the store succeeds
};

// Tests are listed by the case's label, not by the bytes of the record.
void PrintTo(const AssignCase& c, std::ostream* out) {
  *out << c.label;
}

class CellAssignTest : public EnteredRuntime, public ::testing::WithParamInterface<AssignCase> {};

TEST_P(CellAssignTest, StoresOrRefusesKeepingTheOldValue) {
  const AssignCase& c = GetParam();
  // The starting text goes in whatever the declared type is, since creating a cell does not check
  // its first value. That lets one marker, "old", serve for each row.
  YLRuntimeCell* cell = yl_runtime_cell_new(c.declared, yl_value_string("old"));
  YLValue error = yl_value_null();
  // cell_assign takes over the new value whether it stores or refuses it, so the test does not
  // release it on either path.
  const bool stored = cell_assign(nullptr, cell, c.make(), "x", &error, {"m.q", 0, 4, 2});
  if (c.error_message == nullptr) {
    EXPECT_TRUE(stored);
    EXPECT_EQ(error.kind, YL_VALUE_NULL);
    EXPECT_NE(text_of(cell->value), "old");
  } else {
    EXPECT_FALSE(stored);
    ASSERT_EQ(error.kind, YL_VALUE_ERROR);
    EXPECT_STREQ(error_body(error)->code, "YLR3004");
    EXPECT_STREQ(error_body(error)->message, c.error_message);
    EXPECT_EQ(error_body(error)->location.line, 4);
    EXPECT_EQ(text_of(cell->value), "old") << "the cell keeps its old value";
  }
  // After a successful store the error is still NULL, and releasing that is harmless, so both
  // paths share this cleanup.
  yl_value_release(&error);
  yl_runtime_cell_release(cell);
}

YLValue make_codeblock() {
  return yl_value_codeblock_vm(0, 0, 0, nullptr, nullptr, 0);
}

// INTEGER widens to NUMBER and DECIMAL, but NUMBER goes into neither DECIMAL nor INTEGER, even
// when it is whole like 3.0. NULL fits OBJECT but not STRING. JSON takes arrays and decimals and
// refuses dates and code blocks. Cells declared ANY, UNKNOWN or ERROR accept the values tried on
// them.
INSTANTIATE_TEST_SUITE_P(
    Table, CellAssignTest,
    ::testing::Values(
        AssignCase{"NumberIntoDecimal", YL_TYPE_DECIMAL, [] { return yl_value_number(1.5); },
                   "cannot assign NUMBER to DECIMAL variable 'x'"},
        AssignCase{"IntegerIntoDecimal", YL_TYPE_DECIMAL, [] { return yl_value_integer(2); }, nullptr},
        AssignCase{"DecimalIntoDecimal", YL_TYPE_DECIMAL, [] { return decimal("2.5"); }, nullptr},
        AssignCase{"CodeblockIntoJson", YL_TYPE_JSON, make_codeblock,
                   "cannot assign CODEBLOCK to JSON variable 'x'"},
        AssignCase{"ArrayIntoJson", YL_TYPE_JSON, yl_value_array, nullptr},
        AssignCase{"DecimalIntoJson", YL_TYPE_JSON, [] { return decimal("1"); }, nullptr},
        AssignCase{"DateIntoJson", YL_TYPE_JSON, [] { return yl_value_date("2024-01-01"); },
                   "cannot assign DATE to JSON variable 'x'"},
        AssignCase{"NullIntoString", YL_TYPE_STRING, yl_value_null,
                   "cannot assign NULL to STRING variable 'x'"},
        AssignCase{"NullIntoObject", YL_TYPE_OBJECT, yl_value_null, nullptr},
        AssignCase{"ErrorIntoObject", YL_TYPE_OBJECT,
                   [] {
                     return yl_value_error("E1", "m", {nullptr, 0, 1, 1});
                   },
                   nullptr},
        AssignCase{"IntegerIntoNumber", YL_TYPE_NUMBER, [] { return yl_value_integer(3); }, nullptr},
        AssignCase{"NumberIntoInteger", YL_TYPE_INTEGER, [] { return yl_value_number(3.0); },
                   "cannot assign NUMBER to INTEGER variable 'x'"},
        AssignCase{"StringIntoDate", YL_TYPE_DATE, [] { return yl_value_string("2024"); },
                   "cannot assign STRING to DATE variable 'x'"},
        AssignCase{"AnythingIntoAny", YL_TYPE_ANY, yl_value_map, nullptr},
        AssignCase{"AnythingIntoUnknown", YL_TYPE_UNKNOWN, make_codeblock, nullptr},
        AssignCase{"AnythingIntoError", YL_TYPE_ERROR, [] { return yl_value_logical(true); }, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// With no cell to store into, the string is released inside cell_assign, so the caller must not
// release it again. A null variable name appears in the message as <variable>.
TEST_F(RuntimeHelperTest, CellAssignWithoutCellReleasesTheValue) {
  YLValue error = yl_value_null();
  EXPECT_FALSE(cell_assign(nullptr, nullptr, yl_value_string("lost"), nullptr, &error, {"m.q", 0, 1, 1}));
  EXPECT_STREQ(error_body(error)->code, "YLR3003");
  EXPECT_STREQ(error_body(error)->message, "variable '<variable>' has no runtime cell");
  yl_value_release(&error);

  YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_INTEGER, yl_value_integer(1));
  // The error slot is optional. When it is null the caller learns of the refusal from the result
  // alone, and the cell still keeps its old 1.
  EXPECT_FALSE(cell_assign(nullptr, cell, yl_value_string("no"), "n", nullptr, {"m.q", 0, 1, 1}))
      << "without an error slot the failure is only reported by the answer";
  EXPECT_EQ(cell->value.as.integer, 1);
  yl_runtime_cell_release(cell);
}

// An error value has the static type OBJECT, and a null pointer is treated as a NULL value.
TEST_F(RuntimeHelperTest, StaticTypesOfValues) {
  Held error(yl_value_error("E", "m", {nullptr, 0, 1, 1}));
  EXPECT_EQ(runtime_static_type(error.ptr()), YL_TYPE_OBJECT);
  EXPECT_EQ(runtime_static_type(nullptr), YL_TYPE_NULL);
  YLValue odd{};
  // A kind that matches no known value gives ANY. Most targets let ANY through, but DECIMAL and
  // JSON look at the value itself and refuse it.
  odd.kind = 77;
  EXPECT_EQ(runtime_static_type(&odd), YL_TYPE_ANY);
  EXPECT_TRUE(runtime_type_assignable(YL_TYPE_NUMBER, &odd)) << "ANY passes the static rule";
  EXPECT_FALSE(runtime_type_assignable(YL_TYPE_DECIMAL, &odd));
  EXPECT_FALSE(runtime_type_assignable(YL_TYPE_JSON, &odd));
  EXPECT_TRUE(runtime_type_assignable(YL_TYPE_DATABASE, nullptr)) << "a missing value counts as NULL";
}

YLValue native_resource(YLExecutionContext* context, const char* type_name, int* payload) {
  YLNativeResourceDescriptor descriptor{};
  // The braces zero the other descriptor fields, so just the size, type name and payload are
  // given.
  descriptor.struct_size = sizeof descriptor;
  descriptor.type_name = type_name;
  descriptor.payload = payload;
  // Starting from a failure status means that a create call that never writes the status fails the
  // check below.
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  YLValue value = yl_native_resource_create(context, &descriptor, &status);
  EXPECT_EQ(status, YL_RUNTIME_OK) << type_name;
  return value;
}

TEST_F(RuntimeHelperTest, NativeResourcesTakeTheTypeOfTheirFamily) {
  // The payload is declared before the resources that point to it. Locals are destroyed in reverse
  // order, so it outlives them all.
  int payload = 0;
  Held mutex(native_resource(context_, "qarvi.mutex", &payload));
  Held legacy_database(native_resource(context_, "qarvi.database.sqlite", &payload));
  Held file(native_resource(context_, "QARVI.FILE", &payload));
  Held closed_channel(native_resource(context_, "qarvi.channel", &payload));
  Held unknown(native_resource(context_, "acme.widget", &payload));
  // Closing comes before the type checks so that they see one closed FILE and one closed CHANNEL.
  // The FILE keeps its type because its name is enough, and that name matches in upper case too.
  ASSERT_EQ(yl_native_resource_close(context_, file.ptr()), YL_RUNTIME_OK);
  ASSERT_EQ(yl_native_resource_close(context_, closed_channel.ptr()), YL_RUNTIME_OK);

  EXPECT_EQ(runtime_static_type(mutex.ptr()), YL_TYPE_MUTEX);
  EXPECT_EQ(runtime_static_type(legacy_database.ptr()), YL_TYPE_DATABASE);
  EXPECT_EQ(runtime_static_type(file.ptr()), YL_TYPE_FILE) << "FILE values are known by type name alone";
  EXPECT_EQ(runtime_static_type(closed_channel.ptr()), YL_TYPE_ANY)
      << "a closed CHANNEL is claimed by no family";
  EXPECT_EQ(runtime_static_type(unknown.ptr()), YL_TYPE_ANY);

  // The mutex has a known type and fits only a matching target. The unknown resource counts as
  // ANY, so STRING lets it through while DECIMAL and JSON still refuse it.
  EXPECT_TRUE(runtime_type_assignable(YL_TYPE_MUTEX, mutex.ptr()));
  EXPECT_FALSE(runtime_type_assignable(YL_TYPE_CHANNEL, mutex.ptr()));
  EXPECT_FALSE(runtime_type_assignable(YL_TYPE_STRING, mutex.ptr()));
  EXPECT_TRUE(runtime_type_assignable(YL_TYPE_STRING, unknown.ptr()));
  EXPECT_FALSE(runtime_type_assignable(YL_TYPE_DECIMAL, unknown.ptr()));
  EXPECT_FALSE(runtime_type_assignable(YL_TYPE_JSON, unknown.ptr()));
}

// ---- Ordering ------------------------------------------------------------------------------------

struct OrderCase {
  const char* label;
  std::function<YLValue()> left;
  std::function<YLValue()> right;
  // When this is false, the order column is not used and the test expects the output to stay
  // untouched.
  bool comparable;
  int order;
};

// Tests are listed by the case's label, not by the bytes of the record.
void PrintTo(const OrderCase& c, std::ostream* out) {
  *out << c.label;
}

class CompareValuesTest : public EnteredRuntime, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(CompareValuesTest, OrdersOrRefuses) {
  const OrderCase& c = GetParam();
  Held left(c.left());
  Held right(c.right());
  // 99 is no possible order, so a refused comparison that wrote -1, 0 or 1 would be noticed.
  int order = 99;
  EXPECT_EQ(compare_values(left.ptr(), right.ptr(), &order), c.comparable);
  EXPECT_EQ(order, c.comparable ? c.order : 99) << "a refused pair leaves the order untouched";
}

YLValue integer(int64_t n) {
  return yl_value_integer(n);
}
YLValue number(double x) {
  return yl_value_number(x);
}
// This power of two is exact as a double, whereas INT64_MAX is one less and has no exact double.
// Converting INT64_MAX rounds it up to this same number.
constexpr double kTwo63 = 9223372036854775808.0;

// Mixed numbers must be compared without rounding: 2^53 + 1 turned into a double becomes
// 9007199254740992 and would look equal, yet the expected order is 1. Likewise -0.5 truncates to
// 0, so the fraction has to decide. NaN is comparable and gives 0, so 0 does not prove equality.
// Texts and dates compare by bytes, which puts "10" before "9". DECIMAL can be ordered against
// INTEGER but not against NUMBER, and logicals, nulls and arrays are refused even among
// themselves.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareValuesTest,
    ::testing::Values(
        OrderCase{"IntegerBelow", [] { return integer(1); }, [] { return integer(2); }, true, -1},
        OrderCase{"IntegerExtremes", [] { return integer(INT64_MAX); }, [] { return integer(INT64_MIN); },
                  true, 1},
        OrderCase{"NumberEqual", [] { return number(2.5); }, [] { return number(2.5); }, true, 0},
        OrderCase{"NumberNaN", [] { return number(NAN); }, [] { return number(1); }, true, 0},
        OrderCase{"Two63AboveMaxInteger", [] { return number(kTwo63); }, [] { return integer(INT64_MAX); },
                  true, 1},
        OrderCase{"MaxIntegerBelowTwo63", [] { return integer(INT64_MAX); }, [] { return number(kTwo63); },
                  true, -1},
        OrderCase{"BelowMinus2To63", [] { return number(-1e19); }, [] { return integer(INT64_MIN); }, true,
                  -1},
        OrderCase{"MinusTwo63EqualsMin", [] { return number(-kTwo63); }, [] { return integer(INT64_MIN); },
                  true, 0},
        OrderCase{"IntegerNoDoubleHolds", [] { return integer((int64_t{1} << 53) + 1); },
                  [] { return number(9007199254740992.0); }, true, 1},
        OrderCase{"FractionAboveTruncation", [] { return number(2.5); }, [] { return integer(2); }, true, 1},
        OrderCase{"NegativeFraction", [] { return number(-0.5); }, [] { return integer(0); }, true, -1},
        OrderCase{"NumberNaNAgainstInteger", [] { return number(NAN); }, [] { return integer(3); }, true, 0},
        OrderCase{"TextsBytewise", [] { return yl_value_string("10"); }, [] { return yl_value_string("9"); },
                  true, -1},
        OrderCase{"DateAgainstString", [] { return yl_value_date("2024-02-01"); },
                  [] { return yl_value_string("2024-01-31"); }, true, 1},
        OrderCase{"DateTimeAgainstDate", [] { return yl_value_datetime("2024"); },
                  [] { return yl_value_date("2024"); }, true, 0},
        OrderCase{"NumberWithDecimal", [] { return number(1.0); }, [] { return decimal("1"); }, false, 0},
        OrderCase{"DecimalWithNumber", [] { return decimal("1"); }, [] { return number(1.0); }, false, 0},
        OrderCase{"IntegerWithDecimal", [] { return integer(1); }, [] { return decimal("1.0"); }, true, 0},
        OrderCase{"DecimalAboveInteger", [] { return decimal("2.0001"); }, [] { return integer(2); }, true,
                  1},
        OrderCase{"DecimalWithString", [] { return decimal("2"); }, [] { return yl_value_string("2"); },
                  false, 0},
        OrderCase{"Logicals", [] { return yl_value_logical(true); }, [] { return yl_value_logical(false); },
                  false, 0},
        OrderCase{"Nulls", yl_value_null, yl_value_null, false, 0},
        OrderCase{"StringWithInteger", [] { return yl_value_string("1"); }, [] { return integer(1); }, false,
                  0},
        OrderCase{"Arrays", yl_value_array, yl_value_array, false, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Both positions are tried, and one order variable serves both calls, so the final 7 shows that
// neither wrote to it.
TEST(CompareValuesMissingTest, AMissingOperandIsNotComparable) {
  const YLValue one = yl_value_integer(1);
  int order = 7;
  EXPECT_FALSE(compare_values(&one, nullptr, &order));
  EXPECT_FALSE(compare_values(nullptr, &one, &order));
  EXPECT_EQ(order, 7);
}

}  // namespace
