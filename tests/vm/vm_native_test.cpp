/* call.native through static native modules registered by the VM from its configuration. */
#include <gtest/gtest.h>

#include "program/ir_builder.h"
#include "runtime/native_module.h"
#include "vm/support/vm_harness.h"
#include "vm/vm.h"

namespace {

using vmtest::encode;
using vmtest::run;

// Reads arguments[0] as an integer straight away, so a caller must pass one, as native_program
// does with 21.
YLRuntimeStatus twice(YLExecutionContext*, const YLValue* arguments, size_t, YLValue* result, YLValue*,
                      void*) {
  *result = yl_value_integer(arguments[0].as.integer * 2);
  return YL_RUNTIME_OK;
}

// Sets an error value besides returning a failing status. That value is what the run reports; an
// unknown function, which has no such value, ends in a YLR3025 error instead.
YLRuntimeStatus refuse(YLExecutionContext*, const YLValue*, size_t, YLValue*, YLValue* error, void*) {
  *error = yl_value_error("NAT0001", "refused by the module", YLSourceLocation{"native", 0, 1, 1});
  return YL_RUNTIME_NATIVE_ERROR;
}

const YLNativeModuleDescriptor* math_module() {
  // Both tables are static, because the returned pointer is used after math_module has returned.
  static const YLNativeFunctionDescriptor functions[] = {
      {sizeof(YLNativeFunctionDescriptor), 0, "twice", 1, 1, 0, twice, nullptr},
      {sizeof(YLNativeFunctionDescriptor), 0, "refuse", 0, 0, 0, refuse, nullptr},
  };
  static const YLNativeModuleDescriptor descriptor = {sizeof(YLNativeModuleDescriptor),
                                                      YL_RUNTIME_ABI_VERSION,
                                                      "mathx",
                                                      "1.0.0",
                                                      2,
                                                      functions,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr};
  return &descriptor;
}

// The registry lists functions that return descriptors, not the descriptors themselves. It lives
// at namespace scope, so the pointer put into a config stays valid for the life of the VM.
const YLNativeModuleEntry kEntries[] = {math_module};
const YLStaticNativeModuleRegistry kRegistry = {sizeof(YLStaticNativeModuleRegistry), 0x00010000u, 1,
                                                kEntries};

/* Main: PRINT mathx::twice(21); then calls mathx::<second>(). */
YLBytecodeModule* native_program(const char* second) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "native.qv");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  const uint32_t x = yl_ir_emit_const_integer(&b, f, bb, 21);
  // The module is registered as mathx with twice, so the call by MathX and Twice works only
  // because names ignore case. It prints 42 before the second call is made.
  yl_ir_emit_print(&b, f, bb, {yl_ir_emit_call_native(&b, f, bb, "MathX", "Twice", {x})});
  yl_ir_emit_return(&b, f, bb, yl_ir_emit_call_native(&b, f, bb, "mathx", second, nullptr, 0));
  return encode(&b);
}

void with_registry(YLVmConfig& config) {
  config.static_registry = &kRegistry;
}

TEST(VmNative, CallsRegisteredNativeFunctions) {
  const vmtest::Outcome outcome = run(native_program("missing"), with_registry);
  EXPECT_EQ(outcome.output, "42\n");
  EXPECT_EQ(outcome.code, "YLR3025");
  EXPECT_EQ(outcome.message, "native call mathx::missing failed: NOT_FOUND");
}

TEST(VmNative, ErrorValueOfANativeRoutineIsRaisedUnchanged) {
  const vmtest::Outcome outcome = run(native_program("refuse"), with_registry);
  EXPECT_EQ(outcome.code, "NAT0001");
  EXPECT_EQ(outcome.message, "refused by the module");
}

// The first call already fails, so nothing is printed and the second is never made. The message
// gives the names as the program spells them, not as the module declares them.
TEST(VmNative, WithoutTheRegistryTheModuleIsUnknown) {
  const vmtest::Outcome outcome = run(native_program("twice"));
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.message, "native call MathX::Twice failed: NOT_FOUND");
}

}  // namespace
