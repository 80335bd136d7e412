/* Call-trace lines, profiler counts, the profile sink and the debugger hook with frame inspection. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/ir_builder.h"
#include "vm/profiler.h"
#include "vm/support/vm_harness.h"
#include "vm/vm.h"

namespace {

using vmtest::encode;
using vmtest::nested_calls;
using vmtest::run;

// The tests run small modules with one observer switched on and compare its report with the known
// course of nested_calls: Main calls Mul, then Add, in 14 instructions. The observers are the
// call-trace text, the profile counters, a profile sink and a debug hook that can also abort the
// run. Most tests go through vmtest::run, which takes a function that fills in the configuration.
// The sink and the hook get their log through a void pointer set there, so that object must
// outlive the run.
TEST(VmTrace, WritesEnterAndLeaveLinesWithDepthAndFlow) {
  const vmtest::Outcome outcome = run(nested_calls(), [](YLVmConfig& config) { config.trace_calls = 1; });
  ASSERT_TRUE(outcome.success);
  EXPECT_EQ(outcome.trace,
            "[yvm-dispatch] enter Main depth=1\n"
            "[yvm-dispatch] enter Mul depth=2\n"
            "[yvm-dispatch] leave Mul depth=2 flow=return\n"
            "[yvm-dispatch] enter Add depth=2\n"
            "[yvm-dispatch] leave Add depth=2 flow=return\n"
            "[yvm-dispatch] leave Main depth=1 flow=return\n");
}

// A failing call still writes its leave line, so enter and leave stay paired and only the flow
// word differs. The uncaught INTEGER comes out as itself, 5.
TEST(VmTrace, FailedCallLeavesWithFlowThrow) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "throw.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  yl_ir_emit_throw(&b, f, bb, yl_ir_emit_const_integer(&b, f, bb, 5));
  const vmtest::Outcome outcome = run(encode(&b), [](YLVmConfig& config) { config.trace_calls = 1; });
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.value, "5");
  EXPECT_EQ(outcome.trace,
            "[yvm-dispatch] enter Main depth=1\n[yvm-dispatch] leave Main depth=1 flow=throw\n");
}

TEST(VmProfile, CountsCallsReturnsDepthAndOpcodesOfANestedCall) {
  const vmtest::Outcome outcome = run(nested_calls(), [](YLVmConfig& config) { config.profiling = 1; });
  ASSERT_TRUE(outcome.success);
  const uint64_t* w = outcome.profile.words;
  EXPECT_EQ(w[YL_VM_PROFILE_SIZE_WORD], 576u);
  EXPECT_EQ(w[YL_VM_PROFILE_CALLS], 3u);
  EXPECT_EQ(w[YL_VM_PROFILE_RETURNS], 3u);
  EXPECT_EQ(w[YL_VM_PROFILE_FAILURES], 0u);
  // Mul has returned before Add is called, so both run at depth 2 under Main at depth 1.
  EXPECT_EQ(w[YL_VM_PROFILE_MAX_DEPTH], 2u);
  EXPECT_EQ(w[YL_VM_PROFILE_MODULES], 1u);
  // The opcode counts below add up to this total: 3 constants, 2 calls, 4 slot loads, 2 binaries
  // and 3 returns make 14.
  EXPECT_EQ(w[YL_VM_PROFILE_INSTRUCTIONS], 14u);
  EXPECT_EQ(w[YL_VM_PROFILE_OPCODE_BASE + static_cast<int>(YL_IR_OP_CONST_INTEGER)], 3u);
  EXPECT_EQ(w[YL_VM_PROFILE_OPCODE_BASE + static_cast<int>(YL_IR_OP_CALL_DIRECT)], 2u);
  EXPECT_EQ(w[YL_VM_PROFILE_OPCODE_BASE + static_cast<int>(YL_IR_OP_LOAD_SLOT)], 4u);
  EXPECT_EQ(w[YL_VM_PROFILE_OPCODE_BASE + static_cast<int>(YL_IR_OP_BINARY)], 2u);
  EXPECT_EQ(w[YL_VM_PROFILE_OPCODE_BASE + static_cast<int>(YL_IR_OP_RETURN)], 3u);
}

// One VM runs the same module twice. If the counters carried over, the second snapshot would show
// 6 calls and not 3.
TEST(VmProfile, EveryRunStartsFromAClearedRecord) {
  YLVmConfig config;
  yl_vm_config_init(&config);
  config.profiling = 1;
  YLVm* vm = yl_vm_create(&config, nullptr);
  ASSERT_NE(vm, nullptr);
  YLBytecodeModule* module = nested_calls();
  for (int run = 0; run < 2; ++run) {
    YLVmExecutionResult result{};
    yl_vm_execute(&result, vm, module, nullptr);
    EXPECT_TRUE(result.success);
    // The result is freed before the snapshot, so the counters must come from the VM and not from
    // the result.
    yl_vm_execution_result_free(&result);
    YLVmProfile profile{};
    // The caller states the size of its record in word 0 before asking for a snapshot. 576 is
    // accepted; 575, one less, is refused below and the record's call count stays 0.
    profile.words[0] = 576;
    ASSERT_TRUE(yl_vm_profile_snapshot(vm, &profile));
    EXPECT_EQ(profile.words[YL_VM_PROFILE_CALLS], 3u) << "run " << run;
  }
  YLVmProfile short_record{};
  short_record.words[0] = 575;
  EXPECT_FALSE(yl_vm_profile_snapshot(vm, &short_record));
  EXPECT_EQ(short_record.words[YL_VM_PROFILE_CALLS], 0u);
  // Executing a module doesn't consume it, which is why it can run twice and is freed here.
  yl_bytecode_module_free(module);
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
}

struct SinkLog {
  std::vector<std::string> events;
};

// Turns an event into text such as "1:Mul", the kind and the routine, with "#" and the opcode
// added for instructions. The name can be null and is copied into the log, so the log keeps no
// pointer into the event.
void sink(YLVm*, const YLVmProfileEvent* event, void* data) {
  auto* log = static_cast<SinkLog*>(data);
  std::string text = std::to_string(event->kind);
  if (event->function_name != nullptr) text += std::string(":") + event->function_name;
  if (event->kind == YL_VM_PROFILE_EVENT_INSTRUCTION) text += "#" + std::to_string(event->opcode);
  log->events.push_back(text);
}

TEST(VmProfile, SinkReceivesInstructionEventsOnlyWhenAsked) {
  for (const bool instructions : {false, true}) {
    SinkLog log;
    const vmtest::Outcome outcome = run(nested_calls(), [&](YLVmConfig& config) {
      config.profile_sink = sink;
      config.profile_sink_data = &log;
      config.profile_sink_instruction_events = instructions ? 1 : 0;
    });
    ASSERT_TRUE(outcome.success);
    if (!instructions) {
      EXPECT_EQ(log.events,
                (std::vector<std::string>{"1:Main", "1:Mul", "2:Mul", "1:Add", "2:Add", "2:Main"}));
    } else {
      // The 6 enter and leave events plus 14 instructions make 20. The size is asserted first
      // because the next line indexes the log. Entry 1 directly follows Main's enter event and
      // pins the number of its first opcode.
      ASSERT_EQ(log.events.size(), 6u + 14u);
      EXPECT_EQ(log.events[1], "3:Main#3");
    }
  }
}

/* A hook that records events and answers abort to the n-th event of one kind. */
struct Debugger {
  uint32_t abort_kind = 0;
  // Counts from 1, since the hook increments seen before it compares.
  int abort_at = 1;
  int seen = 0;
  std::vector<std::string> events;
  std::string inspected;
};

int hook(YLVm*, const YLVmDebugEvent* event, const YLVmDebugView* view, void* data) {
  auto* debugger = static_cast<Debugger*>(data);
  std::string text = std::to_string(event->kind);
  if (event->function_name != nullptr) text += std::string(":") + event->function_name;
  debugger->events.push_back(text);
  // Inspects the stack only at Add's BINARY, when Add is running and Main is waiting below it.
  // Frame index 0 is the innermost, so Add is listed first.
  if (event->kind == YL_VM_DEBUG_EVENT_INSTRUCTION && event->function_name != nullptr &&
      std::string(event->function_name) == "Add" && event->opcode == YL_IR_OP_BINARY) {
    std::string& out = debugger->inspected;
    const uint64_t depth = yl_vm_debug_stack_depth(view);
    out += "depth=" + std::to_string(depth);
    for (uint64_t i = 0; i < depth; ++i) {
      YLVmDebugFrameInfo info{};
      info.struct_size = sizeof info;
      if (!yl_vm_debug_stack_frame(view, i, &info)) continue;
      out += std::string(" ") + info.function_name + "@" + std::to_string(info.depth);
    }
    YLVmDebugLocalInfo local{};
    // Deliberately too small: the call must refuse the record. If it were accepted, the marker
    // would end up in inspected and break the comparison.
    local.struct_size = 55;
    if (yl_vm_debug_frame_local(view, 0, 0, &local)) out += " short-record-accepted";
    local.struct_size = sizeof local;
    out += " locals=" + std::to_string(yl_vm_debug_frame_local_count(view, 0));
    if (yl_vm_debug_frame_local(view, 0, 0, &local)) {
      // The text and the local's record are both released by the hook, after their contents were
      // copied into out.
      char* value = yl_value_to_string(&local.value);
      out += std::string(" ") + local.name + ":" + local.type_name + ":" + local.storage + "=" + value;
      yl_value_string_free(value);
      yl_vm_debug_local_info_free(&local);
    }
    // Add has two locals, indexes 0 and 1, so 2 is the first index out of range.
    if (!yl_vm_debug_frame_local(view, 0, 2, &local)) out += " no-slot-2";
  }
  // Only events of the chosen kind are counted, and the equality holds once, so later events are
  // still recorded but not aborted again.
  if (event->kind == debugger->abort_kind && ++debugger->seen == debugger->abort_at) return YL_VM_DEBUG_ABORT;
  return 0;
}

vmtest::Outcome run_debugged(YLBytecodeModule* module, Debugger& debugger, bool instructions) {
  return run(module, [&](YLVmConfig& config) {
    config.debug_hook = hook;
    config.debug_hook_data = &debugger;
    config.debug_instruction_events = instructions ? 1 : 0;
  });
}

TEST(VmDebugger, ReportsRunAndRoutineEventsInOrder) {
  Debugger debugger;
  const vmtest::Outcome outcome = run_debugged(nested_calls(), debugger, false);
  ASSERT_TRUE(outcome.success);
  // Kinds 1 and 2 bracket the run here, while 3 and 4 are routine enter and leave. The profile
  // sink numbers its events differently: there 1 is enter and 2 is leave.
  EXPECT_EQ(debugger.events,
            (std::vector<std::string>{"1", "3:Main", "3:Mul", "4:Mul", "3:Add", "4:Add", "4:Main", "2"}));
}

TEST(VmDebugger, InspectsFramesAndLocalsDuringAnInstructionEvent) {
  Debugger debugger;
  const vmtest::Outcome outcome = run_debugged(nested_calls(), debugger, true);
  ASSERT_TRUE(outcome.success);
  EXPECT_EQ(debugger.inspected, "depth=2 Add@2 Main@1 locals=2 x:INTEGER:parameter=12 no-slot-2");
  // The terms are the 2 run events, 6 enter and leave events, 14 events before instructions and 11
  // after them, 33 in all.
  EXPECT_EQ(debugger.events.size(), 2u + 6u + 14u + 11u) << "after-instruction events skip the three returns";
}

TEST(VmDebugger, AbortAtRunStartRunsNothing) {
  Debugger debugger;
  debugger.abort_kind = YL_VM_DEBUG_EVENT_RUN_START;
  const vmtest::Outcome outcome = run_debugged(nested_calls(), debugger, false);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.code, "YLR3022");
  EXPECT_EQ(outcome.message, "execution was aborted by the YVM debugger hook");
  EXPECT_EQ(outcome.steps, 0u);
  // The abort is reported as kind 7 and the run end still follows. No kind 3 or 4 appears, since
  // Main was never entered.
  EXPECT_EQ(debugger.events, (std::vector<std::string>{"1", "7", "2"}));
}

TEST(VmDebugger, AbortAtRoutineEnterFailsTheCallBeforeItsFirstInstruction) {
  Debugger debugger;
  debugger.abort_kind = YL_VM_DEBUG_EVENT_ENTER;
  // The second enter event is Mul's. Mul and Main still get their leave events although Mul ran no
  // instruction, so the pairs stay balanced.
  debugger.abort_at = 2;
  const vmtest::Outcome outcome = run_debugged(nested_calls(), debugger, false);
  EXPECT_EQ(outcome.code, "YLR3022");
  EXPECT_EQ(outcome.steps, 3u) << "Main's two constants and the call";
  EXPECT_EQ(debugger.events, (std::vector<std::string>{"1", "3:Main", "3:Mul", "4:Mul", "4:Main", "7", "2"}));
}

TEST(VmDebugger, AbortAtLeaveTurnsANormalCompletionIntoTheAbortError) {
  Debugger debugger;
  debugger.abort_kind = YL_VM_DEBUG_EVENT_LEAVE;
  // Leave events come from Mul, Add and then Main, so the third arrives when all 14 instructions
  // are done. The run fails anyway, and the abort error replaces Main's result.
  debugger.abort_at = 3;
  const vmtest::Outcome outcome = run_debugged(nested_calls(), debugger, false);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.code, "YLR3022");
  EXPECT_EQ(outcome.steps, 14u);
}

// The abort is raised as an ordinary error at the instruction, so an enclosing CATCH can take it.
// The event comes before the PRINT executes, hence the empty output, and the handler's RETURN 7
// becomes the exit code.
TEST(VmDebugger, AbortAtAnInstructionInsideTryIsCaught) {
  /* Main: TRY { PRINT "never" } CATCH e { RETURN 7 } */
  YLIrBuilder b;
  const vmtest::TryMain t = vmtest::begin_try_main(&b, "try.qv");
  const uint32_t f = t.f, e = t.e, body = t.body, handler = t.handler, after = t.after;
  yl_ir_emit_print(&b, f, body, {yl_ir_emit_const_string(&b, f, body, "never")});
  yl_ir_emit_try_leave(&b, f, body, after, 0);
  yl_ir_emit_catch_bind(&b, f, handler, e);
  yl_ir_emit_return(&b, f, handler, yl_ir_emit_const_integer(&b, f, handler, 7));
  yl_ir_emit_return(&b, f, after, yl_ir_emit_const_integer(&b, f, after, 0));
  Debugger debugger;
  debugger.abort_kind = YL_VM_DEBUG_EVENT_INSTRUCTION;
  debugger.abort_at = 3; /* try.enter, const.string, print */
  const vmtest::Outcome outcome = run_debugged(encode(&b), debugger, true);
  EXPECT_TRUE(outcome.success) << outcome.message;
  EXPECT_EQ(outcome.exit_code, 7);
  EXPECT_EQ(outcome.output, "");
}

}  // namespace
