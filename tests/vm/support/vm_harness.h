/* Test harness of the VM tests: builds programs with the IR builder, encodes them to bytecode and runs
 * them on a fresh VM with captured output and trace streams. */
#ifndef QARVI_TESTS_VM_SUPPORT_VM_HARNESS_H
#define QARVI_TESTS_VM_SUPPORT_VM_HARNESS_H

#include <cstdio>
#include <functional>
#include <string>

#include "program/bytecode_module.h"
#include "program/ir_builder.h"
#include "vm/fast_path_counts.h"
#include "vm/vm.h"

namespace vmtest {

/* Finishes the builder, encodes and loads the module (failing the test on any error). */
YLBytecodeModule* encode(YLIrBuilder* builder);

/* The image of a module written as qasm text (failing the test on any error). `verified` false skips
 * the writer's verification, to make modules the verifier refuses on purpose. */
std::string assemble_image(const std::string& qasm, bool verified = true);

/* The module of qasm text, loaded; `verified` false skips the writer's and the loader's checks. */
YLBytecodeModule* assemble(const std::string& qasm, bool verified = true);

/* What one run produced. */
struct Outcome {
  bool success = false;
  int exit_code = -1;
  uint64_t steps = 0;
  std::string output;  /* PRINT lines */
  std::string trace;   /* error stream */
  std::string code;    /* ERROR code on failure */
  std::string message; /* ERROR message on failure */
  std::string value;   /* text of the returned value */
  std::string stack;   /* "routine@line:column" per ERROR frame, innermost first, joined by " < " */
  YLVmProfile profile{};
  qarvi::vm::FastPathCounts paths{}; /* what the fast paths did (all zero in builds that do not count) */
};

/* Runs `entry` (NULL: Main) of the module on a new VM after `configure` adjusted its configuration;
 * frees the module. */
Outcome run(YLBytecodeModule* module, const std::function<void(YLVmConfig&)>& configure = {},
            const char* entry = nullptr);

/* The fast paths `names` stands for that the outcome shows no sign of, joined by spaces: a fused group
 * (its row's name in fused_groups.def, "FusedAdd") that never ran as one dispatch, "~" and a group that
 * never fell back to its first instruction, a call tier ("RestartSlots", "RestartImmediates",
 * "RestartRegisters", "FromRegisters", "General") that entered no frame, and "Constant" when no call was
 * answered by its constant. Empty when each one shows, and always in builds that do not count. */
std::string missing_fast_paths(const Outcome& outcome, const std::string& names);

/* How many fused groups the outcome ran as one dispatch. */
uint64_t groups_ran(const Outcome& outcome);

/* Main() returns Add(Mul(3, 4), 5) (module "calls"): Main has 6 instructions, Add and Mul 4 each. */
YLBytecodeModule* nested_calls();

/* Main (ANY) of a fresh builder laid out for TRY ... CATCH e: the catch slot `e`, the blocks body,
 * catch and after, and body opening with try.enter(catch, no finally, after). */
struct TryMain {
  uint32_t f, e, body, handler, after;
};
TryMain begin_try_main(YLIrBuilder* b, const char* module_name);

/* Fills an outcome from an execution result (and releases the result). */
void take(Outcome& outcome, YLVmExecutionResult& result);

/* The whole content of a temporary stream. */
std::string read_all(FILE* stream);

}  // namespace vmtest

#endif
