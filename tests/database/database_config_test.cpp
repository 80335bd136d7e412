// The database environment file: its grammar, keys, value kinds, tokens and section checks, each rule
// and message as a row of a table, and the accessors of a loaded configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database_config.h"
#include "database/support/temp_directory.h"

namespace {

using fixture::ScopedEnvironment;
using fixture::TempDirectory;

// A load's outcome, freed with the test.
struct Loaded {
  // Stays null when a load fails, and the destructor still hands it to the free function, which
  // accepts null.
  QarviDatabaseConfig* config = nullptr;
  QarviDatabaseError error{};

  // The record is initialised before a load can use it, so the destructor may free it even when a
  // test never loads anything.
  Loaded() { qarvi_database_error_init(&error); }
  ~Loaded() {
    qarvi_database_config_free(config);
    qarvi_database_error_free(&error);
  }
  // Both members are owned and freed by the destructor, so a copy would free the same
  // configuration and message twice.
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  std::string message() const { return error.message != nullptr ? error.message : "<none>"; }
  // Returns a reference to one function-level static shared by all Loaded objects, so the next
  // call overwrites what an earlier reference shows. Read the fields of one section before asking
  // for another. The check inside is EXPECT rather than ASSERT because ASSERT can only be used in
  // a function that returns void.
  const QarviDatabaseSpec& at(size_t index) {
    static QarviDatabaseSpec settings;
    settings = QarviDatabaseSpec{};
    // The size has to be filled in before the call, since the accessor refuses a record whose
    // struct_size is too small: 247 is turned down in the accessor test below.
    settings.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
    EXPECT_TRUE(qarvi_database_config_at(config, index, &settings));
    return settings;
  }
};

// GoogleTest builds a new fixture object for each test and each table row, so directory_ and path_
// are not shared between them. load() records the path and expected() reads it, so load() has to
// run first when a message contains the placeholder.
class DatabaseConfigTest : public ::testing::Test {
 protected:
  // Writes `content` as the environment file and loads it.
  void load(Loaded* out, const std::string& content, const char* app = nullptr,
            const char* project = nullptr) {
    // The path is kept in the fixture because messages quote it and the directory's location is
    // only known at run time.
    path_ = directory_.write("db_env.conf", content);
    out->config = qarvi_database_config_load(path_.c_str(), app, project, &out->error);
  }
  // The message with "{path}" standing for the environment file's path.
  std::string expected(std::string text) const {
    // The search starts again from the front after each replacement and ends when no placeholder
    // is left, which relies on path_ not containing the text "{path}" itself. The 6 below is the
    // length of that placeholder.
    for (size_t at = text.find("{path}"); at != std::string::npos; at = text.find("{path}")) {
      text.replace(at, 6, path_);
    }
    return text;
  }

  TempDirectory directory_;
  std::string path_;
};

std::string repeat(char c, size_t count) {
  return std::string(count, c);
}

// A SQLite section that passes every check, for cases that vary one line after it.
const std::string kSqlite = "[database:main]\nmodule=app\nfile=data.db\n";

// ---- Failures ------------------------------------------------------------------------------------

struct FailureCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string content;
  // The rows use the plain numbers: 3 is named "configuration error" and 4 "provider error" by the
  // status name function. In this table 3 goes with QDB4003 and 4 with QDB4004.
  QarviDatabaseStatus status;
  const char* code;
  std::string message;  // "{path}" is the file's path
};

std::vector<FailureCase> failure_cases() {
  const std::string varno = "[database:v]\nprovider=varnodb\nmodule=m\nusername=u\n";
  // Relies on the same defaults as the prefix above, so the row that tests a lacking database
  // writes database= with nothing after it.
  const std::string pg = "[database:p]\nprovider=postgresql\nmodule=m\nusername=u\n";
  // The first two rows mark the length limit: '#' plus 16,382 characters makes 16,383, which is
  // refused even for a comment and even without a final newline, while 16,382 is accepted further
  // down. TokenBeforeKeyCheck fixes an order: a bad token in the value is reported before the
  // unknown key 'colour'. The two PasswordHidden rows require that a password's text never shows
  // in a message, whereas OtherValuesShown expects the token name for a username.
  return {
      // Lines and sections
      {"LineOf16383", "#" + repeat('x', 16382) + "\n", 3, "QDB4003", "{path}:1: line exceeds 16383 bytes"},
      {"LineOf16383AtEnd", "#\n#" + repeat('x', 16382), 3, "QDB4003", "{path}:2: line exceeds 16383 bytes"},
      {"EmptyId", "[database:]\n", 3, "QDB4003", "{path}:1: expected [database:<id>] section"},
      {"CapitalDatabase", "[Database:a]\n", 3, "QDB4003", "{path}:1: expected [database:<id>] section"},
      {"OtherSection", "# x\n\n[server]\n", 3, "QDB4003", "{path}:3: expected [database:<id>] section"},
      {"NoColon", "[database]\n", 3, "QDB4003", "{path}:1: expected [database:<id>] section"},
      {"DuplicateIgnoringCase", kSqlite + "[database:MAIN]\n", 3, "QDB4003",
       "duplicate database section 'MAIN'"},
      {"KeyBeforeSection", "module=app\n", 3, "QDB4003", "{path}:1: key appears outside a database section"},
      {"LineWithoutEquals", "[database:a]\njust words\n", 3, "QDB4003",
       "{path}:2: key appears outside a database section"},
      {"BracketPairAlone", "[]\n", 3, "QDB4003", "{path}:1: key appears outside a database section"},
      {"UnknownKey", kSqlite + "colour=blue\n", 3, "QDB4003", "{path}:4: unknown database key 'colour'"},
      {"KeyInCapitals", kSqlite + "Module=app\n", 3, "QDB4003", "{path}:4: unknown database key 'Module'"},
      {"EmptyKey", kSqlite + "=x\n", 3, "QDB4003", "{path}:4: unknown database key ''"},
      // Value kinds
      {"Port65536", kSqlite + "port=65536\n", 3, "QDB4003", "{path}:4: invalid value for 'port'"},
      {"PortEmpty", kSqlite + "port=\n", 3, "QDB4003", "{path}:4: invalid value for 'port'"},
      {"PortNegative", kSqlite + "port=-1\n", 3, "QDB4003", "{path}:4: invalid value for 'port'"},
      {"PortWithSign", kSqlite + "port=+5\n", 3, "QDB4003", "{path}:4: invalid value for 'port'"},
      {"PortInnerBlank", kSqlite + "port=5 4\n", 3, "QDB4003", "{path}:4: invalid value for 'port'"},
      {"Timeout2To32", kSqlite + "busy_timeout_ms=4294967296\n", 3, "QDB4003",
       "{path}:4: invalid value for 'busy_timeout_ms'"},
      {"TimeoutHuge", kSqlite + "query_timeout_ms=99999999999999999999999\n", 3, "QDB4003",
       "{path}:4: invalid value for 'query_timeout_ms'"},
      {"TimeoutHex", kSqlite + "connect_timeout_ms=0x10\n", 3, "QDB4003",
       "{path}:4: invalid value for 'connect_timeout_ms'"},
      {"MessageBytesEmpty", kSqlite + "max_message_bytes=\n", 3, "QDB4003",
       "{path}:4: invalid value for 'max_message_bytes'"},
      {"FlagWord", kSqlite + "auto_open=maybe\n", 3, "QDB4003", "{path}:4: invalid value for 'auto_open'"},
      {"FlagTwo", kSqlite + "tls=2\n", 3, "QDB4003", "{path}:4: invalid value for 'tls'"},
      {"FlagEmpty", kSqlite + "read_only=\n", 3, "QDB4003", "{path}:4: invalid value for 'read_only'"},
      {"FlagOn", kSqlite + "foreign_keys=on\n", 3, "QDB4003", "{path}:4: invalid value for 'foreign_keys'"},
      // Tokens
      {"Unterminated", kSqlite + "file=${APP_DIR/x.db\n", 3, "QDB4003",
       "unterminated configuration token in '${APP_DIR/x.db'"},
      {"EmptyToken", kSqlite + "file=${}\n", 3, "QDB4003", "unsupported configuration token ''"},
      {"EnvWithoutName", kSqlite + "file=${ENV:}\n", 3, "QDB4003", "unsupported configuration token 'ENV:'"},
      {"LowerCaseEnv", kSqlite + "file=${env:HOME}\n", 3, "QDB4003",
       "unsupported configuration token 'env:HOME'"},
      {"BareVariable", kSqlite + "file=${HOME}\n", 3, "QDB4003", "unsupported configuration token 'HOME'"},
      {"EnvNameWithDash", kSqlite + "file=${ENV:A-B}\n", 3, "QDB4003",
       "unsupported configuration token 'ENV:A-B'"},
      {"LowerCaseAppDir", kSqlite + "file=${app_dir}\n", 3, "QDB4003",
       "unsupported configuration token 'app_dir'"},
      {"EnvUnset", kSqlite + "password=${ENV:QARVI_TEST_SURELY_UNSET}\n", 3, "QDB4003",
       "required environment variable 'QARVI_TEST_SURELY_UNSET' is not defined"},
      {"PasswordHiddenUnterminated", kSqlite + "password=se${cret\n", 3, "QDB4003",
       "unterminated configuration token in '<hidden>'"},
      {"PasswordHiddenUnsupported", kSqlite + "password=se${cr}et\n", 3, "QDB4003",
       "unsupported configuration token '<hidden>'"},
      {"OtherValuesShown", kSqlite + "username=se${cr}et\n", 3, "QDB4003",
       "unsupported configuration token 'cr'"},
      {"TokenBeforeKeyCheck", kSqlite + "colour=${nope}\n", 3, "QDB4003",
       "unsupported configuration token 'nope'"},
      {"SecondTokenBad", kSqlite + "file=${APP_DIR}/${X}\n", 3, "QDB4003",
       "unsupported configuration token 'X'"},
      // Section checks
      {"UnsupportedProvider", "[database:a]\nprovider=mysql\nmodule=m\n", 4, "QDB4004",
       "database 'a' requests unsupported provider 'mysql'"},
      {"EmptyProvider", "[database:a]\nprovider=\nmodule=m\n", 4, "QDB4004",
       "database 'a' requests unsupported provider ''"},
      {"NoModule", "[database:a]\nfile=x.db\n", 3, "QDB4003", "database 'a' requires module"},
      {"SqliteNoFile", "[database:a]\nmodule=m\n", 3, "QDB4003", "SQLite database 'a' requires file"},
      {"OpenMode", kSqlite + "open_mode=create\n", 3, "QDB4003",
       "database 'main' has invalid open_mode 'create'"},
      {"JournalMode", kSqlite + "journal_mode=wal2\n", 3, "QDB4003",
       "database 'main' has invalid journal_mode 'wal2'"},
      {"Synchronous", kSqlite + "synchronous=\n", 3, "QDB4003",
       "database 'main' has invalid synchronous mode ''"},
      {"VarnoEndpoint", varno + "endpoint=proxy\n", 3, "QDB4003",
       "VarnoDB database 'v' requires endpoint=server or endpoint=router"},
      {"VarnoNoUser", "[database:v]\nprovider=varnodb\nmodule=m\n", 3, "QDB4003",
       "VarnoDB database 'v' requires host, database, and username"},
      {"VarnoNoHost", varno + "host=\n", 3, "QDB4003",
       "VarnoDB database 'v' requires host, database, and username"},
      {"VarnoCertWithoutKey", varno + "client_certificate=c.pem\n", 3, "QDB4003",
       "VarnoDB database 'v' requires both client_certificate and client_key"},
      {"VarnoKeyWithoutCert", varno + "client_key=k.pem\n", 3, "QDB4003",
       "VarnoDB database 'v' requires both client_certificate and client_key"},
      {"VarnoMessage1023", varno + "max_message_bytes=1023\n", 3, "QDB4003",
       "VarnoDB database 'v' has invalid timeout or message-size settings"},
      {"VarnoConnectZero", varno + "connect_timeout_ms=0\n", 3, "QDB4003",
       "VarnoDB database 'v' has invalid timeout or message-size settings"},
      {"VarnoQueryZero", varno + "query_timeout_ms=0\n", 3, "QDB4003",
       "VarnoDB database 'v' has invalid timeout or message-size settings"},
      {"PostgresNoUser", "[database:p]\nprovider=pgsql\nmodule=m\n", 3, "QDB4003",
       "PostgreSQL database 'p' requires host, database, and username"},
      {"PostgresNoDatabase", pg + "database=\n", 3, "QDB4003",
       "PostgreSQL database 'p' requires host, database, and username"},
      {"PostgresSslMode", pg + "sslmode=always\n", 3, "QDB4003",
       "PostgreSQL database 'p' has invalid sslmode 'always'"},
      {"PostgresCertWithoutKey", pg + "sslcert=c.pem\n", 3, "QDB4003",
       "PostgreSQL database 'p' requires both sslcert and sslkey"},
      {"PostgresQueryZero", pg + "query_timeout_ms=0\n", 3, "QDB4003",
       "PostgreSQL database 'p' has invalid timeout settings"},
      // Order: the whole file is read before any section is checked, and sections fail in file order.
      {"GrammarBeforeChecks", "[database:a]\nprovider=mysql\n[database:b]\nbad line\n", 3, "QDB4003",
       "{path}:4: key appears outside a database section"},
      {"FirstBadSectionReported", "[database:a]\nmodule=m\n[database:b]\nprovider=mysql\nmodule=m\n", 3,
       "QDB4003", "SQLite database 'a' requires file"},
  };
}

// The parameter comes from WithParamInterface, not TestWithParam, because the latter would bring
// in ::testing::Test a second time beside the fixture.
class DatabaseConfigFailure : public DatabaseConfigTest, public ::testing::WithParamInterface<FailureCase> {};

// Runs once for each row and compares the whole error record, so a change to the wording, code or
// status of a message shows up as the one row that names it.
TEST_P(DatabaseConfigFailure, IsReportedExactly) {
  // The EnvUnset row needs this variable to be absent, even if the shell that started the tests
  // defines it.
  ScopedEnvironment unset("QARVI_TEST_SURELY_UNSET", nullptr);
  const FailureCase& c = GetParam();
  Loaded loaded;
  load(&loaded, c.content);
  // A failed load gives no partial configuration, even when earlier sections of the file were
  // good.
  EXPECT_EQ(loaded.config, nullptr);
  EXPECT_EQ(loaded.error.struct_size, QARVI_DATABASE_ERROR_STRUCT_SIZE);
  EXPECT_EQ(loaded.error.status, c.status);
  EXPECT_STREQ(loaded.error.code, c.code);
  // expected() must come after load(), which sets the path that replaces the placeholder.
  EXPECT_EQ(loaded.message(), expected(c.message));
  // These failures come from the file's contents and not from a system call, so no system error
  // number is reported.
  EXPECT_EQ(loaded.error.native_code, 0);
}

// The lambda turns each row's name into the test's name; without it the rows would appear as bare
// index numbers.
INSTANTIATE_TEST_SUITE_P(Rules, DatabaseConfigFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DatabaseConfigTest, PathIsRequired) {
  // The cast gives both list elements the type const char*; a plain nullptr beside a string
  // literal would leave the loop's list type impossible to deduce.
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    QarviDatabaseError error;
    qarvi_database_error_init(&error);
    EXPECT_EQ(qarvi_database_config_load(path, nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error.status, QARVI_DATABASE_INVALID_ARGUMENT);
    EXPECT_STREQ(error.code, "QDB4001");
    EXPECT_STREQ(error.message, "database environment path is required");
    // This test uses a bare record instead of Loaded, so each pass has to free the message it
    // received.
    qarvi_database_error_free(&error);
  }
}

TEST_F(DatabaseConfigTest, FileMustBeARegularFileOfAtMost4MiB) {
  const std::string missing = directory_.at("missing.conf");
  // One byte over the limit, and also a single line far longer than the line limit. The QDB4002
  // expected below, rather than QDB4003, shows that the size is checked before lines are read.
  const std::string large = directory_.write("large.conf", repeat('#', QARVI_DATABASE_ENV_MAX_BYTES + 1));
  // Four ways to fail with the same message: a path that does not exist, a directory, a file that
  // is too large and a character device. The device can be opened and read, so it is refused for
  // its kind alone.
  for (const std::string& path : {missing, directory_.path(), large, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    Loaded loaded;
    loaded.config = qarvi_database_config_load(path.c_str(), nullptr, nullptr, &loaded.error);
    EXPECT_EQ(loaded.config, nullptr);
    EXPECT_EQ(loaded.error.status, QARVI_DATABASE_IO_ERROR);
    EXPECT_STREQ(loaded.error.code, "QDB4002");
    EXPECT_EQ(loaded.message(), "cannot read database environment '" + path + "'");
  }
  // Exactly 4 MiB of comment lines is read through.
  std::string lines;
  while (lines.size() < QARVI_DATABASE_ENV_MAX_BYTES) lines += "#" + repeat('-', 1022) + "\n";
  // Each line is 1 + 1022 + 1 = 1024 bytes, so 4 MiB is exactly 4096 lines and nothing is cut
  // here. The call keeps the size exact should the limit stop being a multiple of 1024.
  lines.resize(QARVI_DATABASE_ENV_MAX_BYTES);
  Loaded loaded;
  load(&loaded, lines);
  ASSERT_NE(loaded.config, nullptr) << loaded.message();
  EXPECT_EQ(qarvi_database_config_count(loaded.config), 0u);
}

TEST_F(DatabaseConfigTest, UnopenableFileNamesTheSystemError) {
  if (geteuid() == 0) GTEST_SKIP() << "the superuser opens files without read permission";
  const std::string path = directory_.write("locked.conf", kSqlite);
  // Without permission bits the file can still be examined as a regular file of allowed size, but
  // opening it fails. That reaches the "cannot open" message instead of the "cannot read" one
  // tested above.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  Loaded loaded;
  loaded.config = qarvi_database_config_load(path.c_str(), nullptr, nullptr, &loaded.error);
  EXPECT_EQ(loaded.config, nullptr);
  EXPECT_EQ(loaded.error.status, QARVI_DATABASE_IO_ERROR);
  // Here a system call did fail, so its error number is passed on in native_code as well as in the
  // text.
  EXPECT_EQ(loaded.error.native_code, EACCES);
  EXPECT_EQ(loaded.message(), "cannot open database environment '" + path + "': " + std::strerror(EACCES));
}

// ---- Successful loads ----------------------------------------------------------------------------

TEST_F(DatabaseConfigTest, EmptyAndCommentOnlyFilesHoldNoSections) {
  // A file without sections is a valid configuration with a count of zero, not an error. The
  // middle text mixes comments, an empty line, a line of blanks and an indented comment.
  for (const char* content : {"", "# comment\n\n   \t\n  # another\n", "\n"}) {
    Loaded loaded;
    load(&loaded, content);
    ASSERT_NE(loaded.config, nullptr) << loaded.message();
    EXPECT_EQ(qarvi_database_config_count(loaded.config), 0u);
  }
}

TEST_F(DatabaseConfigTest, NewSectionHasEveryDefault) {
  Loaded loaded;
  // The file sets only module and file, so the other settings checked below, including the
  // provider, come from the defaults.
  load(&loaded, kSqlite);
  ASSERT_NE(loaded.config, nullptr) << loaded.message();
  ASSERT_EQ(qarvi_database_config_count(loaded.config), 1u);
  const QarviDatabaseSpec& s = loaded.at(0);
  // A literal instead of the size constant, so that a change to the record's layout fails here
  // even if the constant changes with it.
  EXPECT_EQ(s.struct_size, 248u);
  EXPECT_STREQ(s.id, "main");
  EXPECT_STREQ(s.provider, "sqlite");
  EXPECT_STREQ(s.module, "app");
  EXPECT_STREQ(s.file, "data.db");
  EXPECT_STREQ(s.open_mode, "readwrite-create");
  EXPECT_EQ(s.auto_open, 1);
  EXPECT_EQ(s.create_parent_directory, 1);
  EXPECT_EQ(s.busy_timeout_ms, 5000u);
  EXPECT_STREQ(s.journal_mode, "WAL");
  EXPECT_EQ(s.foreign_keys, 1);
  EXPECT_STREQ(s.synchronous, "NORMAL");
  EXPECT_STREQ(s.initialization_script, "");
  EXPECT_STREQ(s.endpoint, "server");
  EXPECT_STREQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 0);
  EXPECT_STREQ(s.database, "default");
  EXPECT_STREQ(s.username, "");
  EXPECT_STREQ(s.password, "");
  EXPECT_EQ(s.tls, 0);
  EXPECT_EQ(s.verify_tls, 1);
  // Text settings without a value are empty strings and not null; EXPECT_STREQ would fail on a
  // null pointer.
  for (const char* text : {s.ca_file, s.tls_server_name, s.client_certificate, s.client_key, s.sslrootcert,
                           s.sslcert, s.sslkey}) {
    EXPECT_STREQ(text, "");
  }
  EXPECT_EQ(s.connect_timeout_ms, 10000u);
  EXPECT_EQ(s.query_timeout_ms, 30000u);
  // 8 MiB, that is 8 * 1024 * 1024.
  EXPECT_EQ(s.max_message_bytes, 8388608u);
  EXPECT_STREQ(s.schema, "public");
  EXPECT_STREQ(s.sslmode, "prefer");
  EXPECT_STREQ(s.application_name, "Qarvi");
  EXPECT_EQ(s.read_only, 0);
}

TEST_F(DatabaseConfigTest, EveryKeyReachesItsField) {
  Loaded loaded;
  // The values differ from the defaults and the text values differ from one another, so a key that
  // is ignored or stored in the wrong field is noticed. The flags are flipped from their defaults
  // with 0, yes, no, true and false in mixed case. The numbers include the upper limits:
  // 4294967295 for a timeout, where 4294967296 is refused, and 65535 for the port, where 65536 is
  // refused.
  load(&loaded,
       "[database:all]\n"
       "provider=PostgreSQL\nmodule=mod\nfile=f.db\nopen_mode=readonly\njournal_mode=delete\n"
       "synchronous=full\ninitialization_script=init.sql\nendpoint=router\nhost=db.example\n"
       "database=shop\nusername=ann\npassword=s3cret\nca_file=ca.pem\ntls_server_name=name\n"
       "client_certificate=c.pem\nclient_key=k.pem\nschema=sales\nsslmode=verify-full\n"
       "sslrootcert=root.pem\nsslcert=cert.pem\nsslkey=key.pem\napplication_name=Till\n"
       "auto_open=no\ncreate_parent_directory=FALSE\nforeign_keys=0\ntls=YES\nverify_tls=false\n"
       "read_only=True\nbusy_timeout_ms=4294967295\nconnect_timeout_ms=1\nquery_timeout_ms=2\n"
       "max_message_bytes=1024\nport=65535\n");
  ASSERT_NE(loaded.config, nullptr) << loaded.message();
  const QarviDatabaseSpec& s = loaded.at(0);
  // This spelling is kept as written, whereas the aliases such as pgsql are rewritten to
  // "postgresql".
  EXPECT_STREQ(s.provider, "PostgreSQL");
  EXPECT_STREQ(s.module, "mod");
  EXPECT_STREQ(s.file, "f.db");
  EXPECT_STREQ(s.open_mode, "readonly");
  EXPECT_STREQ(s.journal_mode, "delete");
  EXPECT_STREQ(s.synchronous, "full");
  EXPECT_STREQ(s.initialization_script, "init.sql");
  EXPECT_STREQ(s.endpoint, "router");
  EXPECT_STREQ(s.host, "db.example");
  EXPECT_STREQ(s.database, "shop");
  EXPECT_STREQ(s.username, "ann");
  EXPECT_STREQ(s.password, "s3cret");
  EXPECT_STREQ(s.ca_file, "ca.pem");
  EXPECT_STREQ(s.tls_server_name, "name");
  EXPECT_STREQ(s.client_certificate, "c.pem");
  EXPECT_STREQ(s.client_key, "k.pem");
  EXPECT_STREQ(s.schema, "sales");
  EXPECT_STREQ(s.sslmode, "verify-full");
  EXPECT_STREQ(s.sslrootcert, "root.pem");
  EXPECT_STREQ(s.sslcert, "cert.pem");
  EXPECT_STREQ(s.sslkey, "key.pem");
  EXPECT_STREQ(s.application_name, "Till");
  EXPECT_EQ(s.auto_open, 0);
  EXPECT_EQ(s.create_parent_directory, 0);
  EXPECT_EQ(s.foreign_keys, 0);
  EXPECT_EQ(s.tls, 1);
  EXPECT_EQ(s.verify_tls, 0);
  EXPECT_EQ(s.read_only, 1);
  EXPECT_EQ(s.busy_timeout_ms, 4294967295u);
  EXPECT_EQ(s.connect_timeout_ms, 1u);
  EXPECT_EQ(s.query_timeout_ms, 2u);
  EXPECT_EQ(s.max_message_bytes, 1024u);
  EXPECT_EQ(s.port, 65535);
}

TEST_F(DatabaseConfigTest, LinesAreCutAtCommentsAndTrimmed) {
  Loaded loaded;
  // The comment is cut off before blanks are trimmed, so the spaces left in front of '#' disappear
  // too. Trimming also removes the carriage return of a Windows line end.
  load(&loaded,
       "  [database: a b ]  # the id keeps its blanks\r\n"
       "\tmodule = app \r\n"
       "file=one.db\n"
       "file = two.db   # a later line replaces the earlier one\n"
       "password=ab#cd\n"
       "host==x=\n");
  ASSERT_NE(loaded.config, nullptr) << loaded.message();
  const QarviDatabaseSpec& s = loaded.at(0);
  // Only the line around the brackets is trimmed, so blanks inside the id are part of it and a
  // lookup has to include them.
  EXPECT_STREQ(s.id, " a b ");
  EXPECT_STREQ(s.module, "app");
  EXPECT_STREQ(s.file, "two.db");
  // '#' starts a comment even in the middle of a value, so "ab#cd" loads as "ab".
  EXPECT_STREQ(s.password, "ab");
  // The key ends at the first '='; later ones belong to the value, so "host==x=" gives "=x=".
  EXPECT_STREQ(s.host, "=x=");
}

TEST_F(DatabaseConfigTest, LineOf16382CharactersIsAccepted) {
  // "file=" and the name fill 16,382 characters, with and without a newline at the end of the file.
  const std::string line = "file=" + repeat('f', 16382 - 5);
  // The second pass ends the file without a newline, so the last line has to be accepted at the
  // same length either way.
  for (const std::string& tail : {line + "\n", line}) {
    Loaded loaded;
    load(&loaded, "[database:a]\nmodule=m\n" + tail);
    ASSERT_NE(loaded.config, nullptr) << loaded.message();
    // Taking off the 5 characters of "file=" leaves 16,377, which shows that the value was not
    // shortened.
    EXPECT_EQ(std::strlen(loaded.at(0).file), 16382u - 5);
  }
}

// One value with the two directories passed to the loader, either of which may be null, and the
// text the value should expand to.
struct TokenCase {
  const char* name;
  const char* value;
  const char* app;
  const char* project;
  std::string expected;
};

// The application directory falls back to "." when null or empty. The project directory falls back
// to the application directory first and then to ".". The fallback runs one way only: with just a
// project directory, ${APP_DIR} is still ".". A '$' not directly followed by '{' is ordinary text.
TEST_F(DatabaseConfigTest, DirectoryTokensFollowTheirFallbacks) {
  const std::vector<TokenCase> cases = {
      {"NoDirectories", "${APP_DIR}|${PROJECT_DIR}", nullptr, nullptr, ".|."},
      {"EmptyDirectories", "${APP_DIR}|${PROJECT_DIR}", "", "", ".|."},
      {"AppOnly", "${APP_DIR}|${PROJECT_DIR}", "/srv/app", nullptr, "/srv/app|/srv/app"},
      {"Both", "${APP_DIR}|${PROJECT_DIR}", "/srv/app", "/src/proj", "/srv/app|/src/proj"},
      {"ProjectOnly", "${APP_DIR}|${PROJECT_DIR}", nullptr, "/src/proj", ".|/src/proj"},
      {"Surrounded", "a${APP_DIR}b${APP_DIR}c", "D", nullptr, "aDbDc"},
      {"DollarAlone", "$x$ {APP_DIR}", "D", nullptr, "$x$ {APP_DIR}"},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded loaded;
    // This file= line comes after the one in kSqlite and replaces it, so the section stays valid
    // whatever the token expands to.
    load(&loaded, kSqlite + "file=" + c.value + "\n", c.app, c.project);
    ASSERT_NE(loaded.config, nullptr) << loaded.message();
    EXPECT_EQ(std::string(loaded.at(0).file), c.expected);
  }
}

TEST_F(DatabaseConfigTest, UserDataDirectoryFollowsXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // XDG_DATA_HOME comes first with "/qarvi" added, then HOME with "/.local/share/qarvi", then a
  // directory under the current one. An empty variable counts as unset, and a trailing slash is
  // not doubled: "/xdg/" gives "/xdg/qarvi".
  for (const Case& c : std::vector<Case>{{"/xdg", "/home/u", "/xdg/qarvi"},
                                         {"/xdg/", "/home/u", "/xdg/qarvi"},
                                         {"", "/home/u", "/home/u/.local/share/qarvi"},
                                         {nullptr, "/home/u/", "/home/u/.local/share/qarvi"},
                                         {nullptr, "", "./.qarvi-data"},
                                         {nullptr, nullptr, "./.qarvi-data"}}) {
    SCOPED_TRACE(c.expected);
    // Both variables are set in each pass, null meaning unset, so the real environment of the user
    // running the tests cannot decide the result.
    ScopedEnvironment xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnvironment home("HOME", c.home);
    Loaded loaded;
    load(&loaded, kSqlite + "file=${USER_DATA_DIR}/x.db\n");
    ASSERT_NE(loaded.config, nullptr) << loaded.message();
    EXPECT_EQ(std::string(loaded.at(0).file), std::string(c.expected) + "/x.db");
  }
}

TEST_F(DatabaseConfigTest, EnvironmentTokensReadAnyVariableWithoutRescanning) {
  // The variable's value looks like a token itself. The load passes "/a" as application directory,
  // so a second round of expansion would give "p/aw" instead of the text checked below.
  ScopedEnvironment secret("QARVI_TEST_DB_SECRET", "p${APP_DIR}w");
  // Defined but empty is allowed and expands to nothing, unlike an undefined variable, which is an
  // error in the failure table.
  ScopedEnvironment blank("QARVI_TEST_DB_BLANK", "");
  Loaded loaded;
  load(&loaded, kSqlite + "password=${ENV:QARVI_TEST_DB_SECRET}\nusername=<${ENV:QARVI_TEST_DB_BLANK}>\n",
       "/a");
  ASSERT_NE(loaded.config, nullptr) << loaded.message();
  EXPECT_STREQ(loaded.at(0).password, "p${APP_DIR}w");
  EXPECT_STREQ(loaded.at(0).username, "<>");
}

TEST_F(DatabaseConfigTest, PostgresAliasesBecomeCanonical) {
  // The aliases are matched without regard to case, and the stored name is the single lower-case
  // form whichever was written.
  for (const char* provider : {"PGSQL", "pgsql", "Postgres"}) {
    Loaded loaded;
    load(&loaded, std::string("[database:p]\nmodule=m\nusername=u\nprovider=") + provider + "\n");
    ASSERT_NE(loaded.config, nullptr) << loaded.message();
    EXPECT_STREQ(loaded.at(0).provider, "postgresql");
  }
}

TEST_F(DatabaseConfigTest, VarnoDbMessageLimitOf1024Loads) {
  Loaded loaded;
  // 1024 is the smallest message size accepted here, as 1023 fails in the table above. The
  // certificate and key are given together because either one alone is refused.
  load(&loaded,
       "[database:v]\nprovider=VARNODB\nmodule=m\nusername=u\nmax_message_bytes=1024\n"
       "client_certificate=c\nclient_key=k\n");
  ASSERT_NE(loaded.config, nullptr) << loaded.message();
  // The provider is recognised in capitals but kept as written, so code comparing this field has
  // to ignore case.
  EXPECT_STREQ(loaded.at(0).provider, "VARNODB");
}

TEST_F(DatabaseConfigTest, AccessorsFindByIdIgnoringCaseAndRefuseBadArguments) {
  Loaded loaded;
  // Sections keep the order of the file: "main" from kSqlite is index 0 and "fifth" is index 4.
  load(&loaded, kSqlite +
                    "[database:Second]\nmodule=m\nfile=2.db\n[database:third]\nmodule=m\nfile=3.db\n"
                    "[database:fourth]\nmodule=m\nfile=4.db\n[database:fifth]\nmodule=m\nfile=5.db\n");
  ASSERT_NE(loaded.config, nullptr) << loaded.message();
  ASSERT_EQ(qarvi_database_config_count(loaded.config), 5u);
  const QarviDatabaseSpec* found = qarvi_database_config_find(loaded.config, "SECOND");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->file, "2.db");
  EXPECT_STREQ(qarvi_database_config_find(loaded.config, "fifth")->file, "5.db");
  EXPECT_EQ(qarvi_database_config_find(loaded.config, "sixth"), nullptr);
  EXPECT_EQ(qarvi_database_config_find(loaded.config, nullptr), nullptr);
  EXPECT_EQ(qarvi_database_config_find(nullptr, "main"), nullptr);

  QarviDatabaseSpec settings{};
  // One byte less than the 248 the record needs, so the accessor has to refuse it instead of
  // writing past the caller's space.
  settings.struct_size = 247;
  EXPECT_FALSE(qarvi_database_config_at(loaded.config, 0, &settings));
  settings.struct_size = 248;
  // With five sections, index 5 is the first one out of range.
  EXPECT_FALSE(qarvi_database_config_at(loaded.config, 5, &settings));
  EXPECT_FALSE(qarvi_database_config_at(nullptr, 0, &settings));
  EXPECT_FALSE(qarvi_database_config_at(loaded.config, 0, nullptr));
  // The last valid index. ASSERT stops the test on failure, because the id read next would still
  // be null.
  ASSERT_TRUE(qarvi_database_config_at(loaded.config, 4, &settings));
  EXPECT_STREQ(settings.id, "fifth");
  EXPECT_EQ(settings.struct_size, 248u);
  EXPECT_EQ(qarvi_database_config_count(nullptr), 0u);
  qarvi_database_config_free(nullptr);
}

TEST_F(DatabaseConfigTest, ErrorRecordIsResetOrInitialisedAtEntry) {
  // A record of the current size holding a message has it freed (the leak check sees it otherwise).
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  // Gives the record a message of its own, which the load below has to release before it clears
  // the fields.
  qarvi_database_error_set_internal(&error, 6, 1, "QDB4106", "old failure");
  path_ = directory_.write("db_env.conf", kSqlite);
  QarviDatabaseConfig* config = qarvi_database_config_load(path_.c_str(), nullptr, nullptr, &error);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(error.struct_size, 40u);
  // A successful load clears the old failure completely, so callers may reuse one record for
  // several calls.
  EXPECT_EQ(error.status, 0u);
  EXPECT_EQ(error.message, nullptr);
  EXPECT_STREQ(error.code, "");
  qarvi_database_config_free(config);
  // A record never initialised is initialised, its stale pointer left alone.
  std::memset(&error, 0x5a, sizeof error);
  // With each byte set to 0x5a, struct_size cannot equal 40 and the message pointer is garbage.
  // Freeing that pointer would crash, so the size is what tells a live record from raw memory.
  config = qarvi_database_config_load(path_.c_str(), nullptr, nullptr, &error);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(error.struct_size, 40u);
  EXPECT_EQ(error.message, nullptr);
  // Both loads left the message null, so the record itself holds nothing to free.
  qarvi_database_config_free(config);
  // No record at all: the failure is still a failure.
  path_ = directory_.write("db_env.conf", "bad\n");
  EXPECT_EQ(qarvi_database_config_load(path_.c_str(), nullptr, nullptr, nullptr), nullptr);
}

// ---- The error record ----------------------------------------------------------------------------

TEST(DatabaseError, StatusNamesAndSetter) {
  // The position in the array is the status number, so the order matters: index 3 is
  // "configuration error" and index 4 "provider error".
  const char* names[] = {"ok",
                         "invalid argument",
                         "I/O error",
                         "configuration error",
                         "provider error",
                         "database not open",
                         "SQL error",
                         "type error",
                         "not found",
                         "out of memory",
                         "runtime error"};
  for (uint32_t i = 0; i < 11; ++i) EXPECT_STREQ(qarvi_database_status_name(i), names[i]);
  // 11 is the first number past the known ones and gets a fixed text instead of a null pointer.
  EXPECT_STREQ(qarvi_database_status_name(11), "unknown database status");

  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  // The code is cut to its first 15 characters, "QDB4106-AND-MOR", while the message is built from
  // the format and arguments in printf style.
  qarvi_database_error_set_internal(&error, 6, 19, "QDB4106-AND-MORE-TEXT", "row %d: %s", 3, "failed");
  EXPECT_STREQ(error.code, "QDB4106-AND-MOR");
  EXPECT_STREQ(error.message, "row 3: failed");
  EXPECT_EQ(error.native_code, 19);
  // A long message is formatted whole.
  const std::string long_text(5000, 'm');
  // The record still holds the previous message, which the setter replaces without a free in
  // between. The text of 5,001 characters shows that the message has no short fixed limit, and the
  // null code is stored as an empty string.
  qarvi_database_error_set_internal(&error, 6, 0, nullptr, "%s!", long_text.c_str());
  EXPECT_EQ(std::string(error.message), long_text + "!");
  EXPECT_STREQ(error.code, "");
  // A null format is allowed and gives a general text, so a failed call still has a message to
  // show.
  qarvi_database_error_set_internal(&error, 1, 0, "QDB4001", nullptr);
  EXPECT_STREQ(error.message, "database error");
  qarvi_database_error_free(&error);
  // Freeing also clears the size, so the record no longer counts as current and has to be
  // initialised again before the next use.
  EXPECT_EQ(error.struct_size, 0u);
  EXPECT_EQ(error.message, nullptr);
  // The setter, the initialiser and the free function each accept a null record and do nothing, so
  // callers that want no error details can pass null throughout.
  qarvi_database_error_set_internal(nullptr, 1, 0, "QDB4001", "ignored");
  qarvi_database_error_init(nullptr);
  qarvi_database_error_free(nullptr);
}

}  // namespace
