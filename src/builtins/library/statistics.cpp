/* The array statistics built-ins. Every call checks the ARRAY once (element kinds, finiteness, the
 * arithmetic mode), then computes in one pass over the numeric elements; MEDIAN and PERCENTILE select
 * the order statistics they need from a workspace of sort keys instead of sorting all of it. */
#include "builtins/library/statistics.h"

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "builtins/library/numeric_builtins.h"
#include "runtime/builtin_catalog.h"
#include "runtime/decimal.h"
#include "runtime/platform.h"

namespace {

using qarvi_numeric::kind_label;

// Computes sums, means, medians, spreads, percentiles, counts and ranges over one ARRAY.
// qarvi_statistics_run resets the result slot and the record, finds the routine for the id, checks
// the argument count and scans the array into an Elements, whose mode picks integer, binary or
// DECIMAL arithmetic. The routines rely on what the scan established: NUMBER elements are finite,
// NUMBER and DECIMAL never meet, and the only other kinds are INTEGER and NULL. They write the
// slot through succeed alone, so it stays NULL when a routine fails or has nothing to compute.
constexpr size_t kMaxElements = (size_t{1} << 61) - 1;
// Variances this little below zero are rounding noise and count as 0.
constexpr long double kNegativeVarianceNoise = 0x1p-59L;
// NUMBER mode may sort doubles when every INTEGER converts to one exactly.
constexpr int64_t kExactDoubleIntegerLimit = int64_t{1} << 53;

// INTEGER elements fit into every mode but kEmpty: one NUMBER among them makes the array kNumber,
// one DECIMAL makes it kDecimal. kEmpty means no numeric element, so an array of NULLs counts as
// empty too.
enum class Mode { kEmpty, kInteger, kNumber, kDecimal };

// One call: the name as the program wrote it, the lent arguments, the result slot and the record.
struct Call {
  const char* name;
  const YLValue* arguments;
  size_t count;
  YLValue* result;
  // May be null; statistics_error_set then hands null fields to store_error, and the status is
  // still returned.
  QarviStatisticsError* error;

  const YLValue& operator[](size_t index) const { return arguments[index]; }
};

// The checked ARRAY: its numeric elements (every element but the NULLs) and the mode they choose.
struct Elements {
  // Borrowed from the call's arguments. The DECIMAL sort keys point at its elements, so the array
  // must outlive them.
  const YLValue* array;
  size_t size;    /* elements, NULLs included */
  size_t numeric; /* numeric elements */
  Mode mode;
  bool wide_integers; /* an INTEGER beyond +-2^53 (not exact as a double) */

  // Calls visit(element, 1-based position among the numeric elements) in array order until it
  // answers a status other than OK, which is returned.
  template <typename Visit>
  [[gnu::always_inline]] QarviStatisticsStatus each(Visit visit) const {
    // For [NULL, 5, 7] the visitor gets 5 with position 1 and 7 with position 2. The running mean
    // in statistics_spread divides by this position, so NULLs must not advance it.
    size_t position = 0;
    for (size_t i = 0; i < size; ++i) {
      const YLValue& element = *yl_array_at(array, i);
      if (element.kind == YL_VALUE_NULL) continue;
      const QarviStatisticsStatus status = visit(element, ++position);
      if (status != QARVI_STATISTICS_OK) return status;
    }
    return QARVI_STATISTICS_OK;
  }
};

// Answers the status that store_error returns, and callers pass that on instead of the one they
// asked for. The attribute lets the compiler check each format against its arguments.
__attribute__((format(printf, 4, 5))) QarviStatisticsStatus statistics_error_set(QarviStatisticsError* error,
                                                                                 QarviStatisticsStatus status,
                                                                                 const char* code,
                                                                                 const char* format, ...) {
  const qarvi_numeric::ErrorFields fields{error != nullptr ? &error->status : nullptr,
                                          error != nullptr ? error->code : nullptr,
                                          error != nullptr ? &error->message : nullptr};
  va_list arguments;
  va_start(arguments, format);
  const uint32_t stored = qarvi_numeric::store_error(fields, status, code, format, arguments);
  va_end(arguments);
  return static_cast<QarviStatisticsStatus>(stored);
}

// The value is assigned without yl_value_copy, so its reference moves to the caller's slot. A
// caller must not release it afterwards, and must copy a value that the array still owns.
QarviStatisticsStatus succeed(const Call& call, YLValue value) {
  *call.result = value;
  return QARVI_STATISTICS_OK;
}

// The empty cases answer NULL, which the slot already holds.
QarviStatisticsStatus succeed_null() {
  return QARVI_STATISTICS_OK;
}

// ---- Conversions, results and the ordering ------------------------------------------------------

// An INTEGER or NUMBER, exactly (the scan has made sure that every NUMBER element is finite).
inline long double binary_of(const YLValue& value) {
  // Every kind but NUMBER is read as an integer here, so a DECIMAL must be kept away from this
  // function.
  return value.kind == YL_VALUE_NUMBER ? static_cast<long double>(value.as.number)
                                       : static_cast<long double>(value.as.integer);
}

// INTEGER and NUMBER exactly (a non-finite percent fails its range test afterwards), a DECIMAL through
// its text.
bool statistics_to_long_double(const YLValue& value, long double* out) {
  if (value.kind != YL_VALUE_DECIMAL) {
    *out = binary_of(value);
    return true;
  }
  return qarvi_numeric::decimal_to_binary(&value, out);
}

// Rounds a long double to the NUMBER result and refuses what does not fit. The long double may lie
// far beyond DBL_MAX, so intermediate steps can exceed the NUMBER range as long as the final value
// does not.
QarviStatisticsStatus statistics_number_result(const Call& call, long double value) {
  const auto rounded = static_cast<double>(value);
  // The comparison is written as a negated <= so that a NaN, which fails every comparison, is
  // refused as well.
  if (!(std::fabs(value) <= static_cast<long double>(DBL_MAX)) || !std::isfinite(rounded))
    return statistics_error_set(call.error, QARVI_STATISTICS_RANGE_ERROR, "YLR3006",
                                "%s() result is outside finite NUMBER range", call.name);
  // A negative zero also equals 0.0, so it leaves as plain 0.0.
  return succeed(call, yl_value_number(rounded == 0.0 ? 0.0 : rounded));
}

// The order of two numeric elements of one mode, exact in every case: INTEGER and NUMBER meet as long
// doubles (which hold both exactly) and DECIMAL data is compared without the decimal layer's alignment
// limit. Treating values that the limited comparison cannot align as equal would not be a strict weak
// order (1 and 2 would both "equal" 10^-4096), and sorting by such an order is undefined.
int statistics_compare_values(const YLValue& left, const YLValue& right) {
  // Two comparisons give -1, 0 or 1 without a subtraction, which could overflow for operands far
  // apart.
  if (left.kind == YL_VALUE_INTEGER && right.kind == YL_VALUE_INTEGER)
    return (left.as.integer > right.as.integer) - (left.as.integer < right.as.integer);
  // An INTEGER beside a DECIMAL takes this path too, since a DECIMAL-mode array may hold both.
  if (left.kind == YL_VALUE_DECIMAL || right.kind == YL_VALUE_DECIMAL)
    return yl_decimal_compare_exact(&left, &right, nullptr);
  const long double a = binary_of(left);
  const long double b = binary_of(right);
  return (a > b) - (a < b);
}

// ---- The checks every built-in makes ------------------------------------------------------------

QarviStatisticsStatus statistics_require_arity(const Call& call, size_t minimum, size_t maximum) {
  // Both bounds are inclusive. They come from the catalog definition, and equal bounds select the
  // "exactly" wording.
  if (call.count >= minimum && call.count <= maximum) return QARVI_STATISTICS_OK;
  if (minimum == maximum)
    return statistics_error_set(call.error, QARVI_STATISTICS_INVALID_ARGUMENT, "YLR3010",
                                "%s() expects exactly %zu argument%s", call.name, minimum,
                                minimum == 1 ? "" : "s");
  return statistics_error_set(call.error, QARVI_STATISTICS_INVALID_ARGUMENT, "YLR3010",
                              "%s() expects %zu to %zu arguments", call.name, minimum, maximum);
}

// Validates the whole array and fills *out only on success. Errors inside the loop stop at the
// first offending element, while a NUMBER and DECIMAL mix is found after it, so a bad element is
// reported ahead of a mix.
QarviStatisticsStatus statistics_scan(const Call& call, Elements* out) {
  const YLValue& array = call[0];
  if (array.kind != YL_VALUE_ARRAY)
    return statistics_error_set(call.error, QARVI_STATISTICS_TYPE_ERROR, "YLR3010",
                                "%s() expects an ARRAY, received %s", call.name, kind_label(&array));
  const size_t size = yl_array_count(&array);
  // Below this bound the element count fits int64_t, which the casts for COUNTNUM and the DECIMAL
  // mean depend on.
  if (size > kMaxElements)
    return statistics_error_set(call.error, QARVI_STATISTICS_RANGE_ERROR, "YLR3006",
                                "%s() input is too large", call.name);
  size_t numbers = 0;
  size_t decimals = 0;
  size_t nulls = 0;
  bool wide_integers = false;
  for (size_t i = 0; i < size; ++i) {
    const YLValue& element = *yl_array_at(&array, i);
    switch (element.kind) {
      case YL_VALUE_NULL:
        ++nulls;
        break;
      case YL_VALUE_INTEGER:
        // 2^53 itself is still exact as a double, but 2^53 + 1 would round to its neighbour, so
        // only values beyond the limit count as wide. The flag matters in NUMBER mode, where it
        // selects long double sort keys.
        wide_integers = wide_integers || element.as.integer > kExactDoubleIntegerLimit ||
                        element.as.integer < -kExactDoubleIntegerLimit;
        break;
      case YL_VALUE_NUMBER:
        // Keeping NaN out also protects the sorting code: key_less would not be a valid ordering
        // if a NaN reached it. The position reported counts NULLs.
        if (!std::isfinite(element.as.number))
          return statistics_error_set(call.error, QARVI_STATISTICS_DOMAIN_ERROR, "YLR3026",
                                      "%s() requires finite NUMBER values; element %zu is non-finite",
                                      call.name, i + 1);
        ++numbers;
        break;
      case YL_VALUE_DECIMAL:
        ++decimals;
        break;
      default:
        return statistics_error_set(call.error, QARVI_STATISTICS_TYPE_ERROR, "YLR3010",
                                    "%s() expects numeric or NULL array elements; element %zu is %s",
                                    call.name, i + 1, kind_label(&element));
    }
  }
  // INTEGER may accompany either kind; only NUMBER together with DECIMAL is refused.
  if (numbers > 0 && decimals > 0)
    return statistics_error_set(call.error, QARVI_STATISTICS_TYPE_ERROR, "YLR3010",
                                "%s() does not implicitly mix exact DECIMAL and binary NUMBER values",
                                call.name);
  // Later assignments override earlier ones, and the mix check above leaves at most one of the
  // last two in force. [NULL, 3, 2.5] has size 3, one NULL and one NUMBER, giving kNumber with 2
  // numeric elements; an array without elements has 0 == 0 and gives kEmpty.
  Mode mode = Mode::kInteger;
  if (size == nulls) mode = Mode::kEmpty;
  if (numbers > 0) mode = Mode::kNumber;
  if (decimals > 0) mode = Mode::kDecimal;
  *out = Elements{&array, size, size - nulls, mode, wide_integers};
  return QARVI_STATISTICS_OK;
}

// Reached for DECIMAL elements only, because INTEGER and NUMBER convert through binary_of, which
// cannot fail.
QarviStatisticsStatus conversion_failure(const Call& call, size_t position) {
  return statistics_error_set(call.error, QARVI_STATISTICS_RANGE_ERROR, "YLR3006",
                              "%s() could not convert element %zu to a finite NUMBER", call.name, position);
}

// ---- Sums ----------------------------------------------------------------------------------------

// Neumaier's compensated summation: the correction collects what each addition rounded away.
struct CompensatedSum {
  long double sum = 0;
  long double correction = 0;

  // The rounding error is recovered from the operand of smaller magnitude, since that is the one
  // whose low bits were lost. The correction needs the old sum, so `sum` is replaced last.
  void add(long double x) {
    const long double total = sum + x;
    // With a 64-bit significand, adding 1 to 2^64 leaves the sum at 2^64 and puts 1 into the
    // correction. Adding -2^64 next brings the sum to 0, and total() still answers 1.
    correction += std::fabs(sum) >= std::fabs(x) ? (sum - total) + x : (x - total) + sum;
    sum = total;
  }
  long double total() const { return sum + correction; }
};

// Calls visit(x, position) with each numeric element as a long double. INTEGER and NUMBER data get a
// loop of their own that calls nothing, so that the x87 registers need not be spilled per element.
template <typename Visit>
[[gnu::always_inline]] inline QarviStatisticsStatus each_extended(const Call& call, const Elements& elements,
                                                                  Visit visit) {
  // The mode is tested once, outside the loop. In DECIMAL mode each element goes through
  // statistics_to_long_double, INTEGERs included, and a failed conversion ends the walk.
  if (elements.mode != Mode::kDecimal)
    return elements.each(
        [&](const YLValue& element, size_t position) { return visit(binary_of(element), position); });
  return elements.each([&](const YLValue& element, size_t position) {
    long double x = 0;
    if (!statistics_to_long_double(element, &x)) return conversion_failure(call, position);
    return visit(x, position);
  });
}

// Writes *total even when an element failed to convert, holding a partial sum then, so callers
// test the status before they use it.
QarviStatisticsStatus compensated_total(const Call& call, const Elements& elements, long double* total) {
  CompensatedSum sum;
  const QarviStatisticsStatus status = each_extended(call, elements, [&](long double x, size_t) {
    sum.add(x);
    return QARVI_STATISTICS_OK;
  });
  *total = sum.total();
  return status;
}

// The running sum must fit at every step, in array order: the largest INTEGER followed by 1 and -1
// fails at the 1, although the full sum would fit.
QarviStatisticsStatus integer_sum(const Call& call, const Elements& elements) {
  int64_t sum = 0;
  const QarviStatisticsStatus status = elements.each([&](const YLValue& element, size_t) {
    if (!__builtin_add_overflow(sum, element.as.integer, &sum)) return QARVI_STATISTICS_OK;
    return statistics_error_set(call.error, QARVI_STATISTICS_RANGE_ERROR, "YLR3006",
                                "%s() INTEGER sum is outside signed 64-bit range", call.name);
  });
  return status == QARVI_STATISTICS_OK ? succeed(call, yl_value_integer(sum)) : status;
}

// The exact sum of a DECIMAL-mode array into *sum (a new DECIMAL).
QarviStatisticsStatus decimal_sum(const Call& call, const Elements& elements, YLValue* sum) {
  // On success the caller owns *sum; on failure it has been released here and the caller just
  // returns the status. *sum is overwritten without a release, so it must hold no reference on
  // entry.
  bool made = false;
  *sum = yl_value_decimal("0", &made);
  if (!made)
    return statistics_error_set(call.error, QARVI_STATISTICS_OUT_OF_MEMORY, "YLR3016",
                                "%s() could not allocate a DECIMAL accumulator", call.name);
  const QarviStatisticsStatus status = elements.each([&](const YLValue& element, size_t) {
    // The sum is an operand of the addition, so the result goes into a separate value before the
    // old accumulator is released. After a failed addition *sum takes over `next`, and the release
    // behind the loop disposes of it.
    YLValue next = yl_value_null();
    char* message = nullptr;
    const bool added = yl_decimal_binary(sum, &element, '+', &next, &message);
    yl_value_release(sum);
    *sum = next;
    if (added) return QARVI_STATISTICS_OK;
    const QarviStatisticsStatus failed = statistics_error_set(
        call.error, QARVI_STATISTICS_RANGE_ERROR, "YLR3006", "%s() DECIMAL sum failed: %s", call.name,
        message != nullptr ? message : "result exceeds the decimal safety limit");
    // Freed only after the error was set, because the formatted text reads it.
    std::free(message);
    return failed;
  });
  if (status != QARVI_STATISTICS_OK) yl_value_release(sum);
  return status;
}

// Sums in the arithmetic of the mode: INTEGER exactly in 64 bits, NUMBER with compensation in long
// double, DECIMAL exactly in the decimal layer. An empty array gives INTEGER 0, where the mean,
// median, spread, percentile and range give NULL.
QarviStatisticsStatus statistics_sum_value(const Call& call, const Elements& elements) {
  switch (elements.mode) {
    case Mode::kEmpty:
      return succeed(call, yl_value_integer(0));
    case Mode::kInteger:
      return integer_sum(call, elements);
    case Mode::kNumber: {
      long double total = 0;
      const QarviStatisticsStatus status = compensated_total(call, elements, &total);
      return status == QARVI_STATISTICS_OK ? statistics_number_result(call, total) : status;
    }
    case Mode::kDecimal: {
      YLValue sum = yl_value_null();
      const QarviStatisticsStatus status = decimal_sum(call, elements, &sum);
      return status == QARVI_STATISTICS_OK ? succeed(call, sum) : status;
    }
  }
  return QARVI_STATISTICS_INVALID_ARGUMENT;
}

// ---- MEAN and AVERAGE ----------------------------------------------------------------------------

// left `op` right with the decimal layer into *out; `what` names the step in the failure message.
QarviStatisticsStatus decimal_step(const Call& call, const YLValue& left, const YLValue& right, char op,
                                   const char* what, const char* fallback, YLValue* out) {
  // The decimal layer's own explanation is preferred in the error text and freed here; `fallback`
  // stands in when it gave none. Callers pass an `out` that starts as NULL and own it on success.
  char* message = nullptr;
  if (yl_decimal_binary(&left, &right, op, out, &message)) return QARVI_STATISTICS_OK;
  const QarviStatisticsStatus status =
      statistics_error_set(call.error, QARVI_STATISTICS_RANGE_ERROR, "YLR3006", "%s() %s failed: %s",
                           call.name, what, message != nullptr ? message : fallback);
  std::free(message);
  return status;
}

// Divides by the numeric elements only, so [2, NULL, 4] gives 6 / 2 = 3. DECIMAL data stays
// DECIMAL, while INTEGER data is summed as long double and answers a NUMBER: [1, 2] gives 1.5.
QarviStatisticsStatus statistics_mean(const Call& call, const Elements& elements) {
  if (elements.mode == Mode::kEmpty) return succeed_null();
  if (elements.mode == Mode::kDecimal) {
    YLValue sum = yl_value_null();
    QarviStatisticsStatus status = decimal_sum(call, elements, &sum);
    // decimal_sum has already released its accumulator on failure, so there is nothing to free on
    // this path.
    if (status != QARVI_STATISTICS_OK) return status;
    const YLValue count = yl_value_integer(static_cast<int64_t>(elements.numeric));
    YLValue mean = yl_value_null();
    status = decimal_step(call, sum, count, '/', "DECIMAL division",
                          "result exceeds the decimal safety limit", &mean);
    // Released whether or not the division succeeded; the mean is a value of its own.
    yl_value_release(&sum);
    return status == QARVI_STATISTICS_OK ? succeed(call, mean) : status;
  }
  long double total = 0;
  const QarviStatisticsStatus status = compensated_total(call, elements, &total);
  if (status != QARVI_STATISTICS_OK) return status;
  return statistics_number_result(call, total / static_cast<long double>(elements.numeric));
}

// ---- VARIANCE and STDDEV -------------------------------------------------------------------------

QarviStatisticsStatus statistics_spread(const Call& call, const Elements& elements, bool root) {
  // Serves VARIANCE, and STDDEV when `root` is set. Without a second argument the divisor is the
  // count n; a true sample flag makes it n - 1. The flag is checked before emptiness, so a bad one
  // fails even for an empty array.
  bool sample = false;
  if (call.count == 2) {
    const YLValue& flag = call[1];
    const bool logical = flag.kind == YL_VALUE_LOGICAL;
    const bool bit = flag.kind == YL_VALUE_INTEGER && (flag.as.integer == 0 || flag.as.integer == 1);
    if (!logical && !bit)
      return statistics_error_set(call.error, QARVI_STATISTICS_TYPE_ERROR, "YLR3010",
                                  "%s() sample argument must be LOGICAL or INTEGER 0/1", call.name);
    sample = logical ? flag.as.logical != 0 : flag.as.integer == 1;
  }
  // Both cases would divide by zero below: n is 0, or n - 1 is 0 for a sample of one.
  if (elements.numeric == 0 || (sample && elements.numeric == 1)) return succeed_null();
  // Welford's method: the running mean and the running sum of squared deviations.
  long double mean = 0;
  long double squares = 0;
  const QarviStatisticsStatus status = each_extended(call, elements, [&](long double x, size_t position) {
    // For [2, 4] the first step gives mean 2 and squares 0. The second gives mean 3 and adds (4 -
    // 2) * (4 - 3) = 2, so the population variance is 1 and the sample variance 2. The product
    // needs the old and the new mean, so `mean` changes after it.
    const long double next_mean = mean + (x - mean) / static_cast<long double>(position);
    squares += (x - mean) * (x - next_mean);
    mean = next_mean;
    // Tested at each element, so the walk stops at the first overflow and no infinity or NaN
    // reaches the division.
    if (std::isfinite(mean) && std::isfinite(squares)) return QARVI_STATISTICS_OK;
    return statistics_error_set(call.error, QARVI_STATISTICS_RANGE_ERROR, "YLR3006",
                                "%s() intermediate result is outside finite NUMBER range", call.name);
  });
  if (status != QARVI_STATISTICS_OK) return status;
  long double variance = squares / static_cast<long double>(elements.numeric - (sample ? 1 : 0));
  // Clamping happens before the square root, which would give NaN for a negative argument.
  if (variance < 0) {
    if (-variance > kNegativeVarianceNoise)
      return statistics_error_set(call.error, QARVI_STATISTICS_RANGE_ERROR, "YLR3006",
                                  "%s() produced an invalid negative variance", call.name);
    variance = 0;
  }
  return statistics_number_result(call, root ? std::sqrt(variance) : variance);
}

// ---- Order statistics: MEDIAN and PERCENTILE -----------------------------------------------------

// Sort keys by mode: the INTEGERs themselves, NUMBER data as doubles (or long doubles when some
// INTEGER is not exact as a double), DECIMAL data as references to the elements.
using DecimalKey = const YLValue*;

// The caller must choose a Key that suits the mode: int64_t reads the integer field unchecked, and
// double is exact only while wide_integers is false. A DecimalKey takes no reference and merely
// points into the array.
template <typename Key>
Key key_of(const YLValue& element) {
  if constexpr (std::is_same_v<Key, DecimalKey>) {
    return &element;
  } else if constexpr (std::is_same_v<Key, int64_t>) {
    return element.as.integer;
  } else {
    return element.kind == YL_VALUE_INTEGER ? static_cast<Key>(element.as.integer)
                                            : static_cast<Key>(element.as.number);
  }
}

// A DecimalKey must be compared through the values it points at; a plain < would order elements by
// their address.
template <typename Key>
bool key_less(const Key& a, const Key& b) {
  if constexpr (std::is_same_v<Key, DecimalKey>) {
    return statistics_compare_values(*a, *b) < 0;
  } else {
    return a < b;
  }
}

// The workspace of keys, on the process heap so that exhaustion is an error and not the end.
template <typename Key>
struct Workspace {
  // Freed on every return path. The keys handed out are copies, and DECIMAL keys point into the
  // array instead of this buffer, so they stay valid after it is gone.
  Key* keys = nullptr;
  ~Workspace() { std::free(keys); }
};

// The lo-th and hi-th smallest numeric elements (0-based; hi is lo or lo + 1) in the order above.
// Selection gives the same two values as a full sort would.
template <typename Key>
QarviStatisticsStatus order_statistics(const Call& call, const Elements& elements, size_t lo, size_t hi,
                                       Key* low, Key* high) {
  // Needs at least one numeric element and hi below n. The callers see to the first by answering
  // the empty mode before they come here.
  const size_t n = elements.numeric;
  Workspace<Key> workspace;
  // The product is checked before malloc, as a wrapped size would yield a buffer too small for the
  // keys. If the check fails, `keys` stays null and reports exhaustion like a failed allocation.
  if (n <= SIZE_MAX / sizeof(Key)) workspace.keys = static_cast<Key*>(std::malloc(n * sizeof(Key)));
  if (workspace.keys == nullptr)
    return statistics_error_set(call.error, QARVI_STATISTICS_OUT_OF_MEMORY, "YLR3016",
                                "%s() could not allocate its numeric workspace", call.name);
  Key* keys = workspace.keys;
  size_t filled = 0;
  // The status is dropped because this visitor answers OK for every element.
  elements.each([&](const YLValue& element, size_t) {
    keys[filled++] = key_of<Key>(element);
    return QARVI_STATISTICS_OK;
  });
  // nth_element leaves no smaller key behind position lo, so the next rank is the minimum of the
  // rest. For 7, 1, 5, 3 with lo 1 and hi 2, keys[1] becomes 3 and the minimum of 5 and 7 is 5.
  // When hi equals lo the search is skipped, since lo may be the last position.
  std::nth_element(keys, keys + lo, keys + n, key_less<Key>);
  *low = keys[lo];
  *high = hi == lo ? keys[lo] : *std::min_element(keys + lo + 1, keys + n, key_less<Key>);
  return QARVI_STATISTICS_OK;
}

// MEDIAN of INTEGER and NUMBER data.
template <typename Key>
QarviStatisticsStatus binary_median(const Call& call, const Elements& elements) {
  const size_t n = elements.numeric;
  Key a{};
  Key b{};
  // The two ranks coincide for an odd count and are neighbours for an even one: n = 5 gives 2 and
  // 2, n = 4 gives 1 and 2.
  const QarviStatisticsStatus status = order_statistics(call, elements, (n - 1) / 2, n / 2, &a, &b);
  if (status != QARVI_STATISTICS_OK) return status;
  if (n % 2 == 1) {
    // An odd count returns the middle element itself, so INTEGER data keeps its kind; an even
    // count answers a NUMBER.
    if constexpr (std::is_same_v<Key, int64_t>) return succeed(call, yl_value_integer(a));
    return succeed(call, yl_value_number(static_cast<double>(a)));
  }
  // Working in long double keeps two large INTEGERs from overflowing int64_t: 3 and 4 give 1.5 + 2
  // = 3.5.
  return statistics_number_result(call, static_cast<long double>(a) / 2 + static_cast<long double>(b) / 2);
}

// Always answers a DECIMAL for an odd count, even if the middle element is an INTEGER. For an even
// count the midpoint is computed in the decimal layer: 1.5 and 2.5 are added to 4 and divided by
// 2.
QarviStatisticsStatus decimal_median(const Call& call, const Elements& elements) {
  const size_t n = elements.numeric;
  DecimalKey a = nullptr;
  DecimalKey b = nullptr;
  QarviStatisticsStatus status = order_statistics(call, elements, (n - 1) / 2, n / 2, &a, &b);
  if (status != QARVI_STATISTICS_OK) return status;
  if (n % 2 == 1) {
    // The array keeps its own reference to this element, so the result needs a copy.
    if (a->kind == YL_VALUE_DECIMAL) return succeed(call, yl_value_copy(*a));
    // The longest text is -9223372036854775808, 20 characters and the NUL, which fits.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRId64, a->as.integer);
    bool made = false;
    const YLValue equal = yl_value_decimal(digits, &made);
    if (!made)
      return statistics_error_set(call.error, QARVI_STATISTICS_OUT_OF_MEMORY, "YLR3016",
                                  "%s() could not allocate its DECIMAL result", call.name);
    return succeed(call, equal);
  }
  YLValue sum = yl_value_null();
  status = decimal_step(call, *a, *b, '+', "DECIMAL midpoint sum", "decimal safety limit exceeded", &sum);
  if (status != QARVI_STATISTICS_OK) return status;
  YLValue midpoint = yl_value_null();
  status = decimal_step(call, sum, yl_value_integer(2), '/', "DECIMAL midpoint division",
                        "decimal safety limit exceeded", &midpoint);
  // The intermediate sum is released on both outcomes; only the midpoint passes to the caller.
  yl_value_release(&sum);
  return status == QARVI_STATISTICS_OK ? succeed(call, midpoint) : status;
}

QarviStatisticsStatus statistics_median(const Call& call, const Elements& elements) {
  switch (elements.mode) {
    case Mode::kEmpty:
      return succeed_null();
    case Mode::kInteger:
      return binary_median<int64_t>(call, elements);
    case Mode::kNumber:
      // As doubles, 2^53 and 2^53 + 1 would become the same key, so wide INTEGERs among NUMBERs
      // are selected as long doubles.
      if (elements.wide_integers) return binary_median<long double>(call, elements);
      return binary_median<double>(call, elements);
    case Mode::kDecimal:
      return decimal_median(call, elements);
  }
  return QARVI_STATISTICS_INVALID_ARGUMENT;
}

// This overload is preferred to the template below for DECIMAL keys, whose pointers cannot be cast
// to a number. It is the only one of the two that can fail.
bool key_to_long_double(const DecimalKey& key, long double* out) {
  return statistics_to_long_double(*key, out);
}

template <typename Key>
bool key_to_long_double(const Key& key, long double* out) {
  *out = static_cast<long double>(key);
  return true;
}

// Linear interpolation between the closest ranks of the sorted values.
template <typename Key>
QarviStatisticsStatus interpolate(const Call& call, const Elements& elements, long double percent) {
  // For 10, 20, 30, 40 and percent 25 the rank is 0.25 * 3 = 0.75, so lo is 0, hi is 1 and the
  // result is 10 + 0.75 * 10 = 17.5. With at least one element and percent within 0 to 100, the
  // rank stays between 0 and the last index; with none, the subtraction would wrap.
  const long double rank = percent / 100 * static_cast<long double>(elements.numeric - 1);
  const long double lo = std::floor(rank);
  const long double hi = std::ceil(rank);
  Key low{};
  Key high{};
  const QarviStatisticsStatus status =
      order_statistics(call, elements, static_cast<size_t>(lo), static_cast<size_t>(hi), &low, &high);
  if (status != QARVI_STATISTICS_OK) return status;
  long double a = 0;
  long double b = 0;
  if (!key_to_long_double(low, &a) || !key_to_long_double(high, &b))
    return statistics_error_set(call.error, QARVI_STATISTICS_RANGE_ERROR, "YLR3006",
                                "%s() could not convert percentile values to NUMBER", call.name);
  // A whole rank makes both values the same element, so the second term vanishes. The result is a
  // NUMBER in every mode, DECIMAL included.
  return statistics_number_result(call, a + (rank - lo) * (b - a));
}

// The percentile is validated before the mode is looked at, so an invalid one fails even when the
// array is empty.
QarviStatisticsStatus statistics_percentile(const Call& call, const Elements& elements) {
  const YLValue& percent = call[1];
  if (!qarvi_numeric::is_numeric(&percent))
    return statistics_error_set(call.error, QARVI_STATISTICS_TYPE_ERROR, "YLR3010",
                                "%s() percentile must be numeric, received %s", call.name,
                                kind_label(&percent));
  long double p = 0;
  // The range test is negated as a whole so that NaN is refused too, and p is not examined when
  // its conversion failed.
  if (!statistics_to_long_double(percent, &p) || !(p >= 0 && p <= 100))
    return statistics_error_set(call.error, QARVI_STATISTICS_DOMAIN_ERROR, "YLR3026",
                                "%s() percentile must be a finite value from 0 through 100", call.name);
  switch (elements.mode) {
    case Mode::kEmpty:
      return succeed_null();
    case Mode::kInteger:
      return interpolate<int64_t>(call, elements, p);
    case Mode::kNumber:
      if (elements.wide_integers) return interpolate<long double>(call, elements, p);
      return interpolate<double>(call, elements, p);
    case Mode::kDecimal:
      return interpolate<DecimalKey>(call, elements, p);
  }
  return QARVI_STATISTICS_INVALID_ARGUMENT;
}

// ---- RANGE ---------------------------------------------------------------------------------------

// The first of equal elements wins, as one pass over the elements finds them.
template <typename Key>
void extremes(const Elements& elements, Key* low, Key* high) {
  // Seeds both outputs from the first numeric element, so the callers' initial values never take
  // part in a comparison. Without any numeric element the outputs stay as they were, which is why
  // statistics_range answers the empty mode first.
  bool first = true;
  elements.each([&](const YLValue& element, size_t) {
    const Key key = key_of<Key>(element);
    if (first || key_less(*high, key)) *high = key;
    if (first || key_less(key, *low)) *low = key;
    first = false;
    return QARVI_STATISTICS_OK;
  });
}

// The type of the variables handed to extremes selects the sort key, and with it the comparison:
// int64_t, long double or references to DECIMAL elements.
QarviStatisticsStatus statistics_range(const Call& call, const Elements& elements) {
  if (elements.mode == Mode::kEmpty) return succeed_null();
  if (elements.mode == Mode::kInteger) {
    int64_t low = 0;
    int64_t high = 0;
    extremes(elements, &low, &high);
    int64_t difference = 0;
    // The distance between two INTEGERs can exceed int64_t, as with the largest one and -1; that
    // is an error and not a wrapped result.
    if (__builtin_sub_overflow(high, low, &difference))
      return statistics_error_set(call.error, QARVI_STATISTICS_RANGE_ERROR, "YLR3006",
                                  "%s() INTEGER result is outside signed 64-bit range", call.name);
    return succeed(call, yl_value_integer(difference));
  }
  if (elements.mode == Mode::kDecimal) {
    DecimalKey low = nullptr;
    DecimalKey high = nullptr;
    extremes(elements, &low, &high);
    YLValue difference = yl_value_null();
    const QarviStatisticsStatus status =
        decimal_step(call, *high, *low, '-', "DECIMAL result", "decimal safety limit exceeded", &difference);
    return status == QARVI_STATISTICS_OK ? succeed(call, difference) : status;
  }
  // long double holds every INTEGER and NUMBER exactly, so wide_integers need not be consulted
  // here.
  long double low = 0;
  long double high = 0;
  extremes(elements, &low, &high);
  return statistics_number_result(call, high - low);
}

// ---- The table of built-ins -----------------------------------------------------------------------

enum class Builtin { kSum, kMean, kMedian, kVariance, kStddev, kPercentile, kCountnum, kRange };

// The routine of each STATISTICS row of the built-in table; the argument bounds are the table's.
struct BuiltinRow {
  uint32_t id;
  Builtin builtin;
};

// Both qarvi_statistics_serves and qarvi_statistics_run go by this table, so a new built-in needs
// a row here, an enumerator and a case in run_builtin. MEAN and AVERAGE share one routine and
// differ only in the name shown in messages.
constexpr BuiltinRow kBuiltins[] = {
    {YL_BUILTIN_ID_SUM, Builtin::kSum},
    {YL_BUILTIN_ID_MEAN, Builtin::kMean},
    {YL_BUILTIN_ID_AVERAGE, Builtin::kMean},
    {YL_BUILTIN_ID_MEDIAN, Builtin::kMedian},
    {YL_BUILTIN_ID_VARIANCE, Builtin::kVariance},
    {YL_BUILTIN_ID_STDDEV, Builtin::kStddev},
    {YL_BUILTIN_ID_PERCENTILE, Builtin::kPercentile},
    {YL_BUILTIN_ID_COUNTNUM, Builtin::kCountnum},
    {YL_BUILTIN_ID_RANGE, Builtin::kRange},
};

const BuiltinRow* find_builtin(uint32_t id) {
  for (const BuiltinRow& row : kBuiltins)
    if (row.id == id) return &row;
  return nullptr;
}

// Expects elements from a successful scan, since the routines do not check element kinds again.
QarviStatisticsStatus run_builtin(const Call& call, Builtin builtin, const Elements& elements) {
  switch (builtin) {
    case Builtin::kSum:
      return statistics_sum_value(call, elements);
    case Builtin::kMean:
      return statistics_mean(call, elements);
    case Builtin::kMedian:
      return statistics_median(call, elements);
    case Builtin::kVariance:
      return statistics_spread(call, elements, false);
    case Builtin::kStddev:
      return statistics_spread(call, elements, true);
    case Builtin::kPercentile:
      return statistics_percentile(call, elements);
    case Builtin::kCountnum:
      // Counts every element that is not NULL: [1, NULL, 2.5] gives 2. The scan has run by now, so
      // an array with a non-numeric element fails instead of being counted in part.
      return succeed(call, yl_value_integer(static_cast<int64_t>(elements.numeric)));
    case Builtin::kRange:
      return statistics_range(call, elements);
  }
  return QARVI_STATISTICS_INVALID_ARGUMENT;
}

}  // namespace

extern "C" {

// Meant for a record that holds no message, because an earlier pointer is overwritten without
// being freed.
void qarvi_statistics_error_init(QarviStatisticsError* error) {
  if (error == nullptr) return;
  *error = QarviStatisticsError{};
  error->struct_size = QARVI_STATISTICS_ERROR_STRUCT_SIZE;
}

void qarvi_statistics_error_free(QarviStatisticsError* error) {
  if (error == nullptr) return;
  // The reset that follows leaves a null message, so freeing the same record twice does no harm.
  std::free(error->message);
  *error = QarviStatisticsError{};
}

const char* qarvi_statistics_status_name(uint32_t status) {
  return qarvi_numeric::status_name(status);
}

// Goes by the catalog's group for the name, whereas qarvi_statistics_serves looks for the id in
// kBuiltins.
bool qarvi_statistics_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_STATISTICS;
}

bool qarvi_statistics_serves(uint32_t id) {
  return find_builtin(id) != nullptr;
}

// Resolves the name to its id and leaves the rest to qarvi_statistics_run, which refuses an id
// that kBuiltins does not have.
QarviStatisticsStatus qarvi_statistics_invoke(const char* name, const YLValue* arguments,
                                              size_t argument_count, YLValue* result,
                                              QarviStatisticsError* error) {
  return qarvi_statistics_run(yl_builtin_id_for_name(name), name, arguments, argument_count, result, error);
}

QarviStatisticsStatus qarvi_statistics_run(uint32_t id, const char* name, const YLValue* arguments,
                                           size_t argument_count, YLValue* result,
                                           QarviStatisticsError* error) {
  // Set first, so that every failure below leaves NULL in the slot. The previous content is not
  // released, so the slot must hold no reference and must not be one of the arguments.
  if (result != nullptr) *result = yl_value_null();
  const Call call{name, arguments, argument_count, result, error};
  if (result == nullptr || name == nullptr || (argument_count > 0 && arguments == nullptr))
    return statistics_error_set(error, QARVI_STATISTICS_INVALID_ARGUMENT, "YLR3010",
                                "a valid array-statistics call is required");
  // Clears what an earlier call left behind, so a successful call ends with status OK and no
  // message. The message must be null or from the malloc heap, which the init function sees to.
  if (error != nullptr) {
    std::free(error->message);
    error->message = nullptr;
    error->status = QARVI_STATISTICS_OK;
    error->code[0] = '\0';
  }
  const BuiltinRow* row = find_builtin(id);
  if (row == nullptr)
    return statistics_error_set(error, QARVI_STATISTICS_INVALID_ARGUMENT, "YLR3010",
                                "unknown array-statistics built-in '%s'", name);
  // The definition is used without a null check, so each id in kBuiltins must also have one in the
  // catalog.
  const YLBuiltinDefinition* bounds = yl_builtin_definition_for_id(id);
  // The count must be checked before the scan, because the scan reads call[0] and some routines
  // read call[1]. Each later step runs only while the status is OK.
  QarviStatisticsStatus status = statistics_require_arity(call, bounds->min_arguments, bounds->max_arguments);
  Elements elements{};
  if (status == QARVI_STATISTICS_OK) status = statistics_scan(call, &elements);
  if (status == QARVI_STATISTICS_OK) status = run_builtin(call, row->builtin, elements);
  return status;
}

uint32_t qarvi_statistics_abi_version(void) {
  return 0x10000u;
}

bool qarvi_statistics_abi_is_compatible(uint32_t version) {
  // Only an exact match counts as compatible, so this constant must change together with the one
  // returned above.
  return version == 0x10000u;
}

}  // extern "C"
