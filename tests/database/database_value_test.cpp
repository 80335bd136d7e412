// DATABASE values: the interface version and provider table, creation from settings, the properties,
// the rule that a value serves only the task that created it, and the release of the connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "database/connection.h"
#include "database/database_value.h"
#include "database/support/temp_directory.h"
#include "host/task_transfer.h"
#include "runtime/native_resource.h"
#include "runtime/value_families.h"
#include "support/entered_runtime.h"

using namespace qarvi::host;

namespace {

using fixture::Held;
using fixture::TempDirectory;

// The tests call the C interface of DATABASE values directly, as a host would: a spec makes a
// value, members and methods are reached by name, and failures arrive as a false or NULL result
// with code and message in a shared error_. sqlite_spec gives the smallest spec the tests need and
// keeps only a pointer to the file name, so the caller's string must live until creation is done.
// Tests that need a value of another task change the owner id inside the connection and put it
// back before the value is released.
QarviDatabaseSpec sqlite_spec(const char* file, bool auto_open) {
  QarviDatabaseSpec settings{};
  settings.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
  settings.id = "main";
  settings.provider = "SQLite";
  settings.file = file;
  settings.auto_open = auto_open ? 1 : 0;
  return settings;
}

// Every test gets an entered runtime, a directory of its own and one error record that successive
// calls reuse. A check of code or message must therefore follow the call it belongs to, before the
// next one.
class DatabaseValueTest : public fixture::EnteredRuntime {
 protected:
  void SetUp() override {
    EnteredRuntime::SetUp();
    qarvi_database_error_init(&error_);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order: the error's storage goes while the runtime is still entered.
    qarvi_database_error_free(&error_);
    EnteredRuntime::TearDown();
  }

  YLValue create(const QarviDatabaseSpec& settings) {
    return qarvi_database_create_sqlite(context_, &settings, &error_);
  }

  // A record without a message reads as empty text, so comparisons never build a string from a
  // null pointer.
  std::string message() const { return error_.message != nullptr ? error_.message : ""; }

  TempDirectory dir_;
  QarviDatabaseError error_{};
};

TEST(DatabaseComponent, VersionAndProviderTable) {
  // The same upper half with an equal or smaller lower half is accepted: 0x10000 and 0x10003 pass.
  // 0x10004 asks for more than 0x10003 offers, and 0x20000 differs in its upper half.
  EXPECT_EQ(qarvi_database_abi_version(), 0x10003u);
  EXPECT_TRUE(qarvi_database_abi_is_compatible(0x10000u));
  EXPECT_TRUE(qarvi_database_abi_is_compatible(0x10003u));
  EXPECT_FALSE(qarvi_database_abi_is_compatible(0x10004u));
  EXPECT_FALSE(qarvi_database_abi_is_compatible(0x20000u));
  ASSERT_EQ(qarvi_database_provider_count(), 3u);
  const struct {
    const char* id;
    const char* display;
    uint32_t flags;
  } rows[] = {{"sqlite", "SQLite", 0x3d}, {"varnodb", "VarnoDB", 0x36}, {"postgresql", "PostgreSQL", 0x3e}};
  for (size_t i = 0; i < 3; ++i) {
    QarviDatabaseProviderInfo info{};
    // The caller states the size of its structure before the call, and the provider functions
    // leave that field as it was.
    info.struct_size = 40;
    ASSERT_TRUE(qarvi_database_provider_at(i, &info));
    EXPECT_EQ(info.struct_size, 40u);
    EXPECT_STREQ(info.id, rows[i].id);
    EXPECT_STREQ(info.display_name, rows[i].display);
    EXPECT_EQ(info.flags, rows[i].flags);
  }
  QarviDatabaseProviderInfo info{};
  info.struct_size = 32;
  // With three providers the valid indexes are 0 to 2, so 3 is the first one refused. The size 32
  // is not the cause, since the lookups below succeed with it.
  EXPECT_FALSE(qarvi_database_provider_at(3, &info));
  // Names are matched without regard to case, and aliases lead to the one canonical id.
  for (const char* name : {"PGSQL", "Postgres", "postgresql"}) {
    ASSERT_TRUE(qarvi_database_provider_find(name, &info)) << name;
    EXPECT_STREQ(info.id, "postgresql");
  }
  EXPECT_TRUE(qarvi_database_provider_find("SQLITE", &info));
  EXPECT_STREQ(info.id, "sqlite");
  EXPECT_FALSE(qarvi_database_provider_find("mysql", &info));
  EXPECT_FALSE(qarvi_database_provider_find(nullptr, &info));
  // One byte less than the size that has just worked: the same name is now refused.
  info.struct_size = 31;
  EXPECT_FALSE(qarvi_database_provider_find("sqlite", &info));
  EXPECT_FALSE(qarvi_database_provider_at(0, nullptr));
}

TEST_F(DatabaseValueTest, CreationRefusesAMissingContextOrAnInvalidSpec) {
  const std::string file = dir_.at("a.db");
  QarviDatabaseSpec settings = sqlite_spec(file.c_str(), true);
  // The spec itself is valid here, so the missing context alone causes the refusal.
  YLValue value = qarvi_database_create_sqlite(nullptr, &settings, &error_);
  EXPECT_EQ(value.kind, YL_VALUE_NULL);
  EXPECT_STREQ(error_.code, "QDB4001");
  EXPECT_EQ(message(), "valid SQLite database specification is required");
  // A provider that is in the table is still wrong for the SQLite constructor, which reports it
  // with the same message as a missing context.
  settings.provider = "varnodb";
  value = create(settings);
  EXPECT_EQ(value.kind, YL_VALUE_NULL);
  EXPECT_EQ(error_.status, QARVI_DATABASE_INVALID_ARGUMENT);
  EXPECT_EQ(message(), "valid SQLite database specification is required");
  // An open failure is the open's own error, and nothing is left behind.
  const std::string missing = dir_.at("missing.db");
  settings = sqlite_spec(missing.c_str(), true);
  // This mode does not create a missing file, whereas the spec without a mode does so in the other
  // tests. As auto_open is on, the failure comes out of the creation itself.
  settings.open_mode = "readwrite";
  Held refused(create(settings));
  EXPECT_EQ(refused.get().kind, YL_VALUE_NULL);
  EXPECT_STREQ(error_.code, "QDB4104");
}

TEST_F(DatabaseValueTest, ValueIsOpenPerAutoOpenAndOpensOnFirstUse) {
  const std::string file = dir_.at("b.db");
  // With auto_open off the value is complete and usable, but has no open connection yet.
  Held closed(create(sqlite_spec(file.c_str(), false)));
  ASSERT_TRUE(qarvi_database_value_is(closed.ptr())) << message();
  EXPECT_STREQ(yl_native_resource_type_name(closed.ptr()), "qarvi.database.connection");
  Held is_open;
  // Member names ignore case: isopen, IsOpen and FILE are all found in this test.
  ASSERT_TRUE(qarvi_database_get_member(closed.ptr(), "isopen", is_open.ptr(), &error_));
  EXPECT_EQ(is_open.get().kind, YL_VALUE_LOGICAL);
  EXPECT_EQ(is_open.get().as.logical, 0);
  Held sql(yl_value_string("CREATE TABLE t(x)"));
  Held changed;
  // No Open comes first: Execute opens the connection itself, which the next IsOpen shows by
  // turning from 0 to 1.
  ASSERT_TRUE(qarvi_database_invoke(context_, closed.ptr(), "EXECUTE", sql.ptr(), 1, changed.ptr(), &error_))
      << message();
  Held now_open;
  ASSERT_TRUE(qarvi_database_get_member(closed.ptr(), "IsOpen", now_open.ptr(), &error_));
  EXPECT_EQ(now_open.get().as.logical, 1);
  Held file_name;
  ASSERT_TRUE(qarvi_database_get_member(closed.ptr(), "FILE", file_name.ptr(), &error_));
  EXPECT_EQ(fixture::text_of(file_name.get()), file);
}

// A value reached from a task other than the one that created it is no DATABASE value there: its
// creator is marked as another task (as a value handed over without the transfer would be), and every
// test, property and method refuses it with the "required" messages.
TEST_F(DatabaseValueTest, ValueOfAnotherTaskIsRefusedWithTheExactErrors) {
  const std::string file = dir_.at("c.db");
  Held value(create(sqlite_spec(file.c_str(), true)));
  ASSERT_TRUE(qarvi_database_value_is(value.ptr()));
  // The payload is the connection structure behind the value, shared with it and not a copy, so a
  // change of the owner id takes effect on the value at once.
  auto* connection = static_cast<QarviDatabaseConnection*>(yl_native_resource_payload(value.ptr()));
  ASSERT_NE(connection, nullptr);
  connection->owner_execution_id += 1000;
  EXPECT_FALSE(qarvi_database_value_is(value.ptr()));
  // Starts as 5 so that the NULL found after the failed call proves that the result was
  // overwritten, not just left alone.
  Held result(yl_value_integer(5));
  EXPECT_FALSE(qarvi_database_get_member(value.ptr(), "IsOpen", result.ptr(), &error_));
  EXPECT_EQ(result.get().kind, YL_VALUE_NULL);
  EXPECT_STREQ(error_.code, "QDB4001");
  EXPECT_EQ(message(), "database and member name are required");
  // The statement is passed even to Open and Close. The single message for all three shows that
  // ownership is decided before the method and its arguments are looked at.
  for (const char* method : {"Open", "Close", "Query"}) {
    Held sql(yl_value_string("SELECT 1"));
    EXPECT_FALSE(qarvi_database_invoke(context_, value.ptr(), method, sql.ptr(), 1, result.ptr(), &error_));
    EXPECT_STREQ(error_.code, "QDB4001") << method;
    EXPECT_EQ(message(), "database method invocation is invalid") << method;
  }
  // Through the value family the engines use, with the same codes and messages.
  const YLValueFamily* family = yl_value_family_for(value.ptr());
  ASSERT_NE(family, nullptr);
  EXPECT_STREQ(family->name, "DATABASE");
  YLValueFamilyError failure{};
  EXPECT_EQ(family->call_method(context_, value.ptr(), "Open", nullptr, 0, result.ptr(), &failure),
            YL_VALUE_FAMILY_FAILED);
  EXPECT_STREQ(failure.code, "QDB4001");
  EXPECT_STREQ(failure.message, "database method invocation is invalid");
  // The family reports into an error record of its own, separate from error_, which the caller has
  // to free.
  yl_value_family_error_free(&failure);
  // Restores the true owner before the value is released. The check that follows shows that the
  // refusals did not damage the value.
  connection->owner_execution_id -= 1000;
  EXPECT_TRUE(qarvi_database_value_is(value.ptr()));
}

TEST_F(DatabaseValueTest, ClosedResourceIsNoDatabaseValueAndReleasesItsTransaction) {
  const std::string file = dir_.at("d.db");
  Held value(create(sqlite_spec(file.c_str(), true)));
  // The table is made before Begin, so it is committed at once and survives the rollback; only the
  // insert belongs to the transaction.
  Held sql(yl_value_string("CREATE TABLE t(x)"));
  Held result;
  ASSERT_TRUE(qarvi_database_invoke(context_, value.ptr(), "Execute", sql.ptr(), 1, result.ptr(), &error_));
  ASSERT_TRUE(qarvi_database_invoke(context_, value.ptr(), "Begin", nullptr, 0, result.ptr(), &error_));
  Held insert(yl_value_string("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(
      qarvi_database_invoke(context_, value.ptr(), "Execute", insert.ptr(), 1, result.ptr(), &error_));
  // Closing the resource runs the finalizer: the open transaction is rolled back, the file released.
  ASSERT_EQ(yl_native_resource_close(context_, value.ptr()), YL_RUNTIME_OK);
  EXPECT_FALSE(qarvi_database_value_is(value.ptr()));
  // Open cannot bring a closed resource back: it is refused like a call on something that is no
  // DATABASE value.
  EXPECT_FALSE(qarvi_database_invoke(context_, value.ptr(), "Open", nullptr, 0, result.ptr(), &error_));
  EXPECT_EQ(message(), "database method invocation is invalid");
  // A new connection to the same file sees only what was committed. The table is found and holds 0
  // rows, so the insert was undone.
  Held reopened(create(sqlite_spec(file.c_str(), true)));
  Held count_sql(yl_value_string("SELECT COUNT(*) FROM t"));
  Held count;
  ASSERT_TRUE(qarvi_database_invoke(context_, reopened.ptr(), "QueryValue", count_sql.ptr(), 1, count.ptr(),
                                    &error_));
  EXPECT_EQ(count.get().as.integer, 0);
}

TEST_F(DatabaseValueTest, TransferCopiesTheSettingsIntoAnIndependentConnection) {
  const std::string file = dir_.at("e.db");
  QarviDatabaseSpec settings = sqlite_spec(file.c_str(), false);
  // Settings unlike those of the other tests, so that finding them in the transfer shows they were
  // copied from this value.
  settings.busy_timeout_ms = 1234;
  settings.journal_mode = "TRUNCATE";
  Held value(create(settings));
  Held result;
  ASSERT_TRUE(qarvi_database_invoke(context_, value.ptr(), "Open", nullptr, 0, result.ptr(), &error_));
  ASSERT_TRUE(qarvi_database_invoke(context_, value.ptr(), "Begin", nullptr, 0, result.ptr(), &error_));
  // A deliberately non-null pointer that is never followed: only then does the check for null
  // prove that a failed capture clears its output.
  QarviDatabaseTransfer* transfer = reinterpret_cast<QarviDatabaseTransfer*>(&error_);
  EXPECT_FALSE(qarvi_database_transfer_capture(value.ptr(), &transfer, &error_));
  EXPECT_EQ(transfer, nullptr);
  EXPECT_STREQ(error_.code, "QDB4010");
  EXPECT_EQ(message(), "an active DATABASE transaction cannot cross a Qarvi task boundary");
  // Ending the transaction is all it takes: the same value, still open, can be captured next.
  ASSERT_TRUE(qarvi_database_invoke(context_, value.ptr(), "Commit", nullptr, 0, result.ptr(), &error_));
  ASSERT_TRUE(qarvi_database_transfer_capture(value.ptr(), &transfer, &error_)) << message();
  ASSERT_NE(transfer, nullptr);
  // The transfer holds the canonical provider id, so the spec's "SQLite" comes back as "sqlite".
  EXPECT_EQ(transfer->settings.struct_size, QARVI_DATABASE_SPEC_STRUCT_SIZE);
  EXPECT_STREQ(transfer->settings.file, file.c_str());
  EXPECT_STREQ(transfer->settings.provider, "sqlite");
  EXPECT_STREQ(transfer->settings.journal_mode, "TRUNCATE");
  EXPECT_EQ(transfer->settings.busy_timeout_ms, 1234u);
  EXPECT_EQ(transfer->settings.auto_open, 0);
  // auto_open off: the new value arrives closed although the sender's connection is open.
  Held copy(qarvi_database_transfer_materialize(context_, &transfer->settings, &error_));
  ASSERT_TRUE(qarvi_database_value_is(copy.ptr())) << message();
  // Different payloads mean two connections, each with its own state; nothing is shared between
  // sender and receiver.
  EXPECT_NE(yl_native_resource_payload(copy.ptr()), yl_native_resource_payload(value.ptr()));
  Held open;
  ASSERT_TRUE(qarvi_database_get_member(copy.ptr(), "IsOpen", open.ptr(), &error_));
  EXPECT_EQ(open.get().as.logical, 0);
  // Materializing reads the settings without using them up, so one transfer can produce several
  // values until it is freed.
  Held materialized_twice(qarvi_database_transfer_materialize(context_, &transfer->settings, &error_));
  EXPECT_TRUE(qarvi_database_value_is(materialized_twice.ptr()));
  qarvi_database_transfer_free(transfer);
  // Freeing a null transfer is allowed, so cleanup code needs no test before it.
  qarvi_database_transfer_free(nullptr);

  EXPECT_EQ(qarvi_database_transfer_materialize(nullptr, &settings, &error_).kind, YL_VALUE_NULL);
  EXPECT_EQ(message(), "database transfer context and specification are required");
  EXPECT_EQ(qarvi_database_transfer_materialize(context_, nullptr, &error_).kind, YL_VALUE_NULL);
  EXPECT_STREQ(error_.code, "QDB4001");
  // A value that is no DATABASE at all gets a message about ownership, not the one about
  // transactions.
  Held plain(yl_value_integer(1));
  EXPECT_FALSE(qarvi_database_transfer_capture(plain.ptr(), &transfer, &error_));
  EXPECT_EQ(message(), "a DATABASE value owned by the current task is required for async transfer");
}

// The task transfer takes a DATABASE value of the calling task as its settings, refuses one inside a
// transaction with the database's message, and one of another task as any other native resource.
TEST_F(DatabaseValueTest, TaskTransferCarriesTheSettingsOfTheTasksOwnValuesOnly) {
  const std::string file = dir_.at("f.db");
  Held value(create(sqlite_spec(file.c_str(), true)));
  char* message = nullptr;
  // The caller owns the captured tree and frees it after materializing. On success the message
  // pointer stays null.
  QarviTaskTransfer* tree = transfer_capture_value(value.ptr(), true, &message);
  ASSERT_NE(tree, nullptr) << message;
  Held copy(transfer_materialize(context_, tree, &message));
  EXPECT_EQ(message, nullptr);
  EXPECT_TRUE(qarvi_database_value_is(copy.ptr()));
  EXPECT_NE(yl_native_resource_payload(copy.ptr()), yl_native_resource_payload(value.ptr()));
  transfer_free(tree);

  Held result;
  ASSERT_TRUE(qarvi_database_invoke(context_, value.ptr(), "Begin", nullptr, 0, result.ptr(), &error_));
  EXPECT_EQ(transfer_capture_value(value.ptr(), true, &message), nullptr);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "an active DATABASE transaction cannot cross a Qarvi task boundary");
  // The refusal's message belongs to the caller and is released with free. It is set back to null
  // so that the next non-null message can only come from the next refusal.
  std::free(message);
  message = nullptr;
  // Without this rollback the last capture could be refused for its transaction, and the test
  // would not reach the rule about ownership.
  ASSERT_TRUE(qarvi_database_invoke(context_, value.ptr(), "Rollback", nullptr, 0, result.ptr(), &error_));

  auto* connection = static_cast<QarviDatabaseConnection*>(yl_native_resource_payload(value.ptr()));
  connection->owner_execution_id += 1000;
  EXPECT_EQ(transfer_capture_value(value.ptr(), true, &message), nullptr);
  ASSERT_NE(message, nullptr);
  // For a value of another task the message is the general one for native resources, naming the
  // resource type, and not the database's own.
  EXPECT_STREQ(message, "native resource 'qarvi.database.connection' cannot cross an async task boundary");
  std::free(message);
  connection->owner_execution_id -= 1000;
}

}  // namespace
