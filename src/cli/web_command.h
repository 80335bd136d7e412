/* The `web` command: opens and verifies a web-gui bundle, builds the web host configuration from its
 * options and the bundle's manifest, and hands both to the web-gui runner.
 *
 * Ownership: nothing outlives a call. */
#ifndef QARVI_CLI_WEB_COMMAND_H
#define QARVI_CLI_WEB_COMMAND_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* argv[0] is the command's own name; options and the bundle from argv[1]: "--no-browser", "--no-url",
 * "--port N", "--timeout-ms N", "--keep-running", "--trace", "--verify", and "--help"/"-h"/"--version"
 * as the only argument. The exit status: the application's, 0 for help, version and verification, 1
 * when the bundle cannot be opened, verified or run, 2 for a bad command line or limit setting. */
int yl_web_cli_main(int argc, char** argv);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
