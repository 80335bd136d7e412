// Test fixtures of the web host: a host over a map of assets and an optional message handler, its poll
// passes run on a thread of their own (nothing else touches the host until it is joined), and raw
// loopback clients whose every read is bounded in time.
#ifndef QARVI_TESTS_WEB_SUPPORT_WEB_HOST_RUNNER_H
#define QARVI_TESTS_WEB_SUPPORT_WEB_HOST_RUNNER_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "web/web_host.h"

namespace web_fixture {

struct Asset {
  std::string bytes;
  const char* content_type = nullptr;
  bool cacheable = false;
  bool missing_data = false;  // found, but with no data and a non-zero size
};

// Answers one page message: the status, and the response text (none when `respond` is false).
struct HandlerReply {
  YLWebStatus status = YL_WEB_OK;
  bool respond = true;
  std::string response;
};
using Handler = std::function<HandlerReply(const std::string& message)>;

class HostRunner {
 public:
  // Creates and starts a host with `config` (browser and URL printing off), tracing into a file.
  HostRunner(YLWebConfig config, std::map<std::string, Asset> assets, Handler handler = nullptr,
             const std::string& name = "Demo");
  ~HostRunner();
  HostRunner(const HostRunner&) = delete;
  HostRunner& operator=(const HostRunner&) = delete;

  static YLWebConfig default_config();

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string prefix() const { return "/" + token_ + "/"; }

  // Waits up to `milliseconds` for the host to stop by itself; true when it did.
  bool wait_stopped(int milliseconds);
  // Ends the poll thread (when still running); afterwards the host may be read.
  void join();
  // After join: the status of the last poll pass, the trace text, the host.
  YLWebStatus last_status() const { return last_status_; }
  std::string trace_text();
  YLWebHost* host() { return host_; }

 private:
  static bool provide(void* user_data, const char* path, YLWebAsset* asset);
  static YLWebStatus handle(void* user_data, const char* message, size_t length, char** response,
                            size_t* response_length, YLWebError* error);

  std::map<std::string, Asset> assets_;
  Handler handler_;
  FILE* trace_ = nullptr;
  YLWebHost* host_ = nullptr;
  uint16_t port_ = 0;
  std::string token_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> stopped_{false};
  YLWebStatus last_status_ = YL_WEB_OK;
  std::thread thread_;
};

// A connected client socket to 127.0.0.1:port, bound first to `source` when given; -1 on failure.
// Reads on it time out after ten seconds, longer than any deadline of the host.
int connect_client(uint16_t port, const char* source = nullptr);
bool send_bytes(int socket, const std::string& bytes);
// Reads until the peer closes (or a read times out, or `limit` bytes): everything received.
std::string read_to_end(int socket, size_t limit = 1 << 20);
// Reads exactly `count` bytes or fewer when the stream ends or a read times out.
std::string read_exactly(int socket, size_t count);
// Reads up to and including the first blank line.
std::string read_head(int socket);
// One whole exchange: connect, send, read to the end, close.
std::string round_trip(uint16_t port, const std::string& request);

// A masked client frame.
std::string client_frame(uint8_t first_byte, const std::string& payload);
// One server frame read from the socket: its first byte and payload; first byte 0 when none came.
struct ServerFrame {
  uint8_t first = 0;
  std::string payload;
};
ServerFrame read_frame(int socket);

// Connects and upgrades to the host's WebSocket; answers the socket (the 101 answer read) or -1.
int open_websocket(const HostRunner& runner, std::string* handshake_answer = nullptr);

}  // namespace web_fixture

#endif
