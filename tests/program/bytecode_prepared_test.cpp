// Prepared tables: resolved call targets, classes and built-in ids, and the name lookups.
#include "program/prepared_module.h"

#include <gtest/gtest.h>

#include "program/ir_builder.h"
#include "program/support/bytecode_fixtures.h"
#include "runtime/builtin_catalog.h"

namespace {

using namespace bctest;

// Builds the sample module straight from IR, without going through an encoded image in the test,
// and gives the tests a search by opcode.
class BytecodePrepared : public ::testing::Test {
 protected:
  void SetUp() override {
    IrPtr ir = make_sample_module();
    std::vector<YLBytecodeImportSpec> imports = sample_imports();
    YLBytecodeWriteOptions options;
    yl_bytecode_write_options_init(&options);
    options.imports = imports.data();
    options.import_count = 1;
    Error error;
    // The IR, the imports and the options are gone when SetUp returns, while the tests go on
    // reading the module, so the module must not depend on them.
    module.reset(yl_bytecode_from_ir(ir.get(), &options, nullptr, &error));
    ASSERT_TRUE(module) << error.text();
  }
  // Returns the first match in block order, or null when the function has no such opcode. The
  // tests use the result directly, so ask only for opcodes the sample contains and for a valid
  // function index.
  const YLBytecodePreparedInstruction* find(uint32_t function, uint32_t opcode) {
    const YLBytecodePreparedFunction* prepared = yl_bytecode_prepared_function(module.get(), function);
    for (uint64_t b = 0; b < prepared->block_count; ++b) {
      for (uint64_t i = 0; i < prepared->blocks[b].instruction_count; ++i) {
        if (prepared->blocks[b].instructions[i].instruction->opcode == opcode)
          return &prepared->blocks[b].instructions[i];
      }
    }
    return nullptr;
  }
  ModulePtr module;
};

// Targets are compared by address: a prepared instruction points into the module's own decoded IR,
// so an equal copy elsewhere would not do.
TEST_F(BytecodePrepared, InstructionsCarryTheirTargets) {
  const YLIrModule* ir = yl_bytecode_ir_module(module.get());
  const YLBytecodePreparedModule* prepared = yl_bytecode_prepared_module(module.get());
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(prepared->function_count, 6u);
  EXPECT_EQ(prepared->callable_count, 2u);  // Main and Helper
  EXPECT_EQ(prepared->class_count, 2u);
  EXPECT_EQ(prepared->method_count, 2u);
  // The total is counted again from the IR, so it holds for whatever the sample contains.
  uint64_t total = 0;
  for (uint64_t f = 0; f < ir->function_count; ++f) {
    for (uint64_t b = 0; b < ir->functions[f].block_count; ++b)
      total += ir->functions[f].blocks[b].instruction_count;
  }
  EXPECT_EQ(prepared->total_instructions, total);

  EXPECT_EQ(find(0, YL_IR_OP_MAKE_CLOSURE)->target_function, &ir->functions[2]);
  EXPECT_EQ(find(0, YL_IR_OP_CALL_ASYNC_DIRECT)->target_function, &ir->functions[1]);
  EXPECT_EQ(find(0, YL_IR_OP_NEW_OBJECT)->target_class, &ir->classes[1]);
  // Adding 0u turns the catalog id into an unsigned value, so both sides of the comparison have
  // the same signedness.
  EXPECT_EQ(find(0, YL_IR_OP_CALL_BUILTIN)->builtin_id, 0u + yl_builtin_id_for_name("LEN"));
  // An instruction that calls nothing keeps a null target and built-in id 0.
  const YLBytecodePreparedInstruction* print = find(0, YL_IR_OP_PRINT);
  EXPECT_EQ(print->target_function, nullptr);
  EXPECT_EQ(print->builtin_id, 0u);
  // There are six functions, so 6 is the first index out of range and gives null.
  EXPECT_EQ(yl_bytecode_prepared_function(module.get(), 6), nullptr);
}

// Covers exact owners, misses and a null module; the walk up to a base class is tested with its
// own small module below.
TEST_F(BytecodePrepared, NameLookupsIgnoreCaseAndWalkBaseClasses) {
  const YLIrModule* ir = yl_bytecode_ir_module(module.get());
  EXPECT_EQ(yl_bytecode_find_function(module.get(), "main"), &ir->functions[0]);
  EXPECT_EQ(yl_bytecode_find_function(module.get(), "Area"), nullptr);  // methods are not callable by name
  EXPECT_EQ(yl_bytecode_find_class(module.get(), "CIRCLE"), &ir->classes[1]);
  // An arbitrary non-null pointer that is never dereferenced. It shows that the lookup itself
  // writes the owner.
  const YLIrClass* owner = reinterpret_cast<const YLIrClass*>(1);
  EXPECT_EQ(yl_bytecode_find_method(module.get(), "Circle", "area", &owner), &ir->functions[4]);
  EXPECT_EQ(owner, &ir->classes[1]);
  // On a miss the owner is cleared, so a caller cannot keep the class found by an earlier lookup.
  EXPECT_EQ(yl_bytecode_find_method(module.get(), "Circle", "Paint", &owner), nullptr);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(yl_bytecode_find_method(nullptr, "Circle", "Area", &owner), nullptr);
}

// B inherits Draw from A, and Loop names itself as its base. The first tests the walk upwards, the
// second that the walk ends.
TEST(BytecodePreparedLookup, InheritedMethodAndCyclicBaseChain) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "chain.qv");
  uint32_t a = yl_ir_add_class(&b, "A", nullptr);
  yl_ir_add_class(&b, "B", "A");
  yl_ir_add_class(&b, "Loop", "Loop");
  uint32_t draw = yl_ir_add_method(&b, a, "Draw", nullptr);
  uint32_t bb = yl_ir_add_block(&b, draw, "entry");
  // The block needs a terminator, so the method simply returns null.
  yl_ir_emit_return(&b, draw, bb, yl_ir_emit_const_null(&b, draw, bb));
  IrPtr ir(yl_ir_builder_finish(&b));
  // The verifier refuses the self-extending class, so load the tables from an unverified image.
  Bytes image = encode_unverified(ir.get());
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  // Only the structural check is switched off; the tables are still prepared during the load.
  options.verify_structure = 0;
  Error error;
  ModulePtr module(yl_bytecode_load_memory(image.data(), image.size(), nullptr, &options, &error));
  ASSERT_TRUE(module) << error.text();
  const YLIrClass* owner = nullptr;
  const YLIrModule* decoded = yl_bytecode_ir_module(module.get());
  EXPECT_EQ(yl_bytecode_find_method(module.get(), "b", "draw", &owner), &decoded->functions[0]);
  // The owner is the class that defines the method, A, and not B, where the search began.
  EXPECT_EQ(owner, &decoded->classes[0]);
  // Loop has no methods and leads back to itself, so a walk without a bound would never return.
  EXPECT_EQ(yl_bytecode_find_method(module.get(), "Loop", "Draw", &owner), nullptr);
  EXPECT_EQ(yl_bytecode_find_function(module.get(), "Draw"), nullptr);
}

// Preparation must do its own range check, because with verification off nothing has tested the
// call target before it is used as an index.
TEST(BytecodePreparedLookup, OutOfRangeTargetsStayEmpty) {
  IrPtr ir = make_tiny_module();
  YLIrInstruction& call = ir->functions[0].blocks[0].instructions[0];
  call.opcode = YL_IR_OP_CALL_DIRECT;
  // The flags are derived from the opcode, so they are replaced together with it.
  call.flags = yl_ir_opcode_flags(YL_IR_OP_CALL_DIRECT);
  call.a = 1;  // equal to the function count
  Bytes image = encode_unverified(ir.get());
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  options.verify_structure = 0;
  Error error;
  ModulePtr module(yl_bytecode_load_memory(image.data(), image.size(), nullptr, &options, &error));
  ASSERT_TRUE(module) << error.text();
  // The tiny module has only function 0, so target 1 is left null and no address past the array is
  // formed.
  EXPECT_EQ(yl_bytecode_prepared_function(module.get(), 0)->blocks[0].instructions[0].target_function,
            nullptr);
  EXPECT_FALSE(yl_bytecode_prepare_module(nullptr, &error));
  EXPECT_EQ(error.status, 10u);
  EXPECT_STREQ(error.code, "YLB5301");
  EXPECT_EQ(error.text(), "a decoded bytecode module is required");
}

}  // namespace
