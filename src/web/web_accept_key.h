// The WebSocket accept value of the web host, with the host's own SHA-1 (FIPS 180-4) and Base64 (RFC
// 4648, standard alphabet, "=" padding): the host links no cryptographic library for one digest.
// Pure functions of their inputs; any thread.
#ifndef QARVI_WEB_WEB_ACCEPT_KEY_H
#define QARVI_WEB_WEB_ACCEPT_KEY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarvi::web {

using Sha1Digest = std::array<uint8_t, 20>;

// SHA-1 over any number of appended pieces.
class Sha1 {
 public:
  void update(const void* bytes, size_t length);
  Sha1Digest finish();

 private:
  void transform(const uint8_t* block);

  uint32_t state_[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  uint8_t block_[64] = {};
  size_t block_length_ = 0;
  uint64_t total_bytes_ = 0;
};

Sha1Digest sha1(std::string_view bytes);

// Writes the Base64 text of the bytes and a NUL into `out`, which holds 4 * ((length + 2) / 3) + 1
// bytes; answers the text's length.
size_t base64_encode(const void* bytes, size_t length, char* out);

// Base64 of the SHA-1 of the key followed by the RFC 6455 GUID: 28 characters and a NUL.
using AcceptValue = std::array<char, 29>;
AcceptValue websocket_accept_value(std::string_view key);

}  // namespace qarvi::web

#endif
