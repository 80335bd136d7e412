/*
 * Drives the IR builder and reads the resulting module tables back field by field. Functions,
 * classes, slots, blocks and instructions are added through calls that hand back ids, and later
 * calls take those ids. A refused call yields YL_IR_NONE, null or false and leaves a message in
 * b.error, so the tests look at both results and messages. The last test passes a finished module
 * to the verifier, which must accept it.
 */
#include "program/ir_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "program/ir_verify.h"
#include "program/support/ir_test_support.h"

namespace {

using irtest::ModulePtr;

// Gives each test its own builder with the source name build.qv. TearDown also runs after
// BuiltModulesVerify has taken the module out with yl_ir_builder_finish, so discard has to accept
// a builder whose module is null.
class IrBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { yl_ir_builder_init(&b, "build.qv"); }
  void TearDown() override { yl_ir_builder_discard(&b); }
  // Indexes the module's function table without a range check. The reference points into that
  // table, so take it after the last function has been added, or call this again.
  YLIrFunction& function(uint32_t id) { return b.module->functions[id]; }

  // Shared by the fixture and the test body. Its error field keeps the first failure until a test
  // sets it back to null.
  YLIrBuilder b;
};

// The starting span is what records get until yl_ir_builder_at moves it.
TEST_F(IrBuilderTest, NewModuleIsCanonicalAndEmpty) {
  EXPECT_EQ(b.module->format_version, 1u);
  EXPECT_STREQ(b.module->source_name, "build.qv");
  EXPECT_EQ(b.module->import_count, 0u);
  EXPECT_STREQ(b.span.location.path, "build.qv");
  EXPECT_EQ(b.span.location.line, 1);
  EXPECT_EQ(b.span.location.column, 1);
  EXPECT_EQ(b.span.length, 1u);
  EXPECT_EQ(b.error, nullptr);
}

TEST_F(IrBuilderTest, FunctionsGetIdsDefaultsAndOwnedSpans) {
  // The position stays in force for the records added after it, so it has to be set before the
  // function whose span is checked below.
  yl_ir_builder_at(&b, "other.qv", 7, 3);
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, nullptr, nullptr);
  uint32_t g = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "G", "INTEGER");
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(g, 1u);
  YLIrFunction& proc = function(f);
  // This function was added with a null name and a null return type, which become "<function>" and
  // "ANY".
  EXPECT_EQ(proc.id, 0u);
  EXPECT_STREQ(proc.name, "<function>");
  EXPECT_STREQ(proc.qualified_name, "<function>");
  EXPECT_STREQ(proc.owner_class, "");
  EXPECT_STREQ(proc.return_type, "ANY");
  // There is no entry until a first block is added, and no receiver until one is requested. Zero
  // could not express this, because 0 is a valid id.
  EXPECT_EQ(proc.entry_block, YL_IR_NONE);
  EXPECT_EQ(proc.receiver_slot, YL_IR_NONE);
  EXPECT_STREQ(proc.span.location.path, "other.qv");
  EXPECT_NE(proc.span.location.path, b.span.location.path);  // a copy owned by the record
  EXPECT_EQ(proc.span.location.line, 7);
  EXPECT_EQ(proc.span.location.column, 3);
  EXPECT_STREQ(function(g).return_type, "INTEGER");
}

// Methods and property initializers are entries in the module's function table, and the class
// record refers to them by function id. Class ids are counted separately: Circle is class 1 while
// its method Area is function 0.
TEST_F(IrBuilderTest, MethodsAndInitializersBelongToTheirClass) {
  uint32_t shape = yl_ir_add_class(&b, "Shape", nullptr);
  uint32_t circle = yl_ir_add_class(&b, "Circle", "Shape");
  uint32_t area = yl_ir_add_method(&b, circle, "Area", "NUMBER");
  // The initializer function is added before its property, because the property record stores the
  // function's id. Label has no initializer and passes YL_IR_NONE. The ids returned by
  // yl_ir_add_property are positions within the class.
  uint32_t radius_init = yl_ir_add_property_initializer(&b, circle, "Radius", "NUMBER");
  EXPECT_EQ(yl_ir_add_property(&b, circle, "Radius", "NUMBER", radius_init), 0u);
  EXPECT_EQ(yl_ir_add_property(&b, circle, "Label", nullptr, YL_IR_NONE), 1u);

  EXPECT_STREQ(b.module->classes[shape].base_name, "");
  YLIrClass& klass = b.module->classes[circle];
  EXPECT_EQ(klass.id, 1u);
  EXPECT_STREQ(klass.base_name, "Shape");
  ASSERT_EQ(klass.method_count, 1u);
  EXPECT_STREQ(klass.methods[0].name, "Area");
  EXPECT_EQ(klass.methods[0].function_id, area);
  EXPECT_EQ(klass.properties[0].initializer, radius_init);
  EXPECT_STREQ(klass.properties[1].type_name, "ANY");

  EXPECT_EQ(function(area).kind, static_cast<uint32_t>(YL_IR_FUNCTION_KIND_METHOD));
  EXPECT_STREQ(function(area).qualified_name, "Circle.Area");
  EXPECT_STREQ(function(area).owner_class, "Circle");
  EXPECT_EQ(function(radius_init).kind, static_cast<uint32_t>(YL_IR_FUNCTION_KIND_PROPERTY_INITIALIZER));
  EXPECT_STREQ(function(radius_init).qualified_name, "Circle.Radius");
  // The lookup ignores case and returns the record in the function table, not the entry in the
  // class's method list.
  EXPECT_EQ(yl_ir_find_method(b.module, "circle", "area", nullptr), &function(area));

  // This call carries no class id, so there would be no owner for the method. It is refused, and
  // no function is added.
  EXPECT_EQ(yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_METHOD, "Loose", nullptr), YL_IR_NONE);
  EXPECT_STREQ(b.error, "methods and property initializers are added through their class");
}

// Slot ids are positions in one list, with parameters first and captures directly after them. The
// two counts are therefore enough to find both groups: 2 parameters and 1 capture mean slots 0 and
// 1, then slot 2.
TEST_F(IrBuilderTest, SlotsKeepParametersThenCapturesFirst) {
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_CLOSURE, "c", nullptr);
  EXPECT_EQ(yl_ir_add_parameter(&b, f, "x", "INTEGER"), 0u);
  EXPECT_EQ(yl_ir_add_parameter(&b, f, "y", nullptr), 1u);
  EXPECT_EQ(yl_ir_add_capture(&b, f, "z", nullptr), 2u);
  EXPECT_EQ(yl_ir_add_receiver(&b, f, "self", nullptr), 3u);
  EXPECT_EQ(yl_ir_add_slot(&b, f, "t", nullptr, YL_IR_STORAGE_TEMPORARY), 4u);
  YLIrFunction& closure = function(f);
  EXPECT_EQ(closure.parameter_count, 2u);
  EXPECT_EQ(closure.capture_count, 1u);
  // The receiver has no fixed place in the list, so its slot id is recorded in the function.
  EXPECT_EQ(closure.receiver_slot, 3u);
  EXPECT_EQ(closure.slots[1].storage, static_cast<uint32_t>(YL_IR_STORAGE_PARAMETER));
  EXPECT_STREQ(closure.slots[1].type_name, "ANY");
  EXPECT_EQ(closure.slots[2].storage, static_cast<uint32_t>(YL_IR_STORAGE_CAPTURE));
  EXPECT_EQ(closure.slots[3].storage, static_cast<uint32_t>(YL_IR_STORAGE_RECEIVER));
  EXPECT_EQ(b.error, nullptr);

  // Out-of-order and doubled requests change nothing and say why.
  struct Refusal {
    uint32_t result;
    // Labels the case in the failure output.
    const char* why;
  };
  // The calls run here, from top to bottom, while the array is built, so all the refusals have
  // happened before the loop starts. Storage 9 is one past the last valid value, and function 5
  // does not exist because only function 0 was added.
  const Refusal refusals[] = {
      {yl_ir_add_parameter(&b, f, "late", nullptr), "parameters must come before every other slot"},
      {yl_ir_add_capture(&b, f, "late", nullptr), "captures must follow the parameters directly"},
      {yl_ir_add_receiver(&b, f, "again", nullptr), "the function already has a receiver slot"},
      {yl_ir_add_slot(&b, f, "p", nullptr, YL_IR_STORAGE_PARAMETER), "invalid storage for yl_ir_add_slot"},
      {yl_ir_add_slot(&b, f, "p", nullptr, 9), "invalid storage for yl_ir_add_slot"},
      {yl_ir_add_slot(&b, 5, "p", nullptr, YL_IR_STORAGE_LOCAL), "unknown function id"},
  };
  for (const Refusal& refusal : refusals) {
    EXPECT_EQ(refusal.result, YL_IR_NONE) << refusal.why;
    b.error = nullptr;
  }
  // The five slots added before the refusals are still the only ones. The reference is still good
  // because no function was added since it was taken.
  EXPECT_EQ(closure.slot_count, 5u);
  EXPECT_EQ(closure.parameter_count, 2u);
}

// A block's name is its label, a dot and its id, so blocks with equal labels stay distinct: the
// ten blocks labelled x become x.2 to x.11. A null label becomes "block".
TEST_F(IrBuilderTest, BlocksAreNamedByLabelAndIdAndTheFirstIsTheEntry) {
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "P", nullptr);
  EXPECT_EQ(yl_ir_add_block(&b, f, "for.body"), 0u);
  EXPECT_EQ(yl_ir_add_block(&b, f, nullptr), 1u);
  for (int i = 2; i < 12; ++i) yl_ir_add_block(&b, f, "x");
  uint32_t long_block = yl_ir_add_block(&b, f, std::string(300, 'L').c_str());
  YLIrFunction& proc = function(f);
  EXPECT_EQ(proc.entry_block, 0u);
  EXPECT_STREQ(proc.blocks[0].name, "for.body.0");
  EXPECT_STREQ(proc.blocks[1].name, "block.1");
  EXPECT_STREQ(proc.blocks[11].name, "x.11");
  // An overlong name is shortened in the label and the id is kept whole: 124 letters plus the 3
  // characters of ".12" make 127.
  std::string cut = proc.blocks[long_block].name;
  EXPECT_EQ(cut.size(), 127u);
  EXPECT_EQ(cut, std::string(124, 'L') + ".12");
  EXPECT_EQ(proc.blocks[long_block].id, 12u);
}

// Value ids count through the whole function in creation order, whatever block an instruction goes
// into. The constant in the second block is made first and gets 0, the one in the first block gets
// 1, and print takes no id.
TEST_F(IrBuilderTest, InstructionsGetCanonicalFlagsAndResultsInCreationOrder) {
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "F", nullptr);
  uint32_t first = yl_ir_add_block(&b, f, "a");
  uint32_t second = yl_ir_add_block(&b, f, "b");
  // With a null path the instruction spans still name build.qv, while line and column change.
  yl_ir_builder_at(&b, nullptr, 4, 2);
  uint32_t x = yl_ir_emit_const_integer(&b, f, second, 5);
  EXPECT_TRUE(yl_ir_emit_print(&b, f, second, {x}));
  uint32_t y = yl_ir_emit_const_null(&b, f, first);
  EXPECT_EQ(x, 0u);
  EXPECT_EQ(y, 1u);
  EXPECT_EQ(function(f).register_count, 2u);

  // yl_ir_emit leaves the fields for the caller to fill. Unused id fields hold YL_IR_NONE instead
  // of zero, since zero would name a real slot, block or value.
  YLIrInstruction* bare = yl_ir_emit(&b, f, first, YL_IR_OP_BRANCH);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->flags, 11u);
  EXPECT_EQ(bare->result, YL_IR_NONE);
  EXPECT_EQ(bare->a, YL_IR_NONE);
  EXPECT_EQ(bare->b, YL_IR_NONE);
  EXPECT_EQ(bare->c, YL_IR_NONE);
  EXPECT_EQ(bare->text, nullptr);
  EXPECT_EQ(bare->operand_count, 0u);
  EXPECT_EQ(bare->integer_value, 0);
  EXPECT_FALSE(bare->logical_value);
  EXPECT_STREQ(bare->span.location.path, "build.qv");
  EXPECT_EQ(bare->span.location.line, 4);
  EXPECT_EQ(bare->span.location.column, 2);

  // Index 1, because the constant was emitted into this block first.
  const YLIrInstruction& printed = function(f).blocks[second].instructions[1];
  EXPECT_EQ(printed.flags, 2u);
  ASSERT_EQ(printed.operand_count, 1u);
  EXPECT_EQ(printed.operands[0], x);
}

TEST_F(IrBuilderTest, NothingIsAppendedAfterATerminator) {
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "F", nullptr);
  uint32_t bb = yl_ir_add_block(&b, f, "a");
  EXPECT_FALSE(yl_ir_block_is_terminated(&b, f, bb));
  uint32_t v = yl_ir_emit_const_null(&b, f, bb);
  EXPECT_TRUE(yl_ir_emit_return(&b, f, bb, v));
  EXPECT_TRUE(yl_ir_block_is_terminated(&b, f, bb));
  EXPECT_EQ(yl_ir_emit_const_null(&b, f, bb), YL_IR_NONE);
  EXPECT_STREQ(b.error, "the block already ends with a terminator");
  EXPECT_EQ(function(f).register_count, 1u);  // the refused instruction took no value id
  EXPECT_EQ(function(f).blocks[bb].instruction_count, 2u);
  // Cleared by hand, since otherwise the next check would still read the terminator message.
  b.error = nullptr;

  EXPECT_EQ(yl_ir_emit(&b, f, 7, YL_IR_OP_NOP), nullptr);
  EXPECT_STREQ(b.error, "unknown block id");
  b.error = nullptr;
  // YL_IR_OPCODE_COUNT is one past the last opcode. The block is already terminated, yet the
  // message is about the opcode, so the opcode is checked before the terminator.
  EXPECT_EQ(yl_ir_emit(&b, f, bb, YL_IR_OPCODE_COUNT), nullptr);
  EXPECT_STREQ(b.error, "invalid opcode");
  // The first failure is the one kept.
  EXPECT_FALSE(yl_ir_emit_jump(&b, 9, bb, bb));
  // Function 9 does not exist, so the jump fails as well, but the error was not cleared and the
  // earlier message stays.
  EXPECT_STREQ(b.error, "invalid opcode");
}

// The checks index the instructions in the order they were emitted, so an emitter inserted in the
// middle shifts every index after it.
TEST_F(IrBuilderTest, TypedEmittersFillTheirFields) {
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "F", nullptr);
  uint32_t s = yl_ir_add_slot(&b, f, "s", nullptr, YL_IR_STORAGE_LOCAL);
  uint32_t it = yl_ir_add_iterator(&b, f);
  uint32_t bb = yl_ir_add_block(&b, f, "a");
  uint32_t v = yl_ir_emit_const_string(&b, f, bb, nullptr);
  yl_ir_emit_iter_init(&b, f, bb, it, v, true);
  yl_ir_emit_member_set(&b, f, bb, v, "Name", v);
  yl_ir_emit_call_native(&b, f, bb, "lib", "fn", {v, v});
  yl_ir_emit_iter_next(&b, f, bb, it, s, YL_IR_NONE);
  yl_ir_emit_try_leave(&b, f, bb, bb, 0);
  // Points into the block's instruction array, so it is taken only after the last emit.
  const YLIrInstruction* in = function(f).blocks[bb].instructions;
  EXPECT_STREQ(in[0].text, "");
  EXPECT_EQ(in[1].a, it);
  EXPECT_EQ(in[1].b, v);
  EXPECT_TRUE(in[1].logical_value);
  // For member.set, a is the object, b the new value and text the member name. The same value
  // serves as both here.
  EXPECT_EQ(in[2].a, v);
  EXPECT_EQ(in[2].b, v);
  EXPECT_STREQ(in[2].text, "Name");
  EXPECT_STREQ(in[3].text, "lib");
  EXPECT_STREQ(in[3].text2, "fn");
  EXPECT_EQ(in[3].operand_count, 2u);
  // No second target slot was given, so c stays none.
  EXPECT_EQ(in[4].c, YL_IR_NONE);
  // For try.leave, a is the target block and b the depth.
  EXPECT_EQ(in[5].b, 0u);
}

// Builds a small loop: entry stores 0 in total, loop adds n to it and branches, done returns it.
// The module is verified but not run, so a constant condition is enough to give the loop block
// both of its successors.
TEST_F(IrBuilderTest, BuiltModulesVerify) {
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Sum", "INTEGER");
  uint32_t n = yl_ir_add_parameter(&b, f, "n", "INTEGER");
  uint32_t entry = yl_ir_add_block(&b, f, "entry");
  uint32_t loop = yl_ir_add_block(&b, f, "loop");
  uint32_t done = yl_ir_add_block(&b, f, "done");
  // Slots may still be added after blocks. The order rule concerns only slots among themselves.
  uint32_t total = yl_ir_add_slot(&b, f, "total", "INTEGER", YL_IR_STORAGE_LOCAL);
  // The inner call runs before the outer one, so the constant stands in the block ahead of the
  // store that uses it.
  yl_ir_emit_store_slot(&b, f, entry, total, yl_ir_emit_const_integer(&b, f, entry, 0));
  yl_ir_emit_jump(&b, f, entry, loop);
  // C++ does not fix which of the two loads is emitted first, so their value ids may swap. Each id
  // still arrives in its own operand position.
  uint32_t sum = yl_ir_emit_binary(&b, f, loop, "+", yl_ir_emit_load_slot(&b, f, loop, total),
                                   yl_ir_emit_load_slot(&b, f, loop, n));
  yl_ir_emit_store_slot(&b, f, loop, total, sum);
  yl_ir_emit_branch(&b, f, loop, yl_ir_emit_const_logical(&b, f, loop, false), loop, done);
  yl_ir_emit_return(&b, f, done, yl_ir_emit_load_slot(&b, f, done, total));
  EXPECT_EQ(b.error, nullptr);
  // Ownership passes to the ModulePtr. The builder's module pointer becomes null, which keeps
  // TearDown from freeing the same module again.
  ModulePtr module(yl_ir_builder_finish(&b));
  EXPECT_EQ(b.module, nullptr);
  irtest::Diagnostics diagnostics;
  EXPECT_TRUE(yl_ir_verify(module.get(), &diagnostics.list));
}

}  // namespace
