/* Clocks, sleeping, thread numbers, mutexes, conditions, threads and shared libraries of the platform
 * layer, over POSIX threads and dlopen. */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <new>

#include "runtime/platform.h"

// Hands C callers opaque heap objects around POSIX mutexes, conditions, threads and shared
// libraries, plus clocks and sleeping. Create functions return null when any step fails and
// release what they had acquired; each object goes back through its matching destroy or close
// call. Timed waits depend on two places agreeing: conditions are created on the monotonic clock,
// and deadlines are computed from that same clock. Thread numbers come from a process-wide atomic
// counter and are cached per thread.
struct YLPlatformMutex {
  pthread_mutex_t handle;
};

struct YLPlatformCondition {
  pthread_cond_t handle;
};

struct YLPlatformThread {
  pthread_t handle;
  // Set after a successful join, when the pthread handle may no longer be used; it stops a second
  // join and a later detach.
  bool joined;
};

struct YLPlatformLibrary {
  void* handle;
};

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000ull;
constexpr uint64_t kNanosPerMilli = 1000000ull;

std::atomic<uint64_t> next_thread_id{1};
// 0 means that this thread has not asked for its number yet, so 0 is never handed out as one.
thread_local uint64_t current_thread_id = 0;

void write_message(char* message, size_t message_size, const char* text) {
  // snprintf cuts the text to fit and always terminates it. A null or zero-sized buffer means the
  // caller wants no message.
  if (message != nullptr && message_size > 0) snprintf(message, message_size, "%s", text);
}

// now + milliseconds on the monotonic clock, saturating instead of wrapping for huge time-outs.
bool monotonic_deadline(uint64_t milliseconds, timespec* deadline) {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  constexpr time_t kMaxSeconds = static_cast<time_t>(INT64_MAX / 2);
  const uint64_t extra_seconds = milliseconds / 1000;
  // Both parts are below one second, so the sum stays under two seconds and carries at most 1.
  // With 900,000,000 ns now and a wait of 1250 ms, it is 1,150,000,000: one second carries,
  // leaving 150,000,000 ns.
  const uint64_t nanos = static_cast<uint64_t>(now.tv_nsec) + (milliseconds % 1000) * kNanosPerMilli;
  // Compares against the room left instead of adding first, so the sum cannot overflow. Using >=
  // also leaves space for the one-second carry.
  if (extra_seconds >= static_cast<uint64_t>(kMaxSeconds - now.tv_sec)) {
    deadline->tv_sec = kMaxSeconds;
    deadline->tv_nsec = 0;
    return true;
  }
  deadline->tv_sec =
      now.tv_sec + static_cast<time_t>(extra_seconds) + static_cast<time_t>(nanos / kNanosPerSecond);
  deadline->tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return true;
}

}  // namespace

extern "C" {

// Counts from an arbitrary start, so only differences between two readings mean anything. It
// returns 0 if the clock cannot be read.
uint64_t yl_platform_monotonic_time_ns(void) {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

// Follows the system clock and can jump when that is set; use the monotonic time for durations. 5
// s and 250,000,000 ns give 5250. An unreadable clock or a time before 1970 gives 0.
uint64_t yl_platform_wall_time_ms(void) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / kNanosPerMilli;
}

// Numbers are given out in the order in which threads first ask, and have no relation to the
// system's thread ids.
uint64_t yl_platform_current_thread_id(void) {
  if (current_thread_id == 0) {
    // Relaxed order is enough: the addition itself is atomic, so numbers differ, and no other data
    // is published through the counter.
    uint64_t id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
    if (id == 0) id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
    current_thread_id = id;
  }
  return current_thread_id;
}

void yl_platform_sleep_ms(uint64_t milliseconds) {
  timespec remaining;
  remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
  remaining.tv_nsec = static_cast<long>((milliseconds % 1000) * kNanosPerMilli);
  // nanosleep stores the time still left in its second argument, so after a signal the loop sleeps
  // just the rest. Other errors end the sleep early.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Default attributes are used, so a thread must not lock the mutex again while it holds it.
YLPlatformMutex* yl_platform_mutex_create(void) {
  auto* mutex = new (std::nothrow) YLPlatformMutex;
  if (mutex == nullptr) return nullptr;
  if (pthread_mutex_init(&mutex->handle, nullptr) != 0) {
    delete mutex;
    return nullptr;
  }
  return mutex;
}

// The mutex must be unlocked and no longer in use by any thread.
void yl_platform_mutex_destroy(YLPlatformMutex* mutex) {
  if (mutex == nullptr) return;
  pthread_mutex_destroy(&mutex->handle);
  delete mutex;
}

// Errors come back as the return value, as in pthread calls, and not through errno; 0 means the
// lock is held.
int yl_platform_mutex_lock(YLPlatformMutex* mutex) {
  return mutex != nullptr ? pthread_mutex_lock(&mutex->handle) : EINVAL;
}

int yl_platform_mutex_unlock(YLPlatformMutex* mutex) {
  return mutex != nullptr ? pthread_mutex_unlock(&mutex->handle) : EINVAL;
}

YLPlatformCondition* yl_platform_condition_create(void) {
  auto* condition = new (std::nothrow) YLPlatformCondition;
  if (condition == nullptr) return nullptr;
  pthread_condattr_t attributes;
  bool made = false;
  if (pthread_condattr_init(&attributes) == 0) {
    // Time-outs must not stretch or shrink when the system clock is set.
    made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
           pthread_cond_init(&condition->handle, &attributes) == 0;
    // The condition keeps no reference to the attributes once initialised, so they are released on
    // success and failure alike.
    pthread_condattr_destroy(&attributes);
  }
  if (!made) {
    delete condition;
    return nullptr;
  }
  return condition;
}

void yl_platform_condition_destroy(YLPlatformCondition* condition) {
  if (condition == nullptr) return;
  pthread_cond_destroy(&condition->handle);
  delete condition;
}

// The caller must hold the mutex; it is released during the wait and held again on return.
// Wake-ups can come without a signal, so the caller rechecks its own condition in a loop.
void yl_platform_condition_wait(YLPlatformCondition* condition, YLPlatformMutex* mutex) {
  if (condition == nullptr || mutex == nullptr) return;
  pthread_cond_wait(&condition->handle, &mutex->handle);
}

// Takes a relative time but waits for a fixed deadline. True means a wake-up, possibly spurious;
// false covers a time-out as well as an error. A caller that loops should pass the time remaining,
// because each call starts a new deadline.
bool yl_platform_condition_wait_ms(YLPlatformCondition* condition, YLPlatformMutex* mutex,
                                   uint64_t milliseconds) {
  if (condition == nullptr || mutex == nullptr) return false;
  timespec deadline;
  if (!monotonic_deadline(milliseconds, &deadline)) return false;
  return pthread_cond_timedwait(&condition->handle, &mutex->handle, &deadline) == 0;
}

void yl_platform_condition_signal(YLPlatformCondition* condition) {
  if (condition != nullptr) pthread_cond_signal(&condition->handle);
}

// Wakes all current waiters, while signal wakes at least one. Change the shared state under the
// mutex first, or a thread about to wait can miss the wake-up.
void yl_platform_condition_broadcast(YLPlatformCondition* condition) {
  if (condition != nullptr) pthread_cond_broadcast(&condition->handle);
}

YLPlatformThread* yl_platform_thread_create(YLPlatformThreadStart start, void* argument) {
  return yl_platform_thread_create_with_stack(start, argument, 0);
}

// A stack size of 0 means the process defaults. Otherwise those defaults are copied and just the
// stack size is changed; a size the system refuses, such as one below its minimum, gives null.
YLPlatformThread* yl_platform_thread_create_with_stack(YLPlatformThreadStart start, void* argument,
                                                       size_t stack_bytes) {
  if (start == nullptr) return nullptr;
  pthread_attr_t attributes;
  const bool sized = stack_bytes > 0;
  if (sized) {
    if (pthread_getattr_default_np(&attributes) != 0) return nullptr;
    if (pthread_attr_setstacksize(&attributes, stack_bytes) != 0) {
      pthread_attr_destroy(&attributes);
      return nullptr;
    }
  }
  auto* thread = new (std::nothrow) YLPlatformThread{};
  const bool started = thread != nullptr &&
                       pthread_create(&thread->handle, sized ? &attributes : nullptr, start, argument) == 0;
  // pthread_create has already read the attributes, so they can go whether or not the thread
  // started.
  if (sized) pthread_attr_destroy(&attributes);
  if (started) return thread;
  delete thread;
  return nullptr;
}

// Blocks until the thread ends and passes on its return value. The object stays allocated and
// still needs yl_platform_thread_destroy. The joined flag has no lock, so one thread at a time may
// join or destroy.
bool yl_platform_thread_join(YLPlatformThread* thread, void** result) {
  if (thread == nullptr || thread->joined) return false;
  void* value = nullptr;
  if (pthread_join(thread->handle, &value) != 0) return false;
  thread->joined = true;
  if (result != nullptr) *result = value;
  return true;
}

void yl_platform_thread_destroy(YLPlatformThread* thread) {
  if (thread == nullptr) return;
  // A thread that was not joined keeps running; detaching lets the system reclaim its resources
  // when it ends.
  if (!thread->joined) pthread_detach(thread->handle);
  delete thread;
}

YLPlatformLibrary* yl_platform_library_open(const char* path, char* message, size_t message_size) {
  if (path == nullptr || path[0] == '\0') {
    write_message(message, message_size, "empty dynamic-library path");
    return nullptr;
  }
  // RTLD_NOW resolves undefined functions during the load, so a missing one fails here with a
  // message instead of at its first call.
  void* handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) {
    // dlerror clears its text when read, so it is called once and the result kept.
    const char* text = dlerror();
    write_message(message, message_size, text != nullptr ? text : "unknown platform error");
    return nullptr;
  }
  auto* library = new (std::nothrow) YLPlatformLibrary{handle};
  if (library == nullptr) {
    dlclose(handle);
    write_message(message, message_size, "out of memory");
    return nullptr;
  }
  return library;
}

// On success the message buffer is left untouched. A caller that clears it first can tell a symbol
// whose address is null from a failed lookup.
void* yl_platform_library_symbol(YLPlatformLibrary* library, const char* name, char* message,
                                 size_t message_size) {
  if (library == nullptr || name == nullptr || name[0] == '\0') {
    write_message(message, message_size, "invalid dynamic-library symbol request");
    return nullptr;
  }
  dlerror();  // a symbol may legitimately be NULL: only a fresh error text means failure
  void* address = dlsym(library->handle, name);
  const char* text = dlerror();
  if (text != nullptr) {
    write_message(message, message_size, text);
    return nullptr;
  }
  return address;
}

// Addresses obtained from the library must not be used afterwards, since closing the last
// reference may unmap its code and data.
void yl_platform_library_close(YLPlatformLibrary* library) {
  if (library == nullptr) return;
  dlclose(library->handle);
  delete library;
}

}  // extern "C"
