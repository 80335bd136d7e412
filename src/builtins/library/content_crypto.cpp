/* Content cryptography: the name table and common steps of the family, byte arrays, and the AEAD,
 * signature, key-agreement and HKDF built-ins over OpenSSL's AES-256-GCM, Ed25519, X25519 and HMAC. */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "builtins/library/content_crypto_internal.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"

using namespace qarvi::builtins;

namespace {

// One row of the error table. Both pointers refer to string literals, so a QarviBuiltinError can
// keep them after the call without owning or freeing anything.
struct Failure {
  const char* code;
  const char* message;
};

// The numeric value of a QcError is the row number here, as qc_fail indexes this table directly.
// Rows must therefore stay in the order of the enumerators. Several rows share the code
// QCRYPTO2208 and differ in their message alone, so the code does not identify a row.
constexpr Failure kFailures[] = {
    {"QCRYPTO2201", "Invalid cryptographic arguments or byte limits."},
    {"QCRYPTO2202", "Cryptographic provider operation failed."},
    {"QCRYPTO2203", "Key is closed, has the wrong algorithm, or belongs to another runtime/thread."},
    {"QCRYPTO2204", "Cryptographic authentication failed."},
    {"QCRYPTO2205", "Key agreement failed or rejected a low-order public key."},
    {"QCRYPTO2208", "Cryptographic operations require an entered execution context."},
    {"QCRYPTO2208", "Cryptographic keys require their runtime owner thread and entered context."},
    {"QCRYPTO2208", "Key close requires its owning runtime and creator thread."},
    {"QCRYPTO2210", "Protected encrypted key storage is unavailable or unsafe."},
    {"QCRYPTO2290", "Cannot allocate bounded cryptographic state."},
};

// HKDF numbers its blocks with one octet starting at 1, which allows 255 blocks of 32 SHA-256
// bytes, 8160 in total. hkdf_call checks the limit for programs and qc_expand checks it again for
// its other callers.
constexpr size_t kHkdfMaxLength = 255 * 32;

/* ---- AEAD ----------------------------------------------------------------------------------------- */

struct CipherContext {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ~CipherContext() {
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
  }
  bool ready() const { return cipher != nullptr && context != nullptr; }
};

// Feeds the additional data (when there is any) and the data; `out` receives as many bytes as went in.
bool aead_update(EVP_CIPHER_CTX* context, std::span<const uint8_t> data, std::span<const uint8_t> additional,
                 uint8_t* out) {
  // A null output pointer tells OpenSSL that the input is additional data, which is authenticated
  // but not encrypted. It has to be fed before the data. Empty spans are skipped, so their
  // possibly null pointers never reach the provider. The casts to int rely on the size limits that
  // callers set.
  int written = 0;
  if (!additional.empty() && EVP_CipherUpdate(context, nullptr, &written, additional.data(),
                                              static_cast<int>(additional.size())) != 1)
    return false;
  // GCM works as a stream cipher and holds no partial block back, so 20 bytes in must give 20
  // bytes out. Any other count is treated as a failure.
  if (!data.empty() &&
      (EVP_CipherUpdate(context, out, &written, data.data(), static_cast<int>(data.size())) != 1 ||
       static_cast<size_t>(written) != data.size()))
    return false;
  return true;
}

bool aead_start(const CipherContext& state, const uint8_t key[32], const uint8_t nonce[12], bool seal) {
  // The order matters: the first init selects the cipher and direction, the control call sets the
  // nonce length, and the second init loads key and nonce, reading the nonce at that length.
  // Nothing is initialised when a fetch or allocation in `state` failed.
  return state.ready() &&
         EVP_CipherInit_ex2(state.context, state.cipher, nullptr, nullptr, seal, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(state.context, EVP_CTRL_GCM_SET_IVLEN, kQcNonceBytes, nullptr) == 1 &&
         EVP_CipherInit_ex2(state.context, nullptr, key, nonce, seal, nullptr) == 1;
}

/* ---- Built-ins on byte arrays --------------------------------------------------------------------- */

// CRYPTOAEADSEAL and CRYPTOAEADOPEN (`qc_aead_call`).
bool qc_aead_call(QcCall& call, bool seal) {
  const QarviCryptoKey* key = qc_get_key(call, call.arguments[0], QARVI_CRYPTO_AES_256_GCM);
  if (key == nullptr) return false;
  CryptoBuffer nonce(call.runtime), data(call.runtime), additional(call.runtime), out(call.runtime);
  // Opening needs at least a whole tag, which keeps the subtraction for out_size from wrapping
  // below zero. The upper limit grows by the tag as well, so the longest message that can be
  // sealed can also be opened.
  const size_t min_data = seal ? 0 : kQcTagBytes;
  const size_t max_data = seal ? kQcMessageBytes : kQcMessageBytes + kQcTagBytes;
  if (!qc_bytes(call, call.arguments[1], kQcNonceBytes, kQcNonceBytes, &nonce) ||
      !qc_bytes(call, call.arguments[2], min_data, max_data, &data) ||
      !qc_bytes(call, call.arguments[3], 0, kQcSmallBytes, &additional))
    return false;
  // With the 16-byte tag, sealing 100 bytes gives 116 and opening those 116 gives 100 back.
  // Sealing an empty message gives the tag alone.
  const size_t out_size = seal ? data.size() + kQcTagBytes : data.size() - kQcTagBytes;
  if (!out.allocate(out_size)) return qc_fail(call, QcError::kMemory);
  const std::span<const uint8_t> in{data.data(), data.size()};
  const std::span<const uint8_t> aad{additional.data(), additional.size()};
  if (seal && !qc_aead_seal(key->bytes, nonce.data(), in, aad, out.data()))
    return qc_fail(call, QcError::kProvider);
  // A failed opening gets the authentication error whatever the cause, be it a wrong key, nonce,
  // additional data or tag, or a provider failure.
  if (!seal && !qc_aead_open(key->bytes, nonce.data(), in, aad, out.data()))
    return qc_fail(call, QcError::kAuthentication);
  return qc_result(call, out.data(), out_size);
}

bool aead_seal_call(QcCall& call) {
  return qc_aead_call(call, true);
}

bool aead_open_call(QcCall& call) {
  return qc_aead_call(call, false);
}

// Holds the digest context of one signature or verification and frees it on each return path. The
// context may be null, which both users test before the first call on it.
struct DigestSignContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~DigestSignContext() { EVP_MD_CTX_free(context); }
};

bool sign_call(QcCall& call) {
  const QarviCryptoKey* key = qc_get_key(call, call.arguments[0], QARVI_CRYPTO_ED25519);
  if (key == nullptr) return false;
  CryptoBuffer message(call.runtime);
  if (!qc_bytes(call, call.arguments[1], 0, kQcMessageBytes, &message)) return false;
  DigestSignContext state;
  uint8_t signature[kQcSignatureBytes];
  // Goes in as the capacity of `signature` and comes back as the number of bytes written, which
  // must be the full signature size.
  size_t length = sizeof signature;
  // No digest name is given because Ed25519 hashes the message itself. For the same reason the
  // message is signed in a single EVP_DigestSign call; the algorithm has no update and final steps
  // here.
  if (state.context == nullptr ||
      EVP_DigestSignInit_ex(state.context, nullptr, nullptr, nullptr, nullptr, key->provider_key, nullptr) !=
          1 ||
      EVP_DigestSign(state.context, signature, &length, message.data(), message.size()) != 1 ||
      length != kQcSignatureBytes)
    return qc_fail(call, QcError::kProvider);
  return qc_result(call, signature, sizeof signature);
}

// Takes the public key as 32 octets, not as a handle, so a signature can be checked without owning
// a key. Arguments are public key, message and signature.
bool verify_call(QcCall& call) {
  CryptoBuffer public_key(call.runtime), message(call.runtime), signature(call.runtime);
  if (!qc_bytes(call, call.arguments[0], QARVI_CRYPTO_KEY_BYTES, QARVI_CRYPTO_KEY_BYTES, &public_key) ||
      !qc_bytes(call, call.arguments[1], 0, kQcMessageBytes, &message) ||
      !qc_bytes(call, call.arguments[2], kQcSignatureBytes, kQcSignatureBytes, &signature))
    return false;
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  DigestSignContext state;
  // Starts as an error, so a key or context that could not be made ends as a provider failure and
  // is not mistaken for a bad signature.
  int verdict = -1;
  if (key != nullptr && state.context != nullptr &&
      EVP_DigestVerifyInit_ex(state.context, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1)
    verdict =
        EVP_DigestVerify(state.context, signature.data(), signature.size(), message.data(), message.size());
  EVP_PKEY_free(key);
  // A negative verdict fails the built-in. A signature that does not match has verdict 0 and is a
  // normal outcome: the call succeeds and its result is false.
  if (verdict < 0) return qc_fail(call, QcError::kProvider);
  *call.result = yl_value_logical(verdict == 1);
  return true;
}

// Combines the private key of the handle with 32 octets of the peer's public key and returns the
// raw shared secret as an array. The secret is not passed through a key derivation here;
// CRYPTOHKDF can do that.
bool x25519_call(QcCall& call) {
  const QarviCryptoKey* key = qc_get_key(call, call.arguments[0], QARVI_CRYPTO_X25519);
  if (key == nullptr) return false;
  CryptoBuffer peer(call.runtime);
  if (!qc_bytes(call, call.arguments[1], QARVI_CRYPTO_KEY_BYTES, QARVI_CRYPTO_KEY_BYTES, &peer)) return false;
  uint8_t secret[32];
  const bool agreed = qc_x25519(key->provider_key, peer.data(), secret);
  // The outcome is kept in a variable so that the secret can be wiped on success and failure
  // alike. The wipe has to follow qc_result, which reads the secret to build the array.
  const bool ok = agreed ? qc_result(call, secret, sizeof secret) : qc_fail(call, QcError::kAgreement);
  OPENSSL_cleanse(secret, sizeof secret);
  return ok;
}

// CRYPTOHKDF(input key material, salt, info, length): RFC 5869 with HMAC-SHA256.
bool hkdf_call(QcCall& call) {
  // The length is checked first, so a wrong kind, a negative number or anything above 8160 is
  // refused before any input is copied.
  const YLValue& length = call.arguments[3];
  if (length.kind != YL_VALUE_INTEGER || length.as.integer < 0 ||
      length.as.integer > static_cast<int64_t>(kHkdfMaxLength))
    return qc_fail(call, QcError::kInvalid);
  CryptoBuffer material(call.runtime), salt(call.runtime), info(call.runtime), out(call.runtime);
  if (!qc_bytes(call, call.arguments[0], 0, kQcMessageBytes, &material) ||
      !qc_bytes(call, call.arguments[1], 0, kQcSmallBytes, &salt) ||
      !qc_bytes(call, call.arguments[2], 0, kQcSmallBytes, &info))
    return false;
  const auto size = static_cast<size_t>(length.as.integer);
  // A length of 0 gives an empty array without deriving anything. The three inputs have been
  // checked by then, so a malformed array still fails.
  if (size == 0) return qc_result(call, nullptr, 0);
  if (!out.allocate(size)) return qc_fail(call, QcError::kMemory);
  uint8_t prk[32];
  // Extract is one HMAC with the salt as key and the input material as message; expand then
  // stretches the resulting 32 bytes to the requested length. The intermediate key is wiped
  // whether or not both steps succeed.
  const bool derived = qc_hmac({salt.data(), salt.size()}, {{material.data(), material.size()}}, prk) &&
                       qc_expand(prk, {info.data(), info.size()}, out.data(), size);
  OPENSSL_cleanse(prk, sizeof prk);
  if (!derived) return qc_fail(call, QcError::kProvider);
  return qc_result(call, out.data(), size);
}

bool hpke_seal_call(QcCall& call) {
  return qc_hpke_seal_call(call);
}

bool hpke_open_call(QcCall& call) {
  return qc_hpke_open_call(call);
}

// Saving and loading share qc_vault_call; true selects saving and false loading.
bool key_save_call(QcCall& call) {
  return qc_vault_call(call, true);
}

bool key_load_call(QcCall& call) {
  return qc_vault_call(call, false);
}

/* ---- Routing -------------------------------------------------------------------------------------- */

// The routine of each CONTENT_CRYPTO row of the built-in table; the argument bounds are the table's.
struct Builtin {
  uint32_t id;
  bool (*run)(QcCall& call);
};

// This table decides both what qarvi_crypto_v2_serves reports and what qarvi_crypto_v2_builtin_run
// can reach. An id added here also needs a definition in the built-in table, since the run
// function reads its argument bounds from there.
constexpr Builtin qc_calls[] = {
    {YL_BUILTIN_ID_CRYPTOKEYGEN, qc_key_generate},  {YL_BUILTIN_ID_CRYPTOKEYIMPORT, qc_key_import},
    {YL_BUILTIN_ID_CRYPTOPUBLICKEY, qc_key_public}, {YL_BUILTIN_ID_CRYPTOKEYCLOSE, qc_key_close},
    {YL_BUILTIN_ID_CRYPTOAEADSEAL, aead_seal_call}, {YL_BUILTIN_ID_CRYPTOAEADOPEN, aead_open_call},
    {YL_BUILTIN_ID_CRYPTOSIGN, sign_call},          {YL_BUILTIN_ID_CRYPTOVERIFY, verify_call},
    {YL_BUILTIN_ID_CRYPTOX25519, x25519_call},      {YL_BUILTIN_ID_CRYPTOHKDF, hkdf_call},
    {YL_BUILTIN_ID_CRYPTOHPKESEAL, hpke_seal_call}, {YL_BUILTIN_ID_CRYPTOHPKEOPEN, hpke_open_call},
    {YL_BUILTIN_ID_CRYPTOKEYSAVE, key_save_call},   {YL_BUILTIN_ID_CRYPTOKEYLOAD, key_load_call},
};

// A linear search over the few rows. The pointer refers to the constant table and stays valid;
// null means that the id does not belong to this family.
const Builtin* find_builtin(uint32_t id) {
  for (const Builtin& builtin : qc_calls) {
    if (builtin.id == id) return &builtin;
  }
  return nullptr;
}

}  // namespace

namespace qarvi::builtins {

// Always returns false, so a routine can report and leave in one statement, as in `return
// qc_fail(...)`.
bool qc_fail(QarviBuiltinError* error, QcError failure) {
  const Failure& row = kFailures[static_cast<size_t>(failure)];
  error->code = row.code;
  error->message = row.message;
  return false;
}

}  // namespace qarvi::builtins

// Copies an ARRAY of INTEGER octets into `bytes`, with `min` and `max` both inclusive; equal
// limits demand an exact length. It reports its own error, so callers just return false.
bool qc_bytes(const QcCall& call, const YLValue& value, size_t min, size_t max, CryptoBuffer* bytes) {
  if (value.kind != YL_VALUE_ARRAY || value.as.body == nullptr) return qc_fail(call, QcError::kInvalid);
  const size_t count = yl_array_count(&value);
  // The count is tested before the allocation, so an oversized array costs no memory.
  if (count < min || count > max) return qc_fail(call, QcError::kInvalid);
  if (!bytes->allocate(count)) return qc_fail(call, QcError::kMemory);
  uint8_t* out = bytes->data();
  for (size_t i = 0; i < count; ++i) {
    const YLValue* octet = yl_array_at(&value, i);
    // The kind is tested before the integer is read. 0 and 255 are accepted; -1 and 256 are
    // refused, not cut down to a byte by the cast below. A refusal midway leaves the earlier
    // octets in the buffer, which belongs to the caller.
    if (octet->kind != YL_VALUE_INTEGER || octet->as.integer < 0 || octet->as.integer > 255)
      return qc_fail(call, QcError::kInvalid);
    out[i] = static_cast<uint8_t>(octet->as.integer);
  }
  return true;
}

// Builds the result array in the caller's slot. `bytes` may be null when `count` is 0, as
// hkdf_call uses it. A failure to build the array is reported as lack of memory.
bool qc_result(const QcCall& call, const uint8_t* bytes, size_t count) {
  if (yl_value_try_array_of_octets(call.runtime, bytes, count, call.result)) return true;
  return qc_fail(call, QcError::kMemory);
}

namespace qarvi::builtins {

// Writes the ciphertext followed by the tag, so `out` needs room for the plaintext and kQcTagBytes
// more. A nonce must not be used twice with the same key, since GCM loses both secrecy and
// authenticity then; the callers choose the nonce.
bool qc_aead_seal(const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> plaintext,
                  std::span<const uint8_t> additional, uint8_t* out) {
  CipherContext state;
  int written = 0;
  // The tag exists only after the final step, hence the order. That step yields no bytes in GCM,
  // so `written` must be 0 and the tag can go directly behind the ciphertext.
  return aead_start(state, key, nonce, true) && aead_update(state.context, plaintext, additional, out) &&
         EVP_CipherFinal_ex(state.context, out + plaintext.size(), &written) == 1 && written == 0 &&
         EVP_CIPHER_CTX_ctrl(state.context, EVP_CTRL_GCM_GET_TAG, kQcTagBytes, out + plaintext.size()) == 1;
}

// Reverses qc_aead_seal. Decrypted bytes reach `out` before the tag has been checked, so callers
// must not read them until this returns true.
bool qc_aead_open(const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> sealed,
                  std::span<const uint8_t> additional, uint8_t* out) {
  if (sealed.size() < kQcTagBytes) return false;
  // The tag is the tail of the input: 20 sealed bytes split into 4 of ciphertext and 16 of tag. It
  // is copied because the control call takes a pointer to non-const data.
  const std::span<const uint8_t> ciphertext = sealed.first(sealed.size() - kQcTagBytes);
  uint8_t tag[kQcTagBytes];
  std::memcpy(tag, sealed.data() + ciphertext.size(), sizeof tag);
  CipherContext state;
  int written = 0;
  // The expected tag must be set before the final step, which does the comparison and fails on a
  // mismatch.
  const bool opened =
      aead_start(state, key, nonce, false) && aead_update(state.context, ciphertext, additional, out) &&
      EVP_CIPHER_CTX_ctrl(state.context, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) == 1 &&
      EVP_CipherFinal_ex(state.context, out + ciphertext.size(), &written) == 1 && written == 0;
  // Nothing of a forgery's plaintext outlives the failed check.
  if (!opened && !ciphertext.empty()) OPENSSL_cleanse(out, ciphertext.size());
  return opened;
}

}  // namespace qarvi::builtins

// Derives the 32-byte shared secret of `own` and `peer`. A null `own` fails without touching the
// provider's derive functions. On false, `out` has been wiped.
bool qc_x25519(EVP_PKEY* own, const uint8_t peer[32], uint8_t out[32]) {
  EVP_PKEY* peer_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32);
  EVP_PKEY_CTX* context = own != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr;
  size_t length = 32;
  bool agreed = peer_key != nullptr && context != nullptr && EVP_PKEY_derive_init(context) == 1 &&
                EVP_PKEY_derive_set_peer(context, peer_key) == 1 &&
                EVP_PKEY_derive(context, out, &length) == 1 && length == 32;
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(peer_key);
  static constexpr uint8_t kZero[32] = {};
  // A low-order peer key makes the result all zeros whatever the private key is, so such a secret
  // would be known to anyone. The comparison takes constant time because `out` is secret.
  if (agreed && CRYPTO_memcmp(out, kZero, sizeof kZero) == 0) agreed = false;
  if (!agreed) OPENSSL_cleanse(out, 32);
  return agreed;
}

// HMAC-SHA256 over the parts joined in order, with no separators: {"ab", "c"} and {"a", "bc"} give
// the same result. Callers that need distinct boundaries must encode them in the parts.
bool qc_hmac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
             uint8_t out[32]) {
  static constexpr uint8_t kZeroKey[32] = {};
  // An empty span may carry a null pointer, which EVP_MAC_init takes to mean that no key is
  // supplied. The replacement gives it a real one.
  if (key.empty()) key = kZeroKey;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  // OSSL_PARAM takes a pointer to writable characters, hence the array. The size 0 below makes
  // OpenSSL measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                   OSSL_PARAM_construct_end()};
  bool ok = context != nullptr && EVP_MAC_init(context, key.data(), key.size(), parameters) == 1;
  for (const std::span<const uint8_t>& part : parts) {
    if (ok && !part.empty()) ok = EVP_MAC_update(context, part.data(), part.size()) == 1;
  }
  size_t length = 0;
  // `out` is written here, after the parts have been consumed, so it may overlap one of them.
  // qc_expand depends on this.
  ok = ok && EVP_MAC_final(context, out, &length, 32) == 1 && length == 32;
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  return ok;
}

// Each block is the HMAC of the previous block, `info` and a counter octet, keyed with `prk`. For
// 42 bytes it makes two blocks and copies 32 bytes of the first and 10 of the second. On failure
// `out` may already hold earlier blocks.
bool qc_expand(const uint8_t prk[32], std::span<const uint8_t> info, uint8_t* out, size_t length) {
  if (length > kHkdfMaxLength) return false;
  uint8_t block[32] = {};
  size_t block_length = 0;  // T(0) is empty
  bool ok = true;
  for (size_t done = 0, counter = 1; ok && done < length; ++counter) {
    // The length check above keeps the counter at 255 or less, so the cast loses nothing.
    const uint8_t index = static_cast<uint8_t>(counter);
    // `block` is both the previous block and the destination. In the first round its length is 0
    // and it contributes nothing.
    ok = qc_hmac({prk, 32}, {{block, block_length}, info, {&index, 1}}, block);
    block_length = sizeof block;
    const size_t take = length - done < sizeof block ? length - done : sizeof block;
    if (ok) std::memcpy(out + done, block, take);
    done += take;
  }
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

extern "C" {

bool qarvi_crypto_v2_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_CONTENT_CRYPTO;
}

// Answers from the routing table by id, whereas the name test above asks for the group of the
// name.
bool qarvi_crypto_v2_serves(uint32_t id) {
  return find_builtin(id) != nullptr;
}

// Resolves the name to an id and takes the same path as a call by id, so both entry points check
// and fail alike.
bool qarvi_crypto_v2_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                    size_t argument_count, YLValue* result, QarviBuiltinError* error) {
  return qarvi_crypto_v2_builtin_run(context, yl_builtin_id_for_name(name), name, arguments, argument_count,
                                     result, error);
}

// Checks the call, gathers it into a QcCall and runs the routine of the id. The name parameter is
// left unnamed because routing goes by the id alone.
bool qarvi_crypto_v2_builtin_run(YLExecutionContext* context, uint32_t id, const char*,
                                 const YLValue* arguments, size_t argument_count, YLValue* result,
                                 QarviBuiltinError* error) {
  // The slot is set to null before any check, so it holds a defined value even when the call is
  // refused early.
  if (result != nullptr) *result = yl_value_null();
  // A caller may pass no error slot; this local one lets the code below write errors without
  // testing for null.
  QarviBuiltinError ignored{};
  if (error == nullptr) error = &ignored;
  *error = QarviBuiltinError{};
  const Builtin* builtin = find_builtin(id);
  const YLBuiltinDefinition* bounds = yl_builtin_definition_for_id(id);
  // The order of the tests matters: the bounds are read after the id is known to have a row. Null
  // arguments are accepted when the count is 0, provided the bounds allow it.
  if (result == nullptr || builtin == nullptr || (argument_count > 0 && arguments == nullptr) ||
      argument_count < bounds->min_arguments || argument_count > bounds->max_arguments)
    return qc_fail(error, QcError::kInvalid);
  // A null context stands for the one entered on this thread. A context given explicitly must be
  // that same one, so a call cannot run in a context that is not current.
  if (context == nullptr) context = yl_execution_context_current();
  if (context == nullptr || context != yl_execution_context_current())
    return qc_fail(error, QcError::kContext);
  ErrorQueueMark mark;
  QcCall call{context, yl_execution_context_runtime(context), arguments, argument_count, result, error};
  if (builtin->run(call)) return true;
  // Whatever the slot holds after a failed routine is released, so the caller receives no
  // reference together with false.
  yl_value_release(result);
  return false;
}

}  // extern "C"
