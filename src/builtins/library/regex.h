/* Regular expressions: the built-ins REGEXCOMPILE, REGEXMATCH, REGEXFIND, REGEXFINDALL, REGEXREPLACE,
 * REGEXSPLIT and REGEXESCAPE, and REGEX values (compiled patterns answering IsClosed, Close, Pattern,
 * Flags, IsMatch, Test, Find, FindAll, Split and Replace). Matching is PCRE2's (8-bit code units, UTF
 * mode, JIT). The family also answers QARVIFIND, which it hands unchanged to the FIND engine
 * (builtins/library/find.h). The operations the dispatcher calls are declared in
 * builtins/core/library_groups.h; here stand the rest: the value family of REGEX values, statuses,
 * limits, the payload and the version.
 *
 * Ownership: argument values are borrowed; a result slot receives one reference for the caller. The
 * caller owns every QarviRegexError and frees its message with qarvi_regex_error_free. A REGEX value
 * owns its QarviCompiledRegex, which its finalizer frees when the value is closed or destroyed. The
 * family keeps no global state and takes no lock; a REGEX payload is only read while matching. */
#ifndef QARVI_BUILTINS_LIBRARY_REGEX_H
#define QARVI_BUILTINS_LIBRARY_REGEX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "builtins/core/library_groups.h"
#include "runtime/value_families.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_REGEX_ABI_VERSION 0x10000u
#define QARVI_REGEX_TYPE_NAME "QARVI.REGEX"

/* Limits of the family. */
#define QARVI_REGEX_PATTERN_MAX_BYTES 65536u    /* patterns and REGEXESCAPE input */
#define QARVI_REGEX_SUBJECT_MAX_BYTES 67108864u /* subjects and REGEXREPLACE output */
#define QARVI_REGEX_MAX_MATCHES 100000u         /* matches visited by REGEXFINDALL and REGEXSPLIT */

typedef uint32_t QarviRegexStatus;
enum {
  QARVI_REGEX_OK = 0,
  QARVI_REGEX_INVALID_ARGUMENT = 1,
  QARVI_REGEX_TYPE_ERROR = 2,
  QARVI_REGEX_INVALID_FLAGS = 3,
  QARVI_REGEX_COMPILE_ERROR = 4,
  QARVI_REGEX_MATCH_ERROR = 5,
  QARVI_REGEX_REPLACE_ERROR = 6,
  QARVI_REGEX_LIMIT_EXCEEDED = 7,
  QARVI_REGEX_FILE_ERROR = 8,
  QARVI_REGEX_RESOURCE_CLOSED = 9,
  QARVI_REGEX_OUT_OF_MEMORY = 10,
  QARVI_REGEX_RUNTIME_ERROR = 11
};

struct pcre2_real_code_8;

/* The payload of a REGEX value. */
typedef struct QarviCompiledRegex {
  struct pcre2_real_code_8* code; /* JIT-compiled when the JIT accepted it */
  char* pattern;                  /* copy of the pattern bytes, NUL after them */
  uint64_t pattern_length;
  char flags[16];           /* canonical flags: "u" or "a", then i, m, s, x, U, n as given */
  uint32_t compile_options; /* the PCRE2 option bits */
  uint8_t utf;              /* always 1: both character modes compile in UTF mode */
} QarviCompiledRegex;

/* REGEX values as a value family (runtime/value_families.h): no member reads; method calls through
 * qarvi_regex_invoke, failing with the record's code and message, else "QRG1000" and "compiled REGEX
 * method invocation failed". */
extern const YLValueFamily qarvi_regex_value_family;

/* 0x10000 (1.0); only 1.0 is compatible. */
uint32_t qarvi_regex_abi_version(void);
bool qarvi_regex_abi_is_compatible(uint32_t version);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
