// VarnoDB round trips: pings through the client against the test peer (tests/database/varno_peer.py)
// on 127.0.0.1. The figure is the client's round trip plus the peer's Python answer; it would jump to
// the delayed-acknowledgement time (tens of milliseconds) should a request leave in two writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "database/varno_client.h"
#include "runtime/runtime.h"

namespace {

// The peer as a child process that reports its port on its standard output.
struct Peer {
  // Stays at -1 when no child was started. The destructor signals positive values only, because
  // kill with -1 would reach every process the user may signal.
  pid_t pid = -1;
  // Zero means that the peer did not become ready; the constructor reports every failure this way.
  uint16_t port = 0;
  std::filesystem::path directory;

  Peer() {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/varno-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    directory = name;
    int ends[2];
    // Both pipe ends close when the child executes Python, but the copy that dup2 puts on standard
    // output does not inherit that flag and stays open.
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    const std::string script = std::string(QARVI_SOURCE_DIR) + "/tests/database/varno_peer.py";
    const std::string data = directory.string();
    const std::string log = (directory / "peer.log").string();
    pid = fork();
    if (pid == 0) {
      dup2(ends[1], STDOUT_FILENO);
      execlp("python3", "python3", script.c_str(), "serve", "--data", data.c_str(), "--log", log.c_str(),
             "--lifetime", "600", static_cast<char*>(nullptr));
      // Reached only if Python could not be started. _exit leaves without running the exit
      // handlers or flushing the stream buffers copied from the parent.
      _exit(127);
    }
    // The parent gives up its write end so that a child that dies early shows up as end of file in
    // the read below.
    close(ends[1]);
    std::string line;
    // At most 100 passes of up to 100 ms each, so about 10 seconds. The line may arrive in pieces
    // and is collected up to its newline.
    for (int waited = 0; waited < 10000 && line.find('\n') == std::string::npos; waited += 100) {
      pollfd ready{ends[0], POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t got = read(ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      line.append(buffer, static_cast<size_t>(got));
    }
    close(ends[0]);
    // "PORT 40123" gives 40123: the number starts at index 5 and atoi stops at the newline.
    if (line.rfind("PORT ", 0) == 0) port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
  }
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Waiting for the child to end keeps the directory in place while it still runs, and leaves
      // no zombie process.
      waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
  }
};

void BM_VarnoPing(benchmark::State& state) {
  YLRuntime* runtime = yl_runtime_create(nullptr, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  yl_execution_context_enter(context);
  {
    Peer peer;
    QarviVarnoDBClientConfig config{};
    config.host = "127.0.0.1";
    config.port = peer.port;
    QarviDatabaseError error;
    qarvi_database_error_init(&error);
    QarviVarnoDBClient* client = peer.port != 0 ? qarvi_varnodb_client_create(&config, &error) : nullptr;
    if (client == nullptr || !qarvi_varnodb_client_open(client, &error)) {
      state.SkipWithError("the VarnoDB peer could not be reached");
    } else {
      for (auto _ : state) {
        YLValue answer = yl_value_null();
        if (!qarvi_varnodb_client_ping(client, &answer, &error)) state.SkipWithError("ping failed");
        yl_value_release(&answer);
      }
    }
    qarvi_varnodb_client_destroy(client);
    qarvi_database_error_free(&error);
  }
  yl_execution_context_leave(context);
  yl_execution_context_destroy(context);
  yl_runtime_destroy(runtime);
}
// A fixed count stops the library from calling the function repeatedly to find one, which would
// start a new peer each time.
BENCHMARK(BM_VarnoPing)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
