// The IR executor's run: options and their defaults, contexts, the entry routine, exit codes, the step
// and depth limits, call traces, PUBLIC and STATIC cells, and the frame rules that only hand-built IR
// reaches (registers, block structure, TRY handlers that structural errors bypass).
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "engines/support/ir_run.h"
#include "support/entered_runtime.h"

namespace {

using irtest::compile;
using irtest::finish;
using irtest::Module;
using irtest::Outcome;
using irtest::run;

// Used where a context should already be entered. The option and thread tests use plain TEST
// instead, because they create their own contexts or check that none is current.
class IrExecutorRun : public fixture::EnteredRuntime {};

// Main returns one constant made by `emit`.
template <typename Emit>
Module returning(Emit emit) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "exit.qarvi");
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, main, "entry");
  // The constant made by emit is appended first, being an argument, so the return can use its
  // register.
  yl_ir_emit_return(&b, main, bb, emit(&b, main, bb));
  return finish(&b);
}

// The defaults are reachable in two ways: the init function writes them, and
// engine_options_for_run puts them in place of zero fields. Both are checked against the same
// numbers, so a default changed in one place only fails here.
TEST(IrExecutorOptions, InitFillsTheDefaultsAndARunAppliesThemToEmptyFields) {
  YLIrExecutionOptions options;
  yl_ir_execution_options_init(&options);
  EXPECT_STREQ(options.entry_name, "Main");
  EXPECT_EQ(options.output_stream, stdout);
  EXPECT_EQ(options.trace_stream, stderr);
  EXPECT_EQ(options.step_limit, 10000000u);
  EXPECT_EQ(options.call_depth_limit, 256u);
  EXPECT_EQ(options.trace_calls, 0u);
  EXPECT_EQ(options.runtime, nullptr);
  EXPECT_EQ(options.context, nullptr);
  // A null pointer must be accepted; the check is simply that the call returns.
  yl_ir_execution_options_init(nullptr);

  // Zero in a limit stands for the default and not for "no steps allowed". A run that wants
  // practically no limit passes UINT64_MAX, as the step limit test does.
  const YLEngineOptions zero{};
  YLExecutionContext* context = yl_execution_context_create(nullptr, nullptr);
  // The context is passed separately and ends up in the applied options, although the options
  // themselves named none.
  const YLEngineOptions applied = qarvi::engines::engine_options_for_run(&zero, context);
  EXPECT_STREQ(applied.entry_name, "Main");
  EXPECT_EQ(applied.output_stream, stdout);
  EXPECT_EQ(applied.trace_stream, stderr);
  EXPECT_EQ(applied.step_limit, 10000000u);
  EXPECT_EQ(applied.call_depth_limit, 256u);
  EXPECT_EQ(applied.context, context);
  EXPECT_EQ(applied.runtime, yl_runtime_default());
  // Null options are treated like zeroed ones, which lets callers leave them out altogether.
  const YLEngineOptions missing = qarvi::engines::engine_options_for_run(nullptr, context);
  EXPECT_STREQ(missing.entry_name, "Main");
  EXPECT_EQ(missing.step_limit, 10000000u);
  yl_execution_context_destroy(context);

  // The fields get values other than their empty ones, so the checks after the free show that it
  // resets the result as well as releasing it.
  YLIrExecutionResult result{};
  result.success = true;
  result.value = yl_value_integer(3);
  result.steps = 9;
  result.exit_code = 3;
  yl_ir_execution_result_free(&result);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.value.kind, YL_VALUE_NULL);
  EXPECT_EQ(result.steps, 0u);
  EXPECT_EQ(result.exit_code, 0);
  yl_ir_execution_result_free(nullptr);
}

TEST(IrExecutorOptions, MissingOptionsRunMainInAFreshContextOfTheDefaultRuntime) {
  Module module = compile("FUNCTION Main()\n  RETURN 7\nENDFUNC\n");
  // No context is given and none is current, so the run has to create one. It must also leave it
  // again, which the null current context below confirms.
  YLIrExecutionResult result = yl_ir_execute_program(module.get(), nullptr);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.exit_code, 7);
  // One step loads the constant 7 and one returns it.
  EXPECT_EQ(result.steps, 2u);
  EXPECT_EQ(yl_execution_context_current(), nullptr);
  yl_ir_execution_result_free(&result);
}

struct ExitCase {
  const char* name;
  // Takes the builder, the function and the block, and returns the register holding the constant.
  // It is a std::function because the lambdas in the table have different types, some with
  // captures.
  std::function<uint32_t(YLIrBuilder*, uint32_t, uint32_t)> emit;
  int exit_code;
};

// An INTEGER gives its low eight bits: -1 becomes 255, and 300 becomes 300 - 256 = 44. A NUMBER
// counts only if it is whole and fits a 64-bit integer, so 3.0 gives 3, while 3.5, NaN, infinity
// and 2^63 give 0. Other kinds give 0 too, even the text "7".
TEST_F(IrExecutorRun, ExitCodesFollowTheReturnedValue) {
  const auto integer = [](int64_t x) {
    // Captures x by value, because the returned lambda outlives the call that received x.
    return [x](YLIrBuilder* b, uint32_t fn, uint32_t bb) { return yl_ir_emit_const_integer(b, fn, bb, x); };
  };
  const auto number = [](double x) {
    return [x](YLIrBuilder* b, uint32_t fn, uint32_t bb) { return yl_ir_emit_const_number(b, fn, bb, x); };
  };
  const ExitCase cases[] = {
      {"minus one", integer(-1), 255},
      {"256", integer(256), 0},
      {"-256", integer(-256), 0},
      {"300", integer(300), 44},
      {"3.0", number(3.0), 3},
      {"-1.0", number(-1.0), 255},
      {"3.5", number(3.5), 0},
      {"NaN", number(std::nan("")), 0},
      {"infinity", number(std::numeric_limits<double>::infinity()), 0},
      {"2^63", number(9223372036854775808.0), 0},
      {"text",
       [](YLIrBuilder* b, uint32_t fn, uint32_t bb) { return yl_ir_emit_const_string(b, fn, bb, "7"); }, 0},
      {"NULL", [](YLIrBuilder* b, uint32_t fn, uint32_t bb) { return yl_ir_emit_const_null(b, fn, bb); }, 0},
  };
  for (const ExitCase& c : cases) {
    Module module = returning(c.emit);
    const Outcome outcome = run(module.get());
    // Exit code 0 alone would not tell a value without an exit code from a broken run, so success
    // is checked as well.
    EXPECT_TRUE(outcome.success) << c.name << ": " << outcome.message;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
  }
}

TEST_F(IrExecutorRun, StepLimitsCountEveryInstructionAndFailTheFirstOnePast) {
  Module module = compile(
      "FUNCTION Main()\n  LOCAL i, n\n  n = 0\n  FOR i = 1 TO 100\n    n = n + i\n  NEXT\n  RETURN "
      "n\nENDFUNC\n");
  // First measures how many steps the program takes, so the next run can use that exact number
  // without the test spelling out an instruction count.
  const Outcome unlimited = run(module.get(), [](YLIrExecutionOptions& o) { o.step_limit = UINT64_MAX; });
  ASSERT_TRUE(unlimited.success) << unlimited.message;
  EXPECT_EQ(unlimited.value, "5050");

  // The limit is inclusive: a program that needs exactly that many steps still finishes.
  const Outcome exact = run(module.get(), [&](YLIrExecutionOptions& o) { o.step_limit = unlimited.steps; });
  EXPECT_TRUE(exact.success);
  EXPECT_EQ(exact.steps, unlimited.steps);

  const Outcome one = run(module.get(), [](YLIrExecutionOptions& o) { o.step_limit = 1; });
  EXPECT_FALSE(one.success);
  EXPECT_EQ(one.code, "YLR3007");
  EXPECT_EQ(one.message, "execution step limit of 1 was exceeded");
  EXPECT_EQ(one.steps, 2u);  // the refused step is counted too
  EXPECT_EQ(one.stack, "Main@3:3");
  EXPECT_EQ(one.exit_code, 1);
}

TEST_F(IrExecutorRun, AStepLimitErrorCanBeCaughtButEveryLaterInstructionFailsToo) {
  Module module = compile(
      "FUNCTION Main()\n  LOCAL i\n  TRY\n    FOR i = 1 TO 1000\n    NEXT\n  CATCH e\n    ? \"caught\"\n"
      "  ENDTRY\n  RETURN 0\nENDFUNC\n");
  // The loop needs far more than 50 steps, so the limit is hit inside the TRY. The count is not
  // reset for the handler, so its first instruction goes past the limit as well, "caught" is not
  // printed and the error ends the run.
  const Outcome outcome = run(module.get(), [](YLIrExecutionOptions& o) { o.step_limit = 50; });
  EXPECT_EQ(outcome.code, "YLR3007");
  EXPECT_EQ(outcome.output, "");
}

TEST_F(IrExecutorRun, CallDepthIsLimitedWithoutDeepeningTheNativeStack) {
  Module module = compile(
      "FUNCTION Down(n)\n  IF n == 0\n    RETURN 0\n  ENDIF\n  RETURN Down(n - 1) + 1\nENDFUNC\n"
      "FUNCTION Main()\n  RETURN Down(30000) % 256\nENDFUNC\n");
  // Main is at depth 1 and the calls from Down(30000) to Down(29746) fill depths 2 to 256. The
  // call of Down(29745) is the one refused, at 5:10.
  const Outcome limited = run(module.get());
  EXPECT_EQ(limited.code, "YLR3008");
  EXPECT_EQ(limited.message, "call depth limit of 256 was exceeded");
  EXPECT_EQ(limited.where, "5:10");
  // the entry routine and 255 Down frames
  EXPECT_EQ(std::count(limited.stack.begin(), limited.stack.end(), '<'), 255);

  // Down runs for 30000 to 0, which with Main makes 30002 frames, within the limit of 40000. If
  // each of these calls nested calls of the executor itself, the C++ stack would grow with them.
  const Outcome deep = run(module.get(), [](YLIrExecutionOptions& o) { o.call_depth_limit = 40000; });
  EXPECT_TRUE(deep.success) << deep.message;
  EXPECT_EQ(deep.exit_code, 30000 % 256);
}

TEST_F(IrExecutorRun, OnlyCanonicalFormatOneRuns) {
  Module module = compile("PUBLIC g AS INTEGER\nFUNCTION Main()\n  RETURN 1\nENDFUNC\n");
  // The version is changed after compiling, so the module is otherwise a valid one and the refusal
  // can only come from this field.
  module->format_version = 2;
  // The PUBLIC variable would need a cell in a run that starts. An unchanged count shows that the
  // version is checked before any such cell is left behind.
  const uint64_t cells = live_cells();
  const Outcome outcome = run(module.get());
  EXPECT_EQ(outcome.code, "YLR3017");
  EXPECT_EQ(outcome.message, "expected canonical Qarvi IR format version 1");
  EXPECT_EQ(outcome.steps, 0u);
  EXPECT_EQ(live_cells(), cells);

  // A null module is reported in the same way, as a failed result with exit code 1.
  const Outcome missing = run(nullptr);
  EXPECT_EQ(missing.code, "YLR3017");
  EXPECT_EQ(missing.exit_code, 1);
}

TEST_F(IrExecutorRun, TheEntryIsAParameterlessFunctionOrProcedureOfAnyLetterCase) {
  // The module holds a method, a property initialiser, a code block and a function with a
  // parameter besides Main. The first three are reported as not found, just like a name that does
  // not exist.
  Module module = compile(
      "CLASS Box\n  PROPERTY size = 1\n  METHOD Peek()\n    RETURN 1\n  ENDMETHOD\nENDCLASS\n"
      "FUNCTION Needs(x)\n  RETURN x\nENDFUNC\n"
      "PROCEDURE Main\n  LOCAL f\n  f = {|x| x}\n  ? \"main\"\nENDPROC\n");
  struct Case {
    // The name is matched without regard to letter case, so "main" starts Main.
    const char* entry;
    const char* code;
    const char* message;
  } cases[] = {
      {"main", "", ""},
      {"Nope", "YLR3001", "entry routine 'Nope' was not found"},
      {"Peek", "YLR3001", "entry routine 'Peek' was not found"},
      {"$closure0", "YLR3001", "entry routine '$closure0' was not found"},
      {"$property$size", "YLR3001", "entry routine '$property$size' was not found"},
      {"Needs", "YLR3002", "entry routine 'Needs' must not declare parameters"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(module.get(), [&](YLIrExecutionOptions& o) { o.entry_name = c.entry; });
    EXPECT_EQ(outcome.code, c.code) << c.entry;
    EXPECT_EQ(outcome.message, c.message) << c.entry;
    // An entry that is refused has no frame yet, so there is no stack to report.
    EXPECT_EQ(outcome.stack, "") << c.entry;
  }
  EXPECT_EQ(run(module.get(), [](YLIrExecutionOptions& o) { o.entry_name = "Needs"; }).where, "7:1");
  EXPECT_EQ(run(module.get(), [](YLIrExecutionOptions& o) { o.entry_name = ""; }).output, "main\n");
}

TEST_F(IrExecutorRun, ContextsAreEnteredForTheRunOrRefused) {
  Module module = compile("FUNCTION Main()\n  RETURN 4\nENDFUNC\n");
  // Unlike yl_ir_execute_program with null options, this call does not create a context of its own
  // when given none.
  YLIrExecutionResult none = yl_ir_execute_program_in_context(nullptr, module.get(), nullptr);
  const Outcome required = irtest::take(none);
  EXPECT_EQ(required.code, "YLR3016");
  EXPECT_EQ(required.message, "an execution context is required");
  EXPECT_EQ(required.stack, "");

  // an idle context of this runtime is entered for the run and left afterwards
  YLExecutionContext* idle = yl_execution_context_create(runtime_, nullptr);
  // The fixture's context is left first, so that the check for no current context after the run
  // says something about the run alone.
  ASSERT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
  YLIrExecutionResult entered = yl_ir_execute_program_in_context(idle, module.get(), nullptr);
  EXPECT_EQ(irtest::take(entered).exit_code, 4);
  EXPECT_FALSE(yl_execution_context_is_entered(idle));
  EXPECT_EQ(yl_execution_context_current(), nullptr);
  // Puts back the state the fixture set up; the next part also relies on context_ being entered.
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);

  // an entered context that is not the current one
  YLRuntime* other = yl_runtime_create(nullptr, nullptr);
  YLExecutionContext* inner = yl_execution_context_create(other, nullptr);
  // Entering a context of a second runtime on top hides context_, which stays entered but is no
  // longer the current one. Running in it is then refused, although it is entered on this very
  // thread.
  ASSERT_EQ(yl_execution_context_enter(inner), YL_RUNTIME_OK);
  YLIrExecutionResult hidden = yl_ir_execute_program_in_context(context_, module.get(), nullptr);
  const Outcome refused = irtest::take(hidden);
  EXPECT_EQ(refused.code, "YLR3016");
  EXPECT_EQ(refused.message, "the execution context is active on a different context stack");
  // The context goes before the runtime it belongs to, whose destruction is expected to return OK.
  yl_execution_context_destroy(inner);
  EXPECT_EQ(yl_runtime_destroy(other), YL_RUNTIME_OK);
  yl_execution_context_destroy(idle);
}

TEST(IrExecutorThread, AnIdleContextWhoseRuntimeAnotherThreadEnteredIsRefused) {
  Module module = compile("FUNCTION Main()\n  RETURN 4\nENDFUNC\n");
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  // Clearing this flag lets a thread other than the creating one enter contexts of the runtime,
  // which the holder thread has to do.
  config.flags &= ~YL_RUNTIME_FLAG_OWNER_THREAD_ONLY;
  YLRuntime* runtime = yl_runtime_create(&config, nullptr);
  YLExecutionContext* busy = yl_execution_context_create(runtime, nullptr);
  YLExecutionContext* idle = yl_execution_context_create(runtime, nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags, and held below, are shared between the threads and are only changed with the mutex
  // locked.
  bool holding = false, done = false;
  // Starts as an error, so the check below passes only if the holder really stored a successful
  // status.
  YLRuntimeStatus held = YL_RUNTIME_INTERNAL_ERROR;
  // The holder enters busy and keeps it entered until done is set, so the run under test is
  // certain to meet an occupied runtime without any timing assumption.
  std::thread holder([&] {
    const YLRuntimeStatus status = yl_execution_context_enter(busy);
    std::unique_lock lock(mutex);
    held = status;
    holding = true;
    changed.notify_all();
    // Waiting releases the mutex, so the main thread can go on, while the context stays entered.
    changed.wait(lock, [&] { return done; });
    // Left on the thread that entered it, and only if entering succeeded.
    if (status == YL_RUNTIME_OK) yl_execution_context_leave(busy);
  });
  {
    std::unique_lock lock(mutex);
    // The condition also covers a holder that signalled before this wait began, as well as
    // spurious wakeups.
    changed.wait(lock, [&] { return holding; });
  }
  // An ASSERT would return from the test here and destroy a thread that has not been joined, which
  // terminates the process.
  EXPECT_EQ(held, YL_RUNTIME_OK);
  // The idle context itself is free, but its runtime is held by the other thread. The run comes
  // back with BUSY and does not wait for it; waiting would hang, since done is only set
  // afterwards.
  YLIrExecutionResult result = yl_ir_execute_program_in_context(idle, module.get(), nullptr);
  const Outcome outcome = irtest::take(result);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  // Joined before the contexts are destroyed, so busy has been left by then and the locals the
  // thread refers to are still alive.
  holder.join();
  EXPECT_EQ(outcome.code, "YLR3016");
  EXPECT_EQ(outcome.message, "unable to enter execution context: BUSY");
  yl_execution_context_destroy(idle);
  yl_execution_context_destroy(busy);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

TEST_F(IrExecutorRun, CallTracesNameEveryEnterAndLeave) {
  // Half(0) divides by zero and leaves with flow=throw, which the TRY catches; Half(5) then
  // returns 10 / 5 = 2. Both run at depth 2, so a frame that ends by an error gives its depth back
  // too.
  Module module = compile(
      "FUNCTION Half(n)\n  RETURN 10 / n\nENDFUNC\n"
      "FUNCTION Main()\n  TRY\n    Half(0)\n  CATCH e\n  ENDTRY\n  RETURN Half(5)\nENDFUNC\n");
  const Outcome traced = run(module.get(), [](YLIrExecutionOptions& o) { o.trace_calls = 1; });
  EXPECT_EQ(traced.exit_code, 2);
  EXPECT_EQ(traced.trace,
            "[qarvi-ir] enter Main depth=1\n"
            "[qarvi-ir] enter Half depth=2\n"
            "[qarvi-ir] leave Half depth=2 flow=throw\n"
            "[qarvi-ir] enter Half depth=2\n"
            "[qarvi-ir] leave Half depth=2 flow=return\n"
            "[qarvi-ir] leave Main depth=1 flow=return\n");
  // Without the option the trace stays empty.
  EXPECT_EQ(run(module.get()).trace, "");
}

TEST_F(IrExecutorRun, PublicAndStaticCellsLiveForOneRun) {
  // Assigning through the untyped local text moves the type check of count to run time. Until its
  // first assignment count prints NULL, although it is declared INTEGER.
  Module module = compile(
      "PUBLIC count AS INTEGER\n"
      "FUNCTION Tick()\n  STATIC calls\n  IF calls == NULL\n    calls = 0\n  ENDIF\n  calls = calls + 1\n"
      "  RETURN calls\nENDFUNC\n"
      "FUNCTION Main()\n  LOCAL text\n  ? count, Tick(), Tick(), Tick()\n  count = 5\n  text = \"five\"\n"
      "  count = text\n  RETURN 0\nENDFUNC\n");
  // The second round runs the same module again. Cells kept from the first would make it print 5 4
  // 5 6 instead of NULL 1 2 3.
  for (int round = 0; round < 2; ++round) {
    const Outcome outcome = run(module.get());
    EXPECT_EQ(outcome.output, "NULL 1 2 3\n") << round;
    EXPECT_EQ(outcome.code, "YLR3004");
    EXPECT_EQ(outcome.message, "cannot assign STRING to INTEGER variable 'count'");
  }
}

// An ASYNC routine runs at its call and its outcome becomes a TASK that is already complete: AWAIT gives
// its value, and a failure inside it is the faulted TASK's error.
TEST_F(IrExecutorRun, AsyncRoutinesRunAtTheirCallAndAwaitGivesTheirOutcome) {
  // The "working" line comes before "called", which shows that the body runs at the call and not
  // at AWAIT. The call of Fails stands outside the TRY, so the run gets past it only because its
  // error is held back until AWAIT f, inside the TRY.
  Module module = compile(
      "ASYNC FUNCTION Work(n)\n  ? \"working\"\n  RETURN n * 2\nENDFUNC\n"
      "ASYNC FUNCTION Fails(z)\n  RETURN 1 / z\nENDFUNC\n"
      "FUNCTION Main()\n  LOCAL t, f\n  t = Work(21)\n  ? \"called\", TYPEOF(t)\n  f = Fails(0)\n"
      "  TRY\n    ? AWAIT f\n  CATCH e\n    ? e\n  ENDTRY\n  RETURN AWAIT t\nENDFUNC\n");
  const Outcome outcome = run(module.get());
  EXPECT_EQ(outcome.output, "working\ncalled TASK\nYLR3005: division by zero\n");
  EXPECT_EQ(outcome.code, "");
  EXPECT_EQ(outcome.value, "42");
}

TEST_F(IrExecutorRun, ImportsNeedALinkedModuleSet) {
  // The import is accepted when the module is compiled on its own; running it without the module
  // it names is what fails.
  Module module = compile(
      "MODULE greet VERSION \"1.0.0\"\nIMPORT FUNCTION Greeting FROM greet.util VERSION \"^1.0\"\nFUNCTION "
      "Main()\n  RETURN Greeting()\n"
      "ENDFUNC\n");
  const Outcome outcome = run(module.get());
  EXPECT_EQ(outcome.code, "YLR3024");
  EXPECT_EQ(outcome.message, "import 'Greeting' requires execution through a linked module set");
}

// ---- Hand-built IR: what the verifier keeps compiled code from reaching ------------------------------

TEST_F(IrExecutorRun, ARegisterReadMoreOftenThanCountedFailsAndAnUndefinedOneToo) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "regs.qarvi");
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t entry = yl_ir_add_block(&b, main, "entry");
  const uint32_t loop = yl_ir_add_block(&b, main, "loop");
  const uint32_t value = yl_ir_emit_const_integer(&b, main, entry, 5);
  // The value is defined once in entry, outside the loop, so later rounds have no new definition
  // to read.
  yl_ir_emit_jump(&b, main, entry, loop);
  yl_ir_emit_print(&b, main, loop, &value, 1); /* one counted read, taken again on every round */
  yl_ir_emit_jump(&b, main, loop, loop);
  Module twice = finish(&b);
  const Outcome consumed = run(twice.get());
  // The first round takes the one counted read and prints; the second round finds the register
  // used up.
  EXPECT_EQ(consumed.output, "5\n");
  EXPECT_EQ(consumed.code, "YLR3017");
  EXPECT_EQ(consumed.message, "IR value %0 was consumed more times than its verified static uses");

  yl_ir_builder_init(&b, "regs.qarvi");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  const uint32_t early = yl_ir_emit_const_integer(&b, f, bb, 1);
  yl_ir_emit_return(&b, f, bb, early);
  Module undefined = finish(&b);
  // The finished module is edited so that the constant defines %1 while the return still reads %0.
  // The register count is raised to 2 to keep %1 in range, which leaves the undefined read as the
  // error to be reported.
  undefined->functions[0].blocks[0].instructions[1].a = 0;
  undefined->functions[0].blocks[0].instructions[0].result = 1; /* defines %1 instead */
  undefined->functions[0].register_count = 2;
  EXPECT_EQ(run(undefined.get()).message, "IR read undefined value %0");
}

TEST_F(IrExecutorRun, StructuralErrorsEndTheFrameWithoutReachingItsHandlers) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "shape.qarvi");
  // Sets the source position for what is built next, which is where the 3:1 expected below comes
  // from.
  yl_ir_builder_at(&b, "shape.qarvi", 3, 1);
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t e = yl_ir_add_slot(&b, main, "e", "ANY", YL_IR_STORAGE_CATCH);
  const uint32_t entry = yl_ir_add_block(&b, main, "entry");
  const uint32_t body = yl_ir_add_block(&b, main, "body");
  const uint32_t handler = yl_ir_add_block(&b, main, "handler");
  const uint32_t after = yl_ir_add_block(&b, main, "after");
  // The TRY is open when body falls through. Had its handler been entered, control would have
  // reached after and the run would have returned 0, so the YLR3017 result proves that it was
  // bypassed.
  yl_ir_emit_try_enter(&b, main, entry, handler, YL_IR_NONE, after);
  yl_ir_emit_jump(&b, main, entry, body);
  yl_ir_emit_const_null(&b, main, body); /* no terminator */
  yl_ir_emit_catch_bind(&b, main, handler, e);
  yl_ir_emit_jump(&b, main, handler, after);
  yl_ir_emit_return(&b, main, after, yl_ir_emit_const_integer(&b, main, after, 0));
  Module module = finish(&b);
  const Outcome outcome = run(module.get());
  EXPECT_EQ(outcome.code, "YLR3017");
  EXPECT_EQ(outcome.message, "IR block bb1 ('body.1') fell through without a terminator");
  EXPECT_EQ(outcome.where, "3:1");

  // The function has blocks 0 to 3, so 9 lies outside it and the frame fails on entry, before it
  // reaches an instruction.
  module->functions[0].entry_block = 9;
  EXPECT_EQ(run(module.get()).message, "IR frame entered invalid block bb9 in function 'Main'");
}

TEST_F(IrExecutorRun, ErrorsInsideTheIrAreThrownWhereTryCanCatchThem) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "throw.qarvi");
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t e = yl_ir_add_slot(&b, main, "e", "ANY", YL_IR_STORAGE_CATCH);
  const uint32_t entry = yl_ir_add_block(&b, main, "entry");
  const uint32_t handler = yl_ir_add_block(&b, main, "handler");
  const uint32_t after = yl_ir_add_block(&b, main, "after");
  yl_ir_emit_try_enter(&b, main, entry, handler, YL_IR_NONE, after);
  yl_ir_emit_jump(&b, main, entry, after);
  // The counterpart of the test above: here the handler does run, stores the error in e and
  // returns it, so the run succeeds with the error as its value.
  yl_ir_emit_catch_bind(&b, main, handler, e);
  yl_ir_emit_return(&b, main, handler, yl_ir_emit_load_slot(&b, main, handler, e));
  yl_ir_emit_return(&b, main, after, yl_ir_emit_const_null(&b, main, after));
  Module module = finish(&b);
  // Instruction 0 of the entry block opens the TRY and instruction 1 is the jump. Only blocks 0 to
  // 2 exist. The target is changed after finish, so the module is built from valid IR and goes
  // wrong while the TRY is active.
  module->functions[0].blocks[entry].instructions[1].a = 7; /* no such block */
  const Outcome outcome = run(module.get());
  EXPECT_TRUE(outcome.success);
  // Searches for the message because an error's text also carries its code in front, as in
  // "YLR3005: division by zero".
  EXPECT_NE(outcome.value.find("IR branch target bb7 is invalid in function 'Main'"), std::string::npos)
      << outcome.value;
}

}  // namespace
