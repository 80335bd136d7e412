// Fuzzes the HTTP/1.1 response reader: the first byte chooses the method (HEAD or GET) and the body
// limit, the rest is what the peer sends before closing, written by a thread into a socket pair. Every
// input gives a final response within the limits (status 200 to 599, at most 256 lower-case headers with
// clean values, a body no larger than the limit) or is refused with a QUR code and a message.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "fuzz_support.h"
#include "net/url/http_response.h"
#include "runtime/socket.h"

namespace {

constexpr size_t kLimits[] = {0, 1, 16, 1000, 65536, 8388608, 3, 4096};

void check_response(const QarviUrlResponse& response, size_t maximum, bool head) {
  fuzz_support::check(response.status_code >= 200 && response.status_code <= 599);
  fuzz_support::check(std::strcmp(response.http_version, "HTTP/1.0") == 0 ||
                      std::strcmp(response.http_version, "HTTP/1.1") == 0);
  fuzz_support::check(response.header_count <= QARVI_URL_RESPONSE_HEADER_MAX_COUNT);
  for (size_t i = 0; i < response.header_count; ++i) {
    const char* name = response.headers[i].name;
    fuzz_support::check(qur_header_name_valid(name));
    for (const char* p = name; *p != '\0'; ++p) fuzz_support::check(*p < 'A' || *p > 'Z');
    for (const char* p = response.headers[i].value; *p != '\0'; ++p)
      fuzz_support::check((static_cast<unsigned char>(*p) >= 0x20 || *p == '\t') && *p != 0x7F);
  }
  fuzz_support::check(response.body.length <= maximum);
  if (head) fuzz_support::check(response.body.length == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool head = (data[0] & 1) != 0;
  const size_t maximum = kLimits[(data[0] >> 1) & 7];
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread writer([fd = fds[1], bytes = data + 1, length = size - 1] {
    size_t offset = 0;
    while (offset < length) {
      const ssize_t sent = yl_socket_send(fd, bytes + offset, length - offset);
      if (sent <= 0) break;
      offset += static_cast<size_t>(sent);
    }
    shutdown(fd, SHUT_WR);
  });
  QarviUrlTransport transport;
  qur_transport_init(&transport);
  transport.socket = fds[0];
  QarviUrlReader reader;
  qur_reader_init(&reader, &transport, qur_now_ms() + 20000, 10000);
  QarviUrlResponse response{};
  QarviUrlError error;
  qarvi_url_error_init(&error);
  if (qur_read_response(&reader, head ? "HEAD" : "GET", maximum, &response, &error)) {
    check_response(response, maximum, head);
  } else {
    fuzz_support::check(std::strncmp(error.code, "QUR", 3) == 0 && error.message != nullptr);
  }
  // Unblock the writer: a peer whose response was refused early may still be sending.
  qur_transport_close(&transport);
  writer.join();
  close(fds[1]);
  qur_reader_free(&reader);
  qur_http_response_free(&response);
  qarvi_url_error_free(&error);
  return 0;
}
