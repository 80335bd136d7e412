// The task pool and value transfer: spawn+await throughput from a thread outside the pool (one task at
// a time, and batches of 64), and the round trip of a message between that thread and a task on the
// pool, each side in its own runtime, every message deep-copied through a transfer tree (an INTEGER,
// and an ARRAY of 64 INTEGERs). CHANNEL values are not built yet, so the message queue is a minimal
// one of this file: a mutex, a condition and a deque. Peak resident memory is reported beside.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/task_pool.h"
#include "vm/task_record.h"
#include "vm/task_transfer.h"

namespace {

// A task that calls a plain function with one argument.
struct PlainTask {
  QarviTask base;  // first, so the record's address is the task's
  void (*work)(void*);
  void* argument;
};

void run_plain(QarviTask* task) {
  auto* plain = reinterpret_cast<PlainTask*>(task);
  qarvi_task_set_state(task, QARVI_TASK_RUNNING);
  plain->work(plain->argument);
  qarvi_task_set_state(task, QARVI_TASK_COMPLETED);
}

void free_plain(QarviTask* task) {
  qarvi_task_record_destroy(task);
  delete reinterpret_cast<PlainTask*>(task);
}

// A submitted task (one reference for the caller), or NULL.
QarviTask* spawn(void (*work)(void*), void* argument) {
  auto* task = new PlainTask{};
  task->work = work;
  task->argument = argument;
  if (!qarvi_task_record_init(&task->base, run_plain, free_plain)) {
    delete task;
    return nullptr;
  }
  char* message = nullptr;
  if (!task_pool_submit(&task->base, &message)) {
    std::free(message);
    task_payload_release(&task->base);
    return nullptr;
  }
  return &task->base;
}

void await_and_release(QarviTask* task) {
  task_wait_ready(task, -1, nullptr);
  task_payload_release(task);
}

void nothing(void*) {}

double peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

void BM_SpawnAwait(benchmark::State& state) {
  const auto batch = static_cast<size_t>(state.range(0));
  if (qarvi_task_pool_size() == 0) {
    state.SkipWithError("the task pool cannot start");
    return;
  }
  std::vector<QarviTask*> tasks(batch);
  for (auto _ : state) {
    for (QarviTask*& task : tasks) task = spawn(nothing, nullptr);
    for (QarviTask* task : tasks) await_and_release(task);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.counters["peak_rss_kb"] = peak_rss_kb();
}
BENCHMARK(BM_SpawnAwait)->Arg(1)->Arg(64)->UseRealTime();

// A queue of transfer trees whose receive blocks (counted as a blocking wait on a pool thread).
class Mailbox {
 public:
  void send(QarviTaskTransfer* message) {
    std::lock_guard<std::mutex> guard(mutex_);
    messages_.push_back(message);
    arrived_.notify_one();
  }
  QarviTaskTransfer* receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (messages_.empty()) {
      qarvi_task_pool_block_begin(nullptr);
      arrived_.wait(lock, [&] { return !messages_.empty(); });
      qarvi_task_pool_block_end();
    }
    QarviTaskTransfer* message = messages_.front();
    messages_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<QarviTaskTransfer*> messages_;
};

// A runtime entered on the calling thread for the length of a scope.
class Entered {
 public:
  Entered() {
    runtime_ = yl_runtime_create(nullptr, nullptr);
    context_ = yl_execution_context_create(runtime_, nullptr);
    yl_execution_context_enter(context_);
  }
  ~Entered() {
    yl_execution_context_destroy(context_);
    yl_runtime_destroy(runtime_);
  }
  YLExecutionContext* context() const { return context_; }

 private:
  YLRuntime* runtime_;
  YLExecutionContext* context_;
};

struct PingPong {
  Mailbox to_task;
  Mailbox to_caller;
};

// The task's side: rebuilds each message in its own runtime and sends a copy back; a NULL tree ends it.
void echo(void* argument) {
  auto* channels = static_cast<PingPong*>(argument);
  Entered own;
  while (QarviTaskTransfer* message = channels->to_task.receive()) {
    YLValue value = qarvi_task_transfer_materialize_value(own.context(), message, nullptr);
    qarvi_task_transfer_release(message);
    channels->to_caller.send(qarvi_task_transfer_capture_data(&value, nullptr));
    yl_value_release(&value);
  }
}

void BM_ChannelPingPong(benchmark::State& state) {
  Entered caller;
  YLValue payload = yl_value_integer(7);
  if (state.range(0) > 1) {
    payload = yl_value_array();
    for (int64_t i = 0; i < state.range(0); ++i) yl_array_append(&payload, yl_value_integer(i));
  }
  PingPong channels;
  QarviTask* task = spawn(echo, &channels);
  if (task == nullptr) {
    state.SkipWithError("the task pool cannot start");
    yl_value_release(&payload);
    return;
  }
  for (auto _ : state) {
    channels.to_task.send(qarvi_task_transfer_capture_data(&payload, nullptr));
    QarviTaskTransfer* reply = channels.to_caller.receive();
    YLValue value = qarvi_task_transfer_materialize_value(caller.context(), reply, nullptr);
    qarvi_task_transfer_release(reply);
    benchmark::DoNotOptimize(value);
    yl_value_release(&value);
  }
  channels.to_task.send(nullptr);
  await_and_release(task);
  yl_value_release(&payload);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["peak_rss_kb"] = peak_rss_kb();
}
BENCHMARK(BM_ChannelPingPong)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
