// The task pool: per-thread task identity.
#include "vm/task_pool.h"

namespace {

// Set by a pool worker around each task it runs; stays 0 on every other thread.
thread_local uint64_t task_pool_current_execution = 0;

}  // namespace

extern "C" uint64_t qarvi_task_current_execution_id(void) { return task_pool_current_execution; }
