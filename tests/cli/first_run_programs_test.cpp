// Programs compiled from source that use the first-run built-ins, run by ziruzed in a fresh directory
// with the application-state settings under the test's control: program arguments a console bundle is
// given on the command line, the process lock against flock(1) in another process, private files and the
// directories made for them, a writer killed while it replaces a private file, and PROMPT on a
// pseudo-terminal (driven by prompt_pty.py), in the background and without a terminal. Sources:
// tests/cli/first_run/NAME.qarvi.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

using fixture::ProcessResult;
using fixture::run_process;

const std::string kSources = std::string(QARVI_SOURCE_DIR) + "/tests/cli/first_run";
const std::string kPython = "/usr/bin/python3";
const std::string kNotAccepted =
    "QFR1012: Prompt was cancelled, reached EOF, or exceeded its input limit; no value was accepted.";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class FirstRunPrograms : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qarvi-first-run-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    data_ = dir_ + "/data/nested";
    environment_ = {"QARVI_APP_DATA_HOME=" + data_,
                    "XDG_DATA_HOME",
                    "HOME=" + dir_ + "/home",
                    "QARVI_TRACE_CALLS",
                    "QARVI_MAX_STEPS",
                    "QARVI_MAX_CALL_DEPTH"};
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Compiles tests/cli/first_run/NAME.qarvi into the directory; answers the module's path.
  std::string compile(const std::string& name) {
    const std::string module = dir_ + "/" + name + ".qbc";
    ProcessResult built = run_process(std::string(QARVI_BINARY_DIR) + "/qarvic",
                                      {"build", "-o", module, name + ".qarvi"}, {}, kSources);
    EXPECT_EQ(built.status, 0) << built.err;
    return module;
  }
  ProcessResult run(const std::string& module, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), module);
    return run_process(fixture::ziruzed_path(), arguments, environment_, dir_);
  }
  // prompt_pty.py with the steps; answers its transcript.
  std::string on_terminal(const std::string& module, std::vector<std::string> steps,
                          bool background = false) {
    steps.insert(steps.begin(), {fixture::ziruzed_path(), module});
    if (background) steps.insert(steps.begin(), "--background");
    steps.insert(steps.begin(), kSources + "/prompt_pty.py");
    ProcessResult driven = run_process(kPython, steps, environment_, dir_);
    EXPECT_EQ(driven.status, 0) << driven.err;
    return driven.out;
  }

  std::string dir_;
  std::string data_;
  std::vector<std::string> environment_;
};

TEST_F(FirstRunPrograms, TheCommandLineHandsABundlesArgumentsToAppArguments) {
  const std::string source = "MODULE args VERSION \"1.0.0\"\n" + read_file(kSources + "/arguments.qarvi");
  fixture::BundleOptions options("args", "1.0.0", "args");
  options.module(fixture::write_source_module(dir_ + "/args.qbc", source));
  const std::string bundle = dir_ + "/args.qapp";
  ASSERT_EQ(fixture::create_bundle(options, bundle), "");

  ProcessResult none = run(bundle);
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "0 []\n");
  ProcessResult two = run(bundle, {"a", "b c"});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out, "2 [\"a\", \"b c\"]\n");
  ProcessResult options_too = run(bundle, {"--verify", "-h"});  // after the bundle, nothing is a command
  EXPECT_EQ(options_too.out, "2 [\"--verify\", \"-h\"]\n");

  ProcessResult too_many = run(bundle, std::vector<std::string>(129, "x"));
  EXPECT_EQ(too_many.status, 2);
  EXPECT_EQ(too_many.out, "");
  EXPECT_EQ(too_many.err, "ziruzed: application arguments exceed supported limits\n");
  ProcessResult too_long = run(bundle, {std::string(4097, 'x')});
  EXPECT_EQ(too_long.status, 2);
  EXPECT_EQ(too_long.err, "ziruzed: application arguments exceed supported limits\n");

  // A bytecode file takes no program arguments: the command line answers with its usage.
  const std::string module = compile("arguments");
  EXPECT_EQ(run(module, {"a", "b"}).status, 2);
}

TEST_F(FirstRunPrograms, TheProcessLockIsRefusedWhileFlockHoldsItInAnotherProcess) {
  const std::string module = compile("lock");
  ProcessResult first = run(module);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, ".T. .T.\n");
  const std::string lock_file = data_ + "/lock.test/.qarvi-app.lock";
  ASSERT_EQ(mode_of(lock_file), 0600u);

  // flock(1) takes the lock and runs ziruzed while it holds it.
  ProcessResult held =
      run_process("/usr/bin/flock", {"-n", lock_file, fixture::ziruzed_path(), module}, environment_, dir_);
  EXPECT_EQ(held.err, "");
  EXPECT_EQ(held.out, ".F. .F.\n");
  EXPECT_EQ(run(module).out, ".T. .T.\n");  // released with flock's end
}

TEST_F(FirstRunPrograms, PrivateFilesLieInDirectoriesOnlyTheUserMayEnter) {
  const std::string module = compile("private_files");
  const std::string expected = "17\n{\"theme\": \"dark\"}\nNULL\n";
  ProcessResult r = run(module);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
  for (const std::string& created : {dir_ + "/data", data_, data_ + "/files.test"})
    EXPECT_EQ(mode_of(created), 0700u) << created;
  EXPECT_EQ(mode_of(data_ + "/files.test/settings.json"), 0600u);

  // Without the two settings, under HOME.
  environment_[0] = "QARVI_APP_DATA_HOME=";
  ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0755), 0);
  ProcessResult home = run(module);
  EXPECT_EQ(home.out, expected);
  for (const char* created : {"/home/.local", "/home/.local/share", "/home/.local/share/files.test"})
    EXPECT_EQ(mode_of(dir_ + created), 0700u) << created;
  EXPECT_EQ(mode_of(dir_ + "/home"), 0755u);  // found, not made
}

class KilledWriter : public FirstRunPrograms {
 protected:
  pid_t start(const std::string& module) {
    std::vector<std::string> texts = fixture::child_environment({"QARVI_APP_DATA_HOME=" + data_});
    std::vector<char*> envp;
    for (std::string& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string executable = fixture::ziruzed_path();
    char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>(module.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
    return pid;
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(state_, missing)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".qarvi-write-", 0) == 0) names.push_back(name);
    }
    return names;
  }
  // Waits (10 s at most) until `ready` holds or the writer has ended.
  template <typename Condition>
  bool wait_for(pid_t writer, Condition ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (!ready()) {
      if (waitpid(writer, &status, WNOHANG) == writer || std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
  }

  std::string state_;
};

TEST_F(KilledWriter, LeavesTheOldOrTheNewVersionWhole) {
  const std::string module = compile("private_writer");
  state_ = data_ + "/crash.test";
  const std::string target = state_ + "/state.txt";
  const std::string a(1 << 20, 'A');
  const std::string b(1 << 20, 'B');
  int killed_midway = 0;
  for (int round = 0; round < 6; ++round) {
    const pid_t writer = start(module);
    ASSERT_GT(writer, 0);
    // Once the target is there, kill the writer while one of its temporaries exists.
    const bool caught = wait_for(writer, [&] { return std::filesystem::exists(target); }) &&
                        wait_for(writer, [&] { return !temporaries().empty(); });
    kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
    const std::string content = read_file(target);
    EXPECT_TRUE(content == a || content == b) << "a target of " << content.size() << " bytes";
    EXPECT_EQ(mode_of(target), 0600u);
    const std::vector<std::string> left = temporaries();
    if (caught && !left.empty()) ++killed_midway;
    for (const std::string& name : left) {
      EXPECT_EQ(name.size(), 13u + 32u) << name;
      EXPECT_EQ(mode_of(state_ + "/" + name), 0600u);
      std::filesystem::remove(state_ + "/" + name);
    }
  }
  EXPECT_GT(killed_midway, 0) << "no kill came while a temporary file was being written";
}

TEST_F(FirstRunPrograms, PromptHidesSecretsAndGivesTheTerminalBack) {
  if (access(kPython.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << kPython;
  const std::string module = compile("prompt");
  const std::string transcript = on_terminal(
      module, {"expect=Password: ", "echo", "send=hunter2\\n", "expect=Again: ", "echo", "send=hun\\x03",
               "expect=Name: ", "echo", "send=\\n", "expect=Code: ", "send=abcde\\n",
               "expect=Code: ", "send=abcd\\n", "expect=Last: ", "send=\\x04"});
  // "=> ?" stands for the refusal of a prompt that accepted nothing.
  std::string expected =
      "Password: [echo off]\n"  // nothing typed shows, and a newline follows the hidden line
      "=> [hunter2]\n"
      "Again: [echo off]\n"  // the interrupt key cancels the prompt, not the program
      "=> ?\n"
      "Name: [echo on]\n"  // echo is back; an empty line gives the default
      "=> [anon]\n"
      "Code: abcde\n"
      "=> ?\n"
      "Code: abcd\n"
      "=> [abcd]\n"
      "Last: => ?\n"  // end of file
      "[echo on]\n"
      "[status 0]\n";
  for (size_t at = expected.find("=> ?"); at != std::string::npos; at = expected.find("=> ?", at))
    expected.replace(at + 3, 1, kNotAccepted);
  EXPECT_EQ(transcript, expected);
}

TEST_F(FirstRunPrograms, PromptRefusesABackgroundProcessAndInputThatIsNoTerminal) {
  const std::string module = compile("prompt");
  std::string refused;
  for (int i = 0; i < 6; ++i)
    refused +=
        "=> QFR1010: First-run setup requires an interactive terminal; piped or redirected input is "
        "refused.\n";
  ProcessResult from_null = run(module);  // standard input is /dev/null
  EXPECT_EQ(from_null.status, 0);
  EXPECT_EQ(from_null.out, refused);  // no label was written
  ProcessResult from_pipe =
      run_process("/bin/sh", {"-c", "printf 'x\\n\\n' | \"$0\" \"$1\"", fixture::ziruzed_path(), module},
                  environment_, dir_);
  EXPECT_EQ(from_pipe.out, refused);

  if (access(kPython.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << kPython;
  std::string background;
  for (int i = 0; i < 6; ++i)
    background += "=> QFR1010: First-run setup requires a foreground interactive terminal.\n";
  EXPECT_EQ(on_terminal(module, {}, true), background + "[echo on]\n[status 0]\n");
}

}  // namespace
