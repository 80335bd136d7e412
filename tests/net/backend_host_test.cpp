// The backend host in process: start failures with their messages, worker startup and shutdown
// handlers, the background service and its failures, and the statistics record.
#include "net/backend_host.h"

#include "runtime/platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

// Handlers for the tests below, none of which takes a parameter. One, Zero and Nothing differ in
// what they return, which decides whether a startup or tick counts as a success. Talk leaves a
// line in the log as proof that it ran. Slow prints before it sleeps, so a test can tell from the
// log that a worker is occupied.
const char kApplication[] =
    "MODULE life VERSION \"1.0.0\"\n"
    "EXPORT FUNCTION One\nEXPORT FUNCTION Zero\nEXPORT FUNCTION Nothing\nEXPORT FUNCTION Talk\n"
    "EXPORT FUNCTION TakesNone\nEXPORT FUNCTION Slow\n"
    "FUNCTION One()\n  RETURN 1\nENDFUNC\n"
    "FUNCTION Zero()\n  RETURN 0\nENDFUNC\n"
    "FUNCTION Nothing()\n  RETURN NULL\nENDFUNC\n"
    "FUNCTION Talk()\n  ? \"said by a handler\"\n  RETURN 0\nENDFUNC\n"
    "FUNCTION TakesNone()\n  RETURN \"x\"\nENDFUNC\n"
    "FUNCTION Slow()\n  ? \"slow request started\"\n  SLEEP(500)\n  RETURN 0\nENDFUNC\n";

// Gives each test its own directory, compiled module, log stream and error record. The test itself
// calls create and then starts the host; TearDown cleans up whatever state the host was left in.
class BackendHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::scratch_directory();
    application_ = fixture::write_source_module(dir_ + "/life.qbc", kApplication);
    log_ = std::tmpfile();
    qarvi_backend_error_init(&error_);
  }
  void TearDown() override {
    // The host goes before the log it was given, since some tests leave it running. host_ is still
    // null here when a test created none.
    qarvi_backend_host_destroy(host_);
    qarvi_backend_error_free(&error_);
    std::fclose(log_);
  }

  // Creates the host over `config` (the [server] section and whatever follows); true when created.
  bool create(const std::string& config) {
    // Port 0 lets the system pick a free port, so tests do not collide; qarvi_backend_host_port
    // tells which. Server keys in `config` must come before its first [route] header, as they
    // continue the [server] section.
    const std::string path = fixture::write_text_file(dir_ + "/server.conf", "[server]\nport = 0\n" + config);
    host_ = qarvi_backend_host_create(application_.c_str(), path.c_str(), log_, &error_);
    return host_ != nullptr;
  }

  // Turns an unset message into an empty string, so it can be compared or streamed before any call
  // has failed.
  std::string message() const { return error_.message != nullptr ? error_.message : ""; }

  std::string log() const {
    std::fflush(log_);
    // The host writes to this same stream, so reading starts from the beginning. The loop runs to
    // end of file, which puts the position back where later log lines belong.
    std::rewind(log_);
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, log_)) > 0) text.append(buffer, n);
    return text;
  }

  std::string dir_, application_;
  std::FILE* log_ = nullptr;
  QarviBackendHost* host_ = nullptr;
  QarviBackendError error_{};
};

TEST_F(BackendHost, StartFailuresNameTheFirstWorkersReason) {
  // Creation succeeds for each row, and the fault shows up at start. The number in a worker
  // message is how many workers failed: rows with workers = 2 report 2, and the row that sets no
  // count reports 4, the default. In the first row the route expects a handler with one parameter,
  // as it has no `parameters` key.
  const struct {
    const char* config;
    const char* message;
    const char* code;
  } cases[] = {
      {"workers = 1\n[route r]\nmethod = GET\npath = /\nhandler = TakesNone\n",
       "1 backend worker failed to initialize: life::TakesNone must accept 1 parameter; it accepts 0",
       "QBE1508"},
      {"workers = 2\n[route r]\nmethod = GET\npath = /\nhandler = Missing\n",
       "2 backend workers failed to initialize: life::Missing: export 'life::Missing' was not found",
       "QBE1508"},
      {"workers = 2\nstartup_requires_zero = on\nstartup_handler = One\n",
       "2 backend workers failed to initialize: startup_handler must return INTEGER 0 before the service can "
       "start",
       "QBE1508"},
      {"startup_handler = ::One\n",
       "4 backend workers failed to initialize: invalid startup_handler callable name", "QBE1508"},
      {"service_tick_handler = Zero\nservice_startup_handler = Nothing\n",
       "background service failed to initialize; check handler names and service configuration", "QBE1513"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    ASSERT_TRUE(create(c.config)) << message();
    EXPECT_EQ(qarvi_backend_host_start(host_, &error_), QARVI_BACKEND_VM_ERROR);
    EXPECT_EQ(message(), c.message);
    // Worker and service failures share the same status, so the code is what tells them apart.
    EXPECT_STREQ(error_.code, c.code);
    EXPECT_FALSE(qarvi_backend_host_is_running(host_));
    qarvi_backend_host_destroy(host_);
    // Cleared because the host is gone: after the last row TearDown would otherwise destroy it a
    // second time.
    host_ = nullptr;
  }
}

TEST_F(BackendHost, StartupResultOnlyMattersWhenZeroIsRequired) {
  // One returns 1, which is accepted here because startup_requires_zero is not set; the same
  // handler fails the start in the table above. Handler names work both bare and with the module
  // in front.
  ASSERT_TRUE(create("workers = 1\nstartup_handler = One\nshutdown_handler = life::Talk\n")) << message();
  ASSERT_EQ(qarvi_backend_host_start(host_, &error_), QARVI_BACKEND_OK) << message();
  EXPECT_NE(qarvi_backend_host_port(host_), 0);
  // A refused second start must leave the running host alone, as the clean stop below shows.
  EXPECT_EQ(qarvi_backend_host_start(host_, &error_), QARVI_BACKEND_BUSY);
  EXPECT_EQ(message(), "backend host is already started");
  EXPECT_EQ(qarvi_backend_host_stop(host_, &error_), QARVI_BACKEND_OK);
  // Stopping a stopped host succeeds and does nothing more.
  EXPECT_EQ(qarvi_backend_host_stop(host_, &error_), QARVI_BACKEND_OK);
  const std::string text = log();
  EXPECT_NE(text.find("said by a handler\n"), std::string::npos) << "PRINT goes to the log: " << text;
  // Both searches give the same position when the line occurs once; a second stop that logged
  // again would separate them.
  EXPECT_EQ(text.find("Qarvi backend stopped\n"), text.rfind("Qarvi backend stopped\n")) << "logged once";
  // A stopped host starts again with fresh workers.
  ASSERT_EQ(qarvi_backend_host_start(host_, &error_), QARVI_BACKEND_OK) << message();
}

TEST_F(BackendHost, FailedTickStopsTheServiceAndTheNextPollSaysSo) {
  // A tick that returns NULL counts as a failure, whereas Zero in the next test keeps the service
  // going.
  ASSERT_TRUE(create("service_tick_handler = Nothing\nservice_shutdown_handler = Talk\n")) << message();
  ASSERT_EQ(qarvi_backend_host_start(host_, &error_), QARVI_BACKEND_OK) << message();
  QarviBackendStatus polled = QARVI_BACKEND_OK;
  // The service fails some time after start has returned, so poll until it is reported, 100 times
  // at most.
  for (int i = 0; i < 100 && polled == QARVI_BACKEND_OK; ++i)
    polled = qarvi_backend_host_poll(host_, 20, &error_);
  EXPECT_EQ(polled, QARVI_BACKEND_VM_ERROR);
  EXPECT_EQ(message(), "background service failed; stopping the host");
  // Stop reports the failed service too, with a message of its own that replaces the one from
  // poll. Each message is therefore checked before the next call.
  EXPECT_EQ(qarvi_backend_host_stop(host_, &error_), QARVI_BACKEND_VM_ERROR);
  EXPECT_EQ(message(), "background service lifecycle did not complete successfully");
  const std::string text = log();
  EXPECT_NE(text.find("background service tick failed [QBE1513]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("said by a handler\n"), std::string::npos)
      << "the armed service's shutdown handler ran";
}

TEST_F(BackendHost, StopEndsAServicePauseAtOnce) {
  ASSERT_TRUE(create("service_tick_handler = Zero\nservice_tick_ms = 1000\n")) << message();
  ASSERT_EQ(qarvi_backend_host_start(host_, &error_), QARVI_BACKEND_OK) << message();
  const uint64_t before = yl_platform_monotonic_time_ns();
  EXPECT_EQ(qarvi_backend_host_stop(host_, &error_), QARVI_BACKEND_OK) << message();
  // The limit of 900 ms is below the 1000 ms between ticks, so a stop that slept through the pause
  // would exceed it.
  EXPECT_LT(yl_platform_monotonic_time_ns() - before, 900000000u);
}

// Opens a client connection and sends one request for /slow. The caller owns the returned socket
// and hands it to read_all, which closes it.
int connect_to(uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that never answers makes read_all give up after five seconds instead of hanging the
  // test.
  timeval limit{5, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listening queue, so this returns before the host
  // has accepted it. EXPECT is used because ASSERT cannot appear in a function that returns a
  // value.
  EXPECT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const char request[] = "GET /slow HTTP/1.0\r\n\r\n";
  // The size is reduced by one to leave out the string's terminating zero.
  EXPECT_EQ(send(socket, request, sizeof request - 1, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof request - 1));
  return socket;
}

// Reads until the server closes the connection or the receive limit passes. It closes the socket
// as well, so call it once per connection.
std::string read_all(int socket) {
  std::string all;
  char buffer[4096];
  for (int rounds = 0; rounds < 10000; ++rounds) {
    const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  close(socket);
  return all;
}

// With the one worker busy and the one queue slot taken, the next connection is answered 503 at once.
TEST_F(BackendHost, FullQueueAnswersServiceBusy) {
  // `parameters = 0` is needed because Slow takes none and a route expects one by default.
  ASSERT_TRUE(
      create("workers = 1\nqueue_capacity = 1\n[route slow]\nmethod = GET\npath = /slow\nhandler = Slow\n"
             "parameters = 0\n"))
      << message();
  ASSERT_EQ(qarvi_backend_host_start(host_, &error_), QARVI_BACKEND_OK) << message();
  const uint16_t port = qarvi_backend_host_port(host_);
  const int busy = connect_to(port);
  // Wait for the line Slow prints, which proves the worker has taken the first request out of the
  // queue. Connecting earlier could find that request still in the slot, and the wrong connection
  // would be refused.
  for (int i = 0; i < 500 && log().find("slow request started\n") == std::string::npos; ++i) {
    ASSERT_EQ(qarvi_backend_host_poll(host_, 10, &error_), QARVI_BACKEND_OK);
  }
  // The order matters: the first of these two takes the queue slot and the second finds it full.
  const int queued = connect_to(port);
  const int refused = connect_to(port);
  // The busy request sleeps long enough for both to be accepted, however loaded the machine is; poll
  // until the third is refused (bounded).
  QarviBackendStats seen{};
  seen.struct_size = QARVI_BACKEND_STATS_STRUCT_SIZE;
  // The comma expression fetches fresh figures before each check of `rejected`.
  for (int i = 0; i < 400 && (qarvi_backend_host_get_stats(host_, &seen), seen.rejected == 0); ++i)
    ASSERT_EQ(qarvi_backend_host_poll(host_, 10, &error_), QARVI_BACKEND_OK);
  EXPECT_EQ(read_all(refused),
            "HTTP/1.1 503 Service Unavailable\r\nServer: Qarvi/0.29.0\r\nConnection: "
            "close\r\nContent-Length: 50\r\n"
            "Content-Type: application/json; "
            "charset=utf-8\r\n\r\n{\"error\":\"service_busy\",\"request_id\":\"queue-full\"}");
  // Stop lets the running and the queued request finish; their answers wait in the client sockets
  // and are read afterwards.
  ASSERT_EQ(qarvi_backend_host_stop(host_, &error_), QARVI_BACKEND_OK);
  EXPECT_EQ(read_all(busy).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(read_all(queued).substr(0, 15), "HTTP/1.1 200 OK") << "the queue drains within the grace time";
  QarviBackendStats stats{};
  stats.struct_size = QARVI_BACKEND_STATS_STRUCT_SIZE;
  ASSERT_TRUE(qarvi_backend_host_get_stats(host_, &stats));
  // Three accepted connections split into two dispatched and one rejected, and both dispatched
  // ones completed.
  EXPECT_EQ(stats.accepted, 3u);
  EXPECT_EQ(stats.dispatched, 2u);
  EXPECT_EQ(stats.rejected, 1u);
  EXPECT_EQ(stats.completed, 2u);
}

TEST_F(BackendHost, StatisticsNeedTheFullRecord) {
  ASSERT_TRUE(create("workers = 3\nqueue_capacity = 7\n")) << message();
  QarviBackendStats stats{};
  // A record size that is too small is refused and the record stays untouched, so workers is still
  // 0. Callers must set struct_size before the call.
  stats.struct_size = 100;
  EXPECT_FALSE(qarvi_backend_host_get_stats(host_, &stats));
  EXPECT_EQ(stats.workers, 0u);
  stats.struct_size = QARVI_BACKEND_STATS_STRUCT_SIZE;
  // Figures are available before the host has started and show the configured sizes.
  ASSERT_TRUE(qarvi_backend_host_get_stats(host_, &stats));
  EXPECT_EQ(stats.workers, 3u);
  EXPECT_EQ(stats.queue_capacity, 7u);
  EXPECT_FALSE(stats.running);
  EXPECT_EQ(qarvi_backend_host_poll(host_, 0, &error_), QARVI_BACKEND_INVALID_ARGUMENT);
  EXPECT_EQ(message(), "started backend host is required");
  EXPECT_EQ(qarvi_backend_abi_version(), 0x10000u);
  EXPECT_FALSE(qarvi_backend_abi_is_compatible(0x10001u));
}

TEST_F(BackendHost, CreationFailuresHaveTheirMessages) {
  EXPECT_EQ(qarvi_backend_host_create("", "x", log_, &error_), nullptr);
  EXPECT_EQ(message(), "application path and server configuration are required");
  const std::string config = fixture::write_text_file(dir_ + "/plain.conf", "[server]\n");
  const std::string missing = dir_ + "/missing.qbc";
  EXPECT_EQ(qarvi_backend_host_create(missing.c_str(), config.c_str(), log_, &error_), nullptr);
  // rfind with position 0 tests for a prefix; the loader's own reason follows the colon and is
  // left open.
  EXPECT_EQ(message().rfind("cannot load bytecode module '" + missing + "': ", 0), 0u) << message();
  EXPECT_STREQ(error_.code, "QBE1504");
  EXPECT_EQ(error_.status, QARVI_BACKEND_MODULE_ERROR);
}

}  // namespace
