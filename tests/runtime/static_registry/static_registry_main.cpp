// A test binary that links a static native-module registry into the executable (the weak registry
// symbol resolves to the definition below), and the validation, registration and rollback rules of
// static registries.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/native_module.h"
#include "runtime/runtime.h"
#include "runtime/support/runtime_fixture.h"

using qarvi_test::EnteredRuntime;
using qarvi_test::stats_of;

namespace {

// Drives the static-registry functions of the runtime through one global registry that tests
// reshape. A test builds descriptors with module(), and use() copies them into g_descriptors,
// points g_answers at the copies and hands the registry the fixed entry table. The runtime then
// reaches a descriptor by calling an entry function, which reads g_answers at that moment, so a
// test can still alter a descriptor or an answer after use(). The hooks append to g_events, whose
// content shows the order of initialisation and shutdown. Since this state is global, a test that
// needs modules calls use() first and breaks fields afterwards.
YLStaticNativeModuleRegistry g_registry;
std::vector<std::string> g_events;

// Writes 1 as its result, so the test that invokes it can tell that the native function really
// ran.
YLRuntimeStatus noop(YLExecutionContext*, const YLValue*, size_t, YLValue* result, YLValue*, void*) {
  *result = yl_value_integer(1);
  return YL_RUNTIME_OK;
}

// Reads user_data as a NUL-terminated module name, which module() puts there; a descriptor that
// uses this hook with other user data would break the string building.
YLRuntimeStatus record_init(YLExecutionContext*, const YLRuntimeApi*, void* user_data) {
  g_events.push_back(std::string("init ") + static_cast<const char*>(user_data));
  return YL_RUNTIME_OK;
}

YLRuntimeStatus record_shutdown(YLExecutionContext*, const YLRuntimeApi*, void* user_data) {
  g_events.push_back(std::string("shutdown ") + static_cast<const char*>(user_data));
  return YL_RUNTIME_OK;
}

// Returns a status that differs from the runtime's own argument errors, so a test can see that
// registration passes the hook's status on unchanged.
YLRuntimeStatus refuse_init(YLExecutionContext*, const YLRuntimeApi*, void*) {
  g_events.push_back("refused");
  return YL_RUNTIME_NOT_FOUND;
}

constexpr YLNativeFunctionDescriptor function(const char* name, uint64_t min = 0, uint64_t max = 1) {
  return YLNativeFunctionDescriptor{sizeof(YLNativeFunctionDescriptor), 0, name, min, max, 0, noop, nullptr};
}

// Keeps the name pointer twice, as the module name and as the user data of the hooks, and copies
// neither the name nor the function array. Both must therefore outlive the registration; the tests
// pass string literals and static arrays.
YLNativeModuleDescriptor module(const char* name, const YLNativeFunctionDescriptor* functions = nullptr,
                                uint64_t count = 0) {
  YLNativeModuleDescriptor d{};
  d.struct_size = sizeof d;
  d.abi_version = YL_RUNTIME_ABI_VERSION;
  d.name = name;
  d.functions = functions;
  d.function_count = count;
  d.init_hook = record_init;
  d.shutdown_hook = record_shutdown;
  // The cast only satisfies the void* field: the recording hooks read the name and do not write to
  // it.
  d.user_data = const_cast<char*>(name);
  return d;
}

// Entry functions answer from this table, so that each test can shape its registry.
YLNativeModuleDescriptor g_descriptors[4];
// A null slot makes its entry function return no descriptor.
const YLNativeModuleDescriptor* g_answers[4];
// An entry function takes no arguments, so its slot number is a template parameter and each slot
// gets a function of its own.
template <int I>
const YLNativeModuleDescriptor* entry() {
  return g_answers[I];
}
constexpr YLNativeModuleEntry kEntries[4] = {entry<0>, entry<1>, entry<2>, entry<3>};

// Takes at most four descriptors, the size of the arrays behind it.
void use(std::vector<YLNativeModuleDescriptor> descriptors) {
  // Must come before the count and the entries are set, because it resets them. It also restores
  // the struct size and ABI version that an earlier case may have spoiled.
  yl_static_native_module_registry_init(&g_registry);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    g_descriptors[i] = descriptors[i];
    g_answers[i] = &g_descriptors[i];
  }
  g_registry.module_count = descriptors.size();
  g_registry.entries = kEntries;
  // Events of an earlier registration in the same test must not show up in the next comparison.
  g_events.clear();
}

std::string validation_message() {
  // The old text would reach the comparison if validation failed without writing a message.
  char message[160] = "stale";
  EXPECT_FALSE(yl_static_native_module_registry_validate(&g_registry, message, sizeof message));
  return message;
}

}  // namespace

// Stands outside the unnamed namespace, which would give it internal linkage and hide it from the
// runtime's weak reference.
extern "C" const YLStaticNativeModuleRegistry* ylang_static_native_module_registry_v1(void) {
  return &g_registry;
}

namespace {

TEST(StaticRegistryLinkTest, TheEmbeddingsRegistryReplacesTheWeakSymbol) {
  ASSERT_NE(&ylang_static_native_module_registry_v1, nullptr);
  EXPECT_EQ(ylang_static_native_module_registry_v1(), &g_registry);
  YLStaticNativeModuleRegistry fresh;
  // Fills the structure with junk, so the zero count and null table below can only come from the
  // init call.
  std::memset(&fresh, 0xAB, sizeof fresh);
  yl_static_native_module_registry_init(&fresh);
  // The size and version are written as literals to pin the binary interface: a changed layout or
  // ABI number fails here.
  EXPECT_EQ(fresh.struct_size, 24u);
  EXPECT_EQ(fresh.abi_version, 0x00010000u);
  EXPECT_EQ(fresh.module_count, 0u);
  EXPECT_EQ(fresh.entries, nullptr);
  yl_static_native_module_registry_init(nullptr);
  char message[8] = "x";
  EXPECT_TRUE(yl_static_native_module_registry_validate(&fresh, message, sizeof message));
  // No registry at all counts as valid, and success leaves an empty message instead of the initial
  // "x".
  EXPECT_TRUE(yl_static_native_module_registry_validate(nullptr, message, sizeof message));
  EXPECT_STREQ(message, "");
}

TEST(StaticRegistryValidationTest, EveryProblemHasItsMessage) {
  // The faulty function stands at index 1 (minimum 3, maximum 2), so the message must give the
  // right index and not just the first one. The arrays are static so that the lambdas below can
  // name them without a capture.
  static const YLNativeFunctionDescriptor inverted[] = {function("ok"), function("inverted", 3, 2)};
  // Names that differ only in case are duplicates, and the message quotes the later spelling.
  static const YLNativeFunctionDescriptor twice[] = {function("Run"), function("RUN")};
  static YLNativeFunctionDescriptor small[] = {function("small")};
  small[0].struct_size = 48;
  struct Case {
    const char* name;
    std::function<void()> shape;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"too small",
       [] {
         use({module("a")});
         g_registry.struct_size = 16;
       },
       "static native-module registry structure is too small"},
      {"registry ABI",
       [] {
         use({module("a")});
         g_registry.abi_version = 0x00010002;
       },
       "unsupported static native-module registry ABI 0x00010002"},
      {"no entry table",
       [] {
         use({module("a")});
         g_registry.entries = nullptr;
       },
       "static native-module registry has no entry table"},
      {"null entry",
       [] {
         use({module("a"), module("b")});
         // Entry 0 stays good, which proves that the reported index is that of the hole.
         static const YLNativeModuleEntry with_hole[] = {entry<0>, nullptr};
         g_registry.entries = with_hole;
       },
       "static native-module entry 1 is null"},
      {"no descriptor",
       [] {
         use({module("a"), module("b")});
         g_answers[1] = nullptr;
       },
       "static native-module entry 1 returned an invalid descriptor"},
      {"descriptor too small",
       [] {
         use({module("a")});
         g_descriptors[0].struct_size = 63;
       },
       "static native-module entry 0 returned an invalid descriptor"},
      {"module ABI",
       [] {
         use({module("a")});
         g_descriptors[0].abi_version = 0x00010003;
       },
       "static native-module entry 0 returned an invalid descriptor"},
      {"empty name", [] { use({module("")}); },
       "static native-module entry 0 returned an invalid descriptor"},
      {"functions absent", [] { use({module("a", nullptr, 2)}); },
       "static native-module entry 0 returned an invalid descriptor"},
      {"duplicate module",
       [] {
         // The clash is between modules 0 and 2, so comparing neighbours alone would miss it.
         use({module("Alpha"), module("beta"), module("ALPHA")});
       },
       "duplicate static native-module name 'ALPHA'"},
      {"inverted arity", [] { use({module("a", inverted, 2)}); },
       "static native module 'a' has invalid function 1"},
      {"small function", [] { use({module("a", small, 1)}); },
       "static native module 'a' has invalid function 0"},
      {"duplicate function", [] { use({module("m", twice, 2)}); },
       "static native module 'm' has duplicate function 'RUN'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shapes the registry before validating; each shape starts with use(), so no damage carries
    // over from the previous case.
    c.shape();
    EXPECT_EQ(validation_message(), c.message);
  }
  // A truncated buffer still ends in NUL; no buffer at all is fine too.
  use({module("a")});
  g_registry.abi_version = 7;
  // Twelve bytes hold the 11 letters of "unsupported" and the NUL, so the message is cut right
  // after its first word.
  char tiny[12];
  EXPECT_FALSE(yl_static_native_module_registry_validate(&g_registry, tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "unsupported");
  EXPECT_FALSE(yl_static_native_module_registry_validate(&g_registry, nullptr, 0));
}

TEST(StaticRegistryValidationTest, CountAndDescriptorsFollowTheHeader) {
  use({module("a"), module("b")});
  EXPECT_EQ(yl_static_native_module_count(&g_registry), 2u);
  EXPECT_STREQ(yl_static_native_module_descriptor_at(&g_registry, 1)->name, "b");
  EXPECT_EQ(yl_static_native_module_descriptor_at(&g_registry, 2), nullptr);
  // The ABI version that module descriptors carry is not the one a registry carries. With it the
  // header no longer matches, and the count drops from 2 to 0 although the modules are still in
  // place.
  g_registry.abi_version = YL_RUNTIME_ABI_VERSION;
  EXPECT_EQ(yl_static_native_module_count(&g_registry), 0u);
  EXPECT_EQ(yl_static_native_module_descriptor_at(&g_registry, 0), nullptr);
  EXPECT_EQ(yl_static_native_module_count(nullptr), 0u);
}

using StaticRegistryTest = EnteredRuntime;

TEST_F(StaticRegistryTest, RegistersEveryModuleAndUnregistersInReverse) {
  static const YLNativeFunctionDescriptor functions[] = {function("ping")};
  use({module("first", functions, 1), module("second")});
  // The third slot starts as a non-null pointer that is no module, to show that slots beyond the
  // module count are cleared too.
  YLNativeModule* slots[3] = {nullptr, nullptr, reinterpret_cast<YLNativeModule*>(&g_registry)};
  size_t registered = 9;
  ASSERT_EQ(yl_static_native_modules_register(context_, ylang_static_native_module_registry_v1(), slots, 3,
                                              &registered),
            YL_RUNTIME_OK);
  EXPECT_EQ(registered, 2u);
  EXPECT_EQ(slots[2], nullptr);  // every slot is cleared first
  EXPECT_STREQ(yl_native_module_name(slots[0]), "first");
  // module() leaves the version null, and the runtime reports this default for it.
  EXPECT_STREQ(yl_native_module_version(slots[1]), "0.0.0");
  EXPECT_EQ(stats_of(runtime_).native_modules, 2u);
  YLValue result;
  YLValue error;
  // Module and function names are found in any case. Zero arguments lie within the 0 to 1 that
  // function() allows by default.
  EXPECT_EQ(yl_runtime_invoke_native(context_, "FIRST", "Ping", nullptr, 0, &result, &error), YL_RUNTIME_OK);
  EXPECT_EQ(result.as.integer, 1);

  size_t unloaded = 9;
  // Passes all three slots although two are filled: the empty one is skipped and not counted.
  ASSERT_EQ(yl_static_native_modules_unregister(context_, slots, 3, &unloaded), YL_RUNTIME_OK);
  EXPECT_EQ(unloaded, 2u);
  EXPECT_EQ(slots[0], nullptr);
  EXPECT_EQ(slots[1], nullptr);
  EXPECT_EQ(g_events,
            (std::vector<std::string>{"init first", "init second", "shutdown second", "shutdown first"}));
  EXPECT_EQ(stats_of(runtime_).native_modules, 0u);
}

TEST_F(StaticRegistryTest, AFailingModuleRollsTheEarlierOnesBackInReverseOrder) {
  use({module("one"), module("two"), module("three")});
  // Takes effect after use() because entry 2 returns a pointer to this very descriptor.
  g_descriptors[2].init_hook = refuse_init;
  YLNativeModule* slots[3] = {};
  size_t registered = 9;
  EXPECT_EQ(yl_static_native_modules_register(context_, &g_registry, slots, 3, &registered),
            YL_RUNTIME_NOT_FOUND);
  EXPECT_EQ(registered, 0u);
  // The refusing module logs no shutdown: only modules whose init succeeded are shut down, the
  // latest first.
  EXPECT_EQ(g_events,
            (std::vector<std::string>{"init one", "init two", "refused", "shutdown two", "shutdown one"}));
  for (YLNativeModule* slot : slots) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(stats_of(runtime_).native_modules, 0u);

  // The first module failing leaves nothing to roll back.
  use({module("alone")});
  g_descriptors[0].init_hook = refuse_init;
  EXPECT_EQ(yl_static_native_modules_register(context_, &g_registry, slots, 3, nullptr),
            YL_RUNTIME_NOT_FOUND);
  EXPECT_EQ(g_events, (std::vector<std::string>{"refused"}));
}

TEST_F(StaticRegistryTest, RefusesBrokenCalls) {
  use({module("a"), module("b")});
  YLNativeModule* slots[2] = {};
  // One slot cannot take two modules, so the call is refused as a whole.
  EXPECT_EQ(yl_static_native_modules_register(context_, &g_registry, slots, 1, nullptr),
            YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_static_native_modules_register(context_, &g_registry, nullptr, 2, nullptr),
            YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_static_native_modules_register(nullptr, &g_registry, slots, 2, nullptr),
            YL_RUNTIME_INVALID_ARGUMENT);
  g_registry.struct_size = 8;
  EXPECT_EQ(yl_static_native_modules_register(context_, &g_registry, slots, 2, nullptr),
            YL_RUNTIME_INVALID_ARGUMENT);
  // Without a registry there is nothing to register, so missing slots are no error either.
  EXPECT_EQ(yl_static_native_modules_register(context_, nullptr, nullptr, 0, nullptr), YL_RUNTIME_OK);
  EXPECT_EQ(yl_static_native_modules_unregister(context_, nullptr, 1, nullptr), YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_static_native_modules_unregister(nullptr, slots, 0, nullptr), YL_RUNTIME_INVALID_ARGUMENT);
  EXPECT_EQ(yl_static_native_modules_unregister(context_, slots, 2, nullptr), YL_RUNTIME_OK);  // all empty
  // No init hook ran in any refused call, so the arguments are checked before the first module is
  // started.
  EXPECT_TRUE(g_events.empty());
}

}  // namespace
