/* TOTP codes: the request contract (Base32 secret and options), the generator over OpenSSL's HMAC, and
 * the TOTP built-in that reads the program's arguments and the clock. */
#include "builtins/library/totp.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <ctime>

#include "builtins/library/crypto_internal.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"

using namespace qarvi::builtins;

namespace {

// Five bits per Base32 character give this ceiling on the decoded key. qarvi_totp_generate_at
// compares the key length with it just before the MAC.
constexpr size_t kMaxKeyBytes = QARVI_TOTP_SECRET_MAX_BYTES * 5 / 8;
// Room for an 8-digit code and its terminator. Raising the digit limit means raising this too;
// qarvi_totp_generate_at also uses it as the most bytes it clears in a caller's buffer.
constexpr size_t kBuiltinBufferSize = 9;
constexpr const char* kBuiltinUsage = "TOTP expects secret and optional options MAP";
constexpr const char* kInvalidText = "TOTP secret contains invalid Base32 text";
constexpr const char* kNoncanonical = "TOTP secret has noncanonical Base32 padding or pad bits";
constexpr const char* kOptionsMessage = "unknown or duplicate TOTP option";

// The 5-bit value of a Base32 data character, or -1.
int base32_value(char c) {
  // Both letter cases map to 0 through 25 and the digits 2 to 7 to 26 through 31, so '0', '1',
  // '8', '9', spaces and hyphens give -1.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

struct Tail {
  size_t padding;     // "=" characters a padded secret has
  unsigned pad_bits;  // low bits of the last data character that carry no data
};

// What a count of data characters modulo 8 requires; pad_bits 8 marks a length that cannot be.
constexpr Tail kTails[8] = {{0, 0}, {0, 8}, {6, 2}, {0, 8}, {4, 4}, {3, 1}, {0, 8}, {1, 3}};

// Accepts one spelling per key: the data characters, then either no padding or exactly the full
// amount. `data_characters` is written only on success, and the caller derives the key length from
// it.
bool check_secret(const char* secret, size_t length, size_t* data_characters, QarviBuiltinError* error) {
  if (secret == nullptr || length == 0 || length > QARVI_TOTP_SECRET_MAX_BYTES)
    return qcrypto_fail(error, "QTOTP1002", "TOTP secret must be nonempty Base32 within the size limit");
  size_t data = 0;
  while (data < length && secret[data] != '=') {
    if (base32_value(secret[data]) < 0) return qcrypto_fail(error, "QTOTP1002", kInvalidText);
    ++data;
  }
  // After the first "=" nothing but "=" may follow, so data cannot resume behind padding.
  for (size_t i = data; i < length; ++i) {
    if (secret[i] != '=')
      return qcrypto_fail(error, "QTOTP1002", "TOTP secret contains invalid Base32 padding");
  }
  const size_t padding = length - data;
  // The remainder modulo 8 picks the row. For example, 26 data characters leave 2, so 6 padding
  // characters and 2 pad bits are expected: 130 bits hold 16 bytes with 2 bits over.
  const Tail tail = kTails[data % 8];
  // Remainders 1, 3 and 6 end in a character that completes no further byte, so no whole number of
  // bytes encodes to them.
  if (tail.pad_bits == 8) return qcrypto_fail(error, "QTOTP1002", "TOTP secret has an invalid Base32 length");
  // Leaving the padding out is allowed, a partial run is not. A secret made only of "=" also stops
  // here: it has no data characters, and row 0 expects no padding.
  if (padding != 0 && padding != tail.padding) return qcrypto_fail(error, "QTOTP1002", kNoncanonical);
  if (padding != 0 && data % 8 == 0) return qcrypto_fail(error, "QTOTP1002", kNoncanonical);
  // A row with pad bits has a remainder of at least 2, so `data - 1` is a valid index.
  if (tail.pad_bits > 0) {
    const int last = base32_value(secret[data - 1]);
    // Pad bits must be zero, or several texts would decode to the same key. "MY" passes because Y
    // is 24 (binary 11000) and its low 2 bits are clear; "MZ" fails because Z is 25 (binary
    // 11001).
    if ((last & ((1 << tail.pad_bits) - 1)) != 0) return qcrypto_fail(error, "QTOTP1002", kNoncanonical);
  }
  *data_characters = data;
  return true;
}

// Returns 0 for an unknown name, which qarvi_totp_contract_prepare turns into QTOTP1004, so no
// real algorithm may use the value 0.
uint32_t algorithm_of(const char* name, size_t length) {
  if (qarvi::totp::sized_equal(name, length, "SHA1")) return QARVI_TOTP_SHA1;
  if (qarvi::totp::sized_equal(name, length, "SHA256")) return QARVI_TOTP_SHA256;
  if (qarvi::totp::sized_equal(name, length, "SHA512")) return QARVI_TOTP_SHA512;
  return 0;
}

/* ---- Generation ----------------------------------------------------------------------------------- */

struct AlgorithmRow {
  const char* digest;
  size_t mac_length;
};

// mac_code indexes this table with the algorithm number minus one, so the rows must stay in the
// numeric order of the QARVI_TOTP_SHA constants. A name must also fit the 8-byte copy made there,
// terminator included.
constexpr AlgorithmRow kAlgorithms[] = {{"SHA1", 20}, {"SHA256", 32}, {"SHA512", 64}};

// The decoded key in the provider's memory, wiped and freed when it goes.
struct KeyBuffer {
  // Owned by this object. Pass the struct by pointer or reference, since a copy would free the
  // same bytes a second time.
  uint8_t* bytes = nullptr;
  // Also the number of bytes wiped on release, so it must be set as soon as the allocation
  // succeeds.
  size_t length = 0;
  ~KeyBuffer() { OPENSSL_clear_free(bytes, length); }
};

// Decodes the data characters into exactly `key_length` bytes with no data bits left over.
bool decode_secret(const char* secret, size_t secret_length, size_t key_length, KeyBuffer* key) {
  uint32_t bits = 0;  // only the low `held` bits matter
  unsigned held = 0;
  size_t written = 0;
  for (size_t i = 0; i < secret_length && secret[i] != '='; ++i) {
    const int value = base32_value(secret[i]);
    if (value < 0) return false;
    // Older bits shift out at the top without harm, since at most 7 are pending before the 5 new
    // ones arrive.
    bits = bits << 5 | static_cast<uint32_t>(value);
    held += 5;
    // A byte is ready once 8 bits are held. For "MY", M is 12 and Y is 24, so `bits` is 408 with
    // 10 held; 2 stay behind and 408 >> 2 stores 102 (0x66).
    if (held >= 8) {
      held -= 8;
      // Stops before writing past the buffer if the text holds more bytes than the contract's key
      // length.
      if (written == key_length) return false;
      key->bytes[written++] = static_cast<uint8_t>(bits >> held);
    }
  }
  const bool exact = written == key_length && (bits & ((1u << held) - 1)) == 0;
  bits = 0;
  return exact;
}

// Owns the OpenSSL objects of one calculation. Members start as null, which the free functions
// accept, so any step may fail and leave cleanup to the destructor.
struct MacState {
  EVP_MD* digest = nullptr;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* context = nullptr;
  ~MacState() {
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    EVP_MD_free(digest);
  }
};

// The MAC of the counter bytes under the key, with its code in `digits`.
bool mac_code(const QarviTotpContract& contract, const KeyBuffer& key, char* out, QarviBuiltinError* error) {
  // Relies on the caller having checked the algorithm range, as qarvi_totp_generate_at does.
  const AlgorithmRow& row = kAlgorithms[contract.algorithm - 1];
  uint8_t counter[8];
  // HMAC takes the counter as 8 bytes, most significant first, whatever the machine's byte order.
  // Counter 1 becomes seven zero bytes and then 1.
  for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(contract.counter >> (56 - 8 * i));
  uint8_t mac[EVP_MAX_MD_SIZE] = {};
  size_t mac_length = 0;
  ErrorQueueMark mark;
  MacState state;
  state.digest = EVP_MD_fetch(nullptr, row.digest, nullptr);
  state.mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // Later steps hang on `ok` instead of returning early, so every outcome reaches the cleansing of
  // the MAC and counter at the end.
  bool ok = state.digest != nullptr && state.mac != nullptr;
  if (!ok) qcrypto_fail(error, "QTOTP2002", "TOTP requested cryptographic algorithm is unavailable");
  if (ok) {
    state.context = EVP_MAC_CTX_new(state.mac);
    ok = state.context != nullptr;
    if (!ok) qcrypto_fail(error, "QTOTP1900", "TOTP cryptographic resource allocation failed");
  }
  if (ok) {
    // The OpenSSL parameter takes a non-const pointer and keeps it, so the name is copied to a
    // local array that lives through EVP_MAC_init. The length 0 tells OpenSSL to measure the
    // string itself.
    char digest_name[8];
    std::strcpy(digest_name, row.digest);
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                     OSSL_PARAM_construct_end()};
    // Each call runs only if the one before succeeded. The length comparison confirms that the MAC
    // has the size of the table row, which the truncation below depends on.
    ok = EVP_MAC_init(state.context, key.bytes, key.length, parameters) == 1 &&
         EVP_MAC_update(state.context, counter, sizeof counter) == 1 &&
         EVP_MAC_final(state.context, mac, &mac_length, sizeof mac) == 1 && mac_length == row.mac_length;
    if (!ok) qcrypto_fail(error, "QTOTP2003", "TOTP cryptographic calculation failed");
  }
  if (ok) {
    // The low 4 bits of the last byte choose where to read, 0 through 15. The four bytes read end
    // at index 18 at most, inside even the 20-byte SHA1 result.
    const size_t offset = mac[mac_length - 1] & 0x0f;
    // Masking the first byte with 0x7f leaves a 31-bit number, so signed and unsigned readings
    // agree.
    uint32_t number = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                      (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                      (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    // Fills from the right, keeping the low decimal digits and any leading zeros. With 6 digits,
    // 1284755224 gives "755224" and 42 gives "000042". The index is signed so that the loop can
    // pass zero and end.
    for (int64_t i = contract.digits - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + number % 10);
      number /= 10;
    }
    // The terminator needs one byte beyond the digits; qarvi_totp_generate_at checks that space
    // beforehand.
    out[contract.digits] = '\0';
    number = 0;
  }
  OPENSSL_cleanse(mac, sizeof mac);
  OPENSSL_cleanse(counter, sizeof counter);
  return ok;
}

/* ---- The built-in --------------------------------------------------------------------------------- */

enum OptionName { kAlgorithm, kDigits, kPeriodSeconds, kTimestamp, kStartTime, kOptionCount };

// Must follow the order of OptionName, because option_index returns the position found here and
// read_options compares it with the enum.
constexpr const char* kOptionNames[kOptionCount] = {"Algorithm", "Digits", "PeriodSeconds", "Timestamp",
                                                    "StartTime"};

// `qtotp_equal_n`: the option names are matched ignoring ASCII case.
int option_index(const YLValue& key) {
  for (int i = 0; i < kOptionCount; ++i) {
    if (qcrypto_equal_n(yl_value_string_data(&key), yl_value_string_length(&key), kOptionNames[i])) return i;
  }
  return -1;
}

// Checks names and value kinds only; ranges are left to qarvi_totp_contract_prepare. Options are
// stored as they are read, so after a failure `options` may be partly filled and must not be used.
bool read_options(const YLValue& map, QarviTotpContractOptions* options, QarviBuiltinError* error) {
  if (map.kind != YL_VALUE_MAP || map.as.body == nullptr)
    return qcrypto_fail(error, "QTOTP1003", "TOTP options must be a MAP");
  const size_t count = yl_map_count(&map);
  // More entries than known names must include an unknown or repeated one, so the map is refused
  // without a scan.
  if (count > kOptionCount) return qcrypto_fail(error, "QTOTP1003", "invalid or duplicate TOTP options");
  bool seen[kOptionCount] = {};
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(&map, i);
    if (!qcrypto_is_string(entry->key))
      return qcrypto_fail(error, "QTOTP1003", "TOTP option names must be STRING values");
    const int index = option_index(entry->key);
    // Keys that differ only in case, such as "digits" and "Digits", reach the same index and count
    // as duplicates. The sign test comes first because a negative index must not reach `seen`.
    if (index < 0 || seen[index]) return qcrypto_fail(error, "QTOTP1003", kOptionsMessage);
    seen[index] = true;
    const YLValue& value = entry->value;
    if (index == kAlgorithm) {
      if (!qcrypto_is_string(value))
        return qcrypto_fail(error, "QTOTP1003", "TOTP Algorithm must be a STRING");
      // Borrowed from the map's string, so the map must outlive the use of `options`.
      options->algorithm = yl_value_string_data(&value);
      options->algorithm_length = yl_value_string_length(&value);
      continue;
    }
    if (value.kind != YL_VALUE_INTEGER)
      return qcrypto_fail(error, "QTOTP1003", "TOTP numeric options must be INTEGER values");
    const int64_t number = value.as.integer;
    if (index == kDigits) options->digits = number;
    if (index == kPeriodSeconds) options->period_seconds = number;
    if (index == kStartTime) options->start_time = number;
    if (index == kTimestamp) {
      options->timestamp = number;
      // The flag tells an explicit Timestamp of 0 from one that was left out.
      options->timestamp_given = true;
    }
  }
  return true;
}

// Whole seconds only; the nanoseconds are checked and then dropped. `seconds` stays untouched on
// failure.
bool current_time(int64_t* seconds, QarviBuiltinError* error) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0 || now.tv_nsec < 0 ||
      now.tv_nsec > 999999999)
    return qcrypto_fail(error, "QTOTP2001", "current Unix time is unavailable or unrepresentable");
  *seconds = static_cast<int64_t>(now.tv_sec);
  return true;
}

}  // namespace

namespace qarvi::totp {

// Needs no terminator on `text`, since the lengths are compared first. Only `text` is folded to
// upper case, so `name` must be given in upper case for case to be ignored.
bool sized_equal(const char* text, size_t length, const char* name) {
  if (text == nullptr || name == nullptr || std::strlen(name) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (c != name[i] && upper != name[i]) return false;
  }
  return true;
}

}  // namespace qarvi::totp

extern "C" {

void qarvi_totp_contract_options_init(QarviTotpContractOptions* options) {
  if (options == nullptr) return;
  *options = QarviTotpContractOptions{};
  options->algorithm = "SHA1";
  // Must equal the length of the default name, as sized_equal compares lengths exactly.
  options->algorithm_length = 4;
  options->digits = 6;
  options->period_seconds = 30;
  options->timestamp_given = false;
  options->timestamp = 0;
  options->start_time = 0;
}

// Turns secret and options into a contract without decoding the key or reading the clock. The
// contract is reset first and filled only after every check, so a failure leaves it empty. When
// several inputs are bad, the order of the checks decides which error is reported.
bool qarvi_totp_contract_prepare(const char* secret, size_t secret_length,
                                 const QarviTotpContractOptions* options, QarviTotpContract* contract,
                                 QarviBuiltinError* error) {
  if (contract == nullptr) return qcrypto_fail(error, "QTOTP1000", "TOTP contract output is required");
  *contract = QarviTotpContract{};
  QarviTotpContractOptions defaults;
  qarvi_totp_contract_options_init(&defaults);
  if (options == nullptr) options = &defaults;
  size_t data_characters = 0;
  if (!check_secret(secret, secret_length, &data_characters, error)) return false;
  const uint32_t algorithm = algorithm_of(options->algorithm, options->algorithm_length);
  if (algorithm == 0)
    return qcrypto_fail(error, "QTOTP1004", "TOTP Algorithm must be SHA1, SHA256 or SHA512");
  if (options->digits < QARVI_TOTP_MIN_DIGITS || options->digits > QARVI_TOTP_MAX_DIGITS)
    return qcrypto_fail(error, "QTOTP1005", "TOTP Digits must be an integer from 6 through 8");
  if (options->period_seconds < 1 || options->period_seconds > QARVI_TOTP_MAX_PERIOD)
    return qcrypto_fail(error, "QTOTP1006", "TOTP PeriodSeconds must be an integer from 1 through 86400");
  // Guarantees 0 <= StartTime <= Timestamp whenever a timestamp is given, so the subtraction below
  // cannot wrap.
  if (options->start_time < 0 || (options->timestamp_given && options->timestamp < options->start_time))
    return qcrypto_fail(error, "QTOTP1007",
                        "TOTP time values must be nonnegative and Timestamp must not precede StartTime");
  contract->algorithm = algorithm;
  contract->digits = options->digits;
  contract->period_seconds = options->period_seconds;
  // Division drops the pad bits: 16 characters give 10 bytes, 26 give 16.
  contract->key_length = data_characters * 5 / 8;
  contract->start_time = options->start_time;
  if (options->timestamp_given) {
    const uint64_t elapsed =
        static_cast<uint64_t>(options->timestamp) - static_cast<uint64_t>(options->start_time);
    // Counts the full periods since StartTime. Timestamp 59 with start 0 and period 30 gives 1; at
    // 60 it becomes 2.
    contract->counter = elapsed / static_cast<uint64_t>(options->period_seconds);
    contract->counter_resolved = true;
  } else {
    // No counter exists yet: the caller must supply a timestamp in the options and prepare again.
    contract->needs_current_time = true;
  }
  return true;
}

// Works from explicit time only and prepares its own contract, so callers need not validate first.
// The key is wiped and freed by KeyBuffer on every return after its allocation.
bool qarvi_totp_generate_at(const char* secret, size_t secret_length, const QarviTotpContractOptions* options,
                            char* out, size_t out_size, QarviBuiltinError* error) {
  if (out == nullptr || out_size == 0)
    return qcrypto_fail(error, "QTOTP1000", "TOTP output buffer is required");
  // Clears the buffer before anything can fail, so a failed call leaves an empty string and no
  // earlier code.
  std::memset(out, 0, out_size < kBuiltinBufferSize ? out_size : kBuiltinBufferSize);
  QarviTotpContract contract;
  if (!qarvi_totp_contract_prepare(secret, secret_length, options, &contract, error)) return false;
  // Equality is refused too, because the terminator needs a byte: 6 digits require at least 7.
  if (static_cast<uint64_t>(contract.digits) >= out_size)
    return qcrypto_fail(error, "QTOTP1000", "TOTP output buffer is too small");
  if (!contract.counter_resolved)
    return qcrypto_fail(error, "QTOTP2001", "TOTP native generation requires a resolved timestamp");
  KeyBuffer key;
  key.bytes = static_cast<uint8_t*>(OPENSSL_zalloc(contract.key_length == 0 ? 1 : contract.key_length));
  if (key.bytes == nullptr) return qcrypto_fail(error, "QTOTP1900", "TOTP key allocation failed");
  key.length = contract.key_length;
  if (!decode_secret(secret, secret_length, contract.key_length, &key))
    return qcrypto_fail(error, "QTOTP1002", kInvalidText);
  // Guards the table index and key size that mac_code uses without checking.
  if (contract.algorithm < QARVI_TOTP_SHA1 || contract.algorithm > QARVI_TOTP_SHA512 || key.length < 1 ||
      key.length > kMaxKeyBytes)
    return qcrypto_fail(error, "QTOTP1000", "TOTP native cryptographic arguments are invalid");
  return mac_code(contract, key, out, error);
}

bool qarvi_totp_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_TOTP;
}

bool qarvi_totp_serves(uint32_t id) {
  return id == YL_BUILTIN_ID_TOTP;
}

bool qarvi_totp_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                               size_t argument_count, YLValue* result, QarviBuiltinError* error) {
  return qarvi_totp_builtin_run(context, yl_builtin_id_for_name(name), name, arguments, argument_count,
                                result, error);
}

bool qarvi_totp_builtin_run(YLExecutionContext* context, uint32_t id, const char*, const YLValue* arguments,
                            size_t argument_count, YLValue* result, QarviBuiltinError* error) {
  // Both outputs are reset before the first check, so an early failure returns NULL and no stale
  // error.
  if (result != nullptr) *result = yl_value_null();
  if (error != nullptr) *error = QarviBuiltinError{};
  // qarvi_totp_serves must come before the definition lookups, so that they are dereferenced only
  // for the TOTP id.
  if (result == nullptr || !qarvi_totp_serves(id) ||
      argument_count < yl_builtin_definition_for_id(id)->min_arguments ||
      argument_count > yl_builtin_definition_for_id(id)->max_arguments || arguments == nullptr)
    return qcrypto_fail(error, "QTOTP1000", kBuiltinUsage);
  // A null context is accepted; one that is given must pass the ownership check.
  if (context != nullptr && !qcrypto_entered_owner(context))
    return qcrypto_fail(error, "QTOTP1000", "TOTP requires its entered owner context");
  const YLValue& secret = arguments[0];
  if (!qcrypto_is_string(secret)) return qcrypto_fail(error, "QTOTP1001", "TOTP secret must be a STRING");
  QarviTotpContractOptions options;
  qarvi_totp_contract_options_init(&options);
  if (argument_count == 2 && !read_options(arguments[1], &options, error)) return false;
  const char* secret_text = yl_value_string_data(&secret);
  const size_t secret_length = yl_value_string_length(&secret);
  QarviTotpContract contract;
  // Run before the clock is read, so bad arguments are reported first. Its contract serves only to
  // learn whether the time is needed.
  if (!qarvi_totp_contract_prepare(secret_text, secret_length, &options, &contract, error)) return false;
  if (contract.needs_current_time) {
    // The clock value is stored as if the program had passed Timestamp, and generation prepares
    // the contract again with it. A StartTime still in the future therefore fails there with
    // QTOTP1007.
    if (!current_time(&options.timestamp, error)) return false;
    options.timestamp_given = true;
  }
  char code[kBuiltinBufferSize];
  bool ok = qarvi_totp_generate_at(secret_text, secret_length, &options, code, sizeof code, error);
  YLRuntime* runtime =
      context != nullptr ? yl_execution_context_runtime(context) : yl_runtime_resolve(nullptr);
  if (ok && !yl_value_try_string_n(runtime, code, static_cast<size_t>(options.digits), result))
    ok = qcrypto_fail(error, "QTOTP1900", "cannot allocate TOTP result");
  // Reached whether or not generation and the string allocation succeeded, so the code does not
  // linger on the stack.
  OPENSSL_cleanse(code, sizeof code);
  return ok;
}

}  // extern "C"
