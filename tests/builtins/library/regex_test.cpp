// The regular-expression family: names and records, flags, compilation, the matching routines with
// their empty matches and limits, substitution, escaping, FILE subjects, REGEX values and their
// methods, long subjects, and the dispatcher's and the method dispatch's use of the record.
#include "builtins/library/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins/library/regex_engine.h"
#include "builtins/support/regex_fixture.h"
#include "runtime/native_resource.h"
#include "vm/objects.h"

namespace {

using builtins_test::RegexOutcome;
using builtins_test::RegexTest;
using builtins_test::Result;

class RegexBuiltins : public RegexTest {
 protected:
  YLValue s(const std::string& bytes) { return own(builtins_test::text(bytes)); }
};

TEST_F(RegexBuiltins, NamesStatusesRecordAndVersion) {
  for (const char* name : {"REGEXCOMPILE", "regexmatch", "RegexFind", "REGEXFINDALL", "REGEXREPLACE",
                           "REGEXSPLIT", "RegexEscape", "QarviFind"})
    EXPECT_TRUE(qarvi_regex_is_builtin(name)) << name;
  for (const char* name : {"REGEX", "FIND", "", "REGEXMATCH "})
    EXPECT_FALSE(qarvi_regex_is_builtin(name)) << name;
  EXPECT_FALSE(qarvi_regex_is_builtin(nullptr));
  const char* names[] = {"OK",
                         "INVALID_ARGUMENT",
                         "TYPE_ERROR",
                         "INVALID_FLAGS",
                         "COMPILE_ERROR",
                         "MATCH_ERROR",
                         "REPLACE_ERROR",
                         "LIMIT_EXCEEDED",
                         "FILE_ERROR",
                         "RESOURCE_CLOSED",
                         "OUT_OF_MEMORY",
                         "RUNTIME_ERROR"};
  for (uint32_t status = 0; status < 12; ++status)
    EXPECT_STREQ(qarvi_regex_status_name(status), names[status]);
  EXPECT_STREQ(qarvi_regex_status_name(12), "UNKNOWN");
  EXPECT_EQ(qarvi_regex_abi_version(), 0x10000u);
  EXPECT_TRUE(qarvi_regex_abi_is_compatible(0x10000u));
  EXPECT_FALSE(qarvi_regex_abi_is_compatible(0x10001u));
  EXPECT_FALSE(qarvi_regex_abi_is_compatible(0x20000u));

  QarviRegexError error;
  qarvi_regex_error_init(&error);
  EXPECT_EQ(error.struct_size, 48u);
  qarvi_regex_error_free(&error);
  EXPECT_EQ(error.struct_size, 0u);
  YLValue result = yl_value_integer(1);
  const YLValue pattern = s("a");
  EXPECT_FALSE(qarvi_regex_builtin_invoke(context_, "REGEXESCAPE", &pattern, 1, &result, &error));
  EXPECT_EQ(result.kind, YLValueKind{YL_VALUE_NULL});  // an uninitialised record refuses the call
  EXPECT_FALSE(qarvi_regex_builtin_invoke(context_, "REGEXESCAPE", &pattern, 1, &result, nullptr));
}

TEST_F(RegexBuiltins, InvocationsWithoutTheirPartsFail) {
  const YLValue one = s("a");
  struct Case {
    const char* name;
    const YLValue* arguments;
    size_t count;
    bool result_slot;
    const char* code;
    const char* message;
  } cases[] = {
      {nullptr, &one, 1, true, "QRG1000", "invalid RegEx built-in invocation"},
      {"REGEXESCAPE", nullptr, 1, true, "QRG1000", "invalid RegEx built-in invocation"},
      {"REGEXESCAPE", &one, 1, false, "QRG1000", "invalid RegEx built-in invocation"},
      {"RegexFrobnicate", &one, 1, true, "QRG1000", "unknown RegEx built-in 'RegexFrobnicate'"},
      {"QARVIFIND", &one, 1, true, "QRG1001", "internal QARVIFIND() expects exactly 11 arguments"},
  };
  for (const Case& c : cases) {
    QarviRegexError error;
    qarvi_regex_error_init(&error);
    YLValue result = yl_value_null();
    EXPECT_FALSE(qarvi_regex_builtin_invoke(context_, c.name, c.arguments, c.count,
                                            c.result_slot ? &result : nullptr, &error));
    EXPECT_STREQ(error.code, c.code);
    EXPECT_EQ(error.status, QARVI_REGEX_INVALID_ARGUMENT);
    EXPECT_STREQ(error.message, c.message);
    qarvi_regex_error_free(&error);
  }
}

TEST_F(RegexBuiltins, ArgumentsAreCheckedInOrderWithTheNamesAsWritten) {
  const YLValue rx = compiled("a");
  const YLValue n = yl_value_integer(1);
  struct Case {
    const char* name;
    std::vector<YLValue> arguments;
    uint32_t status;
    const char* code;
    std::string message;
  } cases[] = {
      {"regexMatch",
       {s("a")},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1001",
       "regexMatch() expects 2 to 3 arguments"},
      {"REGEXREPLACE",
       {s("a"), s("b")},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1001",
       "REGEXREPLACE() expects 3 to 4 arguments"},
      {"RegexEscape",
       {},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1001",
       "RegexEscape() expects exactly 1 argument"},
      {"REGEXCOMPILE",
       {s("a"), s("u"), s("u")},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1001",
       "REGEXCOMPILE() expects 1 to 2 arguments"},
      {"REGEXESCAPE", {n}, QARVI_REGEX_TYPE_ERROR, "QRG1002", "REGEXESCAPE() expects a STRING"},
      {"regexcompile", {n}, QARVI_REGEX_TYPE_ERROR, "QRG1002", "REGEXCOMPILE() pattern must be a STRING"},
      {"RegexFind",
       {n, n},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "RegexFind() pattern must be a STRING or compiled REGEX"},
      {"REGEXMATCH",
       {rx, s("a"), s("i")},
       QARVI_REGEX_INVALID_ARGUMENT,
       "QRG1001",
       "REGEXMATCH() cannot apply flags to an already compiled REGEX"},
      {"REGEXMATCH", {s("a"), s("a"), n}, QARVI_REGEX_TYPE_ERROR, "QRG1002", "RegEx flags must be a STRING"},
      // the pattern comes before the subject, the subject before the replacement
      {"REGEXREPLACE",
       {s("("), n, n},
       QARVI_REGEX_COMPILE_ERROR,
       "QRG1100",
       "invalid regular expression at byte 2: missing closing parenthesis"},
      {"REGEXREPLACE",
       {s("a"), n, n},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "RegEx subject must be STRING or FILE, received INTEGER"},
      {"REGEXREPLACE",
       {s("a"), s("b"), n},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "REGEXREPLACE() replacement must be a STRING"},
      {"REGEXSPLIT",
       {s("a"), yl_value_null()},
       QARVI_REGEX_TYPE_ERROR,
       "QRG1002",
       "RegEx subject must be STRING or FILE, received NULL"},
  };
  for (const Case& c : cases) {
    const RegexOutcome out = invoke(c.name, c.arguments);
    EXPECT_FALSE(out.ok) << c.message;
    EXPECT_EQ(out.kind, YLValueKind{YL_VALUE_NULL});
    EXPECT_EQ(out.status, c.status) << c.message;
    EXPECT_EQ(out.code, c.code) << c.message;
    EXPECT_EQ(out.message, c.message);
  }
}

TEST_F(RegexBuiltins, FlagsAreReadByteByByteIntoACanonicalText) {
  struct Case {
    std::string flags;
    const char* canonical;
  } accepted[] = {{"", "u"},     {"iu", "ui"}, {"u i", "ui"},         {"i,u", "ui"},       {"ui|", "ui"},
                  {"xi", "uix"}, {"a", "a"},   {"nUxsmi", "uimsxUn"}, {"\t\r\n ;mm", "um"}};
  for (const Case& c : accepted) {
    const RegexOutcome out = method(compiled("a", c.flags), "Flags", {});
    EXPECT_TRUE(out.ok) << c.flags;
    EXPECT_EQ(out.bytes, c.canonical) << c.flags;
  }
  struct Refused {
    std::string flags;
    std::string message;
    int32_t number;
    uint64_t offset;
  } refused[] = {
      {"q", "unknown RegEx flag 'q' at byte 1; expected u, a, i, m, s, x, U, or n", 'q', 0},
      {"ui\x80", "unknown RegEx flag '?' at byte 3; expected u, a, i, m, s, x, U, or n", 0x80, 2},
      {"I", "unknown RegEx flag 'I' at byte 1; expected u, a, i, m, s, x, U, or n", 'I', 0},
      {"ia u", "RegEx flags 'a' and 'u' are mutually exclusive", 0, 0},
  };
  for (const Refused& c : refused) {
    const RegexOutcome out = invoke("REGEXCOMPILE", {s("a"), s(c.flags)});
    EXPECT_EQ(out.code, "QRG1003") << c.flags;
    EXPECT_EQ(out.status, QARVI_REGEX_INVALID_FLAGS);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.library_error, c.number) << c.flags;
    EXPECT_EQ(out.offset, c.offset) << c.flags;
  }
}

TEST_F(RegexBuiltins, CompilationErrorsCarryPcreCodeAndOffset) {
  const RegexOutcome out = invoke("REGEXCOMPILE", {s("ab(")});
  EXPECT_EQ(out.code, "QRG1100");
  EXPECT_EQ(out.status, QARVI_REGEX_COMPILE_ERROR);
  EXPECT_EQ(out.message, "invalid regular expression at byte 4: missing closing parenthesis");
  EXPECT_EQ(out.library_error, 114);  // PCRE2's number for that error
  EXPECT_EQ(out.offset, 3u);
  // A NUL byte is part of the pattern, not its end.
  EXPECT_EQ(invoke("REGEXFIND", {s(std::string("a\0b", 3)), s(std::string("xa\0b", 4))}).bytes,
            std::string("a\0b", 3));
  // Without \p and friends in ASCII mode the pattern still compiles in UTF mode: invalid UTF-8 fails.
  EXPECT_EQ(invoke("REGEXCOMPILE", {s("\xC3"), s("a")}).code, "QRG1100");
}

TEST_F(RegexBuiltins, MatchingRoutinesAndTheirEmptyMatches) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string shown;
  } cases[] = {
      {"REGEXMATCH", {"b", "abc"}, ".T."},
      {"REGEXMATCH", {"^b", "a\nb"}, ".F."},
      {"REGEXMATCH", {"^b", "a\nb", "m"}, ".T."},
      {"REGEXMATCH", {"B", "abc", "i"}, ".T."},
      {"REGEXFIND", {"z", "abc"}, "NULL"},
      {"REGEXFIND", {"b+", "abbbc"}, "bbb"},
      {"REGEXFINDALL", {"z", "abc"}, "[]"},
      {"REGEXFINDALL", {"a*", "baaa"}, "[\"\", \"aaa\", \"\"]"},
      {"REGEXFINDALL", {"", "\xC3\xA9"}, "[\"\", \"\"]"},
      {"REGEXFINDALL", {"\\d+", "a1b22c333"}, "[\"1\", \"22\", \"333\"]"},
      {"REGEXSPLIT", {"z", "abc"}, "[\"abc\"]"},
      {"REGEXSPLIT", {",", "a,,b,"}, "[\"a\", \"\", \"b\", \"\"]"},
      {"REGEXSPLIT", {"", "abc"}, "[\"\", \"a\", \"b\", \"c\", \"\"]"},
      {"REGEXSPLIT", {"x*", "axb"}, "[\"\", \"a\", \"\", \"b\", \"\"]"},
      {"REGEXREPLACE", {"(a)(x)?", "ab", "[$2]"}, "[]b"},
      {"REGEXREPLACE", {"a", "banana", "[$9]"}, "b[]n[]n[]"},
      {"REGEXREPLACE", {"(?<n>\\d)", "a1b2", "<${n}$$>"}, "a<1$>b<2$>"},
      {"REGEXREPLACE", {"(\\w+)", "ab cd", "\\U$1"}, "AB CD"},
      {"REGEXREPLACE", {"(a)?b", "b ab", "${1:+one:none}"}, "none one"},
      {"REGEXREPLACE", {"x*", "abc", "-"}, "-a-b-c-"},
  };
  for (const Case& c : cases) {
    std::vector<YLValue> arguments;
    for (const std::string& argument : c.arguments) arguments.push_back(s(argument));
    const RegexOutcome out = invoke(c.name, arguments);
    EXPECT_TRUE(out.ok) << c.name << " " << c.arguments[0] << ": " << out.message;
    EXPECT_EQ(out.shown, c.shown) << c.name << " " << c.arguments[0];
  }
  const RegexOutcome bad = invoke("REGEXREPLACE", {s("a"), s("a"), s("${1")});
  EXPECT_EQ(bad.code, "QRG1300");
  EXPECT_EQ(bad.status, QARVI_REGEX_REPLACE_ERROR);
  EXPECT_EQ(bad.message.rfind("REGEXREPLACE() failed: ", 0), 0u) << bad.message;
}

TEST_F(RegexBuiltins, InvalidUtf8SubjectsAreMatchErrors) {
  const RegexOutcome out = invoke("REGEXFINDALL", {s("a"), s("a\xFF")});
  EXPECT_EQ(out.code, "QRG1200");
  EXPECT_EQ(out.status, QARVI_REGEX_MATCH_ERROR);
  EXPECT_EQ(out.message.rfind("regular-expression matching failed: UTF-8 error", 0), 0u) << out.message;
  EXPECT_LT(out.library_error, 0);
  EXPECT_EQ(invoke("REGEXMATCH", {s("a"), s("\xC3")}).message.rfind("REGEXMATCH() failed: UTF-8 error", 0),
            0u);
}

TEST_F(RegexBuiltins, EscapeMarksEveryAsciiByteButLettersDigitsAndUnderscore) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {{"a.b_c d", "a\\.b_c\\ d"},
               {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
               {std::string("\0\n\x7F", 3), std::string("\\\0\\\n\\\x7F", 6)},
               {"[x]+*?{}()|^$\\", "\\[x\\]\\+\\*\\?\\{\\}\\(\\)\\|\\^\\$\\\\"}};
  for (const Case& c : cases) {
    const RegexOutcome out = invoke("REGEXESCAPE", {s(c.in)});
    EXPECT_EQ(out.bytes, c.out);
    // what it gives matches the text literally
    EXPECT_EQ(invoke("REGEXFIND", {s(out.bytes), s("<" + c.in + ">")}).bytes, c.in);
  }
  const RegexOutcome too_long = invoke("REGEXESCAPE", {s(std::string(65537, 'a'))});
  EXPECT_EQ(too_long.code, "QRG1700");
  EXPECT_EQ(too_long.message, "REGEXESCAPE() input exceeds the pattern limit");
  EXPECT_EQ(too_long.offset, 65537u);
  EXPECT_TRUE(invoke("REGEXESCAPE", {s(std::string(65536, '.'))}).ok);
}

TEST_F(RegexBuiltins, PatternSubjectAndMatchCountLimits) {
  // the longest pattern (most of it a comment: this PCRE2 build limits the compiled size too)
  EXPECT_TRUE(invoke("REGEXCOMPILE", {s("(?#" + std::string(65531, 'c') + ")")}).ok);
  const RegexOutcome pattern = invoke("REGEXMATCH", {s(std::string(65537, 'a')), s("a")});
  EXPECT_EQ(pattern.code, "QRG1700");
  EXPECT_EQ(pattern.message, "RegEx pattern exceeds the 65536-byte limit");
  EXPECT_EQ(pattern.offset, 65537u);

  std::string subject(QARVI_REGEX_SUBJECT_MAX_BYTES, 'a');
  EXPECT_EQ(invoke("REGEXMATCH", {s("\\A[^a]"), s(subject)}).shown, ".F.");
  subject += 'a';
  const RegexOutcome too_long = invoke("REGEXMATCH", {s("\\A[^a]"), s(subject)});
  EXPECT_EQ(too_long.code, "QRG1701");
  EXPECT_EQ(too_long.message, "RegEx subject exceeds the 67108864-byte limit");
  EXPECT_EQ(too_long.offset, 67108865u);
  subject.clear();
  subject.shrink_to_fit();

  const std::string many(QARVI_REGEX_MAX_MATCHES, 'x');
  EXPECT_TRUE(invoke("REGEXFINDALL", {s("x"), s(many)}).ok);
  const RegexOutcome over = invoke("REGEXSPLIT", {s("x"), s(many + "x")});
  EXPECT_EQ(over.code, "QRG1703");
  EXPECT_EQ(over.status, QARVI_REGEX_LIMIT_EXCEEDED);
  EXPECT_EQ(over.message, "RegEx result exceeds the 100000-match limit");
  EXPECT_EQ(over.offset, 100000u);
}

TEST_F(RegexBuiltins, ReplacementOutputGrowsOnceAndStopsAtItsLimit) {
  // Output larger than the first guess (subject + replacement + 64): one retry at the exact size.
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += std::string(50, 'a');
  std::string replacement;
  for (int i = 0; i < 50; ++i) replacement += "$0";
  EXPECT_EQ(invoke("REGEXREPLACE", {s("a"), s(std::string(100, 'a')), s(replacement)}).bytes, expected);

  const RegexOutcome too_large =
      invoke("REGEXREPLACE", {s("a"), s(std::string(1 << 20, 'a')), s(std::string(65, 'b'))});
  EXPECT_EQ(too_large.code, "QRG1704");
  EXPECT_EQ(too_large.status, QARVI_REGEX_LIMIT_EXCEEDED);
  EXPECT_EQ(too_large.message, "REGEXREPLACE() output exceeds the 67108864-byte limit");
  EXPECT_EQ(too_large.library_error, -48);
  EXPECT_EQ(too_large.offset,
            65u * (1u << 20) + 1);  // the room PCRE2 asked for, its terminating zero included
}

TEST_F(RegexBuiltins, BacktrackingPastTheMatchLimitIsALimitError) {
  const RegexOutcome out = invoke("REGEXMATCH", {s("(a+)+$"), s(std::string(30, 'a') + "b")});
  EXPECT_EQ(out.code, "QRG1702");
  EXPECT_EQ(out.status, QARVI_REGEX_LIMIT_EXCEEDED);
  EXPECT_EQ(out.message, "REGEXMATCH() exceeded the configured RegEx execution limit");
  EXPECT_EQ(out.library_error, -47);
  EXPECT_EQ(invoke("REGEXFINDALL", {s("(a+)+$"), s(std::string(30, 'a') + "b")}).message,
            "regular-expression matching exceeded the configured RegEx execution limit");
}

// A group repeated once per letter nests one backtracking frame per repetition: a million of them fit
// the JIT's stack and the interpreter's heap alike.
TEST_F(RegexBuiltins, RepeatedGroupsMatchAWordOfAMillionLetters) {
  const std::string word(1000000, 'a');
  const RegexOutcome found = invoke("REGEXFIND", {s("(?:\\p{L})+"), s(word)});
  ASSERT_TRUE(found.ok) << found.message;
  EXPECT_EQ(found.bytes.size(), word.size());
  EXPECT_EQ(invoke("REGEXFINDALL", {s("(\\p{L})+"), s(word + " " + word)}).ok, true);
  EXPECT_EQ(method(compiled("\\A(?:(?:\\p{Nd})+)\\z"), "Test", {s(std::string(1000000, '7'))}).shown, ".T.");

  int code = 0;
  size_t offset = 0;
  pcre2_code* pattern = qarvi_regex::compile("(?:\\p{L})+", PCRE2_UTF | PCRE2_UCP, &code, &offset);
  ASSERT_NE(pattern, nullptr);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(pattern, nullptr);
  qarvi_regex::MatchWorkspace workspace;
  ASSERT_TRUE(workspace.create());
  qarvi_regex::Subject subject{word};
  EXPECT_EQ(workspace.match(pattern, subject, 0, PCRE2_NO_JIT, data), 1);
  EXPECT_EQ(pcre2_get_ovector_pointer(data)[1], word.size());
  pcre2_match_data_free(data);
  pcre2_code_free(pattern);
}

// Even the largest JIT stack ends: running out of it is the family's limit error.
TEST_F(RegexBuiltins, AnExhaustedJitStackIsALimitError) {
  const RegexOutcome out = invoke("REGEXMATCH", {s("(?:(\\p{L})|x)+"), s(std::string(20000000, 'a'))});
  EXPECT_EQ(out.code, "QRG1702");
  EXPECT_EQ(out.status, QARVI_REGEX_LIMIT_EXCEEDED);
  EXPECT_EQ(out.library_error, PCRE2_ERROR_JIT_STACKLIMIT);
  EXPECT_EQ(out.message, "REGEXMATCH() exceeded the configured RegEx execution limit");
}

TEST_F(RegexBuiltins, FileSubjectsAreReadToTheirEnd) {
  write_file("data.txt", "x1y22\nz333");
  const YLValue file = keep(call("OPEN", {path_value("data.txt"), str("r")}));
  EXPECT_EQ(call("READLINE", {file}).text(), "x1y22");
  EXPECT_EQ(invoke("REGEXFINDALL", {s("\\d+"), file}).shown, "[\"333\"]");
  EXPECT_EQ(invoke("REGEXFINDALL", {s("\\d+"), file}).shown, "[]");
  ASSERT_TRUE(call("CLOSEFILE", {file}).ok());
  const RegexOutcome closed = invoke("REGEXMATCH", {s("a"), file});
  EXPECT_EQ(closed.code, "QRG1400");
  EXPECT_EQ(closed.status, QARVI_REGEX_FILE_ERROR);
  EXPECT_EQ(closed.message, "cannot read RegEx FILE subject: FILE is already closed");
}

TEST_F(RegexBuiltins, RegexValuesAnswerTheirMethods) {
  const YLValue rx = compiled("(\\d)(\\d)?", "xi");
  EXPECT_EQ(call("TYPEOF", {rx}).text(), "REGEX");
  struct Case {
    const char* name;
    std::vector<YLValue> arguments;
    std::string shown;
  } cases[] = {
      {"Pattern", {}, "(\\d)(\\d)?"},
      {"FLAGS", {}, "uix"},
      {"IsMatch", {s("a1")}, ".T."},
      {"test", {s("ab")}, ".F."},
      {"Find", {s("a123")}, "12"},
      {"FindAll", {s("a123")}, "[\"12\", \"3\"]"},
      {"Split", {s("a1b")}, "[\"a\", \"b\"]"},
      {"Replace", {s("a12b3"), s("<$2$1>")}, "a<21>b<3>"},
      {"IsClosed", {}, ".F."},
  };
  for (const Case& c : cases) {
    const RegexOutcome out = method(rx, c.name, c.arguments);
    EXPECT_TRUE(out.ok) << c.name << ": " << out.message;
    EXPECT_EQ(out.shown, c.shown) << c.name;
  }
  const RegexOutcome unknown = method(rx, "Frob", {});
  EXPECT_EQ(unknown.code, "QRG1004");
  EXPECT_EQ(unknown.message, "compiled REGEX has no method named 'Frob'");
  EXPECT_EQ(method(rx, "find", {}).message, "find() expects exactly 1 argument");
  EXPECT_EQ(method(rx, "Replace", {s("a")}).message, "Replace() expects exactly 2 arguments");
  EXPECT_EQ(method(rx, "Close", {s("a")}).message, "Close() expects exactly 0 arguments");
  // A REGEX pattern in a built-in is used as it was compiled.
  EXPECT_EQ(invoke("REGEXFINDALL", {rx, s("1 23")}).shown, "[\"1\", \"23\"]");

  EXPECT_EQ(method(rx, "Close", {}).shown, ".T.");
  EXPECT_EQ(method(rx, "IsClosed", {}).shown, ".T.");
  EXPECT_EQ(method(rx, "close", {}).shown, ".T.");
  for (const char* name : {"Pattern", "Frob", "Find"}) {
    const RegexOutcome closed = method(rx, name, {s("a")});
    EXPECT_EQ(closed.code, "QRG1500") << name;
    EXPECT_EQ(closed.status, QARVI_REGEX_RESOURCE_CLOSED);
    EXPECT_EQ(closed.message, "compiled REGEX is already closed");
  }
  EXPECT_EQ(invoke("REGEXMATCH", {rx, s("1")}).code, "QRG1500");
}

TEST_F(RegexBuiltins, MethodCallsRefuseWhatIsNoUsableRegex) {
  const YLValue rx = compiled("a");
  QarviRegexError error;
  qarvi_regex_error_init(&error);
  YLValue result = yl_value_null();
  EXPECT_FALSE(qarvi_regex_invoke(nullptr, &rx, "Pattern", nullptr, 0, &result, &error));
  EXPECT_STREQ(error.message, "invalid compiled REGEX method invocation");
  EXPECT_FALSE(qarvi_regex_invoke(context_, &rx, nullptr, nullptr, 0, &result, &error));
  EXPECT_STREQ(error.code, "QRG1000");
  EXPECT_FALSE(qarvi_regex_invoke(context_, &rx, "Find", nullptr, 1, &result, &error));
  EXPECT_STREQ(error.message, "invalid compiled REGEX method invocation");
  qarvi_regex_error_free(&error);

  const RegexOutcome not_regex = method(str("a"), "Pattern", {});
  EXPECT_EQ(not_regex.code, "QRG1002");
  EXPECT_EQ(not_regex.message, "method receiver is not a compiled REGEX");

  // Another component's resource under the same type name has no payload of this family.
  YLNativeResourceDescriptor descriptor{
      sizeof descriptor, 0, QARVI_REGEX_TYPE_NAME, &descriptor, nullptr, nullptr, 0, 0};
  const YLValue foreign = own(yl_native_resource_create(context_, &descriptor, nullptr));
  EXPECT_TRUE(qarvi_regex_value_is(&foreign));
  const RegexOutcome out = method(foreign, "Pattern", {});
  EXPECT_EQ(out.code, "QRG1501");
  EXPECT_EQ(out.message, "compiled REGEX is unavailable in the current runtime or thread");

  // A REGEX of another runtime is unavailable here.
  builtins_test::FailingRuntime other;
  const RegexOutcome elsewhere = method(rx, "Pattern", {});
  EXPECT_EQ(elsewhere.code, "QRG1501");
}

TEST_F(RegexBuiltins, CompilationNeedsAnExecutionContext) {
  QarviRegexError error;
  qarvi_regex_error_init(&error);
  YLValue result = yl_value_null();
  const YLValue pattern = s("a");
  EXPECT_FALSE(qarvi_regex_builtin_invoke(nullptr, "REGEXCOMPILE", &pattern, 1, &result, &error));
  EXPECT_STREQ(error.code, "QRG1000");
  EXPECT_STREQ(error.message, "cannot create compiled REGEX without an execution context");
  // the other routines need none
  EXPECT_TRUE(qarvi_regex_builtin_invoke(nullptr, "REGEXESCAPE", &pattern, 1, &result, &error));
  yl_value_release(&result);
  qarvi_regex_error_free(&error);
}

TEST_F(RegexBuiltins, TheDispatcherTurnsRecordsIntoErrors) {
  Result found = call("regexFind", {str("b+"), str("abbc")});
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.text(), "bb");
  Result failed = call("RegexCompile", {str("(")});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.code(), "QRG1100");
  EXPECT_EQ(failed.message(), "invalid regular expression at byte 2: missing closing parenthesis");
  ASSERT_EQ(failed.error()->frame_count, 2u);
  EXPECT_EQ(failed.error()->location.line, kCallSite.line);
}

TEST_F(RegexBuiltins, TheMethodDispatchUsesTheRecordOrTheFamilysDefaults) {
  const YLValue rx = compiled("b+");
  YLCallStackLink frame{"Caller", {"main.q", 1, 1, 1}, nullptr};
  const YLSourceLocation at{"main.q", 9, 3, 4};
  YLVmCompletion done{};
  const YLValue subject = str("abbc");
  ASSERT_TRUE(qarvi::vm::value_family_invoke(&frame, nullptr, &rx, "Find", &subject, 1,
                                             YL_VALUE_FAMILY_ENGINE_VM, at, &done));
  ASSERT_EQ(done.status, YL_VM_COMPLETION_NORMAL);
  EXPECT_EQ(builtins_test::text_of(done.value), "bb");
  yl_value_release(&done.value);
  ASSERT_TRUE(qarvi::vm::value_family_invoke(&frame, context_, &rx, "Nope", nullptr, 0,
                                             YL_VALUE_FAMILY_ENGINE_VM, at, &done));
  ASSERT_EQ(done.status, YL_VM_COMPLETION_ERROR);
  const YLRuntimeError* error = yl_value_as_error(&done.value);
  EXPECT_STREQ(error->code, "QRG1004");
  EXPECT_STREQ(error->message, "compiled REGEX has no method named 'Nope'");
  EXPECT_EQ(error->location.line, 3);
  ASSERT_EQ(error->frame_count, 1u);
  yl_value_release(&done.value);
  EXPECT_FALSE(qarvi::vm::value_family_invoke(&frame, context_, &subject, "Find", nullptr, 0,
                                              YL_VALUE_FAMILY_ENGINE_VM, at, &done));
}

}  // namespace
