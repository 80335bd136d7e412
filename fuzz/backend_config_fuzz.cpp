// Fuzzes the backend configuration reader over arbitrary file bytes: a load either succeeds with every
// value inside its range and every route complete, or fails with a QBE15xx code, a message and nothing
// left in the record.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "net/backend_config.h"

namespace {

using fuzz_support::check;

// The file lives in memory; the reader opens it by its /proc name like any other path.
struct MemoryFile {
  int descriptor = memfd_create("qarvi-fuzz-backend-config", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(descriptor);

  void fill(const uint8_t* data, size_t size) const {
    if (descriptor < 0 || ftruncate(descriptor, 0) != 0) std::abort();
    if (size > 0 && pwrite(descriptor, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  }
};

void check_loaded(const QarviBackendConfig& c) {
  check(c.listen_address != nullptr && c.listen_address[0] != '\0');
  check(c.workers >= 1 && c.workers <= 128 && c.queue_capacity >= 1 && c.queue_capacity <= 65536);
  check(c.backlog >= 1 && c.backlog <= 65535);
  check(c.max_request_bytes >= 1024 && c.max_body_bytes <= c.max_request_bytes);
  check(c.read_timeout_ms >= 1 && c.write_timeout_ms >= 1 && c.tls_handshake_timeout_ms >= 1);
  check(c.service_tick_ms >= 1 && c.service_tick_ms <= 1000);
  check((c.tls_certificate_file == nullptr) == (c.tls_private_key_file == nullptr));
  check(c.health_path != nullptr && (c.health_path[0] == '\0' || c.health_path[0] == '/'));
  check(c.server_name != nullptr && std::strpbrk(c.server_name, "\r\n") == nullptr);
  check(c.route_count > 0 || c.health_path[0] != '\0');
  check(c.route_count <= QARVI_BACKEND_MAX_ROUTES && c.route_count <= c.route_capacity);
  for (size_t i = 0; i < c.route_count; ++i) {
    const QarviBackendRoute& route = c.routes[i];
    check(route.name != nullptr && backend_valid_method(route.method) && route.path != nullptr);
    check(route.path[0] == '/' && backend_valid_route_path(route.path));
    check(route.handler != nullptr && route.handler[0] != '\0' && route.parameter_count <= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  file.fill(data, size);
  QarviBackendConfig config;
  QarviBackendError error;
  qarvi_backend_error_init(&error);
  if (backend_config_load(file.path.c_str(), &config, &error)) {
    check(error.message == nullptr && error.status == QARVI_BACKEND_OK);
    check_loaded(config);
  } else {
    check(error.message != nullptr && error.message[0] != '\0' && std::strncmp(error.code, "QBE15", 5) == 0);
    check(error.status != QARVI_BACKEND_OK && config.routes == nullptr && config.listen_address == nullptr);
  }
  backend_config_free(&config);
  qarvi_backend_error_free(&error);
  return 0;
}
