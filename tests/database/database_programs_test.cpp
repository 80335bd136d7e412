// Programs compiled from source that open SQLite databases with SQLITEOPEN, run by ziruzed in a fresh
// temporary directory: the sqlite3 command reads what they wrote, and they read what it wrote; and
// programs that reach the MossDB test peer. Sources and expected output: tests/database/programs/NAME.qarvi
// and NAME.out.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "database/support/mossdb_peer.h"
#include "database/support/temp_directory.h"
#include "support/process_runner.h"

namespace {

using fixture::ProcessResult;
using fixture::run_process;

const std::string kSources = std::string(QARVI_SOURCE_DIR) + "/tests/database/programs";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DatabasePrograms : public testing::Test {
 protected:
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

TEST_F(DatabasePrograms, MossDBBuiltInsReachTheServerAndPoolTasksKeepTheirConnectionsApart) {
  const std::string key = dir_.write("app.key", "a shared key of at least thirty-two bytes");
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
