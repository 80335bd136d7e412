// VM call frames: preparation checks and their errors, slot binding by storage class, the register
// protocol with verified use counts and the release sweep, operand collection, the frame arena, and
// the call stack that run-time errors carry.
#include "vm/frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "program/ir_builder.h"
#include "vm/support/vm_test_support.h"
#include "vm/try_handlers.h"

namespace {

using namespace qarvi::vm;

using vm_test::Engine;
using vm_test::error_code;
using vm_test::error_message;
using vm_test::Held;
using vm_test::Module;
using vm_test::text_of;

const YLSourceLocation kSite{"caller.q", 0, 3, 4};

// The fixture keeps one error slot, error_, which the helper and the direct calls of the frame
// functions share. The helper empties it before each preparation. A test that calls a frame
// function directly releases the old error itself before it provokes the next one.
class FrameTest : public vm_test::VmTest {
 protected:
  // Prepares a frame of `function` on `engine`; the error (or NULL) goes to error_.
  bool prepare(Engine& engine, YLVmFrame* frame, const YLIrFunction* function,
               std::vector<YLValue> arguments = {}, const YLValue* receiver = nullptr,
               const YLValue* code_block = nullptr) {
    // The error of the previous call goes first, so one test can check several failed preparations
    // in a row without keeping the earlier error values alive.
    yl_value_release(&error_);
    const bool ok = frame_prepare(&engine.core, frame, function, receiver, arguments.data(), arguments.size(),
                                  code_block, kSite, &error_);
    // The helper owns the argument values and releases them on success and on failure alike, so
    // callers can pass temporaries. The frame needs its own hold on what it binds, because tests
    // read string slots after this point. The receiver and the code block stay with the caller.
    for (YLValue& argument : arguments) yl_value_release(&argument);
    return ok;
  }
  void TearDown() override {
    yl_value_release(&error_);
    vm_test::VmTest::TearDown();
  }
  YLValue error_ = yl_value_null();
};

// ---- Preparation checks --------------------------------------------------------------------------

TEST_F(FrameTest, AFunctionWithoutSlotsRegistersOrIteratorsGetsNoArrays) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "f.q");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "Nothing", "ANY");
  // The block with its unreachable instruction just gives the function an entry block. This test
  // prepares the frame and never runs it.
  yl_ir_emit_unreachable(&b, f, yl_ir_add_block(&b, f, "entry"));
  Module module(&b);
  Engine engine(module);
  YLVmFrame frame;
  ASSERT_TRUE(prepare(engine, &frame, module.function(f)));
  EXPECT_EQ(frame.storage, nullptr);
  EXPECT_EQ(frame.registers, nullptr);
  EXPECT_EQ(frame.slot_cells, nullptr);
  EXPECT_EQ(frame.iterators, nullptr);
  EXPECT_EQ(frame.current_block, module.function(f)->entry_block);
  EXPECT_EQ(frame.pending_target, YL_IR_NONE);
  EXPECT_STREQ(frame.link.routine_name, "Nothing");
  EXPECT_EQ(frame.link.call_site.line, 3);
  // With no registers, even index 0 is out of range and there is no array behind it. The range has
  // to be tested before the array is touched, and the caller gets the ordinary undefined-value
  // error.
  EXPECT_EQ(register_get(&engine.core, &frame, 0, &error_, kSite), nullptr);
  EXPECT_EQ(error_message(error_), "IR read undefined value %0");
  frame_free(&frame);
  EXPECT_EQ(frame.function, nullptr) << "a freed frame is zeroed";
  // Freeing a null frame has to be accepted and do nothing.
  frame_free(nullptr);
}

TEST_F(FrameTest, ArgumentCountsMustMatchTheParameters) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "f.q");
  const uint32_t one = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "One", "ANY");
  yl_ir_add_parameter(&b, one, "x", "ANY");
  yl_ir_emit_unreachable(&b, one, yl_ir_add_block(&b, one, "entry"));
  const uint32_t two = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Two", "ANY");
  yl_ir_add_parameter(&b, two, "a", "ANY");
  yl_ir_add_parameter(&b, two, "b", "ANY");
  yl_ir_emit_unreachable(&b, two, yl_ir_add_block(&b, two, "entry"));
  const uint32_t closure = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_CLOSURE, "Block", "ANY");
  yl_ir_emit_unreachable(&b, closure, yl_ir_add_block(&b, closure, "entry"));
  Module module(&b);
  Engine engine(module);
  YLVmFrame frame;

  // The count is compared before anything is bound: one parameter against two arguments fails even
  // though each value would fit ANY. The message uses the singular for an expected count of 1 and
  // the plural for 2 and 0.
  EXPECT_FALSE(prepare(engine, &frame, module.function(one), {yl_value_integer(1), yl_value_integer(2)}));
  EXPECT_EQ(error_code(error_), "YLR3002");
  EXPECT_EQ(error_message(error_), "routine 'One' expects 1 argument but received 2");
  EXPECT_EQ(yl_value_as_error(&error_)->location.line, 3) << "located at the call site";
  // The test gives the frame no initial value, so the null function is expected from frame_prepare
  // itself. Callers can rely on it after a failure and need not free the frame.
  EXPECT_EQ(frame.function, nullptr) << "a failed preparation leaves nothing behind";

  EXPECT_FALSE(prepare(engine, &frame, module.function(two)));
  EXPECT_EQ(error_message(error_), "routine 'Two' expects 2 arguments but received 0");

  // The block carries this module's id, the closure's own index and no captures, which agrees with
  // the function. That leaves the argument count, 1 against 0, as the one mismatch, reported with
  // "code block" in place of "routine".
  Held block(yl_value_codeblock_vm(yl_bytecode_module_id_high64(module.get()),
                                   yl_bytecode_module_id_low64(module.get()), static_cast<int32_t>(closure),
                                   nullptr, nullptr, 0));
  EXPECT_FALSE(prepare(engine, &frame, module.function(closure), {yl_value_null()}, nullptr, block.ptr()));
  EXPECT_EQ(error_message(error_), "code block 'Block' expects 0 arguments but received 1");

  yl_value_release(&error_);

  // This goes past the helper because it needs a null array together with a count of 1, a pair
  // that a vector holding one argument cannot supply. The error has its own code, since the caller
  // broke the calling convention and the count itself matches the parameter.
  EXPECT_FALSE(frame_prepare(&engine.core, &frame, module.function(one), nullptr, nullptr, 1, nullptr, kSite,
                             &error_));
  EXPECT_EQ(error_code(error_), "YLR3023");
  EXPECT_EQ(error_message(error_), "function 'One' received an argument count without an argument array");

  yl_value_release(&error_);
  EXPECT_FALSE(frame_prepare(&engine.core, &frame, nullptr, nullptr, nullptr, 0, nullptr, kSite, &error_));
  EXPECT_EQ(error_message(error_), "YVM call frame has no function metadata");
}

TEST_F(FrameTest, MethodsNeedAnObjectReceiverAndClosuresTheirOwnModule) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "f.q");
  const uint32_t klass = yl_ir_add_class(&b, "Point", "");
  const uint32_t method = yl_ir_add_method(&b, klass, "Show", "ANY");
  const uint32_t self = yl_ir_add_receiver(&b, method, "self", "Point");
  yl_ir_emit_unreachable(&b, method, yl_ir_add_block(&b, method, "entry"));
  const uint32_t closure = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_CLOSURE, "Adder", "ANY");
  yl_ir_add_capture(&b, closure, "total", "ANY");
  yl_ir_emit_unreachable(&b, closure, yl_ir_add_block(&b, closure, "entry"));
  Module module(&b);
  Engine engine(module);
  YLVmFrame frame;

  Held text(yl_value_string("not an object"));
  // A string receiver and a missing receiver lead to the same error code, so the kind of the value
  // and its presence fall under one check.
  EXPECT_FALSE(prepare(engine, &frame, module.function(method), {}, text.ptr()));
  EXPECT_EQ(error_code(error_), "YLR3014");
  EXPECT_EQ(error_message(error_), "method 'Point.Show' requires an OBJECT receiver");
  EXPECT_FALSE(prepare(engine, &frame, module.function(method)));
  EXPECT_EQ(error_code(error_), "YLR3014");

  Held object(yl_value_object(nullptr));
  ASSERT_TRUE(prepare(engine, &frame, module.function(method), {}, object.ptr()));
  // Comparing the body pointers shows that the slot refers to the same object and not to a copy,
  // so changes made through the receiver reach the caller's object.
  EXPECT_EQ(frame.slot_cells[self]->value.as.body, object.get().as.body)
      << "the receiver slot holds the object";
  frame_free(&frame);

  // The test keeps its own reference to this cell, which lets it compare the pointer with the slot
  // later and makes it responsible for the release at the end.
  YLRuntimeCell* shared = yl_runtime_cell_new(YL_TYPE_ANY, yl_value_integer(10));
  const YLCodeblockCapture capture{"total", shared};
  const uint64_t high = yl_bytecode_module_id_high64(module.get());
  const uint64_t low = yl_bytecode_module_id_low64(module.get());
  // Flipping the lowest bit of the upper id half makes the module id differ while the function
  // index and the capture stay right. The refusal therefore comes from the id alone. The next two
  // cases keep the id but leave out the captures, and then the block itself, and get the same
  // code.
  Held foreign(yl_value_codeblock_vm(high ^ 1, low, static_cast<int32_t>(closure), nullptr, &capture, 1));
  EXPECT_FALSE(prepare(engine, &frame, module.function(closure), {}, nullptr, foreign.ptr()));
  EXPECT_EQ(error_code(error_), "YLR3015");
  EXPECT_EQ(error_message(error_), "closure 'Adder' has incompatible capture metadata");
  Held no_captures(yl_value_codeblock_vm(high, low, static_cast<int32_t>(closure), nullptr, nullptr, 0));
  EXPECT_FALSE(prepare(engine, &frame, module.function(closure), {}, nullptr, no_captures.ptr()));
  EXPECT_EQ(error_code(error_), "YLR3015");
  EXPECT_FALSE(prepare(engine, &frame, module.function(closure)));
  EXPECT_EQ(error_code(error_), "YLR3015");

  Held own(yl_value_codeblock_vm(high, low, static_cast<int32_t>(closure), nullptr, &capture, 1));
  ASSERT_TRUE(prepare(engine, &frame, module.function(closure), {}, nullptr, own.ptr()));
  // The slot must be the very same cell, since a copy of the value 10 would hide later assignments
  // from the scope that defined the closure.
  EXPECT_EQ(frame.slot_cells[0], shared) << "captures share the defining scope's cell";
  frame_free(&frame);
  // This gives up the test's own reference. The blocks built from the capture are still in scope
  // here and go away afterwards, so they cannot depend on this reference.
  yl_runtime_cell_release(shared);
}

TEST_F(FrameTest, ParametersAreCheckedAgainstTheirDeclaredTypeAtTheirDeclaration) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "f.q");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Square", "INTEGER");
  yl_ir_add_parameter(&b, f, "label", "STRING");
  // The builder position applies to what is added afterwards, so "n" is declared at 7:15 while
  // "label" keeps the earlier position. The error below has to name 7:15 and not the caller's 3:4.
  yl_ir_builder_at(&b, nullptr, 7, 15);
  yl_ir_add_parameter(&b, f, "n", "INTEGER");
  yl_ir_add_slot(&b, f, "kept", "ANY", YL_IR_STORAGE_STATIC);
  yl_ir_emit_unreachable(&b, f, yl_ir_add_block(&b, f, "entry"));
  Module module(&b);
  // Frames get their memory in one of two ways, depending on whether the engine has an arena.
  // Binding and checking must give the same results in both, so the whole sequence runs once for
  // each.
  for (bool with_arena : {true, false}) {
    Engine engine(module, with_arena);
    YLVmFrame frame;
    // The string "4" is refused and not converted to the number 4. The first argument already fits
    // STRING, so the failure comes partway through the parameters, and the same frame variable
    // must still be usable for the next preparation.
    EXPECT_FALSE(prepare(engine, &frame, module.function(f), {yl_value_string("x"), yl_value_string("4")}));
    EXPECT_EQ(error_code(error_), "YLR3004");
    EXPECT_EQ(error_message(error_), "cannot assign STRING to INTEGER variable 'n'");
    EXPECT_EQ(yl_value_as_error(&error_)->location.line, 7);
    EXPECT_EQ(yl_value_as_error(&error_)->location.column, 15);

    ASSERT_TRUE(prepare(engine, &frame, module.function(f), {yl_value_string("x"), yl_value_integer(4)}));
    EXPECT_EQ(text_of(frame.slot_cells[0]->value), "x");
    EXPECT_EQ(frame.slot_cells[1]->value.as.integer, 4);
    // Slots follow the order of declaration: 0 is "label", 1 is "n" and 2 is the STATIC slot. The
    // cell carries the declared type as well as the value.
    EXPECT_EQ(frame.slot_cells[1]->declared_type, YL_TYPE_INTEGER);
    frame_free(&frame);
  }
}

// Later calls of a routine skip the checks its earlier calls passed; an argument that does not fit as
// it is still gets the full check, and every call starts with fresh cells.
TEST_F(FrameTest, RepeatedCallsKeepEveryArgumentCheckAndStartFromFreshCells) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "f.q");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Scale", "ANY");
  yl_ir_add_parameter(&b, f, "label", "ANY");
  yl_ir_builder_at(&b, nullptr, 9, 2);
  yl_ir_add_parameter(&b, f, "n", "INTEGER");
  const uint32_t local = yl_ir_add_slot(&b, f, "scratch", "ANY", YL_IR_STORAGE_LOCAL);
  yl_ir_emit_unreachable(&b, f, yl_ir_add_block(&b, f, "entry"));
  Module module(&b);
  for (bool with_arena : {true, false}) {
    Engine engine(module, with_arena);
    // All rounds use one engine, so the second and third can profit from what the first
    // established. The changing integer shows that each call binds its own argument and not one
    // remembered from an earlier round.
    for (int round = 0; round < 3; ++round) {
      YLVmFrame frame;
      ASSERT_TRUE(
          prepare(engine, &frame, module.function(f), {yl_value_string("kept"), yl_value_integer(round)}));
      EXPECT_EQ(text_of(frame.slot_cells[0]->value), "kept");
      EXPECT_EQ(frame.slot_cells[1]->value.as.integer, round);
      EXPECT_EQ(frame.slot_cells[1]->declared_type, YL_TYPE_INTEGER);
      // The previous round left a string in this slot. Finding null again in rounds 1 and 2 proves
      // that a reused cell is reset before the routine sees it.
      EXPECT_EQ(frame.slot_cells[local]->value.kind, YL_VALUE_NULL) << "round " << round;
      // The cell held null, so the direct write loses nothing. From here the cell owns the string,
      // and freeing the frame has to release it.
      frame.slot_cells[local]->value = yl_value_string("left by this call");
      frame_free(&frame);
    }
    YLVmFrame frame;
    EXPECT_FALSE(prepare(engine, &frame, module.function(f), {yl_value_null(), yl_value_string("4")}));
    EXPECT_EQ(error_message(error_), "cannot assign STRING to INTEGER variable 'n'");
    EXPECT_EQ(yl_value_as_error(&error_)->location.line, 9);
    EXPECT_EQ(frame.function, nullptr);
    EXPECT_FALSE(prepare(engine, &frame, module.function(f), {yl_value_null()}));
    EXPECT_EQ(error_message(error_), "routine 'Scale' expects 2 arguments but received 1");
  }
}

TEST_F(FrameTest, StaticCellsBelongToTheRoutineAndPublicCellsToTheModule) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "f.q");
  const uint32_t first = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "First", "ANY");
  yl_ir_add_slot(&b, first, "count", "INTEGER", YL_IR_STORAGE_STATIC);
  yl_ir_add_slot(&b, first, "total", "ANY", YL_IR_STORAGE_PUBLIC);
  yl_ir_emit_unreachable(&b, first, yl_ir_add_block(&b, first, "entry"));
  const uint32_t second = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "Second", "ANY");
  // The names differ from those in First only in case. For the STATIC slot that must not lead to
  // sharing, because the routine is part of the key. For the PUBLIC slot it must lead to sharing,
  // because names match without regard to case.
  yl_ir_add_slot(&b, second, "COUNT", "INTEGER", YL_IR_STORAGE_STATIC);
  yl_ir_add_slot(&b, second, "Total", "ANY", YL_IR_STORAGE_PUBLIC);
  yl_ir_emit_unreachable(&b, second, yl_ir_add_block(&b, second, "entry"));
  Module module(&b);
  Engine engine(module);
  // The entry is added before any frame exists and with a null owner, which marks it as belonging
  // to no routine. Preparing the frames then has to find this cell and not create a second one
  // under another spelling.
  YLRuntimeCell* module_total =
      persistent_get_or_add(&engine.public_cells, nullptr, "TOTAL", YL_TYPE_ANY)->cell;

  YLVmFrame a, again, other;
  ASSERT_TRUE(prepare(engine, &a, module.function(first)));
  // The value is written straight into the shared cell. Freeing the frame may drop the frame's
  // link to it but not the cell, otherwise the next call would not read 41.
  a.slot_cells[0]->value = yl_value_integer(41);
  frame_free(&a);
  ASSERT_TRUE(prepare(engine, &again, module.function(first)));
  EXPECT_EQ(again.slot_cells[0]->value.as.integer, 41) << "a later call sees what the first call left";
  EXPECT_EQ(again.slot_cells[0]->declared_type, YL_TYPE_INTEGER);
  // Preparation takes the parent from current_frame, so the test sets the calling frame by hand.
  // It is cleared again before "again" is freed, so that the engine never points at a freed frame.
  engine.core.current_frame = &again;
  ASSERT_TRUE(prepare(engine, &other, module.function(second)));
  EXPECT_NE(other.slot_cells[0], again.slot_cells[0]) << "each routine has its own STATIC count";
  EXPECT_EQ(other.slot_cells[1], again.slot_cells[1]) << "one PUBLIC total for the module";
  EXPECT_EQ(other.slot_cells[1], module_total);
  EXPECT_EQ(other.parent, &again);
  EXPECT_EQ(other.link.parent, &again.link);
  frame_free(&other);
  engine.core.current_frame = nullptr;
  frame_free(&again);
  // Three preparations leave two STATIC entries, one for each routine: the second call of First
  // found its entry and added none. Entry 0 is First's because it was created first.
  EXPECT_EQ(engine.static_cells.count, 2u);
  EXPECT_STREQ(engine.static_cells.entries[0].owner, "First");
}

TEST_F(FrameTest, MissingCellTablesAreReported) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "f.q");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "P", "ANY");
  yl_ir_add_slot(&b, f, "s", "ANY", YL_IR_STORAGE_STATIC);
  yl_ir_emit_unreachable(&b, f, yl_ir_add_block(&b, f, "entry"));
  Module module(&b);
  Engine engine(module);
  // This clears the pointer in the core; the table itself remains a member of the engine.
  // Preparing a STATIC slot must report the missing table and not follow the null pointer.
  engine.core.static_cells = nullptr;
  YLVmFrame frame;
  EXPECT_FALSE(prepare(engine, &frame, module.function(f)));
  EXPECT_EQ(error_message(error_), "function 'P' has no STATIC cell table");
}

// ---- Registers ------------------------------------------------------------------------------------

// r0 = 5; r1 = r0 + r0; r2 = "unused"; r3..r5 constants; print r1, r5; return r0 (reads: r0 x3, r1, r5).
class RegisterTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    YLIrBuilder b;
    yl_ir_builder_init(&b, "r.q");
    const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Regs", "ANY");
    const uint32_t bb = yl_ir_add_block(&b, f, "entry");
    const uint32_t five = yl_ir_emit_const_integer(&b, f, bb, 5);
    const uint32_t sum = yl_ir_emit_binary(&b, f, bb, "+", five, five);
    yl_ir_emit_const_string(&b, f, bb, "unused");
    yl_ir_emit_const_null(&b, f, bb);
    yl_ir_emit_const_null(&b, f, bb);
    const uint32_t last = yl_ir_emit_const_string(&b, f, bb, "last");
    // This is instruction 6 of the block, after the six that define r0 to r5. Print and return
    // define no register, so the count stays at 6.
    yl_ir_emit_print(&b, f, bb, {sum, last});
    yl_ir_emit_return(&b, f, bb, five);
    module_ = std::make_unique<Module>(&b);
    engine_ = std::make_unique<Engine>(*module_);
    // The frame is prepared but its code is never run. The register tests play the instructions'
    // part by hand, and so decide when a value is set, read or swept.
    ASSERT_TRUE(prepare(*engine_, &frame_, module_->function(f)));
  }
  // The frame goes first, while the engine it was prepared on still exists, then the engine, then
  // the module that engine was built from. Reversing this would free a frame whose owner is gone.
  void TearDown() override {
    frame_free(&frame_);
    engine_.reset();
    module_.reset();
    FrameTest::TearDown();
  }
  YLVmEngineCore* core() { return &engine_->core; }

  std::unique_ptr<Module> module_;
  std::unique_ptr<Engine> engine_;
  YLVmFrame frame_{};
};

TEST_F(RegisterTest, UseCountsAreVerifiedFromTheCode) {
  ASSERT_EQ(module_->function(0)->register_count, 6u);
  // An instruction that reads a register twice counts twice: r0 gets 2 from the addition and 1
  // from the return, which makes 3. Registers 2, 3 and 4 are defined but not read, so they stay at
  // 0.
  const uint64_t expected[] = {3, 1, 0, 0, 0, 1};
  for (uint32_t r = 0; r < 6; ++r) EXPECT_EQ(frame_.verified_uses[r], expected[r]) << r;
}

TEST_F(RegisterTest, AValueNoCodeReadsIsReleasedAtOnce) {
  // The count is taken before the string is created. Equal counts afterwards mean that the string
  // was freed inside register_set and not left for the sweep. The register still counts as
  // defined.
  const uint64_t before = live_values();
  ASSERT_TRUE(register_set(core(), &frame_, 2, yl_value_string("never read"), &error_, kSite));
  EXPECT_EQ(live_values(), before);
  EXPECT_EQ(frame_.registers[2].kind, YL_VALUE_NULL);
  EXPECT_EQ(frame_.defined[2], 1);
}

TEST_F(RegisterTest, ReadsSpendVerifiedUsesAndTheSweepReleasesAfterTheLastOne) {
  ASSERT_TRUE(register_set(core(), &frame_, 5, yl_value_string("last"), &error_, kSite));
  const YLValue* value = register_get(core(), &frame_, 5, &error_, kSite);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(text_of(*value), "last") << "still valid for the instruction that read it";
  // r5 has a single verified use, so this read spends it. The value is only marked for release,
  // because the instruction that read it still works with the pointer. The sweep after the
  // instruction does the actual release.
  EXPECT_EQ(frame_.release_pending[5], 1);
  frame_release_sweep(&frame_);
  EXPECT_EQ(frame_.registers[5].kind, YL_VALUE_NULL);
  EXPECT_EQ(frame_.defined[5], 1) << "the register stays defined";
  // The register is defined but its one use is spent, which is a different error from reading r3,
  // which was never set. The distinction separates a wrong use count from a missing definition.
  EXPECT_EQ(register_get(core(), &frame_, 5, &error_, kSite), nullptr);
  EXPECT_EQ(error_code(error_), "YLR3017");
  EXPECT_EQ(error_message(error_), "IR value %5 was consumed more times than its verified static uses");

  yl_value_release(&error_);
  EXPECT_EQ(register_get(core(), &frame_, 3, &error_, kSite), nullptr);
  EXPECT_EQ(error_message(error_), "IR read undefined value %3");
  yl_value_release(&error_);
  // The string is passed as a temporary and the test keeps no handle to it, so register_set has to
  // take ownership even when it fails.
  EXPECT_FALSE(register_set(core(), &frame_, 99, yl_value_string("dropped"), &error_, kSite));
  EXPECT_EQ(error_message(error_), "IR attempted to define invalid value %99");
  yl_value_release(&error_);
  // YL_IR_NONE gets no special treatment here: it is the largest 32-bit value, so it fails the
  // range check like 99 and is printed as an unsigned number.
  EXPECT_FALSE(register_set(core(), &frame_, YL_IR_NONE, yl_value_string("dropped"), &error_, kSite));
  EXPECT_EQ(error_message(error_), "IR attempted to define invalid value %4294967295");
}

TEST_F(RegisterTest, RedefiningResetsTheRemainingUses) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(register_set(core(), &frame_, 0, yl_value_integer(round), &error_, kSite));
    // Three reads use up the whole count of r0. The next round works only because setting the
    // register puts the count back to 3; without that its first read would fail as consumed too
    // often.
    for (int read = 0; read < 3; ++read) ASSERT_NE(register_get(core(), &frame_, 0, &error_, kSite), nullptr);
    EXPECT_EQ(frame_.release_pending[0], 1);
  }
  // Redefined before the sweep: the new value must survive it.
  ASSERT_TRUE(register_set(core(), &frame_, 0, yl_value_string("fresh"), &error_, kSite));
  // The third read of the last round left a pending release on r0. Setting the register must
  // cancel it, or this sweep would discard the new string before its first read.
  frame_release_sweep(&frame_);
  EXPECT_EQ(text_of(frame_.registers[0]), "fresh");
  EXPECT_EQ(frame_.remaining_uses[0], 3u);
}

TEST_F(RegisterTest, OperandCollectionCopiesOrReleasesWhatItTook) {
  const YLIrInstruction* print = &module_->function(0)->blocks[0].instructions[6];
  ASSERT_EQ(print->opcode, YL_IR_OP_PRINT);
  ASSERT_TRUE(register_set(core(), &frame_, 1, yl_value_string("sum"), &error_, kSite));
  YLValue* values = nullptr;
  // Operands are collected in order: r1 is copied and its only use is spent, then r5 fails. The
  // copy already made must be released, and the caller gets a null array with nothing to clean up.
  EXPECT_FALSE(collect_operand_values(core(), &frame_, print, &values, &error_)) << "r5 is undefined";
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(error_message(error_), "IR read undefined value %5");
  // No call site is passed to the collection, so the error takes its position from the instruction
  // whose operands were being read.
  EXPECT_EQ(yl_value_as_error(&error_)->location.line, print->span.location.line);

  // r1 is set again because the failed attempt spent its single use. Without this the second
  // attempt would stop at r1 and never get to r5.
  ASSERT_TRUE(register_set(core(), &frame_, 1, yl_value_string("sum"), &error_, kSite));
  ASSERT_TRUE(register_set(core(), &frame_, 5, yl_value_string("last"), &error_, kSite));
  ASSERT_TRUE(collect_operand_values(core(), &frame_, print, &values, &error_));
  frame_release_sweep(&frame_);
  EXPECT_EQ(text_of(values[0]), "sum") << "the copies outlive the registers' release";
  EXPECT_EQ(text_of(values[1]), "last");
  yl_value_release(&values[0]);
  yl_value_release(&values[1]);
  // On success the caller owns both the copied values and the array. Each value is released before
  // the array is given back with free.
  free(values);
}

TEST_F(RegisterTest, AnInvalidResultRegisterIsRoutedToTheHandlers) {
  YLIrInstruction bogus = module_->function(0)->blocks[0].instructions[0];
  // The function has 6 registers, so 40 is out of range. The change is made to a copy, which
  // leaves the module's own instruction as it was.
  bogus.result = 40;
  YLVmCompletion completion{};
  // The routine has no handler to take the error, so the call returns false and the error leaves
  // through the completion. The caller owns it there and must release it.
  EXPECT_FALSE(set_instruction_result(core(), &frame_, &bogus, yl_value_string("x"), &completion));
  EXPECT_EQ(completion.status, YL_VM_COMPLETION_ERROR);
  EXPECT_EQ(error_message(completion.value), "IR attempted to define invalid value %40");
  yl_value_release(&completion.value);

  // The false argument marks the instruction as having no result, so the invalid register 40 is
  // never looked at. The call succeeds and releases the string it was given.
  EXPECT_TRUE(accept_operation_result(core(), &frame_, &bogus, false, &completion,
                                      yl_vm_completion_normal(yl_value_string("dropped"))))
      << "an instruction without result releases the value";
}

// ---- Whole calls ----------------------------------------------------------------------------------

TEST_F(FrameTest, RunTimeErrorsListEveryActiveRoutineInnermostFirst) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "calls.q");
  const uint32_t inner = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Inner", "ANY");
  const uint32_t middle = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Middle", "ANY");
  const uint32_t outer = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb_inner = yl_ir_add_block(&b, inner, "entry");
  const uint32_t one = yl_ir_emit_const_integer(&b, inner, bb_inner, 1);
  const uint32_t zero = yl_ir_emit_const_integer(&b, inner, bb_inner, 0);
  // The two constants are emitted before the position changes, so 30:12 belongs to the modulo and
  // the return. Each routine gets its own line to make the entries of the call stack
  // distinguishable.
  yl_ir_builder_at(&b, nullptr, 30, 12);
  yl_ir_emit_return(&b, inner, bb_inner, yl_ir_emit_binary(&b, inner, bb_inner, "%", one, zero));
  const uint32_t bb_middle = yl_ir_add_block(&b, middle, "entry");
  yl_ir_builder_at(&b, nullptr, 20, 5);
  yl_ir_emit_return(&b, middle, bb_middle, yl_ir_emit_call_direct(&b, middle, bb_middle, inner, {}));
  const uint32_t bb_outer = yl_ir_add_block(&b, outer, "entry");
  yl_ir_builder_at(&b, nullptr, 10, 3);
  yl_ir_emit_return(&b, outer, bb_outer, yl_ir_emit_call_direct(&b, outer, bb_outer, middle, {}));
  Module module(&b);
  Engine engine(module);

  YLVmCompletion completion = engine.call(module.function(outer));
  ASSERT_EQ(completion.status, YL_VM_COMPLETION_ERROR);
  EXPECT_EQ(error_code(completion.value), "YLR3005");
  EXPECT_EQ(error_message(completion.value), "modulo by zero");
  const YLRuntimeError* error = yl_value_as_error(&completion.value);
  ASSERT_EQ(error->frame_count, 3u);
  // Each entry gives the line its routine had reached: 30 is the failing modulo in Inner, 20 is
  // the call of Inner in Middle, and 10 is the call of Middle in Main.
  const std::pair<const char*, int> expected[] = {{"Inner", 30}, {"Middle", 20}, {"Main", 10}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_STREQ(error->frames[i].routine_name, expected[i].first);
    EXPECT_EQ(error->frames[i].line, expected[i].second) << i;
    EXPECT_STREQ(error->frames[i].path, "calls.q");
  }
  // The error passed through three frames, and each one must have been taken off, leaving the
  // engine ready for another call.
  EXPECT_EQ(engine.core.current_frame, nullptr);
  yl_value_release(&completion.value);
}

TEST_F(FrameTest, DeepRecursionReusesTheArenaAndLargeFramesGetTheirOwnChunk) {
  // Count(n): IF n > 0 THEN RETURN Count(n - 1) + 1 ELSE RETURN 0; plus a routine with 6000 registers.
  YLIrBuilder b;
  yl_ir_builder_init(&b, "deep.q");
  const uint32_t count = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Count", "INTEGER");
  const uint32_t n = yl_ir_add_parameter(&b, count, "n", "INTEGER");
  const uint32_t entry = yl_ir_add_block(&b, count, "entry");
  const uint32_t recurse = yl_ir_add_block(&b, count, "recurse");
  const uint32_t stop = yl_ir_add_block(&b, count, "stop");
  const uint32_t zero = yl_ir_emit_const_integer(&b, count, entry, 0);
  const uint32_t positive =
      yl_ir_emit_binary(&b, count, entry, ">", yl_ir_emit_load_slot(&b, count, entry, n), zero);
  yl_ir_emit_branch(&b, count, entry, positive, recurse, stop);
  const uint32_t one = yl_ir_emit_const_integer(&b, count, recurse, 1);
  const uint32_t less =
      yl_ir_emit_binary(&b, count, recurse, "-", yl_ir_emit_load_slot(&b, count, recurse, n), one);
  const uint32_t inner = yl_ir_emit_call_direct(&b, count, recurse, count, {less});
  yl_ir_emit_return(&b, count, recurse, yl_ir_emit_binary(&b, count, recurse, "+", inner, one));
  yl_ir_emit_return(&b, count, stop, yl_ir_emit_const_integer(&b, count, stop, 0));
  const uint32_t wide = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Wide", "ANY");
  const uint32_t wide_bb = yl_ir_add_block(&b, wide, "entry");
  uint32_t last = YL_IR_NONE;
  // Each constant gets its own register, and only the last one is read, by the return. The other
  // 5999 values have no use, so they are released as soon as they are set.
  for (int i = 0; i < 6000; ++i) last = yl_ir_emit_const_integer(&b, wide, wide_bb, i);
  yl_ir_emit_return(&b, wide, wide_bb, last);
  Module module(&b);

  for (bool with_arena : {true, false}) {
    Engine engine(module, with_arena);
    // Depth 300 needs 301 frames at once, counting the call with 0. The second run with depth 5
    // uses the same engine, so it works with the memory the deep run left behind. The result
    // equals the depth because each level adds 1.
    for (int64_t depth : {300, 5}) {
      std::vector<YLValue> arguments{yl_value_integer(depth)};
      YLVmCompletion completion = engine.call(module.function(count), arguments);
      ASSERT_EQ(completion.status, YL_VM_COMPLETION_NORMAL) << error_message(completion.value);
      EXPECT_EQ(completion.value.as.integer, depth);
    }
    YLVmCompletion completion = engine.call(module.function(wide));
    ASSERT_EQ(completion.status, YL_VM_COMPLETION_NORMAL);
    EXPECT_EQ(completion.value.as.integer, 5999);
  }
}

TEST_F(FrameTest, ArenaFramesMayBeFreedOutOfOrder) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "f.q");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "F", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_string(&b, f, bb, "v"));
  Module module(&b);
  Engine engine(module);
  YLVmFrame first, second, third;
  ASSERT_TRUE(prepare(engine, &first, module.function(f)));
  ASSERT_TRUE(prepare(engine, &second, module.function(f)));
  ASSERT_TRUE(register_set(&engine.core, &second, 0, yl_value_string("kept"), &error_, kSite));
  // The oldest frame goes while the second is still in use. If the arena simply moved its top back
  // to the start of the first frame, the third would be placed over the second and overwrite its
  // register.
  frame_free(&first);
  ASSERT_TRUE(prepare(engine, &third, module.function(f)));
  EXPECT_EQ(text_of(second.registers[0]), "kept") << "a later frame never overlaps a live one";
  EXPECT_NE(third.storage, second.storage);
  frame_free(&second);
  frame_free(&third);
}

TEST(SourceLocationTest, SpansBecomeLocations) {
  YLSourceSpan span{{nullptr, 17, 0, 0}, 3};
  // A missing path becomes "<source>", and line and column 0 become 1 because positions count from
  // 1. The offset of 17 is passed on unchanged. A null span gets the same placeholder path.
  YLSourceLocation location = source_loc_from_span(&span);
  EXPECT_STREQ(location.path, "<source>");
  EXPECT_EQ(location.offset, 17u);
  EXPECT_EQ(location.line, 1);
  EXPECT_EQ(location.column, 1);
  span.location = {"a.q", 2, 5, 6};
  location = source_loc_from_span(&span);
  EXPECT_STREQ(location.path, "a.q");
  EXPECT_EQ(location.line, 5);
  EXPECT_EQ(location.column, 6);
  EXPECT_STREQ(source_loc_from_span(nullptr).path, "<source>");
}

}  // namespace
