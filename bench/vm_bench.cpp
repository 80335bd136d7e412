/* Whole programs on the VM: recursive fib(30), a 100,000,000-step counting loop, nested loops over an
 * array, string building and map insert/lookup. The same programs in Lua and Python live in bench/vm/;
 * bench/compare/vm.sh runs all three and prints the ratios. Each program is built with the IR
 * builder, encoded to bytecode and run once per iteration through yl_vm_execute without step limit. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/ir_builder.h"
#include "vm/vm.h"

namespace {

using Emit = std::function<uint32_t(YLIrBuilder*, uint32_t fn, uint32_t bb)>;

/* Emits `slot = start; WHILE slot < limit { body; slot = slot + 1 }` starting in block `bb`; `body`
 * receives the body block and returns the block it ends in. Returns the block after the loop. */
uint32_t counted_loop(YLIrBuilder* b, uint32_t f, uint32_t bb, uint32_t slot, int64_t start, int64_t limit,
                      const Emit& body) {
  // The start value is stored in the block before the loop, so it is set once per entry. The back
  // edge returns to the test block and does not pass here again.
  yl_ir_emit_store_slot(b, f, bb, slot, yl_ir_emit_const_integer(b, f, bb, start));
  // Nested loops give several blocks of one function the same name, so the code refers to blocks
  // by their returned numbers and not by name.
  const uint32_t test = yl_ir_add_block(b, f, "test");
  const uint32_t loop = yl_ir_add_block(b, f, "body");
  const uint32_t exit = yl_ir_add_block(b, f, "exit");
  yl_ir_emit_jump(b, f, bb, test);
  // The counter is read from its slot again on each pass, because the loop changes the slot and
  // not a register. The limit constant is emitted in this block too and so belongs to the work of
  // every pass.
  const uint32_t current = yl_ir_emit_load_slot(b, f, test, slot);
  const uint32_t bound = yl_ir_emit_const_integer(b, f, test, limit);
  // The test comes before the body and is strict: start 1 with limit 1001 gives 1,000 passes and
  // leaves 1001 in the slot, and a start at or above the limit gives none.
  yl_ir_emit_branch(b, f, test, yl_ir_emit_binary(b, f, test, "<", current, bound), loop, exit);
  // The body may open blocks of its own, so the increment goes into the block it returns and not
  // into `loop`. With a nested loop that is the inner loop's exit block. Emitting into `loop`
  // would put the increment behind a block that has already ended in a jump.
  const uint32_t end = body(b, f, loop);
  // The increment reads the slot afresh, so a body that wrote to the counter slot would change the
  // number of passes.
  const uint32_t value = yl_ir_emit_load_slot(b, f, end, slot);
  const uint32_t one = yl_ir_emit_const_integer(b, f, end, 1);
  yl_ir_emit_store_slot(b, f, end, slot, yl_ir_emit_binary(b, f, end, "+", value, one));
  yl_ir_emit_jump(b, f, end, test);
  return exit;
}

/* slot = slot OP value */
void update(YLIrBuilder* b, uint32_t f, uint32_t bb, uint32_t slot, const char* op, uint32_t value) {
  // The caller has already emitted `value`, so its instructions come before this load. The slot is
  // the left operand, which matters for string "+": the new piece is appended at the end.
  const uint32_t current = yl_ir_emit_load_slot(b, f, bb, slot);
  yl_ir_emit_store_slot(b, f, bb, slot, yl_ir_emit_binary(b, f, bb, op, current, value));
}

/* Main prints slot `result` and returns 0. */
void finish_main(YLIrBuilder* b, uint32_t f, uint32_t bb, uint32_t result) {
  yl_ir_emit_print(b, f, bb, {yl_ir_emit_load_slot(b, f, bb, result)});
  yl_ir_emit_return(b, f, bb, yl_ir_emit_const_integer(b, f, bb, 0));
}

// Finishes the builder and turns its IR into bytecode. The IR module is freed here, while the
// bytecode module goes to the caller, who must free it. When encoding fails, the error goes to
// stderr and the result is null.
YLBytecodeModule* encode(YLIrBuilder* b) {
  YLIrModule* ir = yl_ir_builder_finish(b);
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  YLBytecodeModule* module = yl_bytecode_from_ir(ir, nullptr, nullptr, &error);
  if (module == nullptr)
    std::fprintf(stderr, "bench_vm: %s %s\n", error.code, error.message ? error.message : "");
  // The error is released on both paths, and only after the message has been printed from it.
  yl_bytecode_error_free(&error);
  yl_ir_module_free(ir);
  return module;
}

// Both functions are added before any block is filled, because Fib needs its own number for the
// recursive calls and Main needs it for the first one. Fib(30) is 832,040 and takes 2,692,537
// calls of Fib, so this program mostly measures call and return.
YLBytecodeModule* fib_program() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "fib.qv");
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "INTEGER");
  const uint32_t fib = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Fib", "INTEGER");
  // The parameter's number is used like a local's: the body reads it with load_slot.
  const uint32_t n = yl_ir_add_parameter(&b, fib, "n", "INTEGER");
  const uint32_t test = yl_ir_add_block(&b, fib, "test");
  const uint32_t base = yl_ir_add_block(&b, fib, "base");
  const uint32_t rec = yl_ir_add_block(&b, fib, "recurse");
  const uint32_t n0 = yl_ir_emit_load_slot(&b, fib, test, n);
  const uint32_t two = yl_ir_emit_const_integer(&b, fib, test, 2);
  // Inputs below 2 return themselves, so Fib(0) is 0 and Fib(1) is 1. At the deepest point, from n
  // = 30 down to n = 1, thirty Fib calls are open at once.
  yl_ir_emit_branch(&b, fib, test, yl_ir_emit_binary(&b, fib, test, "<", n0, two), base, rec);
  yl_ir_emit_return(&b, fib, base, yl_ir_emit_load_slot(&b, fib, base, n));
  // `n` is loaded again instead of reusing `n0`. In these programs a register is used only in the
  // block that defines it, and values pass between blocks through slots.
  const uint32_t n1 = yl_ir_emit_load_slot(&b, fib, rec, n);
  const uint32_t one = yl_ir_emit_const_integer(&b, fib, rec, 1);
  const uint32_t a =
      yl_ir_emit_call_direct(&b, fib, rec, fib, {yl_ir_emit_binary(&b, fib, rec, "-", n1, one)});
  const uint32_t n2 = yl_ir_emit_load_slot(&b, fib, rec, n);
  const uint32_t two2 = yl_ir_emit_const_integer(&b, fib, rec, 2);
  const uint32_t c =
      yl_ir_emit_call_direct(&b, fib, rec, fib, {yl_ir_emit_binary(&b, fib, rec, "-", n2, two2)});
  // `a` has to survive the second call in its register, since it is not saved to a slot in
  // between.
  yl_ir_emit_return(&b, fib, rec, yl_ir_emit_binary(&b, fib, rec, "+", a, c));
  const uint32_t mb = yl_ir_add_block(&b, main, "entry");
  const uint32_t thirty = yl_ir_emit_const_integer(&b, main, mb, 30);
  yl_ir_emit_print(&b, main, mb, {yl_ir_emit_call_direct(&b, main, mb, fib, {thirty})});
  yl_ir_emit_return(&b, main, mb, yl_ir_emit_const_integer(&b, main, mb, 0));
  return encode(&b);
}

// The body adds nothing and returns the block it was given, so only the loop itself is measured.
// As emitted, a pass has nine instructions: load, constant, compare and branch in the test, then
// load, constant, add, store and jump. The printed counter ends at 100,000,000.
YLBytecodeModule* count_program() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "count.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "INTEGER");
  const uint32_t i = yl_ir_add_slot(&b, f, "i", "INTEGER", YL_IR_STORAGE_LOCAL);
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  const uint32_t exit =
      counted_loop(&b, f, bb, i, 0, 100000000, [](YLIrBuilder*, uint32_t, uint32_t body) { return body; });
  finish_main(&b, f, exit, i);
  return encode(&b);
}

YLBytecodeModule* array_program() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "array.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "INTEGER");
  const uint32_t items = yl_ir_add_slot(&b, f, "items", "ARRAY", YL_IR_STORAGE_LOCAL);
  const uint32_t sum = yl_ir_add_slot(&b, f, "sum", "INTEGER", YL_IR_STORAGE_LOCAL);
  const uint32_t i = yl_ir_add_slot(&b, f, "i", "INTEGER", YL_IR_STORAGE_LOCAL);
  const uint32_t j = yl_ir_add_slot(&b, f, "j", "INTEGER", YL_IR_STORAGE_LOCAL);
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  std::vector<uint32_t> elements;
  // The elements repeat 0 to 6. The 1,000 values hold 142 full cycles of sum 21 plus 0 to 5, which
  // makes 2,982 + 15 = 2,997. Over 3,000 outer passes the printed sum is 8,991,000. The constants
  // are emitted in the entry block, so building the array happens once per run.
  for (int64_t k = 0; k < 1000; ++k) elements.push_back(yl_ir_emit_const_integer(&b, f, bb, k % 7));
  yl_ir_emit_store_slot(&b, f, bb, items, yl_ir_emit_make_array(&b, f, bb, elements.data(), elements.size()));
  yl_ir_emit_store_slot(&b, f, bb, sum, yl_ir_emit_const_integer(&b, f, bb, 0));
  // The lambdas capture the slot numbers by reference, which is valid because counted_loop calls
  // them before it returns.
  const uint32_t exit = counted_loop(&b, f, bb, j, 0, 3000, [&](YLIrBuilder* b, uint32_t f, uint32_t outer) {
    // The inner counter runs from 1 to 1000, the limit being exclusive, and is set back to 1 on
    // each outer pass because its start is stored in the outer body block. The returned exit block
    // is where the outer loop then places its own increment.
    return counted_loop(b, f, outer, i, 1, 1001, [&](YLIrBuilder* b, uint32_t f, uint32_t inner) {
      const uint32_t array = yl_ir_emit_load_slot(b, f, inner, items);
      const uint32_t index = yl_ir_emit_load_slot(b, f, inner, i);
      update(b, f, inner, sum, "+", yl_ir_emit_index_get(b, f, inner, array, index));
      return inner;
    });
  });
  finish_main(&b, f, exit, sum);
  return encode(&b);
}

YLBytecodeModule* string_program() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "strings.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "INTEGER");
  const uint32_t text = yl_ir_add_slot(&b, f, "text", "STRING", YL_IR_STORAGE_LOCAL);
  const uint32_t i = yl_ir_add_slot(&b, f, "i", "INTEGER", YL_IR_STORAGE_LOCAL);
  const uint32_t j = yl_ir_add_slot(&b, f, "j", "INTEGER", YL_IR_STORAGE_LOCAL);
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  yl_ir_emit_store_slot(&b, f, bb, text, yl_ir_emit_const_string(&b, f, bb, ""));
  const uint32_t exit =
      counted_loop(&b, f, bb, j, 0, 300000, [&](YLIrBuilder* b, uint32_t f, uint32_t outer) {
        // The text is reset at the start of every outer pass, so it receives ten appends and is
        // then dropped. Without this store it would keep growing over 300,000 passes, and the cost
        // of copying would hide the cost of building short strings.
        yl_ir_emit_store_slot(b, f, outer, text, yl_ir_emit_const_string(b, f, outer, ""));
        return counted_loop(b, f, outer, i, 0, 10, [&](YLIrBuilder* b, uint32_t f, uint32_t inner) {
          update(b, f, inner, text, "+", yl_ir_emit_const_string(b, f, inner, "abc"));
          return inner;
        });
      });
  // Only the text of the last outer pass is printed, though 3,000,000 appends were made.
  finish_main(&b, f, exit, text);
  return encode(&b);
}

YLBytecodeModule* map_program() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "maps.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "INTEGER");
  const uint32_t map = yl_ir_add_slot(&b, f, "table", "MAP", YL_IR_STORAGE_LOCAL);
  const uint32_t sum = yl_ir_add_slot(&b, f, "sum", "INTEGER", YL_IR_STORAGE_LOCAL);
  const uint32_t i = yl_ir_add_slot(&b, f, "i", "INTEGER", YL_IR_STORAGE_LOCAL);
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  yl_ir_emit_store_slot(&b, f, bb, map, yl_ir_emit_make_map(&b, f, bb, nullptr, 0));
  yl_ir_emit_store_slot(&b, f, bb, sum, yl_ir_emit_const_integer(&b, f, bb, 0));
  // The keys 0 to 999,999 are distinct, so each write is an insert and none replaces a value.
  const uint32_t filled =
      counted_loop(&b, f, bb, i, 0, 1000000, [&](YLIrBuilder* b, uint32_t f, uint32_t body) {
        const uint32_t target = yl_ir_emit_load_slot(b, f, body, map);
        const uint32_t key = yl_ir_emit_load_slot(b, f, body, i);
        const uint32_t value = yl_ir_emit_load_slot(b, f, body, i);
        // The map is changed through the register it was loaded into and is not stored back to its
        // slot. The second loop loads the slot again and relies on finding these entries there.
        yl_ir_emit_index_set(b, f, body, target, key, value);
        return body;
      });
  // The lookups start in the exit block of the first loop and reuse its counter slot, which
  // counted_loop sets back to 0. Each key holds itself, so the sum is 999,999 * 1,000,000 / 2 =
  // 499,999,500,000, more than 32 bits can hold.
  const uint32_t exit =
      counted_loop(&b, f, filled, i, 0, 1000000, [&](YLIrBuilder* b, uint32_t f, uint32_t body) {
        const uint32_t source = yl_ir_emit_load_slot(b, f, body, map);
        const uint32_t key = yl_ir_emit_load_slot(b, f, body, i);
        update(b, f, body, sum, "+", yl_ir_emit_index_get(b, f, body, source, key));
        return body;
      });
  finish_main(&b, f, exit, sum);
  return encode(&b);
}

/* An object whose method Add(n) does THIS.total = THIS.total + n, called 3,000,000 times through one
 * call.method instruction; then a code block {|x| x + 1} called as often through call.dynamic. */
YLBytecodeModule* methods_program() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "methods.qv");
  const uint32_t counter = yl_ir_add_class(&b, "Counter", nullptr);
  // The initializer is a function of its own that returns the starting value 0. It must exist
  // before the property is added, because the property refers to it by number.
  const uint32_t init = yl_ir_add_property_initializer(&b, counter, "total", "INTEGER");
  yl_ir_add_receiver(&b, init, "THIS", "Counter");
  const uint32_t ib = yl_ir_add_block(&b, init, "entry");
  yl_ir_emit_return(&b, init, ib, yl_ir_emit_const_integer(&b, init, ib, 0));
  yl_ir_add_property(&b, counter, "total", "INTEGER", init);
  const uint32_t add = yl_ir_add_method(&b, counter, "Add", "ANY");
  const uint32_t n = yl_ir_add_parameter(&b, add, "n", "INTEGER");
  const uint32_t self = yl_ir_add_receiver(&b, add, "THIS", "Counter");
  const uint32_t ab = yl_ir_add_block(&b, add, "entry");
  // Add loads the receiver once to read `total` and once more to write it. The sum therefore stays
  // in the object from one call to the next.
  const uint32_t total = yl_ir_emit_member_get(&b, add, ab, yl_ir_emit_load_slot(&b, add, ab, self), "total");
  const uint32_t sum = yl_ir_emit_binary(&b, add, ab, "+", total, yl_ir_emit_load_slot(&b, add, ab, n));
  yl_ir_emit_member_set(&b, add, ab, yl_ir_emit_load_slot(&b, add, ab, self), "total", sum);
  // Add is called for its effect only: it returns null, and the loop in Main leaves the result
  // unused.
  yl_ir_emit_return(&b, add, ab, yl_ir_emit_const_null(&b, add, ab));
  // The block takes `x` as its one parameter and is created below with an empty capture list, so
  // its result depends on the argument alone.
  const uint32_t block = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_CLOSURE, "<inc>", "ANY");
  const uint32_t x = yl_ir_add_parameter(&b, block, "x", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, block, "entry");
  yl_ir_emit_return(&b, block, bb,
                    yl_ir_emit_binary(&b, block, bb, "+", yl_ir_emit_load_slot(&b, block, bb, x),
                                      yl_ir_emit_const_integer(&b, block, bb, 1)));

  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "INTEGER");
  const uint32_t i = yl_ir_add_slot(&b, f, "i", "INTEGER", YL_IR_STORAGE_LOCAL);
  const uint32_t c = yl_ir_add_slot(&b, f, "c", "ANY", YL_IR_STORAGE_LOCAL);
  const uint32_t inc = yl_ir_add_slot(&b, f, "inc", "ANY", YL_IR_STORAGE_LOCAL);
  const uint32_t acc = yl_ir_add_slot(&b, f, "acc", "ANY", YL_IR_STORAGE_LOCAL);
  const uint32_t mb = yl_ir_add_block(&b, f, "entry");
  yl_ir_emit_store_slot(&b, f, mb, c, yl_ir_emit_new_object(&b, f, mb, counter, "Counter", {}));
  yl_ir_emit_store_slot(&b, f, mb, inc, yl_ir_emit_make_closure(&b, f, mb, block, {}));
  yl_ir_emit_store_slot(&b, f, mb, acc, yl_ir_emit_const_integer(&b, f, mb, 0));
  // The object is created once, before the loop, and gets 0 to 2,999,999 added. Its total ends at
  // 4,499,998,500,000.
  const uint32_t after =
      counted_loop(&b, f, mb, i, 0, 3000000, [&](YLIrBuilder* b, uint32_t f, uint32_t body) {
        yl_ir_emit_call_method(b, f, body, yl_ir_emit_load_slot(b, f, body, c), "Add",
                               {yl_ir_emit_load_slot(b, f, body, i)});
        return body;
      });
  // Each result is stored in `acc` and is the argument of the next call, so the calls form a chain
  // that ends at 3,000,000.
  const uint32_t exit =
      counted_loop(&b, f, after, i, 0, 3000000, [&](YLIrBuilder* b, uint32_t f, uint32_t body) {
        yl_ir_emit_store_slot(b, f, body, acc,
                              yl_ir_emit_call_dynamic(b, f, body, yl_ir_emit_load_slot(b, f, body, inc),
                                                      {yl_ir_emit_load_slot(b, f, body, acc)}));
        return body;
      });
  const uint32_t shown = yl_ir_emit_member_get(&b, f, exit, yl_ir_emit_load_slot(&b, f, exit, c), "total");
  // Printing both results keeps the outcome of the two loops visible in the program's output.
  yl_ir_emit_print(&b, f, exit, {shown, yl_ir_emit_load_slot(&b, f, exit, acc)});
  yl_ir_emit_return(&b, f, exit, yl_ir_emit_const_integer(&b, f, exit, 0));
  return encode(&b);
}

// Building the program and creating the VM stay outside the timed loop, so the time covers
// execution and the release of its result.
void run_program(benchmark::State& state, YLBytecodeModule* (*make)()) {
  YLBytecodeModule* module = make();
  // Program output goes to /dev/null, so that a terminal or pipe does not affect the timing.
  FILE* sink = std::fopen("/dev/null", "w");
  YLVmConfig config;
  yl_vm_config_init(&config);
  config.step_limit = YL_VM_UNLIMITED_STEPS;
  config.output_stream = sink;
  YLVm* vm = yl_vm_create(&config, nullptr);
  uint64_t steps = 0;
  for (auto _ : state) {
    YLVmExecutionResult result{};
    yl_vm_execute(&result, vm, module, nullptr);
    // A failed run is reported as an error, but its result is still released below like that of a
    // successful one.
    if (!result.success) state.SkipWithError("program failed");
    steps = result.steps;
    yl_vm_execution_result_free(&result);
  }
  // This is the step count of the last execution, not a sum over iterations. Dividing the time of
  // one iteration by it gives the average time per instruction.
  state.counters["instructions"] = static_cast<double>(steps);
  // The VM was configured with `sink`, so it is destroyed before the stream is closed.
  yl_vm_destroy(vm);
  std::fclose(sink);
  yl_bytecode_module_free(module);
}

}  // namespace

// The iteration count is fixed at one, because a single run is already long and the library would
// otherwise choose its own number. The second argument becomes part of the reported name, as in
// run_program/fib.
BENCHMARK_CAPTURE(run_program, fib, fib_program)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(run_program, count, count_program)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(run_program, array, array_program)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(run_program, strings, string_program)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(run_program, maps, map_program)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(run_program, methods, methods_program)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
