/* The scalar math built-ins: one function per built-in behind the common arity and kind checks. */
#include "builtins/library/math.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtins/library/numeric_builtins.h"
#include "runtime/builtin_catalog.h"
#include "runtime/decimal.h"
#include "runtime/platform.h"

namespace {

using qarvi_numeric::is_numeric;
using qarvi_numeric::kind_label;

// Bounds both the places argument and the table below, so a places value that read_places accepted
// is a valid index once its sign is dropped. 10^18 is also the largest power of ten below 2^63.
constexpr int32_t kMaxPlaces = 18;

// 10^0 .. 10^18: exact as 64-bit integers and as doubles.
constexpr std::array<uint64_t, kMaxPlaces + 1> kIntegerPowersOfTen = [] {
  // Only the first element is set to 1 here and the rest start at zero; the loop then builds each
  // power from the one before it, at compile time.
  std::array<uint64_t, kMaxPlaces + 1> powers{1};
  for (size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();

// One call: the name as the program wrote it, the lent arguments, the result slot and the record.
struct Call {
  // Goes into most messages, so CEIL and CEILING each report under the spelling the program used.
  const char* name;
  const YLValue* arguments;
  size_t count;
  YLValue* result;
  QarviMathError* error;

  // Does no bounds check. The routines index freely because the arity check has already run by the
  // time they are called.
  const YLValue& operator[](size_t index) const { return arguments[index]; }
};

// Fills the caller's record and hands back the status, so that a failing check can report and
// return in one statement. The format attribute lets the compiler check the variadic arguments
// against the format, which is parameter 4.
__attribute__((format(printf, 4, 5))) QarviMathStatus math_error_set(QarviMathError* error,
                                                                     QarviMathStatus status, const char* code,
                                                                     const char* format, ...) {
  // The record is optional: without one, all three field pointers are null and the status is still
  // returned.
  const qarvi_numeric::ErrorFields fields{error != nullptr ? &error->status : nullptr,
                                          error != nullptr ? error->code : nullptr,
                                          error != nullptr ? &error->message : nullptr};
  va_list arguments;
  va_start(arguments, format);
  const uint32_t stored = qarvi_numeric::store_error(fields, status, code, format, arguments);
  va_end(arguments);
  return static_cast<QarviMathStatus>(stored);
}

// The value goes into the slot by plain assignment, so the routine must pass one it may give away.
// CLAMP therefore passes a copy of the chosen argument, while an INTEGER argument can go through
// as it is.
QarviMathStatus succeed(const Call& call, YLValue value) {
  *call.result = value;
  return QARVI_MATH_OK;
}

// A NUMBER result with negative zero made 0.
QarviMathStatus succeed_number(const Call& call, double value) {
  // Negative zero compares equal to 0.0, so both zeros take the first branch. CEIL(-0.5), for
  // example, yields -0.0 from the library and 0 here.
  return succeed(call, yl_value_number(value == 0.0 ? 0.0 : value));
}

// ---- Common checks -------------------------------------------------------------------------------

QarviMathStatus math_require_arity(const Call& call, size_t minimum, size_t maximum) {
  // Both bounds are inclusive. Equal bounds get the "exactly" wording below, with a singular noun
  // for one argument.
  if (call.count >= minimum && call.count <= maximum) return QARVI_MATH_OK;
  if (minimum == maximum)
    return math_error_set(call.error, QARVI_MATH_INVALID_ARGUMENT, "YLR3010",
                          "%s() expects exactly %zu argument%s", call.name, minimum, minimum == 1 ? "" : "s");
  return math_error_set(call.error, QARVI_MATH_INVALID_ARGUMENT, "YLR3010",
                        "%s() expects %zu to %zu arguments", call.name, minimum, maximum);
}

// Arguments 0 .. count-1 must be INTEGER, NUMBER or DECIMAL.
QarviMathStatus math_require_numeric(const Call& call, size_t count) {
  // Reads the arguments without looking at call.count, so the arity check must have passed first.
  // Arguments after the first `count` are left to the routine itself, as with ROUND's places.
  for (size_t i = 0; i < count; ++i) {
    if (!is_numeric(&call[i]))
      return math_error_set(call.error, QARVI_MATH_TYPE_ERROR, "YLR3010",
                            "%s() expects numeric arguments, received %s", call.name, kind_label(&call[i]));
  }
  return QARVI_MATH_OK;
}

// ---- Conversions and comparison -------------------------------------------------------------------

bool math_numeric_to_double(const YLValue& value, double* out) {
  // Use *out only when this returns true: an infinite or NaN NUMBER is stored there before the
  // function answers false.
  switch (value.kind) {
    // An INTEGER beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
    // Comparisons use math_compare_numeric instead, which keeps every digit.
    case YL_VALUE_INTEGER:
      *out = static_cast<double>(value.as.integer);
      return true;
    case YL_VALUE_NUMBER:
      *out = value.as.number;
      return std::isfinite(value.as.number);
    case YL_VALUE_DECIMAL:
      return qarvi_numeric::decimal_to_binary(&value, out);
    default:
      return false;
  }
}

// Exact order of two numeric values: INTEGER and NUMBER meet as long doubles, which hold every INTEGER
// and every double exactly; DECIMAL goes through the decimal layer. False when not comparable.
bool math_compare_numeric(const YLValue& left, const YLValue& right, int* order) {
  const bool left_decimal = left.kind == YL_VALUE_DECIMAL;
  const bool right_decimal = right.kind == YL_VALUE_DECIMAL;
  if (left_decimal || right_decimal) {
    // A DECIMAL is compared with another DECIMAL or an INTEGER, but not with a binary NUMBER.
    if (left.kind == YL_VALUE_NUMBER || right.kind == YL_VALUE_NUMBER) return false;
    bool ok = false;
    *order = yl_decimal_compare(&left, &right, &ok);
    return ok;
  }
  long double a = 0;
  long double b = 0;
  // The two comparisons below give -1, 0 or 1 without a subtraction of the values: for 3 and 5 it
  // is 0 - 1 = -1.
  if (!qarvi_numeric::exact_binary(left, &a) || !qarvi_numeric::exact_binary(right, &b)) return false;
  *order = (a > b) - (a < b);
  return true;
}

// ---- SIGN ----------------------------------------------------------------------------------------

QarviMathStatus math_sign(const Call& call) {
  const YLValue& x = call[0];
  switch (x.kind) {
    case YL_VALUE_INTEGER:
      // The difference of the two tests gives the sign: -7 gives 0 - 1 = -1, and 0 gives 0 - 0 =
      // 0.
      return succeed(call, yl_value_integer((x.as.integer > 0) - (x.as.integer < 0)));
    case YL_VALUE_NUMBER:
      // NaN fails both comparisons below and would come out as sign 0, so values that are not
      // finite are refused first.
      if (!std::isfinite(x.as.number))
        return math_error_set(call.error, QARVI_MATH_DOMAIN_ERROR, "YLR3026",
                              "SIGN() requires a finite NUMBER");
      return succeed(call, yl_value_integer((x.as.number > 0) - (x.as.number < 0)));
    // The numeric check has already run, so what remains here is DECIMAL. It is compared with an
    // INTEGER zero, which the decimal layer is given as the other operand.
    default: {
      const YLValue zero = yl_value_integer(0);
      bool ok = false;
      const int sign = yl_decimal_compare(&x, &zero, &ok);
      if (!ok)
        return math_error_set(call.error, QARVI_MATH_RANGE_ERROR, "YLR3006",
                              "SIGN() could not compare the DECIMAL value");
      return succeed(call, yl_value_integer(sign));
    }
  }
}

// ---- ROUND and TRUNC -----------------------------------------------------------------------------

// Places: an INTEGER, or a finite whole NUMBER within the 32-bit range, from -18 to 18.
bool read_places(const YLValue& value, int32_t* places) {
  int64_t whole = 0;
  if (value.kind == YL_VALUE_INTEGER) {
    whole = value.as.integer;
  } else if (value.kind == YL_VALUE_NUMBER) {
    const double x = value.as.number;
    // The range is tested while the value is still a double, because converting an out-of-range
    // double to an integer is undefined. 2.0 is accepted as 2; 2.5, NaN and infinity are refused.
    if (!std::isfinite(x) || std::trunc(x) != x || x < INT32_MIN || x > INT32_MAX) return false;
    whole = static_cast<int64_t>(x);
  } else {
    return false;
  }
  // This limit is what keeps the table lookups in places_of_integer and places_of_number in range,
  // including after they negate a negative value.
  if (whole < -kMaxPlaces || whole > kMaxPlaces) return false;
  *places = static_cast<int32_t>(whole);
  return true;
}

// Negative places clear digits to the left of the decimal point. ROUND(-1250, -2) has step 100,
// magnitude 1250 and remainder 50; kept starts at 1200, the half rounds up to 1300, and the sign
// returns to give -1300. TRUNC stops at -1200.
QarviMathStatus places_of_integer(const Call& call, int64_t x, int32_t places, bool round) {
  // An INTEGER has no digits after the decimal point, so zero or positive places leave it
  // unchanged.
  if (places >= 0) return succeed(call, yl_value_integer(x));
  // On the magnitude, so that the most negative INTEGER works too; nothing here passes 2^63 + 10^18.
  const uint64_t step = kIntegerPowersOfTen[-places];
  const bool negative = x < 0;
  // The subtraction is unsigned, so the most negative INTEGER gives 2^63, where negating it as a
  // signed value would overflow.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  const uint64_t remainder = magnitude % step;
  uint64_t kept = magnitude - remainder;
  // True when the remainder is at least half a step, so ties move away from zero on both sides. A
  // zero remainder never adds a step, which leaves exact multiples alone.
  if (round && remainder >= step - remainder) kept += step;
  // The negative side reaches one further than the positive one. Only rounding can pass the limit:
  // 9223372036854775807 at -1 places keeps ...800, then rises to ...810 and is refused.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  if (kept > limit)
    return math_error_set(call.error, QARVI_MATH_RANGE_ERROR, "YLR3006",
                          "%s() result is outside INTEGER range", call.name);
  // The sign is put back in unsigned arithmetic too, so a kept magnitude of exactly 2^63 turns
  // into the most negative INTEGER.
  return succeed(call,
                 yl_value_integer(negative ? static_cast<int64_t>(0 - kept) : static_cast<int64_t>(kept)));
}

QarviMathStatus places_of_number(const Call& call, double x, int32_t places, bool round) {
  // std::round sends ties away from zero, which matches the INTEGER path, and does not depend on
  // the current floating-point rounding mode.
  const auto whole = [round](double value) { return round ? std::round(value) : std::trunc(value); };
  double result = x;
  if (std::isfinite(x)) {
    const auto factor = static_cast<double>(kIntegerPowersOfTen[places < 0 ? -places : places]);
    if (places >= 0) {
      // The tie is judged on the binary product: 1.005 times 100 lies just below 100.5, so
      // ROUND(1.005, 2) gives 1. A product that overflows belongs to a number far too large to
      // have fraction digits.
      const double scaled = x * factor;
      if (std::isfinite(scaled)) result = whole(scaled) / factor;  // else x is kept: nothing to cut
    } else {
      // For negative places the factor divides first, so the exact power of ten is used rather
      // than an inexact one such as 0.01: 1250 at -2 places goes to 12.5, 13 and then 1300.
      result = whole(x / factor) * factor;
    }
  }
  // An infinite or NaN argument skips the block above and is reported here as a range error,
  // whereas SIGN and FLOOR report it as a domain error.
  if (!std::isfinite(result))
    return math_error_set(call.error, QARVI_MATH_RANGE_ERROR, "YLR3006",
                          "%s() produced a non-finite NUMBER result", call.name);
  return succeed_number(call, result);
}

QarviMathStatus places_of_decimal(const Call& call, const YLValue& x, int32_t places, bool round) {
  YLValue result = yl_value_null();
  const bool done =
      round ? yl_decimal_round_places(&x, places, &result) : yl_decimal_truncate_places(&x, places, &result);
  if (!done)
    return math_error_set(call.error, QARVI_MATH_RANGE_ERROR, "YLR3006",
                          "%s() DECIMAL result exceeds the safety limit", call.name);
  return succeed(call, result);
}

// Shared by ROUND and TRUNC, which differ only in the flag. It settles the places, then hands the
// value to the routine of its kind, so the result has the kind of the first argument.
QarviMathStatus math_places(const Call& call, bool round) {
  int32_t places = 0;
  // The count is tested first because call[1] exists only when two arguments were given. With one,
  // places stays 0, so ROUND(2.5) gives 3. read_places also does the kind check for this argument.
  if (call.count == 2 && !read_places(call[1], &places))
    return math_error_set(call.error, QARVI_MATH_TYPE_ERROR, "YLR3010",
                          "%s() places must be an INTEGER from -%d to %d", call.name, kMaxPlaces, kMaxPlaces);
  const YLValue& x = call[0];
  if (x.kind == YL_VALUE_INTEGER) return places_of_integer(call, x.as.integer, places, round);
  if (x.kind == YL_VALUE_NUMBER) return places_of_number(call, x.as.number, places, round);
  return places_of_decimal(call, x, places, round);
}

// ---- FLOOR, CEIL and CEILING ----------------------------------------------------------------------

QarviMathStatus math_whole(const Call& call, bool up) {
  const YLValue& x = call[0];
  // An INTEGER is already whole and is returned as it came, without a detour through double that
  // could lose digits.
  if (x.kind == YL_VALUE_INTEGER) return succeed(call, x);
  if (x.kind == YL_VALUE_NUMBER) {
    if (!std::isfinite(x.as.number))
      return math_error_set(call.error, QARVI_MATH_DOMAIN_ERROR, "YLR3026", "%s() requires a finite NUMBER",
                            call.name);
    return succeed_number(call, up ? std::ceil(x.as.number) : std::floor(x.as.number));
  }
  YLValue result = yl_value_null();
  if (!(up ? yl_decimal_ceil_value(&x, &result) : yl_decimal_floor_value(&x, &result)))
    return math_error_set(call.error, QARVI_MATH_RANGE_ERROR, "YLR3006",
                          "%s() DECIMAL result exceeds the safety limit", call.name);
  return succeed(call, result);
}

// ---- SQRT, EXP, LOG, LOG10 and POW ------------------------------------------------------------------

// Judges what the math library answered (with errno cleared before the call); `label` names the
// built-in in the messages.
QarviMathStatus library_result(const Call& call, const char* label, double result, int error_number) {
  // Domain errors are tested first so that a NaN, which is also not finite, is not reported as a
  // range error. POW(-8, 0.5) ends here, while POW(10, 400) overflows and goes to the next test.
  if (error_number == EDOM || std::isnan(result))
    return math_error_set(call.error, QARVI_MATH_DOMAIN_ERROR, "YLR3026", "%s() mathematical domain error",
                          label);
  // Underflow is reported as a range error too, so EXP(-1000) fails rather than answering 0.
  if (error_number == ERANGE || !std::isfinite(result))
    return math_error_set(call.error, QARVI_MATH_RANGE_ERROR, "YLR3006",
                          "%s() result is outside finite NUMBER range", label);
  return succeed_number(call, result);
}

enum class Unary { kSqrt, kExp, kLog, kLog10 };

double run_unary(Unary function, double x) {
  switch (function) {
    case Unary::kSqrt:
      return std::sqrt(x);
    case Unary::kExp:
      return std::exp(x);
    case Unary::kLog:
      return std::log(x);
    case Unary::kLog10:
      return std::log10(x);
  }
  // Reached only for a value outside the enum; library_result then turns the NaN into a domain
  // error.
  return std::nan("");
}

QarviMathStatus math_unary(const Call& call, Unary function) {
  double x = 0;
  if (!math_numeric_to_double(call[0], &x))
    return math_error_set(call.error, QARVI_MATH_RANGE_ERROR, "YLR3006",
                          "%s() input is outside finite NUMBER range", call.name);
  // Negative zero is not below zero, so it passes, and succeed_number turns its root into 0.
  if (function == Unary::kSqrt && x < 0)
    return math_error_set(call.error, QARVI_MATH_DOMAIN_ERROR, "YLR3026",
                          "SQRT() domain requires a value greater than or equal to zero");
  if ((function == Unary::kLog || function == Unary::kLog10) && x <= 0)
    return math_error_set(call.error, QARVI_MATH_DOMAIN_ERROR, "YLR3026",
                          "%s() domain requires a value greater than zero", call.name);
  // Library functions set errno on failure but do not clear it on success, so an old value would
  // make a good result look like an error. It is read right after the call, before anything else
  // can change it.
  errno = 0;
  const double result = run_unary(function, x);
  return library_result(call, call.name, result, errno);
}

// Both operands are converted to double whatever their kind, so POW(2, 3) answers the NUMBER 8 and
// not an INTEGER.
QarviMathStatus math_pow(const Call& call) {
  double base = 0;
  double exponent = 0;
  if (!math_numeric_to_double(call[0], &base) || !math_numeric_to_double(call[1], &exponent))
    return math_error_set(call.error, QARVI_MATH_RANGE_ERROR, "YLR3006",
                          "POW() arguments must fit finite NUMBER range");
  errno = 0;
  const double result = std::pow(base, exponent);
  return library_result(call, "POW", result, errno);
}

// ---- MOD -----------------------------------------------------------------------------------------

bool is_zero_divisor(const YLValue& divisor) {
  if (divisor.kind == YL_VALUE_NUMBER) return divisor.as.number == 0.0;  // both zeros; NaN is none
  return yl_decimal_is_zero(&divisor);                                   // INTEGER 0 or the DECIMAL zero
}

QarviMathStatus decimal_remainder(const Call& call, const YLValue& dividend, const YLValue& divisor) {
  YLValue result = yl_value_null();
  char* message = nullptr;
  // On failure the decimal layer may hand back an allocated message. It is freed only after it has
  // been formatted into the record, and freeing null does nothing.
  if (yl_decimal_binary(&dividend, &divisor, '%', &result, &message)) return succeed(call, result);
  const QarviMathStatus status =
      math_error_set(call.error, QARVI_MATH_RANGE_ERROR, "YLR3006", "MOD() failed: %s",
                     message != nullptr ? message : "DECIMAL result exceeds the safety limit");
  std::free(message);
  return status;
}

// The operand kinds choose the arithmetic: a DECIMAL on either side goes to the decimal layer, two
// INTEGERs stay in 64-bit integers, and otherwise both become doubles.
QarviMathStatus math_mod(const Call& call) {
  const YLValue& dividend = call[0];
  const YLValue& divisor = call[1];
  const bool any_decimal = dividend.kind == YL_VALUE_DECIMAL || divisor.kind == YL_VALUE_DECIMAL;
  const bool any_number = dividend.kind == YL_VALUE_NUMBER || divisor.kind == YL_VALUE_NUMBER;
  if (any_decimal && any_number)
    return math_error_set(call.error, QARVI_MATH_TYPE_ERROR, "YLR3010",
                          "MOD() cannot mix DECIMAL and binary NUMBER values");
  // Must precede every branch below, since an integer remainder by zero is undefined. It also runs
  // before the finite check, so an infinite dividend with a zero divisor reports the divisor.
  if (is_zero_divisor(divisor))
    return math_error_set(call.error, QARVI_MATH_DOMAIN_ERROR, "YLR3005", "MOD() divisor cannot be zero");
  if (any_decimal) return decimal_remainder(call, dividend, divisor);
  if (!any_number) {
    // The most negative INTEGER modulo -1 would trap in the processor's division.
    const int64_t b = divisor.as.integer;
    // The remainder takes the sign of the dividend, so MOD(-7, 3) is -1. std::fmod follows the
    // same rule for NUMBERs.
    return succeed(call, yl_value_integer(b == -1 ? 0 : dividend.as.integer % b));
  }
  double a = 0;
  double b = 0;
  if (!math_numeric_to_double(dividend, &a) || !math_numeric_to_double(divisor, &b))
    return math_error_set(call.error, QARVI_MATH_DOMAIN_ERROR, "YLR3026",
                          "MOD() requires finite NUMBER arguments");
  const double result = std::fmod(a, b);
  if (!std::isfinite(result))
    return math_error_set(call.error, QARVI_MATH_RANGE_ERROR, "YLR3006",
                          "MOD() produced a non-finite NUMBER result");
  return succeed_number(call, result);
}

// ---- CLAMP ---------------------------------------------------------------------------------------

QarviMathStatus math_clamp(const Call& call) {
  const YLValue& value = call[0];
  const YLValue& minimum = call[1];
  const YLValue& maximum = call[2];
  bool any_decimal = false;
  bool any_number = false;
  for (size_t i = 0; i < 3; ++i) {
    any_decimal = any_decimal || call[i].kind == YL_VALUE_DECIMAL;
    any_number = any_number || call[i].kind == YL_VALUE_NUMBER;
  }
  if (any_decimal && any_number)
    return math_error_set(call.error, QARVI_MATH_TYPE_ERROR, "YLR3010",
                          "CLAMP() cannot mix DECIMAL and binary NUMBER values");
  int bounds = 0;
  int below = 0;
  int above = 0;
  // The bounds are compared with each other before the value is looked at, so reversed bounds fail
  // whatever the value is. Equal bounds are allowed.
  if (!math_compare_numeric(minimum, maximum, &bounds))
    return math_error_set(call.error, QARVI_MATH_TYPE_ERROR, "YLR3010",
                          "CLAMP() arguments are not mutually comparable");
  if (bounds > 0)
    return math_error_set(call.error, QARVI_MATH_DOMAIN_ERROR, "YLR3026",
                          "CLAMP() minimum cannot be greater than maximum");
  if (!math_compare_numeric(value, minimum, &below) || !math_compare_numeric(value, maximum, &above))
    return math_error_set(call.error, QARVI_MATH_TYPE_ERROR, "YLR3010",
                          "CLAMP() arguments are not mutually comparable");
  // A tie keeps the value itself, and the result has the kind of whichever argument was chosen:
  // CLAMP(10, 1, 10.0) stays INTEGER 10, while CLAMP(12, 1, 10.0) gives NUMBER 10.
  const YLValue& chosen = below < 0 ? minimum : (above <= 0 ? value : maximum);
  // The arguments are only lent, so the result slot gets a copy.
  return succeed(call, yl_value_copy(chosen));
}

// ---- The table of built-ins -----------------------------------------------------------------------

enum class Builtin { kSign, kRound, kFloor, kCeil, kTrunc, kSqrt, kPow, kExp, kLog, kLog10, kMod, kClamp };

// The routine of each MATH row of the built-in table; the argument bounds are the table's.
struct BuiltinRow {
  uint32_t id;
  Builtin builtin;
  size_t numeric_arguments; /* how many leading arguments must be numeric (ROUND's places are not) */
};

// A row's numeric count must not exceed the minimum argument count in the catalog, because the
// numeric check reads that many arguments. CEIL and CEILING are two ids for one routine.
constexpr BuiltinRow kBuiltins[] = {
    {YL_BUILTIN_ID_SIGN, Builtin::kSign, 1},    {YL_BUILTIN_ID_ROUND, Builtin::kRound, 1},
    {YL_BUILTIN_ID_FLOOR, Builtin::kFloor, 1},  {YL_BUILTIN_ID_CEIL, Builtin::kCeil, 1},
    {YL_BUILTIN_ID_CEILING, Builtin::kCeil, 1}, {YL_BUILTIN_ID_TRUNC, Builtin::kTrunc, 1},
    {YL_BUILTIN_ID_SQRT, Builtin::kSqrt, 1},    {YL_BUILTIN_ID_POW, Builtin::kPow, 2},
    {YL_BUILTIN_ID_EXP, Builtin::kExp, 1},      {YL_BUILTIN_ID_LOG, Builtin::kLog, 1},
    {YL_BUILTIN_ID_LOG10, Builtin::kLog10, 1},  {YL_BUILTIN_ID_MOD, Builtin::kMod, 2},
    {YL_BUILTIN_ID_CLAMP, Builtin::kClamp, 3},
};

const BuiltinRow* find_builtin(uint32_t id) {
  for (const BuiltinRow& row : kBuiltins)
    if (row.id == id) return &row;
  return nullptr;
}

QarviMathStatus run_builtin(const Call& call, Builtin builtin) {
  switch (builtin) {
    case Builtin::kSign:
      return math_sign(call);
    case Builtin::kRound:
      return math_places(call, true);
    case Builtin::kTrunc:
      return math_places(call, false);
    case Builtin::kFloor:
      return math_whole(call, false);
    case Builtin::kCeil:
      return math_whole(call, true);
    case Builtin::kSqrt:
      return math_unary(call, Unary::kSqrt);
    case Builtin::kExp:
      return math_unary(call, Unary::kExp);
    case Builtin::kLog:
      return math_unary(call, Unary::kLog);
    case Builtin::kLog10:
      return math_unary(call, Unary::kLog10);
    case Builtin::kPow:
      return math_pow(call);
    case Builtin::kMod:
      return math_mod(call);
    case Builtin::kClamp:
      return math_clamp(call);
  }
  return QARVI_MATH_INVALID_ARGUMENT;
}

}  // namespace

extern "C" {

// Overwrites the record without freeing a message, so it is for a new record; one that already
// holds a message goes through qarvi_math_error_free.
void qarvi_math_error_init(QarviMathError* error) {
  if (error == nullptr) return;
  *error = QarviMathError{};
  error->struct_size = QARVI_MATH_ERROR_STRUCT_SIZE;
}

// Clearing the record after the free leaves no stale message pointer, so a second call does no
// harm.
void qarvi_math_error_free(QarviMathError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  *error = QarviMathError{};
}

const char* qarvi_math_status_name(uint32_t status) {
  return qarvi_numeric::status_name(status);
}

bool qarvi_math_is_scalar_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_MATH;
}

bool qarvi_math_serves(uint32_t id) {
  return find_builtin(id) != nullptr;
}

// The name is looked up once for the id and also passed along, since the messages need it.
QarviMathStatus qarvi_math_invoke_scalar(const char* name, const YLValue* arguments, size_t argument_count,
                                         YLValue* result, QarviMathError* error) {
  return qarvi_math_run_scalar(yl_builtin_id_for_name(name), name, arguments, argument_count, result, error);
}

QarviMathStatus qarvi_math_run_scalar(uint32_t id, const char* name, const YLValue* arguments,
                                      size_t argument_count, YLValue* result, QarviMathError* error) {
  // Cleared before any check, so each failure leaves NULL in the slot. The old value is not
  // released, and the slot must not be one of the arguments, which are read later.
  if (result != nullptr) *result = yl_value_null();
  const Call call{name, arguments, argument_count, result, error};
  // A null argument array is accepted when the count is 0; the arity check then decides.
  if (result == nullptr || name == nullptr || (argument_count > 0 && arguments == nullptr))
    return math_error_set(call.error, QARVI_MATH_INVALID_ARGUMENT, "YLR3010",
                          "a valid scalar mathematical call is required");
  if (error != nullptr) {
    // Lets one record serve several calls. The old message is freed here, so the record must have
    // been initialized before its first use; struct_size is left as it was.
    std::free(error->message);
    error->message = nullptr;
    error->status = QARVI_MATH_OK;
    error->code[0] = '\0';
  }
  const BuiltinRow* row = find_builtin(id);
  if (row == nullptr)
    return math_error_set(call.error, QARVI_MATH_INVALID_ARGUMENT, "YLR3010",
                          "unknown scalar mathematical built-in '%s'", name);
  // Every id in kBuiltins must also have a catalog definition, because the bounds are read from it
  // directly.
  const YLBuiltinDefinition* bounds = yl_builtin_definition_for_id(id);
  // The order matters: the arity check makes the arguments safe to index, and the numeric check
  // lets the routines treat any kind other than INTEGER or NUMBER as DECIMAL.
  QarviMathStatus status = math_require_arity(call, bounds->min_arguments, bounds->max_arguments);
  if (status == QARVI_MATH_OK) status = math_require_numeric(call, row->numeric_arguments);
  if (status == QARVI_MATH_OK) status = run_builtin(call, row->builtin);
  return status;
}

uint32_t qarvi_math_abi_version(void) {
  return 0x10000u;
}

bool qarvi_math_abi_is_compatible(uint32_t version) {
  // Only an exact match counts as compatible, so this literal and the one in
  // qarvi_math_abi_version must change together.
  return version == 0x10000u;
}

}  // extern "C"
