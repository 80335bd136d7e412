/*
 * Runs C++ functions as tasks of the pool and gives tests blocking waits that the pool can count.
 * spawn wraps a function in a task record, submits it and returns a reference, which is empty when
 * the pool refuses. The pool then runs the record through run_native_task and frees it through
 * free_native_task. The gate, lock and channel each guard their state with a mutex and wait
 * through blocking_wait, except where a test wants a wait the pool does not see.
 */
#include "host/support/native_tasks.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

using namespace qarvi::host;

namespace tasktest {
namespace {

struct NativeTask {
  QarviTask base;  // first, so the record's address is the task's
  std::function<void()>* work;
};

void run_native_task(QarviTask* task) {
  qarvi_task_set_state(task, QARVI_TASK_RUNNING);
  (*reinterpret_cast<NativeTask*>(task)->work)();
  qarvi_task_set_state(task, QARVI_TASK_COMPLETED);
}

// The record lies inside the NativeTask, so it is torn down before the memory that holds it is
// deleted.
void free_native_task(QarviTask* task) {
  auto* native = reinterpret_cast<NativeTask*>(task);
  delete native->work;
  qarvi_task_record_destroy(task);
  delete native;
}

// Waits on `condition` until `ready`, counted as a blocking wait of a pool thread.
template <typename Ready>
bool blocking_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, Ready ready) {
  // Rechecked after each wake, since a wake may be spurious or another waiter may have been
  // faster. If `ready` holds at once, the pool is not told of any wait. On refusal the caller gets
  // false with the lock still held.
  while (!ready()) {
    if (!qarvi_task_pool_block_begin(nullptr)) return false;
    condition.wait(lock);
    qarvi_task_pool_block_end();
  }
  return true;
}

std::string take_message(char* message) {
  std::string text = message != nullptr ? message : "";
  std::free(message);
  return text;
}

}  // namespace

void expect_or_exit(bool condition, const std::string& what) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s\n", what.c_str());
  // _exit does not flush stdio and runs no exit handlers or static destructors, so the line is
  // flushed first.
  std::fflush(stderr);
  _exit(1);
}

TaskRef& TaskRef::operator=(TaskRef&& other) noexcept {
  // Without this test a self-move would release the reference and then drop the pointer.
  if (this != &other) {
    task_payload_release(task_);
    task_ = other.task_;
    other.task_ = nullptr;
  }
  return *this;
}

TaskRef native_task(std::function<void()> work) {
  auto* task = new NativeTask{};
  task->work = new std::function<void()>(std::move(work));
  expect_or_exit(qarvi_task_record_init(&task->base, run_native_task, free_native_task), "task record init");
  return TaskRef(&task->base);
}

TaskRef spawn(std::function<void()> work, std::string* message) {
  TaskRef task = native_task(std::move(work));
  char* reason = nullptr;
  const bool queued = task_pool_submit(task.get(), &reason);
  // Taken even when the caller wants no message, because this is what frees it.
  const std::string text = take_message(reason);
  if (message != nullptr) *message = text;
  return queued ? std::move(task) : TaskRef();
}

TaskRef spawn_or_exit(std::function<void()> work) {
  std::string message;
  TaskRef task = spawn(std::move(work), &message);
  expect_or_exit(task.get() != nullptr, "submission: " + message);
  return task;
}

bool await_task(const TaskRef& task, std::string* message) {
  char* reason = nullptr;
  const QarviTaskWait outcome = task_wait_ready(task.get(), -1, &reason);
  const std::string text = take_message(reason);
  if (message != nullptr) *message = text;
  return outcome == QARVI_TASK_WAIT_READY;
}

void set_task_environment(const char* workers, const char* capacity, const char* timeout_ms) {
  for (const char* name : {"YLANG_TASK_WORKERS", "YLANG_TASK_QUEUE_CAPACITY", "YLANG_TASK_SUBMIT_TIMEOUT_MS"})
    unsetenv(name);
  const std::pair<const char*, const char*> settings[] = {{"QARVI_TASK_WORKERS", workers},
                                                          {"QARVI_TASK_QUEUE_CAPACITY", capacity},
                                                          {"QARVI_TASK_SUBMIT_TIMEOUT_MS", timeout_ms}};
  for (const auto& [name, value] : settings) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
}

std::set<long> thread_ids() {
  std::set<long> ids;
  DIR* directory = opendir("/proc/self/task");
  if (directory == nullptr) return ids;
  while (const dirent* entry = readdir(directory))
    if (entry->d_name[0] != '.') ids.insert(std::strtol(entry->d_name, nullptr, 10));
  closedir(directory);
  return ids;
}

void Gate::open() {
  std::lock_guard<std::mutex> guard(mutex_);
  open_ = true;
  opened_.notify_all();
}

void Gate::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  expect_or_exit(blocking_wait(lock, opened_, [&] { return open_; }), "gate wait refused");
}

void Gate::wait_busy() {
  std::unique_lock<std::mutex> lock(mutex_);
  opened_.wait(lock, [&] { return open_; });
}

bool StandInLock::lock() {
  uint64_t me = qarvi_task_current_execution_id();
  // Outside a task the thread id is used with the top bit set, so thread 42 becomes 2^63 + 42:
  // never 0, which means unowned, and distinct from a task with id 42.
  if (me == 0) me = static_cast<uint64_t>(gettid()) | (uint64_t{1} << 63);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!blocking_wait(lock, released_, [&] { return owner_ == 0; })) return false;
  owner_ = me;
  return true;
}

void StandInLock::unlock() {
  std::lock_guard<std::mutex> guard(mutex_);
  owner_ = 0;
  released_.notify_all();
}

void StandInChannel::send(int64_t value) {
  std::lock_guard<std::mutex> guard(mutex_);
  messages_.push_back(value);
  // One message can satisfy one receiver, so waking one is enough; the gate wakes all its waiters.
  arrived_.notify_one();
}

bool StandInChannel::receive(int64_t* value) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!blocking_wait(lock, arrived_, [&] { return !messages_.empty(); })) return false;
  *value = messages_.front();
  messages_.pop_front();
  return true;
}

}  // namespace tasktest
