/* Runs of one compiled module for the execution fuzzer: each on a fresh VM, along one of the dispatch
 * loop's paths, with the output and trace streams captured in memory; and what a run produced, in the
 * form the fuzzer compares between paths.
 *
 * Each run gets a runtime of its own on a heap that counts what the runtime holds; the runtime must be
 * empty and destroyable once the VM is gone. The stepped paths (a debug hook on every instruction) also
 * watch the run: past a budget of instructions, runtime memory, output or time they abort it and mark
 * the outcome, so that a program which would exhaust the fuzzer's memory or time is noticed before any
 * path runs it unwatched. */
#ifndef QARVI_FUZZ_VM_EXEC_EXECUTION_H
#define QARVI_FUZZ_VM_EXEC_EXECUTION_H

#include <chrono>
#include <cstdint>
#include <string>

#include "program/bytecode_module.h"

namespace vmfuzz {

enum class Path {
  kFast,              /* nothing watches: fused groups and frames built straight from registers */
  kStepped,           /* a debug hook on every instruction: one instruction at a time */
  kSteppedInspecting, /* the same, and the hook reads the innermost frames and their locals */
  kProfiled,          /* the profile counters: one instruction at a time */
  kProfileSink,       /* a profile sink with instruction events: one instruction at a time */
  kTraced,            /* call tracing: fused groups, but every frame entered and left the long way */
  kCallHook,          /* a debug hook for calls only: fused groups, frames entered the long way */
};

const char* path_name(Path path);

/* True for the paths that count the instructions they see. */
bool counts_instructions(Path path);

/* The stepped paths' budgets. Time too: one instruction may render a map that holds itself twice,
 * tens of megabytes of text, and a loop can do that again and again. */
constexpr uint64_t kInstructionBudget = 100000;
constexpr uint64_t kMemoryBudget = 64u << 20;
constexpr uint64_t kOutputBudget = 1u << 20;
constexpr std::chrono::milliseconds kTimeBudget{1000};

struct Limits {
  uint64_t steps = 0; /* the VM's step limit (YL_VM_UNLIMITED_STEPS for none) */
  uint64_t call_depth = 0;
};

struct Outcome {
  bool success = false;
  int32_t exit_code = 0;
  uint64_t steps = 0;
  std::string output; /* PRINT lines */
  std::string trace;  /* the error stream: call-trace lines */
  std::string value;  /* the returned value, or the ERROR value, as text */
  std::string error;  /* an ERROR value's code, message, location and call stack */
  bool over_budget = false;
  uint64_t instruction_events = 0; /* instructions the hook, the sink or the profile counted */
};

/* Runs the module's Main on a new VM (aborting the process when the VM cannot be made or destroyed). */
Outcome run_module(const YLBytecodeModule* module, Path path, const Limits& limits);

/* The differences between two outcomes in what a program can observe (the trace only when asked),
 * one line each; empty when they agree. */
std::string differences(const Outcome& a, const Outcome& b, bool with_trace);

/* Everything of an outcome, for a report. */
std::string describe(const Outcome& outcome);

}  // namespace vmfuzz

#endif
