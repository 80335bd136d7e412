// Real programs the network tests drive: Debian's nginx and `ziruzed serve` started as children on
// 127.0.0.1 on ports chosen at run time, waited on until they accept, and stopped by process id; and
// the wrk load generator run for a fixed number of responses per connection.
#ifndef QARVI_TESTS_NET_SUPPORT_LOCAL_TOOLS_H
#define QARVI_TESTS_NET_SUPPORT_LOCAL_TOOLS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace net_fixture {

// A child process with standard input from /dev/null and standard output and error in a log file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (found on PATH) in `directory` with the test's child environment; false when it
  // could not be started. With `input`, the child reads a pipe whose writing end is stored there (the
  // caller closes it).
  bool start(const std::vector<std::string>& argv, const std::string& log_path, const std::string& directory,
             int* input = nullptr);
  // True while the child has not ended (it is reaped when it has).
  bool running();
  // Sends `signal` and waits at most `timeout_ms` for the child to end, then kills it. The exit status,
  // 128 + the signal number when a signal ended it, or -1 when no child runs.
  int stop(int signal, int timeout_ms);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// True once 127.0.0.1:`port` accepts a connection, polled for at most `timeout_ms`; false when `child`
// ends first or the time runs out.
bool wait_accepting(uint16_t port, ChildProcess& child, int timeout_ms);

// nginx with a configuration of its own in `directory`: `http` is the text of the http block, in which
// "{port}" stands for the port nginx listens on and "{dir}" for the directory.
class NginxProcess {
 public:
  NginxProcess(const std::string& directory, const std::string& http);
  uint16_t port() const { return port_; }  // 0 when nginx did not start (a failure is recorded)
  std::string error_log() const;

 private:
  std::string directory_;
  ChildProcess child_;
  uint16_t port_ = 0;
};

// The counters of the backend's summary line.
struct BackendSummary {
  bool found = false;
  uint64_t accepted = 0, completed = 0, rejected = 0, client_errors = 0, server_errors = 0;
};

// `ziruzed serve application --config config --ready-file directory/ready.<n>`, with its standard
// error in directory/serve.<n>.log; ready once the ready file holds the URL.
class ServeProcess {
 public:
  ServeProcess(const std::string& directory, const std::string& application, const std::string& config);
  uint16_t port() const { return port_; }  // 0 when the server did not become ready (a failure is recorded)
  const std::string& url() const { return url_; }  // from the ready file: http or https
  // SIGTERM, then the exit status (bounded in time).
  int terminate();
  std::string log() const;
  BackendSummary summary() const;

 private:
  ChildProcess child_;
  std::string ready_, log_, url_;
  uint16_t port_ = 0;
};

struct WrkTotals {
  bool ran = false;
  uint64_t requests = 0;       // responses received
  uint64_t non_success = 0;    // "Non-2xx or 3xx responses"
  uint64_t socket_errors = 0;  // connect, read, write and timeout errors together
  std::string output;
};

// Runs wrk against `url` for three seconds with `connections` connections, each on a thread of its own
// that stops after `per_connection` responses, so the run ends quiet: no request is in flight when wrk
// closes its connections, and both sides can count the same requests. (A stopped thread has already
// opened the next connection of a server that closes each one, and wrk opens one to try the address:
// a backend sees those as connections closed before a request.) The script goes in `directory`.
WrkTotals run_wrk(const std::string& directory, const std::string& url, int connections, int per_connection);

// A self-signed certificate for localhost valid from `not_before` to `not_after` (YYYYMMDDHHMMSSZ), as
// directory/name.pem with its key in directory/name.key; false (with a failure recorded) when openssl
// could not make it.
bool make_dated_certificate(const std::string& directory, const std::string& name,
                            const std::string& not_before, const std::string& not_after);

// Reads a whole file; empty when it cannot be read.
std::string read_text(const std::string& path);

}  // namespace net_fixture

#endif
