// The loopback WebSocket server's passes run by the test at chosen clocks, and the server value.
#include <gtest/gtest.h>

#include <string>

#include "net/support/ws_test_peer.h"
#include "net/ws_server.h"
#include "runtime/native_resource.h"
#include "support/entered_runtime.h"

namespace {

using wstest::Bytes;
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
  // The false keeps the passes in the test's hands: nothing moves on the server between two calls
  // unless the test runs a pass.
  Server server(defaults(), false);
  Peer peer(server.port());
  peer.send(wstest::upgrade_request());
  const Event request = server.expect(QSV_EVENT_REQUEST);
  ASSERT_EQ(server.authorize(request.id, "user"), QSV_DONE);
  const QarviWsConnection connection = server.snapshot(request.id);
  // No pass has run since the authorization, so the reply can only be queued. This is the window
  // the test needs; with a pass in between, the 101 could already be on its way.
  ASSERT_EQ(connection.state, QSV_STATE_UPGRADING);
  ASSERT_NE(connection.send_head, nullptr) << "the 101 is queued, not sent";
  // The time is computed from the connection's own accept time, so the limit is reached exactly,
  // without waiting and without depending on the machine's speed.
  server.pass(connection.accepted_at + server.get()->settings.handshake_timeout_ms,
              yl_platform_wall_time_ms());
  EXPECT_EQ(server.snapshot(request.id).state, QSV_STATE_CLOSED);
  EXPECT_EQ(peer.read_to_end(), "") << "neither the 101 nor a 408 reaches the peer";
  const Event error = server.expect(QSV_EVENT_ERROR);
  EXPECT_EQ(error.code, 408);
  EXPECT_EQ(error.reason, "HANDSHAKE_TIMEOUT");
  EXPECT_EQ(server.expect(QSV_EVENT_CLOSED).code, 408);
  // No HTTP refusal went out, so the connection does not count as rejected, although its events
  // carry 408. It does not count as authorized either: a successful authorize call is not enough
  // while the 101 is unsent.
  EXPECT_EQ(server.counter(&QarviWsServer::rejected_connections), 0u);
  EXPECT_EQ(server.counter(&QarviWsServer::authorized_connections), 0u);
}

// The charges of events and buffers, exactly, with the passes stopped between the checks.
TEST(WsServerPass, EventsAndBuffersChargeWhatTheyHold) {
  Server server(defaults(), false);
  // The charge of a server without traffic: 1640 for the server and 1648 for each of the 32
  // connection slots, 54376 bytes together. The checks below add what is held at that moment to
  // this sum.
  const uint64_t fixed = 1640 + 32 * 1648;
  Peer peer(server.port());
  const std::string request = wstest::upgrade_request();
  peer.send(request);
  // Passes stop as soon as the event is pending. The charge must be read before the event is
  // taken, because taking it gives the bytes back.
  ASSERT_TRUE(server.passes_until([](QarviWsServer* s) { return s->pending_events == 1; }));
  EXPECT_EQ(server.counter(&QarviWsServer::buffered_bytes), fixed + 456 + request.size())
      << "the request event holds a copy of the head, which the connection no longer holds";
  const uint64_t id = server.expect(QSV_EVENT_REQUEST).id;
  ASSERT_EQ(server.authorize(id, "user"), QSV_DONE);
  ASSERT_TRUE(server.passes_until([](QarviWsServer* s) { return s->authorized_connections == 1; }));
  ASSERT_FALSE(peer.read_head().empty());
  server.expect(QSV_EVENT_CONNECTED);
  // Both events are taken and the 101 has been sent, so the server is back at the fixed sum.
  EXPECT_EQ(server.counter(&QarviWsServer::buffered_bytes), fixed);

  peer.send(wstest::client_frame(0x81, wstest::text_bytes("hello")));
  ASSERT_TRUE(server.passes_until([](QarviWsServer* s) { return s->pending_events == 1; }));
  EXPECT_EQ(server.counter(&QarviWsServer::buffered_bytes), fixed + 456 + 5);
  // The same 461 bytes are counted twice, in the total and in the share of the event queue: 456
  // for the event and 5 for the text.
  EXPECT_EQ(server.counter(&QarviWsServer::queued_event_bytes), 456u + 5);
  server.expect(QSV_EVENT_TEXT);

  // A fragmented message: the event takes the assembly buffer over, capacity and all.
  Bytes fragments = wstest::client_frame(0x02, Bytes(10, 1));
  const Bytes last = wstest::client_frame(0x80, Bytes(3, 2));
  fragments.insert(fragments.end(), last.begin(), last.end());
  peer.send(fragments);
  ASSERT_TRUE(server.passes_until([](QarviWsServer* s) { return s->pending_events == 1; }));
  // The 10 and 3 payload bytes now belong to the event. If the buffer were still charged to the
  // connection, the 13 bytes would be counted twice.
  EXPECT_EQ(server.snapshot(id).buffered_bytes, 0u);
  EXPECT_EQ(server.counter(&QarviWsServer::buffered_bytes), fixed + 456 + 13);
  EXPECT_EQ(server.expect(QSV_EVENT_BINARY).payload.size(), 13u);
  EXPECT_EQ(server.counter(&QarviWsServer::buffered_bytes), fixed);
  // The peak keeps the highest level reached, here at least that of the request event, while the
  // current charge has already fallen back.
  EXPECT_GE(server.counter(&QarviWsServer::peak_buffered_bytes), fixed + 456 + request.size());

  // A queued send entry: 32 + the frame's bytes, to the connection and the server.
  ASSERT_EQ(server.send_text(id, "abc"), QSV_DONE);
  // A server frame is not masked, so three payload bytes need a header of two. The connection is
  // charged 32 + 5 = 37 bytes, while queued_send_bytes counts the 5 frame bytes alone.
  EXPECT_EQ(server.snapshot(id).buffered_bytes, 32u + 2 + 3);
  EXPECT_EQ(server.snapshot(id).queued_send_bytes, 2u + 3);
  EXPECT_EQ(server.counter(&QarviWsServer::buffered_bytes), fixed + 32 + 5);
}

TEST(WsServerPass, SettingsDefaultsAndBudgetRules) {
  QarviWsSettings settings = defaults();
  EXPECT_STREQ(settings.path, "/relay");
  EXPECT_TRUE(qsv_settings_consistent(&settings));
  settings.max_message_bytes = 600000;  // 2 x 600000 + 8704 is above the default connection budget
  EXPECT_FALSE(qsv_settings_consistent(&settings));
  settings = defaults();
  // This is the smallest connection budget for the default message limit of 65536: 2 x 65536 +
  // 8704 = 139776. The server budget must then hold one such connection and the fixed charges,
  // 139776 + 54376 = 194152.
  settings.max_connection_bytes = 2 * 65536 + 8704;
  settings.max_buffered_bytes = settings.max_connection_bytes + 1648 * 32 + 1640;
  EXPECT_TRUE(qsv_settings_consistent(&settings));
  // One byte less no longer holds a full connection beside the fixed charges, which shows that the
  // bound is exact.
  --settings.max_buffered_bytes;
  EXPECT_FALSE(qsv_settings_consistent(&settings));
}

// Starting and closing a server value needs a runtime context, which the base fixture provides as
// context_.
class WsServerValueThread : public fixture::EnteredRuntime {};

TEST_F(WsServerValueThread, TheServerValueOwnsTheServerUntilItIsClosed) {
  QarviWsSettings settings = defaults();
  fixture::Held value;
  ASSERT_EQ(qsv_server_start(context_, &settings, value.ptr()), QSV_START_OK);
  EXPECT_STREQ(yl_native_resource_type_name(value.ptr()), "qarvi.websocket.server");
  auto* server = static_cast<QarviWsServer*>(yl_native_resource_payload(value.ptr()));
  ASSERT_NE(server, nullptr);
  const uint32_t port = server->port;
  // The first server got its port at start. Asking for the same one makes the second start fail in
  // the listener and not in the settings.
  settings.port = port;
  fixture::Held second;
  EXPECT_EQ(qsv_server_start(context_, &settings, second.ptr()), QSV_START_LISTENER) << "port in use";
  // A failed start leaves the result null, so there is no half-built server to close.
  EXPECT_EQ(second.get().kind, YL_VALUE_NULL);
  {
    Peer peer(port);
    EXPECT_TRUE(peer.connected());
  }
  // Closing is explicit: value still holds the resource here, yet the listener must already be
  // gone for the next connection to be refused.
  ASSERT_EQ(yl_native_resource_close(context_, value.ptr()), YL_RUNTIME_OK);
  Peer refused(port);
  EXPECT_FALSE(refused.connected());
}

}  // namespace
