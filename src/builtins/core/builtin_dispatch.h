/* The built-in routine dispatcher: the one operation through which an engine runs a call of a built-in
 * routine. A call is routed by the routine's name, afresh every time: first to the fifteen library
 * groups in their fixed order (the first whose name test accepts the name handles it), then to the 41
 * core routines, and every other name fails as an unknown built-in ("YLR3010"). A group failure becomes
 * an ERROR value with the group's code and message, the call location and the engine's call stack.
 * A library group that is not built into this program claims no name.
 *
 * The engine lends its services through YLBuiltinEngineHooks: call stack, execution context, origin
 * path of the calling module, class lookup, method test and code-block call.
 *
 * Ownership: argument values, names and hooks are borrowed for the call; the completion's value (the
 * result, or the ERROR value) belongs to the caller. The dispatcher keeps nothing between calls, holds no
 * lock and runs on the thread of the engine that calls it. */
#ifndef QARVI_BUILTINS_CORE_BUILTIN_DISPATCH_H
#define QARVI_BUILTINS_CORE_BUILTIN_DISPATCH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "builtins/core/runtime_helpers.h"
#include "program/ir.h"
#include "runtime/runtime.h"
#include "runtime/source_location.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Engine hooks ------------------------------------------------------------------------------- */

/* What METHODS reads of one class: its base class name and its method names in declaration order. */
typedef struct YLBuiltinClassView {
  const void* handle;    /* the engine's class record, handed back to method_name */
  const char* base_name; /* NULL or "" when the class has no base */
  uint64_t method_count;
  const char* (*method_name)(const void* handle, uint64_t index);
} YLBuiltinClassView;

/* The engine's services. Every hook may be NULL; `engine` is handed to each hook unchanged.
 * - call_stack: the innermost link of the engine's current frame chain (NULL: no frames).
 * - execution_context: the context passed to the library groups (NULL hook or answer: the calling
 *   thread's current context).
 * - origin_path: the origin path of the calling module (NULL hook: the call location's path).
 * - find_class: true and *view filled for the class of that name in the running module.
 * - class_limit: how many classes METHODS walks at most (base-class cycles end there); NULL hook: 1024.
 * - has_method: HASMETHOD's test, base classes included (NULL hook: false).
 * - invoke_codeblock: EVAL's call of a code block with lent arguments (NULL hook: EVAL fails). */
typedef struct YLBuiltinEngineHooks {
  void* engine;
  const YLCallStackLink* (*call_stack)(void* engine);
  YLExecutionContext* (*execution_context)(void* engine);
  const char* (*origin_path)(void* engine, YLSourceLocation call_location);
  bool (*find_class)(void* engine, const char* class_name, YLBuiltinClassView* view);
  uint64_t (*class_limit)(void* engine);
  bool (*has_method)(void* engine, const YLValue* object, const char* method_name);
  YLVmCompletion (*invoke_codeblock)(void* engine, const YLValue* code_block, const YLValue* arguments,
                                     size_t argument_count, YLSourceLocation call_location);
} YLBuiltinEngineHooks;

/* Fills *view for an IR class (the VM's and the IR executor's class records). False for NULL. */
bool yl_builtin_class_view_from_ir(const YLIrClass* ir_class, YLBuiltinClassView* view);

/* ---- Library groups ----------------------------------------------------------------------------- */

/* One call handed to a group: the call shape's inputs and the result slot (NULL before the call). */
typedef struct YLBuiltinGroupCall {
  YLExecutionContext* context;
  const char* name; /* as the program wrote it */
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
 * it answers true on success. A group that is not built has NULL is_builtin and invoke. */
typedef struct YLBuiltinGroup {
  const char* title;
  bool (*is_builtin)(const char* name);
  bool (*invoke)(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure);
  const char* default_code;    /* used when the record carries no code */
  const char* default_message; /* used when the record carries no message */
  uint8_t code_is_fixed;       /* 1: default_code always, whatever the record says */
} YLBuiltinGroup;

#define YL_BUILTIN_GROUP_COUNT 15u

/* The routing table, in the order the groups are asked (YL_BUILTIN_GROUP_COUNT rows). */
extern const YLBuiltinGroup yl_builtin_groups[YL_BUILTIN_GROUP_COUNT];

/* ---- Dispatch ----------------------------------------------------------------------------------- */

/* Runs the built-in `name` (compared ignoring ASCII case; messages repeat it as passed) with the lent
 * arguments and stores the completion in *out: normal with the result (one reference for the caller),
 * or error with an ERROR value carrying the call location and the engine's call stack. `hooks` may be
 * NULL (no engine services: no frames, the current context). Nothing happens when out is NULL. */
void call_builtin(YLVmCompletion* out, const YLBuiltinEngineHooks* hooks, const char* name,
                  const YLValue* arguments, size_t argument_count, YLSourceLocation call_location);

/* call_builtin over the given routing table instead of yl_builtin_groups (rows asked in array order). */
void call_builtin_with_groups(YLVmCompletion* out, const YLBuiltinGroup* groups, size_t group_count,
                              const YLBuiltinEngineHooks* hooks, const char* name, const YLValue* arguments,
                              size_t argument_count, YLSourceLocation call_location);

#ifdef __cplusplus
}
#endif

#endif
