/* Debug hook, profiler and debug inspection: the profile counters and sink events, the debugger
 * events handed to a host's hook with a view of the engine state, and the functions through which a
 * hook reads the active frames and their local variables.
 *
 * Ownership: events and views are built on the engine's stack for one callback and are valid only
 * during it; their texts are borrowed from the module. Frame and local records are the caller's; a
 * local record owns the value copy it receives (yl_vm_debug_local_info_free). Everything runs on the
 * thread of the session. */
#ifndef QARVI_VM_PROFILER_H
#define QARVI_VM_PROFILER_H

#include <stdbool.h>
#include <stdint.h>

#include "vm/engine_session.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

enum {
  YL_VM_PROFILE_EVENT_ENTER = 1,
  YL_VM_PROFILE_EVENT_LEAVE = 2,
  YL_VM_PROFILE_EVENT_INSTRUCTION = 3,
  YL_VM_PROFILE_EVENT_FAILURE = 4
};

enum {
  YL_VM_DEBUG_EVENT_RUN_START = 1,
  YL_VM_DEBUG_EVENT_RUN_END = 2,
  YL_VM_DEBUG_EVENT_ENTER = 3,
  YL_VM_DEBUG_EVENT_LEAVE = 4,
  YL_VM_DEBUG_EVENT_INSTRUCTION = 5,
  YL_VM_DEBUG_EVENT_AFTER_INSTRUCTION = 6,
  YL_VM_DEBUG_EVENT_RUN_ERROR = 7
};

/* The hook's answer that aborts the run. */
#define YL_VM_DEBUG_ABORT 1

typedef struct YLVmProfileEvent {
  uint32_t struct_size; /* 56 */
  uint32_t kind;        /* YL_VM_PROFILE_EVENT_* */
  const char* module_name;
  const char* function_name; /* NULL without frame */
  uint32_t opcode;           /* instruction events; 0 otherwise */
  uint64_t depth;
  uint64_t steps;
  uint64_t elapsed_ns; /* since the start of the run or call; 0 without start time */
} YLVmProfileEvent;

typedef struct YLVmDebugEvent {
  uint32_t struct_size; /* 88 */
  uint32_t kind;        /* YL_VM_DEBUG_EVENT_* */
  const char* module_name;
  const char* module_id; /* 64 lowercase hexadecimal digits */
  const char* function_name;
  uint64_t depth;
  uint32_t block; /* all ones for run events */
  uint64_t instruction_index;
  uint32_t opcode;
  YLSourceLocation location;
} YLVmDebugEvent;

/* What a hook may inspect: valid only during the hook call. */
typedef struct YLVmDebugView {
  YLVmEngineSession* session;
  YLVmFrame* frame; /* the session's current frame, or NULL */
} YLVmDebugView;

typedef struct YLVmDebugFrameInfo {
  uint32_t struct_size; /* at least 96 on entry; set to 96 */
  const char* module_name;
  const char* function_name;
  uint64_t depth; /* the outermost frame is 1 */
  uint32_t block;
  uint64_t instruction_index; /* next instruction */
  YLSourceLocation call_site;
  YLSourceLocation location; /* instruction being executed, or the function's span */
} YLVmDebugFrameInfo;

typedef struct YLVmDebugLocalInfo {
  uint32_t struct_size; /* above 55 on entry; set to 56 */
  uint32_t slot_id;
  const char* name;
  const char* type_name;
  const char* storage;
  uint8_t has_value;
  YLValue value; /* copy of the cell's value, owned by the record */
} YLVmDebugLocalInfo;

#pragma GCC visibility pop

/* Counts the event into the session's profile record (when profiling is on or a sink is set) and hands
 * it to the sink (instruction events only with the sink's instruction-events flag). */
void profile_emit(YLVmEngineSession* session, uint32_t kind, const YLVmFrame* frame, uint32_t opcode);

/* Hands a debugger event to the hook (which must be set); false when the hook answered abort. */
bool debug_emit(YLVmEngineSession* session, uint32_t kind, YLVmFrame* frame,
                const YLIrInstruction* instruction, uint32_t block, uint64_t instruction_index);

#pragma GCC visibility push(default)

/* The number of active frames of the view (0 for NULL). */
uint64_t yl_vm_debug_stack_depth(const YLVmDebugView* view);

/* Describes the frame at `index` (0 = innermost); false for bad arguments, a short record, an index out
 * of range or a frame without function. */
bool yl_vm_debug_stack_frame(const YLVmDebugView* view, uint64_t index, YLVmDebugFrameInfo* info);

/* The slot count of that frame's function; 0 when there is none. */
uint64_t yl_vm_debug_frame_local_count(const YLVmDebugView* view, uint64_t index);

/* Describes one slot of a frame with a copy of its value; false for bad arguments, a record of 55 bytes
 * or less, a missing frame or function, or a slot index out of range. */
bool yl_vm_debug_frame_local(const YLVmDebugView* view, uint64_t frame_index, uint64_t slot_index,
                             YLVmDebugLocalInfo* info);

/* Releases the value and zeroes the record. NULL is ignored. */
void yl_vm_debug_local_info_free(YLVmDebugLocalInfo* info);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLVmProfileEvent) == 56, "YLVmProfileEvent layout");
static_assert(sizeof(YLVmDebugEvent) == 88, "YLVmDebugEvent layout");
static_assert(sizeof(YLVmDebugFrameInfo) == 96, "YLVmDebugFrameInfo layout");
static_assert(sizeof(YLVmDebugLocalInfo) == 56, "YLVmDebugLocalInfo layout");
#endif

#endif
