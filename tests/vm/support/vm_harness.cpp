/* VM test harness. */
#include "vm/support/vm_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "program/bytecode_writer.h"

namespace vmtest {

YLBytecodeModule* encode(YLIrBuilder* builder) {
  EXPECT_EQ(builder->error, nullptr) << builder->error;
  YLIrModule* ir = yl_ir_builder_finish(builder);
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  YLBytecodeModule* module = yl_bytecode_from_ir(ir, nullptr, nullptr, &error);
  EXPECT_NE(module, nullptr) << error.code << ": " << (error.message != nullptr ? error.message : "");
  yl_bytecode_error_free(&error);
  yl_ir_module_free(ir);
  return module;
}

std::string read_all(FILE* stream) {
  std::string text;
  std::fflush(stream);
  std::rewind(stream);
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  return text;
}

void take(Outcome& outcome, YLVmExecutionResult& result) {
  outcome.success = result.success;
  outcome.exit_code = result.exit_code;
  outcome.steps = result.steps;
  if (const YLRuntimeError* error = yl_value_as_error(&result.value); error != nullptr) {
    outcome.code = error->code;
    outcome.message = error->message != nullptr ? error->message : "";
    for (uint64_t i = 0; i < error->frame_count; ++i) {
      const YLRuntimeErrorFrame& frame = error->frames[i];
      if (i > 0) outcome.stack += " < ";
      outcome.stack += std::string(frame.routine_name != nullptr ? frame.routine_name : "?") + "@" +
                       std::to_string(frame.line) + ":" + std::to_string(frame.column);
    }
  }
  if (char* text = yl_value_to_string(&result.value); text != nullptr) {
    outcome.value = text;
    yl_value_string_free(text);
  }
  yl_vm_execution_result_free(&result);
}

Outcome run(YLBytecodeModule* module, const std::function<void(YLVmConfig&)>& configure, const char* entry) {
  Outcome outcome;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  YLVmConfig config;
  yl_vm_config_init(&config);
  config.output_stream = out;
  config.error_stream = err;
  if (configure) configure(config);
  YLRuntimeStatus status = 0;
  YLVm* vm = yl_vm_create(&config, &status);
  EXPECT_NE(vm, nullptr) << "status " << status;
  if (vm != nullptr) {
    YLVmExecutionResult result{};
    yl_vm_execute(&result, vm, module, entry);
    take(outcome, result);
    outcome.profile.words[0] = YL_VM_PROFILE_SIZE;
    EXPECT_TRUE(yl_vm_profile_snapshot(vm, &outcome.profile));
    EXPECT_EQ(yl_vm_destroy(vm), 0u);
  }
  outcome.output = read_all(out);
  outcome.trace = read_all(err);
  std::fclose(out);
  std::fclose(err);
  yl_bytecode_module_free(module);
  return outcome;
}

}  // namespace vmtest
