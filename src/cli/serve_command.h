/* The `serve` command: resolves the server configuration beside the application, runs the backend host
 * until SIGINT, SIGTERM or the host itself stops, writes and removes the ready file, and prints the
 * summary line of the host's statistics.
 *
 * Ownership: nothing outlives a call but the signal handlers, which stay installed; the stop flag is the
 * one piece of process-wide state, written only by the handler. */
#ifndef QARVI_CLI_SERVE_COMMAND_H
#define QARVI_CLI_SERVE_COMMAND_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Set to 1 by backend_signal_handler; cleared before the handlers are installed. */
extern volatile sig_atomic_t backend_stop_requested;

/* Sets backend_stop_requested; nothing else. */
void backend_signal_handler(int signal_number);

/* argv[1] is the application (".qbc"), options from argv[2]: "--config <file>", "--config=<file>",
 * "--ready-file <path>", "--ready-file=<path>", "--help"/"-h". The exit status: 0, 1 on failure, 2 for
 * a bad command line. */
int qarvi_backend_cli_main(int argc, char** argv);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
