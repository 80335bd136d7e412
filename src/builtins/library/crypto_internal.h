/* What the cryptography, content-cryptography and TOTP sources share; not part of the public interface:
 * the buffer that holds secrets, the guard of OpenSSL's error queue, strict lower-case hexadecimal,
 * PBKDF2-HMAC-SHA256 and the entered-owner test of a calling context. */
#ifndef QARVI_BUILTINS_LIBRARY_CRYPTO_INTERNAL_H
#define QARVI_BUILTINS_LIBRARY_CRYPTO_INTERNAL_H

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>

#include "builtins/core/library_groups.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

/* Bytes of one call in a runtime's memory, wiped with the provider's cleansing routine and freed when
 * the buffer goes (or is allocated again). */
class CryptoBuffer {
 public:
  explicit CryptoBuffer(YLRuntime* runtime = nullptr) : runtime_(runtime) {}
  ~CryptoBuffer() { release(); }
  CryptoBuffer(const CryptoBuffer&) = delete;
  CryptoBuffer& operator=(const CryptoBuffer&) = delete;

  /* Zeroed room for `size` bytes (at least one is allocated); false on exhaustion. */
  bool allocate(size_t size) {
    release();
    data_ = static_cast<uint8_t*>(yl_runtime_callocate(runtime_, size == 0 ? 1 : size, 1));
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
  }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void release() {
    if (data_ != nullptr) OPENSSL_cleanse(data_, size_);
    yl_runtime_free(runtime_, data_);
    data_ = nullptr;
    size_ = 0;
  }
  YLRuntime* runtime_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

/* Leaves the provider's error queue as the call found it: a mark set when made, popped when it goes (the
 * queue is cleared when no mark could be set). */
class ErrorQueueMark {
 public:
  ErrorQueueMark() : marked_(ERR_set_mark() == 1) {}
  ~ErrorQueueMark() {
    if (!marked_ || ERR_pop_to_mark() != 1) ERR_clear_error();
  }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;

 private:
  bool marked_;
};

/* Fills the record (when given) with the constant texts and answers false, so that failures read
 * `return qcrypto_fail(...)`. */
inline bool qcrypto_fail(QarviBuiltinError* error, const char* code, const char* message) {
  if (error != nullptr) {
    error->code = code;
    error->message = message;
  }
  return false;
}

/* True for a STRING value with a body. */
inline bool qcrypto_is_string(const YLValue& value) {
  return value.kind == YL_VALUE_STRING && value.as.body != nullptr;
}

/* Decodes exactly 2 * byte_count lower-case hexadecimal digits ("0" to "9", "a" to "f") into `out`;
 * false for any other character (upper case included). */
bool qcrypto_unhex(const char* hex, size_t byte_count, uint8_t* out);

/* PBKDF2 with HMAC-SHA256 over the password bytes and the salt, 32 bytes of output; false when the
 * provider fails. */
bool qcrypto_derive(const uint8_t* password, size_t password_length, const uint8_t* salt, size_t salt_length,
                    uint32_t iterations, uint8_t out[32]);

/* True when the `length` bytes of `text` equal the NUL-terminated `name`, ignoring ASCII letter case. */
bool qcrypto_equal_n(const char* text, size_t length, const char* name);

namespace qarvi::builtins {

/* True when `context` is the calling thread's current context and the thread owns its runtime. */
bool qcrypto_entered_owner(YLExecutionContext* context);

}  // namespace qarvi::builtins

#endif
