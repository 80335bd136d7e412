// Test peers as child processes: spawn, read the port line, stop.
#include "database/support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace fixture {
namespace {

// On success the caller owns *output, the read end of the child's standard output, and must close
// it.
pid_t spawn(const std::vector<std::string>& arguments, int* output) {
  int pipe_ends[2];
  // Both ends close at exec; the copy that dup2 makes does not inherit the flag, so the child
  // keeps its standard output.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and stream buffers copied from the parent. The parent still
    // holds a positive pid here; it sees the failure as end of output or as status 127.
    _exit(127);
  }
  // While the parent held a write end, a dead child would not show as end of file in read_port.
  close(pipe_ends[1]);
  if (pid < 0) close(pipe_ends[0]);
  *output = pipe_ends[0];
  return pid;
}

// Reads the "PORT <n>" line, waiting at most `milliseconds` in total.
uint16_t read_port(int output, int milliseconds) {
  std::string line;
  // A round counts as 100 ms even when data arrives sooner, so 10000 allows at most 100 rounds.
  // The line may come in pieces.
  for (int waited = 0; waited < milliseconds && line.find('\n') == std::string::npos; waited += 100) {
    pollfd ready{output, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t got = read(output, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  if (line.rfind("PORT ", 0) != 0) return 0;
  // "PORT 9191\n" is read from offset 5; atoi stops at the newline and gives 9191.
  return static_cast<uint16_t>(std::atoi(line.c_str() + 5));
}

}  // namespace

pid_t start_peer_process(const std::vector<std::string>& command, int milliseconds, uint16_t* port) {
  *port = 0;
  int output = -1;
  const pid_t pid = spawn(command, &output);
  if (pid <= 0) return -1;
  *port = read_port(output, milliseconds);
  close(output);
  // The pid is returned even when *port is 0: that child still has to be stopped.
  return pid;
}

int run_peer_command(const std::vector<std::string>& command) {
  int output = -1;
  const pid_t pid = spawn(command, &output);
  if (pid <= 0) return -1;
  close(output);
  int status = 0;
  // A child killed by a signal has no exit status and gives -1.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void stop_peer_process(pid_t pid) {
  // kill with 0 or -1 would signal a whole group of processes instead of one child.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // Blocks until the child is gone, so its port is closed and its log complete on return.
  waitpid(pid, &status, 0);
}

}  // namespace fixture
