/* MUTEX, ATOMICINTEGER and CHANNEL values: the built-ins with their errors and counters, properties
 * and methods, sharing a record between runtimes, a CHANNEL message that cannot be rebuilt, waits
 * between threads, and thousands of pool tasks waiting at once. */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/support/native_tasks.h"
#include "host/sync_values.h"
#include "host/sync_values_internal.h"
#include "host/task_transfer.h"
#include "runtime/native_resource.h"
#include "support/entered_runtime.h"

using namespace qarvi::host;

namespace {

using fixture::Held;
using fixture::text_of;

// What one built-in or method call gave.
struct Answer {
  // The plain return value of the call. When it is false, `code` and `message` say why, and
  // `value` is whatever the call left there, starting from NULL.
  bool ok = false;
  // Filled for a failed call and emptied for a successful one by finish(), so a test can compare
  // it without looking at `ok` first. A failed member read leaves it empty as well, because
  // member() clears the buffer.
  std::string code;
  std::string message;
  std::string text; /* the result's text */
  // Borrowed from the fixture: kept_ holds the reference and drops it in TearDown. A test
  // therefore does not release it, and makes a yl_value_copy before passing it on in an argument
  // list.
  YLValue value = yl_value_null();
};

// Runs built-ins, methods and member reads in the context the base class entered and turns what
// they gave into an Answer. Results and arguments collect in kept_ and live until the test ends,
// so a test can go on using an earlier result without releasing anything. The price is one rule:
// whatever is put in an argument list must bring a reference of its own, because TearDown releases
// it once per entry.
class SyncValuesTest : public fixture::EnteredRuntime {
 protected:
  void TearDown() override {
    // The values were made in the base class's context, so they are released while it still
    // stands, before the base TearDown runs.
    for (YLValue& value : kept_) yl_value_release(&value);
    kept_.clear();
    fixture::EnteredRuntime::TearDown();
  }

  // Runs the built-in; the result is kept until the test ends.
  Answer call(const char* name, std::vector<YLValue> arguments = {}) {
    // The overload of finish() that takes the arguments moves them to kept_ once the call is over.
    // That is why tests write yl_value_copy(m) for a value that make() returned: passing `m`
    // itself would put one reference in kept_ twice and release it twice.
    return finish(
        [&](YLValue* result, char* code, char** message) {
          // The capacity of 16 passed for `code` is the size of the buffer declared in finish();
          // the two have to change together. The arguments are lent by pointer and stay owned by
          // the vector during the call.
          return qarvi_sync_builtin_invoke(context_, name, arguments.data(), arguments.size(), result, code,
                                           16, message);
        },
        arguments);
  }

  // The receiver is lent by address and not added to kept_, so unlike an argument it needs no
  // copy. It may also be a value of the wrong kind, such as integer(1), to test the receiver
  // check.
  Answer method(const YLValue& receiver, const char* name, std::vector<YLValue> arguments = {}) {
    return finish(
        [&](YLValue* result, char* code, char** message) {
          return qarvi_sync_invoke(context_, &receiver, name, arguments.data(), arguments.size(), result,
                                   code, 16, message);
        },
        arguments);
  }

  Answer member(const YLValue& value, const char* name) {
    // This goes through the finish() without arguments: the value is read in place and stays with
    // the caller, while the property's value is kept like any other result.
    return finish([&](YLValue* result, char* code, char** message) {
      // Replaces the filler text that finish() puts in the buffer. Without this a failed read
      // would show "junk" as its code, and the checks that expect an empty code for an unknown
      // property would fail.
      code[0] = '\0';  // member reads report no code
      return qarvi_sync_get_member(&value, name, result, message);
    });
  }

  // A new value of the kind, kept until the test ends.
  YLValue make(const char* constructor, std::vector<YLValue> arguments = {}) {
    Answer made = call(constructor, std::move(arguments));
    // An EXPECT and not an ASSERT, since gtest's fatal checks work only in functions returning
    // void. After a failure the test goes on with whatever value the constructor left.
    EXPECT_TRUE(made.ok) << constructor << ": " << made.message;
    return made.value;
  }

  // The entry `key` of a status map, as text.
  static std::string entry(const YLValue& map, const char* key) {
    // The lookup key is a temporary string and is released before the entry is read; `found`
    // points into the map, which kept_ holds. The kind name comes first in the answer, as in
    // "INTEGER 1", so that a check also notices a number that changed its kind.
    YLValue name = yl_value_string(key);
    const YLValue* found = yl_map_get(&map, &name);
    yl_value_release(&name);
    return found != nullptr ? std::string(yl_value_kind_name(found->kind)) + " " + text_of(*found)
                            : "missing";
  }

  static std::string keys(const YLValue& map) {
    std::string text;
    // Walks the entries by position and not by lookup, so the joined text shows their order too,
    // and a reordered map fails the comparison just as a missing key does.
    for (size_t i = 0; i < yl_map_count(&map); ++i)
      text += (i > 0 ? "," : "") + text_of(yl_map_entry_at(&map, i)->key);
    return text;
  }

  // Reads one total from SYNCSTATS called without an argument. Tests take a reading first and
  // compare later ones with it, so they do not depend on what earlier tests left in the totals.
  uint64_t counter(const char* key) {
    Answer stats = call("SYNCSTATS");
    YLValue name = yl_value_string(key);
    const YLValue* found = yl_map_get(&stats.value, &name);
    yl_value_release(&name);
    // A key that is not in the map gives UINT64_MAX. A test that expects its first reading plus
    // one then compares UINT64_MAX with 0, because the sum wraps, and fails instead of passing by
    // accident.
    return found != nullptr ? static_cast<uint64_t>(found->as.integer) : UINT64_MAX;
  }

 private:
  // Arguments are put in kept_ after the call, whether it succeeded or not, so they are alive
  // while it runs and are released in both cases.
  template <typename Run>
  Answer finish(Run&& run, std::vector<YLValue>& arguments) {
    Answer answer = finish(std::forward<Run>(run));
    for (YLValue& argument : arguments) kept_.push_back(argument);
    return answer;
  }

  // The common path of call(), method() and member(). It hands out a code buffer and a message
  // pointer, copies both into the Answer, frees the message and keeps the result value.
  template <typename Run>
  Answer finish(Run&& run) {
    Answer answer;
    // Filled beforehand so that a call that fails without writing a code is noticed: the test then
    // sees "junk" where it expects a code. On success the buffer is ignored, whatever it holds.
    char code[16] = "junk";
    char* message = nullptr;
    answer.ok = run(&answer.value, code, &message);
    answer.code = answer.ok ? "" : code;
    answer.message = message != nullptr ? message : "";
    // The message is a C allocation that passes to the caller, and it has just been copied into
    // the Answer. Freeing a null pointer is harmless, so a call without a message needs no branch.
    std::free(message);
    answer.text = text_of(answer.value);
    kept_.push_back(answer.value);
    return answer;
  }

  // One owned reference per element. The same value may appear several times, provided each entry
  // came with its own yl_value_copy.
  std::vector<YLValue> kept_;
};

YLValue integer(int64_t value) {
  return yl_value_integer(value);
}

// ---- MUTEX -------------------------------------------------------------------------------------------

TEST_F(SyncValuesTest, ARecursiveLockFailsAndLeavesTheMutexLocked) {
  const YLValue m = make("MUTEX");
  const uint64_t errors = counter("lock_errors");
  EXPECT_TRUE(call("LOCK", {yl_value_copy(m)}).ok);
  // The lower-case name reaches the same built-in, yet the message below says LOCK. Argument-count
  // errors differ in this: they repeat the name as the caller wrote it, for example "unlock()
  // expects 1 argument".
  const Answer again = call("lock", {yl_value_copy(m)});
  EXPECT_EQ(again.code, "QSC7003");
  const uint64_t id = qsync::shared_of(&m)->id;
  EXPECT_EQ(again.message, "recursive LOCK on mutex #" + std::to_string(id) + " would deadlock");
  EXPECT_EQ(counter("lock_errors"), errors + 1);
  EXPECT_EQ(member(m, "Locked").text, ".T.");
  // One UNLOCK is enough to free the mutex, so the refused second LOCK added no level to be
  // undone. The next UNLOCK finds it unlocked and is the second error counted, which gives `errors
  // + 2`.
  EXPECT_TRUE(call("UNLOCK", {yl_value_copy(m)}).ok);
  const Answer unlocked = call("UNLOCK", {yl_value_copy(m)});
  EXPECT_EQ(unlocked.code, "QSC7005");
  EXPECT_EQ(unlocked.message,
            "UNLOCK cannot release mutex #" + std::to_string(id) + " because it is not locked");
  EXPECT_EQ(counter("lock_errors"), errors + 2);
}

TEST_F(SyncValuesTest, AMutexHeldByAnotherOwnerTimesOutAndRefusesItsUnlock) {
  const YLValue m = make("MUTEX");
  QarviSyncShared* shared = qsync::shared_of(&m);
  const uint64_t timeouts = counter("mutex_timeouts");
  // Another thread, so another owner key, holds the mutex until the test lets it go.
  std::atomic<uint64_t> other_key{0};
  // Tells the holder to unlock. Until join(), the test uses EXPECT and no ASSERT: a fatal check
  // would return while the thread is still joinable, and the std::thread destructor would then
  // terminate the process.
  std::atomic<bool> release{false};
  std::thread holder([&] {
    // A Report over null buffers, for callers that want no code or message and look at the
    // returned bool alone.
    qsync::Report report(nullptr, 0, nullptr);
    EXPECT_TRUE(qsync::mutex_lock(shared, -1, report));
    // Stored after the lock is taken, so a nonzero key tells the test thread that the mutex is
    // already held. Stored earlier, it would let the LOCK below sometimes win the race. Zero can
    // stand for "not yet" because a thread's key has bit 63 set.
    other_key = qsync::caller_owner_key();
    while (!release) std::this_thread::yield();
    EXPECT_TRUE(qsync::mutex_unlock(shared, report));
  });
  while (other_key == 0) std::this_thread::yield();
  // A time-out of 0 gives up at once when the mutex is held, so the test needs no real waiting. It
  // still counts as a time-out, both in the total and in this mutex's own status.
  const Answer timed_out = call("LOCK", {yl_value_copy(m), integer(0)});
  EXPECT_EQ(timed_out.code, "QSC7004");
  EXPECT_EQ(timed_out.message, "LOCK wait timed out for mutex #" + std::to_string(shared->id));
  EXPECT_EQ(counter("mutex_timeouts"), timeouts + 1);
  EXPECT_EQ(entry(call("MUTEXSTATUS", {yl_value_copy(m)}).value, "timeouts"), "INTEGER 1");
  // Called without an argument, TryLock does not wait and answers .F. where LOCK reports QSC7004,
  // but the mutex counts it as a time-out all the same: its status goes from 1 to 2.
  EXPECT_EQ(method(m, "TryLock").text, ".F.");
  EXPECT_EQ(entry(call("MUTEXSTATUS", {yl_value_copy(m)}).value, "timeouts"), "INTEGER 2");
  const Answer refused = call("UNLOCK", {yl_value_copy(m)});
  EXPECT_EQ(refused.code, "QSC7005");
  EXPECT_EQ(refused.message, "UNLOCK cannot release mutex #" + std::to_string(shared->id) +
                                 " owned by execution " + std::to_string(other_key.load()));
  EXPECT_EQ(member(m, "Locked").text, ".T.");
  // A thread's key has bit 63 set: a negative property, a NUMBER in the status map.
  EXPECT_EQ(member(m, "OwnerExecutionId").text, std::to_string(static_cast<int64_t>(other_key.load())));
  EXPECT_LT(member(m, "OwnerThreadId").value.as.integer, 0);
  EXPECT_EQ(entry(call("MUTEXSTATUS", {yl_value_copy(m)}).value, "owner_execution_id").rfind("NUMBER", 0),
            0u);
  // Once the holder has unlocked and ended, the mutex is free, so the TryLock with 5 milliseconds
  // succeeds. This thread is then the owner, which makes the following TryLock a recursive one.
  release = true;
  holder.join();
  EXPECT_EQ(method(m, "TryLock", {integer(5)}).text, ".T.");
  EXPECT_EQ(method(m, "TryLock").code, "QSC7003");  // a recursive try is no time-out
  EXPECT_TRUE(method(m, "Unlock").ok);
}

TEST_F(SyncValuesTest, ALockedMutexDroppedLastIsCountedAbandoned) {
  // Both readings are taken before the mutex exists, so the live count can be followed up by one
  // and back down to `live`.
  const uint64_t live = counter("live_mutexes");
  const uint64_t abandoned = counter("abandoned_mutexes");
  Answer made = call("MUTEX");
  EXPECT_TRUE(call("LOCK", {yl_value_copy(made.value)}).ok);
  EXPECT_EQ(counter("live_mutexes"), live + 1);
  // Closing the value drops its reference, the record's last.
  YLValue locked = made.value;
  // Releasing one reference would not do here: kept_ holds both the result and the copy passed to
  // LOCK, and they refer to the same resource. An explicit close ends the resource before
  // TearDown, while the counters can still be read.
  EXPECT_EQ(yl_native_resource_close(context_, &locked), YL_RUNTIME_OK);
  EXPECT_EQ(counter("abandoned_mutexes"), abandoned + 1);
  EXPECT_EQ(counter("live_mutexes"), live);
}

TEST_F(SyncValuesTest, StatusMapsAndCountersHaveTheirKeysInOrder) {
  const YLValue m = make("MUTEX");
  const YLValue a = make("ATOMICINTEGER", {integer(3)});
  const YLValue c = make("CHANNEL", {integer(2)});
  EXPECT_EQ(keys(call("MUTEXSTATUS", {yl_value_copy(m)}).value),
            "id,locked,owner_execution_id,waiters,acquisitions,contentions,timeouts");
  // Given a value, SYNCSTATS answers with that value's own status map; without one it answers with
  // the totals checked further down.
  EXPECT_EQ(keys(call("SYNCSTATS", {yl_value_copy(a)}).value), "id,value,operations");
  // The Status method accepts surplus arguments and gives the same map, unlike Increment, which
  // refuses even one.
  EXPECT_EQ(keys(method(a, "Status", {integer(1), integer(2)}).value), "id,value,operations");
  EXPECT_EQ(
      keys(call("CHANNELSTATUS", {yl_value_copy(c)}).value),
      "id,capacity,count,closed,send_waiters,receive_waiters,sends,receives,send_timeouts,receive_timeouts");
  EXPECT_EQ(keys(call("SYNCSTATS").value),
            "live_mutexes,live_atomic_integers,live_channels,abandoned_mutexes,lock_errors,mutex_timeouts,"
            "channel_timeouts");
  const Answer wrong = call("SYNCSTATS", {integer(1)});
  EXPECT_EQ(wrong.code, "QSC7000");
  EXPECT_EQ(wrong.message, "SYNCSTATS() expects a MUTEX, ATOMICINTEGER, or CHANNEL value");
  EXPECT_EQ(std::string(qarvi_sync_value_type_name(&m)) + qarvi_sync_value_type_name(&a) +
                qarvi_sync_value_type_name(&c),
            "MUTEXATOMICINTEGERCHANNEL");
}

// ---- ATOMICINTEGER -----------------------------------------------------------------------------------

TEST_F(SyncValuesTest, AtomicArithmeticIsCheckedAndCounted) {
  const YLValue a = make("ATOMICINTEGER", {integer(3)});
  // ATOMICSET and Exchange answer the value they replaced, here 3, while ATOMICINC, ATOMICDEC and
  // ATOMICADD answer the new one. The value runs 3, 5, 9, 10, 9, -1 and then INT64_MAX; the
  // exchange that expects 4 finds 5 and stores nothing.
  EXPECT_EQ(call("ATOMICSET", {yl_value_copy(a), integer(5)}).text, "3");
  EXPECT_EQ(call("ATOMICCOMPAREEXCHANGE", {yl_value_copy(a), integer(4), integer(9)}).text, ".F.");
  EXPECT_EQ(member(a, "Operations").text, "2");
  EXPECT_EQ(call("ATOMICCOMPAREEXCHANGE", {yl_value_copy(a), integer(5), integer(9)}).text, ".T.");
  EXPECT_EQ(call("ATOMICINC", {yl_value_copy(a)}).text, "10");
  EXPECT_EQ(call("ATOMICDEC", {yl_value_copy(a)}).text, "9");
  EXPECT_EQ(call("ATOMICADD", {yl_value_copy(a), integer(-10)}).text, "-1");
  EXPECT_EQ(method(a, "Exchange", {integer(INT64_MAX)}).text, "-1");
  // Read just before the overflows. INT64_MAX + 1 does not wrap: ATOMICADD and Increment both
  // fail, and neither the value nor this count may have moved afterwards.
  const std::string operations = member(a, "Operations").text;
  const Answer overflow = call("ATOMICADD", {yl_value_copy(a), integer(1)});
  EXPECT_EQ(overflow.code, "QSC7015");
  EXPECT_EQ(overflow.message, "ATOMICINTEGER arithmetic overflow");
  EXPECT_EQ(method(a, "Increment").code, "QSC7015");
  EXPECT_EQ(member(a, "Value").text, std::to_string(INT64_MAX));
  EXPECT_EQ(member(a, "Operations").text, operations);  // reading members counts nothing
  EXPECT_EQ(call("ATOMICGET", {yl_value_copy(a)}).text, std::to_string(INT64_MAX));
  EXPECT_EQ(call("ATOMICINTEGER").text.rfind("<native-resource:qarvi.atomic_integer>", 0), 0u);
}

// ---- CHANNEL -----------------------------------------------------------------------------------------

TEST_F(SyncValuesTest, AClosedChannelDeliversWhatIsQueuedThenNull) {
  const YLValue c = make("CHANNEL", {integer(4)});
  EXPECT_TRUE(call("CHANNELSEND", {yl_value_copy(c), yl_value_string("first")}).ok);
  YLValue second = yl_value_array();
  yl_array_append(&second, integer(2));
  // Passed without a copy, since `second` has no other owner: its single reference goes to kept_
  // with the arguments.
  EXPECT_TRUE(method(c, "Send", {second}).ok);
  EXPECT_EQ(call("CHANNELCOUNT", {yl_value_copy(c)}).text, "2");
  EXPECT_EQ(call("CHANNELCLOSE", {yl_value_copy(c)}).text, ".T.");
  EXPECT_EQ(method(c, "Close").text, ".F.");
  const Answer refused = call("CHANNELSEND", {yl_value_copy(c), integer(3)});
  EXPECT_EQ(refused.code, "QSC7012");
  EXPECT_EQ(refused.message,
            "CHANNELSEND() cannot send to closed channel #" + std::to_string(qsync::shared_of(&c)->id));
  // On a closed channel TrySend fails with an error. Its .F. answer is for a channel that is
  // merely full, so a caller can tell the two apart.
  EXPECT_EQ(method(c, "TrySend", {integer(3)}).code, "QSC7012");
  EXPECT_EQ(call("CHANNELRECEIVE", {yl_value_copy(c)}).text, "first");
  EXPECT_EQ(method(c, "Receive").text, "[2]");
  const Answer after = call("CHANNELRECEIVE", {yl_value_copy(c)});
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(after.value.kind, YL_VALUE_NULL);
  // TryReceive answers a map because the value alone would be ambiguous: a NULL could be a queued
  // message or the lack of one. `Received` decides which.
  EXPECT_EQ(method(c, "TryReceive").text, "{\"Received\": .F., \"Value\": NULL}");
  EXPECT_EQ(call("CHANNELCLOSED", {yl_value_copy(c)}).text, ".T.");
  // The two texts are joined, so "22" means 2 sent and 2 received. The refused sends and the NULL
  // answers after the queue ran dry are not counted.
  EXPECT_EQ(member(c, "Sent").text + member(c, "Received").text, "22");
}

TEST_F(SyncValuesTest, AFullChannelTimesOutOrAnswersFalse) {
  const YLValue c = make("CHANNEL", {integer(1)});
  const uint64_t timeouts = counter("channel_timeouts");
  EXPECT_EQ(method(c, "TrySend", {integer(1)}).text, ".T.");
  // A refused TrySend is no time-out: the channel ends with one send time-out, from the
  // CHANNELSEND below, and the total rises by two, for that one and the Receive. TryLock on a held
  // MUTEX differs, since it does count.
  EXPECT_EQ(method(c, "TrySend", {integer(2)}).text, ".F.");
  const Answer timed_out = call("CHANNELSEND", {yl_value_copy(c), integer(2), integer(0)});
  EXPECT_EQ(timed_out.code, "QSC7013");
  EXPECT_EQ(timed_out.message, "CHANNELSEND() timed out waiting for space in channel #" +
                                   std::to_string(qsync::shared_of(&c)->id));
  EXPECT_EQ(method(c, "TryReceive").text, "{\"Received\": .T., \"Value\": 1}");
  // Receive is called as a method here, yet its time-out message names the built-in
  // CHANNELRECEIVE(). The TryReceive above has emptied the channel, so the time-out of 0 runs out
  // at once.
  const Answer empty = method(c, "Receive", {integer(0)});
  EXPECT_EQ(empty.code, "QSC7014");
  EXPECT_EQ(empty.message, "CHANNELRECEIVE() timed out waiting for data in channel #" +
                               std::to_string(qsync::shared_of(&c)->id));
  EXPECT_EQ(counter("channel_timeouts"), timeouts + 2);
  const YLValue status = call("CHANNELSTATUS", {yl_value_copy(c)}).value;
  EXPECT_EQ(entry(status, "send_timeouts") + " " + entry(status, "receive_timeouts"), "INTEGER 1 INTEGER 1");
  // The largest capacity allowed; 65537 is refused with QSC7010 in the argument checks below.
  EXPECT_EQ(call("CHANNEL", {integer(65536)}).ok, true);
}

TEST_F(SyncValuesTest, MessagesThatCannotCrossAreRefused) {
  const YLValue c = make("CHANNEL", {integer(2)});
  const Answer mutex = call("CHANNELSEND", {yl_value_copy(c), yl_value_copy(make("MUTEX"))});
  EXPECT_EQ(mutex.code, "QSC7011");
  EXPECT_EQ(mutex.message, "native resource 'qarvi.mutex' cannot be sent through a CHANNEL");
  YLValue cyclic = yl_value_array();
  // The array now holds a reference to itself besides the one in `cyclic`. Releasing the outer
  // reference alone would leave it alive, so the self-reference has to be removed before the test
  // ends.
  yl_array_append(&cyclic, yl_value_copy(cyclic));
  const Answer cycle = method(c, "TrySend", {cyclic});
  EXPECT_EQ(cycle.code, "QSC7011");
  EXPECT_EQ(cycle.message, "cyclic ARRAY, MAP, or OBJECT values cannot cross an async task boundary");
  yl_array_remove(&cyclic, 0, nullptr);  // the test's references go, the cycle too
  // Neither refused message took up a place in the queue.
  EXPECT_EQ(call("CHANNELCOUNT", {yl_value_copy(c)}).text, "0");
}

// A receive whose rebuild fails (here: in a context that is not the current one) keeps the message
// queued in its place instead of losing it.
TEST_F(SyncValuesTest, AMessageThatCannotBeRebuiltStaysQueued) {
  const YLValue c = make("CHANNEL", {integer(2)});
  EXPECT_TRUE(call("CHANNELSEND", {yl_value_copy(c), integer(1)}).ok);
  EXPECT_TRUE(call("CHANNELSEND", {yl_value_copy(c), integer(2)}).ok);
  // A second context of the same runtime that is not entered, so `context_` stays the current one
  // and a rebuild in `other` is refused.
  YLExecutionContext* other = yl_execution_context_create(runtime_, nullptr);
  YLValue result = yl_value_null();
  char code[16] = "";
  char* message = nullptr;
  // This call bypasses the fixture's helpers, as they use `context_`. The argument copy and the
  // message are therefore released by hand.
  const YLValue argument = yl_value_copy(c);
  EXPECT_FALSE(
      qarvi_sync_builtin_invoke(other, "CHANNELRECEIVE", &argument, 1, &result, code, sizeof code, &message));
  EXPECT_STREQ(code, "QSC7011");
  EXPECT_STREQ(message,
               "transferred values are rebuilt only in the calling thread's current execution context");
  std::free(message);
  YLValue held = argument;
  yl_value_release(&held);
  yl_execution_context_destroy(other);
  // Both messages are still there and arrive as 1 and then 2, so the failed receive did not move
  // the first one to the back. `Received` ends at 2, which shows that the failed attempt was not
  // counted.
  EXPECT_EQ(call("CHANNELCOUNT", {yl_value_copy(c)}).text, "2");
  EXPECT_EQ(call("CHANNELRECEIVE", {yl_value_copy(c)}).text, "1");
  EXPECT_EQ(call("CHANNELRECEIVE", {yl_value_copy(c)}).text, "2");
  EXPECT_EQ(member(c, "Received").text, "2");
}

// ---- Argument and receiver checks ----------------------------------------------------------------------

TEST_F(SyncValuesTest, WrongUseGivesItsCodeAndMessage) {
  const YLValue m = make("MUTEX");
  const YLValue c = make("CHANNEL", {integer(1)});
  // The expected message is added to a code mismatch, as it is what tells the many one-line cases
  // apart in the output.
  const auto expect = [&](const Answer& answer, const char* code, const char* message) {
    EXPECT_EQ(answer.code, code) << message;
    EXPECT_EQ(answer.message, message);
  };
  // Count errors give a range when there are optional arguments and a single number otherwise,
  // with "argument" in the singular for one. Messages from MUTEX and CHANNEL methods carry the
  // type name, as in "MUTEX.Lock()"; those from ATOMICINTEGER methods do not.
  expect(call("LOCK"), "QSC7000", "LOCK() expects between 1 and 2 arguments, received 0");
  expect(call("unlock", {yl_value_copy(m), integer(1)}), "QSC7000",
         "unlock() expects 1 argument, received 2");
  expect(call("MUTEX", {integer(1)}), "QSC7000", "MUTEX() expects 0 arguments, received 1");
  expect(call("ATOMICGET", {yl_value_copy(m)}), "QSC7000", "ATOMICGET() expects a ATOMICINTEGER value");
  expect(call("LOCK", {yl_value_copy(m), yl_value_string("5")}), "QSC7000",
         "LOCK() timeout must be an INTEGER");
  expect(call("LOCK", {yl_value_copy(m), integer(-1)}), "QSC7000",
         "LOCK() timeout must be zero or a positive number of milliseconds");
  expect(call("ATOMICINTEGER", {yl_value_number(1)}), "QSC7000",
         "ATOMICINTEGER() initial value must be an INTEGER");
  expect(call("ATOMICSET", {yl_value_copy(make("ATOMICINTEGER")), yl_value_null()}), "QSC7000",
         "ATOMICSET() value must be an INTEGER");
  expect(call("ATOMICCOMPAREEXCHANGE", {yl_value_copy(make("ATOMICINTEGER")), integer(1), yl_value_null()}),
         "QSC7000", "ATOMICCOMPAREEXCHANGE() desired value must be an INTEGER");
  expect(call("CHANNEL", {yl_value_string("2")}), "QSC7000", "CHANNEL() capacity must be an INTEGER");
  expect(call("CHANNEL", {integer(0)}), "QSC7010", "CHANNEL() capacity must be between 1 and 65536");
  expect(call("CHANNEL", {integer(65537)}), "QSC7010", "CHANNEL() capacity must be between 1 and 65536");
  expect(call("NOTSYNC"), "QSC7000", "unknown synchronization function");
  expect(method(m, "Lock", {integer(1), integer(2)}), "QSC7000",
         "MUTEX.Lock() expects between 0 and 1 arguments, received 2");
  expect(method(make("ATOMICINTEGER"), "increment", {integer(1)}), "QSC7000",
         "increment() expects 0 arguments, received 1");
  expect(method(make("ATOMICINTEGER"), "Add", {yl_value_string("x")}), "QSC7000",
         "Add() value must be an INTEGER");
  expect(method(c, "Peek"), "QSC7000", "CHANNEL has no method named 'Peek'");
  expect(method(c, "TryReceive", {integer(1)}), "QSC7000",
         "CHANNEL.TryReceive() expects 0 arguments, received 1");
  expect(method(integer(1), "Lock"), "QSC7000",
         "synchronization method invocation requires a valid receiver");
  expect(member(m, "Count"), "", "MUTEX has no such property");
  expect(member(integer(1), "Count"), "", "synchronization member access requires a synchronization value");
  // Three texts joined: capacity "1", IsClosed ".F." and WaiterCount "0" give "1.F.0". The
  // lower-case "capacity" shows that property names are matched without regard to case.
  EXPECT_EQ(member(c, "capacity").text + member(c, "IsClosed").text + member(m, "WaiterCount").text, "1.F.0");
  EXPECT_TRUE(qarvi_sync_is_builtin("ChannelStatus"));
  EXPECT_FALSE(qarvi_sync_is_builtin("THREADID"));
  // The version the library reports is accepted, and the next higher number is refused.
  EXPECT_TRUE(qarvi_sync_abi_is_compatible(0x10000));
  EXPECT_FALSE(qarvi_sync_abi_is_compatible(0x10001));
  EXPECT_EQ(qarvi_sync_abi_version(), 0x10000u);
}

// Every INTEGER argument of a built-in or method names its role when it is given something else, and the
// refused call changes nothing. Arguments are written as words: M, A and C a new MUTEX, ATOMICINTEGER
// and CHANNEL, s a STRING, n NULL, f a NUMBER, anything else an INTEGER.
TEST_F(SyncValuesTest, AnArgumentThatIsNoIntegerIsNamedByItsRole) {
  enum class Receiver { kNone, kMutex, kAtomic, kChannel };
  struct Case {
    Receiver receiver; /* kNone: a built-in; otherwise a method of that kind */
    const char* name;
    const char* arguments;
    const char* message;
  };
  constexpr Receiver R = Receiver::kNone;
  // For the expected operand of a compare-exchange, the built-in says "value" and the method
  // "expected value". When two arguments are wrong, as in "A s s", the first one is named. Names
  // are written in different cases on purpose, because the message must repeat the caller's
  // spelling.
  const Case cases[] = {
      {R, "ATOMICINTEGER", "f", "ATOMICINTEGER() initial value must be an INTEGER"},
      {R, "ATOMICSET", "A n", "ATOMICSET() value must be an INTEGER"},
      {R, "ATOMICADD", "A s", "ATOMICADD() value must be an INTEGER"},
      {R, "ATOMICCOMPAREEXCHANGE", "A f 9", "ATOMICCOMPAREEXCHANGE() value must be an INTEGER"},
      {R, "AtomicCompareExchange", "A s s", "AtomicCompareExchange() value must be an INTEGER"},
      {R, "ATOMICCOMPAREEXCHANGE", "A 4 s", "ATOMICCOMPAREEXCHANGE() desired value must be an INTEGER"},
      {R, "CHANNEL", "s", "CHANNEL() capacity must be an INTEGER"},
      {R, "LOCK", "M f", "LOCK() timeout must be an INTEGER"},
      {R, "LOCK", "M -1", "LOCK() timeout must be zero or a positive number of milliseconds"},
      {R, "CHANNELSEND", "C 1 s", "CHANNELSEND() timeout must be an INTEGER"},
      {R, "CHANNELRECEIVE", "C n", "CHANNELRECEIVE() timeout must be an INTEGER"},
      {R, "CHANNELRECEIVE", "C -5",
       "CHANNELRECEIVE() timeout must be zero or a positive number of milliseconds"},
      {Receiver::kAtomic, "Set", "s", "Set() value must be an INTEGER"},
      {Receiver::kAtomic, "exchange", "f", "exchange() value must be an INTEGER"},
      {Receiver::kAtomic, "Add", "n", "Add() value must be an INTEGER"},
      {Receiver::kAtomic, "CompareExchange", "s 1", "CompareExchange() expected value must be an INTEGER"},
      {Receiver::kAtomic, "compareexchange", "1 f", "compareexchange() desired value must be an INTEGER"},
      {Receiver::kMutex, "Lock", "s", "MUTEX.Lock() timeout must be an INTEGER"},
      {Receiver::kMutex, "TryLock", "f", "MUTEX.TryLock() timeout must be an INTEGER"},
      {Receiver::kMutex, "trylock", "-1",
       "MUTEX.TryLock() timeout must be zero or a positive number of milliseconds"},
      {Receiver::kChannel, "Send", "1 n", "CHANNEL.Send() timeout must be an INTEGER"},
      {Receiver::kChannel, "Receive", "s", "CHANNEL.Receive() timeout must be an INTEGER"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.name) + "(" + test.arguments + ")");
    std::vector<YLValue> arguments;
    // Holds no reference of its own, since make() keeps the value. It stays NULL in rows that have
    // nothing to work on, such as a constructor given a wrong argument, and status() then answers
    // an empty text.
    YLValue touched = yl_value_null(); /* the value the call works on, which must stay as it was */
    std::istringstream words(test.arguments);
    for (std::string word; words >> word;) {
      const char* constructor = word == "M"   ? "MUTEX"
                                : word == "A" ? "ATOMICINTEGER"
                                : word == "C" ? "CHANNEL"
                                              : nullptr;
      if (constructor != nullptr) {
        // CHANNEL has to be given a capacity, while the other two constructors can be called
        // without arguments.
        touched = word == "C" ? make(constructor, {integer(1)}) : make(constructor);
        arguments.push_back(yl_value_copy(touched));
      } else {
        // Any word that is not s, n or f must be a number: std::stoll throws on other text, so a
        // mistyped row fails instead of testing something else.
        arguments.push_back(word == "s"   ? yl_value_string("x")
                            : word == "n" ? yl_value_null()
                            : word == "f" ? yl_value_number(1.5)
                                          : integer(std::stoll(word)));
      }
    }
    if (test.receiver != Receiver::kNone)
      touched = test.receiver == Receiver::kMutex    ? make("MUTEX")
                : test.receiver == Receiver::kAtomic ? make("ATOMICINTEGER")
                                                     : make("CHANNEL", {integer(1)});
    // The value's whole status as one text, taken before and after the call. It includes counters
    // such as operations, sends and timeouts, so a refused call that left any trace there would be
    // noticed. Asking for the status must not change it.
    const auto status = [&] {
      return touched.kind == YL_VALUE_NULL ? std::string() : call("SYNCSTATS", {yl_value_copy(touched)}).text;
    };
    const std::string before = status();
    const Answer answer = test.receiver == Receiver::kNone ? call(test.name, std::move(arguments))
                                                           : method(touched, test.name, std::move(arguments));
    // QSC7000 is the code for each row, negative time-outs included; what differs is the message.
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, "QSC7000");
    EXPECT_EQ(answer.message, test.message);
    EXPECT_EQ(status(), before);
  }
}

// Nothing to clean up: the payload is a static variable of the test.
void foreign_finalizer(void*, void*) {}

// A resource of another module with a synchronisation type name is no synchronisation value: its payload
// is never read as a record.
TEST_F(SyncValuesTest, ForeignResourcesWithOurTypeNamesAreRefused) {
  // Static because the resource outlives the test body: the copy passed to LOCK stays in kept_
  // until TearDown, after the body's local variables are gone.
  static int payload = 0;
  YLNativeResourceDescriptor descriptor{
      sizeof descriptor, 0, "qarvi.mutex", &payload, foreign_finalizer, nullptr, 0, 0};
  Held foreign(yl_native_resource_create(context_, &descriptor, nullptr));
  // The type name equals that of a real MUTEX, so this fails if values were told apart by name
  // alone. LOCK and the capture must refuse the resource in the same way.
  EXPECT_FALSE(qarvi_sync_value_is(foreign.ptr()));
  const Answer refused = call("LOCK", {yl_value_copy(foreign.get())});
  EXPECT_EQ(refused.code, "QSC7000");
  EXPECT_EQ(refused.message, "LOCK() expects a MUTEX value");
  char* message = nullptr;
  EXPECT_EQ(qarvi_sync_shared_capture(foreign.ptr(), &message), nullptr);
  EXPECT_STREQ(message, "expected a shareable synchronization resource");
  std::free(message);
}

// ---- Sharing between runtimes --------------------------------------------------------------------------

TEST_F(SyncValuesTest, ATransferredValueSharesTheRecordAcrossRuntimes) {
  const YLValue m = make("MUTEX");
  QarviSyncShared* original = qsync::shared_of(&m);
  char* message = nullptr;
  // The capture takes its own reference to the shared record and belongs to no runtime, which is
  // why the tree can be freed after the second runtime has been destroyed.
  QarviTaskTransfer* tree = transfer_capture_value(&m, true, &message);
  ASSERT_NE(tree, nullptr) << message;
  YLRuntime* other = yl_runtime_create(nullptr, nullptr);
  YLExecutionContext* other_context = yl_execution_context_create(other, nullptr);
  ASSERT_EQ(yl_execution_context_enter(other_context), YL_RUNTIME_OK);
  YLValue copy = transfer_materialize(other_context, tree, &message);
  ASSERT_TRUE(qarvi_mutex_value_is(&copy)) << message;
  // The same address, not an equal copy: the new value in the other runtime is a second handle on
  // one record.
  EXPECT_EQ(qsync::shared_of(&copy), original);
  YLValue result = yl_value_null();
  char code[16] = "";
  EXPECT_TRUE(
      qarvi_sync_builtin_invoke(other_context, "LOCK", &copy, 1, &result, code, sizeof code, &message));
  // Values of a runtime have to go before it does, so the order is value, context, runtime. The OK
  // expected from the destroy confirms that nothing was left behind.
  yl_value_release(&copy);
  yl_execution_context_destroy(other_context);
  EXPECT_EQ(yl_runtime_destroy(other), YL_RUNTIME_OK);
  // The lock taken in the other runtime holds the record the test's value shows; only the transfer
  // keeps a reference to it besides the test's value.
  EXPECT_EQ(member(m, "Locked").text, ".T.");
  transfer_free(tree);
  EXPECT_TRUE(call("UNLOCK", {yl_value_copy(m)}).ok);  // same thread outside tasks: same owner
  char* again = nullptr;
  // A null record gives a NULL value and a message instead of being dereferenced.
  EXPECT_EQ(qarvi_sync_shared_materialize(context_, nullptr, &again).kind, YL_VALUE_NULL);
  EXPECT_STREQ(again, "cannot materialize an empty synchronization resource");
  std::free(again);
}

// ---- Waits between threads -------------------------------------------------------------------------

// Several threads take one MUTEX in turns and count under it, each in a runtime of its own over the
// shared record; a LOCK without time-out waits until the holder unlocks.
TEST(SyncValuesThreadTest, ThreadsTakeTheMutexInTurns) {
  YLRuntime* runtime = yl_runtime_create(nullptr, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  char code[16] = "";
  char* message = nullptr;
  YLValue m = yl_value_null();
  ASSERT_TRUE(qarvi_sync_builtin_invoke(context, "MUTEX", nullptr, 0, &m, code, sizeof code, &message));
  // A counted reference to the record, independent of `m`. The threads build their own values from
  // it and do not touch `m`, which belongs to this thread's runtime; it is released after they
  // have been joined.
  QarviSyncShared* shared = qarvi_sync_shared_capture(&m, &message);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  int64_t counted = 0;  // guarded by the MUTEX alone
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      YLRuntime* own = yl_runtime_create(nullptr, nullptr);
      YLExecutionContext* own_context = yl_execution_context_create(own, nullptr);
      ASSERT_EQ(yl_execution_context_enter(own_context), YL_RUNTIME_OK);
      char* reason = nullptr;
      // The value is this thread's own, made in its own runtime, but locks the record all the
      // threads share.
      YLValue mine = qarvi_sync_shared_materialize(own_context, shared, &reason);
      for (int i = 0; i < kRounds; ++i) {
        YLValue done = yl_value_null();
        char own_code[16] = "";
        ASSERT_TRUE(qarvi_sync_invoke(own_context, &mine, "Lock", nullptr, 0, &done, own_code, 16, &reason));
        // A plain increment with no atomic: if two threads were ever inside the lock together,
        // updates could be lost and the total would fall short of 8 * 2000 = 16000.
        counted += 1;
        ASSERT_TRUE(
            qarvi_sync_invoke(own_context, &mine, "Unlock", nullptr, 0, &done, own_code, 16, &reason));
      }
      yl_value_release(&mine);
      yl_execution_context_destroy(own_context);
      EXPECT_EQ(yl_runtime_destroy(own), YL_RUNTIME_OK);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counted, kThreads * kRounds);
  YLValue status = yl_value_null();
  ASSERT_TRUE(qarvi_sync_builtin_invoke(context, "MUTEXSTATUS", &m, 1, &status, code, sizeof code, &message));
  YLValue key = yl_value_string("acquisitions");
  // The main thread takes no lock itself, so the mutex must show 16000 acquisitions, one for each
  // round.
  EXPECT_EQ(yl_map_get(&status, &key)->as.integer, kThreads * kRounds);
  yl_value_release(&key);
  yl_value_release(&status);
  qarvi_sync_shared_release(shared);
  yl_value_release(&m);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

// Receivers block until a sender fills the channel; closing it wakes the ones still waiting, which then
// see NULL. Senders of a full channel block until a receiver takes a message.
TEST(SyncValuesThreadTest, BlockedSendersAndReceiversWakeInOrder) {
  qsync::Report report(nullptr, 0, nullptr);
  YLRuntime* runtime = yl_runtime_create(nullptr, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  // Room for 2 messages against 5000 sent: the sender soon fills the queue and from then on
  // depends on the receiver to make room, so both sides get to block.
  YLValue channel = qsync::new_value(context, QARVI_SYNC_CHANNEL, 2, 0, report);
  QarviSyncShared* shared = qarvi_sync_shared_capture(&channel, nullptr);
  constexpr int kMessages = 5000;
  std::atomic<int> receivers_done{0};
  std::thread sender([&] {
    YLRuntime* own = yl_runtime_create(nullptr, nullptr);
    YLExecutionContext* own_context = yl_execution_context_create(own, nullptr);
    ASSERT_EQ(yl_execution_context_enter(own_context), YL_RUNTIME_OK);
    qsync::Report sending(nullptr, 0, nullptr);
    for (int i = 0; i < kMessages; ++i) {
      YLValue value = yl_value_integer(i);
      bool queued = false;
      ASSERT_TRUE(
          qsync::channel_send(shared, &value, -1, qsync::Wait::kBlock, "CHANNELSEND", &queued, sending));
    }
    yl_execution_context_destroy(own_context);
    EXPECT_EQ(yl_runtime_destroy(own), YL_RUNTIME_OK);
  });
  // One receiver here, which checks the order; a second one waits for nothing and is released by the
  // close.
  std::thread idle([&] {
    while (qsync::channel_view(shared).receives < kMessages) std::this_thread::yield();
    // Reached once all 5000 messages have been received. Had this thread asked earlier, it could
    // have taken one, and the order check in the main thread would have failed.
    YLRuntime* own = yl_runtime_create(nullptr, nullptr);
    YLExecutionContext* own_context = yl_execution_context_create(own, nullptr);
    ASSERT_EQ(yl_execution_context_enter(own_context), YL_RUNTIME_OK);
    qsync::Report receiving(nullptr, 0, nullptr);
    YLValue value = yl_value_null();
    // Starts as true so that the check below proves that the call wrote false. The receive itself
    // still succeeds: a closed, empty channel is an answer and not an error.
    bool received = true;
    EXPECT_TRUE(
        qsync::channel_receive(own_context, shared, -1, qsync::Wait::kBlock, &value, &received, receiving));
    EXPECT_FALSE(received);
    receivers_done += 1;
    yl_execution_context_destroy(own_context);
    EXPECT_EQ(yl_runtime_destroy(own), YL_RUNTIME_OK);
  });
  for (int i = 0; i < kMessages; ++i) {
    YLValue value = yl_value_null();
    bool received = false;
    ASSERT_TRUE(qsync::channel_receive(context, shared, -1, qsync::Wait::kBlock, &value, &received, report));
    // With one sender and one active receiver the messages must come out in sending order, so the
    // value equals the loop index.
    ASSERT_EQ(value.as.integer, i);
  }
  sender.join();
  while (qsync::channel_view(shared).receive_waiters == 0) std::this_thread::yield();
  // Closed only after the second receiver is seen waiting. The close then has to wake a blocked
  // thread; an earlier one would let it find the channel closed without having waited.
  EXPECT_TRUE(qsync::channel_close(shared));
  idle.join();
  EXPECT_EQ(receivers_done.load(), 1);
  qarvi_sync_shared_release(shared);
  yl_value_release(&channel);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

// ---- Thousands of waiting tasks ----------------------------------------------------------------------

// TSan keeps fewer threads alive than the system does.
#if defined(__SANITIZE_THREAD__)
constexpr int kWaitingTasks = 1500;
#else
// Also used as the capacity of a CHANNEL below, so it has to stay between 1 and 65536.
constexpr int kWaitingTasks = 10000;
#endif

// A runtime entered on the calling thread for as long as the object lives.
class OwnRuntime {
 public:
  // Checks go through expect_or_exit and not gtest, because these objects live inside the
  // EXPECT_EXIT statement and its tasks, where the exit code of the process carries the verdict.
  OwnRuntime() : runtime_(yl_runtime_create(nullptr, nullptr)) {
    context_ = yl_execution_context_create(runtime_, nullptr);
    tasktest::expect_or_exit(yl_execution_context_enter(context_) == YL_RUNTIME_OK, "runtime entered");
  }
  // The context goes before its runtime. Whoever uses the object must have released the values
  // made in it by then, or the check on the destroy fails.
  ~OwnRuntime() {
    yl_execution_context_destroy(context_);
    tasktest::expect_or_exit(yl_runtime_destroy(runtime_) == YL_RUNTIME_OK, "runtime destroyed");
  }
  OwnRuntime(const OwnRuntime&) = delete;
  OwnRuntime& operator=(const OwnRuntime&) = delete;
  YLExecutionContext* context() const { return context_; }

 private:
  YLRuntime* runtime_;
  YLExecutionContext* context_ = nullptr;
};

// Polls `done` for up to a minute; false when it never came true.
bool eventually(const std::function<bool()>& done) {
  // A steady clock, so that setting the system time cannot shorten or stretch the minute. The
  // limit is looked at between polls, so a slow `done` can run past it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each of `count` tasks receives one message of the channel; `fill` sends them. Every number from 1 to
// `count` must arrive exactly once.
void receive_in_tasks(QarviSyncShared* channel, int count, const std::function<void()>& fill) {
  // One slot more than `count`, so a message's number is its index; slot 0 stays unused. The
  // counters start at zero and are atomic because tasks add to them at the same time.
  std::vector<std::atomic<int>> arrived(static_cast<size_t>(count) + 1);
  std::vector<tasktest::TaskRef> tasks;
  for (int i = 0; i < count; ++i) {
    // The task captures `channel`, `count` and `arrived` by reference. That holds because this
    // function waits for all the tasks before it returns.
    tasks.push_back(tasktest::spawn_or_exit([&] {
      OwnRuntime own;
      qsync::Report report(nullptr, 0, nullptr);
      YLValue value = yl_value_null();
      bool received = false;
      tasktest::expect_or_exit(qsync::channel_receive(own.context(), channel, -1, qsync::Wait::kBlock, &value,
                                                      &received, report) &&
                                   received && value.kind == YL_VALUE_INTEGER,
                               "a message arrives");
      // The range check guards the array. A number outside it is dropped here and shows up below,
      // since with one message per task some number from 1 to `count` is then missing.
      if (value.as.integer >= 1 && value.as.integer <= count) arrived[value.as.integer] += 1;
    }));
  }
  // Runs on the calling thread once all the tasks have been spawned, though they need not be
  // waiting yet. A caller that needs them to wait must check for it inside `fill`.
  fill();
  for (const tasktest::TaskRef& task : tasks)
    tasktest::expect_or_exit(tasktest::await_task(task), "finished");
  // Read after the last task has ended. A lost message leaves 0 and one delivered twice leaves 2,
  // so both fail the comparison with 1.
  for (int i = 1; i <= count; ++i) tasktest::expect_or_exit(arrived[i] == 1, "message " + std::to_string(i));
}

void send_numbers(QarviSyncShared* channel, int count) {
  qsync::Report report(nullptr, 0, nullptr);
  // Counts from 1 to match the slots receive_in_tasks() checks. The time-out of -1 lets a send
  // wait for room as long as it takes.
  for (int i = 1; i <= count; ++i) {
    YLValue value = yl_value_integer(i);
    bool queued = false;
    tasktest::expect_or_exit(
        qsync::channel_send(channel, &value, -1, qsync::Wait::kBlock, "CHANNELSEND", &queued, report) &&
            queued,
        "sent");
  }
}

// Each waiting task keeps a thread of its own, while the pool's four workers go on starting the
// others: no wait is refused and none waits for another to end first.
TEST(SyncValuesThreadTest, TenThousandTasksWaitOnOneMutexOrChannel) {
  // In this style gtest runs the death test in a freshly started process instead of merely
  // forking, which matters in a program that uses threads. The statement passes only by reaching
  // std::exit(0) at its end.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tasktest::set_task_environment("4", nullptr, "60000");
        OwnRuntime main;
        qsync::Report report(nullptr, 0, nullptr);

        // One MUTEX, held here until every task waits for it.
        YLValue mutex_value = qsync::new_value(main.context(), QARVI_SYNC_MUTEX, 0, 0, report);
        QarviSyncShared* mutex = qsync::shared_of(&mutex_value);
        tasktest::expect_or_exit(qsync::mutex_lock(mutex, -1, report), "locked here");
        int counted = 0;  // guarded by the MUTEX alone
        std::vector<tasktest::TaskRef> lockers;
        for (int i = 0; i < kWaitingTasks; ++i) {
          // The tasks need no runtime, since mutex_lock and mutex_unlock work on the record
          // directly. They use `mutex` without a reference of their own, so `mutex_value` is
          // released only after they have all been awaited.
          lockers.push_back(tasktest::spawn_or_exit([&] {
            qsync::Report own(nullptr, 0, nullptr);
            tasktest::expect_or_exit(qsync::mutex_lock(mutex, -1, own), "locked in a task");
            counted += 1;
            tasktest::expect_or_exit(qsync::mutex_unlock(mutex, own), "unlocked in a task");
          }));
        }
        tasktest::expect_or_exit(eventually([&] {
                                   // Counts the waiters through the status map, made in this
                                   // thread's runtime and released on each poll. The holder is not
                                   // a waiter, and while it keeps the lock no task can get
                                   // through, so the number can reach exactly kWaitingTasks.
                                   qsync::Report ignored(nullptr, 0, nullptr);
                                   YLValue status = yl_value_null();
                                   qsync::status_map(mutex, &status, ignored);
                                   YLValue key = yl_value_string("waiters");
                                   const bool all = yl_map_get(&status, &key)->as.integer == kWaitingTasks;
                                   yl_value_release(&key);
                                   yl_value_release(&status);
                                   return all;
                                 }),
                                 "every task waits for the MUTEX at once");
        tasktest::expect_or_exit(qsync::mutex_unlock(mutex, report), "unlocked here");
        for (const tasktest::TaskRef& task : lockers)
          tasktest::expect_or_exit(tasktest::await_task(task), "done");
        tasktest::expect_or_exit(counted == kWaitingTasks, "every task counted under the MUTEX");
        yl_value_release(&mutex_value);

        // One CHANNEL with room for every message, sent once every task waits for one.
        YLValue roomy = qsync::new_value(main.context(), QARVI_SYNC_CHANNEL, kWaitingTasks, 0, report);
        QarviSyncShared* channel = qsync::shared_of(&roomy);
        receive_in_tasks(channel, kWaitingTasks, [&] {
          // Nothing has been sent yet, so a task that reaches its receive must block, and the
          // number of receive waiters can climb to the full count.
          tasktest::expect_or_exit(
              eventually([&] { return qsync::channel_view(channel).receive_waiters == kWaitingTasks; }),
              "every task waits for a message at once");
          // The capacity equals the number of messages, so these sends find room even if no task
          // has woken up yet.
          send_numbers(channel, kWaitingTasks);
        });
        yl_value_release(&roomy);

        // A CHANNEL of capacity 10: the sender here waits for room while the tasks start and take.
        YLValue narrow = qsync::new_value(main.context(), QARVI_SYNC_CHANNEL, 10, 0, report);
        channel = qsync::shared_of(&narrow);
        receive_in_tasks(channel, kWaitingTasks, [&] { send_numbers(channel, kWaitingTasks); });
        yl_value_release(&narrow);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
