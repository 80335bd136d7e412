// The `serve` command front end of the backend host.
#include "cli/serve_command.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "net/backend_host.h"
#include "runtime/platform.h"

// Runs a backend host for one application until a signal asks it to stop or the host itself stops.
// The entry function parses the options, finds the configuration, starts the host, writes the
// ready file if one was asked for, installs the signal handlers and enters the poll loop. This
// flag is the state shared between the handler and that loop; its type allows a signal handler to
// store to it while the loop reads it.
volatile sig_atomic_t backend_stop_requested = 0;

namespace {

// Passed to each poll as its timeout. The stop flag is read only between polls, so a larger value
// can delay the reaction to a signal.
constexpr uint32_t kPollMs = 200;

// Hands `status` back so that callers can print and return in one statement: 0 on standard output
// for requested help, 2 on standard error for wrong usage.
int print_usage(FILE* stream, int status) {
  std::fputs(
      "Usage:\n"
      "  ziruzed serve <application.qbc|application.qapp> [options]\n"
      "\n"
      "Options:\n"
      "  --config <server.conf>  Backend configuration file\n"
      "  --ready-file <path>     Write the bound URL after startup\n"
      "  --help                  Show this help\n"
      "\n"
      "The server uses a bounded request queue and one persistent ZiruzED\n"
      "session per configured worker. Press Ctrl+C for graceful shutdown.\n",
      stream);
  return status;
}

// An empty `ready_file` means that none is written or removed.
struct Options {
  const char* application = nullptr;
  std::string config = "server.conf";
  std::string ready_file;
};

// Parses argv[2] on; -1 to go on, else the status to return.
int parse_options(int argc, char** argv, Options* options) {
  options->application = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") return print_usage(stdout, 0);
    // As the last argument the option has no value to take, so it falls through to the usage error
    // with status 2.
    if (argument == "--config" && i + 1 < argc) {
      options->config = argv[++i];
    } else if (argument.starts_with("--config=")) {
      // The prefix "--config=" is 9 characters long, so "--config=a.conf" yields "a.conf". A bare
      // "--config=" yields an empty name, which the entry function refuses with status 1.
      options->config = argument.substr(9);
    } else if (argument == "--ready-file" && i + 1 < argc) {
      options->ready_file = argv[++i];
    } else if (argument.starts_with("--ready-file=")) {
      options->ready_file = argument.substr(13);
    } else {
      std::fprintf(stderr, "ziruzed serve: unknown option '%s'\n", argv[i]);
      return print_usage(stderr, 2);
    }
  }
  return -1;
}

// The configuration beside the application when a file of that name is there, else the name itself.
std::string resolve_config(const char* application, const std::string& name) {
  // Reading the first character requires a non-empty name, which the entry function checks
  // beforehand. A name that starts with a separator is used as given.
  if (name.front() == '/' || name.front() == '\\') return name;
  const std::string_view path = application;
  const size_t separator = path.find_last_of("/\\");
  // The application "apps/shop.qapp" gives "apps", "shop.qapp" gives ".", and "/shop.qapp" keeps
  // the root separator instead of becoming an empty directory.
  std::string directory = separator == std::string_view::npos ? "."
                          : separator == 0                    ? std::string(1, path[0])
                                                              : std::string(path.substr(0, separator));
  const std::string beside = directory + "/" + name;
  FILE* probe = yl_file_open_stream(beside.c_str(), "rb");
  if (probe == nullptr) return name;
  std::fclose(probe);
  return beside;
}

std::string ready_line(const QarviBackendHost* host) {
  std::string address = qarvi_backend_host_bind_address(host);
  if (address.empty() || address == "0.0.0.0" || address == "::") address = "127.0.0.1";
  const char* scheme = qarvi_backend_host_uses_tls(host) ? "https" : "http";
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  return std::string(scheme) + "://" + address + ":" + std::to_string(qarvi_backend_host_port(host)) + "\n";
}

bool write_ready_file(const std::string& path, const std::string& line) {
  FILE* file = yl_platform_fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written =
      std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fflush(file) == 0;
  // Closing comes first in the condition, so the file is closed even after a failed write.
  // Buffered data can still fail at that point, and a file that may be incomplete is removed so
  // that no reader takes a cut-off URL from it.
  if (std::fclose(file) == 0 && written) return true;
  std::remove(path.c_str());
  return false;
}

void install_signal_handlers() {
  backend_stop_requested = 0;
  struct sigaction action {};
  action.sa_handler = backend_signal_handler;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART, a blocking system call that a signal interrupts can return early instead
  // of being resumed, which lets the loop get back to the flag.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int serve(QarviBackendHost* host, const std::string& ready_file) {
  QarviBackendError error;
  qarvi_backend_error_init(&error);
  int status = 0;
  while (backend_stop_requested == 0 && qarvi_backend_host_is_running(host)) {
    const QarviBackendStatus polled = qarvi_backend_host_poll(host, kPollMs, &error);
    if (polled == QARVI_BACKEND_OK) continue;
    // A stopped host is a normal end and keeps status 0; any other result is printed and makes the
    // status 1.
    if (polled != QARVI_BACKEND_STOPPED) {
      qarvi_backend_error_print(&error, stderr);
      status = 1;
    }
    break;
  }
  // The host is stopped however the loop ended, and a failure here turns an otherwise clean run
  // into status 1.
  if (qarvi_backend_host_stop(host, &error) != QARVI_BACKEND_OK) {
    qarvi_backend_error_print(&error, stderr);
    status = 1;
  }
  qarvi_backend_error_free(&error);
  // The URL in the file is no longer served, so the file goes away with the host.
  if (!ready_file.empty()) std::remove(ready_file.c_str());
  QarviBackendStats stats{};
  stats.struct_size = QARVI_BACKEND_STATS_STRUCT_SIZE;
  if (qarvi_backend_host_get_stats(host, &stats)) {
    std::fprintf(
        stderr,
        "Qarvi backend summary: accepted=%llu completed=%llu rejected=%llu client_errors=%llu "
        "server_errors=%llu\n",
        static_cast<unsigned long long>(stats.accepted), static_cast<unsigned long long>(stats.completed),
        static_cast<unsigned long long>(stats.rejected), static_cast<unsigned long long>(stats.client_errors),
        static_cast<unsigned long long>(stats.server_errors));
  }
  return status;
}

}  // namespace

// Does nothing but set the flag, since few operations are allowed inside a signal handler; the
// actual shutdown happens in the loop's thread.
void backend_signal_handler(int) {
  backend_stop_requested = 1;
}

int qarvi_backend_cli_main(int argc, char** argv) {
  if (argc < 2) return print_usage(stderr, 2);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return print_usage(stdout, 0);
  }
  Options options;
  const int parsed = parse_options(argc, argv, &options);
  if (parsed >= 0) return parsed;
  if (options.config.empty()) {
    std::fputs("ziruzed serve: --config requires a file name\n", stderr);
    return 1;
  }
  const std::string config = resolve_config(options.application, options.config);
  QarviBackendError error;
  qarvi_backend_error_init(&error);
  QarviBackendHost* host = qarvi_backend_host_create(options.application, config.c_str(), stderr, &error);
  if (host == nullptr || qarvi_backend_host_start(host, &error) != QARVI_BACKEND_OK) {
    qarvi_backend_error_print(&error, stderr);
    qarvi_backend_error_free(&error);
    qarvi_backend_host_destroy(host);
    return 1;
  }
  qarvi_backend_error_free(&error);
  // The line is built only after a successful start, because it reports the address and port of
  // the running host. If the file cannot be written, the host is stopped again and the command
  // fails.
  if (!options.ready_file.empty() && !write_ready_file(options.ready_file, ready_line(host))) {
    std::fprintf(stderr, "ziruzed serve: cannot write ready file '%s'\n", options.ready_file.c_str());
    qarvi_backend_host_stop(host, nullptr);
    qarvi_backend_host_destroy(host);
    return 1;
  }
  install_signal_handlers();
  const int status = serve(host, options.ready_file);
  qarvi_backend_host_destroy(host);
  return status;
}
