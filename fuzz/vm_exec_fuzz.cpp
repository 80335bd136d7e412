// Fuzz target over execution: Qarvi programs are compiled and each one runs on fresh VMs along the
// dispatch loop's fast path and along paths that execute one instruction at a time (a debug hook on
// every instruction, the profiler) or enter frames the long way (call tracing, a call hook), without a
// step limit and then with one that stops the run at an instruction picked from the input. Any
// difference in output, success, exit code, returned or ERROR value (code, message, location, call
// stack) or steps executed aborts with both outcomes; so do a limited run that does not end as a
// prefix of the whole run, a path that sees another number of instructions than the run counted, and
// a VM or runtime that cannot be destroyed afterwards or leaves memory behind.
//
// Inputs: a first byte 0 makes the rest choices of the program generator (four bytes of run plan,
// then the program's). Any other input is Qarvi source up to its first NUL byte, and the bytes after
// that NUL (a hash of the input when there is none) are the run plan. Sources that do not compile,
// that could behave differently from run to run (the clock, sleeping, runtime ids, tasks, imports), that
// reach outside the process (files, the network, the terminal, forms, other threads) or that call
// JSONENCODE (whose text can double with each level of a shared array) are skipped; a
// generated program that does not compile is a fault of the generator or the compiler and aborts.
//
// fuzz/vm_exec.options turns libFuzzer's entropic schedule off: with the hundred thousand features a
// compile and six runs touch, its bookkeeping took two thirds of the time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/compile_driver.h"
#include "program/bytecode_module.h"
#include "program/ir.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"
#include "vm/vm.h"
#include "vm_exec/execution.h"
#include "vm_exec/program_generator.h"

namespace {

using vmfuzz::Limits;
using vmfuzz::Outcome;
using vmfuzz::Path;

constexpr size_t kMaxSource = 64 * 1024;
constexpr const char* kSourceName = "fuzz.qarvi";

struct Plan {
  uint64_t call_depth = 0;
  Path stepped = Path::kStepped;
  Path other = Path::kProfiled;
  uint32_t stop_at = 0; /* where the limited runs stop, in 1/65536 of the whole run */
};

constexpr Path kOtherPaths[] = {Path::kProfiled, Path::kProfileSink, Path::kTraced, Path::kCallHook};

Plan plan_from(uint32_t bits) {
  Plan plan;
  plan.call_depth = 1 + (bits & 31u) + ((bits & 32u) != 0 ? 32u : 0u);
  plan.stepped = (bits & 64u) != 0 ? Path::kSteppedInspecting : Path::kStepped;
  plan.other = kOtherPaths[(bits >> 7) & 3u];
  plan.stop_at = bits >> 16;
  return plan;
}

uint32_t read_bits(const uint8_t* data, size_t size) {
  uint32_t bits = 0;
  for (size_t i = 0; i < size && i < 4; ++i) bits |= static_cast<uint32_t>(data[i]) << (8 * i);
  return bits;
}

uint32_t hash_bits(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

/* A built-in that does the same in every run: the others reach the clock, files, the network, the
 * terminal, the host, other threads or the process's randomness, which a fuzzed program must not touch.
 * One that expands shared structure is left out too: an encoded DAG of arrays doubles with every level,
 * so one call could exhaust the fuzzer's memory. */
bool repeatable_builtin(const char* name) {
  const YLBuiltinRow* row = yl_builtin_row_for_id(yl_builtin_id_for_name(name));
  return row != nullptr && (row->traits & YL_BUILTIN_REPEATABLE) != 0 && (row->traits & YL_BUILTIN_EXPANDS) == 0;
}

/* A module every run of which does the same: no imports, tasks or unrepeatable built-ins. */
bool repeatable(const YLBytecodeModule* module) {
  if (yl_bytecode_module_import_count(module) != 0) return false;
  const YLIrModule* ir = yl_bytecode_ir_module(module);
  for (uint64_t f = 0; f < ir->function_count; ++f) {
    const YLIrFunction& function = ir->functions[f];
    for (uint64_t b = 0; b < function.block_count; ++b) {
      const YLIrBlock& block = function.blocks[b];
      for (uint64_t i = 0; i < block.instruction_count; ++i) {
        const YLIrInstruction& instruction = block.instructions[i];
        switch (instruction.opcode) {
          case YL_IR_OP_CALL_BUILTIN:
            if (!repeatable_builtin(instruction.text)) return false;
            break;
          case YL_IR_OP_CALL_IMPORT:
          case YL_IR_OP_NEW_IMPORT_OBJECT:
          case YL_IR_OP_CALL_NATIVE:
          case YL_IR_OP_CALL_ASYNC_DIRECT:
          case YL_IR_OP_AWAIT:
            return false;
          default:
            break;
        }
      }
    }
  }
  return true;
}

[[noreturn]] void fail(const std::string& source, const Limits& limits, const std::string& what) {
  std::fprintf(stderr, "==== vm_exec: %s\n==== step limit %llu, call depth limit %llu\n==== program:\n%s\n",
               what.c_str(), static_cast<unsigned long long>(limits.steps),
               static_cast<unsigned long long>(limits.call_depth), source.c_str());
  std::abort();
}

void expect_agreement(const std::string& source, const Limits& limits, Path path_a, const Outcome& a,
                      Path path_b, const Outcome& b) {
  const bool with_trace = path_a != Path::kTraced && path_b != Path::kTraced;
  const std::string diff = vmfuzz::differences(a, b, with_trace);
  if (diff.empty()) return;
  fail(source, limits,
       std::string("the ") + vmfuzz::path_name(path_a) + " and " + vmfuzz::path_name(path_b) +
           " paths differ\n" + diff + "==== " + vmfuzz::path_name(path_a) + ":\n" + vmfuzz::describe(a) +
           "\n==== " + vmfuzz::path_name(path_b) + ":\n" + vmfuzz::describe(b));
}

bool stopped_by_step_limit(const Outcome& outcome) {
  return !outcome.success && outcome.error.compare(0, 8, "YLR3007 ") == 0;
}

/* A path that sees every instruction saw as many as the run counted: all of them, or exactly the limit
 * when the limit stopped the run (each instruction refused past it still counts a step). */
void expect_counted(const std::string& source, const Limits& limits, Path path, const Outcome& outcome) {
  if (!vmfuzz::counts_instructions(path) || outcome.over_budget) return;
  const uint64_t expected = stopped_by_step_limit(outcome) ? limits.steps : outcome.steps;
  if (outcome.instruction_events == expected) return;
  fail(source, limits,
       std::string("the ") + vmfuzz::path_name(path) + " path saw " +
           std::to_string(outcome.instruction_events) + " instructions, not " + std::to_string(expected) +
           "\n" + vmfuzz::describe(outcome));
}

/* A run stopped by the step limit did what the whole run did up to there and failed at the limit. */
void expect_prefix(const std::string& source, const Limits& limits, const Outcome& whole,
                   const Outcome& limited) {
  const bool stopped = stopped_by_step_limit(limited) && limited.steps > limits.steps;
  const bool prefix = whole.output.compare(0, limited.output.size(), limited.output) == 0;
  if (stopped && prefix) return;
  fail(source, limits,
       "the run stopped by the step limit is not a prefix of the whole run\n==== whole:\n" +
           vmfuzz::describe(whole) + "\n==== limited:\n" + vmfuzz::describe(limited));
}

void exercise(const YLBytecodeModule* module, const std::string& source, const Plan& plan) {
  const Limits unlimited{YL_VM_UNLIMITED_STEPS, plan.call_depth};
  const Outcome watched = vmfuzz::run_module(module, plan.stepped, unlimited);
  uint64_t total = vmfuzz::kInstructionBudget;
  Outcome whole;
  if (watched.over_budget) {
    /* too much memory or output: no path may run it unwatched; too many steps: only limited runs */
    if (watched.instruction_events <= vmfuzz::kInstructionBudget) return;
  } else {
    expect_counted(source, unlimited, plan.stepped, watched);
    whole = vmfuzz::run_module(module, Path::kFast, unlimited);
    expect_agreement(source, unlimited, plan.stepped, watched, Path::kFast, whole);
    const Outcome other = vmfuzz::run_module(module, plan.other, unlimited);
    expect_agreement(source, unlimited, Path::kFast, whole, plan.other, other);
    expect_counted(source, unlimited, plan.other, other);
    total = whole.steps;
  }
  const Limits limited{1 + ((total * plan.stop_at) >> 16), plan.call_depth};
  const Outcome watched_limited = vmfuzz::run_module(module, plan.stepped, limited);
  if (watched_limited.over_budget) return;
  expect_counted(source, limited, plan.stepped, watched_limited);
  const Outcome fast_limited = vmfuzz::run_module(module, Path::kFast, limited);
  expect_agreement(source, limited, plan.stepped, watched_limited, Path::kFast, fast_limited);
  if (watched.over_budget) return;
  if (limited.steps >= whole.steps) {
    expect_agreement(source, limited, Path::kFast, whole, Path::kFast, fast_limited);
  } else {
    expect_prefix(source, limited, whole, fast_limited);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool generated = size > 0 && data[0] == 0;
  std::string source;
  uint32_t bits = 0;
  if (generated) {
    bits = read_bits(data + 1, size - 1);
    const size_t skip = size < 5 ? size : 5;
    source = vmfuzz::generate_program(data + skip, size - skip);
  } else {
    const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t length = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    source.assign(reinterpret_cast<const char*>(data), length);
    bits = nul != nullptr ? read_bits(nul + 1, size - length - 1) : hash_bits(data, size);
  }
  if (source.size() > kMaxSource) return 0;
  YLBytecodeModule* module = yl_driver_compile_module_memory_to(nullptr, kSourceName, source.data(),
                                                                source.size(), nullptr, nullptr);
  if (module == nullptr) {
    if (!generated) return 0;
    yl_bytecode_module_free(yl_driver_compile_module_memory_to(stderr, kSourceName, source.data(),
                                                               source.size(), nullptr, nullptr));
    fail(source, Limits{}, "a generated program does not compile");
  }
  if (generated || repeatable(module)) exercise(module, source, plan_from(bits));
  yl_bytecode_module_free(module);
  return 0;
}
