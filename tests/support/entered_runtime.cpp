/*
 * Runs a test inside its own runtime and context, and offers helpers that read counters, text and
 * resources. SetUp creates the runtime, then the context, then enters it; TearDown counts leaks
 * while both still exist, then destroys the context before the runtime.
 */
#include "support/entered_runtime.h"

#include "runtime/native_resource.h"

namespace fixture {

YLRuntimeStats stats_of(YLRuntime* runtime) {
  YLRuntimeStats stats{};
  stats.struct_size = sizeof stats;
  EXPECT_EQ(yl_runtime_get_stats(runtime, &stats), YL_RUNTIME_OK);
  return stats;
}

void EnteredRuntime::SetUp() {
  // Starts as a failure, so the check passes only when the call itself reports success.
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  runtime_ = yl_runtime_create(nullptr, &status);
  ASSERT_EQ(status, YL_RUNTIME_OK);
  context_ = yl_execution_context_create(runtime_, &status);
  ASSERT_EQ(status, YL_RUNTIME_OK);
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
}

void EnteredRuntime::TearDown() {
  // gtest calls TearDown even after a fatal failure in SetUp, so a runtime that was never created
  // ends here.
  if (runtime_ == nullptr) return;
  EXPECT_EQ(live_values(), 0u) << "value bodies leaked";
  EXPECT_EQ(live_cells(), 0u) << "cells leaked";
  yl_execution_context_destroy(context_);
  EXPECT_EQ(yl_runtime_destroy(runtime_), YL_RUNTIME_OK);
}

std::string text_of(const YLValue& value) {
  char* text = yl_value_to_string(&value);
  std::string result = text != nullptr ? text : "";
  yl_value_string_free(text);
  return result;
}

YLValue native_resource(YLExecutionContext* context, const char* type_name) {
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = sizeof descriptor;
  descriptor.type_name = type_name;
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  YLValue value = yl_native_resource_create(context, &descriptor, &status);
  EXPECT_EQ(status, YL_RUNTIME_OK) << type_name;
  return value;
}

}  // namespace fixture
