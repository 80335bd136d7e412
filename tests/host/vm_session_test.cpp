/* VM sessions as hosts use them: one session kept across calls of exports and of the entry routine,
 * PUBLIC variables read and assigned under their declared types, the export table, and every refusal
 * with its status, code and texts. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/entered_runtime.h"
#include "support/module_fixture.h"
#include "host/form_event_dispatcher.h"
#include "vm/profiler.h"
#include "host/support/session_fixture.h"
#include "host/vm_callback.h"
#include "host/vm_session.h"

namespace {

using namespace session_test;

// Three helpers wrap the session calls so that tests can compare plain outcomes: one for exports,
// one for entry routines and one that reads a PUBLIC variable as text. The tests build an App or a
// bare VM and linker, call through these helpers or the raw functions, and check the error record
// and the result separately, since the two carry different texts. State lives in the session
// between calls, so the order of calls within a test decides the expected numbers. Callbacks,
// dispatchers and extra sessions must go before the session or VM they hang on, which several
// tests check by trying the wrong order first.
Outcome call(YLVmSession* session, const char* module, const char* symbol,
             std::vector<YLValue> arguments = {}, YLVmSessionError* error = nullptr) {
  YLVmExecutionResult result{};
  yl_vm_session_call_export(&result, session, module, symbol, arguments.data(), arguments.size(), error);
  return take(result);
}

// A null module or entry name is passed on as it is: the session then falls back to its primary
// module and to Main. No arguments can be given, so a routine with parameters is refused with an
// arity error.
Outcome call_entry(YLVmSession* session, const char* module, const char* entry, YLVmSessionError* error) {
  YLVmExecutionResult result{};
  yl_vm_session_call_entry(&result, session, module, entry, error);
  return take(result);
}

// The value starts as -1 so that a read that wrote nothing would not look like a real result. The
// text is copied into a std::string before the value is released, so it stays valid for the
// caller. Only variables of module "app" can be read this way.
std::string public_text(YLVmSession* session, const char* name) {
  YLValue value = yl_value_integer(-1);
  EXPECT_EQ(yl_vm_session_get_public(session, "app", name, &value, nullptr), 0u) << name;
  std::string text = fixture::text_of(value);
  yl_value_release(&value);
  return text;
}

TEST(VmSession, KeepsPublicAndStaticValuesAcrossCalls) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  Error error;
  EXPECT_TRUE(call(app.session, "app", "Reset", {}, error.get()).success);
  // The results fit a total that grows by twice the first argument plus the second: from 0 after
  // Reset, 0 + 2 + 2 = 4, then 4 + 6 + 0 = 10. The second result depends on the first, so these
  // calls cannot be reordered.
  EXPECT_EQ(call(app.session, "APP", "add", {yl_value_integer(1), yl_value_integer(2)}, error.get()).value,
            "4");
  EXPECT_EQ(call(app.session, "app", "Add", {yl_value_integer(3), yl_value_integer(0)}, error.get()).value,
            "10");
  EXPECT_EQ(error.record.status, 0u);
  // Tally keeps its count in the session, so three equal calls give 1, 2 and 3.
  for (const char* expected : {"1", "2", "3"}) EXPECT_EQ(call(app.session, "app", "Tally").value, expected);
  EXPECT_EQ(public_text(app.session, "GTOTAL"), "10");

  // An assignment from the host is seen by the next call: 100 + 0 + 1 = 101.
  YLValue hundred = yl_value_integer(100);
  EXPECT_EQ(yl_vm_session_set_public(app.session, "app", "gTotal", &hundred, error.get()), 0u);
  EXPECT_EQ(call(app.session, "app", "Add", {yl_value_integer(0), yl_value_integer(1)}).value, "101");

  const Outcome entry = call_entry(app.session, nullptr, nullptr, error.get());
  EXPECT_TRUE(entry.success);
  EXPECT_EQ(entry.exit_code, 7);
  EXPECT_EQ(public_text(app.session, "gNote"), "entry ran");
  // Running the entry routine does not start the session afresh, so Tally goes on from 3 to 4.
  EXPECT_EQ(call(app.session, "app", "Tally").value, "4");

  YLVmSessionInfo info{};
  info.struct_size = sizeof(info);
  // Reading and assigning PUBLIC variables does not raise the call count; only the nine export and
  // entry calls do.
  ASSERT_TRUE(yl_vm_session_get_info(app.session, &info));
  EXPECT_EQ(info.calls, 9u);  // Reset, Add twice, Tally three times, Add, Main, Tally
  EXPECT_EQ(info.executing, 0);
  EXPECT_FALSE(yl_vm_session_is_busy(app.session));
}

TEST(VmSession, ExportTableAndInfo) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  EXPECT_TRUE(yl_vm_session_has_export(app.session, "APP", "add", YL_MODULE_SYMBOL_FUNCTION));
  // A name match is not enough: Add is a FUNCTION, so asking for a PROCEDURE of that name fails.
  EXPECT_FALSE(yl_vm_session_has_export(app.session, "app", "Add", YL_MODULE_SYMBOL_PROCEDURE));
  EXPECT_TRUE(yl_vm_session_has_export(app.session, "app", "Reset", YL_MODULE_SYMBOL_PROCEDURE));
  EXPECT_TRUE(yl_vm_session_has_export(app.session, "app", "Point", YL_MODULE_SYMBOL_CLASS));
  EXPECT_TRUE(yl_vm_session_has_export(app.session, "app", "gTotal", YL_MODULE_SYMBOL_GLOBAL));
  EXPECT_TRUE(yl_vm_session_has_export(app.session, "app.lib", "Twice", YL_MODULE_SYMBOL_FUNCTION));
  // Main is absent from the export table even though an entry call can run it.
  EXPECT_FALSE(yl_vm_session_has_export(app.session, "app", "Main", YL_MODULE_SYMBOL_FUNCTION));
  // Twice belongs to app.lib and is not found under app, so exports are looked up in the named
  // module alone.
  EXPECT_FALSE(yl_vm_session_has_export(app.session, "app", "Twice", YL_MODULE_SYMBOL_FUNCTION));

  YLVmSessionInfo info{};
  // 71 is one byte short of the 72 required, so the call fails and primary_module keeps its null.
  // A size of 200 is accepted below and comes back as 72.
  info.struct_size = 71;
  EXPECT_FALSE(yl_vm_session_get_info(app.session, &info));
  EXPECT_EQ(info.primary_module, nullptr);
  info.struct_size = 200;
  ASSERT_TRUE(yl_vm_session_get_info(app.session, &info));
  EXPECT_EQ(info.struct_size, 72u);
  EXPECT_STREQ(info.primary_module, "app");
  EXPECT_STREQ(info.image_name, "linked::app");
  EXPECT_EQ(info.export_count, 14u);  // app 8, app.lib 1, app.forms 5
  EXPECT_EQ(info.owner_thread, yl_vm_session_owner_thread_id(app.session));
  EXPECT_TRUE(yl_vm_session_is_owner_thread(app.session));
  EXPECT_EQ(yl_vm_session_runtime(app.session), yl_vm_runtime(app.vm));
  EXPECT_EQ(yl_vm_session_context(app.session), yl_vm_context(app.vm));
  // The accessors accept a null session and answer with null, 0 or false.
  EXPECT_EQ(yl_vm_session_context(nullptr), nullptr);
  EXPECT_EQ(yl_vm_session_owner_thread_id(nullptr), 0u);
  EXPECT_FALSE(yl_vm_session_is_owner_thread(nullptr));
  EXPECT_FALSE(yl_vm_session_get_info(nullptr, &info));
  EXPECT_EQ(yl_vm_destroy(app.vm), YL_RUNTIME_BUSY) << "a VM with an attached session stays";

  // The linker goes first while the session is still in use, and the pointer is cleared because
  // what it named no longer exists.
  yl_vm_linker_destroy(app.linker);
  app.linker = nullptr;
  EXPECT_EQ(call(app.session, "app", "Echo", {yl_value_integer(5)}).value, "5")
      << "the session keeps its own image";
}

/* One refused or failed call: the record's status and message, and the result's ERROR code and text. */
struct CallCase {
  // Shown in the trace, so a failing row can be told apart from the others.
  const char* label;
  const char* module;
  const char* symbol;
  // The row holds plain copies of the values and releases none of them; the one string among them
  // is released once, after the loop.
  std::vector<YLValue> arguments;
  YLVmSessionStatus status;
  // The full text expected in the error record, which names the export or argument concerned. The
  // result carries a shorter, general text.
  const char* message;
  const char* result_code;     // the status's code for refusals
  const char* result_message;  // the short message; NULL: not checked
  // When set, a null array is passed while the count still comes from arguments. With two values
  // for Add the count is right, so the missing array itself is what gets refused.
  bool null_arguments = false;
};

TEST(VmSession, CallRefusalsAndFailures) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  // A second runtime supplies a string that the session under test must refuse. Both the string
  // and its runtime have to outlive the loop, because one row refers to that string.
  YLRuntime* foreign = yl_runtime_create(nullptr, nullptr);
  YLValue foreign_text = yl_value_null();
  ASSERT_TRUE(yl_value_try_string_n(foreign, "x", 1, &foreign_text));
  const std::vector<CallCase> cases = {
      {"unknown symbol",
       "app",
       "Nope",
       {},
       5,
       "export 'app::Nope' was not found",
       "YLVS7005",
       "requested exported callback was not found"},
      {"unknown module", "nowhere", "Add", {}, 5, "export 'nowhere::Add' was not found", "YLVS7005", nullptr},
      {"class export",
       "app",
       "Point",
       {},
       6,
       "export 'app::Point' is not a FUNCTION or PROCEDURE",
       "YLVS7006",
       "requested export is not callable"},
      {"global export",
       "app",
       "GTOTAL",
       {},
       6,
       "export 'app::gTotal' is not a FUNCTION or PROCEDURE",
       "YLVS7006",
       nullptr},
      {"arity 2 given 1",
       "app",
       "Add",
       {yl_value_integer(1)},
       7,
       "export 'app::Add' expects 2 arguments but received 1",
       "YLVS7007",
       "callback argument count does not match the exported routine"},
      {"arity 1 given 0",
       "app",
       "Echo",
       {},
       7,
       "export 'app::Echo' expects 1 argument but received 0",
       "YLVS7007",
       nullptr},
      {"missing argument array",
       "app",
       "Add",
       {yl_value_null(), yl_value_null()},
       1,
       "callback argument array is required",
       "YLVS7001",
       "callback argument array is required",
       true},
      {"missing symbol",
       "app",
       nullptr,
       {},
       1,
       "session, module name and symbol name are required",
       "YLVS7001",
       "session, module name and symbol name are required"},
      {"argument of another runtime",
       "app",
       "Echo",
       {foreign_text},
       12,
       "argument 1 belongs to a different Qarvi runtime",
       "YLVS7012",
       "callback argument belongs to a different Qarvi runtime"},
      {"run-time error",
       "app",
       "Divide",
       {yl_value_integer(1), yl_value_integer(0)},
       11,
       "YLR3005: division by zero",
       "YLR3005",
       "division by zero"},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.label);
    Error error;
    YLVmExecutionResult result{};
    yl_vm_session_call_export(&result, app.session, c.module, c.symbol,
                              c.null_arguments ? nullptr : c.arguments.data(), c.arguments.size(),
                              error.get());
    // The step count is read before take is given the result.
    const uint64_t steps = result.steps;
    const Outcome outcome = take(result);
    EXPECT_EQ(error.record.status, c.status);
    EXPECT_EQ(error.code(), yl_vm_session_status_code(c.status));
    EXPECT_EQ(error.message(), c.message);
    EXPECT_FALSE(outcome.success);
    // A failed call ends with exit code 1, whether it was refused or broke off while running.
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.code, c.result_code);
    if (c.result_message != nullptr) {
      EXPECT_EQ(outcome.message, c.result_message);
    }
    // Refusals happen before any code runs, so no steps are counted and the position is 1:1 in the
    // primary module. That holds even for the row that asks for module "nowhere". A run-time error
    // is left out because its position comes from the running code.
    if (c.status != YL_VM_SESSION_RUNTIME_ERROR) {
      EXPECT_EQ(outcome.path, "app");
      EXPECT_EQ(outcome.line, 1);
      EXPECT_EQ(outcome.column, 1);
      EXPECT_EQ(steps, 0u);
    }
    EXPECT_FALSE(yl_vm_session_is_busy(app.session)) << "a failed call leaves the session free";
  }
  // The string is released before its runtime is destroyed, and the destruction is expected to
  // succeed.
  yl_value_release(&foreign_text);
  EXPECT_EQ(yl_runtime_destroy(foreign), YL_RUNTIME_OK);
  EXPECT_EQ(call(app.session, "app", "Echo", {yl_value_integer(5)}).value, "5") << "the VM is free again";

  Error error;
  // Without a session there is no primary module to report, so the path is a fixed placeholder.
  const Outcome no_session = call(nullptr, "app", "Add", {}, error.get());
  EXPECT_EQ(error.record.status, 1u);
  EXPECT_EQ(no_session.path, "<yvm-session>");
  EXPECT_EQ(no_session.message, "session, module name and symbol name are required");
}

TEST(VmSession, EntryCalls) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  Error error;
  EXPECT_EQ(call_entry(app.session, "app", "", error.get()).exit_code, 7) << "\"\" means Main";
  // An exported procedure can serve as an entry, again ignoring case. It sets no exit code of 7 as
  // Main does, and gNote below proves that it ran.
  EXPECT_EQ(call_entry(app.session, "APP", "reset", error.get()).exit_code, 0) << "an exported procedure";
  EXPECT_EQ(public_text(app.session, "gNote"), "reset");

  // An entry call supplies no arguments, so Twice, which needs one, is refused with the same
  // status and text as an export call.
  const Outcome with_parameters = call_entry(app.session, "app.lib", "Twice", error.get());
  EXPECT_EQ(error.record.status, 7u);
  EXPECT_EQ(error.message(), "export 'app.lib::Twice' expects 1 argument but received 0");
  EXPECT_EQ(with_parameters.code, "YLVS7007");

  const Outcome missing = call_entry(app.session, "app", "Nowhere", error.get());
  EXPECT_EQ(error.record.status, 5u);
  EXPECT_EQ(error.message(), "export 'app::Nowhere' was not found");
  EXPECT_EQ(missing.message, "requested exported callback was not found");

  // Null names are allowed only with a session, since their defaults come from it; a null session
  // is refused as a missing argument.
  call_entry(nullptr, nullptr, nullptr, error.get());
  EXPECT_EQ(error.record.status, 1u);
  EXPECT_EQ(error.message(), "session, module name and symbol name are required");
}

TEST(VmSession, PublicVariables) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  Error error;
  // Starting from 9 makes the NULL below proof that a failed read overwrites the output.
  YLValue value = yl_value_integer(9);
  EXPECT_EQ(yl_vm_session_get_public(app.session, "app", "Missing", &value, error.get()), 15u);
  EXPECT_EQ(value.kind, YL_VALUE_NULL) << "the output is NULL before anything else";
  EXPECT_EQ(error.code(), "YLVS7015");
  EXPECT_EQ(error.message(), "PUBLIC variable 'app::Missing' is unavailable");
  EXPECT_EQ(yl_vm_session_get_public(app.session, "nowhere", "gTotal", &value, error.get()), 15u);

  // Gives gTotal a known value, so the refused assignment below can be shown to have left it
  // alone.
  YLValue seven = yl_value_integer(7);
  ASSERT_EQ(yl_vm_session_set_public(app.session, "app", "gTotal", &seven, error.get()), 0u);
  {
    // The string is both created and released inside this scope.
    Entered entered(app.session);
    YLValue text = yl_value_string("seven");
    // gTotal is declared INTEGER, so a STRING is refused and not converted. The same string is
    // accepted by gNote, which has no declared type.
    EXPECT_EQ(yl_vm_session_set_public(app.session, "app", "gTotal", &text, error.get()), 11u);
    EXPECT_EQ(error.code(), "YLVS7011");
    EXPECT_EQ(error.message(), "cannot assign STRING to INTEGER variable 'app::gTotal'");
    EXPECT_EQ(yl_vm_session_set_public(app.session, "app", "gNote", &text, error.get()), 0u) << "untyped";
    EXPECT_EQ(error.record.status, 0u) << "each operation resets the record";
    EXPECT_EQ(error.record.message, nullptr);
    // A missing variable gives status 15 for assignment as for reading, but with a different text.
    EXPECT_EQ(yl_vm_session_set_public(app.session, "app", "Missing", &text, error.get()), 15u);
    EXPECT_EQ(error.message(), "cannot assign PUBLIC widget variable");
    yl_value_release(&text);
  }
  EXPECT_EQ(public_text(app.session, "gTotal"), "7") << "a refused assignment changes nothing";
  EXPECT_EQ(public_text(app.session, "gNote"), "seven");

  YLRuntime* foreign = yl_runtime_create(nullptr, nullptr);
  YLValue foreign_text = yl_value_null();
  ASSERT_TRUE(yl_value_try_string_n(foreign, "x", 1, &foreign_text));
  // gNote takes values of different types, so it is the value's runtime and not its type that
  // causes this refusal.
  EXPECT_EQ(yl_vm_session_set_public(app.session, "app", "gNote", &foreign_text, error.get()), 12u);
  EXPECT_EQ(error.message(), "PUBLIC value belongs to a different Qarvi runtime");
  yl_value_release(&foreign_text);
  EXPECT_EQ(yl_runtime_destroy(foreign), YL_RUNTIME_OK);

  EXPECT_EQ(yl_vm_session_get_public(app.session, "app", "gTotal", nullptr, error.get()), 1u);
  EXPECT_EQ(error.message(), "PUBLIC output value is required");
  EXPECT_EQ(yl_vm_session_set_public(app.session, "app", "gTotal", nullptr, error.get()), 1u);
  EXPECT_EQ(error.message(), "PUBLIC input value is required");
  // An empty variable name is treated as a missing argument with status 1, not as an unknown
  // variable with status 15.
  EXPECT_EQ(yl_vm_session_get_public(app.session, "app", "", &value, error.get()), 1u);
  EXPECT_EQ(error.message(), "session, module and PUBLIC variable names are required");
  EXPECT_EQ(yl_vm_session_set_public(nullptr, "app", "gTotal", &seven, error.get()), 1u);
}

TEST(VmSession, CreationFailures) {
  YLVm* vm = yl_vm_create(nullptr, nullptr);
  ASSERT_NE(vm, nullptr);
  YLVmLinker* linked = link_sources(standard_sources());
  // This linker is created but never linked, so it stands for a module set that is not ready.
  YLVmLinker* unlinked = yl_vm_linker_create(nullptr, nullptr);
  Error error;
  EXPECT_EQ(yl_vm_session_create(nullptr, linked, "app", nullptr, error.get()), nullptr);
  EXPECT_EQ(error.record.status, 1u);
  EXPECT_EQ(error.message(), "VM, linked module set and primary module are required");
  // An empty primary module name is handled like a missing one; a name that is merely unknown gets
  // status 4 further down.
  EXPECT_EQ(yl_vm_session_create(vm, linked, "", nullptr, error.get()), nullptr);
  EXPECT_EQ(error.record.status, 1u);
  EXPECT_EQ(yl_vm_session_create(vm, unlinked, "app", nullptr, error.get()), nullptr);
  EXPECT_EQ(error.record.status, 3u);
  EXPECT_EQ(error.message(), "module linker has not completed successfully");
  EXPECT_EQ(yl_vm_session_create(vm, linked, "elsewhere", nullptr, error.get()), nullptr);
  EXPECT_EQ(error.record.status, 4u);
  EXPECT_EQ(error.message(), "primary module 'elsewhere' is not present in the linked set");

  // An ABI version passes when its high half is 1 and its low half is not above the current 1:
  // 0x00010000 is accepted, while 0x00010002 and 0x00020000 are not. A size of 4 is too small even
  // with the right version, but 8 is accepted although the full struct has 12.
  struct {
    uint32_t struct_size;
    uint32_t abi_version;
    bool accepted;
  } const configs[] = {{4, YL_VM_SESSION_ABI_VERSION, false},
                       {12, 0x00010002u, false},
                       {12, 0x00020000u, false},
                       {12, 0x00010000u, true},
                       {8, YL_VM_SESSION_ABI_VERSION, true}};
  for (const auto& c : configs) {
    SCOPED_TRACE(testing::Message() << "size " << c.struct_size << " ABI " << std::hex << c.abi_version);
    YLVmSessionConfig config;
    // Initialisation comes first so that the other fields keep their defaults; only the size and
    // version are then replaced.
    yl_vm_session_config_init(&config);
    config.struct_size = c.struct_size;
    config.abi_version = c.abi_version;
    YLVmSession* session = yl_vm_session_create(vm, linked, "APP", &config, error.get());
    EXPECT_EQ(session != nullptr, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(error.record.status, 2u);
      EXPECT_EQ(error.message(), "unsupported YVM session configuration ABI");
    }
    // Three of the five rows yield a null session, so this also shows that destroying null
    // succeeds. Each accepted session is detached here, before the next row.
    EXPECT_EQ(yl_vm_session_destroy(session, error.get()), 0u);
  }
  // The count has to be back at 0 for yl_vm_destroy below to succeed, since a VM with an attached
  // session reports busy.
  EXPECT_EQ(yl_vm_internal_session_count(vm), 0u) << "no failure leaves the session attached";
  yl_vm_linker_destroy(unlinked);
  yl_vm_linker_destroy(linked);
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
}

TEST(VmSession, DestructionWaitsForCallbacksAndDispatchers) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  // The form has no content because the dispatchers only need to exist and count against the
  // session.
  Form empty{"Empty", "app.forms", {}};
  YLFormEventDispatcher* first =
      yl_form_event_dispatcher_create_with_reader(app.session, form_reader(), empty.resource(), nullptr);
  YLFormEventDispatcher* second =
      yl_form_event_dispatcher_create_with_reader(app.session, form_reader(), empty.resource(), nullptr);
  YLVmCallback* callback = yl_vm_callback_create(app.session, "app", "Echo", nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(callback, nullptr);
  Error error;
  // Destruction is refused, not delayed, while one callback and two dispatchers remain. The
  // session survives the attempt and must be destroyed again later.
  EXPECT_EQ(yl_vm_session_destroy(app.session, error.get()), 13u);
  EXPECT_EQ(error.code(), "YLVS7013");
  EXPECT_EQ(error.message(), "session still has 1 live callback object and 2 form dispatchers");
  yl_vm_callback_release(callback);
  yl_form_event_dispatcher_destroy(second);
  // Releasing the callback is not enough, because dispatchers are counted on their own. The text
  // also switches between singular and plural: 1 object with 2 dispatchers, then 0 objects with 1
  // dispatcher.
  EXPECT_EQ(yl_vm_session_destroy(app.session, error.get()), 13u);
  EXPECT_EQ(error.message(), "session still has 0 live callback objects and 1 form dispatcher");
  EXPECT_EQ(call(app.session, "app", "Echo", {yl_value_integer(1)}).value, "1") << "still usable";
  // After this, nothing is left on the session when the App goes out of scope.
  yl_form_event_dispatcher_destroy(first);
}

/* A debugger hook that calls back into sessions while a call runs, as a host callback would. */
struct Reentry {
  // The session whose call is running when the hook fires.
  YLVmSession* session = nullptr;
  YLVmSession* other = nullptr;  // a second session on the same VM
  // Makes the hook act once. It is set only after both sessions exist and is cleared by the hook
  // itself.
  bool armed = false;
  // Messages in the order of the attempts: nested call, PUBLIC read, destruction, then a call on
  // the other session.
  std::vector<std::string> seen;
};

// Runs inside the outer call, at the start of a run, and tries four operations that must each be
// refused. It reports through the seen list because the test can compare only after the outer call
// has returned. It ends with 0, and the outer call still completes with its normal value.
int reenter(YLVm*, const YLVmDebugEvent* event, const YLVmDebugView*, void* data) {
  auto* reentry = static_cast<Reentry*>(data);
  if (event->kind != YL_VM_DEBUG_EVENT_RUN_START || !reentry->armed) return 0;
  // Cleared before the nested calls, so a further run start cannot enter this block again.
  reentry->armed = false;
  Error error;
  const Outcome same = call(reentry->session, "app", "Tally", {}, error.get());
  reentry->seen.push_back(error.message() + " / " + same.message);
  YLValue value = yl_value_null();
  yl_vm_session_get_public(reentry->session, "app", "gTotal", &value, error.get());
  reentry->seen.push_back(error.message());
  yl_vm_session_destroy(reentry->session, error.get());
  reentry->seen.push_back(error.message());
  EXPECT_TRUE(yl_vm_session_is_busy(reentry->session));
  // The other session is idle itself, but it shares the VM, so the refusal comes from the VM and
  // has a different text.
  const Outcome other = call(reentry->other, "app", "Tally", {}, error.get());
  reentry->seen.push_back(error.message() + " / " + other.message);
  return 0;
}

TEST(VmSession, ReentryIsRefused) {
  // Declared before the App so that it is destroyed after it; the VM holds a pointer to it for the
  // hook.
  Reentry reentry;
  App app(standard_sources(), "app", nullptr, [&reentry](YLVmConfig& config) {
    config.debug_hook = reenter;
    config.debug_hook_data = &reentry;
  });
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  YLVmSession* other = yl_vm_session_create(app.vm, app.linker, "app", nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  reentry.session = app.session;
  reentry.other = other;
  reentry.armed = true;
  // The value is 1 because the nested Tally was refused before it could count. Had it run, the
  // outer call would not have been the first.
  EXPECT_EQ(call(app.session, "app", "Tally").value, "1");
  const std::vector<std::string> expected = {
      "session does not permit reentrant or concurrent callback calls / session is already executing a "
      "callback",
      "session is already executing", "session is executing a callback",
      "VM is already executing another entry or session callback / VM is already executing"};
  EXPECT_EQ(reentry.seen, expected);
  // The hook is disarmed by now, so this call meets no interference.
  EXPECT_EQ(call(app.session, "app", "Tally").value, "2") << "the refusals left the session usable";
  EXPECT_EQ(call(other, "app", "Tally").value, "1") << "each session has its own STATIC cells";
  // The second session is destroyed by hand while the VM it is attached to still exists.
  EXPECT_EQ(yl_vm_session_destroy(other, nullptr), 0u);
}

TEST(VmSession, StatusTextsAndErrorPrinting) {
  EXPECT_EQ(yl_vm_session_abi_version(), 0x00010001u);
  EXPECT_TRUE(yl_vm_session_abi_is_compatible(0x00010000u));
  EXPECT_TRUE(yl_vm_session_abi_is_compatible(0x00010001u));
  EXPECT_FALSE(yl_vm_session_abi_is_compatible(0x00010002u));
  // The low half alone is not enough: with a high half of 0 the version is incompatible.
  EXPECT_FALSE(yl_vm_session_abi_is_compatible(0x00000001u));
  // Indexed by status number, so the order must follow the numeric values from 0 to 16.
  const char* names[] = {"OK",
                         "INVALID_ARGUMENT",
                         "ABI_MISMATCH",
                         "NOT_LINKED",
                         "MODULE_NOT_FOUND",
                         "SYMBOL_NOT_FOUND",
                         "WRONG_SYMBOL_KIND",
                         "ARITY_MISMATCH",
                         "WRONG_THREAD",
                         "BUSY",
                         "OUT_OF_MEMORY",
                         "RUNTIME_ERROR",
                         "ARGUMENT_RUNTIME_MISMATCH",
                         "CALLBACKS_ACTIVE",
                         "FORM_BINDING_ERROR",
                         "NOT_FOUND",
                         "INTERNAL_ERROR"};
  for (uint32_t status = 0; status <= 16; ++status) {
    EXPECT_STREQ(yl_vm_session_status_name(status), names[status]);
    // The number is padded to two digits: 9 gives YLVS7009 and 16 gives YLVS7016.
    EXPECT_EQ(yl_vm_session_status_code(status),
              "YLVS70" + std::string(status < 10 ? "0" : "") + std::to_string(status));
  }
  // 17 is the first number past the table. Its name is UNKNOWN and its code is the same as that of
  // OK, so the code alone cannot tell the two apart.
  EXPECT_STREQ(yl_vm_session_status_name(17), "UNKNOWN");
  EXPECT_STREQ(yl_vm_session_status_code(17), "YLVS7000");

  YLVmSessionConfig config;
  yl_vm_session_config_init(&config);
  EXPECT_EQ(config.struct_size, 12u);
  EXPECT_EQ(config.abi_version, 0x00010001u);
  EXPECT_EQ(config.enforce_owner_thread, 1);
  EXPECT_EQ(config.check_value_runtime, 1);

  Error error;
  // Status 0 means there is no error, so nothing is printed.
  EXPECT_EQ(fixture::capture([&](FILE* out) { yl_vm_session_error_print(error.get(), out); }), "");
  // With only the status set, the printed code and text are derived from it.
  error.record.status = 9;
  EXPECT_EQ(fixture::capture([&](FILE* out) { yl_vm_session_error_print(error.get(), out); }),
            "session: error YLVS7009: BUSY\n");
  // The message is a heap copy made with strdup, so the record can own it until
  // yl_vm_session_error_free is called. The status stays 9 while the code is set to YLVS7013, and
  // the output shows that the stored code and message win over those derived from the status.
  error.record.message = strdup("session is executing a callback");
  std::snprintf(error.record.code, sizeof(error.record.code), "%s", "YLVS7013");
  EXPECT_EQ(fixture::capture([&](FILE* out) { yl_vm_session_error_print(error.get(), out); }),
            "session: error YLVS7013: session is executing a callback\n");
  // Freeing clears the message but keeps the struct size of 32, so the record can be passed to
  // another call.
  yl_vm_session_error_free(error.get());
  EXPECT_EQ(error.record.struct_size, 32u);
  EXPECT_EQ(error.record.message, nullptr);
}

}  // namespace
