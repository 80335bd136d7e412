/*
 * Runs a web host inside the test process and gives tests raw socket clients to talk to it. The
 * constructor creates and starts the host, then a thread polls it until quit_ is set or a pass
 * returns something other than YL_WEB_OK. The host calls back into provide and handle with the
 * runner as user data, so assets and answers come from its members. Only the two flags are atomic,
 * so the thread must be joined before the trace or the host is used.
 */
#include "web/support/web_host_runner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace web_fixture {

namespace {

constexpr int kReadTimeoutMs = 10000;

}  // namespace

YLWebConfig HostRunner::default_config() {
  YLWebConfig config;
  yl_web_config_init(&config);
  config.open_browser = 0;
  config.print_url = 0;
  return config;
}

HostRunner::HostRunner(YLWebConfig config, std::map<std::string, Asset> assets, Handler handler,
                       const std::string& name)
    : assets_(std::move(assets)), handler_(std::move(handler)) {
  trace_ = std::tmpfile();
  config.trace = 1;
  config.trace_stream = trace_;
  YLWebError error;
  yl_web_error_init(&error);
  // Both callbacks get this runner's address, so the object must stay in place while the host
  // lives. An empty handler function is passed on as a null callback.
  host_ = yl_web_host_create(&config, name.c_str(), "index.html", &HostRunner::provide,
                             handler_ ? &HostRunner::handle : nullptr, this, &error);
  if (host_ == nullptr || yl_web_host_start(host_, &error) != YL_WEB_OK) {
    ADD_FAILURE() << "web host did not start: " << (error.message != nullptr ? error.message : "");
    yl_web_error_free(&error);
    // No thread runs after a failed start, so the flag is set here and wait_stopped returns at
    // once.
    stopped_ = true;
    return;
  }
  yl_web_error_free(&error);
  // Port and token are copied before the thread starts, so their accessors need not touch the host
  // while it is polled.
  port_ = yl_web_host_port(host_);
  token_ = yl_web_host_token(host_);
  thread_ = std::thread([this] {
    YLWebError pass_error;
    yl_web_error_init(&pass_error);
    while (!quit_.load()) {
      const YLWebStatus status = yl_web_host_poll(host_, 10, &pass_error);
      if (status != YL_WEB_OK) {
        // A plain field, written before the atomic stopped_ is set: whoever has seen stopped_ true
        // or joined the thread reads the final value.
        last_status_ = status;
        break;
      }
    }
    yl_web_error_free(&pass_error);
    stopped_ = true;
  });
}

HostRunner::~HostRunner() {
  // The thread uses the host and the host was given the trace stream, so they are ended in that
  // order.
  join();
  yl_web_host_destroy(host_);
  if (trace_ != nullptr) std::fclose(trace_);
}

bool HostRunner::wait_stopped(int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!stopped_.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return stopped_.load();
}

void HostRunner::join() {
  quit_ = true;
  // After a first join or a failed start the thread is not joinable, so a further call does
  // nothing here.
  if (thread_.joinable()) thread_.join();
}

std::string HostRunner::trace_text() {
  if (trace_ == nullptr) return "";
  std::fflush(trace_);
  std::rewind(trace_);
  std::string text;
  char buffer[4096];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, trace_)) > 0) text.append(buffer, count);
  // Going back to the end lets later trace output follow the existing text instead of depending on
  // where reading stopped.
  std::fseek(trace_, 0, SEEK_END);
  return text;
}

bool HostRunner::provide(void* user_data, const char* path, YLWebAsset* asset) {
  auto* runner = static_cast<HostRunner*>(user_data);
  const auto found = runner->assets_.find(path);
  if (found == runner->assets_.end()) return false;
  const Asset& entry = found->second;
  // The pointer refers into assets_, which is not changed after construction, so it holds as long
  // as the runner.
  asset->data = entry.missing_data ? nullptr : entry.bytes.data();
  asset->size = entry.missing_data ? 1 : entry.bytes.size();
  asset->content_type = entry.content_type;
  asset->cacheable = entry.cacheable ? 1 : 0;
  return true;
}

YLWebStatus HostRunner::handle(void* user_data, const char* message, size_t length, char** response,
                               size_t* response_length, YLWebError* error) {
  auto* runner = static_cast<HostRunner*>(user_data);
  const HandlerReply reply = runner->handler_(std::string(message, length));
  if (reply.status != YL_WEB_OK) {
    yl_web_internal_error_set(error, reply.status, "YLW8009", "bridge routine failed");
    return reply.status;
  }
  if (reply.respond) {
    *response = static_cast<char*>(std::malloc(reply.response.size() + 1));
    // The copy includes the terminating zero, but the reported length leaves it out.
    std::memcpy(*response, reply.response.c_str(), reply.response.size() + 1);
    *response_length = reply.response.size();
  }
  return YL_WEB_OK;
}

int connect_client(uint16_t port, const char* source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{kReadTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (source != nullptr) {
    sockaddr_in local{};
    // The source port stays 0, so the system picks one and only the address is fixed.
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_bytes(int socket, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error here instead of a SIGPIPE that would end the test process.
    const ssize_t count = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

std::string read_to_end(int socket, size_t limit) {
  std::string text;
  char buffer[65536];
  while (text.size() < limit) {
    const ssize_t count = recv(socket, buffer, std::min(sizeof buffer, limit - text.size()), 0);
    if (count <= 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  return text;
}

std::string read_exactly(int socket, size_t count) {
  std::string text;
  char buffer[65536];
  while (text.size() < count) {
    const ssize_t got = recv(socket, buffer, std::min(sizeof buffer, count - text.size()), 0);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

std::string read_head(int socket) {
  std::string text;
  char c;
  // Reading single bytes leaves whatever follows the blank line, such as a first WebSocket frame,
  // in the socket for the next read. The head is cut off at 8192 bytes.
  while (text.size() < 8192 && text.find("\r\n\r\n") == std::string::npos && recv(socket, &c, 1, 0) == 1) {
    text.push_back(c);
  }
  return text;
}

std::string round_trip(uint16_t port, const std::string& request) {
  const int fd = connect_client(port);
  if (fd < 0) return "(no connection)";
  send_bytes(fd, request);
  // The answer ends when the peer closes; if the connection stays open, this waits for the receive
  // timeout and returns what has come.
  std::string answer = read_to_end(fd);
  close(fd);
  return answer;
}

std::string client_frame(uint8_t first_byte, const std::string& payload) {
  // The first byte goes out as given, so the caller chooses the final bit and opcode: 0x81 is a
  // complete text frame.
  std::string bytes(1, static_cast<char>(first_byte));
  const size_t length = payload.size();
  if (length <= 125) {
    bytes += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    // 126 announces a 16-bit length, high byte first: 300 bytes give 0xFE, 0x01, 0x2C. The branch
    // below uses 127 and eight bytes.
    bytes += static_cast<char>(0x80 | 126);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length);
  } else {
    bytes += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) bytes += static_cast<char>(static_cast<uint64_t>(length) >> (8 * i));
  }
  const char key[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
  bytes.append(key, 4);
  // The four key bytes repeat over the payload: 'H' (0x48) in first place becomes 0x48 ^ 0x37 =
  // 0x7F.
  for (size_t i = 0; i < length; ++i) bytes += static_cast<char>(payload[i] ^ key[i % 4]);
  return bytes;
}

ServerFrame read_frame(int socket) {
  ServerFrame frame;
  const std::string head = read_exactly(socket, 2);
  if (head.size() < 2) return frame;
  uint64_t length = static_cast<uint8_t>(head[1]) & 0x7F;
  if (length >= 126) {
    const std::string extended = read_exactly(socket, length == 126 ? 2 : 8);
    length = 0;
    // The bytes come high first: 0x01, 0x2C gives 1, then 1 * 256 + 44 = 300. The cast keeps bytes
    // above 0x7F from being sign-extended.
    for (char c : extended) length = length << 8 | static_cast<uint8_t>(c);
  }
  frame.payload = read_exactly(socket, length);
  if (frame.payload.size() != length) return frame;
  // Set last, so a frame cut short keeps first at 0 even though its payload may hold the part that
  // came.
  frame.first = static_cast<uint8_t>(head[0]);
  return frame;
}

int open_websocket(const HostRunner& runner, std::string* handshake_answer) {
  const int fd = connect_client(runner.port());
  if (fd < 0) return -1;
  const std::string port = std::to_string(runner.port());
  send_bytes(fd, "GET " + runner.prefix() + "__qarvi/ws HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                     "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:" +
                     port + "\r\n\r\n");
  const std::string head = read_head(fd);
  // Stored before the status is checked, so the caller can look at a refusal even when the result
  // is -1.
  if (handshake_answer != nullptr) *handshake_answer = head;
  if (head.rfind("HTTP/1.1 101 ", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace web_fixture
