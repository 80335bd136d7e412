// WebSocket clients of other makers against a Qarvi program's loopback WebSocket server: python3's
// `websockets` package, node with the `ws` package (installed from tests/net/node/package-lock.json
// into this build tree) and headless Chromium loading a page that opens the WebSocket. Each is first
// refused for offering no subprotocol, then authorized under the one it offers, exchanges text, binary
// and 64 KiB messages, and is closed by the program with 4000. A machine without one of the clients
// (the python3 package, node and npm, chromium) skips that client's test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/support/program_process.h"
#include "support/process_runner.h"

namespace {

using net_fixture::ProgramProcess;
namespace fs = std::filesystem;

const std::string kSourceDir = QARVI_SOURCE_DIR;

// The program's lines for one client that offers `identity` as its subprotocol.
std::string server_transcript(int port, const std::string& identity) {
  return std::to_string(port) +
         "\n"
         "request without subprotocol .T.\n"
         "error 401 UNAUTHORIZED\n"
         "closed 401 [UNAUTHORIZED] .F. []\n"
         "request " +
         identity + " .T.\nconnected " + identity + " " + identity +
         "\n"
         "text hello äö 10 .T.\n"
         "binary [1, 2, 3, 255] 4 .T.\n"
         "text of 65536 bytes .T.\n"
         "bye .T.\n"
         "error 4000 bye\n"
         "closed 4000 [bye] .T. [" +
         identity +
         "]\n"
         "received 4 queued 3 authorized 1 rejected 1\n"
         "server closed .T.\n";
}

// The lines both clients print for the three answers.
constexpr const char* kAnswers =
    "text HELLO äö\n"
    "binary [255, 3, 2, 1]\n"
    "text 65536 bytes, all A: true\n";

std::optional<std::string> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream entries(path != nullptr ? path : "");
  for (std::string entry; std::getline(entries, entry, ':');) {
    if (entry.empty()) continue;
    const fs::path candidate = fs::path(entry) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// node_modules of the committed lockfile in this build tree, made once with `npm ci` (tests of one
// build may start at once: a file lock lets one install while the others wait). The stamp, a copy of
// the lockfile written only after a complete install, says whether it is current. Empty on failure,
// with the reason in `failure`.
std::string node_modules(const std::string& npm, std::string& failure) {
  const fs::path source = fs::path(kSourceDir) / "tests/net/node";
  const fs::path dir = fs::path(QARVI_BINARY_DIR) / "tests/net/node-client";
  fs::create_directories(dir);
  const int lock = open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    failure = "cannot lock " + dir.string();
    if (lock >= 0) close(lock);
    return {};
  }
  const std::string lockfile = read_file(source / "package-lock.json");
  const fs::path stamp = dir / "installed-lock.json";
  if (read_file(stamp) != lockfile || !fs::exists(dir / "node_modules/ws/package.json")) {
    fs::remove(stamp);
    for (const char* name : {"package.json", "package-lock.json"})
      fs::copy_file(source / name, dir / name, fs::copy_options::overwrite_existing);
    const fixture::ProcessResult install =
        fixture::run_process(npm,
                             {"ci", "--no-audit", "--no-fund", "--ignore-scripts", "--cache",
                              (dir / "npm-cache").string(), "--fetch-timeout=30000", "--fetch-retries=1"},
                             {}, dir.string());
    if (install.status == 0) {
      std::ofstream(stamp, std::ios::binary) << lockfile;
    } else {
      failure = "npm ci failed in " + dir.string() + ":\n" + install.out + install.err;
    }
  }
  close(lock);
  return failure.empty() ? (dir / "node_modules").string() : std::string();
}

// Serves one client with the peer-server program on the VM and checks both sides' transcripts.
void serve_one_client(const std::string& identity, const std::string& expected_client_out,
                      const std::function<fixture::ProcessResult(int port)>& run_client) {
  ProgramProcess program("run", kSourceDir + "/tests/net/programs/ws_peer_server.qarvi");
  ASSERT_TRUE(program.started());
  const std::optional<int> port = program.port();
  ASSERT_TRUE(port.has_value()) << program.transcript();
  const fixture::ProcessResult client = run_client(*port);
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out, expected_client_out) << client.err;
  EXPECT_EQ(program.finish(), 0) << program.transcript();
  EXPECT_EQ(program.transcript(), server_transcript(*port, identity));
}

TEST(WsPeerClientsThread, Python3WebsocketsClientIsRefusedThenAuthorizedExchangesMessagesAndIsClosed) {
  if (fixture::run_process("/usr/bin/python3", {"-c", "import websockets"}).status != 0)
    GTEST_SKIP() << "python3 websockets is not installed: the python3 client test needs it";

  serve_one_client(
      "relay.python", std::string("refused 401\nopen relay.python\n") + kAnswers + "closed 4000 bye\n",
      [&](int port) {
        return fixture::run_process("/usr/bin/python3",
                                    {kSourceDir + "/tests/net/ws_websockets_peer.py", std::to_string(port)});
      });
}

TEST(WsPeerClientsThread, NodeWsClientIsRefusedThenAuthorizedExchangesMessagesAnswersPingsAndIsClosed) {
  const std::optional<std::string> node = on_path("node");
  const std::optional<std::string> npm = on_path("npm");
  if (!node || !npm)
    GTEST_SKIP() << "node and npm are not both on PATH: the node `ws` client test needs them";
  std::string failure;
  const std::string modules = node_modules(*npm, failure);
  ASSERT_FALSE(modules.empty()) << failure;

  serve_one_client("relay.node",
                   std::string("refused 401 {\"ok\":false,\"error\":\"UNAUTHORIZED\"}\nopen relay.node\n") +
                       kAnswers + "ping of 8 bytes\nclosed 4000 bye\n",
                   [&](int port) {
                     return fixture::run_process(
                         *node, {kSourceDir + "/tests/net/node/ws_peer.js", std::to_string(port)},
                         {"NODE_PATH=" + modules});
                   });
}

TEST(WsPeerClientsThread, HeadlessChromiumPageIsRefusedThenAuthorizedExchangesMessagesAndIsClosed) {
  const std::optional<std::string> chromium = on_path("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not on PATH: the browser client test needs it";

  serve_one_client("relay.chromium",
                   std::string("refused: error true, close 1006\nopen relay.chromium\n") + kAnswers +
                       "closed 4000 bye clean true\n",
                   [&](int port) {
                     return fixture::run_process(
                         "/usr/bin/python3",
                         {kSourceDir + "/tests/net/browser/run_page.py", std::to_string(port), *chromium});
                   });
}

}  // namespace
