// The JSON value codec: a recursive encoder into a growing heap buffer and a recursive-descent decoder
// over NUL-terminated text. Both recursions are bounded by the 128-level nesting limit.
#include "runtime/json.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/decimal.h"
#include "runtime/platform.h"
#include "runtime/value_internal.h"

namespace {

// Turns values into JSON text and JSON text back into values. Encoding recurses through
// Encoder::encode, which appends to one buffer that is handed out only on success. Decoding moves
// one cursor through the text: parse_value picks a reader by the next character, and containers
// call it again for their parts. Open containers share one stack of values, which works because an
// inner container clears its part before the outer one adds to it. Both directions keep the first
// error text for the caller and free it themselves when the caller does not want it.
constexpr int kMaxDepth = YL_JSON_MAX_DEPTH;
constexpr size_t kMessageSize = 512;
constexpr size_t kInnerMessageLimit = 383;
constexpr size_t kWholeMessageLimit = 511;

// printf-style message on the process heap: formatted into 512 bytes, a longer one into an allocation
// of its exact size.
char* format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* format_message(const char* format, ...) {
  char buffer[kMessageSize];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) return yl_xstrdup("JSON operation failed");
  if (static_cast<size_t>(length) < sizeof buffer) return yl_xstrdup(buffer);
  char* text = static_cast<char*>(yl_xmalloc(static_cast<size_t>(length) + 1));
  // The argument list was used up by the first pass and ended, so it is started afresh for the
  // second one.
  va_start(args, format);
  std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
  va_end(args);
  return text;
}

// Numbers are written and read in the C locale whatever locale the process has chosen, so that the
// decimal point stays '.'. Null when the locale cannot be made; the current one is used then.
locale_t c_locale() {
  // Made once, on the first call, and kept for the life of the process; C++ makes the
  // initialization of a local static run only once even when threads race for it.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// ---- Encoding ---------------------------------------------------------------------------------------

// Encoder output: always NUL-terminated; the capacity starts at 128 bytes and doubles until it fits.
struct YLJsonBuffer {
  char* text = nullptr;
  size_t length = 0;
  size_t capacity = 0;

  YLJsonBuffer() = default;
  YLJsonBuffer(const YLJsonBuffer&) = delete;
  YLJsonBuffer& operator=(const YLJsonBuffer&) = delete;
  ~YLJsonBuffer() { std::free(text); }

  void reserve(size_t extra) {
    // The extra byte is for the NUL that append writes after the data. An empty buffer asked for
    // 200 bytes needs 201, so the capacity goes from 128 to 256.
    const size_t needed = length + extra + 1;
    if (needed <= capacity) return;
    size_t grown = capacity == 0 ? 128 : capacity;
    while (grown < needed) grown *= 2;
    text = static_cast<char*>(yl_xrealloc(text, grown));
    capacity = grown;
  }
  void append(const char* bytes, size_t count) {
    reserve(count);
    std::memcpy(text + length, bytes, count);
    length += count;
    text[length] = '\0';
  }
  void append(const char* nul_terminated) { append(nul_terminated, std::strlen(nul_terminated)); }
  void push(char c) { append(&c, 1); }
  // Hands the heap text to the caller, who frees it, and leaves the buffer empty so that its
  // destructor frees nothing.
  char* release() {
    reserve(0);
    char* result = text;
    text = nullptr;
    length = capacity = 0;
    return result;
  }
};

// Bytes that a JSON string cannot hold as they are.
bool needs_escape(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\';
}

void append_escaped(YLJsonBuffer& out, const char* bytes, size_t length) {
  // Room for the text and its two quotation marks, enough when nothing needs an escape; each
  // escape may grow the buffer further.
  out.reserve(length + 2);
  out.push('"');
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (size_t i = 0; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (!needs_escape(byte)) continue;
    out.append(bytes + run, i - run);
    run = i + 1;
    switch (byte) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      default: {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", byte);
        out.append(escape, 6);
      }
    }
  }
  // The stretch after the last escape is still pending, or the whole string when there was no
  // escape.
  out.append(bytes + run, length - run);
  out.push('"');
}

// One encoder serves one value tree. After a failure `out` still holds the text written so far, so
// it must be used only when encode returned true.
class Encoder {
 public:
  YLJsonBuffer out;
  char* error = nullptr;  // the first error, owned

  ~Encoder() { std::free(error); }

  bool encode(const YLValue* value, int depth) {
    // The root has depth 0 and each container adds 1 for its parts, so a value at depth 128 passes
    // and one at 129 fails. This also stops a container that holds itself from recursing without
    // end.
    if (depth > kMaxDepth) return fail(format_message("JSON nesting exceeds %d levels", kMaxDepth));
    if (value == nullptr) {
      out.append("null", 4);
      return true;
    }
    switch (value->kind) {
      case YL_VALUE_NULL:
        out.append("null", 4);
        return true;
      case YL_VALUE_LOGICAL:
        if (value->as.logical != 0) {
          out.append("true", 4);
        } else {
          out.append("false", 5);
        }
        return true;
      case YL_VALUE_INTEGER: {
        char digits[32];
        const int length = std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(value->as.integer));
        out.append(digits, static_cast<size_t>(length));
        return true;
      }
      case YL_VALUE_NUMBER:
        return encode_number(value->as.number);
      // Written as a bare number, not a string. The decoder makes only INTEGER or NUMBER values
      // from numbers, so a DECIMAL does not come back as one.
      case YL_VALUE_DECIMAL: {
        char* digits = yl_decimal_to_string(value);
        out.append(digits);
        std::free(digits);
        return true;
      }
      // All three text kinds become plain JSON strings, so a DATE or DATETIME is read back as a
      // STRING.
      case YL_VALUE_STRING:
      case YL_VALUE_DATE:
      case YL_VALUE_DATETIME:
        append_escaped(out, yl_value_string_data(value), yl_value_string_length(value));
        return true;
      case YL_VALUE_ARRAY:
        return encode_array(value, depth);
      case YL_VALUE_MAP:
        return encode_map(value, depth);
      case YL_VALUE_CODEBLOCK:
      case YL_VALUE_OBJECT:
      case YL_VALUE_ERROR:
        return fail(format_message("JSON cannot encode %s values", yl_value_kind_name(value->kind)));
      default:
        return fail(format_message("JSON cannot encode value kind %s", yl_value_kind_name(value->kind)));
    }
  }

 private:
  // Takes over the message in either case: the first is kept and a later one freed. It returns
  // false so that a caller can report and leave in one statement.
  bool fail(char* message) {
    if (error == nullptr) {
      error = message;
    } else {
      std::free(message);
    }
    return false;
  }

  bool encode_number(double number) {
    // Written as a negated <= because each comparison with NaN is false; the one test thus catches
    // NaN and both infinities.
    if (!(std::fabs(number) <= std::numeric_limits<double>::max()))
      return fail(yl_xstrdup("JSON cannot encode NaN or Infinity"));
    if (number == 0.0) {
      out.push('0');  // negative zero too
      return true;
    }
    // 17 significant digits are enough to read back the same double: 0.1 becomes
    // 0.10000000000000001. The longest results, such as -1.2345678901234567e-308, take 24
    // characters. A whole number prints without a point, so 3.0 becomes 3 and is read back as an
    // INTEGER.
    char digits[40];
    // uselocale changes the calling thread only, and the earlier locale is put back right after
    // the conversion, so the rest of the process does not notice.
    const locale_t previous = c_locale() != static_cast<locale_t>(0) ? uselocale(c_locale()) : nullptr;
    const int length = std::snprintf(digits, sizeof digits, "%.17g", number);
    if (previous != nullptr) uselocale(previous);
    out.append(digits, static_cast<size_t>(length));
    return true;
  }

  bool encode_array(const YLValue* array, int depth) {
    out.push('[');
    const size_t count = yl_array_count(array);
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out.push(',');
      if (!encode(yl_array_at(array, i), depth + 1)) return false;
    }
    out.push(']');
    return true;
  }

  bool encode_map(const YLValue* map, int depth) {
    out.push('{');
    const size_t count = yl_map_count(map);
    for (size_t i = 0; i < count; ++i) {
      const YLMapEntry* entry = yl_map_entry_at(map, i);
      // JSON has only string keys. Keys of other kinds are refused rather than converted, as
      // INTEGER 1 and STRING "1" would otherwise give the same member name twice.
      if (entry->key.kind != YL_VALUE_STRING)
        return fail(yl_xstrdup("JSON object keys must be STRING values"));
      if (i > 0) out.push(',');
      append_escaped(out, yl_value_string_data(&entry->key), yl_value_string_length(&entry->key));
      out.push(':');
      if (!encode(&entry->value, depth + 1)) return false;
    }
    out.push('}');
    return true;
  }
};

// ---- Decoding ---------------------------------------------------------------------------------------

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the code point into groups of 6 bits, the leading byte telling how many bytes follow:
// 0x20AC becomes E2 82 AC. The caller has to combine surrogate pairs first, since a lone half
// would be encoded like any other three-byte value.
void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Releases a value under construction unless it is handed on.
class OwnedValue {
 public:
  OwnedValue() : value_(yl_value_null()) {}
  explicit OwnedValue(YLValue value) : value_(value) {}
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  ~OwnedValue() { yl_value_release(&value_); }
  YLValue* get() { return &value_; }
  // Leaves a null value behind, so the destructor has nothing of the caller's to release.
  YLValue take() {
    YLValue value = value_;
    value_ = yl_value_null();
    return value;
  }

 private:
  YLValue value_;
};

// The elements (or key and value pairs) of one container being read, kept on the decoder's shared
// stack while there are at most kExactRoom of them, so that a small container gets storage for exactly
// what it holds once it closes; a larger one takes them over and grows by the usual rule. A repeated
// MAP key releases the new key and the old value when it is met, as storing it would. Whatever happens,
// everything read ends up in the container before it is handed on or released.
class Gathered {
 public:
  static constexpr size_t kExactRoom = 8;

  // base_ marks where this container's part of the shared stack begins. Objects of this class must
  // end in the reverse order of their creation, which the nesting of the parse calls ensures.
  Gathered(std::vector<YLValue>* stack, YLValue container, size_t width)
      : stack_(stack), base_(stack->size()), width_(width), container_(container) {}
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  // On an error path this moves the values still on the stack into the container, so that
  // releasing the container releases them too. After a successful close both steps find nothing
  // left to do.
  ~Gathered() {
    (void)store_gathered();
    yl_value_release(&container_);
  }

  bool add_element(YLValue element) {
    if (direct_) return yl_array_append(&container_, element);
    // The ninth element finds the room used up: the first eight move into the container, and from
    // then on each element goes straight there.
    if (gathered() < kExactRoom) {
      stack_->push_back(element);
      return true;
    }
    return store_gathered() && yl_array_append(&container_, element);
  }

  bool add_member(YLValue key, YLValue value) {
    if (direct_) return yl_map_set(&container_, key, value);
    // The search covers at most eight pairs and comes before the room check, so a repeated key
    // does not push a full small map over the limit. In {"a":1,"b":2,"a":3} the pair for a keeps
    // its first place and gets the value 3.
    for (size_t at = base_; at < stack_->size(); at += 2) {
      if (!yl_value_equal(&(*stack_)[at], &key)) continue;
      YLValue old = (*stack_)[at + 1];
      (*stack_)[at + 1] = value;
      yl_value_release(&key);
      yl_value_release(&old);
      return true;
    }
    if (gathered() < kExactRoom) {
      stack_->push_back(key);
      stack_->push_back(value);
      return true;
    }
    return store_gathered() && yl_map_set(&container_, key, value);
  }

  // The container with everything read, sized to fit when it stayed small.
  bool close(YLValue* out) {
    if (!store_gathered()) return false;
    *out = container_;
    container_ = yl_value_null();
    return true;
  }

 private:
  size_t gathered() const { return (stack_->size() - base_) / width_; }

  // Moves what is gathered into the container, in order of reading.
  bool store_gathered() {
    if (direct_) return true;
    // Set before the move, so that a later close or the destructor does not store the same values
    // a second time.
    direct_ = true;
    const size_t count = gathered();
    // An empty container reserves nothing. The result of the reservation is ignored, because the
    // appends below report their own success.
    if (count > 0) {
      if (width_ == 1) {
        (void)yl_value_detail::array_reserve(&container_, count);
      } else {
        (void)yl_value_detail::map_reserve(&container_, count);
      }
    }
    bool ok = true;
    // The loop goes on after a failed store, so each gathered value is handed over once and none
    // is left on the stack.
    for (size_t at = base_; at < stack_->size(); at += width_) {
      const bool stored = width_ == 1 ? yl_array_append(&container_, (*stack_)[at])
                                      : yl_map_set(&container_, (*stack_)[at], (*stack_)[at + 1]);
      ok = ok && stored;
    }
    // Only the slots are dropped here. Their values were handed to the container above, and
    // resizing releases nothing by itself.
    stack_->resize(base_);
    return ok;
  }

  std::vector<YLValue>* stack_;
  size_t base_;
  size_t width_; /* 1 for an ARRAY's elements, 2 for a MAP's key and value pairs */
  YLValue container_;
  bool direct_ = false;
};

// Decoder state: the text, the cursor, the first error (owned) and the containers now open.
struct YLJsonParser {
  const char* start = nullptr;
  const char* cursor = nullptr;
  char* error = nullptr;
  int depth = 0;
  std::string scratch;            // bytes of the string being read, reused from string to string
  std::vector<YLValue> gathered;  // what the open containers have read so far (see Gathered)

  YLJsonParser() = default;
  YLJsonParser(const YLJsonParser&) = delete;
  YLJsonParser& operator=(const YLJsonParser&) = delete;
  ~YLJsonParser() { std::free(error); }

  // Records "JSON error at byte N: message" at `at` (only the first error) and answers false.
  bool fail_at(const char* at, const char* message) {
    // The innermost failure is reported first, so its message wins and outer readers can simply
    // return false. Offsets count from 0: in [1 2] the missing comma is reported at byte 3.
    if (error != nullptr) return false;
    std::string inner(message);
    if (inner.size() > kInnerMessageLimit) inner.resize(kInnerMessageLimit);
    char* whole =
        format_message("JSON error at byte %zu: %s", static_cast<size_t>(at - start), inner.c_str());
    if (std::strlen(whole) > kWholeMessageLimit) whole[kWholeMessageLimit] = '\0';
    error = whole;
    return false;
  }
  bool fail(const char* message) { return fail_at(cursor, message); }

  void skip_space() {
    while (is_json_space(*cursor)) ++cursor;
  }

  // Writes *out only on success, so a caller's null value stays null after a failure and needs no
  // release.
  bool parse_value(YLValue* out) {
    skip_space();
    const char c = *cursor;
    if (c == '"') {
      // parse_string appends, so the shared buffer has to be emptied before each string.
      scratch.clear();
      if (!parse_string(scratch)) return false;
      *out = yl_value_string_n(scratch.data(), scratch.size());
      return true;
    }
    if (c == '[') return parse_array(out);
    if (c == '{') return parse_object(out);
    if (c == '-' || is_digit(c)) return parse_number(out);
    // strncmp stops at the NUL, so a short text is not read past its end. Only the prefix is
    // tested: trueish gives true here and then fails in the caller at the byte after it.
    if (std::strncmp(cursor, "true", 4) == 0) {
      cursor += 4;
      *out = yl_value_logical(true);
      return true;
    }
    if (std::strncmp(cursor, "false", 5) == 0) {
      cursor += 5;
      *out = yl_value_logical(false);
      return true;
    }
    if (std::strncmp(cursor, "null", 4) == 0) {
      cursor += 4;
      *out = yl_value_null();
      return true;
    }
    return fail("expected a JSON value");
  }

  // Opens a container at the cursor's bracket, refusing the 129th level.
  bool open_container() {
    // Checked before the cursor moves, so the error points at the bracket that goes too deep. The
    // depth is lowered only when a container closes well, since a failure ends the whole decoding.
    if (depth >= kMaxDepth) {
      char message[64];
      std::snprintf(message, sizeof message, "nesting exceeds %d levels", kMaxDepth);
      return fail(message);
    }
    ++depth;
    ++cursor;
    return true;
  }

  bool parse_array(YLValue* out) {
    if (!open_container()) return false;
    Gathered array(&gathered, yl_value_array(), 1);
    skip_space();
    // An empty array is recognised only here, before the first element. After a comma a value must
    // follow, so [1,] fails with "expected a JSON value".
    if (*cursor == ']') {
      ++cursor;
    } else {
      for (;;) {
        YLValue element = yl_value_null();
        if (!parse_value(&element)) return false;
        if (!array.add_element(element)) return fail("JSON operation failed");
        skip_space();
        if (*cursor == ',') {
          ++cursor;
          continue;
        }
        if (*cursor == ']') {
          ++cursor;
          break;
        }
        return fail("expected ',' or ']' in array");
      }
    }
    --depth;
    return array.close(out) || fail("JSON operation failed");
  }

  bool parse_object(YLValue* out) {
    if (!open_container()) return false;
    Gathered map(&gathered, yl_value_map(), 2);
    skip_space();
    if (*cursor == '}') {
      ++cursor;
    } else {
      for (;;) {
        skip_space();
        if (*cursor != '"') return fail("expected string key in object");
        scratch.clear();
        if (!parse_string(scratch)) return false;
        // The key is copied out of scratch now, because reading the member's value may overwrite
        // that buffer. The owner releases the key if the colon or the value turns out to be
        // missing.
        OwnedValue key(yl_value_string_n(scratch.data(), scratch.size()));
        skip_space();
        if (*cursor != ':') return fail("expected ':' after object key");
        ++cursor;
        OwnedValue member;
        if (!parse_value(member.get())) return false;
        // Both values leave their owners together, and from here on the map side is responsible
        // for them.
        if (!map.add_member(key.take(), member.take())) return fail("JSON operation failed");
        skip_space();
        if (*cursor == ',') {
          ++cursor;
          continue;
        }
        if (*cursor == '}') {
          ++cursor;
          break;
        }
        return fail("expected ',' or '}' in object");
      }
    }
    --depth;
    return map.close(out) || fail("JSON operation failed");
  }

  // Scans with p and moves the cursor only on success, so range errors and most grammar errors
  // point at the start of the number. Whole numbers become INTEGER when they fit in 64 bits; the
  // others, and those with a fraction or exponent, become NUMBER.
  bool parse_number(YLValue* out) {
    const char* begin = cursor;
    const char* p = cursor;
    if (*p == '-') ++p;
    if (!is_digit(*p)) return false;  // the one failure without a message
    if (*p == '0' && is_digit(p[1])) return fail_at(begin, "leading zero in number");
    while (is_digit(*p)) ++p;
    bool integral = true;
    if (*p == '.') {
      integral = false;
      ++p;
      if (!is_digit(*p)) return fail_at(begin, "expected digit after decimal point");
      while (is_digit(*p)) ++p;
    }
    if (*p == 'e' || *p == 'E') {
      integral = false;
      ++p;
      if (*p == '+' || *p == '-') ++p;
      if (!is_digit(*p)) return fail_at(begin, "expected exponent digits");
      while (is_digit(*p)) ++p;
    }
    const size_t length = static_cast<size_t>(p - begin);
    // The length counts a minus sign too, so -123456789012345678, with 19 characters, takes the
    // slower path below. The largest value here is 999999999999999999, well under 2^63.
    if (integral && length <= 18) {
      // At most 18 digits cannot overflow 64 bits.
      int64_t magnitude = 0;
      for (const char* d = *begin == '-' ? begin + 1 : begin; d < p; ++d)
        magnitude = magnitude * 10 + (*d - '0');
      cursor = p;
      *out = yl_value_integer(*begin == '-' ? -magnitude : magnitude);
      return true;
    }
    // The token alone, so that the C library reads no further than the grammar did.
    const std::string token(begin, length);
    if (integral) {
      // strtoll sets errno on overflow but does not clear it on success, so an old value would be
      // mistaken for a failure. 9223372036854775807 stays an INTEGER, while 9223372036854775808
      // falls through and becomes a NUMBER.
      errno = 0;
      const long long integer = std::strtoll(token.c_str(), nullptr, 10);
      if (errno == 0) {
        cursor = p;
        *out = yl_value_integer(integer);
        return true;
      }
    }
    errno = 0;
    const double number = c_locale() != static_cast<locale_t>(0)
                              ? strtod_l(token.c_str(), nullptr, c_locale())
                              : std::strtod(token.c_str(), nullptr);
    // 1e400 is refused as too large. The C library may also set ERANGE for a result too close to
    // zero, and such a number is then refused as well.
    if (errno == ERANGE || !std::isfinite(number))
      return fail_at(begin, "number is outside the supported range");
    cursor = p;
    *out = yl_value_number(number);
    return true;
  }

  // Reads four hexadecimal digits at the cursor; false (cursor at the first other byte) otherwise.
  bool read_hex4(uint32_t& code) {
    code = 0;
    for (int i = 0; i < 4; ++i) {
      // The NUL has no hexadecimal value, so a text that ends inside the escape stops the loop
      // before the cursor passes its end.
      const int digit = hex_value(*cursor);
      if (digit < 0) return false;
      code = code * 16 + static_cast<uint32_t>(digit);
      ++cursor;
    }
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    uint32_t code = 0;
    if (!read_hex4(code)) return fail("invalid Unicode escape");
    if (code >= 0xDC00 && code <= 0xDFFF) return fail("unexpected low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (cursor[0] != '\\' || cursor[1] != 'u')
        return fail("high surrogate is not followed by a low surrogate");
      cursor += 2;
      uint32_t low = 0;
      if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("invalid low surrogate");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  // Appends the bytes of the string at the cursor (its opening quotation mark) to `out`.
  bool parse_string(std::string& out) {
    ++cursor;
    for (;;) {
      // Copy the plain run in one step.
      const char* run = cursor;
      while (static_cast<unsigned char>(*cursor) >= 0x20 && *cursor != '"' && *cursor != '\\') ++cursor;
      out.append(run, static_cast<size_t>(cursor - run));
      const char c = *cursor;
      if (c == '"') {
        ++cursor;
        return true;
      }
      // The end of the text is tested before the cursor moves on, here and again after a
      // backslash, so the cursor never passes the NUL.
      if (c == '\0') return fail("unterminated string");
      ++cursor;
      // Only a backslash or a control character can be left at this point. The cursor has already
      // moved, so the error position is the byte after the control character.
      if (c != '\\') return fail("unescaped control character in string");
      const char escape = *cursor;
      if (escape == '\0') return fail("unterminated escape sequence");
      ++cursor;
      switch (escape) {
        case '"':
        case '/':
        case '\\':
          out.push_back(escape);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          if (!parse_unicode_escape(out)) return false;
          break;
        default: {
          char message[48];
          std::snprintf(message, sizeof message, "invalid escape sequence '\\%c'", escape);
          return fail(message);
        }
      }
    }
  }
};

}  // namespace

extern "C" {

// Both outputs are cleared first, so after the call at most one of them holds a text, which the
// caller must free. A NULL value encodes as null.
bool yl_json_encode_value(const YLValue* value, char** out_text, char** out_error) {
  if (out_text != nullptr) *out_text = nullptr;
  if (out_error != nullptr) *out_error = nullptr;
  Encoder encoder;
  if (!encoder.encode(value, 0)) {
    if (out_error != nullptr) {
      *out_error = encoder.error;
      // Clearing the field passes ownership on; otherwise the encoder's destructor would free the
      // text the caller has just received.
      encoder.error = nullptr;
    }
    return false;
  }
  if (out_text != nullptr) *out_text = encoder.out.release();
  return true;
}

bool yl_json_decode_value(const char* text, YLValue* out_value, char** out_error) {
  if (out_value != nullptr) *out_value = yl_value_null();
  if (out_error != nullptr) *out_error = nullptr;
  YLJsonParser parser;
  // A NULL text is read as an empty one and so fails with "expected a JSON value" at byte 0.
  parser.start = parser.cursor = text == nullptr ? "" : text;
  OwnedValue result;
  bool ok = parser.parse_value(result.get());
  if (ok) {
    parser.skip_space();
    // A complete value followed by anything but space is an error. The value already read is still
    // held by `result`, which releases it on return.
    if (*parser.cursor != '\0') ok = parser.fail("unexpected trailing content");
  }
  if (!ok) {
    // The error text can be NULL even though decoding failed, namely for a minus sign without a
    // digit after it, so callers must go by the returned flag.
    if (out_error != nullptr) {
      *out_error = parser.error;
      parser.error = nullptr;
    }
    return false;
  }
  if (out_value != nullptr) *out_value = result.take();
  return true;
}

}  // extern "C"
