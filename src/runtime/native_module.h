/* Native modules: modules of routines written in C against the YLRuntimeApi table of 53 runtime
 * functions, registered with a runtime from a descriptor, from a shared library exporting
 * "ylang_native_module_v1", or from a statically linked registry, and called by module and function name.
 *
 * Ownership: a registered YLNativeModule belongs to its runtime (every copy is allocated from it) until
 * yl_runtime_unload_native_module frees it and closes the library it came from; registered modules keep
 * yl_runtime_destroy from succeeding. Descriptors stay the caller's (they are copied). Arguments of a
 * native call are borrowed by the callback; what it leaves in the result and error slots is the
 * caller's. Every operation runs on the thread that has the runtime entered and answers
 * INVALID_ARGUMENT for a broken thread or context precondition. C modules include this header. */
#ifndef QARVI_RUNTIME_NATIVE_MODULE_H
#define QARVI_RUNTIME_NATIVE_MODULE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/native_resource.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_RUNTIME_API_STRUCT_SIZE 432u
#define YL_NATIVE_MODULE_DESCRIPTOR_MIN_SIZE 64u
#define YL_NATIVE_FUNCTION_DESCRIPTOR_MIN_SIZE 56u
#define YL_STATIC_NATIVE_MODULE_REGISTRY_SIZE 24u
#define YL_STATIC_NATIVE_MODULE_REGISTRY_ABI 0x00010000u
#define YL_NATIVE_ARITY_UNBOUNDED UINT64_MAX
#define YL_NATIVE_MODULE_ENTRY_SYMBOL "ylang_native_module_v1"

typedef struct YLNativeModule YLNativeModule;
struct YLRuntimeApi;

/* The runtime function table handed to native modules: 53 functions in this fixed order. */
typedef struct YLRuntimeApi {
  uint32_t struct_size; /* 432 */
  uint32_t abi_version; /* 0x00010002 */
  YLValue (*value_null)(void);
  YLValue (*value_logical)(bool value);
  YLValue (*value_integer)(int64_t value);
  YLValue (*value_number)(double value);
  YLValue (*value_decimal)(const char* text, bool* ok);
  YLValue (*value_string)(const char* text);
  YLValue (*value_copy)(YLValue value);
  void (*value_release)(YLValue* value);
  const char* (*value_kind_name)(YLValueKind kind);
  char* (*value_to_string)(const YLValue* value);
  void (*value_string_free)(char* text);
  bool (*value_equal)(const YLValue* a, const YLValue* b);
  size_t (*value_length)(const YLValue* value, bool* ok);
  YLRuntime* (*value_runtime)(const YLValue* value);
  uint64_t (*value_object_id)(const YLValue* value);
  YLValue (*value_array)(void);
  YLValue (*value_map)(void);
  bool (*array_append)(YLValue* array, YLValue value);
  bool (*array_set)(YLValue* array, size_t index, YLValue value);
  bool (*array_insert)(YLValue* array, size_t index, YLValue value);
  bool (*array_remove)(YLValue* array, size_t index, YLValue* removed);
  size_t (*array_count)(const YLValue* array);
  YLValue* (*array_at)(const YLValue* array, size_t index);
  bool (*map_set)(YLValue* map, YLValue key, YLValue value);
  bool (*map_has)(const YLValue* map, const YLValue* key);
  YLValue* (*map_get)(const YLValue* map, const YLValue* key);
  bool (*map_remove)(YLValue* map, const YLValue* key, YLValue* removed);
  size_t (*map_count)(const YLValue* map);
  YLValue (*value_error)(const char* code, const char* message, YLSourceLocation location);
  YLValue (*native_resource_create)(YLExecutionContext* context, const YLNativeResourceDescriptor* descriptor,
                                    YLRuntimeStatus* status);
  YLRuntimeStatus (*native_resource_close)(YLExecutionContext* context, YLValue* value);
  bool (*native_resource_is_closed)(const YLValue* value);
  const char* (*native_resource_type_name)(const YLValue* value);
  void* (*native_resource_payload)(const YLValue* value);
  YLStrongHandle* (*strong_handle_create)(YLRuntime* runtime, const YLValue* value, YLRuntimeStatus* status);
  YLValue (*strong_handle_get)(const YLStrongHandle* handle);
  void (*strong_handle_release)(YLStrongHandle* handle);
  YLWeakReference* (*weak_reference_create)(YLRuntime* runtime, const YLValue* value,
                                            YLRuntimeStatus* status);
  YLWeakReference* (*weak_reference_retain)(YLWeakReference* weak);
  void (*weak_reference_release)(YLWeakReference* weak);
  bool (*weak_reference_is_alive)(const YLWeakReference* weak);
  YLValue (*weak_reference_lock)(const YLWeakReference* weak);
  void* (*runtime_allocate)(YLRuntime* runtime, size_t size);
  void* (*runtime_callocate)(YLRuntime* runtime, size_t count, size_t size);
  void* (*runtime_reallocate)(YLRuntime* runtime, void* pointer, size_t size);
  void (*runtime_free)(YLRuntime* runtime, void* pointer);
  YLRuntime* (*execution_context_runtime)(const YLExecutionContext* context);
  uint64_t (*platform_current_thread_id)(void);
  YLRuntimeStatus (*runtime_get_stats)(YLRuntime* runtime, YLRuntimeStats* stats);
  YLRuntimeStatus (*runtime_collect_cycles)(YLRuntime* runtime, uint64_t* collected);
  YLRuntimeStatus (*runtime_request_collection)(YLRuntime* runtime);
  YLRuntimeStatus (*execution_context_set_host_action_handler)(YLExecutionContext* context,
                                                               YLHostActionHandler handler, void* user_data);
  YLRuntimeStatus (*execution_context_dispatch_host_action)(YLExecutionContext* context, YLHostAction action,
                                                            const char* form_name, char* reply,
                                                            size_t reply_size);
} YLRuntimeApi;

/* Init and shutdown hook of a native module; a non-OK answer refuses the registration or the unload. */
typedef YLRuntimeStatus (*YLNativeModuleHook)(YLExecutionContext* context, const struct YLRuntimeApi* api,
                                              void* user_data);

/* A native routine. The arguments are borrowed; result and error slots start NULL and what the routine
 * leaves there (values of the context's runtime only) goes to the caller. */
typedef YLRuntimeStatus (*YLNativeFunctionCallback)(YLExecutionContext* context, const YLValue* arguments,
                                                    size_t argument_count, YLValue* result, YLValue* error,
                                                    void* user_data);

typedef struct YLNativeFunctionDescriptor {
  uint32_t struct_size; /* at least 56 */
  uint32_t reserved0;
  const char* name; /* required, unique in the module ignoring ASCII case */
  uint64_t min_arguments;
  uint64_t max_arguments;            /* YL_NATIVE_ARITY_UNBOUNDED, or at least min_arguments */
  uint64_t reserved;                 /* copied, not interpreted */
  YLNativeFunctionCallback callback; /* required */
  void* user_data;
} YLNativeFunctionDescriptor;

typedef struct YLNativeModuleDescriptor {
  uint32_t struct_size; /* at least 64 */
  uint32_t abi_version; /* compatible with YL_RUNTIME_ABI_VERSION */
  const char* name;     /* required, unique per runtime ignoring ASCII case */
  const char* version;  /* "0.0.0" when NULL */
  uint64_t function_count;
  const YLNativeFunctionDescriptor* functions; /* required when function_count > 0 */
  YLNativeModuleHook init_hook;                /* or NULL */
  YLNativeModuleHook shutdown_hook;            /* or NULL */
  void* user_data;                             /* passed to the hooks */
} YLNativeModuleDescriptor;

/* What a static registry entry and a library's "ylang_native_module_v1" return. */
typedef const YLNativeModuleDescriptor* (*YLNativeModuleEntry)(void);

typedef struct YLStaticNativeModuleRegistry {
  uint32_t struct_size; /* 24 */
  uint32_t abi_version; /* exactly 0x00010000 */
  uint64_t module_count;
  const YLNativeModuleEntry* entries; /* module_count entry functions */
} YLStaticNativeModuleRegistry;

/* The one constant runtime table. */
const YLRuntimeApi* yl_runtime_api(void);

/* Registers a module in the context's runtime and runs its init hook; *module_out (optional) is cleared
 * first and receives the module. INVALID_ARGUMENT (preconditions, struct sizes, empty names, a function
 * without callback or with max < min), ABI_MISMATCH, ALREADY_EXISTS (module or function name taken,
 * ignoring ASCII case), OUT_OF_MEMORY, or the init hook's answer; a failure leaves no module. */
YLRuntimeStatus yl_runtime_register_native_module(YLExecutionContext* context,
                                                  const YLNativeModuleDescriptor* descriptor,
                                                  YLNativeModule** module_out);

/* Opens a shared library, calls its "ylang_native_module_v1" and registers the descriptor; the module
 * then owns the library. NATIVE_ERROR with the loader's text, or "native module returned no descriptor",
 * in `message` (first byte cleared first); a failing registration closes the library and answers its
 * status. */
YLRuntimeStatus yl_runtime_load_native_module(YLExecutionContext* context, const char* path,
                                              YLNativeModule** module_out, char* message,
                                              size_t message_size);

/* Runs the shutdown hook of an initialized module and frees it (closing its library). BUSY while it has
 * active calls or open native resources; NOT_FOUND when not registered; the hook's answer when it fails
 * (the module stays). */
YLRuntimeStatus yl_runtime_unload_native_module(YLExecutionContext* context, YLNativeModule* module);

/* Calls module_name.function_name (both matched ignoring ASCII case, first match). result and error are
 * required and set to NULL first. NOT_FOUND for an unknown module or function; INVALID_ARGUMENT for a
 * broken precondition, an argument count outside the function's bounds, an argument of another runtime,
 * or a callback that left a value of another runtime (both slots are then released); otherwise the
 * callback's answer. */
YLRuntimeStatus yl_runtime_invoke_native(YLExecutionContext* context, const char* module_name,
                                         const char* function_name, const YLValue* arguments,
                                         size_t argument_count, YLValue* result, YLValue* error);

/* The module's name and version copies; NULL for NULL. */
const char* yl_native_module_name(const YLNativeModule* module);
const char* yl_native_module_version(const YLNativeModule* module);

/* Sets struct_size 24, ABI 0x00010000, no modules. NULL is ignored. */
void yl_static_native_module_registry_init(YLStaticNativeModuleRegistry* registry);

/* True when the registry (NULL counts as valid) can be registered; otherwise the first problem is
 * written to `message` (first byte cleared first). Calls each entry function, earlier ones again. */
bool yl_static_native_module_registry_validate(const YLStaticNativeModuleRegistry* registry, char* message,
                                               size_t message_size);

/* The module count; 0 for NULL, a struct_size below 24 or another ABI. */
uint64_t yl_static_native_module_count(const YLStaticNativeModuleRegistry* registry);

/* What the entry at `index` returns, or NULL. */
const YLNativeModuleDescriptor* yl_static_native_module_descriptor_at(
    const YLStaticNativeModuleRegistry* registry, uint64_t index);

/* Registers every module of a valid registry into slots[0..count). On a failure after the first module
 * the registered ones are unloaded in reverse order (slots cleared) and the failure's status returned.
 * *registered (optional) is 0 first, the count on success. INVALID_ARGUMENT for a NULL context, an
 * invalid registry, or missing or too few slots. */
YLRuntimeStatus yl_static_native_modules_register(YLExecutionContext* context,
                                                  const YLStaticNativeModuleRegistry* registry,
                                                  YLNativeModule** slots, size_t slot_capacity,
                                                  size_t* registered);

/* Unloads slots from the last to the first (empty slots skipped, unloaded ones cleared); the first
 * failing unload ends the walk with its status. *unloaded (optional) counts the modules unloaded. */
YLRuntimeStatus yl_static_native_modules_unregister(YLExecutionContext* context, YLNativeModule** slots,
                                                    size_t slot_count, size_t* unloaded);

/* An embedding may define this to hand its statically linked native modules to every new VM. */
const struct YLStaticNativeModuleRegistry* ylang_static_native_module_registry_v1(void) __attribute__((weak));

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLRuntimeApi) == 432, "YLRuntimeApi layout");
static_assert(sizeof(YLNativeFunctionDescriptor) == 56, "YLNativeFunctionDescriptor layout");
static_assert(sizeof(YLNativeModuleDescriptor) == 64, "YLNativeModuleDescriptor layout");
static_assert(sizeof(YLStaticNativeModuleRegistry) == 24, "YLStaticNativeModuleRegistry layout");
#endif

#endif
