/* VM call frames: preparation checks, slot binding, register protocol and the frame arena. */
#include "vm/frame.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "runtime/platform.h"
#include "vm/try_handlers.h"

namespace {

/* What every call of one function needs and no call changes: the verified read count of each register,
 * the declared type of each slot and which slots get a cell of their own inside the frame. Built on the
 * first call that passes the metadata checks. */
struct FunctionPlan {
  std::vector<uint64_t> verified_uses;
  std::vector<YLTypeKind> slot_types;
  /* 1 for a slot whose cell nothing outside the frame can reach (not PUBLIC, STATIC or captured, and
   * not captured by a closure the function makes): the frame holds it inline instead of allocating */
  std::vector<uint8_t> frame_owned;
  /* the prepared function of the module it was last looked up in (the modules a session runs live as
   * long as its frame arena) */
  mutable const YLBytecodeModule* prepared_module = nullptr;
  mutable const YLBytecodePreparedFunction* prepared = nullptr;
};

/* Frame storage in chunks used as a stack: calls nest, so frames are freed in reverse order. */
struct Chunk {
  std::unique_ptr<unsigned char, decltype(&std::free)> data{nullptr, &std::free};
  size_t size = 0;
  size_t used = 0;
};

struct Allocation {
  void* pointer;
  size_t chunk;
  size_t offset;
  bool freed;
};

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kAlignment = 16;

size_t align_up(size_t size) {
  return (size + kAlignment - 1) & ~(kAlignment - 1);
}

}  // namespace

struct YLVmFrameArena {
  std::unordered_map<const YLIrFunction*, std::unique_ptr<FunctionPlan>> plans;
  /* the plan found last: a loop calling one routine asks for the same plan on every call */
  const YLIrFunction* last_function = nullptr;
  const FunctionPlan* last_plan = nullptr;
  std::vector<Chunk> chunks;
  std::vector<Allocation> live;
  size_t current = 0;

  void* allocate(size_t size) {
    size = align_up(size);
    if (chunks.empty() || chunks[current].size - chunks[current].used < size) next_chunk(size);
    Chunk& chunk = chunks[current];
    void* pointer = chunk.data.get() + chunk.used;
    live.push_back({pointer, current, chunk.used, false});
    chunk.used += size;
    std::memset(pointer, 0, size);
    return pointer;
  }

  /* allocate() without exceptions: NULL when the bookkeeping cannot grow. */
  void* try_allocate(size_t size) noexcept {
    try {
      return allocate(size);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  void release(void* pointer) {
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      if (it->pointer == pointer) {
        it->freed = true;
        break;
      }
    }
    while (!live.empty() && live.back().freed) {
      chunks[live.back().chunk].used = live.back().offset;
      current = live.back().chunk;
      live.pop_back();
    }
  }

 private:
  void next_chunk(size_t size) {
    const bool have_current = !chunks.empty();
    const size_t next = have_current ? current + 1 : 0;
    if (next < chunks.size() && chunks[next].size >= size) {
      current = next;
      return;
    }
    chunks.resize(next); /* chunks above the current one are empty */
    Chunk chunk;
    chunk.size = size > kChunkSize ? size : kChunkSize;
    chunk.data.reset(static_cast<unsigned char*>(yl_xmalloc(chunk.size)));
    chunks.push_back(std::move(chunk));
    current = next;
  }
};

namespace {

const char* routine_name(const YLIrFunction* function) {
  return function->qualified_name != nullptr ? function->qualified_name : "<routine>";
}

bool counts(uint32_t reg, uint32_t register_count) {
  return reg != YL_IR_NONE && reg < register_count;
}

/* Adds one use for every register the instruction reads. */
void count_reads(const YLIrInstruction& instruction, uint32_t register_count, uint64_t* uses) {
  auto add = [&](uint32_t reg) {
    if (counts(reg, register_count)) ++uses[reg];
  };
  const uint32_t reads = frame_register_reads(instruction.opcode);
  if (reads & YL_VM_READS_A) add(instruction.a);
  if (reads & YL_VM_READS_B) add(instruction.b);
  if (reads & YL_VM_READS_C) add(instruction.c);
  if (reads & YL_VM_READS_OPERANDS)
    for (uint64_t i = 0; i < instruction.operand_count && instruction.operands != nullptr; ++i)
      add(instruction.operands[i]);
}

void count_verified_uses(const YLIrFunction* function, uint64_t* uses) {
  for (uint64_t b = 0; b < function->block_count && function->blocks != nullptr; ++b) {
    const YLIrBlock& block = function->blocks[b];
    for (uint64_t i = 0; i < block.instruction_count && block.instructions != nullptr; ++i)
      count_reads(block.instructions[i], function->register_count, uses);
  }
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

bool lives_outside_frames(uint32_t storage) {
  return storage == YL_IR_STORAGE_PUBLIC || storage == YL_IR_STORAGE_STATIC || storage == YL_IR_STORAGE_CAPTURE;
}

/* Marks the slots whose cells the function itself hands to closures it makes. */
void mark_captured_slots(const YLIrFunction* function, std::vector<uint8_t>* captured) {
  for (uint64_t b = 0; b < function->block_count && function->blocks != nullptr; ++b) {
    const YLIrBlock& block = function->blocks[b];
    for (uint64_t i = 0; i < block.instruction_count && block.instructions != nullptr; ++i) {
      const YLIrInstruction& instruction = block.instructions[i];
      if (instruction.opcode != YL_IR_OP_MAKE_CLOSURE || instruction.operands == nullptr) continue;
      for (uint64_t k = 0; k < instruction.operand_count; ++k)
        if (instruction.operands[k] < captured->size()) (*captured)[instruction.operands[k]] = 1;
    }
  }
}

std::unique_ptr<FunctionPlan> build_plan(const YLIrFunction* function) {
  auto plan = std::make_unique<FunctionPlan>();
  plan->verified_uses.assign(function->register_count, 0);
  if (function->register_count > 0) count_verified_uses(function, plan->verified_uses.data());
  plan->slot_types.reserve(function->slot_count);
  for (uint64_t i = 0; i < function->slot_count; ++i)
    plan->slot_types.push_back(normalized_declared_type(function->slots[i].type_name));
  std::vector<uint8_t> captured(function->slot_count, 0);
  mark_captured_slots(function, &captured);
  plan->frame_owned.resize(function->slot_count);
  for (uint64_t i = 0; i < function->slot_count; ++i)
    plan->frame_owned[i] = !captured[i] && !lives_outside_frames(function->slots[i].storage);
  return plan;
}

/* Byte layout of a frame's arrays inside its one storage block. */
struct FrameLayout {
  size_t registers = 0, cells = 0, iterators = 0, slot_cells = 0, remaining = 0, verified = 0,
         release_list = 0, defined = 0, pending = 0, total = 0;
};

/* The frame-owned cells come right after the registers, so their place does not depend on the plan. */
size_t frame_cells_offset(const YLIrFunction* function) {
  return align_up(function->register_count * sizeof(YLValue));
}

FrameLayout layout_for(const YLIrFunction* function, bool own_verified_uses) {
  FrameLayout layout;
  const size_t registers = function->register_count;
  size_t at = 0;
  auto place = [&](size_t& field, size_t bytes) {
    field = at;
    at += align_up(bytes);
  };
  place(layout.registers, registers * sizeof(YLValue));
  place(layout.cells, function->slot_count * sizeof(YLRuntimeCell));
  place(layout.iterators, function->iterator_count * sizeof(YLVmIterator));
  place(layout.slot_cells, function->slot_count * sizeof(YLRuntimeCell*));
  place(layout.remaining, registers * sizeof(uint64_t));
  place(layout.verified, own_verified_uses ? registers * sizeof(uint64_t) : 0);
  place(layout.release_list, registers * sizeof(uint32_t));
  place(layout.defined, registers);
  place(layout.pending, registers);
  layout.total = at;
  return layout;
}

void attach_storage(YLVmFrame* frame, YLVmEngineCore* core, const FunctionPlan* plan) {
  const YLIrFunction* function = frame->function;
  const FrameLayout layout = layout_for(function, plan == nullptr);
  if (layout.total == 0) return;
  YLVmFrameArena* arena = core->arena;
  void* block = arena != nullptr ? arena->try_allocate(layout.total) : nullptr;
  if (block == nullptr) {
    arena = nullptr;
    block = yl_xcalloc(1, layout.total);
  }
  auto* base = static_cast<unsigned char*>(block);
  frame->storage = base;
  frame->storage_arena = arena;
  const bool has_registers = function->register_count > 0;
  if (has_registers) frame->registers = reinterpret_cast<YLValue*>(base + layout.registers);
  if (function->iterator_count > 0)
    frame->iterators = reinterpret_cast<YLVmIterator*>(base + layout.iterators);
  if (function->slot_count > 0)
    frame->slot_cells = reinterpret_cast<YLRuntimeCell**>(base + layout.slot_cells);
  if (!has_registers) return;
  frame->remaining_uses = reinterpret_cast<uint64_t*>(base + layout.remaining);
  frame->release_list = reinterpret_cast<uint32_t*>(base + layout.release_list);
  frame->defined = base + layout.defined;
  frame->release_pending = base + layout.pending;
  if (plan != nullptr) {
    frame->verified_uses = plan->verified_uses.data();
  } else {
    auto* uses = reinterpret_cast<uint64_t*>(base + layout.verified);
    count_verified_uses(function, uses);
    frame->verified_uses = uses;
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
      *error_out_ = make_runtime_errorv(yl_vm_core_stack(core_), code, location_, format, arguments);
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

/* Caches the plan of a function that passed the checks; NULL (frames then count for themselves) when
 * the cache cannot grow, so no allocation failure escapes as an exception. */
const FunctionPlan* remember_plan(YLVmFrameArena* arena, const YLIrFunction* function) {
  try {
    auto& slot = arena->plans[function];
    slot = build_plan(function);
    return slot.get();
  } catch (const std::bad_alloc&) {
    arena->plans.erase(function);
    return nullptr;
  }
}

const FunctionPlan* known_plan(YLVmFrameArena* arena, const YLIrFunction* function) {
  if (arena == nullptr) return nullptr;
  if (arena->last_function == function) return arena->last_plan;
  auto found = arena->plans.find(function);
  if (found == arena->plans.end()) return nullptr;
  arena->last_function = function;
  arena->last_plan = found->second.get();
  return arena->last_plan;
}

const YLBytecodePreparedFunction* prepared_for(const FunctionPlan* plan, const YLBytecodeModule* module,
                                               const YLIrFunction* function) {
  if (plan != nullptr && module != nullptr && plan->prepared_module == module) return plan->prepared;
  const YLBytecodePreparedFunction* prepared = yl_bytecode_prepared_function(module, function->id);
  if (plan != nullptr) {
    plan->prepared_module = module;
    plan->prepared = prepared;
  }
  return prepared;
}

/* A frame-owned cell: laid out like any cell so every cell routine works on it, never tracked. */
YLRuntimeCell* frame_owned_cell(YLVmFrame* frame, uint64_t slot, YLTypeKind type) {
  auto* cells = reinterpret_cast<YLRuntimeCell*>(static_cast<unsigned char*>(frame->storage) +
                                                 frame_cells_offset(frame->function));
  YLRuntimeCell* cell = &cells[slot];
  cell->node.ref_count = 1;
  cell->node.size = sizeof(YLRuntimeCell);
  cell->node.node_kind = YL_NODE_KIND_CELL;
  cell->declared_type = type;
  return cell;
}

bool is_frame_owned(const YLVmFrame* frame, const YLRuntimeCell* cell) {
  const auto* first = static_cast<const unsigned char*>(frame->storage) + frame_cells_offset(frame->function);
  const auto* at = reinterpret_cast<const unsigned char*>(cell);
  return at >= first && at < first + frame->function->slot_count * sizeof(YLRuntimeCell);
}

inline void release_if_heap(YLValue* value) {
  if (value->kind >= YL_VALUE_DECIMAL) yl_value_release(value);
}

const char* argument_noun(const YLIrFunction* function) {
  if (function->kind == YL_IR_FUNCTION_KIND_METHOD) return "method";
  if (function->kind == YL_IR_FUNCTION_KIND_CLOSURE) return "code block";
  return "routine";
}

}  // namespace

extern "C" {

uint32_t frame_register_reads(uint32_t opcode) {
  switch (opcode) {
    case YL_IR_OP_STORE_GLOBAL:
    case YL_IR_OP_UNARY:
    case YL_IR_OP_REQUIRE_LOGICAL:
    case YL_IR_OP_REQUIRE_NONZERO:
    case YL_IR_OP_MEMBER_GET:
    case YL_IR_OP_BRANCH:
    case YL_IR_OP_RETURN:
    case YL_IR_OP_THROW:
    case YL_IR_OP_AWAIT:
      return YL_VM_READS_A;
    case YL_IR_OP_STORE_SLOT:
    case YL_IR_OP_ITER_INIT:
      return YL_VM_READS_B;
    case YL_IR_OP_BINARY:
    case YL_IR_OP_FOR_INCREMENT:
    case YL_IR_OP_INDEX_GET:
    case YL_IR_OP_MEMBER_SET:
      return YL_VM_READS_A | YL_VM_READS_B;
    case YL_IR_OP_FOR_TEST:
    case YL_IR_OP_INDEX_SET:
      return YL_VM_READS_A | YL_VM_READS_B | YL_VM_READS_C;
    case YL_IR_OP_MAKE_ARRAY:
    case YL_IR_OP_MAKE_MAP:
    case YL_IR_OP_CALL_DIRECT:
    case YL_IR_OP_CALL_BUILTIN:
    case YL_IR_OP_NEW_OBJECT:
    case YL_IR_OP_PRINT:
    case YL_IR_OP_CALL_IMPORT:
    case YL_IR_OP_NEW_IMPORT_OBJECT:
    case YL_IR_OP_CALL_NATIVE:
    case YL_IR_OP_MISSING_IMPORT:
    case YL_IR_OP_CALL_ASYNC_DIRECT:
      return YL_VM_READS_OPERANDS;
    case YL_IR_OP_CALL_DYNAMIC:
    case YL_IR_OP_CALL_METHOD:
      return YL_VM_READS_A | YL_VM_READS_OPERANDS;
    default:
      return 0;
  }
}

YLVmFrameArena* yl_vm_frame_arena_create(void) {
  return new (std::nothrow) YLVmFrameArena();
}

void yl_vm_frame_arena_destroy(YLVmFrameArena* arena) {
  delete arena;
}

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
  *frame = YLVmFrame{};
  frame->pending_target = YL_IR_NONE;
  PrepareError error(core, frame, call_site, error_out);
  if (function == nullptr) return error.fail("YLR3023", "YVM call frame has no function metadata");
  const char* name = routine_name(function);
  frame->module_state = core->module_state;
  frame->function = function;
  const FunctionPlan* plan = known_plan(core->arena, function);
  frame->prepared_function = prepared_for(plan, core->module, function);
  frame->parent = core->current_frame;
  frame->call_site = call_site;
  frame->current_block = function->entry_block;
  frame->link = YLCallStackLink{function->qualified_name, call_site, yl_vm_core_stack(core)};
  if (frame->prepared_function == nullptr)
    return error.fail("YLR3023", "function '%s' has no prepared YVM dispatch table", name);
  if (argument_count > 0 && arguments == nullptr)
    return error.fail("YLR3023", "function '%s' received an argument count without an argument array", name);

  if (plan == nullptr) {
    const char* failure = nullptr;
    size_t failing_index = 0;
    if (!check_slot_metadata(function, &failure, &failing_index))
      return error.fail("YLR3023", failure, name, failing_index);
    if (core->arena != nullptr) plan = remember_plan(core->arena, function);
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

  attach_storage(frame, core, plan);

  uint64_t next_argument = 0, next_capture = 0;
  for (uint64_t i = 0; i < function->slot_count; ++i) {
    const YLIrSlot& slot = function->slots[i];
    const YLTypeKind type = plan != nullptr ? plan->slot_types[i] : normalized_declared_type(slot.type_name);
    YLRuntimeCell* cell = nullptr;
    switch (slot.storage) {
      case YL_IR_STORAGE_PUBLIC:
      case YL_IR_STORAGE_STATIC: {
        const bool is_public = slot.storage == YL_IR_STORAGE_PUBLIC;
        YLPersistentCellTable* table = is_public ? core->public_cells : core->static_cells;
        if (table == nullptr)
          return error.fail("YLR3023", "function '%s' has no %s cell table", name,
                            is_public ? "PUBLIC" : "STATIC");
        const char* owner =
            is_public ? nullptr : (function->qualified_name != nullptr ? function->qualified_name : "");
        cell = yl_runtime_cell_retain(persistent_get_or_add(table, owner, slot.name, type)->cell);
        break;
      }
      case YL_IR_STORAGE_CAPTURE:
        cell = yl_runtime_cell_retain(block->captures[next_capture++].cell);
        break;
      default:
        cell = plan != nullptr && plan->frame_owned[i] ? frame_owned_cell(frame, i, type)
                                                       : yl_runtime_cell_new(type, yl_value_null());
        break;
    }
    frame->slot_cells[i] = cell;
    const bool is_parameter = slot.storage == YL_IR_STORAGE_PARAMETER;
    const bool is_receiver = slot.storage == YL_IR_STORAGE_RECEIVER && receiver != nullptr;
    if (!is_parameter && !is_receiver) continue;
    const YLValue& given = is_parameter ? arguments[next_argument++] : *receiver;
    const YLValue incoming = given.kind < YL_VALUE_DECIMAL ? given : yl_value_copy(given);
    if (cell->value.kind == YL_VALUE_NULL && cell_takes_without_check(type, incoming.kind)) {
      cell->value = incoming;
      continue;
    }
    YLValue failure = yl_value_null();
    if (!cell_assign(yl_vm_core_stack(core), cell, incoming, slot.name, &failure,
                     source_loc_from_span(&slot.span))) {
      if (error_out != nullptr)
        *error_out = failure;
      else
        yl_value_release(&failure);
      frame_free(frame);
      return false;
    }
  }
  return true;
}

void frame_free(YLVmFrame* frame) {
  if (frame == nullptr) return;
  const YLIrFunction* function = frame->function;
  if (function != nullptr && frame->storage != nullptr) {
    /* locals: releasing a value could alias the frame's fields as far as the compiler knows */
    YLRuntimeCell** const cells = frame->slot_cells;
    const uint64_t slot_count = cells != nullptr ? function->slot_count : 0;
    for (uint64_t i = 0; i < slot_count; ++i) {
      YLRuntimeCell* cell = cells[i];
      if (cell != nullptr && is_frame_owned(frame, cell))
        release_if_heap(&cell->value);
      else
        yl_runtime_cell_release(cell);
    }
    YLValue* const registers = frame->registers;
    const uint32_t register_count = registers != nullptr ? function->register_count : 0;
    for (uint32_t r = 0; r < register_count; ++r) release_if_heap(&registers[r]);
    for (uint32_t i = 0; frame->iterators != nullptr && i < function->iterator_count; ++i)
      iterator_clear(&frame->iterators[i]);
  }
  while (frame->handler_count > 0) handler_pop(frame);
  if (frame->handlers != nullptr) std::free(frame->handlers);
  release_if_heap(&frame->pending_value);
  if (frame->storage != nullptr) {
    if (frame->storage_arena != nullptr)
      frame->storage_arena->release(frame->storage);
    else
      std::free(frame->storage);
  }
  *frame = YLVmFrame{};
}

bool register_set(const YLVmEngineCore* core, YLVmFrame* frame, uint32_t reg, YLValue value,
                  YLValue* error_out, YLSourceLocation location) {
  if (frame->function == nullptr || reg >= frame->function->register_count) {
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
  const bool readable =
      frame->function != nullptr && reg < frame->function->register_count && frame->defined[reg];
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
  return route_throw(core, frame, failure, completion_out);
}

bool accept_operation_result(YLVmEngineCore* core, YLVmFrame* frame, const YLIrInstruction* instruction,
                             bool defines_result, YLVmCompletion* completion_out, YLVmCompletion completion) {
  if (completion.status != YL_VM_COMPLETION_NORMAL)
    return route_throw(core, frame, completion.value, completion_out);
  if (defines_result)
    return set_instruction_result(core, frame, instruction, completion.value, completion_out);
  yl_value_release(&completion.value);
  return true;
}

}  // extern "C"
