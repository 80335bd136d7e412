// TASK values: records, values, AWAIT, members, methods, the thread built-ins and completed tasks.
#include "host/task_values.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "host/task_message.h"
#include "host/task_pool.h"
#include "host/task_transfer.h"
#include "host/task_values_internal.h"
#include "program/bytecode_module.h"
#include "runtime/builtin_catalog.h"
#include "runtime/native_resource.h"

using namespace qarvi::host;

namespace {

// Keeps the shared record behind TASK values and answers AWAIT, members, methods and the thread
// built-ins from it. A finished run leaves its outcome in the record as a transfer tree or as an
// error code and message. The first AWAIT in the owner runtime rebuilds that into a stored value,
// and later ones return copies of it. Fields that change while the task is shared are accessed
// under the record's mutex. Each TASK value holds a reference which its finalizer drops. The
// stored value is released earlier, with the last TASK value in the owner runtime, because it
// belongs to that runtime.
constexpr const char kTypeName[] = "qarvi.task";
constexpr const char kTaskFailed[] = "async task failed";
constexpr const char kDefaultFailureCode[] = "YLR3033";
constexpr uint64_t kNanosPerMilli = 1000000;

// Holds the record's mutex for one scope. Functions whose names end in _locked expect such a guard
// in their caller. The destructor still uses the record, so the scope must close before a
// reference is dropped that could free it.
class Locked {
 public:
  explicit Locked(QarviTask* task) : task_(task) { yl_platform_mutex_lock(task_->mutex); }
  ~Locked() { yl_platform_mutex_unlock(task_->mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  QarviTask* task_;
};

// The comparison ignores ASCII case, so "isfaulted" and "IsFaulted" name the same member. The list
// lets aliases share one branch.
bool name_is(const char* name, std::initializer_list<const char*> names) {
  for (const char* candidate : names)
    if (yl_ascii_iequal(name, candidate)) return true;
  return false;
}

// A null or zero-sized buffer is skipped, so callers may decline the code. A code longer than the
// buffer is cut and still terminated.
void set_code(char* code, size_t code_size, const char* text) {
  if (code != nullptr && code_size > 0) std::snprintf(code, code_size, "%s", text);
}

// Clears both outputs before any check, so an early refusal never leaves the caller with an
// uninitialised value or an old code.
void start_call(YLValue* result, char* code, size_t code_size) {
  if (result != nullptr) *result = yl_value_null();
  if (code != nullptr && code_size > 0) code[0] = '\0';
}

// Returns false in every case, so a refusal can be written as one return statement. The result
// slot is not touched here.
bool fail(char* code, size_t code_size, char** message, const char* code_text, const char* text) {
  set_code(code, code_size, code_text);
  qarvi_task_message_set(message, "%s", text);
  return false;
}

const char* code_or_default(const char* code) {
  return code != nullptr && code[0] != '\0' ? code : kDefaultFailureCode;
}

// Handed to qarvi_task_record_init as the record's destroy callback. It also has to cope with a
// record that was only partly filled: calloc left the unused pointers null and the counts zero,
// and the release calls accept that.
void free_task_record(QarviTask* task) {
  // A stored result outlives its TASK values only on a failed start, on the owner's thread.
  if (task->stored) yl_value_release(&task->stored_result);
  transfer_free(task->result_transfer);
  qtask::free_inputs(task);
  std::free(task->error_message);
  yl_bytecode_module_free(task->module);
  qarvi_task_record_destroy(task);
  std::free(task);
}

// Needs the mutex held. A successful end leaves the error fields as they are; a faulted one copies
// the message, so the caller keeps its own. Waiters must be woken separately, once the lock is
// released.
void store_final_locked(QarviTask* task, bool faulted, const char* code, const char* message) {
  if (faulted) {
    task->faulted = 1;
    // The code is cut to the size of the record's array. A null or empty code is stored as
    // YLR3033, so a fault stored here has a code to report.
    std::snprintf(task->error_code, sizeof task->error_code, "%s", code_or_default(code));
    std::free(task->error_message);
    task->error_message = message != nullptr ? yl_xstrdup(message) : nullptr;
  }
  task->state = faulted ? QARVI_TASK_FAULTED : QARVI_TASK_COMPLETED;
  task->end_time_ns = yl_platform_monotonic_time_ns();
}

// Runs once for each TASK value that goes away, in whichever runtime it lived; user_data is that
// runtime. Values in other runtimes were not counted as owner handles, so they only drop their
// reference.
void task_finalizer(void* payload, void* user_data) {
  auto* task = static_cast<QarviTask*>(payload);
  YLValue stored = yl_value_null();
  if (yl_runtime_id(static_cast<YLRuntime*>(user_data)) == task->owner_runtime_id) {
    Locked locked(task);
    task->owner_handle_count -= 1;
    // The stored result belongs to the owner runtime: it goes with the last of its TASK values there.
    if (task->owner_handle_count == 0 && task->stored) {
      // The value is moved out and the slot cleared, so a later free_task_record does not release
      // it again.
      stored = task->stored_result;
      task->stored_result = yl_value_null();
      task->stored = 0;
    }
  }
  // Released outside the lock: the result may hold TASK values of other tasks.
  yl_value_release(&stored);
  // Comes after the guard's scope has closed: this may be the last reference, and unlocking a
  // freed record's mutex would touch dead memory.
  task_payload_release(task);
}

// An end of 0 means the task has not ended, so the current time is used. With start 5,000,000 and
// end 12,900,000 the difference is 7,900,000 ns, which gives 7 ms. An end that is not later than
// the start gives 0 instead of wrapping around in unsigned arithmetic.
uint64_t elapsed_ms(uint64_t start_ns, uint64_t end_ns) {
  const uint64_t end = end_ns != 0 ? end_ns : yl_platform_monotonic_time_ns();
  return end > start_ns ? (end - start_ns) / kNanosPerMilli : 0;
}

// The flag and the state can differ: when a completed task's result cannot be rebuilt,
// rebuild_result sets the flag and leaves the state. Such a task reports Status "completed" and
// IsFaulted true.
bool is_faulted_locked(const QarviTask* task) {
  return task->faulted != 0 || task->state == QARVI_TASK_FAULTED;
}

const char* failure_text_locked(const QarviTask* task) {
  return task->error_message != nullptr ? task->error_message : kTaskFailed;
}

// ---- AWAIT ---------------------------------------------------------------------------------------------

YLSourceLocation async_location() {
  return YLSourceLocation{"<async>", 0, 1, 1};
}

// The result as the owner runtime sees it: the captured result rebuilt, or an ERROR for a task that
// ended without one. A rebuild failure makes the task count as faulted.
YLValue rebuild_result(YLExecutionContext* context, QarviTask* task) {
  const QarviTaskTransfer* captured = nullptr;
  std::string code;
  std::string text;
  {
    // The code and text are copied while locked. The tree needs only its pointer: it is immutable
    // and is freed with the record, so it can be read after the lock is released.
    Locked locked(task);
    captured = task->result_transfer;
    code = code_or_default(task->error_code);
    text = failure_text_locked(task);
  }
  if (captured == nullptr) return yl_value_error(code.c_str(), text.c_str(), async_location());
  char* reason = nullptr;
  YLValue value = transfer_materialize(context, captured, &reason);
  // Success is told by the missing reason and not by the value, because NULL is also a valid task
  // result.
  if (reason == nullptr) return value;
  yl_value_release(&value);
  YLValue error = yl_value_error("YLR3031", reason, async_location());
  std::free(reason);
  Locked locked(task);
  // stored_result reads this flag straight afterwards, so the failed rebuild is remembered as an
  // error and later AWAITs fail the same way without trying again.
  task->faulted = 1;
  return error;
}

// The shared reference of the stored result, made once per owner runtime.
YLValue stored_result(YLExecutionContext* context, QarviTask* task, bool* is_error) {
  bool stored = false;
  {
    // The lock covers only the test. Rebuilding runs without it because it creates runtime values
    // and takes the same mutex itself, so holding it here would lock twice.
    Locked locked(task);
    stored = task->stored != 0;
  }
  if (!stored) {
    // Only the owner runtime's thread stores or drops the result, so nothing stores it meanwhile.
    YLValue value = rebuild_result(context, task);
    Locked locked(task);
    task->stored_result = value;
    task->stored = 1;
    // A task that ended normally but returned an ERROR value counts as failed too, so its AWAIT
    // returns false with that ERROR's code.
    task->result_is_error = task->faulted != 0 || value.kind == YL_VALUE_ERROR;
  }
  Locked locked(task);
  *is_error = task->result_is_error != 0;
  // The caller gets its own copy while the record keeps the stored value, so a task can be awaited
  // repeatedly.
  return yl_value_copy(task->stored_result);
}

bool await_task(YLExecutionContext* context, QarviTask* task, int64_t timeout_ms, YLValue* result, char* code,
                size_t code_size, char** message) {
  // Tested before waiting, so a TASK that crossed into another runtime is refused at once, even
  // when it has finished. The stored result is a value of the owner runtime and cannot be handed
  // to another.
  if (yl_runtime_id(yl_execution_context_runtime(context)) != task->owner_runtime_id)
    return fail(code, code_size, message, "YLR3030", "TASK belongs to another Qarvi runtime");
  char* reason = nullptr;
  const QarviTaskWait waited = task_wait_ready(task, timeout_ms, &reason);
  if (waited == QARVI_TASK_WAIT_TIMED_OUT) {
    std::free(reason);
    return fail(code, code_size, message, "YLR3032", "async task wait timed out");
  }
  if (waited != QARVI_TASK_WAIT_READY) {
    // The wait could not even start (the system refused the thread it needed): no time-out.
    fail(code, code_size, message, kDefaultFailureCode,
         reason != nullptr ? reason : "async task wait failed");
    // Freed only now because the failure message above is formatted from it.
    std::free(reason);
    return false;
  }
  bool is_error = false;
  *result = stored_result(context, task, &is_error);
  // On failure the result slot keeps the stored value, so the caller receives the ERROR along with
  // the code and message and has to release it.
  if (!is_error) return true;
  const YLRuntimeError* error = yl_value_as_error(result);
  std::string failure_code = error != nullptr ? error->code : "";
  // Reached when the ERROR has an empty code, or when a completed task was marked faulted with a
  // value that is no ERROR. The record's own code is used then, or YLR3033 if that is empty as
  // well.
  if (failure_code.empty()) {
    Locked locked(task);
    failure_code = code_or_default(task->error_code);
  }
  set_code(code, code_size, failure_code.c_str());
  // The message is the text of the stored value, not the record's error_message, which may be
  // absent when the rebuild failed.
  char* text = yl_value_to_string(result);
  qarvi_task_message_set(message, "%s", text != nullptr && text[0] != '\0' ? text : kTaskFailed);
  std::free(text);
  return false;
}

// ---- Members, methods and built-ins --------------------------------------------------------------------

bool read_property(QarviTask* task, const char* name, YLValue* out) {
  Locked locked(task);
  const QarviTaskState state = task->state;
  if (name_is(name, {"Status"})) {
    *out = yl_value_string(qarvi_task_state_name(state));
  } else if (name_is(name, {"ThreadId", "Id"})) {
    *out = yl_value_integer(static_cast<int64_t>(task->thread_id));
  } else if (name_is(name, {"ErrorMessage"})) {
    *out = yl_value_string(is_faulted_locked(task) ? failure_text_locked(task) : "");
  } else if (name_is(name, {"IsCompleted"})) {
    *out = yl_value_logical(qarvi_task_state_is_final(state));
  } else if (name_is(name, {"IsRunning"})) {
    *out = yl_value_logical(state == QARVI_TASK_PENDING || state == QARVI_TASK_RUNNING);
  } else if (name_is(name, {"IsFaulted"})) {
    *out = yl_value_logical(is_faulted_locked(task));
  } else if (name_is(name, {"ElapsedMs"})) {
    *out = yl_value_integer(static_cast<int64_t>(elapsed_ms(task->start_time_ns, task->end_time_ns)));
  } else {
    return false;
  }
  return true;
}

// Waits for the end without building or storing a result, so it needs no execution context and
// works in any runtime that holds the TASK. It judges by the state alone: a task that completed
// with an ERROR value, or whose result could not be rebuilt, still passes.
bool wait_only(QarviTask* task, char* code, size_t code_size, char** message) {
  char* reason = nullptr;
  const QarviTaskWait waited = task_wait_ready(task, -1, &reason);
  std::free(reason);
  if (waited != QARVI_TASK_WAIT_READY)
    return fail(code, code_size, message, kDefaultFailureCode, "dependency task wait failed");
  Locked locked(task);
  if (task->state != QARVI_TASK_FAULTED) return true;
  set_code(code, code_size, code_or_default(task->error_code));
  qarvi_task_message_set(message, "%s",
                         task->error_message != nullptr ? task->error_message : "dependency task failed");
  return false;
}

// THREADSTATUS has its own vocabulary, different from the Status member: a pending task is
// "QUEUED" here and "pending" there, and a faulted one is "FAILED" against "faulted".
const char* thread_status_name(QarviTaskState state) {
  switch (state) {
    case QARVI_TASK_PENDING:
      return "QUEUED";
    case QARVI_TASK_RUNNING:
      return "RUNNING";
    case QARVI_TASK_COMPLETED:
      return "COMPLETED";
    case QARVI_TASK_FAULTED:
      return "FAILED";
    default:
      return "UNKNOWN";
  }
}

// The answer of a THREADS row of the built-in table about `task`.
YLValue thread_builtin_answer(uint32_t id, QarviTask* task) {
  Locked locked(task);
  switch (id) {
    case YL_BUILTIN_ID_THREADSTATUS:
      return yl_value_string(thread_status_name(task->state));
    case YL_BUILTIN_ID_THREADDONE:
      return yl_value_logical(qarvi_task_state_is_final(task->state));
    case YL_BUILTIN_ID_THREADERROR:
      return yl_value_string(is_faulted_locked(task) ? failure_text_locked(task) : "");
    // The caller has already refused ids outside the thread group and answered THREADPOOLSIZE, so
    // what arrives here asks for the thread id.
    default:
      return yl_value_integer(static_cast<int64_t>(task->thread_id));
  }
}

// ---- Completed tasks -----------------------------------------------------------------------------------

// The failure a completed task records for `value`: an ERROR's own code and message, else its text.
void record_completed_failure(QarviTask* task, const YLValue* value) {
  const YLRuntimeError* error = yl_value_as_error(value);
  std::snprintf(task->error_code, sizeof task->error_code, "%s",
                code_or_default(error != nullptr ? error->code : nullptr));
  if (error != nullptr && error->message != nullptr) {
    task->error_message = yl_xstrdup(error->message);
    return;
  }
  char* text = yl_value_to_string(value);
  task->error_message = yl_xstrdup(text != nullptr && text[0] != '\0' ? text : kTaskFailed);
  std::free(text);
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------------------

namespace qtask {

// Clears each pointer and count after freeing, so the inputs can be dropped early and
// free_task_record can call this again without a double free. It takes no lock; the caller must
// know that nobody is using the inputs.
void free_inputs(QarviTask* task) {
  transfer_free(task->receiver);
  task->receiver = nullptr;
  for (uint64_t i = 0; i < task->argument_count; ++i) transfer_free(task->arguments[i]);
  std::free(task->arguments);
  task->arguments = nullptr;
  task->argument_count = 0;
  for (uint64_t i = 0; i < task->global_count; ++i) {
    std::free(task->globals[i].name);
    transfer_free(task->globals[i].value);
  }
  std::free(task->globals);
  task->globals = nullptr;
  task->global_count = 0;
}

// The two texts let each caller word its own failures. The caller receives the record with one
// reference, which either passes to a TASK value or is dropped with task_payload_release.
QarviTask* new_task(YLRuntime* owner, const char* no_memory, const char* no_primitives, char** message) {
  auto* task = static_cast<QarviTask*>(std::calloc(1, sizeof(QarviTask)));
  if (task == nullptr) {
    qarvi_task_message_set(message, "%s", no_memory);
    return nullptr;
  }
  if (!qarvi_task_record_init(task, task_worker_execute, free_task_record)) {
    // Plain free, not free_task_record: the record was never initialised, so there is nothing to
    // destroy in it.
    std::free(task);
    qarvi_task_message_set(message, "%s", no_primitives);
    return nullptr;
  }
  task->owner_runtime_id = yl_runtime_id(owner);
  task->start_time_ns = yl_platform_monotonic_time_ns();
  return task;
}

// Ends a task that has no result tree; AWAIT then makes an ERROR from this code and message.
void store_failure(QarviTask* task, const char* code, const char* message) {
  {
    Locked locked(task);
    store_final_locked(task, true, code, message);
  }
  // The state was changed under the mutex, so a waiter that tests it under the same mutex cannot
  // miss the change, and those woken do not immediately block on a lock still held here.
  yl_platform_condition_broadcast(task->condition);
}

// The record takes over the tree and frees it at its own end. An earlier tree would be overwritten
// without being freed, so a task may store its result once.
void store_result(QarviTask* task, QarviTaskTransfer* result, bool faulted, const char* code,
                  const char* message) {
  {
    Locked locked(task);
    task->result_transfer = result;
    store_final_locked(task, faulted, code, message);
  }
  yl_platform_condition_broadcast(task->condition);
}

}  // namespace qtask

extern "C" {

uint32_t qarvi_task_abi_version(void) {
  return QARVI_TASK_ABI_VERSION;
}

// The upper 16 bits must match and the lower 16 bits may not exceed ours. If ours were 0x00010002,
// then 0x00010001 would be accepted, while 0x00010003 and 0x00020000 would be refused.
bool qarvi_task_abi_is_compatible(uint32_t version) {
  return (version >> 16) == (QARVI_TASK_ABI_VERSION >> 16) &&
         (version & 0xFFFFu) <= (QARVI_TASK_ABI_VERSION & 0xFFFFu);
}

const char* qarvi_task_state_name(QarviTaskState state) {
  switch (state) {
    case QARVI_TASK_PENDING:
      return "pending";
    case QARVI_TASK_RUNNING:
      return "running";
    case QARVI_TASK_COMPLETED:
      return "completed";
    case QARVI_TASK_FAULTED:
      return "faulted";
    default:
      return "unknown";
  }
}

bool qarvi_task_value_is(const YLValue* value) {
  return task_payload(value) != nullptr;
}

QarviTaskState qarvi_task_state(const YLValue* value) {
  QarviTask* task = task_payload(value);
  // A value that is no TASK reads as faulted, so a caller polling for a final state does not wait
  // forever.
  if (task == nullptr) return QARVI_TASK_FAULTED;
  return qarvi_task_record_state(task);
}

bool qarvi_task_await(YLExecutionContext* context, const YLValue* task_value, int64_t timeout_ms,
                      YLValue* result, char* code, size_t code_size, char** message) {
  start_call(result, code, code_size);
  QarviTask* task = task_payload(task_value);
  if (result == nullptr || context == nullptr || task == nullptr)
    return fail(code, code_size, message, "YLR3030", "AWAIT requires a TASK value and execution context");
  return await_task(context, task, timeout_ms, result, code, code_size, message);
}

bool qarvi_task_get_member(const YLValue* task_value, const char* name, YLValue* result, char** message) {
  if (result != nullptr) *result = yl_value_null();
  QarviTask* task = task_payload(task_value);
  if (result == nullptr || task == nullptr || name == nullptr) {
    qarvi_task_message_set(message, "TASK member access requires a task and member name");
    return false;
  }
  if (read_property(task, name, result)) return true;
  qarvi_task_message_set(message, "TASK has no property named '%s'", name);
  return false;
}

bool qarvi_task_invoke(YLExecutionContext* context, const YLValue* task_value, const char* name,
                       const YLValue* arguments, size_t argument_count, YLValue* result, char* code,
                       size_t code_size, char** message) {
  start_call(result, code, code_size);
  if (result == nullptr)
    return fail(code, code_size, message, "YLR3030", "TASK method invocation requires a result destination");
  if (name == nullptr) return fail(code, code_size, message, "YLR3030", "TASK method name is required");
  // A null array counts as no arguments whatever count came with it, so the checks below can index
  // the array freely.
  if (arguments == nullptr) argument_count = 0;
  if (name_is(name, {"Await", "Wait", "Result"})) {
    if (argument_count > 1 || (argument_count == 1 && arguments[0].kind != YL_VALUE_INTEGER))
      return fail(code, code_size, message, "YLR3030",
                  "TASK.Await([timeoutMs]) accepts zero or one INTEGER argument");
    const int64_t timeout = argument_count == 1 ? arguments[0].as.integer : -1;
    // -1 is the internal mark for a call without a timeout, so a script may not pass it: Await()
    // waits with -1, Await(250) with 250, and Await(-1) is refused.
    if (argument_count == 1 && timeout < 0)
      return fail(code, code_size, message, "YLR3030", "TASK timeout cannot be negative");
    return qarvi_task_await(context, task_value, timeout, result, code, code_size, message);
  }
  if (name_is(name, {"WaitOnly", "JoinDependency"})) {
    QarviTask* task = task_payload(task_value);
    if (argument_count != 0 || task == nullptr)
      return fail(code, code_size, message, "YLR3030",
                  "TASK.WaitOnly() expects no arguments and a valid TASK receiver");
    return wait_only(task, code, code_size, message);
  }
  set_code(code, code_size, "YLR3030");
  qarvi_task_message_set(message, "TASK has no method named '%s'", name);
  return false;
}

bool qarvi_task_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_THREADS;
}

bool qarvi_task_serves(uint32_t id) {
  // A range test, so it relies on the catalogue numbering the thread built-ins consecutively, from
  // THREADSTATUS to THREADPOOLSIZE.
  return id >= YL_BUILTIN_ID_THREADSTATUS && id <= YL_BUILTIN_ID_THREADPOOLSIZE;
}

bool qarvi_task_builtin_invoke(const char* name, const YLValue* arguments, size_t argument_count,
                               YLValue* result, char** message) {
  return qarvi_task_builtin_run(yl_builtin_id_for_name(name), name, arguments, argument_count, result,
                                message);
}

bool qarvi_task_builtin_run(uint32_t id, const char* name, const YLValue* arguments, size_t argument_count,
                            YLValue* result, char** message) {
  if (result != nullptr) *result = yl_value_null();
  if (!qarvi_task_serves(id)) {
    qarvi_task_message_set(message, "unknown named-thread inspection function");
    return false;
  }
  // Handled before the argument checks because it is the one built-in of the group that concerns
  // the pool and takes no TASK.
  if (id == YL_BUILTIN_ID_THREADPOOLSIZE) {
    if (argument_count != 0 || result == nullptr) {
      qarvi_task_message_set(message, "THREADPOOLSIZE() expects no arguments");
      return false;
    }
    *result = yl_value_integer(static_cast<int64_t>(qarvi_task_pool_size()));
    return true;
  }
  if (argument_count != 1 || arguments == nullptr || result == nullptr) {
    qarvi_task_message_set(message, "%s() expects exactly one THREAD/TASK argument", name);
    return false;
  }
  QarviTask* task = task_payload(&arguments[0]);
  if (task == nullptr) {
    qarvi_task_message_set(message, "%s() expects a THREAD/TASK value", name);
    return false;
  }
  *result = thread_builtin_answer(id, task);
  return true;
}

YLValue qarvi_task_create_completed(YLExecutionContext* context, const YLValue* value, bool faulted,
                                    char** message) {
  if (context == nullptr || value == nullptr) {
    qarvi_task_message_set(message, "execution context and completed value are required");
    return yl_value_null();
  }
  QarviTask* task = qtask::new_task(yl_execution_context_runtime(context), "out of memory creating TASK",
                                    "cannot create TASK synchronization primitives", message);
  if (task == nullptr) return yl_value_null();
  // The value is already in the owner runtime, so it is stored directly without a transfer tree,
  // and AWAIT skips the rebuild.
  task->stored_result = yl_value_copy(*value);
  task->stored = 1;
  // Only the caller's flag decides here: an ERROR value passed with faulted false is returned by
  // AWAIT as an ordinary result.
  task->result_is_error = faulted ? 1 : 0;
  task->state = faulted ? QARVI_TASK_FAULTED : QARVI_TASK_COMPLETED;
  // Equal times make ElapsedMs 0; an end left at 0 would make the task look as if it were still
  // running.
  task->end_time_ns = task->start_time_ns;
  if (faulted) {
    task->faulted = 1;
    record_completed_failure(task, value);
  }
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLValue made = task_native_value(context, task, &status);
  if (made.kind != YL_VALUE_NATIVE_RESOURCE) {
    // No TASK value took over the reference, so it is dropped here, which frees the record
    // together with the stored copy.
    task_payload_release(task);
    qarvi_task_message_set(message, "cannot create TASK value: %s", yl_runtime_status_name(status));
  }
  return made;
}

}  // extern "C"

namespace qarvi::host {

// Gives null for a null pointer, for a value of another kind and for a foreign resource, so
// callers need one test only. No reference is taken: the record stays valid only as long as
// something else holds it.
QarviTask* task_payload(const YLValue* value) {
  // The finalizer tells our TASK values from a resource of another module that took the type name.
  const YLNativeResource* resource = value != nullptr ? yl_value_as_native_resource(value) : nullptr;
  if (resource == nullptr || resource->finalizer != task_finalizer || resource->type_name == nullptr ||
      std::strcmp(resource->type_name, kTypeName) != 0)
    return nullptr;
  return static_cast<QarviTask*>(yl_native_resource_payload(value));
}

// On success the new value takes over a reference the caller holds; on failure the caller keeps it
// and must drop it.
YLValue task_native_value(YLExecutionContext* context, QarviTask* task, YLRuntimeStatus* status) {
  YLRuntime* runtime = yl_execution_context_runtime(context);
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = sizeof descriptor;
  descriptor.type_name = kTypeName;
  descriptor.payload = task;
  descriptor.finalizer = task_finalizer;
  descriptor.user_data = runtime;
  descriptor.affinity = YL_NATIVE_AFFINITY_OWNER_THREAD;
  YLValue value = yl_native_resource_create(context, &descriptor, status);
  // Counts only values in the owner runtime, mirroring the test in task_finalizer. If the two
  // differed, the stored result would be released too early or kept too long.
  if (value.kind == YL_VALUE_NATIVE_RESOURCE && yl_runtime_id(runtime) == task->owner_runtime_id) {
    Locked locked(task);
    task->owner_handle_count += 1;
  }
  return value;
}

}  // namespace qarvi::host
