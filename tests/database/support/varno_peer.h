// The VarnoDB test peer (tests/database/varno_peer.py) as a fixture: started on 127.0.0.1 on a port it
// chooses, waited on until it prints that port, stopped by its process id; its payload log read back.
#ifndef QARVI_TESTS_DATABASE_SUPPORT_VARNO_PEER_H
#define QARVI_TESTS_DATABASE_SUPPORT_VARNO_PEER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// One payload the peer received: its connection (counted from 1), how many receive calls its frame
// took, and its text.
struct PeerRequest {
  int connection = 0;
  int receive_calls = 0;
  std::string payload;
};

class VarnoPeer {
 public:
  // `arguments` go after "serve --data DIR --log FILE" (--user, --cert, --fault N=KIND, ...). Fails the
  // test when the peer does not report its port within ten seconds.
  VarnoPeer(const std::string& directory, const std::vector<std::string>& arguments = {});
  ~VarnoPeer();
  VarnoPeer(const VarnoPeer&) = delete;
  VarnoPeer& operator=(const VarnoPeer&) = delete;

  uint16_t port() const { return port_; }
  // Every payload logged so far (the connection-failure lines left out).
  std::vector<PeerRequest> requests() const;
  // The payload texts alone, in order.
  std::vector<std::string> payloads() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_path_;
};

// Writes the test certificates into `directory` (ca, server, wrong, self, client; .pem and .key).
void make_test_certificates(const std::string& directory);

}  // namespace fixture

#endif
