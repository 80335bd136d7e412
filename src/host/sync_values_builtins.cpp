// Synchronisation values: the twenty built-ins, the properties and the methods of the three kinds.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/sync_values.h"
#include "host/sync_values_internal.h"
#include "host/task_message.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"

namespace {

using qsync::Report;
using qsync::Wait;

// One built-in or method call: what it works on and where it reports.
struct Call {
  // Runtime in which constructors make their value and receives rebuild their message; the header
  // requires it to be the calling thread's current context.
  YLExecutionContext* context;
  const char* name; /* in messages: the routine as called, or the method's display name */
  // Lent by the caller: the routines read these values and never release them. For a method the
  // receiver is not among them, so indexes start one lower than in the matching built-in.
  const YLValue* arguments;
  size_t count;
  // Already NULL when a routine starts, and written only through answer().
  YLValue* result;
  // A reference, so a routine that gets a const Call can still store a failure.
  Report& report;
};

// Any kind that is not one of the first two reads as "CHANNEL", so callers must pass a real kind
// and never the 0 used in the built-in table.
const char* kind_word(QarviSyncKind kind) {
  return kind == QARVI_SYNC_MUTEX ? "MUTEX" : kind == QARVI_SYNC_ATOMIC_INTEGER ? "ATOMICINTEGER" : "CHANNEL";
}

// Both bounds are inclusive. The routines index their arguments without looking at the count
// again, so this check has to come before any of them runs.
bool expect_arguments(const Call& call, size_t low, size_t high) {
  if (call.count >= low && call.count <= high) return true;
  if (low == high)
    return call.report.fail("QSC7000", "%s() expects %zu argument%s, received %zu", call.name, low,
                            low == 1 ? "" : "s", call.count);
  // With bounds 1 and 2 and three arguments this reads "expects between 1 and 2 arguments,
  // received 3"; equal bounds take the shorter text above.
  return call.report.fail("QSC7000", "%s() expects between %zu and %zu arguments, received %zu", call.name,
                          low, high, call.count);
}

// The record of the value at `index`, which must be of `kind`.
QarviSyncShared* payload(const Call& call, size_t index, QarviSyncKind kind) {
  // The index is not checked here: it relies on the table's minimum having been enforced by
  // expect_arguments().
  const YLValue* value = &call.arguments[index];
  const bool of_kind = kind == QARVI_SYNC_MUTEX            ? qarvi_mutex_value_is(value)
                       : kind == QARVI_SYNC_ATOMIC_INTEGER ? qarvi_atomic_integer_value_is(value)
                                                           : qarvi_channel_value_is(value);
  // The kind is tested before the payload is looked up, because the kind tests also accept
  // unreachable values. A wrong kind thus gives "QSC7000", and the right kind without a reachable
  // record gives "QSC7001".
  if (!of_kind) {
    call.report.fail("QSC7000", "%s() expects a %s value", call.name, kind_word(kind));
    return nullptr;
  }
  QarviSyncShared* shared = qsync::shared_of(value);
  if (shared == nullptr)
    call.report.fail("QSC7001", "%s() synchronization resource is unavailable", call.name);
  // The record is borrowed: the argument value keeps it alive during the call, and no routine here
  // drops a reference to it.
  return shared;
}

// The argument at the index must exist; optional arguments are tested for presence by the caller.
// On failure the output keeps the value it had.
bool integer_argument(const Call& call, size_t index, const char* what, int64_t* out) {
  const YLValue& value = call.arguments[index];
  // Nothing is converted: a value of any other kind is refused, even if it could be read as a
  // number.
  if (value.kind != YL_VALUE_INTEGER)
    return call.report.fail("QSC7000", "%s() %s must be an INTEGER", call.name, what);
  *out = value.as.integer;
  return true;
}

// The optional time-out at `index`: absent means no limit (-1).
bool timeout_argument(const Call& call, size_t index, int64_t* out) {
  *out = -1;
  // This is the only way to get -1, the "no limit" of mutex_lock(): a caller who passes -1
  // explicitly is refused below.
  if (index >= call.count) return true;
  if (!integer_argument(call, index, "timeout", out)) return false;
  // Zero passes and means a single try without waiting. After a failure the output may hold the
  // refused negative number, so callers stop at once.
  if (*out < 0)
    return call.report.fail("QSC7000", "%s() timeout must be zero or a positive number of milliseconds",
                            call.name);
  return true;
}

// Hands the value and its reference to the result slot without releasing what was there, so it may
// run only once per call. It returns true so that it can end an && chain as the success step.
bool answer(const Call& call, YLValue value) {
  *call.result = value;
  return true;
}

// ---- Operations shared by built-ins and methods ------------------------------------------------------

bool new_of_kind(const Call& call, QarviSyncKind kind, uint64_t capacity, int64_t initial) {
  // new_value() signals failure by returning NULL with the report already filled, so the kind of
  // the value is the success test and no second message is stored.
  YLValue value = qsync::new_value(call.context, kind, capacity, initial, call.report);
  return value.kind == YL_VALUE_NATIVE_RESOURCE && answer(call, value);
}

// The time-out is checked before the lock is tried, so a bad argument can never leave the MUTEX
// locked. Running out of time is a failure here ("QSC7004"), whereas TryLock turns it into a false
// result.
bool lock(const Call& call, QarviSyncShared* mutex, size_t timeout_index) {
  int64_t timeout = -1;
  return timeout_argument(call, timeout_index, &timeout) && qsync::mutex_lock(mutex, timeout, call.report) &&
         answer(call, yl_value_logical(true));
}

// The result is never false: unlocking a MUTEX that is free or held by another key is a failure
// ("QSC7005").
bool unlock(const Call& call, QarviSyncShared* mutex) {
  return qsync::mutex_unlock(mutex, call.report) && answer(call, yl_value_logical(true));
}

bool status(const Call& call, QarviSyncShared* shared) {
  YLValue map = yl_value_null();
  return qsync::status_map(shared, &map, call.report) && answer(call, map);
}

// Answers the new sum. With the value at 9223372036854775807 a delta of 1 fails with "QSC7015",
// the value stays as it was and no result is stored.
bool add(const Call& call, QarviSyncShared* atomic, int64_t delta) {
  int64_t sum = 0;
  return qsync::atomic_add(atomic, delta, &sum, call.report) && answer(call, yl_value_integer(sum));
}

bool add_argument(const Call& call, QarviSyncShared* atomic, size_t index) {
  int64_t delta = 0;
  return integer_argument(call, index, "value", &delta) && add(call, atomic, delta);
}

// Serves ATOMICSET as well as the methods Set and Exchange, so all three answer what
// atomic_exchange() returns.
bool exchange(const Call& call, QarviSyncShared* atomic, size_t index) {
  int64_t value = 0;
  return integer_argument(call, index, "value", &value) &&
         answer(call, yl_value_integer(qsync::atomic_exchange(atomic, value)));
}

// The built-in names its expected value "value" in messages, the method "expected value".
bool compare_exchange(const Call& call, QarviSyncShared* atomic, size_t index, const char* expected_role) {
  int64_t expected = 0;
  int64_t desired = 0;
  // Both numbers are checked before the record is touched, so a bad desired value changes nothing.
  // The exchange itself has no failure path: when it does not take place, false is an ordinary
  // result.
  return integer_argument(call, index, expected_role, &expected) &&
         integer_argument(call, index + 1, "desired value", &desired) &&
         answer(call, yl_value_logical(qsync::atomic_compare_exchange(atomic, expected, desired)));
}

bool send(const Call& call, QarviSyncShared* channel, size_t value_index) {
  int64_t timeout = -1;
  bool queued = false;
  // The time-out is the argument right after the message: index 2 for the built-in, where the
  // CHANNEL is argument 0, and index 1 for the method. It is checked first, so a bad one queues
  // nothing.
  return timeout_argument(call, value_index + 1, &timeout) &&
         qsync::channel_send(channel, &call.arguments[value_index], timeout, Wait::kBlock, "CHANNELSEND",
                             &queued, call.report) &&
         answer(call, yl_value_logical(true));
}

// A closed and empty channel is a success with a NULL result, not an error. If two messages are
// left at closing, two receives deliver them and the third answers NULL. The received flag is not
// passed on here; TryReceive does show it.
bool receive(const Call& call, QarviSyncShared* channel, size_t timeout_index) {
  int64_t timeout = -1;
  YLValue value = yl_value_null();
  bool received = false;
  return timeout_argument(call, timeout_index, &timeout) &&
         qsync::channel_receive(call.context, channel, timeout, Wait::kBlock, &value, &received,
                                call.report) &&
         answer(call, value);
}

// ---- Methods -------------------------------------------------------------------------------------------

struct Method {
  const char* name;
  const char* display; /* NULL: the method name as the call passes it */
  // Bounds on the arguments after the receiver, both inclusive.
  size_t low;
  size_t high;
  // Runs only after the bounds were checked and the record was found, so it may read the first
  // `low` arguments freely.
  bool (*run)(const Call& call, QarviSyncShared* shared);
};

bool method_lock(const Call& call, QarviSyncShared* mutex) {
  return lock(call, mutex, 0);
}
bool method_try_lock(const Call& call, QarviSyncShared* mutex) {
  // Without an argument TryLock makes one try. The count is tested first because
  // timeout_argument() would turn an absent time-out into -1, an endless wait.
  int64_t timeout = 0;
  if (call.count == 1 && !timeout_argument(call, 0, &timeout)) return false;
  // The attempt reports into its own buffers, so that a time-out, which is a normal answer here,
  // leaves no code or message with the caller.
  char code[16] = "";
  char* message = nullptr;
  Report attempt(code, sizeof code, &message);
  const bool locked = qsync::mutex_lock(mutex, timeout, attempt);
  const bool timed_out = !locked && std::strcmp(code, "QSC7004") == 0;
  // Failures other than a time-out, such as the recursive "QSC7003", are copied to the caller's
  // report with their own code; the fallback texts cover an attempt that stored none.
  if (!locked && !timed_out)
    call.report.fail(code[0] != '\0' ? code : "QSC7000", "%s",
                     message != nullptr ? message : "synchronization operation failed");
  // Freed only now, since the report above formats its text from this buffer.
  std::free(message);
  // Locked answers true and timed out answers false, both as successful calls; any other failure
  // ends the call without a result.
  return (locked || timed_out) && answer(call, yl_value_logical(locked));
}
bool method_unlock(const Call& call, QarviSyncShared* mutex) {
  return unlock(call, mutex);
}
bool method_status(const Call& call, QarviSyncShared* shared) {
  return status(call, shared);
}
bool method_get(const Call& call, QarviSyncShared* atomic) {
  // Counts as one operation on the record, unlike reading the Value property.
  return answer(call, yl_value_integer(qsync::atomic_get(atomic)));
}
bool method_increment(const Call& call, QarviSyncShared* atomic) {
  return add(call, atomic, 1);
}
bool method_decrement(const Call& call, QarviSyncShared* atomic) {
  return add(call, atomic, -1);
}
bool method_exchange(const Call& call, QarviSyncShared* atomic) {
  return exchange(call, atomic, 0);
}
bool method_add(const Call& call, QarviSyncShared* atomic) {
  return add_argument(call, atomic, 0);
}
bool method_compare_exchange(const Call& call, QarviSyncShared* atomic) {
  return compare_exchange(call, atomic, 0, "expected value");
}
bool method_send(const Call& call, QarviSyncShared* channel) {
  return send(call, channel, 0);
}
bool method_try_send(const Call& call, QarviSyncShared* channel) {
  bool queued = false;
  // A full channel does not fail: the call succeeds with queued false, which becomes the result,
  // and the copy of the message is freed.
  return qsync::channel_send(channel, &call.arguments[0], 0, Wait::kTry, "CHANNEL.TrySend", &queued,
                             call.report) &&
         answer(call, yl_value_logical(queued));
}
bool method_receive(const Call& call, QarviSyncShared* channel) {
  return receive(call, channel, 0);
}
bool method_try_receive(const Call& call, QarviSyncShared* channel) {
  YLValue value = yl_value_null();
  bool received = false;
  if (!qsync::channel_receive(call.context, channel, 0, Wait::kTry, &value, &received, call.report))
    return false;
  // The map separates "nothing there" (Received false, Value NULL) from a message that is itself
  // NULL (Received true, Value NULL).
  YLValue map = yl_value_map();
  if (!yl_map_set(&map, yl_value_string("Received"), yl_value_logical(received)) ||
      !yl_map_set(&map, yl_value_string("Value"), value)) {
    yl_value_release(&map);
    return call.report.fail("QSC7002", "out of memory creating CHANNEL.TryReceive() result");
  }
  return answer(call, map);
}
bool method_close(const Call& call, QarviSyncShared* channel) {
  // True only for the call that did the closing; closing an already closed channel answers false
  // and is no error.
  return answer(call, yl_value_logical(qsync::channel_close(channel)));
}

// ---- Built-ins -----------------------------------------------------------------------------------------

// The routine of each SYNC row of the built-in table; the argument bounds are the table's.
struct Builtin {
  uint32_t id;
  QarviSyncKind works_on; /* kind of the first argument; 0: a constructor or SYNCSTATS */
  // The record is NULL when works_on is 0, which is why those routines leave the parameter
  // unnamed.
  bool (*run)(const Call& call, QarviSyncShared* shared);
};

bool builtin_mutex(const Call& call, QarviSyncShared*) {
  // Capacity and initial value belong to the other kinds and are passed as 0.
  return new_of_kind(call, QARVI_SYNC_MUTEX, 0, 0);
}
bool builtin_lock(const Call& call, QarviSyncShared* mutex) {
  return lock(call, mutex, 1);
}
bool builtin_atomic_integer(const Call& call, QarviSyncShared*) {
  int64_t initial = 0;
  // The count is tested first so that argument 0 is not read when the call has none; the integer
  // then starts at 0.
  return (call.count == 0 || integer_argument(call, 0, "initial value", &initial)) &&
         new_of_kind(call, QARVI_SYNC_ATOMIC_INTEGER, 0, initial);
}
bool builtin_atomic_set(const Call& call, QarviSyncShared* atomic) {
  return exchange(call, atomic, 1);
}
bool builtin_atomic_add(const Call& call, QarviSyncShared* atomic) {
  return add_argument(call, atomic, 1);
}
bool builtin_atomic_compare_exchange(const Call& call, QarviSyncShared* atomic) {
  return compare_exchange(call, atomic, 1, "value");
}
bool builtin_channel(const Call& call, QarviSyncShared*) {
  int64_t capacity = 0;
  if (!integer_argument(call, 0, "capacity", &capacity)) return false;
  // The range is tested while the number is still signed: cast first, -1 would become a huge
  // unsigned capacity. 1 and 65536 are accepted, 0 and 65537 are not.
  if (capacity < 1 || capacity > static_cast<int64_t>(QARVI_SYNC_MAX_CHANNEL_CAPACITY))
    return call.report.fail("QSC7010", "CHANNEL() capacity must be between 1 and %u",
                            QARVI_SYNC_MAX_CHANNEL_CAPACITY);
  return new_of_kind(call, QARVI_SYNC_CHANNEL, static_cast<uint64_t>(capacity), 0);
}
bool builtin_channel_send(const Call& call, QarviSyncShared* channel) {
  return send(call, channel, 1);
}
bool builtin_channel_receive(const Call& call, QarviSyncShared* channel) {
  return receive(call, channel, 1);
}
bool builtin_channel_count(const Call& call, QarviSyncShared* channel) {
  // channel_view() copies the fields under the record's lock, so the number was true at that
  // moment, but other tasks may have changed it before the caller acts on it.
  return answer(call, yl_value_integer(static_cast<int64_t>(qsync::channel_view(channel).count)));
}
bool builtin_channel_capacity(const Call& call, QarviSyncShared* channel) {
  return answer(call, yl_value_integer(static_cast<int64_t>(qsync::channel_view(channel).capacity)));
}
bool builtin_channel_closed(const Call& call, QarviSyncShared* channel) {
  return answer(call, yl_value_logical(qsync::channel_view(channel).closed));
}
bool builtin_sync_stats(const Call& call, QarviSyncShared*) {
  // Without an argument the answer is the process-wide counters, with one it is that value's own
  // status map.
  if (call.count == 0) {
    YLValue map = yl_value_null();
    return qsync::process_stats_map(&map, call.report) && answer(call, map);
  }
  // The argument is checked here because a works_on of 0 skips payload(), which accepts just one
  // kind while this routine takes all three.
  if (!qarvi_sync_value_is(&call.arguments[0]))
    return call.report.fail("QSC7000", "SYNCSTATS() expects a MUTEX, ATOMICINTEGER, or CHANNEL value");
  QarviSyncShared* shared = qsync::shared_of(&call.arguments[0]);
  if (shared == nullptr)
    return call.report.fail("QSC7001", "%s() synchronization resource is unavailable", call.name);
  return status(call, shared);
}

// Method routines are reused in rows that need nothing but the record, since it is passed
// separately. Routines that read further arguments have their own built-in version, because the
// record's value takes index 0 and shifts the rest by one.
constexpr Builtin kBuiltins[] = {
    {YL_BUILTIN_ID_MUTEX, 0, builtin_mutex},
    {YL_BUILTIN_ID_LOCK, QARVI_SYNC_MUTEX, builtin_lock},
    {YL_BUILTIN_ID_UNLOCK, QARVI_SYNC_MUTEX, method_unlock},
    {YL_BUILTIN_ID_MUTEXSTATUS, QARVI_SYNC_MUTEX, method_status},
    {YL_BUILTIN_ID_ATOMICINTEGER, 0, builtin_atomic_integer},
    {YL_BUILTIN_ID_ATOMICGET, QARVI_SYNC_ATOMIC_INTEGER, method_get},
    {YL_BUILTIN_ID_ATOMICSET, QARVI_SYNC_ATOMIC_INTEGER, builtin_atomic_set},
    {YL_BUILTIN_ID_ATOMICADD, QARVI_SYNC_ATOMIC_INTEGER, builtin_atomic_add},
    {YL_BUILTIN_ID_ATOMICINC, QARVI_SYNC_ATOMIC_INTEGER, method_increment},
    {YL_BUILTIN_ID_ATOMICDEC, QARVI_SYNC_ATOMIC_INTEGER, method_decrement},
    {YL_BUILTIN_ID_ATOMICCOMPAREEXCHANGE, QARVI_SYNC_ATOMIC_INTEGER, builtin_atomic_compare_exchange},
    {YL_BUILTIN_ID_CHANNEL, 0, builtin_channel},
    {YL_BUILTIN_ID_CHANNELSEND, QARVI_SYNC_CHANNEL, builtin_channel_send},
    {YL_BUILTIN_ID_CHANNELRECEIVE, QARVI_SYNC_CHANNEL, builtin_channel_receive},
    {YL_BUILTIN_ID_CHANNELCLOSE, QARVI_SYNC_CHANNEL, method_close},
    {YL_BUILTIN_ID_CHANNELCOUNT, QARVI_SYNC_CHANNEL, builtin_channel_count},
    {YL_BUILTIN_ID_CHANNELCAPACITY, QARVI_SYNC_CHANNEL, builtin_channel_capacity},
    {YL_BUILTIN_ID_CHANNELCLOSED, QARVI_SYNC_CHANNEL, builtin_channel_closed},
    {YL_BUILTIN_ID_CHANNELSTATUS, QARVI_SYNC_CHANNEL, method_status},
    {YL_BUILTIN_ID_SYNCSTATS, 0, builtin_sync_stats},
};

// NULL for an id without a row; qarvi_sync_serves() and qarvi_sync_builtin_run() both rest on
// this, so a routine is reachable only once it has a row above.
const Builtin* find_builtin(uint32_t id) {
  for (const Builtin& builtin : kBuiltins)
    if (builtin.id == id) return &builtin;
  return nullptr;
}

// ---- Properties ----------------------------------------------------------------------------------------

bool name_is(const char* name, std::initializer_list<const char*> names) {
  for (const char* candidate : names)
    if (yl_ascii_iequal(name, candidate)) return true;
  return false;
}

// The property of a reachable record, or false when the kind has no property of that name.
bool read_property(QarviSyncShared* shared, const char* name, YLValue* out) {
  // INTEGER is signed, so an owner key with bit 63 set shows as a negative number: thread id 5
  // reads as -9223372036854775803. An unlocked MUTEX shows owner 0.
  const auto count = [](uint64_t value) { return yl_value_integer(static_cast<int64_t>(value)); };
  // Held until the single exit below. A return from inside the branches would leave the record
  // locked and block its other users.
  yl_platform_mutex_lock(shared->mutex);
  bool found = true;
  if (shared->kind == QARVI_SYNC_MUTEX) {
    if (name_is(name, {"Locked"}))
      *out = yl_value_logical(shared->locked != 0);
    else if (name_is(name, {"OwnerThreadId", "OwnerExecutionId"}))
      *out = count(shared->owner);
    else if (name_is(name, {"Waiters", "WaiterCount"}))
      *out = count(shared->waiters);
    else if (name_is(name, {"Acquisitions"}))
      *out = count(shared->acquisitions);
    else
      found = false;
  } else if (shared->kind == QARVI_SYNC_ATOMIC_INTEGER) {
    // Reads the field directly, so looking at Value does not raise Operations as Get and ATOMICGET
    // do.
    if (name_is(name, {"Value"}))
      *out = yl_value_integer(shared->value);
    else if (name_is(name, {"Operations"}))
      *out = count(shared->operations);
    else
      found = false;
  } else {
    // Any remaining kind is treated as a CHANNEL.
    if (name_is(name, {"Capacity"}))
      *out = count(shared->capacity);
    else if (name_is(name, {"Count"}))
      *out = count(shared->count);
    else if (name_is(name, {"Closed", "IsClosed"}))
      *out = yl_value_logical(shared->closed != 0);
    else if (name_is(name, {"WaitingSenders"}))
      *out = count(shared->send_waiters);
    else if (name_is(name, {"WaitingReceivers"}))
      *out = count(shared->receive_waiters);
    else if (name_is(name, {"Sent"}))
      *out = count(shared->sends);
    else if (name_is(name, {"Received"}))
      *out = count(shared->receives);
    else
      found = false;
  }
  // For an unknown name the output was not written, so the caller's slot is still NULL.
  yl_platform_mutex_unlock(shared->mutex);
  return found;
}

// As an upper bound it can never be exceeded. Status of an ATOMICINTEGER uses it and ignores
// whatever arguments it is given.
constexpr size_t kAny = SIZE_MAX;

constexpr Method kMutexMethods[] = {
    {"Lock", "MUTEX.Lock", 0, 1, method_lock},
    {"TryLock", "MUTEX.TryLock", 0, 1, method_try_lock},
    {"Unlock", "MUTEX.Unlock", 0, 0, method_unlock},
    {"Status", "MUTEX.Status", 0, 0, method_status},
};

// Where the display name is NULL, messages repeat the caller's spelling: calling "add" without an
// argument gives "add() expects 1 argument, received 0".
constexpr Method kAtomicMethods[] = {
    {"Get", "ATOMICINTEGER.Get", 0, 0, method_get},
    {"Increment", nullptr, 0, 0, method_increment},
    {"Decrement", nullptr, 0, 0, method_decrement},
    {"Set", nullptr, 1, 1, method_exchange},
    {"Exchange", nullptr, 1, 1, method_exchange},
    {"Add", nullptr, 1, 1, method_add},
    {"CompareExchange", nullptr, 2, 2, method_compare_exchange},
    {"Status", nullptr, 0, kAny, method_status},
};

constexpr Method kChannelMethods[] = {
    {"Send", "CHANNEL.Send", 1, 2, method_send},
    {"TrySend", "CHANNEL.TrySend", 1, 1, method_try_send},
    {"Receive", "CHANNEL.Receive", 0, 1, method_receive},
    {"TryReceive", "CHANNEL.TryReceive", 0, 0, method_try_receive},
    {"Close", "CHANNEL.Close", 0, 0, method_close},
    {"Status", "CHANNEL.Status", 0, 0, method_status},
};

template <size_t N>
const Method* find_method(const Method (&methods)[N], const char* name) {
  // The first match wins and case is ignored, so names within one table must differ in more than
  // case.
  for (const Method& method : methods)
    if (yl_ascii_iequal(method.name, name)) return &method;
  return nullptr;
}

// The kind picks the table, so a name such as Status may stand in all three with different bounds.
const Method* method_of(QarviSyncKind kind, const char* name) {
  switch (kind) {
    case QARVI_SYNC_MUTEX:
      return find_method(kMutexMethods, name);
    case QARVI_SYNC_ATOMIC_INTEGER:
      return find_method(kAtomicMethods, name);
    default:
      return find_method(kChannelMethods, name);
  }
}

// Meant for values already known to be of this family; anything else would come out as a CHANNEL.
QarviSyncKind kind_of_value(const YLValue* value) {
  return qarvi_mutex_value_is(value)            ? QARVI_SYNC_MUTEX
         : qarvi_atomic_integer_value_is(value) ? QARVI_SYNC_ATOMIC_INTEGER
                                                : QARVI_SYNC_CHANNEL;
}

void start_call(YLValue* result, char* code, size_t code_size) {
  // The old content is overwritten and not released, so the caller must not pass a slot that still
  // owns a value.
  if (result != nullptr) *result = yl_value_null();
  if (code != nullptr && code_size > 0) code[0] = '\0';
}

}  // namespace

extern "C" {

bool qarvi_sync_is_builtin(const char* name) {
  // Asks the built-in catalog, not kBuiltins, so a new routine has to be entered in both for this
  // and qarvi_sync_serves() to agree.
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_SYNC;
}

bool qarvi_sync_serves(uint32_t id) {
  return find_builtin(id) != nullptr;
}

bool qarvi_sync_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                               size_t argument_count, YLValue* result, char* code, size_t code_size,
                               char** message) {
  // The name serves twice: to find the id, and as the text that messages repeat in the caller's
  // spelling.
  return qarvi_sync_builtin_run(context, yl_builtin_id_for_name(name), name, arguments, argument_count,
                                result, code, code_size, message);
}

bool qarvi_sync_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                            const YLValue* arguments, size_t argument_count, YLValue* result, char* code,
                            size_t code_size, char** message) {
  start_call(result, code, code_size);
  Report report(code, code_size, message);
  const Builtin* builtin = find_builtin(id);
  // These tests come before the Call is built, because routines write through the result and use
  // the context without checking them.
  if (result == nullptr || context == nullptr || builtin == nullptr)
    return report.fail("QSC7000", "unknown synchronization function");
  // A missing array counts as no arguments whatever the count says, so the bounds check reports it
  // and nothing reads through NULL.
  if (arguments == nullptr) argument_count = 0;
  const Call call{context, name, arguments, argument_count, result, report};
  // Used without a NULL test: each id in kBuiltins must have a definition in the catalog.
  const YLBuiltinDefinition* bounds = yl_builtin_definition_for_id(id);
  if (!expect_arguments(call, bounds->min_arguments, bounds->max_arguments)) return false;
  QarviSyncShared* shared = nullptr;
  // Constructors and SYNCSTATS skip this step and run with a NULL record; for the others payload()
  // has already reported the reason when it returns NULL.
  if (builtin->works_on != 0 && (shared = payload(call, 0, builtin->works_on)) == nullptr) return false;
  if (builtin->run(call, shared)) return true;
  // A failed call leaves the caller no reference to give back. Normally the slot is still NULL
  // here, since answer() is the last step of each routine.
  yl_value_release(result);
  return false;
}

bool qarvi_sync_get_member(const YLValue* value, const char* name, YLValue* result, char** message) {
  if (result != nullptr) *result = yl_value_null();
  // This entry has no code buffer, so its failures carry a message only.
  if (result == nullptr || value == nullptr || name == nullptr || !qarvi_sync_value_is(value)) {
    qarvi_task_message_set(message, "synchronization member access requires a synchronization value");
    return false;
  }
  QarviSyncShared* shared = qsync::shared_of(value);
  if (shared == nullptr) {
    qarvi_task_message_set(message, "synchronization resource is unavailable");
    return false;
  }
  if (read_property(shared, name, result)) return true;
  qarvi_task_message_set(message, "%s has no such property", kind_word(shared->kind));
  return false;
}

bool qarvi_sync_invoke(YLExecutionContext* context, const YLValue* receiver, const char* name,
                       const YLValue* arguments, size_t argument_count, YLValue* result, char* code,
                       size_t code_size, char** message) {
  start_call(result, code, code_size);
  Report report(code, code_size, message);
  // A NULL receiver is caught by the kind test, which is false for NULL.
  if (result == nullptr || context == nullptr || name == nullptr || !qarvi_sync_value_is(receiver))
    return report.fail("QSC7000", "synchronization method invocation requires a valid receiver");
  QarviSyncShared* shared = qsync::shared_of(receiver);
  // Tested before the method is looked up, so an unreachable receiver gives "QSC7001" even when
  // the method name is unknown too.
  if (shared == nullptr) return report.fail("QSC7001", "synchronization resource is unavailable");
  const Method* method = method_of(kind_of_value(receiver), name);
  if (method == nullptr)
    return report.fail("QSC7000", "%s has no method named '%s'", kind_word(shared->kind), name);
  if (arguments == nullptr) argument_count = 0;
  // The display name, where there is one, replaces the caller's spelling: "trylock" is reported as
  // "MUTEX.TryLock".
  const Call call{context,   method->display != nullptr ? method->display : name,
                  arguments, argument_count,
                  result,    report};
  if (!expect_arguments(call, method->low, method->high)) return false;
  if (method->run(call, shared)) return true;
  // As in qarvi_sync_builtin_run(), a failure must not leave a value in the slot.
  yl_value_release(result);
  return false;
}

}  // extern "C"
