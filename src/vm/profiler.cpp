/* Profile and debugger events, and the frame inspection a debugger hook uses. */
#include "vm/profiler.h"

#include <cstring>

#include "runtime/platform.h"

namespace {

// Without a frame, or with one that has no module state, the session's own module stands in, so
// events raised outside any function still name a module.
const YLBytecodeModule* frame_module(const YLVmEngineSession* session, const YLVmFrame* frame) {
  if (frame != nullptr && frame->module_state != nullptr) return frame->module_state->module;
  return session->module;
}

// Tests the same condition as frame_module; the two must stay in step, or an event would pair one
// module's name with another's id.
const char* frame_module_id(const YLVmEngineSession* session, const YLVmFrame* frame) {
  if (frame != nullptr && frame->module_state != nullptr) return frame->module_state->module_id_hex;
  return session->active_module_id_hex;
}

const char* function_name(const YLVmFrame* frame) {
  return frame != nullptr && frame->function != nullptr ? frame->function->qualified_name : nullptr;
}

// The last resort of debug_emit, used when an event has neither an instruction nor a frame with a
// function to take a span from.
YLSourceLocation module_location(const YLVmEngineSession* session) {
  const char* source = session->ir_module != nullptr && session->ir_module->source_name != nullptr
                           ? session->ir_module->source_name
                           : "<bytecode>";
  return YLSourceLocation{source, 0, 1, 1};
}

// Follows parent links outward, so index 0 is the view's own frame and 2 its caller's caller;
// running past the outermost frame gives nullptr.
const YLVmFrame* frame_at(const YLVmDebugView* view, uint64_t index) {
  if (view == nullptr) return nullptr;
  const YLVmFrame* frame = view->frame;
  for (uint64_t i = 0; frame != nullptr && i < index; ++i) frame = frame->parent;
  return frame;
}

/* The span of the instruction a frame is executing: the one before its next instruction. */
YLSourceLocation executing_location(const YLVmFrame* frame) {
  const YLIrFunction* function = frame->function;
  if (frame->current_block < function->block_count) {
    const YLIrBlock& block = function->blocks[frame->current_block];
    // An index of 5 means instruction 4 is running; 0 stays 0, because subtracting from it would
    // wrap the unsigned value.
    const uint64_t index = frame->instruction_index > 0 ? frame->instruction_index - 1 : 0;
    // An empty block fails this test even at index 0 and falls through to the function's span.
    if (index < block.instruction_count)
      return qarvi::vm::source_loc_from_span(&block.instructions[index].span);
  }
  return qarvi::vm::source_loc_from_span(&function->span);
}

}  // namespace

extern "C" {

// Updates the counters before calling the sink, so a sink that reads the profile record finds the
// current event already counted.
void profile_emit(YLVmEngineSession* session, uint32_t kind, const YLVmFrame* frame, uint32_t opcode) {
  const YLVmEngineConfig& config = session->config;
  if (!config.profiling && config.profile_sink == nullptr) return;
  if (YLVmProfile* profile = config.profile; profile != nullptr) {
    uint64_t* words = profile->words;
    switch (kind) {
      case YL_VM_PROFILE_EVENT_ENTER:
        words[YL_VM_PROFILE_CALLS] += 1;
        // Keeps a high-water mark: depths 3, 5, 4 leave 5. The session's depth must already
        // include the entered frame when the event is emitted.
        if (session->depth > words[YL_VM_PROFILE_MAX_DEPTH]) words[YL_VM_PROFILE_MAX_DEPTH] = session->depth;
        break;
      case YL_VM_PROFILE_EVENT_LEAVE:
        words[YL_VM_PROFILE_RETURNS] += 1;
        break;
      case YL_VM_PROFILE_EVENT_INSTRUCTION:
        // The opcode is the offset from the base word, so the bound limits counting to 64 words; a
        // larger opcode goes uncounted but can still reach the sink.
        if (opcode <= 63) words[YL_VM_PROFILE_OPCODE_BASE + opcode] += 1;
        break;
      case YL_VM_PROFILE_EVENT_FAILURE:
        words[YL_VM_PROFILE_FAILURES] += 1;
        break;
      default:
        break;
    }
  }
  if (config.profile_sink == nullptr) return;
  // Filters the sink only; the instruction has been counted above by now.
  if (kind == YL_VM_PROFILE_EVENT_INSTRUCTION && !config.profile_sink_instruction_events) return;
  YLVmProfileEvent event{};
  event.struct_size = sizeof(YLVmProfileEvent);
  event.kind = kind;
  event.module_name = yl_bytecode_module_name(frame_module(session, frame));
  event.function_name = function_name(frame);
  event.opcode = kind == YL_VM_PROFILE_EVENT_INSTRUCTION ? opcode : 0;
  event.depth = session->depth;
  event.steps = session->steps;
  // A start of 0 means no start time was taken; subtracting it would report the raw clock reading
  // as elapsed time.
  event.elapsed_ns = session->start_ns != 0 ? yl_platform_monotonic_time_ns() - session->start_ns : 0;
  config.profile_sink(config.owner_vm, &event, config.profile_sink_data);
}

bool debug_emit(YLVmEngineSession* session, uint32_t kind, YLVmFrame* frame,
                const YLIrInstruction* instruction, uint32_t block, uint64_t instruction_index) {
  YLVmDebugEvent event{};
  event.struct_size = sizeof(YLVmDebugEvent);
  event.kind = kind;
  event.module_name = yl_bytecode_module_name(frame_module(session, frame));
  event.module_id = frame_module_id(session, frame);
  event.function_name = function_name(frame);
  event.depth = session->depth;
  event.block = block;
  event.instruction_index = instruction_index;
  event.opcode = instruction != nullptr ? instruction->opcode : 0;
  // The location comes from the most specific source there is: the instruction, then the frame's
  // function, then the module.
  if (instruction != nullptr)
    event.location = qarvi::vm::source_loc_from_span(&instruction->span);
  else if (frame != nullptr && frame->function != nullptr)
    event.location = qarvi::vm::source_loc_from_span(&frame->function->span);
  else
    event.location = module_location(session);
  // The view starts at the session's current frame, not at the `frame` argument, so the stack a
  // hook walks can differ from the frame the event describes.
  const YLVmDebugView view{session, session->core.current_frame};
  const YLVmEngineConfig& config = session->config;
  // Any answer other than YL_VM_DEBUG_ABORT lets the run go on.
  return config.debug_hook(config.owner_vm, &event, &view, config.debug_hook_data) != YL_VM_DEBUG_ABORT;
}

uint64_t yl_vm_debug_stack_depth(const YLVmDebugView* view) {
  uint64_t depth = 0;
  for (const YLVmFrame* frame = view != nullptr ? view->frame : nullptr; frame != nullptr;
       frame = frame->parent)
    ++depth;
  return depth;
}

bool yl_vm_debug_stack_frame(const YLVmDebugView* view, uint64_t index, YLVmDebugFrameInfo* info) {
  // The size is checked first because the whole record is overwritten below; every failure returns
  // before that and leaves the caller's record untouched.
  if (view == nullptr || info == nullptr || info->struct_size < sizeof(YLVmDebugFrameInfo)) return false;
  const uint64_t depth = yl_vm_debug_stack_depth(view);
  if (index >= depth) return false;
  const YLVmFrame* frame = frame_at(view, index);
  if (frame == nullptr || frame->function == nullptr) return false;
  *info = YLVmDebugFrameInfo{};
  // Clearing the record also wiped the caller's size, so it is stored again.
  info->struct_size = sizeof(YLVmDebugFrameInfo);
  info->module_name = yl_bytecode_module_name(frame_module(view->session, frame));
  info->function_name = frame->function->qualified_name;
  // Indexes count from the innermost frame and depths from the outermost: with 4 frames, index 0
  // has depth 4 and index 3 has depth 1.
  info->depth = depth - index;
  info->block = frame->current_block;
  info->instruction_index = frame->instruction_index;
  info->call_site = frame->call_site;
  info->location = executing_location(frame);
  return true;
}

uint64_t yl_vm_debug_frame_local_count(const YLVmDebugView* view, uint64_t index) {
  // A NULL view has depth 0, so every index is refused here before the view is used.
  if (index >= yl_vm_debug_stack_depth(view)) return 0;
  const YLVmFrame* frame = frame_at(view, index);
  return frame != nullptr && frame->function != nullptr ? frame->function->slot_count : 0;
}

bool yl_vm_debug_frame_local(const YLVmDebugView* view, uint64_t frame_index, uint64_t slot_index,
                             YLVmDebugLocalInfo* info) {
  // The record is overwritten without releasing a value it already holds, so a reused one must go
  // through yl_vm_debug_local_info_free first.
  if (view == nullptr || info == nullptr || info->struct_size <= 55) return false;
  if (frame_index >= yl_vm_debug_stack_depth(view)) return false;
  const YLVmFrame* frame = frame_at(view, frame_index);
  if (frame == nullptr || frame->function == nullptr || slot_index >= frame->function->slot_count)
    return false;
  const YLIrSlot& slot = frame->function->slots[slot_index];
  *info = YLVmDebugLocalInfo{};
  info->struct_size = sizeof(YLVmDebugLocalInfo);
  info->slot_id = slot.id;
  info->name = slot.name;
  info->type_name = slot.type_name;
  info->storage = yl_ir_storage_name(slot.storage);
  // Cells run parallel to the function's slots, under the same index; both the array and a single
  // cell may be missing.
  const YLRuntimeCell* cell = frame->slot_cells != nullptr ? frame->slot_cells[slot_index] : nullptr;
  // Tells a slot without a cell from one whose cell holds NULL, since both give a NULL value
  // below.
  info->has_value = cell != nullptr ? 1 : 0;
  info->value = cell != nullptr ? yl_value_copy(cell->value) : yl_value_null();
  return true;
}

void yl_vm_debug_local_info_free(YLVmDebugLocalInfo* info) {
  if (info == nullptr) return;
  yl_value_release(&info->value);
  // This zeroes struct_size too, so the caller must set it again before passing the record to
  // yl_vm_debug_frame_local, which refuses a size of 0.
  std::memset(info, 0, sizeof(*info));
}

}  // extern "C"
