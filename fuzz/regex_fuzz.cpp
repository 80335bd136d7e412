// Fuzzes the regular-expression family with outside patterns, flags, subjects and replacement
// templates: compilation either succeeds or fails with a "QRG" record; REGEXFINDALL and a compiled
// REGEX's FindAll agree, REGEXSPLIT gives one piece more than there are matches, REGEXREPLACE either
// gives text or fails with a record, and what REGEXESCAPE gives of a text finds that text literally.
//
// Input: one byte choosing flag letters, two bytes of pattern length, the pattern, one byte of
// replacement length, the replacement, then the subject.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "builtins/library/file_builtins.h"
#include "builtins/library/regex.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

fuzz_support::EnteredContext& session() {
  static fuzz_support::EnteredContext instance;
  return instance;
}

struct Call {
  bool ok = false;
  YLValue result = yl_value_null();
  ~Call() { yl_value_release(&result); }
};

// One record call; a failure must say what failed.
void invoke(Call* call, const char* name, std::vector<YLValue> arguments, const YLValue* receiver = nullptr) {
  QarviRegexError error;
  qarvi_regex_error_init(&error);
  call->ok = receiver != nullptr ? qarvi_regex_invoke(session().context, receiver, name, arguments.data(),
                                                      arguments.size(), &call->result, &error)
                                 : qarvi_regex_builtin_invoke(session().context, name, arguments.data(),
                                                              arguments.size(), &call->result, &error);
  if (!call->ok) {
    check(call->result.kind == YL_VALUE_NULL && error.status != 0 && error.message != nullptr);
    check(std::strncmp(error.code, "QRG", 3) == 0);
  }
  qarvi_regex_error_free(&error);
}

std::string flags_of(uint8_t bits) {
  static const char kLetters[] = "uaimsxUn";
  std::string flags;
  for (int i = 0; i < 8; ++i)
    if ((bits & (1u << i)) != 0) flags += kLetters[i];
  if ((bits & 3) == 3) flags = ",;" + flags;  // both modes: refused, after the separators
  return flags;
}

YLValue text(std::string_view bytes) {
  return yl_value_string_n(bytes.data(), bytes.size());
}

void check_escape(std::string_view subject) {
  Call escaped;
  YLValue input = text(subject);
  invoke(&escaped, "REGEXESCAPE", {input});
  yl_value_release(&input);
  if (!escaped.ok) return;
  const std::string framed = "<" + std::string(subject) + ">";
  YLValue framed_value = text(framed);
  Call found;
  invoke(&found, "REGEXFIND", {escaped.result, framed_value});
  yl_value_release(&framed_value);
  if (found.ok) {
    check(found.result.kind == YL_VALUE_STRING);
    check(std::string_view(yl_value_string_data(&found.result), yl_value_string_length(&found.result)) ==
          subject);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string flags = flags_of(data[0]);
  size_t at = 3;
  const size_t pattern_length = std::min<size_t>((data[1] << 8) | data[2], size - at);
  const std::string_view pattern = input.substr(at, pattern_length);
  at += pattern_length;
  const size_t replacement_length = at < size ? std::min<size_t>(data[at], size - at - 1) : 0;
  const std::string_view replacement =
      at < size ? input.substr(at + 1, replacement_length) : std::string_view();
  at = std::min(size, at + 1 + replacement_length);
  const std::string_view subject = input.substr(at);

  YLValue pattern_value = text(pattern);
  YLValue flags_value = text(flags);
  YLValue subject_value = text(subject);
  YLValue replacement_value = text(replacement);
  Call compiled;
  invoke(&compiled, "REGEXCOMPILE", {pattern_value, flags_value});
  if (compiled.ok) {
    Call all, method_all, pieces, replaced;
    invoke(&all, "REGEXFINDALL", {pattern_value, subject_value, flags_value});
    invoke(&method_all, "FindAll", {subject_value}, &compiled.result);
    check(all.ok == method_all.ok);
    if (all.ok) {
      const size_t count = yl_array_count(&all.result);
      check(count == yl_array_count(&method_all.result));
      for (size_t i = 0; i < count; ++i)
        check(yl_value_equal(yl_array_at(&all.result, i), yl_array_at(&method_all.result, i)));
      invoke(&pieces, "Split", {subject_value}, &compiled.result);
      check(pieces.ok && yl_array_count(&pieces.result) == count + 1);
    }
    invoke(&replaced, "REGEXREPLACE", {pattern_value, subject_value, replacement_value, flags_value});
    check(!replaced.ok || replaced.result.kind == YL_VALUE_STRING);
    Call closed;
    invoke(&closed, "Close", {}, &compiled.result);
    check(closed.ok);
  }
  check_escape(subject.substr(0, 256));
  yl_value_release(&pattern_value);
  yl_value_release(&flags_value);
  yl_value_release(&subject_value);
  yl_value_release(&replacement_value);
  return 0;
}
