// Saved key records: every algorithm saved under a pass phrase and loaded back into a handle that works
// as the saved one did, the record's text, the argument checks, wrong pass phrases, missing and altered
// records, and storage that is not private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "builtins/library/content_crypto.h"
#include "builtins/support/crypto_fixture.h"
#include "support/private_home.h"

namespace {

using builtins_test::CryptoTest;
using builtins_test::Result;

// At 20 bytes this is long enough to be accepted, while the 11 bytes of "eleven byte" are refused
// below.
constexpr const char* kPassPhrase = "twelve bytes or more";
constexpr const char* kInvalid = "Invalid cryptographic arguments or byte limits.";
constexpr const char* kAuthentication = "Cryptographic authentication failed.";
// Goes with QCRYPTO2210, which concerns where the file lies and not what it contains.
constexpr const char* kStorage = "Protected encrypted key storage is unavailable or unsafe.";

class SavedKeys : public CryptoTest {
 protected:
  void SetUp() override {
    CryptoTest::SetUp();
    // The private home is set up before APPDATADIR is asked for the directory that the key files
    // go into. If that call fails, the assertion ends the set-up and the test body does not run.
    home_.emplace(path("private"));
    Result directory = call("APPDATADIR", {str("qarvi.crypto.test")});
    ASSERT_TRUE(directory.ok()) << directory.message();
    state_ = directory.text();
  }
  void TearDown() override {
    // Undone in reverse order: the home lies under a path of the base fixture, so it goes first.
    home_.reset();
    CryptoTest::TearDown();
  }

  YLValue private_path(const char* name) { return str((state_ + "/" + name).c_str()); }
  // Read in binary so that the size and text are exactly those on disk. A file that can't be
  // opened gives an empty string.
  std::string contents(const char* name) const {
    std::ifstream in(state_ + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // An existing file is overwritten in place and keeps its permissions, so a later load fails
  // because of the record and not the storage.
  void replace_contents(const char* name, const std::string& bytes) const {
    std::ofstream(state_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Saves a fresh key of the algorithm and answers it with the handle loaded back.
  std::pair<YLValue, YLValue> saved_and_loaded(const char* algorithm, const char* file) {
    const YLValue saved = keep(call("CRYPTOKEYGEN", {str(algorithm)}));
    Result written = call("CRYPTOKEYSAVE", {saved, private_path(file), str(kPassPhrase)});
    EXPECT_TRUE(written.ok()) << written.code() << ": " << written.message();
    EXPECT_EQ(written.value().kind, YL_VALUE_INTEGER);
    // The record has the same size for all three algorithms: the 13-character prefix and 180 hex
    // digits, which are 90 bytes.
    EXPECT_EQ(written.value().as.integer, 193);
    return {saved, keep(call("CRYPTOKEYLOAD", {private_path(file), str(kPassPhrase)}))};
  }

  std::string state_;
  std::optional<fixture::PrivateHome> home_;
};

TEST_F(SavedKeys, EveryAlgorithmComesBackAsTheKeyThatWasSaved) {
  const auto [signing, loaded_signing] = saved_and_loaded("ED25519", "signing.key");
  const YLValue message = text_octets("same signature");
  // Ed25519 signatures are deterministic, so equal signatures over one message show that the same
  // private key came back.
  EXPECT_EQ(hex_result(call("CRYPTOSIGN", {loaded_signing, message})),
            hex_result(call("CRYPTOSIGN", {signing, message})));

  const auto [agreeing, loaded_agreeing] = saved_and_loaded("X25519", "agreeing.key");
  // X25519 derives the public key from the private one, so comparing public keys is enough.
  EXPECT_EQ(hex_result(call("CRYPTOPUBLICKEY", {loaded_agreeing})),
            hex_result(call("CRYPTOPUBLICKEY", {agreeing})));

  const auto [sealing, loaded_sealing] = saved_and_loaded("AES-256-GCM", "sealing.key");
  const YLValue nonce = hex("000102030405060708090a0b"), empty = hex("");
  const YLValue sealed = keep(call("CRYPTOAEADSEAL", {sealing, nonce, message, empty}));
  // A symmetric key has no public half to compare, so the saved handle seals and the loaded one
  // opens.
  EXPECT_EQ(hex_result(call("CRYPTOAEADOPEN", {loaded_sealing, nonce, sealed, empty})), hex_of(message));
  expect_failure(call("CRYPTOPUBLICKEY", {loaded_sealing}), "QCRYPTO2201", kInvalid);

  const std::string record = contents("sealing.key");
  ASSERT_EQ(record.size(), 193u);
  EXPECT_EQ(record.substr(0, 13), "qarvi-key-v1:");
  // Only lower-case hex may follow the prefix, and no line end.
  EXPECT_EQ(record.find_first_not_of("0123456789abcdef", 13), std::string::npos);
  // Magic "QARKEY1!", algorithm 1, version 1, 600000 iterations.
  EXPECT_EQ(record.substr(13, 28),
            "5141524b45593121010100"
            "0927c0");
  QarviSavedKey parsed;
  ASSERT_TRUE(qarvi_crypto_saved_key_parse(record.data(), record.size(), &parsed));
  EXPECT_EQ(parsed.header.algorithm, QARVI_CRYPTO_AES_256_GCM);
}

// A wrong pass phrase, an absent file and a damaged record give one and the same answer, so a
// caller can't tell them apart.
TEST_F(SavedKeys, WrongPassPhrasesMissingFilesAndAlteredRecordsFailAuthentication) {
  const YLValue saved = keep(call("CRYPTOKEYGEN", {str("X25519")}));
  ASSERT_TRUE(call("CRYPTOKEYSAVE", {saved, private_path("k"), str(kPassPhrase)}).ok());
  // As long as the right pass phrase, so it passes the length check and fails on the key itself.
  expect_failure(call("CRYPTOKEYLOAD", {private_path("k"), str("twelve bytes or less")}), "QCRYPTO2204",
                 kAuthentication);
  expect_failure(call("CRYPTOKEYLOAD", {private_path("absent"), str(kPassPhrase)}), "QCRYPTO2204",
                 kAuthentication);
  const std::string record = contents("k");
  // Upper-case digits stand for the same bytes, yet the record is refused: it has just one
  // accepted spelling. The loop starts at 13 to leave the prefix intact.
  std::string upper = record;
  for (size_t i = 13; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  std::string other_count = record;
  // Two digits make a byte, so byte 10 of the record starts at character 13 + 20 = 33. The new
  // count is 600001, one more than the count that is written.
  other_count.replace(13 + 2 * 10, 8, "000927c1");
  std::string other_version = record;
  other_version.replace(13 + 2 * 9, 2, "02");
  std::string unknown_algorithm = record;
  unknown_algorithm.replace(13 + 2 * 8, 2, "04");
  // Each text is made from the untouched record, so one thing is wrong at a time. The last three
  // are one character too long (194), one too short (192), and under another prefix.
  for (const std::string& altered : {upper, other_count, other_version, unknown_algorithm, record + "\n",
                                     record.substr(0, 192), "qarvi-key-v2:" + record.substr(13)}) {
    replace_contents("k", altered);
    expect_failure(call("CRYPTOKEYLOAD", {private_path("k"), str(kPassPhrase)}), "QCRYPTO2204",
                   kAuthentication);
  }
}

TEST_F(SavedKeys, ArgumentsAreCheckedBeforeTheKey) {
  const YLValue saved = keep(call("CRYPTOKEYGEN", {str("ED25519")}));
  expect_failure(call("CRYPTOKEYSAVE", {saved, private_path("k"), str("eleven byte")}), "QCRYPTO2201",
                 kInvalid);
  expect_failure(call("CRYPTOKEYSAVE", {saved, str(""), str(kPassPhrase)}), "QCRYPTO2201", kInvalid);
  // The length is given because a C string would end at the zero byte and leave the valid-looking
  // path /tmp/a.
  expect_failure(call("CRYPTOKEYSAVE", {saved, str_n("/tmp/a\0b", 8), str(kPassPhrase)}), "QCRYPTO2201",
                 kInvalid);
  // Both the key and the pass phrase are wrong here, and the pass phrase is reported. With a good
  // one, the next call gets the key error instead.
  expect_failure(call("CRYPTOKEYSAVE", {integer(1), private_path("k"), str("eleven byte")}), "QCRYPTO2201",
                 kInvalid);
  expect_failure(call("CRYPTOKEYSAVE", {integer(1), private_path("k"), str(kPassPhrase)}), "QCRYPTO2203",
                 "Key is closed, has the wrong algorithm, or belongs to another runtime/thread.");
  // The pass phrase has an upper limit as well, and 1025 bytes exceed it.
  expect_failure(call("CRYPTOKEYLOAD", {private_path("k"), bytes_value(std::string(1025, 'p'))}),
                 "QCRYPTO2201", kInvalid);
  expect_failure(call("CRYPTOKEYLOAD", {private_path("k"), integer(12)}), "QCRYPTO2201", kInvalid);
  EXPECT_FALSE(exists("data/qarvi.crypto.test/k"));
}

TEST_F(SavedKeys, StorageOutsideAPrivateDirectoryIsRefused) {
  const YLValue saved = keep(call("CRYPTOKEYGEN", {str("ED25519")}));
  ASSERT_EQ(mkdir(path("shared").c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly, which lets other users into
  // the directory.
  ASSERT_EQ(chmod(path("shared").c_str(), 0755), 0);
  expect_failure(call("CRYPTOKEYSAVE", {saved, path_value("shared/public.key"), str(kPassPhrase)}),
                 "QCRYPTO2210", kStorage);
  EXPECT_FALSE(exists("shared/public.key"));
  // A relative path is a storage error, unlike the empty path, which is an invalid argument.
  expect_failure(call("CRYPTOKEYSAVE", {saved, str("relative.key"), str(kPassPhrase)}), "QCRYPTO2210",
                 kStorage);
  // The prefix alone is not a valid record, but the answer is the storage error and not the
  // authentication one, so the place is judged before the contents.
  write_file("public.key", "qarvi-key-v1:");
  expect_failure(call("CRYPTOKEYLOAD", {path_value("public.key"), str(kPassPhrase)}), "QCRYPTO2210",
                 kStorage);
}

}  // namespace
