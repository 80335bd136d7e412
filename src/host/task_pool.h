/* The process-wide task pool: the worker threads that run ASYNC routines as tasks, the bounded ring
 * they take tasks from in submission order, the waits of submitters and awaiters, and the shutdown at
 * process exit, which lets the workers run every task still queued before it joins them.
 *
 * The pool starts on first use with QARVI_TASK_WORKERS, QARVI_TASK_QUEUE_CAPACITY and
 * QARVI_TASK_SUBMIT_TIMEOUT_MS (or their legacy YLANG_ names), read once. A start that fails leaves the
 * pool failed for the life of the process.
 *
 * A pool thread that has to wait never runs unrelated queued tasks on its own stack (a task run there
 * could wait for something only the suspended task below it provides, such as a lock it holds). It
 * either runs the very task it awaits, when that is still queued, or blocks; while pool threads are
 * blocked the pool starts compensating threads, on small stacks and as many as the system allows, so
 * that the configured number of workers keeps running queued tasks. A waiting task therefore costs one
 * parked thread and never stops another task from starting. Every wait is a condition wait on the
 * monotonic clock.
 *
 * Ownership: a queue slot holds one reference of its task; whoever takes the task out runs it (once,
 * through its claim) and releases that reference. Messages handed out through `char** message` live
 * on the process heap: the caller frees them with free(); a slot is freed before a new message is
 * stored in it. Every function is safe to call from any thread. */
#ifndef QARVI_HOST_TASK_POOL_H
#define QARVI_HOST_TASK_POOL_H

#include <stdbool.h>
#include <stdint.h>

#include "host/task_record.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* How many awaited tasks one pool thread runs nested on its own stack before it blocks instead. */
#define QARVI_TASK_POOL_MAX_INLINE_DEPTH 16u

/* The pool's three settings. */
typedef struct QarviTaskPoolSettings {
  uint64_t workers;           /* 1 to 64, default 4 */
  uint64_t queue_capacity;    /* 1 to 65536, default 64 per worker */
  uint64_t submit_timeout_ms; /* 0 to 3600000, default 5000 */
} QarviTaskPoolSettings;

/* The worker count, starting the pool when needed; 0 when it cannot start. */
uint64_t qarvi_task_pool_size(void);

/* The settings of the started pool, starting it when needed; false (record untouched) when it cannot
 * start. */
bool qarvi_task_pool_settings(QarviTaskPoolSettings* settings);

/* True on a pool thread (a worker or a compensating thread). */
bool qarvi_task_pool_current_is_worker(void);

/* The execution id of the task the calling thread is running now; 0 outside tasks. */
uint64_t qarvi_task_current_execution_id(void);

/* Outcome of task_wait_ready. */
typedef uint32_t QarviTaskWait;
enum {
  QARVI_TASK_WAIT_TIMED_OUT = 0, /* the time-out passed first */
  QARVI_TASK_WAIT_READY = 1,     /* the task is completed or faulted */
  QARVI_TASK_WAIT_REFUSED = 2    /* a pool thread could not wait; *message says why */
};

/* Brackets a blocking wait of the calling thread (a LOCK, a CHANNEL send or receive). On a pool thread
 * it counts the thread as blocked and, when queued tasks would otherwise wait for a worker, starts a
 * compensating thread. False, with "Qarvi task workers are all waiting and no further worker can start
 * (%zu threads)" and nothing counted, when every pool thread would then wait while tasks are queued and
 * the operating system refuses another thread: the caller must fail its wait instead of blocking.
 * Elsewhere it does nothing and answers true. Every true answer is paired with one
 * qarvi_task_pool_block_end. */
bool qarvi_task_pool_block_begin(char** message);
void qarvi_task_pool_block_end(void);

#pragma GCC visibility pop

#ifdef __cplusplus
}

namespace qarvi::host {

/* Reads the settings from the environment as the pool's start does: a variable counts when its
 * QARVI_ name is set (even to an empty text), else its YLANG_ name; a value is the whole text as an
 * unsigned decimal number, and anything else (unset, empty, other characters, out of range) gives the
 * default. The default capacity follows the worker count read. */
void task_pool_read_settings(QarviTaskPoolSettings* settings);

/* Starts the pool when it has not started. True once it is ready; false with the reason in *message:
 * "Qarvi task worker pool is unavailable" (failed earlier or shut down), "Qarvi task worker pool
 * initialization failed" (another thread's start, waited for, failed), "cannot allocate Qarvi task worker
 * pool", "cannot initialize task worker crypto lifecycle", "cannot create Qarvi task worker pool threads"
 * or "cannot register task worker pool cleanup". */
bool task_pool_initialize(char** message);

/* Queues the task behind every task queued before it, starting the pool when needed. On success the
 * queue holds one new reference of the task. When the ring is full the caller waits for space up to
 * the submit time-out (a time-out of 0 fails at once). Failures, with the task left unqueued: the start
 * messages above, "Qarvi task worker pool is shutting down" (a caller that is no pool thread, after
 * shutdown began), "Qarvi task queue is full (capacity %zu)", or the message of
 * qarvi_task_pool_block_begin for a pool thread that cannot wait. */
bool task_pool_submit(QarviTask* task, char** message);

/* Waits until the task is completed or faulted, or until `timeout_ms` (negative: no time-out) passed;
 * a time-out of 0 answers at once. A pool thread without a time-out runs the task itself when it is
 * still queued (up to QARVI_TASK_POOL_MAX_INLINE_DEPTH nested runs, in the top quarter of its stack);
 * otherwise it blocks as qarvi_task_pool_block_begin describes. A NULL task is refused. */
QarviTaskWait task_wait_ready(QarviTask* task, int64_t timeout_ms, char** message);

/* The process exit handler, registered by a successful start: marks the pool shut down, lets the pool
 * threads run every queued task and joins them. Run on a pool thread (a task ended the process) it only
 * marks the pool shut down and returns, since that thread can neither drain nor join itself. Does
 * nothing unless the pool is ready. */
void task_pool_shutdown(void);

}  // namespace qarvi::host
#endif

#endif
