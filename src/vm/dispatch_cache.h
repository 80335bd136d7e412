/* The dispatch loop's state kept by an engine session (YLVmDispatchCache): the decoded code of the
 * functions it has run, the heap stack of frame slots the loop runs calls in, the scratch array of
 * operand values and the native nesting of calls made from outside the loop.
 *
 * Calls made by running code never recurse on the native stack: each takes the next FrameSlot of the
 * stack, which grows by chunks that never move, so a slot's address stays valid while it is in use and
 * any depth limit ends in its error rather than in stack exhaustion. Slots keep their frame records
 * and storage (YLVmFrameBlock) from one call to the next at the same depth. The first chunk is small
 * and each next one holds as many slots as all before it, up to kFramesPerChunk: a short task (most
 * run a few levels deep) pays for the depth it reaches, not for a deep recursion's chunk.
 *
 * Ownership: the session owns its cache (created on its first call, freed by
 * yl_vm_dispatch_cache_destroy when every frame has ended); each slot owns its two frame records and
 * their storage blocks.
 * C++ only, used by the session's thread. */
#ifndef QARVI_VM_DISPATCH_CACHE_H
#define QARVI_VM_DISPATCH_CACHE_H

#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vm/frame.h"
#include "vm/function_code.h"

namespace qarvi::vm {

/* A frame record and the storage of the frames built in it from a caller's registers. */
struct FrameRecord {
  YLVmFrame frame;
  YLVmFrameBlock block{};

  FrameRecord() = default;
  FrameRecord(const FrameRecord&) = delete;
  FrameRecord& operator=(const FrameRecord&) = delete;
  ~FrameRecord() { frame_block_free(&block); }
};

/* The reads of a call instruction whose registers still hold something for it to release when its
 * callee returns plainly, as YL_VM_READS_* bits: all of them (kReadsEvery), none (kReadsNothing: the
 * callee was a plain routine restarted with immediates for arguments), or only its first register,
 * the receiver or code block (kReadsFirst: a method or code block restarted so). */
constexpr uint8_t kReadsEvery = kReleaseReads;
constexpr uint8_t kReadsNothing = 0;
constexpr uint8_t kReadsFirst = YL_VM_READS_A;

/* One entry of the frame stack. It has two records, so that a caller alternating between two routines
 * (a method and a code block called in one loop) finds each one's frame at rest for its next call. */
struct FrameSlot {
  FrameRecord* record; /* the one the call at this depth runs in */
  FrameRecord* spare;  /* the other: at rest after a call of another routine, when one is */
  FunctionCode* code;
  Op* call_op;        /* the call instruction waiting for this frame's callee */
  const Op* after_op; /* instruction whose after-instruction event is still due */
  uint32_t after_block;
  YLValue constructed;         /* new.object: the object Init runs on, the call's result when Init returns */
  bool raised;                 /* an error was routed in this frame: registers may hold unread values */
  uint8_t reads_left;          /* of the call instruction, once this frame returns plainly: kReads* */
  bool first_in_chunk = false; /* the slot below this one, if any, is in another chunk */
  bool last_in_chunk = false;  /* the slot above this one is in another chunk */
  FrameRecord records[2];

  FrameSlot() : record(&records[0]), spare(&records[1]) {}
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;

  YLVmFrame* frame() { return &record->frame; }
  YLVmFrameBlock* block() { return &record->block; }

  /* Makes the record the next call of `function` here should run in the current one: the record at
   * rest after its last call when there is one, else the one that keeps the record at rest after a call
   * of another routine (and that routine's next call its restart). */
  __attribute__((always_inline)) void choose_record(const YLIrFunction* function) {
    const YLIrFunction* resting = record->block.resting;
    if (resting == function) return;
    if (resting != nullptr || spare->block.resting == function) std::swap(record, spare);
  }
};

/* Slots in the first chunk of the frame stack, and in each chunk once the stack holds this many. Both
 * are powers of two, so chunk k > 0 starts at level kFirstChunkFrames << (k - 1) until the chunks reach
 * their full size. */
constexpr uint64_t kFirstChunkFrames = 4;
constexpr uint64_t kFramesPerChunk = 256;
static_assert(std::has_single_bit(kFirstChunkFrames) && std::has_single_bit(kFramesPerChunk) &&
              kFirstChunkFrames <= kFramesPerChunk);

/* The place of the slot at `level` in the frame stack's chunks. */
struct SlotPlace {
  uint64_t chunk;
  uint64_t index;
};
constexpr SlotPlace slot_place(uint64_t level) {
  constexpr uint64_t kGrowingChunks = std::bit_width(kFramesPerChunk / kFirstChunkFrames);
  if (level < kFirstChunkFrames) return {0, level};
  if (level < kFramesPerChunk) {
    const uint64_t start = std::bit_floor(level);
    return {std::bit_width(start / kFirstChunkFrames), level - start};
  }
  return {kGrowingChunks + level / kFramesPerChunk - 1, level % kFramesPerChunk};
}

}  // namespace qarvi::vm

struct YLVmDispatchCache {
  qarvi::vm::FunctionCodeCache codes;
  std::vector<std::unique_ptr<qarvi::vm::FrameSlot[]>> chunks;
  uint64_t capacity = 0; /* slots in all chunks */
  uint64_t top = 0;
  std::vector<YLValue> scratch;
  uint32_t native_nesting = 0;

  qarvi::vm::FrameSlot* slot(uint64_t level) {
    const qarvi::vm::SlotPlace place = qarvi::vm::slot_place(level);
    return &chunks[place.chunk][place.index];
  }
  /* The slot at `level`, `above` being the one at level + 1. */
  qarvi::vm::FrameSlot* below(qarvi::vm::FrameSlot* above, uint64_t level) {
    return __builtin_expect(!above->first_in_chunk, 1) ? above - 1 : slot(level);
  }

  /* The slot a call from `caller` (the top slot; NULL for a call from outside the loop) prepares its
   * frame in: the one above the top, in a new chunk when the stack must grow. */
  __attribute__((always_inline)) qarvi::vm::FrameSlot* next_slot(qarvi::vm::FrameSlot* caller) {
    if (__builtin_expect(caller != nullptr && !caller->last_in_chunk, 1)) return caller + 1;
    if (top >= capacity) grow();
    return slot(top);
  }

  /* The slot next_slot gave becomes the top one. */
  void push() { ++top; }
  void pop() { --top; }

 private:
  void grow();
};

extern "C" {

/* Frees the session's decoded code and frame stack; every frame must have ended. NULL is ignored. */
void yl_vm_dispatch_cache_destroy(YLVmDispatchCache* cache);
}

#endif
