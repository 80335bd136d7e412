/*
 * Starts a child with posix_spawn, waits for it and returns its status and output. run_process
 * sends the output to two files in the scratch directory and reads them after the wait, so a
 * talkative child cannot block on a full pipe. The scratch directory is emptied when a new test
 * first asks for it and shared by the later calls of that test.
 */
#include "support/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/private_home.h"

extern char** environ;

namespace fixture {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> merged_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) result.emplace_back(*e);
  for (const std::string& change : changes) {
    std::string name = change.substr(0, change.find('='));
    // Earlier entries of the name go first, so the last change wins. Comparing with the '=' keeps
    // HOME from removing HOMEPAGE; a change without '=' is all name and only removes.
    std::erase_if(
        result, [&](const std::string& entry) { return entry.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

// The pointers reach into `texts`, which must stay alive and unchanged until the spawn. The
// closing null is how argv and envp end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ProcessResult run_process(const std::string& executable, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, const std::string& working_directory) {
  const std::string scratch = scratch_directory();
  std::string base = scratch + "/.process";
  std::string out_path = base + ".out";
  std::string err_path = base + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in the order added: the output files are opened before the directory changes.
  posix_spawn_file_actions_addchdir_np(
      &actions, working_directory.empty() ? scratch.c_str() : working_directory.c_str());
  std::vector<std::string> argv_texts{executable};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = child_environment(environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  pid_t pid = 0;
  ProcessResult result;
  int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << executable;
    return result;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 137. When the spawn fails, the status stays -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_all(out_path);
  result.err = read_all(err_path);
  return result;
}

std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  // The private home comes first so that a caller's own HOME can replace it.
  std::vector<std::string> all = private_home_settings(scratch_directory() + "/.private");
  all.insert(all.end(), changes.begin(), changes.end());
  return merged_environment(all);
}

std::string ziruzed_path() {
  return std::string(QARVI_BINARY_DIR) + "/ziruzed";
}

std::string scratch_directory() {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "global";
  // Parameterized tests have slashes in their names: "A/B.C/0" becomes "A_B.C_0", one folder
  // instead of nested ones.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::filesystem::path dir = std::filesystem::path(QARVI_BINARY_DIR) / "test-scratch" / name;
  static std::string last_created;
  if (last_created != dir.string()) {
    std::filesystem::remove_all(dir);
    last_created = dir.string();
  }
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace fixture
