/* PROMPT: one line from the controlling terminal on standard input, hidden for secrets. The terminal
 * driver keeps its line editing; the prompt only switches echo off for secrets, catches the signals that
 * would end or stop the process while it waits, and puts attributes and signal actions back on every
 * path. One PROMPT runs at a time in the process. */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "builtins/library/first_run_internal.h"
#include "runtime/platform.h"

using namespace qarvi::builtins;

namespace {

constexpr size_t kLabelMaxBytes = 4096;
constexpr size_t kOptionsMaxEntries = 3;
constexpr int64_t kInputMaxBytes = 16384;
constexpr size_t kDefaultMaxBytes = 1024;
constexpr int kWaitSliceMs = 100;

constexpr const char* kBadLabel = "PROMPT label must be a bounded NUL-free STRING.";
constexpr const char* kBadOptions = "PROMPT options contain an unknown, duplicate or incorrectly typed key.";
constexpr const char* kBadDefault = "PROMPT default exceeds MaxBytes or is not valid UTF-8 text.";
constexpr const char* kNotTerminal =
    "First-run setup requires an interactive terminal; piped or redirected input is refused.";
constexpr const char* kNotForeground = "First-run setup requires a foreground interactive terminal.";
constexpr const char* kCannotInspect = "Cannot inspect terminal settings safely.";
constexpr const char* kCannotConfigure = "Cannot configure or restore terminal settings safely.";
constexpr const char* kNotAccepted =
    "Prompt was cancelled, reached EOF, or exceeded its input limit; no value was accepted.";

// Caught while a PROMPT waits, in this order; restored in the reverse one.
constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr size_t kCaughtSignalCount = sizeof kCaughtSignals / sizeof kCaughtSignals[0];

std::mutex fr_prompt_mutex;
// The last signal caught during the running PROMPT, 0 for none. Lock-free, so the handler may store it.
std::atomic<int> fr_prompt_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores without a lock");

void fr_prompt_interrupted(int signal_number) {
  fr_prompt_signal.store(signal_number, std::memory_order_relaxed);
}

struct PromptOptions {
  bool secret = false;
  std::string_view default_text;
  size_t max_bytes = kDefaultMaxBytes;
};

std::string_view string_bytes(const YLValue& value) {
  return {yl_value_string_data(&value), yl_value_string_length(&value)};
}

// Applies one entry of the options MAP; false for a key outside the table or a value of the wrong kind
// or range.
bool apply_option(const YLMapEntry& entry, PromptOptions* options) {
  const char* key = yl_value_string_data(&entry.key);
  const YLValue& value = entry.value;
  if (yl_ascii_iequal(key, "Secret")) {
    if (value.kind != YL_VALUE_LOGICAL) return false;
    options->secret = value.as.logical != 0;
    return true;
  }
  if (yl_ascii_iequal(key, "Default")) {
    if (value.kind != YL_VALUE_STRING || yl_value_string_length(&value) > static_cast<size_t>(kInputMaxBytes))
      return false;
    options->default_text = string_bytes(value);
    return true;
  }
  if (yl_ascii_iequal(key, "MaxBytes")) {
    if (value.kind != YL_VALUE_INTEGER || value.as.integer < 1 || value.as.integer > kInputMaxBytes)
      return false;
    options->max_bytes = static_cast<size_t>(value.as.integer);
    return true;
  }
  return false;
}

bool read_options(const YLValue& map, PromptOptions* options, QarviBuiltinError* error) {
  if (!fr_option_keys(&map, kOptionsMaxEntries)) return fr_fail(error, "QFR1003", kBadOptions);
  for (size_t i = 0; i < yl_map_count(&map); ++i) {
    if (!apply_option(*yl_map_entry_at(&map, i), options)) return fr_fail(error, "QFR1003", kBadOptions);
  }
  if (options->default_text.size() > options->max_bytes ||
      !fr_utf8_text(options->default_text.data(), options->default_text.size()))
    return fr_fail(error, "QFR1003", kBadDefault);
  return true;
}

// The caught signals' handlers for the length of a PROMPT; the previous actions come back in reverse
// order when it goes (or on restore()).
class SignalCatch {
 public:
  SignalCatch() = default;
  ~SignalCatch() { restore(); }
  SignalCatch(const SignalCatch&) = delete;
  SignalCatch& operator=(const SignalCatch&) = delete;

  // All or nothing: a failed installation puts back the ones already made.
  bool install() {
    struct sigaction action {};
    action.sa_handler = fr_prompt_interrupted;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a caught signal wakes the wait at once
    for (int signal_number : kCaughtSignals) {
      if (sigaction(signal_number, &action, &previous_[installed_]) != 0) {
        restore();
        return false;
      }
      ++installed_;
    }
    return true;
  }
  void restore() {
    while (installed_ > 0) {
      --installed_;
      sigaction(kCaughtSignals[installed_], &previous_[installed_], nullptr);
    }
  }

 private:
  struct sigaction previous_[kCaughtSignalCount] {};
  size_t installed_ = 0;
};

// Applies terminal attributes to standard input, discarding input not read yet. SIGTTOU is blocked on
// this thread meanwhile, so that the change never stops the process.
bool fr_terminal_set(const struct termios& attributes) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTTOU);
  if (pthread_sigmask(SIG_BLOCK, &blocked, &previous) != 0) return false;
  int result;
  do {
    result = tcsetattr(STDIN_FILENO, TCSAFLUSH, &attributes);
  } while (result != 0 && errno == EINTR);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result == 0;
}

bool write_out(const char* bytes, size_t length) {
  const bool written = length == 0 || std::fwrite(bytes, 1, length, stdout) == length;
  return std::fflush(stdout) == 0 && written;
}

bool signal_recorded() {
  return fr_prompt_signal.load(std::memory_order_relaxed) != 0;
}

// What the read loop found.
struct Line {
  bool ended = false;     // a newline ended it
  bool too_long = false;  // bytes past the capacity were dropped
  size_t length = 0;
};

// Reads one byte at a time, waiting in short slices so that a signal caught on any thread is seen soon.
// Stops at a newline (ended), or cancels on a carriage return, a NUL byte, end of input, an error or a
// caught signal.
Line read_line(char* buffer, size_t capacity) {
  Line line;
  for (;;) {
    if (signal_recorded()) return line;
    struct pollfd input {
      STDIN_FILENO, POLLIN, 0
    };
    const int ready = poll(&input, 1, kWaitSliceMs);
    if (ready < 0 && errno != EINTR) return line;
    if (ready <= 0) continue;
    char byte = 0;
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0 || signal_recorded()) return line;
    if (byte == '\n') {
      line.ended = true;
      return line;
    }
    if (byte == '\r' || byte == '\0') return line;
    if (line.length < capacity) {
      buffer[line.length++] = byte;
    } else {
      line.too_long = true;
    }
    byte = 0;
  }
}

// Steps on the terminal, with the mutex held: checks, attributes and handlers set, the label, the line,
// everything put back. The answer is in *result only when the line was accepted.
bool prompt_on_terminal(std::string_view label, const PromptOptions& options, YLValue* result,
                        QarviBuiltinError* error) {
  if (isatty(STDIN_FILENO) != 1) return fr_fail(error, "QFR1010", kNotTerminal);
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  if (foreground > 0 && foreground != getpgrp()) return fr_fail(error, "QFR1010", kNotForeground);
  struct termios saved {};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return fr_fail(error, "QFR1011", kCannotInspect);
  struct termios working = saved;
  if (options.secret) working.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  SignalCatch signals;
  if (!signals.install()) return fr_fail(error, "QFR1011", kCannotConfigure);
  if (!fr_terminal_set(working)) {
    fr_terminal_set(saved);
    return fr_fail(error, "QFR1011", kCannotConfigure);
  }
  SecretBuffer buffer;
  Line line;
  bool output_ok = buffer.allocate(options.max_bytes + 1) && write_out(label.data(), label.size());
  // Without the label shown there is nothing to wait for.
  if (output_ok) line = read_line(buffer.data(), options.max_bytes);
  const bool restored = fr_terminal_set(saved);
  // The user's newline was not echoed.
  if (options.secret) output_ok = write_out("\n", 1) && output_ok;
  signals.restore();
  const bool interrupted = fr_prompt_signal.exchange(0, std::memory_order_relaxed) != 0;
  if (!restored) return fr_fail(error, "QFR1011", kCannotConfigure);
  const bool accepted =
      line.ended && !line.too_long && !interrupted && output_ok && fr_utf8_text(buffer.data(), line.length);
  if (!accepted) return fr_fail(error, "QFR1012", kNotAccepted);
  const std::string_view answer =
      line.length > 0 ? std::string_view(buffer.data(), line.length) : options.default_text;
  if (!yl_value_try_string_n(nullptr, answer.data(), answer.size(), result))
    return fr_fail(error, "QFR1012", kNotAccepted);
  return true;
}

}  // namespace

bool fr_prompt(const YLValue* arguments, size_t argument_count, YLValue* result, QarviBuiltinError* error) {
  if (!fr_text(&arguments[0], kLabelMaxBytes)) return fr_fail(error, "QFR1002", kBadLabel);
  PromptOptions options;
  if (argument_count == 2 && !read_options(arguments[1], &options, error)) return false;
  std::lock_guard<std::mutex> guard(fr_prompt_mutex);
  return prompt_on_terminal(string_bytes(arguments[0]), options, result, error);
}
