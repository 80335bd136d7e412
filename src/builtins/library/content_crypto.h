/* Content cryptography: authenticated encryption (AES-256-GCM), Ed25519 signatures, X25519 key
 * agreement, HKDF-SHA256, HPKE sealing to an X25519 key (RFC 9180: DHKEM(X25519, HKDF-SHA256),
 * HKDF-SHA256, AES-256-GCM, base and auth modes) and saved key records under a pass phrase. Keys live in
 * key handles, NATIVE_RESOURCE values ("qarvi.crypto.key.v1") whose 32 raw bytes never reach program
 * variables; data travels as ARRAYs of INTEGER octets. Saved key records are written and read through
 * PRIVATEWRITE and PRIVATEREAD of the first-run family. The dispatcher's entry points are declared in
 * builtins/core/library_groups.h; here stand the payload of a key handle and the saved key record.
 *
 * A saved key record is "qarvi-key-v1:" followed by 90 bytes as 180 lower-case hexadecimal digits: the
 * 42-byte QarviSavedKeyHeader (magic "QARKEY1!", algorithm, version 1, PBKDF2 iteration count 600000
 * big-endian, salt, nonce), then the 32 key bytes sealed with AES-256-GCM under the PBKDF2-HMAC-SHA256
 * key of the pass phrase, with the header as additional data, and the 16-byte tag.
 *
 * Ownership: argument values are lent; a result slot receives one reference for the caller; error texts
 * are constants. A key handle owns its QarviCryptoKey, which its finalizer wipes and frees; its payload
 * is reachable only in its runtime, on its creating thread, while it is open. Every buffer that held key
 * bytes, plaintext, shared secrets or derived material is wiped before it is freed. No shared state, no
 * locks, no threads. */
#ifndef QARVI_BUILTINS_LIBRARY_CONTENT_CRYPTO_H
#define QARVI_BUILTINS_LIBRARY_CONTENT_CRYPTO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "builtins/core/library_groups.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The algorithm of a key; the same numbers are stored in saved key records. */
typedef enum QarviCryptoAlgorithm {
  QARVI_CRYPTO_AES_256_GCM = 1,
  QARVI_CRYPTO_ED25519 = 2,
  QARVI_CRYPTO_X25519 = 3
} QarviCryptoAlgorithm;

#define QARVI_CRYPTO_KEY_TYPE_NAME "qarvi.crypto.key.v1"
#define QARVI_CRYPTO_KEY_BYTES 32u

struct evp_pkey_st;

/* The payload of a key handle. */
typedef struct QarviCryptoKey {
  uint32_t algorithm;                    /* QarviCryptoAlgorithm */
  uint8_t bytes[QARVI_CRYPTO_KEY_BYTES]; /* AES key, Ed25519 seed or X25519 private key */
  struct evp_pkey_st* provider_key;      /* made from the bytes for ED25519 and X25519; else NULL */
  YLRuntime* runtime;                    /* whose allocator holds the payload */
} QarviCryptoKey;

#define QARVI_SAVED_KEY_PREFIX "qarvi-key-v1:"
#define QARVI_SAVED_KEY_MAGIC "QARKEY1!"
#define QARVI_SAVED_KEY_ITERATIONS 600000u
#define QARVI_SAVED_KEY_RECORD_LENGTH 193u /* the prefix and 180 hexadecimal digits */

/* The first 42 bytes of a saved key, the additional data of its seal. */
typedef struct QarviSavedKeyHeader {
  char magic[8];         /* "QARKEY1!", no NUL */
  uint8_t algorithm;     /* QarviCryptoAlgorithm */
  uint8_t version;       /* 1 */
  uint8_t iterations[4]; /* 600000, big-endian */
  uint8_t salt[16];
  uint8_t nonce[12];
} QarviSavedKeyHeader;

/* The 90 bytes of a saved key record. */
typedef struct QarviSavedKey {
  QarviSavedKeyHeader header;
  uint8_t sealed[48]; /* the 32 key bytes sealed, then the tag */
} QarviSavedKey;

/* Reads the `length` bytes of `text` as a saved key record. True with *record filled when the text is
 * the prefix and 180 lower-case hexadecimal digits whose bytes carry the magic, an algorithm from 1 to 3,
 * version 1 and the count 600000; false, with *record cleared, for anything else and for NULL
 * arguments. Nothing is decrypted here. */
bool qarvi_crypto_saved_key_parse(const char* text, size_t length, QarviSavedKey* record);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviSavedKeyHeader) == 42, "QarviSavedKeyHeader layout");
static_assert(sizeof(QarviSavedKey) == 90, "QarviSavedKey layout");
#endif

#endif
