/* The task pool: settings, start and its failure, submission to a full ring, waits, the rule that keeps
 * waiting pool threads from deadlocking the pool, deep nesting, the drain at exit and exits on a pool
 * thread. The pool is started once per process, so every test that depends on its settings or its
 * end runs in a child process of its own (a death test in the re-executing style). */
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/support/native_tasks.h"
#include "host/task_pool.h"

using namespace qarvi::host;

namespace {

using tasktest::await_task;
using tasktest::expect_or_exit;
using tasktest::Gate;
using tasktest::set_task_environment;
using tasktest::spawn;
using tasktest::spawn_or_exit;
using tasktest::StandInChannel;
using tasktest::StandInLock;
using tasktest::TaskRef;

// The message of a slot, which is freed and emptied.
std::string take(char*& message) {
  std::string text = message != nullptr ? message : "";
  std::free(message);
  message = nullptr;
  return text;
}

void nothing() {}

class TaskPoolThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Runs `body` in a fresh child process whose pool starts with these settings (NULL: unset); the child
  // must end with status 0, which the pool's exit handler reaches only after draining the ring.
  static void in_child(const char* workers, const char* capacity, const char* timeout_ms,
                       const std::function<void()>& body) {
    EXPECT_EXIT(
        {
          set_task_environment(workers, capacity, timeout_ms);
          body();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
};

// ---- Settings --------------------------------------------------------------------------------------

struct SettingsCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> environment;  // NULL value: unset
  QarviTaskPoolSettings expected;
};

const SettingsCase kSettingsCases[] = {
    {"nothing set", {}, {4, 256, 5000}},
    {"workers 0", {{"QARVI_TASK_WORKERS", "0"}}, {4, 256, 5000}},
    {"workers 65", {{"QARVI_TASK_WORKERS", "65"}}, {4, 256, 5000}},
    {"workers 4x", {{"QARVI_TASK_WORKERS", "4x"}}, {4, 256, 5000}},
    {"workers empty", {{"QARVI_TASK_WORKERS", ""}}, {4, 256, 5000}},
    {"workers +2", {{"QARVI_TASK_WORKERS", "+2"}}, {4, 256, 5000}},
    {"workers 1", {{"QARVI_TASK_WORKERS", "1"}}, {1, 64, 5000}},
    {"workers 2 give capacity 128", {{"QARVI_TASK_WORKERS", "2"}}, {2, 128, 5000}},
    {"workers 64", {{"QARVI_TASK_WORKERS", "64"}}, {64, 4096, 5000}},
    {"legacy workers", {{"YLANG_TASK_WORKERS", "3"}}, {3, 192, 5000}},
    {"empty primary hides legacy", {{"QARVI_TASK_WORKERS", ""}, {"YLANG_TASK_WORKERS", "3"}}, {4, 256, 5000}},
    {"primary wins over legacy", {{"QARVI_TASK_WORKERS", "2"}, {"YLANG_TASK_WORKERS", "3"}}, {2, 128, 5000}},
    {"capacity 65536", {{"QARVI_TASK_QUEUE_CAPACITY", "65536"}}, {4, 65536, 5000}},
    {"capacity 65537", {{"QARVI_TASK_QUEUE_CAPACITY", "65537"}}, {4, 256, 5000}},
    {"capacity 0", {{"QARVI_TASK_QUEUE_CAPACITY", "0"}}, {4, 256, 5000}},
    {"legacy capacity", {{"YLANG_TASK_QUEUE_CAPACITY", "9"}}, {4, 9, 5000}},
    {"time-out 0", {{"QARVI_TASK_SUBMIT_TIMEOUT_MS", "0"}}, {4, 256, 0}},
    {"time-out 3600000", {{"QARVI_TASK_SUBMIT_TIMEOUT_MS", "3600000"}}, {4, 256, 3600000}},
    {"time-out 3600001", {{"QARVI_TASK_SUBMIT_TIMEOUT_MS", "3600001"}}, {4, 256, 5000}},
    {"time-out overflowing 64 bits",
     {{"QARVI_TASK_SUBMIT_TIMEOUT_MS", "99999999999999999999999"}},
     {4, 256, 5000}},
    {"legacy time-out", {{"YLANG_TASK_SUBMIT_TIMEOUT_MS", "12"}}, {4, 256, 12}},
};

void apply(const SettingsCase& c) {
  set_task_environment(nullptr, nullptr, nullptr);
  for (const auto& [name, value] : c.environment) setenv(name, value, 1);
}

bool same(const QarviTaskPoolSettings& a, const QarviTaskPoolSettings& b) {
  return a.workers == b.workers && a.queue_capacity == b.queue_capacity &&
         a.submit_timeout_ms == b.submit_timeout_ms;
}

TEST(TaskPoolSettings, ComeFromTheEnvironmentOrTheDefaults) {
  for (const SettingsCase& c : kSettingsCases) {
    SCOPED_TRACE(c.name);
    apply(c);
    QarviTaskPoolSettings read{};
    task_pool_read_settings(&read);
    EXPECT_EQ(read.workers, c.expected.workers);
    EXPECT_EQ(read.queue_capacity, c.expected.queue_capacity);
    EXPECT_EQ(read.submit_timeout_ms, c.expected.submit_timeout_ms);
  }
  set_task_environment(nullptr, nullptr, nullptr);
}

// The started pool takes its sizes from the environment once: later changes do not reach it.
TEST_F(TaskPoolThreadTest, StartsWithTheEnvironmentsSizesReadOnce) {
  for (const char* name :
       {"workers 0", "workers 65", "workers 4x", "workers empty", "empty primary hides legacy",
        "legacy workers", "workers 2 give capacity 128", "time-out 0"}) {
    SCOPED_TRACE(name);
    const SettingsCase* c = nullptr;
    for (const SettingsCase& candidate : kSettingsCases)
      if (std::strcmp(candidate.name, name) == 0) c = &candidate;
    ASSERT_NE(c, nullptr);
    EXPECT_EXIT(
        {
          apply(*c);
          QarviTaskPoolSettings started{};
          expect_or_exit(qarvi_task_pool_settings(&started), "the pool starts");
          expect_or_exit(same(started, c->expected), "started with the expected settings");
          expect_or_exit(qarvi_task_pool_size() == c->expected.workers, "THREADPOOLSIZE is the worker count");
          setenv("QARVI_TASK_WORKERS", "9", 1);
          expect_or_exit(qarvi_task_pool_size() == c->expected.workers, "settings are read once");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ---- Start -----------------------------------------------------------------------------------------

TEST_F(TaskPoolThreadTest, ConcurrentStartsMakeOneSetOfWorkers) {
  in_child("3", nullptr, nullptr, [] {
    std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
    // Threads are told apart by id, so a joined thread still listed in /proc counts on neither side.
    const std::set<long> before = tasktest::thread_ids();
    std::vector<uint64_t> sizes(8, 0);
    std::vector<long> starter_ids(sizes.size(), 0);
    std::vector<std::thread> starters;
    for (size_t i = 0; i < sizes.size(); ++i)
      starters.emplace_back([&sizes, &starter_ids, i] {
        starter_ids[i] = static_cast<long>(gettid());
        sizes[i] = qarvi_task_pool_size();
      });
    for (std::thread& starter : starters) starter.join();
    for (uint64_t size : sizes) expect_or_exit(size == 3, "every starter sees the ready pool");
    // A listing taken while joined threads leave /proc can skip an entry: count once they are gone.
    const auto new_threads = [&] {
      std::set<long> found;
      for (long id : tasktest::thread_ids())
        if (!before.contains(id)) found.insert(id);
      return found;
    };
    const auto lists_a_starter = [&](const std::set<long>& found) {
      return std::any_of(starter_ids.begin(), starter_ids.end(), [&](long id) { return found.contains(id); });
    };
    // Settled: two listings in a row agree and show no starter.
    std::set<long> previous;
    std::set<long> found = new_threads();
    for (int i = 0; i < 500 && (lists_a_starter(found) || found != previous); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      previous = std::move(found);
      found = new_threads();
    }
    const size_t workers = found.size();
    expect_or_exit(workers == 3, "one set of three workers");
    expect_or_exit(!qarvi_task_pool_current_is_worker(), "the test thread is no pool thread");
  });
}

TEST_F(TaskPoolThreadTest, AFailedStartStaysFailed) {
  in_child(nullptr, nullptr, nullptr, [] {
    // No thread can start with a default guard area larger than the address space.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setguardsize(&attributes, size_t{1} << 62);
    expect_or_exit(pthread_setattr_default_np(&attributes) == 0, "default thread attributes set");
    pthread_attr_destroy(&attributes);
    char* message = nullptr;
    expect_or_exit(!task_pool_initialize(&message), "the first start fails");
    expect_or_exit(take(message) == "cannot create Qarvi task worker pool threads", "first start message");
    message = nullptr;
    expect_or_exit(!task_pool_initialize(&message), "a second start fails");
    expect_or_exit(take(message) == "Qarvi task worker pool is unavailable", "second start message");
    expect_or_exit(qarvi_task_pool_size() == 0, "THREADPOOLSIZE answers 0");
    std::string submitted;
    expect_or_exit(spawn(nothing, &submitted).get() == nullptr, "nothing is queued");
    expect_or_exit(submitted == "Qarvi task worker pool is unavailable", "submission message");
  });
}

TEST_F(TaskPoolThreadTest, AfterShutdownNothingStartsOrQueues) {
  in_child("1", nullptr, nullptr, [] {
    std::atomic<int> ran{0};
    spawn_or_exit([&] { ++ran; });
    task_pool_shutdown();
    expect_or_exit(ran == 1, "the queued task ran during the shutdown");
    char* message = nullptr;
    expect_or_exit(!task_pool_initialize(&message), "no new start");
    expect_or_exit(take(message) == "Qarvi task worker pool is unavailable", "start message");
    std::string submitted;
    expect_or_exit(spawn(nothing, &submitted).get() == nullptr, "nothing is queued");
    expect_or_exit(submitted == "Qarvi task worker pool is shutting down", "submission message");
  });
}

// ---- Submission to a full ring --------------------------------------------------------------------

// One worker kept busy while the ring fills up, until released (at the latest when it goes).
struct HeldWorker {
  Gate started;
  Gate release;
  TaskRef task;

  void hold() {
    task = spawn_or_exit([this] {
      started.open();
      release.wait_busy();
    });
    started.wait();
  }
  ~HeldWorker() {
    release.open();
    expect_or_exit(await_task(task), "the held task finishes");
  }
};

TEST_F(TaskPoolThreadTest, AFullRingWithTimeOutZeroRefusesAtOnce) {
  in_child("1", "2", "0", [] {
    HeldWorker worker;
    worker.hold();
    TaskRef first = spawn_or_exit(nothing);
    TaskRef second = spawn_or_exit(nothing);
    std::string message;
    expect_or_exit(spawn(nothing, &message).get() == nullptr, "the third submission fails");
    expect_or_exit(message == "Qarvi task queue is full (capacity 2)", "message: " + message);
    worker.release.open();
    expect_or_exit(await_task(first) && await_task(second), "the queued tasks still run");
  });
}

TEST_F(TaskPoolThreadTest, AFullRingRefusesOnceTheTimeOutPasses) {
  in_child("1", "1", "30", [] {
    HeldWorker worker;
    worker.hold();
    TaskRef queued = spawn_or_exit(nothing);
    std::string message;
    expect_or_exit(spawn(nothing, &message).get() == nullptr, "the submission times out");
    expect_or_exit(message == "Qarvi task queue is full (capacity 1)", "message: " + message);
    worker.release.open();
  });
}

TEST_F(TaskPoolThreadTest, SubmittersWaitForSpace) {
  in_child("1", "1", "60000", [] {
    HeldWorker worker;
    worker.hold();
    TaskRef queued = spawn_or_exit(nothing);
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      worker.release.open();
    });
    TaskRef waited = spawn_or_exit(nothing);  // the ring is full until the worker is released
    opener.join();
    expect_or_exit(await_task(waited), "the waiting submission ran");
    // A task that fills the ring and submits again blocks; another thread takes the ring's task.
    std::atomic<int> ran{0};
    TaskRef filler = spawn_or_exit([&] {
      TaskRef a = spawn_or_exit([&] { ++ran; });
      TaskRef b = spawn_or_exit([&] { ++ran; });
      expect_or_exit(await_task(a) && await_task(b), "both inner tasks finish");
    });
    expect_or_exit(await_task(filler) && ran == 2, "a pool thread's submission to a full ring completes");
  });
}

// ---- Waits ----------------------------------------------------------------------------------------

TEST_F(TaskPoolThreadTest, WaitsAnswerTimeOutsAndReadiness) {
  Gate release;
  TaskRef task = spawn_or_exit([&] { release.wait(); });
  char* message = nullptr;
  EXPECT_EQ(task_wait_ready(task.get(), 0, &message), QARVI_TASK_WAIT_TIMED_OUT);
  EXPECT_EQ(task_wait_ready(task.get(), 15, &message), QARVI_TASK_WAIT_TIMED_OUT);
  release.open();
  EXPECT_EQ(task_wait_ready(task.get(), -1, &message), QARVI_TASK_WAIT_READY);
  EXPECT_EQ(task_wait_ready(task.get(), 0, &message), QARVI_TASK_WAIT_READY);
  EXPECT_EQ(task.state(), QARVI_TASK_COMPLETED);
  EXPECT_EQ(task_wait_ready(nullptr, 0, &message), QARVI_TASK_WAIT_REFUSED);
  EXPECT_EQ(take(message), "a task is required");
}

TEST_F(TaskPoolThreadTest, ANestedAwaitWithOneWorkerCompletes) {
  in_child("1", nullptr, nullptr, [] {
    std::atomic<uint64_t> outer_id{0}, inner_id{0}, outer_after{0};
    TaskRef outer = spawn_or_exit([&] {
      outer_id = qarvi_task_current_execution_id();
      expect_or_exit(qarvi_task_pool_current_is_worker(), "tasks run on pool threads");
      TaskRef inner = spawn_or_exit([&] { inner_id = qarvi_task_current_execution_id(); });
      expect_or_exit(await_task(inner), "the inner task finishes");
      outer_after = qarvi_task_current_execution_id();
    });
    expect_or_exit(await_task(outer), "the outer task finishes");
    expect_or_exit(inner_id != 0 && inner_id != outer_id, "the inner task runs with its own execution id");
    expect_or_exit(outer_after == outer_id, "the outer id is current again after the nested run");
    expect_or_exit(qarvi_task_current_execution_id() == 0, "0 outside tasks");
  });
}

// A task holding a lock awaits a task queued behind one that needs the lock: the awaited task runs,
// the lock is released, and the other one gets it.
TEST_F(TaskPoolThreadTest, ALockHolderAwaitingATaskWithOneWorkerCompletes) {
  in_child("1", nullptr, nullptr, [] {
    StandInLock lock;
    std::atomic<bool> contender_ran{false};
    TaskRef holder = spawn_or_exit([&] {
      expect_or_exit(lock.lock(), "the holder locks");
      TaskRef contender = spawn_or_exit([&] {
        expect_or_exit(lock.lock(), "the contender locks");
        contender_ran = true;
        lock.unlock();
      });
      TaskRef awaited = spawn_or_exit(nothing);
      expect_or_exit(await_task(awaited), "the awaited task finishes while the lock is held");
      lock.unlock();
      expect_or_exit(await_task(contender), "the contender finishes");
    });
    expect_or_exit(await_task(holder) && contender_ran, "everything completes");
  });
}

// The same holder waits for a message instead, which only a task queued behind the contender sends.
// Running the contender on the holder's stack would block it there for good, under the holder.
TEST_F(TaskPoolThreadTest, ALockHolderWaitingForAMessageWithOneWorkerCompletes) {
  in_child("1", nullptr, nullptr, [] {
    StandInLock lock;
    StandInChannel channel;
    std::atomic<bool> contender_ran{false};
    TaskRef holder = spawn_or_exit([&] {
      expect_or_exit(lock.lock(), "the holder locks");
      TaskRef contender = spawn_or_exit([&] {
        expect_or_exit(lock.lock(), "the contender locks");
        contender_ran = true;
        lock.unlock();
      });
      TaskRef sender = spawn_or_exit([&] { channel.send(42); });
      int64_t received = 0;
      expect_or_exit(channel.receive(&received) && received == 42, "the holder receives");
      lock.unlock();
      expect_or_exit(await_task(contender) && await_task(sender), "both finish");
    });
    expect_or_exit(await_task(holder) && contender_ran, "everything completes");
  });
}

// A task that waits for a running task and is queued ahead of the task that one awaits: running it
// on the awaiting task's stack would leave it waiting there for the task below it.
TEST_F(TaskPoolThreadTest, ADependentQueuedAheadOfTheAwaitedTaskCompletes) {
  in_child("1", nullptr, nullptr, [] {
    Gate dependent_queued;
    TaskRef producer = spawn_or_exit([&] {
      dependent_queued.wait();
      TaskRef part = spawn_or_exit(nothing);
      expect_or_exit(await_task(part), "the producer's part finishes");
    });
    TaskRef dependent = spawn_or_exit([&] { expect_or_exit(await_task(producer), "the producer finishes"); });
    dependent_queued.open();
    expect_or_exit(await_task(dependent) && await_task(producer), "everything completes");
  });
}

// ---- Deep nesting ---------------------------------------------------------------------------------

// Each task starts the next one and awaits it.
struct Chain {
  int length;
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::mutex mutex;
  std::string refusal;  // the first

  explicit Chain(int length) : length(length) {}

  void link(int level) {
    ++ran;
    if (level == length) return;
    TaskRef next = spawn_or_exit([this, level] { link(level + 1); });
    std::string message;
    if (await_task(next, &message)) return;
    std::lock_guard<std::mutex> guard(mutex);
    if (++refused == 1) refusal = message;  // later ones may come after threads have ended
  }
};

// TSan keeps fewer threads alive than the system does.
#if defined(__SANITIZE_THREAD__)
constexpr int kLongChain = 1500;
#else
constexpr int kLongChain = 10000;
#endif

TEST_F(TaskPoolThreadTest, DeepNestingNeverExhaustsTheStack) {
  // Nested runs on one stack are bounded; deeper links block on compensating threads, as many as the
  // chain needs.
  in_child("1", nullptr, nullptr, [] {
    static Chain chain(kLongChain);
    TaskRef first = spawn_or_exit([] { chain.link(1); });
    expect_or_exit(await_task(first), "the chain completes");
    std::lock_guard<std::mutex> guard(chain.mutex);
    expect_or_exit(chain.ran == kLongChain && chain.refused == 0, "no wait was refused: " + chain.refusal);
  });
}

// Only the system limits the threads: when it refuses one, a wait that would leave queued tasks
// without any thread to run them fails clearly instead of blocking.
TEST_F(TaskPoolThreadTest, AWaitTheSystemHasNoThreadForIsRefused) {
  in_child("1", nullptr, nullptr, [] {
    expect_or_exit(qarvi_task_pool_size() == 1, "the pool starts");
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setguardsize(&attributes, size_t{1} << 62);
    expect_or_exit(pthread_setattr_default_np(&attributes) == 0, "default thread attributes set");
    pthread_attr_destroy(&attributes);
    std::string refusal;
    TaskRef queued;
    TaskRef waiter = spawn_or_exit([&] {
      queued = spawn_or_exit(nothing);
      char* message = nullptr;
      if (qarvi_task_pool_block_begin(&message)) qarvi_task_pool_block_end();
      refusal = take(message);
    });
    expect_or_exit(await_task(waiter), "the refused task ends");
    expect_or_exit(
        refusal == "Qarvi task workers are all waiting and no further worker can start (1 threads)",
        "refusal: " + refusal);
    expect_or_exit(await_task(queued), "the queued task runs once the refused one has ended");
  });
}

// ---- Exit -----------------------------------------------------------------------------------------

TEST_F(TaskPoolThreadTest, TheExitHandlerRunsEveryQueuedTask) {
  EXPECT_EXIT(
      {
        set_task_environment("1", nullptr, nullptr);
        static Gate release;
        static std::atomic<int> ran{0};
        spawn_or_exit([] { release.wait(); });
        for (int i = 0; i < 100; ++i) {
          spawn_or_exit([] {
            if (++ran == 100) {
              static const char line[] = "all 100 queued tasks ran\n";
              (void)!write(2, line, sizeof line - 1);
            }
          });
        }
        // Registered after the pool's handler, so it runs first: every task but the first is queued.
        std::atexit([] { release.open(); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "all 100 queued tasks ran");
}

TEST_F(TaskPoolThreadTest, AnExitOnAPoolThreadDoesNotWaitForThePool) {
  // The other worker runs a task that waits for the exiting one, which never finishes.
  EXPECT_EXIT(
      {
        set_task_environment("2", nullptr, nullptr);
        static Gate waiter_running;
        static TaskRef exiting = spawn_or_exit([] {
          waiter_running.wait();
          std::exit(7);
        });
        TaskRef waiter = spawn_or_exit([] {
          waiter_running.open();
          await_task(exiting);
        });
        spawn_or_exit(nothing);
        await_task(waiter);
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

// ---- Stress ---------------------------------------------------------------------------------------

// Submitters on several threads fill a small ring; every task starts a second one and awaits it, and
// some take a shared lock around their update.
TEST_F(TaskPoolThreadTest, ManySubmittersNestedAwaitsAndALockStayConsistent) {
  in_child("2", "8", "60000", [] {
    constexpr int kSubmitters = 6;
    constexpr int kTasksEach = 150;
    StandInLock lock;
    std::atomic<int> outer{0}, inner{0};
    int locked_updates = 0;
    std::atomic<int> expected_locked{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        std::vector<TaskRef> tasks;
        for (int i = 0; i < kTasksEach; ++i) {
          const bool with_lock = (s + i) % 4 == 0;
          if (with_lock) ++expected_locked;
          tasks.push_back(spawn_or_exit([&, with_lock] {
            TaskRef child = spawn_or_exit([&] { ++inner; });
            if (with_lock) {
              expect_or_exit(lock.lock(), "lock taken");
              ++locked_updates;
              lock.unlock();
            }
            expect_or_exit(await_task(child), "child finishes");
            ++outer;
          }));
        }
        for (const TaskRef& task : tasks) expect_or_exit(await_task(task), "task finishes");
      });
    }
    for (std::thread& submitter : submitters) submitter.join();
    expect_or_exit(outer == kSubmitters * kTasksEach && inner == kSubmitters * kTasksEach,
                   "every task ran once");
    expect_or_exit(locked_updates == expected_locked, "locked updates are all there");
  });
}

}  // namespace
