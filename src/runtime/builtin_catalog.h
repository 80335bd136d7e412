/* The built-in catalog: the single constant list of the language's built-in routines, with their
 * argument bounds and result types. A routine's id is its row number counted from 1; the order never
 * changes, because the bytecode interface-version floors are keyed by these ids.
 *
 * Everything here is constant data and lookups over it: nothing is allocated, cached or kept, names are
 * borrowed from the caller, and returned rows live as long as the process. */
#ifndef QARVI_RUNTIME_BUILTIN_CATALOG_H
#define QARVI_RUNTIME_BUILTIN_CATALOG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/types.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* One built-in routine. */
typedef struct YLBuiltinDefinition {
  const char* name;       /* upper-case name as programs write it (compared ignoring ASCII case) */
  uint64_t min_arguments; /* fewest arguments a call may pass */
  uint64_t max_arguments; /* most arguments a call may pass; YL_BUILTIN_UNBOUNDED_ARGUMENTS for no limit */
  uint64_t result_type;   /* YLTypeKind of the result */
} YLBuiltinDefinition;

#define YL_BUILTIN_DEFINITION_COUNT 161u
#define YL_BUILTIN_UNBOUNDED_ARGUMENTS UINT64_MAX
/* Ids from here to the last one ("URLREQUEST" to "WSFLOWCONTROL") may be shadowed by a program routine of
 * the same name; the names of the ids below are reserved for the built-ins. */
#define YL_BUILTIN_FIRST_SHADOWABLE_ID 107u

/* The catalog, id order: row i holds id i + 1. */
extern const YLBuiltinDefinition yl_builtin_definitions[YL_BUILTIN_DEFINITION_COUNT];
/* Always YL_BUILTIN_DEFINITION_COUNT (161). */
extern const size_t yl_builtin_definition_count;

/* The id (1 to 161) of the first row whose name equals `name` ignoring ASCII case; 0 for NULL or an
 * unknown name. */
uint32_t yl_builtin_id_for_name(const char* name);

/* The row of an id; NULL for 0 and for ids above 161. */
const YLBuiltinDefinition* yl_builtin_definition_for_id(uint32_t id);

/* True when `name` equals, ignoring ASCII case, the name of one of the shadowable rows (ids 107 to
 * 161); false for every other name and for NULL. */
bool yl_builtin_allows_callable_shadowing(const char* name);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLBuiltinDefinition) == 32, "YLBuiltinDefinition layout");
#endif

#endif
