// The regular-expression and FIND tests: record calls of the family with everything the record says,
// method calls on REGEX values, and builders of condition plans and of the eleven QARVIFIND arguments.
#ifndef QARVI_TESTS_BUILTINS_SUPPORT_REGEX_FIXTURE_H
#define QARVI_TESTS_BUILTINS_SUPPORT_REGEX_FIXTURE_H

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builtins/library/find.h"
#include "builtins/library/regex.h"
#include "builtins/support/file_fixture.h"

namespace builtins_test {

// What one record call gave: the answer, the whole record and the result's text form.
struct RegexOutcome {
  bool ok = false;
  uint32_t status = 0;
  int32_t library_error = 0;
  uint64_t offset = 0;
  std::string code;
  std::string message;
  YLValueKind kind = YL_VALUE_NULL;
  std::string shown;  // text_of the result
  std::string bytes;  // the result's bytes when it is a STRING
};

inline RegexOutcome outcome_of(bool ok, const QarviRegexError& error, const YLValue& result) {
  RegexOutcome out;
  out.ok = ok;
  out.status = error.status;
  out.library_error = error.library_error;
  out.offset = error.offset;
  out.code = error.code;
  out.message = error.message != nullptr ? error.message : "<none>";
  out.kind = result.kind;
  out.shown = text_of(result);
  if (result.kind == YL_VALUE_STRING)
    out.bytes.assign(yl_value_string_data(&result), yl_value_string_length(&result));
  return out;
}

// A MAP from keys to values (both taken over), in the order given.
inline YLValue map_of(std::initializer_list<std::pair<const char*, YLValue>> entries) {
  YLValue map = yl_value_map();
  for (const auto& [key, value] : entries) EXPECT_TRUE(yl_map_set(&map, yl_value_string(key), value));
  return map;
}

inline YLValue text(const std::string& bytes) {
  return yl_value_string_n(bytes.data(), bytes.size());
}

// A quantifier MAP: {"kind": kind[, "min": min][, "max": max]}.
inline YLValue quantifier(const char* kind, std::optional<YLValue> min = std::nullopt,
                          std::optional<YLValue> max = std::nullopt) {
  YLValue map = map_of({{"kind", yl_value_string(kind)}});
  if (min) {
    EXPECT_TRUE(yl_map_set(&map, yl_value_string("min"), *min));
  }
  if (max) {
    EXPECT_TRUE(yl_map_set(&map, yl_value_string("max"), *max));
  }
  return map;
}

// An atom MAP with its quantifier (taken over) and the optional fields.
struct AtomFields {
  const char* atom;
  YLValue quantifier = yl_value_null();
  std::optional<std::string> value = std::nullopt;
  std::optional<std::string> value2 = std::nullopt;
  std::optional<std::string> capture = std::nullopt;
};

inline YLValue atom_of(const AtomFields& fields) {
  YLValue map = yl_value_map();
  if (fields.value) {
    EXPECT_TRUE(yl_map_set(&map, yl_value_string("value"), text(*fields.value)));
  }
  if (fields.value2) {
    EXPECT_TRUE(yl_map_set(&map, yl_value_string("value2"), text(*fields.value2)));
  }
  EXPECT_TRUE(yl_map_set(&map, yl_value_string("atom"), yl_value_string(fields.atom)));
  YLValue q = fields.quantifier.kind == YL_VALUE_NULL ? quantifier("ONE") : fields.quantifier;
  EXPECT_TRUE(yl_map_set(&map, yl_value_string("quantifier"), q));
  if (fields.capture) {
    EXPECT_TRUE(yl_map_set(&map, yl_value_string("capture"), text(*fields.capture)));
  }
  return map;
}

// {"op": "PATTERN", "items": [atoms...]}.
inline YLValue pattern_of(std::initializer_list<AtomFields> atoms) {
  YLValue items = yl_value_array();
  for (const AtomFields& fields : atoms) EXPECT_TRUE(yl_array_append(&items, atom_of(fields)));
  return map_of({{"op", yl_value_string("PATTERN")}, {"items", items}});
}

// {"op": op, "value": value} for the string predicates and REGEX (value taken over).
inline YLValue predicate_of(const char* op, YLValue value) {
  return map_of({{"op", yl_value_string(op)}, {"value", value}});
}

inline YLValue binary_of(const char* op, YLValue left, YLValue right) {
  return map_of({{"op", yl_value_string(op)}, {"left", left}, {"right", right}});
}

inline YLValue not_of(YLValue child) {
  return map_of({{"op", yl_value_string("NOT")}, {"child", child}});
}

// The eleven QARVIFIND arguments, with the defaults of a FIND ALL LINES FROM TEXT ... INTO.
struct FindArguments {
  YLValue source = yl_value_null();
  const char* kind = "TEXT";
  const char* selector = "ALL";
  YLValue count = yl_value_integer(0);
  YLValue start = yl_value_integer(1);
  const char* unit = "LINES";
  YLValue plan = yl_value_null();
  const char* flags = "u";
  YLValue limit = yl_value_integer(-1);
  YLValue marker = yl_value_logical(false);
  const char* operation = "INTO";
};

class RegexTest : public FileTest {
 protected:
  void TearDown() override {
    for (YLValue& value : kept_) yl_value_release(&value);
    kept_.clear();
    FileTest::TearDown();
  }

  // A record call of the family; the arguments stay the caller's.
  RegexOutcome invoke(const char* name, const std::vector<YLValue>& arguments,
                      YLExecutionContext* context = nullptr) {
    QarviRegexError error;
    qarvi_regex_error_init(&error);
    YLValue result = yl_value_integer(7);
    const bool ok = qarvi_regex_builtin_invoke(context != nullptr ? context : context_, name,
                                               arguments.data(), arguments.size(), &result, &error);
    RegexOutcome out = outcome_of(ok, error, result);
    yl_value_release(&result);
    qarvi_regex_error_free(&error);
    return out;
  }

  RegexOutcome method(const YLValue& receiver, const char* name, const std::vector<YLValue>& arguments) {
    QarviRegexError error;
    qarvi_regex_error_init(&error);
    YLValue result = yl_value_integer(7);
    const bool ok =
        qarvi_regex_invoke(context_, &receiver, name, arguments.data(), arguments.size(), &result, &error);
    RegexOutcome out = outcome_of(ok, error, result);
    yl_value_release(&result);
    qarvi_regex_error_free(&error);
    return out;
  }

  // A REGEX value kept until the end of the test; the compilation must succeed.
  YLValue compiled(const std::string& pattern, std::optional<std::string> flags = std::nullopt) {
    QarviRegexError error;
    qarvi_regex_error_init(&error);
    YLValue result = yl_value_null();
    std::vector<YLValue> arguments = {own(text(pattern))};
    if (flags) arguments.push_back(own(text(*flags)));
    EXPECT_TRUE(qarvi_regex_builtin_invoke(context_, "REGEXCOMPILE", arguments.data(), arguments.size(),
                                           &result, &error))
        << (error.message != nullptr ? error.message : "");
    qarvi_regex_error_free(&error);
    kept_.push_back(result);
    return result;
  }

  // QARVIFIND over the arguments (all taken over).
  RegexOutcome find(FindArguments a) {
    std::vector<YLValue> arguments = {a.source,
                                      yl_value_string(a.kind),
                                      yl_value_string(a.selector),
                                      a.count,
                                      a.start,
                                      yl_value_string(a.unit),
                                      a.plan,
                                      yl_value_string(a.flags),
                                      a.limit,
                                      a.marker,
                                      yl_value_string(a.operation)};
    RegexOutcome out = invoke("QARVIFIND", arguments);
    for (YLValue& value : arguments) yl_value_release(&value);
    return out;
  }

  std::vector<YLValue> kept_;
};

}  // namespace builtins_test

#endif
