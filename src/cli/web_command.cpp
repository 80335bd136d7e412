// The `web` command front end of the web-gui runner.
#include "cli/web_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/driver.h"
#include "containers/bundle.h"
#include "containers/bundle_runner.h"
#include "vm/vm.h"
#include "web/web_bundle_runner.h"
#include "web/web_host.h"

namespace {

// The options listed here are matched by hand in parse_options and yl_web_cli_main, so a new
// option has to be added in both places.
constexpr const char* kUsage =
    "\n"
    "Usage:\n"
    "  ziruzed web <application.qapp> [options]\n"
    "\n"
    "Options:\n"
    "  --no-browser           Do not launch the default browser\n"
    "  --no-url               Do not print the secure launch URL\n"
    "  --port N               Bind the loopback server to port N (0 = automatic)\n"
    "  --timeout-ms N         Stop after N milliseconds without activity\n"
    "  --keep-running         Do not stop when the last WebSocket client closes\n"
    "  --trace                Trace HTTP/WebSocket activity\n"
    "  --verify               Verify the bundle without running it\n"
    "  --version              Print version information\n"
    "  --help                 Show this help\n"
    "\n"
    "The host binds only to 127.0.0.1, creates a cryptographically random\n"
    "per-launch token, validates Host and Origin headers, and serves only\n"
    "hash-verified assets embedded in application.kind=\"web-gui\" bundles.\n";

// Collects the command line before the bundle is open. `config` has no initialiser and must go
// through yl_web_config_init first. The no_browser and keep_running flags remember that the user
// decided, so that run_bundle does not overwrite the choice with the manifest's value.
struct WebOptions {
  YLWebConfig config;
  bool no_browser = false;
  bool keep_running = false;
  bool verify_only = false;
  const char* bundle_path = nullptr;
};

// Returns `status` unchanged so callers can print and return in one statement: 0 on stdout for
// requested help, 2 on stderr for missing arguments.
int print_usage(FILE* stream, int status) {
  yl_driver_print_version(stream, "ziruzed web");
  std::fputs(kUsage, stream);
  return status;
}

// Unsigned decimal through strtoul: the whole non-empty text, no overflow, at most `maximum`.
bool parse_number(const char* text, unsigned long maximum, unsigned long* value) {
  if (text[0] == '\0') return false;
  // strtoul sets errno only on failure, so a value left by an earlier call would make a valid
  // number look out of range.
  errno = 0;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  // `end` stops at the first unused character, so "80x" fails on the 'x' and "abc" fails on the
  // 'a'.
  if (errno != 0 || *end != '\0' || parsed > maximum) return false;
  *value = parsed;
  return true;
}

// Reads the option at argv[*i] that takes a number; -1 to go on, else the status to return.
int numeric_option(int argc, char** argv, int* i, unsigned long maximum, unsigned long* value) {
  // Saved before the index moves, because the message names the option and not its value.
  const char* option = argv[*i];
  if (*i + 1 >= argc) {
    std::fprintf(stderr, "ziruzed web: %s requires a value\n", option);
    return 2;
  }
  // Moves the caller's index onto the value, so the loop's own increment then steps past it. With
  // "--port 8080 app.qapp" the index goes from 1 to 2 here and to 3 in the loop. The next argument
  // is taken whatever it looks like, so "--port --trace" is reported as an invalid number.
  const char* text = argv[++*i];
  if (!parse_number(text, maximum, value)) {
    std::fprintf(stderr, "ziruzed web: invalid numeric value '%s'\n", text);
    return 2;
  }
  return -1;
}

// The options and the bundle path; -1 to go on, else the status to return.
int parse_options(int argc, char** argv, WebOptions* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    unsigned long value = 0;
    int status = -1;
    if (argument == "--no-browser") {
      options->config.open_browser = 0;
      options->no_browser = true;
    } else if (argument == "--no-url") {
      options->config.print_url = 0;
    } else if (argument == "--port") {
      status = numeric_option(argc, argv, &i, 65535, &value);
      // The limit of 65535 makes the narrowing lossless. After a failed read `value` is still 0,
      // and the status check at the end of the loop body returns before the port is used.
      options->config.port = static_cast<uint16_t>(value);
    } else if (argument == "--timeout-ms") {
      status = numeric_option(argc, argv, &i, 4294967295ul, &value);
      options->config.idle_timeout_ms = static_cast<uint32_t>(value);
    } else if (argument == "--keep-running") {
      options->config.exit_on_disconnect = 0;
      options->keep_running = true;
    } else if (argument == "--trace") {
      options->config.trace = 1;
    } else if (argument == "--verify") {
      options->verify_only = true;
    } else if (argument.starts_with("-")) {
      // Reached by anything left that starts with a dash, a lone "-" included. "--help" and
      // "--version" also end here when they are not the only argument.
      std::fprintf(stderr, "ziruzed web: unknown option '%s'\n", argv[i]);
      return 2;
    } else if (options->bundle_path != nullptr) {
      std::fputs("ziruzed web: only one application bundle may be supplied\n", stderr);
      return 2;
    } else {
      // Borrows the argv string rather than copying it.
      options->bundle_path = argv[i];
    }
    if (status != -1) return status;
  }
  if (options->bundle_path == nullptr) {
    std::fputs("ziruzed web: an application.qapp path is required\n", stderr);
    return 2;
  }
  return -1;
}

void print_verified(const YLBundle* bundle) {
  char id[65];
  yl_bundle_id_hex(bundle, id);
  std::printf("Web bundle verification OK: %s %s (entry %s, bridge %s, id %s)\n",
              yl_bundle_application_name(bundle), yl_bundle_application_version(bundle),
              yl_bundle_web_entry_resource(bundle), yl_bundle_web_bridge_version(bundle), id);
}

// An opened, verified web-gui bundle: manifest defaults, then verification or the run.
int run_bundle(const YLBundle* bundle, WebOptions* options) {
  // The manifest decides unless the command line already did: a bundle asking for a browser still
  // gets none under --no-browser. The port, timeout, URL and trace settings are not looked up in
  // the manifest here.
  if (!options->no_browser) options->config.open_browser = yl_bundle_web_open_browser(bundle) ? 1 : 0;
  if (!options->keep_running)
    options->config.exit_on_disconnect = yl_bundle_web_exit_on_disconnect(bundle) ? 1 : 0;
  // Comes before the execution limits are read, so a bad limit setting does not affect --verify.
  if (options->verify_only) {
    print_verified(bundle);
    return 0;
  }
  YLVmConfig vm_config;
  yl_vm_config_init(&vm_config);
  // Needs the initialised configuration, since it writes two of its fields and is given its error
  // stream. A refused setting returns 2, before the web error record exists.
  if (!yl_application_execution_limits(&vm_config.step_limit, &vm_config.call_depth_limit,
                                       vm_config.error_stream))
    return 2;
  YLWebError error;
  yl_web_error_init(&error);
  int exit_code = 1;
  const YLWebStatus status = yl_web_bundle_run(bundle, &vm_config, &options->config, &exit_code, &error);
  if (status != YL_WEB_OK) yl_web_error_print(&error, stderr);
  yl_web_error_free(&error);
  // The application's exit code counts only when the host itself succeeded; any other host status
  // becomes 1.
  return status == YL_WEB_OK ? exit_code : 1;
}

}  // namespace

// Settles the argument-only cases first, then parses options, opens and verifies the bundle,
// checks its kind and passes it to run_bundle. The bundle is touched only after the whole command
// line has been accepted.
extern "C" int yl_web_cli_main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view argument = argv[1];
    if (argument == "--help" || argument == "-h") return print_usage(stdout, 0);
    if (argument == "--version") {
      yl_driver_print_version(stdout, "ziruzed web");
      return 0;
    }
  }
  if (argc < 2) return print_usage(stderr, 2);
  WebOptions options;
  yl_web_config_init(&options.config);
  const int parsed = parse_options(argc, argv, &options);
  if (parsed != -1) return parsed;

  YLBundleError error;
  yl_bundle_error_init(&error);
  // Stays 1 through the failure branches; only run_bundle replaces it.
  int status = 1;
  YLBundle* bundle = yl_bundle_open(options.bundle_path, &error);
  YLBundleVerifyPolicy policy;
  yl_bundle_verify_policy_init(&policy);
  // The short circuit keeps verification from running on a bundle that did not open. Both steps
  // report into the same error record, so one print serves either failure.
  if (bundle == nullptr || !yl_bundle_verify(bundle, &policy, &error)) {
    yl_bundle_error_print(&error, stderr);
  } else if (!yl_bundle_is_web_gui_application(bundle)) {
    std::fprintf(stderr, "ziruzed web: bundle kind is '%s', not 'web-gui'\n",
                 yl_bundle_application_kind(bundle));
  } else {
    status = run_bundle(bundle, &options);
  }
  // All three branches fall through to here, so the bundle and the error record are released in
  // one place.
  yl_bundle_close(bundle);
  yl_bundle_error_free(&error);
  return status;
}
