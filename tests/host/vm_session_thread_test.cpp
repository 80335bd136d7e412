/* Sessions, callbacks and dispatchers used from a second thread: refused off the owner thread while the
 * session enforces it, usable without enforcement, and never run by two threads at once. */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/form_event_dispatcher.h"
#include "vm/profiler.h"
#include "host/support/session_fixture.h"
#include "host/vm_callback.h"
#include "host/vm_session.h"

namespace {

using namespace session_test;

/* Runs `work` on a second thread and waits for it. */
template <typename Work>
void on_second_thread(Work work) {
  // The lambdas passed in capture the test's locals by reference, so the join has to come before
  // returning: it keeps those locals alive while the thread runs and lets the caller read what the
  // thread wrote.
  std::thread thread(work);
  thread.join();
}

std::string owner_text(YLVmSession* session) {
  return std::to_string(yl_vm_session_owner_thread_id(session));
}

/* The value text of a call, or "error CODE: message". */
std::string call_text(YLVmSession* session, const char* module, const char* symbol,
                      const std::vector<YLValue>& arguments = {}) {
  YLVmExecutionResult result{};
  // No error record is passed, so a failure's code and message can only come from the result
  // itself.
  yl_vm_session_call_export(&result, session, module, symbol, arguments.data(), arguments.size(), nullptr);
  const Outcome outcome = take(result);
  return outcome.success ? outcome.value : "error " + outcome.code + ": " + outcome.message;
}

/* A VM whose runtime any thread may enter while no other has it entered, so that a session without
 * owner-thread enforcement really runs elsewhere. `configure` adjusts the VM's configuration. */
struct SharedRuntimeVm {
  explicit SharedRuntimeVm(const std::function<void(YLVmConfig&)>& configure = {}) {
    YLRuntimeConfig runtime_config;
    yl_runtime_config_init(&runtime_config);
    // Only this bit is cleared; the other flags keep the values set by the init call. The cast
    // makes the complement a 32-bit unsigned mask.
    runtime_config.flags &= ~static_cast<uint32_t>(YL_RUNTIME_FLAG_OWNER_THREAD_ONLY);
    runtime = yl_runtime_create(&runtime_config, nullptr);
    YLVmConfig config;
    yl_vm_config_init(&config);
    config.runtime = runtime;
    // Runs after the runtime is set and before the VM is created, so a test can still add a debug
    // hook. The default is an empty function, which would throw if called, hence the check.
    if (configure) configure(config);
    vm = yl_vm_create(&config, nullptr);
    linker = link_sources(standard_sources());
    yl_vm_session_config_init(&unenforced);
    unenforced.enforce_owner_thread = 0;
  }
  // The VM goes before the runtime it was configured with. A test has to destroy its session
  // before this object leaves scope. The checks are EXPECT because gtest's fatal assertions cannot
  // be used in a destructor.
  ~SharedRuntimeVm() {
    yl_vm_linker_destroy(linker);
    EXPECT_EQ(yl_vm_destroy(vm), 0u);
    EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  }
  YLRuntime* runtime = nullptr;
  YLVm* vm = nullptr;
  YLVmLinker* linker = nullptr;
  YLVmSessionConfig unenforced{};
};

TEST(VmSessionThread, OwnerThreadIsEnforced) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  const std::string owner = owner_text(app.session);
  on_second_thread([&] {
    Error error;
    YLVmExecutionResult result{};
    const YLValue one = yl_value_integer(1);
    // One refusal is reported twice: the error record and the result share the code, but only the
    // record's message names the owner's id.
    yl_vm_session_call_export(&result, app.session, "app", "Echo", &one, 1, error.get());
    const Outcome refused = take(result);
    EXPECT_EQ(error.record.status, 8u);
    EXPECT_EQ(error.code(), "YLVS7008");
    EXPECT_EQ(error.message(), "callback must run on session owner thread " + owner);
    EXPECT_EQ(refused.code, "YLVS7008");
    EXPECT_EQ(refused.message, "callback invoked from a non-owner thread");
    EXPECT_EQ(refused.path, "app");

    take(*yl_vm_session_call_entry(&result, app.session, nullptr, nullptr, error.get()));
    EXPECT_EQ(error.record.status, 8u);
    YLValue value = yl_value_null();
    EXPECT_EQ(yl_vm_session_get_public(app.session, "app", "gTotal", &value, error.get()), 8u);
    EXPECT_EQ(error.message(), "PUBLIC variable access must run on session owner thread " + owner);
    EXPECT_EQ(yl_vm_session_set_public(app.session, "app", "gTotal", &one, error.get()), 8u);
    // A refused destroy leaves the session alive, which the queries below and the final call on
    // the owner thread depend on.
    EXPECT_EQ(yl_vm_session_destroy(app.session, error.get()), 8u);
    EXPECT_EQ(error.message(), "session must be destroyed on owner thread " + owner);
    // There is no session yet to own the call, so creation is checked against the VM's owner
    // thread. It gives the same status 8.
    EXPECT_EQ(yl_vm_session_create(app.vm, app.linker, "app", nullptr, error.get()), nullptr);
    EXPECT_EQ(error.record.status, 8u);
    EXPECT_EQ(error.message(), "session must be created on VM owner thread " + owner);

    // These two queries are answered on the wrong thread instead of being refused. Not being busy
    // shows that the refused calls did not leave the session marked as executing.
    EXPECT_FALSE(yl_vm_session_is_owner_thread(app.session));
    EXPECT_FALSE(yl_vm_session_is_busy(app.session));
  });
  EXPECT_EQ(call_text(app.session, "app", "Echo", {yl_value_integer(3)}), "3");
}

TEST(VmSessionThread, WithoutEnforcementAnotherThreadMayUseTheSession) {
  SharedRuntimeVm shared;
  on_second_thread([&] {
    Error error;
    YLVmSessionConfig short_record = shared.unenforced;
    short_record.struct_size = 8;  // the flags lie past the record: enforcement stays on
    EXPECT_EQ(yl_vm_session_create(shared.vm, shared.linker, "app", &short_record, error.get()), nullptr);
    EXPECT_EQ(error.record.status, 8u);

    YLVmSession* session =
        yl_vm_session_create(shared.vm, shared.linker, "app", &shared.unenforced, error.get());
    ASSERT_NE(session, nullptr) << error.message();
    // Turning enforcement off does not move ownership: even the thread that created the session is
    // not its owner, yet it may call and destroy it.
    EXPECT_FALSE(yl_vm_session_is_owner_thread(session));
    EXPECT_EQ(call_text(session, "app", "Echo", {yl_value_integer(4)}), "4");
    EXPECT_EQ(yl_vm_session_destroy(session, error.get()), 0u) << error.message();
  });
}

/* Holds the first call of a session inside the VM until the second thread has tried its own. */
struct Rendezvous {
  // Guards the three flags below. `changed` is signalled twice, once when `inside` is set and once
  // when `tried` is set.
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = true;
  bool inside = false;
  bool tried = false;
};

// Blocks the thread that makes the call at the start of its run. `armed` is cleared before
// waiting, so later runs pass straight through. The wait releases the mutex, which lets the other
// thread take it to set `tried`.
int hold_first_call(YLVm*, const YLVmDebugEvent* event, const YLVmDebugView*, void* data) {
  auto* rendezvous = static_cast<Rendezvous*>(data);
  if (event->kind != YL_VM_DEBUG_EVENT_RUN_START) return 0;
  std::unique_lock<std::mutex> lock(rendezvous->mutex);
  if (!rendezvous->armed) return 0;
  rendezvous->armed = false;
  rendezvous->inside = true;
  rendezvous->changed.notify_all();
  rendezvous->changed.wait(lock, [rendezvous] { return rendezvous->tried; });
  return 0;
}

TEST(VmSessionThread, TwoThreadsNeverRunOneSession) {
  // Declared before `shared` so that it outlives the VM, whose configuration holds a pointer to
  // it.
  Rendezvous rendezvous;
  SharedRuntimeVm shared([&rendezvous](YLVmConfig& config) {
    config.debug_hook = hold_first_call;
    config.debug_hook_data = &rendezvous;
  });
  Error error;
  YLVmSession* session =
      yl_vm_session_create(shared.vm, shared.linker, "app", &shared.unenforced, error.get());
  ASSERT_NE(session, nullptr) << error.message();

  // Started before the first call, but it waits for `inside`, so its attempts come while that call
  // is held in the hook, whichever thread is scheduled first.
  std::thread second([&] {
    {
      std::unique_lock<std::mutex> lock(rendezvous.mutex);
      rendezvous.changed.wait(lock, [&] { return rendezvous.inside; });
    }
    Error refusal;
    YLVmExecutionResult result{};
    yl_vm_session_call_export(&result, session, "app", "Tally", nullptr, 0, refusal.get());
    const Outcome refused = take(result);
    // Status 9 means the session is in use, as opposed to 8 for the wrong thread. With enforcement
    // off, this is what still keeps two threads apart.
    EXPECT_EQ(refusal.record.status, 9u);
    EXPECT_EQ(refusal.message(), "session does not permit reentrant or concurrent callback calls");
    EXPECT_EQ(refused.message, "session is already executing a callback");
    YLValue value = yl_value_null();
    EXPECT_EQ(yl_vm_session_get_public(session, "app", "gTotal", &value, refusal.get()), 9u);
    EXPECT_EQ(refusal.message(), "session is already executing");
    EXPECT_TRUE(yl_vm_session_is_busy(session));
    YLVmSessionInfo info{};
    info.struct_size = sizeof(info);
    EXPECT_TRUE(yl_vm_session_get_info(session, &info));
    EXPECT_EQ(info.executing, 1);
    // Set only after all the attempts above. Those use EXPECT, since a fatal assertion would
    // return early and leave the first thread waiting for ever.
    std::lock_guard<std::mutex> lock(rendezvous.mutex);
    rendezvous.tried = true;
    rendezvous.changed.notify_all();
  });
  EXPECT_EQ(call_text(session, "app", "Tally"), "1");
  second.join();
  // Tally gives 1 and then 2, so the refused call in between added nothing to the count.
  on_second_thread(
      [&] { EXPECT_EQ(call_text(session, "app", "Tally"), "2") << "free again after the call"; });
  EXPECT_EQ(yl_vm_session_destroy(session, error.get()), 0u);
}

TEST(VmCallbackThread, SecondThreadIsRefused) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  YLVmCallback* echo = yl_vm_callback_create(app.session, "app", "Echo", nullptr);
  ASSERT_NE(echo, nullptr);
  const std::string owner = owner_text(app.session);
  on_second_thread([&] {
    Error error;
    EXPECT_EQ(yl_vm_callback_create(app.session, "app", "Echo", error.get()), nullptr);
    EXPECT_EQ(error.record.status, 8u);
    EXPECT_EQ(error.message(), "callback must be created on session owner thread");

    const YLValue one = yl_value_integer(1);
    YLVmExecutionResult result{};
    const Outcome refused = take(*yl_vm_callback_invoke(&result, echo, &one, 1, error.get()));
    EXPECT_EQ(error.record.status, 8u);
    EXPECT_EQ(error.message(), "callback must run on session owner thread " + owner);
    EXPECT_EQ(refused.code, "YLVS7008");
    EXPECT_EQ(refused.message, "callback invoked from a non-owner thread");

    // Starts as -1 so that the null check below proves the refused call overwrote it.
    YLValue value = yl_value_integer(-1);
    YLValue failure = yl_value_null();
    // This form has no error record: it returns a runtime status and hands the details over as an
    // error value, which the caller must release.
    EXPECT_EQ(yl_vm_callback_invoke_native(echo, &one, 1, &value, &failure), YL_RUNTIME_WRONG_THREAD);
    EXPECT_EQ(value.kind, YL_VALUE_NULL);
    ASSERT_NE(yl_value_as_error(&failure), nullptr);
    EXPECT_STREQ(yl_value_as_error(&failure)->code, "YLVS7008");
    yl_value_release(&failure);
  });
  const YLValue two = yl_value_integer(2);
  YLValue value = yl_value_null();
  // The same callback still works on its owner thread after the refusals, here without a place for
  // a failure value.
  EXPECT_EQ(yl_vm_callback_invoke_native(echo, &two, 1, &value, nullptr), YL_RUNTIME_OK);
  EXPECT_EQ(value.as.integer, 2);
  yl_vm_callback_release(echo);
}

TEST(FormEventDispatcherThread, SecondThreadIsRefused) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  const Form form = standard_form();
  YLFormEventDispatcher* dispatcher =
      yl_form_event_dispatcher_create_with_reader(app.session, form_reader(), form.resource(), nullptr);
  ASSERT_NE(dispatcher, nullptr);
  on_second_thread([&] {
    Error error;
    EXPECT_EQ(
        yl_form_event_dispatcher_create_with_reader(app.session, form_reader(), form.resource(), error.get()),
        nullptr);
    EXPECT_EQ(error.record.status, 8u);
    EXPECT_EQ(error.message(), "form dispatcher must be created on session owner thread");

    YLFormDispatchResult result;
    yl_form_dispatch_result_init(&result);
    EXPECT_EQ(yl_form_event_dispatcher_dispatch(dispatcher, "OkButton", "Click", nullptr, nullptr, nullptr,
                                                &result, error.get()),
              8u);
    // The dispatcher reports the refusal in the same words as a direct callback call. The owner's
    // id is read here from the second thread, which is allowed.
    EXPECT_EQ(error.message(), "callback must run on session owner thread " + owner_text(app.session));
    EXPECT_FALSE(result.execution.success);
    yl_form_dispatch_result_free(&result);
  });
  // Destroyed on the owner thread, while the session and the form it was created with are still
  // alive.
  yl_form_event_dispatcher_destroy(dispatcher);
}

}  // namespace
