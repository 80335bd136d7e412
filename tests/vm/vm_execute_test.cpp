/* End-to-end runs through yl_vm_execute: exit codes, PRINT output, calls, globals, errors. */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "program/ir_builder.h"
#include "vm/support/vm_harness.h"
#include "vm/vm.h"

namespace {

using vmtest::encode;
using vmtest::nested_calls;
using vmtest::run;

/* Main returns the value `emit` makes. */
YLBytecodeModule* main_returning(const std::function<uint32_t(YLIrBuilder*, uint32_t, uint32_t)>& emit,
                                 const char* return_type = "ANY") {
  // emit runs as an argument of yl_ir_emit_return, so the instructions it adds to the entry block
  // come before the return, and the value id it hands back is what Main returns. The default type
  // ANY lets callers return integers, numbers, strings and NULL alike.
  YLIrBuilder b;
  yl_ir_builder_init(&b, "main.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", return_type);
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  yl_ir_emit_return(&b, f, bb, emit(&b, f, bb));
  return encode(&b);
}

// One row of the exit code table: emit builds the value Main returns, exit_code is what the run
// must report for it, and name only labels failure messages.
struct ExitCase {
  const char* name;
  std::function<uint32_t(YLIrBuilder*, uint32_t, uint32_t)> emit;
  int exit_code;
};

// An integer gives its low eight bits: 300 is 256 + 44 and gives 44, -1 gives 255 and 256 gives 0.
// A number counts like the integer it equals, so -2.0 gives 254, while 2.5, 2^63 and infinity,
// which equal no int64_t, give 0. Strings are not parsed: "12" gives 0, as does NULL. None of
// these values makes the run fail.
TEST(VmExecute, ExitCodeFollowsTheReturnedValue) {
  const ExitCase cases[] = {
      {"integer 300",
       [](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_integer(b, f, bb, 300); }, 44},
      {"integer -1",
       [](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_integer(b, f, bb, -1); }, 255},
      {"integer 256",
       [](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_integer(b, f, bb, 256); }, 0},
      {"number 7.0",
       [](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_number(b, f, bb, 7.0); }, 7},
      {"number -2.0",
       [](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_number(b, f, bb, -2.0); }, 254},
      {"number 2.5",
       [](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_number(b, f, bb, 2.5); }, 0},
      {"number 2^63",
       [](YLIrBuilder* b, uint32_t f, uint32_t bb) {
         // This is one more than the largest int64_t, 2^63 - 1, and a double holds it exactly.
         // Converting it to int64_t would be undefined in C++, so the range has to be checked
         // before a conversion.
         return yl_ir_emit_const_number(b, f, bb, 9223372036854775808.0);
       },
       0},
      {"number inf",
       [](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_number(b, f, bb, INFINITY); },
       0},
      {"string",
       [](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_string(b, f, bb, "12"); }, 0},
      {"null", [](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_null(b, f, bb); }, 0},
  };
  for (const ExitCase& c : cases) {
    const vmtest::Outcome outcome = run(main_returning(c.emit));
    EXPECT_TRUE(outcome.success) << c.name << ": " << outcome.message;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
  }
}

// 1 / 0 fails while the program runs. Exit code 1 alone does not mean failure, since a Main that
// returns 1 ends with it too, as in FinallyRunsBeforeAReturnLeavesTheRoutine; success tells the
// two apart.
TEST(VmExecute, FailedRunHasExitCodeOneAndTheErrorValue) {
  const vmtest::Outcome outcome = run(main_returning([](YLIrBuilder* b, uint32_t f, uint32_t bb) {
    const uint32_t x = yl_ir_emit_const_integer(b, f, bb, 1);
    const uint32_t zero = yl_ir_emit_const_integer(b, f, bb, 0);
    return yl_ir_emit_binary(b, f, bb, "/", x, zero);
  }));
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.code, "YLR3005");
  EXPECT_EQ(outcome.message, "division by zero");
}

// The expected text pins down the format: values in one PRINT are parted by a single space, a
// PRINT without values still ends its line, the decimal 1.50 loses its trailing zero, and a string
// is bare on its own but quoted inside an array or map.
TEST(VmExecute, PrintWritesEveryValueKindAsOneLine) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "print.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "Main", "VOID");
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  yl_ir_emit_print(&b, f, bb, {yl_ir_emit_const_null(&b, f, bb)});
  // A braced list is evaluated left to right, so the two constants are emitted in the order in
  // which they are printed. Separate function arguments have no such guaranteed order.
  yl_ir_emit_print(&b, f, bb,
                   {yl_ir_emit_const_logical(&b, f, bb, true), yl_ir_emit_const_logical(&b, f, bb, false)});
  yl_ir_emit_print(&b, f, bb, {yl_ir_emit_const_integer(&b, f, bb, -42)});
  yl_ir_emit_print(&b, f, bb, {yl_ir_emit_const_number(&b, f, bb, 2.5)});
  yl_ir_emit_print(&b, f, bb, {yl_ir_emit_const_decimal(&b, f, bb, "1.50")});
  yl_ir_emit_print(&b, f, bb, {yl_ir_emit_const_string(&b, f, bb, "hi there")});
  const uint32_t one = yl_ir_emit_const_integer(&b, f, bb, 1);
  const uint32_t a = yl_ir_emit_const_string(&b, f, bb, "a");
  yl_ir_emit_print(&b, f, bb, {yl_ir_emit_make_array(&b, f, bb, {one, a})});
  const uint32_t key = yl_ir_emit_const_string(&b, f, bb, "k");
  const uint32_t two = yl_ir_emit_const_integer(&b, f, bb, 2);
  // The operands are a flat list of keys and values in turn, so {key, two} makes the single entry
  // "k": 2.
  yl_ir_emit_print(&b, f, bb, {yl_ir_emit_make_map(&b, f, bb, {key, two})});
  yl_ir_emit_print(&b, f, bb, nullptr, 0);
  yl_ir_emit_print(&b, f, bb,
                   {yl_ir_emit_const_integer(&b, f, bb, 1), yl_ir_emit_const_string(&b, f, bb, "a")});
  // 9 is there to be dropped: Main is a procedure, so the exit code must be 0 and not 9.
  yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_integer(&b, f, bb, 9));
  const vmtest::Outcome outcome = run(encode(&b));
  ASSERT_TRUE(outcome.success) << outcome.message;
  EXPECT_EQ(outcome.exit_code, 0) << "a procedure returns NULL";
  EXPECT_EQ(outcome.output, "NULL\n.T. .F.\n-42\n2.5\n1.5\nhi there\n[1, \"a\"]\n{\"k\": 2}\n\n1 a\n");
}

TEST(VmExecute, PrintToAFullDeviceFailsWithConsoleOutputFailed) {
  // On Linux, /dev/full opens normally but writes to it fail with a no-space error. stdio may hold
  // a text as short as "lost" in its buffer, so the failure may not appear until the stream is
  // flushed.
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  YLIrBuilder b;
  yl_ir_builder_init(&b, "full.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  yl_ir_emit_print(&b, f, bb, {yl_ir_emit_const_string(&b, f, bb, "lost")});
  yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_integer(&b, f, bb, 0));
  const vmtest::Outcome outcome =
      run(encode(&b), [full](YLVmConfig& config) { config.output_stream = full; });
  // The stream belongs to the test, which closes it only after run has returned.
  std::fclose(full);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.code, "YLR3013");
  EXPECT_EQ(outcome.message, "console output failed");
}

TEST(VmExecute, DirectCallsPassArgumentsAndReturnValues) {
  const vmtest::Outcome outcome = run(nested_calls());
  ASSERT_TRUE(outcome.success) << outcome.message;
  EXPECT_EQ(outcome.value, "17");
  EXPECT_EQ(outcome.exit_code, 17);
  // Steps are summed over the whole run and not per routine: 6 + 4 + 4 = 14.
  EXPECT_EQ(outcome.steps, 6u + 4u + 4u);
}

// The first error shows that 'mUl' was found in spite of its spelling: an unknown name gives
// YLR3001, as 'Nothing' does below. What stops the run is that an entry routine may not declare
// parameters.
TEST(VmExecute, EntryNameIsFoundIgnoringCaseAndMissingEntryFails) {
  vmtest::Outcome outcome = run(nested_calls(), {}, "mUl");
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.code, "YLR3002");
  EXPECT_EQ(outcome.message, "entry routine 'mUl' must not declare parameters");
  outcome = run(nested_calls(), {}, "Nothing");
  EXPECT_EQ(outcome.code, "YLR3001");
  EXPECT_EQ(outcome.message, "entry routine 'Nothing' was not found in bytecode module 'calls'");
  EXPECT_EQ(outcome.exit_code, 1);
}

// The returned value is checked against the declared type at run time. The error shares code
// YLR3004 with the refused store in GlobalsKeepTheirDeclaredType.
TEST(VmExecute, ReturnTypeIsChecked) {
  const vmtest::Outcome outcome = run(main_returning(
      [](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_string(b, f, bb, "x"); },
      "INTEGER"));
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.code, "YLR3004");
  EXPECT_EQ(outcome.message, "function 'Main' returned STRING but declares INTEGER");
}

TEST(VmExecute, UncaughtErrorCarriesOneFramePerActiveCall) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "stack.qv");
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t inner = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Inner", "ANY");
  // yl_ir_builder_at sets the source position for what is emitted after it, so the throw gets 11:5
  // and the call in Main 2:7. It has to come before the emit call it is meant for.
  yl_ir_builder_at(&b, nullptr, 10, 3);
  const uint32_t ib = yl_ir_add_block(&b, inner, "entry");
  const uint32_t s = yl_ir_emit_const_string(&b, inner, ib, "boom");
  yl_ir_builder_at(&b, nullptr, 11, 5);
  yl_ir_emit_throw(&b, inner, ib, yl_ir_emit_make_array(&b, inner, ib, {s}));
  yl_ir_builder_at(&b, nullptr, 2, 7);
  const uint32_t mb = yl_ir_add_block(&b, main, "entry");
  yl_ir_emit_return(&b, main, mb, yl_ir_emit_call_direct(&b, main, mb, inner, nullptr, 0));
  vmtest::Outcome outcome = run(encode(&b));
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.value, "[\"boom\"]") << "any value may be thrown";

  // The builder starts a second program here, so the functions are added again and their new ids
  // used. This time Inner ends in an error raised by the VM and not in a thrown value.
  yl_ir_builder_init(&b, "stack.qv");
  const uint32_t main2 = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t inner2 = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Inner", "ANY");
  const uint32_t ib2 = yl_ir_add_block(&b, inner2, "entry");
  yl_ir_builder_at(&b, nullptr, 11, 5);
  yl_ir_emit_unreachable(&b, inner2, ib2);
  yl_ir_builder_at(&b, nullptr, 2, 7);
  const uint32_t mb2 = yl_ir_add_block(&b, main2, "entry");
  yl_ir_emit_return(&b, main2, mb2, yl_ir_emit_call_direct(&b, main2, mb2, inner2, nullptr, 0));
  outcome = run(encode(&b));
  EXPECT_EQ(outcome.code, "YLR3011");
  EXPECT_EQ(outcome.message, "function 'Inner' completed without returning a value");
  // Frames run from the innermost call outwards, and a caller's frame shows the position of its
  // call, here 2:7.
  EXPECT_EQ(outcome.stack, "Inner@11:5 < Main@2:7");
}

TEST(VmExecute, GlobalsKeepTheirDeclaredType) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "globals.qv");
  yl_ir_add_global(&b, "Counter", "INTEGER");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  // The spellings counter, COUNTER and Counter reach the same variable, because global names
  // ignore case: 41 is stored, read back and raised to 42.
  yl_ir_emit_store_global(&b, f, bb, "counter", yl_ir_emit_const_integer(&b, f, bb, 41));
  const uint32_t v = yl_ir_emit_load_global(&b, f, bb, "COUNTER");
  const uint32_t one = yl_ir_emit_const_integer(&b, f, bb, 1);
  yl_ir_emit_store_global(&b, f, bb, "Counter", yl_ir_emit_binary(&b, f, bb, "+", v, one));
  yl_ir_emit_print(&b, f, bb, {yl_ir_emit_load_global(&b, f, bb, "Counter")});
  // This store fails at run time and ends Main, so the return below is never reached. The 42
  // printed earlier stays in the output.
  yl_ir_emit_store_global(&b, f, bb, "Counter", yl_ir_emit_const_string(&b, f, bb, "text"));
  yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_null(&b, f, bb));
  const vmtest::Outcome outcome = run(encode(&b));
  EXPECT_EQ(outcome.output, "42\n");
  EXPECT_EQ(outcome.code, "YLR3004");
  EXPECT_EQ(outcome.message, "cannot assign STRING to INTEGER variable 'Counter'");
}

// A successful run leaves the error code empty. A failing library routine keeps its own code, here
// QUR1002 and not a YLR code, and since "abc" is refused for its form the test needs no reachable
// host.
TEST(VmExecute, BuiltinsRunAndLibraryGroupFailuresCarryTheirCodes) {
  const vmtest::Outcome trimmed = run(main_returning([](YLIrBuilder* b, uint32_t f, uint32_t bb) {
    const uint32_t text = yl_ir_emit_const_string(b, f, bb, " x ");
    const uint32_t result = yl_ir_emit_call_builtin(b, f, bb, "Trim", {text});
    yl_ir_emit_print(b, f, bb, {result});
    return result;
  }));
  EXPECT_EQ(trimmed.output, "x\n");
  EXPECT_EQ(trimmed.code, "");
  const vmtest::Outcome refused = run(main_returning([](YLIrBuilder* b, uint32_t f, uint32_t bb) {
    const uint32_t text = yl_ir_emit_const_string(b, f, bb, "abc");
    return yl_ir_emit_call_builtin(b, f, bb, "UrlGet", {text});
  }));
  EXPECT_EQ(refused.code, "QUR1002");
  EXPECT_EQ(refused.message, "URL must use the form http://host/path or https://host/path");
}

}  // namespace

namespace {

TEST(VmExecute, ForEachOverAMapAndMemberAssignment) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "each.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t key = yl_ir_add_slot(&b, f, "key", "ANY", YL_IR_STORAGE_LOCAL);
  const uint32_t value = yl_ir_add_slot(&b, f, "value", "INTEGER", YL_IR_STORAGE_LOCAL);
  const uint32_t table = yl_ir_add_slot(&b, f, "table", "MAP", YL_IR_STORAGE_LOCAL);
  const uint32_t it = yl_ir_add_iterator(&b, f);
  const uint32_t entry = yl_ir_add_block(&b, f, "entry");
  // The blocks exist before any of them is filled, so that jumps and branches can name blocks
  // further on. Control goes from entry to next, then to body and back to next, and from next to
  // done when the map has no entries left.
  const uint32_t next = yl_ir_add_block(&b, f, "next");
  const uint32_t body = yl_ir_add_block(&b, f, "body");
  const uint32_t done = yl_ir_add_block(&b, f, "done");
  const uint32_t a = yl_ir_emit_const_string(&b, f, entry, "a");
  const uint32_t one = yl_ir_emit_const_integer(&b, f, entry, 1);
  const uint32_t bk = yl_ir_emit_const_string(&b, f, entry, "b");
  const uint32_t two = yl_ir_emit_const_integer(&b, f, entry, 2);
  yl_ir_emit_store_slot(&b, f, entry, table, yl_ir_emit_make_map(&b, f, entry, {a, one, bk, two}));
  yl_ir_emit_iter_init(&b, f, entry, it, yl_ir_emit_load_slot(&b, f, entry, table), true);
  yl_ir_emit_jump(&b, f, entry, next);
  // yl_ir_emit_iter_next puts the current key and value into their slots and yields the branch
  // condition: true leads to body, false to done. With two entries, next runs three times.
  yl_ir_emit_branch(&b, f, next, yl_ir_emit_iter_next(&b, f, next, it, key, value), body, done);
  yl_ir_emit_print(&b, f, body,
                   {yl_ir_emit_load_slot(&b, f, body, key), yl_ir_emit_load_slot(&b, f, body, value)});
  yl_ir_emit_jump(&b, f, body, next);
  const uint32_t target = yl_ir_emit_load_slot(&b, f, done, table);
  // The map is changed in place: target is never stored back into the slot, yet the print that
  // loads table again shows "c": 3.
  yl_ir_emit_member_set(&b, f, done, target, "c", yl_ir_emit_const_integer(&b, f, done, 3));
  yl_ir_emit_print(&b, f, done, {yl_ir_emit_load_slot(&b, f, done, table)});
  const uint32_t number = yl_ir_emit_const_integer(&b, f, done, 4);
  // An INTEGER has no members, so this raises YLR3014 and the return after it is not reached.
  yl_ir_emit_member_set(&b, f, done, number, "c", number);
  yl_ir_emit_return(&b, f, done, yl_ir_emit_const_null(&b, f, done));
  const vmtest::Outcome outcome = run(encode(&b));
  EXPECT_EQ(outcome.output, "a 1\nb 2\n{\"a\": 1, \"b\": 2, \"c\": 3}\n");
  EXPECT_EQ(outcome.code, "YLR3014");
  EXPECT_EQ(outcome.message, "member assignment requires MAP or OBJECT, received INTEGER");
}

TEST(VmExecute, FinallyRunsBeforeAReturnLeavesTheRoutine) {
  /* TRY { RETURN 1 } FINALLY { PRINT "finally" } */
  YLIrBuilder b;
  yl_ir_builder_init(&b, "finally.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t body = yl_ir_add_block(&b, f, "body");
  const uint32_t fin = yl_ir_add_block(&b, f, "finally");
  const uint32_t after = yl_ir_add_block(&b, f, "after");
  // YL_IR_NONE stands for the absent CATCH block; fin is the FINALLY block, and after is where
  // control would go on once the TRY is done.
  yl_ir_emit_try_enter(&b, f, body, YL_IR_NONE, fin, after);
  // This return is held back while fin runs, and the finally end then lets it finish. Exit code 1,
  // not the 2 returned by after, shows that the pending return was kept.
  yl_ir_emit_return(&b, f, body, yl_ir_emit_const_integer(&b, f, body, 1));
  yl_ir_emit_print(&b, f, fin, {yl_ir_emit_const_string(&b, f, fin, "finally")});
  yl_ir_emit_finally_end(&b, f, fin);
  yl_ir_emit_return(&b, f, after, yl_ir_emit_const_integer(&b, f, after, 2));
  const vmtest::Outcome outcome = run(encode(&b));
  ASSERT_TRUE(outcome.success) << outcome.message;
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.output, "finally\n");
}

}  // namespace
