/* Bundle launch: takes an application bundle from the command line (or an already opened one) and
 * verifies it, describes it or runs it. Running checks that the bundle's target runs on this host, reads
 * the service autostart resource "resources/service/autostart.conf" completely before anything runs,
 * takes the execution limits from the environment, and hands the bundle to the runner of its kind:
 * console bundles to the bundle runner, web-gui and gui bundles to the web and native GUI hosts. A console
 * bundle with a valid autostart resource whose entry routine returns 0 then continues as a backend
 * server.
 *
 * Every function returns a process exit status (0 success or the program's own status, 1 a failure, 2 a
 * refused limit setting) and prints its own lines: results on standard output, diagnostics on standard
 * error. Bundles and error records passed in stay the caller's. */
#ifndef QARVI_CLI_BUNDLE_LAUNCH_H
#define QARVI_CLI_BUNDLE_LAUNCH_H

#include "containers/bundle.h"

namespace qarvi::cli {

/* Opens the bundle at `path` (its error printed, status 1, when it does not open), then
 * process_loaded_bundle. */
int process_bundle(const char* path, bool run, bool info);

/* `info`: prints the description lines (no verification); otherwise `run` runs the bundle, and neither
 * verifies it against the default policy and prints the verification line. `error` receives the
 * failures of verification and of the console runner. */
int process_loaded_bundle(const YLBundle* bundle, bool run, bool info, YLBundleError* error);

/* Trims white space (space, tab, CR, LF, VT, FF) at both ends of `text` in place; returns the first kept
 * byte. */
char* service_trim(char* text);

/* 1 to 128 bytes, the first an ASCII letter, digit or '_', every one an ASCII letter, digit, '-', '.' or
 * '_'. False for NULL. */
bool service_safe_name(const char* text);

}  // namespace qarvi::cli

#endif
