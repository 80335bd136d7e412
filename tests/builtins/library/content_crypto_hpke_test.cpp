// HPKE sealing: the RFC 9180 vectors of DHKEM(X25519, HKDF-SHA256) with HKDF-SHA256 in base and auth
// mode through the encapsulation, shared secret and key schedule (with the RFC's AES-128-GCM suite),
// vectors of the built-ins' AES-256-GCM suite sealed and opened, and the sealed MAP's rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "builtins/library/content_crypto_internal.h"
#include "builtins/support/crypto_fixture.h"

using namespace qarvi::builtins;

namespace {

using builtins_test::CryptoTest;
using builtins_test::hex_of_bytes;
using builtins_test::read_vector_records;
using builtins_test::Result;
using builtins_test::text_of;
using builtins_test::VectorRecord;

// The file holds two sections: "rfc9180" records drive the internal functions step by step, and
// "suite" records drive the CRYPTOHPKEOPEN built-in and the fixed AES-256-GCM suite.
constexpr const char* kVectors = "tests/builtins/library/data/hpke_vectors.txt";
// Failures are matched by code and exact text. This message goes with QCRYPTO2201, for arguments
// refused because of their form, and the next one with QCRYPTO2204, for well-formed input that
// does not open.
constexpr const char* kInvalid = "Invalid cryptographic arguments or byte limits.";
constexpr const char* kAuthentication = "Cryptographic authentication failed.";

// A provider key of 32 secret bytes, freed when it goes.
struct PrivateKey {
  // An empty secret yields a null key, which is how records without a sender (base mode) reach
  // qc_hpke_encap. Only the pointer is passed on, so a secret that is not empty must hold all 32
  // bytes.
  explicit PrivateKey(const std::vector<uint8_t>& secret)
      : key(secret.empty() ? nullptr : qc_private_key(QARVI_CRYPTO_X25519, secret.data())) {}
  // EVP_PKEY_free ignores null, so the empty case needs no check. The key is borrowed by the calls
  // below and must not be used after this object leaves scope.
  ~PrivateKey() { EVP_PKEY_free(key); }
  EVP_PKEY* key;
};

// AES-GCM of another key length (the RFC's suite), to check the key schedule's output.
std::vector<uint8_t> gcm_seal(const char* name, const std::vector<uint8_t>& key,
                              const std::vector<uint8_t>& nonce, const std::vector<uint8_t>& plaintext,
                              const std::vector<uint8_t>& aad) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as the plaintext, and the extra 16 bytes take the tag, matching the
  // ct layout in the vectors.
  std::vector<uint8_t> out(plaintext.size() + 16);
  int written = 0;
  // No lengths are passed: the named cipher decides how much is read. AES-128-GCM takes 16 key
  // bytes and, by default, a 12-byte nonce, so the caller must supply at least that much.
  EXPECT_EQ(EVP_EncryptInit_ex2(context, cipher, key.data(), nonce.data(), nullptr), 1);
  // A null output pointer marks this input as additional data, which is authenticated but not
  // encrypted. It has to go in before any plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(
      EVP_EncryptUpdate(context, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())),
      1);
  // GCM has no padding to flush, so this adds no bytes, but it completes the tag and sets written
  // to 0. The tag's place is therefore taken from plaintext.size() below, not from written.
  EXPECT_EQ(EVP_EncryptFinal_ex(context, out.data() + written, &written), 1);
  // The tag can be read only after the final call above.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  return out;
}

// Sender and recipient are run separately against the same expected shared secret, so a mistake
// made alike on both sides still shows. Later stages use the checked output of earlier ones, so
// the first mismatch points to the stage at fault.
TEST(HpkeVectors, Rfc9180BaseAndAuthModes) {
  for (const VectorRecord& v : read_vector_records(kVectors, "rfc9180")) {
    SCOPED_TRACE("line " + std::to_string(v.line));
    // In RFC 9180, mode 0 is base and mode 2 is auth. The mode also enters the key schedule, so
    // equal shared secrets under different modes give different keys.
    const auto mode = static_cast<uint8_t>(v.integer("mode"));
    const PrivateKey sender(v.bytes("skSm"));
    uint8_t enc[32];
    QcKemAgreement sent;
    // The ephemeral secret comes from the record instead of being drawn at random, which is what
    // makes enc and everything after it reproducible.
    ASSERT_TRUE(qc_hpke_encap(v.bytes("skEm").data(), v.bytes("pkRm").data(), sender.key, enc, &sent));
    EXPECT_EQ(hex_of_bytes({enc, enc + 32}), v.at("enc"));
    uint8_t shared_secret[32];
    ASSERT_TRUE(qc_hpke_shared_secret(sent, shared_secret));
    EXPECT_EQ(hex_of_bytes({shared_secret, shared_secret + 32}), v.at("shared_secret"));

    const PrivateKey recipient(v.bytes("skRm"));
    QcKemAgreement received;
    const std::vector<uint8_t> sender_public = v.bytes("pkSm");
    // The sender took part with its private key, while the recipient needs only the public one. In
    // base mode null stands for no sender, whatever pkSm holds.
    ASSERT_TRUE(qc_hpke_decap(recipient.key, enc, mode == 2 ? sender_public.data() : nullptr, &received));
    uint8_t opened_secret[32];
    ASSERT_TRUE(qc_hpke_shared_secret(received, opened_secret));
    EXPECT_EQ(hex_of_bytes({opened_secret, opened_secret + 32}), v.at("shared_secret"));

    // The suite id is "HPKE" followed by the KEM, KDF and AEAD ids as two big-endian bytes apiece.
    // With aead_id 1 it ends 00 20 00 01 00 01, that is KEM 32, KDF 1, AEAD 1. Only the low byte
    // of the AEAD id is filled in, so an id above 255 would not fit.
    QcHpkeSuite suite{
        {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, static_cast<uint8_t>(v.integer("aead_id"))},
        static_cast<size_t>(v.integer("key_length"))};
    // The buffer follows the suite's key_length because the key schedule is given a bare pointer.
    // The length is also an input to HPKE's key derivation, so a wrong one changes the key's bytes
    // and not just its size.
    std::vector<uint8_t> key(suite.key_length);
    std::vector<uint8_t> nonce(12);
    const std::vector<uint8_t> info = v.bytes("info");
    ASSERT_TRUE(qc_hpke_key_schedule(suite, mode, shared_secret, info, key.data(), nonce.data()));
    EXPECT_EQ(hex_of_bytes(key), v.at("key"));
    EXPECT_EQ(hex_of_bytes(nonce), v.at("base_nonce"));
    // The base nonce is used unchanged, since HPKE combines it by XOR with the message's sequence
    // number, which is 0 for the first message. The cipher name is fixed here, so these records
    // need a key_length of 16.
    EXPECT_EQ(hex_of_bytes(gcm_seal("AES-128-GCM", key, nonce, v.bytes("pt"), v.bytes("aad"))), v.at("ct"));
  }
}

class Hpke : public CryptoTest {
 protected:
  // A sealed MAP with the given entries in order (values as given).
  YLValue sealed_map(const std::vector<std::pair<const char*, YLValue>>& entries) {
    // Entries are inserted as copies, so one value such as enc or ct can be put into several maps.
    // The map is handed to own() only once it is filled.
    YLValue map = yl_value_map();
    for (const auto& [name, value] : entries)
      EXPECT_TRUE(yl_map_set(&map, yl_value_string(name), yl_value_copy(value)));
    return own(map);
  }
  // Builds the map as the built-ins write it: ids 32, 1 and 2 name X25519, HKDF-SHA256 and
  // AES-256-GCM. Both strings are hex and end up in the map as bytes.
  YLValue standard_map(int64_t mode, const std::string& enc, const std::string& ciphertext) {
    return sealed_map({{"kem_id", integer(32)},
                       {"kdf_id", integer(1)},
                       {"aead_id", integer(2)},
                       {"mode", integer(mode)},
                       {"enc", hex(enc)},
                       {"ciphertext", hex(ciphertext)}});
  }
  // A missing entry gives a text that is not hex and has 9 characters, so it can match neither
  // real bytes nor the 32 digits expected of a lone tag.
  std::string entry_hex(const YLValue& map, const char* name) {
    YLValue key = own(yl_value_string(name));
    const YLValue* value = yl_map_get(&map, &key);
    return value != nullptr ? hex_of(*value) : "<missing>";
  }
};

// The built-in can only be checked for opening, because CRYPTOHPKESEAL draws a new ephemeral key
// per call. Sealing is repeated through the internal functions with the record's skEm, which must
// give the recorded enc and ciphertext byte for byte.
TEST_F(Hpke, SuiteVectorsOpenThroughTheBuiltinAndSealDeterministically) {
  for (const VectorRecord& v : read_vector_records(kVectors, "suite")) {
    SCOPED_TRACE("line " + std::to_string(v.line));
    const int64_t mode = v.integer("mode");
    const YLValue recipient = key("X25519", v.at("skRm"));
    std::vector<YLValue> arguments = {recipient, standard_map(mode, v.at("enc"), v.at("ct")),
                                      hex(v.at("info")), hex(v.at("aad"))};
    // The sender's public key is a fifth argument for auth mode only. A base map opened with one
    // is refused as invalid, so it can't be passed for all records.
    if (mode == 2) arguments.push_back(hex(v.at("pkSm")));
    EXPECT_EQ(hex_result(call("CRYPTOHPKEOPEN", arguments)), v.at("pt"));

    const PrivateKey sender(v.bytes("skSm"));
    // The recipient's public key is derived from its handle, so CRYPTOPUBLICKEY has to agree with
    // the vectors too.
    const std::vector<uint8_t> recipient_public =
        builtins_test::bytes_from_hex(hex_result(call("CRYPTOPUBLICKEY", {recipient})));
    uint8_t enc[32];
    QcKemAgreement agreement;
    ASSERT_TRUE(qc_hpke_encap(v.bytes("skEm").data(), recipient_public.data(), sender.key, enc, &agreement));
    EXPECT_EQ(hex_of_bytes({enc, enc + 32}), v.at("enc"));
    uint8_t shared_secret[32];
    uint8_t aead_key[32];
    uint8_t nonce[12];
    ASSERT_TRUE(qc_hpke_shared_secret(agreement, shared_secret));
    // qc_hpke_suite is the built-ins' own suite, and the 32-byte key buffer above fits its AES-256
    // key.
    ASSERT_TRUE(qc_hpke_key_schedule(qc_hpke_suite, static_cast<uint8_t>(mode), shared_secret,
                                     v.bytes("info"), aead_key, nonce));
    const std::vector<uint8_t> pt = v.bytes("pt");
    const std::vector<uint8_t> aad = v.bytes("aad");
    // Room for the 16-byte tag, which qc_aead_seal puts straight after the ciphertext.
    std::vector<uint8_t> ct(pt.size() + 16);
    ASSERT_TRUE(qc_aead_seal(aead_key, nonce, pt, aad, ct.data()));
    EXPECT_EQ(hex_of_bytes(ct), v.at("ct"));
  }
}

TEST_F(Hpke, SealedMapsOpenForTheirRecipientOnly) {
  const YLValue recipient = keep(call("CRYPTOKEYGEN", {str("X25519")}));
  const YLValue recipient_public = keep(call("CRYPTOPUBLICKEY", {recipient}));
  const YLValue plaintext = text_octets("a message for one reader");
  const YLValue info = text_octets("context"), aad = text_octets("header");
  const YLValue sealed = keep(call("CRYPTOHPKESEAL", {recipient_public, plaintext, info, aad}));
  ASSERT_EQ(sealed.kind, YL_VALUE_MAP);
  std::vector<std::string> keys;
  // Keys are read by position, so this fixes the order in which the entries are written. Opening
  // does not depend on that order.
  for (size_t i = 0; i < yl_map_count(&sealed); ++i)
    keys.push_back(text_of(yl_map_entry_at(&sealed, i)->key));
  EXPECT_EQ(keys, (std::vector<std::string>{"kem_id", "kdf_id", "aead_id", "mode", "enc", "ciphertext"}));
  EXPECT_EQ(hex_result(call("CRYPTOHPKEOPEN", {recipient, sealed, info, aad})), hex_of(plaintext));
  // info goes into the key schedule, so another context derives another key and nonce and the tag
  // no longer matches.
  expect_failure(call("CRYPTOHPKEOPEN", {recipient, sealed, text_octets("other"), aad}), "QCRYPTO2204",
                 kAuthentication);
  // The additional data does not alter the key but is covered by the tag, so leaving it out fails
  // in the same way.
  expect_failure(call("CRYPTOHPKEOPEN", {recipient, sealed, info, hex("")}), "QCRYPTO2204", kAuthentication);
  // Another X25519 key is a valid argument that leads to a different shared secret. The answer is
  // the same as for wrong info or aad and does not tell which input was wrong.
  const YLValue stranger = keep(call("CRYPTOKEYGEN", {str("X25519")}));
  expect_failure(call("CRYPTOHPKEOPEN", {stranger, sealed, info, aad}), "QCRYPTO2204", kAuthentication);
  // Every seal has its own ephemeral key.
  const YLValue again = keep(call("CRYPTOHPKESEAL", {recipient_public, plaintext, info, aad}));
  EXPECT_NE(entry_hex(again, "enc"), entry_hex(sealed, "enc"));
  EXPECT_NE(entry_hex(again, "ciphertext"), entry_hex(sealed, "ciphertext"));
}

TEST_F(Hpke, AuthModeBindsTheSender) {
  const YLValue recipient = keep(call("CRYPTOKEYGEN", {str("X25519")}));
  const YLValue recipient_public = keep(call("CRYPTOPUBLICKEY", {recipient}));
  const YLValue sender = keep(call("CRYPTOKEYGEN", {str("X25519")}));
  const YLValue sender_public = keep(call("CRYPTOPUBLICKEY", {sender}));
  const YLValue other_public = keep(call("CRYPTOPUBLICKEY", {keep(call("CRYPTOKEYGEN", {str("X25519")}))}));
  const YLValue plaintext = text_octets("signed and sealed"), empty = hex("");
  const YLValue sealed = keep(call("CRYPTOHPKESEAL", {recipient_public, plaintext, empty, empty, sender}));
  // The first 51 characters end right after the mode's value. What follows is enc, which differs
  // from run to run.
  EXPECT_EQ(text_of(sealed).substr(0, 51), "{\"kem_id\": 32, \"kdf_id\": 1, \"aead_id\": 2, \"mode\": 2");
  EXPECT_EQ(hex_result(call("CRYPTOHPKEOPEN", {recipient, sealed, empty, empty, sender_public})),
            hex_of(plaintext));
  // The map's mode and the presence of a sender key must agree. An auth map opened without a
  // sender is invalid, not merely unauthenticated.
  expect_failure(call("CRYPTOHPKEOPEN", {recipient, sealed, empty, empty}), "QCRYPTO2201", kInvalid);
  expect_failure(call("CRYPTOHPKEOPEN", {recipient, sealed, empty, empty, other_public}), "QCRYPTO2204",
                 kAuthentication);
  // The reverse case: a caller who names a sender does not get a base map opened, since nothing in
  // it proves who sealed it.
  const YLValue base = keep(call("CRYPTOHPKESEAL", {recipient_public, plaintext, empty, empty}));
  expect_failure(call("CRYPTOHPKEOPEN", {recipient, base, empty, empty, sender_public}), "QCRYPTO2201",
                 kInvalid);
  // An Ed25519 handle is a real key of the wrong algorithm, so it gets the key error QCRYPTO2203,
  // both as the sender when sealing and as the recipient when opening.
  const YLValue signing = keep(call("CRYPTOKEYGEN", {str("ED25519")}));
  expect_failure(call("CRYPTOHPKESEAL", {recipient_public, plaintext, empty, empty, signing}), "QCRYPTO2203",
                 "Key is closed, has the wrong algorithm, or belongs to another runtime/thread.");
  expect_failure(call("CRYPTOHPKEOPEN", {signing, sealed, empty, empty, sender_public}), "QCRYPTO2203",
                 "Key is closed, has the wrong algorithm, or belongs to another runtime/thread.");
}

TEST_F(Hpke, EmptyPlaintextsSealToATagAlone) {
  const YLValue recipient = keep(call("CRYPTOKEYGEN", {str("X25519")}));
  const YLValue empty = hex("");
  const YLValue sealed =
      keep(call("CRYPTOHPKESEAL", {keep(call("CRYPTOPUBLICKEY", {recipient})), empty, empty, empty}));
  // 32 hex digits are 16 bytes, the tag with no ciphertext before it.
  EXPECT_EQ(entry_hex(sealed, "ciphertext").size(), 32u);
  EXPECT_EQ(hex_result(call("CRYPTOHPKEOPEN", {recipient, sealed, empty, empty})), "");
}

TEST_F(Hpke, SealedMapsOfAnyOtherShapeAreInvalid) {
  // The maps below use mode 0, an empty aad and no sender key, so the first "suite" record must be
  // a base mode one sealed with an empty aad. Otherwise the reordered map at the end would not
  // open.
  const VectorRecord v = read_vector_records(kVectors, "suite").at(0);
  const YLValue recipient = key("X25519", v.at("skRm"));
  const YLValue info = hex(v.at("info")), aad = hex("");
  const YLValue enc = hex(v.at("enc")), ct = hex(v.at("ct"));
  // The maps differ from a valid one in a single point: an extra entry, an id that is a number and
  // not an integer, another AEAD, a key in upper case, an enc of 31 bytes (two hex digits cut), a
  // ciphertext of 15 bytes, shorter than a tag, and a misnamed entry. The last shape is no map at
  // all.
  const std::vector<YLValue> shapes = {
      sealed_map({{"kem_id", integer(32)},
                  {"kdf_id", integer(1)},
                  {"aead_id", integer(2)},
                  {"mode", integer(0)},
                  {"enc", enc},
                  {"ciphertext", ct},
                  {"extra", integer(1)}}),
      sealed_map({{"kem_id", yl_value_number(32)},
                  {"kdf_id", integer(1)},
                  {"aead_id", integer(2)},
                  {"mode", integer(0)},
                  {"enc", enc},
                  {"ciphertext", ct}}),
      sealed_map({{"kem_id", integer(32)},
                  {"kdf_id", integer(1)},
                  {"aead_id", integer(1)},
                  {"mode", integer(0)},
                  {"enc", enc},
                  {"ciphertext", ct}}),
      sealed_map({{"KEM_ID", integer(32)},
                  {"kdf_id", integer(1)},
                  {"aead_id", integer(2)},
                  {"mode", integer(0)},
                  {"enc", enc},
                  {"ciphertext", ct}}),
      sealed_map({{"kem_id", integer(32)},
                  {"kdf_id", integer(1)},
                  {"aead_id", integer(2)},
                  {"mode", integer(0)},
                  {"enc", hex(v.at("enc").substr(2))},
                  {"ciphertext", ct}}),
      sealed_map({{"kem_id", integer(32)},
                  {"kdf_id", integer(1)},
                  {"aead_id", integer(2)},
                  {"mode", integer(0)},
                  {"enc", enc},
                  {"ciphertext", hex(std::string(30, 'a'))}}),
      sealed_map({{"kem_id", integer(32)},
                  {"kdf_id", integer(1)},
                  {"aead_id", integer(2)},
                  {"mode", integer(0)},
                  {"enc", enc},
                  {"cipher", ct}}),
      str("not a map"),
  };
  for (const YLValue& shape : shapes)
    expect_failure(call("CRYPTOHPKEOPEN", {recipient, shape, info, aad}), "QCRYPTO2201", kInvalid);
  // The same entries in another order are the same sealed MAP.
  const YLValue reordered = sealed_map({{"ciphertext", ct},
                                        {"enc", enc},
                                        {"mode", integer(0)},
                                        {"aead_id", integer(2)},
                                        {"kdf_id", integer(1)},
                                        {"kem_id", integer(32)}});
  // This also shows that the recipient, info and aad used above are right, so the refusals come
  // from the shapes alone.
  EXPECT_EQ(hex_result(call("CRYPTOHPKEOPEN", {recipient, reordered, info, aad})), v.at("pt"));
  // 62 hex digits make 31 bytes, one short of an X25519 public key.
  expect_failure(call("CRYPTOHPKESEAL", {hex(std::string(62, '1')), hex(""), hex(""), hex("")}),
                 "QCRYPTO2201", kInvalid);
}

}  // namespace
