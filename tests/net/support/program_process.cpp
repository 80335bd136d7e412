/*
 * Starts qarvic with its standard output on a pipe and hands that output to the test one line at a
 * time. Every reader goes through line(), which moves text from the pipe into pending_ and each
 * finished line on into transcript_, so port(), lines_through() and finish() consume lines in the
 * order they are called. The constructor reports failure only through started(), which should be
 * checked first. finish() reaps the program; otherwise the destructor kills it.
 */
#include "net/support/program_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "support/process_runner.h"

namespace net_fixture {

namespace {

// Applies to each call of line(), not to the whole run.
constexpr auto kLineWait = std::chrono::seconds(20);
constexpr int kMostLinesSkipped = 100;

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProgramProcess::ProgramProcess(const std::string& command, const std::string& source) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const std::string executable = std::string(QARVI_BINARY_DIR) + "/qarvic";
  std::vector<std::string> texts{executable, command, source};
  std::vector<std::string> environment = fixture::child_environment();
  std::vector<char*> argv = pointers(texts);
  std::vector<char*> envp = pointers(environment);
  if (posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With the test's own copy of the writing end closed, read reports the end of output once no
  // other process holds one.
  close(fds[1]);
  out_ = fds[0];
}

ProgramProcess::~ProgramProcess() {
  // finish() clears pid_ after reaping, so a finished program is not signalled again.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::optional<std::string> ProgramProcess::line() {
  const auto deadline = std::chrono::steady_clock::now() + kLineWait;
  while (true) {
    // One read may bring several lines: "8080\nok\npa" yields "8080", then "ok", and keeps "pa"
    // until its newline arrives.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string text = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      transcript_ += text + "\n";
      return text;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(out_, buffer, sizeof buffer);
    // Text left without a newline when the output ends is not returned and does not enter the
    // transcript.
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

std::optional<int> ProgramProcess::port() {
  const std::optional<std::string> text = line();
  // The checks for length and digits keep std::stoi from throwing. "70000" passes both and is
  // turned away by the range check below.
  if (!text || text->empty() || text->size() > 5 ||
      text->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int number = std::stoi(*text);
  if (number <= 0 || number > 65535) return std::nullopt;
  return number;
}

bool ProgramProcess::lines_through(const std::string& prefix) {
  for (int i = 0; i < kMostLinesSkipped; ++i) {
    const std::optional<std::string> next = line();
    if (!next) return false;
    // rfind from position 0 can match only at the start of the line.
    if (next->rfind(prefix, 0) == 0) return true;
  }
  return false;
}

int ProgramProcess::finish() {
  // Draining the pipe keeps a program with much output from blocking on a full pipe and never
  // exiting.
  while (line()) {
  }
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool connection_refused(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is read before close can change it. Other connection errors do not count as a refusal.
  const bool refused =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

}  // namespace net_fixture
