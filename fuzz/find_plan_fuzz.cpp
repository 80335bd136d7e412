// Fuzzes the FIND engine with condition plans, replacement templates and texts decoded from the
// input: whatever the plan holds (unknown ops and atoms, missing or wrong fields, bad quantifiers and
// captures, deep nesting), QARVIFIND either answers with the kind its operation gives or fails with a
// record; INTO over all lines never answers more results than the text has lines.
//
// Input: six header bytes (operation, unit, selector, count, limit, marker), then the plan in a
// prefix code (see read_node), then the replacement template (length byte and bytes), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "builtins/library/find.h"
#include "builtins/library/regex.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

fuzz_support::EnteredContext& session() {
  static fuzz_support::EnteredContext instance;
  return instance;
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  uint8_t byte() { return at_ < bytes_.size() ? static_cast<uint8_t>(bytes_[at_++]) : 0; }
  std::string_view take(size_t length) {
    const std::string_view piece = bytes_.substr(std::min(at_, bytes_.size()), length);
    at_ += piece.size();
    return piece;
  }
  std::string_view rest() { return take(bytes_.size()); }
  bool exhausted() const { return at_ >= bytes_.size(); }
  // Plans stay small: each node spends one of these.
  int nodes_left = 512;

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

YLValue text(std::string_view bytes) {
  return yl_value_string_n(bytes.data(), bytes.size());
}

void put(YLValue* map, const char* key, YLValue value) {
  check(yl_map_set(map, yl_value_string(key), value));
}

// A short text: a length byte (up to 7) and the bytes.
YLValue short_text(Reader& in) {
  return text(in.take(in.byte() % 8));
}

// A count: usually small, sometimes negative, fractional, huge or of the wrong kind.
YLValue count(Reader& in) {
  const uint8_t b = in.byte();
  switch (b % 8) {
    case 0:
      return yl_value_integer(-static_cast<int64_t>(b));
    case 1:
      return yl_value_number(b / 3.0);
    case 2:
      return yl_value_integer(1000000 + b);
    case 3:
      return yl_value_string("3");
    default:
      return yl_value_integer(b % 16);
  }
}

const char* const kAtoms[] = {
    "LITERAL",     "LETTER", "DIGIT",         "WHITESPACE",        "WORD_CHARACTER", "ANY_CHARACTER",
    "NEWLINE",     "TAB",    "WORD_BOUNDARY", "START_OF_TEXT",     "END_OF_TEXT",    "START_OF_LINE",
    "END_OF_LINE", "ONE_OF", "NONE_OF",       "CHARACTER_BETWEEN", "INVALID"};
const char* const kQuantifiers[] = {"ONE",      "OPTIONAL", "ZERO_OR_MORE", "ONE_OR_MORE", "EXACTLY",
                                    "AT_LEAST", "AT_MOST",  "BETWEEN",      "one",         "MANY"};

YLValue read_atom(Reader& in) {
  const uint8_t shape = in.byte();
  YLValue atom = yl_value_map();
  if ((shape & 1) != 0) put(&atom, "value", short_text(in));
  if ((shape & 2) != 0) put(&atom, "value2", short_text(in));
  put(&atom, "atom", yl_value_string(kAtoms[in.byte() % std::size(kAtoms)]));
  if ((shape & 4) != 0) {
    YLValue quantifier = yl_value_map();
    put(&quantifier, "kind", yl_value_string(kQuantifiers[in.byte() % std::size(kQuantifiers)]));
    if ((shape & 8) != 0) put(&quantifier, "min", count(in));
    if ((shape & 16) != 0) put(&quantifier, "max", count(in));
    put(&atom, "quantifier", quantifier);
  }
  if ((shape & 32) != 0) put(&atom, "capture", (shape & 64) != 0 ? yl_value_integer(1) : short_text(in));
  return atom;
}

// One plan node: AND, OR and NOT over nodes, the predicates over a short text, PATTERN over up to four
// atoms, or a broken node. Past the node budget, the input or 48 levels, only leaves follow.
YLValue read_node(Reader& in, int depth) {
  const bool leaf_only = depth > 48 || --in.nodes_left <= 0 || in.exhausted();
  const uint8_t kind = leaf_only ? 5 : in.byte();
  YLValue node = yl_value_map();
  switch (kind % 12) {
    case 0:
    case 1:
      put(&node, "op", yl_value_string(kind % 12 == 0 ? "AND" : "OR"));
      put(&node, "left", read_node(in, depth + 1));
      put(&node, "right", read_node(in, depth + 1));
      break;
    case 2:
      put(&node, "op", yl_value_string("NOT"));
      put(&node, "child", read_node(in, depth + 1));
      break;
    case 3:
    case 4:
    case 5:
    case 6: {
      const char* ops[] = {"STARTS_WITH", "ENDS_WITH", "CONTAINS", "EQUALS"};
      put(&node, "op", yl_value_string(ops[kind % 12 - 3]));
      put(&node, "value", short_text(in));
      break;
    }
    case 7:
      put(&node, "op", yl_value_string((kind & 16) != 0 ? "IS_BLANK" : "IS_NOT_BLANK"));
      break;
    case 8:
      put(&node, "op", yl_value_string("REGEX"));
      put(&node, "value", short_text(in));
      break;
    case 9:
    case 10: {
      put(&node, "op", yl_value_string("PATTERN"));
      YLValue items = yl_value_array();
      for (int i = in.byte() % 5; i > 0; --i) check(yl_array_append(&items, read_atom(in)));
      put(&node, "items", items);
      break;
    }
    default:
      if ((kind & 16) != 0) put(&node, "op", yl_value_integer(kind));
      break;
  }
  return node;
}

const char* const kOperations[] = {"INTO", "COUNT", "ITERATE", "REPLACE", "SPLIT", "VALIDATE"};
const char* const kUnits[] = {"LINES", "WORDS", "MATCHES", "TEXT"};
const char* const kSelectors[] = {"ALL", "FIRST", "LAST", "ALTERNATE", "EXCEPT_FIRST", "EXCEPT_LAST"};

YLValueKind kind_of(const char* operation) {
  if (std::strcmp(operation, "COUNT") == 0) return YL_VALUE_INTEGER;
  if (std::strcmp(operation, "REPLACE") == 0) return YL_VALUE_STRING;
  if (std::strcmp(operation, "VALIDATE") == 0) return YL_VALUE_LOGICAL;
  return YL_VALUE_ARRAY;
}

size_t line_count(std::string_view subject) {
  size_t lines = 0;
  for (size_t i = 0; i < subject.size();) {
    ++lines;
    while (i < subject.size() && subject[i] != '\n' && subject[i] != '\r') ++i;
    if (i < subject.size())
      i += subject[i] == '\r' && i + 1 < subject.size() && subject[i + 1] == '\n' ? 2 : 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
  const char* operation = kOperations[in.byte() % std::size(kOperations)];
  const char* unit = kUnits[in.byte() % std::size(kUnits)];
  const char* selector = kSelectors[in.byte() % std::size(kSelectors)];
  const int64_t selected = in.byte() % 5;
  const uint8_t limit_byte = in.byte();
  const int64_t limit = limit_byte % 4 == 0 ? -1 : limit_byte % 4;
  const bool marker = (in.byte() & 1) != 0;
  YLValue plan = read_node(in, 0);
  YLValue replacement = short_text(in);
  const std::string_view subject = in.rest();
  YLValue arguments[11] = {text(subject),
                           yl_value_string("TEXT"),
                           yl_value_string(selector),
                           yl_value_integer(selected),
                           yl_value_integer(1 + selected % 2),
                           yl_value_string(unit),
                           plan,
                           yl_value_string("u"),
                           yl_value_integer(limit),
                           std::strcmp(operation, "REPLACE") == 0 ? replacement : yl_value_logical(marker),
                           yl_value_string(operation)};
  if (std::strcmp(operation, "REPLACE") != 0) yl_value_release(&replacement);
  QarviRegexError error;
  qarvi_regex_error_init(&error);
  YLValue result = yl_value_null();
  if (qarvi_find_builtin_invoke(session().context, arguments, 11, &result, &error)) {
    check(result.kind == kind_of(operation));
    const bool all_lines = std::strcmp(operation, "INTO") == 0 && std::strcmp(unit, "LINES") == 0;
    if (all_lines) check(yl_array_count(&result) <= line_count(subject));
  } else {
    check(result.kind == YL_VALUE_NULL && error.status != 0 && error.message != nullptr &&
          error.code[0] == 'Q');
  }
  qarvi_regex_error_free(&error);
  yl_value_release(&result);
  for (YLValue& argument : arguments) yl_value_release(&argument);
  return 0;
}
