// TRY handlers and unwinding: CATCH and FINALLY routing of thrown values, returns and jumps through
// pending FINALLY blocks, replaced pending actions, and the structural errors of the control data.
#include "vm/try_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "program/ir_builder.h"
#include "vm/support/vm_test_support.h"

namespace {

using namespace qarvi::vm;

using vm_test::Engine;
using vm_test::error_code;
using vm_test::error_message;
using vm_test::Held;
using vm_test::Module;
using vm_test::text_of;

// Two fixtures check exception routing from two sides. TryHandlerTest builds a routine as IR,
// loads it through Module and runs it with Engine::call, so the trace gives the order in which
// blocks ran and the completion gives what left the frame. HandlerFrameTest skips the dispatch
// loop and calls the handler routines directly on one prepared frame, which lets it look at the
// handler stack and the pending state between steps. In both, a value that arrives in a completion
// belongs to the test and has to be released there, because the runtime fixture expects every
// value body to be gone at the end.
constexpr uint32_t kNone = YL_IR_NONE;

// Builds one routine "Main" block by block.
struct Routine {
  // Module's constructor finishes this builder, so every block and instruction must be emitted
  // before the Module is made.
  YLIrBuilder b{};
  uint32_t f = 0;

  // The position is set before the function is added, so the function itself takes this line as
  // its location.
  explicit Routine(int32_t line = 1) {
    yl_ir_builder_init(&b, "try.q");
    yl_ir_builder_at(&b, nullptr, line, 2);
    f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  }
  uint32_t block(const char* label) { return yl_ir_add_block(&b, f, label); }
  void print(uint32_t bb, const char* text) {
    // The operand is emitted while the arguments are evaluated, so its load lands in the block
    // ahead of the PRINT that uses it.
    yl_ir_emit_print(&b, f, bb, {yl_ir_emit_const_string(&b, f, bb, text)});
  }
  void print_slot(uint32_t bb, uint32_t slot) {
    yl_ir_emit_print(&b, f, bb, {yl_ir_emit_load_slot(&b, f, bb, slot)});
  }
  void throw_string(uint32_t bb, const char* text) {
    yl_ir_emit_throw(&b, f, bb, yl_ir_emit_const_string(&b, f, bb, text));
  }
  void return_integer(uint32_t bb, int64_t n) {
    yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_integer(&b, f, bb, n));
  }
};

class TryHandlerTest : public vm_test::VmTest {};

// The outer TRY is entered first, so the inner one is on top when RETURN 7 starts to unwind. The
// return stays pending while inner_finally runs; that block's finally.end resumes the unwind into
// outer_finally, and the second finally.end completes the return with 7.
TEST_F(TryHandlerTest, ReturnInsideTryRunsEveryFinallyInnermostFirst) {
  Routine r;
  const uint32_t entry = r.block("entry");
  const uint32_t outer_finally = r.block("outer_finally");
  const uint32_t inner_finally = r.block("inner_finally");
  const uint32_t after = r.block("after");
  // The three block arguments are CATCH, FINALLY and the continuation, with kNone for a clause the
  // TRY doesn't have.
  yl_ir_emit_try_enter(&r.b, r.f, entry, kNone, outer_finally, after);
  yl_ir_emit_try_enter(&r.b, r.f, entry, kNone, inner_finally, after);
  r.print(entry, "body");
  r.return_integer(entry, 7);
  r.print(outer_finally, "outer finally");
  yl_ir_emit_finally_end(&r.b, r.f, outer_finally);
  r.print(inner_finally, "inner finally");
  yl_ir_emit_finally_end(&r.b, r.f, inner_finally);
  // A distinct result makes a wrong route visible: if a finally.end jumped to the continuation,
  // the call would yield 0 and not 7.
  r.return_integer(after, 0);
  Module module(&r.b);
  Engine engine(module);

  YLVmCompletion completion = engine.call(module.function(0));
  EXPECT_EQ(completion.status, YL_VM_COMPLETION_NORMAL);
  EXPECT_EQ(text_of(completion.value), "7");
  EXPECT_EQ(engine.trace, (std::vector<std::string>{"body", "inner finally", "outer finally"}));
  yl_value_release(&completion.value);
}

// The throw moves control to the CATCH block with the TRY still on the handler stack, so leaving
// the CATCH has to pass through its FINALLY before it reaches the continuation.
TEST_F(TryHandlerTest, CatchBindsTheValueThenFinallyRunsThenControlContinuesAfter) {
  Routine r;
  const uint32_t entry = r.block("entry");
  const uint32_t handler = r.block("catch");
  const uint32_t cleanup = r.block("finally");
  const uint32_t after = r.block("after");
  const uint32_t caught = yl_ir_add_slot(&r.b, r.f, "caught", "ANY", YL_IR_STORAGE_CATCH);
  yl_ir_emit_try_enter(&r.b, r.f, entry, handler, cleanup, after);
  yl_ir_emit_throw(&r.b, r.f, entry, yl_ir_emit_const_integer(&r.b, r.f, entry, 42));
  yl_ir_emit_catch_bind(&r.b, r.f, handler, caught);
  r.print_slot(handler, caught);
  // The last argument is the number of handlers that stay active after the jump. Here 0 unwinds
  // the only TRY, and the jump to after is held pending until cleanup reaches finally.end.
  yl_ir_emit_try_leave(&r.b, r.f, handler, after, 0);
  r.print(cleanup, "finally");
  yl_ir_emit_finally_end(&r.b, r.f, cleanup);
  r.print(after, "after");
  r.return_integer(after, 1);
  Module module(&r.b);
  Engine engine(module);

  YLVmCompletion completion = engine.call(module.function(0));
  EXPECT_EQ(completion.status, YL_VM_COMPLETION_NORMAL);
  EXPECT_EQ(engine.trace, (std::vector<std::string>{"42", "finally", "after"}))
      << "a thrown INTEGER is caught as itself";
  yl_value_release(&completion.value);
}

// The string "first" is pending while cleanup runs. The throw inside cleanup drops it, and with no
// handler left around the block the new value ends the call. It arrives as a plain STRING, not
// wrapped in an error object.
TEST_F(TryHandlerTest, ThrowInsideFinallyReplacesThePendingThrow) {
  Routine r;
  const uint32_t entry = r.block("entry");
  const uint32_t cleanup = r.block("finally");
  const uint32_t after = r.block("after");
  yl_ir_emit_try_enter(&r.b, r.f, entry, kNone, cleanup, after);
  r.throw_string(entry, "first");
  r.print(cleanup, "finally");
  r.throw_string(cleanup, "second");
  r.return_integer(after, 0);
  Module module(&r.b);
  Engine engine(module);

  YLVmCompletion completion = engine.call(module.function(0));
  EXPECT_EQ(completion.status, YL_VM_COMPLETION_ERROR);
  EXPECT_EQ(completion.value.kind, YL_VALUE_STRING);
  EXPECT_EQ(text_of(completion.value), "second");
  EXPECT_EQ(engine.trace, (std::vector<std::string>{"finally"}));
  yl_value_release(&completion.value);
}

// The same FINALLY meets two different pending actions, a RETURN 1 and a throw. Its own RETURN 2
// wins over both, so the thrown string is swallowed and the status is NORMAL. Each pass builds a
// new Routine, since making the Module finishes the builder.
TEST_F(TryHandlerTest, ReturnInsideFinallyReplacesThePendingReturnAndAThrow) {
  for (bool body_throws : {false, true}) {
    Routine r;
    const uint32_t entry = r.block("entry");
    const uint32_t cleanup = r.block("finally");
    const uint32_t after = r.block("after");
    yl_ir_emit_try_enter(&r.b, r.f, entry, kNone, cleanup, after);
    if (body_throws) {
      r.throw_string(entry, "dropped");
    } else {
      r.return_integer(entry, 1);
    }
    r.return_integer(cleanup, 2);
    r.return_integer(after, 0);
    Module module(&r.b);
    Engine engine(module);

    YLVmCompletion completion = engine.call(module.function(0));
    EXPECT_EQ(completion.status, YL_VM_COMPLETION_NORMAL) << body_throws;
    EXPECT_EQ(text_of(completion.value), "2") << body_throws;
    yl_value_release(&completion.value);
  }
}

// The inner CATCH is already running when it throws, so it can't take the new value itself. The
// inner FINALLY runs with "from catch" pending, and its finally.end hands that value to the outer
// CATCH. "original" was bound only to the inner slot and never reaches the outer one.
TEST_F(TryHandlerTest, ErrorRaisedInCatchRunsFinallyAndReachesTheEnclosingHandler) {
  Routine r;
  const uint32_t entry = r.block("entry");
  const uint32_t outer_catch = r.block("outer_catch");
  const uint32_t inner_catch = r.block("inner_catch");
  const uint32_t inner_finally = r.block("inner_finally");
  const uint32_t inner_after = r.block("inner_after");
  const uint32_t outer_after = r.block("outer_after");
  const uint32_t outer_slot = yl_ir_add_slot(&r.b, r.f, "outer", "ANY", YL_IR_STORAGE_CATCH);
  const uint32_t inner_slot = yl_ir_add_slot(&r.b, r.f, "inner", "ANY", YL_IR_STORAGE_CATCH);
  yl_ir_emit_try_enter(&r.b, r.f, entry, outer_catch, kNone, outer_after);
  yl_ir_emit_try_enter(&r.b, r.f, entry, inner_catch, inner_finally, inner_after);
  r.throw_string(entry, "original");
  yl_ir_emit_catch_bind(&r.b, r.f, inner_catch, inner_slot);
  r.throw_string(inner_catch, "from catch");
  r.print(inner_finally, "inner finally");
  yl_ir_emit_finally_end(&r.b, r.f, inner_finally);
  yl_ir_emit_try_leave(&r.b, r.f, inner_after, outer_after, 1);
  yl_ir_emit_catch_bind(&r.b, r.f, outer_catch, outer_slot);
  r.print_slot(outer_catch, outer_slot);
  // The outer TRY has no FINALLY, so this leave pops it and goes straight to outer_after.
  yl_ir_emit_try_leave(&r.b, r.f, outer_catch, outer_after, 0);
  r.print(outer_after, "done");
  r.return_integer(outer_after, 3);
  Module module(&r.b);
  Engine engine(module);

  YLVmCompletion completion = engine.call(module.function(0));
  EXPECT_EQ(completion.status, YL_VM_COMPLETION_NORMAL);
  EXPECT_EQ(engine.trace, (std::vector<std::string>{"inner finally", "from catch", "done"}));
  yl_value_release(&completion.value);
}

TEST_F(TryHandlerTest, TryWithoutCatchRunsFinallyAndTheErrorLeavesTheFrame) {
  Routine r;
  yl_ir_builder_at(&r.b, nullptr, 1, 1);
  const uint32_t entry = r.block("entry");
  const uint32_t cleanup = r.block("finally");
  const uint32_t after = r.block("after");
  yl_ir_emit_try_enter(&r.b, r.f, entry, kNone, cleanup, after);
  const uint32_t one = yl_ir_emit_const_integer(&r.b, r.f, entry, 1);
  const uint32_t zero = yl_ir_emit_const_integer(&r.b, r.f, entry, 0);
  yl_ir_builder_at(&r.b, nullptr, 4, 9);
  const uint32_t quotient = yl_ir_emit_binary(&r.b, r.f, entry, "/", one, zero);
  yl_ir_emit_return(&r.b, r.f, entry, quotient);
  r.print(cleanup, "finally");
  yl_ir_emit_finally_end(&r.b, r.f, cleanup);
  r.return_integer(after, 0);
  Module module(&r.b);
  Engine engine(module);

  YLVmCompletion completion = engine.call(module.function(0));
  EXPECT_EQ(completion.status, YL_VM_COMPLETION_ERROR);
  EXPECT_EQ(error_code(completion.value), "YLR3005");
  EXPECT_EQ(error_message(completion.value), "division by zero");
  const YLRuntimeError* error = yl_value_as_error(&completion.value);
  // A count of 1 shows that the detour through FINALLY and finally.end adds no second record for
  // Main. It is an ASSERT because the next lines read frames[0].
  ASSERT_EQ(error->frame_count, 1u);
  EXPECT_STREQ(error->frames[0].routine_name, "Main");
  EXPECT_EQ(error->frames[0].line, 4);
  EXPECT_EQ(error->frames[0].column, 9);
  EXPECT_EQ(engine.trace, (std::vector<std::string>{"finally"}));
  yl_value_release(&completion.value);
}

// The string does reach the CATCH, but catch.bind can't store it in an INTEGER slot. That error is
// raised while the handler is in its CATCH state, so the same CATCH doesn't take it: cleanup runs,
// and the assignment error leaves the frame in place of the string.
TEST_F(TryHandlerTest, ATypedCatchSlotRefusingTheValueRaisesThroughTheSameHandlersFinally) {
  Routine r;
  const uint32_t entry = r.block("entry");
  const uint32_t handler = r.block("catch");
  const uint32_t cleanup = r.block("finally");
  const uint32_t after = r.block("after");
  const uint32_t caught = yl_ir_add_slot(&r.b, r.f, "n", "INTEGER", YL_IR_STORAGE_CATCH);
  yl_ir_emit_try_enter(&r.b, r.f, entry, handler, cleanup, after);
  r.throw_string(entry, "not a number");
  yl_ir_emit_catch_bind(&r.b, r.f, handler, caught);
  yl_ir_emit_try_leave(&r.b, r.f, handler, after, 0);
  r.print(cleanup, "finally");
  yl_ir_emit_finally_end(&r.b, r.f, cleanup);
  r.return_integer(after, 0);
  Module module(&r.b);
  Engine engine(module);

  YLVmCompletion completion = engine.call(module.function(0));
  EXPECT_EQ(completion.status, YL_VM_COMPLETION_ERROR);
  EXPECT_EQ(error_code(completion.value), "YLR3004");
  EXPECT_EQ(error_message(completion.value), "cannot assign STRING to INTEGER variable 'n'");
  EXPECT_EQ(engine.trace, (std::vector<std::string>{"finally"}));
  yl_value_release(&completion.value);
}

// ---- The handler routines on a bare frame ------------------------------------------------------

class HandlerFrameTest : public vm_test::VmTest {
 protected:
  // Prepares a frame for function 0 by hand and makes it current, with no loop running. The two
  // blocks have ids 0 and 1 and the only slot has index 0, so the tests use block 1 as a valid
  // target, and blocks 5, 77 and 99 and slot 9 as invalid ones.
  void SetUp() override {
    vm_test::VmTest::SetUp();
    Routine r(9);
    yl_ir_builder_at(&r.b, nullptr, 20, 1);
    const uint32_t entry = r.block("entry");
    const uint32_t second = r.block("second");
    yl_ir_add_slot(&r.b, r.f, "x", "ANY", YL_IR_STORAGE_LOCAL);
    r.return_integer(entry, 0);
    r.return_integer(second, 0);
    module_ = std::make_unique<Module>(&r.b);
    engine_ = std::make_unique<Engine>(*module_);
    YLValue error = yl_value_null();
    ASSERT_TRUE(frame_prepare(&engine_->core, &frame_, module_->function(0), nullptr, nullptr, 0, nullptr,
                              {"<test>", 0, 1, 1}, &error));
    engine_->core.current_frame = &frame_;
  }
  // Takes things down in reverse order: the frame before the engine it was prepared on, the engine
  // before the module it runs, and the base fixture last, when values and cells must be gone. Some
  // tests end with handlers still pushed, and frame_free is what cleans those up. completion_
  // isn't released here, so each test must do that itself.
  void TearDown() override {
    engine_->core.current_frame = nullptr;
    frame_free(&frame_);
    engine_.reset();
    module_.reset();
    vm_test::VmTest::TearDown();
  }

  YLVmEngineCore* core() { return &engine_->core; }
  // The call under test is the first argument, so it has already filled completion_ when this body
  // runs. A structural error isn't offered to a handler: the call returns false and the error
  // carries the function's line. Releasing the value leaves completion_ ready for the next step.
  void expect_frame_end(bool continued, const char* message) {
    EXPECT_FALSE(continued);
    EXPECT_EQ(completion_.status, YL_VM_COMPLETION_ERROR);
    EXPECT_EQ(error_code(completion_.value), "YLR3017");
    EXPECT_EQ(error_message(completion_.value), message);
    EXPECT_EQ(yl_value_as_error(&completion_.value)->location.line, 9) << "located at the function";
    yl_value_release(&completion_.value);
  }

  std::unique_ptr<Module> module_;
  std::unique_ptr<Engine> engine_;
  YLVmFrame frame_{};
  YLVmCompletion completion_{};
};

// Without an enclosing TRY the error ends the frame, and the handler count of 0 shows that the
// faulty TRY wasn't left on the stack. With one, the same error is thrown into it and the call
// returns true, meaning that execution goes on at current_block.
TEST_F(HandlerFrameTest, TryWithNeitherCatchNorFinallyRaisesToTheEnclosingHandler) {
  const YLSourceLocation here{"try.q", 0, 5, 5};
  EXPECT_FALSE(try_enter_execute(core(), &frame_, kNone, kNone, 1, here, &completion_));
  EXPECT_EQ(error_message(completion_.value), "TRY handler has neither CATCH nor FINALLY");
  EXPECT_EQ(frame_.handler_count, 0u);
  yl_value_release(&completion_.value);

  ASSERT_TRUE(try_enter_execute(core(), &frame_, 1, kNone, 1, here, &completion_));
  EXPECT_TRUE(try_enter_execute(core(), &frame_, kNone, kNone, 1, here, &completion_));
  EXPECT_EQ(frame_.current_block, 1u) << "the enclosing CATCH took it";
  ASSERT_EQ(frame_.handler_count, 1u);
  EXPECT_EQ(frame_.handlers[0].state, YL_VM_HANDLER_CATCH);
  EXPECT_EQ(error_code(frame_.handlers[0].pending_value), "YLR3017");
  EXPECT_EQ(yl_value_as_error(&frame_.handlers[0].pending_value)->location.line, 5);
}

TEST_F(HandlerFrameTest, StructuralErrorsEndTheFrame) {
  expect_frame_end(finally_end_execute(core(), &frame_, &completion_),
                   "finally.end executed without an active FINALLY handler");

  handler_push(&frame_, kNone, 1, 1);
  // The state is forced by hand to get a FINALLY that runs with nothing pending, which routing a
  // throw, return or jump wouldn't produce.
  frame_.handlers[0].state = YL_VM_HANDLER_FINALLY;
  expect_frame_end(finally_end_execute(core(), &frame_, &completion_),
                   "FINALLY completed without a pending action");

  // handler_push accepts any block id; the target is checked only when a throw is routed to it.
  // The loop after each such step empties the stack for the next one.
  handler_push(&frame_, 99, kNone, 1);
  expect_frame_end(route_throw(core(), &frame_, yl_value_integer(1), &completion_),
                   "IR branch target bb99 is invalid in function 'Main'");
  while (frame_.handler_count > 0) handler_pop(&frame_);

  handler_push(&frame_, kNone, 77, 1);
  expect_frame_end(route_throw(core(), &frame_, yl_value_string("x"), &completion_),
                   "IR branch target bb77 is invalid in function 'Main'");
  // The thrown string must not stay pending after its FINALLY target was rejected.
  EXPECT_EQ(frame_.pending_action, YL_VM_PENDING_NONE);
  while (frame_.handler_count > 0) handler_pop(&frame_);

  // Asking to keep 3 handlers when 1 is active is refused. Depth 0 in the next step is valid, so
  // the handler is popped even though the jump then fails on bb5.
  handler_push(&frame_, 1, kNone, 1);
  expect_frame_end(try_leave_execute(core(), &frame_, 1, 3, &completion_),
                   "IR requested unwind depth 3 with only 1 active handlers");
  expect_frame_end(try_leave_execute(core(), &frame_, 5, 0, &completion_),
                   "IR branch target bb5 is invalid in function 'Main'");
  EXPECT_EQ(frame_.handler_count, 0u) << "the jump popped the handler it left";
  expect_frame_end(continue_nonthrow_unwind(core(), &frame_, &completion_),
                   "IR unwinder has no pending non-throw action");
}

TEST_F(HandlerFrameTest, CatchBindChecksItsHandlerAndSlot) {
  const YLSourceLocation here{"try.q", 0, 3, 1};
  EXPECT_FALSE(catch_bind_execute(core(), &frame_, 0, here, &completion_));
  EXPECT_EQ(error_message(completion_.value), "catch.bind executed without an active CATCH handler");
  yl_value_release(&completion_.value);

  // Slot 9 doesn't exist, so the bind raises from inside the CATCH. With no FINALLY and no outer
  // TRY, that error leaves the frame, and a new handler has to be pushed for the successful bind
  // below.
  handler_push(&frame_, 1, kNone, 1);
  ASSERT_TRUE(route_throw(core(), &frame_, yl_value_string("caught"), &completion_));
  EXPECT_EQ(frame_.pending_action, YL_VM_PENDING_NONE) << "the CATCH took the value";
  EXPECT_FALSE(catch_bind_execute(core(), &frame_, 9, here, &completion_)) << "raised out of the CATCH";
  EXPECT_EQ(error_message(completion_.value), "catch.bind references invalid slot $9");
  yl_value_release(&completion_.value);

  handler_push(&frame_, 1, kNone, 1);
  ASSERT_TRUE(route_throw(core(), &frame_, yl_value_string("caught"), &completion_));
  ASSERT_TRUE(catch_bind_execute(core(), &frame_, 0, here, &completion_));
  EXPECT_EQ(text_of(frame_.slot_cells[0]->value), "caught");
  EXPECT_EQ(frame_.handlers[0].pending_value.kind, YL_VALUE_NULL) << "the handler released its copy";
}

// Doubling from 4, the fifth push grows the stack to 8 and the ninth to 16. Index 8 is then the
// top, and the state checks also show that the entries survived the moves.
TEST_F(HandlerFrameTest, HandlerStackGrowsFromFourByDoubling) {
  for (uint32_t i = 0; i < 9; ++i) handler_push(&frame_, 1, kNone, 1);
  EXPECT_EQ(frame_.handler_count, 9u);
  EXPECT_EQ(frame_.handler_capacity, 16u);
  // The innermost TRY with CATCH takes a throw; the others stay in TRY.
  ASSERT_TRUE(route_throw(core(), &frame_, yl_value_integer(5), &completion_));
  EXPECT_EQ(frame_.handlers[8].state, YL_VM_HANDLER_CATCH);
  EXPECT_EQ(frame_.handlers[7].state, YL_VM_HANDLER_TRY);
}

}  // namespace
