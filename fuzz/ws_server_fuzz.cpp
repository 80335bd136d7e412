// Fuzzes the loopback WebSocket server's readers of peer bytes: the input is checked as an upgrade
// request, then fed, in chunks whose size the first byte picks, to the frame handling of an OPEN
// connection (events taken and sends flushed as a program and a reactor would). Whatever the bytes,
// nothing may crash, every accepted request must have produced a whole accept key, and once the
// connection is ended and its events taken every charge must have been given back exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "net/ws_server.h"
#include "net/ws_server_internal.h"
#include "net/ws_upgrade.h"

namespace {

QarviWsServer* make_server() {
  QarviWsSettings settings;
  qsv_settings_defaults(&settings);
  settings.max_connections = 1;
  settings.max_events = 8;
  settings.max_message_bytes = 256;
  settings.max_connection_bytes = 16384;
  settings.max_buffered_bytes = 16384 + QSV_SLOT_CHARGE + QSV_SERVER_CHARGE;
  QarviWsServer* server = qsv_server_create(&settings);
  fuzz_support::check(server != nullptr);
  return server;
}

void check_upgrade(const uint8_t* data, size_t size) {
  QsvUpgrade upgrade;
  if (!qsv_check_upgrade(data, size, "/relay", "", "", &upgrade)) return;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  fuzz_support::check(head.starts_with("GET /relay HTTP/1.1\r\n") && head.ends_with("\r\n\r\n"));
  fuzz_support::check(std::strlen(upgrade.accept_key) == QSV_ACCEPT_KEY_LENGTH);
  fuzz_support::check(std::strlen(upgrade.offered) <= QSV_OFFERED_PROTOCOLS_MAX);
  YLValue headers = qsv_headers_map(data, size);
  fuzz_support::check(headers.kind == YL_VALUE_MAP);
  yl_value_release(&headers);
}

void drain_events(QarviWsServer* server) {
  while (server->event_head != nullptr) qsv_event_take(server);
}

void feed_frames(QarviWsServer* server, const uint8_t* data, size_t size) {
  QarviWsConnection* connection = &server->connections[0];
  *connection = QarviWsConnection{};
  connection->socket = -1;
  connection->state = QSV_STATE_OPEN;
  connection->id = 1;
  connection->connected_queued = 1;
  connection->expires_at = UINT64_MAX;
  connection->auth_deadline = UINT64_MAX;
  const size_t chunk = size > 0 ? 1 + data[0] % 97 : 1;
  const uint64_t limit = server->settings.max_message_bytes + 14;
  size_t offset = 0;
  for (size_t round = 0; round < size + 64; ++round) {
    const bool open = connection->state == QSV_STATE_OPEN || connection->state == QSV_STATE_CLOSING;
    if (!open) break;
    const size_t n = std::min(chunk, size - offset);
    if (n != 0 && qsv_buffer_append(server, connection, &connection->receive, data + offset, n, limit))
      offset += n;
    qsv_receive_frames(server, connection, 1000, 1000);
    if (server->event_head != nullptr && round % 3 != 0) qsv_event_take(server);
    qsv_send_queue_clear(server, connection);
    if (offset == size && server->event_head == nullptr && round > size) break;
  }
  qsv_dead(server, connection, 1001, "fuzz", false);
  *connection = QarviWsConnection{};
  drain_events(server);
  fuzz_support::check(server->buffered_bytes == QSV_SERVER_CHARGE + QSV_SLOT_CHARGE);
  fuzz_support::check(server->queued_event_bytes == 0 && server->pending_events == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::EnteredContext entered;
  static QarviWsServer* server = make_server();
  check_upgrade(data, size);
  feed_frames(server, data, size);
  return 0;
}
