/* The runner of gui application bundles: links the bundle's modules, opens a persistent session, calls
 * the entry routine, then shows the bundle's main form until the loop ends. The backend comes from the
 * caller's GUI configuration or the manifest, overridden by QARVI_GUI_BACKEND, QARVI_GUI_HEADLESS_FALLBACK
 * and QARVI_GUI_TRACE. Everything the run creates is freed before it returns. */
#ifndef QARVI_GUI_GUI_BUNDLE_RUNNER_H
#define QARVI_GUI_GUI_BUNDLE_RUNNER_H

#include "containers/bundle.h"
#include "forms/form_resource.h"
#include "gui/gui_form.h"
#include "gui/gui_runtime.h"
#include "host/vm_session.h"
#include "program/linker.h"
#include "vm/vm.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Sets *exit_code (optional) to 1, then runs `bundle`. `vm_config` and `gui_config` may be NULL (the
 * defaults; without a GUI configuration the manifest's gui settings). 0 when the application ran, with
 * its exit code in *exit_code; otherwise the failing step's status with `error` filled. */
YLGuiStatus yl_gui_bundle_run(const YLBundle* bundle, const YLVmConfig* vm_config,
                              const YLGuiConfig* gui_config, int* exit_code, YLGuiError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace qarvi::gui {

/* What a run of a GUI application (a bundle or "ziruzed gui") has made so far; the destructor hides a
 * visible form and frees everything in reverse order, dropping the errors of the GUI steps. */
struct ApplicationRun {
  YLFormResource* resource = nullptr;
  YLVmLinker* linker = nullptr;
  YLVm* vm = nullptr;
  YLVmSession* session = nullptr;
  YLGuiRuntime* runtime = nullptr;
  YLGuiForm* form = nullptr;

  ApplicationRun() = default;
  ApplicationRun(const ApplicationRun&) = delete;
  ApplicationRun& operator=(const ApplicationRun&) = delete;
  ~ApplicationRun();
};

}  // namespace qarvi::gui
#endif
#endif
