// The loopback web host: creation, start and stop, the launch URL and browser, the poll pass with its
// connection slots and lifetime rules, and the signal-aware run loop.
#include "web/web_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/platform.h"
#include "runtime/socket.h"
#include "web/web_host_internal.h"

namespace {

using namespace qarvi::web;

constexpr int kListenBacklog = 16;
constexpr size_t kTokenBytes = YL_WEB_TOKEN_LENGTH / 2;
// Starting size from which a slot's buffer doubles. It is smaller than kReadReserve, so an empty
// slot's first buffer is 4096 doubled once, 8192 bytes.
constexpr size_t kFirstBufferSize = 4096;
// 4096 bytes of input plus one for the NUL that read_slot writes behind the data. Growing by less
// would let that NUL land outside the buffer.
constexpr size_t kReadReserve = 4097;
constexpr uint32_t kDefaultPollMs = 50;
constexpr uint64_t kDefaultRequestBytes = 65536;
constexpr uint64_t kDefaultMessageBytes = 1048576;
constexpr uint64_t kMinRequestBytes = 1024;
constexpr uint64_t kMaxRequestBytes = 16777216;
constexpr uint64_t kMaxMessageBytes = 67108864;
// Added to max_message_bytes for the buffer limit of a WebSocket slot, so that a payload of
// exactly the permitted size still fits together with its frame header, which takes at most 14
// bytes.
constexpr uint64_t kWebSocketFrameSlack = 32;
constexpr char kBusyAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Set by web_signal_handler on SIGINT or SIGTERM, cleared when yl_web_host_run begins; every host of
// the process sees it.
volatile sig_atomic_t web_signal_stop = 0;

// Only stores to a volatile sig_atomic_t, which is allowed in a signal handler. The closing of
// sockets and freeing of memory is left to the poll pass, which sees the flag through stop_wanted.
void web_signal_handler(int) {
  web_signal_stop = 1;
}

// SIGINT and SIGTERM set web_signal_stop while the guard lives; their previous actions come back after.
class StopSignals {
 public:
  StopSignals() {
    struct sigaction action {};
    action.sa_handler = web_signal_handler;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, an interrupted system call that could resume returns EINTR instead, and
    // control comes back to code that can look at the flag.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &previous_interrupt_);
    sigaction(SIGTERM, &action, &previous_terminate_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &previous_interrupt_, nullptr);
    sigaction(SIGTERM, &previous_terminate_, nullptr);
  }
  // A copy would restore the saved actions a second time, possibly over handlers installed in the
  // meantime.
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
};

// Frees a message a record of the right size still holds, then clears it.
void clear_error(YLWebError* error) {
  if (error == nullptr) return;
  // The size is the only sign that the record was initialised. In a record fresh from the stack
  // the message pointer may be garbage, and freeing it would corrupt the heap.
  if (error->struct_size == sizeof(YLWebError)) std::free(error->message);
  yl_web_error_init(error);
}

// Must run before any other call that can change the last socket error, so the failure paths
// format their message first and close the socket afterwards. The returned text may lie in
// `buffer`, which has to outlive its use.
const char* socket_error_text(char* buffer, size_t size) {
  return yl_socket_error_text(yl_socket_last_error(), buffer, size);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length is checked first, so the loop stays within the string and the later copy of 64 digits
// plus NUL is exact. Both letter cases pass, and the token is kept as given.
bool token_override_valid(const char* token) {
  if (std::strlen(token) != YL_WEB_TOKEN_LENGTH) return false;
  for (size_t i = 0; i < YL_WEB_TOKEN_LENGTH; ++i) {
    if (!is_hex_digit(token[i])) return false;
  }
  return true;
}

// Passes the message through "%s", so a percent sign in it is never taken as a format, and hands
// the status back so that a caller can report and return in one statement.
YLWebStatus fail(YLWebError* error, YLWebStatus status, const char* code, const char* message) {
  yl_web_internal_error_set(error, status, code, "%s", message);
  return status;
}

// The configuration as the host keeps it: a copy of the caller's record or the defaults.
YLWebStatus settle_config(const YLWebConfig* given, YLWebConfig* config, YLWebError* error) {
  // A larger struct_size is accepted and only the part known here is copied. A smaller one is
  // refused, since the copy would read past the caller's record. The size and version are then
  // rewritten to describe the copy.
  if (given == nullptr) {
    yl_web_config_init(config);
  } else if (given->struct_size < sizeof(YLWebConfig) || !yl_web_abi_is_compatible(given->abi_version)) {
    return fail(error, YL_WEB_ABI_MISMATCH, "YLW8002", "incompatible web configuration");
  } else {
    std::memcpy(config, given, sizeof *config);
    config->struct_size = sizeof(YLWebConfig);
    config->abi_version = YL_WEB_ABI_VERSION;
  }
  return YL_WEB_OK;
}

// Works on the host's own copy and replaces zeros with defaults before it tests the ranges. A
// max_request_bytes of 0 thus becomes 65536 and passes, while 512 fails against the minimum of
// 1024.
YLWebStatus check_config(YLWebConfig* config, YLWebError* error) {
  if (config->bind_host == nullptr) config->bind_host = "127.0.0.1";
  // The text is compared as it stands, with no name lookup, and never reaches bind_listener, which
  // uses the loopback constant whichever of the two spellings was given.
  if (std::strcmp(config->bind_host, "127.0.0.1") != 0 && std::strcmp(config->bind_host, "localhost") != 0) {
    return fail(error, YL_WEB_SECURITY_ERROR, "YLW8005",
                "web host may bind only to loopback address 127.0.0.1");
  }
  if (config->poll_interval_ms == 0) config->poll_interval_ms = kDefaultPollMs;
  if (config->max_request_bytes == 0) config->max_request_bytes = kDefaultRequestBytes;
  if (config->max_message_bytes == 0) config->max_message_bytes = kDefaultMessageBytes;
  if (config->max_request_bytes < kMinRequestBytes || config->max_request_bytes > kMaxRequestBytes ||
      config->max_message_bytes > kMaxMessageBytes) {
    return fail(error, YL_WEB_INVALID_ARGUMENT, "YLW8001",
                "web request or message limits are outside supported bounds");
  }
  return YL_WEB_OK;
}

YLWebStatus make_token(YLWebHost* host, YLWebError* error) {
  const char* override_token = host->config.token_override;
  if (override_token != nullptr) {
    if (!token_override_valid(override_token)) {
      return fail(error, YL_WEB_INVALID_ARGUMENT, "YLW8001",
                  "token override must contain exactly 64 hexadecimal characters");
    }
    // The extra byte copies the terminating NUL, which the length check has shown to be at index
    // 64.
    std::memcpy(host->token, override_token, YL_WEB_TOKEN_LENGTH + 1);
    return YL_WEB_OK;
  }
  unsigned char bytes[kTokenBytes];
  if (!yl_socket_random_bytes(bytes, sizeof bytes)) {
    return fail(error, YL_WEB_SECURITY_ERROR, "YLW8005",
                "cannot obtain cryptographically secure launch token");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each byte gives two digits, high half first: 0xA7 at index 3 writes 'a' to token[6] and '7' to
  // token[7]. The 32 bytes fill indexes 0 to 63 and the NUL follows at 64.
  for (size_t i = 0; i < kTokenBytes; ++i) {
    host->token[2 * i] = kDigits[bytes[i] >> 4];
    host->token[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  host->token[YL_WEB_TOKEN_LENGTH] = '\0';
  return YL_WEB_OK;
}

// Collects the exit status of the launcher process so that it does not stay a zombie. It never
// waits: a launcher still running is left for the next poll pass or stop. The value 0 means no
// launcher and must not reach waitpid, where it would stand for any child in the process group.
void reap_browser_launcher(YLWebHost* host) {
  while (host->launcher != 0) {
    int status = 0;
    const pid_t reaped = waitpid(host->launcher, &status, WNOHANG);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped == 0) return;
    if (reaped == host->launcher) {
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        trace(host, "default browser launcher exited with status %d", WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        trace(host, "default browser launcher terminated by signal %d", WTERMSIG(status));
      }
      // Forgotten once reaped, because the system may give the same process id to another child.
      host->launcher = 0;
    } else if (errno == ECHILD) {
      host->launcher = 0;
    }
    return;
  }
}

// Joins the host's own request with the process-wide signal flag. yl_web_host_poll asks before it
// waits and again at the end, so a stop raised while handling traffic takes effect in the same
// pass.
bool stop_wanted(const YLWebHost* host) {
  return host->stop_requested || web_signal_stop != 0;
}

// A negative socket marks a slot as free. The result is the lowest free index, or null when all
// the slots are taken.
YLWebClient* free_slot(YLWebHost* host) {
  for (YLWebClient& client : host->clients) {
    if (client.socket < 0) return &client;
  }
  return nullptr;
}

// Compares the whole address, so a peer with a different address from the loopback range is
// refused too. The length is tested first, because a shorter result would leave fields of `peer`
// unfilled.
bool from_loopback(const sockaddr_in& peer, socklen_t length) {
  return length >= sizeof peer && peer.sin_family == AF_INET &&
         peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// Every pending connection takes a slot, is refused as busy or, from a foreign peer, closed.
void accept_connections(YLWebHost* host) {
  for (;;) {
    sockaddr_in peer{};
    // Set anew for each connection, since accept4 overwrites it with the length of the address it
    // returned.
    socklen_t peer_length = sizeof peer;
    // Non-blocking, so that no send to a peer that does not read can stall the other connections.
    const int socket = accept4(host->listener, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) {
      if (yl_socket_error_interrupted(yl_socket_last_error())) continue;
      return;
    }
    if (!from_loopback(peer, peer_length)) {
      yl_socket_close(socket);
      continue;
    }
    YLWebClient* client = free_slot(host);
    if (client == nullptr) {
      // The size leaves out the literal's terminating NUL, which is not part of the HTTP answer.
      send_all(socket, kBusyAnswer, sizeof kBusyAnswer - 1, send_deadline());
      yl_socket_close(socket);
      continue;
    }
    // Frames and answers go out as a head and a body: without this, the body of each would wait for
    // the peer's delayed acknowledgement of the head (tens of milliseconds per page message).
    const int no_delay = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    const uint64_t now = now_ms();
    *client = YLWebClient{socket, false, nullptr, 0, 0, now + kHttpSlotDeadlineMs};
    // A new connection counts as activity even before it sends anything, so it pushes the idle
    // time-out back.
    host->last_activity_ms = now;
  }
}

// Grows the buffer to hold the buffered bytes plus kReadReserve; false on overflow or no memory.
bool reserve_read_space(YLWebClient* client) {
  if (client->capacity >= client->length + kReadReserve) return true;
  size_t capacity = client->capacity != 0 ? client->capacity * 2 : kFirstBufferSize;
  while (capacity < client->length + kReadReserve) {
    if (capacity > SIZE_MAX / 2) return false;
    capacity *= 2;
  }
  // The result goes to a local first. Assigned straight to client->buffer, a failed realloc would
  // lose the only pointer to the old block.
  char* buffer = static_cast<char*>(std::realloc(client->buffer, capacity));
  if (buffer == nullptr) return false;
  client->buffer = buffer;
  client->capacity = capacity;
  return true;
}

// One readable slot: read what is there and handle it.
void read_slot(YLWebHost* host, YLWebClient* client) {
  const uint64_t limit = client->websocket ? host->config.max_message_bytes + kWebSocketFrameSlack
                                           : host->config.max_request_bytes;
  // Tests what earlier reads have left unhandled in the buffer. A slot that has reached its limit
  // without completing a request or message is closed rather than grown further.
  if (client->length >= limit || !reserve_read_space(client)) {
    close_slot(host, client);
    return;
  }
  // One byte of the free space is held back for the NUL. After reserve_read_space at least 4096
  // bytes can be read here.
  const ssize_t received = yl_socket_receive(client->socket, client->buffer + client->length,
                                             client->capacity - client->length - 1);
  // Readiness can turn out to be empty; the connection is then still good and keeps its slot. This
  // has to come before the next test, which takes any other negative result as a failure and 0 as
  // the peer's orderly close.
  if (received < 0 && yl_socket_error_would_block(yl_socket_last_error())) return;
  if (received <= 0) {
    close_slot(host, client);
    return;
  }
  client->length += static_cast<size_t>(received);
  client->buffer[client->length] = '\0';
  host->last_activity_ms = now_ms();
  // The handler comes last because it may close the slot, which frees the buffer and resets the
  // record. Nothing here may touch the client after it.
  if (client->websocket) {
    handle_websocket(host, client);
  } else {
    handle_http(host, client);
  }
}

// HTTP connections past their deadline are closed without an answer.
void expire_http_slots(YLWebHost* host, uint64_t now) {
  for (YLWebClient& client : host->clients) {
    // A deadline of 0 means none. WebSocket slots are exempt because a page may stay silent for as
    // long as it likes; only the lifetime rules apply to them.
    if (client.socket >= 0 && !client.websocket && client.deadline_ms != 0 && now >= client.deadline_ms) {
      trace(host, "HTTP client closed: request not complete within %llu ms",
            static_cast<unsigned long long>(kHttpSlotDeadlineMs));
      close_slot(host, &client);
    }
  }
}

// The time of the next deadline the pass must notice, 0 when none.
uint64_t next_deadline(const YLWebHost* host) {
  uint64_t next = host->reconnect_deadline_ms;
  auto take = [&next](uint64_t deadline) {
    if (deadline != 0 && (next == 0 || deadline < next)) next = deadline;
  };
  if (host->config.idle_timeout_ms != 0) take(host->last_activity_ms + host->config.idle_timeout_ms);
  for (const YLWebClient& client : host->clients) {
    if (client.socket >= 0 && !client.websocket) take(client.deadline_ms);
  }
  return next;
}

// How long a pass waits: the caller's time-out, cut short by a deadline that falls within it.
int wait_time(const YLWebHost* host, uint32_t timeout_ms) {
  uint64_t wait = timeout_ms;
  const uint64_t deadline = next_deadline(host);
  if (deadline != 0) {
    const uint64_t now = now_ms();
    const uint64_t until = deadline > now ? deadline - now : 0;
    if (until < wait) wait = until;
  }
  return static_cast<int>(wait > INT32_MAX ? INT32_MAX : wait);
}

YLWebStatus stopped(YLWebHost* host) {
  yl_web_host_stop(host);
  return YL_WEB_STOPPED;
}

// The lifetime rules at the end of a pass: the reconnect grace and the idle time-out.
YLWebStatus check_lifetime(YLWebHost* host) {
  const uint64_t now = now_ms();
  // A connected page cancels the grace period, so a page reload that reconnects in time keeps the
  // host alive. This is tested before the expiry, so a page that came back in this very pass wins
  // even when the deadline has gone by.
  if (websocket_count(host) > 0) {
    host->reconnect_deadline_ms = 0;
  } else if (host->reconnect_deadline_ms != 0 && now >= host->reconnect_deadline_ms) {
    trace(host, "browser reconnect grace period expired");
    host->reconnect_deadline_ms = 0;
    // Only requests the stop; the final stop_wanted in yl_web_host_poll carries it out. The idle
    // time-out below stops the host at once instead.
    host->stop_requested = true;
  }
  if (host->config.idle_timeout_ms != 0 && now - host->last_activity_ms >= host->config.idle_timeout_ms) {
    trace(host, "web host idle timeout reached");
    return stopped(host);
  }
  return YL_WEB_OK;
}

YLWebStatus bind_listener(YLWebHost* host, YLWebError* error) {
  char text[256];
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    yl_web_internal_error_set(error, YL_WEB_SOCKET_ERROR, "YLW8004", "cannot create loopback socket: %s",
                              socket_error_text(text, sizeof text));
    return YL_WEB_SOCKET_ERROR;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(host->config.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The calls run left to right and end at the first failure, so the error text belongs to the
  // step that failed. The address option has to be set before bind to have an effect on it.
  if (!yl_socket_set_reuse_address(listener, true) ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, kListenBacklog) != 0 || !yl_socket_set_nonblocking(listener, true)) {
    yl_web_internal_error_set(error, YL_WEB_SOCKET_ERROR, "YLW8004", "cannot bind loopback web host: %s",
                              socket_error_text(text, sizeof text));
    yl_socket_close(listener);
    return YL_WEB_SOCKET_ERROR;
  }
  socklen_t length = sizeof address;
  // With a configured port of 0 the system picks the port during bind, and only this call reveals
  // it. The launch URL is built from the result.
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    yl_web_internal_error_set(error, YL_WEB_SOCKET_ERROR, "YLW8004", "cannot inspect loopback listener: %s",
                              socket_error_text(text, sizeof text));
    yl_socket_close(listener);
    return YL_WEB_SOCKET_ERROR;
  }
  host->listener = listener;
  host->port = ntohs(address.sin_port);
  return YL_WEB_OK;
}

// Also serves a host whose creation failed half way, as free accepts the null names. It closes no
// sockets, so a started host must go through yl_web_host_stop first.
void free_host(YLWebHost* host) {
  std::free(host->application_name);
  std::free(host->entry_asset);
  delete host;
}

}  // namespace

namespace qarvi::web {

// Based on a monotonic clock, so a change of the system time neither expires nor prolongs a
// deadline. The values are only good for comparison with one another.
uint64_t now_ms() {
  return yl_platform_monotonic_time_ns() / 1000000u;
}

void trace(const YLWebHost* host, const char* format, ...) {
  if (host->config.trace == 0) return;
  FILE* stream = host->config.trace_stream != nullptr ? host->config.trace_stream : stderr;
  va_list args;
  va_start(args, format);
  std::vfprintf(stream, format, args);
  va_end(args);
  std::fputc('\n', stream);
  // Flushed line by line, so that the trace is complete up to the last event even if the process
  // ends abruptly.
  std::fflush(stream);
}

// An absolute time rather than a duration: passed to several send_all calls, it bounds them
// together instead of granting each the full time-out.
uint64_t send_deadline() {
  return now_ms() + kSendTimeoutMs;
}

// Sends everything or returns false, in which case part of the data may already be out and the
// stream cannot be continued with a new answer. A full send buffer makes it wait for writability
// until the deadline; progress does not extend that.
bool send_all(int socket, const void* bytes, size_t length, uint64_t deadline) {
  const auto* next = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t sent = yl_socket_send(socket, next, length);
    if (sent > 0) {
      next += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    const int code = yl_socket_last_error();
    if (sent < 0 && yl_socket_error_interrupted(code)) continue;
    if (sent == 0 || !yl_socket_error_would_block(code)) return false;
    const uint64_t now = now_ms();
    if (now >= deadline ||
        yl_socket_wait(socket, false, true, static_cast<int>(deadline - now), nullptr) <= 0)
      return false;
  }
  return true;
}

size_t websocket_count(const YLWebHost* host) {
  size_t count = 0;
  for (const YLWebClient& client : host->clients) count += client.socket >= 0 && client.websocket ? 1 : 0;
  return count;
}

// Frees the buffer and returns the slot to the free state. When the last WebSocket of a running
// host goes and the page has talked, it also starts the reconnect grace, provided the
// configuration asks for an exit on disconnect.
void close_slot(YLWebHost* host, YLWebClient* client) {
  // Saved because the reset below clears the flag.
  const bool websocket = client->websocket;
  yl_socket_close(client->socket);
  std::free(client->buffer);
  *client = YLWebClient{-1, false, nullptr, 0, 0, 0};
  if (!websocket) return;
  trace(host, "WebSocket client disconnected");
  // The slot is already reset here, so websocket_count no longer includes it and 0 really means
  // that no page is left.
  if (host->running && host->config.exit_on_disconnect != 0 && host->page_talked &&
      websocket_count(host) == 0) {
    host->reconnect_deadline_ms = now_ms() + kReconnectGraceMs;
    trace(host, "last WebSocket disconnected; waiting for browser reconnect");
  }
}

}  // namespace qarvi::web

extern "C" {

YLWebHost* yl_web_host_create(const YLWebConfig* config, const char* application_name,
                              const char* entry_asset, YLWebAssetProvider asset_provider,
                              YLWebMessageHandler message_handler, void* user_data, YLWebError* error) {
  clear_error(error);
  YLWebConfig settled;
  if (settle_config(config, &settled, error) != YL_WEB_OK) return nullptr;
  if (application_name == nullptr || application_name[0] == '\0' || entry_asset == nullptr ||
      entry_asset[0] == '\0' || asset_provider == nullptr) {
    fail(error, YL_WEB_INVALID_ARGUMENT, "YLW8001",
         "application name, entry asset and asset provider are required");
    return nullptr;
  }
  if (check_config(&settled, error) != YL_WEB_OK) return nullptr;
  YLWebHost* host = new (std::nothrow) YLWebHost{};
  if (host == nullptr) {
    fail(error, YL_WEB_INTERNAL_ERROR, "YLW8013", "cannot allocate web host");
    return nullptr;
  }
  host->config = settled;
  host->listener = -1;
  // Zero is a valid descriptor, so a zeroed slot would look occupied, and stopping the host would
  // close descriptor 0, normally standard input.
  for (YLWebClient& client : host->clients) client.socket = -1;
  host->application_name = strdup(application_name);
  host->entry_asset = strdup(entry_asset);
  if (host->application_name == nullptr || host->entry_asset == nullptr) {
    fail(error, YL_WEB_INTERNAL_ERROR, "YLW8013", "cannot allocate web host metadata");
    free_host(host);
    return nullptr;
  }
  host->asset_provider = asset_provider;
  host->message_handler = message_handler;
  host->user_data = user_data;
  // Done once at creation and not at start, which is why a restarted host keeps its token.
  if (make_token(host, error) != YL_WEB_OK) {
    free_host(host);
    return nullptr;
  }
  return host;
}

YLWebStatus yl_web_host_start(YLWebHost* host, YLWebError* error) {
  clear_error(error);
  if (host == nullptr || host->running) {
    return fail(error, YL_WEB_INVALID_ARGUMENT, "YLW8001", "a stopped web host is required");
  }
  char message[256] = "";
  if (!yl_socket_runtime_initialize(message, sizeof message)) {
    yl_web_internal_error_set(error, YL_WEB_SOCKET_ERROR, "YLW8004", "cannot initialize Windows sockets: %s",
                              message);
    return YL_WEB_SOCKET_ERROR;
  }
  const YLWebStatus bound = bind_listener(host, error);
  if (bound != YL_WEB_OK) return bound;
  std::snprintf(host->url, sizeof host->url, "http://127.0.0.1:%u/%s/", static_cast<unsigned>(host->port),
                host->token);
  // Set before the browser is opened, because yl_web_host_open_browser refuses a host that is not
  // running. The fields after it wipe what an earlier run left, above all the stop request that
  // yl_web_host_stop leaves set.
  host->running = true;
  host->stop_requested = false;
  host->page_talked = false;
  host->reconnect_deadline_ms = 0;
  host->last_activity_ms = now_ms();
  trace(host, "web host started: %s", host->url);
  if (host->config.print_url != 0) {
    std::printf("Qarvi web application: %s\n", host->url);
    std::fflush(stdout);
  }
  if (host->config.open_browser != 0) {
    const YLWebStatus opened = yl_web_host_open_browser(host, error);
    if (opened != YL_WEB_OK) {
      // The listener is already open by now, so a failed launch has to undo the start. The error
      // record keeps the browser's failure, as stopping takes no error argument.
      yl_web_host_stop(host);
      return opened;
    }
  }
  return YL_WEB_OK;
}

YLWebStatus yl_web_host_open_browser(YLWebHost* host, YLWebError* error) {
  clear_error(error);
  if (host == nullptr || !host->running || host->url[0] == '\0') {
    return fail(error, YL_WEB_INVALID_ARGUMENT, "YLW8001",
                "a started web host is required before opening a browser");
  }
  // Not reset by a stop, so a restarted host does not open a second browser window. A failed
  // launch leaves it false and may be tried again.
  if (host->browser_opened) return YL_WEB_OK;
  char message[512] = "";
  pid_t launcher = 0;
  if (!yl_socket_open_default_browser(host->url, message, sizeof message, &launcher)) {
    yl_web_internal_error_set(error, YL_WEB_BROWSER_ERROR, "YLW8010", "cannot launch default browser: %s",
                              message);
    return YL_WEB_BROWSER_ERROR;
  }
  host->launcher = launcher;
  host->browser_opened = true;
  trace(host, "default browser opened using the platform launcher");
  return YL_WEB_OK;
}

// The order is: reap the launcher, honour a pending stop, wait, accept, read, expire slow HTTP
// requests, then apply the lifetime rules. Input read in this pass therefore counts as activity
// before the idle time-out is judged.
YLWebStatus yl_web_host_poll(YLWebHost* host, uint32_t timeout_ms, YLWebError* error) {
  clear_error(error);
  if (host == nullptr || !host->running) {
    return fail(error, YL_WEB_INVALID_ARGUMENT, "YLW8001", "a running web host is required");
  }
  reap_browser_launcher(host);
  if (stop_wanted(host)) return stopped(host);

  pollfd waits[1 + YL_WEB_MAX_CLIENTS];
  // Runs parallel to `waits`: entry 0 belongs to the listener and stays null, and free slots are
  // left out, so the index here is not the slot's index in the host.
  YLWebClient* polled[1 + YL_WEB_MAX_CLIENTS] = {};
  nfds_t count = 0;
  waits[count++] = pollfd{host->listener, POLLIN, 0};
  for (YLWebClient& client : host->clients) {
    if (client.socket < 0) continue;
    polled[count] = &client;
    waits[count++] = pollfd{client.socket, POLLIN, 0};
  }
  if (poll(waits, count, wait_time(host, timeout_ms)) < 0) {
    // A signal is no failure. The caller gets YL_WEB_OK, and the next pass sees the flag before it
    // waits again.
    if (yl_socket_error_interrupted(yl_socket_last_error())) return YL_WEB_OK;
    char text[256];
    yl_web_internal_error_set(error, YL_WEB_SOCKET_ERROR, "YLW8004", "web event loop failed: %s",
                              socket_error_text(text, sizeof text));
    return YL_WEB_SOCKET_ERROR;
  }
  if (waits[0].revents != 0) accept_connections(host);
  // Slots in index order; one accepted in this pass waits for the next.
  for (nfds_t i = 1; i < count; ++i) {
    // Any event counts, not just POLLIN: a hang-up or error also leads to a read, whose result
    // closes the slot. The comparison skips a slot whose socket is no longer the one that was
    // polled.
    if (waits[i].revents != 0 && polled[i]->socket == waits[i].fd) read_slot(host, polled[i]);
  }
  expire_http_slots(host, now_ms());
  if (check_lifetime(host) == YL_WEB_STOPPED) return YL_WEB_STOPPED;
  return stop_wanted(host) ? stopped(host) : YL_WEB_OK;
}

YLWebStatus yl_web_host_run(YLWebHost* host, YLWebError* error) {
  clear_error(error);
  if (host == nullptr) return fail(error, YL_WEB_INVALID_ARGUMENT, "YLW8001", "web host is required");
  // Installed before the start, so that a signal sent as soon as the launch URL is out stops the host.
  web_signal_stop = 0;
  const StopSignals signals;
  if (!host->running) {
    // Both this return and the one at the end destroy the guard, so the previous signal actions
    // come back on a failed start as well.
    const YLWebStatus started = yl_web_host_start(host, error);
    if (started != YL_WEB_OK) return started;
  }
  YLWebStatus status = YL_WEB_OK;
  while (host->running) {
    const YLWebStatus polled = yl_web_host_poll(host, host->config.poll_interval_ms, error);
    if (polled == YL_WEB_STOPPED) break;
    if (polled != YL_WEB_OK) {
      status = polled;
      break;
    }
  }
  // Reached with a running host after a failed pass; a pass that returned YL_WEB_STOPPED has
  // already stopped it.
  if (host->running) yl_web_host_stop(host);
  return status;
}

void yl_web_host_stop(YLWebHost* host) {
  if (host == nullptr) return;
  // Cleared first, so that closing the page's sockets does not start a reconnect grace.
  host->running = false;
  for (YLWebClient& client : host->clients) {
    if (client.socket >= 0) close_slot(host, &client);
  }
  yl_socket_close(host->listener);
  host->listener = -1;
  // Stays set until the next start, which clears it.
  host->stop_requested = true;
  host->reconnect_deadline_ms = 0;
  reap_browser_launcher(host);
}

void yl_web_host_destroy(YLWebHost* host) {
  if (host == nullptr) return;
  yl_web_host_stop(host);
  free_host(host);
}

bool yl_web_host_is_running(const YLWebHost* host) {
  return host != nullptr && host->running;
}

// A stop does not clear the port or the URL, so both accessors still give the values of the last
// start afterwards; yl_web_host_is_running tells whether they are live.
uint16_t yl_web_host_port(const YLWebHost* host) {
  return host != nullptr ? host->port : 0;
}

const char* yl_web_host_token(const YLWebHost* host) {
  return host != nullptr ? host->token : "";
}

const char* yl_web_host_url(const YLWebHost* host) {
  return host != nullptr ? host->url : "";
}

size_t yl_web_host_client_count(const YLWebHost* host) {
  if (host == nullptr) return 0;
  size_t count = 0;
  for (const YLWebClient& client : host->clients) count += client.socket >= 0 ? 1 : 0;
  return count;
}

}  // extern "C"
