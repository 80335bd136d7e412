/* TASK values: completed and pending tasks, their members, methods and thread built-ins, the owner
 * check, the start's refusals, and VM tasks on the pool: the global snapshot, values that may not cross,
 * and nested awaits on a single worker. */
#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/compile_driver.h"
#include "host/support/native_tasks.h"
#include "host/task_transfer.h"
#include "host/task_values.h"
#include "host/task_values_internal.h"
#include "program/bytecode_module.h"
#include "runtime/native_resource.h"
#include "support/entered_runtime.h"
#include "vm/engine_session.h"
#include "vm/support/vm_harness.h"
#include "vm/vm.h"

using namespace qarvi::host;

namespace {

using fixture::Held;
using fixture::text_of;

// Turns an owned C message into a string. Null gives an empty text, and the slot is set back to
// null so that the next call can fill it again without a leak or a double free.
std::string take(char*& message) {
  std::string text = message != nullptr ? message : "";
  std::free(message);
  message = nullptr;
  return text;
}

// What a call with a result slot, a code buffer and a message gave.
struct Answer {
  // `ok` is what the call returned. `text` is the printed result slot and is filled for failures
  // as well, because a failed await may leave an ERROR there; an untouched slot prints NULL.
  bool ok = false;
  std::string code;
  std::string message;
  std::string text;
};

// Wraps the C calls on tasks so that a test can compare plain strings. Each wrapper hands its call
// to finish, which owns the result slot, the code buffer and the message and frees what the call
// left in them.
class TaskValuesTest : public fixture::EnteredRuntime {
 protected:
  Answer await(const YLValue& task, int64_t timeout_ms = -1) {
    return finish([&](YLValue* result, char* code, char** message) {
      // The 16 is the size of the code buffer declared in finish; the two must change together.
      return qarvi_task_await(context_, &task, timeout_ms, result, code, 16, message);
    });
  }
  // The wrapper takes over the arguments and releases them after the call, whether it succeeded or
  // not. The task is only borrowed, so a test can go on using it.
  Answer invoke(const YLValue& task, const char* name, std::vector<YLValue> arguments = {}) {
    const Answer answer = finish([&](YLValue* result, char* code, char** message) {
      return qarvi_task_invoke(context_, &task, name, arguments.data(), arguments.size(), result, code, 16,
                               message);
    });
    for (YLValue& argument : arguments) yl_value_release(&argument);
    return answer;
  }
  // Reading a member has no code buffer, so the code of its answer stays empty even when it fails.
  // The built-ins below behave the same way.
  Answer member(const YLValue& task, const char* name) {
    return finish([&](YLValue* result, char*, char** message) {
      return qarvi_task_get_member(&task, name, result, message);
    });
  }
  // The arguments are released here, so a test that passes its task hands in yl_value_copy of it
  // and keeps its own reference.
  Answer builtin(const char* name, std::vector<YLValue> arguments = {}) {
    const Answer answer = finish([&](YLValue* result, char*, char** message) {
      return qarvi_task_builtin_invoke(name, arguments.data(), arguments.size(), result, message);
    });
    for (YLValue& argument : arguments) yl_value_release(&argument);
    return answer;
  }
  // Takes over `value`: it is released once the task has been made, and the task holds on to the
  // result by itself. The caller owns the task that comes back.
  YLValue completed(YLValue value, bool faulted) {
    char* message = nullptr;
    YLValue task = qarvi_task_create_completed(context_, &value, faulted, &message);
    EXPECT_EQ(task.kind, YL_VALUE_NATIVE_RESOURCE) << take(message);
    yl_value_release(&value);
    return task;
  }

 private:
  template <typename Run>
  Answer finish(Run&& run) {
    Answer answer;
    // The marker tells a buffer the call never wrote from one it filled. If it is still there
    // after a failure, the answer's code is empty instead of the marker.
    char code[16] = "junk";
    char* message = nullptr;
    YLValue result = yl_value_null();
    answer.ok = run(&result, code, &message);
    // A code counts only when the call failed, so whatever a successful call leaves in the buffer
    // is ignored.
    answer.code = answer.ok || std::string(code) == "junk" ? "" : code;
    answer.message = take(message);
    // The text is taken before the release, and the slot is released after failures too, since it
    // can hold the task's ERROR.
    answer.text = text_of(result);
    yl_value_release(&result);
    return answer;
  }
};

// ---- Completed and pending tasks ---------------------------------------------------------------------

TEST_F(TaskValuesTest, ACompletedTaskHandsOutOneStoredResult) {
  YLValue rows = yl_value_array();
  yl_array_append(&rows, yl_value_integer(1));
  Held task(completed(rows, false));
  YLValue first = yl_value_null();
  YLValue second = yl_value_null();
  char code[16];
  char* message = nullptr;
  // Once a task is complete the timeout makes no difference: -1 here and 0 below both succeed at
  // once with the stored result.
  ASSERT_TRUE(qarvi_task_await(context_, task.ptr(), -1, &first, code, sizeof code, &message));
  ASSERT_TRUE(qarvi_task_await(context_, task.ptr(), 0, &second, code, sizeof code, &message));
  EXPECT_EQ(first.as.body, second.as.body);  // two awaits see one ARRAY
  yl_value_release(&first);
  yl_value_release(&second);
  EXPECT_EQ(member(task.get(), "status").text, "completed");
  // Two answers are joined to check them in one line: ".T." and ".F." read ".T..F.".
  EXPECT_EQ(member(task.get(), "IsCompleted").text + member(task.get(), "IsRunning").text, ".T..F.");
  // This task was created already complete and never ran on a thread, so both its thread id and
  // its elapsed time are 0.
  EXPECT_EQ(member(task.get(), "ThreadId").text + member(task.get(), "ElapsedMs").text, "00");
  // The built-ins use other words than the members: COMPLETED, FAILED and QUEUED where Status says
  // completed, faulted and pending. Names are matched without regard to case, as "status" and
  // "threaddone" show.
  EXPECT_EQ(builtin("THREADSTATUS", {yl_value_copy(task.get())}).text, "COMPLETED");
  EXPECT_EQ(builtin("threaddone", {yl_value_copy(task.get())}).text, ".T.");
  EXPECT_EQ(builtin("THREADERROR", {yl_value_copy(task.get())}).text, "");
  EXPECT_EQ(qarvi_task_state(task.ptr()), QARVI_TASK_COMPLETED);
  // Waits for the end only and hands out NULL, not the stored ARRAY.
  EXPECT_EQ(invoke(task.get(), "JoinDependency").text, "NULL");
}

TEST_F(TaskValuesTest, AFaultedTaskFailsItsAwaitWithItsError) {
  Held failed(completed(yl_value_error("E1", "boom", YLSourceLocation{"t.qv", 0, 2, 3}), true));
  // An ERROR as the stored result of a faulted task makes the await fail with that error's own
  // code. The message repeats the code in front of the text.
  const Answer awaited = await(failed.get());
  EXPECT_FALSE(awaited.ok);
  EXPECT_EQ(awaited.code, "E1");
  EXPECT_EQ(awaited.message, "E1: boom");
  EXPECT_EQ(awaited.text, "E1: boom");  // the ERROR is left in the slot
  EXPECT_EQ(
      member(failed.get(), "Status").text + " " + builtin("THREADSTATUS", {yl_value_copy(failed.get())}).text,
      "faulted FAILED");
  EXPECT_EQ(member(failed.get(), "ErrorMessage").text, "boom");
  const Answer joined = invoke(failed.get(), "WaitOnly");
  // The method reports the same failure with the bare message, without the code in front. The
  // joined string would read "E1 E1: boom" if the two ways were mixed up.
  EXPECT_EQ(joined.code + " " + joined.message, "E1 boom");

  // A task can also fault with a value that is no ERROR. The text of the STRING then serves as the
  // message, and the code falls back to YLR3033.
  Held text(completed(yl_value_string("oops"), true));
  const Answer plain = invoke(text.get(), "Result");
  EXPECT_EQ(plain.code + " " + plain.message, "YLR3033 oops");
  EXPECT_EQ(builtin("THREADERROR", {yl_value_copy(text.get())}).text, "oops");
}

TEST_F(TaskValuesTest, APendingTaskTimesOutAndIsAwaitedOnceItEnds) {
  char* message = nullptr;
  // Made without any work behind it, so nothing will complete this task until the test stores a
  // result. That keeps it pending for as long as the checks need, with no race against a worker.
  QarviTask* task = qtask::new_task(runtime_, "no memory", "no primitives", &message);
  ASSERT_NE(task, nullptr);
  YLRuntimeStatus status = YL_RUNTIME_OK;
  Held value(task_native_value(context_, task, &status));
  ASSERT_EQ(status, YL_RUNTIME_OK);
  EXPECT_EQ(member(value.get(), "Status").text + " " + member(value.get(), "ThreadId").text, "pending 0");
  // A pending task already counts as running, though it has no thread yet and THREADSTATUS calls
  // it QUEUED.
  EXPECT_EQ(member(value.get(), "IsRunning").text + member(value.get(), "IsCompleted").text, ".T..F.");
  EXPECT_EQ(member(value.get(), "ErrorMessage").text, "");
  EXPECT_EQ(builtin("THREADSTATUS", {yl_value_copy(value.get())}).text, "QUEUED");
  // A timeout of 0 only looks and does not wait. The time-out has its own code, YLR3032, and
  // leaves the task as it was, so it can still be awaited below.
  const Answer timed_out = invoke(value.get(), "Await", {yl_value_integer(0)});
  EXPECT_EQ(timed_out.code + " " + timed_out.message, "YLR3032 async task wait timed out");
  Held answer(yl_value_integer(42));
  // Ends the task by hand, as a worker would, with the result in its transferred form. The
  // captured tree is handed over here and is not freed by the test.
  qtask::store_result(task, transfer_capture_value(answer.ptr(), true, &message), false, "", nullptr);
  EXPECT_EQ(invoke(value.get(), "Wait").text, "42");
}

// ---- Wrong use -----------------------------------------------------------------------------------------

TEST_F(TaskValuesTest, WrongUseGivesItsMessages) {
  Held task(completed(yl_value_integer(1), false));
  struct Case {
    // The answers are produced while the table is being built, in the order of its rows, so the
    // loop afterwards only compares what has already happened.
    Answer answer;
    const char* code;
    const char* message;
  };
  // An empty code marks the calls that have no code buffer: members and built-ins. The built-ins'
  // messages repeat the name as the caller spelled it, so "ThreadDone" and "threadid" come back
  // unchanged.
  const Case cases[] = {
      {invoke(task.get(), "Forget"), "YLR3030", "TASK has no method named 'Forget'"},
      {invoke(task.get(), "Await", {yl_value_integer(1), yl_value_integer(2)}), "YLR3030",
       "TASK.Await([timeoutMs]) accepts zero or one INTEGER argument"},
      {invoke(task.get(), "Await", {yl_value_string("1")}), "YLR3030",
       "TASK.Await([timeoutMs]) accepts zero or one INTEGER argument"},
      {invoke(task.get(), "Result", {yl_value_integer(-5)}), "YLR3030", "TASK timeout cannot be negative"},
      {invoke(task.get(), "WaitOnly", {yl_value_integer(1)}), "YLR3030",
       "TASK.WaitOnly() expects no arguments and a valid TASK receiver"},
      {invoke(task.get(), nullptr), "YLR3030", "TASK method name is required"},
      {await(yl_value_integer(3)), "YLR3030", "AWAIT requires a TASK value and execution context"},
      {member(task.get(), "Value"), "", "TASK has no property named 'Value'"},
      {member(yl_value_integer(3), "Status"), "", "TASK member access requires a task and member name"},
      {builtin("THREADFOO"), "", "unknown named-thread inspection function"},
      {builtin("THREADPOOLSIZE", {yl_value_integer(1)}), "", "THREADPOOLSIZE() expects no arguments"},
      {builtin("ThreadDone"), "", "ThreadDone() expects exactly one THREAD/TASK argument"},
      {builtin("threadid", {yl_value_integer(5)}), "", "threadid() expects a THREAD/TASK value"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.answer.ok) << c.message;
    EXPECT_EQ(c.answer.code, c.code) << c.message;
    EXPECT_EQ(c.answer.message, c.message);
  }
  YLValue result = yl_value_integer(9);
  char* message = nullptr;
  // No result slot, no code buffer and a buffer size of 0: the call must refuse before it writes
  // to either, and still explain itself through the message.
  EXPECT_FALSE(qarvi_task_invoke(context_, task.ptr(), "Await", nullptr, 0, nullptr, nullptr, 0, &message));
  EXPECT_EQ(take(message), "TASK method invocation requires a result destination");
  // A missing result slot gets the same message as a wrong number of arguments.
  EXPECT_FALSE(qarvi_task_builtin_invoke("THREADID", task.ptr(), 1, nullptr, &message));
  EXPECT_EQ(take(message), "THREADID() expects exactly one THREAD/TASK argument");
  EXPECT_EQ(result.as.integer, 9);
  // The context is missing while the value is there; the caller gets a NULL value back, not a
  // task.
  EXPECT_EQ(qarvi_task_create_completed(nullptr, task.ptr(), false, &message).kind, YL_VALUE_NULL);
  EXPECT_EQ(take(message), "execution context and completed value are required");
}

TEST_F(TaskValuesTest, VersionsStateNamesAndTheBuiltinNames) {
  // The high half must be 1 and the low half at most 3, the module's own version. A caller built
  // for 0x10001 is accepted, while 0x10004 asks for more than there is and 0x20000 is another
  // major version.
  for (uint32_t version : {0x10000u, 0x10001u, 0x10002u, 0x10003u})
    EXPECT_TRUE(qarvi_task_abi_is_compatible(version));
  for (uint32_t version : {0x10004u, 0x20000u, 0x0u}) EXPECT_FALSE(qarvi_task_abi_is_compatible(version));
  EXPECT_EQ(qarvi_task_abi_version(), 0x10003u);
  EXPECT_STREQ(qarvi_task_state_name(QARVI_TASK_PENDING), "pending");
  EXPECT_STREQ(qarvi_task_state_name(QARVI_TASK_FAULTED), "faulted");
  // A number that is no state still gives a printable name.
  EXPECT_STREQ(qarvi_task_state_name(7), "unknown");
  for (const char* name : {"THREADSTATUS", "threaddone", "ThreadError", "THREADID", "THREADPOOLSIZE"})
    EXPECT_TRUE(qarvi_task_is_builtin(name)) << name;
  // The match is on the whole name, so the common prefix alone is not a built-in, and neither is a
  // null name.
  EXPECT_FALSE(qarvi_task_is_builtin("THREAD"));
  EXPECT_FALSE(qarvi_task_is_builtin(nullptr));
  EXPECT_GT(std::stoll(builtin("THREADPOOLSIZE").text), 0);
}

// The payloads used with it are static variables, so there is nothing to free.
void foreign_finalizer(void*, void*) {}

// A resource of another module named "qarvi.task" is not a TASK value: its payload is never read.
TEST_F(TaskValuesTest, AForeignResourceNamedLikeATaskIsNoTask) {
  // A lone int, far smaller than a task would be: code that trusted the type name and read this
  // payload as a task would read past it.
  static int payload = 0;
  YLNativeResourceDescriptor descriptor{
      sizeof descriptor, 0, "qarvi.task", &payload, foreign_finalizer, nullptr, 0, 0};
  Held foreign(yl_native_resource_create(context_, &descriptor, nullptr));
  EXPECT_FALSE(qarvi_task_value_is(foreign.ptr()));
  // A value that is no task has no state of its own and is reported as faulted, so it can never
  // look pending or completed.
  EXPECT_EQ(qarvi_task_state(foreign.ptr()), QARVI_TASK_FAULTED);
  EXPECT_EQ(builtin("THREADSTATUS", {yl_value_copy(foreign.get())}).message,
            "THREADSTATUS() expects a THREAD/TASK value");
}

// ---- The owner runtime ---------------------------------------------------------------------------------

// Only the runtime that made a task awaits it, told by its id: a runtime made after the owner's end (which
// may well sit at the owner's old address) is another runtime.
TEST_F(TaskValuesTest, OnlyTheOwnerRuntimeAwaitsAndTheCheckComparesRuntimeIds) {
  YLRuntime* owner = yl_runtime_create(nullptr, nullptr);
  YLExecutionContext* owner_context = yl_execution_context_create(owner, nullptr);
  ASSERT_EQ(yl_execution_context_enter(owner_context), YL_RUNTIME_OK);
  char* message = nullptr;
  YLValue result = yl_value_string("done");
  YLValue task = qarvi_task_create_completed(owner_context, &result, false, &message);
  yl_value_release(&result);
  // The transfer keeps the task alive beyond its runtime: the value and the owner are both gone a
  // few lines below, and the tree is then the only thing that still refers to it.
  QarviTaskTransfer* tree = transfer_capture_value(&task, true, &message);
  ASSERT_NE(tree, nullptr) << take(message);
  yl_value_release(&task);
  // The context is destroyed before its runtime, and the task value is released before both, so
  // that the runtime can end cleanly.
  yl_execution_context_destroy(owner_context);
  ASSERT_EQ(yl_runtime_destroy(owner), YL_RUNTIME_OK);

  // Made only after the owner has been destroyed, so that the new runtime may be given the same
  // address. A check that compared pointers could then take it for the owner.
  YLRuntime* later = yl_runtime_create(nullptr, nullptr);
  YLExecutionContext* later_context = yl_execution_context_create(later, nullptr);
  ASSERT_EQ(yl_execution_context_enter(later_context), YL_RUNTIME_OK);
  // A TASK crosses as a TASK: the rebuilt value refers to the same finished task and does not turn
  // into its result.
  YLValue copy = transfer_materialize(later_context, tree, &message);
  ASSERT_TRUE(qarvi_task_value_is(&copy)) << take(message);
  char code[16] = "";
  // The refusal comes although the task has long been completed and its result is ready, so the
  // owner check does not depend on whether there is anything to wait for.
  EXPECT_FALSE(qarvi_task_await(later_context, &copy, -1, &result, code, sizeof code, &message));
  EXPECT_STREQ(code, "YLR3030");
  EXPECT_EQ(take(message), "TASK belongs to another Qarvi runtime");
  // Waiting for its end needs no ownership.
  EXPECT_TRUE(qarvi_task_invoke(later_context, &copy, "JoinDependency", nullptr, 0, &result, code,
                                sizeof code, &message));
  yl_value_release(&copy);
  yl_execution_context_destroy(later_context);
  EXPECT_EQ(yl_runtime_destroy(later), YL_RUNTIME_OK);
  transfer_free(tree);
}

// ---- Starting VM tasks ---------------------------------------------------------------------------------

YLBytecodeModule* compile(const std::string& source) {
  // A failed compilation is recorded here but does not stop the test, so callers check the
  // returned pointer again before they use it.
  YLBytecodeModule* module =
      yl_driver_compile_module_memory("tasks.qarvi", source.data(), source.size(), nullptr, nullptr);
  EXPECT_NE(module, nullptr);
  return module;
}

YLValue resource(YLExecutionContext* context, const char* type_name) {
  // Static, so that it outlives the resources that point to it, including one that stays in a
  // session's variable.
  static int payload = 0;
  YLNativeResourceDescriptor descriptor{sizeof descriptor, 0,       type_name, &payload,
                                        foreign_finalizer, nullptr, 0,         0};
  return yl_native_resource_create(context, &descriptor, nullptr);
}

TEST_F(TaskValuesTest, AStartThatCannotCaptureItsInputsMakesNoTask) {
  // Echo is the only routine in the module, so its function ID is 0; 99 in the table below is out
  // of range.
  YLBytecodeModule* module = compile("ASYNC FUNCTION Echo(x)\n  RETURN x\nENDFUNC\n");
  ASSERT_NE(module, nullptr);
  Held socket(resource(context_, "qarvi.websocket.client"));
  Held file(resource(context_, "QARVI.FILE"));
  const YLValue no_value = yl_value_null();
  // A global needs both a name and a value. This one has the value but an empty name, and the
  // start must refuse it instead of passing on a variable nobody could find.
  const QarviTaskVmGlobal unnamed{"", &no_value};
  struct Case {
    QarviTaskVmRequest request;
    const char* message;
  };
  const uint32_t echo = 0;
  // Each row breaks one thing and leaves the rest valid. The row with 1 << 61 arguments has only
  // one value behind its pointer: 2^61 times even 8 bytes is 2^64, which no longer fits in 64
  // bits, so the count has to be refused before the arguments are read.
  const Case cases[] = {
      {{module, echo, nullptr, socket.ptr(), 1, nullptr, 0, nullptr, nullptr, 0, 0, 0},
       "WEBSOCKET values are owner-session resources and cannot cross an async task boundary; return "
       "transferable data from the task and send it on the owner session"},
      {{module, echo, nullptr, file.ptr(), 1, nullptr, 0, nullptr, nullptr, 0, 0, 0},
       "native resource 'QARVI.FILE' cannot cross an async task boundary"},
      {{module, echo, nullptr, nullptr, 1, nullptr, 0, nullptr, nullptr, 0, 0, 0},
       "async VM task argument count requires an argument array"},
      {{module, echo, nullptr, nullptr, 0, nullptr, 2, nullptr, nullptr, 0, 0, 0},
       "async VM task global count requires a global array"},
      {{module, echo, nullptr, nullptr, 0, &unnamed, 1, nullptr, nullptr, 0, 0, 0},
       "async VM task contains incomplete global metadata"},
      {{module, 99, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, 0, 0},
       "async function ID is invalid"},
      {{module, echo, nullptr, socket.ptr(), uint64_t{1} << 61, nullptr, 0, nullptr, nullptr, 0, 0, 0},
       "async VM task input size overflow"},
      {{nullptr, echo, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, 0, 0},
       "valid async VM task specification is required"},
  };
  for (const Case& c : cases) {
    char* message = nullptr;
    YLValue task = qarvi_task_start_vm(context_, &c.request, &message);
    // A refused start gives NULL and not a task that faults later, so there is nothing to await or
    // to clean up.
    EXPECT_EQ(task.kind, YL_VALUE_NULL) << c.message;
    EXPECT_EQ(take(message), c.message);
  }
  yl_bytecode_module_free(module);
}

// A routine that starts an ASYNC routine over the session's PUBLIC variables, for the snapshot tests.
constexpr const char kSnapshotProgram[] =
    "PUBLIC gValue\n"
    "ASYNC FUNCTION Probe()\n"
    "  LOCAL kind\n"
    "  kind = TYPEOF(gValue)\n"
    "  gValue = \"changed in the task\"\n"
    "  RETURN kind\n"
    "ENDFUNC\n"
    "FUNCTION Start()\n"
    "  RETURN AWAIT Probe()\n"
    "ENDFUNC\n";

// The task starts with copies of the PUBLIC variables, except those that hold values that stay with
// their session (a FILE here), and its changes stay its own.
TEST(TaskValuesThreadTest, TasksStartWithASnapshotOfTheGlobals) {
  YLBytecodeModule* module = compile(kSnapshotProgram);
  ASSERT_NE(module, nullptr);
  YLVm* vm = yl_vm_create(nullptr, nullptr);
  YLVmEngineConfig config{};
  // The VM must have the session attached before the session is created in its context. The end of
  // the test undoes the steps in turn: destroy the session, detach it, free the module, destroy
  // the VM.
  ASSERT_EQ(yl_vm_internal_attach_session(vm, &config), 0u);
  YLValue error = yl_value_null();
  YLVmEngineSession* session = yl_vm_engine_session_create(yl_vm_context(vm), module, &config, &error);
  ASSERT_NE(session, nullptr);
  const YLIrFunction* start = yl_vm_engine_session_find_function(session, "Start");
  // Stores the value in gValue, runs Start and returns two things in one string: the type the task
  // saw, and the printed value still in the session afterwards. It takes over `value`.
  const auto probe_with = [&](YLValue value) {
    // The context is entered only for setting the variable and releasing the local reference, and
    // is left again before the session call.
    EXPECT_EQ(yl_execution_context_enter(yl_vm_context(vm)), 0u);
    EXPECT_EQ(yl_vm_engine_session_set_global(session, "gValue", &value, nullptr), 0u);
    // The session's variable keeps its own hold on the value, so the local reference can go.
    yl_value_release(&value);
    yl_execution_context_leave(yl_vm_context(vm));
    YLVmExecutionResult result{};
    yl_vm_engine_session_call(&result, session, start, nullptr, 0);
    vmtest::Outcome outcome;
    vmtest::take(outcome, result);
    EXPECT_TRUE(outcome.success) << outcome.code << ": " << outcome.message;
    YLValue kept = yl_value_null();
    EXPECT_EQ(yl_vm_engine_session_get_global(session, "gValue", &kept), 0u);
    const std::string left = text_of(kept);
    yl_value_release(&kept);
    return outcome.value + " / " + left;
  };
  // The task saw the INTEGER and then assigned a STRING to its own gValue. The session still reads
  // 5, so nothing was written back.
  EXPECT_EQ(probe_with(yl_value_integer(5)), "INTEGER / 5");
  ASSERT_EQ(yl_execution_context_enter(yl_vm_context(vm)), 0u);
  YLValue file = resource(yl_vm_context(vm), "QARVI.FILE");
  yl_execution_context_leave(yl_vm_context(vm));
  // A FILE in a variable does not stop the task from starting, unlike a FILE passed as an
  // argument: the task finds NULL in its place, and the session keeps the resource.
  EXPECT_EQ(probe_with(file), "NULL / <native-resource:QARVI.FILE>");
  const YLValue null = yl_value_null();
  // Takes the FILE out of the variable while the session and its VM are still there to release it.
  EXPECT_EQ(yl_vm_engine_session_set_global(session, "gValue", &null, nullptr), 0u);
  EXPECT_EQ(yl_vm_engine_session_destroy(session), 0u);
  yl_vm_internal_detach_session(vm);
  yl_bytecode_module_free(module);
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
}

// Compiles `source` and runs its Main on the VM in a child process of its own, whose pool has `workers`
// workers and a submit time-out of a minute; `prepare` runs first (the pool may be started there). The
// run must succeed with an output that `output_ok` accepts.
void run_in_child(const char* workers, const std::string& source,
                  const std::function<bool(const std::string&)>& output_ok,
                  const std::function<void()>& prepare = {},
                  const std::function<void(YLVmConfig&)>& configure = {}) {
  // In this style the child starts the test program afresh instead of going on from a fork of it,
  // so it has no pool or threads left over from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The environment is set first, since `prepare` may start the pool and the worker count must be
  // known by then. The block has to end in exit(0); a failed check ends the child another way,
  // with its text on the error output, and the parent then reports the test as failed.
  EXPECT_EXIT(
      {
        tasktest::set_task_environment(workers, nullptr, "60000");
        if (prepare) prepare();
        YLBytecodeModule* module = compile(source);
        tasktest::expect_or_exit(module != nullptr, "compiled");
        const vmtest::Outcome outcome = vmtest::run(module, configure);
        tasktest::expect_or_exit(outcome.success, outcome.code + ": " + outcome.message);
        tasktest::expect_or_exit(output_ok(outcome.output), "output: " + outcome.output);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::function<bool(const std::string&)> exactly(std::string expected) {
  // The expected text is captured by value, because the parameter is gone by the time the check
  // runs.
  return [expected](const std::string& output) { return output == expected; };
}

// A task that starts the next one of the chain and awaits it.
constexpr char kChain[] =
    "ASYNC FUNCTION Chain(n)\n"
    "  LOCAL deeper AS TASK\n"
    "  IF n = 0\n"
    "    RETURN 0\n"
    "  ENDIF\n"
    "  deeper = Chain(n - 1)\n"
    "  RETURN 1 + AWAIT deeper\n"
    "ENDFUNC\n";

// A chain of tasks that each start and await the next, and a task that awaits one while it holds a
// MUTEX, all on a pool of one worker: awaited tasks run nested on the waiting thread (a runtime entered
// on top of the waiting one) or, past the nesting bound, on compensating threads.
TEST(TaskValuesThreadTest, NestedAwaitsCompleteOnASingleWorker) {
  // Each level of the chain adds 1, so Chain(40) gives 40 only if all 41 tasks ran, although each
  // waits for the next and there is one worker. The final 1 is THREADPOOLSIZE(), which stays at
  // the configured size even after compensating threads have helped out.
  run_in_child("1",
               std::string(kChain) +
                   "ASYNC FUNCTION Leaf()\n"
                   "  RETURN \"leaf\"\n"
                   "ENDFUNC\n"
                   "ASYNC FUNCTION Holding(m)\n"
                   "  LOCAL inner AS TASK, answer\n"
                   "  LOCK(m)\n"
                   "  inner = Leaf()\n"
                   "  answer = AWAIT inner\n"
                   "  UNLOCK(m)\n"
                   "  RETURN answer\n"
                   "ENDFUNC\n"
                   "FUNCTION Main()\n"
                   "  ? AWAIT Chain(40), AWAIT Holding(MUTEX()), THREADPOOLSIZE()\n"
                   "  RETURN 0\n"
                   "ENDFUNC\n",
               exactly("40 leaf 1\n"));
}

// A thousand tasks at a time (fewer under TSan, which keeps fewer threads alive) wait for one CHANNEL
// (with room for every message, and with room for 10 while the caller sends), for one MUTEX the caller
// holds, and in a chain of AWAITs: each wait parks its own thread, so none of them is refused and all
// complete.
TEST(TaskValuesThreadTest, AThousandTasksWaitingAtOnceComplete) {
#if defined(__SANITIZE_THREAD__)
  constexpr int64_t kWaitingTasks = 300;
#else
  constexpr int64_t kWaitingTasks = 1000;
#endif
  // The messages are the numbers 1 to n, and their sum does not depend on which task receives
  // which: 500,500 for 1000 tasks and 45,150 for 300.
  constexpr int64_t kSum = kWaitingTasks * (kWaitingTasks + 1) / 2;
  // In Locked the caller takes the MUTEX before it starts the tasks, so they pile up on it until
  // the UNLOCK. Its answer has two counts: how many tasks returned, and how many increments the
  // shared counter saw; both must be n. With a capacity of 10 the sender itself has to wait for
  // receivers. Chain(n) is n + 1 tasks that are alive together.
  run_in_child(
      "4",
      std::string(kChain) +
          "ASYNC FUNCTION Take(ch)\n"
          "  RETURN CHANNELRECEIVE(ch)\n"
          "ENDFUNC\n"
          "ASYNC FUNCTION Count(m, counter)\n"
          "  LOCK(m)\n"
          "  ATOMICINC(counter)\n"
          "  UNLOCK(m)\n"
          "  RETURN 1\n"
          "ENDFUNC\n"
          "FUNCTION Received(n, capacity)\n"
          "  LOCAL ch, tasks, i, total\n"
          "  ch = CHANNEL(capacity)\n"
          "  tasks = []\n"
          "  FOR i = 1 TO n\n"
          "    AADD(tasks, Take(ch))\n"
          "  NEXT\n"
          "  FOR i = 1 TO n\n"
          "    CHANNELSEND(ch, i)\n"
          "  NEXT\n"
          "  total = 0\n"
          "  FOR i = 1 TO n\n"
          "    total = total + AWAIT tasks[i]\n"
          "  NEXT\n"
          "  RETURN total\n"
          "ENDFUNC\n"
          "FUNCTION Locked(n)\n"
          "  LOCAL m, counter, tasks, i, total\n"
          "  m = MUTEX()\n"
          "  counter = ATOMICINTEGER(0)\n"
          "  LOCK(m)\n"
          "  tasks = []\n"
          "  FOR i = 1 TO n\n"
          "    AADD(tasks, Count(m, counter))\n"
          "  NEXT\n"
          "  UNLOCK(m)\n"
          "  total = 0\n"
          "  FOR i = 1 TO n\n"
          "    total = total + AWAIT tasks[i]\n"
          "  NEXT\n"
          "  RETURN STR(total) + \"/\" + STR(ATOMICGET(counter))\n"
          "ENDFUNC\n"
          "FUNCTION Main()\n"
          "  LOCAL n\n"
          "  n = " +
          std::to_string(kWaitingTasks) +
          "\n"
          "  ? Received(n, n), Received(n, 10), Locked(n), AWAIT Chain(n)\n"
          "  RETURN 0\n"
          "ENDFUNC\n",
      exactly(std::to_string(kSum) + " " + std::to_string(kSum) + " " + std::to_string(kWaitingTasks) + "/" +
              std::to_string(kWaitingTasks) + " " + std::to_string(kWaitingTasks) + "\n"));
}

// A timed AWAIT on the only worker blocks it, with its task still queued; when the system refuses the
// thread that would run that task, the AWAIT fails with the refusal, not as a time-out.
TEST(TaskValuesThreadTest, AnAwaitTheSystemHasNoThreadForIsNoTimeOut) {
  const auto no_further_thread = [] {
    // The pool has to start before the attributes change, or its own worker could not be created
    // and the test would fail for the wrong reason.
    tasktest::expect_or_exit(qarvi_task_pool_size() == 1, "the pool starts");
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The default attributes apply to threads created later without attributes of their own. A
    // guard area of 2^62 bytes cannot be mapped, so each such creation fails from here on, while
    // threads that already run are not affected.
    pthread_attr_setguardsize(&attributes, size_t{1} << 62);
    tasktest::expect_or_exit(pthread_setattr_default_np(&attributes) == 0, "no further thread starts");
    pthread_attr_destroy(&attributes);
  };
  // Waiter occupies the only worker and awaits Leaf with a limit of a minute. Leaf can run only on
  // a further thread, which cannot start, so the expected answer is the refusal YLR3033; a YLR3032
  // would mean that the wait ran out its time instead.
  run_in_child(
      "1",
      "ASYNC FUNCTION Leaf()\n"
      "  RETURN 1\n"
      "ENDFUNC\n"
      "ASYNC FUNCTION Waiter()\n"
      "  LOCAL inner AS TASK\n"
      "  inner = Leaf()\n"
      "  TRY\n"
      "    RETURN inner.Await(60000)\n"
      "  CATCH e\n"
      "    RETURN STR(e)\n"
      "  ENDTRY\n"
      "ENDFUNC\n"
      "FUNCTION Main()\n"
      "  ? AWAIT Waiter()\n"
      "  RETURN 0\n"
      "ENDFUNC\n",
      exactly("YLR3033: Qarvi task workers are all waiting and no further worker can start (1 threads)\n"),
      no_further_thread);
}

// Outside calls nest on the native stack of the thread that runs the task, also when an awaited task
// runs on the stack of the task that awaits it: past what the stack holds, the VM's guard ends the
// recursion in its error, with any call-depth limit.
TEST(TaskValuesThreadTest, DeepNativeNestingInTasksEndsInTheGuardsError) {
  // Both output lines must begin with the guard's error. rfind from position 0 matches only at the
  // very start, and the second search must hit right after the first newline. Only the beginning
  // is compared, so the test does not depend on how deep the nesting got.
  const auto both_guarded = [](const std::string& output) {
    const std::string guard = "YLR3008: native call nesting ";
    const size_t second = output.find('\n') + 1;
    return output.rfind(guard, 0) == 0 && output.find(guard, second) == second;
  };
  // Nest recurses through EVAL and a codeblock, so each level also nests on the native stack, and
  // 100,000 levels are asked for. The call-depth limit is set to 10,000,000, far beyond that, so
  // it cannot be what stops the recursion. Nested(0) hits the guard in a single task, Nested(20)
  // in the innermost of 21 tasks that await each other on one worker, where part of the stack may
  // already be in use.
  run_in_child("1",
               "FUNCTION Nest(k)\n"
               "  IF k == 0\n"
               "    RETURN 0\n"
               "  ENDIF\n"
               "  RETURN 1 + EVAL({|x| Nest(x)}, k - 1)\n"
               "ENDFUNC\n"
               "ASYNC FUNCTION Nested(levels)\n"
               "  LOCAL inner AS TASK\n"
               "  IF levels == 0\n"
               "    TRY\n"
               "      RETURN Nest(100000)\n"
               "    CATCH e\n"
               "      RETURN STR(e)\n"
               "    ENDTRY\n"
               "  ENDIF\n"
               "  inner = Nested(levels - 1)\n"
               "  RETURN AWAIT inner\n"
               "ENDFUNC\n"
               "FUNCTION Main()\n"
               "  ? AWAIT Nested(0)\n"
               "  ? AWAIT Nested(20)\n"
               "  RETURN 0\n"
               "ENDFUNC\n",
               both_guarded, {}, [](YLVmConfig& config) { config.call_depth_limit = 10000000; });
}

}  // namespace
