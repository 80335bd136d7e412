// A Qarvi program runs a loopback WebSocket server through the WS built-ins on each engine, while the
// python3 client connects, is authorized, exchanges text and binary messages and closes; after the
// program's WSCLOSE its port refuses connections although the program still runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/support/program_process.h"
#include "support/process_runner.h"

namespace {

using net_fixture::connection_refused;
using net_fixture::ProgramProcess;

fixture::ProcessResult run_client(int port, const std::vector<std::string>& extra) {
  std::vector<std::string> arguments{std::string(QARVI_SOURCE_DIR) + "/tests/net/ws_client.py",
                                     std::to_string(port)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return fixture::run_process("/usr/bin/python3", arguments);
}

// The program's lines from a request to the connected event, the same in both sessions.
#define QSV_TEST_ADMISSION                                                                                 \
  "request /relay websocket 127.0.0.1 [] 0\n"                                                              \
  "QSV6006: Authorization expiry is outside the permitted future lifetime.\n"                              \
  "QSV6006: Authorization expiry is outside the permitted future lifetime.\n"                              \
  "QSV6002: Selected subprotocol was not offered or does not match the configured requirement.\n"          \
  "QSV6005: Connection is unavailable for this operation.\n"                                               \
  "QSV6005: Connection is unavailable for this operation.\n"                                               \
  ".T.\n"                                                                                                  \
  "connected python .T. [] [\"ConnectionId\", \"State\", \"Identity\", \"ExpiresAt\", \"BufferedBytes\", " \
  "\"QueuedSendBytes\"]\n"                                                                                 \
  "open python .T.\n"

// The renewal on the first message, refused for another identity and for WSREJECT of an open connection.
#define QSV_TEST_RENEWAL                                     \
  "renewed .T.\n"                                            \
  "QSV6005: Connection is unavailable for this operation.\n" \
  "QSV6005: Connection is unavailable for this operation.\n" \
  "text message 0 äö 14 .T.\n"

constexpr const char* kFirstSession = QSV_TEST_ADMISSION QSV_TEST_RENEWAL
    "text message 1 äö 14 .T.\n"
    "binary [1, 2, 3] 3 .T.\n"
    "closed 1000 [] .T. python\n"
    "received 3 queued 3 authorized 1\n"
    "server closed .T.\n";

constexpr const char* kSecondSession = QSV_TEST_ADMISSION QSV_TEST_RENEWAL
    "closed 1000 [] .T. python\n"
    "received 1 queued 1 authorized 1\n"
    "server closed .T.\n";
#undef QSV_TEST_ADMISSION
#undef QSV_TEST_RENEWAL

class WsBuiltinsProgramThread : public testing::TestWithParam<const char*> {};

TEST_P(WsBuiltinsProgramThread, APython3ClientTalksToAProgramServerWhoseClosedPortThenRefuses) {
  ProgramProcess program(GetParam(),
                         std::string(QARVI_SOURCE_DIR) + "/tests/net/programs/ws_echo_server.qarvi");
  ASSERT_TRUE(program.started());
  const std::optional<int> first = program.port();
  ASSERT_TRUE(first.has_value()) << program.transcript();

  const fixture::ProcessResult client = run_client(*first, {"2", "binary"});
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out, "MESSAGE 0 äö\nMESSAGE 1 äö\nbinary [3, 2, 1]\nclosed 1000\n");
  ASSERT_TRUE(program.lines_through("server closed")) << program.transcript();
  EXPECT_TRUE(connection_refused(*first));

  const std::optional<int> second = program.port();
  ASSERT_TRUE(second.has_value()) << program.transcript();
  // The peer stays open until its answer arrives, so the program sees the connection open.
  const fixture::ProcessResult again = run_client(*second, {"1"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "MESSAGE 0 äö\nclosed 1000\n");
  EXPECT_EQ(program.finish(), 0) << program.transcript();

  const std::string expected =
      std::to_string(*first) + "\n" + kFirstSession + std::to_string(*second) + "\n" + kSecondSession;
  EXPECT_EQ(program.transcript(), expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, WsBuiltinsProgramThread, testing::Values("run", "run-ir", "interpret"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name == "run"      ? std::string("Vm")
                                  : name == "run-ir" ? std::string("IrExecutor")
                                                     : std::string("Tree");
                         });

}  // namespace
