// Platform layer: environment fallback, clocks and sleeps, thread numbers, mutexes, conditions, threads,
// shared libraries, file utilities, access relative to a directory, the fatal allocation wrappers and the
// ASCII name helpers.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform.h"

namespace {

// Nanoseconds in a millisecond, held in 64 bits so that products and quotients with the clock's
// readings stay in one unsigned type.
constexpr uint64_t kNanosPerMilli = 1000000;

// The quotient rounds down: 149.9 ms counts as 149, so a check for at least 150 passes only after
// the full time. `start_ns` must be an earlier reading of the same clock, because the subtraction
// is unsigned and would wrap otherwise.
uint64_t elapsed_ms_since(uint64_t start_ns) {
  return (yl_platform_monotonic_time_ns() - start_ns) / kNanosPerMilli;
}

// Owns a text from the process heap.
struct HeapText {
  // May be null, which is how several of the tested functions report a failure; free() accepts
  // that.
  char* text;
  // Takes over the pointer, so the caller must not free it as well. The block has to come from
  // malloc or a relative of it, since the destructor uses free().
  explicit HeapText(char* t) : text(t) {}
  ~HeapText() { free(text); }
  // A copy would hold the same pointer, and the second destructor would free it again.
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  // Building a std::string from a null pointer is undefined, so null becomes a visible marker that
  // turns a failed comparison into a readable message.
  std::string str() const { return text != nullptr ? std::string(text) : std::string("<null>"); }
};

// ---------------------------------------------------------------------------------------------------
// Names and environment

TEST(PlatformNames, AreThoseOfThisBuild) {
  // The literals bind this test to one platform, processor and compiler, so a port to another
  // target has to change them here.
  EXPECT_STREQ(yl_platform_os_name(), "Linux");
  EXPECT_STREQ(yl_platform_os_id(), "linux");
  EXPECT_STREQ(yl_platform_arch_name(), "x86_64");
  EXPECT_STREQ(yl_platform_compiler_name(), "GCC");
  EXPECT_EQ(yl_file_process_id(), static_cast<int>(getpid()));
}

// Unset and empty are separate states because getenv answers null for the first and "" for the
// second. Failure traces print them as 0, 1 and 2 in this order.
enum class Env { kUnset, kEmpty, kValue };

// Each variable, when it has a value, holds the name of its own role, so `expected` also tells
// which of the two has to win.
struct EnvCase {
  Env primary;
  Env legacy;
  const char* expected;  // nullptr: no value
};

// Brings one variable into the wanted state whatever it held before. `value` is used only for
// kValue; the last argument of setenv makes it overwrite what an earlier case left.
void apply(const char* name, Env state, const char* value) {
  if (state == Env::kUnset) {
    unsetenv(name);
  } else {
    setenv(name, state == Env::kEmpty ? "" : value, 1);
  }
}

// The deciding row is an empty primary with a filled legacy, which must give "" and not "legacy".
// The lookup therefore has to fall back on an absent primary, not on an empty one.
TEST(PlatformEnvironment, PrimaryShadowsLegacyWheneverItIsSet) {
  const EnvCase cases[] = {
      {Env::kValue, Env::kValue, "primary"}, {Env::kValue, Env::kUnset, "primary"},
      {Env::kEmpty, Env::kValue, ""},        {Env::kEmpty, Env::kUnset, ""},
      {Env::kUnset, Env::kValue, "legacy"},  {Env::kUnset, Env::kEmpty, ""},
      {Env::kUnset, Env::kUnset, nullptr},
  };
  const char* primary = "QARVI_PLATFORM_TEST_SETTING";
  const char* legacy = "YLANG_PLATFORM_TEST_SETTING";
  for (const EnvCase& c : cases) {
    // The environment belongs to the process and outlives an iteration, so both variables are set
    // anew for each case.
    apply(primary, c.primary, "primary");
    apply(legacy, c.legacy, "legacy");
    const char* value = yl_platform_getenv_compat(primary, legacy);
    SCOPED_TRACE(testing::Message() << "primary " << static_cast<int>(c.primary) << " legacy "
                                    << static_cast<int>(c.legacy));
    // Null and "" are different answers here, so the case without a value is checked on its own
    // instead of through a text comparison.
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.expected);
    }
  }
  // With the legacy name set and the primary one unset, the next calls show what a null name does:
  // a null primary falls through to the legacy value, and a null legacy leaves nothing to fall
  // back on.
  setenv(legacy, "legacy", 1);
  unsetenv(primary);
  EXPECT_STREQ(yl_platform_getenv_compat(nullptr, legacy), "legacy");
  EXPECT_EQ(yl_platform_getenv_compat(primary, nullptr), nullptr);
  EXPECT_EQ(yl_platform_getenv_compat(nullptr, nullptr), nullptr);
  unsetenv(legacy);
}

// ---------------------------------------------------------------------------------------------------
// Clocks and sleeping

TEST(PlatformClock, MonotonicAdvancesAndWallClockIsEpochMilliseconds) {
  const uint64_t first = yl_platform_monotonic_time_ns();
  yl_platform_sleep_ms(5);
  const uint64_t second = yl_platform_monotonic_time_ns();
  EXPECT_GT(first, 0u);
  // Only a lower bound is checked, because a loaded machine may stretch a sleep of 5 ms but must
  // not shorten it.
  EXPECT_GE(second - first, 5 * kNanosPerMilli);

  const uint64_t wall = yl_platform_wall_time_ms();
  const uint64_t seconds = static_cast<uint64_t>(time(nullptr));
  // The two clocks are read one after the other and the division drops the milliseconds, so the
  // second may change in between. Two seconds of tolerance absorb that, while a result in another
  // unit or from another epoch would be far off.
  EXPECT_NEAR(static_cast<double>(wall / 1000), static_cast<double>(seconds), 2.0);
}

// Atomic because it is changed from a signal handler, where ordinary shared data must not be
// touched.
std::atomic<int> signals_seen{0};
void count_signal(int) {
  signals_seen.fetch_add(1);
}

// Lives on the stack of the test and is read by the sending thread, so the test has to join that
// thread before it returns.
struct SignalTarget {
  pthread_t thread;
  int delay_ms;
};

void* send_signal_later(void* argument) {
  auto* target = static_cast<SignalTarget*>(argument);
  yl_platform_sleep_ms(target->delay_ms);
  // pthread_kill aims at one thread. A signal sent to the whole process could be handled by this
  // thread instead and leave the sleep under test undisturbed.
  pthread_kill(target->thread, SIGUSR1);
  return nullptr;
}

// The signal comes about 30 ms into a sleep of 150 ms. A sleep that gave up when interrupted would
// measure about 30 ms and fail the lower bound.
TEST(PlatformSleepThread, ResumesAfterASignalWithTheRemainingTime) {
  struct sigaction action {
  }, previous{};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep itself must resume
  // The handler has to be in place before the sender starts, since the default action of SIGUSR1
  // ends the process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // Cleared here so that the count is right when the tests are repeated within one process.
  signals_seen = 0;

  SignalTarget target{pthread_self(), 30};
  YLPlatformThread* sender = yl_platform_thread_create(send_signal_later, &target);
  ASSERT_NE(sender, nullptr);
  const uint64_t start = yl_platform_monotonic_time_ns();
  yl_platform_sleep_ms(150);
  const uint64_t slept = elapsed_ms_since(start);
  // Joined before the old action is restored: after the join the signal has been sent, so it
  // cannot meet the default action later.
  EXPECT_TRUE(yl_platform_thread_join(sender, nullptr));
  yl_platform_thread_destroy(sender);
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(signals_seen.load(), 1) << "the signal must arrive during the sleep";
  EXPECT_GE(slept, 150u);
}

// ---------------------------------------------------------------------------------------------------
// Thread numbers, threads and mutexes

void* record_thread_id(void* slot) {
  // Each thread gets the address of its own element, so the writes need no lock.
  auto* id = static_cast<uint64_t*>(slot);
  *id = yl_platform_current_thread_id();
  // The number is kept: asking again gives the same one.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(*id == yl_platform_current_thread_id()));
}

// Early threads may have ended before later ones start, so a number that is handed out again after
// its thread has ended also fails the uniqueness check.
TEST(PlatformThreadIds, AreNonZeroStablePerThreadAndUniqueAcrossThreads) {
  constexpr int kThreads = 16;
  // Sized in full before the first thread starts. Growing the vector later could move the elements
  // while threads hold pointers to them.
  std::vector<uint64_t> ids(kThreads, 0);
  std::vector<YLPlatformThread*> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(yl_platform_thread_create(record_thread_id, &ids[i]));
    ASSERT_NE(threads.back(), nullptr);
  }
  for (YLPlatformThread* thread : threads) {
    void* stable = nullptr;
    // The join also orders the memory accesses: after it, this thread may read the number that the
    // worker stored.
    EXPECT_TRUE(yl_platform_thread_join(thread, &stable));
    // The worker returns its comparison as a pointer, 1 for equal and 0 for different.
    EXPECT_EQ(stable, reinterpret_cast<void*>(1));
    yl_platform_thread_destroy(thread);
  }
  const uint64_t main_id = yl_platform_current_thread_id();
  EXPECT_EQ(main_id, yl_platform_current_thread_id());
  // The set drops duplicates, so 16 workers and the main thread give 17 entries only if no two
  // numbers are the same.
  std::set<uint64_t> unique(ids.begin(), ids.end());
  unique.insert(main_id);
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads + 1));
  // The slots start as 0, so a thread that never stored its number would be noticed here too.
  EXPECT_EQ(unique.count(0), 0u);
}

// Hands its argument back unchanged, so that the test can recognise the very pointer on the other
// side of the join.
void* answer_argument(void* argument) {
  return argument;
}

TEST(PlatformThreadLifecycle, JoinsOnceAndHandsBackTheResult) {
  int token = 0;
  YLPlatformThread* thread = yl_platform_thread_create(answer_argument, &token);
  ASSERT_NE(thread, nullptr);
  void* result = nullptr;
  EXPECT_TRUE(yl_platform_thread_join(thread, &result));
  EXPECT_EQ(result, &token);
  // Cleared so that a refused second join that still wrote a result would show.
  result = nullptr;
  // The handle outlives the join and remembers it, so a second join answers false. Only the
  // destroy call below ends the handle's life.
  EXPECT_FALSE(yl_platform_thread_join(thread, &result));
  EXPECT_EQ(result, nullptr);
  yl_platform_thread_destroy(thread);

  // A null entry function gives no thread, and join and destroy accept the null handle that
  // results.
  EXPECT_EQ(yl_platform_thread_create(nullptr, &token), nullptr);
  EXPECT_FALSE(yl_platform_thread_join(nullptr, &result));
  yl_platform_thread_destroy(nullptr);
}

// Reports the size the running thread really has, packed into the returned pointer. If the
// attributes cannot be read the answer stays 0, which fails the test's lower bound.
void* stack_size_of_this_thread(void*) {
  pthread_attr_t attributes;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    // pthread_getattr_np may allocate memory inside the attributes, so they are destroyed after a
    // successful call, and only then.
    pthread_attr_destroy(&attributes);
  }
  return reinterpret_cast<void*>(size);
}

// 512 shifted by 10 is 524288 bytes. The accepted range runs from there to just below 1048576,
// which leaves room for rounding but excludes the usual default stack of several megabytes.
TEST(PlatformThreadLifecycle, AThreadGetsTheStackItAsksForOrDoesNotStart) {
  constexpr size_t kStack = size_t{512} << 10;
  YLPlatformThread* thread = yl_platform_thread_create_with_stack(stack_size_of_this_thread, nullptr, kStack);
  ASSERT_NE(thread, nullptr);
  void* size = nullptr;
  EXPECT_TRUE(yl_platform_thread_join(thread, &size));
  EXPECT_GE(reinterpret_cast<size_t>(size), kStack);
  EXPECT_LT(reinterpret_cast<size_t>(size), 2 * kStack);
  yl_platform_thread_destroy(thread);
  // One byte is under the minimum for a thread's stack. The answer must be null and not a thread
  // that quietly runs on a default stack.
  EXPECT_EQ(yl_platform_thread_create_with_stack(stack_size_of_this_thread, nullptr, 1), nullptr)
      << "a stack below the system's minimum is refused";
  EXPECT_EQ(yl_platform_thread_create_with_stack(nullptr, nullptr, kStack), nullptr);
}

// The store is the thread's only use of memory that belongs to the test.
void* set_flag(void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  return nullptr;
}

TEST(PlatformThreadLifecycle, DestroyingAnUnjoinedThreadLetsItRunDetached) {
  std::atomic<bool> ran{false};
  YLPlatformThread* thread = yl_platform_thread_create(set_flag, &ran);
  ASSERT_NE(thread, nullptr);
  // Destroyed without a join, so nothing is left to wait on, and the loop below has to poll the
  // flag instead. It gives up after 5000 ms so that a thread that never runs fails the test rather
  // than hanging it.
  yl_platform_thread_destroy(thread);
  const uint64_t start = yl_platform_monotonic_time_ns();
  while (!ran.load() && elapsed_ms_since(start) < 5000) yl_platform_sleep_ms(1);
  EXPECT_TRUE(ran.load());
}

// `value` is a plain long, so the mutex is all that protects it and a lock that did not exclude
// would show as lost increments.
struct SharedCounter {
  YLPlatformMutex* mutex;
  long value;
};

void* add_many(void* argument) {
  auto* counter = static_cast<SharedCounter*>(argument);
  // The lock is taken anew for each increment, so the threads compete for it thousands of times
  // instead of running one after the other.
  for (int i = 0; i < 20000; ++i) {
    yl_platform_mutex_lock(counter->mutex);
    ++counter->value;
    yl_platform_mutex_unlock(counter->mutex);
  }
  return nullptr;
}

TEST(PlatformMutexThread, SerialisesIncrementsAcrossThreads) {
  SharedCounter counter{yl_platform_mutex_create(), 0};
  ASSERT_NE(counter.mutex, nullptr);
  std::vector<YLPlatformThread*> threads;
  for (int i = 0; i < 4; ++i) threads.push_back(yl_platform_thread_create(add_many, &counter));
  for (YLPlatformThread* thread : threads) {
    // Thread creation is checked here and not in the loop above, before the handle is joined.
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(yl_platform_thread_join(thread, nullptr));
    yl_platform_thread_destroy(thread);
  }
  // Read without the lock, which is fine once the writers are joined. Less than 80000 means that
  // two threads added to the same old value.
  EXPECT_EQ(counter.value, 4 * 20000);
  yl_platform_mutex_destroy(counter.mutex);

  // Lock and unlock report through their return value, in the style of the pthread functions, and
  // do not crash on null.
  EXPECT_EQ(yl_platform_mutex_lock(nullptr), EINVAL);
  EXPECT_EQ(yl_platform_mutex_unlock(nullptr), EINVAL);
  yl_platform_mutex_destroy(nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Conditions

// A mutex, a condition and the flag they guard, with a thread that sets the flag after a delay.
class PlatformConditionThread : public testing::Test {
 public:
  // The fatal assertions keep the test body from running without a mutex or condition. GoogleTest
  // calls TearDown even then, and both destroy functions accept null.
  void SetUp() override {
    mutex_ = yl_platform_mutex_create();
    condition_ = yl_platform_condition_create();
    ASSERT_NE(mutex_, nullptr);
    ASSERT_NE(condition_, nullptr);
  }
  void TearDown() override {
    // The condition goes before the mutex that its waits were paired with. The tests join their
    // setter thread first, so nobody uses either of them any more.
    yl_platform_condition_destroy(condition_);
    yl_platform_mutex_destroy(mutex_);
  }

  // Sets the flag after 20 ms and wakes one waiter, or all of them when `broadcast_` is set.
  static void* set_ready_later(void* argument) {
    auto* self = static_cast<PlatformConditionThread*>(argument);
    // Sleeps before it takes the mutex, which gives the other thread time to reach its wait.
    yl_platform_sleep_ms(20);
    // The flag changes under the mutex. Otherwise the waiter could find it false, miss the wake-up
    // that follows at once, and then sleep until its time-out.
    yl_platform_mutex_lock(self->mutex_);
    self->ready_ = true;
    if (self->broadcast_) {
      // The mutex is still held here, so a woken waiter goes on only after the unlock below.
      yl_platform_condition_broadcast(self->condition_);
    } else {
      yl_platform_condition_signal(self->condition_);
    }
    yl_platform_mutex_unlock(self->mutex_);
    return nullptr;
  }

  // Waits for the flag with `timeout_ms` per wait; false when a wait timed out first.
  bool wait_until_ready(uint64_t timeout_ms) {
    // Started before the mutex is taken. If the setter should win the race, the flag is already
    // true and the loop below does not wait at all. `this` stays valid because the thread is
    // joined before the method returns.
    YLPlatformThread* setter = yl_platform_thread_create(set_ready_later, this);
    EXPECT_NE(setter, nullptr);
    yl_platform_mutex_lock(mutex_);
    // Starts as true so that the loop can run. A spurious wake-up leaves it true with the flag
    // still false, and the loop waits again with a full `timeout_ms`.
    bool woken = true;
    while (!ready_ && woken) woken = yl_platform_condition_wait_ms(condition_, mutex_, timeout_ms);
    // Released before the join: after a time-out the setter may still need the mutex, and joining
    // it with the lock held would never end.
    yl_platform_mutex_unlock(mutex_);
    EXPECT_TRUE(yl_platform_thread_join(setter, nullptr));
    yl_platform_thread_destroy(setter);
    // After a time-out the answer is false even if the setter has set the flag by now. The join
    // above makes it possible to read the flag without the lock.
    return woken && ready_;
  }

  // Both start as null so that TearDown can pass them on even if SetUp stopped early.
  YLPlatformMutex* mutex_ = nullptr;
  YLPlatformCondition* condition_ = nullptr;
  bool ready_ = false;  // guarded by mutex_
  // Set by the test before the setter thread starts and not changed afterwards, so it needs no
  // lock.
  bool broadcast_ = false;
};

// Nobody signals in this test, so each round must end by a time-out and not before its time. A
// wait that ignored its argument and took 20 ms would fail in the round of 80.
TEST_F(PlatformConditionThread, TimesOutAfterTheRequestedMonotonicTime) {
  // A condition wait needs the mutex held. It gives it up while waiting and has it again on
  // return, so one lock here serves both rounds.
  yl_platform_mutex_lock(mutex_);
  for (uint64_t wait_ms : {20u, 80u}) {
    const uint64_t start = yl_platform_monotonic_time_ns();
    bool woken = true;
    // A spurious wake-up answers true; only the final time-out counts.
    while (woken && elapsed_ms_since(start) < wait_ms) {
      // Asks only for the time that is left: after a spurious wake-up at 30 of 80 ms the next wait
      // lasts 50. As elapsed time is rounded down, the remainder is rounded up and the total does
      // not fall short.
      woken = yl_platform_condition_wait_ms(condition_, mutex_, wait_ms - elapsed_ms_since(start));
    }
    EXPECT_FALSE(woken);
    EXPECT_GE(elapsed_ms_since(start), wait_ms);
  }
  yl_platform_mutex_unlock(mutex_);
}

TEST_F(PlatformConditionThread, ZeroMillisecondsTimesOutAtOnce) {
  yl_platform_mutex_lock(mutex_);
  const uint64_t start = yl_platform_monotonic_time_ns();
  // The mutex is held again after the time-out, as the unlock at the end requires.
  EXPECT_FALSE(yl_platform_condition_wait_ms(condition_, mutex_, 0));
  // Far below any real time-out, far above what a loaded machine (or TSan) may take to return.
  EXPECT_LT(elapsed_ms_since(start), 1000u);
  yl_platform_mutex_unlock(mutex_);
}

// The signal comes after about 20 ms and the deadline is 10000 ms. The bound of 5000 lies between
// the two, so a wait that merely ran to its deadline cannot pass.
TEST_F(PlatformConditionThread, SignalWakesAWaiterBeforeItsDeadline) {
  const uint64_t start = yl_platform_monotonic_time_ns();
  EXPECT_TRUE(wait_until_ready(10000));
  EXPECT_LT(elapsed_ms_since(start), 5000u);
}

// UINT64_MAX milliseconds do not fit 64 bits once turned into nanoseconds. A deadline that wrapped
// could lie in the past, and the wait would then answer false before the setter's 20 ms are over.
TEST_F(PlatformConditionThread, HugeTimeOutDoesNotWrapIntoAnImmediateTimeOut) {
  // Also sends this test through the broadcast branch of the setter, which the signal test does
  // not take.
  broadcast_ = true;
  EXPECT_TRUE(wait_until_ready(UINT64_MAX));
}

TEST(PlatformCondition, AbsentArgumentsAreIgnored) {
  YLPlatformMutex* mutex = yl_platform_mutex_create();
  YLPlatformCondition* condition = yl_platform_condition_create();
  EXPECT_FALSE(yl_platform_condition_wait_ms(nullptr, mutex, 10));
  EXPECT_FALSE(yl_platform_condition_wait_ms(condition, nullptr, 10));
  // These waits have no time-out, so they must return at once when an argument is absent or the
  // test would hang.
  yl_platform_condition_wait(nullptr, mutex);
  yl_platform_condition_wait(condition, nullptr);
  yl_platform_condition_signal(nullptr);
  yl_platform_condition_broadcast(nullptr);
  yl_platform_condition_destroy(nullptr);
  yl_platform_condition_destroy(condition);
  yl_platform_mutex_destroy(mutex);
}

// ---------------------------------------------------------------------------------------------------
// Shared libraries

TEST(PlatformLibrary, OpensFindsAndReportsFailures) {
  // Starts with a known text so that the comparison below proves the call wrote its message.
  char message[256] = "untouched";
  // Null is refused by the wrapper itself, since dlopen would take it as a request for the main
  // program.
  EXPECT_EQ(yl_platform_library_open(nullptr, message, sizeof message), nullptr);
  EXPECT_STREQ(message, "empty dynamic-library path");
  EXPECT_EQ(yl_platform_library_open("", message, sizeof message), nullptr);
  EXPECT_STREQ(message, "empty dynamic-library path");

  const char* missing = "/nonexistent/qarvi-no-such-library.so";
  EXPECT_EQ(yl_platform_library_open(missing, message, sizeof message), nullptr);
  // Only the path is looked for in the message, which leaves the rest of the wording open.
  EXPECT_NE(std::strstr(message, missing), nullptr) << message;
  // The error buffer is optional: null with size 0 must still give a plain failure.
  EXPECT_EQ(yl_platform_library_open(missing, nullptr, 0), nullptr);

  // Six bytes hold five characters and the NUL, so "empty dynamic-library path" is cut to "empty"
  // and stays terminated.
  char tiny[6];
  EXPECT_EQ(yl_platform_library_open("", tiny, sizeof tiny), nullptr);
  EXPECT_STREQ(tiny, "empty");

  YLPlatformLibrary* libc = yl_platform_library_open("libc.so.6", message, sizeof message);
  ASSERT_NE(libc, nullptr) << message;
  void* strlen_address = yl_platform_library_symbol(libc, "strlen", message, sizeof message);
  ASSERT_NE(strlen_address, nullptr);
  using Strlen = size_t (*)(const char*);
  // Calling through the address proves more than a non-null check: it has to be the real strlen,
  // which counts five letters.
  EXPECT_EQ(reinterpret_cast<Strlen>(strlen_address)("qarvi"), 5u);

  EXPECT_EQ(yl_platform_library_symbol(libc, "qarvi_no_such_symbol", message, sizeof message), nullptr);
  EXPECT_NE(std::strstr(message, "qarvi_no_such_symbol"), nullptr) << message;
  // The cast gives both list elements the type const char*, without which the list's type could
  // not be deduced.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    // Put back in each round, so the second name cannot pass on the message left by the first.
    std::strcpy(message, "untouched");
    EXPECT_EQ(yl_platform_library_symbol(libc, name, message, sizeof message), nullptr);
    EXPECT_STREQ(message, "invalid dynamic-library symbol request");
  }
  EXPECT_EQ(yl_platform_library_symbol(nullptr, "strlen", message, sizeof message), nullptr);
  EXPECT_STREQ(message, "invalid dynamic-library symbol request");
  // Closed only after the last use of the symbol's address, which is valid no longer than the
  // library stays loaded.
  yl_platform_library_close(libc);
  yl_platform_library_close(nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Files and paths

class PlatformFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern must be a writable array and is copied
    // to `dir_` only after the call. Each test thus works in a new directory of its own.
    char pattern[] = "/tmp/qarvi-platform-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up does not turn into a
    // failed test.
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The stream is a temporary and closes at the end of its statement, so the content is on file
  // before chmod runs. chmod then sets exactly `mode`, while the creation itself is subject to the
  // umask.
  void write(const std::string& file, const std::string& content, mode_t mode = 0644) const {
    std::ofstream(file, std::ios::binary) << content;
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
  }

  std::string read_back(const std::string& name) const { return read(path(name)); }

  // A file that cannot be opened reads as "", just as an empty one does, so an empty result does
  // not prove that the file exists.
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Follows links and keeps only the permission bits, dropping the file type. A failed stat gives
  // 0, which none of the expected modes equals.
  static mode_t mode_of(const std::string& file) {
    struct stat info;
    return stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
  }

  // Sorted because a directory is listed in no particular order. Every entry is included, so a
  // forgotten temporary breaks the comparison.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(PlatformFile, ClassifiesPathsAndSizes) {
  write(path("data"), std::string(1234, 'x'));
  ASSERT_EQ(symlink(path("data").c_str(), path("link").c_str()), 0);
  // A value that no check expects: where 0 is found after a failed call, the call itself must have
  // written it.
  uint64_t size = 99;

  EXPECT_TRUE(yl_platform_file_exists(path("data").c_str()));
  EXPECT_TRUE(yl_platform_file_exists(path("link").c_str()));
  // A directory exists but is not a file, so the answer is false. The link above counts as a file
  // because its target is one.
  EXPECT_FALSE(yl_platform_file_exists(dir_.c_str()));
  EXPECT_FALSE(yl_platform_file_exists(path("missing").c_str()));
  EXPECT_FALSE(yl_platform_file_exists(nullptr));
  EXPECT_TRUE(yl_platform_directory_exists(dir_.c_str()));
  EXPECT_FALSE(yl_platform_directory_exists(path("data").c_str()));
  EXPECT_FALSE(yl_platform_directory_exists(nullptr));

  // The link is followed: 1234 is the size of its target, not the length of the link's own text.
  EXPECT_TRUE(yl_platform_file_size(path("link").c_str(), &size));
  EXPECT_EQ(size, 1234u);
  size = 99;
  EXPECT_FALSE(yl_platform_file_size(dir_.c_str(), &size));
  EXPECT_EQ(size, 0u);
  size = 99;
  EXPECT_FALSE(yl_platform_file_size(path("missing").c_str(), &size));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(yl_platform_file_size(path("data").c_str(), nullptr));

  EXPECT_EQ(yl_platform_fopen(nullptr, "rb"), nullptr);
  EXPECT_EQ(yl_platform_fopen(path("data").c_str(), nullptr), nullptr);
  // Cleared first so that ENOENT can only come from the call that follows.
  errno = 0;
  EXPECT_EQ(yl_platform_fopen(path("missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformFile, RemovesFilesButNeverDirectories) {
  write(path("data"), "x");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  EXPECT_TRUE(yl_platform_remove_file(path("data").c_str()));
  EXPECT_FALSE(yl_platform_file_exists(path("data").c_str()));
  // The file is already gone, and removing a missing file counts as a failure rather than as done.
  EXPECT_FALSE(yl_platform_remove_file(path("data").c_str()));
  // The directory is empty, so a general remove() would have deleted it; this call must refuse it
  // and leave it in place.
  EXPECT_FALSE(yl_platform_remove_file(path("sub").c_str()));
  EXPECT_TRUE(yl_platform_directory_exists(path("sub").c_str()));
  EXPECT_FALSE(yl_platform_remove_file(nullptr));
}

TEST_F(PlatformFile, CreatesEveryMissingDirectory) {
  ASSERT_EQ(mkdir(path("x").c_str(), 0755), 0);
  // Only `x` exists so far, so two levels have to be made, and the slash at the end must not count
  // as a further name.
  const std::string nested = path("x/y/z/");
  EXPECT_TRUE(yl_platform_create_directories(nested.c_str()));
  EXPECT_TRUE(yl_platform_directory_exists(path("x/y").c_str()));
  EXPECT_TRUE(yl_platform_directory_exists(path("x/y/z").c_str()));
  // The same call again succeeds, because a directory that is already there is what the caller
  // wants.
  EXPECT_TRUE(yl_platform_create_directories(nested.c_str()));
  EXPECT_TRUE(yl_platform_create_directories(path("a//b///").c_str()));
  EXPECT_TRUE(yl_platform_directory_exists(path("a/b").c_str()));

  write(path("file"), "x");
  errno = 0;
  EXPECT_FALSE(yl_platform_create_directories(path("file/below").c_str()));
  EXPECT_NE(errno, 0);
  // An existing name satisfies the call only if it is a directory; a plain file does not.
  EXPECT_FALSE(yl_platform_create_directories(path("file").c_str()));
  EXPECT_FALSE(yl_platform_create_directories(""));
  EXPECT_FALSE(yl_platform_create_directories(nullptr));
  EXPECT_TRUE(yl_platform_create_directories("/"));
}

TEST_F(PlatformFile, LockFileIsHeldExclusivelyUntilUnlocked) {
  const std::string lock_path = path("index.lock");
  YLPlatformFileLock* lock = yl_platform_file_lock_exclusive(lock_path.c_str());
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(yl_platform_file_exists(lock_path.c_str()));
  // Another open file description of the same file cannot take the lock meanwhile.
  const int other = open(lock_path.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  // flock belongs to the open file description, so a second open competes for the lock even within
  // one process. LOCK_NB makes it return at once instead of waiting for ever.
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  yl_platform_file_unlock(lock);
  // Succeeds only if the unlock above really released the lock.
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  yl_platform_file_unlock(nullptr);
  errno = 0;
  // The lock file is created when needed, but the directory around it is not.
  EXPECT_EQ(yl_platform_file_lock_exclusive(path("missing/index.lock").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(yl_platform_file_lock_exclusive(nullptr), nullptr);
}

TEST(PlatformPath, JoinsWithExactlyOneSlash) {
  struct Case {
    const char* first;
    const char* second;
    const char* joined;
  };
  // At most one slash is dropped, and only where both sides bring one: "a//" and "//b" have four
  // between them and keep three. An absent or empty side adds no slash, so "a/" with null stays
  // "a/".
  const Case cases[] = {
      {"a", "b", "a/b"},       {"a/", "b", "a/b"},     {"a/", "/b", "a/b"}, {"a", "/b", "a/b"},
      {"a//", "//b", "a///b"}, {"", "b", "b"},         {nullptr, "b", "b"}, {"a", "", "a"},
      {"a/", nullptr, "a/"},   {nullptr, nullptr, ""}, {"/", "/", "/"},     {"/usr", "lib/x", "/usr/lib/x"},
  };
  for (const Case& c : cases) {
    // Owns the returned text, so it is freed at the end of each iteration even when the comparison
    // fails.
    HeapText joined(yl_platform_path_join(c.first, c.second));
    EXPECT_EQ(joined.str(), c.joined)
        << (c.first ? c.first : "<null>") << " + " << (c.second ? c.second : "<null>");
  }
}

TEST(PlatformPath, ExecutablePathIsTheProcessImageAndNeverCut) {
  char expected[4096];
  // readlink adds no NUL. Asking for one byte less than the array holds leaves room for the one
  // written below.
  const ssize_t length = readlink("/proc/self/exe", expected, sizeof expected - 1);
  ASSERT_GT(length, 0);
  expected[length] = '\0';

  char buffer[4096];
  ASSERT_TRUE(yl_platform_executable_path(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, expected);

  // Text, NUL and one spare byte: the smallest buffer in which the result is seen to be complete.
  std::vector<char> exact(static_cast<size_t>(length) + 2);
  EXPECT_TRUE(yl_platform_executable_path(exact.data(), exact.size()));
  EXPECT_STREQ(exact.data(), expected);
  // Text plus NUL would fit exactly, but a full readlink cannot be told from a cut one.
  std::vector<char> tight(static_cast<size_t>(length) + 1, 'z');
  EXPECT_FALSE(yl_platform_executable_path(tight.data(), tight.size()));
  // The buffer was filled with 'z', so an empty text shows that a refusal clears it and does not
  // leave part of a path behind.
  EXPECT_STREQ(tight.data(), "");
  EXPECT_FALSE(yl_platform_executable_path(buffer, 1));
  EXPECT_FALSE(yl_platform_executable_path(nullptr, sizeof buffer));
}

TEST_F(PlatformFile, ChangesPermissionBits) {
  struct MakeExecutableCase {
    mode_t before;
    mode_t after;
  };
  // Each class that may read also gets the right to execute: 0640 has read for owner and group and
  // becomes 0750. Mode 0200 has no read bit, so it stays as it is and the call still succeeds.
  const MakeExecutableCase cases[] = {{0640, 0750}, {0604, 0705}, {0444, 0555}, {0200, 0200}, {0755, 0755}};
  for (const MakeExecutableCase& c : cases) {
    write(path("exe"), "#!/bin/sh\n", c.before);
    EXPECT_TRUE(yl_platform_make_executable(path("exe").c_str()));
    EXPECT_EQ(mode_of(path("exe")), c.after) << std::oct << c.before;
  }
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  // Directories are refused, and the next check shows that their mode is left alone.
  EXPECT_FALSE(yl_platform_make_executable(path("sub").c_str()));
  EXPECT_EQ(mode_of(path("sub")), 0700u);
  EXPECT_FALSE(yl_platform_make_executable(nullptr));

  write(path("source"), "s", 0751);
  write(path("target"), "t", 0600);
  EXPECT_TRUE(yl_platform_copy_file_mode(path("source").c_str(), path("target").c_str()));
  EXPECT_EQ(mode_of(path("target")), 0751u);
  // A directory is no valid source for a mode, although it has one.
  EXPECT_FALSE(yl_platform_copy_file_mode(path("sub").c_str(), path("target").c_str()));
  EXPECT_FALSE(yl_platform_copy_file_mode(path("source").c_str(), path("missing").c_str()));
  EXPECT_FALSE(yl_platform_copy_file_mode(nullptr, path("target").c_str()));

  EXPECT_TRUE(yl_file_set_mode(path("target").c_str(), 0100644));  // bits above 07777 are masked off
  EXPECT_EQ(mode_of(path("target")), 0644u);
  // Private means read and write for the owner alone, whatever bits were set before.
  EXPECT_TRUE(yl_file_set_private_mode(path("target").c_str()));
  EXPECT_EQ(mode_of(path("target")), 0600u);
  EXPECT_FALSE(yl_file_set_mode(nullptr, 0600));
  EXPECT_FALSE(yl_file_set_private_mode(path("missing").c_str()));
}

TEST_F(PlatformFile, SiblingTemporaryIsPrivateAndNamedAfterItsTarget) {
  const mode_t old_mask = umask(0);  // even a permissive umask must not widen the mode
  const std::string target = path("out.bin");
  char* name = nullptr;
  FILE* stream = yl_file_create_sibling_temporary(target.c_str(), "part", &name);
  // Put back before the first assertion, so that a failure does not leave later tests with an open
  // umask.
  umask(old_mask);
  ASSERT_NE(stream, nullptr);
  // The name is heap memory that the caller has to free, separately from closing the stream.
  HeapText owned(name);
  const std::string prefix = target + ".part.";
  // The name is the target, a dot, the given tag, a dot and six generated characters. With the
  // target as its prefix it lies in the same directory, so a later rename stays on one file
  // system.
  ASSERT_EQ(owned.str().size(), prefix.size() + 6);
  EXPECT_EQ(owned.str().substr(0, prefix.size()), prefix);
  EXPECT_NE(owned.str().substr(prefix.size()),
            "XXXXXX");  // the template was filled in (X may occur by chance)
  EXPECT_EQ(mode_of(owned.str()), 0600u);

  // Opened for reading and writing.
  ASSERT_GE(fputs("payload", stream), 0);
  // C demands a seek or flush between writing and reading one stream. From offset 3, "payload"
  // leaves the four bytes of "load".
  ASSERT_TRUE(yl_file_seek_u64(stream, 3));
  char back[8] = {};
  EXPECT_EQ(fread(back, 1, sizeof back, stream), 4u);
  EXPECT_STREQ(back, "load");
  fclose(stream);

  char* other = nullptr;
  // A null tag falls back to "tmp", so ".tmp." adds five characters before the generated part.
  FILE* second = yl_file_create_sibling_temporary(target.c_str(), nullptr, &other);
  ASSERT_NE(second, nullptr);
  HeapText other_name(other);
  EXPECT_EQ(other_name.str().substr(0, target.size() + 5), target + ".tmp.");
  fclose(second);
}

TEST_F(PlatformFile, SiblingTemporaryFailuresLeaveNothingBehind) {
  struct Case {
    std::string target;
    int error;
  };
  // The last case is decided by the sum: 250 characters, five for ".tmp." and six generated ones
  // make 261, above the usual limit of 255 for one name.
  const Case cases[] = {
      {"", EINVAL},
      {path("missing-dir/out.bin"), ENOENT},
      {path(std::string(5000, 'n')), ENAMETOOLONG},
      {path(std::string(250, 'n')), ENAMETOOLONG},  // fits a path, not a single name
  };
  for (const Case& c : cases) {
    // A pointer that is never followed. It is not null, so finding null afterwards proves that the
    // failed call reset it.
    char* name = reinterpret_cast<char*>(0x1);
    errno = 0;
    EXPECT_EQ(yl_file_create_sibling_temporary(c.target.c_str(), "tmp", &name), nullptr);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(errno, c.error) << c.target.size();
  }
  char* name = reinterpret_cast<char*>(0x1);
  errno = 0;
  EXPECT_EQ(yl_file_create_sibling_temporary(nullptr, "tmp", &name), nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // Without a place for the name the caller could never find or remove the file, so the call is
  // refused.
  EXPECT_EQ(yl_file_create_sibling_temporary(path("x").c_str(), "tmp", nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // None of the refused calls may have created a file before it failed.
  EXPECT_TRUE(entries().empty());
}

// The full write protocol: sibling temporary, write, durable flush, close, atomic replace.
bool replace_contents(const std::string& target, const std::string& content) {
  char* name = nullptr;
  FILE* stream = yl_file_create_sibling_temporary(target.c_str(), "part", &name);
  if (stream == nullptr) return false;
  HeapText owned(name);
  // The flush runs only if all bytes were accepted. It has to come before the rename, or a crash
  // could leave the new name pointing at data that never reached the disk.
  const bool written =
      fwrite(content.data(), 1, content.size(), stream) == content.size() && yl_file_flush_durable(stream);
  // Closed on its own line and not inside the condition above, so that the stream is released
  // after a failed write too. fclose can itself report a late write error.
  const bool closed = fclose(stream) == 0;
  // The target changes only in this last step, once the rest has succeeded, so each earlier
  // failure leaves the old contents untouched.
  if (written && closed && yl_platform_atomic_replace(name, target.c_str())) return true;
  // `name` is still valid here, because `owned` frees it only on return.
  yl_platform_remove_file(name);
  return false;
}

TEST_F(PlatformFile, AtomicReplaceSwapsWholeContentsAndLeavesNoTemporary) {
  const std::string target = path("state.json");
  write(target, "old contents");
  ASSERT_TRUE(replace_contents(target, "new contents"));
  EXPECT_EQ(read(target), "new contents");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});

  // A target that cannot be replaced (a non-empty directory) stays as it was, and the caller's clean-up
  // leaves no temporary behind.
  const std::string blocked = path("blocked");
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  write(blocked + "/inside", "keep");
  // A file cannot be renamed over a directory, so the last step fails after the temporary was
  // written and closed. This sends the helper through its clean-up.
  EXPECT_FALSE(replace_contents(blocked, "never seen"));
  EXPECT_EQ(read(blocked + "/inside"), "keep");
  EXPECT_EQ(entries(), (std::vector<std::string>{"blocked", "state.json"}));

  EXPECT_FALSE(yl_platform_atomic_replace(nullptr, target.c_str()));
  EXPECT_FALSE(yl_platform_atomic_replace(target.c_str(), nullptr));
  // A missing source must fail without touching the target, which the next check confirms.
  EXPECT_FALSE(yl_platform_atomic_replace(path("missing").c_str(), target.c_str()));
  EXPECT_EQ(read(target), "new contents");
}

// Shared by the test and its reading thread. `target` is set before the thread starts and stays
// unchanged; the other members change while both run and are therefore atomic.
struct ReplaceRace {
  std::string target;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
};

void* read_while_replacing(void* argument) {
  auto* race = static_cast<ReplaceRace*>(argument);
  while (!race->done.load()) {
    // Opened anew in each pass to meet the newest file. A replace during the read does no harm:
    // the open stream keeps the old file, which is still whole.
    FILE* stream = fopen(race->target.c_str(), "rb");
    if (stream == nullptr) {
      race->torn.fetch_add(1);  // the target must exist at every moment
      continue;
    }
    std::string seen;
    char chunk[4096];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, stream)) > 0) seen.append(chunk, count);
    fclose(stream);
    // Each version is 65536 times one letter, so a short file or a second letter means a mixture.
    // The size is tested first, so seen[0] is reached only when there is a first character.
    const bool whole = seen.size() == 65536 && seen.find_first_not_of(seen[0]) == std::string::npos;
    if (!whole) race->torn.fetch_add(1);
    race->reads.fetch_add(1);
  }
  return nullptr;
}

TEST_F(PlatformFile, AtomicReplaceThreadReadersNeverSeeAHalfWrittenTarget) {
  ReplaceRace race;
  race.target = path("shared.bin");
  // The file has to exist before the reader starts, because the reader counts a failed open as an
  // error.
  ASSERT_TRUE(replace_contents(race.target, std::string(65536, 'a')));
  YLPlatformThread* reader = yl_platform_thread_create(read_while_replacing, &race);
  ASSERT_NE(reader, nullptr);
  for (int round = 0; round < 60; ++round) {
    // The letter moves on with each round and starts again after 'z', so round 26 writes 'a' once
    // more. Successive rounds differ, which makes a mixture of two versions visible.
    ASSERT_TRUE(replace_contents(race.target, std::string(65536, static_cast<char>('a' + round % 26))));
  }
  while (race.reads.load() < 5) yl_platform_sleep_ms(1);
  // Set only after at least five complete reads, so a count of zero errors cannot come from a
  // reader that never got going.
  race.done = true;
  EXPECT_TRUE(yl_platform_thread_join(reader, nullptr));
  yl_platform_thread_destroy(reader);
  EXPECT_EQ(race.torn.load(), 0);
  EXPECT_EQ(entries(), std::vector<std::string>{"shared.bin"});
}

TEST_F(PlatformFile, SeekAndDurableFlushRefuseBadArguments) {
  write(path("data"), "0123456789");
  FILE* stream = fopen(path("data").c_str(), "r+b");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(yl_file_seek_u64(stream, 7));
  // Each digit equals its own offset, so the character read names the position the seek reached.
  EXPECT_EQ(fgetc(stream), '7');
  errno = 0;
  // 2 to the power of 63 is one more than a signed 64-bit offset can hold. It must be refused and
  // not converted into a negative position.
  EXPECT_FALSE(yl_file_seek_u64(stream, uint64_t{1} << 63));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(yl_file_seek_u64(stream, (uint64_t{1} << 40)));  // sparse offsets are fine
  EXPECT_TRUE(yl_file_flush_durable(stream));
  fclose(stream);
  errno = 0;
  EXPECT_FALSE(yl_file_seek_u64(nullptr, 0));
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_FALSE(yl_file_flush_durable(nullptr));
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(PlatformFile, StreamsRefuseDirectories) {
  write(path("data"), "text");
  FILE* stream = yl_file_open_stream(path("data").c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fgetc(stream), 't');
  fclose(stream);
  // The modes differ in what fopen alone does: on Linux it opens a directory for "rb" and fails
  // only at the first read. The wrapper has to give the same answer, EISDIR, for all four at the
  // time of opening.
  for (const char* mode : {"rb", "r+b", "wb", "a+b"}) {
    errno = 0;
    EXPECT_EQ(yl_file_open_stream(dir_.c_str(), mode), nullptr) << mode;
    EXPECT_EQ(errno, EISDIR) << mode;
  }
  errno = 0;
  EXPECT_EQ(yl_file_open_stream(path("missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(yl_file_open_stream(nullptr, "rb"), nullptr);
}

TEST_F(PlatformFile, BufferedInputIsWhatTheNextReadsWouldGive) {
  write(path("data"), "abcdef");
  FILE* stream = yl_file_open_stream(path("data").c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  const char* bytes = nullptr;
  EXPECT_EQ(yl_file_buffered_input(stream, &bytes), 0u);  // nothing read ahead yet
  // The first read fetches the whole short file into the stream's buffer and uses one byte of it,
  // so five remain to be seen.
  EXPECT_EQ(fgetc(stream), 'a');
  const size_t available = yl_file_buffered_input(stream, &bytes);
  ASSERT_EQ(available, 5u);
  // The bytes are taken with their count, as nothing says that the buffer ends in a NUL.
  EXPECT_EQ(std::string(bytes, available), "bcdef");
  // Consuming moves the stream as reading would: one byte read and two skipped put it at offset 3,
  // where 'd' stands.
  yl_file_consume_buffered_input(stream, 2);
  EXPECT_EQ(ftell(stream), 3);
  EXPECT_EQ(fgetc(stream), 'd');
  // Takes what is left, the "ef", so that the next read has to ask the file again and finds its
  // end.
  yl_file_consume_buffered_input(stream, yl_file_buffered_input(stream, &bytes));
  EXPECT_EQ(fgetc(stream), EOF);
  EXPECT_TRUE(feof(stream));
  fclose(stream);
  EXPECT_EQ(yl_file_buffered_input(nullptr, &bytes), 0u);
}

TEST(PlatformWipe, ClearsEveryByteAndIgnoresNothingToDo) {
  unsigned char bytes[] = {1, 2, 3, 4, 5};
  // Wipes four of five bytes, so the last one shows that the wipe stops at the given size.
  yl_platform_wipe(bytes, 4);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 5), (std::vector<unsigned char>{0, 0, 0, 0, 5}));
  yl_platform_wipe(nullptr, 8);
  yl_platform_wipe(bytes, 0);
  EXPECT_EQ(bytes[4], 5);
}

// What yl_file_open_regular does with each kind of name and set of flags.
TEST_F(PlatformFile, RegularOpensRefuseEverythingButRegularFiles) {
  write(path("data"), "0123456789");
  ASSERT_EQ(symlink(path("data").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const uint32_t read = YL_FILE_OPEN_READ;
  const uint32_t truncate = YL_FILE_OPEN_WRITE | YL_FILE_OPEN_CREATE | YL_FILE_OPEN_TRUNCATE;
  const uint32_t exclusive = YL_FILE_OPEN_WRITE | YL_FILE_OPEN_CREATE | YL_FILE_OPEN_EXCLUSIVE;
  struct Case {
    const char* name;
    uint32_t flags;
    int error;  // 0: opens
  } cases[] = {
      {"data", read, 0},
      {"link", read, ELOOP},      // the final component is never followed
      {"link", truncate, ELOOP},  // ... so its target is never cut
      {"fifo", read, EINVAL},     // opens at once (no writer needed), then is no regular file
      {"fifo", truncate, ENXIO},  // no reader: a blocking open would wait for one
      {"", read, ENOENT},
      {"missing", read, ENOENT},
      {"missing", YL_FILE_OPEN_READ | YL_FILE_OPEN_WRITE, ENOENT},
      {"data", exclusive, EEXIST},
      {"data", 0, EINVAL},  // neither read nor write
  };
  for (const Case& c : cases) {
    errno = 0;
    // An empty name stands for a path whose parent directory is missing; the "missing" rows cover
    // a missing last component.
    const std::string name = c.name[0] == '\0' ? path("missing/deeper") : path(c.name);
    const int descriptor = yl_file_open_regular(name.c_str(), c.flags);
    if (c.error == 0) {
      EXPECT_GE(descriptor, 0) << c.name;
      // Close-on-exec keeps the descriptor from passing to a program that this process starts.
      EXPECT_EQ(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
      EXPECT_TRUE(yl_file_descriptor_close(descriptor));
    } else {
      EXPECT_EQ(descriptor, -1) << c.name;
      EXPECT_EQ(errno, c.error) << c.name;
    }
  }
  errno = 0;
  EXPECT_EQ(yl_file_open_regular(dir_.c_str(), read), -1);  // a directory opens, then is refused
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(yl_file_open_regular(nullptr, read), -1);
  // Shows that neither the truncating open through the link nor the exclusive one changed the
  // existing file.
  EXPECT_EQ(read_back("data"), "0123456789");
}

TEST_F(PlatformFile, RegularOpensCreatePrivateFilesAndTruncateOnlyWhenAsked) {
  // With this umask an ordinary creation mode of 0666 would give 0644. The 0600 found below
  // therefore comes from the open call itself.
  const mode_t old_mask = umask(022);
  const int created = yl_file_open_regular(path("new").c_str(), YL_FILE_OPEN_WRITE | YL_FILE_OPEN_CREATE);
  umask(old_mask);
  ASSERT_GE(created, 0);
  EXPECT_EQ(mode_of(path("new")), 0600u);
  EXPECT_EQ(yl_file_descriptor_write(created, "abcdef", 6), 6);
  EXPECT_TRUE(yl_file_descriptor_sync(created));
  EXPECT_TRUE(yl_file_descriptor_close(created));

  // Neither create nor truncate is asked for, so the six bytes written above must still be there.
  const int kept = yl_file_open_regular(path("new").c_str(), YL_FILE_OPEN_READ | YL_FILE_OPEN_WRITE);
  ASSERT_GE(kept, 0);
  uint64_t size = 0;
  EXPECT_TRUE(yl_file_descriptor_size(kept, &size));
  EXPECT_EQ(size, 6u);
  char bytes[8] = {};
  EXPECT_TRUE(yl_file_descriptor_seek(kept, 2));
  // Eight bytes are asked for, but only four lie beyond offset 2. A short count is normal at the
  // end, and the next read answers 0.
  EXPECT_EQ(yl_file_descriptor_read(kept, bytes, sizeof bytes), 4);
  EXPECT_EQ(std::string(bytes, 4), "cdef");
  EXPECT_EQ(yl_file_descriptor_read(kept, bytes, sizeof bytes), 0);
  uint64_t offset = 0;
  EXPECT_TRUE(yl_file_descriptor_offset(kept, &offset));
  EXPECT_EQ(offset, 6u);
  errno = 0;
  EXPECT_FALSE(yl_file_descriptor_seek(kept, uint64_t{1} << 63));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(yl_file_descriptor_seek(kept, uint64_t{1} << 40));  // past the end is allowed
  EXPECT_FALSE(yl_file_descriptor_offset(kept, nullptr));
  EXPECT_FALSE(yl_file_descriptor_size(kept, nullptr));
  EXPECT_TRUE(yl_file_descriptor_close(kept));

  const int cut = yl_file_open_regular(path("new").c_str(), YL_FILE_OPEN_WRITE | YL_FILE_OPEN_TRUNCATE);
  ASSERT_GE(cut, 0);
  EXPECT_TRUE(yl_file_descriptor_close(cut));
  // read_back would also give "" for a missing file, but the successful open above shows that the
  // file is there.
  EXPECT_EQ(read_back("new"), "");
  errno = 0;
  // The descriptor was closed above, and read_back has closed its own stream too, so the number is
  // free again and the second close must report EBADF.
  EXPECT_FALSE(yl_file_descriptor_close(cut));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(PlatformFile, ReplaceWithinDirectoryMovesOnlyRegularFiles) {
  write(path("a.tmp"), "new");
  write(path("a"), "old");
  EXPECT_EQ(yl_file_replace_within_directory(dir_.c_str(), "a.tmp", "a", true), YL_FILE_REPLACE_DONE);
  EXPECT_EQ(read_back("a"), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"a"});
  write(path("b.tmp"), "fresh");
  // The target does not have to exist: here the source simply gets a new name.
  EXPECT_EQ(yl_file_replace_within_directory(dir_.c_str(), "b.tmp", "b", false), YL_FILE_REPLACE_DONE);
  EXPECT_EQ(read_back("b"), "fresh");

  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  // Renaming between two names of one file does nothing in POSIX and leaves both names in place.
  // The call must report this as an error and not as done.
  ASSERT_EQ(link(path("a").c_str(), path("a.hard").c_str()), 0);
  ASSERT_EQ(symlink(path("b").c_str(), path("b.link").c_str()), 0);
  struct Case {
    const char* directory;
    const char* source;
    const char* target;
    int error;
  } cases[] = {
      {"", "b", "sub", EINVAL},       // the target is a directory
      {"", "sub", "c", EISDIR},       // the source is a directory, which never opens for writing
      {"", "a.hard", "a", EINVAL},    // one file under two names
      {"", "b.link", "c", ELOOP},     // the source name is never followed
      {"", "missing", "c", ENOENT},   // no source
      {"missing", "a", "c", ENOENT},  // no directory
  };
  for (const Case& c : cases) {
    // An empty directory entry stands for the test's own directory; any other is taken as a name
    // below it.
    const std::string directory = c.directory[0] == '\0' ? dir_ : path(c.directory);
    errno = 0;
    EXPECT_EQ(yl_file_replace_within_directory(directory.c_str(), c.source, c.target, true),
              YL_FILE_REPLACE_FAILED)
        << c.source << " -> " << c.target;
    EXPECT_EQ(errno, c.error) << c.source << " -> " << c.target;
  }
  // After the refused moves both files must still have their contents, whether they served as
  // source or as target.
  EXPECT_EQ(read_back("a"), "new");
  EXPECT_EQ(read_back("b"), "fresh");
  EXPECT_EQ(yl_file_replace_within_directory(nullptr, "a", "b", false), YL_FILE_REPLACE_FAILED);
}

TEST_F(PlatformFile, AccessRelativeToADirectoryNeverFollowsLinks) {
  // An absolute name needs no directory to start from, so -1 is accepted as the descriptor.
  const int root = yl_platform_directory_open_at(-1, dir_.c_str());  // an absolute name
  ASSERT_GE(root, 0);
  EXPECT_TRUE(yl_platform_directory_create_at(root, "sub", 0700));
  EXPECT_EQ(mode_of(path("sub")), 0700u);
  errno = 0;
  // An existing directory is an error here, unlike in yl_platform_create_directories, so the
  // caller learns whether it made the directory itself.
  EXPECT_FALSE(yl_platform_directory_create_at(root, "sub", 0700));
  EXPECT_EQ(errno, EEXIST);
  write(path("file"), "12345", 0640);
  ASSERT_EQ(symlink(path("sub").c_str(), path("link").c_str()), 0);
  // The second name is what raises the link count to 2 in the facts below.
  ASSERT_EQ(link(path("file").c_str(), path("file.hard").c_str()), 0);
  errno = 0;
  EXPECT_EQ(yl_platform_directory_open_at(root, "link"), -1);
  // The name is a link and so not a directory either, and the system may report the one or the
  // other.
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  errno = 0;
  EXPECT_EQ(yl_platform_directory_open_at(root, "file"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  const int sub = yl_platform_directory_open_at(root, "sub");
  ASSERT_GE(sub, 0);

  YLFileFacts facts{};
  ASSERT_TRUE(yl_file_facts_at(root, "file", &facts));
  EXPECT_EQ(facts.type, uint32_t{YL_FILE_TYPE_REGULAR});
  EXPECT_EQ(facts.permissions, 0640u);
  EXPECT_EQ(facts.link_count, 2u);
  EXPECT_EQ(facts.size, 5u);
  EXPECT_EQ(facts.owned_by_effective_user, 1);
  // The facts describe the link itself. Were it followed, the type would be that of the directory
  // behind it.
  ASSERT_TRUE(yl_file_facts_at(root, "link", &facts));
  EXPECT_EQ(facts.type, uint32_t{YL_FILE_TYPE_SYMLINK});
  ASSERT_TRUE(yl_file_descriptor_facts(sub, &facts));
  EXPECT_EQ(facts.type, uint32_t{YL_FILE_TYPE_DIRECTORY});
  errno = 0;
  EXPECT_FALSE(yl_file_facts_at(root, "missing", &facts));
  EXPECT_EQ(errno, ENOENT);

  const int made =
      yl_file_open_regular_at(sub, "new", YL_FILE_OPEN_WRITE | YL_FILE_OPEN_CREATE | YL_FILE_OPEN_EXCLUSIVE);
  ASSERT_GE(made, 0);
  EXPECT_EQ(yl_file_descriptor_write(made, "fresh", 5), 5);
  EXPECT_TRUE(yl_file_descriptor_close(made));
  errno = 0;
  EXPECT_EQ(yl_file_open_regular_at(root, "link", YL_FILE_OPEN_READ), -1);  // a link to a directory
  EXPECT_EQ(errno, ELOOP);
  // Both names are looked up below the open descriptor, so the move stays in that directory
  // whatever its path is by then.
  EXPECT_EQ(yl_file_replace_at(sub, "new", "moved", true), YL_FILE_REPLACE_DONE);
  EXPECT_EQ(read(path("sub/moved")), "fresh");
  EXPECT_TRUE(yl_file_remove_at(sub, "moved"));
  errno = 0;
  EXPECT_FALSE(yl_file_remove_at(root, "sub"));  // never a directory
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(yl_file_descriptor_close(sub));
  EXPECT_TRUE(yl_file_descriptor_close(root));
}

TEST_F(PlatformFile, TryLockRefusesASecondOpenFileWithoutWaiting) {
  write(path("lock"), "", 0600);
  const int first = yl_file_open_regular(path("lock").c_str(), YL_FILE_OPEN_READ | YL_FILE_OPEN_WRITE);
  // A second open of the same file has a lock state of its own, so it competes with the first.
  // Reading access is enough to ask for the lock.
  const int second = yl_file_open_regular(path("lock").c_str(), YL_FILE_OPEN_READ);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(yl_file_descriptor_try_lock(first), YL_FILE_LOCK_TAKEN);
  EXPECT_EQ(yl_file_descriptor_try_lock(first), YL_FILE_LOCK_TAKEN);  // the holder may take it again
  // Busy is an answer of its own, apart from failed, so a caller can tell a held lock from a real
  // error.
  EXPECT_EQ(yl_file_descriptor_try_lock(second), YL_FILE_LOCK_BUSY);
  // Closing the only descriptor of that open file gives up its lock, without a separate unlock.
  EXPECT_TRUE(yl_file_descriptor_close(first));
  EXPECT_EQ(yl_file_descriptor_try_lock(second), YL_FILE_LOCK_TAKEN);
  EXPECT_TRUE(yl_file_descriptor_close(second));
  errno = 0;
  EXPECT_EQ(yl_file_descriptor_try_lock(-1), YL_FILE_LOCK_FAILED);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(PlatformFile, ReadsWholeFilesAndNamesEachFailure) {
  // The length is given because the text contains NUL bytes; without it the string would end after
  // the first letter.
  const std::string binary("a\0b\0c", 5);
  write(path("binary"), binary);
  size_t size = 0;
  HeapText whole(yl_read_file(path("binary").c_str(), &size));
  ASSERT_NE(whole.text, nullptr);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(whole.text, size), binary);
  // The byte after the counted five is a NUL, so the result can also be passed on as a C string.
  EXPECT_EQ(whole.text[5], '\0');

  write(path("empty"), "");
  HeapText empty(yl_read_file(path("empty").c_str(), &size));
  // An empty file gives an allocated block that holds just the NUL. Null is kept for failures.
  ASSERT_NE(empty.text, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(empty.text, "");

  const std::string missing = path("missing");
  testing::internal::CaptureStderr();
  EXPECT_EQ(yl_read_file(missing.c_str(), &size), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: cannot open " + missing + ": No such file or directory\n");

  testing::internal::CaptureStderr();
  // A directory can be opened for reading but not read, so the message must say "cannot read"
  // where the missing file gave "cannot open".
  EXPECT_EQ(yl_read_file(dir_.c_str(), &size), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: cannot read " + dir_ + ": Is a directory\n");
}

// ---------------------------------------------------------------------------------------------------
// Fatal allocation wrappers

class PlatformFatalDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    // The child is a fresh process, so it reads this environment: the sanitizer's allocator must answer
    // an impossible request with NULL, as the C library does, instead of ending the process itself.
    saved_style_ = GTEST_FLAG_GET(death_test_style);
    // In this style the child runs the test program again from the start, which is why it sees the
    // environment set below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* options = getenv("ASAN_OPTIONS");
    saved_ = options != nullptr ? std::optional<std::string>(options) : std::nullopt;
    // Options already present are kept and joined with a colon: "a=1" becomes
    // "a=1:allocator_may_return_null=1".
    std::string merged = saved_.value_or("");
    if (!merged.empty()) merged += ":";
    merged += "allocator_may_return_null=1";
    setenv("ASAN_OPTIONS", merged.c_str(), 1);
  }
  void TearDown() override {
    GTEST_FLAG_SET(death_test_style, saved_style_);
    // The optional tells an unset variable from an empty one, so a variable that was absent is
    // removed again and not left behind as "".
    if (saved_) {
      setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }

  std::optional<std::string> saved_;
  std::string saved_style_;
};

volatile size_t huge_size = SIZE_MAX / 2;  // volatile: keeps the compiler from judging the request

// The fatal line stands on a line of its own at the end of standard error (a sanitizer may warn first).
TEST_F(PlatformFatalDeathTest, ExhaustionPrintsItsLineAndExitsWithStatusTwo) {
  const std::string half = std::to_string(SIZE_MAX / 2);
  // The call ends the process, so it runs in a child while this test goes on and checks the exit
  // status and the error output.
  EXPECT_EXIT(yl_xmalloc(huge_size), testing::ExitedWithCode(2),
              "(^|\n)fatal: out of memory allocating " + half + " bytes\n$");
  EXPECT_EXIT(yl_xcalloc(1, huge_size), testing::ExitedWithCode(2),
              "(^|\n)fatal: out of memory allocating " + half + " bytes\n$");
  EXPECT_EXIT(yl_xcalloc(huge_size, 1), testing::ExitedWithCode(2),
              "(^|\n)fatal: out of memory allocating " + half + " bytes\n$");
  EXPECT_EXIT(yl_xrealloc(nullptr, huge_size), testing::ExitedWithCode(2),
              "(^|\n)fatal: out of memory reallocating " + half + " bytes\n$");
  // Three times this size no longer fits size_t, so the product has to be caught before any
  // allocation. With a factor of 1, as above, it fits and the allocator itself fails.
  EXPECT_EXIT(yl_xcalloc(huge_size, 3), testing::ExitedWithCode(2),
              "(^|\n)fatal: allocation size overflow\n$");
  // The copy needs one byte for the NUL, and SIZE_MAX + 1 wraps to 0. Without the check a tiny
  // block would be allocated for a huge copy.
  EXPECT_EXIT(yl_xstrndup("x", SIZE_MAX), testing::ExitedWithCode(2),
              "(^|\n)fatal: allocation size overflow\n$");
}

TEST(PlatformAllocation, SucceedsForZeroSizesAndCopiesExactly) {
  // malloc(0) is allowed to return null, which the wrapper must not take for exhausted memory. It
  // has to return a block that can be freed.
  void* one = yl_xmalloc(0);
  EXPECT_NE(one, nullptr);
  // With glibc, realloc to size 0 frees the block and returns null. The wrapper must give back a
  // live block instead, or the free() below would have nothing to release.
  one = yl_xrealloc(one, 0);
  EXPECT_NE(one, nullptr);
  free(one);

  auto* zeroed = static_cast<unsigned char*>(yl_xcalloc(0, 0));
  ASSERT_NE(zeroed, nullptr);
  free(zeroed);
  zeroed = static_cast<unsigned char*>(yl_xcalloc(64, 4));
  // 64 elements of 4 bytes make 256, and each of them must be zero.
  EXPECT_EQ(std::count(zeroed, zeroed + 256, 0), 256);
  free(zeroed);

  // A null text is copied as null and does not end the process, so callers can pass on optional
  // texts.
  EXPECT_EQ(yl_xstrdup(nullptr), nullptr);
  HeapText copy(yl_xstrdup("text"));
  EXPECT_STREQ(copy.text, "text");
  // The count rules and not the first NUL: five bytes are copied, the NUL in the middle included,
  // and a sixth is added to end the text.
  HeapText counted(yl_xstrndup("ab\0cd", 5));
  EXPECT_EQ(std::string(counted.text, 6), std::string("ab\0cd\0", 6));
  HeapText prefix(yl_xstrndup("abcdef", 3));
  EXPECT_STREQ(prefix.text, "abc");
  HeapText from_empty_view(yl_xstrndup(nullptr, 0));  // an empty string_view has no data pointer
  ASSERT_NE(from_empty_view.text, nullptr);
  EXPECT_STREQ(from_empty_view.text, "");
  // Null with a length above zero has nothing to copy from and gives null, unlike the empty view
  // above.
  EXPECT_EQ(yl_xstrndup(nullptr, 4), nullptr);
}

// ---------------------------------------------------------------------------------------------------
// ASCII name helpers

TEST(PlatformAscii, ComparesIgnoringOnlyAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    // Exactly -1, 0 or 1, since it is compared for equality. A bare difference of the bytes, such
    // as 0xA9 - 0x89 = 32, would fail.
    int order;
  };
  // Null sorts before every text, the empty one included, and equals only itself. A text that is
  // the beginning of another sorts before it.
  const Case cases[] = {
      {"Select", "SELECT", 0},
      {"abc", "ABD", -1},
      {"abc", "AB", 1},
      {"AB", "abc", -1},
      {"", "", 0},
      {"", "a", -1},
      {"a", "", 1},
      {"caf\xc3\xa9", "CAF\xc3\x89", 1},  // only a to z fold: 0xA9 > 0x89
      {"caf\xc3\xa9", "CAF\xc3\xa9", 0},
      {"\x80", "a", 1},  // bytes compare unsigned
      {"_", "a", 1},     // letters fold to upper case, so '_' (0x5F) sorts after 'a' (as 'A', 0x41)
      {"@", "A", -1},
      {"z", "Z", 0},
      {nullptr, nullptr, 0},
      {nullptr, "", -1},
      {"", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.a ? c.a : "<null>") << " vs " << (c.b ? c.b : "<null>"));
    EXPECT_EQ(yl_ascii_casecmp(c.a, c.b), c.order);
    // Ties the two functions together: they must call two texts equal in exactly the same cases.
    EXPECT_EQ(yl_ascii_iequal(c.a, c.b), c.order == 0);
  }
}

TEST(PlatformAscii, UpperCopiesFoldOnlyAsciiLetters) {
  EXPECT_EQ(yl_ascii_upper_dup(nullptr), nullptr);
  HeapText upper(yl_ascii_upper_dup("mixed Case_09 caf\xc3\xa9 {z}"));
  // The two bytes of the accented letter stay as they are, so UTF-8 text is not damaged. The brace
  // that directly follows 'z' in ASCII marks the upper end of the range that is folded.
  EXPECT_STREQ(upper.text, "MIXED CASE_09 CAF\xc3\xa9 {Z}");
  // An empty text gives an allocated empty copy; only a null argument gives null.
  HeapText empty(yl_ascii_upper_dup(""));
  EXPECT_STREQ(empty.text, "");
}

}  // namespace
