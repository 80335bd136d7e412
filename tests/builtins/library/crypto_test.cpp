// The cryptography family through the dispatcher and its own record call: routing, argument counts and
// the context rule, SECURERANDOM and SHA256 with their bounds, password records made and checked (a
// record written by an independent PBKDF2 computation verifies, malformed records answer FALSE), the
// options of PASSWORDHASH, and results that cannot be allocated.
#include "builtins/library/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins/support/crypto_fixture.h"

namespace {

using builtins_test::CryptoTest;
using builtins_test::FailingRuntime;
using builtins_test::Result;

// A record of "correct horse battery staple" with salt 00 01 ... 0f, made outside this program.
const std::string kRecord =
    "$qarvi$1$pbkdf2-sha256$600000$000102030405060708090a0b0c0d0e0f$"
    "ef177144eec9420cbc1093d2a8b344a92bc506d0d4ec9c028dd19f8324d8c1e6";
// The password behind kRecord; the two belong together and must change together.
const char* const kPassword = "correct horse battery staple";

class Crypto : public CryptoTest {
 protected:
  // Makes a MAP with one entry. A test that needs a second entry adds it with yl_map_set.
  YLValue options(const char* name, YLValue value) {
    YLValue map = yl_value_map();
    EXPECT_TRUE(yl_map_set(&map, yl_value_string(name), value));
    return own(map);
  }
  // Separates an error from the answer FALSE: a call that fails breaks the test here, so the
  // malformed records below must be answered and not raised. TRUE needs a LOGICAL result.
  bool verifies(const std::string& password, const std::string& record) {
    Result r = call("PASSWORDVERIFY", {bytes_value(password), bytes_value(record)});
    EXPECT_TRUE(r.ok()) << r.code() << ": " << r.message();
    return r.value().kind == YL_VALUE_LOGICAL && r.value().as.logical != 0;
  }
};

TEST_F(Crypto, NamesRouteHereInAnyLetterCase) {
  for (const char* name : {"SECURERANDOM", "sha256", "PasswordHash", "passwordverify"})
    EXPECT_TRUE(qarvi_crypto_is_builtin(name)) << name;
  // SHA256BEGIN is longer and SHA25 shorter than an accepted name, so the whole name has to match.
  for (const char* name : {"SHA256BEGIN", "SHA25", "", "TOTP"})
    EXPECT_FALSE(qarvi_crypto_is_builtin(name)) << name;
  EXPECT_FALSE(qarvi_crypto_is_builtin(nullptr));
  EXPECT_EQ(call("Sha256", {str("abc")}).text(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Crypto, ArgumentCountsAndTheContextRule) {
  // None for SHA256, one for PASSWORDVERIFY and three for PASSWORDHASH: too few or too many, all
  // with the same code and message.
  expect_failure(call("SHA256"), "QCRYPTO1000", "invalid cryptographic builtin arguments");
  expect_failure(call("PASSWORDVERIFY", {str("a")}), "QCRYPTO1000",
                 "invalid cryptographic builtin arguments");
  expect_failure(call("PASSWORDHASH", {str("a"), str("b"), str("c")}), "QCRYPTO1000",
                 "invalid cryptographic builtin arguments");
  YLValue argument = str("abc");
  // The record starts with old text, so the null code checked after the successful call shows that
  // success clears it.
  QarviBuiltinError error{"stale", "stale"};
  EXPECT_FALSE(qarvi_crypto_builtin_invoke(nullptr, "SHA256", &argument, 1, nullptr, &error));
  EXPECT_STREQ(error.code, "QCRYPTO1000");
  // A context that is not the thread's current one is refused; no context means the current runtime.
  YLExecutionContext* other = yl_execution_context_create(runtime_, nullptr);
  YLValue result = yl_value_null();
  EXPECT_FALSE(qarvi_crypto_builtin_invoke(other, "SHA256", &argument, 1, &result, &error));
  EXPECT_STREQ(error.message, "cryptography requires its entered owner context");
  EXPECT_EQ(result.kind, YL_VALUE_NULL);
  yl_execution_context_destroy(other);
  // The result belongs to the fixture's runtime although no context was named. It comes from a
  // direct call, so the test releases it itself.
  EXPECT_TRUE(qarvi_crypto_builtin_invoke(nullptr, "SHA256", &argument, 1, &result, &error));
  EXPECT_EQ(error.code, nullptr);
  EXPECT_EQ(yl_value_runtime(&result), runtime_);
  yl_value_release(&result);
}

TEST_F(Crypto, SecureRandomGivesLowerCaseHexadecimalWithinItsBounds) {
  // Both ends of the range and a middle value. Every byte gives two digits, so 4096 bytes give
  // 8192.
  for (int64_t count : {1, 16, 4096}) {
    const std::string text = call("SECURERANDOM", {integer(count)}).text();
    EXPECT_EQ(text.size(), static_cast<size_t>(2 * count));
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Two equal draws of 16 random bytes are so unlikely that equality would mean a broken source.
  EXPECT_NE(call("SECURERANDOM", {integer(16)}).text(), call("SECURERANDOM", {integer(16)}).text());
  for (int64_t count : {0, -1, 4097})
    expect_failure(call("SECURERANDOM", {integer(count)}), "QCRYPTO1002",
                   "secure random byte count is out of range");
  // 16 would be in range as an INTEGER, so the kind is refused, with QCRYPTO1001 and not the range
  // code QCRYPTO1002.
  expect_failure(call("SECURERANDOM", {yl_value_number(16)}), "QCRYPTO1001",
                 "secure random byte count must be an INTEGER");
}

TEST_F(Crypto, Sha256DigestsTheStringsBytes) {
  EXPECT_EQ(call("SHA256", {str("")}).text(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The string is built with its length of 3, and the digest must cover all three bytes, not stop
  // at the NUL.
  EXPECT_EQ(call("SHA256", {bytes_value(std::string("a\0b", 3))}).text(),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  expect_failure(call("SHA256", {yl_value_number(1)}), "QCRYPTO1001", "SHA256 input must be a STRING");
  // The limit of 16 MiB is inclusive: 16777216 bytes are hashed and one more is refused.
  EXPECT_EQ(call("SHA256", {bytes_value(std::string(16 * 1024 * 1024, 'a'))}).text().size(), 64u);
  expect_failure(call("SHA256", {bytes_value(std::string(16 * 1024 * 1024 + 1, 'a'))}), "QCRYPTO1002",
                 "SHA256 input is too long");
}

TEST_F(Crypto, PasswordRecordsAreMadeFreshAndVerify) {
  const std::string record = call("PASSWORDHASH", {str(kPassword)}).text();
  // 30 characters up to the iteration count's separator, 32 salt digits, a separator and 64 key
  // digits make 127.
  ASSERT_EQ(record.size(), 127u);
  EXPECT_EQ(record.substr(0, 30), "$qarvi$1$pbkdf2-sha256$600000$");
  EXPECT_TRUE(verifies(kPassword, record));
  // A fresh salt every time; the option's name ignores letter case.
  EXPECT_NE(call("PASSWORDHASH", {str(kPassword), options("iterations", integer(600000))}).text(), record);
  // An empty password and an empty options MAP are both allowed.
  EXPECT_TRUE(verifies("", call("PASSWORDHASH", {str(""), own(yl_value_map())}).text()));
}

TEST_F(Crypto, ARecordMadeElsewhereVerifies) {
  EXPECT_TRUE(verifies(kPassword, kRecord));
  // The two passwords differ only in the case of the first letter.
  EXPECT_FALSE(verifies("Correct horse battery staple", kRecord));
}

TEST_F(Crypto, TheIterationOptionKeepsItsRange) {
  // The largest accepted count. Its seven digits, one more than 600000 has, make the record 128
  // characters long; the count starts at offset 23.
  const std::string slow = call("PASSWORDHASH", {str("p"), options("Iterations", integer(2000000))}).text();
  EXPECT_EQ(slow.size(), 128u);
  EXPECT_EQ(slow.substr(23, 8), "2000000$");
  // The nearest values outside the range, whose ends, 600000 and 2000000, are accepted above.
  for (int64_t count : {599999, 2000001})
    expect_failure(call("PASSWORDHASH", {str("p"), options("Iterations", integer(count))}), "QCRYPTO1002",
                   "password iteration count is out of range");
  expect_failure(call("PASSWORDHASH", {str("p"), options("Iterations", yl_value_number(600000))}),
                 "QCRYPTO1003", "invalid password option");
  expect_failure(call("PASSWORDHASH", {str("p"), options("Rounds", integer(600000))}), "QCRYPTO1003",
                 "invalid password option");
  // The first entry is good, yet the second, unknown one makes the whole MAP invalid: unknown
  // options are not ignored.
  YLValue two = options("Iterations", integer(600000));
  ASSERT_TRUE(yl_map_set(&two, yl_value_string("Salt"), yl_value_integer(1)));
  expect_failure(call("PASSWORDHASH", {str("p"), two}), "QCRYPTO1003",
                 "unknown or duplicate password option");
  expect_failure(call("PASSWORDHASH", {str("p"), str("x")}), "QCRYPTO1003", "password options must be a MAP");
}

TEST_F(Crypto, PasswordArgumentsAreChecked) {
  expect_failure(call("PASSWORDHASH", {bytes_value(std::string(1025, 'p'))}), "QCRYPTO1002",
                 "password is too long");
  // The record is good, and a password that is too long is still an error here, not the answer
  // FALSE.
  expect_failure(call("PASSWORDVERIFY", {bytes_value(std::string(1025, 'p')), bytes_value(kRecord)}),
                 "QCRYPTO1002", "password is too long");
  expect_failure(call("PASSWORDHASH", {integer(1)}), "QCRYPTO1001", "password must be a STRING");
  expect_failure(call("PASSWORDVERIFY", {str("p"), integer(1)}), "QCRYPTO1001",
                 "password and record must be STRING values");
}

// Overwrites as many characters as with has, so the length stays the same within the text. For
// example, "-" at offset 29 replaces the separator after the iteration count.
std::string replaced(std::string text, size_t at, const std::string& with) {
  return text.replace(at, with.size(), with);
}

TEST_F(Crypto, MalformedRecordsAnswerFalseWithoutError) {
  std::string upper = kRecord;
  // replace drops the 30-character prefix and returns upper itself, so the loop changes upper in
  // place. The list below puts the prefix back, leaving the case of the digits as the difference.
  // The cast keeps toupper from getting a negative value.
  for (char& c : upper.replace(0, 30, "")) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The offsets follow the record's layout: the count at 23, separators at 29 and 62, the salt
  // from 30 to 61 and the key from 63. A count written 0600000 is refused although its value is in
  // range, both cut to 127 characters and at its full 128.
  const std::vector<std::string> records = {
      "",
      kRecord.substr(0, kRecord.size() - 1),
      kRecord + "0",
      kRecord.substr(0, 30) + upper,
      replaced(kRecord, 0, "$qarvi$2"),
      replaced(kRecord, 23, "0600000$").substr(0, 127),
      "$qarvi$1$pbkdf2-sha256$0600000$000102030405060708090a0b0c0d0e0f$"
      "ef177144eec9420cbc1093d2a8b344a92bc506d0d4ec9c028dd19f8324d8c1e6",
      replaced(kRecord, 23, "599999"),
      replaced(kRecord, 29, "-"),
      replaced(kRecord, 62, "-"),
      replaced(kRecord, 40, "g"),
      "$qarvi$1$pbkdf2-sha256$2000001$000102030405060708090a0b0c0d0e0f$"
      "ef177144eec9420cbc1093d2a8b344a92bc506d0d4ec9c028dd19f8324d8c1e6",
  };
  for (const std::string& record : records) EXPECT_FALSE(verifies(kPassword, record)) << record;
  QarviPasswordRecord parsed;
  // The parser itself turns the text into numbers and bytes: the salt's last two digits, 0f,
  // become salt[15], and the key's first two, ef, become key[0].
  ASSERT_TRUE(qarvi_crypto_password_record_parse(kRecord.data(), kRecord.size(), &parsed));
  EXPECT_EQ(parsed.iterations, 600000u);
  EXPECT_EQ(parsed.salt[15], 0x0f);
  EXPECT_EQ(parsed.key[0], 0xef);
  EXPECT_FALSE(qarvi_crypto_password_record_parse(nullptr, 0, &parsed));
}

TEST_F(Crypto, ResultsThatCannotBeAllocatedAreErrors) {
  FailingRuntime failing;
  // Caps the size of a single block instead of the number of allocations. 4096 random bytes need
  // 8192 digits, which do not fit in 5000 bytes, so the result string is what fails.
  failing.allocator().largest = 5000;
  YLValue count = yl_value_integer(4096);
  YLValue result = yl_value_null();
  QarviBuiltinError error{};
  EXPECT_FALSE(qarvi_crypto_builtin_invoke(failing.context(), "SECURERANDOM", &count, 1, &result, &error));
  EXPECT_STREQ(error.code, "QCRYPTO1900");
  EXPECT_STREQ(error.message, "cannot allocate cryptographic result");
  EXPECT_EQ(result.kind, YL_VALUE_NULL);
}

}  // namespace
