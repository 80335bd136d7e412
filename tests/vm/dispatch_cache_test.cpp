/* The dispatch loop's frame stack: its chunks grow with the depth a session reaches, so a short session
 * holds little, and calls return through every chunk boundary to the frame they came from. */
#include "vm/dispatch_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "program/ir_builder.h"
#include "vm/engine_session.h"
#include "vm/support/vm_harness.h"
#include "vm/vm.h"

namespace {

using qarvi::vm::FrameSlot;
using qarvi::vm::kFirstChunkFrames;
using qarvi::vm::kFramesPerChunk;
using vmtest::encode;

TEST(VmFrameStack, GrowsByDoublingChunksAndFindsEverySlotAgain) {
  // Five full chunks and three slots more, so the walk passes the doubling stage, several
  // full-sized chunks and a partly filled last one.
  constexpr uint64_t kLevels = 5 * kFramesPerChunk + 3;
  YLVmDispatchCache cache;
  std::vector<FrameSlot*> slots;
  FrameSlot* caller = nullptr;
  for (uint64_t level = 0; level < kLevels; ++level) {
    // The slot is taken before push() counts the level, and looking the level up by number
    // afterwards must give the same address.
    FrameSlot* next = cache.next_slot(caller);
    cache.push();
    ASSERT_EQ(next, cache.slot(level)) << "level " << level;
    // Below kFramesPerChunk levels the capacity may be at most twice the levels in use: with a
    // first chunk of 4, level 4 means 5 in use and at most 10 held. Past that, less than one full
    // chunk may be spare.
    if (level < kFramesPerChunk)
      EXPECT_LE(cache.capacity, std::max(kFirstChunkFrames, 2 * (level + 1))) << "level " << level;
    else
      EXPECT_LT(cache.capacity, level + 1 + kFramesPerChunk) << "level " << level;
    slots.push_back(next);
    caller = next;
  }
  EXPECT_EQ(std::set<FrameSlot*>(slots.begin(), slots.end()).size(), kLevels) << "no slot is shared";
  // Unwinds from the deepest level and stops at 1, because level 0 has no caller below it. Each
  // step must find the caller's slot even where the two lie in different chunks.
  for (uint64_t level = kLevels - 1; level > 0; --level) {
    cache.pop();
    ASSERT_EQ(cache.below(slots[level], level - 1), slots[level - 1]) << "level " << level;
  }
}

/* Sum(n): n = 0 ? 0 : n + Sum(n - 1). */
YLBytecodeModule* summing() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "sum.qv");
  const uint32_t sum = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Sum", "ANY");
  const uint32_t n = yl_ir_add_parameter(&b, sum, "n", "INTEGER");
  const uint32_t test = yl_ir_add_block(&b, sum, "test");
  const uint32_t done = yl_ir_add_block(&b, sum, "done");
  const uint32_t again = yl_ir_add_block(&b, sum, "again");
  const uint32_t zero = yl_ir_emit_const_integer(&b, sum, test, 0);
  const uint32_t at_zero =
      yl_ir_emit_binary(&b, sum, test, "=", yl_ir_emit_load_slot(&b, sum, test, n), zero);
  // Only n = 0 ends the recursion, so a negative n would run until a limit stops it.
  yl_ir_emit_branch(&b, sum, test, at_zero, done, again);
  yl_ir_emit_return(&b, sum, done, yl_ir_emit_const_integer(&b, sum, done, 0));
  const uint32_t one = yl_ir_emit_const_integer(&b, sum, again, 1);
  const uint32_t less = yl_ir_emit_binary(&b, sum, again, "-", yl_ir_emit_load_slot(&b, sum, again, n), one);
  const uint32_t rest = yl_ir_emit_call_direct(&b, sum, again, sum, {less});
  // n is loaded again after the call returns, so coming back to the wrong frame would add another
  // level's n and change the total.
  yl_ir_emit_return(&b, sum, again,
                    yl_ir_emit_binary(&b, sum, again, "+", yl_ir_emit_load_slot(&b, sum, again, n), rest));
  return encode(&b);
}

/* A persistent session over summing() on a VM of its own. */
struct SumSession {
  YLBytecodeModule* module = summing();
  YLVm* vm = yl_vm_create(nullptr, nullptr);
  YLVmEngineConfig config{};
  YLVmEngineSession* session = nullptr;

  SumSession() {
    // The config is passed by pointer here, so the depth limit is set afterwards and before the
    // session is created from it.
    EXPECT_EQ(yl_vm_internal_attach_session(vm, &config), 0u);
    config.call_depth_limit = 100000;
    YLValue error = yl_value_null();
    session = yl_vm_engine_session_create(yl_vm_context(vm), module, &config, &error);
  }
  ~SumSession() {
    // The session goes first, since it was created from both the module and the VM's context.
    EXPECT_EQ(yl_vm_engine_session_destroy(session), 0u);
    yl_vm_internal_detach_session(vm);
    yl_bytecode_module_free(module);
    EXPECT_EQ(yl_vm_destroy(vm), 0u);
  }

  /* Sum(n) as an integer; -1 when the call fails. */
  int64_t sum(int64_t n) {
    const YLValue argument = yl_value_integer(n);
    YLVmExecutionResult result{};
    yl_vm_engine_session_call(&result, session, yl_vm_engine_session_find_function(session, "Sum"), &argument,
                              1);
    // The integer is copied out before the result is freed; -1 cannot be mistaken for a sum, which
    // is never negative for n >= 0.
    const int64_t total =
        result.success && result.value.kind == YL_VALUE_INTEGER ? result.value.as.integer : -1;
    yl_vm_execution_result_free(&result);
    return total;
  }
};

TEST(VmFrameStack, AShortSessionHoldsOnlyTheFirstChunks) {
  SumSession s;
  ASSERT_NE(s.session, nullptr);
  ASSERT_EQ(s.sum(3), 6);
  ASSERT_NE(s.session->dispatch, nullptr);
  /* four levels deep: the frame stack's first chunk (4 slots, under 3 KB) and the frame arena's first
   * chunk (1 KB) */
  EXPECT_EQ(s.session->dispatch->capacity, kFirstChunkFrames);
  EXPECT_LE(kFirstChunkFrames * sizeof(FrameSlot), 3u * 1024);
  EXPECT_LE(yl_vm_frame_arena_chunk_bytes(s.session->core.arena), 1024u);
  // 300 * 301 / 2 = 45150, reached through 301 frames on the same session, whose stack grows from
  // its first chunk.
  ASSERT_EQ(s.sum(300), 45150);
  EXPECT_EQ(s.session->dispatch->capacity, 2 * kFramesPerChunk) << "grown to the depth reached";
}

TEST(VmFrameStack, CallsReturnAcrossEveryChunkBoundary) {
  SumSession s;
  ASSERT_NE(s.session, nullptr);
  for (const int64_t depth : {1,   6,   7,   8,   9,   14,  15,  16,  17,  31,  32,  33,  63,   64, 65, 127,
                              128, 129, 254, 255, 256, 257, 511, 512, 513, 767, 768, 769, 5000, 3,  700}) {
    // One session serves all depths, so later calls run on a stack that earlier ones have grown,
    // as 3 does after 5000.
    EXPECT_EQ(s.sum(depth), depth * (depth + 1) / 2) << "depth " << depth;
  }
}

}  // namespace
