// Bundle databases: the declarations of a bundle's components entry matched against the environment file
// beside it (or named by QARVI_DB_ENV), each declared database stored in its PUBLIC variable of a VM
// session, every refusal with its code and message; and a console bundle run by ziruzed that uses its
// database, which the sqlite3 command reads afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "containers/archive.h"
#include "database/bundle_databases.h"
#include "database/database_value.h"
#include "database/support/app_bundle.h"
#include "database/support/temp_directory.h"
#include "forms/database_components.h"
#include "program/bytecode_module.h"
#include "program/linker.h"
#include "support/bundle_fixture.h"
#include "support/entered_runtime.h"
#include "support/process_runner.h"
#include "vm/vm.h"

namespace {

using fixture::ScopedEnvironment;

// Main adds one row to `orders` at each run and prints the row count, so the output tells whether
// an earlier run's data was kept. `stock` is a second database for tests that declare two or leave
// one undeclared. `counter` is an INTEGER, so a database declared under that name has a variable
// it cannot be stored in.
constexpr const char kModule[] =
    "MODULE app VERSION \"1.0.0\"\n"
    "PUBLIC orders AS DATABASE\nPUBLIC stock AS DATABASE\nPUBLIC counter AS INTEGER\n"
    "FUNCTION Main()\n"
    "  orders.Execute(\"CREATE TABLE IF NOT EXISTS o(item TEXT)\")\n"
    "  orders.Execute(\"INSERT INTO o VALUES (?)\", [\"tea\"])\n"
    "  ? orders.Id, orders.IsOpen, orders.QueryValue(\"SELECT COUNT(*) FROM o\")\n"
    "  RETURN 0\n"
    "ENDFUNC\n";

// The components entry most tests start from. It names no file: that has to come from the
// environment file, and tests append further sections to this text.
constexpr const char kOrders[] = "[database:orders]\nprovider=sqlite\nmodule=app\n";

// A VM session over every module of a bundle, as the hosts make one.
class BundleSession {
 public:
  explicit BundleSession(const YLBundle* bundle) {
    YLVmLinkerConfig config;
    yl_vm_linker_config_init(&config);
    YLVmLinkError link_error;
    yl_vm_link_error_init(&link_error);
    linker_ = yl_vm_linker_create(&config, &link_error);
    // Entries other than modules, such as resources and the components entry, are skipped. Each
    // module handle is freed in the pass that adds it, so linking starts when none of them is
    // left. The bundle pointer is not kept after construction.
    for (size_t i = 0; linker_ != nullptr && i < yl_bundle_entry_count(bundle); ++i) {
      YLBundleEntryInfo info;
      if (!yl_bundle_entry_at(bundle, i, &info) || info.kind != YL_ARCHIVE_ENTRY_MODULE) continue;
      uint64_t size = 0;
      const uint8_t* data = yl_bundle_entry_data(bundle, i, &size);
      YLBytecodeModule* module = yl_bytecode_load_memory(data, size, info.path, nullptr, nullptr);
      EXPECT_NE(module, nullptr);
      if (module != nullptr) {
        EXPECT_EQ(yl_vm_linker_add_module(linker_, module, &link_error), 0u);
      }
      yl_bytecode_module_free(module);
    }
    EXPECT_EQ(yl_vm_linker_link(linker_, &link_error), 0u);
    yl_vm_link_error_free(&link_error);
    YLRuntimeStatus status = YL_RUNTIME_OK;
    vm_ = yl_vm_create(nullptr, &status);
    session = yl_vm_session_create(vm_, linker_, "app", nullptr, nullptr);
    EXPECT_NE(session, nullptr);
  }
  // Reverse order of creation: the session was made from both the VM and the linker, so it goes
  // first.
  ~BundleSession() {
    yl_vm_session_destroy(session, nullptr);
    yl_vm_destroy(vm_);
    yl_vm_linker_destroy(linker_);
  }
  BundleSession(const BundleSession&) = delete;
  BundleSession& operator=(const BundleSession&) = delete;

  // The text form of a PUBLIC variable's property, or of the variable itself without a property.
  std::string read(const char* name, const char* property = nullptr) {
    YLValue value = yl_value_null();
    yl_vm_session_get_public(session, "app", name, &value, nullptr);
    std::string text;
    if (property == nullptr) {
      text = fixture::text_of(value);
    } else {
      // The member is read, turned into text and released while the session's context is entered.
      // A property that cannot be read becomes "none" rather than an early return, which would
      // leave the context entered.
      YLExecutionContext* context = yl_vm_session_context(session);
      yl_execution_context_enter(context);
      YLValue member = yl_value_null();
      text =
          qarvi_database_get_member(&value, property, &member, nullptr) ? fixture::text_of(member) : "none";
      yl_value_release(&member);
      yl_value_release(&value);
      yl_execution_context_leave(context);
    }
    yl_value_release(&value);
    return text;
  }

  // Owned by this object and public so that the tests can hand it to the initialiser.
  YLVmSession* session = nullptr;

 private:
  YLVmLinker* linker_ = nullptr;
  YLVm* vm_ = nullptr;
};

// Holds one temporary directory, one error record and the current bundle with its session. The
// bundle and the environment file share the directory, which is how "beside the bundle" is
// arranged. A test may call initialize several times; each call writes the bundle again and
// replaces the opened bundle and the session, so a session pointer from an earlier call is no
// longer valid.
class BundleDatabases : public ::testing::Test {
 protected:
  void SetUp() override { qarvi_database_error_init(&error_); }
  void TearDown() override { qarvi_database_error_free(&error_); }

  // A bundle of the test module with `components` as its components entry ("" for none).
  std::string bundle(const std::string& components) {
    return fixture::write_app_bundle(dir_.path(), kModule, components);
  }

  // Initialises the session's databases from the bundle: "ok PATH" with the file used, or "CODE: message".
  std::string initialize(const std::string& components, BundleSession** out = nullptr,
                         const char* explicit_path = nullptr) {
    fixture::BundleError bundle_error;
    opened_.reset(yl_bundle_open(bundle(components).c_str(), &bundle_error));
    EXPECT_NE(opened_, nullptr) << bundle_error.message();
    session_ = std::make_unique<BundleSession>(opened_.get());
    // Handed out before the databases are initialised, so a test can still inspect the session
    // when that step fails.
    if (out != nullptr) *out = session_.get();
    // Stays null when no environment file was used, which shows as "(none)". Otherwise it is a C
    // allocation, copied into the outcome before it is freed.
    char* used = nullptr;
    const bool ok = qarvi_database_initialize_bundle_session(opened_.get(), session_->session, explicit_path,
                                                             &used, &error_);
    std::string outcome =
        ok ? "ok " + std::string(used != nullptr ? used : "(none)")
           : std::string(error_.code) + ": " + (error_.message != nullptr ? error_.message : "");
    std::free(used);
    return outcome;
  }

  fixture::TempDirectory dir_;
  QarviDatabaseError error_{};
  fixture::BundlePtr opened_;
  std::unique_ptr<BundleSession> session_;
};

TEST_F(BundleDatabases, DeclaredDatabasesReachTheirPublicVariables) {
  const ScopedEnvironment unset("QARVI_DB_ENV", nullptr);
  const ScopedEnvironment legacy_unset("YLANG_DB_ENV", nullptr);
  // The section and module are in capitals here but in lower case in the components entry, so the
  // match has to ignore case. ${APP_DIR} stands for the bundle's directory. Nothing in this test
  // makes the data directory, so opening orders.db also depends on the parent being created by
  // default.
  const std::string environment = dir_.write("db_env.conf",
                                             "[database:ORDERS]\nmodule=APP\nfile=${APP_DIR}/data/orders.db\n"
                                             "[database:stock]\nprovider=sqlite\nmodule=app\nfile=:memory:\n"
                                             "auto_open=false\n");
  BundleSession* session = nullptr;
  // Covers the looser syntax: a comment line, a comment after a section header, and spaces around
  // a key and its equals sign. The module of `stock` is given only after [other], and a
  // declaration without a module is refused, so success here means that an unrelated header does
  // not end the database section.
  EXPECT_EQ(
      initialize(std::string(kOrders) + "\n# stock\n[database:stock] # the warehouse\n provider = sqlite\n"
                                        "[other]\nmodule=app\n",
                 &session),
      "ok " + environment);
  EXPECT_EQ(session->read("orders", "Provider"), "sqlite");
  EXPECT_EQ(session->read("orders", "IsOpen"), ".T.");
  EXPECT_EQ(session->read("orders", "File"), dir_.path() + "/data/orders.db");
  // A database that is not opened automatically is still stored in its variable: it reports its Id
  // while IsOpen is false.
  EXPECT_EQ(session->read("stock", "IsOpen"), ".F.") << "auto_open=false";
  EXPECT_EQ(session->read("stock", "Id"), "stock");
}

// The whole of a file the test wrote.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the design-time writers make of a form's database components, the components entry and the
// environment file, is what the runtime reads back into the session.
TEST_F(BundleDatabases, FilesWrittenAtDesignTimeReadBackIntoTheSession) {
  const ScopedEnvironment unset("QARVI_DB_ENV", nullptr);
  const ScopedEnvironment legacy_unset("YLANG_DB_ENV", nullptr);
  char orders_id[] = "orders", sqlite[] = "sqlite", app[] = "app",
       memory[] = ":memory:", mode[] = "readwrite-create";
  char wal[] = "WAL", normal[] = "NORMAL";
  // The component borrows the local arrays above, so they must outlive the write and nothing here
  // frees them.
  QarviDatabaseComponent component{};
  component.id = orders_id;
  component.provider = sqlite;
  component.module = app;
  component.file = memory;
  component.open_mode = mode;
  component.auto_open = 1;
  component.busy_timeout_ms = 750;
  component.journal_mode = wal;
  component.synchronous = normal;
  component.foreign_keys = 1;
  char* error = nullptr;
  const std::string environment = dir_.at("db_env.conf");
  ASSERT_TRUE(qarvi_database_write_environment(environment.c_str(), &component, 1, false, &error)) << error;
  const std::string components = dir_.at("components.conf");
  // The components entry carries only id, provider and module. File, open mode and the other
  // settings travel through the environment file, and the session needs both halves.
  const QarviDatabaseComponentMetadata metadata{"orders", "sqlite", "app"};
  ASSERT_TRUE(qarvi_database_write_components(components.c_str(), &metadata, 1, &error)) << error;
  BundleSession* session = nullptr;
  EXPECT_EQ(initialize(file_text(components), &session), "ok " + environment);
  EXPECT_EQ(session->read("orders", "Provider"), "sqlite");
  EXPECT_EQ(session->read("orders", "IsOpen"), ".T.");
  EXPECT_EQ(session->read("orders", "File"), ":memory:");
  EXPECT_EQ(session->read("stock"), "NULL") << "only the written component is declared";
}

TEST_F(BundleDatabases, RefusalsNameWhatIsMissingOrInconsistent) {
  const ScopedEnvironment unset("QARVI_DB_ENV", nullptr);
  const ScopedEnvironment legacy_unset("YLANG_DB_ENV", nullptr);
  const std::string env = dir_.at("db_env.conf");
  // Each row pairs a components entry with an environment file. The first two have an existing but
  // empty environment file and still report incomplete metadata, so the declarations are checked
  // before they are matched. The "format=1" row declares no database at all, yet the file is
  // required as soon as a components entry exists.
  const struct {
    const char* components;
    const char* environment;  // nullptr: no file
    std::string expected;
  } cases[] = {
      {"[database:orders]\nprovider=sqlite\n", "",
       "QDB4003: embedded database component metadata is incomplete"},
      {"[database:]\nprovider=sqlite\nmodule=app\n", "",
       "QDB4003: embedded database component metadata is incomplete"},
      {kOrders, nullptr, "QDB4002: database configuration '" + env + "' is required by this application"},
      {"format=1\n", nullptr,
       "QDB4002: database configuration '" + env + "' is required by this application"},
      {kOrders, "[database:orders]\nmodule=app\n", "QDB4003: SQLite database 'orders' requires file"},
      {kOrders, "[database:other]\nmodule=app\nfile=x.db\n",
       "QDB4003: database 'orders' is missing or inconsistent in '" + env + "'"},
      {kOrders, "[database:orders]\nmodule=shop\nfile=x.db\n",
       "QDB4003: database 'orders' is missing or inconsistent in '" + env + "'"},
      {"[database:orders]\nprovider=postgres\nmodule=app\n",
       "[database:orders]\nprovider=postgres\nmodule=app\nhost=h\nusername=u\nauto_open=no\n",
       "QDB4003: database 'orders' is missing or inconsistent in '" + env + "'"},
      {"[database:counter]\nprovider=sqlite\nmodule=app\n", "[database:counter]\nmodule=app\nfile=:memory:\n",
       "QDB4008: cannot initialize database variable app::counter: "},
      {kOrders, "[database:orders]\nmodule=app\nfile=${APP_DIR}/none/x.db\ncreate_parent_directory=false\n",
       "QDB4104: "},
  };
  for (const auto& c : cases) {
    // The rows share one directory, so the file left by the previous row has to be removed for a
    // row that expects none.
    if (c.environment != nullptr)
      dir_.write("db_env.conf", c.environment);
    else
      std::remove(env.c_str());
    // Only the first expected.size() characters are compared. That lets the last two rows stop
    // after "QDB4008: ...counter: " and "QDB4104: ", leaving the rest of the message open, but it
    // also means that extra text at the end of the other messages goes unnoticed.
    EXPECT_EQ(initialize(c.components).substr(0, c.expected.size()), c.expected) << c.components;
  }
}

TEST_F(BundleDatabases, TheEnvironmentFileComesFromTheSettingOrBesideTheBundle) {
  // Both files have the same content, so only the path in the outcome tells which one was used.
  const std::string beside = dir_.write("db_env.conf", "[database:orders]\nmodule=app\nfile=:memory:\n");
  const std::string named = dir_.write("elsewhere.conf", "[database:orders]\nmodule=app\nfile=:memory:\n");
  {
    const ScopedEnvironment empty("QARVI_DB_ENV", "");
    const ScopedEnvironment legacy_unset("YLANG_DB_ENV", nullptr);
    EXPECT_EQ(initialize(kOrders), "ok " + beside) << "an empty setting counts as none";
    EXPECT_EQ(initialize(kOrders, nullptr, named.c_str()), "ok " + named) << "an explicit path comes first";
  }
  {
    // The file beside the bundle still exists here, so this shows that the YLANG_DB_ENV setting is
    // preferred to it when QARVI_DB_ENV is unset.
    const ScopedEnvironment unset("QARVI_DB_ENV", nullptr);
    const ScopedEnvironment legacy("YLANG_DB_ENV", named.c_str());
    EXPECT_EQ(initialize(kOrders), "ok " + named);
  }
  // Without a components entry nothing is looked for, not even a missing environment file.
  const ScopedEnvironment missing("QARVI_DB_ENV", dir_.at("missing.conf").c_str());
  // An empty text stands for a bundle without a components entry. The setting names a file that
  // does not exist, so a lookup would have failed with an error instead of reporting success with
  // no file.
  EXPECT_EQ(initialize(""), "ok (none)");
}

TEST_F(BundleDatabases, AVariableStoredBeforeAFailureKeepsItsValue) {
  const ScopedEnvironment unset("QARVI_DB_ENV", nullptr);
  dir_.write("db_env.conf", "[database:orders]\nmodule=app\nfile=:memory:\n");
  BundleSession* session = nullptr;
  // The environment file has only `orders`. That declaration comes first and is stored, then
  // `stock` fails the match. The call as a whole fails, but the first variable is not rolled back,
  // and the second still reads NULL.
  EXPECT_EQ(initialize(std::string(kOrders) + "[database:stock]\nprovider=sqlite\nmodule=app\n", &session),
            "QDB4003: database 'stock' is missing or inconsistent in '" + dir_.at("db_env.conf") + "'");
  EXPECT_EQ(session->read("orders", "Id"), "orders");
  EXPECT_EQ(session->read("stock"), "NULL");
}

TEST_F(BundleDatabases, AConsoleBundleUsesItsDatabaseThroughZiruzed) {
  dir_.write("db_env.conf",
             "[database:orders]\nmodule=app\nfile=${APP_DIR}/data/orders.db\n"
             "[database:stock]\nmodule=app\nfile=${APP_DIR}/data/stock.db\n");
  const std::string app = bundle(std::string(kOrders) + "[database:stock]\nprovider=sqlite\nmodule=app\n");
  const std::vector<std::string> environment = {"QARVI_DB_ENV", "YLANG_DB_ENV"};
  // Both runs use the same orders.db. The first creates the table and inserts a row, giving a
  // count of 1; the second finds the table, adds another row and prints 2. The order of the
  // expected texts therefore matters.
  for (const char* expected : {"orders .T. 1\n", "orders .T. 2\n"}) {
    fixture::ProcessResult run = fixture::run_process(fixture::ziruzed_path(), {app}, environment);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
  }
  // Reading the file with a separate program shows that the rows really reached the disk, one
  // "tea" from each run.
  fixture::ProcessResult rows =
      fixture::run_process("/usr/bin/sqlite3", {dir_.at("data/orders.db"), "SELECT item FROM o;"});
  EXPECT_EQ(rows.out, "tea\ntea\n") << rows.err;

  // The same bundle without its environment file must stop before Main runs: the status is 1 and
  // standard output is empty. The command keeps the code QDB4002 but prints its own wording, with
  // advice on where to look, instead of the message with the path that the refusal test expects
  // from the library call.
  std::remove(dir_.at("db_env.conf").c_str());
  fixture::ProcessResult missing = fixture::run_process(fixture::ziruzed_path(), {app}, environment);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(
      missing.err,
      "bundle: error QDB4002: cannot initialize application databases: I/O error; check QARVI_DB_ENV or "
      "db_env.conf beside the application\n");
}

}  // namespace
