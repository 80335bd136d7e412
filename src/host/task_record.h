/* The shared record behind TASK values. The task pool uses its first part: the reference count, the
 * claim that lets a task run at most once, the lock and condition that guard and announce its state,
 * the execution id, and the two entries the pool calls (run the task, free the record). The TASK value
 * family (host/task_values.h) owns the fields after these; the pool touches none of them.
 *
 * Ownership: qarvi_task_record_init hands the creator the first reference. Every holder (TASK values,
 * a queue slot, transfer records, a running worker) keeps one and gives it back with
 * task_payload_release; the last one calls the record's free entry, which ends with
 * qarvi_task_record_destroy. Any thread may retain, release, claim and read or change the state. */
#ifndef QARVI_HOST_TASK_RECORD_H
#define QARVI_HOST_TASK_RECORD_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/platform.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* State of a task; completed and faulted are final. */
typedef uint32_t QarviTaskState;
enum {
  QARVI_TASK_PENDING = 0, /* queued, not started */
  QARVI_TASK_RUNNING = 1,
  QARVI_TASK_COMPLETED = 2,
  QARVI_TASK_FAULTED = 3
};

typedef struct QarviTask QarviTask;
struct QarviTaskTransfer;
struct YLBytecodeModule;

/* One captured PUBLIC variable of a task's global snapshot. */
typedef struct QarviTaskGlobal {
  char* name; /* owned */
  struct QarviTaskTransfer* value;
} QarviTaskGlobal;

/* Runs a claimed task to its end on a pool thread, with the task's execution id current; it must leave
 * the task completed or faulted (qarvi_task_set_state). Never called twice for one task. */
typedef void (*QarviTaskRunFn)(QarviTask* task);
/* Frees the record once its last reference is gone; ends with qarvi_task_record_destroy. */
typedef void (*QarviTaskFreeFn)(QarviTask* task);

struct QarviTask {
  int32_t reference_count;        /* atomic */
  uint8_t claimed;                /* atomic exchange: set by whoever runs the task */
  YLPlatformMutex* mutex;         /* guards state (and the TASK family's fields) */
  YLPlatformCondition* condition; /* broadcast on every state change */
  QarviTaskState state;
  uint64_t execution_id; /* process-unique, from 1; current on the thread while the task runs */
  QarviTaskRunFn run;
  QarviTaskFreeFn free_record;

  /* The TASK value family's fields. Under the mutex: thread id to the error message. */
  uint64_t thread_id;          /* platform id of the thread that ran it; 0 until it starts */
  uint64_t start_time_ns;      /* monotonic clock when the task was made */
  uint64_t end_time_ns;        /* when it completed or faulted; 0 before */
  uint64_t owner_runtime_id;   /* the runtime that made the task, the only one that may await it */
  uint64_t owner_handle_count; /* TASK values of this task in the owner runtime */
  YLValue stored_result;       /* the result as the owner runtime first rebuilt it */
  uint8_t stored;
  uint8_t result_is_error;
  uint8_t faulted;
  char error_code[16]; /* empty: "YLR3033" */
  char* error_message; /* owned, or NULL */
  /* Written by the runner before the final state; read-only afterwards. */
  struct QarviTaskTransfer* result_transfer;
  /* What the runner needs, fixed when the task is made. */
  struct YLBytecodeModule* module; /* retained */
  uint32_t function_index;
  struct QarviTaskTransfer* receiver;
  struct QarviTaskTransfer** arguments;
  uint64_t argument_count;
  QarviTaskGlobal* globals;
  uint64_t global_count;
  FILE* output_stream; /* NULL: standard output */
  FILE* error_stream;  /* NULL: standard error */
  uint64_t step_limit;
  uint64_t call_depth_limit;
  uint8_t trace_calls;
};

/* Fills a record: one reference, not claimed, pending, the next execution id, a new mutex and
 * condition, the two entries. False (with nothing left to destroy) when the mutex or condition cannot
 * be made or an entry is missing. */
bool qarvi_task_record_init(QarviTask* task, QarviTaskRunFn run, QarviTaskFreeFn free_entry);
/* Destroys the mutex and condition of a record whose last reference is gone. NULL is ignored. */
void qarvi_task_record_destroy(QarviTask* task);

/* Adds one reference and returns the task; NULL is passed through. */
QarviTask* qarvi_task_retain(QarviTask* task);

/* True for exactly one caller over the task's life: the one that may run it. */
bool qarvi_task_claim(QarviTask* task);

/* Stores the state under the task's mutex and wakes every waiter; the caller holds a reference. */
void qarvi_task_set_state(QarviTask* task, QarviTaskState state);
/* The state, read under the task's mutex. */
QarviTaskState qarvi_task_record_state(QarviTask* task);
/* True for completed and faulted. */
bool qarvi_task_state_is_final(QarviTaskState state);

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace qarvi::host {

/* Drops one reference; the last one calls the free entry. NULL is ignored. */
void task_payload_release(QarviTask* task);

}  // namespace qarvi::host
#endif

#endif
