/* Test helpers for IR modules: ownership wrappers, the listing as a string, verifier findings as
 * comparable records, and a valid module that uses most opcodes. */
#ifndef QARVI_TESTS_PROGRAM_IR_TEST_SUPPORT_H
#define QARVI_TESTS_PROGRAM_IR_TEST_SUPPORT_H

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "program/ir.h"
#include "runtime/diagnostics.h"

namespace irtest {

struct ModuleDeleter {
  void operator()(YLIrModule* module) const { yl_ir_module_free(module); }
};
using ModulePtr = std::unique_ptr<YLIrModule, ModuleDeleter>;

// A diagnostics list freed on scope exit.
struct Diagnostics {
  YLDiag list{};
  Diagnostics() { yl_diag_init(&list); }
  ~Diagnostics() { yl_diag_free(&list); }
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;
};

// One verifier finding, as compared by the tests.
struct Finding {
  std::string code;
  int line;  // 0 for findings without a span
  int column;
  std::string message;
  bool operator==(const Finding&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Finding& finding);

std::vector<Finding> findings_of(const YLDiag& list);

// The listing of `module` exactly as yl_ir_print writes it.
std::string print_to_string(const YLIrModule* module);

// A module that verifies cleanly; its records and spans are described in ir_test_support.cpp.
ModulePtr make_valid_module();

}  // namespace irtest

#endif
