/* The process-wide task pool: the worker threads that run ASYNC routines as tasks. What code on any
 * thread may ask of it: the execution id of the task the calling thread is running, which FILE,
 * binary-file and DATABASE values record to refuse other tasks and MUTEX values use as their owner.
 *
 * Everything here is per thread and keeps no other state. */
#ifndef QARVI_VM_TASK_POOL_H
#define QARVI_VM_TASK_POOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The execution id of the task the calling thread is running now; 0 outside tasks. */
uint64_t qarvi_task_current_execution_id(void);

#ifdef __cplusplus
}
#endif

#endif
