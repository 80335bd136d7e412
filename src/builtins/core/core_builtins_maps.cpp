/* Core built-ins of the map family: MAPSET, HASKEY, MAPREMOVE, KEYS and VALUES. */
#include "builtins/core/core_builtins.h"

namespace qarvi::builtins {
namespace {

/* Checks the argument count and the MAP in the first position; reports the type error otherwise. */
YLValue* map_argument(const YLCoreBuiltinCall* call, size_t expected_count) {
  if (call->argument_count == expected_count && call->arguments[0].kind == YL_VALUE_MAP) {
    return const_cast<YLValue*>(&call->arguments[0]);
  }
  core_builtin_type_error(call, call->name, "a MAP and the required arguments", 0);
  return nullptr;
}

/* A new ARRAY of copies of the keys (or values) in insertion order. */
void entries_as_array(const YLCoreBuiltinCall* call, bool keys) {
  const YLValue* map = map_argument(call, 1);
  if (map == nullptr) return;
  YLValue array = yl_value_array();
  const size_t count = yl_map_count(map);
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(map, i);
    if (entry == nullptr || !yl_array_append(&array, yl_value_copy(keys ? entry->key : entry->value))) {
      yl_value_release(&array);
      core_builtin_fail(call, "YLR3010", "%s() could not build its result", call->name);
      return;
    }
  }
  core_builtin_return(call, array);
}

}  // namespace

void core_builtin_mapset(const YLCoreBuiltinCall* call) {
  YLValue* map = map_argument(call, 3);
  if (map == nullptr) return;
  const YLValue& value = call->arguments[2];
  /* A refused insertion (a key or value of another runtime, exhausted storage) is an error, and the
   * map is then unchanged. */
  if (!yl_map_set(map, yl_value_copy(call->arguments[1]), yl_value_copy(value))) {
    core_builtin_fail(call, "YLR3010", "%s() could not store the value", call->name);
    return;
  }
  core_builtin_return(call, yl_value_copy(value));
}

void core_builtin_haskey(const YLCoreBuiltinCall* call) {
  const YLValue* map = map_argument(call, 2);
  if (map == nullptr) return;
  core_builtin_return(call, yl_value_logical(yl_map_has(map, &call->arguments[1])));
}

void core_builtin_mapremove(const YLCoreBuiltinCall* call) {
  YLValue* map = map_argument(call, 2);
  if (map == nullptr) return;
  YLValue removed = yl_value_null();
  if (!yl_map_remove(map, &call->arguments[1], &removed)) removed = yl_value_null();
  core_builtin_return(call, removed);
}

void core_builtin_keys(const YLCoreBuiltinCall* call) {
  entries_as_array(call, true);
}

void core_builtin_values(const YLCoreBuiltinCall* call) {
  entries_as_array(call, false);
}

}  // namespace qarvi::builtins
