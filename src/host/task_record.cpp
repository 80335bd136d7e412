// The task record's counting, claim and state.
#include "host/task_record.h"

#include <atomic>

namespace {

std::atomic<uint64_t> task_next_execution_id{1};

std::atomic_ref<int32_t> references_of(QarviTask* task) {
  return std::atomic_ref<int32_t>(task->reference_count);
}

}  // namespace

extern "C" {

bool qarvi_task_record_init(QarviTask* task, QarviTaskRunFn run, QarviTaskFreeFn free_entry) {
  if (task == nullptr || run == nullptr || free_entry == nullptr) return false;
  *task = QarviTask{};
  task->mutex = yl_platform_mutex_create();
  task->condition = yl_platform_condition_create();
  if (task->mutex == nullptr || task->condition == nullptr) {
    qarvi_task_record_destroy(task);
    return false;
  }
  task->reference_count = 1;
  task->state = QARVI_TASK_PENDING;
  task->execution_id = task_next_execution_id.fetch_add(1, std::memory_order_relaxed);
  task->run = run;
  task->free_record = free_entry;
  return true;
}

void qarvi_task_record_destroy(QarviTask* task) {
  if (task == nullptr) return;
  yl_platform_condition_destroy(task->condition);
  yl_platform_mutex_destroy(task->mutex);
  task->condition = nullptr;
  task->mutex = nullptr;
}

QarviTask* qarvi_task_retain(QarviTask* task) {
  if (task != nullptr) references_of(task).fetch_add(1, std::memory_order_relaxed);
  return task;
}

bool qarvi_task_claim(QarviTask* task) {
  return std::atomic_ref<uint8_t>(task->claimed).exchange(1, std::memory_order_acq_rel) == 0;
}

void qarvi_task_set_state(QarviTask* task, QarviTaskState state) {
  yl_platform_mutex_lock(task->mutex);
  task->state = state;
  yl_platform_mutex_unlock(task->mutex);
  // Woken after the unlock, waiters need not block on the mutex again at once; the caller's reference
  // keeps the condition alive.
  yl_platform_condition_broadcast(task->condition);
}

QarviTaskState qarvi_task_record_state(QarviTask* task) {
  yl_platform_mutex_lock(task->mutex);
  const QarviTaskState state = task->state;
  yl_platform_mutex_unlock(task->mutex);
  return state;
}

bool qarvi_task_state_is_final(QarviTaskState state) {
  return state == QARVI_TASK_COMPLETED || state == QARVI_TASK_FAULTED;
}

}  // extern "C"

namespace qarvi::host {

void task_payload_release(QarviTask* task) {
  if (task == nullptr) return;
  // Acquire-release so that the last holder sees every write made through the other references.
  if (references_of(task).fetch_sub(1, std::memory_order_acq_rel) == 1) task->free_record(task);
}

}  // namespace qarvi::host
