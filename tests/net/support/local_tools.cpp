/*
 * Runs nginx, ziruzed serve, openssl and wrk for the network tests and turns their files and
 * output into values a test can check. The two server classes each hold a ChildProcess, whose
 * start, running and stop share one pid and one saved status. Their constructors start the child
 * and poll until it is ready or a deadline passes; a port of 0 afterwards means it never became
 * ready. Results come back as text: the ready file, the logs and the tools' output are read and
 * parsed, so those formats must match the patterns here.
 */
#include "net/support/local_tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process_runner.h"

namespace net_fixture {

namespace {

void pause_ms(long ms) {
  // The split keeps tv_nsec below one second, which nanosleep requires: 1500 ms becomes 1 s and
  // 500000000 ns.
  const timespec pause{ms / 1000, (ms % 1000) * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

int64_t now_ms() {
  // Deadlines use the steady clock, so setting the system time cannot shorten or stretch a wait.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into `texts`, which
// must outlive the result and stay unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A port that was free a moment ago: bound to port 0 and released. Another process may take it before
// the child binds it, so callers that bind it through a child retry with a fresh one.
uint16_t unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. If either
  // call fails the result stays 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A full connection is made and dropped at once, so the server sees a client that sends nothing.
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, as an empty text matches everywhere.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ChildProcess::~ChildProcess() {
  // Returns at once when the child was never started or has already been reaped.
  stop(SIGKILL, 5000);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& log_path,
                         const std::string& directory, int* input) {
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps the writing end out of the child; if it held a copy, it would never see
  // the end of its own input.
  if (input != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input != nullptr)
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they are added. The log is opened before the directory change,
  // so a relative log_path is resolved from the test's directory, and appending keeps the output
  // of earlier attempts.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // posix_spawnp takes non-const char pointers, so the arguments are copied into strings that live
  // until the call returns.
  std::vector<std::string> argv_texts = argv;
  std::vector<std::string> env_texts = fixture::child_environment();
  std::vector<char*> argv_pointers = pointers(argv_texts);
  std::vector<char*> env_pointers = pointers(env_texts);
  const int spawned =
      posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, argv_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (input != nullptr) {
    close(pipe_fds[0]);
    *input = pipe_fds[1];
    // After a failed start both ends are closed here, and the caller has nothing left to close.
    if (spawned != 0) close(pipe_fds[1]);
  }
  if (spawned != 0) pid_ = -1;
  return spawned == 0;
}

bool ChildProcess::running() {
  // The guard matters because waitpid gives -1 and 0 a wider meaning: any child, or any in the
  // process group.
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  // A child ended by SIGKILL, signal 9, is stored as 137. Clearing pid_ afterwards keeps a later
  // kill from hitting an unrelated process that was given the same id.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return false;
}

int ChildProcess::stop(int signal, int timeout_ms) {
  // A child that ended by itself is reaped here, and its saved status is returned without sending
  // a signal.
  if (!running()) return status_;
  kill(pid_, signal);
  // running() also reaps, so the loop ends within about 5 ms of the child's exit with status_
  // already set.
  for (int64_t deadline = now_ms() + timeout_ms; now_ms() < deadline && running();) pause_ms(5);
  if (running()) {
    ADD_FAILURE() << "process " << pid_ << " did not end within " << timeout_ms << " ms; killed";
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A forced kill is reported as -1 and not as 137, so it cannot pass for a child that ended by
    // the requested signal.
    status_ = -1;
  }
  return status_;
}

bool wait_accepting(uint16_t port, ChildProcess& child, int timeout_ms) {
  for (int64_t deadline = now_ms() + timeout_ms; now_ms() < deadline; pause_ms(5)) {
    // Checked before the port: if the child ended because another process had taken the port, a
    // connection would reach that process instead.
    if (!child.running()) return false;
    if (accepts(port)) return true;
  }
  return false;
}

NginxProcess::NginxProcess(const std::string& directory, const std::string& http) : directory_(directory) {
  // As root nginx would switch its workers to "nobody", who may not read the test's files.
  const std::string user = geteuid() == 0 ? "user root;\n" : "";
  // Up to three attempts, each with a new port and a rewritten configuration, cover the gap
  // between releasing the port and nginx binding it.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    const uint16_t port = unused_port();
    const std::string config =
        user + "worker_processes 1;\nevents { worker_connections 1024; }\nhttp {\n" + "  access_log off;\n" +
        replace_all(replace_all(http, "{port}", std::to_string(port)), "{dir}", directory) + "\n}\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(directory + "/nginx.conf", std::ios::trunc) << config;
    // "daemon off" keeps nginx in the foreground. Otherwise the started process would exit after
    // forking, and child_ would lose track of the server.
    if (!child_.start({"nginx", "-p", directory, "-e", directory + "/error.log", "-c",
                       directory + "/nginx.conf", "-g", "daemon off; pid " + directory + "/nginx.pid;"},
                      directory + "/nginx.out", directory)) {
      ADD_FAILURE() << "cannot start nginx";
      return;
    }
    if (wait_accepting(port, child_, 10000)) {
      port_ = port;
      return;
    }
    child_.stop(SIGKILL, 5000);  // the port was taken meanwhile, or nginx refused the configuration
  }
  ADD_FAILURE() << "nginx did not start: " << error_log() << read_text(directory + "/nginx.out");
}

std::string NginxProcess::error_log() const {
  return read_text(directory_ + "/error.log");
}

ServeProcess::ServeProcess(const std::string& directory, const std::string& application,
                           const std::string& config) {
  // Numbers the servers of this test process, so several can share a directory: the first uses
  // ready.1 and serve.1.log.
  static std::atomic<int> count{0};
  const std::string n = std::to_string(++count);
  ready_ = directory + "/ready." + n;
  log_ = directory + "/serve." + n + ".log";
  if (!child_.start(
          {fixture::ziruzed_path(), "serve", application, "--config", config, "--ready-file", ready_}, log_,
          directory)) {
    ADD_FAILURE() << "cannot start ziruzed serve";
    return;
  }
  for (int64_t deadline = now_ms() + 20000; now_ms() < deadline && child_.running(); pause_ms(5)) {
    const std::string line = read_text(ready_);
    // Without its final newline the line may be only partly written, so it is read again on the
    // next round.
    if (line.empty() || line.back() != '\n') continue;
    const size_t host = line.find("://127.0.0.1:");  // http or https
    unsigned port = 0;
    if (host != std::string::npos && std::sscanf(line.c_str() + host + 13, "%u", &port) == 1 &&
        port < 65536) {
      port_ = static_cast<uint16_t>(port);
      url_ = line.substr(0, line.size() - 1);
    }
    // A complete line ends the wait even if no port could be read from it; port_ is then still 0
    // and the failure below is recorded.
    break;
  }
  if (port_ == 0) ADD_FAILURE() << "ziruzed serve did not become ready: " << log();
}

int ServeProcess::terminate() {
  return child_.stop(SIGTERM, 20000);
}

std::string ServeProcess::log() const {
  return read_text(log_);
}

BackendSummary ServeProcess::summary() const {
  BackendSummary s;
  const std::string text = log();
  const size_t at = text.find("Qarvi backend summary: ");
  if (at == std::string::npos) return s;
  // sscanf's %llu needs unsigned long long, which need not be the same type as uint64_t.
  unsigned long long values[5] = {};
  // `found` requires all five counters. If the line is cut short, those already read are still
  // copied while `found` stays false.
  s.found =
      std::sscanf(text.c_str() + at,
                  "Qarvi backend summary: accepted=%llu completed=%llu rejected=%llu client_errors=%llu "
                  "server_errors=%llu",
                  &values[0], &values[1], &values[2], &values[3], &values[4]) == 5;
  s.accepted = values[0];
  s.completed = values[1];
  s.rejected = values[2];
  s.client_errors = values[3];
  s.server_errors = values[4];
  return s;
}

bool make_dated_certificate(const std::string& directory, const std::string& name,
                            const std::string& not_before, const std::string& not_after) {
  // `openssl req -x509` only counts days from now; the CA command takes both dates.
  const std::string base = directory + "/" + name;
  // The smallest configuration the CA command accepts here: its database, serial file, output
  // directory, digest and a policy asking only for a common name.
  std::ofstream(base + ".cnf", std::ios::trunc)
      << "[ca]\ndefault_ca = dated\n[dated]\ndatabase = " << base << ".index\nnew_certs_dir = " << directory
      << "\nserial = " << base
      << ".serial\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n";
  // Creates an empty database, which must exist before `openssl ca` runs.
  std::ofstream(base + ".index", std::ios::trunc).flush();
  std::ofstream(base + ".serial", std::ios::trunc) << "01\n";
  // The order matters: the first step makes the key and the request, the second signs that request
  // with the same key.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key",
       "-out", base + ".csr", "-subj", "/CN=localhost"},
      {"ca", "-batch", "-config", base + ".cnf", "-selfsign", "-keyfile", base + ".key", "-in", base + ".csr",
       "-out", base + ".pem", "-startdate", not_before, "-enddate", not_after},
  };
  for (const std::vector<std::string>& step : steps) {
    const fixture::ProcessResult result = fixture::run_process("/usr/bin/openssl", step);
    if (result.status != 0) {
      ADD_FAILURE() << "openssl " << step[0] << " failed: " << result.err;
      return false;
    }
  }
  return true;
}

WrkTotals run_wrk(const std::string& directory, const std::string& url, int connections, int per_connection) {
  // Each thread has a Lua state of its own, so the counter is per connection.
  const std::string script = directory + "/stop_after.lua";
  // The script stops its thread at the given count, so a run normally ends by responses and the
  // three seconds are only an upper limit.
  std::ofstream(script, std::ios::trunc)
      << "local responses = 0\nfunction response(status, headers, body)\n  responses = responses + 1\n"
      << "  if responses >= " << per_connection << " then wrk.thread:stop() end\nend\n";
  const std::string count = std::to_string(connections);
  // Equal thread and connection counts give each thread exactly one connection, which makes the
  // script's per-thread counter a per-connection one.
  const fixture::ProcessResult run = fixture::run_process(
      "/usr/bin/wrk", {"-t", count, "-c", count, "-d", "3s", "--timeout", "3s", "-s", script, url});
  WrkTotals totals;
  totals.output = run.out + run.err;
  std::smatch match;
  // When wrk fails or prints no total, `ran` stays false and `output` still holds the text for the
  // test's message.
  if (run.status != 0 || !std::regex_search(run.out, match, std::regex("(\\d+) requests in "))) return totals;
  totals.ran = true;
  totals.requests = std::stoull(match[1]);
  // wrk prints this line and the next one only when there is something to report, so no match
  // leaves the count at 0.
  if (std::regex_search(run.out, match, std::regex("Non-2xx or 3xx responses: (\\d+)")))
    totals.non_success = std::stoull(match[1]);
  if (std::regex_search(
          run.out, match,
          std::regex("Socket errors: connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)")))
    for (int i = 1; i <= 4; ++i) totals.socket_errors += std::stoull(match[i]);
  return totals;
}

}  // namespace net_fixture
