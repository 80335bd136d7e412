// TOTP codes: the RFC 6238 and RFC 4226 vectors through the built-in, agreement with `oathtool` on
// random keys, the Base32 rules, the options and time values, the current time, the contract and
// generator layers, and the provider's error queue left as it was.
#include "builtins/library/totp.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "builtins/support/crypto_fixture.h"
#include "support/process_runner.h"

namespace {

using builtins_test::CryptoTest;
using builtins_test::read_vector_records;
using builtins_test::Result;
using builtins_test::VectorRecord;

// Holds two kinds of records, "totp" and "hotp", with the same fields.
constexpr const char* kVectors = "tests/builtins/library/data/totp_vectors.txt";
// Twenty bytes are 160 bits, or exactly 32 letters without padding. The contract tests below pass
// that 32 as the length.
constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"

// Encodes test keys in the canonical form the built-in demands: zero pad bits, and '=' up to a
// multiple of eight characters. The single byte 0xFF gives 11111 and then 111 filled up to 11100,
// which is "74" and six '='.
std::string base32(const std::vector<uint8_t>& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string text;
  uint32_t bits = 0;
  int held = 0;
  for (uint8_t byte : bytes) {
    // Old bits are not cleared. At most 4 are pending when a byte arrives, so 12 matter at a time;
    // the rest are cut off by the mask with 31 or shifted out at the top.
    bits = bits << 8 | byte;
    for (held += 8; held >= 5; held -= 5) text += kAlphabet[(bits >> (held - 5)) & 31];
  }
  // One to four bits can be left over. They move to the top of the last group, which leaves zeros
  // below them.
  if (held > 0) text += kAlphabet[(bits << (5 - held)) & 31];
  while (text.size() % 8 != 0) text += '=';
  return text;
}

// The helpers build on each other: at() sets a timestamp and calls code(), which expects success
// and returns the digits, and code() calls totp(), which returns success or failure as it is.
// Tests of errors use totp() directly.
class Totp : public CryptoTest {
 protected:
  using Options = std::vector<std::pair<const char*, YLValue>>;
  // Names are stored as given, so "digits" and "Digits" are two entries of the map and the
  // built-in has to notice that they mean one option. The map receives copies, as entries is
  // read-only here.
  YLValue options(const Options& entries) {
    YLValue map = yl_value_map();
    for (const auto& [name, value] : entries)
      EXPECT_TRUE(yl_map_set(&map, yl_value_string(name), yl_value_copy(value)));
    return own(map);
  }
  // Takes the secret as a std::string with its length, so a secret with a zero byte inside reaches
  // the built-in whole.
  Result totp(const std::string& secret, const Options& entries) {
    return call("TOTP", {bytes_value(secret), options(entries)});
  }
  // A failure is recorded together with the secret and the error, but does not stop the test.
  std::string code(const std::string& secret, const Options& entries) {
    Result r = totp(secret, entries);
    EXPECT_TRUE(r.ok()) << secret << ": " << r.code() << " " << r.message();
    return r.text();
  }
  std::string at(const std::string& secret, int64_t timestamp) {
    return code(secret, {{"Timestamp", integer(timestamp)}});
  }
};

TEST_F(Totp, PublishedVectorsComeOut) {
  // The HOTP records also go through TOTP: their timestamp divided by their period gives the
  // counter. Codes are compared as text, so a leading zero counts.
  for (const char* kind : {"totp", "hotp"}) {
    for (const VectorRecord& v : read_vector_records(kVectors, kind)) {
      EXPECT_EQ(code(v.at("secret"), {{"Algorithm", str(v.at("algorithm").c_str())},
                                      {"Digits", integer(v.integer("digits"))},
                                      {"PeriodSeconds", integer(v.integer("period"))},
                                      {"Timestamp", integer(v.integer("timestamp"))}}),
                v.at("code"))
          << "line " << v.line;
    }
  }
}

TEST_F(Totp, AgreesWithOathtoolOnRandomKeys) {
  // A missing tool fails the test instead of skipping it, so the comparison cannot drop out
  // unnoticed.
  ASSERT_EQ(access("/usr/bin/oathtool", X_OK), 0) << "oathtool is missing: run scripts/setup-deps.sh";
  // The seed is fixed and the standard defines this generator's sequence, so the same 24 cases
  // come up in every run.
  std::mt19937_64 random(20240601);
  const char* algorithms[] = {"SHA1", "SHA256", "SHA512"};
  for (int round = 0; round < 24; ++round) {
    // Keys of 1 to 64 bytes, which gives secrets with and without padding.
    std::vector<uint8_t> key(1 + random() % 64);
    for (uint8_t& byte : key) byte = static_cast<uint8_t>(random());
    // Going round the three algorithms gives each of them 8 of the 24 rounds.
    const char* algorithm = algorithms[round % 3];
    const int64_t digits = 6 + static_cast<int64_t>(random() % 3);
    const int64_t period = 1 + static_cast<int64_t>(random() % 120);
    const int64_t start = static_cast<int64_t>(random() % 1000);
    // Built on top of start, so it never precedes StartTime, which the built-in would refuse. The
    // offset reaches almost 4000000000, beyond what a signed 32-bit time can hold.
    const int64_t now = start + static_cast<int64_t>(random() % 4000000000);
    const std::string secret = base32(key);
    const std::string ours = code(secret, {{"Algorithm", str(algorithm)},
                                           {"Digits", integer(digits)},
                                           {"PeriodSeconds", integer(period)},
                                           {"Timestamp", integer(now)},
                                           {"StartTime", integer(start)}});
    // Gives oathtool the same inputs in its own notation: -b for a Base32 secret, -d for the
    // digits, an "s" after the period for seconds, and "@" before times counted from the epoch.
    fixture::ProcessResult theirs = fixture::run_process(
        "/usr/bin/oathtool", {std::string("--totp=") + algorithm, "-b", "-d", std::to_string(digits), "-s",
                              std::to_string(period) + "s", "-S", "@" + std::to_string(start),
                              "--now=@" + std::to_string(now), secret});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    // oathtool ends its code with a newline, so one is added to ours.
    EXPECT_EQ(ours + "\n", theirs.out) << algorithm << " " << secret << " at " << now;
  }
}

// Two bytes must not have two spellings, so pad bits have to be zero. "AA" carries 10 bits for one
// byte; the B in "AB" sets one of the 2 spare bits and is refused. In "MZXW6YQ=" 7 letters carry
// 35 bits for 4 bytes; changing Q (10000) to R (10001) sets a spare bit.
TEST_F(Totp, Base32SecretsMustBeCanonical) {
  struct Case {
    std::string secret;
    const char* message;  // nullptr: accepted
  };
  const char* kText = "TOTP secret contains invalid Base32 text";
  const char* kNoncanonical = "TOTP secret has noncanonical Base32 padding or pad bits";
  const char* kLength = "TOTP secret has an invalid Base32 length";
  // A last group may have 2, 4, 5 or 7 letters, since 1, 3 or 6 cannot end on a whole byte.
  // Padding is either left out or fills the group exactly: "AA" takes six '=', so five and seven
  // are both refused, and a full group of eight takes none. The size limit is tested before the
  // shape, so 4097 letters get the size message and not the one about length.
  const std::vector<Case> cases = {
      {"AA", nullptr},
      {"AA======", nullptr},
      {"aa", nullptr},
      {"MZXW6===", nullptr},
      {"MZXW6YQ=", nullptr},
      {"AB", kNoncanonical},
      {"AA=====", kNoncanonical},
      {"AA=======", kNoncanonical},
      {"AAAAAAAA========", kNoncanonical},
      {"MZXW6YR=", kNoncanonical},
      {"A=B", "TOTP secret contains invalid Base32 padding"},
      {"AA AA", kText},
      {"AA-A", kText},
      {"AA01", kText},
      {std::string("AA\0A", 4), kText},
      {"A", kLength},
      {"AAA", kLength},
      {"AAAAAA", kLength},
      {"=", kNoncanonical},
      {"", "TOTP secret must be nonempty Base32 within the size limit"},
      {std::string(4097, 'A'), "TOTP secret must be nonempty Base32 within the size limit"},
      {std::string(4096, 'A'), nullptr},
  };
  for (const Case& c : cases) {
    // A fixed timestamp keeps the clock out of it, so the outcome depends on the secret alone.
    Result r = totp(c.secret, {{"Timestamp", integer(0)}});
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok()) << c.secret << ": " << r.message();
    } else {
      EXPECT_EQ(r.code(), "QTOTP1002") << c.secret;
      EXPECT_EQ(r.message(), c.message) << c.secret;
    }
  }
  // Accepting lower case is not enough; it also has to decode to the same key.
  EXPECT_EQ(at("aa", 59), at("AA", 59));
}

TEST_F(Totp, LetterCaseOfSecretsAndAlgorithmsDoesNotMatter) {
  const std::string lower = "gezdgnbvgy3tqojqgezdgnbvgy3tqojq";
  EXPECT_EQ(code(lower, {{"Algorithm", str("sha256")}, {"Timestamp", integer(59)}}),
            code(kSecret, {{"Algorithm", str("SHA256")}, {"Timestamp", integer(59)}}));
  // Option names ignore case as well. The eight digits end in 287082, which is the six-digit code
  // for the same time.
  EXPECT_EQ(code(kSecret, {{"algorithm", str("Sha1")}, {"DIGITS", integer(8)}, {"timestamp", integer(59)}}),
            "94287082");
}

TEST_F(Totp, TimeValues) {
  // Timestamp equal to StartTime is counter 0 (RFC 4226's first value).
  EXPECT_EQ(code(kSecret, {{"StartTime", integer(1000)}, {"Timestamp", integer(1000)}}), "755224");
  // 172800 / 86400 = 2, so this is the code for counter 2. It also shows that the longest period
  // is accepted.
  EXPECT_EQ(code(kSecret, {{"PeriodSeconds", integer(86400)}, {"Timestamp", integer(86400 * 2)}}), "359152");
  const char* kTimes = "TOTP time values must be nonnegative and Timestamp must not precede StartTime";
  expect_failure(totp(kSecret, {{"StartTime", integer(1000)}, {"Timestamp", integer(999)}}), "QTOTP1007",
                 kTimes);
  expect_failure(totp(kSecret, {{"StartTime", integer(-1)}, {"Timestamp", integer(5)}}), "QTOTP1007", kTimes);
  // Without a Timestamp the clock's time is used, and it too must not precede StartTime.
  expect_failure(totp(kSecret, {{"StartTime", integer(INT64_MAX)}}), "QTOTP1007", kTimes);
  // The largest timestamp must not overflow on the way to the counter. Only the length of the code
  // is checked.
  EXPECT_EQ(code(kSecret, {{"Timestamp", integer(INT64_MAX)}}).size(), 6u);
}

TEST_F(Totp, WithoutATimestampTheClockDecides) {
  // The clock is read before and after the call because a new period may begin in between. The
  // code then has to match one of the two readings; comparing with a single one would fail now and
  // then.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  Result now = call("TOTP", {str(kSecret)});
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  ASSERT_TRUE(now.ok()) << now.message();
  EXPECT_TRUE(now.text() == at(kSecret, before) || now.text() == at(kSecret, after)) << now.text();
}

TEST_F(Totp, OptionsAreChecked) {
  const char* kNumeric = "TOTP numeric options must be INTEGER values";
  // Six entries are more than the five options there are. This gives a message of its own,
  // different from the one for an unknown name in a short map.
  expect_failure(totp(kSecret, {{"Algorithm", str("SHA1")},
                                {"Digits", integer(6)},
                                {"PeriodSeconds", integer(30)},
                                {"Timestamp", integer(0)},
                                {"StartTime", integer(0)},
                                {"Extra", integer(0)}}),
                 "QTOTP1003", "invalid or duplicate TOTP options");
  expect_failure(totp(kSecret, {{"digits", integer(6)}, {"Digits", integer(6)}}), "QTOTP1003",
                 "unknown or duplicate TOTP option");
  expect_failure(totp(kSecret, {{"Window", integer(1)}}), "QTOTP1003", "unknown or duplicate TOTP option");
  expect_failure(totp(kSecret, {{"Algorithm", integer(1)}}), "QTOTP1003", "TOTP Algorithm must be a STRING");
  // A NUMBER is refused even when it is whole; there is no conversion for options.
  expect_failure(totp(kSecret, {{"Digits", yl_value_number(6)}}), "QTOTP1003", kNumeric);
  expect_failure(totp(kSecret, {{"Timestamp", str("0")}}), "QTOTP1003", kNumeric);
  // Built by hand, because options() can only make STRING names.
  YLValue numbered = yl_value_map();
  ASSERT_TRUE(yl_map_set(&numbered, yl_value_integer(1), yl_value_integer(6)));
  expect_failure(call("TOTP", {str(kSecret), own(numbered)}), "QTOTP1003",
                 "TOTP option names must be STRING values");
  expect_failure(call("TOTP", {str(kSecret), str("x")}), "QTOTP1003", "TOTP options must be a MAP");
  expect_failure(totp(kSecret, {{"Algorithm", str("MD5")}}), "QTOTP1004",
                 "TOTP Algorithm must be SHA1, SHA256 or SHA512");
  expect_failure(totp(kSecret, {{"Algorithm", str("SHA-1")}}), "QTOTP1004",
                 "TOTP Algorithm must be SHA1, SHA256 or SHA512");
  // The values just outside the range on both sides.
  for (int64_t digits : {5, 9})
    expect_failure(totp(kSecret, {{"Digits", integer(digits)}}), "QTOTP1005",
                   "TOTP Digits must be an integer from 6 through 8");
  // A period of 0 has to be stopped here, as the counter comes from a division by it.
  for (int64_t period : {0, 86401})
    expect_failure(totp(kSecret, {{"PeriodSeconds", integer(period)}}), "QTOTP1006",
                   "TOTP PeriodSeconds must be an integer from 1 through 86400");
}

TEST_F(Totp, ArgumentsAndContext) {
  expect_failure(call("TOTP"), "QTOTP1000", "TOTP expects secret and optional options MAP");
  expect_failure(call("totp", {str(kSecret), own(yl_value_map()), integer(1)}), "QTOTP1000",
                 "TOTP expects secret and optional options MAP");
  expect_failure(call("TOTP", {integer(1)}), "QTOTP1001", "TOTP secret must be a STRING");
  YLValue secret = str(kSecret);
  YLValue result = yl_value_null();
  QarviBuiltinError error{};
  // A name that is not TOTP gets the same message as a wrong number of arguments.
  EXPECT_FALSE(qarvi_totp_builtin_invoke(nullptr, "TOTPX", &secret, 1, &result, &error));
  EXPECT_STREQ(error.message, "TOTP expects secret and optional options MAP");
  EXPECT_FALSE(qarvi_totp_builtin_invoke(nullptr, "TOTP", &secret, 1, nullptr, &error));
  EXPECT_STREQ(error.code, "QTOTP1000");
  // A second context of the same runtime that has not been entered. Naming it is refused, while
  // the null context in the other calls is accepted as long as the fixture's runtime is entered.
  YLExecutionContext* other = yl_execution_context_create(runtime_, nullptr);
  EXPECT_FALSE(qarvi_totp_builtin_invoke(other, "TOTP", &secret, 1, &result, &error));
  EXPECT_STREQ(error.message, "TOTP requires its entered owner context");
  yl_execution_context_destroy(other);
  EXPECT_TRUE(qarvi_totp_builtin_invoke(nullptr, "Totp", &secret, 1, &result, &error));
  // The struct still held the last failure, so success has to reset the code, here to a null
  // pointer.
  EXPECT_EQ(error.code, nullptr);
  yl_value_release(&result);
}

/* ---- The contract and generator layers ----------------------------------------------------------- */

TEST(TotpContract, PrepareResolvesTheRequest) {
  QarviTotpContractOptions options;
  qarvi_totp_contract_options_init(&options);
  options.timestamp_given = true;
  options.timestamp = 1000;
  options.start_time = 100;
  options.period_seconds = 45;
  QarviTotpContract contract;
  QarviBuiltinError error{};
  ASSERT_TRUE(qarvi_totp_contract_prepare("MZXW6YQ=", 8, &options, &contract, &error));
  EXPECT_EQ(contract.key_length, 4u);
  // (1000 - 100) / 45 = 20. The key length of 4 comes from 7 letters, or 35 bits, of which 32 are
  // data.
  EXPECT_EQ(contract.counter, 20u);
  EXPECT_TRUE(contract.counter_resolved);
  EXPECT_FALSE(contract.needs_current_time);
  // Null options stand for the defaults: SHA1 and no timestamp. The contract then leaves the time
  // open and says so in needs_current_time instead of reading the clock itself.
  ASSERT_TRUE(qarvi_totp_contract_prepare(kSecret, 32, nullptr, &contract, &error));
  EXPECT_EQ(contract.algorithm, QARVI_TOTP_SHA1);
  EXPECT_TRUE(contract.needs_current_time);
  EXPECT_FALSE(qarvi_totp_contract_prepare(kSecret, 32, nullptr, nullptr, &error));
  EXPECT_STREQ(error.message, "TOTP contract output is required");
}

TEST(TotpContract, GenerateNeedsABufferAndAResolvedTimestamp) {
  QarviTotpContractOptions options;
  qarvi_totp_contract_options_init(&options);
  QarviBuiltinError error{};
  // Filled with letters so that the empty string checked after the failure must have been written
  // by the call.
  char out[9] = "xxxxxxxx";
  // This layer does not fall back to the clock; a caller without a timestamp has to find the time
  // first.
  EXPECT_FALSE(qarvi_totp_generate_at(kSecret, 32, &options, out, sizeof out, &error));
  EXPECT_STREQ(error.code, "QTOTP2001");
  EXPECT_STREQ(error.message, "TOTP native generation requires a resolved timestamp");
  EXPECT_EQ(out[0], '\0');
  options.timestamp_given = true;
  options.timestamp = 59;
  // Six digits need seven bytes with the terminator, so 6 is one short and the 7 used below is
  // just enough.
  EXPECT_FALSE(qarvi_totp_generate_at(kSecret, 32, &options, out, 6, &error));
  EXPECT_STREQ(error.message, "TOTP output buffer is too small");
  EXPECT_FALSE(qarvi_totp_generate_at(kSecret, 32, &options, nullptr, 9, &error));
  EXPECT_STREQ(error.message, "TOTP output buffer is required");
  ASSERT_TRUE(qarvi_totp_generate_at(kSecret, 32, &options, out, 7, &error));
  EXPECT_STREQ(out, "287082");
}

TEST(TotpContract, TheProvidersErrorQueueIsLeftAsItWas) {
  // Puts an error on OpenSSL's queue that belongs to someone else, as an application might have
  // before calling the built-in.
  ERR_raise(ERR_LIB_USER, 42);
  const unsigned long before = ERR_peek_last_error();
  QarviTotpContractOptions options;
  qarvi_totp_contract_options_init(&options);
  options.timestamp_given = true;
  char out[9];
  ASSERT_TRUE(qarvi_totp_generate_at(kSecret, 32, &options, out, sizeof out, nullptr));
  EXPECT_EQ(ERR_peek_last_error(), before);
  // Peeking showed the newest entry, and this takes the oldest. Both being the planted error, with
  // the queue empty afterwards, proves that the call neither added an entry nor removed one.
  EXPECT_EQ(ERR_get_error(), before);
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST(TotpContract, SizedEqualComparesWithUpperCaseNames) {
  EXPECT_TRUE(qarvi::totp::sized_equal("sha1", 4, "SHA1"));
  EXPECT_TRUE(qarvi::totp::sized_equal("Get", 3, "GET"));
  // Only the first text is folded to upper case. The name it is compared with has to be upper case
  // already, or nothing matches.
  EXPECT_FALSE(qarvi::totp::sized_equal("SHA1", 4, "sha1"));
  EXPECT_FALSE(qarvi::totp::sized_equal("SHA1x", 4 + 1, "SHA1"));
  EXPECT_FALSE(qarvi::totp::sized_equal("SHA", 3, "SHA1"));
  // A null text does not even equal the empty name, whereas an empty text does.
  EXPECT_FALSE(qarvi::totp::sized_equal(nullptr, 0, ""));
  EXPECT_TRUE(qarvi::totp::sized_equal("", 0, ""));
}

}  // namespace
