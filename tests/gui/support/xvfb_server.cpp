/*
 * Launches Xvfb as a child process and learns its display number through a pipe. The constructor
 * hands the child the write end, then blocks on the read end until a full line arrives, so a
 * non-empty display_ means the server has reported itself ready. Any earlier exit leaves display_
 * empty and sets failure_. The destructor stops and reaps whatever child pid_ records, even one
 * that never gave a number.
 */
#include "gui/support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace gui_test {

namespace {

constexpr auto kLimit = std::chrono::seconds(20);
constexpr int kChildReadyFd = 3;  // where the child finds the pipe's write end

// The display number Xvfb writes on `fd` once it accepts clients, "" when none came within the limit.
std::string read_display_number(int fd) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (number.find('\n') == std::string::npos) {
    // Recomputed each round, so a number arriving in pieces, such as "9" then "9\n", shares one
    // limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
    char chunk[16];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // Zero is end of file: the child closed the pipe or exited before finishing the line.
    if (n <= 0) return "";
    number.append(chunk, static_cast<size_t>(n));
  }
  number.erase(number.find('\n'));
  if (number.empty()) return "";
  for (char c : number)
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  return number;
}

}  // namespace

bool XvfbServer::installed() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string entries = path;
  // `<=` also visits the empty entry after a trailing colon or in an empty PATH; an empty entry
  // means the current directory.
  for (size_t start = 0; start <= entries.size();) {
    size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    const std::string dir = end == start ? "." : entries.substr(start, end - start);
    if (access((dir + "/Xvfb").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

XvfbServer::XvfbServer(const std::vector<std::string>& options) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // The write end must survive exec in the child: a copy on another descriptor loses close-on-exec there.
  if (ends[1] == kChildReadyFd) {
    const int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, kChildReadyFd + 1);
    close(ends[1]);
    ends[1] = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], kChildReadyFd);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // -noreset keeps the server from resetting when its last client disconnects.
  std::vector<std::string> arguments = {"Xvfb",     "-displayfd", std::to_string(kChildReadyFd),
                                        "-noreset", "-nolisten",  "tcp"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // The pointers refer to the strings' own buffers, so `arguments` must stay unchanged until the
  // spawn returns.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy open, read would never see end of file if Xvfb died early, and the wait
  // would run to its limit.
  close(ends[1]);
  if (spawned != 0) {
    // The destructor signals any positive pid_, so a failed spawn must not leave one behind.
    pid_ = -1;
    close(ends[0]);
    failure_ = std::string("cannot start Xvfb: ") + std::strerror(spawned);
    return;
  }
  const std::string number = read_display_number(ends[0]);
  close(ends[0]);
  if (number.empty()) {
    failure_ = "Xvfb gave no display number";
    return;
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // Zero means still running; the child's pid or an error ends the loop.
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // SIGKILL can't be ignored, so this wait blocks only until the child is reaped.
      waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace gui_test
