// Local servers for the network tests: a python3 script started as a child process that listens on
// 127.0.0.1 on a port of its choosing and prints "READY <port>" when it accepts connections. The
// fixture waits for that line (bounded in time), and stops the child by its process id.
#ifndef QARVI_TESTS_NET_SUPPORT_SERVER_PROCESS_H
#define QARVI_TESTS_NET_SUPPORT_SERVER_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace net_fixture {

class ServerProcess {
 public:
  // Starts `interpreter` with the script and the arguments; port() is 0 when it did not become ready
  // within ten seconds (a test failure is recorded then). A script named without a directory is
  // tests/net/url/<script>, any other path is relative to tests/net/.
  ServerProcess(const std::string& script, const std::vector<std::string>& arguments,
                const std::string& interpreter = "python3");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// A directory of PEM files made with the openssl command for this test process, once: "ca.pem" (a CA),
// "server.pem"/"server.key" (from the CA, names localhost and 127.0.0.1), "wrong.pem"/"wrong.key" (from
// the CA, names other.example only), "self.pem"/"self.key" (self-signed, localhost and 127.0.0.1),
// "client.pem"/"client.key" (from the CA, common name "qarvi-client"). Empty when making them failed.
const std::string& certificate_directory();

}  // namespace net_fixture

#endif
