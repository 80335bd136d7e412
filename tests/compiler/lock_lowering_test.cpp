// The LOCK block lowering: the rewritten text byte for byte, the lines it leaves alone, and its errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "compiler/lock_lowering.h"

namespace {

// What one lowering gave: the rewritten text (when there was one) and the message.
struct Lowered {
  bool rewritten = false;
  std::string text;
  std::string message;
};

// Runs one lowering and copies what it left behind, so a test can compare plain strings. The
// returned text is heap memory that this helper frees. The capacity is handed on as given and must
// not exceed the 256 bytes of the local buffer.
Lowered lower(const char* source, size_t capacity = 256) {
  // The old content shows whether the lowering clears the buffer: a message of "" afterwards means
  // it was emptied, not merely left untouched.
  char buffer[256] = "stale";
  Lowered lowered;
  char* text = qarvi_sync_lower_source(source, "x.qarvi", buffer, capacity);
  lowered.rewritten = text != nullptr;
  if (text != nullptr) lowered.text = text;
  // Freeing null does nothing, so a source that was not rewritten needs no branch here.
  std::free(text);
  lowered.message = buffer;
  return lowered;
}

TEST(LockLowering, TheBlockBecomesAGuardedTry) {
  const Lowered lowered = lower(
      "    LOCK m TIMEOUT 500\n"
      "        count = count + 1\n"
      "    ENDLOCK\n");
  ASSERT_TRUE(lowered.rewritten) << lowered.message;
  // The generated lines take the indentation of the LOCK line, and Unlock stands four spaces
  // deeper. Lock comes before TRY, so when Lock itself fails the FINALLY part does not unlock a
  // mutex that was not taken. Lock and Unlock both go through the guard variable instead of m.
  EXPECT_EQ(lowered.text,
            "    LOCAL __qarvi_mutex_guard_1 AS MUTEX\n"
            "    __qarvi_mutex_guard_1 = m\n"
            "    __qarvi_mutex_guard_1.Lock(500)\n"
            "    TRY\n"
            "        count = count + 1\n"
            "    FINALLY\n"
            "        __qarvi_mutex_guard_1.Unlock()\n"
            "    ENDTRY\n");
  EXPECT_EQ(lowered.message, "");
}

TEST(LockLowering, NestedBlocksCountTheirGuardsAndCloseTheInnermostFirst) {
  const Lowered lowered = lower(
      "lock outer\n"
      "\tLOCK inner timeout delay * 2\n"
      "\t\tx = 1\n"
      "        ENDLOCK   \n"
      "EndLock");
  ASSERT_TRUE(lowered.rewritten) << lowered.message;
  // Keywords match in any letter case. The closing lines use the indentation of their LOCK, not of
  // their ENDLOCK: the inner ENDLOCK has eight spaces, yet its FINALLY starts with the tab of the
  // inner LOCK. The last EndLock has no line break, but the generated ENDTRY gets one.
  EXPECT_EQ(lowered.text,
            "LOCAL __qarvi_mutex_guard_1 AS MUTEX\n"
            "__qarvi_mutex_guard_1 = outer\n"
            "__qarvi_mutex_guard_1.Lock()\n"
            "TRY\n"
            "\tLOCAL __qarvi_mutex_guard_2 AS MUTEX\n"
            "\t__qarvi_mutex_guard_2 = inner\n"
            "\t__qarvi_mutex_guard_2.Lock(delay * 2)\n"
            "\tTRY\n"
            "\t\tx = 1\n"
            "\tFINALLY\n"
            "\t    __qarvi_mutex_guard_2.Unlock()\n"
            "\tENDTRY\n"
            "FINALLY\n"
            "    __qarvi_mutex_guard_1.Unlock()\n"
            "ENDTRY\n");
}

TEST(LockLowering, CopiedLinesKeepTheirLineBreaks) {
  const Lowered lowered = lower(
      "x = 1\r\n"
      "LOCK m\r\n"
      "  y = 2\r\n"
      "ENDLOCK\r\n"
      "\r\n"
      "z = 3");
  ASSERT_TRUE(lowered.rewritten) << lowered.message;
  // Generated lines end in \n even where the LOCK line ended in \r\n, so the result mixes both.
  // The last line stays without a break, as in the input.
  EXPECT_EQ(lowered.text,
            "x = 1\r\n"
            "LOCAL __qarvi_mutex_guard_1 AS MUTEX\n"
            "__qarvi_mutex_guard_1 = m\n"
            "__qarvi_mutex_guard_1.Lock()\n"
            "TRY\n"
            "  y = 2\r\n"
            "FINALLY\n"
            "    __qarvi_mutex_guard_1.Unlock()\n"
            "ENDTRY\n"
            "\r\n"
            "z = 3");
}

TEST(LockLowering, TextsWithoutLockBlocksAreLeftToTheCaller) {
  // Null with an empty message means there is nothing to rewrite, and the caller goes on with its
  // own source. LOCK counts as the keyword neither before "(" or "=", nor as the start of a longer
  // name, nor in a comment line.
  for (const char* source : {"", "x = 1\n", "Lock(m)\n", "lock = 3\n", "LOCKED = 1\n", "* LOCK m\n",
                             "  // LOCK m\n", "&& ENDLOCK\n", "  LOCKM\n", "UNLOCK(m)\nENDLOCKED = 2\n"}) {
    const Lowered lowered = lower(source);
    EXPECT_FALSE(lowered.rewritten) << source;
    EXPECT_EQ(lowered.message, "") << source;
  }
  char buffer[8] = "stale";
  EXPECT_EQ(qarvi_sync_lower_source(nullptr, "x", buffer, sizeof buffer), nullptr);
  // The name and the message buffer are optional; a block is still rewritten without them.
  char* without_buffer = qarvi_sync_lower_source("LOCK m\nENDLOCK\n", nullptr, nullptr, 0);
  EXPECT_NE(without_buffer, nullptr);
  std::free(without_buffer);
}

TEST(LockLowering, MalformedBlocksNameTheirInputLine) {
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"LOCK\nENDLOCK\n", "LOCK requires a MUTEX variable at line 1"},
      {"x = 1\nLOCK TIMEOUT 5\n", "LOCK requires a MUTEX variable at line 2"},
      {"LOCK obj.m\n", "LOCK target must be a simple MUTEX variable at line 1"},
      {"LOCK m \"TIMEOUT\" 5\n", "LOCK target must be a simple MUTEX variable at line 1"},
      {"LOCK m(TIMEOUT) 5\n", "LOCK target must be a simple MUTEX variable at line 1"},
      {"LOCK 1m\n", "LOCK target must be a simple MUTEX variable at line 1"},
      {"LOCK m TIMEOUT\n", "LOCK TIMEOUT requires a millisecond expression at line 1"},
      {"LOCK m TIMEOUT   \r\n", "LOCK TIMEOUT requires a millisecond expression at line 1"},
      {"LOCK m\nENDLOCK now\n", "ENDLOCK does not accept trailing text at line 2"},
      {"\nENDLOCK\n", "ENDLOCK without a matching LOCK at line 2"},
      {"LOCK a\nLOCK b\nENDLOCK\nLOCK c\n", "LOCK opened at line 4 is missing ENDLOCK"},
      {"LOCK a\n  LOCK b\n", "LOCK opened at line 2 is missing ENDLOCK"},
  };
  for (const Case& c : cases) {
    const Lowered lowered = lower(c.source);
    EXPECT_FALSE(lowered.rewritten) << c.source;
    EXPECT_EQ(lowered.message, c.message) << c.source;
  }
  // Ten bytes hold nine characters and the terminator, which leaves "LOCK targ".
  EXPECT_EQ(lower("LOCK obj.m\n", 10).message, "LOCK targ");  // cut to the buffer
}

}  // namespace
