/* TOTP codes: time-based one-time passwords (HMAC-SHA1, -SHA256 or -SHA512 with the dynamic truncation
 * of HOTP) from a Base32 secret. Three layers: the request contract checks the secret and the options
 * and resolves the time step, the generator computes the code of a validated request, and the built-in
 * TOTP(secret [, options]) reads the program's arguments, takes the current time when the program gives
 * none and returns the code as a STRING. The dispatcher's entry point is declared in
 * builtins/core/library_groups.h, with its name test and id routing answered from the built-in table.
 *
 * Ownership: the caller owns every record and buffer; error texts are constants. The decoded key, the
 * MAC, the counter bytes and the code digits are wiped before the generator returns, and OpenSSL's error
 * queue is left as the call found it. Pure functions of their inputs and the clock: no state, no locks. */
#ifndef QARVI_BUILTINS_LIBRARY_TOTP_H
#define QARVI_BUILTINS_LIBRARY_TOTP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "builtins/core/library_groups.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_TOTP_SECRET_MAX_BYTES 4096u
#define QARVI_TOTP_MIN_DIGITS 6
#define QARVI_TOTP_MAX_DIGITS 8
#define QARVI_TOTP_MAX_PERIOD 86400

typedef enum QarviTotpAlgorithm {
  QARVI_TOTP_SHA1 = 1,
  QARVI_TOTP_SHA256 = 2,
  QARVI_TOTP_SHA512 = 3
} QarviTotpAlgorithm;

/* The request as the caller states it. */
typedef struct QarviTotpContractOptions {
  const char* algorithm; /* "SHA1", "SHA256" or "SHA512" in any letter case; counted, not terminated */
  size_t algorithm_length;
  int64_t digits;         /* 6 to 8 */
  int64_t period_seconds; /* 1 to 86400 */
  bool timestamp_given;   /* else the current time is needed */
  int64_t timestamp;      /* Unix seconds, not before start_time */
  int64_t start_time;     /* Unix seconds (T0), 0 or more */
} QarviTotpContractOptions;

/* The validated request. */
typedef struct QarviTotpContract {
  uint32_t algorithm; /* QarviTotpAlgorithm */
  int64_t digits;
  int64_t period_seconds;
  size_t key_length; /* decoded secret bytes: data characters * 5 / 8 */
  uint64_t counter;  /* (timestamp - start_time) / period, when resolved */
  int64_t start_time;
  bool counter_resolved; /* a timestamp was given */
  bool needs_current_time;
} QarviTotpContract;

/* Fills the defaults: "SHA1", 6 digits, 30 seconds, no timestamp, start time 0. NULL is ignored. */
void qarvi_totp_contract_options_init(QarviTotpContractOptions* options);

/* Checks the Base32 secret (1 to 4096 bytes, RFC 4648 alphabet, letters in any case, canonical padding
 * and pad bits) and the options (NULL: the defaults) and fills *contract (cleared first). True on
 * success; false with the record's "QTOTP" code and message. */
bool qarvi_totp_contract_prepare(const char* secret, size_t secret_length,
                                 const QarviTotpContractOptions* options, QarviTotpContract* contract,
                                 QarviBuiltinError* error);

/* Prepares the contract again and writes the code of its resolved time step, exactly `digits` decimal
 * digits, and a NUL into `out` (at least digits + 1 bytes; its first nine bytes at most are cleared
 * first). True on success; false with the record filled. */
bool qarvi_totp_generate_at(const char* secret, size_t secret_length, const QarviTotpContractOptions* options,
                            char* out, size_t out_size, QarviBuiltinError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace qarvi::totp {

/* True when the `length` bytes of `text` have the length of the NUL-terminated `name` and each equals
 * the name's character, a lower-case ASCII letter of the text also matching the upper-case letter of
 * the name (so names are written in upper case). False for a NULL text or name. */
bool sized_equal(const char* text, size_t length, const char* name);

}  // namespace qarvi::totp
#endif

#endif
