// The VarnoDB test peer fixture: a python3 child whose standard output reports its port.
#include "database/support/varno_peer.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "database/support/peer_process.h"

namespace fixture {
namespace {

const std::string kPeerScript = std::string(QARVI_SOURCE_DIR) + "/tests/database/varno_peer.py";

}  // namespace

VarnoPeer::VarnoPeer(const std::string& directory, const std::vector<std::string>& arguments)
    : log_path_(directory + "/peer.log") {
  std::vector<std::string> command = {"python3", kPeerScript, "serve",  "--data",
                                      directory, "--log",     log_path_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  pid_ = start_peer_process(command, 10000, &port_);
  EXPECT_GT(pid_, 0) << "cannot start the VarnoDB peer";
  // Without a child the missing port is no second failure worth reporting.
  if (pid_ <= 0) return;
  EXPECT_NE(port_, 0) << "the VarnoDB peer reported no port";
}

VarnoPeer::~VarnoPeer() {
  stop_peer_process(pid_);
}

// A log line is "<connection> <calls> <payload>": "2 1 {...}" becomes connection 2, one receive
// call and the text "{...}". A missing log gives an empty list.
std::vector<PeerRequest> VarnoPeer::requests() const {
  std::vector<PeerRequest> requests;
  std::ifstream log(log_path_);
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    PeerRequest request;
    std::string calls;
    fields >> request.connection >> calls;
    // "!" in place of the call count marks a line that carries no payload.
    if (calls == "!") continue;
    request.receive_calls = std::atoi(calls.c_str());
    // Cuts after the second space instead of using >>, which would stop at the first space inside
    // the payload. With no second space the payload is empty.
    const size_t start = line.find(' ', line.find(' ') + 1);
    request.payload = start == std::string::npos ? "" : line.substr(start + 1);
    requests.push_back(request);
  }
  return requests;
}

// Reads and parses the log again on each call, so the result covers the requests logged up to now.
std::vector<std::string> VarnoPeer::payloads() const {
  std::vector<std::string> texts;
  for (const PeerRequest& request : requests()) texts.push_back(request.payload);
  return texts;
}

void make_test_certificates(const std::string& directory) {
  // ASSERT returns from this helper alone, not from its caller; when called in SetUp, the fatal
  // failure makes the framework skip the test body.
  ASSERT_EQ(run_peer_command({"python3", kPeerScript, "certs", directory}), 0)
      << "openssl could not make the test certificates";
}

}  // namespace fixture
