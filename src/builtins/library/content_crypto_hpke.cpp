/* Content cryptography: HPKE sealing to an X25519 key (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
 * AES-256-GCM; base and auth modes, one message per context with sequence number 0) built from the
 * family's X25519, HMAC and AES-256-GCM primitives, and the built-ins CRYPTOHPKESEAL and CRYPTOHPKEOPEN
 * with their sealed MAP. */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string_view>

#include "builtins/library/content_crypto_internal.h"

using namespace qarvi::builtins;

// The identifier is "HPKE" followed by the KEM, KDF and AEAD numbers as two big-endian bytes each:
// 0x0020, 0x0001 and 0x0002. They must agree with kKemId, kKdfId and kAeadId below. The last value
// is the key length in bytes that the schedule derives.
const QcHpkeSuite qc_hpke_suite = {{'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x02}, 32};

namespace {

// The KEM steps use their own identifier, "KEM" and the KEM number alone, so values derived for
// the shared secret stay separate from those of the key schedule.
constexpr uint8_t qc_kem_suite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr uint8_t kVersionLabel[] = {'H', 'P', 'K', 'E', '-', 'v', '1'};
// Caps the input of an extract and the complete labelled info of an expand.
constexpr size_t kLabeledMaxBytes = 65792;
// The mode is the first byte of the key schedule context as well as an entry of the sealed MAP, so
// both sides derive different keys if they disagree on it.
constexpr uint8_t kModeBase = 0;
constexpr uint8_t kModeAuth = 2;
// The decimal forms of the numbers in the suite identifier, as written to the sealed MAP and
// demanded when opening.
constexpr int64_t kKemId = 32;
constexpr int64_t kKdfId = 1;
constexpr int64_t kAeadId = 2;
// The entries are kem_id, kdf_id, aead_id, mode, enc and ciphertext. sealed_map and sealed_shape
// must change together with this count.
constexpr size_t kSealedEntries = 6;

// Views the characters without the terminating NUL, which must not enter a hash. Nothing is
// copied, so the label has to outlive the span.
std::span<const uint8_t> label_bytes(const char* label) {
  return {reinterpret_cast<const uint8_t*>(label), std::strlen(label)};
}

// LabeledExtract(salt, label, input) over the suite id (`qc_labeled_extract`).
bool qc_labeled_extract(std::span<const uint8_t> suite, std::span<const uint8_t> salt, const char* label,
                        std::span<const uint8_t> input, uint8_t out[32]) {
  if (input.size() > kLabeledMaxBytes) return false;
  // The salt is the HMAC key, and the message is the version label, suite identifier, label and
  // input, in that order. An empty salt is allowed and is handled by qc_hmac.
  return qc_hmac(salt, {kVersionLabel, suite, label_bytes(label), input}, out);
}

// LabeledExpand(prk, label, info, length) over the suite id (`qc_labeled_expand`).
bool qc_labeled_expand(std::span<const uint8_t> suite, const uint8_t prk[32], const char* label,
                       std::span<const uint8_t> info, uint8_t* out, size_t length) {
  const std::span<const uint8_t> name = label_bytes(label);
  // The 2 is for the output length put in front. For the label "key" with the 10-byte suite
  // identifier and the 65-byte context this gives 2 + 7 + 10 + 3 + 65 = 87 bytes.
  const size_t labeled_length = 2 + sizeof kVersionLabel + suite.size() + name.size() + info.size();
  // The output length has to fit the two bytes written below. qc_expand applies its own lower
  // limit of 8160 afterwards.
  if (labeled_length > kLabeledMaxBytes || length > 0xffff) return false;
  CryptoBuffer labeled;
  if (!labeled.allocate(labeled_length)) return false;
  uint8_t* cursor = labeled.data();
  *cursor++ = static_cast<uint8_t>(length >> 8);
  *cursor++ = static_cast<uint8_t>(length);
  // The length prefix, written high byte first (32 becomes 0x00 0x20), is followed by these parts
  // in a fixed order. Another order would derive values that no other HPKE implementation matches.
  for (const std::span<const uint8_t> part : {std::span<const uint8_t>(kVersionLabel), suite, name, info}) {
    if (!part.empty()) std::memcpy(cursor, part.data(), part.size());
    cursor += part.size();
  }
  return qc_expand(prk, {labeled.data(), labeled_length}, out, length);
}

// Appends the bytes to the agreement's Diffie-Hellman output or KEM context.
void append(uint8_t* buffer, size_t* used, const uint8_t* bytes, size_t count) {
  std::memcpy(buffer + *used, bytes, count);
  *used += count;
}

// The key, base nonce and everything the schedule made on the way, wiped when it goes.
struct Schedule {
  uint8_t key[32] = {};
  uint8_t nonce[kQcNonceBytes] = {};
  Schedule() = default;
  // Copying is ruled out so that the key and nonce exist in one object, whose destructor wipes
  // them.
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;
  ~Schedule() {
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(nonce, sizeof nonce);
  }
};

// Shared secret and key schedule of the family's suite (`qc_hpke_schedule`).
bool qc_hpke_schedule(uint8_t mode, const QcKemAgreement& agreement, std::span<const uint8_t> info,
                      Schedule* schedule) {
  // Lives just between the two derivations and is wiped on either outcome. The && keeps the key
  // schedule from running on a secret that was not derived.
  uint8_t shared_secret[32];
  const bool ok =
      qc_hpke_shared_secret(agreement, shared_secret) &&
      qc_hpke_key_schedule(qc_hpke_suite, mode, shared_secret, info, schedule->key, schedule->nonce);
  OPENSSL_cleanse(shared_secret, sizeof shared_secret);
  return ok;
}

/* ---- The sealed MAP ------------------------------------------------------------------------------- */

bool set_entry(const QcCall& call, YLValue* map, const char* name, YLValue value) {
  YLValue key;
  if (!yl_value_try_string_n(call.runtime, name, std::strlen(name), &key)) {
    yl_value_release(&value);
    return false;
  }
  return yl_map_set(map, key, value);
}

bool octets_entry(const QcCall& call, YLValue* map, const char* name, const uint8_t* bytes, size_t count) {
  YLValue array;
  return yl_value_try_array_of_octets(call.runtime, bytes, count, &array) &&
         set_entry(call, map, name, array);
}

// Builds the result of CRYPTOHPKESEAL. The map is assembled in a local and stored in the result
// slot once complete, so a failure midway leaves the slot alone and releases the partial map.
bool sealed_map(const QcCall& call, uint8_t mode, const uint8_t enc[32], const CryptoBuffer& ciphertext) {
  YLValue map = yl_value_map();
  const bool built = set_entry(call, &map, "kem_id", yl_value_integer(kKemId)) &&
                     set_entry(call, &map, "kdf_id", yl_value_integer(kKdfId)) &&
                     set_entry(call, &map, "aead_id", yl_value_integer(kAeadId)) &&
                     set_entry(call, &map, "mode", yl_value_integer(mode)) &&
                     octets_entry(call, &map, "enc", enc, 32) &&
                     octets_entry(call, &map, "ciphertext", ciphertext.data(), ciphertext.size());
  if (!built) {
    yl_value_release(&map);
    return qc_fail(call, QcError::kMemory);
  }
  *call.result = map;
  return true;
}

// The value of the entry whose key is the STRING `name`, or NULL.
const YLValue* sealed_field(const YLValue& map, std::string_view name) {
  // Entries whose key is not a string are passed over. The returned pointer refers into the map
  // and is valid only while the map is alive and unchanged.
  for (size_t i = 0; i < yl_map_count(&map); ++i) {
    const YLMapEntry* entry = yl_map_entry_at(&map, i);
    if (qcrypto_is_string(entry->key) &&
        std::string_view(yl_value_string_data(&entry->key), yl_value_string_length(&entry->key)) == name)
      return &entry->value;
  }
  return nullptr;
}

// True when the entry is the INTEGER `expected` (`qc_field_integer`).
bool qc_field_integer(const YLValue& map, std::string_view name, int64_t expected) {
  const YLValue* value = sealed_field(map, name);
  // A missing entry or one of another kind counts as a mismatch, and the kind is tested before the
  // integer is read.
  return value != nullptr && value->kind == YL_VALUE_INTEGER && value->as.integer == expected;
}

// Checks the entry count and the four integers, so a map with an extra entry is refused even if
// the rest fits. Whether `enc` and `ciphertext` are present and well formed is left to
// sealed_bytes. The mode must be the one the caller asks for, so a base-mode message does not open
// as an authenticated one.
bool sealed_shape(const YLValue& map, uint8_t mode) {
  return map.kind == YL_VALUE_MAP && map.as.body != nullptr && yl_map_count(&map) == kSealedEntries &&
         qc_field_integer(map, "kem_id", kKemId) && qc_field_integer(map, "kdf_id", kKdfId) &&
         qc_field_integer(map, "aead_id", kAeadId) && qc_field_integer(map, "mode", mode);
}

// The bytes of a sealed MAP's entry.
bool sealed_bytes(const QcCall& call, const YLValue& map, std::string_view name, size_t min, size_t max,
                  CryptoBuffer* bytes) {
  const YLValue* value = sealed_field(map, name);
  // A missing entry is reported here; a wrong kind or length is reported by qc_bytes.
  if (value == nullptr) return qc_fail(call, QcError::kInvalid);
  return qc_bytes(call, *value, min, max, bytes);
}

}  // namespace

namespace qarvi::builtins {

// The sender's half of the KEM. It writes the ephemeral public key to `enc` and collects the
// Diffie-Hellman outputs and the public keys they came from. A null `sender` means base mode. The
// agreement must arrive with both lengths at 0, and its contents are usable only if this returns
// true.
bool qc_hpke_encap(const uint8_t ephemeral[32], const uint8_t recipient[32], EVP_PKEY* sender,
                   uint8_t enc[32], QcKemAgreement* agreement) {
  EVP_PKEY* ephemeral_key = qc_private_key(QARVI_CRYPTO_X25519, ephemeral);
  uint8_t dh[32];
  bool ok = qc_public_bytes(ephemeral_key, enc) && qc_x25519(ephemeral_key, recipient, dh);
  EVP_PKEY_free(ephemeral_key);
  if (ok) append(agreement->dh, &agreement->dh_length, dh, sizeof dh);
  append(agreement->context, &agreement->context_length, enc, 32);
  append(agreement->context, &agreement->context_length, recipient, 32);
  // In auth mode a second agreement between the sender's own key and the recipient proves who
  // sealed the message. Its output goes behind the ephemeral one, and the sender's public key goes
  // last in the context.
  if (ok && sender != nullptr) {
    uint8_t sender_public[32];
    ok = qc_x25519(sender, recipient, dh) && qc_public_bytes(sender, sender_public);
    if (ok) {
      append(agreement->dh, &agreement->dh_length, dh, sizeof dh);
      append(agreement->context, &agreement->context_length, sender_public, sizeof sender_public);
    }
  }
  OPENSSL_cleanse(dh, sizeof dh);
  return ok;
}

// The recipient's half. X25519 gives both sides the same output, so this must append in exactly
// the order of qc_hpke_encap: ephemeral then sender output, and enc, recipient key, sender key. A
// different order would yield another shared secret and fail each opening.
bool qc_hpke_decap(EVP_PKEY* recipient, const uint8_t enc[32], const uint8_t* sender,
                   QcKemAgreement* agreement) {
  uint8_t dh[32];
  uint8_t recipient_public[32];
  // The recipient's public key is derived from the private one, so the context always describes
  // the key really used.
  bool ok = qc_x25519(recipient, enc, dh) && qc_public_bytes(recipient, recipient_public);
  if (ok) {
    append(agreement->dh, &agreement->dh_length, dh, sizeof dh);
    append(agreement->context, &agreement->context_length, enc, 32);
    append(agreement->context, &agreement->context_length, recipient_public, sizeof recipient_public);
  }
  // Here `sender` is the public key the caller expects. If the message was sealed with another
  // sender key, the outputs differ and the tag check fails later.
  if (ok && sender != nullptr) {
    ok = qc_x25519(recipient, sender, dh);
    if (ok) {
      append(agreement->dh, &agreement->dh_length, dh, sizeof dh);
      append(agreement->context, &agreement->context_length, sender, 32);
    }
  }
  // The second agreement overwrites the first in `dh`, so one wipe at the end covers both.
  OPENSSL_cleanse(dh, sizeof dh);
  return ok;
}

bool qc_hpke_shared_secret(const QcKemAgreement& agreement, uint8_t out[32]) {
  uint8_t eae_prk[32];
  // Extract condenses the Diffie-Hellman outputs into one key, and expand binds it to the public
  // keys in the context. On failure `out` is wiped.
  const bool ok =
      qc_labeled_extract(qc_kem_suite, {}, "eae_prk", {agreement.dh, agreement.dh_length}, eae_prk) &&
      qc_labeled_expand(qc_kem_suite, eae_prk, "shared_secret", {agreement.context, agreement.context_length},
                        out, 32);
  OPENSSL_cleanse(eae_prk, sizeof eae_prk);
  if (!ok) OPENSSL_cleanse(out, 32);
  return ok;
}

// Derives the AEAD key and base nonce. `key` must have room for suite.key_length bytes. On failure
// both outputs are wiped, so no partial key remains.
bool qc_hpke_key_schedule(const QcHpkeSuite& suite, uint8_t mode, const uint8_t shared_secret[32],
                          std::span<const uint8_t> info, uint8_t* key, uint8_t nonce[12]) {
  // One mode byte and two 32-byte hashes: the mode at 0, psk_id_hash at 1 to 32 and info_hash at
  // 33 to 64.
  uint8_t context[65];
  uint8_t secret[32];
  context[0] = mode;
  // Base and auth mode use no pre-shared key, so its identifier and the key itself enter as empty
  // inputs. In the third step the shared secret takes the place of the salt. Changing `info`
  // changes the context and with it both outputs.
  bool ok = qc_labeled_extract(suite.id, {}, "psk_id_hash", {}, context + 1) &&
            qc_labeled_extract(suite.id, {}, "info_hash", info, context + 33) &&
            qc_labeled_extract(suite.id, {shared_secret, 32}, "secret", {}, secret) &&
            qc_labeled_expand(suite.id, secret, "key", context, key, suite.key_length) &&
            qc_labeled_expand(suite.id, secret, "base_nonce", context, nonce, kQcNonceBytes);
  OPENSSL_cleanse(context, sizeof context);
  OPENSSL_cleanse(secret, sizeof secret);
  if (!ok) {
    OPENSSL_cleanse(key, suite.key_length);
    OPENSSL_cleanse(nonce, kQcNonceBytes);
  }
  return ok;
}

bool qc_hpke_seal_call(QcCall& call) {
  // A fifth argument, the sender's key handle, selects auth mode. The argument bounds were checked
  // before dispatch.
  const bool auth = call.count == 5;
  const QarviCryptoKey* sender = auth ? qc_get_key(call, call.arguments[4], QARVI_CRYPTO_X25519) : nullptr;
  if (auth && sender == nullptr) return false;
  CryptoBuffer recipient(call.runtime), plaintext(call.runtime), info(call.runtime), additional(call.runtime);
  if (!qc_bytes(call, call.arguments[0], QARVI_CRYPTO_KEY_BYTES, QARVI_CRYPTO_KEY_BYTES, &recipient) ||
      !qc_bytes(call, call.arguments[1], 0, kQcMessageBytes, &plaintext) ||
      !qc_bytes(call, call.arguments[2], 0, kQcSmallBytes, &info) ||
      !qc_bytes(call, call.arguments[3], 0, kQcSmallBytes, &additional))
    return false;
  uint8_t ephemeral[32];
  uint8_t enc[32] = {};
  QcKemAgreement agreement;
  Schedule schedule;
  const uint8_t mode = auth ? kModeAuth : kModeBase;
  // A fresh ephemeral key for each call gives each message its own key and nonce. That is why the
  // base nonce can be used directly: sequence number 0 would leave it unchanged.
  const bool agreed =
      RAND_priv_bytes(ephemeral, sizeof ephemeral) == 1 &&
      qc_hpke_encap(ephemeral, recipient.data(), auth ? sender->provider_key : nullptr, enc, &agreement) &&
      qc_hpke_schedule(mode, agreement, {info.data(), info.size()}, &schedule);
  // Wiped before the outcome is looked at, so the failure path is covered too. A recipient key
  // that qc_x25519 rejects also ends in the provider error below.
  OPENSSL_cleanse(ephemeral, sizeof ephemeral);
  if (!agreed) return qc_fail(call, QcError::kProvider);
  CryptoBuffer ciphertext(call.runtime);
  if (!ciphertext.allocate(plaintext.size() + kQcTagBytes)) return qc_fail(call, QcError::kMemory);
  if (!qc_aead_seal(schedule.key, schedule.nonce, {plaintext.data(), plaintext.size()},
                    {additional.data(), additional.size()}, ciphertext.data()))
    return qc_fail(call, QcError::kProvider);
  return sealed_map(call, mode, enc, ciphertext);
}

// Arguments are the recipient's key handle, the sealed MAP, info, additional data and, for auth
// mode, the sender's public key as octets. Sealing takes a private handle in that last place.
bool qc_hpke_open_call(QcCall& call) {
  const QarviCryptoKey* recipient = qc_get_key(call, call.arguments[0], QARVI_CRYPTO_X25519);
  if (recipient == nullptr) return false;
  const YLValue& sealed = call.arguments[1];
  const bool auth = call.count == 5;
  // The shape is checked before any bytes are copied. A four-argument call on a map with mode 2
  // fails here as an invalid argument, not as a failed authentication.
  if (!sealed_shape(sealed, auth ? kModeAuth : kModeBase)) return qc_fail(call, QcError::kInvalid);
  CryptoBuffer sender(call.runtime), enc(call.runtime), ciphertext(call.runtime), info(call.runtime),
      additional(call.runtime);
  // The ciphertext must hold at least a tag, which keeps the subtraction for the plaintext size
  // from wrapping. The && skips the fifth argument in base mode, where it does not exist.
  if ((auth && !qc_bytes(call, call.arguments[4], QARVI_CRYPTO_KEY_BYTES, QARVI_CRYPTO_KEY_BYTES, &sender)) ||
      !sealed_bytes(call, sealed, "enc", QARVI_CRYPTO_KEY_BYTES, QARVI_CRYPTO_KEY_BYTES, &enc) ||
      !sealed_bytes(call, sealed, "ciphertext", kQcTagBytes, kQcMessageBytes + kQcTagBytes, &ciphertext) ||
      !qc_bytes(call, call.arguments[2], 0, kQcSmallBytes, &info) ||
      !qc_bytes(call, call.arguments[3], 0, kQcSmallBytes, &additional))
    return false;
  QcKemAgreement agreement;
  Schedule schedule;
  // A failed agreement or schedule gets the same error as a wrong tag, so the caller learns that
  // opening failed but not at which step.
  if (!qc_hpke_decap(recipient->provider_key, enc.data(), auth ? sender.data() : nullptr, &agreement) ||
      !qc_hpke_schedule(auth ? kModeAuth : kModeBase, agreement, {info.data(), info.size()}, &schedule))
    return qc_fail(call, QcError::kAuthentication);
  CryptoBuffer plaintext(call.runtime);
  // A ciphertext of 48 bytes leaves 32 of plaintext, and one of 16 bytes is a sealed empty
  // message.
  if (!plaintext.allocate(ciphertext.size() - kQcTagBytes)) return qc_fail(call, QcError::kMemory);
  if (!qc_aead_open(schedule.key, schedule.nonce, {ciphertext.data(), ciphertext.size()},
                    {additional.data(), additional.size()}, plaintext.data()))
    return qc_fail(call, QcError::kAuthentication);
  return qc_result(call, plaintext.data(), plaintext.size());
}

}  // namespace qarvi::builtins
