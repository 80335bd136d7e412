// The VarnoDB test peer fixture: a python3 child whose standard output reports its port.
#include "database/support/varno_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fixture {
namespace {

const std::string kPeerScript = std::string(QARVI_SOURCE_DIR) + "/tests/database/varno_peer.py";

pid_t spawn(const std::vector<std::string>& arguments, int* output) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_ends[1]);
  *output = pipe_ends[0];
  return pid;
}

// Reads the "PORT <n>" line, waiting at most `milliseconds` in total.
uint16_t read_port(int output, int milliseconds) {
  std::string line;
  for (int waited = 0; waited < milliseconds && line.find('\n') == std::string::npos; waited += 100) {
    pollfd ready{output, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t got = read(output, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  if (line.rfind("PORT ", 0) != 0) return 0;
  return static_cast<uint16_t>(std::atoi(line.c_str() + 5));
}

}  // namespace

VarnoPeer::VarnoPeer(const std::string& directory, const std::vector<std::string>& arguments)
    : log_path_(directory + "/peer.log") {
  std::vector<std::string> command = {"python3", kPeerScript, "serve",  "--data",
                                      directory, "--log",     log_path_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  int output = -1;
  pid_ = spawn(command, &output);
  EXPECT_GT(pid_, 0) << "cannot start the VarnoDB peer";
  if (pid_ <= 0) return;
  port_ = read_port(output, 10000);
  close(output);
  EXPECT_NE(port_, 0) << "the VarnoDB peer reported no port";
}

VarnoPeer::~VarnoPeer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::vector<PeerRequest> VarnoPeer::requests() const {
  std::vector<PeerRequest> requests;
  std::ifstream log(log_path_);
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    PeerRequest request;
    std::string calls;
    fields >> request.connection >> calls;
    if (calls == "!") continue;
    request.receive_calls = std::atoi(calls.c_str());
    const size_t start = line.find(' ', line.find(' ') + 1);
    request.payload = start == std::string::npos ? "" : line.substr(start + 1);
    requests.push_back(request);
  }
  return requests;
}

std::vector<std::string> VarnoPeer::payloads() const {
  std::vector<std::string> texts;
  for (const PeerRequest& request : requests()) texts.push_back(request.payload);
  return texts;
}

void make_test_certificates(const std::string& directory) {
  int output = -1;
  const pid_t pid = spawn({"python3", kPeerScript, "certs", directory}, &output);
  ASSERT_GT(pid, 0);
  close(output);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "openssl could not make the test certificates";
}

}  // namespace fixture
