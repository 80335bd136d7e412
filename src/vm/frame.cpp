/* VM call frames: preparation checks, slot binding, register protocol and the frame arena. */
#include "vm/frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "program/ir_roles.h"
#include "runtime/platform.h"
#include "vm/try_handlers.h"

static_assert(YL_TYPE_ERROR == 0 && YL_TYPE_UNKNOWN == 1 && YL_TYPE_ANY == 2 && YL_TYPE_VOID == 3 &&
                  YL_TYPE_NULL == 4 && YL_TYPE_LOGICAL == 5 && YL_TYPE_INTEGER == 6 && YL_TYPE_NUMBER == 7 &&
                  YL_TYPE_DECIMAL == 8 && YL_TYPE_STRING == 9 && YL_TYPE_DATE == 10 &&
                  YL_TYPE_DATETIME == 11 && YL_TYPE_ARRAY == 12 && YL_TYPE_MAP == 13 && YL_TYPE_JSON == 14 &&
                  YL_TYPE_OBJECT == 15 && YL_VALUE_ERROR < 16,
              "cell_takes_without_check indexes its table by these type kinds and shifts by value kinds");

namespace {

/* A zeroed array from yl_xcalloc: plans are built while a frame is prepared, where nothing may throw. */
template <typename T>
struct PlanArray {
  std::unique_ptr<T[], decltype(&std::free)> items{nullptr, &std::free};
  void allocate(size_t count) {
    if (count > 0) items.reset(static_cast<T*>(yl_xcalloc(count, sizeof(T))));
  }
  T& operator[](size_t i) const { return items[i]; }
  T* data() const { return items.get(); }
};

/* Where the cell of a slot comes from. */
enum class CellSource : uint8_t {
  kOwned,   /* a cell inside the frame: nothing outside the frame can reach it */
  kHeap,    /* a runtime cell: a closure the function makes captures it */
  kPublic,  /* the session's PUBLIC table */
  kStatic,  /* the session's STATIC table */
  kCapture, /* the next capture of the code block being run */
};

/* What a slot receives when the frame is made. */
enum class Incoming : uint8_t { kNothing, kArgument, kReceiver };

struct SlotBinding {
  CellSource source;
  Incoming incoming;
  YLTypeKind type;
  /* one bit per immediate kind (nothing to release) the cell takes with no further check */
  uint16_t immediate_kinds;
};

/* Byte layout of a frame's arrays inside its one storage block. Everything below `zeroed` starts as
 * zeroes; the release list and the frame-owned cells above it are written before they are read. */
struct FrameLayout {
  bool counted = false;                            /* with the counted-use arrays */
  uint32_t registers_held = 0, iterators_held = 0; /* see frame_held_counts */
  size_t registers = 0, iterators = 0, slot_cells = 0, remaining = 0, verified = 0, defined = 0, pending = 0,
         zeroed = 0, release_list = 0, cells = 0, total = 0;
};

/* Frame storage in chunks used as a stack: calls nest, so frames are freed in reverse order. */
struct Chunk {
  std::unique_ptr<unsigned char, decltype(&std::free)> data{nullptr, &std::free};
  size_t size = 0;
};

/* Written in front of each block: the stack of blocks runs through these. */
struct BlockHeader {
  BlockHeader* below; /* the block allocated before this one, NULL for the first */
  uint32_t chunk;     /* the chunk holding this block */
  uint32_t freed;     /* released, waiting for the blocks above it to go */
};

/* The first chunk is small, as most sessions (short tasks) nest a few small frames; each next one is
 * twice the one before, up to kChunkSize. */
constexpr size_t kFirstChunkSize = 1024;
constexpr size_t kChunkSize = 64 * 1024;
/* Kept blocks grow in steps of this many bytes: small enough that a deep recursion keeps little more
 * than its frames need, large enough that a depth seldom grows its block twice. */
constexpr size_t kKeptBlockStep = 64;
constexpr size_t kAlignment = 16;
static_assert(sizeof(BlockHeader) % kAlignment == 0, "blocks stay aligned after their header");

/* Bytes of the chunk at `index` of the table, which holds a block of `need` bytes. */
size_t chunk_size(size_t index, size_t need) {
  size_t size = kFirstChunkSize;
  for (; index > 0 && size < kChunkSize; --index) size *= 2;
  return std::max(size, need);
}

size_t align_up(size_t size) {
  return (size + kAlignment - 1) & ~(kAlignment - 1);
}

}  // namespace

/* What every call of one function needs and no call changes: the verified read count of each register,
 * the binding of each slot and the storage layouts. Built on the first call that passes the metadata
 * checks. */
struct YLVmFramePlan {
  PlanArray<uint64_t> verified_uses;
  PlanArray<SlotBinding> slots;
  FrameLayout counted; /* registers with the counted-use arrays */
  FrameLayout direct;  /* registers the dispatch loop reads directly */
  /* every cell lives in the frame or comes from the code block: see prepare_quick */
  bool quick = false;
  bool runs_code_block = false; /* a closure: calls pass the code block holding its captures */
  /* every cell lives in the frame and its type admits only values with nothing to release */
  bool immediate_cells = false;
  /* every cell lives in the frame */
  bool owned_cells = false;
  /* the slots are the receiver's (when the function takes one), the parameters in order, then locals,
   * all in the frame; no captures or iterators: see frame_restart */
  bool plain_restart = false;
  bool takes_receiver = false;   /* the function takes a receiver (in slot 0 when plain_restart) */
  bool restarts_unbound = false; /* plain_restart of a routine that takes no receiver and no code block */
  /* plain_restart of a method (a receiver, no code block) whose receiver slot holds an OBJECT as it is */
  bool restarts_method = false;
  bool restarts_block = false; /* plain_restart of a routine that takes no receiver */
  /* one past the last slot that receives a value when the frame is made (0 when none does) */
  uint64_t incoming_end = 0;
  /* the prepared function of the module it was last looked up in (the modules a session runs live as
   * long as its frame arena), and that module's identity */
  mutable const YLBytecodeModule* prepared_module = nullptr;
  mutable const YLBytecodePreparedFunction* prepared = nullptr;
  mutable uint64_t module_high = 0, module_low = 0;
};

struct YLVmFrameArena {
  std::unordered_map<const YLIrFunction*, std::unique_ptr<YLVmFramePlan>> plans;
  /* the plan found last: a loop calling one routine asks for the same plan on every call */
  const YLIrFunction* last_function = nullptr;
  const YLVmFramePlan* last_plan = nullptr;
  std::vector<Chunk> chunks;
  BlockHeader* top = nullptr;
  size_t current = 0;              /* the chunk the cursor is in; the chunks above it are empty */
  unsigned char* cursor = nullptr; /* its first free byte */
  unsigned char* limit = nullptr;  /* its end */

  /* `size` bytes, not cleared */
  void* allocate(size_t size) {
    const size_t need = sizeof(BlockHeader) + align_up(size);
    if (static_cast<size_t>(limit - cursor) < need) next_chunk(need);
    auto* header = reinterpret_cast<BlockHeader*>(cursor);
    *header = BlockHeader{top, static_cast<uint32_t>(current), 0};
    cursor += need;
    top = header;
    return header + 1;
  }

  /* allocate() without exceptions: NULL when the chunk table cannot grow. */
  void* try_allocate(size_t size) noexcept {
    try {
      return allocate(size);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  /* A block freed out of order waits until every block above it is freed too. */
  void release(void* pointer) {
    static_cast<BlockHeader*>(pointer)[-1].freed = 1;
    while (top != nullptr && top->freed != 0) {
      if (top->chunk != current) enter_chunk(top->chunk);
      cursor = reinterpret_cast<unsigned char*>(top);
      top = top->below;
    }
  }

 private:
  void enter_chunk(size_t index) {
    current = index;
    limit = chunks[index].data.get() + chunks[index].size;
  }

  void next_chunk(size_t size) {
    const size_t next = cursor != nullptr ? current + 1 : 0;
    if (next >= chunks.size() || chunks[next].size < size) {
      chunks.resize(next);
      Chunk chunk;
      chunk.size = chunk_size(next, size);
      chunk.data.reset(static_cast<unsigned char*>(yl_xmalloc(chunk.size)));
      chunks.push_back(std::move(chunk));
    }
    enter_chunk(next);
    cursor = chunks[next].data.get();
  }
};

namespace qarvi::vm {

namespace {

const char* routine_name(const YLIrFunction* function) {
  return function->qualified_name != nullptr ? function->qualified_name : "<routine>";
}

bool counts(uint32_t reg, uint32_t register_count) {
  return reg != YL_IR_NONE && reg < register_count;
}

/* The register reads of an opcode's instructions (YL_VM_READS_* bits): the fields whose role is a value
 * and the operand list when it holds values to check (ir_roles.h). */
constexpr uint32_t register_reads_of(const qarvi::ir::OpcodeRoles& roles) {
  using qarvi::ir::Role;
  uint32_t reads = 0;
  if (roles.a.kind == Role::VALUE) reads |= YL_VM_READS_A;
  if (roles.b.kind == Role::VALUE) reads |= YL_VM_READS_B;
  if (roles.c.kind == Role::VALUE) reads |= YL_VM_READS_C;
  if (roles.operands == qarvi::ir::OperandList::VALUES) reads |= YL_VM_READS_OPERANDS;
  return reads;
}

struct RegisterReads {
  uint8_t by_opcode[YL_IR_OPCODE_COUNT];
};

constexpr RegisterReads kRegisterReads = [] {
  RegisterReads reads{};
  for (uint32_t opcode = 0; opcode < YL_IR_OPCODE_COUNT; ++opcode)
    reads.by_opcode[opcode] = static_cast<uint8_t>(register_reads_of(qarvi::ir::kOpcodeRoles[opcode]));
  return reads;
}();
static_assert(kRegisterReads.by_opcode[YL_IR_OP_CALL_METHOD] == (YL_VM_READS_A | YL_VM_READS_OPERANDS) &&
                  kRegisterReads.by_opcode[YL_IR_OP_ITER_INIT] == YL_VM_READS_B &&
                  kRegisterReads.by_opcode[YL_IR_OP_AWAIT] == YL_VM_READS_A,
              "register reads follow the operand roles");

/* Calls `visit` with every instruction of the function, in block order. */
template <typename Visit>
void for_each_instruction(const YLIrFunction* function, Visit visit) {
  for (uint64_t b = 0; b < function->block_count && function->blocks != nullptr; ++b) {
    const YLIrBlock& block = function->blocks[b];
    for (uint64_t i = 0; i < block.instruction_count && block.instructions != nullptr; ++i)
      visit(block.instructions[i]);
  }
}

/* Calls `visit` with every register field the instruction reads (see frame_register_reads). */
template <typename Visit>
void for_each_read(const YLIrInstruction& instruction, Visit visit) {
  const uint32_t reads = frame_register_reads(instruction.opcode);
  if (reads & YL_VM_READS_A) visit(instruction.a);
  if (reads & YL_VM_READS_B) visit(instruction.b);
  if (reads & YL_VM_READS_C) visit(instruction.c);
  if (reads & YL_VM_READS_OPERANDS)
    for (uint64_t i = 0; i < instruction.operand_count && instruction.operands != nullptr; ++i)
      visit(instruction.operands[i]);
}

/* Adds one use for every read of a register; `held`: the registers the frames hold, which every read of
 * a register in range names. */
void count_verified_uses(const YLIrFunction* function, uint32_t held, uint64_t* uses) {
  for_each_instruction(function, [&](const YLIrInstruction& instruction) {
    for_each_read(instruction, [&](uint32_t reg) {
      if (counts(reg, held)) ++uses[reg];
    });
  });
}

bool needs_receiver(const YLIrFunction* function) {
  return function->kind == YL_IR_FUNCTION_KIND_METHOD ||
         function->kind == YL_IR_FUNCTION_KIND_PROPERTY_INITIALIZER;
}

/* The metadata checks that depend on the function alone; a message format and false when one fails. */
bool check_slot_metadata(const YLIrFunction* function, const char** failure, size_t* failing_index) {
  if (function->slot_count > 0 && function->slots == nullptr) {
    *failure = "function '%s' has a slot count without slot metadata";
    return false;
  }
  uint64_t parameters = 0, captures = 0, receivers = 0;
  for (uint64_t i = 0; i < function->slot_count; ++i) {
    const YLIrSlot& slot = function->slots[i];
    if (slot.id != i || slot.name == nullptr || slot.type_name == nullptr) {
      *failure = "function '%s' has inconsistent slot metadata at index %zu";
      *failing_index = static_cast<size_t>(i);
      return false;
    }
    parameters += slot.storage == YL_IR_STORAGE_PARAMETER;
    captures += slot.storage == YL_IR_STORAGE_CAPTURE;
    receivers += slot.storage == YL_IR_STORAGE_RECEIVER;
  }
  if (parameters != function->parameter_count || captures != function->capture_count) {
    *failure = "function '%s' has inconsistent parameter or capture slot counts";
    return false;
  }
  const uint32_t receiver = function->receiver_slot;
  const bool receiver_ok = needs_receiver(function)
                               ? receivers == 1 && receiver != YL_IR_NONE &&
                                     receiver < function->slot_count &&
                                     function->slots[receiver].storage == YL_IR_STORAGE_RECEIVER
                               : receivers == 0 && receiver == YL_IR_NONE;
  if (!receiver_ok) {
    *failure = "function '%s' has inconsistent receiver-slot metadata";
    return false;
  }
  return true;
}

/* Marks the slots whose cells the function itself hands to closures it makes. */
void mark_captured_slots(const YLIrFunction* function, PlanArray<uint8_t>* captured) {
  for_each_instruction(function, [&](const YLIrInstruction& instruction) {
    if (instruction.opcode != YL_IR_OP_MAKE_CLOSURE || instruction.operands == nullptr) return;
    for (uint64_t k = 0; k < instruction.operand_count; ++k)
      if (instruction.operands[k] < function->slot_count) (*captured)[instruction.operands[k]] = 1;
  });
}

SlotBinding bind_slot(const YLIrSlot& slot, bool captured) {
  SlotBinding binding{CellSource::kOwned, Incoming::kNothing, normalized_declared_type(slot.type_name), 0};
  switch (slot.storage) {
    case YL_IR_STORAGE_PUBLIC:
      binding.source = CellSource::kPublic;
      break;
    case YL_IR_STORAGE_STATIC:
      binding.source = CellSource::kStatic;
      break;
    case YL_IR_STORAGE_CAPTURE:
      binding.source = CellSource::kCapture;
      break;
    default:
      binding.source = captured ? CellSource::kHeap : CellSource::kOwned;
      break;
  }
  if (slot.storage == YL_IR_STORAGE_PARAMETER) binding.incoming = Incoming::kArgument;
  if (slot.storage == YL_IR_STORAGE_RECEIVER) binding.incoming = Incoming::kReceiver;
  for (int kind = YL_VALUE_NULL; kind < YL_VALUE_DECIMAL; ++kind)
    if (cell_takes_without_check(binding.type, static_cast<YLValueKind>(kind)))
      binding.immediate_kinds = static_cast<uint16_t>(binding.immediate_kinds | 1u << kind);
  return binding;
}

/* `counted`: with the arrays of the counted-use protocol; `own_verified_uses`: the frame counts its
 * registers' reads itself (its plan does not outlive it). */
FrameLayout layout_for(const YLIrFunction* function, uint32_t registers_held, uint32_t iterators_held,
                       bool counted, bool own_verified_uses) {
  FrameLayout layout;
  layout.counted = counted;
  layout.registers_held = registers_held;
  layout.iterators_held = iterators_held;
  const size_t registers = registers_held;
  const size_t counted_registers = counted ? registers : 0;
  size_t at = 0;
  auto place = [&](size_t& field, size_t bytes) {
    field = at;
    at += align_up(bytes);
  };
  place(layout.registers, registers * sizeof(YLValue));
  place(layout.iterators, iterators_held * sizeof(YLVmIterator));
  place(layout.slot_cells, function->slot_count * sizeof(YLRuntimeCell*));
  place(layout.remaining, counted_registers * sizeof(uint64_t));
  place(layout.verified, own_verified_uses ? counted_registers * sizeof(uint64_t) : 0);
  place(layout.defined, counted_registers);
  place(layout.pending, counted_registers);
  layout.zeroed = at;
  place(layout.release_list, counted_registers * sizeof(uint32_t));
  place(layout.cells, function->slot_count * sizeof(YLRuntimeCell));
  layout.total = at;
  return layout;
}

/* True when the function's slots are the receiver's (from `first` = 1), then its parameters in order,
 * then slots that receive nothing, every one living in the frame. */
bool slots_in_call_order(const YLIrFunction* function, const YLVmFramePlan* plan, uint64_t first) {
  if (first > function->slot_count || (first == 1 && plan->slots[0].incoming != Incoming::kReceiver))
    return false;
  for (uint64_t i = 0; i < function->slot_count; ++i) {
    const SlotBinding& binding = plan->slots[i];
    const Incoming expected = i < first                               ? Incoming::kReceiver
                              : i < first + function->parameter_count ? Incoming::kArgument
                                                                      : Incoming::kNothing;
    if (binding.source != CellSource::kOwned || binding.incoming != expected) return false;
  }
  return true;
}

/* True for the declared types whose cells only ever hold values with nothing to release (NULL or one
 * of the type's own immediates). */
bool holds_immediates_only(YLTypeKind type) {
  return type == YL_TYPE_LOGICAL || type == YL_TYPE_INTEGER || type == YL_TYPE_NUMBER;
}

void build_plan(const YLIrFunction* function, YLVmFramePlan* plan) {
  uint32_t registers_held = 0, iterators_held = 0;
  frame_held_counts(function, &registers_held, &iterators_held);
  plan->verified_uses.allocate(registers_held);
  if (registers_held > 0) count_verified_uses(function, registers_held, plan->verified_uses.data());
  PlanArray<uint8_t> captured;
  captured.allocate(function->slot_count);
  mark_captured_slots(function, &captured);
  plan->slots.allocate(function->slot_count);
  plan->runs_code_block = function->kind == YL_IR_FUNCTION_KIND_CLOSURE || function->capture_count > 0;
  plan->quick = true;
  plan->owned_cells = true;
  plan->immediate_cells = true;
  for (uint64_t i = 0; i < function->slot_count; ++i) {
    plan->slots[i] = bind_slot(function->slots[i], captured[i]);
    if (plan->slots[i].incoming != Incoming::kNothing) plan->incoming_end = i + 1;
    const CellSource source = plan->slots[i].source;
    plan->quick = plan->quick && (source == CellSource::kOwned || source == CellSource::kCapture);
    plan->owned_cells = plan->owned_cells && source == CellSource::kOwned;
    plan->immediate_cells =
        plan->immediate_cells && source == CellSource::kOwned && holds_immediates_only(plan->slots[i].type);
  }
  plan->counted = layout_for(function, registers_held, iterators_held, true, false);
  plan->direct = layout_for(function, registers_held, iterators_held, false, false);
  plan->takes_receiver = needs_receiver(function);
  plan->plain_restart = function->capture_count == 0 && function->iterator_count == 0 &&
                        slots_in_call_order(function, plan, plan->takes_receiver ? 1 : 0);
  plan->restarts_unbound = plan->plain_restart && !plan->takes_receiver && !plan->runs_code_block;
  plan->restarts_method = plan->plain_restart && plan->takes_receiver && !plan->runs_code_block &&
                          cell_takes_without_check(plan->slots[0].type, YL_VALUE_OBJECT);
  plan->restarts_block = plan->plain_restart && !plan->takes_receiver;
}

/* Makes `block` hold at least `size` bytes (its old contents dropped); false, the block left empty, when
 * the memory is not there. */
__attribute__((noinline)) bool grow_block(YLVmFrameBlock* block, size_t size) {
  frame_block_free(block);
  const size_t capacity = (size + kKeptBlockStep - 1) / kKeptBlockStep * kKeptBlockStep;
  block->data = std::malloc(capacity); /* aligned for any record, kAlignment included */
  if (block->data == nullptr) return false;
  block->capacity = capacity;
  return true;
}

/* Clears what a direct frame in a kept block needs cleared: its registers, unless the block's last frame
 * left them released (YLVmFrameBlock.clean), and its iterators. Its slot cells are all written by the
 * caller (build_quick), so they stay as they are. */
inline void clear_kept(YLVmFrameBlock* kept, const FrameLayout& layout, bool has_iterators) {
  auto* base = static_cast<unsigned char*>(kept->data);
  const size_t register_bytes = layout.iterators; /* registers come first */
  if (kept->clean < register_bytes) std::memset(base, 0, register_bytes);
  if (has_iterators) std::memset(base + layout.iterators, 0, layout.slot_cells - layout.iterators);
  kept->clean = register_bytes; /* once this frame is released */
}

/* Places the frame's arrays by `layout` in one block: the caller's `kept` block (direct layouts only)
 * when it is given and can hold them, else one from the arena or the heap. `shared_uses` are the plan's
 * verified use counts when it outlives the frame, NULL when the frame keeps a copy of `uses`. */
__attribute__((always_inline)) inline void attach_storage(YLVmFrame* frame, YLVmEngineCore* core,
                                                          const FrameLayout& layout, const uint64_t* uses,
                                                          bool shared_uses, YLVmFrameBlock* kept = nullptr) {
  const YLIrFunction* function = frame->function;
  frame->held_registers = layout.registers_held;
  frame->held_iterators = layout.iterators_held;
  if (layout.total == 0) return;
  YLVmFrameArena* arena = nullptr;
  unsigned char* base = nullptr;
  if (kept != nullptr && (kept->capacity >= layout.total || grow_block(kept, layout.total))) {
    base = static_cast<unsigned char*>(kept->data);
    frame->storage_kept = 1;
    clear_kept(kept, layout, layout.iterators_held > 0);
  } else {
    arena = core->arena;
    void* block = arena != nullptr ? arena->try_allocate(layout.total) : nullptr;
    if (block == nullptr) {
      arena = nullptr;
      block = yl_xmalloc(layout.total);
    }
    base = static_cast<unsigned char*>(block);
    std::memset(base, 0, layout.zeroed);
  }
  frame->storage = base;
  frame->storage_arena = arena;
  if (layout.registers_held > 0) frame->registers = reinterpret_cast<YLValue*>(base + layout.registers);
  if (layout.iterators_held > 0) frame->iterators = reinterpret_cast<YLVmIterator*>(base + layout.iterators);
  if (function->slot_count > 0) {
    frame->owned_cells = reinterpret_cast<YLRuntimeCell*>(base + layout.cells);
    frame->slot_cells = reinterpret_cast<YLRuntimeCell**>(base + layout.slot_cells);
  }
  if (!layout.counted || layout.registers_held == 0) return;
  frame->remaining_uses = reinterpret_cast<uint64_t*>(base + layout.remaining);
  frame->release_list = reinterpret_cast<uint32_t*>(base + layout.release_list);
  frame->defined = base + layout.defined;
  frame->release_pending = base + layout.pending;
  if (shared_uses) {
    frame->verified_uses = uses;
  } else {
    auto* own = reinterpret_cast<uint64_t*>(base + layout.verified);
    std::memcpy(own, uses, layout.registers_held * sizeof(uint64_t));
    frame->verified_uses = own;
  }
}

class PrepareError {
 public:
  PrepareError(const YLVmEngineCore* core, YLVmFrame* frame, YLSourceLocation location, YLValue* error_out)
      : core_(core), frame_(frame), location_(location), error_out_(error_out) {}

  bool fail(const char* code, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    if (error_out_ != nullptr) {
      va_list arguments;
      va_start(arguments, format);
      *error_out_ =
          qarvi::runtime::make_runtime_errorv(yl_vm_core_stack(core_), code, location_, format, arguments);
      va_end(arguments);
    }
    frame_free(frame_);
    return false;
  }

 private:
  const YLVmEngineCore* core_;
  YLVmFrame* frame_;
  YLSourceLocation location_;
  YLValue* error_out_;
};

bool closure_matches_module(const YLCodeblock* block, const YLIrFunction* function,
                            const YLBytecodeModule* module) {
  if (block == nullptr || block->code_kind != YL_CODEBLOCK_VM) return false;
  if (block->module_id_high != yl_bytecode_module_id_high64(module) ||
      block->module_id_low != yl_bytecode_module_id_low64(module))
    return false;
  if (block->capture_count != function->capture_count) return false;
  return block->capture_count == 0 || block->captures != nullptr;
}

/* Caches the plan of a function that passed the checks; NULL when the cache cannot grow (the caller
 * then builds a plan for the one frame), so no allocation failure escapes as an exception. */
const YLVmFramePlan* remember_plan(YLVmFrameArena* arena, const YLIrFunction* function) {
  try {
    auto& slot = arena->plans[function];
    slot = std::make_unique<YLVmFramePlan>();
    build_plan(function, slot.get());
    return slot.get();
  } catch (const std::bad_alloc&) {
    arena->plans.erase(function);
    return nullptr;
  }
}

const YLVmFramePlan* known_plan(YLVmFrameArena* arena, const YLIrFunction* function) {
  if (arena == nullptr) return nullptr;
  if (arena->last_function == function) return arena->last_plan;
  auto found = arena->plans.find(function);
  if (found == arena->plans.end()) return nullptr;
  arena->last_function = function;
  arena->last_plan = found->second.get();
  return arena->last_plan;
}

const YLBytecodePreparedFunction* prepared_for(const YLVmFramePlan* plan, const YLBytecodeModule* module,
                                               const YLIrFunction* function) {
  if (plan != nullptr && module != nullptr && plan->prepared_module == module) return plan->prepared;
  const YLBytecodePreparedFunction* prepared = yl_bytecode_prepared_function(module, function->id);
  if (plan != nullptr && module != nullptr) {
    plan->prepared_module = module;
    plan->prepared = prepared;
    plan->module_high = yl_bytecode_module_id_high64(module);
    plan->module_low = yl_bytecode_module_id_low64(module);
  }
  return prepared;
}

/* A frame-owned cell: laid out like any cell so every cell routine works on it, never tracked. */
YLRuntimeCell* frame_owned_cell(YLVmFrame* frame, uint64_t slot, YLTypeKind type) {
  YLRuntimeCell* cell = &frame->owned_cells[slot];
  cell->node = YLTrackedNode{};
  cell->value = YLValue{};
  cell->reserved = 0;
  cell->node.ref_count = 1;
  cell->node.size = sizeof(YLRuntimeCell);
  cell->node.node_kind = YL_NODE_KIND_CELL;
  cell->declared_type = type;
  return cell;
}

inline void release_if_heap(YLValue* value) {
  if (value->kind >= YL_VALUE_DECIMAL) yl_value_release(value);
}

const char* argument_noun(const YLIrFunction* function) {
  if (function->kind == YL_IR_FUNCTION_KIND_METHOD) return "method";
  if (function->kind == YL_IR_FUNCTION_KIND_CLOSURE) return "code block";
  return "routine";
}

/* The cell of one slot, NULL with the error given to `error` when a table is missing. */
YLRuntimeCell* slot_cell(YLVmEngineCore* core, YLVmFrame* frame, const YLIrSlot& slot, uint64_t index,
                         const SlotBinding& binding, const YLCodeblock* block, uint64_t* next_capture) {
  switch (binding.source) {
    case CellSource::kOwned:
      return frame_owned_cell(frame, index, binding.type);
    case CellSource::kHeap:
      return yl_runtime_cell_new(binding.type, yl_value_null());
    case CellSource::kCapture:
      return yl_runtime_cell_retain(block->captures[(*next_capture)++].cell);
    case CellSource::kPublic:
      if (core->public_cells == nullptr) return nullptr;
      return yl_runtime_cell_retain(
          persistent_get_or_add(core->public_cells, nullptr, slot.name, binding.type)->cell);
    case CellSource::kStatic: {
      if (core->static_cells == nullptr) return nullptr;
      const char* owner = frame->function->qualified_name != nullptr ? frame->function->qualified_name : "";
      return yl_runtime_cell_retain(
          persistent_get_or_add(core->static_cells, owner, slot.name, binding.type)->cell);
    }
  }
  return nullptr;
}

/* True when a closure's code block passes the checks of frame_prepare: made in the active module (the
 * plan's), with the function's captures, each one a cell. */
__attribute__((always_inline)) inline bool code_block_fits(const YLCodeblock* block,
                                                           const YLIrFunction* function,
                                                           const YLVmFramePlan* plan) {
  if (block == nullptr || block->code_kind != YL_CODEBLOCK_VM || block->module_id_high != plan->module_high ||
      block->module_id_low != plan->module_low || block->capture_count != function->capture_count)
    return false;
  if (block->capture_count > 0 && block->captures == nullptr) return false;
  for (uint64_t i = 0; i < block->capture_count; ++i)
    if (block->captures[i].cell == nullptr) return false;
  return true;
}

/* The common call: a cached plan whose cells live in the frame or come from the code block, the
 * prepared function known for the active module, the right number of arguments, the receiver a method
 * needs, a code block that fits, and arguments that fit their parameters as they are. Every check of
 * frame_prepare holds then, so this builds the frame without them; false (the frame holding nothing)
 * when any condition fails, and the general path runs and reports. */
/* Writes every field of a frame about to run `function`: what the call sets, and the rest cleared (field
 * by field, which is cheaper than clearing the record and writing it again). */
__attribute__((always_inline)) inline void begin_frame(const YLVmEngineCore* core, YLVmFrame* frame,
                                                       const YLIrFunction* function,
                                                       const YLBytecodePreparedFunction* prepared,
                                                       const YLSourceLocation& call_site) {
  frame->link = YLCallStackLink{function->qualified_name, call_site, yl_vm_core_stack(core)};
  frame->module_state = core->module_state;
  frame->function = function;
  frame->prepared_function = prepared;
  frame->parent = core->current_frame;
  frame->call_site = call_site;
  frame->slot_cells = nullptr;
  frame->owned_cells = nullptr;
  frame->registers = nullptr;
  frame->defined = nullptr;
  frame->verified_uses = nullptr;
  frame->remaining_uses = nullptr;
  frame->release_pending = nullptr;
  frame->release_list = nullptr;
  frame->release_count = 0;
  frame->iterators = nullptr;
  frame->handlers = nullptr;
  frame->handler_count = 0;
  frame->handler_capacity = 0;
  frame->pending_action = YL_VM_PENDING_NONE;
  frame->pending_target = YL_IR_NONE;
  frame->pending_depth = 0;
  frame->pending_value = YLValue{};
  frame->current_block = function->entry_block;
  frame->storage_kept = 0;
  frame->held_registers = 0;
  frame->held_iterators = 0;
  frame->instruction_index = 0;
  frame->storage = nullptr;
  frame->storage_arena = nullptr;
  static_assert(sizeof(YLVmFrame) == 272, "begin_frame writes every field of YLVmFrame");
}

/* Copies an immediate argument into a cell field by field: the caller usually wrote its register that
 * way an instruction ago, and one wide load of narrower stores waits for them to retire. */
__attribute__((always_inline)) inline void take_immediate(YLValue* cell_value, const YLValue& given) {
  cell_value->kind = given.kind;
  cell_value->reserved = 0;
  cell_value->as.bits = given.as.bits;
}

/* take_immediate, or a new reference to a heap value. */
__attribute__((always_inline)) inline void take_argument(YLValue* cell_value, const YLValue& given) {
  if (given.kind >= YL_VALUE_DECIMAL)
    *cell_value = yl_value_copy(given);
  else
    take_immediate(cell_value, given);
}

/* Where the arguments of a call are: an array of values (or ArgumentRegisters, ArgumentSlots). */
struct ArgumentArray {
  const YLValue* values;
  const YLValue& operator[](uint64_t i) const { return values[i]; }
};

/* bind_arguments for a plan known to put the receiver's slot first (when it takes one), then the
 * parameters in order (plain_restart), so the slots' bindings need not be read: `first` is the slot of
 * the first argument, 1 exactly when the plan takes a receiver. */
template <typename Arguments, typename Visit>
__attribute__((always_inline)) inline bool bind_in_call_order(const YLVmFramePlan* plan, uint64_t first,
                                                              const YLValue* receiver, Arguments arguments,
                                                              Visit visit) {
  const SlotBinding* slots = plan->slots.data();
  if (first == 1 && receiver != nullptr && !visit(0, slots[0], *receiver)) return false;
  for (uint64_t i = first; i < plan->incoming_end; ++i)
    if (!visit(i, slots[i], arguments[i - first])) return false;
  return true;
}

/* The one argument binding of every preparation tier: visits, in slot order, each slot that receives a
 * value when the frame is made (the receiver slot the receiver, when one is given; the i-th parameter
 * slot the i-th argument) with the slot's index, its binding and the value, and stops at the first slot
 * `visit` refuses. The tiers visit to check that the values fit and to store them. `InCallOrder`: see
 * bind_in_call_order (a restart, whose shape settles `first`, calls it itself). */
template <bool InCallOrder, typename Arguments, typename Visit>
__attribute__((always_inline)) inline bool bind_arguments(const YLVmFramePlan* plan, const YLValue* receiver,
                                                          Arguments arguments, Visit visit) {
  if constexpr (InCallOrder)
    return bind_in_call_order(plan, plan->takes_receiver ? 1 : 0, receiver, arguments, visit);
  const SlotBinding* slots = plan->slots.data();
  uint64_t next_argument = 0;
  for (uint64_t i = 0; i < plan->incoming_end; ++i) {
    const SlotBinding& binding = slots[i];
    if (binding.incoming == Incoming::kArgument) {
      if (!visit(i, binding, arguments[next_argument++])) return false;
    } else if (binding.incoming == Incoming::kReceiver && receiver != nullptr &&
               !visit(i, binding, *receiver)) {
      return false;
    }
  }
  return true;
}

/* True when every value of the call fits its slot as it is. */
template <bool InCallOrder, typename Arguments>
__attribute__((always_inline)) inline bool arguments_fit(const YLVmFramePlan* plan, const YLValue* receiver,
                                                         Arguments arguments) {
  return bind_arguments<InCallOrder>(
      plan, receiver, arguments,
      [](uint64_t, const SlotBinding& binding, const YLValue& given)
          __attribute__((always_inline)) { return cell_takes_without_check(binding.type, given.kind); });
}

/* Stores the values of a call that fits (arguments_fit) into their slots' cells, which are the frame's
 * own (the fit tiers build no other cells for slots that receive values). */
template <bool InCallOrder, typename Arguments>
__attribute__((always_inline)) inline void take_arguments(YLVmFrame* frame, const YLVmFramePlan* plan,
                                                          const YLValue* receiver, Arguments arguments) {
  YLRuntimeCell* const cells = frame->owned_cells;
  bind_arguments<InCallOrder>(
      plan, receiver, arguments,
      [cells](uint64_t i, const SlotBinding&, const YLValue& given) __attribute__((always_inline)) {
        take_argument(&cells[i].value, given);
        return true;
      });
}

/* True when `frame` is the record left at rest in `kept` by the last call of `function` (see
 * YLVmFrameBlock.resting, which every preparation of another frame in the record clears): its arrays are
 * still laid out for the function in the block, and hold nothing. */
inline bool is_resting(const YLVmFrameBlock* kept, const YLIrFunction* function) {
  return kept->resting == function;
}

/* Writes what two calls of one function can differ in into a resting record (begin_frame wrote the rest
 * the same way), leaving its cells to the caller. The pending action stays as begin_frame left it: only
 * a routine without TRY blocks rests, and only after a plain return, so nothing it ran set one that an
 * error routed to no handler did not clear. */
__attribute__((always_inline)) inline void restart_record(YLVmEngineCore* core, YLVmFrame* frame,
                                                          const YLIrFunction* function,
                                                          const YLSourceLocation& call_site,
                                                          YLVmFrameBlock* block) {
  block->resting = nullptr;
  frame->link.call_site = call_site;
  frame->link.parent = yl_vm_core_stack(core);
  frame->module_state = core->module_state;
  frame->parent = core->current_frame;
  frame->call_site = call_site;
  if (frame->held_registers > 0) frame->registers = static_cast<YLValue*>(block->data);
  frame->current_block = function->entry_block;
  frame->instruction_index = 0;
}

/* The copying restart (RestartShape::kValues): the record at rest in `block` after a call of the same
 * function, which the plan lays out in call order (plain_restart), takes this call's values when they fit
 * as they are, heap values copied; only what two calls differ in is written. `Bound` when the call may
 * pass a receiver or a code block. False with nothing done otherwise. */
template <bool Bound, typename Arguments>
__attribute__((always_inline)) inline bool restart_copying(
    YLVmEngineCore* core, YLVmFrame* frame, const YLVmFramePlan* plan, const YLIrFunction* function,
    Arguments arguments, uint64_t argument_count, const YLValue* receiver, const YLValue* code_block,
    const YLSourceLocation& call_site, YLVmFrameBlock* block) {
  /* at rest, the plan's prepared function is the record's for this module, and the block's registers
   * are clean */
  if (!(Bound ? plan->plain_restart : plan->restarts_unbound) || !is_resting(block, function) ||
      plan->prepared_module != core->module || argument_count != function->parameter_count)
    return false;
  /* restarts_unbound excludes a receiver; said here, the binding below knows its slots start at 0 */
  if (!Bound && plan->takes_receiver) return false;
  const bool takes_receiver = Bound && plan->takes_receiver;
  if (takes_receiver && (receiver == nullptr || receiver->kind != YL_VALUE_OBJECT)) return false;
  if (Bound && plan->runs_code_block &&
      !code_block_fits(code_block != nullptr ? yl_value_as_codeblock(code_block) : nullptr, function, plan))
    return false;
  if (!arguments_fit<true>(plan, receiver, arguments)) return false;
  restart_record(core, frame, function, call_site, block);
  take_arguments<true>(frame, plan, receiver, arguments);
  YLRuntimeCell* const cells = frame->owned_cells;
  for (uint64_t i = plan->incoming_end; i < function->slot_count; ++i) cells[i].value = YLValue{};
  return true;
}

/* A new reference to an OBJECT receiver, as yl_value_copy makes it (in line: every method call takes
 * one). */
__attribute__((always_inline)) inline YLValue copy_object(const YLValue& object) {
  YLTrackedNode* node = &object.as.body->node;
  if ((node->flags & YL_NODE_FLAG_COLLECTING) == 0) ++node->ref_count;
  return object;
}

/* The restarts with immediates (RestartShape kRoutine, kMethod and kCodeBlock): what the plan settles
 * read as one flag (restarts_unbound, restarts_method or restarts_block, which also settle what the call
 * does not pass and where its arguments start), and each argument checked and stored in one pass. */
template <RestartShape Shape, typename Arguments>
__attribute__((always_inline)) inline bool restart_immediates(
    YLVmEngineCore* core, YLVmFrame* frame, const YLVmFramePlan* plan, const YLIrFunction* function,
    Arguments arguments, uint64_t argument_count, const YLValue* receiver, const YLValue* code_block,
    const YLSourceLocation& call_site, YLVmFrameBlock* block) {
  const bool settled = Shape == RestartShape::kRoutine  ? plan->restarts_unbound
                       : Shape == RestartShape::kMethod ? plan->restarts_method
                                                        : plan->restarts_block;
  if (!settled || !is_resting(block, function) || plan->prepared_module != core->module ||
      argument_count != function->parameter_count)
    return false;
  const uint64_t first = Shape == RestartShape::kMethod ? 1 : 0;
  if (first == 1 && (receiver == nullptr || receiver->kind != YL_VALUE_OBJECT)) return false;
  if (Shape == RestartShape::kCodeBlock && plan->runs_code_block &&
      !code_block_fits(code_block != nullptr ? yl_value_as_codeblock(code_block) : nullptr, function, plan))
    return false;
  /* the argument cells of a record at rest hold nothing to release, so an argument is stored as soon as
   * it is known to fit: a refusal leaves immediates there, which every tier writes over; the receiver is
   * stored once the call is sure to restart */
  YLRuntimeCell* const cells = frame->owned_cells;
  const bool bound = bind_in_call_order(
      plan, first, nullptr, arguments,
      [cells](uint64_t i, const SlotBinding& binding, const YLValue& given) __attribute__((always_inline)) {
        if (((binding.immediate_kinds >> given.kind) & 1u) == 0) return false;
        take_immediate(&cells[i].value, given);
        return true;
      });
  if (!bound) return false;
  restart_record(core, frame, function, call_site, block);
  if (first == 1) cells[0].value = copy_object(*receiver);
  for (uint64_t i = plan->incoming_end; i < function->slot_count; ++i) cells[i].value = YLValue{};
  return true;
}

/* Builds the frame of a call that passed the conditions of prepare_quick; false (nothing done) when an
 * argument does not fit its parameter as it is. A direct frame takes its storage from `kept` when one
 * is given. */
template <typename Arguments>
bool build_quick(YLVmEngineCore* core, YLVmFrame* frame, const YLVmFramePlan* plan,
                 const YLIrFunction* function, const YLValue* receiver, Arguments arguments,
                 const YLCodeblock* block, const YLSourceLocation& call_site, bool counted,
                 YLVmFrameBlock* kept) {
  if (!arguments_fit<false>(plan, receiver, arguments)) return false;
  if (kept != nullptr) kept->resting = nullptr;
  begin_frame(core, frame, function, plan->prepared, call_site);
  attach_storage(frame, core, counted ? plan->counted : plan->direct, plan->verified_uses.data(), true,
                 counted ? nullptr : kept);
  uint64_t next_capture = 0;
  for (uint64_t i = 0; i < function->slot_count; ++i) {
    const SlotBinding& binding = plan->slots[i];
    frame->slot_cells[i] = binding.source == CellSource::kOwned
                               ? frame_owned_cell(frame, i, binding.type)
                               : yl_runtime_cell_retain(block->captures[next_capture++].cell);
  }
  take_arguments<false>(frame, plan, receiver, arguments);
  return true;
}

template <typename Arguments>
bool prepare_quick(YLVmEngineCore* core, YLVmFrame* frame, const YLVmFramePlan* plan,
                   const YLIrFunction* function, const YLValue* receiver, Arguments arguments,
                   size_t argument_count, const YLValue* code_block, const YLSourceLocation& call_site,
                   bool counted, YLVmFrameBlock* kept = nullptr) {
  if (!plan->quick || plan->prepared_module != core->module || plan->prepared == nullptr ||
      argument_count != function->parameter_count ||
      (needs_receiver(function) && (receiver == nullptr || receiver->kind != YL_VALUE_OBJECT)))
    return false;
  const YLCodeblock* block = nullptr;
  if (plan->runs_code_block) {
    block = code_block != nullptr ? yl_value_as_codeblock(code_block) : nullptr;
    if (!code_block_fits(block, function, plan)) return false;
  }
  return build_quick(core, frame, plan, function, receiver, arguments, block, call_site, counted, kept);
}

/* frame_prepare with every check, with or without the counted-use arrays; `plan` is the cached plan
 * of the function, or NULL. */
__attribute__((noinline)) bool prepare_checked(YLVmEngineCore* core, YLVmFrame* frame,
                                               const YLIrFunction* function, const YLVmFramePlan* plan,
                                               const YLValue* receiver, const YLValue* arguments,
                                               size_t argument_count, const YLValue* code_block,
                                               YLSourceLocation call_site, YLValue* error_out, bool counted) {
  *frame = YLVmFrame{};
  frame->pending_target = YL_IR_NONE;
  PrepareError error(core, frame, call_site, error_out);
  if (function == nullptr) return error.fail("YLR3023", "YVM call frame has no function metadata");
  const char* name = routine_name(function);
  frame->module_state = core->module_state;
  frame->function = function;
  frame->prepared_function = prepared_for(plan, core->module, function);
  frame->parent = core->current_frame;
  frame->call_site = call_site;
  frame->current_block = function->entry_block;
  frame->link = YLCallStackLink{function->qualified_name, call_site, yl_vm_core_stack(core)};
  if (frame->prepared_function == nullptr)
    return error.fail("YLR3023", "function '%s' has no prepared YVM dispatch table", name);
  if (argument_count > 0 && arguments == nullptr)
    return error.fail("YLR3023", "function '%s' received an argument count without an argument array", name);

  YLVmFramePlan own_plan; /* for this frame alone when no plan can be cached */
  bool cached_plan = plan != nullptr;
  if (!cached_plan) {
    const char* failure = nullptr;
    size_t failing_index = 0;
    if (!check_slot_metadata(function, &failure, &failing_index))
      return error.fail("YLR3023", failure, name, failing_index);
    if (core->arena != nullptr) plan = remember_plan(core->arena, function);
    cached_plan = plan != nullptr;
    if (!cached_plan) {
      build_plan(function, &own_plan);
      plan = &own_plan;
    }
  }

  if (argument_count != function->parameter_count)
    return error.fail("YLR3002", "%s '%s' expects %zu argument%s but received %zu", argument_noun(function),
                      name, static_cast<size_t>(function->parameter_count),
                      function->parameter_count == 1 ? "" : "s", argument_count);
  if (needs_receiver(function) && (receiver == nullptr || receiver->kind != YL_VALUE_OBJECT))
    return error.fail("YLR3014", "method '%s' requires an OBJECT receiver", name);
  const YLCodeblock* block = code_block != nullptr ? yl_value_as_codeblock(code_block) : nullptr;
  if (function->kind == YL_IR_FUNCTION_KIND_CLOSURE || function->capture_count > 0) {
    if (!closure_matches_module(block, function, core->module))
      return error.fail("YLR3015", "closure '%s' has incompatible capture metadata", name);
    for (uint64_t i = 0; i < block->capture_count; ++i)
      if (block->captures[i].cell == nullptr)
        return error.fail("YLR3015", "closure '%s' contains a missing captured cell",
                          function->qualified_name != nullptr ? function->qualified_name : "<closure>");
  }

  if (cached_plan)
    attach_storage(frame, core, counted ? plan->counted : plan->direct, plan->verified_uses.data(), true);
  else
    attach_storage(
        frame, core,
        layout_for(function, plan->counted.registers_held, plan->counted.iterators_held, counted, counted),
        plan->verified_uses.data(), false);

  /* the cells are made in slot order, each one before the values of the slots after it are bound */
  uint64_t made_cells = 0, next_capture = 0;
  const char* missing_table = nullptr;
  const auto make_cells = [&](uint64_t end) {
    for (; made_cells < end; ++made_cells) {
      const SlotBinding& binding = plan->slots[made_cells];
      YLRuntimeCell* cell =
          slot_cell(core, frame, function->slots[made_cells], made_cells, binding, block, &next_capture);
      frame->slot_cells[made_cells] = cell;
      if (cell == nullptr) {
        missing_table = binding.source == CellSource::kPublic ? "PUBLIC" : "STATIC";
        return false;
      }
    }
    return true;
  };
  YLValue failure = yl_value_null();
  const auto assign = [&](uint64_t i, const SlotBinding& binding, const YLValue& given) {
    if (!make_cells(i + 1)) return false;
    YLRuntimeCell* cell = frame->slot_cells[i];
    const YLValue incoming = given.kind < YL_VALUE_DECIMAL ? given : yl_value_copy(given);
    if (cell->value.kind == YL_VALUE_NULL && cell_takes_without_check(binding.type, incoming.kind)) {
      cell->value = incoming;
      return true;
    }
    const YLIrSlot& slot = function->slots[i];
    return cell_assign(yl_vm_core_stack(core), cell, incoming, slot.name, &failure,
                       source_loc_from_span(&slot.span));
  };
  if (bind_arguments<false>(plan, receiver, ArgumentArray{arguments}, assign) &&
      make_cells(function->slot_count))
    return true;
  if (missing_table != nullptr)
    return error.fail("YLR3023", "function '%s' has no %s cell table", name, missing_table);
  if (error_out != nullptr)
    *error_out = failure;
  else
    yl_value_release(&failure);
  frame_free(frame);
  return false;
}

/* True when the frame holds nothing to release but its storage: no registers left (a plain return
 * released them), no iterators, handlers or pending value, and only immediates in cells of its own. */
bool holds_only_immediates(const YLVmFrame* frame) {
  if (frame->registers != nullptr || frame->iterators != nullptr || frame->handler_count != 0 ||
      frame->handlers != nullptr || frame->pending_value.kind >= YL_VALUE_DECIMAL ||
      frame->function == nullptr)
    return false;
  const uint64_t slot_count = frame->slot_cells != nullptr ? frame->function->slot_count : 0;
  for (uint64_t i = 0; i < slot_count; ++i) {
    const YLRuntimeCell* cell = frame->slot_cells[i];
    if (cell != &frame->owned_cells[i] || cell->value.kind >= YL_VALUE_DECIMAL) return false;
  }
  return true;
}

/* frame_release in every case. */
__attribute__((noinline)) void release_held(YLVmFrame* frame) {
  const YLIrFunction* function = frame->function;
  if (function != nullptr && frame->storage != nullptr) {
    /* locals: releasing a value could alias the frame's fields as far as the compiler knows */
    YLRuntimeCell** const cells = frame->slot_cells;
    YLRuntimeCell* const owned = frame->owned_cells;
    const uint64_t slot_count = cells != nullptr ? function->slot_count : 0;
    for (uint64_t i = 0; i < slot_count; ++i) {
      YLRuntimeCell* cell = cells[i];
      if (cell == &owned[i])
        release_if_heap(&cell->value);
      else
        yl_runtime_cell_release(cell);
    }
    YLValue* const registers = frame->registers;
    const uint32_t register_count = registers != nullptr ? frame->held_registers : 0;
    for (uint32_t r = 0; r < register_count; ++r) release_if_heap(&registers[r]);
    for (uint32_t i = 0; frame->iterators != nullptr && i < frame->held_iterators; ++i)
      qarvi::vm::iterator_clear(&frame->iterators[i]);
  }
  while (frame->handler_count > 0) qarvi::vm::handler_pop(frame);
  if (frame->handlers != nullptr) std::free(frame->handlers);
  release_if_heap(&frame->pending_value);
  if (frame->storage != nullptr && !frame->storage_kept) {
    if (frame->storage_arena != nullptr)
      frame->storage_arena->release(frame->storage);
    else
      std::free(frame->storage);
  }
}

/* frame_prepare with or without the counted-use arrays. */
bool prepare_frame(YLVmEngineCore* core, YLVmFrame* frame, const YLIrFunction* function,
                   const YLValue* receiver, const YLValue* arguments, size_t argument_count,
                   const YLValue* code_block, YLSourceLocation call_site, YLValue* error_out, bool counted) {
  const YLVmFramePlan* plan = function != nullptr ? known_plan(core->arena, function) : nullptr;
  if (plan != nullptr && (argument_count == 0 || arguments != nullptr) &&
      prepare_quick(core, frame, plan, function, receiver, ArgumentArray{arguments}, argument_count,
                    code_block, call_site, counted))
    return true;
  return prepare_checked(core, frame, function, plan, receiver, arguments, argument_count, code_block,
                         call_site, error_out, counted);
}

}  // namespace

uint32_t frame_register_reads(uint32_t opcode) {
  return opcode < YL_IR_OPCODE_COUNT ? kRegisterReads.by_opcode[opcode] : 0;
}

void frame_held_counts(const YLIrFunction* function, uint32_t* registers_out, uint32_t* iterators_out) {
  uint32_t registers = 0, iterators = 0;
  const auto name_register = [&](uint32_t reg) {
    if (counts(reg, function->register_count) && reg >= registers) registers = reg + 1;
  };
  for_each_instruction(function, [&](const YLIrInstruction& instruction) {
    name_register(instruction.result);
    for_each_read(instruction, name_register);
    if (instruction.opcode == YL_IR_OP_ITER_INIT && instruction.a < function->iterator_count &&
        instruction.a >= iterators)
      iterators = instruction.a + 1;
  });
  *registers_out = registers;
  *iterators_out = iterators;
}

}  // namespace qarvi::vm

extern "C" {

YLVmFrameArena* yl_vm_frame_arena_create(void) {
  return new (std::nothrow) YLVmFrameArena();
}

void yl_vm_frame_arena_destroy(YLVmFrameArena* arena) {
  delete arena;
}

size_t yl_vm_frame_arena_chunk_bytes(const YLVmFrameArena* arena) {
  size_t bytes = 0;
  if (arena != nullptr)
    for (const Chunk& chunk : arena->chunks) bytes += chunk.size;
  return bytes;
}

}  // extern "C"

namespace qarvi::vm {

YLSourceLocation source_loc_from_span(const YLSourceSpan* span) {
  if (span == nullptr) return YLSourceLocation{"<source>", 0, 1, 1};
  YLSourceLocation location = span->location;
  if (location.path == nullptr) location.path = "<source>";
  if (location.line == 0) location.line = 1;
  if (location.column == 0) location.column = 1;
  return location;
}

bool frame_prepare(YLVmEngineCore* core, YLVmFrame* frame, const YLIrFunction* function,
                   const YLValue* receiver, const YLValue* arguments, size_t argument_count,
                   const YLValue* code_block, YLSourceLocation call_site, YLValue* error_out) {
  return prepare_frame(core, frame, function, receiver, arguments, argument_count, code_block, call_site,
                       error_out, true);
}

bool frame_prepare_direct(YLVmEngineCore* core, YLVmFrame* frame, const YLIrFunction* function,
                          const YLValue* receiver, const YLValue* arguments, size_t argument_count,
                          const YLValue* code_block, YLSourceLocation call_site, YLValue* error_out) {
  return prepare_frame(core, frame, function, receiver, arguments, argument_count, code_block, call_site,
                       error_out, false);
}

bool frame_plan_immediate_cells(const YLVmFramePlan* plan) {
  return plan->immediate_cells;
}

bool frame_plan_owned_cells(const YLVmFramePlan* plan) {
  return plan->owned_cells;
}

const YLVmFramePlan* frame_quick_plan(const YLVmEngineCore* core, const YLIrFunction* function) {
  const YLVmFramePlan* plan = function != nullptr ? known_plan(core->arena, function) : nullptr;
  return plan != nullptr && plan->quick ? plan : nullptr;
}

bool frame_prepare_from_registers(YLVmEngineCore* core, YLVmFrame* frame, const YLVmFramePlan* plan,
                                  const YLIrFunction* function, const YLValue* registers,
                                  const uint32_t* operands, uint64_t operand_count, const YLValue* receiver,
                                  const YLValue* code_block, const YLSourceLocation* call_site,
                                  YLVmFrameBlock* block) {
  if (operand_count > 0 && operands == nullptr) return false;
  return prepare_quick(core, frame, plan, function, receiver, ArgumentRegisters{registers, operands},
                       operand_count, code_block, *call_site, false, block);
}

template <RestartShape Shape, typename Arguments>
bool frame_restart(YLVmEngineCore* core, YLVmFrame* frame, const YLVmFramePlan* plan,
                   const YLIrFunction* function, const FrameRestart<Shape, Arguments>& call,
                   YLVmFrameBlock* block) {
  if constexpr (std::is_same_v<Arguments, ArgumentRegisters>)
    if (call.count > 0 && call.arguments.operands == nullptr) return false;
  if constexpr (Shape != RestartShape::kValues) {
    return restart_immediates<Shape>(core, frame, plan, function, call.arguments, call.count, call.receiver,
                                     call.code_block, *call.call_site, block);
  } else {
    if (call.receiver == nullptr && call.code_block == nullptr)
      return restart_copying<false>(core, frame, plan, function, call.arguments, call.count, nullptr, nullptr,
                                    *call.call_site, block);
    return restart_copying<true>(core, frame, plan, function, call.arguments, call.count, call.receiver,
                                 call.code_block, *call.call_site, block);
  }
}

/* the shapes call sites restart with */
template bool frame_restart(YLVmEngineCore*, YLVmFrame*, const YLVmFramePlan*, const YLIrFunction*,
                            const FrameRestart<RestartShape::kRoutine, ArgumentRegisters>&, YLVmFrameBlock*);
template bool frame_restart(YLVmEngineCore*, YLVmFrame*, const YLVmFramePlan*, const YLIrFunction*,
                            const FrameRestart<RestartShape::kMethod, ArgumentRegisters>&, YLVmFrameBlock*);
template bool frame_restart(YLVmEngineCore*, YLVmFrame*, const YLVmFramePlan*, const YLIrFunction*,
                            const FrameRestart<RestartShape::kCodeBlock, ArgumentRegisters>&,
                            YLVmFrameBlock*);
template bool frame_restart(YLVmEngineCore*, YLVmFrame*, const YLVmFramePlan*, const YLIrFunction*,
                            const FrameRestart<RestartShape::kValues, ArgumentRegisters>&, YLVmFrameBlock*);
template bool frame_restart(YLVmEngineCore*, YLVmFrame*, const YLVmFramePlan*, const YLIrFunction*,
                            const FrameRestart<RestartShape::kMethod, ArgumentSlots>&, YLVmFrameBlock*);
template bool frame_restart(YLVmEngineCore*, YLVmFrame*, const YLVmFramePlan*, const YLIrFunction*,
                            const FrameRestart<RestartShape::kCodeBlock, ArgumentSlots>&, YLVmFrameBlock*);

void frame_block_free(YLVmFrameBlock* block) {
  std::free(block->data);
  *block = YLVmFrameBlock{};
}

void frame_free(YLVmFrame* frame) {
  if (frame == nullptr) return;
  frame_release(frame);
  *frame = YLVmFrame{};
}

void frame_release(YLVmFrame* frame) {
  if (frame == nullptr) return;
  if (holds_only_immediates(frame)) {
    /* the common end of a call: nothing to release but the storage */
    if (frame->storage_kept) return;
    if (frame->storage != nullptr && frame->storage_arena != nullptr) {
      frame->storage_arena->release(frame->storage);
      return;
    }
  }
  release_held(frame);
}

bool register_set(const YLVmEngineCore* core, YLVmFrame* frame, uint32_t reg, YLValue value,
                  YLValue* error_out, YLSourceLocation location) {
  if (frame->function == nullptr || reg >= frame->held_registers) {
    yl_value_release(&value);
    if (error_out != nullptr)
      *error_out = make_runtime_error(yl_vm_core_stack(core), "YLR3017", location,
                                      "IR attempted to define invalid value %%%u", reg);
    return false;
  }
  if (frame->defined[reg]) yl_value_release(&frame->registers[reg]);
  if (frame->release_pending[reg]) {
    frame->release_pending[reg] = 0;
    for (uint64_t i = 0; i < frame->release_count; ++i) {
      if (frame->release_list[i] != reg) continue;
      frame->release_list[i] = frame->release_list[--frame->release_count];
      break;
    }
  }
  frame->remaining_uses[reg] = frame->verified_uses[reg];
  frame->defined[reg] = 1;
  if (frame->verified_uses[reg] == 0) {
    yl_value_release(&value);
    return true;
  }
  frame->registers[reg] = value;
  return true;
}

YLValue frame_register_read_error(const YLVmEngineCore* core, const YLVmFrame* frame, uint32_t reg,
                                  YLSourceLocation location) {
  const bool readable = frame->function != nullptr && reg < frame->held_registers && frame->defined[reg];
  if (!readable)
    return make_runtime_error(yl_vm_core_stack(core), "YLR3017", location, "IR read undefined value %%%u",
                              reg);
  return make_runtime_error(yl_vm_core_stack(core), "YLR3017", location,
                            "IR value %%%u was consumed more times than its verified static uses", reg);
}

bool collect_operand_values_into(const YLVmEngineCore* core, YLVmFrame* frame,
                                 const YLIrInstruction* instruction, YLValue* values, YLValue* error_out) {
  const YLSourceLocation location = source_loc_from_span(&instruction->span);
  for (uint64_t i = 0; i < instruction->operand_count; ++i) {
    const uint32_t reg = instruction->operands != nullptr ? instruction->operands[i] : YL_IR_NONE;
    const YLValue* value = register_get(core, frame, reg, error_out, location);
    if (value == nullptr) {
      for (uint64_t j = 0; j < i; ++j) yl_value_release(&values[j]);
      return false;
    }
    values[i] = yl_value_copy(*value);
  }
  return true;
}

bool collect_operand_values(const YLVmEngineCore* core, YLVmFrame* frame, const YLIrInstruction* instruction,
                            YLValue** values_out, YLValue* error_out) {
  *values_out = nullptr;
  if (instruction->operand_count == 0) return true;
  auto* values = static_cast<YLValue*>(yl_xcalloc(instruction->operand_count, sizeof(YLValue)));
  if (!collect_operand_values_into(core, frame, instruction, values, error_out)) {
    std::free(values);
    return false;
  }
  *values_out = values;
  return true;
}

bool set_instruction_result(YLVmEngineCore* core, YLVmFrame* frame, const YLIrInstruction* instruction,
                            YLValue value, YLVmCompletion* completion_out) {
  YLValue failure = yl_value_null();
  if (register_set(core, frame, instruction->result, value, &failure,
                   source_loc_from_span(&instruction->span)))
    return true;
  return qarvi::vm::route_throw(core, frame, failure, completion_out);
}

bool accept_operation_result(YLVmEngineCore* core, YLVmFrame* frame, const YLIrInstruction* instruction,
                             bool defines_result, YLVmCompletion* completion_out, YLVmCompletion completion) {
  if (completion.status != YL_VM_COMPLETION_NORMAL)
    return qarvi::vm::route_throw(core, frame, completion.value, completion_out);
  if (defines_result)
    return set_instruction_result(core, frame, instruction, completion.value, completion_out);
  yl_value_release(&completion.value);
  return true;
}

}  // namespace qarvi::vm
