/*
 * Pins down the opcode table, the enum names, the module lookups and the growth of IR tables. The
 * rows in kOpcodes are the expected side: one loop compares each with the library's own table and
 * with the listing of an instruction built for it. The lookup tests use the shared valid module,
 * partly after editing it, as well as null modules. The table tests call the growth function
 * directly and let its fatal errors happen in a child process.
 */
#include "program/ir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "program/ir_builder.h"
#include "program/support/ir_test_support.h"

namespace {

using irtest::ModulePtr;
using irtest::print_to_string;

// Every opcode: its name, its canonical flags, and the listing line of an instruction whose fields are
// all set (a=1 b=2 c=3, text `t"1`, text2 "f", operands 4 and 5, -7, 0.1, true) and of one whose
// fields are all none.
struct OpcodeRow {
  // The value stored in an instruction, which also indexes YL_IR_OPCODE_INFO.
  uint32_t opcode;
  const char* name;
  // Compared as a whole word, so one changed bit fails the row.
  uint32_t flags;
  // The text between the opcode name and the gap before the position, including its leading space.
  const char* filled;
  // An opcode that prints only an operand list keeps the space after its name even when the list
  // is empty, as print does.
  const char* empty;
};

constexpr OpcodeRow kOpcodes[] = {
    {0, "nop", 0, "", ""},
    {1, "const.null", 4, "", ""},
    {2, "const.logical", 4, " true", " false"},
    {3, "const.integer", 4, " -7", " 0"},
    {4, "const.number", 4, " 0.10000000000000001", " 0"},
    {5, "const.decimal", 6, R"( "t\"1")", R"( "")"},
    {6, "const.string", 6, R"( "t\"1")", R"( "")"},
    {7, "load.slot", 4, " $1", " <none>"},
    {8, "store.slot", 2, " $1, %2", " <none>, <none>"},
    {9, "load.global", 6, R"( "t\"1")", R"( "")"},
    {10, "store.global", 2, R"( "t\"1", %1)", R"( "", <none>)"},
    {11, "unary", 6, R"( "t\"1", %1)", R"( "", <none>)"},
    {12, "binary", 6, R"( "t\"1", %1, %2)", R"( "", <none>, <none>)"},
    {13, "require.logical", 6, R"( %1, "t\"1")", R"( <none>, "")"},
    {14, "require.nonzero", 2, " %1", " <none>"},
    {15, "for.test", 6, " %1, %2, %3", " <none>, <none>, <none>"},
    {16, "for.increment", 6, " %1, %2", " <none>, <none>"},
    {17, "make.array", 6, " %4, %5", " "},
    {18, "make.map", 6, " %4, %5", " "},
    {19, "index.get", 6, " %1, %2", " <none>, <none>"},
    {20, "index.set", 2, " %1, %2, %3", " <none>, <none>, <none>"},
    {21, "member.get", 6, R"( %1, "t\"1")", R"( <none>, "")"},
    {22, "member.set", 2, R"( %1, "t\"1", %2)", R"( <none>, "", <none>)"},
    {23, "call.direct", 6, " @1(%4, %5)", " @4294967295()"},
    {24, "call.builtin", 6, R"( "t\"1"(%4, %5))", R"( ""())"},
    {25, "call.dynamic", 6, " %1(%4, %5)", " <none>()"},
    {26, "call.method", 6, R"( %1.t"1(%4, %5))", " <none>.()"},
    {27, "new.object", 6, R"( class@1 "t\"1"(%4, %5))", R"( class@4294967295 ""())"},
    {28, "make.closure", 6, " @1 captures($4, $5)", " @4294967295 captures()"},
    {29, "iter.init", 2, " iter1, %2, pairs", " iter4294967295, <none>, values"},
    {30, "iter.next", 6, " iter1, $2, $3", " iter4294967295, <none>, <none>"},
    {31, "print", 2, " %4, %5", " "},
    {32, "try.enter", 0, " bb1, bb2, bb3", " <none>, <none>, <none>"},
    {33, "try.leave", 9, " bb1, depth 2", " <none>, depth 4294967295"},
    {34, "catch.bind", 2, " $1", " <none>"},
    {35, "finally.end", 9, "", ""},
    {36, "jump", 9, " bb1", " <none>"},
    {37, "branch", 11, " %1, bb2, bb3", " <none>, <none>, <none>"},
    {38, "return", 9, " %1", " <none>"},
    {39, "throw", 9, " %1", " <none>"},
    {40, "unreachable", 9, "", ""},
    {41, "call.import", 6, R"( import@1 "t\"1"(%4, %5))", R"( import@4294967295 ""())"},
    {42, "new.import.object", 6, R"( import@1 "t\"1"(%4, %5))", R"( import@4294967295 ""())"},
    {43, "call.native", 6, R"( "t\"1"::"f"(%4, %5))", R"( ""::""())"},
    {44, "missing.import", 6, R"( "t\"1"(%4, %5))", R"( ""())"},
    {45, "call.async.direct", 6, " @1(%4, %5)", " @4294967295()"},
    {46, "await", 6, " %1", " <none>"},
};
// Adding an opcode without a row here stops the build.
static_assert(std::size(kOpcodes) == YL_IR_OPCODE_COUNT);

// The listing line of a single instruction, made by `fill` on a fresh instruction of `opcode`.
template <class Fill>
std::string instruction_line(uint32_t opcode, Fill fill) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "ops.qv");
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "F", nullptr);
  uint32_t bb = yl_ir_add_block(&b, f, "b");
  // Gives every line the same ending, ops.qv:3:9, which the callers append to their expected text.
  yl_ir_builder_at(&b, nullptr, 3, 9);
  // Runs before the module is finished, while the instruction can still be edited. The opcode must
  // be a valid one, because yl_ir_emit returns null otherwise and the result is dereferenced.
  fill(*yl_ir_emit(&b, f, bb, opcode));
  ModulePtr module(yl_ir_builder_finish(&b));
  std::string listing = print_to_string(module.get());
  // The block header is 11 characters long with its newline, so start is the first character of
  // the instruction line.
  size_t start = listing.find("  bb0.b.0:\n") + 11;
  return listing.substr(start, listing.size() - start - 2);  // without the closing "}\n"
}

TEST(IrOpcodeTest, TableGivesEveryNameFlagWordAndPrintedForm) {
  for (const OpcodeRow& row : kOpcodes) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(yl_ir_opcode_name(row.opcode), row.name);
    EXPECT_STREQ(YL_IR_OPCODE_INFO[row.opcode].name, row.name);
    EXPECT_EQ(yl_ir_opcode_flags(row.opcode), row.flags);
    EXPECT_EQ(YL_IR_OPCODE_INFO[row.opcode].flags, row.flags);

    // The instruction is the first in a new function, so a result always has value id 0.
    std::string prefix = (row.flags & YL_IR_FLAG_DEFINES_RESULT) != 0 ? "    %0 = " : "    ";
    std::string filled = instruction_line(row.opcode, [](YLIrInstruction& in) {
      in.a = 1;
      in.b = 2;
      in.c = 3;
      // Copied to the heap because the instruction owns its texts and they are freed with the
      // module.
      in.text = strdup("t\"1");
      in.text2 = strdup("f");
      uint32_t operands[] = {4, 5};
      // The array ends with the lambda and the listing is made later, so the instruction has to
      // hold its own copy of the values.
      yl_ir_set_operands(&in, operands, 2);
      in.integer_value = -7;
      in.number_value = 0.1;
      in.logical_value = true;
    });
    EXPECT_EQ(filled, prefix + row.name + row.filled + "    ; ops.qv:3:9\n");
    // The other fields are already none after yl_ir_emit. Clearing the result also removes the "%0
    // = " prefix, even for opcodes whose flags say they define one.
    std::string empty = instruction_line(row.opcode, [](YLIrInstruction& in) { in.result = YL_IR_NONE; });
    EXPECT_EQ(empty, std::string("    ") + row.name + row.empty + "    ; ops.qv:3:9\n");
  }
}

TEST(IrOpcodeTest, OutOfRangeOpcodesAndEnumNames) {
  // 46 is the last opcode, so 47 is the first invalid one.
  EXPECT_STREQ(yl_ir_opcode_name(46), "await");
  EXPECT_STREQ(yl_ir_opcode_name(47), "<invalid-opcode>");
  EXPECT_STREQ(yl_ir_opcode_name(UINT32_MAX), "<invalid-opcode>");
  // Without any flag set, an unknown opcode does not count as defining a result.
  EXPECT_EQ(yl_ir_opcode_flags(47), 0u);

  // The array index is the enum value, so the order of these names is part of the check.
  const char* kinds[] = {"function", "procedure", "method", "closure", "property-initializer"};
  for (uint32_t k = 0; k < 5; ++k) EXPECT_STREQ(yl_ir_function_kind_name(k), kinds[k]);
  EXPECT_STREQ(yl_ir_function_kind_name(5), "<invalid-function-kind>");
  // Nine names for the values 0 to 8, which makes 9 the first invalid storage.
  const char* storages[] = {"parameter", "local",    "private", "public",   "static",
                            "catch",     "receiver", "capture", "temporary"};
  for (uint32_t s = 0; s < 9; ++s) EXPECT_STREQ(yl_ir_storage_name(s), storages[s]);
  EXPECT_STREQ(yl_ir_storage_name(9), "<invalid-storage>");
}

// Without a module the accessors return zero, "<source>" or null, so callers need no check of
// their own.
TEST(IrModuleTest, AccessorsAnswerForAbsentModules) {
  EXPECT_EQ(yl_ir_module_format_version(nullptr), 0u);
  EXPECT_STREQ(yl_ir_module_source_name(nullptr), "<source>");
  EXPECT_EQ(yl_ir_module_function_count(nullptr), 0u);
  EXPECT_EQ(yl_ir_module_class_count(nullptr), 0u);
  EXPECT_EQ(yl_ir_function_by_id(nullptr, 0), nullptr);
  EXPECT_EQ(yl_ir_class_by_id(nullptr, 0), nullptr);
  EXPECT_EQ(yl_ir_find_function(nullptr, "Main"), nullptr);
  EXPECT_EQ(yl_ir_find_class(nullptr, "Base"), nullptr);
  yl_ir_module_free(nullptr);

  ModulePtr module = irtest::make_valid_module();
  EXPECT_EQ(yl_ir_module_format_version(module.get()), 1u);
  EXPECT_STREQ(yl_ir_module_source_name(module.get()), "valid.qv");
  // Freed before it is cleared, because the module owns the name and could not release it
  // afterwards.
  std::free(module->source_name);
  module->source_name = nullptr;
  EXPECT_STREQ(yl_ir_module_source_name(module.get()), "<source>");
  EXPECT_EQ(yl_ir_module_function_count(module.get()), 4u);
  EXPECT_EQ(yl_ir_module_class_count(module.get()), 2u);
  EXPECT_EQ(yl_ir_function_by_id(module.get(), 3), &module->functions[3]);
  // The module has four functions with ids 0 to 3, so 4 is the first id out of range.
  EXPECT_EQ(yl_ir_function_by_id(module.get(), 4), nullptr);
  EXPECT_EQ(yl_ir_class_by_id(module.get(), 1), &module->classes[1]);
  EXPECT_EQ(yl_ir_class_by_id(module.get(), 2), nullptr);
}

// All function kinds share one table, so the lookup by name has to filter on the kind as well.
// Names are matched without regard to case.
TEST(IrModuleTest, FindFunctionSeesOnlyFunctionsAndProcedures) {
  ModulePtr module = irtest::make_valid_module();
  EXPECT_EQ(yl_ir_find_function(module.get(), "mAIN"), &module->functions[0]);
  EXPECT_EQ(yl_ir_find_function(module.get(), "Describe"), nullptr);  // a method
  EXPECT_EQ(yl_ir_find_function(module.get(), "lambda"), nullptr);    // a closure
  EXPECT_EQ(yl_ir_find_function(module.get(), "Size"), nullptr);      // a property initializer
  EXPECT_EQ(yl_ir_find_function(module.get(), nullptr), nullptr);
  EXPECT_EQ(yl_ir_find_class(module.get(), "derived"), &module->classes[1]);
  EXPECT_EQ(yl_ir_find_class(module.get(), "Other"), nullptr);
}

TEST(IrModuleTest, FindMethodWalksTheBaseChain) {
  ModulePtr module = irtest::make_valid_module();
  // A made-up address that is only compared. A lookup that left owner untouched would fail the
  // first check on it.
  YLIrClass* owner = reinterpret_cast<YLIrClass*>(1);
  // Derived declares no methods, so the search goes on to Base. The owner reports the class that
  // declares the method, not the one the search began with.
  EXPECT_EQ(yl_ir_find_method(module.get(), "Derived", "DESCRIBE", &owner), &module->functions[1]);
  EXPECT_EQ(owner, &module->classes[0]);
  EXPECT_EQ(yl_ir_find_method(module.get(), "Derived", "Missing", &owner), nullptr);
  // A failed search clears the owner left by the call before.
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(yl_ir_find_method(module.get(), "Nope", "Describe", &owner), nullptr);
  // The owner argument is optional.
  EXPECT_EQ(yl_ir_find_method(module.get(), "Base", "Describe", nullptr), &module->functions[1]);

  // A declared method whose function id is out of range is found but yields none.
  module->classes[0].methods[0].function_id = 40;
  // Id 40 is beyond the four functions. The owner is still set, which lets a caller tell this case
  // from a method that was not found, where the owner is null.
  EXPECT_EQ(yl_ir_find_method(module.get(), "Derived", "Describe", &owner), nullptr);
  EXPECT_EQ(owner, &module->classes[0]);
}

TEST(IrModuleTest, FindMethodEndsOnACyclicBaseChain) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "cycle.qv");
  // B does not exist yet when A names it as its base. Bases are given by name, so a cycle can be
  // built: A leads to B and B back to A. Following it without a limit would not end, so returning
  // at all is part of the check.
  yl_ir_add_class(&b, "A", "B");
  yl_ir_add_class(&b, "B", "A");
  ModulePtr module(yl_ir_builder_finish(&b));
  YLIrClass* owner = nullptr;
  EXPECT_EQ(yl_ir_find_method(module.get(), "A", "Run", &owner), nullptr);
  EXPECT_EQ(owner, nullptr);
}

TEST(IrTableTest, GrowthStartsAtEightAndDoublesWithZeroedSpace) {
  void* items = nullptr;
  uint64_t capacity = 0;
  // Starts from a null pointer and capacity 0, the state of an empty table.
  yl_ir_table_reserve(&items, &capacity, 1, sizeof(uint64_t));
  EXPECT_EQ(capacity, 8u);
  auto* words = static_cast<uint64_t*>(items);
  // Marks the old items so that the growth below can be seen to keep them.
  for (int i = 0; i < 8; ++i) words[i] = 0xFFFF;
  yl_ir_table_reserve(&items, &capacity, 8, sizeof(uint64_t));
  EXPECT_EQ(capacity, 8u);  // still fits
  yl_ir_table_reserve(&items, &capacity, 9, sizeof(uint64_t));
  EXPECT_EQ(capacity, 16u);
  // Doubling goes on until the request fits: 16, 32, 64, then 128 for 100 items.
  yl_ir_table_reserve(&items, &capacity, 100, sizeof(uint64_t));
  EXPECT_EQ(capacity, 128u);
  // Read again from items, because growing may have moved the block and left the earlier pointer
  // stale.
  words = static_cast<uint64_t*>(items);
  EXPECT_EQ(words[7], 0xFFFFu);
  // Items 8 to 127 were added by growth and must read as zero.
  for (int i = 8; i < 128; ++i) ASSERT_EQ(words[i], 0u) << i;
  std::free(items);
}

TEST(IrTableTest, OverflowEndsTheProcess) {
  void* items = nullptr;
  uint64_t capacity = 0;
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. One more
  // than 2^62 items is refused as a count, even though at one byte each the size would fit in 64
  // bits.
  EXPECT_EXIT(yl_ir_table_reserve(&items, &capacity, (uint64_t{1} << 62) + 1, 1),
              ::testing::ExitedWithCode(2), "^fatal: IR collection size overflow\n$");
  // Here the count is acceptable, but 2^40 items of 2^30 bytes make 2^70 bytes, which 64 bits
  // cannot hold. The second message shows that the byte size is checked separately.
  EXPECT_EXIT(yl_ir_table_reserve(&items, &capacity, uint64_t{1} << 40, uint64_t{1} << 30),
              ::testing::ExitedWithCode(2), "^fatal: IR allocation size overflow\n$");
}

}  // namespace
