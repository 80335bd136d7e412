/* Core built-in routines: the name table and the completion helpers shared by every routine family. */
#include "builtins/core/core_builtins.h"

#include <cstdarg>

#include "runtime/platform.h"

namespace {

struct CoreRoutine {
  const char* name;
  YLCoreBuiltinRoutine routine;
};

constexpr CoreRoutine kCoreRoutines[] = {
    {"SLEEP", core_builtin_sleep},
    {"SHOWFORM", core_builtin_showform},
    {"HIDEFORM", core_builtin_hideform},
    {"CLOSEFORM", core_builtin_closeform},
    {"GCCOLLECT", core_builtin_gccollect},
    {"GCSTATS", core_builtin_gcstats},
    {"STR", core_builtin_str},
    {"LEN", core_builtin_len},
    {"TRIM", core_builtin_trim},
    {"LTRIM", core_builtin_ltrim},
    {"RTRIM", core_builtin_rtrim},
    {"UPPER", core_builtin_upper},
    {"LOWER", core_builtin_lower},
    {"ABS", core_builtin_abs},
    {"INT", core_builtin_int},
    {"VAL", core_builtin_val},
    {"DECIMAL", core_builtin_decimal},
    {"TYPEOF", core_builtin_typeof},
    {"DATE", core_builtin_date},
    {"DATETIME", core_builtin_datetime},
    {"JSONENCODE", core_builtin_jsonencode},
    {"JSONDECODE", core_builtin_jsondecode},
    {"MIN", core_builtin_min},
    {"MAX", core_builtin_max},
    {"EVAL", core_builtin_eval},
    {"AADD", core_builtin_aadd},
    {"ASET", core_builtin_aset},
    {"AINS", core_builtin_ains},
    {"ADEL", core_builtin_adel},
    {"MAPSET", core_builtin_mapset},
    {"HASKEY", core_builtin_haskey},
    {"MAPREMOVE", core_builtin_mapremove},
    {"KEYS", core_builtin_keys},
    {"VALUES", core_builtin_values},
    {"CLASSNAME", core_builtin_classname},
    {"PROPERTIES", core_builtin_properties},
    {"METHODS", core_builtin_methods},
    {"HASPROPERTY", core_builtin_hasproperty},
    {"HASMETHOD", core_builtin_hasmethod},
    {"GETPROPERTY", core_builtin_getproperty},
    {"SETPROPERTY", core_builtin_setproperty},
};

static_assert(sizeof kCoreRoutines / sizeof kCoreRoutines[0] == 41, "the core routines are 41");

}  // namespace

extern "C" {

YLCoreBuiltinRoutine yl_core_builtin_find(const char* name) {
  if (name == nullptr) return nullptr;
  for (const CoreRoutine& entry : kCoreRoutines) {
    if (yl_ascii_iequal(entry.name, name)) return entry.routine;
  }
  return nullptr;
}

const YLCallStackLink* core_builtin_stack(const YLCoreBuiltinCall* call) {
  const YLBuiltinEngineHooks* hooks = call->hooks;
  if (hooks == nullptr || hooks->call_stack == nullptr) return nullptr;
  return hooks->call_stack(hooks->engine);
}

void core_builtin_return(const YLCoreBuiltinCall* call, YLValue value) {
  *call->out = yl_vm_completion_normal(value);
}

void core_builtin_fail(const YLCoreBuiltinCall* call, const char* code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error = make_runtime_errorv(core_builtin_stack(call), code, call->location, format, arguments);
  va_end(arguments);
  *call->out = yl_vm_completion_error(error);
}

void core_builtin_type_error(const YLCoreBuiltinCall* call, const char* builtin_name, const char* expected,
                             size_t index) {
  const YLValue* received =
      call->arguments != nullptr && index < call->argument_count ? &call->arguments[index] : nullptr;
  builtin_type_error(call->out, core_builtin_stack(call), builtin_name, expected, received, call->location);
}

void core_builtin_bad_index(const YLCoreBuiltinCall* call, int64_t index, uint64_t count, uint8_t extra) {
  builtin_bad_index(call->out, core_builtin_stack(call), call->name, index, count, extra, call->location);
}

}  // extern "C"
