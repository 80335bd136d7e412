// The web-gui application runner: configuration, linked modules, VM, session, databases, forms, entry
// routine, bridge routine, then the web host until it stops; everything freed in reverse order.
#include "web/web_bundle_runner.h"
#include "runtime/owned_record.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "containers/archive.h"
#include "database/bundle_databases.h"
#include "host/vm_callback.h"
#include "host/vm_session.h"
#include "program/bytecode_module.h"
#include "program/linker.h"
#include "runtime/platform.h"
#include "web/web_bundle_runner_internal.h"

namespace yl_web_runner {

// Carries one web-gui bundle from its configuration to a served application and takes everything
// down again. The steps share one Run: each stores what it makes there at once and returns a
// status, and run_application stops at the first failure or at a non-zero exit code of the entry
// routine. clean_up then follows on every path and tells from the fields of Run how far the run
// came. Errors go into a single record, which yl_web_bundle_run makes sure is never null, so the
// steps use it without a test.
const char* message_or(const char* message, const char* fallback) {
  return message != nullptr && message[0] != '\0' ? message : fallback;
}

// Derives the error code from the status, so a status of 7 reads "YLW8007", and returns the status
// so that a caller can report and leave in one statement. The 16 bytes hold the five fixed
// characters, up to ten digits and the NUL.
YLWebStatus fail(YLWebError* error, YLWebStatus status, const char* format, ...) {
  char code[16];
  std::snprintf(code, sizeof code, "YLW80%02u", static_cast<unsigned>(status));
  va_list args;
  va_start(args, format);
  char* message = nullptr;
  // vasprintf allocates the message. After a failure the pointer's content is undefined, so the
  // length decides both whether the text is used and whether it is freed.
  const int length = vasprintf(&message, format, args);
  va_end(args);
  yl_web_internal_error_set(error, status, code, "%s", length >= 0 ? message : "web error");
  if (length >= 0) std::free(message);
  return status;
}

}  // namespace yl_web_runner

namespace {

using yl_web_runner::fail;
using yl_web_runner::message_or;
using yl_web_runner::YLWebRunner;

// ---- Configuration ----------------------------------------------------------------------------------

// An environment setting, QARVI_ name first, when set and not empty; else NULL.
const char* setting(const char* name) {
  // Swaps the prefix for the second name to look up: "QARVI_WEB_PORT" becomes "YLANG_WEB_PORT".
  // The prefix is skipped by length without a check, so `name` must begin with "QARVI_".
  const std::string legacy = std::string("YLANG_") + (name + std::strlen("QARVI_"));
  const char* value = yl_platform_getenv_compat(name, legacy.c_str());
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// A boolean setting in exactly these letter cases; false after filling `error` for any other text.
bool apply_flag(const char* name, bool negate, uint8_t* field, YLWebError* error) {
  // An unset or empty setting leaves the field as the configuration had it. With `negate` the
  // stored value is turned round: QARVI_WEB_NO_BROWSER=1 stores 0 in open_browser, and "no" stores
  // 1 even where the configuration had turned the browser off.
  const char* value = setting(name);
  if (value == nullptr) return true;
  for (const char* word : {"1", "true", "yes", "on"}) {
    if (std::strcmp(value, word) == 0) {
      *field = negate ? 0 : 1;
      return true;
    }
  }
  for (const char* word : {"0", "false", "no", "off"}) {
    if (std::strcmp(value, word) == 0) {
      *field = negate ? 1 : 0;
      return true;
    }
  }
  fail(error, YL_WEB_INVALID_ARGUMENT, "%s has invalid boolean value '%s'", name, value);
  return false;
}

// A decimal number read in full and at most `maximum`; true (nothing changed) when unset or empty.
bool apply_number(const char* name, uint64_t maximum, const char* refusal, uint64_t* out, YLWebError* error) {
  const char* value = setting(name);
  if (value == nullptr) return true;
  uint64_t number = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    // Tests before multiplying, so the number can neither pass the maximum nor wrap. With 65535,
    // the digits 6553 may be followed by 5, since (65535 - 5) / 10 is 6553, but not by 6, which
    // allows 6552 at most. Signs and spaces are refused as non-digits.
    if (*p < '0' || *p > '9' || number > (maximum - static_cast<uint64_t>(*p - '0')) / 10) {
      fail(error, YL_WEB_INVALID_ARGUMENT, "%s", refusal);
      return false;
    }
    number = number * 10 + static_cast<uint64_t>(*p - '0');
  }
  *out = number;
  return true;
}

// The caller's record or the defaults with the manifest's flags, then the environment's overrides.
YLWebStatus choose_config(const YLBundle* bundle, const YLWebConfig* given, YLWebConfig* config,
                          YLWebError* error) {
  // Sources are applied from weakest to strongest, each writing over the one before, so this order
  // is the precedence.
  yl_web_config_init(config);
  config->open_browser = yl_bundle_web_open_browser(bundle) ? 1 : 0;
  config->exit_on_disconnect = yl_bundle_web_exit_on_disconnect(bundle) ? 1 : 0;
  if (given != nullptr) {
    // Must come before the copy, which reads sizeof(YLWebConfig) bytes from the caller's record.
    if (given->struct_size < sizeof(YLWebConfig) || !yl_web_abi_is_compatible(given->abi_version))
      return fail(error, YL_WEB_ABI_MISMATCH, "incompatible web configuration supplied to bundle runner");
    *config = *given;
  }
  // The chain stops at the first bad setting, so the error names that one.
  if (!apply_flag("QARVI_WEB_NO_BROWSER", true, &config->open_browser, error) ||
      !apply_flag("QARVI_WEB_PRINT_URL", false, &config->print_url, error) ||
      !apply_flag("QARVI_WEB_TRACE", false, &config->trace, error) ||
      !apply_flag("QARVI_WEB_EXIT_ON_DISCONNECT", false, &config->exit_on_disconnect, error))
    return YL_WEB_INVALID_ARGUMENT;
  // apply_number writes 64-bit values, hence the wider copies. They start from the configured
  // values, which an unset variable leaves alone, and the two maxima let the casts below lose
  // nothing.
  uint64_t port = config->port;
  uint64_t timeout = config->idle_timeout_ms;
  if (!apply_number("QARVI_WEB_PORT", 65535, "QARVI_WEB_PORT must be between 0 and 65535", &port, error) ||
      !apply_number("QARVI_WEB_TIMEOUT_MS", 4294967295u, "QARVI_WEB_TIMEOUT_MS is invalid", &timeout, error))
    return YL_WEB_INVALID_ARGUMENT;
  config->port = static_cast<uint16_t>(port);
  config->idle_timeout_ms = static_cast<uint32_t>(timeout);
  return YL_WEB_OK;
}

// ---- What one run makes -----------------------------------------------------------------------------

// An owned link error record.
using LinkError = qarvi::OwnedRecord<YLVmLinkError, yl_vm_link_error_init, yl_vm_link_error_free>;

// An owned session error record.
using SessionError = qarvi::OwnedRecord<YLVmSessionError, yl_vm_session_error_init, yl_vm_session_error_free>;

// Everything one run owns. A null pointer or a false flag means "not made", and clean_up relies on
// that after a run that stopped early. Apart from the runner's forms nothing here frees itself, so
// each Run has to pass through clean_up.
struct Run {
  YLWebConfig config{};
  YLVmLinker* linker = nullptr;
  YLVm* vm = nullptr;
  YLVmSession* session = nullptr;
  char* environment_path = nullptr;
  bool handler_installed = false;
  YLWebHost* host = nullptr;
  YLWebRunner runner;
};

YLWebStatus add_module(const YLBundle* bundle, size_t index, const YLBundleEntryInfo& info, Run& run,
                       YLWebError* error) {
  uint64_t size = 0;
  const uint8_t* data = yl_bundle_entry_data(bundle, index, &size);
  YLBytecodeError bytecode_error;
  yl_bytecode_error_init(&bytecode_error);
  // The name given to the loader is the entry's path, or the bundle's origin for an entry without
  // one.
  YLBytecodeModule* module = yl_bytecode_load_memory(
      data, static_cast<size_t>(size), info.path != nullptr ? info.path : yl_bundle_origin(bundle), nullptr,
      &bytecode_error);
  if (module == nullptr) {
    fail(error, YL_WEB_BUNDLE_ERROR, "cannot load web bundle module '%s': %s",
         info.path != nullptr ? info.path : "<bytecode>",
         message_or(bytecode_error.message, "invalid bytecode"));
  }
  // The message belongs to this record, so it is formatted into `error` above before the record is
  // freed. That is why the null test appears twice.
  yl_bytecode_error_free(&bytecode_error);
  if (module == nullptr) return YL_WEB_BUNDLE_ERROR;
  LinkError link_error;
  const uint32_t added = yl_vm_linker_add_module(run.linker, module, &link_error.record);
  // Freed after success as after failure: the run keeps the linker and no module of its own.
  yl_bytecode_module_free(module);
  if (added == YL_VM_LINK_OK) return YL_WEB_OK;
  return fail(error, YL_WEB_BUNDLE_ERROR, "cannot add web bundle module: %s",
              message_or(link_error.record.message, "module link error"));
}

YLWebStatus link_bundle(const YLBundle* bundle, const YLVmConfig* vm_config, Run& run, YLWebError* error) {
  LinkError link_error;
  YLVmLinkerConfig linker_config;
  yl_vm_linker_config_init(&linker_config);
  run.linker = yl_vm_linker_create(&linker_config, &link_error.record);
  if (run.linker == nullptr)
    return fail(error, YL_WEB_BUNDLE_ERROR, "cannot create web module linker: %s",
                message_or(link_error.record.message, "linker error"));
  // static_registry is read only when the caller's struct_size covers the whole record. A shorter
  // record counts as one without a registry.
  const YLStaticNativeModuleRegistry* registry =
      vm_config != nullptr && vm_config->struct_size >= YL_VM_CONFIG_STRUCT_SIZE ? vm_config->static_registry
                                                                                 : nullptr;
  if (yl_vm_linker_bind_static_native_modules(run.linker, registry, &link_error.record) != YL_VM_LINK_OK)
    return fail(error, YL_WEB_BUNDLE_ERROR, "cannot bind native modules: %s",
                message_or(link_error.record.message, "link error"));
  size_t modules = 0;
  for (size_t i = 0; i < yl_bundle_entry_count(bundle); ++i) {
    YLBundleEntryInfo info;
    // Entries of other kinds, and those that cannot be read, are passed over. Only modules that
    // were added count towards `modules`.
    if (!yl_bundle_entry_at(bundle, i, &info) || info.kind != YL_ARCHIVE_ENTRY_MODULE) continue;
    const YLWebStatus status = add_module(bundle, i, info, run, error);
    if (status != YL_WEB_OK) return status;
    ++modules;
  }
  // A bundle without a module fails here without asking the linker, and the fallback text then
  // gives the reason if the record holds none.
  if (modules == 0 || yl_vm_linker_link(run.linker, &link_error.record) != YL_VM_LINK_OK)
    return fail(error, YL_WEB_BUNDLE_ERROR, "cannot link web application: %s",
                message_or(link_error.record.message, "no valid modules"));
  return YL_WEB_OK;
}

YLWebStatus create_session(const YLBundle* bundle, const YLVmConfig* vm_config, Run& run, YLWebError* error) {
  YLRuntimeStatus created = YL_RUNTIME_OK;
  // A null result carries no reason of its own; `created` supplies it for the message.
  run.vm = yl_vm_create(vm_config, &created);
  if (run.vm == nullptr)
    return fail(error, YL_WEB_INTERNAL_ERROR, "cannot create YVM: %s", yl_runtime_status_name(created));
  SessionError session_error;
  // Needs both the VM and the linked modules, so link_bundle has to have succeeded before this
  // step.
  run.session = yl_vm_session_create(run.vm, run.linker, yl_bundle_entry_module(bundle), nullptr,
                                     &session_error.record);
  if (run.session == nullptr)
    return fail(error, YL_WEB_BUNDLE_ERROR, "cannot create persistent web session: %s",
                message_or(session_error.record.message, "session error"));
  return YL_WEB_OK;
}

YLWebStatus create_databases(const YLBundle* bundle, Run& run, YLWebError* error) {
  QarviDatabaseError database_error;
  qarvi_database_error_init(&database_error);
  YLWebStatus status = YL_WEB_OK;
  if (!qarvi_database_initialize_bundle_session(bundle, run.session, nullptr, &run.environment_path,
                                                &database_error)) {
    // Sets the record directly because fail would build a code from the status. This way the
    // database's own code reaches the caller, with "QDB4008" when it gave none.
    yl_web_internal_error_set(error, YL_WEB_BUNDLE_ERROR, message_or(database_error.code, "QDB4008"),
                              "cannot initialize application databases: %s",
                              message_or(database_error.message, "database initialization failed"));
    status = YL_WEB_BUNDLE_ERROR;
  } else if (run.config.trace != 0 && run.environment_path != nullptr) {
    // Success may leave the path null, which the condition above rules out. The flush shows the
    // line at once, before the application starts to serve.
    FILE* stream = run.config.trace_stream != nullptr ? run.config.trace_stream : stderr;
    std::fprintf(stream, "Qarvi database environment: %s\n", run.environment_path);
    std::fflush(stream);
  }
  qarvi_database_error_free(&database_error);
  return status;
}

YLWebStatus set_up_forms(Run& run, YLWebError* error) {
  // Forms come before the handler, because web_bundle_host_action looks its targets up in the form
  // table and in the main form's runtime.
  YLWebStatus status = yl_web_runner::open_forms(&run.runner, error);
  if (status != YL_WEB_OK) return status;
  const YLRuntimeStatus installed = yl_execution_context_set_host_action_handler(
      yl_vm_session_context(run.session), yl_web_runner::web_bundle_host_action, &run.runner);
  if (installed != YL_RUNTIME_OK)
    return fail(error, YL_WEB_INTERNAL_ERROR, "cannot install Qarvi form-action bridge: %s",
                yl_runtime_status_name(installed));
  // Set only after the installation worked, so clean_up removes no handler that was never there.
  run.handler_installed = true;
  return YL_WEB_OK;
}

// The entry routine; *done is set when its non-zero exit code ends the run.
YLWebStatus call_entry(const YLBundle* bundle, Run& run, int* exit_code, bool* done, YLWebError* error) {
  SessionError session_error;
  YLVmExecutionResult execution{};
  yl_vm_session_call_entry(&execution, run.session, yl_bundle_entry_module(bundle),
                           yl_bundle_entry_routine(bundle), &session_error.record);
  YLWebStatus status = YL_WEB_OK;
  if (!execution.success) {
    // The error value's text is preferred, then the session's message, then the fixed words. It is
    // freed only after fail has formatted it.
    char* text = execution.value.kind == YL_VALUE_ERROR ? yl_value_to_string(&execution.value) : nullptr;
    status = fail(error, YL_WEB_BRIDGE_ERROR, "web application entry failed: %s",
                  message_or(text, message_or(session_error.record.message, "runtime error")));
    yl_value_string_free(text);
  } else if (execution.exit_code != 0) {
    *exit_code = execution.exit_code;
    *done = true;
  }
  yl_vm_execution_result_free(&execution);
  return status;
}

YLWebStatus resolve_bridge(const YLBundle* bundle, Run& run, YLWebError* error) {
  const char* module = yl_bundle_web_bridge_module(bundle);
  const char* routine = yl_bundle_web_bridge_routine(bundle);
  // Either name being empty means the application has no bridge. That is a success, and serve sees
  // it by the null pointer left in the runner.
  if (module[0] == '\0' || routine[0] == '\0') return YL_WEB_OK;
  SessionError session_error;
  // Stored in the runner before the arity is checked, so that clean_up also releases a callback
  // refused below.
  run.runner.bridge = yl_vm_callback_create(run.session, module, routine, &session_error.record);
  if (run.runner.bridge == nullptr)
    return fail(error, YL_WEB_BRIDGE_ERROR, "cannot resolve web bridge %s::%s: %s", module, routine,
                message_or(session_error.record.message, "callback error"));
  YLVmCallbackInfo info{};
  info.struct_size = YL_VM_CALLBACK_INFO_STRUCT_SIZE;
  if (!yl_vm_callback_get_info(run.runner.bridge, &info) || info.arity != 1)
    return fail(error, YL_WEB_BRIDGE_ERROR, "web bridge routine must accept exactly one STRING argument");
  return YL_WEB_OK;
}

YLWebStatus serve(const YLBundle* bundle, Run& run, int* exit_code, YLWebError* error) {
  constexpr const char* kWebPrefix = "resources/web/";
  const char* entry = yl_bundle_web_entry_resource(bundle);
  // The index is read only after the prefix matched, so it lies within the string.
  // "resources/web/" alone is refused, while "resources/web/index.html" reaches the host as
  // "index.html".
  if (std::strncmp(entry, kWebPrefix, std::strlen(kWebPrefix)) != 0 || entry[std::strlen(kWebPrefix)] == '\0')
    return fail(error, YL_WEB_BUNDLE_ERROR, "web entry resource must be under resources/web/");
  // Without forms or a bridge the host gets no message handler. web_bundle_message_handler depends
  // on this: when there are no forms it invokes the bridge without testing the pointer.
  const bool answers = run.runner.bridge != nullptr || !run.runner.forms.empty();
  run.host =
      yl_web_host_create(&run.config, yl_bundle_application_name(bundle), entry + std::strlen(kWebPrefix),
                         yl_web_runner::web_bundle_asset_provider,
                         answers ? yl_web_runner::web_bundle_message_handler : nullptr, &run.runner, error);
  // The status is taken from the record, so `error` must not be null here.
  if (run.host == nullptr) return static_cast<YLWebStatus>(error->status);
  YLWebStatus status = yl_web_host_run(run.host, error);
  // Being stopped is a normal end. The record is emptied as well, so that a successful run does
  // not hand back an error.
  if (status == YL_WEB_STOPPED) {
    yl_web_error_free(error);
    yl_web_error_init(error);
    status = YL_WEB_OK;
  }
  // After any other status *exit_code keeps the 1 that yl_web_bundle_run stored.
  if (status == YL_WEB_OK) *exit_code = 0;
  return status;
}

YLWebStatus run_application(const YLBundle* bundle, const YLVmConfig* vm_config,
                            const YLWebConfig* web_config, Run& run, int* exit_code, YLWebError* error) {
  YLWebStatus status = choose_config(bundle, web_config, &run.config, error);
  if (status == YL_WEB_OK) status = link_bundle(bundle, vm_config, run, error);
  if (status == YL_WEB_OK) status = create_session(bundle, vm_config, run, error);
  if (status == YL_WEB_OK) status = create_databases(bundle, run, error);
  if (status != YL_WEB_OK) return status;
  // open_forms reads the bundle, the session and the form configuration from the runner, so all of
  // them are filled in before set_up_forms.
  run.runner.bundle = bundle;
  run.runner.session = run.session;
  yl_web_form_config_init(&run.runner.form_config);
  run.runner.form_config.trace = run.config.trace;
  run.runner.form_config.trace_stream = run.config.trace_stream;
  // Without a main form no form is opened at all, and page messages then go to the bridge.
  if (yl_bundle_web_main_form(bundle)[0] != '\0') status = set_up_forms(run, error);
  bool done = false;
  // Runs after the forms are open and the handler is installed, so the entry routine can already
  // ask for form actions.
  if (status == YL_WEB_OK) status = call_entry(bundle, run, exit_code, &done, error);
  if (status != YL_WEB_OK || done) return status;
  status = resolve_bridge(bundle, run, error);
  return status == YL_WEB_OK ? serve(bundle, run, exit_code, error) : status;
}

// Frees what the run made, in reverse order; a session or VM that refuses to go fails a run that had
// succeeded so far.
YLWebStatus clean_up(Run& run, YLWebStatus status, YLWebError* error) {
  std::free(run.environment_path);
  yl_web_host_destroy(run.host);
  // The handler holds a pointer to run.runner. It is taken out before the forms are destroyed, so
  // no action can reach a form that is gone.
  if (run.handler_installed)
    yl_execution_context_set_host_action_handler(yl_vm_session_context(run.session), nullptr, nullptr);
  for (yl_web_runner::YLWebFormEntry& form : run.runner.forms) {
    yl_web_form_runtime_destroy(form.runtime);
    yl_form_resource_close(form.resource);
  }
  // The destructor of YLWebRunner frees whatever it still finds in the table. Without this clear
  // each form would be freed twice.
  run.runner.forms.clear();
  yl_vm_callback_release(run.runner.bridge);
  run.runner.bridge = nullptr;
  if (run.session != nullptr) {
    SessionError session_error;
    if (yl_vm_session_destroy(run.session, &session_error.record) != YL_VM_SESSION_OK) {
      // The first failure wins: a run that had already failed keeps its status and its message.
      if (status == YL_WEB_OK)
        status = fail(error, YL_WEB_INTERNAL_ERROR, "cannot destroy web session: %s",
                      message_or(session_error.record.message, "session error"));
    }
  }
  // Tried even when the session refused to go, so one failed step does not hold up the ones after
  // it.
  if (run.vm != nullptr) {
    const YLRuntimeStatus destroyed = yl_vm_destroy(run.vm);
    if (destroyed != YL_RUNTIME_OK && status == YL_WEB_OK)
      status =
          fail(error, YL_WEB_INTERNAL_ERROR, "cannot destroy YVM: %s", yl_runtime_status_name(destroyed));
  }
  yl_vm_linker_destroy(run.linker);
  return status;
}

}  // namespace

extern "C" YLWebStatus yl_web_bundle_run(const YLBundle* bundle, const YLVmConfig* vm_config,
                                         const YLWebConfig* web_config, int* exit_code, YLWebError* error) {
  // Stands in for a missing exit_code, so that the steps can write through the pointer without
  // testing it.
  int ignored = 1;
  if (exit_code == nullptr) exit_code = &ignored;
  *exit_code = 1;
  // The steps below report through one record; a caller without one gets only the status.
  YLWebError dropped;
  yl_web_error_init(&dropped);
  YLWebError* record = error != nullptr ? error : &dropped;
  yl_web_error_init(record);
  YLWebStatus status = YL_WEB_INVALID_ARGUMENT;
  if (bundle == nullptr || !yl_bundle_is_web_gui_application(bundle)) {
    fail(record, YL_WEB_INVALID_ARGUMENT, "a verified web-gui application bundle is required");
  } else {
    Run run;
    // The arguments are evaluated before clean_up starts, so the run is over by then. Its status
    // comes back unchanged unless the cleaning itself fails.
    status = clean_up(run, run_application(bundle, vm_config, web_config, run, exit_code, record), record);
  }
  yl_web_error_free(&dropped);
  return status;
}
