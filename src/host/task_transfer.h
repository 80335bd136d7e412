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
 * travel: WEBSOCKET, IMAGE, FILE and the rest), and values whose shared parts would make the copy
 * explode. A DATABASE value of the sending task travels as its settings, from which the receiving
 * task opens a connection of its own (through the crossing the database layer installs).
 *
 * Size budget: a body reached along several paths is copied once per path, so a value can expand far
 * beyond what it occupies (an ARRAY holding one inner ARRAY twice, 22 levels deep, is 23 bodies whose
 * copy would hold 12.6 million values). A capture that has made 65,536 records counts the expanded size
 * of the whole value first, each shared body walked once: when copying once per path would add more
 * than QARVI_TASK_TRANSFER_MAX_ADDED_VALUES values to those the value itself holds, it fails with "async
 * value exceeds the maximum transfer size: ..." before it copies on. Values without shared parts are
 * never refused for their size (their copy is as large as they are), and every value within the budget
 * crosses with the results and refusals, in the same order, that copying once per path gives.
 *
 * Ownership: a capture hands the caller a new tree, freed with transfer_free (or its exported name);
 * a tree is immutable (it holds one reference to each task and synchronisation record it names, dropped
 * when it is freed), and any thread may read or rebuild it, also several times. Messages handed out
 * through `char** message` live on the process heap (free with free()); the slot is freed before a new
 * message is stored in it. No function writes to any stream. */
#ifndef QARVI_HOST_TASK_TRANSFER_H
#define QARVI_HOST_TASK_TRANSFER_H

#include <stdbool.h>
#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Values that copying shared bodies once per path may add to one capture: about 200 MB of rebuilt
 * containers at worst, and a fraction of a second. */
#define QARVI_TASK_TRANSFER_MAX_ADDED_VALUES (1u << 20)

/* Levels of nesting below the top value that a capture accepts. */
#define QARVI_TASK_TRANSFER_MAX_DEPTH 128u

typedef struct QarviTaskTransfer QarviTaskTransfer;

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

namespace qarvi::host {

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

/* How DATABASE values cross, installed by the database layer (which sits above this one): the value
 * test, the capture of a value's settings (NULL with the reason in *message, or none for the default
 * "cannot transfer DATABASE value into async task"), the new value made from them in the receiving
 * context, and their release. Installed once, before any task starts; NULL uninstalls. */
typedef struct QarviTaskDatabaseCrossing {
  bool (*is_value)(const YLValue* value);
  void* (*capture)(const YLValue* value, char** message);
  YLValue (*materialize)(YLExecutionContext* context, const void* settings, char** message);
  void (*release)(void* settings);
} QarviTaskDatabaseCrossing;

void transfer_install_database_crossing(const QarviTaskDatabaseCrossing* crossing);

}  // namespace qarvi::host
#endif

#endif
