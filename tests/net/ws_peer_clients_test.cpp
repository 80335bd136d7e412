// WebSocket clients of other makers against a Qarvi program's loopback WebSocket server: python3's
// `websockets` package, node with the `ws` package (installed from tests/net/node/package-lock.json
// into this build tree) and headless Chromium loading a page that opens the WebSocket. Each is first
// refused for offering no subprotocol, then authorized under the one it offers, exchanges text, binary
// and 64 KiB messages, and is closed by the program with 4000. A machine without one of the clients
// (the python3 package, node and npm, chromium) skips that client's test.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/support/program_process.h"
#include "support/node_packages.h"
#include "support/process_runner.h"

namespace {

using net_fixture::ProgramProcess;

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
  const std::optional<std::string> node = fixture::on_path("node");
  const std::optional<std::string> npm = fixture::on_path("npm");
  if (!node || !npm)
    GTEST_SKIP() << "node and npm are not both on PATH: the node `ws` client test needs them";
  std::string failure;
  const std::string modules =
      fixture::node_modules(*npm, kSourceDir + "/tests/net/node",
                            std::string(QARVI_BINARY_DIR) + "/tests/net/node-client", failure);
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
  const std::optional<std::string> chromium = fixture::on_path("chromium");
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
