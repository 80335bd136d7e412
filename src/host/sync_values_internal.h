/* Inside the synchronisation values: the shared record, the failure report of an operation, and the
 * operations on records that the built-ins, members and methods share. C++ only.
 *
 * Ownership: operations borrow the record; a caller holds a reference for the length of the call.
 * Values made here hand their caller one reference. */
#ifndef QARVI_HOST_SYNC_VALUES_INTERNAL_H
#define QARVI_HOST_SYNC_VALUES_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "host/sync_values.h"
#include "host/task_transfer.h"
#include "runtime/platform.h"

struct QarviSyncShared {
  int32_t reference_count; /* atomic */
  QarviSyncKind kind;
  uint64_t id;            /* one process-wide sequence from 1 for all three kinds */
  YLPlatformMutex* mutex; /* guards every field below */

  /* MUTEX */
  YLPlatformCondition* condition; /* signalled once per unlock */
  uint8_t locked;
  uint64_t owner; /* owner key, 0 while unlocked */
  uint64_t waiters;
  uint64_t acquisitions;
  uint64_t contentions; /* LOCKs that found another owner and had to wait */
  uint64_t timeouts;

  /* ATOMICINTEGER */
  int64_t value;
  uint64_t operations;

  /* CHANNEL */
  YLPlatformCondition* receive_condition; /* signalled once per message put in */
  YLPlatformCondition* send_condition;    /* signalled once per slot given back */
  QarviTaskTransfer** ring;               /* capacity slots; an occupied slot owns its message */
  uint64_t capacity;
  uint64_t head;
  uint64_t tail;
  uint64_t count;
  /* Messages taken out by receivers that are still rebuilding them: their slots stay reserved, so a
   * message whose rebuild fails goes back to the front of the queue. */
  uint64_t in_flight;
  uint64_t send_waiters;
  uint64_t receive_waiters;
  uint8_t closed;
  uint64_t sends;
  uint64_t receives;
  uint64_t send_timeouts;
  uint64_t receive_timeouts;
};

namespace qsync {

/* Where a failing operation puts its code and message: the caller's code buffer (may be absent) and
 * message slot. Messages are cut at 767 bytes. */
class Report {
 public:
  Report(char* code, size_t code_size, char** message)
      : code_(code), code_size_(code_size), message_(message) {}
  /* Stores code and message; always false, so that `return report.fail(...)` ends an operation. */
  bool fail(const char* code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  /* True once a failure was stored through this report. */
  bool failed() const { return failed_; }

 private:
  char* code_;
  size_t code_size_;
  char** message_;
  bool failed_ = false;
};

/* The record of a value when it is of this family and its payload is reachable here; NULL otherwise. */
QarviSyncShared* shared_of(const YLValue* value);

/* A new record of `kind` (reference count 1) and a value over it in `context`, which takes that
 * reference; NULL ("QSC7002") on failure. A CHANNEL gets `capacity` slots, an ATOMICINTEGER starts at
 * `initial`. */
YLValue new_value(YLExecutionContext* context, QarviSyncKind kind, uint64_t capacity, int64_t initial,
                  Report& report);

/* The owner key of the calling code: the running task's execution id, else the thread id with bit 63
 * set. */
uint64_t caller_owner_key();

/* LOCK with a time-out in milliseconds (negative: none; 0: one try). "QSC7003" recursive, "QSC7004"
 * timed out. */
bool mutex_lock(QarviSyncShared* mutex, int64_t timeout_ms, Report& report);
/* UNLOCK by the caller's key; "QSC7005" when unlocked or held by another key. */
bool mutex_unlock(QarviSyncShared* mutex, Report& report);

/* ATOMICINTEGER operations; each counts one operation. */
int64_t atomic_get(QarviSyncShared* atomic);
int64_t atomic_exchange(QarviSyncShared* atomic, int64_t value);
/* "QSC7015" when the sum would overflow (nothing changes then). */
bool atomic_add(QarviSyncShared* atomic, int64_t delta, int64_t* sum, Report& report);
bool atomic_compare_exchange(QarviSyncShared* atomic, int64_t expected, int64_t desired);

/* How a send or receive behaves when it would have to wait. */
enum class Wait { kBlock, kTry };

/* Sends a deep copy of `value`. With Wait::kTry a full channel answers true with *queued false and
 * frees the copy; otherwise the wait ends at the time-out ("QSC7013"). `routine` names the operation in
 * messages ("CHANNELSEND", "CHANNEL.TrySend"). */
bool channel_send(QarviSyncShared* channel, const YLValue* value, int64_t timeout_ms, Wait wait,
                  const char* routine, bool* queued, Report& report);
/* Takes the next message and rebuilds it in `context` into *out; *received false (and *out NULL) when
 * the channel is closed and empty, or empty under Wait::kTry. A message that cannot be rebuilt goes
 * back to the front of the queue ("QSC7011"). */
bool channel_receive(YLExecutionContext* context, QarviSyncShared* channel, int64_t timeout_ms, Wait wait,
                     YLValue* out, bool* received, Report& report);
/* True when this call closed the channel. */
bool channel_close(QarviSyncShared* channel);

/* Fields read under the record's lock. */
struct ChannelView {
  uint64_t capacity, count, send_waiters, receive_waiters, sends, receives;
  bool closed;
};
ChannelView channel_view(QarviSyncShared* channel);

/* The status map of the record ("QSC7002" when it cannot be made). */
bool status_map(QarviSyncShared* shared, YLValue* out, Report& report);
/* The seven process counters as a map. */
bool process_stats_map(YLValue* out, Report& report);

}  // namespace qsync

#endif
