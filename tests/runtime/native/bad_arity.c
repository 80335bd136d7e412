/* A native-module library with a function whose maximum argument count is below its minimum. */
#include "runtime/native_module.h"

/* Does nothing and answers OK. It gives the descriptor below a real callback, so that the argument
   bounds are what is left to refuse. */
static YLRuntimeStatus nothing(YLExecutionContext* context, const YLValue* arguments, size_t count,
                               YLValue* result, YLValue* error, void* user_data) {
  (void)context;
  (void)arguments;
  (void)count;
  (void)result;
  (void)error;
  (void)user_data;
  return YL_RUNTIME_OK;
}

/* The minimum is 3 and the maximum 2, so no argument count could satisfy both. Registration is
   expected to answer INVALID_ARGUMENT. */
static const YLNativeFunctionDescriptor kFunctions[] = {
    {sizeof(YLNativeFunctionDescriptor), 0, "inverted", 3, 2, 0, nothing, NULL},
};

/* One function, no version and no hooks: apart from the bounds, the module is well formed. */
static const YLNativeModuleDescriptor kModule = {sizeof(YLNativeModuleDescriptor),
                                                 YL_RUNTIME_ABI_VERSION,
                                                 "qarvi.test.bad",
                                                 NULL,
                                                 1,
                                                 kFunctions,
                                                 NULL,
                                                 NULL,
                                                 NULL};

const YLNativeModuleDescriptor* ylang_native_module_v1(void) {
  return &kModule;
}
