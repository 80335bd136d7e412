// DECIMAL arithmetic over canonical digit strings. Values keep their digits as ASCII text (the body's
// form); addition, subtraction, comparison and places work on that text directly, while
// multiplication, division and remainder convert to base-10^9 limbs so that 4096-digit operands stay
// cheap. Every size limit is judged on digit counts exactly as the text algorithm would see them, so the
// limbs never change which operations succeed.
#include "runtime/decimal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/platform.h"
#include "runtime/value_internal.h"

namespace {

constexpr uint64_t kMaxDigits = YL_DECIMAL_MAX_DIGITS;
constexpr uint64_t kDivisionPlaces = 18;
constexpr const char kInvalidDecimalText[] = "<invalid-decimal>";

// Why an arithmetic step failed.
enum class Status { kOk, kDivisionByZero, kModuloByZero, kLimit };

// A borrowed operand: magnitude digits without leading zeros ("0" for zero), sign and scale. An INTEGER
// operand keeps its digits in `integer_text`, so operands are never copied.
struct Operand {
  bool negative = false;
  std::string_view digits;
  uint64_t scale = 0;
  char integer_text[24] = {};

  Operand() = default;
  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;

  bool is_zero() const { return digits.size() == 1 && digits[0] == '0'; }
};

// A result under construction; normalise() makes it canonical, skipping leading zeros by `first`
// instead of moving the digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  uint64_t scale = 0;
  size_t first = 0;

  std::string_view view() const { return std::string_view(digits).substr(first); }
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool unpack(const YLValue* value, Operand& out) {
  if (value == nullptr) return false;
  if (value->kind == YL_VALUE_INTEGER) {
    const int64_t integer = value->as.integer;
    uint64_t magnitude = integer < 0 ? 0 - static_cast<uint64_t>(integer) : static_cast<uint64_t>(integer);
    char* end = out.integer_text + sizeof out.integer_text;
    char* cursor = end;
    do {
      *--cursor = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    out.negative = integer < 0;
    out.digits = std::string_view(cursor, static_cast<size_t>(end - cursor));
    out.scale = 0;
    return true;
  }
  if (value->kind == YL_VALUE_DECIMAL && value->as.body != nullptr) {
    const auto* body = reinterpret_cast<const YLDecimalBody*>(value->as.body);
    out.negative = body->negative != 0;
    out.digits = std::string_view(body->digits, body->digit_count);
    out.scale = body->scale;
    return true;
  }
  return false;
}

void view_of(const Decimal& decimal, Operand& out) {
  out.negative = decimal.negative;
  out.digits = decimal.view();
  out.scale = decimal.scale;
}

// Index of the first byte that is not '0' (the length when there is none).
size_t first_nonzero(const char* digits, size_t length) {
  size_t i = 0;
  while (i < length && digits[i] == '0') ++i;
  return i;
}

// Strips leading zeros, folds trailing fraction zeros into the scale and makes zero canonical.
void normalise(Decimal& d) {
  d.first += first_nonzero(d.digits.data() + d.first, d.digits.size() - d.first);
  if (d.first == d.digits.size()) {
    d.digits.assign("0");
    d.first = 0;
    d.negative = false;
    d.scale = 0;
    return;
  }
  const char* digits = d.digits.data();
  size_t length = d.digits.size();
  while (d.scale > 0 && length - d.first >= 2 && digits[length - 1] == '0') {
    --length;
    --d.scale;
  }
  d.digits.resize(length);
}

YLValue make_value(const Decimal& d) {
  const std::string_view text = d.view();
  char* digits = static_cast<char*>(yl_xmalloc(text.size() + 1));
  std::memcpy(digits, text.data(), text.size());
  digits[text.size()] = '\0';
  auto* body = reinterpret_cast<YLDecimalBody*>(
      yl_value_object_allocate_internal(sizeof(YLDecimalBody), YL_VALUE_DECIMAL));
  body->negative = d.negative ? 1 : 0;
  body->digits = digits;
  body->digit_count = text.size();
  body->scale = d.scale;
  return yl_value_from_body(&body->header);
}

void store(const Decimal& d, YLValue* out) {
  if (out != nullptr) *out = make_value(d);
}

// ---- Alignment and digit-string magnitudes --------------------------------------------------------

// Zeros each operand gets appended to reach the common scale.
struct Alignment {
  uint64_t scale = 0;
  uint64_t left_zeros = 0;
  uint64_t right_zeros = 0;
};

bool align(const Operand& a, const Operand& b, Alignment& out) {
  out.scale = std::max(a.scale, b.scale);
  out.left_zeros = out.scale - a.scale;
  out.right_zeros = out.scale - b.scale;
  return a.digits.size() + out.left_zeros <= kMaxDigits && b.digits.size() + out.right_zeros <= kMaxDigits;
}

bool all_zero(std::string_view digits) {
  return first_nonzero(digits.data(), digits.size()) == digits.size();
}

// Compares a followed by a_zeros zeros with b followed by b_zeros zeros (both without leading zeros
// unless they are zero itself).
int compare_magnitudes(std::string_view a, uint64_t a_zeros, std::string_view b, uint64_t b_zeros) {
  const bool a_zero = all_zero(a);
  const bool b_zero = all_zero(b);
  if (a_zero || b_zero) return a_zero == b_zero ? 0 : (a_zero ? -1 : 1);
  const uint64_t a_length = a.size() + a_zeros;
  const uint64_t b_length = b.size() + b_zeros;
  if (a_length != b_length) return a_length < b_length ? -1 : 1;
  const size_t common = std::min(a.size(), b.size());
  const int prefix = std::memcmp(a.data(), b.data(), common);
  if (prefix != 0) return prefix < 0 ? -1 : 1;
  if (a.size() > common && !all_zero(a.substr(common))) return 1;
  if (b.size() > common && !all_zero(b.substr(common))) return -1;
  return 0;
}

// The order of two operands given their alignment (whose zeros stay counts: no text is built).
int order_of(const Operand& a, const Operand& b, const Alignment& alignment) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  const int magnitude = compare_magnitudes(a.digits, alignment.left_zeros, b.digits, alignment.right_zeros);
  return a.negative ? -magnitude : magnitude;
}

// Writes digits followed by `zeros` zeros right-justified into `width` bytes, padding with '0'.
void place_aligned(char* buffer, size_t width, std::string_view digits, uint64_t zeros) {
  std::memset(buffer, '0', width);
  std::memcpy(buffer + width - zeros - digits.size(), digits.data(), digits.size());
}

using DigitBuffer = std::array<char, kMaxDigits + 1>;

// Digit strings are added and subtracted eight places at a time: a chunk of eight ASCII digits is
// loaded, byte-swapped so that its last digit sits in the lowest byte, and turned into digit values;
// adding 246 to every byte makes a place of 10 or more overflow into the next byte, which is exactly
// the decimal carry (a borrow in subtraction wraps the same way). Places that did not carry hold
// 246 to 255 afterwards and get 246 taken off again.
constexpr uint64_t kAsciiZeros = 0x3030303030303030ull;
constexpr uint64_t kCarryBias = 0xF6F6F6F6F6F6F6F6ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

uint64_t load_digits(const char* text) {
  uint64_t chunk;
  std::memcpy(&chunk, text, sizeof chunk);
  return __builtin_bswap64(chunk) - kAsciiZeros;
}

void store_digits(char* text, uint64_t values) {
  const uint64_t chunk = __builtin_bswap64(values + kAsciiZeros);
  std::memcpy(text, &chunk, sizeof chunk);
}

// Takes 246 off every byte that holds 246 to 255 (a place that did not carry or borrow).
uint64_t settle_places(uint64_t values) {
  return values - ((values & kHighBits) >> 7) * 0xF6;
}

// Sum of two aligned magnitudes of `width` digits each: width + 1 digits.
void add_magnitudes(const char* x, const char* y, size_t width, std::string& out) {
  out.resize(width + 1);
  char* sum = out.data() + 1;
  uint64_t carry = 0;
  size_t i = width;
  for (; i >= 8; i -= 8) {
    // Both outcomes are formed before the incoming carry is known, so only the choice waits for it.
    const uint64_t values = load_digits(x + i - 8) + load_digits(y + i - 8);
    uint64_t without_carry = 0;
    uint64_t with_carry = 0;
    const bool overflow_without = __builtin_add_overflow(values, kCarryBias, &without_carry);
    const bool overflow_with = __builtin_add_overflow(values, kCarryBias + 1, &with_carry);
    store_digits(sum + i - 8, settle_places(carry != 0 ? with_carry : without_carry));
    carry = (carry != 0 ? overflow_with : overflow_without) ? 1 : 0;
  }
  while (i-- > 0) {
    const uint64_t place = static_cast<uint64_t>(x[i] - '0') + static_cast<uint64_t>(y[i] - '0') + carry;
    carry = place >= 10 ? 1 : 0;
    sum[i] = static_cast<char>('0' + place - 10 * carry);
  }
  out[0] = static_cast<char>('0' + carry);
}

// x - y for aligned magnitudes with x >= y.
void subtract_magnitudes(const char* x, const char* y, size_t width, std::string& out) {
  out.resize(width);
  char* difference = out.data();
  uint64_t borrow = 0;
  size_t i = width;
  for (; i >= 8; i -= 8) {
    const uint64_t minuend = load_digits(x + i - 8);
    const uint64_t subtrahend = load_digits(y + i - 8) + borrow;
    borrow = minuend < subtrahend ? 1 : 0;
    store_digits(difference + i - 8, settle_places(minuend - subtrahend));
  }
  while (i-- > 0) {
    int64_t place = (x[i] - '0') - (y[i] - '0') - static_cast<int64_t>(borrow);
    borrow = place < 0 ? 1 : 0;
    difference[i] = static_cast<char>('0' + place + 10 * static_cast<int64_t>(borrow));
  }
}

// a + b with the given signs (subtraction passes the right operand's sign flipped).
Status add_signed(const Operand& a, bool a_negative, const Operand& b, bool b_negative, Decimal& out) {
  Alignment alignment;
  if (!align(a, b, alignment)) return Status::kLimit;
  const size_t width =
      std::max(a.digits.size() + alignment.left_zeros, b.digits.size() + alignment.right_zeros);
  DigitBuffer x;
  DigitBuffer y;
  place_aligned(x.data(), width, a.digits, alignment.left_zeros);
  place_aligned(y.data(), width, b.digits, alignment.right_zeros);
  if (a_negative == b_negative) {
    // The sum may need one more place than the longer operand, carry or not.
    if (width + 1 > kMaxDigits) return Status::kLimit;
    add_magnitudes(x.data(), y.data(), width, out.digits);
    out.negative = a_negative;
  } else if (std::memcmp(x.data(), y.data(), width) >= 0) {
    subtract_magnitudes(x.data(), y.data(), width, out.digits);
    out.negative = a_negative;
  } else {
    subtract_magnitudes(y.data(), x.data(), width, out.digits);
    out.negative = b_negative;
  }
  out.scale = alignment.scale;
  normalise(out);
  return Status::kOk;
}

// ---- Base-10^9 limbs for multiplication and division ------------------------------------------------

constexpr uint32_t kLimbBase = 1000000000u;
constexpr size_t kLimbDigits = 9;
constexpr size_t kMaxLimbs = kMaxDigits / kLimbDigits + 2;

// A magnitude in little-endian limbs; `count` 0 is zero, and the top limb is never 0.
struct Limbs {
  uint32_t limb[kMaxLimbs + 1];
  size_t count = 0;

  void trim() {
    while (count > 0 && limb[count - 1] == 0) --count;
  }
};

// Reads `digits` followed by `zeros` zeros (at most kMaxDigits in all).
void to_limbs(std::string_view digits, uint64_t zeros, Limbs& out) {
  DigitBuffer text;
  const size_t length = digits.size() + zeros;
  std::memcpy(text.data(), digits.data(), digits.size());
  std::memset(text.data() + digits.size(), '0', zeros);
  out.count = 0;
  for (size_t end = length; end > 0;) {
    const size_t begin = end > kLimbDigits ? end - kLimbDigits : 0;
    uint32_t limb = 0;
    for (size_t i = begin; i < end; ++i) limb = limb * 10 + static_cast<uint32_t>(text[i] - '0');
    out.limb[out.count++] = limb;
    end = begin;
  }
  out.trim();
}

void from_limbs(const Limbs& value, std::string& out) {
  out.clear();
  if (value.count == 0) {
    out.assign("0");
    return;
  }
  out.reserve(value.count * kLimbDigits);
  out.append(std::to_string(value.limb[value.count - 1]));
  size_t position = out.size();
  out.resize(position + (value.count - 1) * kLimbDigits);
  for (size_t i = value.count - 1; i-- > 0; position += kLimbDigits) {
    // Two digits per division, from the right.
    uint32_t limb = value.limb[i];
    char* chunk = out.data() + position;
    for (size_t d = kLimbDigits - 1; d >= 2; d -= 2) {
      const uint32_t pair = limb % 100;
      limb /= 100;
      chunk[d] = static_cast<char>('0' + pair % 10);
      chunk[d - 1] = static_cast<char>('0' + pair / 10);
    }
    chunk[0] = static_cast<char>('0' + limb);
  }
}

int compare_limbs(const Limbs& a, const Limbs& b) {
  if (a.count != b.count) return a.count < b.count ? -1 : 1;
  for (size_t i = a.count; i-- > 0;) {
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
  }
  return 0;
}

// Product of two magnitudes whose digit counts together fit kMaxDigits. Products are summed in 64-bit
// columns and carried every 16 rows, which keeps each column below 2^64.
void multiply_limbs(const Limbs& a, const Limbs& b, Limbs& out) {
  uint64_t column[2 * kMaxLimbs + 2];
  const size_t width = a.count + b.count;
  std::fill(column, column + width, 0);
  auto carry_columns = [&]() {
    uint64_t carry = 0;
    for (size_t k = 0; k < width; ++k) {
      const uint64_t value = column[k] + carry;
      column[k] = value % kLimbBase;
      carry = value / kLimbBase;
    }
  };
  for (size_t i = 0; i < a.count; ++i) {
    const uint64_t factor = a.limb[i];
    for (size_t j = 0; j < b.count; ++j) column[i + j] += factor * b.limb[j];
    if ((i & 15) == 15) carry_columns();
  }
  carry_columns();
  out.count = width;
  for (size_t k = 0; k < width; ++k) out.limb[k] = static_cast<uint32_t>(column[k]);
  out.trim();
}

// value / divisor for a single-limb divisor; returns the remainder.
uint32_t divide_small(const Limbs& value, uint32_t divisor, Limbs& quotient) {
  uint64_t remainder = 0;
  quotient.count = value.count;
  for (size_t i = value.count; i-- > 0;) {
    const uint64_t current = remainder * kLimbBase + value.limb[i];
    quotient.limb[i] = static_cast<uint32_t>(current / divisor);
    remainder = current % divisor;
  }
  quotient.trim();
  return static_cast<uint32_t>(remainder);
}

void multiply_small(const Limbs& value, uint32_t factor, Limbs& out) {
  uint64_t carry = 0;
  for (size_t i = 0; i < value.count; ++i) {
    const uint64_t product = static_cast<uint64_t>(value.limb[i]) * factor + carry;
    out.limb[i] = static_cast<uint32_t>(product % kLimbBase);
    carry = product / kLimbBase;
  }
  out.count = value.count;
  if (carry != 0) out.limb[out.count++] = static_cast<uint32_t>(carry);
}

// Long division of magnitudes (divisor not zero): quotient and remainder. Knuth's algorithm D over
// base 10^9 with the divisor scaled so that its top limb is at least half the base.
void divide_limbs(const Limbs& dividend, const Limbs& divisor, Limbs& quotient, Limbs& remainder) {
  if (compare_limbs(dividend, divisor) < 0) {
    quotient.count = 0;
    remainder = dividend;
    return;
  }
  if (divisor.count == 1) {
    const uint32_t rest = divide_small(dividend, divisor.limb[0], quotient);
    remainder.count = 1;
    remainder.limb[0] = rest;
    remainder.trim();
    return;
  }
  const size_t n = divisor.count;
  const size_t m = dividend.count - n;
  const uint32_t scale = kLimbBase / (divisor.limb[n - 1] + 1);
  Limbs u;
  Limbs v;
  multiply_small(dividend, scale, u);
  multiply_small(divisor, scale, v);
  if (u.count == dividend.count) u.limb[u.count] = 0;  // room for the top limb of the first step
  const uint64_t v_top = v.limb[n - 1];
  const uint64_t v_next = v.limb[n - 2];
  quotient.count = m + 1;
  for (size_t j = m + 1; j-- > 0;) {
    const uint64_t numerator = static_cast<uint64_t>(u.limb[j + n]) * kLimbBase + u.limb[j + n - 1];
    uint64_t q_hat = numerator / v_top;
    uint64_t r_hat = numerator % v_top;
    while (q_hat >= kLimbBase || q_hat * v_next > r_hat * kLimbBase + u.limb[j + n - 2]) {
      --q_hat;
      r_hat += v_top;
      if (r_hat >= kLimbBase) break;
    }
    // u[j .. j+n] -= q_hat * v. The products are split into limbs independently of one another, so
    // only the small borrow runs from place to place.
    int64_t borrow = 0;
    uint64_t carry = 0;  // high limb of the previous product
    for (size_t i = 0; i < n; ++i) {
      const uint64_t product = q_hat * v.limb[i];
      const uint64_t high = product / kLimbBase;
      const uint64_t low = product - high * kLimbBase;
      // In (-2 * base, base) before the correction; borrow becomes 0, -1 or -2.
      int64_t digit = static_cast<int64_t>(u.limb[i + j]) - static_cast<int64_t>(low) -
                      static_cast<int64_t>(carry) + borrow + 2 * static_cast<int64_t>(kLimbBase);
      const int64_t kept = digit >= 2 * static_cast<int64_t>(kLimbBase) ? 2 : (digit >= kLimbBase ? 1 : 0);
      digit -= kept * kLimbBase;
      borrow = kept - 2;
      u.limb[i + j] = static_cast<uint32_t>(digit);
      carry = high;
    }
    int64_t top = static_cast<int64_t>(u.limb[j + n]) - static_cast<int64_t>(carry) + borrow;
    if (top < 0) {
      // q_hat was one too large: add the divisor back.
      --q_hat;
      uint64_t add_carry = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t sum = static_cast<uint64_t>(u.limb[i + j]) + v.limb[i] + add_carry;
        u.limb[i + j] = static_cast<uint32_t>(sum % kLimbBase);
        add_carry = sum / kLimbBase;
      }
      top = top + kLimbBase + static_cast<int64_t>(add_carry);
      top %= kLimbBase;
    }
    u.limb[j + n] = static_cast<uint32_t>(top);
    quotient.limb[j] = static_cast<uint32_t>(q_hat);
  }
  quotient.trim();
  u.count = n;
  u.trim();
  divide_small(u, scale, remainder);
}

// Adds one; the caller checks the digit count afterwards.
void increment_limbs(Limbs& value) {
  for (size_t i = 0; i < value.count; ++i) {
    if (++value.limb[i] < kLimbBase) return;
    value.limb[i] = 0;
  }
  value.limb[value.count++] = 1;
}

// ---- Operators ------------------------------------------------------------------------------------

Status multiply(const Operand& a, const Operand& b, Decimal& out) {
  if (a.scale + b.scale > kMaxDigits) return Status::kLimit;
  if (a.is_zero() || b.is_zero()) {
    out.digits.assign("0");
  } else {
    const size_t places = a.digits.size() == 1 ? b.digits.size() + 1 : a.digits.size() + b.digits.size();
    if (places > kMaxDigits) return Status::kLimit;
    Limbs x;
    Limbs y;
    Limbs product;
    to_limbs(a.digits, 0, x);
    to_limbs(b.digits, 0, y);
    multiply_limbs(x, y, product);
    from_limbs(product, out.digits);
  }
  out.negative = a.negative != b.negative;
  out.scale = a.scale + b.scale;
  normalise(out);
  return Status::kOk;
}

Status divide(const Operand& a, const Operand& b, Decimal& out) {
  if (b.is_zero()) return Status::kDivisionByZero;
  // The dividend is shifted so that the integer quotient carries 18 fraction places.
  const int64_t shift =
      static_cast<int64_t>(b.scale) - static_cast<int64_t>(a.scale) + static_cast<int64_t>(kDivisionPlaces);
  const uint64_t dividend_zeros = shift >= 0 ? static_cast<uint64_t>(shift) : 0;
  const uint64_t divisor_zeros = shift < 0 ? static_cast<uint64_t>(-shift) : 0;
  if (a.digits.size() + dividend_zeros > kMaxDigits || b.digits.size() + divisor_zeros > kMaxDigits) {
    return Status::kLimit;
  }
  Limbs dividend;
  Limbs divisor;
  Limbs quotient;
  Limbs remainder;
  to_limbs(a.digits, dividend_zeros, dividend);
  to_limbs(b.digits, divisor_zeros, divisor);
  divide_limbs(dividend, divisor, quotient, remainder);
  // Half away from zero: round up when twice the remainder reaches the divisor.
  Limbs twice;
  multiply_small(remainder, 2, twice);
  if (compare_limbs(twice, divisor) >= 0) increment_limbs(quotient);
  from_limbs(quotient, out.digits);
  if (out.digits.size() > kMaxDigits) return Status::kLimit;
  out.negative = a.negative != b.negative;
  out.scale = kDivisionPlaces;
  normalise(out);
  return Status::kOk;
}

Status remainder_of(const Operand& a, const Operand& b, Decimal& out) {
  if (b.is_zero()) return Status::kModuloByZero;
  Alignment alignment;
  if (!align(a, b, alignment)) return Status::kLimit;
  if (compare_magnitudes(a.digits, alignment.left_zeros, b.digits, alignment.right_zeros) < 0) {
    out.digits.assign(a.digits);
    out.digits.append(alignment.left_zeros, '0');
  } else {
    Limbs dividend;
    Limbs divisor;
    Limbs quotient;
    Limbs remainder;
    to_limbs(a.digits, alignment.left_zeros, dividend);
    to_limbs(b.digits, alignment.right_zeros, divisor);
    divide_limbs(dividend, divisor, quotient, remainder);
    from_limbs(remainder, out.digits);
  }
  out.negative = a.negative;
  out.scale = alignment.scale;
  normalise(out);
  return Status::kOk;
}

Status apply_operator(const Operand& a, const Operand& b, char op, Decimal& out, bool& known) {
  known = true;
  switch (op) {
    case '+':
      return add_signed(a, a.negative, b, b.negative, out);
    case '-':
      return add_signed(a, a.negative, b, b.is_zero() ? b.negative : !b.negative, out);
    case '*':
      return multiply(a, b, out);
    case '/':
      return divide(a, b, out);
    case '%':
      return remainder_of(a, b, out);
    default:
      known = false;
      return Status::kOk;
  }
}

// ---- Places ----------------------------------------------------------------------------------------

// Adds one to a digit string in place (a carry out of all nines prepends "1").
void increment_digits(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

bool to_places(const Operand& a, int32_t places, bool round, Decimal& out) {
  const uint64_t n = a.digits.size();
  uint64_t cut = 0;
  uint64_t new_scale = 0;
  uint64_t zeros_after = 0;
  if (places >= 0) {
    if (static_cast<uint64_t>(places) >= a.scale) {
      out.negative = a.negative;
      out.digits.assign(a.digits);
      out.scale = a.scale;
      normalise(out);
      return true;
    }
    cut = a.scale - static_cast<uint64_t>(places);
    new_scale = static_cast<uint64_t>(places);
  } else {
    const uint64_t tens = static_cast<uint64_t>(-static_cast<int64_t>(places));
    if (tens > kMaxDigits) return false;
    cut = a.scale + tens;
    if (cut > kMaxDigits) return false;
    zeros_after = tens;
  }
  char first_removed = '0';
  if (cut > n) {
    out.digits.assign("0");
  } else if (cut == n) {
    out.digits.assign("0");
    first_removed = a.digits[0];
  } else {
    out.digits.assign(a.digits.substr(0, n - cut));
    first_removed = a.digits[n - cut];
  }
  if (round && first_removed >= '5') {
    increment_digits(out.digits);
    if (out.digits.size() > kMaxDigits) return false;
  }
  if (out.digits.size() + zeros_after > kMaxDigits) return false;
  out.digits.append(zeros_after, '0');
  out.negative = a.negative;
  out.scale = new_scale;
  normalise(out);
  return true;
}

bool places_value(const YLValue* value, int32_t places, bool round, YLValue* out) {
  if (out != nullptr) *out = yl_value_null();
  Operand a;
  if (!unpack(value, a)) return false;
  Decimal result;
  if (!to_places(a, places, round, result)) return false;
  store(result, out);
  return true;
}

// Floor (direction -1) or ceiling (+1): truncate, then step away when a fraction was dropped.
bool whole_value(const YLValue* value, int direction, YLValue* out) {
  if (out != nullptr) *out = yl_value_null();
  Operand a;
  if (!unpack(value, a)) return false;
  Decimal truncated;
  if (!to_places(a, 0, false, truncated)) return false;
  const bool step = a.scale != 0 && (direction < 0 ? a.negative : !a.negative);
  if (!step) {
    store(truncated, out);
    return true;
  }
  Operand whole;
  view_of(truncated, whole);
  Operand one;
  const YLValue one_value = yl_value_integer(direction);
  unpack(&one_value, one);
  Decimal result;
  if (add_signed(whole, whole.negative, one, one.negative, result) != Status::kOk) return false;
  store(result, out);
  return true;
}

// ---- Parsing and rendering --------------------------------------------------------------------------

bool parse(std::string_view text, Decimal& out) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  if (begin == end) return false;
  if (text[end - 1] == 'M' || text[end - 1] == 'm') {
    --end;
    while (end > begin && is_space(text[end - 1])) --end;
    if (begin == end) return false;
  }
  out.negative = false;
  if (text[begin] == '+' || text[begin] == '-') {
    out.negative = text[begin] == '-';
    ++begin;
    if (begin == end) return false;
  }
  // Digits with at most one point; the point may lead (".5") or trail ("5.").
  const char* body = text.data() + begin;
  const size_t length = end - begin;
  size_t point = length;
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(body[i] - '0') < 10) continue;
    if (body[i] != '.' || point != length) return false;
    point = i;
  }
  const size_t digit_count = point == length ? length : length - 1;
  if (digit_count == 0 || digit_count > kMaxDigits) return false;
  out.digits.assign(body, point);
  if (point < length) out.digits.append(body + point + 1, length - point - 1);
  const uint64_t scale = point == length ? 0 : length - point - 1;
  out.scale = scale;
  normalise(out);
  return true;
}

char* render(const Operand& a) {
  const uint64_t n = a.digits.size();
  std::string text;
  text.reserve(n + a.scale + 3);
  if (a.negative) text.push_back('-');
  if (a.scale == 0) {
    text.append(a.digits);
  } else if (a.scale < n) {
    text.append(a.digits.substr(0, n - a.scale));
    text.push_back('.');
    text.append(a.digits.substr(n - a.scale));
  } else {
    text.append("0.");
    text.append(a.scale - n, '0');
    text.append(a.digits);
  }
  return yl_xstrndup(text.data(), text.size());
}

const char* status_text(Status status) {
  switch (status) {
    case Status::kDivisionByZero:
      return "division by zero";
    case Status::kModuloByZero:
      return "modulo by zero";
    default:
      return "DECIMAL result exceeds the 4096-digit safety limit";
  }
}

void set_error(char** out_error, const char* text) {
  if (out_error != nullptr) *out_error = yl_xstrdup(text);
}

}  // namespace

extern "C" {

YLValue yl_value_decimal_n(const char* text, size_t length, bool* ok) {
  Decimal result;
  const bool parsed = parse(text == nullptr ? std::string_view() : std::string_view(text, length), result);
  if (ok != nullptr) *ok = parsed;
  return parsed ? make_value(result) : yl_value_null();
}

YLValue yl_value_decimal(const char* text, bool* ok) {
  return yl_value_decimal_n(text, text == nullptr ? 0 : std::strlen(text), ok);
}

char* yl_decimal_to_string(const YLValue* value) {
  Operand a;
  if (value == nullptr || value->kind != YL_VALUE_DECIMAL || !unpack(value, a)) {
    return yl_xstrdup(kInvalidDecimalText);
  }
  return render(a);
}

bool yl_decimal_is_zero(const YLValue* value) {
  if (value == nullptr) return false;
  if (value->kind == YL_VALUE_INTEGER) return value->as.integer == 0;
  Operand a;
  return value->kind == YL_VALUE_DECIMAL && unpack(value, a) && a.is_zero();
}

int yl_decimal_compare(const YLValue* left, const YLValue* right, bool* ok) {
  if (ok != nullptr) *ok = false;
  Operand a;
  Operand b;
  Alignment alignment;
  if (!unpack(left, a) || !unpack(right, b) || !align(a, b, alignment)) return 0;
  if (ok != nullptr) *ok = true;
  return order_of(a, b, alignment);
}

int yl_decimal_compare_exact(const YLValue* left, const YLValue* right, bool* ok) {
  if (ok != nullptr) *ok = false;
  Operand a;
  Operand b;
  Alignment alignment;
  if (!unpack(left, a) || !unpack(right, b)) return 0;
  align(a, b, alignment);  // only the zero counts are used, so the limit does not apply
  if (ok != nullptr) *ok = true;
  return order_of(a, b, alignment);
}

bool yl_decimal_binary(const YLValue* left, const YLValue* right, char op, YLValue* out, char** out_error) {
  if (out != nullptr) *out = yl_value_null();
  if (out_error != nullptr) *out_error = nullptr;
  Operand a;
  Operand b;
  if (!unpack(left, a) || !unpack(right, b)) {
    set_error(out_error, "DECIMAL arithmetic accepts only DECIMAL and INTEGER operands");
    return false;
  }
  Decimal result;
  bool known = false;
  const Status status = apply_operator(a, b, op, result, known);
  if (!known) {
    set_error(out_error, "unsupported DECIMAL operation");
    return false;
  }
  if (status != Status::kOk) {
    set_error(out_error, status_text(status));
    return false;
  }
  store(result, out);
  return true;
}

bool yl_decimal_negate(const YLValue* value, YLValue* out) {
  if (out != nullptr) *out = yl_value_null();
  Operand a;
  if (!unpack(value, a)) return false;
  Decimal result{!a.is_zero() && !a.negative, std::string(a.digits), a.scale};
  store(result, out);
  return true;
}

bool yl_decimal_abs(const YLValue* value, YLValue* out) {
  if (out != nullptr) *out = yl_value_null();
  Operand a;
  if (!unpack(value, a)) return false;
  Decimal result{false, std::string(a.digits), a.scale};
  store(result, out);
  return true;
}

bool yl_decimal_truncate_to_integer(const YLValue* value, int64_t* out) {
  if (out == nullptr) return false;
  Operand a;
  if (!unpack(value, a)) return false;
  uint64_t magnitude = 0;
  if (a.scale < a.digits.size()) {
    for (const char c : a.digits.substr(0, a.digits.size() - a.scale)) {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
  }
  constexpr uint64_t kSignedLimit = static_cast<uint64_t>(INT64_MAX);
  if (a.negative) {
    if (magnitude > kSignedLimit + 1) return false;
    *out = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > kSignedLimit) return false;
    *out = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool yl_decimal_round_places(const YLValue* value, int32_t places, YLValue* out) {
  return places_value(value, places, true, out);
}

bool yl_decimal_truncate_places(const YLValue* value, int32_t places, YLValue* out) {
  return places_value(value, places, false, out);
}

bool yl_decimal_floor_value(const YLValue* value, YLValue* out) {
  return whole_value(value, -1, out);
}

bool yl_decimal_ceil_value(const YLValue* value, YLValue* out) {
  return whole_value(value, 1, out);
}

}  // extern "C"
