// Programs compiled from source that use the FILE and binary-file built-ins, run by ziruzed in a fresh
// directory that the test fills with the files each program needs: normal, empty, 1 MiB + 1 and larger
// files, invalid UTF-8, a directory, a FIFO, files the running user may not touch (run as "nobody"), and
// a writer killed while it replaces a file. Sources and expected output: tests/cli/files/NAME.qarvi and
// NAME.out.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_runner.h"

namespace {

using fixture::ProcessResult;
using fixture::run_process;

const std::string kSources = std::string(QARVI_SOURCE_DIR) + "/tests/cli/files";

// NULL-terminated pointers to `texts`, for execve and posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The same bytes on every run (a linear congruential sequence).
std::string pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed;
  for (char& byte : bytes) {
    x = (x * 1103515245u + 12345u) & 0x7fffffffu;
    byte = static_cast<char>((x >> 16) & 0xff);
  }
  return bytes;
}

// 1 MiB + 1 bytes of text: one 300,000-byte line, then numbered lines of varied length, cut mid-line.
std::string big_text() {
  std::string text(300000, 'x');
  text += '\n';
  for (int i = 0; text.size() < 1048576; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "line %06d ", i);
    text += number;
    for (int k = 0; k < i % 7; ++k) text += "abcdefghij";
    text += '\n';
  }
  text.resize(1048577);
  return text;
}

class FilePrograms : public testing::Test {
 protected:
  void SetUp() override {
    // Under /tmp and open to every user, so that an unprivileged run can reach it.
    char pattern_text[] = "/tmp/qarvi-file-programs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern_text), nullptr);
    dir_ = pattern_text;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
  }
  void make_directory(const std::string& name, mode_t mode = 0755) const {
    ASSERT_EQ(mkdir(path(name).c_str(), mode), 0);
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
  }

  // Compiles tests/cli/files/NAME.qarvi into the directory; answers the module's path.
  std::string compile(const std::string& name) {
    const std::string module = path(name + ".qbc");
    ProcessResult built = run_process(std::string(QARVI_BINARY_DIR) + "/qarvic",
                                      {"build", "-o", module, name + ".qarvi"}, {}, kSources);
    EXPECT_EQ(built.status, 0) << built.err;
    chmod(module.c_str(), 0644);
    return module;
  }

  ProcessResult run(const std::string& name) {
    return run_process(fixture::ziruzed_path(), {compile(name)},
                       {"QARVI_TRACE_CALLS", "QARVI_MAX_STEPS", "QARVI_MAX_CALL_DEPTH"}, dir_);
  }

  void expect_output(const std::string& name, const ProcessResult& result) {
    EXPECT_EQ(result.status, 0) << name << ": " << result.err;
    EXPECT_EQ(result.err, "") << name;
    EXPECT_EQ(result.out, read_file(kSources + "/" + name + ".out")) << name;
  }

  std::string dir_;
};

TEST_F(FilePrograms, TextFilesOfEveryKind) {
  write("lines.txt", "a\r\nb\n\nc\r");
  write("empty.txt", "");
  write("invalid.txt", "good\n\xC3\x28\nok\n");
  write("nul.txt", std::string("a\0b", 3));
  write("big.txt", big_text());
  make_directory("folder");
  // Sparse: larger than one READ may take, at no cost in disk.
  const int sparse = open(path("sparse.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(sparse, 0);
  ASSERT_EQ(ftruncate(sparse, 67108865), 0);
  close(sparse);
  expect_output("files_text", run("files_text"));
}

TEST_F(FilePrograms, BinaryFilesAndDigestsEqualSha256sum) {
  write("ten.bin", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\xFF", 10));
  write("empty.bin", "");
  write("big.bin", pattern(1048577, 1));
  write("large.bin", pattern(3 * 1048576 + 5, 2));
  ASSERT_EQ(symlink("ten.bin", path("link.bin").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  make_directory("folder");
  make_directory("d");
  make_directory("d/sub");
  ProcessResult result = run("files_binary");
  expect_output("files_binary", result);
  EXPECT_EQ(read_file(path("copy.bin")), read_file(path("big.bin")));
  EXPECT_EQ(read_file(path("link.bin")), read_file(path("ten.bin")));  // the link's target untouched

  // Every "sha256 NAME DIGEST" line against sha256sum's "DIGEST  NAME".
  std::map<std::string, std::string> ours;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string tag, name, digest;
    if (words >> tag >> name >> digest && tag == "sha256") ours[name] = digest;
  }
  ASSERT_EQ(ours.size(), 5u);
  std::vector<std::string> names;
  for (const auto& [name, digest] : ours) names.push_back(name);
  ProcessResult reference = run_process("/usr/bin/sha256sum", names, {}, dir_);
  ASSERT_EQ(reference.status, 0) << reference.err;
  std::istringstream sums(reference.out);
  size_t checked = 0;
  for (std::string digest, name; sums >> digest >> name; ++checked) EXPECT_EQ(ours[name], digest) << name;
  EXPECT_EQ(checked, ours.size());
}

// Runs the program as "nobody" through fork and setuid; the files belong to root.
TEST_F(FilePrograms, FilesTheUserMayNotTouchFailCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody'";
  write("secret.txt", "only root may read this\n", 0600);
  write("readable.txt", "everyone may read this\n", 0644);
  make_directory("locked", 0755);
  write("locked/a.tmp", "new version\n", 0644);
  write("locked/a", "old version\n", 0644);
  const std::string module = compile("files_denied");

  const std::string out_path = fixture::scratch_directory() + "/denied.out";
  const std::string err_path = fixture::scratch_directory() + "/denied.err";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  // A copy beside the files, since the build tree may lie where that user cannot reach.
  const std::string executable = path("ziruzed");
  std::filesystem::copy_file(fixture::ziruzed_path(), executable);
  ASSERT_EQ(chmod(executable.c_str(), 0755), 0);
  char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>(module.c_str()), nullptr};
  std::vector<std::string> environment = fixture::child_environment();
  std::vector<char*> envp = pointers(environment);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || chdir(dir_.c_str()) != 0)
      _exit(120);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv, envp.data());
    _exit(121);
  }
  close(out);
  close(err);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ProcessResult result{WEXITSTATUS(status), read_file(out_path), read_file(err_path)};
  expect_output("files_denied", result);
  EXPECT_EQ(read_file(path("secret.txt")), "only root may read this\n");
  EXPECT_EQ(read_file(path("readable.txt")), "everyone may read this\n");
  EXPECT_EQ(read_file(path("locked/a")), "old version\n");
  EXPECT_EQ(read_file(path("locked/a.tmp")), "new version\n");
  EXPECT_FALSE(std::filesystem::exists(path("locked/new.txt")));
  EXPECT_FALSE(std::filesystem::exists(path("locked/new.bin")));
}

class AtomicReplace : public FilePrograms {
 protected:
  // Starts the writer; its output goes nowhere.
  pid_t start(const std::string& module) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    const std::string executable = fixture::ziruzed_path();
    char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>(module.c_str()), nullptr};
    std::vector<std::string> environment = fixture::child_environment();
    std::vector<char*> envp = pointers(environment);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  uint64_t temporary_size() const {
    std::error_code missing;
    const auto size = std::filesystem::file_size(path("target.bin.tmp"), missing);
    return missing ? 0 : size;
  }
};

TEST_F(AtomicReplace, AKilledWriterLeavesTheOldOrTheNewTargetWhole) {
  const std::string old_version = pattern(1 << 20, 3);
  const std::string new_version = pattern(8 << 20, 4);
  write("source.bin", new_version);
  const std::string module = compile("files_atomic_writer");

  // Kill points: as soon as the writer starts, then once the temporary has grown past each size.
  const uint64_t thresholds[] = {0, 64 << 10, 1 << 20, 4 << 20, 7 << 20};
  int killed_midway = 0;
  for (uint64_t threshold : thresholds) {
    write("target.bin", old_version);
    const pid_t writer = start(module);
    ASSERT_GT(writer, 0);
    int status = 0;
    bool finished = false;
    while (threshold > 0 && temporary_size() < threshold) {
      if (waitpid(writer, &status, WNOHANG) == writer) {
        finished = true;
        break;
      }
      usleep(200);
    }
    const uint64_t written = temporary_size();
    if (!finished) {
      kill(writer, SIGKILL);
      ASSERT_EQ(waitpid(writer, &status, 0), writer);
    }
    const std::string target = read_file(path("target.bin"));
    EXPECT_TRUE(target == old_version || target == new_version)
        << "a target of " << target.size() << " bytes after a kill at " << written << " bytes";
    if (target == old_version && written > 0 && written < new_version.size()) ++killed_midway;
  }
  EXPECT_GT(killed_midway, 0) << "no kill came while the temporary was half written";

  ProcessResult complete = run("files_atomic_writer");
  expect_output("files_atomic_writer", complete);
  EXPECT_EQ(read_file(path("target.bin")), new_version);
  EXPECT_FALSE(std::filesystem::exists(path("target.bin.tmp")));
}

}  // namespace
