/* Value transfer between runtimes: the deep copy through which a value crosses from one runtime to
 * another (task arguments, receivers and global snapshots going into a task, results coming back,
 * CHANNEL messages). A capture copies the value into a QarviTaskTransfer that refers to no runtime; a
 * rebuild makes a new value from it in the receiving runtime, possibly on another thread.
 *
 * Plain data is copied: NULL, LOGICAL, INTEGER, NUMBER, DECIMAL (as its digits), STRING, DATE, DATETIME,
 * ARRAY, MAP (in entry order), OBJECT (class name, module identity and typed properties in order, no
 * class metadata) and ERROR (code, message and location, no call-stack frames). TASK, MUTEX,
 * ATOMICINTEGER and CHANNEL values travel as references to their shared records and arrive as new values
 * over the same records. Refused: cycles, more than 128 levels of nesting below the top value, CODEBLOCK
 * values, native resources (all of them in CHANNEL messages; in tasks every one whose family cannot
 * travel: WEBSOCKET, IMAGE, FILE and the rest, and for now DATABASE, whose value family is not available
 * in this engine build), and values whose shared parts would make the copy explode: a body reached
 * along several paths is copied once per path, and beyond QARVI_TASK_TRANSFER_MAX_SHARED_COPIES such
 * extra copies the capture fails instead of copying on.
 *
 * Ownership: a capture hands the caller a new tree, freed with transfer_free (or its exported name);
 * a tree is immutable (it holds one reference to each task and synchronisation record it names, dropped
 * when it is freed), and any thread may read or rebuild it, also several times. Messages handed out
 * through `char** message` live on the process heap (free with free()); the slot is freed before a new
 * message is stored in it. No function writes to any stream. */
#ifndef QARVI_VM_TASK_TRANSFER_H
#define QARVI_VM_TASK_TRANSFER_H

#include <stdbool.h>
#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Extra copies (values copied again because a body is reached along more than one path) that one
 * capture may make. */
#define QARVI_TASK_TRANSFER_MAX_SHARED_COPIES (1u << 24)

/* Levels of nesting below the top value that a capture accepts. */
#define QARVI_TASK_TRANSFER_MAX_DEPTH 128u

typedef struct QarviTaskTransfer QarviTaskTransfer;

/* Copies the value (NULL: no value, captured as NULL) on the thread that has its runtime entered. With
 * `native_resources_allowed` false (CHANNEL messages) every native resource is refused. A new tree, or
 * NULL with the reason in *message ("out of memory copying value into async task" when memory ran out). */
QarviTaskTransfer* transfer_capture_value(const YLValue* value, bool native_resources_allowed,
                                          char** message);

/* A new value rebuilt from the tree in the runtime of `context`, which must be the calling thread's
 * current context; NULL with the reason in *message. The tree is left as it was. */
YLValue transfer_materialize(YLExecutionContext* context, const QarviTaskTransfer* transfer, char** message);

/* Frees a tree; NULL is ignored. */
void transfer_free(QarviTaskTransfer* transfer);

#pragma GCC visibility push(default)

/* The forms CHANNEL messages use: a capture that refuses every native resource, the rebuild and the
 * free above. */
QarviTaskTransfer* qarvi_task_transfer_capture_data(const YLValue* value, char** message);
YLValue qarvi_task_transfer_materialize_value(YLExecutionContext* context, const QarviTaskTransfer* transfer,
                                              char** message);
void qarvi_task_transfer_release(QarviTaskTransfer* transfer);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
