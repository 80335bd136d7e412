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
/* Ids from here to the last one may be shadowed by a program routine of the same name; the names of the
 * ids below are reserved for the built-ins. */
#define YL_BUILTIN_FIRST_SHADOWABLE_ID 107u

/* The constant id of every row: YL_BUILTIN_ID_STR (1) to YL_BUILTIN_ID_WSFLOWCONTROL (161). */
typedef enum YLBuiltinId {
  YL_BUILTIN_ID_NONE = 0,
#define YL_BUILTIN_CORE(NAME, ...) YL_BUILTIN_ID_##NAME,
#define YL_BUILTIN_GROUP(NAME, ...) YL_BUILTIN_ID_##NAME,
#include "runtime/builtin_table.def"
#undef YL_BUILTIN_GROUP
#undef YL_BUILTIN_CORE
  YL_BUILTIN_ID_END /* one past the last id */
} YLBuiltinId;

/* Who serves a row: a library group (1 to 15, numbered in the order the dispatcher's routing table lists
 * them), or the core routines (0). */
typedef enum YLBuiltinGroupId {
  YL_BUILTIN_CORE_ROUTINES = 0,
  YL_BUILTIN_GROUP_SYNC,
  YL_BUILTIN_GROUP_THREADS,
  YL_BUILTIN_GROUP_MOSSDB,
  YL_BUILTIN_GROUP_FILES,
  YL_BUILTIN_GROUP_REGEX,
  YL_BUILTIN_GROUP_SCRIPT_IO,
  YL_BUILTIN_GROUP_FIRST_RUN,
  YL_BUILTIN_GROUP_BINARY,
  YL_BUILTIN_GROUP_CONTENT_CRYPTO,
  YL_BUILTIN_GROUP_WS_SERVER,
  YL_BUILTIN_GROUP_CRYPTO,
  YL_BUILTIN_GROUP_TOTP,
  YL_BUILTIN_GROUP_URL,
  YL_BUILTIN_GROUP_STATISTICS,
  YL_BUILTIN_GROUP_MATH
} YLBuiltinGroupId;

#define YL_BUILTIN_GROUP_COUNT 15u

/* Traits of a row (builtin_table.def says what each means). */
#define YL_BUILTIN_REPEATABLE 0x1u
#define YL_BUILTIN_EXPANDS 0x2u

/* The capabilities a module calling a row requires: the YLCapabilityMask bits of program/bytecode.h
 * (program/bytecode.cpp checks that the two agree). */
#define YL_BUILTIN_NEEDS_FILE_READ 0x1ull
#define YL_BUILTIN_NEEDS_FILE_WRITE 0x2ull
#define YL_BUILTIN_NEEDS_NETWORK_ACCESS 0x4ull
#define YL_BUILTIN_NEEDS_POSTGRESQL_ACCESS 0x80ull
#define YL_BUILTIN_NEEDS_APP_DATA_ACCESS 0x100ull
#define YL_BUILTIN_NEEDS_TOTP_CODES 0x200ull

/* What the built-in table says of a row beyond its catalog fields. */
typedef struct YLBuiltinRow {
  uint8_t group;           /* YLBuiltinGroupId */
  uint8_t interface_floor; /* the VM-interface minor a module that calls the row requires */
  uint8_t traits;          /* YL_BUILTIN_REPEATABLE, YL_BUILTIN_EXPANDS */
  uint64_t needs;          /* YL_BUILTIN_NEEDS_* bits */
} YLBuiltinRow;

/* The catalog, id order: row i holds id i + 1. */
extern const YLBuiltinDefinition yl_builtin_definitions[YL_BUILTIN_DEFINITION_COUNT];
/* Always YL_BUILTIN_DEFINITION_COUNT (161). */
extern const size_t yl_builtin_definition_count;

/* The id (1 to 161) of the first row whose name equals `name` ignoring ASCII case; 0 for NULL or an
 * unknown name. */
uint32_t yl_builtin_id_for_name(const char* name);

/* The row of an id; NULL for 0 and for ids above 161. */
const YLBuiltinDefinition* yl_builtin_definition_for_id(uint32_t id);

/* The table row of an id; NULL for 0 and for ids above 161. */
const YLBuiltinRow* yl_builtin_row_for_id(uint32_t id);

/* The group serving the row named `name` (ASCII case ignored); -1 for NULL and unknown names. */
int yl_builtin_group_for_name(const char* name);

/* True when `name` equals, ignoring ASCII case, the name of one of the shadowable rows (ids 107 to
 * 161); false for every other name and for NULL. */
bool yl_builtin_allows_callable_shadowing(const char* name);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLBuiltinDefinition) == 32, "YLBuiltinDefinition layout");
static_assert(YL_BUILTIN_ID_END == YL_BUILTIN_DEFINITION_COUNT + 1, "one id per catalog row");
#endif

#endif
