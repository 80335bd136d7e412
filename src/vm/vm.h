/* The VM instance: the handle through which hosts run bytecode. A YLVm holds a copy of its
 * configuration, the runtime and execution context its programs run in, the VM's profile record, an
 * executing flag that makes it non-reentrant and the count of persistent sessions attached to it.
 *
 * Ownership: yl_vm_create returns a VM owned by the caller and freed by yl_vm_destroy. A runtime or
 * context given in the configuration stays the caller's; those the VM made itself are destroyed with
 * it. An execution result owns its value (yl_vm_execution_result_free). A VM is used by one thread at
 * a time. */
#ifndef QARVI_VM_VM_H
#define QARVI_VM_VM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "program/bytecode.h"
#include "runtime/native_module.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct YLVm YLVm;
struct YLVmEngineConfig;
struct YLVmDebugEvent;
struct YLVmDebugView;
struct YLVmProfileEvent;

/* Debugger callback: answering 1 aborts the run, anything else continues. */
typedef int (*YLVmDebugHook)(YLVm* vm, const struct YLVmDebugEvent* event, const struct YLVmDebugView* view,
                             void* hook_data);
/* Profile callback; its result is ignored. */
typedef void (*YLVmProfileSink)(YLVm* vm, const struct YLVmProfileEvent* event, void* sink_data);

#define YL_VM_CONFIG_STRUCT_SIZE 120u
#define YL_VM_CONFIG_MIN_STRUCT_SIZE 112u /* a record without static_registry */
#define YL_VM_DEFAULT_STEP_LIMIT 10000000ull
#define YL_VM_DEFAULT_CALL_DEPTH_LIMIT 256ull
#define YL_VM_UNLIMITED_STEPS UINT64_MAX

typedef struct YLVmConfig {
  uint32_t struct_size;      /* 120, or 112 without the last field */
  FILE* output_stream;       /* PRINT output; NULL: standard output */
  FILE* error_stream;        /* call-trace lines; NULL: standard error */
  uint64_t step_limit;       /* 0: the default; all ones: unlimited */
  uint64_t call_depth_limit; /* 0: the default */
  uint8_t trace_calls;
  uint8_t verify_before_run;   /* verify the module before yl_vm_execute runs it */
  YLRuntime* runtime;          /* not owned; NULL: the VM makes its own */
  YLExecutionContext* context; /* not owned; NULL: the VM makes its own */
  YLVmDebugHook debug_hook;
  void* debug_hook_data;
  uint8_t debug_instruction_events;
  uint8_t profiling;
  YLVmProfileSink profile_sink;
  void* profile_sink_data;
  uint8_t profile_sink_instruction_events;
  const struct YLStaticNativeModuleRegistry* static_registry;
} YLVmConfig;

/* Word indexes of YLVmProfile. */
enum {
  YL_VM_PROFILE_SIZE_WORD = 0,
  YL_VM_PROFILE_ELAPSED_NS = 1,
  YL_VM_PROFILE_INSTRUCTIONS = 2,
  YL_VM_PROFILE_CALLS = 3,
  YL_VM_PROFILE_RETURNS = 4,
  YL_VM_PROFILE_FAILURES = 5,
  YL_VM_PROFILE_MAX_DEPTH = 6,
  YL_VM_PROFILE_MODULES = 7,
  YL_VM_PROFILE_OPCODE_BASE = 8, /* words 8..71: instructions per opcode 0..63 */
  YL_VM_PROFILE_WORD_COUNT = 72
};
#define YL_VM_PROFILE_SIZE 576u

typedef struct YLVmProfile {
  uint64_t words[YL_VM_PROFILE_WORD_COUNT]; /* word 0 holds the size 576 in its low half */
} YLVmProfile;

typedef struct YLVmExecutionResult {
  bool success;      /* the entry routine completed normally */
  YLValue value;     /* returned value, or the ERROR value; owned by the record */
  uint64_t steps;    /* instructions executed */
  int32_t exit_code; /* process exit code of the value, 1 on failure */
} YLVmExecutionResult;

/* Fills the record with the defaults (streams stdout/stderr, 10,000,000 steps, depth 256, verify on,
 * the executable's static registry when it provides one). NULL is ignored. */
void yl_vm_config_init(YLVmConfig* config);

/* A new VM from the configuration (NULL: the defaults), or NULL with *status (optional) set: 3 for a
 * record below 112 bytes, 1 for an inconsistent runtime/context pair, 2 out of memory, or the status of
 * the runtime or context creation that failed. */
YLVm* yl_vm_create(const YLVmConfig* config, YLRuntimeStatus* status);

/* Frees the VM and what it owns: 0 (also for NULL), 5 while it executes or has sessions attached (the
 * VM stays usable), 4 when another thread's context blocks the cleanup, or the runtime's destruction
 * status. On any refusal nothing is freed. */
YLRuntimeStatus yl_vm_destroy(YLVm* vm);

/* Runs the entry routine (NULL or "": "Main") of the prepared module on the VM and fills `result`
 * (returned as well). Never fails with a status: every failure is an ERROR value with success false
 * and exit code 1. */
YLVmExecutionResult* yl_vm_execute(YLVmExecutionResult* result, YLVm* vm, const YLBytecodeModule* module,
                                   const char* entry_name);

/* Releases the value and zeroes the record. NULL is ignored. */
void yl_vm_execution_result_free(YLVmExecutionResult* result);

/* The VM's runtime and context (NULL for a NULL VM). */
YLRuntime* yl_vm_runtime(const YLVm* vm);
YLExecutionContext* yl_vm_context(const YLVm* vm);

/* "dedicated-bytecode-dispatch". */
const char* yl_vm_engine_name(void);

/* Copies the 72 profile words into `out`; false for NULL arguments or an out record whose size word is
 * below 576 (nothing written then). */
bool yl_vm_profile_snapshot(const YLVm* vm, YLVmProfile* out);

/* ---- Internal session interface (persistent VM sessions only) --------------------------------------- */

/* Fills `config` as yl_vm_execute would, with the entry "Main", and counts one attached session:
 * 1 for NULL arguments, 5 while the VM executes, 2 when the count would overflow. */
YLRuntimeStatus yl_vm_internal_attach_session(YLVm* vm, struct YLVmEngineConfig* config);
/* Counts one session less (never below 0). */
void yl_vm_internal_detach_session(YLVm* vm);
/* Clears the profile and marks the VM executing: 1 for NULL, 5 while it executes. */
YLRuntimeStatus yl_vm_internal_begin_session_call(YLVm* vm);
/* Clears the executing mark. */
void yl_vm_internal_end_session_call(YLVm* vm);
/* The attached-session count (0 for NULL). */
uint64_t yl_vm_internal_session_count(const YLVm* vm);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLVmConfig) == 120, "YLVmConfig layout");
static_assert(offsetof(YLVmConfig, static_registry) == 112, "YLVmConfig short record size");
static_assert(sizeof(YLVmProfile) == 576, "YLVmProfile layout");
static_assert(sizeof(YLVmExecutionResult) == 40, "YLVmExecutionResult layout");
#endif

#endif
