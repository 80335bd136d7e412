/* What an execution engine shares with the built-in layer, and the services it asks of that layer.
 *
 * The records here (the completion of an engine step, the hooks an engine lends to built-in routines)
 * are read and written by the engines and by the core built-ins alike. The functions are the built-in
 * dispatcher that every engine calls; it is implemented by the built-in layer
 * (builtins/core/builtin_dispatch.cpp), declared here so that the engines need nothing of that layer but
 * this interface. What the engines call below themselves (run-time errors with call stacks, the PUBLIC
 * and STATIC cell tables, typed stores, ordering) is runtime/engine_runtime.h; member reads and method
 * calls of value families go through runtime/value_families.h.
 *
 * Ownership: operands passed by pointer are borrowed. Every completion's value belongs to the caller.
 * An engine's state and frames are used only by the thread that runs the engine. Exhaustion of memory
 * ends the process ("fatal: " line). */
#ifndef QARVI_VM_ENGINE_SERVICES_H
#define QARVI_VM_ENGINE_SERVICES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "program/ir.h"
#include "runtime/engine_runtime.h"
#include "runtime/runtime.h"
#include "runtime/source_location.h"
#include "runtime/types.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Completion of an engine step --------------------------------------------------------------- */

enum { YL_VM_COMPLETION_NORMAL = 0u, YL_VM_COMPLETION_ERROR = 1u };

/* Result of every engine step that can fail: the result value (owned by the receiver) on a normal
 * end, the ERROR value (or any thrown value) on an error. */
typedef struct YLVmCompletion {
  uint32_t status; /* YL_VM_COMPLETION_* */
  uint32_t reserved;
  YLValue value;
} YLVmCompletion;

static inline YLVmCompletion yl_vm_completion_normal(YLValue value) {
  YLVmCompletion completion = {YL_VM_COMPLETION_NORMAL, 0, value};
  return completion;
}

static inline YLVmCompletion yl_vm_completion_error(YLValue value) {
  YLVmCompletion completion = {YL_VM_COMPLETION_ERROR, 0, value};
  return completion;
}

/* ---- Built-in routine calls ------------------------------------------------------------------------ */

/* What METHODS reads of one class: its base class name and its method names in declaration order. */
typedef struct YLBuiltinClassView {
  const void* handle;    /* the engine's class record, handed back to method_name */
  const char* base_name; /* NULL or "" when the class has no base */
  uint64_t method_count;
  const char* (*method_name)(const void* handle, uint64_t index);
} YLBuiltinClassView;

/* The engine's services to built-in routines. Every hook may be NULL; `engine` is handed to each hook
 * unchanged.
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

/* Runs the built-in `name` (compared ignoring ASCII case; messages repeat it as passed) with the lent
 * arguments and stores the completion in *out: normal with the result (one reference for the caller),
 * or error with an ERROR value carrying the call location and the engine's call stack. Names outside
 * the built-in catalog fail as unknown ("YLR3010"). `hooks` may be NULL (no engine services: no frames,
 * the current context). Nothing happens when out is NULL. */
void call_builtin(YLVmCompletion* out, const YLBuiltinEngineHooks* hooks, const char* name,
                  const YLValue* arguments, size_t argument_count, YLSourceLocation call_location);

#ifdef __cplusplus
}

namespace qarvi::vm {

/* call_builtin for the routine whose catalog id (1 to 161) was resolved from `name` beforehand, as the
 * prepared module does for every call.builtin: the call goes straight to the group or core routine that
 * serves the id. `name` is still the name as the program wrote it, for messages and the groups. An id
 * outside the catalog fails as an unknown `name`. */
void call_builtin_by_id(YLVmCompletion* out, const YLBuiltinEngineHooks* hooks, uint32_t id, const char* name,
                        const YLValue* arguments, size_t argument_count, YLSourceLocation call_location);

}  // namespace qarvi::vm

static_assert(sizeof(YLVmCompletion) == 24, "YLVmCompletion layout");
#endif

#endif
