/*
 * Checks the yl_socket_* functions against real kernel objects (socket pairs, loopback TCP
 * connections, signals and a launched child process) instead of mocks. Small scope-bound helpers
 * own the descriptors and signal dispositions, so a test that stops at a failed assertion still
 * gives them back. Most tests put a descriptor into a known state, call one function, then compare
 * its return value with errno or with the code it stored. Signal dispositions, the signal counter,
 * PATH and the descriptor limit are process-wide, so the tests that change them set them up first
 * and rely on not running in parallel within one process.
 */
#include "runtime/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction of a millisecond, which is why callers compare with one less than
// the time they asked for, such as 59 for a 60 ms wait.
long elapsed_ms(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A connected pair of stream sockets, closed on scope exit.
class SocketPair {
 public:
  // A constructor cannot use the ASSERT macros, since they return from the function. If socketpair
  // fails, both entries stay -1 and the destructor has nothing to close.
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    close_left();
    close_right();
  }
  // A copy would own the same two descriptors and close them a second time, by when the numbers
  // might belong to something else.
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int left() const { return fds_[0]; }
  int right() const { return fds_[1]; }
  void close_left() { close_fd(&fds_[0]); }
  void close_right() { close_fd(&fds_[1]); }

 private:
  // Storing -1 after the close makes a repeat harmless, so a test can close one end early to
  // simulate a vanished peer and the destructor then skips it.
  static void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// Restores a signal's disposition on scope exit.
class SignalRestore {
 public:
  // A null new action makes sigaction report the current disposition without changing it.
  // Construct this object before set_disposition, or it saves the test's handler instead of the
  // one to restore.
  explicit SignalRestore(int signal_number) : signal_(signal_number) { sigaction(signal_, nullptr, &saved_); }
  ~SignalRestore() { sigaction(signal_, &saved_, nullptr); }
  SignalRestore(const SignalRestore&) = delete;
  SignalRestore& operator=(const SignalRestore&) = delete;

 private:
  int signal_;
  struct sigaction saved_;
};

// Zeroing the structure leaves sa_flags at 0, so SA_RESTART is off and a blocking call interrupted
// by the handler can fail with EINTR. The function returns void because ASSERT_EQ requires it.
void set_disposition(int signal_number, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(signal_number, &action, nullptr), 0);
}

// Reads the disposition without altering it. The result may be SIG_DFL or SIG_IGN as well as a
// real function, so compare it and don't call it.
void (*current_handler(int signal_number))(int) {
  struct sigaction action;
  sigaction(signal_number, nullptr, &action);
  return action.sa_handler;
}

// Atomic because the handler can run in the middle of other code. The count carries over between
// tests, so each test that uses it resets it to 0 first.
std::atomic<int> g_signals_seen{0};
void count_signal(int) {
  g_signals_seen.fetch_add(1);
}

// ---- Errors ------------------------------------------------------------------------------------

TEST(SocketErrors, Classification) {
  EXPECT_TRUE(yl_socket_error_interrupted(EINTR));
  EXPECT_FALSE(yl_socket_error_interrupted(EAGAIN));
  EXPECT_TRUE(yl_socket_error_would_block(EAGAIN));
  EXPECT_TRUE(yl_socket_error_would_block(EWOULDBLOCK));
  // EINPROGRESS describes a connect that is still under way, so it belongs to the in-progress
  // group and must not count as would-block.
  EXPECT_FALSE(yl_socket_error_would_block(EINPROGRESS));
  EXPECT_TRUE(yl_socket_error_in_progress(EINPROGRESS));
  EXPECT_TRUE(yl_socket_error_in_progress(EALREADY));
  EXPECT_FALSE(yl_socket_error_in_progress(EAGAIN));
  errno = ECONNRESET;
  EXPECT_EQ(yl_socket_last_error(), ECONNRESET);
}

// With room in the buffer, the returned pointer is the buffer itself. With a null buffer or a size
// of 0, the function still has to return usable text from elsewhere.
TEST(SocketErrors, SystemTextWithAndWithoutBuffer) {
  char buffer[128];
  EXPECT_EQ(yl_socket_error_text(ECONNREFUSED, buffer, sizeof buffer), buffer);
  EXPECT_STREQ(buffer, strerror(ECONNREFUSED));
  EXPECT_STREQ(yl_socket_error_text(ECONNREFUSED, nullptr, 0), strerror(ECONNREFUSED));
  EXPECT_STREQ(yl_socket_error_text(ECONNREFUSED, buffer, 0), strerror(ECONNREFUSED));
  // Five bytes hold four characters and the terminator, so "Connection refused" is cut to "Conn".
  char tiny[5];
  EXPECT_EQ(yl_socket_error_text(ECONNREFUSED, tiny, sizeof tiny), tiny);
  EXPECT_EQ(std::string(tiny), std::string(strerror(ECONNREFUSED)).substr(0, 4));
}

TEST(SocketErrors, AddressResolutionTexts) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, "address resolution succeeded"},
      {EAI_BADFLAGS, "invalid address-resolution flags"},
      {EAI_NONAME, "name or service is not known"},
      {EAI_AGAIN, "temporary failure in name resolution"},
      {EAI_FAIL, "non-recoverable name-resolution failure"},
      {EAI_FAMILY, "address family is not supported"},
      {EAI_SOCKTYPE, "socket type is not supported"},
      {EAI_SERVICE, "service is not supported for the socket type"},
      {EAI_MEMORY, "out of memory during address resolution"},
      {EAI_SYSTEM, "system error during address resolution"},
      {EAI_OVERFLOW, "address-resolution result is too large"},
  };
  for (const Case& c : cases) {
    // Large enough for the longest text in the table, so this loop tests the wording and not
    // truncation.
    char buffer[64];
    EXPECT_STREQ(yl_socket_address_error_text(c.code, nullptr, 0), c.text);
    EXPECT_EQ(yl_socket_address_error_text(c.code, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, c.text);
  }
  char buffer[64];
  // An unknown code is formatted into the caller's buffer with its number. Without a usable buffer
  // there is nowhere to put the number, so a fixed text without it comes back.
  EXPECT_STREQ(yl_socket_address_error_text(-9999, buffer, sizeof buffer), "address resolution error -9999");
  EXPECT_STREQ(yl_socket_address_error_text(-9999, nullptr, 0), "address resolution error");
  EXPECT_STREQ(yl_socket_address_error_text(-9999, buffer, 0), "address resolution error");
  // Eight bytes leave room for seven characters and the terminator: "name or service is not known"
  // becomes "name or".
  char small[8];
  EXPECT_STREQ(yl_socket_address_error_text(EAI_NONAME, small, sizeof small), "name or");
}

// ---- Descriptors and options ----------------------------------------------------------------------

TEST(SocketDescriptors, NegativeDescriptorsAreIgnored) {
  EXPECT_FALSE(yl_socket_valid(-1));
  // Zero is an ordinary descriptor number, so validity means not negative, rather than greater
  // than zero.
  EXPECT_TRUE(yl_socket_valid(0));
  // Closing or shutting down a negative descriptor counts as success, so cleanup code can call
  // these without checking first.
  EXPECT_EQ(yl_socket_close(-1), 0);
  EXPECT_EQ(yl_socket_shutdown(-5), 0);
}

TEST(SocketDescriptors, CloseAndShutdownReportTheSystemResult) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(yl_socket_shutdown(fds[0]), 0);
  char byte;
  EXPECT_EQ(yl_socket_receive(fds[1], &byte, 1), 0);  // the peer sees end of stream
  EXPECT_EQ(yl_socket_close(fds[0]), 0);
  // The number is no longer open, so the second close must pass on the system's EBADF. This holds
  // because nothing between the two calls opens a descriptor that could reuse the number.
  EXPECT_EQ(yl_socket_close(fds[0]), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(yl_socket_shutdown(fds[0]), -1);
  EXPECT_EQ(yl_socket_close(fds[1]), 0);
}

TEST(SocketOptions, NonblockingKeepsOtherStatusFlags) {
  SocketPair pair;
  // O_APPEND serves as a marker flag. The flags are read again after setting it, so the later
  // comparisons use what the kernel really stored. A setter that wrote O_NONBLOCK alone would lose
  // the marker.
  int before = fcntl(pair.left(), F_GETFL);
  ASSERT_EQ(fcntl(pair.left(), F_SETFL, before | O_APPEND), 0);
  before = fcntl(pair.left(), F_GETFL);
  ASSERT_TRUE(yl_socket_set_nonblocking(pair.left(), true));
  EXPECT_EQ(fcntl(pair.left(), F_GETFL), before | O_NONBLOCK);
  char byte;
  // Nothing has been sent, so a blocking socket would hang here; a nonblocking one returns -1 at
  // once.
  EXPECT_EQ(yl_socket_receive(pair.left(), &byte, 1), -1);
  EXPECT_TRUE(yl_socket_error_would_block(yl_socket_last_error()));
  ASSERT_TRUE(yl_socket_set_nonblocking(pair.left(), false));
  EXPECT_EQ(fcntl(pair.left(), F_GETFL), before & ~O_NONBLOCK);
  EXPECT_FALSE(yl_socket_set_nonblocking(-1, true));
}

// Starting at -1 makes a value that getsockopt did not write stand out from both 0 and a
// switched-on option.
int int_option(int fd, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, name, &value, &length), 0);
  return value;
}

TEST(SocketOptions, ReuseAddressAndKeepaliveSwitch) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(yl_socket_set_reuse_address(fd, true));
  // Compared with 0 and not with 1, since a system may report an enabled option as some other
  // nonzero value.
  EXPECT_NE(int_option(fd, SO_REUSEADDR), 0);
  EXPECT_TRUE(yl_socket_set_reuse_address(fd, false));
  EXPECT_EQ(int_option(fd, SO_REUSEADDR), 0);
  EXPECT_TRUE(yl_socket_set_keepalive(fd, true));
  EXPECT_NE(int_option(fd, SO_KEEPALIVE), 0);
  EXPECT_TRUE(yl_socket_set_keepalive(fd, false));
  EXPECT_EQ(int_option(fd, SO_KEEPALIVE), 0);
  close(fd);
  // The descriptor is closed now, so both setters must report the failed system call as false.
  EXPECT_FALSE(yl_socket_set_reuse_address(fd, true));
  EXPECT_FALSE(yl_socket_set_keepalive(fd, true));
}

struct timeval timeout_option(int fd, int name) {
  struct timeval value = {-1, -1};
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, name, &value, &length), 0);
  return value;
}

TEST(SocketOptions, TimeoutsSetBothDirections) {
  SocketPair pair;
  ASSERT_TRUE(yl_socket_set_timeouts(pair.left(), 1500));
  // 1500 ms splits into 1 whole second and 500 ms, which is 500000 microseconds. Both directions
  // must hold the same value.
  for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    struct timeval value = timeout_option(pair.left(), name);
    EXPECT_EQ(value.tv_sec, 1);
    EXPECT_EQ(value.tv_usec, 500000);
  }
  // Zero would mean "no time-out"; it becomes one millisecond (the kernel rounds it up to a tick).
  ASSERT_TRUE(yl_socket_set_timeouts(pair.left(), 0));
  for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    struct timeval value = timeout_option(pair.left(), name);
    EXPECT_EQ(value.tv_sec, 0);
    EXPECT_GT(value.tv_usec, 0);
    // One millisecond is 1000 microseconds, but a kernel with 100 ticks a second stores it as a
    // full tick of 10000, hence the upper bound.
    EXPECT_LE(value.tv_usec, 10000);
  }
  char byte;
  EXPECT_EQ(yl_socket_receive(pair.left(), &byte, 1), -1);  // the receive time-out expires
  EXPECT_TRUE(yl_socket_error_would_block(yl_socket_last_error()));
  EXPECT_FALSE(yl_socket_set_timeouts(-1, 10));
}

TEST(SocketOptions, GetErrorReadsAndClearsThePendingError) {
  int code = -1;
  SocketPair pair;
  EXPECT_TRUE(yl_socket_get_error(pair.left(), &code));
  EXPECT_EQ(code, 0);

  // A pipe end is an open descriptor but not a socket, so the query itself fails. The stored code
  // then explains that failure and is not a pending socket error.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(yl_socket_get_error(pipe_fds[0], &code));
  EXPECT_EQ(code, ENOTSOCK);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // The output pointer may be null, even on the failing path.
  EXPECT_FALSE(yl_socket_get_error(-1, nullptr));
}

// ---- Loopback connections --------------------------------------------------------------------------

// A listening loopback socket on an ephemeral port.
struct Listener {
  int fd = -1;
  sockaddr_storage address{};
  socklen_t length = 0;
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// Returns false when the family cannot be used, which lets callers skip the test. A descriptor
// opened before the failure stays in the listener, whose destructor closes it.
bool listen_loopback(int family, Listener* listener) {
  listener->fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener->fd < 0) return false;
  if (family == AF_INET6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&listener->address);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    listener->length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&listener->address);
    address->sin_family = AF_INET;
    // The port stays 0 from the zeroed address, which asks the kernel to pick a free one and
    // avoids clashes with other programs.
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener->length = sizeof *address;
  }
  auto* address = reinterpret_cast<sockaddr*>(&listener->address);
  if (bind(listener->fd, address, listener->length) != 0 || listen(listener->fd, 4) != 0) return false;
  // Overwrites the address with the bound one, including the chosen port. Without this step a
  // client would try to connect to port 0.
  return getsockname(listener->fd, address, &listener->length) == 0;
}

// The parameter is the address family, so each test body runs once for IPv4 and once for IPv6.
class SocketLoopback : public ::testing::TestWithParam<int> {};

TEST_P(SocketLoopback, NonblockingConnectAcceptAndExchange) {
  Listener listener;
  if (!listen_loopback(GetParam(), &listener)) GTEST_SKIP() << "loopback family unavailable";
  int client = socket(GetParam(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(yl_socket_set_nonblocking(client, true));
  int result = connect(client, reinterpret_cast<sockaddr*>(&listener.address), listener.length);
  // A nonblocking connect may finish at once, even on loopback, or still be in progress. Both are
  // accepted here.
  if (result != 0) {
    ASSERT_TRUE(yl_socket_error_in_progress(yl_socket_last_error()));
  }

  int code = -1;
  // The listener becomes readable when a connection is queued. Waiting first keeps the blocking
  // accept below from hanging if none arrives.
  EXPECT_EQ(yl_socket_wait(listener.fd, true, false, 2000, &code), 1);
  EXPECT_EQ(code, 0);
  int server = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(server, 0);
  // Writability only says that the connect attempt has ended; the pending error read next says
  // whether it succeeded.
  EXPECT_EQ(yl_socket_wait(client, false, true, 2000, &code), 1);
  EXPECT_TRUE(yl_socket_get_error(client, &code));
  EXPECT_EQ(code, 0);

  EXPECT_EQ(yl_socket_send(client, "ping", 4), 4);
  EXPECT_EQ(yl_socket_wait(server, true, false, 2000, &code), 1);
  // Zero-filled, so the four received bytes are followed by a terminator and can be compared as a
  // string.
  char buffer[8] = {};
  EXPECT_EQ(yl_socket_receive(server, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "ping");
  close(server);
  close(client);
}

TEST_P(SocketLoopback, RefusedConnectLeavesPendingErrorOnce) {
  Listener listener;
  if (!listen_loopback(GetParam(), &listener)) GTEST_SKIP() << "loopback family unavailable";
  sockaddr_storage address = listener.address;
  socklen_t length = listener.length;
  close(listener.fd);  // nobody listens on the port any more
  // Gives up ownership, because the client socket opened next may get the same number and the
  // listener's destructor would then close it again.
  listener.fd = -1;

  int client = socket(GetParam(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(yl_socket_set_nonblocking(client, true));
  int result = connect(client, reinterpret_cast<sockaddr*>(&address), length);
  int code = -1;
  if (result != 0 && yl_socket_error_in_progress(yl_socket_last_error())) {
    // A failed connect can make several conditions ready at once, so the test accepts a positive
    // count instead of exactly 1.
    EXPECT_GT(yl_socket_wait(client, false, true, 2000, &code), 0);
    EXPECT_TRUE(yl_socket_get_error(client, &code));
    EXPECT_EQ(code, ECONNREFUSED);
  } else {
    // If connect reports the refusal directly, the error has already been delivered, and the check
    // below still finds 0 pending.
    EXPECT_EQ(yl_socket_last_error(), ECONNREFUSED);
  }
  EXPECT_TRUE(yl_socket_get_error(client, &code));
  EXPECT_EQ(code, 0);  // reading cleared it
  close(client);
}

INSTANTIATE_TEST_SUITE_P(Families, SocketLoopback, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Becomes the suffix of the test name, which may hold only letters,
                           // digits and underscores.
                           return std::string(info.param == AF_INET ? "IPv4" : "IPv6");
                         });

// ---- Data ------------------------------------------------------------------------------------------

TEST(SocketData, SendToClosedPeerFailsWithoutSigpipe) {
  SignalRestore restore(SIGPIPE);
  // A counting handler is used instead of SIG_IGN: an ignored signal would leave no trace, while
  // this one shows if send raised SIGPIPE along with EPIPE.
  set_disposition(SIGPIPE, count_signal);
  g_signals_seen = 0;
  SocketPair pair;
  pair.close_right();
  EXPECT_EQ(yl_socket_send(pair.left(), "x", 1), -1);
  EXPECT_EQ(yl_socket_last_error(), EPIPE);
  EXPECT_EQ(g_signals_seen.load(), 0);
}

TEST(SocketData, ReceiveCountsAndEndOfStream) {
  SocketPair pair;
  ASSERT_EQ(yl_socket_send(pair.right(), "abc", 3), 3);
  char buffer[8];
  EXPECT_EQ(yl_socket_receive(pair.left(), buffer, sizeof buffer), 3);
  pair.close_right();
  EXPECT_EQ(yl_socket_receive(pair.left(), buffer, sizeof buffer), 0);
  EXPECT_EQ(yl_socket_receive(-1, buffer, sizeof buffer), -1);
  EXPECT_EQ(yl_socket_last_error(), EBADF);
}

// ---- Waiting ---------------------------------------------------------------------------------------

TEST(SocketWait, ReadinessAndTimeout) {
  SocketPair pair;
  int code = -1;
  // A time-out of 0 polls once and returns. No data is waiting, so the count is 0, and running out
  // of time stores code 0, not an error.
  EXPECT_EQ(yl_socket_wait(pair.left(), true, false, 0, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(yl_socket_wait(pair.left(), false, true, 0, &code), 1);
  ASSERT_EQ(yl_socket_send(pair.right(), "z", 1), 1);
  EXPECT_EQ(yl_socket_wait(pair.left(), true, false, 1000, &code), 1);
  // Both directions ready count twice, as a select over two sets would.
  EXPECT_EQ(yl_socket_wait(pair.left(), true, true, 1000, &code), 2);
  EXPECT_EQ(yl_socket_wait(pair.left(), true, true, 1000, nullptr), 2);
}

TEST(SocketWait, TimeoutWaitsTheTime) {
  SocketPair pair;
  auto start = Clock::now();
  EXPECT_EQ(yl_socket_wait(pair.left(), true, false, 60, nullptr), 0);
  EXPECT_GE(elapsed_ms(start), 59);
}

TEST(SocketWait, NeitherDirectionJustSleeps) {
  SocketPair pair;
  // If the wait looked at the read side anyway, this byte would end it at once and the
  // elapsed-time check would fail.
  ASSERT_EQ(yl_socket_send(pair.right(), "z", 1), 1);  // readable, but not asked for
  int code = -1;
  auto start = Clock::now();
  EXPECT_EQ(yl_socket_wait(pair.left(), false, false, 50, &code), 0);
  EXPECT_GE(elapsed_ms(start), 49);
  EXPECT_EQ(code, 0);
  // With no direction requested the descriptor is not examined, so even -1 gives a plain time-out
  // instead of EBADF.
  EXPECT_EQ(yl_socket_wait(-1, false, false, 1, &code), 0);
}

TEST(SocketWait, HangUpMakesReadable) {
  SocketPair pair;
  pair.close_right();
  // After the peer closes, a receive returns 0 without blocking, so end of stream counts as
  // readable.
  EXPECT_EQ(yl_socket_wait(pair.left(), true, false, 1000, nullptr), 1);
}

TEST(SocketWait, BadArgumentsFailWithCode) {
  struct Case {
    int fd;
    int milliseconds;
    int code;
  };
  // Duplicating and closing yields a number that was just valid and is now unused, which tests a
  // stale descriptor as distinct from a negative one.
  int closed = dup(0);
  ASSERT_GE(closed, 0);
  close(closed);
  const Case cases[] = {{-1, 10, EBADF}, {closed, 10, EBADF}, {0, -1, EINVAL}};
  for (const Case& c : cases) {
    int code = 0;
    EXPECT_LT(yl_socket_wait(c.fd, true, false, c.milliseconds, &code), 0) << c.fd;
    EXPECT_EQ(code, c.code) << c.fd;
  }
}

TEST(SocketWait, DescriptorsAbove1024Work) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Well above 1024, the usual size of an fd_set, so a wait built on select could not handle this
  // descriptor.
  constexpr int kHigh = 1500;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= static_cast<rlim_t>(kHigh)) {
    GTEST_SKIP() << "descriptor limit too low";
  }
  struct rlimit raised = saved;
  if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur <= static_cast<rlim_t>(kHigh))
    raised.rlim_cur = kHigh + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  SocketPair pair;
  // Picks the lowest free number from 1500 up. The duplicate refers to the same socket as the left
  // end, so bytes sent from the right end arrive on it.
  int high = fcntl(pair.left(), F_DUPFD_CLOEXEC, kHigh);
  ASSERT_GE(high, 1024);
  int code = -1;
  EXPECT_EQ(yl_socket_wait(high, true, false, 0, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(yl_socket_wait(high, false, true, 100, &code), 1);
  ASSERT_EQ(yl_socket_send(pair.right(), "hi", 2), 2);
  EXPECT_EQ(yl_socket_wait(high, true, false, 1000, &code), 1);
  char buffer[4];
  EXPECT_EQ(yl_socket_receive(high, buffer, sizeof buffer), 2);
  close(high);
  setrlimit(RLIMIT_NOFILE, &saved);
}

// A signal that interrupts the wait must not cut it short.
TEST(SocketWaitThread, InterruptedWaitResumesWithTheRemainingTime) {
  SignalRestore restore(SIGUSR1);
  set_disposition(SIGUSR1, count_signal);  // no SA_RESTART: poll returns EINTR
  g_signals_seen = 0;
  SocketPair pair;
  // Signals are aimed at this thread by its id. Sent to the whole process, they could be handled
  // by the interrupting thread and leave the wait undisturbed.
  pthread_t waiter = pthread_self();
  std::thread interrupter([waiter] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      pthread_kill(waiter, SIGUSR1);
    }
  });
  int code = -1;
  auto start = Clock::now();
  // The signals come at roughly 40, 80 and 120 ms, well inside the 300 ms. The wait must go on
  // after each one and still return 0 for a time-out.
  int result = yl_socket_wait(pair.left(), true, false, 300, &code);
  long waited = elapsed_ms(start);
  // Joining before the counter is read ensures that all three signals have been sent.
  interrupter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_signals_seen.load(), 3);
  EXPECT_GE(waited, 299);
}

TEST(SocketWaitThread, WakesWhenAnotherThreadWrites) {
  SocketPair pair;
  std::thread writer([&pair] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(yl_socket_send(pair.right(), "w", 1), 1);
  });
  // The 5000 ms is only a ceiling for slow machines; the byte sent after about 20 ms should end
  // the wait.
  EXPECT_EQ(yl_socket_wait(pair.left(), true, false, 5000, nullptr), 1);
  writer.join();
}

// ---- Random bytes ----------------------------------------------------------------------------------

TEST(SocketRandom, FillsEveryByte) {
  unsigned char first[64] = {};
  unsigned char second[64] = {};
  ASSERT_TRUE(yl_socket_random_bytes(first, sizeof first));
  ASSERT_TRUE(yl_socket_random_bytes(second, sizeof second));
  EXPECT_NE(memcmp(first, second, sizeof first), 0);
  // A null pointer is fine when no bytes are requested, but fails when there is something to fill.
  EXPECT_TRUE(yl_socket_random_bytes(nullptr, 0));
  EXPECT_FALSE(yl_socket_random_bytes(nullptr, 8));

  // A large request is filled to its last byte; the odds that its last 32 bytes are all zero are nil.
  std::string big(1 << 20, '\0');
  ASSERT_TRUE(yl_socket_random_bytes(big.data(), big.size()));
  EXPECT_NE(big.substr(big.size() - 32), std::string(32, '\0'));
}

// ---- SIGPIPE -----------------------------------------------------------------------------------

void keep_handler(int) {}

TEST(SocketSignals, DefaultSigpipeBecomesIgnored) {
  SignalRestore restore(SIGPIPE);
  set_disposition(SIGPIPE, SIG_DFL);
  // Marker text: a successful initialization must leave the message buffer as it was.
  char message[64] = "untouched";
  EXPECT_TRUE(yl_socket_runtime_initialize(message, sizeof message));
  EXPECT_EQ(current_handler(SIGPIPE), SIG_IGN);
  EXPECT_STREQ(message, "untouched");
  EXPECT_TRUE(yl_socket_runtime_initialize(nullptr, 0));
  EXPECT_EQ(current_handler(SIGPIPE), SIG_IGN);
  yl_socket_runtime_shutdown();
  // Shutdown does not bring back the default action, so a late write to a closed peer still cannot
  // end the process.
  EXPECT_EQ(current_handler(SIGPIPE), SIG_IGN);
}

TEST(SocketSignals, InstalledHandlerIsLeftAlone) {
  SignalRestore restore(SIGPIPE);
  // The handler's body is empty because only its address matters: initialization may replace the
  // default action but not a handler the program installed.
  set_disposition(SIGPIPE, keep_handler);
  EXPECT_TRUE(yl_socket_runtime_initialize(nullptr, 0));
  EXPECT_EQ(current_handler(SIGPIPE), &keep_handler);
  EXPECT_TRUE(yl_socket_runtime_initialize(nullptr, 0));
  EXPECT_EQ(current_handler(SIGPIPE), &keep_handler);
}

// ---- Browser opener --------------------------------------------------------------------------------

std::string read_file(const std::string& path) {
  // A file that does not exist reads as an empty string, so a missing report shows up as a failed
  // comparison in the test.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A PATH holding only a stub "xdg-open" that records its arguments, standard streams, whether it
// inherited descriptor 77 and its ignored-signal mask; restores PATH on exit.
class SocketBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char pattern[] = "/tmp/qarvi-browser-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* path = getenv("PATH");
    // Remembers whether PATH existed at all, since an unset variable and an empty one must be
    // restored differently.
    had_path_ = path != nullptr;
    if (had_path_) saved_path_ = path;
  }
  // PATH is restored before the cleanup command runs, because the shell needs it to find rm and a
  // test may have left PATH pointing at the temporary directory alone.
  void TearDown() override {
    if (had_path_) {
      setenv("PATH", saved_path_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  void install_stub() {
    std::string stub = dir_ + "/xdg-open";
    std::ofstream out(stub);
    // The script inspects its own process through $$, which still names the main shell inside a
    // command substitution, so the streams reported are the inherited ones. The arguments go to a
    // temporary name that is moved into place last.
    out << "#!/bin/sh\n"
        << "out='" << dir_ << "'\n"
        << "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out/args.tmp\"\n"
        << "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
        << "printf '%s\\n' \"$s\" > \"$out/streams\"\n"
        << "if [ -e /proc/$$/fd/77 ]; then echo inherited; else echo closed; fi > \"$out/fd77\"\n"
        << "grep '^SigIgn:' /proc/$$/status > \"$out/sigign\"\n"
        << "mv \"$out/args.tmp\" \"$out/args\"\n";
    // Flushes the script and ends the open write handle, since the kernel can refuse to execute a
    // file that is still open for writing.
    out.close();
    ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
  }
  std::string dir_;
  std::string saved_path_;
  bool had_path_ = false;
};

TEST_F(SocketBrowser, StartsStubWithTheUrlAsItsOnlyArgument) {
  install_stub();
  // The stub's directory comes first so it is found before any installed xdg-open; the system
  // directories remain because the stub itself needs readlink, grep and mv.
  std::string path = dir_ + ":/usr/bin:/bin";
  setenv("PATH", path.c_str(), 1);
  SignalRestore restore(SIGPIPE);
  set_disposition(SIGPIPE, SIG_IGN);  // as after yl_socket_runtime_initialize; the child must get default
  // dup2 leaves close-on-exec off, so the descriptor would reach the child unless the launcher
  // closes it. The number matches the one the stub looks for.
  int leaked = dup2(2, 77);           // a descriptor without close-on-exec
  ASSERT_EQ(leaked, 77);

  // Spaces, quotes and a command substitution would be split or run if the URL passed through a
  // shell. The stub must receive them unchanged as one argument.
  const char* url = "http://127.0.0.1:8080/a b;$(touch x)'\"";
  char message[256] = "";
  pid_t child = -1;
  bool started = yl_socket_open_default_browser(url, message, sizeof message, &child);
  close(leaked);
  ASSERT_TRUE(started) << message;
  ASSERT_GT(child, 0);
  int status = 0;
  // Waiting also guarantees that the stub has finished writing its reports before they are read
  // below.
  ASSERT_EQ(waitpid(child, &status, 0), child);  // the caller reaps the child
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(read_file(dir_ + "/args"), std::string("[") + url + "]\n");
  EXPECT_EQ(read_file(dir_ + "/streams"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(read_file(dir_ + "/fd77"), "closed\n");
  std::string ignored = read_file(dir_ + "/sigign");
  ASSERT_GT(ignored.size(), 8u);
  // Skips the seven characters of "SigIgn:"; strtoull passes over the tab and reads the
  // hexadecimal mask. Signal n is bit n - 1, so SIGPIPE, 13 on Linux, is bit 12, or 0x1000.
  unsigned long long mask = strtoull(ignored.c_str() + 7, nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

TEST_F(SocketBrowser, MissingProgramFailsWithMessage) {
  setenv("PATH", dir_.c_str(), 1);  // an empty directory
  char message[256] = "";
  // An arbitrary marker that shows a failed launch does not write to the caller's process id.
  pid_t child = 12345;
  EXPECT_FALSE(yl_socket_open_default_browser("http://127.0.0.1/", message, sizeof message, &child));
  EXPECT_EQ(std::string(message),
            std::string("cannot launch default browser using xdg-open: ") + strerror(ENOENT));
  EXPECT_EQ(child, 12345);
  EXPECT_FALSE(yl_socket_open_default_browser("http://127.0.0.1/", nullptr, 0, &child));
}

TEST_F(SocketBrowser, AbsentArgumentsAreRefused) {
  char message[256] = "";
  pid_t child = 0;
  // A missing URL is reported in the same message form as a failed launch, with the text for
  // EINVAL as the reason.
  EXPECT_FALSE(yl_socket_open_default_browser(nullptr, message, sizeof message, &child));
  EXPECT_EQ(std::string(message),
            std::string("cannot launch default browser using xdg-open: ") + strerror(EINVAL));
  // The process id output is required, because the caller needs it to reap the child.
  EXPECT_FALSE(yl_socket_open_default_browser("http://127.0.0.1/", message, sizeof message, nullptr));
}

}  // namespace
