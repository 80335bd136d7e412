// The gui bundle runner: form resource from the bundle, linked modules, VM, session, entry routine,
// settings, runtime, form, show, loop; then everything freed in reverse order.
#include "gui/gui_bundle_runner.h"

#include <cstring>
#include <initializer_list>

#include "containers/archive.h"
#include "forms/form_resource.h"
#include "gui/gui_form.h"
#include "gui/gui_internal.h"
#include "gui/gui_lifecycle.h"
#include "host/vm_session.h"
#include "program/bytecode_module.h"
#include "program/linker.h"
#include "runtime/owned_record.h"
#include "runtime/platform.h"

namespace {

// An empty message counts as missing, so with a non-null fallback the "%s" formats below always
// get readable text.
const char* message_or(const char* message, const char* fallback) {
  return message != nullptr && message[0] != '\0' ? message : fallback;
}

using Run = qarvi::gui::ApplicationRun;

// An owned link error record.
using LinkError = qarvi::OwnedRecord<YLVmLinkError, yl_vm_link_error_init, yl_vm_link_error_free>;

// Hands back the status it records, so a caller can report and leave in one return statement. The
// link error is only borrowed; the caller's record must stay alive through the call.
YLGuiStatus fail_link(YLGuiError* error, const char* what, const LinkError& link_error) {
  yl_gui_internal_error_set(error, YL_GUI_INTERNAL_ERROR, "%s: %s", what,
                            message_or(link_error.record.message, "module link error"));
  return YL_GUI_INTERNAL_ERROR;
}

// The data of the resource entry named exactly `path`, or NULL.
const uint8_t* find_resource(const YLBundle* bundle, const char* path, uint64_t* size) {
  // The path must not be null, since its first character is read even for a bundle with no
  // entries. An empty path ends the loop at once, so it can never match an entry.
  for (size_t i = 0; path[0] != '\0' && i < yl_bundle_entry_count(bundle); ++i) {
    YLBundleEntryInfo info;
    // The kind is read only after the entry was described. Checking it keeps a module stored under
    // the same path from being taken for a form.
    if (!yl_bundle_entry_at(bundle, i, &info) || info.kind != YL_ARCHIVE_ENTRY_RESOURCE) continue;
    // This comparison is case-sensitive, unlike the form name check in open_main_form, and the
    // first match wins.
    if (std::strcmp(info.path, path) == 0) return yl_bundle_entry_data(bundle, i, size);
  }
  return nullptr;
}

// Fills run.resource, which show_and_run later builds the form from. When a check after opening
// fails, the resource stays in the run and the destructor closes it.
YLGuiStatus open_main_form(const YLBundle* bundle, Run& run, YLGuiError* error) {
  const char* path = yl_bundle_gui_main_resource(bundle);
  uint64_t size = 0;
  const uint8_t* data = find_resource(bundle, path, &size);
  if (data == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_FORM_ERROR,
                              "GUI main form resource '%s' is not present in the bundle", path);
    return YL_GUI_FORM_ERROR;
  }
  YLFormError form_error;
  yl_form_error_init(&form_error);
  run.resource = yl_form_resource_open_memory(path, data, static_cast<size_t>(size), nullptr, &form_error);
  // The message belongs to form_error, so it is formatted before that record is freed. That is why
  // the null test is made twice.
  if (run.resource == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_FORM_ERROR, "cannot open GUI main form: %s",
                              message_or(form_error.message, "invalid form resource"));
  }
  yl_form_error_free(&form_error);
  if (run.resource == nullptr) return YL_GUI_FORM_ERROR;
  const char* name = yl_form_resource_name(run.resource);
  // Case is ignored for ASCII letters only: "MainForm" in the resource matches "MAINFORM" in the
  // bundle.
  if (!yl_ascii_iequal(name, yl_bundle_gui_main_form(bundle))) {
    yl_gui_internal_error_set(error, YL_GUI_FORM_ERROR,
                              "GUI form identity '%s' does not match bundle main form '%s'", name,
                              yl_bundle_gui_main_form(bundle));
    return YL_GUI_FORM_ERROR;
  }
  const char* slots = yl_form_resource_slots_module(run.resource);
  if (slots == nullptr || slots[0] == '\0') {
    yl_gui_internal_error_set(error, YL_GUI_FORM_ERROR, "GUI main form has no slots module");
    return YL_GUI_FORM_ERROR;
  }
  return YL_GUI_OK;
}

// Loads one module from bundle memory and adds it to the linker. The bytecode error and the module
// are both released here on every path, so the run keeps only the linker.
YLGuiStatus add_module(const YLBundle* bundle, const YLBundleEntryInfo& info, const uint8_t* data, Run& run,
                       YLGuiError* error) {
  // Error locations name the entry's own path when it has one, else the origin of the whole
  // bundle.
  const char* origin = info.path != nullptr ? info.path : yl_bundle_origin(bundle);
  YLBytecodeError bytecode_error;
  yl_bytecode_error_init(&bytecode_error);
  YLBytecodeModule* module =
      yl_bytecode_load_memory(data, static_cast<size_t>(info.size), origin, nullptr, &bytecode_error);
  if (module == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_FORM_ERROR, "cannot load GUI bundle module '%s': %s",
                              info.path != nullptr ? info.path : "<bytecode>",
                              message_or(bytecode_error.message, "bytecode error"));
  }
  yl_bytecode_error_free(&bytecode_error);
  if (module == nullptr) return YL_GUI_FORM_ERROR;
  LinkError link_error;
  uint32_t added = yl_vm_linker_add_module(run.linker, module, &link_error.record);
  // The local module is freed before the result is examined, so success and failure share one
  // release.
  yl_bytecode_module_free(module);
  if (added == YL_VM_LINK_OK) return YL_GUI_OK;
  return fail_link(error, "cannot add GUI bundle module", link_error);
}

// Order matters: the linker is created, static native modules are bound, each bytecode module is
// added, and only then is everything linked. A failure at any step leaves run.linker for the
// destructor.
YLGuiStatus link_bundle(const YLBundle* bundle, const YLVmConfig* config, Run& run, YLGuiError* error) {
  LinkError link_error;
  YLVmLinkerConfig linker_config;
  yl_vm_linker_config_init(&linker_config);
  run.linker = yl_vm_linker_create(&linker_config, &link_error.record);
  if (run.linker == nullptr) return fail_link(error, "cannot create GUI module linker", link_error);
  // A caller may pass a shorter configuration structure that ends before static_registry. Reading
  // the field is allowed only when the declared size covers it; otherwise the registry is null.
  const YLStaticNativeModuleRegistry* registry =
      config->struct_size >= YL_VM_CONFIG_STRUCT_SIZE ? config->static_registry : nullptr;
  if (yl_vm_linker_bind_static_native_modules(run.linker, registry, &link_error.record) != YL_VM_LINK_OK)
    return fail_link(error, "cannot bind static native modules", link_error);
  for (size_t i = 0; i < yl_bundle_entry_count(bundle); ++i) {
    YLBundleEntryInfo info;
    if (!yl_bundle_entry_at(bundle, i, &info) || info.kind != YL_ARCHIVE_ENTRY_MODULE) continue;
    uint64_t size = 0;
    const uint8_t* data = yl_bundle_entry_data(bundle, i, &size);
    YLGuiStatus status = add_module(bundle, info, data, run, error);
    // The first module that fails stops the loop, so linking is never tried on a partial set.
    if (status != YL_GUI_OK) return status;
  }
  if (yl_vm_linker_link(run.linker, &link_error.record) != YL_VM_LINK_OK)
    return fail_link(error, "cannot link GUI application", link_error);
  return YL_GUI_OK;
}

// VM, session and entry routine; *done is set when the entry's non-zero exit code ends the run.
YLGuiStatus start_application(const YLBundle* bundle, const YLVmConfig* config, Run& run, int* exit_code,
                              bool* done, YLGuiError* error) {
  YLRuntimeStatus created = YL_RUNTIME_OK;
  run.vm = yl_vm_create(config, &created);
  if (run.vm == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_INTERNAL_ERROR, "cannot create YVM: %s",
                              yl_runtime_status_name(created));
    return YL_GUI_INTERNAL_ERROR;
  }
  // This record serves both session creation and the entry call, so the early return below and the
  // normal end must each free it.
  YLVmSessionError session_error;
  yl_vm_session_error_init(&session_error);
  run.session =
      yl_vm_session_create(run.vm, run.linker, yl_bundle_entry_module(bundle), nullptr, &session_error);
  if (run.session == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_SLOT_ERROR, "cannot create persistent GUI session: %s",
                              message_or(session_error.message, "session creation failed"));
    yl_vm_session_error_free(&session_error);
    return YL_GUI_SLOT_ERROR;
  }
  YLVmExecutionResult execution{};
  // The entry routine runs before any GUI runtime or form exists, so the program's start-up code
  // finishes before the window is created.
  yl_vm_session_call_entry(&execution, run.session, yl_bundle_entry_module(bundle),
                           yl_bundle_entry_routine(bundle), &session_error);
  YLGuiStatus status = YL_GUI_OK;
  // A failed run and a non-zero exit are different results. If the entry exits with 3, *exit_code
  // becomes 3, *done is set and the status stays YL_GUI_OK, so the caller sees success with code 3
  // and no form is shown.
  if (!execution.success) {
    yl_gui_internal_error_set(error, YL_GUI_SLOT_ERROR, "GUI application entry '%s::%s' failed: %s",
                              yl_bundle_entry_module(bundle), yl_bundle_entry_routine(bundle),
                              message_or(session_error.message, "runtime error"));
    status = YL_GUI_SLOT_ERROR;
  } else if (execution.exit_code != 0) {
    *exit_code = execution.exit_code;
    *done = true;
  }
  // Both records are freed only now because the error message above may still point into
  // session_error.
  yl_vm_execution_result_free(&execution);
  yl_vm_session_error_free(&session_error);
  return status;
}

// "auto", "headless", "x11", "cocoa" or "macos", ignoring ASCII case; -1 for anything else.
int parse_backend(const char* name) {
  if (yl_ascii_iequal(name, "auto")) return YL_GUI_BACKEND_AUTO;
  if (yl_ascii_iequal(name, "headless")) return YL_GUI_BACKEND_HEADLESS;
  if (yl_ascii_iequal(name, "x11")) return YL_GUI_BACKEND_X11;
  if (yl_ascii_iequal(name, "cocoa") || yl_ascii_iequal(name, "macos")) return YL_GUI_BACKEND_COCOA;
  return -1;
}

// 1 or 0 for the boolean words, ignoring ASCII case; -1 for anything else.
int parse_flag(const char* text) {
  // For example "Yes" gives 1, "OFF" gives 0 and "2" gives -1, which apply_flag reports as an
  // invalid value.
  for (const char* word : {"1", "true", "yes", "on"})
    if (yl_ascii_iequal(text, word)) return 1;
  for (const char* word : {"0", "false", "no", "off"})
    if (yl_ascii_iequal(text, word)) return 0;
  return -1;
}

// An environment setting when set and not empty, else NULL.
const char* setting(const char* name, const char* legacy) {
  // A variable set to an empty string counts as unset, so it neither overrides a setting nor
  // causes an error.
  const char* value = yl_platform_getenv_compat(name, legacy);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Returns false only for a value that is no boolean word. When the variable is unset or invalid
// the field keeps its earlier value.
bool apply_flag(const char* name, const char* legacy, uint8_t* field, YLGuiError* error) {
  const char* value = setting(name, legacy);
  if (value == nullptr) return true;
  int flag = parse_flag(value);
  if (flag < 0) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "%s has invalid value '%s'", name, value);
    return false;
  }
  *field = static_cast<uint8_t>(flag);
  return true;
}

// The caller's configuration or the manifest's settings, then the environment's overrides.
YLGuiStatus choose_config(const YLBundle* bundle, const YLGuiConfig* given, YLGuiConfig* config,
                          YLGuiError* error) {
  // Defaults go in first, so fields that a shorter caller structure does not reach still hold
  // valid values after the copy.
  yl_gui_config_init(config);
  if (given != nullptr) {
    // The size is tested before abi_version is read, so a structure declared too small is rejected
    // without looking further into it.
    if (given->struct_size < 8 || !yl_gui_abi_is_compatible(given->abi_version)) {
      yl_gui_internal_error_set(error, YL_GUI_ABI_MISMATCH,
                                "incompatible GUI configuration supplied to bundle runner");
      return YL_GUI_ABI_MISMATCH;
    }
    // Copies the smaller of the two sizes. A structure of 16 bytes fills the first 16 and leaves
    // the rest at their defaults; one larger than this build's is cut off instead of overrunning
    // config.
    std::memcpy(config, given, given->struct_size < sizeof *config ? given->struct_size : sizeof *config);
    // The copy brought in the caller's size and version. They are set again because config is now
    // a complete structure of this build.
    config->struct_size = YL_GUI_CONFIG_STRUCT_SIZE;
    config->abi_version = YL_GUI_ABI_VERSION;
  } else {
    int backend = parse_backend(yl_bundle_gui_backend(bundle));
    if (backend < 0) {
      yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "GUI bundle declares an unknown backend '%s'",
                                yl_bundle_gui_backend(bundle));
      return YL_GUI_INVALID_ARGUMENT;
    }
    // Negative results were rejected above, so the cast sees only values parse_backend took from
    // the enumeration.
    config->backend = static_cast<YLGuiBackend>(backend);
    config->allow_headless_fallback = yl_bundle_gui_allow_headless_fallback(bundle) ? 1 : 0;
    config->trace_events = yl_bundle_gui_trace_events(bundle) ? 1 : 0;
  }
  // The bundle's application name replaces any title in the caller's configuration.
  config->application_title = yl_bundle_application_name(bundle);
  // This comes after the copy because the caller's structure may itself carry a null stream.
  if (config->trace_stream == nullptr) config->trace_stream = stderr;
  // The environment has the last word: with "x11" in the manifest and "headless" in the variable,
  // the headless backend is chosen.
  if (const char* value = setting("QARVI_GUI_BACKEND", "YLANG_GUI_BACKEND")) {
    int backend = parse_backend(value);
    if (backend < 0) {
      yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "QARVI_GUI_BACKEND has invalid value '%s'",
                                value);
      return YL_GUI_INVALID_ARGUMENT;
    }
    config->backend = static_cast<YLGuiBackend>(backend);
  }
  // An invalid fallback flag ends the test at once, so the error describes that variable and the
  // trace setting is not examined.
  if (!apply_flag("QARVI_GUI_HEADLESS_FALLBACK", "YLANG_GUI_HEADLESS_FALLBACK",
                  &config->allow_headless_fallback, error) ||
      !apply_flag("QARVI_GUI_TRACE", "YLANG_GUI_TRACE", &config->trace_events, error))
    return YL_GUI_INVALID_ARGUMENT;
  return YL_GUI_OK;
}

// Needs a live session and an open resource in the run. *exit_code is written only when both show
// and loop succeed; otherwise it keeps the 1 set by yl_gui_bundle_run.
YLGuiStatus show_and_run(Run& run, const YLGuiConfig& config, int* exit_code, YLGuiError* error) {
  run.runtime = yl_gui_runtime_create(run.session, &config, error);
  // The status comes from the error record, with the second argument as the fallback.
  if (run.runtime == nullptr) return yl_gui_internal_error_status(error, YL_GUI_INTERNAL_ERROR);
  run.form = yl_gui_form_create(run.runtime, run.resource, error);
  if (run.form == nullptr) return yl_gui_internal_error_status(error, YL_GUI_FORM_ERROR);
  // The resource is not needed once the form is built. Clearing the pointer keeps the destructor
  // from closing it a second time.
  yl_form_resource_close(run.resource);
  run.resource = nullptr;
  YLGuiStatus status = yl_gui_form_show(run.form, error);
  if (status == YL_GUI_OK) status = yl_gui_runtime_run(run.runtime, error);
  if (status == YL_GUI_OK) *exit_code = yl_gui_runtime_exit_code(run.runtime);
  return status;
}

// Run is a local object, so every return below releases whatever the stages had created so far.
// Each stage runs only if the one before it succeeded, because it uses what that one stored in the
// run.
YLGuiStatus run_bundle(const YLBundle* bundle, const YLVmConfig* vm_config, const YLGuiConfig* gui_config,
                       int* exit_code, YLGuiError* error) {
  Run run;
  YLGuiStatus status = open_main_form(bundle, run, error);
  if (status == YL_GUI_OK) status = link_bundle(bundle, vm_config, run, error);
  bool done = false;
  if (status == YL_GUI_OK) status = start_application(bundle, vm_config, run, exit_code, &done, error);
  if (status != YL_GUI_OK || done) return status;
  YLGuiConfig config;
  // Settings are chosen after the entry routine, so a wrong backend name is reported only once the
  // program's start-up code has already run.
  status = choose_config(bundle, gui_config, &config, error);
  return status == YL_GUI_OK ? show_and_run(run, config, exit_code, error) : status;
}

}  // namespace

qarvi::gui::ApplicationRun::~ApplicationRun() {
  // Teardown gets its own error record, so a failure here cannot overwrite the error the caller is
  // about to read.
  YLGuiError dropped;
  yl_gui_error_init(&dropped);
  if (yl_gui_form_is_visible(form)) yl_gui_form_hide(form, &dropped);
  yl_gui_form_destroy(form, &dropped);
  yl_gui_runtime_destroy(runtime, &dropped);
  yl_gui_error_free(&dropped);
  // The session was created from the VM and the linker, so it goes before both.
  yl_vm_session_destroy(session, nullptr);
  if (vm != nullptr) yl_vm_destroy(vm);
  yl_vm_linker_destroy(linker);
  yl_form_resource_close(resource);
}

extern "C" {

YLGuiStatus yl_gui_bundle_run(const YLBundle* bundle, const YLVmConfig* vm_config,
                              const YLGuiConfig* gui_config, int* exit_code, YLGuiError* error) {
  // A null exit_code is redirected to a local variable, so later code can write through the
  // pointer without testing it.
  int ignored = 1;
  if (exit_code == nullptr) exit_code = &ignored;
  *exit_code = 1;
  // Clears what an earlier call left, so after success the record holds no old message.
  yl_gui_internal_error_clear(error);
  if (bundle == nullptr || !yl_bundle_is_gui_application(bundle)) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT,
                              "a verified GUI application bundle is required");
    return YL_GUI_INVALID_ARGUMENT;
  }
  // The defaults live in this frame and so outlast the VM, which run_bundle destroys before it
  // returns.
  YLVmConfig defaults;
  yl_vm_config_init(&defaults);
  return run_bundle(bundle, vm_config != nullptr ? vm_config : &defaults, gui_config, exit_code, error);
}

}  // extern "C"
