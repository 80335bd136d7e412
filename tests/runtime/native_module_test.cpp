// Native modules: the runtime table, registration rules, calls, unloading, and real shared libraries
// written in C (built beside this test) that reach the runtime only through the table.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/collector.h"
#include "runtime/decimal.h"
#include "runtime/native_module.h"
#include "runtime/platform.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "support/runtime_fixture.h"

using qarvi_test::EnteredRuntime;
using qarvi_test::stats_of;

namespace {

// ---- The table ---------------------------------------------------------------------------------------

template <typename F>
void* address(F* function) {
  void* pointer = nullptr;
  // C++ has no static_cast from a function pointer to void*, so the bytes are copied instead. This
  // relies on both kinds of pointer having the same size.
  std::memcpy(&pointer, &function, sizeof pointer);
  return pointer;
}

// Pins the binary layout of the table. A compiled module finds a function by its offset, so
// moving, removing or inserting a slot would make it call something else without an error at build
// time.
TEST(RuntimeApiTest, FiftyThreeFunctionsInTheirFixedOrder) {
  const YLRuntimeApi* api = yl_runtime_api();
  // Two calls answer the same table, which lets a module keep the pointer, as full_module.c does.
  ASSERT_EQ(api, yl_runtime_api());
  // 8 bytes in front of the slots plus 53 pointers of 8 bytes: 8 + 424 = 432. The figure assumes a
  // 64-bit platform.
  EXPECT_EQ(api->struct_size, 432u);
  // Major version in the upper 16 bits, minor in the lower: this is 1.2.
  EXPECT_EQ(api->abi_version, 0x00010002u);
  const std::vector<void*> expected = {address(yl_value_null),
                                       address(yl_value_logical),
                                       address(yl_value_integer),
                                       address(yl_value_number),
                                       address(yl_value_decimal),
                                       address(yl_value_string),
                                       address(yl_value_copy),
                                       address(yl_value_release),
                                       address(yl_value_kind_name),
                                       address(yl_value_to_string),
                                       address(yl_value_string_free),
                                       address(yl_value_equal),
                                       address(yl_value_length),
                                       address(yl_value_runtime),
                                       address(yl_value_object_id),
                                       address(yl_value_array),
                                       address(yl_value_map),
                                       address(yl_array_append),
                                       address(yl_array_set),
                                       address(yl_array_insert),
                                       address(yl_array_remove),
                                       address(yl_array_count),
                                       address(yl_array_at),
                                       address(yl_map_set),
                                       address(yl_map_has),
                                       address(yl_map_get),
                                       address(yl_map_remove),
                                       address(yl_map_count),
                                       address(yl_value_error),
                                       address(yl_native_resource_create),
                                       address(yl_native_resource_close),
                                       address(yl_native_resource_is_closed),
                                       address(yl_native_resource_type_name),
                                       address(yl_native_resource_payload),
                                       address(yl_strong_handle_create),
                                       address(yl_strong_handle_get),
                                       address(yl_strong_handle_release),
                                       address(yl_weak_reference_create),
                                       address(yl_weak_reference_retain),
                                       address(yl_weak_reference_release),
                                       address(yl_weak_reference_is_alive),
                                       address(yl_weak_reference_lock),
                                       address(yl_runtime_allocate),
                                       address(yl_runtime_callocate),
                                       address(yl_runtime_reallocate),
                                       address(yl_runtime_free),
                                       address(yl_execution_context_runtime),
                                       address(yl_platform_current_thread_id),
                                       address(yl_runtime_get_stats),
                                       address(yl_runtime_collect_cycles),
                                       address(yl_runtime_request_collection),
                                       address(yl_execution_context_set_host_action_handler),
                                       address(yl_execution_context_dispatch_host_action)};
  // Must hold before the loop, which reads 53 elements of the list without a bounds check.
  ASSERT_EQ(expected.size(), 53u);
  std::vector<void*> slots(53);
  // Reads the slots as raw pointers from offset 8 and not through field names, so that two fields
  // swapped in the struct are noticed.
  std::memcpy(slots.data(), reinterpret_cast<const char*>(api) + 8, 53 * sizeof(void*));
  for (size_t i = 0; i < 53; ++i) EXPECT_EQ(slots[i], expected[i]) << "slot " << i + 1;
}

// ---- Shared libraries ----------------------------------------------------------------------------------

using NativeLibraryTest = EnteredRuntime;

// Loads the C library, runs "exercise" and reads its map. The checks themselves run inside the
// module, so a failure here names a table function and full_module.c shows what was tried.
TEST_F(NativeLibraryTest, ACModuleUsesEverySlotOfTheTable) {
  // Starts with text in it, to show that a successful load empties the message.
  char message[256] = "stale";
  YLNativeModule* module = nullptr;
  ASSERT_EQ(yl_runtime_load_native_module(context_, QARVI_NATIVE_FULL_MODULE_PATH, &module, message,
                                          sizeof message),
            YL_RUNTIME_OK)
      << message;
  EXPECT_STREQ(message, "");
  EXPECT_STREQ(yl_native_module_name(module), "qarvi.test.full");
  EXPECT_STREQ(yl_native_module_version(module), "1.4.2");
  EXPECT_EQ(stats_of(runtime_).native_modules, 1u);

  // Neither is given a value first. The call is expected to fill both: the map in result and NULL
  // in error.
  YLValue result;
  YLValue error;
  ASSERT_EQ(yl_runtime_invoke_native(context_, "qarvi.test.full", "exercise", nullptr, 0, &result, &error),
            YL_RUNTIME_OK);
  EXPECT_EQ(error.kind, YL_VALUE_NULL);
  ASSERT_EQ(result.kind, YL_VALUE_MAP);
  // One entry for each slot of the table. Without this count, a check that was never run would go
  // unnoticed.
  EXPECT_EQ(yl_map_count(&result), 53u);
  for (size_t i = 0; i < yl_map_count(&result); ++i) {
    const YLMapEntry* entry = yl_map_entry_at(&result, i);
    EXPECT_EQ(entry->value.kind, YL_VALUE_LOGICAL);
    // On failure the key is printed, which is the name of the table function that misbehaved.
    EXPECT_EQ(entry->value.as.logical, 1) << yl_value_string_data(&entry->key);
  }
  yl_value_release(&result);
  // "exercise" closed and released its own resource, so none may be left by now, or the unload
  // below would be refused.
  EXPECT_EQ(stats_of(runtime_).live_native_resources, 0u);
  EXPECT_EQ(yl_runtime_unload_native_module(context_, module), YL_RUNTIME_OK);
  EXPECT_EQ(stats_of(runtime_).native_modules, 0u);
}

// Calls "span", which takes 1 to 2 arguments, with counts on both sides of each bound, then with
// names and pointers that must be refused.
TEST_F(NativeLibraryTest, ArityBoundsAndNamesIgnoringCase) {
  YLNativeModule* module = nullptr;
  ASSERT_EQ(yl_runtime_load_native_module(context_, QARVI_NATIVE_FULL_MODULE_PATH, &module, nullptr, 0),
            YL_RUNTIME_OK);
  // The string is the only one of the three that needs a release. It is borrowed by the calls and
  // released once at the end.
  YLValue args[3] = {yl_value_integer(1), yl_value_string("two"), yl_value_integer(3)};
  // Both start as 99, so the NULL or the count found later must have been written by the call.
  YLValue result = yl_value_integer(99);
  YLValue error = yl_value_integer(99);
  struct Case {
    size_t count;
    YLRuntimeStatus status;
  };
  // 0 and 3 lie just outside the bounds, 1 and 2 exactly on them.
  for (Case c : {Case{0, YL_RUNTIME_INVALID_ARGUMENT}, Case{1, YL_RUNTIME_OK}, Case{2, YL_RUNTIME_OK},
                 Case{3, YL_RUNTIME_INVALID_ARGUMENT}}) {
    SCOPED_TRACE(c.count);
    // Module and function were registered in lower case, so each successful call also shows that
    // lookup ignores case.
    EXPECT_EQ(yl_runtime_invoke_native(context_, "QARVI.Test.FULL", "SPAN", args, c.count, &result, &error),
              c.status);
    // Holds for the refused counts too: the status alone tells of the refusal, and no error value
    // is made.
    EXPECT_EQ(error.kind, YL_VALUE_NULL);
    if (c.status == YL_RUNTIME_OK) {
      EXPECT_EQ(result.as.integer, static_cast<int64_t>(c.count));
    } else {
      EXPECT_EQ(result.kind, YL_VALUE_NULL);
    }
  }
  // An unknown function and, below, an unknown module give the same status, so a caller cannot
  // tell them apart by it.
  EXPECT_EQ(yl_runtime_invoke_native(context_, "qarvi.test.full", "missing", nullptr, 0, &result, &error),
            YL_RUNTIME_NOT_FOUND);
  EXPECT_EQ(yl_runtime_invoke_native(context_, "missing", "span", args, 1, &result, &error),
            YL_RUNTIME_NOT_FOUND);
  // A null argument array is refused with a count of 1. With a count of 0 it is accepted, as the
  // call of "exercise" shows.
  EXPECT_EQ(yl_runtime_invoke_native(context_, "qarvi.test.full", "span", nullptr, 1, &result, &error),
            YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_runtime_invoke_native(context_, "qarvi.test.full", "span", args, 1, nullptr, &error),
            YL_RUNTIME_INVALID_ARGUMENT);
  yl_value_release(&args[1]);
  EXPECT_EQ(yl_runtime_unload_native_module(context_, module), YL_RUNTIME_OK);
}

// A resource holds a pointer to a finalizer inside the library. Unloading first would leave that
// pointer aimed at code no longer in memory, so the order must be close, then unload.
TEST_F(NativeLibraryTest, UnloadWaitsForTheModulesResources) {
  YLNativeModule* module = nullptr;
  ASSERT_EQ(yl_runtime_load_native_module(context_, QARVI_NATIVE_FULL_MODULE_PATH, &module, nullptr, 0),
            YL_RUNTIME_OK);
  YLValue resource;
  YLValue error;
  ASSERT_EQ(yl_runtime_invoke_native(context_, "qarvi.test.full", "open", nullptr, 0, &resource, &error),
            YL_RUNTIME_OK);
  ASSERT_EQ(resource.kind, YL_VALUE_NATIVE_RESOURCE);
  // Refused while the resource is open. The module stays registered and usable, and the same
  // pointer is passed again below.
  EXPECT_EQ(yl_runtime_unload_native_module(context_, module), YL_RUNTIME_BUSY);
  // Destroying the runtime is refused as well and changes nothing, so the test can go on using it.
  EXPECT_EQ(yl_runtime_destroy(runtime_), YL_RUNTIME_BUSY);
  ASSERT_EQ(yl_native_resource_close(context_, &resource), YL_RUNTIME_OK);
  EXPECT_EQ(stats_of(runtime_).finalizers_run, 1u);  // the library's finalizer, still loaded
  EXPECT_EQ(yl_runtime_unload_native_module(context_, module), YL_RUNTIME_OK);
  yl_value_release(&resource);  // closed: nothing of the unloaded library runs
}

// Each way a load can fail must give its own status, a null module, a fresh message and an
// unchanged module count.
TEST_F(NativeLibraryTest, BrokenLibrariesLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* path;
    YLRuntimeStatus status;
    // An empty string does not mean "unchecked": the message must then be empty too.
    std::string message_part;
  };
  // The first, second and fourth case fail while the library is being opened or asked for its
  // descriptor, and have a message. The inverted bounds and the empty path are invalid arguments
  // and leave the message empty.
  const std::vector<Case> cases = {
      {"missing entry symbol", QARVI_NATIVE_NO_ENTRY_PATH, YL_RUNTIME_NATIVE_ERROR, "ylang_native_module_v1"},
      {"entry without descriptor", QARVI_NATIVE_NULL_ENTRY_PATH, YL_RUNTIME_NATIVE_ERROR,
       "native module returned no descriptor"},
      {"inverted arity", QARVI_NATIVE_BAD_ARITY_PATH, YL_RUNTIME_INVALID_ARGUMENT, ""},
      {"no such file", "/nonexistent/qarvi_missing_module.so", YL_RUNTIME_NATIVE_ERROR,
       "qarvi_missing_module"},
      {"empty path", "", YL_RUNTIME_INVALID_ARGUMENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char message[512] = "stale";
    // Some pointer that is not null and is never followed. It shows that a failed load resets the
    // output instead of leaving it alone.
    YLNativeModule* module = reinterpret_cast<YLNativeModule*>(this);
    EXPECT_EQ(yl_runtime_load_native_module(context_, c.path, &module, message, sizeof message), c.status);
    EXPECT_EQ(module, nullptr);
    if (c.message_part.empty()) {
      EXPECT_STREQ(message, "");
    } else {
      EXPECT_NE(std::string(message).find(c.message_part), std::string::npos) << message;
    }
    EXPECT_EQ(stats_of(runtime_).native_modules, 0u);
  }
}

// ---- Registration from descriptors -------------------------------------------------------------------

YLRuntimeStatus answer_one(YLExecutionContext*, const YLValue*, size_t, YLValue* result, YLValue*, void*) {
  *result = yl_value_integer(1);
  return YL_RUNTIME_OK;
}

// Stores a STRING of the runtime passed as user data.
YLRuntimeStatus answer_foreign(YLExecutionContext*, const YLValue*, size_t, YLValue* result, YLValue* error,
                               void* user_data) {
  YLValue foreign;
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this function must
  // return a status.
  EXPECT_TRUE(yl_value_try_string_n(static_cast<YLRuntime*>(user_data), "far", 3, &foreign));
  *result = foreign;
  *error = yl_value_string("near");
  // Claims success although the result belongs to another runtime, so a refusal can only come from
  // the runtime's own check after the call. The string in error must then be dropped too.
  return YL_RUNTIME_OK;
}

// Passed to both hooks as user data. The test sets the answer before a call and reads afterwards
// what the hooks saw.
struct HookRecord {
  // Returned by both hooks. It is read at each call, so the test can change it between registering
  // and unloading.
  YLRuntimeStatus answer = YL_RUNTIME_OK;
  // Starts as OK, so that BUSY must have come from the attempt inside the hook.
  YLRuntimeStatus resource_status = YL_RUNTIME_OK;
  bool saw_api = false;
  int shutdowns = 0;
};

// Tries to create a resource while the hook runs, which the runtime is expected to refuse, and
// keeps the status for the test.
YLRuntimeStatus init_hook(YLExecutionContext* context, const YLRuntimeApi* api, void* user_data) {
  auto* record = static_cast<HookRecord*>(user_data);
  record->saw_api = api == yl_runtime_api();
  YLNativeResourceDescriptor d{};
  d.struct_size = sizeof d;
  d.type_name = "qarvi.test";
  YLValue refused = yl_native_resource_create(context, &d, &record->resource_status);
  // Released whatever the outcome, so that a resource created against expectation would not
  // distort the later checks.
  yl_value_release(&refused);
  return record->answer;
}

// Counts the call before answering, so a shutdown that reports failure is counted as well.
YLRuntimeStatus shutdown_hook(YLExecutionContext*, const YLRuntimeApi*, void* user_data) {
  auto* record = static_cast<HookRecord*>(user_data);
  ++record->shutdowns;
  return record->answer;
}

// Builds descriptors in memory, so the rules can be tested without a shared library. The usual
// path is function() for the records, module() for the descriptor and add() to register it.
class NativeModuleTest : public EnteredRuntime {
 protected:
  // By default a function without arguments that answers 1. Tests override just the field whose
  // rule they break.
  static YLNativeFunctionDescriptor function(const char* name, uint64_t min = 0, uint64_t max = 0,
                                             YLNativeFunctionCallback callback = answer_one,
                                             void* user_data = nullptr) {
    return YLNativeFunctionDescriptor{
        sizeof(YLNativeFunctionDescriptor), 0, name, min, max, 0, callback, user_data};
  }
  // The descriptor points into functions_, which the next call replaces. A descriptor with
  // functions must therefore be registered before module() is called again.
  YLNativeModuleDescriptor module(const char* name,
                                  const std::vector<YLNativeFunctionDescriptor>& functions) {
    functions_ = functions;
    YLNativeModuleDescriptor d{};
    d.struct_size = sizeof d;
    d.abi_version = YL_RUNTIME_ABI_VERSION;
    d.name = name;
    d.function_count = functions_.size();
    // An empty list gives a null pointer and not one into the vector. Such descriptors stay valid
    // after later calls, which is why RegistrationRules can collect several of them.
    d.functions = functions_.empty() ? nullptr : functions_.data();
    return d;
  }
  // Registers on the entered context. The output may be null when a test has no use for the
  // module.
  YLRuntimeStatus add(const YLNativeModuleDescriptor& d, YLNativeModule** out = nullptr) {
    return yl_runtime_register_native_module(context_, &d, out);
  }
  // Unloads the head of the list until none is left, since each success takes the head off. ASSERT
  // leaves the function on a failure, where EXPECT would loop forever on the same module.
  void unload_all() {
    while (runtime_->native_modules != nullptr) {
      ASSERT_EQ(yl_runtime_unload_native_module(context_, runtime_->native_modules), YL_RUNTIME_OK);
    }
  }
  // Owns the function records that the latest descriptor points to.
  std::vector<YLNativeFunctionDescriptor> functions_;
};

// "Tools" stays registered throughout, both to provoke the name clash and to show that the refused
// descriptors change nothing.
TEST_F(NativeModuleTest, RegistrationRules) {
  YLNativeModule* first = nullptr;
  ASSERT_EQ(add(module("Tools", {function("run")}), &first), YL_RUNTIME_OK);
  // module() leaves the version null, and the runtime puts "0.0.0" in its place.
  EXPECT_STREQ(yl_native_module_version(first), "0.0.0");
  EXPECT_EQ(first->functions[0].struct_size, 56u);
  EXPECT_NE(first->functions[0].name, functions_[0].name);  // copied

  struct Case {
    const char* name;
    YLNativeModuleDescriptor d;
    YLRuntimeStatus status;
  };
  std::vector<Case> cases;
  cases.push_back({"name taken in another case", module("TOOLS", {}), YL_RUNTIME_ALREADY_EXISTS});
  cases.push_back({"empty name", module("", {}), YL_RUNTIME_INVALID_ARGUMENT});
  cases.push_back({"no name", module(nullptr, {}), YL_RUNTIME_INVALID_ARGUMENT});
  cases.push_back({"small descriptor", module("a", {}), YL_RUNTIME_INVALID_ARGUMENT});
  // 63 bytes is too small to be accepted, whereas the sizeof value that module() fills in passes.
  cases.back().d.struct_size = 63;
  cases.push_back({"ABI 1.3", module("a", {}), YL_RUNTIME_ABI_MISMATCH});
  // The runtime is at 1.2. A module asking for the later minor version 1.3 is refused, and with a
  // status of its own.
  cases.back().d.abi_version = 0x00010003;
  cases.push_back({"functions absent", module("a", {}), YL_RUNTIME_INVALID_ARGUMENT});
  // Claims one function while the pointer is null, so the runtime must check the pointer before it
  // reads a record.
  cases.back().d.function_count = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pointer that is not null, never followed, to show that a refusal resets the output.
    YLNativeModule* out = reinterpret_cast<YLNativeModule*>(this);
    EXPECT_EQ(yl_runtime_register_native_module(context_, &c.d, &out), c.status);
    EXPECT_EQ(out, nullptr);
  }
  // Function rules, each on a fresh descriptor.
  struct FunctionCase {
    const char* name;
    std::vector<YLNativeFunctionDescriptor> functions;
    YLRuntimeStatus status;
  };
  std::vector<FunctionCase> function_cases = {
      {"names differing in case", {function("Go"), function("gO")}, YL_RUNTIME_ALREADY_EXISTS},
      {"max below min", {function("f", 3, 2)}, YL_RUNTIME_INVALID_ARGUMENT},
      {"no callback", {function("f", 0, 0, nullptr)}, YL_RUNTIME_INVALID_ARGUMENT},
      {"empty name", {function("")}, YL_RUNTIME_INVALID_ARGUMENT},
      {"small record", {function("ok"), function("f")}, YL_RUNTIME_INVALID_ARGUMENT},
  };
  // 55 is one byte below the 56 checked above. The record comes second, behind a good one, so the
  // check has to reach beyond the first.
  function_cases.back().functions[1].struct_size = 55;
  for (const FunctionCase& c : function_cases) {
    SCOPED_TRACE(c.name);
    // The descriptor is built inside the loop because functions_ holds one list at a time. Reusing
    // the name "fresh" also shows that a refused module does not keep its name.
    EXPECT_EQ(add(module("fresh", c.functions)), c.status);
  }
  // Just "Tools" is left: none of the refused descriptors was added.
  EXPECT_EQ(stats_of(runtime_).native_modules, 1u);

  // Unbounded maximum: any count from the minimum.
  ASSERT_EQ(add(module("many", {function("f", 3, YL_NATIVE_ARITY_UNBOUNDED)})), YL_RUNTIME_OK);
  // Integers own no object, so the ten copies need no release.
  std::vector<YLValue> args(10, yl_value_integer(0));
  YLValue result;
  YLValue error;
  // 2 is one below the minimum of 3. The next calls pass 3, exactly the minimum, and 10.
  EXPECT_EQ(yl_runtime_invoke_native(context_, "many", "f", args.data(), 2, &result, &error),
            YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_runtime_invoke_native(context_, "many", "f", args.data(), 3, &result, &error), YL_RUNTIME_OK);
  EXPECT_EQ(yl_runtime_invoke_native(context_, "many", "f", args.data(), 10, &result, &error), YL_RUNTIME_OK);
  EXPECT_EQ(yl_runtime_destroy(runtime_), YL_RUNTIME_BUSY);  // registered modules keep the runtime
  unload_all();
}

// Takes one descriptor through a refused init, a good one, a failing shutdown and a good one, by
// changing record.answer between the calls.
TEST_F(NativeModuleTest, HooksRunInsideTheModule) {
  HookRecord record;
  record.answer = YL_RUNTIME_NOT_FOUND;
  YLNativeModuleDescriptor d = module("hooked", {function("f")});
  d.init_hook = init_hook;
  d.shutdown_hook = shutdown_hook;
  d.user_data = &record;
  // The status the init hook answers is passed on unchanged as the result of the registration.
  EXPECT_EQ(add(d), YL_RUNTIME_NOT_FOUND);
  EXPECT_TRUE(record.saw_api);
  EXPECT_EQ(record.resource_status, YL_RUNTIME_BUSY);  // no resources while a hook runs
  EXPECT_EQ(record.shutdowns, 0);                      // a refused init does not shut down
  EXPECT_EQ(stats_of(runtime_).native_modules, 0u);
  // The marks a hook call sets on the context must be cleared on the failure path too, or later
  // calls would seem to come from inside the module.
  EXPECT_EQ(context_->calling_module, nullptr);
  EXPECT_FALSE(context_->inside_module_hook);

  record.answer = YL_RUNTIME_OK;
  YLNativeModule* registered = nullptr;
  // The same descriptor works again: the refused attempt left the name free, and functions_ has
  // not been replaced since.
  ASSERT_EQ(add(d, &registered), YL_RUNTIME_OK);
  record.answer = YL_RUNTIME_NATIVE_ERROR;
  EXPECT_EQ(yl_runtime_unload_native_module(context_, registered), YL_RUNTIME_NATIVE_ERROR);
  EXPECT_EQ(stats_of(runtime_).native_modules, 1u);  // a failing shutdown keeps the module
  record.answer = YL_RUNTIME_OK;
  // The pointer is still valid here because the failed shutdown kept the module, so unloading can
  // be tried again.
  EXPECT_EQ(yl_runtime_unload_native_module(context_, registered), YL_RUNTIME_OK);
  // One failed shutdown and one that succeeded. The hook runs again at each attempt to unload, so
  // it must cope with being called twice.
  EXPECT_EQ(record.shutdowns, 2);
}

// A value belongs to the runtime that made it. The test sends one the wrong way in both
// directions, first as a result and then as an argument.
TEST_F(NativeModuleTest, ValuesOfOtherRuntimesNeverCross) {
  YLRuntime* other = yl_runtime_create(nullptr, nullptr);
  // With bounds 0 to 1, the same function serves both directions. The other runtime is handed to
  // the callback as user data.
  ASSERT_EQ(add(module("bridge", {function("leak", 0, 1, answer_foreign, other)})), YL_RUNTIME_OK);
  YLValue result = yl_value_integer(5);
  YLValue error = yl_value_integer(5);
  // The callback runs and answers OK, but its result belongs to the other runtime. The call turns
  // that into INVALID_ARGUMENT and sets both outputs to NULL.
  EXPECT_EQ(yl_runtime_invoke_native(context_, "bridge", "leak", nullptr, 0, &result, &error),
            YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(result.kind, YL_VALUE_NULL);
  EXPECT_EQ(error.kind, YL_VALUE_NULL);
  YLValue foreign;
  ASSERT_TRUE(yl_value_try_string_n(other, "x", 1, &foreign));
  EXPECT_EQ(yl_runtime_invoke_native(context_, "bridge", "leak", &foreign, 1, &result, &error),
            YL_RUNTIME_INVALID_ARGUMENT);
  // The one live value is "x". It also shows that the "far" string from the first call was
  // released when it was refused.
  EXPECT_EQ(stats_of(other).live_values, 1u);  // the callback did not run
  yl_value_release(&foreign);
  // The module still carries this runtime as user data, so its function must not be invoked
  // between here and the unload.
  EXPECT_EQ(yl_runtime_destroy(other), YL_RUNTIME_OK);
  unload_all();
}

// Calls with a context that was not entered, with null pointers or with an unknown record must be
// answered by a status and have no effect.
TEST_F(NativeModuleTest, BrokenPreconditionsAreInvalidArguments) {
  YLNativeModuleDescriptor d = module("m", {function("f")});
  // Belongs to the same runtime but is never entered, which is the one thing that sets it apart
  // from context_.
  YLExecutionContext* idle = yl_execution_context_create(runtime_, nullptr);
  EXPECT_EQ(yl_runtime_register_native_module(idle, &d, nullptr), YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_runtime_register_native_module(nullptr, &d, nullptr), YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_runtime_register_native_module(context_, nullptr, nullptr), YL_RUNTIME_INVALID_ARGUMENT);
  YLNativeModule* module = nullptr;
  // The same descriptor succeeds on the entered context, so the refusals above were due to the
  // context or the missing descriptor.
  ASSERT_EQ(add(d, &module), YL_RUNTIME_OK);
  YLValue result;
  YLValue error;
  EXPECT_EQ(yl_runtime_invoke_native(idle, "m", "f", nullptr, 0, &result, &error),
            YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_runtime_unload_native_module(idle, module), YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_runtime_load_native_module(idle, QARVI_NATIVE_FULL_MODULE_PATH, nullptr, nullptr, 0),
            YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_runtime_unload_native_module(context_, nullptr), YL_RUNTIME_INVALID_ARGUMENT);
  // A record of this runtime that is not on its list.
  YLNativeModule stray{};
  // The record names the right runtime, so only a search of the module list can tell that it is
  // unknown. It lives on the stack, so it must not be freed as a module.
  stray.runtime = runtime_;
  EXPECT_EQ(yl_runtime_unload_native_module(context_, &stray), YL_RUNTIME_NOT_FOUND);
  yl_execution_context_destroy(idle);
  // The two accessors accept null and answer null.
  EXPECT_EQ(yl_native_module_name(nullptr), nullptr);
  EXPECT_EQ(yl_native_module_version(nullptr), nullptr);
  unload_all();
}

}  // namespace

namespace {

using qarvi_test::CountingAllocator;

// Every allocation of a registration or a resource creation fails in turn: the answer is OUT_OF_MEMORY
// and nothing is left behind (no block, no module, no body, no counter change).
TEST(NativeExhaustionTest, FailedAllocationsLeaveNothingBehind) {
  // Declared before the runtime that allocates through it, and so still there when the runtime is
  // destroyed at the end.
  CountingAllocator counting;
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  config.allocator = counting.table();
  YLRuntime* runtime = yl_runtime_create(&config, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  // There is no fixture here, so the test enters the context itself. Registration refuses a
  // context that is not entered.
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  const YLNativeFunctionDescriptor functions[] = {
      {sizeof(YLNativeFunctionDescriptor), 0, "a", 0, 0, 0, answer_one, nullptr},
      {sizeof(YLNativeFunctionDescriptor), 0, "b", 0, 0, 0, answer_one, nullptr}};
  YLNativeModuleDescriptor d{};
  d.struct_size = sizeof d;
  d.abi_version = YL_RUNTIME_ABI_VERSION;
  d.name = "scarce";
  d.function_count = 2;
  d.functions = functions;
  YLNativeResourceDescriptor r{};
  r.struct_size = sizeof r;
  r.type_name = "qarvi.test";

  // Taken after the runtime and the context exist, so their own blocks are not mistaken for leaks.
  const int baseline = counting.live_blocks;
  int module_failures = 0;
  // Lets one more allocation succeed in each round. With 0 the first one fails, with 1 the second,
  // and so on until the registration goes through.
  for (int allowed = 0;; ++allowed) {
    // Ends the test if registration never succeeds, as the loop has no limit of its own.
    ASSERT_LT(allowed, 32);
    counting.succeed_before_failing = allowed;
    YLNativeModule* module = nullptr;
    const YLRuntimeStatus status = yl_runtime_register_native_module(context, &d, &module);
    // Switches the failures off before the checks, so that the unload and the next round start
    // with a working allocator.
    counting.succeed_before_failing = -1;
    counting.fail = false;
    if (status == YL_RUNTIME_OK) {
      EXPECT_EQ(yl_runtime_unload_native_module(context, module), YL_RUNTIME_OK);
      break;
    }
    ++module_failures;
    EXPECT_EQ(status, YL_RUNTIME_OUT_OF_MEMORY);
    EXPECT_EQ(module, nullptr);
    // What was allocated before the failure must be freed again. In the round that allows 3, for
    // example, three blocks have to go back.
    EXPECT_EQ(counting.live_blocks, baseline);
    EXPECT_EQ(stats_of(runtime).native_modules, 0u);
  }
  // The rounds allowing 0 to 5 allocations fail, and the one allowing 6 succeeds. One more
  // allocation in the registration changes this number, and so does another function in the
  // descriptor, since each name is copied.
  EXPECT_EQ(module_failures, 6) << "record, name, version, table and two function names";

  // The same for a resource, with the first and then the second allocation failing. The count is
  // fixed at two, and the successful case is not tried here.
  for (int allowed = 0; allowed < 2; ++allowed) {
    counting.succeed_before_failing = allowed;
    // Starts as OK, so that OUT_OF_MEMORY must have been written by the call.
    YLRuntimeStatus status = YL_RUNTIME_OK;
    YLValue value = yl_native_resource_create(context, &r, &status);
    counting.succeed_before_failing = -1;
    counting.fail = false;
    EXPECT_EQ(status, YL_RUNTIME_OUT_OF_MEMORY);
    EXPECT_EQ(value.kind, YL_VALUE_NULL);
    EXPECT_EQ(counting.live_blocks, baseline);
    // The counters must agree with the blocks: a count raised before the failing allocation has to
    // be taken back.
    const YLRuntimeStats stats = stats_of(runtime);
    EXPECT_EQ(stats.live_native_resources, 0u);
    EXPECT_EQ(stats.live_values, 0u);
  }
  yl_execution_context_destroy(context);
  // OK and not BUSY confirms at the end that the failed attempts left nothing registered.
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

}  // namespace
