/*
 * Compares the text listing of IR modules with expected strings, either whole or by searching for
 * single lines. The modules come from the shared make_valid_module helper or are put together with
 * the builder, and print_to_string turns them into text. Several tests hand the printer null or
 * damaged records, because it has to print modules that have not been verified. Spacing is part of
 * the expected text.
 */
#include "program/ir_print.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "program/ir_builder.h"
#include "program/support/ir_test_support.h"

namespace {

using irtest::ModulePtr;
using irtest::print_to_string;

// The whole listing must match, blank lines included. Functions of every kind share one id
// sequence, so Base refers to its method as @1 and its initializer as @2. Main has 14 registers
// because its values run from %0 to %13, while instructions without a result, such as store.slot,
// take no number. In make.closure, $1 is Main's slot total, which appears inside closure @3 as its
// own capture slot $0.
TEST(IrPrintTest, ListsAWholeModule) {
  ModulePtr module = irtest::make_valid_module();
  EXPECT_EQ(print_to_string(module.get()), R"(module "valid.qv" ir-version 1 imports 1

globals {
  global "Counter" : INTEGER
  global "Name" : STRING
}

class @0 Base {
  property Size : INTEGER initializer @2
  method Describe -> @1
}

class @1 Derived extends Base {
}

function @0 Main -> INTEGER {
  slots {
    $0 arg : INTEGER [parameter]
    $1 total : INTEGER [local]
    $2 err : ANY [catch]
    $3 key : ANY [local]
    $4 item : ANY [local]
  }
  registers 14
  iterators 1
  bb0.entry.0:
    %0 = load.slot $0    ; valid.qv:11:1
    %1 = const.integer 1    ; valid.qv:12:1
    %2 = binary "+", %0, %1    ; valid.qv:13:1
    store.slot $1, %2    ; valid.qv:14:1
    %3 = const.logical true    ; valid.qv:15:1
    branch %3, bb1, bb2    ; valid.qv:16:1
  bb1.body.1:
    %4 = make.map %1, %2    ; valid.qv:20:1
    iter.init iter0, %4, pairs    ; valid.qv:21:1
    %5 = iter.next iter0, $3, $4    ; valid.qv:22:1
    try.enter bb3, <none>, bb2    ; valid.qv:23:1
    %6 = call.builtin "LEN"(%4)    ; valid.qv:24:1
    %7 = call.direct @0(%6)    ; valid.qv:25:1
    %8 = new.object class@1 "Derived"()    ; valid.qv:26:1
    %9 = make.closure @3 captures($1)    ; valid.qv:27:1
    %10 = call.import import@0 "Helper"(%7)    ; valid.qv:28:1
    %11 = call.native "mathlib"::"sqrt"(%10)    ; valid.qv:29:1
    print %5, %8, %9, %11    ; valid.qv:30:1
    try.leave bb2, depth 0    ; valid.qv:31:1
  bb2.after.2:
    %12 = load.slot $1    ; valid.qv:35:1
    return %12    ; valid.qv:36:1
  bb3.catch.3:
    catch.bind $2    ; valid.qv:40:1
    %13 = load.slot $2    ; valid.qv:41:1
    throw %13    ; valid.qv:42:1
}

method @1 Base.Describe -> STRING {
  slots {
    $0 self : Base [receiver]
  }
  registers 3
  iterators 0
  bb0.entry.0:
    %0 = load.slot $0    ; valid.qv:51:1
    %1 = member.get %0, "Size"    ; valid.qv:52:1
    %2 = unary "-", %1    ; valid.qv:53:1
    return %2    ; valid.qv:54:1
}

property-initializer @2 Base.Size -> INTEGER {
  slots {
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = const.integer 0    ; valid.qv:61:1
    return %0    ; valid.qv:62:1
}

closure @3 lambda -> ANY {
  slots {
    $0 total : INTEGER [capture]
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = load.slot $0    ; valid.qv:71:1
    return %0    ; valid.qv:72:1
}
)");
}

// The marker replaces the module line, and no sections follow.
TEST(IrPrintTest, NullModulePrintsAMarkerAlone) {
  EXPECT_EQ(print_to_string(nullptr), "<null-ir-module>\n");
}

TEST(IrPrintTest, EmptyModuleHasNoGlobalsSectionAndBlocklessFunctionsCloseAfterTheirCounts) {
  YLIrBuilder b;
  // A null source name is printed as "<source>".
  yl_ir_builder_init(&b, nullptr);
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, nullptr, nullptr);
  // One iterator and no blocks: the iterator count reads 1 while registers stay at 0, and the
  // closing brace follows directly.
  yl_ir_add_iterator(&b, f);
  ModulePtr module(yl_ir_builder_finish(&b));
  // The slots section is printed even when it is empty, whereas the globals section is left out.
  EXPECT_EQ(print_to_string(module.get()),
            "module \"<source>\" ir-version 1 imports 0\n"
            "\nprocedure @0 <function> -> ANY {\n  slots {\n  }\n  registers 0\n  iterators 1\n}\n");
}

TEST(IrPrintTest, TextsAreEscapedByteForByte) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "a\"b.qv");
  yl_ir_add_global(&b, "tab\there", "STRING");
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "F", nullptr);
  uint32_t bb = yl_ir_add_block(&b, f, "b");
  yl_ir_emit_const_string(&b, f, bb, "\t\"\x01\r\n\\\x1f\x7f\xc3\xa9 ok");
  ModulePtr module(yl_ir_builder_finish(&b));
  std::string listing = print_to_string(module.get());
  // The quote in the source name is escaped in the module line, where the name stands between
  // quotes.
  EXPECT_EQ(listing.substr(0, listing.find('\n')), R"(module "a\"b.qv" ir-version 1 imports 0)");
  EXPECT_NE(listing.find("  global \"tab\\there\" : STRING\n"), std::string::npos);
  // The same source name is not escaped in the position after the semicolon, where it is not
  // quoted.
  EXPECT_NE(
      listing.find("%0 = const.string \"\\t\\\"\\u0001\\r\\n\\\\\\u001f\x7f\xc3\xa9 ok\"    ; a\"b.qv:1:1\n"),
      std::string::npos)
      << listing;
}

// Damages single fields of a valid module and checks that each one prints a placeholder or its raw
// text.
TEST(IrPrintTest, RecordsArePrintedAsTheyStand) {
  ModulePtr module = irtest::make_valid_module();
  YLIrFunction& main = module->functions[0];
  YLIrInstruction& load = main.blocks[0].instructions[0];
  // The record owns its strings, so the old one is freed before the pointer is overwritten.
  // Otherwise it would leak.
  std::free(const_cast<char*>(load.span.location.path));
  load.span.location.path = nullptr;
  load.opcode = 99;                               // unverified records print too
  main.blocks[0].instructions[3].b = YL_IR_NONE;  // store.slot of no value
  std::free(main.blocks[2].name);
  main.blocks[2].name = nullptr;
  std::free(main.slots[0].name);
  // Has to be heap memory, because the module will free it like any other slot name.
  main.slots[0].name = strdup("a\"rg");  // names are not escaped
  main.slots[0].storage = 12;
  std::string listing = print_to_string(module.get());
  // The "%0 = " prefix survives the invalid opcode because it follows the instruction's result
  // field. The missing path prints as "<source>".
  EXPECT_NE(listing.find("    %0 = <invalid-opcode> <unknown operands>    ; <source>:11:1\n"),
            std::string::npos);
  EXPECT_NE(listing.find("    store.slot $1, <none>    ; valid.qv:14:1\n"), std::string::npos);
  // A block without a name still shows its id and falls back to "block".
  EXPECT_NE(listing.find("  bb2.block:\n"), std::string::npos);
  EXPECT_NE(listing.find("    $0 a\"rg : INTEGER [<invalid-storage>]\n"), std::string::npos);
}

// Seventeen significant digits are enough to read any double back exactly. 1e300 has no exact
// binary form, so its last digit shows, while -0.5 is exact and prints short.
TEST(IrPrintTest, NumbersUseSeventeenSignificantDigits) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "n.qv");
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "F", nullptr);
  uint32_t bb = yl_ir_add_block(&b, f, "b");
  yl_ir_emit_const_number(&b, f, bb, 1e300);
  yl_ir_emit_const_number(&b, f, bb, -0.5);
  // The smallest 64-bit value, whose magnitude does not fit in a positive int64_t.
  yl_ir_emit_const_integer(&b, f, bb, INT64_MIN);
  ModulePtr module(yl_ir_builder_finish(&b));
  std::string listing = print_to_string(module.get());
  EXPECT_NE(listing.find("%0 = const.number 1.0000000000000001e+300    ;"), std::string::npos) << listing;
  EXPECT_NE(listing.find("%1 = const.number -0.5    ;"), std::string::npos);
  EXPECT_NE(listing.find("%2 = const.integer -9223372036854775808    ;"), std::string::npos);
}

TEST(IrPrintTest, DefaultStreamIsStandardOutput) {
  ::testing::internal::CaptureStdout();
  // A null stream selects standard output. Capturing has to begin before this call, and it ends
  // when the text is fetched below.
  yl_ir_print(nullptr, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "<null-ir-module>\n");
}

}  // namespace
