/*
 * Starts script servers for the network tests and makes the certificates for TLS tests. A server's
 * constructor spawns the interpreter and blocks until the ready line arrives on a pipe, giving
 * port(); the destructor asks the child to end and reaps it. The certificates are built on the
 * first call of certificate_directory() by a chain of openssl runs, CA first, and shared by later
 * calls in the process. Failures are recorded as test failures and show up as port 0 or an empty
 * path, so callers still run on.
 */
#include "net/support/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/process_runner.h"

// Handed on whole, so the script sees the same environment variables as the test.
extern char** environ;

namespace net_fixture {

namespace {

constexpr int kReadyTimeoutMs = 10000;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads the child's first line ("READY <port>") within the time limit; 0 when none came.
uint16_t read_ready_port(int fd) {
  std::string line;
  const int64_t deadline = now_ms() + kReadyTimeoutMs;
  // Bytes are read singly up to the newline, and the time left is worked out anew for each, so a
  // slow trickle cannot extend the limit. 256 characters without a newline also end the loop.
  while (line.find('\n') == std::string::npos && line.size() < 256) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) return 0;
    line.push_back(c);
  }
  unsigned port = 0;
  // "READY 8443" gives 8443; a different word, port 0 or a number above 65535 gives 0.
  if (std::sscanf(line.c_str(), "READY %u", &port) != 1 || port == 0 || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

}  // namespace

ServerProcess::ServerProcess(const std::string& script, const std::vector<std::string>& arguments,
                             const std::string& interpreter) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  // "echo.py" would be looked up in tests/net/url/, while "http/echo.py" would be
  // tests/net/http/echo.py.
  const std::string folder = script.find('/') == std::string::npos ? "/tests/net/url/" : "/tests/net/";
  std::vector<std::string> texts{interpreter, std::string(QARVI_SOURCE_DIR) + folder + script};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, interpreter.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Once the test's copy is closed, a script that dies before reporting ends the read at once
  // instead of using up the ten seconds.
  close(pipe_fds[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(pipe_fds[0]);
    ADD_FAILURE() << "cannot start python3 " << script;
    return;
  }
  port_ = read_ready_port(pipe_fds[0]);
  // The script should print nothing more to standard output after its ready line, because nobody
  // reads the pipe from here on.
  close(pipe_fds[0]);
  // The child may still be running at this point; pid_ is kept so that the destructor stops it.
  if (port_ == 0) ADD_FAILURE() << script << " did not report ready";
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Bounded reap: a child that ignores SIGTERM for two seconds is killed.
  for (int i = 0; i < 200; ++i) {
    // 200 rounds with 10 ms pauses make up the two seconds. The child is reaped here, so no zombie
    // is left behind.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

namespace {

bool openssl(const std::vector<std::string>& arguments) {
  // `arguments` must not be empty, since its first entry, the openssl subcommand, names the
  // failure.
  const fixture::ProcessResult result = fixture::run_process("/usr/bin/openssl", arguments);
  if (result.status != 0) ADD_FAILURE() << "openssl " << arguments[0] << " failed: " << result.err;
  return result.status == 0;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// An EC key and a certificate for `name`: signed by the CA in `dir` unless `self_signed`.
bool make_leaf(const std::string& dir, const std::string& name, const std::string& common_name,
               const std::string& extensions, bool self_signed) {
  const std::string base = dir + "/" + name;
  write_file(base + ".ext", extensions);
  // The self-signed branch takes its extensions from the [leaf] section of <name>.cnf, which must
  // already exist; the .ext file serves only the CA-signed branch.
  if (self_signed)
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj",
                    "/CN=" + common_name, "-extensions", "leaf", "-config", base + ".cnf"});
  // Makes a key and a request, then has the CA sign it. The serial is the low 24 bits of the
  // name's hash, so it stays below 16777216.
  return openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  base + ".key", "-out", base + ".csr", "-subj", "/CN=" + common_name}) &&
         openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
                  "-set_serial", std::to_string(std::hash<std::string>{}(name)&0xFFFFFF), "-out",
                  base + ".pem", "-days", "2", "-extfile", base + ".ext"});
}

std::string make_certificates() {
  // One directory per test process: ctest runs the tests of this binary in parallel processes.
  const std::string dir =
      std::string(QARVI_BINARY_DIR) + "/test-scratch/net-certificates-" + std::to_string(getpid());
  // Process ids are reused, so a directory left by an earlier run may bear the same name.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string server_ext =
      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n";
  write_file(dir + "/self.cnf", "[req]\ndistinguished_name=dn\n[dn]\n[leaf]\n" + server_ext);
  // The CA has to come first because three of the leaves are signed with its key. The chain stops
  // at the first failure, and the result is then an empty path.
  const bool made =
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
               "/CN=Qarvi Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"}) &&
      make_leaf(dir, "server", "localhost", server_ext, false) &&
      make_leaf(dir, "wrong", "other.example",
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:other.example\n",
                false) &&
      make_leaf(dir, "self", "localhost", server_ext, true) &&
      make_leaf(dir, "client", "qarvi-client", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n",
                false);
  return made ? dir : std::string();
}

// Made once per process and removed when the process ends.
struct CertificateDirectory {
  std::string path = make_certificates();
  ~CertificateDirectory() {
    // The overload with an error code does not throw on a failed removal, which would end the
    // process if it escaped a destructor.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& certificate_directory() {
  // Built on the first call, even with several threads, and destroyed at normal process exit. A
  // failed attempt is kept too: later calls return the same empty path without trying again.
  static const CertificateDirectory directory;
  return directory.path;
}

}  // namespace net_fixture
