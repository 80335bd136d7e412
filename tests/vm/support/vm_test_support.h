// Test support for the VM core: an entered runtime with a leak check, bytecode modules built from IR,
// an engine core with its PUBLIC and STATIC tables and frame arena, and a small dispatch loop over a
// subset of the opcodes that drives frames, registers, operators and TRY handlers the way the engine
// does. The loop writes the text of every PRINT operand into a trace, so tests can see the order in
// which blocks ran.
#ifndef QARVI_TESTS_VM_SUPPORT_VM_TEST_SUPPORT_H
#define QARVI_TESTS_VM_SUPPORT_VM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/bytecode_module.h"
#include "program/ir_builder.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "support/entered_runtime.h"
#include "vm/frame.h"

namespace vm_test {

// A fresh runtime entered for one test; every value body and cell must be gone at the end.
using VmTest = fixture::EnteredRuntime;
using fixture::Held;
using fixture::text_of;

std::string error_code(const YLValue& value);
std::string error_message(const YLValue& value);

// A loaded bytecode module made from the builder's IR (the builder is finished).
class Module {
 public:
  explicit Module(YLIrBuilder* builder);
  // Takes over a module loaded elsewhere (NULL fails the test).
  explicit Module(YLBytecodeModule* loaded);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  const YLBytecodeModule* get() const { return module_; }
  const YLIrFunction* function(uint32_t id) const;

 private:
  YLBytecodeModule* module_ = nullptr;
};

// An engine core over one module, with its own tables and arena (or none).
class Engine {
 public:
  explicit Engine(const Module& module, bool with_arena = true);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  YLVmEngineCore core{};
  YLPersistentCellTable public_cells{};
  YLPersistentCellTable static_cells{};

  // Runs one call the way the dispatch loop does (opcodes: constants, slots, globals, unary, binary,
  // for.test/for.increment, index.get/index.set, iter.init/iter.next, print, call.direct, try.*,
  // catch.bind, finally.end, jump, branch, return, throw, unreachable).
  YLVmCompletion call(const YLIrFunction* function, std::vector<YLValue> arguments = {},
                      const YLValue* receiver = nullptr, const YLValue* code_block = nullptr,
                      YLSourceLocation call_site = {"<test>", 0, 1, 1});

  std::vector<std::string> trace;
};

}  // namespace vm_test

#endif
