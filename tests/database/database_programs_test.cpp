// Programs compiled from source that open SQLite databases with SQLITEOPEN, run by ziruzed in a fresh
// temporary directory: the sqlite3 command reads what they wrote, and they read what it wrote; and
// programs that reach the MossDB test peer. Sources and expected output: tests/database/programs/NAME.qarvi
// and NAME.out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "database/support/mossdb_peer.h"
#include "database/support/temp_directory.h"
#include "support/process_runner.h"

namespace {

using fixture::ProcessResult;
using fixture::run_process;

// Each test compiles one program with qarvic into its temporary directory, runs the module there
// with ziruzed, and compares what comes out with literal text or the .out file beside the source.
// The fixture's directory is the working directory of both ziruzed and the sqlite3 command, so a
// relative file name means the same database to both. LockHolder adds a rival connection in a
// process of its own; the program may start only after ready() has returned true, or it could
// reach the file before the lock is taken.
const std::string kSources = std::string(QARVI_SOURCE_DIR) + "/tests/database/programs";

// A second connection to a SQLite file, in python3's sqlite3 module, that holds a write lock: it makes
// the file (WAL, one table), begins an IMMEDIATE transaction and says so, then commits after the
// given seconds, or when its standard input closes for "hold".
constexpr const char kLockHolder[] = R"py(
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("PRAGMA journal_mode=WAL")
c.execute("CREATE TABLE IF NOT EXISTS t(v)")
c.execute("BEGIN IMMEDIATE")
c.execute("INSERT INTO t VALUES ('from python')")
print("ready", flush=True)
if sys.argv[2] == "hold":
    sys.stdin.read()
else:
    time.sleep(float(sys.argv[2]))
c.execute("COMMIT")
)py";

class LockHolder {
 public:
  // Forks the python process with its standard input and output on two pipes. If a pipe cannot be
  // made, the members stay -1: poll ignores a negative descriptor, so ready() runs out its time
  // and returns false.
  LockHolder(const std::string& file, const std::string& release) {
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps the original pipe ends out of python; dup2 clears the flag on the copies at
    // 0 and 1. If python inherited the write end of its own input, closing input_ here would never
    // show it end of file and finish() would hang.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      execlp("python3", "python3", "-c", kLockHolder, file.c_str(), release.c_str(), nullptr);
      // Reached only when exec fails. _exit skips the exit handlers and buffered output that the
      // child copied from the test process.
      _exit(127);
    }
    // The parent drops the child's ends. While it held from_child[1] open, a holder that died
    // early would never produce end of file in ready().
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
  }
  // Covers a test that stops at a failed assertion before finish(). After finish(), input_ and
  // pid_ are -1, so nothing is closed, signalled or waited for twice.
  ~LockHolder() {
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // True once the holder has its lock; waits at most ten seconds.
  bool ready() {
    std::string said;
    // The limit counts passes, not measured time: 100 passes of at most 100 ms in poll. A pass
    // that reads a piece of the line also costs a full 100.
    for (int waited = 0; waited < 10000 && said.find('\n') == std::string::npos; waited += 100) {
      pollfd readable{output_, POLLIN, 0};
      if (poll(&readable, 1, 100) <= 0) continue;
      char buffer[16];
      const ssize_t got = read(output_, buffer, sizeof buffer);
      // End of file or a read error means the holder cannot report any more; the incomplete text
      // then fails the comparison below.
      if (got <= 0) break;
      said.append(buffer, static_cast<size_t>(got));
    }
    return said == "ready\n";
  }
  // Lets go of the lock and waits until the holder has committed and ended: its exit status.
  int finish() {
    // End of file ends the read of a "hold" holder, which then commits. A holder with a number of
    // seconds does not read its input, so the wait below lasts until its sleep is over.
    close(input_);
    input_ = -1;
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A holder ended by a signal has no exit status and gives -1, which no normal exit can
    // produce.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DatabasePrograms : public testing::Test {
 protected:
  // The module goes into the temporary directory, while the compiler runs in the source directory
  // so that NAME.qarvi is found. A failed build is only an EXPECT, because ASSERT cannot be used
  // in a function that returns a value; the run is still tried.
  ProcessResult run(const std::string& name) {
    const std::string module = dir_.at(name + ".qbc");
    ProcessResult built = run_process(std::string(QARVI_BINARY_DIR) + "/qarvic",
                                      {"build", "-o", module, name + ".qarvi"}, {}, kSources);
    EXPECT_EQ(built.status, 0) << built.err;
    return run_process(fixture::ziruzed_path(), {module}, {}, dir_.path());
  }

  ProcessResult sqlite3(const std::string& file, const std::string& sql) {
    return run_process("/usr/bin/sqlite3", {dir_.at(file), sql}, {}, dir_.path());
  }

  // The steady clock is not moved by changes of the system time. The span covers the compile as
  // well as the run.
  ProcessResult run_timed(const std::string& name, std::chrono::milliseconds* took) {
    const auto start = std::chrono::steady_clock::now();
    ProcessResult result = run(name);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return result;
  }

  fixture::TempDirectory dir_;
};

TEST_F(DatabasePrograms, Sqlite3ReadsWhatAProgramWroteAndTheProgramReadsWhatSqlite3Wrote) {
  ProcessResult made = sqlite3("outside.db",
                               "CREATE TABLE notes(k INTEGER PRIMARY KEY, v TEXT);"
                               "INSERT INTO notes VALUES (1, 'one'), (2, NULL);");
  ASSERT_EQ(made.status, 0) << made.err;
  ProcessResult result = run("sqlite_files");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, read_file(kSources + "/sqlite_files.out"));

  // WAL mode is recorded in the database file, so a separate sqlite3 process sees the mode the
  // program chose.
  ProcessResult journal = sqlite3("data/app.db", "PRAGMA journal_mode;");
  EXPECT_EQ(journal.out, "wal\n") << journal.err;
  ProcessResult rows = sqlite3("data/app.db",
                               "SELECT b.id, a.name, b.title, b.price FROM books b "
                               "JOIN authors a ON a.id = b.author ORDER BY b.id;");
  EXPECT_EQ(rows.out,
            "1|Grace|Book 1|1.25\n2|Ada|Book 2|2.5\n3|Grace|Book 3|3.75\n4|Ada|Book 4|5.0\n"
            "5|Grace|Book 5|6.25\n")
      << rows.err;
  ProcessResult schema = sqlite3("data/app.db", "PRAGMA foreign_key_list(books);");
  EXPECT_NE(schema.out.find("|authors|author|id|"), std::string::npos) << schema.out;
  // The refused orphan row left nothing behind.
  EXPECT_EQ(sqlite3("data/app.db", "SELECT COUNT(*) FROM books WHERE author = 99;").out, "0\n");
}

TEST_F(DatabasePrograms, TasksGetConnectionsOfTheirOwnAndNoOpenTransaction) {
  ProcessResult result = run("sqlite_tasks");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, read_file(kSources + "/sqlite_tasks.out"));
  EXPECT_EQ(sqlite3("tasks.db", "SELECT x FROM t ORDER BY x;").out, "1\n2\n");
}

TEST_F(DatabasePrograms, ImportedTablesReadAsTheImportMadeThemInSqlite3) {
  ProcessResult result = run("sqlite_import");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, read_file(kSources + "/sqlite_import.out"));
  // The fields are position, name, type, not-null, default and primary key, so the final 1 marks
  // rec_no as the key.
  EXPECT_EQ(sqlite3("import.db", "PRAGMA table_info(people);").out,
            "0|rec_no|INTEGER|0||1\n1|name|TEXT|0||0\n2|born|INTEGER|0||0\n3|height|REAL|0||0\n"
            "4|tags|TEXT|0||0\n");
  EXPECT_EQ(sqlite3("import.db", "SELECT rec_no, typeof(height), tags FROM people;").out,
            "1|real|[\"maths\"]\n2|real|\n");
  EXPECT_EQ(sqlite3("import.db", "PRAGMA table_info(langs);").out,
            "0|rec_no|INTEGER|0||1\n1|name|TEXT|0||0\n2|typed|INTEGER|0||0\n");
}

TEST_F(DatabasePrograms, AWriteWaitsOutTheBusyTimeOutOfALockHeldByAnotherConnection) {
  {
    // This holder keeps its lock for the whole run, so the program's wait can only end by its
    // time-out. The row is committed later, in finish().
    LockHolder holder(dir_.at("busy.db"), "hold");
    ASSERT_TRUE(holder.ready());
    std::chrono::milliseconds took{};
    ProcessResult result = run_timed("sqlite_busy", &took);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "locked: QDB4106: SQLite execute failed for 'script.sqlite': database is locked\n");
    EXPECT_GE(took.count(), 2000) << "the write gave up before its busy time-out";
    EXPECT_EQ(holder.finish(), 0);
  }
  // A lock let go within the time-out: the write waits for it and goes through after the holder's row.
  LockHolder holder(dir_.at("busy.db"), "0.3");
  ASSERT_TRUE(holder.ready());
  ProcessResult result = run("sqlite_busy");
  EXPECT_EQ(result.out, "inserted: 1\n") << result.err;
  EXPECT_EQ(holder.finish(), 0);
  // The first holder's row was committed after the program gave up, the second holder's before the
  // program's insert went through; rowid order shows that sequence.
  EXPECT_EQ(sqlite3("busy.db", "SELECT v FROM t ORDER BY rowid;").out,
            "from python\nfrom python\nfrom qarvi\n");
}

TEST_F(DatabasePrograms, MossDBBuiltInsReachTheServerAndPoolTasksKeepTheirConnectionsApart) {
  const std::string key = dir_.write("app.key", "a shared key of at least thirty-two bytes");
  // The peer must exist before the configuration is written, because its port is known only then.
  fixture::MossPeer peer(dir_.path(), key);
  dir_.write("moss.conf", "host=127.0.0.1\nport=" + std::to_string(peer.port()) +
                              "\ndatabase=remote.db\nkey_file=app.key\nrequest_timeout_ms=10000\n");
  ProcessResult result = run("mossdb_remote");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, read_file(kSources + "/mossdb_remote.out"));
  EXPECT_EQ(sqlite3("remote.db", "SELECT id, title FROM books ORDER BY id;").out, "1|Dune\n2|Emma\n");
}

}  // namespace
