/* Content cryptography: key handles (making, finding and closing them) and the built-ins CRYPTOKEYGEN,
 * CRYPTOKEYIMPORT, CRYPTOPUBLICKEY and CRYPTOKEYCLOSE. */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "builtins/library/content_crypto_internal.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"

using namespace qarvi::builtins;

namespace {

// Turns 32 key bytes into handles that scripts can hold, and gets them back from such handles.
// Generating and importing both end in qc_make_key, which wraps a heap record in a native
// resource; later uses reach the record through qc_get_key. The finalizer address and type name
// mark a resource as belonging here. From the moment the resource exists it owns the record, and
// qc_key_finalize is the one place that wipes and frees it.
constexpr char qc_key_type[] = QARVI_CRYPTO_KEY_TYPE_NAME;
constexpr size_t kAlgorithmNameMaxBytes = 16;

// The runtime pointer is copied out before the wipe, since the wipe clears the record that holds
// it and the free still needs it.
void qc_key_finalize(void* payload, void*) {
  auto* key = static_cast<QarviCryptoKey*>(payload);
  if (key == nullptr) return;
  EVP_PKEY_free(key->provider_key);
  YLRuntime* runtime = key->runtime;
  OPENSSL_cleanse(key, sizeof *key);
  yl_runtime_free(runtime, key);
}

struct AlgorithmName {
  const char* name;
  QarviCryptoAlgorithm algorithm;
};

constexpr AlgorithmName kAlgorithms[] = {
    {"AES-256-GCM", QARVI_CRYPTO_AES_256_GCM},
    {"ED25519", QARVI_CRYPTO_ED25519},
    {"X25519", QARVI_CRYPTO_X25519},
};

// The algorithm named by a STRING of 1 to 16 bytes without NUL, or 0.
uint32_t algorithm_of(const YLValue& value) {
  if (!qcrypto_is_string(value)) return 0;
  const char* text = yl_value_string_data(&value);
  const size_t length = yl_value_string_length(&value);
  // The comparison below gets no length, so a NUL inside the text could end it early: "X25519", a
  // NUL and more bytes must not pass as X25519.
  if (length < 1 || length > kAlgorithmNameMaxBytes || std::memchr(text, '\0', length) != nullptr) return 0;
  for (const AlgorithmName& row : kAlgorithms) {
    if (yl_ascii_iequal(text, row.name)) return row.algorithm;
  }
  return 0;
}

}  // namespace

namespace qarvi::builtins {

bool qc_is_key_handle(const YLValue& value) {
  const YLNativeResource* resource = yl_value_as_native_resource(&value);
  // The finalizer address is compared as well as the name, so a resource of another origin that
  // merely carries the same type name is refused before its payload is cast.
  return resource != nullptr && resource->finalizer == qc_key_finalize && resource->type_name != nullptr &&
         std::strcmp(resource->type_name, qc_key_type) == 0;
}

}  // namespace qarvi::builtins

QarviCryptoKey* qc_get_key(const QcCall& call, const YLValue& value, uint32_t algorithm) {
  auto* key =
      qc_is_key_handle(value) ? static_cast<QarviCryptoKey*>(yl_native_resource_payload(&value)) : nullptr;
  // A value of another kind, a handle without payload and a key of the wrong algorithm all give
  // the same failure.
  if (key == nullptr || (algorithm != 0 && key->algorithm != algorithm)) {
    qc_fail(call, QcError::kKey);
    return nullptr;
  }
  return key;
}

namespace qarvi::builtins {

EVP_PKEY* qc_private_key(uint32_t algorithm, const uint8_t bytes[QARVI_CRYPTO_KEY_BYTES]) {
  // Anything but Ed25519 is taken as X25519, so callers must keep AES-256-GCM away from here, as
  // qc_make_key does.
  const int type = algorithm == QARVI_CRYPTO_ED25519 ? EVP_PKEY_ED25519 : EVP_PKEY_X25519;
  return EVP_PKEY_new_raw_private_key(type, nullptr, bytes, QARVI_CRYPTO_KEY_BYTES);
}

bool qc_public_bytes(EVP_PKEY* key, uint8_t out[QARVI_CRYPTO_KEY_BYTES]) {
  // The length goes in as the room in `out` and comes back as the bytes written, hence the second
  // check.
  size_t length = QARVI_CRYPTO_KEY_BYTES;
  return key != nullptr && EVP_PKEY_get_raw_public_key(key, out, &length) == 1 &&
         length == QARVI_CRYPTO_KEY_BYTES;
}

}  // namespace qarvi::builtins

bool qc_make_key(const QcCall& call, uint32_t algorithm, const uint8_t bytes[QARVI_CRYPTO_KEY_BYTES]) {
  // The record must start zeroed: provider_key stays unset for AES-256-GCM, yet the finalizer
  // frees it for every algorithm.
  auto* key = static_cast<QarviCryptoKey*>(yl_runtime_callocate(call.runtime, 1, sizeof(QarviCryptoKey)));
  if (key == nullptr) return qc_fail(call, QcError::kMemory);
  key->algorithm = algorithm;
  key->runtime = call.runtime;
  std::memcpy(key->bytes, bytes, QARVI_CRYPTO_KEY_BYTES);
  if (algorithm != QARVI_CRYPTO_AES_256_GCM) {
    key->provider_key = qc_private_key(algorithm, bytes);
    if (key->provider_key == nullptr) {
      // No resource exists yet, so the finalizer is called directly to free the record.
      qc_key_finalize(key, nullptr);
      return qc_fail(call, QcError::kProvider);
    }
  }
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE;
  descriptor.type_name = qc_key_type;
  descriptor.payload = key;
  descriptor.finalizer = qc_key_finalize;
  descriptor.affinity = YL_NATIVE_AFFINITY_CREATING_THREAD;
  YLRuntimeStatus status = YL_RUNTIME_OK;
  *call.result = yl_native_resource_create(call.context, &descriptor, &status);
  // The kind of the result decides success; the status only chooses the failure to report. On
  // success the handle owns the record, otherwise it is still ours to free.
  if (call.result->kind == YL_VALUE_NATIVE_RESOURCE) return true;
  qc_key_finalize(key, nullptr);
  return qc_fail(call, status == YL_RUNTIME_OUT_OF_MEMORY ? QcError::kMemory : QcError::kKeyContext);
}

namespace qarvi::builtins {

bool qc_key_generate(QcCall& call) {
  const uint32_t algorithm = algorithm_of(call.arguments[0]);
  if (algorithm == 0) return qc_fail(call, QcError::kInvalid);
  uint8_t bytes[QARVI_CRYPTO_KEY_BYTES];
  const bool drawn = RAND_priv_bytes(bytes, sizeof bytes) == 1;
  // Any 32 random bytes serve all three algorithms: an AES key, an Ed25519 seed or an X25519
  // private key. qc_make_key copies them, so the local array is wiped either way.
  const bool ok = drawn ? qc_make_key(call, algorithm, bytes) : qc_fail(call, QcError::kProvider);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return ok;
}

bool qc_key_import(QcCall& call) {
  const uint32_t algorithm = algorithm_of(call.arguments[0]);
  if (algorithm == 0) return qc_fail(call, QcError::kInvalid);
  CryptoBuffer bytes(call.runtime);
  if (!qc_bytes(call, call.arguments[1], QARVI_CRYPTO_KEY_BYTES, QARVI_CRYPTO_KEY_BYTES, &bytes))
    return false;
  return qc_make_key(call, algorithm, bytes.data());
}

bool qc_key_public(QcCall& call) {
  const QarviCryptoKey* key = qc_get_key(call, call.arguments[0], 0);
  if (key == nullptr) return false;
  // An AES key is a valid handle but has no public half, so the argument is at fault and not the
  // key.
  if (key->algorithm == QARVI_CRYPTO_AES_256_GCM) return qc_fail(call, QcError::kInvalid);
  uint8_t public_key[QARVI_CRYPTO_KEY_BYTES];
  if (!qc_public_bytes(key->provider_key, public_key)) return qc_fail(call, QcError::kProvider);
  return qc_result(call, public_key, sizeof public_key);
}

bool qc_key_close(QcCall& call) {
  const YLValue& handle = call.arguments[0];
  // Only the origin is checked, not the payload, so a handle already closed still reaches the
  // close call, whose status decides the outcome.
  if (!qc_is_key_handle(handle)) return qc_fail(call, QcError::kInvalid);
  if (yl_native_resource_close(call.context, const_cast<YLValue*>(&handle)) != YL_RUNTIME_OK)
    return qc_fail(call, QcError::kCloseContext);
  *call.result = yl_value_logical(true);
  return true;
}

}  // namespace qarvi::builtins
