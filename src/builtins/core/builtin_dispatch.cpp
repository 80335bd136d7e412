/* The built-in routine dispatcher: routing by name through the library groups, then the core routines. */
#include "builtins/core/builtin_dispatch.h"

#include <cstdio>
#include <cstdlib>

#include "builtins/core/core_builtins.h"
#include "builtins/core/library_groups.h"
#include "runtime/platform.h"

namespace {

/* A group row that is not built into this program: it claims no name. Its texts stay so that the row
 * is ready the moment the group's adapter is plugged in. */
constexpr YLBuiltinGroup unbuilt_group(const char* title, const char* code, const char* message,
                                       uint8_t code_is_fixed = 0) {
  return YLBuiltinGroup{title, nullptr, nullptr, code, message, code_is_fixed};
}

const char* ir_method_name(const void* handle, uint64_t index) {
  const auto* ir_class = static_cast<const YLIrClass*>(handle);
  if (index >= ir_class->method_count) return nullptr;
  return ir_class->methods[index].name;
}

const YLCallStackLink* hooks_stack(const YLBuiltinEngineHooks* hooks) {
  if (hooks == nullptr || hooks->call_stack == nullptr) return nullptr;
  return hooks->call_stack(hooks->engine);
}

YLExecutionContext* hooks_context(const YLBuiltinEngineHooks* hooks) {
  YLExecutionContext* context = nullptr;
  if (hooks != nullptr && hooks->execution_context != nullptr)
    context = hooks->execution_context(hooks->engine);
  return context != nullptr ? context : yl_execution_context_current();
}

const char* hooks_origin(const YLBuiltinEngineHooks* hooks, YLSourceLocation location) {
  if (hooks != nullptr && hooks->origin_path != nullptr) return hooks->origin_path(hooks->engine, location);
  return location.path;
}

/* Runs the call in the group that claimed the name and turns a failure into the ERROR value. */
void run_group(YLVmCompletion* out, const YLBuiltinGroup& group, const YLBuiltinEngineHooks* hooks,
               const char* name, const YLValue* arguments, size_t argument_count, YLSourceLocation location) {
  YLValue result = yl_value_null();
  const YLBuiltinGroupCall call{hooks_context(hooks),          name,   arguments, argument_count,
                                hooks_origin(hooks, location), &result};
  YLBuiltinGroupFailure failure{};
  if (group.invoke(&call, &failure)) {
    std::free(failure.message);
    *out = yl_vm_completion_normal(result);
    return;
  }
  const bool record_code = !group.code_is_fixed && failure.code[0] != '\0';
  failure.code[sizeof failure.code - 1] = '\0';
  const char* code = record_code ? failure.code : group.default_code;
  const char* message = failure.message != nullptr ? failure.message : group.default_message;
  if (message == nullptr) message = "built-in operation failed";
  *out = yl_vm_completion_error(make_runtime_error(hooks_stack(hooks), code, location, "%s", message));
  std::free(failure.message);
  yl_value_release(&result);
}

/* ---- Library group adapters ---------------------------------------------------------------------
 * One per built group: prepare the group's fresh error record, make its call, copy code and message
 * into the failure, dispose of the record. */

bool invoke_file_group(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  QarviFileError error;
  qarvi_file_error_init(&error);
  const bool ok = qarvi_file_builtin_invoke(call->context, call->name, call->arguments, call->argument_count,
                                            call->result, &error);
  if (!ok) {
    std::snprintf(failure->code, sizeof failure->code, "%s", error.code);
    failure->message =
        yl_xstrdup(error.message != nullptr ? error.message : qarvi_file_status_name(error.status));
  }
  qarvi_file_error_free(&error);
  return ok;
}

bool invoke_binary_group(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  QarviBinaryError error{};
  const bool ok = qarvi_binary_builtin_invoke(call->context, call->name, call->arguments,
                                              call->argument_count, call->result, &error);
  if (!ok) {
    std::snprintf(failure->code, sizeof failure->code, "%s", error.code != nullptr ? error.code : "");
    if (error.message != nullptr) failure->message = yl_xstrdup(error.message);
  }
  return ok;
}

}  // namespace

extern "C" {

const YLBuiltinGroup yl_builtin_groups[YL_BUILTIN_GROUP_COUNT] = {
    unbuilt_group("Synchronisation", "QSC7000", "synchronization operation failed"),
    unbuilt_group("Threads", "YLR3030", "named-thread inspection failed", 1),
    unbuilt_group("MossDB client", "QMD5000", nullptr),
    {"Files", qarvi_file_is_builtin, invoke_file_group, "QFI6000", nullptr, 0},
    unbuilt_group("Regular expressions", "QRG1000", nullptr),
    unbuilt_group("Script resource factories", "QSI1000", "Native resource creation failed"),
    unbuilt_group("First-run support", "QFR1000", "Application setup operation failed"),
    {"Binary files and streaming SHA-256", qarvi_binary_is_builtin, invoke_binary_group, "QBY1000",
     "Binary operation failed", 0},
    unbuilt_group("Content cryptography", "QCV2000", "Content cryptographic operation failed"),
    unbuilt_group("WebSocket server", "QWS6000", "WebSocket service operation failed"),
    unbuilt_group("Cryptography", "QCRYPTO1000", "Cryptographic operation failed"),
    unbuilt_group("TOTP codes", "QTOTP1000", "TOTP generation failed"),
    unbuilt_group("URL/HTTP client", "QUR1000", nullptr),
    unbuilt_group("Array statistics", "YLR3010", nullptr),
    unbuilt_group("Scalar math", "YLR3010", nullptr),
};

bool yl_builtin_class_view_from_ir(const YLIrClass* ir_class, YLBuiltinClassView* view) {
  if (ir_class == nullptr || view == nullptr) return false;
  *view = YLBuiltinClassView{ir_class, ir_class->base_name, ir_class->method_count, ir_method_name};
  return true;
}

void call_builtin_with_groups(YLVmCompletion* out, const YLBuiltinGroup* groups, size_t group_count,
                              const YLBuiltinEngineHooks* hooks, const char* name, const YLValue* arguments,
                              size_t argument_count, YLSourceLocation call_location) {
  if (out == nullptr) return;
  if (arguments == nullptr) argument_count = 0;
  const char* shown_name = name != nullptr ? name : "";
  for (size_t i = 0; groups != nullptr && name != nullptr && i < group_count; ++i) {
    const YLBuiltinGroup& group = groups[i];
    if (group.is_builtin == nullptr || group.invoke == nullptr || !group.is_builtin(name)) continue;
    run_group(out, group, hooks, name, arguments, argument_count, call_location);
    return;
  }
  const YLCoreBuiltinRoutine routine = yl_core_builtin_find(name);
  if (routine == nullptr) {
    *out = yl_vm_completion_error(make_runtime_error(hooks_stack(hooks), "YLR3010", call_location,
                                                     "unknown built-in routine '%s'", shown_name));
    return;
  }
  const YLCoreBuiltinCall call{hooks, name, arguments, argument_count, call_location, out};
  routine(&call);
}

void call_builtin(YLVmCompletion* out, const YLBuiltinEngineHooks* hooks, const char* name,
                  const YLValue* arguments, size_t argument_count, YLSourceLocation call_location) {
  call_builtin_with_groups(out, yl_builtin_groups, YL_BUILTIN_GROUP_COUNT, hooks, name, arguments,
                           argument_count, call_location);
}

}  // extern "C"
