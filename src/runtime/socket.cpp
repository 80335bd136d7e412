/* Socket layer: descriptor operations, poll-based waits, error texts, random bytes, URL opener. */
#include "runtime/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/platform.h"

// Wraps the POSIX calls that network code makes around its own sockets, and adds two helpers, one
// that reads random bytes and one that starts the desktop's URL opener. Callers pass plain
// descriptors and learn of failure from the return value, with the code left in errno or written
// to an optional slot; the text functions turn such codes into words. The code holds no variables
// of its own between calls. Its one process-wide effect is the SIGPIPE disposition, which set-up
// may change to ignored and which the opener therefore resets for its child.
extern char** environ;

namespace {

constexpr const char* kBrowserProgram = "xdg-open";
constexpr const char* kNullDevice = "/dev/null";

bool has_buffer(const char* buffer, size_t size) {
  return buffer != nullptr && size > 0;
}

// Declared apart from its definition to carry the attribute, which has the compiler check the
// arguments from the fourth on against the format in the third.
void write_message(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Message buffers are optional throughout, so a missing one makes this a no-op rather than an
// error. A text that is too long is cut to fit and still ends in a NUL.
void write_message(char* buffer, size_t size, const char* format, ...) {
  if (!has_buffer(buffer, size)) return;
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
}

// The system's text for `code`; strerror_r (GNU form) may answer its own static text instead of the
// scratch buffer, so callers use the returned pointer.
const char* system_text(int code, char* scratch, size_t size) {
  return strerror_r(code, scratch, size);
}

bool set_int_option(int socket, int level, int name, int value) {
  return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

struct AddressText {
  int code;
  const char* text;
};

constexpr AddressText kAddressTexts[] = {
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

// A null answer marks an unlisted code and leaves the fallback wording to the caller, which can
// print the number only when it has a buffer.
const char* find_address_text(int code) {
  for (const AddressText& entry : kAddressTexts) {
    if (entry.code == code) return entry.text;
  }
  return nullptr;
}

// How many of the asked directions poll's answer makes ready, counted as select would (an error or
// hang-up makes a descriptor readable, an error makes it writable). Any other event still counts once,
// so that the caller tries its operation and sees the condition, instead of waiting on.
int ready_directions(short revents, bool want_read, bool want_write) {
  int ready = 0;
  if (want_read && (revents & (POLLIN | POLLHUP | POLLERR))) ++ready;
  if (want_write && (revents & (POLLOUT | POLLERR))) ++ready;
  if (ready == 0 && revents != 0) ready = 1;
  return ready;
}

// Rounds up to whole milliseconds, so a wait never ends before its deadline: 2,500,000 ns left
// gives 3 ms, and 1 ns gives 1 ms instead of a zero time-out. The early return also keeps the
// unsigned subtraction from wrapping once the deadline has passed.
int64_t remaining_ms(uint64_t deadline_ns) {
  uint64_t now = yl_platform_monotonic_time_ns();
  if (now >= deadline_ns) return 0;
  return static_cast<int64_t>((deadline_ns - now + 999999) / 1000000);
}

// Returns -1 itself so that a failing wait can store its code and leave in one statement.
int fail_wait(int* code, int error) {
  if (code != nullptr) *code = error;
  return -1;
}

// Posix spawn resources released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Each flag is raised only after its init call succeeds, because destroying an object that was
  // never initialised is undefined.
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

// The child's standard streams on the null device, every other descriptor closed, SIGPIPE default.
int configure_spawn(SpawnSetup* setup) {
  int result = posix_spawn_file_actions_addopen(&setup->actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  if (result == 0) {
    result = posix_spawn_file_actions_addopen(&setup->actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  }
  if (result == 0) {
    result = posix_spawn_file_actions_addopen(&setup->actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);
  }
  // File actions run in the child in the order added, so descriptors 0 to 2 are in place before
  // everything from 3 up is closed.
  if (result == 0) result = posix_spawn_file_actions_addclosefrom_np(&setup->actions, STDERR_FILENO + 1);
  if (result != 0) return result;
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // disposition that yl_socket_runtime_initialize sets.
  sigaddset(&defaults, SIGPIPE);
  result = posix_spawnattr_setsigdefault(&setup->attributes, &defaults);
  // The signal set has no effect until this flag is set.
  if (result == 0) result = posix_spawnattr_setflags(&setup->attributes, POSIX_SPAWN_SETSIGDEF);
  return result;
}

}  // namespace

extern "C" {

bool yl_socket_runtime_initialize(char* message, size_t message_size) {
  struct sigaction current;
  // A null new action only queries. Looking first keeps a handler installed by the host program,
  // and makes a repeated call succeed without changing anything.
  if (sigaction(SIGPIPE, nullptr, &current) != 0) {
    char scratch[128];
    write_message(message, message_size, "cannot inspect SIGPIPE disposition: %s",
                  system_text(errno, scratch, sizeof scratch));
    return false;
  }
  // SA_SIGINFO is tested first because with it the handler is held in sa_sigaction, and sa_handler
  // is not the member to read.
  bool is_default = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
  if (!is_default) return true;
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    char scratch[128];
    write_message(message, message_size, "cannot ignore SIGPIPE: %s",
                  system_text(errno, scratch, sizeof scratch));
    return false;
  }
  return true;
}

void yl_socket_runtime_shutdown(void) {}

bool yl_socket_valid(int socket) {
  return socket >= 0;
}

int yl_socket_close(int socket) {
  return socket >= 0 ? close(socket) : 0;
}

// The descriptor stays open afterwards and still has to be closed.
int yl_socket_shutdown(int socket) {
  return socket >= 0 ? shutdown(socket, SHUT_RDWR) : 0;
}

// Read this right after the failed call, since a later library call may overwrite errno.
int yl_socket_last_error(void) {
  return errno;
}

const char* yl_socket_error_text(int code, char* buffer, size_t size) {
  char scratch[256];
  const char* text = system_text(code, scratch, sizeof scratch);
  if (!has_buffer(buffer, size)) return strerror(code);
  snprintf(buffer, size, "%s", text);
  return buffer;
}

bool yl_socket_error_interrupted(int code) {
  return code == EINTR;
}

bool yl_socket_error_would_block(int code) {
  return code == EAGAIN || code == EWOULDBLOCK;
}

bool yl_socket_error_in_progress(int code) {
  return code == EINPROGRESS || code == EALREADY;
}

const char* yl_socket_address_error_text(int code, char* buffer, size_t size) {
  const char* text = find_address_text(code);
  if (!has_buffer(buffer, size)) return text != nullptr ? text : "address resolution error";
  if (text != nullptr) {
    snprintf(buffer, size, "%s", text);
  } else {
    snprintf(buffer, size, "address resolution error %d", code);
  }
  return buffer;
}

bool yl_socket_set_nonblocking(int socket, bool on) {
  int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) return false;
  // F_SETFL replaces the whole set of status flags, so the new value is built from the ones just
  // read.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(socket, F_SETFL, flags) == 0;
}

bool yl_socket_set_reuse_address(int socket, bool on) {
  return set_int_option(socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

bool yl_socket_set_keepalive(int socket, bool on) {
  return set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

// 1500 ms becomes 1 s and 500,000 µs; the remainder keeps tv_usec below one million, as the kernel
// requires. If the second option fails, the receive time-out already set stays in force.
bool yl_socket_set_timeouts(int socket, unsigned int milliseconds) {
  if (milliseconds == 0) milliseconds = 1;
  struct timeval timeout;
  timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;
  return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

// After a non-blocking connect reports progress, wait for writability and then call this to learn
// whether the connection succeeded. The query resets the pending error, so a second call does not
// report it again.
bool yl_socket_get_error(int socket, int* code) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    if (code != nullptr) *code = errno;
    return false;
  }
  if (code != nullptr) *code = pending;
  return true;
}

// May accept fewer bytes than asked, so a caller with more to send has to continue from the
// returned count.
ssize_t yl_socket_send(int socket, const void* bytes, size_t length) {
  return send(socket, bytes, length, MSG_NOSIGNAL);
}

ssize_t yl_socket_receive(int socket, void* buffer, size_t size) {
  return recv(socket, buffer, size, 0);
}

// poll() rather than select(): select's descriptor sets cannot hold descriptors of 1024 and above.
int yl_socket_wait(int socket, bool want_read, bool want_write, int milliseconds, int* code) {
  if (code != nullptr) *code = 0;
  // poll would take a negative time-out as "wait forever".
  if (milliseconds < 0) return fail_wait(code, EINVAL);
  bool asked = want_read || want_write;
  // poll skips entries with a negative descriptor, so without this check the call would sit out
  // its time-out and report 0.
  if (asked && socket < 0) return fail_wait(code, EBADF);

  struct pollfd entry;
  entry.fd = socket;
  entry.events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
  entry.revents = 0;
  // Widened before multiplying, since 3000 ms is already 3,000,000,000 ns, too much for an int.
  // The deadline is fixed once, so repeated interruptions cannot lengthen the wait.
  uint64_t deadline = yl_platform_monotonic_time_ns() + static_cast<uint64_t>(milliseconds) * 1000000u;
  int64_t timeout = milliseconds;
  for (;;) {
    // With no direction asked, no entry is passed: poll reports errors and hang-ups even for an
    // empty event mask, which would cut the sleep short.
    int result = poll(asked ? &entry : nullptr, asked ? 1 : 0, static_cast<int>(timeout));
    if (result > 0) {
      // Must come before ready_directions, which counts any unrecognised event as one ready
      // direction and would report a closed descriptor as ready.
      if (entry.revents & POLLNVAL) return fail_wait(code, EBADF);
      return ready_directions(entry.revents, want_read, want_write);
    }
    if (result == 0) return 0;
    if (errno != EINTR) return fail_wait(code, errno);
    // Never exceeds the original int time-out, so the cast above is lossless. At 0, poll still
    // makes one last check without blocking.
    timeout = remaining_ms(deadline);
  }
}

// Reads until the buffer is full, since one read may return less than asked. On false, the buffer
// may be partly filled.
bool yl_socket_random_bytes(void* buffer, size_t length) {
  int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (device < 0) return false;
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  size_t filled = 0;
  bool ok = length == 0 || buffer != nullptr;
  while (ok && filled < length) {
    ssize_t count = read(device, bytes + filled, length - filled);
    if (count > 0) {
      filled += static_cast<size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      // Also reached when read returns 0, which would otherwise loop forever.
      ok = false;
    }
  }
  close(device);
  return ok;
}

bool yl_socket_open_default_browser(const char* url, char* message, size_t message_size, pid_t* process_id) {
  char scratch[128];
  if (url == nullptr || process_id == nullptr) {
    write_message(message, message_size, "cannot launch default browser using %s: %s", kBrowserProgram,
                  system_text(EINVAL, scratch, sizeof scratch));
    return false;
  }
  SpawnSetup setup;
  // The posix_spawn family returns its error code instead of setting errno, so the messages below
  // are built from result.
  int result = posix_spawn_file_actions_init(&setup.actions);
  setup.actions_ready = result == 0;
  if (result == 0) result = posix_spawnattr_init(&setup.attributes);
  setup.attributes_ready = setup.actions_ready && result == 0;
  if (result != 0) {
    write_message(message, message_size, "cannot initialize browser launcher: %s",
                  system_text(result, scratch, sizeof scratch));
    return false;
  }
  result = configure_spawn(&setup);
  if (result != 0) {
    write_message(message, message_size, "cannot configure browser launcher: %s",
                  system_text(result, scratch, sizeof scratch));
    return false;
  }
  char program[] = "xdg-open";
  // The URL travels as a single argument, with no command line to quote. The vector needs a null
  // terminator and non-const strings, hence the local copy of the program name.
  char* arguments[] = {program, const_cast<char*>(url), nullptr};
  pid_t child = -1;
  result = posix_spawnp(&child, kBrowserProgram, &setup.actions, &setup.attributes, arguments, environ);
  if (result != 0) {
    write_message(message, message_size, "cannot launch default browser using %s: %s", kBrowserProgram,
                  system_text(result, scratch, sizeof scratch));
    return false;
  }
  *process_id = child;
  return true;
}

}  // extern "C"
