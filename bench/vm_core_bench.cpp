// The VM core's hot paths: binary operators (decoded once, and decoded per call for comparison),
// frame preparation with and without a frame arena, the register protocol, and TRY routing.
#include <benchmark/benchmark.h>

#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/ir_builder.h"
#include "vm/frame.h"
#include "vm/operators.h"
#include "vm/try_handlers.h"

namespace {

using namespace qarvi::vm;

// One constant location serves all the calls below, so building it is not part of any measurement.
const YLSourceLocation kHere{"bench.q", 0, 1, 1};

// The operator is decoded before the loop, so a pass holds only the evaluation of 40 + 2.
// DoNotOptimize keeps the compiler from dropping a result that nothing reads.
void BM_BinaryIntegerAddDecoded(benchmark::State& state) {
  const YLValue left = yl_value_integer(40);
  const YLValue right = yl_value_integer(2);
  const YLVmBinaryOperator op = yl_vm_binary_operator_decode("+");
  for (auto _ : state) {
    YLVmCompletion sum = qarvi::vm::evaluate_binary_decoded(nullptr, op, "+", &left, &right, kHere);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BinaryIntegerAddDecoded);

// Uses the same operands and operator as the by-text benchmark that follows, so the difference
// between the two is the price of handing over the operator as text on each call.
void BM_BinaryGreaterEqualDecoded(benchmark::State& state) {
  const YLValue left = yl_value_integer(40);
  const YLValue right = yl_value_integer(2);
  const YLVmBinaryOperator op = yl_vm_binary_operator_decode(">=");
  for (auto _ : state) {
    YLVmCompletion result = qarvi::vm::evaluate_binary_decoded(nullptr, op, ">=", &left, &right, kHere);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BinaryGreaterEqualDecoded);

void BM_BinaryGreaterEqualByText(benchmark::State& state) {
  const YLValue left = yl_value_integer(40);
  const YLValue right = yl_value_integer(2);
  for (auto _ : state) {
    YLVmCompletion result = qarvi::vm::evaluate_binary_values(nullptr, ">=", &left, &right, kHere);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BinaryGreaterEqualByText);

// The operands differ in kind, a number 1.5 against an integer 2, so this measures a mixed
// comparison and not the integer one.
void BM_BinaryNumberLessDecoded(benchmark::State& state) {
  const YLValue left = yl_value_number(1.5);
  const YLValue right = yl_value_integer(2);
  const YLVmBinaryOperator op = yl_vm_binary_operator_decode("<");
  for (auto _ : state) {
    YLVmCompletion less = qarvi::vm::evaluate_binary_decoded(nullptr, op, "<", &left, &right, kHere);
    benchmark::DoNotOptimize(less);
  }
}
BENCHMARK(BM_BinaryNumberLessDecoded);

void BM_StringConcatenation(benchmark::State& state) {
  YLValue left = yl_value_string("hello, ");
  YLValue right = yl_value_string("world");
  for (auto _ : state) {
    YLVmCompletion joined =
        qarvi::vm::evaluate_binary_decoded(nullptr, YL_VM_BINARY_ADD, "+", &left, &right, kHere);
    // The joined string belongs to this loop and is released on each pass, otherwise memory would
    // grow with the iteration count. The release is part of the measured time. The operands are
    // reused by every pass and released only after the loop.
    yl_value_release(&joined.value);
  }
  yl_value_release(&left);
  yl_value_release(&right);
}
BENCHMARK(BM_StringConcatenation);

// A routine of two parameters, three locals, sixteen registers and one TRY with CATCH.
struct Fixture {
  YLBytecodeModule* module = nullptr;
  // Points into `module`, so it is valid only as long as the fixture lives.
  const YLIrFunction* function = nullptr;

  Fixture() {
    YLIrBuilder b;
    yl_ir_builder_init(&b, "bench.q");
    const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Work", "ANY");
    yl_ir_add_parameter(&b, f, "a", "INTEGER");
    yl_ir_add_parameter(&b, f, "b", "ANY");
    // Slots are numbered in the order they are added: a and b are 0 and 1, then x, y and z are 2,
    // 3 and 4. The literal 0 and 2 below mean a and x.
    for (const char* name : {"x", "y", "z"}) yl_ir_add_slot(&b, f, name, "ANY", YL_IR_STORAGE_LOCAL);
    // The order of these three calls matters: entry is block 0, catch is 1 and after is 2. The TRY
    // benchmark passes 1 and 2 as literals.
    const uint32_t entry = yl_ir_add_block(&b, f, "entry");
    const uint32_t handler = yl_ir_add_block(&b, f, "catch");
    const uint32_t after = yl_ir_add_block(&b, f, "after");
    yl_ir_emit_try_enter(&b, f, entry, handler, YL_IR_NONE, after);
    uint32_t value = yl_ir_emit_load_slot(&b, f, entry, 0);
    for (int i = 0; i < 14; ++i)
      value = yl_ir_emit_binary(&b, f, entry, "+", value, yl_ir_emit_const_integer(&b, f, entry, i));
    // The entry block ends in a throw, so `after` is reached only through the catch block.
    yl_ir_emit_throw(&b, f, entry, value);
    yl_ir_emit_catch_bind(&b, f, handler, 2);
    yl_ir_emit_try_leave(&b, f, handler, after, 0);
    yl_ir_emit_return(&b, f, after, yl_ir_emit_load_slot(&b, f, after, 2));
    YLIrModule* ir = yl_ir_builder_finish(&b);
    module = yl_bytecode_from_ir(ir, nullptr, nullptr, nullptr);
    yl_ir_module_free(ir);
    // The function is looked up in the bytecode module's own IR, because the IR it was built from
    // has just been freed.
    function = yl_ir_function_by_id(yl_bytecode_ir_module(module), f);
  }
  ~Fixture() { yl_bytecode_module_free(module); }
};

// Prepares and frees one frame per pass. The two benchmarks below differ only in whether the core
// has an arena or a null pointer in its place.
void frame_prepare_free(benchmark::State& state, bool with_arena) {
  Fixture fixture;
  YLPersistentCellTable public_cells{}, static_cells{};
  YLVmEngineCore core{};
  // The core holds plain pointers to the fixture's module and to the two local tables, so these
  // must outlive every frame prepared with it.
  core.module = fixture.module;
  core.public_cells = &public_cells;
  core.static_cells = &static_cells;
  core.arena = with_arena ? yl_vm_frame_arena_create() : nullptr;
  const YLValue arguments[2] = {yl_value_integer(1), yl_value_integer(2)};
  for (auto _ : state) {
    YLVmFrame frame;
    // When preparation fails the loop is left at once, so frame_free does not run on a frame that
    // was not prepared.
    if (!frame_prepare(&core, &frame, fixture.function, nullptr, arguments, 2, nullptr, kHere, nullptr)) {
      state.SkipWithError("frame_prepare failed");
      break;
    }
    frame_free(&frame);
  }
  yl_vm_frame_arena_destroy(core.arena);
}

void BM_FramePrepareFreeArena(benchmark::State& state) {
  frame_prepare_free(state, true);
}
BENCHMARK(BM_FramePrepareFreeArena);

void BM_FramePrepareFreeHeap(benchmark::State& state) {
  frame_prepare_free(state, false);
}
BENCHMARK(BM_FramePrepareFreeHeap);

void BM_RegisterSetGetSweep(benchmark::State& state) {
  Fixture fixture;
  YLPersistentCellTable public_cells{}, static_cells{};
  YLVmEngineCore core{};
  core.module = fixture.module;
  core.public_cells = &public_cells;
  core.static_cells = &static_cells;
  core.arena = yl_vm_frame_arena_create();
  const YLValue arguments[2] = {yl_value_integer(1), yl_value_integer(2)};
  YLVmFrame frame;
  // One frame is prepared before the loop and kept for all passes, so its setup is not measured.
  frame_prepare(&core, &frame, fixture.function, nullptr, arguments, 2, nullptr, kHere, nullptr);
  for (auto _ : state) {
    register_set(&core, &frame, 1, yl_value_integer(7), nullptr, kHere);
    benchmark::DoNotOptimize(register_get(&core, &frame, 1, nullptr, kHere));
    // The sweep belongs to the measured sequence: it runs after each set and get, before register
    // 1 is written again.
    frame_release_sweep(&frame);
  }
  // The frame goes before the arena it was prepared with.
  frame_free(&frame);
  yl_vm_frame_arena_destroy(core.arena);
}
BENCHMARK(BM_RegisterSetGetSweep);

void BM_TryEnterThrowCatchLeave(benchmark::State& state) {
  Fixture fixture;
  YLPersistentCellTable public_cells{}, static_cells{};
  YLVmEngineCore core{};
  core.module = fixture.module;
  core.public_cells = &public_cells;
  core.static_cells = &static_cells;
  core.arena = yl_vm_frame_arena_create();
  const YLValue arguments[2] = {yl_value_integer(1), yl_value_integer(2)};
  YLVmFrame frame;
  frame_prepare(&core, &frame, fixture.function, nullptr, arguments, 2, nullptr, kHere, nullptr);
  YLVmCompletion completion{};
  for (auto _ : state) {
    // One pass enters a TRY with catch block 1, no third block and continuation 2, throws the
    // integer 5, binds it to slot 2 and leaves to block 2. The leave has to close what the enter
    // opened, because the same frame is used again by the next pass.
    qarvi::vm::try_enter_execute(&core, &frame, 1, YL_IR_NONE, 2, kHere, &completion);
    qarvi::vm::route_throw(&core, &frame, yl_value_integer(5), &completion);
    qarvi::vm::catch_bind_execute(&core, &frame, 2, kHere, &completion);
    qarvi::vm::try_leave_execute(&core, &frame, 2, 0, &completion);
  }
  frame_free(&frame);
  yl_vm_frame_arena_destroy(core.arena);
}
BENCHMARK(BM_TryEnterThrowCatchLeave);

}  // namespace

BENCHMARK_MAIN();
