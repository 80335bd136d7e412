/* Test support for the task pool: tasks whose run is a C++ function, and stand-ins for the blocking
 * waits of programs (a gate, a lock owned by the locking task, a message channel) that bracket their
 * waits the way LOCK and CHANNEL waits must on a pool thread. Checks that run inside tasks or child
 * processes use expect_or_exit, which reports on standard error and ends the process with status 1. */
#ifndef QARVI_TESTS_HOST_SUPPORT_NATIVE_TASKS_H
#define QARVI_TESTS_HOST_SUPPORT_NATIVE_TASKS_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "host/task_pool.h"
#include "host/task_record.h"

namespace tasktest {

/* Ends the process with status 1 and a line naming `what` when `condition` is false. */
void expect_or_exit(bool condition, const std::string& what);

/* Holds one reference of a task. */
class TaskRef {
 public:
  TaskRef() = default;
  explicit TaskRef(QarviTask* task) : task_(task) {}  // takes the reference over
  TaskRef(TaskRef&& other) noexcept : task_(other.task_) { other.task_ = nullptr; }
  TaskRef& operator=(TaskRef&& other) noexcept;
  ~TaskRef() { qarvi::host::task_payload_release(task_); }
  QarviTask* get() const { return task_; }
  QarviTaskState state() const { return qarvi_task_record_state(task_); }

 private:
  QarviTask* task_ = nullptr;
};

/* A pending task that runs `work` between the states running and completed. */
TaskRef native_task(std::function<void()> work);

/* Submits a new native task; *message (when given) receives the failure. An empty reference when the
 * submission failed. */
TaskRef spawn(std::function<void()> work, std::string* message = nullptr);
/* spawn, ending the process when the submission fails. */
TaskRef spawn_or_exit(std::function<void()> work);

/* task_wait_ready without a time-out; true when the task finished. */
bool await_task(const TaskRef& task, std::string* message = nullptr);

/* Sets the task settings of this process (NULL: unset), clearing the other five names first. */
void set_task_environment(const char* workers, const char* capacity, const char* timeout_ms);

/* Ids of the threads of this process, from /proc/self/task. */
std::set<long> thread_ids();

/* Opens once; every wait before and after returns when it is open. */
class Gate {
 public:
  void open();
  /* A blocking wait: on a pool thread the pool counts it as blocked. */
  void wait();
  /* A wait the pool does not see, as if the thread were busy running code. */
  void wait_busy();

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

/* A lock owned by the execution id of the task that holds it (or the thread outside tasks). */
class StandInLock {
 public:
  /* False when the pool refused the wait. */
  bool lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  uint64_t owner_ = 0;
};

/* An unbounded queue of numbers whose receive blocks. */
class StandInChannel {
 public:
  void send(int64_t value);
  /* False when the pool refused the wait. */
  bool receive(int64_t* value);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<int64_t> messages_;
};

}  // namespace tasktest

#endif
