/* The bytecode-file driver: verifies, describes, disassembles and runs bytecode files, links the
 * sibling modules a main module imports from its own directory, reads the execution limits that every
 * command-line run takes from the environment, and prints the version line.
 *
 * Every function returns a process exit status or a success flag and writes its messages itself:
 * results to standard output, diagnostics to standard error. Nothing is kept between calls. */
#ifndef QARVI_CLI_DRIVER_H
#define QARVI_CLI_DRIVER_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Processing modes of yl_driver_process_bytecode_file. */
enum {
  YL_DRIVER_MODE_VERIFY = 0,      /* load, verify and print the verification line */
  YL_DRIVER_MODE_DISASSEMBLE = 1, /* load and print the disassembly */
  YL_DRIVER_MODE_EXECUTE = 2      /* yl_driver_execute_bytecode_file without profiling */
};

/* Loads a bytecode file with the default options; on failure prints the bytecode error to standard
 * error and returns NULL. The caller drops the module with yl_bytecode_module_free. */
struct YLBytecodeModule* yl_driver_load_bytecode_file(const char* path);

/* Writes "%s 1.1.0 (Linux x86_64, built with GCC)\n" with `name` ("Qarvi" when NULL). */
void yl_driver_print_version(FILE* stream, const char* name);

/* Reads QARVI_MAX_STEPS (unset, empty or 0: unlimited) into `steps` and QARVI_MAX_CALL_DEPTH (unset or
 * empty: `depth` unchanged) into `depth`, with their legacy YLANG_ names. False after printing
 * "error: %s must be %s" to `stream` (standard error when NULL); the caller then ends with status 2. */
bool yl_application_execution_limits(uint64_t* steps, uint64_t* depth, FILE* stream);

/* True when QARVI_TRACE_CALLS (or its legacy YLANG_ name) is "1", or "true", "yes" or "on" in any
 * letter case: the call-trace switch of every command-line run. */
bool yl_driver_trace_calls_requested(void);

/* Loads `path` and, by `mode`, prints the verification line or the disassembly (status 0), or executes
 * it. Status 1 when the file cannot be loaded, 2 for an unknown mode. */
int yl_driver_process_bytecode_file(int mode, const char* path);

/* Runs "Main" of one module without a linker on a VM configured as every command-line run is (limits
 * from the environment, the call-trace switch, `profile`). Run-time errors print with an excerpt of
 * `source_text` when it is given. Returns the program's exit status, 1 on failure, 2 on a limit error. */
int yl_driver_execute_bytecode_module(const struct YLBytecodeModule* module, const char* source_text,
                                      bool profile);

/* Loads `path`, links the sibling modules it imports and runs its "Main" routine; `profile` adds the
 * profile report. Returns the program's exit status, 1 on failure, 2 on a usage or limit error. */
int yl_driver_execute_bytecode_file(const char* path, bool profile);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
