/* The strict JSON reader of form sources: a recursive descent over one cursor that knows its line. */
#include "forms/form_json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qarvi::forms {
namespace {

/* Nesting deeper than this is refused whatever the limits say, so no input can exhaust the native stack
 * through the reader's recursion (or the recursive release of the tree it builds). */
constexpr uint32_t kDeepestNesting = 4096;

/* What a failed step returns: NULL to the value readers, false to the others. */
struct Failed {
  // The two conversions let one "return fail(...)" serve methods that return a node and methods
  // that return bool.
  operator std::unique_ptr<YLFJsonValue>() const { return nullptr; }
  operator bool() const { return false; }
};

// A one-shot parser: value() dispatches on the first byte, and object() and array() call it again
// one level deeper. Each reader starts with the cursor on its first byte and leaves it just past
// its last one; whitespace is skipped by the callers between tokens. The text is not copied, so it
// must outlive the reader. The cursor never passes length_, which keeps the subtractions from
// length_ from wrapping.
class Reader {
 public:
  Reader(const char* origin, const char* text, size_t length, const YLFormLimits& limits, YLFormError* error)
      : origin_(origin != nullptr && origin[0] != '\0' ? origin : "<memory>"),
        text_(text),
        length_(length),
        max_depth_(limits.max_depth < kDeepestNesting ? limits.max_depth : kDeepestNesting),
        max_string_(limits.max_string_bytes),
        max_nodes_(limits.max_controls > 15609 ? 1000000 : (uint64_t{limits.max_controls} + 16) * 64),
        error_(error) {}

  std::unique_ptr<YLFJsonValue> document() {
    skip_whitespace();
    std::unique_ptr<YLFJsonValue> root = value(0);
    if (root == nullptr) return nullptr;
    skip_whitespace();
    // Whatever follows the root must be whitespace, so "{} {}" is refused with the error at the
    // second brace.
    if (pos_ != length_) return fail_syntax("trailing data after JSON document");
    return root;
  }

 private:
  /* Sets the error at the cursor; returns NULL for the caller's return. */
  Failed fail(YLFormStatus status, const char* code, const char* message) {
    // The position is that of the cursor at the time of the call, so callers leave the cursor on
    // the offending byte before they fail.
    yl_form_set_error(error_, status, code, pos_, line_, column(), "%s: %s", origin_, message);
    return {};
  }
  Failed fail_syntax(const char* message) { return fail(YL_FORM_JSON_ERROR, "YLF7003", message); }
  Failed fail_limit(const char* message) { return fail(YL_FORM_LIMIT_EXCEEDED, "YLF7010", message); }

  // Counts bytes from the start of the line: with line_start_ 10 and pos_ 14 the column is 5.
  uint32_t column() const { return static_cast<uint32_t>(pos_ - line_start_ + 1); }
  bool at_end() const { return pos_ >= length_; }
  char peek() const { return text_[pos_]; }

  // Line counting happens here and nowhere else. That is enough because a raw line feed inside a
  // string is refused as a control byte, so line feeds can be accepted only between tokens. CR LF
  // counts once, since the carriage return is plain whitespace.
  void skip_whitespace() {
    while (!at_end()) {
      char c = peek();
      if (c == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  /* A new node of `kind` at the cursor, counted against the node limit. */
  std::unique_ptr<YLFJsonValue> node(YLFJsonKind kind) {
    // The count is raised before the test, so with a limit of 7424 the node numbered 7425 is the
    // first one refused.
    if (++nodes_ > max_nodes_) return fail_limit("JSON node limit exceeded");
    auto made = std::make_unique<YLFJsonValue>();
    made->kind = kind;
    made->offset = pos_;
    made->line = line_;
    made->column = column();
    return made;
  }

  std::unique_ptr<YLFJsonValue> value(uint32_t depth) {
    // Scalars use up a level too: "[[1]]" reads values at depths 0, 1 and 2 and so needs a limit
    // of at least 3.
    if (depth >= max_depth_) return fail_limit("JSON nesting exceeds configured depth limit");
    if (at_end()) return fail_syntax("expected a JSON value");
    char c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      // The node is made before the string is read, which places it at the opening quote.
      std::unique_ptr<YLFJsonValue> made = node(YLF_JSON_STRING);
      if (made == nullptr || !string(&made->string)) return nullptr;
      return made;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // word() has already moved the cursor, so these nodes stand just after the word. In "truex"
    // the word matches and the x is left for the caller, which refuses it as trailing data or a
    // missing separator.
    if (word("true")) return literal(YLF_JSON_BOOLEAN, true);
    if (word("false")) return literal(YLF_JSON_BOOLEAN, false);
    if (word("null")) return literal(YLF_JSON_NULL, false);
    return fail_syntax("expected a JSON value");
  }

  /* Steps over `text` when the input continues with it. */
  bool word(const char* text) {
    size_t size = std::strlen(text);
    if (length_ - pos_ < size || std::memcmp(text_ + pos_, text, size) != 0) return false;
    pos_ += size;
    return true;
  }

  std::unique_ptr<YLFJsonValue> literal(YLFJsonKind kind, bool truth) {
    std::unique_ptr<YLFJsonValue> made = node(kind);
    if (made != nullptr) made->boolean = truth;
    return made;
  }

  // The bounds test is built in, so number() can probe for a digit at the very end of the input.
  bool digit_at(size_t at) const { return at < length_ && text_[at] >= '0' && text_[at] <= '9'; }
  void skip_digits() {
    while (digit_at(pos_)) ++pos_;
  }

  std::unique_ptr<YLFJsonValue> number() {
    size_t start = pos_;
    // value() has seen the first byte, so peek() is in range here; after a minus sign the end must
    // be tested again.
    if (peek() == '-') {
      ++pos_;
      if (at_end()) return fail_syntax("truncated JSON number");
      if (!digit_at(pos_)) return fail_syntax("invalid JSON number");
    }
    // A zero must stand alone before the fraction or exponent: "0" and "0.5" pass, "01" is
    // refused.
    if (peek() == '0') {
      ++pos_;
      if (digit_at(pos_)) return fail_syntax("leading zero in JSON number");
    } else {
      skip_digits();
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digit_at(pos_)) return fail_syntax("missing fractional digits in JSON number");
      skip_digits();
      integral = false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit_at(pos_)) return fail_syntax("missing exponent digits in JSON number");
      skip_digits();
      integral = false;
    }
    // The digits are copied to give strtoll and strtod a terminating NUL, which the input text
    // need not have.
    std::string digits(text_ + start, pos_ - start);
    std::unique_ptr<YLFJsonValue> made = node(YLF_JSON_INTEGER);
    if (made == nullptr) return nullptr;
    if (integral) {
      // strtoll reports overflow through errno and does not clear it on success, so it is reset
      // first. 9223372036854775808 is one above the largest signed 64-bit value: it sets ERANGE,
      // falls through and becomes a NUMBER instead of an INTEGER.
      errno = 0;
      long long whole = std::strtoll(digits.c_str(), nullptr, 10);
      if (errno == 0) {
        made->integer = whole;
        return made;
      }
    }
    errno = 0;
    double real = std::strtod(digits.c_str(), nullptr);
    // The infinity test catches overflow such as 1e999. ERANGE may also stand for a result too
    // small to represent, such as 1e-400, where the library reports underflow that way.
    if (errno == ERANGE || std::isinf(real)) return fail_syntax("JSON number is outside the supported range");
    made->kind = YLF_JSON_NUMBER;
    made->number = real;
    return made;
  }

  /* Four hexadecimal digits at the cursor as a code unit, or -1. */
  long hex4() {
    // The cursor moves after all four digits have been accepted, so a failure is reported at the
    // first of them.
    if (length_ - pos_ < 4) return -1;
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_ + i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return -1;
      unit = unit << 4 | digit;
    }
    pos_ += 4;
    return unit;
  }

  // Encodes one code point in one to four bytes, six bits to each continuation byte: 0xE9 becomes
  // C3 A9 and 0x20AC becomes E2 82 AC. Surrogates must not get here; unicode_escape has refused or
  // joined them.
  static void append_utf8(std::string* out, uint32_t code) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | code >> 6));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | code >> 12));
      out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | code >> 18));
      out->push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  /* The code point of a \u escape whose 'u' the cursor has passed, joining a surrogate pair. */
  bool unicode_escape(uint32_t* code) {
    long unit = hex4();
    if (unit < 0) return fail_syntax("invalid Unicode escape in JSON string");
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_syntax("unexpected low surrogate in JSON string");
    if (unit < 0xD800 || unit > 0xDBFF) {
      *code = static_cast<uint32_t>(unit);
      return true;
    }
    // Six bytes are needed for the second escape. Each half carries ten bits: D83D and DE00 give
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (length_ - pos_ < 6 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
      return fail_syntax("high surrogate is not followed by a low surrogate");
    pos_ += 2;
    long low = hex4();
    if (low < 0) return fail_syntax("invalid Unicode escape in JSON string");
    if (low < 0xDC00 || low > 0xDFFF) return fail_syntax("invalid low surrogate in JSON string");
    *code = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
    return true;
  }

  bool escape(std::string* out) {
    ++pos_;  // the backslash
    if (at_end()) return fail_syntax("truncated JSON escape sequence");
    char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u': {
        uint32_t code = 0;
        if (!unicode_escape(&code)) return false;
        append_utf8(out, code);
        return true;
      }
      default:
        // Steps back onto the unknown letter so that the error points at it.
        --pos_;
        return fail_syntax("unknown JSON escape sequence");
    }
  }

  /* A string at the cursor (its opening quote) into `out`. */
  bool string(std::string* out) {
    ++pos_;
    for (;;) {
      if (at_end()) return fail_syntax("unterminated JSON string");
      // Without the unsigned type, bytes from 0x80 up could compare as negative and be refused
      // below as control bytes.
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail_syntax("unescaped control byte in JSON string");
      if (c == '\\') {
        if (!escape(out)) return false;
      } else {
        out->push_back(static_cast<char>(c));
        ++pos_;
      }
      if (out->size() > max_string_) return fail_limit("JSON string exceeds configured size limit");
    }
  }

  std::unique_ptr<YLFJsonValue> array(uint32_t depth) {
    std::unique_ptr<YLFJsonValue> made = node(YLF_JSON_ARRAY);
    if (made == nullptr) return nullptr;
    ++pos_;
    skip_whitespace();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return made;
    }
    // Reserved after the empty case has returned, so an empty array allocates no element storage.
    made->elements.reserve(8);
    for (;;) {
      std::unique_ptr<YLFJsonValue> element = value(depth + 1);
      if (element == nullptr) return nullptr;
      made->elements.push_back(std::move(element));
      skip_whitespace();
      // After a comma the loop requires another value, so "[1,]" fails in value() at the closing
      // bracket.
      if (!at_end() && peek() == ',') {
        ++pos_;
        skip_whitespace();
      } else if (!at_end() && peek() == ']') {
        ++pos_;
        return made;
      } else {
        return fail_syntax("expected ',' or ']' in JSON array");
      }
    }
  }

  bool duplicate_key(const YLFJsonValue& object, const std::string& key) {
    for (const YLFJsonMember& member : object.members) {
      if (member.key == key) {
        char message[256];
        std::snprintf(message, sizeof message, "%s: duplicate JSON object key '%s'", origin_, key.c_str());
        yl_form_set_error(error_, YL_FORM_JSON_ERROR, "YLF7003", pos_, line_, column(), "%s", message);
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<YLFJsonValue> object(uint32_t depth) {
    std::unique_ptr<YLFJsonValue> made = node(YLF_JSON_OBJECT);
    if (made == nullptr) return nullptr;
    ++pos_;
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return made;
    }
    made->members.reserve(8);
    for (;;) {
      if (at_end() || peek() != '"') return fail_syntax("expected quoted property name in JSON object");
      YLFJsonMember member;
      // The position is taken before string() moves the cursor, so the member stands at the
      // opening quote of its key.
      member.offset = pos_;
      member.line = line_;
      member.column = column();
      if (!string(&member.key)) return nullptr;
      // Checked before the value is read, so a repeated key is refused without parsing what it
      // holds.
      if (duplicate_key(*made, member.key)) return nullptr;
      skip_whitespace();
      if (at_end() || peek() != ':') return fail_syntax("expected ':' after JSON object key");
      ++pos_;
      skip_whitespace();
      member.value = value(depth + 1);
      if (member.value == nullptr) return nullptr;
      made->members.push_back(std::move(member));
      skip_whitespace();
      if (!at_end() && peek() == ',') {
        ++pos_;
        skip_whitespace();
      } else if (!at_end() && peek() == '}') {
        ++pos_;
        return made;
      } else {
        return fail_syntax("expected ',' or '}' in JSON object");
      }
    }
  }

  const char* origin_;
  const char* text_;
  size_t length_;
  uint32_t max_depth_;
  uint32_t max_string_;
  uint64_t max_nodes_;
  YLFormError* error_;
  // Never greater than length_.
  size_t pos_ = 0;
  uint32_t line_ = 1;
  // Offset of the first byte of the current line; it changes together with line_, and column()
  // depends on that.
  size_t line_start_ = 0;
  uint64_t nodes_ = 0;
};

}  // namespace
}  // namespace qarvi::forms

YLFJsonValue* ylf_json_parse(const char* origin, const char* text, size_t length, const YLFormLimits* limits,
                             YLFormError* error) {
  if (error != nullptr) yl_form_error_free(error);
  if (text == nullptr || limits == nullptr) {
    yl_form_set_error(error, YL_FORM_INVALID_ARGUMENT, "YLF7001", 0, 0, 0, "invalid JSON parser argument");
    return nullptr;
  }
  YLFormLimits checked;
  if (!yl_form_normalize_limits(limits, &checked, error)) return nullptr;
  const char* name = origin != nullptr ? origin : "<memory>";
  size_t bad = 0;
  // The whole input is checked before reading starts, which is why string() can copy bytes from
  // 0x80 up without looking at them.
  if (!yl_form_utf8_validate(text, length, &bad)) {
    yl_form_set_error(error, YL_FORM_INVALID_UTF8, "YLF7003", bad, 1, 1, "%s: invalid UTF-8 input", name);
    return nullptr;
  }
  try {
    qarvi::forms::Reader reader(origin, text, length, checked, error);
    // Ownership passes to the caller here. If memory runs out earlier, the nodes built so far are
    // freed by their owning pointers as the exception unwinds.
    return reader.document().release();
  } catch (const std::bad_alloc&) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "out of memory while parsing JSON");
    return nullptr;
  }
}

void ylf_json_free(YLFJsonValue* node) {
  // The release recurses through the owning pointers, as deep as the tree is nested; the reader's
  // depth cap bounds that for parsed trees.
  delete node;
}

const YLFJsonMember* ylf_json_object_member(const YLFJsonValue* node, const char* key) {
  if (node == nullptr || key == nullptr || node->kind != YLF_JSON_OBJECT) return nullptr;
  for (const YLFJsonMember& member : node->members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

const YLFJsonValue* ylf_json_object_get(const YLFJsonValue* node, const char* key) {
  // A NULL node, a node that is not an object and a missing key all end as NULL, so lookups can be
  // chained without a test between them. A JSON null is a node, not NULL.
  const YLFJsonMember* member = ylf_json_object_member(node, key);
  return member != nullptr ? member->value.get() : nullptr;
}
