/* The web-gui application runner: runs an opened, verified web-gui bundle. It settles the web host's
 * configuration (the caller's record or the manifest, then the QARVI_WEB_* environment), links the
 * bundle's modules into one persistent session, creates the application's databases, opens every
 * compiled web form into a web form runtime, calls the entry routine, and then serves the application
 * through the loopback web host until it stops: assets from the form runtimes and the bundle's
 * "resources/web/" entries, page messages to the forms (with the form actions their slots queued) or to
 * the bundle's raw bridge routine.
 *
 * Ownership and threads: the bundle is borrowed and must stay open for the call; everything the run
 * creates is freed before it returns, in reverse order of creation. Everything runs on the calling
 * thread, which owns the VM, the session and the host. */
#ifndef QARVI_WEB_WEB_BUNDLE_RUNNER_H
#define QARVI_WEB_WEB_BUNDLE_RUNNER_H

#include "containers/bundle.h"
#include "vm/vm.h"
#include "web/web_host.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Sets *exit_code (optional) to 1, then runs `bundle`. `vm_config` NULL takes the defaults; `web_config`
 * NULL takes the defaults with the manifest's open-browser and exit-on-disconnect flags, a given record
 * (struct_size 64 or more, a compatible version) replaces them all. YL_WEB_OK when the application ran:
 * *exit_code is the entry routine's non-zero exit code (no host was started then), else 0 once the host
 * stopped. Any other status comes with `error` filled. */
YLWebStatus yl_web_bundle_run(const YLBundle* bundle, const YLVmConfig* vm_config,
                              const YLWebConfig* web_config, int* exit_code, YLWebError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
