// The task pool: start, ring, pool threads with compensation, waits and shutdown.
#include "host/task_pool.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "host/task_message.h"

using namespace qarvi::host;

namespace {

constexpr uint64_t kMaxWorkers = 64;
constexpr uint64_t kDefaultWorkers = 4;
constexpr uint64_t kMaxCapacity = 65536;
constexpr uint64_t kCapacityPerWorker = 64;
constexpr uint64_t kMaxSubmitTimeoutMs = 3600000;
constexpr uint64_t kDefaultSubmitTimeoutMs = 5000;
// How long a thread beyond the worker count stays idle before it ends: long enough that a burst of
// blocking waits does not start and end a thread for each of them.
constexpr uint64_t kSpareLingerMs = 100;
// The stack of a pool thread. Every waiting task keeps one thread, so thousands of them may live at
// once; what a task nests natively is bounded (value transfer and rendering by depth, outside calls of
// the VM by its guard, which keeps a quarter of any stack in reserve, awaited tasks run in place by
// QARVI_TASK_POOL_MAX_INLINE_DEPTH and a quarter of the stack). 1 MiB holds several hundred outside
// calls, more than the default call-depth limit lets a task make. Instrumented builds, whose frames are
// many times larger, keep the usual 8 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStackBytes = size_t{8} << 20;
#else
constexpr size_t kThreadStackBytes = size_t{1} << 20;
#endif
constexpr uint64_t kNanosPerMilli = 1000000;

enum PoolState : uint32_t { kNone = 0, kInitialising = 1, kReady = 2, kFailed = 3, kShutDown = 4 };

/* One pool thread, in the pool's list from just before its start until it is joined or lets itself
 * go. */
struct PoolThread {
  YLPlatformThread* handle; /* NULL while the system is still making the thread */
  PoolThread* previous;
  PoolThread* next;
  bool joining; /* the shutdown is joining it */
  bool ended;   /* it ended before its handle was stored: its starter lets it go */
};

struct QarviTaskPool {
  YLPlatformMutex* mutex; /* guards every field below */
  YLPlatformCondition* work_available;
  YLPlatformCondition* space_available;
  YLPlatformCondition* thread_made; /* broadcast when a thread being made has its handle or failed */
  PoolThread* threads;              /* every pool thread, newest first */
  uint64_t worker_count;
  QarviTask** queue; /* ring of `capacity` slots */
  uint64_t capacity;
  uint64_t head;
  uint64_t tail;
  uint64_t queued;
  uint64_t submit_timeout_ms;
  uint8_t shutting_down;
  uint64_t live_threads;    /* being made or started, and not yet out of their loop */
  uint64_t making_threads;  /* being made by the system right now */
  uint64_t blocked_threads; /* inside a blocking wait */
  uint64_t idle_threads;    /* waiting for work */
};

QarviTaskPool task_pool{};
std::atomic<uint32_t> task_pool_state{kNone};
// Held by the thread that starts the pool; a concurrent starter waits on it instead of polling.
std::mutex task_pool_start_gate;

thread_local uint8_t task_pool_worker_thread = 0;
thread_local uint64_t task_pool_current_execution = 0;
thread_local unsigned task_pool_inline_depth = 0;
// Below this address a pool thread runs no further task nested on its stack (0: not known).
thread_local uintptr_t task_pool_inline_floor = 0;

// ---- Settings --------------------------------------------------------------------------------------

uint64_t setting(const char* primary, const char* legacy, uint64_t low, uint64_t high, uint64_t fallback) {
  const char* text = yl_platform_getenv_compat(primary, legacy);
  if (text == nullptr || *text == '\0') return fallback;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value >= low && value <= high ? value : fallback;
}

uint64_t elapsed_ms_since(uint64_t start_ns) {
  const uint64_t now = yl_platform_monotonic_time_ns();
  return now > start_ns ? (now - start_ns) / kNanosPerMilli : 0;
}

// ---- Threads (pool mutex held) -----------------------------------------------------------------------

void* task_pool_worker_main(void* argument);

// Threads beyond the worker count that are not blocked: one of them may end.
bool surplus_locked() {
  return task_pool.live_threads - task_pool.blocked_threads > task_pool.worker_count;
}

// Queued tasks outnumber the idle threads while fewer than the worker count can run.
bool needs_spare_locked() {
  return task_pool.queued > task_pool.idle_threads &&
         task_pool.live_threads - task_pool.blocked_threads < task_pool.worker_count;
}

void unlink_locked(PoolThread* thread) {
  if (thread->previous != nullptr) {
    thread->previous->next = thread->next;
  } else {
    task_pool.threads = thread->next;
  }
  if (thread->next != nullptr) thread->next->previous = thread->previous;
}

// Starts one more pool thread; only the operating system limits them, and a refusal is the caller's to
// report. Called and returning with the pool mutex held, which it releases while the system makes the
// thread (slow with thousands alive), so that the other pool threads go on meanwhile: the thread counts
// as live from the start, and no other thread is started in its place.
bool start_thread_locked() {
  auto* thread = new (std::nothrow) PoolThread{};
  if (thread == nullptr) return false;
  thread->next = task_pool.threads;
  if (thread->next != nullptr) thread->next->previous = thread;
  task_pool.threads = thread;
  task_pool.live_threads += 1;
  task_pool.making_threads += 1;
  yl_platform_mutex_unlock(task_pool.mutex);
  YLPlatformThread* handle =
      yl_platform_thread_create_with_stack(task_pool_worker_main, thread, kThreadStackBytes);
  yl_platform_mutex_lock(task_pool.mutex);
  task_pool.making_threads -= 1;
  yl_platform_condition_broadcast(task_pool.thread_made);
  thread->handle = handle;
  if (handle != nullptr && !thread->ended) return true;
  unlink_locked(thread);
  if (handle == nullptr) task_pool.live_threads -= 1;
  yl_platform_thread_destroy(handle);
  delete thread;
  return handle != nullptr;
}

// Counts the calling pool thread as blocked and makes sure queued work keeps a thread to run it.
// The need is looked at again after each start, which lets go of the mutex for a while.
bool enter_blocked_locked(char** message) {
  task_pool.blocked_threads += 1;
  while (needs_spare_locked()) {
    if (start_thread_locked()) continue;
    if (task_pool.live_threads > task_pool.blocked_threads) return true;
    task_pool.blocked_threads -= 1;
    qarvi_task_message_set(message,
                           "Qarvi task workers are all waiting and no further worker can start (%zu threads)",
                           static_cast<size_t>(task_pool.live_threads));
    return false;
  }
  return true;
}

void leave_blocked_locked() {
  task_pool.blocked_threads -= 1;
  // One idle thread may now be more than the worker count needs: let it find out and end.
  if (task_pool.idle_threads > 0 && surplus_locked()) yl_platform_condition_signal(task_pool.work_available);
}

// Joins every pool thread, also the ones that start while the others drain the ring: a thread starts
// only from a pool thread that has not been joined yet, or from the start of the pool.
void join_all_threads() {
  for (;;) {
    yl_platform_mutex_lock(task_pool.mutex);
    PoolThread* found = task_pool.threads;
    while (found != nullptr && (found->joining || found->handle == nullptr)) found = found->next;
    if (found == nullptr && task_pool.making_threads > 0) {
      yl_platform_condition_wait(task_pool.thread_made, task_pool.mutex);
      yl_platform_mutex_unlock(task_pool.mutex);
      continue;
    }
    if (found != nullptr) found->joining = true;
    yl_platform_mutex_unlock(task_pool.mutex);
    if (found == nullptr) return;
    yl_platform_thread_join(found->handle, nullptr);
    yl_platform_mutex_lock(task_pool.mutex);
    unlink_locked(found);
    yl_platform_mutex_unlock(task_pool.mutex);
    yl_platform_thread_destroy(found->handle);
    delete found;
  }
}

// ---- Running tasks ----------------------------------------------------------------------------------

// Runs a claimed task with its execution id current; runs nest on one thread.
void run_claimed(QarviTask* task) {
  const uint64_t saved = task_pool_current_execution;
  task_pool_current_execution = task->execution_id;
  task->run(task);
  task_pool_current_execution = saved;
}

QarviTask* pop_locked() {
  QarviTask* task = task_pool.queue[task_pool.head];
  task_pool.queue[task_pool.head] = nullptr;
  task_pool.head = (task_pool.head + 1) % task_pool.capacity;
  task_pool.queued -= 1;
  yl_platform_condition_signal(task_pool.space_available);
  return task;
}

// The stack address below which this thread runs no more nested tasks. They take at most the top
// quarter, so that a task run in place keeps at least half the stack above the VM's guard for its own
// outside calls (in a release build, more than the default call-depth limit lets it make).
uintptr_t inline_floor_of_this_thread() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  size_t size = 0;
  const bool known = pthread_attr_getstacksize(&attributes, &size) == 0;
  pthread_attr_destroy(&attributes);
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return known && size / 4 < here ? here - size / 4 : 0;
}

bool may_run_nested() {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return task_pool_inline_depth < QARVI_TASK_POOL_MAX_INLINE_DEPTH && here > task_pool_inline_floor;
}

void* task_pool_worker_main(void* argument) {
  auto* self = static_cast<PoolThread*>(argument);
  task_pool_worker_thread = 1;
  task_pool_inline_floor = inline_floor_of_this_thread();
  yl_platform_mutex_lock(task_pool.mutex);
  for (;;) {
    if (task_pool.queued == 0) {
      if (task_pool.shutting_down) break;
      task_pool.idle_threads += 1;
      if (surplus_locked()) {
        yl_platform_condition_wait_ms(task_pool.work_available, task_pool.mutex, kSpareLingerMs);
        task_pool.idle_threads -= 1;
        if (task_pool.queued == 0 && !task_pool.shutting_down && surplus_locked()) break;
        continue;
      }
      yl_platform_condition_wait(task_pool.work_available, task_pool.mutex);
      task_pool.idle_threads -= 1;
      continue;
    }
    QarviTask* task = pop_locked();
    yl_platform_mutex_unlock(task_pool.mutex);
    if (qarvi_task_claim(task)) run_claimed(task);
    task_payload_release(task);
    yl_platform_mutex_lock(task_pool.mutex);
  }
  task_pool.live_threads -= 1;
  yl_platform_mutex_unlock(task_pool.mutex);
  OPENSSL_thread_stop();
  task_pool_worker_thread = 0;
  // A thread that ends before the shutdown comes to join it (a surplus one, or any once a task has
  // ended the process) lets itself go and leaves the list: nobody is left to wait for it.
  yl_platform_mutex_lock(task_pool.mutex);
  const bool lets_itself_go = !self->joining && self->handle != nullptr;
  if (lets_itself_go) {
    unlink_locked(self);
  } else if (!self->joining) {
    self->ended = true;  // still being made: the starter lets it go
  }
  yl_platform_mutex_unlock(task_pool.mutex);
  if (lets_itself_go) {
    yl_platform_thread_destroy(self->handle);
    delete self;
  }
  return nullptr;
}

// ---- Start --------------------------------------------------------------------------------------------

void cleanup_partial() {
  if (task_pool.mutex != nullptr) {
    yl_platform_mutex_lock(task_pool.mutex);
    task_pool.shutting_down = 1;
    yl_platform_condition_broadcast(task_pool.work_available);
    yl_platform_condition_broadcast(task_pool.space_available);
    yl_platform_mutex_unlock(task_pool.mutex);
    join_all_threads();
  }
  for (uint64_t i = 0; i < task_pool.queued; ++i)
    task_payload_release(task_pool.queue[(task_pool.head + i) % task_pool.capacity]);
  std::free(task_pool.queue);
  yl_platform_condition_destroy(task_pool.thread_made);
  yl_platform_condition_destroy(task_pool.space_available);
  yl_platform_condition_destroy(task_pool.work_available);
  yl_platform_mutex_destroy(task_pool.mutex);
  task_pool = QarviTaskPool{};
}

bool start_pool(char** message) {
  QarviTaskPoolSettings settings;
  task_pool_read_settings(&settings);
  task_pool.worker_count = settings.workers;
  task_pool.capacity = settings.queue_capacity;
  task_pool.submit_timeout_ms = settings.submit_timeout_ms;
  task_pool.mutex = yl_platform_mutex_create();
  task_pool.work_available = yl_platform_condition_create();
  task_pool.space_available = yl_platform_condition_create();
  task_pool.thread_made = yl_platform_condition_create();
  task_pool.queue = static_cast<QarviTask**>(std::calloc(task_pool.capacity, sizeof(QarviTask*)));
  if (task_pool.mutex == nullptr || task_pool.work_available == nullptr ||
      task_pool.space_available == nullptr || task_pool.thread_made == nullptr ||
      task_pool.queue == nullptr) {
    qarvi_task_message_set(message, "cannot allocate Qarvi task worker pool");
    return false;
  }
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    qarvi_task_message_set(message, "cannot initialize task worker crypto lifecycle");
    return false;
  }
  yl_platform_mutex_lock(task_pool.mutex);
  bool started = true;
  for (uint64_t i = 0; i < task_pool.worker_count && started; ++i) started = start_thread_locked();
  yl_platform_mutex_unlock(task_pool.mutex);
  if (!started) {
    qarvi_task_message_set(message, "cannot create Qarvi task worker pool threads");
    return false;
  }
  if (std::atexit(task_pool_shutdown) != 0) {
    qarvi_task_message_set(message, "cannot register task worker pool cleanup");
    return false;
  }
  return true;
}

bool pool_accepts_work() {
  const uint32_t state = task_pool_state.load(std::memory_order_acquire);
  return state == kReady || state == kShutDown;
}

}  // namespace

extern "C" {

uint64_t qarvi_task_pool_size(void) {
  char* message = nullptr;
  const bool ready = task_pool_initialize(&message);
  std::free(message);
  return ready ? task_pool.worker_count : 0;
}

bool qarvi_task_pool_settings(QarviTaskPoolSettings* settings) {
  if (settings == nullptr || !task_pool_initialize(nullptr)) return false;
  settings->workers = task_pool.worker_count;
  settings->queue_capacity = task_pool.capacity;
  settings->submit_timeout_ms = task_pool.submit_timeout_ms;
  return true;
}

bool qarvi_task_pool_current_is_worker(void) {
  return task_pool_worker_thread != 0;
}

uint64_t qarvi_task_current_execution_id(void) {
  return task_pool_current_execution;
}

bool qarvi_task_pool_block_begin(char** message) {
  if (task_pool_worker_thread == 0) return true;
  yl_platform_mutex_lock(task_pool.mutex);
  const bool counted = enter_blocked_locked(message);
  yl_platform_mutex_unlock(task_pool.mutex);
  return counted;
}

void qarvi_task_pool_block_end(void) {
  if (task_pool_worker_thread == 0) return;
  yl_platform_mutex_lock(task_pool.mutex);
  leave_blocked_locked();
  yl_platform_mutex_unlock(task_pool.mutex);
}

}  // extern "C"

namespace qarvi::host {

void task_pool_read_settings(QarviTaskPoolSettings* settings) {
  if (settings == nullptr) return;
  settings->workers = setting("QARVI_TASK_WORKERS", "YLANG_TASK_WORKERS", 1, kMaxWorkers, kDefaultWorkers);
  const uint64_t default_capacity = settings->workers * kCapacityPerWorker < kMaxCapacity
                                        ? settings->workers * kCapacityPerWorker
                                        : kMaxCapacity;
  settings->queue_capacity =
      setting("QARVI_TASK_QUEUE_CAPACITY", "YLANG_TASK_QUEUE_CAPACITY", 1, kMaxCapacity, default_capacity);
  settings->submit_timeout_ms = setting("QARVI_TASK_SUBMIT_TIMEOUT_MS", "YLANG_TASK_SUBMIT_TIMEOUT_MS", 0,
                                        kMaxSubmitTimeoutMs, kDefaultSubmitTimeoutMs);
}

bool task_pool_initialize(char** message) {
  uint32_t state = task_pool_state.load(std::memory_order_acquire);
  if (state == kReady) return true;
  if (state == kFailed || state == kShutDown) {
    qarvi_task_message_set(message, "Qarvi task worker pool is unavailable");
    return false;
  }
  std::lock_guard<std::mutex> gate(task_pool_start_gate);
  state = task_pool_state.load(std::memory_order_acquire);
  if (state == kReady) return true;
  if (state == kFailed) {
    qarvi_task_message_set(message, "Qarvi task worker pool initialization failed");
    return false;
  }
  if (state != kNone) {
    qarvi_task_message_set(message, "Qarvi task worker pool is unavailable");
    return false;
  }
  task_pool_state.store(kInitialising, std::memory_order_relaxed);
  if (!start_pool(message)) {
    cleanup_partial();
    task_pool_state.store(kFailed, std::memory_order_release);
    return false;
  }
  task_pool_state.store(kReady, std::memory_order_release);
  return true;
}

bool task_pool_submit(QarviTask* task, char** message) {
  if (task == nullptr) {
    qarvi_task_message_set(message, "a task is required");
    return false;
  }
  if (!pool_accepts_work() && !task_pool_initialize(message)) return false;
  const bool worker = task_pool_worker_thread != 0;
  qarvi_task_retain(task);
  const uint64_t start = yl_platform_monotonic_time_ns();
  yl_platform_mutex_lock(task_pool.mutex);
  for (;;) {
    if (task_pool.shutting_down && !worker) {
      yl_platform_mutex_unlock(task_pool.mutex);
      task_payload_release(task);
      qarvi_task_message_set(message, "Qarvi task worker pool is shutting down");
      return false;
    }
    if (task_pool.queued < task_pool.capacity) {
      task_pool.queue[task_pool.tail] = task;
      task_pool.tail = (task_pool.tail + 1) % task_pool.capacity;
      task_pool.queued += 1;
      yl_platform_condition_signal(task_pool.work_available);
      // Workers blocked in waits would leave the task waiting; a failed start leaves it to them.
      if (needs_spare_locked()) start_thread_locked();
      yl_platform_mutex_unlock(task_pool.mutex);
      return true;
    }
    const uint64_t elapsed = elapsed_ms_since(start);
    if (elapsed >= task_pool.submit_timeout_ms) {
      const uint64_t capacity = task_pool.capacity;
      yl_platform_mutex_unlock(task_pool.mutex);
      task_payload_release(task);
      qarvi_task_message_set(message, "Qarvi task queue is full (capacity %zu)",
                             static_cast<size_t>(capacity));
      return false;
    }
    if (worker && !enter_blocked_locked(message)) {
      yl_platform_mutex_unlock(task_pool.mutex);
      task_payload_release(task);
      return false;
    }
    // Starting a compensating thread let go of the mutex: the ring may have room by now.
    if (task_pool.queued >= task_pool.capacity)
      yl_platform_condition_wait_ms(task_pool.space_available, task_pool.mutex,
                                    task_pool.submit_timeout_ms - elapsed);
    if (worker) leave_blocked_locked();
  }
}

QarviTaskWait task_wait_ready(QarviTask* task, int64_t timeout_ms, char** message) {
  if (task == nullptr) {
    qarvi_task_message_set(message, "a task is required");
    return QARVI_TASK_WAIT_REFUSED;
  }
  const bool worker = task_pool_worker_thread != 0;
  const uint64_t start = yl_platform_monotonic_time_ns();
  for (;;) {
    if (qarvi_task_state_is_final(qarvi_task_record_state(task))) return QARVI_TASK_WAIT_READY;
    uint64_t remaining = 0;
    if (timeout_ms >= 0) {
      const uint64_t elapsed = elapsed_ms_since(start);
      if (elapsed >= static_cast<uint64_t>(timeout_ms)) return QARVI_TASK_WAIT_TIMED_OUT;
      remaining = static_cast<uint64_t>(timeout_ms) - elapsed;
    }
    // Only the awaited task runs here: it cannot need anything the suspended task below provides,
    // short of a deadlock in the program itself. A timed wait leaves it to the pool, to keep its time.
    if (worker && timeout_ms < 0 && may_run_nested() && qarvi_task_claim(task)) {
      task_pool_inline_depth += 1;
      run_claimed(task);
      task_pool_inline_depth -= 1;
      continue;
    }
    if (!qarvi_task_pool_block_begin(message)) return QARVI_TASK_WAIT_REFUSED;
    yl_platform_mutex_lock(task->mutex);
    if (!qarvi_task_state_is_final(task->state)) {
      if (timeout_ms < 0) {
        yl_platform_condition_wait(task->condition, task->mutex);
      } else {
        yl_platform_condition_wait_ms(task->condition, task->mutex, remaining);
      }
    }
    yl_platform_mutex_unlock(task->mutex);
    qarvi_task_pool_block_end();
  }
}

void task_pool_shutdown(void) {
  uint32_t expected = kReady;
  if (!task_pool_state.compare_exchange_strong(expected, kShutDown, std::memory_order_acq_rel)) return;
  // A task that ends the process runs this on its own pool thread: joining would wait for that very
  // thread, and draining for tasks that may wait for the one that called exit. The other pool threads
  // are left as they are, and the process ends around them.
  if (task_pool_worker_thread != 0) return;
  yl_platform_mutex_lock(task_pool.mutex);
  task_pool.shutting_down = 1;
  yl_platform_condition_broadcast(task_pool.work_available);
  yl_platform_condition_broadcast(task_pool.space_available);
  yl_platform_mutex_unlock(task_pool.mutex);
  join_all_threads();
  // The mutex and conditions stay: a late submitter from another thread still locks them, finds the
  // shutting-down flag and fails.
  yl_platform_mutex_lock(task_pool.mutex);
  std::free(task_pool.queue);
  task_pool.queue = nullptr;
  yl_platform_mutex_unlock(task_pool.mutex);
}

}  // namespace qarvi::host
