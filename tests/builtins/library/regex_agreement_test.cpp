// The REGEX built-ins and methods against pcre2test, PCRE2's own test program (Debian's pcre2-utils,
// installed by scripts/setup-deps.sh): for each pattern of the table pcre2test lists every match of a
// global search (with the JIT and the family's limits) and, where the table gives one, the result of
// an extended global substitution; REGEXFINDALL, REGEXFIND, REGEXMATCH, REGEXSPLIT, REGEXREPLACE and
// the same methods of a compiled REGEX must agree with it: the same matches, the same pieces, the
// same text, or the same PCRE2 error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "builtins/library/regex_engine.h"
#include "builtins/support/regex_fixture.h"

namespace {

using builtins_test::RegexTest;
using builtins_test::text;

// The path is absolute, so the search path of the environment has no say in which program serves
// as the reference.
constexpr const char* kPcre2test = "/usr/bin/pcre2test";

// Pattern and replacement are pasted into pcre2test's input as they stand, while the subject is
// escaped first. A row without a replacement skips the substitution checks.
struct AgreementCase {
  const char* label;
  std::string pattern;
  std::string flags;
  std::string subject;
  std::optional<std::string> replacement = std::nullopt;
};

// What pcre2test reported for one subject: the matches as offsets, or the error that stopped it.
struct Listing {
  // Each pair is a start and an end in bytes of the original subject, the end excluded, whatever
  // escapes pcre2test was given or printed.
  std::vector<std::pair<size_t, size_t>> matches;
  std::optional<int> error;  // set once a match call failed; `matches` holds those before it
  std::string replaced;
};

// The letters come out in the order of the table, not of the flags: "mi" gives
// "utf,ucp,caseless,multiline,jit". Without a, the pattern gets ucp, so that \w, \d and the like
// go by Unicode properties, which is what the built-ins do by default.
std::string modifiers_of(const std::string& flags) {
  std::string modifiers = "utf";
  if (flags.find('a') == std::string::npos) modifiers += ",ucp";
  const std::pair<char, const char*> letters[] = {{'i', ",caseless"}, {'m', ",multiline"},
                                                  {'s', ",dotall"},   {'x', ",extended"},
                                                  {'U', ",ungreedy"}, {'n', ",no_auto_capture"}};
  for (const auto& [letter, modifier] : letters)
    if (flags.find(letter) != std::string::npos) modifiers += modifier;
  return modifiers + ",jit";
}

// A subject line: ASCII letters, digits and every non-ASCII byte as they are, everything else as an
// escape, so that nothing is trimmed or read as a modifier.
std::string subject_line(const std::string& bytes) {
  std::string line;
  // The bytes have to be unsigned. As signed characters those from 0x80 up would be negative, fail
  // the test for plain bytes and be printed with too many hex digits.
  for (const unsigned char byte : bytes) {
    // Bytes of multi-byte characters must stay raw: in UTF mode \x{c3} names the character U+00C3,
    // not the byte, and would change the subject.
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= 'a' && byte <= 'z') || byte >= 0x80;
    if (plain) {
      line += static_cast<char>(byte);
    } else {
      // The longest escape, such as \x{20} for a space, takes six characters and the closing NUL,
      // so eight bytes suffice.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x{%02x}", byte);
      line += escaped;
    }
  }
  return line;
}

// The number of bytes follows from the size of the code. For 0x20AC the third branch gives 0xE0 |
// 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC.
void append_utf8(std::string* out, uint32_t code) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The bytes behind pcre2test's display of a text: "\x{...}" is a character, anything else itself.
std::string decode_display(const std::string& shown) {
  std::string bytes;
  for (size_t i = 0; i < shown.size(); ++i) {
    // Undoing the escapes is what makes lengths usable as offsets: "\x{e9}" is six characters on
    // display but two bytes in the subject. A subject that held these three characters itself
    // would be misread, so no row has them.
    if (shown.compare(i, 3, "\\x{") == 0) {
      const size_t close = shown.find('}', i);
      append_utf8(&bytes, static_cast<uint32_t>(std::stoul(shown.substr(i + 3, close - i - 3), nullptr, 16)));
      // The loop's own increment then steps over the closing brace.
      i = close;
    } else {
      bytes += shown[i];
    }
  }
  return bytes;
}

std::string run_pcre2test(const std::string& dir, const std::string& input) {
  const std::string file = dir + "/input.txt";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // pcre2test opens the file. Every run overwrites the same file, which means runs in one
  // directory must follow each other.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
  // With -q the program prints no version line, which would otherwise shift the two echoed lines
  // that result_lines skips. If the pipe cannot be opened the output is simply empty, and check()
  // reports that as a program that did not run.
  FILE* pipe = popen((std::string(kPcre2test) + " -q " + file).c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t got = 0;
  while (pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, got);
  if (pipe != nullptr) pclose(pipe);
  return output;
}

// The result lines of a one-pattern, one-subject run (after the two echoed input lines).
std::vector<std::string> result_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  // The loop has no body, as reading the line is all it has to do. Skipping exactly two lines
  // relies on a pattern that fits on one line. Reading ends at the first empty line after the
  // results.
  for (int skipped = 0; skipped < 2 && std::getline(in, line); ++skipped) {
  }
  while (std::getline(in, line) && !line.empty()) lines.push_back(line);
  return lines;
}

// Both kinds of run get the same limits, so that a pattern such as (a+)+$ gives up with an error
// comparable to that of the built-ins instead of running on.
const char* kLimits = "match_limit=10000000,depth_limit=10000000,heap_limit=262144,jitstack=262144";

// pcre2test prints matched text, not offsets, so aftertext is asked for as well: the length of
// what remains after a match fixes its end, and the length of the match its start. For "b" in
// "abcb" the first match leaves "cb", so it ends at 4 - 2 = 2 and starts at 1.
Listing list_matches(const std::string& dir, const AgreementCase& c) {
  const std::string input = "/" + c.pattern + "/" + modifiers_of(c.flags) + "\n" + subject_line(c.subject) +
                            "\\=global,aftertext," + kLimits + "\n\n";
  Listing listing;
  std::string match;
  for (const std::string& line : result_lines(run_pcre2test(dir, input))) {
    // The line with the match comes before the one with its remainder, so the text is kept until
    // the second line completes the pair. Lines of numbered groups fit none of the branches and
    // are passed over.
    if (line.rfind(" 0: ", 0) == 0) {
      match = decode_display(line.substr(4));
    } else if (line.rfind(" 0+ ", 0) == 0) {
      const size_t end = c.subject.size() - decode_display(line.substr(4)).size();
      listing.matches.emplace_back(end - match.size(), end);
    } else if (line.rfind("Failed: error ", 0) == 0) {
      // The prefix is 14 characters long, and std::stoi stops at the first character after the
      // number: "Failed: error -47: ..." gives -47.
      listing.error = std::stoi(line.substr(14));
    }
  }
  return listing;
}

// The result line carries the count of replacements before the text. Swapping the words of "hello
// world foo bar" yields " 2: world hello bar foo", and the part after the first ": " is returned.
// A line without that mark is returned whole, so that it appears in the failed comparison.
std::string substitute(const std::string& dir, const AgreementCase& c) {
  const std::string input = "/" + c.pattern + "/" + modifiers_of(c.flags) + "\n" + subject_line(c.subject) +
                            "\\=global,substitute_extended,substitute_unset_empty,substitute_unknown_unset," +
                            kLimits + ",replace=[1024]" + *c.replacement + "\n\n";
  const std::vector<std::string> lines = result_lines(run_pcre2test(dir, input));
  if (lines.empty()) return "<no output>";
  const size_t colon = lines[0].find(": ");
  return colon == std::string::npos ? lines[0] : decode_display(lines[0].substr(colon + 2));
}

class RegexAgreement : public RegexTest {
 protected:
  // The items of an ARRAY result, or "!" and the PCRE2 number of the failure.
  std::vector<std::string> items(const char* name, const std::vector<YLValue>& arguments, bool as_method) {
    // As a method call the first argument is the receiver and the rest are its arguments, so the
    // vector must never be empty.
    QarviRegexError error;
    qarvi_regex_error_init(&error);
    YLValue result = yl_value_null();
    const bool ok = as_method ? qarvi_regex_invoke(context_, &arguments[0], name, arguments.data() + 1,
                                                   arguments.size() - 1, &result, &error)
                              : qarvi_regex_builtin_invoke(context_, name, arguments.data(), arguments.size(),
                                                           &result, &error);
    std::vector<std::string> out;
    if (!ok) {
      // Both numbers are kept, as in "!-47 QRG1702": the first must equal what pcre2test reported,
      // the second is the code the built-ins give it.
      out.push_back("!" + std::to_string(error.library_error) + " " + error.code);
    } else if (result.kind == YL_VALUE_ARRAY) {
      for (size_t i = 0; i < yl_array_count(&result); ++i) {
        const YLValue* item = yl_array_at(&result, i);
        // Items are copied with their length, before the result is released below. A single string
        // becomes a list of one, so finding and replacing can be compared in the same way as
        // listing.
        out.emplace_back(yl_value_string_data(item), yl_value_string_length(item));
      }
    } else if (result.kind == YL_VALUE_STRING) {
      out.emplace_back(yl_value_string_data(&result), yl_value_string_length(&result));
    } else {
      out.push_back(builtins_test::text_of(result));
    }
    yl_value_release(&result);
    qarvi_regex_error_free(&error);
    return out;
  }

  // The expected results of all the functions are derived from the one listing of matches, and
  // each built-in is compared along with its method, so a difference between the two shows as
  // well.
  void check(const AgreementCase& c) {
    SCOPED_TRACE(c.label);
    const Listing listing = list_matches(dir_, c);
    // every pattern of the table matches or fails somewhere: an empty listing means pcre2test did not run
    ASSERT_TRUE(!listing.matches.empty() || listing.error);
    const std::string failure =
        listing.error ? "!" + std::to_string(*listing.error) +
                            (qarvi_regex::is_execution_limit(*listing.error) ? " QRG1702" : " QRG1200")
                      : "";
    std::vector<std::string> all;
    std::vector<std::string> pieces;
    size_t previous = 0;
    // A piece is the text between the end of one match and the start of the next. For "a*" on
    // "baaa" the matches are empty at 0, "aaa" from 1 to 4 and empty at 4, which gives "", "b" and
    // "", and the rest after the loop adds a last "".
    for (const auto& [start, end] : listing.matches) {
      all.push_back(c.subject.substr(start, end - start));
      pieces.push_back(start > previous ? c.subject.substr(previous, start - previous) : "");
      previous = std::max(previous, end);
    }
    pieces.push_back(c.subject.substr(previous));
    // REGEXFIND and REGEXMATCH stop at the first match, so only a failure before it is theirs.
    std::vector<std::string> first = {"NULL"};
    std::vector<std::string> any = {".F."};
    if (!listing.matches.empty()) {
      first = {all[0]};
      any = {".T."};
    } else if (listing.error) {
      first = any = {failure};
    }
    // An error anywhere voids the complete list, as finding all and splitting return no partial
    // result. This has to come after the first match was taken from the list, because finding and
    // testing succeed even if a later match fails.
    if (listing.error) all = pieces = {failure};
    const YLValue pattern = own(text(c.pattern));
    const YLValue subject = own(text(c.subject));
    const YLValue flags = own(text(c.flags));
    const YLValue rx = compiled(c.pattern, c.flags);
    EXPECT_EQ(items("REGEXFINDALL", {pattern, subject, flags}, false), all);
    EXPECT_EQ(items("FindAll", {rx, subject}, true), all);
    EXPECT_EQ(items("REGEXSPLIT", {pattern, subject, flags}, false), pieces);
    EXPECT_EQ(items("Split", {rx, subject}, true), pieces);
    EXPECT_EQ(items("REGEXFIND", {pattern, subject, flags}, false), first);
    EXPECT_EQ(items("Find", {rx, subject}, true), first);
    EXPECT_EQ(items("REGEXMATCH", {pattern, subject, flags}, false), any);
    EXPECT_EQ(items("IsMatch", {rx, subject}, true), any);
    if (!c.replacement) return;
    const std::vector<std::string> replaced = {substitute(dir_, c)};
    const YLValue replacement = own(text(*c.replacement));
    EXPECT_EQ(items("REGEXREPLACE", {pattern, subject, replacement, flags}, false), replaced);
    EXPECT_EQ(items("Replace", {rx, subject, replacement}, true), replaced);
  }
};

TEST_F(RegexAgreement, BuiltinsAndMethodsAgreeWithPcre2test) {
  // A missing pcre2test fails the test instead of skipping it, so the comparison cannot drop out
  // unnoticed.
  ASSERT_EQ(access(kPcre2test, X_OK), 0) << kPcre2test << " is missing: run scripts/setup-deps.sh";
  const std::string letters(5000, 'q');
  // Every row must match or fail somewhere, or check() takes it for a run that did not happen.
  // Strings are broken after some hex escapes on purpose: in "\xC3\x9C" "ber" the b and e are hex
  // digits and would be read as part of the escape if the pieces were joined.
  const AgreementCase cases[] = {
      {"literal", "b", "", "abcb"},
      {"empty matches around a run", "a*", "", "baaa"},
      {"empty pattern over a wide character", "", "", "\xC3\xA9z\xE2\x82\xAC"},
      {"empty matches between characters", "x*", "", "a\xC3\xA9\xE2\x82\xAC"},
      {"word boundaries", "\\b", "", "ab cd"},
      {"line starts", "^", "m", "a\nb\nc"},
      {"line ends", "$", "m", "a\nb\n"},
      {"lookahead", "(?=a)", "", "aaa"},
      {"empty alternative", "a|", "", "bab"},
      {"unicode word characters", "\\w+", "", "h\xC3\xA9llo w\xC3\xB6rld_2 \xC3\xB1"},
      {"ascii word characters", "\\w+", "a", "h\xC3\xA9llo w\xC3\xB6rld_2 \xC3\xB1"},
      {"unicode digits", "\\d+", "", "\xD9\xA1\xD9\xA2\xD9\xA3 456 \xEF\xBC\x97"},
      {"ascii digits", "\\d+", "a", "\xD9\xA1\xD9\xA2\xD9\xA3 456 \xEF\xBC\x97"},
      {"letter properties", "\\p{Lu}\\p{Ll}*", "",
       "\xC3\x84rger \xC3\x9C"
       "ber alles \xCE\xA9mega"},
      {"script property", "\\p{Han}+", "", "\xE6\xBC\xA2\xE5\xAD\x97 kana \xE3\x81\x8B\xE3\x81\xAA"},
      {"unicode posix class", "[[:alpha:]]+", "",
       "na\xC3\xAFve fa\xC3\xA7"
       "ade"},
      {"ascii posix class", "[[:alpha:]]+", "a",
       "na\xC3\xAFve fa\xC3\xA7"
       "ade"},
      {"caseless sharp s",
       "stra\xC3\x9F"
       "e",
       "i",
       "STRASSE Stra\xC3\x9F"
       "e STRA\xE1\xBA\x9E"
       "E"},
      {"caseless sigma", "\xCF\x83+", "i", "\xCE\xA3\xCF\x83\xCF\x82\xCE\xA3"},
      {"unicode spaces", "\\s+", "",
       "a\xC2\xA0"
       "b\xE2\x80\x83"
       "c\td"},
      {"ascii spaces", "\\s+", "a",
       "a\xC2\xA0"
       "b\xE2\x80\x83"
       "c\td"},
      {"dot over newline", "a.c", "s", "a\nc abc"},
      {"dot stops at newline", "a.c", "", "a\nc abc"},
      {"extended syntax", "a b c # comment", "x", "abc a b c"},
      {"ungreedy", "a+", "U", "aaa"},
      {"no auto capture", "(a)(b)?", "n", "ab a", "<$0>"},
      {"backreference", "(\\w)\\1", "", "aabbcdd"},
      {"grapheme clusters", "\\X", "",
       "e\xCC\x81"
       "a\r\n"},
      {"lookbehind", "(?<=\xC3\xA9)x", "", "\xC3\xA9x ex"},
      {"any line break", "\\R", "", "a\r\nb\rc\n"},
      {"catastrophic backtracking", "(a+)+$", "", std::string(30, 'a') + "b"},
      {"repeated group on a long word", "(?:\\p{L})+", "", letters + " " + letters},
      {"swapped words", "(\\w+) (\\w+)", "", "hello world foo bar", "$2 $1"},
      {"named group", "(?<y>\\d{4})", "", "in 2024 and 1999", "[${y}]"},
      {"conditional substitution", "(a)?b", "", "b ab", "<${1:+one:none}>"},
      {"empty match substitution", "x*", "", "abc", "-"},
      {"case forcing", "\\w+", "", "h\xC3\xA9llo w\xC3\xB6rld", "\\u$0"},
      {"caseless substitution", "\xC3\xA9", "i", "\xC3\x89t\xC3\x89 \xC3\xA9t\xC3\xA9", "e"},
  };
  for (const AgreementCase& c : cases) {
    // A slash would end the pattern early, as it is the delimiter in pcre2test's input, and the
    // rest would be read as modifiers.
    ASSERT_EQ(c.pattern.find('/'), std::string::npos) << c.label;
    check(c);
  }
}

}  // namespace
