/* The fast paths of the dispatch loop (fused slot arithmetic, single-use registers) against the same
 * programs run one instruction at a time: with profiling on, every instruction goes through the
 * instrumented path, which never fuses. Both runs must agree on everything a program can observe,
 * including the exact step at which a step limit fires. Each case names the fast paths it is about (see
 * vmtest::missing_fast_paths): in builds that count them, the fast run must have taken each one. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cli/compile_driver.h"
#include "program/ir_builder.h"
#include "vm/support/vm_harness.h"
#include "vm/vm.h"

namespace {

using vmtest::encode;
using vmtest::run;

struct Loop {
  const char* name;
  const char* paths;
  const char* counter_type;                                        /* declared type of the counter slot */
  const char* bound_type;                                          /* declared type of the bound slot */
  std::function<uint32_t(YLIrBuilder*, uint32_t, uint32_t)> start; /* emits the counter's first value */
  std::function<uint32_t(YLIrBuilder*, uint32_t, uint32_t)> step;  /* emits the increment */
  bool bound_in_slot;                                              /* i < n rather than i < bound */
  int64_t bound = 10;
  bool hops = false; /* the test branches to blocks that only jump on, and Main returns NULL */
};

/* Main: i = start; n = bound; WHILE i < bound { i = i + step; total = total - i }; PRINT i, total;
 * RETURN total. The loop's test, its increment, the running total and the return are the fusable
 * groups. */
YLBytecodeModule* loop_program(const Loop& loop) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "fused.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t i = yl_ir_add_slot(&b, f, "i", loop.counter_type, YL_IR_STORAGE_LOCAL);
  const uint32_t n = yl_ir_add_slot(&b, f, "n", loop.bound_type, YL_IR_STORAGE_LOCAL);
  const uint32_t total = yl_ir_add_slot(&b, f, "total", "ANY", YL_IR_STORAGE_LOCAL);
  const uint32_t entry = yl_ir_add_block(&b, f, "entry");
  const uint32_t test = yl_ir_add_block(&b, f, "test");
  const uint32_t body = yl_ir_add_block(&b, f, "body");
  const uint32_t exit = yl_ir_add_block(&b, f, "exit");
  yl_ir_emit_store_slot(&b, f, entry, i, loop.start(&b, f, entry));
  yl_ir_emit_store_slot(&b, f, entry, n, yl_ir_emit_const_integer(&b, f, entry, loop.bound));
  yl_ir_emit_store_slot(&b, f, entry, total, yl_ir_emit_const_integer(&b, f, entry, 0));
  yl_ir_emit_jump(&b, f, entry, test);
  const uint32_t current = yl_ir_emit_load_slot(&b, f, test, i);
  const uint32_t bound = loop.bound_in_slot ? yl_ir_emit_load_slot(&b, f, test, n)
                                            : yl_ir_emit_const_integer(&b, f, test, loop.bound);
  const uint32_t less = yl_ir_emit_binary(&b, f, test, "<", current, bound);
  const uint32_t condition = yl_ir_emit_require_logical(&b, f, test, less, "WHILE condition");
  if (loop.hops) {
    const uint32_t to_body = yl_ir_add_block(&b, f, "to.body");
    const uint32_t to_exit = yl_ir_add_block(&b, f, "to.exit");
    yl_ir_emit_jump(&b, f, to_body, body);
    yl_ir_emit_jump(&b, f, to_exit, exit);
    yl_ir_emit_branch(&b, f, test, condition, to_body, to_exit);
  } else {
    yl_ir_emit_branch(&b, f, test, condition, body, exit);
  }
  const uint32_t before = yl_ir_emit_load_slot(&b, f, body, i);
  const uint32_t step = loop.step(&b, f, body);
  yl_ir_emit_store_slot(&b, f, body, i, yl_ir_emit_binary(&b, f, body, "+", before, step));
  const uint32_t sum = yl_ir_emit_load_slot(&b, f, body, total);
  const uint32_t after = yl_ir_emit_load_slot(&b, f, body, i);
  yl_ir_emit_store_slot(&b, f, body, total, yl_ir_emit_binary(&b, f, body, "-", sum, after));
  yl_ir_emit_jump(&b, f, body, test);
  yl_ir_emit_print(&b, f, exit,
                   {yl_ir_emit_load_slot(&b, f, exit, i), yl_ir_emit_load_slot(&b, f, exit, total)});
  yl_ir_emit_return(
      &b, f, exit, loop.hops ? yl_ir_emit_const_null(&b, f, exit) : yl_ir_emit_load_slot(&b, f, exit, total));
  return encode(&b);
}

auto integer(int64_t value) {
  return
      [value](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_integer(b, f, bb, value); };
}

auto number(double value) {
  return
      [value](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_number(b, f, bb, value); };
}

const Loop kLoops[] = {
    {"integers", "FusedBranchLess FusedAdd FusedSubtract FusedReturn", "ANY", "ANY", integer(0), integer(1),
     false},
    {"bound in a slot", "FusedBranchLess FusedAdd FusedSubtract FusedReturn", "INTEGER", "INTEGER",
     integer(0), integer(3), true},
    {"numbers", "~FusedBranchLess ~FusedAdd ~FusedSubtract", "ANY", "ANY", number(0.5), integer(1), false},
    {"number step", "FusedBranchLess ~FusedBranchLess ~FusedBinaryStore ~FusedSubtract", "ANY", "ANY",
     integer(0), number(2.5), true},
    {"overflow of the difference", "FusedSubtract ~FusedSubtract", "ANY", "ANY", integer(INT64_MAX - 2),
     integer(1), true, INT64_MAX},
    {"overflow of the sum", "~FusedAdd", "ANY", "ANY", integer(INT64_MAX - 2), integer(3), true, INT64_MAX},
    {"typed counter refuses a NUMBER", "~FusedBinaryStore", "INTEGER", "ANY", integer(0), number(1.5), false},
    {"negative start", "FusedBranchLess FusedAdd FusedSubtract", "ANY", "ANY", integer(-4), integer(2), true},
    {"branches through jump-only blocks", "FusedBranchLess FusedAdd FusedReturn", "ANY", "ANY", integer(0),
     integer(1), false, 10, true},
    {"jump-only blocks, numbers", "~FusedBranchLess ~FusedAdd", "ANY", "ANY", number(0.5), integer(1), true,
     10, true},
};

bool same(const vmtest::Outcome& a, const vmtest::Outcome& b) {
  return a.success == b.success && a.exit_code == b.exit_code && a.steps == b.steps && a.output == b.output &&
         a.code == b.code && a.message == b.message && a.value == b.value && a.stack == b.stack;
}

std::string describe(const vmtest::Outcome& o) {
  return (o.success ? "ok " : "failed " + o.code + " " + o.message + " ") + "steps " +
         std::to_string(o.steps) + " value " + o.value + " output " + o.output;
}

/* In builds that count fast paths: the fast run took each of the fast paths `paths` names, and the run one
 * instruction at a time ran no fused group. */
void expect_paths_taken(const vmtest::Outcome& fast, const vmtest::Outcome& stepped, const std::string& paths,
                        const std::string& name) {
  EXPECT_EQ(vmtest::missing_fast_paths(fast, paths), "") << name << ": the fast run did not take these";
  EXPECT_EQ(vmtest::groups_ran(stepped), 0u) << name;
}

/* Runs the program `make` builds fast and one instruction at a time, with the default step limit and
 * then with every limit up to the steps it takes, expecting the same outcome each time and the fast
 * paths `paths` names taken by the fast run under the default limit (`adjust` changes the rest of the
 * configuration of both runs). */
void expect_agreement_at_every_limit(const std::function<YLBytecodeModule*()>& make, const std::string& name,
                                     const std::string& paths = "",
                                     const std::function<void(YLVmConfig&)>& adjust = {}) {
  const auto agree = [&](uint64_t limit) {
    const auto configure = [limit, &adjust](YLVmConfig& c) {
      if (adjust) adjust(c);
      if (limit > 0) c.step_limit = limit;
    };
    const vmtest::Outcome fast = run(make(), configure);
    const vmtest::Outcome stepped = run(make(), [&](YLVmConfig& c) {
      configure(c);
      c.profiling = 1;
    });
    EXPECT_TRUE(same(fast, stepped)) << name << " limit " << limit << "\n fast:    " << describe(fast)
                                     << "\n stepped: " << describe(stepped);
    if (limit == 0) expect_paths_taken(fast, stepped, paths, name);
    return stepped.steps;
  };
  const uint64_t steps = agree(0);
  for (uint64_t limit = 1; limit <= steps; ++limit) agree(limit);
}

TEST(DispatchFastPaths, AgreeWithOneInstructionAtATime) {
  for (const Loop& loop : kLoops) {
    const vmtest::Outcome fast = run(loop_program(loop));
    const vmtest::Outcome stepped = run(loop_program(loop), [](YLVmConfig& c) { c.profiling = 1; });
    EXPECT_TRUE(same(fast, stepped)) << loop.name << "\n fast:    " << describe(fast)
                                     << "\n stepped: " << describe(stepped);
    expect_paths_taken(fast, stepped, loop.paths, loop.name);
  }
}

TEST(DispatchFastPaths, StepLimitFiresAtTheSameInstructionInsideFusedGroups) {
  for (const Loop& loop : {kLoops[0], kLoops[std::size(kLoops) - 2]}) {
    const uint64_t total = run(loop_program(loop)).steps;
    ASSERT_GT(total, 40u);
    for (uint64_t limit = 1; limit <= total; ++limit) {
      const auto limited = [limit](YLVmConfig& c) { c.step_limit = limit; };
      const vmtest::Outcome fast = run(loop_program(loop), limited);
      const vmtest::Outcome stepped = run(loop_program(loop), [&](YLVmConfig& c) {
        limited(c);
        c.profiling = 1;
      });
      ASSERT_TRUE(same(fast, stepped)) << loop.name << " limit " << limit << "\n fast:    " << describe(fast)
                                       << "\n stepped: " << describe(stepped);
      EXPECT_EQ(fast.success, limit >= total) << loop.name << " limit " << limit;
    }
  }
}

/* Fib(n AS INTEGER) AS INTEGER, shaped as the compiler emits it (a condition block, a jump-only block,
 * returns of a slot and of a sum of two call results), and Main: PRINT Fib(6); RETURN Fib(start).
 * Frames built straight from registers, the fused returns and the branch past the jump must agree
 * with the instructions one by one, at every step limit too. */
YLBytecodeModule* fib_program(int64_t start) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "fib.qv");
  const uint32_t fib = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Fib", "INTEGER");
  const uint32_t n = yl_ir_add_parameter(&b, fib, "n", "INTEGER");
  const uint32_t entry = yl_ir_add_block(&b, fib, "entry");
  const uint32_t recurse = yl_ir_add_block(&b, fib, "recurse");
  const uint32_t leaf = yl_ir_add_block(&b, fib, "leaf");
  const uint32_t next = yl_ir_add_block(&b, fib, "next");
  const uint32_t small = yl_ir_emit_binary(&b, fib, entry, "<", yl_ir_emit_load_slot(&b, fib, entry, n),
                                           yl_ir_emit_const_integer(&b, fib, entry, 2));
  yl_ir_emit_branch(&b, fib, entry, yl_ir_emit_require_logical(&b, fib, entry, small, "IF condition"), leaf,
                    next);
  const uint32_t one_less =
      yl_ir_emit_binary(&b, fib, recurse, "-", yl_ir_emit_load_slot(&b, fib, recurse, n),
                        yl_ir_emit_const_integer(&b, fib, recurse, 1));
  const uint32_t first = yl_ir_emit_call_direct(&b, fib, recurse, fib, {one_less});
  const uint32_t two_less =
      yl_ir_emit_binary(&b, fib, recurse, "-", yl_ir_emit_load_slot(&b, fib, recurse, n),
                        yl_ir_emit_const_integer(&b, fib, recurse, 2));
  const uint32_t second = yl_ir_emit_call_direct(&b, fib, recurse, fib, {two_less});
  yl_ir_emit_return(&b, fib, recurse, yl_ir_emit_binary(&b, fib, recurse, "+", first, second));
  yl_ir_emit_return(&b, fib, leaf, yl_ir_emit_load_slot(&b, fib, leaf, n));
  yl_ir_emit_jump(&b, fib, next, recurse);
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, main, "entry");
  yl_ir_emit_print(&b, main, bb,
                   {yl_ir_emit_call_direct(&b, main, bb, fib, {yl_ir_emit_const_integer(&b, main, bb, 6)})});
  const uint32_t argument =
      start >= 0 ? yl_ir_emit_const_integer(&b, main, bb, start) : yl_ir_emit_const_string(&b, main, bb, "x");
  yl_ir_emit_return(&b, main, bb, yl_ir_emit_call_direct(&b, main, bb, fib, {argument}));
  return encode(&b);
}

TEST(DispatchFastPaths, RecursiveCallsAgreeWithOneInstructionAtATime) {
  /* the last start is a STRING: the call that refuses it comes after the routine's frames were reused */
  for (int64_t start : {int64_t{5}, int64_t{-1}})
    expect_agreement_at_every_limit([start] { return fib_program(start); },
                                    "fib from " + std::to_string(start),
                                    "RestartImmediates FromRegisters FusedReturn");
  const vmtest::Outcome five = run(fib_program(5));
  EXPECT_EQ(five.output, "8\n");
  EXPECT_EQ(five.value, "5");
  const vmtest::Outcome refused = run(fib_program(-1));
  EXPECT_EQ(refused.code, "YLR3004");
  EXPECT_EQ(refused.message, "cannot assign STRING to INTEGER variable 'n'");
}

/* Walk(n, tag): RETURN tag when n < 1, else Walk(n - 1, tag); Main: PRINT Walk(3, 7), Walk(3, "x");
 * RETURN Walk(3, 8). Each walk meets the frames the one before left at rest at every depth: in the
 * second, the restart with immediates takes n and then refuses the text, and the restart that copies
 * what it takes runs instead; the third restarts with immediates again. */
YLBytecodeModule* walk_program() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "walk.qv");
  const uint32_t walk = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Walk", "ANY");
  const uint32_t n = yl_ir_add_parameter(&b, walk, "n", "ANY");
  const uint32_t tag = yl_ir_add_parameter(&b, walk, "tag", "ANY");
  const uint32_t entry = yl_ir_add_block(&b, walk, "entry");
  const uint32_t leaf = yl_ir_add_block(&b, walk, "leaf");
  const uint32_t deeper = yl_ir_add_block(&b, walk, "deeper");
  const uint32_t ended = yl_ir_emit_binary(&b, walk, entry, "<", yl_ir_emit_load_slot(&b, walk, entry, n),
                                           yl_ir_emit_const_integer(&b, walk, entry, 1));
  yl_ir_emit_branch(&b, walk, entry, yl_ir_emit_require_logical(&b, walk, entry, ended, "IF condition"), leaf,
                    deeper);
  yl_ir_emit_return(&b, walk, leaf, yl_ir_emit_load_slot(&b, walk, leaf, tag));
  const uint32_t one_less =
      yl_ir_emit_binary(&b, walk, deeper, "-", yl_ir_emit_load_slot(&b, walk, deeper, n),
                        yl_ir_emit_const_integer(&b, walk, deeper, 1));
  yl_ir_emit_return(&b, walk, deeper,
                    yl_ir_emit_call_direct(&b, walk, deeper, walk,
                                           {one_less, yl_ir_emit_load_slot(&b, walk, deeper, tag)}));
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, main, "entry");
  const auto walk_from_three = [&](uint32_t with) {
    return yl_ir_emit_call_direct(&b, main, bb, walk, {yl_ir_emit_const_integer(&b, main, bb, 3), with});
  };
  yl_ir_emit_print(&b, main, bb,
                   {walk_from_three(yl_ir_emit_const_integer(&b, main, bb, 7)),
                    walk_from_three(yl_ir_emit_const_string(&b, main, bb, "x"))});
  yl_ir_emit_return(&b, main, bb, walk_from_three(yl_ir_emit_const_integer(&b, main, bb, 8)));
  return encode(&b);
}

TEST(DispatchFastPaths, RestartsRefusingALaterArgumentAgreeWithOneInstructionAtATime) {
  expect_agreement_at_every_limit(walk_program, "walks", "RestartImmediates RestartRegisters");
  const vmtest::Outcome walked = run(walk_program());
  EXPECT_EQ(walked.output, "7 x\n");
  EXPECT_EQ(walked.value, "8");
}

/* Main: c = container; k = key; PRINT c[k], c[2], c.name; c.name = k; PRINT c; RETURN 0. The reads
 * and the write are fusable slot
 * accesses; containers the fast path does not take, missing entries and bad keys must behave exactly
 * as the instructions one by one. */
struct Access {
  const char* name;
  const char* paths;
  std::function<uint32_t(YLIrBuilder*, uint32_t, uint32_t)> container;
  std::function<uint32_t(YLIrBuilder*, uint32_t, uint32_t)> key;
};

YLBytecodeModule* access_program(const Access& access) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "access.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t c = yl_ir_add_slot(&b, f, "c", "ANY", YL_IR_STORAGE_LOCAL);
  const uint32_t k = yl_ir_add_slot(&b, f, "k", "ANY", YL_IR_STORAGE_LOCAL);
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  yl_ir_emit_store_slot(&b, f, bb, c, access.container(&b, f, bb));
  yl_ir_emit_store_slot(&b, f, bb, k, access.key(&b, f, bb));
  /* one statement per instruction: the order of a call's arguments is unspecified */
  const uint32_t container = yl_ir_emit_load_slot(&b, f, bb, c);
  const uint32_t key = yl_ir_emit_load_slot(&b, f, bb, k);
  const uint32_t by_key = yl_ir_emit_index_get(&b, f, bb, container, key);
  const uint32_t again = yl_ir_emit_load_slot(&b, f, bb, c);
  const uint32_t two = yl_ir_emit_const_integer(&b, f, bb, 2);
  const uint32_t second = yl_ir_emit_index_get(&b, f, bb, again, two);
  const uint32_t member = yl_ir_emit_member_get(&b, f, bb, yl_ir_emit_load_slot(&b, f, bb, c), "name");
  yl_ir_emit_print(&b, f, bb, {by_key, second, member});
  const uint32_t written = yl_ir_emit_load_slot(&b, f, bb, k);
  yl_ir_emit_member_set(&b, f, bb, yl_ir_emit_load_slot(&b, f, bb, c), "name", written);
  yl_ir_emit_print(&b, f, bb, {yl_ir_emit_load_slot(&b, f, bb, c)});
  yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_integer(&b, f, bb, 0));
  return encode(&b);
}

auto text(const char* value) {
  return
      [value](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_string(b, f, bb, value); };
}

auto array_of_three() {
  return [](YLIrBuilder* b, uint32_t f, uint32_t bb) {
    return yl_ir_emit_make_array(
        b, f, bb,
        {yl_ir_emit_const_integer(b, f, bb, 10), yl_ir_emit_const_string(b, f, bb, "twenty"),
         yl_ir_emit_const_integer(b, f, bb, 30)});
  };
}

auto map_with_name() {
  return [](YLIrBuilder* b, uint32_t f, uint32_t bb) {
    return yl_ir_emit_make_map(
        b, f, bb,
        {yl_ir_emit_const_string(b, f, bb, "name"), yl_ir_emit_const_string(b, f, bb, "Ada"),
         yl_ir_emit_const_integer(b, f, bb, 2), yl_ir_emit_const_string(b, f, bb, "two")});
  };
}

const Access kAccesses[] = {
    {"array by integer (member read fails)", "FusedIndex ~FusedMember", array_of_three(), integer(1)},
    {"array out of range", "FusedIndex", array_of_three(), integer(7)},
    {"array by text", "FusedIndex", array_of_three(), text("x")},
    {"map by text", "FusedIndex FusedMember FusedMemberSet", map_with_name(), text("name")},
    {"map with a missing key", "FusedIndex FusedMember FusedMemberSet", map_with_name(), integer(99)},
    {"string container", "~FusedIndex", text("abc"), integer(1)},
    {"integer container", "~FusedIndex", integer(5), integer(1)},
};

TEST(DispatchFastPaths, SlotAccessesAgreeWithOneInstructionAtATime) {
  for (const Access& access : kAccesses) {
    const vmtest::Outcome fast = run(access_program(access));
    const vmtest::Outcome stepped = run(access_program(access), [](YLVmConfig& c) { c.profiling = 1; });
    EXPECT_TRUE(same(fast, stepped)) << access.name << "\n fast:    " << describe(fast)
                                     << "\n stepped: " << describe(stepped);
    expect_paths_taken(fast, stepped, access.paths, access.name);
    for (uint64_t limit = 1; limit < stepped.steps; ++limit) {
      const vmtest::Outcome cut = run(access_program(access), [&](YLVmConfig& c) { c.step_limit = limit; });
      EXPECT_EQ(cut.code, "YLR3007") << access.name << " limit " << limit;
      EXPECT_EQ(cut.steps, limit + 1) << access.name << " limit " << limit;
    }
  }
}

/* Main: x = start; y = other; kept = x; x = x + "!"; x = x + y; PRINT x, y, kept; RETURN x. Both
 * statements are appends to x when the operands are texts; a value kept from before must not change. */
struct Append {
  const char* name;
  const char* paths;
  const char* x_type;
  std::function<uint32_t(YLIrBuilder*, uint32_t, uint32_t)> start;
  std::function<uint32_t(YLIrBuilder*, uint32_t, uint32_t)> other;
};

YLBytecodeModule* append_program(const Append& append) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "append.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t x = yl_ir_add_slot(&b, f, "x", append.x_type, YL_IR_STORAGE_LOCAL);
  const uint32_t y = yl_ir_add_slot(&b, f, "y", "ANY", YL_IR_STORAGE_LOCAL);
  const uint32_t kept = yl_ir_add_slot(&b, f, "kept", "ANY", YL_IR_STORAGE_LOCAL);
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  yl_ir_emit_store_slot(&b, f, bb, x, append.start(&b, f, bb));
  yl_ir_emit_store_slot(&b, f, bb, y, append.other(&b, f, bb));
  yl_ir_emit_store_slot(&b, f, bb, kept, yl_ir_emit_load_slot(&b, f, bb, x));
  const uint32_t before = yl_ir_emit_load_slot(&b, f, bb, x);
  const uint32_t mark = yl_ir_emit_const_string(&b, f, bb, "!");
  yl_ir_emit_store_slot(&b, f, bb, x, yl_ir_emit_binary(&b, f, bb, "+", before, mark));
  const uint32_t again = yl_ir_emit_load_slot(&b, f, bb, x);
  const uint32_t tail = yl_ir_emit_load_slot(&b, f, bb, y);
  yl_ir_emit_store_slot(&b, f, bb, x, yl_ir_emit_binary(&b, f, bb, "+", again, tail));
  yl_ir_emit_print(&b, f, bb,
                   {yl_ir_emit_load_slot(&b, f, bb, x), yl_ir_emit_load_slot(&b, f, bb, y),
                    yl_ir_emit_load_slot(&b, f, bb, kept)});
  yl_ir_emit_return(&b, f, bb, yl_ir_emit_load_slot(&b, f, bb, x));
  return encode(&b);
}

const Append kAppends[] = {
    {"texts", "FusedAppend", "ANY", text("ab"), text("cd")},
    {"typed STRING", "FusedAppend", "STRING", text(""), text("tail")},
    {"INTEGER to a text", "FusedAppend ~FusedAppend", "ANY", text("n="), integer(4)},
    {"text to an INTEGER", "~FusedAppend", "ANY", integer(4), text("x")},
    {"INTEGER-typed target", "~FusedAppend", "INTEGER", integer(1), integer(2)},
    {"NULL start", "~FusedAppend", "ANY",
     [](YLIrBuilder* b, uint32_t f, uint32_t bb) { return yl_ir_emit_const_null(b, f, bb); }, text("x")},
};

TEST(DispatchFastPaths, AppendsAgreeWithOneInstructionAtATime) {
  for (const Append& append : kAppends)
    expect_agreement_at_every_limit([&append] { return append_program(append); }, append.name, append.paths);
  const vmtest::Outcome texts = run(append_program(kAppends[0]));
  EXPECT_EQ(texts.output, "ab!cd cd ab\n");
}

/* A block cut short by a caught error leaves a STRING in a register nobody will read; the routine then
 * returns normally, and its frame must still release that value (the VM's destruction refuses a runtime
 * with live values, which the harness checks). */
TEST(DispatchFastPaths, ReturnAfterACaughtErrorReleasesWhatTheCutBlockLeft) {
  YLIrBuilder b;
  const vmtest::TryMain t = vmtest::begin_try_main(&b, "cut.qv");
  const uint32_t f = t.f, e = t.e, body = t.body, handler = t.handler, after = t.after;
  const uint32_t kept = yl_ir_emit_const_string(&b, f, body, "never printed");
  const uint32_t one = yl_ir_emit_const_integer(&b, f, body, 1);
  const uint32_t zero = yl_ir_emit_const_integer(&b, f, body, 0);
  yl_ir_emit_binary(&b, f, body, "/", one, zero);
  yl_ir_emit_print(&b, f, body, {kept});
  yl_ir_emit_try_leave(&b, f, body, after, 0);
  yl_ir_emit_catch_bind(&b, f, handler, e);
  yl_ir_emit_try_leave(&b, f, handler, after, 0);
  yl_ir_emit_return(&b, f, after, yl_ir_emit_const_string(&b, f, after, "done"));
  const vmtest::Outcome outcome = run(encode(&b));
  EXPECT_TRUE(outcome.success) << describe(outcome);
  EXPECT_EQ(outcome.value, "done");
  EXPECT_EQ(outcome.output, "");
}

/* The collection points every 1,024 steps sit inside fused groups of a long loop: a loop of a few
 * thousand iterations still counts every instruction. */
TEST(DispatchFastPaths, LongLoopCountsEveryInstruction) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "long.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t i = yl_ir_add_slot(&b, f, "i", "ANY", YL_IR_STORAGE_LOCAL);
  const uint32_t entry = yl_ir_add_block(&b, f, "entry");
  const uint32_t test = yl_ir_add_block(&b, f, "test");
  const uint32_t body = yl_ir_add_block(&b, f, "body");
  const uint32_t exit = yl_ir_add_block(&b, f, "exit");
  yl_ir_emit_store_slot(&b, f, entry, i, yl_ir_emit_const_integer(&b, f, entry, 0));
  yl_ir_emit_jump(&b, f, entry, test);
  const uint32_t current = yl_ir_emit_load_slot(&b, f, test, i);
  const uint32_t bound = yl_ir_emit_const_integer(&b, f, test, 5000);
  const uint32_t less = yl_ir_emit_binary(&b, f, test, "<", current, bound);
  yl_ir_emit_branch(&b, f, test, yl_ir_emit_require_logical(&b, f, test, less, "WHILE condition"), body,
                    exit);
  const uint32_t before = yl_ir_emit_load_slot(&b, f, body, i);
  const uint32_t one = yl_ir_emit_const_integer(&b, f, body, 1);
  yl_ir_emit_store_slot(&b, f, body, i, yl_ir_emit_binary(&b, f, body, "+", before, one));
  yl_ir_emit_jump(&b, f, body, test);
  yl_ir_emit_return(&b, f, exit, yl_ir_emit_load_slot(&b, f, exit, i));
  const vmtest::Outcome outcome = run(encode(&b));
  ASSERT_TRUE(outcome.success) << describe(outcome);
  /* entry 3, then 5,000 rounds of test (5) and body (5), the last test (5) and the exit (2) */
  EXPECT_EQ(outcome.steps, 3u + 5000u * 10u + 5u + 2u);
  EXPECT_EQ(outcome.value, "5000");
}

/* The module compiled from Qarvi source (failing the test when it does not compile). */
YLBytecodeModule* compiled(const std::string& source) {
  YLBytecodeModule* module =
      yl_driver_compile_module_memory("fast.qarvi", source.data(), source.size(), nullptr, nullptr);
  EXPECT_NE(module, nullptr) << source;
  return module;
}

/* A module compiled once that hands a new reference to each run (which frees what it gets). */
class Compiled {
 public:
  explicit Compiled(const std::string& source) : module_(compiled(source)) {}
  ~Compiled() { yl_bytecode_module_free(module_); }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  YLBytecodeModule* operator()() const { return yl_bytecode_module_retain(module_); }

 private:
  YLBytecodeModule* module_;
};

/* Main runs one FOR loop over `i` (beside j, total, n = 2, zero = 0 and text = "9") and prints what it
 * leaves; a counter, bounds and step that are INTEGERs run fused, anything else falls back to the
 * instructions one by one. */
struct ForLoop {
  const char* name;
  const char* paths;
  const char* counter; /* the declaration of i */
  const char* header;  /* the FOR line */
  const char* body;
};

std::string for_program(const ForLoop& loop) {
  return std::string("FUNCTION Main()\n  LOCAL ") + loop.counter +
         ", j, total, n, zero, text\n  total = 0\n  n = 2\n  zero = 0\n  text = \"9\"\n  " + loop.header +
         "\n" + loop.body + "\n    total = total + i\n  NEXT\n  ? i, total\n  RETURN total\nENDFUNC\n";
}

const ForLoop kForLoops[] = {
    {"counting up", "FusedForTest FusedForStep", "i", "FOR i = 1 TO 6", ""},
    {"counting down by two", "FusedForTest FusedForStep", "i", "FOR i = 9 TO 1 STEP -2", ""},
    {"an empty range", "FusedForTest", "i", "FOR i = 5 TO 1", ""},
    {"STEP 0", "~FusedForTest", "i", "FOR i = 1 TO 3 STEP zero", ""},
    {"a step in a variable", "FusedForTest FusedForStep", "i", "FOR i = 1 TO 7 STEP n", ""},
    {"the last increment overflows", "FusedForTest FusedForStep ~FusedAdd", "i",
     "FOR i = 9223372036854775805 TO 9223372036854775807", ""},
    {"the body moves the counter", "FusedForTest FusedForStep", "i", "FOR i = 1 TO 9", "    i = i + n"},
    {"the body makes the counter a text", "FusedForTest FusedForStep ~FusedAppend", "i", "FOR i = 1 TO 9",
     "    IF i = 3\n      i = \"x\"\n    ENDIF"},
    {"the body makes the counter a NUMBER", "FusedForTest ~FusedForTest FusedForStep ~FusedForStep", "i",
     "FOR i = 1 TO 9", "    IF i = 3\n      i = 3.5\n    ENDIF"},
    {"a NUMBER start", "~FusedForTest ~FusedForStep", "i", "FOR i = 0.5 TO 3", ""},
    {"a NUMBER step", "~FusedForTest ~FusedForStep", "i", "FOR i = 1 TO 3 STEP 0.5", ""},
    {"a text end", "~FusedForTest", "i", "FOR i = 1 TO text", ""},
    {"an INTEGER counter", "FusedForTest FusedForStep", "i AS INTEGER", "FOR i = 1 TO 5", ""},
    {"a NUMBER counter", "FusedForTest ~FusedForStep", "i AS NUMBER", "FOR i = 1 TO 5", ""},
    {"EXIT and LOOP in the body", "FusedForTest FusedForStep FusedRegisterBranch FusedBranchGreater", "i",
     "FOR i = 1 TO 9", "    IF i % 3 = 0\n      LOOP\n    ENDIF\n    IF i > 7\n      EXIT\n    ENDIF"},
    {"a nested loop", "FusedForTest FusedForStep", "i", "FOR i = 1 TO 3",
     "    FOR j = i TO 1 STEP -1\n      total = total + j\n    NEXT"},
};

TEST(DispatchFastPaths, ForLoopsAgreeWithOneInstructionAtATime) {
  for (const ForLoop& loop : kForLoops) {
    const Compiled module(for_program(loop));
    expect_agreement_at_every_limit(std::cref(module), loop.name, loop.paths);
  }
  EXPECT_EQ(run(compiled(for_program(kForLoops[0]))).output, "7 21\n");
  EXPECT_EQ(run(compiled(for_program(kForLoops[3]))).code, "YLR3005");
}

/* Main tests one IF condition for i = -3 to 3 (beside n = 3, zero = 0, half = 0.5 and the smallest
 * INTEGER big) and prints T or F for each: remainders, sums and products of INTEGERs compared with a
 * constant or a variable, and INTEGERs compared with each other, run fused; anything else falls back to
 * the instructions one by one. */
std::string condition_program(const char* condition) {
  return std::string(R"(FUNCTION Main()
  LOCAL i, n, zero, half, big, line
  n = 3
  zero = 0
  half = 0.5
  big = -9223372036854775807 - 1
  line = ""
  FOR i = -3 TO 3
    IF )") +
         condition +
         R"(
      line = line + "T"
    ELSE
      line = line + "F"
    ENDIF
  NEXT
  ? line
  RETURN 0
ENDFUNC
)";
}

TEST(DispatchFastPaths, ConditionsAgreeWithOneInstructionAtATime) {
  struct Case {
    const char* condition;
    const char* output; /* for i = -3 .. 3; empty when the run fails */
    const char* paths;
  } cases[] = {
      {"i % 3 = 0", "TFFTFFT", "FusedBinary FusedRegisterBranch"},
      {"i % n <> 1", "TTTTFTT", "FusedBinary FusedRegisterBranch"},
      {"i % 2 < 0", "TFTFFFF", "FusedBinary FusedRegisterBranch"},
      {"i * 2 <= n", "TTTTTFF", "FusedMultiply FusedRegisterBranch"},
      {"i - 1 > n", "FFFFFFF", "FusedSubtract FusedRegisterBranch"},
      {"i + n >= 4", "FFFFTTT", "FusedAdd FusedRegisterBranch"},
      {"big % -1 = 0", "TTTTTTT", "FusedRegisterBranch"},
      {"i % zero = 0", "", "~FusedBinary"},
      {"i / 2 > 1", "FFFFFFT", "~FusedRegisterBranch"},
      {"LEN(STR(i)) > 1", "TTTFFFF", "FusedRegisterBranch"},
      {"i + 0.5 > 1", "FFFFTTT", "~FusedRegisterBranch"},
      {"big - i < 0", "", "FusedSubtract ~FusedSubtract"},
      {"i = zero", "FFFTFFF", "FusedBranchEqual"},
      {"i <> n", "TTTTTTF", "FusedBranchNotEqual"},
      {"i <= 1", "TTTTTFF", "FusedBranchLessEqual"},
      {"i >= n", "FFFFFFT", "FusedBranchGreaterEqual"},
      {"half = i", "FFFFFFF", "~FusedBranchEqual"},
      {"i <> half", "TTTTTTT", "~FusedBranchNotEqual"},
      {"i <= half", "TTTTFFF", "~FusedBranchLessEqual"},
      {"half >= i", "TTTTFFF", "~FusedBranchGreaterEqual"},
  };
  for (const Case& c : cases) {
    const Compiled module(condition_program(c.condition));
    expect_agreement_at_every_limit(std::cref(module), c.condition, c.paths);
    const vmtest::Outcome outcome = run(module());
    EXPECT_EQ(outcome.output, c.output[0] != '\0' ? std::string(c.output) + "\n" : "") << c.condition;
  }
}

/* F(k) runs a loop whose body RETURNs inside a TRY at round k, and the FINALLY leaves the loop or goes on
 * with it; either way the RETURN is abandoned and F ends by its last RETURN. The frame then ends by a
 * plain return on the fast path, which must find the abandoned return's register released (the harness
 * checks that the VM is destroyed with nothing left alive). */
std::string finally_leaves_loop_program(const char* header, const char* footer, const char* leave) {
  return std::string("FUNCTION F(k)\n  LOCAL i, seen\n  seen = \"\"\n  i = 0\n") + header + R"(
    TRY
      IF i == k
        RETURN "returned " + STR(i)
      ENDIF
      seen = seen + STR(i)
    FINALLY
      seen = seen + "f"
      )" +
         leave + R"(
    ENDTRY
  )" + footer +
         R"(
  RETURN "left after " + seen
ENDFUNC

FUNCTION Main()
  ? F(1)
  ? F(2)
  ? F(5)
  RETURN 5
ENDFUNC
)";
}

TEST(DispatchFastPaths, ReturnAbandonedByAFinallyLeavingItsLoopAgreesWithOneInstructionAtATime) {
  struct Loop {
    const char* name;
    const char* header;
    const char* footer;
  } loops[] = {
      {"DO WHILE", "  DO WHILE i < 3\n    i = i + 1", "ENDDO"},
      {"FOR", "  FOR i = 1 TO 3", "NEXT"},
      {"FOR EACH", "  FOR EACH i IN [1, 2, 3]", "NEXT"},
  };
  struct Leave {
    const char* statement;
    const char* output;
  } leaves[] = {
      {"EXIT", "left after f\nleft after 1f\nleft after 1f\n"},
      {"LOOP", "left after f2f3f\nleft after 1ff3f\nleft after 1f2f3f\n"},
  };
  for (const Loop& loop : loops) {
    for (const Leave& leave : leaves) {
      const std::string name = std::string(loop.name) + " " + leave.statement;
      const Compiled module(finally_leaves_loop_program(loop.header, loop.footer, leave.statement));
      expect_agreement_at_every_limit(std::cref(module), name);
      const vmtest::Outcome outcome = run(module());
      EXPECT_EQ(outcome.output, leave.output) << name;
      EXPECT_EQ(outcome.exit_code, 5) << name << ": " << describe(outcome);
    }
  }
}

/* A FOR loop long enough that its collection points every 1,024 steps fall inside its fused groups
 * still counts every instruction: the entry's 9, then 15 per round (test, body, step) and the last
 * test's 5 before the exit's 2. */
TEST(DispatchFastPaths, LongForLoopCountsEveryInstruction) {
  const vmtest::Outcome outcome =
      run(compiled("FUNCTION Main()\n  LOCAL i, s\n  s = 0\n  FOR i = 1 TO 5000\n    s = s + i\n  NEXT\n"
                   "  RETURN s\nENDFUNC\n"));
  ASSERT_TRUE(outcome.success) << describe(outcome);
  EXPECT_EQ(outcome.value, "12502500");
  EXPECT_EQ(outcome.steps, 9u + 5000u * 15u + 5u + 2u);
}

/* Registers loaded from a variable are released as still held by it, which makes no collection root:
 * cycles built through such registers are still found once their variables let go. */
TEST(DispatchFastPaths, CyclesBuiltThroughVariablesAreCollectedOnceTheyLetGo) {
  const char* source = R"(FUNCTION Main()
  LOCAL a, b, i
  FOR i = 1 TO 3
    a = {}
    b = [a]
    a["peer"] = b
    AADD(b, a)
  NEXT
  ? GCCOLLECT()
  a = NULL
  ? GCCOLLECT()
  b = NULL
  ? GCCOLLECT()
  RETURN 0
ENDFUNC
)";
  const vmtest::Outcome fast = run(compiled(source));
  const vmtest::Outcome stepped = run(compiled(source), [](YLVmConfig& c) { c.profiling = 1; });
  EXPECT_EQ(fast.output, "4\n0\n2\n") << describe(fast);
  EXPECT_TRUE(same(fast, stepped)) << describe(stepped);
}

/* Property initializers that only give a constant are answered without a frame: the objects, the steps
 * and where a step limit stops the program are those of running each initializer. */
TEST(DispatchFastPaths, ConstantInitializersAgreeWithOneInstructionAtATime) {
  const struct {
    const char* name;
    const char* paths;
    const char* properties;
  } cases[] = {
      {"each kind of constant", "Constant",
       "  PROPERTY A = 0\n  PROPERTY B = 1.5\n  PROPERTY C = \"c\"\n  PROPERTY D = .T.\n  PROPERTY E = NULL"},
      {"a typed property", "Constant", "  PROPERTY A AS INTEGER = 7\n  PROPERTY B AS STRING = \"b\""},
      {"a constant the type converts", "", "  PROPERTY A AS NUMBER = 1"},
      {"a computed initializer beside", "Constant FusedReturn", "  PROPERTY A = 2\n  PROPERTY B = 3 * 4"},
  };
  for (const auto& c : cases) {
    const Compiled module(std::string("CLASS Point\n") + c.properties + R"(
ENDCLASS

FUNCTION Main()
  LOCAL i, p, line
  line = ""
  FOR i = 1 TO 3
    p = NEW Point()
    line = line + STR(p.A)
  NEXT
  ? line, p
  RETURN 0
ENDFUNC
)");
    expect_agreement_at_every_limit(std::cref(module), c.name, c.paths);
  }
}

/* Method calls on OBJECTs and calls of code blocks restart the frame their routine left at rest when
 * nothing observes calls; with profiling on they take the general preparation. Main's body runs beside
 * a counter class and a PUBLIC variable (and the case's own declarations); both runs must agree at every step
 * limit, and the fast one must give the program's own answer. */
struct CallCase {
  const char* name;
  const char* paths;
  const char* declarations;
  const char* body; /* Main's */
  const char* output;
  const char* code; /* of the error that ends the run, "" when it returns */
};

const char* const kCounterClass = R"(PUBLIC gBox
CLASS Counter
  PROPERTY Total = 0
  PROPERTY Note = "many"
  METHOD Add(n)
    THIS.Total = THIS.Total + n
    RETURN THIS.Total
  ENDMETHOD
  METHOD Keep(n AS INTEGER)
    THIS.Total = n
  ENDMETHOD
  METHOD Scale(n AS NUMBER)
    RETURN n / 4
  ENDMETHOD
  METHOD Echo(a, b)
    RETURN a
  ENDMETHOD
  METHOD Down(n)
    RETURN THIS.Down(n + 1)
  ENDMETHOD
  METHOD Count() AS INTEGER
    IF THIS.Total > 3
      RETURN THIS.Note
    ENDIF
    RETURN THIS.Total
  ENDMETHOD
  METHOD Drop(n)
    gBox = NULL
    RETURN THIS.Add(n)
  ENDMETHOD
  METHOD Fresh(n)
    LOCAL seen
    IF seen == NULL
      seen = n
    ENDIF
    RETURN seen
  ENDMETHOD
ENDCLASS
)";

const CallCase kCallCases[] = {
    {"a method and a code block in turn", "FusedCallMethod FusedCallBlock RestartSlots", "",
     R"(  LOCAL c, i, twice, acc
  c = NEW Counter()
  twice = {|x| x * 2 }
  acc = 0
  FOR i = 1 TO 4
    c.Add(i)
    acc = acc + twice(i)
  NEXT
  ? c.Total, acc)",
     "10 20\n", ""},
    {"arguments of each kind at one call site", "RestartImmediates RestartRegisters", "",
     R"(  LOCAL c, i, f, given
  c = NEW Counter()
  f = {|a, b| b }
  given = [1, "t", 2.5, [1], NULL, c, f, .T.]
  FOR i = 1 TO 8
    ? c.Echo(given[i], i), f(i, given[i])
  NEXT)",
     "1 1\nt t\n2.5 2.5\n[1] [1]\nNULL NULL\n<Counter object> <Counter object>\n<codeblock> <codeblock>\n.T. "
     ".T.\n",
     ""},
    {"a later argument does not fit where the earlier ones did", "RestartRegisters FromRegisters", "",
     R"(  LOCAL c, i, f, given
  c = NEW Counter()
  f = {|a, b| a + LEN(b) }
  given = ["one", "three", "seven"]
  FOR i = 1 TO 3
    ? c.Echo(i, given[i]), c.Echo(given[i], i), f(i, given[i])
  NEXT)",
     "1 one 4\n2 three 7\n3 seven 8\n", ""},
    {"one call site meets other classes and other code blocks",
     "FusedMemberUpdate ~FusedMemberUpdate General", R"(CLASS Twice
  METHOD Add(n)
    RETURN n * 2
  ENDMETHOD
ENDCLASS
CLASS Typed
  METHOD Add(n AS INTEGER)
    RETURN n - 1
  ENDMETHOD
ENDCLASS
)",
     R"(  LOCAL i, k, list, blocks, acc
  k = 100
  list = [NEW Counter(), NEW Twice(), NEW Typed()]
  blocks = [{|x| x + 1 }, {|x| x + k }, {|x| x * 3 }]
  acc = 0
  FOR i = 1 TO 9
    acc = acc + list[i % 3 + 1].Add(i) + blocks[(i * 2) % 3 + 1](i)
    k = k + 1
  NEXT
  ? acc, list[1].Total)",
     "450 18\n", ""},
    {"a typed parameter converts, then refuses", "General", "", R"(  LOCAL c, i, given
  c = NEW Counter()
  given = [1, 2.5, 3, "x"]
  FOR i = 1 TO 4
    ? c.Scale(given[i])
  NEXT)",
     "0.25\n0.625\n0.75\n", "YLR3004"},
    {"a typed parameter refuses", "FromRegisters", "", R"(  LOCAL c, i, e, given
  c = NEW Counter()
  given = [1, "x", 3]
  FOR i = 1 TO 3
    TRY
      c.Keep(given[i])
    CATCH e
      ? e
    ENDTRY
  NEXT
  ? c.Total
  c.Keep(1.5))",
     "YLR3004: cannot assign STRING to INTEGER variable 'n'\n3\n", "YLR3004"},
    {"a typed parameter converts", "~FusedCallMethod", "", R"(  LOCAL c, i, s
  c = NEW Counter()
  s = 0
  FOR i = 1 TO 3
    s = s + c.Scale(i)
  NEXT
  ? s)",
     "1.5\n", ""},
    {"a method and a code block raise", "FromRegisters", "", R"(  LOCAL c, i, e, block, given
  c = NEW Counter()
  block = {|x| 6 / x }
  given = [0, "x", 2]
  FOR i = 1 TO 3
    TRY
      ? c.Add(given[i]), block(i - 1)
    CATCH e
      ? e
    ENDTRY
  NEXT
  ? block(0))",
     "YLR3005: division by zero\nYLR3004: operator + requires numeric operands (or two STRING values for +); "
     "received INTEGER and STRING\n2 3\n",
     "YLR3005"},
    {"a returned value the result type refuses", "FusedCallMethod RestartSlots RestartImmediates", "",
     R"(  LOCAL c, i
  c = NEW Counter()
  FOR i = 1 TO 4
    c.Add(1)
    ? c.Count()
  NEXT)",
     "1\n2\n3\n", "YLR3004"},
    {"a method recurses to the depth limit", "FromRegisters", "",
     "  LOCAL c\n  c = NEW Counter()\n  ? c.Down(0)", "", "YLR3008"},
    {"a code block recurses to the depth limit", "FromRegisters", "",
     "  LOCAL f\n  f = {|g, n| g(g, n + 1) }\n  ? f(f, 0)", "", "YLR3008"},
    {"the receiver is released during the call, among other routines in turn",
     "FusedCallMethod FusedCallBlock RestartSlots", R"(CLASS Other
  METHOD Add(n)
    RETURN -n
  ENDMETHOD
ENDCLASS
FUNCTION Less(n)
  RETURN n - 1
ENDFUNC
)",
     R"(  LOCAL c, i, twice, acc, list
  c = NEW Counter()
  twice = {|x| x * 2 }
  acc = 0
  list = [c, NEW Other()]
  FOR i = 1 TO 4
    gBox = NEW Counter()
    acc = acc + gBox.Drop(i) + twice(i) + Less(i) + list[i % 2 + 1].Add(i)
  NEXT
  ? acc, gBox, c.Total)",
     "40 NULL 6\n", ""},
    {"a method finds its locals NULL on every call, beside a code block",
     "FusedCallMethod RestartSlots RestartImmediates", "", R"(  LOCAL c, i, f, acc
  c = NEW Counter()
  f = {|x| x }
  acc = ""
  FOR i = 1 TO 4
    acc = acc + STR(c.Fresh(i)) + STR(f(i * 10))
  NEXT
  ? acc)",
     "110220330440\n", ""},
    {"a receiver and a code block only the call's registers hold go as the call returns",
     "FusedCallMethod RestartSlots", "",
     R"(  LOCAL i, s1, s2, blocks, c
  c = NEW Counter()
  FOR i = 1 TO 3
    gBox = NEW Counter()
    blocks = [{|x| x * 2 }]
    s1 = GCSTATS()
    s2 = gBox.Drop(i) + blocks[1](i) + c.Add(i)
    blocks = NULL
    s2 = GCSTATS()
    ? s1["liveObjects"] - s2["liveObjects"]
  NEXT)",
     "-13\n19\n19\n", ""},
    {"a code block whose captured variable changes", "~FusedCallBlock", "", R"(  LOCAL k, f, i, acc
  k = 1
  acc = 0
  f = {|x| x + k }
  FOR i = 1 TO 4
    acc = acc + f(i)
    k = k * 10
  NEXT
  ? acc, k)",
     "1121 10000\n", ""},
    {"a callee changes the slot its argument was loaded from, through the caller's STATIC cell",
     "RestartImmediates",
     R"(CLASS Poker
  METHOD Poke(n)
    IF n < 3
      Twist(n + 1)
    ENDIF
    RETURN n
  ENDMETHOD
ENDCLASS
FUNCTION Twist(v)
  STATIC s
  LOCAL c, got
  s = v
  c = NEW Poker()
  got = c.Poke(s)
  RETURN got * 100 + s
ENDFUNC
)",
     R"(  LOCAL i
  FOR i = 1 TO 3
    ? Twist(0), Twist(2)
  NEXT)",
     "3 203\n3 203\n3 203\n", ""},
    {"a receiver loaded from a slot stops being an OBJECT", "~FusedCallMethod", "", R"(  LOCAL c, i, acc
  c = NEW Counter()
  acc = 0
  FOR i = 1 TO 4
    IF i == 3
      c = {"Add": {|n| n }}
    ENDIF
    acc = acc + c.Add(i)
  NEXT
  c = 5
  ? acc
  ? c.Add(i))",
     "11\n", "YLR3014"},
    {"callees given slots raise, refuse or convert what they are given", "~FusedCallMethod ~FusedCallBlock",
     "", R"(  LOCAL c, i, e, block, x, y
  c = NEW Counter()
  block = {|v| 6 / v }
  FOR i = 1 TO 4
    x = i - 2
    y = i * 1.5
    IF i == 3
      x = NULL
    ENDIF
    TRY
      ? block(x), c.Scale(y), c.Add(x)
    CATCH e
      ? e
    ENDTRY
    TRY
      c.Keep(y)
    CATCH e
      ? e
    ENDTRY
  NEXT
  ? c.Total)",
     "-6 0.375 -1\nYLR3004: cannot assign NUMBER to INTEGER variable 'n'\nYLR3005: division by zero\n"
     "YLR3004: cannot assign NUMBER to INTEGER variable 'n'\n"
     "YLR3004: operator / requires numeric operands (or two STRING values for +); received INTEGER and NULL\n"
     "YLR3004: cannot assign NUMBER to INTEGER variable 'n'\n3 1.5 1\n"
     "YLR3004: cannot assign NUMBER to INTEGER variable 'n'\n1\n",
     ""},
    {"a computed return meets a NUMBER, an overflow and a result type that refuses it",
     "FusedBinaryReturn ~FusedBinaryReturn ~FusedCallBlock",
     R"(FUNCTION Named(n) AS STRING
  RETURN n + 1
ENDFUNC
)",
     R"(  LOCAL f, i, e, x, given
  f = {|v| v * 2 }
  given = [1, 2.5, 4611686018427387904, 3]
  FOR i = 1 TO 4
    x = given[i]
    TRY
      ? f(x)
    CATCH e
      ? e
    ENDTRY
  NEXT
  ? Named(1))",
     "2\n5\nYLR3006: INTEGER overflow in operator *\n6\n", "YLR3004"},
    {"a method given slots recurses to the depth limit after resting at every depth",
     "FusedCallMethod RestartSlots", R"(CLASS Deep
  METHOD Down(n, stop)
    LOCAL m
    IF n >= stop
      RETURN n
    ENDIF
    m = n + 1
    RETURN THIS.Down(m, stop)
  ENDMETHOD
ENDCLASS
)",
     R"(  LOCAL d, i, z
  d = NEW Deep()
  z = 0
  FOR i = 1 TO 20
    ? d.Down(z, i)
  NEXT)",
     "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "YLR3008"},
};

TEST(DispatchFastPaths, MethodAndCodeBlockCallsAgreeWithOneInstructionAtATime) {
  /* deep enough for every case but the recursions, which it keeps short */
  const auto shallow = [](YLVmConfig& config) { config.call_depth_limit = 12; };
  for (const CallCase& c : kCallCases) {
    const Compiled module(std::string(c.declarations) + kCounterClass + "\nFUNCTION Main()\n" + c.body +
                          "\n  RETURN 0\nENDFUNC\n");
    expect_agreement_at_every_limit(std::cref(module), c.name, c.paths, shallow);
    const vmtest::Outcome outcome = run(module(), shallow);
    EXPECT_EQ(outcome.output, c.output) << c.name;
    EXPECT_EQ(outcome.code, c.code) << c.name << ": " << describe(outcome);
  }
}

/* member.get and member.set on an OBJECT remember where their property was found and check the name
 * there before trusting it. Each program makes one instruction meet what could mislead such a memory:
 * objects whose classes place the property elsewhere, objects still gaining their properties, typed
 * properties, missing ones, receivers of other kinds and names pooled again after their last holder
 * went. The answers are those of the search by name; both runs must agree at every step limit. */
/* A case of a table: its program runs alike on both paths at every step limit, and the fast run gives the
 * case's output and ending error (and where it was raised, for cases that say). */
template <typename Case>
void expect_case_agrees_and_answers(const Case& c) {
  const Compiled module(c.source);
  expect_agreement_at_every_limit(std::cref(module), c.name, c.paths);
  const vmtest::Outcome outcome = run(module());
  EXPECT_EQ(outcome.output, c.output) << c.name;
  EXPECT_EQ(outcome.code, c.code) << c.name << ": " << describe(outcome);
  if constexpr (requires { c.stack; }) {
    EXPECT_EQ(outcome.stack, c.stack) << c.name;
  }
}

struct MemberCase {
  const char* name;
  const char* paths;
  const char* source;
  const char* output;
  const char* code;  /* of the error that ends the run, "" when it returns */
  const char* stack; /* where that error was raised */
};

const MemberCase kMemberCases[] = {
    {"one instruction meets objects of two classes in turn", "FusedMember ~FusedMemberUpdate", R"(CLASS A
  PROPERTY Total = 1
  PROPERTY Note = "a"
ENDCLASS
CLASS B
  PROPERTY Note = "b"
  PROPERTY Extra = 0
  PROPERTY Total = 2
ENDCLASS
FUNCTION Main()
  LOCAL list, i, p
  list = [NEW A(), NEW B()]
  FOR i = 1 TO 5
    p = list[i % 2 + 1]
    p.Total = p.Total + i
    p.total = p.TOTAL * 2
    ? p.Total, p.Note
  NEXT
  ? list[1].Total, list[2].Extra
  RETURN 0
ENDFUNC
)",
     "6 b\n6 a\n18 b\n20 a\n46 b\n20 0\n", "", ""},
    {"a property added after the instruction found it on another object", "FusedMember FusedMemberSet",
     R"(CLASS Grow
  PROPERTY A = Seen(THIS)
  PROPERTY B = Put(THIS, "b")
  PROPERTY C = Seen(THIS)
  PROPERTY D = Put(THIS, "d")
ENDCLASS
FUNCTION Seen(p)
  LOCAL e
  TRY
    RETURN p.C
  CATCH e
    RETURN "none"
  ENDTRY
ENDFUNC
FUNCTION Put(p, v)
  LOCAL e
  TRY
    p.C = v
    RETURN "put"
  CATCH e
    RETURN e
  ENDTRY
ENDFUNC
FUNCTION Main()
  LOCAL g, h
  g = NEW Grow()
  ? g.A, g.B, g.C, g.D
  ? Put(g, 5), Seen(g)
  h = NEW Grow()
  ? h.A, h.B, h.C, h.D, Seen(g)
  RETURN 0
ENDFUNC
)",
     "none YLR3014: class 'Grow' has no writable property named 'C' d put\nput 5\nnone YLR3014: class 'Grow' "
     "has no writable property named 'C' d put 5\n",
     "", ""},
    {"a typed property takes or refuses what is assigned", "FusedMember FusedMemberSet", R"(CLASS Typed
  PROPERTY N AS NUMBER = 0
  PROPERTY I AS INTEGER = 0
  PROPERTY Free = 0
ENDCLASS
FUNCTION Main()
  LOCAL t, i, e, given
  t = NEW Typed()
  given = [1, 2.5, "x", 4]
  FOR i = 1 TO 4
    TRY
      t.Free = given[i]
      t.N = given[i]
      t.I = given[i]
    CATCH e
      ? e
    ENDTRY
    ? t.N, t.I, t.Free
  NEXT
  t.I = "y"
  RETURN 0
ENDFUNC
)",
     "1 1 1\nYLR3004: cannot assign NUMBER to property 'I' of type INTEGER\n2.5 1 2.5\nYLR3004: cannot "
     "assign STRING to property 'N' of type NUMBER\n2.5 1 x\n4 4 4\n",
     "YLR3004", "Main@20:3"},
    {"a missing property or a method read as one", "FusedMember FusedMemberSet", R"(CLASS A
  PROPERTY Total = 1
  METHOD Twice()
    RETURN 2
  ENDMETHOD
ENDCLASS
FUNCTION Peek(p, name)
  LOCAL e
  TRY
    IF name == "Total"
      RETURN p.Total
    ENDIF
    IF name == "Totl"
      RETURN p.Totl
    ENDIF
    RETURN p.Twice
  CATCH e
    RETURN e
  ENDTRY
ENDFUNC
FUNCTION Main()
  LOCAL a, i
  a = NEW A()
  FOR i = 1 TO 2
    ? Peek(a, "Total"), Peek(a, "Twice"), Peek(a, "Totl")
  NEXT
  a.Totl = a.Total
  RETURN 0
ENDFUNC
)",
     "1 YLR3014: METHOD 'Twice' must be invoked with parentheses YLR3014: class 'A' has no property or "
     "method "
     "named 'Totl'\n1 YLR3014: METHOD 'Twice' must be invoked with parentheses YLR3014: class 'A' has no "
     "property or method named 'Totl'\n",
     "YLR3014", "Main@27:3"},
    {"MAP and other receivers meet the same instructions as OBJECTs",
     "FusedMember ~FusedMember FusedMemberSet ~FusedMemberSet", R"(CLASS A
  PROPERTY Total = 1
ENDCLASS
FUNCTION Peek(p)
  RETURN p.Total
ENDFUNC
FUNCTION Poke(p, v)
  p.Total = v
  RETURN p
ENDFUNC
FUNCTION Main()
  LOCAL m, i, e, given
  m = {"Total": 4}
  given = [NEW A(), m, NEW A(), 3, m]
  FOR i = 1 TO 5
    TRY
      ? Peek(Poke(given[i], i * 10)), Peek(given[i])
    CATCH e
      ? e
    ENDTRY
  NEXT
  ? m, Peek([1])
  RETURN 0
ENDFUNC
)",
     "10 10\n20 20\n30 30\nYLR3014: member assignment requires MAP or OBJECT, received INTEGER\n50 50\n",
     "YLR3014", "Peek@5:11 < Main@22:8"},
    {"a name freed and pooled again", "FusedMember FusedMemberSet", R"(CLASS Old
  PROPERTY Total = 1
ENDCLASS
CLASS Fresh
  PROPERTY Tulip = 5
  PROPERTY Total = 2
ENDCLASS
FUNCTION Peek(p)
  RETURN p.Total
ENDFUNC
FUNCTION Poke(p, v)
  p.Total = v
  RETURN p.Tulip
ENDFUNC
FUNCTION Main()
  ? Peek(NEW Old())
  ? Peek(NEW Fresh()), Poke(NEW Fresh(), 9)
  ? Peek(NEW Old()), Peek(NEW Fresh())
  RETURN 0
ENDFUNC
)",
     "1\n2 5\n1 2\n", "", ""},
    {"classes writing the name in other cases, at the remembered index and elsewhere",
     "FusedMember FusedMemberUpdate ~FusedMemberUpdate", R"(CLASS Exact
  PROPERTY Total = 1
ENDCLASS
CLASS Shout
  PROPERTY TOTAL = 2
ENDCLASS
CLASS Moved
  PROPERTY Tally = 3
  PROPERTY total = 4
ENDCLASS
FUNCTION Bump(p)
  p.Total = p.Total + 10
  RETURN p.Total
ENDFUNC
FUNCTION Main()
  LOCAL given, i
  given = [NEW Exact(), NEW Shout(), NEW Moved(), NEW Exact(), NEW Moved()]
  FOR i = 1 TO 5
    ? Bump(given[i]), Bump(given[i % 5 + 1])
  NEXT
  RETURN 0
ENDFUNC
)",
     "11 12\n22 14\n24 11\n21 14\n24 21\n", "", ""},
    {"a property updated from itself meets other classes, a MAP, a typed property and other kinds",
     "FusedMemberUpdate ~FusedMemberUpdate",
     R"(CLASS A
  PROPERTY Total = 1
  PROPERTY Count AS INTEGER = 1
  PROPERTY Note = "n"
ENDCLASS
CLASS B
  PROPERTY Note = "b"
  PROPERTY Total = 100
ENDCLASS
FUNCTION Bump(p, by)
  p.Total = p.Total + by
  RETURN p.Total
ENDFUNC
FUNCTION Twice(p)
  p.Count = p.Count * 2
  p.Note = p.Total - 1
  RETURN p.Count
ENDFUNC
FUNCTION Main()
  LOCAL a, b, m, i, e, given, targets
  a = NEW A()
  b = NEW B()
  m = {"Total": 4}
  targets = [a, b, m, a, a, b, a]
  given = [1, 2, 3, 9223372036854775807, 2.5, "x", 1]
  FOR i = 1 TO 7
    TRY
      ? Bump(targets[i], given[i]), Twice(a), a.Note
    CATCH e
      ? e
    ENDTRY
  NEXT
  ? a.Total, b.Total, m["Total"]
  RETURN 0
ENDFUNC
)",
     "2 2 1\n102 4 1\n7 8 1\nYLR3006: INTEGER overflow in operator +\n4.5 16 3.5\nYLR3004: operator + "
     "requires numeric operands (or two STRING values for +); received INTEGER and STRING\n5.5 32 4.5\n5.5 "
     "102 "
     "7\n",
     "", ""},
};

TEST(DispatchFastPaths, MemberReadsAndWritesAgreeWithTheSearchByName) {
  for (const MemberCase& c : kMemberCases) expect_case_agrees_and_answers(c);
}

/* Built-in calls take their few arguments from a copy on the native stack and more from the scratch
 * array, STRING + STRING makes its text in the loop, and ARRAY reads at an INTEGER index in range skip
 * the general read: each must agree with the instructions one by one, errors and counters included. */
const MemberCase kTextAndBuiltinCases[] = {
    {"texts made by STR, kept by AADD and read back", "FusedIndex FusedBinaryStoreJump", R"(FUNCTION Main()
  LOCAL items, i, total, s
  items = []
  FOR i = -3 TO 12
    AADD(items, "item" + STR(i * 7919))
  NEXT
  total = 0
  FOR i = 1 TO LEN(items)
    total = total + LEN(items[i])
  NEXT
  s = items[2] + "/" + items[LEN(items)]
  ? total, s, LEN(items), STR(-9223372036854775807 - 1), STR(0)
  s = GCSTATS()
  ? s["liveObjects"], s["trackedBytes"], s["peakTrackedBytes"], s["allocationsSinceCollection"]
  ? items[LEN(items) + 1]
  RETURN 0
ENDFUNC
)",
     "141 item-15838/item95028 16 -9223372036854775808 0\n20 1928 2120 39\n", "YLR3013", "Main@15:10"},
    {"a text joined to STR of a variable, kept by AADD as the array grows and read back",
     "FusedJoinDigits ~FusedJoinDigits", R"(FUNCTION Main()
  LOCAL items, i, n, prefix, s, kept, last, stats
  items = []
  prefix = "p"
  s = ""
  FOR i = -12 TO 12
    AADD(items, "k" + STR(i))
    n = i * 1000000007
    kept = AADD(items, prefix + STR(n))
    s = s + STR(i)
    prefix = STR(i) + ":"
  NEXT
  n = 2.5
  last = AADD(items, "n" + STR(n))
  AADD(items, items)
  i = -9223372036854775807 - 1
  ? LEN(items), items[1], items[26], kept, last, "" + STR(i), LEN(s), LEN(prefix)
  items = 0
  stats = GCSTATS()
  ? stats["liveObjects"], stats["trackedBytes"], stats["peakTrackedBytes"], stats["allocationsSinceCollection"]
  prefix = 5
  ? prefix + STR(i)
  RETURN 0
ENDFUNC
)",
     "52 k-12 -1:0 11:12000000084 n2.5 -9223372036854775808 43 3\n60 5768 5960 211\n", "YLR3004",
     "Main@22:12"},
    {"built-ins of every argument count, nested and failing", "FusedIndex ~FusedIndex", R"(FUNCTION Main()
  LOCAL b, e, m, i, targets, t
  ? STR(3.25, 8, 1), STR(42, 5), UPPER("ab" + "cd"), MAX([3, 9, 4]), DATE() = DATE()
  b = {|x, y| STR(x) + "-" + STR(y)}
  ? EVAL(b, 12, 34), EVAL({|p, q, r, t, u| p + q + r + t + u}, "a", "b", "c", "d", "e")
  m = {"k": "v", 1: "one"}
  ? m["k"] + m[1], [10, 20][2], LEN(m), LEN("añb")
  targets = [[], 5, [1], []]
  FOR i = 0 TO 3
    TRY
      ? i, AADD(targets[i + 1], "x" + "y"), [7, 8][i]
    CATCH e
      ? e
    ENDTRY
  NEXT
  t = "abc"
  ? t[1]
  RETURN 0
ENDFUNC
)",
     "     3.2    42 ABCD 9 .T.\n12-34 abcde\nvone 20 2 3\n"
     "YLR3013: ARRAY index must be a one-based INTEGER, received INTEGER\n"
     "YLR3010: AADD() expects an ARRAY and the required arguments, received INTEGER\n2 xy 8\n"
     "YLR3013: ARRAY index 3 is outside the valid range 1..2\n",
     "YLR3013", "Main@17:6"},
    {"LEN of every kind it measures, into its own register, and of kinds it refuses", "FusedIndex",
     R"(FUNCTION Main()
  LOCAL s, a, m, d, n, e, i, x
  s = "añb€"
  a = [s, "", 3]
  m = {"k": s}
  d = DATE()
  ? LEN(s), LEN(""), LEN(a), LEN(m), LEN(a[1]) + LEN(a[2]), LEN(m["k"]), LEN(d), LEN([])
  x = "four"
  x = LEN(x)
  ? x, LEN(s + s), s
  FOR i = 1 TO 3
    TRY
      ? LEN(a[i])
    CATCH e
      ? e
    ENDTRY
  NEXT
  ? LEN(n)
  RETURN 0
ENDFUNC
)",
     "4 0 3 1 4 4 10 0\n4 8 añb€\n4\n0\n"
     "YLR3010: LEN() expects STRING, DATE, DATETIME, ARRAY, or MAP, received INTEGER\n",
     "YLR3010", "Main@18:5"},
};

TEST(DispatchFastPaths, BuiltinCallsTextsAndIndexReadsAgreeWithTheGeneralPath) {
  for (const MemberCase& c : kTextAndBuiltinCases) expect_case_agrees_and_answers(c);
}

/* NEW of classes whose properties all start as constants copies the properties the class's first
 * object got; the copy must agree with defining them one at a time (which the instrumented run does). */
struct ConstructionCase {
  const char* name;
  const char* paths;
  const char* source;
  const char* output;
  const char* code; /* of the error that ends the run, "" when it returns */
};

const ConstructionCase kConstructionCases[] = {
    {"constant initializers of every kind, each object its own copy", "Constant", R"(CLASS Point
  PROPERTY X = 0
  PROPERTY Y = 1.5
  PROPERTY Name = "pt"
  PROPERTY On = .T.
  PROPERTY Nothing
  PROPERTY N AS INTEGER = 7
ENDCLASS
FUNCTION Main()
  LOCAL p, q, i
  FOR i = 1 TO 3
    p = NEW Point()
    ? p.X, p.Y, p.Name, p.On, p.Nothing, p.N
    p.X = i
    p.Name = p.Name + "!"
    p.N = i * 2
    ? p.X, p.Name, p.N
  NEXT
  q = NEW Point()
  ? q.X, q.Name, q.N
  RETURN 0
ENDFUNC
)",
     "0 1.5 pt .T. NULL 7\n1 pt! 2\n0 1.5 pt .T. NULL 7\n2 pt! 4\n0 1.5 pt .T. NULL 7\n3 pt! 6\n0 pt 7\n",
     ""},
    {"computed initializers, a base chain, Init, two classes alternating", "Constant FromRegisters",
     R"(FUNCTION Seed()
  ? "seed"
  RETURN 40
ENDFUNC
CLASS Computed
  PROPERTY A = 1
  PROPERTY B = Seed() + 2
ENDCLASS
CLASS Base
  PROPERTY Kind = "base"
  PROPERTY Size = 1
ENDCLASS
CLASS Mid AS Base
  PROPERTY Legs = 4
ENDCLASS
CLASS Leaf AS Mid
  PROPERTY Tail = .F.
  PROPERTY More1 = 1
  PROPERTY More2 = 2
  METHOD Init(n)
    THIS.Size = n
  ENDMETHOD
ENDCLASS
FUNCTION Main()
  LOCAL i, c, l, m
  FOR i = 1 TO 3
    c = NEW Computed()
    l = NEW Leaf(i)
    m = NEW Mid()
    ? c.A, c.B, l.Kind, l.Size, l.Legs, l.Tail, l.More2, m.Kind, m.Size, m.Legs
  NEXT
  RETURN 0
ENDFUNC
)",
     "seed\n1 42 base 1 4 .F. 2 base 1 4\nseed\n1 42 base 2 4 .F. 2 base 1 4\nseed\n1 42 base 3 4 .F. 2 base "
     "1 4\n",
     ""},
    {"an initializer that raises, after a class made from its copy", "Constant", R"(FUNCTION Boom()
  LOCAL z
  z = 0
  RETURN 1 / z
ENDFUNC
CLASS Fine
  PROPERTY A = 1
ENDCLASS
CLASS Raises
  PROPERTY A = 1
  PROPERTY B = Boom()
ENDCLASS
FUNCTION Main()
  LOCAL i, f
  FOR i = 1 TO 2
    f = NEW Fine()
    TRY
      f = NEW Raises()
    CATCH e
      ? e
    ENDTRY
  NEXT
  f = NEW Raises()
  RETURN 0
ENDFUNC
)",
     "YLR3005: division by zero\nYLR3005: division by zero\n", "YLR3005"},
    {"GCSTATS after NEWs and after the objects go", "Constant", R"(CLASS Pair
  PROPERTY X = 0
  PROPERTY Y = "y"
ENDCLASS
FUNCTION Main()
  LOCAL s1, s2, keep, i
  keep = []
  s1 = GCSTATS()
  FOR i = 1 TO 5
    AADD(keep, NEW Pair())
  NEXT
  s2 = GCSTATS()
  ? s2["liveObjects"] - s1["liveObjects"], s2["trackedBytes"] - s1["trackedBytes"]
  ? s2["allocationsSinceCollection"] - s1["allocationsSinceCollection"], s2["metadataObjects"]
  keep = NIL
  s1 = GCSTATS()
  ? s2["liveObjects"] - s1["liveObjects"], s2["trackedBytes"] - s1["trackedBytes"]
  RETURN 0
ENDFUNC
)",
     "22 2352\n22 1\n-17 -1464\n", ""},
};

TEST(DispatchFastPaths, ObjectsMadeFromAKeptLayoutAgreeWithDefiningEachProperty) {
  for (const ConstructionCase& c : kConstructionCases) expect_case_agrees_and_answers(c);
}

/* Main makes `warm` objects of Base, then returns NEW of `last`. Base: Name = 1 and Size AS INTEGER = 2;
 * Repeats (AS Base) repeats "name"; Refuses (AS Base) declares N AS INTEGER = "text". The analysis
 * refuses both, so only IR reaches these checks. */
YLBytecodeModule* refused_class_program(int warm, const char* last) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "refused.qv");
  const auto constant_property = [&b](uint32_t owner, const char* name, const char* type, auto emit) {
    const uint32_t f = yl_ir_add_property_initializer(&b, owner, name, "ANY");
    yl_ir_add_receiver(&b, f, "THIS", "OBJECT");
    const uint32_t bb = yl_ir_add_block(&b, f, "entry");
    yl_ir_emit_return(&b, f, bb, emit(f, bb));
    yl_ir_add_property(&b, owner, name, type, f);
  };
  const auto one = [&b](uint32_t f, uint32_t bb) { return yl_ir_emit_const_integer(&b, f, bb, 1); };
  const auto two = [&b](uint32_t f, uint32_t bb) { return yl_ir_emit_const_integer(&b, f, bb, 2); };
  const auto text = [&b](uint32_t f, uint32_t bb) { return yl_ir_emit_const_string(&b, f, bb, "text"); };
  const uint32_t base = yl_ir_add_class(&b, "Base", "");
  constant_property(base, "Name", "ANY", one);
  constant_property(base, "Size", "INTEGER", two);
  const uint32_t repeats = yl_ir_add_class(&b, "Repeats", "Base");
  constant_property(repeats, "name", "ANY", two);
  const uint32_t refuses = yl_ir_add_class(&b, "Refuses", "Base");
  constant_property(refuses, "N", "INTEGER", text);
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, main, "entry");
  for (int i = 0; i < warm; ++i) yl_ir_emit_new_object(&b, main, bb, base, "Base", nullptr, 0);
  const uint32_t last_id = std::string(last) == "Base"      ? base
                           : std::string(last) == "Repeats" ? repeats
                                                            : refuses;
  yl_ir_emit_return(&b, main, bb, yl_ir_emit_new_object(&b, main, bb, last_id, last, nullptr, 0));
  return encode(&b);
}

TEST(DispatchFastPaths, ClassesRefusedAtCreationFailTheSameAfterOthersWereCopied) {
  const struct {
    const char* last;
    const char* message;
  } cases[] = {
      {"Repeats", "property 'name' is duplicated in class hierarchy 'Repeats'"},
      {"Refuses", "cannot initialize property 'N' of type INTEGER with STRING"},
  };
  for (const auto& c : cases) {
    expect_agreement_at_every_limit([&c] { return refused_class_program(3, c.last); }, c.last);
    for (int warm : {0, 2}) {
      const vmtest::Outcome outcome = run(refused_class_program(warm, c.last));
      EXPECT_EQ(outcome.message, c.message) << c.last << " after " << warm;
    }
  }
}

/* A runtime allocator on the process heap that counts the requests of 64 KiB and more. */
struct LargeRequests {
  int count = 0;
  void note(size_t size) { count += size >= 65536 ? 1 : 0; }
};

void* large_allocate(void* user, size_t size) {
  static_cast<LargeRequests*>(user)->note(size);
  return std::malloc(size);
}
void* large_callocate(void* user, size_t count, size_t size) {
  static_cast<LargeRequests*>(user)->note(count * size);
  return std::calloc(count, size);
}
void* large_reallocate(void* user, void* pointer, size_t size) {
  static_cast<LargeRequests*>(user)->note(size);
  return std::realloc(pointer, size);
}
void large_free(void*, void* pointer) {
  std::free(pointer);
}

/* 100,000 appends to a variable of a few bytes each: the text grows in place by doubling its storage,
 * so only a handful of requests reach 64 KiB, where a copy per append would make tens of thousands. */
TEST(DispatchFastPaths, TextsAppendedToAVariableGrowInPlace) {
  struct Case {
    const char* name;
    const char* statement;
    const char* length;
  } cases[] = {
      {"a constant", "s = s + \"abc\"", "300000"},
      {"an array element", "s = s + t[1]", "300000"},
      {"a call, then a constant", "s = s + STR(i % 10) + \",\"", "200000"},
      {"two variables", "s = s + u + v", "300000"},
  };
  for (const Case& c : cases) {
    LargeRequests large;
    YLRuntimeConfig runtime_config;
    yl_runtime_config_init(&runtime_config);
    runtime_config.allocator.struct_size = sizeof(YLRuntimeAllocator);
    runtime_config.allocator.user_data = &large;
    runtime_config.allocator.allocate = large_allocate;
    runtime_config.allocator.callocate = large_callocate;
    runtime_config.allocator.reallocate = large_reallocate;
    runtime_config.allocator.free = large_free;
    YLRuntime* runtime = yl_runtime_create(&runtime_config, nullptr);
    ASSERT_NE(runtime, nullptr);
    const std::string source = R"(FUNCTION Main()
  LOCAL s, i, t, u, v
  s = ""
  t = ["abc"]
  u = "ab"
  v = "c"
  FOR i = 1 TO 100000
    )" + std::string(c.statement) +
                               R"(
  NEXT
  ? LEN(s)
  RETURN 0
ENDFUNC
)";
    const vmtest::Outcome outcome = run(compiled(source), [runtime](YLVmConfig& config) {
      config.runtime = runtime;
      config.step_limit = YL_VM_UNLIMITED_STEPS;
    });
    EXPECT_EQ(outcome.output, std::string(c.length) + "\n") << c.name << ": " << describe(outcome);
    EXPECT_LE(large.count, 8) << c.name;
    EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  }
}

int no_objection(YLVm*, const YLVmDebugEvent*, const YLVmDebugView*, void*) {
  return 0;
}

/* Runs the module without a step limit and at every limit up to `steps`, fast and with the debugger
 * watching every instruction (which turns every in-place append off), and expects the same outcome. */
void expect_watched_agreement_at_every_limit(const Compiled& module, uint64_t steps) {
  for (uint64_t limit = 0; limit <= steps; ++limit) {
    const auto limited = [limit](YLVmConfig& c) {
      if (limit > 0) c.step_limit = limit;
    };
    const vmtest::Outcome fast = run(module(), limited);
    const vmtest::Outcome watched = run(module(), [&](YLVmConfig& c) {
      limited(c);
      c.debug_hook = no_objection;
      c.debug_instruction_events = 1;
    });
    ASSERT_TRUE(same(fast, watched)) << "limit " << limit << "\n fast:    " << describe(fast)
                                     << "\n watched: " << describe(watched);
  }
}

/* Appends in place only where nothing can tell: a text another variable holds, an append chain that
 * fails part-way and a step limit met before the store leave the variable as the instructions one by
 * one leave it (the debugger's instruction events turn every in-place append off). */
TEST(DispatchFastPaths, AppendsInPlaceLeaveNothingForAProgramToSee) {
  const char* source = R"(FUNCTION Main()
  LOCAL s, kept, n, e, i
  s = "x"
  n = 1
  kept = s
  s = s + "a" + "b"
  TRY
    s = s + "c" + n
  CATCH e
    ? e
  ENDTRY
  TRY
    FOR i = 1 TO 40
      s = s + "-" + "+"
    NEXT
  CATCH e
    ? e
  ENDTRY
  ? s, kept
  RETURN s
ENDFUNC
)";
  const Compiled module(source);
  const vmtest::Outcome whole = run(module());
  std::string grown = "xab";
  for (int i = 0; i < 40; ++i) grown += "-+";
  EXPECT_EQ(whole.output,
            "YLR3004: operator + requires numeric operands (or two STRING values for +); received STRING and "
            "INTEGER\n" +
                grown + " x\n")
      << describe(whole);
  expect_watched_agreement_at_every_limit(module, whole.steps);
}

/* An append in place counts what the concatenation it stands for counts: GCSTATS reads the same
 * allocations, peak of tracked bytes and live bodies whether the text grew in place (the
 * fused append, an append chain, a temporary) or the instructions one by one made a new text each time
 * (the debugger's instruction events turn every in-place append off), at every step limit. */
TEST(DispatchFastPaths, AppendsInPlaceCountAsTheConcatenationsTheyStandFor) {
  const char* source = R"(FUNCTION Main()
  LOCAL s, t, parts, i, stats
  s = ""
  t = "a"
  parts = ["p", "q"]
  FOR i = 1 TO 30
    s = s + "x"
    s = s + t + parts[1 + i % 2]
    t = ("<" + parts[1]) + STR(i)
  NEXT
  stats = GCSTATS()
  ? LEN(s), LEN(t)
  ? stats["allocationsSinceCollection"], stats["peakTrackedBytes"], stats["liveObjects"]
  RETURN 0
ENDFUNC
)";
  const Compiled module(source);
  const vmtest::Outcome whole = run(module());
  expect_watched_agreement_at_every_limit(module, whole.steps);
}

}  // namespace
