// The gui subcommand's runner: form resource, modules, limits, VM, session, runtime, form, show, loop,
// then everything freed in reverse order.
#include "cli/gui_cli.h"

#include <cstdio>
#include <cstring>

#include "cli/driver.h"
#include "gui/gui_bundle_runner.h"
#include "gui/gui_form.h"
#include "gui/gui_lifecycle.h"
#include "host/vm_session.h"
#include "program/bytecode_module.h"
#include "program/linker.h"
#include "vm/vm.h"

namespace {

using GuiRun = qarvi::gui::ApplicationRun;

// Shows a compiled form over a set of linked bytecode modules and turns the GUI loop's exit code
// into the command's status. The steps share one GuiRun, and each stores its handle there for the
// next: the linker and the resource's slots module name feed the session, the session feeds the
// runtime, and the runtime and resource feed the form. The order of the steps is therefore fixed,
// and the first one that fails ends the run with status 1.
bool open_form(GuiRun& run, const char* path) {
  YLFormError error;
  yl_form_error_init(&error);
  run.resource = yl_form_resource_open(path, nullptr, &error);
  if (run.resource == nullptr) yl_form_error_print(&error, stderr);
  yl_form_error_free(&error);
  // The pointer is tested a second time so that the error record is freed on both outcomes before
  // returning.
  if (run.resource == nullptr) return false;
  const char* slots = yl_form_resource_slots_module(run.resource);
  if (slots == nullptr || slots[0] == '\0') {
    std::fputs("ziruzed gui: form resource has no slots module\n", stderr);
    return false;
  }
  return true;
}

// Loads and links every module; the failing layer prints its own error.
bool link_modules(GuiRun& run, int count, char** paths) {
  YLVmLinkError error;
  yl_vm_link_error_init(&error);
  run.linker = yl_vm_linker_create(nullptr, &error);
  // Two flags keep the failure sources apart: `loaded` falls when a file cannot be read as a
  // module, `linked` when the linker refuses. The loader prints its own error, so the link error
  // is printed only while `loaded` is still true.
  bool linked = run.linker != nullptr;
  bool loaded = true;
  for (int i = 0; linked && loaded && i < count; ++i) {
    YLBytecodeModule* module = yl_driver_load_bytecode_file(paths[i]);
    loaded = module != nullptr;
    // A failed load leaves `linked` true and ends the loop through `loaded`. If the second of
    // three paths does not load, the third is not tried, the final link is skipped and the
    // function returns false.
    linked = !loaded || yl_vm_linker_add_module(run.linker, module, &error) == YL_VM_LINK_OK;
    // This function's hold on the module ends in each round, whether or not the linker took it.
    yl_bytecode_module_free(module);
  }
  linked = linked && loaded && yl_vm_linker_link(run.linker, &error) == YL_VM_LINK_OK;
  if (!linked && loaded) yl_vm_link_error_print(&error, stderr);
  yl_vm_link_error_free(&error);
  return linked;
}

bool open_session(GuiRun& run) {
  YLVmConfig config;
  yl_vm_config_init(&config);
  // The limits reader reports a bad value itself, on the config's error stream, so this path
  // returns without a message. The limits must be in the config before the VM is created from it.
  if (!yl_application_execution_limits(&config.step_limit, &config.call_depth_limit, config.error_stream)) {
    return false;
  }
  YLRuntimeStatus status = YL_RUNTIME_OK;
  run.vm = yl_vm_create(&config, &status);
  if (run.vm == nullptr) {
    std::fprintf(stderr, "ziruzed gui: cannot create YVM: %s\n", yl_runtime_status_name(status));
    return false;
  }
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  run.session =
      yl_vm_session_create(run.vm, run.linker, yl_form_resource_slots_module(run.resource), nullptr, &error);
  if (run.session == nullptr) yl_vm_session_error_print(&error, stderr);
  yl_vm_session_error_free(&error);
  return run.session != nullptr;
}

// Runtime, form and show; the loop's status, or 1 after printing the first failure.
int show_and_run(GuiRun& run, YLGuiBackend backend, bool fallback, bool trace) {
  YLGuiConfig config;
  yl_gui_config_init(&config);
  config.backend = backend;
  config.allow_headless_fallback = fallback ? 1 : 0;
  config.trace_events = trace ? 1 : 0;
  YLGuiError error;
  yl_gui_error_init(&error);
  run.runtime = yl_gui_runtime_create(run.session, &config, &error);
  if (run.runtime != nullptr) run.form = yl_gui_form_create(run.runtime, run.resource, &error);
  // Once the form exists the resource is no longer needed here. Clearing the pointer keeps the run
  // object from holding a handle that is already closed.
  if (run.form != nullptr) {
    yl_form_resource_close(run.resource);
    run.resource = nullptr;
  }
  int status = 1;
  // One error record serves creation, show and loop. Each step runs only if the one before it
  // succeeded, so the record still describes the first failure when it is printed below. Status
  // leaves 1 only after the loop has ended with YL_GUI_OK.
  if (run.form != nullptr && yl_gui_form_show(run.form, &error) == YL_GUI_OK) {
    std::fprintf(stderr, "Qarvi GUI backend: %s\n", yl_gui_runtime_backend_name(run.runtime));
    if (yl_gui_runtime_run(run.runtime, &error) == YL_GUI_OK) status = yl_gui_runtime_exit_code(run.runtime);
  }
  yl_gui_error_print(&error, stderr);
  yl_gui_error_free(&error);
  return status;
}

}  // namespace

extern "C" {

int yl_gui_cli_run(const char* form_path, int module_count, char** module_paths, YLGuiBackend backend,
                   bool allow_headless_fallback, bool trace_events) {
  if (module_count < 1 || form_path == nullptr || module_paths == nullptr) {
    std::fputs("ziruzed gui: form resource and bytecode modules are required\n", stderr);
    return 2;
  }
  GuiRun run;
  // Short-circuit evaluation keeps the steps in order: linking starts only with an open resource,
  // and the session only with linked modules.
  if (!open_form(run, form_path) || !link_modules(run, module_count, module_paths) || !open_session(run)) {
    return 1;
  }
  return show_and_run(run, backend, allow_headless_fallback, trace_events);
}

// The result is an int so that -1 can mark an unknown name; a caller must test for it before using
// the value as a YLGuiBackend.
int yl_gui_cli_parse_backend(const char* name) {
  if (name == nullptr || std::strcmp(name, "auto") == 0) return YL_GUI_BACKEND_AUTO;
  if (std::strcmp(name, "headless") == 0) return YL_GUI_BACKEND_HEADLESS;
  if (std::strcmp(name, "x11") == 0) return YL_GUI_BACKEND_X11;
  if (std::strcmp(name, "cocoa") == 0 || std::strcmp(name, "macos") == 0) return YL_GUI_BACKEND_COCOA;
  return -1;
}

void yl_gui_cli_print_usage(FILE* stream, const char* program) {
  if (stream == nullptr) stream = stderr;
  if (program == nullptr) program = "ziruzed gui";
  std::fprintf(
      stream,
      "Usage:\n"
      "  %s [--backend auto|x11|cocoa|headless] [--trace] <form.qres> <module1.qbc> [module2.qbc ...]\n"
      "\n"
      "The form's compiled slotsModule selects the persistent YVM session.\n"
      "Native events invoke the prelinked slots from the supplied module set.\n",
      program);
}

}  // extern "C"
