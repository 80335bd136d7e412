// Fuzzes the VarnoDB client's answer reader over a real socket: the bytes are what a server sends back
// (frame header and payload) for one ping. The exchange must end in a MAP or a clean error record, count
// only answers that decoded to a MAP, and close the connection exactly on transport and length faults.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "database/varno_client.h"
#include "fuzz_support.h"

namespace {

// Small enough that a fuzz input never fills the socket buffer before the client reads it.
constexpr size_t kMaxInput = 65536;

QarviVarnoDBClient* make_client() {
  QarviVarnoDBClientConfig config{};
  config.host = "127.0.0.1";
  config.max_message_bytes = 4096;
  config.request_timeout_ms = 1000;
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  QarviVarnoDBClient* client = qarvi_varnodb_client_create(&config, &error);
  qarvi_database_error_free(&error);
  fuzz_support::check(client != nullptr);
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::EnteredContext entered;
  if (size > kMaxInput) return 0;
  int ends[2];
  fuzz_support::check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  fuzz_support::check(write(ends[1], data, size) == static_cast<ssize_t>(size));
  shutdown(ends[1], SHUT_WR);  // the answer ends where the input ends

  QarviVarnoDBClient* client = make_client();
  client->socket = ends[0];  // an open connection whose server speaks the input
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  YLValue answer = yl_value_null();
  const bool ok = qarvi_varnodb_client_ping(client, &answer, &error);
  if (ok) {
    fuzz_support::check(answer.kind == YL_VALUE_MAP && error.status == 0);
    fuzz_support::check(qarvi_varnodb_client_request_count(client) == 1);
  } else {
    fuzz_support::check(answer.kind == YL_VALUE_NULL && error.message != nullptr);
    fuzz_support::check(std::strncmp(error.code, "QDB", 3) == 0);
    const bool transport = error.status == QARVI_DATABASE_IO_ERROR ||
                           std::strncmp(error.message, "VarnoDB returned invalid response length", 40) == 0;
    fuzz_support::check(qarvi_varnodb_client_is_open(client) == !transport);
    fuzz_support::check(qarvi_varnodb_client_request_count(client) ==
                        (error.status == QARVI_DATABASE_SQL_ERROR ? 1u : 0u));
  }
  yl_value_release(&answer);
  qarvi_database_error_free(&error);
  qarvi_varnodb_client_destroy(client);  // closes ends[0] when still open
  close(ends[1]);
  return 0;
}
