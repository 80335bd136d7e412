/* The step limit, the call-depth limit and deep recursion. */
#include <gtest/gtest.h>

#include "program/ir_builder.h"
#include "vm/support/vm_harness.h"
#include "vm/vm.h"

namespace {

using vmtest::encode;
using vmtest::run;

/* Main: four constants and a return (five instructions). */
YLBytecodeModule* five_instructions() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "steps.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  // The loop's values are never used; they only take up steps. With the constant 3 and the return
  // that makes 3 + 1 + 1 = 5.
  for (int i = 0; i < 3; ++i) yl_ir_emit_const_integer(&b, f, bb, i);
  yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_integer(&b, f, bb, 3));
  return encode(&b);
}

// An instruction is counted even when it is the one that fails, so a stopped run reports limit + 1
// steps: limit 3 stops at step 4, and limit 4 at step 5, the same count as the successful run with
// limit 5. A limit of 0 means no limit.
TEST(VmStepLimit, FailsAtTheFirstInstructionPastTheLimit) {
  struct Case {
    uint64_t limit;
    bool success;
    uint64_t steps;
  };
  for (const Case c : {Case{3, false, 4}, Case{4, false, 5}, Case{5, true, 5}, Case{UINT64_MAX, true, 5},
                       Case{0, true, 5}}) {
    const vmtest::Outcome outcome =
        run(five_instructions(), [&](YLVmConfig& config) { config.step_limit = c.limit; });
    EXPECT_EQ(outcome.success, c.success) << "limit " << c.limit;
    EXPECT_EQ(outcome.steps, c.steps) << "limit " << c.limit;
    if (!c.success) {
      EXPECT_EQ(outcome.code, "YLR3007");
      EXPECT_EQ(outcome.message, "execution step limit of " + std::to_string(c.limit) + " was exceeded");
    }
  }
}

/* Main: TRY { three constants } CATCH e { return e } with the handlers' blocks in place. */
YLBytecodeModule* limit_inside_try() {
  YLIrBuilder b;
  const vmtest::TryMain t = vmtest::begin_try_main(&b, "try.qv");
  const uint32_t f = t.f, e = t.e, body = t.body, handler = t.handler, after = t.after;
  for (int i = 0; i < 3; ++i) yl_ir_emit_const_integer(&b, f, body, i);
  yl_ir_emit_try_leave(&b, f, body, after, 0);
  // This puts the caught error into slot e and is the handler's first instruction. If the handler
  // could run to its end, Main would return the error as a normal value and the run would succeed.
  yl_ir_emit_catch_bind(&b, f, handler, e);
  yl_ir_emit_return(&b, f, handler, yl_ir_emit_load_slot(&b, f, handler, e));
  yl_ir_emit_return(&b, f, after, yl_ir_emit_const_integer(&b, f, after, 0));
  return encode(&b);
}

// With limit 3 the fourth instruction fails inside the TRY and control goes to the handler. Its
// first instruction is the fifth, also past the limit, and nothing catches that second error, so
// the run ends. A program therefore cannot outlive the limit by catching the error.
TEST(VmStepLimit, IsCaughtOnceThenEveryInstructionFailsAgain) {
  const vmtest::Outcome outcome = run(limit_inside_try(), [](YLVmConfig& config) { config.step_limit = 3; });
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.code, "YLR3007");
  EXPECT_EQ(outcome.steps, 5u) << "the CATCH block's first instruction counted and failed too";
}

/* Rec(n): n = 0 ? 0 : Rec(n - 1); Main returns Rec(depth). */
YLBytecodeModule* recursion(int64_t depth) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "rec.qv");
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  // Rec is added before its body is built, so that its own id is there for the recursive call.
  const uint32_t rec = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Rec", "ANY");
  const uint32_t n = yl_ir_add_parameter(&b, rec, "n", "INTEGER");
  const uint32_t test = yl_ir_add_block(&b, rec, "test");
  const uint32_t done = yl_ir_add_block(&b, rec, "done");
  const uint32_t again = yl_ir_add_block(&b, rec, "again");
  const uint32_t ln = yl_ir_emit_load_slot(&b, rec, test, n);
  const uint32_t zero = yl_ir_emit_const_integer(&b, rec, test, 0);
  yl_ir_emit_branch(&b, rec, test, yl_ir_emit_binary(&b, rec, test, "=", ln, zero), done, again);
  yl_ir_emit_return(&b, rec, done, yl_ir_emit_const_integer(&b, rec, done, 0));
  const uint32_t ln2 = yl_ir_emit_load_slot(&b, rec, again, n);
  const uint32_t one = yl_ir_emit_const_integer(&b, rec, again, 1);
  const uint32_t less = yl_ir_emit_binary(&b, rec, again, "-", ln2, one);
  // The call comes before the return, so each Rec stays active while the next one runs; that makes
  // the depth grow with n.
  yl_ir_emit_return(&b, rec, again, yl_ir_emit_call_direct(&b, rec, again, rec, {less}));
  const uint32_t mb = yl_ir_add_block(&b, main, "entry");
  const uint32_t d = yl_ir_emit_const_integer(&b, main, mb, depth);
  yl_ir_emit_return(&b, main, mb, yl_ir_emit_call_direct(&b, main, mb, rec, {d}));
  return encode(&b);
}

// The default limit is 256: depth 254 makes 256 active calls and passes, depth 255 makes 257 and
// fails.
TEST(VmDepthLimit, AllowsTheLimitOfActiveCallsAndRefusesOneMore) {
  /* Main plus Rec(k) .. Rec(0) are k + 2 active calls. */
  vmtest::Outcome outcome = run(recursion(254));
  EXPECT_TRUE(outcome.success) << outcome.message;
  outcome = run(recursion(255));
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.code, "YLR3008");
  EXPECT_EQ(outcome.message, "call depth limit of 256 was exceeded");
}

// Main itself is the one allowed call. Rec(0) would end at once, but the call is refused before
// any instruction of Rec runs.
TEST(VmDepthLimit, LimitOfOneRunsOnlyTheEntryRoutine) {
  vmtest::Outcome outcome = run(recursion(0), [](YLVmConfig& config) { config.call_depth_limit = 1; });
  EXPECT_EQ(outcome.code, "YLR3008");
  EXPECT_EQ(outcome.message, "call depth limit of 1 was exceeded");
  EXPECT_EQ(outcome.steps, 2u) << "the constant and the failing call";
}

/* The error value gets one frame per active call; building that under AddressSanitizer is slow, so the
 * sanitizer build uses a depth that still lies far past what native recursion could survive. */
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kDeepLimit = 20000;
#else
// The test below uses this one number as the depth limit, in the expected message and as the
// expected step count.
constexpr uint64_t kDeepLimit = 1000000;
#endif

// Main and each Loop execute a single call instruction. With limit L, Main and L - 1 Loops are
// active when the last of them tries to call again, so L steps are counted, the failing call
// included: limit 3 would give Main, two Loops and 3 steps.
TEST(VmDepthLimit, DeepRecursionEndsInAnErrorNotACrash) {
  /* Loop() returns Loop(): one instruction per call, no base case. */
  YLIrBuilder b;
  yl_ir_builder_init(&b, "deep.qv");
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t loop = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Loop", "ANY");
  const uint32_t lb = yl_ir_add_block(&b, loop, "entry");
  yl_ir_emit_return(&b, loop, lb, yl_ir_emit_call_direct(&b, loop, lb, loop, nullptr, 0));
  const uint32_t mb = yl_ir_add_block(&b, main, "entry");
  yl_ir_emit_return(&b, main, mb, yl_ir_emit_call_direct(&b, main, mb, loop, nullptr, 0));
  const vmtest::Outcome outcome = run(encode(&b), [](YLVmConfig& config) {
    config.call_depth_limit = kDeepLimit;
    // Moves the step limit out of the way, so that the depth limit is what ends the recursion.
    config.step_limit = UINT64_MAX;
  });
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.code, "YLR3008");
  EXPECT_EQ(outcome.message, "call depth limit of " + std::to_string(kDeepLimit) + " was exceeded");
  EXPECT_EQ(outcome.steps, kDeepLimit);
}

}  // namespace
