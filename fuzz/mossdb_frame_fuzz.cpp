// Fuzzes the MossDB client's frame and answer readers. The first byte picks the operation the answer
// belongs to and the path: raw bytes read as frames off the socket (length, sequence number, size, tag:
// a frame that was not sealed with the session's key must never be handed out), or a plaintext sealed
// by a server session and read back as the answer to a request (the reader must give a result of the
// operation's kind, a server error text, or refuse it, and release everything it built).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "database/mossdb_messages.h"
#include "database/mossdb_protocol.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

// Small enough that a fuzz input never fills the socket buffer before the client reads it.
constexpr size_t kMaxInput = 65536;
constexpr uint32_t kLimit = 65536;

struct Pair {
  QarviMossDBSession client{};
  QarviMossDBSession server{};
  Pair() {
    int ends[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    const uint8_t key[32] = {7}, client_nonce[32] = {1}, server_nonce[32] = {2};
    check(qmd_derive_session(key, sizeof key, client_nonce, server_nonce, true, ends[0], kLimit, &client));
    check(qmd_derive_session(key, sizeof key, client_nonce, server_nonce, false, ends[1], kLimit, &server));
  }
  ~Pair() {
    qmd_session_close(&client);
    qmd_session_close(&server);
  }
};

void check_answer(const uint8_t* data, size_t size, uint8_t operation) {
  YLValue result = yl_value_null();
  char* text = nullptr;
  const QmdResponseOutcome outcome = qmd_read_response(data, size, operation, &result, &text);
  if (outcome == QMD_RESPONSE_SUCCESS) {
    check(text == nullptr);
    if (operation == QMD_OPERATION_EXECUTE) {
      check(result.kind == YL_VALUE_INTEGER || result.kind == YL_VALUE_NUMBER);
    } else {
      check(result.kind == YL_VALUE_ARRAY);
      for (size_t i = 0; i < yl_array_count(&result); ++i)
        check(yl_array_at(&result, i)->kind == YL_VALUE_MAP);
    }
  } else {
    check(result.kind == YL_VALUE_NULL);
    check((outcome == QMD_RESPONSE_ERROR) == (text != nullptr));
    if (text != nullptr) check(text[0] != '\0');
  }
  yl_value_release(&result);
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::EnteredContext entered;
  if (size == 0 || size > kMaxInput) return 0;
  const uint8_t operation = (data[0] & 1) != 0 ? QMD_OPERATION_QUERY : QMD_OPERATION_EXECUTE;
  const bool sealed = (data[0] & 2) != 0;
  ++data;
  --size;
  Pair pair;
  if (sealed) {
    check(qmd_session_send(&pair.server, data, size));
  } else if (size != 0) {
    check(write(pair.server.socket, data, size) == static_cast<ssize_t>(size));
  }
  shutdown(pair.server.socket, SHUT_WR);  // the stream ends where the input ends
  uint8_t* plaintext = nullptr;
  size_t plaintext_size = 0;
  const bool received = qmd_session_receive(&pair.client, &plaintext, &plaintext_size);
  check(received == sealed);
  if (!received) {
    check(plaintext == nullptr && plaintext_size == 0 && pair.client.receive_sequence == 0);
    return 0;
  }
  check(plaintext_size == size && (size == 0 || std::memcmp(plaintext, data, size) == 0));
  check(pair.client.receive_sequence == 1);
  check_answer(plaintext, plaintext_size, operation);
  std::free(plaintext);
  return 0;
}
