// Synchronisation values: the shared records, their values and sharing, the waits and the counters.
#include "host/sync_values.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/sync_values_internal.h"
#include "host/task_message.h"
#include "host/task_pool.h"
#include "runtime/native_resource.h"

namespace {

// Report::fail formats into a stack buffer of this size, so a longer text is cut to 767 characters
// and the terminator.
constexpr size_t kMessageSize = 768;
// Set in owner keys built from a thread id, so that thread 5 and execution 5 give different keys.
constexpr uint64_t kThreadOwnerBit = uint64_t{1} << 63;
constexpr uint64_t kNanosPerMilli = 1000000;

// One sequence serves all three kinds, so mutex #1 may be followed by channel #2. A number is
// drawn after a record is complete, so a failed creation uses none up.
std::atomic<uint64_t> sync_next_id{1};

// The process counters, in their map order.
struct SyncStats {
  // The live counts are records, not values: several values sharing one record count once, from
  // new_record until the last reference is dropped.
  std::atomic<uint64_t> live_mutexes{0};
  std::atomic<uint64_t> live_atomic_integers{0};
  std::atomic<uint64_t> live_channels{0};
  // Raised when the last reference to a mutex goes away while it is still locked.
  std::atomic<uint64_t> abandoned_mutexes{0};
  // Counts recursive locks and both refusals of mutex_unlock. Timeouts are counted apart.
  std::atomic<uint64_t> lock_errors{0};
  std::atomic<uint64_t> mutex_timeouts{0};
  // Sends and receives together; each channel record keeps the two apart.
  std::atomic<uint64_t> channel_timeouts{0};
};
SyncStats sync_stats;

// The texts are also the identity that is_kind compares, so creation and recognition must both
// take them from here. An unknown kind gives nullptr, which value_over reports as an error.
const char* type_name_of(QarviSyncKind kind) {
  switch (kind) {
    case QARVI_SYNC_MUTEX:
      return "qarvi.mutex";
    case QARVI_SYNC_ATOMIC_INTEGER:
      return "qarvi.atomic_integer";
    case QARVI_SYNC_CHANNEL:
      return "qarvi.channel";
    default:
      return nullptr;
  }
}

// Whatever is neither a mutex nor an atomic integer is counted as a channel, so the kind must be
// valid. Creation and final release both choose through this function, which keeps the counts
// balanced.
std::atomic<uint64_t>& live_counter(QarviSyncKind kind) {
  return kind == QARVI_SYNC_MUTEX            ? sync_stats.live_mutexes
         : kind == QARVI_SYNC_ATOMIC_INTEGER ? sync_stats.live_atomic_integers
                                             : sync_stats.live_channels;
}

// The field is a plain int32_t in the record. Once a record can be shared, each access to the
// count has to go through this atomic view, as a plain read or write beside it would be a data
// race.
std::atomic_ref<int32_t> references_of(QarviSyncShared* shared) {
  return std::atomic_ref<int32_t>(shared->reference_count);
}

// Each value owns one reference to its record and gives it back here. The address of this function
// is also the mark by which is_kind recognises the family.
void sync_resource_finalizer(void* payload, void* /*user_data*/) {
  qarvi_sync_shared_release(static_cast<QarviSyncShared*>(payload));
}

// A value of this family by type name and finalizer: a resource of another module that took one of
// our type names is never read as a record.
bool is_kind(const YLValue* value, QarviSyncKind kind) {
  const YLNativeResource* resource = value != nullptr ? yl_value_as_native_resource(value) : nullptr;
  if (resource == nullptr || resource->finalizer != sync_resource_finalizer || resource->type_name == nullptr)
    return false;
  const char* expected = type_name_of(kind);
  return std::strcmp(resource->type_name, expected) == 0;
}

// The callers read 0 as "not one of ours", so no kind constant may be 0.
QarviSyncKind kind_of(const YLValue* value) {
  for (QarviSyncKind kind : {QARVI_SYNC_MUTEX, QARVI_SYNC_ATOMIC_INTEGER, QARVI_SYNC_CHANNEL})
    if (is_kind(value, kind)) return kind;
  return 0;
}

// Frees storage only: it looks neither at the reference count nor at messages left in the ring, so
// the caller has to release those first. It also takes half-built records, where members not
// reached are still null.
void destroy_record(QarviSyncShared* shared) {
  yl_platform_condition_destroy(shared->condition);
  yl_platform_condition_destroy(shared->receive_condition);
  yl_platform_condition_destroy(shared->send_condition);
  yl_platform_mutex_destroy(shared->mutex);
  std::free(shared->ring);
  std::free(shared);
}

// The new record carries one reference, which belongs to the caller. `capacity` matters for a
// channel only.
QarviSyncShared* new_record(QarviSyncKind kind, uint64_t capacity, qsync::Report& report) {
  // Zeroed memory is the valid starting state: unlocked, open, empty, head and tail at 0. It also
  // leaves unused pointers null for destroy_record.
  auto* shared = static_cast<QarviSyncShared*>(std::calloc(1, sizeof(QarviSyncShared)));
  if (shared == nullptr) {
    report.fail("QSC7002", "cannot create synchronization resource: %s",
                yl_runtime_status_name(YL_RUNTIME_OUT_OF_MEMORY));
    return nullptr;
  }
  shared->kind = kind;
  shared->mutex = yl_platform_mutex_create();
  bool made = shared->mutex != nullptr;
  // An atomic integer needs nothing beyond the record's mutex, so with `made` true it passes
  // through all three branches untouched.
  if (made && kind == QARVI_SYNC_MUTEX) {
    shared->condition = yl_platform_condition_create();
    if (shared->condition == nullptr) {
      report.fail("QSC7002", "cannot create MUTEX condition variable");
      made = false;
    }
  } else if (made && kind == QARVI_SYNC_CHANNEL) {
    shared->receive_condition = yl_platform_condition_create();
    shared->send_condition = yl_platform_condition_create();
    shared->ring = static_cast<QarviTaskTransfer**>(std::calloc(capacity, sizeof(QarviTaskTransfer*)));
    shared->capacity = capacity;
    if (shared->receive_condition == nullptr || shared->send_condition == nullptr ||
        shared->ring == nullptr) {
      report.fail("QSC7002", "out of memory creating CHANNEL storage");
      made = false;
    }
  } else if (!made) {
    report.fail("QSC7002", "cannot create synchronization resource: %s",
                yl_runtime_status_name(YL_RUNTIME_OUT_OF_MEMORY));
  }
  // Reached before the id is drawn and the live count raised, so nothing has to be uncounted here.
  if (!made) {
    destroy_record(shared);
    return nullptr;
  }
  shared->reference_count = 1;
  shared->id = sync_next_id.fetch_add(1, std::memory_order_relaxed);
  live_counter(kind).fetch_add(1, std::memory_order_relaxed);
  return shared;
}

// A value over `shared` in the context's runtime that takes over one reference the caller holds; on
// failure that reference is dropped.
YLValue value_over(YLExecutionContext* context, QarviSyncShared* shared, qsync::Report& report) {
  // Every failure path releases the reference, so callers must not touch `shared` after a null
  // result unless they hold another reference.
  if (context == nullptr) {
    qarvi_sync_shared_release(shared);
    report.fail("QSC7002", "synchronization resource requires an active execution context");
    return yl_value_null();
  }
  const char* type_name = type_name_of(shared->kind);
  if (type_name == nullptr) {
    qarvi_sync_shared_release(shared);
    report.fail("QSC7002", "unknown synchronization resource kind");
    return yl_value_null();
  }
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = sizeof descriptor;
  descriptor.type_name = type_name;
  descriptor.payload = shared;
  descriptor.finalizer = sync_resource_finalizer;
  // The record guards its state with its own mutex and counts references atomically, so it is tied
  // to no thread.
  descriptor.affinity = YL_NATIVE_AFFINITY_ANY_THREAD;
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLValue value = yl_native_resource_create(context, &descriptor, &status);
  // The kind of the returned value decides success; `status` only supplies the error text. Without
  // a resource no finalizer will run for this reference, so it is dropped by hand.
  if (value.kind != YL_VALUE_NATIVE_RESOURCE) {
    qarvi_sync_shared_release(shared);
    report.fail("QSC7002", "cannot create synchronization resource: %s", yl_runtime_status_name(status));
    return yl_value_null();
  }
  return value;
}

// ---- Waits -----------------------------------------------------------------------------------------

uint64_t elapsed_ms_since(uint64_t start_ns) {
  const uint64_t now = yl_platform_monotonic_time_ns();
  // The comparison keeps the unsigned subtraction from wrapping. Part milliseconds are dropped:
  // 1,999,999 ns counts as 1 ms, so a timeout is noticed slightly late rather than early.
  return now > start_ns ? (now - start_ns) / kNanosPerMilli : 0;
}

/* One blocking wait on a record's condition, counted by the task pool for as long as the operation
 * waits. The record's mutex is held on entry and on return. */
class Blocking {
 public:
  explicit Blocking(YLPlatformMutex* mutex) : mutex_(mutex) {}
  ~Blocking() {
    // The pool is told of an end only if it accepted the beginning; an operation that never had to
    // wait, or was refused, leaves its count alone.
    if (counted_) qarvi_task_pool_block_end();
  }
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;

  /* Waits once (for `remaining_ms`, or without limit when `timed` is false) and answers true; the
   * caller checks its state again afterwards. False, with "QSC7000" and the pool's reason, when the
   * pool refuses to let this thread wait. The first call only registers the wait and returns at once,
   * since the record was unlocked meanwhile. */
  bool wait(YLPlatformCondition* condition, uint64_t* waiters, bool timed, uint64_t remaining_ms,
            qsync::Report& report) {
    if (!counted_) {
      // The pool is called with the record unlocked, so other threads can go on using the record
      // meanwhile. A signal sent in this gap finds nobody waiting on the condition. Going straight
      // to sleep afterwards would miss it, hence the return to the caller's check.
      yl_platform_mutex_unlock(mutex_);
      char* message = nullptr;
      counted_ = qarvi_task_pool_block_begin(&message);
      yl_platform_mutex_lock(mutex_);
      if (!counted_) {
        // The text is formatted into the report before the pool's message is freed below.
        report.fail("QSC7000", "%s", message != nullptr ? message : "synchronization wait refused");
        std::free(message);
        return false;
      }
      return true;
    }
    *waiters += 1;
    if (timed) {
      // The outcome of the timed wait is ignored. The caller loops, looks at the state first and
      // then at the clock, so a signal, a timeout and a spurious wake-up are all handled alike.
      yl_platform_condition_wait_ms(condition, mutex_, remaining_ms);
    } else {
      yl_platform_condition_wait(condition, mutex_);
    }
    *waiters -= 1;
    return true;
  }

 private:
  YLPlatformMutex* mutex_;
  bool counted_ = false;
};

/* The time left of a wait that started at `start_ns`: false once `timeout_ms` (not negative) passed. */
bool time_left(uint64_t start_ns, int64_t timeout_ms, uint64_t* remaining_ms) {
  // A negative timeout means no limit and leaves `*remaining_ms` as it was, so the caller sets it
  // beforehand and asks for an untimed wait.
  if (timeout_ms < 0) return true;
  const uint64_t elapsed = elapsed_ms_since(start_ns);
  // With a timeout of 100, 30 ms elapsed leaves 70, and 100 ms elapsed is over. A timeout of 0 is
  // over at once, but the callers test their state first, so it still allows one attempt.
  if (elapsed >= static_cast<uint64_t>(timeout_ms)) return false;
  *remaining_ms = static_cast<uint64_t>(timeout_ms) - elapsed;
  return true;
}

// Holds a record's mutex for a scope, so that each early return in the operations below unlocks
// it.
class Locked {
 public:
  explicit Locked(YLPlatformMutex* mutex) : mutex_(mutex) { yl_platform_mutex_lock(mutex_); }
  ~Locked() { yl_platform_mutex_unlock(mutex_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  YLPlatformMutex* mutex_;
};

// ---- Status maps -------------------------------------------------------------------------------------

// A count as the maps show it: INTEGER while it fits, NUMBER beyond.
YLValue count_value(uint64_t count) {
  // The limit is INT64_MAX; a larger count becomes a double and may lose its low digits.
  return count <= static_cast<uint64_t>(INT64_MAX) ? yl_value_integer(static_cast<int64_t>(count))
                                                   : yl_value_number(static_cast<double>(count));
}

// Failure is sticky: after one refused entry, later values are released instead of added, so
// callers can add everything and test finish() alone.
class MapBuilder {
 public:
  MapBuilder() : map_(yl_value_map()) {}
  ~MapBuilder() { yl_value_release(&map_); }
  MapBuilder(const MapBuilder&) = delete;
  MapBuilder& operator=(const MapBuilder&) = delete;
  void add(const char* key, YLValue value) {
    if (ok_)
      ok_ = yl_map_set(&map_, yl_value_string(key), value);
    else
      yl_value_release(&value);
  }
  /* Hands the map over; false (nothing handed) when an entry was refused. */
  bool finish(YLValue* out) {
    if (!ok_) return false;
    *out = map_;
    // Leaves the destructor a null value to release instead of the map just handed over.
    map_ = yl_value_null();
    return true;
  }

 private:
  YLValue map_;
  bool ok_ = true;
};

}  // namespace

// ---- Reports and records -----------------------------------------------------------------------------

namespace qsync {

// Returns false in every case, so a failing operation can report and return in one statement. The
// code is copied only if the caller gave a buffer for it.
bool Report::fail(const char* code, const char* format, ...) {
  failed_ = true;
  if (code_ != nullptr && code_size_ > 0) std::snprintf(code_, code_size_, "%s", code);
  char text[kMessageSize];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // Passed on through "%s", so a percent sign in the finished text is not read as a format again.
  qarvi_task_message_set(message_, "%s", text);
  return false;
}

// Gives a borrowed pointer without adding a reference. The kind stored in the record must agree
// with the value's type name, otherwise the value is treated as having no record.
QarviSyncShared* shared_of(const YLValue* value) {
  const QarviSyncKind kind = kind_of(value);
  if (kind == 0) return nullptr;
  auto* shared = static_cast<QarviSyncShared*>(yl_native_resource_payload(value));
  return shared != nullptr && shared->kind == kind ? shared : nullptr;
}

YLValue new_value(YLExecutionContext* context, QarviSyncKind kind, uint64_t capacity, int64_t initial,
                  Report& report) {
  // Tested before anything is allocated. value_over tests again because
  // qarvi_sync_shared_materialize reaches it by another way.
  if (context == nullptr) {
    report.fail("QSC7002", "synchronization resource requires an active execution context");
    return yl_value_null();
  }
  QarviSyncShared* shared = new_record(kind, capacity, report);
  if (shared == nullptr) return yl_value_null();
  // Needs no lock, since no other thread can know the record yet. Only an atomic integer makes use
  // of this number.
  shared->value = initial;
  return value_over(context, shared, report);
}

// Inside an execution the key is its id, so ownership follows the execution and not the thread it
// runs on. Elsewhere the thread id with the top bit set is used, which cannot be 0. Lock and
// unlock must derive the key in the same way.
uint64_t caller_owner_key() {
  const uint64_t execution = qarvi_task_current_execution_id();
  return execution != 0 ? execution : (yl_platform_current_thread_id() | kThreadOwnerBit);
}

// ---- MUTEX -----------------------------------------------------------------------------------------

bool mutex_lock(QarviSyncShared* mutex, int64_t timeout_ms, Report& report) {
  // Taken before the record is locked, so time spent getting the record's own mutex counts towards
  // the timeout.
  const uint64_t start = yl_platform_monotonic_time_ns();
  const uint64_t key = caller_owner_key();
  Locked locked(mutex->mutex);
  // Declared after `locked` and so destroyed first: the wait is uncounted while the record is
  // still locked.
  Blocking blocking(mutex->mutex);
  bool contended = false;
  for (;;) {
    // A woken waiter has no claim on the mutex. Whoever holds the record lock and finds it free
    // takes it, so this is tested again after each wait.
    if (!mutex->locked) {
      mutex->locked = 1;
      mutex->owner = key;
      mutex->acquisitions += 1;
      return true;
    }
    // Tested before the clock, so a recursive lock reports QSC7003 even with a timeout of 0, and
    // one without a limit fails instead of waiting for itself forever.
    if (mutex->owner == key) {
      sync_stats.lock_errors.fetch_add(1, std::memory_order_relaxed);
      return report.fail("QSC7003", "recursive LOCK on mutex #%lu would deadlock",
                         static_cast<unsigned long>(mutex->id));
    }
    uint64_t remaining = 0;
    if (!time_left(start, timeout_ms, &remaining)) {
      mutex->timeouts += 1;
      sync_stats.mutex_timeouts.fetch_add(1, std::memory_order_relaxed);
      return report.fail("QSC7004", "LOCK wait timed out for mutex #%lu",
                         static_cast<unsigned long>(mutex->id));
    }
    // Counts calls that had to wait, not wake-ups: a call woken three times adds one. A call whose
    // timeout is 0 has already left above and adds to the timeouts only.
    if (!contended) mutex->contentions += 1;
    contended = true;
    if (!blocking.wait(mutex->condition, &mutex->waiters, timeout_ms >= 0, remaining, report)) return false;
  }
}

bool mutex_unlock(QarviSyncShared* mutex, Report& report) {
  const uint64_t key = caller_owner_key();
  Locked locked(mutex->mutex);
  if (!mutex->locked) {
    sync_stats.lock_errors.fetch_add(1, std::memory_order_relaxed);
    return report.fail("QSC7005", "UNLOCK cannot release mutex #%lu because it is not locked",
                       static_cast<unsigned long>(mutex->id));
  }
  // The owner is compared by key, so another execution is refused even if it runs on the same
  // thread.
  if (mutex->owner != key) {
    sync_stats.lock_errors.fetch_add(1, std::memory_order_relaxed);
    return report.fail("QSC7005", "UNLOCK cannot release mutex #%lu owned by execution %lu",
                       static_cast<unsigned long>(mutex->id), static_cast<unsigned long>(mutex->owner));
  }
  mutex->locked = 0;
  mutex->owner = 0;
  // One waiter is enough, because only one can take the mutex. It checks `locked` again and goes
  // back to waiting if another caller was quicker.
  yl_platform_condition_signal(mutex->condition);
  return true;
}

// ---- ATOMICINTEGER ---------------------------------------------------------------------------------

int64_t atomic_get(QarviSyncShared* atomic) {
  // The record's mutex is used instead of a hardware atomic so that the value and its operation
  // count change together.
  Locked locked(atomic->mutex);
  atomic->operations += 1;
  return atomic->value;
}

int64_t atomic_exchange(QarviSyncShared* atomic, int64_t value) {
  Locked locked(atomic->mutex);
  atomic->operations += 1;
  const int64_t previous = atomic->value;
  atomic->value = value;
  return previous;
}

bool atomic_add(QarviSyncShared* atomic, int64_t delta, int64_t* sum, Report& report) {
  Locked locked(atomic->mutex);
  // On overflow the stored value and the operation count stay as they were: adding 1 to INT64_MAX
  // fails and leaves INT64_MAX. `*sum` has been written by then, so callers must not use it after
  // a failure.
  if (__builtin_add_overflow(atomic->value, delta, sum))
    return report.fail("QSC7015", "ATOMICINTEGER arithmetic overflow");
  atomic->value = *sum;
  atomic->operations += 1;
  return true;
}

bool atomic_compare_exchange(QarviSyncShared* atomic, int64_t expected, int64_t desired) {
  Locked locked(atomic->mutex);
  // Counted before the comparison, so a mismatch is an operation too.
  atomic->operations += 1;
  if (atomic->value != expected) return false;
  atomic->value = desired;
  return true;
}

// ---- CHANNEL ---------------------------------------------------------------------------------------

bool channel_send(QarviSyncShared* channel, const YLValue* value, int64_t timeout_ms, Wait wait,
                  const char* routine, bool* queued, Report& report) {
  *queued = false;
  char* reason = nullptr;
  // The value is captured before the channel is locked, so a long copy holds up nobody. It also
  // means that an unsendable value reports QSC7011 even on a closed channel. From here on this
  // function owns `message` until the ring takes it, and each other exit has to release it.
  QarviTaskTransfer* message = qarvi_task_transfer_capture_data(value, &reason);
  if (message == nullptr) {
    if (reason != nullptr)
      report.fail("QSC7011", "%s", reason);
    else
      report.fail("QSC7011", "%s() value cannot cross a channel boundary", routine);
    std::free(reason);
    return false;
  }
  const uint64_t start = yl_platform_monotonic_time_ns();
  Locked locked(channel->mutex);
  Blocking blocking(channel->mutex);
  for (;;) {
    // First in the loop, so a sender woken by channel_close fails here even if there is room.
    if (channel->closed) {
      qarvi_task_transfer_release(message);
      return report.fail("QSC7012", "%s() cannot send to closed channel #%lu", routine,
                         static_cast<unsigned long>(channel->id));
    }
    // Messages taken but not yet settled still occupy their slots. With capacity 2, one queued and
    // one in flight, 1 + 1 < 2 is false and the sender waits; otherwise a failed rebuild could
    // find no room to return its message.
    if (channel->count + channel->in_flight < channel->capacity) {
      channel->ring[channel->tail] = message;
      // The index wraps: with capacity 4, tail 3 goes to 0.
      channel->tail = (channel->tail + 1) % channel->capacity;
      channel->count += 1;
      channel->sends += 1;
      yl_platform_condition_signal(channel->receive_condition);
      *queued = true;
      return true;
    }
    // A full channel is no error for a try: the call succeeds with `*queued` false and the
    // captured copy is dropped.
    if (wait == Wait::kTry) {
      qarvi_task_transfer_release(message);
      return true;
    }
    uint64_t remaining = 0;
    if (!time_left(start, timeout_ms, &remaining)) {
      channel->send_timeouts += 1;
      sync_stats.channel_timeouts.fetch_add(1, std::memory_order_relaxed);
      qarvi_task_transfer_release(message);
      return report.fail("QSC7013", "%s() timed out waiting for space in channel #%lu", routine,
                         static_cast<unsigned long>(channel->id));
    }
    if (!blocking.wait(channel->send_condition, &channel->send_waiters, timeout_ms >= 0, remaining, report)) {
      qarvi_task_transfer_release(message);
      return false;
    }
  }
}

namespace {

// Takes the message at the head; its slot stays reserved until the receiver settles it. Lock held.
QarviTaskTransfer* take_head_locked(QarviSyncShared* channel) {
  QarviTaskTransfer* message = channel->ring[channel->head];
  channel->ring[channel->head] = nullptr;
  channel->head = (channel->head + 1) % channel->capacity;
  channel->count -= 1;
  // The sum of count and in_flight is unchanged by the take, so senders see no new room yet.
  channel->in_flight += 1;
  return message;
}

// Settles a taken message: delivered frees its slot for a sender, a failed rebuild puts the message
// back in front of the others (its reserved slot guarantees the room). Lock held.
void settle_taken_locked(QarviSyncShared* channel, QarviTaskTransfer* message, bool delivered) {
  channel->in_flight -= 1;
  if (delivered) {
    channel->receives += 1;
    // Only here does the sum of count and in_flight fall, so this is the moment to wake a sender,
    // not the take.
    yl_platform_condition_signal(channel->send_condition);
    return;
  }
  // Steps back one slot. Adding capacity - 1 instead of subtracting 1 avoids unsigned wrap-around:
  // with capacity 4, head 0 becomes (0 + 3) % 4 = 3.
  channel->head = (channel->head + channel->capacity - 1) % channel->capacity;
  channel->ring[channel->head] = message;
  channel->count += 1;
  // Another receiver may have started waiting while the queue looked empty, so the returned
  // message has to be announced like a new one.
  yl_platform_condition_signal(channel->receive_condition);
}

}  // namespace

bool channel_receive(YLExecutionContext* context, QarviSyncShared* channel, int64_t timeout_ms, Wait wait,
                     YLValue* out, bool* received, Report& report) {
  *out = yl_value_null();
  *received = false;
  const uint64_t start = yl_platform_monotonic_time_ns();
  QarviTaskTransfer* message = nullptr;
  {
    // The lock and the counted wait end with this block, so the message is rebuilt below without
    // holding up other users of the channel.
    Locked locked(channel->mutex);
    Blocking blocking(channel->mutex);
    for (;;) {
      // Tested before `closed`, so messages queued before the close can still be received.
      if (channel->count > 0) {
        message = take_head_locked(channel);
        break;
      }
      // Success with `*received` false means either closed and drained, or nothing there for a
      // try; the caller cannot tell the two apart from this result.
      if (channel->closed || wait == Wait::kTry) return true;
      uint64_t remaining = 0;
      if (!time_left(start, timeout_ms, &remaining)) {
        channel->receive_timeouts += 1;
        sync_stats.channel_timeouts.fetch_add(1, std::memory_order_relaxed);
        return report.fail("QSC7014", "CHANNELRECEIVE() timed out waiting for data in channel #%lu",
                           static_cast<unsigned long>(channel->id));
      }
      if (!blocking.wait(channel->receive_condition, &channel->receive_waiters, timeout_ms >= 0, remaining,
                         report))
        return false;
    }
  }
  char* reason = nullptr;
  YLValue value = qarvi_task_transfer_materialize_value(context, message, &reason);
  // The absence of a reason decides success; the value itself is not tested.
  const bool delivered = reason == nullptr;
  {
    Locked locked(channel->mutex);
    // Every taken message must be settled exactly once, or its slot stays reserved for good. After
    // a failed rebuild the ring owns the message again, so the error path below must not release
    // it.
    settle_taken_locked(channel, message, delivered);
  }
  if (!delivered) {
    yl_value_release(&value);
    report.fail("QSC7011", "%s", reason);
    std::free(reason);
    return false;
  }
  // A delivered message is in no ring any more, so this is its last use.
  qarvi_task_transfer_release(message);
  *out = value;
  *received = true;
  return true;
}

// Closing stops new sends but keeps the queued messages for receivers. Only the first call answers
// true.
bool channel_close(QarviSyncShared* channel) {
  Locked locked(channel->mutex);
  if (channel->closed) return false;
  channel->closed = 1;
  // Broadcast on both conditions, since every waiter has to look again: senders fail, receivers
  // drain or return empty.
  yl_platform_condition_broadcast(channel->receive_condition);
  yl_platform_condition_broadcast(channel->send_condition);
  return true;
}

// All numbers are read under one lock and so fit together. Messages in flight are not in `count`:
// a channel of capacity 1 can show 0 while a sender still waits.
ChannelView channel_view(QarviSyncShared* channel) {
  Locked locked(channel->mutex);
  return ChannelView{channel->capacity, channel->count,    channel->send_waiters, channel->receive_waiters,
                     channel->sends,    channel->receives, channel->closed != 0};
}

// ---- Status maps -------------------------------------------------------------------------------------

bool status_map(QarviSyncShared* shared, YLValue* out, Report& report) {
  // Declared outside the locked block, so a map that could not be completed is released after the
  // record is unlocked.
  MapBuilder map;
  const char* failure = nullptr;
  {
    Locked locked(shared->mutex);
    map.add("id", count_value(shared->id));
    switch (shared->kind) {
      case QARVI_SYNC_MUTEX:
        map.add("locked", yl_value_logical(shared->locked != 0));
        // A key made from a thread id has its top bit set and is above INT64_MAX, so it appears as
        // a NUMBER; an unlocked mutex shows 0.
        map.add("owner_execution_id", count_value(shared->owner));
        map.add("waiters", count_value(shared->waiters));
        map.add("acquisitions", count_value(shared->acquisitions));
        map.add("contentions", count_value(shared->contentions));
        map.add("timeouts", count_value(shared->timeouts));
        failure = "out of memory creating MUTEXSTATUS() result";
        break;
      case QARVI_SYNC_ATOMIC_INTEGER:
        // Not through count_value, since this number may be negative.
        map.add("value", yl_value_integer(shared->value));
        map.add("operations", count_value(shared->operations));
        failure = "out of memory creating ATOMICINTEGER status";
        break;
      default:
        map.add("capacity", count_value(shared->capacity));
        map.add("count", count_value(shared->count));
        map.add("closed", yl_value_logical(shared->closed != 0));
        map.add("send_waiters", count_value(shared->send_waiters));
        map.add("receive_waiters", count_value(shared->receive_waiters));
        map.add("sends", count_value(shared->sends));
        map.add("receives", count_value(shared->receives));
        map.add("send_timeouts", count_value(shared->send_timeouts));
        map.add("receive_timeouts", count_value(shared->receive_timeouts));
        failure = "out of memory creating CHANNELSTATUS() result";
        break;
    }
  }
  return map.finish(out) || report.fail("QSC7002", "%s", failure);
}

bool process_stats_map(YLValue* out, Report& report) {
  MapBuilder map;
  // Each counter is loaded on its own, so under load the entries may belong to slightly different
  // moments.
  const auto read = [](const std::atomic<uint64_t>& counter) {
    return count_value(counter.load(std::memory_order_relaxed));
  };
  map.add("live_mutexes", read(sync_stats.live_mutexes));
  map.add("live_atomic_integers", read(sync_stats.live_atomic_integers));
  map.add("live_channels", read(sync_stats.live_channels));
  map.add("abandoned_mutexes", read(sync_stats.abandoned_mutexes));
  map.add("lock_errors", read(sync_stats.lock_errors));
  map.add("mutex_timeouts", read(sync_stats.mutex_timeouts));
  map.add("channel_timeouts", read(sync_stats.channel_timeouts));
  return map.finish(out) || report.fail("QSC7002", "out of memory creating SYNCSTATS() result");
}

}  // namespace qsync

// ---- Interface ---------------------------------------------------------------------------------------

extern "C" {

uint32_t qarvi_sync_abi_version(void) {
  return QARVI_SYNC_ABI_VERSION;
}

bool qarvi_sync_abi_is_compatible(uint32_t version) {
  // The upper 16 bits must be equal and the lower 16 must not exceed ours. If this side were
  // 0x00010002, it would accept 0x00010001 but refuse 0x00010003 and 0x00020000.
  return (version >> 16) == (QARVI_SYNC_ABI_VERSION >> 16) &&
         (version & 0xFFFFu) <= (QARVI_SYNC_ABI_VERSION & 0xFFFFu);
}

bool qarvi_sync_value_is(const YLValue* value) {
  return kind_of(value) != 0;
}

bool qarvi_mutex_value_is(const YLValue* value) {
  return is_kind(value, QARVI_SYNC_MUTEX);
}

bool qarvi_atomic_integer_value_is(const YLValue* value) {
  return is_kind(value, QARVI_SYNC_ATOMIC_INTEGER);
}

bool qarvi_channel_value_is(const YLValue* value) {
  return is_kind(value, QARVI_SYNC_CHANNEL);
}

// These are static texts that the caller must not free, and they differ from the type names stored
// in the resource, such as "qarvi.mutex".
const char* qarvi_sync_value_type_name(const YLValue* value) {
  switch (kind_of(value)) {
    case QARVI_SYNC_MUTEX:
      return "MUTEX";
    case QARVI_SYNC_ATOMIC_INTEGER:
      return "ATOMICINTEGER";
    case QARVI_SYNC_CHANNEL:
      return "CHANNEL";
    default:
      return nullptr;
  }
}

// The result carries a reference of its own, which the caller gives back with
// qarvi_sync_shared_release; it keeps the record alive even after `value` is gone.
QarviSyncShared* qarvi_sync_shared_capture(const YLValue* value, char** message) {
  if (!qarvi_sync_value_is(value)) {
    qarvi_task_message_set(message, "expected a shareable synchronization resource");
    return nullptr;
  }
  QarviSyncShared* shared = qsync::shared_of(value);
  if (shared == nullptr) {
    qarvi_task_message_set(message, "synchronization resource is unavailable in the current runtime");
    return nullptr;
  }
  return qarvi_sync_shared_retain(shared);
}

YLValue qarvi_sync_shared_materialize(YLExecutionContext* context, QarviSyncShared* shared, char** message) {
  if (shared == nullptr) {
    qarvi_task_message_set(message, "cannot materialize an empty synchronization resource");
    return yl_value_null();
  }
  qsync::Report report(nullptr, 0, message);
  // The added reference goes to the new value, or is dropped by value_over on failure. The
  // caller's own reference is untouched either way, so one captured record can be materialized
  // several times.
  return value_over(context, qarvi_sync_shared_retain(shared), report);
}

QarviSyncShared* qarvi_sync_shared_retain(QarviSyncShared* shared) {
  // Relaxed order is enough, because the caller already holds a reference and the count cannot
  // reach 0 meanwhile.
  if (shared != nullptr) references_of(shared).fetch_add(1, std::memory_order_relaxed);
  return shared;
}

void qarvi_sync_shared_release(QarviSyncShared* shared) {
  if (shared == nullptr) return;
  // fetch_sub gives the count before the subtraction, so 1 marks the last holder. The
  // acquire-release order lets that holder see what other threads wrote before they released.
  if (references_of(shared).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Nobody else holds the record: nothing can wait on it any more, so it is settled and freed.
  yl_platform_mutex_lock(shared->mutex);
  if (shared->kind == QARVI_SYNC_MUTEX && shared->locked) {
    sync_stats.abandoned_mutexes.fetch_add(1, std::memory_order_relaxed);
    shared->locked = 0;
    shared->owner = 0;
    yl_platform_condition_broadcast(shared->condition);
  }
  if (shared->kind == QARVI_SYNC_CHANNEL) {
    shared->closed = 1;
    // Starts at the head and wraps: with capacity 4, head 3 and count 2, slots 3 and 0 are
    // released. The ring owns these messages, and destroy_record would free only the array.
    for (uint64_t i = 0; i < shared->count; ++i)
      qarvi_task_transfer_release(shared->ring[(shared->head + i) % shared->capacity]);
    shared->count = 0;
  }
  // Must come before destroy_record, which destroys this very mutex. The kind is read for the
  // counter before the record is freed.
  yl_platform_mutex_unlock(shared->mutex);
  live_counter(shared->kind).fetch_sub(1, std::memory_order_relaxed);
  destroy_record(shared);
}

}  // extern "C"
