/* Cryptography built-ins on text values: SECURERANDOM (random bytes as hexadecimal), SHA256 (the digest
 * of a STRING as hexadecimal), PASSWORDHASH (a self-describing PBKDF2-HMAC-SHA256 password record with a
 * fresh salt) and PASSWORDVERIFY (a constant-time check of a password against such a record). Every
 * primitive is OpenSSL's. The dispatcher's entry points are declared in builtins/core/library_groups.h;
 * here stands the password record and its parser.
 *
 * A password record is "$qarvi$1$pbkdf2-sha256$" followed by the iteration count (600000 to 2000000, no
 * leading zero), "$", the 16-byte salt as 32 lower-case hexadecimal digits, "$" and the 32-byte derived
 * key as 64 lower-case hexadecimal digits: 127 or 128 characters in all.
 *
 * Ownership: argument values are lent; a result slot receives one reference for the caller; error texts
 * are constants. Passwords, salts, derived keys and the texts that held them are wiped before they are
 * freed. No state is kept between calls and no lock is taken. */
#ifndef QARVI_BUILTINS_LIBRARY_CRYPTO_H
#define QARVI_BUILTINS_LIBRARY_CRYPTO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "builtins/core/library_groups.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_PASSWORD_RECORD_PREFIX "$qarvi$1$pbkdf2-sha256$"
#define QARVI_PASSWORD_SALT_BYTES 16u
#define QARVI_PASSWORD_KEY_BYTES 32u
#define QARVI_PASSWORD_MIN_ITERATIONS 600000u
#define QARVI_PASSWORD_MAX_ITERATIONS 2000000u
#define QARVI_PASSWORD_MAX_BYTES 1024u

/* A parsed password record. It holds a derived key: wipe it after use. */
typedef struct QarviPasswordRecord {
  uint32_t iterations;
  uint8_t salt[QARVI_PASSWORD_SALT_BYTES];
  uint8_t key[QARVI_PASSWORD_KEY_BYTES];
} QarviPasswordRecord;

/* Reads the `length` bytes of `text` as a password record. True with *record filled for a well-formed
 * record; false, with *record cleared, for anything else (a wrong length or prefix, a count with a
 * leading zero, of the wrong size or outside 600000..2000000, a misplaced "$", hexadecimal that is not
 * exactly lower case) and for NULL arguments. */
bool qarvi_crypto_password_record_parse(const char* text, size_t length, QarviPasswordRecord* record);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviPasswordRecord) == 52, "QarviPasswordRecord layout");
#endif

#endif
