/* The runner of "ziruzed gui": shows a loose compiled form resource over a list of bytecode modules, the
 * form's slots module being the session's primary module, and turns every failure into an error line on
 * standard error and an exit status. No entry routine runs and no host-action handler is installed. */
#ifndef QARVI_CLI_GUI_CLI_H
#define QARVI_CLI_GUI_CLI_H

#include <stdbool.h>
#include <stdio.h>

#include "gui/gui_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Runs the form until its loop ends: the runtime's exit code; 2 for missing arguments; 1 after printing
 * any other failure. */
int yl_gui_cli_run(const char* form_path, int module_count, char** module_paths, YLGuiBackend backend,
                   bool allow_headless_fallback, bool trace_events);
/* "auto" (or NULL) 0, "headless" 1, "x11" 2, "cocoa" or "macos" 3, exact case; -1 for anything else. */
int yl_gui_cli_parse_backend(const char* name);
/* The usage of the gui subcommand on `stream` (standard error when NULL), naming `program` ("ziruzed gui"
 * when NULL). */
void yl_gui_cli_print_usage(FILE* stream, const char* program);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
