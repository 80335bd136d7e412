// The tree interpreter's run: options, contexts, the entry routine, exit codes, the step and depth limits
// (deep recursion included), call traces, PUBLIC and STATIC cells, the services built-ins ask of it, and
// the class and code-block metadata it builds from declarations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engines/support/tree_run.h"
#include "support/entered_runtime.h"

namespace {

using treetest::Outcome;
using treetest::Program;
using treetest::run;

// Test bodies start with context_ already entered, which is why the context test below can leave
// it and must enter it again.
class TreeInterpreterRun : public fixture::EnteredRuntime {};

// Passing no options gives the entry name Main and the limits that yl_interpreter_options_init
// sets.
TEST_F(TreeInterpreterRun, MissingOptionsRunMainInAFreshContextOfTheDefaultRuntime) {
  Program program("FUNCTION Main()\n  RETURN 7\nENDFUNC\n");
  YLInterpreterResult result = yl_interpret_program(program.tree(), nullptr);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.steps, 2u); /* the statement and its literal */
  // Freeing also resets the result, so the value and the exit code can still be read afterwards
  // and show NULL and 0 instead of the 7 of the run.
  yl_interpret_result_free(&result);
  EXPECT_EQ(result.value.kind, YL_VALUE_NULL);
  EXPECT_EQ(result.exit_code, 0);
  yl_interpret_result_free(nullptr);

  // The defaults are pinned because other tests lean on them: the recursion test expects a refusal
  // at depth 256 without setting a limit.
  YLInterpreterOptions options;
  yl_interpreter_options_init(&options);
  EXPECT_STREQ(options.entry_name, "Main");
  EXPECT_EQ(options.step_limit, 10000000u);
  EXPECT_EQ(options.call_depth_limit, 256u);
}

// A whole number is reduced modulo 256 into 0..255, so -1 gives 255 and 300 gives 300 - 256 = 44.
// 3.0 counts as whole, while 3.5, a string, NULL and a literal one past the largest 64-bit INTEGER
// give 0. None of these values makes the run fail.
TEST_F(TreeInterpreterRun, ExitCodesFollowTheReturnedValue) {
  const struct {
    const char* value;
    int exit_code;
  } cases[] = {{"-1", 255},  {"256", 0},  {"-256", 0},
               {"300", 44},  {"3.0", 3},  {"3.5", 0},
               {"\"7\"", 0}, {"NULL", 0}, {"9223372036854775808", 0}};
  for (const auto& c : cases) {
    const Outcome outcome = run(std::string("FUNCTION Main()\n  RETURN ") + c.value + "\nENDFUNC\n");
    EXPECT_TRUE(outcome.success) << c.value << ": " << outcome.message;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.value;
  }
}

// The lookup covers top-level routines: the method Peek and the class Box are reported as not
// found, not as being of the wrong kind. Parameters rule a routine out whether they stand in
// parentheses, as in Needs, or in a PARAMETERS statement in the body, as in Legacy.
TEST_F(TreeInterpreterRun, TheEntryIsATopLevelParameterlessFunctionOrProcedureOfAnyLetterCase) {
  Program program(
      "CLASS Box\n  METHOD Peek()\n    RETURN 1\n  ENDMETHOD\nENDCLASS\n"
      "FUNCTION Needs(x)\n  RETURN x\nENDFUNC\n"
      "PROCEDURE Legacy\n  PARAMETERS a\nENDPROC\n"
      "PROCEDURE Main\n  ? \"main\"\nENDPROC\n");
  // An empty code and message stand for a run that succeeds; "main" does so although the routine
  // is declared as Main.
  const struct {
    const char* entry;
    const char* code;
    const char* message;
  } cases[] = {
      {"main", "", ""},
      {"Nope", "YLR3001", "entry routine 'Nope' was not found"},
      {"Peek", "YLR3001", "entry routine 'Peek' was not found"},
      {"Box", "YLR3001", "entry routine 'Box' was not found"},
      {"Needs", "YLR3002", "entry routine 'Needs' must not declare parameters"},
      {"Legacy", "YLR3002", "entry routine 'Legacy' must not declare parameters"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(program.tree(), [&](YLInterpreterOptions& o) { o.entry_name = c.entry; });
    EXPECT_EQ(outcome.code, c.code) << c.entry;
    EXPECT_EQ(outcome.message, c.message) << c.entry;
    EXPECT_EQ(outcome.stack, "") << c.entry;
    // A refused entry fails before anything executes, so no step is counted and, as checked above,
    // no frame appears in the stack.
    if (c.code[0] != '\0') {
      EXPECT_EQ(outcome.steps, 0u) << c.entry;
    }
  }
  // An empty entry name falls back to Main, as missing options do.
  EXPECT_EQ(run(program.tree(), [](YLInterpreterOptions& o) { o.entry_name = ""; }).output, "main\n");
  EXPECT_EQ(run(program.tree(), [](YLInterpreterOptions& o) { o.entry_name = "Needs"; }).where, "1:1");
}

TEST_F(TreeInterpreterRun, TheRootMustBeAProgram) {
  Program block(treetest::node(YL_AST_BLOCK, nullptr));
  const Outcome outcome = run(block.tree());
  EXPECT_EQ(outcome.code, "YLR3009");
  EXPECT_EQ(outcome.message, "expected Program AST root");
  // The cast selects the overload of run that takes a tree, since run also accepts source text. A
  // null tree gets the same code as a root of the wrong kind, and a failed run reports exit code
  // 1.
  const Outcome missing = run(static_cast<const YLAstNode*>(nullptr));
  EXPECT_EQ(missing.code, "YLR3009");
  EXPECT_EQ(missing.exit_code, 1);
}

// A null context is refused with an error result, whereas a context that exists but is not entered
// is entered by the run and left again at its end.
TEST_F(TreeInterpreterRun, ContextsAreEnteredForTheRunOrRefused) {
  Program program("FUNCTION Main()\n  RETURN 4\nENDFUNC\n");
  YLInterpreterResult none = yl_interpret_program_in_context(nullptr, program.tree(), nullptr);
  const Outcome required = irtest::take(none);
  EXPECT_EQ(required.code, "YLR3016");
  EXPECT_EQ(required.message, "an execution context is required");

  YLExecutionContext* idle = yl_execution_context_create(runtime_, nullptr);
  // The fixture's context is left first, so that the thread has none entered and the run itself
  // has to enter idle.
  ASSERT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
  YLInterpreterResult entered = yl_interpret_program_in_context(idle, program.tree(), nullptr);
  EXPECT_EQ(irtest::take(entered).exit_code, 4);
  // The run must undo its own enter; otherwise idle would still be entered when it is destroyed
  // below.
  EXPECT_FALSE(yl_execution_context_is_entered(idle));
  // This restores the state the fixture set up, with context_ entered again.
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
  yl_execution_context_destroy(idle);
}

// The count has to be exact, because the step limit is compared with it. Here it is 1 + 2 + 3 + 18
// + 2 = 26. The target of an assignment costs nothing: n = 0 is two steps, the statement and its
// literal.
TEST_F(TreeInterpreterRun, EveryStatementExpressionNodeAndLoopRoundIsAStep) {
  Program program(
      "FUNCTION Main()\n  LOCAL i, n\n  n = 0\n  FOR i = 1 TO 3\n    n = (n + i)\n  NEXT\n  RETURN "
      "n\nENDFUNC\n");
  const Outcome unlimited = run(program.tree(), [](YLInterpreterOptions& o) { o.step_limit = UINT64_MAX; });
  ASSERT_TRUE(unlimited.success) << unlimited.message;
  /* LOCAL 1, n = 0: 2, FOR: 1 + 2 bounds + 3 rounds of (round 1, statement 1, grouping, +, n, i: 6), RETURN
   * n: 2 */
  EXPECT_EQ(unlimited.steps, 1u + 2u + 3u + 3u * 6u + 2u);

  // The limit is inclusive: a run of 26 steps succeeds under a limit of 26.
  const Outcome exact = run(program.tree(), [&](YLInterpreterOptions& o) { o.step_limit = unlimited.steps; });
  EXPECT_TRUE(exact.success);

  const Outcome one = run(program.tree(), [](YLInterpreterOptions& o) { o.step_limit = 1; });
  EXPECT_EQ(one.code, "YLR3007");
  EXPECT_EQ(one.message, "execution step limit of 1 was exceeded");
  EXPECT_EQ(one.steps, 2u); /* the refused step is counted too */
  EXPECT_EQ(one.stack, "Main@3:3");

  /* the error of a refused step is caught like any other, and every later step fails again */
  const Outcome caught =
      run("FUNCTION Main()\n  TRY\n    DO WHILE .T.\n    ENDDO\n  CATCH e\n    ? \"caught\"\n  ENDTRY\n  "
          "RETURN 0\nENDFUNC\n",
          [](YLInterpreterOptions& o) { o.step_limit = 50; });
  EXPECT_EQ(caught.code, "YLR3007");
  // The PRINT inside CATCH is a step as well, so it fails before it writes anything.
  EXPECT_EQ(caught.output, "");
}

// Two bounds are tested apart: the configured call depth, and the native stack of the thread,
// which routine calls must not use up however deep they go.
TEST_F(TreeInterpreterRun, CallDepthIsLimitedAndDeepRecursionCostsNoNativeStack) {
  // Down adds 1 on the way back from each level, so Down(39000) returns 39000. It needs 39001
  // frames of its own and one for Main, 39002 in all, which lies above the default limit and below
  // the 40000 set later.
  Program program(
      "FUNCTION Down(n)\n  IF n == 0\n    RETURN 0\n  ENDIF\n  RETURN Down(n - 1) + 1\nENDFUNC\n"
      "FUNCTION Main()\n  RETURN Down(39000) % 256\nENDFUNC\n");
  const Outcome limited = run(program.tree());
  EXPECT_EQ(limited.code, "YLR3008");
  EXPECT_EQ(limited.message, "call depth limit of 256 was exceeded while invoking 'Down'");
  EXPECT_EQ(limited.where, "5:10");
  // Frames in the stack text are joined by '<', so 255 separators mean 256 frames: Main and 255
  // calls of Down. The call that would be frame 257 is the one refused.
  EXPECT_EQ(std::count(limited.stack.begin(), limited.stack.end(), '<'), 255); /* 256 frames */

  const Outcome deep = run(program.tree(), [](YLInterpreterOptions& o) { o.call_depth_limit = 40000; });
  EXPECT_TRUE(deep.success) << deep.message;
  // 39000 is 152 * 256 + 88, so the exit code is 88; a wrong number of returns would change it.
  EXPECT_EQ(deep.exit_code, 39000 % 256);

  // Recursion without an end must stop at the configured limit as well, with an ordinary error
  // instead of a native stack overflow.
  const Outcome endless =
      run("FUNCTION F(n)\n  RETURN F(n + 1)\nENDFUNC\nFUNCTION Main()\n  RETURN F(0)\nENDFUNC\n",
          [](YLInterpreterOptions& o) { o.call_depth_limit = 40000; });
  EXPECT_EQ(endless.code, "YLR3008");
  EXPECT_EQ(endless.message, "call depth limit of 40000 was exceeded while invoking 'F'");
}

// Unlike plain routine calls, a block called through the built-in EVAL does use native stack in
// each round. The limit of 1000000 is set high enough that the stack reserve runs out first. Both
// refusals share the code YLR3008, so the message is what tells them apart.
TEST_F(TreeInterpreterRun, CodeBlocksCallingThemselvesThroughEvalNestUntilTheStackReserveEnds) {
  const Outcome outcome =
      run("FUNCTION Main()\n  LOCAL f\n  f = {|g, n| EVAL(g, g, n + 1) }\n  RETURN EVAL(f, f, 0)\nENDFUNC\n",
          [](YLInterpreterOptions& o) { o.call_depth_limit = 1000000; });
  EXPECT_EQ(outcome.code, "YLR3008");
  EXPECT_NE(outcome.message.find("exhausted the thread's stack reserve"), std::string::npos)
      << outcome.message;
}

// Half(0) fails and is caught, Half(5) gives 2 and b() gives 1, hence exit code 3. The failed call
// still gets its leave line, marked as an error, so enter and leave lines stay paired. The call of
// b leaves no line.
TEST_F(TreeInterpreterRun, CallTracesNameEveryEnterAndLeaveButNoCodeBlock) {
  Program program(
      "FUNCTION Half(n)\n  RETURN 10 / n\nENDFUNC\n"
      "FUNCTION Main()\n  LOCAL b\n  b = {|| 1 }\n  TRY\n    Half(0)\n  CATCH e\n  ENDTRY\n  RETURN Half(5) "
      "+ b()\nENDFUNC\n");
  const Outcome traced = run(program.tree(), [](YLInterpreterOptions& o) { o.trace_calls = 1; });
  EXPECT_EQ(traced.exit_code, 3);
  EXPECT_EQ(traced.trace,
            "trace: enter Main (depth=1)\n"
            "trace: enter Half (depth=2)\n"
            "trace: leave Half (depth=2, error)\n"
            "trace: enter Half (depth=2)\n"
            "trace: leave Half (depth=2, ok)\n"
            "trace: leave Main (depth=1, ok)\n");
  EXPECT_EQ(run(program.tree()).trace, "");
}

// Setup is never called, yet its PUBLIC label can be read in Main as NULL, so PUBLIC declarations
// are collected from routine bodies before the entry starts. Tick and Bump each have a STATIC
// named calls and do not share it: one counts 1, 2, 3, the other 100, 101.
TEST_F(TreeInterpreterRun, PublicCellsExistBeforeTheEntryAndStaticCellsKeepCountingForOneRun) {
  Program program(
      "PUBLIC count AS INTEGER\n"
      "PROCEDURE Setup\n  PUBLIC label AS STRING\nENDPROC\n"
      "FUNCTION Tick()\n  STATIC calls\n  IF calls == NULL\n    calls = 0\n  ENDIF\n  calls = calls + 1\n"
      "  RETURN calls\nENDFUNC\n"
      "CLASS Counter\n  METHOD Bump()\n    STATIC calls\n    IF calls == NULL\n      calls = 99\n    ENDIF\n"
      "    calls = calls + 1\n    RETURN calls\n  ENDMETHOD\nENDCLASS\n"
      "FUNCTION Main()\n  LOCAL c\n  c = NEW Counter()\n  ? count, label, Tick(), Tick(), c.Bump(), "
      "c.Bump(), Tick()\n"
      "  count = 5\n  label = 5\n  RETURN 0\nENDFUNC\n");
  // The same tree runs twice to show that the cells belong to a run. Had they outlived the first
  // one, the second would print 5 for count and 4 for the first Tick.
  for (int round = 0; round < 2; ++round) {
    const Outcome outcome = run(program.tree());
    EXPECT_EQ(outcome.output, "NULL NULL 1 2 100 101 3\n") << round;
    EXPECT_EQ(outcome.code, "YLR3004");
    // The declared type of a PUBLIC holds for assignments made in other routines: label is typed
    // in Setup and refused in Main.
    EXPECT_EQ(outcome.message, "cannot assign INTEGER to STRING variable 'label'");
  }
}

// METHODS includes the inherited Shared and lists Name once although both classes declare it.
// HASMETHOD finds "shared" in any letter case.
TEST_F(TreeInterpreterRun, BuiltInsSeeTheProgramsClassesAndCallItsCodeBlocks) {
  const Outcome outcome =
      run("CLASS Base\n  METHOD Shared()\n  ENDMETHOD\n  METHOD Name()\n  ENDMETHOD\nENDCLASS\n"
          "CLASS Child AS Base\n  METHOD Name()\n  ENDMETHOD\n  METHOD Own()\n  ENDMETHOD\nENDCLASS\n"
          "FUNCTION Main()\n  LOCAL c\n  c = NEW Child()\n"
          "  ? METHODS(c), HASMETHOD(c, \"shared\"), HASMETHOD(c, \"Other\"), EVAL({|x| x * 2 }, 21)\n"
          "  RETURN 0\nENDFUNC\n");
  EXPECT_EQ(outcome.output, "[\"Name\", \"Own\", \"Shared\"] .T. .F. 42\n") << outcome.message;
}

// The body of an ASYNC routine runs during the call, so "working" comes before "called". An error
// inside it is kept in the task: Fails(0) itself goes through, and the division error is raised by
// AWAIT f, where TRY can catch it.
TEST_F(TreeInterpreterRun, AsyncRoutinesRunAtTheirCallAndAwaitGivesTheirOutcome) {
  const Outcome outcome =
      run("ASYNC FUNCTION Work(n)\n  ? \"working\"\n  RETURN n * 2\nENDFUNC\n"
          "ASYNC FUNCTION Fails(z)\n  RETURN 1 / z\nENDFUNC\n"
          "FUNCTION Main()\n  LOCAL t, f\n  t = Work(21)\n  ? \"called\", TYPEOF(t)\n  f = Fails(0)\n"
          "  TRY\n    ? AWAIT f\n  CATCH e\n    ? e\n  ENDTRY\n  RETURN AWAIT t\nENDFUNC\n");
  EXPECT_EQ(outcome.output, "working\ncalled TASK\nYLR3005: division by zero\n") << outcome.message;
  EXPECT_EQ(outcome.code, "");
  EXPECT_EQ(outcome.value, "42");
  const Outcome awaited = run("FUNCTION Main()\n  RETURN AWAIT 1\nENDFUNC\n");
  EXPECT_EQ(awaited.code, "YLR3030");
  EXPECT_EQ(awaited.message, "AWAIT requires a TASK value and execution context");
}

// No fixture is used, because each thread brings a runtime of its own. The parsed program is the
// one thing the four runs share.
TEST(TreeInterpreterThread, RunsOnSeveralThreadsAtOnceKeepTheirOwnState) {
  Program program(
      "FUNCTION Fib(n)\n  IF n < 2\n    RETURN n\n  ENDIF\n  RETURN Fib(n - 1) + Fib(n - 2)\nENDFUNC\n"
      "FUNCTION Main()\n  STATIC calls\n  LOCAL f\n  f = {|x| Fib(x) }\n  RETURN EVAL(f, 15) % "
      "256\nENDFUNC\n");
  int exit_codes[4] = {};
  std::vector<std::thread> threads;
  // The loop variable refers to an element of exit_codes, and the lambda captures that element.
  // Each thread therefore writes to its own int, and no lock is needed.
  for (int& exit_code : exit_codes)
    threads.emplace_back([&program, &exit_code] {
      YLRuntime* runtime = yl_runtime_create(nullptr, nullptr);
      YLInterpreterOptions options;
      yl_interpreter_options_init(&options);
      options.runtime = runtime;
      YLInterpreterResult result = yl_interpret_program(program.tree(), &options);
      // A successful exit code lies in 0..255, so -1 cannot be mistaken for one.
      exit_code = result.success ? result.exit_code : -1;
      // The result is freed while the runtime that produced it still exists.
      yl_interpret_result_free(&result);
      yl_runtime_destroy(runtime);
    });
  // The exit codes may be read only after every thread has been joined.
  for (std::thread& thread : threads) thread.join();
  // Fib(15) is 610, so each thread must report 610 - 2 * 256 = 98.
  for (int exit_code : exit_codes) EXPECT_EQ(exit_code, 610 % 256);
}

// ---- Metadata from declarations ----------------------------------------------------------------------

const YLAstNode* top_level(const YLAstNode* program, const char* name) {
  // Names are compared with exact case, and children without a text are skipped. The pointer
  // returned belongs to the program's tree; a name that is not found gives nullptr.
  for (uint64_t i = 0; i < program->child_count; ++i)
    if (program->children[i]->text != nullptr && std::string(program->children[i]->text) == name)
      return program->children[i];
  return nullptr;
}

// Members of Base come first, in their order, then the new ones of Child. A method that overrides
// takes the slot of the one it replaces, matched in any letter case: speak lands at index 0,
// before Keep and Own.
TEST_F(TreeInterpreterRun, ClassMetadataTakesTheBaseMembersFirstAndOverridesInPlace) {
  Program program(
      "CLASS Base\n  PROPERTY a\n  METHOD Speak(x, y) AS STRING\n  ENDMETHOD\n  METHOD Keep()\n  "
      "ENDMETHOD\nENDCLASS\n"
      "CLASS Child AS Base\n  PROPERTY b AS INTEGER\n  METHOD speak()\n  ENDMETHOD\n  METHOD Own(z)\n  "
      "ENDMETHOD\n"
      "ENDCLASS\n"
      "CLASS Loop1 AS Loop2\nENDCLASS\nCLASS Loop2 AS Loop1\nENDCLASS\n");
  YLClassMetadata* child =
      yl_class_metadata_from_ast(nullptr, program.tree(), top_level(program.tree(), "Child"));
  ASSERT_NE(child, nullptr);
  EXPECT_STREQ(yl_class_metadata_name(child), "Child");
  EXPECT_STREQ(yl_class_metadata_base_name(child), "Base");
  EXPECT_EQ(yl_class_metadata_source(child).line, 8);
  ASSERT_EQ(yl_class_metadata_property_count(child), 2u);
  EXPECT_STREQ(yl_class_metadata_property(child, 0)->name, "a");
  // A member declared without a type is reported as ANY.
  EXPECT_STREQ(yl_class_metadata_property(child, 0)->type_name, "ANY");
  EXPECT_STREQ(yl_class_metadata_property(child, 1)->type_name, "INTEGER");
  ASSERT_EQ(yl_class_metadata_method_count(child), 3u);
  const YLMethodDescriptor* speak = yl_class_metadata_method(child, 0);
  EXPECT_STREQ(speak->name, "speak");
  // The override replaces the whole descriptor: nothing remains of the STRING result and the two
  // parameters of Speak.
  EXPECT_STREQ(speak->return_type_name, "ANY");
  EXPECT_EQ(speak->parameter_count, 0u);
  EXPECT_STREQ(yl_class_metadata_method(child, 1)->name, "Keep");
  EXPECT_STREQ(yl_class_metadata_method(child, 2)->parameter_names[0], "z");
  yl_class_metadata_release(child);

  /* without the program no base is looked up; a cyclic chain and other nodes give none */
  YLClassMetadata* alone = yl_class_metadata_from_ast(nullptr, nullptr, top_level(program.tree(), "Child"));
  // What is left is b, the property Child declares itself.
  EXPECT_EQ(yl_class_metadata_property_count(alone), 1u);
  yl_class_metadata_release(alone);
  // Loop1 leads to Loop2 and back again, so the walk along the bases has to notice the cycle
  // instead of running forever.
  EXPECT_EQ(yl_class_metadata_from_ast(nullptr, program.tree(), top_level(program.tree(), "Loop1")), nullptr);
  EXPECT_EQ(yl_class_metadata_from_ast(nullptr, program.tree(), program.tree()), nullptr);
}

TEST_F(TreeInterpreterRun, CodeBlockMetadataNamesItsParametersAndCaptures) {
  Program program("FUNCTION Main()\n  RETURN {|a, b| a + b + c }\nENDFUNC\n");
  // The path goes from Main to its body, the RETURN statement and then the returned expression.
  // The check of the kind below stops the test if the tree has another shape.
  const YLAstNode* block = program.tree()->children[0]->children[1]->children[0]->children[0];
  ASSERT_EQ(block->kind, YL_AST_CODE_BLOCK);
  // The capture names are supplied by the caller with their count; the block node supplies the
  // parameters and the line.
  const char* captures[] = {"c"};
  YLCallableMetadata* metadata = yl_callable_metadata_from_codeblock_ast(nullptr, block, captures, 1);
  ASSERT_NE(metadata, nullptr);
  const YLCallableDescriptor* descriptor = yl_callable_metadata_descriptor(metadata);
  EXPECT_STREQ(descriptor->name, "<codeblock>");
  EXPECT_STREQ(descriptor->return_type_name, "ANY");
  EXPECT_EQ(descriptor->line, 2);
  ASSERT_EQ(descriptor->parameter_count, 2u);
  EXPECT_STREQ(descriptor->parameter_names[1], "b");
  ASSERT_EQ(descriptor->capture_count, 1u);
  EXPECT_STREQ(descriptor->capture_names[0], "c");
  yl_callable_metadata_release(metadata);
  // A node that is no code block gives no metadata.
  EXPECT_EQ(yl_callable_metadata_from_codeblock_ast(nullptr, program.tree(), nullptr, 0), nullptr);
}

}  // namespace
