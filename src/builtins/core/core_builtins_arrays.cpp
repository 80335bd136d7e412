/* Core built-ins of the array family: MIN, MAX, AADD, ASET, AINS and ADEL. Positions count from 1. */
#include "builtins/core/core_builtins.h"

namespace qarvi::builtins {
namespace {

/* A storing routine reports a refused insertion (a value of another runtime, exhausted storage) as an
 * error; the array is then unchanged. */
void fail_store(const YLCoreBuiltinCall* call) {
  core_builtin_fail(call, "YLR3010", "%s() could not store the value", call->name);
}

/* Checks the argument count and the ARRAY in the first position; reports the type error otherwise. */
YLValue* array_argument(const YLCoreBuiltinCall* call, size_t expected_count) {
  // The count is tested first, so arguments[0] is read only when it was passed. After success the
  // callers read the remaining positions up to expected_count without another check.
  if (call->argument_count == expected_count && call->arguments[0].kind == YL_VALUE_ARRAY) {
    return const_cast<YLValue*>(&call->arguments[0]);
  }
  // A wrong count ends here too, so the error shows the first argument even when that one is an
  // ARRAY.
  core_builtin_type_error(call, call->name, "an ARRAY and the required arguments", 0);
  return nullptr;
}

/* The one-based index of the second argument when it is a whole number of at least 1. */
bool index_argument(const YLCoreBuiltinCall* call, int64_t* index) {
  // Rejecting 0 and negative numbers here lets the callers cast the index to unsigned and subtract
  // 1 without wrapping. It reads arguments[1], so array_argument must have succeeded before.
  if (get_integer_argument(&call->arguments[1], index) && *index >= 1) return true;
  core_builtin_type_error(call, call->name, "a positive one-based INTEGER index", 1);
  return false;
}

/* MIN (wanted_order -1) and MAX (1): the first of the extreme elements wins. */
void extreme(const YLCoreBuiltinCall* call, int wanted_order) {
  if (call->argument_count != 1) {
    core_builtin_fail(call, "YLR3010", "%s() expects exactly 1 ARRAY argument, received %zu", call->name,
                      call->argument_count);
    return;
  }
  const YLValue& array = call->arguments[0];
  if (array.kind != YL_VALUE_ARRAY) {
    core_builtin_type_error(call, call->name, "one ARRAY argument", 0);
    return;
  }
  const size_t count = yl_array_count(&array);
  if (count == 0) {
    core_builtin_fail(call, "YLR3010", "%s() requires a non-empty ARRAY", call->name);
    return;
  }
  const YLValue* candidate = yl_array_at(&array, 0);
  if (candidate == nullptr) {
    core_builtin_fail(call, "YLR3010", "%s() could not read ARRAY element 1", call->name);
    return;
  }
  for (size_t i = 1; i < count; ++i) {
    const YLValue* element = yl_array_at(&array, i);
    if (element == nullptr) {
      core_builtin_fail(call, "YLR3010", "%s() could not read ARRAY element %zu", call->name, i + 1);
      return;
    }
    int order = 0;
    // A single-element array never gets here, so its element is returned whatever its kind.
    if (!compare_values(element, candidate, &order)) {
      core_builtin_fail(call, "YLR3010", "%s() ARRAY elements must all be mutually comparable", call->name);
      return;
    }
    // Only a strictly better element replaces the candidate. MAX over 3, 7, 7 gets order 1 at the
    // second element and 0 at the third, so the second is kept.
    if (order == wanted_order) candidate = element;
  }
  // The candidate points at an element of the array, while the completion needs a value of its
  // own, hence the copy.
  core_builtin_return(call, yl_value_copy(*candidate));
}

}  // namespace

void core_builtin_min(const YLCoreBuiltinCall* call) {
  extreme(call, -1);
}

void core_builtin_max(const YLCoreBuiltinCall* call) {
  extreme(call, 1);
}

void core_builtin_aadd(const YLCoreBuiltinCall* call) {
  YLValue* array = array_argument(call, 2);
  if (array == nullptr) return;
  const YLValue& value = call->arguments[1];
  // The argument is only lent, so the array receives one copy and the completion below another.
  if (!yl_array_append(array, yl_value_copy(value))) {
    fail_store(call);
    return;
  }
  core_builtin_return(call, yl_value_copy(value));
}

void core_builtin_aset(const YLCoreBuiltinCall* call) {
  YLValue* array = array_argument(call, 3);
  int64_t index = 0;
  // The order matters: after a failed array check the error is already in call->out and
  // arguments[1] may not exist, so index_argument must not run.
  if (array == nullptr || !index_argument(call, &index)) return;
  const size_t count = yl_array_count(array);
  // With 3 elements the indexes 1 to 3 pass and 4 fails; an empty array refuses every index.
  if (static_cast<uint64_t>(index) > count) {
    core_builtin_bad_index(call, index, count, 0);
    return;
  }
  const YLValue& value = call->arguments[2];
  if (!yl_array_set(array, static_cast<size_t>(index - 1), yl_value_copy(value))) {
    fail_store(call);
    return;
  }
  core_builtin_return(call, yl_value_copy(value));
}

void core_builtin_ains(const YLCoreBuiltinCall* call) {
  YLValue* array = array_argument(call, 3);
  int64_t index = 0;
  if (array == nullptr || !index_argument(call, &index)) return;
  const size_t count = yl_array_count(array);
  // One position more than in ASET is allowed, so a value can go behind the last element. With 3
  // elements, index 4 inserts at zero-based position 3 and index 5 fails; an empty array accepts
  // index 1.
  if (static_cast<uint64_t>(index) > count + 1) {
    core_builtin_bad_index(call, index, count, 1);
    return;
  }
  const YLValue& value = call->arguments[2];
  if (!yl_array_insert(array, static_cast<size_t>(index - 1), yl_value_copy(value))) {
    fail_store(call);
    return;
  }
  core_builtin_return(call, yl_value_copy(value));
}

void core_builtin_adel(const YLCoreBuiltinCall* call) {
  YLValue* array = array_argument(call, 2);
  int64_t index = 0;
  if (array == nullptr || !index_argument(call, &index)) return;
  const size_t count = yl_array_count(array);
  if (static_cast<uint64_t>(index) > count) {
    core_builtin_bad_index(call, index, count, 0);
    return;
  }
  YLValue removed = yl_value_null();
  if (!yl_array_remove(array, static_cast<size_t>(index - 1), &removed)) {
    core_builtin_fail(call, "YLR3010", "%s() could not remove the element", call->name);
    return;
  }
  // The removed element is handed over as it is, without a copy, because the completion takes the
  // value over.
  core_builtin_return(call, removed);
}

}  // namespace qarvi::builtins
