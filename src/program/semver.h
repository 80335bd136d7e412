/* Strict three-part semantic versions and the constraint language that imports use.
 *
 * Every function takes borrowed NUL-terminated texts and keeps nothing; none allocates. */
#ifndef QARVI_PROGRAM_SEMVER_H
#define QARVI_PROGRAM_SEMVER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct YLSemver {
  uint64_t major;
  uint64_t minor;
  uint64_t patch;
} YLSemver;

/* Parses a strict version ("1.2.3", surrounding white space allowed, no leading zeros, no suffix).
 * Fills `out` (optional) only on success; a NULL text is invalid. */
bool yl_semver_parse(const char* text, YLSemver* out);

/* yl_semver_parse without an output. */
bool yl_semver_is_valid(const char* text);

/* -1, 0 or 1, comparing major, then minor, then patch. */
int yl_semver_compare(const YLSemver* a, const YLSemver* b);

/* True when `version` is a strict version and every clause of `constraint` holds for it. A NULL or
 * blank constraint holds; an invalid version satisfies nothing. */
bool yl_semver_satisfies(const char* version, const char* constraint);

/* True when every clause of `constraint` is well-formed (syntax only). NULL is valid. */
bool yl_semver_constraint_is_valid(const char* constraint);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLSemver) == 24, "YLSemver layout");
#endif

#endif
