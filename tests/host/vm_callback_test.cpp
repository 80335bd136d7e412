/* Callbacks: binding an export once, reference counting against the session's live count, information,
 * and both invocation shapes with their status mapping. */
#include <gtest/gtest.h>

#include <string>

#include "support/entered_runtime.h"
#include "host/support/session_fixture.h"
#include "host/vm_callback.h"
#include "host/vm_session.h"

namespace {

using namespace session_test;

// Each test opens its own App, stops if the session could not be made, and then drives callbacks
// through create, retain, invoke and release. A callback is bound to one export when it is
// created, so later calls pass only arguments and the failures show up in an error record, in the
// result or in an output value. The helper below reads the session's own count, which lets the
// tests tell a live record from the number of references to it. Callbacks are released before the
// App leaves scope.
uint64_t live_callbacks(YLVmSession* session) {
  YLVmSessionInfo info{};
  info.struct_size = sizeof(info);
  EXPECT_TRUE(yl_vm_session_get_info(session, &info));
  return info.live_callbacks;
}

TEST(VmCallback, CreationNeedsACallableExport) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  // Lookup ignores case, yet messages carry the declared spelling: "gtotal" is reported as gTotal.
  // Main counts as not found because it is not exported, while Point and gTotal are found but have
  // the wrong kind.
  struct {
    const char* module;
    const char* symbol;
    YLVmSessionStatus status;
    const char* message;
  } const refusals[] = {
      {"app", "Point", 6, "export 'app::Point' is not callable"},
      {"app", "gtotal", 6, "export 'app::gTotal' is not callable"},
      {"app", "Main", 5, "export 'app::Main' was not found"},
      {"app", nullptr, 1, "session, module name and symbol name are required"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    Error error;
    EXPECT_EQ(yl_vm_callback_create(app.session, r.module, r.symbol, error.get()), nullptr);
    EXPECT_EQ(error.record.status, r.status);
    EXPECT_EQ(error.code(), yl_vm_session_status_code(r.status));
    EXPECT_EQ(error.message(), r.message);
  }
  // Neither a session nor an error record is given here, so the failure shows only in the returned
  // null.
  EXPECT_EQ(yl_vm_callback_create(nullptr, "app", "Add", nullptr), nullptr);
  EXPECT_EQ(live_callbacks(app.session), 0u) << "failed creations count nothing";
}

TEST(VmCallback, ReferencesAndInfo) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  YLVmCallback* callback = yl_vm_callback_create(app.session, "APP.LIB", "twice", nullptr);
  ASSERT_NE(callback, nullptr);
  YLVmCallbackInfo info{};
  // 47 is one byte below the 48 the library fills, so the call fails and leaves the record
  // untouched.
  info.struct_size = 47;
  EXPECT_FALSE(yl_vm_callback_get_info(callback, &info));
  EXPECT_EQ(info.module, nullptr);
  // A caller with a larger struct is accepted, and the size written back is the 48 bytes the
  // library knows.
  info.struct_size = 64;
  ASSERT_TRUE(yl_vm_callback_get_info(callback, &info));
  EXPECT_EQ(info.struct_size, 48u);
  EXPECT_STREQ(info.module, "app.lib");
  EXPECT_STREQ(info.symbol, "Twice");
  EXPECT_STREQ(info.local_name, "Twice");
  EXPECT_EQ(info.kind, static_cast<uint32_t>(YL_MODULE_SYMBOL_FUNCTION));
  EXPECT_EQ(info.arity, 1u);
  EXPECT_FALSE(yl_vm_callback_get_info(nullptr, &info));

  // Creation holds one reference and the two retains add two, so three releases are needed. The
  // count stays at 1 through the first two and drops to 0 at the third.
  EXPECT_EQ(yl_vm_callback_retain(callback), callback);
  EXPECT_EQ(yl_vm_callback_retain(callback), callback);
  EXPECT_EQ(yl_vm_callback_retain(nullptr), nullptr);
  EXPECT_EQ(live_callbacks(app.session), 1u) << "one record, however many references";
  yl_vm_callback_release(callback);
  yl_vm_callback_release(callback);
  EXPECT_EQ(live_callbacks(app.session), 1u);
  yl_vm_callback_release(callback);
  EXPECT_EQ(live_callbacks(app.session), 0u);
  yl_vm_callback_release(nullptr);
}

TEST(VmCallback, InvokeCallsTheBoundRoutine) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  YLVmCallback* twice = yl_vm_callback_create(app.session, "app.lib", "Twice", nullptr);
  YLVmCallback* reset = yl_vm_callback_create(app.session, "app", "Reset", nullptr);
  ASSERT_NE(twice, nullptr);
  ASSERT_NE(reset, nullptr);
  Error error;
  YLVmExecutionResult result{};
  const YLValue twenty_one = yl_value_integer(21);
  EXPECT_EQ(take(*yl_vm_callback_invoke(&result, twice, &twenty_one, 1, error.get())).value, "42");
  EXPECT_EQ(error.record.status, 0u);
  EXPECT_TRUE(take(*yl_vm_callback_invoke(&result, reset, nullptr, 0, error.get())).success);

  // Twice takes one argument, so passing none is refused before any code runs. The same status 7
  // appears in the error record and as YLVS7007 in the result.
  const Outcome wrong_count = take(*yl_vm_callback_invoke(&result, twice, nullptr, 0, error.get()));
  EXPECT_EQ(error.record.status, 7u);
  EXPECT_EQ(error.message(), "export 'app.lib::Twice' expects 1 argument but received 0");
  EXPECT_EQ(wrong_count.code, "YLVS7007");

  // With no callback there is no module to name, so the result carries a placeholder path at
  // position 1:1.
  const Outcome invalid = take(*yl_vm_callback_invoke(&result, nullptr, nullptr, 0, error.get()));
  EXPECT_EQ(error.record.status, 1u);
  EXPECT_EQ(error.message(), "valid callback bridge is required");
  EXPECT_EQ(invalid.code, "YLVS7001");
  EXPECT_EQ(invalid.message, "valid callback bridge is required");
  EXPECT_EQ(invalid.path, "<native-callback>");
  EXPECT_EQ(invalid.line, 1);
  EXPECT_EQ(invalid.column, 1);

  YLVmSessionInfo info{};
  info.struct_size = sizeof(info);
  ASSERT_TRUE(yl_vm_session_get_info(app.session, &info));
  // Four invocations were made above, but the wrong count and the null callback were turned away
  // early, leaving 2.
  EXPECT_EQ(info.calls, 2u) << "only calls that reached the engine count";
  yl_vm_callback_release(twice);
  yl_vm_callback_release(reset);
}

TEST(VmCallback, NativeInvocationMapsStatuses) {
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  YLVmCallback* divide = yl_vm_callback_create(app.session, "app", "Divide", nullptr);
  ASSERT_NE(divide, nullptr);
  const YLValue six_by_three[] = {yl_value_integer(6), yl_value_integer(3)};
  // Both outputs start as integer -1, so a NULL kind afterwards proves that the call wrote to
  // them.
  YLValue value = yl_value_integer(-1);
  YLValue error = yl_value_integer(-1);
  EXPECT_EQ(yl_vm_callback_invoke_native(divide, six_by_three, 2, &value, &error), YL_RUNTIME_OK);
  EXPECT_EQ(fixture::text_of(value), "2");
  EXPECT_EQ(error.kind, YL_VALUE_NULL);
  yl_value_release(&value);

  const YLValue by_zero[] = {yl_value_integer(1), yl_value_integer(0)};
  // Division by zero happens inside the routine, so it maps to a native error. The value output
  // becomes NULL and the error output holds a value that the caller must release before reusing
  // it.
  EXPECT_EQ(yl_vm_callback_invoke_native(divide, by_zero, 2, &value, &error), YL_RUNTIME_NATIVE_ERROR);
  EXPECT_EQ(value.kind, YL_VALUE_NULL);
  ASSERT_NE(yl_value_as_error(&error), nullptr);
  EXPECT_STREQ(yl_value_as_error(&error)->code, "YLR3005");
  yl_value_release(&error);

  // Only the first element is passed, so the argument count fails before the zero divisor is ever
  // used. That is why the status is an invalid argument and not a native error.
  EXPECT_EQ(yl_vm_callback_invoke_native(divide, by_zero, 1, &value, &error), YL_RUNTIME_INVALID_ARGUMENT);
  ASSERT_NE(yl_value_as_error(&error), nullptr);
  EXPECT_STREQ(yl_value_as_error(&error)->code, "YLVS7007");
  yl_value_release(&error);
  EXPECT_EQ(yl_vm_callback_invoke_native(divide, by_zero, 2, nullptr, nullptr), YL_RUNTIME_NATIVE_ERROR)
      << "values with nowhere to go are released";
  EXPECT_EQ(yl_vm_callback_invoke_native(nullptr, nullptr, 0, nullptr, nullptr), YL_RUNTIME_INVALID_ARGUMENT);
  yl_vm_callback_release(divide);
}

}  // namespace
