// Fuzzes the WebSocket client's reading of server frames: a loopback peer thread answers the client's
// upgrade correctly and then sends the input's bytes (after its first byte, which picks the client's
// message limit and whether flow control is on) and ends the stream. Whatever the bytes, the client
// must not crash; it must end the connection with a closed or error event, count exactly the text,
// binary and pong events it queued (less those a full queue dropped), give back every flow-control byte once
// its events are taken, and end closed or faulted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "net/websocket_value.h"
#include "net/ws_client.h"
#include "net/ws_upgrade.h"

namespace {

constexpr int kWaitMs = 2000;

int listener_socket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fuzz_support::check(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      listen(fd, 4) == 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, kWaitMs) > 0;
}

// One connection: the request head, the 101 answer, the input, the end of the stream, then whatever
// the client sends until it closes.
void serve(int listener, std::string frames) {
  if (!readable(listener)) return;
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && readable(fd)) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<size_t>(got));
  }
  const size_t at = head.find("Sec-WebSocket-Key: ");
  char accept_key[QSV_ACCEPT_KEY_LENGTH + 1] = "";
  if (at != std::string::npos) qsv_accept_key(head.data() + at + 19, 24, accept_key);
  const std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept_key + "\r\n\r\n" +
                             frames;
  send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  while (readable(fd) && recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd);
}

struct Peer {
  uint16_t port = 0;
  int listener = listener_socket(&port);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::EnteredContext entered;
  static Peer peer;
  if (size == 0) return 0;
  const uint8_t shape = data[0];
  std::thread server(serve, peer.listener, std::string(reinterpret_cast<const char*>(data + 1), size - 1));

  const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port) + "/";
  QarviWebSocketSpec settings;
  qarvi_websocket_spec_init(&settings);
  settings.id = "fuzz";
  settings.url = url.c_str();
  settings.max_message_bytes = 1 + (shape & 0x7F) * 4;
  settings.queue_limit = 64;
  settings.connect_timeout_ms = kWaitMs;
  settings.io_timeout_ms = kWaitMs;
  QarviWebSocketError error;
  qarvi_websocket_error_init(&error);
  YLValue ws = qarvi_websocket_create(entered.context, &settings, &error);
  fuzz_support::check(qarvi_websocket_value_is(&ws));
  if ((shape & 0x80) != 0)
    fuzz_support::check(qarvi_websocket_set_flow_control(&ws, 4u << 20, 1u << 20, false, &error));
  QarviWebSocketClient* client = qws_from_value(&ws);

  YLValue result = yl_value_null();
  const bool connected = qarvi_websocket_invoke(entered.context, &ws, "Connect", nullptr, 0, &result, &error);
  yl_value_release(&result);
  if (connected) {
    // The stream ends after the input, so the worker ends within its waits.
    for (int i = 0; i < 200; ++i) {
      QwsLock guard(client);
      if (client->state == QWS_STATE_CLOSED || client->state == QWS_STATE_FAULTED) break;
      yl_platform_condition_wait_ms(client->condition, client->lock, 20);
    }
  }
  const YLValue no_wait = yl_value_integer(0);
  uint64_t messages = 0;
  bool ended = false;
  for (;;) {
    YLValue event = yl_value_null();
    fuzz_support::check(qarvi_websocket_invoke(entered.context, &ws, "Receive", &no_wait, 1, &event, &error));
    if (event.kind == YL_VALUE_NULL) break;
    const YLValue key = yl_value_string("type");
    const YLValue* type = yl_map_get(&event, &key);
    YLValue owned_key = key;
    yl_value_release(&owned_key);
    fuzz_support::check(type != nullptr);
    const std::string name(yl_value_string_data(type), yl_value_string_length(type));
    if (name == "text" || name == "binary" || name == "pong") messages += 1;
    if (name == "closed" || name == "error") ended = true;
    yl_value_release(&event);
  }
  {
    QwsLock guard(client);
    fuzz_support::check(client->received_messages >= messages &&
                        client->received_messages <= messages + client->dropped_events);
    fuzz_support::check(client->receive_queued_bytes == 0);
  }
  fuzz_support::check(ended);
  fuzz_support::check(qarvi_websocket_invoke(entered.context, &ws, "Close", nullptr, 0, &result, &error));
  yl_value_release(&result);
  {
    QwsLock guard(client);
    fuzz_support::check(client->state == QWS_STATE_CLOSED || client->state == QWS_STATE_FAULTED);
  }
  yl_value_release(&ws);
  qarvi_websocket_error_free(&error);
  server.join();
  return 0;
}
