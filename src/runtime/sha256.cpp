// SHA-256 (FIPS 180-4): the context operations, the portable compression engine, the engine choice and
// the hexadecimal encoder. The x86 SHA-extension engine is in sha256_x86.cpp.
#include "runtime/sha256.h"

#include <cstring>

#include "runtime/sha256_internal.h"

namespace ylsha {
namespace {

// Feeds a message of any length through 64-byte block compression and writes the resulting eight
// state words out as a big-endian digest. A context is initialised, updated any number of times
// and finished once; between calls it carries the hash state, the bit count and the bytes of an
// incomplete block. The public functions hand the engine chosen on first use to update_with and
// final_with, so buffering and padding are the same code whichever engine compresses.
constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

// Defined outside the unnamed namespace because both engines read this one table; the extern
// declaration in the header gives the const array external linkage.
alignas(16) const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

// `n` must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotr(uint32_t x, unsigned n) {
  return (x >> n) | (x << (32 - n));
}

inline uint32_t load_be32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift; promoted to a signed int, a byte of 0x80 or
  // more would not fit after a shift by 24. Reading by bytes also works at any alignment and host
  // byte order.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

inline uint32_t small_sigma0(uint32_t x) {
  return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3);
}
inline uint32_t small_sigma1(uint32_t x) {
  return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10);
}
inline uint32_t big_sigma0(uint32_t x) {
  return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22);
}
inline uint32_t big_sigma1(uint32_t x) {
  return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25);
}
// Each bit of `x` selects the result bit: from `y` where it is 1, from `z` where it is 0.
inline uint32_t choose(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) ^ (~x & z);
}
inline uint32_t majority(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) ^ (x & z) ^ (y & z);
}

// One round; the caller rotates the roles of the eight working variables instead of moving them.
inline void round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                  uint32_t& h, uint32_t constant_plus_word) {
  const uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + constant_plus_word;
  // Only `d` and `h` are written: `d` now holds the next round's `e`, and `h` the next round's
  // `a`. The next call therefore passes the same variables shifted by one place.
  d += t1;
  h = t1 + big_sigma0(a) + majority(a, b, c);
}

void compress_block(uint32_t state[8], const uint8_t* block) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  // Each later word depends on four earlier ones, so the order is fixed: w[16] comes from w[14],
  // w[9], w[1] and w[0]. The sums rely on unsigned wrap-around modulo 2^32.
  for (int t = 16; t < 64; ++t) {
    w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  // After eight rounds every variable is back in its starting role, so the loop can repeat the
  // same eight calls and `a` to `h` match state[0] to state[7] at the end.
  for (int t = 0; t < 64; t += 8) {
    round(a, b, c, d, e, f, g, h, kRoundConstants[t] + w[t]);
    round(h, a, b, c, d, e, f, g, kRoundConstants[t + 1] + w[t + 1]);
    round(g, h, a, b, c, d, e, f, kRoundConstants[t + 2] + w[t + 2]);
    round(f, g, h, a, b, c, d, e, kRoundConstants[t + 3] + w[t + 3]);
    round(e, f, g, h, a, b, c, d, kRoundConstants[t + 4] + w[t + 4]);
    round(d, e, f, g, h, a, b, c, kRoundConstants[t + 5] + w[t + 5]);
    round(c, d, e, f, g, h, a, b, kRoundConstants[t + 6] + w[t + 6]);
    round(b, c, d, e, f, g, h, a, kRoundConstants[t + 7] + w[t + 7]);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

CompressFn select_engine() {
  return hardware_supported() ? compress_hardware : compress_portable;
}

}  // namespace

void compress_portable(uint32_t state[8], const uint8_t* blocks, size_t block_count) {
  for (size_t i = 0; i < block_count; ++i) compress_block(state, blocks + i * YL_SHA256_BLOCK_SIZE);
}

CompressFn default_engine() {
  // The CPU check runs once, on the first call; C++ makes the initialisation of a local static
  // safe when several threads arrive together.
  static const CompressFn engine = select_engine();
  return engine;
}

void update_with(YLSha256* context, const void* data, size_t length, CompressFn compress) {
  if (context == nullptr || data == nullptr || length == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Counted before `length` is reduced below, so the whole call is included.
  context->bit_length += static_cast<uint64_t>(length) * 8u;
  // With 60 bytes buffered and 10 arriving, 4 fill the block, it is compressed, and the other 6 go
  // on to the code below.
  if (context->buffered > 0) {
    const size_t room = YL_SHA256_BLOCK_SIZE - context->buffered;
    const size_t take = length < room ? length : room;
    std::memcpy(context->buffer + context->buffered, bytes, take);
    context->buffered += take;
    bytes += take;
    length -= take;
    // A block still incomplete must stop here, because the tail copy at the end writes from the
    // start of the buffer and would overwrite it.
    if (context->buffered < YL_SHA256_BLOCK_SIZE) return;
    compress(context->state, context->buffer, 1);
    context->buffered = 0;
  }
  // Whole blocks are compressed straight from the caller's bytes; only the tail is buffered.
  const size_t whole_blocks = length / YL_SHA256_BLOCK_SIZE;
  if (whole_blocks > 0) {
    compress(context->state, bytes, whole_blocks);
    bytes += whole_blocks * YL_SHA256_BLOCK_SIZE;
    length -= whole_blocks * YL_SHA256_BLOCK_SIZE;
  }
  std::memcpy(context->buffer, bytes, length);
  context->buffered = length;
}

void final_with(YLSha256* context, uint8_t digest[32], CompressFn compress) {
  if (context == nullptr || digest == nullptr) return;
  // The length field goes in the last 8 bytes of a block; a tail longer than 55 bytes leaves no room
  // for the 0x80 marker and the length, so the padding spills into a second block.
  size_t used = context->buffered;
  // At most 63 bytes are waiting, so the marker always fits.
  context->buffer[used++] = 0x80;
  // A 55-byte tail gives `used` 56 and the length fits in the same block; a 56-byte tail gives 57,
  // so 7 zeros complete this block and a second one carries 56 zeros and the length.
  if (used > YL_SHA256_BLOCK_SIZE - 8) {
    std::memset(context->buffer + used, 0, YL_SHA256_BLOCK_SIZE - used);
    compress(context->state, context->buffer, 1);
    used = 0;
  }
  std::memset(context->buffer + used, 0, YL_SHA256_BLOCK_SIZE - 8 - used);
  // Padding is written straight into the buffer, not through update_with, so the count still
  // covers the message alone.
  store_be64(context->buffer + YL_SHA256_BLOCK_SIZE - 8, context->bit_length);
  compress(context->state, context->buffer, 1);
  for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, context->state[i]);
  // Consumed: wipe the message bytes and leave a context that is plainly not initialised.
  std::memset(context, 0, sizeof *context);
}

}  // namespace ylsha

extern "C" void yl_sha256_init(YLSha256* context) {
  if (context == nullptr) return;
  std::memcpy(context->state, ylsha::kInitialState, sizeof context->state);
  context->bit_length = 0;
  std::memset(context->buffer, 0, sizeof context->buffer);
  context->buffered = 0;
}

extern "C" void yl_sha256_update(YLSha256* context, const void* data, size_t length) {
  ylsha::update_with(context, data, length, ylsha::default_engine());
}

extern "C" void yl_sha256_final(YLSha256* context, uint8_t digest[32]) {
  ylsha::final_with(context, digest, ylsha::default_engine());
}

extern "C" void yl_sha256(const void* data, size_t length, uint8_t digest[32]) {
  if (digest == nullptr) return;
  YLSha256 context;
  yl_sha256_init(&context);
  yl_sha256_update(&context, data, length);
  yl_sha256_final(&context, digest);
}

extern "C" void yl_hex_encode(const uint8_t* bytes, size_t length, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return;
  static constexpr char kDigits[] = "0123456789abcdef";
  // One byte is kept for the NUL and an odd spare byte stays unused: an `out_size` of 64 leaves
  // room for 31 bytes, and 1 for none.
  size_t count = (out_size - 1) / 2;
  if (bytes == nullptr) count = 0;
  if (length < count) count = length;
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  out[2 * count] = '\0';
}
