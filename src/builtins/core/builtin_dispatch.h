/* The built-in routine dispatcher: the one operation through which an engine runs a call of a built-in
 * routine. Every built-in of the catalog is served by exactly one of the fifteen library groups or by
 * one of the 41 core routines, as the built-in table (runtime/builtin_table.def) says; a call goes to
 * the server of its catalog id, resolved from the name (call_builtin) or beforehand, when a module is
 * prepared (call_builtin_by_id). Each group's name test accepts exactly the names the table gives it, so
 * this routes every call where asking the groups in their fixed order would; the group finds its own
 * routine by the id. A name outside the catalog fails as an unknown built-in ("YLR3010"); a routine
 * whose group is not built into this program fails as not available in this build. A group
 * failure becomes an ERROR value with the group's code and message, the call location and the engine's
 * call stack.
 *
 * The engine lends its services through YLBuiltinEngineHooks (vm/engine_services.h): call stack,
 * execution context, origin path of the calling module, class lookup, method test and code-block call.
 *
 * Ownership: argument values, names and hooks are borrowed for the call; the completion's value (the
 * result, or the ERROR value) belongs to the caller. The dispatcher keeps nothing between calls, holds no
 * lock and runs on the thread of the engine that calls it. */
#ifndef QARVI_BUILTINS_CORE_BUILTIN_DISPATCH_H
#define QARVI_BUILTINS_CORE_BUILTIN_DISPATCH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/builtin_catalog.h"
#include "runtime/runtime.h"
#include "runtime/source_location.h"
#include "runtime/value.h"
#include "vm/engine_services.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- Library groups ----------------------------------------------------------------------------- */

/* One call handed to a group: the call shape's inputs and the result slot (NULL before the call). */
typedef struct YLBuiltinGroupCall {
  YLExecutionContext* context;
  uint32_t id;      /* the catalog id of the routine: the group finds its routine by it */
  const char* name; /* as the program wrote it, for messages */
  const YLValue* arguments;
  size_t argument_count;
  const char* origin_path;
  YLValue* result;
} YLBuiltinGroupCall;

/* What a failing group reports, read from its own error record by the group's adapter: a code (empty
 * when the record has none) and a heap message (free(); NULL when the record has none). */
typedef struct YLBuiltinGroupFailure {
  char code[16];
  char* message;
} YLBuiltinGroupFailure;

/* One row of the routing table. The adapter prepares the group's fresh error record, makes the call in
 * the group's call shape, copies code and message into *failure on failure and disposes of the record;
 * it answers true on success. `serves` answers whether the group has a routine for a catalog id. A
 * group that is not built has NULL is_builtin, invoke and serves: its routines fail as not available
 * in this build. */
typedef struct YLBuiltinGroup {
  const char* title;
  bool (*is_builtin)(const char* name);
  bool (*invoke)(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure);
  const char* default_code;    /* used when the record carries no code */
  const char* default_message; /* used when the record carries no message */
  uint8_t code_is_fixed;       /* 1: default_code always, whatever the record says */
  bool (*serves)(uint32_t id);
} YLBuiltinGroup;

/* The routing table, in the order the groups are asked: row i is group i + 1. */
extern const YLBuiltinGroup yl_builtin_groups[YL_BUILTIN_GROUP_COUNT];

struct YLCoreBuiltinCall;

/* Who serves one catalog id: a group (1 to 15), or the core routine `core` (group 0). */
typedef struct YLBuiltinRoute {
  uint32_t group; /* YLBuiltinGroupId */
  void (*core)(const struct YLCoreBuiltinCall* call);
} YLBuiltinRoute;

/* The route of a catalog id; NULL for 0 and for ids above 161. */
const YLBuiltinRoute* yl_builtin_route(uint32_t id);

/* ---- Dispatch ----------------------------------------------------------------------------------- */

/* Runs the call of catalog id `id` in `group` (which serves it) and stores the completion in *out:
 * normal with the result slot's value, or error with the ERROR value built from the group's failure
 * record (its code and message, else the group's defaults), the call location and the engine's call
 * stack. A group that is not built (NULL invoke) fails with its default code and "%s() is not available
 * in this build" naming the routine as written. Nothing happens when out or group is NULL. */
void yl_builtin_group_run(YLVmCompletion* out, const YLBuiltinGroup* group, const YLBuiltinEngineHooks* hooks,
                          uint32_t id, const char* name, const YLValue* arguments, size_t argument_count,
                          YLSourceLocation call_location);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
