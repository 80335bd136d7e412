/* MUTEX, ATOMICINTEGER and CHANNEL values: the shared state through which tasks meet. Each value is a
 * NATIVE_RESOURCE whose payload is a process-wide, reference-counted record; a value in any runtime is
 * one reference to it, and passing the value into a task makes another value over the same record in
 * the task's runtime. A MUTEX is owned by the locking task's execution id (outside tasks: the thread id
 * with bit 63 set), an ATOMICINTEGER is a checked 64-bit integer, a CHANNEL a bounded queue of
 * deep-copied messages that can be closed. This family also serves the twenty synchronisation
 * built-ins, the members and methods of the three kinds and the process-wide counters.
 *
 * Every wait (LOCK, CHANNEL send and receive) blocks on the record's condition on the monotonic clock,
 * bracketed for the task pool, so that a waiting pool thread never holds back queued tasks; a pool
 * thread that may not wait fails its wait instead ("QSC7000" with the pool's message).
 *
 * Ownership: records free themselves when their last reference goes (a locked MUTEX is then counted
 * abandoned, a CHANNEL closed and its messages freed). Operations with a result slot set it to NULL
 * first and hand the caller one reference on success. A code buffer (when its size is not 0) receives
 * the "QSC" code of a failure; messages handed out through `char** message` live on the process heap
 * (free()), and the slot is freed before a new message is stored in it. Any thread may use any record;
 * values are used by the thread that has their runtime entered. */
#ifndef QARVI_HOST_SYNC_VALUES_H
#define QARVI_HOST_SYNC_VALUES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef uint32_t QarviSyncKind;
enum { QARVI_SYNC_MUTEX = 1, QARVI_SYNC_ATOMIC_INTEGER = 2, QARVI_SYNC_CHANNEL = 3 };

#define QARVI_SYNC_ABI_VERSION 0x10000u
/* Largest CHANNEL capacity. */
#define QARVI_SYNC_MAX_CHANNEL_CAPACITY 65536u

/* The shared record behind a value; its fields are the family's own. */
typedef struct QarviSyncShared QarviSyncShared;

/* 0x10000 (1.0); compatible: major 1, minor 0. */
uint32_t qarvi_sync_abi_version(void);
bool qarvi_sync_abi_is_compatible(uint32_t version);

/* True for the names of the SYNC rows of the built-in table, ignoring ASCII case; false for NULL. */
bool qarvi_sync_is_builtin(const char* name);
/* True when the family has a routine for the catalog id. */
bool qarvi_sync_serves(uint32_t id);

/* Runs the built-in `name` (messages repeat it as passed) over the lent arguments in `context`, which
 * must be the calling thread's current context. True with the result in *result; false with the code
 * in `code` and the message in *message. */
bool qarvi_sync_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                               size_t argument_count, YLValue* result, char* code, size_t code_size,
                               char** message);
/* qarvi_sync_builtin_invoke for the routine of catalog id `id` (`name` is what messages repeat). */
bool qarvi_sync_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                            const YLValue* arguments, size_t argument_count, YLValue* result, char* code,
                            size_t code_size, char** message);

/* Reads the property `name` (ASCII case-insensitive) of a MUTEX, ATOMICINTEGER or CHANNEL value. */
bool qarvi_sync_get_member(const YLValue* value, const char* name, YLValue* result, char** message);

/* Runs the method `name` (ASCII case-insensitive) of a MUTEX, ATOMICINTEGER or CHANNEL receiver. */
bool qarvi_sync_invoke(YLExecutionContext* context, const YLValue* receiver, const char* name,
                       const YLValue* arguments, size_t argument_count, YLValue* result, char* code,
                       size_t code_size, char** message);

/* Kind tests: a NATIVE_RESOURCE of this family with that type name ("qarvi.mutex",
 * "qarvi.atomic_integer", "qarvi.channel"), reachable or not; false for NULL. */
bool qarvi_sync_value_is(const YLValue* value);
bool qarvi_mutex_value_is(const YLValue* value);
bool qarvi_atomic_integer_value_is(const YLValue* value);
bool qarvi_channel_value_is(const YLValue* value);
/* "MUTEX", "ATOMICINTEGER", "CHANNEL", or NULL for any other value. */
const char* qarvi_sync_value_type_name(const YLValue* value);

/* Sharing across runtimes (value transfer). A capture returns the value's record with one more
 * reference, or NULL with "expected a shareable synchronization resource" (another value) or
 * "synchronization resource is unavailable in the current runtime" (payload not reachable here). */
QarviSyncShared* qarvi_sync_shared_capture(const YLValue* value, char** message);
/* A new value of the record's kind over the record in the runtime of `context` (current on the calling
 * thread), holding one more reference; NULL with the reason. */
YLValue qarvi_sync_shared_materialize(YLExecutionContext* context, QarviSyncShared* shared, char** message);
/* Adds one reference (NULL passes through); drops one (NULL ignored). */
QarviSyncShared* qarvi_sync_shared_retain(QarviSyncShared* shared);
void qarvi_sync_shared_release(QarviSyncShared* shared);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
