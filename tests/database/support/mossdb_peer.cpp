// The MossDB test peer fixture: a python3 child whose standard output reports its port.
#include "database/support/mossdb_peer.h"

#include <poll.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "database/support/peer_process.h"

namespace fixture {

// A constructor cannot use ASSERT, so a failed start is recorded and the object still exists, with
// pid_ at -1, which the destructor's stop call ignores.
MossPeer::MossPeer(const std::string& directory, const std::string& key_path,
                   const std::vector<std::string>& arguments)
    : log_path_(directory + "/peer.log") {
  const std::string script = std::string(QARVI_SOURCE_DIR) + "/tests/database/mossdb_peer.py";
  std::vector<std::string> command = {"python3", script,    "--data", directory,
                                      "--log",   log_path_, "--key",  key_path};
  command.insert(command.end(), arguments.begin(), arguments.end());
  pid_ = start_peer_process(command, 10000, &port_);
  EXPECT_GT(pid_, 0) << "cannot start the MossDB peer";
  EXPECT_NE(port_, 0) << "the MossDB peer reported no port";
}

MossPeer::~MossPeer() {
  stop_peer_process(pid_);
}

// Reads the log afresh from its start on each call; a log that does not exist yet gives an empty
// list.
std::vector<std::string> MossPeer::events() const {
  std::vector<std::string> lines;
  std::ifstream log(log_path_);
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, not parts of them. With 50 ms the log is read at 0, 20 and 40; with 0 it
// is still read once. The time spent reading is not counted.
bool MossPeer::wait_for(const std::string& line, int milliseconds) const {
  for (int waited = 0; waited <= milliseconds; waited += 20) {
    const std::vector<std::string> lines = events();
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    // With no descriptors to watch, poll is a plain 20 ms pause.
    poll(nullptr, 0, 20);
  }
  return false;
}

}  // namespace fixture
