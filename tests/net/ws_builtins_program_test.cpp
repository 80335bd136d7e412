// A Qarvi program runs a loopback WebSocket server through the WS built-ins on each engine, while the
// python3 client connects, is authorized, exchanges text and binary messages and closes; after the
// program's WSCLOSE its port refuses connections although the program still runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process_runner.h"

namespace {

constexpr auto kLineWait = std::chrono::seconds(20);

// The program under a qarvic engine command, its standard output read through a pipe line by line.
class ProgramProcess {
 public:
  ProgramProcess(const std::string& command, const std::string& source) {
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
    close(fds[1]);
    out_ = fds[0];
  }
  ~ProgramProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }

  // The next line without its newline; nothing when the output ends or stays silent too long.
  std::optional<std::string> line() {
    const auto deadline = std::chrono::steady_clock::now() + kLineWait;
    while (true) {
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
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(out_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  // Lines up to and including the first that starts with `prefix`; false when it never comes.
  bool lines_through(const std::string& prefix) {
    for (int i = 0; i < 100; ++i) {
      const std::optional<std::string> next = line();
      if (!next) return false;
      if (next->rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // The exit status once the output has ended (every line read), or -1.
  int finish() {
    while (line()) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& transcript() const { return transcript_; }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string transcript_;
};

std::optional<int> port_of(const std::optional<std::string>& line) {
  if (!line || line->empty() || line->size() > 5 ||
      line->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int port = std::stoi(*line);
  if (port <= 0 || port > 65535) return std::nullopt;
  return port;
}

bool connection_refused(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

fixture::ProcessResult run_client(int port, const std::vector<std::string>& extra) {
  std::vector<std::string> arguments{std::string(QARVI_SOURCE_DIR) + "/tests/net/ws_client.py",
                                     std::to_string(port)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return fixture::run_process("/usr/bin/python3", arguments);
}

// The program's lines from a request to the connected event, the same in both sessions.
#define QSV_TEST_ADMISSION                                                                                 \
  "request /relay websocket 127.0.0.1 [] 0\n"                                                              \
  "QSV6006: Authorization expiry is outside the permitted future lifetime.\n"                              \
  "QSV6006: Authorization expiry is outside the permitted future lifetime.\n"                              \
  "QSV6002: Selected subprotocol was not offered or does not match the configured requirement.\n"          \
  "QSV6005: Connection is unavailable for this operation.\n"                                               \
  "QSV6005: Connection is unavailable for this operation.\n"                                               \
  ".T.\n"                                                                                                  \
  "connected python .T. [] [\"ConnectionId\", \"State\", \"Identity\", \"ExpiresAt\", \"BufferedBytes\", " \
  "\"QueuedSendBytes\"]\n"                                                                                 \
  "open python .T.\n"

// The renewal on the first message, refused for another identity and for WSREJECT of an open connection.
#define QSV_TEST_RENEWAL                                     \
  "renewed .T.\n"                                            \
  "QSV6005: Connection is unavailable for this operation.\n" \
  "QSV6005: Connection is unavailable for this operation.\n" \
  "text message 0 äö 14 .T.\n"

constexpr const char* kFirstSession = QSV_TEST_ADMISSION QSV_TEST_RENEWAL
    "text message 1 äö 14 .T.\n"
    "binary [1, 2, 3] 3 .T.\n"
    "closed 1000 [] .T. python\n"
    "received 3 queued 3 authorized 1\n"
    "server closed .T.\n";

constexpr const char* kSecondSession = QSV_TEST_ADMISSION QSV_TEST_RENEWAL
    "closed 1000 [] .T. python\n"
    "received 1 queued 1 authorized 1\n"
    "server closed .T.\n";
#undef QSV_TEST_ADMISSION
#undef QSV_TEST_RENEWAL

class WsBuiltinsProgramThread : public testing::TestWithParam<const char*> {};

TEST_P(WsBuiltinsProgramThread, APython3ClientTalksToAProgramServerWhoseClosedPortThenRefuses) {
  ProgramProcess program(GetParam(),
                         std::string(QARVI_SOURCE_DIR) + "/tests/net/programs/ws_echo_server.qarvi");
  ASSERT_TRUE(program.started());
  const std::optional<int> first = port_of(program.line());
  ASSERT_TRUE(first.has_value()) << program.transcript();

  const fixture::ProcessResult client = run_client(*first, {"2", "binary"});
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out, "MESSAGE 0 äö\nMESSAGE 1 äö\nbinary [3, 2, 1]\nclosed 1000\n");
  ASSERT_TRUE(program.lines_through("server closed")) << program.transcript();
  EXPECT_TRUE(connection_refused(*first));

  const std::optional<int> second = port_of(program.line());
  ASSERT_TRUE(second.has_value()) << program.transcript();
  // The peer stays open until its answer arrives, so the program sees the connection open.
  const fixture::ProcessResult again = run_client(*second, {"1"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "MESSAGE 0 äö\nclosed 1000\n");
  EXPECT_EQ(program.finish(), 0) << program.transcript();

  const std::string expected =
      std::to_string(*first) + "\n" + kFirstSession + std::to_string(*second) + "\n" + kSecondSession;
  EXPECT_EQ(program.transcript(), expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, WsBuiltinsProgramThread, testing::Values("run", "run-ir", "interpret"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name == "run"      ? std::string("Vm")
                                  : name == "run-ir" ? std::string("IrExecutor")
                                                     : std::string("Tree");
                         });

}  // namespace
