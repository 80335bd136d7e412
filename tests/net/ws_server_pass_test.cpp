// The loopback WebSocket server's passes run by the test at chosen clocks, and the server value.
#include <gtest/gtest.h>

#include <string>

#include "net/support/ws_test_peer.h"
#include "net/ws_server.h"
#include "runtime/native_resource.h"
#include "support/entered_runtime.h"

namespace {

using wstest::Event;
using wstest::Peer;
using wstest::Server;

QarviWsSettings defaults() {
  QarviWsSettings settings;
  qsv_settings_defaults(&settings);
  return settings;
}

// A connection whose 101 is queued when the handshake time-out fires ends at once: an HTTP reply after
// (part of) the 101 would reach the peer as frame bytes.
TEST(WsServerPass, AnUpgradeStillQueuedAtTheHandshakeTimeOutEndsAtOnce) {
  Server server(defaults(), false);
  Peer peer(server.port());
  peer.send(wstest::upgrade_request());
  const Event request = server.expect(QSV_EVENT_REQUEST);
  ASSERT_EQ(server.authorize(request.id, "user"), QSV_DONE);
  const QarviWsConnection connection = server.snapshot(request.id);
  ASSERT_EQ(connection.state, QSV_STATE_UPGRADING);
  ASSERT_NE(connection.send_head, nullptr) << "the 101 is queued, not sent";
  server.pass(connection.accepted_at + server.get()->settings.handshake_timeout_ms,
              yl_platform_wall_time_ms());
  EXPECT_EQ(server.snapshot(request.id).state, QSV_STATE_CLOSED);
  EXPECT_EQ(peer.read_to_end(), "") << "neither the 101 nor a 408 reaches the peer";
  const Event error = server.expect(QSV_EVENT_ERROR);
  EXPECT_EQ(error.code, 408);
  EXPECT_EQ(error.reason, "HANDSHAKE_TIMEOUT");
  EXPECT_EQ(server.expect(QSV_EVENT_CLOSED).code, 408);
  EXPECT_EQ(server.counter(&QarviWsServer::rejected_connections), 0u);
  EXPECT_EQ(server.counter(&QarviWsServer::authorized_connections), 0u);
}

TEST(WsServerPass, SettingsDefaultsAndBudgetRules) {
  QarviWsSettings settings = defaults();
  EXPECT_STREQ(settings.path, "/relay");
  EXPECT_TRUE(qsv_settings_consistent(&settings));
  settings.max_message_bytes = 600000;  // 2 x 600000 + 8704 is above the default connection budget
  EXPECT_FALSE(qsv_settings_consistent(&settings));
  settings = defaults();
  settings.max_connection_bytes = 2 * 65536 + 8704;
  settings.max_buffered_bytes = settings.max_connection_bytes + 1648 * 32 + 1640;
  EXPECT_TRUE(qsv_settings_consistent(&settings));
  --settings.max_buffered_bytes;
  EXPECT_FALSE(qsv_settings_consistent(&settings));
}

class WsServerValueThread : public fixture::EnteredRuntime {};

TEST_F(WsServerValueThread, TheServerValueOwnsTheServerUntilItIsClosed) {
  QarviWsSettings settings = defaults();
  fixture::Held value;
  ASSERT_EQ(qsv_server_start(context_, &settings, value.ptr()), QSV_START_OK);
  EXPECT_STREQ(yl_native_resource_type_name(value.ptr()), "qarvi.websocket.server");
  auto* server = static_cast<QarviWsServer*>(yl_native_resource_payload(value.ptr()));
  ASSERT_NE(server, nullptr);
  const uint32_t port = server->port;
  settings.port = port;
  fixture::Held second;
  EXPECT_EQ(qsv_server_start(context_, &settings, second.ptr()), QSV_START_LISTENER) << "port in use";
  EXPECT_EQ(second.get().kind, YL_VALUE_NULL);
  {
    Peer peer(port);
    EXPECT_TRUE(peer.connected());
  }
  ASSERT_EQ(yl_native_resource_close(context_, value.ptr()), YL_RUNTIME_OK);
  Peer refused(port);
  EXPECT_FALSE(refused.connected());
}

}  // namespace
