/* The built-in routine dispatcher: every catalog id routed to the group or core routine that serves it. */
#include "builtins/core/builtin_dispatch.h"

#include <cstdio>
#include <cstdlib>

#include "builtins/core/core_builtins.h"
#include "builtins/core/library_groups.h"
#include "builtins/core/runtime_helpers.h"
#include "host/sync_values.h"
#include "host/task_values.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"

namespace {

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

constexpr YLBuiltinRoute kRoutes[YL_BUILTIN_DEFINITION_COUNT] = {
#define YL_BUILTIN_CORE(NAME, routine, ...) \
  {YL_BUILTIN_CORE_ROUTINES, qarvi::builtins::core_builtin_##routine},
#define YL_BUILTIN_GROUP(NAME, group, ...) {YL_BUILTIN_GROUP_##group, nullptr},
#include "runtime/builtin_table.def"
#undef YL_BUILTIN_GROUP
#undef YL_BUILTIN_CORE
};

void fail_unknown(YLVmCompletion* out, const YLBuiltinEngineHooks* hooks, const char* name,
                  YLSourceLocation location) {
  *out = yl_vm_completion_error(make_runtime_error(
      hooks_stack(hooks), "YLR3010", location, "unknown built-in routine '%s'", name != nullptr ? name : ""));
}

// A routine of a group that this program does not build: the group's code, and a message that says so.
void fail_unavailable(YLVmCompletion* out, const YLBuiltinGroup* group, const YLBuiltinEngineHooks* hooks,
                      const char* name, YLSourceLocation location) {
  *out = yl_vm_completion_error(make_runtime_error(hooks_stack(hooks), group->default_code, location,
                                                   "%s() is not available in this build",
                                                   name != nullptr ? name : ""));
}

/* ---- Library group adapters ---------------------------------------------------------------------
 * One per built group: prepare the group's fresh error record, make its call, copy code and message
 * into the failure, dispose of the record. */

bool invoke_file_group(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  QarviFileError error;
  qarvi_file_error_init(&error);
  const bool ok = qarvi_file_builtin_run(call->context, call->id, call->name, call->arguments,
                                         call->argument_count, call->result, &error);
  if (!ok) {
    std::snprintf(failure->code, sizeof failure->code, "%s", error.code);
    failure->message =
        yl_xstrdup(error.message != nullptr ? error.message : qarvi_file_status_name(error.status));
  }
  qarvi_file_error_free(&error);
  return ok;
}

// The regular-expression record's code, and its message or else `fallback` (the status name when NULL).
void copy_regex_failure(const QarviRegexError& error, const char* fallback, YLBuiltinGroupFailure* failure) {
  std::snprintf(failure->code, sizeof failure->code, "%s", error.code);
  if (error.message != nullptr) fallback = error.message;
  failure->message = yl_xstrdup(fallback != nullptr ? fallback : qarvi_regex_status_name(error.status));
}

bool invoke_regex_group(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  QarviRegexError error;
  qarvi_regex_error_init(&error);
  const bool ok = qarvi_regex_builtin_run(call->context, call->id, call->name, call->arguments,
                                          call->argument_count, call->result, &error);
  if (!ok) copy_regex_failure(error, nullptr, failure);
  qarvi_regex_error_free(&error);
  return ok;
}

// The record-call groups whose record holds constant texts (QarviBinaryError, QarviBuiltinError): the
// record zero-filled for the call, nothing to dispose of.
template <typename Record,
          bool (*run)(YLExecutionContext*, uint32_t, const char*, const YLValue*, size_t, YLValue*, Record*)>
bool invoke_constant_text_group(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  Record error{};
  const bool ok =
      run(call->context, call->id, call->name, call->arguments, call->argument_count, call->result, &error);
  if (!ok) {
    std::snprintf(failure->code, sizeof failure->code, "%s", error.code != nullptr ? error.code : "");
    if (error.message != nullptr) failure->message = yl_xstrdup(error.message);
  }
  return ok;
}

// The URL client's record: its code, and its message or else the status name.
bool invoke_url_group(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  QarviUrlError error;
  qarvi_url_error_init(&error);
  const bool ok = qarvi_url_builtin_run(call->context, call->id, call->name, call->arguments,
                                        call->argument_count, call->result, &error);
  if (!ok) {
    std::snprintf(failure->code, sizeof failure->code, "%s", error.code);
    failure->message =
        yl_xstrdup(error.message != nullptr ? error.message : qarvi_url_status_name(error.status));
  }
  qarvi_url_error_free(&error);
  return ok;
}

// The MossDB client's record: its code, and its message or else the status name; the calling module's
// origin path goes with the call.
bool invoke_mossdb_group(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  QarviMossDBError error;
  qarvi_mossdb_error_init(&error);
  const bool ok = qarvi_mossdb_builtin_run(call->context, call->id, call->name, call->arguments,
                                           call->argument_count, call->origin_path, call->result, &error);
  if (!ok) {
    std::snprintf(failure->code, sizeof failure->code, "%s", error.code);
    failure->message =
        yl_xstrdup(error.message != nullptr ? error.message : qarvi_mossdb_status_name(error.status));
  }
  qarvi_mossdb_error_free(&error);
  return ok;
}

constexpr auto invoke_binary_group = invoke_constant_text_group<QarviBinaryError, qarvi_binary_builtin_run>;
constexpr auto invoke_first_run = invoke_constant_text_group<QarviBuiltinError, qarvi_first_run_builtin_run>;
constexpr auto invoke_content_crypto =
    invoke_constant_text_group<QarviBuiltinError, qarvi_crypto_v2_builtin_run>;
constexpr auto invoke_crypto = invoke_constant_text_group<QarviBuiltinError, qarvi_crypto_builtin_run>;
constexpr auto invoke_totp = invoke_constant_text_group<QarviBuiltinError, qarvi_totp_builtin_run>;
constexpr auto invoke_ws_server = invoke_constant_text_group<QarviBuiltinError, qarvi_ws_server_builtin_run>;

// The status-call groups (array statistics, scalar math): a fresh record from the family's init, the
// call without context, then the record's code and message, else the status name of the returned
// status; the record is freed by the family.
template <typename Record, typename Status, void (*init)(Record*), void (*release)(Record*),
          const char* (*status_name)(uint32_t),
          Status (*run)(uint32_t, const char*, const YLValue*, size_t, YLValue*, Record*)>
bool invoke_status_group(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  Record record;
  init(&record);
  const Status status =
      run(call->id, call->name, call->arguments, call->argument_count, call->result, &record);
  if (status != 0) {
    std::snprintf(failure->code, sizeof failure->code, "%s", record.code);
    failure->message = yl_xstrdup(record.message != nullptr ? record.message : status_name(status));
  }
  release(&record);
  return status == 0;
}

constexpr auto invoke_statistics =
    invoke_status_group<QarviStatisticsError, QarviStatisticsStatus, qarvi_statistics_error_init,
                        qarvi_statistics_error_free, qarvi_statistics_status_name, qarvi_statistics_run>;
constexpr auto invoke_math =
    invoke_status_group<QarviMathError, QarviMathStatus, qarvi_math_error_init, qarvi_math_error_free,
                        qarvi_math_status_name, qarvi_math_run_scalar>;

// The synchronisation group (a code-buffer call) and the thread group (a message call, no context):
// the message is a heap text the family hands over; the code buffer is read only when not empty.
bool invoke_sync(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  return qarvi_sync_builtin_run(call->context, call->id, call->name, call->arguments, call->argument_count,
                                call->result, failure->code, sizeof failure->code, &failure->message);
}

// The script resource factories: a record filled in place, its code read only when not empty.
bool invoke_script_io(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  QarviScriptIoError error{};
  const bool ok = qarvi_script_io_builtin_run(call->context, call->id, call->name, call->arguments,
                                              call->argument_count, call->result, &error);
  if (!ok) {
    std::snprintf(failure->code, sizeof failure->code, "%s", error.code);
    failure->message = yl_xstrdup(error.message);
  }
  return ok;
}

bool invoke_threads(const YLBuiltinGroupCall* call, YLBuiltinGroupFailure* failure) {
  return qarvi_task_builtin_run(call->id, call->name, call->arguments, call->argument_count, call->result,
                                &failure->message);
}

}  // namespace

extern "C" {

const YLBuiltinGroup yl_builtin_groups[YL_BUILTIN_GROUP_COUNT] = {
    {"Synchronisation", qarvi_sync_is_builtin, invoke_sync, "QSC7000", "synchronization operation failed", 0,
     qarvi_sync_serves},
    {"Threads", qarvi_task_is_builtin, invoke_threads, "YLR3030", "named-thread inspection failed", 1,
     qarvi_task_serves},
    {"MossDB client", qarvi_mossdb_is_builtin, invoke_mossdb_group, "QMD5000", nullptr, 0,
     qarvi_mossdb_serves},
    {"Files", qarvi_file_is_builtin, invoke_file_group, "QFI6000", nullptr, 0, qarvi_file_serves},
    {"Regular expressions", qarvi_regex_is_builtin, invoke_regex_group, "QRG1000", nullptr, 0,
     qarvi_regex_serves},
    {"Script resource factories", qarvi_script_io_is_builtin, invoke_script_io, "QSI1000",
     "Native resource creation failed", 0, qarvi_script_io_serves},
    {"First-run support", qarvi_first_run_is_builtin, invoke_first_run, "QFR1000",
     "Application setup operation failed", 0, qarvi_first_run_serves},
    {"Binary files and streaming SHA-256", qarvi_binary_is_builtin, invoke_binary_group, "QBY1000",
     "Binary operation failed", 0, qarvi_binary_serves},
    {"Content cryptography", qarvi_crypto_v2_is_builtin, invoke_content_crypto, "QCV2000",
     "Content cryptographic operation failed", 0, qarvi_crypto_v2_serves},
    {"WebSocket server", qarvi_ws_server_is_builtin, invoke_ws_server, "QWS6000",
     "WebSocket service operation failed", 0, qarvi_ws_server_serves},
    {"Cryptography", qarvi_crypto_is_builtin, invoke_crypto, "QCRYPTO1000", "Cryptographic operation failed",
     0, qarvi_crypto_serves},
    {"TOTP codes", qarvi_totp_is_builtin, invoke_totp, "QTOTP1000", "TOTP generation failed", 0,
     qarvi_totp_serves},
    {"URL/HTTP client", qarvi_url_is_builtin, invoke_url_group, "QUR1000", nullptr, 0, qarvi_url_serves},
    {"Array statistics", qarvi_statistics_is_builtin, invoke_statistics, "YLR3010", nullptr, 0,
     qarvi_statistics_serves},
    {"Scalar math", qarvi_math_is_scalar_builtin, invoke_math, "YLR3010", nullptr, 0, qarvi_math_serves},
};

bool yl_builtin_class_view_from_ir(const YLIrClass* ir_class, YLBuiltinClassView* view) {
  if (ir_class == nullptr || view == nullptr) return false;
  *view = YLBuiltinClassView{ir_class, ir_class->base_name, ir_class->method_count, ir_method_name};
  return true;
}

const YLBuiltinRoute* yl_builtin_route(uint32_t id) {
  if (id == 0 || id > YL_BUILTIN_DEFINITION_COUNT) return nullptr;
  return &kRoutes[id - 1];
}

void yl_builtin_group_run(YLVmCompletion* out, const YLBuiltinGroup* group, const YLBuiltinEngineHooks* hooks,
                          uint32_t id, const char* name, const YLValue* arguments, size_t argument_count,
                          YLSourceLocation location) {
  if (out == nullptr || group == nullptr) return;
  // A group built in part (the script resource factories) leaves the routines it has not as unbuilt.
  if (group->invoke == nullptr || (group->serves != nullptr && !group->serves(id)))
    return fail_unavailable(out, group, hooks, name, location);
  if (arguments == nullptr) argument_count = 0;
  YLValue result = yl_value_null();
  const YLBuiltinGroupCall call{hooks_context(hooks),          id,     name, arguments, argument_count,
                                hooks_origin(hooks, location), &result};
  YLBuiltinGroupFailure failure{};
  if (group->invoke(&call, &failure)) {
    std::free(failure.message);
    *out = yl_vm_completion_normal(result);
    return;
  }
  const bool record_code = !group->code_is_fixed && failure.code[0] != '\0';
  failure.code[sizeof failure.code - 1] = '\0';
  const char* code = record_code ? failure.code : group->default_code;
  const char* message = failure.message != nullptr ? failure.message : group->default_message;
  if (message == nullptr) message = "built-in operation failed";
  *out = yl_vm_completion_error(make_runtime_error(hooks_stack(hooks), code, location, "%s", message));
  std::free(failure.message);
  yl_value_release(&result);
}

}  // extern "C"

namespace {

// Kept out of line, so that a core routine's call, the one made in every loop, saves no registers for
// the group call it does not make.
[[gnu::noinline]] void run_routed_group(YLVmCompletion* out, uint32_t group,
                                        const YLBuiltinEngineHooks* hooks, uint32_t id, const char* name,
                                        const YLValue* arguments, size_t argument_count,
                                        YLSourceLocation call_location) {
  yl_builtin_group_run(out, &yl_builtin_groups[group - 1], hooks, id, name, arguments, argument_count,
                       call_location);
}

}  // namespace

namespace qarvi::vm {

void call_builtin_by_id(YLVmCompletion* out, const YLBuiltinEngineHooks* hooks, uint32_t id, const char* name,
                        const YLValue* arguments, size_t argument_count, YLSourceLocation call_location) {
  if (out == nullptr) return;
  const YLBuiltinRoute* route = yl_builtin_route(id);
  if (route == nullptr) return fail_unknown(out, hooks, name, call_location);
  if (route->group != YL_BUILTIN_CORE_ROUTINES)
    return run_routed_group(out, route->group, hooks, id, name, arguments, argument_count, call_location);
  if (arguments == nullptr) argument_count = 0;
  const YLCoreBuiltinCall call{hooks, name, arguments, argument_count, call_location, out};
  route->core(&call);
}

}  // namespace qarvi::vm

extern "C" {

void call_builtin(YLVmCompletion* out, const YLBuiltinEngineHooks* hooks, const char* name,
                  const YLValue* arguments, size_t argument_count, YLSourceLocation call_location) {
  qarvi::vm::call_builtin_by_id(out, hooks, yl_builtin_id_for_name(name), name, arguments, argument_count,
                                call_location);
}

}  // extern "C"
