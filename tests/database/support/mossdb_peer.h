// The MossDB test peer (tests/database/mossdb_peer.py) as a fixture: started on 127.0.0.1 on a port it
// chooses, waited on until it prints that port, stopped by its process id; its event log read back.
#ifndef QARVI_TESTS_DATABASE_SUPPORT_MOSSDB_PEER_H
#define QARVI_TESTS_DATABASE_SUPPORT_MOSSDB_PEER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

class MossPeer {
 public:
  // Serves the databases under `directory` with the key file `key_path`; `arguments` go after them
  // (--fault N=KIND, --handshake-fault N=KIND). Fails the test when no port is reported in ten seconds.
  MossPeer(const std::string& directory, const std::string& key_path,
           const std::vector<std::string>& arguments = {});
  ~MossPeer();
  MossPeer(const MossPeer&) = delete;
  MossPeer& operator=(const MossPeer&) = delete;

  uint16_t port() const { return port_; }
  // The log lines so far, "<connection> <event>" each.
  std::vector<std::string> events() const;
  // Waits, at most `milliseconds`, until the log holds `line`; true when it does.
  bool wait_for(const std::string& line, int milliseconds = 10000) const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_path_;
};

}  // namespace fixture

#endif
