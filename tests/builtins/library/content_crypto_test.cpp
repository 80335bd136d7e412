// The content-cryptography family: routing, argument counts and the context rule, key handles (algorithm
// names, imports, public keys, closing, visibility and the kind test), and the published vectors of
// AES-256-GCM, Ed25519 (whose signatures `openssl pkeyutl` accepts), X25519 and HKDF-SHA256 through the
// built-ins, with their edge cases.
#include "builtins/library/content_crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "builtins/support/crypto_fixture.h"
#include "runtime/native_resource.h"
#include "support/process_runner.h"

namespace {

using builtins_test::bytes_from_hex;
using builtins_test::CryptoTest;
using builtins_test::FailingRuntime;
using builtins_test::hex_of_bytes;
using builtins_test::read_vector_records;
using builtins_test::Result;
using builtins_test::VectorRecord;

// One path holds the records of several tests, and the second argument of read_vector_records
// picks them by name, such as gcm or x25519-iterated.
constexpr const char* kVectors = "tests/builtins/library/data/content_crypto_vectors.txt";
// Expected together with QCRYPTO2201 for wrong counts, kinds, lengths and ranges alike, so the
// text does not tell which argument was refused.
constexpr const char* kInvalid = "Invalid cryptographic arguments or byte limits.";
// Expected with QCRYPTO2203 when an operation gets a handle it cannot use. CRYPTOKEYCLOSE differs:
// it answers a value that is no key with kInvalid.
constexpr const char* kKeyRefused =
    "Key is closed, has the wrong algorithm, or belongs to another runtime/thread.";
// A changed ciphertext, tag, associated data or key gives this same message, so the caller cannot
// learn from it which part was wrong.
constexpr const char* kAuthentication = "Cryptographic authentication failed.";
constexpr const char* kAgreement = "Key agreement failed or rejected a low-order public key.";

const std::string kAesKey = "fef312da011a298e5a9f32d53636861ad4669669c93304e5672b857861f61647";
// 24 hexadecimal digits, the 12 octets that a nonce must have. Reusing it keeps the tests
// repeatable; outside tests a GCM nonce must not repeat under one key.
const std::string kNonce = "cafebabefacedbaddecaf888";

// Counts in octets, not hexadecimal digits, and XORs the chosen octet with the mask. For example,
// flipped("feedface", 3, 0x10) turns ce into de and gives "feedfade". An index past the end throws
// from at().
std::string flipped(const std::string& hex, size_t byte, uint8_t bit) {
  std::vector<uint8_t> bytes = bytes_from_hex(hex);
  bytes.at(byte) ^= bit;
  return hex_of_bytes(bytes);
}

// Both seal and open use kNonce, so one undoes the other without passing a nonce around. Tests
// that need another nonce make the call themselves.
class ContentCrypto : public CryptoTest {
 protected:
  YLValue aes() { return key("AES-256-GCM", kAesKey); }
  // The hexadecimal result is the ciphertext followed by the 16-octet tag, so a plaintext of 5
  // octets gives 42 digits.
  std::string seal(const YLValue& handle, const std::string& plaintext, const std::string& aad) {
    return hex_result(call("CRYPTOAEADSEAL", {handle, hex(kNonce), hex(plaintext), hex(aad)}));
  }
  // Returns the whole Result, not the plaintext, because callers check failures as well as
  // successes.
  Result open(const YLValue& handle, const std::string& sealed, const std::string& aad) {
    return call("CRYPTOAEADOPEN", {handle, hex(kNonce), hex(sealed), hex(aad)});
  }
};

/* ---- Routing and the common steps ---------------------------------------------------------------- */

TEST_F(ContentCrypto, NamesRouteHereInAnyLetterCase) {
  for (const char* name :
       {"CRYPTOKEYGEN", "cryptokeyimport", "CryptoPublicKey", "CRYPTOKEYCLOSE", "CRYPTOAEADSEAL",
        "CRYPTOAEADOPEN", "CRYPTOSIGN", "CRYPTOVERIFY", "CRYPTOX25519", "CRYPTOHKDF", "CRYPTOHPKESEAL",
        "CRYPTOHPKEOPEN", "CRYPTOKEYSAVE", "cryptokeyload"})
    EXPECT_TRUE(qarvi_crypto_v2_is_builtin(name)) << name;
  // CRYPTO and CRYPTOKEY begin accepted names, so matching by prefix would fail here. SHA256 is
  // routed by qarvi_crypto_is_builtin instead.
  for (const char* name : {"CRYPTO", "SHA256", "CRYPTOKEY", ""})
    EXPECT_FALSE(qarvi_crypto_v2_is_builtin(name));
  // A null name is answered with false and must not be read as a string.
  EXPECT_FALSE(qarvi_crypto_v2_is_builtin(nullptr));
}

TEST_F(ContentCrypto, ArgumentCountsOutsideTheRowsBoundsAreInvalid) {
  expect_failure(call("CRYPTOKEYGEN"), "QCRYPTO2201", kInvalid);
  expect_failure(call("CRYPTOHPKESEAL", {str("a"), str("b"), str("c")}), "QCRYPTO2201", kInvalid);
  expect_failure(call("CRYPTOKEYLOAD", {str("a"), str("b"), str("c")}), "QCRYPTO2201", kInvalid);
  // Name and count are right in this direct call, so the null result slot is the sole reason for
  // the refusal.
  QarviBuiltinError error{};
  YLValue name = str("X25519");
  EXPECT_FALSE(qarvi_crypto_v2_builtin_invoke(context_, "CRYPTOKEYGEN", &name, 1, nullptr, &error));
  EXPECT_STREQ(error.code, "QCRYPTO2201");
}

TEST_F(ContentCrypto, AThreadWithoutAnEnteredContextIsRefused) {
  QarviBuiltinError error{};
  bool ok = true;
  // A new thread has entered no context and the call passes none, so there is nothing to run
  // under. The join must come before the checks, because the thread writes ok and error by
  // reference.
  std::thread([&] {
    // A null value is no algorithm name either, yet the answer is QCRYPTO2208 and not QCRYPTO2201:
    // the context is checked before the argument values.
    YLValue name = yl_value_null();
    YLValue result = yl_value_null();
    ok = qarvi_crypto_v2_builtin_invoke(nullptr, "CRYPTOKEYGEN", &name, 1, &result, &error);
  }).join();
  EXPECT_FALSE(ok);
  EXPECT_STREQ(error.code, "QCRYPTO2208");
  EXPECT_STREQ(error.message, "Cryptographic operations require an entered execution context.");
  // This context belongs to the fixture's own runtime but is not the one entered on this thread,
  // so sharing the runtime is not enough.
  YLExecutionContext* other = yl_execution_context_create(runtime_, nullptr);
  YLValue result = yl_value_null();
  YLValue name = str("X25519");
  EXPECT_FALSE(qarvi_crypto_v2_builtin_invoke(other, "CRYPTOKEYGEN", &name, 1, &result, &error));
  EXPECT_STREQ(error.code, "QCRYPTO2208");
  yl_execution_context_destroy(other);
}

/* ---- Key handles ------------------------------------------------------------------------------------ */

TEST_F(ContentCrypto, AlgorithmNamesIgnoreCaseButNotSpelling) {
  for (const char* name : {"x25519", "Ed25519", "aes-256-gcm"}) {
    Result made = call("CRYPTOKEYGEN", {str(name)});
    ASSERT_TRUE(made.ok()) << name;
    // TYPEOF gives the general kind that native resources share; the resource's type name is what
    // marks it as a cryptographic key.
    EXPECT_EQ(call("TYPEOF", {made.value()}).text(), "NATIVE_RESOURCE");
    EXPECT_STREQ(yl_native_resource_type_name(&made.value()), QARVI_CRYPTO_KEY_TYPE_NAME);
  }
  // Near misses of valid names. The long AES name would pass a prefix comparison, and the
  // seven-byte X25519 with its trailing NUL would pass a comparison that stops at the first NUL.
  for (YLValue name : {str("AES256GCM"), str("X 25519"), str(""), str("AES-256-GCM-AES-256"),
                       str_n("X25519\0", 7), integer(3)})
    expect_failure(call("CRYPTOKEYGEN", {name}), "QCRYPTO2201", kInvalid);
}

TEST_F(ContentCrypto, ImportsTakeExactly32Octets) {
  // 64 digits make 32 octets. Below, substr(2) shortens them to 31 and adding "00" lengthens them
  // to 33, the two nearest wrong lengths.
  const std::string zeros(64, '0');
  EXPECT_TRUE(call("CRYPTOKEYIMPORT", {str("ED25519"), hex(zeros)}).ok());
  // The array has the right length and 31 good elements, so the value 256, one above the largest
  // octet, is what gets it refused.
  YLValue too_large = octets(std::vector<uint8_t>(32, 1));
  ASSERT_TRUE(yl_array_set(&too_large, 5, yl_value_integer(256)));
  YLValue negative = octets(std::vector<uint8_t>(32, 1));
  ASSERT_TRUE(yl_array_set(&negative, 0, yl_value_integer(-1)));
  // The value 1 would fit an octet, but its kind is NUMBER and not INTEGER. Its place at index 31
  // shows that the check reaches the last element.
  YLValue number = octets(std::vector<uint8_t>(32, 1));
  ASSERT_TRUE(yl_array_set(&number, 31, yl_value_number(1)));
  for (YLValue bytes : {hex(zeros.substr(2)), hex(zeros + "00"), too_large, negative, number, str("x")})
    expect_failure(call("CRYPTOKEYIMPORT", {str("AES-256-GCM"), bytes}), "QCRYPTO2201", kInvalid);
}

TEST_F(ContentCrypto, PublicKeysOfImportedSecrets) {
  const VectorRecord exchange = read_vector_records(kVectors, "x25519-exchange").at(0);
  EXPECT_EQ(hex_result(call("CRYPTOPUBLICKEY", {key("X25519", exchange.at("alice_secret"))})),
            exchange.at("alice_public"));
  const VectorRecord signing = read_vector_records(kVectors, "ed25519").at(0);
  EXPECT_EQ(hex_result(call("CRYPTOPUBLICKEY", {key("ED25519", signing.at("secret"))})),
            signing.at("public"));
  // A symmetric key has no public half, so a good AES handle counts as an invalid argument, while
  // a value that is no handle at all is refused as a key.
  expect_failure(call("CRYPTOPUBLICKEY", {aes()}), "QCRYPTO2201", kInvalid);
  expect_failure(call("CRYPTOPUBLICKEY", {integer(1)}), "QCRYPTO2203", kKeyRefused);
}

TEST_F(ContentCrypto, ClosingTwiceSucceedsAndAClosedHandleIsRefused) {
  const YLValue handle = key("X25519", std::string(64, '1'));
  // The second close also answers TRUE, so closing an already closed handle is no error.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(call("CRYPTOKEYCLOSE", {handle}).value().as.logical);
  EXPECT_TRUE(yl_native_resource_is_closed(&handle));
  expect_failure(call("CRYPTOPUBLICKEY", {handle}), "QCRYPTO2203", kKeyRefused);
  // The peer value has the proper 32 octets, which leaves the closed handle as the reason for the
  // refusal.
  expect_failure(call("CRYPTOX25519", {handle, hex(std::string(64, '9'))}), "QCRYPTO2203", kKeyRefused);
  expect_failure(call("CRYPTOKEYCLOSE", {integer(1)}), "QCRYPTO2201", kInvalid);
}

TEST_F(ContentCrypto, HandlesOfWrongAlgorithmsAndForeignResourcesAreRefused) {
  expect_failure(call("CRYPTOSIGN", {key("X25519", std::string(64, '1')), hex("")}), "QCRYPTO2203",
                 kKeyRefused);
  // Nonce, plaintext and associated data would all be accepted with an AES key, so the algorithm
  // of the handle decides.
  expect_failure(
      call("CRYPTOAEADSEAL", {key("ED25519", std::string(64, '1')), hex(kNonce), hex(""), hex("")}),
      "QCRYPTO2203", kKeyRefused);
  // A resource of another family that takes the type name is no key handle.
  static QarviCryptoKey impostor{};
  // The resource carries the right type name and a payload of the right C type and is still no
  // key, so the kind test must rest on more than the name. The payload is static so that it
  // outlives the resource pointing to it.
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE;
  descriptor.type_name = QARVI_CRYPTO_KEY_TYPE_NAME;
  descriptor.payload = &impostor;
  const YLValue foreign = own(yl_native_resource_create(context_, &descriptor, nullptr));
  ASSERT_EQ(foreign.kind, YL_VALUE_NATIVE_RESOURCE);
  expect_failure(call("CRYPTOAEADSEAL", {foreign, hex(kNonce), hex(""), hex("")}), "QCRYPTO2203",
                 kKeyRefused);
  // Closing treats the impostor as it treats an INTEGER: an invalid argument, not a refused key.
  expect_failure(call("CRYPTOKEYCLOSE", {foreign}), "QCRYPTO2201", kInvalid);
}

TEST_F(ContentCrypto, AHandleOfAnotherRuntimeIsNotVisible) {
  // The handle is open and of the fixture's runtime. What makes both calls below fail is that they
  // run in the context of a different runtime.
  const YLValue handle = aes();
  FailingRuntime other;
  YLValue arguments[] = {handle, yl_value_null()};
  YLValue result = yl_value_null();
  QarviBuiltinError error{};
  EXPECT_FALSE(
      qarvi_crypto_v2_builtin_invoke(other.context(), "CRYPTOPUBLICKEY", arguments, 1, &result, &error));
  EXPECT_STREQ(error.code, "QCRYPTO2203");
  // Closing from outside the owning runtime has a message of its own, unlike the use of a foreign
  // handle.
  EXPECT_FALSE(
      qarvi_crypto_v2_builtin_invoke(other.context(), "CRYPTOKEYCLOSE", arguments, 1, &result, &error));
  EXPECT_STREQ(error.message, "Key close requires its owning runtime and creator thread.");
}

TEST_F(ContentCrypto, HandlesThatCannotBeAllocatedAreErrors) {
  FailingRuntime failing;
  YLValue name = yl_value_null();
  // The name is made before the allocator is exhausted, so its creation cannot be the step that
  // fails.
  ASSERT_TRUE(yl_value_try_string_n(nullptr, "X25519", 6, &name));
  // Zero remaining allocations makes the next one fail; -1, set at the end, lifts the limit before
  // the cleanup.
  failing.allocator().remaining = 0;
  YLValue result = yl_value_null();
  QarviBuiltinError error{};
  EXPECT_FALSE(qarvi_crypto_v2_builtin_invoke(failing.context(), "CRYPTOKEYGEN", &name, 1, &result, &error));
  EXPECT_STREQ(error.code, "QCRYPTO2290");
  EXPECT_STREQ(error.message, "Cannot allocate bounded cryptographic state.");
  // After a failure the result slot holds NULL, so there is no half-made handle to release.
  EXPECT_EQ(result.kind, YL_VALUE_NULL);
  failing.allocator().remaining = -1;
  yl_value_release(&name);
}

/* ---- AES-256-GCM -------------------------------------------------------------------------------- */

TEST_F(ContentCrypto, GcmVectorsSealAndOpen) {
  for (const VectorRecord& v : read_vector_records(kVectors, "gcm")) {
    const YLValue handle = key("AES-256-GCM", v.at("key"));
    const std::string sealed = hex_result(
        call("CRYPTOAEADSEAL", {handle, hex(v.at("nonce")), hex(v.at("plaintext")), hex(v.at("aad"))}));
    // The vectors list ciphertext and tag apart, while the built-in returns them joined in this
    // order.
    EXPECT_EQ(sealed, v.at("ciphertext") + v.at("tag")) << "line " << v.line;
    EXPECT_EQ(hex_result(call("CRYPTOAEADOPEN", {handle, hex(v.at("nonce")), hex(sealed), hex(v.at("aad"))})),
              v.at("plaintext"));
  }
}

TEST_F(ContentCrypto, AnyChangedBitFailsAuthentication) {
  const YLValue handle = aes();
  const std::string aad = "feedface";
  const std::string sealed = seal(handle, "0102030405", aad);
  // Of the 21 sealed octets, 0 to 4 are ciphertext and 5 to 20 the tag. The flips below therefore
  // hit the first ciphertext octet and the last tag octet.
  ASSERT_EQ(sealed.size(), 2 * (5 + 16u));
  // The untouched data opens first, which shows that the failures below come from the changes.
  EXPECT_EQ(hex_result(open(handle, sealed, aad)), "0102030405");
  expect_failure(open(handle, flipped(sealed, 0, 0x01), aad), "QCRYPTO2204", kAuthentication);
  expect_failure(open(handle, flipped(sealed, 20, 0x80), aad), "QCRYPTO2204", kAuthentication);
  // Associated data is not part of the sealed output, but the tag covers it, so changing it (ce to
  // de here) or leaving it out must fail as well.
  expect_failure(open(handle, sealed, flipped(aad, 3, 0x10)), "QCRYPTO2204", kAuthentication);
  expect_failure(open(handle, sealed, ""), "QCRYPTO2204", kAuthentication);
  // This key has a valid length, so the mismatch is found by authentication and not by the
  // argument checks.
  expect_failure(open(key("AES-256-GCM", std::string(64, '0')), sealed, aad), "QCRYPTO2204", kAuthentication);
}

TEST_F(ContentCrypto, EmptyPlaintextsAndByteBounds) {
  const YLValue handle = aes();
  // Nothing to encrypt still yields a tag: 16 octets, 32 digits.
  const std::string tag_only = seal(handle, "", "");
  EXPECT_EQ(tag_only.size(), 32u);
  EXPECT_EQ(hex_result(open(handle, tag_only, "")), "");
  // 15 octets cannot hold a tag, so this is an argument error (QCRYPTO2201) and not an
  // authentication failure (QCRYPTO2204).
  expect_failure(open(handle, tag_only.substr(2), ""), "QCRYPTO2201", kInvalid);
  expect_failure(call("CRYPTOAEADSEAL", {handle, hex(kNonce.substr(2)), hex(""), hex("")}), "QCRYPTO2201",
                 kInvalid);
  // One octet above the plaintext bound of 1048576. The other arguments are good, so this bound
  // alone is tested; the next call does the same for associated data at 65537.
  expect_failure(
      call("CRYPTOAEADSEAL", {handle, hex(kNonce), octets(std::vector<uint8_t>(1048577)), hex("")}),
      "QCRYPTO2201", kInvalid);
  expect_failure(call("CRYPTOAEADSEAL", {handle, hex(kNonce), hex(""), octets(std::vector<uint8_t>(65537))}),
                 "QCRYPTO2201", kInvalid);
  // Both bounds are inclusive and hold together. The result has 2 * (1048576 + 16) = 2097184
  // digits.
  EXPECT_EQ(hex_result(call("CRYPTOAEADSEAL", {handle, hex(kNonce), octets(std::vector<uint8_t>(1048576)),
                                               octets(std::vector<uint8_t>(65536))}))
                .size(),
            2 * (1048576 + 16u));
}

/* ---- Ed25519 ------------------------------------------------------------------------------------ */

TEST_F(ContentCrypto, Ed25519VectorsSignAndVerify) {
  for (const VectorRecord& v : read_vector_records(kVectors, "ed25519")) {
    const YLValue handle = key("ED25519", v.at("secret"));
    // Ed25519 signatures are deterministic, so the result can be compared with the published one
    // octet for octet.
    EXPECT_EQ(hex_result(call("CRYPTOSIGN", {handle, hex(v.at("message"))})), v.at("signature"));
    EXPECT_TRUE(call("CRYPTOVERIFY", {hex(v.at("public")), hex(v.at("message")), hex(v.at("signature"))})
                    .value()
                    .as.logical);
    // A signature that does not match is an ordinary FALSE without an error, unlike
    // CRYPTOAEADOPEN, which fails. The added "00" lengthens the message by one octet.
    EXPECT_FALSE(
        call("CRYPTOVERIFY", {hex(v.at("public")), hex(v.at("message") + "00"), hex(v.at("signature"))})
            .value()
            .as.logical);
    EXPECT_FALSE(call("CRYPTOVERIFY",
                      {hex(v.at("public")), hex(v.at("message")), hex(flipped(v.at("signature"), 7, 4))})
                     .value()
                     .as.logical);
  }
  const VectorRecord v = read_vector_records(kVectors, "ed25519").at(0);
  // A signature of 63 octets or a public key of 31 is a malformed argument and gives an error,
  // where a well-formed but wrong signature gives FALSE.
  expect_failure(call("CRYPTOVERIFY", {hex(v.at("public")), hex(""), hex(v.at("signature").substr(2))}),
                 "QCRYPTO2201", kInvalid);
  expect_failure(call("CRYPTOVERIFY", {hex(v.at("public").substr(2)), hex(""), hex(v.at("signature"))}),
                 "QCRYPTO2201", kInvalid);
}

// Binary mode keeps the octets as they are. The stream is a temporary, destroyed at the end of the
// statement, so the file is flushed and closed before another process opens it.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(ContentCrypto, OpensslAcceptsSignaturesOfGeneratedKeys) {
  const YLValue handle = keep(call("CRYPTOKEYGEN", {str("ED25519")}));
  const std::string message = "signed by a generated key";
  const std::string public_key = hex_result(call("CRYPTOPUBLICKEY", {handle}));
  const std::string signature = hex_result(call("CRYPTOSIGN", {handle, text_octets(message)}));
  // SubjectPublicKeyInfo of an Ed25519 key: the fixed DER prefix, then the 32 key bytes.
  write_bytes(path("public.der"), bytes_from_hex("302a300506032b6570032100" + public_key));
  write_bytes(path("message"), {message.begin(), message.end()});
  write_bytes(path("signature"), bytes_from_hex(signature));
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin with the
  // message file as input.
  auto verify = [&](const std::string& signature_file) {
    return fixture::run_process(
        "/usr/bin/openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", path("public.der"), "-keyform", "DER",
                             "-rawin", "-in", path("message"), "-sigfile", signature_file});
  };
  fixture::ProcessResult accepted = verify(path("signature"));
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  EXPECT_NE(accepted.out.find("Signature Verified Successfully"), std::string::npos) << accepted.out;
  // The forged signature goes to its own file and must be refused, which shows that the acceptance
  // above depended on the signature.
  write_bytes(path("forged"), bytes_from_hex(flipped(signature, 3, 1)));
  EXPECT_NE(verify(path("forged")).status, 0);
}

/* ---- X25519 ------------------------------------------------------------------------------------- */

TEST_F(ContentCrypto, X25519Vectors) {
  for (const VectorRecord& v : read_vector_records(kVectors, "x25519"))
    EXPECT_EQ(hex_result(call("CRYPTOX25519", {key("X25519", v.at("scalar")), hex(v.at("u"))})),
              v.at("output"));
  // Each side combines its own secret with the other's public key, and both must reach the same
  // shared value.
  const VectorRecord exchange = read_vector_records(kVectors, "x25519-exchange").at(0);
  EXPECT_EQ(hex_result(call("CRYPTOX25519",
                            {key("X25519", exchange.at("alice_secret")), hex(exchange.at("bob_public"))})),
            exchange.at("shared"));
  EXPECT_EQ(hex_result(call("CRYPTOX25519",
                            {key("X25519", exchange.at("bob_secret")), hex(exchange.at("alice_public"))})),
            exchange.at("shared"));
}

TEST_F(ContentCrypto, X25519IteratedThroughTheBuiltins) {
  for (const VectorRecord& v : read_vector_records(kVectors, "x25519-iterated")) {
    // The iteration starts with scalar and u-coordinate both 9. The encoding is little-endian, so
    // 09 comes first and 31 zero octets follow.
    std::string k = "09" + std::string(62, '0');
    std::string u = k;
    for (int64_t i = 0; i < v.integer("iterations"); ++i) {
      Result handle = call("CRYPTOKEYIMPORT", {str("X25519"), hex(k)});
      const std::string next = hex_result(call("CRYPTOX25519", {handle.value(), hex(u)}));
      // The old scalar becomes the next u-coordinate before k is replaced; in the other order it
      // would be lost. After one round k is X25519(9, 9), after two it is X25519(that result, 9).
      u = k;
      k = next;
    }
    EXPECT_EQ(k, v.at("output"));
  }
}

TEST_F(ContentCrypto, LowOrderPeerPointsAreRejected) {
  const YLValue handle = key("X25519", std::string(64, '7'));
  // The u-coordinates 0 and 1, little-endian. Low-order points lead to an all-zero shared secret
  // whatever the scalar is, so they are refused with a code of their own, while a peer of 31
  // octets is just an invalid argument.
  for (const std::string& peer : {std::string(64, '0'), "01" + std::string(62, '0')})
    expect_failure(call("CRYPTOX25519", {handle, hex(peer)}), "QCRYPTO2205", kAgreement);
  expect_failure(call("CRYPTOX25519", {handle, hex(std::string(62, '1'))}), "QCRYPTO2201", kInvalid);
}

/* ---- HKDF --------------------------------------------------------------------------------------- */

TEST_F(ContentCrypto, HkdfVectors) {
  for (const VectorRecord& v : read_vector_records(kVectors, "hkdf"))
    EXPECT_EQ(hex_result(call("CRYPTOHKDF", {hex(v.at("ikm")), hex(v.at("salt")), hex(v.at("info")),
                                             integer(v.integer("length"))})),
              v.at("okm"))
        << "line " << v.line;
}

TEST_F(ContentCrypto, HkdfLengthsAndTheEmptySalt) {
  const YLValue ikm = hex("0b0b0b0b");
  EXPECT_EQ(hex_result(call("CRYPTOHKDF", {ikm, hex(""), hex(""), integer(0)})), "");
  // HMAC pads a short key with zeros, so an empty salt must equal one of 32 zero octets. A length
  // of 40 takes a full 32-octet block and 8 octets of a second.
  EXPECT_EQ(hex_result(call("CRYPTOHKDF", {ikm, hex(""), hex("aa"), integer(40)})),
            hex_result(call("CRYPTOHKDF", {ikm, hex(std::string(64, '0')), hex("aa"), integer(40)})));
  // HKDF gives at most 255 hash blocks, and 255 * 32 = 8160.
  EXPECT_EQ(hex_result(call("CRYPTOHKDF", {ikm, hex(""), hex(""), integer(8160)})).size(), 2 * 8160u);
  // One above the maximum, a negative length, and a NUMBER whose value would be in range as an
  // INTEGER.
  for (YLValue length : {integer(8161), integer(-1), yl_value_number(32)})
    expect_failure(call("CRYPTOHKDF", {ikm, hex(""), hex(""), length}), "QCRYPTO2201", kInvalid);
}

}  // namespace
