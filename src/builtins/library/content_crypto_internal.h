/* What the content-cryptography sources share; not part of the public interface: the call record and
 * its failures, byte-array arguments and results, key handles, and the primitives that HPKE and saved
 * keys build on (AES-256-GCM, X25519, HMAC-SHA256 and HKDF-Expand). */
#ifndef QARVI_BUILTINS_LIBRARY_CONTENT_CRYPTO_INTERNAL_H
#define QARVI_BUILTINS_LIBRARY_CONTENT_CRYPTO_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "builtins/library/content_crypto.h"
#include "builtins/library/crypto_internal.h"

/* Byte bounds of the family. */
constexpr size_t kQcMessageBytes = 1048576;
constexpr size_t kQcSmallBytes = 65536;
constexpr size_t kQcNonceBytes = 12;
constexpr size_t kQcTagBytes = 16;
constexpr size_t kQcSignatureBytes = 64;

/* One call of a built-in after the common steps: its entered context and that context's runtime. */
struct QcCall {
  YLExecutionContext* context;
  YLRuntime* runtime;
  const YLValue* arguments;
  size_t count;
  YLValue* result;
  QarviBuiltinError* error;
};

/* The family's failures, each with its code and message. */
enum class QcError {
  kInvalid,        /* QCRYPTO2201 */
  kProvider,       /* QCRYPTO2202 */
  kKey,            /* QCRYPTO2203 */
  kAuthentication, /* QCRYPTO2204 */
  kAgreement,      /* QCRYPTO2205 */
  kContext,        /* QCRYPTO2208, the common context check */
  kKeyContext,     /* QCRYPTO2208, making a handle */
  kCloseContext,   /* QCRYPTO2208, closing a handle */
  kStorage,        /* QCRYPTO2210 */
  kMemory          /* QCRYPTO2290 */
};

namespace qarvi::builtins {

/* Fills the record and answers false, so that failures read `return qc_fail(...)`. */
bool qc_fail(QarviBuiltinError* error, QcError failure);
inline bool qc_fail(const QcCall& call, QcError failure) {
  return qc_fail(call.error, failure);
}

}  // namespace qarvi::builtins

/* The octets of a byte-array argument with `min` to `max` elements into *bytes (`qc_bytes`): false with
 * QCRYPTO2201 for anything but an ARRAY of INTEGERs 0 to 255 of that length, QCRYPTO2290 when the buffer
 * cannot be had. */
bool qc_bytes(const QcCall& call, const YLValue& value, size_t min, size_t max, CryptoBuffer* bytes);
/* The bytes as a new ARRAY in *call.result (`qc_result`); QCRYPTO2290 on exhaustion. */
bool qc_result(const QcCall& call, const uint8_t* bytes, size_t count);

/* ---- Key handles ---------------------------------------------------------------------------------- */

/* The payload of an open key handle visible to the caller, of `algorithm` (0: any), or NULL with
 * QCRYPTO2203 in the record (`qc_get_key`). */
QarviCryptoKey* qc_get_key(const QcCall& call, const YLValue& value, uint32_t algorithm);
/* A new key handle of the algorithm from the 32 bytes in *call.result (`qc_make_key`). */
bool qc_make_key(const QcCall& call, uint32_t algorithm, const uint8_t bytes[QARVI_CRYPTO_KEY_BYTES]);

namespace qarvi::builtins {

/* True for a NATIVE_RESOURCE made by this family (type name and finalizer), open or closed. */
bool qc_is_key_handle(const YLValue& value);
/* A provider key object of the private X25519 or Ed25519 key, or NULL. */
struct evp_pkey_st* qc_private_key(uint32_t algorithm, const uint8_t bytes[QARVI_CRYPTO_KEY_BYTES]);
/* The 32-byte raw public key of a provider key object; false when the provider fails. */
bool qc_public_bytes(struct evp_pkey_st* key, uint8_t out[QARVI_CRYPTO_KEY_BYTES]);

bool qc_key_generate(QcCall& call); /* CRYPTOKEYGEN */
bool qc_key_import(QcCall& call);   /* CRYPTOKEYIMPORT */
bool qc_key_public(QcCall& call);   /* CRYPTOPUBLICKEY */
bool qc_key_close(QcCall& call);    /* CRYPTOKEYCLOSE */

}  // namespace qarvi::builtins

/* ---- Primitives ----------------------------------------------------------------------------------- */

/* The X25519 shared secret of our key and the peer's public key; false when the agreement fails or gives
 * all zeros (a low-order peer point). */
bool qc_x25519(struct evp_pkey_st* own, const uint8_t peer[32], uint8_t out[32]);

/* HMAC-SHA256 keyed with `key` (an empty key counts as 32 zero bytes) over the parts one after the other
 * (`qc_hmac`); false when the provider fails. */
bool qc_hmac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
             uint8_t out[32]);
/* HKDF-Expand with HMAC-SHA256 of the 32-byte pseudorandom key over `info`, `length` (at most 8160)
 * bytes into `out` (`qc_expand`). */
bool qc_expand(const uint8_t prk[32], std::span<const uint8_t> info, uint8_t* out, size_t length);

namespace qarvi::builtins {

/* AES-256-GCM with a 12-byte nonce; the additional data goes in first. Sealing writes length + 16 bytes
 * (ciphertext, then tag); opening takes length >= 16 sealed bytes and writes length - 16, false above
 * all for a tag mismatch. */
bool qc_aead_seal(const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> plaintext,
                  std::span<const uint8_t> additional, uint8_t* out);
bool qc_aead_open(const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> sealed,
                  std::span<const uint8_t> additional, uint8_t* out);

}  // namespace qarvi::builtins

/* ---- HPKE and saved keys -------------------------------------------------------------------------- */

/* A suite of the key schedule: its 10-byte id ("HPKE", KEM, KDF and AEAD ids big-endian) and the
 * AEAD key length. The built-ins use qc_hpke_suite (0x0020, 0x0001, 0x0002; 32-byte keys). */
struct QcHpkeSuite {
  uint8_t id[10];
  size_t key_length;
};
extern const QcHpkeSuite qc_hpke_suite;

/* What the KEM of one seal or open agrees on: the Diffie-Hellman output (32 bytes, 64 in auth mode) and
 * the KEM context (enc, the recipient's public key and, in auth mode, the sender's); wiped when it goes. */
struct QcKemAgreement {
  uint8_t dh[64] = {};
  size_t dh_length = 0;
  uint8_t context[96] = {};
  size_t context_length = 0;
  QcKemAgreement() = default;
  QcKemAgreement(const QcKemAgreement&) = delete;
  QcKemAgreement& operator=(const QcKemAgreement&) = delete;
  ~QcKemAgreement() {
    OPENSSL_cleanse(dh, sizeof dh);
    OPENSSL_cleanse(context, sizeof context);
  }
};

/* CRYPTOKEYSAVE (save) and CRYPTOKEYLOAD. */
bool qc_vault_call(QcCall& call, bool save);

namespace qarvi::builtins {

/* The sender's side: the ephemeral key made from the 32 secret bytes, its public key in `enc`, and the
 * agreement with the recipient's public key (and the sender's key in auth mode, when `sender` is given).
 * False when an agreement fails or gives all zeros. */
bool qc_hpke_encap(const uint8_t ephemeral[32], const uint8_t recipient[32], struct evp_pkey_st* sender,
                   uint8_t enc[32], QcKemAgreement* agreement);
/* The recipient's side, with the sender's public key in auth mode (`sender` given). */
bool qc_hpke_decap(struct evp_pkey_st* recipient, const uint8_t enc[32], const uint8_t* sender,
                   QcKemAgreement* agreement);
/* ExtractAndExpand of DHKEM(X25519, HKDF-SHA256): the 32-byte shared secret. */
bool qc_hpke_shared_secret(const QcKemAgreement& agreement, uint8_t out[32]);
/* The key schedule without pre-shared key: the AEAD key (suite.key_length bytes) and base nonce. */
bool qc_hpke_key_schedule(const QcHpkeSuite& suite, uint8_t mode, const uint8_t shared_secret[32],
                          std::span<const uint8_t> info, uint8_t* key, uint8_t nonce[12]);

bool qc_hpke_seal_call(QcCall& call); /* CRYPTOHPKESEAL */
bool qc_hpke_open_call(QcCall& call); /* CRYPTOHPKEOPEN */

}  // namespace qarvi::builtins

#endif
