/* VM configuration and lifecycle, verification before runs, persistent engine sessions and the linked
 * run. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "program/bytecode_writer.h"
#include "program/ir_builder.h"
#include "program/link_image.h"
#include "program/linker.h"
#include "vm/engine_session.h"
#include "vm/linked_run.h"
#include "vm/support/vm_harness.h"
#include "vm/vm.h"

namespace {

using vmtest::encode;
using vmtest::nested_calls;

// struct_size tells the library how much of the record the caller has. The current record is 120
// bytes, but 112 is still accepted, so a caller whose record lacks the last 8 bytes can create a
// VM; 111 is refused with a null VM and an ABI mismatch.
TEST(VmInstance, ConfigRecordSizes) {
  YLVmConfig config;
  yl_vm_config_init(&config);
  EXPECT_EQ(config.struct_size, 120u);
  EXPECT_EQ(config.step_limit, 10000000u);
  EXPECT_EQ(config.call_depth_limit, 256u);
  EXPECT_EQ(config.verify_before_run, 1);
  YLRuntimeStatus status = 99;
  config.struct_size = 111;
  EXPECT_EQ(yl_vm_create(&config, &status), nullptr);
  EXPECT_EQ(status, YL_RUNTIME_ABI_MISMATCH);
  config.struct_size = 112;
  YLVm* vm = yl_vm_create(&config, &status);
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(status, 0u);
  EXPECT_NE(yl_vm_runtime(vm), nullptr);
  EXPECT_NE(yl_vm_context(vm), nullptr);
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
  EXPECT_STREQ(yl_vm_engine_name(), "dedicated-bytecode-dispatch");
  EXPECT_EQ(yl_vm_destroy(nullptr), 0u);
}

// The context was created from runtime one, so pairing it with runtime two is an invalid argument.
// The same config works once the runtime matches.
TEST(VmInstance, ContextOfAnotherRuntimeIsRefused) {
  YLRuntimeConfig runtime_config;
  yl_runtime_config_init(&runtime_config);
  YLRuntime* one = yl_runtime_create(&runtime_config, nullptr);
  YLRuntime* two = yl_runtime_create(&runtime_config, nullptr);
  YLExecutionContext* context = yl_execution_context_create(one, nullptr);
  YLVmConfig config;
  yl_vm_config_init(&config);
  config.runtime = two;
  config.context = context;
  YLRuntimeStatus status = 0;
  EXPECT_EQ(yl_vm_create(&config, &status), nullptr);
  EXPECT_EQ(status, YL_RUNTIME_INVALID_ARGUMENT);
  config.runtime = one;
  YLVm* vm = yl_vm_create(&config, &status);
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(yl_vm_context(vm), context);
  YLBytecodeModule* module = nested_calls();
  YLVmExecutionResult result{};
  yl_vm_execute(&result, vm, module, nullptr);
  EXPECT_TRUE(result.success);
  yl_vm_execution_result_free(&result);
  yl_bytecode_module_free(module);
  // The VM goes first and leaves alone the runtime and context it was given: the test still
  // destroys both itself, the context before its runtime.
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(one), 0u);
  EXPECT_EQ(yl_runtime_destroy(two), 0u);
}

// An attached session counts as a user of the VM, so destroy answers BUSY until the detach brings
// the count back to zero.
TEST(VmInstance, DestroyRefusesWhileASessionIsAttached) {
  YLVm* vm = yl_vm_create(nullptr, nullptr);
  ASSERT_NE(vm, nullptr);
  YLVmEngineConfig engine{};
  ASSERT_EQ(yl_vm_internal_attach_session(vm, &engine), 0u);
  // The engine config was zeroed, so "Main" was filled in by the attach call as the default entry
  // name.
  EXPECT_STREQ(engine.entry_name, "Main");
  EXPECT_EQ(yl_vm_internal_session_count(vm), 1u);
  EXPECT_EQ(yl_vm_destroy(vm), YL_RUNTIME_BUSY);
  YLBytecodeModule* module = nested_calls();
  YLVmExecutionResult result{};
  yl_vm_execute(&result, vm, module, nullptr);
  EXPECT_TRUE(result.success) << "the VM stays usable";
  yl_vm_execution_result_free(&result);
  yl_bytecode_module_free(module);
  yl_vm_internal_detach_session(vm);
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
}

TEST(VmInstance, DestroyRefusesWhileAnotherContextIsCurrentAndFreesNothing) {
  YLVmConfig config;
  yl_vm_config_init(&config);
  config.static_registry = nullptr;
  YLVm* vm = yl_vm_create(&config, nullptr);
  ASSERT_NE(vm, nullptr);
  YLRuntimeConfig runtime_config;
  yl_runtime_config_init(&runtime_config);
  YLRuntime* other = yl_runtime_create(&runtime_config, nullptr);
  YLExecutionContext* context = yl_execution_context_create(other, nullptr);
  // Entering makes the other runtime's context current on this thread. Destroy then returns
  // WRONG_THREAD although this is the thread that created the VM; it works again after the leave.
  ASSERT_EQ(yl_execution_context_enter(context), 0u);
  EXPECT_EQ(yl_vm_destroy(vm), YL_RUNTIME_WRONG_THREAD);
  ASSERT_EQ(yl_execution_context_leave(context), 0u);
  YLBytecodeModule* module = nested_calls();
  YLVmExecutionResult result{};
  yl_vm_execute(&result, vm, module, nullptr);
  EXPECT_TRUE(result.success) << "the refused VM still runs";
  yl_vm_execution_result_free(&result);
  yl_bytecode_module_free(module);
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(other), 0u);
}

// Missing arguments give a failed result with an error value, not a crash. The VM is checked
// before the module: with both null, the message is about the VM.
TEST(VmInstance, RunWithoutVmOrModuleFails) {
  YLVmExecutionResult result{};
  yl_vm_execute(&result, nullptr, nullptr, nullptr);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.exit_code, 1);
  vmtest::Outcome outcome;
  // In this file a filled result goes either to vmtest::take or to yl_vm_execution_result_free
  // before the variable is used again.
  vmtest::take(outcome, result);
  EXPECT_EQ(outcome.code, "YLR3020");
  EXPECT_EQ(outcome.message, "a YVM instance is required");
  YLVm* vm = yl_vm_create(nullptr, nullptr);
  yl_vm_execute(&result, vm, nullptr, nullptr);
  vmtest::take(outcome, result);
  EXPECT_EQ(outcome.message, "a prepared bytecode module is required");
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
}

/* A persistent session keeps PUBLIC variables between calls and checks their declared types. */
TEST(VmEngineSession, KeepsPublicVariablesBetweenCalls) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "session.qv");
  yl_ir_add_global(&b, "Total", "INTEGER");
  const uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Bump", "INTEGER");
  const uint32_t by = yl_ir_add_parameter(&b, f, "by", "INTEGER");
  const uint32_t bb = yl_ir_add_block(&b, f, "entry");
  const uint32_t total = yl_ir_emit_load_global(&b, f, bb, "Total");
  const uint32_t zero = yl_ir_emit_const_integer(&b, f, bb, 0);
  const uint32_t null = yl_ir_emit_const_null(&b, f, bb);
  // Bump tests Total for NULL and if so goes through set, which stores 0, so the addition in add
  // has an integer to work with. Once Total has a value, the branch goes straight to add.
  const uint32_t unset = yl_ir_emit_binary(&b, f, bb, "=", total, null);
  const uint32_t set = yl_ir_add_block(&b, f, "set");
  const uint32_t add = yl_ir_add_block(&b, f, "add");
  yl_ir_emit_branch(&b, f, bb, unset, set, add);
  // zero was emitted in the entry block, which runs before set, so its value can be used here.
  yl_ir_emit_store_global(&b, f, set, "Total", zero);
  yl_ir_emit_jump(&b, f, set, add);
  const uint32_t now = yl_ir_emit_load_global(&b, f, add, "Total");
  const uint32_t step = yl_ir_emit_load_slot(&b, f, add, by);
  const uint32_t sum = yl_ir_emit_binary(&b, f, add, "+", now, step);
  yl_ir_emit_store_global(&b, f, add, "Total", sum);
  yl_ir_emit_return(&b, f, add, yl_ir_emit_load_global(&b, f, add, "Total"));
  YLBytecodeModule* module = encode(&b);
  ASSERT_NE(module, nullptr);
  YLVm* vm = yl_vm_create(nullptr, nullptr);
  YLVmEngineConfig config{};
  // The attach comes before the session is created. The end of the test takes things down in this
  // order: destroy the session, detach, free the module, destroy the VM.
  ASSERT_EQ(yl_vm_internal_attach_session(vm, &config), 0u);
  YLValue error = yl_value_null();
  YLVmEngineSession* session = yl_vm_engine_session_create(yl_vm_context(vm), module, &config, &error);
  ASSERT_NE(session, nullptr);
  const YLIrFunction* bump = yl_vm_engine_session_find_function(session, "bump");
  ASSERT_NE(bump, nullptr);
  // Both calls pass 5, so only a Total kept by the session can give 10: the first call takes it
  // from NULL to 0 to 5, the second from 5 to 10.
  for (int64_t expected : {5, 10}) {
    const YLValue five = yl_value_integer(5);
    YLVmExecutionResult result{};
    yl_vm_engine_session_call(&result, session, bump, &five, 1);
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.value.as.integer, expected);
    yl_vm_execution_result_free(&result);
  }
  YLVmExecutionResult result{};
  // Bump declares one parameter, so a call with none fails, and the 10 read below shows that it
  // left Total alone.
  yl_vm_engine_session_call(&result, session, bump, nullptr, 0);
  vmtest::Outcome outcome;
  vmtest::take(outcome, result);
  EXPECT_EQ(outcome.code, "YLR3002");
  YLValue value = yl_value_null();
  EXPECT_EQ(yl_vm_engine_session_get_global(session, "TOTAL", &value), 0u);
  EXPECT_EQ(value.as.integer, 10);
  EXPECT_EQ(yl_vm_engine_session_get_global(session, "Missing", &value), YL_RUNTIME_NOT_FOUND);
  YLValue text = yl_value_string("x");
  // A STRING does not fit the INTEGER variable. The reason comes back in error, and the test
  // releases both error and text, since the call does not take over the value passed to it.
  EXPECT_EQ(yl_vm_engine_session_set_global(session, "Total", &text, &error), YL_RUNTIME_NATIVE_ERROR);
  EXPECT_EQ(error.kind, YL_VALUE_ERROR);
  yl_value_release(&error);
  yl_value_release(&text);
  EXPECT_EQ(yl_vm_engine_session_get_global(session, "Total", &value), 0u);
  EXPECT_EQ(value.as.integer, 10) << "the refused value left the old one";
  EXPECT_EQ(yl_vm_engine_session_destroy(session), 0u);
  yl_vm_internal_detach_session(vm);
  yl_bytecode_module_free(module);
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
}

TEST(VmLinkedRun, RunsTheEntryRoutineOfALinkedModuleSet) {
  YLVmLinkError link_error;
  yl_vm_link_error_init(&link_error);
  YLVmLinker* linker = yl_vm_linker_create(nullptr, &link_error);
  ASSERT_NE(linker, nullptr);
  YLBytecodeModule* module = nested_calls();
  YLVm* vm = yl_vm_create(nullptr, nullptr);
  YLVmExecutionResult result{};
  // The linker exists but has not linked anything yet, so the run is refused whatever the module
  // name.
  yl_vm_execute_linked(&result, vm, linker, "calls", nullptr);
  vmtest::Outcome outcome;
  vmtest::take(outcome, result);
  EXPECT_EQ(outcome.code, "YLR3023");
  EXPECT_EQ(outcome.message, "module linker has not completed successfully");
  // Modules are added first and linked after; only then can yl_vm_execute_linked find "calls",
  // which names the module and not a routine.
  ASSERT_EQ(yl_vm_linker_add_module(linker, module, &link_error), 0u);
  ASSERT_EQ(yl_vm_linker_link(linker, &link_error), 0u);
  yl_vm_execute_linked(&result, vm, linker, "nowhere", nullptr);
  vmtest::take(outcome, result);
  EXPECT_EQ(outcome.message, "linked entry module was not found");
  yl_vm_execute_linked(&result, vm, linker, "calls", nullptr);
  vmtest::take(outcome, result);
  EXPECT_TRUE(outcome.success) << outcome.message;
  EXPECT_EQ(outcome.exit_code, 17);
  yl_vm_link_error_free(&link_error);
  // The linker is destroyed before the module that was added to it, and the module is still the
  // test's to free.
  yl_vm_linker_destroy(linker);
  yl_bytecode_module_free(module);
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
}

}  // namespace
