/* The VM instance: configuration, creation and destruction, one-shot runs and the session interface. */
#include "vm/vm.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/bytecode_module.h"
#include "runtime/collector.h"
#include "vm/engine_session.h"

// Creates VMs, guards them against overlapping use and hands their settings to the engine, which
// does the running. yl_vm_create settles which runtime and context are used, notes in the
// ownership flags which of them it made, and registers the static native modules; yl_vm_destroy
// undoes these steps in reverse. One-shot runs and session calls share the executing flag and the
// profile record, so either kind clears the numbers of the call before it. A session attaches
// first, then brackets its calls with begin and end, and while attached it keeps the VM from being
// destroyed.
struct YLVm {
  YLVmConfig config; /* runtime and context name the VM's own */
  YLRuntime* runtime;
  YLExecutionContext* context;
  bool owns_runtime;
  bool owns_context;
  bool executing; /* only through executing_flag */
  uint64_t session_count;
  YLNativeModule** static_modules; /* registered from the configuration's registry */
  uint64_t static_module_count;
  YLVmProfile profile;
};

namespace {

constexpr size_t kVerifyMessageSize = 640;

/* The executing flag is taken atomically: a session that does not enforce its owner thread may call
 * from another thread, and two threads must never share the VM. */
std::atomic_ref<bool> executing_flag(YLVm* vm) {
  return std::atomic_ref<bool>(vm->executing);
}

// The size word is restored after the zeroing because a snapshot copies it out too, and the
// receiving record must carry it to be accepted again.
void reset_profile(YLVmProfile* profile) {
  std::memset(profile, 0, sizeof(*profile));
  profile->words[YL_VM_PROFILE_SIZE_WORD] = YL_VM_PROFILE_SIZE;
}

/* The failed-result rule: an ERROR at the module's source name, no steps, exit code 1. */
YLVmExecutionResult* failed_result(YLVmExecutionResult* result, const YLBytecodeModule* module,
                                   const char* code, const char* message) {
  const YLIrModule* ir = yl_bytecode_ir_module(module);
  const char* source =
      module != nullptr && ir != nullptr && ir->source_name != nullptr ? ir->source_name : "<bytecode>";
  result->success = false;
  // The old value is overwritten, not released, so a result that was used before must go through
  // yl_vm_execution_result_free first.
  result->value = yl_value_error(code, message, YLSourceLocation{source, 0, 1, 1});
  result->steps = 0;
  result->exit_code = 1;
  return result;
}

/* "bytecode verification failed (CODE): message", cut at the 640-byte buffer. */
void verification_message(const YLBytecodeError& error, char* buffer) {
  const bool has_code = error.code[0] != '\0';
  int written = std::snprintf(buffer, kVerifyMessageSize, "bytecode verification failed%s%s%s",
                              has_code ? " (" : "", has_code ? error.code : "", has_code ? ")" : "");
  if (written < 0) written = 0;
  // The suffix needs at least three bytes, for colon, space and terminator: at 637 written,
  // exactly 3 of the 640 are left. The test also covers a first part that was cut, where snprintf
  // reports the length it wanted and the offset would pass the buffer's end. A seven-character
  // code gives 28 + 2 + 7 + 1 = 38 characters and leaves 602 bytes.
  if (error.message != nullptr && error.message[0] != '\0' && static_cast<size_t>(written) <= 637)
    std::snprintf(buffer + written, kVerifyMessageSize - static_cast<size_t>(written), ": %s", error.message);
}

// The engine gets pointers into the VM, its profile record among them, so a filled configuration
// must not outlive the VM.
void fill_engine_config(const YLVm* vm, YLVmEngineConfig* config, const char* entry_name) {
  *config = YLVmEngineConfig{};
  config->entry_name = entry_name != nullptr && entry_name[0] != '\0' ? entry_name : "Main";
  config->output_stream = vm->config.output_stream;
  config->error_stream = vm->config.error_stream;
  config->step_limit = vm->config.step_limit;
  config->call_depth_limit = vm->config.call_depth_limit;
  config->trace_calls = vm->config.trace_calls;
  config->runtime = vm->runtime;
  config->context = vm->context;
  config->owner_vm = const_cast<YLVm*>(vm);
  config->debug_hook = vm->config.debug_hook;
  config->debug_hook_data = vm->config.debug_hook_data;
  config->debug_instruction_events = vm->config.debug_instruction_events;
  config->profiling = vm->config.profiling;
  config->profile_sink = vm->config.profile_sink;
  config->profile_sink_data = vm->config.profile_sink_data;
  config->profile_sink_instruction_events = vm->config.profile_sink_instruction_events;
  config->profile = const_cast<YLVmProfile*>(&vm->profile);
}

/* Runs `action` inside the VM's context: directly when it is current, else entering and leaving it;
 * 4 when another context is current. */
template <typename Action>
YLRuntimeStatus within_context(YLVm* vm, Action action) {
  YLExecutionContext* current = yl_execution_context_current();
  if (current == vm->context) return action();
  if (current != nullptr) return YL_RUNTIME_WRONG_THREAD;
  const YLRuntimeStatus entered = yl_execution_context_enter(vm->context);
  if (entered != YL_RUNTIME_OK) return entered;
  const YLRuntimeStatus status = action();
  const YLRuntimeStatus left = yl_execution_context_leave(vm->context);
  // A failure of the action outranks one from leaving, which is reported only when the action
  // succeeded.
  return status != YL_RUNTIME_OK ? status : left;
}

/* Registers the configuration's static native modules into the VM's context. */
YLRuntimeStatus register_static_modules(YLVm* vm) {
  const YLStaticNativeModuleRegistry* registry = vm->config.static_registry;
  const uint64_t count = yl_static_native_module_count(registry);
  if (count == 0) return YL_RUNTIME_OK;
  char message[256];
  if (!yl_static_native_module_registry_validate(registry, message, sizeof message))
    return YL_RUNTIME_INVALID_ARGUMENT;
  vm->static_modules = static_cast<YLNativeModule**>(std::calloc(count, sizeof(YLNativeModule*)));
  if (vm->static_modules == nullptr) return YL_RUNTIME_OUT_OF_MEMORY;
  // Registration runs inside the VM's context, so creating a VM with static modules while another
  // context is current fails with YL_RUNTIME_WRONG_THREAD.
  const YLRuntimeStatus status = within_context(vm, [vm, registry, count] {
    return yl_static_native_modules_register(vm->context, registry, vm->static_modules, count, nullptr);
  });
  if (status != YL_RUNTIME_OK) {
    std::free(vm->static_modules);
    vm->static_modules = nullptr;
    return status;
  }
  vm->static_module_count = count;
  return YL_RUNTIME_OK;
}

void destroy_owned(YLVm* vm) {
  // The context was created in the runtime, so it goes first. One taken from the configuration has
  // its flag unset and is left alone.
  if (vm->owns_context) yl_execution_context_destroy(vm->context);
  if (vm->owns_runtime) yl_runtime_destroy(vm->runtime);
}

}  // namespace

extern "C" {

void yl_vm_config_init(YLVmConfig* config) {
  if (config == nullptr) return;
  *config = YLVmConfig{};
  config->struct_size = YL_VM_CONFIG_STRUCT_SIZE;
  config->output_stream = stdout;
  config->error_stream = stderr;
  config->step_limit = YL_VM_DEFAULT_STEP_LIMIT;
  config->call_depth_limit = YL_VM_DEFAULT_CALL_DEPTH_LIMIT;
  config->verify_before_run = 1;
  // The function's address is tested before the call because the executable need not define it.
  config->static_registry =
      ylang_static_native_module_registry_v1 != nullptr ? ylang_static_native_module_registry_v1() : nullptr;
}

YLVm* yl_vm_create(const YLVmConfig* config, YLRuntimeStatus* status) {
  YLRuntimeStatus ignored = YL_RUNTIME_OK;
  if (status == nullptr) status = &ignored;
  *status = YL_RUNTIME_OK;
  YLVmConfig settings;
  yl_vm_config_init(&settings);
  if (config != nullptr) {
    if (config->struct_size < YL_VM_CONFIG_MIN_STRUCT_SIZE) {
      *status = YL_RUNTIME_ABI_MISMATCH;
      return nullptr;
    }
    const size_t size = config->struct_size < sizeof(YLVmConfig) ? config->struct_size : sizeof(YLVmConfig);
    // The defaults are already in place, so fields beyond the caller's record survive the copy: a
    // 112-byte record keeps the default static_registry, while a 120-byte one replaces it, even
    // with null. A larger record is cut to 120 bytes.
    std::memcpy(&settings, config, size);
    settings.struct_size = YL_VM_CONFIG_STRUCT_SIZE;
    // Null or zero selects the default for these four fields. verify_before_run is taken as given,
    // so a record zeroed apart from its size turns verification off.
    if (settings.output_stream == nullptr) settings.output_stream = stdout;
    if (settings.error_stream == nullptr) settings.error_stream = stderr;
    if (settings.step_limit == 0) settings.step_limit = YL_VM_DEFAULT_STEP_LIMIT;
    if (settings.call_depth_limit == 0) settings.call_depth_limit = YL_VM_DEFAULT_CALL_DEPTH_LIMIT;
  }
  auto* vm = static_cast<YLVm*>(std::calloc(1, sizeof(YLVm)));
  if (vm == nullptr) {
    *status = YL_RUNTIME_OUT_OF_MEMORY;
    return nullptr;
  }
  vm->config = settings;
  reset_profile(&vm->profile);
  YLRuntimeStatus made = YL_RUNTIME_OK;
  if (settings.context != nullptr) {
    YLRuntime* runtime = yl_execution_context_runtime(settings.context);
    // A runtime named next to a context must be the one that context belongs to. Neither ownership
    // flag is set in this branch, so the failure path destroys nothing of the caller's.
    if (runtime == nullptr || (settings.runtime != nullptr && settings.runtime != runtime))
      made = YL_RUNTIME_INVALID_ARGUMENT;
    vm->runtime = runtime;
    vm->context = settings.context;
  } else if (settings.runtime != nullptr) {
    vm->runtime = settings.runtime;
    vm->context = yl_execution_context_create(settings.runtime, &made);
    vm->owns_context = vm->context != nullptr;
  } else {
    YLRuntimeConfig runtime_config;
    yl_runtime_config_init(&runtime_config);
    vm->runtime = yl_runtime_create(&runtime_config, &made);
    vm->owns_runtime = vm->runtime != nullptr;
    if (vm->runtime != nullptr) {
      vm->context = yl_execution_context_create(vm->runtime, &made);
      vm->owns_context = vm->context != nullptr;
    }
  }
  // Covers a creation that returned null without reporting a status.
  if (made == YL_RUNTIME_OK && vm->context == nullptr) made = YL_RUNTIME_OUT_OF_MEMORY;
  if (made != YL_RUNTIME_OK) {
    destroy_owned(vm);
    std::free(vm);
    *status = made;
    return nullptr;
  }
  vm->config.runtime = vm->runtime;
  vm->config.context = vm->context;
  if (const YLRuntimeStatus registered = register_static_modules(vm); registered != YL_RUNTIME_OK) {
    destroy_owned(vm);
    std::free(vm);
    *status = registered;
    return nullptr;
  }
  return vm;
}

YLRuntimeStatus yl_vm_destroy(YLVm* vm) {
  if (vm == nullptr) return YL_RUNTIME_OK;
  if (executing_flag(vm).load() || vm->session_count > 0) return YL_RUNTIME_BUSY;
  /* Refuse before anything is released: the cleanup below needs the VM's context or none current. */
  YLExecutionContext* current = yl_execution_context_current();
  if ((vm->owns_context || vm->static_module_count > 0) && current != nullptr && current != vm->context)
    return YL_RUNTIME_WRONG_THREAD;
  if (vm->static_module_count > 0) {
    const YLRuntimeStatus unregistered = within_context(vm, [vm] {
      return yl_static_native_modules_unregister(vm->context, vm->static_modules, vm->static_module_count,
                                                 nullptr);
    });
    if (unregistered != YL_RUNTIME_OK) return unregistered;
    std::free(vm->static_modules);
    vm->static_modules = nullptr;
    vm->static_module_count = 0;
  }
  if (vm->owns_context) {
    // The VM may be destroyed from inside its own context, which has to be left before it is
    // destroyed.
    if (yl_execution_context_current() == vm->context) {
      const YLRuntimeStatus left = yl_execution_context_leave(vm->context);
      if (left != YL_RUNTIME_OK) return left;
    }
    yl_execution_context_destroy(vm->context);
    // Cleared, like the module count above, so that when the runtime's destruction is refused a
    // later call goes straight on to the runtime and does not repeat these steps.
    vm->owns_context = false;
  }
  if (vm->owns_runtime) {
    yl_runtime_request_collection(vm->runtime);
    yl_runtime_collect_cycles(vm->runtime, nullptr);
    const YLRuntimeStatus destroyed = yl_runtime_destroy(vm->runtime);
    if (destroyed != YL_RUNTIME_OK) return destroyed;
  }
  std::free(vm);
  return YL_RUNTIME_OK;
}

YLVmExecutionResult* yl_vm_execute(YLVmExecutionResult* result, YLVm* vm, const YLBytecodeModule* module,
                                   const char* entry_name) {
  if (result == nullptr) return nullptr;
  if (vm == nullptr) return failed_result(result, module, "YLR3020", "a YVM instance is required");
  // An early answer that spares the verification. It reserves nothing; the exchange below decides
  // between two callers.
  if (executing_flag(vm).load())
    return failed_result(result, module, "YLR3020", "the YVM instance is already executing");
  if (module == nullptr || yl_bytecode_ir_module(module) == nullptr ||
      yl_bytecode_prepared_module(module) == nullptr)
    return failed_result(result, module, "YLR3020", "a prepared bytecode module is required");
  if (vm->config.verify_before_run) {
    YLBytecodeError error;
    yl_bytecode_error_init(&error);
    if (!yl_bytecode_verify(module, &error)) {
      char message[kVerifyMessageSize];
      verification_message(error, message);
      // The message was formatted into the local buffer first, since its text belongs to the
      // record being freed.
      yl_bytecode_error_free(&error);
      return failed_result(result, module, "YLR3021", message);
    }
    yl_bytecode_error_free(&error);
  }
  // exchange sets the flag and returns its old value in one step: of two callers that passed the
  // first test, one sees false and runs, the other sees true and is refused.
  if (executing_flag(vm).exchange(true))
    return failed_result(result, module, "YLR3020", "the YVM instance is already executing");
  // Cleared only once the flag is won, so a refused call leaves the numbers of the current or last
  // run in place.
  reset_profile(&vm->profile);
  YLVmEngineConfig config;
  fill_engine_config(vm, &config, entry_name);
  yl_vm_engine_execute_in_context(result, vm->context, module, &config);
  executing_flag(vm).store(false);
  return result;
}

void yl_vm_execution_result_free(YLVmExecutionResult* result) {
  if (result == nullptr) return;
  yl_value_release(&result->value);
  // This sets exit_code to 0 even after a failure, so a host has to read it before freeing the
  // result.
  std::memset(result, 0, sizeof(*result));
}

YLRuntime* yl_vm_runtime(const YLVm* vm) {
  return vm != nullptr ? vm->runtime : nullptr;
}

YLExecutionContext* yl_vm_context(const YLVm* vm) {
  return vm != nullptr ? vm->context : nullptr;
}

const char* yl_vm_engine_name(void) {
  return "dedicated-bytecode-dispatch";
}

bool yl_vm_profile_snapshot(const YLVm* vm, YLVmProfile* out) {
  if (vm == nullptr || out == nullptr) return false;
  // `out` is input as well: the caller must put at least 576 in its size word beforehand, and a
  // zeroed record is refused.
  if (static_cast<uint32_t>(out->words[YL_VM_PROFILE_SIZE_WORD]) < YL_VM_PROFILE_SIZE) return false;
  *out = vm->profile;
  return true;
}

// The count makes yl_vm_destroy answer YL_RUNTIME_BUSY, which keeps the pointers in `config` valid
// until the matching detach. The executing flag is only tested, not taken, so several sessions can
// be attached and take turns.
YLRuntimeStatus yl_vm_internal_attach_session(YLVm* vm, YLVmEngineConfig* config) {
  if (vm == nullptr || config == nullptr) return YL_RUNTIME_INVALID_ARGUMENT;
  if (executing_flag(vm).load()) return YL_RUNTIME_BUSY;
  if (vm->session_count == UINT64_MAX) return YL_RUNTIME_OUT_OF_MEMORY;
  fill_engine_config(vm, config, "Main");
  vm->session_count += 1;
  return YL_RUNTIME_OK;
}

// The floor keeps a surplus detach from wrapping the unsigned count to UINT64_MAX, after which the
// VM could not be destroyed.
void yl_vm_internal_detach_session(YLVm* vm) {
  if (vm != nullptr && vm->session_count > 0) vm->session_count -= 1;
}

// Each successful begin needs one end, or the VM stays busy. After YL_RUNTIME_BUSY the caller must
// not call end, because that would clear the flag of the call still running.
YLRuntimeStatus yl_vm_internal_begin_session_call(YLVm* vm) {
  if (vm == nullptr) return YL_RUNTIME_INVALID_ARGUMENT;
  if (executing_flag(vm).exchange(true)) return YL_RUNTIME_BUSY;
  reset_profile(&vm->profile);
  return YL_RUNTIME_OK;
}

void yl_vm_internal_end_session_call(YLVm* vm) {
  if (vm != nullptr) executing_flag(vm).store(false);
}

uint64_t yl_vm_internal_session_count(const YLVm* vm) {
  return vm != nullptr ? vm->session_count : 0;
}

}  // extern "C"
