// The loopback WebSocket server over real loopback connections, its reactor thread running the passes.
#include "net/ws_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/support/ws_test_peer.h"
#include "support/process_runner.h"

namespace {

using wstest::Bytes;
using wstest::client_frame;
using wstest::Event;
using wstest::Peer;
using wstest::Server;
using wstest::text_bytes;

// The charge with default settings and no traffic: 1640 for the server and 1648 for each of 32
// connection slots.
constexpr uint64_t kDefaultCharge = 1640 + 32 * 1648;

QarviWsSettings defaults() {
  QarviWsSettings settings;
  qsv_settings_defaults(&settings);
  return settings;
}

// Every charge the server took for connections, events and queues has been given back.
void expect_only_fixed_charges(Server& server) {
  // The reactor thread changes these counters while the test runs. One lock around both reads
  // gives values from the same moment.
  server.lock();
  const QarviWsServer* s = server.get();
  // The slots are charged whether used or not, so the sum follows max_connections and not the
  // number of open connections. The 64-bit factor keeps the product from being computed in 32
  // bits.
  EXPECT_EQ(s->buffered_bytes, 1640 + uint64_t{1648} * s->settings.max_connections);
  EXPECT_EQ(s->queued_event_bytes, 0u);
  server.unlock();
}

// The server closed the connection with the code and reason: close frame, end of stream, events.
void expect_server_close(Server& server, Peer& peer, uint64_t id, uint16_t code, const std::string& reason,
                         bool clean = false) {
  // The steps follow what the peer can observe: first the close frame, then the end of the stream,
  // and then the queued events. 0x88 is a close frame with the final bit set.
  const auto frame = peer.read_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->first, 0x88);
  EXPECT_EQ(frame->close_code(), code);
  EXPECT_EQ(frame->close_reason(), reason);
  // A close counts as clean when the peer answers it. Sending the same payload back, masked as a
  // client must, completes the handshake; without it the server ends the stream by itself and
  // reports clean as false.
  if (clean) peer.send(client_frame(0x88, frame->payload));
  EXPECT_TRUE(peer.closed_by_server());
  // Codes 1000 and 1001 are ordinary endings and give no error event. Any other code gives one
  // before the closed event, and it must be taken first or the next expect would meet the wrong
  // kind.
  if (code != 1000 && code != 1001) {
    const Event error = server.expect(QSV_EVENT_ERROR);
    EXPECT_EQ(error.id, id);
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.reason, reason);
  }
  const Event closed = server.expect(QSV_EVENT_CLOSED);
  EXPECT_EQ(closed.id, id);
  EXPECT_EQ(closed.code, code);
  EXPECT_EQ(closed.reason, reason);
  EXPECT_EQ(closed.clean, clean);
}

TEST(WsServerThread, StartsWithTheFixedChargesOnAChosenPort) {
  Server server(defaults());
  EXPECT_NE(server.port(), 0u);
  EXPECT_EQ(server.counter(&QarviWsServer::buffered_bytes), kDefaultCharge);
  // The sum is written out as a number too, so that a change of either charge is noticed: 32 x
  // 1648 = 52736, plus 1640 is 54376.
  EXPECT_EQ(kDefaultCharge, 54376u);
  EXPECT_EQ(server.counter(&QarviWsServer::peak_buffered_bytes), kDefaultCharge);
  server.lock();
  EXPECT_EQ(qsv_connections_in_use(server.get()), 0u);
  server.unlock();
}

TEST(WsServerThread, ChildProcessesInheritNoServerDescriptor) {
  Server server(defaults());
  // Server and test share one process, so the test can look at the server's descriptors directly.
  // The listener and an accepted socket are checked apart, because the flag is not inherited from
  // one by the other.
  EXPECT_NE(fcntl(server.get()->listener, F_GETFD) & FD_CLOEXEC, 0);
  Peer peer(server.port());
  const uint64_t id = server.open(peer);
  EXPECT_NE(fcntl(server.snapshot(id).socket, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(WsServerThread, RawFramesThatBreakTheRulesCloseWithTheirCodes) {
  QarviWsSettings settings = defaults();
  // A small limit keeps the oversized cases short: 1001 bytes is the first length above it.
  settings.max_message_bytes = 1000;
  // Each row breaks one rule. In the first byte, 0x80 is the final bit, 0x40 a reserved bit and
  // the low four bits the opcode. The 16-bit length row announces 100 bytes, which fit the short
  // form, and the shortest form is required. Close codes are two bytes, high byte first: 0x03ED is
  // 1005 and 0x0BB7 is 2999, neither allowed on the wire, while 0x03E8 is 1000, so that row fails
  // by its reason alone.
  const struct {
    const char* name;
    Bytes bytes;
    uint16_t code;
    const char* reason;
  } cases[] = {
      {"unmasked frame", client_frame(0x81, text_bytes("hi"), false), 1002, "invalid frame"},
      {"reserved bit", client_frame(0xC1, text_bytes("hi")), 1002, "invalid frame"},
      {"unknown opcode 3", client_frame(0x83, {}), 1002, "invalid frame"},
      {"unknown opcode 11", client_frame(0x8B, {}), 1002, "invalid frame"},
      {"fragmented ping", client_frame(0x09, {}), 1002, "invalid frame"},
      {"ping of 126 bytes", client_frame(0x89, Bytes(126, 1)), 1002, "invalid frame"},
      {"16-bit length of 100", {0x82, 0xFE, 0x00, 100, 1, 2, 3, 4}, 1002, "invalid frame"},
      {"1-byte close", client_frame(0x88, {0x03}), 1002, "invalid frame"},
      {"close code 1005", client_frame(0x88, {0x03, 0xED}), 1002, "invalid frame"},
      {"close code 2999", client_frame(0x88, {0x0B, 0xB7}), 1002, "invalid frame"},
      {"close reason not UTF-8", client_frame(0x88, {0x03, 0xE8, 0xFF}), 1007, "invalid UTF-8"},
      {"bad UTF-8", client_frame(0x81, {0xC3, 0x28}), 1007, "invalid UTF-8"},
      {"bad UTF-8 in fragments",
       [] {
         // E2 82 begins a three-byte character and is no error at the end of a fragment. The 0x28
         // in the next frame cannot continue it, so the check must carry its state over the frame
         // boundary.
         Bytes b = client_frame(0x01, {0xE2, 0x82});
         const Bytes tail = client_frame(0x80, {0x28});
         b.insert(b.end(), tail.begin(), tail.end());
         return b;
       }(),
       1007, "invalid UTF-8"},
      {"one byte over the limit", client_frame(0x81, Bytes(1001, 'a')), 1009, "message too large"},
      {"one byte over the limit in fragments",
       [] {
         // Neither fragment is too large alone; 600 + 401 = 1001 is one byte over. The limit
         // applies to the assembled message.
         Bytes b = client_frame(0x01, Bytes(600, 'a'));
         const Bytes tail = client_frame(0x80, Bytes(401, 'b'));
         b.insert(b.end(), tail.begin(), tail.end());
         return b;
       }(),
       1009, "message too large"},
      {"continuation without message", client_frame(0x80, {}), 1002, "invalid frame"},
  };
  Server server(settings);
  // The server is shared and the connections are not: a broken peer must leave it able to serve
  // the next one, and the counters after the loop cover the whole table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(server.port());
    const uint64_t id = server.open(peer);
    peer.send(c.bytes);
    expect_server_close(server, peer, id, c.code, c.reason);
  }
  // A message counts as received when it is complete and valid, which none of these became.
  EXPECT_EQ(server.counter(&QarviWsServer::received_messages), 0u);
  expect_only_fixed_charges(server);
}

TEST(WsServerThread, APeerCloseIsEchoedAndEndsClean) {
  Server server(defaults());
  {
    Peer peer(server.port());
    const uint64_t id = server.open(peer);
    // A close frame without a code is allowed. The answer then carries 1000 and the connection
    // ends as a normal one.
    peer.send(client_frame(0x88, {}));
    const auto echo = peer.read_frame();
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->close_code(), 1000);
    EXPECT_TRUE(peer.closed_by_server());
    const Event closed = server.expect(QSV_EVENT_CLOSED);  // no error event for 1000
    EXPECT_EQ(closed.id, id);
    EXPECT_EQ(closed.code, 1000);
    EXPECT_TRUE(closed.clean);
  }
  {
    Peer peer(server.port());
    const uint64_t id = server.open(peer);
    // 0x0F 0xA0 is 4000, a code from the range left to applications. The echo repeats the code and
    // the reason.
    peer.send(client_frame(0x88, {0x0F, 0xA0, 'b', 'y', 'e'}));
    const auto echo = peer.read_frame();
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->close_code(), 4000);
    EXPECT_EQ(echo->close_reason(), "bye");
    EXPECT_TRUE(peer.closed_by_server());
    // The error event depends on the code and not on how the connection ended: 4000 gives one
    // although the close was clean.
    EXPECT_EQ(server.expect(QSV_EVENT_ERROR).code, 4000);
    const Event closed = server.expect(QSV_EVENT_CLOSED);
    EXPECT_EQ(closed.id, id);
    EXPECT_EQ(closed.reason, "bye");
    EXPECT_TRUE(closed.clean);
  }
  expect_only_fixed_charges(server);
}

TEST(WsServerThread, ExchangesMessagesInBothDirections) {
  Server server(defaults());
  Peer peer(server.port());
  const uint64_t id = server.open(peer);
  peer.send(client_frame(0x81, text_bytes("hello")));
  Event text = server.expect(QSV_EVENT_TEXT);
  EXPECT_EQ(text.payload, text_bytes("hello"));
  EXPECT_EQ(text.identity, "user");
  // A fragmented text whose split falls inside a character, with a ping between the fragments.
  Bytes parts = client_frame(0x01, {'a', 0xE2, 0x82});
  // The pieces are a ping inside the open message, a fragment with AC that completes the character
  // E2 82 AC, the final fragment with z, and an empty binary message. They go out in one write, so
  // the server must split them itself.
  for (const Bytes& more : {client_frame(0x89, text_bytes("p1")), client_frame(0x00, {0xAC}),
                            client_frame(0x80, text_bytes("z")), client_frame(0x82, {})}) {
    parts.insert(parts.end(), more.begin(), more.end());
  }
  peer.send(parts);
  // The ping is answered while the text is still incomplete. 0x8A is a pong with the final bit,
  // and it must return the ping's payload unchanged.
  const auto pong = peer.read_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->payload, text_bytes("p1"));
  text = server.expect(QSV_EVENT_TEXT);
  EXPECT_EQ(text.payload, (Bytes{'a', 0xE2, 0x82, 0xAC, 'z'}));
  EXPECT_TRUE(server.expect(QSV_EVENT_BINARY).payload.empty());
  // Three messages were completed: hello, the fragmented text and the empty binary. Their payloads
  // are 5 + 5 + 0 = 10 bytes; the ping adds nothing to either counter.
  EXPECT_EQ(server.counter(&QarviWsServer::received_messages), 3u);
  EXPECT_EQ(server.counter(&QarviWsServer::received_bytes), 10u);
  // The lengths sit on both sides of each change of header form. Up to 125 the length fits the
  // second byte, from 126 two more bytes follow, and from 65536 eight. The last one is also the
  // default message limit.
  const struct {
    size_t length;
    size_t form;
  } sizes[] = {{125, 0}, {126, 2}, {65535, 2}, {65536, 8}};
  for (const auto& size : sizes) {
    const Bytes message(size.length, 7);
    ASSERT_EQ(server.send_binary(id, message), QSV_DONE);
    const auto frame = peer.read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->first, 0x82);
    EXPECT_EQ(frame->length_form, size.form) << size.length;
    EXPECT_EQ(frame->payload, message);
  }
  EXPECT_EQ(server.send_binary(id, Bytes(65537, 0)), QSV_BUDGET_FULL) << "above MaxMessageBytes";
  // The refused message is not counted as queued, so the four sizes above remain.
  EXPECT_EQ(server.counter(&QarviWsServer::queued_messages), 4u);
  // The program may close with its own code. The peer echoes it here, so the close is clean, yet
  // 4001 still brings an error event.
  ASSERT_EQ(server.close_connection(id, 4001, "done"), QSV_DONE);
  expect_server_close(server, peer, id, 4001, "done", true);
  expect_only_fixed_charges(server);
}

TEST(WsServerThread, ASlowReaderNeverLosesAMessage) {
  QarviWsSettings settings = defaults();
  settings.max_events = 4096;
  settings.max_message_bytes = 1000;
  // One queued message charges 32 + 4 + 1000 = 1036 bytes, so no more than 63 fit in this budget
  // at a time. Whatever else is accepted must already have moved on to the socket.
  settings.max_connection_bytes = 65536;
  Server server(settings);
  Peer peer(server.port(), nullptr, true);
  const uint64_t id = server.open(peer);
  // Queue until the budget refuses; the peer reads nothing meanwhile.
  int queued = 0;
  const uint64_t deadline = qsv_monotonic_ms() + wstest::kWaitMs;
  int refusals = 0;
  // Refusals are counted in total, not in a row. The limits on messages and time end the loop if
  // the budget never fills, and the check after it then fails instead of the test hanging.
  while (refusals < 40 && queued < 100000 && qsv_monotonic_ms() < deadline) {
    // Each message starts with its number and is filled with dots to 1000 bytes, so the reader can
    // tell a lost or swapped message from a right one.
    std::string message = std::to_string(queued);
    message.resize(1000, '.');
    if (server.send_text(id, message) == QSV_DONE) {
      ++queued;
    } else {
      ++refusals;  // the reactor may still move some to the socket: try a few times
      yl_platform_sleep_ms(2);
    }
  }
  ASSERT_EQ(refusals, 40) << "the budget never filled";
  ASSERT_GT(queued, 10);
  EXPECT_GT(server.counter(&QarviWsServer::pressure_count), 0u);
  // Exactly the accepted messages must arrive, in the order of their sending. A refused one took
  // no number, because queued rises on success alone.
  for (int i = 0; i < queued; ++i) {
    const auto frame = peer.read_frame();
    ASSERT_TRUE(frame.has_value()) << "message " << i << " of " << queued;
    const std::string text(frame->payload.begin(), frame->payload.end());
    ASSERT_EQ(text.substr(0, text.find('.')), std::to_string(i));
  }
  // Reading freed the budget, so the connection takes messages again: a refusal is temporary and
  // does not close it.
  EXPECT_EQ(server.send_text(id, "after"), QSV_DONE);
  const auto after = peer.read_frame();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->payload, text_bytes("after"));
}

TEST(WsServerThread, AFullEventQueueHoldsThePeersMessagesInOrder) {
  QarviWsSettings settings = defaults();
  // Four places against forty messages make the queue fill with the first tenth of the burst.
  settings.max_events = 4;
  Server server(settings);
  Peer peer(server.port());
  server.open(peer);
  Bytes burst;
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) {
    const Bytes frame = client_frame(0x81, text_bytes("m" + std::to_string(i)));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  peer.send(burst);
  // A raised pressure count shows that the server met the full queue. Reading the events earlier
  // could make room before that happened.
  ASSERT_TRUE(server.passes_until([](QarviWsServer* s) { return s->pressure_count > 0; }));
  EXPECT_EQ(server.counter(&QarviWsServer::pending_events), 4u);
  // Taking an event makes room for a held message, so the remaining 36 follow by and by, with no
  // gap and in order.
  for (int i = 0; i < kMessages; ++i) {
    const Event event = server.expect(QSV_EVENT_TEXT);
    ASSERT_EQ(std::string(event.payload.begin(), event.payload.end()), "m" + std::to_string(i));
  }
}

TEST(WsServerThread, AuthorizationIsRenewedRevokedAndExpires) {
  Server server(defaults());
  Peer first(server.port());
  const uint64_t id = server.open(first, "alice");
  // A renewal must name the identity and the subprotocol the connection was opened with. The
  // refused calls leave it open, as the successful renewal below shows.
  EXPECT_EQ(server.authorize(id, "bob", 60000), QSV_UNAVAILABLE) << "another identity";
  EXPECT_EQ(server.authorize(id, "alice", 60000, "chat"), QSV_UNAVAILABLE) << "another subprotocol";
  EXPECT_EQ(server.authorize(id, "alice", 0), QSV_EXPIRY_OUTSIDE);
  // 86400000 ms is one day, so this is a millisecond more than a day.
  EXPECT_EQ(server.authorize(id, "alice", 86400001), QSV_EXPIRY_OUTSIDE);
  const uint64_t before = server.snapshot(id).expires_at;
  ASSERT_EQ(server.authorize(id, "alice", 120000), QSV_DONE);
  EXPECT_GT(server.snapshot(id).expires_at, before);
  server.lock();
  // The call works on the server directly, so the test holds the lock against the reactor thread.
  // It returns the number of connections it matched: one for alice, none for an unknown name.
  EXPECT_EQ(qsv_revoke(server.get(), "alice"), 1u);
  EXPECT_EQ(qsv_revoke(server.get(), "nobody"), 0u);
  server.unlock();
  expect_server_close(server, first, id, 1008, "authorization revoked");

  Peer second(server.port());
  const uint64_t renewed = server.open(second, "carol");
  // A renewal sets a new expiry and does not merely extend the old one, so it can also shorten it.
  // After 150 ms the server closes with 1008 by itself.
  ASSERT_EQ(server.authorize(renewed, "carol", 150), QSV_DONE) << "a shorter renewal";
  expect_server_close(server, second, renewed, 1008, "authorization expired");
  // The id of an ended connection stays usable as an argument; the call reports that it is
  // unavailable.
  EXPECT_EQ(server.send_text(renewed, "late"), QSV_UNAVAILABLE);
  expect_only_fixed_charges(server);
}

TEST(WsServerThread, SubprotocolsAreSelectedOnlyWhenOffered) {
  Server server(defaults());
  Peer peer(server.port());
  peer.send(wstest::upgrade_request("/relay", "Sec-WebSocket-Protocol: chat, json\r\n"));
  const Event request = server.expect(QSV_EVENT_REQUEST);
  EXPECT_NE(std::string(request.payload.begin(), request.payload.end()).find("Sec-WebSocket-Protocol"),
            std::string::npos);
  // The client did not offer xml. The refusal changes nothing: the connection still waits for its
  // authorization, and the next call with json succeeds.
  EXPECT_EQ(server.authorize(request.id, "u", 60000, "xml"), QSV_SUBPROTOCOL);
  EXPECT_EQ(server.snapshot(request.id).state, QSV_STATE_AUTHORIZATION_PENDING);
  ASSERT_EQ(server.authorize(request.id, "u", 60000, "json"), QSV_DONE);
  EXPECT_NE(peer.read_head().find("Sec-WebSocket-Protocol: json\r\n"), std::string::npos);
  EXPECT_EQ(server.expect(QSV_EVENT_CONNECTED).subprotocol, "json");
}

TEST(WsServerThread, BadUpgradeRequestsAreAnswered400) {
  Server server(defaults());
  // The cases are a wrong path, a header that announces a body, and a masked frame sent before the
  // server has agreed to the upgrade. No request event comes from any of them; the first event is
  // the error.
  const std::string cases[] = {
      wstest::upgrade_request("/other"),
      wstest::upgrade_request("/relay", "Content-Length: 0\r\n"),
      wstest::upgrade_request("/relay") + "\x81\x80\x01\x02\x03\x04",
  };
  for (const std::string& request : cases) {
    Peer peer(server.port());
    peer.send(request);
    // Reading to the end also proves that the server ends the connection after its reply.
    const std::string reply = peer.read_to_end();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Rejected\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"ok\":false,\"error\":\"INVALID_HANDSHAKE\"}")) << reply;
    const Event error = server.expect(QSV_EVENT_ERROR);
    EXPECT_EQ(error.code, 400);
    EXPECT_EQ(error.reason, "INVALID_HANDSHAKE");
    EXPECT_EQ(server.expect(QSV_EVENT_CLOSED).code, 400);
  }
  EXPECT_EQ(server.counter(&QarviWsServer::rejected_connections), 3u);
  expect_only_fixed_charges(server);
}

TEST(WsServerThread, ConnectionsNeverAuthorizedAreAnswered408) {
  QarviWsSettings settings = defaults();
  // A short limit lets the real time-out pass within the test. The request event is taken but
  // never answered.
  settings.handshake_timeout_ms = 100;
  Server server(settings);
  Peer peer(server.port());
  peer.send(wstest::upgrade_request());
  const uint64_t id = server.expect(QSV_EVENT_REQUEST).id;
  // No 101 is queued here, so the peer can be given a proper HTTP reply, and it gets a 408 before
  // the end of the stream.
  const std::string reply = peer.read_to_end();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Rejected\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("{\"ok\":false,\"error\":\"HANDSHAKE_TIMEOUT\"}")) << reply;
  const Event error = server.expect(QSV_EVENT_ERROR);
  EXPECT_EQ(error.id, id);
  EXPECT_EQ(error.code, 408);
  EXPECT_EQ(server.expect(QSV_EVENT_CLOSED).reason, "HANDSHAKE_TIMEOUT");
}

TEST(WsServerThread, OnlyLoopbackPeersAtExactly127001AreAccepted) {
  Server server(defaults());
  Peer stranger(server.port(), "127.0.0.2");
  ASSERT_TRUE(stranger.connected());
  EXPECT_TRUE(stranger.closed_by_server());
  // A peer turned away for its address does not enter the count of accepted connections, so the
  // next one is the first.
  EXPECT_EQ(server.counter(&QarviWsServer::accepted_connections), 0u);
  Peer local(server.port());
  server.open(local);
  EXPECT_EQ(server.counter(&QarviWsServer::accepted_connections), 1u);
}

TEST(WsServerThread, PingsAnsweredWithAnotherPayloadTimeOut) {
  QarviWsSettings settings = defaults();
  settings.ping_interval_ms = 200;  // above the time-out: a later ping would replace the outstanding one
  settings.ping_timeout_ms = 100;
  Server server(settings);
  Peer peer(server.port());
  const uint64_t id = server.open(peer);
  const auto ping = peer.read_frame();
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->first, 0x89);
  EXPECT_EQ(ping->payload.size(), 8u);
  // The answer is a valid pong of the same eight bytes' length, so the content alone decides. An
  // answer that does not match leaves the ping outstanding, and the time-out still fires.
  peer.send(client_frame(0x8A, text_bytes("other!!!")));
  expect_server_close(server, peer, id, 1001, "pong timeout");
}

TEST(WsServerThread, IdlePeersAreClosed) {
  QarviWsSettings settings = defaults();
  settings.idle_timeout_ms = 100;
  Server server(settings);
  Peer peer(server.port());
  const uint64_t id = server.open(peer);
  // The peer echoes the close, so the ending is clean, and 1001 brings no error event.
  expect_server_close(server, peer, id, 1001, "idle timeout", true);
}

TEST(WsServerThread, PeersBeyondMaxConnectionsWaitInTheBacklog) {
  QarviWsSettings settings = defaults();
  settings.max_connections = 1;
  Server server(settings);
  Peer first(server.port());
  const uint64_t first_id = server.open(first);
  Peer second(server.port());
  // The system completes the connection in the listener's backlog, so the second peer is connected
  // and can send although the server has not accepted it.
  ASSERT_TRUE(second.connected());
  second.send(wstest::upgrade_request());
  EXPECT_FALSE(server.next(100).has_value()) << "no slot: the second peer is not accepted yet";
  EXPECT_EQ(server.counter(&QarviWsServer::accepted_connections), 1u);
  // Ending the first connection frees its slot. The waiting peer is then accepted, and the request
  // it sent earlier is read without being sent again.
  first.send(client_frame(0x88, {}));
  EXPECT_EQ(server.expect(QSV_EVENT_CLOSED).id, first_id);
  const Event request = server.expect(QSV_EVENT_REQUEST);
  // The slot is used again but the id is not, so an old id cannot reach the new connection.
  EXPECT_GT(request.id, first_id);
}

TEST(WsServerThread, AClosedServerRefusesConnectionsOnItsPort) {
  auto server = std::make_unique<Server>(defaults());
  const uint32_t port = server->port();
  Peer before(port);
  EXPECT_TRUE(before.connected());
  // Closing is called on the live object, because the checks below concern the close and not the
  // destruction. It must also end a connection that has sent no upgrade request yet.
  server->close();
  EXPECT_TRUE(before.closed_by_server());
  Peer after(port);
  EXPECT_FALSE(after.connected());
}

TEST(WsServerThread, APython3ClientExchangesMessages) {
  Server server(defaults());
  const std::string script = std::string(QARVI_SOURCE_DIR) + "/tests/net/ws_client.py";
  fixture::ProcessResult result;
  // Running the client blocks until it exits, and the client waits for the server's events to be
  // handled. It therefore runs in its own thread while this one plays the program.
  std::thread client([&] {
    result = fixture::run_process("/usr/bin/python3", {script, std::to_string(server.port()), "3"});
  });
  // The program side: authorize the request, echo every text in upper case, until the closed event.
  bool closed = false;
  // A regular run needs about six events: request, connected, three texts and closed. The bound of
  // 20 and the break on a missing event keep a stuck client from holding the loop.
  for (int i = 0; i < 20 && !closed; ++i) {
    const auto event = server.next();
    if (!event) break;
    if (event->kind == QSV_EVENT_REQUEST) {
      EXPECT_EQ(server.authorize(event->id, "python"), QSV_DONE);
    } else if (event->kind == QSV_EVENT_TEXT) {
      std::string text(event->payload.begin(), event->payload.end());
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which the bytes of ä and ö would be where char is signed. These bytes stay as they are, so
      // the expected output has MESSAGE in capitals but äö unchanged.
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(server.send_text(event->id, text), QSV_DONE);
    } else if (event->kind == QSV_EVENT_CLOSED) {
      EXPECT_EQ(event->code, 1000);
      EXPECT_TRUE(event->clean);
      closed = true;
    }
  }
  // The thread writes result, so it must be joined before the status and output are read.
  client.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "MESSAGE 0 äö\nMESSAGE 1 äö\nMESSAGE 2 äö\nclosed 1000\n");
}

}  // namespace
