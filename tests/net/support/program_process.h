// A Qarvi program run by qarvic under one engine command for the network tests, its standard output
// read line by line through a pipe with every read bounded in time; the program is stopped by its
// process id when the test ends first. Programs that serve print their port as their first line.
#ifndef QARVI_TESTS_NET_SUPPORT_PROGRAM_PROCESS_H
#define QARVI_TESTS_NET_SUPPORT_PROGRAM_PROCESS_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace net_fixture {

class ProgramProcess {
 public:
  // `command` is a qarvic engine command ("run", "run-ir" or "interpret"), `source` a program file.
  ProgramProcess(const std::string& command, const std::string& source);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }

  // The next line without its newline; nothing when the output ends or stays silent too long.
  std::optional<std::string> line();
  // The next line read as a port number; nothing when it is not one.
  std::optional<int> port();
  // Lines up to and including the first that starts with `prefix`; false when it never comes.
  bool lines_through(const std::string& prefix);
  // The exit status once the output has ended (every line read), or -1.
  int finish();

  // Every line read so far, each with its newline.
  const std::string& transcript() const { return transcript_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string transcript_;
};

// True when a TCP connection to 127.0.0.1:port is refused.
bool connection_refused(int port);

}  // namespace net_fixture

#endif
