/*
 * Runs a program as a child with its output on two pipes and splits the URL line it prints first
 * into port and token. The constructor returns once that line has come or the wait has failed;
 * finish() then signals the child, collects the remaining output and reaps it. A pid_ above zero
 * marks a child not yet reaped, which the destructor kills.
 */
#include "web/support/probe_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/process_runner.h"

namespace web_fixture {

namespace {

constexpr int kWaitMs = 10000;
constexpr char kUrlLine[] = "Qarvi web application: ";

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads what is available on `fd` into `text`; false at the end of the stream.
bool read_some(int fd, std::string* text) {
  char buffer[4096];
  const ssize_t count = read(fd, buffer, sizeof buffer);
  if (count <= 0) return false;
  text->append(buffer, static_cast<size_t>(count));
  return true;
}

}  // namespace

ProbeProcess::ProbeProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made on 1 and 2 stay
  // open through the exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of `words`, which must stay unchanged until the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> settings = fixture::child_environment(environment);
  std::vector<char*> envp;
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With its own write ends still open, the parent would never see the end of either stream after
  // the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (spawned != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << program;
    return;
  }
  // The ready signal: the launch URL line.
  const int64_t deadline = now_ms() + kWaitMs;
  while (out_.find('\n') == std::string::npos && now_ms() < deadline) {
    pollfd wait{out_fd_, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(deadline - now_ms())) <= 0) continue;
    if (!read_some(out_fd_, &out_)) break;
  }
  const size_t end = out_.find('\n');
  if (out_.rfind(kUrlLine, 0) != 0 || end == std::string::npos) {
    ADD_FAILURE() << program << " did not report its URL: " << out_;
    return;
  }
  // sizeof counts the terminating zero of the prefix, hence the minus one.
  url_ = out_.substr(sizeof kUrlLine - 1, end - (sizeof kUrlLine - 1));
  // Output read beyond the first line stays in out_ for out().
  out_.erase(0, end + 1);
  unsigned port = 0;
  char token[65] = "";
  if (std::sscanf(url_.c_str(), "http://127.0.0.1:%u/%64[0-9a-f]/", &port, token) != 2) {
    ADD_FAILURE() << "unexpected launch URL " << url_;
    return;
  }
  port_ = static_cast<uint16_t>(port);
  token_ = token;
}

void ProbeProcess::drain(int milliseconds) {
  const int64_t deadline = now_ms() + milliseconds;
  bool out_open = out_fd_ >= 0, err_open = err_fd_ >= 0;
  while ((out_open || err_open) && now_ms() < deadline) {
    // poll skips negative descriptors, so a stream that has ended is left out while the other is
    // still read.
    pollfd waits[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    if (poll(waits, 2, static_cast<int>(deadline - now_ms())) <= 0) continue;
    // Any event counts, not just POLLIN: a hang-up without data must reach read, which then
    // reports the end.
    if (waits[0].revents != 0) out_open = read_some(out_fd_, &out_);
    if (waits[1].revents != 0) err_open = read_some(err_fd_, &err_);
  }
}

int ProbeProcess::finish(int signal_number) {
  if (pid_ <= 0) return -1;
  if (signal_number != 0) kill(pid_, signal_number);
  drain(kWaitMs);  // both streams end when the child exits
  int status = -1;
  // 500 tries 10 ms apart give the child about five more seconds to exit after the drain.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    usleep(10000);
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As in a shell, a child ended by SIGTERM (15) gives 143.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

ProbeProcess::~ProbeProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

}  // namespace web_fixture
