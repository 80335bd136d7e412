// Native modules: the runtime table, registration, shared-library loading, calls and static registries.
#include "runtime/native_module.h"

#include <cstdio>
#include <cstring>

#include "runtime/collector.h"
#include "runtime/decimal.h"
#include "runtime/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/value_internal.h"

using yl_runtime_detail::LockGuard;

namespace {

// Takes modules from a descriptor, copies them into a runtime-owned record, runs their init hook
// and links them into the runtime's list, where calls find them by name. Loading from a library
// and registering a static registry both go through yl_runtime_register_native_module, and both
// are undone by yl_runtime_unload_native_module. The public operations that act on a module need a
// context entered by the calling thread. This table is what hooks receive to reach the runtime; it
// is filled by position, so its entries must stay in the member order of YLRuntimeApi.
constexpr YLRuntimeApi kRuntimeApi = {
    YL_RUNTIME_API_STRUCT_SIZE,
    YL_RUNTIME_ABI_VERSION,
    yl_value_null,
    yl_value_logical,
    yl_value_integer,
    yl_value_number,
    yl_value_decimal,
    yl_value_string,
    yl_value_copy,
    yl_value_release,
    yl_value_kind_name,
    yl_value_to_string,
    yl_value_string_free,
    yl_value_equal,
    yl_value_length,
    yl_value_runtime,
    yl_value_object_id,
    yl_value_array,
    yl_value_map,
    yl_array_append,
    yl_array_set,
    yl_array_insert,
    yl_array_remove,
    yl_array_count,
    yl_array_at,
    yl_map_set,
    yl_map_has,
    yl_map_get,
    yl_map_remove,
    yl_map_count,
    yl_value_error,
    yl_native_resource_create,
    yl_native_resource_close,
    yl_native_resource_is_closed,
    yl_native_resource_type_name,
    yl_native_resource_payload,
    yl_strong_handle_create,
    yl_strong_handle_get,
    yl_strong_handle_release,
    yl_weak_reference_create,
    yl_weak_reference_retain,
    yl_weak_reference_release,
    yl_weak_reference_is_alive,
    yl_weak_reference_lock,
    yl_runtime_allocate,
    yl_runtime_callocate,
    yl_runtime_reallocate,
    yl_runtime_free,
    yl_execution_context_runtime,
    yl_platform_current_thread_id,
    yl_runtime_get_stats,
    yl_runtime_collect_cycles,
    yl_runtime_request_collection,
    yl_execution_context_set_host_action_handler,
    yl_execution_context_dispatch_host_action,
};

constexpr const char kNoDescriptor[] = "native module returned no descriptor";

// The context exists, is entered, is the caller's current context, and the caller entered it.
bool usable_context(YLExecutionContext* context) {
  // Both pointers are tested first because the lock below lives in the runtime.
  if (context == nullptr || context->runtime == nullptr) return false;
  const uint64_t self = yl_platform_current_thread_id();
  LockGuard guard(context->runtime->mutex);
  // A depth above zero is not enough: another thread may have entered the context, or this thread
  // may since have made a different context current. The entry fields are read under the runtime's
  // mutex.
  return context->enter_depth > 0 && context->entered_thread == self &&
         yl_execution_context_current() == context;
}

// Keeps the statistics counter in step with the module list, under the tracking lock. A negative
// delta at zero is ignored, since the unsigned counter would otherwise wrap to its largest value.
void note_module(YLRuntime* runtime, int delta) {
  LockGuard guard(runtime->tracking_lock);
  uint64_t& count = runtime->counters.native_modules;
  if (delta > 0) {
    ++count;
  } else if (count > 0) {
    --count;
  }
}

// A missing or zero-sized buffer is accepted and left alone, so callers may pass their optional
// message arguments straight through. Longer text is cut to fit and still ends in NUL; the "%s"
// keeps percent signs in the text from being read as formats.
void write_message(char* message, size_t size, const char* text) {
  if (message != nullptr && size > 0) std::snprintf(message, size, "%s", text);
}

bool has_text(const char* text) {
  return text != nullptr && text[0] != '\0';
}

// The descriptor-level rules shared by registration and registry validation (beside the ABI).
bool descriptor_shape_is_valid(const YLNativeModuleDescriptor* d) {
  // The size is tested before the later fields, because a shorter structure need not contain them.
  // A module without functions is valid and needs no array.
  return d != nullptr && d->struct_size >= YL_NATIVE_MODULE_DESCRIPTOR_MIN_SIZE &&
         yl_runtime_abi_is_compatible(d->abi_version) && has_text(d->name) &&
         (d->function_count == 0 || d->functions != nullptr);
}

// Equal bounds mean a fixed number of arguments: 0 and 0 is valid, while a minimum of 2 with a
// maximum of 1 is refused unless the maximum is the unbounded marker.
bool function_is_valid(const YLNativeFunctionDescriptor& f) {
  return f.struct_size >= YL_NATIVE_FUNCTION_DESCRIPTOR_MIN_SIZE && has_text(f.name) &&
         f.callback != nullptr &&
         (f.max_arguments == YL_NATIVE_ARITY_UNBOUNDED || f.max_arguments >= f.min_arguments);
}

// Index of the first function before `index` whose name equals that of `index`, or `index` when none.
uint64_t earlier_duplicate(const YLNativeFunctionDescriptor* functions, uint64_t index) {
  // Uses the same comparison as find_function, so two functions that a look-up could not tell
  // apart count as duplicates. For "open", "close", "open" and index 2 the answer is 0; for index
  // 1 it is 1, meaning none. Every name up to and including `index` must be non-null, so callers
  // run function_is_valid on each entry first.
  for (uint64_t j = 0; j < index; ++j) {
    if (yl_ascii_iequal(functions[j].name, functions[index].name)) return j;
  }
  return index;
}

// Walks the list from the most recently registered module. A module still inside its init hook is
// not found, because registration links it only afterwards.
YLNativeModule* find_module(YLRuntime* runtime, const char* name) {
  for (YLNativeModule* m = runtime->native_modules; m != nullptr; m = m->next) {
    if (yl_ascii_iequal(m->name, name)) return m;
  }
  return nullptr;
}

// Also serves half-built records: function_count must cover just the entries whose name is the
// module's own copy, and the zeroed record makes the other pointers NULL. It neither runs the
// shutdown hook, nor unlinks the module, nor closes its library; the callers do that.
void free_module(YLNativeModule* module) {
  // Kept in a local because the record that holds it is itself freed last.
  YLRuntime* runtime = module->runtime;
  if (module->functions != nullptr) {
    for (uint64_t i = 0; i < module->function_count; ++i) {
      yl_runtime_free(runtime, const_cast<char*>(module->functions[i].name));
    }
  }
  yl_runtime_free(runtime, module->functions);
  yl_runtime_free(runtime, module->name);
  yl_runtime_free(runtime, module->version);
  yl_runtime_free(runtime, module);
}

// Copies the descriptor's texts and functions into a fresh record; the failure status otherwise.
YLRuntimeStatus build_module(YLRuntime* runtime, const YLNativeModuleDescriptor* d, YLNativeModule** out) {
  // The record starts zeroed, so function_count is 0 and library is NULL until they are set, which
  // is what free_module relies on when a later step fails.
  auto* module = static_cast<YLNativeModule*>(yl_runtime_callocate(runtime, 1, sizeof(YLNativeModule)));
  if (module == nullptr) return YL_RUNTIME_OUT_OF_MEMORY;
  module->runtime = runtime;
  module->name = yl_runtime_strdup(runtime, d->name);
  module->version = yl_runtime_strdup(runtime, d->version != nullptr ? d->version : "0.0.0");
  if (d->function_count > 0) {
    module->functions = static_cast<YLNativeFunctionDescriptor*>(
        yl_runtime_callocate(runtime, d->function_count, sizeof(YLNativeFunctionDescriptor)));
  }
  // The allocations are checked together, since free_module can handle whichever of them
  // succeeded.
  if (module->name == nullptr || module->version == nullptr ||
      (d->function_count > 0 && module->functions == nullptr)) {
    free_module(module);
    return YL_RUNTIME_OUT_OF_MEMORY;
  }
  for (uint64_t i = 0; i < d->function_count; ++i) {
    const YLNativeFunctionDescriptor& f = d->functions[i];
    YLRuntimeStatus status = YL_RUNTIME_OK;
    // Validity comes before the duplicate test because that test compares names, which must not be
    // NULL. Earlier entries have already passed in previous rounds.
    if (!function_is_valid(f)) {
      status = YL_RUNTIME_INVALID_ARGUMENT;
    } else if (earlier_duplicate(d->functions, i) != i) {
      status = YL_RUNTIME_ALREADY_EXISTS;
    } else {
      YLNativeFunctionDescriptor& copy = module->functions[i];
      // The plain copy takes over the callback and user_data pointers as they are, so what they
      // refer to must outlive the module. The name still points to the caller's text until it is
      // replaced below.
      copy = f;
      // The copy states the minimum size, whatever larger size the caller declared.
      copy.struct_size = YL_NATIVE_FUNCTION_DESCRIPTOR_MIN_SIZE;
      copy.name = yl_runtime_strdup(runtime, f.name);
      if (copy.name == nullptr) status = YL_RUNTIME_OUT_OF_MEMORY;
      // Raised only after the name has been replaced, so that free_module never frees the caller's
      // text. If entry 2 is then refused as invalid, the count is 2 and the names of entries 0 and
      // 1 are freed.
      module->function_count = i + 1;
    }
    if (status != YL_RUNTIME_OK) {
      free_module(module);
      return status;
    }
  }
  module->function_count = d->function_count;
  module->init_hook = d->init_hook;
  module->shutdown_hook = d->shutdown_hook;
  module->user_data = d->user_data;
  *out = module;
  return YL_RUNTIME_OK;
}

// Runs a module hook with the module as the context's current one and the inside-hook flag set.
YLRuntimeStatus run_hook(YLExecutionContext* context, YLNativeModule* module, YLNativeModuleHook hook) {
  // The previous values are saved and put back rather than cleared, because a hook may run inside
  // a native call or another hook, whose state must be intact when control returns to it.
  YLNativeModule* previous_module = context->calling_module;
  const bool previous_inside = context->inside_module_hook;
  context->calling_module = module;
  context->inside_module_hook = true;
  YLRuntimeStatus status = hook(context, &kRuntimeApi, module->user_data);
  context->calling_module = previous_module;
  context->inside_module_hook = previous_inside;
  return status;
}

// Follows the address of each link instead of the node, so removing the head needs no separate
// case. A module that is not in the list leaves it unchanged.
void unlink_module(YLNativeModule* module) {
  YLNativeModule** link = &module->runtime->native_modules;
  while (*link != nullptr && *link != module) link = &(*link)->next;
  if (*link == module) *link = module->next;
}

// Compares addresses, not names. The runtime is read from the module itself, so the record must
// still exist.
bool is_listed(const YLNativeModule* module) {
  for (const YLNativeModule* m = module->runtime->native_modules; m != nullptr; m = m->next) {
    if (m == module) return true;
  }
  return false;
}

// Values that are not on the heap belong to no runtime and pass everywhere; the heap test must
// come first because only then is the body pointer read.
bool belongs_elsewhere(const YLValue* value, const YLRuntime* runtime) {
  return yl_value_is_heap(value) && value->as.body->node.runtime != runtime;
}

// The answer points into the module's own function array and is valid until the module is freed.
const YLNativeFunctionDescriptor* find_function(const YLNativeModule* module, const char* name) {
  for (uint64_t i = 0; i < module->function_count; ++i) {
    if (yl_ascii_iequal(module->functions[i].name, name)) return &module->functions[i];
  }
  return nullptr;
}

// The registry ABI must match exactly, unlike a module's ABI, which goes through a compatibility
// check; the structure itself may be larger than the known size.
bool registry_header_is_usable(const YLStaticNativeModuleRegistry* registry) {
  return registry != nullptr && registry->struct_size >= YL_STATIC_NATIVE_MODULE_REGISTRY_SIZE &&
         registry->abi_version == YL_STATIC_NATIVE_MODULE_REGISTRY_ABI;
}

// The checks of one registry entry; false with the message written.
bool validate_entry(const YLStaticNativeModuleRegistry* registry, uint64_t index, char* message,
                    size_t size) {
  // Runs after entries 0 to index - 1 have passed, and calls their entry functions again to
  // compare names. With three entries, validation makes 1 + 2 + 3 = 6 entry calls, so an entry
  // function must be repeatable and give an equivalent descriptor each time.
  const YLNativeModuleEntry entry = registry->entries[index];
  if (entry == nullptr) {
    if (message != nullptr && size > 0)
      std::snprintf(message, size, "static native-module entry %zu is null", static_cast<size_t>(index));
    return false;
  }
  const YLNativeModuleDescriptor* d = entry();
  if (!descriptor_shape_is_valid(d)) {
    if (message != nullptr && size > 0)
      std::snprintf(message, size, "static native-module entry %zu returned an invalid descriptor",
                    static_cast<size_t>(index));
    return false;
  }
  for (uint64_t j = 0; j < index; ++j) {
    const YLNativeModuleDescriptor* earlier = registry->entries[j]();
    if (earlier != nullptr && yl_ascii_iequal(earlier->name, d->name)) {
      if (message != nullptr && size > 0)
        std::snprintf(message, size, "duplicate static native-module name '%s'", d->name);
      return false;
    }
  }
  for (uint64_t k = 0; k < d->function_count; ++k) {
    // Checked before the duplicate search, which needs non-null names. The same two tests are made
    // in build_module, but here they run before any module of the registry is registered, and they
    // name the culprit.
    if (!function_is_valid(d->functions[k])) {
      if (message != nullptr && size > 0)
        std::snprintf(message, size, "static native module '%s' has invalid function %zu", d->name,
                      static_cast<size_t>(k));
      return false;
    }
    if (earlier_duplicate(d->functions, k) != k) {
      if (message != nullptr && size > 0)
        std::snprintf(message, size, "static native module '%s' has duplicate function '%s'", d->name,
                      d->functions[k].name);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

// The same constant table that hooks receive; it lives as long as the program's code and must not
// be freed.
const YLRuntimeApi* yl_runtime_api(void) {
  return &kRuntimeApi;
}

YLRuntimeStatus yl_runtime_register_native_module(YLExecutionContext* context,
                                                  const YLNativeModuleDescriptor* descriptor,
                                                  YLNativeModule** module_out) {
  // Cleared before any check, so a failed registration never leaves an old pointer with the
  // caller.
  if (module_out != nullptr) *module_out = nullptr;
  if (!usable_context(context) || descriptor == nullptr ||
      descriptor->struct_size < YL_NATIVE_MODULE_DESCRIPTOR_MIN_SIZE)
    return YL_RUNTIME_INVALID_ARGUMENT;
  // Tested apart from the other rules so that the caller can tell an incompatible module from a
  // malformed descriptor. The structure size has been checked by now, so the field can be read.
  if (!yl_runtime_abi_is_compatible(descriptor->abi_version)) return YL_RUNTIME_ABI_MISMATCH;
  if (!has_text(descriptor->name) || (descriptor->function_count > 0 && descriptor->functions == nullptr))
    return YL_RUNTIME_INVALID_ARGUMENT;
  YLRuntime* runtime = context->runtime;
  if (find_module(runtime, descriptor->name) != nullptr) return YL_RUNTIME_ALREADY_EXISTS;
  YLNativeModule* module = nullptr;
  YLRuntimeStatus status = build_module(runtime, descriptor, &module);
  if (status != YL_RUNTIME_OK) return status;
  // The hook runs while the module is neither listed nor counted. If it fails, freeing the record
  // is enough to undo the registration, and the shutdown hook is not called.
  if (module->init_hook != nullptr) {
    status = run_hook(context, module, module->init_hook);
    if (status != YL_RUNTIME_OK) {
      free_module(module);
      return status;
    }
  }
  module->initialized = true;
  // New modules go to the front of the list, so the order of the list is the reverse of the order
  // of registration.
  module->next = runtime->native_modules;
  runtime->native_modules = module;
  note_module(runtime, 1);
  if (module_out != nullptr) *module_out = module;
  return YL_RUNTIME_OK;
}

// Opens the library, asks its entry symbol for a descriptor and registers that. Every failure
// after the opening closes the library again; `message` gets text for library and descriptor
// problems, while a refused registration is explained by its status.
YLRuntimeStatus yl_runtime_load_native_module(YLExecutionContext* context, const char* path,
                                              YLNativeModule** module_out, char* message,
                                              size_t message_size) {
  if (module_out != nullptr) *module_out = nullptr;
  if (message != nullptr && message_size > 0) message[0] = '\0';
  if (!usable_context(context) || !has_text(path)) return YL_RUNTIME_INVALID_ARGUMENT;
  YLPlatformLibrary* library = yl_platform_library_open(path, message, message_size);
  if (library == nullptr) return YL_RUNTIME_NATIVE_ERROR;
  void* symbol = yl_platform_library_symbol(library, YL_NATIVE_MODULE_ENTRY_SYMBOL, message, message_size);
  if (symbol == nullptr) {
    yl_platform_library_close(library);
    return YL_RUNTIME_NATIVE_ERROR;
  }
  YLNativeModuleEntry entry = nullptr;
  std::memcpy(&entry, &symbol, sizeof entry);  // object pointer to function pointer, as dlsym requires
  const YLNativeModuleDescriptor* descriptor = entry();
  if (descriptor == nullptr) {
    write_message(message, message_size, kNoDescriptor);
    yl_platform_library_close(library);
    return YL_RUNTIME_NATIVE_ERROR;
  }
  // A local receives the module because the library must be attached below even when the caller
  // passes no module_out.
  YLNativeModule* module = nullptr;
  YLRuntimeStatus status = yl_runtime_register_native_module(context, descriptor, &module);
  if (status != YL_RUNTIME_OK) {
    yl_platform_library_close(library);
    return status;
  }
  // From here on the module owns the library, whose code holds the callbacks and hooks, and
  // unloading closes it. During the init hook this field is still NULL.
  module->library = library;
  if (module_out != nullptr) *module_out = module;
  return YL_RUNTIME_OK;
}

YLRuntimeStatus yl_runtime_unload_native_module(YLExecutionContext* context, YLNativeModule* module) {
  if (!usable_context(context) || module == nullptr || module->runtime != context->runtime)
    return YL_RUNTIME_INVALID_ARGUMENT;
  // Refused before the shutdown hook runs, so a busy module stays fully usable. active_calls
  // covers a callback that tries to unload its own module while it is running.
  if (module->active_calls > 0 || module->live_resources > 0) return YL_RUNTIME_BUSY;
  if (!is_listed(module)) return YL_RUNTIME_NOT_FOUND;
  if (module->initialized && module->shutdown_hook != nullptr) {
    // A failing shutdown hook vetoes the unload: the module stays listed and counted, and a later
    // attempt runs the hook again.
    YLRuntimeStatus status = run_hook(context, module, module->shutdown_hook);
    if (status != YL_RUNTIME_OK) return status;
  }
  unlink_module(module);
  note_module(module->runtime, -1);
  // Read out before the record is freed, and closed last because the shutdown hook may be code
  // inside this library. It is NULL for modules that were registered directly.
  YLPlatformLibrary* library = module->library;
  free_module(module);
  yl_platform_library_close(library);
  return YL_RUNTIME_OK;
}

YLRuntimeStatus yl_runtime_invoke_native(YLExecutionContext* context, const char* module_name,
                                         const char* function_name, const YLValue* arguments,
                                         size_t argument_count, YLValue* result, YLValue* error) {
  // Both outputs are overwritten without being released, so the caller must pass slots that own
  // nothing and that do not overlap the arguments.
  if (result != nullptr) *result = yl_value_null();
  if (error != nullptr) *error = yl_value_null();
  if (!usable_context(context) || module_name == nullptr || function_name == nullptr ||
      (argument_count > 0 && arguments == nullptr) || result == nullptr || error == nullptr)
    return YL_RUNTIME_INVALID_ARGUMENT;
  YLRuntime* runtime = context->runtime;
  // An unknown module and an unknown function give the same status, NOT_FOUND.
  YLNativeModule* module = find_module(runtime, module_name);
  if (module == nullptr) return YL_RUNTIME_NOT_FOUND;
  const YLNativeFunctionDescriptor* function = find_function(module, function_name);
  if (function == nullptr) return YL_RUNTIME_NOT_FOUND;
  if (argument_count < function->min_arguments || argument_count > function->max_arguments)
    return YL_RUNTIME_INVALID_ARGUMENT;
  // Checked before the callback starts, so a refused call has no effects. With no arguments the
  // array may be NULL.
  for (size_t i = 0; i < argument_count; ++i) {
    if (belongs_elsewhere(&arguments[i], runtime)) return YL_RUNTIME_INVALID_ARGUMENT;
  }
  // Saved because calls nest: a callback may invoke another native function, and the outer module
  // must be current again afterwards.
  YLNativeModule* previous = context->calling_module;
  context->calling_module = module;
  // A counter rather than a flag, so that a module called again from its own callback stays busy
  // until the outermost call returns.
  ++module->active_calls;
  YLRuntimeStatus status =
      function->callback(context, arguments, argument_count, result, error, function->user_data);
  --module->active_calls;
  context->calling_module = previous;
  // A value of another runtime must not reach the caller. Both outputs are then released and
  // INVALID_ARGUMENT replaces the callback's status, even when that was OK.
  if (belongs_elsewhere(result, runtime) || belongs_elsewhere(error, runtime)) {
    yl_value_release(result);
    yl_value_release(error);
    return YL_RUNTIME_INVALID_ARGUMENT;
  }
  return status;
}

const char* yl_native_module_name(const YLNativeModule* module) {
  return module != nullptr ? module->name : nullptr;
}

// Gives "0.0.0" for a module whose descriptor had no version. The text belongs to the module and
// goes away with it.
const char* yl_native_module_version(const YLNativeModule* module) {
  return module != nullptr ? module->version : nullptr;
}

// Leaves an empty registry that passes validation; the caller then fills in the entries and their
// count.
void yl_static_native_module_registry_init(YLStaticNativeModuleRegistry* registry) {
  if (registry == nullptr) return;
  *registry = YLStaticNativeModuleRegistry{};
  registry->struct_size = YL_STATIC_NATIVE_MODULE_REGISTRY_SIZE;
  registry->abi_version = YL_STATIC_NATIVE_MODULE_REGISTRY_ABI;
}

bool yl_static_native_module_registry_validate(const YLStaticNativeModuleRegistry* registry, char* message,
                                               size_t message_size) {
  if (message != nullptr && message_size > 0) message[0] = '\0';
  // No registry at all is valid and counts as empty, so a program without static modules can pass
  // NULL throughout.
  if (registry == nullptr) return true;
  if (registry->struct_size < YL_STATIC_NATIVE_MODULE_REGISTRY_SIZE) {
    write_message(message, message_size, "static native-module registry structure is too small");
    return false;
  }
  if (registry->abi_version != YL_STATIC_NATIVE_MODULE_REGISTRY_ABI) {
    if (message != nullptr && message_size > 0)
      std::snprintf(message, message_size, "unsupported static native-module registry ABI 0x%08x",
                    registry->abi_version);
    return false;
  }
  if (registry->module_count > 0 && registry->entries == nullptr) {
    write_message(message, message_size, "static native-module registry has no entry table");
    return false;
  }
  // Stops at the first bad entry, so the message describes the lowest failing index. The ascending
  // order also lets validate_entry rely on the earlier entries.
  for (uint64_t i = 0; i < registry->module_count; ++i) {
    if (!validate_entry(registry, i, message, message_size)) return false;
  }
  return true;
}

uint64_t yl_static_native_module_count(const YLStaticNativeModuleRegistry* registry) {
  return registry_header_is_usable(registry) ? registry->module_count : 0;
}

const YLNativeModuleDescriptor* yl_static_native_module_descriptor_at(
    const YLStaticNativeModuleRegistry* registry, uint64_t index) {
  // The count is 0 for a missing or unusable registry, so this first comparison also guards the
  // reads of `registry` that follow.
  if (index >= yl_static_native_module_count(registry) || registry->entries == nullptr ||
      registry->entries[index] == nullptr)
    return nullptr;
  return registry->entries[index]();
}

// Registers all modules or reports failure with `registered` at 0. The whole registry is validated
// first, so a malformed later entry is noticed before the init hook of an earlier one has run.
YLRuntimeStatus yl_static_native_modules_register(YLExecutionContext* context,
                                                  const YLStaticNativeModuleRegistry* registry,
                                                  YLNativeModule** slots, size_t slot_capacity,
                                                  size_t* registered) {
  if (registered != nullptr) *registered = 0;
  if (context == nullptr || !yl_static_native_module_registry_validate(registry, nullptr, 0))
    return YL_RUNTIME_INVALID_ARGUMENT;
  const uint64_t count = yl_static_native_module_count(registry);
  if (count == 0) return YL_RUNTIME_OK;
  if (slots == nullptr || slot_capacity < count) return YL_RUNTIME_INVALID_ARGUMENT;
  // Clears the slots beyond the count too, so the full array can later be given to
  // yl_static_native_modules_unregister, which skips NULL slots.
  for (size_t i = 0; i < slot_capacity; ++i) slots[i] = nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    YLRuntimeStatus status = yl_runtime_register_native_module(
        context, yl_static_native_module_descriptor_at(registry, i), &slots[i]);
    if (status == YL_RUNTIME_OK) continue;
    // Undoes the registrations in reverse, so later modules go before those they may build on. If
    // entry 2 fails, slots 1 and 0 are unloaded; slot 2 was already cleared by the failed
    // registration. The caller gets the status of that first failure, not of the undoing.
    for (uint64_t j = i; j-- > 0;) {
      (void)yl_runtime_unload_native_module(context, slots[j]);
      slots[j] = nullptr;
    }
    return status;
  }
  if (registered != nullptr) *registered = static_cast<size_t>(count);
  return YL_RUNTIME_OK;
}

YLRuntimeStatus yl_static_native_modules_unregister(YLExecutionContext* context, YLNativeModule** slots,
                                                    size_t slot_count, size_t* unloaded) {
  if (unloaded != nullptr) *unloaded = 0;
  if (context == nullptr || (slots == nullptr && slot_count > 0)) return YL_RUNTIME_INVALID_ARGUMENT;
  size_t done = 0;
  // Unloads in reverse order of registration and stops at the first refusal. With slots 0 to 2
  // filled and slot 1 busy, slot 2 is unloaded, `unloaded` becomes 1, and slots 0 and 1 keep their
  // modules. A later call with the same array resumes there, since emptied slots are skipped.
  for (size_t i = slot_count; i-- > 0;) {
    if (slots[i] == nullptr) continue;
    YLRuntimeStatus status = yl_runtime_unload_native_module(context, slots[i]);
    if (status != YL_RUNTIME_OK) {
      if (unloaded != nullptr) *unloaded = done;
      return status;
    }
    slots[i] = nullptr;
    ++done;
  }
  if (unloaded != nullptr) *unloaded = done;
  return YL_RUNTIME_OK;
}

}  // extern "C"
