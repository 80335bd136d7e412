// A test program around the web host: serves the files of a directory, optionally answers page
// messages with "echo:" and the message, and runs the host until it stops, so that tests can reach it
// with curl, python clients and signals as a separate process. Standard output carries the host's launch
// URL line (the ready signal), then whether the run restored the caller's signal handlers and its status.
//
//   web_host_probe [--assets DIR] [--echo] [--browser] [--trace] [--keep-running] [--idle MS]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "web/web_host.h"

namespace {

struct Probe {
  std::string directory;
  std::map<std::string, std::string> loaded;  // kept alive for the whole run
};

bool provide(void* user_data, const char* path, YLWebAsset* asset) {
  auto* probe = static_cast<Probe*>(user_data);
  if (probe->directory.empty()) return false;
  auto found = probe->loaded.find(path);
  if (found == probe->loaded.end()) {
    std::ifstream file(probe->directory + "/" + path, std::ios::binary);
    if (!file) return false;
    std::stringstream bytes;
    bytes << file.rdbuf();
    found = probe->loaded.emplace(path, bytes.str()).first;
  }
  asset->data = found->second.data();
  asset->size = found->second.size();
  return true;
}

YLWebStatus echo(void*, const char* message, size_t length, char** response, size_t* response_length,
                 YLWebError*) {
  const std::string text = "echo:" + std::string(message, length);
  *response = static_cast<char*>(std::malloc(text.size() + 1));
  if (*response == nullptr) return YL_WEB_INTERNAL_ERROR;
  std::memcpy(*response, text.c_str(), text.size() + 1);
  *response_length = text.size();
  return YL_WEB_OK;
}

void caller_handler(int) {}

bool handler_is_callers(int signal_number) {
  struct sigaction current {};
  sigaction(signal_number, nullptr, &current);
  return current.sa_handler == caller_handler;
}

}  // namespace

int main(int argc, char** argv) {
  Probe probe;
  YLWebConfig config;
  yl_web_config_init(&config);
  config.open_browser = 0;
  bool with_echo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--assets" && i + 1 < argc) {
      probe.directory = argv[++i];
    } else if (argument == "--idle" && i + 1 < argc) {
      config.idle_timeout_ms = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (argument == "--echo") {
      with_echo = true;
    } else if (argument == "--browser") {
      config.open_browser = 1;
    } else if (argument == "--trace") {
      config.trace = 1;
    } else if (argument == "--keep-running") {
      config.exit_on_disconnect = 0;
    } else {
      std::fprintf(stderr, "web_host_probe: unknown argument '%s'\n", argv[i]);
      return 2;
    }
  }
  struct sigaction callers {};
  callers.sa_handler = caller_handler;
  sigemptyset(&callers.sa_mask);
  sigaction(SIGINT, &callers, nullptr);
  sigaction(SIGTERM, &callers, nullptr);

  YLWebError error;
  yl_web_error_init(&error);
  YLWebHost* host =
      yl_web_host_create(&config, "Probe", "index.html", provide, with_echo ? echo : nullptr, &probe, &error);
  YLWebStatus status =
      host != nullptr ? yl_web_host_run(host, &error) : static_cast<YLWebStatus>(error.status);
  yl_web_error_print(&error, stderr);
  std::printf("%s\n", handler_is_callers(SIGINT) && handler_is_callers(SIGTERM) ? "signal handlers restored"
                                                                                : "signal handlers lost");
  std::printf("run status %d\n", static_cast<int>(status));
  yl_web_host_destroy(host);
  yl_web_error_free(&error);
  return status == YL_WEB_OK ? 0 : 1;
}
