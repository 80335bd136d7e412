/* TASK values and the ASYNC start: a call of an ASYNC routine returns at once with a TASK value while the
 * routine runs on the task pool in a runtime of its own. The receiver, the arguments and a snapshot of
 * the PUBLIC variables cross into the task as deep copies; the result crosses back the same way and is
 * rebuilt in the runtime that made the task when that runtime awaits it. This family also answers the
 * members and methods of TASK values, the THREAD* built-ins and already-completed tasks.
 *
 * A TASK value is a NATIVE_RESOURCE ("qarvi.task") whose payload is the shared QarviTask; only its
 * runtime's owner thread reaches it. Only the runtime that made a task (told by runtime id) may await
 * its result; other runtimes can wait for it to end (WaitOnly, JoinDependency).
 *
 * Ownership: a TASK value holds one task reference; so do the queue slot, the running worker and every
 * transfer record of it. Operations with a result slot set it to NULL first and hand the caller one
 * reference; operations with a code buffer empty it first; messages handed out through `char** message`
 * live on the process heap (free()) and the slot is freed before a new message is stored in it. Values
 * are used by the thread that has their runtime entered; the task record may be read by any thread. */
#ifndef QARVI_HOST_TASK_VALUES_H
#define QARVI_HOST_TASK_VALUES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "host/task_record.h"
#include "program/bytecode.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_TASK_ABI_VERSION 0x10003u

/* One PUBLIC variable offered to a task: its name and the caller's value (both borrowed). */
typedef struct QarviTaskVmGlobal {
  const char* name;
  const YLValue* value;
} QarviTaskVmGlobal;

/* What qarvi_task_start_vm starts; everything is borrowed, and the start copies what it keeps. */
typedef struct QarviTaskVmRequest {
  const YLBytecodeModule* module;
  uint32_t function_index; /* in the module's IR function list */
  const YLValue* receiver; /* NULL for a routine call */
  const YLValue* arguments;
  uint64_t argument_count;
  const QarviTaskVmGlobal* globals;
  uint64_t global_count;
  FILE* output_stream; /* NULL: standard output */
  FILE* error_stream;  /* NULL: standard error */
  uint64_t step_limit;
  uint64_t call_depth_limit;
  uint8_t trace_calls;
} QarviTaskVmRequest;

/* 0x10003 (1.3); compatible: major 1, minor 0 to 3. */
uint32_t qarvi_task_abi_version(void);
bool qarvi_task_abi_is_compatible(uint32_t version);

/* Makes a task of the request, captures its inputs and queues it on the pool. The TASK value (in the
 * runtime of `context`, which must be current on the calling thread), or NULL with the reason. */
YLValue qarvi_task_start_vm(YLExecutionContext* context, const QarviTaskVmRequest* request, char** message);

/* Waits for the task (time-out in ms, negative: none) and puts its result, rebuilt once in the caller's
 * runtime, into *result. False with the code ("YLR3030" wrong use, "YLR3032" timed out, or the task's
 * failure) and the message; when the task failed, *result holds its ERROR value. */
bool qarvi_task_await(YLExecutionContext* context, const YLValue* task, int64_t timeout_ms, YLValue* result,
                      char* code, size_t code_size, char** message);

/* Reads the property `name` (ASCII case-insensitive) of a TASK value. */
bool qarvi_task_get_member(const YLValue* task, const char* name, YLValue* result, char** message);

/* Runs the method `name` (ASCII case-insensitive) of a TASK receiver. */
bool qarvi_task_invoke(YLExecutionContext* context, const YLValue* task, const char* name,
                       const YLValue* arguments, size_t argument_count, YLValue* result, char* code,
                       size_t code_size, char** message);

/* True for the names of the THREADS rows of the built-in table, ignoring ASCII case. */
bool qarvi_task_is_builtin(const char* name);
/* True when the family has a routine for the catalog id. */
bool qarvi_task_serves(uint32_t id);
/* Runs one of them; failures carry a message only. */
bool qarvi_task_builtin_invoke(const char* name, const YLValue* arguments, size_t argument_count,
                               YLValue* result, char** message);
/* qarvi_task_builtin_invoke for the routine of catalog id `id` (`name` is what messages repeat). */
bool qarvi_task_builtin_run(uint32_t id, const char* name, const YLValue* arguments, size_t argument_count,
                            YLValue* result, char** message);

/* A TASK value that has already completed (or faulted) with a copy of `value` as its result. */
YLValue qarvi_task_create_completed(YLExecutionContext* context, const YLValue* value, bool faulted,
                                    char** message);

/* True for a TASK value of this family whose payload the calling thread may reach. */
bool qarvi_task_value_is(const YLValue* value);
/* The task's state; faulted for anything that is no reachable TASK. */
QarviTaskState qarvi_task_state(const YLValue* value);
/* "pending", "running", "completed", "faulted"; "unknown" for other numbers. */
const char* qarvi_task_state_name(QarviTaskState state);

#pragma GCC visibility pop

#ifdef __cplusplus
}

namespace qarvi::host {

/* The task behind a reachable TASK value (borrowed), or NULL. */
QarviTask* task_payload(const YLValue* value);
/* A new TASK value over `task` in the runtime of `context` (current on the calling thread); it takes
 * over one task reference that the caller holds, which stays the caller's when the value cannot be
 * made (NULL value, *status set). */
YLValue task_native_value(YLExecutionContext* context, QarviTask* task, YLRuntimeStatus* status);

/* The pool's runner of a VM task: runs the routine in a fresh runtime and stores the outcome. */
void task_worker_execute(QarviTask* task);

}  // namespace qarvi::host
#endif

#endif
