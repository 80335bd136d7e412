// SHA-1, Base64 and the WebSocket accept value of the web host.
#include "web/web_accept_key.h"

#include <algorithm>
#include <cstring>

namespace qarvi::web {

namespace {

// Turns a client's key into the text that answers a WebSocket handshake: websocket_accept_value
// hashes the key and a fixed suffix, then writes the 20-byte digest as Base64. Sha1 gathers input
// in a 64-byte block and folds each full block into five state words, so the input may be split
// anywhere. finish pads through update as well, which leaves the object spent after one digest.
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// `bits` must lie between 1 and 31: a shift of a 32-bit value by 32 is undefined.
constexpr uint32_t rotate_left(uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

}  // namespace

void Sha1::transform(const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
  }
  for (int i = 16; i < 80; ++i) w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const uint32_t next = rotate_left(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotate_left(b, 30);
    b = a;
    a = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha1::update(const void* bytes, size_t length) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  total_bytes_ += length;
  while (length > 0) {
    // Takes no more than the block has room for: 70 bytes into an empty block hash 64 and leave 6,
    // so block_length_ is below 64 on return.
    const size_t take = std::min(length, sizeof block_ - block_length_);
    std::memcpy(block_ + block_length_, data, take);
    block_length_ += take;
    data += take;
    length -= take;
    if (block_length_ == sizeof block_) {
      transform(block_);
      block_length_ = 0;
    }
  }
}

Sha1Digest Sha1::finish() {
  // Read before the padding, because update adds the padding bytes to total_bytes_ too.
  const uint64_t bits = total_bytes_ * 8;
  const uint8_t one = 0x80;
  update(&one, 1);
  // Zeros run until 8 bytes are left for the length: 52 of them after a 3-byte input. A block
  // already filled past 56 is completed and hashed first.
  const uint8_t zero = 0;
  while (block_length_ != 56) update(&zero, 1);
  uint8_t length_bytes[8];
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  update(length_bytes, sizeof length_bytes);
  Sha1Digest digest;
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(state_[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

Sha1Digest sha1(std::string_view bytes) {
  Sha1 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

size_t base64_encode(const void* bytes, size_t length, char* out) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  char* next = out;
  for (size_t i = 0; i < length; i += 3) {
    const size_t left = length - i;
    // Missing bytes count as 0: the single byte 0x4D gives the indexes 19 and 16, hence "TQ==".
    const uint32_t group = static_cast<uint32_t>(data[i]) << 16 | (left > 1 ? data[i + 1] << 8 : 0) |
                           (left > 2 ? data[i + 2] : 0);
    *next++ = kBase64Alphabet[group >> 18];
    *next++ = kBase64Alphabet[(group >> 12) & 63];
    *next++ = left > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    *next++ = left > 2 ? kBase64Alphabet[group & 63] : '=';
  }
  *next = '\0';
  return static_cast<size_t>(next - out);
}

AcceptValue websocket_accept_value(std::string_view key) {
  Sha1 hash;
  hash.update(key.data(), key.size());
  // The minus 1 keeps the array's closing NUL out of the hash.
  hash.update(kWebSocketGuid, sizeof kWebSocketGuid - 1);
  const Sha1Digest digest = hash.finish();
  AcceptValue value;
  // 20 bytes are six full groups and one of two bytes, so 24 + 4 characters and the NUL fill the
  // array exactly.
  base64_encode(digest.data(), digest.size(), value.data());
  return value;
}

}  // namespace qarvi::web
