/* Engine sessions: the engine's state for running the routines of one prepared bytecode module (its
 * configuration, the module state with the PUBLIC and STATIC cells and class slots, the current frame,
 * the step and depth counters) and the run protocol shared by the one-shot run of yl_vm_execute and
 * the calls of persistent sessions: entering the execution context, resetting counters and profile,
 * the run events, the entry call and the conversion of its outcome into a YLVmExecutionResult.
 *
 * Ownership: a persistent session is created and destroyed by its host (yl_vm_engine_session_create /
 * _destroy); the module is borrowed and must outlive it. Configuration texts and streams are borrowed.
 * Arguments given to calls stay the caller's; results own their values. A session is used by the
 * thread of its execution context only and is not reentrant (busy flag). */
#ifndef QARVI_VM_ENGINE_SESSION_H
#define QARVI_VM_ENGINE_SESSION_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "program/bytecode_module.h"
#include "program/prepared_module.h"
#include "runtime/metadata.h"
#include "runtime/runtime.h"
#include "vm/frame.h"
#include "vm/vm.h"

/* Declared outside the export marks: its C++ members are not part of the interface. */
struct YLVmDispatchCache;

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* What a session runs with; built by yl_vm_execute, yl_vm_internal_attach_session and task workers. */
typedef struct YLVmEngineConfig {
  const char* entry_name;    /* NULL or "": "Main" */
  FILE* output_stream;       /* NULL: standard output */
  FILE* error_stream;        /* NULL: standard error */
  uint64_t step_limit;       /* 0: 10,000,000; all ones: unlimited */
  uint64_t call_depth_limit; /* 0: 256 */
  uint8_t trace_calls;
  uint8_t debug_instruction_events;
  uint8_t profiling;
  uint8_t profile_sink_instruction_events;
  YLRuntime* runtime;
  YLExecutionContext* context;
  YLVm* owner_vm; /* handed to the hook and the sink */
  YLVmDebugHook debug_hook;
  void* debug_hook_data;
  YLVmProfileSink profile_sink;
  void* profile_sink_data;
  YLVmProfile* profile; /* the owner VM's profile record, or NULL */
} YLVmEngineConfig;

struct YLObjectLayout;

/* How NEW of a class may make its object: by copying the properties a first object got, when every
 * one of them was a constant (see vm_object_prepare). */
typedef struct YLVmClassLayout {
  struct YLObjectLayout* properties; /* NULL until known */
  uint64_t constant_initializers;
  uint8_t needs_code; /* some initializer runs code: always the general path */
} YLVmClassLayout;

/* The state of one module of a session. */
typedef struct YLVmModuleState {
  const YLBytecodeModule* module;
  const YLIrModule* ir_module;
  const YLBytecodePreparedModule* prepared;
  YLPersistentCellTable public_cells;
  YLPersistentCellTable static_cells;
  YLClassMetadata** class_metadata; /* one slot per IR class, NULL until first use */
  YLVmClassLayout* class_layouts;   /* one per IR class */
  uint64_t class_count;
  char module_id_hex[65];
} YLVmModuleState;

typedef struct YLVmEngineSession {
  YLVmEngineCore core; /* current frame, active module and tables as the frames see them */
  YLVmModuleState* module_states;
  uint64_t module_state_count;
  YLVmModuleState* current_state;
  const YLBytecodeModule* module;
  const YLIrModule* ir_module;
  const YLBytecodePreparedModule* prepared;
  YLVmEngineConfig config;
  YLPersistentCellTable public_cells; /* working copies of the current state's tables */
  YLPersistentCellTable static_cells;
  YLClassMetadata** class_metadata;
  YLVmClassLayout* class_layouts;
  uint64_t class_count;
  uint64_t steps;
  uint64_t depth;
  uint64_t start_ns;
  char active_module_id_hex[65];
  YLExecutionContext* execution_context;
  uint8_t busy;
  struct YLVmDispatchCache* dispatch; /* decoded code and frame stack of the dispatch loop */
} YLVmEngineSession;

/* A new persistent session over the module, entered through `context`; NULL with *error_out (optional)
 * holding the ERROR value on failure. */
YLVmEngineSession* yl_vm_engine_session_create(YLExecutionContext* context, const YLBytecodeModule* module,
                                               const YLVmEngineConfig* config, YLValue* error_out);

/* The first callable function or procedure whose name or qualified name equals `name` ignoring ASCII
 * case; NULL for missing arguments or no match. */
const YLIrFunction* yl_vm_engine_session_find_function(const YLVmEngineSession* session, const char* name);

/* Calls the routine with copies of the arguments (and the receiver for methods) and fills `result`. */
YLVmExecutionResult* yl_vm_engine_session_call_with_receiver(YLVmExecutionResult* result,
                                                             YLVmEngineSession* session,
                                                             const YLIrFunction* function,
                                                             const YLValue* receiver,
                                                             const YLValue* arguments, size_t argument_count);
YLVmExecutionResult* yl_vm_engine_session_call(YLVmExecutionResult* result, YLVmEngineSession* session,
                                               const YLIrFunction* function, const YLValue* arguments,
                                               size_t argument_count);

/* True while a call runs (false for NULL). */
bool yl_vm_engine_session_is_busy(const YLVmEngineSession* session);

/* A copy of the PUBLIC variable's value: 0, 1 bad arguments, 5 busy, 4 wrong thread, 6 not found. */
YLRuntimeStatus yl_vm_engine_session_get_global(YLVmEngineSession* session, const char* name,
                                                YLValue* value_out);

/* Stores a copy of `value` into the PUBLIC variable: 0, 1, 5, 4, 6, or 8 with the type error in
 * *error_out (optional) when the declared type refuses the value. */
YLRuntimeStatus yl_vm_engine_session_set_global(YLVmEngineSession* session, const char* name,
                                                const YLValue* value, YLValue* error_out);

/* Frees the session: 0 (also for NULL), 5 while busy, 4 when its context cannot be entered. */
YLRuntimeStatus yl_vm_engine_session_destroy(YLVmEngineSession* session);

/* The one-shot run: a temporary session runs the configured entry routine once. */
YLVmExecutionResult* yl_vm_engine_execute_in_context(YLVmExecutionResult* result, YLExecutionContext* context,
                                                     const YLBytecodeModule* module,
                                                     const YLVmEngineConfig* config);

#pragma GCC visibility pop

#ifdef __cplusplus
}

namespace qarvi::vm {

/* The process exit code of a returned value: INTEGER modulo 256 (0..255), an integral NUMBER in
 * [-2^63, 2^63) likewise, anything else 0. */
int32_t vm_entry_process_exit_code(const YLValue* value);

/* Saves the active tables into the current module state. */
void module_state_sync(YLVmEngineSession* session);
/* Makes `state` current (syncing the previous one); nothing for NULL or the current state. */
void module_state_activate(YLVmEngineSession* session, YLVmModuleState* state);
/* The state whose module id halves are (high, low); the only state when there is one; else NULL. */
YLVmModuleState* module_state_find_identity(YLVmEngineSession* session, uint64_t high, uint64_t low);

/* The ERROR value with `code` and `message` located at the module's source name. */
YLValue vm_engine_session_error_value(const YLBytecodeModule* module, const char* code, const char* message);

/* A run-time error at `location` with the call stack of the session's frame chain. */
YLValue vm_session_error(YLVmEngineSession* session, const char* code, YLSourceLocation location,
                         const char* format, ...) __attribute__((format(printf, 4, 5)));

/* The module whose code runs now: the current module state's, else the session's. */
static inline const YLBytecodeModule* vm_session_running_module(const YLVmEngineSession* session) {
  return session->core.module != NULL ? session->core.module : session->module;
}

}  // namespace qarvi::vm
#endif

#endif
