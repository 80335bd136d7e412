// TASK values: the start of a VM task and the runner that executes it on a pool thread.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host/task_message.h"
#include "host/task_pool.h"
#include "host/task_transfer.h"
#include "host/task_values.h"
#include "host/task_values_internal.h"
#include "program/bytecode_module.h"
#include "runtime/collector.h"
#include "vm/engine_session.h"

using namespace qarvi::host;

namespace {

// Starts a routine as a task on the calling thread and runs it later on a pool thread.
// qarvi_task_start_vm checks the request, copies its inputs into a task record, wraps the record
// in a TASK value and submits it; task_worker_execute then rebuilds those inputs in a fresh
// runtime, calls the routine and stores the outcome. The two halves meet in the QarviTask record,
// where values travel as QarviTaskTransfer copies because the runtimes do not share values. The
// record must be complete before it is submitted, and the outcome is stored after the run's
// runtime is gone.
constexpr const char kPreparing[] = "out of memory preparing async task values";
// With 8-byte pointers, 2^61 entries would need 2^64 bytes, one more than a 64-bit size can hold,
// so a count must stay below this.
constexpr uint64_t kMaxArguments = uint64_t{1} << 61;
// The same bound for entries of 16 bytes: 2^60 times 16 is again 2^64.
constexpr uint64_t kMaxGlobals = uint64_t{1} << 60;

// ---- Start -------------------------------------------------------------------------------------------

const char* request_problem(YLExecutionContext* context, const QarviTaskVmRequest* request) {
  // The pointers are tested first because the later checks read through them. The result is a
  // fixed text for the first problem found, or NULL when the request can be used.
  if (context == nullptr || request == nullptr || request->module == nullptr)
    return "valid async VM task specification is required";
  if (request->argument_count > 0 && request->arguments == nullptr)
    return "async VM task argument count requires an argument array";
  if (request->global_count > 0 && request->globals == nullptr)
    return "async VM task global count requires a global array";
  if (request->argument_count >= kMaxArguments || request->global_count >= kMaxGlobals)
    return "async VM task input size overflow";
  // Names and values are checked before a record exists, so the capture can copy them without
  // testing for NULL again.
  for (uint64_t i = 0; i < request->global_count; ++i) {
    const QarviTaskVmGlobal& global = request->globals[i];
    if (global.name == nullptr || global.name[0] == '\0' || global.value == nullptr)
      return "async VM task contains incomplete global metadata";
  }
  const YLIrModule* ir = yl_bytecode_ir_module(request->module);
  // Indexes count from 0: with 3 functions, 0 to 2 pass and 3 is refused.
  if (ir == nullptr || request->function_index >= ir->function_count) return "async function ID is invalid";
  return nullptr;
}

// Captures one value into *out; false with the capture's message.
bool capture(const YLValue* value, QarviTaskTransfer** out, char** message) {
  *out = transfer_capture_value(value, true, message);
  // The slot is written on failure too, so a failed capture leaves NULL in the task record.
  return *out != nullptr;
}

// Copies the receiver, the arguments and the globals into the task, in that order.
bool capture_inputs(QarviTask* task, const QarviTaskVmRequest* request, char** message) {
  // A failure here or below leaves the earlier copies in the record; the caller then drops its
  // reference, and the end of the record frees them.
  if (request->receiver != nullptr && !capture(request->receiver, &task->receiver, message)) return false;
  if (request->argument_count > 0) {
    // Zeroed memory matters: if the second of 3 captures fails, entry 0 holds a copy while entries
    // 1 and 2 are NULL, which cleanup can tell apart.
    task->arguments =
        static_cast<QarviTaskTransfer**>(std::calloc(request->argument_count, sizeof(QarviTaskTransfer*)));
    if (task->arguments == nullptr) {
      qarvi_task_message_set(message, "%s", kPreparing);
      return false;
    }
    // Set before the loop so that cleanup knows the array's length even when a capture stops
    // halfway.
    task->argument_count = request->argument_count;
    for (uint64_t i = 0; i < request->argument_count; ++i)
      if (!capture(&request->arguments[i], &task->arguments[i], message)) return false;
  }
  if (request->global_count > 0) {
    task->globals =
        static_cast<QarviTaskGlobal*>(std::calloc(request->global_count, sizeof(QarviTaskGlobal)));
    if (task->globals == nullptr) {
      qarvi_task_message_set(message, "%s", kPreparing);
      return false;
    }
    // As with the arguments, the count goes in before the entries are filled.
    task->global_count = request->global_count;
    for (uint64_t i = 0; i < request->global_count; ++i) {
      // The request merely lends its names, and the worker may read them after the start has
      // returned, so the task keeps its own copy.
      task->globals[i].name = yl_xstrdup(request->globals[i].name);
      if (!capture(request->globals[i].value, &task->globals[i].value, message)) return false;
    }
  }
  return true;
}

// ---- Runner ------------------------------------------------------------------------------------------

void mark_running(QarviTask* task) {
  // The state and thread id change together under the mutex, so a reader that locks it sees both
  // or neither.
  yl_platform_mutex_lock(task->mutex);
  task->state = QARVI_TASK_RUNNING;
  task->thread_id = yl_platform_current_thread_id();
  // A start time already set when the record was made is kept.
  if (task->start_time_ns == 0) task->start_time_ns = yl_platform_monotonic_time_ns();
  yl_platform_mutex_unlock(task->mutex);
  // Woken after the unlock, so that waiting threads can take the mutex at once and read the new
  // state.
  yl_platform_condition_broadcast(task->condition);
}

// Copies the text into a std::string and frees the heap buffer; a NULL text becomes an empty
// string.
std::string text_of(const YLValue* value) {
  char* text = yl_value_to_string(value);
  std::string copy = text != nullptr ? text : "";
  std::free(text);
  return copy;
}

// What a run ends with, stored into the task once the run's runtime is gone: the captured result and
// whether it counts as a failure, or a failure without result.
struct Outcome {
  QarviTaskTransfer* result = nullptr;
  // Starts as a failure, so a run that ends early can't be taken for a success.
  bool faulted = true;
  std::string code = "YLR3033";
  std::string message;

  // Leaves `result` alone: publish tells a failure without a value by its being NULL.
  void fail(const char* failure_code, std::string failure_message) {
    code = failure_code;
    message = std::move(failure_message);
  }
  // Hands `result` over to the task, so it must run once per outcome; nothing else here frees the
  // captured result.
  void publish(QarviTask* task) const {
    if (result == nullptr) {
      qtask::store_failure(task, code.c_str(), message.c_str());
    } else {
      // A routine that ended with an ERROR value takes this branch: the task faults, yet keeps the
      // value for whoever awaits it.
      qtask::store_result(task, result, faulted, code.c_str(), faulted ? message.c_str() : nullptr);
    }
  }
};

// The fresh runtime, context and engine session of one run, torn down in reverse order.
class WorkerRun {
 public:
  explicit WorkerRun(QarviTask* task) : task_(task) {}
  ~WorkerRun() {
    // Values go first because they belong to the runtime destroyed below. The destructor also
    // serves a run that stopped partway through open.
    for (YLValue& value : arguments_) yl_value_release(&value);
    yl_value_release(&receiver_);
    yl_vm_engine_session_destroy(session_);
    if (context_ != nullptr) yl_execution_context_destroy(context_);
    if (runtime_ != nullptr) {
      // Reference counting alone does not free values that refer to each other, so cycles are
      // collected while the runtime still exists.
      yl_runtime_request_collection(runtime_);
      yl_runtime_collect_cycles(runtime_, nullptr);
      yl_runtime_destroy(runtime_);
    }
  }
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  void execute(Outcome* outcome) {
    std::string message;
    // YLR3033 marks a worker that could not be set up; YLR3031 below marks inputs or a function
    // that could not be brought into it.
    if (!open(&message)) return outcome->fail("YLR3033", message);
    if (!rebuild_inputs(&message))
      return outcome->fail("YLR3031", message.empty() ? "async value transfer failed" : message);
    const YLIrModule* ir = yl_bytecode_ir_module(task_->module);
    if (ir == nullptr || task_->function_index >= ir->function_count)
      return outcome->fail("YLR3031", "async function is not present in worker module");
    call(&ir->functions[task_->function_index], outcome);
  }

 private:
  // Runtime, context and session; false with the message of the failure.
  bool open(std::string* message) {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    runtime_ = yl_runtime_create(&config, nullptr);
    if (runtime_ == nullptr) {
      *message = "cannot create async worker runtime";
      return false;
    }
    context_ = yl_execution_context_create(runtime_, nullptr);
    // The context is stored before it is entered, so the destructor still destroys it when
    // entering fails.
    if (context_ == nullptr || yl_execution_context_enter(context_) != YL_RUNTIME_OK) {
      *message = "cannot enter async worker context";
      return false;
    }
    // Zeroed first, so settings not named below are zero rather than random.
    YLVmEngineConfig engine{};
    engine.output_stream = task_->output_stream != nullptr ? task_->output_stream : stdout;
    engine.error_stream = task_->error_stream != nullptr ? task_->error_stream : stderr;
    engine.step_limit = task_->step_limit;
    engine.call_depth_limit = task_->call_depth_limit;
    engine.trace_calls = task_->trace_calls;
    engine.runtime = runtime_;
    engine.context = context_;
    YLValue error = yl_value_null();
    session_ = yl_vm_engine_session_create(context_, task_->module, &engine, &error);
    if (session_ == nullptr) {
      *message = error.kind != YL_VALUE_NULL ? text_of(&error) : "cannot create async worker VM session";
      yl_value_release(&error);
      return false;
    }
    return true;
  }

  // Rebuilds the globals, the receiver and the arguments; false with the first failure's message.
  bool rebuild_inputs(std::string* message) {
    // A failure does not stop the loops: the remaining inputs are still rebuilt, and the first
    // message is kept as the sign that something failed.
    for (uint64_t i = 0; i < task_->global_count; ++i) {
      YLValue value = rebuild(task_->globals[i].value, message);
      YLValue error = yl_value_null();
      const YLRuntimeStatus status =
          yl_vm_engine_session_set_global(session_, task_->globals[i].name, &value, &error);
      // A global that the worker's session does not have is left out.
      if (status != YL_RUNTIME_OK && status != YL_RUNTIME_NOT_FOUND && message->empty())
        *message = error.kind != YL_VALUE_NULL ? text_of(&error) : yl_runtime_status_name(status);
      yl_value_release(&error);
      yl_value_release(&value);
    }
    // Kept in members, so the destructor releases the receiver and the arguments after the call or
    // after a failed rebuild.
    if (task_->receiver != nullptr) receiver_ = rebuild(task_->receiver, message);
    arguments_.reserve(task_->argument_count);
    for (uint64_t i = 0; i < task_->argument_count; ++i)
      arguments_.push_back(rebuild(task_->arguments[i], message));
    return message->empty();
  }

  // Calls the routine and captures its result: an ERROR, returned or raised, makes the task fault.
  void call(const YLIrFunction* function, Outcome* outcome) {
    YLVmExecutionResult result;
    yl_vm_engine_session_call_with_receiver(&result, session_, function,
                                            task_->receiver != nullptr ? &receiver_ : nullptr,
                                            arguments_.data(), arguments_.size());
    char* reason = nullptr;
    // The copy has to be made here, while the runtime that owns the returned value is alive.
    outcome->result = transfer_capture_value(&result.value, true, &reason);
    if (outcome->result == nullptr) {
      // Without a copy there is nothing to hand back, so the task faults even if the routine
      // itself succeeded.
      outcome->fail("YLR3031", reason != nullptr ? reason : "async value transfer failed");
    } else {
      const YLRuntimeError* error = yl_value_as_error(&result.value);
      // An ERROR value counts as failure even when the call reports success.
      outcome->faulted = !result.success || error != nullptr;
      // An empty code is turned into YLR3033 when the result is stored.
      outcome->code = error != nullptr ? error->code : "";
      outcome->message = error != nullptr && error->message != nullptr ? error->message : "async task failed";
    }
    std::free(reason);
    // Freed last, since `error` points into the result's value.
    yl_vm_execution_result_free(&result);
  }

  // Failure is told by a reason, not by the returned value, which the caller releases either way.
  YLValue rebuild(const QarviTaskTransfer* transfer, std::string* message) {
    char* reason = nullptr;
    YLValue value = transfer_materialize(context_, transfer, &reason);
    if (reason != nullptr && message->empty()) *message = reason;
    std::free(reason);
    return value;
  }

  QarviTask* task_;
  YLRuntime* runtime_ = nullptr;
  YLExecutionContext* context_ = nullptr;
  YLVmEngineSession* session_ = nullptr;
  YLValue receiver_ = yl_value_null();
  std::vector<YLValue> arguments_;
};

}  // namespace

extern "C" {

YLValue qarvi_task_start_vm(YLExecutionContext* context, const QarviTaskVmRequest* request, char** message) {
  // Nothing has been allocated yet, so a bad request needs no cleanup.
  if (const char* problem = request_problem(context, request)) {
    qarvi_task_message_set(message, "%s", problem);
    return yl_value_null();
  }
  QarviTask* task = qtask::new_task(yl_execution_context_runtime(context),
                                    "out of memory creating async TASK", kPreparing, message);
  if (task == nullptr) return yl_value_null();
  // The request only lends the module; this reference keeps it alive until the task has run.
  task->module = yl_bytecode_module_retain(const_cast<YLBytecodeModule*>(request->module));
  task->function_index = request->function_index;
  task->output_stream = request->output_stream;
  task->error_stream = request->error_stream;
  task->step_limit = request->step_limit;
  task->call_depth_limit = request->call_depth_limit;
  task->trace_calls = request->trace_calls;
  if (!capture_inputs(task, request, message)) {
    // Drops the maker's single reference, which ends the record together with the inputs captured
    // so far.
    task_payload_release(task);
    return yl_value_null();
  }
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLValue value = task_native_value(context, task, &status);
  // On success the value has taken over the reference; on failure it is still held here and must
  // be dropped.
  if (value.kind != YL_VALUE_NATIVE_RESOURCE) {
    task_payload_release(task);
    qarvi_task_message_set(message, "cannot create TASK value: %s", yl_runtime_status_name(status));
    return yl_value_null();
  }
  // Nothing may write to the task after the submit, as a worker may already be running it. If the
  // pool cannot start or refuses the task, releasing the value gives up the reference it took
  // over.
  if (!task_pool_initialize(message) || !task_pool_submit(task, message)) yl_value_release(&value);
  return value;
}

}  // extern "C"

namespace qarvi::host {

void task_worker_execute(QarviTask* task) {
  mark_running(task);
  Outcome outcome;
  {
    // The inner block ends the run, and with it the runtime, before the inputs are freed and the
    // outcome is announced.
    WorkerRun run(task);
    run.execute(&outcome);
  }
  // A task runs once: its inputs are of no further use, and a MUTEX among them must not outlive the
  // caller's last value only because the finished TASK is still held.
  qtask::free_inputs(task);
  // Published last, so a thread woken by the final state finds the run's runtime and inputs
  // already gone.
  outcome.publish(task);
}

}  // namespace qarvi::host
