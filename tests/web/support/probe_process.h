// A web host as a child process, the test program (probe/web_host_probe.cpp) or ziruzed running a web-gui
// bundle: started with arguments and extra environment settings, waited on through its launch URL line on
// standard output (bounded in time), stopped by its process id with a signal.
#ifndef QARVI_TESTS_WEB_SUPPORT_PROBE_PROCESS_H
#define QARVI_TESTS_WEB_SUPPORT_PROBE_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace web_fixture {

class ProbeProcess {
 public:
  // Starts the probe; url() is empty when no launch URL line came within ten seconds (a test failure is
  // recorded then).
  explicit ProbeProcess(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment = {})
      : ProbeProcess(WEB_HOST_PROBE_PATH, arguments, environment) {}
  // The same with another program than the probe.
  ProbeProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);
  ~ProbeProcess();
  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;

  const std::string& url() const { return url_; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // Sends the signal (0 sends none) and waits up to ten seconds for the exit: the exit status, or
  // 128 + the signal that ended it, or -1 when it did not end (it is killed then). The rest of its
  // standard output and all of its standard error are kept.
  int finish(int signal_number);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void drain(int milliseconds);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string url_;
  uint16_t port_ = 0;
  std::string token_;
  std::string out_;
  std::string err_;
};

}  // namespace web_fixture

#endif
