/*
 * Checks the diagnostics list and its printers by comparing exact output text. DiagnosticsTest
 * wraps each test in yl_diag_init and yl_diag_free around a shared list; tests fill it with
 * yl_diag_add or yl_diag_add_ex, then read its items and counters or print it. Printers write to a
 * FILE*, so Capture gives them an in-memory stream and hands the text back as a string. The
 * parameterised excerpt cases print one diagnostic against a small source text, and
 * RuntimeErrorPrint does the same for run-time errors with call stacks.
 */
#include "runtime/diagnostics.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "runtime/value.h"

namespace {

// Captures what a printer writes to a stream.
class Capture {
 public:
  // Members are initialised in declaration order, so data_ and size_ already hold null and zero
  // when open_memstream receives their addresses. Were stream_ declared first, their own
  // initialisers would run afterwards and could wipe what the stream had stored there.
  Capture() : stream_(open_memstream(&data_, &size_)) {}
  ~Capture() {
    // The stream is closed before the buffer is freed, because fclose may still write to or move
    // the buffer and update data_. open_memstream leaves freeing the buffer to its user.
    if (stream_ != nullptr) fclose(stream_);
    free(data_);
  }
  // A copy would close the same stream and free the same buffer a second time.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  FILE* stream() { return stream_; }
  std::string text() {
    // data_ and size_ are only brought up to date by a flush or close, and hold good until the
    // next write to the stream.
    fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

// The offset comes last here so that it can default to zero, while YLSourceLocation takes it
// second, right after the path.
YLSourceLocation at(const char* path, int32_t line, int32_t column, uint64_t offset = 0) {
  return YLSourceLocation{path, offset, line, column};
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { yl_diag_init(&diag_); }
  void TearDown() override { yl_diag_free(&diag_); }

  // Each call uses a fresh Capture, so the result is the whole list printed once and printing
  // twice does not pile up text.
  std::string print() {
    Capture capture;
    yl_diag_print(&diag_, capture.stream());
    return capture.text();
  }
  std::string print_source(const char* source) {
    Capture capture;
    yl_diag_print_source(&diag_, source, capture.stream());
    return capture.text();
  }

  YLDiag diag_;
};

// yl_diag_add takes no severity, code or span, so the third item shows its defaults: an error,
// code YL0000 and a span of 1. The note raises count but neither counter, which is why three items
// give one error and one warning.
TEST_F(DiagnosticsTest, AddStoresEverythingAndCountsBySeverity) {
  yl_diag_add_ex(&diag_, YL_DIAG_WARNING, "YLW2101", 4, at("a.q", 3, 5, 40), "unused %s '%s'", "variable",
                 "x");
  yl_diag_add_ex(&diag_, YL_DIAG_NOTE, "YL1001", 1, at("a.q", 1, 1), "note");
  yl_diag_add(&diag_, "bad token %d", at("b.q", 2, 9), 42);

  ASSERT_EQ(diag_.count, 3u);
  EXPECT_EQ(diag_.error_count, 1u);
  EXPECT_EQ(diag_.warning_count, 1u);
  EXPECT_TRUE(yl_diag_has_errors(&diag_));
  EXPECT_TRUE(yl_diag_has_warnings(&diag_));

  const YLDiagItem& warning = diag_.items[0];
  EXPECT_STREQ(warning.location.path, "a.q");
  EXPECT_EQ(warning.location.offset, 40u);
  EXPECT_EQ(warning.location.line, 3);
  EXPECT_EQ(warning.location.column, 5);
  EXPECT_EQ(warning.span_length, 4u);
  EXPECT_EQ(warning.severity, static_cast<uint32_t>(YL_DIAG_WARNING));
  EXPECT_STREQ(warning.code, "YLW2101");
  EXPECT_STREQ(warning.message, "unused variable 'x'");

  const YLDiagItem& error = diag_.items[2];
  EXPECT_EQ(error.severity, static_cast<uint32_t>(YL_DIAG_ERROR));
  EXPECT_STREQ(error.code, "YL0000");
  EXPECT_EQ(error.span_length, 1u);
  EXPECT_STREQ(error.message, "bad token 42");
}

TEST_F(DiagnosticsTest, PathIsBorrowedNotCopied) {
  static const char path[] = "kept.q";
  yl_diag_add(&diag_, "x", at(path, 1, 1));
  // Both sides are char pointers, so this compares addresses and not text. The list keeps the
  // caller's pointer, and a path must therefore outlive the list.
  EXPECT_EQ(diag_.items[0].location.path, path);
}

// A null or empty code becomes YL0000, and a longer one is cut to 15 characters: the 20 letters A
// to T are stored as A to O. A span of 0 is raised to 1, while other spans stay as given.
TEST_F(DiagnosticsTest, CodesAndSpansAreNormalised) {
  struct Case {
    const char* code;
    uint64_t span;
    const char* stored_code;
    uint64_t stored_span;
  };
  const Case cases[] = {
      {nullptr, 0, "YL0000", 1},
      {"", 5, "YL0000", 5},
      {"ABCDEFGHIJKLMNOPQRST", 2, "ABCDEFGHIJKLMNO", 2},
      {"ABCDEFGHIJKLMNO", 1, "ABCDEFGHIJKLMNO", 1},
      {"YLB5005", 3, "YLB5005", 3},
  };
  for (const Case& c : cases) {
    yl_diag_add_ex(&diag_, YL_DIAG_ERROR, c.code, c.span, at("p", 1, 1), "m");
    const YLDiagItem& item = diag_.items[diag_.count - 1];
    EXPECT_STREQ(item.code, c.stored_code) << (c.code ? c.code : "(null)");
    EXPECT_EQ(item.span_length, c.stored_span);
  }
}

TEST_F(DiagnosticsTest, MessagesAroundTheFormatBufferSizeAreKeptWhole) {
  // With its terminator, a text of 1023 characters takes exactly 1024 bytes and one of 1024 needs
  // a byte more, so these lengths sit on both sides of that edge.
  for (size_t length : {size_t{1023}, size_t{1024}, size_t{1025}, size_t{5000}}) {
    std::string long_text(length, 'm');
    // The differing last character shows up a message whose end was lost or overwritten.
    long_text.back() = 'E';
    yl_diag_add_ex(&diag_, YL_DIAG_ERROR, "C", 1, at("p", 1, 1), "%s", long_text.c_str());
    EXPECT_EQ(std::string(diag_.items[diag_.count - 1].message), long_text) << length;
  }
  // The fixed part of each line is 17 characters with its newline, so the four lines come to 68 +
  // 8072 = 8140. Nothing is cut on the way out either.
  EXPECT_EQ(print().size(), 4 * std::string("p:1:1: error C: \n").size() + 1023 + 1024 + 1025 + 5000);
}

TEST_F(DiagnosticsTest, FormattingFailureGivesFixedMessage) {
  // A field width past INT_MAX makes vsnprintf report an error (held in a variable, so the compiler's
  // format check leaves it alone).
  std::string format = "%2147483648d";
  yl_diag_add_ex(&diag_, YL_DIAG_ERROR, "C", 1, at("p", 1, 1), format.c_str(), 1);
  ASSERT_EQ(diag_.count, 1u);
  EXPECT_STREQ(diag_.items[0].message, "diagnostic formatting failed");

  // getenv answers null for a variable that is not set, which gives a null format without a
  // literal null at the call. The assertion stops the test if the environment does define the
  // name.
  const char* absent_format = getenv("QARVI_DIAG_TEST_NEVER_SET");
  ASSERT_EQ(absent_format, nullptr);
  yl_diag_add(&diag_, absent_format, at("p", 2, 1));
  ASSERT_EQ(diag_.count, 2u);
  EXPECT_STREQ(diag_.items[1].message, "diagnostic formatting failed");
}

// Capacity goes 8, 16, 32, 64, 128, so 100 items need four doublings. Items 0, 57 and 99 are read
// afterwards to show that entries survive the moves.
TEST_F(DiagnosticsTest, GrowsFromEightByDoubling) {
  yl_diag_add(&diag_, "first", at("p", 1, 1));
  EXPECT_EQ(diag_.capacity, 8u);
  // Item 0 is already taken by "first", so i is both the index and the line of each new item.
  for (int i = 1; i < 100; ++i) yl_diag_add_ex(&diag_, YL_DIAG_NOTE, "N", 1, at("p", i, 1), "item %d", i);
  EXPECT_EQ(diag_.count, 100u);
  EXPECT_EQ(diag_.capacity, 128u);
  EXPECT_STREQ(diag_.items[0].message, "first");
  EXPECT_STREQ(diag_.items[99].message, "item 99");
  EXPECT_EQ(diag_.items[57].location.line, 57);
  EXPECT_EQ(diag_.error_count, 1u);
}

// After yl_diag_free the list can take new items without another yl_diag_init, and the printed
// text holds just the item added since. TearDown then frees the list a second time.
TEST_F(DiagnosticsTest, FreeZeroesAndTheListIsReusable) {
  yl_diag_add(&diag_, "one", at("p", 1, 1));
  yl_diag_free(&diag_);
  EXPECT_EQ(diag_.items, nullptr);
  EXPECT_EQ(diag_.count, 0u);
  EXPECT_EQ(diag_.capacity, 0u);
  EXPECT_EQ(diag_.error_count, 0u);
  EXPECT_FALSE(yl_diag_has_errors(&diag_));
  yl_diag_add(&diag_, "two", at("p", 1, 1));
  EXPECT_EQ(print(), "p:1:1: error YL0000: two\n");
}

// The first half passes a null list to the functions and checks that nothing reaches the stream;
// the second passes a real list with a null stream, where returning normally is the whole check.
TEST(DiagnosticsAbsent, AbsentListsAndStreamsAreIgnored) {
  yl_diag_init(nullptr);
  yl_diag_free(nullptr);
  yl_diag_add(nullptr, "x", at("p", 1, 1));
  yl_diag_add_ex(nullptr, YL_DIAG_ERROR, "C", 1, at("p", 1, 1), "x");
  EXPECT_FALSE(yl_diag_has_errors(nullptr));
  EXPECT_FALSE(yl_diag_has_warnings(nullptr));
  Capture capture;
  yl_diag_print(nullptr, capture.stream());
  yl_diag_print_source(nullptr, "src", capture.stream());
  yl_runtime_error_print(nullptr, nullptr, capture.stream());
  EXPECT_EQ(capture.text(), "");

  YLDiag diag;
  yl_diag_init(&diag);
  yl_diag_add(&diag, "x", at("p", 1, 1));
  yl_diag_print(&diag, nullptr);
  yl_diag_print_source(&diag, "src", nullptr);
  yl_diag_free(&diag);
}

TEST(DiagnosticsSeverity, Names) {
  EXPECT_STREQ(yl_diag_severity_name(0), "note");
  EXPECT_STREQ(yl_diag_severity_name(1), "warning");
  EXPECT_STREQ(yl_diag_severity_name(2), "error");
  // Numbers above 2 share one fallback name, so a severity outside the known three can still be
  // printed.
  EXPECT_STREQ(yl_diag_severity_name(3), "diagnostic");
  EXPECT_STREQ(yl_diag_severity_name(0xFFFFFFFFu), "diagnostic");
}

TEST_F(DiagnosticsTest, LinesUseEachSeverityAndPlaceholders) {
  yl_diag_add_ex(&diag_, YL_DIAG_NOTE, "N1", 1, at("n.q", 1, 2), "a note");
  yl_diag_add_ex(&diag_, YL_DIAG_WARNING, "W1", 1, at("w.q", 3, 4), "a warning");
  // Severity 7 is stored and printed but raises neither counter. A null path prints as <source>,
  // while line -1 and column 0 are printed unchanged.
  yl_diag_add_ex(&diag_, 7, "X1", 1, at(nullptr, -1, 0), "odd");
  EXPECT_EQ(print(),
            "n.q:1:2: note N1: a note\n"
            "w.q:3:4: warning W1: a warning\n"
            "<source>:-1:0: diagnostic X1: odd\n");
  EXPECT_EQ(diag_.error_count, 0u);
  EXPECT_EQ(diag_.warning_count, 1u);
}

TEST_F(DiagnosticsTest, AbsentMessagePrintsPlaceholder) {
  yl_diag_add(&diag_, "gone", at("p", 1, 1));
  // The list owns its message and would free it in TearDown. Setting the pointer to null after
  // freeing it by hand prevents a double free and also sets up the case under test.
  free(diag_.items[0].message);
  diag_.items[0].message = nullptr;
  EXPECT_EQ(print(), "p:1:1: error YL0000: unknown diagnostic\n");
}

// Source excerpts: each case is one diagnostic printed with yl_diag_print_source.
struct ExcerptCase {
  const char* name;
  const char* source;
  int32_t line;
  int32_t column;
  uint64_t span;
  // An empty string means that the diagnostic line stands alone, with no excerpt after it.
  const char* expected_excerpt;  // what follows the diagnostic line
};

// GoogleTest finds this overload through the argument's type and uses it to show the parameter,
// which it would otherwise print as raw bytes.
void PrintTo(const ExcerptCase& c, std::ostream* out) {
  *out << c.name;
}

class DiagnosticsExcerpt : public ::testing::TestWithParam<ExcerptCase> {};

TEST_P(DiagnosticsExcerpt, PrintsLineAndMarker) {
  const ExcerptCase& c = GetParam();
  YLDiag diag;
  yl_diag_init(&diag);
  yl_diag_add_ex(&diag, YL_DIAG_ERROR, "YLB5005", c.span, at("m.q", c.line, c.column), "msg");
  Capture capture;
  yl_diag_print_source(&diag, c.source, capture.stream());
  // The list can go before the comparison because the printed text already sits in the capture's
  // own buffer.
  yl_diag_free(&diag);
  std::string head =
      "m.q:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": error YLB5005: msg\n";
  EXPECT_EQ(capture.text(), head + c.expected_excerpt);
}

const char kTwelveLines[] = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n\tcall x(1)\n13\n";

// The fill under the source line copies tabs and turns other characters into spaces. In
// TabKeptInFill, column 7 has six characters before it, a tab and "call ", so the fill is a tab
// and five spaces. The marker stops at the end of the line: column 2 of "def" with span 50 leaves
// "ef", marked ^~. Columns below 1 count as 1, and one past the end gets a lone caret after extra
// blanks. Only a newline starts a new line, but a carriage return ends the shown text.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticsExcerpt,
    ::testing::Values(
        ExcerptCase{"TabKeptInFill", kTwelveLines, 12, 7, 3, " 12 | \tcall x(1)\n    | \t     ^~~\n"},
        ExcerptCase{"FirstLine", "let a = 1\nlet b = 2\n", 1, 5, 1, " 1 | let a = 1\n   |     ^\n"},
        ExcerptCase{"SpanCutAtLineEnd", "abc\ndef\n", 2, 2, 50, " 2 | def\n   |  ^~\n"},
        ExcerptCase{"SpanZeroMarksOne", "abcdef", 1, 3, 0, " 1 | abcdef\n   |   ^\n"},
        ExcerptCase{"ColumnZeroUnderFirst", "abcdef", 1, 0, 2, " 1 | abcdef\n   | ^~\n"},
        ExcerptCase{"NegativeColumnUnderFirst", "abcdef", 1, -4, 1, " 1 | abcdef\n   | ^\n"},
        ExcerptCase{"ColumnAtLineEndLoneCaret", "abc", 1, 4, 3, " 1 | abc\n   |    ^\n"},
        ExcerptCase{"ColumnPastLineEndBlanks", "a\tc", 1, 7, 3, " 1 | a\tc\n   |  \t    ^\n"},
        ExcerptCase{"LineBeyondLastNoExcerpt", "one\ntwo", 3, 1, 1, ""},
        ExcerptCase{"LineZeroNoExcerpt", "one\ntwo", 0, 1, 1, ""},
        ExcerptCase{"EmptyLastLineAfterNewline", "one\n", 2, 1, 1, " 2 | \n   | ^\n"},
        ExcerptCase{"CrLfLineShownWithoutCr", "first\r\nsecond\r\nthird", 2, 1, 10,
                    " 2 | second\n   | ^~~~~~\n"},
        ExcerptCase{"LoneCrDoesNotEndALine", "a\rb\nc", 2, 1, 1, " 2 | c\n   | ^\n"},
        ExcerptCase{"LoneCrEndsTheShownText", "ab\rcd\n", 1, 1, 9, " 1 | ab\n   | ^~\n"},
        ExcerptCase{"EmptySource", "", 1, 1, 1, " 1 | \n   | ^\n"},
        ExcerptCase{"AbsentSourceNoExcerpt", nullptr, 1, 1, 1, ""}),
    [](const ::testing::TestParamInfo<ExcerptCase>& info) { return std::string(info.param.name); });

TEST_F(DiagnosticsTest, ExcerptGutterWidthFollowsTheLineNumber) {
  std::string source;
  for (int i = 1; i <= 120; ++i) source += "line" + std::to_string(i) + "\n";
  yl_diag_add_ex(&diag_, YL_DIAG_ERROR, "C", 2, at("g.q", 105, 2), "m");
  yl_diag_add_ex(&diag_, YL_DIAG_WARNING, "D", 1, at("g.q", 9, 1), "n");
  EXPECT_EQ(print_source(source.c_str()),
            "g.q:105:2: error C: m\n"
            " 105 | line105\n"
            "     |  ^~\n"
            "g.q:9:1: warning D: n\n"
            " 9 | line9\n"
            "   | ^\n");
}

TEST_F(DiagnosticsTest, WithoutSourcePrintSourceIsPlainPrint) {
  yl_diag_add(&diag_, "plain", at("p", 1, 1));
  EXPECT_EQ(print_source(nullptr), "p:1:1: error YL0000: plain\n");
}

// A hand-built ERROR body: the printer reads only code, message, location and frames.
class RuntimeErrorPrint : public ::testing::Test {
 protected:
  // error_ points into the fixture's own message_ and path_ arrays, so a test that rewrites
  // message_ changes the printed message without touching error_.
  RuntimeErrorPrint() {
    snprintf(error_.code, sizeof error_.code, "%s", "YLR3006");
    error_.message = message_;
    error_.location = YLSourceLocation{path_, 10, 2, 5};
  }
  std::string print(const char* source) {
    Capture capture;
    yl_runtime_error_print(&error_, source, capture.stream());
    return capture.text();
  }

  char message_[32] = "integer overflow";
  char path_[16] = "main.q";
  // The braces zero the frame pointer and count, so an error has no call stack until a test sets
  // both.
  YLRuntimeError error_{};
};

TEST_F(RuntimeErrorPrint, WithoutFramesNoCallStack) {
  EXPECT_EQ(print(nullptr), "main.q:2:5: error YLR3006: integer overflow\n");
}

// Frames are printed in array order, so whoever fills the array must put the innermost first. A
// null routine or path gets a placeholder, and the frame's offset is not printed.
TEST_F(RuntimeErrorPrint, FramesInnermostFirstWithPlaceholders) {
  char inner[] = "Add";
  char outer[] = "Main";
  char other[] = "lib.q";
  YLRuntimeErrorFrame frames[] = {
      {inner, path_, 10, 2, 5},
      {nullptr, nullptr, 0, 0, 0},
      {outer, other, 99, 14, 1},
  };
  error_.frames = frames;
  error_.frame_count = 3;
  EXPECT_EQ(print(nullptr),
            "main.q:2:5: error YLR3006: integer overflow\n"
            "Call stack:\n"
            "  at Add (main.q:2:5)\n"
            "  at <routine> (<source>:0:0)\n"
            "  at Main (lib.q:14:1)\n");
}

TEST_F(RuntimeErrorPrint, WithSourceShowsExcerptBeforeCallStack) {
  char routine[] = "Main";
  YLRuntimeErrorFrame frame = {routine, path_, 10, 2, 5};
  error_.frames = &frame;
  error_.frame_count = 1;
  EXPECT_EQ(print("x = 1\ny = a + b\n"),
            "main.q:2:5: error YLR3006: integer overflow\n"
            " 2 | y = a + b\n"
            "   |     ^\n"
            "Call stack:\n"
            "  at Main (main.q:2:5)\n");
}

// The text contains %d and %s and must come out unchanged, so the message may never be used as a
// format string.
TEST_F(RuntimeErrorPrint, MessageIsNotAFormatAndEmptyCodeGetsTheDefault) {
  snprintf(message_, sizeof message_, "%s", "100%d %s done");
  error_.code[0] = '\0';
  error_.location.path = nullptr;
  EXPECT_EQ(print(nullptr), "<source>:2:5: error YL0000: 100%d %s done\n");
}

TEST_F(RuntimeErrorPrint, AbsentMessageGetsTheDefaultMessage) {
  // The default text here is "runtime error", not the "unknown diagnostic" that the list printer
  // uses.
  error_.message = nullptr;
  EXPECT_EQ(print(nullptr), "main.q:2:5: error YLR3006: runtime error\n");
}

TEST(RuntimeErrorPrintValue, PrintsAnErrorValueBuiltByTheRuntime) {
  YLValue error = yl_value_error("YLR3010", "division by zero", YLSourceLocation{"calc.q", 30, 3, 9});
  YLRuntimeError* body = yl_value_as_error(&error);
  ASSERT_NE(body, nullptr);
  // Frames are appended in call order, so the failing routine is added before its caller. This
  // gives the innermost-first order that the printer relies on.
  yl_runtime_error_add_frame(body, "Divide", YLSourceLocation{"calc.q", 30, 3, 9});
  yl_runtime_error_add_frame(body, "Main", YLSourceLocation{"main.q", 4, 1, 5});
  Capture capture;
  yl_runtime_error_print(body, "a = 1\nb = 2\nc = a / 0\n", capture.stream());
  EXPECT_EQ(capture.text(),
            "calc.q:3:9: error YLR3010: division by zero\n"
            " 3 | c = a / 0\n"
            "   |         ^\n"
            "Call stack:\n"
            "  at Divide (calc.q:3:9)\n"
            "  at Main (main.q:1:5)\n");
  // body was obtained from this value and is not released on its own, so it must not be used after
  // this point.
  yl_value_release(&error);
}

TEST_F(RuntimeErrorPrint, AbsentStreamIsIgnored) {
  yl_runtime_error_print(&error_, nullptr, nullptr);
}

}  // namespace
