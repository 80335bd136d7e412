// The named-thread lowering: RUN ... AS and WAIT FOR rewritten byte for byte, the awaits it adds before
// RETURN and at the ends of routines and of the text, the lines it leaves alone, and its errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "compiler/thread_lowering.h"

namespace {

// Holds copies of everything one call returns, so that no test has to own or free the C string.
// The flag keeps a null return apart from a returned text, because text stays empty on null, and
// message tells a null that means "nothing to do" (empty) from a null that means an error.
struct Lowered {
  bool rewritten = false;
  std::string text;
  std::string message;
};

Lowered lower(const std::string& source) {
  // The buffer starts with "stale" so that an empty message in a test proves the function cleared
  // it. Were it empty from the start, a function that never touched it would pass as well.
  char buffer[256] = "stale";
  Lowered lowered;
  char* text = qarvi_named_threads_lower_source(source.c_str(), "x.qarvi", buffer, sizeof buffer);
  lowered.rewritten = text != nullptr;
  // Assigning a null pointer to a std::string is undefined, so the text is copied only when there
  // is one. The free below needs no such check, since std::free accepts null.
  if (text != nullptr) lowered.text = text;
  std::free(text);
  lowered.message = buffer;
  return lowered;
}

// One rewrite: name labels a failure, and expected must match the result byte for byte, including
// indentation and line ends.
struct Case {
  const char* name;
  const char* source;
  const char* expected;
};

// Rewritten texts, byte for byte.
const Case kRewrites[] = {
    {"dependent threads in a routine",
     "PROCEDURE Main()\n"
     "    RUN Work(1) AS a\n"
     "    RUN Work(2) AS b WAIT FOR a\n"
     "ENDPROC\n",
     "PROCEDURE Main()\n"
     "    LOCAL a AS TASK\n"
     "    LOCAL __qarvi_named_wait_1\n"
     "    a = __qarvi_named_thread_1(1)\n"
     "    LOCAL b AS TASK\n"
     "    LOCAL __qarvi_named_wait_2\n"
     "    b = __qarvi_named_thread_2(a, 2)\n"
     "    __qarvi_named_wait_2 = AWAIT b\n"
     "    __qarvi_named_wait_1 = AWAIT a\n"
     "ENDPROC\n"
     "\n"
     "ASYNC PROCEDURE __qarvi_named_thread_1(__qarg1)\n"
     "    Work(__qarg1)\n"
     "ENDPROC\n"
     "\n"
     "ASYNC PROCEDURE __qarvi_named_thread_2(__qdep1, __qarg1)\n"
     "    LOCAL __qdep_wait_1\n"
     "    __qdep_wait_1 = __qdep1.WaitOnly()\n"
     "    Work(__qarg1)\n"
     "ENDPROC\n"},
    {"results, NOWAIT and WAIT FOR ALL at the top level",
     "RUN F(1) AS t : total\n"
     "run G() as q nowait\n"
     "WAIT FOR ALL TIMEOUT 50\n"
     "x = 1\n",
     "LOCAL t AS TASK\n"
     "t = __qarvi_named_thread_1(1)\n"
     "LOCAL q AS TASK\n"
     "LOCAL __qarvi_named_wait_2\n"
     "q = __qarvi_named_thread_2()\n"
     "__qarvi_named_wait_2 = q.Await(50)\n"
     "total = t.Await(50)\n"
     "x = 1\n"
     "total = AWAIT t\n"
     "\n"
     "ASYNC FUNCTION __qarvi_named_thread_1(__qarg1)\n"
     "    RETURN F(__qarg1)\n"
     "ENDFUNC\n"
     "\n"
     "ASYNC PROCEDURE __qarvi_named_thread_2()\n"
     "    G()\n"
     "ENDPROC\n"},
    {"a routine that ends with RETURN awaits before it only",
     "ASYNC FUNCTION A()\n"
     "  RUN W(1) AS t\n"
     "  IF x\n"
     "    RETURN 1\n"
     "  ENDIF\n"
     "  RETURN 5\n"
     "ENDFUNC\n",
     "ASYNC FUNCTION A()\n"
     "  LOCAL t AS TASK\n"
     "  LOCAL __qarvi_named_wait_1\n"
     "  t = __qarvi_named_thread_1(1)\n"
     "  IF x\n"
     "    __qarvi_named_wait_1 = AWAIT t\n"
     "    RETURN 1\n"
     "  ENDIF\n"
     "  __qarvi_named_wait_1 = AWAIT t\n"
     "  RETURN 5\n"
     "ENDFUNC\n"
     "\n"
     "ASYNC PROCEDURE __qarvi_named_thread_1(__qarg1)\n"
     "    W(__qarg1)\n"
     "ENDPROC\n"},
    {"a routine left open ends with the text; a last line without line feed",
     "METHOD M()\r\n"
     "  RUN W(2) AS t\r\n"
     "  x = 1",
     "METHOD M()\r\n"
     "  LOCAL t AS TASK\n"
     "  LOCAL __qarvi_named_wait_1\n"
     "  t = __qarvi_named_thread_1(2)\n"
     "  x = 1\n"
     "    __qarvi_named_wait_1 = AWAIT t\n"
     "\n"
     "ASYNC PROCEDURE __qarvi_named_thread_1(__qarg1)\n"
     "    W(__qarg1)\n"
     "ENDPROC\n"},
    {"a new routine header closes the open routine first",
     "FUNCTION A()\n"
     "  RUN W() AS t\n"
     "FUNCTION B()\n"
     "  WAIT FOR ALL\n"
     "  RETURN 1\n"
     "ENDFUNC\n",
     "FUNCTION A()\n"
     "  LOCAL t AS TASK\n"
     "  LOCAL __qarvi_named_wait_1\n"
     "  t = __qarvi_named_thread_1()\n"
     "    __qarvi_named_wait_1 = AWAIT t\n"
     "FUNCTION B()\n"
     "  RETURN 1\n"
     "ENDFUNC\n"
     "\n"
     "ASYNC PROCEDURE __qarvi_named_thread_1()\n"
     "    W()\n"
     "ENDPROC\n"},
    {"WAIT FOR ALL with no thread only drops its line", "x = 1\n  WAIT FOR ALL\ny = 2\n", "x = 1\ny = 2\n"},
};

TEST(ThreadLowering, StatementsBecomeTasksThreadRoutinesAndAwaits) {
  // Rules the table pins down: thread numbers count the RUN statements of the whole text, and a
  // wait variable shares its thread's number, so q as the second RUN gets __qarvi_named_wait_2
  // although t, which has a result variable, gets none. Awaits go from the latest thread to the
  // earliest. An await before RETURN takes that line's indentation, one added at a routine's end
  // takes four spaces. Untouched lines keep their carriage return, added lines end in a plain line
  // feed.
  for (const Case& c : kRewrites) {
    SCOPED_TRACE(c.name);
    const Lowered lowered = lower(c.source);
    // ASSERT leaves the whole test, so the later cases do not run after a failure here. The two
    // checks after it let the loop go on.
    ASSERT_TRUE(lowered.rewritten) << lowered.message;
    EXPECT_EQ(lowered.text, c.expected);
    EXPECT_EQ(lowered.message, "");
  }
}

// The long RUN puts commas and the word AS inside quotes and brackets, and a tab after FOR. A
// lowering that split the line at bare characters would find the wrong clauses or too many
// arguments.
TEST(ThreadLowering, ClausesComeInAnyOrderAndQuotesHideTheirWords) {
  // Thread names are free again in the next routine.
  const Lowered fine = lower(
      "PROCEDURE A()\n"
      "  RUN Work() AS t\n"
      "ENDPROC\n"
      "PROCEDURE B()\n"
      "  RUN Work() AS t0\n"
      "  RUN Work() AS u\n"
      "  RUN Work('x AS y', \"a, b\", [1, 2]) AS t : r WAIT FOR\tt0, u NOWAIT\n"
      "ENDPROC\n");
  ASSERT_TRUE(fine.rewritten) << fine.message;
  // It is thread 4 because A has one RUN and B has two before it. The dependencies t0 and u are
  // passed first, then the arguments as written: 'x AS y', "a, b" and [1, 2] are three arguments,
  // since the commas inside quotes and brackets do not separate.
  EXPECT_NE(fine.text.find("  t = __qarvi_named_thread_4(t0, u, 'x AS y', \"a, b\", [1, 2])\n"),
            std::string::npos)
      << fine.text;
  // The result variable r makes this thread a FUNCTION with a RETURN, where a RUN without one
  // gives a PROCEDURE. Both dependencies are waited for, in the order they were listed, before
  // Work is called; a call placed earlier would start the work too soon.
  EXPECT_NE(
      fine.text.find("ASYNC FUNCTION __qarvi_named_thread_4(__qdep1, __qdep2, __qarg1, __qarg2, __qarg3)\n"
                     "    LOCAL __qdep_wait_1\n"
                     "    __qdep_wait_1 = __qdep1.WaitOnly()\n"
                     "    LOCAL __qdep_wait_2\n"
                     "    __qdep_wait_2 = __qdep2.WaitOnly()\n"
                     "    RETURN Work(__qarg1, __qarg2, __qarg3)\n"
                     "ENDFUNC\n"),
      std::string::npos)
      << fine.text;
  // The NOWAIT thread t of B is not awaited at its end; u and t0 are.
  EXPECT_NE(
      fine.text.find("    __qarvi_named_wait_3 = AWAIT u\n    __qarvi_named_wait_2 = AWAIT t0\nENDPROC\n"),
      std::string::npos)
      << fine.text;
}

TEST(ThreadLowering, TextsWithoutThreadStatementsAreLeftToTheCaller) {
  // The sources are an empty text, plain code, the comment forms *, // and &&, WAIT without FOR,
  // words that only begin like a keyword (RUNNER, WAITFOR) and a blank line. For each, null with
  // an empty message tells the caller to keep its own text.
  for (const char* source :
       {"", "FUNCTION A()\n  RETURN 1\nENDFUNC\n", "* RUN W() AS t\n", "  // WAIT FOR ALL\n", "&& RUN x\n",
        "WAIT 5\n", "RUNNER = 1\n", "WAITFOR ALL\n", "  \r\n"}) {
    const Lowered lowered = lower(source);
    EXPECT_FALSE(lowered.rewritten) << source;
    EXPECT_EQ(lowered.message, "") << source;
  }
  // With no buffer and a size of 0 there is nowhere to put a message, so this also checks that the
  // call does not write one.
  EXPECT_EQ(qarvi_named_threads_lower_source(nullptr, nullptr, nullptr, 0), nullptr);
}

TEST(ThreadLowering, MalformedStatementsAreRefused) {
  // Work(1) is accepted elsewhere with the same shape, so it is the 4100 characters alone that get
  // this target refused.
  const std::string long_argument(4100, '1');
  struct Error {
    // This is a std::string and not a C string because some sources are joined at run time from
    // the long argument or from 256 blanks.
    std::string source;
    const char* message;
  };
  // Some cases differ in one detail that matters. T clashes with t because thread names ignore
  // case, and the message quotes the later spelling. A WAIT FOR t does not free the name t within
  // its scope. A timeout needs an expression after it and a thread list or ALL before it.
  const Error errors[] = {
      {"RUN Work(1)\n", "invalid RUN ... AS syntax"},
      {"RUN Work(1) AS t NOWAIT NOWAIT\n", "invalid RUN ... AS syntax"},
      {"RUN Work(1) AS 1t\n", "invalid RUN ... AS syntax"},
      {"RUN Work(1) AS t :\n", "invalid RUN ... AS syntax"},
      {"RUN Work(1) AS t WAIT FOR\n", "invalid RUN ... AS syntax"},
      {"RUN Work(1) AS t WAIT FOR a,\n", "invalid RUN ... AS syntax"},
      {"RUN Work(1) AS t extra\n", "invalid RUN ... AS syntax"},
      {"RUN Work(1) AS t : a : b\n", "invalid RUN ... AS syntax"},
      {"RUN Work(\"AS t\n", "invalid RUN ... AS syntax"},
      {"RUN Work( ) AS t\n", "RUN target must be a simple procedure or function call"},
      {"RUN obj.Work() AS t\n", "RUN target must be a simple procedure or function call"},
      {"RUN Work AS t\n", "RUN target must be a simple procedure or function call"},
      {"RUN Work(1,) AS t\n", "RUN target must be a simple procedure or function call"},
      {"RUN Work(" + long_argument + ") AS t\n", "RUN target must be a simple procedure or function call"},
      {"RUN W() AS t\nRUN W() AS T\n", "thread name 'T' is already active in this scope"},
      {"RUN W() AS t\nWAIT FOR t\nRUN W() AS t\n", "thread name 't' is already active in this scope"},
      {"RUN W() AS t WAIT FOR t\n", "thread 't' cannot wait for itself"},
      {"RUN W() AS a\nRUN W() AS t WAIT FOR a, x\n", "unknown dependency 'x' for thread 't'"},
      {"RUN W() AS a\nWAIT FOR a TIMEOUT\n", "WAIT FOR TIMEOUT requires a non-empty timeout expression"},
      {"WAIT FOR TIMEOUT 5\n", "WAIT FOR TIMEOUT requires a non-empty timeout expression"},
      {"RUN W() AS a\nWAIT FOR ALL, a\n", "unexpected text after WAIT FOR ALL"},
      {"WAIT FOR ALL a\n", "unexpected text after WAIT FOR ALL"},
      {"WAIT FOR z\n", "unknown thread 'z' in WAIT FOR"},
      {"RUN W() AS a\nWAIT FOR a,, a\n", "invalid thread name in WAIT FOR"},
      {"WAIT FOR 1x\n", "invalid thread name in WAIT FOR"},
      {"WAIT FOR\n", "WAIT FOR requires ALL or at least one thread name"},
      {std::string(256, ' ') + "RETURN 1\n", "statement indentation is too large"},
      {"RUN W() AS a\n" + std::string(256, '\t') + "WAIT FOR a\n", "statement indentation is too large"},
  };
  for (const Error& e : errors) {
    const Lowered lowered = lower(e.source);
    // The cut at 60 characters keeps a failure readable, as some sources hold thousands of digits
    // or hundreds of blanks.
    EXPECT_FALSE(lowered.rewritten) << e.source.substr(0, 60);
    EXPECT_EQ(lowered.message, e.message) << e.source.substr(0, 60);
  }
  // An indentation of 255 is still fine, also for awaits WAIT FOR writes; a trailing comma is dropped.
  EXPECT_TRUE(lower(std::string(255, ' ') + "RETURN 1\nWAIT FOR ALL\n").rewritten);
  // Here a thread exists, so WAIT FOR has to write a real await line with the 255 blanks in front;
  // the check above has no thread and writes none.
  EXPECT_TRUE(lower("RUN W() AS a\n" + std::string(255, ' ') + "WAIT FOR a,\n").rewritten);
  char small[12];
  EXPECT_EQ(qarvi_named_threads_lower_source("RUN x\n", nullptr, small, sizeof small), nullptr);
  // Twelve bytes hold eleven characters and the closing NUL, so "invalid RUN ... AS syntax" is cut
  // after "invalid RUN" and still ends properly.
  EXPECT_STREQ(small, "invalid RUN");
}

}  // namespace
