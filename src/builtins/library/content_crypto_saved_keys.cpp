/* Content cryptography: saved key records. CRYPTOKEYSAVE seals a key handle's bytes under a pass phrase
 * and writes the record through PRIVATEWRITE; CRYPTOKEYLOAD reads it back through PRIVATEREAD, opens it
 * and makes a new handle. The first-run family owns the private files and their rules. */
#include <openssl/rand.h>

#include <cstring>

#include "builtins/library/content_crypto_internal.h"
#include "runtime/builtin_catalog.h"
#include "runtime/sha256.h"

using namespace qarvi::builtins;

namespace {

// Moves a key between a handle and a text record: a prefix followed by the hexadecimal form of a
// QarviSavedKey. Saving fills the header, derives a key-encryption key from the pass phrase and
// the salt, seals the key bytes and hands the text to PRIVATEWRITE. Loading runs the same path
// backwards, and only an opened seal leads to a new handle. The header is the additional data of
// the seal, so it has to be complete before sealing and unchanged when opening.
constexpr char qc_vault_prefix[] = QARVI_SAVED_KEY_PREFIX;
constexpr size_t kPrefixLength = sizeof qc_vault_prefix - 1;
constexpr size_t kRecordBytes = sizeof(QarviSavedKey);
constexpr size_t kPathMaxBytes = 4096;
constexpr size_t kPassPhraseMinBytes = 12;
constexpr size_t kPassPhraseMaxBytes = 1024;
constexpr int64_t kReadLimit = 4096;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kIterations[4] = {0x00, 0x09, 0x27, 0xc0};  // 600000, big-endian
static_assert(QARVI_SAVED_KEY_ITERATIONS == 0x000927c0u);
// Each record byte takes two digits after the prefix; a change to the structure's size stops the
// build here.
static_assert(QARVI_SAVED_KEY_RECORD_LENGTH == kPrefixLength + 2 * kRecordBytes);

bool is_text(const YLValue& value, size_t min, size_t max) {
  if (!qcrypto_is_string(value)) return false;
  const size_t length = yl_value_string_length(&value);
  // The bounds count bytes, not characters: a pass phrase of 11 bytes fails and one of 12 passes.
  // An embedded NUL is refused, so no later reader of the text can stop short of its length.
  return length >= min && length <= max && std::memchr(yl_value_string_data(&value), '\0', length) == nullptr;
}

// The record and every secret of one save or load, wiped when it goes.
struct VaultWork {
  QarviSavedKey record{};
  uint8_t key_encryption_key[32] = {};
  uint8_t key[QARVI_CRYPTO_KEY_BYTES] = {};
  char text[QARVI_SAVED_KEY_RECORD_LENGTH + 1] = {};
  VaultWork() = default;
  // Copies are ruled out so that the secrets stay in this one object.
  VaultWork(const VaultWork&) = delete;
  VaultWork& operator=(const VaultWork&) = delete;
  ~VaultWork() {
    OPENSSL_cleanse(&record, sizeof record);
    OPENSSL_cleanse(key_encryption_key, sizeof key_encryption_key);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(text, sizeof text);
  }
};

bool derive_key_encryption_key(const YLValue& pass_phrase, const QarviSavedKeyHeader& header,
                               uint8_t out[32]) {
  // The count comes from the constant and not from the header; the parser accepts no record whose
  // header states another count, so both agree.
  return qcrypto_derive(reinterpret_cast<const uint8_t*>(yl_value_string_data(&pass_phrase)),
                        yl_value_string_length(&pass_phrase), header.salt, sizeof header.salt,
                        QARVI_SAVED_KEY_ITERATIONS, out);
}

std::span<const uint8_t> header_bytes(const QarviSavedKeyHeader& header) {
  // The structure's bytes are used as they lie in memory, the same bytes that go into the
  // hexadecimal text.
  return {reinterpret_cast<const uint8_t*>(&header), sizeof header};
}

// A STRING the call made or was handed, wiped and released: it held a record.
void release_wiped(YLValue* text) {
  // The wipe must come before the release, after which the characters are no longer ours to touch.
  if (qcrypto_is_string(*text))
    OPENSSL_cleanse(const_cast<char*>(yl_value_string_data(text)), yl_value_string_length(text));
  yl_value_release(text);
}

// A first-run built-in with the call's context; its own error is not passed on.
// A call of the first-run group's private file routine `id` with two arguments.
bool private_file_call(const QcCall& call, uint32_t id, const YLValue* arguments, YLValue* result) {
  // The callers report kStorage whatever the routine's own error was.
  QarviBuiltinError ignored{};
  return qarvi_first_run_builtin_run(call.context, id, yl_builtin_definition_for_id(id)->name, arguments, 2,
                                     result, &ignored);
}

bool save(const QcCall& call, const YLValue& path, const YLValue& pass_phrase) {
  const QarviCryptoKey* key = qc_get_key(call, call.arguments[0], 0);
  if (key == nullptr) return false;
  VaultWork work;
  QarviSavedKeyHeader& header = work.record.header;
  std::memcpy(header.magic, QARVI_SAVED_KEY_MAGIC, sizeof header.magic);
  header.algorithm = static_cast<uint8_t>(key->algorithm);
  header.version = kVersion;
  std::memcpy(header.iterations, kIterations, sizeof kIterations);
  uint8_t random[sizeof header.salt + sizeof header.nonce];
  // One draw covers both salt and nonce, so there is one result to check; every save gets fresh
  // values, even for the same key and pass phrase.
  const bool drawn = RAND_priv_bytes(random, sizeof random) == 1;
  std::memcpy(header.salt, random, sizeof header.salt);
  std::memcpy(header.nonce, random + sizeof header.salt, sizeof header.nonce);
  OPENSSL_cleanse(random, sizeof random);
  // The header is final from here on. Sealing 32 key bytes gives 48: the ciphertext and a 16-byte
  // tag.
  if (!drawn || !derive_key_encryption_key(pass_phrase, header, work.key_encryption_key) ||
      !qc_aead_seal(work.key_encryption_key, header.nonce, {key->bytes, sizeof key->bytes},
                    header_bytes(header), work.record.sealed))
    return qc_fail(call, QcError::kProvider);
  std::memcpy(work.text, qc_vault_prefix, kPrefixLength);
  // The room left after the prefix is two digits per byte and one more for the closing NUL.
  yl_hex_encode(reinterpret_cast<const uint8_t*>(&work.record), kRecordBytes, work.text + kPrefixLength,
                sizeof work.text - kPrefixLength);
  YLValue arguments[2] = {path, yl_value_null()};
  if (!yl_value_try_string_n(call.runtime, work.text, QARVI_SAVED_KEY_RECORD_LENGTH, &arguments[1]))
    return qc_fail(call, QcError::kMemory);
  // What PRIVATEWRITE answers becomes the result of the save.
  const bool written = private_file_call(call, YL_BUILTIN_ID_PRIVATEWRITE, arguments, call.result);
  // Released before the outcome is looked at, so the text is wiped after a failed write too.
  release_wiped(&arguments[1]);
  if (!written) return qc_fail(call, QcError::kStorage);
  return true;
}

bool load(const QcCall& call, const YLValue& path, const YLValue& pass_phrase) {
  const YLValue arguments[2] = {path, yl_value_integer(kReadLimit)};
  YLValue answer = yl_value_null();
  if (!private_file_call(call, YL_BUILTIN_ID_PRIVATEREAD, arguments, &answer))
    return qc_fail(call, QcError::kStorage);
  VaultWork work;
  // Parsing copies the bytes into the work record, so the text can be wiped straight after.
  const bool parsed = qcrypto_is_string(answer) &&
                      qarvi_crypto_saved_key_parse(yl_value_string_data(&answer),
                                                   yl_value_string_length(&answer), &work.record);
  release_wiped(&answer);
  // A malformed record gives the same failure as a wrong pass phrase, so the caller cannot tell
  // them apart.
  if (!parsed) return qc_fail(call, QcError::kAuthentication);
  const QarviSavedKeyHeader& header = work.record.header;
  if (!derive_key_encryption_key(pass_phrase, header, work.key_encryption_key))
    return qc_fail(call, QcError::kProvider);
  // The tag covers the header too: a record whose algorithm byte was changed to another valid one
  // parses, but does not open.
  if (!qc_aead_open(work.key_encryption_key, header.nonce, work.record.sealed, header_bytes(header),
                    work.key))
    return qc_fail(call, QcError::kAuthentication);
  return qc_make_key(call, header.algorithm, work.key);
}

}  // namespace

bool qc_vault_call(QcCall& call, bool save_key) {
  // Saving has the key handle as argument 0, which moves path and pass phrase up by one.
  const YLValue& path = call.arguments[save_key ? 1 : 0];
  const YLValue& pass_phrase = call.arguments[save_key ? 2 : 1];
  // Both texts are checked before the handle or any file is touched, so a bad path is reported
  // even when the handle is closed as well.
  if (!is_text(path, 1, kPathMaxBytes) || !is_text(pass_phrase, kPassPhraseMinBytes, kPassPhraseMaxBytes))
    return qc_fail(call, QcError::kInvalid);
  return save_key ? save(call, path, pass_phrase) : load(call, path, pass_phrase);
}

extern "C" bool qarvi_crypto_saved_key_parse(const char* text, size_t length, QarviSavedKey* record) {
  if (record == nullptr) return false;
  *record = QarviSavedKey{};
  // The exact length comes first, which keeps the prefix comparison and the decoding within the
  // text.
  if (text == nullptr || length != QARVI_SAVED_KEY_RECORD_LENGTH ||
      std::memcmp(text, qc_vault_prefix, kPrefixLength) != 0)
    return false;
  const QarviSavedKeyHeader& header = record->header;
  // `header` refers into *record, so its fields mean something only once the decoding has filled
  // it; the order of the tests matters. The algorithm test takes the enumeration as a closed range
  // from AES-256-GCM to X25519. The sealed part is not judged here, only when it is opened.
  const bool valid = qcrypto_unhex(text + kPrefixLength, kRecordBytes, reinterpret_cast<uint8_t*>(record)) &&
                     std::memcmp(header.magic, QARVI_SAVED_KEY_MAGIC, sizeof header.magic) == 0 &&
                     header.algorithm >= QARVI_CRYPTO_AES_256_GCM &&
                     header.algorithm <= QARVI_CRYPTO_X25519 && header.version == kVersion &&
                     std::memcmp(header.iterations, kIterations, sizeof kIterations) == 0;
  // Decoding may have stopped midway; the caller gets a cleared record instead of half of one.
  if (!valid) OPENSSL_cleanse(record, sizeof *record);
  return valid;
}
