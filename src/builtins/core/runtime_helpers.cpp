/* The built-in routines' own helpers: their two standard argument errors, whole-number arguments and
 * statistics counters. */
#include "builtins/core/runtime_helpers.h"

#include <cmath>

namespace {

// Builds the two standard argument errors in a caller's completion slot and carries whole numbers
// across the 64-bit boundary both ways: inward for arguments, outward for counters. Both
// directions turn on 2^63, which a double holds exactly while INT64_MAX would round up to it, so
// the limit is an exclusive one.
constexpr double kTwoPow63 = 9223372036854775808.0;

const char* name_or(const char* name, const char* fallback) {
  return name != nullptr ? name : fallback;
}

}  // namespace

extern "C" {

void builtin_bad_index(YLVmCompletion* out, const YLCallStackLink* stack, const char* builtin_name,
                       int64_t index, uint64_t count, uint8_t extra, YLSourceLocation location) {
  // The reported upper bound is count + extra: count 5 with extra 1 reads 1..6.
  if (out == nullptr) return;
  *out = yl_vm_completion_error(make_runtime_error(
      stack, "YLR3013", location, "%s() index %ld is outside the valid range 1..%zu",
      name_or(builtin_name, ""), static_cast<long>(index), static_cast<size_t>(count + extra)));
}

void builtin_type_error(YLVmCompletion* out, const YLCallStackLink* stack, const char* builtin_name,
                        const char* expected, const YLValue* received, YLSourceLocation location) {
  if (out == nullptr) return;
  const char* received_name = received != nullptr ? yl_value_kind_name(received->kind) : "no value";
  *out = yl_vm_completion_error(make_runtime_error(stack, "YLR3010", location, "%s() expects %s, received %s",
                                                   name_or(builtin_name, ""), name_or(expected, ""),
                                                   received_name));
}

bool get_integer_argument(const YLValue* value, int64_t* out) {
  if (value == nullptr || out == nullptr) return false;
  if (value->kind == YL_VALUE_INTEGER) {
    *out = value->as.integer;
    return true;
  }
  if (value->kind != YL_VALUE_NUMBER) return false;
  const double x = value->as.number;
  // The range test must come before the cast, because converting an out-of-range double to int64_t
  // is undefined. 3.0 gives 3, 3.5 fails at trunc, NaN and infinity at isfinite; -2^63 passes and
  // 2^63 does not.
  if (!std::isfinite(x) || std::trunc(x) != x || x < -kTwoPow63 || x >= kTwoPow63) return false;
  *out = static_cast<int64_t>(x);
  return true;
}

bool runtime_stats_set(YLValue* map, const char* key, uint64_t counter) {
  // 2^63 - 1 is still stored exactly; from 2^63 on a double takes over and low digits may be
  // rounded.
  const YLValue number = counter < (uint64_t{1} << 63) ? yl_value_integer(static_cast<int64_t>(counter))
                                                       : yl_value_number(static_cast<double>(counter));
  return yl_map_set(map, yl_value_string(key), number);
}

}  // extern "C"
