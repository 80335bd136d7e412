// Test harness of the IR executor: compiles source texts into verified IR, finishes hand-built IR, and
// runs modules with captured output and trace streams.
#ifndef QARVI_TESTS_ENGINES_SUPPORT_IR_RUN_H
#define QARVI_TESTS_ENGINES_SUPPORT_IR_RUN_H

#include <functional>
#include <memory>
#include <string>

#include "engines/ir_executor.h"
#include "program/ir_builder.h"

namespace irtest {

struct ModuleFree {
  void operator()(YLIrModule* module) const { yl_ir_module_free(module); }
};
using Module = std::unique_ptr<YLIrModule, ModuleFree>;

// The verified IR of a source text (fails the test, answering NULL, on any diagnostic error).
Module compile(const std::string& source, const char* name = "test.qarvi");

// The module of a builder, unverified (fails the test when the builder reported an error).
Module finish(YLIrBuilder* builder);

// What one run produced.
struct Outcome {
  bool success = false;
  int exit_code = -1;
  uint64_t steps = 0;
  std::string output;   // PRINT lines
  std::string trace;    // call-trace lines
  std::string code;     // ERROR code on failure
  std::string message;  // ERROR message on failure
  std::string where;    // "line:column" of the ERROR's location
  std::string stack;    // "routine@line:column" per ERROR frame, innermost first, joined by " < "
  std::string value;    // text of the returned value
};

// Runs the module with default options changed by `configure` (streams captured), and frees the result.
Outcome run(const YLIrModule* module, const std::function<void(YLIrExecutionOptions&)>& configure = {});

// Fills an outcome from a result (released afterwards).
Outcome take(YLIrExecutionResult& result);

}  // namespace irtest

#endif
