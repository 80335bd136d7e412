// The web host's record and what its connection handlers share: slots, clock, trace lines, bounded
// sends and the closing rule that starts the reconnect grace.
#ifndef QARVI_WEB_WEB_HOST_INTERNAL_H
#define QARVI_WEB_WEB_HOST_INTERNAL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/web_host.h"

// One connection slot: an HTTP connection until it is answered, or a WebSocket for its lifetime.
struct YLWebClient {
  int socket;
  bool websocket;
  char* buffer;  // owned (malloc), NUL-terminated after the buffered bytes
  size_t length;
  size_t capacity;
  // When an HTTP connection that has not completed its request is closed (monotonic ms); 0 for none.
  uint64_t deadline_ms;
};

struct YLWebHost {
  YLWebConfig config;
  char* application_name;  // owned
  char* entry_asset;       // owned
  YLWebAssetProvider asset_provider;
  YLWebMessageHandler message_handler;
  void* user_data;
  int listener;
  uint16_t port;
  char token[YL_WEB_TOKEN_LENGTH + 1];
  char url[256];
  bool running;
  bool stop_requested;
  bool browser_opened;
  bool page_talked;
  pid_t launcher;
  uint64_t reconnect_deadline_ms;
  uint64_t last_activity_ms;
  YLWebClient clients[YL_WEB_MAX_CLIENTS];
};

namespace qarvi::web {

// How long an HTTP connection may take to deliver its whole request: a local process that connects and
// then says nothing (or trickles bytes) cannot hold a slot, and with 16 of them lock the page out.
inline constexpr uint64_t kHttpSlotDeadlineMs = 5000;
// How long one whole answer (an HTTP answer or one frame) may take to send: the host's sockets do not
// block, so a client that never reads a large asset cannot stall the single-threaded host beyond it.
inline constexpr uint64_t kSendTimeoutMs = 2000;

inline constexpr uint64_t kReconnectGraceMs = 2000;

// Milliseconds of the monotonic clock.
uint64_t now_ms();

// Whether the two texts are equal ignoring ASCII letter case.
bool iequal(std::string_view a, std::string_view b);

// One trace line (text, newline, flush) on the trace stream when tracing is on; no prefix.
void trace(const YLWebHost* host, const char* format, ...) __attribute__((format(printf, 2, 3)));

// When an answer that starts now must have been sent (kSendTimeoutMs from now).
uint64_t send_deadline();

// Sends every byte on a non-blocking socket, waiting for room as needed until the deadline (monotonic
// ms); false when a send fails or sends nothing, or when the time runs out. A length of 0 is true at
// once. The pieces of one answer share one deadline.
bool send_all(int socket, const void* bytes, size_t length, uint64_t deadline_ms);

// Closes the slot and frees its buffer. A WebSocket slot traces its disconnection and, for a page that
// has talked with exit-on-disconnect on, starts the reconnect grace when it was the last one.
void close_slot(YLWebHost* host, YLWebClient* client);

size_t websocket_count(const YLWebHost* host);

// Handle the bytes buffered in the slot (web_request.cpp and web_socket.cpp).
void handle_http(YLWebHost* host, YLWebClient* client);
void handle_websocket(YLWebHost* host, YLWebClient* client);

}  // namespace qarvi::web

#endif
