/* The form event dispatcher over compiled forms built in memory: every event bound once to its slot,
 * dispatch by control id and event name with sender, event and form, optional and unknown events, and
 * the binding failures of creation. */
#include <gtest/gtest.h>

#include <string>

#include "support/entered_runtime.h"
#include "host/form_event_dispatcher.h"
#include "vm/profiler.h"
#include "host/support/session_fixture.h"
#include "host/vm_session.h"

namespace {

using namespace session_test;

// The reader goes in as an argument, so tests that use this helper do not depend on which reader
// is installed for the process; InstalledReader covers that path.
YLFormEventDispatcher* create(YLVmSession* session, const Form& form, YLVmSessionError* error) {
  return yl_form_event_dispatcher_create_with_reader(session, form_reader(), form.resource(), error);
}

/* Values a host hands to a slot: the sender id, the event name and the form name, made in the session's
 * runtime. */
struct EventValues {
  explicit EventValues(YLVmSession* session, const char* sender_id = "OkButton",
                       const char* event_name = "Click", const char* form_name = "Main")
      : entered(session),
        sender(yl_value_string(sender_id)),
        event(yl_value_string(event_name)),
        form(yl_value_string(form_name)) {}
  // The body runs before the members are destroyed, so the three strings are released while the
  // session's context is still entered.
  ~EventValues() {
    yl_value_release(&sender);
    yl_value_release(&event);
    yl_value_release(&form);
  }
  // Must stay the first member: members are initialised in declaration order and destroyed in
  // reverse, so the context is entered before the strings are made and left only after they are
  // gone.
  Entered entered;
  YLValue sender, event, form;
};

// Plain copy of a dispatch result, which stays readable after the result record itself has been
// freed.
struct DispatchOutcome {
  YLVmSessionStatus status;
  bool handled, invoked, optional;
  Outcome execution;
};

// Null `values` hands three null pointers to the dispatcher. A null dispatcher or name is passed
// straight through, so the argument checks can be tested with this helper too.
DispatchOutcome dispatch(YLFormEventDispatcher* dispatcher, const char* control, const char* event_name,
                         const EventValues* values, YLVmSessionError* error) {
  YLFormDispatchResult result;
  yl_form_dispatch_result_init(&result);
  const YLVmSessionStatus status = yl_form_event_dispatcher_dispatch(
      dispatcher, control, event_name, values ? &values->sender : nullptr, values ? &values->event : nullptr,
      values ? &values->form : nullptr, &result, error);
  DispatchOutcome outcome{status, result.handled != 0, result.invoked != 0, result.optional != 0, {}};
  // take copies the value or the error into strings and frees the execution part, so nothing in
  // the outcome points into the runtime.
  outcome.execution = take(result.execution);
  yl_form_dispatch_result_free(&result);
  return outcome;
}

TEST(FormEventDispatcher, SlotsReceiveSenderEventAndForm) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  const Form form = standard_form();
  Error error;
  YLFormEventDispatcher* dispatcher = create(app.session, form, error.get());
  ASSERT_NE(dispatcher, nullptr) << error.message();
  // Load, the three OkButton events and Changed make 1 + 3 + 1 = 5. Optional events count as
  // bindings even when no slot stands behind them.
  EXPECT_EQ(yl_form_event_dispatcher_binding_count(dispatcher), 5u);
  {
    // The inner block releases the values and leaves the context before the session's counts and
    // its destruction are checked below.
    EventValues values(app.session);
    // Control ids and event names match in any letter case. The slot still gets the host's own
    // values, so the result shows OkButton and Click, not the spelling used for the lookup.
    const DispatchOutcome click = dispatch(dispatcher, "OKBUTTON", "click", &values, error.get());
    EXPECT_EQ(click.status, 0u);
    EXPECT_TRUE(click.handled);
    EXPECT_TRUE(click.invoked);
    EXPECT_FALSE(click.optional);
    EXPECT_EQ(click.execution.value, "[\"OkClick\", \"OkButton\", \"Click\", \"Main\"]");

    // The same values are sent for another control. The slot reports OkButton again, which shows
    // that the sender comes from the host and is not derived from the control id.
    const DispatchOutcome changed = dispatch(dispatcher, "NameBox", "Changed", &values, error.get());
    EXPECT_EQ(changed.status, 0u);
    EXPECT_EQ(changed.execution.value, "[\"Shared\", \"OkButton\", \"Click\", \"Main\"]")
        << "an event may name a slot module of its own";
  }
  const DispatchOutcome load = dispatch(dispatcher, "MainForm", "Load", nullptr, error.get());
  EXPECT_EQ(load.execution.value, "[\"FormLoad\", NULL, NULL, NULL]") << "missing values arrive as NULL";

  YLVmSessionInfo info{};
  info.struct_size = sizeof(info);
  ASSERT_TRUE(yl_vm_session_get_info(app.session, &info));
  EXPECT_EQ(info.live_dispatchers, 1u);
  EXPECT_EQ(info.live_callbacks, 3u) << "one per bound slot";
  // Destruction is refused with status 13 while the dispatcher lives, and the session stays
  // usable. The 3 callbacks are FormLoad, OkClick and Shared; the two optional events without a
  // slot hold none.
  EXPECT_EQ(yl_vm_session_destroy(app.session, error.get()), 13u);
  EXPECT_EQ(error.message(), "session still has 3 live callback objects and 1 form dispatcher");
  // Destroying the dispatcher also gives back its callbacks, which the App destructor needs in
  // order to destroy the session with status 0.
  yl_form_event_dispatcher_destroy(dispatcher);
  ASSERT_TRUE(yl_vm_session_get_info(app.session, &info));
  EXPECT_EQ(info.live_dispatchers, 0u);
  EXPECT_EQ(info.live_callbacks, 0u);
}

TEST(FormEventDispatcher, OptionalAndUnknownEvents) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  const Form form = standard_form();
  YLFormEventDispatcher* dispatcher = create(app.session, form, nullptr);
  ASSERT_NE(dispatcher, nullptr);
  Error error;
  // The two events lack a slot in different ways: DoubleClick is marked resolved but names a
  // routine that app.forms does not export, while KeyPress is marked unresolved. Both must count
  // as handled without running any code.
  for (const char* event_name : {"DoubleClick", "keypress"}) {
    SCOPED_TRACE(event_name);
    const DispatchOutcome optional = dispatch(dispatcher, "OkButton", event_name, nullptr, error.get());
    EXPECT_EQ(optional.status, 0u);
    EXPECT_TRUE(optional.handled);
    EXPECT_FALSE(optional.invoked);
    EXPECT_TRUE(optional.optional);
    // With nothing to run, the execution part still reads as a successful run that returned NULL.
    EXPECT_TRUE(optional.execution.success);
    EXPECT_EQ(optional.execution.exit_code, 0);
    EXPECT_EQ(optional.execution.value, "NULL");
  }
  // An event the form does not list is an error, unlike an optional one without a slot: status 15,
  // and neither handled nor invoked is set.
  const DispatchOutcome unknown = dispatch(dispatcher, "OkButton", "Hover", nullptr, error.get());
  EXPECT_EQ(unknown.status, 15u);
  EXPECT_FALSE(unknown.handled);
  EXPECT_FALSE(unknown.invoked);
  EXPECT_EQ(error.code(), "YLVS7015");
  EXPECT_EQ(error.message(), "form 'Main' has no binding for OkButton.Hover");
  EXPECT_EQ(dispatch(dispatcher, "Nowhere", "Click", nullptr, error.get()).status, 15u);
  EXPECT_EQ(error.message(), "form 'Main' has no binding for Nowhere.Click");

  EXPECT_EQ(dispatch(nullptr, "OkButton", "Click", nullptr, error.get()).status, 1u);
  EXPECT_EQ(error.message(), "dispatcher, control ID, event name and result are required");
  EXPECT_EQ(dispatch(dispatcher, "OkButton", nullptr, nullptr, error.get()).status, 1u);
  // Called directly because the helper always supplies a result record, and here the missing
  // result is what must be refused.
  EXPECT_EQ(yl_form_event_dispatcher_dispatch(dispatcher, "OkButton", "Click", nullptr, nullptr, nullptr,
                                              nullptr, error.get()),
            1u);
  EXPECT_EQ(yl_form_event_dispatcher_binding_count(nullptr), 0u);
  yl_form_event_dispatcher_destroy(dispatcher);
  yl_form_event_dispatcher_destroy(nullptr);
}

TEST(FormEventDispatcher, FailingSlotLeavesTheDispatcherUsable) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  Form form = standard_form();
  // Index 1 is OkButton in standard_form. Boom divides 1 by 0, so the binding succeeds and only
  // the run fails.
  form.controls[1].events.push_back({"Paint", "Boom"});
  YLFormEventDispatcher* dispatcher = create(app.session, form, nullptr);
  ASSERT_NE(dispatcher, nullptr);
  Error error;
  const DispatchOutcome failed = dispatch(dispatcher, "OkButton", "Paint", nullptr, error.get());
  // Status 11 with both handled and invoked set tells a slot that started and failed from an event
  // that was never found.
  EXPECT_EQ(failed.status, 11u);
  EXPECT_TRUE(failed.handled);
  EXPECT_TRUE(failed.invoked);
  EXPECT_FALSE(failed.execution.success);
  EXPECT_EQ(failed.execution.code, "YLR3005");
  EXPECT_EQ(error.message(), "YLR3005: division by zero");
  EXPECT_EQ(dispatch(dispatcher, "OkButton", "Paint", nullptr, nullptr).status, 11u) << "without a record";

  /* One result record serves many dispatches: each frees what the last one left. */
  YLFormDispatchResult result;
  yl_form_dispatch_result_init(&result);
  // The record is not initialised again between calls. The order is failure, success, failure, so
  // the check after the loop sees the last Paint and not the Click before it.
  for (const char* event_name : {"Paint", "Click", "Paint"})
    yl_form_event_dispatcher_dispatch(dispatcher, "OkButton", event_name, nullptr, nullptr, nullptr, &result,
                                      nullptr);
  EXPECT_FALSE(result.execution.success);
  yl_form_dispatch_result_free(&result);
  // Freeing clears the value to NULL but leaves the size field in place.
  EXPECT_EQ(result.struct_size, 48u);
  EXPECT_EQ(result.execution.value.kind, YL_VALUE_NULL);

  EXPECT_EQ(dispatch(dispatcher, "OkButton", "Click", nullptr, error.get()).status, 0u);
  yl_form_event_dispatcher_destroy(dispatcher);
}

/* A debugger hook that dispatches another event while a slot runs, as a host that re-enters would. */
struct NestedDispatch {
  YLFormEventDispatcher* dispatcher = nullptr;
  // Set by the test just before the outer dispatch and cleared by the hook, so one nested dispatch
  // is tried at most.
  bool armed = false;
  YLVmSessionStatus status = 0;
  std::string message;
};

int dispatch_again(YLVm*, const YLVmDebugEvent* event, const YLVmDebugView*, void* data) {
  auto* nested = static_cast<NestedDispatch*>(data);
  if (event->kind != YL_VM_DEBUG_EVENT_RUN_START || !nested->armed) return 0;
  // Disarmed before the nested call; if that call did start a run, the hook would otherwise
  // dispatch again from inside it.
  nested->armed = false;
  Error error;
  nested->status = dispatch(nested->dispatcher, "MainForm", "Load", nullptr, error.get()).status;
  nested->message = error.message();
  return 0;
}

TEST(FormEventDispatcher, ReentrantDispatchIsRefused) {
  // Declared before the App so that it is destroyed after it: the VM's configuration points at
  // this object for as long as the VM lives.
  NestedDispatch nested;
  App app(standard_sources(), "app", nullptr, [&nested](YLVmConfig& config) {
    config.debug_hook = dispatch_again;
    config.debug_hook_data = &nested;
  });
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  const Form form = standard_form();
  nested.dispatcher = create(app.session, form, nullptr);
  ASSERT_NE(nested.dispatcher, nullptr);
  // Armed only once the dispatcher pointer is set, so a run started during creation cannot reach
  // the hook with a null dispatcher.
  nested.armed = true;
  Error error;
  // The outer Click still succeeds: the refused inner call reports status 9 through its own error
  // record and leaves the running slot alone.
  EXPECT_EQ(dispatch(nested.dispatcher, "OkButton", "Click", nullptr, error.get()).status, 0u);
  EXPECT_EQ(nested.status, 9u);
  EXPECT_EQ(nested.message, "session does not permit reentrant or concurrent callback calls");
  yl_form_event_dispatcher_destroy(nested.dispatcher);
}

/* One creation that fails: how the form differs from the standard one, and what the record says. */
struct CreationCase {
  const char* label;
  // Applied to a fresh standard_form for each case, so changes do not add up from one case to the
  // next.
  void (*change)(Form&);
  YLVmSessionStatus status;
  const char* message;
};

// In these cases controls[1].events[0] is the required OkButton.Click and events[1] the optional
// DoubleClick. Optional excuses only a missing export: pointing DoubleClick at the class Panel
// still fails with status 6. Unreadable control 2 is NameBox, and unreadable event 0 is
// MainForm.Load.
const CreationCase kCreationFailures[] = {
    {"slot with two parameters", [](Form& f) { f.controls[1].events[0].slot_routine = "TwoArgs"; }, 14,
     "slot 'app.forms::TwoArgs' must accept sender, event and form"},
    {"required slot unresolved", [](Form& f) { f.controls[1].events[0].resolved = false; }, 14,
     "required slot 'app.forms::OkClick' is unresolved"},
    {"required slot missing", [](Form& f) { f.controls[1].events[0].slot_routine = "Gone"; }, 5,
     "export 'app.forms::Gone' was not found"},
    {"slot is a class", [](Form& f) { f.controls[1].events[1].slot_routine = "Panel"; }, 6,
     "export 'app.forms::Panel' is not callable"},
    {"resource does not verify", [](Form& f) { f.valid = false; }, 14,
     "form resource is not valid: verification failed"},
    {"verification gives a reason",
     [](Form& f) {
       f.valid = false;
       // The reader's reason takes the place of the general text "verification failed" that the
       // case above expects.
       f.invalid_reason = "payload checksum mismatch";
     },
     14, "form resource is not valid: payload checksum mismatch"},
    {"unreadable control", [](Form& f) { f.unreadable_control = 2; }, 14,
     "form resource contains an invalid event table"},
    {"unreadable event", [](Form& f) { f.unreadable_event = 0; }, 14,
     "form resource contains an unreadable event record"},
    {"event table grows", [](Form& f) { f.grows_after_count = true; }, 14,
     "form event table changed while creating dispatcher"},
};

// Whatever was bound before a failure must be given back, so both live counts have to be 0 after
// every case. All cases share one session, which also shows that a failed creation leaves it
// usable.
TEST(FormEventDispatcher, CreationFailuresCountNothing) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  for (const CreationCase& c : kCreationFailures) {
    SCOPED_TRACE(c.label);
    Form form = standard_form();
    c.change(form);
    Error error;
    EXPECT_EQ(create(app.session, form, error.get()), nullptr);
    EXPECT_EQ(error.record.status, c.status);
    EXPECT_EQ(error.code(), yl_vm_session_status_code(c.status));
    EXPECT_EQ(error.message(), c.message);
    YLVmSessionInfo info{};
    info.struct_size = sizeof(info);
    ASSERT_TRUE(yl_vm_session_get_info(app.session, &info));
    EXPECT_EQ(info.live_dispatchers, 0u);
    EXPECT_EQ(info.live_callbacks, 0u);
  }
  Error error;
  const Form form = standard_form();
  EXPECT_EQ(create(nullptr, form, error.get()), nullptr);
  EXPECT_EQ(error.message(), "session and verified form resource are required");
  Form missing_optional = standard_form();
  // Makes sure that DoubleClick does name a slot, so the creation below succeeds because the event
  // is optional and not because its routine name is blank.
  EXPECT_NE(missing_optional.controls[1].events[1].slot_routine, "");
  YLFormEventDispatcher* dispatcher = create(app.session, missing_optional, nullptr);
  EXPECT_NE(dispatcher, nullptr) << "an optional slot may be missing even without an error record";
  yl_form_event_dispatcher_destroy(dispatcher);
}

TEST(FormEventDispatcher, InstalledReader) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  const Form form = standard_form();
  Error error;
  // Installing returns the reader that was there before. It is kept for the last line, because the
  // installed reader outlives this test's session.
  const YLFormResourceReader* previous = yl_form_resource_reader_install(nullptr);
  EXPECT_EQ(yl_form_event_dispatcher_create(app.session, form.resource(), error.get()), nullptr);
  EXPECT_EQ(error.record.status, 14u);
  EXPECT_EQ(error.message(), "form resource is not valid: no form resource reader is available");

  // Returns null because the call above removed the reader, and that removal is what this checks.
  EXPECT_EQ(yl_form_resource_reader_install(form_reader()), nullptr);
  EXPECT_EQ(yl_form_resource_reader_installed(), form_reader());
  YLFormEventDispatcher* dispatcher =
      yl_form_event_dispatcher_create(app.session, form.resource(), error.get());
  ASSERT_NE(dispatcher, nullptr) << error.message();
  EXPECT_EQ(dispatch(dispatcher, "okbutton", "CLICK", nullptr, error.get()).execution.value,
            "[\"OkClick\", NULL, NULL, NULL]");
  yl_form_event_dispatcher_destroy(dispatcher);

  // A control without events is valid: creation gives a dispatcher with 0 bindings instead of
  // failing.
  Form empty{"Empty", "app.forms", {{"Root", {}}}};
  dispatcher = yl_form_event_dispatcher_create(app.session, empty.resource(), error.get());
  ASSERT_NE(dispatcher, nullptr);
  EXPECT_EQ(yl_form_event_dispatcher_binding_count(dispatcher), 0u);
  yl_form_event_dispatcher_destroy(dispatcher);
  yl_form_resource_reader_install(previous);
}

}  // namespace
