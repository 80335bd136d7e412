/* Inside the TASK value family: making and freeing task records, and storing a task's outcome. C++ only.
 *
 * Ownership: a new record holds one reference for its maker. Outcomes are stored under the task's mutex
 * and announced on its condition; the caller holds a reference while it does so. */
#ifndef QARVI_HOST_TASK_VALUES_INTERNAL_H
#define QARVI_HOST_TASK_VALUES_INTERNAL_H

#include "host/task_values.h"

namespace qtask {

/* A new pending record owned by `owner` (reference count 1, start time now); NULL with `no_memory` or
 * `no_primitives` in *message when the record or its lock and condition cannot be made. */
QarviTask* new_task(YLRuntime* owner, const char* no_memory, const char* no_primitives, char** message);

/* Frees the captured receiver, arguments and globals, which keep their MUTEX, ATOMICINTEGER and CHANNEL
 * records alive: the runner drops them once its run is over, the record's end otherwise. */
void free_inputs(QarviTask* task);

/* Stores the failure (code "YLR3033" when empty; `message` may be NULL) and the final state faulted. */
void store_failure(QarviTask* task, const char* code, const char* message);

/* Stores the captured result (taken over) and the final state: completed, or faulted with `code`
 * ("YLR3033" when empty) and `message` when `faulted`. */
void store_result(QarviTask* task, QarviTaskTransfer* result, bool faulted, const char* code,
                  const char* message);

}  // namespace qtask

#endif
