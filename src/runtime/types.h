/* Declared types: the closed set of the language's static types, their names and aliases, and the
 * static assignability rule used by the compiler and by every engine's declared-type checks.
 *
 * Every function is pure: it takes borrowed texts, keeps nothing, allocates nothing and returns
 * constant texts that live as long as the process. */
#ifndef QARVI_RUNTIME_TYPES_H
#define QARVI_RUNTIME_TYPES_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The 27 static types: an unsigned 32-bit number (u64 in the built-in catalog) whose values are fixed.
 * A plain u32 rather than a C enum, so that any stored number, also one above 26, is a valid value. */
typedef uint32_t YLTypeKind;

enum {
  YL_TYPE_ERROR = 0,   /* "<error>": left undetermined by an earlier error */
  YL_TYPE_UNKNOWN = 1, /* not (yet) known */
  YL_TYPE_ANY = 2,
  YL_TYPE_VOID = 3, /* result of routines that return no value */
  YL_TYPE_NULL = 4,
  YL_TYPE_LOGICAL = 5,
  YL_TYPE_INTEGER = 6,
  YL_TYPE_NUMBER = 7,
  YL_TYPE_DECIMAL = 8,
  YL_TYPE_STRING = 9,
  YL_TYPE_DATE = 10,
  YL_TYPE_DATETIME = 11,
  YL_TYPE_ARRAY = 12,
  YL_TYPE_MAP = 13,
  YL_TYPE_JSON = 14, /* the values JSON can carry */
  YL_TYPE_OBJECT = 15,
  YL_TYPE_CODEBLOCK = 16,
  YL_TYPE_DATABASE = 17,
  YL_TYPE_GRAPH = 18,
  YL_TYPE_WEBSOCKET = 19,
  YL_TYPE_TASK = 20,
  YL_TYPE_FILE = 21,
  YL_TYPE_IMAGE = 22,
  YL_TYPE_MUTEX = 23,
  YL_TYPE_ATOMICINTEGER = 24,
  YL_TYPE_CHANNEL = 25,
  YL_TYPE_REGEX = 26
};

/* Number of defined kinds (0 to 26). */
#define YL_TYPE_KIND_COUNT 27u

/* The upper-case name of a kind ("<error>", "UNKNOWN", "ANY", ... "REGEX"); "<invalid-type>" for
 * values above 26. Never NULL. */
const char* yl_type_name(YLTypeKind kind);

/* The kind of a type name or alias ("INT", "money", "Timestamp", ...), compared ignoring ASCII case.
 * UNKNOWN for NULL, for the empty text and for every name that is not a type name (a class name):
 * the caller decides what such a name means. Never answers YL_TYPE_ERROR. */
YLTypeKind yl_type_from_name(const char* name);

/* True when a value of static type `source` may be stored in a variable declared `target`: either side
 * error/UNKNOWN/ANY, equal kinds, INTEGER into NUMBER or DECIMAL, the JSON-carriable types into JSON,
 * NULL into the object-like and native-resource types. Not symmetric. */
bool yl_type_is_assignable(YLTypeKind target, YLTypeKind source);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLTypeKind) == 4, "YLTypeKind is a 32-bit enumeration");
#endif

#endif
