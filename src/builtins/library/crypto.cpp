/* Cryptography built-ins: SECURERANDOM, SHA256, PASSWORDHASH and PASSWORDVERIFY over OpenSSL's private
 * random generator, SHA-256 digest and PBKDF2-HMAC-SHA256, with the password record's parser. */
#include "builtins/library/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "builtins/library/crypto_internal.h"
#include "runtime/builtin_catalog.h"
#include "runtime/sha256.h"

using namespace qarvi::builtins;

namespace {

// Answers four script functions through one entry, qarvi_crypto_builtin_run, which clears the
// result and error, finds the routine by id, checks argument count and context, and then runs it
// with a CryptoCall. The routines therefore rely on their arguments being present and check only
// kinds and ranges. PASSWORDHASH writes a text record of prefix, iteration count, salt and key;
// PASSWORDVERIFY parses it and derives the key again with the record's own salt and count. The
// decoding, derivation and name comparison helpers have external linkage, so other sources can use
// them.
constexpr char qcrypto_record_prefix[] = QARVI_PASSWORD_RECORD_PREFIX;
// Without the closing NUL of the literal.
constexpr size_t kPrefixLength = sizeof qcrypto_record_prefix - 1;
// "$", the salt's 32 digits, "$", the key's 64 digits.
constexpr size_t kRecordTail = 1 + 2 * QARVI_PASSWORD_SALT_BYTES + 1 + 2 * QARVI_PASSWORD_KEY_BYTES;
// 7 is the most digits an iteration count may have. With a tail of 1 + 32 + 1 + 64 = 98
// characters, a record has at most 105 characters after the prefix.
constexpr size_t kRecordMaxLength = kPrefixLength + 7 + kRecordTail;
constexpr int64_t kRandomMaxBytes = 4096;
constexpr size_t kDigestMaxInput = 16u * 1024 * 1024;

constexpr const char* kArgumentsMessage = "invalid cryptographic builtin arguments";
constexpr const char* kProviderMessage = "cryptographic provider operation failed";
constexpr const char* kEntropyMessage = "secure entropy is unavailable";

struct CryptoCall {
  YLRuntime* runtime;
  const YLValue* arguments;
  size_t count;
  YLValue* result;
  QarviBuiltinError* error;
};

std::string_view string_bytes(const YLValue& value) {
  // The view borrows the value's characters, so it must not outlive the argument; the value must
  // already be known to be a STRING.
  return {yl_value_string_data(&value), yl_value_string_length(&value)};
}

const uint8_t* octets(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// The text as a STRING of the call's runtime, made through its allocator (`qcrypto_result`).
bool qcrypto_result(const CryptoCall& call, const char* text, size_t length) {
  if (yl_value_try_string_n(call.runtime, text, length, call.result)) return true;
  return qcrypto_fail(call.error, "QCRYPTO1900", "cannot allocate cryptographic result");
}

// Lower-case hexadecimal of the bytes, returned as the result; the text buffer is wiped in every case.
bool hex_result(const CryptoCall& call, const uint8_t* bytes, size_t count) {
  CryptoBuffer text(call.runtime);
  // Two digits per byte and a NUL for the encoder: 32 bytes need 65, of which 64 are returned.
  if (!text.allocate(2 * count + 1))
    return qcrypto_fail(call.error, "QCRYPTO1900", "cannot allocate cryptographic result");
  char* digits = reinterpret_cast<char*>(text.data());
  yl_hex_encode(bytes, count, digits, text.size());
  return qcrypto_result(call, digits, 2 * count);
}

/* ---- SECURERANDOM and SHA256 ---------------------------------------------------------------------- */

bool secure_random(CryptoCall& call) {
  const YLValue& count = call.arguments[0];
  if (count.kind != YL_VALUE_INTEGER)
    return qcrypto_fail(call.error, "QCRYPTO1001", "secure random byte count must be an INTEGER");
  // Checked while still signed: a negative count would turn into a huge size in the conversion
  // below.
  if (count.as.integer < 1 || count.as.integer > kRandomMaxBytes)
    return qcrypto_fail(call.error, "QCRYPTO1002", "secure random byte count is out of range");
  const auto size = static_cast<size_t>(count.as.integer);
  CryptoBuffer bytes(call.runtime);
  if (!bytes.allocate(size))
    return qcrypto_fail(call.error, "QCRYPTO1900", "cannot allocate cryptographic result");
  // The generator takes an int, which the upper bound of 4096 keeps within range.
  if (RAND_priv_bytes(bytes.data(), static_cast<int>(size)) != 1)
    return qcrypto_fail(call.error, "QCRYPTO2001", kEntropyMessage);
  return hex_result(call, bytes.data(), size);
}

// Owns both OpenSSL objects, so each early return of sha256 frees what was made up to then; the
// free functions accept NULL.
struct DigestContext {
  EVP_MD* digest = nullptr;
  EVP_MD_CTX* context = nullptr;
  ~DigestContext() {
    EVP_MD_CTX_free(context);
    EVP_MD_free(digest);
  }
};

bool sha256(CryptoCall& call) {
  const YLValue& data = call.arguments[0];
  if (!qcrypto_is_string(data))
    return qcrypto_fail(call.error, "QCRYPTO1001", "SHA256 input must be a STRING");
  const std::string_view bytes = string_bytes(data);
  if (bytes.size() > kDigestMaxInput)
    return qcrypto_fail(call.error, "QCRYPTO1002", "SHA256 input is too long");
  DigestContext state;
  state.digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (state.digest == nullptr) return qcrypto_fail(call.error, "QCRYPTO2002", kProviderMessage);
  state.context = EVP_MD_CTX_new();
  if (state.context == nullptr)
    return qcrypto_fail(call.error, "QCRYPTO1900", "cannot allocate cryptographic context");
  // Sized for the largest digest OpenSSL has, while the length test below insists on the 32 bytes
  // of SHA-256.
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Each step runs only if the one before it succeeded, and `digest` is read only after all of
  // them have.
  const bool digested = EVP_DigestInit_ex(state.context, state.digest, nullptr) == 1 &&
                        EVP_DigestUpdate(state.context, bytes.data(), bytes.size()) == 1 &&
                        EVP_DigestFinal_ex(state.context, digest, &length) == 1 && length == 32;
  const bool ok =
      digested ? hex_result(call, digest, 32) : qcrypto_fail(call.error, "QCRYPTO2002", kProviderMessage);
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

/* ---- Password records ----------------------------------------------------------------------------- */

// The iteration count of PASSWORDHASH's options: the default without them or with an empty MAP.
bool password_iterations(const CryptoCall& call, uint32_t* iterations) {
  *iterations = QARVI_PASSWORD_MIN_ITERATIONS;
  // The default is already stored, so leaving here or at an empty MAP keeps it.
  if (call.count < 2) return true;
  const YLValue& options = call.arguments[1];
  if (options.kind != YL_VALUE_MAP)
    return qcrypto_fail(call.error, "QCRYPTO1003", "password options must be a MAP");
  const size_t entries = yl_map_count(&options);
  if (entries == 0) return true;
  // Only one option exists, so a second entry is bound to be unknown or a repeat.
  if (entries > 1) return qcrypto_fail(call.error, "QCRYPTO1003", "unknown or duplicate password option");
  const YLMapEntry* entry = yl_map_entry_at(&options, 0);
  // The kinds are tested before the characters are read. The name matches in any letter case, so
  // "iterations" works too.
  if (!qcrypto_is_string(entry->key) || entry->value.kind != YL_VALUE_INTEGER ||
      !qcrypto_equal_n(yl_value_string_data(&entry->key), yl_value_string_length(&entry->key), "Iterations"))
    return qcrypto_fail(call.error, "QCRYPTO1003", "invalid password option");
  const int64_t count = entry->value.as.integer;
  // The range is tested on the 64-bit value, before narrowing: 4294967297 would otherwise become
  // 1.
  if (count < QARVI_PASSWORD_MIN_ITERATIONS || count > QARVI_PASSWORD_MAX_ITERATIONS)
    return qcrypto_fail(call.error, "QCRYPTO1002", "password iteration count is out of range");
  *iterations = static_cast<uint32_t>(count);
  return true;
}

// The password argument: a STRING of at most 1024 bytes.
bool password_argument(const CryptoCall& call, const YLValue& value, std::string_view* password) {
  *password = string_bytes(value);
  // Callers check for a STRING first. The limit counts bytes, and an empty password passes.
  if (password->size() > QARVI_PASSWORD_MAX_BYTES)
    return qcrypto_fail(call.error, "QCRYPTO1002", "password is too long");
  return true;
}

// The salt, key and record text of one PASSWORDHASH, wiped whatever happens.
struct HashWork {
  uint8_t salt[QARVI_PASSWORD_SALT_BYTES] = {};
  uint8_t key[QARVI_PASSWORD_KEY_BYTES] = {};
  // Room for the longest record and its NUL.
  char record[kRecordMaxLength + 1] = {};
  ~HashWork() {
    OPENSSL_cleanse(salt, sizeof salt);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(record, sizeof record);
  }
};

bool password_hash(CryptoCall& call) {
  if (!qcrypto_is_string(call.arguments[0]))
    return qcrypto_fail(call.error, "QCRYPTO1001", "password must be a STRING");
  std::string_view password;
  uint32_t iterations = 0;
  // The password is judged before the options, so with both at fault the password's error is
  // reported.
  if (!password_argument(call, call.arguments[0], &password) || !password_iterations(call, &iterations))
    return false;
  HashWork work;
  if (RAND_priv_bytes(work.salt, sizeof work.salt) != 1)
    return qcrypto_fail(call.error, "QCRYPTO2001", kEntropyMessage);
  if (!qcrypto_derive(octets(password), password.size(), work.salt, sizeof work.salt, iterations, work.key))
    return qcrypto_fail(call.error, "QCRYPTO2002", kProviderMessage);
  // `head` counts the prefix, the digits and the first "$"; for a count of 600000 that is the
  // prefix length plus 7.
  const int head = std::snprintf(work.record, sizeof work.record, "%s%u$", qcrypto_record_prefix, iterations);
  char* cursor = work.record + head;
  // The encoder also gets room for a NUL, which the "$" written below replaces.
  yl_hex_encode(work.salt, sizeof work.salt, cursor, 2 * sizeof work.salt + 1);
  cursor += 2 * sizeof work.salt;
  *cursor++ = '$';
  yl_hex_encode(work.key, sizeof work.key, cursor, 2 * sizeof work.key + 1);
  // The tail includes the "$" that `head` has already counted, hence the minus one. For a 6-digit
  // count the length is prefix + 7 + 98 - 1 = prefix + 104, just what the parser expects.
  return qcrypto_result(call, work.record, static_cast<size_t>(head) + kRecordTail - 1);
}

bool password_verify(CryptoCall& call) {
  if (!qcrypto_is_string(call.arguments[0]) || !qcrypto_is_string(call.arguments[1]))
    return qcrypto_fail(call.error, "QCRYPTO1001", "password and record must be STRING values");
  std::string_view password;
  if (!password_argument(call, call.arguments[0], &password)) return false;
  const std::string_view text = string_bytes(call.arguments[1]);
  QarviPasswordRecord record;
  uint8_t derived[QARVI_PASSWORD_KEY_BYTES] = {};
  // Two separate outcomes: `ok` turns false only when the provider fails, while `equal` is the
  // answer to the caller. A malformed record leaves both at their start values and so gives a
  // plain false, not an error.
  bool ok = true;
  bool equal = false;
  if (qarvi_crypto_password_record_parse(text.data(), text.size(), &record)) {
    // The count is taken from the record, so records made with different counts within the bounds
    // can all be verified.
    ok = qcrypto_derive(octets(password), password.size(), record.salt, sizeof record.salt, record.iterations,
                        derived);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
    equal = ok && CRYPTO_memcmp(derived, record.key, sizeof derived) == 0;
  }
  // Both wipes come before the failure check, so they happen on that path as well.
  OPENSSL_cleanse(&record, sizeof record);
  OPENSSL_cleanse(derived, sizeof derived);
  if (!ok) return qcrypto_fail(call.error, "QCRYPTO2002", kProviderMessage);
  *call.result = yl_value_logical(equal);
  return true;
}

/* ---- Routing -------------------------------------------------------------------------------------- */

// The routine of each CRYPTO row of the built-in table; the argument bounds are the table's.
struct Builtin {
  uint32_t id;
  bool (*run)(CryptoCall& call);
};

// A new routine needs a row here as well as one in the built-in catalog, which supplies its
// argument bounds.
constexpr Builtin kBuiltins[] = {
    {YL_BUILTIN_ID_SECURERANDOM, secure_random},
    {YL_BUILTIN_ID_SHA256, sha256},
    {YL_BUILTIN_ID_PASSWORDHASH, password_hash},
    {YL_BUILTIN_ID_PASSWORDVERIFY, password_verify},
};

const Builtin* qcrypto_builtin(uint32_t id) {
  for (const Builtin& builtin : kBuiltins) {
    if (builtin.id == id) return &builtin;
  }
  return nullptr;
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  // Upper-case digits are refused: the encoder writes lower case, and so a record has one accepted
  // spelling.
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

}  // namespace

bool qcrypto_unhex(const char* hex, size_t byte_count, uint8_t* out) {
  // The caller must make sure of 2 * byte_count readable characters. "9c" gives 9 and 12, so 9 <<
  // 4 | 12 = 156. On a bad digit the bytes before it are already in `out`, which is why the
  // parsers wipe their record.
  for (size_t i = 0; i < byte_count; ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool qcrypto_derive(const uint8_t* password, size_t password_length, const uint8_t* salt, size_t salt_length,
                    uint32_t iterations, uint8_t out[32]) {
  static const char kEmpty[1] = {0};
  // An empty password may come with a null pointer; the provider gets a real address with length 0
  // instead.
  const char* bytes = password_length > 0 ? reinterpret_cast<const char*>(password) : kEmpty;
  // The lengths are narrowed to int, so callers have to bound them first; passwords and pass
  // phrases stop at 1024 bytes.
  return PKCS5_PBKDF2_HMAC(bytes, static_cast<int>(password_length), salt, static_cast<int>(salt_length),
                           static_cast<int>(iterations), EVP_sha256(), 32, out) == 1;
}

bool qcrypto_equal_n(const char* text, size_t length, const char* name) {
  // Equal lengths let the loop index both texts. `text` needs no closing NUL, but `name` does.
  if (text == nullptr || name == nullptr || std::strlen(name) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
    const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (fold(text[i]) != fold(name[i])) return false;
  }
  return true;
}

namespace qarvi::builtins {

bool qcrypto_entered_owner(YLExecutionContext* context) {
  // Being on the owner thread is not enough: the context must also be the one currently entered.
  return context != nullptr && context == yl_execution_context_current() &&
         yl_execution_context_is_owner_thread(context);
}

}  // namespace qarvi::builtins

extern "C" {

bool qarvi_crypto_password_record_parse(const char* text, size_t length, QarviPasswordRecord* record) {
  if (record == nullptr) return false;
  *record = QarviPasswordRecord{};
  // Between 104 and 105 characters must follow the prefix, so the prefix comparison and the digit
  // loop below stay inside the text.
  if (text == nullptr || length < kPrefixLength + 6 + kRecordTail || length > kRecordMaxLength) return false;
  if (std::memcmp(text, qcrypto_record_prefix, kPrefixLength) != 0) return false;
  const char* digits = text + kPrefixLength;
  // No leading zero, so that each count has a single spelling.
  if (digits[0] < '1' || digits[0] > '9') return false;
  size_t count_length = 0;
  uint32_t iterations = 0;
  // Reads up to 8 digits, one more than allowed, so that an overlong count is noticed. Even
  // 99999999 fits in 32 bits, so the sum cannot overflow.
  while (count_length < 8 && digits[count_length] >= '0' && digits[count_length] <= '9') {
    iterations = iterations * 10 + static_cast<uint32_t>(digits[count_length] - '0');
    ++count_length;
  }
  if (count_length < 6 || count_length > 7 || digits[count_length] != '$') return false;
  if (iterations < QARVI_PASSWORD_MIN_ITERATIONS || iterations > QARVI_PASSWORD_MAX_ITERATIONS) return false;
  // The first length test allowed for either digit count; this one ties the length to the count
  // found. A 6-digit count followed by 99 characters instead of 98 fails here.
  if (length != kPrefixLength + count_length + kRecordTail) return false;
  const char* salt = digits + count_length + 1;
  const char* key = salt + 2 * QARVI_PASSWORD_SALT_BYTES + 1;
  // key[-1] is the separator between salt and key. The salt may be decoded already when the key
  // turns out bad, hence the wipe.
  if (key[-1] != '$' || !qcrypto_unhex(salt, QARVI_PASSWORD_SALT_BYTES, record->salt) ||
      !qcrypto_unhex(key, QARVI_PASSWORD_KEY_BYTES, record->key)) {
    OPENSSL_cleanse(record, sizeof *record);
    return false;
  }
  // Set last, so a refused record keeps a count of 0.
  record->iterations = iterations;
  return true;
}

bool qarvi_crypto_is_builtin(const char* name) {
  // Asks the catalog's grouping by name, whereas qarvi_crypto_serves looks in the table of
  // routines here.
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_CRYPTO;
}

bool qarvi_crypto_serves(uint32_t id) {
  return qcrypto_builtin(id) != nullptr;
}

bool qarvi_crypto_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                 size_t argument_count, YLValue* result, QarviBuiltinError* error) {
  return qarvi_crypto_builtin_run(context, yl_builtin_id_for_name(name), name, arguments, argument_count,
                                  result, error);
}

bool qarvi_crypto_builtin_run(YLExecutionContext* context, uint32_t id, const char*, const YLValue* arguments,
                              size_t argument_count, YLValue* result, QarviBuiltinError* error) {
  // The old value is overwritten, not released, so the caller must not pass a result that still
  // owns something.
  if (result != nullptr) *result = yl_value_null();
  QarviBuiltinError ignored{};
  // With a stand-by record the routines can write their error without testing for null.
  if (error == nullptr) error = &ignored;
  *error = QarviBuiltinError{};
  const Builtin* builtin = qcrypto_builtin(id);
  const YLBuiltinDefinition* bounds = yl_builtin_definition_for_id(id);
  // The order matters: `bounds` is read only after the id was found in the table.
  if (result == nullptr || (argument_count > 0 && arguments == nullptr) || builtin == nullptr ||
      argument_count < bounds->min_arguments || argument_count > bounds->max_arguments)
    return qcrypto_fail(error, "QCRYPTO1000", kArgumentsMessage);
  // A null context is allowed and leads to the runtime that yl_runtime_resolve gives; a context
  // that is given must be entered on its own thread.
  if (context != nullptr && !qcrypto_entered_owner(context))
    return qcrypto_fail(error, "QCRYPTO1000", "cryptography requires its entered owner context");
  YLRuntime* runtime =
      context != nullptr ? yl_execution_context_runtime(context) : yl_runtime_resolve(nullptr);
  CryptoCall call{runtime, arguments, argument_count, result, error};
  ErrorQueueMark mark;
  if (builtin->run(call)) return true;
  // Whatever a failing routine may have left in the result is given back.
  yl_value_release(result);
  return false;
}

}  // extern "C"
