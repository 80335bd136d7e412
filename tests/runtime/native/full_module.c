/* A native module written in C that reaches the runtime only through the runtime table: "exercise"
 * calls every one of its 53 functions and answers a MAP from each function's name to whether it
 * behaved; "open" makes a native resource the module owns; "span" takes one or two arguments. */
#include <string.h>

#include "runtime/native_module.h"

// The runtime table, stored by init and read by the other functions here. Control enters through
// ylang_native_module_v1, which hands out the descriptor. The runtime then runs init, and after
// that the three functions can be invoked by name. Nothing may go through this pointer before init
// has accepted the table. The finalizer counter beside it is the other state the functions share.
static const YLRuntimeApi* g_api;
// Counts finalizer calls since the last init. resources() compares it with exactly 1, so it
// depends on the reset in init and on no other resource having been finalized before it.
static int g_finalized;

// Finalizer for both kinds of resource made here. It does not touch the payload, which may be
// null, as it is for "open".
static void count_finalizer(void* payload, void* user_data) {
  (void)payload;
  (void)user_data;
  ++g_finalized;
}

// Answers "ok" when asked to show the form "Main". Other requests also get OK, but with the reply
// left as it was, so the caller has to look at the reply and not just at the status.
static YLRuntimeStatus host_handler(YLExecutionContext* context, YLHostAction action, const char* form_name,
                                    void* user_data, char* reply, size_t reply_size) {
  (void)context;
  (void)user_data;
  // The action is tested first, so form_name is read only for SHOW_FORM. The size must be at least
  // 3 to hold 'o', 'k' and the terminator.
  if (action == YL_HOST_ACTION_SHOW_FORM && strcmp(form_name, "Main") == 0 && reply_size > 2) {
    reply[0] = 'o';
    reply[1] = 'k';
    reply[2] = '\0';
  }
  return YL_RUNTIME_OK;
}

// Records one check under the name of the table function it covers. The fresh key and value are
// handed over to the map and are not released here. The test expects 53 entries, so a name left
// out shows up in the count.
static void note(YLValue* results, const char* name, bool passed) {
  g_api->map_set(results, g_api->value_string(name), g_api->value_logical(passed));
}

// Compares a value's text with the expected one. A null text counts as different, and the text is
// given back only after the comparison has read it.
static bool text_is(const YLValue* value, const char* expected) {
  char* text = g_api->value_to_string(value);
  bool same = text != NULL && strcmp(text, expected) == 0;
  g_api->value_string_free(text);
  return same;
}

// Checks scalars, strings, copying and release. Decimal and string stay alive until the end
// because later checks compare against them.
static void values(YLExecutionContext* context, YLValue* r) {
  const YLRuntimeApi* a = g_api;
  YLValue v = a->value_null();
  note(r, "value_null", v.kind == YL_VALUE_NULL);
  v = a->value_logical(true);
  note(r, "value_logical", v.kind == YL_VALUE_LOGICAL && v.as.logical == 1);
  v = a->value_integer(42);
  note(r, "value_integer", v.kind == YL_VALUE_INTEGER && v.as.integer == 42);
  v = a->value_number(2.5);
  note(r, "value_number", v.kind == YL_VALUE_NUMBER && v.as.number == 2.5);
  bool ok = false;
  // "12.50" is expected back as "12.5": the text form drops the trailing zero. ok reports whether
  // the input could be read as a decimal.
  YLValue decimal = a->value_decimal("12.50", &ok);
  note(r, "value_decimal", ok && decimal.kind == YL_VALUE_DECIMAL && text_is(&decimal, "12.5"));
  note(r, "value_to_string", text_is(&decimal, "12.5"));
  char* text = a->value_to_string(&decimal);
  a->value_string_free(text);
  note(r, "value_string_free", text != NULL);
  // Six bytes in UTF-8, as c3 a9 encodes one character. The length check below expects 5, so it
  // counts characters and not bytes. The hex escape ends before "llo" because l is no hex digit.
  YLValue string = a->value_string("h\xc3\xa9llo");
  note(r, "value_string", string.kind == YL_VALUE_STRING);
  size_t length = a->value_length(&string, &ok);
  note(r, "value_length", ok && length == 5);
  // A copy refers to the same object, which is why both ids must match. It still has to be
  // released separately from the original.
  YLValue copy = a->value_copy(string);
  note(r, "value_copy", a->value_object_id(&copy) == a->value_object_id(&string));
  note(r, "value_object_id", a->value_object_id(&string) != 0);
  // Checks both outcomes, since a function that answered true for everything would pass the first
  // half alone.
  note(r, "value_equal", a->value_equal(&copy, &string) && !a->value_equal(&copy, &decimal));
  note(r, "value_runtime", a->value_runtime(&string) == a->execution_context_runtime(context));
  note(r, "execution_context_runtime", a->execution_context_runtime(context) != NULL);
  // Release takes the address because it also resets the variable: the check that follows expects
  // the kind NULL.
  a->value_release(&copy);
  note(r, "value_release", copy.kind == YL_VALUE_NULL);
  note(r, "value_kind_name", strcmp(a->value_kind_name(YL_VALUE_ARRAY), "ARRAY") == 0);
  a->value_release(&decimal);
  a->value_release(&string);
}

// Checks arrays, maps and error values. The array steps build on each other: [1, 3], insert 2 at
// index 1 gives [1, 2, 3], set index 2 gives [1, 2, 30], remove index 0 gives [2, 30]. The count
// of 2 and the 30 at index 1 hold only in this order.
static void containers(YLValue* r) {
  const YLRuntimeApi* a = g_api;
  YLValue array = a->value_array();
  note(r, "value_array", array.kind == YL_VALUE_ARRAY);
  note(r, "array_append",
       a->array_append(&array, a->value_integer(1)) && a->array_append(&array, a->value_integer(3)));
  note(r, "array_insert", a->array_insert(&array, 1, a->value_integer(2)));
  note(r, "array_set", a->array_set(&array, 2, a->value_integer(30)));
  // Receives the element taken out, first 1 from the array and later 7 from the map.
  YLValue removed = a->value_null();
  note(r, "array_remove", a->array_remove(&array, 0, &removed) && removed.as.integer == 1);
  note(r, "array_count", a->array_count(&array) == 2);
  // array_at answers a pointer to the element, tested for null before it is read.
  note(r, "array_at", a->array_at(&array, 1) != NULL && a->array_at(&array, 1)->as.integer == 30);
  a->value_release(&array);

  YLValue map = a->value_map();
  note(r, "value_map", map.kind == YL_VALUE_MAP);
  YLValue key = a->value_string("k");
  // The map gets its own copy of the key, because key is still needed for the lookups and the
  // removal and is released separately at the end.
  note(r, "map_set", a->map_set(&map, a->value_copy(key), a->value_integer(7)));
  note(r, "map_has", a->map_has(&map, &key));
  note(r, "map_get", a->map_get(&map, &key) != NULL && a->map_get(&map, &key)->as.integer == 7);
  note(r, "map_count", a->map_count(&map) == 1);
  note(r, "map_remove",
       a->map_remove(&map, &key, &removed) && removed.as.integer == 7 && a->map_count(&map) == 0);
  a->value_release(&key);
  a->value_release(&map);

  YLSourceLocation location = {"mod.q", 0, 3, 4};
  YLValue error = a->value_error("QT0001", "broken", location);
  note(r, "value_error", error.kind == YL_VALUE_ERROR);
  a->value_release(&error);
}

// Checks native resources, then strong handles and weak references. The second half follows one
// string through its life, so the places of the releases are part of the checks.
static void resources(YLExecutionContext* context, YLValue* r) {
  const YLRuntimeApi* a = g_api;
  // Static, so the address stored in the resource stays valid however long the resource lives.
  static int payload = 5;
  YLNativeResourceDescriptor d;
  // Clears the fields that are not set below. The size has to be written after this, or it would
  // be wiped.
  memset(&d, 0, sizeof d);
  d.struct_size = sizeof d;
  d.type_name = "qarvi.test.c";
  d.payload = &payload;
  d.finalizer = count_finalizer;
  // Starts as an error, so that OK can only have come from the call.
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  YLValue resource = a->native_resource_create(context, &d, &status);
  note(r, "native_resource_create", status == YL_RUNTIME_OK && resource.kind == YL_VALUE_NATIVE_RESOURCE);
  note(r, "native_resource_type_name", strcmp(a->native_resource_type_name(&resource), "qarvi.test.c") == 0);
  note(r, "native_resource_payload", a->native_resource_payload(&resource) == &payload);
  // Close runs the finalizer before it returns, taking the counter from 0 to 1. A second
  // "exercise" without a new init would find 2 here and record false.
  note(r, "native_resource_close",
       a->native_resource_close(context, &resource) == YL_RUNTIME_OK && g_finalized == 1);
  note(r, "native_resource_is_closed", a->native_resource_is_closed(&resource));
  a->value_release(&resource);

  YLRuntime* runtime = a->execution_context_runtime(context);
  YLValue held = a->value_string("held");
  YLStrongHandle* handle = a->strong_handle_create(runtime, &held, &status);
  note(r, "strong_handle_create", handle != NULL && status == YL_RUNTIME_OK);
  // The value obtained from the handle is a reference of its own and is released apart from held
  // and from the handle.
  YLValue got = a->strong_handle_get(handle);
  note(r, "strong_handle_get", a->value_equal(&got, &held));
  a->value_release(&got);
  YLWeakReference* weak = a->weak_reference_create(runtime, &held, &status);
  note(r, "weak_reference_create", weak != NULL && status == YL_RUNTIME_OK);
  // Retain answers the same pointer and adds a reference. The release right after it gives that
  // one back, and the last release further down gives back the one from creation.
  note(r, "weak_reference_retain", a->weak_reference_retain(weak) == weak);
  a->weak_reference_release(weak);
  // With got and held both released, the strong handle is what still keeps the string alive for
  // the next check.
  a->value_release(&held);
  note(r, "weak_reference_is_alive", a->weak_reference_is_alive(weak));  // the handle keeps it
  YLValue locked = a->weak_reference_lock(weak);
  note(r, "weak_reference_lock", locked.kind == YL_VALUE_STRING);
  // A locked value keeps the string alive too. Kept past this point, it would make the
  // strong_handle_release check fail.
  a->value_release(&locked);
  a->strong_handle_release(handle);
  note(r, "strong_handle_release", !a->weak_reference_is_alive(weak));
  a->weak_reference_release(weak);
  YLRuntimeStats stats;
  memset(&stats, 0, sizeof stats);
  stats.struct_size = sizeof stats;
  // The statistics cover the whole runtime, so 0 also requires that no other weak reference exists
  // in it.
  note(r, "weak_reference_release",
       a->runtime_get_stats(runtime, &stats) == YL_RUNTIME_OK && stats.live_weak_references == 0);
}

// Checks raw memory, statistics, cycle collection and the host action handler.
static void runtime_services(YLExecutionContext* context, YLValue* r) {
  const YLRuntimeApi* a = g_api;
  YLRuntime* runtime = a->execution_context_runtime(context);
  char* block = a->runtime_allocate(runtime, 16);
  note(r, "runtime_allocate", block != NULL);
  // The block may move, so the old pointer is replaced by the answer and not used again.
  block = a->runtime_reallocate(runtime, block, 64);
  note(r, "runtime_reallocate", block != NULL);
  a->runtime_free(runtime, block);
  int* zeroed = a->runtime_callocate(runtime, 4, sizeof(int));
  // Looks at the last of the four integers, the one that a too short clearing would miss.
  note(r, "runtime_callocate", zeroed != NULL && zeroed[3] == 0);
  a->runtime_free(runtime, zeroed);
  // Free gives no answer to test. Getting this far is the check.
  note(r, "runtime_free", true);
  note(r, "platform_current_thread_id", a->platform_current_thread_id() != 0);
  YLRuntimeStats stats;
  memset(&stats, 0, sizeof stats);
  stats.struct_size = sizeof stats;
  // At least 1, since this module is itself registered while its function runs.
  note(r, "runtime_get_stats",
       a->runtime_get_stats(runtime, &stats) == YL_RUNTIME_OK && stats.native_modules >= 1);
  YLValue cycle = a->value_array();
  // The array now holds a reference to itself. After the release below, that element alone keeps
  // it alive, so reference counting cannot free it and the collector must. Exactly one object is
  // expected, which also means no other garbage cycle may be waiting.
  a->array_append(&cycle, a->value_copy(cycle));
  a->value_release(&cycle);
  uint64_t collected = 0;
  note(r, "runtime_collect_cycles",
       a->runtime_collect_cycles(runtime, &collected) == YL_RUNTIME_OK && collected == 1);
  note(r, "runtime_request_collection", a->runtime_request_collection(runtime) == YL_RUNTIME_OK);
  note(r, "execution_context_set_host_action_handler",
       a->execution_context_set_host_action_handler(context, host_handler, NULL) == YL_RUNTIME_OK);
  // Starts as "x", so "ok" must have been written by host_handler.
  char reply[8] = "x";
  YLRuntimeStatus status = a->execution_context_dispatch_host_action(context, YL_HOST_ACTION_SHOW_FORM,
                                                                     "Main", reply, sizeof reply);
  note(r, "execution_context_dispatch_host_action", status == YL_RUNTIME_OK && strcmp(reply, "ok") == 0);
  // The handler is code of this library, so it is taken off the context before the library can be
  // unloaded.
  a->execution_context_set_host_action_handler(context, NULL, NULL);
}

// Fills the result map group by group and answers OK even if checks failed: a failure is a false
// entry in the map, which the caller must read and then release.
static YLRuntimeStatus exercise(YLExecutionContext* context, const YLValue* arguments, size_t count,
                                YLValue* result, YLValue* error, void* user_data) {
  (void)arguments;
  (void)count;
  (void)error;
  (void)user_data;
  *result = g_api->value_map();
  values(context, result);
  containers(result);
  resources(context, result);
  runtime_services(context, result);
  return YL_RUNTIME_OK;
}

// Makes a resource without a payload and leaves it open for the caller. While it is open the
// module cannot be unloaded, because its finalizer is code of this library.
static YLRuntimeStatus open_resource(YLExecutionContext* context, const YLValue* arguments, size_t count,
                                     YLValue* result, YLValue* error, void* user_data) {
  (void)arguments;
  (void)count;
  (void)user_data;
  YLNativeResourceDescriptor d;
  memset(&d, 0, sizeof d);
  d.struct_size = sizeof d;
  d.type_name = "qarvi.test.owned";
  d.finalizer = count_finalizer;
  YLRuntimeStatus status = YL_RUNTIME_OK;
  *result = g_api->native_resource_create(context, &d, &status);
  // A failure is reported twice: as an error value for the caller and as the status returned
  // below.
  if (status != YL_RUNTIME_OK)
    *error = g_api->value_error("QT0002", "resource refused", (YLSourceLocation){0});
  return status;
}

// Answers the argument count it was given. It needs no range check, since the runtime refuses
// counts outside 1 to 2 before the call.
static YLRuntimeStatus span(YLExecutionContext* context, const YLValue* arguments, size_t count,
                            YLValue* result, YLValue* error, void* user_data) {
  (void)context;
  (void)arguments;
  (void)error;
  (void)user_data;
  *result = g_api->value_integer((int64_t)count);
  return YL_RUNTIME_OK;
}

static YLRuntimeStatus init(YLExecutionContext* context, const YLRuntimeApi* api, void* user_data) {
  (void)context;
  (void)user_data;
  // Size and version are compared before the table is stored or a function in it is called. With
  // another layout, a call could land in the wrong slot.
  if (api->struct_size != YL_RUNTIME_API_STRUCT_SIZE || api->abi_version != YL_RUNTIME_ABI_VERSION)
    return YL_RUNTIME_ABI_MISMATCH;
  g_api = api;
  // Counting restarts with each init, even if the library stayed in memory since an earlier load.
  g_finalized = 0;
  return YL_RUNTIME_OK;
}

// The two numbers after each name are the minimum and maximum argument count: none for "exercise"
// and "open", 1 to 2 for "span".
static const YLNativeFunctionDescriptor kFunctions[] = {
    {sizeof(YLNativeFunctionDescriptor), 0, "exercise", 0, 0, 0, exercise, NULL},
    {sizeof(YLNativeFunctionDescriptor), 0, "open", 0, 0, 0, open_resource, NULL},
    {sizeof(YLNativeFunctionDescriptor), 0, "span", 1, 2, 0, span, NULL},
};

// The function count is computed from the table, so a new row is picked up without a change here.
// There is an init hook but no shutdown hook.
static const YLNativeModuleDescriptor kModule = {sizeof(YLNativeModuleDescriptor),
                                                 YL_RUNTIME_ABI_VERSION,
                                                 "qarvi.test.full",
                                                 "1.4.2",
                                                 sizeof kFunctions / sizeof kFunctions[0],
                                                 kFunctions,
                                                 init,
                                                 NULL,
                                                 NULL};

// The loader looks this symbol up by name. The descriptor is static, so the pointer stays valid
// after the return.
const YLNativeModuleDescriptor* ylang_native_module_v1(void) {
  return &kModule;
}

/* How many finalizers of this module's resources have run (read by the test through dlsym). */
int qarvi_test_finalized(void) {
  return g_finalized;
}
