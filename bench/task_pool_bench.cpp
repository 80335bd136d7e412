// The task pool and CHANNEL values: spawn+await throughput from a thread outside the pool (one task at
// a time, and batches of 64), the round trip of a message between that thread and a task on the pool
// through two CHANNELs of capacity 1, each side in its own runtime with its own CHANNEL values, every
// message a deep copy (an INTEGER, and an ARRAY of 64 INTEGERs), and ten thousand tasks waiting at once
// in CHANNELRECEIVE on one CHANNEL. Peak resident memory is reported beside.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/sync_values.h"
#include "host/task_pool.h"
#include "host/task_record.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

using namespace qarvi::host;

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

// A CHANNEL built-in called in `context`; the result is released unless `out` takes it. False on failure.
bool channel_call(YLExecutionContext* context, const char* name, std::vector<YLValue> arguments,
                  YLValue* out = nullptr) {
  YLValue result = yl_value_null();
  char code[16] = "";
  char* message = nullptr;
  const bool ok = qarvi_sync_builtin_invoke(context, name, arguments.data(), arguments.size(), &result, code,
                                            sizeof code, &message);
  std::free(message);
  if (out != nullptr) {
    *out = result;
  } else {
    yl_value_release(&result);
  }
  return ok;
}

// A CHANNEL of the given capacity made in `context`, and its shared record for other runtimes.
struct Channel {
  YLValue value = yl_value_null();
  QarviSyncShared* shared = nullptr;

  Channel(YLExecutionContext* context, int64_t capacity) {
    channel_call(context, "CHANNEL", {yl_value_integer(capacity)}, &value);
    shared = qarvi_sync_shared_capture(&value, nullptr);
  }
  ~Channel() {
    qarvi_sync_shared_release(shared);
    yl_value_release(&value);
  }
};

struct PingPong {
  QarviSyncShared* requests;
  QarviSyncShared* replies;
};

// The task's side, in a runtime of its own with CHANNEL values over the caller's records: each message
// is sent back as it came, and the close of the requests ends it.
void echo(void* argument) {
  auto* channels = static_cast<PingPong*>(argument);
  Entered own;
  YLValue requests = qarvi_sync_shared_materialize(own.context(), channels->requests, nullptr);
  YLValue replies = qarvi_sync_shared_materialize(own.context(), channels->replies, nullptr);
  for (;;) {
    YLValue message = yl_value_null();
    if (!channel_call(own.context(), "CHANNELRECEIVE", {requests}, &message) || message.kind == YL_VALUE_NULL)
      break;
    channel_call(own.context(), "CHANNELSEND", {replies, message});
    yl_value_release(&message);
  }
  yl_value_release(&replies);
  yl_value_release(&requests);
}

void BM_ChannelPingPong(benchmark::State& state) {
  Entered caller;
  YLValue payload = yl_value_integer(7);
  if (state.range(0) > 1) {
    payload = yl_value_array();
    for (int64_t i = 0; i < state.range(0); ++i) yl_array_append(&payload, yl_value_integer(i));
  }
  Channel requests(caller.context(), 1);
  Channel replies(caller.context(), 1);
  PingPong channels{requests.shared, replies.shared};
  QarviTask* task =
      requests.shared != nullptr && replies.shared != nullptr ? spawn(echo, &channels) : nullptr;
  if (task == nullptr) {
    state.SkipWithError("the task pool or the CHANNELs cannot start");
    yl_value_release(&payload);
    return;
  }
  for (auto _ : state) {
    YLValue reply = yl_value_null();
    channel_call(caller.context(), "CHANNELSEND", {requests.value, payload});
    channel_call(caller.context(), "CHANNELRECEIVE", {replies.value}, &reply);
    benchmark::DoNotOptimize(reply);
    yl_value_release(&reply);
  }
  channel_call(caller.context(), "CHANNELCLOSE", {requests.value});
  await_and_release(task);
  yl_value_release(&payload);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["peak_rss_kb"] = peak_rss_kb();
}
BENCHMARK(BM_ChannelPingPong)->Arg(1)->Arg(64)->UseRealTime();

constexpr int kWaitingTasks = 10000;

struct Waiting {
  QarviSyncShared* channel;
  std::atomic<int> waiting{0};
};

// Waits in a runtime of its own for one message of the shared CHANNEL.
void take_one(void* argument) {
  auto* shared = static_cast<Waiting*>(argument);
  Entered own;
  YLValue channel = qarvi_sync_shared_materialize(own.context(), shared->channel, nullptr);
  shared->waiting += 1;
  channel_call(own.context(), "CHANNELRECEIVE", {channel});
  yl_value_release(&channel);
}

// Ten thousand tasks started at once, all of them waiting in CHANNELRECEIVE on one CHANNEL until the
// caller has started the last and sends each its message: the time of the whole, and the peak memory.
void BM_WaitingTasks(benchmark::State& state) {
  Entered caller;
  Channel channel(caller.context(), kWaitingTasks);
  std::vector<QarviTask*> tasks(kWaitingTasks);
  for (auto _ : state) {
    Waiting shared{channel.shared};
    for (QarviTask*& task : tasks) task = spawn(take_one, &shared);
    if (std::find(tasks.begin(), tasks.end(), nullptr) != tasks.end()) {
      state.SkipWithError("a task could not start");
      return;
    }
    while (shared.waiting < kWaitingTasks) std::this_thread::yield();
    for (int i = 0; i < kWaitingTasks; ++i)
      channel_call(caller.context(), "CHANNELSEND", {channel.value, yl_value_integer(i)});
    for (QarviTask* task : tasks) await_and_release(task);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWaitingTasks));
  state.counters["peak_rss_kb"] = peak_rss_kb();
}
BENCHMARK(BM_WaitingTasks)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
