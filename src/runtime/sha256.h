/* SHA-256 (FIPS 180-4) as a streaming context and a one-shot function, and the lowercase hexadecimal
 * encoder with which digests are shown and compared as text. Every identity of the system (modules,
 * form resources, archives, standalone executables) is a digest made here.
 *
 * The caller owns every context and buffer; nothing is allocated and nothing is kept. A context belongs
 * to one caller at a time; the one-shot function and the encoder use no shared state. */
#ifndef QARVI_RUNTIME_SHA256_H
#define QARVI_RUNTIME_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_SHA256_DIGEST_SIZE 32u
#define YL_SHA256_BLOCK_SIZE 64u

typedef struct YLSha256 {
  uint32_t state[8];   /* working hash value */
  uint64_t bit_length; /* message length in bits, modulo 2^64 */
  uint8_t buffer[64];  /* bytes of the block not yet compressed */
  uint64_t buffered;   /* bytes waiting in `buffer`, 0 to 63 between calls */
} YLSha256;

/* Sets the initial hash value and clears length, buffer and count. A NULL context is ignored. */
void yl_sha256_init(YLSha256* context);

/* Appends `length` bytes of `data` to the message. A NULL context, NULL data or a zero length leave
 * the context unchanged. */
void yl_sha256_update(YLSha256* context, const void* data, size_t length);

/* Pads the message, writes the 32-byte digest and consumes the context: it must be initialised again
 * before further use. Does nothing when the context or the digest is NULL. */
void yl_sha256_final(YLSha256* context, uint8_t digest[32]);

/* The digest of `length` bytes of `data` in one call (NULL data hashes as the empty message). Does
 * nothing when `digest` is NULL. */
void yl_sha256(const void* data, size_t length, uint8_t digest[32]);

/* Writes `bytes` as lowercase hexadecimal pairs, high nibble first, into `out` and terminates the text
 * with a NUL. Encodes min(length, (out_size - 1) / 2) bytes and silently drops the rest, so 32 bytes
 * need 65 bytes of room. Does nothing for a NULL `out` or an `out_size` of 0; NULL `bytes` encode as
 * the empty text. */
void yl_hex_encode(const uint8_t* bytes, size_t length, char* out, size_t out_size);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLSha256) == 112, "YLSha256 layout");
#endif

#endif
