/* The 41 core built-in routines that the dispatcher implements itself once no library group has
 * claimed a name: text and number conversion, dates, JSON, arrays, maps, reflection on OBJECT values,
 * code-block evaluation, form actions sent to the host and the cycle collector. Each routine checks its
 * own arguments and completes with a new value or an ERROR value carrying the engine's call stack.
 *
 * Ownership: arguments are lent; ARRAY, MAP and OBJECT arguments are shared references, so the storing
 * routines change the caller's container (and leave it unchanged when they fail). The completion's
 * value belongs to the caller. The routines keep no state. */
#ifndef QARVI_BUILTINS_CORE_CORE_BUILTINS_H
#define QARVI_BUILTINS_CORE_CORE_BUILTINS_H

#include <stdbool.h>
#include <stddef.h>

#include "builtins/core/builtin_dispatch.h"
#include "builtins/core/runtime_helpers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One call of a core routine. */
typedef struct YLCoreBuiltinCall {
  const YLBuiltinEngineHooks* hooks; /* or NULL */
  const char* name;                  /* as the program wrote it */
  const YLValue* arguments;
  size_t argument_count;
  YLSourceLocation location;
  YLVmCompletion* out;
} YLCoreBuiltinCall;

typedef void (*YLCoreBuiltinRoutine)(const YLCoreBuiltinCall* call);

/* The core routine of that name (ASCII case ignored), NULL when `name` is none of the 41. */
YLCoreBuiltinRoutine yl_core_builtin_find(const char* name);

#ifdef __cplusplus
}

namespace qarvi::builtins {

/* ---- Completion helpers shared by the routine families ------------------------------------------- */

/* Normal completion with `value` (taken over). */
void core_builtin_return(const YLCoreBuiltinCall* call, YLValue value);
/* Error completion with code and formatted message, located at the call, with the call stack. */
void core_builtin_fail(const YLCoreBuiltinCall* call, const char* code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* The standard type error under `builtin_name` for argument `index` (no value when it was not passed). */
void core_builtin_type_error(const YLCoreBuiltinCall* call, const char* builtin_name, const char* expected,
                             size_t index);
/* The standard index error under the routine's name as written. */
void core_builtin_bad_index(const YLCoreBuiltinCall* call, int64_t index, uint64_t count, uint8_t extra);
/* The engine's call stack (NULL without hooks). */
const YLCallStackLink* core_builtin_stack(const YLCoreBuiltinCall* call);

/* ---- Families ------------------------------------------------------------------------------------
 * One routine core_builtin_<routine> per YL_BUILTIN_CORE row of the built-in table, defined in the
 * core_builtins_*.cpp source of its family; the dispatcher's routes are built from the table, so a row
 * whose routine is missing does not link. */

/* Text: STR, LEN, TRIM, LTRIM, RTRIM, UPPER, LOWER, TYPEOF. */
void core_builtin_str(const YLCoreBuiltinCall* call);
void core_builtin_len(const YLCoreBuiltinCall* call);
void core_builtin_trim(const YLCoreBuiltinCall* call);
void core_builtin_ltrim(const YLCoreBuiltinCall* call);
void core_builtin_rtrim(const YLCoreBuiltinCall* call);
void core_builtin_upper(const YLCoreBuiltinCall* call);
void core_builtin_lower(const YLCoreBuiltinCall* call);
void core_builtin_typeof(const YLCoreBuiltinCall* call);
/* Numbers: ABS, INT, VAL, DECIMAL. */
void core_builtin_abs(const YLCoreBuiltinCall* call);
void core_builtin_int(const YLCoreBuiltinCall* call);
void core_builtin_val(const YLCoreBuiltinCall* call);
void core_builtin_decimal(const YLCoreBuiltinCall* call);
/* Dates: DATE, DATETIME. */
void core_builtin_date(const YLCoreBuiltinCall* call);
void core_builtin_datetime(const YLCoreBuiltinCall* call);
/* JSON: JSONENCODE, JSONDECODE. */
void core_builtin_jsonencode(const YLCoreBuiltinCall* call);
void core_builtin_jsondecode(const YLCoreBuiltinCall* call);
/* Arrays: MIN, MAX, AADD, ASET, AINS, ADEL. */
void core_builtin_min(const YLCoreBuiltinCall* call);
void core_builtin_max(const YLCoreBuiltinCall* call);
void core_builtin_aadd(const YLCoreBuiltinCall* call);
void core_builtin_aset(const YLCoreBuiltinCall* call);
void core_builtin_ains(const YLCoreBuiltinCall* call);
void core_builtin_adel(const YLCoreBuiltinCall* call);
/* Maps: MAPSET, HASKEY, MAPREMOVE, KEYS, VALUES. */
void core_builtin_mapset(const YLCoreBuiltinCall* call);
void core_builtin_haskey(const YLCoreBuiltinCall* call);
void core_builtin_mapremove(const YLCoreBuiltinCall* call);
void core_builtin_keys(const YLCoreBuiltinCall* call);
void core_builtin_values(const YLCoreBuiltinCall* call);
/* Reflection: CLASSNAME, PROPERTIES, METHODS, HASPROPERTY, HASMETHOD, GETPROPERTY, SETPROPERTY. */
void core_builtin_classname(const YLCoreBuiltinCall* call);
void core_builtin_properties(const YLCoreBuiltinCall* call);
void core_builtin_methods(const YLCoreBuiltinCall* call);
void core_builtin_hasproperty(const YLCoreBuiltinCall* call);
void core_builtin_hasmethod(const YLCoreBuiltinCall* call);
void core_builtin_getproperty(const YLCoreBuiltinCall* call);
void core_builtin_setproperty(const YLCoreBuiltinCall* call);
/* Code blocks: EVAL. */
void core_builtin_eval(const YLCoreBuiltinCall* call);
/* Process and form actions: SLEEP, SHOWFORM, HIDEFORM, CLOSEFORM. */
void core_builtin_sleep(const YLCoreBuiltinCall* call);
void core_builtin_showform(const YLCoreBuiltinCall* call);
void core_builtin_hideform(const YLCoreBuiltinCall* call);
void core_builtin_closeform(const YLCoreBuiltinCall* call);
/* Collector: GCCOLLECT, GCSTATS. */
void core_builtin_gccollect(const YLCoreBuiltinCall* call);
void core_builtin_gcstats(const YLCoreBuiltinCall* call);

}  // namespace qarvi::builtins
#endif

#endif
