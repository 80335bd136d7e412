// The MossDB client configuration file: its line grammar, keys, defaults and ranges as a table of files
// and what loading them gives; where a name given to QCONNECT is looked for; the key file's path and
// name; and the messages of every failure.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/mossdb_config.h"
#include "database/support/temp_directory.h"
#include "runtime/platform.h"

namespace {

using fixture::TempDirectory;

// A caller's QarviMossDBError for one test.
struct Error {
  QarviMossDBError record{};
  // Needed before the record is passed on, since an uninitialised one would silently keep no
  // message.
  Error() { qarvi_mossdb_error_init(&record); }
  ~Error() { qarvi_mossdb_error_free(&record); }
  // Two copies would both free the same message.
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  // A std::string cannot be built from a null pointer, so a record without a message gets a
  // visible placeholder.
  std::string message() const { return record.message != nullptr ? record.message : "<none>"; }
};

// Owns the strings of one loaded configuration. A zeroed record is a valid start, and it is freed
// in the same way after a failed load, which leaves its pointers null.
struct Config {
  QarviMossDBConfig record{};
  ~Config() { qmd_client_config_free(&record); }
};

constexpr const char* kRequired = "host=db.example\ndatabase=main.db\nkey_file=app.key\n";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again. `from` must not be empty, or the loop would never end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One file and what loading it gives: an empty message for success (then the checked fields), else the
// code, status and message, where "%p" stands for the file's path.
struct Case {
  const char* name;
  std::string content;
  const char* message;
  // The rows of content_cases all fail with this code and status or succeed, so they leave out
  // both fields.
  const char* code = "QMD5003";
  uint32_t status = QARVI_MOSSDB_CONFIG_ERROR;
};

// The numeric rows stand on both sides of each limit: for the port, 65535 loads while 0 and 65536
// fail. Messages about a setting repeat its name as the file spells it, as with
// Connect_Timeout_Ms.
std::vector<Case> content_cases() {
  const std::string required = kRequired;
  // "host=" adds 5 characters to the 4089. One more makes 4095, which is refused with or without a
  // newline at the end.
  const std::string long_line = "host=" + std::string(4089, 'h');  // 4094 characters
  return {
      {"only the required keys", required, ""},
      {"comments, blanks and spaces around names and values",
       "# note\n; other\n\n  HOST  =  db.example  \r\nDatabase=main.db\nKEY_FILE = app.key\n", ""},
      {"connection section in any case", "[ CONNECTION ]\n" + required, ""},
      {"other sections are skipped unread",
       required + "[other]\nnot a setting\nunknown = 1\n[connection]\nport=1\n", ""},
      {"a later line replaces an earlier one", "host=first\n" + required, ""},
      {"port 8080 followed by blanks", required + "port=8080   \n", ""},
      {"lowest limits", required + "connect_timeout_ms=100\nrequest_timeout_ms=100\nmax_message_bytes=4096\n",
       ""},
      {"highest limits",
       required +
           "port=65535\nconnect_timeout_ms=300000\nrequest_timeout_ms=3600000\nmax_message_bytes=268435456\n",
       ""},
      {"a line of 4094 characters", long_line + "\ndatabase=main.db\nkey_file=app.key\n", ""},
      {"a last line without newline", "host=db.example\ndatabase=main.db\nkey_file=app.key", ""},
      {"a key name of 255 bytes", "host=h\ndatabase=d\nkey_file=" + std::string(255, 'k') + "\n", ""},
      {"a line of 4095 characters", required + "host=" + std::string(4090, 'h') + "\n",
       "%p:4: configuration line is too long"},
      {"a last line of 4095 characters", required + "host=" + std::string(4090, 'h'),
       "%p:4: configuration line is too long"},
      {"port 0", required + "port=0\n", "%p:4: invalid value for 'port'"},
      {"port 65536", required + "port=65536\n", "%p:4: invalid value for 'port'"},
      {"port 80x", required + "port=80x\n", "%p:4: invalid value for 'port'"},
      {"an empty port", required + "port=\n", "%p:4: invalid value for 'port'"},
      {"a port that overflows", required + "port=99999999999999999999999\n",
       "%p:4: invalid value for 'port'"},
      {"a negative port", required + "port=-1\n", "%p:4: invalid value for 'port'"},
      {"connect time-out 99", required + "Connect_Timeout_Ms=99\n",
       "%p:4: invalid value for 'Connect_Timeout_Ms'"},
      {"connect time-out 300001", required + "connect_timeout_ms=300001\n",
       "%p:4: invalid value for 'connect_timeout_ms'"},
      {"request time-out 3600001", required + "request_timeout_ms=3600001\n",
       "%p:4: invalid value for 'request_timeout_ms'"},
      {"message limit 4095", required + "max_message_bytes=4095\n",
       "%p:4: invalid value for 'max_message_bytes'"},
      {"message limit above 256 MiB", required + "max_message_bytes=268435457\n",
       "%p:4: invalid value for 'max_message_bytes'"},
      {"a host holding a NUL byte", required + std::string("host=a\0b\n", 9),
       "%p:4: invalid value for 'host'"},
      {"an unknown setting", required + "user = x\n", "%p:4: unknown MossDB setting 'user'"},
      {"a line without '='", required + "port 9437\n", "%p:4: expected name=value"},
      {"a header without ']'", required + "[connection\n", "%p:4: invalid section header"},
      {"text after a header", "[connection] x\n" + required, "%p:1: invalid section header"},
      {"a broken header in a skipped section", required + "[other]\n[broken\n",
       "%p:5: invalid section header"},
      {"no host", "database=main.db\nkey_file=app.key\n",
       "MossDB configuration requires host, database and key_file"},
      {"an empty database", "host=h\ndatabase=\nkey_file=app.key\n",
       "MossDB configuration requires host, database and key_file"},
      {"a key file naming a directory", "host=h\ndatabase=d\nkey_file=keys/\n",
       "MossDB configuration requires host, database and key_file"},
      {"required keys in another section only", "[other]\n" + required,
       "MossDB configuration requires host, database and key_file"},
      {"a database path", "host=h\ndatabase=data/main.db\nkey_file=app.key\n",
       "database must be a file name without a directory path"},
      {"a database with a backslash", "host=h\ndatabase=data\\main.db\nkey_file=app.key\n",
       "database must be a file name without a directory path"},
      {"a database name of 256 bytes", "host=h\ndatabase=" + std::string(256, 'd') + "\nkey_file=app.key\n",
       "database must be a file name without a directory path"},
      {"a key name of 256 bytes", "host=h\ndatabase=d\nkey_file=" + std::string(256, 'k') + "\n",
       "database must be a file name without a directory path"},
  };
}

TEST(MossDBConfig, FilesLoadOrFailWithTheirMessage) {
  TempDirectory dir;
  for (const Case& c : content_cases()) {
    SCOPED_TRACE(c.name);
    // The file is overwritten for each case under the same name, while the two records are new, so
    // nothing carries over from one case to the next.
    const std::string path = dir.write("db.conf", c.content);
    Config config;
    Error error;
    // The origin is null because the path already includes the directory, so no search beside a
    // module is wanted.
    const bool ok = qmd_client_config_load(path.c_str(), nullptr, &config.record, &error.record);
    if (c.message[0] == '\0') {
      EXPECT_TRUE(ok) << error.message();
      // Success must leave the error record untouched.
      EXPECT_EQ(error.record.message, nullptr);
      EXPECT_STREQ(config.record.path, path.c_str());
      continue;
    }
    EXPECT_FALSE(ok);
    // The path is known only at run time, so the placeholder is filled in here.
    EXPECT_EQ(error.message(), replace_all(c.message, "%p", path));
    EXPECT_STREQ(error.record.code, c.code);
    EXPECT_EQ(error.record.status, c.status);
    // A failed load leaves nothing behind in the record.
    EXPECT_EQ(config.record.path, nullptr);
    EXPECT_EQ(config.record.host, nullptr);
    EXPECT_EQ(config.record.key_file, nullptr);
  }
}

TEST(MossDBConfig, DefaultsLimitsAndTheLastValueOfAKeyAreKept) {
  TempDirectory dir;
  Config config;
  Error error;
  std::string path = dir.write("db.conf", kRequired);
  ASSERT_TRUE(qmd_client_config_load(path.c_str(), nullptr, &config.record, &error.record))
      << error.message();
  EXPECT_STREQ(config.record.host, "db.example");
  EXPECT_STREQ(config.record.database, "main.db");
  // The file sets only the three required keys, so this and the next three values are the
  // defaults. 16777216 bytes are 16 MiB.
  EXPECT_EQ(config.record.port, 9437);
  EXPECT_EQ(config.record.connect_timeout_ms, 5000u);
  EXPECT_EQ(config.record.request_timeout_ms, 30000u);
  EXPECT_EQ(config.record.max_message_bytes, 16777216u);

  // A separate record, so that the strings of the first load keep their owner and each set is
  // freed once.
  Config other;
  // The required keys come first, so host=second is the later of two host lines and wins. The
  // blanks after 8080 are not part of the value.
  path = dir.write("other.conf", std::string(kRequired) +
                                     "port = 8080  \nhost=second\nconnect_timeout_ms=100\n"
                                     "request_timeout_ms=3600000\nmax_message_bytes=4096\n");
  ASSERT_TRUE(qmd_client_config_load(path.c_str(), nullptr, &other.record, &error.record)) << error.message();
  EXPECT_STREQ(other.record.host, "second");
  EXPECT_EQ(other.record.port, 8080);
  EXPECT_EQ(other.record.connect_timeout_ms, 100u);
  EXPECT_EQ(other.record.request_timeout_ms, 3600000u);
  EXPECT_EQ(other.record.max_message_bytes, 4096u);
}

// Nothing is written at the key paths: loading the configuration only works out the path and name
// and does not open the key.
TEST(MossDBConfig, KeyFilesAreFoundBesideTheConfigurationUnlessAbsolute) {
  TempDirectory dir;
  struct KeyCase {
    const char* value;
    // A relative value is joined to the configuration's directory with "/", while an absolute one
    // is kept as it is.
    std::string path;
    // The part after the last slash or backslash. The two differ for the path: "keys\win.key" is
    // joined unchanged, backslash included, yet its name is "win.key".
    const char* name;
  } cases[] = {
      {"keys/app.key", dir.path() + "/keys/app.key", "app.key"},
      {"app.key", dir.path() + "/app.key", "app.key"},
      {"/etc/moss/main.key", "/etc/moss/main.key", "main.key"},
      {"keys\\win.key", dir.path() + "/keys\\win.key", "win.key"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string path =
        dir.write("db.conf", std::string("host=h\ndatabase=d\nkey_file=") + c.value + "\n");
    Config config;
    Error error;
    ASSERT_TRUE(qmd_client_config_load(path.c_str(), nullptr, &config.record, &error.record))
        << error.message();
    EXPECT_EQ(config.record.key_file, c.path);
    EXPECT_STREQ(config.record.key_name, c.name);
  }
}

// The current directory for the length of a scope.
class ScopedDirectory {
 public:
  // The current directory belongs to the whole process, so no other thread should depend on it
  // while this object lives.
  explicit ScopedDirectory(const std::string& path) {
    char buffer[4096];
    // If the old directory cannot be read, the destructor goes to the root instead.
    old_ = getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  // Declare this object after the TempDirectory it enters. It is then destroyed first, and the
  // process has left the directory before that object goes.
  ~ScopedDirectory() { EXPECT_EQ(chdir(old_.c_str()), 0); }
  ScopedDirectory(const ScopedDirectory&) = delete;
  ScopedDirectory& operator=(const ScopedDirectory&) = delete;

 private:
  std::string old_;
};

// Which file a name resolves to, told apart by the host each copy names.
std::string host_found(const char* name, const char* origin, Error* error) {
  Config config;
  // An empty result means failure. That is unambiguous because a configuration without a host does
  // not load.
  if (!qmd_client_config_load(name, origin, &config.record, &error->record)) return "";
  // The host is copied into the returned string before Config frees the record.
  return config.record.host;
}

TEST(MossDBConfig, RelativeNamesAreFoundBesideTheModuleThenInTheCurrentDirectory) {
  TempDirectory dir;
  // The same file name exists in both directories, so only the host tells which copy was read.
  dir.write("module/db.conf", "host=beside-module\ndatabase=d\nkey_file=k\n");
  dir.write("work/db.conf", "host=in-cwd\ndatabase=d\nkey_file=k\n");
  dir.write("work/only.conf", "host=only-cwd\ndatabase=d\nkey_file=k\n");
  const std::string module = dir.write("module/app.qbc", "");
  ScopedDirectory cwd(dir.at("work"));
  Error error;
  // The current directory holds a db.conf as well, so this result shows that the module's
  // directory comes first.
  EXPECT_EQ(host_found("db.conf", module.c_str(), &error), "beside-module");
  EXPECT_EQ(host_found("db.conf", dir.at("module").c_str(), &error), "beside-module");  // a directory origin
  EXPECT_EQ(host_found("db.conf", "../module/app.qbc", &error), "beside-module");       // made absolute first
  // Nothing of this name lies beside the module, so the search moves on to the current directory.
  EXPECT_EQ(host_found("only.conf", module.c_str(), &error), "only-cwd");
  // An origin that names no file, here "<memory>", gives no directory to search, just like a null
  // one.
  EXPECT_EQ(host_found("db.conf", "<memory>", &error), "in-cwd");
  EXPECT_EQ(host_found("db.conf", nullptr, &error), "in-cwd");
  // An absolute name is used as it stands, and the origin plays no part.
  EXPECT_EQ(host_found(dir.at("module/db.conf").c_str(), "<memory>", &error), "beside-module");

  // A name found nowhere is reported at the candidate beside the module, else in the current directory.
  EXPECT_EQ(host_found("missing.conf", module.c_str(), &error), "");
  EXPECT_EQ(error.message(), "cannot open MossDB configuration '" + dir.at("module/missing.conf") +
                                 "': No such file or directory");
  EXPECT_STREQ(error.record.code, "QMD5002");
  EXPECT_EQ(error.record.status, QARVI_MOSSDB_IO_ERROR);
  EXPECT_EQ(error.record.system_error, ENOENT);
  // Without a usable origin the message names the path in the current directory instead.
  EXPECT_EQ(host_found("missing.conf", "<memory>", &error), "");
  EXPECT_EQ(error.message(), "cannot open MossDB configuration '" + dir.at("work/missing.conf") +
                                 "': No such file or directory");
}

TEST(MossDBConfig, ANameFoundNeitherBesideTheModuleNorInTheCurrentDirectoryIsLookedForBesideTheProgram) {
  TempDirectory dir;
  char program[4096];
  ASSERT_TRUE(yl_platform_executable_path(program, sizeof program));
  std::string beside = program;
  // Keeps everything up to and including the last slash, so that the file name can be appended
  // directly.
  beside.resize(beside.rfind('/') + 1);
  // The process id keeps test runs that go on at the same time from using each other's file.
  const std::string name = "mossdb-config-test-" + std::to_string(getpid()) + ".conf";
  // The module's directory exists but holds no such configuration, so the first place searched has
  // to fail.
  dir.write("module/app.qbc", "");
  {
    // The braces close the stream, and so write the file out, before it is loaded.
    std::ofstream out(beside + name);
    out << "host=beside-program\ndatabase=d\nkey_file=k\n";
  }
  // The current directory must also lack the file, or the search would end there and never reach
  // the program's directory.
  ScopedDirectory cwd(dir.path());
  Error error;
  const std::string found = host_found(name.c_str(), dir.at("module/app.qbc").c_str(), &error);
  // The file lies outside the temporary directory, so it is removed by hand, before the check and
  // whatever the result.
  std::remove((beside + name).c_str());
  EXPECT_EQ(found, "beside-program") << error.message();
}

TEST(MossDBConfig, AnEmptyNameOrADirectoryCannotBeLoaded) {
  TempDirectory dir;
  Error error;
  EXPECT_EQ(host_found("", nullptr, &error), "");
  EXPECT_EQ(error.message(), "cannot resolve MossDB configuration path ''");
  EXPECT_STREQ(error.record.code, "QMD5002");
  EXPECT_EQ(error.record.status, QARVI_MOSSDB_IO_ERROR);
  // A null name is handled like an empty one and gives the same message, with nothing between the
  // quotes.
  EXPECT_EQ(host_found(nullptr, nullptr, &error), "");
  EXPECT_EQ(error.message(), "cannot resolve MossDB configuration path ''");
  // A directory opens but cannot be read.
  EXPECT_EQ(host_found(dir.path().c_str(), nullptr, &error), "");
  EXPECT_EQ(error.message(), "cannot read MossDB configuration '" + dir.path() + "'");
  EXPECT_STREQ(error.record.code, "QMD5002");
  // On Linux a directory can be opened for reading and only the read fails, which gives EISDIR and
  // the "cannot read" message instead of "cannot open".
  EXPECT_EQ(error.record.system_error, EISDIR);
}

}  // namespace
