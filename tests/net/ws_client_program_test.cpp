// A Qarvi program uses a WEBSOCKET client made by WSCLIENT against a python3 websockets echo server, on
// each engine: the program's output is tests/net/programs/ws_client_echo.out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "net/support/server_process.h"
#include "support/process_runner.h"

namespace {

// Runs one Qarvi program through the qarvic binary under each engine name and compares its exit
// status, output and error text with what is expected. The server must start first, because its
// port goes into the URL that ProgramFile writes into the program. The same reader loads the
// template and the expected output, in binary mode so that the comparison is byte for byte.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program with the server's URL in place of every "@URL@", in a file of its own.
class ProgramFile {
 public:
  explicit ProgramFile(const std::string& url) {
    char name[] = "/tmp/qarvi-ws-program-XXXXXX";
    // On failure dir_ stays empty, which tells the destructor that there is no directory to
    // remove.
    if (mkdtemp(name) == nullptr) return;
    dir_ = name;
    std::string source =
        read_file(std::string(QARVI_SOURCE_DIR) + "/tests/net/programs/ws_client_echo.qarvi");
    // The 5 is the length of "@URL@"; the search resumes at the inserted URL, which does not hold
    // the mark.
    for (size_t at = source.find("@URL@"); at != std::string::npos; at = source.find("@URL@", at))
      source.replace(at, 5, url);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // qarvic opens it.
    std::ofstream(path()) << source;
  }
  ~ProgramFile() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A copy would remove the directory while the other object still names it.
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;

  std::string path() const { return dir_ + "/ws_client_echo.qarvi"; }

 private:
  std::string dir_;
};

class WsClientProgramThread : public testing::TestWithParam<const char*> {};

TEST_P(WsClientProgramThread, TalksToAnEchoServer) {
  net_fixture::ServerProcess server{"ws_client/echo_server.py", {}, "/usr/bin/python3"};
  ASSERT_NE(server.port(), 0);
  const ProgramFile program("ws://127.0.0.1:" + std::to_string(server.port()) + "/program");
  const fixture::ProcessResult result =
      fixture::run_process(std::string(QARVI_BINARY_DIR) + "/qarvic", {GetParam(), program.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, read_file(std::string(QARVI_SOURCE_DIR) + "/tests/net/programs/ws_client_echo.out"));
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Engines, WsClientProgramThread, testing::Values("run", "run-ir", "interpret"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // A std::string makes == compare characters; two const char* would
                           // compare addresses.
                           const std::string name = info.param;
                           return name == "run"      ? std::string("Vm")
                                  : name == "run-ir" ? std::string("IrExecutor")
                                                     : std::string("Tree");
                         });

}  // namespace
